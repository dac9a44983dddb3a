// The update engine on a simulated station: a simulated USB bus of bridges, their device
// records, an update session (the controller in a thread of its own), and an arrival
// feeder that turns the bus's device changes into arrival records for the session, as the
// enumerator does.
//
// Inputs (firmware images, a cfg file) are built in code; a run collects every value the
// controller sends out. Boot waits are shortened so that a bridge that never comes back
// costs a fraction of a second.
#pragma once

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QThread>

#include <atomic>
#include <deque>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <set>
#include <memory>
#include <string>
#include <vector>

#include "support/image_builder.h"
#include "bridge/generalparser.h"
#include "child_process.h"
#include "disklist.h"
#include "platform/native.h"
#include "platform/platform.h"
#include "qfwupdate.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"
#include "sim/bridge.h"
#include "sim/simbus.h"
#include "testutil.h"
#include "updatesession.h"

namespace enginetest {

using testutil::LogCapture;
using testutil::TempDir;

inline std::string read_file(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

inline void write_file(const std::string& path, const std::string& text)
{
    std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

// Flash places of the test images (offsets in the flash part).
constexpr uint32_t kNormalAt = 0x100000;
constexpr uint32_t kGoldenAt = 0x40000;
constexpr uint32_t kLedAt = 0x1F0000;

// A firmware image that writes its code at `at` and its own header into the conf page,
// so that the bridge boots it after the next restart. Golden images carry the golden class.
inline std::vector<uint8_t> firmware_image(bool golden, uint32_t major, uint32_t code_bytes, uint8_t seed)
{
    testimg::ImageBuilder b;
    b.signature(FW_SIGNATURE).image_class(golden ? GOLDEN_IMAGE_CLASS : 0).chip_id(0).version(major, 2, 3, 20240704);
    b.payload(code_bytes + 2048, seed);
    b.region(0, 4096, FLASH_WINDOW_BIT | (golden ? kGoldenAt : kNormalAt), code_bytes);
    b.region(1, 0, CONF_PAGE_ADDR, CONF_PAGE_SIZE);
    b.crc_range(2048, code_bytes + 2048);
    return b.build();
}

inline std::vector<uint8_t> led_image(uint32_t length)
{
    testimg::ImageBuilder b = testimg::ImageBuilder::led(FLASH_WINDOW_BIT | kLedAt, length - 64, 0);
    b.payload(length - 64, 0x33);
    return b.build();
}

// Collected values of one run.
struct RunLog {
    bool finished = false;
    int started = 0;
    int finished_signals = 0;
    std::vector<bool> passes;                 // Update_status, in order
    std::vector<UpdateDeviceResult> results;  // per device, in order of arrival
    std::map<int, std::vector<QString>> statuses;
    std::map<int, std::pair<qint64, qint64>> progress;  // last value and maximum
    std::map<int, qint64> progress_steps;               // how many progress values arrived
    std::vector<FLASH_INF> infos;
    int refused = 0;
    int queries_finished = 0;

    const UpdateDeviceResult* result_of(int device) const
    {
        for (const UpdateDeviceResult& r : results)
            if (r.device == device)
                return &r;
        return nullptr;
    }
};

class EngineTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::start();
        Dlist::register_meta_types();
        register_qfwupdatedata_meta_type();
        scratch = std::make_unique<TempDir>("bridgemp-engine");
        old_cwd = QDir::currentPath();
        QDir::setCurrent(QString::fromStdString(scratch->path().string()));

        platform::SimBusOptions options;
        options.mount_root = scratch->file("mnt");
        options.watch_interval_ms = 2;
        options.programs = platform::run_native_program;  // the custom call's programs
        bus = std::make_unique<platform::SimUsbBus>(options);
        platform::set_backend(bus.get());
        bus->add_controller("Simulated xHCI Host Controller", 32);
        ASSERT_EQ(bus->open_device_changes(&changes), 0u);
        changes->set_kinds(platform::kInterfaceDisk | platform::kInterfaceCdrom | platform::kInterfaceVolume);

        UpdateSession::Limits limits;
        limits.boot_wait_ms = boot_wait_ms;
        session = std::make_unique<UpdateSession>(nullptr, limits);
        controller = session->controller();
        receiver = std::make_unique<QObject>();
        connect_run();
    }

    void TearDown() override
    {
        // The controller goes with its thread; its destructor waits for its workers.
        session.reset();
        controller = nullptr;
        receiver.reset();
        changes.reset();
        platform::set_backend(nullptr);
        bus.reset();
        QDir::setCurrent(old_cwd);
        scratch.reset();
        LogCapture::stop();
    }

    // Changes the controller's boot wait (in its thread, as every controller call).
    void set_boot_wait(int ms)
    {
        QMetaObject::invokeMethod(
            controller, [c = controller, ms] { c->set_boot_wait_ms(ms); }, Qt::BlockingQueuedConnection);
    }
    void set_custom_timeout(int ms)
    {
        QMetaObject::invokeMethod(
            controller, [c = controller, ms] { c->set_custom_call_timeout_ms(ms); }, Qt::BlockingQueuedConnection);
    }

    // Plugs a bridge with its own chip unique id; returns its index in the station.
    int plug(sim::BridgeConfig config = sim::BridgeConfig(), platform::SimUnitOptions units = {})
    {
        const int index = static_cast<int>(bridges.size());
        if (config.uuid == sim::BridgeConfig().uuid)
            config.uuid = 0x10000000u + static_cast<uint32_t>(index);
        if (config.restart_delay_ms == 0)
            config.restart_delay_ms = 20;
        auto bridge = std::make_shared<sim::Bridge>(config);
        const int id = bus->plug({0, {static_cast<uint32_t>(index + 1)}}, bridge, units);
        EXPECT_GT(id, 0);
        bridges.push_back(bridge);
        ids.push_back(id);
        Dlist::DEVICE_INF record;
        record.setUserData(Dlist::ROLE_DRIVE_PATH, bus->path_of(id));
        record.setUserData(Dlist::ROLE_IC_UUID, *config.uuid);
        record.setUserData(Dlist::ROLE_INTERFACE_KIND, uint32_t(platform::kInterfaceDisk));
        records.push_back(record);
        drain_changes(false);
        return index;
    }

    // The selection of every plugged bridge, in order. Records live in `records` (built
    // before the first selection; plug everything first).
    Dlist::DLIST_SEL selection()
    {
        Dlist::DLIST_SEL sel;
        for (Dlist::DEVICE_INF& r : records)
            sel.push_back(&r);
        return sel;
    }

    std::string path_of(int index) { return bus->path_of(ids[static_cast<size_t>(index)]); }

    // Inputs of a run, written to the scratch folder.
    std::string write_inputs_file(const std::string& name, const std::vector<uint8_t>& bytes)
    {
        const std::string p = scratch->file(name);
        testimg::ImageBuilder::write_bytes(p, bytes);
        return p;
    }

    // A job of the settings defaults (parallel, golden mode, firmware and PG steps, serial
    // by increment, force disconnect) over the inputs of make_inputs().
    QFwUpdateData default_job()
    {
        make_inputs();
        QFwUpdateData job;
        job.MenuUpdate = 0x503;
        job.MenuPG = 0x40100;
        job.CSVKeys = 0x2BF2;
        job.TsVersion = 2;
        job.CfgSel = QString::fromStdString(cfg);
        job.FwFlashBinSel = QString::fromStdString(normal);
        job.FwGoldenBinSel = QString::fromStdString(golden);
        job.DiskPartition = "GPT";
        job.DiskFormat = "exFAT";
        job.DiskVolLabel = "My USB";
        job.panel.product = "QX5840";
        job.panel.serial.parse(serial_template);
        return job;
    }

    void make_inputs()
    {
        if (!normal.empty())
            return;
        normal = write_inputs_file("normal.bin", normal_bytes = firmware_image(false, 4, 0x9000, 0x21));
        golden = write_inputs_file("golden.bin", golden_bytes = firmware_image(true, 7, 0x5000, 0x42));
        cfg = scratch->file("product.cfg");
        write_file(cfg, cfg_text());
    }

    std::string cfg_text() const
    {
        return "; production cfg\nVID = 0x1234\nPID = 0x5678\nMANUFACTURE = \"Vantrex\"\nPRODUCT = \"QX5840\"\n"
               "SERIAL = \"" +
               serial_template + "\"\nSCSI_VENDOR = \"Vantrex\"\nSCSI_PRODUCT = \"QX5840 Disk\"\n" + cfg_extra;
    }

    // The SERIAL value the cfg file holds now.
    std::string cfg_serial() const
    {
        GeneralParser p;
        std::string s;
        if (p.Read_CfgFile(cfg))
            p.Get_ParserString("SERIAL", &s);
        return s;
    }

    // Runs one update and waits (bounded) until the controller says it has finished.
    RunLog run(const QFwUpdateData& job, Dlist::DLIST_SEL sel = {}, int limit_ms = 60000)
    {
        if (sel.empty())
            sel = selection();
        current = RunLog();
        session->start_update(sel, job);
        spin_until([this] { return current.finished; }, limit_ms);
        EXPECT_TRUE(current.finished) << "the update did not finish";
        return current;
    }

    // Runs the event loop of this thread (and the arrival feeder) until done() or the limit.
    bool spin_until(const std::function<bool()>& done, int limit_ms)
    {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < limit_ms) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 2);
            drain_changes(true);
            QThread::msleep(1);
        }
        return done();
    }

    // Turns pending bus changes into arrival records for the controller.
    void drain_changes(bool forward)
    {
        platform::DeviceChange c;
        while (changes && changes->read(&c)) {
            if (c.action != platform::DeviceChange::kArrival || !forward || !feed_arrivals)
                continue;
            platform::StorageDeviceNumber n;
            if (bus->storage_device_number(c.interface_path, &n) != 0)
                continue;
            Dlist::DEVICE_INF arrived;
            const std::string path = bus->drive_path(n.device_type, n.device_number);
            arrived.setUserData(Dlist::ROLE_INTERFACE_PATH, c.interface_path);
            arrived.setUserData(Dlist::ROLE_INTERFACE_KIND, c.kind);
            arrived.setUserData(Dlist::ROLE_DRIVE_PATH, path);
            for (size_t i = 0; i < ids.size(); ++i) {
                if (bus->number_of(ids[i]) == n.device_number && bridges[i]->config().uuid) {
                    arrived.setUserData(Dlist::ROLE_IC_UUID, *bridges[i]->config().uuid);
                    arrived.setUserData(Dlist::ROLE_DRIVE_NUMBER, n.device_number);
                }
            }
            arrivals_sent++;
            session->deliver_arrival(arrived);
        }
    }

    void connect_run()
    {
        QObject* r = receiver.get();
        QObject::connect(controller, &QFwUpdate::send_qfwupdate_started, r, [this] { current.started++; });
        QObject::connect(controller, &QFwUpdate::send_qfwupdate_finished, r, [this] {
            current.finished_signals++;
            current.finished = true;
        });
        QObject::connect(controller, &QFwUpdate::Update_status, r,
                         [this](bool pass) { current.passes.push_back(pass); });
        QObject::connect(controller, &QFwUpdate::Update_device_result, r,
                         [this](UpdateDeviceResult result) { current.results.push_back(result); });
        QObject::connect(controller, &QFwUpdate::Update_status_text, r,
                         [this](int device, QModelIndex, QString text) { current.statuses[device].push_back(text); });
        QObject::connect(controller, &QFwUpdate::Update_progress, r,
                         [this](int device, QModelIndex, qint64 v, qint64 m) {
                             current.progress[device] = {v, m};
                             current.progress_steps[device]++;
                         });
        QObject::connect(controller, &QFwUpdate::Qidx_Flash_Info, r,
                         [this](QModelIndex, FLASH_INF info) { current.infos.push_back(info); });
        QObject::connect(controller, &QFwUpdate::send_operation_refused, r, [this] { current.refused++; });
        QObject::connect(controller, &QFwUpdate::QuiryInfo_finished, r, [this] { current.queries_finished++; });
    }

    // Puts the normal test image into a bridge's flash and its header into the conf page
    // (the parameter half stays), as on a board that already runs it.
    void preinstall_normal(int index)
    {
        make_inputs();
        sim::Bridge& b = *bridges[static_cast<size_t>(index)];
        b.set_flash(kNormalAt, std::vector<uint8_t>(normal_bytes.begin() + 4096, normal_bytes.end()));
        std::vector<uint8_t> page = b.conf_page();
        std::copy(normal_bytes.begin(), normal_bytes.begin() + 2048, page.begin());
        b.set_conf_page(page);
    }

    // The parameter half of a bridge's conf page.
    std::vector<uint8_t> param_page(int index) const
    {
        const std::vector<uint8_t> page = bridges[static_cast<size_t>(index)]->conf_page();
        return std::vector<uint8_t>(page.begin() + 2048, page.end());
    }

    int boot_wait_ms = 3000;
    bool feed_arrivals = true;
    std::atomic<int> arrivals_sent{0};
    std::unique_ptr<TempDir> scratch;
    QString old_cwd;
    std::unique_ptr<platform::SimUsbBus> bus;
    std::unique_ptr<platform::DeviceChangeSource> changes;
    std::vector<std::shared_ptr<sim::Bridge>> bridges;
    std::vector<int> ids;
    std::deque<Dlist::DEVICE_INF> records;
    std::unique_ptr<UpdateSession> session;
    QFwUpdate* controller = nullptr;  // the session's
    std::unique_ptr<QObject> receiver;
    RunLog current;

    std::string serial_template = "SN+0001";
    std::string cfg_extra;
    std::string normal, golden, cfg;
    std::vector<uint8_t> normal_bytes, golden_bytes;
};

}  // namespace enginetest
