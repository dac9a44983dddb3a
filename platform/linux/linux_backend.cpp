// The Linux backend's drive paths, block device names and child programs.
#include "linux_backend.h"
#include "linux_system.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

extern char** environ;

namespace platform {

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
    FILE* f = std::fopen(path.c_str(), "re");
    if (!f)
        return false;
    char buf[4096];
    size_t n = std::fread(buf, 1, sizeof buf, f);
    std::fclose(f);
    std::string v(buf, n);
    while (!v.empty() && (v.back() == '\n' || v.back() == '\r' || v.back() == ' '))
        v.pop_back();
    if (value)
        *value = v;
    return true;
}

namespace {

bool valid_kernel_name(const std::string& name)
{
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
    std::string real = realpath(path.c_str(), resolved) ? std::string(resolved) : path;
    if (real.compare(0, 5, "/sys/") == 0) {
        const std::string name = base_name(real);
        // A sysfs path names a block device when its folder sits in the block class.
        std::string dev;
        if (block_exists(name) && read_sysfs(real + "/dev", &dev)) {
            std::string same;
            if (read_sysfs("/sys/class/block/" + name + "/dev", &same) && same == dev)
                return name;
        }
        // Interface paths come back lower-cased from the hot-plug receiver, which keeps
        // them so: a path that differs from the block device's own only in case names it.
        if (block_exists(name) && realpath(("/sys/class/block/" + name).c_str(), resolved)) {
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
            std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
            if (realpath(link, resolved))
                return base_name(resolved);
            return std::string();
        }
        // Without a node (a test bed's tree), go by the name.
        const std::string name = real.substr(5);
        if (block_exists(name))
            return name;
    }
    return std::string();
}

bool is_partition(const std::string& name)
{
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
    uint64_t n = static_cast<uint64_t>(device_number) + 1;
    while (n > 0) {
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
            if (name[i] < 'a' || name[i] > 'z')
                return -1;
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
    int32_t t = 0;
    const int32_t n = number_of_name(name, &t);
    if (n < 0)
        return false;
    *device_type = t;
    *device_number = n;
    return true;
}

std::string find_program(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    static const char* const kDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin",
                                        "/usr/local/bin"};
    for (const char* dir : kDirs) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

namespace {

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

}  // namespace

uint32_t run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_s,
                     int* exit_code, std::string* output)
{
    if (exit_code)
        *exit_code = -1;
    if (argv.empty())
        return kErrorInvalidParameter;
    const std::string program = find_program(argv[0]);
    if (program.empty())
        return kErrorFileNotFound;

    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0)
        return win32_error_from_errno(errno);
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
        const int err = errno;
        close(in_pipe[0]);
        close(in_pipe[1]);
        return win32_error_from_errno(err);
    }

    std::vector<char*> args;
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A fixed, plain environment: messages in the C locale and the system's program
    // directories, whatever the caller's environment holds.
    char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env_lang[] = "LC_ALL=C";
    char* env[] = {env_path, env_lang, nullptr};

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 2);
    // The child starts with no signal blocked and SIGPIPE at its default, whatever the
    // calling thread has set, in a process group of its own so that a time limit ends
    // the programs it started too.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, pipe_default;
    sigemptyset(&none);
    sigemptyset(&pipe_default);
    sigaddset(&pipe_default, SIGPIPE);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &pipe_default);
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETPGROUP);
    pid_t pid = -1;
    const int spawn_err = posix_spawn(&pid, program.c_str(), &actions, &attr, args.data(), env);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);
    close(in_pipe[0]);
    close(out_pipe[1]);
    if (spawn_err != 0) {
        close(in_pipe[1]);
        close(out_pipe[0]);
        return win32_error_from_errno(spawn_err);
    }

    // Feed the input and drain the output together, so neither side can stall the other.
    fcntl(in_pipe[1], F_SETFL, O_NONBLOCK);
    size_t written = 0;
    int in_fd = in_pipe[1];
    if (input.empty()) {
        close(in_fd);
        in_fd = -1;
    }
    std::string out;
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    bool timed_out = false;
    int out_fd = out_pipe[0];
    // A child that exits without reading its input must not kill us with SIGPIPE: block
    // it in this thread (a broken pipe signals the writing thread) and take it back below.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool broke_pipe = false;
    while (out_fd >= 0) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {out_fd, POLLIN, 0};
        if (in_fd >= 0)
            fds[n++] = {in_fd, POLLOUT, 0};
        const int64_t left = deadline - now_ms();
        if (left <= 0) {
            timed_out = true;
            break;
        }
        const int r = poll(fds, n, static_cast<int>(left > 1000 ? 1000 : left));
        if (r < 0 && errno != EINTR)
            break;
        if (r <= 0)
            continue;
        if (fds[0].revents) {
            char buf[4096];
            const ssize_t got = read(out_fd, buf, sizeof buf);
            if (got > 0) {
                if (out.size() < (1u << 20))
                    out.append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                close(out_fd);
                out_fd = -1;
            }
        }
        if (n > 1 && fds[1].revents) {
            const ssize_t put = write(in_fd, input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            if (put < 0 && errno == EPIPE)
                broke_pipe = true;
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) {
                close(in_fd);
                in_fd = -1;
            }
        }
    }
    if (broke_pipe) {
        const timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    if (in_fd >= 0)
        close(in_fd);
    if (out_fd >= 0)
        close(out_fd);
    if (timed_out) {
        kill(-pid, SIGKILL);
        kill(pid, SIGKILL);
    }
    // The output is closed; the program may still be finishing. Wait for it until the
    // deadline, then kill it and what it started.
    int status = 0;
    for (;;) {
        const pid_t done = waitpid(pid, &status, timed_out ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            break;
        if (done == 0) {
            if (now_ms() >= deadline) {
                timed_out = true;
                kill(-pid, SIGKILL);
                kill(pid, SIGKILL);
            } else {
                const timespec pause = {0, 10 * 1000000L};
                nanosleep(&pause, nullptr);
            }
        }
    }
    if (output)
        *output += out;
    if (timed_out)
        return kErrorTimeout;
    if (exit_code)
        *exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return kErrorSuccess;
}

}  // namespace lx
}  // namespace platform
