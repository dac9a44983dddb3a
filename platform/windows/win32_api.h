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
#include <vector>

#include "platform/program.h"

namespace platform {

// A child program as the runner starts it: the program's full path, its command line
// (its own quoted path first, then each argument quoted as the C runtime splits it), its
// working folder ("" for the caller's), its input, its time limit, the output kept of
// each channel, and whether what it starts may outlive it.
struct ChildLaunch {
    std::wstring program;
    std::wstring command_line;
    std::wstring folder;
    std::string input;
    uint32_t timeout_ms = 0;
    size_t output_limit = 1u << 20;
    bool keep_started = false;  // what the program started may outlive its end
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

    // Child programs: a job object that holds the program and all it starts, the pipes
    // of its standard streams, the process itself, and the clock of its time limit.
    std::function<HANDLE(LPSECURITY_ATTRIBUTES, LPCWSTR)> CreateJobObjectW;
    std::function<BOOL(HANDLE, JOBOBJECTINFOCLASS, LPVOID, DWORD)> SetInformationJobObject;
    std::function<BOOL(HANDLE, HANDLE)> AssignProcessToJobObject;
    std::function<BOOL(HANDLE, UINT)> TerminateJobObject;
    std::function<BOOL(PHANDLE, PHANDLE, LPSECURITY_ATTRIBUTES, DWORD)> CreatePipe;
    std::function<BOOL(HANDLE, DWORD, DWORD)> SetHandleInformation;
    std::function<BOOL(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD, PSIZE_T)> InitializeProcThreadAttributeList;
    std::function<BOOL(LPPROC_THREAD_ATTRIBUTE_LIST, DWORD, DWORD_PTR, PVOID, SIZE_T, PVOID, PSIZE_T)>
        UpdateProcThreadAttribute;
    std::function<void(LPPROC_THREAD_ATTRIBUTE_LIST)> DeleteProcThreadAttributeList;
    std::function<BOOL(LPCWSTR, LPWSTR, LPSECURITY_ATTRIBUTES, LPSECURITY_ATTRIBUTES, BOOL, DWORD, LPVOID, LPCWSTR,
                       LPSTARTUPINFOW, LPPROCESS_INFORMATION)>
        CreateProcessW;
    std::function<DWORD(HANDLE)> ResumeThread;
    std::function<BOOL(HANDLE, UINT)> TerminateProcess;
    std::function<DWORD(HANDLE, DWORD)> WaitForSingleObject;
    std::function<BOOL(HANDLE, LPDWORD)> GetExitCodeProcess;
    std::function<BOOL(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED)> WriteFile;
    std::function<BOOL(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED)> ReadFile;
    std::function<BOOL(HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD, LPDWORD)> PeekNamedPipe;
    std::function<ULONGLONG()> GetTickCount64;

    // A whole run of a child program, for tests that script what the programs answer.
    // Empty in the system's table: the backend's runner (process.cpp) makes the calls
    // above. Returns 0 once the program ran (result says how it ended), or the system
    // error that kept it from starting.
    std::function<uint32_t(const ChildLaunch& launch, ProgramResult* result)> run_program;
};

// The system's own functions.
const Win32Api& real_win32_api();

namespace win {

// The command line of a program and its arguments: the program's path in quotes, then
// each argument as the C runtime's splitting gives it back unchanged (quoted when it
// holds a blank, a tab or a quote, quotes and the backslashes before them escaped).
std::wstring command_line(const std::wstring& program, const std::vector<std::wstring>& arguments);

// Starts a program in a job object of its own and runs it to its end or its time limit
// through the table's calls; the job, with all the program started, is ended when the
// program ends or its time is up.
uint32_t run_child(const Win32Api& api, const ChildLaunch& launch, ProgramResult* result);

// Resolves a request (a tool in the system folder, or a chosen program as it is) and
// runs it: through api.run_program when a test set it, else run_child. A chosen batch
// file is refused (ERROR_BAD_EXE_FORMAT): the system would hand it and its arguments to
// the command interpreter.
uint32_t run_program(const Win32Api& api, const ProgramRequest& request, ProgramResult* result);

}  // namespace win

}  // namespace platform
