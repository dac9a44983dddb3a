#include "logfile.h"

#include "bridgemp/buildinfo.h"
#include "bridge/logger.h"

#include <QFile>
#include <QMutex>
#include <QMutexLocker>
#include <QTextStream>

const char kVersionTag[] = BRIDGEMP_VERSION_TAG;

namespace {

const char kLogFileName[] = "log.txt";

// Serialises the open-write-close of one message so lines of different threads never
// interleave.
QMutex& log_file_mutex()
{
    static QMutex mutex;
    return mutex;
}

void write_to_log(QIODevice::OpenMode mode, const QString& text)
{
    QMutexLocker lock(&log_file_mutex());
    QFile file(QString::fromLatin1(kLogFileName));
    // A log that cannot be opened is lost without notice; the tool runs on.
    if (!file.open(mode | QIODevice::WriteOnly | QIODevice::Text))
        return;
    QTextStream stream(&file);
    stream << text << Qt::endl;
    file.close();
}

}  // namespace

void log_file_message_handler(QtMsgType, const QMessageLogContext&, const QString& message)
{
    write_to_log(QIODevice::Append, message);
}

BRIDGEMP_LOG_SOURCE(kMainSource, "main");
void log_build_warnings()
{
    if (BRIDGEMP_UILOCK_PUBLIC_TEXTS)
        LOG_AT(LOG_WARNING, kMainSource, "%s", BRIDGEMP_UILOCK_PUBLIC_TEXTS_WARNING);
}

QString log_banner_text(const QString& application_name, const QDateTime& when)
{
    // One multi-argument arg(): a name that itself contains "%2" stays as it is.
    return QStringLiteral("----------- %1 %2 %3 -----------\n")
        .arg(application_name, QString::fromLatin1(kVersionTag), when.toString(QStringLiteral("yyyy MM dd hh:mm")));
}

void write_log_banner(const QString& application_name)
{
    write_to_log(QIODevice::Truncate, log_banner_text(application_name, QDateTime::currentDateTime()));
}
