// Disks backed by image files, as the system can make them (loop devices on Linux).
//
// A simulated bus uses them so that the disks of its simulated bridges are real block
// devices that the system's own tools partition, format and mount; the station hands the
// bus the system's ImageDisks, and the bus itself knows no system. A disk is named by the
// system's name for it ("loop3").
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/platform.h"

namespace platform {

class ImageDisks {
public:
    virtual ~ImageDisks() = default;

    // Makes a disk of an image file: 0 with *name set, or the system error (*message
    // says why).
    virtual uint32_t attach(const std::string& image, std::string* name, std::string* message) = 0;
    // Unmounts what is mounted from the disk and lets the image go.
    virtual void detach(const std::string& name) = 0;
    // True when the disk holds a partition table with at least one partition.
    virtual bool has_partitions(const std::string& name) = 0;

    // The volume queries and the format of Backend, on the disk by its name. A format
    // mounts the new volume below mount_root.
    virtual uint32_t find_volume(const std::string& name, std::string* mount_path) = 0;
    virtual uint32_t volume_info(const std::string& mount_path, VolumeInfo* info) = 0;
    virtual uint32_t disk_usage(const std::string& name, DiskUsage* usage) = 0;
    virtual uint32_t format(const std::string& name, const FormatRequest& request, const std::string& mount_root,
                            FormatResult* result) = 0;
};

// The system's image disks for this process, or null where it cannot make them (no
// loop devices, not allowed to, or a system without them). Defined by the backend library
// of the system (platform_native).
std::unique_ptr<ImageDisks> make_native_image_disks();

}  // namespace platform
