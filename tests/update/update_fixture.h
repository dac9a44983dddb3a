// Shared pieces of the update tests: a simulated bridge with an opened handle and
// unlocked flash, image files in a per-test folder, and transcript helpers.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../bridge/sim_fixture.h"
#include "support/image_builder.h"
#include "bridge/sptiupdate.h"
#include "sptiupdate_p.h"

namespace updatetest {

// A vendor command as (address or parameter, transfer length).
struct Access {
    uint32_t param;
    uint32_t length;
    bool operator==(const Access& o) const { return param == o.param && length == o.length; }
};
inline std::ostream& operator<<(std::ostream& os, const Access& a)
{
    return os << "{0x" << std::hex << a.param << ", 0x" << a.length << std::dec << "}";
}

// A byte pattern that differs from page to page, so misplaced chunks show.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
    return out;
}

class UpdateTest : public simtest::SimBridgeTest {
protected:
    void SetUp() override
    {
        simtest::SimBridgeTest::SetUp();
        scratch = std::make_unique<testutil::TempDir>("bridgemp-update");
    }
    void TearDown() override
    {
        scratch.reset();
        simtest::SimBridgeTest::TearDown();
    }

    // Writes bytes to a file of the test folder and returns its path.
    std::string file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string path = scratch->file(name);
        EXPECT_TRUE(testimg::ImageBuilder::write_bytes(path, bytes));
        return path;
    }

    // Opens the flash for writing and forgets the commands that took.
    void unlock()
    {
        ASSERT_EQ(up.fw_write_unlock(dev), 0);
        bridge->clear_transcript();
        simtest::LogCapture::clear();
    }

    // Vendor commands of one opcode and sub-command, in order.
    std::vector<Access> accesses(uint8_t opcode, uint8_t sub) const
    {
        std::vector<Access> out;
        for (const sim::TranscriptEntry& e : bridge->transcript())
            if (e.is_vendor() && e.opcode() == opcode && e.sub() == sub)
                out.push_back({e.param(), e.data_length()});
        return out;
    }
    size_t count(uint8_t opcode, uint8_t sub) const { return accesses(opcode, sub).size(); }
    size_t writes_sent() const
    {
        size_t n = 0;
        for (const sim::TranscriptEntry& e : bridge->transcript())
            n += e.is_vendor() && e.opcode() == VND_WRITE;
        return n;
    }

    // Flash bytes at a device address (bit 29 and the window bits dropped).
    std::vector<uint8_t> flash_at(uint32_t addr, uint32_t length) const
    {
        return bridge->flash(addr & FLASH_OFFSET_MASK, length);
    }

    std::unique_ptr<testutil::TempDir> scratch;
    SptiUpdate up;
};

// Records the progress callback's values.
struct ProgressLog {
    std::vector<int32_t> values;
    ProgressCallback callback()
    {
        return [this](int32_t n) { values.push_back(n); };
    }
    int64_t total() const
    {
        int64_t sum = 0;
        for (int32_t v : values)
            sum += v;
        return sum;
    }
};

}  // namespace updatetest
