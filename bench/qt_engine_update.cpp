// The production run on simulated bridges as slow as boards (sim::board_timing): the
// settings defaults (golden and normal firmware, then the parameter page) on one bridge,
// on 128 in parallel (a station of two controllers) and on sixteen one after another.
// Each run is the whole path the tool takes: the station's search, the controller and its
// workers, restarts seen as arrivals through the enumerator.
//
// Figures: the time of one run, and for many bridges its ratio to one bridge alone
// (vs_one_bridge): near 1 in parallel (the goal for 128 is at most 1.05), near 16 for
// sixteen in serial mode. --quick: one bridge, 4 in parallel and 2 in serial, once each.
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <memory>

#include "support/image_builder.h"
#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "disklist.h"
#include "enum_device.h"
#include "qfwupdate.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"
#include "qtoolsettings.h"
#include "quick.h"
#include "sim/bridge.h"
#include "simstation.h"
#include "updatesession.h"

namespace {

constexpr uint32_t kNormalBytes = 0x80000;  // 512 KiB of normal firmware code
constexpr uint32_t kGoldenBytes = 0x40000;  // 256 KiB of golden firmware code

// A firmware image that boots on the quick station's bridges: its code at `at`, its
// header into the conf page, its identity that of their chip (the workers refuse an
// image that does not suit it).
void write_image(const QString& path, bool golden, uint32_t at, uint32_t code_bytes)
{
    ChipKeys keys;
    const sim::ChipIds ids;
    keys[CHIP_KEY_HWID] = ids.hwid;
    keys[CHIP_KEY_SECOND] = ids.second_id;
    keys[CHIP_KEY_INTID] = ids.int_id;
    IC chip;
    find_chip(keys, chip);
    const auto& attrs = chip.family().attrs;
    const uint32_t normal_class = attrs.count(FAMILY_ATTR_FW_CLASS) ? attrs.at(FAMILY_ATTR_FW_CLASS) : 0;
    const uint8_t id = attrs.count(FAMILY_ATTR_ID) ? static_cast<uint8_t>(attrs.at(FAMILY_ATTR_ID)) : 0;
    testimg::ImageBuilder b;
    b.signature(0x97463136).image_class(golden ? 254 : normal_class).chip_id(id).version(3, 1, 4, 20240704);
    b.payload(2048 + code_bytes, golden ? 0x42 : 0x21);
    b.region(0, 4096, at, code_bytes).region(1, 0, 0xAC004000, 4096);
    b.crc_range(2048, 2048 + code_bytes);
    b.write(path.toStdString());
}

// Normal and golden images and a cfg, in a folder of their own.
struct Inputs {
    QTemporaryDir dir;
    QString normal, golden, cfg;

    Inputs()
    {
        normal = dir.filePath("normal.bin");
        golden = dir.filePath("golden.bin");
        write_image(normal, false, 0x20100000, kNormalBytes);
        write_image(golden, true, 0x20040000, kGoldenBytes);
        cfg = dir.filePath("bench.cfg");
        std::ofstream(cfg.toStdString()) << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"Bench\"\nSERIAL = \"B+000001\"\n";
    }
};

Inputs& inputs()
{
    static Inputs in;
    return in;
}

// One run over a fresh station; returns its seconds, from the start to the last result.
double run_once(int count, bool parallel, int* passed)
{
    QString error;
    std::unique_ptr<station::SimStation> st = station::SimStation::quick(count, &error);
    if (!st)
        return -1;
    st->install();
    const sim::TimingModel board = sim::board_timing();
    for (const station::StationBridge& b : st->bridges()) {
        b.bridge->set_timing(board);
        b.bridge->set_transcript_enabled(false);
    }

    ENUM_DEVICE enumerator(nullptr, true, false, nullptr);
    {
        QEventLoop wait;
        QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &wait, &QEventLoop::quit);
        enumerator.on_searchDevice_triggered();
        wait.exec();
    }
    Dlist::DLIST_SEL devices;
    for (Dlist::DEVICE_INF& d : enumerator.list())
        devices.push_back(&d);

    // The settings defaults: golden mode, firmware and PG steps, serial by increment, force
    // disconnect; serial or parallel as asked.
    QFwUpdateData job;
    copy_settings_to_job(ToolSettingsValues::defaults(), &job);
    if (!parallel)
        job.MenuUpdate &= ~MenuUpdateBit::Parallel;
    job.FwFlashBinSel = inputs().normal;
    job.FwGoldenBinSel = inputs().golden;
    job.CfgSel = inputs().cfg;
    load_panel_values(job.CfgSel, job.FwFlashBinSel, &job.panel);

    // Destroyed before the enumerator: the controller and its workers go first.
    UpdateSession session(&enumerator);
    QFwUpdate* controller = session.controller();
    *passed = 0;
    QEventLoop running;
    QObject::connect(controller, &QFwUpdate::Update_status, &running, [&](bool pass) { *passed += pass; });
    // A failed bridge says why: the figures of a run that did not pass mean nothing.
    QObject::connect(controller, &QFwUpdate::Update_device_result, &running, [](UpdateDeviceResult r) {
        if (!r.pass)
            std::fprintf(stderr, "bridge %d (%s) failed: %s\n", r.device, r.path.toUtf8().constData(),
                         r.reason.toUtf8().constData());
    });
    QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, &running, &QEventLoop::quit);

    QElapsedTimer clock;
    clock.start();
    session.start_update(devices, job);
    running.exec();
    return clock.nsecsElapsed() / 1e9;
}

double one_bridge_seconds()
{
    static double seconds = [] {
        int passed = 0;
        double best = 1e9;
        for (int i = 0; i < bench::quick_or(3, 1); ++i)
            best = std::min(best, run_once(1, true, &passed));
        return best;
    }();
    return seconds;
}

void BM_ProductionRun(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    const bool parallel = state.range(1) != 0;
    int passed = 0;
    double total = 0;
    for (auto _ : state) {
        const double seconds = run_once(count, parallel, &passed);
        if (seconds < 0 || passed != count) {
            state.SkipWithError("the run did not pass on every bridge");
            return;
        }
        state.SetIterationTime(seconds);
        total += seconds;
    }
    const double mean = total / static_cast<double>(state.iterations());
    state.counters["bridges"] = count;
    if (count > 1)
        state.counters["vs_one_bridge"] = mean / one_bridge_seconds();
}

// The engine's log lines (the workers' progress details) stay out of the figures.
void quiet(const char*) {}

}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    QCoreApplication app(argc, argv);
    log_set_sink(&quiet);
    benchmark::RegisterBenchmark("BM_ProductionRun", BM_ProductionRun)
        ->ArgNames({"bridges", "parallel"})
        ->Args({1, 1})
        ->Args({bench::quick_or(128, 4), 1})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(bench::quick_or(3, 1));
    // Sixteen boards one after another take a minute and a half: once is enough.
    benchmark::RegisterBenchmark("BM_ProductionRun", BM_ProductionRun)
        ->ArgNames({"bridges", "parallel"})
        ->Args({bench::quick_or(16, 2), 0})
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(1);
    return bench::run(argc, argv);
}
