#include "unitrecordsql.h"

#include <QVariant>

namespace unit_record_sql {

namespace {
const char* const kColumns =
    "record_id, station, run_id, started, ended, cfg_name, cfg_sha256, images, steps, options, chip_model, "
    "chip_uuid, track_id, location, drive_path, serial, step_results, result, reason, fw_version";
constexpr int kColumnCount = 20;
}  // namespace

QString columns() { return QLatin1String(kColumns); }

QString placeholders()
{
    QStringList marks;
    for (int i = 0; i < kColumnCount; ++i)
        marks << QStringLiteral("?");
    return marks.join(QLatin1String(", "));
}

void bind(QSqlQuery& q, const UnitRecord& r)
{
    const QStringList values = {r.record_id,
                                r.station,
                                r.run_id,
                                time_text(r.started),
                                time_text(r.ended),
                                r.cfg_name,
                                r.cfg_sha256,
                                r.images,
                                r.steps,
                                r.options,
                                r.chip_model,
                                r.chip_uuid,
                                r.track_id,
                                r.location,
                                r.drive_path,
                                r.serial,
                                r.step_results,
                                r.pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"),
                                r.reason,
                                r.fw_version};
    for (const QString& v : values)
        q.addBindValue(v.isNull() ? QString(QLatin1String("")) : v);
}

UnitRecord read(const QSqlQuery& q)
{
    UnitRecord r;
    int i = 0;
    r.record_id = q.value(i++).toString();
    r.station = q.value(i++).toString();
    r.run_id = q.value(i++).toString();
    r.started = time_of(q.value(i++).toString());
    r.ended = time_of(q.value(i++).toString());
    r.cfg_name = q.value(i++).toString();
    r.cfg_sha256 = q.value(i++).toString();
    r.images = q.value(i++).toString();
    r.steps = q.value(i++).toString();
    r.options = q.value(i++).toString();
    r.chip_model = q.value(i++).toString();
    r.chip_uuid = q.value(i++).toString();
    r.track_id = q.value(i++).toString();
    r.location = q.value(i++).toString();
    r.drive_path = q.value(i++).toString();
    r.serial = q.value(i++).toString();
    r.step_results = q.value(i++).toString();
    r.pass = q.value(i++).toString() == QLatin1String("PASS");
    r.reason = q.value(i++).toString();
    r.fw_version = q.value(i++).toString();
    return r;
}

QString time_text(const QDateTime& t) { return t.isValid() ? t.toUTC().toString(Qt::ISODateWithMs) : QString(); }

QDateTime time_of(const QString& text)
{
    QDateTime t = QDateTime::fromString(text, Qt::ISODateWithMs);
    if (!t.isValid())
        t = QDateTime::fromString(text, Qt::ISODate);
    return t.toLocalTime();
}

void trace_where(const QString& key, QString* where, QVariantList* values)
{
    const QString id = Journal::parse_unique_id(key);
    if (id.isEmpty()) {
        *where = QStringLiteral("WHERE serial = ?");
        *values = {key};
    } else {
        *where = QStringLiteral("WHERE serial = ? OR chip_uuid = ?");
        *values = {key, id};
    }
}

void scope_where(const QDateTime& since, const QString& station, QString* where, QVariantList* values)
{
    QStringList conditions;
    values->clear();
    if (since.isValid()) {
        conditions << QStringLiteral("started >= ?");
        *values << time_text(since);
    }
    if (!station.isEmpty()) {
        conditions << QStringLiteral("station = ?");
        *values << station;
    }
    *where = conditions.isEmpty() ? QString() : QStringLiteral("WHERE ") + conditions.join(QLatin1String(" AND "));
}

QString describe(const QSqlError& e)
{
    QString text = e.text().trimmed();
    text.replace(QLatin1Char('\n'), QLatin1Char(' '));
    return text.isEmpty() ? QStringLiteral("unknown error") : text;
}

}  // namespace unit_record_sql
