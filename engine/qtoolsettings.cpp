#include "qtoolsettings.h"

#include <QCoreApplication>
#include <QMutex>
#include <QMutexLocker>
#include <QVariant>

#include "bridge/logger.h"
#include "qfwupdatedata.h"
#include "qini.h"
#include "settingsbits.h"

namespace {

const char* const kKeyNames[QToolSettings::KeyCount] = {
    "TsVersion",      "MenuUpdate",    "MenuPG",     "MenuView",     "MenuDump",
    "MenuOthers",     "CSVKeys",       "DeviceSel",  "CfgSel",       "FwFlashBinSel",
    "FwGoldenBinSel", "IsoSel",        "ImgSel",     "PreloadSel",   "LedSel",
    "CustomCallSel",  "DiskPartition", "DiskFormat", "DiskVolLabel", "AutoTriggerUpdate",
};

// Load and save of every settings store in the process take turns.
QMutex& settings_mutex()
{
    static QMutex mutex;
    return mutex;
}

QString key(QToolSettings::Key k) { return QString::fromLatin1(kKeyNames[k]); }

// An unsigned value; a malformed one (text, negative, too large) reads as fallback.
quint32 read_u32(const QSettings& s, QToolSettings::Key k, quint32 fallback)
{
    const QVariant v = s.value(key(k));
    if (!v.isValid())
        return fallback;
    bool ok = false;
    const qulonglong n = v.toString().trimmed().toULongLong(&ok, 10);
    return ok && n <= 0xFFFFFFFFull ? static_cast<quint32>(n) : fallback;
}

bool read_bool(const QSettings& s, QToolSettings::Key k)
{
    const QString text = s.value(key(k)).toString().trimmed();
    return text.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0 || text == QLatin1String("1");
}

QString read_string(const QSettings& s, QToolSettings::Key k)
{
    const QVariant v = s.value(key(k));
    // A value that is a list or a typed variant is not a path or a name.
    return v.type() == QVariant::String ? v.toString() : QString();
}

}  // namespace

ToolSettingsValues ToolSettingsValues::defaults()
{
    ToolSettingsValues v;
    v.TsVersion = SettingsDefault::TsVersion;
    v.MenuUpdate = SettingsDefault::MenuUpdate;
    v.MenuPG = SettingsDefault::MenuPG;
    v.MenuView = SettingsDefault::MenuView;
    v.MenuDump = SettingsDefault::MenuDump;
    v.MenuOthers = SettingsDefault::MenuOthers;
    v.CSVKeys = SettingsDefault::CSVKeys;
    v.AutoTriggerUpdate = false;
    v.DiskPartition = QStringLiteral("GPT");
    v.DiskFormat = QStringLiteral("exFAT");
    v.DiskVolLabel = QStringLiteral("My USB");
    return v;
}

QString& ToolSettingsValues::selectedFile(FileType type)
{
    switch (type) {
    case FileType::Cfg:
        return CfgSel;
    case FileType::BinNormal:
        return FwFlashBinSel;
    case FileType::BinGolden:
        return FwGoldenBinSel;
    case FileType::Iso:
        return IsoSel;
    case FileType::Img:
        return ImgSel;
    case FileType::Preload:
        return PreloadSel;
    case FileType::LedBin:
        return LedSel;
    case FileType::CustomCall:
        break;
    }
    return CustomCallSel;
}

const QString& ToolSettingsValues::selectedFile(FileType type) const
{
    return const_cast<ToolSettingsValues*>(this)->selectedFile(type);
}

bool ToolSettingsValues::operator==(const ToolSettingsValues& o) const
{
    return MenuUpdate == o.MenuUpdate && MenuPG == o.MenuPG && MenuView == o.MenuView && MenuDump == o.MenuDump &&
           MenuOthers == o.MenuOthers && CSVKeys == o.CSVKeys && TsVersion == o.TsVersion &&
           AutoTriggerUpdate == o.AutoTriggerUpdate && DeviceSel == o.DeviceSel && CfgSel == o.CfgSel &&
           FwFlashBinSel == o.FwFlashBinSel && FwGoldenBinSel == o.FwGoldenBinSel && IsoSel == o.IsoSel &&
           ImgSel == o.ImgSel && PreloadSel == o.PreloadSel && LedSel == o.LedSel && CustomCallSel == o.CustomCallSel &&
           DiskPartition == o.DiskPartition && DiskFormat == o.DiskFormat && DiskVolLabel == o.DiskVolLabel;
}

void copy_settings_to_job(const ToolSettingsValues& s, QFwUpdateData* job)
{
    job->MenuUpdate = s.MenuUpdate;
    job->MenuPG = s.MenuPG;
    job->MenuView = s.MenuView;
    job->MenuDump = s.MenuDump;
    job->MenuOthers = s.MenuOthers;
    job->CSVKeys = s.CSVKeys;
    job->TsVersion = s.TsVersion;
    job->AutoTriggerUpdate = s.AutoTriggerUpdate;
    job->DeviceSel = s.DeviceSel;
    job->CfgSel = s.CfgSel;
    job->FwFlashBinSel = s.FwFlashBinSel;
    job->FwGoldenBinSel = s.FwGoldenBinSel;
    job->IsoSel = s.IsoSel;
    job->ImgSel = s.ImgSel;
    job->PreloadSel = s.PreloadSel;
    job->LedSel = s.LedSel;
    job->CustomCallSel = s.CustomCallSel;
    job->DiskPartition = s.DiskPartition;
    job->DiskFormat = s.DiskFormat;
    job->DiskVolLabel = s.DiskVolLabel;
}

const char* QToolSettings::keyName(Key k) { return k >= 0 && k < KeyCount ? kKeyNames[k] : ""; }

QString QToolSettings::iniFileName(const QString& applicationName)
{
    return QStringLiteral("%1.ini").arg(applicationName);
}

QToolSettings::QToolSettings(QObject* parent) : QToolSettings(iniFileName(QCoreApplication::applicationName()), parent)
{}

QToolSettings::QToolSettings(const QString& fileName, QObject* parent)
    : QSettings(fileName, QSettings::IniFormat, parent)
{
    setAtomicSyncRequired(true);
    applyResetRule();
}

QString& QToolSettings::stringMember(Key k)
{
    switch (k) {
    case KeyDiskPartition:
        return DiskPartition;
    case KeyDiskFormat:
        return DiskFormat;
    case KeyDiskVolLabel:
        return DiskVolLabel;
    case KeyDeviceSel:
        return DeviceSel;
    default:
        break;
    }
    // Keys 8 to 15 follow the order of the file types.
    return selectedFile(static_cast<FileType>(k - KeyCfgSel));
}

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kConstructorSource[] = "QToolSettings::QToolSettings";

void QToolSettings::applyResetRule()
{
    QMutexLocker lock(&settings_mutex());
    read_failed_ = settings_read_failed(*this, kConstructorSource);
    if (read_failed_) {
        static_cast<ToolSettingsValues&>(*this) = defaults();
        return;
    }
    if (contains(key(KeyTsVersion)) && read_u32(*this, KeyTsVersion, 0) >= SettingsDefault::TsVersion)
        return;
    static_cast<ToolSettingsValues&>(*this) = defaults();
    write(true);
}

void QToolSettings::load()
{
    QMutexLocker lock(&settings_mutex());
    if (read_failed_)
        return;
    sync();  // takes in what others wrote to the file since
    if (!contains(key(KeyTsVersion)))
        return;
    TsVersion = read_u32(*this, KeyTsVersion, 0);
    MenuUpdate = read_u32(*this, KeyMenuUpdate, 0);
    MenuPG = read_u32(*this, KeyMenuPG, 0);
    MenuView = read_u32(*this, KeyMenuView, 0);
    MenuDump = read_u32(*this, KeyMenuDump, 0);
    MenuOthers = read_u32(*this, KeyMenuOthers, 0);
    CSVKeys = contains(key(KeyCSVKeys)) ? read_u32(*this, KeyCSVKeys, 0) : SettingsDefault::CSVKeys;
    for (int k = KeyCfgSel; k <= KeyDiskVolLabel; ++k)
        stringMember(static_cast<Key>(k)) = read_string(*this, static_cast<Key>(k));
    AutoTriggerUpdate = read_bool(*this, KeyAutoTriggerUpdate);
}

bool QToolSettings::save()
{
    QMutexLocker lock(&settings_mutex());
    return write(false);
}

constexpr char kSaveSource[] = "QToolSettings::save";

bool QToolSettings::write(bool clearFirst)
{
    if (read_failed_) {
        LOG_AT(LOG_CRITICAL, kSaveSource, "Settings file \"%s\" is not written because it can't be read.",
               fileName().toUtf8().constData());
        return false;
    }
    const bool written = write_settings_file(
        fileName(),
        [&](QSettings& out) {
            if (clearFirst)
                out.clear();
            out.setValue(key(KeyTsVersion), TsVersion);
            out.setValue(key(KeyMenuUpdate), MenuUpdate);
            out.setValue(key(KeyMenuPG), MenuPG);
            out.setValue(key(KeyMenuView), MenuView);
            out.setValue(key(KeyMenuDump), MenuDump);
            out.setValue(key(KeyMenuOthers), MenuOthers);
            out.setValue(key(KeyCSVKeys), CSVKeys);
            for (int k = KeyCfgSel; k <= KeyDiskVolLabel; ++k)
                out.setValue(key(static_cast<Key>(k)), stringMember(static_cast<Key>(k)));
            out.setValue(key(KeyAutoTriggerUpdate), AutoTriggerUpdate);
        },
        kSaveSource);
    sync();  // this object reads what was just written
    return written;
}
