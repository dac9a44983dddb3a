// The station's line id in bridgemp-tool --version: the one kept beside the journal of the
// folder the tool runs in (the station folder), as a line engineer compares it with the
// server's application_name "bridgemp <id>".
#include <QString>

#include "commands.h"
#include "journal.h"
#include "stationid.h"

namespace {

std::string station_id_text()
{
    const QString id = read_station_id(Journal::default_path());
    if (id.isEmpty())
        return "none yet (made at the station's first run on a line, beside " + Journal::default_path().toStdString() +
               ")";
    return id.toStdString();
}

const VersionLine line{"station id:", &station_id_text};

}  // namespace
