// flash-size: the capacity of a flash part from its four identifier bytes.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/flashid.h"

namespace {

const char* kName = "flash-size";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    const std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    if (args.size() != 4)
        return tool::usage_error(kName);
    uint8_t id[4] = {};
    for (size_t i = 0; i < 4; ++i) {
        uint32_t value = 0;
        if (!tool::parse_u32(args[i], &value) || value > 0xFF)
            return tool::fail(kName, "B" + std::to_string(i) + " is not a byte value (0 to 0xFF): \"" + args[i] + "\"");
        id[i] = static_cast<uint8_t>(value);
    }
    const Flash::FLASH_PRODUCT_TABLE table;
    const int32_t size_kB = table.get_flash_size_kB(id, 4);
    if (json) {
        tool::JsonObject o;
        o.add("size_kB", size_kB);
        std::printf("%s\n", o.str().c_str());
    } else {
        std::printf("%d\n", size_kB);
    }
    return 0;
}

const Command command{kName, "B0 B1 B2 B3 [--json]",
                      "size in kB of a flash part from its identifier bytes (0 when unknown)", &run};

}  // namespace
