// Helpers of the Linux backend shared by its files and by the simulated bus, which puts
// its disks on loop devices and lets the real tools format and mount them.
#pragma once

#include "platform/platform.h"

#include <cstdint>
#include <string>
#include <vector>

namespace platform {
namespace lx {

// The value of a sysfs attribute file with its trailing line break removed.
bool read_sysfs(const std::string& path, std::string* value);

// The kernel name ("sdb", "sdb1", "loop3") of the block device a path names: a device
// node, a link to one, or a sysfs path of a block device. "" when it names none.
std::string block_name(const std::string& path);
// True when the block device is a partition.
bool is_partition(const std::string& name);
// The partitions of a whole disk, ordered by partition number.
std::vector<std::string> partitions_of(const std::string& disk);

// Drive paths of sd and sr devices ("/dev/sdb" <-> disk 1, "/dev/sr0" <-> CD-ROM 0).
std::string drive_path_of(int32_t device_type, int32_t device_number);
int32_t parse_drive_path_of(const std::string& path, int32_t* device_type);
// Device type and number of a block device by its kernel name; false for other names.
bool number_of_block(const std::string& name, int32_t* device_type, int32_t* device_number);

// Volume queries and the format on a block device by its kernel name.
uint32_t find_volume_of_block(const std::string& name, std::string* mount_path);
uint32_t volume_info_at(const std::string& mount_path, VolumeInfo* info);
uint32_t disk_usage_of_block(const std::string& name, DiskUsage* usage);
uint32_t format_block_disk(const std::string& name, const FormatRequest& request, const std::string& mount_root,
                           FormatResult* result);
// Mounts the exFAT (or else NTFS) volume on a block device by its kernel name for
// writing, below mount_root in a folder named after it, with the kernel's driver or else
// the FUSE one. Returns 0 with result->mount_path set, or the failure (result->message).
uint32_t mount_volume(const std::string& name, bool exfat, const std::string& mount_root, FormatResult* result);
// When no volume of the disk (by its kernel name) is mounted, mounts its first exFAT or
// NTFS volume as mount_volume does, provided the disk holds nothing of the system and
// nothing is built on it. Returns 0 with the mount path, or kErrorFileNotFound.
uint32_t mount_first_volume(const std::string& disk, const std::string& mount_root, std::string* mount_path);
// Unmounts every file system mounted from the block device, its partitions and what is
// stacked on them, deepest mount first. Returns 0 or the first failure (*message says).
uint32_t unmount_block(const std::string& name, std::string* message);

// Loop devices: attach an image file (kernel name of the new loop device) and detach.
uint32_t attach_loop(const std::string& image, std::string* name, std::string* message);
uint32_t detach_loop(const std::string& name);

// The absolute path of a system program, found in the system's program directories
// only (never through the caller's PATH); "" when it is not installed.
std::string find_program(const std::string& name);
// Runs a program (program.h): the runner behind LinuxBackend::run_program, also for the
// format of disks that are not the backend's own (the simulated bus's image disks).
uint32_t run_program(const ProgramRequest& request, ProgramResult* result);

}  // namespace lx
}  // namespace platform
