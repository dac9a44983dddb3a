// report: the yield report of the station journal as one self-contained HTML page.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QSaveFile>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "journal.h"
#include "recordsource.h"
#include "report.h"

namespace {

// Writes the yield report of a record source, either a journal file or the line database, to one
// HTML file. run checks the options, builds the scope (time, station, generation time), lets the
// source fill the figures for it and saves the rendered page. Nothing is written until the source
// has answered.
const char kName[] = "report";

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

int run(const std::vector<std::string>& all_args)
{
    // QCoreApplication keeps references to argc and argv, so both are locals declared before app
    // and outlive it.
    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    std::vector<std::string> args = all_args;
    std::string db, since, station, html, line_db;
    bool missing = false, bad = false;
    const bool has_db = tool::take_option(args, "--db", &db, &missing);
    // take_option resets missing on each call, so it is gathered into bad before the next one
    // overwrites it.
    bad |= missing;
    const bool has_line = tool::take_option(args, "--line-db", &line_db, &missing);
    bad |= missing || (has_db && has_line);
    tool::take_option(args, "--since", &since, &missing);
    bad |= missing;
    const bool has_station = tool::take_option(args, "--station", &station, &missing);
    bad |= missing;
    tool::take_option(args, "--html", &html, &missing);
    bad |= missing;
    // An empty html covers both an absent and an empty --html. An empty --station is refused,
    // since in the scope it would look the same as no station given.
    if (bad || !args.empty() || html.empty() || (has_station && station.empty()))
        return tool::usage_error(kName);
    ReportScope scope;
    scope.generated = QDateTime::currentDateTime();
    scope.station = QString::fromStdString(station);
    if (!since.empty()) {
        scope.since = QDateTime::fromString(QString::fromStdString(since), Qt::ISODate);
        if (!scope.since.isValid())
            return tool::fail(kName, "--since takes a time such as 2026-12-16T08:00, not \"" + since + "\"");
    }
    // The database counts; only the figures and the latest failed runs come out of it.
    QString error;
    ReportData data;
    // An empty --db counts as none and falls back to the default journal.
    const QString where = has_line     ? QString::fromStdString(line_db)
                          : db.empty() ? Journal::default_path()
                                       : QFile::decodeName(db.c_str());
    const std::unique_ptr<RecordSource> source = open_record_source(has_line, where, &error);
    if (!source || !source->report(scope, &data, &error))
        return tool::fail(kName, text(error));
    // Written whole or not at all: a page cut short never replaces an older one.
    QSaveFile out(QFile::decodeName(html.c_str()));
    // The steps run in this order and stop at the first failure. Only commit puts the new page in
    // place of the target; without it QSaveFile discards what was written.
    if (!out.open(QIODevice::WriteOnly) || out.write(yield_report_html(data, scope).toUtf8()) < 0 || !out.commit())
        return tool::fail(kName, "the page \"" + html + "\" cannot be written: " + text(out.errorString()));
    std::fprintf(stderr, "bridgemp-tool %s: %d records into %s\n", kName, data.runs, html.c_str());
    return 0;
}

const Command command{kName, "--html FILE [--db FILE | --line-db URL] [--since TIME] [--station NAME]",
                      "the yield report of the station journal as an HTML page", &run};

}  // namespace
