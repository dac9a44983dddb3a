// The statistic strip, the CSV column dialog and the dump window.
#include <QCheckBox>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTextEdit>
#include <QToolButton>

#include <gtest/gtest.h>

#include <filesystem>

#include "analyse.h"
#include "platform/platform.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "dump.h"
#include "qcsvsettingsdialog.h"
#include "qtoolsettings.h"
#include "ui_analyse.h"
#include "ui_dump.h"
#include "ui_test_util.h"

namespace {

namespace fs = std::filesystem;

// The table has a single row, so the column alone names a counter: 0 total, 1 pass, 2 fail, 3 pass
// rate.
QString cell(analyse& a, int column) { return a.form()->statistic_tableWidget->item(0, column)->text(); }

class Statistic : public ::testing::Test {
protected:
    // Opens the file anew on each call and returns the section's keys as text. A missing section
    // gives an empty map, which is how the tests see that nothing is stored.
    QMap<QString, QString> stored()
    {
        QSettings ini(QStringLiteral("bridgemp.ini"), QSettings::IniFormat);
        QMap<QString, QString> out;
        ini.beginGroup(QStringLiteral("MP_STATISTIC"));
        for (const QString& k : ini.childKeys())
            out.insert(k, ini.value(k).toString());
        return out;
    }
    // The ini file is named without a folder, so it lands in the current one. As a fixture member
    // this is set up before a test creates its first analyse object.
    uitest::ScratchCwd cwd_;
};

TEST_F(Statistic, FormAsBuilt)
{
    analyse a(QStringLiteral("bridgemp"));
    EXPECT_EQ(a.objectName(), QStringLiteral("analyse"));
    // The size is checked before show(), while it is still the one the form was built with.
    EXPECT_EQ(a.size(), QSize(417, 53));
    QTableWidget* table = a.form()->statistic_tableWidget;
    EXPECT_EQ(table->rowCount(), 1);
    EXPECT_EQ(table->verticalHeaderItem(0)->text(), QStringLiteral("#"));
    QStringList headers;
    for (int c = 0; c < table->columnCount(); ++c)
        headers << table->horizontalHeaderItem(c)->text();
    EXPECT_EQ(headers, (QStringList{"Total", "Pass", "Fail", "Pass Rate"}));
    // The literal is N\A with one backslash. It stands for a rate that cannot be computed while
    // the total is 0.
    EXPECT_EQ(cell(a, 3), QStringLiteral("N\\A"));
    EXPECT_EQ(table->item(0, 1)->background().color(), QColor(60, 232, 48));
    EXPECT_EQ(table->item(0, 1)->background().style(), Qt::Dense4Pattern);
    EXPECT_EQ(table->item(0, 2)->background().color(), QColor(255, 52, 52));
    EXPECT_EQ(table->item(0, 3)->background(), QBrush(QColor(240, 240, 240)));
    EXPECT_EQ(table->item(0, 0)->textAlignment(), int(Qt::AlignRight | Qt::AlignVCenter));
    EXPECT_EQ(a.form()->statistic_reset_pushButton->text(), QStringLiteral("Reset"));
    EXPECT_FALSE(a.isRunning()) << "nothing stored before the statistic starts";
    a.show();
    uitest::render_for_review(&a, "statistic");
}

TEST_F(Statistic, CountsPassRateAndReset)
{
    analyse a(QStringLiteral("bridgemp"));
    // The first result also starts the statistic, which was not running after construction. A
    // whole rate is shown without decimals, while 2 of 3 gives two of them, "66.67%".
    a.update_MPtable_result(true);
    EXPECT_EQ(cell(a, 3), QStringLiteral("100%"));
    a.update_MPtable_result(true);
    a.update_MPtable_result(false);
    EXPECT_EQ(cell(a, 0), QStringLiteral("3"));
    EXPECT_EQ(cell(a, 1), QStringLiteral("2"));
    EXPECT_EQ(cell(a, 2), QStringLiteral("1"));
    EXPECT_EQ(cell(a, 3), QStringLiteral("66.67%"));
    EXPECT_TRUE(a.isRunning());
    auto s = stored();
    EXPECT_EQ(s.value("Total"), QStringLiteral("3"));
    EXPECT_EQ(s.value("Pass"), QStringLiteral("2"));
    EXPECT_EQ(s.value("Fail"), QStringLiteral("1"));
    // The file keeps the rate as a fraction, 0.6667 and not 66.67, so the percent form exists only
    // in the table. The tolerance allows for the trip through text and float.
    EXPECT_NEAR(QSettings(QStringLiteral("bridgemp.ini"), QSettings::IniFormat)
                    .value(QStringLiteral("MP_STATISTIC/PassRate"))
                    .toFloat(),
                2.0f / 3, 1e-6);
    a.resize(520, 53);
    uitest::render_for_review(&a, "statistic_counts");

    // A restart with the section present goes on with the counters.
    analyse again(QStringLiteral("bridgemp"));
    // The second object reads the section while the first still exists. It has its own counters,
    // so the reset below is checked on the first one.
    EXPECT_EQ(again.total(), 3u);
    EXPECT_EQ(cell(again, 3), QStringLiteral("66.67%"));

    // Reset sets the counters to 0 but keeps the section, so the stored total is "0" and not
    // missing. It is stop() that removes the section and ends the running state.
    a.form()->statistic_reset_pushButton->click();
    EXPECT_EQ(cell(a, 0), QStringLiteral("0"));
    EXPECT_EQ(cell(a, 1), QStringLiteral("0"));
    EXPECT_EQ(cell(a, 2), QStringLiteral("0"));
    EXPECT_EQ(cell(a, 3), QStringLiteral("N\\A"));
    s = stored();
    EXPECT_EQ(s.value("Total"), QStringLiteral("0"));
    EXPECT_EQ(s.value("Pass"), QStringLiteral("0"));

    a.stop();
    EXPECT_FALSE(a.isRunning());
    EXPECT_TRUE(stored().isEmpty());
}

TEST_F(Statistic, CountersAreUnsignedAndMalformedValuesReadAsZero)
{
    // The total is 2^32 - 1, the highest 32-bit count, which a signed read would not take. The
    // negative count and the word are malformed on purpose.
    uitest::write_file(QStringLiteral("bridgemp.ini"),
                       "[General]\nTsVersion=2\n\n[MP_STATISTIC]\nTotal=4294967295\nPass=4294967290\nFail=-3\n"
                       "PassRate=banana\n");
    analyse a(QStringLiteral("bridgemp"));
    EXPECT_EQ(a.total(), 4294967295u);
    EXPECT_EQ(a.fail(), 0u);
    a.update_MPtable_result(true);
    // Adding one to 4294967295 gives 0. The rate must then fall back to N\A, as there is no total
    // to divide by; the next result counts on from 0 to 1.
    EXPECT_EQ(a.total(), 0u) << "wrapped";
    EXPECT_EQ(cell(a, 3), QStringLiteral("N\\A"));
    a.update_MPtable_result(false);
    EXPECT_EQ(a.total(), 1u);
    EXPECT_EQ(a.fail(), 1u);
}

TEST(QCSVSettingsDialog, KeepsTheHiddenDevicePathBit)
{
    QCSVSettingsDialog dialog;
    EXPECT_EQ(dialog.windowTitle(), QStringLiteral(".CSV Columns"));
    EXPECT_FALSE(dialog.windowFlags() & Qt::WindowContextHelpButtonHint);
    EXPECT_TRUE(dialog.styleSheet().startsWith(QStringLiteral("QDialog { background-color: #")));
    // As built: Date, Product, Serial Number, both versions and three results.
    EXPECT_EQ(dialog.mask(), 0x2u | 0x10 | 0x20 | 0x40 | 0x80 | 0x200 | 0x800 | 0x2000);
    // One entry for each bit from 0x1 to 0x10000, 17 in all, which together make the 0x1FFFF used
    // below. A caption has to stay with its bit, because the mask is what setMask() and mask()
    // exchange.
    const struct {
        quint32 bit;
        const char* caption;
    } columns[] = {
        {0x1, "Device Path"},
        {0x2, "Date"},
        {0x4, "Datetime Start"},
        {0x8, "Datetime End"},
        {0x10, "Product"},
        {0x20, "Serial Number"},
        {0x40, "Read Device FW Version"},
        {0x80, "MP Write FW Version"},
        {0x100, "USB Speed"},
        {0x200, "FW Update Result"},
        {0x400, "LED Update Result"},
        {0x800, "PG Result"},
        {0x1000, "CDROM Result"},
        {0x2000, "Disk Format Result"},
        {0x4000, "Preload File Result"},
        {0x8000, "MBR Result"},
        {0x10000, "Custom Call Result"},
    };
    for (const auto& c : columns) {
        QCheckBox* box = dialog.checkBox(c.bit);
        ASSERT_NE(box, nullptr) << c.caption;
        EXPECT_EQ(box->text(), QString::fromLatin1(c.caption));
        // isHidden() is asked because the dialog is not shown yet: until then isVisible() would be
        // false for all the boxes.
        EXPECT_EQ(box->isHidden(), c.bit == 0x1);
    }
    // 0x2BF2 with the hidden bit is 0x2BF3. The bit must come back although its box cannot be
    // seen, or a round trip through the dialog would drop it.
    dialog.setMask(0x2BF2 | 0x1);
    EXPECT_EQ(dialog.mask(), 0x2BF3u);
    dialog.setMask(0x1FFFF);
    EXPECT_EQ(dialog.mask(), 0x1FFFFu);
    // Clearing has to reach the hidden box too, which the previous mask had set.
    dialog.setMask(0);
    EXPECT_EQ(dialog.mask(), 0u);
    dialog.setMask(0x2BF2);
    dialog.show();
    uitest::render_for_review(&dialog, "csv_dialog");
    // The button is looked up by object name, so renaming it in the form breaks this line with a
    // null pointer.
    dialog.findChild<QPushButton*>(QStringLiteral("close_pushButton"))->click();
    EXPECT_FALSE(dialog.isVisible());
}

FLASH_INF sample_info()
{
    FLASH_INF info;
    info.reset();
    // These lines go into the dump as they are, ahead of the labelled values.
    info.print_lines = {"VID : 0x4C1F", "PRODUCT : \"QX5840\""};
    info.boot_mode = "Flash";
    info.fw_ver = "2.0.16";
    info.fw_date = "2024.05.01";
    info.pkg_type = "PCIE(*)";
    info.uuid = "0011";
    info.force_usb2 = "false";
    return info;
}

TEST(Dump, DeviceBlocksInListOrder)
{
    // The whole block is compared, blank lines included: one after the parameter lines, one after
    // the UUID and three at the end, which separate it from the next device.
    EXPECT_EQ(
        dump_device_block(QStringLiteral("[Port3] : Box #0"), sample_info()),
        QStringLiteral("**************************************************************\nDevice : [Port3] : Box #0\n"
                       "**************************************************************\n"
                       "VID : 0x4C1F\nPRODUCT : \"QX5840\"\n\nBoot Mode : Flash\nFW Ver : 2.0.16\n"
                       "FW Build Date : 2024.05.01\nIC Pkg Type : PCIE(*)\nUUID : 0011\n\n"
                       "Disconn_ForceUSB2 : false\n\n\n\n"));
    Dlist::list list;
    for (const char* name : {"first #0", "second #1"}) {
        Dlist::DEVICE_INF d;
        d.setUserData(Dlist::ROLE_NAME, std::string(name));
        list.push_back(d);
    }
    int queried = 0;
    // The passed function takes the place of the device query, so no device is needed. It must run
    // once for each record.
    const QString text = get_dump_text(&list, [&](Dlist::DEVICE_INF&) {
        ++queried;
        FLASH_INF failed;
        failed.reset();  // a query that read nothing: "n/a" texts, no parameter lines
        return failed;
    });
    EXPECT_EQ(queried, 2);
    EXPECT_LT(text.indexOf(QStringLiteral("Device : first #0")), text.indexOf(QStringLiteral("Device : second #1")));
    // A query that read nothing still yields a block with its placeholders, so a device does not
    // vanish from the dump.
    EXPECT_TRUE(text.contains(QStringLiteral("FW Ver : n/a\n")));
    // A null list gives an empty text.
    EXPECT_TRUE(get_dump_text(nullptr, [](Dlist::DEVICE_INF&) { return FLASH_INF(); }).isEmpty());
}

// The report of a simulated bridge, read by the information query.
TEST(Dump, ReportOfASimulatedBridge)
{
    platform::SimBackend backend;
    // The backend is registered by address, so it must stay alive until it is taken out again
    // below.
    platform::set_backend(&backend);
    auto bridge = std::make_shared<sim::Bridge>(sim::BridgeConfig(), std::make_shared<sim::VirtualClock>());
    const int id = backend.add_bridge(bridge);
    Dlist::list list;
    Dlist::DEVICE_INF d;
    // The path given out by the backend is what ties this record to the simulated bridge.
    d.setUserData(Dlist::ROLE_DRIVE_PATH, backend.path_of(id));
    d.setUserData(Dlist::ROLE_NAME, std::string("[Port1] : Sim Bridge #0"));
    list.push_back(d);
    // Without a second argument the built-in query runs, so the values come from the bridge and
    // not from the test.
    const QString text = get_dump_text(&list);
    // Taken out before the checks, while the backend still exists; otherwise the global pointer
    // would outlive this local object.
    platform::set_backend(nullptr);
    EXPECT_TRUE(text.startsWith(QStringLiteral("*****")));
    EXPECT_TRUE(text.contains(QStringLiteral("Device : [Port1] : Sim Bridge #0\n")));
    // The leading line break makes sure that the label starts a line.
    EXPECT_TRUE(text.contains(QStringLiteral("\nVID : "))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("FW Ver : n/a"))) << text.toStdString();
    EXPECT_TRUE(text.endsWith(QStringLiteral("\n\n\n\n")));
}

TEST(Dump, SavesWholeOrReportsTheFailure)
{
    uitest::ScratchCwd cwd;
    dump window;
    EXPECT_EQ(window.objectName(), QStringLiteral("dump"));
    EXPECT_EQ(window.windowTitle(), QStringLiteral("Dump Device Information"));
    EXPECT_EQ(window.size(), QSize(682, 649));
    // QFont returns the family that was asked for, so this holds even where the font is not
    // installed.
    EXPECT_EQ(window.form()->Dump_textEdit->font().family(), QStringLiteral("Consolas"));
    EXPECT_EQ(window.form()->SaveDump_toolButton->text(), QStringLiteral("..."));
    window.setText(dump_device_block(QStringLiteral("Box #0"), sample_info()));
    window.show();
    uitest::render_for_review(&window, "dump");

    const QString path = cwd.path(QStringLiteral("dump.txt"));
    // Created before the first save, so that a failure box is collected here and its text can be
    // compared.
    uitest::MessageBoxes boxes;
    ASSERT_TRUE(window.saveTo(path));
    QString saved = window.text();
#if defined(_WIN32)
    saved.replace(QStringLiteral("\n"), QStringLiteral("\r\n"));  // a text file of Windows
#endif
    EXPECT_EQ(QString::fromUtf8(uitest::read_file(path)), saved);
    EXPECT_TRUE(boxes.seen().empty());

    // A folder that cannot take the file: the failure box, and the old file stays whole.
    const QString blocked = cwd.path(QStringLiteral("dump.txt/inside.txt"));
    // The parent in this path is dump.txt itself, a file, so nothing can be created below it,
    // whatever rights the user has. The message must name the full path.
    EXPECT_FALSE(window.saveTo(blocked));
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"Save " + blocked.toStdString() + " failed!"});
    // The window's text now differs from the file, so the last check can tell whether a failed
    // save has overwritten the old contents.
    window.setText(QStringLiteral("new text"));
    // The folder's owner keeps full rights, while others may read and enter it but create nothing
    // there.
    fs::permissions(cwd.path().toStdString(), fs::perms::owner_all | fs::perms::others_read | fs::perms::others_exec,
                    fs::perm_options::replace);
    {
        // The inner block limits this object's life: it is gone before the file is read for the
        // last check.
        testutil::OrdinaryFileUser user;
        // Opening for append tests write access without changing the contents. Where the file can
        // be written anyway, the save is not tried, and the old text must still be there at the
        // end.
        if (!QFile(path).open(QIODevice::Append)) {
            // The earlier failure is dropped, so the count of 1 belongs to this save.
            boxes.clear();
            EXPECT_FALSE(window.saveTo(path));
            EXPECT_EQ(boxes.seen().size(), 1u);
        }
    }
    EXPECT_TRUE(QString::fromUtf8(uitest::read_file(path)).startsWith(QStringLiteral("*****")));
}

}  // namespace
