// The simulated USB bus: its tree, its units, restarts seen as removal and arrival under
// a new number after the bridge's delay, and image-backed disks on loop devices.
#include "sim/simbus.h"
#ifdef __linux__
#include "linux_system.h"
#endif

#include <gtest/gtest.h>

#include "protocol/protocol.h"
#include "testutil.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <thread>
#ifndef _WIN32
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

using platform::DeviceChange;
using platform::SimLocation;

// The restart request of the bridge's vendor command set.
uint32_t restart(platform::Backend& backend, const std::string& path)
{
    // A failed open ends the helper with that error and sends nothing; the handle needs no close
    // then.
    platform::Handle h = platform::kInvalidHandle;
    if (uint32_t err = backend.open_device(path, &h))
        return err;
    // The initialiser sets the first byte and zeroes the rest, so the request consists of the
    // opcode and the subcommand set below.
    uint8_t cdb[VND_CDB_LENGTH] = {VND_WRITE};
    cdb[VND_CDB_SUB] = SUB_RESTART;
    platform::ScsiCommand cmd;
    cmd.cdb = cdb;
    cmd.cdb_length = VND_CDB_LENGTH;
    cmd.direction = platform::kDataOut;
    platform::ScsiOutcome out;
    const uint32_t err = backend.execute_scsi(h, cmd, &out);
    backend.close_device(h);
    // A failure of the call itself goes before the status the device gave, so 0 means that the
    // request was both delivered and accepted. Callers compare the result with 0 for that reason.
    return err ? err : out.status;
}

// Whether the source tells of pending events within the time: through its descriptor
// where it has one, else through its wake-up callback (Windows).
bool readable(platform::DeviceChangeSource& source, int timeout_ms)
{
#ifndef _WIN32
    // A negative descriptor means that there is none to poll. The bus's source gives -1 even where
    // poll() exists, so its tests take the wake-up route below on Linux too.
    if (source.descriptor() >= 0) {
        pollfd p{source.descriptor(), POLLIN, 0};
        // poll() gives the number of ready descriptors, 0 on a timeout and -1 on an error, so 1 is
        // the one answer that means an event waits. A timeout of 0 makes this a look without a
        // wait.
        return poll(&p, 1, timeout_ms) == 1;
    }
#endif
    struct Woken {
        std::mutex mutex;
        std::condition_variable cv;
        bool woken = false;
    };
    // The callback holds its own reference to this state, because it may be called from another
    // thread: the mutex and the flag live as long as the longest-lived copy of the callback.
    auto state = std::make_shared<Woken>();
    // A source with events already waiting calls the function at once, within set_wakeup, which is
    // what lets a timeout of 0 find them. EXPECT_TRUE is used because ASSERT_TRUE needs a function
    // that returns void.
    EXPECT_TRUE(source.set_wakeup([state] {
        std::lock_guard<std::mutex> lock(state->mutex);
        state->woken = true;
        state->cv.notify_all();
    }));
    bool woken;
    {
        std::unique_lock<std::mutex> lock(state->mutex);
        // The flag is tested before the first wait, so a wake-up that came before this line is not
        // lost. With a limit of 0 the result is simply the flag as it stands.
        woken = state->cv.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return state->woken; });
    }
    source.set_wakeup(nullptr);
    return woken;
}

// Reads until the source has nothing more, keeping the order of the events. Tests call it between
// steps, so that the next count covers just what happened since the last call.
std::vector<DeviceChange> take_all(platform::DeviceChangeSource& source)
{
    std::vector<DeviceChange> out;
    DeviceChange c;
    while (source.read(&c))
        out.push_back(c);
    return out;
}

// Common ground for the bus tests: controller 0 with four root ports, a four-port hub on root port
// 2, and a bridge that the test plugs in itself. The source is opened after the hub is added and
// before a bridge is plugged, so the first events a test reads are those of its own plug.
class SimBus : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Simulated time stands still until a test advances it, so a restart cannot complete by
        // itself while a slow machine works through the checks.
        clock = std::make_shared<sim::VirtualClock>();
        sim::BridgeConfig config;
        config.restart_delay_ms = 500;
        bridge = std::make_shared<sim::Bridge>(config, clock);
        // The returned 0 is the controller's index, the first part of the locations used below.
        ASSERT_EQ(bus.add_controller("Simulated xHCI Host Controller", 4), 0);
        // A location is a controller index and a chain of port numbers counted from 1: {0, {2}} is
        // root port 2, found in the topology as ports[1].
        ASSERT_TRUE(bus.add_hub({0, {2}}, 4, "Generic USB Hub"));
        ASSERT_EQ(bus.open_device_changes(&source), 0u);
        ASSERT_EQ(source->descriptor(), -1);  // no descriptor to poll: the wake-up tells
    }

    platform::SimUsbBus bus;
    std::shared_ptr<sim::VirtualClock> clock;
    std::shared_ptr<sim::Bridge> bridge;
    // Declared after the bus, so it is destroyed before the bus that opened it.
    std::unique_ptr<platform::DeviceChangeSource> source;
};

TEST_F(SimBus, TreeShowsControllerHubsPortsAndBothUnits)
{
    // Port 3 of the hub on root port 2. The first option puts a CD-ROM unit beside the disk; the
    // second would name an image file, and left empty it gives the disk no loop device.
    const int id = bus.plug({0, {2, 3}}, bridge, {true, ""});
    ASSERT_GT(id, 0);
    // The id returned by plug stays with the bridge, while the device number belongs to its
    // present arrival and changes with a restart.
    const int32_t n = bus.number_of(id);
    ASSERT_GE(n, 0);

    platform::UsbTopology t;
    ASSERT_EQ(bus.usb_topology(&t), 0u);
    ASSERT_EQ(t.controllers.size(), 1u);
    EXPECT_EQ(t.controllers[0].description, "Simulated xHCI Host Controller");
    ASSERT_EQ(t.controllers[0].root_hubs.size(), 1u);
    const platform::UsbHub& root = t.controllers[0].root_hubs[0];
    ASSERT_EQ(root.ports.size(), 4u);
    EXPECT_FALSE(root.ports[0].connected);
    ASSERT_TRUE(root.ports[1].is_hub);
    const platform::UsbHub& hub = *root.ports[1].hub;
    EXPECT_EQ(hub.description, "Generic USB Hub");
    ASSERT_EQ(hub.ports.size(), 4u);
    // Index 2 is port 3, the last step of the location {0, {2, 3}}.
    const platform::UsbPort& port = hub.ports[2];
    EXPECT_TRUE(port.connected);
    EXPECT_FALSE(port.is_hub);
    ASSERT_EQ(port.units.size(), 2u);
    EXPECT_EQ(port.units[0].device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(port.units[0].device_number, n);
    EXPECT_EQ(port.units[1].device_type, platform::kDeviceTypeCdrom);
    // The two units share one number, so the device type is needed beside it to tell them apart.
    EXPECT_EQ(port.units[1].device_number, n);
    // This link from the unit to the port's own instance is what places a storage unit in the USB
    // tree.
    EXPECT_EQ(port.units[0].parent_instance_id, port.instance_id);

    // Both units lead to the bridge, by drive path and by interface path.
    for (const platform::StorageUnit& u : port.units) {
        const std::string path = bus.drive_path(u.device_type, u.device_number);
        platform::StorageDeviceNumber num;
        ASSERT_EQ(bus.storage_device_number(u.interface_path, &num), 0u) << u.interface_path;
        EXPECT_EQ(num.device_type, u.device_type);
        EXPECT_EQ(num.device_number, n);
        ASSERT_EQ(bus.storage_device_number(path, &num), 0u) << path;
        platform::Handle h = platform::kInvalidHandle;
        ASSERT_EQ(bus.open_device(path, &h), 0u) << path;
        // Byte 4 of the INQUIRY command is the allocation length, kept equal to the size of the
        // buffer that receives the answer.
        uint8_t cdb[6] = {SCSI_INQUIRY, 0, 0, 0, INQUIRY_LENGTH, 0};
        uint8_t inquiry[INQUIRY_LENGTH] = {};
        platform::ScsiOutcome out;
        ASSERT_EQ(bus.execute_scsi(h, {cdb, 6, platform::kDataIn, inquiry, INQUIRY_LENGTH, 5}, &out), 0u);
        // The vendor field of INQUIRY data has a fixed width and no terminating zero, so the
        // length is given and the padding after the seven letters stays out of the comparison.
        EXPECT_EQ(std::string(reinterpret_cast<char*>(inquiry) + INQUIRY_VENDOR_OFFSET, 7), "SIMBRDG");
        bus.close_device(h);
    }
    EXPECT_EQ(bus.cdrom_path_of(id), bus.drive_path(platform::kDeviceTypeCdrom, n));

    std::vector<platform::StorageUnit> units;
    ASSERT_EQ(bus.storage_units(&units), 0u);
    EXPECT_EQ(units.size(), 2u);

    // Taken and missing ports are refused.
    EXPECT_EQ(bus.plug({0, {2, 3}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock)), -1);
    // Why each place is refused: the root hub ends at port 4, there is no controller 1, root port
    // 3 holds no hub to go below, root port 2 already has its hub, and the hub's port 3 holds the
    // bridge. Each plug brings a fresh bridge, so the location is what decides.
    EXPECT_EQ(bus.plug({0, {5}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock)), -1);
    EXPECT_EQ(bus.plug({1, {1}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock)), -1);
    EXPECT_EQ(bus.plug({0, {3, 1}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock)), -1);
    EXPECT_FALSE(bus.add_hub({0, {2}}, 4, "again"));
    EXPECT_FALSE(bus.add_hub({0, {2, 3}}, 4, "on the bridge"));
}

TEST_F(SimBus, RestartIsARemovalThenAnArrivalUnderANewNumberAfterTheDelay)
{
    const int id = bus.plug({0, {2, 3}}, bridge, {true, ""});
    ASSERT_GT(id, 0);
    const int32_t first = bus.number_of(id);
    // A limit of 0 shows that plug has queued its events by the time it returns, with no wait for
    // the watch.
    ASSERT_TRUE(readable(*source, 0));
    std::vector<DeviceChange> events = take_all(*source);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, DeviceChange::kArrival);
    EXPECT_EQ(events[0].kind, platform::kInterfaceDisk);
    EXPECT_EQ(events[1].action, DeviceChange::kArrival);
    EXPECT_EQ(events[1].kind, platform::kInterfaceCdrom);
    EXPECT_FALSE(readable(*source, 0));

    // Kept to show later that a path made from the old number stays dead, even once the bridge is
    // back.
    const std::string old_path = bus.drive_path(platform::kDeviceTypeDisk, first);
    ASSERT_EQ(restart(bus, old_path), 0u);

    // Gone at once: both units leave, in order, and the port is empty.
    events = take_all(*source);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, DeviceChange::kRemoval);
    EXPECT_EQ(events[0].kind, platform::kInterfaceDisk);
    EXPECT_EQ(events[1].action, DeviceChange::kRemoval);
    EXPECT_EQ(events[1].kind, platform::kInterfaceCdrom);
    platform::Handle h = platform::kInvalidHandle;
    EXPECT_EQ(bus.open_device(old_path, &h), platform::kErrorFileNotFound);
    platform::UsbTopology t;
    ASSERT_EQ(bus.usb_topology(&t), 0u);
    EXPECT_FALSE(t.controllers[0].root_hubs[0].ports[1].hub->ports[2].connected);

    // Not back before the delay.
    clock->advance_ms(499);
    bus.poll();
    EXPECT_FALSE(source->read(nullptr));
    // The id is still known while the bridge is away, but it has no number: -1.
    EXPECT_EQ(bus.number_of(id), -1);

    // Back after it, under a new number, found by the bus's own watch. The wait ends as
    // soon as the watch has seen it; the long limit only keeps a loaded machine from
    // failing the test.
    clock->advance_ms(1);
    ASSERT_TRUE(readable(*source, 120000));
    events = take_all(*source);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, DeviceChange::kArrival);
    EXPECT_EQ(events[0].kind, platform::kInterfaceDisk);
    EXPECT_EQ(events[1].action, DeviceChange::kArrival);
    EXPECT_EQ(events[1].kind, platform::kInterfaceCdrom);
    const int32_t second = bus.number_of(id);
    EXPECT_GE(second, 0);
    EXPECT_NE(second, first);
    platform::StorageDeviceNumber num;
    // The interface path carried by the arrival event already leads to the new number, so a
    // listener can find the device from the event alone.
    ASSERT_EQ(bus.storage_device_number(events[0].interface_path, &num), 0u);
    EXPECT_EQ(num.device_number, second);
    EXPECT_EQ(bus.open_device(old_path, &h), platform::kErrorFileNotFound);
    ASSERT_EQ(bus.open_device(bus.drive_path(platform::kDeviceTypeDisk, second), &h), 0u);
    bus.close_device(h);

    // Unplugged: removed, and the port is free again.
    bus.unplug(id);
    events = take_all(*source);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].action, DeviceChange::kRemoval);
    EXPECT_GT(bus.plug({0, {2, 3}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock)), 0);
}

TEST_F(SimBus, ACdromBridgeAndTheKindsASourceAsksFor)
{
    sim::BridgeConfig cd;
    // 5 is the SCSI peripheral type of CD and DVD drives. It makes the bridge's own unit a CD-ROM,
    // and with default unit options there is no second one, hence a single event.
    cd.peripheral_type = 5;
    const int id = bus.plug({0, {1}}, std::make_shared<sim::Bridge>(cd, clock));
    ASSERT_GT(id, 0);
    std::vector<DeviceChange> events = take_all(*source);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, platform::kInterfaceCdrom);
    platform::StorageDeviceNumber num;
    ASSERT_EQ(bus.storage_device_number(bus.path_of(id), &num), 0u);
    EXPECT_EQ(num.device_type, platform::kDeviceTypeCdrom);

    // A source that asks for disks only does not hear CD-ROMs.
    source->set_kinds(platform::kInterfaceDisk);
    // The removal concerns a CD-ROM, a kind the source no longer asks for, so nothing is to be
    // read even though the unit really left, as the next lookup shows.
    bus.unplug(id);
    EXPECT_FALSE(source->read(nullptr));
    EXPECT_EQ(bus.storage_device_number(bus.drive_path(platform::kDeviceTypeCdrom, num.device_number), &num),
              platform::kErrorFileNotFound);
}

TEST_F(SimBus, TheWakeUpTellsOfPendingEventsAndStopsWhenCleared)
{
    // Atomic because the bus's own watch may deliver a wake-up from another thread.
    std::atomic<int> calls{0};
    ASSERT_TRUE(source->set_wakeup([&] { ++calls; }));
    EXPECT_EQ(calls.load(), 0);  // nothing pending yet
    const int id = bus.plug({0, {1}}, bridge);
    ASSERT_GT(id, 0);
    // Read without waiting: the wake-up has run before plug returns. The default options give one
    // unit, so there is one event and one call.
    EXPECT_EQ(calls.load(), 1);
    ASSERT_EQ(take_all(*source).size(), 1u);

    // Set while events wait: called at once.
    ASSERT_TRUE(source->set_wakeup(nullptr));
    // The removal is queued although no wake-up is set. The count stays at 1, and the event waits
    // until the next set_wakeup finds it and raises the count to 2.
    bus.unplug(id);
    EXPECT_EQ(calls.load(), 1);
    ASSERT_TRUE(source->set_wakeup([&] { ++calls; }));
    EXPECT_EQ(calls.load(), 2);
    ASSERT_EQ(take_all(*source).size(), 1u);
    // The callback refers to the local counter, which ends with this test body, while the source
    // lives on in the fixture. It must be cleared before the counter goes.
    source->set_wakeup(nullptr);
}

TEST_F(SimBus, EveryUnitOfABridgeNamesTheSameDeviceAcrossRestarts)
{
    const int id = bus.plug({0, {1}}, bridge, {true, ""});
    // A second bridge at the same time, so that a key shared by all devices would fail the
    // comparison below.
    const int other = bus.plug({0, {3}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock));
    ASSERT_GT(id, 0);
    ASSERT_GT(other, 0);
    const std::string disk = bus.path_of(id);
    const std::string cdrom = bus.cdrom_path_of(id);
    ASSERT_FALSE(cdrom.empty());
    EXPECT_EQ(bus.device_key(disk), bus.device_key(cdrom));
    EXPECT_NE(bus.device_key(disk), bus.device_key(bus.path_of(other)));
    EXPECT_NE(bus.device_key(disk), disk);
    // A path that leads nowhere names only itself.
    EXPECT_EQ(bus.device_key("\\\\.\\PHYSICALDRIVE99"), "\\\\.\\PHYSICALDRIVE99");

    const std::string key = bus.device_key(disk);
    ASSERT_EQ(restart(bus, disk), 0u);
    clock->advance_ms(500);
    bus.poll();
    // Makes sure the path really changed; otherwise an equal key would prove nothing about
    // restarts.
    ASSERT_NE(bus.path_of(id), disk);
    EXPECT_EQ(bus.device_key(bus.path_of(id)), key);

    // The plain simulated backend knows its bridges by path too.
    platform::SimBackend plain;
    const int pid = plain.add_bridge(std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock));
    EXPECT_NE(plain.device_key(plain.path_of(pid)), plain.path_of(pid));
}

// The bus runs child programs (the custom call's) through the runner the station gave
// it, the system's; without one it runs none.
TEST(SimBusPrograms, ProgramsRunThroughTheRunnerTheBusWasGiven)
{
    platform::ProgramRequest request;
    request.kind = platform::ProgramKind::kChosenPath;
    request.program = "custom";
    request.arguments = {"--device_path=\"x\""};
    platform::ProgramResult result;
    {
        // With default options no runner is set, so the request is refused with an error of the
        // call, not with an exit code.
        platform::SimUsbBus bus;
        EXPECT_EQ(bus.run_program(request, &result), platform::kErrorNotSupported);
    }
    // The runner below writes to this list by reference; being declared before the bus, the list
    // outlives it.
    std::vector<platform::ProgramRequest> asked;
    platform::SimBusOptions options;
    options.programs = [&](const platform::ProgramRequest& r, platform::ProgramResult* out) -> uint32_t {
        asked.push_back(r);
        out->exit_code = 3;
        out->errors = "to-stderr\n";
        return 0;
    };
    platform::SimUsbBus bus(options);
    // 0 says that the runner did its work. The program's own failure, exit code 3, travels
    // separately in the result.
    ASSERT_EQ(bus.run_program(request, &result), 0u);
    EXPECT_EQ(result.exit_code, 3);
    EXPECT_EQ(result.errors, "to-stderr\n");
    ASSERT_EQ(asked.size(), 1u);
    EXPECT_EQ(asked[0].program, "custom");
    EXPECT_EQ(asked[0].arguments, request.arguments);
}

TEST(SimBusFormat, WithoutABlockDeviceAndSimulationOffTheFormatIsUnavailable)
{
    platform::SimBusOptions options;
    // The disk has no image file either, so neither a real nor a simulated format is possible.
    options.simulated_formats = false;
    platform::SimUsbBus bus(options);
    ASSERT_EQ(bus.add_controller("xHCI", 2), 0);
    const int id = bus.plug({0, {1}}, std::make_shared<sim::Bridge>());
    platform::FormatResult result;
    EXPECT_EQ(bus.format_disk(bus.path_of(id), {"GPT", "exFAT", "My USB"}, &result), platform::kErrorNotSupported);
    // Compared as int so that a failure prints readable numbers for the scoped enum.
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kUnavailable));
    std::string mount;
    EXPECT_EQ(bus.find_volume(bus.path_of(id), &mount), platform::kErrorFileNotFound);
    // The request is checked first all the same.
    EXPECT_EQ(bus.format_disk(bus.path_of(id), {"GPT", "exFAT", "a\nb"}, &result), platform::kErrorInvalidParameter);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kLabel));
}

// A disk without a block device gets a simulated volume: a folder below the mount root
// that comes and goes with the bridge and carries the facts of the last format.
TEST(SimBusFormat, WithoutABlockDeviceTheFormatIsSimulated)
{
    testutil::TempDir root("bridgemp-simvol");
    // This folder does not exist yet. The bus makes it for its volumes and so removes it at the
    // end, as checked after the inner scope has destroyed the bus.
    const std::string mount_root = root.file("mnt");
    {
        platform::SimBusOptions options;
        options.mount_root = mount_root;
        auto clock = std::make_shared<sim::VirtualClock>();
        platform::SimUsbBus bus(options);
        ASSERT_EQ(bus.add_controller("xHCI", 2), 0);
        std::unique_ptr<platform::DeviceChangeSource> source;
        ASSERT_EQ(bus.open_device_changes(&source), 0u);
        source->set_kinds(platform::kInterfaceDisk | platform::kInterfaceVolume);
        sim::BridgeConfig config;
        config.restart_delay_ms = 100;
        auto bridge = std::make_shared<sim::Bridge>(config, clock);
        const int id = bus.plug({0, {1}}, bridge);
        // Drops the disk's arrival, so that the next read shows just what the format caused.
        take_all(*source);
        const std::string path = bus.path_of(id);
        std::string mount;
        EXPECT_EQ(bus.find_volume(path, &mount), platform::kErrorFileNotFound);

        platform::FormatResult result;
        // Lower-case names are accepted here, and volume_info below reports them as NTFS and MBR.
        ASSERT_EQ(bus.format_disk(path, {"mbr", "ntfs", "Line 7"}, &result), 0u) << result.message;
        // The folder is named after the id, not the drive number: id 1 would give mnt/sim-b1. The
        // id is the one that a restart leaves alone.
        EXPECT_EQ(result.mount_path, mount_root + "/sim-b" + std::to_string(id));
        std::vector<DeviceChange> events = take_all(*source);
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].action, DeviceChange::kArrival);
        EXPECT_EQ(events[0].kind, platform::kInterfaceVolume);
        platform::StorageDeviceNumber number;
        ASSERT_EQ(bus.storage_device_number(events[0].interface_path, &number), 0u);
        // A volume's interface resolves to the number of the disk that holds it plus a partition
        // number, so the drive path can be rebuilt from the event.
        EXPECT_EQ(bus.drive_path(number.device_type, number.device_number), path);
        EXPECT_EQ(number.partition_number, 1);

        ASSERT_EQ(bus.find_volume(path, &mount), 0u);
        EXPECT_EQ(mount, result.mount_path);
        platform::VolumeInfo info;
        ASSERT_EQ(bus.volume_info(mount, &info), 0u);
        EXPECT_EQ(info.label, "Line 7");
        EXPECT_EQ(info.file_system, "NTFS");
        EXPECT_EQ(info.partition_style, "MBR");
        EXPECT_FALSE(info.read_only);

        // A second format starts from an empty volume.
        std::ofstream(mount + "/old.txt") << "x";
        ASSERT_EQ(bus.format_disk(path, {"GPT", "exFAT", "New"}, &result), 0u);
        EXPECT_FALSE(std::filesystem::exists(mount + "/old.txt"));
        events = take_all(*source);
        // The old volume is taken away before the new one is announced, so a listener hears of a
        // replacement and not of a silent change.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[0].action, DeviceChange::kRemoval);

        // The volume leaves with a restart and comes back with the bridge.
        ASSERT_EQ(restart(bus, path), 0u);
        bus.poll();
        events = take_all(*source);
        // The disk is event 0 and its volume event 1, in the removal here as in the arrival below.
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, platform::kInterfaceVolume);
        EXPECT_EQ(events[1].action, DeviceChange::kRemoval);
        EXPECT_EQ(bus.find_volume(path, &mount), platform::kErrorFileNotFound);
        clock->advance_ms(100);
        bus.poll();
        events = take_all(*source);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].kind, platform::kInterfaceVolume);
        EXPECT_EQ(events[1].action, DeviceChange::kArrival);
        // The path is asked for again, because the bridge came back under a new number and the
        // earlier path is out of date. The label found is that of the second format, so the
        // volume's facts outlast the absence.
        ASSERT_EQ(bus.find_volume(bus.path_of(id), &mount), 0u);
        ASSERT_EQ(bus.volume_info(mount, &info), 0u);
        EXPECT_EQ(info.label, "New");
    }
    // The bus takes its folders with it.
    EXPECT_FALSE(std::filesystem::exists(root.path() / "mnt"));
}

TEST(SimBusFormat, ASimulatedDiskCanStartWithAReadOnlyVolume)
{
    testutil::TempDir root("bridgemp-simvol");
    {
        platform::SimBusOptions options;
        // Unlike in the test before, the mount root exists already, and a root that the bus did
        // not make must survive it.
        options.mount_root = root.path().u8string();
        platform::SimUsbBus bus(options);
        ASSERT_EQ(bus.add_controller("xHCI", 2), 0);
        platform::SimUnitOptions units;
        // The volume is there from the plug on, with no format_disk call.
        units.formatted = true;
        units.read_only_volume = true;
        const int id = bus.plug({0, {1}}, std::make_shared<sim::Bridge>(), units);
        std::string mount;
        ASSERT_EQ(bus.find_volume(bus.path_of(id), &mount), 0u);
        platform::VolumeInfo info;
        ASSERT_EQ(bus.volume_info(mount, &info), 0u);
        EXPECT_TRUE(info.read_only);
        platform::DiskUsage usage;
        ASSERT_EQ(bus.disk_usage(bus.path_of(id), &usage), 0u);
        EXPECT_TRUE(usage.whole_disk);
        EXPECT_EQ(usage.mount_points, std::vector<std::string>{mount});
    }
    // Empty again: the created root stays, its volumes went.
    EXPECT_TRUE(std::filesystem::is_empty(root.path()));
}

// Two threads that look for changes at once: the one that finds a restart delivers it;
// the other's look returns only once that delivery is done, so a caller never sees an
// operation finish before the events it caused.
TEST(SimBackendEvents, ALookReturnsOnlyAfterWhatAnotherThreadFoundIsDelivered)
{
    auto clock = std::make_shared<sim::VirtualClock>();
    sim::BridgeConfig config;
    config.restart_delay_ms = 500;
    auto bridge = std::make_shared<sim::Bridge>(config, clock);
    platform::SimBackend backend;
    const int id = backend.add_bridge(bridge);
    ASSERT_GT(id, 0);

    std::promise<void> entered;
    std::atomic<int> delivered{0};
    // Lets the first removal alone pass through the slow branch. A second set_value on the promise
    // would throw.
    std::atomic<bool> first{true};
    backend.add_listener([&](const platform::SimDeviceEvent& e) {
        if (e.kind != platform::SimDeviceEvent::Kind::Removal)
            return;
        if (first.exchange(false)) {
            entered.set_value();
            // A slow listener: the other thread looks while this delivery is under way.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
        }
        // Counted after the sleep, so a look that returned too early would read 0 in the check
        // below.
        ++delivered;
    });

    // The restart request straight to the bridge, so that no look of the backend sees it.
    uint8_t cdb[VND_CDB_LENGTH] = {VND_WRITE};
    cdb[VND_CDB_SUB] = SUB_RESTART;
    sim::Command restart;
    restart.cdb = cdb;
    restart.cdb_length = VND_CDB_LENGTH;
    restart.direction = platform::kDataOut;
    ASSERT_EQ(bridge->execute(restart).system_error, 0u);
    // The bridge has left, but the backend has not looked yet: the removal is still there for the
    // finder thread to discover.
    ASSERT_FALSE(bridge->present());

    std::thread finder([&] { backend.poll(); });
    // Waits until the finder is inside the listener. Without this the main thread might find the
    // removal itself, and the test would not cover a look during another thread's delivery.
    entered.get_future().wait();
    backend.poll();
    // Checked before the join, as the join would hide a look that did not wait.
    EXPECT_EQ(delivered.load(), 1);
    finder.join();
    // Still 1: the second look did not deliver the same removal again.
    EXPECT_EQ(delivered.load(), 1);
    EXPECT_EQ(backend.number_of(id), -1);
}

#ifdef __linux__
// A disk backed by an image file, formatted and mounted for real on a loop device.
class SimBusImage : public ::testing::Test {
protected:
    // A skip or a failed assertion leaves this function early, and TearDown runs all the same. The
    // members are therefore filled one by one, as soon as there is something to clean up.
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to attach loop devices";
        if (access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no loop devices here (/dev/loop-control missing)";
        // A writable array, since mkstemp puts the chosen name in place of the X's; mkdtemp does
        // the same below.
        char image[] = "/tmp/bridgemp-simdisk-XXXXXX";
        const int fd = mkstemp(image);
        ASSERT_GE(fd, 0);
        image_ = image;
        // 48 << 20 is 50,331,648 bytes, or 48 MiB. The file is extended without writing data to
        // it.
        ASSERT_EQ(ftruncate(fd, 48 << 20), 0);
        close(fd);
        char root[] = "/tmp/bridgemp-simmnt-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        root_ = root;
        platform::SimBusOptions options;
        options.mount_root = root_;
        options.image_disks = platform::make_native_image_disks();
        bus_.reset(new platform::SimUsbBus(options));
        ASSERT_TRUE(bus_->loop_devices());
    }

    void TearDown() override
    {
        // The loop device's name has to be asked for while the bus still exists; it is needed for
        // the checks after the reset.
        std::string loop;
        if (bus_ && id_ > 0)
            loop = bus_->loop_of(id_);
        bus_.reset();  // unmounts and detaches
        if (!loop.empty()) {
            std::string backing;
            // Another program may have taken the same loop device in the meantime, so it counts as
            // still attached only if its backing file is this test's image. A file that cannot be
            // read means that it is detached.
            const bool attached =
                platform::lx::read_sysfs("/sys/class/block/" + loop + "/loop/backing_file", &backing) &&
                backing == image_;
            EXPECT_FALSE(attached) << loop << " still attached";
            // Takes away a mount folder that was left, for loop0 the folder loop0p1. rmdir removes
            // only empty folders that are not mount points, so a volume still mounted makes the
            // check of the root below fail.
            rmdir((root_ + "/" + loop + "p1").c_str());
        }
        if (!root_.empty()) {
            EXPECT_EQ(rmdir(root_.c_str()), 0) << std::strerror(errno);
        }
        if (!image_.empty())
            unlink(image_.c_str());
    }

    std::string image_, root_;
    std::unique_ptr<platform::SimUsbBus> bus_;
    // Set by the test body and kept here so that TearDown can find the loop device; -1 means that
    // nothing was plugged.
    int id_ = -1;
};

TEST_F(SimBusImage, FormatsMountsAndReportsTheVolume)
{
    auto clock = std::make_shared<sim::VirtualClock>();
    ASSERT_EQ(bus_->add_controller("xHCI", 2), 0);
    std::unique_ptr<platform::DeviceChangeSource> source;
    ASSERT_EQ(bus_->open_device_changes(&source), 0u);
    source->set_kinds(platform::kInterfaceDisk | platform::kInterfaceVolume);
    // No CD-ROM unit this time, and the image file as the disk's backing, which is why a loop
    // device must exist afterwards.
    id_ = bus_->plug({0, {1}}, std::make_shared<sim::Bridge>(sim::BridgeConfig{}, clock), {false, image_});
    ASSERT_GT(id_, 0);
    ASSERT_FALSE(bus_->loop_of(id_).empty());
    const std::string path = bus_->path_of(id_);

    platform::FormatResult result;
    ASSERT_EQ(bus_->format_disk(path, {"GPT", "exFAT", "My USB"}, &result), 0u) << result.message << result.output;
    std::string mount;
    ASSERT_EQ(bus_->find_volume(path, &mount), 0u);
    EXPECT_EQ(mount, result.mount_path);
    platform::VolumeInfo info;
    ASSERT_EQ(bus_->volume_info(mount, &info), 0u);
    EXPECT_EQ(info.label, "My USB");
    EXPECT_EQ(info.file_system, "exFAT");
    EXPECT_EQ(info.partition_style, "GPT");

    // Nothing was read since the plug, so the queue holds the disk's arrival from the plug and
    // then the volume's from the format.
    std::vector<DeviceChange> events = take_all(*source);
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].kind, platform::kInterfaceDisk);
    EXPECT_EQ(events[1].action, DeviceChange::kArrival);
    EXPECT_EQ(events[1].kind, platform::kInterfaceVolume);

    // The volume's interface leads to its disk, as the hot-plug receiver needs to probe
    // the bridge behind an arrived volume and match it to the device that waits for it.
    platform::StorageDeviceNumber num;
    ASSERT_EQ(bus_->storage_device_number(events[1].interface_path, &num), 0u) << events[1].interface_path;
    EXPECT_EQ(num.device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(num.device_number, bus_->number_of(id_));
    EXPECT_EQ(num.partition_number, 1);
    EXPECT_EQ(bus_->drive_path(num.device_type, num.device_number), path);
}

#endif  // __linux__

}  // namespace
