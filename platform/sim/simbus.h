// The simulated USB bus: host controllers, root and external hubs, ports, and the
// simulated bridges plugged into them.
//
// The bus is a SimBackend (drive paths, SCSI commands, restarts that come back under a
// new device number) with the rest of the platform seam on top: the USB tree, the disk
// and CD-ROM units of each bridge, a device-change source with a pollable descriptor,
// and volumes. A bridge shows a disk unit, a CD-ROM unit (its INQUIRY type is 5) or
// both (a disk bridge plugged with an extra CD-ROM unit). A disk unit may be backed by
// an image file: when the process may use loop devices the image is attached to one, so
// the format, mount and volume facts run on a real block device with the real tools;
// otherwise the format says it is unavailable here.
//
// Interface paths of units look like "\\?\simusb#disk#b3#12" (bridge 3, device number
// 12): lower case, as the hot-plug receiver keeps them. An extra CD-ROM unit carries the
// device number of its bridge's disk unit ("\\.\PHYSICALDRIVE12" and "\\.\CDROM12"), so
// its number changes with every return too and never meets another bridge's. The volume
// of an image-backed disk ("\\?\simusb#volume#b3#12") answers the storage device number
// of its disk with partition 1, as a volume does on the system.
#pragma once

#include "simbackend.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace platform {

// Where on the bus: a controller, and the ports from its root hub down (empty: the root
// hub itself; {2}: port 2 of the root hub; {2, 4}: port 4 of the hub on root port 2).
struct SimLocation {
    int controller = 0;
    std::vector<uint32_t> ports;
};

struct SimUnitOptions {
    bool cdrom_unit = false;       // a disk bridge that also shows a CD-ROM unit
    std::string disk_image;        // image file behind the disk unit; "" for none
};

struct SimBusOptions {
    // Where formatted volumes of image-backed disks are mounted.
    std::string mount_root = "/run/bridgemp-sim";
    // Attach disk images to loop devices where the process may.
    bool use_loop_devices = true;
    // How often the bus looks for bridges that left or came back while a device-change
    // source is open.
    uint32_t watch_interval_ms = 10;
};

class SimUsbBus : public SimBackend {
public:
    explicit SimUsbBus(SimBusOptions options = SimBusOptions());
    ~SimUsbBus() override;
    SimUsbBus(const SimUsbBus&) = delete;
    SimUsbBus& operator=(const SimUsbBus&) = delete;

    // Adds a host controller with a root hub of root_ports ports; returns its index.
    int add_controller(const std::string& description, uint32_t root_ports);
    // Adds an external hub of `ports` ports on a free port. False when the port does not
    // exist or is taken.
    bool add_hub(const SimLocation& port, uint32_t ports, const std::string& description);
    // Plugs a bridge into a free port; returns its id, or -1 when the port does not
    // exist or is taken. Its units arrive at once when the bridge is on the bus.
    int plug(const SimLocation& port, std::shared_ptr<sim::Bridge> bridge, SimUnitOptions units = {});
    // Pulls a bridge out: its units are removed and its image is let go.
    void unplug(int id);

    // True when disk images are attached to loop devices here.
    bool loop_devices() const { return loop_devices_; }
    // The loop device ("loop3") behind a bridge's disk image, "" when none.
    std::string loop_of(int id) const;
    // The drive path of a bridge's extra CD-ROM unit, "" while away or without one.
    std::string cdrom_path_of(int id);

    // Backend.
    uint32_t open_device(const std::string& path, Handle* handle) override;
    std::string device_key(const std::string& drive_path) override;
    uint32_t storage_device_number(const std::string& path, StorageDeviceNumber* number) override;
    uint32_t storage_units(std::vector<StorageUnit>* units) override;
    uint32_t usb_topology(UsbTopology* topology) override;
    uint32_t open_device_changes(std::unique_ptr<DeviceChangeSource>* source) override;
    uint32_t find_volume(const std::string& drive_path, std::string* mount_path) override;
    uint32_t volume_info(const std::string& mount_path, VolumeInfo* info) override;
    uint32_t disk_usage(const std::string& drive_path, DiskUsage* usage) override;

    // The queue of one device-change source; shared with the bus, which fills it.
    struct Queue;

protected:
    uint32_t do_format_disk(const std::string& drive_path, const FormatRequest& request,
                            FormatResult* result) override;

private:
    struct Hub {
        std::string description;
        uint32_t ports = 0;
        std::map<uint32_t, std::unique_ptr<Hub>> hubs;  // external hubs by port
        std::map<uint32_t, int> bridges;                // bridge ids by port
    };
    struct Controller {
        std::string description;
        Hub root;
    };
    struct Plugged {
        int id = -1;
        SimUnitOptions units;
        std::string loop;          // loop device of the disk image
        bool present = false;
        int32_t number = -1;       // device number of the bridge's own unit
        bool cdrom_only = false;   // the bridge's own unit is a CD-ROM
        bool has_volume = false;   // a volume arrival has been told
    };
    struct UnitRef {
        int id = -1;
        bool extra_cdrom = false;
    };

    void on_event(const SimDeviceEvent& event);
    void push(const std::vector<DeviceChange>& changes);
    Hub* hub_at_locked(const SimLocation& location);
    Plugged* plugged_locked(int id);
    // The unit a drive path or interface path names, while present.
    bool unit_of_path_locked(const std::string& path, UnitRef* unit, StorageDeviceNumber* number);
    std::string interface_path_locked(const Plugged& p, bool cdrom, bool extra) const;
    void build_hub_locked(const Hub& hub, const std::string& name, const std::string& instance, UsbHub* out);
    void start_watch();

    SimBusOptions options_;
    bool loop_devices_ = false;
    int listener_ = 0;
    mutable std::mutex bus_mutex_;
    std::vector<Controller> controllers_;
    std::map<const sim::Bridge*, Plugged> pending_;  // plugged, before add_bridge returns
    std::map<int, Plugged> plugged_;
    std::vector<std::weak_ptr<Queue>> queues_;
    std::atomic<bool> stop_{false};
    std::thread watch_;
};

}  // namespace platform
