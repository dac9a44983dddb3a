// Helpers shared by the parameter page commands of bridgemp-tool.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "protocol/bytes.h"
#include "bridge/pg.h"

namespace pgtool {

// The cfg parser and the page code report some failures on standard output; while one of
// these lives they go to standard error, so that standard output carries only the
// command's answer.
class StdoutToStderr {
public:
    StdoutToStderr() : saved_(std::cout.rdbuf(std::cerr.rdbuf())) {}
    ~StdoutToStderr() { std::cout.rdbuf(saved_); }
    StdoutToStderr(const StdoutToStderr&) = delete;
    StdoutToStderr& operator=(const StdoutToStderr&) = delete;

private:
    std::streambuf* saved_;
};

// [{"tag":3,"key":"VID","text":"0x1234"}, ...]
inline std::string params_json(const std::vector<PGParam>& params)
{
    std::vector<std::string> items;
    for (const PGParam& p : params)
        items.push_back(tool::JsonObject().add("tag", p.tag).add("key", p.key).add("text", p.text).str());
    return tool::json_list(items);
}

}  // namespace pgtool
