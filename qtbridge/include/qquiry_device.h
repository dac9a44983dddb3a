// The device information query: reads everything the device tree, the dump and the
// result log show about one bridge into a FLASH_INF.
//
// As a thread, one per device, it delivers the record with the device's tree position
// through Send_FlashInfo, exactly once per run, also when the query fails (the texts then
// read "n/a"). As a plain object, Quiry_all_wrap fills a caller's record synchronously.
#pragma once

#include <QModelIndex>
#include <QThread>

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/flashinf.h"
#include "disklist.h"

class qQuiry_device : public QThread {
    Q_OBJECT
public:
    explicit qQuiry_device(QObject* parent = nullptr);
    ~qQuiry_device() override;

    // The device of a threaded run: a record of the caller's list that stays valid until
    // the thread has finished. Neither copied nor freed here.
    Dlist::DEVICE_INF* device = nullptr;

    // Reads the bridge and the volume facts of its drive into record; failures are logged
    // and leave the affected fields at their reset values.
    void Quiry_all_wrap(Dlist::DEVICE_INF* dev, FLASH_INF& record);
    // Reads the bridge: device string, firmware version and build date, chip model and
    // package, link speed, boot mode, force-USB2 option and the parameter page, in this
    // order, stopping at the first failure (logged once). 0, or the failing step's status
    // (-1 for a failure without one). The device is released on every path.
    int32_t Quiry_Flash_Info(FLASH_INF& record);
    // Drive letter (mount path), file system, partition style and label of the drive's
    // volume; "n/a" where there is none.
    void Quiry_Volume_Info(const std::string& drive_path, FLASH_INF& record);

signals:
    void Send_FlashInfo(QModelIndex CurrIdx, FLASH_INF FlashInf);

protected:
    void run() override;
};

// Queries the devices side by side (Quiry_all_wrap of one plain qQuiry_device each, on
// the pool of run_side_by_side) and returns their records in the order of the devices.
// Blocks until every query has finished.
std::vector<FLASH_INF> query_devices(const Dlist::DLIST_SEL& devices);
