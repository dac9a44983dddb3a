// The production sequence on simulated bridges: serial and parallel runs, boot changes
// and waits, the parameter page and its serial numbers, results, progress and statuses.
#include "engine_fixture.h"

#include <QFile>
#include <QThread>
#include <QTimer>

#include <atomic>
#include <memory>
#include <optional>

#include "bridge/pg.h"
#include "journal.h"
#include "replugwaiter.h"
#include "protocol/protocol.h"

using namespace enginetest;

namespace {

class UpdateRun : public EngineTest {};

TEST_F(UpdateRun, ParallelRunOfThreeBridgesPassesEachWithItsOwnSerial)
{
    for (int i = 0; i < 3; ++i)
        plug();
    const std::vector<uint8_t> pg_before = param_page(0);
    const RunLog r = run(default_job());

    EXPECT_EQ(r.started, 1);
    EXPECT_EQ(r.finished_signals, 1);
    ASSERT_EQ(r.passes.size(), 3u);
    ASSERT_EQ(r.results.size(), 3u);
    std::set<QString> serials;
    for (int d = 0; d < 3; ++d) {
        const UpdateDeviceResult* res = r.result_of(d);
        ASSERT_NE(res, nullptr);
        EXPECT_TRUE(res->pass) << res->reason.toStdString();
        EXPECT_EQ(res->step_results, 0x05u);
        serials.insert(res->serial);
        EXPECT_EQ(r.statuses.at(d), (std::vector<QString>{"WAITING", "UPDATING", "PASS"}));
        const qint64 total = qint64(normal_bytes.size()) + qint64(golden_bytes.size()) + 1;
        EXPECT_EQ(r.progress.at(d).second, total);
        EXPECT_EQ(r.progress.at(d).first, qint64(0x9000 + 4096 + 0x5000 + 4096 + 1));
        EXPECT_EQ(bridges[d]->boot_mode(), sim::BootMode::Normal);
        EXPECT_EQ(bridges[d]->running_version().major, 4);
    }
    EXPECT_EQ(serials, (std::set<QString>{"SN0002", "SN0003", "SN0004"}));
    EXPECT_EQ(cfg_serial(), "SN+0004");
    EXPECT_EQ(LogCapture::count("[CRITICAL]"), 0u);
    (void)pg_before;
}

TEST_F(UpdateRun, SerialRunUpdatesOneAfterAnotherWithTheSameNumbers)
{
    for (int i = 0; i < 3; ++i)
        plug();
    QFwUpdateData job = default_job();
    job.MenuUpdate &= ~MenuUpdateBit::Parallel;
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 3u);
    for (int d = 0; d < 3; ++d) {
        EXPECT_EQ(r.results[d].device, d);  // in selection order
        EXPECT_TRUE(r.results[d].pass) << r.results[d].reason.toStdString();
    }
    EXPECT_EQ(r.results[0].serial, "SN0002");
    EXPECT_EQ(r.results[1].serial, "SN0003");
    EXPECT_EQ(r.results[2].serial, "SN0004");
    EXPECT_EQ(r.finished_signals, 1);
    // Every device was sized (WAITING) before the first was updated.
    EXPECT_EQ(r.statuses.at(2).front(), "WAITING");
}

TEST_F(UpdateRun, EmptySelectionStartsAndFinishes)
{
    for (quint32 mode : {0x503u, 0x502u}) {
        QFwUpdateData job = default_job();
        job.MenuUpdate = mode;
        current = RunLog();
        session->start_update(Dlist::DLIST_SEL(), job);
        ASSERT_TRUE(spin_until([this] { return current.finished; }, 10000)) << mode;
        EXPECT_EQ(current.started, 1);
        EXPECT_EQ(current.finished_signals, 1);
        EXPECT_TRUE(current.results.empty());
    }
}

TEST_F(UpdateRun, NothingSelectedUpdatesNothingAndStillFinishes)
{
    plug();
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x3;
    const RunLog r = run(job);
    EXPECT_TRUE(r.passes.empty());
    EXPECT_TRUE(r.results.empty());
    EXPECT_TRUE(r.statuses.empty());
    EXPECT_EQ(bridges[0]->restart_count(), 0u);
}

}  // namespace

namespace {

TEST_F(UpdateRun, BlankBoardInRomModeGetsGoldenAndNormalFirmware)
{
    sim::BridgeConfig rom;
    rom.initial_mode = sim::BootMode::Rom;
    plug(rom);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(bridges[0]->boot_mode(), sim::BootMode::Normal);
    EXPECT_EQ(bridges[0]->running_version().major, 4);
}

}  // namespace

namespace {

TEST_F(UpdateRun, DeviceAlreadyInGoldenModeSkipsTheGoldenWriteAndItsRestart)
{
    sim::BridgeConfig gold;
    gold.initial_mode = sim::BootMode::Golden;
    plug(gold);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    // Only the normal image is counted and written; the golden region stays blank.
    EXPECT_EQ(r.progress.at(0).second, qint64(normal_bytes.size()) + 1);
    EXPECT_EQ(bridges[0]->flash(kGoldenAt, 16), std::vector<uint8_t>(16, 0xFF));
    // No restart for the golden switch: only the one after the parameter page.
    EXPECT_EQ(bridges[0]->restart_count(), 1u);
    EXPECT_EQ(bridges[0]->boot_mode(), sim::BootMode::Normal);
}

TEST_F(UpdateRun, BridgeThatReturnsUnderANewNumberIsFollowed)
{
    plug();
    const std::string before = path_of(0);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass);
    EXPECT_EQ(bridges[0]->restart_count(), 2u);
    EXPECT_NE(r.results[0].path.toStdString(), before);
    EXPECT_EQ(r.results[0].path.toStdString(), path_of(0));
    EXPECT_EQ(records[0].userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), path_of(0));
}

TEST_F(UpdateRun, AnotherBridgesArrivalDoesNotEndTheWait)
{
    plug();
    set_boot_wait(500);
    feed_arrivals = false;
    // Only a stranger comes back, over and over.
    QTimer stranger;
    QObject::connect(&stranger, &QTimer::timeout, [this] {
        Dlist::DEVICE_INF other;
        other.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE90"));
        other.setUserData(Dlist::ROLE_IC_UUID, uint32_t(0xDEAD0001));
        other.setUserData(Dlist::ROLE_TRACK_ID, uint32_t(7));
        session->deliver_arrival(other);
    });
    stranger.start(20);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "Direct boot to golden/rom failed.");
    EXPECT_TRUE(LogCapture::contains("connect timeout."));
    // The record kept its own path.
    EXPECT_EQ(records[0].userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, "").find("PHYSICALDRIVE90"),
              std::string::npos);
    // The controller's replug waiter dropped the stranger and said so, naming it.
    EXPECT_TRUE(LogCapture::contains(
        "\\\\.\\PHYSICALDRIVE90 (unique id 0xDEAD0001, track id 0x00000007) matches no restart waited for"));
}

// The controller's thread writes the station journal; a restarted bridge reaches its boot
// wait without waiting for that thread.
TEST_F(UpdateRun, ARestartReachesItsWaitWhileTheControllersThreadIsBusy)
{
    const std::shared_ptr<ReplugWaiter> waiter = session->controller()->replug_waiter();
    Dlist::DEVICE_INF unit;
    unit.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE5"));
    unit.setUserData(Dlist::ROLE_IC_UUID, uint32_t(0x1234));
    const ReplugWaiter::Ticket ticket = waiter->arm(unit, ReplugWaiter::same_unit);
    // Shared with the blocking call: it may start only after the test has ended.
    const auto release = std::make_shared<std::atomic<bool>>(false);
    QMetaObject::invokeMethod(
        session->controller(),
        [release] {
            while (!*release)
                QThread::msleep(5);
        },
        Qt::QueuedConnection);
    Dlist::DEVICE_INF back = unit;
    back.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE6"));
    session->deliver_arrival(back);
    const std::optional<Dlist::DEVICE_INF> arrived =
        waiter->wait(ticket, std::chrono::steady_clock::now() + std::chrono::seconds(5));
    *release = true;
    ASSERT_TRUE(arrived.has_value()) << "the arrival waited for the controller's thread";
    EXPECT_EQ(arrived->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), "\\\\.\\PHYSICALDRIVE6");
}

TEST_F(UpdateRun, ArrivalWhileNobodyWaitsIsIgnored)
{
    plug();
    Dlist::DEVICE_INF same = records[0];
    session->deliver_arrival(same);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass);
}

TEST_F(UpdateRun, SixteenParallelDevicesGetSixteenDistinctSerials)
{
    for (int i = 0; i < 16; ++i)
        plug();
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 16u);
    std::set<QString> serials;
    for (const UpdateDeviceResult& res : r.results) {
        EXPECT_TRUE(res.pass) << res.reason.toStdString();
        serials.insert(res.serial);
    }
    EXPECT_EQ(serials.size(), 16u);
    EXPECT_EQ(*serials.begin(), "SN0002");
    EXPECT_EQ(*serials.rbegin(), "SN0017");
    EXPECT_EQ(cfg_serial(), "SN+0017");
    // Each bridge's page carries the serial its result names.
    for (const UpdateDeviceResult& res : r.results) {
        const std::vector<uint8_t> conf = bridges[static_cast<size_t>(res.device)]->conf_page();
        FLASH_INF info;
        ASSERT_EQ(info.Decode_Buf_FlashInf(conf.data() + 2048, 2048, conf.data(), 96), 0);
        EXPECT_EQ(info.get_param_text(PG_TAG_SERIAL), res.serial.toStdString());
    }
}

TEST_F(UpdateRun, PgWriteFailureAfterTheIncrementKeepsTheAdvancedSerial)
{
    plug();
    preinstall_normal(0);
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x400;
    bridges[0]->add_fault(sim::Fault::status_always(VND_WRITE, SUB_WRITE_DATA, 2));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(cfg_serial(), "SN+0002");
    // The number is spent, but the unit never got it: its result names no serial.
    EXPECT_EQ(r.results[0].serial, "");
}

TEST_F(UpdateRun, PgFailureBeforeTheIncrementLeavesTheSerialAlone)
{
    plug();
    preinstall_normal(0);
    cfg_extra = "";
    make_inputs();
    write_file(cfg, "VID = 0x1234\nPRODUCT = \"QX5840\"\nSERIAL = 41\n");  // a number, not a template
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x400;
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_TRUE(r.results[0].reason.startsWith("Pg failed. (code: -2)")) << r.results[0].reason.toStdString();
    EXPECT_EQ(r.results[0].serial, "");
    EXPECT_NE(read_file(cfg).find("SERIAL = 41"), std::string::npos);
}

TEST_F(UpdateRun, PgOptionsWriteTheUniqueIdAndRestartAtUsb2)
{
    plug();
    preinstall_normal(0);
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x400;
    job.MenuPG = MenuPGBit::SerialInc | MenuPGBit::ForceDisconn | MenuPGBit::WriteUuid | MenuPGBit::DisconnForceUsb2;
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    int written = 0;
    for (uint16_t i = 0; i < EFUSE_USER_UUID_LENGTH; ++i)
        written += bridges[0]->efuse(static_cast<uint16_t>(EFUSE_USER_UUID_OFFSET + i)) != 0;
    EXPECT_GT(written, 0) << "no unique id in the e-fuse";
    EXPECT_EQ(bridges[0]->restart_count(), 1u);
    ASSERT_EQ(r.infos.size(), 1u);
    EXPECT_EQ(r.infos[0].usb_speed, "480 Mbps");

    // A second unique id cannot go into the written e-fuse: the PG step fails with its message.
    LogCapture::clear();
    const RunLog again = run(job);
    ASSERT_EQ(again.results.size(), 1u);
    EXPECT_FALSE(again.results[0].pass);
    EXPECT_TRUE(LogCapture::contains("[ERROR]Write Efuse(UUID) Failed."));
}

TEST_F(UpdateRun, VanishedImagesFailEveryDeviceBeforeAnyIsTouched)
{
    plug();
    plug();
    QFwUpdateData job = default_job();
    job.FwGoldenBinSel = QString::fromStdString(scratch->file("gone-golden.bin"));
    job.FwFlashBinSel = QString::fromStdString(scratch->file("gone-normal.bin"));
    job.MenuUpdate = 0x103;  // firmware with golden only: every counted file is gone
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 2u);
    for (const UpdateDeviceResult& res : r.results) {
        EXPECT_FALSE(res.pass);
        EXPECT_TRUE(res.reason.startsWith("No firmware bin file. (")) << res.reason.toStdString();
        EXPECT_EQ(r.statuses.at(res.device), (std::vector<QString>{"WAITING", "UPDATING", "FAIL"}));
        EXPECT_EQ(r.progress.at(res.device).second, 0);
        EXPECT_EQ(bridges[static_cast<size_t>(res.device)]->restart_count(), 0u);
        EXPECT_EQ(bridges[static_cast<size_t>(res.device)]->flash_bytes_programmed(), 0u);
    }
}

TEST_F(UpdateRun, CustomCallRunsAfterAFailureAndTheDeviceStaysFailed)
{
    plug();
    // Records its working folder and its arguments, a line each, in record.txt.
    const std::string program = testutil::test_program_as(scratch->path(), "record");
    const std::string first_path = path_of(0);
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x8503;
    job.CustomCallSel = QString::fromStdString(program);
    bridges[0]->add_fault(sim::Fault::status_always(VND_WRITE, SUB_WRITE_DATA, 2));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].step_results & 0x80, 0u);
    const std::string args = read_file(scratch->file("record.txt"));
    // Working folder, then seventeen arguments in column order.
    EXPECT_EQ(args.substr(0, args.find('\n')), testutil::native_path(scratch->path().string()));
    EXPECT_NE(args.find("--device_path=\"" + first_path + "\"\n"), std::string::npos) << args;
    EXPECT_NE(args.find("--result_fw=\"Fail\"\n--result_led=\"N/A\"\n--result_pg=\"Fail\""), std::string::npos);
    EXPECT_NE(args.find("--result_customcall=\"Fail\""), std::string::npos);
    EXPECT_EQ(std::count(args.begin(), args.end(), '\n'), 18);
    EXPECT_TRUE(LogCapture::contains("(exitCode=0)"));
    EXPECT_TRUE(LogCapture::contains("to-stderr"));
}

TEST_F(UpdateRun, CustomCallThatFailsHangsOrIsMissingFailsTheDevice)
{
    plug();
    // Short for the program that hangs, long enough for the others to start and end.
    set_custom_timeout(2000);
    const struct {
        const char* what;
        std::string program;
        const char* log;
    } cases[] = {
        {"exit code", testutil::test_program_as(scratch->path(), "exit-3"), "(exitCode=3)"},
        {"hangs", testutil::test_program_as(scratch->path(), "hang"), " timeout."},
        {"crashes", testutil::test_program_as(scratch->path(), "crash"), "(exitCode=-1)"},
        {"missing", scratch->file("no-such-program"), "Failed to start "},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        QFwUpdateData job = default_job();
        job.MenuUpdate = 0x8000;
        job.CustomCallSel = QString::fromStdString(c.program);
        QElapsedTimer t;
        t.start();
        const RunLog r = run(job);
        EXPECT_LT(t.elapsed(), 10000);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_FALSE(r.results[0].pass);
        EXPECT_TRUE(LogCapture::contains(c.log));
    }
}

TEST_F(UpdateRun, CustomCallThatHangsIsKilledWithWhatItStarted)
{
    plug();
    // Time enough for it to start its own child first, on a slow system too.
    set_custom_timeout(3000);
    QFwUpdateData job = default_job();
    job.MenuUpdate = 0x8000;
    job.CustomCallSel = QString::fromStdString(testutil::test_program_as(scratch->path(), "spawn-hang"));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_TRUE(LogCapture::contains(" timeout."));
    const long program = testutil::pid_in(scratch->file("spawn-hang.pid"));
    const long child = testutil::pid_in(scratch->file("grandchild.pid"));
    ASSERT_GT(program, 0);
    ASSERT_GT(child, 0);
    EXPECT_TRUE(testutil::process_ends(program));
    EXPECT_TRUE(testutil::process_ends(child)) << "the program's own child still runs";
}

TEST_F(UpdateRun, CsvRecordNamesEveryStepResult)
{
    plug();
    QFwUpdateData job = default_job();
    job.MenuOthers = MenuOthersBit::CsvEnable;
    job.CSVKeys = CSV_ALL_COLUMNS;
    bridges[0]->add_fault(sim::Fault::status_always(VND_WRITE, SUB_WRITE_DATA, 2));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    // The PG step did not run and the unit holds no serial: its record goes to the file
    // of units without one, never to the file of the serial the next unit gets.
    EXPECT_EQ(r.results[0].serial, "");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(scratch->file("csv_log/SN0001.csv"))));
    const std::string text = read_file(scratch->file("csv_log/no_serial.csv"));
    ASSERT_FALSE(text.empty());
    const std::string values = text.substr(text.find('\n') + 1);
    EXPECT_NE(values.find(testutil::native_text(",Fail,N/A,Fail,N/A,N/A,N/A,N/A,N/A\n")), std::string::npos) << values;
    EXPECT_NE(values.find(",4.2.3."), std::string::npos) << values;  // the normal image's version
}

// Each step's result lands in its own column, also where the order of the columns is not
// the order of the steps (the MBR step comes before the preload step, its column after).
TEST_F(UpdateRun, EachStepsResultLandsInItsOwnColumn)
{
    const struct {
        quint32 step;
        const char* results;  // fw, led, pg, cdrom, format, preload, mbr, custom
    } cases[] = {
        {MenuUpdateBit::StepMbr, "N/A,N/A,N/A,N/A,N/A,N/A,Fail,N/A"},
        {MenuUpdateBit::StepPreload, "N/A,N/A,N/A,N/A,N/A,Fail,N/A,N/A"},
        {MenuUpdateBit::StepLed, "N/A,Fail,N/A,N/A,N/A,N/A,N/A,N/A"},
    };
    plug();
    const QString folder = QString::fromStdString(scratch->file("csv_log"));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.results);
        QDir(folder).removeRecursively();
        QFwUpdateData job = default_job();
        // Its file is missing: the step fails.
        job.MenuUpdate = MenuUpdateBit::Parallel | c.step;
        job.MenuOthers = MenuOthersBit::CsvEnable;
        job.CSVKeys = CSV_ALL_COLUMNS & ~(CSV_RESULT_FW - 1);
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_FALSE(r.results[0].pass);
        const QStringList files = QDir(folder).entryList(QDir::Files);
        ASSERT_EQ(files.size(), 1) << files.join(',').toStdString();
        const std::string text = read_file((folder + '/' + files[0]).toStdString());
        EXPECT_EQ(text.substr(text.find('\n') + 1), testutil::native_text(std::string(c.results) + "\n")) << text;
    }
}

TEST_F(UpdateRun, CsvOffWritesNothing)
{
    plug();
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(QDir(QString::fromStdString(scratch->file("csv_log"))).exists());
}

TEST_F(UpdateRun, SecondStartWhileWorkersRunIsRefused)
{
    plug();
    set_boot_wait(800);
    bridges[0]->set_restart_fault(sim::RestartFault{true, {}});
    current = RunLog();
    session->start_update(selection(), default_job());
    session->start_update(selection(), default_job());
    spin_until([this] { return current.finished; }, 20000);
    EXPECT_EQ(current.refused, 1);
    EXPECT_EQ(current.started, 1);
    EXPECT_EQ(current.results.size(), 1u);
    EXPECT_TRUE(LogCapture::contains("the request is refused"));
}

TEST_F(UpdateRun, DestroyingTheControllerEndsAWaitAndJoinsItsWorkers)
{
    plug();
    set_boot_wait(60000);
    bridges[0]->set_restart_fault(sim::RestartFault{true, {}});
    session->start_update(selection(), default_job());
    spin_until([this] { return bridges[0]->restart_count() > 0; }, 10000);
    QThread::msleep(50);
    QElapsedTimer t;
    t.start();
    session.reset();
    controller = nullptr;
    EXPECT_LT(t.elapsed(), 10000);
}

}  // namespace

namespace {

// ---- Nothing is touched until every file the run uses is known good ----

class SafeRun : public EngineTest {
protected:
    // The CSV record of a file under csv_log: its header's columns and its value rows.
    static std::vector<QStringList> csv_rows(const std::string& path)
    {
        std::vector<QStringList> rows;
        const QString text = QString::fromStdString(read_file(path));
        for (const QString& line : text.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
            rows.push_back(line.split(QLatin1Char(',')));
        return rows;
    }
};

TEST_F(SafeRun, BadImagesFailEveryBridgeBeforeAnyIsRestarted)
{
    plug();
    plug();
    make_inputs();
    std::vector<uint8_t> truncated = normal_bytes;
    truncated.resize(truncated.size() - 100);
    std::vector<uint8_t> corrupt = normal_bytes;
    corrupt[6000] ^= 0x40;
    const struct {
        const char* name;
        std::vector<uint8_t> normal;
        std::vector<uint8_t> golden;
        const char* reason;
    } cases[] = {
        {"truncated normal", truncated, golden_bytes, "is cut short"},
        {"corrupt normal", corrupt, golden_bytes, "is damaged: its CRC does not match."},
        {"golden as normal", golden_bytes, golden_bytes, "is no normal firmware image."},
        {"normal as golden", normal_bytes, normal_bytes, "is no golden firmware image."},
        {"LED image as normal", led_image(4096), golden_bytes, "is no normal firmware image."},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        QFwUpdateData job = default_job();
        job.FwFlashBinSel = QString::fromStdString(write_inputs_file("bad-normal.bin", c.normal));
        job.FwGoldenBinSel = QString::fromStdString(write_inputs_file("bad-golden.bin", c.golden));
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 2u);
        for (const UpdateDeviceResult& res : r.results) {
            EXPECT_FALSE(res.pass);
            EXPECT_TRUE(res.reason.contains(QLatin1String(c.reason))) << res.reason.toStdString();
            EXPECT_EQ(res.serial, "");
        }
        for (const auto& b : bridges) {
            EXPECT_EQ(b->restart_count(), 0u);
            EXPECT_EQ(b->flash_bytes_programmed(), 0u);
            EXPECT_EQ(b->boot_mode(), sim::BootMode::Normal);
        }
        EXPECT_EQ(cfg_serial(), serial_template) << "a serial was spent";
    }
    // An LED image that is not one, and one whose file is shorter than its header says.
    std::vector<uint8_t> short_led = led_image(8192);
    short_led.resize(5000);
    for (const auto& led : {normal_bytes, short_led}) {
        QFwUpdateData job = default_job();
        job.MenuUpdate = MenuUpdateBit::StepLed;
        job.LedSel = QString::fromStdString(write_inputs_file("bad.led", led));
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 2u);
        EXPECT_FALSE(r.results[0].pass);
        EXPECT_TRUE(r.results[0].reason.startsWith("The LED image")) << r.results[0].reason.toStdString();
        EXPECT_EQ(bridges[0]->flash_bytes_programmed(), 0u);
    }
}

TEST_F(SafeRun, AnImageTooBigForTheFlashIsRefusedBeforeTheRestart)
{
    sim::BridgeConfig small;
    small.flash_id = 0x00EF4014;  // capacity code 0x14: 1 MiB, below the normal image's place
    small.flash_size = 1u << 20;
    plug(small);
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_TRUE(r.results[0].reason.contains("does not fit the flash of")) << r.results[0].reason.toStdString();
    EXPECT_EQ(bridges[0]->restart_count(), 0u);
    EXPECT_EQ(bridges[0]->flash_bytes_programmed(), 0u);
}

// The PG step's forced disconnection rewrites the boot header only from an image this run
// wrote or the one the bridge boots; another image would send the bridge into its ROM
// loader. Without a normal image the job is refused before any serial is spent.
TEST_F(SafeRun, APgRestartRewritesTheBootHeaderOnlyFromAnImageItCanStandBehind)
{
    plug();
    preinstall_normal(0);
    const std::vector<uint8_t> header(normal_bytes.begin(), normal_bytes.begin() + 2048);
    const std::string other = write_inputs_file("other-normal.bin", firmware_image(false, 9, 0x3000, 0x77));

    QFwUpdateData job = default_job();
    job.MenuUpdate = MenuUpdateBit::StepPG;
    for (const std::string& image : {other, normal}) {
        SCOPED_TRACE(image);
        job.FwFlashBinSel = QString::fromStdString(image);
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
        const std::vector<uint8_t> conf = bridges[0]->conf_page();
        EXPECT_EQ(std::vector<uint8_t>(conf.begin(), conf.begin() + 2048), header);
        EXPECT_EQ(bridges[0]->boot_mode(), sim::BootMode::Normal);
        EXPECT_EQ(bridges[0]->running_version().major, 4);
    }

    const std::string spent = cfg_serial();
    const uint32_t restarts = bridges[0]->restart_count();
    job.FwFlashBinSel.clear();
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "No firmware bin file.");
    EXPECT_EQ(cfg_serial(), spent);
    EXPECT_EQ(bridges[0]->restart_count(), restarts);
}

// ---- The right record ----

// In a serial run, a unit that fails before its PG step is reported with the serial it
// holds (none) and filed apart from the unit before it.
TEST_F(SafeRun, AUnitThatFailedBeforeItsPgStepIsNotFiledUnderAnotherSerial)
{
    plug();
    plug();
    QFwUpdateData job = default_job();
    job.MenuUpdate &= ~MenuUpdateBit::Parallel;
    job.MenuOthers = MenuOthersBit::CsvEnable;
    job.CSVKeys = CSV_ALL_COLUMNS;
    sim::RestartFault gone;
    gone.never_return = true;
    bridges[1]->set_restart_fault(gone);
    set_boot_wait(300);
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 2u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(r.results[0].serial, "SN0002");
    EXPECT_FALSE(r.results[1].pass);
    EXPECT_EQ(r.results[1].serial, "");
    EXPECT_EQ(csv_rows(scratch->file("csv_log/SN0002.csv")).size(), 2u) << "header and one record";
    const std::vector<QStringList> lost = csv_rows(scratch->file("csv_log/no_serial.csv"));
    ASSERT_EQ(lost.size(), 2u);
    const int serial_column = lost[0].indexOf("Serial Number");
    ASSERT_GE(serial_column, 0);
    EXPECT_EQ(lost[1][serial_column], "n/a");
}

// After a failure, the record's path may lead to another bridge: its identity is checked
// before anything read there is trusted.
TEST_F(SafeRun, AFailedUnitWhosePathLeadsElsewhereRecordsNa)
{
    plug();
    QFwUpdateData pg = default_job();
    pg.MenuUpdate = MenuUpdateBit::StepPG | MenuUpdateBit::StepFwUpdate;
    ASSERT_TRUE(run(pg).results.at(0).pass);

    // A job that fails before it touches the bridge: the bridge's own serial is read back.
    QFwUpdateData failing = default_job();
    failing.MenuUpdate = MenuUpdateBit::StepLed;
    failing.LedSel = QString::fromStdString(write_inputs_file("not-led.bin", normal_bytes));
    RunLog r = run(failing);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].serial, "SN0002");
    ASSERT_EQ(r.infos.size(), 1u);
    EXPECT_NE(r.infos[0].usb_speed, "n/a");

    // The same, with a record that names another chip: nothing of this bridge is taken.
    records[0].setUserData(Dlist::ROLE_IC_UUID, uint32_t(0x0BADF00D));
    r = run(failing);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].serial, "");
    ASSERT_EQ(r.infos.size(), 1u);
    EXPECT_EQ(r.infos[0].usb_speed, "n/a");
    EXPECT_EQ(r.infos[0].get_param_text(PG_TAG_SERIAL), "n/a");
}

// Every unit's record goes to the station journal, the failed one with its reason.
TEST_F(SafeRun, EveryUnitsRecordGoesToTheJournal)
{
    plug();
    plug();
    const QString path = QString::fromStdString(scratch->file("bridgemp.db"));
    QMetaObject::invokeMethod(
        controller, [c = controller, path] { c->set_journal(path, QStringLiteral("line-7")); },
        Qt::BlockingQueuedConnection);
    bridges[1]->add_fault(sim::Fault::status_always(VND_WRITE, SUB_WRITE_DATA, 2));
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 2u);
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
    const std::vector<UnitRecord> records = journal.records(QDateTime(), QString(), &error);
    ASSERT_EQ(records.size(), 2u) << error.toStdString();
    for (const UnitRecord& rec : records) {
        const UpdateDeviceResult* res = nullptr;
        for (const UpdateDeviceResult& x : r.results)
            if (x.path == rec.drive_path)
                res = &x;
        ASSERT_NE(res, nullptr) << rec.drive_path.toStdString();
        EXPECT_EQ(rec.station, QStringLiteral("line-7"));
        EXPECT_EQ(rec.pass, res->pass);
        EXPECT_EQ(rec.serial, res->serial);
        EXPECT_EQ(rec.reason, res->reason);
        EXPECT_EQ(rec.steps, QStringLiteral("fw,golden,pg"));
        EXPECT_EQ(rec.cfg_name, QStringLiteral("product.cfg"));
        EXPECT_EQ(rec.cfg_sha256.size(), 64);
        EXPECT_TRUE(rec.images.contains(QLatin1String("fw normal.bin 4.2.3.")));
        EXPECT_FALSE(rec.chip_uuid.isEmpty());
        EXPECT_EQ(rec.run_id, records[0].run_id);
        EXPECT_NE(rec.record_id, QString());
        EXPECT_EQ(rec.step_results, res->pass ? QStringLiteral("fw=Pass,pg=Pass") : QStringLiteral("fw=Fail,pg=Fail"));
        if (res->pass) {
            EXPECT_EQ(rec.fw_version.left(2), QStringLiteral("4."));
        }
    }
    EXPECT_NE(records[0].record_id, records[1].record_id);
}

// A journal that cannot be opened is tried again at every unit: each miss is logged and
// told to the front end (the window's status bar shows it); once it can be opened again,
// the next run's records are in it.
TEST_F(SafeRun, AJournalThatCannotBeWrittenIsToldAtEveryUnitAndTriedAgain)
{
    plug();
    plug();
    // The journal's folder is a file: nothing can be opened there until it is a folder.
    const std::string blocker = scratch->file("station");
    write_file(blocker, "not a folder");
    const QString path = QString::fromStdString(blocker + "/bridgemp.db");
    QMetaObject::invokeMethod(
        controller, [c = controller, path] { c->set_journal(path, QStringLiteral("line-8")); },
        Qt::BlockingQueuedConnection);
    QStringList told;
    QObject::connect(controller, &QFwUpdate::journal_failed, receiver.get(),
                     [&told](const QString& text) { told << text; });
    LogCapture::take();
    const RunLog r = run(default_job());
    ASSERT_EQ(r.results.size(), 2u);
    for (const UpdateDeviceResult& res : r.results)
        EXPECT_TRUE(res.pass) << res.reason.toStdString();
    // The start and each of the two units tried it.
    ASSERT_TRUE(spin_until([&] { return told.size() >= 3; }, 10000)) << told.join('\n').toStdString();
    EXPECT_EQ(told.size(), 3);
    for (const QString& text : told) {
        EXPECT_TRUE(text.contains(path)) << text.toStdString();
        EXPECT_TRUE(text.endsWith("The unit's record is not kept.")) << text.toStdString();
    }
    EXPECT_EQ(LogCapture::count("The unit's record is not kept."), 3u);

    std::filesystem::remove(std::filesystem::u8path(blocker));
    std::filesystem::create_directory(std::filesystem::u8path(blocker));
    told.clear();
    const RunLog again = run(default_job());
    ASSERT_EQ(again.results.size(), 2u);
    EXPECT_TRUE(told.isEmpty()) << told.join('\n').toStdString();
    Journal journal;
    QString error;
    ASSERT_TRUE(journal.open(path, &error)) << error.toStdString();
    EXPECT_EQ(journal.records(QDateTime(), QString(), &error).size(), 2u) << error.toStdString();
}

TEST_F(SafeRun, TheCsvDevicePathIsThePathTheResultNames)
{
    plug();
    QFwUpdateData job = default_job();
    job.MenuOthers = MenuOthersBit::CsvEnable;
    job.CSVKeys = CSV_ALL_COLUMNS;
    const std::string before = path_of(0);
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_NE(r.results[0].path.toStdString(), before) << "the restarts gave the bridge a new path";
    const std::vector<QStringList> rows = csv_rows(scratch->file("csv_log/SN0002.csv"));
    ASSERT_EQ(rows.size(), 2u);
    const int column = rows[0].indexOf("Device Path");
    ASSERT_GE(column, 0);
    EXPECT_EQ(rows[1][column], r.results[0].path);
}

}  // namespace

namespace {

class ControllerOps : public EngineTest {};

TEST_F(ControllerOps, QueryOverNoDeviceFinishesAtOnce)
{
    current = RunLog();
    session->start_query(Dlist::DLIST_SEL());
    ASSERT_TRUE(spin_until([this] { return current.queries_finished == 1; }, 5000));
    EXPECT_TRUE(current.infos.empty());
}

TEST_F(ControllerOps, QueryReadsEveryDeviceOnceThenFinishes)
{
    for (int i = 0; i < 3; ++i)
        plug();
    current = RunLog();
    session->start_query(selection());
    ASSERT_TRUE(spin_until([this] { return current.queries_finished == 1; }, 20000));
    ASSERT_EQ(current.infos.size(), 3u);
    for (const FLASH_INF& info : current.infos) {
        EXPECT_EQ(info.fw_ver, "1.0.0");
        EXPECT_EQ(info.usb_speed, "5 Gbps");
    }
    // A second query replaces the first one's workers.
    current = RunLog();
    session->start_query(selection());
    ASSERT_TRUE(spin_until([this] { return current.queries_finished == 1; }, 20000));
    EXPECT_EQ(current.infos.size(), 3u);
}

TEST_F(ControllerOps, PlainFormatFormatsEachDeviceSideBySide)
{
    plug();
    plug();
    current = RunLog();
    QMetaObject::invokeMethod(controller, "Start_FormatDV_Thread", Qt::QueuedConnection,
                              Q_ARG(Dlist::DLIST_SEL, selection()), Q_ARG(QString, "MBR"), Q_ARG(QString, "NTFS"),
                              Q_ARG(QString, "Spare"));
    ASSERT_TRUE(spin_until([this] { return current.passes.size() == 2; }, 20000));
    EXPECT_EQ(current.passes, (std::vector<bool>{true, true}));
    for (int i = 0; i < 2; ++i) {
        std::string mount;
        ASSERT_EQ(bus->find_volume(path_of(i), &mount), 0u);
        platform::VolumeInfo info;
        ASSERT_EQ(bus->volume_info(mount, &info), 0u);
        EXPECT_EQ(info.label, "Spare");
        EXPECT_EQ(info.partition_style, "MBR");
    }
    // Once both have reported, the next operation is taken.
    const RunLog r = run(default_job());
    EXPECT_EQ(r.refused, 0);
    EXPECT_EQ(r.results.size(), 2u);
}

}  // namespace
