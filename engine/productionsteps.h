// The production steps of an update job, each named once: the MenuUpdate bits that select
// it, the file it needs (its file row and its place in the job) with the message shown when
// none is selected, its CSV result column, the unit its progress is counted in, its name
// on the command line, and how the update worker runs it (its run function, the message
// it fails with, and whether it runs in the sequence or after it).
//
// The worker's sequence for a unit is one loop over the rows in table order: each selected
// step's run function, its result bit on success, its fail message on failure. A step
// that runs after the sequence (the custom call) runs whatever the result, once the CSV
// result fields are set. Adding a step is one row here and one run function.
//
// The window's check before an update, bridgemp-tool update's options, the worker's
// progress sizing and the CSV result columns all read this table, so a step is added or
// changed in one place. Rows are in the order the window checks their files (the order of
// the step bits), which is also the order of the command line's names and file options.
//
// "golden" is not a step of its own: it is the golden-binary mode of the firmware step
// (the golden image is written before the normal one), selected by the firmware bit
// together with the Golden bit. It has a file and a command-line name, and no result or
// CSV column of its own: the firmware step's stand for both, and its run function writes
// the golden image first when the mode is selected.
#pragma once

#include <QString>

#include <optional>
#include <string>

#include "csvrow.h"
#include "filetype.h"
#include "qfwupdatedata.h"
#include "settingsbits.h"

// What a step's progress counts.
enum class ProgressUnit {
    FileBytes,      // every byte of its file (an image)
    One,            // one unit for the whole step
    FolderEntries,  // every entry below its folder, recursively
};

// When the worker runs a step.
enum class StepPhase {
    Sequence,     // in the unit's sequence, in table order; a failure ends the sequence
    AfterResult,  // after the sequence, whatever its result, once the CSV result fields are set
};

class QFwUpdateThread;

// The update worker's run of each step (engine/qfwupdatethread.cpp). Each answers 0 when
// the step succeeded, else the code its row's fail message names; a part of the step that
// fails in its own words (a boot change, a missing line serial) raises its own failure.
struct ProductionStepRuns {
    static int firmware(QFwUpdateThread& worker);
    static int led(QFwUpdateThread& worker);
    static int pg(QFwUpdateThread& worker);
    static int cdrom(QFwUpdateThread& worker);
    static int format(QFwUpdateThread& worker);
    static int mbr(QFwUpdateThread& worker);
    static int preload(QFwUpdateThread& worker);
    static int custom(QFwUpdateThread& worker);
};
using StepRun = int (*)(QFwUpdateThread& worker);

struct ProductionStep {
    const char* name;    // its name in bridgemp-tool update --steps
    quint32 bits;        // the MenuUpdate bits that select it, all of them
    quint32 step;        // the step bit it belongs to (a bit of kUpdateSteps)
    quint32 result;      // the bit it sets in step_results when it succeeds; 0: none of its own
    quint32 csv_column;  // its CSV result column (CSV_RESULT_...); 0: none of its own
    ProgressUnit unit;
    // The file it needs: its row in the window and its place in the job; neither when it
    // needs none.
    std::optional<FileType> file;
    QString QFwUpdateData::*path;
    const char* missing;      // the message when no file is selected
    const char* file_label;   // what the file is, in the window's log line naming it
    const char* file_option;  // bridgemp-tool update's option for the file, without "--"
    const char* file_arg;     // that option's placeholder in the usage line
    // How the worker runs it; no run function for the golden mode (the firmware step's).
    StepRun run;
    const char* failed;  // the unit's fail message when run answers a code ("%1": the code)
    StepPhase phase;

    constexpr bool needs_file() const { return path != nullptr; }
    // Selected by the MenuUpdate word menu_update (every one of its bits is set).
    constexpr bool selected(quint32 menu_update) const { return (menu_update & bits) == bits; }
};

inline constexpr ProductionStep kProductionSteps[] = {
    {"fw", MenuUpdateBit::StepFwUpdate, MenuUpdateBit::StepFwUpdate, 0x01, CSV_RESULT_FW, ProgressUnit::FileBytes,
     FileType::BinNormal, &QFwUpdateData::FwFlashBinSel, "No firmware bin file.", "Normal fw", "fw", "IMAGE",
     &ProductionStepRuns::firmware, "Update normal fw failed. (code: %1)", StepPhase::Sequence},
    {"golden", MenuUpdateBit::StepFwUpdate | MenuUpdateBit::Golden, MenuUpdateBit::StepFwUpdate, 0, 0,
     ProgressUnit::FileBytes, FileType::BinGolden, &QFwUpdateData::FwGoldenBinSel, "No golden bin file.", "Golden fw",
     "golden", "IMAGE", nullptr, nullptr, StepPhase::Sequence},
    {"led", MenuUpdateBit::StepLed, MenuUpdateBit::StepLed, 0x02, CSV_RESULT_LED, ProgressUnit::FileBytes,
     FileType::LedBin, &QFwUpdateData::LedSel, "No LED binary file.", "Led bin", "led", "IMAGE",
     &ProductionStepRuns::led, "Led writes failed. (code: %1)", StepPhase::Sequence},
    {"pg", MenuUpdateBit::StepPG, MenuUpdateBit::StepPG, 0x04, CSV_RESULT_PG, ProgressUnit::One, FileType::Cfg,
     &QFwUpdateData::CfgSel, "No configure file.", "Configure", "cfg", "CFG", &ProductionStepRuns::pg,
     "Pg failed. (code: %1)", StepPhase::Sequence},
    {"cdrom", MenuUpdateBit::StepCdrom, MenuUpdateBit::StepCdrom, 0x08, CSV_RESULT_CDROM, ProgressUnit::FileBytes,
     FileType::Iso, &QFwUpdateData::IsoSel, "No iso file to burn.", "Iso", "iso", "ISO", &ProductionStepRuns::cdrom,
     "Burn iso failed. (code: %1)", StepPhase::Sequence},
    {"format", MenuUpdateBit::StepDisk, MenuUpdateBit::StepDisk, 0x10, CSV_RESULT_FMTDISK, ProgressUnit::One,
     std::nullopt, nullptr, nullptr, nullptr, nullptr, nullptr, &ProductionStepRuns::format,
     "Format disk failed. (code: %1)", StepPhase::Sequence},
    {"mbr", MenuUpdateBit::StepMbr, MenuUpdateBit::StepMbr, 0x20, CSV_RESULT_MBR, ProgressUnit::FileBytes,
     FileType::Img, &QFwUpdateData::ImgSel, "No image file to write.", "Image", "img", "IMAGE",
     &ProductionStepRuns::mbr, "Write mbr failed. (code: %1)", StepPhase::Sequence},
    {"preload", MenuUpdateBit::StepPreload, MenuUpdateBit::StepPreload, 0x40, CSV_RESULT_PRELOAD,
     ProgressUnit::FolderEntries, FileType::Preload, &QFwUpdateData::PreloadSel, "No preload folder is selected.",
     "Preload", "preload", "DIR", &ProductionStepRuns::preload, "Write preload files failed. (code: %1)",
     StepPhase::Sequence},
    {"custom", MenuUpdateBit::StepCustomCall, MenuUpdateBit::StepCustomCall, 0x80, CSV_RESULT_CUSTOMCALL,
     ProgressUnit::One, FileType::CustomCall, &QFwUpdateData::CustomCallSel, "No custom call executable is selected.",
     "Custom Call", "custom", "PROGRAM", &ProductionStepRuns::custom, "Custom call failed. (code: %1)",
     StepPhase::AfterResult},
};

// Every step bit of MenuUpdate.
constexpr quint32 production_step_bits()
{
    quint32 bits = 0;
    for (const ProductionStep& s : kProductionSteps)
        bits |= s.step;
    return bits;
}
constexpr quint32 kUpdateSteps = production_step_bits();

// The bit a step sets in the job's step_results when it succeeds; 0 for a bit that is no
// step.
constexpr quint32 step_result_bit(quint32 step)
{
    for (const ProductionStep& s : kProductionSteps)
        if (s.bits == step)
            return s.result;
    return 0;
}

// The row of a step bit (the step itself, never its golden mode); null for a bit that is
// no step.
const ProductionStep* production_step(quint32 step);
// The row of a command-line name; null for a name that is none.
const ProductionStep* production_step_named(const std::string& name);

// The MenuUpdate bits of a comma-separated list of command-line names ("fw,golden,pg").
// False, with the first piece that is no name in *unknown, when one is not (an empty list
// and an empty piece included).
bool parse_step_list(const std::string& list, quint32* bits, std::string* unknown);

// The command-line names in table order, for messages: "fw, golden, ... and custom".
std::string production_step_names();
