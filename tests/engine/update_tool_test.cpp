// bridgemp-tool update, run as the operator runs it: on the quick simulated station and
// on scenarios, with images made by bridgemp-tool image-make; usage errors and missing
// files refused before any device is touched, results, CSV files and exit statuses.
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "direct_run.h"
#include "testutil.h"

namespace {

using testutil::TempDir;
using testutil::ToolRun;

// The tool's path is compiled in, so the tests drive a real executable through its arguments,
// output, files and exit status, not through its classes.
const std::string kTool = BRIDGEMP_TOOL_PATH;
// The chip of the simulated bridges (hwid, second id, internal id).
const char* const kChip = "0xA002:2:0";

// Binary mode keeps line endings as the tool wrote them, which is why CSV text is compared through
// native_text. A file that cannot be opened gives an empty string and no error, so a missing file
// shows up only when its content is checked.
std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder, freshly
// made images and a serial counter at LINE+0100. The serial numbers expected below rely on that.
class UpdateTool : public ::testing::Test {
protected:
    void SetUp() override
    {
        normal = dir.file("normal.bin");
        golden = dir.file("golden.bin");
        cfg = dir.file("product.cfg");
        // A fatal failure here ends SetUp and GoogleTest then skips the test body, so no test goes
        // on without its images.
        ASSERT_EQ(
            testutil::run_tool(kTool, {"image-make", "normal", normal, "--chip", kChip, "--version", "2.4.1"}, dir)
                .exit_code,
            0);
        ASSERT_EQ(
            testutil::run_tool(kTool, {"image-make", "golden", golden, "--chip", kChip, "--version", "1.0.9"}, dir)
                .exit_code,
            0);
        // The temporary stream closes at the end of the statement, so the text is on disk before
        // the tool starts. The digits after the plus sign are the last number used: the first unit
        // of a run gets LINE0101, and after four units the line reads LINE+0104.
        std::ofstream(cfg) << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"QX5840\"\nSERIAL = \"LINE+0100\"\n";
    }

    // Runs the tool in the scratch folder (where ./csv_log goes).
    ToolRun update(const std::vector<std::string>& args)
    {
        // The subcommand must come first, with the test's options after it. As the tool runs in
        // the scratch folder, relative names such as normal.bin and default outputs such as
        // csv_log and bridgemp.db resolve there.
        std::vector<std::string> all{"update"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_direct(kTool, all, dir.path().string());
    }

    // The JSON objects of the output, one per line.
    static std::vector<QJsonObject> json_lines(const std::string& out)
    {
        // A line that does not parse is reported as a failure but still adds an empty object. Its
        // event is then an empty string, so callers that pick objects by event pass over it.
        std::vector<QJsonObject> objects;
        for (const QString& line : QString::fromStdString(out).split('\n', Qt::SkipEmptyParts)) {
            QJsonParseError e;
            const QJsonDocument doc = QJsonDocument::fromJson(line.toUtf8(), &e);
            EXPECT_EQ(e.error, QJsonParseError::NoError) << line.toStdString();
            objects.push_back(doc.object());
        }
        return objects;
    }

    TempDir dir{"bridgemp-update-tool"};
    std::string normal, golden, cfg;
};

TEST_F(UpdateTool, UsageErrorsExitWithTwo)
{
    // Each row is wrong in one way: an unknown option, an unknown step in a list, two exclusive
    // modes, a refused mask, an option without its value, and a count that is no number.
    const std::vector<std::vector<std::string>> cases = {
        {"--sim", "2", "--bogus"},
        {"--sim", "2", "--steps", "fw,flash"},
        {"--sim", "2", "--serial", "--parallel"},
        {"--sim", "2", "--csv-mask", "0x40000"},
        {"--sim", "2", "--fw"},
        {"--sim", "zero"},
    };
    for (const auto& args : cases) {
        const ToolRun r = update(args);
        EXPECT_EQ(r.exit_code, 2) << args.back() << ": " << r.err;
        // The message belongs on stderr; stdout stays empty so that a program reading results from
        // it gets nothing to misread.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
}

TEST_F(UpdateTool, MissingFilesAreRefusedWithTheWindowsMessages)
{
    // The first rows give no path at all. Those whose message ends in an opening bracket and quote
    // name an unusable path, which the tool must repeat. In the golden row a good firmware image
    // is given so that the golden file is the only thing missing, and the preload row names a file
    // that exists but is no folder.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--steps", "fw"}, "No firmware bin file."},
        {{"--steps", "fw,golden", "--fw", normal}, "No golden bin file."},
        {{"--steps", "led"}, "No LED binary file."},
        {{"--steps", "pg"}, "No configure file."},
        {{"--steps", "cdrom"}, "No iso file to burn."},
        {{"--steps", "mbr"}, "No image file to write."},
        {{"--steps", "preload"}, "No preload folder is selected."},
        {{"--steps", "custom"}, "No custom call executable is selected."},
        {{"--steps", "fw", "--fw", "gone.bin"}, "No firmware bin file. (\""},
        {{"--steps", "pg", "--cfg", "gone.cfg"}, "No configure file. (\""},
        {{"--steps", "preload", "--preload", "normal.bin"}, "No preload folder is selected. (\""},
        {{"--steps", "format", "--label", "two\nlines"}, "contains a line break"},
        {{"--steps", "format", "--label", "a&b"}, "command separator"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sim", "1"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = update(args);
        EXPECT_EQ(r.exit_code, 2) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    }
}

// Every image is checked whole before any bridge is touched: exit 2 with the reason, no
// result and no serial spent.
TEST_F(UpdateTool, BrokenImagesAreRefusedBeforeAnyBridgeIsTouched)
{
    const std::string image = read_file(normal);
    const std::string cut = dir.file("cut.bin");
    // Ten bytes are dropped from the end while the start stays intact, so the damage can be seen
    // only by comparing the length with what the image should hold.
    std::ofstream(cut, std::ios::binary) << image.substr(0, image.size() - 10);
    std::string flipped = image;
    // One bit changes and the size stays the same, so the length is still right and the CRC has to
    // catch it.
    flipped[flipped.size() - 5] ^= 0x10;
    const std::string bad_crc = dir.file("bad-crc.bin");
    std::ofstream(bad_crc, std::ios::binary) << flipped;
    const std::string empty = dir.file("empty.img");
    // Opening the stream already creates the file; nothing is written, which leaves an image of
    // zero length.
    std::ofstream(empty).flush();
    // In the golden row the file is a sound normal image given in the wrong role, so the refusal
    // must come from its kind and not from damage.
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--steps", "fw", "--fw", cut}, "is cut short"},
        {{"--steps", "fw", "--fw", bad_crc}, "its CRC does not match"},
        {{"--steps", "fw,golden", "--fw", normal, "--golden", normal}, "is no golden firmware image"},
        {{"--steps", "mbr", "--img", empty}, "The shadow MBR image"},
        {{"--steps", "cdrom", "--iso", empty}, "The iso file"},
        // The PG step's forced disconnection rewrites the boot header from the normal image.
        {{"--steps", "pg", "--cfg", cfg}, "No firmware bin file."},
        {{"--steps", "pg", "--cfg", cfg, "--fw", cut}, "is cut short"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sim", "2", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = update(args);
        EXPECT_EQ(r.exit_code, 2) << c.message << ": " << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    // The PG rows name this configuration, so a number taken before the refusal would have moved
    // the counter on from 0100.
    EXPECT_NE(read_file(cfg).find("LINE+0100"), std::string::npos) << "a serial was spent";
}

TEST_F(UpdateTool, ImagesForAnotherChipAreRefusedBeforeAnythingIsWritten)
{
    // These images are sound in themselves and differ from the fixture's only in chip and version.
    // The refusal therefore has to come from comparing them with the bridges' chip, not from the
    // file checks.
    const std::string other = dir.file("other.bin");
    const std::string other_golden = dir.file("other-golden.bin");
    ASSERT_EQ(testutil::run_tool(kTool, {"image-make", "normal", other, "--chip", "0xA003:0:0"}, dir).exit_code, 0);
    ASSERT_EQ(testutil::run_tool(kTool, {"image-make", "golden", other_golden, "--chip", "0xA003:0:0"}, dir).exit_code,
              0);
    const struct {
        std::vector<std::string> args;
        const char* message;
    } cases[] = {
        {{"--steps", "fw,pg", "--fw", other}, "The firmware image \""},
        {{"--steps", "golden,pg", "--fw", normal, "--golden", other_golden}, "The golden image \""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args = {"--sim", "2", "--cfg", cfg, "--csv", "--json"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        const ToolRun r = update(args);
        EXPECT_EQ(r.exit_code, 2) << r.err;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("does not suit"), std::string::npos) << r.err;
        EXPECT_TRUE(r.out.empty()) << r.out;
        EXPECT_NE(read_file(cfg).find("LINE+0100"), std::string::npos);  // no serial taken
        EXPECT_FALSE(std::filesystem::exists(dir.file("csv_log")));
    }
}

TEST_F(UpdateTool, ParallelRunPassesEveryBridgeWithItsOwnSerialAndCsvFile)
{
    const ToolRun r = update({"--sim", "4", "--parallel", "--steps", "fw,golden,pg", "--fw", normal, "--golden", golden,
                              "--cfg", cfg, "--csv", "--json"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    // Bridges running in parallel may finish in any order, so serials are gathered in a set. It
    // also exposes duplicates: if two bridges shared a number, the set would hold three entries
    // while results still counted four.
    std::set<QString> serials;
    int results = 0;
    QJsonObject summary;
    for (const QJsonObject& o : json_lines(r.out)) {
        if (o["event"].toString() == "result") {
            ++results;
            EXPECT_EQ(o["result"].toString(), "PASS") << o["reason"].toString().toStdString();
            EXPECT_EQ(o["steps"].toObject()["fw"].toString(), "Pass");
            EXPECT_EQ(o["steps"].toObject()["pg"].toString(), "Pass");
            serials.insert(o["serial"].toString());
        } else if (o["event"].toString() == "summary") {
            summary = o;
        }
    }
    EXPECT_EQ(results, 4);
    EXPECT_EQ(serials, (std::set<QString>{"LINE0101", "LINE0102", "LINE0103", "LINE0104"}));
    // If no summary line came, this value would read as 0 and fail here. The check for zero
    // failures alone would not notice, because a missing value also reads as 0.
    EXPECT_EQ(summary["passed"].toInt(), 4);
    EXPECT_EQ(summary["failed"].toInt(), 0);
    EXPECT_NE(read_file(cfg).find("LINE+0104"), std::string::npos);
    for (const QString& s : serials) {
        const std::string csv = read_file(dir.file("csv_log/" + s.toStdString() + ".csv"));
        // Searching backwards from position 0 can match only at the very start, so this asks
        // whether the file begins with the header.
        EXPECT_EQ(csv.rfind("Date,Product,Serial Number,", 0), 0u) << csv;
        EXPECT_NE(csv.find(",QX5840," + s.toStdString() + ","), std::string::npos) << csv;
        EXPECT_NE(csv.find(testutil::native_text(",Pass,Pass,N/A\n")), std::string::npos) << csv;
    }
}

// The run's records go to the station journal beside it; trace finds a unit by its
// serial, report makes the page.
TEST_F(UpdateTool, TraceAndReportReadTheJournalOfARun)
{
    // The station name carries quotes, a semicolon and spaces on purpose: it must come back
    // unchanged from the journal and the report. No journal path is given, so the run writes
    // bridgemp.db in its working folder, where the next two commands look for it.
    const ToolRun r = update({"--sim", "2", "--steps", "pg", "--cfg", cfg, "--fw", normal, "--station", "line 'A'; 1"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const ToolRun trace =
        testutil::run_tool(kTool, {"trace", "LINE0101", "--json", "--db", dir.file("bridgemp.db")}, dir);
    ASSERT_EQ(trace.exit_code, 0) << trace.err;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(trace.out));
    ASSERT_TRUE(doc.isArray()) << trace.out;
    // The run journalled two units, LINE0101 and LINE0102, so a single record shows that trace
    // selects by serial.
    ASSERT_EQ(doc.array().size(), 1);
    const QJsonObject rec = doc.array().at(0).toObject();
    EXPECT_EQ(rec["serial"].toString(), "LINE0101");
    EXPECT_EQ(rec["station"].toString(), "line 'A'; 1");
    EXPECT_EQ(rec["result"].toString(), "PASS");
    EXPECT_EQ(rec["step_results"].toString(), "pg=Pass");

    const std::string page = dir.file("report.html");
    const ToolRun report = testutil::run_tool(kTool, {"report", "--db", dir.file("bridgemp.db"), "--html", page}, dir);
    ASSERT_EQ(report.exit_code, 0) << report.err;
    const std::string html = read_file(page);
    EXPECT_NE(html.find("<td>line 'A'; 1</td>"), std::string::npos);
    EXPECT_NE(html.find("<b>2</b><span>units</span>"), std::string::npos);

    // A journal that is no database is refused before any bridge is touched.
    const std::string bad = dir.file("bad.db");
    std::ofstream(bad) << "junk";
    const ToolRun refused = update({"--sim", "1", "--steps", "pg", "--cfg", cfg, "--fw", normal, "--db", bad});
    EXPECT_EQ(refused.exit_code, 2);
    EXPECT_NE(refused.err.find("is no journal"), std::string::npos) << refused.err;
    // The refused file must keep its content; opening it as a journal may not overwrite or
    // initialise it.
    EXPECT_EQ(read_file(bad), "junk");
}

TEST_F(UpdateTool, TextOutputEndsWithTheResultTable)
{
    // Here --serial chooses one bridge after another, as the opposite of --parallel; it does not
    // name a serial number. Without --json the output is the text meant for the operator.
    const ToolRun r = update({"--sim", "2", "--serial", "--steps", "pg", "--cfg", cfg, "--fw", normal});
    // The quick station's bridges do not carry this normal image: the PG restart leaves
    // their boot header alone (rewritten from this image, it would bring them back in
    // their ROM loader), so both pass.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("device 0 ("), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("#   device"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("LINE0101"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("2 of 2 passed, 0 failed."), std::string::npos) << r.out;
}

TEST_F(UpdateTool, FailedDeviceGivesExitOneAndTheOthersStillPass)
{
    // The failing bridge sits between two good ones, so the test also shows that a failure does
    // not stop the bridges after it.
    const std::string scenario = dir.file("station.json");
    std::ofstream(scenario) << R"({
      "controllers": [{"ports": 4}],
      "bridges": [
        {"name": "good", "at": "0:1"},
        {"name": "gone", "at": "0:2", "restart": {"never_return": true}},
        {"name": "good2", "at": "0:3"}
      ]
    })";
    // The bridge that never returns would hold the run for the whole boot wait, so the wait is set
    // low.
    const ToolRun r =
        update({"--sim-scenario", scenario, "--steps", "fw", "--fw", normal, "--boot-wait", "1", "--json"});
    // Status 1 means the run took place and a device failed; status 2 is for runs refused
    // beforehand.
    EXPECT_EQ(r.exit_code, 1) << r.err;
    int passed = 0, failed = 0;
    for (const QJsonObject& o : json_lines(r.out)) {
        if (o["event"].toString() != "result")
            continue;
        if (o["result"].toString() == "PASS") {
            ++passed;
        } else {
            ++failed;
            EXPECT_EQ(o["reason"].toString(), "Direct boot to golden/rom failed.");
        }
    }
    EXPECT_EQ(passed, 2);
    EXPECT_EQ(failed, 1);
}

TEST_F(UpdateTool, IniGivesTheChoicesAndOptionsOverrideThem)
{
    const std::string ini = dir.file("bridgemp.ini");
    // The configuration and firmware are given as bare names, matching the files SetUp put in the
    // scratch folder, which holds the ini and is also the working folder.
    std::ofstream(ini) << "[General]\nTsVersion=2\nMenuUpdate=1024\nMenuPG=256\nMenuOthers=2\nCSVKeys=32\n"
                          "CfgSel=product.cfg\nFwFlashBinSel=normal.bin\n";
    // The ini selects the PG step alone, with CSV on and the serial-number column only;
    // the option asks for no step at all.
    ToolRun r = update({"--sim", "1", "--ini", ini, "--steps", "", "--json"});
    // An option given with an empty value still overrides the ini; falling back to the ini's PG
    // step would have let this run go ahead.
    EXPECT_EQ(r.exit_code, 2) << r.err;  // an empty step list is no list of steps
    r = update({"--sim", "1", "--ini", ini, "--no-serial-inc", "--json"});
    // Without force disconnect the bridge is not restarted after its parameter page.
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Without the increment the unit gets the counter's present number, LINE0100, not the next
    // one. The comparison covers the whole file, so a further column or a row left by the refused
    // call above would fail it.
    EXPECT_EQ(read_file(dir.file("csv_log/LINE0100.csv")), testutil::native_text("Serial Number\nLINE0100\n"));
    EXPECT_NE(read_file(cfg).find("LINE+0100"), std::string::npos);  // not advanced
    r = update({"--sim", "1", "--ini", dir.file("missing.ini")});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_NE(r.err.find("cannot be read"), std::string::npos);
}

}  // namespace
