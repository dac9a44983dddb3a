// update: runs the production sequence on every bridge of the station, with the window's
// update controller and workers, under a QCoreApplication.
//
// The job starts from the settings defaults (or a bridgemp.ini with --ini) and takes the
// explicit options on top. Every file the chosen steps need is checked before any device
// is touched. Output: a progress bar per device on a terminal (status lines elsewhere)
// and a result table, or with --json one object per line: status changes, progress,
// each device's result and a summary. Exit status 0 when every device passed, 1 when
// one failed (or none was found), 2 for bad usage or missing files. --boot-wait changes
// how long a restarted bridge may take to come back (30 seconds, as in the window).
// Every unit's record also goes to the station journal (./bridgemp.db, --db FILE; none
// with --no-journal) under the station's name (--station NAME, the computer's name by
// default). On a line (--line-db URL) a unit worked again keeps the serial its board
// carries unless --new-serial asks for a new one.
#include <QCoreApplication>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QTimer>

#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "commands.h"
#include "csvrow.h"
#include "disklist.h"
#include "enum_device.h"
#include "flashsize.h"
#include "jobcheck.h"
#include "journal.h"
#include "linedb.h"
#include "precheck.h"
#include "productionsteps.h"
#include "qfwupdate.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"
#include "qtoolsettings.h"
#include "settingsbits.h"
#include "tool_station.h"
#include "updatesession.h"

namespace {

const char* kName = "update";

// The steps with a result of their own are the columns of the result table and the keys
// of the JSON result, under their command-line names (golden has none: it is part of the
// firmware step).
bool has_result(const ProductionStep& step) { return step.result != 0; }

// A step's result for one device.
std::string step_result(const UpdateDeviceResult& r, const ProductionStep& step)
{
    if (!(r.steps & step.step))
        return "N/A";
    return (r.step_results & step.result) ? "Pass" : "Fail";
}

// Prints what the controller reports, as text or JSON lines.
class Printer : public QObject {
public:
    Printer(std::FILE* out, bool json, bool tty) : out_(out), json_(json), tty_(tty) {}

    void set_devices(const Dlist::DLIST_SEL& devices)
    {
        for (size_t i = 0; i < devices.size(); ++i) {
            Row row;
            row.path = devices[i]->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string());
            rows_[static_cast<int>(i)] = row;
        }
    }

    void progress(int device, qint64 value, qint64 maximum)
    {
        Row& row = rows_[device];
        row.value = value;
        row.maximum = maximum;
        if (json_) {
            // One line per whole percent, so a long image does not flood the output.
            const int percent = maximum > 0 ? static_cast<int>(value * 100 / maximum) : 0;
            if (percent == row.printed_percent)
                return;
            row.printed_percent = percent;
            tool::JsonObject o;
            o.add("event", "progress")
                .add("device", device)
                .add("value", static_cast<int64_t>(value))
                .add("maximum", static_cast<int64_t>(maximum));
            line(o.str());
        } else {
            dirty_ = true;
        }
    }

    void status(int device, const QString& text)
    {
        Row& row = rows_[device];
        row.status = text.toStdString();
        if (json_) {
            tool::JsonObject o;
            o.add("event", "status").add("device", device).add("status", row.status);
            line(o.str());
        } else if (tty_) {
            dirty_ = true;
        } else {
            std::fprintf(out_, "device %d (%s): %s\n", device, row.path.c_str(), row.status.c_str());
            std::fflush(out_);
        }
    }

    void result(const UpdateDeviceResult& r)
    {
        results_[r.device] = r;
        Row& row = rows_[r.device];
        row.path = r.path.toStdString();
        if (!json_)
            return;
        tool::JsonObject steps;
        for (const ProductionStep& s : kProductionSteps)
            if (has_result(s) && (r.steps & s.step))
                steps.add(s.name, step_result(r, s));
        tool::JsonObject o;
        o.add("event", "result")
            .add("device", r.device)
            .add("path", row.path)
            .add("result", r.pass ? "PASS" : "FAIL")
            .add("serial", r.serial.toStdString())
            .add_raw("steps", steps.str())
            .add("reason", r.reason.toStdString());
        line(o.str());
    }

    // Redraws the bars on a terminal (called by a timer and at the end).
    void draw()
    {
        if (json_ || !tty_ || !dirty_)
            return;
        dirty_ = false;
        if (drawn_)
            std::fprintf(out_, "\033[%zuA", rows_.size());
        for (const auto& kv : rows_) {
            const Row& row = kv.second;
            constexpr int kWidth = 30;
            const int filled = row.maximum > 0 ? static_cast<int>(row.value * kWidth / row.maximum) : 0;
            const int percent = row.maximum > 0 ? static_cast<int>(row.value * 100 / row.maximum) : 0;
            std::string bar(static_cast<size_t>(std::min(filled, kWidth)), '#');
            bar.resize(kWidth, '.');
            std::fprintf(out_, "\r\033[2K%2d %-22s [%s] %3d%% %s\n", kv.first, row.path.c_str(), bar.c_str(),
                         std::min(percent, 100), row.status.c_str());
        }
        drawn_ = true;
        std::fflush(out_);
    }

    // The result table (text) or the summary line (JSON). Returns the number passed.
    int finish()
    {
        int passed = 0;
        for (const auto& kv : results_)
            passed += kv.second.pass;
        const int failed = static_cast<int>(results_.size()) - passed;
        if (json_) {
            tool::JsonObject o;
            o.add("event", "summary")
                .add("devices", static_cast<int>(rows_.size()))
                .add("passed", passed)
                .add("failed", failed);
            line(o.str());
            return passed;
        }
        dirty_ = true;
        draw();
        std::fprintf(out_, "\n%-3s %-22s %-6s %-12s", "#", "device", "result", "serial");
        for (const ProductionStep& s : kProductionSteps)
            if (has_result(s) && (steps_ & s.step))
                std::fprintf(out_, " %-7s", s.name);
        std::fprintf(out_, " reason\n");
        for (const auto& kv : results_) {
            const UpdateDeviceResult& r = kv.second;
            std::fprintf(out_, "%-3d %-22s %-6s %-12s", r.device, r.path.toStdString().c_str(),
                         r.pass ? "PASS" : "FAIL", r.serial.toStdString().c_str());
            for (const ProductionStep& s : kProductionSteps)
                if (has_result(s) && (steps_ & s.step))
                    std::fprintf(out_, " %-7s", step_result(r, s).c_str());
            std::fprintf(out_, " %s\n", r.reason.toStdString().c_str());
        }
        std::fprintf(out_, "%d of %zu passed, %d failed.\n", passed, rows_.size(), failed);
        return passed;
    }

    void set_steps(quint32 steps) { steps_ = steps; }
    size_t result_count() const { return results_.size(); }

private:
    struct Row {
        std::string path;
        std::string status;
        qint64 value = 0;
        qint64 maximum = 0;
        int printed_percent = -1;
    };

    void line(const std::string& text)
    {
        std::fprintf(out_, "%s\n", text.c_str());
        std::fflush(out_);
    }

    std::FILE* out_;
    bool json_;
    bool tty_;
    bool dirty_ = false;
    bool drawn_ = false;
    quint32 steps_ = 0;
    std::map<int, Row> rows_;
    std::map<int, UpdateDeviceResult> results_;
};

struct Options {
    bool json = false;
    std::string steps, ini, csv_mask, partition, fs, label, boot_wait, db, station, line_db;
    bool no_journal = false;
    std::map<std::string, std::string> files;  // step name to the path of its file option
    bool serial = false, parallel = false, csv = false;
    bool no_serial_inc = false, uuid = false, force_usb2 = false, no_force_disconnect = false;
    bool new_serial = false;  // on a line: a unit worked again gets a new serial
    bool has_label = false;
    bool has_steps = false;
    int boot_wait_ms = 30000;  // how long a restarted bridge may take to come back
};

// Takes the options this command knows out of args; false when one is malformed.
bool parse(std::vector<std::string>& args, Options* o)
{
    bool missing = false;
    for (const ProductionStep& s : kProductionSteps) {
        if (!s.needs_file())
            continue;
        std::string value;
        if (tool::take_option(args, std::string("--") + s.file_option, &value, &missing))
            o->files[s.name] = value;
        if (missing)
            return false;
    }
    const struct {
        const char* name;
        std::string* value;
    } texts[] = {{"--ini", &o->ini},         {"--csv-mask", &o->csv_mask},   {"--partition", &o->partition},
                 {"--fs", &o->fs},           {"--boot-wait", &o->boot_wait}, {"--db", &o->db},
                 {"--station", &o->station}, {"--line-db", &o->line_db}};
    for (const auto& t : texts) {
        tool::take_option(args, t.name, t.value, &missing);
        if (missing)
            return false;
    }
    o->has_label = tool::take_option(args, "--label", &o->label, &missing);
    if (missing)
        return false;
    o->has_steps = tool::take_option(args, "--steps", &o->steps, &missing);
    if (missing)
        return false;
    const struct {
        const char* name;
        bool* flag;
    } flags[] = {{"--json", &o->json},
                 {"--serial", &o->serial},
                 {"--parallel", &o->parallel},
                 {"--csv", &o->csv},
                 {"--no-serial-inc", &o->no_serial_inc},
                 {"--uuid", &o->uuid},
                 {"--force-usb2", &o->force_usb2},
                 {"--no-force-disconnect", &o->no_force_disconnect},
                 {"--no-journal", &o->no_journal},
                 {"--new-serial", &o->new_serial}};
    for (const auto& f : flags) {
        for (auto it = args.begin(); it != args.end();) {
            if (*it == f.name) {
                *f.flag = true;
                it = args.erase(it);
            } else {
                ++it;
            }
        }
    }
    // Records reach the line database through the journal.
    return args.empty() && !(o->serial && o->parallel) && !(o->no_journal && (!o->db.empty() || !o->line_db.empty()));
}

QString qpath(const std::string& path) { return QFile::decodeName(path.c_str()); }

// The job of the settings defaults (or the ini file), with the explicit options on top.
// False with *error (a usage problem when *usage) when an option cannot be used.
bool build_job(const Options& o, QFwUpdateData* job, std::string* error, bool* usage)
{
    // Every choice the window would take from its settings: the defaults of a fresh
    // settings file, or the values of the given ini file.
    ToolSettingsValues settings = ToolSettingsValues::defaults();
    if (!o.ini.empty()) {
        const QString ini = qpath(o.ini);
        if (!QFileInfo(ini).isFile() || !QFileInfo(ini).isReadable()) {
            *error = "the settings file \"" + o.ini + "\" cannot be read";
            return false;
        }
        QToolSettings store(ini);
        store.load();
        if (store.readFailed()) {
            *error = "the settings file \"" + o.ini + "\" cannot be read";
            return false;
        }
        settings = store;
    }
    copy_settings_to_job(settings, job);

    if (o.has_steps) {
        quint32 steps = 0;
        std::string unknown;
        if (!parse_step_list(o.steps, &steps, &unknown)) {
            *error = "--steps takes " + production_step_names() + ", not \"" + unknown + "\"";
            return false;
        }
        job->MenuUpdate = (job->MenuUpdate & ~(kUpdateSteps | MenuUpdateBit::Golden)) | steps;
    }
    if (o.serial)
        job->MenuUpdate &= ~MenuUpdateBit::Parallel;
    if (o.parallel)
        job->MenuUpdate |= MenuUpdateBit::Parallel;
    if (o.no_serial_inc)
        job->MenuPG &= ~MenuPGBit::SerialInc;
    if (o.uuid)
        job->MenuPG |= MenuPGBit::WriteUuid;
    job->new_serial = o.new_serial;
    if (o.force_usb2)
        job->MenuPG |= MenuPGBit::DisconnForceUsb2;
    if (o.no_force_disconnect)
        job->MenuPG &= ~MenuPGBit::ForceDisconn;
    if (o.csv)
        job->MenuOthers |= MenuOthersBit::CsvEnable;
    if (!o.csv_mask.empty()) {
        uint32_t mask = 0;
        if (!tool::parse_u32(o.csv_mask, &mask) || (mask & ~CSV_ALL_COLUMNS)) {
            *error = "--csv-mask takes a column mask from 0 to 0x1FFFF, not \"" + o.csv_mask + "\"";
            return false;
        }
        job->CSVKeys = mask;
    }
    if (!o.partition.empty())
        job->DiskPartition = QString::fromStdString(o.partition);
    if (!o.fs.empty())
        job->DiskFormat = QString::fromStdString(o.fs);
    if (o.has_label)
        job->DiskVolLabel = QString::fromStdString(o.label);

    for (const ProductionStep& s : kProductionSteps) {
        if (!s.needs_file())
            continue;
        QString& path = job->*s.path;
        const auto given = o.files.find(s.name);
        if (given != o.files.end())
            path = qpath(given->second);
        // Selected files are taken as paths from the working directory, as the window keeps them.
        if (!path.isEmpty())
            path = QFileInfo(path).absoluteFilePath();
    }
    (void)usage;
    return true;
}

// A refusal before any device is touched: the message, exit status 2.
int refuse(const std::string& message)
{
    std::fprintf(stderr, "bridgemp-tool %s: %s\n", kName, message.c_str());
    return 2;
}

// Finds the bridges, runs the update on all of them and prints what happens. Returns
// the exit status.
int update(QCoreApplication& app, QFwUpdateData job, const StationOptions& station_options, const LineState& line,
           const Options& o, bool tty, std::FILE* out)
{
    Printer printer(out, o.json, tty);
    printer.set_steps(job.MenuUpdate & kUpdateSteps);

    // The bridges of the station.
    ENUM_DEVICE enumerator(nullptr, true, false, nullptr);
    bool listed = false;
    {
        QEventLoop wait;
        QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &wait, [&](Dlist::list*) {
            listed = true;
            wait.quit();
        });
        QTimer::singleShot(120000, &wait, &QEventLoop::quit);
        enumerator.on_searchDevice_triggered();
        wait.exec();
    }
    if (!listed) {
        std::fprintf(stderr, "bridgemp-tool %s: the device search did not finish\n", kName);
        return 1;
    }
    Dlist::DLIST_SEL devices;
    for (Dlist::DEVICE_INF& d : enumerator.list())
        devices.push_back(&d);
    if (devices.empty()) {
        std::fprintf(stderr, "bridgemp-tool %s: No device to update_start.\n", kName);
        return 1;
    }

    // Images that do not suit a bridge's chip or do not fit its flash are refused before
    // anything is written to any bridge: the check again, with every bridge and its flash
    // size read.
    const bool sized = job_images_need_flash_size(job);
    QVector<PrecheckBridge> bridges;
    for (Dlist::DEVICE_INF* d : devices) {
        if (sized)
            Dlist::read_flash_size(*d);
        bridges.push_back(precheck_bridge(*d));
    }
    const PrecheckAnswer answer = precheck_run(job, bridges, station_options, line);
    if (!answer.good())
        return refuse(answer.message.toStdString());
    printer.set_devices(devices);

    // The controller in a thread of its own, as in the window; arrivals reach its workers.
    UpdateSession::Limits limits;
    limits.boot_wait_ms = o.boot_wait_ms;
    if (!o.no_journal) {
        limits.journal_path = o.db.empty() ? Journal::default_path() : qpath(o.db);
        limits.station = QString::fromStdString(o.station);
        limits.line_db = QString::fromStdString(o.line_db);
    }
    auto session = std::make_unique<UpdateSession>(&enumerator, limits);
    QFwUpdate* controller = session->controller();
    if (job.MenuUpdate & MenuUpdateBit::StepPreload)
        enumerator.start_device_notify(DEVNOTIFY_VOLUME);

    QEventLoop running;
    QObject::connect(
        controller, &QFwUpdate::Update_progress, &printer,
        [&](int device, QModelIndex, qint64 value, qint64 maximum) { printer.progress(device, value, maximum); });
    QObject::connect(controller, &QFwUpdate::Update_status_text, &printer,
                     [&](int device, QModelIndex, QString text) { printer.status(device, text); });
    QObject::connect(controller, &QFwUpdate::Update_device_result, &printer,
                     [&](UpdateDeviceResult result) { printer.result(result); });
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, &running, &QEventLoop::quit);
    QTimer redraw;
    QObject::connect(&redraw, &QTimer::timeout, &printer, [&] { printer.draw(); });
    redraw.start(100);

    session->start_update(devices, job);
    running.exec();
    app.processEvents();  // the last values the controller sent before it finished
    redraw.stop();

    // The controller goes with its thread; its destructor joins its workers.
    session.reset();
    if (job.MenuUpdate & MenuUpdateBit::StepPreload)
        enumerator.stop_device_notify(DEVNOTIFY_VOLUME);

    const int passed = printer.finish();
    return passed == static_cast<int>(devices.size()) && printer.result_count() == devices.size() ? 0 : 1;
}

int run(const std::vector<std::string>& all_args)
{
    int argc = 1;
    char program[] = "bridgemp-tool";
    char* argv[] = {program, nullptr};
    QCoreApplication app(argc, argv);
    Dlist::register_meta_types();
    register_qfwupdatedata_meta_type();

    std::vector<std::string> args = all_args;
    Options o;
    std::string error;
    bool usage = false;
    tool::ToolStation station;
    if (!station.open(args, &error, &usage))
        return usage ? tool::usage_error(kName) : refuse(error);
    if (!parse(args, &o))
        return tool::usage_error(kName);
    if (!o.boot_wait.empty()) {
        uint32_t seconds = 0;
        if (!tool::parse_u32(o.boot_wait, &seconds) || seconds == 0 || seconds > 3600)
            return refuse("--boot-wait takes seconds from 1 to 3600, not \"" + o.boot_wait + "\"");
        o.boot_wait_ms = static_cast<int>(seconds) * 1000;
    }
    QString error_text;
    QFwUpdateData job;
    if (!build_job(o, &job, &error, &usage))
        return usage ? tool::usage_error(kName) : refuse(error);
    // On a line, serials come from the line database: whether it answers now is the line's
    // state for the check below.
    LineState line;
    if (!o.line_db.empty()) {
        LineDatabase database;
        line.kind =
            database.open(QString::fromStdString(o.line_db), &error_text) ? LineState::Answers : LineState::Silent;
        line.text = error_text;
    }
    // The files, the journal that takes every unit's record (one that cannot be used is
    // left as it is) and the line, before the search; the bridges follow once found.
    StationOptions station_options;
    if (!o.no_journal)
        station_options.journal_path = o.db.empty() ? Journal::default_path() : qpath(o.db);
    const PrecheckAnswer answer = precheck_run(job, {}, station_options, line);
    if (!answer.good())
        return refuse(answer.message.toStdString());
    // A run without new serials starts while the line is away; its records wait in the
    // journal.
    if (line.kind == LineState::Silent)
        std::fprintf(stderr, "bridgemp-tool %s: %s Records wait in the journal.\n", kName,
                     line.text.toStdString().c_str());
    if (!job.CfgSel.isEmpty() && !load_panel_values(job.CfgSel, job.FwFlashBinSel, &job.panel))
        return refuse("No configure file. (\"" + job.CfgSel.toStdString() + "\" cannot be read)");

    // The command's own output goes to standard output; what the libraries report
    // meanwhile (sense dumps) goes to standard error.
    const bool tty = !o.json && tool::stdout_is_terminal();
    return update(app, job, station_options, line, o, tty, stdout);
}

// The usage line: the file option of every step that needs a file, in table order.
const std::string& usage_text()
{
    static const std::string text = [] {
        std::string t = "[--sim N | --sim-scenario FILE] [--serial | --parallel] [--steps LIST]";
        for (const ProductionStep& s : kProductionSteps)
            if (s.needs_file())
                t += std::string(" [--") + s.file_option + " " + s.file_arg + "]";
        return t + " [--no-serial-inc] [--uuid] [--force-usb2] [--no-force-disconnect] [--partition GPT|MBR] "
                   "[--fs exFAT|NTFS] [--label TEXT] [--csv] [--csv-mask N] [--ini FILE] [--boot-wait SECONDS] "
                   "[--db FILE | --no-journal] [--station NAME] [--line-db URL] [--new-serial] [--json]";
    }();
    return text;
}

const Command command{kName, usage_text().c_str(), "run the production sequence on every bridge of the station", &run};

}  // namespace
