// Volume facts from the mount table (libmount) and the volumes themselves (libblkid),
// and what is in use on a disk.
#include "linux_backend.h"
#include "linux_system.h"
#include "platform/format_check.h"

#include <algorithm>
#include <blkid/blkid.h>
#include <cerrno>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <libmount/libmount.h>
#include <limits.h>
#include <mutex>
#include <set>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <linux/loop.h>

namespace platform {
namespace lx {
namespace {

struct Mount {
    std::string source;  // canonical source path ("" when not a path)
    std::string target;
    dev_t devno = 0;
    bool read_only = false;
    std::string fstype;
};

// The mount table of this process.
std::vector<Mount> mount_table()
{
    // Rows keep the order of mountinfo, in which a later mount on the same target covers an
    // earlier one; volume_info_at relies on that. A table that cannot be allocated or parsed gives
    // an empty list, the same as having no mounts.
    std::vector<Mount> out;
    libmnt_table* tb = mnt_new_table();
    if (!tb)
        return out;
    if (mnt_table_parse_file(tb, "/proc/self/mountinfo") == 0) {
        libmnt_iter* it = mnt_new_iter(MNT_ITER_FORWARD);
        libmnt_fs* fs = nullptr;
        while (it && mnt_table_next_fs(tb, it, &fs) == 0) {
            Mount m;
            if (const char* src = mnt_fs_get_srcpath(fs)) {
                char resolved[PATH_MAX];
                // Links such as /dev/disk/by-uuid/... resolve to the kernel's node, for instance
                // /dev/sda1, since the path is later compared with "/dev/" plus a kernel name. A
                // source that does not resolve is kept as written.
                m.source = realpath(src, resolved) ? resolved : src;
            }
            if (const char* target = mnt_fs_get_target(fs))
                m.target = target;
            m.devno = mnt_fs_get_devno(fs);
            // mnt_optstr_get_option returns 0 when the option is present and 1 when it is not, so
            // 0 means read-only.
            if (const char* vfs = mnt_fs_get_vfs_options(fs))
                m.read_only = mnt_optstr_get_option(vfs, "ro", nullptr, nullptr) == 0;
            if (const char* type = mnt_fs_get_fstype(fs))
                m.fstype = type;
            out.push_back(m);
        }
        mnt_free_iter(it);
    }
    mnt_unref_table(tb);
    return out;
}

// Reads "major:minor" from sysfs: "8:17" becomes makedev(8, 17). On failure *devno is left alone,
// so a caller that goes on regardless has to set it to 0 first.
bool devno_of(const std::string& name, dev_t* devno)
{
    std::string dev;
    unsigned maj = 0, min = 0;
    if (!read_sysfs("/sys/class/block/" + name + "/dev", &dev) || std::sscanf(dev.c_str(), "%u:%u", &maj, &min) != 2)
        return false;
    *devno = makedev(maj, min);
    return true;
}

bool mount_of_block(const Mount& m, const std::string& name, dev_t devno)
{
    // A number of 0 means unknown and must not match rows that have none either. The source path
    // catches file systems such as btrfs, which report an anonymous device number instead of that
    // of their block device.
    return (devno != 0 && m.devno == devno) || m.source == "/dev/" + name;
}

// The block device and everything built from it: its partitions, and the devices
// stacked on them (device mapper, software RAID), at any depth.
std::vector<std::string> family_of(const std::string& disk)
{
    // A work list replaces recursion. With sda1 on sda and dm-0 stacked on sda1, the result is
    // sda, sda1, dm-0; the disk itself comes first.
    std::vector<std::string> out;
    std::vector<std::string> todo{disk};
    std::set<std::string> seen;
    while (!todo.empty()) {
        const std::string name = todo.back();
        todo.pop_back();
        // A device can be reached twice, for instance a RAID built from two partitions of one
        // disk. It is listed once, and its partitions and holders are walked once.
        if (!seen.insert(name).second)
            continue;
        out.push_back(name);
        // Stacked devices pass through here too, so the partitions of a software RAID belong to
        // the family as well.
        if (!is_partition(name))
            for (const std::string& p : partitions_of(name))
                todo.push_back(p);
        // The holders directory names the devices built directly on this one; deeper layers follow
        // when those names are taken from the list. A directory that cannot be opened counts as no
        // holders.
        if (DIR* d = opendir(("/sys/class/block/" + name + "/holders").c_str())) {
            while (dirent* e = readdir(d))
                if (e->d_name[0] != '.')
                    todo.push_back(e->d_name);
            closedir(d);
        }
    }
    return out;
}

std::string blkid_value(blkid_probe pr, const char* tag)
{
    // The value belongs to the probe, so it is copied into a string before the caller frees the
    // probe.
    const char* value = nullptr;
    size_t len = 0;
    if (blkid_probe_lookup_value(pr, tag, &value, &len) != 0 || !value)
        return std::string();
    // The length may count the terminating zero. Left in, it would make the string differ from
    // "gpt" or "vfat" in later comparisons.
    std::string v(value, len);
    while (!v.empty() && v.back() == 0)
        v.pop_back();
    return v;
}

// The names Windows gives these file systems, so that every platform shows the same.
std::string system_fs_name(const std::string& type, const std::string& version)
{
    if (type == "exfat")
        return "exFAT";
    if (type == "ntfs")
        return "NTFS";
    // The type vfat covers all FAT widths and only the version tells them apart, so FAT12 and
    // FAT16 both show as "FAT".
    if (type == "vfat")
        return version == "FAT32" ? "FAT32" : "FAT";
    if (type == "udf")
        return "UDF";
    if (type == "iso9660")
        return "CDFS";
    // Other types pass through unchanged. An empty type stays empty, which volume_info_at takes as
    // the sign to use the mount table's type.
    return type;
}

// The whole disk a partition belongs to (the name itself for a whole disk).
std::string disk_of(const std::string& name)
{
    if (!is_partition(name))
        return name;
    // The link resolves to a path such as .../block/sda/sda1. Cutting the last component and
    // taking the last one of the rest gives "sda". An empty result means the disk could not be
    // determined.
    char resolved[PATH_MAX];
    if (!realpath(("/sys/class/block/" + name).c_str(), resolved))
        return std::string();
    std::string parent = resolved;
    const size_t slash = parent.rfind('/');
    if (slash == std::string::npos)
        return std::string();
    parent.resize(slash);
    const size_t slash2 = parent.rfind('/');
    return slash2 == std::string::npos ? std::string() : parent.substr(slash2 + 1);
}

}  // namespace

// Finds where a disk or one of its partitions is mounted, without mounting anything. Partitions
// are tried before the disk itself, and the first candidate with a mount decides.
uint32_t find_volume_of_block(const std::string& name, std::string* mount_path)
{
    if (!mount_path)
        return kErrorInvalidParameter;
    mount_path->clear();
    if (name.empty())
        return kErrorFileNotFound;
    std::vector<std::string> candidates = partitions_of(name);
    candidates.push_back(name);  // a volume straight on the disk, without partition table
    const std::vector<Mount> mounts = mount_table();
    for (const std::string& c : candidates) {
        // Stays 0 when the number cannot be read; the match then rests on the source path alone.
        dev_t devno = 0;
        devno_of(c, &devno);
        for (const Mount& m : mounts) {
            if (mount_of_block(m, c, devno)) {
                *mount_path = m.target;
                return kErrorSuccess;
            }
        }
    }
    return kErrorFileNotFound;
}

// Combines three sources: the mount table for the device, a superblock probe of the volume for
// label and type, and a partition probe of the whole disk for the style. The path has to be the
// mount point itself; a directory below it is not found.
uint32_t volume_info_at(const std::string& mount_path, VolumeInfo* info)
{
    if (!info)
        return kErrorInvalidParameter;
    *info = VolumeInfo();
    if (mount_path.empty())
        return kErrorFileNotFound;
    char resolved[PATH_MAX];
    // Mount targets are listed with their links resolved, so the given path is resolved before the
    // exact comparison. If that fails it is compared as given.
    const std::string target = realpath(mount_path.c_str(), resolved) ? std::string(resolved) : mount_path;
    const std::vector<Mount> mounts = mount_table();
    const Mount* found = nullptr;
    for (const Mount& m : mounts)
        if (m.target == target)
            found = &m;  // the last one is the one on top
    if (!found)
        return kErrorFileNotFound;

    // The block device of the volume: by its source path, else by its device number.
    std::string name = found->source.compare(0, 5, "/dev/") == 0 ? block_name(found->source) : std::string();
    // For device number 8:17 the link /sys/dev/block/8:17 resolves to a path ending in "sda1",
    // which is the name needed.
    if (name.empty() && found->devno != 0) {
        char link[64];
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(found->devno), minor(found->devno));
        if (realpath(link, resolved)) {
            const char* slash = std::strrchr(resolved, '/');
            name = slash ? slash + 1 : resolved;
        }
    }
    if (name.empty())
        return kErrorNotSupported;  // not a volume on a block device

    std::string ro;
    // Either is enough: a volume mounted read-only, or a write-protected device under a mount that
    // does not say so.
    info->read_only = found->read_only || (read_sysfs("/sys/class/block/" + name + "/ro", &ro) && ro == "1");

    const std::string node = "/dev/" + name;
    blkid_probe pr = blkid_new_probe_from_filename(node.c_str());
    // Opening the node needs read access to the device. On failure the error is returned with
    // read_only already filled in.
    if (!pr)
        return errno ? win32_error_from_errno(errno) : kErrorGenFailure;
    blkid_probe_enable_superblocks(pr, 1);
    // The version has to be requested explicitly, because system_fs_name needs it to tell FAT32
    // from the other FAT types.
    blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_LABEL | BLKID_SUBLKS_TYPE | BLKID_SUBLKS_VERSION);
    blkid_probe_enable_partitions(pr, 0);
    // The safe probe returns 0 only for one unambiguous result. With nothing found or conflicting
    // signatures the label stays empty and the type comes from the mount table.
    if (blkid_do_safeprobe(pr) == 0) {
        info->label = blkid_value(pr, "LABEL");
        info->file_system = system_fs_name(blkid_value(pr, "TYPE"), blkid_value(pr, "VERSION"));
    }
    blkid_free_probe(pr);
    if (info->file_system.empty())
        info->file_system = found->fstype;

    // The partition style is the disk's: its partition table, or none ("RAW").
    const std::string disk = disk_of(name);
    // A volume straight on the disk is "RAW" without a second probe. So is a disk whose table is
    // neither gpt nor dos, or cannot be probed. If the disk is unknown, the style keeps its
    // initial value.
    if (!disk.empty()) {
        info->partition_style = "RAW";
        if (disk != name) {
            blkid_probe dp = blkid_new_probe_from_filename(("/dev/" + disk).c_str());
            if (dp) {
                // The reverse of the first probe: on the whole disk only the partition table
                // matters.
                blkid_probe_enable_superblocks(dp, 0);
                blkid_probe_enable_partitions(dp, 1);
                if (blkid_do_safeprobe(dp) == 0) {
                    const std::string pt = blkid_value(dp, "PTTYPE");
                    if (pt == "gpt")
                        info->partition_style = "GPT";
                    else if (pt == "dos")
                        info->partition_style = "MBR";
                }
                blkid_free_probe(dp);
            }
        }
    }
    return kErrorSuccess;
}

// Collects what is in use on a device and on everything built from it. unmount_block takes its
// mount points from here, and mount_first_volume has the result checked before it mounts.
uint32_t disk_usage_of_block(const std::string& name, DiskUsage* usage)
{
    if (!usage)
        return kErrorInvalidParameter;
    *usage = DiskUsage();
    if (name.empty())
        return kErrorFileNotFound;
    // A whole disk: no partition, and no CD-ROM unit (SCSI type 5) either.
    std::string scsi_type;
    const bool cdrom = name.compare(0, 2, "sr") == 0 ||
                       (read_sysfs("/sys/class/block/" + name + "/device/type", &scsi_type) && scsi_type == "5");
    usage->whole_disk = !is_partition(name) && !cdrom;

    const std::vector<std::string> family = family_of(name);
    // What is built on the disk beyond its own partitions holds it.
    const std::vector<std::string> own = partitions_of(name);
    // With sda1 on sda and dm-0 on sda1, only /dev/dm-0 is a holder: the disk itself and its own
    // partitions are left out.
    for (const std::string& n : family)
        if (n != name && std::find(own.begin(), own.end(), n) == own.end())
            usage->holders.push_back("/dev/" + n);
    // Both keys are kept for the whole family, for the same two-way match as in mount_of_block.
    std::set<dev_t> devnos;
    std::set<std::string> nodes;
    for (const std::string& n : family) {
        dev_t d = 0;
        if (devno_of(n, &d))
            devnos.insert(d);
        nodes.insert("/dev/" + n);
    }
    for (const Mount& m : mount_table()) {
        if ((m.devno != 0 && devnos.count(m.devno)) || nodes.count(m.source))
            usage->mount_points.push_back(m.target);
    }
    // The device the root file system lives on.
    struct stat root;
    // st_dev is the device of the root file system. Since the family includes stacked devices, a
    // root on device mapper above this disk is found too.
    if (stat("/", &root) == 0 && devnos.count(root.st_dev))
        usage->holds_system = true;
    // Active swap areas.
    if (FILE* f = std::fopen("/proc/swaps", "re")) {
        char line[1024];
        while (std::fgets(line, sizeof line, f)) {
            // The width 4095 leaves room for the terminating zero. The heading of /proc/swaps does
            // not begin with a slash and is skipped by the same test.
            char path[PATH_MAX];
            if (std::sscanf(line, "%4095s", path) != 1 || path[0] != '/')
                continue;
            struct stat st;
            char resolved[PATH_MAX];
            const std::string real = realpath(path, resolved) ? resolved : path;
            // The name is compared first, then the device number, which also recognises a node of
            // the same device under another name.
            if (nodes.count(real) || (stat(real.c_str(), &st) == 0 && S_ISBLK(st.st_mode) && devnos.count(st.st_rdev)))
                usage->holds_swap = true;
        }
        std::fclose(f);
    }
    return kErrorSuccess;
}

uint32_t unmount_block(const std::string& name, std::string* message)
{
    DiskUsage usage;
    if (uint32_t err = disk_usage_of_block(name, &usage))
        return err;
    std::vector<std::string> targets = usage.mount_points;
    // Deepest first, so nested mounts come off before what holds them.
    std::sort(targets.begin(), targets.end(),
              [](const std::string& a, const std::string& b) { return a.size() > b.size(); });
    targets.erase(std::unique(targets.begin(), targets.end()), targets.end());
    for (const std::string& t : targets) {
        if (umount2(t.c_str(), UMOUNT_NOFOLLOW) != 0 && errno != EINVAL && errno != ENOENT) {
            const int err = errno;
            if (message)
                *message = "Could not unmount " + t + ": " + std::strerror(err);
            return win32_error_from_errno(err);
        }
    }
    return kErrorSuccess;
}

// Binds an image file to a free loop device and returns its name, such as "loop3". The name stays
// empty unless the binding succeeds.
uint32_t attach_loop(const std::string& image, std::string* name, std::string* message)
{
    if (!name)
        return kErrorInvalidParameter;
    name->clear();
    const int image_fd = ::open(image.c_str(), O_RDWR | O_CLOEXEC);
    if (image_fd < 0) {
        const int err = errno;
        if (message)
            *message = "Cannot open " + image + ": " + std::strerror(err);
        return win32_error_from_errno(err);
    }
    const int control = ::open("/dev/loop-control", O_RDWR | O_CLOEXEC);
    if (control < 0) {
        const int err = errno;
        ::close(image_fd);
        if (message)
            *message = std::string("Cannot open /dev/loop-control: ") + std::strerror(err);
        return win32_error_from_errno(err);
    }
    // The answer when all eight attempts lose the race; the other exits from the loop replace it.
    uint32_t result = kErrorBusy;
    // Another process may take the free device between asking and binding: try again.
    for (int attempt = 0; attempt < 8; ++attempt) {
        // This only reports a free index and reserves nothing; LOOP_SET_FD below is what claims
        // the device.
        const int index = ioctl(control, LOOP_CTL_GET_FREE);
        if (index < 0) {
            result = win32_error_from_errno(errno);
            if (message)
                *message = std::string("No free loop device: ") + std::strerror(errno);
            break;
        }
        const std::string loop = "loop" + std::to_string(index);
        const int loop_fd = ::open(("/dev/" + loop).c_str(), O_RDWR | O_CLOEXEC);
        if (loop_fd < 0) {
            result = win32_error_from_errno(errno);
            if (message)
                *message = "Cannot open /dev/" + loop + ": " + std::strerror(errno);
            break;
        }
        // The kernel takes its own reference to the image, so both descriptors can be closed
        // afterwards and the device stays bound until detach_loop.
        if (ioctl(loop_fd, LOOP_SET_FD, image_fd) == 0) {
            loop_info64 info;
            // Zero for offset and size limit means the whole file, and the zeroed name buffer
            // keeps the copied name terminated when a long path is cut.
            std::memset(&info, 0, sizeof info);
            // Let the kernel read the image's partition table, as it does for a disk.
            info.lo_flags = LO_FLAGS_PARTSCAN;
            std::strncpy(reinterpret_cast<char*>(info.lo_file_name), image.c_str(), LO_NAME_SIZE - 1);
            ioctl(loop_fd, LOOP_SET_STATUS64, &info);
            ::close(loop_fd);
            *name = loop;
            result = kErrorSuccess;
            break;
        }
        // Saved before close can change it. EBUSY means another process bound the device first,
        // and the loop asks for a new index.
        const int err = errno;
        ::close(loop_fd);
        if (err != EBUSY) {
            result = win32_error_from_errno(err);
            if (message)
                *message = "Cannot attach " + image + " to /dev/" + loop + ": " + std::strerror(err);
            break;
        }
    }
    ::close(control);
    ::close(image_fd);
    return result;
}

uint32_t detach_loop(const std::string& name)
{
    // The name goes into a path under /dev, so it must begin with "loop" and hold no slash.
    if (name.compare(0, 4, "loop") != 0 || name.find('/') != std::string::npos)
        return kErrorInvalidParameter;
    const int fd = ::open(("/dev/" + name).c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0)
        return win32_error_from_errno(errno);
    const int rc = ioctl(fd, LOOP_CLR_FD, 0);
    const int err = errno;
    ::close(fd);
    // ENXIO means no image is bound, so detaching twice succeeds. errno only counts when the call
    // failed, hence the test of rc first.
    return rc == 0 || err == ENXIO ? kErrorSuccess : win32_error_from_errno(err);
}

uint32_t mount_first_volume(const std::string& disk, const std::string& mount_root, std::string* mount_path)
{
    // One at a time, so that two queries of one disk do not both mount its volume.
    static std::mutex mounting;
    std::lock_guard<std::mutex> lock(mounting);
    if (find_volume_of_block(disk, mount_path) == kErrorSuccess)
        return kErrorSuccess;
    DiskUsage usage;
    std::string reason;
    if (disk_usage_of_block(disk, &usage) != 0 ||
        check_disk_usage("/dev/" + disk, usage, &reason) != FormatRefusal::kNone)
        return kErrorFileNotFound;
    std::vector<std::string> candidates = partitions_of(disk);
    candidates.push_back(disk);
    for (const std::string& c : candidates) {
        blkid_probe pr = blkid_new_probe_from_filename(("/dev/" + c).c_str());
        if (!pr)
            continue;
        blkid_probe_enable_superblocks(pr, 1);
        blkid_probe_set_superblocks_flags(pr, BLKID_SUBLKS_TYPE);
        blkid_probe_enable_partitions(pr, 0);
        std::string type;
        if (blkid_do_safeprobe(pr) == 0)
            type = blkid_value(pr, "TYPE");
        blkid_free_probe(pr);
        if (type != "exfat" && type != "ntfs")
            continue;
        FormatResult result;
        if (mount_volume(c, type == "exfat", mount_root, &result) != 0)
            continue;
        if (mount_path)
            *mount_path = result.mount_path;
        return kErrorSuccess;
    }
    return kErrorFileNotFound;
}

}  // namespace lx

uint32_t LinuxBackend::find_volume(const std::string& drive_path, std::string* mount_path)
{
    if (mount_path)
        mount_path->clear();
    const std::string name = lx::block_name(drive_path);
    const uint32_t err = lx::find_volume_of_block(name, mount_path);
    // Only "not found" leads on to mounting; success and other errors are returned as they are.
    // With mount_volumes set, this query can therefore change the system's mounts.
    if (err != kErrorFileNotFound || name.empty() || !options_.mount_volumes)
        return err;
    return lx::mount_first_volume(name, options_.mount_root, mount_path);
}

uint32_t LinuxBackend::volume_info(const std::string& mount_path, VolumeInfo* info)
{
    return lx::volume_info_at(mount_path, info);
}

uint32_t LinuxBackend::disk_usage(const std::string& drive_path, DiskUsage* usage)
{
    // A path that yields no block name ends as kErrorFileNotFound, with *usage reset.
    return lx::disk_usage_of_block(lx::block_name(drive_path), usage);
}

}  // namespace platform
