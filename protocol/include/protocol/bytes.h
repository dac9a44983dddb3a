// Byte order and hex text: the one set of helpers the library, the simulated bridge and
// the tests share. Every multi-byte field the bridge speaks is little-endian; these read
// and write them from byte buffers whatever the host's order and alignment.
//
// Header-only and free of system headers, like protocol.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

inline uint16_t load_le16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }

inline uint32_t load_le32(const uint8_t* p)
{
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
           static_cast<uint32_t>(p[3]) << 24;
}

// SCSI's own fields (CDB lengths, sense fields) are big-endian.
inline uint16_t load_be16(const uint8_t* p) { return static_cast<uint16_t>(p[0] << 8 | p[1]); }

// The first `width` bytes (at most 8) as a little-endian unsigned number.
inline uint64_t load_le(const uint8_t* p, size_t width)
{
    uint64_t value = 0;
    for (size_t i = width < 8 ? width : 8; i > 0; --i)
        value = value << 8 | p[i - 1];
    return value;
}

inline void store_le16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
}

inline void store_le32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// `width` bytes of v, little-endian; bytes beyond the eighth are zero.
inline void store_le(uint8_t* p, uint64_t v, size_t width)
{
    for (size_t i = 0; i < width; ++i)
        p[i] = static_cast<uint8_t>(i < 8 ? v >> (8 * i) : 0);
}

// How hex_text spells the bytes.
struct HexStyle {
    bool upper = false;      // "AB" instead of "ab"
    const char* after = "";  // text after every byte ("" packed, " " one blank each)
};

// The bytes as two hex digits each, every pair followed by style.after.
inline std::string hex_text(const uint8_t* data, size_t size, HexStyle style = {})
{
    const char* digits = style.upper ? "0123456789ABCDEF" : "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < size; ++i) {
        out += digits[data[i] >> 4];
        out += digits[data[i] & 0xF];
        out += style.after;
    }
    return out;
}

// A number in hex digits without leading zeros (at least one digit), lower case;
// with `width`, zero-padded to that many digits (longer numbers keep their low digits).
inline std::string hex_number(uint64_t value, int width = 0)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string out;
    if (width > 0) {
        for (int digit = width - 1; digit >= 0; --digit)
            out += DIGITS[digit < 16 ? (value >> (4 * digit)) & 0xF : 0];
        return out;
    }
    do {
        out.insert(out.begin(), DIGITS[value & 0xF]);
        value >>= 4;
    } while (value);
    return out;
}

// The value of a hex digit, or -1 for any other character.
inline int hex_digit_value(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}
