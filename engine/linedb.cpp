/*
 * Keeps one named PostgreSQL connection through Qt and does a station's work with the line on it:
 * issuing serials, ending them, taking over the journal's marks and records, and reading back
 * records and reports. open() comes first; it sets the session's bounds, brings the schema up to
 * date and measures the clock, in that order, and only then sets open_. Serials are counted in the
 * database under a row lock, so stations asking at once take turns. What comes from the journal is
 * committed on the line before the journal acknowledges it, and the SQL tolerates the same row
 * arriving twice. Failures come back as a text in *error, with any transaction that was begun
 * rolled back.
 */
#include "linedb.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QRegularExpression>
#include <QVariant>

#ifdef BRIDGEMP_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include "bridge/serialnumber.h"
#include "lineaddress.h"
#include "report.h"
#include "unitrecordsql.h"

#include <algorithm>

namespace {

// Qt keeps its connections in a table by name for the whole process, so two objects under one name
// would share or replace each other's connection. Only the uniqueness of the number matters here,
// which is why a relaxed increment is enough.
QAtomicInt g_connections;

// The schema moves forward one step at a time. A step only adds (tables, columns that
// need no value, indexes, functions), so that the stations of the schema before go on
// working beside the station that made it; it names the oldest station schema that still
// works after it. The line keeps that floor in line_schema_version.version (what a
// station of schema 1 reads as the schema it must know at least) and the newest step
// applied in line_schema_version.applied. "@schema@" stands for the schema the tables are
// in (quoted).
struct SchemaStep {
    // Compared with the line's applied schema: a step at or below it is skipped.
    int version;
    // Raises the line's floor when the step is applied. A step that breaks stations of an older
    // schema has to name a higher number here, or setup_schema goes on letting them in.
    int oldest_station;
    // Run in order, one exec each; "@schema@" is replaced in them just before.
    std::vector<const char*> statements;
};

// Ordered by version, since later steps alter what earlier ones made. Step 1 inserts the single
// version row and step 2 adds its "applied" column, both of which the closing UPDATE in
// setup_schema needs. A new step goes at the end together with a higher kSchemaVersion: that
// constant, not the step's number, is what gets written as applied. The line_issue_serial of step
// 3 is an overload with eight parameters; the one with six stays for stations that still call it.
const SchemaStep kSchemaSteps[] = {
    {1,
     1,
     {
         "CREATE TABLE line_schema_version (version INTEGER NOT NULL)",
         "CREATE TABLE serial_counter (product TEXT PRIMARY KEY, template TEXT NOT NULL)",
         "CREATE TABLE serial_allocation ("
         " serial TEXT PRIMARY KEY, product TEXT NOT NULL, station TEXT NOT NULL, unit TEXT NOT NULL,"
         " allocated_at TIMESTAMPTZ NOT NULL DEFAULT now(), ended_at TIMESTAMPTZ,"
         " state TEXT NOT NULL CHECK (state IN ('issued', 'written', 'failed', 'void')))",
         "CREATE TABLE unit_record ("
         " record_id TEXT PRIMARY KEY, station TEXT NOT NULL, run_id TEXT NOT NULL, started TEXT NOT NULL,"
         " ended TEXT NOT NULL, cfg_name TEXT NOT NULL, cfg_sha256 TEXT NOT NULL, images TEXT NOT NULL,"
         " steps TEXT NOT NULL, options TEXT NOT NULL, chip_model TEXT NOT NULL, chip_uuid TEXT NOT NULL,"
         " track_id TEXT NOT NULL, location TEXT NOT NULL, drive_path TEXT NOT NULL, serial TEXT NOT NULL,"
         " step_results TEXT NOT NULL, result TEXT NOT NULL, reason TEXT NOT NULL, fw_version TEXT NOT NULL,"
         " received_at TIMESTAMPTZ NOT NULL DEFAULT now())",
         "CREATE INDEX unit_record_serial ON unit_record (serial)",
         "CREATE INDEX unit_record_chip ON unit_record (chip_uuid)",
         "INSERT INTO line_schema_version (version) VALUES (1)",
     }},
    // Serials allocated through functions (a station's role needs no right on the
    // counters), the stations' clocks, reports by time.
    {2,
     1,
     {
         "ALTER TABLE line_schema_version ADD COLUMN applied INTEGER",
         "CREATE TABLE station_clock (station_id TEXT PRIMARY KEY, station TEXT NOT NULL,"
         " offset_ms BIGINT NOT NULL, checked_at TIMESTAMPTZ NOT NULL DEFAULT now())",
         "CREATE INDEX unit_record_started ON unit_record (started)",
         // The counter of a product (made at its template the first time), its row locked
         // until the transaction ends.
         "CREATE FUNCTION line_take_counter(p_product TEXT, p_template TEXT) RETURNS TEXT"
         " LANGUAGE plpgsql SECURITY DEFINER SET search_path = @schema@, pg_temp AS $f$"
         " DECLARE t TEXT;"
         " BEGIN"
         "  INSERT INTO serial_counter (product, template) VALUES (p_product, p_template)"
         "   ON CONFLICT (product) DO NOTHING;"
         "  SELECT template INTO t FROM serial_counter WHERE product = p_product FOR UPDATE;"
         "  RETURN t;"
         " END $f$",
         // The counter moves from the value taken to the next and the serial is issued;
         // false when the counter no longer stands where it was taken.
         "CREATE FUNCTION line_issue_serial(p_product TEXT, p_before TEXT, p_after TEXT, p_serial TEXT,"
         " p_station TEXT, p_unit TEXT) RETURNS BOOLEAN"
         " LANGUAGE plpgsql SECURITY DEFINER SET search_path = @schema@, pg_temp AS $f$"
         " BEGIN"
         "  UPDATE serial_counter SET template = p_after WHERE product = p_product AND template = p_before;"
         "  IF NOT FOUND THEN RETURN FALSE; END IF;"
         "  INSERT INTO serial_allocation (serial, product, station, unit, state)"
         "   VALUES (p_serial, p_product, p_station, p_unit, 'issued');"
         "  RETURN TRUE;"
         " END $f$",
         "CREATE FUNCTION line_station_clock(p_station_id TEXT, p_station TEXT, p_offset_ms BIGINT) RETURNS VOID"
         " LANGUAGE sql SECURITY DEFINER SET search_path = @schema@, pg_temp AS $f$"
         "  INSERT INTO station_clock (station_id, station, offset_ms, checked_at)"
         "   VALUES (p_station_id, p_station, p_offset_ms, now())"
         "   ON CONFLICT (station_id) DO UPDATE SET station = EXCLUDED.station, offset_ms = EXCLUDED.offset_ms,"
         "    checked_at = EXCLUDED.checked_at"
         " $f$",
         // Only the roles granted them run them.
         "REVOKE ALL ON FUNCTION line_take_counter(TEXT, TEXT) FROM PUBLIC",
         "REVOKE ALL ON FUNCTION line_issue_serial(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT) FROM PUBLIC",
         "REVOKE ALL ON FUNCTION line_station_clock(TEXT, TEXT, BIGINT) FROM PUBLIC",
     }},
    // Allocations keyed by the station's id (its name is a label) and by the chip's unique
    // id, so that a unit worked again gets the serial its board carries.
    {3,
     1,
     {
         "ALTER TABLE serial_allocation ADD COLUMN station_id TEXT",
         "ALTER TABLE serial_allocation ADD COLUMN chip_uuid TEXT",
         "CREATE INDEX serial_allocation_chip ON serial_allocation (chip_uuid, product) WHERE state = 'written'",
         "CREATE FUNCTION line_issue_serial(p_product TEXT, p_before TEXT, p_after TEXT, p_serial TEXT,"
         " p_station TEXT, p_unit TEXT, p_station_id TEXT, p_chip TEXT) RETURNS BOOLEAN"
         " LANGUAGE plpgsql SECURITY DEFINER SET search_path = @schema@, pg_temp AS $f$"
         " BEGIN"
         "  UPDATE serial_counter SET template = p_after WHERE product = p_product AND template = p_before;"
         "  IF NOT FOUND THEN RETURN FALSE; END IF;"
         "  INSERT INTO serial_allocation (serial, product, station, unit, state, station_id, chip_uuid)"
         "   VALUES (p_serial, p_product, p_station, p_unit, 'issued', p_station_id, NULLIF(p_chip, ''));"
         "  RETURN TRUE;"
         " END $f$",
         // The serial a chip's board carries for a product (the newest written), or NULL.
         "CREATE FUNCTION line_written_serial(p_product TEXT, p_chip TEXT) RETURNS TEXT"
         " LANGUAGE sql STABLE SECURITY DEFINER SET search_path = @schema@, pg_temp AS $f$"
         "  SELECT serial FROM serial_allocation WHERE chip_uuid = p_chip AND product = p_product"
         "   AND state = 'written' ORDER BY allocated_at DESC, serial DESC LIMIT 1"
         " $f$",
         "REVOKE ALL ON FUNCTION line_issue_serial(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT) FROM PUBLIC",
         "REVOKE ALL ON FUNCTION line_written_serial(TEXT, TEXT) FROM PUBLIC",
     }},
};

// What a station's role may do, and a report's (which reads and writes nothing).
const char* const kStationGrants[] = {
    "GRANT USAGE ON SCHEMA @schema@ TO @role@",
    "GRANT SELECT ON line_schema_version TO @role@",
    // ON CONFLICT reads the column it checks.
    "GRANT INSERT, SELECT (record_id) ON unit_record TO @role@",
    "GRANT SELECT (serial, station, station_id, state), UPDATE (state, ended_at) ON serial_allocation TO @role@",
    "GRANT EXECUTE ON FUNCTION line_take_counter(TEXT, TEXT) TO @role@",
    "GRANT EXECUTE ON FUNCTION line_issue_serial(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT) TO @role@",
    "GRANT EXECUTE ON FUNCTION line_issue_serial(TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT, TEXT) TO @role@",
    "GRANT EXECUTE ON FUNCTION line_written_serial(TEXT, TEXT) TO @role@",
    "GRANT EXECUTE ON FUNCTION line_station_clock(TEXT, TEXT, BIGINT) TO @role@",
};
// SELECT alone, and no EXECUTE on the functions: those run with their owner's rights, so a grant
// on them would let a report move a counter.
const char* const kReportGrants[] = {
    "GRANT USAGE ON SCHEMA @schema@ TO @role@",
    "GRANT SELECT ON line_schema_version, serial_counter, serial_allocation, unit_record, station_clock TO @role@",
};

using unit_record_sql::describe;

}  // namespace

// Picks the name and nothing more, for example "bridgemp-line-0" for the first object; the
// connection is registered with Qt by open().
LineDatabase::LineDatabase() : connection_(QStringLiteral("bridgemp-line-%1").arg(g_connections.fetchAndAddRelaxed(1)))
{}

// An object whose open() never came as far as registering a connection has nothing to remove.
LineDatabase::~LineDatabase()
{
    if (QSqlDatabase::contains(connection_)) {
        {
            // The handle lives in a scope of its own because Qt wants no QSqlDatabase copy alive
            // when the name is removed. The false argument keeps the lookup from opening a closed
            // connection again.
            QSqlDatabase db = QSqlDatabase::database(connection_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection_);
    }
}

// Names the row of serial_counter a template counts in: prefix, mode and the length of the
// counter. Prefix "AB", mode 1 and a four-character counter give "AB|mode 1|width 4". The
// counter's own value is left out, so templates that differ only there share one row. Changing
// this format would start new counters beside the ones the line already has.
QString LineDatabase::product_key(const QString& cfg_template)
{
    SerialNumber s;
    s.parse(cfg_template.toStdString());
    return QString::fromStdString(s.prefix()) +
           QStringLiteral("|mode %1|width %2").arg(s.mode()).arg(s.counter().size());
}

// May be called again on the same object, as the registered connection is then reused. *error is a
// full sentence naming the address in its shown form. A failure in the session, schema or clock
// step closes the connection again, so a half-prepared one is not left open.
bool LineDatabase::open(const QString& where, QString* error)
{
    // Cleared before anything can fail, so that after a failed second open allocate_serial and
    // provision refuse instead of using the earlier state.
    open_ = false;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("The line database cannot be reached: the PostgreSQL driver of Qt is not installed.");
        return false;
    }
    // Adding a connection under a name already registered would replace the old one, so an
    // existing one is fetched instead, without opening it.
    QSqlDatabase db = QSqlDatabase::contains(connection_)
                          ? QSqlDatabase::database(connection_, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
    LineAddress address;
    // The station's id is handed on when there is one, its name otherwise; check_clock uses the
    // same fallback for its key.
    if (!parse_line_address(where, station_id_.isEmpty() ? station_ : station_id_, &address, error))
        return false;
    const QString shown = address.shown;
    // Parts the address leaves out are not set, so on a newly added connection libpq's own
    // defaults apply to them.
    if (!address.host.isEmpty())
        db.setHostName(address.host);
    if (address.port > 0)
        db.setPort(address.port);
    if (!address.user.isEmpty())
        db.setUserName(address.user);
    if (!address.database.isEmpty())
        db.setDatabaseName(address.database);
    // TCP keepalives, so that a host that died is noticed without a statement waiting on it.
    db.setConnectOptions(address.connect_options +
                         QStringLiteral(";keepalives=1;keepalives_idle=%1;keepalives_interval=%2;keepalives_count=%3")
                             .arg(kKeepaliveIdleS)
                             .arg(kKeepaliveIntervalS)
                             .arg(kKeepaliveCount));
    // Handed out before db.open(), which can block in the network. LineClient's watchdog finds the
    // socket through this driver while the connect still runs; given later, a connect that hangs
    // could not be cut at its deadline.
    if (driver_listener_)
        driver_listener_(db.driver());
    if (!db.open()) {
        // True for "require" and for modes starting with "verify", such as "verify-full". In these
        // modes the error names the sslmode, since the cause may be the TLS setup and not a server
        // that is down.
        const bool tls =
            address.sslmode == QLatin1String("require") || address.sslmode.startsWith(QLatin1String("verify"));
        if (tls)
            *error = QStringLiteral("The line database %1 gives no TLS connection as sslmode=%2 asks: %3")
                         .arg(shown, address.sslmode, describe(db.lastError()));
        else
            *error = QStringLiteral("The line database %1 does not answer: %2").arg(shown, describe(db.lastError()));
        return false;
    }
    // From here on the listener knows the socket itself and no longer has to look it up through
    // the driver.
    if (socket_listener_)
        socket_listener_(socket());
    // The session comes first so that its timeouts already bound the wait for the schema's lock.
    // The || stops at the first failure, which keeps *error the text of the step that failed.
    if (!setup_session(error) || !setup_schema(error)) {
        *error = QStringLiteral("The line database %1 cannot be used: %2").arg(shown, *error);
        db.close();
        return false;
    }
    // Runs after the schema, because it calls line_station_clock, which step 2 creates.
    if (!check_clock(error)) {
        *error = QStringLiteral("The line database %1 cannot be used: %2").arg(shown, *error);
        db.close();
        return false;
    }
    open_ = true;
    return true;
}

// Finds the descriptor under a Qt driver, or -1 when there is no driver, the handle is not libpq's
// or no connection exists yet. It is static and takes the driver so that LineClient's watchdog can
// ask during a connect, before open() has reported a socket. The descriptor still belongs to
// libpq: callers may shut it down but must not close it.
int LineDatabase::socket_of(QSqlDriver* driver)
{
#ifdef BRIDGEMP_HAVE_LIBPQ
    if (!driver)
        return -1;
    const QVariant handle = driver->handle();
    // The variant's type is checked by name before its data is cast; another driver's handle, or
    // an empty variant, ends here.
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return -1;
    // data() points at the variant's stored value, which is itself a PGconn*, hence the additional
    // dereference.
    PGconn* conn = *static_cast<PGconn* const*>(handle.data());
    return conn ? PQsocket(conn) : -1;
#else
    (void)driver;
    return -1;
#endif
}

// The same lookup for this object's own connection; open() uses it to tell the socket listener.
int LineDatabase::socket() const
{
#ifdef BRIDGEMP_HAVE_LIBPQ
    if (!QSqlDatabase::contains(connection_))
        return -1;
    const QVariant handle = QSqlDatabase::database(connection_, false).driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") != 0)
        return -1;
    PGconn* conn = *static_cast<PGconn* const*>(handle.data());
    return conn ? PQsocket(conn) : -1;
#else
    return -1;
#endif
}

// Tells whether the connection still stands as far as this side knows; nothing is sent to the
// server. LineClient asks after a failed allocation: true means the server refused that one
// request and the queue goes on, false means the connection is declared dead.
bool LineDatabase::connected() const
{
    if (!open_ || !QSqlDatabase::contains(connection_))
        return false;
    const QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.isOpen())
        return false;
#ifdef BRIDGEMP_HAVE_LIBPQ
    const QVariant handle = db.driver()->handle();
    if (qstrcmp(handle.typeName(), "PGconn*") == 0) {
        PGconn* conn = *static_cast<PGconn* const*>(handle.data());
        // PQstatus returns what libpq has noted so far, so a host that died silently still shows
        // as OK until an operation or a keepalive fails.
        return conn && PQstatus(conn) == CONNECTION_OK;
    }
#endif
    return true;
}

// These settings last as long as the server session, so each open() has to make them again. The
// timeouts make the server give up a statement, a lock wait or an idle transaction by itself, even
// when the station that began it is gone.
bool LineDatabase::setup_session(QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // The server's own bounds, and every commit on the server's disk before it returns:
    // a serial the station was told is issued is never issued again after a crash.
    const QString settings[] = {
        QStringLiteral("SET statement_timeout = %1").arg(kStatementTimeoutMs),
        QStringLiteral("SET lock_timeout = %1").arg(kLockTimeoutMs),
        QStringLiteral("SET idle_in_transaction_session_timeout = %1").arg(kIdleInTransactionTimeoutMs),
        QStringLiteral("SET synchronous_commit = on"),
    };
    for (const QString& statement : settings) {
        if (!q.exec(statement)) {
            *error = describe(q.lastError());
            return false;
        }
    }
    if (!q.exec(QStringLiteral("SHOW fsync")) || !q.next()) {
        *error = describe(q.lastError());
        return false;
    }
    // Only noted, not refused: fsync is set for the whole server and cannot be changed from a
    // session. LineClient logs a warning after it connects.
    fsync_off_ = q.value(0).toString() == QLatin1String("off");
    return true;
}

// Creates the schema or moves it forward, all in one transaction. PostgreSQL rolls back CREATE and
// ALTER like other statements, so a step that fails halfway leaves the line at the schema it had.
// The advisory lock belongs to the transaction and goes with its commit or rollback, so no path
// has to release it.
bool LineDatabase::setup_schema(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    // Rolls back and returns false, so that a failing line can end with "return failed(...)". The
    // text is built before the rollback, while lastError() still speaks of the statement that
    // failed.
    const auto failed = [&](const QString& why) {
        *error = why;
        db.rollback();
        return false;
    };
    // One station at a time sets the schema up; the others wait here and then find it.
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(72201)")) ||
        !q.exec(
            QStringLiteral("SELECT to_regclass('line_schema_version') IS NOT NULL, quote_ident(current_schema())")) ||
        !q.next())
        return failed(describe(q.lastError()));
    const bool exists = q.value(0).toBool();
    // Already quoted by quote_ident, so it goes into the statements as it is; quoting it a second
    // time would name another schema.
    const QString schema = q.value(1).toString();
    int floor = 0;
    int applied = 0;
    if (exists) {
        if (!q.exec(QStringLiteral("SELECT * FROM line_schema_version")) || !q.next())
            return failed(QStringLiteral("it has no schema version"));
        floor = q.value(QStringLiteral("version")).toInt();
        const int column = q.record().indexOf(QStringLiteral("applied"));
        // A line still at schema 1 has no "applied" column, and its version then serves as both
        // numbers: version 1 gives floor 1 and applied 1, so steps 2 and 3 run. On an empty
        // database both stay 0 and the steps run from the first.
        applied = column >= 0 && !q.isNull(column) ? q.value(column).toInt() : floor;
    }
    // The floor decides, not the newest step. A station of schema 3 is turned away by a line whose
    // floor is 4, but works with a line at schema 5 whose floor is 3.
    if (kSchemaVersion < floor)
        return failed(QStringLiteral("this station knows line schema %1, and the line (at schema %2) takes stations "
                                     "of schema %3 or newer only")
                          .arg(kSchemaVersion)
                          .arg(applied)
                          .arg(floor));
    // The usual case, including a line newer than this station: nothing is changed, and the commit
    // lets the next waiting station go on.
    if (applied >= kSchemaVersion)
        return db.commit() || failed(describe(db.lastError()));
    for (const SchemaStep& step : kSchemaSteps) {
        if (step.version <= applied)
            continue;
        for (const char* statement : step.statements) {
            QString sql = QString::fromLatin1(statement);
            // The functions run with their owner's rights, so their search_path is fixed to this
            // schema; otherwise a caller's own path could decide which tables they touch.
            sql.replace(QLatin1String("@schema@"), schema);
            if (!q.exec(sql))
                return failed(QStringLiteral("its schema cannot be moved from %1 to %2 (%3)")
                                  .arg(applied)
                                  .arg(kSchemaVersion)
                                  .arg(describe(q.lastError())));
        }
        // The maximum keeps the floor from falling: with the floor at 2, a step naming 1 leaves it
        // at 2.
        floor = std::max(floor, step.oldest_station);
    }
    // Needs no WHERE, as the table holds the one row step 1 inserted.
    q.prepare(QStringLiteral("UPDATE line_schema_version SET version = ?, applied = ?"));
    q.addBindValue(floor);
    q.addBindValue(kSchemaVersion);
    if (!q.exec())
        return failed(describe(q.lastError()));
    if (!db.commit())
        return failed(describe(db.lastError()));
    return true;
}

// Measures how far the station's clock is from the server's and, for a named station, stores it
// for the reports. A large offset is not refused; only a failing query makes this false.
bool LineDatabase::check_clock(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    // The station's clock against the server's, the round trip's middle taken as the
    // moment the server read its own.
    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    if (!q.exec(QStringLiteral("SELECT CAST(extract(epoch FROM clock_timestamp()) * 1000 AS BIGINT)")) || !q.next()) {
        *error = describe(q.lastError());
        return false;
    }
    const qint64 after = QDateTime::currentMSecsSinceEpoch();
    // Positive when the station is ahead. With 1000 before, 1040 after and 900 from the server,
    // the middle is 1020 and the offset 120 ms. The error is at most half the round trip.
    clock_offset_ms_ = before + (after - before) / 2 - q.value(0).toLongLong();
    // Without a station name there is no row to keep the offset under; it stays in
    // clock_offset_ms_ alone.
    if (station_.isEmpty())
        return true;
    q.prepare(QStringLiteral("SELECT line_station_clock(?, ?, ?)"));
    q.addBindValue(station_id_.isEmpty() ? station_ : station_id_);
    q.addBindValue(station_);
    q.addBindValue(clock_offset_ms_);
    if (!q.exec()) {
        *error = describe(q.lastError());
        return false;
    }
    return true;
}

// Creates the two roles where they do not exist and grants each its list, in one transaction. It
// can be repeated: an existing role is kept and granting a right again changes nothing. The
// connection's own user needs the right to create roles and to grant on these tables and
// functions.
bool LineDatabase::provision(const QString& station_role, const QString& report_role, QString* error)
{
    if (!open_) {
        *error = QStringLiteral("The line database is not open.");
        return false;
    }
    // Role names go into the statements as identifiers: plain ones only.
    static const QRegularExpression plain(QStringLiteral("^[a-z_][a-z0-9_]{0,62}$"));
    // Both names are checked before the transaction begins. An identifier cannot be bound as a
    // value, so this pattern is what keeps a name from altering the statement; 63 characters is
    // PostgreSQL's usual limit for identifiers.
    for (const QString& role : {station_role, report_role})
        if (!plain.match(role).hasMatch()) {
            *error = QStringLiteral("\"%1\" is no role name for the line database (lower-case letters, digits and "
                                    "'_', at most 63).")
                         .arg(role);
            return false;
        }
    // One shared role would collect both lists, and a report could then write.
    if (station_role == report_role) {
        *error = QStringLiteral("The stations and the reports need roles of their own.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    if (!db.transaction() || !q.exec(QStringLiteral("SELECT quote_ident(current_schema())")) || !q.next()) {
        *error = describe(db.lastError().isValid() ? db.lastError() : q.lastError());
        db.rollback();
        return false;
    }
    const QString schema = q.value(0).toString();
    // Generic in its statements, because the two grant lists are arrays of different length. It
    // returns false at the first failure and leaves the message and the rollback to the code
    // below.
    const auto grant = [&](const QString& role, const auto& statements) {
        QSqlQuery exists(db);
        exists.prepare(QStringLiteral("SELECT 1 FROM pg_roles WHERE rolname = ?"));
        exists.addBindValue(role);
        if (!exists.exec())
            return false;
        // NOLOGIN makes it a role that only carries rights: nobody connects as it, and a login
        // gets the rights by being made a member.
        if (!exists.next() && !q.exec(QStringLiteral("CREATE ROLE %1 NOLOGIN").arg(role)))
            return false;
        for (const char* statement : statements) {
            QString sql = QString::fromLatin1(statement);
            sql.replace(QLatin1String("@schema@"), schema).replace(QLatin1String("@role@"), role);
            if (!q.exec(sql))
                return false;
        }
        return true;
    };
    if (!grant(station_role, kStationGrants) || !grant(report_role, kReportGrants) || !db.commit()) {
        *error = QStringLiteral("The line database's roles cannot be set up: ") +
                 describe(q.lastError().isValid() ? q.lastError() : db.lastError());
        db.rollback();
        return false;
    }
    return true;
}

// The form without a chip: it asks for a new serial each time, so a written one is not looked up.
bool LineDatabase::allocate_serial(const QString& cfg_template, const QString& station, const QString& unit,
                                   QString* serial, QString* previous, QString* error,
                                   const std::function<bool(const QString&, QString*)>& before_commit)
{
    SerialRequest request;
    request.cfg_template = cfg_template;
    request.station = station;
    request.unit = unit;
    request.new_serial = true;
    SerialAnswer answer;
    if (!allocate_serial(request, &answer, error, before_commit))
        return false;
    *serial = answer.serial;
    *previous = answer.previous;
    return true;
}

// Either finds the serial a chip's board already carries or issues the next one of the product.
// Issuing is one transaction: lock the counter's row, count on, store counter and allocation
// together, let before_commit agree, commit. *answer is filled only on success. The counting
// itself happens here in SerialNumber; the database checks that the counter has not moved in
// between.
bool LineDatabase::allocate_serial(const SerialRequest& request, SerialAnswer* answer, QString* error,
                                   const std::function<bool(const QString&, QString*)>& before_commit)
{
    *answer = SerialAnswer();
    if (!open_) {
        *error = QStringLiteral("The line database is not open.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    const QString product = product_key(request.cfg_template);
    const auto failed = [&](const QSqlError& e) {
        *error = QStringLiteral("The line database issued no serial: ") + describe(e);
        db.rollback();
        return false;
    };
    QSqlQuery q(db);
    // Runs before the transaction and takes no counter lock, so a reworked unit does not hold up
    // other stations. With new_serial set or no chip id known it is skipped.
    if (!request.new_serial && !request.chip_uuid.isEmpty()) {
        // A unit worked again: the serial its board carries, when the line has it written.
        q.prepare(QStringLiteral("SELECT line_written_serial(?, ?)"));
        q.addBindValue(product);
        q.addBindValue(request.chip_uuid);
        if (!q.exec() || !q.next()) {
            *error = QStringLiteral("The line database issued no serial: ") + describe(q.lastError());
            return false;
        }
        // NULL means that the line has no written serial for this chip and product, and a new one
        // is issued below. On reuse previous stays empty and before_commit is not called, since
        // nothing is issued.
        if (!q.isNull(0)) {
            answer->serial = q.value(0).toString();
            answer->reused = true;
            return true;
        }
    }
    if (!db.transaction())
        return failed(db.lastError());
    // The counter's row stays locked until the commit: the next station waits for it.
    q.prepare(QStringLiteral("SELECT line_take_counter(?, ?)"));
    q.addBindValue(product);
    q.addBindValue(request.cfg_template);
    if (!q.exec() || !q.next())
        return failed(q.lastError());
    // What the counter holds is the last value taken, or the template itself when the product is
    // new. The serial issued is one step past it, so the template's own value is not given out as
    // the first serial.
    const QString before = q.value(0).toString();
    SerialNumber next;
    next.parse(before.toStdString());
    // A nonzero result means that the counter has no next value. The rollback also takes back a
    // counter row made for this request.
    if (next.increment(1) != 0) {
        *error = QStringLiteral("The line database issued no serial: the counter of %1 cannot go past %2.")
                     .arg(product, before);
        db.rollback();
        return false;
    }
    const QString issued = QString::fromStdString(next.text());
    q.prepare(QStringLiteral("SELECT line_issue_serial(?, ?, ?, ?, ?, ?, ?, ?)"));
    q.addBindValue(product);
    q.addBindValue(before);
    // The counter is stored in its template form, as the next allocation parses it again, while
    // the allocation gets the plain text of the serial.
    q.addBindValue(QString::fromStdString(next.cfg_text()));
    q.addBindValue(issued);
    q.addBindValue(request.station);
    q.addBindValue(request.unit);
    // Without an id the column becomes NULL, and push_marks then recognises the allocation by the
    // station's name.
    q.addBindValue(station_id_.isEmpty() ? QVariant(QVariant::String) : QVariant(station_id_));
    // An unknown chip goes as an empty text, which line_issue_serial turns into NULL. Stored as ''
    // it would make units without an id look like one and the same chip.
    q.addBindValue(request.chip_uuid.isNull() ? QString(QLatin1String("")) : request.chip_uuid);
    if (!q.exec() || !q.next())
        return failed(q.lastError());
    // False when the counter no longer stood at "before"; nothing was inserted in that case.
    if (!q.value(0).toBool()) {
        *error = QStringLiteral("The line database issued no serial: the counter of %1 moved meanwhile.").arg(product);
        db.rollback();
        return false;
    }
    // Called while the serial can still be taken back: LineClient writes its "issued" mark to the
    // journal here. If that fails, the rollback returns the counter to where it stood. Called
    // after the commit instead, a station killed in between would leave a serial issued that its
    // journal knows nothing of.
    if (before_commit && !before_commit(issued, error)) {
        *error = QStringLiteral("The line database issued no serial: ") + *error;
        db.rollback();
        return false;
    }
    // When this fails, before_commit has already run, so the journal may hold a mark for a serial
    // the line did not keep. Such a mark later matches no row and changes nothing.
    if (!db.commit())
        return failed(db.lastError());
    answer->serial = issued;
    // The counter's value before this serial, in template form.
    answer->previous = before;
    return true;
}

// Ends a serial directly, without the journal's marks. Only an allocation still "issued" is
// changed; a serial that is unknown or already ended matches no row and still counts as success,
// so true means that the statement ran, not that a row changed.
bool LineDatabase::finish_serial(const QString& serial, const QString& state, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral(
        "UPDATE serial_allocation SET state = ?, ended_at = now() WHERE serial = ? AND state = 'issued'"));
    q.addBindValue(state);
    q.addBindValue(serial);
    if (!q.exec()) {
        *error = describe(q.lastError());
        return false;
    }
    return true;
}

// Inserts one record and, if it names a serial, ends that serial. It opens no transaction:
// push_records calls it inside its own, so that a batch goes in whole or not at all. A record
// whose id the line already has is passed over without an error.
bool LineDatabase::push(const UnitRecord& r, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT INTO unit_record (%1) VALUES (%2) ON CONFLICT (record_id) DO NOTHING")
                  .arg(unit_record_sql::columns(), unit_record_sql::placeholders()));
    unit_record_sql::bind(q, r);
    if (!q.exec()) {
        *error = QStringLiteral("The line database did not take a record: ") + describe(q.lastError());
        return false;
    }
    // The record tells how the unit's serial ended, should the station not have said so.
    if (!r.serial.isEmpty()) {
        QSqlQuery end(QSqlDatabase::database(connection_, false));
        end.prepare(QStringLiteral(
            "UPDATE serial_allocation SET state = ?, ended_at = now() WHERE serial = ? AND state = 'issued'"));
        // "pg=Pass" among the step results gives "written", anything else "failed". The state =
        // 'issued' condition leaves an end that arrived earlier, such as a mark from the journal,
        // as it is.
        end.addBindValue(r.step_results.contains(QLatin1String("pg=Pass")) ? QStringLiteral("written")
                                                                           : QStringLiteral("failed"));
        end.addBindValue(r.serial);
        if (!end.exec()) {
            *error = QStringLiteral("The line database did not take a record: ") + describe(end.lastError());
            return false;
        }
    }
    return true;
}

// Voids a serial and adds a record of why, both or neither. The record is made up here: started
// and ended are the same moment, and "scrap" stands as its run and its steps.
bool LineDatabase::scrap_serial(const QString& serial, const QString& station, const QString& reason, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    const auto failed = [&](const QSqlError& e) {
        *error = QStringLiteral("The line database did not scrap serial %1: %2").arg(serial, describe(e));
        db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    QSqlQuery q(db);
    // Has no condition on the state, so unlike push_marks it voids a written serial too.
    // line_written_serial then no longer finds it, and the chip gets another serial when it is
    // worked again.
    q.prepare(QStringLiteral("UPDATE serial_allocation SET state = 'void', ended_at = now() WHERE serial = ?"));
    q.addBindValue(serial);
    if (!q.exec())
        return failed(q.lastError());
    // The serial is the primary key, so the count is 1 or 0, and 0 means that no such serial was
    // allocated.
    if (q.numRowsAffected() != 1) {
        *error = QStringLiteral("The line database never issued serial %1; nothing is scrapped.").arg(serial);
        db.rollback();
        return false;
    }
    UnitRecord r;
    r.started = QDateTime::currentDateTime();
    r.ended = r.started;
    // Built from serial, station and time to the millisecond, so a serial scrapped again later
    // gets a record of its own. The insert has no ON CONFLICT: an id already present fails the
    // whole scrap.
    r.record_id = QStringLiteral("scrap %1 %2 %3").arg(serial, station, r.started.toString(Qt::ISODateWithMs));
    r.station = station;
    r.run_id = QStringLiteral("scrap");
    r.steps = QStringLiteral("scrap");
    r.serial = serial;
    r.reason = QStringLiteral("Serial scrapped: ") + reason;
    q.prepare(QStringLiteral("INSERT INTO unit_record (%1) VALUES (%2)")
                  .arg(unit_record_sql::columns(), unit_record_sql::placeholders()));
    unit_record_sql::bind(q, r);
    if (!q.exec())
        return failed(q.lastError());
    if (!db.commit())
        return failed(db.lastError());
    return true;
}

// Sends up to limit serial ends in one transaction. Returns how many marks were taken, 0 when none
// wait and -1 on failure. Callers compare the number with their limit to learn whether more may be
// waiting.
int LineDatabase::push_marks(Journal& journal, const QString& station, int limit, QString* error)
{
    const std::vector<Journal::SerialMark> marks = journal.unacknowledged_marks(limit, error);
    // The journal's failure is recognised by the text alone, so *error has to be empty when this
    // is called.
    if (!error->isEmpty())
        return -1;
    if (marks.empty())
        return 0;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return -1;
    }
    QSqlQuery q(db);
    // A void mark is the journal's own guess (a run stopped): it ends only an allocation of
    // this station (by its id; by its name for allocations made before ids) still issued.
    q.prepare(QStringLiteral("UPDATE serial_allocation SET state = ?, ended_at = now() WHERE serial = ?"
                             " AND state <> 'written' AND (? = 'written' OR state = 'issued')"
                             " AND (? <> 'void' OR station_id = ? OR (station_id IS NULL AND station = ?))"));
    const QVariant id = station_id_.isEmpty() ? QVariant(QVariant::String) : QVariant(station_id_);
    // The six values follow the order of the question marks. Traced through the conditions: a
    // "written" mark also replaces "failed" or "void", a "failed" mark changes only "issued", and
    // a "void" mark needs "issued" and this station as well. Nothing here changes a row that is
    // already "written".
    for (const Journal::SerialMark& m : marks) {
        q.addBindValue(m.state);
        q.addBindValue(m.serial);
        q.addBindValue(m.state);
        q.addBindValue(m.state);
        q.addBindValue(id);
        q.addBindValue(station);
        if (!q.exec()) {
            *error = QStringLiteral("The line database did not take a serial's end: ") + describe(q.lastError());
            db.rollback();
            return -1;
        }
    }
    if (!db.commit()) {
        *error = QStringLiteral("The line database did not take a serial's end: ") + describe(db.lastError());
        db.rollback();
        return -1;
    }
    // Only after the commit. Should the station stop in between, the marks are sent again and
    // match nothing, because their rows already have their end.
    if (!journal.acknowledge_marks(marks, error))
        return -1;
    // Counts marks, not changed rows: a mark that matched no allocation is acknowledged too, or it
    // would come back with each batch.
    return static_cast<int>(marks.size());
}

// Sends up to limit records in one transaction, with the same return values as push_marks and the
// same need for an empty *error. Callers send the marks first, so that an end the station stated
// itself is there before a record suggests one.
int LineDatabase::push_records(Journal& journal, int limit, QString* error)
{
    const std::vector<UnitRecord> waiting = journal.unacknowledged(limit, error);
    if (!error->isEmpty())
        return -1;
    if (waiting.empty())
        return 0;
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return -1;
    }
    QStringList ids;
    for (const UnitRecord& r : waiting) {
        // One refused record gives up the batch: the rollback takes back those before it, and none
        // is acknowledged.
        if (!push(r, error)) {
            db.rollback();
            return -1;
        }
        ids << r.record_id;
    }
    if (!db.commit()) {
        *error = QStringLiteral("The line database did not take a record: ") + describe(db.lastError());
        db.rollback();
        return -1;
    }
    // Acknowledged only once the line has them all: a batch cut short is pushed again, and
    // the line keeps each record once by its id.
    if (!journal.acknowledge(ids, error))
        return -1;
    return ids.size();
}

// Empties the whole journal onto the line in one call, marks before records. Returns the number of
// records, without the marks, or -1. Batches committed before a failure stay on the line and stay
// acknowledged, so a later call continues from there.
int LineDatabase::push_journal(Journal& journal, QString* error)
{
    // In batches, so that a long history never sits in memory whole.
    constexpr int kBatch = 256;
    int pushed = 0;
    for (;;) {
        const int n = push_marks(journal, QString(), kBatch, error);
        if (n < 0)
            return -1;
        // Goes on until a batch comes back empty, so a short batch of marks costs one more look
        // into the journal.
        if (n == 0)
            break;
    }
    for (;;) {
        const int n = push_records(journal, kBatch, error);
        if (n < 0)
            return -1;
        pushed += n;
        // A short batch is the last: 600 records go as 256, 256 and 88. With exactly 512 a third,
        // empty batch ends the loop.
        if (n < kBatch)
            return pushed;
    }
}

// Shared by trace() and records(). The where text goes into the SQL as it is and brings its own
// WHERE keyword, or is empty; whatever a user typed belongs in values, which are bound in order.
// An empty result can mean no match or a failure, and only *error tells them apart. Records
// started at the same time come in the order the line received them.
std::vector<UnitRecord> LineDatabase::select(const QString& where, const QVariantList& values, QString* error) const
{
    std::vector<UnitRecord> out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT %1 FROM unit_record %2 ORDER BY started, received_at")
                  .arg(unit_record_sql::columns(), where));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (!q.exec()) {
        *error = QStringLiteral("The line database cannot be read: ") + describe(q.lastError());
        return out;
    }
    while (q.next())
        out.push_back(unit_record_sql::read(q));
    return out;
}

// What the key is matched against is decided by trace_where, not here.
std::vector<UnitRecord> LineDatabase::trace(const QString& key, QString* error) const
{
    QString where;
    QVariantList values;
    unit_record_sql::trace_where(key, &where, &values);
    return select(where, values, error);
}

std::vector<UnitRecord> LineDatabase::records(const QDateTime& since, const QString& station, QString* error) const
{
    QString where;
    QVariantList values;
    unit_record_sql::scope_where(since, station, &where, &values);
    return select(where, values, error);
}

// Fills the report from the records first and then adds the stations' clocks. When the second
// query fails, *data already holds the first part, so it is to be used only after true.
bool LineDatabase::report(const ReportScope& scope, ReportData* data, QString* error) const
{
    const QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!report_data(db, scope, data, error))
        return false;
    QSqlQuery q(db);
    q.prepare(QStringLiteral("SELECT station, offset_ms, checked_at FROM station_clock WHERE ? = '' OR station = ? "
                             "ORDER BY station, station_id"));
    // A null text would bind as NULL, which equals nothing.
    const QString station = scope.station.isNull() ? QString(QLatin1String("")) : scope.station;
    // Bound twice, once for each question mark: an empty station makes the first comparison true
    // and lists every clock, a name leaves only that station's.
    q.addBindValue(station);
    q.addBindValue(station);
    if (!q.exec()) {
        *error = QStringLiteral("The line database cannot be read: ") + describe(q.lastError());
        return false;
    }
    while (q.next())
        data->clocks.push_back({q.value(0).toString(), q.value(1).toLongLong(), q.value(2).toDateTime()});
    return true;
}

// Lists the allocations, oldest first, with the serial deciding between equal times. As with
// select(), an empty list is a failure only if *error says so.
std::vector<LineDatabase::Allocation> LineDatabase::allocations(QString* error) const
{
    std::vector<Allocation> out;
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    if (!q.exec(QStringLiteral(
            "SELECT serial, station, unit, state FROM serial_allocation ORDER BY allocated_at, serial"))) {
        *error = describe(q.lastError());
        return out;
    }
    while (q.next())
        out.push_back({q.value(0).toString(), q.value(1).toString(), q.value(2).toString(), q.value(3).toString()});
    return out;
}
