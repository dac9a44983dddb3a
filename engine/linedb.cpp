#include "linedb.h"

#include <QAtomicInt>
#include <QSqlDatabase>
#include <QSqlDriver>
#include <QSqlError>
#include <QSqlQuery>
#include <QUrl>
#include <QVariant>

#ifdef BRIDGEMP_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include "bridge/serialnumber.h"
#include "report.h"
#include "unitrecordsql.h"

namespace {

QAtomicInt g_connections;

const char* const kSchemaV1[] = {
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
};

using unit_record_sql::describe;

}  // namespace

LineDatabase::LineDatabase() : connection_(QStringLiteral("bridgemp-line-%1").arg(g_connections.fetchAndAddRelaxed(1)))
{}

LineDatabase::~LineDatabase()
{
    if (QSqlDatabase::contains(connection_)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection_);
    }
}

QString LineDatabase::product_key(const QString& cfg_template)
{
    SerialNumber s;
    s.parse(cfg_template.toStdString());
    return QString::fromStdString(s.prefix()) +
           QStringLiteral("|mode %1|width %2").arg(s.mode()).arg(s.counter().size());
}

bool LineDatabase::open(const QString& where, QString* error)
{
    open_ = false;
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QPSQL"))) {
        *error = QStringLiteral("The line database cannot be reached: the PostgreSQL driver of Qt is not installed.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(connection_)
                          ? QSqlDatabase::database(connection_, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QPSQL"), connection_);
    QString options = QStringLiteral("connect_timeout=%1;keepalives=1;keepalives_idle=%2;keepalives_interval=%3;"
                                     "keepalives_count=%4")
                          .arg(kConnectTimeoutS)
                          .arg(kKeepaliveIdleS)
                          .arg(kKeepaliveIntervalS)
                          .arg(kKeepaliveCount);
    QString shown = where;
    if (where.startsWith(QLatin1String("service="))) {
        const QString service = where.mid(8);
        if (service.isEmpty() || service.contains(QLatin1Char(' ')) || service.contains(QLatin1Char(';'))) {
            *error = QStringLiteral("The line database \"%1\" is no service name.").arg(where);
            return false;
        }
        options += QStringLiteral(";service=") + service;
    } else {
        const QUrl url(where, QUrl::StrictMode);
        if (!url.isValid() ||
            (url.scheme() != QLatin1String("postgresql") && url.scheme() != QLatin1String("postgres")) ||
            url.path().size() < 2) {
            *error =
                QStringLiteral("The line database \"%1\" is no address of the form postgresql://host:port/database "
                               "or service=NAME.")
                    .arg(where);
            return false;
        }
        if (!url.password().isEmpty()) {
            // Never echo it back.
            *error = QStringLiteral("The line database's address holds a password; keep it in PostgreSQL's password "
                                    "file or service file instead.");
            return false;
        }
        shown = url.toString(QUrl::RemovePassword);
        if (!url.host().isEmpty())
            db.setHostName(url.host());
        if (url.port() > 0)
            db.setPort(url.port());
        if (!url.userName().isEmpty())
            db.setUserName(url.userName());
        db.setDatabaseName(url.path().mid(1));
    }
    db.setConnectOptions(options);
    if (!db.open()) {
        *error = QStringLiteral("The line database %1 does not answer: %2").arg(shown, describe(db.lastError()));
        return false;
    }
    if (socket_listener_)
        socket_listener_(socket());
    if (!setup_session(error) || !setup_schema(error)) {
        *error = QStringLiteral("The line database %1 cannot be used: %2").arg(shown, *error);
        db.close();
        return false;
    }
    open_ = true;
    return true;
}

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
        return conn && PQstatus(conn) == CONNECTION_OK;
    }
#endif
    return true;
}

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
    fsync_off_ = q.value(0).toString() == QLatin1String("off");
    return true;
}

bool LineDatabase::setup_schema(QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    // One station at a time sets the schema up; the others wait here and then find it.
    if (!q.exec(QStringLiteral("SELECT pg_advisory_xact_lock(72201)")) ||
        !q.exec(QStringLiteral("SELECT to_regclass('line_schema_version') IS NOT NULL")) || !q.next()) {
        *error = describe(q.lastError());
        db.rollback();
        return false;
    }
    const bool exists = q.value(0).toBool();
    int version = 0;
    if (exists) {
        if (!q.exec(QStringLiteral("SELECT version FROM line_schema_version")) || !q.next()) {
            *error = QStringLiteral("it has no schema version");
            db.rollback();
            return false;
        }
        version = q.value(0).toInt();
    }
    if (version > kSchemaVersion) {
        *error = QStringLiteral("it was set up by a newer bridgemp (schema %1, this one knows %2)")
                     .arg(version)
                     .arg(kSchemaVersion);
        db.rollback();
        return false;
    }
    if (version < 1) {
        for (const char* statement : kSchemaV1) {
            if (!q.exec(QString::fromLatin1(statement))) {
                *error = describe(q.lastError());
                db.rollback();
                return false;
            }
        }
    }
    if (!db.commit()) {
        *error = describe(db.lastError());
        db.rollback();
        return false;
    }
    return true;
}

bool LineDatabase::allocate_serial(const QString& cfg_template, const QString& station, const QString& unit,
                                   QString* serial, QString* previous, QString* error,
                                   const std::function<bool(const QString&, QString*)>& before_commit)
{
    if (!open_) {
        *error = QStringLiteral("The line database is not open.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    const QString product = product_key(cfg_template);
    const auto failed = [&](const QSqlError& e) {
        *error = QStringLiteral("The line database issued no serial: ") + describe(e);
        db.rollback();
        return false;
    };
    if (!db.transaction())
        return failed(db.lastError());
    QSqlQuery q(db);
    q.prepare(QStringLiteral(
        "INSERT INTO serial_counter (product, template) VALUES (?, ?) ON CONFLICT (product) DO NOTHING"));
    q.addBindValue(product);
    q.addBindValue(cfg_template);
    if (!q.exec())
        return failed(q.lastError());
    // The counter's row stays locked until the commit: the next station waits for it.
    q.prepare(QStringLiteral("SELECT template FROM serial_counter WHERE product = ? FOR UPDATE"));
    q.addBindValue(product);
    if (!q.exec() || !q.next())
        return failed(q.lastError());
    const QString before = q.value(0).toString();
    SerialNumber next;
    next.parse(before.toStdString());
    if (next.increment(1) != 0) {
        *error = QStringLiteral("The line database issued no serial: the counter of %1 cannot go past %2.")
                     .arg(product, before);
        db.rollback();
        return false;
    }
    const QString issued = QString::fromStdString(next.text());
    q.prepare(QStringLiteral("UPDATE serial_counter SET template = ? WHERE product = ?"));
    q.addBindValue(QString::fromStdString(next.cfg_text()));
    q.addBindValue(product);
    if (!q.exec())
        return failed(q.lastError());
    q.prepare(QStringLiteral(
        "INSERT INTO serial_allocation (serial, product, station, unit, state) VALUES (?, ?, ?, ?, 'issued')"));
    q.addBindValue(issued);
    q.addBindValue(product);
    q.addBindValue(station);
    q.addBindValue(unit);
    if (!q.exec())
        return failed(q.lastError());
    if (before_commit && !before_commit(issued, error)) {
        *error = QStringLiteral("The line database issued no serial: ") + *error;
        db.rollback();
        return false;
    }
    if (!db.commit())
        return failed(db.lastError());
    *serial = issued;
    *previous = before;
    return true;
}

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

int LineDatabase::void_issued(const QString& station, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral(
        "UPDATE serial_allocation SET state = 'void', ended_at = now() WHERE station = ? AND state = 'issued'"));
    q.addBindValue(station);
    if (!q.exec()) {
        *error = describe(q.lastError());
        return -1;
    }
    return q.numRowsAffected();
}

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
    q.prepare(QStringLiteral("UPDATE serial_allocation SET state = 'void', ended_at = now() WHERE serial = ?"));
    q.addBindValue(serial);
    if (!q.exec())
        return failed(q.lastError());
    if (q.numRowsAffected() != 1) {
        *error = QStringLiteral("The line database never issued serial %1; nothing is scrapped.").arg(serial);
        db.rollback();
        return false;
    }
    UnitRecord r;
    r.started = QDateTime::currentDateTime();
    r.ended = r.started;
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

int LineDatabase::push_marks(Journal& journal, const QString& station, int limit, QString* error)
{
    const std::vector<Journal::SerialMark> marks = journal.unacknowledged_marks(limit, error);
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
    // this station still issued.
    q.prepare(QStringLiteral("UPDATE serial_allocation SET state = ?, ended_at = now() WHERE serial = ?"
                             " AND state <> 'written' AND (? = 'written' OR state = 'issued')"
                             " AND (? <> 'void' OR station = ?)"));
    for (const Journal::SerialMark& m : marks) {
        q.addBindValue(m.state);
        q.addBindValue(m.serial);
        q.addBindValue(m.state);
        q.addBindValue(m.state);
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
    if (!journal.acknowledge_marks(marks, error))
        return -1;
    return static_cast<int>(marks.size());
}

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

int LineDatabase::push_journal(Journal& journal, QString* error)
{
    // In batches, so that a long history never sits in memory whole.
    constexpr int kBatch = 256;
    int pushed = 0;
    for (;;) {
        const int n = push_marks(journal, QString(), kBatch, error);
        if (n < 0)
            return -1;
        if (n == 0)
            break;
    }
    for (;;) {
        const int n = push_records(journal, kBatch, error);
        if (n < 0)
            return -1;
        pushed += n;
        if (n < kBatch)
            return pushed;
    }
}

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

bool LineDatabase::report(const ReportScope& scope, ReportData* data, QString* error) const
{
    return report_data(QSqlDatabase::database(connection_, false), scope, data, error);
}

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
