// Builds firmware and LED image files for tests and benchmarks, field by field.
//
//   auto bytes = ImageBuilder()
//                    .signature(0x97463136).image_class(0).chip_id(12)
//                    .version(1, 2, 3, 20230415)
//                    .payload(8192, 0x5A)                // bytes after the header
//                    .region(0, 2048, 0x20010000, 8192)
//                    .crc_range(2048, 8192)              // CRC32 filled in by build()
//                    .build();
//
// The CRC is computed here with a plain bitwise CRC-32 of its own, so that tests check the
// library's CRC against an independent one. Every field setter writes little-endian bytes
// at the field's offset; put_u32/put_u8 reach any other byte.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

namespace testimg {

// Standard CRC-32 (reflected polynomial 0xEDB88320, initial and final complement), chained
// like zlib's crc32: crc32_ref(crc32_ref(0, a), b) == crc32_ref(0, a + b).
inline uint32_t crc32_ref(uint32_t crc, const uint8_t* data, size_t size)
{
    crc = ~crc;
    for (size_t i = 0; i < size; ++i) {
        crc ^= data[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

class ImageBuilder {
public:
    // A firmware image header of 2048 bytes, or an LED header of 64 (see led()).
    explicit ImageBuilder(size_t header_size = 2048) : bytes_(header_size, 0) {}

    // An LED image: 64-byte header with the LED signature and its region fields.
    static ImageBuilder led(uint32_t flash_addr, uint32_t length_a, uint32_t length_b)
    {
        ImageBuilder b(64);
        b.put_u32(0, 0x4C454453).put_u32(8, flash_addr).put_u32(12, length_a).put_u32(20, length_b);
        return b;
    }

    ImageBuilder& put_u8(size_t offset, uint8_t value)
    {
        grow(offset + 1);
        bytes_[offset] = value;
        return *this;
    }
    ImageBuilder& put_u32(size_t offset, uint32_t value)
    {
        grow(offset + 4);
        for (int i = 0; i < 4; ++i)
            bytes_[offset + i] = static_cast<uint8_t>(value >> (8 * i));
        return *this;
    }

    ImageBuilder& signature(uint32_t v) { return put_u32(0, v); }
    ImageBuilder& image_class(uint32_t v) { return put_u32(4, v); }
    ImageBuilder& chip_id(uint8_t v) { return put_u8(8, v); }
    ImageBuilder& region(int index, uint32_t file_offset, uint32_t flash_addr, uint32_t length)
    {
        const size_t base = 28 + 12 * static_cast<size_t>(index);
        return put_u32(base, file_offset).put_u32(base + 4, flash_addr).put_u32(base + 8, length);
    }
    ImageBuilder& fw_flags(uint32_t v) { return put_u32(60, v); }
    ImageBuilder& version(uint32_t major, uint32_t minor, uint32_t revision, uint32_t build_date, uint32_t reserved = 0)
    {
        return put_u32(76, major)
            .put_u32(80, minor)
            .put_u32(84, revision)
            .put_u32(88, reserved)
            .put_u32(92, build_date);
    }

    // Appends bytes after what is there (the header, at first).
    ImageBuilder& payload(const std::vector<uint8_t>& data)
    {
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    // Appends size bytes of a simple varying pattern that starts at seed.
    ImageBuilder& payload(size_t size, uint8_t seed)
    {
        for (size_t i = 0; i < size; ++i)
            bytes_.push_back(static_cast<uint8_t>(seed + i * 7));
        return *this;
    }

    // Sets crc_offset and crc_length; build() stores the CRC of that range (of the bytes
    // that exist) in CRC32, unless stored_crc() fixed the value.
    ImageBuilder& crc_range(uint32_t offset, uint32_t length)
    {
        crc_offset_ = offset;
        crc_length_ = length;
        crc_set_ = true;
        return put_u32(20, offset).put_u32(24, length);
    }
    ImageBuilder& stored_crc(uint32_t value)
    {
        stored_crc_ = value;
        return *this;
    }

    // Cuts the image to size bytes (after build's CRC has been computed over the full image).
    ImageBuilder& truncate_to(size_t size)
    {
        truncate_ = size;
        return *this;
    }

    std::vector<uint8_t> build() const
    {
        std::vector<uint8_t> out = bytes_;
        uint32_t crc = 0;
        if (stored_crc_) {
            crc = *stored_crc_;
        } else if (crc_length_ != 0 && crc_offset_ < out.size()) {
            const size_t end = std::min<size_t>(out.size(), size_t(crc_offset_) + crc_length_);
            crc = crc32_ref(0, out.data() + crc_offset_, end - crc_offset_);
        }
        if ((crc_set_ || stored_crc_) && out.size() < 20)
            out.resize(20, 0);
        if (crc_set_ || stored_crc_)
            for (int i = 0; i < 4; ++i)
                out[16 + i] = static_cast<uint8_t>(crc >> (8 * i));
        if (truncate_ && *truncate_ < out.size())
            out.resize(*truncate_);
        return out;
    }

    bool write(const std::string& path) const { return write_bytes(path, build()); }

    static bool write_bytes(const std::string& path, const std::vector<uint8_t>& data)
    {
        std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
        return static_cast<bool>(out);
    }

private:
    void grow(size_t size)
    {
        if (bytes_.size() < size)
            bytes_.resize(size, 0);
    }

    std::vector<uint8_t> bytes_;
    uint32_t crc_offset_ = 0;
    uint32_t crc_length_ = 0;
    bool crc_set_ = false;
    std::optional<uint32_t> stored_crc_;
    std::optional<size_t> truncate_;
};

// A normal firmware image whose one region is payload bytes of pseudo-random data at
// flash_addr, written to a new file in the temporary folder whose name starts with
// name_prefix. The benchmarks' write-and-verify image. Throws when it cannot be written.
inline std::string write_payload_image(const std::string& name_prefix, uint32_t payload, uint32_t flash_addr)
{
    std::vector<uint8_t> data(payload);
    uint32_t x = 12345;
    for (uint8_t& b : data) {
        x = x * 1103515245u + 12345u;
        b = static_cast<uint8_t>(x >> 16);
    }
    const std::vector<uint8_t> bytes = ImageBuilder()
                                           .signature(0x97463136)
                                           .payload(data)
                                           .region(0, 2048, flash_addr, payload)
                                           .crc_range(2048, payload)
                                           .build();
    const std::string path =
        (std::filesystem::temp_directory_path() / (name_prefix + std::to_string(std::random_device{}()) + ".bin"))
            .string();
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    if (!out)
        throw std::runtime_error("cannot write " + path);
    return path;
}

}  // namespace testimg
