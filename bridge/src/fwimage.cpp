// Reading firmware and LED image headers, the image CRC, version text and fit tests.
#include "bridge/fwimage.h"

#include <zlib.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <vector>

#include "bridge/failure.h"
#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "platform/text.h"

namespace {

// Every failure of these operations returns -1.
constexpr int32_t READ_FAILED = -1;
constexpr size_t CRC_CHUNK = 4096;

std::ifstream open_image(const std::string& path)
{
    std::ifstream in(path_from_utf8(path), std::ios::in | std::ios::binary);
    if (!in.is_open())
        throw Failure(READ_FAILED, "Unable to open binfile for read.");
    return in;
}

// Reads up to size bytes from offset into buffer. A short file is not an error; a hard read
// error is.
void read_at(std::ifstream& in, std::streamoff offset, void* buffer, size_t size)
{
    in.seekg(offset, std::ios::beg);
    in.read(static_cast<char*>(buffer), static_cast<std::streamsize>(size));
    if (in.bad())
        throw Failure(READ_FAILED, "Read binfile failed.");
}

// The header read shared by every header size.
int32_t read_header(const char* function, const std::string& path, void* header, size_t size, const BinCheck& check)
{
    return catch_failure(function, [&] {
        {
            std::ifstream in = open_image(path);
            read_at(in, 0, header, size);
        }
        if (check && check(path) != 0)
            throw Failure(READ_FAILED, "Opt func return failed.");
        return 0;
    });
}

std::string crc_error_text(uint32_t consumed, uint32_t computed, uint32_t stored)
{
    return format_text("CRC Error: when reading %u. CRC Error: chkCRCval = %u. CRC Error: fwsig.CRC32 = %u", consumed,
                       computed, stored);
}

}  // namespace

std::filesystem::path path_from_utf8(const std::string& utf8_path)
{
#if defined(_WIN32)
    return std::filesystem::path(platform::wide_from_utf8(utf8_path));
#else
    // The native form here is the UTF-8 byte string itself.
    return std::filesystem::path(utf8_path);
#endif
}

BRIDGEMP_LOG_SOURCE(kGetHeaderFromBinSource, "SptiUpdate_p::get_header_from_bin");
int32_t get_header_from_bin(const std::string& path, fwsig& header, const BinCheck& check)
{
    return read_header(kGetHeaderFromBinSource, path, &header, sizeof(header), check);
}

int32_t get_header_from_bin(const std::string& path, fwsig_prefix& header, const BinCheck& check)
{
    return read_header(kGetHeaderFromBinSource, path, &header, sizeof(header), check);
}

int32_t get_header_from_bin(const std::string& path, ledheader64& header, const BinCheck& check)
{
    return read_header(kGetHeaderFromBinSource, path, &header, sizeof(header), check);
}

int32_t get_header_from_bin(const std::string& path, fwsig_ident& header, const BinCheck& check)
{
    return read_header(kGetHeaderFromBinSource, path, &header, sizeof(header), check);
}

BRIDGEMP_LOG_SOURCE(kGetFwVerFromBinSource, "SptiUpdate_p::get_fw_ver_from_bin");
int32_t get_fw_ver_from_bin(const std::string& path, fw_version& version)
{
    return catch_failure(kGetFwVerFromBinSource, [&] {
        std::ifstream in = open_image(path);
        read_at(in, FWSIG_VERSION_OFFSET, &version, sizeof(version));
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kFwCheckCRC32Source, "SptiUpdate_p::fw_checkCRC32");
int32_t fw_checkCRC32(const std::string& path)
{
    return catch_failure(kFwCheckCRC32Source, [&] {
        std::ifstream in = open_image(path);
        fwsig_prefix header{};
        read_at(in, 0, &header, sizeof(header));
        // A file shorter than the prefix leaves the stream failed; the covered range may
        // still lie inside it.
        in.clear();
        in.seekg(static_cast<std::streamoff>(header.crc_offset), std::ios::beg);

        std::vector<unsigned char> buffer(CRC_CHUNK);
        uLong crc = crc32(0L, Z_NULL, 0);
        uint32_t remaining = header.crc_length;
        while (remaining != 0 && in.good()) {
            const size_t want = std::min<size_t>(remaining, CRC_CHUNK);
            in.read(reinterpret_cast<char*>(buffer.data()), static_cast<std::streamsize>(want));
            if (in.bad())
                throw Failure(READ_FAILED, "Read binfile failed.");
            // Only the bytes actually read count: a short last piece must not bring stale
            // buffer bytes into the CRC.
            const size_t got = static_cast<size_t>(in.gcount());
            crc = crc32(crc, buffer.data(), static_cast<uInt>(got));
            remaining -= static_cast<uint32_t>(got);
        }
        const uint32_t computed = static_cast<uint32_t>(crc);
        // A range that runs past the end of the file fails even when the bytes that were
        // there happen to match: the image is truncated.
        if (remaining != 0 || computed != header.CRC32)
            throw Failure(READ_FAILED, crc_error_text(header.crc_length - remaining, computed, header.CRC32));
        return 0;
    });
}

std::string fw_version_text(const fw_version& version)
{
    // The date digits padded to at least eight: positions 2-3 year, 4-5 month, 6-7 day.
    char date[16];
    std::snprintf(date, sizeof(date), "%08u", version.build_date);
    const std::string d(date);
    const std::string mmddyy = d.substr(4, 2) + d.substr(6, 2) + d.substr(2, 2);
    char text[64];
    std::snprintf(text, sizeof(text), "%u.%u.%u.", version.major, version.minor, version.revision);
    return text + mmddyy;
}

int32_t get_bin_version_str(const std::string& path, std::string& text)
{
    fw_version version{};
    const int32_t result = get_fw_ver_from_bin(path, version);
    if (result != 0)
        version = fw_version{};
    text = fw_version_text(version);
    return result;
}

uint32_t get_bin_flash_size(const std::string& path)
{
    fwsig_prefix header{};
    if (get_header_from_bin(path, header) != 0)
        return BIN_FLASH_SIZE_ERROR;
    return (header.region[0].flash_addr + header.region[0].length) & FLASH_OFFSET_MASK;
}

bool is_led_bin(const std::string& path)
{
    ledheader64 header{};
    return get_header_from_bin(path, header) == 0 && header.signature == LED_SIGNATURE;
}

BootMode get_bin_boot(uint32_t signature, uint32_t image_class)
{
    if (signature == ROM_BOOT_TAG)
        return BOOT_ROM;
    if (signature == GOLDEN_SIGNATURE)
        return BOOT_GOLDEN;
    if (signature == FW_SIGNATURE)
        return image_class > 1 ? BOOT_GOLDEN : BOOT_NORMAL;
    return BOOT_NONE;
}

BootMode get_bin_boot(const fwsig& header) { return get_bin_boot(header.signature, header.image_class); }
BootMode get_bin_boot(const fwsig_prefix& header) { return get_bin_boot(header.signature, header.image_class); }
BootMode get_bin_boot(const fwsig_ident& header) { return get_bin_boot(header.signature, header.image_class); }

bool check_bin_for_chip(const std::string& path, const IC& chip, bool golden)
{
    fwsig_ident ident{};
    if (get_header_from_bin(path, ident) != 0)
        return false;
    return chip.family().fits_image(ident.signature, ident.image_class, ident.chip_id, golden);
}
