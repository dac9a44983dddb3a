// Helpers shared by the parameter page commands of bridgemp-tool.
#pragma once

#include <cstdint>
#include <iostream>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/pg_p.h"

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

inline std::string hex_text(const uint8_t* data, size_t size)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(size * 2);
    for (size_t i = 0; i < size; ++i) {
        out += kDigits[data[i] >> 4];
        out += kDigits[data[i] & 0xF];
    }
    return out;
}

// [{"tag":3,"key":"VID","text":"0x1234"}, ...]
inline std::string params_json(const std::vector<PGParam>& params)
{
    std::vector<std::string> items;
    for (const PGParam& p : params)
        items.push_back(tool::JsonObject().add("tag", p.tag).add("key", p.key).add("text", p.text).str());
    return tool::json_list(items);
}

}  // namespace pgtool
