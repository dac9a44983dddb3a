// The fault matrix: for each step (golden, normal, LED, PG, CD-ROM, format, shadow MBR,
// preload, custom call) what applies of a failing command, a transient system error, a
// bridge that never comes back or comes back in another mode, and a corrupted read-back. Each
// faulty device ends FAIL with its step's message (or passes where the fault is retried
// away), the next device still runs, nothing hangs and the parameter page survives.
#include "engine_fixture.h"

#include <QFile>

#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <sys/stat.h>

#include "protocol/protocol.h"
#include "sim/opal_drive.h"

using namespace enginetest;

namespace {

constexpr int kBootWaitMs = 600;

// What the faulty bridge's parameter page is after the run.
enum class Page {
    Kept,  // as before
    Any,   // the PG step wrote a new one, or a link that garbles every read was in the way
};

// What the station looks like besides the fault (the disk steps need more than a bridge).
struct Station {
    sim::BootMode faulty_mode = sim::BootMode::Normal;  // the first bridge's mode at the start
    bool opal = false;                                  // an Opal drive behind every bridge
    bool mbr_in_use = false;                            // ... whose shadow MBR is enabled
    bool volumes = false;                               // every disk holds a volume at the start
    bool faulty_read_only = false;                      // the first disk's volume is read-only
    bool faulty_no_volume = false;                      // the first disk holds no volume
    bool preload = false;                               // a preload folder is selected
    bool custom_fails_first = false;                    // a custom program that fails for the first device
};

struct FaultCase {
    const char* name;
    quint32 steps;                             // MenuUpdate without the mode bits
    std::function<void(sim::Bridge&)> inject;  // on the first bridge only
    const char* reason;                        // "" when the device passes
    Page page = Page::Kept;
    Station station = {};
};

Station in_mode(sim::BootMode mode, Station s = {})
{
    s.faulty_mode = mode;
    return s;
}

Station opal_drives(bool mbr_in_use)
{
    Station s;
    s.opal = true;
    s.mbr_in_use = mbr_in_use;
    return s;
}

Station with_volumes(Station s = {})
{
    s.volumes = true;
    s.preload = true;
    return s;
}

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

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

// Flash write, read and flash id: the vendor commands the faults below aim at.
constexpr int kWrite = VND_WRITE, kWriteData = SUB_WRITE_DATA, kRead = VND_READ, kReadFlash = SUB_READ_DATA,
              kFlashId = SUB_FLASH_ID;

// Whether a log line starts with the source and holds the text.
bool logged(const std::string& source, const std::string& text)
{
    for (const std::string& line : LogCapture::lines())
        if (line.rfind(source, 0) == 0 && line.find(text) != std::string::npos)
            return true;
    return false;
}

// The line some steps' failures leave, pinned as written with its source: the log's
// readers know a failure by its source and words, and both stay as they were while the
// functions behind them are merged, moved or renamed.
const std::map<std::string, std::pair<const char*, const char*>> kPinnedLines = {
    {"GoldenWriteFails", {"[CRITICAL]QFwUpdateThread::Update_binary(", "FwUpdate fail! "}},
    {"NormalWriteFails", {"[CRITICAL]QFwUpdateThread::Update_binary(", "FwUpdate fail! "}},
    {"LedWriteFails", {"[CRITICAL]QFwUpdateThread::led_update(", "Led fail! "}},
    {"FormatOfAReadOnlyVolumeFails", {"[CRITICAL]QFwUpdateThread::Format_drive(", "Error(-2)"}},
    {"CustomFails", {"[WARNING]QFwUpdateThread::Update_device_single(", "(exitCode=3)"}},
};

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
    const Station& st = c.station;
    for (int i = 0; i < 2; ++i) {
        sim::BridgeConfig config;
        if (i == 0)
            config.initial_mode = st.faulty_mode;
        platform::SimUnitOptions units;
        units.formatted = st.volumes && !(i == 0 && st.faulty_no_volume);
        units.read_only_volume = i == 0 && st.faulty_read_only;
        if (units.read_only_volume)
            units.formatted = true;
        plug(config, units);
    }
    preinstall_normal(0);
    preinstall_normal(1);
    QFwUpdateData job = job_for(c.steps);
    if (st.opal) {
        for (auto& b : bridges) {
            sim::OpalConfig config;
            config.initial.locking_active = st.mbr_in_use;
            config.initial.range_set_up = st.mbr_in_use;
            config.initial.mbr_enabled = st.mbr_in_use;
            sim::attach_opal_drive(*b, std::make_shared<sim::OpalDrive>(config));
        }
        std::vector<uint8_t> image(40000);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 5 + 1);
        job.ImgSel = QString::fromStdString(write_inputs_file("shadow.img", image));
    }
    if (st.preload) {
        const std::string root = scratch->file("preload");
        std::filesystem::create_directories(root + "/sub");
        write_file(root + "/a.txt", "a");
        write_file(root + "/sub/b.txt", "b");
        job.PreloadSel = QString::fromStdString(root);
    }
    if (st.custom_fails_first) {
        // Fails (exit code 3) when its first argument names the first device.
        write_file(scratch->file("fail-for.txt"), path_of(0) + "\"");
        job.CustomCallSel = QString::fromStdString(testutil::test_program_as(scratch->path(), "fail-for"));
    }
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
        // The custom call's failure has its warning line, not a stop of the sequence.
        if (!QString(c.reason).startsWith("Custom call failed."))
            EXPECT_TRUE(logged("[CRITICAL]QFwUpdateThread::Update_device_single(",
                               std::string("Update Stopped! reason: ") + c.reason));
        else
            EXPECT_TRUE(LogCapture::contains("(exitCode=3)"));
        const auto pinned = kPinnedLines.find(c.name);
        if (pinned != kPinnedLines.end()) {
            EXPECT_TRUE(logged(pinned->second.first, pinned->second.second));
        }
        EXPECT_EQ(r.statuses.at(0).back(), "FAIL");
    } else {
        EXPECT_TRUE(faulty.pass) << faulty.reason.toStdString();
    }
    EXPECT_TRUE(next.pass) << next.reason.toStdString();
    if (c.page == Page::Kept) {
        EXPECT_EQ(param_page(0), pg_before);
    }
    // No worker kept a device: the records open at once from here.
    for (Dlist::DEVICE_INF& record : records) {
        QElapsedTimer held;
        held.start();
        record.open_fd();
        record.close_fd();
        EXPECT_LT(held.elapsed(), 2000) << "a device was left held";
    }
    EXPECT_FALSE(LogCapture::contains("Acquire mutex fail."));
}

// An I/O device error (1117) is retried only on a short data-out request; on a page of
// flash data it fails the write, and with it the step.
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
    {"GoldenAddressIoError1117", 0x102,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, SUB_WRITE_ADDR, 1117)); }, ""},
    {"GoldenPageWriteIoError1117", 0x102,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 1117)); },
     "Update golden fw failed. (code: -1)"},
    // Normal image without golden: the bridge goes to its ROM loader first.
    {"NormalWriteFails", 0x100, [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Update normal fw failed. (code: -1)"},
    {"NormalTransient31", 0x100,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); }, ""},
    {"NormalPageWriteIoError1117", 0x100,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 1117)); },
     "Update normal fw failed. (code: -1)"},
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
    {"LedPageWriteIoError1117", 0x200,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 1117)); },
     "Led writes failed. (code: -1)"},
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
    {"PgTransient31", 0x400, [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 31)); },
     "", Page::Any},
    {"PgPageWriteIoError1117", 0x400,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 1117)); },
     "Pg failed. (code: ", Page::Any},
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
    {"IsoPageWriteIoError1117", 0x800,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kWrite, kWriteData, 1117)); },
     "Burn iso failed. (code: -1)"},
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
         sim::Fault f = sim::Fault::status_always(kRead, SUB_BOOTMODE, 2);  // boot mode unreadable: reads as ROM
         b.add_fault(f);
         b.set_restart_fault(never_back());
     },
     "Direct boot to flash disk failed."},
    {"FormatNeverBack", 0x1000, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to flash disk failed.", Page::Kept, in_mode(sim::BootMode::Golden)},
    {"FormatBackAsRom", 0x1000, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Rom)); },
     "Direct boot to flash disk failed.", Page::Kept, in_mode(sim::BootMode::Golden)},
    {"FormatOfAReadOnlyVolumeFails", 0x1000, [](sim::Bridge&) {}, "Format disk failed. (code: -2)", Page::Kept,
     [] {
         Station s;
         s.faulty_read_only = true;
         return s;
     }()},
    // Disk format over an enabled shadow MBR: cleaned first, then a restart shows the disk.
    {"FormatCleanSendFails", 0x1000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(VND_WRITE, SUB_SECURITY_SEND, 2)); },
     "Clean mbr failed.", Page::Kept, opal_drives(true)},
    {"FormatCleanTransient1117", 0x1000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(VND_WRITE, SUB_SECURITY_SEND, 1117)); }, "",
     Page::Kept, opal_drives(true)},
    {"FormatCleanRestartNeverBack", 0x1000, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to flash failed.", Page::Kept, opal_drives(true)},
    {"FormatCleanRestartBackAsGolden", 0x1000,
     [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Golden)); }, "Direct boot to flash failed.",
     Page::Kept, opal_drives(true)},
    {"FormatCleanReadBackAlwaysCorrupt", 0x1000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::corrupt_read(SUB_SECURITY_RECV, -1)); }, "Clean mbr failed.",
     Page::Kept, opal_drives(true)},
    // Shadow-MBR image.
    {"MbrSendFails", 0x2000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(VND_WRITE, SUB_SECURITY_SEND, 2)); },
     "Write mbr failed. (code: -1)", Page::Kept, opal_drives(false)},
    {"MbrTransient1117", 0x2000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(VND_WRITE, SUB_SECURITY_SEND, 1117)); }, "",
     Page::Kept, opal_drives(false)},
    {"MbrTransient31", 0x2000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(VND_READ, SUB_SECURITY_RECV, 31)); }, "",
     Page::Kept, opal_drives(false)},
    {"MbrDmaStopFails", 0x2000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(VND_WRITE, SUB_DMA_WRITE, 2)); },
     "Write mbr failed. (code: -1)", Page::Kept, opal_drives(false)},
    {"MbrNeverBack", 0x2000, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to flash disk failed.", Page::Kept, in_mode(sim::BootMode::Golden, opal_drives(false))},
    {"MbrBackAsRom", 0x2000, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Rom)); },
     "Direct boot to flash disk failed.", Page::Kept, in_mode(sim::BootMode::Golden, opal_drives(false))},
    // Preload files onto the disk's volume.
    {"PreloadNeverBack", 0x4000, [](sim::Bridge& b) { b.set_restart_fault(never_back()); },
     "Direct boot to flash failed.", Page::Kept, in_mode(sim::BootMode::Golden, with_volumes())},
    {"PreloadBackAsRom", 0x4000, [](sim::Bridge& b) { b.set_restart_fault(back_as(sim::BootMode::Rom)); },
     "Direct boot to flash failed.", Page::Kept, in_mode(sim::BootMode::Golden, with_volumes())},
    {"PreloadWithoutAVolume", 0x4000, [](sim::Bridge&) {}, "Write preload files failed. (code: -1)", Page::Kept,
     [] {
         Station s = with_volumes();
         s.faulty_no_volume = true;
         return s;
     }()},
    {"PreloadTransient1117", 0x4000,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::system_error_once(kRead, SUB_BOOTMODE, 1117)); }, "", Page::Kept,
     with_volumes()},
    // Custom call: its failure fails the device; the next device calls it too.
    {"CustomFails", 0x8000, [](sim::Bridge&) {}, "Custom call failed. (code: 3)", Page::Kept,
     [] {
         Station s;
         s.custom_fails_first = true;
         return s;
     }()},
    {"CustomAfterAFailedStep", 0x8200,
     [](sim::Bridge& b) { b.add_fault(sim::Fault::status_always(kWrite, kWriteData, 2)); },
     "Led writes failed. (code: -1)", Page::Kept,
     [] {
         Station s;
         s.custom_fails_first = true;
         return s;
     }()},
};

INSTANTIATE_TEST_SUITE_P(Steps, FaultMatrix, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<FaultCase>& info) { return info.param.name; });

}  // namespace
