// What the backends report about USB devices, storage units, volumes and disk formats.
//
// These are plain records: a backend fills them, the discovery, query and format logic
// above the seam reads them. Texts are UTF-8.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace platform {

// Storage device types, with the values of the Windows storage device-number query.
enum DeviceType : int32_t {
    kDeviceTypeNone = 0,
    kDeviceTypeCdrom = 2,
    kDeviceTypeDisk = 7,
};

// Interface kinds of device-change events; the values are the notification bits.
enum InterfaceKind : uint32_t {
    kInterfaceDisk = 1,
    kInterfaceCdrom = 2,
    kInterfaceVolume = 4,
};

// The storage device number of a disk or CD-ROM: type and number as the drive path
// carries them.
struct StorageDeviceNumber {
    int32_t device_type = kDeviceTypeNone;
    int32_t device_number = -1;
    int32_t partition_number = 0;  // 0 for a whole disk
};

// One disk or CD-ROM unit that the system exposes for a device.
struct StorageUnit {
    int32_t device_type = kDeviceTypeNone;  // kDeviceTypeDisk or kDeviceTypeCdrom
    int32_t device_number = -1;
    std::string interface_path;      // the device interface path of the unit
    std::string instance_id;         // device instance identifier of the unit's node
    std::string parent_instance_id;  // instance identifier of its parent node ("" when unknown)
};

struct UsbHub;

// One downstream port of a hub.
struct UsbPort {
    uint32_t number = 0;                // 1 .. port count
    bool connected = false;             // a device hangs on the port
    bool is_hub = false;                // that device is a hub (then `hub` describes it)
    std::string description;            // the attached device's description ("" when none; a
                                        // device that is no hub and has none was not found)
    std::string instance_id;            // the attached device's instance identifier ("" when none)
    std::shared_ptr<const UsbHub> hub;  // the external hub on this port, or null
    std::vector<StorageUnit> units;     // disk and CD-ROM units below a device that is no hub,
                                        // in the system's order
};

// A root hub or an external hub.
struct UsbHub {
    std::string name;         // the hub's own name (used as a label without description)
    std::string description;  // "" when none
    std::string instance_id;
    uint32_t port_count = 0;
    std::vector<UsbPort> ports;  // one entry for each port 1 .. port_count, in order
};

// One USB host controller and the root hubs it drives.
struct UsbController {
    std::string interface_path;  // an interface path that names the controller
    std::string description;     // "" when the system has none
    std::string instance_id;
    std::vector<UsbHub> root_hubs;
};

struct UsbTopology {
    std::vector<UsbController> controllers;  // in the system's order
};

// One arrival or removal of a device interface.
struct DeviceChange {
    enum Action : uint8_t { kArrival = 0, kRemoval = 1 };
    Action action = kArrival;
    uint32_t kind = 0;  // InterfaceKind
    std::string interface_path;
};

// A source of device-change events. Its owner learns that events are pending in one of
// two ways and then takes them one by one with read(), on its own thread:
// - descriptor() becomes readable (an event loop watches it, e.g. with QSocketNotifier);
//   Linux and the simulated bus on Linux;
// - the wake-up callback is called (set_wakeup), where the system has no descriptor to
//   watch (Windows, whose notifications arrive as window messages on a thread of the
//   source's own). The callback only posts to the owner's loop (for example a queued
//   QMetaObject::invokeMethod) and returns; the owner then reads until read() is false.
// Used from one thread, apart from the callback, which comes from any thread.
class DeviceChangeSource {
public:
    virtual ~DeviceChangeSource() = default;
    // The descriptor to watch for reading; -1 when the source has none.
    virtual int descriptor() const = 0;
    // Sets the callback that is called whenever events become pending (also at once
    // when some are pending already); an empty one stops the calls. After it returns,
    // the previous callback is no longer running or called, and none is called once the
    // source is destroyed. Returns false when this source cannot call back (then watch
    // the descriptor).
    virtual bool set_wakeup(std::function<void()> wake);
    // The kinds to report (a set of InterfaceKind bits); others are dropped. Initially
    // disk and CD-ROM.
    virtual void set_kinds(uint32_t kinds) = 0;
    virtual uint32_t kinds() const = 0;
    // Takes the next pending event. Returns false when none is pending; never blocks.
    virtual bool read(DeviceChange* change) = 0;
    // The system error that kept some of the asked-for kinds from being reported (the
    // latest set_kinds, or the opening), 0 when all of them are. The source keeps
    // reporting the kinds it could register.
    virtual uint32_t registration_error() const;
};

// Facts of one mounted volume.
struct VolumeInfo {
    std::string label;
    std::string file_system;      // "exFAT", "NTFS", "FAT32", ... as the system names it
    std::string partition_style;  // "MBR", "GPT" or "RAW"; "" when unknown
    bool read_only = false;
};

// What is in use on a disk; the shared format checks decide from it.
struct DiskUsage {
    bool whole_disk = false;                // the path names a whole disk, not a partition
    bool holds_system = false;              // the backend knows the disk carries the running system
    bool holds_swap = false;                // active swap lives on the disk
    std::vector<std::string> mount_points;  // mount points of file systems on the disk, its
                                            // partitions and what is stacked on them
    std::vector<std::string> holders;       // devices built on the disk or its partitions
                                            // (device mapper, software RAID), which a
                                            // format would pull the ground from under
};

// A disk format: one partition over the whole disk, one file system, a label.
struct FormatRequest {
    std::string partition_style;  // "GPT" or "MBR"
    std::string file_system;      // "exFAT" or "NTFS"
    std::string label;            // may be empty
};

// Why a format was refused before anything ran.
enum class FormatRefusal {
    kNone = 0,
    kPartitionStyle,  // not GPT or MBR
    kFileSystem,      // not exFAT or NTFS
    kLabel,           // line break, control character, command separator, too long
    kNoDisk,          // the path names no disk the system knows
    kNotWholeDisk,    // a partition or another kind of device
    kSystemDisk,      // the disk holds the running system or a system file system
    kUnavailable,     // formatting is not possible here (no tools, no block device)
    kInUse,           // other devices are built on the disk (device mapper, RAID)
};

struct FormatResult {
    FormatRefusal refusal = FormatRefusal::kNone;
    std::string message;     // the reason of a refusal or failure, for the caller's log
    std::string output;      // what the child programs printed, for the caller's log
    std::string mount_path;  // where the new volume is mounted (the "drive letter")
};

}  // namespace platform
