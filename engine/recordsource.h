// Where trace and report read the records of units from: the station journal or the line
// database. Both answer the same two questions; open_record_source chooses between them
// once, for every front end.
#pragma once

#include <QString>

#include <memory>
#include <vector>

struct UnitRecord;
struct ReportScope;
struct ReportData;

class RecordSource {
public:
    virtual ~RecordSource() = default;

    // Every record of one unit, oldest first: by serial, or by chip unique id (any
    // spelling Journal::parse_unique_id takes). *error says why when nothing could be read.
    virtual std::vector<UnitRecord> trace(const QString& serial_or_unique_id, QString* error) const = 0;
    // The report's figures within a scope, counted by the database. False with *error.
    virtual bool report(const ReportScope& scope, ReportData* data, QString* error) const = 0;
};

// The line database at the address where (on_line), else the station journal at the path
// where, open for reading. A journal that is not there is refused ("the journal "<path>"
// does not exist"), never made. Null with *error when it cannot be used.
std::unique_ptr<RecordSource> open_record_source(bool on_line, const QString& where, QString* error);
