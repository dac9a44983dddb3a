// The settings file: what a fresh file holds, the reset rule, the load defaults, malformed
// values, and files that cannot be read or written.
#include "qtoolsettings.h"

#include <QFile>

#include <gtest/gtest.h>

#include <filesystem>

#include "qfwupdatedata.h"
#include "qini.h"
#include "settings_util.h"
#include "settingsbits.h"

namespace {

namespace fs = std::filesystem;
using settingstest::read_ini;
using settingstest::read_text;
using settingstest::write_text;
using testutil::LogCapture;
using testutil::TempDir;

QString q(const std::string& s) { return QString::fromStdString(s); }

// Keys are written as section and key, values as the text in the file. The masks are decimal here:
// 1283 is 0x503, 262400 is 0x40100, 14 is 0xE and 11250 is 0x2BF2, the values the first test
// checks in the loaded members.
const QMap<QString, QString> kFreshFile = {
    {"General/TsVersion", "2"},
    {"General/MenuUpdate", "1283"},
    {"General/MenuPG", "262400"},
    {"General/MenuView", "14"},
    {"General/MenuDump", "0"},
    {"General/MenuOthers", "0"},
    {"General/CSVKeys", "11250"},
    {"General/CfgSel", ""},
    {"General/FwFlashBinSel", ""},
    {"General/FwGoldenBinSel", ""},
    {"General/IsoSel", ""},
    {"General/ImgSel", ""},
    {"General/PreloadSel", ""},
    {"General/LedSel", ""},
    {"General/CustomCallSel", ""},
    {"General/DiskPartition", "GPT"},
    {"General/DiskFormat", "exFAT"},
    {"General/DiskVolLabel", "My USB"},
    {"General/AutoTriggerUpdate", "false"},
};

TEST(QToolSettings, FreshFileHoldsExactlyTheDefaults)
{
    TempDir dir;
    const std::string path = dir.file("bridgemp.ini");
    // Constructing the object is enough to write the file; neither load nor save is called. The
    // comparison of whole maps then fails for a missing key as well as for one too many.
    QToolSettings settings(q(path));
    EXPECT_EQ(read_ini(path), kFreshFile);  // and so no DeviceSel key
    // The cast picks the base part, so only the setting values are compared.
    EXPECT_TRUE(static_cast<const ToolSettingsValues&>(settings) == ToolSettingsValues::defaults());
    EXPECT_EQ(settings.MenuUpdate, 0x503u);
    EXPECT_EQ(settings.MenuPG, 0x40100u);
    EXPECT_EQ(settings.MenuView, 0xEu);
    EXPECT_EQ(settings.CSVKeys, 0x2BF2u);
    EXPECT_EQ(QToolSettings::iniFileName(QStringLiteral("bridgemp")), QStringLiteral("bridgemp.ini"));
}

// The reset rule: a file without a usable TsVersion of 2 or more loses every key, the
// sections of the statistic and the UI lock included; a newer file is left untouched.
TEST(QToolSettings, ResetRuleByVersion)
{
    struct Case {
        const char* version_line;
        bool reset;
    };
    // The first case has no version line at all. Text and negative numbers count as no usable
    // version, like 0 and 1, and 3 shows that a version above the current one is accepted.
    const Case cases[] = {
        {"", true},
        {"TsVersion=1\n", true},
        {"TsVersion=0\n", true},
        {"TsVersion=abc\n", true},
        {"TsVersion=-2\n", true},
        {"TsVersion=2\n", false},
        {"TsVersion=3\n", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.version_line);
        TempDir dir;
        const std::string path = dir.file("t.ini");
        // The file has keys in three sections, so a reset that cleared only the General section
        // would be noticed.
        const QByteArray before = QByteArray("[General]\n") + c.version_line +
                                  "MenuUpdate=5\nCfgSel=configure/a.cfg\n\n[MP_STATISTIC]\nTotal=3\n\n"
                                  "[UI_LOCK]\nkey=00112233\nserialnum=2\n";
        write_text(path, before);
        // The constructor applies the rule. A reset file leaves the defaults in the members, while
        // an accepted one is not read into them before load is called.
        QToolSettings settings(q(path));
        if (c.reset) {
            EXPECT_EQ(read_ini(path), kFreshFile);
            EXPECT_EQ(settings.MenuUpdate, SettingsDefault::MenuUpdate);
        } else {
            // Compared byte by byte, so even rewriting the same keys in another order or format
            // would fail.
            EXPECT_EQ(read_text(path), before);
            EXPECT_EQ(settings.MenuUpdate, 0u) << "values stay zeroed until the first load";
            settings.load();
            EXPECT_EQ(settings.MenuUpdate, 5u);
            EXPECT_EQ(settings.CfgSel, QStringLiteral("configure/a.cfg"));
        }
    }
}

// Keys missing from a file of version 2 read as the load defaults, which are not the
// defaults of a fresh file.
TEST(QToolSettings, MissingKeysReadAsLoadDefaults)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    write_text(path, "[General]\nTsVersion=2\n");
    QToolSettings settings(q(path));
    settings.MenuView = 77;  // load overwrites every member it reads
    settings.load();
    EXPECT_EQ(settings.TsVersion, 2u);
    EXPECT_EQ(settings.MenuUpdate, 0u);
    EXPECT_EQ(settings.MenuPG, 0u);
    EXPECT_EQ(settings.MenuView, 0u) << "every file row hidden and the View menu shown";
    // The only number here whose load default is not 0. The other masks differ from a fresh file,
    // where MenuUpdate would be 0x503 and MenuView 0xE.
    EXPECT_EQ(settings.CSVKeys, 0x2BF2u);
    EXPECT_FALSE(settings.AutoTriggerUpdate);
    EXPECT_TRUE(settings.DiskPartition.isEmpty());
    EXPECT_TRUE(settings.DiskVolLabel.isEmpty());
}

TEST(QToolSettings, MalformedValuesReadAsTheTypesDefault)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    // Each value is wrong in its own way: letters, a minus sign, a number above the 32-bit limit
    // of 4294967295, a hexadecimal prefix, digits followed by a letter, an unknown boolean. The
    // comma makes CfgSel a list and not a string. The last key is valid and shows that bad values
    // before it do not stop the reading.
    write_text(path,
               "[General]\nTsVersion=2\nMenuUpdate=abc\nMenuPG=-5\nMenuView=99999999999\nCSVKeys=0x10\n"
               "MenuDump=7x\nAutoTriggerUpdate=maybe\nCfgSel=a, b\nDiskFormat=@Variant(\\0\\0\\0\\x87?\\x80\\0\\0)\n"
               "LedSel=led/x.bin\n");
    QToolSettings settings(q(path));
    settings.load();
    EXPECT_EQ(settings.MenuUpdate, 0u);
    EXPECT_EQ(settings.MenuPG, 0u);
    EXPECT_EQ(settings.MenuView, 0u);
    // A malformed value gives 0, not the 0x2BF2 that a missing key would give. The load default
    // applies only when the key is absent.
    EXPECT_EQ(settings.CSVKeys, 0u);
    EXPECT_EQ(settings.MenuDump, 0u);
    EXPECT_FALSE(settings.AutoTriggerUpdate);
    EXPECT_TRUE(settings.CfgSel.isEmpty());
    EXPECT_TRUE(settings.DiskFormat.isEmpty());
    EXPECT_EQ(settings.LedSel, QStringLiteral("led/x.bin"));
}

TEST(QToolSettings, SaveWritesEveryKeyButDeviceSel)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    {
        // The inner scope destroys this object before the file is examined, so what is checked is
        // what really reached the disk.
        QToolSettings settings(q(path));
        settings.MenuUpdate = MenuUpdateBit::StepDisk;
        settings.MenuOthers = MenuOthersBit::CsvEnable;
        settings.CSVKeys = CSV_ALL_COLUMNS;
        settings.AutoTriggerUpdate = true;
        // Set so that its absence means something: the key must be missing from the file, and the
        // member empty after the next load.
        settings.DeviceSel = QStringLiteral("never stored");
        // selectedFile gives a reference to the member for this file type, so the assignment lands
        // in CustomCallSel, as the check after loading shows. The space in the name has to survive
        // the file too.
        settings.selectedFile(FileType::CustomCall) = QStringLiteral("run me.sh");
        settings.DiskVolLabel = QStringLiteral("Lab\u00e9l");
        EXPECT_TRUE(settings.save());
    }
    const auto ini = read_ini(path);
    EXPECT_FALSE(ini.contains("General/DeviceSel"));
    EXPECT_EQ(ini.value("General/AutoTriggerUpdate"), QStringLiteral("true"));
    EXPECT_EQ(ini.value("General/MenuUpdate"), QString::number(MenuUpdateBit::StepDisk));

    // A second object on the same path must read back what the first one saved, including the
    // letter outside ASCII in the volume label.
    QToolSettings again(q(path));
    again.load();
    EXPECT_EQ(again.MenuUpdate, MenuUpdateBit::StepDisk);
    EXPECT_EQ(again.MenuOthers, MenuOthersBit::CsvEnable);
    EXPECT_EQ(again.CSVKeys, CSV_ALL_COLUMNS);
    EXPECT_TRUE(again.AutoTriggerUpdate);
    EXPECT_TRUE(again.DeviceSel.isEmpty());
    EXPECT_EQ(again.CustomCallSel, QStringLiteral("run me.sh"));
    EXPECT_EQ(again.DiskVolLabel, QStringLiteral("Lab\u00e9l"));
}

// Saving keeps the sections other users of the file wrote in the meantime.
TEST(QToolSettings, SaveKeepsTheOtherSections)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    QToolSettings settings(q(path));
    {
        // Writes through a separate object after settings was constructed. The later save must
        // therefore merge with what the file holds by then and not write back an older picture of
        // it.
        QIni ini(q(path));
        ini.setValue(QStringLiteral("/MP_STATISTIC/Total"), 4);
        EXPECT_TRUE(ini.syncChecked("test"));
    }
    settings.load();
    settings.MenuDump = 1;
    EXPECT_TRUE(settings.save());
    const auto ini = read_ini(path);
    EXPECT_EQ(ini.value("MP_STATISTIC/Total"), QStringLiteral("4"));
    EXPECT_EQ(ini.value("General/MenuDump"), QStringLiteral("1"));
}

TEST(QToolSettings, CopiedWholeIntoTheUpdateJob)
{
    TempDir dir;
    QToolSettings settings(QString::fromStdString(dir.file("t.ini")));
    settings.MenuDump = 1;
    // Values unlike the defaults make the copy visible; a field the copy forgot would keep its
    // initial value in the job.
    settings.TsVersion = 9;
    settings.AutoTriggerUpdate = true;
    settings.DeviceSel = QStringLiteral("d");
    // Each file type gets its own text, "file 0", "file 1" and so on, so two swapped fields are
    // found as well as a missing one.
    for (int t = 0; t < kFileTypeCount; ++t)
        settings.selectedFile(static_cast<FileType>(t)) = QStringLiteral("file %1").arg(t);
    QFwUpdateData job;
    copy_settings_to_job(settings, &job);
    // The order must be that of the FileType values, since the loop below uses the type as index.
    // A new file type needs its entry here, or the loop reads past the end of the array.
    const QString job_files[] = {job.CfgSel, job.FwFlashBinSel, job.FwGoldenBinSel, job.IsoSel,
                                 job.ImgSel, job.PreloadSel,    job.LedSel,         job.CustomCallSel};
    for (int t = 0; t < kFileTypeCount; ++t)
        EXPECT_EQ(job_files[t], QStringLiteral("file %1").arg(t));
    // The settings not touched above must arrive with the defaults of a fresh file.
    EXPECT_EQ(job.MenuUpdate, SettingsDefault::MenuUpdate);
    EXPECT_EQ(job.MenuPG, SettingsDefault::MenuPG);
    EXPECT_EQ(job.MenuView, SettingsDefault::MenuView);
    EXPECT_EQ(job.MenuDump, 1u);
    EXPECT_EQ(job.MenuOthers, 0u);
    EXPECT_EQ(job.CSVKeys, SettingsDefault::CSVKeys);
    EXPECT_EQ(job.TsVersion, 9u);
    EXPECT_TRUE(job.AutoTriggerUpdate);
    EXPECT_EQ(job.DeviceSel, QStringLiteral("d"));
    EXPECT_EQ(job.DiskPartition, QStringLiteral("GPT"));
    EXPECT_EQ(job.DiskFormat, QStringLiteral("exFAT"));
    EXPECT_EQ(job.DiskVolLabel, QStringLiteral("My USB"));
}

TEST(QIni, GroupExistsIsExactAndCaseSensitive)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    // The key UI_LOCKED begins like the section name but is only a key in General. A search by
    // prefix or in the raw text would confuse the two, and "UI_LOC" below tries the shorter
    // prefix.
    write_text(path, "[General]\nUI_LOCKED=1\nTsVersion=2\n\n[UI_LOCK]\nkey=00\n");
    QIni ini(q(path));
    EXPECT_TRUE(ini.groupExists(QStringLiteral("UI_LOCK")));
    EXPECT_FALSE(ini.groupExists(QStringLiteral("ui_lock")));
    EXPECT_FALSE(ini.groupExists(QStringLiteral("UI_LOC")));
    EXPECT_FALSE(ini.groupExists(QStringLiteral("MP_STATISTIC")));
}

// A file that exists but cannot be read: the defaults apply and the file is never
// replaced, neither by the reset rule nor by a save.
TEST(QToolSettings, UnreadableFileIsLeftAlone)
{
    TempDir dir;
    struct Case {
        const char* name;
        std::string path;
    };
    const std::string folder = dir.file("folder.ini");
    fs::create_directories(folder);
    const std::string locked = dir.file("locked.ini");
    // Version 1 would trigger the reset if the file could be read, so an unchanged file shows that
    // the rule is not applied to a file that failed to open.
    write_text(locked, "[General]\nTsVersion=1\nMenuUpdate=5\n");
    fs::permissions(locked, fs::perms::owner_write, fs::perm_options::replace);
    const QByteArray locked_before = read_text(locked);

    // Two ways to fail: a folder in the place of the file, and a file that gives its owner write
    // access only.
    for (const Case& c : {Case{"a folder", folder}, Case{"no read access", locked}}) {
        SCOPED_TRACE(c.name);
        LogCapture log;
        testutil::OrdinaryFileUser user;
        // Permissions do not stop a privileged user. If the file opens all the same, the case
        // cannot be tested and is passed over.
        if (std::string(c.name) == "no read access" && QFile(q(c.path)).open(QIODevice::ReadOnly))
            continue;  // this user reads everything
        QToolSettings settings(q(c.path));
        EXPECT_TRUE(settings.readFailed());
        EXPECT_TRUE(static_cast<const ToolSettingsValues&>(settings) == ToolSettingsValues::defaults());
        settings.MenuUpdate = 1;
        // The locked file does allow its owner to write, so it is the failed read that has to make
        // save refuse; otherwise contents nobody could see would be lost.
        EXPECT_FALSE(settings.save());
        settings.load();
        // load leaves the members alone as well: the 1 set above is still there, neither zeroed
        // nor put back to its default.
        EXPECT_EQ(settings.MenuUpdate, 1u);
        EXPECT_TRUE(log.contains("can't be read"));
    }
    EXPECT_TRUE(fs::is_directory(folder));
    EXPECT_EQ(read_text(locked), locked_before);
}

// A file that cannot be written: the failure is logged and the file stays as it was.
TEST(QToolSettings, WriteFailureIsLoggedAndTheFileKept)
{
    TempDir dir;
    const std::string path = dir.file("t.ini");
    write_text(path, "[General]\nTsVersion=2\nMenuUpdate=5\n");
    const QByteArray before = read_text(path);
    fs::permissions(path,
                    fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read,
                    fs::perm_options::replace);
    // The folder is closed to other users too, because a writer that replaces a file by renaming a
    // new one over it needs write access to the folder and not to the file.
    fs::permissions(dir.path(),
                    fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                        fs::perms::others_exec,
                    fs::perm_options::replace);
    LogCapture log;
    {
        // Lasts to the end of this block. The checks after it, and the save that has to succeed,
        // run with the access the test started with.
        testutil::OrdinaryFileUser user;
        // Append mode asks for write access without truncating, so the probe leaves the contents
        // as they are even if it succeeds.
        if (QFile(q(path)).open(QIODevice::Append))
            GTEST_SKIP() << "this user may write everywhere";
        QToolSettings settings(q(path));
        settings.load();
        settings.MenuUpdate = 7;
        EXPECT_FALSE(settings.save());
        // A fresh file in a folder that cannot be written: the reset rule's write fails.
        QToolSettings fresh(q(dir.file("new.ini")));
        // The defaults are in the members although they could not be written. This failed write
        // and the failed save before it are the two log entries counted below.
        EXPECT_EQ(fresh.MenuUpdate, SettingsDefault::MenuUpdate);
    }
    EXPECT_EQ(read_text(path), before);
    EXPECT_FALSE(fs::exists(dir.file("new.ini")));
    // Pinned as written: the log's readers know a settings file that was not written by
    // this source.
    EXPECT_EQ(log.count("QToolSettings::save"), 2u);
    EXPECT_TRUE(log.contains("can't be written"));
    // Once the file can be written again a save succeeds and says nothing.
    log.clear();
    // The log was cleared just before, so the last check sees only what this load and save report.
    QToolSettings settings(q(path));
    settings.load();
    settings.MenuUpdate = 9;
    EXPECT_TRUE(settings.save());
    EXPECT_EQ(read_ini(path).value("General/MenuUpdate"), QStringLiteral("9"));
    EXPECT_FALSE(log.contains("QToolSettings::save"));
}

}  // namespace
