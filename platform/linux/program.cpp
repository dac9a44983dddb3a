// Child programs of the Linux backend: a system tool found in the system's program
// folders or a program the operator chose, started with a list of arguments (no shell)
// in a process group of its own, fed its input and drained of its two output channels
// together, and ended with everything it started when its time is up or when it ends.
//
// run_program goes in three steps: spawn (pipes and the child), pump (input in, output
// out, until the program has ended and its output closed, or the time is up) and reap.
// The program stays unreaped until its group has been killed, so that the group's number
// cannot pass to another process in between. Descriptors are Fd objects that close
// themselves.
#include "linux_backend.h"
#include "linux_system.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include "platform/native.h"

extern char** environ;

namespace platform {
namespace lx {
namespace {

// How long output is still read after the program ended (a program it started may have
// handed its output on to one that is not ours any more).
constexpr int64_t kDrainMs = 2000;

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

// A descriptor above the standard three, so that placing the child's ends on 0, 1 and 2
// never overwrites another of them (a caller may have closed its own standard streams).
uint32_t above_standard(Fd* fd)
{
    if (fd->get() > 2)
        return kErrorSuccess;
    const int moved = fcntl(fd->get(), F_DUPFD_CLOEXEC, 3);
    if (moved < 0)
        return win32_error_from_errno(errno);
    fd->reset(moved);
    return kErrorSuccess;
}

// A pipe whose two ends close on exec.
uint32_t make_pipe(Fd* read_end, Fd* write_end)
{
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0)
        return win32_error_from_errno(errno);
    read_end->reset(fds[0]);
    write_end->reset(fds[1]);
    if (uint32_t err = above_standard(read_end))
        return err;
    return above_standard(write_end);
}

int64_t now_ms()
{
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// A started child: its process id, a descriptor that becomes readable when it ends (-1
// where the system has none), and our ends of its standard streams.
struct Child {
    pid_t pid = -1;
    Fd ended;
    Fd input;   // the child's standard input (we write)
    Fd output;  // its standard output (we read)
    Fd errors;  // its standard error (we read)
};

// The program's path: a tool only from the system's folders, a chosen program as it is
// (a relative path taken from the caller's folder, before the child changes its own).
uint32_t program_path(const ProgramRequest& request, std::string* path)
{
    if (request.kind == ProgramKind::kSystemTool) {
        *path = find_program(request.program);
        return path->empty() ? kErrorFileNotFound : kErrorSuccess;
    }
    if (request.program.empty())
        return kErrorFileNotFound;
    if (request.program[0] == '/') {
        *path = request.program;
        return kErrorSuccess;
    }
    char here[4096];
    if (!getcwd(here, sizeof here))
        return win32_error_from_errno(errno);
    *path = std::string(here) + "/" + request.program;
    return kErrorSuccess;
}

// In the child, between fork and exec: only calls that are safe there. Reports a
// failure as its errno on `report` and ends.
[[noreturn]] void become_program(const char* path, char* const* argv, char* const* env, const char* folder,
                                 pid_t parent, int in, int out, int err, int report)
{
    // A group of its own, so that the time limit ends whatever it starts too; and it goes
    // when the thread that started it does (the caller died).
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGKILL);
    int failure = 0;
    if (getppid() != parent)
        _exit(127);
    // No signal blocked and every one at its default, whatever the caller had set.
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    struct sigaction plain;
    std::memset(&plain, 0, sizeof plain);
    plain.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig)
        if (sig != SIGKILL && sig != SIGSTOP)
            sigaction(sig, &plain, nullptr);
    if (dup2(in, 0) < 0 || dup2(out, 1) < 0 || dup2(err, 2) < 0)
        failure = errno;
    if (!failure && folder && chdir(folder) != 0)
        failure = errno;
#if defined(SYS_close_range) && defined(CLOSE_RANGE_CLOEXEC)
    // Nothing else the caller holds open (a device, another child's pipe) passes on.
    if (!failure)
        syscall(SYS_close_range, 3u, ~0u, CLOSE_RANGE_CLOEXEC);
#endif
    if (!failure) {
        execve(path, argv, env);
        failure = errno;
    }
    ssize_t put = write(report, &failure, sizeof failure);
    (void)put;
    _exit(127);
}

// Starts the program with the pipes as its standard streams.
uint32_t spawn(const std::string& path, const ProgramRequest& request, Child* child)
{
    Fd in_read, in_write, out_read, out_write, err_read, err_write, report_read, report_write;
    if (uint32_t err = make_pipe(&in_read, &in_write))
        return err;
    if (uint32_t err = make_pipe(&out_read, &out_write))
        return err;
    if (uint32_t err = make_pipe(&err_read, &err_write))
        return err;
    if (uint32_t err = make_pipe(&report_read, &report_write))
        return err;

    // Everything the child needs is made before the fork: it allocates nothing.
    const std::string name = request.kind == ProgramKind::kSystemTool ? request.program : path;
    std::vector<char*> args;
    args.push_back(const_cast<char*>(name.c_str()));
    for (const std::string& a : request.arguments)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // A tool gets a fixed, plain environment: messages in the C locale and the system's
    // program directories, whatever the caller's environment holds. The operator's own
    // program gets the caller's.
    char env_path[] = "PATH=/usr/sbin:/usr/bin:/sbin:/bin";
    char env_lang[] = "LC_ALL=C";
    char* plain_env[] = {env_path, env_lang, nullptr};
    char* const* env = request.kind == ProgramKind::kSystemTool ? plain_env : environ;
    const char* folder = request.folder.empty() ? nullptr : request.folder.c_str();

    const pid_t parent = getpid();
    const pid_t pid = fork();
    if (pid < 0)
        return win32_error_from_errno(errno);
    if (pid == 0)
        become_program(path.c_str(), args.data(), env, folder, parent, in_read.get(), out_write.get(), err_write.get(),
                       report_write.get());

    // The child's ends are its own now. What it reports before exec (or the end of the
    // report pipe at exec) tells whether it started.
    in_read.reset();
    out_write.reset();
    err_write.reset();
    report_write.reset();
    int failure = 0;
    ssize_t got;
    do {
        got = read(report_read.get(), &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    if (got == static_cast<ssize_t>(sizeof failure)) {
        int status = 0;
        while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {}
        return win32_error_from_errno(failure);
    }

    child->pid = pid;
#if defined(SYS_pidfd_open)
    child->ended.reset(static_cast<int>(syscall(SYS_pidfd_open, pid, 0)));
#endif
    child->input = std::move(in_write);
    child->output = std::move(out_read);
    child->errors = std::move(err_read);
    return kErrorSuccess;
}

// True once the program has ended; it is left unreaped.
bool has_ended(const Child& child)
{
    siginfo_t info;
    std::memset(&info, 0, sizeof info);
    const int r = waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOHANG | WNOWAIT);
    // Gone from our children altogether: its status was taken elsewhere.
    if (r < 0)
        return errno != EINTR;
    return info.si_pid == child.pid;
}

// Reads what one channel has; false once it is closed.
bool take(Fd& fd, size_t limit, std::string* kept)
{
    char buf[4096];
    const ssize_t got = read(fd.get(), buf, sizeof buf);
    if (got > 0) {
        const size_t room = kept->size() < limit ? limit - kept->size() : 0;
        kept->append(buf, static_cast<size_t>(got) < room ? static_cast<size_t>(got) : room);
        return true;
    }
    if (got < 0 && (errno == EINTR || errno == EAGAIN))
        return true;
    fd.reset();
    return false;
}

void kill_group(pid_t pid) { kill(-pid, SIGKILL); }

// Feeds the input and drains the output together, so neither side can stall the other,
// until the program has ended and its output is closed (or has been read for a while
// after), or the deadline passes. What the program started and left running is ended
// when it ends, unless the request keeps it. True when the deadline passed.
bool pump(Child& child, const ProgramRequest& request, int64_t deadline, ProgramResult* result)
{
    const std::string& input = request.input;
    fcntl(child.input.get(), F_SETFL, O_NONBLOCK);
    if (input.empty())
        child.input.reset();
    size_t written = 0;
    bool timed_out = false;
    bool ended = false;
    int64_t drain_until = 0;

    // A child that exits without reading its input must not kill us with SIGPIPE: block
    // it in this thread (a broken pipe signals the writing thread) and take it back below.
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool broke_pipe = false;
    for (;;) {
        const int64_t now = now_ms();
        if (!ended && now >= deadline) {
            timed_out = true;
            ended = true;
            kill_group(child.pid);
            drain_until = now + kDrainMs;
        }
        if (ended && ((!child.output.valid() && !child.errors.valid()) || now >= drain_until))
            break;

        pollfd fds[4];
        int n = 0;
        int at_out = -1, at_err = -1, at_in = -1, at_end = -1;
        if (child.output.valid()) {
            at_out = n;
            fds[n++] = {child.output.get(), POLLIN, 0};
        }
        if (child.errors.valid()) {
            at_err = n;
            fds[n++] = {child.errors.get(), POLLIN, 0};
        }
        if (child.input.valid()) {
            at_in = n;
            fds[n++] = {child.input.get(), POLLOUT, 0};
        }
        if (!ended && child.ended.valid()) {
            at_end = n;
            fds[n++] = {child.ended.get(), POLLIN, 0};
        }
        int64_t wait = (ended ? drain_until : deadline) - now;
        // Without a descriptor for the program's end, look for it every little while.
        if (!ended && !child.ended.valid() && wait > 20)
            wait = 20;
        if (wait > 1000)
            wait = 1000;
        const int r = poll(fds, static_cast<nfds_t>(n), static_cast<int>(wait));
        if (r < 0 && errno != EINTR)
            break;
        if (r > 0) {
            if (at_out >= 0 && fds[at_out].revents)
                take(child.output, request.output_limit, &result->output);
            if (at_err >= 0 && fds[at_err].revents)
                take(child.errors, request.output_limit, &result->errors);
            if (at_in >= 0 && fds[at_in].revents) {
                const ssize_t put = write(child.input.get(), input.data() + written, input.size() - written);
                if (put > 0)
                    written += static_cast<size_t>(put);
                if (put < 0 && errno == EPIPE)
                    broke_pipe = true;
                if ((put < 0 && errno != EAGAIN && errno != EINTR) || written == input.size())
                    child.input.reset();
            }
        }
        if (!ended && ((at_end >= 0 && r > 0 && fds[at_end].revents) || (!child.ended.valid() && has_ended(child)))) {
            ended = true;
            if (!request.keep_started)
                kill_group(child.pid);
            drain_until = now_ms() + kDrainMs;
        }
    }
    if (broke_pipe) {
        const timespec zero = {0, 0};
        sigtimedwait(&pipe_set, nullptr, &zero);
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
    child.input.reset();
    child.output.reset();
    child.errors.reset();
    return timed_out;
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

uint32_t run_program(const ProgramRequest& request, ProgramResult* result)
{
    ProgramResult local;
    ProgramResult& r = result ? *result : local;
    r = ProgramResult();
    std::string path;
    if (uint32_t err = program_path(request, &path))
        return err;

    Child child;
    if (uint32_t err = spawn(path, request, &child))
        return err;
    const int64_t deadline = now_ms() + static_cast<int64_t>(request.timeout_ms);
    r.timed_out = pump(child, request, deadline, &r);

    // Ended (or killed with its group); now it is reaped.
    int status = 0;
    pid_t done;
    do {
        done = waitpid(child.pid, &status, 0);
    } while (done < 0 && errno == EINTR);
    if (done != child.pid) {
        r.lost = !r.timed_out;
        return kErrorSuccess;
    }
    if (r.timed_out)
        return kErrorSuccess;
    if (WIFEXITED(status))
        r.exit_code = WEXITSTATUS(status);
    else
        r.crashed = true;
    return kErrorSuccess;
}

}  // namespace lx

uint32_t LinuxBackend::run_program(const ProgramRequest& request, ProgramResult* result)
{
    return lx::run_program(request, result);
}

uint32_t run_native_program(const ProgramRequest& request, ProgramResult* result)
{
    return lx::run_program(request, result);
}

}  // namespace platform
