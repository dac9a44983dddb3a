// The production sequence on simulated bridges: serial and parallel runs, boot changes
// and waits, the parameter page and its serial numbers, results, progress and statuses.
#include "engine_fixture.h"

#include "bridge/pg.h"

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
    job.MenuUpdate &= ~UpdateStep::Parallel;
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
