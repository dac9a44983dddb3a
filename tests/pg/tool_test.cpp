// Runs the built bridgemp-tool's parameter page commands on cfg files and pages made here.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

#include "pg_test_util.h"

namespace {

using Bytes = std::vector<uint8_t>;

using testutil::ToolRun;

std::string hex(const Bytes& b)
{
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (uint8_t v : b) {
        out += kDigits[v >> 4];
        out += kDigits[v & 0xF];
    }
    return out;
}

class PgTool : public ::testing::Test {
protected:
    ToolRun tool(const std::vector<std::string>& args) { return testutil::run_tool(BRIDGEMP_TOOL_PATH, args, dir_); }
    std::string cfg(const std::string& text)
    {
        const std::string path = dir_.file("in.cfg");
        pgtest::write_file(path, text);
        return path;
    }

    pgtest::TempDir dir_;
};

TEST_F(PgTool, CfgEncodePrintsThePageInHex)
{
    const std::string path = cfg("; ids\nVID = 0x1234\nPRODUCT = \"QX5840\"\nLED = yes\n");
    Bytes page = {0x03, 0x34, 0x12, 0x05, 0x0E, 0x03, 'Q', 0, 'X', 0, '5', 0, '8', 0, '4', 0, '0', 0, 0x09, 0x01};
    page.resize(2048, 0);

    const ToolRun text = tool({"cfg-encode", path});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, hex(page) + "\n");

    const ToolRun json = tool({"cfg-encode", path, "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "{\"page\":\"" + hex(page) +
                            "\",\"params\":[{\"tag\":3,\"key\":\"VID\",\"text\":\"0x1234\"},"
                            "{\"tag\":5,\"key\":\"PRODUCT\",\"text\":\"QX5840\"},"
                            "{\"tag\":9,\"key\":\"LED\",\"text\":\"0x01\"}]}\n");
}

TEST_F(PgTool, CfgEncodeTakesStringLimitsFromTheImage)
{
    const std::string path = cfg("PRODUCT = \"" + std::string(70, 'p') + "\"\n");
    const std::string image = dir_.file("fw.bin");
    pgtest::write_bytes(image, pgtest::fwsig_prefix(0x8, 1, 2, 3, 2048));

    const ToolRun plain = tool({"cfg-encode", path});
    ASSERT_EQ(plain.exit_code, 0) << plain.err;
    EXPECT_EQ(plain.out.substr(0, 4), "0520");  // 15 characters

    const ToolRun with_fw = tool({"cfg-encode", path, "--fw", image});
    ASSERT_EQ(with_fw.exit_code, 0) << with_fw.err;
    EXPECT_EQ(with_fw.out.substr(0, 4), "0580");  // 63 characters
}

TEST_F(PgTool, BadInputFailsClearly)
{
    const std::string good = cfg("VID = 0x1\n");
    const std::string short_image = dir_.file("short.bin");
    pgtest::write_bytes(short_image, Bytes(50, 0));
    const std::string wrong_size = dir_.file("page.bin");
    pgtest::write_bytes(wrong_size, Bytes(1000, 0));
    const std::string nothing = dir_.file("nothing.cfg");
    pgtest::write_file(nothing, "X = 1\nPRODUCT = Vantrex\n");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
        const char* message;
    } cases[] = {
        {{"cfg-encode", dir_.file("missing.cfg")}, 1, "bridgemp-tool cfg-encode: cannot read the cfg file"},
        {{"cfg-encode", nothing}, 1, "gives no parameter page"},
        {{"cfg-encode", good, "--fw"}, 2, "usage: bridgemp-tool cfg-encode"},
        {{"cfg-encode", good, "--fw", dir_.file("none.bin")}, 1, "cannot read the firmware image"},
        {{"cfg-encode", good, "--fw", short_image}, 1, "too short for a firmware image"},
        {{"cfg-encode"}, 2, "usage:"},
        {{"cfg-rewrite", dir_.file("missing.cfg"), dir_.file("out.cfg")}, 1, "cannot read the cfg file"},
        {{"cfg-rewrite", good, dir_.file("no/such/dir/out.cfg")}, 1, "cannot write"},
        {{"cfg-rewrite", good}, 2, "usage:"},
        {{"pg-decode", wrong_size}, 1, "holds 1000 bytes"},
        {{"pg-decode", dir_.file("missing.bin")}, 1, "cannot read the page file"},
        {{"pg-decode", good, "--fwsig"}, 2, "usage:"},
        {{"serial", "ABC+01", "--inc", "x"}, 1, "--inc needs a count"},
        {{"serial", "ABC+01", "--inc", "-1"}, 1, "--inc needs a count"},
        {{"serial", "ABC+01", "--inc", "4294967295"}, 1, "--inc needs a count"},
        {{"serial"}, 2, "usage:"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : ""));
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code);
        EXPECT_NE(run.err.find(c.message), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}

TEST_F(PgTool, CfgRewriteWritesTheParsersForm)
{
    const std::string in = cfg("; top\nMANUFACTURE = Vantrex\nU2PHY = 12 34 AB\nX = abc\n; tail\n");
    const std::string out = dir_.file("out.cfg");
    const ToolRun run = tool({"cfg-rewrite", in, out});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out, "wrote 2 entries to " + out + "\n");
    EXPECT_EQ(pgtest::read_text(out), "; top\r\nMANUFACTURE = false\r\nU2PHY = 12 34 ab \r\n");

    const ToolRun json = tool({"cfg-rewrite", in, out, "--json"});
    // Paths as JSON text (Windows paths carry backslashes).
    auto json_text = [](const std::string& text) {
        std::string quoted;
        for (char c : text)
            quoted += c == '\\' || c == '"' ? std::string("\\") + c : std::string(1, c);
        return quoted;
    };
    EXPECT_EQ(json.out, "{\"in\":\"" + json_text(in) + "\",\"out\":\"" + json_text(out) + "\",\"entries\":2}\n");
}

TEST_F(PgTool, PgDecodePrintsTheRecordForm)
{
    Bytes page = {0x03, 0x34, 0x12, 0x05, 0x0E, 0x03, 'Q', 0, 'X', 0, '5', 0, '8', 0, '4', 0, '0', 0};
    page.resize(2048, 0);
    const std::string pg_path = dir_.file("pg.bin");
    pgtest::write_bytes(pg_path, page);
    const ToolRun run = tool({"pg-decode", pg_path});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    EXPECT_EQ(run.out.rfind("U2PHY : n/a\nU3PHY : n/a\nVID : 0x1234\nPID : n/a\nMANUFACTURE : \"n/a\"\n"
                            "PRODUCT : \"QX5840\"\n",
                            0),
              0u)
        << run.out;

    // A conf page: its own fwsig prefix comes first; the decode follows its limits.
    Bytes conf = pgtest::fwsig_prefix(0x8, 0, 0, 0, 2048);
    conf.insert(conf.end(), page.begin(), page.end());
    const std::string conf_path = dir_.file("conf.bin");
    pgtest::write_bytes(conf_path, conf);
    const ToolRun json = tool({"pg-decode", conf_path, "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_NE(json.out.find("{\"tag\":5,\"key\":\"PRODUCT\",\"text\":\"QX5840\"}"), std::string::npos);
    EXPECT_NE(json.out.find("\"lines\":[\"U2PHY : n/a\",\"U3PHY : n/a\",\"VID : 0x1234\""), std::string::npos)
        << json.out;
    EXPECT_NE(json.out.find("\"PRODUCT : \\\"QX5840\\\"\""), std::string::npos) << json.out;

    const std::string sig = dir_.file("sig.bin");
    pgtest::write_bytes(sig, pgtest::fwsig_prefix(0, 1, 30, 0));
    EXPECT_EQ(tool({"pg-decode", pg_path, "--fwsig", sig}).exit_code, 0);
}

TEST_F(PgTool, SerialShowsTheRecord)
{
    struct Case {
        std::vector<std::string> args;
        const char* json;
    } cases[] = {
        {{"serial", "ABC+0099", "--json"},
         "{\"mode\":2,\"mode_name\":\"Mixed Dec\",\"length\":7,\"text\":\"ABC0099\",\"cfg_text\":\"ABC+0099\","
         "\"prefix\":\"ABC\",\"counter\":\"0099\"}\n"},
        {{"serial", "ABC+0x0F", "--inc", "1", "--json"},
         "{\"mode\":3,\"mode_name\":\"Mixed Hex\",\"length\":5,\"text\":\"ABC10\",\"cfg_text\":\"ABC+0x10\","
         "\"prefix\":\"ABC\",\"counter\":\"0x10\"}\n"},
        {{"serial", "9998", "--inc", "3", "--json"},
         "{\"mode\":0,\"mode_name\":\"Dec (Default)\",\"length\":4,\"text\":\"0001\",\"cfg_text\":\"0001\","
         "\"prefix\":\"\",\"counter\":\"0001\"}\n"},
        {{"serial", "ABC+", "--json"},
         "{\"mode\":4,\"mode_name\":\"Pure String\",\"length\":3,\"text\":\"ABC\",\"cfg_text\":\"ABC+\","
         "\"prefix\":\"ABC\",\"counter\":\"\"}\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[1]);
        const ToolRun run = tool(c.args);
        EXPECT_EQ(run.exit_code, 0) << run.err;
        EXPECT_EQ(run.out, c.json);
    }
    const ToolRun text = tool({"serial", "0x00FF", "--inc", "1"});
    EXPECT_EQ(text.out, "mode : 1 (Hex)\nlength : 4\ntext : 0100\ncfg_text : 0x0100\nprefix : \ncounter : 0x0100\n");
}

}  // namespace
