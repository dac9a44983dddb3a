// The Win32 calls of the Windows backend, as one table of replaceable functions.
//
// Every call the backend makes to the system about devices, volumes, notifications and
// child programs goes through a Win32Api. real_win32_api() holds the system's own
// functions; tests start from a copy and replace entries with scripted fakes, so the USB
// walk, the request packing, the volume queries, the notification handling and the disk
// format run without hardware (as the Linux backend's ioctl is replaced in its tests).
//
// Entries keep the Win32 names and signatures. A fake reports a failure as the system
// does: it returns the failure value and makes GetLastError answer the error code.
#pragma once

#include <windows.h>
#include <cfgmgr32.h>
#include <setupapi.h>

#include <cstdint>
#include <functional>
#include <string>

namespace platform {

// What a child program did.
struct ProgramRun {
    bool timed_out = false;  // the time limit ran out and the program was ended
    uint32_t exit_code = 0;  // its exit code (when it ended by itself)
    std::string output;      // its standard output and error, as bytes
};

struct Win32Api {
    // Files and device requests.
    std::function<HANDLE(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE)> CreateFileW;
    std::function<BOOL(HANDLE)> CloseHandle;
    std::function<BOOL(HANDLE, DWORD, LPVOID, DWORD, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)> DeviceIoControl;
    std::function<DWORD()> GetLastError;

    // Device installation functions.
    std::function<HDEVINFO(const GUID*, PCWSTR, HWND, DWORD)> SetupDiGetClassDevsW;
    std::function<BOOL(HDEVINFO, DWORD, PSP_DEVINFO_DATA)> SetupDiEnumDeviceInfo;
    std::function<BOOL(HDEVINFO, PSP_DEVINFO_DATA, const GUID*, DWORD, PSP_DEVICE_INTERFACE_DATA)>
        SetupDiEnumDeviceInterfaces;
    std::function<BOOL(HDEVINFO, PSP_DEVICE_INTERFACE_DATA, PSP_DEVICE_INTERFACE_DETAIL_DATA_W, DWORD, PDWORD,
                       PSP_DEVINFO_DATA)>
        SetupDiGetDeviceInterfaceDetailW;
    std::function<BOOL(HDEVINFO, PSP_DEVINFO_DATA, DWORD, PDWORD, PBYTE, DWORD, PDWORD)>
        SetupDiGetDeviceRegistryPropertyW;
    std::function<BOOL(HDEVINFO)> SetupDiDestroyDeviceInfoList;

    // Configuration manager: the device tree.
    std::function<CONFIGRET(PDEVINST, DEVINST, ULONG)> CM_Get_Child;
    std::function<CONFIGRET(PDEVINST, DEVINST, ULONG)> CM_Get_Sibling;
    std::function<CONFIGRET(PDEVINST, DEVINST, ULONG)> CM_Get_Parent;
    std::function<CONFIGRET(PULONG, DEVINST, ULONG)> CM_Get_Device_ID_Size;
    std::function<CONFIGRET(DEVINST, PWSTR, ULONG, ULONG)> CM_Get_Device_IDW;

    // Volumes and system folders.
    std::function<BOOL(LPCWSTR, LPWSTR, DWORD)> GetVolumeNameForVolumeMountPointW;
    std::function<BOOL(LPCWSTR, LPWCH, DWORD, PDWORD)> GetVolumePathNamesForVolumeNameW;
    std::function<BOOL(LPCWSTR, LPWSTR, DWORD, LPDWORD, LPDWORD, LPDWORD, LPWSTR, DWORD)> GetVolumeInformationW;
    std::function<BOOL(LPCWSTR, LPWSTR, DWORD)> GetVolumePathNameW;
    std::function<UINT(LPWSTR, UINT)> GetSystemDirectoryW;
    std::function<UINT(LPWSTR, UINT)> GetWindowsDirectoryW;
    std::function<void(DWORD)> Sleep;
    std::function<int(UINT, DWORD, LPCWCH, int, LPSTR, int, LPCCH, LPBOOL)> WideCharToMultiByte;

    // Device-change notifications for a window.
    std::function<HDEVNOTIFY(HANDLE, LPVOID, DWORD)> RegisterDeviceNotificationW;
    std::function<BOOL(HDEVNOTIFY)> UnregisterDeviceNotification;

    // Runs a program given by its full path with a command line (its own quoted path
    // first), in a working folder, feeding `input` on its standard input and then closing
    // it, and collects what it prints. A program still running after timeout_ms is ended.
    // Returns 0 once it ran (run says how it ended), or the system error that kept it
    // from starting.
    std::function<uint32_t(const std::wstring& program, const std::wstring& command_line, const std::wstring& folder,
                           const std::string& input, uint32_t timeout_ms, ProgramRun* run)>
        run_program;
};

// The system's own functions.
const Win32Api& real_win32_api();

// The real program runner behind real_win32_api().run_program.
uint32_t run_program_win32(const std::wstring& program, const std::wstring& command_line, const std::wstring& folder,
                           const std::string& input, uint32_t timeout_ms, ProgramRun* run);

}  // namespace platform
