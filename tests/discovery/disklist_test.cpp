// Device records: typed roles, copies, the same-device rule, the record lock around the
// handle, the list, and the meta-types that carry records between threads.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "disklist.h"

#include <QCoreApplication>
#include <QObject>
#include <QStandardItem>
#include <QStandardItemModel>
#include <QThread>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "dhandle_p.h"
#include "bridge/icmodel.h"
#include "platform/platform.h"
#include "testutil.h"

using testutil::LogCapture;

namespace {

const char* const kPath = "\\\\.\\PHYSICALDRIVE3";

// Opens one known path, records opens and closes in order, and can refuse to close.
class FakeBackend : public platform::Backend {
public:
    uint32_t open_device(const std::string& path, platform::Handle* handle) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (path != kPath)
            return platform::kErrorFileNotFound;
        *handle = next++;
        open_handles.insert(*handle);
        events.push_back("open");
        return 0;
    }
    uint32_t close_device(platform::Handle handle) override
    {
        std::lock_guard<std::mutex> lock(mutex);
        events.push_back("close");
        if (close_fails)
            return platform::kErrorInvalidHandle;
        return open_handles.erase(handle) ? 0u : static_cast<uint32_t>(platform::kErrorInvalidHandle);
    }
    uint32_t adapter_properties(platform::Handle, platform::AdapterProperties*) override { return 0; }
    uint32_t execute_scsi(platform::Handle, const platform::ScsiCommand&, platform::ScsiOutcome*) override { return 0; }

    std::mutex mutex;
    bool close_fails = false;
    platform::Handle next = 0x40;
    std::set<platform::Handle> open_handles;
    std::vector<std::string> events;
};

class DeviceRecordTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::set_backend(&fake);
        LogCapture::start();
    }
    void TearDown() override
    {
        LogCapture::stop();
        platform::set_backend(nullptr);
    }
    Dlist::DEVICE_INF record_at(const std::string& path)
    {
        Dlist::DEVICE_INF r;
        r.setUserData(Dlist::ROLE_DRIVE_PATH, path);
        return r;
    }
    FakeBackend fake;
};

}  // namespace

TEST_F(DeviceRecordTest, RolesReadBackOnlyAsTheirOwnType)
{
    Dlist::DEVICE_INF r;
    std::string text = "untouched";
    EXPECT_FALSE(r.userData(Dlist::ROLE_DRIVE_PATH, &text));
    EXPECT_EQ(text, "untouched");
    EXPECT_TRUE(LogCapture::lines().empty()) << "an absent role is no failure";

    QStandardItemModel model;
    auto* item = new QStandardItem("row");
    model.appendRow(item);
    const std::vector<IC> table = chip_models();
    const IC chip = table[21];
    r.setUserData(Dlist::ROLE_DRIVE_PATH, std::string(kPath));
    r.setUserData(Dlist::ROLE_IC, chip);
    r.setUserData(Dlist::ROLE_TRACK_ID, uint32_t{0x1234});
    r.setUserData(Dlist::ROLE_DRIVE_NUMBER, int32_t{3});
    r.setUserData(Dlist::ROLE_TREE_INDEX, model.indexFromItem(item));
    r.setUserData(Dlist::ROLE_CELL_BASE, item);

    EXPECT_TRUE(r.userData(Dlist::ROLE_DRIVE_PATH, &text));
    EXPECT_EQ(text, kPath);
    IC back;
    ASSERT_TRUE(r.userData(Dlist::ROLE_IC, &back));
    EXPECT_EQ(back.model(), table[21].model());
    uint32_t track = 0;
    EXPECT_TRUE(r.userData(Dlist::ROLE_TRACK_ID, &track));
    EXPECT_EQ(track, 0x1234u);
    int32_t number = -1;
    EXPECT_TRUE(r.userData(Dlist::ROLE_DRIVE_NUMBER, &number));
    EXPECT_EQ(number, 3);
    QModelIndex index;
    EXPECT_TRUE(r.userData(Dlist::ROLE_TREE_INDEX, &index));
    EXPECT_EQ(index, model.indexFromItem(item));
    QStandardItem* cell = nullptr;
    EXPECT_TRUE(r.userData(Dlist::ROLE_CELL_BASE, &cell));
    EXPECT_EQ(cell, item);
    EXPECT_TRUE(LogCapture::lines().empty());

    // Another type is refused with one line naming the role; the output stays.
    const struct {
        int32_t role;
        std::function<bool()> read;
    } wrong[] = {
        {Dlist::ROLE_DRIVE_PATH,
         [&] {
             uint32_t v = 7;
             return r.userData(Dlist::ROLE_DRIVE_PATH, &v) || v != 7;
         }},
        {Dlist::ROLE_DRIVE_NUMBER,
         [&] {
             uint32_t v = 7;
             return r.userData(Dlist::ROLE_DRIVE_NUMBER, &v) || v != 7;
         }},
        {Dlist::ROLE_TRACK_ID,
         [&] {
             int32_t v = 7;
             return r.userData(Dlist::ROLE_TRACK_ID, &v) || v != 7;
         }},
        {Dlist::ROLE_IC,
         [&] {
             std::string v;
             return r.userData(Dlist::ROLE_IC, &v);
         }},
    };
    for (const auto& w : wrong) {
        LogCapture::clear();
        EXPECT_FALSE(w.read()) << w.role;
        const auto lines = LogCapture::lines();
        ASSERT_EQ(lines.size(), 1u) << w.role;
        EXPECT_NE(lines[0].find("[CRITICAL]Dlist::DEVICE_INF::userData"), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("Role is " + std::to_string(w.role) + ". "), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("any_cast"), std::string::npos) << lines[0];
    }
}

TEST_F(DeviceRecordTest, CopiesCarryRolesAndRawHandleButNotTheLock)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    r.setUserData(Dlist::ROLE_NAME, std::string("SIMBRDG USB3 NVME BRIDGE"));
    r.open_fd();
    ASSERT_FALSE(r.is_invalid());

    Dlist::DEVICE_INF copy(r);
    EXPECT_EQ(copy.d_func()->fd, r.d_func()->fd);
    EXPECT_EQ(copy.userDataOr<std::string>(Dlist::ROLE_NAME, ""), "SIMBRDG USB3 NVME BRIDGE");
    EXPECT_FALSE(copy.held_by_current_thread());
    // The copy's close is ignored: it holds nothing, and the source keeps its handle.
    EXPECT_EQ(copy.close_fd(), 0);
    EXPECT_EQ(fake.open_handles.size(), 1u);

    Dlist::DEVICE_INF assigned;
    assigned.setUserData(Dlist::ROLE_TRACK_ID, uint32_t{9});
    assigned = r;
    EXPECT_FALSE(assigned.hasUserData(Dlist::ROLE_TRACK_ID));
    EXPECT_EQ(assigned.d_func()->fd, r.d_func()->fd);

    EXPECT_EQ(r.close_fd(), 0);
    EXPECT_TRUE(fake.open_handles.empty());
    copy.d_func()->fd = -1;
    assigned.d_func()->fd = -1;
}

TEST_F(DeviceRecordTest, CopyUserDataTakesTheListedRolesOrAll)
{
    Dlist::DEVICE_INF arrived = record_at("\\\\.\\PHYSICALDRIVE7");
    arrived.setUserData(Dlist::ROLE_TRACK_ID, uint32_t{0x55});
    arrived.setUserData(Dlist::ROLE_INTERFACE_KIND, uint32_t{1});

    Dlist::DEVICE_INF mine = record_at(kPath);
    mine.setUserData(Dlist::ROLE_TRACK_ID, uint32_t{0x77});
    mine.copyUserData(arrived, {Dlist::ROLE_DRIVE_PATH});
    EXPECT_EQ(mine.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, ""), "\\\\.\\PHYSICALDRIVE7");
    EXPECT_EQ(mine.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0), 0x77u);
    EXPECT_FALSE(mine.hasUserData(Dlist::ROLE_INTERFACE_KIND));

    // A role missing in the source arrives as an empty value.
    mine.copyUserData(arrived, {Dlist::ROLE_NAME});
    EXPECT_TRUE(mine.hasUserData(Dlist::ROLE_NAME));
    std::string name;
    EXPECT_FALSE(mine.userData(Dlist::ROLE_NAME, &name));

    Dlist::DEVICE_INF all;
    all.copyUserData(arrived);
    EXPECT_EQ(all.roles(), arrived.roles());
    EXPECT_EQ(all.userDataOr<uint32_t>(Dlist::ROLE_TRACK_ID, 0), 0x55u);
}

TEST(IsSameDevice, ByChipIdThenByTrackIdWithMissingRolesUnknown)
{
    const uint32_t none = 0xFFFFFFFFu;
    // -1 marks a role that is not set.
    const struct {
        int64_t uuid_a, track_a, uuid_b, track_b;
        bool same;
    } cases[] = {
        {0x11, 0x1, 0x11, 0x2, true},                              // equal chip ids win over different track ids
        {0x11, 0x5, 0x12, 0x5, false},                             // two chips, one track id drawn at the same moment
        {none, 0x5, none, 0x5, true},                              // no chip ids: the track id decides
        {none, 0x5, none, 0x6, false}, {none, 0, none, 0, false},  // no track id either
        {-1, -1, -1, -1, false},                                   // nothing known on either side
        {-1, 0x5, -1, 0x5, true},                                  // missing chip ids are unknown, not 0
        {-1, 0x5, -1, 0x6, false},     {-1, -1, 0, 0, false},      // missing is not the chip id 0
        {0, -1, 0, -1, true},                                      // the chip id 0 is a real one
        {0x11, -1, -1, -1, false},     {-1, 0, -1, -1, false},     // missing track id reads as 0
        {0x11, 0x5, -1, 0x5, true},    {0x11, 0x5, none, 0x5, true},  // one chip id unknown: the track id decides
    };
    for (const auto& c : cases) {
        Dlist::DEVICE_INF a, b;
        if (c.uuid_a >= 0)
            a.setUserData(Dlist::ROLE_IC_UUID, static_cast<uint32_t>(c.uuid_a));
        if (c.track_a >= 0)
            a.setUserData(Dlist::ROLE_TRACK_ID, static_cast<uint32_t>(c.track_a));
        if (c.uuid_b >= 0)
            b.setUserData(Dlist::ROLE_IC_UUID, static_cast<uint32_t>(c.uuid_b));
        if (c.track_b >= 0)
            b.setUserData(Dlist::ROLE_TRACK_ID, static_cast<uint32_t>(c.track_b));
        EXPECT_EQ(a.isSameDevice(b), c.same) << c.uuid_a << " " << c.track_a << " / " << c.uuid_b << " " << c.track_b;
        EXPECT_EQ(b.isSameDevice(a), c.same);
    }
}

TEST_F(DeviceRecordTest, OpenFdHoldsTheRecordUntilCloseFd)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    r.open_fd();
    ASSERT_FALSE(r.is_invalid());
    EXPECT_TRUE(r.held_by_current_thread());
    const platform::Handle fd = r.d_func()->fd;
    // Nested use by the holder: no second open.
    r.open_fd();
    EXPECT_EQ(r.d_func()->fd, fd);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open"}));

    EXPECT_EQ(r.close_fd(), 0);
    EXPECT_TRUE(r.is_invalid());
    EXPECT_FALSE(r.held_by_current_thread());
    // A second close holds nothing and does nothing.
    EXPECT_EQ(r.close_fd(), 0);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close"}));

    // A path that does not open leaves the lock free.
    Dlist::DEVICE_INF gone = record_at("\\\\.\\PHYSICALDRIVE9");
    gone.open_fd();
    EXPECT_TRUE(gone.is_invalid());
    EXPECT_FALSE(gone.held_by_current_thread());
    std::thread other([&] {
        gone.setUserData(Dlist::ROLE_DRIVE_PATH, std::string(kPath));
        gone.open_fd();
        EXPECT_FALSE(gone.is_invalid());
        EXPECT_EQ(gone.close_fd(), 0);
    });
    other.join();
    EXPECT_TRUE(fake.open_handles.empty());
}

TEST_F(DeviceRecordTest, AnotherThreadWaitsForTheHolderAndCannotCloseItsHandle)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    r.open_fd();
    ASSERT_FALSE(r.is_invalid());

    std::atomic<bool> closed_by_other{false};
    std::atomic<bool> waiter_opened{false};
    std::thread intruder([&] {
        // Not the holder: its close is ignored, and the handle stays open.
        closed_by_other = r.close_fd() != 0 || r.is_invalid();
    });
    intruder.join();
    EXPECT_FALSE(closed_by_other);
    EXPECT_FALSE(r.is_invalid());

    std::thread waiter([&] {
        r.open_fd();  // waits for the holder's close_fd
        waiter_opened = !r.is_invalid() && r.held_by_current_thread();
        r.close_fd();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(waiter_opened) << "the waiter got in while the record was held";
    EXPECT_EQ(r.close_fd(), 0);
    waiter.join();
    EXPECT_TRUE(waiter_opened);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close", "open", "close"}));
}

TEST_F(DeviceRecordTest, TwoRecordsOfOneDeviceNeverDriveItAtOnce)
{
    // The record a worker holds and the record of the same device's re-arrival.
    Dlist::DEVICE_INF held = record_at(kPath);
    Dlist::DEVICE_INF arrived = record_at(kPath);
    held.open_fd();
    ASSERT_FALSE(held.is_invalid());
    // The holder itself may open another record of its device (nested use).
    arrived.open_fd();
    EXPECT_FALSE(arrived.is_invalid());
    EXPECT_EQ(arrived.close_fd(), 0);

    std::atomic<bool> probed{false};
    std::thread probe([&] {
        arrived.open_fd();
        probed = !arrived.is_invalid();
        arrived.close_fd();
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(probed) << "a second record drove the device while the first was held";
    EXPECT_EQ(held.close_fd(), 0);
    probe.join();
    EXPECT_TRUE(probed);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "open", "close", "close", "open", "close"}));
}

TEST_F(DeviceRecordTest, OpenFdGivesUpAfterTenSecondsOfAnotherThreadsHold)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    std::mutex m;
    std::condition_variable cv;
    bool held = false, done = false;
    std::thread holder([&] {
        r.open_fd();
        {
            std::lock_guard<std::mutex> lock(m);
            held = true;
        }
        cv.notify_all();
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return done; });
        r.close_fd();
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
    }
    Dlist::DEVICE_INF* same = &r;
    const auto start = std::chrono::steady_clock::now();
    std::thread late([&] {
        same->open_fd();
        EXPECT_FALSE(same->held_by_current_thread());
    });
    late.join();
    EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(Dlist::OPEN_FD_WAIT_MS - 100));
    {
        std::lock_guard<std::mutex> lock(m);
        done = true;
    }
    cv.notify_all();
    holder.join();
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(DeviceRecordTest, AWaitForAnotherThreadsHoldIsToldBeforeItBegins)
{
    // The waiter opens the very record the holder holds (the record lock), or another
    // record of the same device (the device lock): either way it is told once, on its
    // own thread, while the holder still holds, and then gets in once the hold ends.
    for (const bool same_record : {true, false}) {
        SCOPED_TRACE(same_record ? "the same record" : "another record of the device");
        fake.events.clear();
        Dlist::DEVICE_INF held = record_at(kPath);
        Dlist::DEVICE_INF other = record_at(kPath);
        Dlist::DEVICE_INF& waited = same_record ? held : other;
        held.open_fd();
        ASSERT_FALSE(held.is_invalid());

        // No wait, no notice: the holder's nested use, and a device nobody holds.
        int told_here = 0;
        {
            Dlist::WaitNotice notice([&] { ++told_here; });
            other.open_fd();
            EXPECT_EQ(other.close_fd(), 0);
            Dlist::DEVICE_INF free_device = record_at("\\\\.\\PHYSICALDRIVE9");
            free_device.open_fd();
        }
        EXPECT_EQ(told_here, 0);

        std::mutex m;
        std::condition_variable cv;
        int told = 0;
        bool told_on_waiter = false, holder_held_when_told = false, got_in = false;
        std::thread waiter([&] {
            const std::thread::id me = std::this_thread::get_id();
            Dlist::WaitNotice outer([&] { ADD_FAILURE() << "the outer notice was told"; });
            Dlist::WaitNotice notice([&] {
                std::lock_guard<std::mutex> lock(m);
                ++told;
                told_on_waiter = std::this_thread::get_id() == me;
                std::lock_guard<std::mutex> handles(fake.mutex);
                holder_held_when_told = !fake.open_handles.empty();
                cv.notify_all();
            });
            waited.open_fd();
            std::lock_guard<std::mutex> lock(m);
            got_in = !waited.is_invalid() && waited.held_by_current_thread();
            waited.close_fd();
        });
        {
            std::unique_lock<std::mutex> lock(m);
            // Generous: the waiter gives up after ten seconds; the notice comes first.
            cv.wait_for(lock, std::chrono::seconds(30), [&] { return told > 0; });
            EXPECT_EQ(told, 1);
        }
        EXPECT_EQ(held.close_fd(), 0);
        waiter.join();
        EXPECT_EQ(told, 1);
        EXPECT_TRUE(told_on_waiter);
        EXPECT_TRUE(holder_held_when_told);
        EXPECT_TRUE(got_in);
        EXPECT_TRUE(fake.open_handles.empty());
    }
    // Outside every notice a wait tells nobody.
    Dlist::WaitNotice::tell();
}

TEST_F(DeviceRecordTest, AFailedCloseStillLetsGoOfTheRecord)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    r.open_fd();
    ASSERT_FALSE(r.is_invalid());
    fake.close_fails = true;
    EXPECT_EQ(r.close_fd(), -1);
    EXPECT_TRUE(r.is_invalid());
    EXPECT_FALSE(r.held_by_current_thread());
    fake.close_fails = false;
    // The next user gets in at once.
    std::thread next([&] {
        r.open_fd();
        EXPECT_FALSE(r.is_invalid());
        EXPECT_EQ(r.close_fd(), 0);
    });
    next.join();
    fake.open_handles.clear();
}

TEST_F(DeviceRecordTest, TheHolderReopensAfterItsHandleWentAway)
{
    // A restart closes the raw handle while the worker still holds the record.
    Dlist::DEVICE_INF r = record_at(kPath);
    r.open_fd();
    ASSERT_EQ(r.close(), 0);
    ASSERT_TRUE(r.held_by_current_thread());
    r.open_fd();
    EXPECT_FALSE(r.is_invalid());
    EXPECT_EQ(r.close_fd(), 0);
    EXPECT_FALSE(r.held_by_current_thread());
}

// --- The RAII hold -----------------------------------------------------------------------

TEST_F(DeviceRecordTest, AHoldOpensForItsScopeAndANestedHoldLeavesTheCloseToTheOuter)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    {
        Dlist::DeviceHold outer(r);
        ASSERT_TRUE(outer.ok());
        EXPECT_FALSE(outer.nested());
        EXPECT_TRUE(r.held_by_current_thread());
        const platform::Handle fd = r.d_func()->fd;
        {
            Dlist::DeviceHold inner(&r);
            EXPECT_TRUE(inner.ok());
            EXPECT_TRUE(inner.nested());
            EXPECT_EQ(r.d_func()->fd, fd);
            EXPECT_EQ(inner.release(), 0);
            EXPECT_FALSE(inner.ok());
        }
        // The inner hold's end closed nothing: the outer still drives the device.
        EXPECT_FALSE(r.is_invalid());
        EXPECT_TRUE(r.held_by_current_thread());
        EXPECT_EQ(fake.events, (std::vector<std::string>{"open"}));
    }
    EXPECT_TRUE(r.is_invalid());
    EXPECT_FALSE(r.held_by_current_thread());
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close"}));
    EXPECT_TRUE(fake.open_handles.empty());
}

TEST_F(DeviceRecordTest, AHoldWhoseOpenFailedHoldsAndClosesNothing)
{
    Dlist::DEVICE_INF gone = record_at("\\\\.\\PHYSICALDRIVE9");
    {
        Dlist::DeviceHold hold(gone);
        EXPECT_FALSE(hold.ok());
        EXPECT_FALSE(hold.nested());
        EXPECT_FALSE(gone.held_by_current_thread());
        EXPECT_EQ(hold.release(), 0);
        EXPECT_EQ(hold.release(), 0);
    }
    EXPECT_TRUE(fake.events.empty());
    // The record's lock is free: another thread gets it at once.
    gone.setUserData(Dlist::ROLE_DRIVE_PATH, std::string(kPath));
    bool ok = false;
    std::thread other([&] {
        Dlist::DeviceHold hold(gone);
        ok = hold.ok() && !hold.nested();
    });
    other.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close"}));
}

TEST_F(DeviceRecordTest, AHoldLetsGoOfTheRecordAfterARestartClosedItsHandle)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    Dlist::DeviceHold hold(r);
    ASSERT_TRUE(hold.ok());
    // A restart closes the raw handle while the hold still has the record.
    ASSERT_EQ(r.close(), 0);
    ASSERT_TRUE(r.is_invalid());
    ASSERT_TRUE(r.held_by_current_thread());
    EXPECT_EQ(hold.release(), 0);
    EXPECT_FALSE(r.held_by_current_thread());
    // Nobody waits for a record its holder has let go of.
    bool ok = false;
    std::thread next([&] {
        Dlist::DeviceHold again(r);
        ok = again.ok();
    });
    next.join();
    EXPECT_TRUE(ok);
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close", "open", "close"}));
}

TEST_F(DeviceRecordTest, ANestedHoldReopensAHandleThatWentAwayUnderTheHolder)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    Dlist::DeviceHold outer(r);
    ASSERT_TRUE(outer.ok());
    ASSERT_EQ(r.close(), 0);
    {
        Dlist::DeviceHold inner(r);
        EXPECT_TRUE(inner.nested());
        EXPECT_TRUE(inner.ok());
        EXPECT_FALSE(r.is_invalid());
    }
    // The outer hold closes the reopened handle and lets go.
    EXPECT_TRUE(r.held_by_current_thread());
    EXPECT_FALSE(r.is_invalid());
    EXPECT_EQ(outer.release(), 0);
    EXPECT_FALSE(r.held_by_current_thread());
    EXPECT_TRUE(fake.open_handles.empty());
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close", "open", "close"}));
}

TEST_F(DeviceRecordTest, AFailedCloseAtTheHoldsEndIsReportedAndStillLetsGo)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    Dlist::DeviceHold hold(r);
    ASSERT_TRUE(hold.ok());
    fake.close_fails = true;
    EXPECT_EQ(hold.release(), -1);
    EXPECT_FALSE(r.held_by_current_thread());
    EXPECT_TRUE(r.is_invalid());
    fake.open_handles.clear();
}

TEST_F(DeviceRecordTest, TwoThreadsHoldingOneRecordTakeTurns)
{
    Dlist::DEVICE_INF r = record_at(kPath);
    auto first = std::make_unique<Dlist::DeviceHold>(r);
    ASSERT_TRUE(first->ok());

    std::atomic<bool> started{false};
    std::atomic<bool> got_in{false};
    bool second_ok = false;
    bool second_nested = true;
    std::thread second([&] {
        started = true;
        Dlist::DeviceHold hold(r);  // waits for the first hold's end
        got_in = true;
        second_ok = hold.ok();
        second_nested = hold.nested();
    });
    while (!started)
        std::this_thread::yield();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    EXPECT_FALSE(got_in) << "the second thread got in while the record was held";
    // The second thread's hold is not the first's: the first still closes its own.
    EXPECT_TRUE(r.held_by_current_thread());
    first.reset();
    second.join();
    EXPECT_TRUE(second_ok);
    EXPECT_FALSE(second_nested);
    EXPECT_FALSE(r.held_by_current_thread());
    EXPECT_EQ(fake.events, (std::vector<std::string>{"open", "close", "open", "close"}));
    EXPECT_TRUE(fake.open_handles.empty());
}

TEST(DeviceList, PushBackCopiesAndClearEmptiesRecordsKeepTheirPlace)
{
    Dlist::list l;
    Dlist::DEVICE_INF r;
    r.setUserData(Dlist::ROLE_NAME, std::string("first"));
    l.push_back(r);
    Dlist::DEVICE_INF* first = &l.first();
    for (int i = 0; i < 100; ++i) {
        r.setUserData(Dlist::ROLE_DRIVE_NUMBER, int32_t{i});
        l.push_back(r);
    }
    EXPECT_EQ(l.size(), 101u);
    EXPECT_EQ(&l.first(), first);
    EXPECT_EQ(l[0].userDataOr<std::string>(Dlist::ROLE_NAME, ""), "first");
    EXPECT_EQ(l.last().userDataOr<int32_t>(Dlist::ROLE_DRIVE_NUMBER, -1), 99);
    r.setUserData(Dlist::ROLE_NAME, std::string("changed"));
    EXPECT_EQ(l[0].userDataOr<std::string>(Dlist::ROLE_NAME, ""), "first");
    l.clear();
    EXPECT_EQ(l.size(), 0u);
}

namespace {

class Sender : public QObject {
    Q_OBJECT
signals:
    void send_record(Dlist::DEVICE_INF dev);
    void send_selection(Dlist::DLIST_SEL sel);
    void send_list(Dlist::list* list);
    void send_info(FLASH_INF info);
};

}  // namespace

TEST(MetaTypes, RecordsSelectionsListsAndInfoCrossThreadsByName)
{
    Dlist::register_meta_types();
    for (const char* name : {"Dlist::DEVICE_INF", "Dlist::DLIST_SEL", "Dlist::list*", "FLASH_INF"})
        EXPECT_NE(QMetaType::type(name), QMetaType::UnknownType) << name;

    QThread thread;
    QObject receiver;
    receiver.moveToThread(&thread);
    thread.start();
    Sender sender;
    std::mutex m;
    std::condition_variable cv;
    int got = 0;
    Dlist::list list;
    Dlist::DEVICE_INF r;
    r.setUserData(Dlist::ROLE_NAME, std::string("dev"));
    list.push_back(r);
    std::string name_seen;
    Dlist::DEVICE_INF* selected_seen = nullptr;
    Dlist::list* list_seen = nullptr;
    std::string fw_seen;
    auto done = [&] {
        std::lock_guard<std::mutex> lock(m);
        ++got;
        cv.notify_all();
    };
    QObject::connect(
        &sender, &Sender::send_record, &receiver,
        [&](Dlist::DEVICE_INF d) {
            name_seen = d.userDataOr<std::string>(Dlist::ROLE_NAME, "");
            done();
        },
        Qt::QueuedConnection);
    QObject::connect(
        &sender, &Sender::send_selection, &receiver,
        [&](Dlist::DLIST_SEL s) {
            selected_seen = s.empty() ? nullptr : s[0];
            done();
        },
        Qt::QueuedConnection);
    QObject::connect(
        &sender, &Sender::send_list, &receiver,
        [&](Dlist::list* l) {
            list_seen = l;
            done();
        },
        Qt::QueuedConnection);
    QObject::connect(
        &sender, &Sender::send_info, &receiver,
        [&](FLASH_INF info) {
            fw_seen = info.fw_ver;
            done();
        },
        Qt::QueuedConnection);
    emit sender.send_record(r);
    emit sender.send_selection(Dlist::DLIST_SEL{&list[0]});
    emit sender.send_list(&list);
    FLASH_INF info;
    info.reset();
    info.fw_ver = "1.2.3";
    emit sender.send_info(info);
    {
        std::unique_lock<std::mutex> lock(m);
        EXPECT_TRUE(cv.wait_for(lock, std::chrono::seconds(10), [&] { return got == 4; }));
    }
    thread.quit();
    thread.wait();
    EXPECT_EQ(name_seen, "dev");
    EXPECT_EQ(selected_seen, &list[0]);
    EXPECT_EQ(list_seen, &list);
    EXPECT_EQ(fw_seen, "1.2.3");
}

#include "disklist_test.moc"
