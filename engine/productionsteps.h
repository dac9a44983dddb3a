// The production steps of an update job, each named once: the MenuUpdate bits that select
// it, the file it needs (its file row and its place in the job) with the message shown when
// none is selected, its CSV result column, the unit its progress is counted in and its name
// on the command line.
//
// The window's check before an update, bridgemp-tool update's options, the worker's
// progress sizing and the CSV result columns all read this table, so a step is added or
// changed in one place. Rows are in the order the window checks their files (the order of
// the step bits), which is also the order of the command line's names and file options.
//
// "golden" is not a step of its own: it is the golden-binary mode of the firmware step
// (the golden image is written before the normal one), selected by the firmware bit
// together with the Golden bit. It has a file and a command-line name, and no result or
// CSV column of its own: the firmware step's stand for both.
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

    constexpr bool needs_file() const { return path != nullptr; }
    // Selected by the MenuUpdate word menu_update (every one of its bits is set).
    constexpr bool selected(quint32 menu_update) const { return (menu_update & bits) == bits; }
};

inline constexpr ProductionStep kProductionSteps[] = {
    {"fw", MenuUpdateBit::StepFwUpdate, MenuUpdateBit::StepFwUpdate, 0x01, CSV_RESULT_FW, ProgressUnit::FileBytes,
     FileType::BinNormal, &QFwUpdateData::FwFlashBinSel, "No firmware bin file.", "Normal fw", "fw", "IMAGE"},
    {"golden", MenuUpdateBit::StepFwUpdate | MenuUpdateBit::Golden, MenuUpdateBit::StepFwUpdate, 0, 0,
     ProgressUnit::FileBytes, FileType::BinGolden, &QFwUpdateData::FwGoldenBinSel, "No golden bin file.", "Golden fw",
     "golden", "IMAGE"},
    {"led", MenuUpdateBit::StepLed, MenuUpdateBit::StepLed, 0x02, CSV_RESULT_LED, ProgressUnit::FileBytes,
     FileType::LedBin, &QFwUpdateData::LedSel, "No LED binary file.", "Led bin", "led", "IMAGE"},
    {"pg", MenuUpdateBit::StepPG, MenuUpdateBit::StepPG, 0x04, CSV_RESULT_PG, ProgressUnit::One, FileType::Cfg,
     &QFwUpdateData::CfgSel, "No configure file.", "Configure", "cfg", "CFG"},
    {"cdrom", MenuUpdateBit::StepCdrom, MenuUpdateBit::StepCdrom, 0x08, CSV_RESULT_CDROM, ProgressUnit::FileBytes,
     FileType::Iso, &QFwUpdateData::IsoSel, "No iso file to burn.", "Iso", "iso", "ISO"},
    {"format", MenuUpdateBit::StepDisk, MenuUpdateBit::StepDisk, 0x10, CSV_RESULT_FMTDISK, ProgressUnit::One,
     std::nullopt, nullptr, nullptr, nullptr, nullptr, nullptr},
    {"mbr", MenuUpdateBit::StepMbr, MenuUpdateBit::StepMbr, 0x20, CSV_RESULT_MBR, ProgressUnit::FileBytes,
     FileType::Img, &QFwUpdateData::ImgSel, "No image file to write.", "Image", "img", "IMAGE"},
    {"preload", MenuUpdateBit::StepPreload, MenuUpdateBit::StepPreload, 0x40, CSV_RESULT_PRELOAD,
     ProgressUnit::FolderEntries, FileType::Preload, &QFwUpdateData::PreloadSel, "No preload folder is selected.",
     "Preload", "preload", "DIR"},
    {"custom", MenuUpdateBit::StepCustomCall, MenuUpdateBit::StepCustomCall, 0x80, CSV_RESULT_CUSTOMCALL,
     ProgressUnit::One, FileType::CustomCall, &QFwUpdateData::CustomCallSel, "No custom call executable is selected.",
     "Custom Call", "custom", "PROGRAM"},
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
