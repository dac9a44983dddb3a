/*
 * Turns a cfg and firmware image into the values of the PG panel by parsing both into one
 * parameter page and reading each field from it by tag.
 */
#include "pgpanelvalues.h"

#include <vector>

namespace {

// The text of a parameter of the page, "" when the cfg has none.
QString page_text(const PG& page, int tag)
{
    for (const PGParam& p : page.encoded_params())
        if (p.tag == tag)
            return QString::fromStdString(p.text);
    return QString();
}

// Four digits are a minimum: 0x5a gives "005a". An absent parameter gives an empty string, which
// stays distinct from a stored zero, "0000".
QString page_hex4(const PG& page, int tag)
{
    uint32_t value = 0;
    return page.PGParam_GetInt(tag, &value) ? QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')) : QString();
}

}  // namespace

bool load_panel_values(const QString& cfg_path, const QString& fw_path, PGPanelValues* values)
{
    PG page;
    // Parsing goes into a local page, so a failed read leaves the caller's values as they were.
    if (page.PGParam_Read(cfg_path.toStdString(), fw_path.toStdString()) != 0)
        return false;
    values->manufacturer = page_text(page, PG_TAG_MANUFACTURE);
    values->product = page_text(page, PG_TAG_PRODUCT);
    values->scsiVendor = page_text(page, PG_TAG_SCSI_VENDOR);
    values->scsiProduct = page_text(page, PG_TAG_SCSI_PRODUCT);
    values->pid = page_hex4(page, PG_TAG_PID);
    values->vid = page_hex4(page, PG_TAG_VID);
    values->bcdDevice = page_hex4(page, PG_TAG_BCDDEVICE);
    uint32_t ips = 0;
    values->diskIps = page.PGParam_GetInt(kPgTagDiskIps, &ips) ? QString::number(ips) : QString();
    std::string serial;
    // Reset first, so that a reused struct does not keep the previous cfg's serial when this one
    // has none.
    values->serial = SerialNumber();
    if (page.stored_serial(&serial))
        values->serial.parse(serial);
    std::vector<uint8_t> extra;
    values->extraPresent = page.PGParam_GetBytes(PG_TAG_CDROM_CFG, &extra);
    values->extraBytes = QByteArray(reinterpret_cast<const char*>(extra.data()), static_cast<int>(extra.size()));
    values->page = page;
    return true;
}
