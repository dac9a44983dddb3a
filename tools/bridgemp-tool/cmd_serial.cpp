// serial: the serial number record a template gives, optionally after increments.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "pg_tool.h"
#include "bridge/serialnumber.h"

namespace {

const char* kName = "serial";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    std::string inc_text;
    bool missing = false;
    const bool has_inc = tool::take_option(args, "--inc", &inc_text, &missing);
    if (missing || args.size() != 1)
        return tool::usage_error(kName);
    uint32_t count = 0;
    if (has_inc && (!tool::parse_u32(inc_text, &count) || count > 0x7FFFFFFFu))
        return tool::fail(kName, "--inc needs a count from 0 to 2147483647, not \"" + inc_text + "\"");

    SerialNumber serial;
    serial.parse(args[0]);
    // Advancing by N at once is the same as N single steps: the counter is added to with
    // carry and wraps at its width either way.
    if (count > 0 && serial.increment(static_cast<int32_t>(count)) != 0)
        return tool::fail(kName, "the counter of \"" + args[0] + "\" cannot be advanced");

    if (json) {
        std::printf("%s\n", tool::JsonObject()
                                .add("mode", serial.mode())
                                .add("mode_name", SerialNumber::mode_name(serial.mode()))
                                .add("length", serial.length())
                                .add("text", serial.text())
                                .add("cfg_text", serial.cfg_text())
                                .add("prefix", serial.prefix())
                                .add("counter", serial.counter())
                                .str()
                                .c_str());
    } else {
        std::printf("mode : %d (%s)\nlength : %d\ntext : %s\ncfg_text : %s\nprefix : %s\ncounter : %s\n", serial.mode(),
                    SerialNumber::mode_name(serial.mode()), serial.length(), serial.text().c_str(),
                    serial.cfg_text().c_str(), serial.prefix().c_str(), serial.counter().c_str());
    }
    return 0;
}

const Command command{kName, "TEMPLATE [--inc N] [--json]",
                      "the serial number record of a cfg SERIAL template, after N increments", &run};

}  // namespace
