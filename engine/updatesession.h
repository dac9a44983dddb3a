// One update session: the update controller (QFwUpdate) in a thread of its own, and the
// way device arrivals reach it. Every front end runs the engine through one: the window,
// bridgemp-tool update, the benchmark and the tests.
//
// Arrivals take one road: the enumerator's send_Device_Arrival, or a record handed to
// deliver_arrival(), reaches the controller's replug waiter at once, in the thread that
// has it (never waiting for the controller's thread, which writes the journal); the
// waiter hands it to the update worker waiting for that restarted bridge.
//
// The front end connects to the controller's signals itself (they reach it queued) and
// starts work through the controller's slots, queued (start_update() and start_query()
// do that). Destroying the session ends the controller's thread and deletes the
// controller there; its destructor ends the workers' boot waits and waits for every
// worker. The enumerator is not the session's: it may live longer or shorter.
#pragma once

#include <memory>
#include <vector>
#include <QPointer>
#include <QThread>

#include "disklist.h"
#include "qfwupdate.h"
#include "qfwupdatedata.h"

class ENUM_DEVICE;

class UpdateSession {
public:
    // The limits every update worker gets (see QFwUpdate).
    struct Limits {
        int boot_wait_ms = 30000;
        int custom_call_timeout_ms = 30000;
        // The station journal ("" : none) and the station's name ("" : the computer's).
        QString journal_path;
        QString station;
        // The line database ("" : the station works alone).
        QString line_db;
    };

    // Starts the controller's thread; with an enumerator, its arrivals reach the controller.
    explicit UpdateSession(ENUM_DEVICE* enumerator = nullptr);
    UpdateSession(ENUM_DEVICE* enumerator, const Limits& limits);
    ~UpdateSession();
    UpdateSession(const UpdateSession&) = delete;
    UpdateSession& operator=(const UpdateSession&) = delete;

    // Lives in the session's thread: call its slots queued (or through the starts below).
    QFwUpdate* controller() const { return controller_; }

    // Arrivals of this enumerator reach the controller (in addition to any before).
    void connect_enumerator(ENUM_DEVICE* enumerator);
    // An arrival from a source other than an enumerator, on the same road.
    void deliver_arrival(const Dlist::DEVICE_INF& dev);

    // Queued calls of the controller's Start_FwUpdate_Thread and Start_QuiryDVInf_Thread.
    void start_update(const Dlist::DLIST_SEL& devices, const QFwUpdateData& job);
    void start_query(const Dlist::DLIST_SEL& devices);

private:
    QThread thread_;
    QPointer<QFwUpdate> controller_;
    std::shared_ptr<ReplugWaiter> replug_;
    std::vector<QMetaObject::Connection> arrivals_;
};
