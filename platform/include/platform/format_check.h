// The checks every disk format passes before any program runs, on every platform.
//
// Backend::format_disk runs them in this order: the request (partition style, file
// system, label), then the disk (whole disk, not the system's). Each refusal comes back
// as a FormatRefusal with a message naming the reason; the caller writes it to its log.
#pragma once

#include <string>

#include "platform/storage.h"

namespace platform {

// Checks the partition style, file system and label of a request. Returns kNone, or the
// refusal with its reason in *message.
FormatRefusal check_format_request(const FormatRequest& request, std::string* message);

// Checks what is in use on the disk of drive_path. Returns kNone, or the refusal with
// its reason in *message.
FormatRefusal check_disk_usage(const std::string& drive_path, const DiskUsage& usage, std::string* message);

// True for the mount points of the running system: "/", the system trees below it
// (/boot, /usr, /var, /home, ...) and anything mounted beneath them.
bool is_system_mount_point(const std::string& mount_point);

// The system error code a refusal is reported with.
uint32_t format_refusal_error(FormatRefusal refusal);

}  // namespace platform
