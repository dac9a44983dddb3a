// The flash part table and the capacity lookup.
#include "bridge/flashid.h"

#include <cstdio>
#include <cstring>
#include <string>

#include "bridge/logger.h"

namespace Flash {

const uint8_t flash_vendor_ids[16] = {0xC2, 0x20, 0x01, 0x1F, 0xC8, 0x1C, 0x9D, 0x37,
                                      0xF8, 0xEF, 0x85, 0xA1, 0x68, 0x5E, 0xB3, 0x0B};

namespace {

// "(hhhh)": a pattern naming one whole device code.
bool is_exact_pattern(const char* pattern)
{
    if (std::strlen(pattern) != 6 || pattern[0] != '(' || pattern[5] != ')')
        return false;
    for (int i = 1; i <= 4; ++i) {
        const char c = pattern[i];
        const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
        if (!hex)
            return false;
    }
    return true;
}

}  // namespace

FLASH_PRODUCT::FLASH_PRODUCT(uint8_t mfr, std::initializer_list<const char*> patterns, int32_t size)
    : mfr_id(mfr), size_kB(size), exact_id(patterns.size() > 0)
{
    id_patterns.reserve(patterns.size());
    for (const char* p : patterns) {
        id_patterns.emplace_back(p, std::regex::ECMAScript | std::regex::icase);
        exact_id = exact_id && is_exact_pattern(p);
    }
}

FLASH_PRODUCT_TABLE::FLASH_PRODUCT_TABLE()
{
    // Capacity-code rows: the capacity code (byte 0) in the last two digits, one row per
    // manufacturer of flash_vendor_ids for each code.
    static const struct {
        const char* pattern;
        int32_t size_kB;
    } capacity_rows[] = {
        {".{2}(10)", 64},    {".{2}(11)", 128},   {".{2}(12)", 256},   {".{2}(13)", 512},
        {".{2}(14)", 1024},  {".{2}(15)", 2048},  {".{2}(16)", 4096},  {".{2}(17)", 8192},
        {".{2}(18)", 16384}, {".{2}(19)", 32768}, {".{2}(20)", 65536},
    };
    rows_.reserve(11 * 16 + 8 + 2 + 7);
    for (const auto& c : capacity_rows)
        for (uint8_t mfr : flash_vendor_ids)
            rows_.emplace_back(mfr, std::initializer_list<const char*>{c.pattern}, c.size_kB);

    rows_.emplace_back(0xBF, std::initializer_list<const char*>{"(48).{2}"}, 64);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{"(49).{2}"}, 128);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{"(2612)", "(258C)", "(43).{2}"}, 256);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{"(258E)", ".{2}(14)"}, 512);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{".{2}(18)", ".{2}(8E)", "(5B).{2}", "(5A).{2}"}, 1024);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{".{2}(41)"}, 2048);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{".{2}(42)"}, 4096);
    rows_.emplace_back(0xBF, std::initializer_list<const char*>{".{2}(43)"}, 8192);

    // Two parts of manufacturer 0x01 whose capacity does not follow the capacity code.
    rows_.emplace_back(0x01, std::initializer_list<const char*>{"(0215)"}, 4096);
    rows_.emplace_back(0x01, std::initializer_list<const char*>{"(0216)"}, 8192);

    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2300)"}, 256);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2400)"}, 512);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2500)"}, 1024);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2600)"}, 2048);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2700)", "(8701)"}, 4096);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2800)", "(8801)"}, 8192);
    rows_.emplace_back(0x1F, std::initializer_list<const char*>{"(2900)", "(8901)"}, 16384);
}

BRIDGEMP_LOG_SOURCE(kGetFlashSizeKBSource, "Flash::FLASH_PRODUCT_TABLE::get_flash_size_kB");
int32_t FLASH_PRODUCT_TABLE::get_flash_size_kB(const uint8_t* id, uint32_t length) const
{
    int32_t size = 0;
    if (id != nullptr && length >= 4) {
        char text[8];
        std::snprintf(text, sizeof(text), "%04x", static_cast<unsigned>(id[1]) * 256u + id[0]);
        const std::string code(text);
        const uint8_t mfr = id[2];
        auto matches = [&](const FLASH_PRODUCT& row) {
            if (row.mfr_id != mfr)
                return false;
            for (const std::regex& pattern : row.id_patterns)
                if (std::regex_match(code, pattern))
                    return true;
            return false;
        };
        // Rows naming a whole identifier first, then every row in table order: the
        // capacity code is only a fallback for parts that are not listed by name.
        bool found = false;
        for (int pass = 0; pass < 2 && !found; ++pass) {
            for (const FLASH_PRODUCT& row : rows_) {
                if ((pass == 0) != row.exact_id)
                    continue;
                if (matches(row)) {
                    size = row.size_kB;
                    found = true;
                    break;
                }
            }
        }
    }
    LOG_AT(LOG_DEBUG, kGetFlashSizeKBSource, "%d", size);
    return size;
}

}  // namespace Flash

int32_t flash_size_from_id(uint32_t id)
{
    uint8_t bytes[4];
    std::memcpy(bytes, &id, sizeof(bytes));
    const Flash::FLASH_PRODUCT_TABLE table;
    return table.get_flash_size_kB(bytes, 4) * 1024;
}
