// The enumerator, hot-plug and the device query on simulated buses: searches on the
// worker thread with rows inserted on the GUI thread, arrivals and removals with their
// roles, the notification mask, the order of many arrivals, a probe that waits for the
// worker holding the same bridge, and queries that succeed or fail.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "enum_device.h"
#include "qquiry_device.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QTest>

#include <gtest/gtest.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#if !defined(_WIN32)
#include <fcntl.h>
#include <unistd.h>
#endif

#include "bridge/pg.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "platform/platform.h"
#include "simstation.h"
#include "testutil.h"

using testutil::LogCapture;

namespace {

// Upper bound in milliseconds for the waits on signals, threads and the bus. The waits end as soon
// as their condition holds, so the long limit costs time only in a run that fails.
constexpr int kWaitMs = 20000;

// Parses the JSON and, when that works, installs the station as the platform's bus, so it has to
// run before an enumerator is built. Bad JSON records a test failure with the parser's message and
// gives back a null pointer.
std::unique_ptr<station::SimStation> make_station(const std::string& json)
{
    QString error;
    auto st = station::SimStation::from_json(QByteArray::fromStdString(json), "enum.json", QString(), &error);
    // EXPECT rather than ASSERT, because gtest's ASSERT macros return without a value and cannot
    // be used in a function that returns one.
    EXPECT_TRUE(st) << error.toStdString();
    if (st)
        st->install();
    return st;
}

// Names of the enumerator's signals in the order they came.
struct Trace {
    explicit Trace(ENUM_DEVICE& e)
    {
        QObject::connect(&e, &ENUM_DEVICE::send_search_prepare, [this] { events.push_back("prepare"); });
        QObject::connect(&e, &ENUM_DEVICE::diskList_isReady, [this](Dlist::list*) { events.push_back("ready"); });
        QObject::connect(&e, &ENUM_DEVICE::send_Device_Arrival, [this](Dlist::DEVICE_INF d) {
            events.push_back("arrival");
            arrivals.push_back(d);
        });
        QObject::connect(&e, &ENUM_DEVICE::send_Device_Removal, [this](Dlist::DEVICE_INF d) {
            events.push_back("removal");
            removals.push_back(d);
        });
    }
    size_t count(const std::string& name) const
    {
        return static_cast<size_t>(std::count(events.begin(), events.end(), name));
    }
    bool wait_for(const std::string& name, size_t n)
    {
        QElapsedTimer t;
        t.start();
        while (count(name) < n && t.elapsed() < kWaitMs)
            QTest::qWait(5);
        return count(name) >= n;
    }
    std::vector<std::string> events;
    std::vector<Dlist::DEVICE_INF> arrivals;
    std::vector<Dlist::DEVICE_INF> removals;
};

std::string text_of(const Dlist::DEVICE_INF& d, int32_t role) { return d.userDataOr<std::string>(role, "<none>"); }

// What a query thread delivers, taken in the thread that emits it.
struct Delivered {
    explicit Delivered(qQuiry_device& q)
    {
        QObject::connect(
            &q, &qQuiry_device::Send_FlashInfo, &q,
            [this](QModelIndex index, FLASH_INF info) {
                std::lock_guard<std::mutex> lock(mutex);
                indexes.push_back(index);
                infos.push_back(info);
            },
            Qt::DirectConnection);
    }
    size_t count()
    {
        std::lock_guard<std::mutex> lock(mutex);
        return infos.size();
    }
    std::mutex mutex;
    std::vector<QModelIndex> indexes;
    std::vector<FLASH_INF> infos;
};

class EnumTest : public ::testing::Test {
protected:
    void SetUp() override { LogCapture::start(); }
    // The order matters: the enumerator works on the simulated bus, so it goes before the station
    // that owns that bus, and the backend is cleared last. Capture stops first, so what the
    // teardown logs is not collected.
    void TearDown() override
    {
        LogCapture::stop();
        enumerator.reset();
        station.reset();
        platform::set_backend(nullptr);
    }
    std::unique_ptr<station::SimStation> station;
    QStandardItemModel model;
    std::unique_ptr<ENUM_DEVICE> enumerator;
};

}  // namespace

TEST_F(EnumTest, SearchOnAnEmptySystemStillAnnouncesItsEmptyList)
{
    station = make_station(R"({ "controllers": [ { "ports": 2 } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, true, true, &model);
    Trace trace(*enumerator);
    QSignalSpy ready(enumerator.get(), &ENUM_DEVICE::diskList_isReady);
    enumerator->on_searchDevice_triggered();
    ASSERT_TRUE(trace.wait_for("ready", 1));
    EXPECT_EQ(trace.events, (std::vector<std::string>{"prepare", "ready"}));
    // The signal has to carry the address of the enumerator's own list, not that of a copy.
    EXPECT_EQ(ready.at(0).at(0).value<Dlist::list*>(), &enumerator->list());
    EXPECT_EQ(enumerator->list().size(), 0u);
    // With no bridge plugged in the tree still shows the bus itself: one row for the controller
    // with its root hub as first child.
    ASSERT_EQ(model.rowCount(), 1);
    EXPECT_EQ(model.item(0)->child(0)->text(), "Root Hub");
}

TEST_F(EnumTest, SearchRowsGoInOnTheGuiThreadAndSearchesFollowEachOther)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ],
        "bridges": [ { "at": "0:1" }, { "at": "0:2" }, { "at": "0:3" } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, true, true, &model);
    Trace trace(*enumerator);
    std::vector<QThread*> inserting;
    QObject::connect(&model, &QStandardItemModel::rowsInserted,
                     [&](const QModelIndex&, int, int) { inserting.push_back(QThread::currentThread()); });
    // The window clears its rows when a search starts.
    QObject::connect(enumerator.get(), &ENUM_DEVICE::send_search_prepare, [&] { model.clear(); });
    for (int i = 0; i < 3; ++i)
        enumerator->on_searchDevice_triggered();
    ASSERT_TRUE(trace.wait_for("ready", 3));
    EXPECT_EQ(trace.events, (std::vector<std::string>{"prepare", "ready", "prepare", "ready", "prepare", "ready"}));
    ASSERT_FALSE(inserting.empty());
    for (QThread* t : inserting)
        EXPECT_EQ(t, QThread::currentThread());
    Dlist::list& list = enumerator->list();
    ASSERT_EQ(list.size(), 3u);
    for (size_t i = 0; i < 3; ++i) {
        QModelIndex index;
        ASSERT_TRUE(list[i].userData(Dlist::ROLE_TREE_INDEX, &index));
        EXPECT_EQ(model.itemFromIndex(index)->text().toStdString(), text_of(list[i], Dlist::ROLE_NAME));
    }
}

TEST_F(EnumTest, ArrivalsAndRemovalsCarryTheirRolesAndSearchOnlyWhenAsked)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    // The mask is a set of bits: 1 for disk, 2 for CD-ROM and 4 for volume interfaces. The
    // starting value 3 is disk and CD-ROM together.
    EXPECT_EQ(enumerator->notifyMask(), 3u);
    EXPECT_FALSE(enumerator->autoSearch());
    Trace trace(*enumerator);

    sim::BridgeConfig c;
    c.uuid = 0x12345678;
    auto bridge = std::make_shared<sim::Bridge>(c);
    const int id = station->bus().plug({0, {1}}, bridge);
    ASSERT_GE(id, 0);
    ASSERT_TRUE(trace.wait_for("arrival", 1));
    // Something that must not happen cannot be waited for, so the event loop gets another 100 ms
    // in which an unwanted search would show itself.
    QTest::qWait(100);
    EXPECT_EQ(trace.events, (std::vector<std::string>{"arrival"})) << "no search with autoSearch off";
    // This refers to an element of a vector that may reallocate at the next arrival, so it must
    // not be used after the second bridge is plugged in below.
    const Dlist::DEVICE_INF& a = trace.arrivals[0];
    const std::string path = station->bus().path_of(id);
    EXPECT_EQ(text_of(a, Dlist::ROLE_DRIVE_PATH), path);
    EXPECT_EQ(a.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 1u);
    const std::string iface = text_of(a, Dlist::ROLE_INTERFACE_PATH);
    EXPECT_NE(iface.find("simusb#disk#b" + std::to_string(id)), std::string::npos) << iface;
    // Lower-casing the path must change nothing, which means that the record carries the interface
    // path already in lower case.
    EXPECT_EQ(iface, QString::fromStdString(iface).toLower().toStdString());
    EXPECT_EQ(text_of(a, Dlist::ROLE_NAME), "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(a.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0), 0x12345678u);
    EXPECT_NE(a.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0), 0u);
    int32_t type = 0;
    // The bus picks the drive number, so the expected value is parsed from the path instead of
    // being written down here.
    EXPECT_EQ(a.userDataOr<int32_t>(Dlist::ROLE_DRIVE_NUMBER, -9), parse_drive_path(path, &type));
    EXPECT_FALSE(text_of(a, Dlist::ROLE_INSTANCE).empty());
    EXPECT_FALSE(a.hasUserData(Dlist::ROLE_IC)) << "arrivals are probed without chip identification";
    // The probe had to open the device to read its name; the record is handed over with that
    // handle closed again.
    EXPECT_TRUE(a.is_invalid());

    station->bus().unplug(id);
    ASSERT_TRUE(trace.wait_for("removal", 1));
    const Dlist::DEVICE_INF& r = trace.removals[0];
    // A removed device can no longer be asked anything. The drive path role is present but empty,
    // the interface kind survives, and the identity roles checked below are absent altogether.
    EXPECT_EQ(text_of(r, Dlist::ROLE_DRIVE_PATH), "");
    EXPECT_EQ(r.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 1u);
    for (int32_t role : {Dlist::ROLE_NAME, Dlist::ROLE_TRACK_ID, Dlist::ROLE_IC_UUID, Dlist::ROLE_DRIVE_NUMBER})
        EXPECT_FALSE(r.hasUserData(role)) << role;

    // A USB disk of another make arrives without identity.
    sim::BridgeConfig foreign;
    // This revision is enough for the probe not to take the bridge as one of its own. The arrival
    // is still reported with its drive path, but without name, track id, uuid and drive number.
    foreign.revision = "8.07";
    ASSERT_GE(station->bus().plug({0, {2}}, std::make_shared<sim::Bridge>(foreign)), 0);
    ASSERT_TRUE(trace.wait_for("arrival", 2));
    const Dlist::DEVICE_INF& f = trace.arrivals[1];
    EXPECT_FALSE(text_of(f, Dlist::ROLE_DRIVE_PATH).empty());
    for (int32_t role : {Dlist::ROLE_NAME, Dlist::ROLE_TRACK_ID, Dlist::ROLE_IC_UUID, Dlist::ROLE_DRIVE_NUMBER})
        EXPECT_FALSE(f.hasUserData(role)) << role;
    EXPECT_EQ(trace.count("prepare"), 0u);
}

TEST_F(EnumTest, WithAutoSearchEveryInterfaceMessageStartsASearch)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, true, true, &model);
    Trace trace(*enumerator);
    enumerator->on_autoSearch_setEnabled(true);
    platform::SimUnitOptions units;
    // A bridge with a disk and a CD-ROM unit announces two interfaces. One plug therefore gives
    // two arrivals and two searches, while the list ends with a single record for the one bridge.
    units.cdrom_unit = true;
    ASSERT_GE(station->bus().plug({0, {3}}, std::make_shared<sim::Bridge>(), units), 0);
    ASSERT_TRUE(trace.wait_for("ready", 2));
    QTest::qWait(100);
    EXPECT_EQ(trace.count("arrival"), 2u);
    EXPECT_EQ(trace.count("prepare"), 2u);
    EXPECT_EQ(trace.count("ready"), 2u);
    // Each search is announced when it starts and finished before the next starts.
    std::vector<std::string> searches;
    // Arrivals may fall before, between or during the searches, so they are filtered out before
    // the order of prepare and ready is compared.
    for (const std::string& e : trace.events)
        if (e != "arrival")
            searches.push_back(e);
    EXPECT_EQ(searches, (std::vector<std::string>{"prepare", "ready", "prepare", "ready"}));
    EXPECT_EQ(trace.arrivals[0].userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 1u);
    EXPECT_EQ(trace.arrivals[1].userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 2u);
    EXPECT_EQ(enumerator->list().size(), 1u);
}

TEST_F(EnumTest, ManyArrivalsComeOutInTheirOrderWithTheirOwnRecords)
{
    station = make_station(R"({ "controllers": [ { "ports": 16 } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    Trace trace(*enumerator);
    std::vector<int> ids;
    for (uint32_t p = 1; p <= 16; ++p) {
        sim::BridgeConfig c;
        // Each bridge gets its own uuid so that mixed-up records are noticed. Port 1 has 0x101 and
        // port 16 has 0x110, which is 0x101 + i for the record at index i.
        c.uuid = 0x100 + p;
        ids.push_back(station->bus().plug({0, {p}}, std::make_shared<sim::Bridge>(c)));
    }
    ASSERT_TRUE(trace.wait_for("arrival", 16));
    for (size_t i = 0; i < 16; ++i) {
        const Dlist::DEVICE_INF& a = trace.arrivals[i];
        // The closing "#" is part of the search text; without it the id 1 would also match a path
        // that contains "#b10".
        EXPECT_NE(text_of(a, Dlist::ROLE_INTERFACE_PATH).find("#b" + std::to_string(ids[i]) + "#"), std::string::npos);
        EXPECT_EQ(text_of(a, Dlist::ROLE_DRIVE_PATH), station->bus().path_of(ids[i]));
        EXPECT_EQ(a.userDataOr<uint32_t>(Dlist::ROLE_IC_UUID, 0), 0x101u + i);
    }
}

TEST_F(EnumTest, DestroyedWhileSearchingItWaitsForTheSearch)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ], "timing": true,
        "bridges": [ { "at": "0:1" }, { "at": "0:2" } ] })");
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, true, true, &model);
    enumerator->on_searchDevice_triggered();
    // Destroys the enumerator right after the request, while the search may be under way. The
    // worker uses the enumerator's list, so the destructor must not return before the worker is
    // done.
    enumerator.reset();
    // The test body runs no event loop after the request, so no row meant for the GUI thread may
    // have reached the model.
    EXPECT_EQ(model.rowCount(), 0);
}

namespace {

// A bus whose device-change events the test writes itself; like the real sources it
// reports only the kinds asked for, and it wakes its reader the way the system's source
// does: through a descriptor on Linux, through the wake-up callback on Windows.
class ScriptedBus : public platform::SimUsbBus {
public:
    struct State {
        std::mutex m;
        std::deque<platform::DeviceChange> items;
        uint32_t kinds = 3;
        uint32_t error = 0;  // what registration_error() answers
        // The two ends of a pipe: fds[0] is what the reader watches, fds[1] is where push() writes
        // its wake-up byte. Both stay unused on Windows.
        int fds[2] = {-1, -1};
        std::function<void()> wake;
    };
    class Source : public platform::DeviceChangeSource {
    public:
        explicit Source(std::shared_ptr<State> s) : s_(std::move(s)) {}
#if defined(_WIN32)
        int descriptor() const override { return -1; }
        bool set_wakeup(std::function<void()> wake) override
        {
            std::lock_guard<std::mutex> l(s_->m);
            s_->wake = std::move(wake);
            if (s_->wake && !s_->items.empty())
                s_->wake();
            return true;
        }
#else
        int descriptor() const override { return s_->fds[0]; }
#endif
        void set_kinds(uint32_t kinds) override
        {
            std::lock_guard<std::mutex> l(s_->m);
            s_->kinds = kinds;
        }
        uint32_t kinds() const override
        {
            std::lock_guard<std::mutex> l(s_->m);
            return s_->kinds;
        }
        uint32_t registration_error() const override
        {
            std::lock_guard<std::mutex> l(s_->m);
            return s_->error;
        }
        bool read(platform::DeviceChange* c) override
        {
            std::lock_guard<std::mutex> l(s_->m);
#if !defined(_WIN32)
            char buf[64];
            while (::read(s_->fds[0], buf, sizeof buf) > 0) {}
#endif
            while (!s_->items.empty()) {
                platform::DeviceChange front = s_->items.front();
                s_->items.pop_front();
                if (front.kind & s_->kinds) {
                    *c = front;
                    return true;
                }
            }
            return false;
        }

    private:
        // Shared ownership keeps the mutex and the queue alive for a source that outlasts its bus.
        // A bus local to a test body is destroyed before TearDown resets the enumerator.
        std::shared_ptr<State> s_;
    };

    ScriptedBus()
    {
        state = std::make_shared<State>();
#if !defined(_WIN32)
        EXPECT_EQ(pipe2(state->fds, O_NONBLOCK | O_CLOEXEC), 0);
#endif
    }
    ~ScriptedBus() override
    {
#if !defined(_WIN32)
        ::close(state->fds[0]);
        ::close(state->fds[1]);
#endif
    }
    uint32_t open_device_changes(std::unique_ptr<platform::DeviceChangeSource>* source) override
    {
        source->reset(new Source(state));
        return 0;
    }
    void push(platform::DeviceChange::Action action, uint32_t kind, const std::string& path)
    {
#if defined(_WIN32)
        std::lock_guard<std::mutex> l(state->m);
        state->items.push_back({action, kind, path});
        if (state->wake)
            state->wake();
#else
        {
            std::lock_guard<std::mutex> l(state->m);
            state->items.push_back({action, kind, path});
        }
        // The byte follows the item, so a woken reader finds the change in the queue. If a reader
        // already under way takes the item first, the late byte merely causes a read that returns
        // false.
        EXPECT_EQ(::write(state->fds[1], "x", 1), 1);
#endif
    }
    std::shared_ptr<State> state;
};

}  // namespace

TEST_F(EnumTest, VolumeEventsComeOnlyWhileAskedForAndStoppingNeverStarts)
{
    ScriptedBus bus;
    // The backend has to be set before the enumerator is built, so that the enumerator opens its
    // device changes on this bus.
    platform::set_backend(&bus);
    bus.add_controller("c", 2);
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    Trace trace(*enumerator);
    using A = platform::DeviceChange;
    // The volume event goes in ahead of the two wanted ones. Once both of those have arrived it
    // has been read and dropped, so its absence is not a matter of timing.
    bus.push(A::kArrival, 4, "\\\\?\\SIMUSB#VOLUME#B1#1");
    bus.push(A::kArrival, 1, "\\\\?\\SIMUSB#DISK#B9#9");
    bus.push(A::kArrival, 2, "\\\\?\\SIMUSB#CDROM#B9#9");
    ASSERT_TRUE(trace.wait_for("arrival", 2));
    QTest::qWait(100);
    ASSERT_EQ(trace.arrivals.size(), 2u);
    EXPECT_EQ(trace.arrivals[0].userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 1u);
    EXPECT_EQ(text_of(trace.arrivals[0], Dlist::ROLE_INTERFACE_PATH), "\\\\?\\simusb#disk#b9#9");
    EXPECT_EQ(text_of(trace.arrivals[0], Dlist::ROLE_DRIVE_PATH), "") << "an interface that is not there";
    EXPECT_EQ(trace.arrivals[1].userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 2u);

    enumerator->start_device_notify(DEVNOTIFY_VOLUME);
    // Starting a kind adds its bit to those already on: 3 | 4 = 7.
    EXPECT_EQ(enumerator->notifyMask(), 7u);
    bus.push(A::kArrival, 4, "\\\\?\\SIMUSB#VOLUME#B1#1");
    ASSERT_TRUE(trace.wait_for("arrival", 3));
    EXPECT_EQ(trace.arrivals[2].userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), 4u);

    enumerator->stop_device_notify(DEVNOTIFY_VOLUME);
    EXPECT_EQ(enumerator->notifyMask(), 3u);
    // The second stop finds the bit already clear. Toggling it instead of clearing it would turn 3
    // back into 7.
    enumerator->stop_device_notify(DEVNOTIFY_VOLUME);
    EXPECT_EQ(enumerator->notifyMask(), 3u) << "stopping a kind that is off must not start it";
    bus.push(A::kArrival, 4, "\\\\?\\SIMUSB#VOLUME#B1#1");
    // The removal serves as an end marker: when it comes through, the volume arrival queued before
    // it has been passed over, and the arrival count must still be 3.
    bus.push(A::kRemoval, 1, "\\\\?\\SIMUSB#DISK#B9#9");
    ASSERT_TRUE(trace.wait_for("removal", 1));
    QTest::qWait(50);
    EXPECT_EQ(trace.count("arrival"), 3u);
}

// A class the system would not unregister is logged with the system's reason; stopping
// still takes it out of the mask and the kinds asked of the source.
TEST_F(EnumTest, FailedUnregistrationIsLogged)
{
    ScriptedBus bus;
    platform::set_backend(&bus);
    bus.add_controller("c", 2);
    // Reads what the enumerator asked of the source, as opposed to notifyMask(), which is the
    // enumerator's own record. The test checks that both change together.
    const auto kinds = [&] {
        std::lock_guard<std::mutex> l(bus.state->m);
        return bus.state->kinds;
    };
    const auto fail_with = [&](uint32_t error) {
        std::lock_guard<std::mutex> l(bus.state->m);
        bus.state->error = error;
    };
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    enumerator->start_device_notify(DEVNOTIFY_VOLUME);
    ASSERT_EQ(kinds(), 7u);
    // Drops whatever was logged while starting, so that the counts below cover the stop alone.
    LogCapture::clear();
    fail_with(5);  // ERROR_ACCESS_DENIED
    enumerator->stop_device_notify(DEVNOTIFY_VOLUME);
    EXPECT_EQ(kinds(), 3u);
    EXPECT_EQ(enumerator->notifyMask(), 3u);
    EXPECT_EQ(LogCapture::count("UnregisterDeviceNotification fail. ("), 1u);
    EXPECT_EQ(LogCapture::count("qDevNotifyPrivateWidget::unregister_device_notification"), 1u);

    fail_with(0);
    enumerator->start_device_notify(DEVNOTIFY_VOLUME);
    enumerator->stop_device_notify(DEVNOTIFY_VOLUME);
    EXPECT_EQ(kinds(), 3u);
    // The count is still the 1 from the failed stop, so the second start and stop added no line.
    EXPECT_EQ(LogCapture::count("UnregisterDeviceNotification fail."), 1u) << "a clean unregistration logs nothing";
}

TEST_F(EnumTest, AnArrivalProbeWaitsForTheWorkerThatHoldsTheSameBridge)
{
    ScriptedBus bus;
    platform::set_backend(&bus);
    bus.add_controller("c", 2);
    platform::SimUnitOptions units;
    units.cdrom_unit = true;
    auto bridge = std::make_shared<sim::Bridge>();
    const int id = bus.plug({0, {1}}, bridge, units);
    ASSERT_GE(id, 0);
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    Trace trace(*enumerator);

    // A worker drives the bridge through its CD-ROM unit.
    Dlist::DEVICE_INF held;
    held.setUserData(Dlist::ROLE_DRIVE_PATH, bus.cdrom_path_of(id));
    std::atomic<bool> holding{false};
    std::atomic<size_t> commands_while_held{0};
    bridge->clear_transcript();
    std::thread worker([&] {
        held.open_fd();
        ASSERT_FALSE(held.is_invalid());
        holding = true;
        SptiUsb usb;
        for (int i = 0; i < 5; ++i) {
            std::string name;
            usb.get_device_str(held, &name);
            std::this_thread::sleep_for(std::chrono::milliseconds(40));
        }
        commands_while_held = bridge->transcript().size();
        held.close_fd();
    });
    while (!holding)
        std::this_thread::yield();
    // Meanwhile its disk unit arrives (again).
    bus.push(platform::DeviceChange::kArrival, 1,
             "\\\\?\\simusb#disk#b" + std::to_string(id) + "#" + std::to_string(bus.number_of(id)));
    const bool arrived = trace.wait_for("arrival", 1);
    worker.join();
    ASSERT_TRUE(arrived);
    EXPECT_EQ(commands_while_held, 5u) << "the probe's commands came between the worker's";
    for (size_t i = 0; i < 5; ++i)
        EXPECT_EQ(bridge->transcript()[i].opcode(), SCSI_INQUIRY);
    EXPECT_GT(bridge->transcript().size(), 5u);
    EXPECT_EQ(text_of(trace.arrivals[0], Dlist::ROLE_NAME), "SIMBRDG USB3 NVME BRIDGE");
}

TEST_F(EnumTest, AnArrivalOfAHeldBridgeKeepsNoOtherBridgeWaiting)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "name": "held", "at": "0:1", "units": { "disk": true, "cdrom": true }, "restart_delay_ms": 50 },
        { "name": "other", "at": "0:2", "restart_delay_ms": 50 } ] })");
    ASSERT_TRUE(station);
    platform::SimUsbBus& bus = station->bus();
    const int held_id = station->find("held")->id;
    const int other_id = station->find("other")->id;
    const std::string held_path = bus.path_of(held_id);
    const std::string other_path = bus.path_of(other_id);
    ASSERT_FALSE(held_path.empty());
    enumerator = std::make_unique<ENUM_DEVICE>(nullptr, false, true, nullptr);
    Trace trace(*enumerator);

    // A worker restarts its bridge through the record it holds and holds on (the CD-ROM
    // unit of a bridge being written arrives late); it lets go when told, or at the latest
    // after a time far longer than the other bridge needs to come back.
    std::mutex m;
    std::condition_variable cv;
    // These flags are guarded by m. holding tells the test that the worker has the bridge, release
    // asks it to let go, and released says that it is about to.
    bool holding = false, release = false, released = false;
    Dlist::DEVICE_INF held;
    held.setUserData(Dlist::ROLE_DRIVE_PATH, held_path);
    std::thread worker([&] {
        held.open_fd();
        if (!held.is_invalid())
            SptiUpdate().fw_restart(held, 0, 0);
        std::unique_lock<std::mutex> lock(m);
        // The restart may cost the record its handle while the thread still holds the bridge, so
        // either of the two counts as holding.
        holding = !held.is_invalid() || held.held_by_current_thread();
        cv.notify_all();
        cv.wait_for(lock, std::chrono::milliseconds(kWaitMs), [&] { return release; });
        // Set under the lock and before close_fd(). As long as the test reads it as false, the
        // worker has not yet given up the bridge.
        released = true;
        lock.unlock();
        held.close_fd();
    });
    // May be called more than once; the test calls it and so does the cleanup below.
    auto let_go = [&] {
        {
            std::lock_guard<std::mutex> lock(m);
            release = true;
        }
        cv.notify_all();
    };
    // However the test ends, the worker lets go and is joined.
    struct Finally {
        // Declared after the mutex, the condition variable, the record and the thread, so it is
        // destroyed before them and the worker never works on dead objects. The joinable() check
        // covers the normal path, where the thread has already been joined.
        std::function<void()> run;
        ~Finally() { run(); }
    } finally{[&] {
        let_go();
        if (worker.joinable())
            worker.join();
    }};
    {
        std::unique_lock<std::mutex> lock(m);
        // Waiting for released as well lets a worker that failed to open its bridge end the wait
        // with a failed assertion instead of a hang. The inner scope frees m before the cleanup
        // needs it.
        cv.wait(lock, [&] { return holding || released; });
        ASSERT_TRUE(holding);
    }
    auto wait_until = [](const std::function<bool()>& done) {
        QElapsedTimer t;
        t.start();
        while (!done() && t.elapsed() < kWaitMs)
            QTest::qWait(5);
        return done();
    };
    // The held bridge is back: its arrivals are on their way and their probes wait for
    // the worker.
    std::string held_back;
    const bool back = wait_until([&] {
        held_back = bus.path_of(held_id);
        // The path is empty while the bridge is off the bus and differs from the old one once it
        // is back. Checking for a non-empty path alone would also accept the time before the
        // restart.
        return !held_back.empty() && held_back != held_path;
    });
    ASSERT_TRUE(back);
    const std::string held_cdrom = bus.cdrom_path_of(held_id);

    // Now the other bridge restarts and comes back.
    {
        Dlist::DEVICE_INF other;
        other.setUserData(Dlist::ROLE_DRIVE_PATH, other_path);
        other.open_fd();
        EXPECT_FALSE(other.is_invalid());
        EXPECT_EQ(SptiUpdate().fw_restart(other, 0, 0), 0);
        other.close_fd();
    }
    // Finds an arrival by drive path and gives its position, or -1. Positions can be compared to
    // tell which of two arrivals came first.
    auto index_of_arrival = [&](const std::string& path) {
        for (size_t i = 0; i < trace.arrivals.size(); ++i)
            if (text_of(trace.arrivals[i], Dlist::ROLE_DRIVE_PATH) == path)
                return static_cast<int>(i);
        return -1;
    };
    std::string other_back;
    const bool other_arrived = wait_until([&] {
        other_back = bus.path_of(other_id);
        return !other_back.empty() && other_back != other_path && index_of_arrival(other_back) >= 0;
    });
    // Taken before let_go(). Read any later, released could be true simply because the test itself
    // had ended the hold.
    bool held_meanwhile = false;
    {
        std::lock_guard<std::mutex> lock(m);
        held_meanwhile = !released;
    }
    let_go();
    // The held bridge's arrivals come once the worker has let go.
    const bool held_arrived =
        wait_until([&] { return index_of_arrival(held_back) >= 0 && index_of_arrival(held_cdrom) >= 0; });
    // From here on a failed ASSERT may return at once, since the worker has already ended.
    worker.join();

    ASSERT_TRUE(other_arrived);
    EXPECT_TRUE(held_meanwhile) << "the other bridge's arrival waited for the held bridge";
    ASSERT_TRUE(held_arrived);
    const int other_at = index_of_arrival(other_back);
    const int disk_at = index_of_arrival(held_back);
    const int cdrom_at = index_of_arrival(held_cdrom);
    EXPECT_LT(other_at, disk_at);
    // One bridge's units in the order they came, each probed once the hold was over.
    EXPECT_LT(disk_at, cdrom_at);
    EXPECT_EQ(text_of(trace.arrivals[disk_at], Dlist::ROLE_NAME), "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(text_of(trace.arrivals[cdrom_at], Dlist::ROLE_NAME), "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(text_of(trace.arrivals[other_at], Dlist::ROLE_NAME), "SIMBRDG USB3 NVME BRIDGE");
    // One for the other bridge's disk and two for the held bridge's disk and CD-ROM; none of them
    // is reported twice.
    EXPECT_EQ(trace.arrivals.size(), 3u);
}

// --- the device query ---

TEST_F(EnumTest, AQueryReadsEverythingAndEmitsOnce)
{
    station = make_station(R"({ "controllers": [ { "ports": 2 } ], "bridges": [ { "at": "0:1",
        "firmware": { "version": "1.4.2", "build_date": "2024.03.18" }, "link_speed": "10 Gbps",
        "param_page": { "cfg_text": "VID = 0x1234\nSERIAL = \"SN+0042\"\n" } } ] })");
    Dlist::list list;
    enum_context ctx;
    ctx.list = &list;
    enum_usb_devices(ctx);
    ASSERT_EQ(list.size(), 1u);

    qQuiry_device query;
    // The query works on the record in the list through this pointer. It has to be set before
    // start(), and the list must stay unchanged until the thread has ended.
    query.device = &list[0];
    Delivered delivered(query);
    query.start();
    ASSERT_TRUE(query.wait(kWaitMs));
    ASSERT_EQ(delivered.count(), 1u);
    const FLASH_INF info = delivered.infos[0];
    EXPECT_EQ(info.dev_name, "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(info.fw_ver, "1.4.2");
    EXPECT_EQ(info.fw_date, "2024.03.18");
    EXPECT_EQ(info.ic_model, "QX5850-RB-GR");
    EXPECT_EQ(info.pkg_type, "PCIE/SATA SD");
    EXPECT_EQ(info.usb_speed, "10 Gbps");
    EXPECT_EQ(info.boot_mode, "Flash");
    EXPECT_EQ(info.force_usb2, "false");
    EXPECT_EQ(info.uuid, "n/a");
    // The page holds "SN+0042"; the "+" does not appear in the decoded serial.
    EXPECT_EQ(info.get_param_text(PG_TAG_SERIAL), "SN0042");
    EXPECT_EQ(info.get_param_text(PG_TAG_VID), "0x1234");
    EXPECT_EQ(info.drive_letter, "n/a");
    EXPECT_EQ(info.fs_name, L"n/a");
    EXPECT_EQ(info.part_style, L"n/a");
    EXPECT_EQ(info.vol_label, L"n/a");
    EXPECT_TRUE(list[0].is_invalid()) << "the query gives the device back";
    EXPECT_TRUE(LogCapture::lines().empty());
}

TEST_F(EnumTest, AFailedQueryStillEmitsOnceWithNaTexts)
{
    station = make_station(R"({ "controllers": [ { "ports": 3 } ], "bridges": [
        { "at": "0:1", "faults": [ { "opcode": "inquiry", "kind": "status", "times": "always" } ] },
        { "at": "0:2", "faults": [ { "opcode": "read", "sub": "0x92", "times": "always" } ] } ] })");
    Dlist::list list;
    enum_context ctx;
    ctx.list = &list;
    ctx.read_ic = false;
    enum_usb_devices(ctx);
    ASSERT_EQ(list.size(), 2u);
    Dlist::DEVICE_INF gone;
    gone.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("\\\\.\\PHYSICALDRIVE77"));
    LogCapture::clear();

    Dlist::DLIST_SEL sel{&list[0], &list[1], &gone};
    const std::vector<FLASH_INF> infos = query_devices(sel);
    ASSERT_EQ(infos.size(), 3u);
    // First step fails: nothing read.
    for (const FLASH_INF* info : {&infos[0], &infos[2]}) {
        EXPECT_EQ(info->dev_name, "");
        for (const std::string* t : {&info->fw_ver, &info->fw_date, &info->ic_model, &info->pkg_type, &info->usb_speed,
                                     &info->boot_mode, &info->force_usb2, &info->drive_letter})
            EXPECT_EQ(*t, "n/a");
        EXPECT_EQ(info->get_param_text(PG_TAG_SERIAL), "n/a");
    }
    // The conf page cannot be read: what came before it stays.
    EXPECT_EQ(infos[1].dev_name, "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_EQ(infos[1].boot_mode, "Flash");
    EXPECT_EQ(infos[1].force_usb2, "false");
    EXPECT_EQ(infos[1].get_param_text(PG_TAG_VID), "n/a");
    EXPECT_EQ(LogCapture::count("[CRITICAL]qQuiry_device::Quiry_Flash_Info"), 3u);
    for (const Dlist::DEVICE_INF* d : sel)
        EXPECT_TRUE(d->is_invalid());

    // As a thread it still delivers its record once.
    qQuiry_device thread;
    thread.device = &gone;
    Delivered delivered(thread);
    thread.start();
    ASSERT_TRUE(thread.wait(kWaitMs));
    ASSERT_EQ(delivered.count(), 1u);
    const FLASH_INF sent = delivered.infos[0];
    EXPECT_EQ(sent.dev_name, "");
    EXPECT_EQ(sent.fw_ver, "n/a");
    EXPECT_EQ(sent.drive_letter, "n/a");
    EXPECT_FALSE(delivered.indexes[0].isValid());

    // Each failing step answers with its status.
    qQuiry_device q;
    FLASH_INF info;
    q.device = &list[1];
    EXPECT_NE(q.Quiry_Flash_Info(info), 0);
    q.device = &gone;
    EXPECT_EQ(q.Quiry_Flash_Info(info), -1);
}

TEST_F(EnumTest, AGarbageParameterPageIsDecodedAsFarAsItGoes)
{
    station = make_station(R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "at": "0:1", "param_page": { "garbage": 1 } }, { "at": "0:2", "param_page": { "garbage": 2 } },
        { "at": "0:3", "param_page": { "garbage": 3 } } ] })");
    Dlist::list list;
    enum_context ctx;
    ctx.list = &list;
    enum_usb_devices(ctx);
    ASSERT_EQ(list.size(), 3u);
    Dlist::DLIST_SEL all{&list[0], &list[1], &list[2]};
    for (const FLASH_INF& info : query_devices(all)) {
        EXPECT_EQ(info.dev_name, "SIMBRDG USB3 NVME BRIDGE");
        EXPECT_EQ(info.fw_ver, "1.0.0");
        // The number of parameters does not depend on what the page holds: all three garbage pages
        // give the same 51 entries.
        EXPECT_EQ(info.params.size(), 51u);
        EXPECT_EQ(info.force_usb2, "false") << "the query went on to the page";
    }
    // A page that can be read but makes no sense is not a failed query, so nothing is logged for
    // it.
    EXPECT_EQ(LogCapture::count("qQuiry_device::Quiry_Flash_Info"), 0u);
}

TEST_F(EnumTest, AQueryByTheHolderLeavesItsHandleOpen)
{
    station = make_station(R"({ "controllers": [ { "ports": 2 } ], "bridges": [ { "at": "0:1" } ] })");
    Dlist::DEVICE_INF dev;
    dev.setUserData(Dlist::ROLE_DRIVE_PATH, station->bus().path_of(station->bridges()[0].id));
    dev.open_fd();
    ASSERT_FALSE(dev.is_invalid());
    qQuiry_device q;
    FLASH_INF info;
    // The calling thread already has the device open, so the query has to use that handle and
    // leave it alone. A query that opens the device itself closes it again, as the tests above
    // check.
    q.Quiry_all_wrap(&dev, info);
    EXPECT_EQ(info.dev_name, "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_FALSE(dev.is_invalid());
    EXPECT_TRUE(dev.held_by_current_thread());
    // Closing succeeds, so the handle was still the holder's to give back.
    EXPECT_EQ(dev.close_fd(), 0);
}
