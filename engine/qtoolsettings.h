// The tool's settings: one ini file in the working directory, "%1.ini" after the
// executable's base name, holding the menu states (packed bit words, see settingsbits.h),
// the CSV column mask, the auto-trigger flag, the selected file of each row and the disk
// format choices. The update job copies the values whole (ToolSettingsValues).
#pragma once

#include <QSettings>
#include <QString>
#include <cstdint>

#include "filetype.h"

// The stored values, in the order the update job repeats them.
struct ToolSettingsValues {
    quint32 MenuUpdate = 0;
    quint32 MenuPG = 0;
    quint32 MenuView = 0;
    quint32 MenuDump = 0;
    quint32 MenuOthers = 0;
    quint32 CSVKeys = 0;
    quint32 TsVersion = 0;
    bool AutoTriggerUpdate = false;
    QString DeviceSel;  // reserved: has a key but is never read or written
    QString CfgSel;
    QString FwFlashBinSel;
    QString FwGoldenBinSel;
    QString IsoSel;
    QString ImgSel;
    QString PreloadSel;
    QString LedSel;
    QString CustomCallSel;
    QString DiskPartition;
    QString DiskFormat;
    QString DiskVolLabel;

    // What a fresh settings file holds.
    static ToolSettingsValues defaults();

    // The selected-file member of a row (CfgSel for FileType::Cfg, ...).
    QString& selectedFile(FileType type);
    const QString& selectedFile(FileType type) const;

    bool operator==(const ToolSettingsValues& other) const;
    bool operator!=(const ToolSettingsValues& other) const { return !(*this == other); }
};

struct QFwUpdateData;
// Copies the twenty stored values into the fields of the same names of an update job.
void copy_settings_to_job(const ToolSettingsValues& settings, QFwUpdateData* job);

class QToolSettings : public QSettings, public ToolSettingsValues {
    Q_OBJECT
public:
    // Key indices of the key table.
    enum Key : int {
        KeyTsVersion = 0,
        KeyMenuUpdate = 1,
        KeyMenuPG = 2,
        KeyMenuView = 3,
        KeyMenuDump = 4,
        KeyMenuOthers = 5,
        KeyCSVKeys = 6,
        KeyDeviceSel = 7,
        KeyCfgSel = 8,
        KeyFwFlashBinSel = 9,
        KeyFwGoldenBinSel = 10,
        KeyIsoSel = 11,
        KeyImgSel = 12,
        KeyPreloadSel = 13,
        KeyLedSel = 14,
        KeyCustomCallSel = 15,
        KeyDiskPartition = 16,
        KeyDiskFormat = 17,
        KeyDiskVolLabel = 18,
        KeyAutoTriggerUpdate = 19,
        KeyCount = 20,
    };
    static const char* keyName(Key key);

    // "%1.ini" for an application name (the executable's base name).
    static QString iniFileName(const QString& applicationName);

    // Opens the ini file of this program ("%1.ini" after the application name) or the given
    // file, and applies the reset rule: a file without "TsVersion", or of a version below
    // 2, is cleared and gets the defaults at once. Otherwise the values stay zeroed until
    // load(). A file that exists but cannot be read is left alone: the values get the
    // defaults and nothing is ever written to it.
    explicit QToolSettings(QObject* parent = nullptr);
    explicit QToolSettings(const QString& fileName, QObject* parent = nullptr);

    // Reads the file again and, when it holds "TsVersion", every key into the values. A
    // missing key reads as 0 (CSVKeys: 0x2BF2), empty or false; so does a malformed one.
    void load();
    // Writes every key but "DeviceSel". False (logged at level 3) when the file could not
    // be written; it is then left as it was.
    bool save();

    // True when the file existed but could not be read at construction.
    bool readFailed() const { return read_failed_; }

private:
    void applyResetRule();
    bool write(bool clearFirst);
    // The member of a string key (CfgSel ... DiskVolLabel).
    QString& stringMember(Key key);

    bool read_failed_ = false;
};
