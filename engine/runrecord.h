// A unit's journal record, from the job of its run and its result.
#pragma once

#include <QString>

#include "journal.h"
#include "qfwupdatedata.h"
#include "qfwupdatethread.h"

// The part of every record of one run that the job gives: a new run id, the station, the
// cfg file's name and SHA-256 (as it was at the start), each image's name, version and
// SHA-256, the chosen steps and options. Reads the files (never a device).
UnitRecord run_record(const QFwUpdateData& job, const QString& station);

// One unit's record: the run's part and the unit's result.
UnitRecord unit_record(const UnitRecord& run, const UpdateDeviceResult& result);

// The station's name when none is set: the computer's name.
QString default_station_name();
