/*
 * Checks how a set of numeric keys becomes a chip identity and what is then derived from it.
 * find_chip turns the keys into an IC; its family code selects the ChipFamily attributes that
 * decide whether an image fits, and its model id goes with a configuration pattern and default
 * file. The tests take these stages one by one, partly against hand-written expectations and
 * partly by looping over chip_table, so a new or moved row can affect both. A failed lookup is
 * valid input to the later stages: it leaves id 0 and family 0, which have expected results of
 * their own.
 */
#include "bridge/icmodel.h"
#include "icmodel_p.h"

#include <gtest/gtest.h>

#include <atomic>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

// Leaves CHIP_KEY_PACKAGE out of the map instead of setting it to 0. A row that names a package
// cannot match such keys, while a row without one, such as id 6, still can.
ChipKeys keys3(int32_t hwid, int32_t second, int32_t intid)
{
    return {{CHIP_KEY_HWID, hwid}, {CHIP_KEY_SECOND, second}, {CHIP_KEY_INTID, intid}};
}

// Adds the package to the keys3 map, so two calls can differ in that key alone: 0xA001/0/0 gives
// id 1 with package 2 and id 2 with package 4.
ChipKeys keys4(int32_t hwid, int32_t second, int32_t intid, int32_t package)
{
    ChipKeys k = keys3(hwid, second, intid);
    k[CHIP_KEY_PACKAGE] = package;
    return k;
}

// One lookup and its expected identity. When found is false, the other expectations must describe
// the empty row (id 0, empty texts, family 0), because the loop compares them in both outcomes.
struct LookupCase {
    const char* name;
    ChipKeys keys;
    bool found;
    uint16_t id;
    const char* model;
    const char* interface_text;
    uint8_t family;
};

// A row matches when each key it names is in the lookup with the same value; further lookup keys
// are ignored. So 0xA002/0 gives id 17 both without an intID and with intID 99, while 0xA003/1
// without an intID finds nothing. Rows are tried in table order: 0xA002/1/1 stops at id 19, and
// 0xA002/1/7 falls through to the catch-all row, id 22.
TEST(ChipTable, LookupFindsTheFirstMatchingRow)
{
    // Some cases spell the keys as plain 1 and 2 instead of CHIP_KEY_HWID and CHIP_KEY_SECOND.
    // That ties the test to the numeric values: renumbering the constants would make the id 17
    // case fail.
    const LookupCase cases[] = {
        {"package selects row 2", keys4(0xA001, 0, 0, 4), true, 2, "QXE0301", "SATA", 1},
        {"package selects row 1", keys4(0xA001, 0, 0, 2), true, 1, "QXE0301", "PCIE", 1},
        {"unknown package", keys4(0xA001, 0, 0, 3), false, 0, "", "", 0},
        {"row without package key takes any package", keys4(0xA001, 1, 1, 7), true, 6, "QA7390", "PCIE", 2},
        {"row without package key, no package read", keys3(0xA001, 1, 1), true, 6, "QA7390", "PCIE", 2},
        {"row 4 PD package", keys4(0xA001, 1, 0, 1), true, 4, "QX5840A_PD(*)", "PCIE", 2},
        {"row 10", keys4(0xA001, 2, 2, 1), true, 11, "QX5840B-GR-PD", "PCIE/SATA PD", 3},
        {"row 15", keys4(0xA001, 3, 2, 4), true, 16, "QXE0302(*)", "SATA", 4},
        {"intID catch-all of 0xA002/1", keys3(0xA002, 1, 7), true, 22, "QX5850", "PCIE/SATA", 6},
        {"specific row before catch-all", keys3(0xA002, 1, 1), true, 19, "QX5850DP-GR", "PCIE/SATA SD", 9},
        {"two-key row 16 without intID", ChipKeys{{1, 0xA002}, {2, 0}}, true, 17, "QXE0303", "PCIE/SATA", 5},
        {"two-key row 16 with any intID", keys3(0xA002, 0, 99), true, 17, "QXE0303", "PCIE/SATA", 5},
        {"unknown intID 8 of 0xA002/3", keys3(0xA002, 3, 8), false, 0, "", "", 0},
        {"row 33", keys3(0xA002, 2, 11), true, 34, "QX5850AN-RR-GR", "PCIE(RT)", 7},
        {"row 35", keys3(0xA002, 2, 13), true, 36, "QXP4410-GR", "PCIE(RT)", 7},
        // Rows 36 to 51: model ids out of sequence and two families interleaved.
        {"row 36", keys3(0xA002, 3, 0), true, 37, "QX5850-RC-GR", "PCIE/SATA SD", 8},
        {"row 37", keys3(0xA002, 3, 1), true, 41, "QX5850DP-RC-GR", "PCIE/SATA SD", 11},
        {"row 38", keys3(0xA002, 3, 2), true, 45, "QX5840C-RC-GR", "PCIE/SATA", 8},
        {"row 39", keys3(0xA002, 3, 3), true, 47, "QX5840CN-RC-GR", "PCIE", 8},
        {"row 40", keys3(0xA002, 3, 4), true, 43, "QX5850DPW-RB-GR", "PCIE/SATA SD", 11},
        {"row 41", keys3(0xA002, 3, 5), true, 46, "QX5840CG-RB-GR", "PCIE/SATA", 8},
        {"row 42", keys3(0xA002, 3, 6), true, 48, "QX5840CNG-RB-GR", "PCIE", 8},
        {"row 43", keys3(0xA002, 3, 7), true, 49, "QX5840CS-RB-GR", "PCIE SD", 8},
        {"row 44", keys3(0xA002, 3, 9), true, 44, "QX5850G-RB-GR", "PCIE/SATA SD", 8},
        {"row 45", keys3(0xA002, 3, 10), true, 42, "QX5850DPG-RB-GR", "PCIE/SATA SD", 11},
        {"row 46", keys3(0xA002, 3, 11), true, 38, "QX5850AN-RR-GR", "PCIE(RT)", 8},
        {"row 47", keys3(0xA002, 3, 12), true, 39, "QM6620-GR", "PCIE(RT)", 8},
        {"unknown intID 13 of 0xA002/3", keys3(0xA002, 3, 13), false, 0, "", "", 0},
        {"row 48", keys3(0xA002, 3, 14), true, 50, "QX5831RDP-GR", "SATA", 11},
        {"row 49", keys3(0xA002, 3, 15), true, 51, "QX5831DP-GR", "SATA", 11},
        {"row 50", keys3(0xA002, 3, 16), true, 40, "QX5850AP-GR", "PCIE(RT)", 8},
        {"row 51", keys3(0xA002, 3, 17), true, 52, "QM6620-RB-GR", "PCIE(RT)", 8},
        {"row 52", keys3(0xA003, 0, 0), true, 53, "QX5831-RAA-GR", "SATA", 12},
        {"last row", keys3(0xA003, 1, 7), true, 64, "QX5831GSR-RB-GR", "SATA", 13},
        {"unknown hwid", keys3(0xA004, 0, 0), false, 0, "", "", 0},
        {"intID required but missing", ChipKeys{{1, 0xA003}, {2, 1}}, false, 0, "", "", 0},
        {"second id missing", ChipKeys{{1, 0xA001}}, false, 0, "", "", 0},
        {"no keys at all", ChipKeys{}, false, 0, "", "", 0},
    };
    for (const LookupCase& c : cases) {
        SCOPED_TRACE(c.name);
        IC chip;
        // Start from a filled identity: a failed lookup must reset it to the empty row.
        ASSERT_TRUE(find_chip(keys3(0xA003, 1, 0), chip));
        EXPECT_EQ(find_chip(c.keys, chip), c.found);
        EXPECT_EQ(chip.id(), c.id);
        EXPECT_EQ(chip.model(), c.model);
        EXPECT_EQ(chip.host_interface(), c.interface_text);
        EXPECT_EQ(chip.family().code, c.family);
        // The chip was filled from a 0xA003 row just before, so a reset that cleared the texts but
        // left the key map would show up here.
        if (!c.found) {
            EXPECT_TRUE(chip.keys().empty());
        }
    }
}

// Looks each row up by its own keys and demands that very row back. This guards the table order:
// if the 0xA002/1 catch-all stood above the specific rows, the keys of id 19 would return id 22.
TEST(ChipTable, EveryRowIsFoundByItsOwnKeysOrAnEarlierRow)
{
    size_t count = 0;
    const IC_p* rows = chip_table(&count);
    // A new table row needs this count and the one after the loop raised together.
    ASSERT_EQ(count, 63u);
    std::set<uint16_t> ids;
    for (size_t i = 0; i < count; ++i) {
        SCOPED_TRACE(rows[i].model);
        ids.insert(rows[i].id);
        // Both keys are required in each row. A row without the second one would match any chip
        // with its hwid and hide the rows below it.
        ASSERT_TRUE(rows[i].keys.count(CHIP_KEY_HWID) && rows[i].keys.count(CHIP_KEY_SECOND));
        IC chip;
        ASSERT_TRUE(find_chip(rows[i].keys, chip));
        EXPECT_EQ(chip.id(), rows[i].id);
        EXPECT_EQ(chip.keys(), rows[i].keys);
    }
    // The set drops duplicates, so one repeated id would give 62. The ids need not be contiguous:
    // the last row has id 64 although there are 63 rows.
    EXPECT_EQ(ids.size(), 63u) << "model ids are unique";
}

// Copies must stay as they were when the object they came from is filled again. b covers the copy
// constructor and c the copy assignment.
TEST(ChipTable, IcIsAValueThatOwnsItsRow)
{
    IC a;
    EXPECT_EQ(a.id(), 0);
    EXPECT_EQ(a.family().code, 0);
    ASSERT_TRUE(find_chip(keys3(0xA002, 2, 9), a));
    IC b(a);
    IC c;
    c = a;
    // Overwrites a after the copies were made. If b or c shared storage with a, they would now
    // show the 0xA003 model instead of id 32.
    ASSERT_TRUE(find_chip(keys3(0xA003, 0, 1), a));
    EXPECT_EQ(a.model(), "QX5831R-RAA-GR");
    EXPECT_EQ(b.model(), "QX5850G-GR");
    EXPECT_EQ(c.model(), "QX5850G-GR");
    EXPECT_EQ(c.id(), 32);
    // The reference names c itself, so the next line is a self-assignment. An operator= that
    // released its row before copying from the source would lose id 32 here.
    IC& same = c;
    c = same;
    EXPECT_EQ(c.id(), 32);
}

// The cases with attributes lie between codes 1 and 13; 0, 14 and 255 stand for the values
// outside. Those keep their code but get class 0 and an empty attribute map, so callers cannot
// assume that an attribute exists.
TEST(ChipFamily, ClassAndAttributesFollowTheCode)
{
    struct Case {
        uint8_t code;
        uint8_t cls;
        bool has_attrs;
        uint32_t id_property;
        uint32_t fw_class;
        const char* revision;
    } cases[] = {
        {0, 0, false, 0, 0, ""},      {1, 1, true, 2, 0, "1.00"},   {3, 1, true, 3, 0, "1.00"},
        {4, 1, true, 3, 0, "1.00"},   {5, 2, true, 11, 0, "1.01"},  {8, 2, true, 12, 0, "1.01"},
        {11, 2, true, 13, 0, "1.01"}, {12, 3, true, 21, 1, "1.02"}, {13, 3, true, 22, 1, "1.02"},
        {14, 0, false, 0, 0, ""},     {255, 0, false, 0, 0, ""},
    };
    for (const Case& c : cases) {
        // Without the cast a uint8_t would be printed as a character, not as a number.
        SCOPED_TRACE(static_cast<int>(c.code));
        ChipFamily f(c.code);
        EXPECT_EQ(f.code, c.code);
        EXPECT_EQ(f.class_, c.cls);
        // Must stop the test on a mismatch, because at() below throws for an absent attribute.
        ASSERT_EQ(f.attrs.size(), c.has_attrs ? 3u : 0u);
        if (!c.has_attrs)
            continue;
        EXPECT_EQ(f.attrs.at(FAMILY_ATTR_ID), c.id_property);
        EXPECT_EQ(f.attrs.at(FAMILY_ATTR_FW_CLASS), c.fw_class);
        // The revision is four characters packed into one integer, first character in the lowest
        // byte. "1.00" is 0x30302E31: the casts pick out 0x31, 0x2E, 0x30 and 0x30 in turn.
        const uint32_t rev = f.attrs.at(FAMILY_ATTR_REVISION);
        const std::string text{static_cast<char>(rev), static_cast<char>(rev >> 8), static_cast<char>(rev >> 16),
                               static_cast<char>(rev >> 24)};
        EXPECT_EQ(text, c.revision);
    }
}

TEST(ChipFamily, ConcurrentFirstUseBuildsTheSameFamilies)
{
    std::vector<std::thread> threads;
    std::atomic<int> wrong{0};
    for (int t = 0; t < 8; ++t) {
        // t is captured by value because the loop goes on changing it while the thread runs; wrong
        // is shared and therefore atomic.
        threads.emplace_back([&wrong, t] {
            for (int i = 0; i < 200; ++i) {
                // Yields codes 1 to 13. Thread t starts at code t + 1, so the eight threads begin
                // with different families and then cycle through the whole range.
                ChipFamily f(static_cast<uint8_t>(1 + (t + i) % 13));
                if (f.attrs.size() != 3)
                    ++wrong;
            }
        });
    }
    // Joining comes before reading the counter, so that all increments are in. Destroying a thread
    // that is still joinable would also end the process.
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong.load(), 0);
}

constexpr uint32_t kFw = 0x97463136;
constexpr uint32_t kGolden = 0x79817981;

// A normal image needs kFw, the family's FAMILY_ATTR_FW_CLASS value and its FAMILY_ATTR_ID as chip
// id. Golden images differ by family: 3 and 5 take kGolden with any image class, while 7 and 13
// take kFw with class 254. Family 0 accepts everything. Family 14 must refuse even class 0 with
// chip id 0, which would match if absent attributes were read as zero.
TEST(ChipFamily, FitsImage)
{
    struct Case {
        const char* name;
        uint8_t code;
        uint32_t signature;
        uint32_t image_class;
        uint8_t chip_id;
        bool golden;
        bool fits;
    } cases[] = {
        {"family 7 normal image", 7, kFw, 0, 12, false, true},
        {"family 7 wrong chip id", 7, kFw, 0, 13, false, false},
        {"family 7 wrong image class", 7, kFw, 1, 12, false, false},
        {"family 7 golden image class 254", 7, kFw, 254, 12, true, true},
        {"family 7 golden needs class 254", 7, kFw, 2, 12, true, false},
        {"family 7 golden signature not accepted", 7, kGolden, 254, 12, true, false},
        {"family 3 golden any class", 3, kGolden, 0x12345678, 3, true, true},
        {"family 3 golden class 0", 3, kGolden, 0, 3, true, true},
        {"family 3 golden wrong chip id", 3, kGolden, 0, 2, true, false},
        {"family 3 golden needs golden signature", 3, kFw, 254, 3, true, false},
        {"family 3 normal", 3, kFw, 0, 3, false, true},
        {"family 3 normal rejects golden signature", 3, kGolden, 0, 3, false, false},
        {"family 5 golden signature", 5, kGolden, 9, 11, true, true},
        {"family 6 golden signature rejected", 6, kGolden, 254, 12, true, false},
        {"family 12 normal class 1", 12, kFw, 1, 21, false, true},
        {"family 12 normal class 0 rejected", 12, kFw, 0, 21, false, false},
        {"family 13 golden", 13, kFw, 254, 22, true, true},
        {"unidentified chip accepts anything", 0, 0xDEADBEEF, 77, 99, false, true},
        {"unidentified chip accepts anything golden", 0, 0, 0, 0, true, true},
        {"unknown family code fits nothing", 14, kFw, 0, 0, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(ChipFamily(c.code).fits_image(c.signature, c.image_class, c.chip_id, c.golden), c.fits);
        // The same three values as raw image bytes: signature at offset 0 and image class at
        // offset 4, both lowest byte first, then the chip id at offset 8. Class 0x12345678 becomes
        // 78 56 34 12.
        const uint8_t block[9] = {
            static_cast<uint8_t>(c.signature),
            static_cast<uint8_t>(c.signature >> 8),
            static_cast<uint8_t>(c.signature >> 16),
            static_cast<uint8_t>(c.signature >> 24),
            static_cast<uint8_t>(c.image_class),
            static_cast<uint8_t>(c.image_class >> 8),
            static_cast<uint8_t>(c.image_class >> 16),
            static_cast<uint8_t>(c.image_class >> 24),
            c.chip_id,
        };
        // The overload that reads bytes must reach the same verdict as the one that takes separate
        // values.
        EXPECT_EQ(ChipFamily(c.code).fits_image(block, c.golden), c.fits);
    }
}

// The id 0 case fixes the fallback that an unidentified chip gets. In the patterns, [_\.] demands
// an underscore or a dot right after the number, so the rule of id 1 takes "5840_" or "5840." but
// not "5840B".
TEST(ChipConfig, PatternAndDefaultFileFollowTheModelId)
{
    struct Case {
        ChipKeys keys;
        uint16_t id;
        const char* pattern;
        const char* file;
    } cases[] = {
        {keys3(0xA003, 1, 7), 64, ".*5831.*", "QX5831.cfg"},
        {keys3(0xA003, 0, 0), 53, ".*5831.*", "QX5831.cfg"},
        {keys3(0xA002, 3, 8), 0, ".*(QX|7390).*", "QX5840.cfg"},
        {keys4(0xA001, 0, 0, 4), 2, ".*5830[_\\.].*", "QX5830.cfg"},
        {keys4(0xA001, 0, 0, 2), 1, ".*5840[_\\.].*", "QX5840.cfg"},
        {keys3(0xA001, 1, 1), 6, ".*7390.*", "QA7390.cfg"},
        {keys4(0xA001, 1, 0, 1), 4, ".*5840_PD.*", "QX5840_PD.cfg"},
        {keys4(0xA001, 2, 2, 2), 10, ".*5840.*GR.*", "QX5840B_GR.cfg"},
        {keys3(0xA001, 2, 4), 13, ".*5841DS.*", "QX5841DS_GR.cfg"},
        {keys3(0xA001, 2, 5), 14, ".*5830.*GR.*", "QX5830B_GR.cfg"},
        {keys3(0xA002, 3, 17), 52, ".*5850.*", "QX5850.cfg"},
        {keys3(0xA002, 3, 4), 43, ".*5850DP.*", "QX5850DP.cfg"},
        {keys3(0xA002, 3, 7), 49, ".*5840C.*", "QX5840C.cfg"},
        {keys3(0xA002, 3, 15), 51, ".*5831DP.*", "QX5831DP.cfg"},
    };
    for (const Case& c : cases) {
        IC chip;
        // The result is ignored because one case is meant to fail; the id check below covers both
        // outcomes.
        find_chip(c.keys, chip);
        SCOPED_TRACE(chip.model());
        ASSERT_EQ(chip.id(), c.id);
        // The old text shows that cfg_pattern replaces both strings and does not append to them.
        std::string pattern = "old";
        std::string file = "old";
        cfg_pattern(chip, &pattern, &file);
        EXPECT_EQ(pattern, c.pattern);
        EXPECT_EQ(file, c.file);
    }
}

// "Own" means other than the fallback: models may share a rule, as ids 53 and 64 do.
TEST(ChipConfig, EveryKnownModelHasItsOwnRule)
{
    size_t count = 0;
    const IC_p* rows = chip_table(&count);
    for (size_t i = 0; i < count; ++i) {
        std::string pattern;
        std::string file;
        // Builds the IC straight from the row, so this test does not depend on find_chip or the
        // row order.
        cfg_pattern(IC(rows[i]), &pattern, &file);
        // The pattern is compared, not the file, because id 1 rightly shares QX5840.cfg with the
        // fallback. This literal must follow any change to the fallback, or the check no longer
        // detects it.
        EXPECT_NE(pattern, ".*(QX|7390).*") << rows[i].model << " id " << rows[i].id;
    }
}

}  // namespace
