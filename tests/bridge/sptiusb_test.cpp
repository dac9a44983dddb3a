// Identity queries of SptiUsb against simulated bridges.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "bridge/sptiusb.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "bridge/icmodel.h"
#include "sim_fixture.h"

using simtest::SimBridgeTest;
using simtest::vendor_code;

class SptiUsbTest : public SimBridgeTest {
protected:
    // Keeps the transport's sense lines off the test's output in between.
    void quiet() { quiet_ = std::make_unique<testutil::StreamCapture>(); }
    void loud() { quiet_.reset(); }
    // Set between quiet() and loud(). If a failed ASSERT ends the test early, destroying the
    // fixture releases the capture.
    std::unique_ptr<testutil::StreamCapture> quiet_;
    SptiUsb usb;
};

TEST_F(SptiUsbTest, DeviceStringJoinsTrimmedVendorAndProduct)
{
    sim::BridgeConfig c = simtest::default_bridge_config();
    c.vendor = "ABC";             // padded with blanks to 8
    c.product = "BRIDGE DEVICE";  // padded with blanks to 16
    restart_with(c);
    std::string name = "old";
    ASSERT_EQ(usb.get_device_str(dev, &name), 0);
    EXPECT_EQ(name, "ABC BRIDGE DEVICE");

    // Fields that end in zero bytes are cut at the first one.
    bridge->set_command_hook([](sim::Bridge&, const sim::Command& cmd, sim::Outcome*) {
        if (cmd.cdb[0] != SCSI_INQUIRY)
            return false;
        uint8_t inq[36] = {};
        std::memcpy(inq + 8, "XY\0\0ZZZZ", 8);
        std::memcpy(inq + 16, "DISK  \0 garbage", 15);
        std::memcpy(cmd.data, inq, std::min<uint32_t>(36, cmd.length));
        return true;
    });
    ASSERT_EQ(usb.get_device_str(dev, &name), 0);
    EXPECT_EQ(name, "XY DISK  ");

    bridge->set_command_hook(nullptr);
    bridge->add_fault(sim::Fault::system_error_always(SCSI_INQUIRY, -1, 1167));
    name = "kept";
    EXPECT_EQ(usb.get_device_str(dev, &name), 1167);
    EXPECT_EQ(name, "kept");
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb::get_device_str("), 1u);
    EXPECT_EQ(log_count(") Inquiry device failed.\n"), 1u);
}

TEST_F(SptiUsbTest, FirmwareVersionTexts)
{
    struct Case {
        sim::FwVersion version;
        const char* text;
        const char* date;
        const char* compact;
    } cases[] = {
        {{1, 12, 3, 0, 20230815}, "1.12.3", "2023.08.15", "1.12.3.081523"},
        {{2, 0, 7, 0, 230815}, "2.0.7", "0023.08.15", "2.0.7.081523"},
        {{0, 0, 1, 0, 0}, "0.0.1", "0000.00.00", "0.0.1.000000"},
    };
    for (const Case& c : cases) {
        sim::BridgeConfig cfg = simtest::default_bridge_config();
        cfg.version = c.version;
        restart_with(cfg);
        std::string text, date, compact;
        ASSERT_EQ(usb.get_fwver_str(dev, &text, &date), 0);
        ASSERT_EQ(usb.get_fw_version(dev, &compact), 0);
        EXPECT_EQ(text, c.text);
        EXPECT_EQ(date, c.date);
        EXPECT_EQ(compact, c.compact);
        int32_t a = -1, b = -1, r = -1;
        ASSERT_EQ(usb.get_fw_version_num(dev, &a, &b, &r), 0);
        EXPECT_EQ(a, c.version.major);
        EXPECT_EQ(b, c.version.minor);
        EXPECT_EQ(r, c.version.revision);
        EXPECT_EQ(usb.get_fwver_str(dev, nullptr, &date), 0);  // either output may be absent
        EXPECT_EQ(transcript().back().sub(), SUB_FW_VERSION);
        EXPECT_EQ(transcript().back().data_length(), 20u);
    }

    // The ROM does not answer SUB_FW_VERSION: zero texts and success.
    sim::BridgeConfig rom = simtest::default_bridge_config();
    rom.initial_mode = sim::BootMode::Rom;
    restart_with(rom);
    std::string text, date, compact;
    ASSERT_EQ(usb.get_fwver_str(dev, &text, &date), 0);
    ASSERT_EQ(usb.get_fw_version(dev, &compact), 0);
    EXPECT_EQ(text, "0.0.0");
    EXPECT_EQ(date, "0000.00.00");
    EXPECT_EQ(compact, "0.0.0.000000");
    EXPECT_TRUE(log_lines().empty());
}

TEST_F(SptiUsbTest, BootModeAndLinkSpeedTexts)
{
    struct Case {
        sim::BootMode mode;
        // The link number maps directly to the text: 5 is 5 Gbps, 6 is 10 Gbps and 7 is 20 Gbps.
        uint8_t link;
        uint32_t number;
        const char* mode_text;
        const char* speed_text;
    } cases[] = {
        {sim::BootMode::Normal, 5, 2, "Flash", "5 Gbps"},
        {sim::BootMode::Golden, 7, 3, "Golden", "20 Gbps"},
        {sim::BootMode::Rom, 3, 1, "Rom", "480 Mbps"},
        {sim::BootMode::Normal, 6, 2, "Flash", "10 Gbps"},
    };
    for (const Case& c : cases) {
        sim::BridgeConfig cfg = simtest::default_bridge_config();
        cfg.initial_mode = c.mode;
        cfg.link_speed = c.link;
        restart_with(cfg);
        std::string mode, speed;
        uint32_t number = 99;
        ASSERT_EQ(usb.get_bootmode_str(dev, &mode), 0);
        ASSERT_EQ(usb.get_bootmode(dev, &number), 0);
        ASSERT_EQ(usb.get_usb_speed_str(dev, &speed), 0);
        EXPECT_EQ(mode, c.mode_text);
        EXPECT_EQ(number, c.number);
        EXPECT_EQ(speed, c.speed_text);
    }
    // 0 is "Unknown", but an undefined number such as 9 gives "Rom", the same text as 1.
    EXPECT_STREQ(bootmode_text(0), "Unknown");
    EXPECT_STREQ(bootmode_text(9), "Rom");
    EXPECT_STREQ(usb_speed_text(1), "1.5 Mbps");
    EXPECT_STREQ(usb_speed_text(2), "12 Mbps");
    EXPECT_STREQ(usb_speed_text(4), "Variable");
    EXPECT_STREQ(usb_speed_text(0), "UNKNOWN");

    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_READ_REG, 2));
    std::string speed = "kept";
    quiet();
    EXPECT_EQ(usb.get_usb_speed_str(dev, &speed), 2);
    loud();
    // The numeric query sets its output to 0 on failure; the text version returns the status and
    // leaves the string alone.
    EXPECT_EQ(speed, "kept");
}

TEST_F(SptiUsbTest, TrackIdIsKeptForLifeOrWrittenOnce)
{
    const uint32_t reg = bridge->misc_reg_base() + MISC_REG_TRACKID;
    // A nonzero register is an existing track id, which must be returned and not replaced.
    bridge->set_reg(reg, 0x00001234);
    uint32_t id = 0;
    ASSERT_EQ(usb.write_trackID_autogen(dev, &id), 0);
    EXPECT_EQ(id, 0x1234u);
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_WRITE_REG)), 0u);

    // Zero stands for no id yet. The call then makes one, writes it once and returns the same
    // value.
    bridge->set_reg(reg, 0);
    ASSERT_EQ(usb.write_trackID_autogen(dev, &id), 0);
    EXPECT_NE(id, 0u);
    EXPECT_LT(id, 2147483647u);
    EXPECT_EQ(bridge->reg(reg), id);
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_WRITE_REG)), 1u);

    // The board now keeps it.
    uint32_t again = 0;
    ASSERT_EQ(usb.write_trackID_autogen(dev, &again), 0);
    EXPECT_EQ(again, id);
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_WRITE_REG)), 1u);

    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_READ_REG, 2));
    quiet();
    // The result is -1, not the status 2, and the id is set to 0. An unreadable register must not
    // be taken for an empty one, or a board could lose its id.
    EXPECT_EQ(usb.write_trackID_autogen(dev, &again), -1);
    loud();
    EXPECT_EQ(again, 0u);
    EXPECT_EQ(log_count("[WARNING]SptiUsb::write_trackID_autogen("), 1u);
    EXPECT_EQ(log_count(") Unable to read trackID.\n"), 1u);
}

TEST_F(SptiUsbTest, UserUuidIsWrittenOnceOnly)
{
    ASSERT_EQ(usb.efuse_write_user_uuid(dev), 0);
    std::vector<uint32_t> written;
    for (const sim::TranscriptEntry& e : transcript())
        if (e.is_vendor() && e.sub() == SUB_EFUSE_WRITE)
            written.push_back(e.param());
    ASSERT_EQ(written.size(), EFUSE_USER_UUID_LENGTH);
    EXPECT_EQ(written.front(), EFUSE_USER_UUID_OFFSET);
    EXPECT_EQ(written.back(), EFUSE_USER_UUID_OFFSET + EFUSE_USER_UUID_LENGTH - 1u);

    // The second attempt stops at the first written byte (a random 0xFF byte reads as unwritten).
    int first = -1;
    for (int i = 0; i < static_cast<int>(EFUSE_USER_UUID_LENGTH) && first < 0; ++i)
        if (bridge->efuse(static_cast<uint16_t>(EFUSE_USER_UUID_OFFSET + i)) != EFUSE_BLANK)
            first = EFUSE_USER_UUID_OFFSET + i;
    // If all bytes were 0xFF there would be nothing to stop the second attempt, and the checks
    // below would have no meaning.
    ASSERT_GE(first, 0);
    simtest::LogCapture::clear();
    bridge->clear_transcript();
    EXPECT_EQ(usb.efuse_write_user_uuid(dev), -1);
    char line[64];
    std::snprintf(line, sizeof(line), ") 0x%x was written.(val = 0x%x)\n", first,
                  bridge->efuse(static_cast<uint16_t>(first)));
    EXPECT_EQ(log_count(line), 1u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb::efuse_write_user_uuid("), 1u);
    EXPECT_EQ(log_count(") Error(-1)\n"), 1u);
    // Blank-looking bytes before that one are written again. If the first byte is not 0xFF the
    // count is 0; if two 0xFF bytes lead, it is 2.
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_EFUSE_WRITE)), static_cast<size_t>(first - EFUSE_USER_UUID_OFFSET));
}

TEST_F(SptiUsbTest, CdromAndForwardedOperations)
{
    EXPECT_FALSE(usb.is_cdrom(dev));
    IC chip;
    // Here the result is a bool, true for success, whereas SptiUsb_p returns 0 for success.
    EXPECT_TRUE(usb.get_IC_p(dev, &chip));
    EXPECT_EQ(chip.model(), "QX5850-RB-GR");
    EXPECT_TRUE(usb.is_supported_bridge(dev));
    uint32_t uuid = 0, flash = 0;
    EXPECT_EQ(usb.efuse_read_ic_uuid(dev, &uuid), 0);
    EXPECT_EQ(uuid, 0x5A17C0DEu);
    EXPECT_EQ(usb.read_flash_id(dev, &flash), 0);
    EXPECT_EQ(flash, 0x00EF4015u);
    EXPECT_EQ(usb.hwdma_set_enable(dev, 0), 0);
    EXPECT_EQ(bridge->dma(), 0);
    EXPECT_EQ(usb.fw_write_unlock(dev), 0);
    EXPECT_TRUE(bridge->flash_unlocked());
    std::vector<uint8_t> sig(4096);
    EXPECT_EQ(usb.read_fwsig(dev, sig.data(), 4096), 0);
    EXPECT_EQ(sig, bridge->conf_page());

    sim::BridgeConfig c = simtest::default_bridge_config();
    // Peripheral type 5 is the SCSI type for CD/DVD devices.
    c.peripheral_type = 5;
    c.quirk.reset();
    restart_with(c);
    // rfind() with start position 0 can match only at the beginning, so this checks the prefix of
    // the device path.
    EXPECT_EQ(backend->path_of(bridge_id).rfind("\\\\.\\CDROM", 0), 0u);
    EXPECT_TRUE(usb.is_cdrom(dev));
    bridge->add_fault(sim::Fault::status_always(SCSI_INQUIRY, -1, 2));
    quiet();
    // Without an INQUIRY answer the device is not taken for a CD-ROM, although this one was a
    // moment ago, so the answer is not cached.
    EXPECT_FALSE(usb.is_cdrom(dev));
    loud();
    chip = IC();
    bridge->clear_faults();
    bridge->add_fault(sim::Fault::status_always(VND_READ, SUB_READ_REG, 2));
    quiet();
    EXPECT_FALSE(usb.get_IC_p(dev, &chip));
    loud();
}
