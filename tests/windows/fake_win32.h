// A scripted Windows for the Windows backend's tests: device nodes with their interfaces,
// the devices their paths open to (host controllers, hubs and their ports, disks and
// CD-ROMs, volumes), the volume functions, device-change registrations and child
// programs, all behind a Win32Api table. Every call is recorded, so tests can check the
// requests themselves (buffer sizes, the two calls of a name request, access rights).
#pragma once

#include "win32_api.h"

#include <winioctl.h>

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace fakewin {

// One downstream port of a hub.
struct Port {
    bool connected = false;
    bool is_hub = false;
    std::wstring driver_key;  // answer of the driver-key request ("" = the request fails)
    std::wstring hub_name;    // answer of the hub-name request for a hub
    bool ex_fails = false;    // the extended connection request fails (the old one answers)
    bool info_fails = false;  // both connection requests fail
};

// What a path opens to.
struct Device {
    enum class Kind { kController, kHub, kStorage, kVolume };
    Kind kind = Kind::kStorage;
    DWORD open_error = 0;  // CreateFile fails with this error

    // Host controller.
    std::wstring driver_key;  // "" = an empty answer (length 6)
    std::wstring root_hub_name;

    // Hub.
    std::vector<Port> ports;

    // Disk, CD-ROM or volume.
    DWORD device_type = 7;
    DWORD device_number = 0;
    DWORD partition_number = 0;
    DWORD number_error = 0;      // the device-number request fails with this error
    std::vector<DWORD> extents;  // volume: the disks it lies on
    int partition_style = -1;    // volume: the extended partition information (-1 = fails)

    // Adapter descriptor and pass-through answers of a disk or CD-ROM.
    STORAGE_ADAPTER_DESCRIPTOR adapter = {};
    // Answers a pass-through request in place: 0, or the error the request fails with.
    std::function<DWORD(DWORD code, uint8_t* block, DWORD size)> scsi;
};

// One recorded DeviceIoControl.
struct IoRecord {
    std::wstring path;
    DWORD code = 0;
    DWORD in_size = 0;
    DWORD out_size = 0;
    std::vector<uint8_t> in;  // the input as it was sent
};

struct OpenRecord {
    std::wstring path;
    DWORD access = 0;
    DWORD share = 0;
    DWORD disposition = 0;
};

struct ProgramCall {
    std::wstring program;
    std::wstring command_line;
    std::wstring folder;
    std::string input;
    uint32_t timeout_ms = 0;
};

struct Registration {
    HANDLE recipient = nullptr;
    GUID guid = {};
    DWORD size = 0;
    DWORD device_type = 0;
    DWORD flags = 0;
};

// A mounted volume as the volume functions see it.
struct Volume {
    std::wstring name;                      // "\\?\Volume{...}\"
    std::vector<std::wstring> mount_paths;  // "E:\", "D:\data\"
    std::wstring label;
    std::wstring file_system;
    DWORD flags = 0;
};

class FakeSystem {
public:
    FakeSystem();

    // The table; every entry calls into this object, which must outlive its use.
    platform::Win32Api api();

    // Device nodes, in the system's order. Returns the node's number (DEVINST).
    DEVINST add_node(DEVINST parent, const std::wstring& instance_id, const std::wstring& driver_key,
                     const std::wstring& description, bool has_description = true);
    void add_interface(DEVINST node, const GUID& guid, const std::wstring& path);
    Device& add_device(const std::wstring& path, Device device);
    Device* device(const std::wstring& path);
    void add_volume(const Volume& volume, const std::wstring& interface_path = std::wstring());
    Volume* volume(const std::wstring& name);
    // The folder the volume functions find a folder on ("C:\Windows" -> "C:\").
    void set_folder_volume(const std::wstring& folder, const std::wstring& root);

    std::wstring windows_folder = L"C:\\Windows";
    std::wstring system_folder = L"C:\\Windows\\system32";
    GUID failing_class = {};  // SetupDiGetClassDevs fails for this class
    DWORD failing_class_error = 0;
    GUID failing_registration = {};  // RegisterDeviceNotification fails for this class
    DWORD failing_registration_error = 0;

    // Child programs: the script answers each call (and may change the system).
    std::function<uint32_t(const ProgramCall&, platform::ProgramResult*)> programs;

    // What was asked.
    std::vector<OpenRecord> opens;
    std::vector<IoRecord> requests;
    std::vector<ProgramCall> program_calls;
    std::vector<Registration> registrations;
    std::vector<HDEVNOTIFY> unregistered;
    std::vector<DWORD> sleeps;
    int open_handles() const;
    int open_lists() const;

    // The requests of one code, in order.
    std::vector<IoRecord> requests_of(DWORD code) const;

private:
    struct Interface {
        GUID guid;
        std::wstring path;
    };
    struct Node {
        DEVINST id = 0;
        DEVINST parent = 0;
        std::vector<DEVINST> children;
        std::wstring instance_id, driver_key, description;
        bool has_description = true;
        std::vector<Interface> interfaces;
    };
    struct List {
        std::vector<DEVINST> nodes;
        bool interface_list = false;  // asked for one interface class
        GUID guid = {};
        bool open = true;
    };
    struct InterfaceRef {
        DEVINST node;
        size_t index;
    };

    Node* node(DEVINST id);
    List* list(HDEVINFO handle);
    HANDLE open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition);
    BOOL close(HANDLE handle);
    BOOL io(HANDLE handle, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned);
    BOOL fail(DWORD error);

    mutable std::recursive_mutex mutex_;
    DWORD last_error_ = 0;
    std::vector<Node> nodes_;
    std::map<std::wstring, Device> devices_;
    std::vector<Volume> volumes_;
    std::map<std::wstring, std::wstring> volume_of_mount_point_;  // interface path + "\" or "E:\" -> name
    std::map<std::wstring, std::wstring> folder_roots_;
    std::map<uintptr_t, std::wstring> handles_;
    std::vector<List> lists_;
    std::vector<InterfaceRef> interface_refs_;
    uintptr_t next_handle_ = 0x1000;
    uintptr_t next_notify_ = 0x9000;
};

// A device-change broadcast as the system sends it: the header, the class and the name
// with its terminator, dbcc_size covering them.
std::vector<uint8_t> broadcast(const GUID& guid, const std::wstring& name);

// True when the process runs under Wine.
bool under_wine();

}  // namespace fakewin
