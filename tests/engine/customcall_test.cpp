// The custom program's time limit holds for a program that prints without end: the limit
// counts from its start, it is killed when the limit is reached, and what it printed is
// kept only up to a bound.
#include <QFile>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "qfwupdatethread.h"
#include "testutil.h"

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

std::string script(const std::string& path, const std::string& body)
{
    std::ofstream(path) << "#!/bin/sh\n" << body;
    QFile::setPermissions(QString::fromStdString(path), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return path;
}

bool runs(long pid)
{
    const std::string stat = slurp("/proc/" + std::to_string(pid) + "/stat");
    const size_t close = stat.rfind(')');
    return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] != 'Z';
}

}  // namespace

TEST(CustomCall, ProgramThatKeepsPrintingIsEndedAtItsLimit)
{
    testutil::TempDir dir;
    const std::string pid_file = (dir.path() / "pid").string();
    // A thousand characters a line, on both channels, for ever.
    const std::string program =
        script((dir.path() / "chatty.sh").string(), "echo $$ > \"" + pid_file +
                                                        "\"\n"
                                                        "line=$(printf '%01000d' 0)\n"
                                                        "while :; do echo \"$line\"; echo \"$line\" >&2; done\n");
    QString output;
    const int rc = QFwUpdateThread::run_custom_call(QString::fromStdString(program), {}, &output, 1500);
    EXPECT_EQ(rc, -1);
    EXPECT_TRUE(output.contains(QStringLiteral(" timeout."))) << output.left(200).toStdString();
    EXPECT_TRUE(output.contains(QStringLiteral("Errors:\n0000")));
    // Whatever it printed in the time, what is kept stays bounded (1 MiB a channel).
    EXPECT_LE(output.size(), 2 * (1 << 20) + 4096);
    const long pid = std::atol(slurp(pid_file).c_str());
    ASSERT_GT(pid, 0);
    EXPECT_FALSE(runs(pid)) << "the program was killed";
}

// A program that prints a little and ends keeps all it printed, as before.
TEST(CustomCall, ProgramThatEndsKeepsItsOutput)
{
    testutil::TempDir dir;
    const std::string program =
        script((dir.path() / "short.sh").string(), "echo to-stdout\necho to-stderr >&2\nexit 4\n");
    QString output;
    EXPECT_EQ(QFwUpdateThread::run_custom_call(QString::fromStdString(program), {}, &output, 10000), 4);
    EXPECT_EQ(output, QStringLiteral("\nto-stdout\n\nto-stderr\n"));
}
