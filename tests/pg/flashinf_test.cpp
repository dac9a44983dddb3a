// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "bridge/flashinf.h"

#include <gtest/gtest.h>

#include "pg_p.h"
#include "pg_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Builds three entries followed by zero fill. Tag 3 carries 34 12, low byte first, so it reads as
// 0x1234. Tag 5 carries a USB string descriptor whose length byte 0x0E is 14: two header bytes
// plus six characters of two bytes each, so a longer text needs a new length byte too. Tag 9
// carries the single byte 1.
Bytes sample_page()
{
    Bytes page = {0x03, 0x34, 0x12, 0x05, 0x0E, 0x03};
    for (char c : std::string("QX5840")) {
        page.push_back(static_cast<uint8_t>(c));
        page.push_back(0);
    }
    page.push_back(0x09);
    page.push_back(0x01);
    page.resize(2048, 0);
    return page;
}

TEST(FlashInf, DecodesAPageIntoOneRecordPerRow)
{
    FLASH_INF info;
    const Bytes page = sample_page();
    const Bytes prefix = pgtest::fwsig_prefix(0, 0, 0, 0);
    ASSERT_EQ(info.Decode_Buf_FlashInf(page.data(), 2048, prefix.data(), 96), 0);
    // Rows the page does not mention still get an entry, so three stored values yield 51 params.
    // An index is not a tag: VID has tag 3 at index 2, while PRODUCT has tag 5 at index 5.
    ASSERT_EQ(info.params.size(), 51u);
    for (size_t i = 0; i < info.params.size(); ++i)
        EXPECT_EQ(info.params[i].tag, info.d_func()->pg_rows()[i].tag);  // table order
    EXPECT_EQ(info.get_param_text(3), "0x1234");
    EXPECT_EQ(info.get_param_text(5), "QX5840");
    EXPECT_EQ(info.get_param_text(9), "0x01");
    EXPECT_EQ(info.get_param_text(4), "n/a");
    for (int tag : {0, 16, 17, 54, 255})
        EXPECT_EQ(info.get_param_text(tag), "n/a") << tag;

    testutil::StreamCapture capture;
    info.Print_FlashInf();
    const std::string out = capture.take();
    ASSERT_EQ(info.print_lines.size(), 51u);
    EXPECT_EQ(info.print_lines[0], "U2PHY : n/a");
    EXPECT_EQ(info.print_lines[2], "VID : 0x1234");
    EXPECT_EQ(info.print_lines[5], "PRODUCT : \"QX5840\"");
    // String rows keep their quotes even around the placeholder, unlike the numeric rows above.
    EXPECT_EQ(info.print_lines[6], "SERIAL : \"n/a\"");
    EXPECT_EQ(out.rfind("\n\nPrint FlashInf :\n\nU2PHY : n/a\nU3PHY : n/a\nVID : 0x1234\n", 0), 0u) << out;
    // The expected tail is 15 characters long, counting its line feed.
    EXPECT_EQ(out.substr(out.size() - 15), "RAID_CFG : n/a\n");

    // A new decode starts over: an empty page leaves every text "n/a".
    const Bytes empty(2048, 0);
    ASSERT_EQ(info.Decode_Buf_FlashInf(empty.data(), 2048, nullptr, 0), 0);
    ASSERT_EQ(info.params.size(), 51u);
    for (const PGParam& p : info.params)
        EXPECT_EQ(p.text, "n/a") << p.key;
}

TEST(FlashInf, DecodeFailureIsLogged)
{
    pgtest::LogCapture log;
    FLASH_INF info;
    EXPECT_EQ(info.Decode_Buf_FlashInf(nullptr, 2048, nullptr, 0), -1);
    // The log line is matched in two pieces; what stands between the parentheses is left open.
    EXPECT_TRUE(log.contains("[CRITICAL]FLASH_INF::Decode_Buf_FlashInf("));
    EXPECT_TRUE(log.contains(") PGParam_Decode_Buf fail code=-1\n"));
    const Bytes page = sample_page();
    EXPECT_EQ(info.Decode_Buf_FlashInf(page.data(), -5, nullptr, 0), -1);
}

TEST(FlashInf, ConfPagePrefixSetsTheLimitsOfTheDecodedRows)
{
    FLASH_INF info;
    const Bytes page = sample_page();
    // The flags combine to 0xA and raise the PRODUCT limit from 30 to 126.
    const Bytes prefix = pgtest::fwsig_prefix(0x8 | 0x2, 0, 0, 0);
    ASSERT_EQ(info.Decode_Buf_FlashInf(page.data(), 2048, prefix.data(), 96), 0);
    EXPECT_EQ(info.params[5].size, 126);
    // A short prefix counts its missing bytes as zero.
    ASSERT_EQ(info.Decode_Buf_FlashInf(page.data(), 2048, prefix.data(), 40), 0);
    // Passing only 40 bytes of the same prefix hides the flags, so the limit falls back to 30.
    // This also shows that each decode sets the limits afresh instead of keeping the earlier 126.
    EXPECT_EQ(info.d_func()->pg_row(PG_TAG_PRODUCT)->size, 30);
}

TEST(FlashInf, ResetAndValueCopies)
{
    FLASH_INF info;
    EXPECT_TRUE(info.params.empty());
    EXPECT_EQ(info.boot_mode, "");
    info.dev_name = "Vantrex QX5840";
    info.part_style = L"GPT";
    info.fs_name = L"exFAT";
    info.vol_label = L"Disk\u00e9";
    // Reset treats the fields in three ways: dev_name becomes empty, the nine strings listed below
    // become "n/a", and the three wide strings keep their values.
    info.reset();
    EXPECT_EQ(info.dev_name, "");
    for (const std::string* s : {&info.boot_mode, &info.pkg_type, &info.ic_model, &info.fw_ver, &info.fw_date,
                                 &info.drive_letter, &info.uuid, &info.usb_speed, &info.force_usb2})
        EXPECT_EQ(*s, "n/a");
    EXPECT_EQ(info.part_style, L"GPT");
    EXPECT_EQ(info.fs_name, L"exFAT");
    EXPECT_EQ(info.vol_label, L"Disk\u00e9");

    const Bytes page = sample_page();
    ASSERT_EQ(info.Decode_Buf_FlashInf(page.data(), 2048, nullptr, 0), 0);
    FLASH_INF copy = info;
    info.params[2].text = "changed";
    info.ic_model = "changed";
    EXPECT_EQ(copy.get_param_text(3), "0x1234");
    EXPECT_EQ(copy.ic_model, "n/a");
    FLASH_INF assigned;
    assigned = copy;
    EXPECT_EQ(assigned.get_param_text(5), "QX5840");
    // Counts only the values found in the page, tags 3, 5 and 9, whereas params holds a text for
    // every table row.
    EXPECT_EQ(assigned.d_func()->decoded_params().size(), 3u);
}

// The record owns its page codec: a copy or an assignment gets a codec of its own, which a
// later decode into the source does not reach (the records cross threads by value).
TEST(FlashInf, CopiesOwnTheirPageCodec)
{
    FLASH_INF info;
    const Bytes page = sample_page();
    ASSERT_EQ(info.Decode_Buf_FlashInf(page.data(), 2048, nullptr, 0), 0);
    FLASH_INF copy = info;
    FLASH_INF assigned;
    assigned = info;
    // Distinct pointers come first, because with a shared codec the decode below would alter all
    // three records at once.
    ASSERT_NE(copy.d_func(), info.d_func());
    ASSERT_NE(assigned.d_func(), info.d_func());

    // A prefix whose flags widen the string limits changes the source's table only.
    const Bytes empty(2048, 0);
    const Bytes wide = pgtest::fwsig_prefix(0x8 | 0x2, 0, 0, 0);
    ASSERT_EQ(info.Decode_Buf_FlashInf(empty.data(), 2048, wide.data(), 96), 0);
    EXPECT_TRUE(info.d_func()->decoded_params().empty());
    EXPECT_EQ(info.d_func()->pg_row(PG_TAG_PRODUCT)->size, 126);
    for (const FLASH_INF* other : {&copy, &assigned}) {
        EXPECT_EQ(other->d_func()->decoded_params().size(), 3u);
        EXPECT_EQ(other->d_func()->pg_row(PG_TAG_PRODUCT)->size, 30);
        EXPECT_EQ(other->get_param_text(PG_TAG_PRODUCT), "QX5840");
    }
    EXPECT_EQ(info.get_param_text(PG_TAG_PRODUCT), "n/a");
}

}  // namespace
