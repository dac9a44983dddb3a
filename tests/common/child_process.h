// Child programs in tests: copies of the test program (test_program.cpp) named after what
// they do, the process ids they leave behind, and whether those processes still run.
// A test using these is given the test program's path as BRIDGEMP_TEST_PROGRAM.
#pragma once

#if defined(_WIN32)
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#endif

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "testutil.h"

namespace testutil {

// A copy of the test program in `folder`, named after the mode it runs in ("hang",
// "exit-3", ...; with ".exe" on Windows). Returns its path.
inline std::string test_program_as(const std::filesystem::path& folder, const std::string& mode)
{
#if defined(_WIN32)
    const std::string name = mode + ".exe";
#else
    const std::string name = mode;
#endif
    const std::filesystem::path target = folder / name;
    std::filesystem::copy_file(std::filesystem::u8path(native_path(BRIDGEMP_TEST_PROGRAM)), target,
                               std::filesystem::copy_options::overwrite_existing);
    std::filesystem::permissions(target, std::filesystem::perms::owner_all);
    return target.u8string();
}

// The process id a program wrote into a file, 0 when there is none (yet).
inline long pid_in(const std::string& file)
{
    std::ifstream in(file);
    long pid = 0;
    in >> pid;
    return pid;
}

// Whether a process still runs; one that has ended but is not yet reaped by its parent
// counts as gone.
inline bool process_runs(long pid)
{
#if defined(_WIN32)
    HANDLE h = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (!h)
        return false;
    const bool running = WaitForSingleObject(h, 0) == WAIT_TIMEOUT;
    CloseHandle(h);
    return running;
#else
    std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
    const std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z' && stat[close + 2] != 'X';
#endif
}

// Ends a process a test left running on purpose.
inline void end_process(long pid)
{
#if defined(_WIN32)
    HANDLE h = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (h) {
        TerminateProcess(h, 1);
        CloseHandle(h);
    }
#else
    kill(static_cast<pid_t>(pid), SIGKILL);
#endif
}

// Waits until the process is gone: a kill is carried out at once unless the machine is
// loaded, so this gives it a few seconds. True when it is gone.
inline bool process_ends(long pid, int within_ms = 5000)
{
    const auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(within_ms);
    while (process_runs(pid)) {
        if (std::chrono::steady_clock::now() >= until)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace testutil
