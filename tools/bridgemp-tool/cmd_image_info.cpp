// image-info: what a firmware or LED image file says about itself.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/fwimage.h"

namespace {

const char* kName = "image-info";

const char* boot_name(BootMode boot)
{
    switch (boot) {
    case BOOT_ROM:
        return "rom";
    case BOOT_NORMAL:
        return "normal";
    case BOOT_GOLDEN:
        return "golden";
    default:
        return "none";
    }
}

std::string hex32(uint32_t value)
{
    char text[16];
    std::snprintf(text, sizeof(text), "0x%08X", value);
    return text;
}

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    const std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    if (args.size() != 1)
        return tool::usage_error(kName);
    const std::string& path = args[0];

    fwsig header{};
    if (get_header_from_bin(path, header) != 0)
        return tool::fail(kName, "cannot read the image \"" + path + "\"");

    const bool led = is_led_bin(path);
    const BootMode boot = get_bin_boot(header);
    if (!led && boot == BOOT_NONE)
        return tool::fail(kName, "\"" + path + "\" is neither a firmware nor an LED image (signature " +
                                     hex32(header.signature) + ")");

    std::string version;
    bool crc_ok = false;
    uint32_t flash_need = 0;
    if (led) {
        // An LED image has no version record and no CRC; it occupies one region from its
        // flash address.
        ledheader64 lh{};
        if (get_header_from_bin(path, lh) != 0)
            return tool::fail(kName, "cannot read the image \"" + path + "\"");
        flash_need = (lh.flash_addr + lh.length_a + lh.length_b) & 0xFFFFFFu;
    } else {
        get_bin_version_str(path, version);
        crc_ok = fw_checkCRC32(path) == 0;
        flash_need = get_bin_flash_size(path);
        if (flash_need == BIN_FLASH_SIZE_ERROR)
            return tool::fail(kName, "cannot read the image \"" + path + "\"");
    }

    if (json) {
        tool::JsonObject o;
        o.add("boot", static_cast<int>(boot))
            .add("signature", header.signature)
            .add("image_class", header.image_class)
            .add("chip_id", static_cast<int>(header.chip_id))
            .add("version", version)
            .add("crc_ok", crc_ok)
            .add("flash_need", flash_need)
            .add("led", led);
        std::printf("%s\n", o.str().c_str());
        return 0;
    }
    std::printf("image:       %s\n", path.c_str());
    std::printf("kind:        %s\n", led ? "LED image" : boot == BOOT_GOLDEN ? "golden firmware" : "normal firmware");
    std::printf("boot:        %d (%s)\n", static_cast<int>(boot), boot_name(boot));
    std::printf("signature:   %s\n", hex32(header.signature).c_str());
    std::printf("image_class: %u\n", header.image_class);
    std::printf("chip_id:     %u\n", static_cast<unsigned>(header.chip_id));
    std::printf("version:     %s\n", led ? "-" : version.c_str());
    std::printf("crc:         %s\n", led ? "-" : crc_ok ? "ok" : "BAD");
    std::printf("flash_need:  %u bytes\n", flash_need);
    return 0;
}

const Command command{kName, "FILE [--json]",
                      "describe a firmware or LED image: boot mode, identity, version, CRC, flash space needed", &run};

}  // namespace
