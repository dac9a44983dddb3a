// image-make: writes a normal, golden or LED image for a chip, for trying the production
// run on simulated bridges (and for tests and examples).
//
// A firmware image is laid out as the bridge expects it: the 2048-byte signature block,
// 2048 bytes that stand for the parameter half of the conf page, then the code. Region 0
// puts the code at its flash address, region 1 puts the signature block into the conf
// page so that the bridge boots the image after its next restart (the update engine
// writes the parameter half back after every firmware write). The CRC covers everything
// after the signature block.
#include <cstddef>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include <zlib.h>

#include "protocol/bytes.h"
#include "bridge/fwimage.h"
#include "bridge/icmodel.h"
#include "protocol/protocol.h"
#include "commands.h"

namespace {

const char* kName = "image-make";

constexpr uint32_t kNormalAt = FLASH_WINDOW_BIT | 0x100000;
constexpr uint32_t kGoldenAt = FLASH_WINDOW_BIT | 0x40000;
constexpr uint32_t kLedAt = FLASH_WINDOW_BIT | 0x1F0000;
constexpr uint32_t kMaxCode = 16u << 20;

// Code bytes that differ from page to page, so a misplaced chunk shows.
void fill_code(std::vector<uint8_t>& out, size_t from, uint32_t seed)
{
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = from; i < out.size(); ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 16);
    }
}

bool parse_version(const std::string& text, uint32_t v[3])
{
    unsigned a = 0, b = 0, c = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), "%u.%u.%u%c", &a, &b, &c, &tail) != 3)
        return false;
    v[0] = a;
    v[1] = b;
    v[2] = c;
    return true;
}

// "HWID:SECOND[:INTID[:PKG]]" in decimal or 0x hexadecimal; the package type names the
// chips whose table rows tell them apart by it.
bool parse_chip(const std::string& text, IC* chip)
{
    ChipKeys keys;
    size_t start = 0;
    for (int32_t key = CHIP_KEY_HWID; key <= CHIP_KEY_PACKAGE && start <= text.size(); ++key) {
        const size_t end = text.find(':', start);
        uint32_t value = 0;
        if (!tool::parse_u32(text.substr(start, end == std::string::npos ? std::string::npos : end - start), &value) ||
            value > 0x7FFFFFFFu)
            return false;
        keys[key] = static_cast<int32_t>(value);
        if (end == std::string::npos) {
            start = text.size() + 1;
            break;
        }
        start = end + 1;
    }
    if (start <= text.size() || keys.size() < 2)
        return false;
    return find_chip(keys, *chip);
}

int run(const std::vector<std::string>& all_args)
{
    std::vector<std::string> args = all_args;
    std::string chip_text, version_text = "1.0.0", date_text = "20240101", size_text, at_text;
    bool missing = false;
    tool::take_option(args, "--chip", &chip_text, &missing);
    bool bad = missing;
    tool::take_option(args, "--version", &version_text, &missing);
    bad |= missing;
    tool::take_option(args, "--date", &date_text, &missing);
    bad |= missing;
    tool::take_option(args, "--size", &size_text, &missing);
    bad |= missing;
    tool::take_option(args, "--at", &at_text, &missing);
    bad |= missing;
    if (bad || args.size() != 2)
        return tool::usage_error(kName);
    const std::string kind = args[0];
    const std::string out_path = args[1];
    if (kind != "normal" && kind != "golden" && kind != "led")
        return tool::fail(kName, "the kind is normal, golden or led, not \"" + kind + "\"");

    IC chip;
    if (!chip_text.empty() && !parse_chip(chip_text, &chip))
        return tool::fail(kName,
                          "\"" + chip_text + "\" names no chip of the chip model table (HWID:SECOND[:INTID[:PKG]])");
    uint32_t version[3] = {};
    if (!parse_version(version_text, version))
        return tool::fail(kName, "--version needs MAJOR.MINOR.REVISION, not \"" + version_text + "\"");
    uint32_t date = 0;
    if (!tool::parse_u32(date_text, &date))
        return tool::fail(kName, "--date needs YYYYMMDD, not \"" + date_text + "\"");
    uint32_t size = kind == "led" ? 0x3000 : 0x40000;
    if (!size_text.empty() && (!tool::parse_u32(size_text, &size) || size == 0 || size > kMaxCode))
        return tool::fail(kName, "--size needs a byte count from 1 to 16 MiB, not \"" + size_text + "\"");
    uint32_t at = kind == "normal" ? kNormalAt : kind == "golden" ? kGoldenAt : kLedAt;
    if (!at_text.empty() && !tool::parse_u32(at_text, &at))
        return tool::fail(kName, "--at needs a flash address, not \"" + at_text + "\"");
    at |= FLASH_WINDOW_BIT;

    std::vector<uint8_t> image;
    if (kind == "led") {
        image.assign(64 + size, 0);
        store_le32(&image[0], LED_SIGNATURE);
        store_le32(&image[offsetof(ledheader64, flash_addr)], at);
        store_le32(&image[offsetof(ledheader64, length_a)], 64 + size);
        fill_code(image, 64, date);
    } else {
        const bool golden = kind == "golden";
        const ChipFamily& family = chip.family();
        uint32_t signature = FW_SIGNATURE;
        uint32_t image_class = golden ? GOLDEN_IMAGE_CLASS : 0;
        if (family.code >= 1 && family.code <= 5 && golden) {
            signature = GOLDEN_SIGNATURE;
            image_class = 0;
        } else if (!golden && family.attrs.count(FAMILY_ATTR_FW_CLASS)) {
            image_class = family.attrs.at(FAMILY_ATTR_FW_CLASS);
        }
        const uint8_t chip_id =
            family.attrs.count(FAMILY_ATTR_ID) ? static_cast<uint8_t>(family.attrs.at(FAMILY_ATTR_ID)) : 0;

        image.assign(FWSIG_SIZE + PG_PAGE_SIZE + size, 0);
        std::fill(image.begin() + FWSIG_SIZE, image.begin() + FWSIG_SIZE + PG_PAGE_SIZE, 0xFF);
        fill_code(image, FWSIG_SIZE + PG_PAGE_SIZE, version[0] * 131 + version[1] * 17 + version[2] + date);
        uint8_t* h = image.data();
        store_le32(h + offsetof(fwsig, signature), signature);
        store_le32(h + offsetof(fwsig, image_class), image_class);
        h[offsetof(fwsig, chip_id)] = chip_id;
        const size_t r0 = offsetof(fwsig, region);
        store_le32(h + r0, FWSIG_SIZE + PG_PAGE_SIZE);
        store_le32(h + r0 + 4, at);
        store_le32(h + r0 + 8, size);
        store_le32(h + r0 + FWSIG_REGION_SIZE, 0);
        store_le32(h + r0 + FWSIG_REGION_SIZE + 4, CONF_PAGE_ADDR);
        store_le32(h + r0 + FWSIG_REGION_SIZE + 8, CONF_PAGE_SIZE);
        const size_t v = offsetof(fwsig, version);
        store_le32(h + v, version[0]);
        store_le32(h + v + 4, version[1]);
        store_le32(h + v + 8, version[2]);
        store_le32(h + v + 16, date);
        const uint32_t crc_length = static_cast<uint32_t>(image.size() - FWSIG_SIZE);
        store_le32(h + offsetof(fwsig, crc_offset), FWSIG_SIZE);
        store_le32(h + offsetof(fwsig, crc_length), crc_length);
        const uLong crc = crc32(crc32(0L, Z_NULL, 0), image.data() + FWSIG_SIZE, crc_length);
        store_le32(h + offsetof(fwsig, CRC32), static_cast<uint32_t>(crc));
    }

    std::ofstream out(path_from_utf8(out_path), std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    out.close();
    if (!out)
        return tool::fail(kName, "cannot write \"" + out_path + "\"");
    std::printf("%s image, %zu bytes: %s\n", kind.c_str(), image.size(), out_path.c_str());
    return 0;
}

const Command command{kName,
                      "normal|golden|led FILE [--chip HWID:SECOND[:INTID[:PKG]]] [--version M.m.r] [--date YYYYMMDD] "
                      "[--size BYTES] [--at ADDRESS]",
                      "write a firmware or LED image for trying the production run on simulated bridges", &run};

}  // namespace
