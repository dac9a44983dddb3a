// The USB tree from the host controllers down, and the storage units below each device.
//
// Host controllers are the present interfaces of the USB host controller class. Each one
// is asked for its driver key (which finds its device node and description) and for the
// name of its root hub; a hub is opened by its name and asked for its port count, and
// each port for what hangs on it: whether a device is connected, whether it is a hub
// (then the hub's name, walked in turn) and the driver key of the device (its node, its
// description and the disk and CD-ROM units below it).
//
// Names come in two calls: a small buffer that learns the length of the answer, then a
// buffer of that length. Any part that cannot be opened or asked is left out and the walk
// goes on; only a failure to list the controllers ends it.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/text.h"

#include <usbioctl.h>
#include <winioctl.h>

#include <cstring>
#include <functional>
#include <set>

namespace platform {
namespace {

using win::DevInfoList;
using win::FileHandle;
using win::InterfaceRead;

// Buffer sizes of the hub requests: the fixed parts, and for the connection information
// room for 30 pipes.
constexpr DWORD kNameProbeSize = 6;             // ActualLength and one character
constexpr DWORD kConnectionNameProbeSize = 10;  // ConnectionIndex, ActualLength, one character
constexpr DWORD kNodeInformationSize = 76;
constexpr DWORD kConnectionInformationSize = 35 + 30 * 11;
// A name shorter than this holds nothing but its terminator.
constexpr ULONG kShortestControllerName = 7;
constexpr ULONG kShortestConnectionName = 11;
// Names are used only when they end within this many characters.
constexpr size_t kNameLimit = 128;
// USB allows five tiers of external hubs; a deeper answer is broken.
constexpr int kHubDepthLimit = 8;

static_assert(sizeof(USB_NODE_INFORMATION) == kNodeInformationSize, "node information");
static_assert(sizeof(USB_NODE_CONNECTION_INFORMATION_EX) == 35 && sizeof(USB_PIPE_INFO) == 11, "connection");
static_assert(sizeof(USB_HCD_DRIVERKEY_NAME) == kNameProbeSize && sizeof(USB_ROOT_HUB_NAME) == kNameProbeSize, "names");
static_assert(sizeof(USB_NODE_CONNECTION_DRIVERKEY_NAME) == kConnectionNameProbeSize &&
                  sizeof(USB_NODE_CONNECTION_NAME) == kConnectionNameProbeSize,
              "connection names");

// The storage unit behind a disk or CD-ROM interface: false where the interface does not
// answer with a device number, or with one of another kind.
bool storage_unit_at(const Win32Api& api, const std::wstring& path, DEVINST node, StorageUnit* unit)
{
    StorageDeviceNumber number;
    if (win::device_number_of(api, path, &number) != 0)
        return false;
    if (number.device_type != kDeviceTypeDisk && number.device_type != kDeviceTypeCdrom)
        return false;
    unit->device_type = number.device_type;
    unit->device_number = number.device_number;
    unit->interface_path = utf8_from_wide(path);
    unit->instance_id = win::instance_id_of(api, node);
    unit->parent_instance_id = win::parent_instance_id_of(api, node);
    return true;
}

// Hands each present interface of one storage class, in the system's order, with the node
// that exposes it to `visit`, until visit answers false. Returns 0, or the error when the
// class cannot be listed; an interface whose path cannot be read is passed over.
uint32_t for_each_interface(const Win32Api& api, const GUID& guid,
                            const std::function<bool(const std::wstring& path, DEVINST node)>& visit)
{
    DevInfoList list(api, &guid, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (!list.valid())
        return list.error();
    for (DWORD index = 0;; ++index) {
        std::wstring path;
        SP_DEVINFO_DATA node;
        uint32_t err = 0;
        const InterfaceRead read = win::interface_at(api, list.get(), nullptr, guid, index, &path, &node, &err);
        if (read == InterfaceRead::kNoMore)
            break;
        if (read == InterfaceRead::kFailed)
            continue;
        if (!visit(path, node.DevInst))
            break;
    }
    return kErrorSuccess;
}

// The instance identifier of the USB device a node hangs below: the first ancestor whose
// identifier begins with "USB\" (a mass-storage function's "USBSTOR\" does not), passing
// over what lies between, such as the SCSI adapter of a USB Attached SCSI bridge. "" when
// no ancestor is one.
std::string usb_device_above(const Win32Api& api, DEVINST node)
{
    static const char kPrefix[] = "USB\\";
    constexpr size_t kPrefixLength = sizeof kPrefix - 1;
    DEVINST current = node;
    // A device tree is a few levels deep; the bound keeps a broken answer finite.
    for (int depth = 0; depth < 64; ++depth) {
        DEVINST parent = 0;
        if (api.CM_Get_Parent(&parent, current, 0) != CR_SUCCESS || parent == current)
            return std::string();
        const std::string id = win::instance_id_of(api, parent);
        if (id.size() > kPrefixLength) {
            bool usb = true;
            for (size_t i = 0; i < kPrefixLength && usb; ++i) {
                char c = id[i];
                if (c >= 'a' && c <= 'z')
                    c = static_cast<char>(c - 'a' + 'A');
                usb = c == kPrefix[i];
            }
            if (usb)
                return id;
        }
        current = parent;
    }
    return std::string();
}

// The name in a request's answer: the characters from name_offset up to a terminator
// within the first kNameLimit characters; false when there is none.
bool name_in(const std::vector<uint8_t>& buffer, size_t name_offset, std::wstring* name)
{
    if (buffer.size() <= name_offset)
        return false;
    const size_t chars = (buffer.size() - name_offset) / sizeof(wchar_t);
    const size_t limit = chars < kNameLimit ? chars : kNameLimit;
    std::wstring text;
    for (size_t i = 0; i < limit; ++i) {
        wchar_t c;
        std::memcpy(&c, buffer.data() + name_offset + i * sizeof(wchar_t), sizeof c);
        if (c == 0) {
            *name = text;
            return true;
        }
        text += c;
    }
    return false;
}

// One of the name requests, in two calls. The answer's length field (at length_offset)
// counts the whole answer in bytes; an answer shorter than `shortest` gives no name.
// connection > 0 fills the port number in front of the length.
bool name_request(const Win32Api& api, HANDLE device, DWORD code, ULONG connection, DWORD probe_size,
                  size_t length_offset, ULONG shortest, std::wstring* name)
{
    std::vector<uint8_t> probe(probe_size, 0);
    if (connection)
        std::memcpy(probe.data(), &connection, sizeof connection);
    DWORD returned = 0;
    if (!api.DeviceIoControl(device, code, probe.data(), probe_size, probe.data(), probe_size, &returned, nullptr))
        return false;
    ULONG length = 0;
    std::memcpy(&length, probe.data() + length_offset, sizeof length);
    if (length < shortest || length > 64 * 1024)
        return false;
    std::vector<uint8_t> answer(length, 0);
    if (connection)
        std::memcpy(answer.data(), &connection, sizeof connection);
    if (!api.DeviceIoControl(device, code, answer.data(), length, answer.data(), length, &returned, nullptr))
        return false;
    return name_in(answer, length_offset + sizeof(ULONG), name);
}

// Every present device node of the system, with its driver key read once.
struct NodeIndex {
    struct Node {
        SP_DEVINFO_DATA info;
        std::wstring driver_key;
    };
    std::unique_ptr<DevInfoList> list;
    std::vector<Node> nodes;
};

// The present nodes that expose device interfaces of any class, in the system's order.
struct InterfaceNodes {
    std::unique_ptr<DevInfoList> list;
    std::vector<SP_DEVINFO_DATA> nodes;
};

struct FoundNode {
    DEVINST node = 0;
    std::string description;
    std::string instance_id;
};

class Walker {
public:
    explicit Walker(const Win32Api& api) : api_(api) {}

    uint32_t run(UsbTopology* topology)
    {
        DevInfoList controllers(api_, &win::kGuidUsbHostController, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
        if (!controllers.valid())
            return controllers.error();
        for (DWORD index = 0;; ++index) {
            std::wstring path;
            uint32_t err = 0;
            // The first controller whose interface or path cannot be read ends the search.
            if (win::interface_at(api_, controllers.get(), nullptr, win::kGuidUsbHostController, index, &path, nullptr,
                                  &err) != InterfaceRead::kFound)
                break;
            FileHandle handle(api_, win::open_existing(api_, path, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr));
            if (!handle.valid())
                continue;
            UsbController controller;
            if (walk_controller(handle.get(), path, &controller))
                topology->controllers.push_back(std::move(controller));
        }
        return kErrorSuccess;
    }

private:
    bool walk_controller(HANDLE handle, const std::wstring& path, UsbController* controller)
    {
        std::wstring driver_key;
        if (!name_request(api_, handle, IOCTL_GET_HCD_DRIVERKEY_NAME, 0, kNameProbeSize, 0, kShortestControllerName,
                          &driver_key))
            return false;
        controller->interface_path = utf8_from_wide(path);
        FoundNode node;
        if (find_by_driver_key(driver_key, &node)) {
            controller->description = node.description;
            controller->instance_id = node.instance_id;
        }
        std::wstring root_name;
        if (!name_request(api_, handle, IOCTL_USB_GET_ROOT_HUB_NAME, 0, kNameProbeSize, 0, kShortestControllerName,
                          &root_name))
            return false;
        UsbHub root;
        if (walk_hub(root_name, std::string(), std::string(), 1, &root))
            controller->root_hubs.push_back(std::move(root));
        return true;
    }

    bool walk_hub(const std::wstring& name, const std::string& description, const std::string& instance_id, int depth,
                  UsbHub* hub)
    {
        FileHandle handle(api_, win::open_existing(api_, L"\\\\.\\" + name, GENERIC_WRITE, FILE_SHARE_WRITE, nullptr));
        if (!handle.valid())
            return false;
        std::vector<uint8_t> info(kNodeInformationSize, 0);
        DWORD returned = 0;
        if (!api_.DeviceIoControl(handle.get(), IOCTL_USB_GET_NODE_INFORMATION, info.data(), kNodeInformationSize,
                                  info.data(), kNodeInformationSize, &returned, nullptr))
            return false;
        const auto* node_info = reinterpret_cast<const USB_NODE_INFORMATION*>(info.data());
        hub->name = utf8_from_wide(name);
        hub->description = description;
        hub->instance_id = instance_id;
        hub->port_count = node_info->u.HubInformation.HubDescriptor.bNumberOfPorts;
        for (uint32_t port = 1; port <= hub->port_count; ++port)
            hub->ports.push_back(walk_port(handle.get(), port, depth));
        return true;
    }

    UsbPort walk_port(HANDLE hub, uint32_t number, int depth)
    {
        UsbPort port;
        port.number = number;
        std::vector<uint8_t> info(kConnectionInformationSize, 0);
        const ULONG index = number;
        std::memcpy(info.data(), &index, sizeof index);
        DWORD returned = 0;
        // The extended request first; hubs whose driver lacks it answer the older one,
        // whose answer has the same layout up to the pipes.
        bool ok = api_.DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX, info.data(),
                                       kConnectionInformationSize, info.data(), kConnectionInformationSize, &returned,
                                       nullptr) != FALSE;
        if (!ok) {
            std::fill(info.begin(), info.end(), 0);
            std::memcpy(info.data(), &index, sizeof index);
            ok = api_.DeviceIoControl(hub, IOCTL_USB_GET_NODE_CONNECTION_INFORMATION, info.data(),
                                      kConnectionInformationSize, info.data(), kConnectionInformationSize, &returned,
                                      nullptr) != FALSE;
        }
        if (!ok)
            return port;
        const auto* connection = reinterpret_cast<const USB_NODE_CONNECTION_INFORMATION_EX*>(info.data());
        if (connection->ConnectionStatus == NoDeviceConnected)
            return port;
        port.connected = true;
        port.is_hub = connection->DeviceIsHub != 0;

        FoundNode node;
        bool found = false;
        std::wstring driver_key;
        if (name_request(api_, hub, IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME, number, kConnectionNameProbeSize,
                         sizeof(ULONG), kShortestConnectionName, &driver_key))
            found = find_by_driver_key(driver_key, &node);
        if (found) {
            port.description = node.description;
            port.instance_id = node.instance_id;
        }

        if (port.is_hub) {
            std::wstring hub_name;
            if (depth < kHubDepthLimit &&
                name_request(api_, hub, IOCTL_USB_GET_NODE_CONNECTION_NAME, number, kConnectionNameProbeSize,
                             sizeof(ULONG), kShortestConnectionName, &hub_name)) {
                auto external = std::make_shared<UsbHub>();
                if (walk_hub(hub_name, node.description, node.instance_id, depth + 1, external.get()))
                    port.hub = external;
            }
        } else if (found) {
            port.units = units_below(node.node);
        }
        return port;
    }

    // The first present node whose driver key equals the name (without regard to case),
    // with its description; a node without a readable description is taken as not found.
    bool find_by_driver_key(const std::wstring& driver_key, FoundNode* found)
    {
        if (!index_.list) {
            index_.list.reset(new DevInfoList(api_, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT));
            if (index_.list->valid()) {
                for (DWORD i = 0;; ++i) {
                    NodeIndex::Node n;
                    std::memset(&n.info, 0, sizeof n.info);
                    n.info.cbSize = sizeof n.info;
                    if (!api_.SetupDiEnumDeviceInfo(index_.list->get(), i, &n.info))
                        break;
                    win::node_property(api_, index_.list->get(), &n.info, SPDRP_DRIVER, &n.driver_key);
                    index_.nodes.push_back(n);
                }
            }
        }
        for (NodeIndex::Node& n : index_.nodes) {
            if (n.driver_key.empty() || !win::equal_ascii_nocase(n.driver_key, driver_key))
                continue;
            std::wstring description;
            if (!win::node_property(api_, index_.list->get(), &n.info, SPDRP_DEVICEDESC, &description))
                return false;
            found->node = n.info.DevInst;
            found->description = utf8_from_wide(description);
            found->instance_id = win::instance_id_of(api_, n.info.DevInst);
            return true;
        }
        return false;
    }

    // Every node below a node, at any depth (not the node itself).
    std::set<DEVINST> descendants(DEVINST node)
    {
        std::set<DEVINST> found;
        std::vector<DEVINST> pending{node};
        // A device tree has some hundred nodes; the bound keeps a broken answer finite.
        while (!pending.empty() && found.size() < 4096) {
            const DEVINST parent = pending.back();
            pending.pop_back();
            DEVINST child = 0;
            if (api_.CM_Get_Child(&child, parent, 0) != CR_SUCCESS)
                continue;
            while (found.insert(child).second) {
                pending.push_back(child);
                DEVINST next = 0;
                if (api_.CM_Get_Sibling(&next, child, 0) != CR_SUCCESS)
                    break;
                child = next;
            }
        }
        found.erase(node);
        return found;
    }

    // The disk and CD-ROM units below a USB device, in the system's order: for each node
    // below it that exposes interfaces, its first disk interface, or else its first
    // CD-ROM interface, that answers its storage device number.
    std::vector<StorageUnit> units_below(DEVINST device)
    {
        std::vector<StorageUnit> units;
        const std::set<DEVINST> below = descendants(device);
        if (below.empty())
            return units;
        if (!interfaces_.list) {
            interfaces_.list.reset(
                new DevInfoList(api_, nullptr, DIGCF_ALLCLASSES | DIGCF_PRESENT | DIGCF_DEVICEINTERFACE));
            if (interfaces_.list->valid()) {
                for (DWORD i = 0;; ++i) {
                    SP_DEVINFO_DATA info;
                    std::memset(&info, 0, sizeof info);
                    info.cbSize = sizeof info;
                    if (!api_.SetupDiEnumDeviceInfo(interfaces_.list->get(), i, &info))
                        break;
                    interfaces_.nodes.push_back(info);
                }
            }
        }
        for (SP_DEVINFO_DATA& info : interfaces_.nodes) {
            if (!below.count(info.DevInst))
                continue;
            std::wstring path;
            if (win::interface_at(api_, interfaces_.list->get(), &info, win::kGuidDisk, 0, &path, nullptr, nullptr) !=
                    InterfaceRead::kFound &&
                win::interface_at(api_, interfaces_.list->get(), &info, win::kGuidCdrom, 0, &path, nullptr, nullptr) !=
                    InterfaceRead::kFound)
                continue;
            StorageUnit unit;
            if (storage_unit_at(api_, path, info.DevInst, &unit))
                units.push_back(std::move(unit));
        }
        return units;
    }

    const Win32Api& api_;
    NodeIndex index_;
    InterfaceNodes interfaces_;
};

}  // namespace

uint32_t WindowsBackend::usb_topology(UsbTopology* topology)
{
    if (!topology)
        return kErrorInvalidParameter;
    topology->controllers.clear();
    try {
        Walker walker(options_.api);
        return walker.run(topology);
    } catch (const std::bad_alloc&) {
        return kErrorNotEnoughMemory;
    }
}

uint32_t WindowsBackend::storage_units(std::vector<StorageUnit>* units)
{
    if (!units)
        return kErrorInvalidParameter;
    units->clear();
    const Win32Api& api = options_.api;
    for (const GUID* guid : {&win::kGuidDisk, &win::kGuidCdrom}) {
        const uint32_t err = for_each_interface(api, *guid, [&](const std::wstring& path, DEVINST node) {
            StorageUnit unit;
            if (storage_unit_at(api, path, node, &unit))
                units->push_back(std::move(unit));
            return true;
        });
        if (err != kErrorSuccess)
            return err;
    }
    return kErrorSuccess;
}

std::string WindowsBackend::device_key(const std::string& path)
{
    int32_t type = kDeviceTypeNone;
    const int32_t number = parse_drive_path(path, &type);
    // Only a drive path as the backend forms it names a unit.
    if (number < 0 || drive_path(type, number) != path)
        return path;
    const Win32Api& api = options_.api;
    try {
        // The unit's node: the interface of its class that answers its device number.
        DEVINST unit = 0;
        bool found = false;
        for_each_interface(api, type == kDeviceTypeDisk ? win::kGuidDisk : win::kGuidCdrom,
                           [&](const std::wstring& interface_path, DEVINST node) {
                               StorageDeviceNumber n;
                               if (win::device_number_of(api, interface_path, &n) != kErrorSuccess ||
                                   n.device_type != type || n.device_number != number)
                                   return true;
                               unit = node;
                               found = true;
                               return false;
                           });
        if (!found)
            return path;
        // The USB device above it names the board, whichever of its units the path names,
        // and keeps its identifier when the board restarts on the same port.
        const std::string key = usb_device_above(api, unit);
        return key.empty() ? path : key;
    } catch (const std::bad_alloc&) {
        return path;
    }
}

uint32_t WindowsBackend::storage_device_number(const std::string& path, StorageDeviceNumber* number)
{
    if (!number)
        return kErrorInvalidParameter;
    *number = StorageDeviceNumber();
    if (path.empty())
        return kErrorFileNotFound;
    return win::device_number_of(options_.api, wide_from_utf8(path), number);
}

}  // namespace platform
