// The line client: the one way a station talks to its line database, on a thread of its
// own with one connection, so that no run, window or boot wait ever waits for the network.
//
// It issues serials on request: a worker asks and waits at most the request bound; past it
// the request fails ("did not answer within ...") and the client shuts the connection's
// socket down, declares the connection dead and fails every serial request queued behind
// it together. A request that finds no connection gets one connect before it fails. A
// serial issued for a request whose worker gave up meanwhile ends as "void" at once.
//
// In the background it pushes what the station journal holds for the line, in batches of
// one transaction each: first the serials' ends (a serial is marked "written" in the
// journal, committed, before the line hears of it), then the records, oldest first. A
// line that does not answer is tried again every few seconds; the records wait in the
// journal meanwhile. Destroying the client pushes what waits for a bounded time more.
//
// Every public call is safe from any thread and returns within the request bound.
#pragma once

#include <QString>

#include <memory>

class LineClient_p;

class LineClient {
public:
    struct Bounds {
        int request_ms = 5000;       // a serial request, its connect included
        int background_ms = 5000;    // one batch pushed in the background
        int retry_ms = 2000;         // between the background's connects to a line away
        int final_flush_ms = 10000;  // what waits is pushed for this long at the end
        int batch = 256;             // records (or serial ends) per transaction
    };

    // where: the line's address; station: the station's name in its allocations and
    // records (a label); journal_path: the station journal ("" : none, then serial ends go
    // to the line directly and no record is pushed), beside which the station's id is kept.
    LineClient(const QString& where, const QString& station, const QString& journal_path);
    LineClient(const QString& where, const QString& station, const QString& journal_path, const Bounds& bounds);
    ~LineClient();
    LineClient(const LineClient&) = delete;
    LineClient& operator=(const LineClient&) = delete;

    const Bounds& bounds() const;

    // Serials and records go to this line from now on (the connection to the old one is
    // closed; what the old line acknowledged stays acknowledged in the journal).
    void set_where(const QString& where);

    // The station's id on the line (kept beside the journal, made the first time; without
    // a journal, this process's own): it keys the station's allocations and is the
    // connection's application_name "bridgemp <id>".
    const QString& station_id() const;

    // A new serial of the product the template names, for a unit. Waits at most the
    // request bound. False with *error (the text after "No serial is issued: ").
    bool allocate_serial(const QString& cfg_template, const QString& unit, QString* serial, QString* previous,
                         QString* error);
    // The same for a unit whose chip's unique id may be known: a unit worked again gets the
    // serial the line has written for its chip back (*reused, *previous ""), unless
    // new_serial asks for a new one.
    struct SerialAsk {
        QString cfg_template;
        QString unit;
        QString chip_uuid;  // "0x5A17C0DE", "" when unknown
        bool new_serial = false;
    };
    bool allocate_serial(const SerialAsk& ask, QString* serial, QString* previous, bool* reused, QString* error);
    // How a serial issued by allocate_serial ended: "written" (its page is on the board)
    // or "failed". Committed to the journal before it returns, then pushed. False with
    // *error when the journal did not take it (the line is then told directly).
    bool finish_serial(const QString& serial, const QString& state, QString* error);
    // Ends as "void" the allocations this station left issued in an earlier run, after
    // the journal's serial ends reached the line (a serial it marks written stays so).
    // Queued: runs before any serial request made after it.
    void void_left_issued();
    // The journal holds records the line has not taken yet.
    void records_waiting();

    // For tests and the end of a command: waits up to ms until the journal's backlog has
    // reached the line. True when it has.
    bool wait_until_delivered(int ms);

private:
    std::unique_ptr<LineClient_p> d;
};
