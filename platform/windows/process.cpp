// Child programs: started by full path with their standard input and output on pipes,
// fed their input, collected, and ended with everything they started when their time
// runs out.
#include "win32_api.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// What is kept of a program's output: enough for any log, bounded against a runaway.
constexpr size_t kOutputLimit = 1u << 20;
// How long output is still read after the program ended.
constexpr ULONGLONG kDrainMs = 2000;

class Owned {
public:
    Owned() = default;
    explicit Owned(HANDLE h) : h_(h) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    void reset(HANDLE h = nullptr)
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            ::CloseHandle(h_);
        h_ = h;
    }
    HANDLE get() const { return h_; }
    HANDLE* put()
    {
        reset();
        return &h_;
    }

private:
    HANDLE h_ = nullptr;
};

// Pipe ends meant for one child must not leak into a child another thread starts at the
// same moment (it would hold the pipe open and stall the reader): the pipes are made
// inheritable, handed over and closed again under this lock, and the child is told the
// exact handles it may inherit.
std::mutex g_start_mutex;

}  // namespace

uint32_t run_program_win32(const std::wstring& program, const std::wstring& command_line, const std::wstring& folder,
                           const std::string& input, uint32_t timeout_ms, ProgramRun* run)
{
    ProgramRun local;
    ProgramRun& r = run ? *run : local;
    r = ProgramRun();

    Owned job(::CreateJobObjectW(nullptr, nullptr));
    if (!job.get())
        return ::GetLastError();
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    ::SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);

    Owned in_write, out_read;
    PROCESS_INFORMATION pi = {};
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        Owned in_read, out_write;
        const DWORD input_room = static_cast<DWORD>(std::min<size_t>(input.size() + 4096, 1u << 20));
        if (!::CreatePipe(in_read.put(), in_write.put(), &inherit, input_room) ||
            !::CreatePipe(out_read.put(), out_write.put(), &inherit, 0))
            return ::GetLastError();
        ::SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
        ::SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);

        HANDLE inherited[2] = {in_read.get(), out_write.get()};
        SIZE_T size = 0;
        ::InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<uint64_t> storage(size / 8 + 1);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        const bool have_list = ::InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                               ::UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                           sizeof inherited, nullptr, nullptr);

        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in_read.get();
        si.StartupInfo.hStdOutput = out_write.get();
        si.StartupInfo.hStdError = out_write.get();
        si.lpAttributeList = have_list ? attributes : nullptr;
        std::wstring line = command_line;  // CreateProcessW may write into it
        const BOOL started =
            ::CreateProcessW(program.c_str(), &line[0], nullptr, nullptr, TRUE,
                             CREATE_NO_WINDOW | CREATE_SUSPENDED | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                             nullptr, folder.empty() ? nullptr : folder.c_str(), &si.StartupInfo, &pi);
        const DWORD start_error = ::GetLastError();
        if (have_list)
            ::DeleteProcThreadAttributeList(attributes);
        if (!started)
            return start_error ? start_error : ERROR_GEN_FAILURE;
        // in_read and out_write close here: the child holds its own copies.
    }
    Owned process(pi.hProcess), thread(pi.hThread);
    // In the job, whatever the program starts is ended with it.
    ::AssignProcessToJobObject(job.get(), process.get());
    ::ResumeThread(thread.get());

    // The input is small (a script, a command); the pipe has room for all of it, so the
    // writes do not wait for the program to read.
    std::thread writer([&] {
        size_t done = 0;
        while (done < input.size()) {
            DWORD put = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(input.size() - done, 64 * 1024));
            if (!::WriteFile(in_write.get(), input.data() + done, chunk, &put, nullptr) || put == 0)
                break;  // the program stopped reading (ended or closed its input)
            done += put;
        }
        in_write.reset();  // end of input
    });

    // Read what is there while the program runs; after it ended, what is left, for a short
    // while at most (a program it started may hold the output open).
    std::string output;
    const ULONGLONG deadline = ::GetTickCount64() + timeout_ms;
    bool ended = false;
    ULONGLONG drain_until = 0;
    for (;;) {
        DWORD available = 0;
        if (!::PeekNamedPipe(out_read.get(), nullptr, 0, nullptr, &available, nullptr))
            break;  // every writer has closed its end
        if (available) {
            char buffer[4096];
            DWORD got = 0;
            if (!::ReadFile(out_read.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) ||
                got == 0)
                break;
            if (output.size() < kOutputLimit)
                output.append(buffer, got);
            continue;
        }
        const ULONGLONG now = ::GetTickCount64();
        if (!ended && ::WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            ::GetExitCodeProcess(process.get(), &code);
            r.exit_code = code;
            ended = true;
            drain_until = now + kDrainMs;
        } else if (!ended && now >= deadline) {
            r.timed_out = true;
            ::TerminateJobObject(job.get(), 1);
            ::TerminateProcess(process.get(), 1);
            ::WaitForSingleObject(process.get(), 10000);
            ended = true;
            drain_until = now + kDrainMs;
        }
        if (ended && now >= drain_until)
            break;
        if (ended)
            ::Sleep(10);
        else
            ::WaitForSingleObject(process.get(), 10);
    }
    // Programs it started and left running end too.
    ::TerminateJobObject(job.get(), 1);
    writer.join();
    r.output = std::move(output);
    return 0;
}

}  // namespace platform
