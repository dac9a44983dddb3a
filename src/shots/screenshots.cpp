// bridgemp-screenshots: runs the window on a simulated station and saves the pictures the
// README shows: after the search, during an update, after it (PASS, FAIL and the
// statistic strip), the UI lock window, the dump window and the CSV column dialog.
//
// It drives the window through its own actions and slots, the way the operator's keys
// do, and waits for what the window shows (bounded waits); nothing is clicked by position.
//
// Usage: bridgemp-screenshots --out FOLDER [--sim N | --sim-scenario FILE]
// Run it in a demo station folder (scripts/demo-station.sh); scripts/screenshots.sh does.
#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QElapsedTimer>
#include <QStandardItemModel>
#include <QStatusBar>
#include <QThread>
#include <QToolButton>

#include <cstdio>
#include <functional>

#include "analyse.h"
#include "appstation.h"
#include "devicetree.h"
#include "dump.h"
#include "logfile.h"
#include "mainwindow.h"
#include "qcsvsettingsdialog.h"
#include "qtlogchannel.h"
#include "quilock.h"
#include "ui_mainwindow.h"

namespace {

bool wait_until(const std::function<bool()>& done, int limit_ms)
{
    QElapsedTimer timer;
    timer.start();
    while (!done()) {
        if (timer.elapsed() > limit_ms)
            return false;
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
    return true;
}

void settle(int ms)
{
    QElapsedTimer timer;
    timer.start();
    while (timer.elapsed() < ms) {
        QApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(5);
    }
}

// The device rows of the tree (the rows whose progress cell exists).
QList<QModelIndex> progress_cells(QStandardItemModel* model)
{
    QList<QModelIndex> cells;
    std::function<void(const QModelIndex&)> walk = [&](const QModelIndex& parent) {
        for (int r = 0; r < model->rowCount(parent); ++r) {
            const QModelIndex first = model->index(r, 0, parent);
            const QModelIndex cell = model->index(r, DeviceTree::ColProgress, parent);
            if (cell.data(Qt::UserRole).isValid())
                cells.push_back(cell);
            walk(first);
        }
    };
    walk(QModelIndex());
    return cells;
}

class Shooter {
public:
    Shooter(MainWindow& window, const QString& out) : w_(window), out_(out) {}

    bool save(QWidget* widget, const QString& name)
    {
        settle(300);
        const QString path = QDir(out_).filePath(name);
        if (!widget->grab().save(path)) {
            std::fprintf(stderr, "bridgemp-screenshots: cannot write %s\n", qPrintable(path));
            return false;
        }
        std::printf("%s\n", qPrintable(path));
        return true;
    }

    bool fail(const char* step)
    {
        std::fprintf(stderr, "bridgemp-screenshots: %s\n", step);
        return false;
    }

    bool run()
    {
        Ui::MainWindow* ui = w_.form();
        // 1. The first search and the information query have finished.
        if (!wait_until([&] { return !w_.Button_isLocked() && ui->device_select_comboBox->count() > 0; }, 60000))
            return fail("the first search did not finish within a minute");
        if (!save(&w_, QStringLiteral("01-search.png")))
            return false;

        // 2. An update, caught with its progress bars part of the way.
        if (!ui->actionMP_Analyse->isChecked())
            ui->actionMP_Analyse->trigger();
        QElapsedTimer update_time;
        update_time.start();
        ui->actionUpdate->trigger();
        const auto midway = [&] {
            int moving = 0;
            for (const QModelIndex& cell : progress_cells(w_.treeModel())) {
                const qint64 value = cell.data(Qt::UserRole).toLongLong();
                const qint64 maximum = cell.data(Qt::UserRole + 1).toLongLong();
                moving += maximum > 0 && value * 100 >= maximum * 30 && value * 100 <= maximum * 70;
            }
            return moving >= 2;
        };
        if (!wait_until(midway, 60000))
            return fail("no progress bar reached the middle of the update within a minute");
        if (!save(&w_, QStringLiteral("02-update.png")))
            return false;

        // 3. The result: PASS and FAIL, the statistic strip.
        if (!wait_until([&] { return !w_.updateRunning() && !w_.Button_isLocked(); }, 120000))
            return fail("the update did not finish within two minutes");
        std::printf("the update took %.1f s\n", update_time.elapsed() / 1000.0);
        if (!save(&w_, QStringLiteral("03-result.png")))
            return false;

        // 4. The UI lock's password window.
        ui->actionEdit_UILock_Password->trigger();
        if (!wait_until([&] { return w_.uiLock()->isVisible(); }, 5000))
            return fail("the UI lock window did not open");
        if (!save(w_.uiLock(), QStringLiteral("04-uilock.png")))
            return false;
        w_.uiLock()->close();

        // 5. The device information dump.
        ui->actionDevice_Inf->trigger();
        if (!wait_until([&] { return w_.dumpWindow()->isVisible(); }, 30000))
            return fail("the dump window did not open");
        if (!save(w_.dumpWindow(), QStringLiteral("05-dump.png")))
            return false;
        w_.dumpWindow()->close();

        // 6. The CSV column dialog.
        ui->actionCSV_settings->trigger();
        if (!wait_until([&] { return w_.csvDialog()->isVisible(); }, 5000))
            return fail("the CSV column dialog did not open");
        if (!save(w_.csvDialog(), QStringLiteral("06-csv.png")))
            return false;
        w_.csvDialog()->close();
        return true;
    }

private:
    MainWindow& w_;
    QString out_;
};

}  // namespace

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("bridgemp"));
    const QString application_name = QCoreApplication::applicationName();
    qInstallMessageHandler(log_file_message_handler);
    install_qt_log_channel();
    write_log_banner(application_name);

    QStringList args = app.arguments();
    QString out;
    const int at = args.indexOf(QStringLiteral("--out"));
    if (at > 0 && at + 1 < args.size()) {
        out = args[at + 1];
        args.removeAt(at + 1);
        args.removeAt(at);
    }
    if (out.isEmpty()) {
        std::fprintf(stderr, "usage: bridgemp-screenshots --out FOLDER [--sim N | --sim-scenario FILE]\n");
        return 2;
    }
    QDir().mkpath(out);

    AppStation station;
    QString problem;
    if (!station.open(args, &problem)) {
        std::fprintf(stderr, "bridgemp-screenshots: %s\n", qPrintable(problem));
        return 2;
    }

    // At the size the window takes on the screen (no geometry is stored in a fresh demo
    // station): what an operator sees at first on a 1920 x 1080 screen.
    MainWindow window(application_name);
    window.show();
    Shooter shooter(window, out);
    return shooter.run() ? 0 : 1;
}
