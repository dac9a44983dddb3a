// The line database: one PostgreSQL database shared by every station of a production
// line. It hands out serial numbers to all stations, each exactly once, and collects
// every unit's record from the stations' journals.
//
// Serial numbers: a counter per product (the serial template of the cfg: its prefix,
// counting mode and width), advanced in one transaction per serial with the counter's
// row locked, so that stations running side by side never get the same number; the
// allocation table keeps a unique constraint on the serial besides. Every allocation
// records its station, time and unit, and ends as "written", "failed" or "void"; it is
// never issued again.
//
// Records: pushed once each, by their record id (a record pushed twice is kept once).
//
// Where: "postgresql://[user@]host[:port]/database[?parameter=value...]" or
// "service=NAME" (lineaddress.h). Credentials come from PostgreSQL's own places (the
// password file, the service file, the PG* environment): a password written into the
// address is refused, and no credential is ever logged.
//
// A LineDatabase belongs to the thread that opened it (a Qt SQL connection does).
#pragma once

#include <QDateTime>
#include <QString>

#include <functional>

class QSqlDriver;
#include <vector>

#include "journal.h"
#include "lineaddress.h"

class LineDatabase : public RecordSource {
public:
    static constexpr int kSchemaVersion = 3;

    // The bounds of every connection, so that a server or a network that stops answering
    // costs a station seconds, not the run: libpq's connect timeout and TCP keepalives
    // (idle, interval, count); the session's statement, lock and idle-in-transaction
    // timeouts (ms). The line client adds its own deadline per request above them.
    static constexpr int kConnectTimeoutS = kLineConnectTimeoutSeconds;
    static constexpr int kKeepaliveIdleS = 5;
    static constexpr int kKeepaliveIntervalS = 2;
    static constexpr int kKeepaliveCount = 3;
    static constexpr int kStatementTimeoutMs = 4000;
    static constexpr int kLockTimeoutMs = 3000;
    static constexpr int kIdleInTransactionTimeoutMs = 10000;

    LineDatabase();
    ~LineDatabase();
    LineDatabase(const LineDatabase&) = delete;
    LineDatabase& operator=(const LineDatabase&) = delete;

    // The station this connection serves: its name (as its records carry it) and its id
    // ("": the name), shown to the server's administrator as the connection's
    // application_name. Set before open().
    void set_station(const QString& name, const QString& id = QString())
    {
        station_ = name;
        station_id_ = id;
    }

    // Connects, sets the schema up or moves it forward (in one transaction, once for
    // every station) and checks the station's clock against the server's. False with
    // *error when it does not answer or cannot be used, among others when the line takes
    // stations of a newer schema only.
    bool open(const QString& where, QString* error);
    bool is_open() const { return open_; }
    // Called with the connection's socket as soon as it is connected, before the schema
    // is looked at (the line client shuts it down when a request's deadline passes).
    void set_socket_listener(std::function<void(int)> listener) { socket_listener_ = std::move(listener); }
    // Called with the connection's driver just before it connects: the driver's own
    // statements at connect (encoding, date style) wait on the socket before open()
    // returns, and socket_of() finds it meanwhile from another thread.
    void set_driver_listener(std::function<void(QSqlDriver*)> listener) { driver_listener_ = std::move(listener); }
    // The socket of a driver's connection, -1 while it has none (read from any thread).
    static int socket_of(QSqlDriver* driver);
    // The connection's socket, -1 when there is none (or libpq is not linked).
    int socket() const;
    // The connection still stands (a statement may have failed on it, as a lock timeout
    // does, without taking it down).
    bool connected() const;
    // The server said fsync is off: a crash of its host can lose committed serials.
    bool server_fsync_off() const { return fsync_off_; }
    // The name of its Qt SQL connection (in the thread that opened it).
    const QString& connection_name() const { return connection_; }

    // The next serial of the product the template names (a cfg's SERIAL value), for a
    // unit of a station. The first allocation of a product starts the counter at the
    // template. *previous receives the template the counter stood at before (the value a
    // cfg increments to the serial). False with *error: nothing was issued.
    // before_commit, when given, runs with the serial before the allocation commits (the
    // line client keeps it in the station journal there); false from it issues nothing.
    bool allocate_serial(const QString& cfg_template, const QString& station, const QString& unit, QString* serial,
                         QString* previous, QString* error,
                         const std::function<bool(const QString&, QString*)>& before_commit = {});
    // A serial for a unit: a new one, or, for a unit worked again (its chip's unique id
    // known, new_serial false), the serial the line has written for that chip and product.
    struct SerialRequest {
        QString cfg_template;
        QString station;
        QString unit;
        QString chip_uuid;  // "0x5A17C0DE", "" when unknown
        bool new_serial = false;
    };
    struct SerialAnswer {
        QString serial;
        QString previous;     // "" for a serial given again
        bool reused = false;  // the serial the chip's board carries already: nothing issued
    };
    bool allocate_serial(const SerialRequest& request, SerialAnswer* answer, QString* error,
                         const std::function<bool(const QString&, QString*)>& before_commit = {});
    // The end of an allocation: "written", "failed" or "void". Only an issued one ends.
    bool finish_serial(const QString& serial, const QString& state, QString* error);

    // An engineer scraps a serial on purpose (a board destroyed, a label misprinted): the
    // allocation ends as "void" whatever its state, and a record of the scrap (station,
    // time, reason) joins the serial's trace. False with *error when the line never issued
    // it.
    bool scrap_serial(const QString& serial, const QString& station, const QString& reason, QString* error);

    // The serials' ends the journal waits to deliver, at most limit of them in one
    // transaction: "written" wins over every other state but never goes back, "failed"
    // ends only an issued one, "void" only an issued one of the station. Returns how many, or -1 with *error.
    int push_marks(Journal& journal, const QString& station, int limit, QString* error);
    // At most limit of the records the journal has not seen acknowledged, oldest first, in
    // one transaction, then marked in the journal. Returns how many, or -1 with *error.
    int push_records(Journal& journal, int limit, QString* error);
    // How far this station's clock stood from the server's when it connected (this
    // station's minus the server's). A station's check is kept on the line for the report.
    qint64 clock_offset_ms() const { return clock_offset_ms_; }

    // Sets up the roles of a line's stations and reports (made when missing, without
    // login: the administrator grants them to the login roles), with the rights each
    // needs: a station adds records, allocates serials through the line's functions and
    // ends its allocations; a report reads. Run by the line's owner.
    bool provision(const QString& station_role, const QString& report_role, QString* error);

    // Takes a record (once: a record already there is kept as it is).
    bool push(const UnitRecord& record, QString* error);
    // Pushes every record the journal has not seen acknowledged, oldest first, and marks
    // each in the journal once the line database has it. Returns how many, or -1 with
    // *error (those before the failure stay pushed and marked).
    int push_journal(Journal& journal, QString* error);

    // Records for trace and report, as the journal gives them.
    std::vector<UnitRecord> trace(const QString& serial_or_unique_id, QString* error) const override;
    std::vector<UnitRecord> records(const QDateTime& since, const QString& station, QString* error) const;
    // The report's figures within a scope, counted by the database.
    bool report(const ReportScope& scope, ReportData* data, QString* error) const override;

    // For tests and the report: the counter's template of a product key, and the
    // allocations by state.
    struct Allocation {
        QString serial;
        QString station;
        QString unit;
        QString state;
    };
    std::vector<Allocation> allocations(QString* error) const;

    // The product key of a serial template: its prefix, counting mode and width.
    static QString product_key(const QString& cfg_template);

private:
    bool setup_schema(QString* error);
    bool setup_session(QString* error);
    bool check_clock(QString* error);
    std::vector<UnitRecord> select(const QString& where, const QVariantList& values, QString* error) const;

    QString connection_;
    QString station_;
    QString station_id_;
    bool open_ = false;
    bool fsync_off_ = false;
    std::function<void(int)> socket_listener_;
    std::function<void(QSqlDriver*)> driver_listener_;
    qint64 clock_offset_ms_ = 0;
};
