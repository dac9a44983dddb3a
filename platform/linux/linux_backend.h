// The Linux backend: SG_IO on block devices, sysfs and libudev for the USB tree and
// device events, libmount and libblkid for volumes, sfdisk / partx / mkfs.* / mount for
// the disk format.
//
// Drive paths are block device nodes: "/dev/sdb" is disk 1 ("/dev/sda" disk 0, "/dev/sdz"
// disk 25, "/dev/sdaa" disk 26), "/dev/sr0" is CD-ROM 0, as the kernel numbers them.
// Interface paths are sysfs paths of block devices; instance identifiers are sysfs device
// paths. The mount path of a volume stands for its drive letter.
#pragma once

#include "platform/platform.h"

#include <functional>
#include <memory>
#include <string>

namespace platform {

struct LinuxOptions {
    // The ioctl the SCSI requests go through; the system's ioctl when empty. Tests put
    // their own here to see the request and shape the answer.
    std::function<int(int fd, unsigned long request, void* arg)> ioctl;
    // Where the format mounts new volumes (a directory per partition below it).
    std::string mount_root = "/run/bridgemp";
    // Asked for the volume of a disk none of whose volumes is mounted, mount its first
    // exFAT or NTFS volume below mount_root, as the system gives a new volume its drive
    // letter (a bridge that comes back after a restart shows up unmounted). Never for a
    // disk that holds anything of the system or that other devices are built on.
    bool mount_volumes = true;
    // Event source of the device monitor: "udev" (events after the udev daemon has
    // processed them) or "kernel"; empty chooses "udev" when the daemon runs.
    std::string monitor_source;
};

class LinuxBackend final : public Backend {
public:
    explicit LinuxBackend(LinuxOptions options = LinuxOptions());
    ~LinuxBackend() override;
    LinuxBackend(const LinuxBackend&) = delete;
    LinuxBackend& operator=(const LinuxBackend&) = delete;

    uint32_t open_device(const std::string& path, Handle* handle) override;
    uint32_t close_device(Handle handle) override;
    uint32_t adapter_properties(Handle handle, AdapterProperties* props) override;
    uint32_t execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome) override;

    std::string drive_path(int32_t device_type, int32_t device_number) const override;
    int32_t parse_drive_path(const std::string& path, int32_t* device_type) const override;
    // The sysfs path of the USB device a block device hangs below; the path itself for a
    // device that is not on USB.
    std::string device_key(const std::string& drive_path) override;
    uint32_t storage_device_number(const std::string& path, StorageDeviceNumber* number) override;
    uint32_t storage_units(std::vector<StorageUnit>* units) override;
    uint32_t usb_topology(UsbTopology* topology) override;
    uint32_t open_device_changes(std::unique_ptr<DeviceChangeSource>* source) override;

    uint32_t find_volume(const std::string& drive_path, std::string* mount_path) override;
    uint32_t volume_info(const std::string& mount_path, VolumeInfo* info) override;
    uint32_t disk_usage(const std::string& drive_path, DiskUsage* usage) override;
    // A process group of its own for the program and all it starts, killed as a whole.
    uint32_t run_program(const ProgramRequest& request, ProgramResult* result) override;

protected:
    uint32_t do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result) override;

private:
    LinuxOptions options_;
};

}  // namespace platform
