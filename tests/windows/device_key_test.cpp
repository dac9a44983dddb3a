// The device key of a drive path over a scripted machine: every unit of one bridge names
// the USB device above it, a mass-storage bridge's disk and CD-ROM alike, a USB Attached
// SCSI bridge's units through the adapter node between; two bridges name two devices;
// a path without a unit, or a unit without a USB device above it, keeps its path.
#include "fake_win32.h"
#include "windows_backend.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using fakewin::Device;
using fakewin::FakeSystem;
using platform::win::kGuidCdrom;
using platform::win::kGuidDisk;

const char kBridgeA[] = "USB\\VID_1234&PID_5678\\A0000001";      // a bridge with a serial number
const char kBridgeB[] = "USB\\VID_1234&PID_5678\\6&1A2B3C&0&3";  // one without: its port names it
const char kBridgeUas[] = "USB\\VID_174C&PID_2362\\MSFT30C0000001";

std::wstring wide(const std::string& text) { return std::wstring(text.begin(), text.end()); }

std::wstring interface_path(const std::wstring& name, const GUID& guid)
{
    return L"\\\\?\\" + name +
           (IsEqualGUID(guid, kGuidDisk) ? L"#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}"
                                         : L"#{53f56308-b6bf-11d0-94f2-00a0c91efb8b}");
}

// The station: the system's own disk, an interface that has gone, two mass-storage
// bridges with a disk and a CD-ROM each (their numbers crossed, so that a lookup that
// mixes the kinds up finds the other bridge) and a USB Attached SCSI bridge whose units
// hang below its SCSI adapter node.
struct Station {
    FakeSystem fake;
    std::wstring disk_a, disk_b;  // the disk interfaces of bridges A and B

    // A unit node below `parent` with its interface, opening to a disk or CD-ROM.
    std::wstring add_unit(DEVINST parent, const std::wstring& instance_id, const GUID& guid, DWORD number)
    {
        const DEVINST node = fake.add_node(parent, instance_id, L"", L"unit");
        const std::wstring path =
            interface_path(instance_id.substr(0, instance_id.find(L'\\')) + L"#" + std::to_wstring(node), guid);
        fake.add_interface(node, guid, path);
        Device unit;
        unit.kind = Device::Kind::kStorage;
        unit.device_type = IsEqualGUID(guid, kGuidDisk) ? 7 : 2;
        unit.device_number = number;
        fake.add_device(path, unit);
        return path;
    }

    Station()
    {
        // The machine's own disk: no USB device above it.
        const DEVINST nvme = fake.add_node(0, L"PCI\\VEN_144D&DEV_A808\\4&1", L"", L"NVMe");
        add_unit(nvme, L"SCSI\\DISK&VEN_NVME\\5&1&0&000000", kGuidDisk, 0);
        // A disk interface the system still lists but that can no longer be opened.
        const DEVINST gone = fake.add_node(nvme, L"SCSI\\DISK&VEN_GONE\\5&2&0&000000", L"", L"gone");
        fake.add_interface(gone, kGuidDisk, interface_path(L"gone", kGuidDisk));

        const DEVINST controller = fake.add_node(0, L"PCI\\VEN_8086&DEV_A36D\\3&11583659&0&A0", L"", L"xHCI");
        const DEVINST root = fake.add_node(controller, L"USB\\ROOT_HUB30\\4&2A7B2C&0&0", L"", L"Root Hub");
        const DEVINST hub = fake.add_node(root, L"USB\\VID_05E3&PID_0610\\5&1&0&2", L"", L"Generic USB Hub");

        const DEVINST a = fake.add_node(hub, wide(kBridgeA), L"", L"USB Mass Storage Device");
        disk_a = add_unit(a, L"USBSTOR\\DISK&VEN_VANTREX&PROD_BRIDGE&REV_1.00\\A0000001&0", kGuidDisk, 1);
        add_unit(a, L"USBSTOR\\CDROM&VEN_VANTREX&PROD_CD&REV_1.00\\A0000001&1", kGuidCdrom, 2);

        const DEVINST b = fake.add_node(hub, wide(kBridgeB), L"", L"USB Mass Storage Device");
        disk_b = add_unit(b, L"USBSTOR\\DISK&VEN_VANTREX&PROD_BRIDGE&REV_1.00\\7&1&0", kGuidDisk, 2);
        add_unit(b, L"USBSTOR\\CDROM&VEN_VANTREX&PROD_CD&REV_1.00\\7&1&1", kGuidCdrom, 1);

        const DEVINST uas = fake.add_node(root, wide(kBridgeUas), L"", L"USB Attached SCSI (UAS) Mass Storage Device");
        const DEVINST adapter = fake.add_node(uas, L"UASPSTOR\\VID_174C&PID_2362\\8&2C3F&0", L"", L"UAS adapter");
        add_unit(adapter, L"SCSI\\DISK&VEN_VANTREX&PROD_NVME\\9&1&0&000000", kGuidDisk, 4);
        add_unit(adapter, L"SCSI\\CDROM&VEN_VANTREX&PROD_CD\\9&1&0&000001", kGuidCdrom, 3);
    }
};

struct KeyCase {
    const char* path;
    const char* key;  // nullptr: the path itself
};

const KeyCase kKeyCases[] = {
    {"\\\\.\\PHYSICALDRIVE1", kBridgeA},  // a bridge's disk and CD-ROM: one key
    {"\\\\.\\CDROM2", kBridgeA},
    {"\\\\.\\PHYSICALDRIVE2", kBridgeB},  // the other bridge: its own key
    {"\\\\.\\CDROM1", kBridgeB},
    {"\\\\.\\PHYSICALDRIVE4", kBridgeUas},  // through the adapter node
    {"\\\\.\\CDROM3", kBridgeUas},
    {"\\\\.\\PHYSICALDRIVE0", nullptr},  // no USB device above the system's disk
    {"\\\\.\\PHYSICALDRIVE9", nullptr},  // no such unit
    {"\\\\.\\CDROM4", nullptr},          // a disk has that number, no CD-ROM
    {"\\\\?\\PHYSICALDRIVE1", nullptr},  // not a drive path the backend forms
    {"E:", nullptr},
    {"", nullptr},
};

TEST(WindowsDeviceKey, UnitsOfOneBridgeShareTheKeyOfTheUsbDevice)
{
    Station s;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);

    for (const KeyCase& c : kKeyCases) {
        const std::string expected = c.key ? c.key : c.path;
        EXPECT_EQ(backend.device_key(c.path), expected) << c.path;
    }
    // The lookup only asks: no unit is opened for reading or writing, and everything
    // opened and listed is let go.
    for (const fakewin::OpenRecord& o : s.fake.opens)
        EXPECT_EQ(o.access, 0u);
    EXPECT_FALSE(s.fake.opens.empty());
    EXPECT_EQ(s.fake.open_handles(), 0);
    EXPECT_EQ(s.fake.open_lists(), 0);
}

TEST(WindowsDeviceKey, TheKeyFollowsTheBridgeToItsNewNumber)
{
    Station s;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);
    ASSERT_EQ(backend.device_key("\\\\.\\PHYSICALDRIVE1"), kBridgeA);

    // The bridge restarts and its disk comes back under another number.
    s.fake.device(s.disk_a)->device_number = 5;
    EXPECT_EQ(backend.device_key("\\\\.\\PHYSICALDRIVE5"), kBridgeA);
    EXPECT_EQ(backend.device_key("\\\\.\\PHYSICALDRIVE1"), "\\\\.\\PHYSICALDRIVE1");
}

TEST(WindowsDeviceKey, AUnitThatCannotBeAskedIsPassedOver)
{
    Station s;
    // Bridge B's disk stops answering its number: its path keeps itself, and the units
    // after it in the system's order are still found.
    s.fake.device(s.disk_b)->number_error = ERROR_INVALID_FUNCTION;
    platform::WindowsOptions options;
    options.api = s.fake.api();
    platform::WindowsBackend backend(options);
    EXPECT_EQ(backend.device_key("\\\\.\\PHYSICALDRIVE2"), "\\\\.\\PHYSICALDRIVE2");
    EXPECT_EQ(backend.device_key("\\\\.\\PHYSICALDRIVE4"), kBridgeUas);
    EXPECT_EQ(backend.device_key("\\\\.\\CDROM1"), kBridgeB);
}

}  // namespace
