// The yield report of a set of journal records: a self-contained HTML page (no script,
// font or image from outside; its charts are inline SVG) for a production engineer:
// units per hour per station, first-pass yield and yield per station, failure reasons
// as a Pareto chart, firmware versions shipped, and a table of failed units.
//
// Every text of a record is HTML-escaped; nothing of a record can become markup.
#pragma once

#include <QDateTime>
#include <QSqlDatabase>
#include <QString>

#include <utility>
#include <vector>

#include "journal.h"

struct ReportScope {
    QDateTime since;      // invalid: from the first record
    QString station;      // "" : every station
    QDateTime generated;  // when the page was made
};

// What the page shows, counted: by the database that holds the records (a journal or the
// line database: the same table), or from records in memory.
struct ReportData {
    struct Station {
        QString name;
        int units = 0;       // units whose first record in the period is this station's
        int first_pass = 0;  // of them, passed on that first record
        int runs = 0;
        int passed = 0;
    };
    struct Hour {
        QDateTime hour;  // this machine's local time, on the hour
        QString station;
        int runs = 0;
    };
    int units = 0;
    int first_pass = 0;
    int runs = 0;
    int passed = 0;
    std::vector<Station> stations;                  // in order of name
    std::vector<Hour> hours;                        // in order of time
    std::vector<std::pair<QString, int>> reasons;   // most frequent first
    std::vector<std::pair<QString, int>> versions;  // firmware of passed runs, by version
    std::vector<UnitRecord> failed;                 // the latest failed runs, newest first
    int failed_total = 0;
    // How far each station's clock stood from the line database's when it last connected
    // (the line database only).
    struct Clock {
        QString station;
        qint64 offset_ms = 0;  // the station's clock minus the server's
        QDateTime checked;
    };
    std::vector<Clock> clocks;
};

// A station clock further off than this is named on the page.
constexpr qint64 kReportClockToleranceMs = 60 * 1000;

// The most failed runs the page lists one by one; the rest are counted.
constexpr int kReportFailedRows = 500;

ReportData report_data(const std::vector<UnitRecord>& records);
// Counted by the database of an open connection (unit_record of a journal or the line
// database), within the scope. False with *error.
bool report_data(const QSqlDatabase& db, const ReportScope& scope, ReportData* data, QString* error);

QString yield_report_html(const ReportData& data, const ReportScope& scope);
QString yield_report_html(const std::vector<UnitRecord>& records, const ReportScope& scope);

// The local hour (of this machine) a time falls in, on the hour.
QDateTime report_hour(const QDateTime& time);
// This machine's time zone as the page states it, e.g. "Europe/Berlin (UTC+01:00)".
QString report_time_zone(const QDateTime& at);

// A unit's key in the report: its chip unique id, else its track id, else its serial,
// else its record (a unit nothing identifies counts once per record).
QString unit_key(const UnitRecord& record);
