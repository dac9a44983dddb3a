// Simulated stations: the quick station of N bridges, scenarios with every field, the
// messages that refuse bad scenarios, and extension fields.
#include "simstation.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>

#include "bridge/dhandle.h"
#include "bridge/flashid.h"
#include "bridge/flashinf.h"
#include "bridge/pg.h"
#include "bridge/icmodel.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "platform/platform.h"
#include "child_process.h"
#include "testutil.h"

namespace {

std::unique_ptr<station::SimStation> load(const std::string& json, QString* error, const QString& base = QString())
{
    return station::SimStation::from_json(QByteArray::fromStdString(json), "test.json", base, error);
}

// Opens a station bridge's drive path through the station's bus.
struct Opened {
    explicit Opened(station::SimStation& st, const station::StationBridge& b)
    {
        st.install();
        path = st.bus().path_of(b.id);
        rc = dev.open(path);
    }
    ~Opened()
    {
        if (!dev.is_invalid())
            dev.close();
    }
    std::string path;
    int32_t rc = -1;
    dHandle dev;
};

}  // namespace

TEST(QuickStation, FillsTheRootHubThenHubsBehindItsLastPort)
{
    QString error;
    auto st = station::SimStation::quick(5, &error);
    ASSERT_TRUE(st) << error.toStdString();
    ASSERT_EQ(st->bridges().size(), 5u);
    platform::UsbTopology topo;
    ASSERT_EQ(st->bus().usb_topology(&topo), 0u);
    ASSERT_EQ(topo.controllers.size(), 1u);
    const platform::UsbHub& root = topo.controllers[0].root_hubs.at(0);
    ASSERT_EQ(root.ports.size(), 4u);
    for (int p = 0; p < 3; ++p) {
        EXPECT_TRUE(root.ports[p].connected && !root.ports[p].is_hub) << p;
        EXPECT_EQ(root.ports[p].units.size(), 1u) << p;
    }
    ASSERT_TRUE(root.ports[3].is_hub && root.ports[3].hub);
    const platform::UsbHub& hub = *root.ports[3].hub;
    EXPECT_TRUE(hub.ports[0].connected && hub.ports[1].connected);
    EXPECT_FALSE(hub.ports[2].connected);

    // Every bridge its own chip unique identifier and serial number.
    std::set<uint32_t> uuids;
    std::set<std::string> serials;
    for (const station::StationBridge& b : st->bridges()) {
        ASSERT_TRUE(b.bridge->config().uuid);
        uuids.insert(*b.bridge->config().uuid);
        const std::vector<uint8_t> conf = b.bridge->conf_page();
        FLASH_INF info;
        ASSERT_EQ(info.Decode_Buf_FlashInf(conf.data() + 2048, 2048, conf.data(), 96), 0);
        serials.insert(info.get_param_text(PG_TAG_SERIAL));
        EXPECT_EQ(info.get_param_text(PG_TAG_VID), "0x1234");
    }
    EXPECT_EQ(uuids.size(), 5u);
    EXPECT_EQ(serials.size(), 5u);
    EXPECT_EQ(serials.count("n/a"), 0u);

    // Many bridges chain hubs as the ports fill.
    auto big = station::SimStation::quick(32, &error);
    ASSERT_TRUE(big);
    EXPECT_EQ(big->bridges().size(), 32u);
    EXPECT_EQ(big->bus().present().size(), 32u);

    for (int n : {0, -1, 100000}) {
        EXPECT_FALSE(station::SimStation::quick(n, &error)) << n;
        EXPECT_NE(error.indexOf("1 to"), -1) << error.toStdString();
    }
}

// A station's programs (the custom call's) run on the system, as on a real station.
TEST(QuickStation, RunsProgramsOnTheSystem)
{
    QString error;
    auto st = station::SimStation::quick(1, &error);
    ASSERT_TRUE(st) << error.toStdString();
    testutil::TempDir dir;
    platform::ProgramRequest request;
    request.kind = platform::ProgramKind::kChosenPath;
    request.program = testutil::test_program_as(dir.path(), "short");
    platform::ProgramResult result;
    ASSERT_EQ(st->bus().run_program(request, &result), 0u);
    EXPECT_EQ(result.exit_code, 4);
    EXPECT_EQ(result.output, "to-stdout\n");
    EXPECT_EQ(result.errors, "to-stderr\n");
}

TEST(Scenario, EveryChipOfTheTableCanBeNamed)
{
    const std::vector<IC> table = chip_models();
    QJsonArray bridges;
    std::vector<std::string> models;
    for (const IC& row : table) {
        if (std::find(models.begin(), models.end(), row.model()) != models.end())
            continue;  // a name the table repeats names its first row
        models.push_back(row.model());
        QJsonObject b;
        b.insert("at", QStringLiteral("0:%1").arg(models.size()));
        b.insert("chip", QString::fromStdString(row.model()));
        bridges.append(b);
    }
    QJsonObject controller;
    controller.insert("ports", 100);
    QJsonObject root;
    root.insert("controllers", QJsonArray{controller});
    root.insert("bridges", bridges);
    QString error;
    auto st = load(QJsonDocument(root).toJson().toStdString(), &error);
    ASSERT_TRUE(st) << error.toStdString();
    ASSERT_EQ(st->bridges().size(), models.size());
    for (size_t i = 0; i < models.size(); ++i) {
        Opened o(*st, st->bridges()[i]);
        ASSERT_EQ(o.rc, 0);
        SptiUsb usb;
        IC chip;
        EXPECT_TRUE(usb.get_IC_p(o.dev, &chip)) << models[i];
        EXPECT_EQ(chip.model(), models[i]);
        // The unique identifier sits where the chip's family keeps it.
        uint32_t uuid = 0;
        EXPECT_EQ(usb.efuse_read_ic_uuid(o.dev, &uuid), 0);
        EXPECT_EQ(uuid, *st->bridges()[i].bridge->config().uuid) << models[i];
    }
    platform::set_backend(nullptr);
}

TEST(Scenario, FieldsReachTheBridges)
{
    testutil::TempDir dir;
    {
        std::ofstream cfg(dir.file("board.cfg"));
        cfg << "VID = 0x0BDA\nPID = 0x9210\nSERIAL = \"BRD+0042\"\nPRODUCT = \"Board\"\n";
    }
    const std::string json = R"({
      "description": "two bridges behind a hub",
      "controllers": [ { "description": "Test xHCI", "ports": 2 } ],
      "hubs": [ { "at": "0:2", "ports": 4, "description": "Test Hub" } ],
      "bridges": [
        { "name": "a", "at": "0:1", "chip": "QX5840B",
          "inquiry": { "vendor": "ACME", "product": "NVME BRIDGE", "revision": "1.02" },
          "boot_mode": "golden", "firmware": { "version": "3.4.5", "build_date": "2023.08.15" },
          "flash_size": "4M", "link_speed": "10 Gbps", "param_page": "board.cfg",
          "track_id": "0x00001234", "uuid": "0xCAFE0001",
          "units": { "disk": true, "cdrom": true, "disk_size": "8M" },
          "uas": true, "restart_delay_ms": 250,
          "faults": [ { "opcode": "read", "sub": "0xA5", "times": "once" } ],
          "restart": { "return_as": "rom" } },
        { "name": "b", "at": "0:2.3", "chip": { "hwid": "0xA002", "second_id": 3, "int_id": 8 },
          "units": { "disk": false, "cdrom": true }, "uuid": null,
          "param_page": { "garbage": 7 },
          "faults": [ { "opcode": "inquiry", "kind": "status", "status": 2, "times": "always" } ],
          "restart": { "never_return": true } }
      ]
    })";
    QString error;
    auto st = load(json, &error, QString::fromStdString(dir.path().string()));
    ASSERT_TRUE(st) << error.toStdString();
    ASSERT_EQ(st->bridges().size(), 2u);
    const station::StationBridge* a = st->find("a");
    const station::StationBridge* b = st->find("b");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(st->find("c"), nullptr);

    const sim::BridgeConfig& ca = a->bridge->config();
    EXPECT_EQ(ca.vendor, "ACME");
    EXPECT_EQ(ca.product, "NVME BRIDGE");
    EXPECT_EQ(ca.revision, "1.02");
    EXPECT_EQ(a->bridge->boot_mode(), sim::BootMode::Golden);
    EXPECT_EQ(ca.version.major, 3);
    EXPECT_EQ(ca.version.revision, 5);
    EXPECT_EQ(ca.version.build_date, 20230815);
    EXPECT_EQ(ca.flash_size, 4u << 20);
    EXPECT_EQ(flash_size_from_id(ca.flash_id), 4 << 20);
    EXPECT_EQ(ca.link_speed, 6);
    EXPECT_TRUE(ca.command_queueing);
    EXPECT_EQ(ca.restart_delay_ms, 250u);
    EXPECT_EQ(*ca.uuid, 0xCAFE0001u);
    EXPECT_EQ(a->bridge->reg(a->bridge->misc_reg_base() + MISC_REG_TRACKID), 0x1234u);
    const std::vector<uint8_t> conf = a->bridge->conf_page();
    FLASH_INF info;
    ASSERT_EQ(info.Decode_Buf_FlashInf(conf.data() + 2048, 2048, conf.data(), 96), 0);
    EXPECT_EQ(info.get_param_text(PG_TAG_VID), "0x0bda");
    EXPECT_EQ(info.get_param_text(PG_TAG_SERIAL), "BRD0042");
    EXPECT_FALSE(st->bus().cdrom_path_of(a->id).empty());

    const sim::BridgeConfig& cb = b->bridge->config();
    EXPECT_EQ(cb.peripheral_type, 5);
    EXPECT_FALSE(cb.uuid);
    EXPECT_EQ(cb.chip.hwid, 0xA002);
    EXPECT_EQ(cb.chip.second_id, 3);
    EXPECT_EQ(cb.chip.int_id, 8);

    {
        Opened o(*st, *a);
        ASSERT_EQ(o.rc, 0);
        SptiUsb usb;
        IC chip;
        EXPECT_TRUE(usb.get_IC_p(o.dev, &chip));
        EXPECT_EQ(chip.model(), "QX5840B");
        // The firmware version read fails once (its result is ignored: 0.0.0), then answers.
        std::string ver, date;
        EXPECT_EQ(usb.get_fwver_str(o.dev, &ver, &date), 0);
        EXPECT_EQ(ver, "0.0.0");
        EXPECT_EQ(usb.get_fwver_str(o.dev, &ver, &date), 0);
        EXPECT_EQ(ver, "3.4.5");
        std::string speed;
        EXPECT_EQ(usb.get_usb_speed_str(o.dev, &speed), 0);
        EXPECT_EQ(speed, "10 Gbps");
    }
    {
        Opened o(*st, *b);
        ASSERT_EQ(o.rc, 0);
        SptiUsb usb;
        std::string name;
        EXPECT_NE(usb.get_device_str(o.dev, &name), 0);  // INQUIRY always fails
        IC chip;
        EXPECT_FALSE(usb.get_IC_p(o.dev, &chip));  // not in the chip table
    }
    platform::set_backend(nullptr);

    // The station's own files go with it.
    const QString scratch = st->scratch_dir();
    EXPECT_TRUE(QFileInfo(scratch).isDir());
    st.reset();
    EXPECT_FALSE(QFileInfo(scratch).exists());
}

TEST(Scenario, BadScenariosAreRefusedNamingThePlace)
{
    const std::string ok_controller = R"("controllers": [ { "ports": 4 } ])";
    const struct {
        std::string json;
        std::string expected;
    } cases[] = {
        {"{ \"controllers\": [ { \"ports\": 4 } ],\n  \"bridges\": [ { \"at\": \"0:1\" ] }",
         "test.json: not valid JSON at line 2, column"},
        {"[1, 2]", "test.json: a scenario is a JSON object"},
        {"{}", "test.json: controllers: needs a list of at least one host controller"},
        {"{" + ok_controller + ", \"bridgez\": []}", "test.json: scenario.bridgez: unknown field"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "chip": "QX9999" } ]})",
         "test.json: bridges[0].chip: unknown chip \"QX9999\""},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1" }, { "at": "0:2", "chip": 12 } ]})",
         "test.json: bridges[1].chip: must be a chip model name or an object of identifiers, not a number"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "colour": "red" } ]})",
         "test.json: bridges[0].colour: unknown field"},
        {"{" + ok_controller + R"(, "bridges": [ { "chip": "QX5850" } ]})", "test.json: bridges[0]: needs \"at\""},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1" }, { "at": "0:1" } ]})",
         "test.json: bridges[1].at: no free port there"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:9" } ]})", "test.json: bridges[0].at: no free port there"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "1:1" } ]})",
         "test.json: bridges[0].at: controller 1 does not exist"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "port one" } ]})",
         "test.json: bridges[0].at: \"port one\" is not a place on the bus"},
        {"{" + ok_controller + R"(, "hubs": [ { "at": "0:2.1" } ]})", "test.json: hubs[0].at: no free port there"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "flash_size": "3M" } ]})",
         "test.json: bridges[0].flash_size: 3145728 bytes is no size of a flash part"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "boot_mode": "sleepy" } ]})",
         "test.json: bridges[0].boot_mode: \"sleepy\" is not a boot mode"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "track_id": -5 } ]})",
         "test.json: bridges[0].track_id: must be a whole number from 0 to 4294967295"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "inquiry": { "revision": "2.1" } } ]})",
         "test.json: bridges[0].inquiry.revision: \"2.1\" must be exactly 4 bytes"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "param_page": "missing.cfg" } ]})",
         "test.json: bridges[0].param_page.cfg: cannot read the cfg file"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "faults": [ { "kind": "explode" } ] } ]})",
         "test.json: bridges[0].faults[0].kind: \"explode\" is not a fault kind"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "units": { "disk": false } } ]})",
         "test.json: bridges[0].units: a bridge shows a disk unit, a CD-ROM unit or both"},
        {"{" + ok_controller + R"(, "bridges": [ { "at": "0:1", "name": "x" }, { "at": "0:2", "name": "x" } ]})",
         "test.json: bridges[1].name: \"x\" is already the name of bridges[0]"},
        {"{" + ok_controller +
             R"(, "bridges": [ { "at": "0:1", "restart": { "never_return": true, "return_as": "rom" } } ]})",
         "test.json: bridges[0].restart: a bridge that never returns returns in no mode"},
    };
    for (const auto& c : cases) {
        QString error;
        EXPECT_FALSE(load(c.json, &error)) << c.json;
        EXPECT_EQ(error.toStdString().rfind(c.expected, 0), 0u) << error.toStdString() << "\nexpected: " << c.expected;
    }

    QString error;
    EXPECT_FALSE(station::SimStation::from_file("/nonexistent/station.json", &error));
    EXPECT_EQ(error.toStdString().rfind("/nonexistent/station.json: cannot read the scenario file", 0), 0u)
        << error.toStdString();
}

TEST(Scenario, ExtensionFieldsReadTheirOwnObject)
{
    QString seen_where;
    bool hooked = false;
    station::register_bridge_extension("probe_ext",
                                       [&](const QJsonValue& v, const QString& where, station::BridgeSetup& setup,
                                           station::SimStation& st, QString* error) {
                                           seen_where = where;
                                           if (!v.isObject() || !v.toObject().value("ok").toBool()) {
                                               *error = where + ": not ok";
                                               return false;
                                           }
                                           setup.config.product = "EXTENDED";
                                           st.keep(std::make_shared<int>(1));
                                           setup.after_create.push_back([&](sim::Bridge&, QString*) {
                                               hooked = true;
                                               return true;
                                           });
                                           return true;
                                       });
    // A known field cannot be taken over.
    station::register_bridge_extension("chip", [](const QJsonValue&, const QString&, station::BridgeSetup&,
                                                  station::SimStation&, QString*) { return false; });
    const std::string head = R"({ "controllers": [ {} ], "bridges": [ { "at": "0:1", "chip": "QX5850", "probe_ext": )";
    QString error;
    auto st = load(head + R"({ "ok": true } } ] })", &error);
    ASSERT_TRUE(st) << error.toStdString();
    EXPECT_EQ(seen_where, "bridges[0].probe_ext");
    EXPECT_TRUE(hooked);
    EXPECT_EQ(st->bridges()[0].bridge->config().product, "EXTENDED");

    EXPECT_FALSE(load(head + R"({ "ok": false } } ] })", &error));
    EXPECT_EQ(error, "test.json: bridges[0].probe_ext: not ok");
    station::register_bridge_extension("probe_ext", nullptr);
}

// A scenario's "timing" runs its bridges as slowly as a board (the demo station's timing);
// without it, and with the station's own quick model, a command costs far less.
TEST(Scenario, TimingPutsTheBridgesOnABoardsTiming)
{
    const auto command_cost_ns = [](const std::string& timing_field, bool quick_option) -> uint64_t {
        station::StationOptions options;
        auto clock = std::make_shared<sim::VirtualClock>();
        options.clock = clock;
        options.timing = quick_option;
        QString error;
        auto st =
            station::SimStation::from_json(QByteArray::fromStdString(R"({ "controllers": [ {} ], )" + timing_field +
                                                                     R"( "bridges": [ { "at": "0:1" } ] })"),
                                           "test.json", QString(), &error, options);
        EXPECT_TRUE(st) << error.toStdString();
        if (!st)
            return 0;
        Opened o(*st, st->bridges()[0]);
        EXPECT_EQ(o.rc, 0);
        std::string version;
        const uint64_t before = clock->now_ns();
        EXPECT_EQ(SptiUsb().get_fw_version(o.dev, &version), 0);
        return clock->now_ns() - before;
    };
    const uint64_t board = command_cost_ns(R"("timing": true,)", false);
    EXPECT_GE(board, sim::board_timing().command_latency_ns);
    EXPECT_EQ(command_cost_ns(R"("timing": true,)", true), board);  // the scenario's word wins
    EXPECT_LT(command_cost_ns(R"("timing": false,)", true), sim::board_timing().command_latency_ns);
    EXPECT_EQ(command_cost_ns("", false), 0u);
}

TEST(Scenario, TheExampleStationLoads)
{
    const QString path = QStringLiteral(BRIDGEMP_EXAMPLES "/station.json");
    QString error;
    auto st = station::SimStation::from_file(path, &error);
    ASSERT_TRUE(st) << error.toStdString();
    EXPECT_EQ(st->bridges().size(), 6u);
    const station::StationBridge* a = st->find("nvme-a");
    ASSERT_TRUE(a);
    const std::vector<uint8_t> conf = a->bridge->conf_page();
    FLASH_INF info;
    ASSERT_EQ(info.Decode_Buf_FlashInf(conf.data() + 2048, 2048, conf.data(), 96), 0);
    EXPECT_EQ(info.get_param_text(PG_TAG_SERIAL), "SB000101");
}
