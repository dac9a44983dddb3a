// The format worker on the simulated bus: refusals that touch nothing, the result codes,
// the volume it leaves, and one format at a time per shared worker.
#include <QCoreApplication>

#include <atomic>
#include <chrono>
#include <thread>

#include "disklist.h"
#include "platform/platform.h"
#include "qformat_disk.h"
#include "sim/bridge.h"
#include "sim/simbus.h"
#include "testutil.h"

namespace {

using testutil::LogCapture;

// A bus whose formats take a while and count how many run at once.
class SlowFormatBus : public platform::SimUsbBus {
public:
    using SimUsbBus::SimUsbBus;
    std::atomic<int> running{0};
    std::atomic<int> most{0};
    std::atomic<int> formats{0};
    uint32_t fail_with = 0;   // the format reports this error instead
    bool drop_mount = false;  // the format succeeds but leaves no mounted volume

protected:
    uint32_t do_format_disk(const std::string& path, const platform::FormatRequest& request,
                            platform::FormatResult* result) override
    {
        const int now = ++running;
        int seen = most.load();
        while (now > seen && !most.compare_exchange_weak(seen, now)) {}
        std::this_thread::sleep_for(std::chrono::milliseconds(60));
        uint32_t err = SimUsbBus::do_format_disk(path, request, result);
        if (fail_with) {
            err = fail_with;
            result->message = "The program mkfs.exfat failed with exit code 1.";
        }
        if (drop_mount)
            result->mount_path.clear();
        ++formats;
        --running;
        return err;
    }
};

class FormatWorker : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::start();
        Dlist::register_meta_types();
        platform::SimBusOptions options;
        options.mount_root = scratch.file("mnt");
        bus = std::make_unique<SlowFormatBus>(options);
        platform::set_backend(bus.get());
        bus->add_controller("xHCI", 8);
    }
    void TearDown() override
    {
        platform::set_backend(nullptr);
        bus.reset();
        LogCapture::stop();
    }

    Dlist::DEVICE_INF& plug(const platform::SimUnitOptions& units = {}, uint8_t peripheral = 0)
    {
        sim::BridgeConfig c;
        c.peripheral_type = peripheral;
        const int id =
            bus->plug({0, {static_cast<uint32_t>(records.size() + 1)}}, std::make_shared<sim::Bridge>(c), units);
        records.emplace_back();
        records.back().setUserData(Dlist::ROLE_DRIVE_PATH, bus->path_of(id));
        ids.push_back(id);
        return records.back();
    }

    platform::VolumeInfo volume_of(Dlist::DEVICE_INF& record)
    {
        platform::VolumeInfo info;
        std::string mount;
        const std::string path = record.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, "");
        EXPECT_EQ(bus->find_volume(path, &mount), 0u);
        EXPECT_EQ(bus->volume_info(mount, &info), 0u);
        return info;
    }

    testutil::TempDir scratch{"bridgemp-format"};
    std::unique_ptr<SlowFormatBus> bus;
    std::deque<Dlist::DEVICE_INF> records;
    std::vector<int> ids;
};

TEST_F(FormatWorker, FormatsTheDiskAndLeavesItsVolumeMounted)
{
    Dlist::DEVICE_INF& dev = plug();
    qFormat_Disk worker;
    EXPECT_EQ(worker.format(&dev, "GPT", "exFAT", "My USB"), 0);
    const platform::VolumeInfo info = volume_of(dev);
    EXPECT_EQ(info.label, "My USB");
    EXPECT_EQ(info.file_system, "exFAT");
    EXPECT_EQ(info.partition_style, "GPT");
    EXPECT_EQ(worker.mount_path().toStdString(), scratch.file("mnt") + "/sim-b" + std::to_string(ids[0]));
    EXPECT_EQ(LogCapture::count("[CRITICAL]"), 0u);
}

TEST_F(FormatWorker, RefusalsGiveTheirCodeAndFormatNothing)
{
    Dlist::DEVICE_INF& disk = plug();
    Dlist::DEVICE_INF& cdrom = plug({}, 5);
    platform::SimUnitOptions ro;
    ro.formatted = true;
    ro.read_only_volume = true;
    Dlist::DEVICE_INF& read_only = plug(ro);
    Dlist::DEVICE_INF disk0;
    disk0.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE0"));
    Dlist::DEVICE_INF absent;
    absent.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE77"));
    Dlist::DEVICE_INF no_path;

    const struct {
        const char* what;
        Dlist::DEVICE_INF* dev;
        const char* partition;
        const char* fs;
        const char* label;
        int code;
        const char* log;
    } cases[] = {
        {"CD-ROM", &cdrom, "GPT", "exFAT", "My USB", -1, "Invalid device \\\\.\\CDROM"},
        {"disk 0", &disk0, "GPT", "exFAT", "My USB", -1, "Invalid device \\\\.\\PHYSICALDRIVE0."},
        {"no such disk", &absent, "GPT", "exFAT", "My USB", -1, "Invalid device \\\\.\\PHYSICALDRIVE77."},
        {"no path", &no_path, "GPT", "exFAT", "My USB", -1, "Invalid device ."},
        {"read-only volume", &read_only, "GPT", "exFAT", "My USB", -2, "Device has read only volume"},
        {"line break in label", &disk, "GPT", "exFAT", "a\nb", -2, "contains a line break"},
        {"command separator", &disk, "GPT", "exFAT", "x & y", -2, "command separator"},
        {"file system", &disk, "GPT", "FAT32", "My USB", -2, "not supported"},
        {"partition style", &disk, "APM", "exFAT", "My USB", -2, "not supported"},
        {"no device at all", nullptr, "GPT", "exFAT", "My USB", -1, "Invalid device ."},
    };
    qFormat_Disk worker;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        LogCapture::clear();
        EXPECT_EQ(worker.format(c.dev, c.partition, c.fs, QString::fromUtf8(c.label)), c.code);
        EXPECT_TRUE(LogCapture::contains(c.log)) << LogCapture::lines().size();
    }
    EXPECT_EQ(bus->formats.load(), 0);
    std::string mount;
    EXPECT_EQ(bus->find_volume(disk.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), &mount),
              platform::kErrorFileNotFound);
}

TEST_F(FormatWorker, AFormatThatFailsOrLeavesNoVolumeIsNotDone)
{
    Dlist::DEVICE_INF& dev = plug();
    qFormat_Disk worker;
    bus->fail_with = platform::kErrorGenFailure;
    EXPECT_EQ(worker.format(&dev, "GPT", "exFAT", "My USB"), -2);
    // Pinned as written: the format's lines keep the source the log has always named them
    // by, whatever the function behind them is called.
    EXPECT_TRUE(LogCapture::contains("[CRITICAL]qFormat_Disk::Format_disk_using_diskpart"));
    EXPECT_TRUE(LogCapture::contains("Runtime failed. \\\\.\\PHYSICALDRIVE"));
    EXPECT_TRUE(LogCapture::contains("mkfs.exfat failed"));
    bus->fail_with = 0;
    bus->drop_mount = true;
    LogCapture::clear();
    EXPECT_EQ(worker.format(&dev, "GPT", "exFAT", "My USB"), -2);
    EXPECT_TRUE(LogCapture::contains("no drive letter"));
    EXPECT_TRUE(worker.mount_path().isEmpty());
}

TEST_F(FormatWorker, WorkersOfOneUpdateFormatOneAfterAnotherEachItsOwnDisk)
{
    std::vector<Dlist::DEVICE_INF*> devs;
    for (int i = 0; i < 4; ++i)
        devs.push_back(&plug());
    qFormat_Disk shared;
    std::vector<std::thread> workers;
    std::atomic<int> passed{0};
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&, i] {
            if (shared.format(devs[i], "MBR", "NTFS", QString("Disk%1").arg(i)) == 0)
                ++passed;
        });
    }
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(passed.load(), 4);
    EXPECT_EQ(bus->formats.load(), 4);
    EXPECT_EQ(bus->most.load(), 1);
    for (int i = 0; i < 4; ++i)
        EXPECT_EQ(volume_of(*devs[i]).label, "Disk" + std::to_string(i));
}

TEST_F(FormatWorker, AsAThreadItReportsItsResult)
{
    Dlist::DEVICE_INF& good = plug();
    Dlist::DEVICE_INF& cd = plug({}, 5);
    qFormat_Disk a, b;
    std::vector<bool> seen;
    QObject receiver;
    for (qFormat_Disk* w : {&a, &b})
        QObject::connect(w, &qFormat_Disk::send_qFormat_Disk_status, &receiver,
                         [&](bool pass) { seen.push_back(pass); });
    a.set_job(&good, "GPT", "exFAT", "My USB");
    b.set_job(&cd, "GPT", "exFAT", "My USB");
    a.start();
    b.start();
    ASSERT_TRUE(a.wait(20000));
    ASSERT_TRUE(b.wait(20000));
    for (int i = 0; i < 50 && seen.size() < 2; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(std::count(seen.begin(), seen.end(), true), 1);
}

}  // namespace
