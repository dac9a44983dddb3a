// The values of the PG panel at the moment an update starts: the identity strings, ids and
// serial number record the panel shows, the CDROM_CFG bytes it carries along, and the
// parameter page it loaded (the cfg over the normal firmware image). The panel fills one
// of these; the update job carries a copy to every worker.
#pragma once

#include <QByteArray>
#include <QString>

#include "bridge/pg.h"
#include "bridge/serialnumber.h"

// The parameter id of the disk idle threshold the panel shows.
constexpr int kPgTagDiskIps = 21;

struct PGPanelValues {
    QString manufacturer;       // parameter 6, text
    QString product;            // parameter 5, text
    QString pid;                // parameter 4, four lower-case hex digits
    QString vid;                // parameter 3, four lower-case hex digits
    QString scsiVendor;         // parameter 12, text
    QString scsiProduct;        // parameter 13, text
    QString bcdDevice;          // parameter 48, four hex digits; empty when the cfg has none
    QString diskIps;            // parameter 21, decimal; empty when the cfg has none
    SerialNumber serial;        // parameter 7: mode, length and text
    bool extraPresent = false;  // the cfg carries CDROM_CFG (parameter 42)
    QByteArray extraBytes;      // its bytes; bytes 1 to 4 hold the CD-ROM area's flash address
    PG page;                    // the parsed cfg and image
};

// Fills the values from a cfg file loaded over the normal firmware image, as the PG panel
// does when a cfg is chosen: the identity strings, the ids as four hex digits (empty when
// absent), the disk idle threshold in decimal, the serial record from the cfg's SERIAL
// template and the CDROM_CFG bytes. False, with the values unchanged, when the cfg cannot
// be read.
bool load_panel_values(const QString& cfg_path, const QString& fw_path, PGPanelValues* values);
