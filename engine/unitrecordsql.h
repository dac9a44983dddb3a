// The unit_record table as the station journal (SQLite) and the line database
// (PostgreSQL) both hold it: its columns, a record's values for an insert, a record read
// back from a row, and the WHERE clauses of trace and of a scope. Values always go in as
// bound parameters.
#pragma once

#include <QDateTime>
#include <QSqlError>
#include <QSqlQuery>
#include <QString>
#include <QStringList>
#include <QVariantList>

#include "journal.h"

namespace unit_record_sql {

// The columns after which a record's values come, in UnitRecord's order.
QString columns();
// "?, ?, ..." for every column.
QString placeholders();
// Binds a record's values, in column order (absent texts as "").
void bind(QSqlQuery& query, const UnitRecord& record);
// The record of the current row of a query that selected columns().
UnitRecord read(const QSqlQuery& query);

// Times are kept as ISO 8601 texts in UTC with milliseconds: they sort as they read.
QString time_text(const QDateTime& t);
QDateTime time_of(const QString& text);

// One unit's records: by serial, or by chip unique id in any spelling.
void trace_where(const QString& serial_or_unique_id, QString* where, QVariantList* values);
// Records since a time (invalid: all) of a station ("": all); "" when there is no limit.
void scope_where(const QDateTime& since, const QString& station, QString* where, QVariantList* values);

// An error's text on one line.
QString describe(const QSqlError& e);

}  // namespace unit_record_sql
