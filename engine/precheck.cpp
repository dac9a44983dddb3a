#include "precheck.h"

#include "flashsize.h"
#include "jobcheck.h"
#include "journal.h"
#include "settingsbits.h"

namespace {

// The window's words when the line has given no reason of its own.
const char kLineSilent[] = "The line database does not answer: no serial can be issued, so the update does not start.";

PrecheckAnswer stop(PrecheckAnswer::Kind kind, const QString& message) { return PrecheckAnswer{kind, message}; }

}  // namespace

PrecheckBridge precheck_bridge(const Dlist::DEVICE_INF& record)
{
    PrecheckBridge b;
    b.device = QString::fromStdString(record.userDataOr<std::string>(Dlist::ROLE_DRIVE_PATH, std::string()));
    b.chip_known = record.userData(Dlist::ROLE_IC, &b.chip);
    b.flash_bytes = Dlist::known_flash_bytes(record);
    return b;
}

bool job_needs_serials(const QFwUpdateData& job)
{
    return (job.MenuUpdate & MenuUpdateBit::StepPG) && (job.MenuPG & MenuPGBit::SerialInc);
}

PrecheckAnswer precheck_run(const QFwUpdateData& job, const QVector<PrecheckBridge>& selection,
                            const StationOptions& station, const LineState& line)
{
    QString problem = check_job_files(job);
    if (!problem.isEmpty())
        return stop(PrecheckAnswer::Files, problem);
    for (const PrecheckBridge& b : selection) {
        problem = check_job_for_bridge(job, b.chip_known ? &b.chip : nullptr, b.flash_bytes, b.device);
        if (!problem.isEmpty())
            return stop(PrecheckAnswer::Bridge, problem);
    }
    if (!station.journal_path.isEmpty()) {
        Journal journal;
        if (!journal.open(station.journal_path, &problem))
            return stop(PrecheckAnswer::Journal, problem);
    }
    // Nothing is counted behind the line's back; records of a run without new serials
    // wait in the journal until the line answers again.
    if (line.kind == LineState::Silent && job_needs_serials(job))
        return stop(PrecheckAnswer::Line, line.text.isEmpty() ? QString::fromLatin1(kLineSilent) : line.text);
    return PrecheckAnswer();
}
