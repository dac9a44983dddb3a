// Child programs of the Linux backend: tools found in the system's folders and programs
// run as they are, arguments as a list, input, the two output channels, exit codes, time
// limits, and nothing the program started left running.
#include "linux_system.h"

#include "platform/native.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <csignal>
#include <cstdlib>
#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include "child_process.h"
#include "testutil.h"

namespace {

using platform::ProgramKind;
using platform::ProgramRequest;
using platform::ProgramResult;

ProgramRequest tool(const std::string& name, std::vector<std::string> arguments = {}, uint32_t timeout_ms = 30000)
{
    ProgramRequest r;
    r.kind = ProgramKind::kSystemTool;
    r.program = name;
    r.arguments = std::move(arguments);
    r.timeout_ms = timeout_ms;
    return r;
}

ProgramRequest chosen(const std::string& path, std::vector<std::string> arguments = {}, uint32_t timeout_ms = 30000)
{
    ProgramRequest r = tool(path, std::move(arguments), timeout_ms);
    r.kind = ProgramKind::kChosenPath;
    return r;
}

uint32_t run(const ProgramRequest& request, ProgramResult* result)
{
    return platform::lx::run_program(request, result);
}

TEST(RunProgram, ArgumentsReachTheProgramAsTheyAreWithoutAShell)
{
    ProgramResult r;
    ASSERT_EQ(run(tool("echo", {"a;b $(id) `id` && x | y > z"}), &r), 0u);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, "a;b $(id) `id` && x | y > z\n");
}

TEST(RunProgram, InputOutputAndExitCodes)
{
    ProgramResult r;
    // More than a pipe holds in both directions at once.
    ProgramRequest cat = tool("cat", {}, 60000);
    cat.input.assign(512 * 1024, 'x');
    for (size_t i = 0; i < cat.input.size(); i += 100)
        cat.input[i] = '\n';
    ASSERT_EQ(run(cat, &r), 0u);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.output, cat.input);

    ASSERT_EQ(run(tool("false"), &r), 0u);
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_FALSE(r.crashed);

    // Standard error is collected apart from standard output.
    ASSERT_EQ(run(tool("ls", {"/nonexistent-bridgemp"}), &r), 0u);
    EXPECT_NE(r.exit_code, 0);
    EXPECT_EQ(r.output, "");
    EXPECT_NE(r.errors.find("nonexistent-bridgemp"), std::string::npos);

    // A program that does not read its input does not stop the caller.
    ProgramRequest ignores = tool("true");
    ignores.input.assign(256 * 1024, 'y');
    ASSERT_EQ(run(ignores, &r), 0u);
    EXPECT_EQ(r.exit_code, 0);
}

TEST(RunProgram, MissingProgramsAndTimeLimits)
{
    ProgramResult r;
    r.exit_code = 5;
    EXPECT_EQ(run(tool("bridgemp-no-such-program"), &r), platform::kErrorFileNotFound);
    EXPECT_EQ(r.exit_code, -1);
    // Tools are only names, looked up in the system's program folders.
    EXPECT_EQ(run(tool("/bin/echo", {"x"}), &r), platform::kErrorFileNotFound);
    EXPECT_EQ(run(tool(""), &r), platform::kErrorFileNotFound);
    EXPECT_EQ(run(chosen(""), &r), platform::kErrorFileNotFound);
    ASSERT_EQ(run(tool("sleep", {"30"}, 1000), &r), 0u);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);

    // A program over its time limit is ended with what it started.
    ASSERT_EQ(run(tool("sh", {"-c", "sleep 30 & echo $!; wait"}, 1000), &r), 0u);
    EXPECT_TRUE(r.timed_out);
    const long started = std::strtol(r.output.c_str(), nullptr, 10);
    ASSERT_GT(started, 1) << r.output;
    EXPECT_TRUE(testutil::process_ends(started));
}

TEST(RunProgram, TheChildStartsWithDefaultSignals)
{
    // A caller that blocks signals in its thread does not pass that on.
    sigset_t all, old;
    sigfillset(&all);
    ASSERT_EQ(pthread_sigmask(SIG_SETMASK, &all, &old), 0);
    ProgramResult r;
    const uint32_t err = run(tool("grep", {"^SigBlk", "/proc/self/status"}), &r);
    pthread_sigmask(SIG_SETMASK, &old, nullptr);
    ASSERT_EQ(err, 0u);
    EXPECT_EQ(r.output, "SigBlk:\t0000000000000000\n");
}

// A chosen program runs from the path given, in the folder asked for, with the caller's
// environment; a tool gets the plain one.
TEST(RunProgram, AChosenProgramRunsAsItIsInItsFolder)
{
    testutil::TempDir dir;
    const std::string program = testutil::test_program_as(dir.path(), "record");
    ProgramRequest request = chosen(program, {"--serialnum=\"SN 1\"", "", "a b"});
    request.folder = dir.path().string();
    ProgramResult r;
    ASSERT_EQ(run(request, &r), 0u);
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_EQ(r.errors, "to-stderr\n");
    std::ifstream in(dir.file("record.txt"));
    const std::string seen((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(seen, dir.path().string() + "\n--serialnum=\"SN 1\"\n\na b\n");

    ASSERT_EQ(setenv("BRIDGEMP_RUNNER_PROBE", "seen", 1), 0);
    ASSERT_EQ(run(chosen("/usr/bin/env"), &r), 0u);
    EXPECT_NE(r.output.find("BRIDGEMP_RUNNER_PROBE=seen\n"), std::string::npos);
    ASSERT_EQ(run(tool("env"), &r), 0u);
    EXPECT_EQ(r.output.find("BRIDGEMP_RUNNER_PROBE"), std::string::npos);
    EXPECT_NE(r.output.find("LC_ALL=C\n"), std::string::npos);
    unsetenv("BRIDGEMP_RUNNER_PROBE");

    // A path is never looked up: a name without a folder is taken from the caller's.
    EXPECT_EQ(run(chosen("bridgemp-no-such-program"), &r), platform::kErrorFileNotFound);
    // A file that may not be run, and a folder that is not there, are reported.
    const std::string text = dir.file("plain.txt");
    std::ofstream(text) << "text\n";
    EXPECT_EQ(run(chosen(text), &r), platform::kErrorAccessDenied);
    request.folder = dir.file("no-such-folder");
    EXPECT_EQ(run(request, &r), platform::kErrorFileNotFound);
}

// The case of the custom call: a program that starts another, shares its output with it
// and hangs. At the limit both are gone.
TEST(RunProgram, AProgramThatStartsAnotherAndHangsEndsWithItAtTheLimit)
{
    testutil::TempDir dir;
    ProgramRequest request = chosen(testutil::test_program_as(dir.path(), "spawn-hang"), {}, 2000);
    request.folder = dir.path().string();
    ProgramResult r;
    ASSERT_EQ(platform::run_native_program(request, &r), 0u);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);
    const long program = testutil::pid_in(dir.file("spawn-hang.pid"));
    const long grandchild = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(program, 0);
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testutil::process_ends(program));
    EXPECT_TRUE(testutil::process_ends(grandchild)) << "the program's own child still runs";
}

// A program that ends while what it started holds its output is not waited for to the
// limit, and what it left running ends with it, unless the request keeps it.
TEST(RunProgram, WhatAProgramLeftRunningEndsWithIt)
{
    testutil::TempDir dir;
    ProgramRequest request = chosen(testutil::test_program_as(dir.path(), "spawn-exit"), {}, 60000);
    request.folder = dir.path().string();
    ProgramResult r;
    ASSERT_EQ(run(request, &r), 0u);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    const long grandchild = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testutil::process_ends(grandchild));

    // Asked to, what it started stays (as a FUSE driver stays to serve its volume).
    std::remove(dir.file("grandchild.pid").c_str());
    request.keep_started = true;
    ASSERT_EQ(run(request, &r), 0u);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, 0);
    const long kept = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(kept, 0);
    EXPECT_TRUE(testutil::process_runs(kept));
    testutil::end_process(kept);
    EXPECT_TRUE(testutil::process_ends(kept));
}

TEST(RunProgram, CrashesOutputLimitsAndUnseenEnds)
{
    testutil::TempDir dir;
    ProgramResult r;
    ASSERT_EQ(run(chosen(testutil::test_program_as(dir.path(), "crash")), &r), 0u);
    EXPECT_TRUE(r.crashed);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.exit_code, -1);

    // What a program prints without end is kept up to the limit of each channel.
    ProgramRequest chatty = chosen(testutil::test_program_as(dir.path(), "chatty"), {}, 1000);
    chatty.folder = dir.path().string();
    chatty.output_limit = 10000;
    ASSERT_EQ(run(chatty, &r), 0u);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.output.size(), 10000u);
    EXPECT_EQ(r.errors.size(), 10000u);
    EXPECT_EQ(r.output.substr(0, 1001), std::string(1000, '0') + "\n");

    // A caller that lets the system reap its children never learns the exit code: the
    // program's end is reported as not seen, not as a success.
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    const uint32_t err = run(tool("true"), &r);
    sigaction(SIGCHLD, &old, nullptr);
    ASSERT_EQ(err, 0u);
    EXPECT_TRUE(r.lost);
    EXPECT_EQ(r.exit_code, -1);
}

TEST(RunProgram, TheCallersOwnDescriptorsStayItsOwn)
{
    testutil::TempDir dir;
    const int held = open(dir.file("held").c_str(), O_WRONLY | O_CREAT, 0600);  // no close-on-exec
    ASSERT_GT(held, 2);
    ProgramResult r;
    const uint32_t err = run(tool("ls", {"/proc/self/fd"}), &r);
    close(held);
    ASSERT_EQ(err, 0u);
    // ls's own: its three streams and the folder it lists.
    EXPECT_EQ(r.output, "0\n1\n2\n3\n");
}

}  // namespace
