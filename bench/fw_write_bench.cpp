// Writing and verifying a 4 MiB firmware image on a simulated bridge (256 KiB once each
// with --quick).
//
// BM_FwWrite_Host: the timing model is off, so the figures are the host's own cost
// (library, transport, simulated backend and bridge): MiB/s and SCSI commands per MiB.
// BM_FwWrite_Device: the bridge costs what a board costs (125 us per command, 400 MB/s on
// the link, 1 MB/s flash programming); the figure is wall time over the modelled device
// time, so 1.00 means the tool adds nothing to the time the device needs anyway.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bridge/dhandle.h"
#include "platform/platform.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "bridge/sptiupdate.h"
#include "quick.h"
#include "support/image_builder.h"

namespace {

// The image's payload: 4 MiB, or 256 KiB in quick mode.
uint32_t image_bytes() { return bench::quick_or<uint32_t>(4u << 20, 256u << 10); }
constexpr uint32_t kFlashAddr = 0x20100000;
constexpr double kMiB = 1024.0 * 1024.0;

// The bridge's costs are given in quarter nanoseconds, so that 2.5 ns per byte is a whole
// number; ModelClock turns them back into time.
constexpr uint64_t kUnitsPerNs = 4;

// A clock that lets the bridge's modelled time pass accurately and adds it up. A plain
// sleep overshoots by tens of microseconds per command, which would be charged to the
// tool; this one sleeps the bulk and spins the last stretch.
class ModelClock final : public sim::Clock {
public:
    uint64_t now_ns() const override
    {
        return static_cast<uint64_t>(
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
                .count());
    }
    void sleep_ns(uint64_t units) override
    {
        const uint64_t ns = units / kUnitsPerNs;
        modelled_ns_ += ns;
        const uint64_t deadline = now_ns() + ns;
        if (ns > 2000000)
            std::this_thread::sleep_for(std::chrono::nanoseconds(ns - 1000000));
        while (now_ns() < deadline) {}
    }
    uint64_t modelled_ns() const { return modelled_ns_; }
    void reset() { modelled_ns_ = 0; }

private:
    std::atomic<uint64_t> modelled_ns_{0};
};

// A firmware image whose first region is image_bytes() of payload, written to a temporary file.
std::string make_image() { return testimg::write_payload_image("bridgemp_fw_bench_", image_bytes(), kFlashAddr); }

// A simulated bridge with a flash large enough for the image, opened and unlocked.
struct Rig {
    explicit Rig(std::shared_ptr<sim::Clock> clock)
    {
        sim::BridgeConfig config;
        config.flash_size = 8u << 20;
        config.max_transfer = 0x10000;
        bridge = std::make_shared<sim::Bridge>(config, std::move(clock));
        platform::set_backend(&backend);
        id = backend.add_bridge(bridge);
        if (dev.open(backend.path_of(id)) != 0 || update.fw_write_unlock(dev) != 0)
            throw std::runtime_error("simulated bridge did not open");
        image = make_image();
    }
    ~Rig()
    {
        dev.close();
        platform::set_backend(nullptr);
        std::error_code ec;
        std::filesystem::remove(image, ec);
    }

    // Writes the image once; false when the write failed.
    bool write()
    {
        int64_t written = 0;
        const int32_t r = update.write_bin(dev, image, [&](int32_t n) { written += n; });
        return r == 0 && written == image_bytes();
    }

    platform::SimBackend backend;
    std::shared_ptr<sim::Bridge> bridge;
    int id = 0;
    dHandle dev;
    SptiUpdate update;
    std::string image;
};

void BM_FwWrite_Host(benchmark::State& state)
{
    Rig rig(sim::real_clock());
    // One write with the transcript on counts the commands (the same for every write);
    // the timed writes run without it.
    rig.bridge->clear_transcript();
    if (!rig.write()) {
        state.SkipWithError("firmware write failed");
        return;
    }
    const size_t commands = rig.bridge->transcript().size();
    rig.bridge->clear_transcript();
    rig.bridge->set_transcript_enabled(false);
    for (auto _ : state) {
        if (!rig.write()) {
            state.SkipWithError("firmware write failed");
            break;
        }
    }
    const double iterations = static_cast<double>(state.iterations());
    const double bytes = image_bytes();
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * image_bytes());
    // A rate counter: printed per second, so "host_MiB=N/s" reads as MiB per second.
    state.counters["host_MiB"] = benchmark::Counter(iterations * bytes / kMiB, benchmark::Counter::kIsRate);
    state.counters["cmds_per_MiB"] = static_cast<double>(commands) / (bytes / kMiB);
}

void BM_FwWrite_Device(benchmark::State& state)
{
    auto clock = std::make_shared<ModelClock>();
    Rig rig(clock);
    sim::TimingModel model;
    model.enabled = true;
    model.command_latency_ns = 125000 * kUnitsPerNs;  // 125 us per command
    model.per_byte_ns = 10;                           // 2.5 ns per byte: 400 MB/s
    model.page_program_ns = 4096000 * kUnitsPerNs;    // 4 KiB at 1 MB/s
    rig.bridge->set_timing(model);
    rig.bridge->set_transcript_enabled(false);

    double wall_ns = 0;
    double device_ns = 0;
    for (auto _ : state) {
        clock->reset();
        const auto start = std::chrono::steady_clock::now();
        const bool ok = rig.write();
        const auto end = std::chrono::steady_clock::now();
        if (!ok) {
            state.SkipWithError("firmware write failed");
            break;
        }
        const double wall = std::chrono::duration<double, std::nano>(end - start).count();
        state.SetIterationTime(wall / 1e9);
        wall_ns += wall;
        device_ns += static_cast<double>(clock->modelled_ns());
    }
    state.counters["wall_over_device"] = device_ns > 0 ? wall_ns / device_ns : 0;
    state.counters["device_s"] = device_ns / 1e9 / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    auto* host = benchmark::RegisterBenchmark("BM_FwWrite_Host", BM_FwWrite_Host);
    host->Unit(benchmark::kMillisecond)->UseRealTime();
    if (bench::quick_mode())
        host->Iterations(1);
    else
        host->MinTime(1.0);
    // Each write of 4 MiB takes about 4.3 s of modelled device time; three keep the run short.
    benchmark::RegisterBenchmark("BM_FwWrite_Device", BM_FwWrite_Device)
        ->Unit(benchmark::kMillisecond)
        ->UseManualTime()
        ->Iterations(bench::quick_or(3, 1));
    return bench::run(argc, argv);
}
