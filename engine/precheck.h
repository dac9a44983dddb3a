// The check before a run: one answer for the window, bridgemp-tool update and the update
// worker, from values each has gathered before (no device, file-system watch or network
// I/O here beyond reading the job's files and opening the journal), so that the window
// can ask it on the GUI thread.
//
// It answers, in this order, the first thing that stops the run:
//   files    every file the chosen steps need is there, whole and of its kind
//            (check_job_files);
//   bridges  each selected bridge's chip takes the images and they fit its flash
//            (check_job_for_bridge, with the flash size already known);
//   journal  the station journal the run writes can be used (it is opened and closed
//            again; a file that is no journal is left exactly as it is);
//   line     on a line, the line database answered its client's last check when the job
//            needs new serial numbers; a job that needs none never waits for the line.
// Messages are the operator's texts, as the front ends have always shown them.
#pragma once

#include <QString>
#include <QVector>

#include <cstdint>

#include "bridge/icmodel.h"
#include "disklist.h"
#include "qfwupdatedata.h"

// One selected bridge as the check sees it: values read before.
struct PrecheckBridge {
    QString device;           // its drive path, which names it in the messages
    bool chip_known = false;  // an unidentified chip takes every image
    IC chip;
    int64_t flash_bytes = -1;  // the flash size in bytes; -1 when not known (no fit check)
};

// What a device record holds for the check: its drive path, chip identity (role 22) and
// the flash size already read (role 35, see Dlist::known_flash_bytes). No device I/O.
PrecheckBridge precheck_bridge(const Dlist::DEVICE_INF& record);

// The station's side of a run.
struct StationOptions {
    QString journal_path;  // the journal the run writes; "" when the run keeps none
};

// The line client's last word on the line database.
struct LineState {
    enum Kind {
        Alone,    // the station works alone (or the caller leaves the line to the PG step)
        Answers,  // the line database answered the last check
        Silent,   // the station is on a line whose database did not answer
    };
    Kind kind = Alone;
    QString text;  // why the line did not answer, in the client's words ("" when not known)
};

struct PrecheckAnswer {
    enum Kind { Good, Files, Bridge, Journal, Line };
    Kind kind = Good;
    QString message;  // "" when good
    bool good() const { return kind == Good; }
};

// True when the job issues new serial numbers (the PG step counting its serial up): on a
// line those come from the line database.
bool job_needs_serials(const QFwUpdateData& job);

// The check itself (see above). selection may be empty (the tool asks once before its
// search).
PrecheckAnswer precheck_run(const QFwUpdateData& job, const QVector<PrecheckBridge>& selection,
                            const StationOptions& station, const LineState& line);
