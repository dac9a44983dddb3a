// The step table: lookups by bit and by name, the command line's step lists, and the
// properties every reader of the table counts on (one row per step, distinct results,
// columns, files and names).
#include <gtest/gtest.h>

#include <set>
#include <string>

#include "productionsteps.h"
#include "qtoolsettings.h"

namespace {

constexpr quint32 kFw = MenuUpdateBit::StepFwUpdate;
constexpr quint32 kGolden = MenuUpdateBit::Golden;

TEST(ProductionSteps, StepListsParseToTheirBits)
{
    const struct {
        const char* list;
        quint32 bits;
    } cases[] = {
        {"fw", kFw},
        // The golden mode brings the firmware step with it.
        {"golden", kFw | kGolden},
        {"fw,golden", kFw | kGolden},
        {"format", MenuUpdateBit::StepDisk},
        {"pg,fw", kFw | MenuUpdateBit::StepPG},
        {"led,led", MenuUpdateBit::StepLed},
        {"mbr,preload", MenuUpdateBit::StepMbr | MenuUpdateBit::StepPreload},
        {"fw,golden,led,pg,cdrom,format,mbr,preload,custom", kUpdateSteps | kGolden},
    };
    for (const auto& c : cases) {
        quint32 bits = 0xDEAD;
        std::string unknown = "untouched";
        EXPECT_TRUE(parse_step_list(c.list, &bits, &unknown)) << c.list;
        EXPECT_EQ(bits, c.bits) << c.list;
        EXPECT_EQ(unknown, "untouched") << c.list;
    }
}

TEST(ProductionSteps, AListWithAPieceThatIsNoStepIsRefusedNamingThePiece)
{
    const struct {
        const char* list;
        const char* unknown;
    } cases[] = {
        {"", ""},     {"fw,flash", "flash"}, {"fw,,pg", ""},     {"fw,", ""},      {",fw", ""},
        {"FW", "FW"}, {" fw", " fw"},        {"fw pg", "fw pg"}, {"disk", "disk"},  // the format step's name is "format"
    };
    for (const auto& c : cases) {
        quint32 bits = 0xDEAD;
        std::string unknown = "untouched";
        EXPECT_FALSE(parse_step_list(c.list, &bits, &unknown)) << c.list;
        EXPECT_EQ(unknown, c.unknown) << c.list;
        EXPECT_EQ(bits, 0xDEADu) << c.list;
    }
}

TEST(ProductionSteps, TheNamesForMessagesListEveryNameOnceAndEachParses)
{
    const std::string names = production_step_names();
    EXPECT_EQ(names, "fw, golden, led, pg, cdrom, format, mbr, preload and custom");
    for (const ProductionStep& s : kProductionSteps) {
        EXPECT_EQ(production_step_named(s.name), &s) << s.name;
        quint32 bits = 0;
        std::string unknown;
        ASSERT_TRUE(parse_step_list(s.name, &bits, &unknown)) << s.name;
        EXPECT_EQ(bits, s.bits) << s.name;
    }
    EXPECT_EQ(production_step_named(""), nullptr);
    EXPECT_EQ(production_step_named("Fw"), nullptr);
}

TEST(ProductionSteps, EveryStepBitHasOneRowWithItsOwnResultAndColumn)
{
    std::set<quint32> results, columns;
    for (quint32 bit = 1; bit != 0; bit <<= 1) {
        const ProductionStep* s = production_step(bit);
        if (!(kUpdateSteps & bit)) {
            EXPECT_EQ(s, nullptr) << bit;
            EXPECT_EQ(step_result_bit(bit), 0u) << bit;
            continue;
        }
        ASSERT_NE(s, nullptr) << bit;
        EXPECT_EQ(s->bits, bit);
        EXPECT_EQ(s->step, bit);
        EXPECT_EQ(step_result_bit(bit), s->result);
        // One bit each, never shared: a result or a column of one step never reads as another's.
        EXPECT_EQ(s->result & (s->result - 1), 0u) << s->name;
        EXPECT_TRUE(results.insert(s->result).second) << s->name;
        EXPECT_NE(s->csv_column & CSV_ALL_COLUMNS, 0u) << s->name;
        EXPECT_EQ(s->csv_column & (s->csv_column - 1), 0u) << s->name;
        EXPECT_TRUE(columns.insert(s->csv_column).second) << s->name;
    }
    EXPECT_EQ(results.size(), 8u);
    EXPECT_EQ(results.count(0), 0u);
    // The step_results byte: the eight result bits fill it.
    quint32 all = 0;
    for (quint32 r : results)
        all |= r;
    EXPECT_EQ(all, 0xFFu);
}

TEST(ProductionSteps, TheGoldenModeIsPartOfTheFirmwareStep)
{
    const ProductionStep* golden = production_step_named("golden");
    ASSERT_NE(golden, nullptr);
    EXPECT_EQ(production_step(kFw | kGolden), golden);
    EXPECT_EQ(production_step(kGolden), nullptr);
    EXPECT_EQ(step_result_bit(kFw | kGolden), 0u);
    EXPECT_EQ(golden->step, kFw);
    EXPECT_EQ(golden->csv_column, 0u);
    // Selected only with the firmware step and the golden bit both set.
    EXPECT_FALSE(golden->selected(kFw));
    EXPECT_FALSE(golden->selected(kGolden));
    EXPECT_TRUE(golden->selected(kFw | kGolden | MenuUpdateBit::StepPG));
    EXPECT_TRUE(production_step(kFw)->selected(kFw | kGolden));
}

TEST(ProductionSteps, EveryStepRunsThroughItsOwnFunctionAndFailsWithItsOwnMessage)
{
    std::set<StepRun> runs;
    std::set<std::string> failures;
    std::string sequence, after;
    for (const ProductionStep& s : kProductionSteps) {
        if (s.bits != s.step) {
            // The golden mode is run by the firmware step.
            EXPECT_EQ(s.run, nullptr) << s.name;
            EXPECT_EQ(s.failed, nullptr) << s.name;
            continue;
        }
        ASSERT_NE(s.run, nullptr) << s.name;
        ASSERT_NE(s.failed, nullptr) << s.name;
        EXPECT_TRUE(runs.insert(s.run).second) << s.name;
        EXPECT_TRUE(failures.insert(s.failed).second) << s.name;
        // The message names the code the run answered.
        EXPECT_NE(std::string(s.failed).find("(code: %1)"), std::string::npos) << s.name;
        (s.phase == StepPhase::Sequence ? sequence : after) += std::string(s.name) + " ";
    }
    // The order a unit is taken through: the firmware before its parameter page, the
    // restarts into the disk before the disk's steps, the custom program last, after the
    // result, whatever it is.
    EXPECT_EQ(sequence, "fw led pg cdrom format mbr preload ");
    EXPECT_EQ(after, "custom ");
}

TEST(ProductionSteps, StepsThatNeedAFileNameItWholly)
{
    std::set<FileType> files;
    std::set<std::string> options, messages;
    for (const ProductionStep& s : kProductionSteps) {
        EXPECT_EQ(s.file.has_value(), s.needs_file()) << s.name;
        if (!s.needs_file()) {
            EXPECT_EQ(s.missing, nullptr) << s.name;
            EXPECT_EQ(s.file_option, nullptr) << s.name;
            EXPECT_NE(s.unit, ProgressUnit::FileBytes) << s.name;
            continue;
        }
        ASSERT_NE(s.missing, nullptr) << s.name;
        ASSERT_NE(s.file_label, nullptr) << s.name;
        ASSERT_NE(s.file_option, nullptr) << s.name;
        ASSERT_NE(s.file_arg, nullptr) << s.name;
        EXPECT_TRUE(files.insert(*s.file).second) << s.name;
        EXPECT_TRUE(options.insert(s.file_option).second) << s.name;
        EXPECT_TRUE(messages.insert(s.missing).second) << s.name;
        // The file row and the job's member are the same file: the settings store keeps a
        // row's selection where the job keeps the step's file.
        QFwUpdateData job;
        job.*s.path = QStringLiteral("marker");
        ToolSettingsValues settings;
        settings.selectedFile(*s.file) = QStringLiteral("marker");
        QFwUpdateData from_settings;
        copy_settings_to_job(settings, &from_settings);
        EXPECT_EQ(from_settings.*s.path, job.*s.path) << s.name;
    }
    // A folder's entries are counted only for a folder.
    for (const ProductionStep& s : kProductionSteps)
        EXPECT_EQ(s.unit == ProgressUnit::FolderEntries, s.file == FileType::Preload) << s.name;
}

}  // namespace
