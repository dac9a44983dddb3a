#include "report.h"

#include <QMap>
#include <QSet>
#include <QStringList>

#include <algorithm>
#include <map>
#include <utility>

namespace {

QString esc(const QString& text)
{
    return text.toHtmlEscaped();
}

QString percent(int part, int whole)
{
    if (whole <= 0)
        return QStringLiteral("–");
    return QString::number(100.0 * part / whole, 'f', 1) + QLatin1Char('%');
}

// Colours of the stations, in the order they first appear.
const char* const kPalette[] = {"#2b6cb0", "#dd6b20", "#38a169", "#805ad5", "#d53f8c", "#319795", "#b7791f", "#4a5568"};

QString colour(int i)
{
    return QString::fromLatin1(kPalette[i % (sizeof kPalette / sizeof kPalette[0])]);
}

// Units per hour, a bar group per hour and a bar per station.
QString hourly_chart(const std::vector<UnitRecord>& records, const QStringList& stations)
{
    std::map<QDateTime, QMap<QString, int>> per_hour;
    for (const UnitRecord& r : records) {
        if (!r.started.isValid())
            continue;
        QDateTime hour = r.started;
        hour.setTime(QTime(hour.time().hour(), 0));
        per_hour[hour][r.station]++;
    }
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
            svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"12\" height=\"%3\" fill=\"%4\"><title>%5 %6: %7</title></rect>")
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
        svg += QStringLiteral("<rect x=\"%1\" y=\"%2\" width=\"%3\" height=\"%4\" fill=\"#c53030\"><title>%5: %6</title></rect>")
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
    svg += QStringLiteral("<polyline points=\"%1\" fill=\"none\" stroke=\"#2d3748\" stroke-width=\"2\"/>").arg(points.join(QLatin1Char(' ')));
    for (const QString& p : points) {
        const QStringList xy = p.split(QLatin1Char(','));
        svg += QStringLiteral("<circle cx=\"%1\" cy=\"%2\" r=\"3\" fill=\"#2d3748\"/>").arg(xy[0], xy[1]);
    }
    svg += QStringLiteral("</svg>");
    QString table = QStringLiteral("<table><tr><th>#</th><th>Reason</th><th>Failures</th><th>Share</th><th>Cumulative</th></tr>");
    cumulative = 0;
    for (size_t i = 0; i < reasons.size(); ++i) {
        cumulative += reasons[i].second;
        table += QStringLiteral("<tr><td>%1</td><td>%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td><td class=\"n\">%5</td></tr>")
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

QString yield_report_html(const std::vector<UnitRecord>& in, const ReportScope& scope)
{
    std::vector<UnitRecord> records = in;
    std::stable_sort(records.begin(), records.end(),
                     [](const UnitRecord& a, const UnitRecord& b) { return a.started < b.started; });
    QStringList stations;
    for (const UnitRecord& r : records)
        if (!stations.contains(r.station))
            stations << r.station;

    // First pass: a unit's first record in the period decides it.
    QSet<QString> seen;
    int units = 0, first_pass = 0, passed = 0;
    QMap<QString, int> st_records, st_passed, st_units, st_first_pass;
    std::map<QString, int> reason_count;
    QMap<QString, int> versions;
    for (const UnitRecord& r : records) {
        const QString key = unit_key(r);
        st_records[r.station]++;
        if (r.pass) {
            passed++;
            st_passed[r.station]++;
            versions[r.fw_version.isEmpty() ? QStringLiteral("(not read)") : r.fw_version]++;
        } else {
            reason_count[r.reason.isEmpty() ? QStringLiteral("(no reason given)") : r.reason]++;
        }
        if (!seen.contains(key)) {
            seen.insert(key);
            units++;
            st_units[r.station]++;
            if (r.pass) {
                first_pass++;
                st_first_pass[r.station]++;
            }
        }
    }
    const int failures = static_cast<int>(records.size()) - passed;
    std::vector<std::pair<QString, int>> reasons(reason_count.begin(), reason_count.end());
    std::stable_sort(reasons.begin(), reasons.end(),
                     [](const std::pair<QString, int>& a, const std::pair<QString, int>& b) { return a.second > b.second; });

    QString h;
    h += QStringLiteral("<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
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
                        ".legend span{margin-right:14px;font-size:12px}.legend i{display:inline-block;width:10px;height:10px;margin-right:4px}"
                        "</style></head><body>\n");
    h += QStringLiteral("<h1>Production report</h1><div class=\"meta\">Generated %1 · %2 · %3</div>\n")
             .arg(esc(scope.generated.toString(QStringLiteral("yyyy-MM-dd HH:mm"))),
                  scope.since.isValid() ? QStringLiteral("since ") + esc(scope.since.toString(QStringLiteral("yyyy-MM-dd HH:mm")))
                                        : QStringLiteral("all records"),
                  scope.station.isEmpty() ? QStringLiteral("every station") : QStringLiteral("station ") + esc(scope.station));
    h += QStringLiteral("<div class=\"cards\"><div class=\"card\"><b>%1</b><span>units</span></div>"
                        "<div class=\"card\"><b>%2</b><span>runs of units</span></div>"
                        "<div class=\"card\"><b>%3</b><span>first-pass yield</span></div>"
                        "<div class=\"card\"><b>%4</b><span>yield of all runs</span></div>"
                        "<div class=\"card\"><b>%5</b><span>failed runs</span></div></div>\n")
             .arg(units)
             .arg(records.size())
             .arg(percent(first_pass, units), percent(passed, static_cast<int>(records.size())))
             .arg(failures);

    h += QStringLiteral("<h2>Units per hour per station</h2>") + hourly_chart(records, stations);

    h += QStringLiteral("<h2>Yield per station</h2><table><tr><th>Station</th><th>Units</th><th>First-pass yield</th>"
                        "<th>Runs</th><th>Passed</th><th>Yield</th></tr>");
    for (const QString& s : stations)
        h += QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td><td class=\"n\">%3</td><td class=\"n\">%4</td>"
                            "<td class=\"n\">%5</td><td class=\"n\">%6</td></tr>")
                 .arg(esc(s))
                 .arg(st_units.value(s))
                 .arg(percent(st_first_pass.value(s), st_units.value(s)))
                 .arg(st_records.value(s))
                 .arg(st_passed.value(s))
                 .arg(percent(st_passed.value(s), st_records.value(s)));
    h += QStringLiteral("</table>\n");

    h += QStringLiteral("<h2>Failure reasons</h2>") + pareto_chart(reasons, failures);

    h += QStringLiteral("<h2>Firmware versions shipped</h2><table><tr><th>Version</th><th>Units passed</th></tr>");
    for (auto it = versions.constBegin(); it != versions.constEnd(); ++it)
        h += QStringLiteral("<tr><td>%1</td><td class=\"n\">%2</td></tr>").arg(esc(it.key())).arg(it.value());
    h += QStringLiteral("</table>\n");

    h += QStringLiteral("<h2>Failed units</h2>");
    if (failures == 0) {
        h += QStringLiteral("<p>None.</p>");
    } else {
        h += QStringLiteral("<table><tr><th>Ended</th><th>Station</th><th>Unit</th><th>Serial</th><th>Chip id</th>"
                            "<th>Drive</th><th>Steps</th><th>Reason</th></tr>");
        for (const UnitRecord& r : records) {
            if (r.pass)
                continue;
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
