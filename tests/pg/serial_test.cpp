#include "bridge/serialnumber.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "pg_test_util.h"

namespace {

struct TemplateCase {
    const char* cfg;
    int mode;
    const char* prefix;
    const char* counter;
    const char* text;
    const char* next_cfg;  // after one increment
    const char* next_text;
};

TEST(SerialNumber, TemplatesAndOneIncrement)
{
    const TemplateCase cases[] = {
        {"0001", 0, "", "0001", "0001", "0002", "0002"},
        {"9999", 0, "", "9999", "9999", "0000", "0000"},
        {"0x00FF", 1, "", "0x00FF", "00FF", "0x0100", "0100"},
        {"ABC+0099", 2, "ABC", "0099", "ABC0099", "ABC+0100", "ABC0100"},
        {"ABC+0x0F", 3, "ABC", "0x0F", "ABC0F", "ABC+0x10", "ABC10"},
        {"ABC+0xff", 3, "ABC", "0xff", "ABCff", "ABC+0x00", "ABC00"},
        {"ABC+", 4, "ABC", "", "ABC", "ABC+", "ABC"},
        // One digit is too short for the decimal form: a pure string without its last character.
        {"5", 4, "", "", "", "+", ""},
        {"", 4, "", "", "", "+", ""},
        // Hex letters keep their case unless the carry changes them.
        {"0xaf", 1, "", "0xaf", "af", "0xB0", "B0"},
        {"0x0fz", 1, "", "0x0fz", "0fz", "0x10z", "10z"},
        // The plain hex class admits capitals and "[\]^_`" too.
        {"0xZZ1", 1, "", "0xZZ1", "ZZ1", "0xZZ2", "ZZ2"},
        {"A_1+09", 2, "A_1", "09", "A_109", "A_1+10", "A_110"},
        {"AB-+01", 4, "AB-+0", "", "AB-+0", "AB-+0+", "AB-+0"},
        {"12-39", 0, "", "12-39", "12-39", "12-40", "12-40"},
    };
    for (const TemplateCase& c : cases) {
        SCOPED_TRACE(c.cfg);
        SerialNumber sn;
        sn.parse(c.cfg);
        EXPECT_EQ(sn.mode(), c.mode);
        EXPECT_EQ(sn.prefix(), c.prefix);
        EXPECT_EQ(sn.counter(), c.counter);
        EXPECT_EQ(sn.text(), c.text);
        EXPECT_EQ(sn.length(), static_cast<int>(std::string(c.text).size()));
        ASSERT_EQ(sn.increment(1), 0);
        EXPECT_EQ(sn.cfg_text(), c.next_cfg);
        EXPECT_EQ(sn.text(), c.next_text);
        EXPECT_EQ(sn.length(), static_cast<int>(sn.text().size()));
    }
}

TEST(SerialNumber, CountersWrapAtTheirWidth)
{
    SerialNumber dec;
    dec.parse("SN+099");
    for (int i = 0; i < 900; ++i)
        ASSERT_EQ(dec.increment(1), 0);
    EXPECT_EQ(dec.cfg_text(), "SN+999");
    ASSERT_EQ(dec.increment(1), 0);
    EXPECT_EQ(dec.cfg_text(), "SN+000");

    SerialNumber hex;
    hex.parse("0xFFFE");
    ASSERT_EQ(hex.increment(1), 0);
    EXPECT_EQ(hex.cfg_text(), "0xFFFF");
    ASSERT_EQ(hex.increment(1), 0);
    EXPECT_EQ(hex.cfg_text(), "0x0000");
    EXPECT_EQ(hex.text(), "0000");

    // A step is the same as that many single increments.
    SerialNumber a, b;
    a.parse("X+0x0FFA");
    b.parse("X+0x0FFA");
    ASSERT_EQ(a.increment(300), 0);
    for (int i = 0; i < 300; ++i)
        ASSERT_EQ(b.increment(1), 0);
    EXPECT_EQ(a.cfg_text(), b.cfg_text());
    EXPECT_EQ(a.cfg_text(), "X+0x1126");

    EXPECT_EQ(SerialNumber::decimal_add("0999", 1), "1000");
    EXPECT_EQ(SerialNumber::decimal_add("999", 2), "001");
    EXPECT_EQ(SerialNumber::hex_add("0xFF", 1), "0x00");
    EXPECT_EQ(SerialNumber::hex_add("0X0f", 1), "0x10");
    EXPECT_THROW(SerialNumber::hex_add("FF", 1), std::invalid_argument);

    pgtest::LogCapture log;
    EXPECT_EQ(a.increment(0), -1);
    EXPECT_EQ(a.cfg_text(), "X+0x1126");
}

TEST(SerialNumber, LongTemplatesAreCutTo31Characters)
{
    // 40 characters: a 33-character prefix, "+", a 6-digit counter.
    const std::string prefix(33, 'P');
    SerialNumber sn;
    sn.parse(prefix + "+123456");
    EXPECT_EQ(sn.mode(), 2);
    EXPECT_EQ(sn.length(), 31);
    EXPECT_EQ(sn.prefix(), std::string(25, 'P'));
    EXPECT_EQ(sn.counter(), "123456");
    EXPECT_EQ(sn.cfg_text(), std::string(25, 'P') + "+123456");

    // Once the prefix is used up, the end of the counter goes.
    SerialNumber digits;
    digits.parse("AB+" + std::string(35, '1'));
    EXPECT_EQ(digits.prefix(), "");
    EXPECT_EQ(digits.counter(), std::string(31, '1'));
    EXPECT_EQ(digits.cfg_text(), "+" + std::string(31, '1'));

    SerialNumber hex;
    hex.parse("0x" + std::string(40, 'A'));
    EXPECT_EQ(hex.mode(), 1);
    EXPECT_EQ(hex.text(), std::string(31, 'A'));
    EXPECT_EQ(hex.cfg_text(), "0x" + std::string(31, 'A'));

    SerialNumber plain;
    plain.parse(std::string(40, 'S') + "+");
    EXPECT_EQ(plain.text(), std::string(31, 'S'));

    SerialNumber exact;
    exact.parse(std::string(31, '7'));
    EXPECT_EQ(exact.text(), std::string(31, '7'));
}

TEST(SerialNumber, SetTextKeepsModeAndPrefixLength)
{
    struct Case {
        const char* cfg;
        const char* typed;
        const char* cfg_after;
        const char* text_after;
    } cases[] = {
        {"ABC+0099", "XYZ1234", "XYZ+1234", "XYZ1234"},
        {"ABC+0x0F", "XYZ1A", "XYZ+0x1A", "XYZ1A"},
        {"0001", "4567", "4567", "4567"},
        {"0x00FF", "12AB", "0x12AB", "12AB"},
        {"ABC+", "QQ", "QQ+", "QQ"},
        {"ABC+0099", "XY", "XY+", "XY"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.cfg);
        SerialNumber sn;
        sn.parse(c.cfg);
        const int mode = sn.mode();
        sn.set_text(c.typed);
        EXPECT_EQ(sn.mode(), mode);
        EXPECT_EQ(sn.cfg_text(), c.cfg_after);
        EXPECT_EQ(sn.text(), c.text_after);
    }
}

TEST(SerialNumber, ModeNames)
{
    EXPECT_STREQ(SerialNumber::mode_name(0), "Dec (Default)");
    EXPECT_STREQ(SerialNumber::mode_name(1), "Hex");
    EXPECT_STREQ(SerialNumber::mode_name(2), "Mixed Dec");
    EXPECT_STREQ(SerialNumber::mode_name(3), "Mixed Hex");
    EXPECT_STREQ(SerialNumber::mode_name(4), "Pure String");
}

}  // namespace
