// A 4 MiB firmware write and verify through a real USB stack against the same on the
// simulated bus, and the time a restarted bridge takes to come back under a new node.
// Runs inside the guest of scripts/usb-vm.sh with bench/usbvm-bridge.json (one bridge
// with an 8 MiB flash served by bridgemp-gadget):
//
//   scripts/usb-vm.sh --gadgets bench/usbvm-bridge.json -- build/bench/bench_usbvm_fw_write
//
// BM_FwWrite_RealOverSim: one write through the kernel's usb-storage, sd and SG_IO to the
// gadget, then one on a simulated bridge of the same configuration (timing model off,
// so both figures are what the transports cost); "real_over_sim" is their ratio.
// BM_RestartToNewPath: a restart of the bridge (what ends a boot change), then the bus
// searched every 20 ms until the bridge's unit is there and opens again under its new
// node, as a worker waits for it ("renamed" says whether the node's name changed).
// Outside the guest (no bridge on a USB bus) both report an error and time nothing.
#include <benchmark/benchmark.h>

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
#include "bridge/sptiupdate.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "protocol/bytes.h"
#include "protocol/protocol.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "support/image_builder.h"

namespace {

constexpr uint32_t kImageBytes = 4u << 20;
constexpr uint32_t kFlashAddr = 0x20100000;

// A normal firmware image whose first region is 4 MiB of payload, in a temporary file.
std::string make_image() { return testimg::write_payload_image("bridgemp_usbvm_bench_", kImageBytes, kFlashAddr); }

void collect(const platform::UsbHub& hub, std::vector<platform::StorageUnit>* out)
{
    for (const auto& port : hub.ports) {
        if (port.hub)
            collect(*port.hub, out);
        for (const auto& unit : port.units)
            out->push_back(unit);
    }
}

// The disk units on this system's USB buses, as drive paths.
std::vector<std::string> usb_disks(platform::Backend& backend)
{
    std::vector<std::string> paths;
    platform::UsbTopology topology;
    if (backend.usb_topology(&topology) != 0)
        return paths;
    std::vector<platform::StorageUnit> units;
    for (const auto& c : topology.controllers)
        for (const auto& h : c.root_hubs)
            collect(h, &units);
    for (const auto& u : units)
        if (u.device_type == platform::kDeviceTypeDisk)
            paths.push_back(backend.drive_path(u.device_type, u.device_number));
    return paths;
}

// The one bridge of the scenario on the real bus, opened and unlocked; null when there is
// none (outside the guest).
struct RealBridge {
    std::unique_ptr<platform::Backend> backend = platform::make_native_backend();
    dHandle dev;
    SptiUpdate update;
    std::string path;

    bool open(std::string* error)
    {
        if (!backend) {
            *error = "no native backend";
            return false;
        }
        platform::set_backend(backend.get());
        const std::vector<std::string> disks = usb_disks(*backend);
        if (disks.size() != 1) {
            *error = std::to_string(disks.size()) + " USB disks on this system, not the one bridge of "
                                                    "bench/usbvm-bridge.json (run this inside scripts/usb-vm.sh)";
            return false;
        }
        path = disks[0];
        if (dev.open(path) != 0 || update.fw_write_unlock(dev) != 0) {
            *error = "the bridge at " + path + " did not open";
            return false;
        }
        return true;
    }
    ~RealBridge()
    {
        dev.close();
        platform::set_backend(nullptr);
    }
};

bool write_image(SptiUpdate& update, dHandle& dev, const std::string& image)
{
    int64_t written = 0;
    return update.write_bin(dev, image, [&](int32_t n) { written += n; }) == 0 && written == kImageBytes;
}

void BM_FwWrite_RealOverSim(benchmark::State& state)
{
    const std::string image = make_image();
    double real_s = 0, sim_s = 0;
    for (auto _ : state) {
        std::string error;
        {
            RealBridge real;
            if (!real.open(&error)) {
                state.SkipWithError(error.c_str());
                break;
            }
            const auto start = std::chrono::steady_clock::now();
            const bool ok = write_image(real.update, real.dev, image);
            real_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            if (!ok) {
                state.SkipWithError("the write through the real bus failed");
                break;
            }
        }
        {
            sim::BridgeConfig config;
            config.flash_size = 8u << 20;
            config.max_transfer = 0x10000;
            auto bridge = std::make_shared<sim::Bridge>(config, sim::real_clock());
            bridge->set_transcript_enabled(false);
            platform::SimBackend backend;
            platform::set_backend(&backend);
            const int id = backend.add_bridge(bridge);
            dHandle dev;
            SptiUpdate update;
            bool ok = dev.open(backend.path_of(id)) == 0 && update.fw_write_unlock(dev) == 0;
            const auto start = std::chrono::steady_clock::now();
            ok = ok && write_image(update, dev, image);
            sim_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            dev.close();
            platform::set_backend(nullptr);
            if (!ok) {
                state.SkipWithError("the write on the simulated bus failed");
                break;
            }
        }
    }
    std::error_code ec;
    std::filesystem::remove(image, ec);
    const double n = static_cast<double>(std::max<int64_t>(state.iterations(), 1));
    state.counters["real_s"] = real_s / n;
    state.counters["sim_s"] = sim_s / n;
    state.counters["real_over_sim"] = sim_s > 0 ? real_s / sim_s : 0;
}
// Each real write takes seconds under an emulated processor: three are enough.
BENCHMARK(BM_FwWrite_RealOverSim)->Unit(benchmark::kSecond)->Iterations(3);

void BM_RestartToNewPath(benchmark::State& state)
{
    double total_s = 0;
    for (auto _ : state) {
        RealBridge real;
        std::string error;
        if (!real.open(&error)) {
            state.SkipWithError(error.c_str());
            break;
        }
        const std::string before = real.path;
        const auto start = std::chrono::steady_clock::now();
        // The restart closes the handle.
        if (real.update.fw_restart(real.dev, 0) != 0) {
            state.SkipWithError("the restart was refused");
            break;
        }
        // The old node goes, a new one comes: searched every 20 ms, up to 30 s.
        bool back = false;
        while (!back && std::chrono::steady_clock::now() - start < std::chrono::seconds(30)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            const std::vector<std::string> disks = usb_disks(*real.backend);
            back = disks.size() == 1 && real.dev.open(disks[0]) == 0;
            if (back)
                real.path = disks[0];
        }
        total_s += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        if (!back) {
            state.SkipWithError("the bridge did not come back within 30 s");
            break;
        }
        state.counters["renamed"] = real.path != before;
    }
    state.counters["restart_to_path_s"] = total_s / static_cast<double>(std::max<int64_t>(state.iterations(), 1));
}
BENCHMARK(BM_RestartToNewPath)->Unit(benchmark::kSecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
