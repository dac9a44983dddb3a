#include "runrecord.h"

#include <QCryptographicHash>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QStringList>
#include <QUuid>

#include <string>

#include "bridge/sptiupdate.h"
#include "productionsteps.h"
#include "settingsbits.h"

namespace {

// The SHA-256 of a file in hex, "" when it cannot be read.
QString sha256_of(const QString& path)
{
    QFile file(path);
    if (path.isEmpty() || !QFileInfo(path).isFile() || !file.open(QIODevice::ReadOnly))
        return QString();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    if (!hash.addData(&file))
        return QString();
    return QString::fromLatin1(hash.result().toHex());
}

QString flag(const char* name, bool on)
{
    return QString::fromLatin1(name) + (on ? QStringLiteral("=1") : QStringLiteral("=0"));
}

}  // namespace

QString default_station_name()
{
    const QString name = QSysInfo::machineHostName();
    return name.isEmpty() ? QStringLiteral("station") : name;
}

UnitRecord run_record(const QFwUpdateData& job, const QString& station)
{
    UnitRecord r;
    r.run_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.station = station;
    if (job.MenuUpdate & MenuUpdateBit::StepPG) {
        r.cfg_name = QFileInfo(job.CfgSel).fileName();
        r.cfg_sha256 = sha256_of(job.CfgSel);
    }
    QStringList steps;
    QStringList images;
    for (const ProductionStep& s : kProductionSteps) {
        if (!s.selected(job.MenuUpdate))
            continue;
        steps << QString::fromLatin1(s.name);
        if (!s.needs_file() || !s.file)
            continue;
        const FileType type = *s.file;
        if (type != FileType::BinNormal && type != FileType::BinGolden && type != FileType::LedBin &&
            type != FileType::Iso && type != FileType::Img)
            continue;
        const QString& path = job.*s.path;
        QString version = QStringLiteral("-");
        if (type == FileType::BinNormal || type == FileType::BinGolden) {
            std::string text;
            if (SptiUpdate::get_bin_version_str(path.toStdString(), text) == 0)
                version = QString::fromStdString(text);
        }
        images << QStringLiteral("%1 %2 %3 %4")
                      .arg(QString::fromLatin1(s.name), QFileInfo(path).fileName(), version, sha256_of(path));
    }
    r.steps = steps.join(QLatin1Char(','));
    r.images = images.join(QLatin1Char('\n'));
    QStringList options;
    if (job.MenuUpdate & MenuUpdateBit::StepPG) {
        options << flag("serial_inc", job.MenuPG & MenuPGBit::SerialInc)
                << flag("force_disconnect", job.MenuPG & MenuPGBit::ForceDisconn)
                << flag("uuid", job.MenuPG & MenuPGBit::WriteUuid)
                << flag("force_usb2", job.MenuPG & MenuPGBit::DisconnForceUsb2);
    }
    if (job.MenuUpdate & MenuUpdateBit::StepDisk)
        options << QStringLiteral("partition=") + job.DiskPartition << QStringLiteral("fs=") + job.DiskFormat
                << QStringLiteral("label=") + job.DiskVolLabel;
    options << flag("parallel", job.MenuUpdate & MenuUpdateBit::Parallel);
    if (job.new_serial)
        options << flag("new_serial", true);
    r.options = options.join(QLatin1Char(','));
    return r;
}

UnitRecord unit_record(const UnitRecord& run, const UpdateDeviceResult& result)
{
    UnitRecord r = run;
    r.record_id = QUuid::createUuid().toString(QUuid::WithoutBraces);
    r.started = result.started;
    r.ended = result.ended;
    r.chip_model = result.chip_model;
    r.chip_uuid = result.chip_uuid;
    r.track_id = result.track_id;
    r.location = result.location;
    r.drive_path = result.path;
    r.serial = result.serial;
    QStringList results;
    for (const ProductionStep& s : kProductionSteps) {
        if (!s.result || !(result.steps & s.step))
            continue;
        results << QString::fromLatin1(s.name) + QLatin1Char('=') +
                       ((result.step_results & s.result) ? QStringLiteral("Pass") : QStringLiteral("Fail"));
    }
    r.step_results = results.join(QLatin1Char(','));
    r.pass = result.pass;
    r.reason = result.reason;
    r.fw_version = result.fw_version;
    // A unit worked again that kept the serial its board carried says so.
    if (result.serial_reused)
        r.options += (r.options.isEmpty() ? QString() : QStringLiteral(",")) + QStringLiteral("serial=reused");
    return r;
}
