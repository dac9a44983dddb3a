// Volumes: the drive letter of a disk's volume, the facts of a volume, and what a disk
// holds of the running system.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/text.h"

#include <winioctl.h>

#include <cstring>
#include <set>

namespace platform {
namespace {

using win::DevInfoList;
using win::FileHandle;
using win::InterfaceRead;

// The mount paths of a volume name (a list of texts ending with an empty one), asked for
// with room for one path first and then with the room the system says it needs.
bool mount_paths_of(const Win32Api& api, const std::wstring& volume_name, std::vector<std::wstring>* paths)
{
    std::vector<wchar_t> buffer(MAX_PATH + 1, 0);
    DWORD needed = 0;
    if (!api.GetVolumePathNamesForVolumeNameW(volume_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                              &needed)) {
        if (api.GetLastError() != ERROR_MORE_DATA || needed <= buffer.size() || needed > 1024 * 1024)
            return false;
        buffer.assign(needed + 1, 0);
        if (!api.GetVolumePathNamesForVolumeNameW(volume_name.c_str(), buffer.data(), static_cast<DWORD>(buffer.size()),
                                                  &needed))
            return false;
    }
    buffer.push_back(0);
    buffer.push_back(0);
    for (size_t i = 0; i < buffer.size() && buffer[i];) {
        std::wstring path(buffer.data() + i);
        i += path.size() + 1;
        paths->push_back(path);
    }
    return true;
}

// The volume name ("\\?\Volume{...}\") of a mount point ending in a backslash.
bool volume_name_of(const Win32Api& api, const std::wstring& mount_point, std::wstring* name)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    if (!api.GetVolumeNameForVolumeMountPointW(mount_point.c_str(), buffer, MAX_PATH + 1))
        return false;
    buffer[MAX_PATH] = 0;
    *name = buffer;
    return !name->empty();
}

// The root ("X:\") of a mount path given as "X:" or "X:\"; "" for anything else.
std::wstring root_of_letter(const std::string& mount_path)
{
    const std::wstring path = wide_from_utf8(mount_path);
    if (path.size() == 2 && path[1] == L':')
        return win::is_drive_letter_path(path + L"\\") ? path + L"\\" : std::wstring();
    return win::is_drive_letter_path(path) ? path : std::wstring();
}

// The numbers of the disks that hold a volume (its extents), by its volume name.
bool disks_of_volume(const Win32Api& api, std::wstring volume_name, std::set<int32_t>* disks)
{
    while (!volume_name.empty() && volume_name.back() == L'\\')
        volume_name.pop_back();  // the volume itself, not its root folder
    FileHandle volume(api, win::open_existing(api, volume_name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr));
    if (!volume.valid())
        return false;
    // Room for sixteen extents; a volume spread over more disks says how much it needs.
    std::vector<uint64_t> storage((sizeof(VOLUME_DISK_EXTENTS) + 15 * sizeof(DISK_EXTENT)) / 8 + 1, 0);
    DWORD returned = 0;
    if (!api.DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, storage.data(),
                             static_cast<DWORD>(storage.size() * 8), &returned, nullptr)) {
        if (api.GetLastError() != ERROR_MORE_DATA)
            return false;
        const auto* head = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(storage.data());
        const DWORD count = head->NumberOfDiskExtents;
        if (count == 0 || count > 4096)
            return false;
        storage.assign((sizeof(VOLUME_DISK_EXTENTS) + count * sizeof(DISK_EXTENT)) / 8 + 1, 0);
        if (!api.DeviceIoControl(volume.get(), IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS, nullptr, 0, storage.data(),
                                 static_cast<DWORD>(storage.size() * 8), &returned, nullptr))
            return false;
    }
    const auto* extents = reinterpret_cast<const VOLUME_DISK_EXTENTS*>(storage.data());
    const size_t room = (storage.size() * 8 - offsetof(VOLUME_DISK_EXTENTS, Extents)) / sizeof(DISK_EXTENT);
    if (extents->NumberOfDiskExtents == 0 || extents->NumberOfDiskExtents > room)
        return false;
    for (DWORD i = 0; i < extents->NumberOfDiskExtents; ++i)
        disks->insert(static_cast<int32_t>(extents->Extents[i].DiskNumber));
    return true;
}

// The disks that hold the running system: those of the volumes of the Windows folder
// (the boot volume) and of the system folder. False when the system does not tell.
bool system_disks(const Win32Api& api, std::set<int32_t>* disks)
{
    for (const auto& folder_of : {api.GetWindowsDirectoryW, api.GetSystemDirectoryW}) {
        wchar_t folder[MAX_PATH + 1] = {};
        const UINT n = folder_of(folder, MAX_PATH + 1);
        if (n == 0 || n > MAX_PATH)
            return false;
        wchar_t root[MAX_PATH + 1] = {};
        if (!api.GetVolumePathNameW(folder, root, MAX_PATH + 1))
            return false;
        std::wstring name;
        if (!volume_name_of(api, root, &name) || !disks_of_volume(api, name, disks))
            return false;
    }
    return !disks->empty();
}

}  // namespace

namespace win {

bool is_drive_letter_path(const std::wstring& mount_path)
{
    if (mount_path.size() != 3 || mount_path[1] != L':' || mount_path[2] != L'\\')
        return false;
    const wchar_t c = mount_path[0];
    return (c >= L'A' && c <= L'Z') || (c >= L'a' && c <= L'z');
}

}  // namespace win

uint32_t WindowsBackend::find_volume(const std::string& drive_path, std::string* mount_path)
{
    if (mount_path)
        mount_path->clear();
    int32_t type = kDeviceTypeNone;
    const int32_t number = parse_drive_path(drive_path, &type);
    if (number < 0 || type == kDeviceTypeNone)
        return kErrorFileNotFound;
    const Win32Api& api = options_.api;
    DevInfoList volumes(api, &win::kGuidVolume, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (!volumes.valid())
        return volumes.error();
    for (DWORD index = 0;; ++index) {
        std::wstring path;
        const InterfaceRead read =
            win::interface_at(api, volumes.get(), nullptr, win::kGuidVolume, index, &path, nullptr, nullptr);
        if (read == InterfaceRead::kNoMore)
            break;
        if (read == InterfaceRead::kFailed)
            continue;
        // A volume that cannot be opened or asked (a card reader without a card, a volume
        // going away) is passed over; the disk's own volume may come after it.
        StorageDeviceNumber volume_number;
        if (win::device_number_of(api, path, &volume_number) != 0)
            continue;
        if (volume_number.device_type != type || volume_number.device_number != number)
            continue;
        std::wstring name;
        std::vector<std::wstring> paths;
        if (!volume_name_of(api, path + L"\\", &name) || !mount_paths_of(api, name, &paths))
            continue;
        // Only a drive letter counts: a volume mounted in a folder has none of its own.
        for (const std::wstring& p : paths) {
            if (win::is_drive_letter_path(p)) {
                if (mount_path)
                    *mount_path = utf8_from_wide(p.substr(0, 2));
                return kErrorSuccess;
            }
        }
    }
    return kErrorFileNotFound;
}

uint32_t WindowsBackend::volume_info(const std::string& mount_path, VolumeInfo* info)
{
    if (!info)
        return kErrorInvalidParameter;
    *info = VolumeInfo();
    const std::wstring root = root_of_letter(mount_path);
    if (root.empty())
        return kErrorInvalidParameter;
    const Win32Api& api = options_.api;
    wchar_t label[MAX_PATH + 1] = {};
    wchar_t file_system[MAX_PATH + 1] = {};
    DWORD flags = 0;
    if (!api.GetVolumeInformationW(root.c_str(), label, MAX_PATH + 1, nullptr, nullptr, &flags, file_system,
                                   MAX_PATH + 1))
        return win::last_error(api);
    label[MAX_PATH] = 0;
    file_system[MAX_PATH] = 0;
    info->label = utf8_from_wide(std::wstring(label));
    info->file_system = utf8_from_wide(std::wstring(file_system));
    info->read_only = (flags & FILE_READ_ONLY_VOLUME) != 0;

    // The partition style, through the volume's device: synchronise, read attributes and
    // execute are all the extended partition information needs.
    const DWORD access = SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_EXECUTE;
    static_assert((SYNCHRONIZE | FILE_READ_ATTRIBUTES | FILE_EXECUTE) == 0x1000A0, "query access");
    FileHandle volume(api, win::open_existing(api, L"\\\\.\\" + root.substr(0, 2), access,
                                              FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr));
    if (volume.valid()) {
        static_assert(sizeof(PARTITION_INFORMATION_EX) == 144, "partition information");
        PARTITION_INFORMATION_EX partition;
        std::memset(&partition, 0, sizeof partition);
        DWORD returned = 0;
        if (api.DeviceIoControl(volume.get(), IOCTL_DISK_GET_PARTITION_INFO_EX, nullptr, 0, &partition,
                                sizeof partition, &returned, nullptr)) {
            switch (partition.PartitionStyle) {
            case PARTITION_STYLE_MBR:
                info->partition_style = "MBR";
                break;
            case PARTITION_STYLE_GPT:
                info->partition_style = "GPT";
                break;
            case PARTITION_STYLE_RAW:
                info->partition_style = "RAW";
                break;
            default:
                break;
            }
        }
    }
    return kErrorSuccess;
}

uint32_t WindowsBackend::disk_usage(const std::string& drive_path, DiskUsage* usage)
{
    if (!usage)
        return kErrorInvalidParameter;
    *usage = DiskUsage();
    int32_t type = kDeviceTypeNone;
    const int32_t number = parse_drive_path(drive_path, &type);
    if (type == kDeviceTypeNone || number < 0)
        return kErrorFileNotFound;
    const Win32Api& api = options_.api;
    StorageDeviceNumber answer;
    if (uint32_t err = win::device_number_of(api, wide_from_utf8(drive_path), &answer))
        return err;
    usage->whole_disk = type == kDeviceTypeDisk && answer.device_type == kDeviceTypeDisk &&
                        answer.device_number == number && answer.partition_number == 0;
    // Disk 0 is where every station boots from; the disks of the boot and system volumes
    // are the system's wherever they are. When the system does not tell where it lives,
    // no disk is taken for free.
    std::set<int32_t> system;
    usage->holds_system = number == 0 || !system_disks(api, &system) || system.count(number) != 0;
    return kErrorSuccess;
}

}  // namespace platform
