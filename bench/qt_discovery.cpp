// Device discovery on simulated stations whose bridges cost what boards cost
// (sim::board_timing).
//
// BM_SearchAndQuery/N: one search and the query of every bridge found, N bridges. The
// target checks of a search and the queries run side by side, so 128 bridges (a station
// of two controllers) should take little longer than one.
// BM_SearchAndQueryRatio/128: the same for 128 bridges divided by the same for one bridge
// (counter "ratio_128_to_1"; the goal is at most 1.2).
// BM_ArrivalsHeartbeat: 16 bridges arrive at once while the GUI thread's event loop runs
// a 2 ms heartbeat timer; counter "max_gap_ms" is the longest the loop was kept from it
// (the goal is at most 50 ms), "arrivals_ms" the time until the last arrival was announced.
// --quick: 4 bridges instead of 128 and of 16, a few rounds each (see quick.h).
#include <benchmark/benchmark.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTimer>

#include <chrono>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "enum_device.h"
#include "qquiry_device.h"
#include "quick.h"
#include "sim/bridge.h"
#include "simstation.h"

namespace {

std::unique_ptr<station::SimStation> timed_station(int bridges)
{
    station::StationOptions options;
    options.timing = true;
    QString error;
    auto st = station::SimStation::quick(bridges, &error, options);
    if (!st)
        throw std::runtime_error(error.toStdString());
    const sim::TimingModel board = sim::board_timing();
    for (const station::StationBridge& b : st->bridges()) {
        b.bridge->set_timing(board);
        b.bridge->set_transcript_enabled(false);
    }
    st->install();
    return st;
}

struct Took {
    double search = 0;  // seconds
    double query = 0;
    double total() const { return search + query; }
};

// One search through the enumerator and the query of every device found.
Took search_and_query(ENUM_DEVICE& enumerator, size_t expected)
{
    Took took;
    auto start = std::chrono::steady_clock::now();
    QEventLoop loop;
    bool ready = false;
    auto c = QObject::connect(&enumerator, &ENUM_DEVICE::diskList_isReady, &loop, [&](Dlist::list*) {
        ready = true;
        loop.quit();
    });
    enumerator.on_searchDevice_triggered();
    if (!ready)
        loop.exec();
    QObject::disconnect(c);
    auto now = std::chrono::steady_clock::now();
    took.search = std::chrono::duration<double>(now - start).count();
    start = now;
    Dlist::DLIST_SEL all;
    for (Dlist::DEVICE_INF& d : enumerator.list())
        all.push_back(&d);
    const std::vector<FLASH_INF> infos = query_devices(all);
    took.query = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (infos.size() != expected)
        throw std::runtime_error("a bridge was not found");
    return took;
}

void BM_SearchAndQuery(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    auto st = timed_station(n);
    ENUM_DEVICE enumerator(nullptr, true, true, nullptr);
    search_and_query(enumerator, static_cast<size_t>(n));  // warm up: the pool's threads start
    Took sum;
    for (auto _ : state) {
        const Took t = search_and_query(enumerator, static_cast<size_t>(n));
        state.SetIterationTime(t.total());
        sum.search += t.search;
        sum.query += t.query;
    }
    state.counters["search_ms"] = 1000.0 * sum.search / static_cast<double>(state.iterations());
    state.counters["query_ms"] = 1000.0 * sum.query / static_cast<double>(state.iterations());
}

void BM_SearchAndQueryRatio(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    double t1 = 0, tn = 0;
    {
        auto one = timed_station(1);
        ENUM_DEVICE enumerator(nullptr, true, true, nullptr);
        search_and_query(enumerator, 1);  // warm up
        for (auto _ : state)
            t1 += search_and_query(enumerator, 1).total();
    }
    {
        auto many = timed_station(n);
        ENUM_DEVICE enumerator(nullptr, true, true, nullptr);
        search_and_query(enumerator, static_cast<size_t>(n));
        for (int i = 0; i < state.iterations(); ++i)
            tn += search_and_query(enumerator, static_cast<size_t>(n)).total();
    }
    const std::string many = std::to_string(n);
    state.counters["t1_ms"] = 1000.0 * t1 / static_cast<double>(state.iterations());
    state.counters["t" + many + "_ms"] = 1000.0 * tn / static_cast<double>(state.iterations());
    state.counters["ratio_" + many + "_to_1"] = tn / t1;
}

void BM_ArrivalsHeartbeat(benchmark::State& state)
{
    const int count = static_cast<int>(state.range(0));
    double worst_gap = 0, arrivals = 0;
    for (auto _ : state) {
        station::StationOptions options;
        options.timing = true;
        QString error;
        const QByteArray scenario =
            QByteArrayLiteral("{ \"controllers\": [ { \"ports\": ") + QByteArray::number(count) + " } ] }";
        auto st = station::SimStation::from_json(scenario, "bench", QString(), &error, options);
        if (!st)
            throw std::runtime_error(error.toStdString());
        st->install();
        ENUM_DEVICE enumerator(nullptr, false, true, nullptr);
        int arrived = 0;
        QEventLoop loop;
        QObject::connect(&enumerator, &ENUM_DEVICE::send_Device_Arrival, &loop, [&](Dlist::DEVICE_INF) {
            if (++arrived == count)
                loop.quit();
        });
        QElapsedTimer beat;
        qint64 last = 0, gap = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = beat.nsecsElapsed();
            gap = std::max(gap, now - last);
            last = now;
        });
        std::vector<std::shared_ptr<sim::Bridge>> bridges;
        for (int i = 0; i < count; ++i) {
            sim::BridgeConfig c;
            c.uuid = 0x100u + static_cast<uint32_t>(i);
            bridges.push_back(std::make_shared<sim::Bridge>(c));
            sim::TimingModel t;
            t.enabled = true;
            bridges.back()->set_timing(t);
        }
        beat.start();
        heartbeat.start(2);
        // The boards come in from the outside, all at once.
        std::thread hub([&] {
            for (int i = 0; i < count; ++i)
                st->bus().plug({0, {static_cast<uint32_t>(i + 1)}}, bridges[static_cast<size_t>(i)]);
        });
        QTimer::singleShot(60000, &loop, &QEventLoop::quit);
        loop.exec();
        hub.join();
        heartbeat.stop();
        const double took = beat.nsecsElapsed() / 1e9;
        state.SetIterationTime(took);
        arrivals = std::max(arrivals, took * 1000.0);
        if (arrived != count)
            throw std::runtime_error("not every arrival was announced");
        // The heartbeat's own period is not a wait.
        worst_gap = std::max(worst_gap, (gap - 2000000) / 1e6);
    }
    state.counters["max_gap_ms"] = worst_gap;
    state.counters["arrivals_ms"] = arrivals;
}

}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    QCoreApplication app(argc, argv);
    const int many = bench::quick_or(128, 4);
    const int rounds = bench::quick_or(20, 2);
    benchmark::RegisterBenchmark("BM_SearchAndQuery", BM_SearchAndQuery)
        ->Arg(1)
        ->Arg(many)
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(rounds);
    benchmark::RegisterBenchmark("BM_SearchAndQueryRatio", BM_SearchAndQueryRatio)
        ->Arg(many)
        ->Iterations(rounds)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_ArrivalsHeartbeat", BM_ArrivalsHeartbeat)
        ->Arg(bench::quick_or(16, 4))
        ->Iterations(bench::quick_or(3, 1))
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond);
    return bench::run(argc, argv);
}
