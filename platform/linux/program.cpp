// Child programs of the Linux backend: found in the system's program folders, started
// with a list of arguments (no shell) and a fixed environment, fed their input and
// drained of their output together, and reaped within a time limit.
//
// run_program goes in three steps: spawn (pipes and the child), pump (input in, output
// out, until the output closes or the time is up) and reap (wait for the child, killing
// its process group when the time is up). Descriptors are Fd objects that close
// themselves.
#include "linux_system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace lx {
namespace {

// A file descriptor that closes itself.
class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept
    {
        if (this != &other)
            reset(other.release());
        return *this;
    }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;

    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    int release()
    {
        const int fd = fd_;
        fd_ = -1;
        return fd;
    }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

// A pipe whose two ends close on exec.
uint32_t make_pipe(Fd* read_end, Fd* write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return win32_error_from_errno(errno);
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    return kErrorSuccess;
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A started child: its process id and our ends of its standard input and output.
struct Child {
    pid_t pid = -1;
    Fd input;   // the child's standard input (we write)
    Fd output;  // its standard output and error (we read)
};

// Starts the program with the pipes as its standard streams.
uint32_t spawn(const std::string& program, const std::vector<std::string>& argv, Child* child)
{
    Fd in_read, in_write, out_read, out_write;
    if (uint32_t err = make_pipe(&in_read, &in_write))
        return err;
    if (uint32_t err = make_pipe(&out_read, &out_write))
        return err;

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
    posix_spawn_file_actions_adddup2(&actions, in_read.get(), 0);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 1);
    posix_spawn_file_actions_adddup2(&actions, out_write.get(), 2);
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
    if (spawn_err != 0)
        return win32_error_from_errno(spawn_err);

    child->pid = pid;
    child->input = std::move(in_write);
    child->output = std::move(out_read);
    return kErrorSuccess;
}

// Feeds the input and drains the output together, so neither side can stall the other,
// until the output closes or the deadline passes. True when the deadline passed.
bool pump(Child& child, const std::string& input, int64_t deadline, std::string* out)
{
    constexpr size_t kOutputLimit = 1u << 20;  // output kept; the rest is read and dropped
    fcntl(child.input.get(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        child.input.reset();
    size_t written = 0;
    bool timed_out = false;

    // A child that exits without reading its input must not kill us with SIGPIPE: block
    // it in this thread (a broken pipe signals the writing thread) and take it back below.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool broke_pipe = false;
    while (child.output.valid()) {
        pollfd fds[2];
        int n = 0;
        fds[n++] = {child.output.get(), POLLIN, 0};
        if (child.input.valid())
            fds[n++] = {child.input.get(), POLLOUT, 0};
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
            const ssize_t got = read(child.output.get(), buf, sizeof buf);
            if (got > 0) {
                if (out->size() < kOutputLimit)
                    out->append(buf, static_cast<size_t>(got));
            } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
                child.output.reset();
            }
        }
        if (n > 1 && fds[1].revents) {
            const ssize_t put = write(child.input.get(), input.data() + written, input.size() - written);
            if (put > 0)
                written += static_cast<size_t>(put);
            if (put < 0 && errno == EPIPE)
                broke_pipe = true;
            if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                child.input.reset();
        }
    }
    if (broke_pipe) {
        const timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    child.input.reset();
    child.output.reset();
    return timed_out;
}

void kill_group(pid_t pid)
{
    kill(-pid, SIGKILL);
    kill(pid, SIGKILL);
}

// Waits for the child. The output is closed; the program may still be finishing: it is
// waited for until the deadline, then killed with what it started. True when it ran out
// of time (here or already while pumping).
bool reap(pid_t pid, int64_t deadline, bool timed_out, int* status)
{
    if (timed_out)
        kill_group(pid);
    for (;;) {
        const pid_t done = waitpid(pid, status, timed_out ? 0 : WNOHANG);
        if (done == pid || (done < 0 && errno != EINTR))
            return timed_out;
        if (done == 0) {
            if (now_ms() >= deadline) {
                timed_out = true;
                kill_group(pid);
            } else {
                const timespec pause = {0, 10 * 1000000L};
                nanosleep(&pause, nullptr);
            }
        }
    }
}

}  // namespace

std::string find_program(const std::string& name)
{
    if (name.empty() || name.find('/') != std::string::npos)
        return std::string();
    static const char* const kDirs[] = {"/usr/sbin", "/usr/bin", "/sbin", "/bin", "/usr/local/sbin", "/usr/local/bin"};
    for (const char* dir : kDirs) {
        const std::string candidate = std::string(dir) + "/" + name;
        if (access(candidate.c_str(), X_OK) == 0)
            return candidate;
    }
    return std::string();
}

uint32_t run_program(const std::vector<std::string>& argv, const std::string& input, int timeout_s, int* exit_code,
                     std::string* output)
{
    if (exit_code)
        *exit_code = -1;
    if (argv.empty())
        return kErrorInvalidParameter;
    const std::string program = find_program(argv[0]);
    if (program.empty())
        return kErrorFileNotFound;

    Child child;
    if (uint32_t err = spawn(program, argv, &child))
        return err;
    const int64_t deadline = now_ms() + static_cast<int64_t>(timeout_s) * 1000;
    std::string out;
    bool timed_out = pump(child, input, deadline, &out);
    int status = 0;
    timed_out = reap(child.pid, deadline, timed_out, &status);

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
