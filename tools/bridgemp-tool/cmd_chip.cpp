// chip: looks chip identifiers up in the chip model table.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/icmodel.h"

namespace {

const char* kName = "chip";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    const std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    if (args.size() < 2 || args.size() > 4)
        return tool::usage_error(kName);

    static const char* const kKeyNames[] = {"HWID", "SECOND", "INTID", "PKG"};
    ChipKeys keys;
    for (size_t i = 0; i < args.size(); ++i) {
        uint32_t value = 0;
        if (!tool::parse_u32(args[i], &value) || value > 0x7FFFFFFFu)
            return tool::fail(kName,
                              std::string(kKeyNames[i]) + " is not a number from 0 to 0x7FFFFFFF: \"" + args[i] + "\"");
        keys[static_cast<int32_t>(i + 1)] = static_cast<int32_t>(value);
    }

    IC chip;
    const bool found = find_chip(keys, chip);
    std::string pattern;
    std::string default_file;
    cfg_pattern(chip, &pattern, &default_file);

    if (json) {
        tool::JsonObject o;
        o.add("found", found)
            .add("model", chip.model())
            .add("interface", chip.host_interface())
            .add("id", static_cast<int>(chip.id()))
            .add("family", static_cast<int>(chip.family().code))
            .add("cfg_pattern", pattern)
            .add("cfg_default", default_file);
        std::printf("%s\n", o.str().c_str());
        return 0;
    }
    if (found) {
        std::printf("model:       %s\n", chip.model().c_str());
        std::printf("interface:   %s\n", chip.host_interface().c_str());
        std::printf("id:          %u\n", static_cast<unsigned>(chip.id()));
        std::printf("family:      %u\n", static_cast<unsigned>(chip.family().code));
    } else {
        std::printf("model:       unknown chip (not in the chip model table)\n");
    }
    std::printf("cfg_pattern: %s\n", pattern.c_str());
    std::printf("cfg_default: %s\n", default_file.c_str());
    return 0;
}

const Command command{kName, "HWID SECOND [INTID [PKG]] [--json]",
                      "chip model, interface, family and configuration file of chip identifiers", &run};

}  // namespace
