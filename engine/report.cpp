#include "report.h"

#include "unitrecordsql.h"

#include <QMap>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <functional>
#include <map>
#include <utility>

namespace {

QString esc(const QString& text) { return text.toHtmlEscaped(); }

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
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" role=\"img\" "
                                 "aria-label=\"Units per hour per station\">")
                      .arg(width)
                      .arg(height);
    svg += QStringLiteral("<line x1=\"50\" y1=\"%1\" x2=\"%2\" y2=\"%1\" stroke=\"#444\"/>").arg(base).arg(width);
    svg += QStringLiteral("<text x=\"44\" y=\"24\" text-anchor=\"end\" class=\"axis\">%1</text>").arg(top);
    svg += QStringLiteral("<text x=\"44\" y=\"%1\" text-anchor=\"end\" class=\"axis\">0</text>").arg(base);
    int x = 60;
    for (const auto& h : per_hour) {
        for (int s = 0; s < stations.size(); ++s) {
            const int n = h.second.value(stations[s]);
            const int bar = n * 176 / top;
            svg += QStringLiteral(
                       "<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"%3\" fill=\"%4\"><title>%5 %6: %7</title></rect>")
                       .arg(x + s * 14)
                       .arg(base - bar)
                       .arg(bar)
                       .arg(colour(s), esc(stations[s]), h.first.toString(QStringLiteral("yyyy-MM-dd HH:00")))
                       .arg(n);
        }
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\" text-anchor=\"middle\">%3</text>")
                   .arg(x + group / 2 - 5)
                   .arg(base + 16)
                   .arg(h.first.toString(QStringLiteral("HH:00")));
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis small\" text-anchor=\"middle\">%3</text>")
                   .arg(x + group / 2 - 5)
                   .arg(base + 30)
                   .arg(h.first.toString(QStringLiteral("MM-dd")));
        x += group;
    }
    svg += QStringLiteral("</svg>");
    QString legend = QStringLiteral("<p class=\"legend\">");
    for (int s = 0; s < stations.size(); ++s)
        legend += QStringLiteral("<span><i style=\"background:%1\"></i>%2</span> ").arg(colour(s), esc(stations[s]));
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
    QString svg = QStringLiteral("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%1\" height=\"%2\" role=\"img\" "
                                 "aria-label=\"Failure reasons\">")
                      .arg(width)
                      .arg(base + 30);
    svg += QStringLiteral("<line x1=\"60\" y1=\"%1\" x2=\"%2\" y2=\"%1\" stroke=\"#444\"/>").arg(base).arg(width - 30);
    svg += QStringLiteral("<text x=\"54\" y=\"24\" text-anchor=\"end\" class=\"axis\">%1</text>").arg(top);
    svg += QStringLiteral("<text x=\"%1\" y=\"24\" class=\"axis\">100%</text>").arg(width - 28);
    QStringList points;
    int cumulative = 0;
    for (int i = 0; i < shown; ++i) {
        const int n = reasons[static_cast<size_t>(i)].second;
        cumulative += n;
        const int x = 70 + i * (bar_w + 12);
        const int bar = n * 196 / std::max(top, 1);
        svg += QStringLiteral(
                   "<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#c53030\"><title>%5: %6</title></rect>")
                   .arg(x)
                   .arg(base - bar)
                   .arg(bar_w)
                   .arg(bar)
                   .arg(esc(reasons[static_cast<size_t>(i)].first))
                   .arg(n);
        svg += QStringLiteral("<text x=\"%1\" y=\"%2\" class=\"axis\" text-anchor=\"middle\">%3</text>")
                   .arg(x + bar_w / 2)
                   .arg(base + 16)
                   .arg(i + 1);
        const int y = base - cumulative * 196 / std::max(failures, 1);
        points << QStringLiteral("%1,%2").arg(x + bar_w / 2).arg(y);
    }
    svg += QStringLiteral("<polyline points=\"%1\" fill=\"none\" stroke=\"#2d3748\" stroke-width=\"2\"/>")
               .arg(points.join(QLatin1Char(' ')));
    for (const QString& p : points) {
        const QStringList xy = p.split(QLatin1Char(','));
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"#2d3748\"/>").arg(xy[0], xy[1]);
    }
    svg += QStringLiteral("</svg>");
    QString table =
        QStringLiteral("<table><tr><th>#</th><th>Reason</th><th>Failures</th><th>Share</th><th>Cumulative</th></tr>");
    cumulative = 0;
    for (size_t i = 0; i < reasons.size(); ++i) {
        cumulative += reasons[i].second;
        table +=
            QStringLiteral(
                "<tr><td>%1</td><td>%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td><td class=\"n\">%5</td></tr>")
                .arg(i + 1)
                .arg(esc(reasons[i].first))
                .arg(reasons[i].second)
                .arg(percent(reasons[i].second, failures), percent(cumulative, failures));
    }
    return svg + table + QStringLiteral("</table>");
}

}  // namespace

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
    std::stable_sort(records.begin(), records.end(),
                     [](const UnitRecord& a, const UnitRecord& b) { return a.started < b.started; });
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
        if (r.started.isValid()) {
            QDateTime hour = r.started;
            hour.setTime(QTime(hour.time().hour(), 0));
            hours[{hour, r.station}]++;
        }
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
    std::map<QString, ReportData::Station> stations;
    // Runs and passes per station.
    if (!run(QStringLiteral("SELECT station, COUNT(*), SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END) "
                            "FROM unit_record%1 GROUP BY station")
                 .arg(where),
             [&](QSqlQuery& q) {
                 ReportData::Station& s = stations[q.value(0).toString()];
                 s.name = q.value(0).toString();
                 s.runs = q.value(1).toInt();
                 s.passed = q.value(2).toInt();
                 d->runs += s.runs;
                 d->passed += s.passed;
             }))
        return false;
    // Each unit's first record decides its first pass, at the station that made it.
    if (!run(QStringLiteral(
                 "SELECT station, COUNT(*), SUM(CASE WHEN result = 'PASS' THEN 1 ELSE 0 END) FROM "
                 "(SELECT station, result, ROW_NUMBER() OVER (PARTITION BY %1 ORDER BY started, record_id) AS n "
                 "FROM unit_record%2) firsts WHERE n = 1 GROUP BY station")
                 .arg(key, where),
             [&](QSqlQuery& q) {
                 ReportData::Station& s = stations[q.value(0).toString()];
                 s.name = q.value(0).toString();
                 s.units = q.value(1).toInt();
                 s.first_pass = q.value(2).toInt();
                 d->units += s.units;
                 d->first_pass += s.first_pass;
             }))
        return false;
    for (const auto& s : stations)
        d->stations.push_back(s.second);
    // Runs per hour (times are kept in UTC) and station.
    std::map<std::pair<QDateTime, QString>, int> hours;
    if (!run(QStringLiteral("SELECT substr(started, 1, 13), station, COUNT(*) FROM unit_record%1 "
                            "GROUP BY substr(started, 1, 13), station")
                 .arg(where),
             [&](QSqlQuery& q) {
                 QDateTime hour = QDateTime::fromString(q.value(0).toString() + QStringLiteral(":00:00Z"), Qt::ISODate);
                 if (hour.isValid())
                     hours[{hour.toLocalTime(), q.value(1).toString()}] += q.value(2).toInt();
             }))
        return false;
    for (const auto& h : hours)
        d->hours.push_back({h.first.first, h.first.second, h.second});
    const QString failed =
        where.isEmpty() ? QStringLiteral(" WHERE result = 'FAIL'") : where + QStringLiteral(" AND result = 'FAIL'");
    const QString passed =
        where.isEmpty() ? QStringLiteral(" WHERE result = 'PASS'") : where + QStringLiteral(" AND result = 'PASS'");
    if (!run(QStringLiteral("SELECT reason, COUNT(*) FROM unit_record%1 GROUP BY reason ORDER BY COUNT(*) DESC, reason")
                 .arg(failed),
             [&](QSqlQuery& q) {
                 d->reasons.emplace_back(q.value(0).toString(), q.value(1).toInt());
                 d->failed_total += q.value(1).toInt();
             }))
        return false;
    if (!run(QStringLiteral("SELECT fw_version, COUNT(*) FROM unit_record%1 GROUP BY fw_version ORDER BY fw_version")
                 .arg(passed),
             [&](QSqlQuery& q) { d->versions.emplace_back(q.value(0).toString(), q.value(1).toInt()); }))
        return false;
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
    h += QStringLiteral("<h1>Production report</h1><div class=\"meta\">Generated %1 · %2 · %3</div>\n")
             .arg(esc(scope.generated.toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
                  scope.since.isValid()
                      ? QStringLiteral("since ") + esc(scope.since.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                      : QStringLiteral("all records"),
                  scope.station.isEmpty() ? QStringLiteral("every station")
                                          : QStringLiteral("station ") + esc(scope.station));
    h += QStringLiteral("<div class=\"cards\"><div class=\"card\"><b>%1</b><span>units</span></div>"
                        "<div class=\"card\"><b>%2</b><span>runs of units</span></div>"
                        "<div class=\"card\"><b>%3</b><span>first-pass yield</span></div>"
                        "<div class=\"card\"><b>%4</b><span>yield of all runs</span></div>"
                        "<div class=\"card\"><b>%5</b><span>failed runs</span></div></div>\n")
             .arg(d.units)
             .arg(d.runs)
             .arg(percent(d.first_pass, d.units), percent(d.passed, d.runs))
             .arg(failures);

    h += QStringLiteral("<h2>Units per hour per station</h2>") + hourly_chart(d, stations);

    h += QStringLiteral("<h2>Yield per station</h2><table><tr><th>Station</th><th>Units</th><th>First-pass yield</th>"
                        "<th>Runs</th><th>Passed</th><th>Yield</th></tr>");
    for (const ReportData::Station& s : d.stations)
        h += QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                            "<td class=\"n\">%5</td><td class=\"n\">%6</td></tr>")
                 .arg(esc(s.name))
                 .arg(s.units)
                 .arg(percent(s.first_pass, s.units))
                 .arg(s.runs)
                 .arg(s.passed)
                 .arg(percent(s.passed, s.runs));
    h += QStringLiteral("</table>\n");

    std::vector<std::pair<QString, int>> reasons = d.reasons;
    for (auto& r : reasons)
        if (r.first.isEmpty())
            r.first = QStringLiteral("(no reason given)");
    h += QStringLiteral("<h2>Failure reasons</h2>") + pareto_chart(reasons, failures);

    h += QStringLiteral("<h2>Firmware versions shipped</h2><table><tr><th>Version</th><th>Units passed</th></tr>");
    for (const auto& v : d.versions)
        h += QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td></tr>")
                 .arg(v.first.isEmpty() ? QStringLiteral("(not read)") : esc(v.first))
                 .arg(v.second);
    h += QStringLiteral("</table>\n");

    h += QStringLiteral("<h2>Failed units</h2>");
    if (d.failed_total == 0) {
        h += QStringLiteral("<p>None.</p>");
    } else {
        if (d.failed_total > static_cast<int>(d.failed.size()))
            h += QStringLiteral("<p>The latest %1 of %2 failed runs, newest first.</p>")
                     .arg(d.failed.size())
                     .arg(d.failed_total);
        h += QStringLiteral("<table><tr><th>Ended</th><th>Station</th><th>Unit</th><th>Serial</th><th>Chip id</th>"
                            "<th>Drive</th><th>Steps</th><th>Reason</th></tr>");
        for (const UnitRecord& r : d.failed) {
            h += QStringLiteral("<tr><td>%1</td><td>%2</td><td>%3</td><td>%4</td><td>%5</td><td>%6</td><td>%7</td>"
                                "<td class=\"fail\">%8</td></tr>")
                     .arg(esc(r.ended.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))), esc(r.station), esc(r.location),
                          esc(r.serial), esc(r.chip_uuid), esc(r.drive_path), esc(r.step_results), esc(r.reason));
        }
        h += QStringLiteral("</table>\n");
    }
    h += QStringLiteral("</body></html>\n");
    return h;
}
