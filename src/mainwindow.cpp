#include "mainwindow.h"

#include <QActionGroup>
#include <QComboBox>
#include <QCoreApplication>
#include <QFileInfo>
#include <QHBoxLayout>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QGuiApplication>
#include <QResizeEvent>
#include <QScreen>
#include <QSettings>
#include <QSignalBlocker>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QStyledItemDelegate>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUrl>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "analyse.h"
#include "appresources.h"
#include "bridge/logger.h"
#include "devicetree.h"
#include "dump.h"
#include "enum_device.h"
#include "journal.h"
#include "linestatus.h"
#include "logfile.h"
#include "precheck.h"
#include "productionsteps.h"
#include "qini.h"
#include "qconfsettings.h"
#include "qcsvsettingsdialog.h"
#include "qdirfilter.h"
#include "qfwupdate.h"
#include "qmsgbox.h"
#include "qtoggleswitch.h"
#include "qtoolsettings.h"
#include "quilock.h"
#include "settingsbits.h"
#include "treestyledelegate.h"
#include "ui_mainwindow.h"
#include "updatesession.h"

namespace {

void set_bit(quint32& word, quint32 bit, bool on) { word = on ? (word | bit) : (word & ~bit); }

}  // namespace

MainWindow::MainWindow(const QString& applicationName, QWidget* parent)
    : QMainWindow(parent), ui(new Ui::MainWindow), application_name_(applicationName)
{
    init_app_resources();
    buildWidgets();
    setUpFileScanner();
    setUpSession();
    connectSignals();
    restoreUiState();
    restoreWindowGeometry();
    evaluateAutoTrigger(ui->actionSerial_barcode->isChecked(), auto_switch_->isChecked());
    startUp();
}

void MainWindow::buildWidgets()
{
    // The settings store, the statistic, dump and CSV windows, then the form.
    settings_ = new QToolSettings(QToolSettings::iniFileName(application_name_), this);
    analyse_ = new analyse(application_name_, this);
    analyse_->hide();
    dump_ = new dump();
    csv_dialog_ = new QCSVSettingsDialog(this);
    ui->setupUi(this);

    // Title and style sheet (a sheet that cannot be read leaves the default style).
    setWindowTitle(QStringLiteral("%1 %2").arg(application_name_, QString::fromLatin1(kVersionTag)));
    const QString sheet = read_style_sheet(style_sheet_resource(style_sheet_platform_key()));
    if (!sheet.isEmpty())
        setStyleSheet(sheet);

    // PG panel, action groups, section captions, menu-bar corner, tool bar, UI lock.
    pg_ = new QConfSettings(this);
    ui->gridLayout->addWidget(pg_, 0, 1);
    ui->GroupUpdateMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupBinMode->setExclusionPolicy(QActionGroup::ExclusionPolicy::Exclusive);
    ui->GroupDoIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->GroupSerial->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    ui->GroupViewIsoImg->setExclusionPolicy(QActionGroup::ExclusionPolicy::ExclusiveOptional);
    for (QAction* section : {ui->actionUpdate_Mode, ui->actionUpdate_From, ui->actionUpdate_Steps})
        section->setSeparator(true);
    ui->actionDisconn_Force_USB2->setVisible(false);

    auto* corner = new QWidget(ui->menuBar);
    auto* corner_layout = new QHBoxLayout(corner);
    corner_layout->setContentsMargins(0, 0, 6, 0);
    corner_layout->setSpacing(0);
    auto_switch_ = new QToggleSwitch(corner);
    corner_layout->addWidget(auto_switch_);
    ui->menuBar->setCornerWidget(corner, Qt::TopRightCorner);

    auto* spacer = new QLabel(ui->toolBar);
    spacer->setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Preferred);
    ui->toolBar->addWidget(spacer);
    auto* logo = new QLabel(ui->toolBar);
    logo->setObjectName(QStringLiteral("logo_label"));
    show_logo(logo);
    ui->toolBar->addWidget(logo);

    uilock_ =
        new QUilock(QToolSettings::iniFileName(application_name_), ui->actionUI_Lock, ui->actionEdit_UILock_Password);

    // A delegate of its own for each selector, so the style sheet reaches the popup items;
    // the device tree.
    for (int t = 0; t < kFileTypeCount; ++t) {
        QComboBox* box = fileRow(static_cast<FileType>(t)).comboBox;
        box->setItemDelegate(new QStyledItemDelegate(box));
    }
    ui->device_select_comboBox->setItemDelegate(new QStyledItemDelegate(ui->device_select_comboBox));
    model_ = new QStandardItemModel(this);
    delegate_ = new TreeStyleDelegate(this);
    DeviceTree::setup(ui->treeView, model_, delegate_);
}

void MainWindow::setUpFileScanner()
{
    dirfilter_ = new QDirFilter(this);
    for (int t = 0; t < kFileTypeCount; ++t)
        dirfilter_->registerComboBox(static_cast<FileType>(t), fileRow(static_cast<FileType>(t)).comboBox);
    connect(this, &MainWindow::search_QDir_files, dirfilter_, &QDirFilter::search_files);
    connect(dirfilter_, &QDirFilter::filelist_ready, this, &MainWindow::comboBox_filelist_ready);
    connect(this, &MainWindow::enable_qdirfilter_fileWatcher, dirfilter_, &QDirFilter::on_fileWatcher_set_Enabled);
}

void MainWindow::setUpSession()
{
    // The enumerator (automatic search off until the first search) and the update
    // session: the controller on its worker thread, the enumerator's arrivals reaching it.
    Dlist::register_meta_types();
    register_qfwupdatedata_meta_type();
    register_filetype_metatypes();
    qRegisterMetaType<QFileInfo>("QFileInfo");
    qRegisterMetaType<QFileInfoList>("QFileInfoList");
    qRegisterMetaType<QModelIndex>("QModelIndex");
    enum_ = new ENUM_DEVICE(nullptr, true, true, model_);
    // Every unit's record goes to the station journal beside the settings; on a line, to
    // the line database too, which also issues the serials.
    UpdateSession::Limits limits;
    limits.journal_path = Journal::default_path();
    {
        const QSettings ini(settings_->fileName(), QSettings::IniFormat);
        limits.line_db = ini.value(QStringLiteral("Line/Database")).toString().trimmed();
        limits.station = ini.value(QStringLiteral("Line/Station")).toString().trimmed();
    }
    session_ = new UpdateSession(enum_, limits);
    line_status_ = new LineStatus(this);
    statusBar()->addPermanentWidget(line_status_);
    line_status_->set_address(limits.line_db);
    QAction* line_action = ui->menuOthers->addAction(QStringLiteral("Line Database..."));
    line_action->setObjectName(QStringLiteral("actionLine_database"));
    connect(line_action, &QAction::triggered, this, &MainWindow::chooseLineDatabase);
    fwupdate_ = session_->controller();
}

void MainWindow::connectSignals()
{
    // The window's requests to the enumerator, the PG panel and the controller, and their
    // answers.
    connect(this, &MainWindow::searchDevice_triggered, enum_, &ENUM_DEVICE::on_searchDevice_triggered);
    connect(this, &MainWindow::autoSearch_setEnabled, enum_, &ENUM_DEVICE::on_autoSearch_setEnabled);
    connect(this, &MainWindow::cfg_changed, pg_, &QConfSettings::qconfFile_cfg_changed);
    connect(this, &MainWindow::cfg_saved, pg_, &QConfSettings::qconfFile_cfg_saved);
    connect(this, &MainWindow::clear_serialNum, pg_, &QConfSettings::clear_serialNum);
    connect(this, &MainWindow::start_update, fwupdate_, &QFwUpdate::Start_FwUpdate_Thread, Qt::QueuedConnection);
    connect(this, &MainWindow::start_query, fwupdate_, &QFwUpdate::Start_QuiryDVInf_Thread, Qt::QueuedConnection);
    connect(enum_, &ENUM_DEVICE::send_search_prepare, this, &MainWindow::search_device_prepare);
    connect(enum_, &ENUM_DEVICE::diskList_isReady, this, &MainWindow::search_device_finished);
    connect(fwupdate_, &QFwUpdate::Qidx_Flash_Info, this, &MainWindow::treeView_update_FlashInfo, Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::QuiryInfo_finished, this, &MainWindow::quiry_FlashInfo_finished,
            Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::Update_status, this, &MainWindow::Update_FW_status_for_statistic,
            Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::send_qfwupdate_started, this, &MainWindow::qfwupdate_started, Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::send_qfwupdate_finished, this, &MainWindow::qfwupdate_finished,
            Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::Update_progress, this, &MainWindow::receive_update_progress, Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::Update_status_text, this, &MainWindow::receive_update_status, Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::journal_failed, this, &MainWindow::receive_journal_failure, Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::send_operation_refused, this, &MainWindow::receive_operation_refused,
            Qt::QueuedConnection);
    connect(fwupdate_, &QFwUpdate::Update_device_result, this, &MainWindow::receive_device_result,
            Qt::QueuedConnection);
    connect(uilock_, &QUilock::send_UI_lock, this, &MainWindow::UI_lock);
}

void MainWindow::startUp()
{
    // The first search.
    emit autoSearch_setEnabled(true);
    search_device_prepare();
    emit searchDevice_triggered();

    // A statistic that was running at exit runs on.
    if (analyse_->isRunning())
        ui->actionMP_Analyse->setChecked(true);
    emit ui->actionMP_Analyse->triggered(ui->actionMP_Analyse->isChecked());

    // The stored lock.
    uilock_->startUp();
}

MainWindow::~MainWindow()
{
    captureUiState();
    saveWindowGeometry();
    // The controller and its workers go first: no worker runs on the enumerator's records
    // when they go.
    delete session_;
    session_ = nullptr;
    fwupdate_ = nullptr;
    if (dump_read_)
        dump_read_->wait();
    delete enum_;
    enum_ = nullptr;
    delete uilock_;
    delete dump_;
    delete ui;
}

MainWindow::FileRow MainWindow::fileRow(FileType type) const
{
    switch (type) {
    case FileType::Cfg:
        return {ui->cfg_label, ui->cfg_comboBox, ui->cfg_folder_toolButton};
    case FileType::BinNormal:
        return {ui->binNM_label, ui->bin_normal_comboBox, ui->binNM_folder_toolButton};
    case FileType::BinGolden:
        return {ui->bin_golden_label, ui->bin_golden_comboBox, ui->binGD_folder_toolButton};
    case FileType::Iso:
        return {ui->iso_label, ui->iso_sel_comboBox, ui->iso_folder_toolButton};
    case FileType::Img:
        return {ui->img_label, ui->img_sel_comboBox, ui->img_folder_toolButton};
    case FileType::Preload:
        return {ui->preload_file_label, ui->preload_file_comboBox, ui->preload_file_toolButton};
    case FileType::LedBin:
        return {ui->ledbin_label, ui->ledbin_comboBox, ui->ledbin_toolButton};
    case FileType::CustomCall:
        return {ui->customCall_label, ui->customCall_comboBox, ui->customCall_toolButton};
    }
    return {ui->cfg_label, ui->cfg_comboBox, ui->cfg_folder_toolButton};
}

QAction* MainWindow::stepAction(quint32 step) const
{
    switch (step) {
    case MenuUpdateBit::StepFwUpdate:
        return ui->actionStep_Fwupdate;
    case MenuUpdateBit::StepLed:
        return ui->actionStep_LED;
    case MenuUpdateBit::StepPG:
        return ui->actionStep_PG;
    case MenuUpdateBit::StepCdrom:
        return ui->actionBurn_CDROM;
    case MenuUpdateBit::StepDisk:
        return ui->actionStep_Disk;
    case MenuUpdateBit::StepMbr:
        return ui->actionWrite_MBR;
    case MenuUpdateBit::StepPreload:
        return ui->actionStep_PreloadFiles;
    case MenuUpdateBit::StepCustomCall:
        return ui->actionStep_CustomCall;
    }
    return nullptr;
}

quint32 MainWindow::chosenSteps() const
{
    quint32 bits = 0;
    set_bit(bits, MenuUpdateBit::Golden, ui->actionBinGD->isChecked());
    for (const ProductionStep& step : kProductionSteps)
        if (QAction* action = stepAction(step.bits))
            set_bit(bits, step.step, action->isChecked());
    return bits;
}

// ---- Settings ------------------------------------------------------------------------

// Every step bit of MenuUpdate has its action in the map below.
static_assert(kUpdateSteps == (MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepLed | MenuUpdateBit::StepPG |
                               MenuUpdateBit::StepCdrom | MenuUpdateBit::StepDisk | MenuUpdateBit::StepMbr |
                               MenuUpdateBit::StepPreload | MenuUpdateBit::StepCustomCall),
              "a step of the step table without its action in MainWindow::uiBits");

std::vector<MainWindow::UiBit> MainWindow::uiBits() const
{
    using K = UiBit::Kind;
    // In the order restoreUiState applies them: the checks, then the actions shown with a
    // file row, the menus, and last the View toggles (which show or hide their rows' step
    // actions once more).
    return {
        {K::Checked, ui->actionUpdate_Parallel, &QToolSettings::MenuUpdate, MenuUpdateBit::Parallel,
         ui->actionUpdate_Serial},
        {K::Checked, ui->actionBinGD, &QToolSettings::MenuUpdate, MenuUpdateBit::Golden, ui->actionBinNM},
        {K::Checked, ui->actionStep_Fwupdate, &QToolSettings::MenuUpdate, MenuUpdateBit::StepFwUpdate},
        {K::Checked, ui->actionStep_PG, &QToolSettings::MenuUpdate, MenuUpdateBit::StepPG},
        {K::Checked, ui->actionStep_Disk, &QToolSettings::MenuUpdate, MenuUpdateBit::StepDisk},
        {K::Checked, ui->actionBurn_CDROM, &QToolSettings::MenuUpdate, MenuUpdateBit::StepCdrom},
        {K::Checked, ui->actionWrite_MBR, &QToolSettings::MenuUpdate, MenuUpdateBit::StepMbr},
        {K::Checked, ui->actionStep_PreloadFiles, &QToolSettings::MenuUpdate, MenuUpdateBit::StepPreload},
        {K::Checked, ui->actionStep_LED, &QToolSettings::MenuUpdate, MenuUpdateBit::StepLed},
        {K::Checked, ui->actionStep_CustomCall, &QToolSettings::MenuUpdate, MenuUpdateBit::StepCustomCall},
        {K::Checked, ui->actionSerial_inc, &QToolSettings::MenuPG, MenuPGBit::SerialInc},
        {K::Checked, ui->actionSerial_barcode, &QToolSettings::MenuPG, MenuPGBit::SerialBarcode},
        {K::Checked, ui->actionWrite_UUID, &QToolSettings::MenuPG, MenuPGBit::WriteUuid},
        {K::Checked, ui->actionDisconn_Force_USB2, &QToolSettings::MenuPG, MenuPGBit::DisconnForceUsb2},
        {K::Checked, ui->actionForce_Disconn, &QToolSettings::MenuPG, MenuPGBit::ForceDisconn},
        {K::Checked, ui->actionCSV_enable, &QToolSettings::MenuOthers, MenuOthersBit::CsvEnable},
        // The steps whose file row is hidden are hidden with it.
        {K::ShownWithRow, ui->actionStep_PG, &QToolSettings::MenuView, MenuViewBit::Cfg},
        {K::ShownWithRow, ui->actionStep_Disk, &QToolSettings::MenuView, MenuViewBit::Cfg},
        {K::ShownWithRow, ui->actionBurn_CDROM, &QToolSettings::MenuView, MenuViewBit::Iso},
        {K::ShownWithRow, ui->actionWrite_MBR, &QToolSettings::MenuView, MenuViewBit::Img},
        {K::ShownWithRow, ui->actionStep_PreloadFiles, &QToolSettings::MenuView, MenuViewBit::Preload},
        {K::ShownWithRow, ui->actionStep_LED, &QToolSettings::MenuView, MenuViewBit::LedBin},
        {K::ShownWithRow, ui->actionStep_CustomCall, &QToolSettings::MenuView, MenuViewBit::CustomCall},
        {K::ShownWithRow, ui->menuPG_Setting->menuAction(), &QToolSettings::MenuView, MenuViewBit::Cfg},
        {K::MenuHidden, ui->menuView->menuAction(), &QToolSettings::MenuView, MenuViewBit::HideMenu},
        {K::MenuHidden, ui->menuDump->menuAction(), &QToolSettings::MenuDump, MenuDumpBit::HideMenu},
        {K::MenuHidden, ui->menuOthers->menuAction(), &QToolSettings::MenuOthers, MenuOthersBit::HideMenu},
        {K::RowToggle, ui->actionView_cfg, &QToolSettings::MenuView, MenuViewBit::Cfg},
        {K::RowToggle, ui->actionView_fwflash, &QToolSettings::MenuView, MenuViewBit::FwFlash},
        {K::RowToggle, ui->actionView_fwgolden, &QToolSettings::MenuView, MenuViewBit::FwGolden},
        {K::RowToggle, ui->actionView_ledbin, &QToolSettings::MenuView, MenuViewBit::LedBin},
        {K::RowToggle, ui->actionView_iso, &QToolSettings::MenuView, MenuViewBit::Iso},
        {K::RowToggle, ui->actionView_img, &QToolSettings::MenuView, MenuViewBit::Img},
        {K::RowToggle, ui->actionView_preload, &QToolSettings::MenuView, MenuViewBit::Preload},
        {K::RowToggle, ui->actionView_customcall, &QToolSettings::MenuView, MenuViewBit::CustomCall},
    };
}

void MainWindow::restoreUiState()
{
    settings_->load();
    const QToolSettings& s = *settings_;

    const bool groups_shown = !(s.MenuUpdate & MenuUpdateBit::HideModeGroups);
    ui->GroupUpdateMode->setVisible(groups_shown);
    ui->GroupBinMode->setVisible(groups_shown);
    for (const UiBit& b : uiBits()) {
        const bool set = (s.*b.word & b.bit) != 0;
        switch (b.kind) {
        case UiBit::Kind::Checked:
            b.action->setChecked(set);
            if (b.opposite)
                b.opposite->setChecked(!set);
            break;
        case UiBit::Kind::ShownWithRow:
            b.action->setVisible(set);
            break;
        case UiBit::Kind::MenuHidden:
            b.action->setVisible(!set);
            break;
        case UiBit::Kind::RowToggle:
            // Every row runs its view toggle with the stored bit, whatever the action shows now.
            emit b.action->toggled(set);
            break;
        }
    }

    csv_dialog_->setMask(s.CSVKeys);
    auto_switch_->setVisible(s.AutoTriggerUpdate);
    auto_switch_->setChecked(s.AutoTriggerUpdate);

    for (int t = 0; t < kFileTypeCount; ++t)
        dirfilter_->restoreSelection(static_cast<FileType>(t), s.selectedFile(static_cast<FileType>(t)));
    pg_->partitionComboBox()->setCurrentText(s.DiskPartition);
    pg_->formatComboBox()->setCurrentText(s.DiskFormat);
    pg_->volumeLabelEdit()->setText(s.DiskVolLabel);
}

QSize MainWindow::defaultSize(const QRect& available)
{
    // The selectors and the PG panel take the upper part; the tree's columns up to
    // "Serial No." need about 1800 pixels with a station's names and a failure's reason in
    // them (the reason column gives way to them when they need more).
    const QSize wanted(1900, 940);
    return wanted.boundedTo(available.size());
}

QString MainWindow::geometryKey() { return QStringLiteral("Window/geometry"); }

void MainWindow::restoreWindowGeometry()
{
    const QByteArray stored = settings_->value(geometryKey()).toByteArray();
    if (!stored.isEmpty() && restoreGeometry(stored))
        return;
    const QScreen* screen = QGuiApplication::primaryScreen();
    const QRect available = screen ? screen->availableGeometry() : QRect(0, 0, 1920, 1040);
    const QSize size = defaultSize(available);
    resize(size);
    move(available.center() - QPoint(size.width() / 2, size.height() / 2));
}

BRIDGEMP_LOG_SOURCE(kSaveWindowGeometrySource, "MainWindow::saveWindowGeometry");
void MainWindow::saveWindowGeometry()
{
    if (settings_->readFailed())
        return;  // an ini that could not be read is never written
    const QByteArray geometry = saveGeometry();
    write_settings_file(
        settings_->fileName(), [&](QSettings& out) { out.setValue(geometryKey(), geometry); },
        kSaveWindowGeometrySource);
}

void MainWindow::captureUiState()
{
    settings_->load();
    QToolSettings& s = *settings_;
    // Bits without a meaning stay as they were read.
    set_bit(s.MenuUpdate, MenuUpdateBit::HideModeGroups, !ui->GroupUpdateMode->isVisible());
    for (const UiBit& b : uiBits()) {
        switch (b.kind) {
        case UiBit::Kind::Checked:
        case UiBit::Kind::RowToggle:
            set_bit(s.*b.word, b.bit, b.action->isChecked());
            break;
        case UiBit::Kind::MenuHidden:
            set_bit(s.*b.word, b.bit, !b.action->isVisible());
            break;
        case UiBit::Kind::ShownWithRow:
            break;  // follows the View toggles, kept by them
        }
    }

    s.CSVKeys = csv_dialog_->mask();
    s.AutoTriggerUpdate = auto_switch_->isChecked();
    for (int t = 0; t < kFileTypeCount; ++t)
        s.selectedFile(static_cast<FileType>(t)) = dirfilter_->selectedPath(static_cast<FileType>(t));
    s.DiskPartition = pg_->partitionComboBox()->currentText();
    s.DiskFormat = pg_->formatComboBox()->currentText();
    s.DiskVolLabel = pg_->volumeLabelEdit()->text();
    s.save();
}

// ---- Update start --------------------------------------------------------------------

// The check's lines name the update action that asks for it.
BRIDGEMP_LOG_SOURCE(kUpdateCheckSource, "MainWindow::on_actionUpdate_triggered");
bool MainWindow::checkParameters()
{
    if (selection_.empty()) {
        QMsgBox::failure(QStringLiteral("No device to update_start."));
        return false;
    }
    captureUiState();

    // The steps of the job as the actions show them: each selected step's file row must
    // hold a file, checked in the order of the step table; each file that passed is named
    // in the log (the golden image whenever the firmware step is checked).
    const quint32 chosen = chosenSteps();
    for (const ProductionStep& step : kProductionSteps) {
        if (!step.needs_file() || !(chosen & step.step))
            continue;
        QComboBox* box = fileRow(*step.file).comboBox;
        if (step.selected(chosen) && box->currentText().isEmpty()) {
            QMsgBox::warning(QString::fromLatin1(step.missing));
            box->setFocus();
            return false;
        }
        // The panel writes its fields into the cfg the engine then programs.
        if (*step.file == FileType::Cfg)
            emit cfg_saved(comboFilePath(box));
        LOG_AT(LOG_INFO, kUpdateCheckSource, "%s: %s", step.file_label, box->currentText().toUtf8().constData());
    }
    return true;
}

void MainWindow::on_actionUpdate_triggered()
{
    // F6 auto-repeat or a bar-code scan can come again before the controller has said
    // "started"; while the controls are locked (search, query or update) nothing starts.
    if (Button_isLocked() || updateRunning())
        return;
    QFwUpdateData fwdata;
    if (!checkParameters())
        return;
    copy_settings_to_job(*settings_, &fwdata);
    fwdata.panel = pg_->values();
    // Every image the job will write or boot from, whole and suited to each selected
    // bridge, the journal and the line, before any bridge is touched. The flash size is
    // the one the file selectors read already; none is read here.
    QVector<PrecheckBridge> bridges;
    for (Dlist::DEVICE_INF* device : selection_) {
        if (device)
            bridges.push_back(precheck_bridge(*device));
    }
    StationOptions station;
    station.journal_path = Journal::default_path();
    LineState line;
    if (line_status_->on_line())
        line.kind = line_status_->answers() ? LineState::Answers : LineState::Silent;
    const PrecheckAnswer answer = precheck_run(fwdata, bridges, station, line);
    switch (answer.kind) {
    case PrecheckAnswer::Good:
        break;
    case PrecheckAnswer::Files:
    case PrecheckAnswer::Bridge:
        QMsgBox::warning(answer.message);
        return;
    case PrecheckAnswer::Line:
        QMsgBox::failure(answer.message);
        line_status_->check();
        return;
    case PrecheckAnswer::Journal:
        QMsgBox::failure(answer.message);
        return;
    }
    // Locked before the request leaves, so that a second request cannot follow it.
    update_requested_ = true;
    Button_setLock(true);
    update_devices_ = selection_;
    requested_steps_ = fwdata.MenuUpdate;
    emit start_update(selection_, fwdata);
}

// ---- Device search and query ---------------------------------------------------------

void MainWindow::search_device_prepare()
{
    Button_setLock(true);
    update_devices_.clear();
    ui->device_select_comboBox->clear();
    model_->removeRows(0, model_->rowCount());
    device_list_ = nullptr;
}

void MainWindow::search_device_finished(Dlist::list* _pDiskList)
{
    device_list_ = _pDiskList;
    Dlist::DLIST_SEL devices;
    if (device_list_) {
        for (Dlist::DEVICE_INF& device : *device_list_) {
            DeviceTree::addRowCells(model_, device);
            devices.push_back(&device);
        }
    }
    fitTree();
    emit start_query(devices);
}

void MainWindow::quiry_FlashInfo_finished()
{
    show_device_combo();
    emit clear_serialNum(ui->actionSerial_barcode->isChecked());
    Button_Unlock();
}

void MainWindow::show_device_combo()
{
    statusBar()->clearMessage();
    statusBar()->setStyleSheet(QString());
    bool filled;
    {
        // The selection changes once, after the whole list is in the box.
        const QSignalBlocker blocker(ui->device_select_comboBox);
        ui->device_select_comboBox->clear();
        filled = DeviceTree::fillDeviceCombo(ui->device_select_comboBox, device_list_);
    }
    if (!filled) {
        statusBar()->setStyleSheet(QStringLiteral("color: red"));
        statusBar()->showMessage(QStringLiteral("Device not found."));
    }
    on_device_select_comboBox_currentIndexChanged(ui->device_select_comboBox->currentIndex());
}

void MainWindow::treeView_update_FlashInfo(QModelIndex CurIdx, FLASH_INF FlashInf)
{
    if (DeviceTree::fillRow(device_list_, CurIdx, FlashInf, ui->device_select_comboBox)) {
        DeviceTree::fitToRow(ui->treeView, CurIdx);
        arrangeColumns();
    }
}

void MainWindow::receive_update_progress(int, QModelIndex row, qint64 value, qint64 maximum)
{
    if (!row.isValid() || row.model() != model_)
        return;
    const QModelIndex cell = row.sibling(row.row(), DeviceTree::ColProgress);
    model_->setData(cell, QVariant::fromValue<qlonglong>(value), Qt::UserRole);
    model_->setData(cell, QVariant::fromValue<qlonglong>(maximum), Qt::UserRole + 1);
}

void MainWindow::receive_update_status(int, QModelIndex row, QString text)
{
    if (!row.isValid() || row.model() != model_)
        return;
    // A row that waits for its turn has no result yet: the reason of an earlier FAIL goes.
    if (text == QLatin1String("WAITING"))
        DeviceTree::clearResult(model_, row);
    model_->setData(row.sibling(row.row(), DeviceTree::ColStatus), text, Qt::DisplayRole);
}

void MainWindow::receive_device_result(UpdateDeviceResult result)
{
    if (result.device < 0 || result.device >= static_cast<int>(update_devices_.size()))
        return;
    const Dlist::DEVICE_INF* device = update_devices_[static_cast<size_t>(result.device)];
    QModelIndex row;
    if (!device || !device->userData(Dlist::ROLE_TREE_INDEX, &row))
        return;
    DeviceTree::showResult(model_, row, result.pass, result.reason);
    scheduleReasonFit();
}

void MainWindow::on_device_search_toolButton_clicked()
{
    search_device_prepare();
    emit searchDevice_triggered();
}

BRIDGEMP_LOG_SOURCE(kDeviceChoiceSource, "MainWindow::on_device_select_comboBox_currentIndexChanged");
void MainWindow::on_device_select_comboBox_currentIndexChanged(int index)
{
    selection_.clear();
    const QVariant data = ui->device_select_comboBox->itemData(index, Qt::UserRole);
    if (data.canConvert<Dlist::DLIST_SEL>())
        selection_ = data.value<Dlist::DLIST_SEL>();
    LOG_AT(LOG_INFO, kDeviceChoiceSource, "%s", "Search_files_all start");
    requestFileSearch();
    LOG_AT(LOG_INFO, kDeviceChoiceSource, "%s", "Search_files_all finish");
}

void MainWindow::requestFileSearch()
{
    QVector<FileType> types{FileType::Cfg, FileType::BinNormal, FileType::BinGolden, FileType::LedBin};
    if (ui->actionView_img->isChecked())
        types.push_back(FileType::Img);
    if (ui->actionView_iso->isChecked())
        types.push_back(FileType::Iso);
    if (ui->actionView_preload->isChecked())
        types.push_back(FileType::Preload);
    if (ui->actionView_customcall->isChecked())
        types.push_back(FileType::CustomCall);
    emit search_QDir_files(selection_, types);
}

// ---- File rows -----------------------------------------------------------------------

void MainWindow::comboBox_filelist_ready(QComboBox*, int) { QCoreApplication::sendPostedEvents(dirfilter_); }

QString MainWindow::comboFilePath(QComboBox* box) const
{
    const QVariant data = box->currentData(Qt::UserRole);
    if (!data.canConvert<QFileInfo>())
        return QString();
    const QFileInfo info = data.value<QFileInfo>();
    return info.filePath().isEmpty() ? QString() : info.absoluteFilePath();
}

void MainWindow::on_cfg_comboBox_currentTextChanged(const QString&)
{
    emit cfg_changed(comboFilePath(ui->cfg_comboBox), comboFilePath(ui->bin_normal_comboBox),
                     ui->actionSerial_barcode->isChecked());
}

void MainWindow::on_bin_normal_comboBox_currentTextChanged(const QString& text)
{
    on_cfg_comboBox_currentTextChanged(text);
}

void MainWindow::chooseDirectory(FileType type)
{
    dirfilter_->chooseDirectory(type);
    emit search_QDir_files(selection_, {type});
}

void MainWindow::on_cfg_folder_toolButton_clicked() { chooseDirectory(FileType::Cfg); }
void MainWindow::on_binNM_folder_toolButton_clicked() { chooseDirectory(FileType::BinNormal); }
void MainWindow::on_binGD_folder_toolButton_clicked() { chooseDirectory(FileType::BinGolden); }
void MainWindow::on_iso_folder_toolButton_clicked() { chooseDirectory(FileType::Iso); }
void MainWindow::on_img_folder_toolButton_clicked() { chooseDirectory(FileType::Img); }
void MainWindow::on_preload_file_toolButton_clicked() { chooseDirectory(FileType::Preload); }
void MainWindow::on_ledbin_toolButton_clicked() { chooseDirectory(FileType::LedBin); }
void MainWindow::on_customCall_toolButton_clicked() { chooseDirectory(FileType::CustomCall); }

// ---- View toggles --------------------------------------------------------------------

void MainWindow::showFileRow(QAction* viewAction, FileType type, bool visible)
{
    viewAction->setChecked(visible);
    const FileRow row = fileRow(type);
    row.label->setVisible(visible);
    row.comboBox->setVisible(visible);
    row.button->setVisible(visible);
}

void MainWindow::on_actionView_cfg_toggled(bool visible)
{
    showFileRow(ui->actionView_cfg, FileType::Cfg, visible);
    ui->actionStep_PG->setVisible(visible);
    ui->actionStep_Disk->setVisible(visible);
}

void MainWindow::on_actionView_fwflash_toggled(bool visible)
{
    showFileRow(ui->actionView_fwflash, FileType::BinNormal, visible);
}

void MainWindow::on_actionView_fwgolden_toggled(bool visible)
{
    showFileRow(ui->actionView_fwgolden, FileType::BinGolden, visible);
}

void MainWindow::on_actionView_ledbin_toggled(bool visible)
{
    showFileRow(ui->actionView_ledbin, FileType::LedBin, visible);
    ui->actionStep_LED->setVisible(visible);
}

void MainWindow::on_actionView_iso_toggled(bool visible)
{
    showFileRow(ui->actionView_iso, FileType::Iso, visible);
    ui->actionBurn_CDROM->setVisible(visible);
    if (!visible)
        ui->actionBurn_CDROM->setChecked(false);
}

void MainWindow::on_actionView_img_toggled(bool visible)
{
    showFileRow(ui->actionView_img, FileType::Img, visible);
    ui->actionWrite_MBR->setVisible(visible);
    if (!visible)
        ui->actionWrite_MBR->setChecked(false);
}

void MainWindow::on_actionView_preload_toggled(bool visible)
{
    showFileRow(ui->actionView_preload, FileType::Preload, visible);
    ui->actionStep_PreloadFiles->setVisible(visible);
}

void MainWindow::on_actionView_customcall_toggled(bool visible)
{
    showFileRow(ui->actionView_customcall, FileType::CustomCall, visible);
    ui->actionStep_CustomCall->setVisible(visible);
}

// ---- Running state -------------------------------------------------------------------

void MainWindow::Button_setLock(bool lock)
{
    controls_locked_ = lock;
    ui->actionUpdate->setEnabled(!lock);
    ui->device_search_toolButton->setEnabled(!lock);
    emit autoSearch_setEnabled(!lock);
}

BRIDGEMP_LOG_SOURCE(kButtonUnlockSource, "MainWindow::Button_Unlock");
void MainWindow::Button_Unlock()
{
    controls_locked_ = false;
    ui->actionUpdate->setEnabled(true);
    ui->device_search_toolButton->setEnabled(true);
    emit autoSearch_setEnabled(true);
    LOG_AT(LOG_INFO, kButtonUnlockSource, "%s", "QueryDVInf finished.");
}

bool MainWindow::Button_isLocked() const { return !ui->device_search_toolButton->isEnabled(); }

void MainWindow::qfwupdate_started()
{
    // The preload step of the job that starts (the menu may read otherwise by now) waits
    // for volume arrivals.
    const bool preload =
        update_requested_ ? (requested_steps_ & MenuUpdateBit::StepPreload) : ui->actionStep_PreloadFiles->isChecked();
    update_requested_ = false;
    update_running_ = true;
    Button_setLock(true);
    if (preload && !(update_notify_kinds_ & DEVNOTIFY_VOLUME)) {
        update_notify_kinds_ |= DEVNOTIFY_VOLUME;
        enum_->start_device_notify(DEVNOTIFY_VOLUME);
    }
    emit enable_qdirfilter_fileWatcher(false);
}

void MainWindow::qfwupdate_finished()
{
    update_running_ = false;
    // The update may have advanced the serial number in the cfg: the panel reads it again.
    emit ui->cfg_comboBox->currentTextChanged(ui->cfg_comboBox->currentText());
    emit enable_qdirfilter_fileWatcher(true);
    // What was started for this update is stopped, whatever the menu reads now.
    if (update_notify_kinds_) {
        enum_->stop_device_notify(update_notify_kinds_);
        update_notify_kinds_ = 0;
    }
    QTimer::singleShot(100, this, &MainWindow::Button_Unlock);
}

void MainWindow::receive_operation_refused()
{
    // The controller was still busy and started nothing; the request this window locked
    // its controls for will not be answered.
    if (!update_requested_)
        return;
    update_requested_ = false;
    QTimer::singleShot(100, this, &MainWindow::Button_Unlock);
}

void MainWindow::receive_journal_failure(QString text)
{
    statusBar()->setStyleSheet(QStringLiteral("color: red"));
    statusBar()->showMessage(text);
}

void MainWindow::Update_FW_status_for_statistic(bool pass)
{
    if (ui->actionMP_Analyse->isChecked())
        analyse_->update_MPtable_result(pass);
}

// ---- Automatic triggering, UI lock ----------------------------------------------------

void MainWindow::evaluateAutoTrigger(bool barcode, bool indicator)
{
    const bool on = barcode && indicator;
    if (on && !auto_trigger_)
        auto_trigger_ = connect(pg_, &QConfSettings::trigger_autoUpdate, this, &MainWindow::on_actionUpdate_triggered);
    else if (!on && auto_trigger_) {
        disconnect(auto_trigger_);
        auto_trigger_ = QMetaObject::Connection();
    }
}

void MainWindow::on_actionSerial_barcode_toggled(bool checked)
{
    evaluateAutoTrigger(checked, auto_switch_->isChecked());
    emit clear_serialNum(checked);
}

void MainWindow::UI_lock(bool lock)
{
    QList<QWidget*> widgets = ui->main1Widget->findChildren<QWidget*>();
    widgets += ui->menuBar->findChildren<QWidget*>();
    uilock_->applyLock(lock, widgets, ui->actionUI_Lock);
    // Unlocking gives the setup back, never the search and update controls while a
    // search, query or update runs.
    if (controls_locked_ || updateRunning()) {
        ui->actionUpdate->setEnabled(false);
        ui->device_search_toolButton->setEnabled(false);
    }
}

void MainWindow::on_actionUI_Lock_triggered(bool locked)
{
    if (locked)
        UI_lock(true);
    else
        uilock_->showUnlockPage();
}

void MainWindow::on_actionEdit_UILock_Password_triggered() { uilock_->showPasswordPage(); }

void MainWindow::on_actionSave_settings_toggled() {}

// ---- Dump, statistic, CSV ------------------------------------------------------------

void MainWindow::on_actionDevice_Inf_triggered()
{
    if (dump_->isVisible() || dump_read_)
        return;
    // The devices are queried on a thread of their own: a device that an update worker
    // holds would otherwise hold the window up to the device lock's time limit.
    std::vector<DumpDevice> devices;
    if (device_list_) {
        for (const Dlist::DEVICE_INF& device : *device_list_) {
            devices.emplace_back(device.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()),
                                 device.userDataOr<std::string>(Dlist::ROLE_NAME, std::string()));
        }
    }
    auto text = std::make_shared<QString>();
    QThread* reader = QThread::create([devices, text] { *text = read_dump_text(devices); });
    reader->setObjectName(QStringLiteral("dump read"));
    reader->setParent(this);
    connect(reader, &QThread::finished, this, [this, reader, text] {
        reader->deleteLater();
        dump_read_ = nullptr;
        dump_->setText(*text);
        dump_->show();
    });
    dump_read_ = reader;
    reader->start();
}

void MainWindow::on_actionMP_Analyse_triggered()
{
    if (ui->actionMP_Analyse->isChecked()) {
        ui->actionMP_Analyse->setText(QStringLiteral("Stop MP Statistic"));
        ui->actionMP_Analyse->setIcon(QIcon(QStringLiteral(":/icon_src/up-chevron32.png")));
        ui->gridLayout->addWidget(analyse_, 1, 0);
        analyse_->setFixedHeight(53);
        analyse_->show();
        if (!analyse_->isRunning())
            analyse_->refresh(true);
    } else {
        ui->actionMP_Analyse->setText(QStringLiteral("Start MP Statistic"));
        ui->actionMP_Analyse->setIcon(QIcon(QStringLiteral(":/icon_src/down-chevron32.png")));
        ui->gridLayout->removeWidget(analyse_);
        analyse_->hide();
        analyse_->stop();
    }
}

void MainWindow::on_actionCSV_settings_triggered() { csv_dialog_->show(); }

void MainWindow::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    fitTree();
}

void MainWindow::scheduleReasonFit()
{
    if (fit_pending_)
        return;
    fit_pending_ = true;
    QTimer::singleShot(0, this, [this] {
        fit_pending_ = false;
        DeviceTree::fitReason(ui->treeView);
        arrangeColumns();
    });
}

void MainWindow::fitTree()
{
    DeviceTree::fit(ui->treeView);
    arrangeColumns();
}

void MainWindow::arrangeColumns()
{
    constexpr int kProgressWidth = 120;
    QHeaderView* header = ui->treeView->header();
    const int viewport = ui->treeView->viewport()->width();
    // The reason column gives way first: it keeps the columns up to the unit's identity
    // ("Serial No.") in view, down to its narrowest; the tool tip holds the whole reason.
    int up_to_serial = kProgressWidth;
    for (int v = 0; v <= header->visualIndex(DeviceTree::ColSerial); ++v) {
        const int c = header->logicalIndex(v);
        if (c != DeviceTree::ColProgress && c != DeviceTree::ColReason && !header->isSectionHidden(c))
            up_to_serial += header->sectionSize(c);
    }
    const int reason_room = std::max(viewport - up_to_serial, DeviceTree::kReasonMinWidth);
    if (header->sectionSize(DeviceTree::ColReason) > reason_room)
        header->resizeSection(DeviceTree::ColReason, reason_room);
    // The progress column stretches into the room the other columns leave. When they leave
    // less than a readable progress bar needs, the column keeps that width and the view
    // scrolls sideways instead of squeezing the bar to a sliver.
    int others = 0;
    for (int c = 0; c < header->count(); ++c) {
        if (c != DeviceTree::ColProgress && !header->isSectionHidden(c))
            others += header->sectionSize(c);
    }
    if (viewport - others < kProgressWidth) {
        header->setSectionResizeMode(DeviceTree::ColProgress, QHeaderView::Fixed);
        header->resizeSection(DeviceTree::ColProgress, kProgressWidth);
    } else {
        header->setSectionResizeMode(DeviceTree::ColProgress, QHeaderView::Stretch);
    }
}

BRIDGEMP_LOG_SOURCE(kChooseLineDatabaseSource, "MainWindow::chooseLineDatabase");
void MainWindow::chooseLineDatabase()
{
    bool ok = false;
    const QString where =
        QInputDialog::getText(
            this, QStringLiteral("Line Database"),
            QStringLiteral("The line database: postgresql://host:port/database or service=NAME.\n"
                           "Empty: the station works alone. Passwords belong in PostgreSQL's password file."),
            QLineEdit::Normal, line_status_->address(), &ok)
            .trimmed();
    if (!ok)
        return;
    if (where.contains(QLatin1Char('@')) && QUrl(where).password().size() > 0) {
        QMsgBox::warning(
            QStringLiteral("The address holds a password; keep it in PostgreSQL's password file or service "
                           "file instead."));
        return;
    }
    if (!write_settings_file(
            settings_->fileName(), [&](QSettings& out) { out.setValue(QStringLiteral("Line/Database"), where); },
            kChooseLineDatabaseSource))
        return;
    line_status_->set_address(where);
    QMetaObject::invokeMethod(
        fwupdate_, [c = fwupdate_, where] { c->set_line_db(where); }, Qt::QueuedConnection);
}
