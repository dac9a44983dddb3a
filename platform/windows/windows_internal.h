// Helpers the files of the Windows backend share: handles that close themselves, device
// information lists, interface paths, storage device numbers and instance identifiers,
// each through the backend's Win32 table.
#pragma once

#include "platform/platform.h"
#include "win32_api.h"

#include <string>
#include <vector>

namespace platform {
namespace win {

// The error of a call that failed, never 0 (a fake or a driver that fails without saying
// why reads as a general failure).
uint32_t last_error(const Win32Api& api);

// A file or device handle closed through the table.
class FileHandle {
public:
    FileHandle(const Win32Api& api, HANDLE handle) : api_(api), handle_(handle) {}
    ~FileHandle()
    {
        if (valid())
            api_.CloseHandle(handle_);
    }
    FileHandle(const FileHandle&) = delete;
    FileHandle& operator=(const FileHandle&) = delete;
    bool valid() const { return handle_ != INVALID_HANDLE_VALUE && handle_ != nullptr; }
    HANDLE get() const { return handle_; }

private:
    const Win32Api& api_;
    HANDLE handle_;
};

// Opens an existing file or device; the handle is invalid when that failed (*error says why).
HANDLE open_existing(const Win32Api& api, const std::wstring& path, DWORD access, DWORD share, uint32_t* error);

// A device information list destroyed through the table.
class DevInfoList {
public:
    DevInfoList(const Win32Api& api, const GUID* guid, DWORD flags);
    ~DevInfoList();
    DevInfoList(const DevInfoList&) = delete;
    DevInfoList& operator=(const DevInfoList&) = delete;
    bool valid() const { return list_ != INVALID_HANDLE_VALUE && list_ != nullptr; }
    HDEVINFO get() const { return list_; }
    uint32_t error() const { return error_; }

private:
    const Win32Api& api_;
    HDEVINFO list_;
    uint32_t error_ = 0;
};

// The outcome of asking for one interface of a list: found; the list has no more (or
// cannot be enumerated further: *error then tells why); this one's path cannot be read.
enum class InterfaceRead { kFound, kNoMore, kFailed };

// The interface of class `guid` at `index` of a list (of one node when node is given),
// with its path (asked for in two calls: its size, then the path) and, when wanted, the
// node that exposes it.
InterfaceRead interface_at(const Win32Api& api, HDEVINFO list, PSP_DEVINFO_DATA node, const GUID& guid, DWORD index,
                           std::wstring* path, SP_DEVINFO_DATA* owner, uint32_t* error);

// A registry property of a node as text (two calls: size, then value); false when the
// node has none.
bool node_property(const Win32Api& api, HDEVINFO list, SP_DEVINFO_DATA* node, DWORD property, std::wstring* value);

// The storage device number of an interface or drive path (opened for queries only).
uint32_t device_number_of(const Win32Api& api, const std::wstring& path, StorageDeviceNumber* number);

// The configuration manager's instance identifier of a node ("" when it cannot be read),
// read with a buffer of its reported size plus 2.
std::string instance_id_of(const Win32Api& api, DEVINST node);
// The instance identifier of a node's parent ("" when none).
std::string parent_instance_id_of(const Win32Api& api, DEVINST node);

// The system folder ("C:\Windows\System32"), "" when the system does not tell.
std::wstring system_folder(const Win32Api& api);

// Case-insensitive comparison of two texts in the ASCII range (driver keys, class names).
bool equal_ascii_nocase(const std::wstring& a, const std::wstring& b);

}  // namespace win
}  // namespace platform
