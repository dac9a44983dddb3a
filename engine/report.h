// The yield report of a set of journal records: a self-contained HTML page (no script,
// font or image from outside; its charts are inline SVG) for a production engineer:
// units per hour per station, first-pass yield and yield per station, failure reasons
// as a Pareto chart, firmware versions shipped, and a table of failed units.
//
// Every text of a record is HTML-escaped; nothing of a record can become markup.
#pragma once

#include <QDateTime>
#include <QString>

#include <vector>

#include "journal.h"

struct ReportScope {
    QDateTime since;        // invalid: from the first record
    QString station;        // "" : every station
    QDateTime generated;    // when the page was made
};

QString yield_report_html(const std::vector<UnitRecord>& records, const ReportScope& scope);

// A unit's key in the report: its chip unique id, else its track id, else its serial,
// else its record (a unit nothing identifies counts once per record).
QString unit_key(const UnitRecord& record);
