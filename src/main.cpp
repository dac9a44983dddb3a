// Process entry of the bridgemp program.
#include <QApplication>
#include <QMainWindow>

#include "logfile.h"
#include "qtlogchannel.h"

int main(int argc, char* argv[])
{
    QApplication app(argc, argv);
    const QString application_name = QCoreApplication::applicationName();

    qInstallMessageHandler(log_file_message_handler);
    install_qt_log_channel();
    write_log_banner(application_name);

    // The production window is not built yet; until it is, the program shows an empty
    // window under its title so that the entry sequence and the log can be exercised.
    QMainWindow window;
    window.setWindowTitle(application_name + QLatin1Char(' ') + QString::fromLatin1(kVersionTag));
    window.show();
    return app.exec();
}
