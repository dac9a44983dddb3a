// Image disks on Linux: loop devices, formatted and mounted with the Linux backend's tools.
#include "platform/image_disks.h"

#include <fcntl.h>
#include <unistd.h>

#include "linux_system.h"

namespace platform {
namespace {

// Every call passes straight to the shared functions in lx, so an image disk is queried, formatted
// and mounted by the same code as a physical one. The class holds no state: the block name that
// attach hands out is all that links one call to the next.
class LoopDisks final : public ImageDisks {
public:
    uint32_t attach(const std::string& image, std::string* name, std::string* message) override
    {
        return lx::attach_loop(image, name, message);
    }
    void detach(const std::string& name) override
    {
        // Unmounting comes first because a mounted file system keeps the loop device in use. Its
        // result is not looked at, so detach_loop runs either way.
        lx::unmount_block(name, nullptr);
        lx::detach_loop(name);
    }
    bool has_partitions(const std::string& name) override { return !lx::partitions_of(name).empty(); }
    uint32_t find_volume(const std::string& name, std::string* mount_path) override
    {
        return lx::find_volume_of_block(name, mount_path);
    }
    uint32_t volume_info(const std::string& mount_path, VolumeInfo* info) override
    {
        return lx::volume_info_at(mount_path, info);
    }
    uint32_t disk_usage(const std::string& name, DiskUsage* usage) override
    {
        return lx::disk_usage_of_block(name, usage);
    }
    uint32_t format(const std::string& name, const FormatRequest& request, const std::string& mount_root,
                    FormatResult* result) override
    {
        // format_block_disk does not run the checks of format_check.h itself, so the caller must
        // have run them before this call.
        return lx::format_block_disk(name, request, mount_root, result);
    }
};

}  // namespace

std::unique_ptr<ImageDisks> make_native_image_disks()
{
    // Loop devices need root and the loop control device.
    if (geteuid() != 0 || access("/dev/loop-control", R_OK | W_OK) != 0)
        return nullptr;
    return std::make_unique<LoopDisks>();
}

}  // namespace platform
