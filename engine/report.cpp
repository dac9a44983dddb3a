#include "report.h"

#include "unitrecordsql.h"

#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>
#include <QSet>
#include <QStringList>
#include <QTimeZone>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

namespace {

QString esc(const QString& text) { return text.toHtmlEscaped(); }

// A pattern's %1 .. %99 filled in one pass: a value that holds "%2" itself stays as it is
// (chained QString::arg calls would fill it too).
QString fill(const QString& pattern, std::initializer_list<QString> values)
{
    const std::vector<QString> v(values);
    QString out;
    out.reserve(pattern.size() + 64);
    for (int i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == QLatin1Char('%') && i + 1 < pattern.size() && pattern[i + 1].isDigit()) {
            int n = pattern[i + 1].digitValue();
            int len = 2;
            if (i + 2 < pattern.size() && pattern[i + 2].isDigit()) {
                n = n * 10 + pattern[i + 2].digitValue();
                len = 3;
            }
            if (n >= 1 && n <= static_cast<int>(v.size())) {
                out += v[static_cast<size_t>(n - 1)];
                i += len - 1;
                continue;
            }
        }
        out += pattern[i];
    }
    return out;
}

QString num(long long n) { return QString::number(n); }

QString percent(int part, int whole)
{
    if (whole <= 0)
        return QStringLiteral("–");
    return QString::number(100.0 * part / whole, 'f', 1) + QLatin1Char('%');
}

// Colours of the stations, in the order they first appear.
const char* const kPalette[] = {"#2b6cb0", "#dd6b20", "#38a169", "#805ad5", "#d53f8c", "#319795", "#b7791f", "#4a5568"};

QString colour(int i) { return QString::fromLatin1(kPalette[i % (sizeof kPalette / sizeof kPalette[0])]); }

// Units per hour, a bar group per hour and a bar per station.
QString hourly_chart(const ReportData& data, const QStringList& stations)
{
    std::map<QDateTime, QMap<QString, int>> per_hour;
    for (const ReportData::Hour& h : data.hours)
        per_hour[h.hour][h.station] += h.runs;
    if (per_hour.empty())
        return QStringLiteral("<p>No units in this period.</p>");
    // The last 48 hours that had units, at most.
    while (per_hour.size() > 48)
        per_hour.erase(per_hour.begin());
    int top = 1;
    for (const auto& h : per_hour)
        for (int n : h.second)
            top = std::max(top, n);
    const int group = std::max(1, static_cast<int>(stations.size())) * 14 + 10;
    const int width = 60 + group * static_cast<int>(per_hour.size());
    const int height = 240;
    const int base = 200;
    QString svg = fill(QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                                      "role=\"img\" aria-label=\"Units per hour per station\">"),
                       {num(width), num(height)});
    svg += fill(QStringLiteral("<line x1=\"50\" y1=\"%1\" x2=\"%2\" y2=\"%1\" stroke=\"#444\"/>"),
                {num(base), num(width)});
    svg += fill(QStringLiteral("<text x=\"44\" y=\"24\" text-anchor=\"end\" class=\"axis\">%1</text>"), {num(top)});
    svg += fill(QStringLiteral("<text x=\"44\" y=\"%1\" text-anchor=\"end\" class=\"axis\">0</text>"), {num(base)});
    int x = 60;
    for (const auto& h : per_hour) {
        for (int s = 0; s < stations.size(); ++s) {
            const int n = h.second.value(stations[s]);
            const int bar = n * 176 / top;
            svg += fill(QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"%3\" fill=\"%4\"><title>%5 "
                                       "%6: %7</title></rect>"),
                        {num(x + s * 14), num(base - bar), num(bar), colour(s), esc(stations[s]),
                         h.first.toString(QStringLiteral("yyyy-MM-dd HH:00")), num(n)});
        }
        svg += fill(QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\" text-anchor=\"middle\">%3</text>"),
                    {num(x + group / 2 - 5), num(base + 16), h.first.toString(QStringLiteral("HH:00"))});
        svg += fill(QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis small\" text-anchor=\"middle\">%3</text>"),
                    {num(x + group / 2 - 5), num(base + 30), h.first.toString(QStringLiteral("MM-dd"))});
        x += group;
    }
    svg += QStringLiteral("</svg>");
    QString legend = QStringLiteral("<p class=\"legend\">");
    for (int s = 0; s < stations.size(); ++s)
        legend +=
            fill(QStringLiteral("<span><i style=\"background:%1\"></i>%2</span> "), {colour(s), esc(stations[s])});
    return svg + legend + QStringLiteral("</p>");
}

// Failure reasons, most frequent first, with the cumulative share as a line.
QString pareto_chart(const std::vector<std::pair<QString, int>>& reasons, int failures)
{
    if (reasons.empty())
        return QStringLiteral("<p>No failures in this period.</p>");
    const int shown = std::min<int>(static_cast<int>(reasons.size()), 10);
    const int top = reasons.front().second;
    const int bar_w = 56;
    const int width = 80 + shown * (bar_w + 12) + 40;
    const int base = 220;
    QString svg = fill(QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" "
                                      "role=\"img\" aria-label=\"Failure reasons\">"),
                       {num(width), num(base + 30)});
    svg += fill(QStringLiteral("<line x1=\"60\" y1=\"%1\" x2=\"%2\" y2=\"%1\" stroke=\"#444\"/>"),
                {num(base), num(width - 30)});
    svg += fill(QStringLiteral("<text x=\"54\" y=\"24\" text-anchor=\"end\" class=\"axis\">%1</text>"), {num(top)});
    svg += fill(QStringLiteral("<text x=\"%1\" y=\"24\" class=\"axis\">100%</text>"), {num(width - 28)});
    QStringList points;
    int cumulative = 0;
    for (int i = 0; i < shown; ++i) {
        const int n = reasons[static_cast<size_t>(i)].second;
        cumulative += n;
        const int x = 70 + i * (bar_w + 12);
        const int bar = n * 196 / std::max(top, 1);
        svg +=
            fill(QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#c53030\"><title>%5: "
                                "%6</title></rect>"),
                 {num(x), num(base - bar), num(bar_w), num(bar), esc(reasons[static_cast<size_t>(i)].first), num(n)});
        svg += fill(QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\" text-anchor=\"middle\">%3</text>"),
                    {num(x + bar_w / 2), num(base + 16), num(i + 1)});
        const int y = base - cumulative * 196 / std::max(failures, 1);
        points << num(x + bar_w / 2) + QLatin1Char(',') + num(y);
    }
    svg += fill(QStringLiteral("<polyline points=\"%1\" fill=\"none\" stroke=\"#2d3748\" stroke-width=\"2\"/>"),
                {points.join(QLatin1Char(' '))});
    for (const QString& p : points) {
        const QStringList xy = p.split(QLatin1Char(','));
        svg += fill(QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"#2d3748\"/>"), {xy[0], xy[1]});
    }
    svg += QStringLiteral("</svg>");
    QString table =
        QStringLiteral("<table><tr><th>#</th><th>Reason</th><th>Failures</th><th>Share</th><th>Cumulative</th></tr>");
    cumulative = 0;
    for (size_t i = 0; i < reasons.size(); ++i) {
        cumulative += reasons[i].second;
        table += fill(QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td><td "
                                     "class=\"n\">%5</td></tr>"),
                      {num(static_cast<long long>(i) + 1), esc(reasons[i].first), num(reasons[i].second),
                       percent(reasons[i].second, failures), percent(cumulative, failures)});
    }
    return svg + table + QStringLiteral("</table>");
}

// How far off a clock was, in words.
QString skew_text(qint64 ms)
{
    const qint64 s = (ms < 0 ? -ms : ms) / 1000;
    QString amount = s >= 3600 ? fill(QStringLiteral("%1 h %2 min"), {num(s / 3600), num(s / 60 % 60)})
                               : fill(QStringLiteral("%1 min %2 s"), {num(s / 60), num(s % 60)});
    return amount + (ms < 0 ? QStringLiteral(" behind") : QStringLiteral(" ahead of"));
}

}  // namespace

QString report_time_zone(const QDateTime& at)
{
    const QDateTime local = at.toLocalTime();
    const int offset = local.offsetFromUtc();
    const int minutes = (offset < 0 ? -offset : offset) / 60;
    QString zone = QString::fromUtf8(QTimeZone::systemTimeZoneId());
    const QString utc = QStringLiteral("UTC%1%2:%3")
                            .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                            .arg(minutes / 60, 2, 10, QLatin1Char('0'))
                            .arg(minutes % 60, 2, 10, QLatin1Char('0'));
    return zone.isEmpty() ? utc : zone + QStringLiteral(" (") + utc + QLatin1Char(')');
}

QDateTime report_hour(const QDateTime& t)
{
    // Every time zone's offset is a whole number of quarter hours: the quarter of UTC a
    // time falls in lies within one local hour. The database groups by these quarters,
    // the records in memory go through the same function.
    const qint64 ms = t.toMSecsSinceEpoch();
    const qint64 quarter = 15 * 60 * 1000;
    const QDateTime start = QDateTime::fromMSecsSinceEpoch(ms - ((ms % quarter) + quarter) % quarter, Qt::UTC);
    const QDateTime local = start.toLocalTime();
    return local.addSecs(-(local.time().minute() * 60 + local.time().second()));
}

QString unit_key(const UnitRecord& r)
{
    if (!r.chip_uuid.isEmpty())
        return QStringLiteral("uid:") + r.chip_uuid;
    if (!r.track_id.isEmpty())
        return QStringLiteral("track:") + r.track_id;
    if (!r.serial.isEmpty())
        return QStringLiteral("serial:") + r.serial;
    return QStringLiteral("record:") + r.record_id;
}

ReportData report_data(const std::vector<UnitRecord>& in)
{
    std::vector<UnitRecord> records = in;
    // In the order the runs started (ties by record id), as the database orders them.
    std::stable_sort(records.begin(), records.end(), [](const UnitRecord& a, const UnitRecord& b) {
        if (a.started != b.started)
            return a.started < b.started;
        return a.record_id < b.record_id;
    });
    ReportData d;
    std::map<QString, ReportData::Station> stations;
    std::map<std::pair<QDateTime, QString>, int> hours;
    std::map<QString, int> reasons;
    std::map<QString, int> versions;
    QSet<QString> seen;
    for (const UnitRecord& r : records) {
        ReportData::Station& st = stations[r.station];
        st.name = r.station;
        st.runs++;
        d.runs++;
        if (r.pass) {
            st.passed++;
            d.passed++;
            versions[r.fw_version]++;
        } else {
            reasons[r.reason]++;
        }
        const QString key = unit_key(r);
        if (!seen.contains(key)) {
            seen.insert(key);
            d.units++;
            st.units++;
            if (r.pass) {
                d.first_pass++;
                st.first_pass++;
            }
        }
        if (r.started.isValid())
            hours[{report_hour(r.started), r.station}]++;
    }
    for (const auto& s : stations)
        d.stations.push_back(s.second);
    for (const auto& h : hours)
        d.hours.push_back({h.first.first, h.first.second, h.second});
    d.reasons.assign(reasons.begin(), reasons.end());
    std::stable_sort(
        d.reasons.begin(), d.reasons.end(),
        [](const std::pair<QString, int>& a, const std::pair<QString, int>& b) { return a.second > b.second; });
    d.versions.assign(versions.begin(), versions.end());
    for (auto it = records.rbegin(); it != records.rend(); ++it) {
        if (it->pass)
            continue;
        d.failed_total++;
        if (static_cast<int>(d.failed.size()) < kReportFailedRows)
            d.failed.push_back(*it);
    }
    return d;
}

bool report_data(const QSqlDatabase& db, const ReportScope& scope, ReportData* d, QString* error)
{
    *d = ReportData();
    QString scope_clause;
    QVariantList values;
    unit_record_sql::scope_where(scope.since, scope.station, &scope_clause, &values);
    const QString where = scope_clause.isEmpty() ? QString() : QLatin1Char(' ') + scope_clause;
    const QString key = QStringLiteral(
        "CASE WHEN chip_uuid <> '' THEN 'uid:' || chip_uuid WHEN track_id <> '' THEN 'track:' || track_id "
        "WHEN serial <> '' THEN 'serial:' || serial ELSE 'record:' || record_id END");
    const auto run = [&](const QString& sql, const std::function<void(QSqlQuery&)>& row) {
        QSqlQuery q(db);
        q.setForwardOnly(true);
        q.prepare(sql);
        for (const QVariant& v : values)
            q.addBindValue(v);
        if (!q.exec()) {
            *error = QStringLiteral("The records cannot be counted: ") + q.lastError().text();
            return false;
        }
        while (q.next())
            row(q);
        return true;
    };
    // Three passes over the records. First, per station: its runs and passes, and the
    // units whose first run (by start time) it made, with their first passes.
    std::map<QString, ReportData::Station> stations;
    if (!run(QStringLiteral(
                 "SELECT station, COUNT(*), SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END), "
                 "SUM(CASE WHEN n = 1 THEN 1 ELSE 0 END), SUM(CASE WHEN n = 1 AND result = 'PASS' THEN 1 ELSE 0 END) "
                 "FROM (SELECT station, result, ROW_NUMBER() OVER (PARTITION BY %1 ORDER BY started, record_id) AS n "
                 "FROM unit_record%2) runs GROUP BY station")
                 .arg(key, where),
             [&](QSqlQuery& q) {
                 ReportData::Station& s = stations[q.value(0).toString()];
                 s.name = q.value(0).toString();
                 s.runs = q.value(1).toInt();
                 s.passed = q.value(2).toInt();
                 s.units = q.value(3).toInt();
                 s.first_pass = q.value(4).toInt();
                 d->runs += s.runs;
                 d->passed += s.passed;
                 d->units += s.units;
                 d->first_pass += s.first_pass;
             }))
        return false;
    for (const auto& s : stations)
        d->stations.push_back(s.second);
    // Then runs per quarter hour of UTC (times are kept in UTC), station and outcome: the
    // hours of this machine's time (each quarter lies within one local hour), the failure
    // reasons and the firmware of passed runs.
    std::map<std::pair<QDateTime, QString>, int> hours;
    std::map<QString, int> reasons;
    std::map<QString, int> versions;
    if (!run(QStringLiteral("SELECT substr(started, 1, 13), CAST(substr(started, 15, 2) AS INTEGER) / 15, station, "
                            "result, reason, fw_version, COUNT(*) FROM unit_record%1 GROUP BY 1, 2, 3, 4, 5, 6")
                 .arg(where),
             [&](QSqlQuery& q) {
                 const int n = q.value(6).toInt();
                 const QDateTime hour =
                     QDateTime::fromString(q.value(0).toString() + QStringLiteral(":00:00Z"), Qt::ISODate);
                 if (hour.isValid())
                     hours[{report_hour(hour.addSecs(q.value(1).toInt() * 15 * 60)), q.value(2).toString()}] += n;
                 if (q.value(3).toString() == QLatin1String("PASS"))
                     versions[q.value(5).toString()] += n;
                 else
                     reasons[q.value(4).toString()] += n;
             }))
        return false;
    for (const auto& h : hours)
        d->hours.push_back({h.first.first, h.first.second, h.second});
    // Ordered as the records in memory order them.
    d->reasons.assign(reasons.begin(), reasons.end());
    std::stable_sort(
        d->reasons.begin(), d->reasons.end(),
        [](const std::pair<QString, int>& a, const std::pair<QString, int>& b) { return a.second > b.second; });
    for (const auto& r : reasons)
        d->failed_total += r.second;
    d->versions.assign(versions.begin(), versions.end());
    // Last, the latest failed runs.
    const QString failed =
        where.isEmpty() ? QStringLiteral(" WHERE result = 'FAIL'") : where + QStringLiteral(" AND result = 'FAIL'");
    return run(QStringLiteral("SELECT ended, station, location, serial, chip_uuid, drive_path, step_results, reason "
                              "FROM unit_record%1 ORDER BY started DESC, record_id DESC LIMIT %2")
                   .arg(failed)
                   .arg(kReportFailedRows),
               [&](QSqlQuery& q) {
                   UnitRecord r;
                   r.ended = QDateTime::fromString(q.value(0).toString(), Qt::ISODateWithMs).toLocalTime();
                   r.station = q.value(1).toString();
                   r.location = q.value(2).toString();
                   r.serial = q.value(3).toString();
                   r.chip_uuid = q.value(4).toString();
                   r.drive_path = q.value(5).toString();
                   r.step_results = q.value(6).toString();
                   r.reason = q.value(7).toString();
                   d->failed.push_back(r);
               });
}

QString yield_report_html(const std::vector<UnitRecord>& records, const ReportScope& scope)
{
    return yield_report_html(report_data(records), scope);
}

QString yield_report_html(const ReportData& d, const ReportScope& scope)
{
    QStringList stations;
    for (const ReportData::Station& s : d.stations)
        stations << s.name;
    const int failures = d.runs - d.passed;

    QString h;
    h += QStringLiteral(
        "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
        "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">"
        "<title>bridgemp production report</title><style>"
        "body{font-family:'DejaVu Sans',Arial,Helvetica,sans-serif;margin:24px;color:#1a202c;background:#fff}"
        "h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #cbd5e0}"
        ".meta{color:#4a5568;font-size:13px}.cards{display:flex;gap:12px;flex-wrap:wrap;margin-top:14px}"
        ".card{border:1px solid #cbd5e0;border-radius:6px;padding:10px 16px;min-width:120px}"
        ".card b{display:block;font-size:24px}.card span{color:#4a5568;font-size:12px}"
        "table{border-collapse:collapse;font-size:13px;margin-top:8px}"
        "th,td{border:1px solid #cbd5e0;padding:4px 8px;text-align:left;vertical-align:top}"
        "th{background:#edf2f7}td.n{text-align:right}.fail{color:#c53030;font-weight:bold}"
        "svg{display:block;margin-top:6px}.axis{font-size:11px;fill:#4a5568}.small{font-size:9px}"
        ".legend span{margin-right:14px;font-size:12px}.legend "
        "i{display:inline-block;width:10px;height:10px;margin-right:4px}"
        "</style></head><body>\n");
    const QDateTime generated = scope.generated.toLocalTime();
    h += fill(
        QStringLiteral("<h1>Production report</h1><div class=\"meta\">Generated %1 · %2 · %3</div>\n"
                       "<div class=\"meta\">Times and hours are this machine's local time: %4.</div>\n"),
        {esc(generated.toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
         scope.since.isValid()
             ? QStringLiteral("since ") + esc(scope.since.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")))
             : QStringLiteral("all records"),
         scope.station.isEmpty() ? QStringLiteral("every station") : QStringLiteral("station ") + esc(scope.station),
         esc(report_time_zone(generated))});
    h += fill(QStringLiteral("<div class=\"cards\"><div class=\"card\"><b>%1</b><span>units</span></div>"
                             "<div class=\"card\"><b>%2</b><span>runs of units</span></div>"
                             "<div class=\"card\"><b>%3</b><span>first-pass yield</span></div>"
                             "<div class=\"card\"><b>%4</b><span>yield of all runs</span></div>"
                             "<div class=\"card\"><b>%5</b><span>failed runs</span></div></div>\n"),
              {num(d.units), num(d.runs), percent(d.first_pass, d.units), percent(d.passed, d.runs), num(failures)});

    bool clock_warning = false;
    for (const ReportData::Clock& c : d.clocks) {
        if (std::abs(c.offset_ms) <= kReportClockToleranceMs)
            continue;
        if (!clock_warning)
            h += QStringLiteral("<h2>Station clocks</h2>");
        clock_warning = true;
        h += fill(QStringLiteral("<p class=\"fail\">The clock of station %1 was %2 the line database's when it last "
                                 "connected (%3): its times on this page are off by as much.</p>\n"),
                  {esc(c.station), skew_text(c.offset_ms),
                   esc(c.checked.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm")))});
    }

    h += QStringLiteral("<h2>Units per hour per station</h2>") + hourly_chart(d, stations);

    h += QStringLiteral("<h2>Yield per station</h2><table><tr><th>Station</th><th>Units</th><th>First-pass yield</th>"
                        "<th>Runs</th><th>Passed</th><th>Yield</th></tr>");
    for (const ReportData::Station& s : d.stations)
        h += fill(QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                                 "<td class=\"n\">%5</td><td class=\"n\">%6</td></tr>"),
                  {esc(s.name), num(s.units), percent(s.first_pass, s.units), num(s.runs), num(s.passed),
                   percent(s.passed, s.runs)});
    h += QStringLiteral("</table>\n");

    std::vector<std::pair<QString, int>> reasons = d.reasons;
    for (auto& r : reasons)
        if (r.first.isEmpty())
            r.first = QStringLiteral("(no reason given)");
    h += QStringLiteral("<h2>Failure reasons</h2>") + pareto_chart(reasons, failures);

    h += QStringLiteral("<h2>Firmware versions shipped</h2><table><tr><th>Version</th><th>Units passed</th></tr>");
    for (const auto& v : d.versions)
        h += fill(QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td></tr>"),
                  {v.first.isEmpty() ? QStringLiteral("(not read)") : esc(v.first), num(v.second)});
    h += QStringLiteral("</table>\n");

    h += QStringLiteral("<h2>Failed units</h2>");
    if (d.failed_total == 0) {
        h += QStringLiteral("<p>None.</p>");
    } else {
        if (d.failed_total > static_cast<int>(d.failed.size()))
            h += fill(QStringLiteral("<p>The latest %1 of %2 failed runs, newest first.</p>"),
                      {num(static_cast<long long>(d.failed.size())), num(d.failed_total)});
        h += QStringLiteral("<table><tr><th>Ended</th><th>Station</th><th>Unit</th><th>Serial</th><th>Chip id</th>"
                            "<th>Drive</th><th>Steps</th><th>Reason</th></tr>");
        for (const UnitRecord& r : d.failed) {
            h += fill(QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td>"
                                     "<td class=\"fail\">%8</td></tr>"),
                      {esc(r.ended.toLocalTime().toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))), esc(r.station),
                       esc(r.location), esc(r.serial), esc(r.chip_uuid), esc(r.drive_path), esc(r.step_results),
                       esc(r.reason)});
        }
        h += QStringLiteral("</table>\n");
    }
    h += QStringLiteral("</body></html>\n");
    return h;
}
