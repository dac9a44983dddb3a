// trace: every record of one unit in the station journal, oldest first: station, time,
// firmware, step results, reason. The unit is named by its serial or its chip unique id.
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "journal.h"
#include "recordsource.h"

namespace {

// Looks up the records of one unit in a journal file or the line database and prints them as text
// lines or a JSON list. run resolves the source from the options, asks it for the trace of the
// single remaining argument and formats what comes back. The two forms differ when nothing is
// found: JSON gives an empty list and success, text gives a message and exit code 1.
const char kName[] = "trace";

std::string text(const QString& s) { return s.toUtf8().toStdString(); }

// A time with its offset from UTC, so that it means one moment wherever it is read.
std::string iso_time(const QDateTime& t)
{
    // A time that was never set becomes an empty string, so the JSON field is still present.
    if (!t.isValid())
        return "";
    const QDateTime local = t.toLocalTime();
    // Qt writes no offset for a plain local time. Restating it with a fixed offset makes toString
    // append one: 14:00 at 7200 seconds ahead of UTC ends in T14:00:00.000+02:00.
    return text(local.toOffsetFromUtc(local.offsetFromUtc()).toString(Qt::ISODateWithMs));
}

int run(const std::vector<std::string>& all_args)
{
    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);

    bool json = false;
    std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    std::string db, line_db;
    bool missing = false, bad = false;
    const bool has_db = tool::take_option(args, "--db", &db, &missing);
    bad |= missing;
    const bool has_line = tool::take_option(args, "--line-db", &line_db, &missing);
    bad |= missing;
    // rfind with position 0 tests only the start of the text, so a misspelt option such as "--jsn"
    // gives the usage line instead of being searched for as a serial.
    if (bad || (has_db && has_line) || args.size() != 1 || args[0].rfind("--", 0) == 0 || args[0].empty())
        return tool::usage_error(kName);
    const QString path = has_line     ? QString::fromStdString(line_db)
                         : db.empty() ? Journal::default_path()
                                      : QFile::decodeName(db.c_str());

    QString error;
    const std::unique_ptr<RecordSource> source = open_record_source(has_line, path, &error);
    if (!source)
        return tool::fail(kName, text(error));
    // An empty result is a valid answer, so failure is told by the error text alone; error must
    // therefore still be empty when this call starts.
    const std::vector<UnitRecord> records = source->trace(QString::fromStdString(args[0]), &error);
    if (!error.isEmpty())
        return tool::fail(kName, text(error));
    std::FILE* out = stdout;
    if (json) {
        std::vector<std::string> items;
        for (const UnitRecord& r : records) {
            tool::JsonObject o;
            o.add("station", text(r.station))
                .add("run", text(r.run_id))
                .add("started", iso_time(r.started))
                .add("ended", iso_time(r.ended))
                .add("serial", text(r.serial))
                .add("chip_uuid", text(r.chip_uuid))
                .add("track_id", text(r.track_id))
                .add("chip_model", text(r.chip_model))
                .add("location", text(r.location))
                .add("drive_path", text(r.drive_path))
                .add("firmware", text(r.fw_version))
                .add("steps", text(r.steps))
                .add("step_results", text(r.step_results))
                .add("result", r.pass ? "PASS" : "FAIL")
                .add("reason", text(r.reason))
                .add("cfg", text(r.cfg_name))
                .add("cfg_sha256", text(r.cfg_sha256))
                .add("images", text(r.images));
            items.push_back(o.str());
        }
        // With no records this prints "[]", so a script can parse the output in either case.
        std::fprintf(out, "%s\n", tool::json_list(items).c_str());
        return 0;
    }
    if (records.empty()) {
        std::fprintf(stderr, "bridgemp-tool %s: no record of \"%s\" in %s\n", kName, args[0].c_str(),
                     text(path).c_str());
        return 1;
    }
    for (const UnitRecord& r : records) {
        // The temporary strings behind the c_str() pointers live until the end of this whole
        // statement, so they must stay inside the call. The time here carries no offset, unlike
        // the JSON form. A missing serial, chip or firmware shows as "-", and the reason label
        // appears only when there is a reason.
        std::fprintf(out, "%s  %-4s  station %s  serial %s  chip %s  firmware %s  %s%s%s\n",
                     text(r.ended.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))).c_str(), r.pass ? "PASS" : "FAIL",
                     text(r.station).c_str(), r.serial.isEmpty() ? "-" : text(r.serial).c_str(),
                     r.chip_uuid.isEmpty() ? "-" : text(r.chip_uuid).c_str(),
                     r.fw_version.isEmpty() ? "-" : text(r.fw_version).c_str(), text(r.step_results).c_str(),
                     r.reason.isEmpty() ? "" : "  reason: ", text(r.reason).c_str());
    }
    return 0;
}

const Command command{kName, "SERIAL|UNIQUE-ID [--db FILE | --line-db URL] [--json]",
                      "every record of one unit in the station journal, oldest first", &run};

}  // namespace
