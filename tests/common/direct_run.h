// Runs a program of the build straight, without a command shell (QProcess: exec on
// Linux, CreateProcess with each argument quoted for the program's own parser on
// Windows): in a working folder of the test's choice, with bytes on its standard input.
// For the tests that start bridgemp-tool as a station's script or deployment tool would.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QString>
#include <QStringList>

#include <string>
#include <vector>

#include "testutil.h"

namespace testutil {

inline ToolRun run_direct(const std::string& program, const std::vector<std::string>& args,
                          const std::string& folder = std::string(), const std::string& input = std::string())
{
    QStringList arguments;
    for (const std::string& a : args)
        arguments << QString::fromStdString(a);
    QProcess process;
    if (!folder.empty())
        process.setWorkingDirectory(QString::fromStdString(folder));
    process.start(QString::fromStdString(native_path(program)), arguments);
    ToolRun run;
    if (!process.waitForStarted(60000)) {
        ADD_FAILURE() << "cannot start " << program << ": " << process.errorString().toStdString();
        return run;
    }
    if (!input.empty())
        process.write(input.data(), static_cast<qint64>(input.size()));
    process.closeWriteChannel();
    // A generous bound for a slow emulator; a hang fails the test instead of blocking it.
    if (!process.waitForFinished(600000)) {
        ADD_FAILURE() << program << " did not finish";
        process.kill();
        process.waitForFinished(10000);
        return run;
    }
    run.out = process.readAllStandardOutput().toStdString();
    run.err = process.readAllStandardError().toStdString();
    run.exit_code = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    plain_line_ends(&run);
    return run;
}

}  // namespace testutil
