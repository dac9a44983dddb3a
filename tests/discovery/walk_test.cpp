// The USB walk on simulated stations: tree rows, labels, the target check and its log
// lines, one record per device, the location roles, and the drive path table.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "enum_usb_common.h"

#include <QFile>
#include <QStandardItem>
#include <QStandardItemModel>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>

#include "bridge/icmodel.h"
#include "protocol/protocol.h"
#include "platform/platform.h"
#include "qquiry_device.h"
#include "simstation.h"
#include "testutil.h"

using testutil::LogCapture;

namespace {

// Fixture for one simulated station. A test calls load() first, then search(), and reads the
// results from list, rows and model. The station is a member, so it outlives the test body until
// TearDown.
class WalkTest : public ::testing::Test {
protected:
    // Capture starts before any walk, so a test can count the lines of its own searches or assert
    // that there were none.
    void SetUp() override { LogCapture::start(); }
    void TearDown() override
    {
        LogCapture::stop();
        // Once the station is gone the global backend pointer goes back to null, so the next test
        // starts with none installed.
        station.reset();
        platform::set_backend(nullptr);
    }

    // The JSON must parse. A fatal assertion in a helper returns from the helper and not from the
    // test that called it.
    void load(const std::string& json)
    {
        QString error;
        station = station::SimStation::from_json(QByteArray::fromStdString(json), "walk.json", QString(), &error);
        ASSERT_TRUE(station) << error.toStdString();
        station->install();
    }

    // One search, the rows put into the model as the GUI thread does.
    void search(bool topology, bool read_ic, bool with_model)
    {
        // The list is emptied so that a test can search twice, but the model is not: a second
        // search with the model appends to the rows of the first unless the test clears it.
        list.clear();
        enum_context ctx;
        ctx.list = &list;
        ctx.topology = topology;
        ctx.read_ic = read_ic;
        ctx.model = with_model ? &model : nullptr;
        enum_usb_devices(ctx);
        rows = ctx.rows;
        // Runs after the walk because the walk collects rows without touching the model. With a
        // null model the call still has to be harmless.
        insert_tree_rows(ctx.model, ctx.rows, list);
    }

    std::string name(size_t i) const { return list[i].userDataOr<std::string>(Dlist::ROLE_NAME, "<none>"); }

    // The texts of the model as "text" lines indented by depth.
    std::vector<std::string> tree() const
    {
        std::vector<std::string> out;
        // Depth first, each parent before its children. It is a std::function because the lambda
        // has to call itself by name.
        std::function<void(const QStandardItem*, int)> walk = [&](const QStandardItem* item, int depth) {
            for (int r = 0; r < item->rowCount(); ++r) {
                const QStandardItem* child = item->child(r);
                out.push_back(std::string(static_cast<size_t>(depth) * 2, ' ') + child->text().toStdString());
                walk(child, depth + 1);
            }
        };
        // The invisible root itself is not printed; its children are at depth 0, so controllers
        // get no indent and a root hub gets two blanks.
        walk(model.invisibleRootItem(), 0);
        return out;
    }

    std::unique_ptr<station::SimStation> station;
    Dlist::list list;
    QStandardItemModel model;
    std::vector<TreeRow> rows;
};

// In "at" the controller comes before the colon and the port chain after it: "0:2.3" is port 3 of
// the hub on port 2 of controller 0. The uuids 1 and 2 follow the walk order, which lets a test
// expect i + 1 for list entry i.
const char* const kTwoBridges = R"({
  "controllers": [ { "description": "Test xHCI", "ports": 2 } ],
  "hubs": [ { "at": "0:2", "ports": 4, "description": "Test Hub" } ],
  "bridges": [ { "at": "0:1", "uuid": 1 }, { "at": "0:2.3", "uuid": 2 } ]
})";

}  // namespace

TEST_F(WalkTest, WithoutBridgesTheTreeStillShowsControllersAndHubs)
{
    load(R"({ "controllers": [ { "description": "Test xHCI", "ports": 2 }, { "ports": 1 } ],
              "hubs": [ { "at": "0:2", "ports": 4, "description": "Test Hub" },
                        { "at": "0:2.4", "ports": 2, "description": "" } ] })");
    search(true, true, true);
    EXPECT_EQ(list.size(), 0u);
    EXPECT_EQ(tree(), (std::vector<std::string>{"Test xHCI", "  Root Hub", "    [Port2] : Test Hub",
                                                "      [Port4] : SIMUSB#ROOT_HUB#0.2.4",
                                                "Simulated USB 3.1 eXtensible Host Controller", "  Root Hub"}));
    ASSERT_EQ(rows.size(), 6u);
    EXPECT_EQ(rows[0].icon, USB_ICON_CONTROLLER);
    EXPECT_EQ(rows[1].icon, USB_ICON_HUB);
    for (const char* icon : {USB_ICON_CONTROLLER, USB_ICON_HUB, USB_ICON_DEVICE})
        EXPECT_TRUE(QFile::exists(QString::fromLatin1(icon))) << icon;
    EXPECT_FALSE(model.item(0)->icon().isNull());
}

TEST_F(WalkTest, BridgesAreLabelledInWalkOrderWithTheirPort)
{
    load(kTwoBridges);
    search(true, true, true);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(name(0), "[Port1] : SIMBRDG USB3 NVME BRIDGE #0");
    EXPECT_EQ(name(1), "[Port3] : SIMBRDG USB3 NVME BRIDGE #1");
    // Rows in the order of the walk: port 1's device before port 2's hub.
    EXPECT_EQ(tree(),
              (std::vector<std::string>{"Test xHCI", "  Root Hub", "    [Port1] : SIMBRDG USB3 NVME BRIDGE #0",
                                        "    [Port2] : Test Hub", "      [Port3] : SIMBRDG USB3 NVME BRIDGE #1"}));
    for (size_t i = 0; i < 2; ++i) {
        const Dlist::DEVICE_INF& d = list[i];
        EXPECT_TRUE(d.is_invalid()) << "listed records hold no handle";
        QModelIndex index;
        ASSERT_TRUE(d.userData(Dlist::ROLE_TREE_INDEX, &index));
        EXPECT_EQ(model.itemFromIndex(index)->text().toStdString(), name(i));
        const std::string path = d.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, "");
        EXPECT_EQ(path, station->bus().path_of(station->bridges()[i].id));
        int32_t type = 0;
        EXPECT_EQ(d.userDataOr<int32_t>(Dlist::ROLE_DRIVE_NUMBER, -1), parse_drive_path(path, &type));
        EXPECT_EQ(d.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0), static_cast<uint32_t>(i + 1));
        // The target check gave the board a track identifier.
        const uint32_t track = d.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0);
        EXPECT_NE(track, 0u);
        const auto& b = station->bridges()[i].bridge;
        EXPECT_EQ(b->reg(b->misc_reg_base() + MISC_REG_TRACKID), track);
        IC chip;
        ASSERT_TRUE(d.userData(Dlist::ROLE_IC, &chip));
        EXPECT_EQ(chip.model(), "QX5850-RB-GR");
        EXPECT_NE(d.userDataOr<std::string>(Dlist::ROLE_INTERFACE_PATH, "").find("simusb#disk#b"), std::string::npos);
        EXPECT_FALSE(d.userDataOr<std::string>(Dlist::ROLE_INSTANCE, "").empty());
        EXPECT_FALSE(d.userDataOr<std::string>(Dlist::ROLE_PARENT_INSTANCE, "").empty());
    }
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(WalkTest, TopologyOffGivesAFlatListAndNoModelNoRows)
{
    load(kTwoBridges);
    search(false, true, true);
    ASSERT_EQ(list.size(), 2u);
    // Without topology the rows lose the indent and the "[PortN] : " prefix, while the running
    // number stays.
    EXPECT_EQ(tree(), (std::vector<std::string>{"SIMBRDG USB3 NVME BRIDGE #0", "SIMBRDG USB3 NVME BRIDGE #1"}));

    // Cleared so that the row count of 0 below belongs to the second search and not to rows left
    // by the first.
    model.clear();
    search(true, true, false);
    EXPECT_EQ(list.size(), 2u);
    EXPECT_TRUE(rows.empty());
    EXPECT_EQ(model.rowCount(), 0);
    for (const Dlist::DEVICE_INF& d : list)
        EXPECT_FALSE(d.hasUserData(Dlist::ROLE_TREE_INDEX));
    // The port prefix comes from the topology switch and does not depend on a model being there.
    EXPECT_EQ(name(1), "[Port3] : SIMBRDG USB3 NVME BRIDGE #1");
}

TEST_F(WalkTest, ForeignDisksAndUnknownChipsAreNotListed)
{
    // Port 1 answers with a foreign inquiry, port 2 reports a chip that is not recognised, and
    // port 3 is an ordinary bridge.
    load(R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "at": "0:1", "inquiry": { "vendor": "OTHER", "product": "STICK", "revision": "8.07" } },
        { "at": "0:2", "chip": { "hwid": "0xA002", "second_id": 3, "int_id": 8 } },
        { "at": "0:3" } ] })");
    search(true, true, true);
    ASSERT_EQ(list.size(), 1u);
    // The number counts listed devices: two were skipped before port 3, and it still gets #0.
    EXPECT_EQ(name(0), "[Port3] : SIMBRDG USB3 NVME BRIDGE #0");
    EXPECT_EQ(tree(), (std::vector<std::string>{"Simulated USB 3.1 eXtensible Host Controller", "  Root Hub",
                                                "    [Port3] : SIMBRDG USB3 NVME BRIDGE #0"}));
    // Without chip identification the unknown chip is a bridge like any other.
    search(true, false, false);
    // The foreign disk stays out even now, since its inquiry rules it out and not its chip. Port 2
    // takes #0 and port 3 moves up to #1.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(name(0), "[Port2] : SIMBRDG USB3 NVME BRIDGE #0");
    EXPECT_FALSE(list[0].hasUserData(Dlist::ROLE_IC));
}

TEST_F(WalkTest, ABridgeWhoseLaterStepFailsIsListedWithoutIdentity)
{
    load(R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "at": "0:1", "faults": [ { "opcode": "read", "sub": "0x92", "times": "always" } ] },
        { "at": "0:2", "faults": [ { "opcode": "inquiry", "kind": "status", "times": "always" } ] },
        { "at": "0:3", "faults": [ { "opcode": "read", "sub": "0xA2", "error": 1167, "times": "always" } ] } ] })");
    search(true, false, false);
    ASSERT_EQ(list.size(), 3u);
    // Two blanks between the colon and the hash sign: the name is empty.
    for (size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(name(i), "[Port" + std::to_string(i + 1) + "] :  #" + std::to_string(i));
        EXPECT_FALSE(list[i].hasUserData(Dlist::ROLE_TRACK_ID));
        EXPECT_FALSE(list[i].hasUserData(Dlist::ROLE_IC_UUID));
    }
    EXPECT_EQ(LogCapture::count("[CRITICAL]isTarget_common"), 3u);
    EXPECT_EQ(LogCapture::count("FW unlock write failed"), 1u);
    EXPECT_EQ(LogCapture::count(") Inquiry device failed."), 2u);  // the check's line and the query's own
    EXPECT_EQ(LogCapture::count("Write trackID failed."), 1u);
}

TEST_F(WalkTest, ABridgeThatVanishesDuringItsProbeIsListedWithoutIdentityAndQueriedAsNa)
{
    load(kTwoBridges);
    const station::StationBridge& leaving = station->bridges()[0];
    platform::SimUsbBus& bus = station->bus();
    const int id = leaving.id;
    // The board is pulled while it answers the unlock read, after it has passed as a bridge
    // of the family: every later command finds no device, and it is gone from the bus.
    // (The hook runs under the bridge's own lock, so it does not take it off the bus
    // itself.)
    bool pulled = false;
    // Returning true makes the outcome set here the command's result; returning false lets the
    // simulated bridge answer normally.
    leaving.bridge->set_command_hook([&pulled](sim::Bridge&, const sim::Command& cmd, sim::Outcome* o) {
        // Tested before the flag is set, so the read that triggers the removal still gets its
        // answer and the next command is the first to fail.
        if (pulled) {
            o->system_error = platform::kErrorDeviceNotConnected;
            return true;
        }
        if (cmd.cdb[0] == VND_READ && cmd.cdb[VND_CDB_SUB] == SUB_READ_DATA)
            pulled = true;
        return false;
    });
    search(true, true, true);
    // Without this the test could pass through a walk in which the removal never happened.
    ASSERT_TRUE(pulled);
    // Done after the walk, outside the hook, so the query below meets a device that is off the
    // bus.
    bus.unplug(id);
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(name(0), "[Port1] :  #0");
    EXPECT_FALSE(list[0].hasUserData(Dlist::ROLE_TRACK_ID));
    EXPECT_EQ(name(1), "[Port3] : SIMBRDG USB3 NVME BRIDGE #1");
    EXPECT_EQ(LogCapture::count("[CRITICAL]isTarget_common"), 1u);

    // The selection points into list, so list must not be changed while it is in use. Results come
    // back in the order of the selection.
    const std::vector<FLASH_INF> infos = query_devices(Dlist::DLIST_SEL{&list[0], &list[1]});
    ASSERT_EQ(infos.size(), 2u);
    // The name stays empty whereas the other fields of the missing device read "n/a"; its failure
    // does not spoil the second result.
    EXPECT_EQ(infos[0].dev_name, "");
    EXPECT_EQ(infos[0].fw_ver, "n/a");
    EXPECT_EQ(infos[0].ic_model, "n/a");
    EXPECT_EQ(infos[0].drive_letter, "n/a");
    EXPECT_EQ(infos[1].fw_ver, "1.0.0");
    EXPECT_TRUE(list[0].is_invalid());
    // The hook refers to the local variable pulled, and the station lives on until TearDown, so it
    // is taken off before that variable ends.
    leaving.bridge->set_command_hook(nullptr);
}

TEST_F(WalkTest, ABridgeWithDiskAndCdromIsOneRecordKnownByTheLastUnit)
{
    // The first bridge shows a disk and a CD-ROM, the second a CD-ROM alone. Two records must come
    // out, not three.
    load(R"({ "controllers": [ { "ports": 2 } ], "bridges": [
        { "at": "0:1", "units": { "disk": true, "cdrom": true } },
        { "at": "0:2", "units": { "disk": false, "cdrom": true } } ] })");
    search(true, true, true);
    ASSERT_EQ(list.size(), 2u);
    // The CD-ROM is met after the disk, and its path and interface replace the disk's in the
    // shared record.
    EXPECT_EQ(list[0].userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""),
              station->bus().cdrom_path_of(station->bridges()[0].id));
    EXPECT_NE(list[0].userDataOr<std::string>(Dlist::ROLE_INTERFACE_PATH, "").find("simusb#cdrom#"), std::string::npos);
    int32_t type = 0;
    parse_drive_path(list[1].userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), &type);
    EXPECT_EQ(type, platform::kDeviceTypeCdrom);
}

TEST_F(WalkTest, DeviceStringsWithControlCharactersAreShownEscaped)
{
    load(R"({ "controllers": [ { "ports": 1 } ], "bridges": [
        { "at": "0:1", "inquiry": { "vendor": "AB\u0007C", "product": "X\nY" } } ] })");
    search(false, true, true);
    ASSERT_EQ(list.size(), 1u);
    // The record keeps the raw bytes. The bell is written \a because in "\x07C" the C would be
    // read as part of the hex escape.
    EXPECT_EQ(name(0), "AB\aC X\nY #0");
    // Escaping happens for display: byte 7 becomes the four characters \x07 and the line break
    // \x0a, so a label stays on one line.
    EXPECT_EQ(model.item(0)->text().toStdString(), "AB\\x07C X\\x0aY #0");
    // 0xFF and 0xFE can't occur in UTF-8; each turns into U+FFFD, which is EF BF BD in UTF-8.
    EXPECT_EQ(printable_text(std::string("ok\xff\xfe", 4)).toStdString(), "ok\xef\xbf\xbd\xef\xbf\xbd");
}

TEST(DrivePath, ParsedIntoNumberAndType)
{
    const struct {
        const char* path;
        int32_t number;
        int32_t type;
    } cases[] = {
        {"\\\\.\\PHYSICALDRIVE12", 12, 7},
        {"\\\\.\\CDROM0", 0, 2},
        {"\\\\.\\PHYSICALDRIVE0", 0, 7},
        {"C:", -1, 0},
        {"", -1, 0},
        {"\\\\.\\physicaldrive3", -1, 0},  // the word is matched in its own case
        {"\\\\.\\PHYSICALDRIVE", -1, 0},   // no number
        {"\\\\.\\CDROMx", -1, 0},
        {"\\\\.\\PHYSICALDRIVE99999999999", -1, 0},  // out of range
    };
    platform::SimBackend sim;  // the drive path forms of the simulated and Windows backends
    platform::set_backend(&sim);
    for (const auto& c : cases) {
        int32_t type = 99;
        EXPECT_EQ(parse_drive_path(c.path, &type), c.number) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
    platform::set_backend(nullptr);
}

TEST_F(WalkTest, VolumeFactsOfADiskWithoutVolumeAreDefaults)
{
    load(kTwoBridges);
    // Filled beforehand to show that a failed search empties the output and does not leave an old
    // letter behind.
    std::string letter = "stale";
    EXPECT_FALSE(find_drive_letter(station->bus().path_of(station->bridges()[0].id), &letter));
    EXPECT_TRUE(letter.empty());
    std::wstring label = L"x", fs = L"x", style = L"x";
    bool ro = true;
    // The last argument is the text for unknown facts; all three strings must take it in place of
    // their "x".
    get_volume_info("", &label, &fs, &style, &ro, L"n/a");
    EXPECT_EQ(label, L"n/a");
    EXPECT_EQ(fs, L"n/a");
    EXPECT_EQ(style, L"n/a");
    EXPECT_TRUE(ro) << "an empty letter leaves the flag alone";
}

// A station of two controllers (128 bridges) is searched and queried in one wave: every
// task of a burst runs at the same time, also when an earlier burst left fewer idle
// threads behind than the new one needs. Each task waits for all the others; one that
// waited for a thread instead would never meet them (the wait gives up after 10 s).
TEST(SideBySide, EveryTaskOfAStationsBurstRunsAtOnce)
{
    for (size_t count : {size_t(8), size_t(128), size_t(128)}) {
        SCOPED_TRACE(count);
        std::mutex m;
        std::condition_variable cv;
        size_t arrived = 0, met = 0;
        run_side_by_side(count, [&](size_t) {
            std::unique_lock<std::mutex> lock(m);
            ++arrived;
            cv.notify_all();
            if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == count; }))
                ++met;
        });
        EXPECT_EQ(met, count);
    }
}
