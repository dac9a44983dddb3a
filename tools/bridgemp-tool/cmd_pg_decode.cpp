// pg-decode: the parameters a parameter page (or a whole conf page) holds.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/flashinf.h"
#include "pg_tool.h"
#include "protocol/protocol.h"

namespace {

const char* kName = "pg-decode";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    std::string sig_path;
    bool missing = false;
    const bool has_sig = tool::take_option(args, "--fwsig", &sig_path, &missing);
    if (missing || args.size() != 1 || args[0].rfind("--", 0) == 0)
        return tool::usage_error(kName);
    const std::string& path = args[0];

    std::vector<uint8_t> data;
    std::string error;
    if (!tool::read_file(path, &data, &error))
        return tool::fail(kName, "cannot read the page file: " + error);
    std::vector<uint8_t> prefix(FWSIG_PREFIX_SIZE, 0);
    std::vector<uint8_t> page;
    if (data.size() == PG_PAGE_SIZE) {
        page = data;
    } else if (data.size() == 2 * PG_PAGE_SIZE) {
        // A conf page: the fwsig of the booted image, then the parameter page.
        prefix.assign(data.begin(), data.begin() + FWSIG_PREFIX_SIZE);
        page.assign(data.begin() + PG_PAGE_SIZE, data.end());
    } else {
        return tool::fail(kName, "\"" + path + "\" holds " + std::to_string(data.size()) +
                                     " bytes; a parameter page has 2048 and a conf page 4096");
    }
    if (has_sig) {
        std::vector<uint8_t> sig;
        if (!tool::read_file(sig_path, &sig, &error))
            return tool::fail(kName, "cannot read the fwsig file: " + error);
        if (sig.size() < FWSIG_PREFIX_SIZE)
            return tool::fail(kName, "\"" + sig_path + "\" is too short for a fwsig prefix (" +
                                         std::to_string(sig.size()) + " bytes, 96 needed)");
        prefix.assign(sig.begin(), sig.begin() + FWSIG_PREFIX_SIZE);
    }

    FLASH_INF info;
    if (info.Decode_Buf_FlashInf(page.data(), static_cast<int32_t>(page.size()), prefix.data(),
                                 static_cast<int32_t>(prefix.size())) != 0)
        return tool::fail(kName, "cannot decode \"" + path + "\"");
    info.build_print_lines();
    if (json) {
        std::vector<std::string> lines;
        for (const std::string& l : info.print_lines)
            lines.push_back(tool::json_quote(l));
        std::printf("%s\n", tool::JsonObject()
                                .add_raw("params", pgtool::params_json(info.params))
                                .add_raw("lines", tool::json_list(lines))
                                .str()
                                .c_str());
    } else {
        for (const std::string& l : info.print_lines)
            std::printf("%s\n", l.c_str());
    }
    return 0;
}

const Command command{kName, "PAGEFILE [--fwsig FILE] [--json]",
                      "decode a 2048-byte parameter page or a 4096-byte conf page", &run};

}  // namespace
