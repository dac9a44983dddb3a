// Helpers of the settings tests: ini files written and read as raw text, so that what is
// checked does not go through the settings code under test.
#pragma once

#include <QFile>
#include <QMap>
#include <QString>
#include <QStringList>

#include <string>

#include "testutil.h"

namespace settingstest {

inline void write_text(const std::string& path, const QByteArray& text)
{
    QFile f(QString::fromStdString(path));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(text);
}

inline QByteArray read_text(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// "section/key" -> raw value text, as the file spells it ("General/..." for the general section).
inline QMap<QString, QString> read_ini(const std::string& path)
{
    QMap<QString, QString> out;
    QString section;
    for (const QString& raw : QString::fromUtf8(read_text(path)).split(QLatin1Char('\n'))) {
        const QString line = raw.trimmed();
        if (line.isEmpty())
            continue;
        if (line.startsWith(QLatin1Char('[')) && line.endsWith(QLatin1Char(']'))) {
            section = line.mid(1, line.size() - 2);
            continue;
        }
        const int eq = line.indexOf(QLatin1Char('='));
        if (eq > 0)
            out.insert(section + QLatin1Char('/') + line.left(eq), line.mid(eq + 1));
    }
    return out;
}

}  // namespace settingstest
