#include "logfile.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>
#include <QStringList>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "bridge/logger.h"
#include "bridgemp/buildinfo.h"
#include "qtlogchannel.h"

namespace {

// The end of a line in log.txt: the system's own, as a text file writes it ("\r\n" on
// Windows).
#if defined(_WIN32)
const QString kEol = QStringLiteral("\r\n");
#else
const QString kEol = QStringLiteral("\n");
#endif

// The lines of a log, split on the system's line end. A line end of another system
// ("\n" alone on Windows, a stray "\r") stays inside its line and fails the comparison.
QStringList log_lines(const QString& log) { return log.split(kEol); }

// Runs each test in a fresh working directory with the log handler installed.
class LogFileTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir_.isValid());
        old_cwd_ = QDir::currentPath();
        ASSERT_TRUE(QDir::setCurrent(dir_.path()));
        previous_handler_ = qInstallMessageHandler(log_file_message_handler);
        install_qt_log_channel();
    }
    void TearDown() override
    {
        log_set_sink(nullptr);
        qInstallMessageHandler(previous_handler_);
        QDir::setCurrent(old_cwd_);
    }
    static QString read_log()
    {
        QFile f(QStringLiteral("log.txt"));
        if (!f.open(QIODevice::ReadOnly))
            return QString();
        return QString::fromUtf8(f.readAll());
    }

    QTemporaryDir dir_;
    QString old_cwd_;
    QtMessageHandler previous_handler_ = nullptr;
};

TEST_F(LogFileTest, BannerHasTheExactForm)
{
    const QDateTime when(QDate(2024, 3, 5), QTime(14, 7, 59));
    EXPECT_EQ(log_banner_text(QStringLiteral("tool"), when),
              QStringLiteral("----------- tool [v2.0.16.40816] 2024 03 05 14:07 -----------\n"));
    // A name that looks like a placeholder stays as it is.
    EXPECT_EQ(log_banner_text(QStringLiteral("a%2b"), when),
              QStringLiteral("----------- a%2b [v2.0.16.40816] 2024 03 05 14:07 -----------\n"));
}

TEST_F(LogFileTest, StartEmptiesTheOldLogAndLeavesTheBannerAndAnEmptyLine)
{
    {
        QFile old(QStringLiteral("log.txt"));
        ASSERT_TRUE(old.open(QIODevice::WriteOnly));
        old.write("lines of an earlier run\n");
    }
    write_log_banner(QStringLiteral("tool"));
    const QString log = read_log();
    const QStringList lines = log_lines(log);
    ASSERT_EQ(lines.size(), 3) << log.toStdString();
    const QRegularExpression banner(
        QStringLiteral("^----------- tool \\[v2\\.0\\.16\\.40816\\] \\d{4} \\d{2} \\d{2} \\d{2}:\\d{2} -----------$"));
    EXPECT_TRUE(banner.match(lines[0]).hasMatch()) << log.toStdString();
    EXPECT_EQ(lines[1], QString());
    EXPECT_EQ(lines[2], QString());

    log_message(LOG_WARNING, "f", "A::b", 3, "after the banner");
    write_log_banner(QStringLiteral("tool"));  // a second start
    EXPECT_FALSE(read_log().contains(QStringLiteral("after the banner")));
}

// A build that keeps the public UI-lock texts says so in the log after the banner; a
// station's own build says nothing.
TEST_F(LogFileTest, BuildWarningsFollowTheBanner)
{
    write_log_banner(QStringLiteral("tool"));
    log_build_warnings();
    const QString log = read_log();
    const QString warning = QStringLiteral(BRIDGEMP_UILOCK_PUBLIC_TEXTS_WARNING);
    EXPECT_EQ(log.contains(warning), BRIDGEMP_UILOCK_PUBLIC_TEXTS == 1) << log.toStdString();
    if (BRIDGEMP_UILOCK_PUBLIC_TEXTS) {
        EXPECT_TRUE(log.contains(QStringLiteral("[WARNING]"))) << log.toStdString();
    }
}

TEST_F(LogFileTest, LoggerLinesAreFollowedByAnEmptyLine)
{
    write_log_banner(QStringLiteral("tool"));
    log_message(LOG_CRITICAL, "f", "SptiUsb_p::read_flash", 12, "Error: 0x%x. (VNX_CMD = 0x%02x)", 2, 0xA6);
    qDebug("plain qt message");
    const QStringList lines = log_lines(read_log());
    ASSERT_GE(lines.size(), 6);
    EXPECT_EQ(lines[2], QStringLiteral("[CRITICAL]SptiUsb_p::read_flash(12) Error: 0x2. (VNX_CMD = 0xa6)"));
    EXPECT_EQ(lines[3], QString());
    EXPECT_EQ(lines[4], QStringLiteral("plain qt message"));
}

TEST_F(LogFileTest, ConcurrentThreadsLeaveOnlyWholeLines)
{
    write_log_banner(QStringLiteral("tool"));
    constexpr int kThreads = 8;
    constexpr int kLines = 1000;
    // The debugger channel prints all 8000 lines on standard error too; it stays
    // uncaptured so that a sanitizer's report of this test is never swallowed.
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < kLines; ++i)
                log_message(LOG_WARNING, "f", "Worker::run", t, "thread %d line %d payload %s", t, i,
                            "abcdefghijklmnopqrstuvwxyz0123456789");
        });
    }
    for (auto& th : threads)
        th.join();

    QStringList lines = log_lines(read_log());
    // Banner, its empty line, then 8000 pairs of (line, empty line), then the final split remainder.
    ASSERT_EQ(lines.size(), 2 + 2 * kThreads * kLines + 1);
    EXPECT_EQ(lines.last(), QString());
    const QRegularExpression whole(QStringLiteral(
        "^\\[WARNING\\]Worker::run\\((\\d)\\) thread (\\d) line (\\d+) payload abcdefghijklmnopqrstuvwxyz0123456789$"));
    std::vector<std::vector<int>> seen(kThreads);
    for (int i = 2; i < lines.size() - 1; i += 2) {
        const auto m = whole.match(lines[i]);
        ASSERT_TRUE(m.hasMatch()) << "torn line: " << lines[i].toStdString();
        ASSERT_EQ(lines[i + 1], QString());
        ASSERT_EQ(m.captured(1), m.captured(2));
        seen[m.captured(2).toInt()].push_back(m.captured(3).toInt());
    }
    for (int t = 0; t < kThreads; ++t) {
        ASSERT_EQ(static_cast<int>(seen[t].size()), kLines);
        for (int i = 0; i < kLines; ++i)
            EXPECT_EQ(seen[t][i], i);  // each thread's lines in its own order
    }
}

TEST_F(LogFileTest, UnopenableLogIsLostSilently)
{
    // A directory where the file should be: opening fails, as in a read-only folder.
    ASSERT_TRUE(QDir().mkdir(QStringLiteral("log.txt")));
    write_log_banner(QStringLiteral("tool"));
    log_message(LOG_CRITICAL, "f", "A::b", 1, "lost");
    qDebug("also lost");
    EXPECT_TRUE(QFileInfo(QStringLiteral("log.txt")).isDir());
}

}  // namespace
