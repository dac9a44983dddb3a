// The flash-size reader on a simulated bridge: the unlock read before the flash
// identifier, the size from the flash table in bytes, the record's flash-size role filled,
// and a read that fails leaving the role as it was.
#include "flashsize.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"
#include "protocol/protocol.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "testutil.h"

using testutil::LogCapture;

namespace {

class FlashSizeRead : public ::testing::Test {
protected:
    FlashSizeRead() { platform::set_backend(&backend_); }
    ~FlashSizeRead() override { platform::set_backend(nullptr); }

    // A bridge on the backend and a record of it.
    std::shared_ptr<sim::Bridge> plug(uint32_t flash_id, Dlist::DEVICE_INF* record)
    {
        sim::BridgeConfig config;
        config.flash_id = flash_id;
        auto bridge = std::make_shared<sim::Bridge>(config, std::make_shared<sim::VirtualClock>());
        record->setUserData(Dlist::ROLE_DRIVE_PATH, backend_.path_of(backend_.add_bridge(bridge)));
        return bridge;
    }

    // The vendor sub-commands the bridge was sent, in order.
    static std::vector<uint8_t> vendor_subs(const sim::Bridge& bridge)
    {
        std::vector<uint8_t> subs;
        for (const sim::TranscriptEntry& e : bridge.transcript())
            if (e.is_vendor())
                subs.push_back(e.sub());
        return subs;
    }

    platform::SimBackend backend_;
};

// Parts of the flash table by capacity code, and one the table does not know (its size
// unknown, but the read itself worked and is kept).
TEST_F(FlashSizeRead, UnlocksReadsTheIdAndFillsTheRole)
{
    const struct {
        const char* name;
        uint32_t flash_id;
        uint32_t expected;
    } cases[] = {
        {"1 MiB part", 0x00EF4014, 1u << 20},
        {"2 MiB part", 0x00EF4015, 2u << 20},
        {"4 MiB part", 0x00EF4016, 4u << 20},
        {"part not in the table", 0x00123456, Dlist::kFlashSizeUnknown},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dlist::DEVICE_INF record;
        const auto bridge = plug(c.flash_id, &record);
        ASSERT_FALSE(bridge->flash_unlocked());
        uint32_t size = 0;
        ASSERT_TRUE(Dlist::read_flash_size(record, &size));
        EXPECT_EQ(size, c.expected);
        EXPECT_EQ(record.userDataOr<uint32_t>(Dlist::ROLE_FLASH_SIZE, 0), c.expected);
        EXPECT_EQ(Dlist::known_flash_bytes(record),
                  c.expected == Dlist::kFlashSizeUnknown ? -1 : static_cast<int64_t>(c.expected));
        // The unlock read (the signature block) comes first, then one flash id read.
        EXPECT_TRUE(bridge->flash_unlocked());
        const std::vector<uint8_t> subs = vendor_subs(*bridge);
        ASSERT_FALSE(subs.empty());
        EXPECT_EQ(subs.back(), SUB_FLASH_ID);
        EXPECT_EQ(std::count(subs.begin(), subs.end(), SUB_FLASH_ID), 1);
        EXPECT_NE(std::find(subs.begin(), subs.end(), SUB_READ_DATA), subs.end()) << "no unlock read";
        EXPECT_TRUE(record.is_invalid()) << "the hold was not let go";
    }
}

// A read that fails keeps nothing: neither a device that does not answer the flash id or
// the unlock read, nor one that does not open (which is logged).
TEST_F(FlashSizeRead, AFailedReadIsNotKept)
{
    const struct {
        const char* name;
        int sub;  // the vendor read that fails; -1: the device does not open
        bool flash_id_asked;
    } cases[] = {
        {"flash id fails", SUB_FLASH_ID, true},
        {"unlock read fails", SUB_READ_DATA, false},
        {"device does not open", -1, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        Dlist::DEVICE_INF record;
        const auto bridge = plug(0x00EF4015, &record);
        if (c.sub >= 0)
            bridge->add_fault(sim::Fault::status_always(VND_READ, c.sub, 2));
        else
            record.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("/nonexistent/bridgemp-flash-size"));
        uint32_t size = 0x1234;
        EXPECT_FALSE(Dlist::read_flash_size(record, &size));
        EXPECT_EQ(size, 0x1234u) << "the size was touched";
        EXPECT_FALSE(record.hasUserData(Dlist::ROLE_FLASH_SIZE)) << "a failed read was kept";
        EXPECT_EQ(Dlist::known_flash_bytes(record), -1);
        const std::vector<uint8_t> subs = vendor_subs(*bridge);
        EXPECT_EQ(std::count(subs.begin(), subs.end(), SUB_FLASH_ID) > 0, c.flash_id_asked);
        EXPECT_EQ(log.count("Can't open fd."), c.sub < 0 ? 1u : 0u);
        // The line is pinned in full: the operators' log filters look for it under the file
        // selector's name, whatever function reads the size now.
        if (c.sub < 0) {
            EXPECT_EQ(log.count("[CRITICAL]QDirFilter::filter_files_bin("), 1u);
        }

        // A size read before stays when a later read fails.
        record.setUserData(Dlist::ROLE_FLASH_SIZE, 4u << 20);
        EXPECT_FALSE(Dlist::read_flash_size(record));
        EXPECT_EQ(record.userDataOr<uint32_t>(Dlist::ROLE_FLASH_SIZE, 0), 4u << 20);
    }
}

}  // namespace
