#include "qformat_disk.h"

#include <QModelIndex>

#include <string>

#include "bridge/logger.h"
#include "disklist.h"
#include "platform/platform.h"

namespace {

// A refusal that says the path is no disk the tool may format, as opposed to a request
// it may not carry out.
bool names_no_usable_disk(platform::FormatRefusal refusal)
{
    switch (refusal) {
    case platform::FormatRefusal::kNoDisk:
    case platform::FormatRefusal::kNotWholeDisk:
    case platform::FormatRefusal::kSystemDisk:
    case platform::FormatRefusal::kInUse:
        return true;
    default:
        return false;
    }
}

}  // namespace

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kConstructorSource[] = "qFormat_Disk::qFormat_Disk";

qFormat_Disk::qFormat_Disk(QObject* parent) : QThread(parent) { LOG_AT(LOG_INFO, kConstructorSource, "%s", ""); }

constexpr char kDestructorSource[] = "qFormat_Disk::~qFormat_Disk";

qFormat_Disk::~qFormat_Disk()
{
    LOG_AT(LOG_INFO, kDestructorSource, "%s", "");
    wait();
}

void qFormat_Disk::set_job(Dlist::DEVICE_INF* device, const QString& partition, const QString& format,
                           const QString& label)
{
    std::lock_guard<std::mutex> hold(lock_);
    device_ = device;
    partition_ = partition;
    file_system_ = format;
    label_ = label;
}

int qFormat_Disk::format(Dlist::DEVICE_INF* device, const QString& partition, const QString& format,
                         const QString& label)
{
    std::lock_guard<std::mutex> hold(lock_);
    device_ = device;
    partition_ = partition;
    file_system_ = format;
    label_ = label;
    return format_locked();
}

int qFormat_Disk::Format_disk_using_diskpart()
{
    std::lock_guard<std::mutex> hold(lock_);
    return format_locked();
}

QString qFormat_Disk::mount_path() const
{
    std::lock_guard<std::mutex> hold(lock_);
    return mount_path_;
}

// The format's lines, under the name the log has always given them.
constexpr char kFormatSource[] = "qFormat_Disk::Format_disk_using_diskpart";

int qFormat_Disk::format_locked()
{
    std::string path;
    if (device_)
        device_->userData(Dlist::ROLE_DRIVE_PATH, &path);
    platform::Backend& backend = platform::backend();

    int32_t type = platform::kDeviceTypeNone;
    // Only a path that names no disk is refused here. Which disk holds the system is the
    // backend's to tell (disk 0 on Windows; on Linux the disk that holds the root file
    // system, a system tree or swap, whatever its name: the first USB disk of a station
    // that boots from NVMe is /dev/sda, disk number 0).
    const int32_t number = backend.parse_drive_path(path, &type);
    if (type != platform::kDeviceTypeDisk || number < 0) {
        LOG_AT(LOG_CRITICAL, kFormatSource, "Invalid device %s.", path.c_str());
        return -1;
    }

    std::string mount;
    platform::VolumeInfo volume;
    if (backend.find_volume(path, &mount) == 0 && backend.volume_info(mount, &volume) == 0 && volume.read_only) {
        LOG_AT(LOG_CRITICAL, kFormatSource, "Device has read only volume %s.", path.c_str());
        return -2;
    }

    LOG_AT(LOG_DEBUG, kFormatSource, "Formatting %s ...", path.c_str());
    platform::FormatRequest request;
    request.partition_style = partition_.toStdString();
    request.file_system = file_system_.toStdString();
    request.label = label_.toStdString();
    platform::FormatResult result;
    const uint32_t err = backend.format_disk(path, request, &result);
    if (!result.output.empty())
        LOG_AT(LOG_DEBUG, kFormatSource, "%s", result.output.c_str());

    if (err != 0 && names_no_usable_disk(result.refusal)) {
        LOG_AT(LOG_CRITICAL, kFormatSource, "Invalid device %s.", path.c_str());
        LOG_AT(LOG_CRITICAL, kFormatSource, "%s", result.message.c_str());
        return -1;
    }
    if (err != 0) {
        LOG_AT(LOG_CRITICAL, kFormatSource, "Runtime failed. %s", path.c_str());
        LOG_AT(LOG_CRITICAL, kFormatSource, "%s", result.message.c_str());
        return -2;
    }
    // A format that left no volume to copy to and label has not completed.
    if (result.mount_path.empty()) {
        LOG_AT(LOG_CRITICAL, kFormatSource, "Runtime failed. %s", path.c_str());
        LOG_AT(LOG_CRITICAL, kFormatSource, "%s", "The new volume has no drive letter.");
        return -2;
    }
    mount_path_ = QString::fromStdString(result.mount_path);
    return 0;
}

void qFormat_Disk::run()
{
    {
        std::lock_guard<std::mutex> hold(lock_);
        QModelIndex index;
        if (device_)
            device_->userData(Dlist::ROLE_TREE_INDEX, &index);  // the row is not used further
    }
    const int result = Format_disk_using_diskpart();
    emit send_qFormat_Disk_status(result == 0);
}
