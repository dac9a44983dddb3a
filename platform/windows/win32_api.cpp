#include "win32_api.h"

#include <dbt.h>

namespace platform {

const Win32Api& real_win32_api()
{
    static const Win32Api api = [] {
        Win32Api a;
        a.CreateFileW = ::CreateFileW;
        a.CloseHandle = ::CloseHandle;
        a.DeviceIoControl = ::DeviceIoControl;
        a.GetLastError = ::GetLastError;

        a.SetupDiGetClassDevsW = ::SetupDiGetClassDevsW;
        a.SetupDiEnumDeviceInfo = ::SetupDiEnumDeviceInfo;
        a.SetupDiEnumDeviceInterfaces = ::SetupDiEnumDeviceInterfaces;
        a.SetupDiGetDeviceInterfaceDetailW = ::SetupDiGetDeviceInterfaceDetailW;
        a.SetupDiGetDeviceRegistryPropertyW = ::SetupDiGetDeviceRegistryPropertyW;
        a.SetupDiDestroyDeviceInfoList = ::SetupDiDestroyDeviceInfoList;

        a.CM_Get_Child = ::CM_Get_Child;
        a.CM_Get_Sibling = ::CM_Get_Sibling;
        a.CM_Get_Parent = ::CM_Get_Parent;
        a.CM_Get_Device_ID_Size = ::CM_Get_Device_ID_Size;
        a.CM_Get_Device_IDW = ::CM_Get_Device_IDW;

        a.GetVolumeNameForVolumeMountPointW = ::GetVolumeNameForVolumeMountPointW;
        a.GetVolumePathNamesForVolumeNameW = ::GetVolumePathNamesForVolumeNameW;
        a.GetVolumeInformationW = ::GetVolumeInformationW;
        a.GetVolumePathNameW = ::GetVolumePathNameW;
        a.GetSystemDirectoryW = ::GetSystemDirectoryW;
        a.GetWindowsDirectoryW = ::GetWindowsDirectoryW;
        a.Sleep = ::Sleep;
        a.WideCharToMultiByte = ::WideCharToMultiByte;

        a.RegisterDeviceNotificationW = ::RegisterDeviceNotificationW;
        a.UnregisterDeviceNotification = ::UnregisterDeviceNotification;

        a.CreateJobObjectW = ::CreateJobObjectW;
        a.SetInformationJobObject = ::SetInformationJobObject;
        a.AssignProcessToJobObject = ::AssignProcessToJobObject;
        a.TerminateJobObject = ::TerminateJobObject;
        a.CreatePipe = ::CreatePipe;
        a.SetHandleInformation = ::SetHandleInformation;
        a.InitializeProcThreadAttributeList = ::InitializeProcThreadAttributeList;
        a.UpdateProcThreadAttribute = ::UpdateProcThreadAttribute;
        a.DeleteProcThreadAttributeList = ::DeleteProcThreadAttributeList;
        a.CreateProcessW = ::CreateProcessW;
        a.ResumeThread = ::ResumeThread;
        a.TerminateProcess = ::TerminateProcess;
        a.WaitForSingleObject = ::WaitForSingleObject;
        a.GetExitCodeProcess = ::GetExitCodeProcess;
        a.WriteFile = ::WriteFile;
        a.ReadFile = ::ReadFile;
        a.PeekNamedPipe = ::PeekNamedPipe;
        a.GetTickCount64 = ::GetTickCount64;
        return a;
    }();
    return api;
}

}  // namespace platform
