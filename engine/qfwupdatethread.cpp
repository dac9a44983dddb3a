#include "qfwupdatethread.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

#include <chrono>
#include <cstring>
#include <mutex>
#include <vector>

#include "protocol/bytes.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/generalparser.h"
#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "bridge/pg.h"
#include "protocol/protocol.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "bridge/steps.h"
#include "opal/opalsed.h"
#include "platform/platform.h"
#include "flashsize.h"
#include "jobcheck.h"
#include "journal.h"
#include "lineclient.h"
#include "precheck.h"
#include "qformat_disk.h"
#include "qquiry_device.h"

namespace {

// One parameter-page step at a time in the whole process: the cfg file and the serial
// number in it are shared by every worker of every update.
std::mutex& pg_lock()
{
    static std::mutex m;
    return m;
}

// Raises a step failure with its operator-facing text and the status the operation
// returns; each operation catches it once at its end and logs it under its own name.
[[noreturn]] void fail(const QString& message, int32_t status = -1, int32_t line = BRIDGEMP_CALLER_LINE)
{
    throw Failure(status, message.toStdString(), line);
}

[[noreturn]] void fail(const char* message, int32_t status = -1, int32_t line = BRIDGEMP_CALLER_LINE)
{
    throw Failure(status, message, line);
}

// Raises a library step's failure with the text of its failing sub-step.
[[noreturn]] void fail(const StepFailure& failure, int32_t line = BRIDGEMP_CALLER_LINE)
{
    throw Failure(-1, failure.message, line);
}

QString with_code(const char* message, int code) { return QString::fromUtf8(message).arg(code); }

QByteArray text_of(const QString& s) { return s.toUtf8(); }

std::string utf8(const QString& s) { return s.toStdString(); }

using Dlist::DeviceHold;

const char* const kMsidRefused = "The drive refuses its MSID: it has an owner of its own and is left as it is.";

int32_t drive_type(const std::string& path)
{
    int32_t type = platform::kDeviceTypeNone;
    platform::backend().parse_drive_path(path, &type);
    return type;
}

qint64 file_size(const QString& path)
{
    const QFileInfo info(path);
    return info.isFile() ? info.size() : 0;
}

// The entries below a folder, recursively: files and folders, hidden and system ones too,
// without "." and "..", not descending into links.
QDirIterator preload_walk(const QString& root)
{
    return QDirIterator(root, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                        QDirIterator::Subdirectories);
}

qint64 preload_entries(const QString& root)
{
    if (root.isEmpty() || !QFileInfo(root).isDir())
        return 0;
    qint64 n = 0;
    QDirIterator it = preload_walk(root);
    while (it.hasNext()) {
        it.next();
        ++n;
    }
    return n;
}

QString now_text(const char* format) { return QDateTime::currentDateTime().toString(QString::fromLatin1(format)); }

QString tr_status(const char* text) { return QCoreApplication::translate("QFwUpdateThread", text); }

// What the custom program printed, as the system's 8-bit text.
QString local_text(const std::string& bytes)
{
    return QString::fromLocal8Bit(bytes.data(), static_cast<int>(bytes.size()));
}

// A path or argument for the platform's runner: UTF-8 on Windows (it speaks UTF-16 to the
// system), paths with the system's separators; the system's 8-bit encoding elsewhere, as
// the file system and the program see it.
std::string native_bytes(const QString& text, bool path)
{
#if defined(Q_OS_WIN)
    return (path ? QDir::toNativeSeparators(text) : text).toStdString();
#else
    return (path ? QFile::encodeName(text) : text.toLocal8Bit()).toStdString();
#endif
}

}  // namespace

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kConstructorSource[] = "QFwUpdateThread::QFwUpdateThread";

QFwUpdateThread::QFwUpdateThread()
{
    LOG_AT(LOG_INFO, kConstructorSource, "%s", "");
    Dlist::register_meta_types();
    qRegisterMetaType<UpdateDeviceResult>("UpdateDeviceResult");
}

constexpr char kDestructorSource[] = "QFwUpdateThread::~QFwUpdateThread";

QFwUpdateThread::~QFwUpdateThread()
{
    LOG_AT(LOG_INFO, kDestructorSource, "%s", "");
    aborted_ = true;
    wait();
}

void QFwUpdateThread::set_devices(const QVector<Dlist::DEVICE_INF*>& devices, int first_number)
{
    devices_.clear();
    for (Dlist::DEVICE_INF* record : devices) {
        Device d;
        d.record = record;
        d.number = first_number++;
        if (record)
            record->userData(Dlist::ROLE_TREE_INDEX, &d.row);
        devices_.push_back(d);
    }
}

std::string QFwUpdateThread::current_path() const
{
    return current_ && current_->record
               ? current_->record->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string())
               : std::string();
}

void QFwUpdateThread::describe_unit(const Dlist::DEVICE_INF* record, const FLASH_INF* info, UpdateDeviceResult* result)
{
    if (!record)
        return;
    IC chip;
    if (record->userData(Dlist::ROLE_IC, &chip))
        result->chip_model = QString::fromStdString(chip.model());
    const uint32_t uuid = record->userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, CHIP_UUID_UNKNOWN);
    if (uuid != CHIP_UUID_UNKNOWN)
        result->chip_uuid =
            QStringLiteral("0x") + QString::number(uuid, 16).toUpper().rightJustified(8, QLatin1Char('0'));
    const uint32_t track = record->userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0u);
    if (track != 0)
        result->track_id =
            QStringLiteral("0x") + QString::number(track, 16).toUpper().rightJustified(8, QLatin1Char('0'));
    result->location = QString::fromStdString(record->userDataOr<std::string>(Dlist::ROLE_NAME, std::string()));
    if (info && !info->fw_ver.empty() && info->fw_ver != "n/a")
        result->fw_version = QString::fromStdString(info->fw_ver);
}

QString QFwUpdateThread::allocate_line_serial(const QString& cfg_template)
{
    allocated_reused_ = false;
    if (!line_client_) {
        line_failure_ = QStringLiteral("No serial is issued: the station has no line client.");
        fail(line_failure_);
    }
    QString serial;
    QString previous;
    QString error;
    const uint32_t chip = current_->record->userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, CHIP_UUID_UNKNOWN);
    LineClient::SerialAsk ask;
    ask.cfg_template = cfg_template;
    ask.unit = QString::fromStdString(current_path()) + QLatin1Char(' ') + Journal::unique_id_text(chip);
    // A unit worked again gets the serial its board carries back, known by its chip.
    ask.chip_uuid = chip == CHIP_UUID_UNKNOWN ? QString() : Journal::unique_id_text(chip);
    ask.new_serial = job_.new_serial;
    if (!line_client_->allocate_serial(ask, &serial, &previous, &allocated_reused_, &error)) {
        line_failure_ = QStringLiteral("No serial is issued: ") + error;
        fail(line_failure_);
    }
    allocated_serial_ = serial;
    return previous;
}

constexpr char kEndLineSerialSource[] = "QFwUpdateThread::end_line_serial";

void QFwUpdateThread::end_line_serial()
{
    if (allocated_serial_.isEmpty() || !line_client_)
        return;
    QString error;
    // A serial given again stays written whatever happened: the board carried it before.
    if (!pg_written_ && !allocated_reused_ &&
        !line_client_->finish_serial(allocated_serial_, QStringLiteral("failed"), &error))
        LOG_AT(LOG_WARNING, kEndLineSerialSource, "%s", error.toUtf8().constData());
    allocated_serial_.clear();
    allocated_reused_ = false;
}

QString QFwUpdateThread::serial_written() const
{
    return pg_written_ ? QString::fromStdString(job_.panel.serial.text()) : QString();
}

constexpr char kUseDiskUnitSource[] = "QFwUpdateThread::use_disk_unit";

void QFwUpdateThread::use_disk_unit()
{
    const std::string path = current_path();
    if (drive_type(path) != platform::kDeviceTypeCdrom)
        return;
    platform::Backend& system = platform::backend();
    const std::string key = system.device_key(path);
    std::vector<platform::StorageUnit> units;
    if (system.storage_units(&units) != 0)
        return;
    for (const platform::StorageUnit& unit : units) {
        if (unit.device_type != platform::kDeviceTypeDisk)
            continue;
        const std::string disk = system.drive_path(unit.device_type, unit.device_number);
        if (disk.empty() || system.device_key(disk) != key)
            continue;
        current_->record->setUserData(Dlist::ROLE_DRIVE_PATH, disk);
        LOG_AT(LOG_INFO, kUseDiskUnitSource, "%s goes on through its disk unit %s.", path.c_str(), disk.c_str());
        return;
    }
}

bool QFwUpdateThread::still_same_unit()
{
    Dlist::DEVICE_INF* record = current_->record;
    const uint32_t uuid = record->userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, CHIP_UUID_UNKNOWN);
    const uint32_t track = record->userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0u);
    if (uuid == CHIP_UUID_UNKNOWN && track == 0)
        return true;
    DeviceHold hold(record);
    if (!hold.ok())
        return false;
    SptiUsb usb;
    if (uuid != CHIP_UUID_UNKNOWN) {
        uint32_t now = CHIP_UUID_UNKNOWN;
        return usb.efuse_read_ic_uuid(*record, &now) == 0 && now == uuid;
    }
    uint32_t now = 0;
    return usb.read_trackID(*record, &now) == 0 && now == track;
}

bool QFwUpdateThread::may_rewrite_boot_header(Dlist::DEVICE_INF& record, const QString& image)
{
    if (image.isEmpty())
        return false;
    if (job_.step_results & step_result_bit(MenuUpdateBit::StepFwUpdate))
        return true;
    fwsig header{};
    if (SptiUpdate::get_header_from_bin(utf8(image), header) != 0)
        return false;
    std::vector<uint8_t> page(CONF_PAGE_SIZE, 0);
    if (unlock_flash(record) != 0 || SptiUpdate().read_conf_page(record, page.data(), CONF_PAGE_SIZE) != 0)
        return false;
    return std::memcmp(page.data(), &header, sizeof header) == 0;
}

void QFwUpdateThread::set_status(const char* text)
{
    emit send_status(current_->number, current_->row, tr_status(text));
}

void QFwUpdateThread::advance_progress(qint64 units)
{
    current_->progress += units;
    emit send_progress(current_->number, current_->row, current_->progress, current_->maximum);
}

void QFwUpdateThread::finish_image_progress(qint64 reported, const QString& image)
{
    const qint64 rest = file_size(image) - reported;
    if (rest > 0)
        advance_progress(rest);
}

constexpr char kRunSource[] = "QFwUpdateThread::run";

void QFwUpdateThread::run()
{
    // Sizing pass.
    qint64 total = 0;
    for (Device& d : devices_) {
        current_ = &d;
        total = golden_isReady();
        d.maximum = total;
        d.progress = 0;
        if (job_.MenuUpdate & kUpdateSteps) {
            emit send_progress(d.number, d.row, 0, total);
            set_status("WAITING");
        }
    }

    // Update pass. Every file the job uses is checked whole before each device's first
    // step; a bad one fails every device with its message and touches none.
    if (job_.MenuUpdate & kUpdateSteps) {
        for (Device& d : devices_) {
            if (aborted_)
                break;
            current_ = &d;
            job_.golden_ready = d.golden_ready;
            set_status("UPDATING");
            const QDateTime started = QDateTime::currentDateTime();
            const bool pass = Update_device_single();
            emit Update_result(pass);
            set_status(pass ? "PASS" : "FAIL");

            // A unit that failed may have left its drive path behind (a bridge that never
            // came back); another bridge may have taken that path since. Its identity
            // then stays "n/a" rather than the other bridge's.
            FLASH_INF info;
            info.reset();
            const bool same = pass || still_same_unit();
            if (same)
                read_device_info(&info);
            else
                LOG_AT(LOG_WARNING, kRunSource, "%s no longer leads to the unit it named; its identity is not read.",
                       current_path().c_str());
            emit Flash_Info(d.row, info);
            csv_set_device_fields(info);

            UpdateDeviceResult result;
            result.device = d.number;
            result.path = QString::fromStdString(current_path());
            result.pass = pass;
            result.steps = job_.MenuUpdate & kUpdateSteps;
            result.step_results = job_.step_results;
            // The serial the unit really holds: the one its PG step wrote, else the one
            // read back from it; none when neither is known.
            result.serial = serial_written();
            if (result.serial.isEmpty() && same) {
                const std::string back = info.get_param_text(PG_TAG_SERIAL);
                if (back != "n/a")
                    result.serial = QString::fromStdString(back);
            }
            result.reason = stop_reason_;
            result.serial_reused = allocated_reused_ && !allocated_serial_.isEmpty();
            end_line_serial();
            result.started = started;
            result.ended = QDateTime::currentDateTime();
            describe_unit(d.record, same ? &info : nullptr, &result);
            emit send_device_result(result);

            if (job_.MenuOthers & MenuOthersBit::CsvEnable) {
                job_.csv.folder = QStringLiteral("./csv_log");
                job_.csv.file_name = CSVRow::file_name_for_serial(result.serial);
                job_.csv.write(job_.CSVKeys);
            }
        }
    }
    current_ = nullptr;
    emit Thread_finished();
}

constexpr char kGoldenIsReadySource[] = "QFwUpdateThread::golden_isReady";

qint64 QFwUpdateThread::golden_isReady()
{
    Dlist::DEVICE_INF* record = current_->record;
    bool ready = false;
    if (job_.MenuUpdate & MenuUpdateBit::Golden) {
        DeviceHold hold(record);
        if (!hold.ok()) {
            LOG_AT(LOG_CRITICAL, kGoldenIsReadySource, "%s", "Open device failed.");
        } else {
            uint32_t mode = 0;
            if (SptiUpdate().get_bootmode(*record, &mode) != 0)
                LOG_AT(LOG_CRITICAL, kGoldenIsReadySource, "%s", "Get boot failed");
            else
                ready = mode == BOOT_GOLDEN || job_.FwGoldenBinSel.isEmpty();
        }
    }
    current_->golden_ready = ready;

    // Every selected step counts in its unit; the golden image only when it is written.
    qint64 total = 0;
    for (const ProductionStep& step : kProductionSteps) {
        if (!step.selected(job_.MenuUpdate))
            continue;
        if ((step.bits & MenuUpdateBit::Golden) && ready)
            continue;
        switch (step.unit) {
        case ProgressUnit::FileBytes:
            total += file_size(job_.*step.path);
            break;
        case ProgressUnit::One:
            total += 1;
            break;
        case ProgressUnit::FolderEntries:
            total += preload_entries(job_.*step.path);
            break;
        }
    }
    return total;
}

// The unit's sequence; the custom call after it logs under the same name.
constexpr char kUpdateDeviceSingleSource[] = "QFwUpdateThread::Update_device_single";

bool QFwUpdateThread::Update_device_single()
{
    job_.step_results = 0;
    stop_reason_.clear();
    pg_written_ = false;
    allocated_serial_.clear();
    allocated_reused_ = false;
    line_failure_.clear();
    csv_set_start_fields();
    boot_matcher_ = ReplugWaiter::same_unit;

    const quint32 steps = job_.MenuUpdate;
    bool pass = false;
    try {
        // The job's files and this bridge's chip and flash, read now, before anything is
        // written. The journal and the line were the front end's to check.
        {
            const bool sized = job_images_need_flash_size(job_) && Dlist::read_flash_size(*current_->record);
            PrecheckBridge bridge = precheck_bridge(*current_->record);
            if (!sized)
                bridge.flash_bytes = -1;
            const PrecheckAnswer answer = precheck_run(job_, {bridge}, StationOptions(), LineState());
            if (!answer.good())
                fail(answer.message);
        }
        // The sequence: every selected step in table order; the first that fails ends it.
        for (const ProductionStep& step : kProductionSteps) {
            if (step.phase != StepPhase::Sequence || !step.run || !step.selected(steps))
                continue;
            if (const int r = step.run(*this))
                fail(with_code(step.failed, r));
            job_.step_results |= step.result;
        }
        if (Change_Boot(BOOT_NORMAL, job_.FwFlashBinSel, true, true) != 0)
            fail("Direct boot to flash disk failed.");
        pass = true;
    } catch (const std::exception& e) {
        stop_reason_ = QString::fromStdString(e.what());
        log_failure(FailureLog(kUpdateDeviceSingleSource, LOG_CRITICAL, "Update Stopped! reason: "), e);
        pass = false;
    }
    boot_matcher_ = ReplugWaiter::same_unit;
    csv_set_result_fields();

    // The steps after the sequence run whatever its result, with the CSV result fields
    // set; a failure of theirs fails a unit that had passed.
    for (const ProductionStep& step : kProductionSteps) {
        if (step.phase != StepPhase::AfterResult || !step.run || !step.selected(steps))
            continue;
        const int code = step.run(*this);
        if (code != 0 && pass)
            stop_reason_ = with_code(step.failed, code);
        pass = pass && code == 0;
        if (pass)
            job_.step_results |= step.result;
    }
    csv_set_result_fields();
    return pass;
}

// ---- Steps ----

int ProductionStepRuns::firmware(QFwUpdateThread& w)
{
    QFwUpdateData& job = w.job_;
    QFwUpdateThread::Device& unit = *w.current_;
    int r = 0;
    // The golden mode: the golden image goes first, unless the bridge already runs one.
    if ((job.MenuUpdate & MenuUpdateBit::Golden) && !unit.golden_ready) {
        if ((r = w.write_flash_image(QFwUpdateThread::FlashImage::Firmware, job.FwGoldenBinSel)) != 0)
            fail(with_code("Update golden fw failed. (code: %1)", r));
        unit.golden_ready = job.golden_ready = true;
    }
    r = unit.golden_ready ? w.Change_Boot(BOOT_GOLDEN, job.FwGoldenBinSel, true, true)
                          : w.Change_Boot(BOOT_ROM, QString(), true, true);
    if (r != 0)
        fail("Direct boot to golden/rom failed.");
    if ((r = w.write_flash_image(QFwUpdateThread::FlashImage::Firmware, job.FwFlashBinSel)) != 0)
        return r;
    if (w.Change_Boot(BOOT_NORMAL, job.FwFlashBinSel, true, false) != 0)
        fail("Prewrite boot to normal failed.");
    return 0;
}

int ProductionStepRuns::led(QFwUpdateThread& w)
{
    return w.write_flash_image(QFwUpdateThread::FlashImage::Led, w.job_.LedSel);
}

int ProductionStepRuns::pg(QFwUpdateThread& w)
{
    if (const int r = w.Pg_update()) {
        // On a line, the reason no serial was issued is the unit's message.
        if (!w.line_failure_.isEmpty())
            fail(w.line_failure_);
        return r;
    }
    const bool skip = !(w.job_.MenuPG & MenuPGBit::ForceDisconn);
    if (w.Change_Boot(BOOT_NORMAL, w.job_.FwFlashBinSel, skip, true) != 0)
        fail("Direct boot to flash disk failed.");
    return 0;
}

int ProductionStepRuns::cdrom(QFwUpdateThread& w)
{
    Dlist::DEVICE_INF* record = w.current_->record;
    bool cdrom = false;
    {
        DeviceHold hold(record);
        cdrom = hold.ok() && SptiUpdate().is_cdrom(*record);
    }
    if (cdrom && w.Change_Boot(BOOT_NORMAL, w.job_.FwFlashBinSel, true, true) != 0)
        fail("Direct boot to flash failed.");
    return w.Burn_iso();
}

// The format step's failure, under the name the log has always given it.
constexpr char kFormatDriveSource[] = "QFwUpdateThread::Format_drive";

int ProductionStepRuns::format(QFwUpdateThread& w)
{
    const QFwUpdateData& job = w.job_;
    w.use_disk_unit();
    if (w.Change_Boot(BOOT_NORMAL, job.FwFlashBinSel, true, true) != 0)
        fail("Direct boot to flash disk failed.");
    bool cleaned = false;
    if (w.clean_mbr(&cleaned) != 0)
        fail("Clean mbr failed.");
    if (cleaned && w.Change_Boot(BOOT_NORMAL, job.FwFlashBinSel, false, true) != 0)
        fail("Direct boot to flash failed.");
    const int r =
        w.format_ ? w.format_->format(w.current_->record, job.DiskPartition, job.DiskFormat, job.DiskVolLabel) : -1;
    if (r != 0) {
        LOG_AT(LOG_CRITICAL, kFormatDriveSource, "Error(%d)", r);
        return r;
    }
    w.advance_progress(1);
    return 0;
}

int ProductionStepRuns::mbr(QFwUpdateThread& w)
{
    w.use_disk_unit();
    if (w.Change_Boot(BOOT_NORMAL, w.job_.FwFlashBinSel, true, true) != 0)
        fail("Direct boot to flash disk failed.");
    return w.Write_mbr();
}

int ProductionStepRuns::preload(QFwUpdateThread& w)
{
    w.use_disk_unit();
    // The files go onto the unit's volume: the restart ends when the volume is mounted.
    w.boot_matcher_ = ReplugWaiter::same_volume;
    const int r = w.Change_Boot(BOOT_NORMAL, w.job_.FwFlashBinSel, true, true);
    w.boot_matcher_ = ReplugWaiter::same_unit;
    if (r != 0)
        fail("Direct boot to flash failed.");
    return w.Write_preload_files();
}

int ProductionStepRuns::custom(QFwUpdateThread& w) { return w.Custom_call(); }

int QFwUpdateThread::Custom_call()
{
    QString output;
    const int code = run_custom_call(job_.CustomCallSel, job_.csv.to_arguments(), &output, custom_timeout_ms_);
    LOG_AT(LOG_WARNING, kUpdateDeviceSingleSource, "%s (exitCode=%d) %s", text_of(job_.CustomCallSel).constData(), code,
           text_of(output).constData());
    advance_progress(code == 0 ? 1 : 0);
    return code;
}

uint32_t QFwUpdateThread::current_boot()
{
    DeviceHold hold(current_->record);
    if (!hold.ok())
        return 0;
    uint32_t mode = 0;
    SptiUpdate().get_bootmode(*current_->record, &mode);
    return mode;
}

constexpr char kChangeBootSource[] = "QFwUpdateThread::Change_Boot";

int QFwUpdateThread::Change_Boot(int target, const QString& image, bool skipIfCurrent, bool restart)
{
    const uint32_t mode = current_boot();
    if (static_cast<int>(mode) == target && skipIfCurrent)
        return 0;
    Dlist::DEVICE_INF* record = current_->record;
    DeviceHold hold(record);
    try {
        if (!hold.ok())
            fail("Open failed.");
        BootChange change;
        change.target = static_cast<uint32_t>(target);
        change.image = utf8(image);
        change.rewrite_boot_info = !skipIfCurrent;
        if (change.rewrite_boot_info && target == BOOT_NORMAL && !may_rewrite_boot_header(*record, image)) {
            // The bridge restarts into what its conf page names now.
            change.rewrite_boot_info = false;
            LOG_AT(LOG_WARNING, kChangeBootSource, "%s",
                   "The boot header is left as it is: the normal image is neither written by this run nor the one "
                   "the bridge boots.");
        }
        change.restart = restart;
        change.force_usb2 = (job_.MenuPG & MenuPGBit::DisconnForceUsb2) ? 1 : 0;
        // The wait is armed just before the restart is sent, so that a bridge that comes
        // back at once is not missed.
        change.before_restart = [this] { arm_boot_wait(); };
        StepFailure failure;
        if (change_boot(*record, change, &failure) != 0)
            fail(failure);
        if (restart) {
            hold.release();
            if (Wait_Boot_Ready(target, boot_wait_ms_) != 0)
                fail("Wait boot ready failed.");
        }
        return 0;
    } catch (const std::exception& e) {
        boot_ticket_.reset();
        log_failure(FailureLog(kChangeBootSource), e);
        return -1;
    }
}

void QFwUpdateThread::arm_boot_wait()
{
    if (replug_)
        boot_ticket_ = replug_->arm(*current_->record, boot_matcher_);
}

constexpr char kWaitBootReadySource[] = "QFwUpdateThread::Wait_Boot_Ready";

int QFwUpdateThread::Wait_Boot_Ready(int target, int milliseconds)
{
    try {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(milliseconds);
        if (!boot_ticket_.armed())
            arm_boot_wait();
        bool back = false;
        while (replug_ && !aborted_) {
            const std::optional<Dlist::DEVICE_INF> arrived = replug_->wait(boot_ticket_, deadline);
            if (!arrived)
                break;
            current_->record->copyUserData(*arrived, {Dlist::ROLE_DRIVE_PATH});
            // An arrival counts once the bridge can be opened under its path; an old one
            // that overtook the restart does not, and a later one may still come.
            DeviceHold probe(current_->record);
            if (probe.ok()) {
                back = true;
                break;
            }
        }
        boot_ticket_.reset();
        if (!back)
            fail(QStringLiteral("Device %1 connect timeout.").arg(QString::fromStdString(current_path())));
        const uint32_t mode = current_boot();
        if (static_cast<int>(mode) != target)
            fail(QStringLiteral("Not target boot mode. Current boot (%1), tar boot (%2).").arg(mode).arg(target));
        if (cmd_write_unlock() != 0)
            fail("Write unlock fail.");
        LOG_AT(LOG_DEBUG, kWaitBootReadySource, "%s", "Device connect back, diskready.");
        return 0;
    } catch (const std::exception& e) {
        boot_ticket_.reset();
        log_failure(FailureLog(kWaitBootReadySource), e);
        return -1;
    }
}

constexpr char kCmdWriteUnlockSource[] = "QFwUpdateThread::cmd_write_unlock";

int QFwUpdateThread::cmd_write_unlock()
{
    DeviceHold hold(current_->record);
    if (!hold.ok())
        return -1;
    const int r = unlock_flash(*current_->record);
    if (r != 0)
        LOG_AT(LOG_CRITICAL, kCmdWriteUnlockSource, "%s", "Command write unlock failed.");
    return r;
}

// The failures of the two image forms, each under the name the log has always given it.
constexpr char kUpdateBinarySource[] = "QFwUpdateThread::Update_binary";
constexpr char kLedUpdateSource[] = "QFwUpdateThread::led_update";

int QFwUpdateThread::write_flash_image(FlashImage form, const QString& image)
{
    const bool firmware = form == FlashImage::Firmware;
    // Each form's failure is logged under its own name.
    const FailureLog log = firmware ? FailureLog(kUpdateBinarySource, LOG_CRITICAL, "FwUpdate fail! ")
                                    : FailureLog(kLedUpdateSource, LOG_CRITICAL, "Led fail! ");
    Dlist::DEVICE_INF* record = current_->record;
    DeviceHold hold(record);
    try {
        if (!hold.ok())
            fail("Invalid dHandle.");
        qint64 reported = 0;
        const auto progress = [this, &reported](int32_t n) {
            reported += n;
            advance_progress(n);
        };
        // The firmware: unlock, save the parameter half, write the image, put the half
        // back. The LED image: unlock, write.
        StepFailure failure;
        const int32_t r = firmware ? write_firmware_keeping_pg(*record, utf8(image), progress, &failure)
                                   : write_led_image(*record, utf8(image), progress, &failure);
        if (r != 0)
            fail(failure);
        finish_image_progress(reported, image);
        return 0;
    } catch (const std::exception& e) {
        return log_failure(log, e);
    }
}

constexpr char kPgUpdateSource[] = "QFwUpdateThread::Pg_update";

int QFwUpdateThread::Pg_update()
{
    Dlist::DEVICE_INF* record = current_->record;
    DeviceHold hold(record);
    try {
        if (!hold.ok())
            fail("Invalid dHandle.");
        const std::string cfg = utf8(job_.CfgSel);
        const std::string fw = utf8(job_.FwFlashBinSel);
        std::vector<uint8_t> page(PG_PAGE_SIZE, 0);
        {
            // The cfg file and the serial number in it are shared by every worker of every
            // update: one worker at a time advances the number and builds its page from
            // the file. The device itself is written outside the lock.
            std::lock_guard<std::mutex> pg(pg_lock());
            int code = 0;
            std::string line_serial;  // the template of the serial the line gave, for the encoder
            if (job_.MenuPG & MenuPGBit::SerialInc) {
                // Parallel workers start from copies of one serial record: each first takes
                // the number the cfg file holds now, so every device gets a number of its
                // own. The record changes only once the file holds the new number.
                SerialNumber next = job_.panel.serial;
                PG reader;
                std::string stored;
                if (reader.read_stored_serial(cfg, &stored) && !stored.empty())
                    next.parse(stored);
                // On a line, the line database counts: the cfg is set to the number it
                // issued (the counter's template before, incremented once, as always). A
                // unit worked again gets the serial its board carries; the cfg stays.
                const QString before =
                    job_.line_db.isEmpty() ? QString() : allocate_line_serial(QString::fromStdString(next.cfg_text()));
                if (allocated_reused_) {
                    next.set_text(utf8(allocated_serial_));
                } else {
                    if (!job_.line_db.isEmpty())
                        next.parse(utf8(before));
                    if ((code = PG().serial_write_inc(cfg, next, 1)) != 0)
                        fail(QString::asprintf("[ERROR]Write configure inc serial failed. %d", code), code);
                }
                if (!allocated_serial_.isEmpty()) {
                    if (QString::fromStdString(next.text()) != allocated_serial_)
                        fail(QStringLiteral("The parameter page would not hold serial %1 the line issued (it counts "
                                            "%2); nothing is written.")
                                 .arg(allocated_serial_, QString::fromStdString(next.text())));
                    line_serial = next.cfg_text();
                }
                job_.panel.serial = next;
            }
            const uint32_t length = PG_PAGE_SIZE;
            PG encoder;
            // A serial of the line goes to the encoder as it is: the cfg file, which another
            // station sharing it may change at any time, is not read for it again.
            code = line_serial.empty() ? encoder.PGParam_Encode_Buf(cfg, page.data(), &length, fw)
                                       : encoder.PGParam_Encode_Buf(cfg, page.data(), &length, fw, line_serial);
            if (code != 0)
                fail(QString::asprintf("[ERROR]Read pg failed. %d", code), code);
            if (!allocated_serial_.isEmpty()) {
                // The board gets the serial the line issued, or nothing.
                SerialNumber encoded;
                encoded.parse(encoder.PGParam_GetText(PG_TAG_SERIAL));
                if (QString::fromStdString(encoded.text()) != allocated_serial_)
                    fail(QStringLiteral("The parameter page would not hold serial %1 the line issued (the cfg holds "
                                        "%2); nothing is written.")
                             .arg(allocated_serial_, QString::fromStdString(encoded.text())));
            }
        }
        StepFailure failure;
        const bool uuid = job_.MenuPG & MenuPGBit::WriteUuid;
        if (write_param_page(*record, page.data(), PG_PAGE_SIZE, uuid, &failure) != 0)
            fail(failure.message.c_str(), failure.status);
        pg_written_ = true;
        if (!allocated_serial_.isEmpty() && !allocated_reused_) {
            // The board carries the serial from now on, whatever comes after: written, in
            // the journal before anything else, then on the line.
            QString error;
            if (!line_client_->finish_serial(allocated_serial_, QStringLiteral("written"), &error))
                LOG_AT(LOG_CRITICAL, kPgUpdateSource, "%s", error.toUtf8().constData());
        }
        hold.release();
        advance_progress(1);
        return 0;
    } catch (const std::exception& e) {
        const std::string lead = current_path() + " ";
        return log_failure(FailureLog(kPgUpdateSource, LOG_CRITICAL, lead.c_str()), e);
    }
}

// ---- Media steps ----

constexpr char kBurnIsoSource[] = "QFwUpdateThread::Burn_iso";

int QFwUpdateThread::Burn_iso()
{
    Dlist::DEVICE_INF* record = current_->record;
    DeviceHold hold(record);
    try {
        if (!hold.ok())
            fail("Invalid dHandle.");
        const QByteArray& extra = job_.panel.extraBytes;
        if (!job_.panel.extraPresent || extra.size() < 5)
            fail("Configure doesn't contain \"CDROM_CFG\" info.");
        const uint32_t address = load_le32(reinterpret_cast<const uint8_t*>(extra.constData()) + 1);
        // An empty image would pass with nothing written.
        const QString problem = check_iso_image(job_.IsoSel);
        if (!problem.isEmpty())
            fail(problem);
        // Unlock, size the flash, refuse an image that does not fit from its address on,
        // write.
        StepFailure failure;
        if (write_cdrom_image(
                *record, utf8(job_.IsoSel), address, [this](int32_t n) { advance_progress(n); }, current_path(),
                &failure) != 0)
            fail(failure);
        return 0;
    } catch (const std::exception& e) {
        return log_failure(FailureLog(kBurnIsoSource, LOG_CRITICAL, "Img burn failed. "), e);
    }
}

constexpr char kWritePreloadFilesSource[] = "QFwUpdateThread::Write_preload_files";

int QFwUpdateThread::Write_preload_files()
{
    try {
        const QString source = QFileInfo(job_.PreloadSel).absoluteFilePath();
        const QString letter = volume_of_current();
        const QString root = letter + QLatin1Char('/');
        if (!QFileInfo(root).isDir())
            fail(QStringLiteral("%1 does not exists.").arg(root));
        if (!QFileInfo(source).isDir())
            fail(QStringLiteral("%1 does not exists.").arg(source));
        const QDir from(source);
        QDirIterator it = preload_walk(source);
        while (it.hasNext()) {
            const QString entry = it.next();
            const QFileInfo info = it.fileInfo();
            const QString target = root + from.relativeFilePath(entry);
            if (info.isDir()) {
                if (!QDir().mkpath(target))
                    fail(QStringLiteral("Create %1 failed.").arg(target));
            } else {
                const QString parent = QFileInfo(target).absolutePath();
                if (!QFileInfo(parent).isDir() && !QDir().mkpath(parent))
                    fail(QStringLiteral("Create %1 failed.").arg(parent));
                if (QFileInfo::exists(target) || QFileInfo(target).isSymLink())
                    QFile::remove(target);
                if (!QFile::copy(entry, target))
                    fail(QStringLiteral("Copy %1 -> %2 failed.").arg(entry, target));
            }
            advance_progress(1);
        }
        return 0;
    } catch (const std::exception& e) {
        return log_failure(FailureLog(kWritePreloadFilesSource, LOG_CRITICAL, "Write preload files failed. "), e);
    }
}

int QFwUpdateThread::run_custom_call(const QString& program, const QStringList& arguments, QString* output,
                                     int timeout_ms)
{
    QString local;
    QString& out = output ? *output : local;
    // The selected file itself, never a namesake found along the search path, in the
    // folder that holds it. The platform runs it with its arguments as a list (no shell)
    // together with whatever it starts, all of which ends at the time limit; the limit
    // counts from the start, whatever the program prints meanwhile, and what it prints is
    // kept up to 1 MiB a channel, so that a program that prints without end neither fills
    // memory nor keeps the call going.
    const QFileInfo info(program);
    platform::ProgramRequest request;
    request.kind = platform::ProgramKind::kChosenPath;
    request.program = program.isEmpty() ? std::string() : native_bytes(info.absoluteFilePath(), true);
    request.folder = program.isEmpty() ? std::string() : native_bytes(info.absolutePath(), true);
    for (const QString& argument : arguments)
        request.arguments.push_back(native_bytes(argument, false));
    request.timeout_ms = static_cast<uint32_t>(timeout_ms > 0 ? timeout_ms : 0);
    request.output_limit = 1u << 20;
    platform::ProgramResult result;
    if (platform::backend().run_program(request, &result) != 0) {
        out += QStringLiteral("Failed to start ") + program + QStringLiteral(" .");
        return -1;
    }
    if (!result.timed_out && !result.lost) {
        out += QLatin1Char('\n') + local_text(result.output);
        out += QLatin1Char('\n') + local_text(result.errors);
        // A program that crashed or was killed failed, whatever its exit code reads.
        return result.crashed ? -1 : result.exit_code;
    }
    if (result.timed_out)
        out += QLatin1Char('\n') + program + QStringLiteral(" timeout.");
    else
        out += QLatin1Char('\n') + program + QStringLiteral(" failed to finish.");
    out += QLatin1Char('\n') + program + QStringLiteral("Errors:\n") + local_text(result.errors);
    return -1;
}

// ---- CSV row ----

void QFwUpdateThread::csv_set_start_fields()
{
    CSVRow& row = job_.csv;
    QString version;
    {
        DeviceHold hold(current_->record);
        std::string text;
        if (hold.ok() && SptiUsb().get_fw_version(*current_->record, &text) == 0)
            version = QString::fromStdString(text);
    }
    row.setValue(CSV_FWVER_DEVICE, version);
    row.setValue(CSV_DEVICE_PATH, QString::fromStdString(current_path()));
    row.setValue(CSV_DATE, now_text("yyyy/MM/dd"));
    row.setValue(CSV_DATETIME_START, now_text("yyyy/MM/dd HH:mm:ss"));
    row.setValue(CSV_DATETIME_END, QString());
    row.setValue(CSV_PRODUCT, job_.panel.product);
    row.setValue(CSV_SERIALNUM, QString::fromStdString(job_.panel.serial.text()));
    row.setValue(CSV_FWVER_MP, QStringLiteral("0"));
    row.setValue(CSV_USB_SPEED, QString());
    for (quint32 bit = CSV_RESULT_FW; bit <= CSV_RESULT_CUSTOMCALL; bit <<= 1)
        row.setValue(bit, QString());
}

void QFwUpdateThread::csv_set_result_fields()
{
    CSVRow& row = job_.csv;
    // Without a normal image there is no version to read (and nothing to log about it).
    std::string version;
    row.setValue(CSV_FWVER_MP, !job_.FwFlashBinSel.isEmpty() &&
                                       SptiUpdate::get_bin_version_str(utf8(job_.FwFlashBinSel), version) == 0
                                   ? QString::fromStdString(version)
                                   : QString());
    row.setValue(CSV_DATETIME_END, now_text("yyyy/MM/dd HH:mm:ss"));
    // The path the unit has now (restarts change it), as the result names it.
    row.setValue(CSV_DEVICE_PATH, QString::fromStdString(current_path()));
    row.setValue(CSV_SERIALNUM, serial_written());
    // Each step's column: "N/A" when it is not selected, else "Pass" or "Fail" by its result.
    for (const ProductionStep& step : kProductionSteps) {
        if (!step.csv_column)
            continue;
        QString text = QStringLiteral("N/A");
        if (job_.MenuUpdate & step.step)
            text = (job_.step_results & step.result) ? QStringLiteral("Pass") : QStringLiteral("Fail");
        row.setValue(step.csv_column, text);
    }
}

void QFwUpdateThread::csv_set_device_fields(const FLASH_INF& info)
{
    job_.csv.setValue(CSV_DEVICE_PATH, QString::fromStdString(current_path()));
    job_.csv.setValue(CSV_USB_SPEED, QString::fromStdString(info.usb_speed));
    job_.csv.setValue(CSV_PRODUCT, QString::fromStdString(info.get_param_text(PG_TAG_PRODUCT)));
    job_.csv.setValue(CSV_SERIALNUM, QString::fromStdString(info.get_param_text(PG_TAG_SERIAL)));
}

// ---- Device information ----

void QFwUpdateThread::read_device_info(FLASH_INF* info)
{
    qQuiry_device query;
    query.Quiry_all_wrap(current_->record, *info);
}

QString QFwUpdateThread::volume_of_current()
{
    FLASH_INF info;
    qQuiry_device().Quiry_Volume_Info(current_path(), info);
    return QString::fromStdString(info.drive_letter);
}

constexpr char kCleanMbrSource[] = "QFwUpdateThread::clean_mbr";

int QFwUpdateThread::clean_mbr(bool* cleaned, bool* msid_refused)
{
    *cleaned = false;
    if (msid_refused)
        *msid_refused = false;
    Dlist::DEVICE_INF* record = current_->record;
    DeviceHold hold(record);
    // The drive is cleaned when it shows a shadow MBR (enabled or done): then the host
    // sees that image instead of the disk, and a new image could not be set up over it.
    // A drive in its factory state, or without Opal, is left alone.
    OpalSed sed;
    bool in_use = false;
    bool refused = false;
    const bool answered = hold.ok() && sed.mbr_in_use(*record, &in_use, &refused) == 0;
    // A drive with an owner of its own refuses the MSID; each further try with it counts
    // toward the drive's lockout, so it is not sent again.
    if (answered && refused && msid_refused)
        *msid_refused = true;
    if (!answered || !in_use) {
        LOG_AT(LOG_WARNING, kCleanMbrSource, "%s", "Disk not support opal or mbr is not enabled.");
        return 0;
    }
    if (refused) {
        LOG_AT(LOG_CRITICAL, kCleanMbrSource, "%s", kMsidRefused);
        return -1;
    }
    const int32_t result = sed.mbr_clean_with_msid(*record);
    *cleaned = result == 0;
    return result;
}

constexpr char kWriteMbrSource[] = "QFwUpdateThread::Write_mbr";

int QFwUpdateThread::Write_mbr()
{
    try {
        // An image that would be refused is refused before the drive is cleaned.
        const QString problem = check_shadow_mbr_image(job_.ImgSel);
        if (!problem.isEmpty())
            fail(problem);
        bool cleaned = false;
        bool msid_refused = false;
        const int r = clean_mbr(&cleaned, &msid_refused);
        if (r != 0)
            fail(QStringLiteral("Clean mbr failed. %1").arg(r));
        if (msid_refused)
            fail(kMsidRefused);
        Dlist::DEVICE_INF* record = current_->record;
        DeviceHold hold(record);
        if (!hold.ok())
            fail("Invalid dHandle.");
        SptiUpdate up;
        if (up.hwdma_set_enable(*record, 0) != 0)
            fail("Stop hw dma failed.");
        uint32_t bufsize = 0;
        if (const int32_t b = up.get_fw_max_bufSize(*record, &bufsize))
            fail(QStringLiteral("Get max bufsize failed. %1").arg(b));
        MbrWriteStep step = MbrWriteStep::None;
        const int32_t written = OpalSed().mbr_write_image(
            *record, utf8(job_.ImgSel), [this](uint32_t n) { advance_progress(n); }, &step);
        switch (step) {
        case MbrWriteStep::None:
            if (written != 0)
                fail("Opal write mbr failed");
            break;
        case MbrWriteStep::Size:
            fail(QFileInfo::exists(job_.ImgSel) ? "Mbr write init failed." : "Unable to open file for read");
        case MbrWriteStep::Init:
            fail("Mbr write init failed.");
        case MbrWriteStep::Open:
            fail("Unable to open file for read");
        case MbrWriteStep::Read:
            fail("File read error.");
        case MbrWriteStep::Chunk:
            fail("Opal write mbr failed");
        case MbrWriteStep::Done:
            fail("Opal mbr done failed.");
        }
        return 0;
    } catch (const std::exception& e) {
        return log_failure(FailureLog(kWriteMbrSource, LOG_CRITICAL, "Update mbr failed. "), e);
    }
}
