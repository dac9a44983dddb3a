#include "bridge/flashid.h"

#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <thread>
#include <vector>

namespace {

struct SizeCase {
    const char* name;
    std::vector<uint8_t> id;
    int32_t size_kB;
};

TEST(FlashTable, SizesOfIdentifiers)
{
    const SizeCase cases[] = {
        {"capacity code 0x15 of 0xC2", {0x15, 0x20, 0xC2, 0x00}, 2048},
        {"capacity code 0x20 of 0x20", {0x20, 0xBA, 0x20, 0x00}, 65536},
        {"capacity code 0x10 of the last vendor", {0x10, 0x40, 0x0B, 0x00}, 64},
        {"capacity code 0x19", {0x19, 0x40, 0xEF, 0x00}, 32768},
        {"capacity code 0x1A has no row", {0x1A, 0x40, 0xEF, 0x00}, 0},
        {"capacity code 0x1F has no row", {0x1F, 0x40, 0xEF, 0x00}, 0},
        {"capacity code 0x21 has no row", {0x21, 0x40, 0xEF, 0x00}, 0},
        {"capacity code 0x0F has no row", {0x0F, 0x40, 0xEF, 0x00}, 0},
        {"lower-case text matches upper-case pattern", {0x8C, 0x25, 0xBF, 0x00}, 256},
        {"0xBF 2612", {0x12, 0x26, 0xBF, 0x00}, 256},
        {"0xBF 43xx", {0x99, 0x43, 0xBF, 0x00}, 256},
        {"0xBF 258e", {0x8E, 0x25, 0xBF, 0x00}, 512},
        {"0xBF xx14", {0x14, 0x77, 0xBF, 0x00}, 512},
        {"0xBF 4818 stops at the first row", {0x18, 0x48, 0xBF, 0x00}, 64},
        {"0xBF xx18", {0x18, 0x30, 0xBF, 0x00}, 1024},
        {"0xBF 5bxx", {0x00, 0x5B, 0xBF, 0x00}, 1024},
        {"0xBF xx43", {0x43, 0x26, 0xBF, 0x00}, 8192},
        {"0xBF 49xx", {0x77, 0x49, 0xBF, 0x00}, 128},
        {"0xBF xx8e", {0x8E, 0x30, 0xBF, 0x00}, 1024},
        {"0xBF 5axx", {0x01, 0x5A, 0xBF, 0x00}, 1024},
        {"0xBF xx41", {0x41, 0x26, 0xBF, 0x00}, 2048},
        {"0xBF xx42", {0x42, 0x26, 0xBF, 0x00}, 4096},
        {"0x1F 2300", {0x00, 0x23, 0x1F, 0x00}, 256},
        {"0x1F 2500", {0x00, 0x25, 0x1F, 0x00}, 1024},
        {"0x1F 2600", {0x00, 0x26, 0x1F, 0x00}, 2048},
        {"0x1F 2700", {0x00, 0x27, 0x1F, 0x00}, 4096},
        {"0x1F 2800", {0x00, 0x28, 0x1F, 0x00}, 8192},
        {"0x1F 8801", {0x01, 0x88, 0x1F, 0x00}, 8192},
        {"0x1F 8901", {0x01, 0x89, 0x1F, 0x00}, 16384},
        {"0x1F pattern of another manufacturer", {0x00, 0x24, 0xC2, 0x00}, 0},
        {"0xBF is not a capacity-code vendor", {0x15, 0x20, 0xBF, 0x00}, 0},
        {"0x1F 2400", {0x00, 0x24, 0x1F, 0x00}, 512},
        {"0x1F 8701", {0x01, 0x87, 0x1F, 0x00}, 4096},
        {"0x1F 2900", {0x00, 0x29, 0x1F, 0x00}, 16384},
        {"0x1F capacity code", {0x16, 0x40, 0x1F, 0x00}, 4096},
        {"0x01 0215 reports its own part size", {0x15, 0x02, 0x01, 0x00}, 4096},
        {"0x01 0216 reports its own part size", {0x16, 0x02, 0x01, 0x00}, 8192},
        {"0x01 other capacity code", {0x17, 0x02, 0x01, 0x00}, 8192},
        {"0xC2 0215 keeps the capacity code", {0x15, 0x02, 0xC2, 0x00}, 2048},
        {"unknown manufacturer", {0x15, 0x20, 0x42, 0x00}, 0},
        {"all ones", {0xFF, 0xFF, 0xFF, 0xFF}, 0},
        {"all zero", {0x00, 0x00, 0x00, 0x00}, 0},
        {"byte 3 is not read", {0x15, 0x20, 0xC2, 0xAB}, 2048},
        {"more than four bytes", {0x15, 0x20, 0xC2, 0x00, 0x99}, 2048},
    };
    const Flash::FLASH_PRODUCT_TABLE table;
    for (const SizeCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(table.get_flash_size_kB(c.id.data(), static_cast<uint32_t>(c.id.size())), c.size_kB);
    }
}

TEST(FlashTable, PatternsMatchTheWholeTextOnly)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    // "(48).{2}" needs 48 at the start: 48 in the last two digits (text 2648) is no match.
    const uint8_t low48[] = {0x48, 0x26, 0xBF, 0};
    EXPECT_EQ(table.get_flash_size_kB(low48, 4), 0);
    // Capacity code rows are anchored at the end: 0x15 as memory type is not capacity 0x15.
    const uint8_t swapped[] = {0x20, 0x15, 0xC2, 0};
    EXPECT_EQ(table.get_flash_size_kB(swapped, 4), 65536);
    const uint8_t swapped2[] = {0x30, 0x15, 0xC2, 0};
    EXPECT_EQ(table.get_flash_size_kB(swapped2, 4), 0);
}

TEST(FlashTable, ShortIdentifiersGiveZero)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    const uint8_t id[] = {0x15, 0x20, 0xC2, 0x00};
    for (uint32_t len = 0; len < 4; ++len)
        EXPECT_EQ(table.get_flash_size_kB(id, len), 0) << len;
    EXPECT_EQ(table.get_flash_size_kB(nullptr, 4), 0);
}

TEST(FlashTable, RowsFollowTheVendorListAndPatternOrder)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    const auto& rows = table.rows();
    ASSERT_EQ(rows.size(), 176u + 8u + 2u + 7u);
    const std::vector<uint8_t> vendors(Flash::flash_vendor_ids, Flash::flash_vendor_ids + 16);
    EXPECT_EQ(vendors, (std::vector<uint8_t>{0xC2, 0x20, 0x01, 0x1F, 0xC8, 0x1C, 0x9D, 0x37, 0xF8, 0xEF, 0x85, 0xA1,
                                             0x68, 0x5E, 0xB3, 0x0B}));
    for (size_t i = 0; i < 176; ++i) {
        EXPECT_EQ(rows[i].mfr_id, vendors[i % 16]) << i;
        EXPECT_EQ(rows[i].size_kB, 64 << (i / 16)) << i;
        EXPECT_EQ(rows[i].id_patterns.size(), 1u);
    }
    EXPECT_EQ(rows[176].mfr_id, 0xBF);
    EXPECT_EQ(rows[180].id_patterns.size(), 4u);
    EXPECT_EQ(rows[184].mfr_id, 0x01);
    EXPECT_EQ(rows[186].mfr_id, 0x1F);
    EXPECT_EQ(rows.back().size_kB, 16384);
}

TEST(FlashTable, EveryCapacityCodeOfEveryVendor)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    for (uint8_t vendor : Flash::flash_vendor_ids) {
        for (unsigned code = 0x10; code <= 0x20; ++code) {
            if (code > 0x19 && code < 0x20)
                continue;
            const uint8_t id[] = {static_cast<uint8_t>(code), 0x40, vendor, 0};
            const int32_t expected = code == 0x20 ? 65536 : 64 << (code - 0x10);
            EXPECT_EQ(table.get_flash_size_kB(id, 4), expected) << std::hex << int(vendor) << " " << code;
        }
    }
}

TEST(FlashTable, SizeFromIdWordInBytes)
{
    uint32_t word = 0;
    const uint8_t id[] = {0x15, 0x20, 0xC2, 0x00};
    std::memcpy(&word, id, 4);
    EXPECT_EQ(flash_size_from_id(word), 2097152);
    const uint8_t big[] = {0x20, 0xBA, 0x20, 0x77};
    std::memcpy(&word, big, 4);
    EXPECT_EQ(flash_size_from_id(word), 65536 * 1024);
    EXPECT_EQ(flash_size_from_id(0xFFFFFFFFu), 0);
    EXPECT_EQ(flash_size_from_id(0), 0);
}

TEST(FlashTable, OneTableServesSeveralThreads)
{
    const Flash::FLASH_PRODUCT_TABLE table;
    std::vector<std::thread> threads;
    std::vector<int> wrong(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const uint8_t id[] = {static_cast<uint8_t>(0x10 + t), 0x40, 0xEF, 0};
            for (int i = 0; i < 200; ++i)
                if (table.get_flash_size_kB(id, 4) != (64 << t))
                    ++wrong[t];
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(wrong, std::vector<int>(4, 0));
}

}  // namespace
