#include "qini.h"

#include <QFileInfo>
#include <QStringList>

#include "bridge/logger.h"

bool settings_read_failed(const QSettings& settings, const char* function)
{
    if (settings.status() != QSettings::AccessError || !QFileInfo::exists(settings.fileName()))
        return false;
    LOG_AT(LOG_CRITICAL, function, "Settings file \"%s\" can't be read.", settings.fileName().toUtf8().constData());
    return true;
}

bool write_settings_file(const QString& fileName, const std::function<void(QSettings&)>& change, const char* function)
{
    QSettings writer(fileName, QSettings::IniFormat);
    writer.setAtomicSyncRequired(true);
    change(writer);
    writer.sync();
    if (writer.status() != QSettings::AccessError)
        return true;
    LOG_AT(LOG_CRITICAL, function, "Settings file \"%s\" can't be written.", fileName.toUtf8().constData());
    return false;
}

// Log sources, the "Class::method" of a log line, are named once next to the function
// that logs under them: the log's readers know a line by its source, so renaming a
// function leaves its lines as they are.
constexpr char kConstructorSource[] = "QIni::QIni";

QIni::QIni(const QString& fileName, QObject* parent) : QSettings(fileName, QSettings::IniFormat, parent)
{
    setAtomicSyncRequired(true);
    read_failed_ = settings_read_failed(*this, kConstructorSource);
}

bool QIni::groupExists(const QString& group) { return childGroups().contains(group, Qt::CaseSensitive); }

bool QIni::syncChecked(const char* function)
{
    if (read_failed_) {
        LOG_AT(LOG_CRITICAL, function, "Settings file \"%s\" is not written because it can't be read.",
               fileName().toUtf8().constData());
        return false;
    }
    sync();
    if (status() != QSettings::AccessError)
        return true;
    LOG_AT(LOG_CRITICAL, function, "Settings file \"%s\" can't be written.", fileName().toUtf8().constData());
    return false;
}
