// serial-scrap: an engineer ends a serial of the line on purpose (a board destroyed, a
// label misprinted). The allocation ends as void whatever its state, and a record of the
// scrap, with the station and the time, joins the serial's trace on the line.
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "linedb.h"
#include "runrecord.h"

namespace {

const char kName[] = "serial-scrap";

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

int run(const std::vector<std::string>& all_args)
{
    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<std::string> args = all_args;
    std::string line_db, station, reason;
    bool missing = false, bad = false;
    const bool has_line = tool::take_option(args, "--line-db", &line_db, &missing);
    bad |= missing;
    tool::take_option(args, "--station", &station, &missing);
    bad |= missing;
    const bool has_reason = tool::take_option(args, "--reason", &reason, &missing);
    bad |= missing;
    if (bad || !has_line || !has_reason || reason.empty() || args.size() != 1 || args[0].rfind("--", 0) == 0 ||
        args[0].empty())
        return tool::usage_error(kName);
    const QString serial = QString::fromStdString(args[0]);
    const QString who = station.empty() ? default_station_name() : QString::fromStdString(station);

    QString error;
    LineDatabase line;
    if (!line.open(QString::fromStdString(line_db), &error))
        return tool::fail(kName, text(error));
    if (!line.scrap_serial(serial, who, QString::fromStdString(reason), &error))
        return tool::fail(kName, text(error));
    std::printf("Serial %s is scrapped (void) by station %s.\n", text(serial).c_str(), text(who).c_str());
    return 0;
}

const Command command{kName, "SERIAL --reason TEXT --line-db URL [--station NAME]",
                      "scrap a serial of the line database on purpose (it ends as void; the scrap joins its trace)",
                      &run};

}  // namespace
