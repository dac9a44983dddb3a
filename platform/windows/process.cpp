// Child programs: a tool in the system folder or a program the operator chose, started
// by its full path with its arguments quoted for the C runtime (never through the command
// interpreter), its standard streams on pipes, inside a job object that holds it and
// everything it starts. It is fed its input, its two output channels are collected apart,
// and the job is ended when its time runs out or when the program ends (what it left
// running goes with it, unless the request keeps it). The job is made to end everything
// in it when its last handle closes, so that nothing outlives a station program that
// itself is ended.
//
// Every call goes through the backend's Win32 table.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/native.h"
#include "platform/text.h"

#include <algorithm>
#include <mutex>
#include <thread>
#include <vector>

namespace platform {
namespace {

// How long output is still read after the program ended.
constexpr ULONGLONG kDrainMs = 2000;

// A handle closed through the table.
class Owned {
public:
    explicit Owned(const Win32Api& api, HANDLE h = nullptr) : api_(api), h_(h) {}
    ~Owned() { reset(); }
    Owned(const Owned&) = delete;
    Owned& operator=(const Owned&) = delete;
    void reset(HANDLE h = nullptr)
    {
        if (h_ && h_ != INVALID_HANDLE_VALUE)
            api_.CloseHandle(h_);
        h_ = h;
    }
    HANDLE get() const { return h_; }
    HANDLE* put()
    {
        reset();
        return &h_;
    }

private:
    const Win32Api& api_;
    HANDLE h_ = nullptr;
};

// Pipe ends meant for one child must not leak into a child another thread starts at the
// same moment (it would hold the pipe open and stall the reader): the pipes are made
// inheritable, handed over and closed again under this lock, and the child is told the
// exact handles it may inherit.
std::mutex g_start_mutex;

// An exit code that stands for a crash: an exception status, as the system ends a
// program whose exception nothing handled (0xC0000005 for an access violation).
bool is_crash_code(DWORD code) { return code >= 0x80000000u && code < 0xD0000000u; }

// Reads what one pipe has without waiting. False once every writer has closed its end.
bool take(const Win32Api& api, Owned& pipe, size_t limit, std::string* kept, bool* got_some)
{
    DWORD available = 0;
    if (!api.PeekNamedPipe(pipe.get(), nullptr, 0, nullptr, &available, nullptr)) {
        pipe.reset();
        return false;
    }
    if (!available)
        return true;
    char buffer[4096];
    DWORD got = 0;
    if (!api.ReadFile(pipe.get(), buffer, std::min<DWORD>(available, sizeof buffer), &got, nullptr) || got == 0) {
        pipe.reset();
        return false;
    }
    const size_t room = kept->size() < limit ? limit - kept->size() : 0;
    kept->append(buffer, std::min<size_t>(got, room));
    *got_some = true;
    return true;
}

bool ends_with_nocase(const std::wstring& text, const wchar_t* tail)
{
    const size_t n = std::char_traits<wchar_t>::length(tail);
    return text.size() >= n && win::equal_ascii_nocase(text.substr(text.size() - n), tail);
}

}  // namespace

namespace win {

std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& arguments)
{
    std::wstring line = L"\"" + program + L"\"";
    for (const std::wstring& arg : arguments) {
        line += L' ';
        if (!arg.empty() && arg.find_first_of(L" \t\n\v\"") == std::wstring::npos) {
            line += arg;
            continue;
        }
        // Backslashes count only before a quote (doubled, plus one for the quote itself)
        // and before the closing quote (doubled); elsewhere they are taken as they are.
        line += L'"';
        size_t backslashes = 0;
        for (wchar_t c : arg) {
            if (c == L'\\') {
                ++backslashes;
                continue;
            }
            if (c == L'"') {
                line.append(backslashes * 2 + 1, L'\\');
            } else {
                line.append(backslashes, L'\\');
            }
            backslashes = 0;
            line += c;
        }
        line.append(backslashes * 2, L'\\');
        line += L'"';
    }
    return line;
}

uint32_t run_child(const Win32Api& api, const ChildLaunch& launch, ProgramResult* result)
{
    ProgramResult local;
    ProgramResult& r = result ? *result : local;
    r = ProgramResult();

    Owned job(api, api.CreateJobObjectW(nullptr, nullptr));
    if (!job.get())
        return last_error(api);
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits = {};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (!api.SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return last_error(api);

    Owned in_write(api), out_read(api), err_read(api);
    PROCESS_INFORMATION pi = {};
    {
        std::lock_guard<std::mutex> lock(g_start_mutex);
        SECURITY_ATTRIBUTES inherit = {sizeof inherit, nullptr, TRUE};
        Owned in_read(api), out_write(api), err_write(api);
        const DWORD input_room = static_cast<DWORD>(std::min<size_t>(launch.input.size() + 4096, 1u << 20));
        if (!api.CreatePipe(in_read.put(), in_write.put(), &inherit, input_room) ||
            !api.CreatePipe(out_read.put(), out_write.put(), &inherit, 0) ||
            !api.CreatePipe(err_read.put(), err_write.put(), &inherit, 0))
            return last_error(api);
        api.SetHandleInformation(in_write.get(), HANDLE_FLAG_INHERIT, 0);
        api.SetHandleInformation(out_read.get(), HANDLE_FLAG_INHERIT, 0);
        api.SetHandleInformation(err_read.get(), HANDLE_FLAG_INHERIT, 0);

        HANDLE inherited[3] = {in_read.get(), out_write.get(), err_write.get()};
        SIZE_T size = 0;
        api.InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        std::vector<uint64_t> storage(size / 8 + 1);
        auto* attributes = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage.data());
        const bool have_list = size > 0 && api.InitializeProcThreadAttributeList(attributes, 1, 0, &size) &&
                               api.UpdateProcThreadAttribute(attributes, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
                                                             inherited, sizeof inherited, nullptr, nullptr);

        STARTUPINFOEXW si = {};
        si.StartupInfo.cb = sizeof si;
        si.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
        si.StartupInfo.hStdInput = in_read.get();
        si.StartupInfo.hStdOutput = out_write.get();
        si.StartupInfo.hStdError = err_write.get();
        si.lpAttributeList = have_list ? attributes : nullptr;
        std::wstring line = launch.command_line;  // CreateProcessW may write into it
        const BOOL started =
            api.CreateProcessW(launch.program.c_str(), &line[0], nullptr, nullptr, TRUE,
                               CREATE_NO_WINDOW | CREATE_SUSPENDED | (have_list ? EXTENDED_STARTUPINFO_PRESENT : 0),
                               nullptr, launch.folder.empty() ? nullptr : launch.folder.c_str(), &si.StartupInfo, &pi);
        const uint32_t start_error = started ? 0 : last_error(api);
        if (have_list)
            api.DeleteProcThreadAttributeList(attributes);
        if (!started)
            return start_error;
        // in_read, out_write and err_write close here: the child holds its own copies.
    }
    Owned process(api, pi.hProcess), thread(api, pi.hThread);
    // In the job before it runs a single instruction, so that whatever it starts is in
    // the job too. A program that cannot be put there does not run at all.
    if (!api.AssignProcessToJobObject(job.get(), process.get())) {
        const uint32_t err = last_error(api);
        api.TerminateProcess(process.get(), 1);
        api.WaitForSingleObject(process.get(), 10000);
        return err;
    }
    api.ResumeThread(thread.get());

    // The input is small (a script, a command); the pipe has room for all of it, so the
    // writes do not wait for the program to read.
    std::thread writer([&] {
        size_t done = 0;
        while (done < launch.input.size()) {
            DWORD put = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<size_t>(launch.input.size() - done, 64 * 1024));
            if (!api.WriteFile(in_write.get(), launch.input.data() + done, chunk, &put, nullptr) || put == 0)
                break;  // the program stopped reading (ended or closed its input)
            done += put;
        }
        in_write.reset();  // end of input
    });

    // Read what is there while the program runs; after it ended, what is left, for a short
    // while at most (a program it started may have handed the output on).
    const ULONGLONG deadline = api.GetTickCount64() + launch.timeout_ms;
    bool ended = false;
    ULONGLONG drain_until = 0;
    for (;;) {
        bool got = false;
        if (out_read.get())
            take(api, out_read, launch.output_limit, &r.output, &got);
        if (err_read.get())
            take(api, err_read, launch.output_limit, &r.errors, &got);
        // The limit holds however much the program prints: it is looked at on every pass.
        const ULONGLONG now = api.GetTickCount64();
        if (!ended && api.WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0) {
            DWORD code = 0;
            if (api.GetExitCodeProcess(process.get(), &code)) {
                r.exit_code = static_cast<int>(code);
                r.crashed = is_crash_code(code);
            } else {
                r.lost = true;
            }
            ended = true;
            if (launch.keep_started) {
                // What it started stays: the job lets go of it when it closes.
                limits.BasicLimitInformation.LimitFlags = 0;
                api.SetInformationJobObject(job.get(), JobObjectExtendedLimitInformation, &limits, sizeof limits);
            } else {
                // What it started and left running ends with it.
                api.TerminateJobObject(job.get(), 1);
            }
            drain_until = now + kDrainMs;
        } else if (!ended && now >= deadline) {
            r.timed_out = true;
            api.TerminateJobObject(job.get(), 1);
            api.TerminateProcess(process.get(), 1);
            api.WaitForSingleObject(process.get(), 10000);
            ended = true;
            drain_until = now + kDrainMs;
        }
        if (ended && ((!out_read.get() && !err_read.get()) || now >= drain_until))
            break;
        if (got)
            continue;
        if (ended)
            api.Sleep(10);
        else
            api.WaitForSingleObject(process.get(), 10);
    }
    if (r.timed_out || !launch.keep_started)
        api.TerminateJobObject(job.get(), 1);
    writer.join();
    if (r.timed_out || r.lost) {
        r.exit_code = -1;
        r.crashed = false;
    }
    return 0;
}

uint32_t run_program(const Win32Api& api, const ProgramRequest& request, ProgramResult* result)
{
    ProgramResult local;
    ProgramResult& r = result ? *result : local;
    r = ProgramResult();

    ChildLaunch launch;
    if (request.kind == ProgramKind::kSystemTool) {
        // A bare name, found in the system folder only.
        const std::wstring name = wide_from_utf8(request.program);
        if (name.empty() || name.find_first_of(L"\\/:") != std::wstring::npos)
            return ERROR_FILE_NOT_FOUND;
        const std::wstring folder = system_folder(api);
        if (folder.empty())
            return ERROR_FILE_NOT_FOUND;
        launch.program = folder + L"\\" + name + (ends_with_nocase(name, L".exe") ? L"" : L".exe");
    } else {
        launch.program = wide_from_utf8(request.program);
        if (launch.program.empty())
            return ERROR_FILE_NOT_FOUND;
        // The system drops trailing dots and blanks of a file name ("x.bat." is x.bat).
        std::wstring name = launch.program;
        while (!name.empty() && (name.back() == L'.' || name.back() == L' '))
            name.pop_back();
        if (ends_with_nocase(name, L".bat") || ends_with_nocase(name, L".cmd"))
            return ERROR_BAD_EXE_FORMAT;
    }
    std::vector<std::wstring> arguments;
    for (const std::string& a : request.arguments)
        arguments.push_back(wide_from_utf8(a));
    launch.command_line = command_line(launch.program, arguments);
    launch.folder = wide_from_utf8(request.folder);
    launch.input = request.input;
    launch.timeout_ms = request.timeout_ms;
    launch.output_limit = request.output_limit;
    launch.keep_started = request.keep_started;
    return api.run_program ? api.run_program(launch, &r) : run_child(api, launch, &r);
}

}  // namespace win

uint32_t WindowsBackend::run_program(const ProgramRequest& request, ProgramResult* result)
{
    return win::run_program(options_.api, request, result);
}

uint32_t run_native_program(const ProgramRequest& request, ProgramResult* result)
{
    return win::run_program(real_win32_api(), request, result);
}

}  // namespace platform
