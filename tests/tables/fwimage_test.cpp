// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "bridge/fwimage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "bridge/icmodel.h"
#include "support/image_builder.h"
#include "bridge/logger.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testimg::ImageBuilder;

namespace {

// Each test gets a fresh directory for its image files and sees the log lines it caused.
class ImageTest : public ::testing::Test {
protected:
    std::string path(const std::string& name) const { return scratch_.file(name); }
    std::string write(const std::string& name, const ImageBuilder& b)
    {
        const std::string p = path(name);
        EXPECT_TRUE(b.write(p));
        return p;
    }
    std::string write(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string p = path(name);
        EXPECT_TRUE(ImageBuilder::write_bytes(p, bytes));
        return p;
    }
    std::vector<std::string> take_lines() { return log_.take(); }
    // Exactly one CRITICAL line from the function, ending in the message.
    void expect_one_line(const char* function, const std::string& message)
    {
        const std::vector<std::string> lines = take_lines();
        ASSERT_EQ(lines.size(), 1u) << (lines.empty() ? "" : lines[0]);
        const std::string prefix = std::string("[CRITICAL]") + function + "(";
        EXPECT_EQ(lines[0].compare(0, prefix.size(), prefix), 0) << lines[0];
        const std::string suffix = ") " + message + "\n";
        ASSERT_GE(lines[0].size(), suffix.size());
        EXPECT_EQ(lines[0].substr(lines[0].size() - suffix.size()), suffix) << lines[0];
    }

    static ImageBuilder normal_image(uint8_t chip_id = 12)
    {
        ImageBuilder b;
        b.signature(FW_SIGNATURE).image_class(0).chip_id(chip_id).version(1, 2, 3, 20230415).fw_flags(0x0E);
        b.payload(10000, 0x11).region(0, 2048, 0x20010000, 10000).region(1, 0, 0x20004000, 2048);
        b.crc_range(2048, 10000);
        return b;
    }

    testutil::TempDir scratch_{"bridgemp-fwimage"};
    testutil::LogCapture log_;
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ImageTest, ReadsEveryHeaderSize)
{
    ImageBuilder b = normal_image();
    b.put_u32(420, 0xCAFEF00D).put_u8(2047, 0x5E).put_u8(2048, 0x77);
    const std::string p = write("fw.bin", b);
    const std::vector<uint8_t> bytes = b.build();

    fwsig full{};
    ASSERT_EQ(get_header_from_bin(p, full), 0);
    EXPECT_EQ(std::memcmp(&full, bytes.data(), sizeof(full)), 0);
    EXPECT_EQ(full.signature, FW_SIGNATURE);
    EXPECT_EQ(full.chip_id, 12);
    EXPECT_EQ(full.crc_offset, 2048u);
    EXPECT_EQ(full.crc_length, 10000u);
    EXPECT_EQ(full.CRC32, testimg::crc32_ref(0, bytes.data() + 2048, 10000));
    EXPECT_EQ(full.region[0].flash_addr, 0x20010000u);
    EXPECT_EQ(full.region[1].length, 2048u);
    EXPECT_EQ(full.fw_flags, 0x0Eu);
    EXPECT_EQ(full.version.build_date, 20230415u);
    EXPECT_EQ(full.word420, 0xCAFEF00Du);
    EXPECT_EQ(full.block424[1623], 0x5E);

    fwsig_prefix prefix{};
    ASSERT_EQ(get_header_from_bin(p, prefix), 0);
    EXPECT_EQ(std::memcmp(&prefix, bytes.data(), sizeof(prefix)), 0);
    fwsig_ident ident{};
    ASSERT_EQ(get_header_from_bin(p, ident), 0);
    EXPECT_EQ(std::memcmp(&ident, bytes.data(), sizeof(ident)), 0);

    const std::string led = write("led.bin", ImageBuilder::led(0x20080000, 0x300, 0x40).payload(0x300, 1));
    ledheader64 lh{};
    ASSERT_EQ(get_header_from_bin(led, lh), 0);
    EXPECT_EQ(lh.signature, LED_SIGNATURE);
    EXPECT_EQ(lh.flash_addr, 0x20080000u);
    EXPECT_EQ(lh.length_a, 0x300u);
    EXPECT_EQ(lh.length_b, 0x40u);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ImageTest, ShortFileLeavesTheRestOfTheBufferAlone)
{
    const std::string p = write("short.bin", normal_image().truncate_to(100));
    fwsig header;
    std::memset(&header, 0, sizeof(header));
    header.block424[0] = 0xEE;  // beyond the file: must keep what the caller put there
    ASSERT_EQ(get_header_from_bin(p, header), 0);
    EXPECT_EQ(header.signature, FW_SIGNATURE);
    EXPECT_EQ(header.version.major, 1u);
    EXPECT_EQ(header.block424[0], 0xEE);
    EXPECT_EQ(header.word420, 0u);
    EXPECT_EQ(get_bin_boot(header), BOOT_NORMAL);

    // Shorter than the signature: boot mode 0.
    const std::string tiny = write("tiny.bin", std::vector<uint8_t>{0x36, 0x31, 0x46});
    fwsig t{};
    ASSERT_EQ(get_header_from_bin(tiny, t), 0);
    EXPECT_EQ(get_bin_boot(t), BOOT_NONE);
    const std::string empty = write("empty.bin", std::vector<uint8_t>{});
    fwsig_ident e{};
    ASSERT_EQ(get_header_from_bin(empty, e), 0);
    EXPECT_EQ(get_bin_boot(e), BOOT_NONE);
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ImageTest, UnreadableFilesFailWithOneLine)
{
    fwsig header{};
    EXPECT_EQ(get_header_from_bin(path("missing.bin"), header), -1);
    expect_one_line("SptiUpdate_p::get_header_from_bin", "Unable to open binfile for read.");

    // A directory opens but cannot be read (Windows does not open it as a file at all).
    EXPECT_EQ(get_header_from_bin(dir_.u8string(), header), -1);
#if defined(_WIN32)
    expect_one_line("SptiUpdate_p::get_header_from_bin", "Unable to open binfile for read.");
#else
    expect_one_line("SptiUpdate_p::get_header_from_bin", "Read binfile failed.");
#endif

    fw_version v{};
    EXPECT_EQ(get_fw_ver_from_bin(path("missing.bin"), v), -1);
    expect_one_line("SptiUpdate_p::get_fw_ver_from_bin", "Unable to open binfile for read.");

    EXPECT_EQ(fw_checkCRC32(path("missing.bin")), -1);
    expect_one_line("SptiUpdate_p::fw_checkCRC32", "Unable to open binfile for read.");

    std::string text = "old";
    EXPECT_EQ(get_bin_version_str(path("missing.bin"), text), -1);
    EXPECT_EQ(text, "0.0.0.000000");
    expect_one_line("SptiUpdate_p::get_fw_ver_from_bin", "Unable to open binfile for read.");

    EXPECT_EQ(get_bin_flash_size(path("missing.bin")), BIN_FLASH_SIZE_ERROR);
    EXPECT_EQ(get_bin_flash_size(path("missing.bin")), 0xFFFFFFFFu);
    EXPECT_EQ(take_lines().size(), 2u);
    EXPECT_FALSE(is_led_bin(path("missing.bin")));
    EXPECT_FALSE(check_bin_for_chip(path("missing.bin"), IC(), false));
    EXPECT_EQ(take_lines().size(), 2u);
}

TEST_F(ImageTest, CheckOperationRunsAfterTheRead)
{
    const std::string p = write("fw.bin", normal_image());
    std::string seen;
    fwsig header{};
    EXPECT_EQ(get_header_from_bin(p, header,
                                  [&](const std::string& s) {
                                      seen = s;
                                      return 0;
                                  }),
              0);
    EXPECT_EQ(seen, p);
    EXPECT_EQ(header.signature, FW_SIGNATURE);
    EXPECT_TRUE(take_lines().empty());

    EXPECT_EQ(get_header_from_bin(p, header, [](const std::string&) { return 3; }), -1);
    expect_one_line("SptiUpdate_p::get_header_from_bin", "Opt func return failed.");

    // The firmware writer's use: the CRC check as the check operation.
    EXPECT_EQ(get_header_from_bin(p, header, fw_checkCRC32), 0);
    const std::string bad = write("bad.bin", normal_image().stored_crc(1));
    EXPECT_EQ(get_header_from_bin(bad, header, fw_checkCRC32), -1);
    EXPECT_EQ(take_lines().size(), 2u);  // the CRC error and the check failure
}

std::string crc_message(uint32_t consumed, uint32_t computed, uint32_t stored)
{
    char text[256];
    std::snprintf(text, sizeof(text),
                  "CRC Error: when reading %u. CRC Error: chkCRCval = %u. CRC Error: fwsig.CRC32 = %u", consumed,
                  computed, stored);
    return text;
}

TEST_F(ImageTest, CrcCheck)
{
    std::vector<uint8_t> payload(10000);
    for (size_t i = 0; i < payload.size(); ++i)
        payload[i] = static_cast<uint8_t>(i * 31 + 7);
    auto crc_of = [&](size_t from, size_t n) { return testimg::crc32_ref(0, payload.data() + from, n); };

    struct Case {
        const char* name;
        ImageBuilder image;
        int32_t result;
        std::string message;  // empty when the check passes
    };
    std::vector<Case> cases;
    cases.push_back({"range across three chunks", ImageBuilder().payload(payload).crc_range(2048, 10000), 0, ""});
    cases.push_back({"range of exactly one chunk", ImageBuilder().payload(payload).crc_range(2048, 4096), 0, ""});
    cases.push_back({"range of one byte", ImageBuilder().payload(payload).crc_range(2050, 1), 0, ""});
    cases.push_back({"empty range, zero CRC", ImageBuilder().payload(payload).crc_range(2048, 0), 0, ""});
    cases.push_back({"empty range, non-zero CRC", ImageBuilder().payload(payload).crc_range(2048, 0).stored_crc(5), -1,
                     crc_message(0, 0, 5)});
    {
        ImageBuilder b;
        b.payload(payload).crc_range(2048, 10000).put_u8(2048 + 9000, payload[9000] ^ 0x01);
        const uint32_t good = crc_of(0, 10000);
        b.stored_crc(good);
        std::vector<uint8_t> flipped = payload;
        flipped[9000] ^= 0x01;
        cases.push_back(
            {"one bit flipped", b, -1, crc_message(10000, testimg::crc32_ref(0, flipped.data(), 10000), good)});
    }
    cases.push_back({"range past the end of the file",
                     ImageBuilder().payload(payload).crc_range(2048, 10000).truncate_to(2048 + 5000), -1,
                     crc_message(5000, crc_of(0, 5000), crc_of(0, 10000))});
    cases.push_back(
        {"truncated file whose stored CRC covers what is there",
         ImageBuilder().payload(payload).crc_range(2048, 10000).stored_crc(crc_of(0, 5000)).truncate_to(2048 + 5000),
         -1, crc_message(5000, crc_of(0, 5000), crc_of(0, 5000))});
    cases.push_back({"range starts past the end, zero CRC",
                     ImageBuilder().payload(payload).crc_range(20000, 16).stored_crc(0), -1, crc_message(0, 0, 0)});
    cases.push_back(
        {"header shorter than 96 bytes, range inside the file",
         ImageBuilder(28).payload(std::vector<uint8_t>(payload.begin(), payload.begin() + 32)).crc_range(28, 32), 0,
         ""});
    {
        // The header itself in the range (CRC field excluded): offset 20 to the end.
        ImageBuilder b;
        b.version(9, 9, 9, 20991231).payload(payload).crc_range(20, 2028 + 10000);
        cases.push_back({"range over header and payload", b, 0, ""});
    }

    int n = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = write("crc" + std::to_string(n++) + ".bin", c.image);
        EXPECT_EQ(fw_checkCRC32(p), c.result);
        if (c.message.empty()) {
            EXPECT_TRUE(take_lines().empty());
        } else {
            expect_one_line("SptiUpdate_p::fw_checkCRC32", c.message);
        }
    }
}

TEST_F(ImageTest, BootModeOfAHeader)
{
    struct Case {
        uint32_t signature;
        uint32_t image_class;
        BootMode boot;
    } cases[] = {
        {FW_SIGNATURE, 0, BOOT_NORMAL},
        {FW_SIGNATURE, 1, BOOT_NORMAL},
        {FW_SIGNATURE, 2, BOOT_GOLDEN},
        {FW_SIGNATURE, 254, BOOT_GOLDEN},
        {FW_SIGNATURE, 0xFFFFFFFF, BOOT_GOLDEN},
        {GOLDEN_SIGNATURE, 0, BOOT_GOLDEN},
        {GOLDEN_SIGNATURE, 1, BOOT_GOLDEN},
        {ROM_BOOT_TAG, 0, BOOT_ROM},
        {LED_SIGNATURE, 0, BOOT_NONE},
        {0, 0, BOOT_NONE},
        {0x36314697, 0, BOOT_NONE},  // byte-swapped firmware signature
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.signature);
        EXPECT_EQ(get_bin_boot(c.signature, c.image_class), c.boot);
        const std::string p = write("boot.bin", ImageBuilder().signature(c.signature).image_class(c.image_class));
        fwsig_ident ident{};
        ASSERT_EQ(get_header_from_bin(p, ident), 0);
        EXPECT_EQ(get_bin_boot(ident), c.boot);
    }
    // ROM tag in the bytes "CvAR" in memory order.
    fwsig_prefix rom{};
    std::memcpy(&rom.signature, "CvAR", 4);
    EXPECT_EQ(get_bin_boot(rom), BOOT_ROM);
}

TEST_F(ImageTest, VersionText)
{
    struct Case {
        fw_version v;
        const char* text;
    } cases[] = {
        {{1, 2, 3, 0, 20230415}, "1.2.3.041523"},
        {{1, 12, 3, 0, 20230815}, "1.12.3.081523"},
        {{0, 0, 0, 0, 0}, "0.0.0.000000"},
        {{10, 0, 255, 77, 19991231}, "10.0.255.123199"},
        {{1, 0, 0, 0, 991231}, "1.0.0.123199"},       // fewer than eight digits: padded on the left
        {{1, 0, 0, 0, 4294967295u}, "1.0.0.967294"},  // ten digits: positions 2-7 of the text
        {{4294967295u, 2147483648u, 7, 0, 20240229}, "4294967295.2147483648.7.022924"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(fw_version_text(c.v), c.text);

    const std::string p = write("fw.bin", normal_image());
    std::string text;
    EXPECT_EQ(get_bin_version_str(p, text), 0);
    EXPECT_EQ(text, "1.2.3.041523");
    fw_version v{};
    EXPECT_EQ(get_fw_ver_from_bin(p, v), 0);
    EXPECT_EQ(v.revision, 3u);

    // A file that ends inside the version record: the missing fields read as zero.
    const std::string cut = write("cut.bin", normal_image().truncate_to(76 + 8));
    EXPECT_EQ(get_bin_version_str(cut, text), 0);
    EXPECT_EQ(text, "1.2.0.000000");
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ImageTest, FlashSizeNeeded)
{
    struct Case {
        uint32_t flash_addr;
        uint32_t length;
        uint32_t need;
    } cases[] = {
        {0x20010000, 0x8000, 0x18000},
        {0x00010000, 0x8000, 0x18000},   // with or without the address bit
        {0xACFFF000, 0x2000, 0x001000},  // the end wraps at the 16 MB part boundary
        {0, 0, 0},
    };
    for (const Case& c : cases) {
        const std::string p =
            write("need.bin", normal_image().region(0, 2048, c.flash_addr, c.length).region(1, 0, 0x20FF0000, 0x10000));
        EXPECT_EQ(get_bin_flash_size(p), c.need) << std::hex << c.flash_addr;
    }
}

TEST_F(ImageTest, LedImageDetection)
{
    EXPECT_TRUE(is_led_bin(write("led.bin", ImageBuilder::led(0x20080000, 64, 0))));
    EXPECT_TRUE(is_led_bin(write("led_bytes.bin", std::vector<uint8_t>{'S', 'D', 'E', 'L'})));
    EXPECT_FALSE(is_led_bin(write("led_rev.bin", std::vector<uint8_t>{'L', 'E', 'D', 'S'})));
    EXPECT_FALSE(is_led_bin(write("led_short.bin", std::vector<uint8_t>{'S', 'D', 'E'})));
    EXPECT_FALSE(is_led_bin(write("fw.bin", normal_image())));
    EXPECT_FALSE(is_led_bin(dir_.string()));
}

TEST_F(ImageTest, ImageFitsChip)
{
    IC family7;
    ASSERT_TRUE(find_chip({{1, 0xA002}, {2, 2}, {3, 0}}, family7));
    ASSERT_EQ(family7.family().code, 7);
    IC family3;
    ASSERT_TRUE(find_chip({{1, 0xA001}, {2, 2}, {3, 0}, {4, 2}}, family3));
    ASSERT_EQ(family3.family().code, 3);

    const std::string normal12 = write("n12.bin", normal_image(12));
    const std::string normal13 = write("n13.bin", normal_image(13));
    const std::string golden12 = write("g12.bin", normal_image(12).image_class(254));
    const std::string golden3 = write("g3.bin", ImageBuilder().signature(GOLDEN_SIGNATURE).image_class(77).chip_id(3));
    const std::string junk = write("junk.bin", std::vector<uint8_t>{1, 2, 3});

    EXPECT_TRUE(check_bin_for_chip(normal12, family7, false));
    EXPECT_FALSE(check_bin_for_chip(normal13, family7, false));
    EXPECT_FALSE(check_bin_for_chip(normal12, family7, true));
    EXPECT_TRUE(check_bin_for_chip(golden12, family7, true));
    EXPECT_FALSE(check_bin_for_chip(golden12, family7, false));
    EXPECT_TRUE(check_bin_for_chip(golden3, family3, true));
    EXPECT_FALSE(check_bin_for_chip(golden3, family3, false));
    EXPECT_FALSE(check_bin_for_chip(golden3, family7, true));

    const IC unknown;
    for (const std::string& p : {normal12, normal13, golden12, golden3, junk}) {
        EXPECT_TRUE(check_bin_for_chip(p, unknown, false)) << p;
        EXPECT_TRUE(check_bin_for_chip(p, unknown, true)) << p;
    }
    EXPECT_TRUE(take_lines().empty());
}

TEST_F(ImageTest, NonAsciiPath)
{
    const fs::path sub = dir_ / fs::u8path(u8"\u56fa\u4ef6 \u00e9t\u00e9");
    fs::create_directories(sub);
    const std::string utf8 = (sub / fs::u8path(u8"\u043e\u0431\u0440\u0430\u0437_\u00fc.bin")).u8string();
    ASSERT_TRUE(ImageBuilder::write_bytes(utf8, normal_image().build()));

    fwsig header{};
    EXPECT_EQ(get_header_from_bin(utf8, header), 0);
    EXPECT_EQ(header.signature, FW_SIGNATURE);
    EXPECT_EQ(fw_checkCRC32(utf8), 0);
    std::string text;
    EXPECT_EQ(get_bin_version_str(utf8, text), 0);
    EXPECT_EQ(text, "1.2.3.041523");
    EXPECT_EQ(get_bin_flash_size(utf8), 0x10000u + 10000u);
    EXPECT_TRUE(take_lines().empty());
}

}  // namespace
