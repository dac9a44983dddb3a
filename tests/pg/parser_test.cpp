#include "bridge/generalparser.h"

#include <gtest/gtest.h>

#include <string>

#include <sstream>

#include "bridge/report.h"
#include "pg_test_util.h"

namespace {

using pgtest::TempDir;

// Returns the nodes by value, so they outlive the local parser. A failed read is recorded with
// EXPECT because the ASSERT macros need a function returning void.
std::vector<ParserNode> parse_text(const std::string& text)
{
    GeneralParser parser;
    std::istringstream in(text);
    EXPECT_TRUE(parser.Read_CfgStream(in));
    return parser.book();
}

struct LineCase {
    const char* line;
    // When false, the line must leave the book empty, and the remaining fields of the row are
    // fillers that the loop does not look at.
    bool kept;
    int32_t type;
    // Booleans use 1 and 0 here; string and byte rows expect 0.
    int64_t number;
    // Strings keep their letter case, while booleans hold the word in lower case, so TRUE is
    // stored as "true".
    const char* text;
    std::vector<uint8_t> bytes;
    const char* written;  // the entry line as written back, without its line end
};

TEST(GeneralParser, LinesTheirValuesAndWrittenForms)
{
    // The value's form picks the type: 12 alone is decimal, but 1 12 34 is a byte list in base 16,
    // and 0x without digits is decimal 0. Overflow differs by type: hex keeps the low 64 bits, so
    // seventeen digits starting with 1 and followed by Fs become -1, while decimal stops at
    // INT64_MAX. A semicolon starts a comment only in the first column, and a note after a value
    // is lost on writing. Byte lists are written with a space after every byte, the last included.
    const LineCase cases[] = {
        {"PRODUCT = \"QX5840\"", true, NODE_STRING, 0, "QX5840", {}, "PRODUCT = \"QX5840\""},
        {"MANUFACTURE = Vantrex", true, NODE_BOOL, 0, "vantrex", {}, "MANUFACTURE = false"},
        {"U2PHY = 12 34 AB", true, NODE_BYTES, 0, "", {0x12, 0x34, 0xAB}, "U2PHY = 12 34 ab "},
        {"X = 0x00FF", true, NODE_HEX, 255, "", {}, "X = 0xff"},
        {"X = 0X1F", true, NODE_HEX, 31, "", {}, "X = 0x1f"},
        {"X = 12", true, NODE_DEC, 12, "", {}, "X = 12"},
        {"X = -3", true, NODE_DEC, -3, "", {}, "X = -3"},
        {"X = 1.5", true, NODE_DEC, 1, "", {}, "X = 1"},
        {"X = Yes", true, NODE_BOOL, 1, "yes", {}, "X = yes"},
        {"X = on", true, NODE_BOOL, 1, "on", {}, "X = on"},
        {"X = OFF", true, NODE_BOOL, 0, "off", {}, "X = off"},
        {"X = n", true, NODE_BOOL, 0, "n", {}, "X = n"},
        {"X = TRUE", true, NODE_BOOL, 1, "true", {}, "X = true"},
        {"X = abc", false, 0, 0, "", {}, ""},
        {"X =", false, 0, 0, "", {}, ""},
        {"X =    ", false, 0, 0, "", {}, ""},
        {"no equals sign here", false, 0, 0, "", {}, ""},
        {" ; not a comment", false, 0, 0, "", {}, ""},
        {"X = 0x10 ; note", true, NODE_HEX, 16, "", {}, "X = 0x10"},
        // Text between the first and the last quote, inner quotes included.
        {"X = \"a\"b\" tail", true, NODE_STRING, 0, "a\"b", {}, "X = \"a\"b\""},
        {"X = \"\"", true, NODE_STRING, 0, "", {}, "X = \"\""},
        // A number's start counts; letters first give 0.
        {"X = 12ab", true, NODE_DEC, 12, "", {}, "X = 12"},
        {"X = ab12", true, NODE_DEC, 0, "", {}, "X = 0"},
        {"X = 0x", true, NODE_DEC, 0, "", {}, "X = 0"},
        // Hex digits are read from the right up to the first non-digit; 64 bits wrap.
        {"X = 0x1G2", true, NODE_HEX, 2, "", {}, "X = 0x2"},
        {"X = 0x1FFFFFFFFFFFFFFFF", true, NODE_HEX, -1, "", {}, "X = 0xffffffffffffffff"},
        {"X = 99999999999999999999", true, NODE_DEC, INT64_MAX, "", {}, "X = 9223372036854775807"},
        // Each byte token is read in base 16 and keeps its low 8 bits.
        {"X = 1 12  34", true, NODE_BYTES, 0, "", {0x01, 0x12, 0x34}, "X = 01 12 34 "},
        {"X = 100 200", true, NODE_BYTES, 0, "", {0x00, 0x00}, "X = 00 00 "},
        // A y right before a quote is no boolean; nothing else qualifies.
        {"X = y\"", false, 0, 0, "", {}, ""},
        // Leading equals signs are skipped; spaces around name and value are removed.
        {"==  Name  =  \"v\"  ", true, NODE_STRING, 0, "v", {}, "Name = \"v\""},
        {"A=B=\"c\"", true, NODE_STRING, 0, "c", {}, "A = \"c\""},
        {"=5", false, 0, 0, "", {}, ""},
        // Letter case of names is kept.
        {"MixedCase = 7", true, NODE_DEC, 7, "", {}, "MixedCase = 7"},
    };
    for (const LineCase& c : cases) {
        // Adds the input line to failure messages, since all rows share the same checks.
        SCOPED_TRACE(c.line);
        GeneralParser parser;
        std::istringstream in(std::string(c.line) + "\n");
        // A line that yields no node is not a read error, so this must be true for rejected rows
        // as well.
        ASSERT_TRUE(parser.Read_CfgStream(in));
        if (!c.kept) {
            EXPECT_TRUE(parser.book().empty());
            continue;
        }
        // Has to be an ASSERT, because book()[0] is read next and an empty book would make that
        // access invalid.
        ASSERT_EQ(parser.book().size(), 1u);
        const ParserNode& n = parser.book()[0];
        EXPECT_EQ(n.type, c.type);
        EXPECT_EQ(n.number, c.number);
        EXPECT_EQ(n.text, c.text);
        EXPECT_EQ(n.bytes, c.bytes);
        EXPECT_EQ(parser.Write_CfgText(), std::string(c.written) + "\r\n");
    }
}

TEST(GeneralParser, CommentsTravelWithTheirEntry)
{
    const std::string text = "; header\n"
                             "\n"
                             "VID = 0x1234\n"
                             "; dropped with the entry below\n"
                             "X = abc\n"
                             "; kept\n"
                             "PID = 0x5678\n"
                             "; trailing comment\n"
                             "\n";
    GeneralParser parser;
    std::istringstream in(text);
    ASSERT_TRUE(parser.Read_CfgStream(in));
    ASSERT_EQ(parser.book().size(), 2u);
    EXPECT_EQ(parser.book()[0].comments, (std::vector<std::string>{"; header", ""}));
    EXPECT_EQ(parser.book()[1].comments, (std::vector<std::string>{"; kept"}));
    EXPECT_EQ(parser.Write_CfgText(), "; header\r\n\r\nVID = 0x1234\r\n; kept\r\nPID = 0x5678\r\n");
}

TEST(GeneralParser, LineEndsAndAwkwardFiles)
{
    // CR LF and LF read the same; the last line may lack its end.
    const auto crlf = parse_text("; c\r\n\r\nA = 1\r\nB = \"x\"");
    const auto lf = parse_text("; c\n\nA = 1\nB = \"x\"");
    ASSERT_EQ(crlf.size(), 2u);
    ASSERT_EQ(lf.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        // A carriage return left at a line end would show up here, in the comments or in the
        // values.
        EXPECT_EQ(crlf[i].name, lf[i].name);
        EXPECT_EQ(crlf[i].text, lf[i].text);
        EXPECT_EQ(crlf[i].number, lf[i].number);
        EXPECT_EQ(crlf[i].comments, lf[i].comments);
    }
    EXPECT_EQ(crlf[1].text, "x");

    // Input without entries is still a successful read, as parse_text checks the return value
    // itself.
    EXPECT_TRUE(parse_text("").empty());
    EXPECT_TRUE(parse_text("\n\n; only comments\n").empty());

    // Bytes that are not UTF-8 are carried as they are.
    const auto raw = parse_text("N\xff\xfe = \"\xc3\x28\x80\"\n");
    ASSERT_EQ(raw.size(), 1u);
    // The name and the text must match byte for byte: 0xC3 opens a two-byte UTF-8 sequence that
    // 0x28 cannot complete, so any conversion would alter the data.
    EXPECT_EQ(raw[0].name, "N\xff\xfe");
    EXPECT_EQ(raw[0].text, "\xc3\x28\x80");

    // A very long line is one entry.
    const std::string long_text(200000, 'Q');
    const auto big = parse_text("P = \"" + long_text + "\"\nV = 5\n");
    // The second entry shows that reading resumes correctly after the 200,000-character text, with
    // no split into extra lines.
    ASSERT_EQ(big.size(), 2u);
    EXPECT_EQ(big[0].text, long_text);
    EXPECT_EQ(big[1].number, 5);
}

TEST(GeneralParser, LookupsAndChangesUseTheFirstNodeOfAName)
{
    GeneralParser parser;
    std::istringstream in("S = \"one\"\nS = \"two\"\nH = 0x10\nD = 4\nB = yes\nL = 01 02\n");
    ASSERT_TRUE(parser.Read_CfgStream(in));

    std::string s = "stale";
    EXPECT_TRUE(parser.Get_ParserString("S", &s));
    EXPECT_EQ(s, "one");
    EXPECT_FALSE(parser.Get_ParserString("H", &s));
    EXPECT_EQ(s, "");                                // cleared first
    EXPECT_FALSE(parser.Get_ParserString("s", &s));  // names are case-sensitive

    int64_t n = 0;
    EXPECT_TRUE(parser.Get_ParserNumber("H", &n));
    EXPECT_EQ(n, 16);
    EXPECT_TRUE(parser.Get_ParserNumber("S", &n));  // whatever the kind
    EXPECT_EQ(n, 0);
    EXPECT_FALSE(parser.Get_ParserNumber("missing", &n));

    std::vector<uint8_t> bytes{9};
    EXPECT_FALSE(parser.Get_ParserBytes("D", &bytes));
    EXPECT_TRUE(bytes.empty());
    EXPECT_TRUE(parser.Get_ParserBytes("L", &bytes));
    EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2}));

    ParserNode node;
    EXPECT_TRUE(parser.Get_ParserNode("B", &node));
    EXPECT_EQ(node.type, NODE_BOOL);
    EXPECT_EQ(node.number, 1);

    // Strings: string nodes and non-empty texts without line breaks only.
    EXPECT_TRUE(parser.Set_ParserString("S", "uno"));
    EXPECT_FALSE(parser.Set_ParserString("S", ""));
    EXPECT_FALSE(parser.Set_ParserString("S", "a\r\nVID = 0x1"));
    EXPECT_FALSE(parser.Set_ParserString("H", "x"));
    EXPECT_FALSE(parser.Set_ParserString("missing", "x"));
    // Numbers: hex, decimal and boolean nodes only.
    EXPECT_TRUE(parser.Set_ParserNumber("H", 0xAB));
    EXPECT_TRUE(parser.Set_ParserNumber("D", -7));
    EXPECT_TRUE(parser.Set_ParserNumber("B", 0));
    EXPECT_FALSE(parser.Set_ParserNumber("S", 1));
    EXPECT_FALSE(parser.Set_ParserNumber("L", 1));

    EXPECT_EQ(parser.Write_CfgText(), "S = \"uno\"\r\nS = \"two\"\r\nH = 0xab\r\nD = -7\r\nB = no\r\nL = 01 02 \r\n");
}

TEST(GeneralParser, FilesReadBackToTheSameNodes)
{
    TempDir dir;
    const std::string path = dir.file("a.cfg");
    pgtest::write_file(
        path, "; c1\nA = \"t\"\nB = 0X0aB\n\n;c2\nC = 1 22 33\nD = -12\nE = Vantrex\nF = Y\nG = Off\n; lost\n");
    GeneralParser first;
    ASSERT_TRUE(first.Read_CfgFile(path));
    ASSERT_EQ(first.Write_CfgFile(path), 0);
    GeneralParser second;
    ASSERT_TRUE(second.Read_CfgFile(path));
    ASSERT_EQ(first.book().size(), second.book().size());
    for (size_t i = 0; i < first.book().size(); ++i) {
        const ParserNode& a = first.book()[i];
        const ParserNode& b = second.book()[i];
        EXPECT_EQ(a.name, b.name);
        EXPECT_EQ(a.type, b.type);
        EXPECT_EQ(a.number, b.number);
        EXPECT_EQ(a.text, b.text);
        EXPECT_EQ(a.bytes, b.bytes);
        EXPECT_EQ(a.comments, b.comments);
    }
    EXPECT_EQ(
        pgtest::read_text(path),
        "; c1\r\nA = \"t\"\r\nB = 0xab\r\n\r\n;c2\r\nC = 01 22 33 \r\nD = -12\r\nE = false\r\nF = y\r\nG = off\r\n");
    // Nothing but the cfg file is left in the folder.
    size_t files = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++files;
    }
    EXPECT_EQ(files, 1u);
}

std::string& sunk_reports()
{
    static std::string text;
    return text;
}

void sink_report(const std::string& text) { sunk_reports() += text; }

// A caller that keeps standard output for its own answers installs a sink: the parser's
// failures reach it whole and standard output stays empty; removing the sink gives
// standard output back.
TEST(GeneralParser, FailuresReachTheReportSinkTheCallerInstalled)
{
    TempDir dir;
    GeneralParser parser;
    sunk_reports().clear();
    testutil::StreamCapture out;
    const ReportSink before = report_set_sink(&sink_report);
    EXPECT_FALSE(parser.Read_CfgFile(dir.file("missing.cfg")));
    std::istringstream in("A = 1\n");
    ASSERT_TRUE(parser.Read_CfgStream(in));
    EXPECT_EQ(parser.Write_CfgFile(dir.file("no-such-folder/x.cfg")), -1);
    EXPECT_EQ(report_set_sink(before), &sink_report);
    EXPECT_EQ(out.take(), "");
    const std::string& sunk = sunk_reports();
    EXPECT_EQ(sunk.rfind("GeneralParser Error: Open cfg file failed.\nError Message: ", 0), 0u) << sunk;
    EXPECT_NE(sunk.find("\nError Code: "), std::string::npos) << sunk;
    EXPECT_EQ(sunk.back(), '\n');

    testutil::StreamCapture again;
    EXPECT_FALSE(parser.Read_CfgFile(dir.file("missing.cfg")));
    EXPECT_EQ(again.take(), "GeneralParser Error: Open cfg file failed.\n");
}

TEST(GeneralParser, FailuresReportOnStandardOutput)
{
    TempDir dir;
    GeneralParser parser;
    testutil::StreamCapture missing_out;
    EXPECT_FALSE(parser.Read_CfgFile(dir.file("missing.cfg")));
    EXPECT_EQ(missing_out.take(), "GeneralParser Error: Open cfg file failed.\n");

    // A target that cannot be replaced: the write fails and the old contents stay.
    std::istringstream in("A = 1\n");
    // Gives the parser an entry to write, since the failed read above supplied none.
    ASSERT_TRUE(parser.Read_CfgStream(in));
    testutil::StreamCapture write_out;
    EXPECT_EQ(parser.Write_CfgFile(dir.file("no-such-folder/x.cfg")), -1);
    const std::string out = write_out.take();
    // Only the fixed labels are compared, because the message and code come from the system and
    // vary between platforms.
    EXPECT_EQ(out.rfind("Error Message: ", 0), 0u) << out;
    EXPECT_NE(out.find("\nError Code: "), std::string::npos) << out;

    const std::string blocker = dir.file("blocker.cfg");
    // A folder with contents stands where the cfg file should go, and a file cannot be renamed
    // over it. The nested file lets the test see that nothing inside was removed to make room.
    std::filesystem::create_directories(blocker + "/inside");
    pgtest::write_file(blocker + "/inside/keep", "keep");
    testutil::StreamCapture blocked_out;
    EXPECT_EQ(parser.Write_CfgFile(blocker), -1);
    blocked_out.take();
    EXPECT_EQ(pgtest::read_text(blocker + "/inside/keep"), "keep");
    size_t entries = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The iterator does not descend into folders, so the one entry is blocker.cfg itself.
    EXPECT_EQ(entries, 1u);  // no temporary file left behind
}

TEST(GeneralParser, WritingKeepsAccessRights)
{
    TempDir dir;
    const std::string path = dir.file("r.cfg");
    pgtest::write_file(path, "A = 1\n");
    namespace fs = std::filesystem;
    // Owner-only rights are narrower than what a newly created file usually gets, so a replacement
    // that failed to carry them over would be noticed.
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::replace);
    // Read back from the file system, so the final comparison uses the rights that really took
    // effect on this platform.
    const fs::perms before = fs::status(path).permissions();
#if !defined(_WIN32)
    // (Windows has no owner-only bits; only the read-only attribute, which refuses the write.)
    EXPECT_EQ(before, fs::perms::owner_read | fs::perms::owner_write);
#endif
    GeneralParser parser;
    ASSERT_TRUE(parser.Read_CfgFile(path));
    ASSERT_EQ(parser.Write_CfgFile(path), 0);
    EXPECT_EQ(fs::status(path).permissions(), before);
}

TEST(GeneralParser, ReadOnlyFilesAreNotReplaced)
{
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string path = dir.file("locked.cfg");
    pgtest::write_file(path, "A = 0X10\n");
    fs::permissions(path, fs::perms::owner_read | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    // The folder stays writable for everyone: a rename over the read-only file would succeed.
    fs::permissions(dir.path(), fs::perms::all, fs::perm_options::replace);
    testutil::OrdinaryFileUser user;
    // Some accounts, such as root, may write despite the read-only bits, and then the refusal
    // cannot be tested. Opening in append mode probes for this without truncating the file, so its
    // contents remain valid for the checks below.
    if (std::ofstream(path, std::ios::app).is_open())
        GTEST_SKIP() << "this user may write to read-only files";
    GeneralParser parser;
    ASSERT_TRUE(parser.Read_CfgFile(path));
    testutil::StreamCapture capture;
    EXPECT_EQ(parser.Write_CfgFile(path), -1);
    const std::string out = capture.take();
    EXPECT_EQ(out.rfind("Error Message: ", 0), 0u) << out;
    // The capital X and the bare line feed must survive; a completed write would have left 0x10
    // and CR LF.
    EXPECT_EQ(pgtest::read_text(path), "A = 0X10\n");
    size_t entries = 0;
    for (const auto& entry : fs::directory_iterator(dir.path())) {
        (void)entry;
        ++entries;
    }
    // The folder is writable, so a temporary file could have been created there; none may remain
    // after the refusal.
    EXPECT_EQ(entries, 1u);
}

TEST(GeneralParser, WritingAFileWhoseNameIsNearTheLimit)
{
    // The temporary file must not be named after the target: a long cfg name plus a
    // suffix would exceed what the file system allows, and the write would fail.
    TempDir dir;
    // The name has 244 characters. Where names may have 255, that leaves room for only 11 more.
    const std::string path = dir.file(std::string(240, 'n') + ".cfg");
    pgtest::write_file(path, "A = 0X10\n");
    GeneralParser parser;
    ASSERT_TRUE(parser.Read_CfgFile(path));
    testutil::StreamCapture capture;
    EXPECT_EQ(parser.Write_CfgFile(path), 0);
    // A successful write prints nothing.
    EXPECT_EQ(capture.take(), "");
    EXPECT_EQ(pgtest::read_text(path), "A = 0x10\r\n");
}

TEST(GeneralParser, WritingThroughALinkReplacesItsTarget)
{
    TempDir dir;
    namespace fs = std::filesystem;
    const std::string target = dir.file("real.cfg");
    const std::string link = dir.file("link.cfg");
    pgtest::write_file(target, "A = 0X10\n");
    std::error_code ec;
    fs::create_symlink(target, link, ec);
    if (ec)
        GTEST_SKIP() << "no symbolic links here: " << ec.message();  // Wine, Windows without the privilege
    GeneralParser parser;
    ASSERT_TRUE(parser.Read_CfgFile(link));
    ASSERT_EQ(parser.Write_CfgFile(link), 0);
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(pgtest::read_text(target), "A = 0x10\r\n");
}

}  // namespace
