#include "qquiry_device.h"

#include <memory>

#include "bridge/failure.h"
#include "bridge/icmodel.h"
#include "protocol/protocol.h"
#include "bridge/logger.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "enum_usb_common.h"
#include "platform/text.h"

BRIDGEMP_LOG_SOURCE(kQueryStartSource, "qQuiry_device::qQuiry_device");
qQuiry_device::qQuiry_device(QObject* parent) : QThread(parent)
{
    Dlist::register_meta_types();
    LOG_AT(LOG_INFO, kQueryStartSource, "%s", "");
}

BRIDGEMP_LOG_SOURCE(kQueryEndSource, "qQuiry_device::~qQuiry_device");
qQuiry_device::~qQuiry_device() { LOG_AT(LOG_INFO, kQueryEndSource, "%s", ""); }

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

BRIDGEMP_LOG_SOURCE(kQueryFlashInfoSource, "qQuiry_device::Quiry_Flash_Info");
int32_t qQuiry_device::Quiry_Flash_Info(FLASH_INF& record)
{
    record.reset();
    if (!device) {
        LOG_AT(LOG_CRITICAL, kQueryFlashInfoSource, "No device to query.");
        return -1;
    }
    Dlist::DEVICE_INF& dev = *device;
    // A caller that already holds the device (an update worker at the end of its run)
    // keeps it; otherwise the query takes it and gives it back.
    Dlist::DeviceHold hold(dev);
    if (!hold.ok()) {
        LOG_AT(LOG_CRITICAL, kQueryFlashInfoSource, "Can't open %s.",
               dev.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()).c_str());
        return -1;
    }
    SptiUsb usb;
    SptiUpdate update;
    // Each step's failure ends the query with its status (-1 when it has none).
    const auto step = [](int32_t rc, const char* text) {
        if (rc != 0)
            throw Failure(rc, text);
    };
    const int32_t rc = catch_failure(FailureLog(kQueryFlashInfoSource), [&] {
        std::string text, date;
        step(usb.get_device_str(dev, &text), "Get device string failed.");
        record.dev_name = text;
        step(usb.get_fwver_str(dev, &text, &date), "Get firmware version failed.");
        record.fw_ver = text;
        record.fw_date = date;
        IC chip;
        const ChipLookup found = usb.lookup_IC(dev, &chip);
        if (found == ChipLookup::Found) {
            record.ic_model = chip.model();
            record.pkg_type = chip.host_interface();
        } else if (found == ChipLookup::Failed) {  // a chip the table does not know keeps "n/a"
            step(-1, "Get IC model failed.");
        }
        step(usb.get_usb_speed_str(dev, &text), "Get USB speed failed.");
        record.usb_speed = text;
        step(usb.get_bootmode_str(dev, &text), "Get boot mode failed.");
        record.boot_mode = text;
        uint8_t force_usb2 = 0;
        step(update.read_risc_dummy14(dev, &force_usb2), "Get force USB2 option failed.");
        record.force_usb2 = force_usb2 ? "true" : "false";
        std::vector<uint8_t> conf(CONF_PAGE_SIZE, 0);
        step(update.read_conf_page(dev, conf.data(), CONF_PAGE_SIZE), "Read conf page failed.");
        // The parameter half, with the first bytes of the signature half whose flags and
        // version set the string limits.
        step(record.Decode_Buf_FlashInf(conf.data() + PG_OFFSET, static_cast<int32_t>(PG_PAGE_SIZE), conf.data(),
                                        static_cast<int32_t>(FWSIG_PREFIX_SIZE)),
             "Decode parameter page failed.");
        return 0;
    });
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
    run_side_by_side(devices.size(), [&](size_t i) {
        qQuiry_device query;
        query.Quiry_all_wrap(devices[i], results[i]);
    });
    return results;
}
