// line-db: the line database's own work for its administrator. "init" sets the schema up
// (or moves it forward) and the roles of the line's stations and reports, run once by the
// line's owner; the administrator then grants those roles to the login roles of the
// stations and of the people who read reports.
#include <QCoreApplication>

#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "linedb.h"

namespace {

const char kName[] = "line-db";

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

int run(const std::vector<std::string>& all_args)
{
    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<std::string> args = all_args;
    std::string line_db, station_role = "bridgemp_station", report_role = "bridgemp_report";
    bool missing = false, bad = false;
    const bool has_line = tool::take_option(args, "--line-db", &line_db, &missing);
    bad |= missing;
    tool::take_option(args, "--station-role", &station_role, &missing);
    bad |= missing;
    tool::take_option(args, "--report-role", &report_role, &missing);
    bad |= missing;
    if (bad || !has_line || args.size() != 1 || args[0] != "init")
        return tool::usage_error(kName);
    LineDatabase line;
    QString error;
    if (!line.open(QString::fromStdString(line_db), &error) ||
        !line.provision(QString::fromStdString(station_role), QString::fromStdString(report_role), &error))
        return tool::fail(kName, text(error));
    std::printf("The line database is at schema %d; stations log in with a role granted %s, reports with one "
                "granted %s.\n",
                LineDatabase::kSchemaVersion, station_role.c_str(), report_role.c_str());
    return 0;
}

const Command command{kName, "init --line-db URL [--station-role NAME] [--report-role NAME]",
                      "set the line database's schema and the roles of its stations and reports up", &run};

}  // namespace
