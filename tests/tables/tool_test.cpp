// Runs the built bridgemp-tool on fixture images and bad input, checking output and exit codes.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "bridgemp/buildinfo.h"
#include "support/image_builder.h"
#include "testutil.h"

namespace fs = std::filesystem;
using testimg::ImageBuilder;

namespace {

using testutil::ToolRun;

// Each test gets a new fixture object and with it its own scratch directory, so file names may
// repeat between tests.
class ToolTest : public ::testing::Test {
protected:
    ToolRun tool(const std::vector<std::string>& args)
    {
        return testutil::run_tool(BRIDGEMP_TOOL_PATH, args, scratch_);
    }

    // Uses EXPECT_TRUE because the ASSERT macros return without a value and do not compile in a
    // function that returns a string. After a failed write the test goes on with the path.
    std::string write(const std::string& name, const ImageBuilder& b)
    {
        const std::string p = scratch_.file(name);
        EXPECT_TRUE(b.write(p));
        return p;
    }

    // The base image that tests vary by chaining further setters on the returned copy. Its numbers
    // drive later expectations: 6000 payload bytes at file offset 2048, with the CRC taken over
    // just those bytes.
    static ImageBuilder firmware()
    {
        ImageBuilder b;
        b.signature(0x97463136).image_class(0).chip_id(12).version(1, 2, 3, 20230415);
        b.payload(6000, 0x42).region(0, 2048, 0x20010000, 6000).crc_range(2048, 6000);
        return b;
    }

    testutil::TempDir scratch_{"bridgemp-tool"};
    // Has to stay below scratch_: members are initialized in declaration order, and this reference
    // is bound to the path of the finished scratch_.
    const fs::path& dir_ = scratch_.path();
};

TEST_F(ToolTest, ImageInfoOfAFirmwareImage)
{
    // The non-ASCII name checks that a UTF-8 path survives the trip through the command line to
    // the file open.
    const std::string p = write(u8"fw_\u00e9\u56fa.bin", firmware());
    ToolRun r = tool({"image-info", p, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Compared as a whole, so field order, spacing and the final newline are fixed too. The date
    // 20230415 appears as 041523 (month, day, year), 2537959734 is 0x97463136 in decimal, and
    // flash_need is 0x10000 + 6000 = 71536.
    EXPECT_EQ(r.out, "{\"boot\":2,\"signature\":2537959734,\"image_class\":0,\"chip_id\":12,"
                     "\"version\":\"1.2.3.041523\",\"crc_ok\":true,\"flash_need\":71536,\"led\":false}\n");

    // The plain form is checked by fragments, which leaves its layout free to change. Here the
    // signature is printed in hex.
    r = tool({"image-info", p});
    EXPECT_EQ(r.exit_code, 0);
    EXPECT_NE(r.out.find("1.2.3.041523"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("0x97463136"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("normal"), std::string::npos) << r.out;
}

TEST_F(ToolTest, ImageInfoOfGoldenCorruptAndLedImages)
{
    // Differs from the base image by its class alone; 254 turns boot from 2 into 3 while the
    // signature stays the same.
    const std::string golden = write("golden.bin", firmware().image_class(254));
    ToolRun r = tool({"--json", "image-info", golden});
    // "--json" before the command name is not a command.
    EXPECT_NE(r.exit_code, 0);
    // After the command name the flag may stand before or after the file.
    r = tool({"image-info", "--json", golden});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"boot\":3"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("\"image_class\":254"), std::string::npos) << r.out;

    // A CRC mismatch is reported, not refused; the library's reason goes to standard error.
    const std::string corrupt = write("corrupt.bin", firmware().stored_crc(12345));
    r = tool({"image-info", corrupt, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"crc_ok\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("CRC Error: when reading 6000."), std::string::npos) << r.err;

    // Cutting the file at 3000 leaves 3000 - 2048 = 952 of the 6000 bytes under the CRC, and the
    // message reports that shorter count.
    const std::string truncated = write("truncated.bin", firmware().truncate_to(3000));
    r = tool({"image-info", truncated, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("\"crc_ok\":false"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("CRC Error: when reading 952."), std::string::npos) << r.err;

    // An LED image succeeds with an empty version and crc_ok false. Its flash_need is 0x80000 +
    // 0x1000 + 0x200 = 528896.
    const std::string led = write("led.bin", ImageBuilder::led(0x20080000, 0x1000, 0x200).payload(0x11C0, 3));
    r = tool({"image-info", led, "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"boot\":0,\"signature\":1279607891,\"image_class\":0,\"chip_id\":0,\"version\":\"\","
                     "\"crc_ok\":false,\"flash_need\":528896,\"led\":true}\n");
}

// Separates the two failure codes: 1 for a file that cannot be used, 2 for a wrong number of
// arguments, which prints the usage.
TEST_F(ToolTest, ImageInfoRefusesBadInput)
{
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit_code;
        const char* err;
    };
    const std::string junk = write("junk.bin", ImageBuilder(16).put_u32(0, 0x12345678));
    // These two bytes are how a valid firmware signature begins (0x97463136, lowest byte first),
    // so a partial match must not be enough. The vector is spelled out because payload with two
    // numbers takes a size and a fill value.
    const std::string tiny = write("tiny.bin", ImageBuilder(0).payload(std::vector<uint8_t>{0x36, 0x31}));
    const std::string missing = (dir_ / "missing.bin").u8string();
    // The directory case differs by platform: POSIX systems let a directory be opened for reading
    // and fail at the first read, so the message comes from the later step.
    const Case cases[] = {
        {"unknown signature", {"image-info", junk}, 1, "neither a firmware nor an LED image (signature 0x12345678)"},
        {"shorter than a signature", {"image-info", tiny}, 1, "neither a firmware nor an LED image"},
        {"missing file", {"image-info", missing}, 1, "Unable to open binfile for read."},
#if defined(_WIN32)
        {"directory", {"image-info", dir_.u8string()}, 1, "Unable to open binfile for read."},  // no file to Windows
#else
        {"directory", {"image-info", dir_.string()}, 1, "Read binfile failed."},
#endif
        {"no file", {"image-info"}, 2, "usage: bridgemp-tool image-info"},
        {"two files", {"image-info", junk, junk}, 2, "usage: bridgemp-tool image-info"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ToolRun r = tool(c.args);
        EXPECT_EQ(r.exit_code, c.exit_code);
        // Errors belong on standard error; a script that reads standard output must get nothing.
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

// The values are hwid, second id, intID and optionally the package, in hex or decimal.
TEST_F(ToolTest, ChipLookup)
{
    // No row names intID 7 for 0xA002/1, so this answer comes from the catch-all row.
    ToolRun r = tool({"chip", "0xA002", "1", "7", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"found\":true,\"model\":\"QX5850\",\"interface\":\"PCIE/SATA\",\"id\":22,\"family\":6,"
                     "\"cfg_pattern\":\".*5850.*\",\"cfg_default\":\"QX5850.cfg\"}\n");

    r = tool({"chip", "40961", "0", "0", "4", "--json"});  // 40961 = 0xA001
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // Four backslashes in this source are two in the output, which JSON reads as one: the pattern
    // is [_\.].
    EXPECT_EQ(r.out, "{\"found\":true,\"model\":\"QXE0301\",\"interface\":\"SATA\",\"id\":2,\"family\":1,"
                     "\"cfg_pattern\":\".*5830[_\\\\.].*\",\"cfg_default\":\"QX5830.cfg\"}\n");

    // An unknown chip is an answer, not an error: exit code 0, found false, and the fallback
    // configuration is still given.
    r = tool({"chip", "0xA002", "3", "8", "--json"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "{\"found\":false,\"model\":\"\",\"interface\":\"\",\"id\":0,\"family\":0,"
                     "\"cfg_pattern\":\".*(QX|7390).*\",\"cfg_default\":\"QX5840.cfg\"}\n");

    r = tool({"chip", "0xA003", "1", "7"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_NE(r.out.find("QX5831GSR-RB-GR"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(".*5831.*"), std::string::npos) << r.out;

    // Values must fit a non-negative int32_t. 0x80000000 is 2147483648, one above the maximum, and
    // gets the same message as text that is no number.
    for (const std::vector<std::string>& bad :
         {std::vector<std::string>{"chip", "0xA002", "x1"}, std::vector<std::string>{"chip", "0xA002", "-1"},
          std::vector<std::string>{"chip", "0xA002", "1", "0x80000000"}}) {
        r = tool(bad);
        EXPECT_EQ(r.exit_code, 1) << bad.back();
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find("is not a number"), std::string::npos) << r.err;
    }
    // One value is too few and five are too many; both are usage errors with code 2, unlike the
    // malformed values above.
    r = tool({"chip", "0xA002"});
    EXPECT_EQ(r.exit_code, 2);
    r = tool({"chip", "1", "2", "3", "4", "5"});
    EXPECT_EQ(r.exit_code, 2);
}

// The size cannot be computed from the first byte as a power of two. 0x15 would fit, as 2^21 bytes
// are 2048 kB, but 0x1A would then give 65536 where 0 is expected. Bytes that are not recognized
// print 0 and still exit with 0.
TEST_F(ToolTest, FlashSize)
{
    struct Case {
        std::vector<std::string> bytes;
        const char* out;
    } cases[] = {
        {{"0x15", "0x20", "0xC2", "0"}, "2048\n"}, {{"0x20", "0xBA", "0x20", "0"}, "65536\n"},
        {{"0x8C", "0x25", "0xBF", "0"}, "256\n"},  {{"0x1A", "0x40", "0xEF", "0"}, "0\n"},
        {{"255", "255", "255", "255"}, "0\n"},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args{"flash-size"};
        args.insert(args.end(), c.bytes.begin(), c.bytes.end());
        ToolRun r = tool(args);
        EXPECT_EQ(r.exit_code, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
    }
    ToolRun r = tool({"flash-size", "0x15", "0x20", "0xC2", "0", "--json"});
    EXPECT_EQ(r.out, "{\"size_kB\":2048}\n");

    // 0x1C2 is 450 and does not fit a byte. The message counts from B0, so the third value is B2.
    r = tool({"flash-size", "0x15", "0x20", "0x1C2", "0"});
    EXPECT_EQ(r.exit_code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("B2 is not a byte value"), std::string::npos) << r.err;
    r = tool({"flash-size", "0x15", "0x20", "0xC2"});
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace

TEST_F(ToolTest, VersionNamesTheTagAndTheBuildSettings)
{
    const ToolRun r = tool({"--version"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    // rfind with position 0 can match at the very start only, which makes this a prefix test.
    EXPECT_EQ(r.out.rfind(std::string("bridgemp-tool ") + BRIDGEMP_VERSION + " " + BRIDGEMP_VERSION_TAG + "\n", 0), 0u)
        << r.out;
    for (const char* setting : {"build type:", "compiler:", "target system:", "Qt layers:", "sanitizers:"})
        EXPECT_NE(r.out.find(setting), std::string::npos) << setting;
    // The space after the value keeps a longer value with the same beginning from passing.
    EXPECT_NE(r.out.find(std::string("ROM-start parameter: ") + BRIDGEMP_ROM_START_PARAM_TEXT + " "), std::string::npos)
        << r.out;
    // A build with the public UI-lock texts warns; a station's own build does not.
    EXPECT_NE(r.out.find(BRIDGEMP_UILOCK_PUBLIC_TEXTS ? "UI-lock texts:       the public defaults\n"
                                                      : "UI-lock texts:       the station's own\n"),
              std::string::npos)
        << r.out;
    // Compares two truth values, so the test fails both when the warning is missing and when it
    // appears in a build that should not have it.
    EXPECT_EQ(r.out.find(std::string("warning: ") + BRIDGEMP_UILOCK_PUBLIC_TEXTS_WARNING + "\n") != std::string::npos,
              BRIDGEMP_UILOCK_PUBLIC_TEXTS == 1)
        << r.out;
}

// Every command answers "--help" with its usage on standard output and exit code 0, and
// does nothing else (no file is made, no device is searched).
TEST_F(ToolTest, EveryCommandAnswersHelp)
{
    // The commands are taken from the tool's own list, so a new command is tested here without any
    // change.
    const ToolRun list = tool({"--help"});
    ASSERT_EQ(list.exit_code, 0);
    std::vector<std::string> commands;
    std::istringstream lines(list.out);
    // Takes the text from index 2 up to the next space: "  chip ..." gives find = 6 and a length
    // of 4. Lines indented by more than two spaces are skipped. A name with no space after it is
    // taken to the end of the line.
    for (std::string line; std::getline(lines, line);) {
        // "  NAME USAGE" lines name the commands.
        if (line.size() > 2 && line.compare(0, 2, "  ") == 0 && line[2] != ' ')
            commands.push_back(line.substr(2, line.find(' ', 2) - 2));
    }
    // Guards the loop below, which would pass without testing anything if the list format changed
    // and no names were found.
    ASSERT_GE(commands.size(), 8u) << list.out;
    for (const std::string& command : commands) {
        for (const char* flag : {"--help", "-h"}) {
            SCOPED_TRACE(command + " " + flag);
            const ToolRun r = tool({command, flag});
            EXPECT_EQ(r.exit_code, 0) << r.err;
            // The space after the name stops a command from being answered with the usage of
            // another whose name merely starts the same.
            EXPECT_EQ(r.out.rfind("usage: bridgemp-tool " + command + " ", 0), 0u) << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    // Among other arguments too, before the command would refuse them.
    const ToolRun r = tool({"image-make", "nonsense", "--help"});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_FALSE(std::filesystem::exists(scratch_.file("nonsense")));
}

// Chips whose table rows differ only by the package type are named with it.
TEST_F(ToolTest, ImageMakeNamesChipsByTheirPackageToo)
{
    // A null chip_id marks a refused chip. Packages 1 and 2 select different rows but expect the
    // same chip_id, 2, which is therefore not the model id: the package 1 row has id 4.
    const struct {
        const char* chip;
        int exit_code;
        const char* chip_id;  // in image-info's JSON
    } cases[] = {
        {"0xA001:1:0", 1, nullptr},  // its rows differ by package: it takes one
        {"0xA001:1:0:2", 0, "\"chip_id\":2,\"version\":\"1.0.0.010124\",\"crc_ok\":true"},
        {"0xA001:1:0:1", 0, "\"chip_id\":2,\"version\":\"1.0.0.010124\",\"crc_ok\":true"},
        {"0xA001:1:0:7", 1, nullptr},    // no row with that package
        {"0xA001:1:0:2:9", 1, nullptr},  // one key too many
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.chip);
        const std::string image = scratch_.file("pkg.bin");
        // The cases share one file name. Without this, a run that reported success but wrote
        // nothing would be judged by the image of the case before.
        std::remove(image.c_str());
        const ToolRun made = tool({"image-make", "normal", image, "--chip", c.chip});
        EXPECT_EQ(made.exit_code, c.exit_code) << made.err;
        if (!c.chip_id)
            continue;
        // Reads the new image back through the tool, so the two commands check each other. The
        // expected text spans three neighbouring fields and relies on their order.
        const ToolRun info = tool({"image-info", image, "--json"});
        EXPECT_EQ(info.exit_code, 0) << info.err;
        EXPECT_NE(info.out.find(c.chip_id), std::string::npos) << info.out;
    }
}

// --version names the commit the sources were at when the tool was built, so a station's
// program can be traced back to its sources.
TEST_F(ToolTest, VersionNamesTheCommitItWasBuiltFrom)
{
    const ToolRun r = tool({"--version"});
    ASSERT_EQ(r.exit_code, 0) << r.err;
    const std::string key = "commit:";
    const size_t at = r.out.find(key);
    ASSERT_NE(at, std::string::npos) << r.out;
    const size_t end = r.out.find('\n', at);
    // Cuts out the text between the key and the end of its line.
    std::string commit = r.out.substr(at + key.size(), end - at - key.size());
    // Removes the padding. If nothing but spaces follows the key, the search gives npos, the whole
    // string is erased and the next check fails.
    commit.erase(0, commit.find_first_not_of(' '));
    ASSERT_FALSE(commit.empty()) << r.out;

    // The checks so far need no repository. From here on the test is skipped where there is
    // nothing to compare with.
    const std::string source = BRIDGEMP_SOURCE_DIR;
    if (!fs::exists(fs::u8path(source) / ".git"))
        GTEST_SKIP() << "the sources are not a git clone";
    // Asks for the same 12-digit form that --version is expected to print. The path is quoted
    // because it passes through a shell, and git's own messages are dropped.
    FILE* git =
        popen(("git -C " + testutil::shell_quote(source) + " rev-parse --short=12 HEAD 2>/dev/null").c_str(), "r");
    ASSERT_NE(git, nullptr);
    char line[128] = {};
    const bool read = std::fgets(line, sizeof(line), git) != nullptr;
    // Closing comes before the skip below, so the child process is collected on that path too; its
    // exit status shows whether git succeeded.
    const int status = pclose(git);
    if (!read || status != 0)
        GTEST_SKIP() << "git cannot answer here";
    // This is HEAD when the test runs, so a tool built before the latest commit does not match
    // until it is rebuilt.
    std::string head(line);
    // Strips the line end that fgets keeps. For a line of nothing else, npos + 1 wraps to 0 and
    // the string becomes empty.
    head.erase(head.find_last_not_of("\r\n") + 1);
    // A build with changes not yet committed says so after the commit.
    EXPECT_TRUE(commit == head || commit == head + "-modified") << commit << " vs " << head;
}
