// Boot control on a simulated bridge: selecting the image to boot, the option bits of the
// risc dummy14 register, restarting, reading the boot mode.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "update_fixture.h"

using namespace updatetest;
using sim::Fault;
using simtest::vendor_code;

namespace {

constexpr uint32_t kRiscDummy14 = MISC_REG_BASE_NEW + MISC_REG_RISC_DUMMY14;  // revision "2.01": the newer block

// An image header of the given kind, with a short payload and a valid CRC.
std::vector<uint8_t> image(uint32_t signature, uint32_t image_class)
{
    testimg::ImageBuilder b;
    b.signature(signature).image_class(image_class).chip_id(12).version(4, 5, 6, 20240601).payload(0x1000, 0x33);
    b.region(0, 2048, FLASH_WINDOW_BIT | 0x100000, 0x1000).crc_range(2048, 0x1000);
    return b.build();
}

struct BootCase {
    const char* name;
    uint32_t target;
    uint32_t signature;  // 0: no image file
    uint32_t image_class;
    int32_t result;
    const char* message;  // logged under SptiUpdate_p::change_boot_to, or null
    bool writes_header;   // the conf page's first half becomes the image's header
    bool rom_start;       // the ROM-start request is sent
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class ChangeBootTest : public UpdateTest, public ::testing::WithParamInterface<BootCase> {
protected:
    void configure(sim::BridgeConfig& c) override { c.param_page = pattern(2048, 40); }
};

TEST_P(ChangeBootTest, SelectsTheImageOrTheRom)
{
    const BootCase& t = GetParam();
    unlock();
    const std::vector<uint8_t> before = bridge->conf_page();
    std::string path = scratch->file("none.bin");
    std::vector<uint8_t> bytes;
    if (t.signature) {
        bytes = image(t.signature, t.image_class);
        path = file("img.bin", bytes);
    }
    EXPECT_EQ(up.change_boot_to(dev, t.target, path), t.result);

    if (t.message) {
        EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::change_boot_to"), 1u);
        EXPECT_EQ(log_count(t.message), 1u);
    } else {
        EXPECT_EQ(log_count("SptiUpdate_p::change_boot_to"), 0u);
    }
    std::vector<uint8_t> expect = before;
    if (t.writes_header)
        std::copy(bytes.begin(), bytes.begin() + 2048, expect.begin());
    EXPECT_EQ(bridge->conf_page(), expect);  // the parameter half is always kept
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), t.writes_header ? 1u : 0u);

    const std::vector<Access> rom = accesses(VND_WRITE, SUB_ROM_START);
    EXPECT_EQ(rom.size(), t.rom_start ? 1u : 0u);
    if (t.rom_start) {
        EXPECT_EQ(rom[0].param, static_cast<uint32_t>(BRIDGEMP_ROM_START_PARAM));
        EXPECT_EQ(writes_sent(), 1u);  // nothing but the request
    }
    EXPECT_EQ(bridge->rom_start_pending(), t.rom_start);
}

INSTANTIATE_TEST_SUITE_P(
    Targets, ChangeBootTest,
    ::testing::Values(
        BootCase{"NormalImageAsNormal", 2, FW_SIGNATURE, 1, 0, nullptr, true, false},
        BootCase{"NormalImageAsGolden", 3, FW_SIGNATURE, 1, -1, "Target boot and bin boot mismatches.", false, false},
        BootCase{"GoldenClassAsNormal", 2, FW_SIGNATURE, GOLDEN_IMAGE_CLASS, -1, "Target boot and bin boot mismatches.",
                 false, false},
        BootCase{"GoldenClassAsGolden", 3, FW_SIGNATURE, GOLDEN_IMAGE_CLASS, 0, nullptr, true, false},
        BootCase{"GoldenSignatureAsGolden", 3, GOLDEN_SIGNATURE, 0, 0, nullptr, true, false},
        BootCase{"GoldenSignatureAsNormal", 2, GOLDEN_SIGNATURE, 0, -1, "Target boot and bin boot mismatches.", false,
                 false},
        BootCase{"LedImageAsNormal", 2, LED_SIGNATURE, 0, -1, "Target boot and bin boot mismatches.", false, false},
        BootCase{"MissingImage", 2, 0, 0, -1, "Get bin fwsig failed.", false, false},
        BootCase{"Rom", 1, FW_SIGNATURE, 0, 0, nullptr, false, true},
        BootCase{"None", 0, 0, 0, 0, nullptr, false, true},
        BootCase{"OutOfRange", 7, FW_SIGNATURE, 0, 0, nullptr, false, true}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// A conf-page header write that fails at any of its three commands (the read of the
// read-modify-write, the write address, the page data) fails the boot change with
// "Write fwsig(flash or golden) failed" and status 1, and leaves the conf page as it was.
struct HeaderWriteFault {
    const char* name;
    uint8_t opcode;
    uint8_t sub;
};
void PrintTo(const HeaderWriteFault& f, std::ostream* os) { *os << f.name; }

class HeaderWriteFailureTest : public UpdateTest, public ::testing::WithParamInterface<HeaderWriteFault> {
protected:
    void configure(sim::BridgeConfig& c) override { c.param_page = pattern(2048, 41); }
};

TEST_P(HeaderWriteFailureTest, FailsTheBootChangeWithStatusOne)
{
    unlock();
    const std::vector<uint8_t> before = bridge->conf_page();
    const std::string path = file("img.bin", image(FW_SIGNATURE, 1));
    bridge->add_fault(Fault::status_always(GetParam().opcode, GetParam().sub, SCSI_STATUS_CHECK_CONDITION));
    testutil::StreamCapture quiet;  // the transport's sense line

    EXPECT_EQ(up.change_boot_to(dev, BOOT_NORMAL, path), 1);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::write_fwsig("), 1u);
    EXPECT_EQ(log_count(") Write fwsig(flash or golden) failed\n"), 1u);
    EXPECT_EQ(log_count("SptiUpdate_p::change_boot_to"), 0u);  // passed on, not logged again
    EXPECT_EQ(bridge->conf_page(), before);

    // The public write of the header alone reports the same.
    simtest::LogCapture::clear();
    const std::vector<uint8_t> header(before.begin(), before.begin() + FWSIG_SIZE);
    EXPECT_EQ(up.write_fwsig(dev, header.data(), FWSIG_SIZE), 1);
    EXPECT_EQ(log_count(") Write fwsig(flash or golden) failed\n"), 1u);
}

INSTANTIATE_TEST_SUITE_P(Commands, HeaderWriteFailureTest,
                         ::testing::Values(HeaderWriteFault{"PageRead", VND_READ, SUB_READ_DATA},
                                           HeaderWriteFault{"WriteAddress", VND_WRITE, SUB_WRITE_ADDR},
                                           HeaderWriteFault{"PageData", VND_WRITE, SUB_WRITE_DATA}),
                         [](const ::testing::TestParamInfo<HeaderWriteFault>& info) {
                             return std::string(info.param.name);
                         });

// --- risc dummy14 ---

struct RiscCase {
    uint32_t before;
    uint8_t selector;
    uint8_t value;
    uint32_t after;
};
void PrintTo(const RiscCase& c, std::ostream* os)
{
    *os << "selector " << int(c.selector) << ", value " << int(c.value);
}

class RiscDummyTest : public UpdateTest, public ::testing::WithParamInterface<RiscCase> {};

TEST_P(RiscDummyTest, ChangesOnlyTheSelectedField)
{
    const RiscCase& t = GetParam();
    bridge->set_reg(kRiscDummy14, t.before);
    bridge->clear_transcript();
    ASSERT_EQ(up.write_risc_dummy14(dev, t.selector, t.value), 0);
    EXPECT_EQ(bridge->reg(kRiscDummy14), t.after);
    // Always read, then written back whole.
    EXPECT_EQ(accesses(VND_READ, SUB_READ_REG).back(), (Access{kRiscDummy14, 4}));
    EXPECT_EQ(accesses(VND_WRITE, SUB_WRITE_REG), (std::vector<Access>{{kRiscDummy14, 4}}));
}

INSTANTIATE_TEST_SUITE_P(Fields, RiscDummyTest,
                         ::testing::Values(RiscCase{0xA5A5A500, 6, 0xFF, 0xA5A5A540},  // only bit 6
                                           RiscCase{0x123456FF, 6, 0x00, 0x123456BF},
                                           RiscCase{0x000000FE, 0, 0xFF, 0x000000FF},  // only bit 0
                                           RiscCase{0x000000FF, 0, 0x02, 0x000000FE},
                                           RiscCase{0x00000000, 1, 0xFF, 0x00000006},  // bits 1-2
                                           RiscCase{0x000000FF, 1, 0x01, 0x000000FB},
                                           RiscCase{0x00000000, 3, 0xFF, 0x00000038},  // bits 3-5
                                           RiscCase{0x000000FF, 3, 0x02, 0x000000D7},
                                           RiscCase{0x87654321, 2, 0xFF, 0x87654321},  // unknown selector
                                           RiscCase{0x87654321, 7, 0xFF, 0x87654321}),
                         [](const ::testing::TestParamInfo<RiscCase>& info) {
                             return "Case" + std::to_string(info.index) + "Selector" +
                                    std::to_string(info.param.selector) + "Value" + std::to_string(info.param.value);
                         });

TEST_F(UpdateTest, RiscDummyFailuresAreReported)
{
    bridge->set_reg(kRiscDummy14, 0x11);
    uint8_t force = 0xAA;
    ASSERT_EQ(up.read_risc_dummy14(dev, &force), 0);
    EXPECT_EQ(force, 1);
    EXPECT_EQ(up.set_force_disk(dev, 1), 0);
    EXPECT_EQ(bridge->reg(kRiscDummy14), 0x51u);

    bridge->add_fault(Fault::status_once(VND_READ, SUB_READ_REG, 2));
    EXPECT_EQ(up.write_risc_dummy14(dev, 6, 0), 2);
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::write_risc_dummy14"), 1u);
    EXPECT_EQ(log_count("read risc dummy14 failed"), 1u);
    EXPECT_EQ(bridge->reg(kRiscDummy14), 0x51u);

    bridge->add_fault(Fault::status_once(VND_WRITE, SUB_WRITE_REG, 2));
    EXPECT_EQ(up.write_risc_dummy14(dev, 6, 0), 2);
    EXPECT_EQ(log_count("write risc dummy14 failed"), 1u);

    bridge->add_fault(Fault::status_once(VND_READ, SUB_READ_REG, 2));
    force = 0xAA;
    EXPECT_EQ(up.read_risc_dummy14(dev, &force), 2);
    EXPECT_EQ(force, 0xAA);
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::read_risc_dummy14"), 1u);
}

// --- Restart ---

TEST_F(UpdateTest, RestartSetsForceUsb2AndClosesTheHandle)
{
    bridge->clear_transcript();
    EXPECT_EQ(up.fw_restart(dev, 0x03, 0), 0);  // only bit 0 counts
    EXPECT_TRUE(dev.is_invalid());
    EXPECT_EQ(bridge->reg(kRiscDummy14) & 1u, 1u);
    EXPECT_EQ(bridge->restart_count(), 1u);
    std::vector<int> seq = vendor_sequence();
    ASSERT_GE(seq.size(), 3u);
    EXPECT_EQ(seq.back(), vendor_code(VND_WRITE, SUB_RESTART));
    EXPECT_EQ(seq[seq.size() - 2], vendor_code(VND_WRITE, SUB_WRITE_REG));
    const sim::TranscriptEntry restart = bridge->transcript().back();
    EXPECT_EQ(restart.qualifier(), 0);
    EXPECT_EQ(restart.data_length(), 1u);
    EXPECT_EQ(restart.data_out.at(0), 0);

    // The force bit is rewritten on every restart.
    backend->poll();
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(up.fw_restart(dev, 0, 0), 0);
    EXPECT_EQ(bridge->reg(kRiscDummy14) & 1u, 0u);
}

TEST_F(UpdateTest, RestartClosesTheHandleEvenWhenTheRequestFails)
{
    bridge->add_fault(Fault::system_error_always(VND_WRITE, SUB_RESTART, 31));
    up.fw_restart(dev, 0, 0);
    EXPECT_TRUE(dev.is_invalid());
    EXPECT_EQ(bridge->restart_count(), 0u);
}

TEST_F(UpdateTest, RestartIsNotSentWhenForceUsb2CannotBeSet)
{
    bridge->add_fault(Fault::status_always(VND_WRITE, SUB_WRITE_REG, 2));
    EXPECT_EQ(up.fw_restart(dev, 1, 0), 2);
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::fw_restart"), 1u);
    EXPECT_EQ(log_count("Force USB2 failed. 2"), 1u);
    EXPECT_EQ(count(VND_WRITE, SUB_RESTART), 0u);
    EXPECT_FALSE(dev.is_invalid());
}

// --- Boot mode ---

struct ModeCase {
    sim::BootMode initial;
    uint32_t mode;
};
void PrintTo(const ModeCase& c, std::ostream* os) { *os << "mode " << c.mode; }

std::string mode_name(uint32_t mode)
{
    static const char* const names[] = {"None", "Rom", "Normal", "Golden"};
    return names[mode & 3];
}

class BootModeTest : public UpdateTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(BootModeTest, ReportsTheRunningMode)
{
    sim::BridgeConfig c = simtest::default_bridge_config();
    c.initial_mode = GetParam().initial;
    restart_with(c);
    uint32_t mode = 99;
    EXPECT_EQ(up.get_bootmode(dev, &mode), 0);
    EXPECT_EQ(mode, GetParam().mode);
}

INSTANTIATE_TEST_SUITE_P(Modes, BootModeTest,
                         ::testing::Values(ModeCase{sim::BootMode::Normal, 2}, ModeCase{sim::BootMode::Golden, 3},
                                           ModeCase{sim::BootMode::Rom, 1}),
                         [](const ::testing::TestParamInfo<ModeCase>& info) { return mode_name(info.param.mode); });

TEST_F(UpdateTest, BootModeWithoutAnAnswerIsRom)
{
    bridge->add_fault(Fault::system_error_always(VND_READ, SUB_BOOTMODE, 31));
    uint32_t mode = 99;
    EXPECT_EQ(up.get_bootmode(dev, &mode), 0);
    EXPECT_EQ(mode, 1u);
}

}  // namespace
