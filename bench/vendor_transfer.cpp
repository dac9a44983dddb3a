// Flash page writes and reads through the transport to a simulated bridge.
//
// "host" runs are the tool's own cost (timing model off); the write runs report it as the
// counter host_GiB_per_s, GiB written per second of CPU time (as bytes_per_second). "board"
// runs switch the timing model on against a virtual clock and report the time a board
// would take as the counter board_us per iteration.
#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

#include "bridge/dhandle.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "quick.h"
#include "sptiusb_p.h"

namespace {

struct Rig {
    explicit Rig(bool timed)
    {
        clock = std::make_shared<sim::VirtualClock>();
        sim::BridgeConfig c;
        c.rom_start_param = 0;
        bridge = std::make_shared<sim::Bridge>(c, clock);
        bridge->set_transcript_enabled(false);
        if (timed) {
            sim::TimingModel t;
            t.enabled = true;
            bridge->set_timing(t);
        }
        platform::set_backend(&backend);
        id = backend.add_bridge(bridge);
        dev.open(backend.path_of(id));
        vendor.fw_write_unlock(dev);
    }
    ~Rig()
    {
        dev.close();
        platform::set_backend(nullptr);
    }
    std::shared_ptr<sim::VirtualClock> clock;
    std::shared_ptr<sim::Bridge> bridge;
    platform::SimBackend backend;
    int id = 0;
    dHandle dev;
    SptiUsb_p vendor;
};

void write_pages(benchmark::State& state, bool timed)
{
    Rig rig(timed);
    const uint32_t length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> data(length, 0x5A);
    const uint64_t start = rig.clock->now_ns();
    for (auto _ : state) {
        if (rig.vendor.write_pages(rig.dev, 0x20020000, data.data(), length, 0x10000) != 0)
            state.SkipWithError("write failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
    if (timed)
        state.counters["board_us"] = benchmark::Counter(static_cast<double>(rig.clock->now_ns() - start) / 1000.0,
                                                        benchmark::Counter::kAvgIterations);
    else
        state.counters["host_GiB_per_s"] = benchmark::Counter(
            static_cast<double>(state.iterations()) * length / (1024.0 * 1024.0 * 1024.0), benchmark::Counter::kIsRate);
}

void read_data(benchmark::State& state)
{
    Rig rig(false);
    const uint32_t length = static_cast<uint32_t>(state.range(0));
    std::vector<uint8_t> buf(length);
    for (auto _ : state) {
        if (rig.vendor.read_data(rig.dev, 0x20020000, buf.data(), length) != 0)
            state.SkipWithError("read failed");
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * length);
}

void BM_WritePagesHost(benchmark::State& state) { write_pages(state, false); }
void BM_WritePagesBoard(benchmark::State& state) { write_pages(state, true); }
void BM_ReadData(benchmark::State& state) { read_data(state); }

}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    const auto sizes = [](benchmark::internal::Benchmark* b, std::vector<int64_t> lengths) {
        for (int64_t length : lengths)
            b->Arg(length);
        // Quick: a few transfers each, so that every path runs once.
        if (bench::quick_mode())
            b->Iterations(10);
    };
    sizes(benchmark::RegisterBenchmark("BM_WritePagesHost", BM_WritePagesHost), {904, 4096, 65536});
    sizes(benchmark::RegisterBenchmark("BM_WritePagesBoard", BM_WritePagesBoard), {904, 4096, 65536});
    sizes(benchmark::RegisterBenchmark("BM_ReadData", BM_ReadData), {512, 4095, 4096, 65536});
    return bench::run(argc, argv);
}
