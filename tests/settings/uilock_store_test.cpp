// The UI-lock password store on an ini file, and bridgemp-tool ui-lock on the same files.
#include "uilockstore.h"

#include <QFile>
#include <QRegularExpression>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>

#include "direct_run.h"
#include "qtoolsettings.h"
#include "settings_util.h"

namespace {

namespace fs = std::filesystem;
using settingstest::read_ini;
using settingstest::read_text;
using settingstest::write_text;
using testutil::TempDir;

QString q(const std::string& s) { return QString::fromStdString(s); }

TEST(UiLockStore, SetMatchRemove)
{
    TempDir dir;
    const std::string path = dir.file("bridgemp.ini");
    QToolSettings settings(q(path));
    UiLockStore store(q(path));
    store.load();
    EXPECT_FALSE(store.passwordSet());

    ASSERT_TRUE(store.setPassword(QStringLiteral("Line7"), 0));
    EXPECT_TRUE(store.passwordSet());
    EXPECT_FALSE(store.serialExempt());
    const auto ini = read_ini(path);
    EXPECT_EQ(ini.value("UI_LOCK/serialnum"), QStringLiteral("0"));
    EXPECT_TRUE(QRegularExpression(QStringLiteral("\\A[0-9a-f]{32}\\z")).match(ini.value("UI_LOCK/key")).hasMatch());
    EXPECT_EQ(ini.value("General/TsVersion"), QStringLiteral("2")) << "the settings stay";

    UiLockStore other(q(path));  // as a later start of the program sees it
    EXPECT_TRUE(other.matches(QStringLiteral("Line7")));
    EXPECT_FALSE(other.matches(QStringLiteral("line7")));
    EXPECT_FALSE(other.matches(QString()));

    ASSERT_TRUE(store.remove());
    EXPECT_FALSE(read_ini(path).contains("UI_LOCK/key"));
    EXPECT_FALSE(read_text(path).contains("[UI_LOCK]"));
    other.load();
    EXPECT_FALSE(other.passwordSet());
}

TEST(UiLockStore, SerialExemptionIsTheCheckedState)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    UiLockStore store(q(path));
    ASSERT_TRUE(store.setPassword(QStringLiteral("pw"), UiLockStore::kChecked));
    EXPECT_TRUE(store.serialExempt());
    write_text(path, "[UI_LOCK]\nkey=00\nserialnum=1\n");
    store.load();
    EXPECT_FALSE(store.serialExempt());
    write_text(path, "[UI_LOCK]\nkey=00\nserialnum=two\n");
    store.load();
    EXPECT_FALSE(store.serialExempt());
}

// A section deleted by hand, or a key alone without its section: no password.
TEST(UiLockStore, SectionDecidesWhetherAPasswordIsSet)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    write_text(path, "[General]\nTsVersion=2\nkey=573703efec9e6a747bfa95c79326ae6a\n");
    UiLockStore store(q(path));
    store.load();
    EXPECT_FALSE(store.passwordSet());
    write_text(path, "[General]\nTsVersion=2\n\n[UI_LOCK]\nserialnum=2\n");
    store.load();
    EXPECT_FALSE(store.passwordSet());
    EXPECT_TRUE(store.serialExempt());
}

// A stored value that is not a whole number of hex blocks is a wrong password, never a crash.
TEST(UiLockStore, GarbledKeyIsAWrongPassword)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    for (const char* key : {"zz", "", "0011", "a, b"}) {
        SCOPED_TRACE(key);
        write_text(path, QByteArray("[UI_LOCK]\nkey=") + key + "\n");
        UiLockStore store(q(path));
        EXPECT_FALSE(store.matches(QStringLiteral("zz")));
        EXPECT_FALSE(store.matches(QString::fromLatin1(key)));
        EXPECT_TRUE(store.passwordSet());
    }
}

TEST(UiLockStore, NonAsciiPasswordIsRefusedAndNothingWritten)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    QToolSettings settings(q(path));
    const QByteArray before = read_text(path);
    UiLockStore store(q(path));
    EXPECT_FALSE(store.setPassword(QStringLiteral("p\u00e4sswort"), 0));
    EXPECT_FALSE(store.passwordSet());
    EXPECT_EQ(read_text(path), before);
}

// A file that cannot be written: the password is not set, and nothing in this process
// shows it as set afterwards, even while the settings store holds the same file open.
TEST(UiLockStore, WriteFailureLeavesNoPassword)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    QToolSettings settings(q(path));
    UiLockStore store(q(path));
    ASSERT_TRUE(store.setPassword(QStringLiteral("first"), 0));
    const QByteArray before = read_text(path);
    fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read,
                    fs::perm_options::replace);
    fs::permissions(dir.path(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    {
        testutil::OrdinaryFileUser user;
        if (QFile(q(path)).open(QIODevice::Append))
            GTEST_SKIP() << "this user may write everywhere";
        EXPECT_FALSE(store.remove());
        EXPECT_TRUE(store.passwordSet());
        EXPECT_TRUE(store.matches(QStringLiteral("first")));
        EXPECT_FALSE(store.setPassword(QStringLiteral("second"), UiLockStore::kChecked));
        EXPECT_TRUE(store.matches(QStringLiteral("first")));
        EXPECT_FALSE(store.serialExempt());
    }
    EXPECT_EQ(read_text(path), before);
    settings.load();
    EXPECT_TRUE(settings.save());
    UiLockStore later(q(path));
    EXPECT_TRUE(later.matches(QStringLiteral("first")));
}

class UiLockTool : public ::testing::Test {
protected:
    testutil::ToolRun tool(const std::vector<std::string>& args)
    {
        std::vector<std::string> all{"ui-lock"};
        all.insert(all.end(), args.begin(), args.end());
        return testutil::run_tool(BRIDGEMP_TOOL_PATH, all, dir_);
    }
    TempDir dir_;
};

TEST_F(UiLockTool, ProvisionsAFileTheWindowReads)
{
    const std::string ini = dir_.file("station.ini");
    auto run = tool({"--ini", ini, "--set", "abcdefghijklmno", "--serial-exempt"});
    EXPECT_EQ(run.exit_code, 0) << run.err;
    // The same stored form as the openssl command line gives (see the cipher test), when the
    // build keeps its default texts.
    UiLockStore store(q(ini));
    EXPECT_TRUE(store.matches(QStringLiteral("abcdefghijklmno")));
    EXPECT_TRUE(store.serialExempt());
    // The window's settings store finds a complete file and keeps the password.
    QToolSettings settings(q(ini));
    EXPECT_TRUE(store.matches(QStringLiteral("abcdefghijklmno")));
    EXPECT_EQ(read_ini(ini).value("General/MenuPG"), QStringLiteral("262400"));

    EXPECT_EQ(tool({"--ini", ini, "--check", "abcdefghijklmno"}).exit_code, 0);
    EXPECT_EQ(tool({"--ini", ini, "--check", "abcdefghijklmn"}).exit_code, 1);
    EXPECT_EQ(tool({"--ini", ini, "--check", "ABCDEFGHIJKLMNO"}).exit_code, 1);
    run = tool({"--ini", ini, "--remove"});
    EXPECT_EQ(run.exit_code, 0);
    EXPECT_NE(run.out.find("Password removed."), std::string::npos);
    store.load();
    EXPECT_FALSE(store.passwordSet());
    EXPECT_EQ(tool({"--ini", ini, "--check", "abcdefghijklmno"}).exit_code, 1);
}

// "-" takes the password from standard input, keeping it off the command line.
TEST_F(UiLockTool, PasswordFromStandardInput)
{
    const std::string ini = dir_.file("station.ini");
    auto piped = [&](const std::string& input, const std::string& action) {
        return testutil::run_direct(BRIDGEMP_TOOL_PATH, {"ui-lock", "--ini", ini, action, "-"}, std::string(), input);
    };
    EXPECT_EQ(piped("Line-7\r\n", "--set").exit_code, 0);
    EXPECT_TRUE(UiLockStore(q(ini)).matches(QStringLiteral("Line-7")));
    EXPECT_EQ(piped("Line-7\n", "--check").exit_code, 0);
    EXPECT_EQ(piped("Line-8\n", "--check").exit_code, 1);
    EXPECT_EQ(piped("", "--check").exit_code, 1);
}

TEST_F(UiLockTool, BadInput)
{
    const std::string ini = dir_.file("s.ini");
    struct Case {
        std::vector<std::string> args;
        int exit_code;
    };
    const Case cases[] = {
        {{}, 2},
        {{"--set", "pw"}, 2},
        {{"--ini", ini}, 2},
        {{"--ini", ini, "--set"}, 2},
        {{"--ini", ini, "--set", "a", "--remove"}, 2},
        {{"--ini", ini, "--check", "a", "--serial-exempt"}, 2},
        {{"--ini", ini, "--set", "a", "--bogus"}, 2},
        {{"--ini", ini, "--set", "p\xc3\xa4ss"}, 1},
        {{"--ini", ini, "--set", ""}, 1},
        {{"--ini", dir_.path().string(), "--set", "pw"}, 1},
        {{"--ini", ini, "--check", "pw"}, 1},
    };
    for (const Case& c : cases) {
        std::string joined;
        for (const auto& a : c.args)
            joined += a + " ";
        SCOPED_TRACE(joined);
        const auto run = tool(c.args);
        EXPECT_EQ(run.exit_code, c.exit_code) << run.out << run.err;
        EXPECT_FALSE(run.err.empty());
    }
    EXPECT_FALSE(fs::exists(ini)) << "no refused command writes the file";
}

}  // namespace
