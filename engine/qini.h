// QIni: the tool's ini file opened for one read or write by the users of their own
// sections (the statistic and the UI lock). A section's presence has a meaning of its own,
// so QIni adds the query for it.
//
// Writes go to a temporary file that then replaces the ini file, so the file is never left
// half-written. A file that exists but cannot be read is never written: replacing it would
// lose whatever it holds.
#pragma once

#include <QSettings>
#include <QString>

#include <functional>

class QIni : public QSettings {
    Q_OBJECT
public:
    explicit QIni(const QString& fileName, QObject* parent = nullptr);

    // True when the file has a top-level section of exactly this name (case-sensitive).
    bool groupExists(const QString& group);
    // True when the file exists but could not be read.
    bool readFailed() const { return read_failed_; }
    // Writes the pending changes. False, logged at level 3 under function, when the file
    // could not be read (nothing is written then) or could not be written.
    bool syncChecked(const char* function);

private:
    bool read_failed_ = false;
};

// Whether a settings object could not read its existing file (logs it at level 3 under
// function when so).
bool settings_read_failed(const QSettings& settings, const char* function);

// Makes the changes to the ini file through a settings object of its own and writes them,
// so that the status read afterwards tells about this write alone (a settings object keeps
// the first error it met). False, logged at level 3 under function, when the file could
// not be written. Settings objects of the same file in this process see the changes.
bool write_settings_file(const QString& fileName, const std::function<void(QSettings&)>& change, const char* function);
