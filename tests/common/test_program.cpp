// A child program for the tests of the program runner and the custom call, built for the
// system the tests run on (a Windows program under Wine), so that no command interpreter
// ever stands between a test and the program it starts.
//
// What it does is chosen by its file name (the tests copy it to "hang", "exit-3",
// "record", ... next to their data, as the custom call takes no options of ours), or by
// "--mode <what>" as its first arguments. Files it writes go to its working folder.
//
//   echo        copies its input to its output, "done" on standard error, exit code 7
//   sleep       prints "sleeping", waits two minutes
//   args        prints each argument on a line of its own
//   exit-<n>    ends with exit code n
//   short       "to-stdout" and "to-stderr" on its two channels, exit code 4
//   record      appends its working folder and each argument, a line each, to record.txt;
//               "to-stderr" on standard error
//   fail-for    exit code 3 when its first argument ends with the text of fail-for.txt,
//               else 0
//   hang        its process id into hang.pid, then waits two minutes
//   crash       ends as a crashed program does (killed by a signal; an unhandled exception)
//   spawn-hang  starts a copy of itself that hangs and shares its output, writes its own
//               process id into spawn-hang.pid and the copy's into grandchild.pid, waits
//   spawn-exit  the same (spawn-exit.pid, grandchild.pid), then ends at once with code 0
//   chatty      its process id into chatty.pid, then lines of a thousand characters on
//               both channels without end
#if defined(_WIN32)
#include <windows.h>

#include <direct.h>
#include <fcntl.h>
#include <io.h>
#else
#include <signal.h>
#include <spawn.h>
#include <sys/types.h>
#include <unistd.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#if !defined(_WIN32)
extern char** environ;
#endif

namespace {

long own_pid()
{
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(getpid());
#endif
}

void wait_long()
{
#if defined(_WIN32)
    Sleep(120000);
#else
    sleep(120);
#endif
}

void write_pid(const char* file, long pid) { std::ofstream(file) << pid << "\n"; }

std::string own_path(const char* argv0)
{
#if defined(_WIN32)
    (void)argv0;
    wchar_t buffer[MAX_PATH * 4];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH * 4);
    const int bytes = WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
    std::string path(static_cast<size_t>(bytes), '\0');
    WideCharToMultiByte(CP_UTF8, 0, buffer, static_cast<int>(n), &path[0], bytes, nullptr, nullptr);
    return path;
#else
    char buffer[4096];
    const ssize_t n = readlink("/proc/self/exe", buffer, sizeof buffer - 1);
    return n > 0 ? std::string(buffer, static_cast<size_t>(n)) : std::string(argv0);
#endif
}

// The mode a file name stands for: the name without its folder and extension.
std::string stem(const std::string& path)
{
    const size_t slash = path.find_last_of("/\\");
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.find('.');
    return dot == std::string::npos ? name : name.substr(0, dot);
}

std::string working_folder()
{
    char buffer[4096];
#if defined(_WIN32)
    return _getcwd(buffer, sizeof buffer) ? buffer : "";
#else
    return getcwd(buffer, sizeof buffer) ? buffer : "";
#endif
}

// Starts a copy of this program that hangs; its standard streams are ours. Returns its
// process id, 0 when it could not be started.
long start_hanging_copy(const char* argv0)
{
    const std::string self = own_path(argv0);
#if defined(_WIN32)
    std::wstring wide(self.size(), L'\0');
    wide.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, self.data(), static_cast<int>(self.size()),
                                                        &wide[0], static_cast<int>(wide.size()))));
    std::wstring line = L"\"" + wide + L"\" --mode hang";
    STARTUPINFOW si = {};
    si.cb = sizeof si;
    si.dwFlags = STARTF_USESTDHANDLES;
    si.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    si.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    si.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION pi = {};
    if (!CreateProcessW(wide.c_str(), &line[0], nullptr, nullptr, TRUE, 0, nullptr, nullptr, &si, &pi))
        return 0;
    CloseHandle(pi.hThread);
    CloseHandle(pi.hProcess);
    return static_cast<long>(pi.dwProcessId);
#else
    char mode_flag[] = "--mode";
    char mode[] = "hang";
    char* args[] = {const_cast<char*>(self.c_str()), mode_flag, mode, nullptr};
    pid_t pid = 0;
    return posix_spawn(&pid, self.c_str(), nullptr, nullptr, args, environ) == 0 ? static_cast<long>(pid) : 0;
#endif
}

[[noreturn]] void crash()
{
#if defined(_WIN32)
    // As the system ends a program whose exception nothing handles, without asking a
    // debugger first.
    SetUnhandledExceptionFilter([](EXCEPTION_POINTERS*) -> LONG { return EXCEPTION_EXECUTE_HANDLER; });
    RaiseException(EXCEPTION_ACCESS_VIOLATION, EXCEPTION_NONCONTINUABLE, 0, nullptr);
#else
    kill(getpid(), SIGKILL);
#endif
    std::abort();
}

}  // namespace

int main(int argc, char** argv)
{
#if defined(_WIN32)
    // Bytes as they are, no line-end translation.
    _setmode(_fileno(stdin), _O_BINARY);
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
#endif
    std::string mode = stem(own_path(argv[0]));
    int first = 1;
    if (argc > 2 && std::strcmp(argv[1], "--mode") == 0) {
        mode = argv[2];
        first = 3;
    }
    const std::vector<std::string> args(argv + first, argv + argc);

    if (mode == "echo") {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, stdin)) > 0)
            std::fwrite(buffer, 1, n, stdout);
        std::fputs("done\n", stderr);
        return 7;
    }
    if (mode == "sleep") {
        std::puts("sleeping");
        std::fflush(stdout);
        wait_long();
        return 0;
    }
    if (mode == "args") {
        for (const std::string& a : args)
            std::printf("%s\n", a.c_str());
        return 0;
    }
    if (mode.compare(0, 5, "exit-") == 0)
        return std::atoi(mode.c_str() + 5);
    if (mode == "short") {
        std::fputs("to-stdout\n", stdout);
        std::fputs("to-stderr\n", stderr);
        return 4;
    }
    if (mode == "record") {
        std::ofstream out("record.txt", std::ios::app | std::ios::binary);
        out << working_folder() << "\n";
        for (const std::string& a : args)
            out << a << "\n";
        std::fputs("to-stderr\n", stderr);
        return 0;
    }
    if (mode == "fail-for") {
        std::ifstream in("fail-for.txt", std::ios::binary);
        const std::string tail((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        const std::string first_arg = args.empty() ? std::string() : args[0];
        const bool match = !tail.empty() && first_arg.size() >= tail.size() &&
                           first_arg.compare(first_arg.size() - tail.size(), tail.size(), tail) == 0;
        return match ? 3 : 0;
    }
    if (mode == "hang") {
        write_pid("hang.pid", own_pid());
        wait_long();
        return 0;
    }
    if (mode == "crash")
        crash();
    if (mode == "spawn-hang" || mode == "spawn-exit") {
        const long grandchild = start_hanging_copy(argv[0]);
        if (grandchild == 0)
            return 9;
        write_pid("grandchild.pid", grandchild);
        write_pid((mode + ".pid").c_str(), own_pid());
        if (mode == "spawn-exit")
            return 0;
        wait_long();
        return 0;
    }
    if (mode == "chatty") {
        write_pid("chatty.pid", own_pid());
        const std::string line = std::string(1000, '0') + "\n";
        for (;;) {
            std::fwrite(line.data(), 1, line.size(), stdout);
            std::fwrite(line.data(), 1, line.size(), stderr);
        }
    }
    std::fprintf(stderr, "no such mode: %s\n", mode.c_str());
    return 2;
}
