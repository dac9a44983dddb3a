// The fault matrix: for each step a failing command, a transient system error, a bridge
// that never comes back or comes back in another mode, and a corrupted read-back. Each
// faulty device ends FAIL with its step's message (or passes where the fault is retried
// away), the next device still runs, nothing hangs and the parameter page survives.
#include "engine_fixture.h"

#include <QFile>

#include <sys/stat.h>

using namespace enginetest;

namespace {

constexpr int kBootWaitMs = 600;

// What the faulty bridge's parameter page is after the run.
enum class Page {
    Kept,   // as before
    Any,    // the PG step wrote a new one, or a link that garbles every read was in the way
};

struct FaultCase {
    const char* name;
    quint32 steps;                                   // MenuUpdate without the mode bits
    std::function<void(sim::Bridge&)> inject;        // on the first bridge only
    const char* reason;                              // "" when the device passes
    Page page = Page::Kept;
};

void PrintTo(const FaultCase& c, std::ostream* os)
{
    *os << c.name;
}

sim::RestartFault never_back()
{
    sim::RestartFault f;
    f.never_return = true;
    return f;
}

sim::RestartFault back_as(sim::BootMode mode)
{
    sim::RestartFault f;
    f.come_back_as = mode;
    return f;
}

// Flash write (vendor write 0x11), read (vendor read 0x92), flash id (vendor read 0xC2).
constexpr int kWrite = 0xE3, kWriteData = 0x11, kRead = 0xE2, kReadFlash = 0x92, kFlashId = 0xC2;

class FaultMatrix : public EngineTest, public ::testing::WithParamInterface<FaultCase> {
protected:
    void SetUp() override
    {
        EngineTest::SetUp();
        set_boot_wait(kBootWaitMs);
        cfg_extra = "CDROM_CFG = 01 00 00 18 00\n";
    }

    QFwUpdateData job_for(quint32 steps)
    {
        QFwUpdateData job = default_job();
        job.MenuUpdate = steps;  // serial mode: the faulty device first, then a healthy one
        job.LedSel = QString::fromStdString(write_inputs_file("led.bin", led_image(0x3000)));
        job.IsoSel = QString::fromStdString(write_inputs_file("disk.iso", updatetest_pattern(0x10000)));
        load_panel_values(job.CfgSel, job.FwFlashBinSel, &job.panel);
        return job;
    }

    static std::vector<uint8_t> updatetest_pattern(size_t n)
    {
        std::vector<uint8_t> v(n);
        for (size_t i = 0; i < n; ++i)
            v[i] = static_cast<uint8_t>(i * 31 + 7);
        return v;
    }
};

TEST_P(FaultMatrix, FaultyDeviceEndsWithItsStepMessageAndTheNextStillRuns)
{
    const FaultCase& c = GetParam();
    plug();
    plug();
    preinstall_normal(0);
    preinstall_normal(1);
    const QFwUpdateData job = job_for(c.steps);
    const std::vector<uint8_t> pg_before = param_page(0);
    c.inject(*bridges[0]);

    QElapsedTimer t;
    t.start();
    const RunLog r = run(job, {}, 30000);
    EXPECT_LT(t.elapsed(), 20000) << "took too long";
    ASSERT_EQ(r.results.size(), 2u);
    const UpdateDeviceResult& faulty = r.results[0];
    const UpdateDeviceResult& next = r.results[1];
    ASSERT_EQ(faulty.device, 0);
    if (*c.reason) {
        EXPECT_FALSE(faulty.pass);
        EXPECT_TRUE(faulty.reason.startsWith(c.reason)) << faulty.reason.toStdString();
        EXPECT_TRUE(LogCapture::contains(std::string("Update Stopped! reason: ") + c.reason));
        EXPECT_EQ(r.statuses.at(0).back(), "FAIL");
    } else {
        EXPECT_TRUE(faulty.pass) << faulty.reason.toStdString();
    }
    EXPECT_TRUE(next.pass) << next.reason.toStdString();
    if (c.page == Page::Kept) {
        EXPECT_EQ(param_page(0), pg_before);
    }
}

const FaultCase kCases[] = {
    // Golden image (golden mode, the bridge runs its normal firmware).
    {"GoldenWriteFails", 0x102, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Update golden fw failed. (code: -1)"},
    {"GoldenTransient31", 0x102,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, ""},
    {"GoldenIoErrorAlways", 0x102,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_always(kWrite, kWriteData, 1117)); },
     "Update golden fw failed. (code: -1)"},
    {"GoldenNeverBack", 0x102, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to golden/rom failed."},
    {"GoldenBackAsRom", 0x102, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Rom)); },
     "Direct boot to golden/rom failed."},
    {"GoldenReadBackAlwaysCorrupt", 0x102,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, -1);
         f.after = 4;  // past the unlock and the parameter page reads
         b.add_fault(f);
     },
     "Update golden fw failed. (code: -1)"},
    {"GoldenReadBackCorruptOnce", 0x102,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, 1);
         f.after = 4;
         b.add_fault(f);
     },
     ""},
    {"GoldenParamPageReadCorruptOnce", 0x102,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, 1);
         f.after = 2;  // the first read of the parameter half
         b.add_fault(f);
     },
     ""},
    // Normal image without golden: the bridge goes to its ROM loader first.
    {"NormalWriteFails", 0x100, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Update normal fw failed. (code: -1)"},
    {"NormalTransient31", 0x100,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, ""},
    {"NormalNeverBack", 0x100, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to golden/rom failed."},
    {"NormalBackAsGolden", 0x100, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Golden)); },
     "Direct boot to golden/rom failed."},
    {"NormalReadBackAlwaysCorrupt", 0x100,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, -1);
         f.after = 4;
         b.add_fault(f);
     },
     "Update normal fw failed. (code: -1)", Page::Any},
    // LED image.
    {"LedWriteFails", 0x200, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Led writes failed. (code: -1)"},
    {"LedTransient31", 0x200,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, ""},
    {"LedReadBackAlwaysCorrupt", 0x200,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, -1);
         f.after = 1;
         b.add_fault(f);
     },
     "Led writes failed. (code: -1)"},
    // Parameter page, with the force-disconnect restart after it.
    {"PgWriteFails", 0x400, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Pg failed. (code: "},
    {"PgTransient31", 0x400,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, "", Page::Any},
    {"PgNeverBack", 0x400, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to flash disk failed.", Page::Any},
    {"PgBackAsRom", 0x400, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Rom)); },
     "Direct boot to flash disk failed.", Page::Any},
    {"PgReadBackAlwaysCorrupt", 0x400,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, -1);
         f.after = 2;
         b.add_fault(f);
     },
     "Pg failed. (code: ", Page::Any},
    // CD-ROM image.
    {"IsoWriteFails", 0x800, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Burn iso failed. (code: -1)"},
    {"IsoTransient31", 0x800,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, ""},
    {"IsoFlashIdFails", 0x800, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kRead, kFlashId, 2)); },
     "Burn iso failed. (code: -1)"},
    {"IsoReadBackAlwaysCorrupt", 0x800,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::corrupt_read(kReadFlash, -1);
         f.after = 1;
         b.add_fault(f);
     },
     "Burn iso failed. (code: -1)"},
    // A restart before the disk steps: the final boot finds the bridge in its ROM loader.
    {"FormatAfterRomStartNeverBack", 0x1000,
     [](sim::Bridge& b) {
         sim::Fault f = sim::Fault::status_always(kRead, 0xA6, 2);  // boot mode unreadable: reads as ROM
         b.add_fault(f);
         b.set_restart_fault(never_back());
     },
     "Direct boot to flash disk failed."},
};

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
