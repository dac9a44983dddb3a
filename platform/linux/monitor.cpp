// Arrivals and removals of disks, CD-ROMs and volumes, from a libudev monitor.
//
// Block devices of type "disk" are disks, or CD-ROMs for sr devices and SCSI units of
// type 5; block devices of type "partition" are volumes. The interface path of an event
// is the sysfs path of its block device.
#include "linux_backend.h"
#include "linux_system.h"

#include <cerrno>
#include <cstring>
#include <libudev.h>
#include <unistd.h>

namespace platform {
namespace {

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

uint32_t kind_of(udev_device* dev)
{
    const std::string devtype = text(udev_device_get_devtype(dev));
    if (devtype == "partition")
        return kInterfaceVolume;
    if (devtype != "disk")
        return 0;
    const std::string name = text(udev_device_get_sysname(dev));
    if (name.compare(0, 2, "sr") == 0 || text(udev_device_get_property_value(dev, "ID_CDROM")) == "1")
        return kInterfaceCdrom;
    // A removed device has no attributes left to read; an arrived one may tell its SCSI type.
    udev_device* scsi = udev_device_get_parent_with_subsystem_devtype(dev, "scsi", "scsi_device");
    if (scsi) {
        const char* type = udev_device_get_sysattr_value(scsi, "type");
        if (type && std::strtol(type, nullptr, 10) == 5)
            return kInterfaceCdrom;
    }
    return kInterfaceDisk;
}

class UdevChangeSource final : public DeviceChangeSource {
public:
    UdevChangeSource(udev* u, udev_monitor* m) : udev_(u), monitor_(m) {}
    ~UdevChangeSource() override
    {
        udev_monitor_unref(monitor_);
        udev_unref(udev_);
    }
    int descriptor() const override { return udev_monitor_get_fd(monitor_); }
    void set_kinds(uint32_t kinds) override { kinds_ = kinds; }
    uint32_t kinds() const override { return kinds_; }

    bool read(DeviceChange* change) override
    {
        for (;;) {
            udev_device* dev = udev_monitor_receive_device(monitor_);
            if (!dev)
                return false;
            const std::string action = text(udev_device_get_action(dev));
            DeviceChange c;
            bool take = true;
            if (action == "add")
                c.action = DeviceChange::kArrival;
            else if (action == "remove")
                c.action = DeviceChange::kRemoval;
            else
                take = false;
            c.kind = take ? kind_of(dev) : 0;
            c.interface_path = text(udev_device_get_syspath(dev));
            udev_device_unref(dev);
            if (take && c.kind && (c.kind & kinds_)) {
                if (change)
                    *change = c;
                return true;
            }
        }
    }

private:
    udev* udev_;
    udev_monitor* monitor_;
    uint32_t kinds_ = kInterfaceDisk | kInterfaceCdrom;
};

}  // namespace

uint32_t LinuxBackend::open_device_changes(std::unique_ptr<DeviceChangeSource>* source)
{
    if (!source)
        return kErrorInvalidParameter;
    source->reset();
    std::string name = options_.monitor_source;
    if (name.empty())
        name = access("/run/udev/control", F_OK) == 0 ? "udev" : "kernel";
    if (name != "udev" && name != "kernel")
        return kErrorInvalidParameter;
    udev* u = udev_new();
    if (!u)
        return kErrorNotEnoughMemory;
    udev_monitor* m = udev_monitor_new_from_netlink(u, name.c_str());
    if (!m) {
        const int err = errno;
        udev_unref(u);
        return err ? win32_error_from_errno(err) : kErrorNotSupported;
    }
    int rc = udev_monitor_filter_add_match_subsystem_devtype(m, "block", nullptr);
    if (rc >= 0)
        rc = udev_monitor_enable_receiving(m);
    if (rc < 0) {
        udev_monitor_unref(m);
        udev_unref(u);
        return win32_error_from_errno(-rc);
    }
    // A hub full of boards plugged at once sends a burst of events; a larger socket buffer
    // keeps them from being dropped while the event loop is busy. Best effort: without the
    // privilege the default size stays.
    udev_monitor_set_receive_buffer_size(m, 4 * 1024 * 1024);
    source->reset(new UdevChangeSource(u, m));
    return kErrorSuccess;
}

}  // namespace platform
