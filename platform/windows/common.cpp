// Helpers shared by the files of the Windows backend, and the backend's drive-path
// independent parts.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/text.h"

#include <winioctl.h>

#include <cstring>

namespace platform {
namespace win {

// {53F56307-B6BF-11D0-94F2-00A0C91EFB8B} and its neighbours: the storage interface classes.
const GUID kGuidDisk = {0x53F56307, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kGuidCdrom = {0x53F56308, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
const GUID kGuidVolume = {0x53F5630D, 0xB6BF, 0x11D0, {0x94, 0xF2, 0x00, 0xA0, 0xC9, 0x1E, 0xFB, 0x8B}};
// {3ABF6F2D-71C4-462A-8A92-1E6861E6AF27}: USB host controllers.
const GUID kGuidUsbHostController = {0x3ABF6F2D, 0x71C4, 0x462A, {0x8A, 0x92, 0x1E, 0x68, 0x61, 0xE6, 0xAF, 0x27}};

uint32_t last_error(const Win32Api& api)
{
    const DWORD err = api.GetLastError();
    return err ? static_cast<uint32_t>(err) : static_cast<uint32_t>(kErrorGenFailure);
}

HANDLE open_existing(const Win32Api& api, const std::wstring& path, DWORD access, DWORD share, uint32_t* error)
{
    HANDLE h = api.CreateFileW(path.c_str(), access, share, nullptr, OPEN_EXISTING, 0, nullptr);
    if (h == INVALID_HANDLE_VALUE || h == nullptr) {
        if (error)
            *error = last_error(api);
        return INVALID_HANDLE_VALUE;
    }
    if (error)
        *error = 0;
    return h;
}

DevInfoList::DevInfoList(const Win32Api& api, const GUID* guid, DWORD flags)
    : api_(api), list_(api.SetupDiGetClassDevsW(guid, nullptr, nullptr, flags))
{
    if (!valid())
        error_ = last_error(api);
}

DevInfoList::~DevInfoList()
{
    if (valid())
        api_.SetupDiDestroyDeviceInfoList(list_);
}

InterfaceRead interface_at(const Win32Api& api, HDEVINFO list, PSP_DEVINFO_DATA node, const GUID& guid, DWORD index,
                           std::wstring* path, SP_DEVINFO_DATA* owner, uint32_t* error)
{
    SP_DEVICE_INTERFACE_DATA iface;
    std::memset(&iface, 0, sizeof iface);
    iface.cbSize = sizeof iface;
    if (!api.SetupDiEnumDeviceInterfaces(list, node, &guid, index, &iface)) {
        const uint32_t err = last_error(api);
        if (error)
            *error = err;
        // The end of the list, or a list that cannot be read on: either way no index
        // after this one is asked for.
        return InterfaceRead::kNoMore;
    }
    // First the size of the detail, then the detail itself.
    DWORD required = 0;
    if (!api.SetupDiGetDeviceInterfaceDetailW(list, &iface, nullptr, 0, &required, nullptr)) {
        const uint32_t err = last_error(api);
        if (err != ERROR_INSUFFICIENT_BUFFER) {
            if (error)
                *error = err;
            return InterfaceRead::kFailed;
        }
    }
    if (required < sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W) || required > 64 * 1024) {
        if (error)
            *error = kErrorInvalidParameter;
        return InterfaceRead::kFailed;
    }
    std::vector<uint64_t> storage((required + sizeof(uint64_t) - 1) / sizeof(uint64_t) + 1, 0);
    auto* detail = reinterpret_cast<SP_DEVICE_INTERFACE_DETAIL_DATA_W*>(storage.data());
    detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W);
    SP_DEVINFO_DATA info;
    std::memset(&info, 0, sizeof info);
    info.cbSize = sizeof info;
    if (!api.SetupDiGetDeviceInterfaceDetailW(list, &iface, detail, required, nullptr, &info)) {
        if (error)
            *error = last_error(api);
        return InterfaceRead::kFailed;
    }
    const size_t chars = (required - offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath)) / sizeof(wchar_t);
    size_t n = 0;
    while (n < chars && detail->DevicePath[n])
        ++n;
    if (path)
        path->assign(detail->DevicePath, n);
    if (owner)
        *owner = info;
    if (error)
        *error = 0;
    return InterfaceRead::kFound;
}

bool node_property(const Win32Api& api, HDEVINFO list, SP_DEVINFO_DATA* node, DWORD property, std::wstring* value)
{
    DWORD type = 0, required = 0;
    if (!api.SetupDiGetDeviceRegistryPropertyW(list, node, property, &type, nullptr, 0, &required) &&
        api.GetLastError() != ERROR_INSUFFICIENT_BUFFER)
        return false;
    if (required == 0 || required > 64 * 1024)
        return false;
    std::vector<wchar_t> buffer(required / sizeof(wchar_t) + 2, 0);
    if (!api.SetupDiGetDeviceRegistryPropertyW(list, node, property, &type, reinterpret_cast<PBYTE>(buffer.data()),
                                               static_cast<DWORD>(buffer.size() * sizeof(wchar_t)), &required))
        return false;
    if (type != REG_SZ && type != REG_EXPAND_SZ && type != REG_MULTI_SZ)
        return false;
    if (value)
        *value = buffer.data();  // up to its terminator (the buffer holds one more)
    return true;
}

uint32_t device_number_of(const Win32Api& api, const std::wstring& path, StorageDeviceNumber* number)
{
    *number = StorageDeviceNumber();
    uint32_t err = 0;
    // The device-number request needs no access right: a query handle reaches devices
    // whose media is write-protected and volumes the caller may not write.
    FileHandle device(api, open_existing(api, path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, &err));
    if (!device.valid())
        return err;
    STORAGE_DEVICE_NUMBER answer;
    std::memset(&answer, 0, sizeof answer);
    DWORD returned = 0;
    if (!api.DeviceIoControl(device.get(), IOCTL_STORAGE_GET_DEVICE_NUMBER, nullptr, 0, &answer, sizeof answer,
                             &returned, nullptr))
        return last_error(api);
    if (returned < sizeof answer)
        return kErrorInvalidParameter;
    number->device_type = static_cast<int32_t>(answer.DeviceType);
    number->device_number = static_cast<int32_t>(answer.DeviceNumber);
    // A device that cannot be partitioned answers partition number -1: it is whole.
    number->partition_number = answer.PartitionNumber == 0xFFFFFFFFu ? 0 : static_cast<int32_t>(answer.PartitionNumber);
    return kErrorSuccess;
}

std::string instance_id_of(const Win32Api& api, DEVINST node)
{
    ULONG size = 0;
    if (api.CM_Get_Device_ID_Size(&size, node, 0) != CR_SUCCESS || size > 4096)
        return std::string();
    std::vector<wchar_t> buffer(size + 2, 0);
    if (api.CM_Get_Device_IDW(node, buffer.data(), static_cast<ULONG>(buffer.size()), 0) != CR_SUCCESS)
        return std::string();
    buffer.back() = 0;
    return utf8_from_wide(std::wstring(buffer.data()));
}

std::string parent_instance_id_of(const Win32Api& api, DEVINST node)
{
    DEVINST parent = 0;
    if (api.CM_Get_Parent(&parent, node, 0) != CR_SUCCESS)
        return std::string();
    return instance_id_of(api, parent);
}

std::wstring system_folder(const Win32Api& api)
{
    wchar_t buffer[MAX_PATH + 1] = {};
    const UINT n = api.GetSystemDirectoryW(buffer, MAX_PATH + 1);
    if (n == 0 || n > MAX_PATH)
        return std::wstring();
    std::wstring folder(buffer, n);
    while (!folder.empty() && folder.back() == L'\\')
        folder.pop_back();
    return folder;
}

bool equal_ascii_nocase(const std::wstring& a, const std::wstring& b)
{
    if (a.size() != b.size())
        return false;
    for (size_t i = 0; i < a.size(); ++i) {
        wchar_t x = a[i], y = b[i];
        if (x >= L'a' && x <= L'z')
            x = static_cast<wchar_t>(x - L'a' + L'A');
        if (y >= L'a' && y <= L'z')
            y = static_cast<wchar_t>(y - L'a' + L'A');
        if (x != y)
            return false;
    }
    return true;
}

}  // namespace win

WindowsBackend::WindowsBackend(WindowsOptions options) : options_(std::move(options)) {}

WindowsBackend::~WindowsBackend() = default;

}  // namespace platform
