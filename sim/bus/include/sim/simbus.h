// The simulated USB bus: host controllers, root and external hubs, ports, and the
// simulated bridges plugged into them.
//
// The bus is a SimBackend (drive paths, SCSI commands, restarts that come back under a
// new device number) with the rest of the platform seam on top: the USB tree, the disk
// and CD-ROM units of each bridge, a device-change source that wakes its owner through
// its wake-up callback, and volumes. A bridge shows a disk unit, a CD-ROM unit (its INQUIRY type is 5) or
// both (a disk bridge plugged with an extra CD-ROM unit). A disk unit may be backed by
// an image file: when the bus is given image disks (the system's loop devices) the image
// becomes a real block device, so the format, mount and volume facts run with the real
// tools; otherwise the format says it is unavailable here.
//
// Interface paths of units look like "\\?\simusb#disk#b3#12" (bridge 3, device number
// 12): lower case, as the hot-plug receiver keeps them. An extra CD-ROM unit carries the
// device number of its bridge's disk unit ("\\.\PHYSICALDRIVE12" and "\\.\CDROM12"), so
// its number changes with every return too and never meets another bridge's. The volume
// of an image-backed disk ("\\?\simusb#volume#b3#12") answers the storage device number
// of its disk with partition 1, as a volume does on the system.
//
// A disk without a block device behind it (no image, or no loop devices here) is
// formatted by simulation: its volume is a folder of its own below the mount root, with
// the label, file system and partition style of the last format, and it comes and goes
// with the bridge like a real volume. The bus removes those folders when it goes.
#pragma once

#include "platform/image_disks.h"
#include "sim/simbackend.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <system_error>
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
    bool cdrom_unit = false;  // a disk bridge that also shows a CD-ROM unit
    std::string disk_image;   // image file behind the disk unit; "" for none
    // For a disk formatted by simulation: it holds a volume already when plugged, and
    // that volume (and every later one) is read-only.
    bool formatted = false;
    bool read_only_volume = false;
};

struct SimBusOptions {
    // Where formatted volumes of image-backed disks are mounted.
    std::string mount_root = "/run/bridgemp-sim";
    // What makes block devices of disk images (the system's loop devices, from
    // platform::make_native_image_disks()); null: disks are formatted by simulation.
    std::shared_ptr<ImageDisks> image_disks;
    // Format disks without a block device by simulation (else their format is
    // unavailable here).
    bool simulated_formats = true;
    // How often the bus looks for bridges that left or came back while a device-change
    // source is open.
    uint32_t watch_interval_ms = 10;
    // What runs child programs for the station (the system's runner,
    // platform::run_native_program); empty: the bus runs none (kErrorNotSupported).
    ProgramRunner programs;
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

    // True when disk images become block devices here.
    bool loop_devices() const { return options_.image_disks != nullptr; }
    // The block device ("loop3") behind a bridge's disk image, "" when none.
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
    // Child programs run on the system, through the runner the bus was given.
    uint32_t run_program(const ProgramRequest& request, ProgramResult* result) override;

    // The queue of one device-change source; shared with the bus, which fills it.
    struct Queue;

protected:
    uint32_t do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result) override;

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
        std::string loop;  // loop device of the disk image
        bool present = false;
        int32_t number = -1;      // device number of the bridge's own unit
        bool cdrom_only = false;  // the bridge's own unit is a CD-ROM
        bool has_volume = false;  // a volume arrival has been told
        bool sim_volume = false;  // a simulated format left a volume
        VolumeInfo sim_info;      // its facts
        std::string sim_mount;    // its folder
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
    // A disk unit that the bus formats by simulation.
    bool simulated_disk_locked(const Plugged& p) const;
    void make_sim_folder_locked(const std::string& folder, std::error_code* ec);
    uint32_t simulated_format_locked(Plugged& p, const FormatRequest& request, FormatResult* result,
                                     std::vector<DeviceChange>* changes);
    void build_hub_locked(const Hub& hub, const std::string& name, const std::string& instance, UsbHub* out);
    void start_watch();

    SimBusOptions options_;
    bool made_mount_root_ = false;  // the mount root was created for simulated volumes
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
