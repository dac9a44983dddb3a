// The replug waiter: the one place where restarted bridges are waited for.
//
// The update controller owns one and hands every device arrival to it. An update worker
// arms a wait just before it sends a restart, with a copy of the unit's record and a
// matcher (the same unit by chip unique id or track id, or the unit's mounted volume),
// and then waits for it with a deadline. An arrival is matched against the waits that are
// armed; the one it matches is woken and handed the arrived record. An arrival that comes
// between the arming and the start of the wait is kept for it, so a bridge that comes
// back at once is not missed. An arrival that matches no armed wait is dropped, with a
// log line while waits are armed (with none armed it is no restart at all).
//
// A wait stays armed until its ticket goes, so that a worker whose bridge answered an
// arrival too early (an old one that overtook the restart) waits again for the next one.
// Closing the waiter ends every wait at once, and every later one.
//
// Every call is safe from any thread; a ticket belongs to the thread that armed it.
#pragma once

#include <QtGlobal>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "disklist.h"

class ReplugWaiter {
public:
    // Whether an arrival is the unit a wait was armed for (the record given to arm, with
    // the drive path of every arrival handed over since).
    using Matcher = std::function<bool(const Dlist::DEVICE_INF& arrived, const Dlist::DEVICE_INF& waited)>;

    // The same bridge, by chip unique id or track id. A bridge that shows a disk and a
    // CD-ROM unit announces both when it returns; a record that names the disk takes only
    // the disk's arrival, so later steps keep a disk path. An arrival without a drive path
    // is none.
    static bool same_unit(const Dlist::DEVICE_INF& arrived, const Dlist::DEVICE_INF& waited);
    // The same bridge, announced by its volume: its file system is mounted.
    static bool same_volume(const Dlist::DEVICE_INF& arrived, const Dlist::DEVICE_INF& waited);

    // One armed wait. Move-only; the wait is disarmed when its ticket is reset or goes.
    class Ticket {
    public:
        Ticket() = default;
        Ticket(Ticket&& other) noexcept;
        Ticket& operator=(Ticket&& other) noexcept;
        ~Ticket() { reset(); }
        Ticket(const Ticket&) = delete;
        Ticket& operator=(const Ticket&) = delete;

        bool armed() const { return waiter_ != nullptr; }
        void reset();

    private:
        friend class ReplugWaiter;
        Ticket(ReplugWaiter* waiter, quint64 id) : waiter_(waiter), id_(id) {}
        ReplugWaiter* waiter_ = nullptr;
        quint64 id_ = 0;
    };

    ReplugWaiter() = default;
    ReplugWaiter(const ReplugWaiter&) = delete;
    ReplugWaiter& operator=(const ReplugWaiter&) = delete;

    // Arms a wait for the unit of record (its roles are copied; the record itself is never
    // touched from here).
    Ticket arm(const Dlist::DEVICE_INF& record, Matcher matcher);
    // Waits until an arrival matched the ticket's wait, the deadline passes or the waiter
    // is closed. The arrived record, handed over once (the wait stays armed for the next
    // one); none at the deadline, after the close, and at once for a ticket that is not
    // armed.
    std::optional<Dlist::DEVICE_INF> wait(const Ticket& ticket, std::chrono::steady_clock::time_point deadline);
    // An arrival: handed to the armed wait it matches, else dropped.
    void arrival(const Dlist::DEVICE_INF& arrived);
    // Ends every wait now and every later one at once.
    void close();

    // How many waits are armed now.
    int armed() const;

private:
    struct Wait {
        Dlist::DEVICE_INF record;
        Matcher matcher;
        bool arrived = false;  // an arrival waits to be handed over
        Dlist::DEVICE_INF arrival;
        std::condition_variable woken;
    };
    void disarm(quint64 id);

    mutable std::mutex lock_;
    std::map<quint64, std::unique_ptr<Wait>> waits_;
    quint64 next_id_ = 1;
    bool closed_ = false;
};
