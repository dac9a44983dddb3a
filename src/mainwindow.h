// MainWindow: the operator's window. It lays out the file selectors, the PG panel and the
// device tree, carries every menu action, and turns what the operator does into requests
// to the parts that do the work: the device enumerator (searches, hot-plug), the update
// controller on the window's worker thread (queries and updates), the file scanner, the
// settings store, the PG panel, the UI lock and the statistic, dump and CSV windows.
//
// Every slot runs on the GUI thread. The controller and its workers never touch the tree
// model: progress, maximum and status texts arrive as queued values and the window puts
// them into the cells; the rows of a search are inserted by the enumerator on the GUI
// thread before it announces the list.
#pragma once

#include <QMainWindow>
#include <QMetaObject>
#include <QModelIndex>
#include <QPointer>
#include <QThread>
#include <QString>
#include <QVector>

#include <vector>

#include "disklist.h"
#include "filetype.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"

class QAction;
class QComboBox;
class QLabel;
class QStandardItemModel;
class QToolButton;

class ENUM_DEVICE;
class QCSVSettingsDialog;
class QConfSettings;
class QDirFilter;
class QFwUpdate;
class QToggleSwitch;
class QToolSettings;
class QUilock;
class TreeStyleDelegate;
class UpdateSession;
class LineStatus;
class analyse;
class dump;

namespace Ui {
class MainWindow;
}

class MainWindow : public QMainWindow {
    Q_OBJECT
public:
    // applicationName: the executable's base name; it names the ini file "%1.ini" and
    // stands in the window title.
    explicit MainWindow(const QString& applicationName, QWidget* parent = nullptr);
    ~MainWindow() override;

    // The window's size when no geometry is stored, for a screen whose free area is
    // available: wide enough for the device tree's columns up to its identity ("Boot",
    // "Speed", "Serial No.") on a 1920 x 1080 screen, never larger than the free area.
    static QSize defaultSize(const QRect& available);
    // The settings key of the window's geometry (kept when the window closes, restored
    // when it opens).
    static QString geometryKey();

    // The parts, for the program's own drivers (screenshots) and the tests.
    Ui::MainWindow* form() const { return ui; }
    QToolSettings* settings() const { return settings_; }
    QConfSettings* pgPanel() const { return pg_; }
    QUilock* uiLock() const { return uilock_; }
    QDirFilter* fileScanner() const { return dirfilter_; }
    ENUM_DEVICE* enumerator() const { return enum_; }
    QFwUpdate* controller() const { return fwupdate_; }
    analyse* statisticWindow() const { return analyse_; }
    dump* dumpWindow() const { return dump_; }
    QCSVSettingsDialog* csvDialog() const { return csv_dialog_; }
    QToggleSwitch* autoIndicator() const { return auto_switch_; }
    QStandardItemModel* treeModel() const { return model_; }
    Dlist::list* deviceList() const { return device_list_; }
    const Dlist::DLIST_SEL& selection() const { return selection_; }
    // Automatic triggering is connected (a completed bar-code scan starts an update).
    bool autoTriggerConnected() const { return static_cast<bool>(auto_trigger_); }
    // An update was asked for or runs: from the start request until it has finished.
    bool updateRunning() const { return update_requested_ || update_running_; }
    // The device information dump is being read (Dump > Show Device Info, off the GUI thread).
    bool dumpReading() const { return !dump_read_.isNull(); }

signals:
    void searchDevice_triggered();
    void autoSearch_setEnabled(bool enable);
    void cfg_changed(QString cfgFile, QString binFlashFile, bool serial_barCode);
    void cfg_saved(QString cfgFile);
    void clear_serialNum(bool barcodeEnabled);
    void start_update(Dlist::DLIST_SEL devs, QFwUpdateData fwdata);
    void search_QDir_files(Dlist::DLIST_SEL devs, QVector<FileType> types);
    void enable_qdirfilter_fileWatcher(bool enable);
    // The devices of a finished search, to the controller's information query.
    void start_query(Dlist::DLIST_SEL devlist);

public slots:
    // Others > Line Database: the address of the line database ("" : alone), kept in the
    // ini under [Line] Database.
    void chooseLineDatabase();
    // The station's line status beside the statistic.
    LineStatus* lineStatus() const { return line_status_; }
    void comboBox_filelist_ready(QComboBox* cbox, int selIdx);
    void search_device_prepare();
    void search_device_finished(Dlist::list* _pDiskList);
    void quiry_FlashInfo_finished();
    void show_device_combo();
    void treeView_update_FlashInfo(QModelIndex CurIdx, FLASH_INF FlashInf);
    void Update_FW_status_for_statistic(bool pass);
    void Button_setLock(bool lock = true);
    void Button_Unlock();
    bool Button_isLocked() const;
    void qfwupdate_started();
    void qfwupdate_finished();
    void UI_lock(bool lock);

    // Values of a device's cells during an update (queued from the controller).
    void receive_update_progress(int device, QModelIndex row, qint64 value, qint64 maximum);
    void receive_update_status(int device, QModelIndex row, QString text);
    // A unit's result: a FAIL's reason goes into its row (Fail Reason and tool tips).
    void receive_device_result(UpdateDeviceResult result);
    // The controller refused a start because it was still busy.
    void receive_operation_refused();
    // The station journal missed a unit's record: the status bar says so (the log has it).
    void receive_journal_failure(QString text);

    // Connected by name.
    void on_device_search_toolButton_clicked();
    void on_device_select_comboBox_currentIndexChanged(int index);
    void on_cfg_comboBox_currentTextChanged(const QString& text);
    void on_bin_normal_comboBox_currentTextChanged(const QString& text);
    void on_cfg_folder_toolButton_clicked();
    void on_binNM_folder_toolButton_clicked();
    void on_binGD_folder_toolButton_clicked();
    void on_iso_folder_toolButton_clicked();
    void on_img_folder_toolButton_clicked();
    void on_preload_file_toolButton_clicked();
    void on_ledbin_toolButton_clicked();
    void on_customCall_toolButton_clicked();
    void on_actionUpdate_triggered();
    void on_actionDevice_Inf_triggered();
    void on_actionMP_Analyse_triggered();
    void on_actionCSV_settings_triggered();
    void on_actionUI_Lock_triggered(bool locked);
    void on_actionEdit_UILock_Password_triggered();
    void on_actionSave_settings_toggled();
    void on_actionSerial_barcode_toggled(bool checked);
    void on_actionView_cfg_toggled(bool visible);
    void on_actionView_fwflash_toggled(bool visible);
    void on_actionView_fwgolden_toggled(bool visible);
    void on_actionView_iso_toggled(bool visible);
    void on_actionView_img_toggled(bool visible);
    void on_actionView_preload_toggled(bool visible);
    void on_actionView_ledbin_toggled(bool visible);
    void on_actionView_customcall_toggled(bool visible);

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    // The widgets of one file row.
    struct FileRow {
        QLabel* label;
        QComboBox* comboBox;
        QToolButton* button;
    };
    FileRow fileRow(FileType type) const;
    // The action that selects a step (a step bit of MenuUpdate); null for another bit.
    QAction* stepAction(quint32 step) const;
    // The MenuUpdate step bits and the golden bit as the actions show them.
    quint32 chosenSteps() const;

    // The constructor's steps, in their order.
    void buildWidgets();      // the settings store, the side windows, the form and its widgets
    void setUpFileScanner();  // the file scanner (QDirFilter) and its rows
    void setUpSession();      // the enumerator, the update session and the line status
    void connectSignals();    // requests to the enumerator, the PG panel and the controller
    void startUp();           // the first search, the statistic that ran on, the stored lock

    // One action's state kept in one bit of a settings word.
    struct UiBit {
        enum class Kind {
            Checked,       // checked when the bit is set; the opposite action when it is clear
            ShownWithRow,  // shown when the bit (a file row's) is set; restored only
            MenuHidden,    // the menu is hidden when the bit is set
            RowToggle,     // a View action: restored by running its toggle with the bit
        } kind;
        QAction* action;
        quint32 QToolSettings::*word;
        quint32 bit;
        QAction* opposite = nullptr;  // the other action of an exclusive pair
    };
    // The map restoreUiState and captureUiState read.
    std::vector<UiBit> uiBits() const;
    void restoreUiState();
    void captureUiState();
    // The stored geometry, or the default size centred on the screen.
    void restoreWindowGeometry();
    void saveWindowGeometry();
    bool checkParameters();
    void requestFileSearch();
    void chooseDirectory(FileType type);
    void showFileRow(QAction* viewAction, FileType type, bool visible);
    void evaluateAutoTrigger(bool barcode, bool indicator);
    QString comboFilePath(QComboBox* box) const;
    // Expands the tree and fits its columns (the progress column never below a readable
    // progress bar).
    void fitTree();
    // After a column's width changed: the reason column within the room the columns up to
    // the serial leave, the progress column stretched or scrolled.
    void arrangeColumns();
    // Fits the reason column once the events at hand are handled: the results of many
    // devices that arrive together cost one fit.
    void scheduleReasonFit();

    Ui::MainWindow* ui;
    QString application_name_;
    QToolSettings* settings_ = nullptr;
    analyse* analyse_ = nullptr;
    dump* dump_ = nullptr;
    QCSVSettingsDialog* csv_dialog_ = nullptr;
    QConfSettings* pg_ = nullptr;
    QToggleSwitch* auto_switch_ = nullptr;
    QUilock* uilock_ = nullptr;
    QDirFilter* dirfilter_ = nullptr;
    ENUM_DEVICE* enum_ = nullptr;
    UpdateSession* session_ = nullptr;   // the controller on its worker thread
    LineStatus* line_status_ = nullptr;  // alone or on a line, and whether the line answers
    QFwUpdate* fwupdate_ = nullptr;      // the session's controller
    QStandardItemModel* model_ = nullptr;
    TreeStyleDelegate* delegate_ = nullptr;
    Dlist::list* device_list_ = nullptr;
    Dlist::DLIST_SEL selection_;
    // The devices of the update last requested, in the order the controller numbers them.
    Dlist::DLIST_SEL update_devices_;
    QMetaObject::Connection auto_trigger_;
    // Between the start request and "started": the controls are already locked.
    bool update_requested_ = false;
    bool update_running_ = false;
    // The step bits of the update last requested.
    quint32 requested_steps_ = 0;
    // The notification kinds started for the running update (the volume kind for the
    // preload step); exactly these are stopped when it has finished.
    quint32 update_notify_kinds_ = 0;
    // Search and update controls locked (Button_setLock): a search, query or update runs.
    bool controls_locked_ = false;
    bool fit_pending_ = false;
    // Reads the devices for the dump window; the window shows when it has ended.
    QPointer<QThread> dump_read_;
};
