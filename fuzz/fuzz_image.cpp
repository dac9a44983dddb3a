// Arbitrary bytes as a firmware or LED image file: every header read, the CRC check, the
// version text, the flash size and the chip fit must give answers that agree with the
// bytes, computed here independently, and never read past the file.
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "bridge/fwimage.h"
#include "bridge/icmodel.h"
#include "icmodel_p.h"

namespace {

void check(bool condition, const char* what)
{
    if (!condition) {
        std::fprintf(stderr, "invariant broken: %s\n", what);
        std::abort();
    }
}

struct ImageFile {
    ImageFile()
    {
        path = (std::filesystem::temp_directory_path() / ("bridgemp-fuzz-image-" + std::to_string(getpid()) + ".bin"))
                   .string();
    }
    ~ImageFile() { std::remove(path.c_str()); }
    std::string path;
};

// The first `size` bytes of the image, zero beyond its end (what a header read gives).
std::vector<uint8_t> head(const uint8_t* data, size_t length, size_t size)
{
    std::vector<uint8_t> out(size, 0);
    std::memcpy(out.data(), data, length < size ? length : size);
    return out;
}

template <class Header>
void check_header(const std::string& path, const uint8_t* data, size_t length)
{
    Header header{};
    check(get_header_from_bin(path, header) == 0, "a readable file gives its header");
    const std::vector<uint8_t> expected = head(data, length, sizeof(Header));
    check(std::memcmp(&header, expected.data(), sizeof(Header)) == 0, "the header is the file's first bytes");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static ImageFile file;
    std::ofstream(file.path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));

    check_header<fwsig>(file.path, data, size);
    check_header<fwsig_prefix>(file.path, data, size);
    check_header<fwsig_ident>(file.path, data, size);
    check_header<ledheader64>(file.path, data, size);

    // The CRC check against the covered range computed here.
    const std::vector<uint8_t> prefix = head(data, size, FWSIG_PREFIX_SIZE);
    const uint32_t stored = load_le32(&prefix[16]);
    const uint64_t offset = load_le32(&prefix[20]);
    const uint64_t length = load_le32(&prefix[24]);
    // An empty range is always read whole, wherever it starts.
    bool crc_ok = length == 0 || offset + length <= size;
    if (crc_ok) {
        uLong crc = crc32(0L, Z_NULL, 0);
        if (length)
            crc = crc32(crc, data + offset, static_cast<uInt>(length));
        crc_ok = static_cast<uint32_t>(crc) == stored;
    }
    check((fw_checkCRC32(file.path) == 0) == crc_ok, "the CRC check agrees with the covered bytes");

    // The version text of the record at FWSIG_VERSION_OFFSET: "major.minor.revision.MMDDYY".
    std::string text;
    check(get_bin_version_str(file.path, text) == 0, "a readable file has a version text");
    fw_version version{};
    check(get_fw_ver_from_bin(file.path, version) == 0, "a readable file has a version record");
    check(text == fw_version_text(version), "the version text is the record's");
    const size_t dots = static_cast<size_t>(std::count(text.begin(), text.end(), '.'));
    check(dots == 3 && text.size() - text.rfind('.') - 1 == 6, "four fields, the last six digits");

    const uint32_t region_end =
        load_le32(&prefix[FWSIG_REGION_OFFSET + 4]) + load_le32(&prefix[FWSIG_REGION_OFFSET + 8]);
    check(get_bin_flash_size(file.path) == (region_end & FLASH_OFFSET_MASK),
          "the flash size is the first region's end");
    check(is_led_bin(file.path) == (load_le32(prefix.data()) == LED_SIGNATURE), "the LED test reads the signature");

    const fwsig_ident ident = [&] {
        fwsig_ident i{};
        std::memcpy(&i, prefix.data(), sizeof(i));
        return i;
    }();
    size_t rows = 0;
    const IC_p* table = chip_table(&rows);
    for (size_t r = 0; r < rows; r += 7) {
        const IC chip(table[r]);
        for (bool golden : {false, true}) {
            check(check_bin_for_chip(file.path, chip, golden) ==
                      chip.family().fits_image(ident.signature, ident.image_class, ident.chip_id, golden),
                  "the chip fit reads the identity prefix");
            check(chip.family().fits_image(prefix.data(), golden) ==
                      chip.family().fits_image(ident.signature, ident.image_class, ident.chip_id, golden),
                  "the raw fit reads the same fields");
        }
    }
    return 0;
}
