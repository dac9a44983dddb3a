// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "pg_p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "bridge/pg.h"
#include "pg_test_util.h"
#include "bridge/serialnumber.h"

namespace {

using pgtest::TempDir;
using Bytes = std::vector<uint8_t>;

Bytes str_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

Bytes usb_chars(const std::string& s)
{
    Bytes out;
    for (char c : s) {
        out.push_back(static_cast<uint8_t>(c));
        out.push_back(0);
    }
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts)
{
    Bytes out;
    for (const Bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

class PageCodec : public ::testing::Test {
protected:
    // Encodes a cfg text into a 2048-byte page; fw (when not empty) is written as the image.
    // The text form, given the same bytes (the cfg text, the image's first 96 bytes),
    // builds the same page with the same result.
    int encode(const std::string& cfg, Bytes* page, const Bytes& fw = {}, uint32_t length = PG_PAGE_SIZE)
    {
        const std::string cfg_path = dir_.file("t.cfg");
        pgtest::write_file(cfg_path, cfg);
        std::string fw_path;
        if (!fw.empty()) {
            fw_path = dir_.file("fw.bin");
            pgtest::write_bytes(fw_path, fw);
        }
        page->assign(length, 0xEE);
        const int result = pg_.PGParam_Encode_Buf(cfg_path, page->data(), &length, fw_path);

        PG_p from_text;
        Bytes text_page(length, 0xEE);
        const Bytes prefix(fw.begin(), fw.begin() + std::min<size_t>(fw.size(), FWSIG_PREFIX_SIZE));
        EXPECT_EQ(from_text.PGParam_Encode_Text(cfg, prefix, text_page.data(), &length), result) << cfg;
        EXPECT_EQ(text_page, *page) << cfg;
        EXPECT_EQ(from_text.encoded_params().size(), pg_.encoded_params().size()) << cfg;
        return result;
    }

    TempDir dir_;
    PG_p pg_;
    pgtest::LogCapture log_;
};

TEST_F(PageCodec, EncoderExamples)
{
    struct Case {
        const char* cfg;
        Bytes start;  // the page starts with these bytes; every later byte is 0
    } cases[] = {
        {"VID = 0x1234\n", {0x03, 0x34, 0x12}},
        {"PRODUCT = \"QX5840\"\n", cat({{0x05, 0x0E, 0x03}, usb_chars("QX5840")})},
        {"SCSI_VENDOR = \"Vantrex\"\n", cat({{0x0C}, str_bytes("Vantrex ")})},
        {"SCSI_PRODUCT = \"ABCDEFGHIJKLMNOPQRST\"\n", cat({{0x0D}, str_bytes("ABCDEFGHIJKLMNOP")})},
        {"LED = yes\n", {0x09, 0x01}},
        {"LED = off\n", {0x09, 0x00}},
        {"VID = 0x12345\n", {0x03, 0x45, 0x23}},
        {"VID = \"text\"\n", {0x03, 0x00, 0x00}},
        {"PINMUX1 = -1\n", {0x0A, 0xFF, 0xFF, 0xFF, 0xFF}},
        {"CUSTOMIZED_FEATURE = 0x0102030405060708\n", {0x33, 8, 7, 6, 5, 4, 3, 2, 1}},
        {"CDROM_CFG = 01 02 03\n", {0x2A, 1, 2, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
        {"CDROM_CFG = 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 10 11 12 13 14\n",
         {0x2A, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15}},
        {"U2PHY = 01 11 22\n", {0x01, 0x01, 0x11, 0x22}},
        // The serial template is expanded.
        {"SERIAL = \"ABC+0099\"\n", cat({{0x07, 0x10, 0x03}, usb_chars("ABC0099")})},
        // Without an image, the manufacturer and product strings take 15 characters.
        {"MANUFACTURE = \"ABCDEFGHIJKLMNOPQRS\"\n", cat({{0x06, 0x20, 0x03}, usb_chars("ABCDEFGHIJKLMNO")})},
        // Table order, not file order; keys of unusable kinds are skipped.
        {"PID = 0x2\nSCSI_VENDOR = 5\nU3PHY = 7\nVID = 0x1\n", {0x03, 0x01, 0x00, 0x04, 0x02, 0x00}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        Bytes page;
        ASSERT_EQ(encode(c.cfg, &page), 0);
        Bytes expected = c.start;
        expected.resize(PG_PAGE_SIZE, 0);
        EXPECT_EQ(page, expected);
    }
}

TEST_F(PageCodec, EncodedRecordsAndLookups)
{
    const std::string cfg_path = dir_.file("r.cfg");
    pgtest::write_file(cfg_path,
                       "VID = 0x12345\nSERIAL = \"SN+0x0F\"\nSCSI_VENDOR = \"Vx\"\nCDROM_CFG = 00 00 10 00 20\n");
    ASSERT_EQ(pg_.PGParam_Read(cfg_path, ""), 0);
    ASSERT_EQ(pg_.encoded_params().size(), 4u);
    EXPECT_EQ(pg_.PGParam_GetText(PG_TAG_VID), "0x2345");
    EXPECT_EQ(pg_.encoded_params()[0].value, 0x2345u);
    EXPECT_EQ(pg_.PGParam_GetText(PG_TAG_SERIAL), "SN+0x0F");  // the template, not the expansion
    EXPECT_EQ(pg_.PGParam_GetText(PG_TAG_SCSI_VENDOR), "Vx");  // without its padding
    EXPECT_EQ(pg_.PGParam_GetText(PG_TAG_CDROM_CFG), "00 00 10 00 20 00 00 00 00 00 00 00 00 00 00 ");
    EXPECT_EQ(pg_.PGParam_GetText(PG_TAG_PID), "n/a");

    uint32_t v = 0;
    EXPECT_TRUE(pg_.PGParam_GetInt(PG_TAG_VID, &v));
    EXPECT_EQ(v, 0x2345u);
    EXPECT_TRUE(pg_.PGParam_GetInt(PG_TAG_CDROM_CFG, &v));  // the first four bytes
    EXPECT_EQ(v, 0x00100000u);
    EXPECT_FALSE(pg_.PGParam_GetInt(PG_TAG_SERIAL, &v));
    EXPECT_FALSE(pg_.PGParam_GetInt(PG_TAG_PID, &v));

    Bytes payload;
    EXPECT_TRUE(pg_.PGParam_GetBytes(PG_TAG_SCSI_VENDOR, &payload));
    EXPECT_EQ(payload, str_bytes("Vx      "));
    EXPECT_FALSE(pg_.PGParam_GetBytes(PG_TAG_PID, &payload));
    EXPECT_EQ(pg_.PGParam_GetKey(PG_TAG_SCSI_PRODUCT), "SCSI_PRODUCT");
    EXPECT_EQ(pg_.PGParam_GetKey(16), "");

    // Changes by tag go to the cfg nodes and back to the file.
    EXPECT_EQ(pg_.PGParam_SetNumber(PG_TAG_VID, 0x1111), 0);
    EXPECT_EQ(pg_.PGParam_SetNumber(PG_TAG_PID, 1), -2);  // not in the file
    EXPECT_EQ(pg_.PGParam_SetNumber(17, 1), -2);          // no such row
    EXPECT_EQ(pg_.PGParam_SetString(PG_TAG_SCSI_VENDOR, "New"), 0);
    EXPECT_EQ(pg_.PGParam_SetString(PG_TAG_VID, "x"), -2);
    ASSERT_EQ(pg_.PGParam_Write(cfg_path), 0);
    EXPECT_EQ(pgtest::read_text(cfg_path),
              "VID = 0x1111\r\nSERIAL = \"SN+0x0F\"\r\nSCSI_VENDOR = \"New\"\r\nCDROM_CFG = 00 00 10 00 20 \r\n");
}

TEST_F(PageCodec, EncoderFailuresAreLoggedAndLeaveTheBuffer)
{
    Bytes page;
    EXPECT_EQ(encode("X = 1\nPRODUCT = Vantrex\n", &page), -1);  // nothing usable
    EXPECT_TRUE(log_.contains("[CRITICAL]PG_p::PGParam_Encode_Buf("));
    EXPECT_TRUE(log_.contains(") Read_Book is Empty.\n"));
    EXPECT_EQ(page, Bytes(PG_PAGE_SIZE, 0xEE));

    uint32_t length = PG_PAGE_SIZE;
    EXPECT_EQ(pg_.PGParam_Encode_Buf(dir_.file("t.cfg"), nullptr, &length, ""), -1);
    EXPECT_TRUE(log_.contains(") Invalid Buffer.\n"));

    page.assign(PG_PAGE_SIZE, 0xEE);
    const std::string missing = dir_.file("missing.cfg");
    testutil::StreamCapture out;
    EXPECT_EQ(pg_.PGParam_Encode_Buf(missing, page.data(), &length, ""), -1);
    EXPECT_EQ(out.take(), "GeneralParser Error: Open cfg file failed.\n");
    EXPECT_TRUE(log_.contains(") PGParam_Read " + missing + " Failed.\n"));

    // Entries that do not fit the buffer are refused whole, never cut.
    Bytes small;
    EXPECT_EQ(encode("VID = 0x1\nPID = 0x2\n", &small, {}, 5), -1);
    EXPECT_EQ(small, Bytes(5, 0xEE));
    EXPECT_TRUE(log_.contains("PG entries take 6 bytes, more than the 5 bytes of the page."));
    EXPECT_EQ(encode("VID = 0x1\nPID = 0x2\n", &small, {}, 6), 0);
    EXPECT_EQ(small, (Bytes{3, 1, 0, 4, 2, 0}));
}

TEST_F(PageCodec, StringLimitsFollowTheFirmwareHeader)
{
    struct Case {
        uint32_t flags, major, minor, revision;
        int serial, product;
    } cases[] = {
        {0, 0, 0, 0, 30, 30},    {0x2, 0, 0, 0, 62, 30}, {0x4, 0, 0, 0, 30, 62}, {0x8, 0, 0, 0, 30, 126},
        {0xC, 0, 0, 0, 30, 126}, {0, 1, 29, 0, 62, 62},  {0, 1, 28, 11, 62, 62}, {0, 1, 28, 10, 30, 62},
        {0, 1, 20, 0, 30, 62},   {0, 1, 19, 99, 30, 30}, {0, 0, 40, 40, 30, 30},  // major 0: the version does not count
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.flags << " " << c.major << "." << c.minor << "." << c.revision);
        const Bytes prefix = pgtest::fwsig_prefix(c.flags, c.major, c.minor, c.revision);
        pg_.pg_size_adjust(prefix.data());
        EXPECT_EQ(pg_.pg_row(PG_TAG_SERIAL)->size, c.serial);
        EXPECT_EQ(pg_.pg_row(PG_TAG_PRODUCT)->size, c.product);
        EXPECT_EQ(pg_.pg_row(PG_TAG_MANUFACTURE)->size, 30);

        const std::string fw = dir_.file("limits.bin");
        pgtest::write_bytes(fw, pgtest::fwsig_prefix(c.flags, c.major, c.minor, c.revision, 2048));
        PG_p fresh;
        fresh.apply_pg_patch(fw);
        EXPECT_EQ(fresh.pg_row(PG_TAG_SERIAL)->size, c.serial);
        EXPECT_EQ(fresh.pg_row(PG_TAG_PRODUCT)->size, c.product);
    }

    // Bit 3 lets the product string take 63 characters.
    const std::string product(70, 'p');
    Bytes page;
    ASSERT_EQ(encode("PRODUCT = \"" + product + "\"\n", &page, pgtest::fwsig_prefix(0x8, 0, 0, 0, 2048)), 0);
    EXPECT_EQ(page[0], PG_TAG_PRODUCT);
    EXPECT_EQ(page[1], 2 + 2 * 63);
    EXPECT_EQ(page[2 + 2 * 63 - 1], 'p');
    EXPECT_EQ(page[2 + 2 * 63 + 1], 0);
}

TEST_F(PageCodec, PatchFailuresAreWarningsWithZeroLimits)
{
    const std::string missing = dir_.file("nope.bin");
    const std::string short_image = dir_.file("short.bin");
    pgtest::write_bytes(short_image, pgtest::fwsig_prefix(0x8, 1, 30, 0, 95));
    struct Case {
        std::string path;
        std::string message;
    } cases[] = {
        {"", "No fwbin provided."},
        {missing, "Failed to open fwbin: " + missing},
        {short_image, "Failed to read data from fwbin: " + short_image},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        PG_p pg;
        pg.pg_size_adjust(pgtest::fwsig_prefix(0xE, 0, 0, 0).data());
        log_.take();
        pg.apply_pg_patch(c.path);
        const auto lines = log_.take();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].rfind("[WARNING]PG_p::apply_pg_patch(", 0), 0u) << lines[0];
        EXPECT_NE(lines[0].find(") " + c.message + "\n"), std::string::npos) << lines[0];
    }
    PG_p zero;
    zero.apply_pg_patch("");
    EXPECT_EQ(zero.pg_row(PG_TAG_SERIAL)->size, 30);
    EXPECT_EQ(zero.pg_row(PG_TAG_PRODUCT)->size, 30);
    // A short read keeps what it read: here flags 0x8 at offset 60.
    PG_p partial;
    partial.apply_pg_patch(short_image);
    EXPECT_EQ(partial.pg_row(PG_TAG_PRODUCT)->size, 126);
}

TEST_F(PageCodec, DecoderStopsAndKeepsWhatCameBefore)
{
    const Bytes vid = {0x03, 0x34, 0x12};
    const Bytes led = {0x09, 0x01};
    struct Case {
        const char* what;
        Bytes page;
        int32_t length;  // -1: the page size
        std::vector<int> tags;
        bool warning;
    } cases[] = {
        {"zero tag first", Bytes(16, 0), -1, {}, false},
        {"unknown tag first", {0xFF, 0x03, 0x34, 0x12}, -1, {}, false},
        {"unused tag 16", cat({vid, {16, 1}, led}), -1, {3}, false},
        {"zero tag ends", cat({vid, {0}, led}), -1, {3}, false},
        {"repeated tag", cat({vid, led, led}), -1, {3, 9}, true},
        {"same tag apart", cat({led, vid, led}), -1, {9, 3, 9}, false},
        {"int cut by the length", cat({led, vid}), 4, {9}, false},
        {"string cut by the length", cat({vid, {0x05, 0x0E, 0x03, 'Q', 0}}), -1, {3}, false},
        {"string without its length byte", cat({vid, {0x05}}), -1, {3}, false},
        {"string shorter than its header", cat({vid, {0x05, 0x01, 0x03}}), -1, {3}, false},
        {"phy cut by the length", cat({vid, {0x02, 0x02, 1, 2, 3, 4, 5}}), -1, {3}, false},
        {"empty length", vid, 0, {}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.take();
        PG_p pg;
        const int32_t length = c.length < 0 ? static_cast<int32_t>(c.page.size()) : c.length;
        ASSERT_EQ(pg.PGParam_Decode_Buf(c.page.data(), length, nullptr), 0);
        std::vector<int> tags;
        for (const PGParam& p : pg.decoded_params())
            tags.push_back(p.tag);
        EXPECT_EQ(tags, c.tags);
        const auto lines = log_.take();
        if (c.warning) {
            ASSERT_EQ(lines.size(), 1u);
            EXPECT_EQ(lines[0].rfind("[WARNING]PG_p::PGParam_Decode_Buf(", 0), 0u);
            EXPECT_NE(lines[0].find(") PG read garbage page.\n"), std::string::npos);
        } else {
            EXPECT_TRUE(lines.empty());
        }
    }
    PG_p pg;
    EXPECT_EQ(pg.PGParam_Decode_Buf(nullptr, 10, nullptr), -1);
    EXPECT_EQ(pg.PGParam_Decode_Buf(vid.data(), -1, nullptr), -1);
}

TEST_F(PageCodec, DecodedRecords)
{
    const Bytes page = cat({{0x01, 0x02, 0xA1, 0xA2, 0xB1, 0xB2},
                            {0x02, 0x01, 0xC1, 0xC2, 0xC3},
                            {0x03, 0x34, 0x12},
                            {0x05, 0x0E, 0x03},
                            usb_chars("QX5840"),
                            {0x0C},
                            str_bytes("Vx      "),
                            {0x33, 8, 7, 6, 5, 4, 3, 2, 1}});
    PG_p pg;
    ASSERT_EQ(pg.PGParam_Decode_Buf(page.data(), static_cast<int32_t>(page.size()), nullptr), 0);
    const auto& d = pg.decoded_params();
    ASSERT_EQ(d.size(), 6u);
    EXPECT_EQ(d[0].raw, (Bytes{0x02, 0xA1, 0xA2, 0xB1, 0xB2}));  // the count byte included
    EXPECT_EQ(d[0].text, "02 a1 a2 b1 b2 ");
    EXPECT_EQ(d[1].text, "01 c1 c2 c3 ");
    EXPECT_EQ(d[2].text, "0x1234");
    EXPECT_EQ(d[2].value, 0x1234u);
    EXPECT_EQ(d[3].raw, usb_chars("QX5840"));
    EXPECT_EQ(d[3].text, "QX5840");
    EXPECT_EQ(d[4].text, "Vx      ");  // padding kept
    EXPECT_EQ(d[5].text, "0x0102030405060708");
    EXPECT_EQ(d[5].value, 0x0102030405060708u);
}

// Every row of the table, encoded and decoded again, gives the same texts.
TEST_F(PageCodec, EveryRowRoundTrips)
{
    std::string cfg;
    int n = 0;
    for (const PGRow& r : pg_.pg_rows()) {
        ++n;
        cfg += "; row " + std::to_string(r.tag) + "\n" + r.key + " = ";
        switch (r.kind) {
        case PG_PHY:
            cfg += r.tag == PG_TAG_U2PHY ? "02 10 11 12 13" : "01 20 21 22";
            break;
        case PG_BLOCK:
            cfg += "01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e " + std::to_string(10 + n);
            break;
        case PG_USBSTR:
            cfg += r.tag == PG_TAG_SERIAL ? "\"000123\"" : "\"Str" + std::to_string(r.tag) + "\"";
            break;
        case PG_SCSISTR:
            cfg += "\"" + std::string(static_cast<size_t>(r.size), static_cast<char>('A' + r.tag)) + "\"";
            break;
        default:
            cfg += "0x" + std::to_string(n);
            break;
        }
        cfg += "\n";
    }
    Bytes page;
    const Bytes prefix = pgtest::fwsig_prefix(0xA, 1, 30, 0, 2048);
    ASSERT_EQ(encode(cfg, &page, prefix), 0);
    ASSERT_EQ(pg_.encoded_params().size(), 51u);

    PG_p decoder;
    ASSERT_EQ(decoder.PGParam_Decode_Buf(page.data(), static_cast<int32_t>(page.size()), prefix.data()), 0);
    ASSERT_EQ(decoder.decoded_params().size(), 51u);
    for (size_t i = 0; i < 51; ++i) {
        const PGParam& e = pg_.encoded_params()[i];
        const PGParam& d = decoder.decoded_params()[i];
        SCOPED_TRACE(e.key);
        EXPECT_EQ(d.tag, e.tag);
        EXPECT_EQ(d.key, e.key);
        EXPECT_EQ(d.text, e.text);
        EXPECT_EQ(d.value, e.value);
        EXPECT_EQ(d.raw, e.raw);  // one meaning of the payload both ways
    }
}

TEST(PublicPG, EncodesThroughItsPrivatePart)
{
    TempDir dir;
    const std::string cfg = dir.file("p.cfg");
    pgtest::write_file(cfg, "PID = 0xABCD\n");
    PG pg;
    Bytes page(PG_PAGE_SIZE, 0xEE);
    const uint32_t length = PG_PAGE_SIZE;
    pgtest::LogCapture log;
    ASSERT_EQ(pg.PGParam_Encode_Buf(cfg, page.data(), &length, ""), 0);
    EXPECT_EQ(page[0], 4);
    EXPECT_EQ(page[1], 0xCD);
    EXPECT_EQ(page[2], 0xAB);
    EXPECT_EQ(page[3], 0);
}

// The serial a line issued goes to the encoder as it is: the page holds it whatever the
// cfg file holds meanwhile, and the file is not changed; a file without a string SERIAL
// to set gives no page.
TEST(PublicPG, TheSerialGivenWinsOverTheFilesAndLeavesTheFile)
{
    TempDir dir;
    pgtest::LogCapture log;
    const std::string cfg = dir.file("shared.cfg");
    const std::string text = "PID = 0xABCD\nSERIAL = \"LN+0007\"\n";
    pgtest::write_file(cfg, text);
    PG pg;
    Bytes page(PG_PAGE_SIZE, 0xEE);
    const uint32_t length = PG_PAGE_SIZE;
    ASSERT_EQ(pg.PGParam_Encode_Buf(cfg, page.data(), &length, "", std::string("LN+0042")), 0);
    EXPECT_EQ(pg.PGParam_GetText(PG_TAG_SERIAL), "LN+0042");
    const Bytes serial_entry = cat({{PG_TAG_SERIAL, 14, 0x03}, usb_chars("LN0042")});
    EXPECT_NE(std::search(page.begin(), page.end(), serial_entry.begin(), serial_entry.end()), page.end());
    EXPECT_EQ(pgtest::read_text(cfg), text);

    // The same file without a serial given: its own.
    ASSERT_EQ(pg.PGParam_Encode_Buf(cfg, page.data(), &length, ""), 0);
    EXPECT_EQ(pg.PGParam_GetText(PG_TAG_SERIAL), "LN+0007");

    for (const char* no_serial : {"PID = 0xABCD\n", "PID = 0xABCD\nSERIAL = 0001\n"}) {
        SCOPED_TRACE(no_serial);
        pgtest::write_file(cfg, no_serial);
        Bytes untouched(PG_PAGE_SIZE, 0xEE);
        EXPECT_EQ(pg.PGParam_Encode_Buf(cfg, untouched.data(), &length, "", std::string("LN+0042")), -2);
        EXPECT_EQ(untouched, Bytes(PG_PAGE_SIZE, 0xEE));
        EXPECT_TRUE(log.contains(") [Error]Set_ParserNode 7 Failed.\n"));
    }
}

TEST(SerialWriteInc, AdvancesTheRecordAndStoresItsTemplate)
{
    TempDir dir;
    pgtest::LogCapture log;
    const std::string cfg = dir.file("s.cfg");
    const std::string original = "; ids\r\nVID = 0x1234\r\nSERIAL = \"SN+0041\"\r\nLED = 1\r\n";
    pgtest::write_file(cfg, original);

    SerialNumber sn;
    sn.parse("SN+0099");  // the caller's record counts, not the number in the file
    PG pg;
    ASSERT_EQ(pg.serial_write_inc(cfg, sn, 1), 0);
    EXPECT_EQ(sn.cfg_text(), "SN+0100");
    EXPECT_EQ(pgtest::read_text(cfg), "; ids\r\nVID = 0x1234\r\nSERIAL = \"SN+0100\"\r\nLED = 1\r\n");

    // A step that does not advance the counter would give the next device the same number.
    EXPECT_EQ(pg.serial_write_inc(cfg, sn, 0), -3);
    EXPECT_EQ(sn.cfg_text(), "SN+0100");
    EXPECT_EQ(pgtest::read_text(cfg), "; ids\r\nVID = 0x1234\r\nSERIAL = \"SN+0100\"\r\nLED = 1\r\n");

    const std::string missing = dir.file("missing.cfg");
    testutil::StreamCapture out;
    EXPECT_EQ(pg.serial_write_inc(missing, sn, 1), -1);
    out.take();
    EXPECT_TRUE(log.contains("[CRITICAL]PG_p::serial_write_inc("));
    EXPECT_TRUE(log.contains(") [Error]Read_CfgFile " + missing + " Failed.\n"));
    EXPECT_FALSE(std::filesystem::exists(missing));

    // A SERIAL that is not a quoted string cannot take the template; the file stays.
    for (const char* unquoted : {"SERIAL = 0001\r\n", "SERIAL = yes\r\n", "VID = 0x1\r\n"}) {
        SCOPED_TRACE(unquoted);
        pgtest::write_file(cfg, unquoted);
        log.take();
        EXPECT_EQ(pg.serial_write_inc(cfg, sn, 1), -2);
        EXPECT_TRUE(log.contains(") [Error]Set_ParserNode 7 Failed.\n"));
        EXPECT_EQ(pgtest::read_text(cfg), unquoted);
    }
}

// Eight production workers advance the serial number of one cfg at once, while a reader
// keeps reading it: every read parses whole, and the end holds one worker's latest number.
TEST(SerialWriteInc, ParallelWorkersNeverTearTheFile)
{
    TempDir dir;
    pgtest::LogCapture log;
    const std::string cfg = dir.file("shared.cfg");
    const std::string head = "; production cfg\r\n\r\nVID = 0x1234\r\nPID = 0x5678\r\n; serial number\r\n";
    const std::string tail = "SCSI_VENDOR = \"Vantrex\"\r\n; led\r\nLED = 1\r\nU2PHY = 01 02 03 \r\n";
    pgtest::write_file(cfg, head + "SERIAL = \"W0+0000\"\r\n" + tail);

    constexpr int kWorkers = 8;
    constexpr int kSteps = 25;
    std::atomic<bool> done{false};
    std::atomic<int> reads{0};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done.load()) {
            GeneralParser p;
            std::string serial;
            if (!p.Read_CfgFile(cfg) || p.book().size() != 6 || !p.Get_ParserString("SERIAL", &serial) ||
                serial.size() != 7)
                ++bad_reads;
            ++reads;
        }
    });
    std::vector<std::thread> workers;
    std::vector<std::string> finals(kWorkers);
    std::atomic<int> failures{0};
    for (int w = 0; w < kWorkers; ++w) {
        workers.emplace_back([&, w] {
            SerialNumber sn;
            sn.parse("W" + std::to_string(w) + "+0000");
            PG_p pg;
            for (int i = 0; i < kSteps; ++i) {
                if (pg.serial_write_inc(cfg, sn, 1) != 0)
                    ++failures;
            }
            finals[w] = sn.cfg_text();
        });
    }
    for (auto& t : workers)
        t.join();
    done = true;
    reader.join();

    EXPECT_EQ(failures.load(), 0);
    EXPECT_EQ(bad_reads.load(), 0) << "of " << reads.load() << " reads";
    EXPECT_GT(reads.load(), 0);
    const std::string text = pgtest::read_text(cfg);
    bool matched = false;
    for (const std::string& f : finals) {
        EXPECT_EQ(f.substr(2), "+0025");
        if (text == head + "SERIAL = \"" + f + "\"\r\n" + tail)
            matched = true;
    }
    EXPECT_TRUE(matched) << text;
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

}  // namespace
