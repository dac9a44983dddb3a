// The USB walk over a scripted machine: host controllers (one that cannot be opened, one
// whose driver key is empty), a root hub, an external hub with a bridge that shows a disk
// and a CD-ROM, a hub without description, a port only the older request answers, and a
// port whose device the system does not know.
#include "fake_win32.h"
#include "windows_backend.h"

#include <gtest/gtest.h>

#include <usbioctl.h>

#include <cstring>

namespace {

using fakewin::Device;
using fakewin::FakeSystem;
using fakewin::Port;
using platform::win::kGuidCdrom;
using platform::win::kGuidDisk;
using platform::win::kGuidUsbHostController;

const wchar_t kController0[] = L"\\\\?\\pci#ven_8086&dev_a36d#3&11583659&0&a0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const wchar_t kController1[] = L"\\\\?\\pci#ven_1b21&dev_2142#4&1&0&e0#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const wchar_t kController2[] = L"\\\\?\\pci#ven_1912&dev_0015#4&2&0&e4#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const wchar_t kController3[] = L"\\\\?\\pci#ven_1022&dev_43d5#4&3&0&e8#{3abf6f2d-71c4-462a-8a92-1e6861e6af27}";
const wchar_t kRootHub[] = L"USB#ROOT_HUB30#4&2a7b2c&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const wchar_t kRootHub3[] = L"USB#ROOT_HUB30#4&9&0&0#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const wchar_t kHub[] = L"USB#VID_05E3&PID_0610#6&1&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const wchar_t kBareHub[] = L"USB#VID_2109&PID_2817#7&1&0&2#{f18a0e88-c30c-11d0-8815-00a0c906bed8}";
const wchar_t kDiskPath[] =
    L"\\\\?\\scsi#disk&ven_vantrex&prod_bridge#8&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";
const wchar_t kCdromPath[] =
    L"\\\\?\\scsi#cdrom&ven_vantrex&prod_cd#8&1&0&000001#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}";
const wchar_t kSystemDiskPath[] = L"\\\\?\\scsi#disk&ven_nvme#5&1&0&000000#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

// The station: the node tree as the configuration manager has it, and what each path opens.
struct Station {
    FakeSystem fake;
    DEVINST bridge = 0, disk = 0, cdrom = 0;

    Station()
    {
        Device storage;
        storage.kind = Device::Kind::kStorage;

        // The machine's own disk comes first in the system's order.
        const DEVINST nvme = fake.add_node(0, L"PCI\\VEN_144D&DEV_A808\\4&1", L"{4d36e97b}\\0001", L"NVMe");
        const DEVINST system_disk = fake.add_node(nvme, L"SCSI\\DISK&VEN_NVME\\5&1&0&000000",
                                                  L"{4d36e967-e325-11ce-bfc1-08002be10318}\\0000", L"Disk drive");
        fake.add_interface(system_disk, kGuidDisk, kSystemDiskPath);
        storage.device_number = 0;
        fake.add_device(kSystemDiskPath, storage);

        // Controller 0, its root hub and what hangs below it.
        const DEVINST c0 = fake.add_node(0, L"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0",
                                         L"{36fc9e60-c465-11cf-8056-444553540000}\\0000",
                                         L"Intel(R) USB 3.1 eXtensible Host Controller - 1.10 (Microsoft)");
        fake.add_interface(c0, kGuidUsbHostController, kController0);
        const DEVINST root = fake.add_node(c0, L"USB\\ROOT_HUB30\\4&2A7B2C&0&0",
                                           L"{36fc9e60-c465-11cf-8056-444553540000}\\0001", L"USB Root Hub (USB 3.0)");
        const DEVINST hub = fake.add_node(root, L"USB\\VID_05E3&PID_0610\\6&1&0&2",
                                          L"{36fc9e60-c465-11cf-8056-444553540000}\\0010", L"Generic USB Hub");
        bridge = fake.add_node(hub, L"USB\\VID_174C&PID_2362\\MSFT30000000001",
                               L"{36fc9e60-c465-11cf-8056-444553540000}\\0011",
                               L"USB Attached SCSI (UAS) Mass Storage Device");
        disk = fake.add_node(bridge, L"SCSI\\DISK&VEN_VANTREX&PROD_BRIDGE\\8&1&0&000000",
                             L"{4d36e967-e325-11ce-bfc1-08002be10318}\\0003", L"Vantrex Bridge SCSI Disk Device");
        fake.add_interface(disk, kGuidDisk, kDiskPath);
        cdrom = fake.add_node(bridge, L"SCSI\\CDROM&VEN_VANTREX&PROD_CD\\8&1&0&000001",
                              L"{4d36e965-e325-11ce-bfc1-08002be10318}\\0001", L"Vantrex CD SCSI CdRom Device");
        fake.add_interface(cdrom, kGuidCdrom, kCdromPath);
        fake.add_node(hub, L"USB\\VID_2109&PID_2817\\7&1&0&2", L"{36fc9e60-c465-11cf-8056-444553540000}\\0012", L"",
                      false);  // a hub whose description cannot be read
        fake.add_node(hub, L"USB\\VID_046D&PID_C31C\\6&1&0&3", L"{36fc9e60-c465-11cf-8056-444553540000}\\0013",
                      L"USB Input Device");

        storage.device_number = 3;
        fake.add_device(kDiskPath, storage);
        Device cd = storage;
        cd.device_type = 2;
        cd.device_number = 1;
        fake.add_device(kCdromPath, cd);

        Device controller;
        controller.kind = Device::Kind::kController;
        controller.driver_key = L"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
        controller.root_hub_name = kRootHub;
        fake.add_device(kController0, controller);

        Device root_hub;
        root_hub.kind = Device::Kind::kHub;
        root_hub.ports.resize(4);
        // Port 2: the external hub, its driver key in other letters than the node's.
        root_hub.ports[1] = Port{true, true, L"{36FC9E60-C465-11CF-8056-444553540000}\\0010", kHub};
        // Port 3: a device no node answers to.
        root_hub.ports[2] = Port{true, false, L"{36fc9e60-c465-11cf-8056-444553540000}\\0999", L""};
        fake.add_device(std::wstring(L"\\\\.\\") + kRootHub, root_hub);

        Device external;
        external.kind = Device::Kind::kHub;
        external.ports.resize(4);
        external.ports[0] = Port{true, false, L"{36fc9e60-c465-11cf-8056-444553540000}\\0011", L""};
        external.ports[1] = Port{true, true, L"{36fc9e60-c465-11cf-8056-444553540000}\\0012", kBareHub};
        external.ports[2] = Port{true, false, L"{36fc9e60-c465-11cf-8056-444553540000}\\0013", L""};
        external.ports[2].ex_fails = true;
        external.ports[3] = Port{true, false, L"{36fc9e60-c465-11cf-8056-444553540000}\\0013", L""};
        external.ports[3].info_fails = true;
        fake.add_device(std::wstring(L"\\\\.\\") + kHub, external);

        Device bare;
        bare.kind = Device::Kind::kHub;
        bare.ports.resize(2);
        fake.add_device(std::wstring(L"\\\\.\\") + kBareHub, bare);

        // Controller 1 cannot be opened; controller 2 answers an empty driver key.
        const DEVINST c1 = fake.add_node(0, L"PCI\\VEN_1B21&DEV_2142\\4&1", L"{36fc9e60}\\0020", L"ASMedia");
        fake.add_interface(c1, kGuidUsbHostController, kController1);
        Device locked = controller;
        locked.open_error = ERROR_ACCESS_DENIED;
        fake.add_device(kController1, locked);
        const DEVINST c2 = fake.add_node(0, L"PCI\\VEN_1912&DEV_0015\\4&2", L"{36fc9e60}\\0021", L"Renesas");
        fake.add_interface(c2, kGuidUsbHostController, kController2);
        Device empty_key = controller;
        empty_key.driver_key.clear();
        fake.add_device(kController2, empty_key);

        // Controller 3: no node carries its driver key, its root hub has nothing plugged.
        const DEVINST c3 = fake.add_node(0, L"PCI\\VEN_1022&DEV_43D5\\4&3", L"", L"AMD");
        fake.add_interface(c3, kGuidUsbHostController, kController3);
        Device lone = controller;
        lone.driver_key = L"{36fc9e60-c465-11cf-8056-444553540000}\\0077";
        lone.root_hub_name = kRootHub3;
        fake.add_device(kController3, lone);
        Device empty_root;
        empty_root.kind = Device::Kind::kHub;
        empty_root.ports.resize(2);
        fake.add_device(std::wstring(L"\\\\.\\") + kRootHub3, empty_root);
    }
};

std::string u8(const std::wstring& text)
{
    std::string out;
    for (wchar_t c : text)
        out += static_cast<char>(c);
    return out;
}

TEST(WindowsTopology, WalksControllersHubsAndPorts)
{
    Station s;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);
    platform::UsbTopology t;
    ASSERT_EQ(backend.usb_topology(&t), 0u);

    // The controller that cannot be opened and the one without a driver key are left out.
    ASSERT_EQ(t.controllers.size(), 2u);
    const platform::UsbController& c = t.controllers[0];
    EXPECT_EQ(c.interface_path, u8(kController0));
    EXPECT_EQ(c.description, "Intel(R) USB 3.1 eXtensible Host Controller - 1.10 (Microsoft)");
    EXPECT_EQ(c.instance_id, "PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0");
    ASSERT_EQ(c.root_hubs.size(), 1u);
    const platform::UsbHub& root = c.root_hubs[0];
    EXPECT_EQ(root.name, u8(kRootHub));
    EXPECT_EQ(root.description, "");  // labelled "Root Hub" above the seam
    ASSERT_EQ(root.port_count, 4u);
    ASSERT_EQ(root.ports.size(), 4u);
    for (uint32_t i = 0; i < 4; ++i)
        EXPECT_EQ(root.ports[i].number, i + 1);
    EXPECT_FALSE(root.ports[0].connected);
    EXPECT_FALSE(root.ports[3].connected);

    // Port 2: the external hub, found by its driver key whatever the letters' case.
    const platform::UsbPort& hub_port = root.ports[1];
    ASSERT_TRUE(hub_port.connected);
    ASSERT_TRUE(hub_port.is_hub);
    ASSERT_TRUE(hub_port.hub);
    const platform::UsbHub& hub = *hub_port.hub;
    EXPECT_EQ(hub.name, u8(kHub));
    EXPECT_EQ(hub.description, "Generic USB Hub");
    EXPECT_EQ(hub.instance_id, "USB\\VID_05E3&PID_0610\\6&1&0&2");
    ASSERT_EQ(hub.ports.size(), 4u);

    // Its port 1: the bridge with its disk and CD-ROM units, in the system's order.
    const platform::UsbPort& bridge = hub.ports[0];
    EXPECT_TRUE(bridge.connected);
    EXPECT_FALSE(bridge.is_hub);
    EXPECT_EQ(bridge.description, "USB Attached SCSI (UAS) Mass Storage Device");
    EXPECT_EQ(bridge.instance_id, "USB\\VID_174C&PID_2362\\MSFT30000000001");
    ASSERT_EQ(bridge.units.size(), 2u);
    EXPECT_EQ(bridge.units[0].device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(bridge.units[0].device_number, 3);
    EXPECT_EQ(bridge.units[0].interface_path, u8(kDiskPath));
    EXPECT_EQ(bridge.units[0].instance_id, "SCSI\\DISK&VEN_VANTREX&PROD_BRIDGE\\8&1&0&000000");
    EXPECT_EQ(bridge.units[0].parent_instance_id, bridge.instance_id);
    EXPECT_EQ(bridge.units[1].device_type, platform::kDeviceTypeCdrom);
    EXPECT_EQ(bridge.units[1].device_number, 1);
    EXPECT_EQ(bridge.units[1].interface_path, u8(kCdromPath));
    EXPECT_EQ(backend.drive_path(bridge.units[1].device_type, bridge.units[1].device_number), "\\\\.\\CDROM1");

    // Port 2: a hub without description keeps its name for the label; nothing on it.
    const platform::UsbPort& bare = hub.ports[1];
    ASSERT_TRUE(bare.is_hub);
    ASSERT_TRUE(bare.hub);
    EXPECT_EQ(bare.hub->description, "");
    EXPECT_EQ(bare.hub->name, u8(kBareHub));
    ASSERT_EQ(bare.hub->ports.size(), 2u);
    EXPECT_FALSE(bare.hub->ports[0].connected);

    // Port 3 answers only the older request: a device without storage units.
    EXPECT_TRUE(hub.ports[2].connected);
    EXPECT_EQ(hub.ports[2].description, "USB Input Device");
    EXPECT_TRUE(hub.ports[2].units.empty());
    // Port 4 answers neither request: taken as empty.
    EXPECT_FALSE(hub.ports[3].connected);

    // Root port 3: a device the system has no node for is not found (no description).
    EXPECT_TRUE(root.ports[2].connected);
    EXPECT_EQ(root.ports[2].description, "");
    EXPECT_TRUE(root.ports[2].units.empty());

    // Controller 3: walked after the failures; no description known.
    EXPECT_EQ(t.controllers[1].interface_path, u8(kController3));
    EXPECT_EQ(t.controllers[1].description, "");
    ASSERT_EQ(t.controllers[1].root_hubs.size(), 1u);
    EXPECT_EQ(t.controllers[1].root_hubs[0].ports.size(), 2u);

    // Everything opened was closed, every list let go.
    EXPECT_EQ(s.fake.open_handles(), 0);
    EXPECT_EQ(s.fake.open_lists(), 0);
}

TEST(WindowsTopology, RequestsUseTheirBufferSizesAndTwoCalls)
{
    Station s;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);
    platform::UsbTopology t;
    ASSERT_EQ(backend.usb_topology(&t), 0u);

    // Controller driver key: 6 bytes to learn the length, then the length reported.
    const auto hcd = s.fake.requests_of(IOCTL_GET_HCD_DRIVERKEY_NAME);
    ASSERT_GE(hcd.size(), 3u);
    EXPECT_EQ(hcd[0].out_size, 6u);
    const std::wstring key = L"{36fc9e60-c465-11cf-8056-444553540000}\\0000";
    EXPECT_EQ(hcd[1].out_size, 4u + (key.size() + 1) * 2);
    // The empty key (length 6) ends that controller after one call.
    EXPECT_EQ(hcd[2].path, kController2);
    EXPECT_EQ(hcd[2].out_size, 6u);
    // One request code asks controllers for their root hub's name and hubs for their
    // port count.
    const auto shared = s.fake.requests_of(IOCTL_USB_GET_NODE_INFORMATION);
    std::vector<DWORD> root_name_sizes, node_info_sizes;
    for (const auto& r : shared)
        (r.path.rfind(L"\\\\.\\", 0) == 0 ? node_info_sizes : root_name_sizes).push_back(r.out_size);
    ASSERT_GE(root_name_sizes.size(), 2u);
    EXPECT_EQ(root_name_sizes[0], 6u);
    EXPECT_EQ(root_name_sizes[1], 4u + (std::wstring(kRootHub).size() + 1) * 2);
    EXPECT_EQ(node_info_sizes, std::vector<DWORD>(4, 76u));  // root hub, hub, bare hub, lone root hub
    const auto ex = s.fake.requests_of(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION_EX);
    ASSERT_FALSE(ex.empty());
    for (const auto& r : ex) {
        EXPECT_EQ(r.in_size, 365u);
        EXPECT_EQ(r.out_size, 365u);
    }
    // The older request only for the ports the extended one failed on.
    EXPECT_EQ(s.fake.requests_of(IOCTL_USB_GET_NODE_CONNECTION_INFORMATION).size(), 2u);

    const auto keys = s.fake.requests_of(IOCTL_USB_GET_NODE_CONNECTION_DRIVERKEY_NAME);
    ASSERT_GE(keys.size(), 2u);
    EXPECT_EQ(keys[0].out_size, 10u);
    EXPECT_EQ(keys[1].out_size, 8u + (key.size() + 1) * 2);
    ULONG port = 0;
    std::memcpy(&port, keys[1].in.data(), sizeof port);
    EXPECT_EQ(port, 2u);  // the port travels in front of the name
    const auto names = s.fake.requests_of(IOCTL_USB_GET_NODE_CONNECTION_NAME);
    ASSERT_GE(names.size(), 2u);
    EXPECT_EQ(names[0].out_size, 10u);
    EXPECT_EQ(names[1].out_size, 8u + (std::wstring(kHub).size() + 1) * 2);

    // Controllers and hubs are opened for writing, shared for writing; storage units for
    // queries only.
    for (const fakewin::OpenRecord& o : s.fake.opens) {
        if (o.path.find(L"3abf6f2d") != std::wstring::npos || o.path.rfind(L"\\\\.\\USB#", 0) == 0) {
            EXPECT_EQ(o.access, static_cast<DWORD>(GENERIC_WRITE)) << std::string(o.path.begin(), o.path.end());
            EXPECT_EQ(o.share, static_cast<DWORD>(FILE_SHARE_WRITE));
        } else {
            EXPECT_EQ(o.access, 0u);
            EXPECT_EQ(o.share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
        }
        EXPECT_EQ(o.disposition, static_cast<DWORD>(OPEN_EXISTING));
    }
}

TEST(WindowsTopology, ControllersThatCannotBeListedEndTheSearch)
{
    Station s;
    s.fake.failing_class = kGuidUsbHostController;
    s.fake.failing_class_error = ERROR_ACCESS_DENIED;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);
    platform::UsbTopology t;
    EXPECT_EQ(backend.usb_topology(&t), static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    EXPECT_TRUE(t.controllers.empty());
}

TEST(WindowsStorage, UnitsNumbersAndDrivePaths)
{
    Station s;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);

    std::vector<platform::StorageUnit> units;
    ASSERT_EQ(backend.storage_units(&units), 0u);
    ASSERT_EQ(units.size(), 3u);  // disks first, then CD-ROMs
    EXPECT_EQ(units[0].device_number, 0);
    EXPECT_EQ(units[1].device_number, 3);
    EXPECT_EQ(units[1].parent_instance_id, "USB\\VID_174C&PID_2362\\MSFT30000000001");
    EXPECT_EQ(units[2].device_type, platform::kDeviceTypeCdrom);

    platform::StorageDeviceNumber n;
    ASSERT_EQ(backend.storage_device_number(u8(kDiskPath), &n), 0u);
    EXPECT_EQ(n.device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(n.device_number, 3);
    EXPECT_EQ(n.partition_number, 0);
    EXPECT_EQ(backend.storage_device_number("\\\\?\\gone", &n), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(n.device_number, -1);

    // Drive paths, both ways.
    int32_t type = 0;
    EXPECT_EQ(backend.drive_path(platform::kDeviceTypeDisk, 12), "\\\\.\\PHYSICALDRIVE12");
    EXPECT_EQ(backend.parse_drive_path("\\\\.\\PHYSICALDRIVE12", &type), 12);
    EXPECT_EQ(type, platform::kDeviceTypeDisk);
    EXPECT_EQ(backend.parse_drive_path("\\\\.\\CDROM0", &type), 0);
    EXPECT_EQ(type, platform::kDeviceTypeCdrom);
    EXPECT_EQ(backend.parse_drive_path("E:", &type), -1);
    EXPECT_EQ(type, platform::kDeviceTypeNone);
    EXPECT_EQ(backend.drive_path(5, 1), "");
}

}  // namespace
