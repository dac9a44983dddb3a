#include "jobcheck.h"

#include <QFile>
#include <QFileInfo>

#include <algorithm>
#include <string>

#include "bridge/fwimage.h"
#include "bridge/icmodel.h"
#include "bridge/sptiupdate.h"
#include "bridge/steps.h"
#include "platform/format_check.h"
#include "productionsteps.h"
#include "protocol/bytes.h"
#include "protocol/protocol.h"

namespace {

std::string utf8(const QString& s) { return s.toStdString(); }

QString quoted(const QString& path) { return QLatin1Char('"') + path + QLatin1Char('"'); }

// The end of a range in the file, without overflow.
uint64_t end_of(uint32_t offset, uint32_t length) { return static_cast<uint64_t>(offset) + length; }

// A firmware image of its kind, whole, with a good CRC.
QString check_firmware_image(const QString& path, bool golden)
{
    const QString what = golden ? QStringLiteral("The golden image ") : QStringLiteral("The firmware image ");
    fwsig header{};
    if (SptiUpdate::get_header_from_bin(utf8(path), header) != 0)
        return what + quoted(path) + QStringLiteral(" cannot be read.");
    const BootMode boot = SptiUpdate::get_bin_boot(header);
    if (boot != (golden ? BOOT_GOLDEN : BOOT_NORMAL))
        return what + quoted(path) +
               (golden ? QStringLiteral(" is no golden firmware image.")
                       : QStringLiteral(" is no normal firmware image."));
    const int64_t size = SptiUpdate::get_file_size(utf8(path));
    uint64_t needed = std::max<uint64_t>(sizeof(fwsig), end_of(header.crc_offset, header.crc_length));
    for (const fw_region& r : header.region)
        if (r.length)
            needed = std::max(needed, end_of(r.file_offset, r.length));
    if (size < 0 || static_cast<uint64_t>(size) < needed)
        return what + quoted(path) +
               QStringLiteral(" is cut short: it has %1 bytes, its header names %2.").arg(size).arg(needed);
    // The check logs the CRC values it found.
    if (SptiUpdate::fw_checkCRC32(utf8(path)) != 0)
        return what + quoted(path) + QStringLiteral(" is damaged: its CRC does not match.");
    return QString();
}

QString check_led_image(const QString& path)
{
    ledheader64 header{};
    if (!SptiUpdate::is_led_bin(utf8(path)) || SptiUpdate::get_header_from_bin(utf8(path), header) != 0)
        return QStringLiteral("The LED image ") + quoted(path) + QStringLiteral(" is no LED image.");
    const int64_t size = SptiUpdate::get_file_size(utf8(path));
    const uint64_t needed = end_of(header.length_a, header.length_b);
    if (size < 0 || static_cast<uint64_t>(size) < needed)
        return QStringLiteral("The LED image ") + quoted(path) +
               QStringLiteral(" is cut short: it has %1 bytes, its header names %2.").arg(size).arg(needed);
    return QString();
}

// A raw image the job writes whole: not empty, at most max_bytes, readable.
QString check_raw_image(const QString& path, const QString& what, uint64_t max_bytes)
{
    QFile file(path);
    const int64_t size = SptiUpdate::get_file_size(utf8(path));
    if (size < 0 || !file.open(QIODevice::ReadOnly))
        return what + quoted(path) + QStringLiteral(" cannot be read.");
    if (size == 0)
        return what + quoted(path) + QStringLiteral(" is empty.");
    if (static_cast<uint64_t>(size) > max_bytes)
        return what + quoted(path) +
               QStringLiteral(" has %1 bytes; at most %2 can be written.").arg(size).arg(max_bytes);
    char first = 0;
    if (file.read(&first, 1) != 1)
        return what + quoted(path) + QStringLiteral(" cannot be read.");
    return QString();
}

// The flash address the cfg gives the CD-ROM image; false when the cfg names none.
bool cdrom_address(const QFwUpdateData& job, uint32_t* address)
{
    const QByteArray& extra = job.panel.extraBytes;
    if (!job.panel.extraPresent || extra.size() < 5)
        return false;
    *address = load_le32(reinterpret_cast<const uint8_t*>(extra.constData()) + 1);
    return true;
}

}  // namespace

QString check_iso_image(const QString& path)
{
    return check_raw_image(path, QStringLiteral("The iso file "), UINT32_MAX);
}

QString check_shadow_mbr_image(const QString& path)
{
    return check_raw_image(path, QStringLiteral("The shadow MBR image "), OPAL_MBR_IMAGE_MAX);
}

bool job_images_need_flash_size(const QFwUpdateData& job)
{
    uint32_t address = 0;
    return (job.MenuUpdate & (MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepLed)) ||
           ((job.MenuUpdate & MenuUpdateBit::StepCdrom) && cdrom_address(job, &address));
}

bool job_restarts_from_normal_image(const QFwUpdateData& job)
{
    return (job.MenuUpdate & MenuUpdateBit::StepPG) && (job.MenuPG & MenuPGBit::ForceDisconn);
}

namespace {

// One step's file: there, of its kind, whole.
QString check_step_file(const ProductionStep& s, const QString& path)
{
    if (path.isEmpty())
        return QString::fromLatin1(s.missing);
    // The preload step takes a folder, the custom call a program, the others a file.
    const bool folder = *s.file == FileType::Preload;
    const bool program = *s.file == FileType::CustomCall;
    const QFileInfo info(path);
    const bool ok = folder    ? info.isDir() && info.isReadable()
                    : program ? info.isFile() && info.isExecutable()
                              : info.isFile() && info.isReadable();
    if (!ok)
        return QString::fromLatin1(s.missing) + QStringLiteral(" (") + quoted(path) +
               (folder    ? QStringLiteral(" is no readable folder)")
                : program ? QStringLiteral(" is no program)")
                          : QStringLiteral(" cannot be read)"));
    QString problem;
    switch (*s.file) {
    case FileType::BinNormal:
        problem = check_firmware_image(path, false);
        break;
    case FileType::BinGolden:
        problem = check_firmware_image(path, true);
        break;
    case FileType::LedBin:
        problem = check_led_image(path);
        break;
    case FileType::Iso:
        problem = check_iso_image(path);
        break;
    case FileType::Img:
        problem = check_shadow_mbr_image(path);
        break;
    default:
        break;
    }
    return problem;
}

}  // namespace

QString check_job_files(const QFwUpdateData& job)
{
    for (const ProductionStep& s : kProductionSteps) {
        if (!s.needs_file() || !s.selected(job.MenuUpdate))
            continue;
        const QString problem = check_step_file(s, job.*s.path);
        if (!problem.isEmpty())
            return problem;
    }
    // The normal image also serves the boot-header rewrite of a forced disconnection.
    if (job_restarts_from_normal_image(job) && !(job.MenuUpdate & MenuUpdateBit::StepFwUpdate)) {
        const QString problem = check_step_file(*production_step(MenuUpdateBit::StepFwUpdate), job.FwFlashBinSel);
        if (!problem.isEmpty())
            return problem;
    }
    if (job.MenuUpdate & MenuUpdateBit::StepDisk) {
        platform::FormatRequest request{utf8(job.DiskPartition), utf8(job.DiskFormat), utf8(job.DiskVolLabel)};
        std::string message;
        if (platform::check_format_request(request, &message) != platform::FormatRefusal::kNone)
            return QString::fromStdString(message);
    }
    return QString();
}

QString check_job_for_bridge(const QFwUpdateData& job, const IC* chip, int64_t flash_bytes, const QString& device)
{
    const bool fw = job.MenuUpdate & MenuUpdateBit::StepFwUpdate;
    const bool golden = fw && (job.MenuUpdate & MenuUpdateBit::Golden);
    const bool normal_used = fw || job_restarts_from_normal_image(job);
    if (chip) {
        if (normal_used && !SptiUpdate::check_bin_for_chip(utf8(job.FwFlashBinSel), *chip, false))
            return QStringLiteral("The firmware image %1 does not suit the %2 of %3.")
                .arg(quoted(job.FwFlashBinSel), QString::fromStdString(chip->model()), device);
        if (golden && !SptiUpdate::check_bin_for_chip(utf8(job.FwGoldenBinSel), *chip, true))
            return QStringLiteral("The golden image %1 does not suit the %2 of %3.")
                .arg(quoted(job.FwGoldenBinSel), QString::fromStdString(chip->model()), device);
    }
    if (flash_bytes <= 0)
        return QString();
    const auto too_big = [&](const QString& what, const QString& path) {
        return what + quoted(path) +
               QStringLiteral(" does not fit the flash of %1 (%2 kBytes).").arg(device).arg(flash_bytes / 1024);
    };
    // A firmware image's regions, each from its flash address on.
    const auto firmware_fits = [&](const QString& path) {
        fwsig_prefix header{};
        if (SptiUpdate::get_header_from_bin(utf8(path), header) != 0)
            return false;
        for (const fw_region& r : header.region)
            if (r.length && !image_fits_flash(r.flash_addr, r.length, flash_bytes))
                return false;
        return true;
    };
    if (fw && !firmware_fits(job.FwFlashBinSel))
        return too_big(QStringLiteral("The firmware image "), job.FwFlashBinSel);
    if (golden && !firmware_fits(job.FwGoldenBinSel))
        return too_big(QStringLiteral("The golden image "), job.FwGoldenBinSel);
    if (job.MenuUpdate & MenuUpdateBit::StepLed) {
        ledheader64 header{};
        if (SptiUpdate::get_header_from_bin(utf8(job.LedSel), header) == 0 &&
            !image_fits_flash(header.flash_addr, static_cast<int64_t>(end_of(header.length_a, header.length_b)),
                              flash_bytes))
            return too_big(QStringLiteral("The LED image "), job.LedSel);
    }
    uint32_t address = 0;
    if ((job.MenuUpdate & MenuUpdateBit::StepCdrom) && cdrom_address(job, &address) &&
        !image_fits_flash(address, SptiUpdate::get_file_size(utf8(job.IsoSel)), flash_bytes))
        return QStringLiteral("%1 flash size: %2 kBytes.").arg(device).arg(flash_bytes / 1024);
    return QString();
}
