// Firmware and LED image format, and the read-only operations on image files.
//
// A firmware image (normal or golden) starts with the 2048-byte signature block `fwsig`;
// an LED image starts with the 64-byte `ledheader64`. All multi-byte fields are
// little-endian, as is every host the tool runs on, so the structures below are the
// on-file layout and are read straight from the file.
//
// The operations open the image themselves (read-only, binary) from a UTF-8 path, return a
// status (0 or -1; see each) and never throw. Failures are logged once at LOG_CRITICAL with
// the reason, under the name of the update class that offers these operations
// ("SptiUpdate_p::<operation>").
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "protocol/protocol.h"

#if defined(__BYTE_ORDER__) && defined(__ORDER_LITTLE_ENDIAN__)
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "image headers are read as little-endian structures");
#endif

class IC;

// The signature values, the conf page and the field offsets are the protocol's
// (protocol.h).
// Internal tag for BOOT_ROM in the signature position of an in-memory header buffer ("CvAR"
// in file order); image files never carry it.
constexpr uint32_t ROM_BOOT_TAG = 0x52417643;

// What get_bin_flash_size returns when the header cannot be read.
constexpr uint32_t BIN_FLASH_SIZE_ERROR = 0xFFFFFFFF;

enum BootMode : uint8_t {
    BOOT_NONE = 0,    // not a firmware header
    BOOT_ROM = 1,     // the chip's ROM loader, no firmware running
    BOOT_NORMAL = 2,  // normal image running from flash
    BOOT_GOLDEN = 3,  // golden image running
};

// The 20-byte version record, the same in an image header and in a running chip's answer.
struct fw_version {
    uint32_t major;
    uint32_t minor;
    uint32_t revision;
    uint32_t reserved;
    uint32_t build_date;  // decimal YYYYMMDD
};
static_assert(sizeof(fw_version) == FW_VERSION_LENGTH, "fw_version is 20 bytes");

// Copy `length` bytes from `file_offset` of the image to flash address `flash_addr`.
struct fw_region {
    uint32_t file_offset;
    uint32_t flash_addr;
    uint32_t length;
};
static_assert(sizeof(fw_region) == FWSIG_REGION_SIZE, "fw_region is 12 bytes");

// The identity prefix of a fwsig (first 16 bytes): what the chip compatibility test reads.
struct fwsig_ident {
    uint32_t signature;
    uint32_t image_class;
    uint8_t chip_id;
    uint8_t unread9[7];
};
static_assert(sizeof(fwsig_ident) == 16, "fwsig_ident is 16 bytes");

// The fwsig prefix up to the end of `version` (first 96 bytes).
struct fwsig_prefix {
    uint32_t signature;
    uint32_t image_class;
    uint8_t chip_id;
    uint8_t unread9[7];
    uint32_t CRC32;
    uint32_t crc_offset;
    uint32_t crc_length;
    fw_region region[2];
    uint8_t unread52[8];
    uint32_t fw_flags;
    uint8_t unread64[12];
    fw_version version;
};
static_assert(sizeof(fwsig_prefix) == FWSIG_PREFIX_SIZE, "fwsig_prefix is 96 bytes");

// The whole 2048-byte signature block. Bytes the tool does not read are carried unchanged.
struct fwsig {
    uint32_t signature;
    uint32_t image_class;
    uint8_t chip_id;
    uint8_t unread9[7];
    uint32_t CRC32;
    uint32_t crc_offset;
    uint32_t crc_length;
    fw_region region[2];
    uint8_t unread52[8];
    uint32_t fw_flags;
    uint8_t unread64[12];
    fw_version version;
    uint8_t unread96[4];
    uint8_t block100[64];
    uint8_t block164[256];
    uint32_t word420;
    uint8_t block424[1624];
};
static_assert(sizeof(fwsig) == FWSIG_SIZE, "fwsig is 2048 bytes");
static_assert(offsetof(fwsig, image_class) == FWSIG_IMAGE_CLASS_OFFSET &&
                  offsetof(fwsig, chip_id) == FWSIG_CHIP_ID_OFFSET && offsetof(fwsig, CRC32) == 16 &&
                  offsetof(fwsig, region) == FWSIG_REGION_OFFSET && offsetof(fwsig, fw_flags) == FWSIG_FLAGS_OFFSET &&
                  offsetof(fwsig, version) == FWSIG_VERSION_OFFSET && offsetof(fwsig, word420) == 420 &&
                  offsetof(fwsig, block424) == 424,
              "fwsig field offsets");
static_assert(offsetof(fwsig_prefix, fw_flags) == FWSIG_FLAGS_OFFSET &&
                  offsetof(fwsig_prefix, version) == FWSIG_VERSION_OFFSET && sizeof(fwsig_prefix) == FWSIG_PREFIX_SIZE,
              "fwsig_prefix field offsets");

// The 64-byte header of an LED image. The image is written as one region: length_a +
// length_b bytes from file offset 0 (header included) to flash_addr.
struct ledheader64 {
    uint32_t signature;
    uint32_t unread4;
    uint32_t flash_addr;
    uint32_t length_a;
    uint32_t unread16;
    uint32_t length_b;
    uint8_t unread24[40];
};
static_assert(sizeof(ledheader64) == 64, "ledheader64 is 64 bytes");

// A check run on the image path after a header read; non-zero fails the read.
using BinCheck = std::function<int(const std::string& path)>;

// The filesystem path of a UTF-8 path text, in the platform's wide form where the platform
// has one.
std::filesystem::path path_from_utf8(const std::string& utf8_path);

// Reads the first sizeof(header) bytes of the image into the caller's zero-filled header.
// A file shorter than the header is not an error: the rest keeps the caller's zeros.
// With a check, runs it after the read and fails when it returns non-zero. 0 or -1.
int32_t get_header_from_bin(const std::string& path, fwsig& header, const BinCheck& check = nullptr);
int32_t get_header_from_bin(const std::string& path, fwsig_prefix& header, const BinCheck& check = nullptr);
int32_t get_header_from_bin(const std::string& path, ledheader64& header, const BinCheck& check = nullptr);
int32_t get_header_from_bin(const std::string& path, fwsig_ident& header, const BinCheck& check = nullptr);

// Reads the 20-byte version record at offset 76. 0 or -1.
int32_t get_fw_ver_from_bin(const std::string& path, fw_version& version);

// 0 when the CRC-32 of the image's covered range (crc_offset, crc_length) equals its
// CRC32 field and the whole range could be read, else -1.
int32_t fw_checkCRC32(const std::string& path);

// The compact version text of a record: "major.minor.revision.MMDDYY".
std::string fw_version_text(const fw_version& version);

// The version text of an image and the result of get_fw_ver_from_bin; on failure the text
// of a zeroed record, "0.0.0.000000".
int32_t get_bin_version_str(const std::string& path, std::string& text);

// The flash bytes a normal image needs: the end offset of its first region inside the
// flash part, (flash_addr + length) & 0xFFFFFF. BIN_FLASH_SIZE_ERROR when the header
// cannot be read.
uint32_t get_bin_flash_size(const std::string& path);

// True when the 64-byte header can be read and carries LED_SIGNATURE.
bool is_led_bin(const std::string& path);

// The boot mode a header asks for.
BootMode get_bin_boot(uint32_t signature, uint32_t image_class);
BootMode get_bin_boot(const fwsig& header);
BootMode get_bin_boot(const fwsig_prefix& header);
BootMode get_bin_boot(const fwsig_ident& header);

// Whether the image fits the chip (the chip family's fits_image on the identity prefix);
// golden: the image is meant as the golden image. False when the prefix cannot be read.
bool check_bin_for_chip(const std::string& path, const IC& chip, bool golden);
