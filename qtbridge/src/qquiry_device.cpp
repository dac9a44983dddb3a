#include "qquiry_device.h"

#include <memory>

#include "bridge/icmodel.h"
#include "bridge/logger.h"
#include "bridge/pg_p.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "bridge/sptiusb_p.h"
#include "enum_usb_common.h"
#include "platform/text.h"

namespace {

const char* const kQuery = "qQuiry_device::Quiry_Flash_Info";

}  // namespace

qQuiry_device::qQuiry_device(QObject* parent) : QThread(parent)
{
    Dlist::register_meta_types();
    LOG_AT(LOG_INFO, "qQuiry_device::qQuiry_device", "%s", "");
}

qQuiry_device::~qQuiry_device()
{
    LOG_AT(LOG_INFO, "qQuiry_device::~qQuiry_device", "%s", "");
}

void qQuiry_device::run()
{
    FLASH_INF record;
    QModelIndex index;
    if (device) {
        Quiry_all_wrap(device, record);
        device->userData(Dlist::ROLE_TREE_INDEX, &index);
    } else {
        record.reset();
    }
    emit Send_FlashInfo(index, record);
}

void qQuiry_device::Quiry_all_wrap(Dlist::DEVICE_INF* dev, FLASH_INF& record)
{
    device = dev;
    Quiry_Flash_Info(record);
    Quiry_Volume_Info(dev ? dev->userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()) : std::string(),
                      record);
}

int32_t qQuiry_device::Quiry_Flash_Info(FLASH_INF& record)
{
    record.reset();
    if (!device) {
        LOG_AT(LOG_CRITICAL, kQuery, "No device to query.");
        return -1;
    }
    Dlist::DEVICE_INF& dev = *device;
    // A caller that already holds the device (an update worker at the end of its run)
    // keeps it; otherwise the query takes it and gives it back.
    const bool held_before = dev.held_by_current_thread() && !dev.is_invalid();
    dev.open_fd();
    if (dev.is_invalid()) {
        LOG_AT(LOG_CRITICAL, kQuery, "Can't open %s.",
               dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()).c_str());
        return -1;
    }
    SptiUsb usb;
    SptiUpdate update;
    int32_t rc = 0;
    const char* failed = nullptr;
    do {
        std::string text, date;
        if ((rc = usb.get_device_str(dev, &text)) != 0) {
            failed = "Get device string failed.";
            break;
        }
        record.dev_name = text;
        if ((rc = usb.get_fwver_str(dev, &text, &date)) != 0) {
            failed = "Get firmware version failed.";
            break;
        }
        record.fw_ver = text;
        record.fw_date = date;
        IC chip;
        rc = usb.d_func()->get_IC_p(dev, &chip);
        if (rc == -2) {
            rc = 0;  // a chip the table does not know keeps "n/a"
        } else if (rc != 0) {
            failed = "Get IC model failed.";
            break;
        } else {
            record.ic_model = chip.model();
            record.pkg_type = chip.host_interface();
        }
        if ((rc = usb.get_usb_speed_str(dev, &text)) != 0) {
            failed = "Get USB speed failed.";
            break;
        }
        record.usb_speed = text;
        if ((rc = usb.get_bootmode_str(dev, &text)) != 0) {
            failed = "Get boot mode failed.";
            break;
        }
        record.boot_mode = text;
        uint8_t force_usb2 = 0;
        if ((rc = update.read_risc_dummy14(dev, &force_usb2)) != 0) {
            failed = "Get force USB2 option failed.";
            break;
        }
        record.force_usb2 = force_usb2 ? "true" : "false";
        std::vector<uint8_t> conf(FLASH_PAGE_SIZE, 0);
        if ((rc = update.read_conf_page(dev, conf.data(), FLASH_PAGE_SIZE)) != 0) {
            failed = "Read conf page failed.";
            break;
        }
        if ((rc = record.Decode_Buf_FlashInf(conf.data() + PG_PAGE_SIZE, static_cast<int32_t>(PG_PAGE_SIZE),
                                             conf.data(), static_cast<int32_t>(PG_FWSIG_PREFIX_SIZE))) != 0) {
            failed = "Decode parameter page failed.";
            break;
        }
    } while (false);
    if (failed) {
        LOG_AT(LOG_CRITICAL, kQuery, "%s (%d)", failed, static_cast<int>(rc));
        if (rc == 0)
            rc = -1;
    }
    if (!held_before)
        dev.close_fd();
    return rc;
}

void qQuiry_device::Quiry_Volume_Info(const std::string& drive_path, FLASH_INF& record)
{
    std::string letter;
    find_drive_letter(drive_path, &letter);
    get_volume_info(letter, &record.vol_label, &record.fs_name, &record.part_style, nullptr, L"n/a");
    record.drive_letter = letter.empty() ? std::string("n/a") : letter;
}

std::vector<FLASH_INF> query_devices(const Dlist::DLIST_SEL& devices)
{
    std::vector<FLASH_INF> results(devices.size());
    std::vector<std::unique_ptr<qQuiry_device>> threads;
    for (size_t i = 0; i < devices.size(); ++i) {
        auto q = std::make_unique<qQuiry_device>();
        q->device = devices[i];
        // Delivered in the query's own thread: each writes only its own slot.
        QObject::connect(q.get(), &qQuiry_device::Send_FlashInfo, q.get(),
                         [&results, i](QModelIndex, FLASH_INF info) { results[i] = info; }, Qt::DirectConnection);
        q->start();
        threads.push_back(std::move(q));
    }
    for (auto& q : threads)
        q->wait();
    return results;
}
