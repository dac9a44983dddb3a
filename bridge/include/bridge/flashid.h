// The flash part table: turns the identification bytes of the bridge's serial flash part
// into its capacity. Nothing here talks to a device; the command layer reads the bytes.
//
// Flash identifier bytes, as the bridge delivers them: 0 capacity code, 1 memory-type
// code, 2 JEDEC manufacturer code, 3 unused. The device code text is byte 1 * 256 + byte 0
// printed as four lower-case hexadecimal digits (memory type first), for example "2015".
#pragma once

#include <cstdint>
#include <initializer_list>
#include <regex>
#include <vector>

namespace Flash {

// The manufacturer codes that share the capacity-code rows, in table order.
extern const uint8_t flash_vendor_ids[16];

// One table row: the manufacturer code that byte 2 must equal, the patterns of which one
// must match the whole device code text (case-insensitive), and the capacity.
struct FLASH_PRODUCT {
    FLASH_PRODUCT(uint8_t mfr, std::initializer_list<const char*> patterns, int32_t size);

    uint8_t mfr_id;
    std::vector<std::regex> id_patterns;
    int32_t size_kB;
    // Every pattern names one whole identifier (such as "(0215)"). Such rows are more
    // specific than any capacity pattern and are tried first.
    bool exact_id;
};

class FLASH_PRODUCT_TABLE {
public:
    // Builds the rows and compiles every pattern.
    FLASH_PRODUCT_TABLE();

    // The capacity in kB of a flash identifier of `length` bytes; 0 when the length is
    // below 4 or the part is not in the table.
    int32_t get_flash_size_kB(const uint8_t* id, uint32_t length) const;

    const std::vector<FLASH_PRODUCT>& rows() const { return rows_; }

private:
    std::vector<FLASH_PRODUCT> rows_;
};

}  // namespace Flash

// The size in bytes of the flash part whose identifier the command layer stored as a
// little-endian 32-bit word (its bytes in memory order are the identifier bytes); 0 when
// the part is not in the table. Suits the conversion-function argument of the update
// layer's flash size query.
int32_t flash_size_from_id(uint32_t id);
