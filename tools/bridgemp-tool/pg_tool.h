// Helpers shared by the parameter page commands of bridgemp-tool.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "commands.h"
#include "protocol/bytes.h"
#include "bridge/pg.h"

namespace pgtool {

// [{"tag":3,"key":"VID","text":"0x1234"}, ...]
inline std::string params_json(const std::vector<PGParam>& params)
{
    std::vector<std::string> items;
    for (const PGParam& p : params)
        items.push_back(tool::JsonObject().add("tag", p.tag).add("key", p.key).add("text", p.text).str());
    return tool::json_list(items);
}

}  // namespace pgtool
