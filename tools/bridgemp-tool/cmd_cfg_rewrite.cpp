// cfg-rewrite: reads a cfg file and writes it back as the tool writes cfg files.
#include <cstdio>
#include <string>
#include <vector>

#include "commands.h"
#include "bridge/generalparser.h"
#include "pg_tool.h"

namespace {

const char* kName = "cfg-rewrite";

int run(const std::vector<std::string>& all_args)
{
    bool json = false;
    const std::vector<std::string> args = tool::take_json_flag(all_args, &json);
    if (args.size() != 2)
        return tool::usage_error(kName);
    const std::string& in = args[0];
    const std::string& out = args[1];

    std::vector<uint8_t> data;
    std::string error;
    if (!tool::read_file(in, &data, &error))
        return tool::fail(kName, "cannot read the cfg file: " + error);

    GeneralParser parser;
    if (!parser.Read_CfgFile(in))
        return tool::fail(kName, "cannot read the cfg file \"" + in + "\"");
    if (parser.Write_CfgFile(out) != 0)
        return tool::fail(kName, "cannot write \"" + out + "\"");
    const int entries = static_cast<int>(parser.book().size());
    if (json)
        std::printf("%s\n", tool::JsonObject().add("in", in).add("out", out).add("entries", entries).str().c_str());
    else
        std::printf("wrote %d entries to %s\n", entries, out.c_str());
    return 0;
}

const Command command{kName, "IN OUT [--json]", "read a cfg file and write it back in the tool's written form", &run};

}  // namespace
