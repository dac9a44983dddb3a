// A configured simulated bridge behind the simulated backend, with an opened handle and
// the log captured: the starting point of the bridge library's tests.
//
// Derive a fixture from SimBridgeTest and override configure() to change the bridge, or
// call restart_with(config) inside a test. The virtual clock keeps restart delays
// instant unless a test advances it on purpose.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "bridge/dhandle.h"
#include "bridge/logger.h"
#include "protocol/protocol.h"
#include "platform/platform.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "testutil.h"

#ifndef BRIDGEMP_ROM_START_PARAM
#define BRIDGEMP_ROM_START_PARAM 0x5AA5
#endif

namespace simtest {

using testutil::LogCapture;

// A 16-byte vendor command block (opcode VND_READ / VND_WRITE) in its 17-byte form.
inline void vendor_block(uint8_t (&block)[17], uint8_t opcode, uint8_t sub, uint32_t param, uint32_t length,
                         uint8_t qualifier = 0)
{
    for (uint8_t& b : block)
        b = 0;
    block[0] = VND_CDB_LENGTH;
    uint8_t* cdb = block + 1;
    cdb[0] = opcode;
    cdb[VND_CDB_SUB] = sub;
    cdb[VND_CDB_QUALIFIER] = qualifier;
    store_le32(cdb + VND_CDB_PARAM, param);
    store_le32(cdb + VND_CDB_DATA_LENGTH, length);
}

// A vendor command as vendor_sequence() and count() name it: opcode << 8 | sub-command.
constexpr int vendor_code(uint8_t opcode, uint8_t sub) { return opcode << 8 | sub; }

// Passes everything to another backend and keeps, for each command, where its data was,
// its length and its form. It can also write over the data area of a data-out command
// outside one range (the caller's buffer), as a system may leave other bytes in its own
// copy of a request's data: a copy back into the caller's buffer would then show.
class DataRecordingBackend : public platform::Backend {
public:
    struct Seen {
        const uint8_t* data;
        uint32_t length;
        bool direct;
        uint8_t direction;
    };

    explicit DataRecordingBackend(platform::Backend& inner) : inner_(inner) {}
    uint32_t open_device(const std::string& p, platform::Handle* h) override { return inner_.open_device(p, h); }
    uint32_t close_device(platform::Handle h) override { return inner_.close_device(h); }
    uint32_t adapter_properties(platform::Handle h, platform::AdapterProperties* props) override
    {
        return inner_.adapter_properties(h, props);
    }
    uint32_t execute_scsi(platform::Handle h, const platform::ScsiCommand& c, platform::ScsiOutcome* o) override
    {
        seen.push_back({c.data, c.length, c.direct, c.direction});
        const uint32_t rc = inner_.execute_scsi(h, c, o);
        const uintptr_t at = reinterpret_cast<uintptr_t>(c.data);
        const bool kept =
            at < reinterpret_cast<uintptr_t>(keep_end) && at + c.length > reinterpret_cast<uintptr_t>(keep_begin);
        if (overwrite_out && c.direction == platform::kDataOut && c.data && c.length && !kept)
            std::memset(c.data, 0xDB, c.length);
        return rc;
    }

    std::vector<Seen> seen;
    bool overwrite_out = false;
    const uint8_t* keep_begin = nullptr;
    const uint8_t* keep_end = nullptr;

private:
    platform::Backend& inner_;
};

// The bridge configuration the tests start from.
inline sim::BridgeConfig default_bridge_config()
{
    sim::BridgeConfig c;
    c.rom_start_param = BRIDGEMP_ROM_START_PARAM;
    return c;
}

class SimBridgeTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::start();
        sim::BridgeConfig c = default_bridge_config();
        configure(c);
        restart_with(c);
    }

    void TearDown() override
    {
        if (!dev.is_invalid())
            dev.close();
        platform::set_backend(nullptr);
        LogCapture::stop();
    }

    // Changes the configuration of the bridge the test starts with.
    virtual void configure(sim::BridgeConfig& /*config*/) {}

    // Replaces the bridge by a fresh one of this configuration and opens it.
    void restart_with(const sim::BridgeConfig& c)
    {
        if (!dev.is_invalid())
            dev.close();
        dev = dHandle();
        backend = std::make_unique<platform::SimBackend>();
        platform::set_backend(backend.get());
        clock = std::make_shared<sim::VirtualClock>();
        bridge = std::make_shared<sim::Bridge>(c, clock);
        bridge_id = backend->add_bridge(bridge);
        ASSERT_EQ(dev.open(backend->path_of(bridge_id)), 0);
        LogCapture::clear();
    }

    // Reopens the bridge under its current path (after a restart).
    int32_t reopen()
    {
        if (!dev.is_invalid())
            dev.close();
        dev = dHandle();
        return dev.open(backend->path_of(bridge_id));
    }

    std::vector<sim::TranscriptEntry> transcript() const { return bridge->transcript(); }
    // Vendor commands of the transcript, as vendor_code(opcode, sub-command).
    std::vector<int> vendor_sequence() const
    {
        std::vector<int> out;
        for (const sim::TranscriptEntry& e : bridge->transcript())
            if (e.is_vendor())
                out.push_back(vendor_code(e.opcode(), e.sub()));
        return out;
    }
    // How many vendor commands of one vendor_code(opcode, sub-command) the bridge received.
    size_t count(int op_sub) const
    {
        size_t n = 0;
        for (int v : vendor_sequence())
            n += v == op_sub;
        return n;
    }
    std::vector<std::string> log_lines() const { return LogCapture::lines(); }
    size_t log_count(const std::string& piece) const { return LogCapture::count(piece); }

    std::unique_ptr<platform::SimBackend> backend;
    std::shared_ptr<sim::VirtualClock> clock;
    std::shared_ptr<sim::Bridge> bridge;
    int bridge_id = 0;
    dHandle dev;
};

}  // namespace simtest
