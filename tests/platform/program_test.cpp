// Child programs of the Linux backend: arguments as a list, input, output, exit codes,
// time limits.
#include "linux_system.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <pthread.h>
#include <unistd.h>

namespace {

using platform::lx::run_program;

TEST(RunProgram, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    int code = -1;
    std::string out;
    ASSERT_EQ(run_program({"echo", "a;b $(id) `id` && x | y > z"}, "", 30, &code, &out), 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, "a;b $(id) `id` && x | y > z\n");
}

TEST(RunProgram, InputOutputAndExitCodes)
{
    int code = -1;
    std::string out;
    // More than a pipe holds in both directions at once.
    std::string input(512 * 1024, 'x');
    for (size_t i = 0; i < input.size(); i += 100)
        input[i] = '\n';
    ASSERT_EQ(run_program({"cat"}, input, 60, &code, &out), 0u);
    EXPECT_EQ(code, 0);
    EXPECT_EQ(out, input);

    out.clear();
    ASSERT_EQ(run_program({"false"}, "", 30, &code, &out), 0u);
    EXPECT_EQ(code, 1);

    // Standard error is collected with standard output.
    out.clear();
    ASSERT_EQ(run_program({"ls", "/nonexistent-bridgemp"}, "", 30, &code, &out), 0u);
    EXPECT_NE(code, 0);
    EXPECT_NE(out.find("nonexistent-bridgemp"), std::string::npos);

    // A program that does not read its input does not stop the caller.
    ASSERT_EQ(run_program({"true"}, std::string(256 * 1024, 'y'), 30, &code, &out), 0u);
    EXPECT_EQ(code, 0);
}

TEST(RunProgram, MissingProgramsAndTimeLimits)
{
    int code = 5;
    std::string out;
    EXPECT_EQ(run_program({"bridgemp-no-such-program"}, "", 30, &code, &out), platform::kErrorFileNotFound);
    EXPECT_EQ(code, -1);
    // Only names are looked up, in the system's program folders.
    EXPECT_EQ(run_program({"/bin/echo", "x"}, "", 30, &code, &out), platform::kErrorFileNotFound);
    EXPECT_EQ(run_program({}, "", 30, &code, &out), platform::kErrorInvalidParameter);
    EXPECT_EQ(run_program({"sleep", "30"}, "", 1, &code, &out), platform::kErrorTimeout);
    EXPECT_EQ(code, -1);

    // A program over its time limit is ended with what it started.
    out.clear();
    EXPECT_EQ(run_program({"sh", "-c", "sleep 30 & echo $!; wait"}, "", 1, &code, &out), platform::kErrorTimeout);
    const long started = std::strtol(out.c_str(), nullptr, 10);
    ASSERT_GT(started, 1) << out;
    // The kill is on its way: give the system time to carry it out (at once, unless the
    // machine is loaded). Afterwards the process is gone, or listed only as a dead child
    // its new parent has not taken yet.
    std::string state;
    bool ended = false;
    for (int i = 0; i < 3000 && !ended; ++i) {
        if (!platform::lx::read_sysfs("/proc/" + std::to_string(started) + "/stat", &state)) {
            ended = true;
            break;
        }
        const size_t close = state.rfind(')');
        ASSERT_NE(close, std::string::npos);
        ended = state.compare(close + 2, 1, "Z") == 0 || state.compare(close + 2, 1, "X") == 0;
        if (!ended)
            usleep(10000);
    }
    EXPECT_TRUE(ended) << state;
}

TEST(RunProgram, TheChildStartsWithDefaultSignals)
{
    // A caller that blocks signals in its thread does not pass that on.
    sigset_t all, old;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &old), 0);
    int code = -1;
    std::string out;
    const uint32_t err = run_program({"grep", "^SigBlk", "/proc/self/status"}, "", 30, &code, &out);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(out, "SigBlk:\t0000000000000000\n");
}

}  // namespace
