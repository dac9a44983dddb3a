// The USB tree and the storage units below it, from sysfs through libudev.
//
// Root hubs are the USB devices named "usbN"; the device above a root hub is its host
// controller (one controller may drive two root hubs, USB 2 and USB 3). A device on a
// port is named after its hub and port ("1-4", "1-4.2"); disk and CD-ROM units are the
// block devices below a USB device.
#include "linux_backend.h"
#include "linux_system.h"

#include <algorithm>
#include <cstring>
#include <libudev.h>
#include <map>

namespace platform {
namespace {

class Udev {
public:
    Udev() : udev_(udev_new()) {}
    ~Udev()
    {
        if (udev_)
            udev_unref(udev_);
    }
    Udev(const Udev&) = delete;
    Udev& operator=(const Udev&) = delete;
    udev* get() const { return udev_; }

private:
    udev* udev_;
};

// A udev device reference that lets go of itself.
struct DeviceRef {
    udev_device* dev = nullptr;
    explicit DeviceRef(udev_device* d) : dev(d) {}
    ~DeviceRef()
    {
        if (dev)
            udev_device_unref(dev);
    }
    DeviceRef(const DeviceRef&) = delete;
    DeviceRef& operator=(const DeviceRef&) = delete;
};

std::string text(const char* s) { return s ? std::string(s) : std::string(); }

std::string attr(udev_device* dev, const char* name)
{
    std::string v = text(udev_device_get_sysattr_value(dev, name));
    while (!v.empty() && (v.back() == '\n' || v.back() == ' '))
        v.pop_back();
    return v;
}

std::string property(udev_device* dev, const char* name) { return text(udev_device_get_property_value(dev, name)); }

struct UsbNode {
    std::string syspath;
    std::string sysname;
    std::string devpath;
    std::string parent_syspath;      // the USB device above it ("" for a root hub)
    std::string controller_syspath;  // for a root hub: the device above it
    std::string controller_devpath;
    std::string controller_description;
    bool is_hub = false;
    uint32_t port_count = 0;
    std::string description;
    std::vector<StorageUnit> units;
};

// The port a device hangs on, from its name: "1-4" port 4, "1-4.2" port 2.
uint32_t port_of(const std::string& sysname)
{
    const size_t at = sysname.find_last_of("-.");
    if (at == std::string::npos)
        return 0;
    char* end = nullptr;
    const unsigned long n = std::strtoul(sysname.c_str() + at + 1, &end, 10);
    return (end && *end == 0 && n > 0 && n < 256) ? static_cast<uint32_t>(n) : 0;
}

// The description of a USB device: its product string, else the name the hardware
// database knows. A device that is no hub always gets one (the generic name as a last
// resort), since the walk takes a device without description for a device it cannot
// find; a hub without one is labelled with its name instead.
std::string device_description(udev_device* dev, bool is_hub)
{
    std::string d = attr(dev, "product");
    if (d.empty())
        d = property(dev, "ID_MODEL_FROM_DATABASE");
    if (d.empty() && !is_hub)
        d = "USB Device";
    return d;
}

// The unit a block device stands for, or false for one that is no disk or CD-ROM unit.
bool unit_of_block(udev_device* block, StorageUnit* unit)
{
    const std::string name = text(udev_device_get_sysname(block));
    int32_t type = 0, number = -1;
    if (!lx::number_of_block(name, &type, &number))
        return false;
    unit->device_type = type;
    unit->device_number = number;
    unit->interface_path = text(udev_device_get_syspath(block));
    unit->instance_id = text(udev_device_get_devpath(block));
    udev_device* parent = udev_device_get_parent(block);  // borrowed
    unit->parent_instance_id = parent ? text(udev_device_get_devpath(parent)) : std::string();
    return true;
}

// Every block device that is a whole disk, in the system's (sysfs path) order.
template <typename Fn>
void for_each_disk(udev* u, Fn fn)
{
    udev_enumerate* en = udev_enumerate_new(u);
    if (!en)
        return;
    udev_enumerate_add_match_subsystem(en, "block");
    udev_enumerate_add_match_property(en, "DEVTYPE", "disk");
    udev_enumerate_scan_devices(en);
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en))
    {
        DeviceRef dev(udev_device_new_from_syspath(u, udev_list_entry_get_name(entry)));
        if (dev.dev)
            fn(dev.dev);
    }
    udev_enumerate_unref(en);
}

}  // namespace

uint32_t LinuxBackend::storage_units(std::vector<StorageUnit>* units)
{
    if (!units)
        return kErrorInvalidParameter;
    units->clear();
    Udev u;
    if (!u.get())
        return kErrorNotEnoughMemory;
    for_each_disk(u.get(), [&](udev_device* dev) {
        StorageUnit unit;
        if (unit_of_block(dev, &unit))
            units->push_back(unit);
    });
    return kErrorSuccess;
}

std::string LinuxBackend::device_key(const std::string& drive_path)
{
    const std::string name = lx::block_name(drive_path);
    Udev u;
    if (name.empty() || !u.get())
        return drive_path;
    DeviceRef block(udev_device_new_from_subsystem_sysname(u.get(), "block", name.c_str()));
    if (!block.dev)
        return drive_path;
    // The USB device above the block device names the board, whichever of its units the
    // path names.
    udev_device* usb = udev_device_get_parent_with_subsystem_devtype(block.dev, "usb", "usb_device");  // borrowed
    const std::string key = usb ? text(udev_device_get_syspath(usb)) : std::string();
    return key.empty() ? drive_path : key;
}

uint32_t LinuxBackend::storage_device_number(const std::string& path, StorageDeviceNumber* number)
{
    if (!number)
        return kErrorInvalidParameter;
    *number = StorageDeviceNumber();
    const std::string name = lx::block_name(path);
    if (name.empty())
        return kErrorFileNotFound;
    std::string disk = name;
    std::string part;
    if (lx::read_sysfs("/sys/class/block/" + name + "/partition", &part)) {
        // A partition counts with the number of its disk.
        char resolved[4096];
        if (!realpath(("/sys/class/block/" + name + "/..").c_str(), resolved))
            return kErrorFileNotFound;
        const char* slash = std::strrchr(resolved, '/');
        disk = slash ? slash + 1 : resolved;
        number->partition_number = static_cast<int32_t>(std::strtol(part.c_str(), nullptr, 10));
    }
    if (!lx::number_of_block(disk, &number->device_type, &number->device_number)) {
        *number = StorageDeviceNumber();
        return kErrorNotSupported;  // a block device that is no SCSI disk or CD-ROM
    }
    return kErrorSuccess;
}

uint32_t LinuxBackend::usb_topology(UsbTopology* topology)
{
    if (!topology)
        return kErrorInvalidParameter;
    topology->controllers.clear();
    Udev u;
    if (!u.get())
        return kErrorNotEnoughMemory;

    std::map<std::string, UsbNode> nodes;  // by syspath, so in sysfs order
    udev_enumerate* en = udev_enumerate_new(u.get());
    if (!en)
        return kErrorNotEnoughMemory;
    udev_enumerate_add_match_subsystem(en, "usb");
    udev_enumerate_add_match_property(en, "DEVTYPE", "usb_device");
    if (udev_enumerate_scan_devices(en) < 0) {
        udev_enumerate_unref(en);
        return kErrorGenFailure;
    }
    udev_list_entry* entry;
    udev_list_entry_foreach(entry, udev_enumerate_get_list_entry(en))
    {
        DeviceRef dev(udev_device_new_from_syspath(u.get(), udev_list_entry_get_name(entry)));
        if (!dev.dev)
            continue;
        UsbNode n;
        n.syspath = text(udev_device_get_syspath(dev.dev));
        n.sysname = text(udev_device_get_sysname(dev.dev));
        n.devpath = text(udev_device_get_devpath(dev.dev));
        n.is_hub = attr(dev.dev, "bDeviceClass") == "09";
        n.port_count = static_cast<uint32_t>(std::strtoul(attr(dev.dev, "maxchild").c_str(), nullptr, 10));
        n.description = device_description(dev.dev, n.is_hub || n.port_count > 0);
        udev_device* parent = udev_device_get_parent(dev.dev);  // borrowed
        if (parent && text(udev_device_get_subsystem(parent)) == "usb" &&
            text(udev_device_get_devtype(parent)) == "usb_device") {
            n.parent_syspath = text(udev_device_get_syspath(parent));
        } else if (parent) {
            n.controller_syspath = text(udev_device_get_syspath(parent));
            n.controller_devpath = text(udev_device_get_devpath(parent));
            std::string vendor = property(parent, "ID_VENDOR_FROM_DATABASE");
            std::string model = property(parent, "ID_MODEL_FROM_DATABASE");
            n.controller_description = vendor.empty() ? model : model.empty() ? vendor : vendor + " " + model;
            if (n.controller_description.empty())
                n.controller_description = n.description;  // the root hub's product text
        }
        nodes[n.syspath] = n;
    }
    udev_enumerate_unref(en);

    // Storage units go to the nearest USB device above them.
    for_each_disk(u.get(), [&](udev_device* dev) {
        udev_device* usb = udev_device_get_parent_with_subsystem_devtype(dev, "usb", "usb_device");
        if (!usb)
            return;
        auto it = nodes.find(text(udev_device_get_syspath(usb)));
        StorageUnit unit;
        if (it != nodes.end() && unit_of_block(dev, &unit))
            it->second.units.push_back(unit);
    });

    // Children of each USB device by port.
    std::map<std::string, std::map<uint32_t, const UsbNode*>> children;
    for (const auto& kv : nodes) {
        if (!kv.second.parent_syspath.empty()) {
            const uint32_t port = port_of(kv.second.sysname);
            if (port)
                children[kv.second.parent_syspath][port] = &kv.second;
        }
    }

    // Hubs are built from the bottom up by a recursive walk, bounded by USB's tier limit.
    struct Builder {
        const std::map<std::string, std::map<uint32_t, const UsbNode*>>& children;
        UsbHub hub(const UsbNode& n, int depth) const
        {
            UsbHub h;
            h.name = n.sysname;
            h.description = n.description;
            h.instance_id = n.devpath;
            h.port_count = n.port_count;
            auto kids = children.find(n.syspath);
            uint32_t count = h.port_count;
            if (kids != children.end() && !kids->second.empty())
                count = std::max(count, kids->second.rbegin()->first);
            for (uint32_t p = 1; p <= count; ++p) {
                UsbPort port;
                port.number = p;
                const UsbNode* child = nullptr;
                if (kids != children.end()) {
                    auto c = kids->second.find(p);
                    if (c != kids->second.end())
                        child = c->second;
                }
                if (child) {
                    port.connected = true;
                    port.is_hub = child->is_hub;
                    port.description = child->description;
                    port.instance_id = child->devpath;
                    if (child->is_hub && depth < 8)
                        port.hub = std::make_shared<UsbHub>(hub(*child, depth + 1));
                    else if (!child->is_hub)
                        port.units = child->units;
                }
                h.ports.push_back(std::move(port));
            }
            return h;
        }
    } builder{children};

    for (const auto& kv : nodes) {
        const UsbNode& n = kv.second;
        if (!n.parent_syspath.empty() || n.controller_syspath.empty())
            continue;
        auto ctl = std::find_if(topology->controllers.begin(), topology->controllers.end(),
                                [&](const UsbController& c) { return c.interface_path == n.controller_syspath; });
        if (ctl == topology->controllers.end()) {
            UsbController c;
            c.interface_path = n.controller_syspath;
            c.description = n.controller_description;
            c.instance_id = n.controller_devpath;
            topology->controllers.push_back(c);
            ctl = topology->controllers.end() - 1;
        }
        ctl->root_hubs.push_back(builder.hub(n, 1));
    }
    return kErrorSuccess;
}

}  // namespace platform
