// The record of one update job: which steps run and with which options (the five bit words
// of the settings store), the selected files, the disk format choices, the PG panel's
// values and the CSV row under construction, plus the per-device results a worker writes
// into its own copy.
//
// The first twenty fields are the settings store's values in its order and under its key
// names. The window fills a fresh record for every update start; the controller copies it
// into each worker, and from then on every worker owns its copy.
#pragma once

#include <QMetaType>
#include <QString>

#include "csvrow.h"
#include "pgpanelvalues.h"

struct QFwUpdateData {
    quint32 MenuUpdate = 0;          // update mode, binary mode and step bits
    quint32 MenuPG = 0;              // serial number mode and PG options
    quint32 MenuView = 0;            // window state only
    quint32 MenuDump = 0;            // window state only
    quint32 MenuOthers = 0;          // 0x2: CSV logging on; other bits window state
    quint32 CSVKeys = 0;             // CSV column mask
    quint32 TsVersion = 0;           // settings version; not used by the engine
    bool AutoTriggerUpdate = false;  // not used by the engine
    QString DeviceSel;               // not used
    QString CfgSel;                  // cfg file
    QString FwFlashBinSel;           // normal firmware image
    QString FwGoldenBinSel;          // golden firmware image
    QString IsoSel;                  // CD-ROM image
    QString ImgSel;                  // shadow-MBR image
    QString PreloadSel;              // preload folder
    QString LedSel;                  // LED image
    QString CustomCallSel;           // custom executable
    QString DiskPartition;           // partition style of the format step
    QString DiskFormat;              // file system of the format step
    QString DiskVolLabel;            // volume label of the format step
    PGPanelValues panel;             // the PG panel's values
    CSVRow csv;                      // the CSV row of the device being updated
    // The line: the line database's address ("" : the station works alone and counts its
    // serials in the cfg) and the station's name in it. Set by the controller.
    QString line_db;
    QString station;
    // On a line: a unit worked again (its chip known to hold a written serial) gets a new
    // serial instead of the one its board carries.
    bool new_serial = false;
    bool golden_ready = false;  // per device: the golden image need not be written
    quint32 step_results = 0;   // result bits of the steps that succeeded
};

Q_DECLARE_METATYPE(QFwUpdateData)

// Registers QFwUpdateData with Qt's meta-type system under that name, so it travels by
// value through queued signals. Safe to call more than once, from any thread.
void register_qfwupdatedata_meta_type();
