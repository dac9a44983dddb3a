// The line database and the report at a line's size.
//
// BM_SerialAndRecord: four stations side by side (a connection each) each take a serial
// and put a record, round trip after round trip, on a local PostgreSQL server started
// for the benchmark; counters p50_ms and p99_ms of one serial plus its record (the goal:
// p99 under 20 ms, so that 64 parallel bridges never wait on the database).
// BM_LineClientSerialAndRecord: the same through each station's line client, as a run
// does it: a serial on request, its written mark and the unit's record into the journal,
// pushed in the background; p50_ms and p99_ms of the serial plus the marks (the goal:
// p99 under 20 ms on an idle machine).
// BM_ThirtyTwoStationsOfSixtyFour: 32 stations (a line client each) of 64 bridges (a thread
// each) asking for serials at once: serials_per_s, p99_ms and errors (the goal: none).
// BM_BacklogOfAMillionRecords: a station's line client pushing a journal backlog of one
// million records; peak_rss_MB, the station's memory meanwhile (the goal: under 200 MB).
// BM_ReportOfAMillionRecords: bridgemp-tool report's work over a journal of one million
// generated records: reading them and making the page (the goal: under 3 s).
// BM_LineReportOfAMillionRecords: the same over the line database (report --line-db):
// connecting, counting on the server and making the page (the goal: under 3 s).
// --quick: 25 rounds for each of the four stations, 4 stations of 4 bridges, 10,000
// records instead of a million (see quick.h).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QSqlDatabase>
#include <QSqlError>
#include <QSqlQuery>
#include <QVariantList>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <memory>
#include <string>
#include <stdexcept>
#include <thread>
#include <vector>

#include "support/pg_server.h"
#include "bridge/logger.h"
#include "journal.h"
#include "lineclient.h"
#include "linedb.h"
#include "quick.h"
#include "report.h"

namespace {

pgtest::PgServer* g_server = nullptr;
std::string g_server_error;  // why the server did not start

// The server's address, started by the first benchmark that needs it and stopped at the
// end. Empty, with the benchmark skipped, when it does not start (and the program then
// ends with status 1).
QString server_url(benchmark::State& state)
{
    if (!g_server && g_server_error.empty()) {
        auto started = std::make_unique<pgtest::PgServer>();
        std::string error;
        if (started->start(&error))
            g_server = started.release();
        else
            g_server_error = "the PostgreSQL server did not start: " + (error.empty() ? "?" : error);
    }
    if (!g_server) {
        state.SkipWithError(g_server_error.c_str());
        return QString();
    }
    return QString::fromStdString(g_server->url());
}

// Round trips of each station, and the records of the backlog and the reports.
int rounds() { return bench::quick_or(250, 25); }
int records() { return bench::quick_or(1000000, 10000); }

// Leaves the serial empty: the caller fills it in once the database has allocated one.
UnitRecord sample(int station, int n)
{
    UnitRecord r;
    // Station and round keep the ids of one run apart, even for threads in the same millisecond;
    // the time sets repeated runs apart.
    r.record_id = QStringLiteral("bench-%1-%2-%3").arg(station).arg(n).arg(QDateTime::currentMSecsSinceEpoch());
    r.station = QStringLiteral("bench-%1").arg(station);
    r.run_id = QStringLiteral("run");
    r.started = QDateTime::currentDateTime();
    r.ended = r.started;
    r.steps = QStringLiteral("fw,golden,pg");
    r.step_results = QStringLiteral("fw=Pass,pg=Pass");
    r.pass = true;
    r.fw_version = QStringLiteral("2.4.1");
    return r;
}

void BM_SerialAndRecord(benchmark::State& state)
{
    constexpr int kStations = 4;
    const int kRounds = rounds();
    const QString url = server_url(state);
    if (url.isEmpty())
        return;
    std::vector<double> all;
    for (auto _ : state) {
        std::vector<std::vector<double>> took(kStations);
        std::vector<std::thread> threads;
        for (int s = 0; s < kStations; ++s) {
            threads.emplace_back([&, s] {
                LineDatabase db;
                QString error;
                if (!db.open(url, &error))
                    return;
                for (int i = 0; i < kRounds; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    QString serial, previous;
                    UnitRecord r = sample(s, i);
                    if (!db.allocate_serial(QStringLiteral("BN+000000"), r.station, r.record_id, &serial, &previous,
                                            &error))
                        return;
                    r.serial = serial;
                    if (!db.push(r, &error))
                        return;
                    took[static_cast<size_t>(s)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (const auto& v : took)
            all.insert(all.end(), v.begin(), v.end());
    }
    if (all.size() < static_cast<size_t>(kStations * kRounds)) {
        state.SkipWithError("the line database did not take every round");
        return;
    }
    std::sort(all.begin(), all.end());
    state.counters["round_trips"] = static_cast<double>(all.size());
    state.counters["p50_ms"] = all[all.size() / 2];
    state.counters["p99_ms"] = all[all.size() * 99 / 100];
}
BENCHMARK(BM_SerialAndRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

double percentile(std::vector<double>& v, int p)
{
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() * static_cast<size_t>(p) / 100];
}

void BM_LineClientSerialAndRecord(benchmark::State& state)
{
    constexpr int kStations = 4;
    const int kRounds = rounds();
    const QString url = server_url(state);
    if (url.isEmpty())
        return;
    pgtest::ScratchDir dir("bridgemp-bench-client");
    std::vector<double> all;
    int errors = 0;
    for (auto _ : state) {
        std::vector<std::vector<double>> took(kStations);
        std::vector<int> failed(kStations, 0);
        std::vector<std::thread> threads;
        for (int s = 0; s < kStations; ++s) {
            threads.emplace_back([&, s] {
                const QString path = QString::fromStdString(dir.file("station" + std::to_string(s) + ".db"));
                Journal journal;
                QString error;
                if (!journal.open(path, &error)) {
                    failed[static_cast<size_t>(s)] = kRounds;
                    return;
                }
                LineClient client(url, QStringLiteral("bench-client-%1").arg(s), path);
                for (int i = 0; i < kRounds; ++i) {
                    const auto t0 = std::chrono::steady_clock::now();
                    QString serial, previous;
                    UnitRecord r = sample(s, i);
                    if (!client.allocate_serial(QStringLiteral("BC+000000"), r.record_id, &serial, &previous, &error) ||
                        !client.finish_serial(serial, QStringLiteral("written"), &error)) {
                        ++failed[static_cast<size_t>(s)];
                        continue;
                    }
                    r.serial = serial;
                    if (!journal.append(r, &error)) {
                        ++failed[static_cast<size_t>(s)];
                        continue;
                    }
                    client.records_waiting();
                    took[static_cast<size_t>(s)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                }
                if (!client.wait_until_delivered(60000))
                    ++failed[static_cast<size_t>(s)];
            });
        }
        for (std::thread& t : threads)
            t.join();
        for (int s = 0; s < kStations; ++s) {
            all.insert(all.end(), took[static_cast<size_t>(s)].begin(), took[static_cast<size_t>(s)].end());
            errors += failed[static_cast<size_t>(s)];
        }
    }
    state.counters["round_trips"] = static_cast<double>(all.size());
    state.counters["errors"] = errors;
    state.counters["p50_ms"] = percentile(all, 50);
    state.counters["p99_ms"] = percentile(all, 99);
}
BENCHMARK(BM_LineClientSerialAndRecord)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ThirtyTwoStationsOfSixtyFour(benchmark::State& state)
{
    const int kStations = bench::quick_or(32, 4);
    const int kBridges = bench::quick_or(64, 4);
    const QString url = server_url(state);
    if (url.isEmpty())
        return;
    std::vector<double> all;
    std::atomic<int> errors{0};
    double seconds = 0;
    for (auto _ : state) {
        std::vector<std::unique_ptr<LineClient>> clients;
        for (int s = 0; s < kStations; ++s)
            clients.push_back(std::make_unique<LineClient>(url, QStringLiteral("bench-line-%1").arg(s), QString()));
        std::vector<std::vector<double>> took(kStations * kBridges);
        std::vector<std::thread> threads;
        const auto start = std::chrono::steady_clock::now();
        for (int s = 0; s < kStations; ++s) {
            for (int b = 0; b < kBridges; ++b) {
                threads.emplace_back([&, s, b] {
                    QString serial, previous, error;
                    const auto t0 = std::chrono::steady_clock::now();
                    if (!clients[static_cast<size_t>(s)]->allocate_serial(QStringLiteral("BL+000000"),
                                                                          QStringLiteral("bridge %1").arg(b), &serial,
                                                                          &previous, &error)) {
                        ++errors;
                        return;
                    }
                    took[static_cast<size_t>(s * kBridges + b)].push_back(
                        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
                });
            }
        }
        for (std::thread& t : threads)
            t.join();
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        for (const auto& v : took)
            all.insert(all.end(), v.begin(), v.end());
    }
    state.counters["serials"] = static_cast<double>(all.size());
    state.counters["errors"] = errors.load();
    state.counters["serials_per_s"] = seconds > 0 ? static_cast<double>(all.size()) / seconds : 0.0;
    state.counters["p99_ms"] = percentile(all, 99);
}
BENCHMARK(BM_ThirtyTwoStationsOfSixtyFour)->Iterations(1)->Unit(benchmark::kMillisecond);

// The process's resident memory now, in MB (Linux).
double rss_mb()
{
    std::ifstream status("/proc/self/status");
    std::string key;
    while (status >> key) {
        if (key == "VmRSS:") {
            double kb = 0;
            status >> kb;
            return kb / 1024.0;
        }
        status.ignore(1 << 16, '\n');
    }
    return 0;
}

// Fills a journal with n records of one station in one transaction.
bool fill_journal(const QString& path, int n, const QString& station)
{
    {
        Journal journal;
        QString error;
        if (!journal.open(path, &error))
            return false;
    }
    bool ok = false;
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill-backlog"));
        db.setDatabaseName(path);
        ok = db.open() && db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO unit_record (record_id, station, run_id, started, ended, cfg_name, cfg_sha256, images, steps, "
            "options, chip_model, chip_uuid, track_id, location, drive_path, serial, step_results, result, reason, "
            "fw_version) VALUES (?, ?, 'run', ?, ?, 'product.cfg', '', '', 'fw', '', 'QX5850-RB-GR', ?, '', '', '', "
            "'', 'fw=Pass', 'PASS', '', '2.4.1')"));
        const QDateTime start(QDate(2026, 12, 1), QTime(6, 0));
        for (int i = 0; ok && i < n; ++i) {
            const QString at = start.addSecs(i / 2).toUTC().toString(Qt::ISODateWithMs);
            q.addBindValue(QStringLiteral("%1-%2").arg(station).arg(i));
            q.addBindValue(station);
            q.addBindValue(at);
            q.addBindValue(at);
            q.addBindValue(QStringLiteral("0x%1").arg(i, 8, 16, QLatin1Char('0')));
            ok = q.exec();
        }
        ok = ok && db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill-backlog"));
    return ok;
}

void BM_BacklogOfAMillionRecords(benchmark::State& state)
{
    const int kRecords = records();
    const QString url = server_url(state);
    if (url.isEmpty())
        return;
    pgtest::ScratchDir dir("bridgemp-bench-backlog");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    const QString station = QStringLiteral("bench-backlog-%1").arg(QDateTime::currentMSecsSinceEpoch());
    if (!fill_journal(path, kRecords, station)) {
        state.SkipWithError("the journal could not be filled");
        return;
    }
    double peak = 0;
    bool delivered = false;
    for (auto _ : state) {
        const double before = rss_mb();
        peak = before;
        LineClient client(url, station, path);
        client.records_waiting();
        // Sampled while the client pushes; an hour at most.
        for (int i = 0; i < 7200 && !delivered; ++i) {
            delivered = client.wait_until_delivered(500);
            peak = std::max(peak, rss_mb());
        }
    }
    if (!delivered) {
        state.SkipWithError("the backlog did not reach the line");
        return;
    }
    state.counters["records"] = kRecords;
    state.counters["peak_rss_MB"] = peak;
}
BENCHMARK(BM_BacklogOfAMillionRecords)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ReportOfAMillionRecords(benchmark::State& state)
{
    const int kRecords = records();
    pgtest::ScratchDir dir("bridgemp-bench-journal");
    const QString path = QString::fromStdString(dir.file("bridgemp.db"));
    {
        Journal journal;
        QString error;
        if (!journal.open(path, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
    }
    // A million records of a week of three stations, 4 % of them failed.
    {
        QSqlDatabase db = QSqlDatabase::addDatabase(QStringLiteral("QSQLITE"), QStringLiteral("fill"));
        db.setDatabaseName(path);
        db.open();
        db.transaction();
        QSqlQuery q(db);
        q.prepare(QStringLiteral(
            "INSERT INTO unit_record (record_id, station, run_id, started, ended, cfg_name, cfg_sha256, images, steps, "
            "options, chip_model, chip_uuid, track_id, location, drive_path, serial, step_results, result, reason, "
            "fw_version) VALUES (?, ?, 'run', ?, ?, 'product.cfg', '', '', 'fw,golden,pg', '', 'QX5850-RB-GR', ?, '', "
            "'', '', ?, ?, ?, ?, ?)"));
        const QDateTime start(QDate(2026, 12, 1), QTime(6, 0));
        for (int i = 0; i < kRecords; ++i) {
            const bool pass = i % 25 != 0;
            const QString at = start.addSecs(i / 2).toUTC().toString(Qt::ISODateWithMs);
            q.addBindValue(QStringLiteral("r%1").arg(i));
            q.addBindValue(QStringLiteral("Station %1").arg(QChar(QLatin1Char('A' + i % 3))));
            q.addBindValue(at);
            q.addBindValue(at);
            q.addBindValue(QStringLiteral("0x%1").arg(i, 8, 16, QLatin1Char('0')));
            q.addBindValue(QStringLiteral("SN%1").arg(i, 7, 10, QLatin1Char('0')));
            q.addBindValue(pass ? QStringLiteral("fw=Pass,pg=Pass") : QStringLiteral("fw=Fail,pg=Fail"));
            q.addBindValue(pass ? QStringLiteral("PASS") : QStringLiteral("FAIL"));
            q.addBindValue(pass ? QString(QLatin1String(""))
                                : QStringLiteral("Update normal fw failed. (code: %1)").arg(i % 4));
            q.addBindValue(pass ? QStringLiteral("2.4.1") : QString(QLatin1String("")));
            q.exec();
        }
        db.commit();
        db.close();
    }
    QSqlDatabase::removeDatabase(QStringLiteral("fill"));
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        Journal journal;
        QString error;
        journal.open(path, &error);
        ReportScope scope;
        scope.generated = QDateTime::currentDateTime();
        ReportData data;
        journal.report(scope, &data, &error);
        const QString html = yield_report_html(data, scope);
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        state.counters["records"] = static_cast<double>(data.runs);
        state.counters["page_MB"] = html.toUtf8().size() / 1e6;
    }
}
BENCHMARK(BM_ReportOfAMillionRecords)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void BM_LineReportOfAMillionRecords(benchmark::State& state)
{
    const QString url = server_url(state);
    if (url.isEmpty())
        return;
    {
        LineDatabase line;
        QString error;
        if (!line.open(url, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        // A million records of a week of three stations, 4 % of them failed, made by the
        // server itself.
        QSqlQuery q(QSqlDatabase::database(line.connection_name(), false));
        // Filling takes the server longer than a station's statement may.
        q.exec(QStringLiteral("SET statement_timeout = 0"));
        if (!q.exec(QStringLiteral(
                        "INSERT INTO unit_record (record_id, station, run_id, started, ended, cfg_name, cfg_sha256, "
                        "images, "
                        "steps, options, chip_model, chip_uuid, track_id, location, drive_path, serial, step_results, "
                        "result, "
                        "reason, fw_version) "
                        "SELECT 'line-r' || i, 'Station ' || chr(65 + i % 3), 'run', t, t, 'product.cfg', '', '', "
                        "'fw,golden,pg', '', 'QX5850-RB-GR', '0x' || lpad(to_hex(i), 8, '0'), '', '', '', "
                        "'SN' || lpad(i::text, 7, '0'), "
                        "CASE WHEN i % 25 <> 0 THEN 'fw=Pass,pg=Pass' ELSE 'fw=Fail,pg=Fail' END, "
                        "CASE WHEN i % 25 <> 0 THEN 'PASS' ELSE 'FAIL' END, "
                        "CASE WHEN i % 25 <> 0 THEN '' ELSE 'Update normal fw failed. (code: ' || i % 4 || ')' END, "
                        "CASE WHEN i % 25 <> 0 THEN '2.4.1' ELSE '' END "
                        "FROM (SELECT i, to_char(timestamp '2026-12-01 06:00' + (i / 2) * interval '1 second', "
                        "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS t FROM generate_series(0, %1) AS i) g")
                        .arg(records() - 1))) {
            state.SkipWithError(q.lastError().text().toStdString().c_str());
            return;
        }
        q.exec(QStringLiteral("VACUUM ANALYZE unit_record"));
    }
    for (auto _ : state) {
        QElapsedTimer t;
        t.start();
        LineDatabase line;
        QString error;
        ReportScope scope;
        scope.generated = QDateTime::currentDateTime();
        ReportData data;
        if (!line.open(url, &error) || !line.report(scope, &data, &error)) {
            state.SkipWithError(error.toStdString().c_str());
            return;
        }
        const QString html = yield_report_html(data, scope);
        state.SetIterationTime(t.nsecsElapsed() / 1e9);
        state.counters["records"] = static_cast<double>(data.runs);
        state.counters["units"] = static_cast<double>(data.units);
        state.counters["page_MB"] = html.toUtf8().size() / 1e6;
    }
}
BENCHMARK(BM_LineReportOfAMillionRecords)->Iterations(1)->UseManualTime()->Unit(benchmark::kMillisecond);

void quiet(const char*) {}

}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    QCoreApplication app(argc, argv);
    log_set_sink(&quiet);
    ::benchmark::Initialize(&argc, argv);
    ::benchmark::RunSpecifiedBenchmarks();
    ::benchmark::Shutdown();
    delete g_server;
    return g_server_error.empty() ? 0 : 1;
}
