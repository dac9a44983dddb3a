// Process entry of the bridgemp program.
#include <QApplication>

#include <cstdio>

#include "appstation.h"
#include "bridge/logger.h"
#include "logfile.h"
#include "mainwindow.h"
#include "qmsgbox.h"
#include "qtlogchannel.h"

BRIDGEMP_LOG_SOURCE(kMainSource, "main");
int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString application_name = QCoreApplication::applicationName();

    qInstallMessageHandler(log_file_message_handler);
    install_qt_log_channel();
    write_log_banner(application_name);
    log_build_warnings();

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
