// The Linux backend's drive paths and block device names (child programs: program.cpp).
#include "linux_backend.h"
#include "linux_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {

// Translates between drive paths, device numbers and the kernel's block names under
// /sys/class/block. The backend's methods here only forward to free functions in lx, which the
// format code and the image disks call as well. block_name turns a path into a kernel name, and
// the partition lookups then read sysfs by that name. drive_path_of and number_of_name are
// inverses for whole sd and sr devices, so a change to one numbering needs the same change in the
// other.
LinuxBackend::LinuxBackend(LinuxOptions options) : options_(std::move(options)) {}

LinuxBackend::~LinuxBackend() = default;

std::string LinuxBackend::drive_path(int32_t device_type, int32_t device_number) const
{
    return lx::drive_path_of(device_type, device_number);
}

int32_t LinuxBackend::parse_drive_path(const std::string& path, int32_t* device_type) const
{
    return lx::parse_drive_path_of(path, device_type);
}

namespace lx {

bool read_sysfs(const std::string& path, std::string* value)
{
    // The "e" sets close-on-exec, so a child program started meanwhile does not inherit the
    // descriptor.
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    // One read takes at most 4096 bytes and anything longer is cut. An empty file still counts as
    // success, with an empty value.
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string v(buf, n);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
        v.pop_back();
    // A null value turns the call into a plain test that the attribute can be opened, as
    // is_partition uses it.
    if (value)
        *value = v;
    return true;
}

namespace {

bool valid_kernel_name(const std::string& name)
{
    // Names are pasted into sysfs paths, so a slash or a dot entry would lead out of the block
    // class folder.
    if (name.empty() || name == "." || name == ".." || name.size() > 64)
        return false;
    for (char c : name)
        if (c == '/' || c == 0)
            return false;
    return true;
}

bool block_exists(const std::string& name)
{
    struct stat st;
    return valid_kernel_name(name) && stat(("/sys/class/block/" + name).c_str(), &st) == 0;
}

std::string base_name(const std::string& path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

}  // namespace

std::string block_name(const std::string& path)
{
    if (path.empty())
        return std::string();
    char resolved[PATH_MAX];
    // Links are followed to the real node or folder. A path that does not resolve is kept as
    // given, because the fallbacks below still work from its text.
    std::string real = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (real.compare(0, 5, "/sys/") == 0) {
        const std::string name = base_name(real);
        // A sysfs path names a block device when its folder sits in the block class.
        std::string dev;
        if (block_exists(name) && read_sysfs(real + "/dev", &dev)) {
            std::string same;
            // Both dev files hold the device's major and minor numbers, so equal text shows that
            // the two folders stand for one device and do not merely share a name.
            if (read_sysfs("/sys/class/block/" + name + "/dev", &same) && same == dev)
                return name;
        }
        // Interface paths come back lower-cased from the hot-plug receiver, which keeps
        // them so: a path that differs from the block device's own only in case names it.
        if (block_exists(name) && realpath(("/sys/class/block/" + name).c_str(), resolved)) {
            // The buffer can be reused here because real already holds its own copy of the first
            // path.
            std::string own = resolved;
            std::string given = real;
            for (std::string* s : {&own, &given})
                for (char& c : *s)
                    if (c >= 'A' && c <= 'Z')
                        c = static_cast<char>(c - 'A' + 'a');
            if (own == given)
                return name;
        }
        return std::string();
    }
    if (real.compare(0, 5, "/dev/") == 0) {
        struct stat st;
        if (stat(real.c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
            char link[64];
            // Going by device number finds the kernel name whatever the node is called: a node
            // with numbers 8:1 leads to the sysfs folder sda1, whose last part is returned.
            std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
            if (realpath(link, resolved))
                return base_name(resolved);
            return std::string();
        }
        // Without a node (a test bed's tree), go by the name.
        const std::string name = real.substr(5);
        // For a path in a subfolder of /dev the name still contains a slash, and valid_kernel_name
        // turns it down.
        if (block_exists(name))
            return name;
    }
    return std::string();
}

bool is_partition(const std::string& name)
{
    // The kernel gives the partition attribute to partitions only, so being able to open it is the
    // answer.
    return valid_kernel_name(name) && read_sysfs("/sys/class/block/" + name + "/partition", nullptr);
}

std::vector<std::string> partitions_of(const std::string& disk)
{
    std::vector<std::pair<long, std::string>> found;
    if (!valid_kernel_name(disk))
        return {};
    const std::string dir = "/sys/class/block/" + disk + "/";
    // Partition folders sit in the disk's own sysfs folder.
    char resolved[PATH_MAX];
    if (!realpath(dir.c_str(), resolved))
        return {};
    const std::string real = resolved;
    for (const std::string& candidate : [&] {
             std::vector<std::string> names;
             if (DIR* d = opendir(real.c_str())) {
                 while (dirent* e = readdir(d))
                     names.push_back(e->d_name);
                 closedir(d);
             }
             return names;
         }()) {
        std::string number;
        if (candidate[0] != '.' && read_sysfs(real + "/" + candidate + "/partition", &number))
            found.emplace_back(std::strtol(number.c_str(), nullptr, 10), candidate);
    }
    // Sorting by number puts partition 2 ahead of partition 10, which sorting by name would not.
    // format_block_disk relies on the order when it takes the first entry.
    std::sort(found.begin(), found.end());
    std::vector<std::string> out;
    for (auto& f : found)
        out.push_back(f.second);
    return out;
}

std::string drive_path_of(int32_t device_type, int32_t device_number)
{
    if (device_number < 0)
        return std::string();
    if (device_type == kDeviceTypeCdrom)
        return "/dev/sr" + std::to_string(device_number);
    if (device_type != kDeviceTypeDisk)
        return std::string();
    // sd names count in bijective base 26: a .. z, aa .. zz, aaa, ...
    std::string letters;
    // Widening to 64 bits first keeps the + 1 from overflowing at the largest device number.
    uint64_t n = static_cast<uint64_t>(device_number) + 1;
    while (n > 0) {
        // The decrement is what makes the digits run from 1 to 26 without a zero. Number 26 starts
        // as n = 27: 26 % 26 gives 'a', n becomes 1, and the next round gives another 'a', so the
        // result is /dev/sdaa.
        --n;
        letters.insert(letters.begin(), static_cast<char>('a' + n % 26));
        n /= 26;
    }
    return "/dev/sd" + letters;
}

namespace {

int32_t number_of_name(const std::string& name, int32_t* type)
{
    *type = kDeviceTypeNone;
    if (name.size() > 2 && name.compare(0, 2, "sd") == 0) {
        int64_t n = 0;
        for (size_t i = 2; i < name.size(); ++i) {
            // A digit ends the parse, so a partition name such as sda1 yields no device number.
            if (name[i] < 'a' || name[i] > 'z')
                return -1;
            // The reverse of drive_path_of: "aa" gives 1, then 1 * 26 + 1 = 27, and the result is
            // 26. Testing the range after each letter also keeps n far from overflowing on a long
            // name.
            n = n * 26 + (name[i] - 'a' + 1);
            if (n - 1 > INT32_MAX)
                return -1;
        }
        *type = kDeviceTypeDisk;
        return static_cast<int32_t>(n - 1);
    }
    if (name.size() > 2 && name.compare(0, 2, "sr") == 0) {
        int64_t n = 0;
        for (size_t i = 2; i < name.size(); ++i) {
            // Leading zeros are refused so that each number has one spelling: sr0 passes, sr01
            // does not.
            if (name[i] < '0' || name[i] > '9' || (i == 2 && name[i] == '0' && name.size() > 3))
                return -1;
            n = n * 10 + (name[i] - '0');
            if (n > INT32_MAX)
                return -1;
        }
        *type = kDeviceTypeCdrom;
        return static_cast<int32_t>(n);
    }
    return -1;
}

}  // namespace

int32_t parse_drive_path_of(const std::string& path, int32_t* device_type)
{
    int32_t local = 0;
    // Callers that do not need the type may pass null; the writes then land in the local.
    int32_t& type = device_type ? *device_type : local;
    type = kDeviceTypeNone;
    if (path.compare(0, 5, "/dev/") != 0)
        return -1;
    int32_t t = 0;
    const int32_t n = number_of_name(path.substr(5), &t);
    if (n < 0)
        return -1;
    type = t;
    return n;
}

bool number_of_block(const std::string& name, int32_t* device_type, int32_t* device_number)
{
    // Both outputs stay untouched on failure, whereas parse_drive_path_of resets the type first.
    // Neither pointer may be null when the name is valid.
    int32_t t = 0;
    const int32_t n = number_of_name(name, &t);
    if (n < 0)
        return false;
    *device_type = t;
    *device_number = n;
    return true;
}

}  // namespace lx
}  // namespace platform
