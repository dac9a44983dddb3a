#include "recordsource.h"

#include <QFileInfo>

#include "journal.h"
#include "linedb.h"

std::unique_ptr<RecordSource> open_record_source(bool on_line, const QString& where, QString* error)
{
    if (on_line) {
        auto line = std::make_unique<LineDatabase>();
        if (!line->open(where, error))
            return nullptr;
        return line;
    }
    // Opening makes a journal that is not there: trace and report only read one.
    if (!QFileInfo(where).isFile()) {
        *error = QStringLiteral("the journal \"%1\" does not exist").arg(where);
        return nullptr;
    }
    auto journal = std::make_unique<Journal>();
    if (!journal->open(where, error))
        return nullptr;
    return journal;
}
