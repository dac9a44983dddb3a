// The media steps in a run: CD-ROM image, disk format, preload files, on simulated bridges
// whose disks are formatted by simulation.
#include "engine_fixture.h"

#include <QFile>

#include <filesystem>

#include "jobcheck.h"
#include "protocol/protocol.h"
#include "sim/opal_drive.h"

using namespace enginetest;

namespace {

// Flash offset of the CD-ROM area in the cfg below: CDROM_CFG bytes 1 to 4.
constexpr uint32_t kIsoAt = 0x180000;
constexpr uint32_t kFlashSize = 2u << 20;

class MediaRun : public EngineTest {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        cfg_extra = "CDROM_CFG = 01 00 00 18 00\n";
    }

    QFwUpdateData job_with(quint32 steps)
    {
        QFwUpdateData job = default_job();
        job.MenuUpdate = steps;
        EXPECT_TRUE(load_panel_values(job.CfgSel, job.FwFlashBinSel, &job.panel));
        return job;
    }

    std::string iso(size_t size)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 13 + 1);
        return write_inputs_file("image" + std::to_string(size) + ".iso", bytes);
    }

    // A preload folder: a file, a hidden file, a subfolder with a file, an empty folder.
    std::string preload_folder()
    {
        const std::string root = scratch->file("preload");
        std::filesystem::create_directories(root + "/docs/empty");
        write_file(root + "/readme.txt", "hello");
        write_file(root + "/.hidden", "h");
        write_file(root + "/docs/manual.pdf", std::string(5000, 'm'));
        return root;
    }

    std::string volume_of(int index)
    {
        std::string mount;
        bus->find_volume(path_of(index), &mount);
        return mount;
    }
};

TEST_F(MediaRun, IsoExactlyAsLargeAsTheRoomLeftIsWrittenOneByteMoreIsRefused)
{
    plug();
    QFwUpdateData job = job_with(0x800);
    const size_t room = kFlashSize - kIsoAt;
    job.IsoSel = QString::fromStdString(iso(room));
    RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(r.progress.at(0), std::make_pair(qint64(room), qint64(room)));
    const std::vector<uint8_t> written = bridges[0]->flash(kIsoAt, 64);
    EXPECT_EQ(written[1], 14);

    // One byte more would run past the end of the flash (and wrap over the firmware).
    bridges[0]->clear_transcript();
    job.IsoSel = QString::fromStdString(iso(room + 1));
    r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    // Refused before the bridge is touched, with the flash size message.
    EXPECT_EQ(r.results[0].reason, QString::fromStdString(path_of(0)) + " flash size: 2048 kBytes.");
    for (const sim::TranscriptEntry& e : bridges[0]->transcript())
        EXPECT_FALSE(e.opcode() == VND_WRITE && e.sub() == SUB_WRITE_DATA) << "flash written";
}

TEST_F(MediaRun, CfgWithoutCdromCfgFailsBeforeAnyFlashAccess)
{
    plug();
    cfg_extra.clear();
    QFwUpdateData job = job_with(0x800);
    job.IsoSel = QString::fromStdString(iso(4096));
    EXPECT_FALSE(job.panel.extraPresent);
    bridges[0]->clear_transcript();
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_TRUE(LogCapture::contains("Img burn failed. Configure doesn't contain \"CDROM_CFG\" info."));
    for (const sim::TranscriptEntry& e : bridges[0]->transcript())
        EXPECT_FALSE(e.opcode() == VND_READ && e.sub() == SUB_FLASH_ID) << "flash id read";
}

TEST_F(MediaRun, FormatThenPreloadCopiesTheFolderOntoTheNewVolume)
{
    plug();
    QFwUpdateData job = job_with(0x5000);
    job.PreloadSel = QString::fromStdString(preload_folder());
    job.DiskVolLabel = "Line 3";
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(r.results[0].step_results, 0x50u);
    const std::string volume = volume_of(0);
    ASSERT_FALSE(volume.empty());
    EXPECT_EQ(read_file(volume + "/readme.txt"), "hello");
    EXPECT_EQ(read_file(volume + "/.hidden"), "h");
    EXPECT_EQ(read_file(volume + "/docs/manual.pdf").size(), 5000u);
    EXPECT_TRUE(std::filesystem::is_directory(volume + "/docs/empty"));
    platform::VolumeInfo info;
    ASSERT_EQ(bus->volume_info(volume, &info), 0u);
    EXPECT_EQ(info.label, "Line 3");
    // One unit for the format, one per entry (hidden ones too): 1 + 5.
    EXPECT_EQ(r.progress.at(0), std::make_pair(qint64(6), qint64(6)));
}

TEST_F(MediaRun, PreloadReplacesAFileThatIsAlreadyThere)
{
    platform::SimUnitOptions formatted;
    formatted.formatted = true;
    plug(sim::BridgeConfig(), formatted);
    write_file(volume_of(0) + "/readme.txt", "old contents, longer than the new");
    QFwUpdateData job = job_with(0x4000);
    job.PreloadSel = QString::fromStdString(preload_folder());
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(read_file(volume_of(0) + "/readme.txt"), "hello");
}

TEST_F(MediaRun, PreloadWithoutAVolumeFailsWithTheMissingDestination)
{
    plug();
    QFwUpdateData job = job_with(0x4000);
    job.PreloadSel = QString::fromStdString(preload_folder());
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "Write preload files failed. (code: -1)");
    EXPECT_TRUE(LogCapture::contains("Write preload files failed. n/a/ does not exists."));
}

TEST_F(MediaRun, PreloadEntryThatCannotBeReadFailsTheStep)
{
    platform::SimUnitOptions formatted;
    formatted.formatted = true;
    plug(sim::BridgeConfig(), formatted);
    const std::string root = preload_folder();
    std::filesystem::create_symlink(root + "/nowhere", root + "/dangling");
    QFwUpdateData job = job_with(0x4000);
    job.PreloadSel = QString::fromStdString(root);
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_TRUE(LogCapture::contains("/dangling failed."));
}

TEST_F(MediaRun, BadLabelFailsTheFormatAndTouchesNoDisk)
{
    plug();
    const char* labels[] = {"two\nlines", "a&del", "x|y"};
    for (const char* label : labels) {
        SCOPED_TRACE(label);
        QFwUpdateData job = job_with(0x1000);
        job.DiskVolLabel = QString::fromUtf8(label);
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_FALSE(r.results[0].pass);
        // The request is refused with the format's message before the bridge is touched.
        EXPECT_TRUE(r.results[0].reason.startsWith("Volume label \"")) << r.results[0].reason.toStdString();
        EXPECT_EQ(bridges[0]->restart_count(), 0u);
        EXPECT_TRUE(volume_of(0).empty());
    }
}

TEST_F(MediaRun, ReadOnlyVolumeIsNotFormatted)
{
    platform::SimUnitOptions ro;
    ro.formatted = true;
    ro.read_only_volume = true;
    plug(sim::BridgeConfig(), ro);
    write_file(volume_of(0) + "/keep.txt", "k");
    const RunLog r = run(job_with(0x1000));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].reason, "Format disk failed. (code: -2)");
    EXPECT_EQ(read_file(volume_of(0) + "/keep.txt"), "k");
}

TEST_F(MediaRun, PreloadWaitsForTheVolumeOfABridgeThatRestarts)
{
    // The bridge runs its golden firmware; its conf page already selects the normal one.
    sim::BridgeConfig gold;
    gold.initial_mode = sim::BootMode::Golden;
    platform::SimUnitOptions formatted;
    formatted.formatted = true;
    plug(gold, formatted);
    preinstall_normal(0);
    QFwUpdateData job = job_with(0x4000);
    job.PreloadSel = QString::fromStdString(preload_folder());
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(bridges[0]->restart_count(), 1u);
    EXPECT_EQ(read_file(volume_of(0) + "/readme.txt"), "hello");
}

TEST_F(MediaRun, PreloadRestartEndsOnlyWithTheVolumesArrival)
{
    sim::BridgeConfig gold;
    gold.initial_mode = sim::BootMode::Golden;
    plug(gold);  // no volume: its disk arrives, a volume never does
    preinstall_normal(0);
    set_boot_wait(400);
    QFwUpdateData job = job_with(0x4000);
    job.PreloadSel = QString::fromStdString(preload_folder());
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "Direct boot to flash failed.");
    EXPECT_TRUE(LogCapture::contains("connect timeout."));
}

}  // namespace

// ---- Shadow MBR ----

namespace {

class MbrRun : public MediaRun {
protected:
    std::shared_ptr<sim::OpalDrive> attach(int index, sim::OpalConfig config = {})
    {
        auto drive = std::make_shared<sim::OpalDrive>(config);
        sim::attach_opal_drive(*bridges[static_cast<size_t>(index)], drive);
        return drive;
    }

    std::string mbr_image(size_t size)
    {
        std::vector<uint8_t> bytes(size);
        for (size_t i = 0; i < size; ++i)
            bytes[i] = static_cast<uint8_t>(i * 7 + 3);
        image_bytes = bytes;
        return write_inputs_file("shadow.img", bytes);
    }

    std::vector<uint8_t> image_bytes;
};

TEST_F(MbrRun, ImageGoesIntoTheShadowMbrWithTheBridgesDmaStopped)
{
    plug();
    auto drive = attach(0);
    QFwUpdateData job = job_with(0x2000);
    job.ImgSel = QString::fromStdString(mbr_image(200000));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    ASSERT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(r.results[0].step_results, 0x20u);
    EXPECT_EQ(drive->shadow_mbr(0, 200000), image_bytes);
    EXPECT_TRUE(drive->state().mbr_enabled);
    EXPECT_EQ(bridges[0]->dma(), 0);
    EXPECT_EQ(r.progress.at(0), std::make_pair(qint64(200000), qint64(200000)));

    // A second image over the first: the drive is taken back to its factory state first.
    job.ImgSel = QString::fromStdString(mbr_image(70000));
    const RunLog again = run(job);
    ASSERT_EQ(again.results.size(), 1u);
    EXPECT_TRUE(again.results[0].pass) << again.results[0].reason.toStdString();
    EXPECT_EQ(drive->shadow_mbr(0, 70000), image_bytes);
}

TEST_F(MbrRun, FormatCleansAnEnabledShadowMbrAndRestartsToSeeTheDisk)
{
    plug();
    preinstall_normal(0);
    sim::OpalConfig config;
    config.initial.locking_active = true;
    config.initial.range_set_up = true;
    config.initial.mbr_enabled = true;
    auto drive = attach(0, config);
    const RunLog r = run(job_with(0x1000));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_TRUE(drive->factory_state());
    EXPECT_EQ(bridges[0]->restart_count(), 1u);
    EXPECT_FALSE(volume_of(0).empty());
}

TEST_F(MbrRun, FormatLeavesADriveWithoutAShadowMbrAlone)
{
    plug();
    auto drive = attach(0);
    const RunLog r = run(job_with(0x1000));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(bridges[0]->restart_count(), 0u);
    EXPECT_TRUE(LogCapture::contains("Disk not support opal or mbr is not enabled."));
}

TEST_F(MbrRun, DriveWithoutOpalFailsTheImageWrite)
{
    plug();
    sim::OpalConfig none;
    none.supported = false;
    attach(0, none);
    QFwUpdateData job = job_with(0x2000);
    job.ImgSel = QString::fromStdString(mbr_image(4096));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "Write mbr failed. (code: -1)");
    EXPECT_TRUE(LogCapture::contains("Update mbr failed. Mbr write init failed."));
}

TEST_F(MbrRun, RefusedChunkFailsTheStepAndAMissingImageFailsBeforeTheDrive)
{
    plug();
    auto drive = attach(0);
    sim::OpalFault refuse;
    refuse.function = 16;  // MBR write
    refuse.method_status = 16;
    refuse.times = -1;
    drive->add_fault(refuse);
    QFwUpdateData job = job_with(0x2000);
    job.ImgSel = QString::fromStdString(mbr_image(100000));
    RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].reason, "Write mbr failed. (code: -1)");
    EXPECT_TRUE(LogCapture::contains("Update mbr failed. Opal write mbr failed"));

    drive->clear_faults();
    LogCapture::clear();
    job.ImgSel = QString::fromStdString(scratch->file("missing.img"));
    const uint64_t written = drive->mbr_bytes_written();
    r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].reason.startsWith("No image file to write. (")) << r.results[0].reason.toStdString();
    EXPECT_EQ(drive->mbr_bytes_written(), written);
}

TEST_F(MbrRun, TransientErrorsOnTheOpalRequestsAreRetriedAway)
{
    plug();
    auto drive = attach(0);
    bridges[0]->add_fault(sim::Fault::system_error_once(VND_WRITE, SUB_SECURITY_SEND, 31));
    bridges[0]->add_fault(sim::Fault::system_error_once(VND_READ, SUB_SECURITY_RECV, 31));
    QFwUpdateData job = job_with(0x2000);
    job.ImgSel = QString::fromStdString(mbr_image(150000));
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
    EXPECT_EQ(drive->shadow_mbr(0, 150000), image_bytes);
    EXPECT_TRUE(LogCapture::contains("Retry due to"));
}

// The whole sequence, every step, on two bridges side by side (one shared format worker):
// golden and normal firmware, LED, parameter page, CD-ROM image, format, shadow MBR,
// preload files and the custom call, with a CSV record each.
TEST_F(MbrRun, EveryStepOnTwoBridgesInParallelPasses)
{
    plug();
    plug();
    auto first = attach(0);
    auto second = attach(1);
    QFwUpdateData job = job_with(0xFF03);
    job.MenuOthers = MenuOthersBit::CsvEnable;
    job.CSVKeys = CSV_ALL_COLUMNS;
    job.LedSel = QString::fromStdString(write_inputs_file("led.bin", led_image(0x3000)));
    job.IsoSel = QString::fromStdString(iso(0x10000));
    job.ImgSel = QString::fromStdString(mbr_image(60000));
    job.PreloadSel = QString::fromStdString(preload_folder());
    // Appends its arguments to record.txt.
    job.CustomCallSel = QString::fromStdString(testutil::test_program_as(scratch->path(), "record"));

    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 2u);
    std::set<QString> serials;
    for (int d = 0; d < 2; ++d) {
        const UpdateDeviceResult* res = r.result_of(d);
        ASSERT_NE(res, nullptr);
        EXPECT_TRUE(res->pass) << res->reason.toStdString();
        EXPECT_EQ(res->step_results, 0xFFu);
        EXPECT_EQ(r.progress.at(d).first, r.progress.at(d).second);
        EXPECT_EQ(bridges[d]->boot_mode(), sim::BootMode::Normal);
        EXPECT_EQ(bridges[d]->running_version().major, 4);
        const std::vector<uint8_t> area = bridges[d]->flash(kIsoAt, 0x10000);
        EXPECT_EQ(std::string(area.begin(), area.end()), read_file(job.IsoSel.toStdString()));
        const std::string volume = volume_of(d);
        ASSERT_FALSE(volume.empty());
        EXPECT_EQ(read_file(volume + "/docs/manual.pdf").size(), 5000u);
        serials.insert(res->serial);
        const std::string csv = read_file("csv_log/" + res->serial.toStdString() + ".csv");
        EXPECT_NE(csv.find(testutil::native_text(",Pass,Pass,Pass,Pass,Pass,Pass,Pass,Pass\n")), std::string::npos)
            << csv;
    }
    EXPECT_EQ(serials, (std::set<QString>{"SN0002", "SN0003"}));
    EXPECT_EQ(first->shadow_mbr(0, 60000), image_bytes);
    EXPECT_EQ(second->shadow_mbr(0, 60000), image_bytes);
    // The custom program saw each device's serial number once.
    const std::string seen = read_file(scratch->file("record.txt"));
    EXPECT_NE(seen.find("--serialnum=\"SN0002\""), std::string::npos) << seen;
    EXPECT_NE(seen.find("--serialnum=\"SN0003\""), std::string::npos) << seen;
    EXPECT_EQ(LogCapture::count("[CRITICAL]"), 0u);
}

TEST_F(MbrRun, CleanRestartThatNeverReturnsFailsTheFormat)
{
    plug();
    preinstall_normal(0);
    set_boot_wait(400);
    sim::OpalConfig config;
    config.initial.locking_active = true;
    config.initial.mbr_enabled = true;
    attach(0, config);
    bridges[0]->set_restart_fault(sim::RestartFault{true, {}});
    const RunLog r = run(job_with(0x1000));
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_EQ(r.results[0].reason, "Direct boot to flash failed.");
}

}  // namespace

namespace {

// A shadow-MBR image that would be refused (empty, unreadable) is refused before the drive
// is cleaned: a written drive keeps its shadow MBR, and no revert goes out.
TEST_F(MbrRun, ARefusedImageNeverRevertsTheDriveFirst)
{
    plug();
    auto drive = attach(0);
    QFwUpdateData job = job_with(0x2000);
    job.ImgSel = QString::fromStdString(mbr_image(70000));
    ASSERT_TRUE(run(job).results.at(0).pass);
    ASSERT_TRUE(drive->state().mbr_enabled);

    const std::string empty = write_inputs_file("empty.img", {});
    const std::string unreadable = scratch->file("folder.img");
    std::filesystem::create_directories(unreadable);
    for (const std::string& image : {empty, unreadable}) {
        SCOPED_TRACE(image);
        job.ImgSel = QString::fromStdString(image);
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_FALSE(r.results[0].pass);
        EXPECT_TRUE(drive->state().mbr_enabled) << "the drive was reverted before the image was refused";
        EXPECT_EQ(drive->shadow_mbr(0, 70000), image_bytes);
    }
    // The worker refuses it on its own too, before the clean (a file emptied after the
    // front end looked): the step's own check.
    EXPECT_EQ(check_shadow_mbr_image(QString::fromStdString(empty)),
              "The shadow MBR image \"" + QString::fromStdString(empty) + "\" is empty.");
}

// A drive owned by someone else refuses the MSID: the step fails without sending it again
// (a revert or an ownership request with it would each spend one of its tries).
TEST_F(MbrRun, ADriveThatRefusesItsMsidIsNotSentItAgain)
{
    const struct {
        const char* name;
        quint32 steps;
        bool mbr_enabled;
    } cases[] = {
        {"mbr step, shadow MBR in use", 0x2000, true},
        {"mbr step, factory MBR flags", 0x2000, false},
        {"format step, shadow MBR in use", 0x1000, true},
    };
    plug();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        sim::OpalConfig config;
        config.initial.sid = "someone-else";
        config.initial.locking_active = c.mbr_enabled;
        config.initial.range_set_up = c.mbr_enabled;
        config.initial.mbr_enabled = c.mbr_enabled;
        config.try_limit = 3;
        auto drive = attach(0, config);
        QFwUpdateData job = job_with(c.steps);
        job.ImgSel = QString::fromStdString(mbr_image(5000));
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_FALSE(r.results[0].pass);
        EXPECT_EQ(drive->failed_attempts(), 1u) << "the MSID went out after its check failed";
        EXPECT_FALSE(drive->locked_out());
        EXPECT_EQ(drive->state().mbr_enabled, c.mbr_enabled);
        EXPECT_EQ(drive->mbr_bytes_written(), 0u);
    }
}

TEST_F(MediaRun, AnEmptyIsoFailsAndWritesNothing)
{
    plug();
    QFwUpdateData job = job_with(0x800);
    job.IsoSel = QString::fromStdString(write_inputs_file("empty.iso", {}));
    bridges[0]->clear_transcript();
    const RunLog r = run(job);
    ASSERT_EQ(r.results.size(), 1u);
    EXPECT_FALSE(r.results[0].pass);
    EXPECT_EQ(r.results[0].reason, "The iso file \"" + job.IsoSel + "\" is empty.");
    EXPECT_EQ(r.results[0].step_results & 0x08u, 0u);
    EXPECT_EQ(bridges[0]->flash_bytes_programmed(), 0u);
}

// A bridge that shows a disk and a CD-ROM unit, recorded under its CD-ROM unit: the disk
// steps go through its disk unit whatever steps come before them.
TEST_F(MediaRun, DiskStepsOfABridgeWithACdromUnitUseItsDisk)
{
    platform::SimUnitOptions units;
    units.cdrom_unit = true;
    plug(sim::BridgeConfig(), units);
    const std::string disk = path_of(0);
    records[0].setUserData(Dlist::ROLE_DRIVE_PATH, bus->cdrom_path_of(ids[0]));
    for (const quint32 steps : {0x1000u, 0x5000u}) {
        SCOPED_TRACE(steps);
        QFwUpdateData job = job_with(steps);
        job.PreloadSel = QString::fromStdString(preload_folder());
        const RunLog r = run(job);
        ASSERT_EQ(r.results.size(), 1u);
        EXPECT_TRUE(r.results[0].pass) << r.results[0].reason.toStdString();
        EXPECT_EQ(r.results[0].path.toStdString(), path_of(0));
        EXPECT_FALSE(volume_of(0).empty());
    }
}

}  // namespace
