// The custom call's program: the time limit holds for a program that prints without end
// (it counts from the start, the program is killed when it is reached, and what it
// printed is kept only up to a bound); what it prints on its two channels; a program that
// cannot be started or whose end is not seen.
#include <gtest/gtest.h>

#include <memory>
#include <string>

#if !defined(_WIN32)
#include <signal.h>
#endif

#include "child_process.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "qfwupdatethread.h"
#include "testutil.h"

namespace {

// The custom call runs its program through the backend in use: here one that runs
// programs as the station does and nothing else.
class ProgramsOnly : public platform::Backend {
public:
    ProgramsOnly() { platform::set_backend(this); }
    ~ProgramsOnly() override { platform::set_backend(nullptr); }
    uint32_t open_device(const std::string&, platform::Handle*) override { return platform::kErrorNotSupported; }
    uint32_t close_device(platform::Handle) override { return platform::kErrorNotSupported; }
    uint32_t adapter_properties(platform::Handle, platform::AdapterProperties*) override
    {
        return platform::kErrorNotSupported;
    }
    uint32_t execute_scsi(platform::Handle, const platform::ScsiCommand&, platform::ScsiOutcome*) override
    {
        return platform::kErrorNotSupported;
    }
    uint32_t run_program(const platform::ProgramRequest& request, platform::ProgramResult* result) override
    {
        return platform::run_native_program(request, result);
    }
};

}  // namespace

TEST(CustomCall, ProgramThatKeepsPrintingIsEndedAtItsLimit)
{
    ProgramsOnly backend;
    testutil::TempDir dir;
    // A thousand characters a line, on both channels, for ever.
    const std::string program = testutil::test_program_as(dir.path(), "chatty");
    QString output;
    const int rc = QFwUpdateThread::run_custom_call(QString::fromStdString(program), {}, &output, 1500);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(output.contains(QStringLiteral(" timeout."))) << output.left(200).toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Errors:\n0000")));
    // Whatever it printed in the time, what is kept stays bounded (1 MiB a channel).
    EXPECT_LE(output.size(), 2 * (1 << 20) + 4096);
    const long pid = testutil::pid_in(dir.file("chatty.pid"));
    ASSERT_GT(pid, 0);
    EXPECT_TRUE(testutil::process_ends(pid)) << "the program was killed";
}

// A program that prints a little and ends keeps all it printed, as before.
TEST(CustomCall, ProgramThatEndsKeepsItsOutput)
{
    ProgramsOnly backend;
    testutil::TempDir dir;
    const std::string program = testutil::test_program_as(dir.path(), "short");
    QString output;
    EXPECT_EQ(QFwUpdateThread::run_custom_call(QString::fromStdString(program), {}, &output, 10000), 4);
    EXPECT_EQ(output, QStringLiteral("\nto-stdout\n\nto-stderr\n"));
}

// A program that cannot be started is named in the output, and nothing waits for it.
TEST(CustomCall, ProgramThatCannotStartIsNamed)
{
    testutil::TempDir dir;
    const std::string missing = dir.file("no-such-program");
    const std::string chatty = testutil::test_program_as(dir.path(), "chatty");
    const struct {
        const char* what;
        std::string program;
        bool runner;  // a backend that runs programs
    } cases[] = {
        {"missing", missing, true},
        {"none chosen", "", true},
        {"no runner", chatty, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::unique_ptr<ProgramsOnly> backend;
        if (c.runner)
            backend = std::make_unique<ProgramsOnly>();
        QString output;
        EXPECT_EQ(QFwUpdateThread::run_custom_call(QString::fromStdString(c.program), {}, &output, 10000), -1);
        EXPECT_EQ(output,
                  QStringLiteral("Failed to start ") + QString::fromStdString(c.program) + QStringLiteral(" ."));
    }
    EXPECT_EQ(testutil::pid_in(dir.file("chatty.pid")), 0) << "the program ran without a runner";
}

#if !defined(_WIN32)
// A host that lets the system reap its children: the program's end is never seen, and
// that fails the call rather than passing for an exit code of 0.
TEST(CustomCall, ProgramWhoseEndIsNotSeenFails)
{
    ProgramsOnly backend;
    testutil::TempDir dir;
    const std::string program = testutil::test_program_as(dir.path(), "exit-0");
    struct sigaction ignore = {}, old = {};
    ignore.sa_handler = SIG_IGN;
    ASSERT_EQ(sigaction(SIGCHLD, &ignore, &old), 0);
    QString output;
    const int rc = QFwUpdateThread::run_custom_call(QString::fromStdString(program), {}, &output, 10000);
    sigaction(SIGCHLD, &old, nullptr);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(output.contains(QString::fromStdString(program) + QStringLiteral(" failed to finish.")))
        << output.toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Errors:\n")));
}
#endif
