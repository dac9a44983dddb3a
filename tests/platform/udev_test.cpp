// The USB tree and device events of the Linux backend, on umockdev's fake sysfs.
// Runs under umockdev-wrapper, which puts the test bed in front of /sys and /dev.
#include "linux_backend.h"

#include <gtest/gtest.h>
#include <umockdev.h>

#include <cctype>
#include <cstdlib>
#include <cstring>
#include <poll.h>

namespace {

// Builds a fresh simulated device tree for each test, parent first, because every child is added
// under the syspath that the add of its parent returned. The tree is one PCI controller, a root
// hub with devices on ports 1, 2 and 3, and behind the hub on port 2 a bridge that carries a disk
// and a CD-ROM unit. The kept syspaths are what the tests compare the backend's answers with.
class UdevTestBed : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Without the preload library file accesses are not redirected, and the backend would see
        // the devices of the machine itself. The skip leaves SetUp at once, so the test body does
        // not run.
        const char* preload = std::getenv("LD_PRELOAD");
        if (!preload || !std::strstr(preload, "umockdev-preload"))
            GTEST_SKIP() << "needs the umockdev test bed: run under umockdev-wrapper";
        tb_ = umockdev_testbed_new();
        ASSERT_NE(tb_, nullptr);
        // Both brace lists are flat: name, value, name, value. The first becomes sysfs attribute
        // files, the second the udev properties. An odd number of entries would shift every pair
        // after it.
        controller_ = add("pci", "0000:00:14.0", nullptr, {"vendor", "0x8086", "device", "0xa36d"},
                          {"ID_VENDOR_FROM_DATABASE", "Intel Corporation", "ID_MODEL_FROM_DATABASE",
                           "Cannon Lake PCH USB 3.1 xHCI Host Controller"});
        root_ =
            add("usb", "usb1", controller_.c_str(),
                {"bDeviceClass", "09", "maxchild", "4", "product", "xHCI Host Controller"}, {"DEVTYPE", "usb_device"});
        keyboard_ = add("usb", "1-1", root_.c_str(), {"bDeviceClass", "00", "product", "USB Keyboard"},
                        {"DEVTYPE", "usb_device"});
        // This device has no product attribute on purpose, to exercise the fallback description.
        // It is also added before the hub on port 2, so a backend that listed ports in the order
        // of creation would fail the topology test.
        add("usb", "1-3", root_.c_str(), {"bDeviceClass", "00"}, {"DEVTYPE", "usb_device"});
        hub_ = add("usb", "1-2", root_.c_str(), {"bDeviceClass", "09", "maxchild", "4", "product", "USB2.0 Hub"},
                   {"DEVTYPE", "usb_device"});
        // The kernel's naming gives the place: bus 1, port 2 of the root hub, then port 3 of that
        // hub. The topology test therefore looks for the bridge at index 2 of the inner hub's
        // ports.
        bridge_ = add("usb", "1-2.3", hub_.c_str(), {"bDeviceClass", "00", "product", "USB3.0 Bridge"},
                      {"DEVTYPE", "usb_device"});
        // The interface node belongs to the "usb" subsystem too and lies between the units and
        // their device. A walk up from a unit has to pass it and stop at the node whose DEVTYPE is
        // usb_device.
        const std::string intf =
            add("usb", "1-2.3:1.0", bridge_.c_str(), {"bInterfaceClass", "08"}, {"DEVTYPE", "usb_interface"});
        const std::string host = add("scsi", "host6", intf.c_str(), {}, {"DEVTYPE", "scsi_host"});
        const std::string target = add("scsi", "target6:0:0", host.c_str(), {}, {"DEVTYPE", "scsi_target"});
        // Both units share one target and differ only in the last number, the LUN. The type
        // attribute tells them apart: in SCSI 0 is a direct access disk and 5 a CD-ROM.
        disk_scsi_ = add("scsi", "6:0:0:0", target.c_str(), {"type", "0"}, {"DEVTYPE", "scsi_device"});
        cd_scsi_ = add("scsi", "6:0:0:1", target.c_str(), {"type", "5"}, {"DEVTYPE", "scsi_device"});
        // Major 8 gives each disk 16 minors, so minor 16 is where the second disk, sdb, starts.
        // That fits the device number 1 the tests expect for it, counted from 0.
        disk_ = add("block", "sdb", disk_scsi_.c_str(), {"dev", "8:16"}, {"DEVTYPE", "disk", "DEVNAME", "/dev/sdb"});
        cdrom_ = add("block", "sr0", cd_scsi_.c_str(), {"dev", "11:0"}, {"DEVTYPE", "disk", "DEVNAME", "/dev/sr0"});
    }

    void TearDown() override
    {
        // GoogleTest calls TearDown after a skipped SetUp as well, and then there is no test bed
        // to release.
        if (tb_)
            g_object_unref(tb_);
    }

    // Returns the syspath of the new device, or an empty string after a recorded failure. The
    // lists are taken by value because the function appends to them.
    std::string add(const char* subsystem, const char* name, const char* parent, std::vector<const char*> attrs,
                    std::vector<const char*> props)
    {
        // The C call finds the end of each list by a null pointer, so an empty list is passed as a
        // single null and not as a null array.
        attrs.push_back(nullptr);
        props.push_back(nullptr);
        gchar* path = umockdev_testbed_add_devicev(tb_, subsystem, name, parent, const_cast<gchar**>(attrs.data()),
                                                   const_cast<gchar**>(props.data()));
        // EXPECT is used since ASSERT needs a function that returns void. The path is copied
        // before g_free, which accepts null.
        EXPECT_NE(path, nullptr) << name;
        std::string out = path ? path : "";
        g_free(path);
        return out;
    }

    // Devpath of a syspath: what the backend gives as instance identifier.
    static std::string devpath(const std::string& syspath) { return syspath.substr(4); }

    UMockdevTestbed* tb_ = nullptr;
    // Full syspaths, starting with "/sys". The devpath helper cuts these four characters, so
    // "/sys/devices/x" becomes "/devices/x".
    std::string controller_, root_, keyboard_, hub_, bridge_, disk_scsi_, cd_scsi_, disk_, cdrom_;
};

// Checks the whole tree from the controller down to the units. Port numbers count from 1 while the
// vector counts from 0, so port N is expected at index N - 1.
TEST_F(UdevTestBed, TopologyFindsControllerHubsPortsAndUnits)
{
    platform::LinuxBackend backend;
    platform::UsbTopology topology;
    // The size checks here and below are ASSERTs because the next lines index into the vectors;
    // going on with an empty one would be undefined behaviour.
    ASSERT_EQ(backend.usb_topology(&topology), 0u);
    ASSERT_EQ(topology.controllers.size(), 1u);
    const platform::UsbController& c = topology.controllers[0];
    EXPECT_EQ(c.interface_path, controller_);
    // The text is the vendor and the model from the database properties, joined by one space; the
    // numeric ids of the attributes do not appear in it.
    EXPECT_EQ(c.description, "Intel Corporation Cannon Lake PCH USB 3.1 xHCI Host Controller");
    ASSERT_EQ(c.root_hubs.size(), 1u);

    const platform::UsbHub& root = c.root_hubs[0];
    EXPECT_EQ(root.name, "usb1");
    EXPECT_EQ(root.port_count, 4u);
    // All four ports the hub declares in maxchild are listed, although only three have a device.
    // Empty ports stay in the list as not connected, which keeps index and port number in step.
    ASSERT_EQ(root.ports.size(), 4u);
    EXPECT_TRUE(root.ports[0].connected);
    EXPECT_FALSE(root.ports[0].is_hub);
    EXPECT_EQ(root.ports[0].description, "USB Keyboard");
    EXPECT_TRUE(root.ports[0].units.empty());
    // A device without product string still has a description: it was found.
    EXPECT_TRUE(root.ports[2].connected);
    EXPECT_FALSE(root.ports[2].is_hub);
    EXPECT_EQ(root.ports[2].description, "USB Device");
    EXPECT_FALSE(root.ports[3].connected);

    const platform::UsbPort& hub_port = root.ports[1];
    EXPECT_EQ(hub_port.number, 2u);
    ASSERT_TRUE(hub_port.connected && hub_port.is_hub);
    ASSERT_NE(hub_port.hub, nullptr);
    const platform::UsbHub& hub = *hub_port.hub;
    EXPECT_EQ(hub.name, "1-2");
    EXPECT_EQ(hub.description, "USB2.0 Hub");
    // Instance identifiers are devpaths, while interface paths are full syspaths. Mixing the two
    // forms would make lookups miss.
    EXPECT_EQ(hub.instance_id, devpath(hub_));
    EXPECT_EQ(hub.port_count, 4u);
    ASSERT_EQ(hub.ports.size(), 4u);
    // Indexes 0, 1 and 3 are ports 1, 2 and 4, the ones without a device; only port 3 holds the
    // bridge.
    for (int p : {0, 1, 3})
        EXPECT_FALSE(hub.ports[p].connected) << p;

    const platform::UsbPort& port = hub.ports[2];
    EXPECT_EQ(port.number, 3u);
    EXPECT_TRUE(port.connected);
    EXPECT_FALSE(port.is_hub);
    EXPECT_EQ(port.description, "USB3.0 Bridge");
    EXPECT_EQ(port.instance_id, devpath(bridge_));
    // The units lie several levels below the bridge, under interface, host and target, yet they
    // are reported directly on its port, the disk first.
    ASSERT_EQ(port.units.size(), 2u);
    EXPECT_EQ(port.units[0].device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(port.units[0].device_number, 1);
    EXPECT_EQ(port.units[0].interface_path, disk_);
    EXPECT_EQ(port.units[0].instance_id, devpath(disk_));
    // The parent of a unit is its own SCSI device and not the shared bridge, so the two units have
    // different parents.
    EXPECT_EQ(port.units[0].parent_instance_id, devpath(disk_scsi_));
    EXPECT_EQ(port.units[1].device_type, platform::kDeviceTypeCdrom);
    EXPECT_EQ(port.units[1].device_number, 0);
    EXPECT_EQ(port.units[1].interface_path, cdrom_);
    EXPECT_EQ(port.units[1].parent_instance_id, devpath(cd_scsi_));

    // The way back: type and number from the topology must together lead to the device node. The
    // number alone would not do, since each type counts for itself.
    EXPECT_EQ(backend.drive_path(port.units[0].device_type, port.units[0].device_number), "/dev/sdb");
    EXPECT_EQ(backend.drive_path(port.units[1].device_type, port.units[1].device_number), "/dev/sr0");
}

TEST_F(UdevTestBed, BothUnitsOfABoardNameItsUsbDevice)
{
    platform::LinuxBackend backend;
    EXPECT_EQ(backend.device_key("/dev/sdb"), bridge_);
    EXPECT_EQ(backend.device_key("/dev/sr0"), bridge_);
    // A node that udev does not know serves as its own key, so the caller still gets a distinct,
    // non-empty value.
    EXPECT_EQ(backend.device_key("/dev/sdq"), "/dev/sdq");
}

TEST_F(UdevTestBed, StorageUnitsAndDeviceNumbers)
{
    platform::LinuxBackend backend;
    std::vector<platform::StorageUnit> units;
    ASSERT_EQ(backend.storage_units(&units), 0u);
    ASSERT_EQ(units.size(), 2u);

    // The syspath and the device node of one disk must give the same answer.
    for (const std::string& path : {disk_, std::string("/dev/sdb")}) {
        platform::StorageDeviceNumber n;
        ASSERT_EQ(backend.storage_device_number(path, &n), 0u) << path;
        EXPECT_EQ(n.device_type, platform::kDeviceTypeDisk) << path;
        EXPECT_EQ(n.device_number, 1) << path;
    }
    platform::StorageDeviceNumber n;
    ASSERT_EQ(backend.storage_device_number(cdrom_, &n), 0u);
    EXPECT_EQ(n.device_type, platform::kDeviceTypeCdrom);
    EXPECT_EQ(n.device_number, 0);
    // The structure still holds the 0 of the CD-ROM from the call above, so the -1 below proves
    // that a failed lookup resets it and leaves no stale number.
    EXPECT_EQ(backend.storage_device_number("/dev/sdq", &n), platform::kErrorFileNotFound);
    EXPECT_EQ(n.device_number, -1);
    // The bridge exists in the tree but is no block device, so it has no storage number either.
    EXPECT_EQ(backend.storage_device_number(bridge_, &n), platform::kErrorFileNotFound);

    // Only the disk unit counts as a whole disk a format may take.
    platform::DiskUsage usage;
    ASSERT_EQ(backend.disk_usage("/dev/sdb", &usage), 0u);
    EXPECT_TRUE(usage.whole_disk);
    EXPECT_TRUE(usage.mount_points.empty());
    // The same usage object is filled again; whole_disk was true for sdb and must be overwritten
    // here.
    ASSERT_EQ(backend.disk_usage("/dev/sr0", &usage), 0u);
    EXPECT_FALSE(usage.whole_disk);
    platform::FormatResult result;
    EXPECT_EQ(backend.format_disk("/dev/sr0", {"GPT", "exFAT", "x"}, &result), platform::kErrorInvalidParameter);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kNotWholeDisk));
}

TEST_F(UdevTestBed, AnInterfacePathLowerCasedStillLeadsToItsUnit)
{
    // A controller whose sysfs name has capitals, with a disk below it.
    const std::string ctl = add("platform", "USBC000:00", nullptr, {}, {});
    const std::string root =
        add("usb", "usb2", ctl.c_str(), {"bDeviceClass", "09", "maxchild", "2"}, {"DEVTYPE", "usb_device"});
    const std::string dev = add("usb", "2-1", root.c_str(), {"bDeviceClass", "00"}, {"DEVTYPE", "usb_device"});
    const std::string disk =
        add("block", "sdc", dev.c_str(), {"dev", "8:32"}, {"DEVTYPE", "disk", "DEVNAME", "/dev/sdc"});
    std::string lower = disk;
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Makes sure that lower-casing changed something. With a path already in lower case the test
    // would pass without proving anything.
    ASSERT_NE(lower, disk);

    platform::LinuxBackend backend;
    platform::StorageDeviceNumber n;
    ASSERT_EQ(backend.storage_device_number(lower, &n), 0u) << lower;
    EXPECT_EQ(n.device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(n.device_number, 2);
    // Another path that only ends in the same name leads nowhere.
    EXPECT_EQ(backend.storage_device_number("/sys/devices/elsewhere/block/sdc", &n), platform::kErrorFileNotFound);
}

TEST_F(UdevTestBed, PartitionsCountWithTheirDiskAndWhatIsBuiltOnThemHoldsIt)
{
    const std::string part = add("block", "sdb1", disk_.c_str(), {"dev", "8:17", "partition", "1"},
                                 {"DEVTYPE", "partition", "DEVNAME", "/dev/sdb1"});
    platform::LinuxBackend backend;
    // A volume's interface leads to its disk: the drive path of an arrived volume.
    platform::StorageDeviceNumber n;
    ASSERT_EQ(backend.storage_device_number(part, &n), 0u);
    EXPECT_EQ(n.device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(n.device_number, 1);
    // The device number stays that of the disk, 1 for sdb, and the partition number comes on top
    // of it.
    EXPECT_EQ(n.partition_number, 1);

    platform::DiskUsage usage;
    ASSERT_EQ(backend.disk_usage("/dev/sdb", &usage), 0u);
    EXPECT_TRUE(usage.whole_disk);
    EXPECT_TRUE(usage.holders.empty());

    // A device-mapper device on the partition.
    const std::string dm =
        add("block", "dm-0", nullptr, {"dev", "253:77"}, {"DEVTYPE", "disk", "DEVNAME", "/dev/dm-0"});
    // The link sits in the holders directory of the partition and not of the disk, so disk_usage
    // has to look through the partitions to find it.
    umockdev_testbed_set_attribute_link(tb_, part.c_str(), "holders/dm-0", dm.c_str());
    ASSERT_EQ(backend.disk_usage("/dev/sdb", &usage), 0u);
    ASSERT_EQ(usage.holders.size(), 1u);
    EXPECT_EQ(usage.holders[0], "/dev/dm-0");
    platform::FormatResult result;
    EXPECT_EQ(backend.format_disk("/dev/sdb", {"GPT", "exFAT", "x"}, &result), platform::kErrorBusy);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kInUse)) << result.message;
    EXPECT_TRUE(result.output.empty());
}

TEST_F(UdevTestBed, AddAndRemoveArriveAsEventsOfTheirKind)
{
    platform::LinuxOptions options;
    options.monitor_source = "udev";
    platform::LinuxBackend backend(options);
    std::unique_ptr<platform::DeviceChangeSource> source;
    ASSERT_EQ(backend.open_device_changes(&source), 0u);
    ASSERT_NE(source, nullptr);
    ASSERT_GE(source->descriptor(), 0);
    // Volumes are not among the kinds a new source reports; they have to be asked for with
    // set_kinds.
    EXPECT_EQ(source->kinds(), platform::kInterfaceDisk | platform::kInterfaceCdrom);

    platform::DeviceChange change;
    EXPECT_FALSE(source->read(&change));  // nothing pending, and it does not block

    // Gives false on a timeout or an error of poll, so a missing event fails the test after 60
    // seconds and does not hang it.
    auto wait_readable = [&] {
        pollfd p{source->descriptor(), POLLIN, 0};
        return poll(&p, 1, 60000) == 1;  // returns at once when the event is there
    };

    // The disk is in the tree already; this call only sends the event. The same holds for the
    // "remove" below, which leaves the device in place.
    umockdev_testbed_uevent(tb_, disk_.c_str(), "add");
    ASSERT_TRUE(wait_readable());
    ASSERT_TRUE(source->read(&change));
    EXPECT_EQ(change.action, platform::DeviceChange::kArrival);
    EXPECT_EQ(change.kind, platform::kInterfaceDisk);
    EXPECT_EQ(change.interface_path, disk_);

    umockdev_testbed_uevent(tb_, cdrom_.c_str(), "remove");
    ASSERT_TRUE(wait_readable());
    ASSERT_TRUE(source->read(&change));
    EXPECT_EQ(change.action, platform::DeviceChange::kRemoval);
    EXPECT_EQ(change.kind, platform::kInterfaceCdrom);
    EXPECT_EQ(change.interface_path, cdrom_);

    // A volume arrives only once volumes are asked for; a "change" is no arrival.
    const std::string part = add("block", "sdb1", disk_.c_str(), {"dev", "8:17", "partition", "1"},
                                 {"DEVTYPE", "partition", "DEVNAME", "/dev/sdb1"});
    umockdev_testbed_uevent(tb_, part.c_str(), "add");
    umockdev_testbed_uevent(tb_, disk_.c_str(), "change");
    // A readable descriptor does not promise a change: both events make it readable, but read
    // filters them out and returns false.
    ASSERT_TRUE(wait_readable());
    EXPECT_FALSE(source->read(&change));
    // The full set is passed, with the disk and CD-ROM kinds repeated. The partition's event is
    // then sent again, as the first one has been dropped.
    source->set_kinds(platform::kInterfaceDisk | platform::kInterfaceCdrom | platform::kInterfaceVolume);
    umockdev_testbed_uevent(tb_, part.c_str(), "add");
    ASSERT_TRUE(wait_readable());
    ASSERT_TRUE(source->read(&change));
    EXPECT_EQ(change.action, platform::DeviceChange::kArrival);
    EXPECT_EQ(change.kind, platform::kInterfaceVolume);
    EXPECT_EQ(change.interface_path, part);
}

}  // namespace
