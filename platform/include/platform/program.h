// Child programs: what a caller asks the backend to run, and what came of it.
//
// A program is either a tool of the system, named and found only in the system's own
// program folders (never through the caller's search path), or a program file the
// operator chose, run as it is. Its arguments travel as a list, each one argument of the
// program; no command interpreter ever reads them. The program and everything it starts
// live together (a process group on Linux, a job object on Windows) and end together:
// at the time limit, and when the program itself ends (what it left running goes with
// it), so nothing of a run outlives the call. Only a request that asks for it keeps what
// the program started past the program's own end (a driver that mounts a volume and stays
// to serve it).
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace platform {

enum class ProgramKind : uint8_t {
    kSystemTool,  // a name ("sfdisk", "diskpart"), found in the system's program folders
    kChosenPath,  // a path the operator chose, run as it is
};

struct ProgramRequest {
    ProgramKind kind = ProgramKind::kSystemTool;
    std::string program;                 // the tool's name or the program's path (UTF-8)
    std::vector<std::string> arguments;  // after the program's own name
    std::string folder;                  // working folder; "" keeps the caller's
    std::string input;                   // fed on standard input, which is then closed
    uint32_t timeout_ms = 30000;         // counted from the start, whatever it prints
    size_t output_limit = 1u << 20;      // bytes kept of each channel; the rest is read
                                         // and dropped, so a runaway neither fills memory
                                         // nor stalls the program
    bool keep_started = false;           // what the program started may outlive its end
                                         // (never its time limit)
};

// How a program ended. A system tool runs in a plain environment (messages in the C
// locale, the system's program folders as its search path); a chosen program gets the
// caller's environment.
struct ProgramResult {
    bool timed_out = false;  // its time ran out: it was ended with all it started
    bool crashed = false;    // it ended by a signal or an unhandled exception
    bool lost = false;       // its end could not be seen (its exit status was taken
                             // elsewhere, e.g. by a caller that ignores SIGCHLD)
    int exit_code = -1;      // its exit code when it ended by itself; -1 otherwise (on
                             // Windows a crash leaves its exception code here)
    std::string output;      // standard output, as bytes
    std::string errors;      // standard error, as bytes
};

// A program runner as a value: the simulated bus is handed the system's.
using ProgramRunner = std::function<uint32_t(const ProgramRequest& request, ProgramResult* result)>;

}  // namespace platform
