// The replug waiter on its own: which arrival is the restarted unit of a wait, which of
// many waiting workers it wakes, an arrival that comes before the wait starts, arrivals
// nobody waits for, and closing. Drive paths are the platform's default forms (no backend
// installed).
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/platform.h"
#include "replugwaiter.h"
#include "testutil.h"

namespace {

using Clock = std::chrono::steady_clock;
using testutil::LogCapture;

constexpr uint32_t kNoUuid = 0xFFFFFFFFu;

Dlist::DEVICE_INF unit(const std::string& path, uint32_t uuid, uint32_t track = 0, uint32_t kind = 0)
{
    Dlist::DEVICE_INF r;
    if (!path.empty())
        r.setUserData(Dlist::ROLE_DRIVE_PATH, path);
    if (uuid != kNoUuid)
        r.setUserData(Dlist::ROLE_IC_UUID, uuid);
    if (track != 0)
        r.setUserData(Dlist::ROLE_TRACK_ID, track);
    if (kind != 0)
        r.setUserData(Dlist::ROLE_INTERFACE_KIND, kind);
    return r;
}

std::string disk(int n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }
std::string cdrom(int n) { return "\\\\.\\CDROM" + std::to_string(n); }

std::string path_of(const Dlist::DEVICE_INF& r)
{
    return r.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string());
}

// The path of the record a wait was handed; "" when it was handed none.
std::string path_of_wait(const std::optional<Dlist::DEVICE_INF>& arrived)
{
    return arrived ? path_of(*arrived) : std::string();
}

// A deadline already passed: the wait answers with what it holds, without waiting.
Clock::time_point passed() { return Clock::now(); }
// A deadline no correct test reaches; it only bounds a test that fails.
Clock::time_point far() { return Clock::now() + std::chrono::seconds(30); }

TEST(ReplugWaiterMatch, ArrivalsAreTheWaitedUnitByIdAndUnitKind)
{
    const uint32_t volume = platform::kInterfaceVolume;
    const uint32_t disk_kind = platform::kInterfaceDisk;
    const struct {
        const char* what;
        Dlist::DEVICE_INF arrived;
        Dlist::DEVICE_INF waited;
        bool unit;
        bool volume;
    } cases[] = {
        {"same unique id, disk back as a disk", unit(disk(7), 0x11), unit(disk(2), 0x11), true, false},
        {"another unique id", unit(disk(7), 0x12), unit(disk(2), 0x11), false, false},
        {"a disk waited for takes no CD-ROM unit", unit(cdrom(7), 0x11), unit(disk(2), 0x11), false, false},
        {"a CD-ROM waited for takes its disk", unit(disk(7), 0x11), unit(cdrom(2), 0x11), true, false},
        {"a CD-ROM waited for takes its CD-ROM", unit(cdrom(7), 0x11), unit(cdrom(2), 0x11), true, false},
        {"by track id without unique ids", unit(disk(7), kNoUuid, 0xAB), unit(disk(2), kNoUuid, 0xAB), true, false},
        {"neither id: no unit at all", unit(disk(7), kNoUuid), unit(disk(2), kNoUuid), false, false},
        {"an arrival without a path", unit("", 0x11), unit(disk(2), 0x11), false, false},
        {"its mounted volume, no disk", unit("/mnt/u7", 0x11, 0, volume), unit(disk(2), 0x11), false, true},
        {"another unit's volume", unit("/mnt/u7", 0x12, 0, volume), unit(disk(2), 0x11), false, false},
        {"a disk is no volume", unit(disk(7), 0x11, 0, disk_kind), unit(disk(2), 0x11), true, false},
        {"a volume without a path", unit("", 0x11, 0, volume), unit(disk(2), 0x11), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ReplugWaiter::same_unit(c.arrived, c.waited), c.unit) << c.what;
        EXPECT_EQ(ReplugWaiter::same_volume(c.arrived, c.waited), c.volume) << c.what;
    }
}

TEST(ReplugWaiter, RestartIsHandedToTheOneWorkerWaitingForItAmongSixteen)
{
    constexpr int kWorkers = 16;
    ReplugWaiter waiter;
    struct Outcome {
        std::atomic<bool> done{false};
        bool back = false;
        std::string path;
    };
    std::vector<Outcome> outcomes(kWorkers);
    std::vector<std::thread> workers;
    for (int i = 0; i < kWorkers; ++i) {
        workers.emplace_back([&waiter, &outcomes, i] {
            const Dlist::DEVICE_INF record = unit(disk(i + 1), 0x5A000000u + static_cast<uint32_t>(i));
            ReplugWaiter::Ticket ticket = waiter.arm(record, ReplugWaiter::same_unit);
            const std::optional<Dlist::DEVICE_INF> arrived = waiter.wait(ticket, far());
            Outcome& o = outcomes[static_cast<size_t>(i)];
            o.back = arrived.has_value();
            o.path = arrived ? path_of(*arrived) : std::string();
            o.done = true;
        });
    }
    const auto until = [](const std::function<bool()>& done) {
        const auto limit = far();
        while (!done() && Clock::now() < limit)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return done();
    };
    ASSERT_TRUE(until([&] { return waiter.armed() == kWorkers; }));

    // The bridges come back in another order than they were armed, each under a new path.
    std::vector<int> order;
    for (int i = 0; i < kWorkers; ++i)
        order.push_back((i * 7 + 3) % kWorkers);
    std::vector<bool> delivered(kWorkers, false);
    for (int i : order) {
        waiter.arrival(unit(disk(100 + i), 0x5A000000u + static_cast<uint32_t>(i)));
        delivered[static_cast<size_t>(i)] = true;
        ASSERT_TRUE(until([&] { return outcomes[static_cast<size_t>(i)].done.load(); })) << i;
        // No other wait has ended: the arrival woke its own worker and nobody else.
        for (int j = 0; j < kWorkers; ++j)
            EXPECT_EQ(outcomes[static_cast<size_t>(j)].done.load(), delivered[static_cast<size_t>(j)]) << i << " " << j;
    }
    for (std::thread& t : workers)
        t.join();
    for (int i = 0; i < kWorkers; ++i) {
        EXPECT_TRUE(outcomes[static_cast<size_t>(i)].back) << i;
        EXPECT_EQ(outcomes[static_cast<size_t>(i)].path, disk(100 + i)) << i;
    }
    EXPECT_EQ(waiter.armed(), 0) << "every ticket disarmed its wait as it went";
}

TEST(ReplugWaiter, AnArrivalBetweenArmingAndTheWaitIsKeptForIt)
{
    ReplugWaiter waiter;
    const ReplugWaiter::Ticket ticket = waiter.arm(unit(disk(2), 0x11), ReplugWaiter::same_unit);
    // The bridge is back before its worker starts to wait.
    waiter.arrival(unit(disk(9), 0x11));
    EXPECT_EQ(path_of_wait(waiter.wait(ticket, passed())), disk(9));
    // It is handed over once.
    EXPECT_FALSE(waiter.wait(ticket, passed()));

    // The wait stays armed: the next arrival of the unit (after an old one that overtook
    // the restart) reaches it too, matched against the path handed over last.
    waiter.arrival(unit(cdrom(10), 0x11));
    EXPECT_FALSE(waiter.wait(ticket, passed())) << "the unit is a disk now: its CD-ROM unit is not it";
    waiter.arrival(unit(disk(11), 0x11));
    EXPECT_EQ(path_of_wait(waiter.wait(ticket, passed())), disk(11));

    // Two arrivals before the wait: the first stands, as the unit's first return.
    waiter.arrival(unit(disk(12), 0x11));
    waiter.arrival(unit(disk(13), 0x11));
    EXPECT_EQ(path_of_wait(waiter.wait(ticket, passed())), disk(12));
    EXPECT_FALSE(waiter.wait(ticket, passed()));
}

TEST(ReplugWaiter, AnArrivalThatMatchesNoArmedWaitIsDroppedWithALogLine)
{
    LogCapture log;
    ReplugWaiter waiter;
    // With nothing armed an arrival is a plugged bridge, no restart: nothing to say.
    waiter.arrival(unit(disk(3), 0x22));
    EXPECT_TRUE(LogCapture::lines().empty());

    ReplugWaiter::Ticket ticket = waiter.arm(unit(disk(2), 0x11), ReplugWaiter::same_unit);
    waiter.arrival(unit(disk(3), 0x22));
    // The line an operator finds in the log when a bridge came back under an identity no
    // worker waits for; its source and words are pinned as the log's readers know them.
    EXPECT_EQ(LogCapture::count("[WARNING]ReplugWaiter::arrival"), 1u);
    EXPECT_EQ(LogCapture::count(disk(3) + " (unique id 0x00000022, track id 0x00000000) matches no restart waited for; "
                                          "the arrival is dropped."),
              1u);
    EXPECT_FALSE(waiter.wait(ticket, passed())) << "another bridge's arrival ended the wait";

    // A disarmed wait takes nothing more, and the arrival is not kept for a later one.
    ticket.reset();
    EXPECT_EQ(waiter.armed(), 0);
    waiter.arrival(unit(disk(4), 0x11));
    const ReplugWaiter::Ticket again = waiter.arm(unit(disk(2), 0x11), ReplugWaiter::same_unit);
    EXPECT_FALSE(waiter.wait(again, passed()));
    EXPECT_FALSE(waiter.wait(ReplugWaiter::Ticket(), passed())) << "a ticket that is not armed";
}

TEST(ReplugWaiter, ClosingEndsEveryWaitAndEveryLaterOne)
{
    ReplugWaiter waiter;
    std::atomic<int> ended{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < 4; ++i) {
        workers.emplace_back([&waiter, &ended, i] {
            const ReplugWaiter::Ticket ticket =
                waiter.arm(unit(disk(i + 1), 0x30u + static_cast<uint32_t>(i)), ReplugWaiter::same_unit);
            if (!waiter.wait(ticket, far()))
                ++ended;
        });
    }
    while (waiter.armed() < 4)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    waiter.close();
    for (std::thread& t : workers)
        t.join();
    EXPECT_EQ(ended.load(), 4);

    // A wait armed after the close, even with its arrival there, ends at once.
    const ReplugWaiter::Ticket late = waiter.arm(unit(disk(9), 0x40), ReplugWaiter::same_unit);
    waiter.arrival(unit(disk(10), 0x40));
    EXPECT_FALSE(waiter.wait(late, far()));
}

TEST(ReplugWaiter, MovedTicketsKeepTheirOneWait)
{
    ReplugWaiter waiter;
    ReplugWaiter::Ticket first = waiter.arm(unit(disk(2), 0x11), ReplugWaiter::same_unit);
    ReplugWaiter::Ticket moved = std::move(first);
    EXPECT_FALSE(first.armed());
    EXPECT_TRUE(moved.armed());
    EXPECT_EQ(waiter.armed(), 1);
    // A ticket given another wait lets go of the one it had.
    moved = waiter.arm(unit(disk(3), 0x12), ReplugWaiter::same_unit);
    EXPECT_EQ(waiter.armed(), 1);
    waiter.arrival(unit(disk(8), 0x12));
    EXPECT_EQ(path_of_wait(waiter.wait(moved, passed())), disk(8));
}

}  // namespace
