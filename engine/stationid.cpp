/*
 * Finds or makes the 16-digit id kept in a small text file beside a station's journal. Both
 * lookups parse that file and accept its id only when the place written in it equals the place
 * computed now from the machine and the journal's path. Where that fails, station_id writes a new
 * file and read_station_id returns an empty string. A process without a journal gets an id held in
 * memory alone.
 */
#include "stationid.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSaveFile>
#include <QSysInfo>

#include <mutex>

namespace {

// One station id made at a time in the process (two line clients of one journal agree).
std::mutex& id_lock()
{
    static std::mutex m;
    return m;
}

QString new_id()
{
    quint32 words[2];
    QRandomGenerator::system()->fillRange(words);
    // Each word is zero-padded to 8 lower-case hex digits (0x1f gives "0000001f"), so the id has
    // the 16 characters read_file insists on.
    return QStringLiteral("%1%2").arg(words[0], 8, 16, QLatin1Char('0')).arg(words[1], 8, 16, QLatin1Char('0'));
}

// Where an id file belongs: this computer and this journal.
QString place_of(const QString& journal_path)
{
    const QString machine = QString::fromLatin1(QSysInfo::machineUniqueId());
    // The folder as the system names it (links resolved), however the path was spelt.
    const QFileInfo journal(journal_path);
    QString folder = QFileInfo(journal.absolutePath()).canonicalFilePath();
    // canonicalFilePath is empty for a folder that does not exist; the cleaned absolute path then
    // stands in.
    if (folder.isEmpty())
        folder = QDir::cleanPath(journal.absolutePath());
    // This text is compared whole, so changing its parts or separators would make existing id
    // files count as foreign and give their stations new ids.
    return machine + QLatin1Char('|') + QSysInfo::machineHostName() + QLatin1Char('|') + folder + QLatin1Char('/') +
           journal.fileName();
}

struct IdFile {
    QString id;
    QString place;
};

// A file without a place line still passes here, with an empty place that equals no result of
// place_of.
bool read_file(const QString& path, IdFile* f)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text))
        return false;
    // At most a few lines; anything larger is not an id file.
    const QByteArray text = file.read(4096);
    for (const QByteArray& raw : text.split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.startsWith(QLatin1String("id=")))
            f->id = line.mid(3);
        else if (line.startsWith(QLatin1String("place=")))
            f->place = line.mid(6);
    }
    static const QString hex = QStringLiteral("0123456789abcdef");
    if (f->id.size() != 16)
        return false;
    for (const QChar c : f->id)
        if (!hex.contains(c))
            return false;
    return true;
}

}  // namespace

QString station_id_path(const QString& journal_path)
{
    return QFileInfo(journal_path).absoluteDir().filePath(QStringLiteral("bridgemp-station.id"));
}

QString read_station_id(const QString& journal_path)
{
    IdFile f;
    if (!read_file(station_id_path(journal_path), &f) || f.place != place_of(journal_path))
        return QString();
    return f.id;
}

bool station_id(const QString& journal_path, QString* id, QString* error, QString* note)
{
    // Held from the read to the commit, so a second thread finds the first one's file instead of
    // making another id.
    std::lock_guard<std::mutex> l(id_lock());
    const QString path = station_id_path(journal_path);
    const QString place = place_of(journal_path);
    IdFile f;
    const bool found = read_file(path, &f);
    if (found && f.place == place) {
        *id = f.id;
        if (note)
            note->clear();
        return true;
    }
    const QString made = new_id();
    // QSaveFile replaces the target only at commit, so a failed write leaves an earlier file as it
    // was.
    QSaveFile out(path);
    if (!out.open(QIODevice::WriteOnly | QIODevice::Text)) {
        *error = QStringLiteral("The station id file \"%1\" cannot be written: %2").arg(path, out.errorString());
        return false;
    }
    out.write(QStringLiteral("# This station's id on the line (made once, at random): keep it with the station's "
                             "journal.\nid=%1\nplace=%2\n")
                  .arg(made, place)
                  .toUtf8());
    if (!out.commit()) {
        *error = QStringLiteral("The station id file \"%1\" cannot be written: %2").arg(path, out.errorString());
        return false;
    }
    *id = made;
    if (note) {
        // A well-formed file from another place gets the longer note; a missing or malformed one
        // counts as no id yet.
        if (found)
            *note = QStringLiteral("The station id file \"%1\" was made for another place (a copied station folder "
                                   "or a cloned computer); this station takes id %2 of its own instead of %3.")
                        .arg(path, made, f.id);
        else
            *note = QStringLiteral("This station's id on the line is %1 (kept in \"%2\").").arg(made, path);
    }
    return true;
}

QString transient_station_id()
{
    static const QString id = new_id();
    return id;
}
