// The window on a station of two controllers' worth of simulated bridges (128) on board
// timing (figures only, nothing passes or fails):
//  - BM_WindowResidentMemory: resident memory of the process once the window has searched
//    and queried 128 bridges (rss_MB), before the window (rss_before_window_MB, mostly the
//    simulated bridges' flash) and the window's own, the difference (window_MB, target: at
//    most 40 MB);
//  - BM_GuiGapDuringParallelUpdate: while 128 bridges run their firmware and parameter
//    page update in parallel, the longest single event delivery on the GUI thread and its
//    receiver (longest_event_ms, target: at most 8 ms), and beside it the longest pause of
//    the GUI event loop seen by a 1 ms heartbeat timer (longest_gap_ms), which also counts
//    the time the GUI thread did not get the processor; passed counts the bridges that
//    passed (a failed one is named on standard error).
// Runs offscreen in a scratch folder; the inputs are made by bridgemp-tool. --quick: 4
// bridges (see quick.h).
#include <benchmark/benchmark.h>

#include <QAction>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QEvent>
#include <QFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "appstation.h"
#include "bridge/icmodel.h"
#include "mainwindow.h"
#include "platform/platform.h"
#include "qfwupdate.h"
#include "quick.h"
#include "simstation.h"
#include "ui_mainwindow.h"

namespace {

// Times every event the GUI thread delivers, so that a long pause of the event loop can
// be told apart: one slow handler (the longest delivery and its receiver's class), or a
// GUI thread that did not get the processor.
class TimedApplication : public QApplication {
public:
    using QApplication::QApplication;

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (!timing_ || QThread::currentThread() != thread())
            return QApplication::notify(receiver, event);
        // What is reported is taken before delivery: the event may delete its receiver (a
        // deferred delete does), and neither may be read after.
        const char* receiver_class = receiver ? receiver->metaObject()->className() : "?";
        const int type = event->type();
        QElapsedTimer t;
        t.start();
        const bool done = QApplication::notify(receiver, event);
        const qint64 ns = t.nsecsElapsed();
        if (ns > longest_ns_) {
            longest_ns_ = ns;
            longest_what_ = QStringLiteral("%1 (event %2)").arg(QString::fromLatin1(receiver_class)).arg(type);
        }
        return done;
    }

    void start_timing()
    {
        longest_ns_ = 0;
        longest_what_.clear();
        timing_ = true;
    }
    void stop_timing() { timing_ = false; }
    double longest_ms() const { return static_cast<double>(longest_ns_) / 1e6; }
    QString longest_what() const { return longest_what_; }

private:
    bool timing_ = false;
    qint64 longest_ns_ = 0;
    QString longest_what_;
};

// The program's application, made in main(): it must go before the end of main, ahead of
// the libraries' own statics (Qt Sql's connection list, which its post routines use).
TimedApplication* g_app = nullptr;

TimedApplication& application() { return *g_app; }

bool spin_until(const std::function<bool()>& done, int limit_ms)
{
    QElapsedTimer t;
    t.start();
    while (!done()) {
        if (t.elapsed() > limit_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(1);
    }
    return true;
}

double resident_mb()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
    }
    return 0;
}

// A station folder with the demo inputs, the working directory while it lives.
class StationFolder {
public:
    StationFolder() : old_(QDir::currentPath())
    {
        QDir::setCurrent(dir_.path());
        QDir().mkpath(QStringLiteral("configure"));
        QDir().mkpath(QStringLiteral("gdfw"));
        IC chip;
        find_chip({{CHIP_KEY_HWID, 0xA002}, {CHIP_KEY_SECOND, 2}, {CHIP_KEY_INTID, 0}}, chip);
        std::string pattern, cfg;
        cfg_pattern(chip, &pattern, &cfg);
        QFile f(QStringLiteral("configure/") + QString::fromStdString(cfg));
        ok_ = f.open(QIODevice::WriteOnly) &&
              f.write("VID = 0x1234\nPID = 0x5840\nMANUFACTURE = \"Vantrex\"\nPRODUCT = \"Bench SSD\"\n"
                      "SERIAL = \"BN+000001\"\n") > 0;
        f.close();
        ok_ = ok_ && tool("image-make normal normal.bin --chip 0xA002:2:0 --version 1.5.0") &&
              tool("image-make golden gdfw/golden.bin --chip 0xA002:2:0 --version 1.2.0");
    }
    ~StationFolder() { QDir::setCurrent(old_); }
    bool ok() const { return ok_; }

private:
    static bool tool(const char* args)
    {
        const std::string command = std::string("'") + BRIDGEMP_TOOL + "' " + args + " >/dev/null";
        return std::system(command.c_str()) == 0;
    }

    QTemporaryDir dir_;
    QString old_;
    bool ok_ = false;
};

std::unique_ptr<station::SimStation> quick_station(int bridges, bool board_timing)
{
    station::StationOptions options;
    options.use_loop_devices = false;
    QString error;
    auto st = station::SimStation::quick(bridges, &error, options);
    if (!st)
        return nullptr;
    if (board_timing)
        station::use_board_timing(*st);
    st->install();
    return st;
}

void BM_WindowResidentMemory(benchmark::State& state)
{
    const int bridges = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StationFolder folder;
        auto st = quick_station(bridges, true);
        if (!folder.ok() || !st) {
            state.SkipWithError("cannot prepare the station");
            return;
        }
        const double before = resident_mb();
        auto window = std::make_unique<MainWindow>(QStringLiteral("bridgemp"));
        window->resize(1400, 700);
        window->show();
        if (!spin_until([&] { return !window->Button_isLocked() && window->deviceList(); }, 120000)) {
            state.SkipWithError("the search and query did not finish");
            return;
        }
        spin_until([] { return false; }, 200);  // the rows settle
        const double rss = resident_mb();
        state.counters["rss_MB"] = rss;
        state.counters["rss_before_window_MB"] = before;
        state.counters["window_MB"] = rss - before;
        std::printf("resident memory with %d bridges searched and queried: %.1f MB (before the window: %.1f MB, "
                    "the window's own: %.1f MB)\n",
                    bridges, rss, before, rss - before);
        state.counters["devices"] = static_cast<double>(window->deviceList()->size());
        window.reset();
        st.reset();
        platform::set_backend(nullptr);
    }
}

void BM_GuiGapDuringParallelUpdate(benchmark::State& state)
{
    TimedApplication& app = application();
    const int bridges = static_cast<int>(state.range(0));
    for (auto _ : state) {
        StationFolder folder;
        auto st = quick_station(bridges, true);
        if (!folder.ok() || !st) {
            state.SkipWithError("cannot prepare the station");
            return;
        }
        auto window = std::make_unique<MainWindow>(QStringLiteral("bridgemp"));
        window->show();
        if (!spin_until([&] { return !window->Button_isLocked() && window->selection().size() == size_t(bridges); },
                        120000)) {
            state.SkipWithError("the search and query did not finish");
            return;
        }
        bool running = false, done = false;
        int passed = 0;
        QObject::connect(window->controller(), &QFwUpdate::Update_status, window.get(),
                         [&](bool pass) { passed += pass; });
        // A failed bridge says why: it is counted apart (passed) and named here.
        QObject::connect(window->controller(), &QFwUpdate::Update_device_result, window.get(),
                         [](UpdateDeviceResult r) {
                             if (!r.pass)
                                 std::fprintf(stderr, "bridge %d (%s) failed: %s\n", r.device,
                                              r.path.toUtf8().constData(), r.reason.toUtf8().constData());
                         });
        QObject::connect(window->controller(), &QFwUpdate::send_qfwupdate_started, window.get(), [&] {
            running = true;
            app.start_timing();
        });
        QObject::connect(window->controller(), &QFwUpdate::send_qfwupdate_finished, window.get(), [&] {
            running = false;
            done = true;
            app.stop_timing();
        });
        QElapsedTimer clock;
        qint64 last = -1, longest = 0, ticks = 0;
        QTimer heartbeat;
        heartbeat.setTimerType(Qt::PreciseTimer);
        heartbeat.setInterval(1);
        QObject::connect(&heartbeat, &QTimer::timeout, [&] {
            const qint64 now = clock.nsecsElapsed();
            if (running && last >= 0)
                longest = std::max(longest, now - last);
            last = now;
            ++ticks;
        });
        clock.start();
        heartbeat.start();
        QElapsedTimer run;
        run.start();
        window->form()->actionUpdate->trigger();
        // The heartbeat runs in the real event loop: exec until the update has finished.
        QEventLoop loop;
        QObject::connect(window->controller(), &QFwUpdate::send_qfwupdate_finished, &loop, &QEventLoop::quit,
                         Qt::QueuedConnection);
        QTimer::singleShot(300000, &loop, &QEventLoop::quit);
        if (!done)
            loop.exec();
        heartbeat.stop();
        if (!done) {
            state.SkipWithError("the update did not finish within five minutes");
            return;
        }
        state.counters["longest_gap_ms"] = static_cast<double>(longest) / 1e6;
        state.counters["longest_event_ms"] = app.longest_ms();
        std::printf("%d bridges: longest event on the GUI thread during the update: %.1f ms, %s; "
                    "longest heartbeat gap %.1f ms\n",
                    bridges, app.longest_ms(), qPrintable(app.longest_what()), static_cast<double>(longest) / 1e6);
        state.counters["update_s"] = static_cast<double>(run.elapsed()) / 1e3;
        state.counters["passed"] = passed;
        state.counters["heartbeats"] = static_cast<double>(ticks);
        window.reset();
        st.reset();
        platform::set_backend(nullptr);
    }
}

}  // namespace

int main(int argc, char** argv)
{
    bench::take_quick_flag(&argc, argv);
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    TimedApplication app(argc, argv);
    g_app = &app;
    const int bridges = bench::quick_or(128, 4);
    benchmark::RegisterBenchmark("BM_WindowResidentMemory", BM_WindowResidentMemory)
        ->Arg(bridges)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark("BM_GuiGapDuringParallelUpdate", BM_GuiGapDuringParallelUpdate)
        ->Arg(bridges)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
    return bench::run(argc, argv);
}
