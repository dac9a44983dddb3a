#include "fake_win32.h"

#include <dbt.h>
#include <ntddscsi.h>
#include <usbioctl.h>

#include <algorithm>
#include <cstring>

namespace fakewin {
namespace {

bool same_guid(const GUID& a, const GUID& b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// Writes one of the name answers: the length of the whole answer at length_offset, then as
// much of the name and its terminator as the buffer holds.
void put_name(void* out, DWORD out_size, size_t length_offset, const std::wstring& name)
{
    const size_t name_offset = length_offset + sizeof(ULONG);
    const ULONG whole = static_cast<ULONG>(name_offset + (name.size() + 1) * sizeof(wchar_t));
    auto* bytes = static_cast<uint8_t*>(out);
    std::memcpy(bytes + length_offset, &whole, sizeof whole);
    const std::wstring with_end = name + L'\0';
    const size_t room = out_size > name_offset ? (out_size - name_offset) / sizeof(wchar_t) : 0;
    std::memcpy(bytes + name_offset, with_end.data(), std::min(room, with_end.size()) * sizeof(wchar_t));
}

}  // namespace

FakeSystem::FakeSystem() = default;

FakeSystem::Node* FakeSystem::node(DEVINST id)
{
    for (Node& n : nodes_)
        if (n.id == id)
            return &n;
    return nullptr;
}

FakeSystem::List* FakeSystem::list(HDEVINFO handle)
{
    const uintptr_t index = reinterpret_cast<uintptr_t>(handle) - 0x5000;
    if (index >= lists_.size() || !lists_[index].open)
        return nullptr;
    return &lists_[index];
}

DEVINST FakeSystem::add_node(DEVINST parent, const std::wstring& instance_id, const std::wstring& driver_key,
                             const std::wstring& description, bool has_description)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    Node n;
    n.id = static_cast<DEVINST>(nodes_.size() + 1);
    n.parent = parent;
    n.instance_id = instance_id;
    n.driver_key = driver_key;
    n.description = description;
    n.has_description = has_description;
    nodes_.push_back(n);
    if (Node* p = node(parent))
        p->children.push_back(n.id);
    return n.id;
}

void FakeSystem::add_interface(DEVINST id, const GUID& guid, const std::wstring& path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    node(id)->interfaces.push_back({guid, path});
}

Device& FakeSystem::add_device(const std::wstring& path, Device device)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return devices_[path] = device;
}

Device* FakeSystem::device(const std::wstring& path)
{
    auto it = devices_.find(path);
    return it == devices_.end() ? nullptr : &it->second;
}

void FakeSystem::add_volume(const Volume& volume, const std::wstring& interface_path)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    volumes_.push_back(volume);
    if (!interface_path.empty())
        volume_of_mount_point_[interface_path + L"\\"] = volume.name;
    for (const std::wstring& p : volume.mount_paths)
        volume_of_mount_point_[p] = volume.name;
}

Volume* FakeSystem::volume(const std::wstring& name)
{
    for (Volume& v : volumes_)
        if (v.name == name)
            return &v;
    return nullptr;
}

void FakeSystem::set_folder_volume(const std::wstring& folder, const std::wstring& root)
{
    folder_roots_[folder] = root;
}

int FakeSystem::open_handles() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(handles_.size());
}

int FakeSystem::open_lists() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return static_cast<int>(std::count_if(lists_.begin(), lists_.end(), [](const List& l) { return l.open; }));
}

std::vector<IoRecord> FakeSystem::requests_of(DWORD code) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    std::vector<IoRecord> out;
    for (const IoRecord& r : requests)
        if (r.code == code)
            out.push_back(r);
    return out;
}

BOOL FakeSystem::fail(DWORD error)
{
    last_error_ = error;
    return FALSE;
}

HANDLE FakeSystem::open(const std::wstring& path, DWORD access, DWORD share, DWORD disposition)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    opens.push_back({path, access, share, disposition});
    const Device* d = device(path);
    if (!d) {
        last_error_ = ERROR_FILE_NOT_FOUND;
        return INVALID_HANDLE_VALUE;
    }
    if (d->open_error) {
        last_error_ = d->open_error;
        return INVALID_HANDLE_VALUE;
    }
    const uintptr_t h = next_handle_;
    next_handle_ += 4;
    handles_[h] = path;
    return reinterpret_cast<HANDLE>(h);
}

BOOL FakeSystem::close(HANDLE handle)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (!handles_.erase(reinterpret_cast<uintptr_t>(handle)))
        return fail(ERROR_INVALID_HANDLE);
    return TRUE;
}

BOOL FakeSystem::io(HANDLE handle, DWORD code, void* in, DWORD in_size, void* out, DWORD out_size, DWORD* returned)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    auto h = handles_.find(reinterpret_cast<uintptr_t>(handle));
    if (h == handles_.end())
        return fail(ERROR_INVALID_HANDLE);
    IoRecord record;
    record.path = h->second;
    record.code = code;
    record.in_size = in_size;
    record.out_size = out_size;
    if (in && in_size)
        record.in.assign(static_cast<uint8_t*>(in), static_cast<uint8_t*>(in) + in_size);
    requests.push_back(record);
    Device& d = *device(h->second);
    if (returned)
        *returned = out_size;

    switch (code) {
    case IOCTL_GET_HCD_DRIVERKEY_NAME:
        if (d.kind != Device::Kind::kController || out_size < sizeof(USB_HCD_DRIVERKEY_NAME))
            return fail(ERROR_INVALID_FUNCTION);
        put_name(out, out_size, 0, d.driver_key);
        return TRUE;
    case IOCTL_USB_GET_NODE_INFORMATION: {
        // The same code asks a controller for its root hub's name, a hub for its ports.
        static_assert(IOCTL_USB_GET_ROOT_HUB_NAME == IOCTL_USB_GET_NODE_INFORMATION, "shared code");
        if (d.kind == Device::Kind::kController) {
            if (out_size < sizeof(USB_ROOT_HUB_NAME))
                return fail(ERROR_INVALID_FUNCTION);
            put_name(out, out_size, 0, d.root_hub_name);
            return TRUE;
        }
        if (d.kind != Device::Kind::kHub || out_size < sizeof(USB_NODE_INFORMATION))
            return fail(ERROR_INVALID_FUNCTION);
        auto* info = static_cast<USB_NODE_INFORMATION*>(out);
        std::memset(info, 0, out_size);
        info->NodeType = UsbHub;
        info->u.HubInformation.HubDescriptor.bNumberOfPorts = static_cast<UCHAR>(d.ports.size());
        return TRUE;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX:
    case IOCTL_USB_GET_NODE_CONNECTION_INFORMATION: {
        if (d.kind != Device::Kind::kHub || out_size < sizeof(USB_NODE_CONNECTION_INFORMATION_EX))
            return fail(ERROR_INVALID_FUNCTION);
        auto* info = static_cast<USB_NODE_CONNECTION_INFORMATION_EX*>(out);
        const ULONG index = info->ConnectionIndex;
        if (index < 1 || index > d.ports.size())
            return fail(ERROR_INVALID_PARAMETER);
        const Port& p = d.ports[index - 1];
        if (p.info_fails || (p.ex_fails && code == IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX))
            return fail(ERROR_INVALID_FUNCTION);
        std::memset(info, 0, out_size);
        info->ConnectionIndex = index;
        info->ConnectionStatus = p.connected ? DeviceConnected : NoDeviceConnected;
        info->DeviceIsHub = p.is_hub;
        return TRUE;
    }
    case IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME:
    case IOCTL_USB_GET_NODE_CONNECTION_NAME: {
        if (d.kind != Device::Kind::kHub || out_size < sizeof(USB_NODE_CONNECTION_NAME))
            return fail(ERROR_INVALID_FUNCTION);
        ULONG index = 0;
        std::memcpy(&index, in, sizeof index);
        if (index < 1 || index > d.ports.size())
            return fail(ERROR_INVALID_PARAMETER);
        const Port& p = d.ports[index - 1];
        const std::wstring& name = code == IOCTL_USB_GET_NODE_CONNECTION_NAME ? p.hub_name : p.driver_key;
        if (!p.connected || name.empty())
            return fail(ERROR_INVALID_PARAMETER);
        put_name(out, out_size, sizeof(ULONG), name);
        return TRUE;
    }
    case IOCTL_STORAGE_GET_DEVICE_NUMBER: {
        if (d.kind != Device::Kind::kStorage && d.kind != Device::Kind::kVolume)
            return fail(ERROR_INVALID_FUNCTION);
        if (d.number_error)
            return fail(d.number_error);
        if (out_size < sizeof(STORAGE_DEVICE_NUMBER))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        STORAGE_DEVICE_NUMBER n = {d.device_type, d.device_number, d.partition_number};
        std::memcpy(out, &n, sizeof n);
        if (returned)
            *returned = sizeof n;
        return TRUE;
    }
    case IOCTL_STORAGE_QUERY_PROPERTY: {
        if (d.kind != Device::Kind::kStorage || out_size < sizeof(STORAGE_ADAPTER_DESCRIPTOR))
            return fail(ERROR_INVALID_FUNCTION);
        std::memcpy(out, &d.adapter, sizeof d.adapter);
        if (returned)
            *returned = sizeof d.adapter;
        return TRUE;
    }
    case IOCTL_SCSI_PASS_THROUGH:
    case IOCTL_SCSI_PASS_THROUGH_DIRECT:
        if (d.kind != Device::Kind::kStorage || !d.scsi || in != out)
            return fail(ERROR_INVALID_FUNCTION);
        if (DWORD err = d.scsi(code, static_cast<uint8_t*>(out), out_size))
            return fail(err);
        return TRUE;
    case IOCTL_VOLUME_GET_VOLUME_DISK_EXTENTS: {
        if (d.kind != Device::Kind::kVolume || d.extents.empty())
            return fail(ERROR_INVALID_FUNCTION);
        const size_t need = offsetof(VOLUME_DISK_EXTENTS, Extents) + d.extents.size() * sizeof(DISK_EXTENT);
        auto* extents = static_cast<VOLUME_DISK_EXTENTS*>(out);
        if (out_size < sizeof(VOLUME_DISK_EXTENTS))
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memset(out, 0, out_size);
        extents->NumberOfDiskExtents = static_cast<DWORD>(d.extents.size());
        if (out_size < need)
            return fail(ERROR_MORE_DATA);
        for (size_t i = 0; i < d.extents.size(); ++i)
            extents->Extents[i].DiskNumber = d.extents[i];
        return TRUE;
    }
    case IOCTL_DISK_GET_PARTITION_INFO_EX: {
        if (d.kind != Device::Kind::kVolume || d.partition_style < 0 || out_size < sizeof(PARTITION_INFORMATION_EX))
            return fail(ERROR_INVALID_FUNCTION);
        auto* info = static_cast<PARTITION_INFORMATION_EX*>(out);
        std::memset(info, 0, sizeof *info);
        info->PartitionStyle = static_cast<PARTITION_STYLE>(d.partition_style);
        return TRUE;
    }
    default:
        return fail(ERROR_INVALID_FUNCTION);
    }
}

platform::Win32Api FakeSystem::api()
{
    platform::Win32Api a = platform::real_win32_api();  // text conversion stays the system's
    a.CreateFileW = [this](LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES, DWORD disposition, DWORD,
                           HANDLE) { return open(path, access, share, disposition); };
    a.CloseHandle = [this](HANDLE h) { return close(h); };
    a.DeviceIoControl = [this](HANDLE h, DWORD code, LPVOID in, DWORD in_size, LPVOID out, DWORD out_size,
                               LPDWORD returned,
                               LPOVERLAPPED) { return io(h, code, in, in_size, out, out_size, returned); };
    a.GetLastError = [this]() {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        return last_error_;
    };

    a.SetupDiGetClassDevsW = [this](const GUID* guid, PCWSTR, HWND, DWORD flags) -> HDEVINFO {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (guid && failing_class_error && same_guid(*guid, failing_class)) {
            last_error_ = failing_class_error;
            return INVALID_HANDLE_VALUE;
        }
        List l;
        const bool interfaces = (flags & DIGCF_DEVICEINTERFACE) != 0;
        l.interface_list = interfaces && guid && !(flags & DIGCF_ALLCLASSES);
        if (guid)
            l.guid = *guid;
        for (const Node& n : nodes_) {
            bool take = true;
            if (l.interface_list)
                take = std::any_of(n.interfaces.begin(), n.interfaces.end(),
                                   [&](const Interface& i) { return same_guid(i.guid, *guid); });
            else if (interfaces)
                take = !n.interfaces.empty();
            if (take)
                l.nodes.push_back(n.id);
        }
        lists_.push_back(l);
        return reinterpret_cast<HDEVINFO>(static_cast<uintptr_t>(0x5000 + lists_.size() - 1));
    };
    a.SetupDiEnumDeviceInfo = [this](HDEVINFO handle, DWORD index, PSP_DEVINFO_DATA data) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        List* l = list(handle);
        if (!l)
            return fail(ERROR_INVALID_HANDLE);
        if (index >= l->nodes.size())
            return fail(ERROR_NO_MORE_ITEMS);
        if (data->cbSize != sizeof(SP_DEVINFO_DATA))
            return fail(ERROR_INVALID_USER_BUFFER);
        data->DevInst = l->nodes[index];
        return TRUE;
    };
    a.SetupDiEnumDeviceInterfaces = [this](HDEVINFO handle, PSP_DEVINFO_DATA info, const GUID* guid, DWORD index,
                                           PSP_DEVICE_INTERFACE_DATA data) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        List* l = list(handle);
        if (!l || !guid)
            return fail(ERROR_INVALID_HANDLE);
        if (data->cbSize != sizeof(SP_DEVICE_INTERFACE_DATA))
            return fail(ERROR_INVALID_USER_BUFFER);
        std::vector<InterfaceRef> found;
        for (DEVINST id : l->nodes) {
            if (info && info->DevInst != id)
                continue;
            const Node* n = node(id);
            for (size_t i = 0; i < n->interfaces.size(); ++i)
                if (same_guid(n->interfaces[i].guid, *guid))
                    found.push_back({id, i});
        }
        if (index >= found.size())
            return fail(ERROR_NO_MORE_ITEMS);
        interface_refs_.push_back(found[index]);
        data->InterfaceClassGuid = *guid;
        data->Reserved = interface_refs_.size() - 1;
        return TRUE;
    };
    a.SetupDiGetDeviceInterfaceDetailW = [this](HDEVINFO handle, PSP_DEVICE_INTERFACE_DATA data,
                                                PSP_DEVICE_INTERFACE_DETAIL_DATA_W detail, DWORD size, PDWORD required,
                                                PSP_DEVINFO_DATA info) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        if (!list(handle) || data->Reserved >= interface_refs_.size())
            return fail(ERROR_INVALID_PARAMETER);
        const InterfaceRef ref = interface_refs_[data->Reserved];
        const std::wstring& path = node(ref.node)->interfaces[ref.index].path;
        const DWORD need =
            static_cast<DWORD>(offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_W, DevicePath) + (path.size() + 1) * 2);
        if (required)
            *required = need;
        if (!detail || size < need)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        if (detail->cbSize != sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_W))
            return fail(ERROR_INVALID_USER_BUFFER);
        std::memcpy(detail->DevicePath, path.c_str(), (path.size() + 1) * 2);
        if (info)
            info->DevInst = ref.node;
        return TRUE;
    };
    a.SetupDiGetDeviceRegistryPropertyW = [this](HDEVINFO handle, PSP_DEVINFO_DATA info, DWORD property, PDWORD type,
                                                 PBYTE buffer, DWORD size, PDWORD required) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = list(handle) && info ? node(info->DevInst) : nullptr;
        if (!n)
            return fail(ERROR_INVALID_PARAMETER);
        std::wstring value;
        if (property == SPDRP_DRIVER && !n->driver_key.empty())
            value = n->driver_key;
        else if (property == SPDRP_DEVICEDESC && n->has_description)
            value = n->description;
        else
            return fail(ERROR_INVALID_DATA);
        const DWORD need = static_cast<DWORD>((value.size() + 1) * 2);
        if (required)
            *required = need;
        if (type)
            *type = REG_SZ;
        if (!buffer || size < need)
            return fail(ERROR_INSUFFICIENT_BUFFER);
        std::memcpy(buffer, value.c_str(), need);
        return TRUE;
    };
    a.SetupDiDestroyDeviceInfoList = [this](HDEVINFO handle) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        List* l = list(handle);
        if (!l)
            return fail(ERROR_INVALID_HANDLE);
        l->open = false;
        return TRUE;
    };

    a.CM_Get_Child = [this](PDEVINST child, DEVINST parent, ULONG) -> CONFIGRET {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = node(parent);
        if (!n || n->children.empty())
            return CR_NO_SUCH_DEVNODE;
        *child = n->children.front();
        return CR_SUCCESS;
    };
    a.CM_Get_Sibling = [this](PDEVINST next, DEVINST id, ULONG) -> CONFIGRET {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = node(id);
        const Node* p = n ? node(n->parent) : nullptr;
        if (!p)
            return CR_NO_SUCH_DEVNODE;
        auto it = std::find(p->children.begin(), p->children.end(), id);
        if (it == p->children.end() || ++it == p->children.end())
            return CR_NO_SUCH_DEVNODE;
        *next = *it;
        return CR_SUCCESS;
    };
    a.CM_Get_Parent = [this](PDEVINST parent, DEVINST id, ULONG) -> CONFIGRET {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = node(id);
        if (!n || !node(n->parent))
            return CR_NO_SUCH_DEVNODE;
        *parent = n->parent;
        return CR_SUCCESS;
    };
    a.CM_Get_Device_ID_Size = [this](PULONG size, DEVINST id, ULONG) -> CONFIGRET {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = node(id);
        if (!n)
            return CR_NO_SUCH_DEVNODE;
        *size = static_cast<ULONG>(n->instance_id.size());
        return CR_SUCCESS;
    };
    a.CM_Get_Device_IDW = [this](DEVINST id, PWSTR buffer, ULONG length, ULONG) -> CONFIGRET {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Node* n = node(id);
        if (!n)
            return CR_NO_SUCH_DEVNODE;
        if (length < n->instance_id.size() + 1)
            return CR_BUFFER_SMALL;
        std::memcpy(buffer, n->instance_id.c_str(), (n->instance_id.size() + 1) * 2);
        return CR_SUCCESS;
    };

    a.GetVolumeNameForVolumeMountPointW = [this](LPCWSTR mount_point, LPWSTR name, DWORD length) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = volume_of_mount_point_.find(mount_point);
        if (it == volume_of_mount_point_.end())
            return fail(ERROR_INVALID_PARAMETER);
        if (length < it->second.size() + 1)
            return fail(ERROR_FILENAME_EXCED_RANGE);
        std::memcpy(name, it->second.c_str(), (it->second.size() + 1) * 2);
        return TRUE;
    };
    a.GetVolumePathNamesForVolumeNameW = [this](LPCWSTR name, LPWCH buffer, DWORD length, PDWORD needed) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const Volume* v = volume(name);
        if (!v)
            return fail(ERROR_INVALID_PARAMETER);
        std::wstring list;
        for (const std::wstring& p : v->mount_paths)
            list += p + L'\0';
        list += L'\0';
        if (needed)
            *needed = static_cast<DWORD>(list.size());
        if (length < list.size())
            return fail(ERROR_MORE_DATA);
        std::memcpy(buffer, list.data(), list.size() * 2);
        return TRUE;
    };
    a.GetVolumeInformationW = [this](LPCWSTR root, LPWSTR label, DWORD label_size, LPDWORD, LPDWORD, LPDWORD flags,
                                     LPWSTR file_system, DWORD fs_size) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = volume_of_mount_point_.find(root);
        const Volume* v = it == volume_of_mount_point_.end() ? nullptr : volume(it->second);
        if (!v)
            return fail(ERROR_PATH_NOT_FOUND);
        if (label_size < v->label.size() + 1 || fs_size < v->file_system.size() + 1)
            return fail(ERROR_MORE_DATA);
        std::memcpy(label, v->label.c_str(), (v->label.size() + 1) * 2);
        std::memcpy(file_system, v->file_system.c_str(), (v->file_system.size() + 1) * 2);
        if (flags)
            *flags = v->flags;
        return TRUE;
    };
    a.GetVolumePathNameW = [this](LPCWSTR folder, LPWSTR root, DWORD length) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        auto it = folder_roots_.find(folder);
        if (it == folder_roots_.end())
            return fail(ERROR_PATH_NOT_FOUND);
        if (length < it->second.size() + 1)
            return fail(ERROR_FILENAME_EXCED_RANGE);
        std::memcpy(root, it->second.c_str(), (it->second.size() + 1) * 2);
        return TRUE;
    };
    auto folder = [this](const std::wstring* text) {
        return [this, text](LPWSTR buffer, UINT length) -> UINT {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            if (text->empty())
                return 0;
            if (length < text->size() + 1)
                return static_cast<UINT>(text->size() + 1);
            std::memcpy(buffer, text->c_str(), (text->size() + 1) * 2);
            return static_cast<UINT>(text->size());
        };
    };
    a.GetSystemDirectoryW = folder(&system_folder);
    a.GetWindowsDirectoryW = folder(&windows_folder);
    a.Sleep = [this](DWORD ms) {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        sleeps.push_back(ms);
    };

    a.RegisterDeviceNotificationW = [this](HANDLE recipient, LPVOID filter, DWORD flags) -> HDEVNOTIFY {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        const auto* f = static_cast<const DEV_BROADCAST_DEVICEINTERFACE_W*>(filter);
        registrations.push_back({recipient, f->dbcc_classguid, f->dbcc_size, f->dbcc_devicetype, flags});
        if (failing_registration_error && same_guid(f->dbcc_classguid, failing_registration)) {
            last_error_ = failing_registration_error;
            return nullptr;
        }
        next_notify_ += 4;
        return reinterpret_cast<HDEVNOTIFY>(next_notify_);
    };
    a.UnregisterDeviceNotification = [this](HDEVNOTIFY handle) -> BOOL {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        unregistered.push_back(handle);
        return TRUE;
    };

    a.run_program = [this](const platform::ChildLaunch& launch, platform::ProgramResult* run) -> uint32_t {
        ProgramCall call{launch.program, launch.command_line, launch.folder, launch.input, launch.timeout_ms};
        std::function<uint32_t(const ProgramCall&, platform::ProgramResult*)> script;
        {
            std::lock_guard<std::recursive_mutex> lock(mutex_);
            program_calls.push_back(call);
            script = programs;
        }
        *run = platform::ProgramResult();
        return script ? script(call, run) : static_cast<uint32_t>(ERROR_FILE_NOT_FOUND);
    };
    return a;
}

std::vector<uint8_t> broadcast(const GUID& guid, const std::wstring& name)
{
    const size_t name_offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    std::vector<uint8_t> bytes(name_offset + (name.size() + 1) * sizeof(wchar_t), 0);
    DEV_BROADCAST_DEVICEINTERFACE_W head = {};
    head.dbcc_size = static_cast<DWORD>(bytes.size());
    head.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
    head.dbcc_classguid = guid;
    std::memcpy(bytes.data(), &head, name_offset);
    std::memcpy(bytes.data() + name_offset, name.c_str(), (name.size() + 1) * sizeof(wchar_t));
    return bytes;
}

bool under_wine()
{
    HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
    return ntdll && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

}  // namespace fakewin
