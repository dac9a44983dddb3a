#include "journal.h"

#include <QAtomicInt>
#include <QFileInfo>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QSqlRecord>
#include <QVariant>

#include "report.h"
#include "unitrecordsql.h"

namespace {

QAtomicInt g_connections;

using unit_record_sql::describe;

// Version 1: the records and the schema's own version.
const char* const kSchemaV1[] = {
    "CREATE TABLE schema_version (version INTEGER NOT NULL)",
    "CREATE TABLE unit_record ("
    " record_id TEXT PRIMARY KEY NOT NULL, station TEXT NOT NULL, run_id TEXT NOT NULL,"
    " started TEXT NOT NULL, ended TEXT NOT NULL, cfg_name TEXT NOT NULL, cfg_sha256 TEXT NOT NULL,"
    " images TEXT NOT NULL, steps TEXT NOT NULL, options TEXT NOT NULL, chip_model TEXT NOT NULL,"
    " chip_uuid TEXT NOT NULL, track_id TEXT NOT NULL, location TEXT NOT NULL, drive_path TEXT NOT NULL,"
    " serial TEXT NOT NULL, step_results TEXT NOT NULL, result TEXT NOT NULL, reason TEXT NOT NULL,"
    " fw_version TEXT NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX unit_record_serial ON unit_record (serial)",
    "CREATE INDEX unit_record_chip ON unit_record (chip_uuid)",
    "CREATE INDEX unit_record_started ON unit_record (started)",
    "INSERT INTO schema_version (version) VALUES (1)",
};

// Added beside any version, read by none before them: the serials' marks waiting for the
// line, and the index that finds the records the line has not taken yet without a scan.
const char* const kLineTables[] = {
    "CREATE TABLE IF NOT EXISTS serial_mark (serial TEXT PRIMARY KEY NOT NULL, state TEXT NOT NULL,"
    " marked_at TEXT NOT NULL, acknowledged INTEGER NOT NULL DEFAULT 0)",
    "CREATE INDEX IF NOT EXISTS serial_mark_waiting ON serial_mark (acknowledged)",
    "CREATE INDEX IF NOT EXISTS unit_record_waiting ON unit_record (acknowledged, started)",
};

}  // namespace

Journal::Journal() : connection_(QStringLiteral("bridgemp-journal-%1").arg(g_connections.fetchAndAddRelaxed(1))) {}

Journal::~Journal()
{
    if (QSqlDatabase::contains(connection_)) {
        {
            QSqlDatabase db = QSqlDatabase::database(connection_, false);
            db.close();
        }
        QSqlDatabase::removeDatabase(connection_);
    }
}

QString Journal::parse_unique_id(const QString& text)
{
    const QString t = text.trimmed();
    bool ok = false;
    quint64 value = 0;
    if (t.startsWith(QLatin1String("0x"), Qt::CaseInsensitive))
        value = t.mid(2).toULongLong(&ok, 16);
    else if (t.size() == 8)
        value = t.toULongLong(&ok, 16);  // the form the chip's tools print
    else
        value = t.toULongLong(&ok, 10);
    if (!ok || value > 0xFFFFFFFFull || t.isEmpty())
        return QString();
    return unique_id_text(static_cast<quint32>(value));
}

bool Journal::open(const QString& path, QString* error)
{
    path_ = path;
    open_ = false;
    const QString where = QStringLiteral("The journal \"%1\"").arg(path);
    if (!QSqlDatabase::isDriverAvailable(QStringLiteral("QSQLITE"))) {
        *error = where + QStringLiteral(" cannot be opened: the SQLite driver of Qt is not installed.");
        return false;
    }
    const QFileInfo info(path);
    if (info.exists() && !info.isFile()) {
        *error = where + QStringLiteral(" is no file.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::contains(connection_)
                          ? QSqlDatabase::database(connection_, false)
                          : QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), connection_);
    db.setDatabaseName(path);
    // Waits up to 10 s for another writer (another process on the same journal).
    db.setConnectOptions(QStringLiteral("QSQLITE_BUSY_TIMEOUT=10000"));
    if (!db.open()) {
        *error = where + QStringLiteral(" cannot be opened: ") + describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    // A file that is no SQLite database fails here, before anything is written to it.
    if (!q.exec(QStringLiteral("SELECT name FROM sqlite_master WHERE type = 'table'"))) {
        *error = where + QStringLiteral(" is no journal (") + describe(q.lastError()) +
                 QStringLiteral("); it is left as it is.");
        db.close();
        return false;
    }
    QStringList tables;
    while (q.next())
        tables << q.value(0).toString();
    int version = 0;
    if (tables.contains(QStringLiteral("schema_version"))) {
        if (!q.exec(QStringLiteral("SELECT version FROM schema_version")) || !q.next()) {
            *error = where + QStringLiteral(" has no schema version; it is left as it is.");
            db.close();
            return false;
        }
        version = q.value(0).toInt();
    } else if (!tables.isEmpty()) {
        *error = where + QStringLiteral(" is a database of something else; it is left as it is.");
        db.close();
        return false;
    }
    if (version > kSchemaVersion) {
        *error = where +
                 QStringLiteral(" was written by a newer bridgemp (schema %1, this one knows %2); it is left as it is.")
                     .arg(version)
                     .arg(kSchemaVersion);
        db.close();
        return false;
    }
    // WAL with full synchronisation: a committed record survives a power cut.
    q.exec(QStringLiteral("PRAGMA journal_mode=WAL"));
    q.exec(QStringLiteral("PRAGMA synchronous=FULL"));
    if ((version < kSchemaVersion && !migrate(version, error)) || !add_line_tables(error)) {
        *error = where + QStringLiteral(" cannot be set up: ") + *error;
        db.close();
        return false;
    }
    open_ = true;
    return true;
}

bool Journal::migrate(int from, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    if (from < 1) {
        for (const char* statement : kSchemaV1) {
            if (!q.exec(QString::fromLatin1(statement))) {
                *error = describe(q.lastError());
                db.rollback();
                return false;
            }
        }
    }
    // Later versions add their steps here, each ending with the new version number.
    if (!db.commit()) {
        *error = describe(db.lastError());
        db.rollback();
        return false;
    }
    return true;
}

bool Journal::add_line_tables(QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    for (const char* statement : kLineTables) {
        if (!q.exec(QString::fromLatin1(statement))) {
            *error = describe(q.lastError());
            return false;
        }
    }
    // The station id an issued serial came under (none in journals of before): a copy of
    // the journal in another station's folder leaves the first station's serials alone.
    if (!q.exec(QStringLiteral("PRAGMA table_info(serial_mark)"))) {
        *error = describe(q.lastError());
        return false;
    }
    bool has_station_id = false;
    while (q.next())
        has_station_id = has_station_id || q.value(1).toString() == QLatin1String("station_id");
    if (!has_station_id && !q.exec(QStringLiteral("ALTER TABLE serial_mark ADD COLUMN station_id TEXT"))) {
        *error = describe(q.lastError());
        return false;
    }
    return true;
}

bool Journal::append(const UnitRecord& r, QString* error)
{
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return false;
    }
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    QSqlQuery q(db);
    q.prepare(QStringLiteral("INSERT INTO unit_record (%1) VALUES (%2)")
                  .arg(unit_record_sql::columns(), unit_record_sql::placeholders()));
    unit_record_sql::bind(q, r);
    if (!q.exec()) {
        *error = QStringLiteral("The journal \"%1\" did not take the record of %2: %3")
                     .arg(path_, r.drive_path, describe(q.lastError()));
        return false;
    }
    return true;
}

std::vector<UnitRecord> Journal::select(const QString& where, const QVariantList& values, QString* error,
                                        int limit) const
{
    std::vector<UnitRecord> out;
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return out;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("SELECT %1 FROM unit_record %2 ORDER BY started, rowid%3")
                  .arg(unit_record_sql::columns(), where, limit >= 0 ? QStringLiteral(" LIMIT ?") : QString()));
    for (const QVariant& v : values)
        q.addBindValue(v);
    if (limit >= 0)
        q.addBindValue(limit);
    if (!q.exec()) {
        *error = QStringLiteral("The journal \"%1\" cannot be read: %2").arg(path_, describe(q.lastError()));
        return out;
    }
    while (q.next())
        out.push_back(unit_record_sql::read(q));
    return out;
}

std::vector<UnitRecord> Journal::trace(const QString& key, QString* error) const
{
    QString where;
    QVariantList values;
    unit_record_sql::trace_where(key, &where, &values);
    return select(where, values, error);
}

std::vector<UnitRecord> Journal::records(const QDateTime& since, const QString& station, QString* error) const
{
    QString where;
    QVariantList values;
    unit_record_sql::scope_where(since, station, &where, &values);
    return select(where, values, error);
}

bool Journal::report(const ReportScope& scope, ReportData* data, QString* error) const
{
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return false;
    }
    return report_data(QSqlDatabase::database(connection_, false), scope, data, error);
}

std::vector<UnitRecord> Journal::unacknowledged(QString* error) const
{
    return select(QStringLiteral("WHERE acknowledged = 0"), {}, error);
}

bool Journal::acknowledge(const QString& record_id, QString* error)
{
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("UPDATE unit_record SET acknowledged = 1 WHERE record_id = ?"));
    q.addBindValue(record_id);
    if (!q.exec()) {
        *error = describe(q.lastError());
        return false;
    }
    return true;
}

std::vector<UnitRecord> Journal::unacknowledged(int limit, QString* error) const
{
    return select(QStringLiteral("WHERE acknowledged = 0"), {}, error, limit);
}

bool Journal::acknowledge(const QStringList& record_ids, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE unit_record SET acknowledged = 1 WHERE record_id = ?"));
    for (const QString& id : record_ids) {
        q.addBindValue(id);
        if (!q.exec()) {
            *error = describe(q.lastError());
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = describe(db.lastError());
        db.rollback();
        return false;
    }
    return true;
}

bool Journal::mark_serial(const QString& serial, const QString& state, QString* error, const QString& station_id)
{
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return false;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    q.prepare(QStringLiteral("INSERT INTO serial_mark (serial, state, marked_at, station_id) VALUES (?, ?, ?, ?)"
                             " ON CONFLICT (serial) DO UPDATE SET state = excluded.state,"
                             " marked_at = excluded.marked_at, acknowledged = 0,"
                             " station_id = coalesce(excluded.station_id, serial_mark.station_id)"
                             " WHERE serial_mark.state <> 'written'"));
    q.addBindValue(serial);
    q.addBindValue(state);
    q.addBindValue(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    q.addBindValue(station_id.isEmpty() ? QVariant(QVariant::String) : QVariant(station_id));
    if (!q.exec()) {
        *error = QStringLiteral("The journal \"%1\" did not take the mark of serial %2: %3")
                     .arg(path_, serial, describe(q.lastError()));
        return false;
    }
    return true;
}

std::vector<Journal::SerialMark> Journal::unacknowledged_marks(int limit, QString* error) const
{
    std::vector<SerialMark> out;
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return out;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // An issued serial's mark waits for its end: the line knows it as issued already.
    q.prepare(QStringLiteral("SELECT serial, state FROM serial_mark WHERE acknowledged = 0 AND state <> 'issued'"
                             " ORDER BY rowid LIMIT ?"));
    q.addBindValue(limit);
    if (!q.exec()) {
        *error = QStringLiteral("The journal \"%1\" cannot be read: %2").arg(path_, describe(q.lastError()));
        return out;
    }
    while (q.next())
        out.push_back({q.value(0).toString(), q.value(1).toString()});
    return out;
}

bool Journal::acknowledge_marks(const std::vector<SerialMark>& marks, QString* error)
{
    QSqlDatabase db = QSqlDatabase::database(connection_, false);
    if (!db.transaction()) {
        *error = describe(db.lastError());
        return false;
    }
    QSqlQuery q(db);
    q.prepare(QStringLiteral("UPDATE serial_mark SET acknowledged = 1 WHERE serial = ? AND state = ?"));
    for (const SerialMark& m : marks) {
        q.addBindValue(m.serial);
        q.addBindValue(m.state);
        if (!q.exec()) {
            *error = describe(q.lastError());
            db.rollback();
            return false;
        }
    }
    if (!db.commit()) {
        *error = describe(db.lastError());
        db.rollback();
        return false;
    }
    return true;
}

int Journal::void_issued_marks(const QString& station_id, QString* error)
{
    if (!open_) {
        *error = QStringLiteral("The journal is not open.");
        return -1;
    }
    QSqlQuery q(QSqlDatabase::database(connection_, false));
    // Only this station's: marks of another id came with a copy of the journal and belong
    // to the station that made them (a mark of before ids belongs to this journal's own).
    q.prepare(QStringLiteral("UPDATE serial_mark SET state = 'void', marked_at = ?, acknowledged = 0"
                             " WHERE state = 'issued' AND (station_id IS NULL OR station_id = ?)"));
    q.addBindValue(QDateTime::currentDateTime().toString(Qt::ISODateWithMs));
    q.addBindValue(station_id);
    if (!q.exec()) {
        *error = QStringLiteral("The journal \"%1\" cannot be written: %2").arg(path_, describe(q.lastError()));
        return -1;
    }
    return q.numRowsAffected();
}
