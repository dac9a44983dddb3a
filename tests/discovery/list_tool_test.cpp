// bridgemp-tool list, run as its user runs it: on the quick station, on a scenario, and
// with options and scenarios it must refuse.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "testutil.h"

namespace {

class ListTool : public ::testing::Test {
protected:
    testutil::ToolRun tool(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"list"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_tool(BRIDGEMP_TOOL_PATH, all, dir_);
    }
    testutil::TempDir dir_;
};

}  // namespace

TEST_F(ListTool, QuickStationListsEveryBridgeWithItsIdentity)
{
    const testutil::ToolRun run = tool({"--sim", "5", "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(run.out), &error);
    ASSERT_EQ(error.error, QJsonParseError::NoError) << run.out;
    ASSERT_TRUE(doc.isArray());
    const QJsonArray devices = doc.array();
    ASSERT_EQ(devices.size(), 5);
    const char* const fields[] = {"label",      "path",         "ic_model",   "pkg_type",     "fw_ver",  "fw_date",
                                  "boot_mode",  "usb_speed",    "force_usb2", "dev_name",     "serial",  "vid",
                                  "pid",        "manufacturer", "product",    "drive_letter", "fs_name", "vol_label",
                                  "part_style", "track_id",     "ic_uuid"};
    QStringList paths, uuids;
    for (int i = 0; i < devices.size(); ++i) {
        const QJsonObject d = devices[i].toObject();
        for (const char* f : fields)
            EXPECT_TRUE(d.value(f).isString()) << f;
        EXPECT_TRUE(d.value("label").toString().endsWith(QStringLiteral(" #%1").arg(i))) << run.out;
        EXPECT_TRUE(d.value("label").toString().startsWith("[Port")) << run.out;
        EXPECT_EQ(d.value("ic_model").toString(), "QX5850-RB-GR");
        EXPECT_EQ(d.value("dev_name").toString(), "SIMBRDG USB3 NVME BRIDGE");
        EXPECT_EQ(d.value("fw_ver").toString(), "1.0.0");
        EXPECT_EQ(d.value("boot_mode").toString(), "Flash");
        EXPECT_EQ(d.value("usb_speed").toString(), "5 Gbps");
        EXPECT_EQ(d.value("force_usb2").toString(), "false");
        EXPECT_EQ(d.value("serial").toString(), QStringLiteral("SIM%1").arg(i + 1, 6, 10, QLatin1Char('0')));
        EXPECT_EQ(d.value("vid").toString(), "0x1234");
        EXPECT_EQ(d.value("drive_letter").toString(), "n/a");
        EXPECT_NE(d.value("track_id").toString(), "n/a");
        paths << d.value("path").toString();
        uuids << d.value("ic_uuid").toString();
    }
    EXPECT_EQ(paths.removeDuplicates(), 0);
    EXPECT_EQ(uuids.removeDuplicates(), 0);

    // The text form: one line per device, label first.
    const testutil::ToolRun text = tool({"--sim", "3"});
    ASSERT_EQ(text.exit_code, 0) << text.err;
    std::istringstream lines(text.out);
    std::string line;
    int n = 0;
    while (std::getline(lines, line)) {
        EXPECT_EQ(line.rfind("[Port", 0), 0u) << line;
        EXPECT_NE(line.find("\tQX5850-RB-GR\t1.0.0\tFlash\t5 Gbps\tSIM00000" + std::to_string(n + 1) + "\tn/a"),
                  std::string::npos)
            << line;
        ++n;
    }
    EXPECT_EQ(n, 3);
}

TEST_F(ListTool, AScenarioShowsWhatItDescribes)
{
    {
        std::ofstream f(dir_.file("s.json"));
        f << R"({ "controllers": [ { "ports": 4 } ], "bridges": [
            { "at": "0:1", "chip": "QX5840B", "boot_mode": "golden", "uuid": null,
              "inquiry": { "vendor": "BAD\u0001", "product": "NAME" } },
            { "at": "0:2", "inquiry": { "revision": "9.99" } },
            { "at": "0:3", "faults": [ { "opcode": "read", "sub": "0x92", "after": 1, "times": "always" } ] },
            { "at": "0:4", "faults": [ { "opcode": "inquiry", "kind": "status", "times": "always" } ] } ] })";
    }
    const testutil::ToolRun run = tool({"--sim-scenario", dir_.file("s.json"), "--json"});
    ASSERT_EQ(run.exit_code, 0) << run.err;
    const QJsonArray devices = QJsonDocument::fromJson(QByteArray::fromStdString(run.out)).array();
    // Not listed: the foreign disk, and the bridge whose chip cannot be identified. Its
    // failed commands' sense dumps stay off the answer.
    ASSERT_EQ(devices.size(), 2) << run.out << run.err;
    EXPECT_NE(run.err.find("Sense Info: 70"), std::string::npos);
    const QJsonObject a = devices[0].toObject();
    EXPECT_EQ(a.value("ic_model").toString(), "QX5840B");
    EXPECT_EQ(a.value("boot_mode").toString(), "Golden");
    EXPECT_EQ(a.value("dev_name").toString(), "BAD\u0001 NAME");
    EXPECT_EQ(a.value("ic_uuid").toString(), "n/a");
    // Its conf page cannot be read after the search: what the query read before stays,
    // the parameters read "n/a", and the failure is logged.
    const QJsonObject b = devices[1].toObject();
    EXPECT_EQ(b.value("label").toString(), "[Port3] : SIMBRDG USB3 NVME BRIDGE #1");
    EXPECT_EQ(b.value("dev_name").toString(), "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(b.value("fw_ver").toString(), "1.0.0");
    EXPECT_EQ(b.value("serial").toString(), "n/a");
    EXPECT_EQ(b.value("vid").toString(), "n/a");
    EXPECT_NE(run.err.find("[CRITICAL]qQuiry_device::Quiry_Flash_Info"), std::string::npos) << run.err;

    const testutil::ToolRun text = tool({"--sim-scenario", dir_.file("s.json")});
    ASSERT_EQ(text.exit_code, 0);
    EXPECT_NE(text.out.find("BAD\\x01 NAME #0"), std::string::npos) << text.out;
}

TEST_F(ListTool, AStationWithoutBridgesSaysSo)
{
    std::ofstream(dir_.file("empty.json")) << R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "at": "0:2", "inquiry": { "vendor": "OTHER", "product": "STICK", "revision": "8.07" } } ] })";
    const testutil::ToolRun text = tool({"--sim-scenario", dir_.file("empty.json")});
    EXPECT_EQ(text.exit_code, 0) << text.err;
    EXPECT_EQ(text.out, "");
    EXPECT_NE(text.err.find("bridgemp-tool list: no bridge found on the simulated station"), std::string::npos)
        << text.err;
    const testutil::ToolRun json = tool({"--sim-scenario", dir_.file("empty.json"), "--json"});
    EXPECT_EQ(json.exit_code, 0) << json.err;
    EXPECT_EQ(json.out, "[]\n");
    EXPECT_NE(json.err.find("no bridge found"), std::string::npos) << json.err;
}

TEST_F(ListTool, BadOptionsAndScenariosAreRefused)
{
    {
        std::ofstream(dir_.file("broken.json")) << "{ \"controllers\": [";
        std::ofstream(dir_.file("chip.json"))
            << R"({ "controllers": [ {} ], "bridges": [ { "at": "0:1", "chip": "QX0" } ] })";
    }
    const struct {
        std::vector<std::string> args;
        int exit_code;
        std::string err;
    } cases[] = {
        {{"--sim"}, 2, "usage: bridgemp-tool list"},
        {{"--sim", "0"}, 2, "--sim takes a number of bridges from 1 to 256, not \"0\""},
        {{"--sim", "five"}, 2, "not \"five\""},
        {{"--sim", "2", "--sim-scenario", dir_.file("chip.json")}, 2, "usage:"},
        {{"--sim", "2", "extra"}, 2, "usage:"},
        // A station that cannot be opened is bad input, as for update.
        {{"--sim-scenario", dir_.file("missing.json")}, 2, "missing.json: cannot read the scenario file"},
        {{"--sim-scenario", dir_.file("broken.json")}, 2, "broken.json: not valid JSON at line 1"},
        {{"--sim-scenario", dir_.file("chip.json")}, 2, "chip.json: bridges[0].chip: unknown chip \"QX0\""},
    };
    for (const auto& c : cases) {
        const testutil::ToolRun run = tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << c.args[0] << " " << run.err;
        EXPECT_NE(run.err.find(c.err), std::string::npos) << run.err;
        EXPECT_EQ(run.out, "");
    }
}
