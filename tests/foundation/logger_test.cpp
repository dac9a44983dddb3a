/*
 * Warnings and worse are expected to become one formatted line that goes both to the installed
 * sink and to the platform's debugger channel, while lower levels leave no trace. The fixture
 * installs a sink that appends each line to a shared vector and captures the debugger channel, so
 * a test logs first and then compares the vector, the captured text, or both. The tests outside
 * the fixture call the system error lookup and the bounded formatters directly and need no
 * capture.
 */
#include "bridge/logger.h"
#include "bridge/failure.h"
#include "debug_channel.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <memory>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Guards the append in the sink. The tests read g_lines without it, which holds only while they
// log from their own thread.
std::mutex g_lines_mutex;
std::vector<std::string> g_lines;

void capture_sink(const char* line)
{
    std::lock_guard<std::mutex> lock(g_lines_mutex);
    g_lines.emplace_back(line);
}

class LoggerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The vector is global and outlives a test, so lines of the previous test would shift the
        // indexes checked here.
        g_lines.clear();
        // log_set_sink hands back the sink it replaces; TearDown needs it to restore the state
        // from before the test.
        previous_ = log_set_sink(&capture_sink);
        debugger_.reset(new testutil::DebugChannel);
    }
    void TearDown() override
    {
        debugger_.reset();
        log_set_sink(previous_);
    }
    // What reached the platform's debugger channel (standard error where there is none).
    std::string take_debugger() { return debugger_->take(); }
    LogSink previous_ = nullptr;
    std::unique_ptr<testutil::DebugChannel> debugger_;
};

TEST_F(LoggerTest, LevelsBelowWarningWriteNothingAndFormatNothing)
{
    // A bogus pointer for %s: formatting it would crash, so passing proves nothing is formatted.
    const char* bogus = reinterpret_cast<const char*>(0x10);
    log_message(LOG_INFO, __FILE__, "A::b", 1, "%s", bogus);
    log_message(LOG_DEBUG, __FILE__, "A::b", 2, "%s", bogus);
    log_message_w(LOG_INFO, L"f", L"A::b", 3, L"%s", reinterpret_cast<const wchar_t*>(0x10));
    log_message_w(LOG_DEBUG, L"f", L"A::b", 4, L"%s", reinterpret_cast<const wchar_t*>(0x10));
    // Both outputs are checked, because a level filter that covered only the sink would still let
    // the line through to the debugger channel.
    EXPECT_TRUE(g_lines.empty());
    EXPECT_EQ(take_debugger(), "");
}

TEST_F(LoggerTest, LineFormatForEachLevel)
{
    struct Case {
        uint8_t level;
        const char* expected;
    } cases[] = {
        {LOG_WARNING, "[WARNING]PG_p::PGParam_Decode_Buf(618) PG read garbage page.\n"},
        {LOG_CRITICAL, "[CRITICAL]PG_p::PGParam_Decode_Buf(618) PG read garbage page.\n"},
        {LOG_FATAL, "[FATAL]PG_p::PGParam_Decode_Buf(618) PG read garbage page.\n"},
    };
    for (const Case& c : cases) {
        g_lines.clear();
        // The file name is passed but does not appear in the expected line, which holds level,
        // function, line number in parentheses, a blank, the message and a line feed.
        log_message(c.level, "pg_p.cpp", "PG_p::PGParam_Decode_Buf", 618, "PG read garbage page.");
        ASSERT_EQ(g_lines.size(), 1u);
        EXPECT_EQ(g_lines[0], c.expected);
        // The debugger channel gets the same line.
        EXPECT_EQ(take_debugger(), c.expected);
    }
}

TEST_F(LoggerTest, EmptyFormatEndsWithParenthesisBlankAndLineFeed)
{
    log_message(LOG_WARNING, "x.cpp", "Spti::f", 7, "%s", "");
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    log_message(LOG_WARNING, "x.cpp", "Spti::f", 7, "");
#pragma GCC diagnostic pop
    log_message_w(LOG_CRITICAL, L"x.cpp", L"Spti::f", 8, L"");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "[WARNING]Spti::f(7) \n");
    EXPECT_EQ(g_lines[1], "[WARNING]Spti::f(7) \n");
    EXPECT_EQ(g_lines[2], "[CRITICAL]Spti::f(8) \n");
}

TEST_F(LoggerTest, WideStringConversionsPrintTheirText)
{
    const wchar_t* system_text = L"A device attached to the system is not functioning.";
    // In the wide logger %s takes a wide string, unlike standard C, where it means a narrow one
    // even in a wide format. 31 prints as 0x1f.
    log_message_w(LOG_WARNING, L"spti.cpp", L"scsi_pass_through", 90, L"Retry due to (0x%x) %s", 31u, system_text);
    // %ls takes wide text, %S and %hs take narrow text, and %%s must come out as a literal %s
    // without using up an argument. 1117 is 0x45d.
    log_message_w(LOG_CRITICAL, L"spti.cpp", L"scsi_pass_through", 91, L"Error(0x%x) %ls|%S|%hs|%c|%%s", 1117u, L"wide",
                  "narrow", "narrow2", L'Z');
    // Width and precision must survive the handling of %s: "ab" is padded to six characters and
    // "abcdef" is cut to "abc".
    log_message_w(LOG_CRITICAL, L"f", L"F::g", 1, L"%-6s|%.3s", L"ab", L"abcdef");
    ASSERT_EQ(g_lines.size(), 3u);
    EXPECT_EQ(g_lines[0], "[WARNING]scsi_pass_through(90) Retry due to (0x1f) "
                          "A device attached to the system is not functioning.\n");
    EXPECT_EQ(g_lines[1], "[CRITICAL]scsi_pass_through(91) Error(0x45d) wide|narrow|narrow2|Z|%s\n");
    EXPECT_EQ(g_lines[2], "[CRITICAL]F::g(1) ab    |abc\n");
}

TEST_F(LoggerTest, NonAsciiTextReachesTheSinkAsUtf8)
{
    // The last character lies outside the 16-bit range, so it is a surrogate pair where wchar_t
    // has 16 bits and one unit where it has 32. Either way it must become the four bytes F0 9F 98
    // 80.
    log_message_w(LOG_WARNING, L"f", L"F::g", 1, L"%s", L"Gr\u00FC\u00DFe \u65E5\u672C \U0001F600");
    // Narrow text is already UTF-8 and passes unchanged. The literal is split before "e" because
    // that letter is a hex digit and would be read as part of the \x9F escape.
    log_message(LOG_WARNING, "f", "F::g", 2, "%s",
                "Gr\xC3\xBC\xC3\x9F"
                "e");
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[WARNING]F::g(1) Gr\xC3\xBC\xC3\x9F"
                          "e \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x98\x80\n");
    EXPECT_EQ(g_lines[1], "[WARNING]F::g(2) Gr\xC3\xBC\xC3\x9F"
                          "e\n");
}

TEST_F(LoggerTest, LongMessagesAreWrittenWhole)
{
    const std::string long_text(5000, 'x');
    const std::wstring long_wide(3000, L'y');
    log_message(LOG_WARNING, "f", "A::b", 1, "%s", long_text.c_str());
    log_message_w(LOG_WARNING, L"f", L"A::b", 2, L"%s", long_wide.c_str());
    ASSERT_EQ(g_lines.size(), 2u);
    EXPECT_EQ(g_lines[0], "[WARNING]A::b(1) " + long_text + "\n");
    EXPECT_EQ(g_lines[1], "[WARNING]A::b(2) " + std::string(3000, 'y') + "\n");
}

TEST_F(LoggerTest, WithoutSinkTheLineStillReachesTheDebuggerChannel)
{
    log_set_sink(nullptr);
    log_message(LOG_CRITICAL, "f", "A::b", 5, "value %d", 42);
    EXPECT_EQ(take_debugger(), "[CRITICAL]A::b(5) value 42\n");
    EXPECT_TRUE(g_lines.empty());
}

BRIDGEMP_LOG_SOURCE(kBothWidthsSource, "Sample::both_widths");

// A function's log source is one constant for the narrow and the wide logger and for a
// caught failure: every line names it alike.
TEST_F(LoggerTest, OneLogSourceNamesNarrowWideAndCaughtFailureLines)
{
    // The macros fill in the line number, so the checks below compare only what stands before and
    // after it.
    LOG_AT(LOG_WARNING, kBothWidthsSource, "narrow %d", 1);
    LOGW_AT(LOG_WARNING, kBothWidthsSource, L"wide %d", 2);
    // catch_failure returns the code of the Failure and logs its text at the level given with the
    // source; the call after it names no level and is expected to log as critical.
    EXPECT_EQ(catch_failure({kBothWidthsSource, LOG_CRITICAL}, []() -> int32_t { throw Failure(7, "caught"); }), 7);
    EXPECT_EQ(catch_failure(kBothWidthsSource, []() -> int32_t { throw Failure(8, "caught again"); }), 8);
    ASSERT_EQ(g_lines.size(), 4u);
    const char* const expected[] = {"[WARNING]Sample::both_widths(", "[WARNING]Sample::both_widths(",
                                    "[CRITICAL]Sample::both_widths(", "[CRITICAL]Sample::both_widths("};
    const char* const endings[] = {") narrow 1\n", ") wide 2\n", ") caught\n", ") caught again\n"};
    for (size_t i = 0; i < 4; ++i) {
        // rfind with position 0 can match only at the start, which makes this a "starts with"
        // test.
        EXPECT_EQ(g_lines[i].rfind(expected[i], 0), 0u) << g_lines[i];
        // An "ends with" test: the distance from the last match to the end must be the length of
        // the ending.
        EXPECT_EQ(g_lines[i].size() - g_lines[i].rfind(endings[i]), std::string(endings[i]).size()) << g_lines[i];
    }
    take_debugger();
}

TEST(SystemErrorText, KnownCodesGiveTheSystemTextWithItsLineBreak)
{
#if defined(_WIN32)
    // The system's own table, whose wording Wine has its own of (tests/windows checks both).
    std::string t31, t1117;
    std::wstring w31;
    ASSERT_EQ(platform::system_message(31, &t31), 0u);
    ASSERT_EQ(platform::system_message(1117, &t1117), 0u);
    ASSERT_EQ(platform::system_message_w(31, &w31), 0u);
    EXPECT_STREQ(system_error_text(31), t31.c_str());
    EXPECT_STREQ(system_error_text(1117), t1117.c_str());
    EXPECT_STREQ(system_error_text_w(31), w31.c_str());
    EXPECT_EQ(t31.substr(t31.size() - 2), "\r\n");
#else
    EXPECT_STREQ(system_error_text(31), "A device attached to the system is not functioning.\r\n");
    EXPECT_STREQ(system_error_text(1117), "The request could not be performed because of an I/O device error.\r\n");
    EXPECT_STREQ(system_error_text_w(31), L"A device attached to the system is not functioning.\r\n");
#endif
}

TEST(SystemErrorText, UnknownCodeGivesTheFallbackWithTheLookupsOwnCode)
{
    // The number is the lookup's own error, not the code asked for, so two different unknown codes
    // both end in 317.
    EXPECT_STREQ(system_error_text(0xDEADBEEF), "Format message failed.Error: 317");
    EXPECT_STREQ(system_error_text_w(123456), L"Format message failed.Error: 317");
}

TEST(SystemErrorText, ConcurrentCallersEachGetTheirOwnText)
{
    std::vector<std::thread> threads;
    std::atomic<int> mismatches{0};
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([t, &mismatches] {
            // Odd threads ask for 31 and even ones for 1117, so a text buffer shared between
            // threads would show up as the other code's text.
            const uint32_t code = (t % 2) ? 31u : 1117u;
            // Kept as a std::string copy, so that later calls cannot change the text compared
            // against.
            const std::string expected = system_error_text(code);
            for (int i = 0; i < 2000; ++i)
                if (expected != system_error_text(code))
                    ++mismatches;
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(mismatches.load(), 0);
}

TEST(BoundedPrintf, FitsOrReportsMinusOne)
{
    char buf[256];
    // The result counts characters without the terminator: "Error: 317" is 10.
    EXPECT_EQ(log_sprintf(buf, "Error: %d", 317), 10);
    EXPECT_STREQ(buf, "Error: 317");
    const std::string too_long(300, 'a');
    EXPECT_EQ(log_sprintf(buf, "%s", too_long.c_str()), -1);
    // After -1 the buffer still holds a terminated string, the first 255 characters that fit
    // beside the terminator in 256.
    EXPECT_EQ(std::string(buf).size(), 255u);

    wchar_t wbuf[256];
    EXPECT_EQ(log_swprintf(wbuf, L"%s=%d", L"code", 5), 6);
    EXPECT_STREQ(wbuf, L"code=5");
    const std::wstring wide_long(300, L'b');
    EXPECT_EQ(log_swprintf(wbuf, L"%s", wide_long.c_str()), -1);
}

}  // namespace
