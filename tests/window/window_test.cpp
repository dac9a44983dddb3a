// The main window's own behaviour: rows and view toggles, the action groups, the update-start
// checks with their messages and the settings they save, automatic triggering, the
// running state and the device combo box.
#include <QFile>
#include <QHeaderView>
#include <QLabel>
#include <QScrollBar>
#include <QTreeView>
#include <QSettings>
#include <QStatusBar>

#include <chrono>
#include <filesystem>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "child_process.h"
#include "devicetree.h"
#include "journal.h"
#include "linestatus.h"
#include "qfwupdate.h"
#include "dump.h"
#include "enum_device.h"
#include "qconfsettings.h"
#include "qtoggleswitch.h"
#include "settingsbits.h"
#include "stationid.h"
#include "window_fixture.h"

namespace {

bool shown(QWidget* w) { return w->isVisibleTo(w->window()); }

}  // namespace

TEST_F(WindowTest, FreshStationShowsCfgAndFirmwareRowsOnly)
{
    open();
    window->show();
    const struct {
        QLabel* label;
        QComboBox* box;
        QToolButton* button;
        bool visible;
    } rows[] = {
        {ui->cfg_label, ui->cfg_comboBox, ui->cfg_folder_toolButton, true},
        {ui->binNM_label, ui->bin_normal_comboBox, ui->binNM_folder_toolButton, true},
        {ui->bin_golden_label, ui->bin_golden_comboBox, ui->binGD_folder_toolButton, true},
        {ui->ledbin_label, ui->ledbin_comboBox, ui->ledbin_toolButton, false},
        {ui->iso_label, ui->iso_sel_comboBox, ui->iso_folder_toolButton, false},
        {ui->img_label, ui->img_sel_comboBox, ui->img_folder_toolButton, false},
        {ui->preload_file_label, ui->preload_file_comboBox, ui->preload_file_toolButton, false},
        {ui->customCall_label, ui->customCall_comboBox, ui->customCall_toolButton, false},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(shown(r.label), r.visible) << r.label->text().toStdString();
        EXPECT_EQ(shown(r.box), r.visible) << r.label->text().toStdString();
        EXPECT_EQ(shown(r.button), r.visible) << r.label->text().toStdString();
    }
    for (QAction* step : {ui->actionStep_LED, ui->actionBurn_CDROM, ui->actionWrite_MBR, ui->actionStep_PreloadFiles,
                          ui->actionStep_CustomCall})
        EXPECT_FALSE(step->isVisible()) << step->text().toStdString();
    EXPECT_TRUE(ui->actionStep_PG->isVisible());
    EXPECT_TRUE(ui->actionStep_Fwupdate->isChecked());
    EXPECT_TRUE(ui->actionUpdate_Parallel->isChecked());
    EXPECT_TRUE(ui->actionBinGD->isChecked());
    EXPECT_FALSE(ui->actionView_fwflash->isEnabled());
    EXPECT_FALSE(ui->actionDisconn_Force_USB2->isVisible());
    EXPECT_EQ(ui->actionUpdate->shortcut(), QKeySequence(Qt::Key_F6));
    EXPECT_EQ(ui->device_search_toolButton->shortcut(), QKeySequence(Qt::Key_F5));
    EXPECT_EQ(ui->actionUI_Lock->shortcut(), QKeySequence(Qt::SHIFT + Qt::Key_L));
    EXPECT_TRUE(window->windowTitle().startsWith(QStringLiteral("bridgemp [v")));
    // No devices: the status bar says so, and the update action is usable all the same.
    EXPECT_EQ(window->statusBar()->currentMessage(), QStringLiteral("Device not found."));
    EXPECT_TRUE(ui->actionUpdate->isEnabled());
}

TEST_F(WindowTest, HidingARowHidesItsStepAndUnchecksMediaSteps)
{
    open();
    ui->actionView_iso->setChecked(true);
    EXPECT_TRUE(ui->actionBurn_CDROM->isVisible());
    ui->actionBurn_CDROM->setChecked(true);
    ui->actionView_iso->setChecked(false);
    EXPECT_FALSE(ui->actionBurn_CDROM->isVisible());
    EXPECT_FALSE(ui->actionBurn_CDROM->isChecked());
    ui->actionView_iso->setChecked(true);
    EXPECT_TRUE(ui->actionBurn_CDROM->isVisible());
    EXPECT_FALSE(ui->actionBurn_CDROM->isChecked());

    ui->actionView_ledbin->setChecked(true);
    EXPECT_TRUE(ui->actionStep_LED->isVisible());
    EXPECT_TRUE(ui->ledbin_comboBox->isVisibleTo(window.get()));
    ui->actionView_cfg->setChecked(false);
    EXPECT_FALSE(ui->actionStep_PG->isVisible());
    EXPECT_FALSE(ui->actionStep_Disk->isVisible());
    EXPECT_FALSE(ui->cfg_comboBox->isVisibleTo(window.get()));
}

TEST_F(WindowTest, ActionGroupsAllowOneOrNoneWhereOptional)
{
    open();
    ui->actionView_iso->setChecked(true);
    ui->actionView_img->setChecked(true);
    const struct {
        QAction* a;
        QAction* b;
        bool optional;
    } groups[] = {
        {ui->actionBurn_CDROM, ui->actionWrite_MBR, true}, {ui->actionSerial_inc, ui->actionSerial_barcode, true},
        {ui->actionView_iso, ui->actionView_img, true},    {ui->actionUpdate_Serial, ui->actionUpdate_Parallel, false},
        {ui->actionBinNM, ui->actionBinGD, false},
    };
    for (const auto& g : groups) {
        SCOPED_TRACE(g.a->text().toStdString() + " / " + g.b->text().toStdString());
        g.a->trigger();
        if (!g.a->isChecked())
            g.a->trigger();
        ASSERT_TRUE(g.a->isChecked());
        g.b->trigger();
        EXPECT_TRUE(g.b->isChecked());
        EXPECT_FALSE(g.a->isChecked()) << "both checked";
        g.b->trigger();  // the operator clicks the checked entry again
        EXPECT_EQ(g.b->isChecked(), !g.optional);
        EXPECT_FALSE(g.a->isChecked());
    }
}

TEST_F(WindowTest, StoredWordsRestoreTheMenusAndCaptureWritesThemBack)
{
    // Serial mode, barcode input, LED and ISO rows shown with their steps, CSV on, the
    // mode groups hidden; bits 4-7 of MenuUpdate have no meaning and must survive.
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" +
              QByteArray::number(MenuUpdateBit::HideModeGroups | MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepLed |
                                 MenuUpdateBit::StepCdrom | 0xF0) +
              "\nMenuPG=" + QByteArray::number(MenuPGBit::SerialBarcode) +
              "\nMenuView=" + QByteArray::number(MenuViewBit::FwFlash | MenuViewBit::LedBin | MenuViewBit::Iso) +
              "\nMenuOthers=2\nCSVKeys=3\n");
    open();
    EXPECT_TRUE(ui->actionUpdate_Serial->isChecked());
    EXPECT_TRUE(ui->actionBinNM->isChecked());
    EXPECT_FALSE(ui->actionUpdate_Serial->isVisible());
    EXPECT_FALSE(ui->actionBinGD->isVisible());
    EXPECT_TRUE(ui->actionStep_LED->isChecked());
    EXPECT_TRUE(ui->actionStep_LED->isVisible());
    EXPECT_TRUE(ui->actionBurn_CDROM->isChecked());
    EXPECT_FALSE(ui->actionStep_PG->isChecked());
    EXPECT_FALSE(ui->menuPG_Setting->menuAction()->isVisible());
    EXPECT_TRUE(ui->actionSerial_barcode->isChecked());
    EXPECT_FALSE(ui->actionSerial_inc->isChecked());
    EXPECT_TRUE(ui->actionCSV_enable->isChecked());
    EXPECT_FALSE(ui->actionView_fwgolden->isChecked());
    EXPECT_FALSE(window->autoIndicator()->isVisibleTo(window.get()));

    ui->actionWrite_UUID->setChecked(true);
    ui->actionView_iso->setChecked(false);
    window.reset();  // the window saves its state when it goes
    QSettings s(cwd.path("bridgemp.ini"), QSettings::IniFormat);
    EXPECT_EQ(s.value("MenuUpdate").toUInt(),
              MenuUpdateBit::HideModeGroups | MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepLed | 0xF0u);
    EXPECT_EQ(s.value("MenuPG").toUInt(), MenuPGBit::SerialBarcode | MenuPGBit::WriteUuid);
    EXPECT_EQ(s.value("MenuView").toUInt(), MenuViewBit::FwFlash | MenuViewBit::LedBin);
    EXPECT_EQ(s.value("MenuOthers").toUInt(), MenuOthersBit::CsvEnable);
    EXPECT_EQ(s.value("CSVKeys").toUInt(), 3u);
}

TEST_F(WindowTest, MalformedSettingsReadAsDefaultsOfTheirType)
{
    write_ini("[General]\nTsVersion=2\nMenuUpdate=lots\nMenuView=0x\nCSVKeys=\xff\xfe\nAutoTriggerUpdate=maybe\n");
    open();
    // Unreadable words read as 0: every file row hidden, serial update, no steps.
    EXPECT_FALSE(ui->bin_normal_comboBox->isVisibleTo(window.get()));
    EXPECT_TRUE(ui->actionUpdate_Serial->isChecked());
    EXPECT_FALSE(ui->actionStep_Fwupdate->isChecked());
    EXPECT_FALSE(window->autoIndicator()->isChecked());
}

TEST_F(WindowTest, UpdateWithoutDeviceFailsFirstAndSavesNothing)
{
    open();
    auto requests = catch_update_requests();
    ui->actionStep_LED->setChecked(true);
    const QByteArray before = ini();
    uitest::MessageBoxes boxes;
    ui->actionUpdate->trigger();
    ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
    EXPECT_EQ(boxes.texts(), std::vector<std::string>{"No device to update_start."});
    EXPECT_EQ(boxes.seen().front().title, QStringLiteral("Failure"));
    EXPECT_EQ(ini(), before);
    EXPECT_EQ(requests->count(), 0);
    EXPECT_TRUE(ui->actionUpdate->isEnabled());
}

TEST_F(WindowTest, UpdateChecksEveryStepsFileInOrder)
{
    plug(1);
    // The preload row lists the folders beside an existing file, so it stays empty until
    // a folder appears there.
    QDir().mkpath(cwd.path("preload"));
    uitest::write_file(cwd.path("preload/marker.txt"), "x");
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" + QByteArray::number(SettingsDefault::MenuUpdate | 0xFF00u) +
              "\nMenuPG=262400\nMenuView=446\n" + "PreloadSel=preload/marker.txt\n");
    open();
    auto requests = catch_update_requests();
    // Every row shown but the image row (the ISO and image rows share an at-most-one
    // group, as do Burn CDROM and Write MBR): the CD-ROM image is checked here, the MBR
    // image in the next test.
    ui->actionBurn_CDROM->setChecked(true);
    ASSERT_EQ(window->selection().size(), 1u);

    const struct {
        const char* message;
        QComboBox* box;
        std::function<void()> provide;
    } steps[] = {
        {"No firmware bin file.", ui->bin_normal_comboBox, [&] { make_normal_image(); }},
        {"No golden bin file.", ui->bin_golden_comboBox, [&] { make_golden_image(); }},
        {"No LED binary file.", ui->ledbin_comboBox, [&] { make_led_image(); }},
        {"No configure file.", ui->cfg_comboBox, [&] { make_cfg(); }},
        {"No iso file to burn.", ui->iso_sel_comboBox, [&] { uitest::write_file(cwd.path("disc.iso"), "iso"); }},
        {"No preload folder is selected.", ui->preload_file_comboBox,
         [&] { QDir().mkpath(cwd.path("preload/files")); }},
        {"No custom call executable is selected.", ui->customCall_comboBox,
         [&] {
             // A program of this system (the tests' own), as the selector lists programs.
             const std::string program =
                 testutil::test_program_as(std::filesystem::u8path(cwd.path(QString()).toStdString()), "call");
             std::filesystem::rename(std::filesystem::u8path(program),
                                     std::filesystem::u8path(cwd.path("call.exe").toStdString()));
         }},
    };
    bool first = true;
    for (const auto& step : steps) {
        SCOPED_TRACE(step.message);
        uitest::MessageBoxes boxes;
        window->activateWindow();
        window->on_actionUpdate_triggered();
        ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{step.message});
        EXPECT_EQ(boxes.seen().front().title, QStringLiteral("Warning"));
        EXPECT_EQ(window->focusWidget(), step.box);
        EXPECT_EQ(requests->count(), 0);
        if (first) {
            // A missing file stops the start, but the state was captured before.
            QSettings s(cwd.path("bridgemp.ini"), QSettings::IniFormat);
            EXPECT_EQ(s.value("MenuUpdate").toUInt() & 0xFF00u, 0xDF00u);
            EXPECT_EQ(s.value("MenuView").toUInt(), 446u);
            first = false;
        }
        step.provide();
        search_files();
        ASSERT_FALSE(step.box->currentText().isEmpty()) << "the row did not list the new input";
    }
    uitest::MessageBoxes boxes;
    window->on_actionUpdate_triggered();
    EXPECT_TRUE(boxes.seen().empty()) << (boxes.texts().empty() ? std::string() : boxes.texts().front());
    ASSERT_EQ(requests->count(), 1);
    const QFwUpdateData job = requests->at(0).at(1).value<QFwUpdateData>();
    EXPECT_EQ(job.MenuUpdate & 0xFF00u, 0xDF00u);
    EXPECT_EQ(QDir::cleanPath(job.FwFlashBinSel), QStringLiteral("normal-1.5.0.bin"));
    EXPECT_EQ(QDir::cleanPath(job.FwGoldenBinSel), QStringLiteral("gdfw/golden-1.2.0.bin"));
    EXPECT_EQ(QDir::cleanPath(job.CustomCallSel), QStringLiteral("call.exe"));
    EXPECT_EQ(job.panel.product, QStringLiteral("Test SSD"));
    // Locked until the controller answers: the controls are off.
    EXPECT_TRUE(window->Button_isLocked());
    EXPECT_FALSE(ui->actionUpdate->isEnabled());
}

// The window checks every image whole before it asks for an update: a firmware image cut
// short after the file selector listed it is refused with its reason, and nothing starts.
TEST_F(WindowTest, ABrokenImageIsRefusedBeforeTheUpdateStarts)
{
    plug(1);
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" + QByteArray::number(MenuUpdateBit::StepFwUpdate) +
              "\nMenuPG=262400\nMenuView=" + QByteArray::number(MenuViewBit::Cfg | MenuViewBit::FwFlash) + "\n");
    open();
    auto requests = catch_update_requests();
    make_normal_image();
    search_files();
    ASSERT_FALSE(ui->bin_normal_comboBox->currentText().isEmpty());
    QFile image(cwd.path("normal-1.5.0.bin"));
    ASSERT_TRUE(image.resize(image.size() - 16));

    uitest::MessageBoxes boxes;
    window->on_actionUpdate_triggered();
    ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_NE(boxes.texts().front().find("is cut short"), std::string::npos) << boxes.texts().front();
    EXPECT_EQ(requests->count(), 0);
    EXPECT_FALSE(window->Button_isLocked());
}

// The station journal beside the settings takes every unit's record: one that is no
// journal stops the start with its message and stays as it was.
TEST_F(WindowTest, AJournalThatCannotBeUsedStopsTheStart)
{
    plug(1);
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" + QByteArray::number(MenuUpdateBit::StepFwUpdate) +
              "\nMenuPG=262400\nMenuView=" + QByteArray::number(MenuViewBit::Cfg | MenuViewBit::FwFlash) + "\n");
    open();
    auto requests = catch_update_requests();
    make_normal_image();
    search_files();
    uitest::write_file(cwd.path("bridgemp.db"), "not a journal");

    uitest::MessageBoxes boxes;
    window->on_actionUpdate_triggered();
    ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
    ASSERT_EQ(boxes.texts().size(), 1u);
    EXPECT_NE(boxes.texts().front().find("is no journal"), std::string::npos) << boxes.texts().front();
    EXPECT_EQ(requests->count(), 0);
    QFile journal(cwd.path("bridgemp.db"));
    ASSERT_TRUE(journal.open(QIODevice::ReadOnly));
    EXPECT_EQ(journal.readAll(), QByteArray("not a journal"));
}

// Beside the statistic the window says whether the station works alone or on a line; on
// a line that does not answer, a run that needs new serials does not start.
TEST_F(WindowTest, ALineThatDoesNotAnswerStopsARunThatNeedsSerials)
{
    plug(1);
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" + QByteArray::number(MenuUpdateBit::StepPG) +
              "\nMenuPG=262400\nMenuView=" + QByteArray::number(MenuViewBit::Cfg | MenuViewBit::FwFlash) + "\n");
    open();
    ASSERT_NE(window->lineStatus(), nullptr);
    EXPECT_EQ(window->lineStatus()->text(), QStringLiteral("Works alone: serials from the cfg"));
    window.reset();

    // Port 1 of this machine: nothing listens there.
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" + QByteArray::number(MenuUpdateBit::StepPG) +
              "\nMenuPG=262400\nMenuView=" + QByteArray::number(MenuViewBit::Cfg | MenuViewBit::FwFlash) +
              "\n[Line]\nDatabase=postgresql://bridgemp@127.0.0.1:1/line\n");
    open();
    auto requests = catch_update_requests();
    make_normal_image();
    make_cfg();
    search_files();
    ASSERT_TRUE(uitest::wait_for([&] { return window->lineStatus()->text().endsWith("does not answer"); }, 15000))
        << window->lineStatus()->text().toStdString();
    EXPECT_TRUE(window->lineStatus()->text().contains("127.0.0.1:1"));
    // The label names the station's id on the line, the one kept beside the journal.
    const QString id = read_station_id(Journal::default_path());
    ASSERT_EQ(id.size(), 16);
    EXPECT_EQ(window->lineStatus()->station_id(), id);
    EXPECT_TRUE(window->lineStatus()->text().contains(QStringLiteral("(station %1)").arg(id)))
        << window->lineStatus()->text().toStdString();
    uitest::MessageBoxes boxes;
    window->on_actionUpdate_triggered();
    ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
    EXPECT_NE(boxes.texts().front().find("The line database does not answer"), std::string::npos)
        << boxes.texts().front();
    EXPECT_EQ(requests->count(), 0);
}

// A unit whose record the journal did not take: the status bar says so, in red.
TEST_F(WindowTest, AJournalThatMissesARecordIsShownInTheStatusBar)
{
    open();
    const QString text = QStringLiteral("The journal \"./bridgemp.db\" cannot be opened: disk full The unit's "
                                        "record is not kept.");
    emit window->controller()->journal_failed(text);
    ASSERT_TRUE(uitest::wait_for([&] { return window->statusBar()->currentMessage() == text; }))
        << window->statusBar()->currentMessage().toStdString();
    EXPECT_TRUE(window->statusBar()->styleSheet().contains("red"));
}

TEST_F(WindowTest, MbrImageGoldenModeAndDiskOnlyChecks)
{
    plug(1);
    write_ini("[General]\nTsVersion=2\nMenuUpdate=" +
              QByteArray::number(MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepMbr) + "\nMenuPG=262400\nMenuView=" +
              QByteArray::number(MenuViewBit::Cfg | MenuViewBit::FwFlash | MenuViewBit::Img) + "\n");
    open();
    auto requests = catch_update_requests();
    make_normal_image();
    search_files();
    {
        // Normal binary mode: the empty golden row does not matter; the MBR image does.
        uitest::MessageBoxes boxes;
        window->on_actionUpdate_triggered();
        ASSERT_TRUE(uitest::wait_for([&] { return !boxes.seen().empty(); }));
        EXPECT_EQ(boxes.texts(), std::vector<std::string>{"No image file to write."});
    }
    // Only the disk format among the steps: nothing to select.
    ui->actionStep_Fwupdate->setChecked(false);
    ui->actionWrite_MBR->setChecked(false);
    ui->actionStep_Disk->setChecked(true);
    uitest::MessageBoxes boxes;
    window->on_actionUpdate_triggered();
    EXPECT_TRUE(boxes.seen().empty());
    EXPECT_EQ(requests->count(), 1);
}

TEST_F(WindowTest, StartWhileLockedDoesNothingAndRepeatsStartOnce)
{
    plug(1);
    make_firmware_inputs();
    open();
    auto requests = catch_update_requests();
    // A search or query runs: F6 and a scan change nothing.
    window->Button_setLock(true);
    window->on_actionUpdate_triggered();
    emit window->pgPanel()->trigger_autoUpdate();
    EXPECT_EQ(requests->count(), 0);
    window->Button_Unlock();
    // Auto-repeat: the second press comes before the controller has said "started".
    window->on_actionUpdate_triggered();
    window->on_actionUpdate_triggered();
    EXPECT_EQ(requests->count(), 1);
    EXPECT_TRUE(window->Button_isLocked());
}

TEST_F(WindowTest, UiLockNeverFreesTheControlsWhileBusy)
{
    open();
    window->UI_lock(true);
    EXPECT_FALSE(ui->cfg_comboBox->isEnabled());
    EXPECT_TRUE(ui->device_search_toolButton->isEnabled());
    window->search_device_prepare();  // a search starts
    window->UI_lock(false);
    EXPECT_TRUE(ui->cfg_comboBox->isEnabled());
    EXPECT_FALSE(ui->device_search_toolButton->isEnabled());
    EXPECT_FALSE(ui->actionUpdate->isEnabled());
    window->UI_lock(true);
    window->UI_lock(false);
    EXPECT_FALSE(ui->actionUpdate->isEnabled());
    window->Button_Unlock();
    EXPECT_TRUE(ui->actionUpdate->isEnabled());
}

TEST_F(WindowTest, AutomaticTriggeringFollowsBarcodeModeAndStoredFlag)
{
    plug(1);
    make_firmware_inputs();
    write_ini("[General]\nTsVersion=2\nMenuUpdate=1283\nMenuPG=" + QByteArray::number(MenuPGBit::SerialBarcode) +
              "\nMenuView=14\nAutoTriggerUpdate=true\n");
    open();
    auto requests = catch_update_requests();
    EXPECT_TRUE(window->autoIndicator()->isVisibleTo(window.get()));
    EXPECT_TRUE(window->autoIndicator()->isChecked());
    EXPECT_TRUE(window->autoTriggerConnected());

    ui->actionSerial_barcode->setChecked(false);
    EXPECT_FALSE(window->autoTriggerConnected());
    emit window->pgPanel()->trigger_autoUpdate();
    EXPECT_EQ(requests->count(), 0);

    ui->actionSerial_barcode->setChecked(true);
    EXPECT_TRUE(window->autoTriggerConnected());
    emit window->pgPanel()->trigger_autoUpdate();
    EXPECT_EQ(requests->count(), 1);
}

TEST_F(WindowTest, WithoutStoredFlagABarcodeNeverStartsAnUpdate)
{
    plug(1);
    write_ini("[General]\nTsVersion=2\nMenuUpdate=1283\nMenuPG=" + QByteArray::number(MenuPGBit::SerialBarcode) +
              "\nMenuView=14\n");
    open();
    auto requests = catch_update_requests();
    EXPECT_FALSE(window->autoIndicator()->isVisibleTo(window.get()));
    EXPECT_FALSE(window->autoTriggerConnected());
    emit window->pgPanel()->trigger_autoUpdate();
    EXPECT_EQ(requests->count(), 0);
}

TEST_F(WindowTest, TwoDevicesStartAtAllDevices)
{
    plug(2);
    open();
    ASSERT_EQ(ui->device_select_comboBox->count(), 3);
    EXPECT_EQ(ui->device_select_comboBox->currentIndex(), 0);
    EXPECT_EQ(ui->device_select_comboBox->currentText(), QStringLiteral("All Devices"));
    ASSERT_EQ(window->selection().size(), 2u);
    EXPECT_NE(window->selection()[0], window->selection()[1]);
    ui->device_select_comboBox->setCurrentIndex(2);
    ASSERT_EQ(window->selection().size(), 1u);
    EXPECT_EQ(window->selection()[0], &(*window->deviceList())[1]);
}

TEST_F(WindowTest, FilledRowsWidenTheirColumns)
{
    plug(1);
    open();
    ASSERT_EQ(window->deviceList()->size(), 1u);
    QModelIndex row;
    ASSERT_TRUE((*window->deviceList())[0].userData(Dlist::ROLE_TREE_INDEX, &row));
    FLASH_INF info;
    info.reset();
    info.ic_model = "An IC model text far wider than the column has been so far";
    const int needed = ui->treeView->fontMetrics().horizontalAdvance(QString::fromStdString(info.ic_model));
    ASSERT_LT(ui->treeView->columnWidth(DeviceTree::ColIcModel), needed);
    window->treeView_update_FlashInfo(row, info);
    // The fit follows once the events at hand are handled.
    EXPECT_TRUE(uitest::wait_for([&] { return ui->treeView->columnWidth(DeviceTree::ColIcModel) >= needed; }, 2000));
}

// The volume notifications started for an update with the preload step are the ones
// stopped when it has finished, whatever "Preload Files" reads by then; an update that
// started none stops none.
TEST_F(WindowTest, VolumeNotificationsOfAnUpdateEndWithIt)
{
    plug(1);
    open();
    ENUM_DEVICE* enumerator = window->enumerator();
    ASSERT_EQ(enumerator->notifyMask(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM);
    QSignalSpy stops(enumerator, &ENUM_DEVICE::send_stop_notify);
    ui->actionView_preload->setChecked(true);

    ui->actionStep_PreloadFiles->setChecked(true);
    window->qfwupdate_started();
    EXPECT_EQ(enumerator->notifyMask(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM | DEVNOTIFY_VOLUME);
    ui->actionStep_PreloadFiles->setChecked(false);  // changed in the menu while it runs
    window->qfwupdate_finished();
    EXPECT_EQ(enumerator->notifyMask(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM);
    ASSERT_EQ(stops.count(), 1);
    EXPECT_EQ(stops.at(0).at(0).value<uint32_t>(), DEVNOTIFY_VOLUME);
    ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 2000));

    window->qfwupdate_started();
    EXPECT_EQ(enumerator->notifyMask(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM);
    ui->actionStep_PreloadFiles->setChecked(true);
    window->qfwupdate_finished();
    EXPECT_EQ(enumerator->notifyMask(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM);
    EXPECT_EQ(stops.count(), 1) << "nothing was started for this update";
    ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 2000));
}

// Dump > Show Device Info reads the devices off the GUI thread: with a device held by
// another thread (an update worker) the action returns at once, and the window shows the
// device's report once the device is free. Before, the query waited on the GUI thread for
// the device's lock, gave up and showed "n/a".
TEST_F(WindowTest, DumpNeverWaitsOnTheGuiThreadForAHeldDevice)
{
    plug(1);
    open();
    ASSERT_EQ(window->deviceList()->size(), 1u);
    const std::string path = (*window->deviceList())[0].userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string());
    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool returned = false;
    std::thread worker([&] {
        Dlist::DEVICE_INF own;
        own.setUserData(Dlist::ROLE_DRIVE_PATH, path);
        Dlist::DeviceHold hold(own);
        std::unique_lock<std::mutex> lock(m);
        held = hold.ok();
        cv.notify_all();
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return returned; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
    }
    ui->actionDevice_Inf->trigger();
    const bool shown_at_once = window->dumpWindow()->isVisible();
    const bool reading = window->dumpReading();
    {
        std::lock_guard<std::mutex> lock(m);
        returned = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_FALSE(shown_at_once) << "the dump was read on the GUI thread";
    EXPECT_TRUE(reading);
    ui->actionDevice_Inf->trigger();  // a second request while the first reads adds nothing
    ASSERT_TRUE(uitest::wait_for([&] { return window->dumpWindow()->isVisible(); }, 30000));
    EXPECT_FALSE(window->dumpReading());
    const QString text = window->dumpWindow()->text();
    EXPECT_EQ(text.count(QStringLiteral("Device : ")), 1);
    EXPECT_TRUE(text.contains(QStringLiteral("FW Ver : "))) << text.toStdString();
    EXPECT_FALSE(text.contains(QStringLiteral("FW Ver : n/a"))) << text.toStdString();
    window->dumpWindow()->close();
}

// The window's default size fits a 1920 x 1080 screen (and a smaller one), and the tree
// keeps the identity columns ("Boot", "Speed", "Serial No.") in view without sideways
// scrolling: with eight bridges (some behind a hub) and a long failure reason in every
// row, the reason column gives way to them down to its narrowest. The width is chosen
// from the columns' own widths, so the rule holds whatever the fonts measure.
TEST_F(WindowTest, IdentityColumnsStayInViewBesideTheFailureReasons)
{
    const QRect full_hd(0, 0, 1920, 1040);  // the free area of a 1920 x 1080 screen
    const QSize size = MainWindow::defaultSize(full_hd);
    EXPECT_LE(size.width(), full_hd.width());
    EXPECT_LE(size.height(), full_hd.height());
    EXPECT_GE(size.width(), 1800);
    const QSize small = MainWindow::defaultSize(QRect(0, 0, 1280, 720));
    EXPECT_LE(small.width(), 1280);
    EXPECT_LE(small.height(), 720);

    plug(8);
    open();
    ASSERT_EQ(window->deviceList()->size(), 8u);
    const QString reason = QStringLiteral("Update normal fw failed. (code: -5) ").repeated(3);
    for (Dlist::DEVICE_INF& device : *window->deviceList()) {
        QModelIndex row;
        ASSERT_TRUE(device.userData(Dlist::ROLE_TREE_INDEX, &row));
        DeviceTree::showResult(window->treeModel(), row, false, reason);
    }
    QTreeView* tree = ui->treeView;
    QHeaderView* header = tree->header();
    window->resize(size);
    QApplication::processEvents();
    // What the columns up to "Serial No." need beside a progress bar and the narrowest
    // reason; the window is made just that much wider than it.
    int needed = 120 + DeviceTree::kReasonMinWidth;
    for (int v = 0; v <= header->visualIndex(DeviceTree::ColSerial); ++v) {
        const int c = header->logicalIndex(v);
        if (c != DeviceTree::ColProgress && c != DeviceTree::ColReason)
            needed += header->sectionSize(c);
    }
    window->resize(window->width() + (needed + 40 - tree->viewport()->width()), window->height());
    QApplication::processEvents();
    ASSERT_GE(tree->viewport()->width(), needed);
    EXPECT_EQ(tree->horizontalScrollBar()->value(), 0);
    EXPECT_GE(header->sectionSize(DeviceTree::ColReason), DeviceTree::kReasonMinWidth);
    EXPECT_LT(header->sectionSize(DeviceTree::ColReason), DeviceTree::kReasonMaxWidth) << "the reason gave way";
    for (int column : {DeviceTree::ColBoot, DeviceTree::ColSpeed, DeviceTree::ColSerial}) {
        SCOPED_TRACE(header->model()->headerData(column, Qt::Horizontal).toString().toStdString());
        EXPECT_GT(header->sectionSize(column), 0);
        EXPECT_GE(header->sectionViewportPosition(column), 0);
        EXPECT_LE(header->sectionViewportPosition(column) + header->sectionSize(column), tree->viewport()->width());
    }
}

// The window keeps its geometry in the ini file when it closes and comes back with it.
TEST_F(WindowTest, WindowGeometryIsKeptAcrossRestarts)
{
    open();
    window->resize(1300, 900);
    QApplication::processEvents();
    window.reset();
    EXPECT_FALSE(QSettings(cwd.path("bridgemp.ini"), QSettings::IniFormat)
                     .value(MainWindow::geometryKey())
                     .toByteArray()
                     .isEmpty());
    open();
    EXPECT_EQ(window->size(), QSize(1300, 900));
}
