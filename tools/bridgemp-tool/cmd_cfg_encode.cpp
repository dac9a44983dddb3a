// cfg-encode: the 2048-byte parameter page a cfg file gives, as the update writes it.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/pg.h"
#include "pg_tool.h"
#include "protocol/protocol.h"

namespace {

const char* kName = "cfg-encode";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    std::string fw;
    bool missing = false;
    const bool has_fw = tool::take_option(args, "--fw", &fw, &missing);
    if (missing || args.size() != 1 || args[0].rfind("--", 0) == 0)
        return tool::usage_error(kName);
    const std::string& cfg = args[0];

    std::vector<uint8_t> data;
    std::string error;
    if (!tool::read_file(cfg, &data, &error))
        return tool::fail(kName, "cannot read the cfg file: " + error);
    if (has_fw) {
        // The image's header sets the string limits; a header that is not all there would
        // set them from zeros without a word.
        if (!tool::read_file(fw, &data, &error))
            return tool::fail(kName, "cannot read the firmware image: " + error);
        if (data.size() < FWSIG_PREFIX_SIZE)
            return tool::fail(kName, "\"" + fw + "\" is too short for a firmware image (" +
                                         std::to_string(data.size()) + " bytes)");
    }

    PG pg;
    std::vector<uint8_t> page(PG_PAGE_SIZE, 0);
    const uint32_t length = PG_PAGE_SIZE;
    if (pg.PGParam_Encode_Buf(cfg, page.data(), &length, has_fw ? fw : std::string()) != 0)
        return tool::fail(kName, "\"" + cfg + "\" gives no parameter page (no known parameter in a usable form)");

    const std::string hex = hex_text(page.data(), page.size());
    if (json) {
        std::printf("%s\n", tool::JsonObject()
                                .add("page", hex)
                                .add_raw("params", pgtool::params_json(pg.encoded_params()))
                                .str()
                                .c_str());
    } else {
        std::printf("%s\n", hex.c_str());
    }
    return 0;
}

const Command command{kName, "CFG [--fw IMAGE] [--json]",
                      "the 2048-byte parameter page built from a cfg file, in hexadecimal", &run};

}  // namespace
