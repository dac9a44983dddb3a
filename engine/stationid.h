// The station's identity on a line: an id made once, at random, and kept in a file beside
// the station journal. It keys the station's allocations and its journal's serial marks;
// the station's name is only a label, so two stations started under one name never end
// each other's serials.
//
// The file also says where it was made (the computer's id and name, the journal's
// absolute path). A file found anywhere else came with a copied station folder or a
// cloned computer: that station makes an id of its own, and the serial marks its copied
// journal holds under the first id are left to the station they belong to.
#pragma once

#include <QString>

// The id file beside a journal ("bridgemp-station.id" in the journal's folder).
QString station_id_path(const QString& journal_path);

// The station's id for a journal, made (and written) when there is none or the file was
// made for another place. False with *error when the id file cannot be written; *note,
// when given, receives what happened for the log ("" when the id was there).
bool station_id(const QString& journal_path, QString* id, QString* error, QString* note = nullptr);

// The id as the file holds it for this place, "" when there is none yet (or the file was
// made elsewhere); nothing is written.
QString read_station_id(const QString& journal_path);

// An id for a station without journal: this process's own, kept nowhere.
QString transient_station_id();
