// Process entry of the bridgemp program.
#include <QApplication>

#include <cstdio>

#include "appstation.h"
#include "bridge/logger.h"
#include "logfile.h"
#include "mainwindow.h"
#include "platform/station_folder.h"
#include "qmsgbox.h"
#include "qtlogchannel.h"

BRIDGEMP_LOG_SOURCE(kMainSource, "main");
int main(int argc, char* argv[])
{
    // Sizes follow the screen's scale (150 % stays 1.5, not rounded to 2); the style
    // sheet's pixel sizes are device-independent and scale with it.
    QApplication::setAttribute(Qt::AA_EnableHighDpiScaling);
    QApplication::setAttribute(Qt::AA_UseHighDpiPixmaps);
    QGuiApplication::setHighDpiScaleFactorRoundingPolicy(Qt::HighDpiScaleFactorRoundingPolicy::PassThrough);

    // An installed program works in the station folder the installer recorded, however
    // it was started; every relative path (ini, log, csv_log, input folders, journal)
    // follows. Before the log, which is written there.
    const platform::StationStart station_folder = platform::enter_station_folder();

    QApplication app(argc, argv);
    const QString application_name = QCoreApplication::applicationName();

    qInstallMessageHandler(log_file_message_handler);
    install_qt_log_channel();
    write_log_banner(application_name);
    log_build_warnings();
    if (!station_folder.problem.empty()) {
        LOG_AT(LOG_WARNING, "main", "%s", station_folder.problem.c_str());
        QMsgBox::warning(QString::fromStdString(station_folder.problem));
    }

    // The devices to work on: this machine's, or a simulated station (--sim N,
    // --sim-scenario FILE).
    AppStation station;
    QString problem;
    if (!station.open(app.arguments(), &problem)) {
        LOG_AT(LOG_CRITICAL, kMainSource, "%s", problem.toUtf8().constData());
        std::fprintf(stderr, "%s: %s\n", qPrintable(application_name), problem.toUtf8().constData());
        QMsgBox::failure(problem);
        return 2;
    }

    MainWindow window(application_name);
    window.show();
    return app.exec();
}
