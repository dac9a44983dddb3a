// The check before a run, answered from values alone: a table of jobs with bad files,
// bridges whose flash is too small, an unusable journal and a line that does or does not
// answer, each with the answer's kind and the operator's message. No device is involved.
#include <QString>

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "../tables/image_builder.h"
#include "disklist.h"
#include "flashsize.h"
#include "precheck.h"
#include "protocol/protocol.h"
#include "settingsbits.h"
#include "testutil.h"

namespace {

// The normal image writes its code from this flash offset on; 1 MiB of flash ends there.
constexpr uint32_t kNormalAt = 0x100000;
constexpr uint32_t kCodeBytes = 0x9000;

std::vector<uint8_t> normal_image()
{
    testimg::ImageBuilder b;
    b.signature(FW_SIGNATURE).image_class(0).chip_id(0).version(4, 2, 3, 20240704);
    b.payload(kCodeBytes + 2048, 0x21);
    b.region(0, 4096, FLASH_WINDOW_BIT | kNormalAt, kCodeBytes);
    b.region(1, 0, CONF_PAGE_ADDR, CONF_PAGE_SIZE);
    b.crc_range(2048, kCodeBytes + 2048);
    return b.build();
}

std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class Precheck : public ::testing::Test {
protected:
    Precheck()
    {
        normal_ = dir_.file("normal.bin");
        testimg::ImageBuilder::write_bytes(normal_, normal_image());
        std::vector<uint8_t> damaged = normal_image();
        damaged[6000] ^= 0x40;
        damaged_ = dir_.file("damaged.bin");
        testimg::ImageBuilder::write_bytes(damaged_, damaged);
        cfg_ = dir_.file("product.cfg");
        std::ofstream(cfg_) << "VID = 0x1234\nPID = 0x5678\nSERIAL = \"LINE+0100\"\n";
        not_a_journal_ = dir_.file("notes.db");
        std::ofstream(not_a_journal_, std::ios::binary) << "shift notes, not a database\n";
    }

    // The firmware and PG steps with serials counted up and the forced disconnection.
    QFwUpdateData job(bool serials = true) const
    {
        QFwUpdateData j;
        j.MenuUpdate = MenuUpdateBit::Parallel | MenuUpdateBit::StepFwUpdate | MenuUpdateBit::StepPG;
        j.MenuPG = MenuPGBit::ForceDisconn | (serials ? MenuPGBit::SerialInc : 0u);
        j.FwFlashBinSel = QString::fromStdString(normal_);
        j.CfgSel = QString::fromStdString(cfg_);
        return j;
    }

    static PrecheckBridge bridge(const char* device, int64_t flash_bytes)
    {
        PrecheckBridge b;
        b.device = QString::fromLatin1(device);
        b.flash_bytes = flash_bytes;
        return b;
    }

    testutil::TempDir dir_{"bridgemp-precheck"};
    std::string normal_, damaged_, cfg_, not_a_journal_;
};

TEST_F(Precheck, AnswersTheFirstThingThatStopsTheRun)
{
    const QString journal = QString::fromStdString(dir_.file("bridgemp.db"));
    const QString bad_journal = QString::fromStdString(not_a_journal_);
    const LineState alone;
    const LineState answers{LineState::Answers, QString()};
    const LineState silent{LineState::Silent, QString()};
    const LineState silent_why{LineState::Silent, QStringLiteral("could not connect to server: Connection refused")};
    const QString window_line_text =
        QStringLiteral("The line database does not answer: no serial can be issued, so the update does not start.");

    QFwUpdateData no_image = job();
    no_image.FwFlashBinSel.clear();
    QFwUpdateData damaged = job();
    damaged.FwFlashBinSel = QString::fromStdString(damaged_);
    // Without the firmware step the forced disconnection still needs the normal image.
    QFwUpdateData pg_only = job();
    pg_only.MenuUpdate = MenuUpdateBit::StepPG;
    pg_only.FwFlashBinSel = QString::fromStdString(dir_.file("gone.bin"));

    const int64_t fits = 2 << 20;
    const int64_t small = 1 << 20;  // the image's code starts where this flash ends
    const struct {
        const char* name;
        QFwUpdateData job;
        QVector<PrecheckBridge> bridges;
        QString journal;
        LineState line;
        PrecheckAnswer::Kind kind;
        QString message;  // whole, or (when it starts with '~') a part of it
    } cases[] = {
        {"all good",
         job(),
         {bridge("/dev/sdb", fits), bridge("/dev/sdc", -1)},
         journal,
         answers,
         PrecheckAnswer::Good,
         QString()},
        {"normal image missing",
         no_image,
         {},
         journal,
         alone,
         PrecheckAnswer::Files,
         QStringLiteral("No firmware bin file.")},
        {"normal image damaged",
         damaged,
         {},
         journal,
         alone,
         PrecheckAnswer::Files,
         QStringLiteral("~is damaged: its CRC does not match.")},
        {"normal image gone, PG restart needs it",
         pg_only,
         {},
         journal,
         alone,
         PrecheckAnswer::Files,
         QStringLiteral("~No firmware bin file. (")},
        {"bad files come before everything else",
         damaged,
         {bridge("/dev/sdb", small)},
         bad_journal,
         silent,
         PrecheckAnswer::Files,
         QStringLiteral("~is damaged")},
        {"second bridge's flash too small",
         job(),
         {bridge("/dev/sdb", fits), bridge("/dev/sdc", small)},
         journal,
         alone,
         PrecheckAnswer::Bridge,
         QStringLiteral("The firmware image \"%1\" does not fit the flash of /dev/sdc (1024 kBytes).")
             .arg(QString::fromStdString(normal_))},
        {"flash size not known: no fit check",
         job(),
         {bridge("/dev/sdb", -1)},
         journal,
         alone,
         PrecheckAnswer::Good,
         QString()},
        {"journal is no database",
         job(),
         {bridge("/dev/sdb", fits)},
         bad_journal,
         answers,
         PrecheckAnswer::Journal,
         QStringLiteral("~is no journal")},
        {"journal comes before the line",
         job(),
         {},
         bad_journal,
         silent,
         PrecheckAnswer::Journal,
         QStringLiteral("~is no journal")},
        {"no journal kept: not opened", job(), {}, QString(), alone, PrecheckAnswer::Good, QString()},
        {"line silent, serials needed", job(), {}, journal, silent, PrecheckAnswer::Line, window_line_text},
        {"line silent with its reason, serials needed",
         job(),
         {},
         journal,
         silent_why,
         PrecheckAnswer::Line,
         silent_why.text},
        {"line silent, no serials needed", job(false), {}, journal, silent, PrecheckAnswer::Good, QString()},
        {"line answers, serials needed", job(), {}, journal, answers, PrecheckAnswer::Good, QString()},
        {"station alone, serials needed", job(), {}, journal, alone, PrecheckAnswer::Good, QString()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        StationOptions station;
        station.journal_path = c.journal;
        const PrecheckAnswer a = precheck_run(c.job, c.bridges, station, c.line);
        EXPECT_EQ(a.kind, c.kind) << a.message.toStdString();
        EXPECT_EQ(a.good(), c.kind == PrecheckAnswer::Good);
        if (c.message.startsWith(QLatin1Char('~'))) {
            EXPECT_TRUE(a.message.contains(c.message.mid(1))) << a.message.toStdString();
        } else {
            EXPECT_EQ(a.message, c.message);
        }
    }
    EXPECT_EQ(read_all(not_a_journal_), "shift notes, not a database\n") << "the refused journal was changed";
}

// What a record holds for the check: a flash size only when the role holds a real one.
TEST_F(Precheck, BridgeFromItsRecordTakesOnlyAKnownFlashSize)
{
    const struct {
        const char* name;
        bool set;
        uint32_t role;
        int64_t expected;
    } cases[] = {
        {"never read", false, 0, -1},
        {"read: 2 MiB", true, 2u << 20, 2 << 20},
        {"part not in the table", true, Dlist::kFlashSizeUnknown, -1},
        {"zero", true, 0, -1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Dlist::DEVICE_INF record;
        record.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("/dev/sdq"));
        if (c.set)
            record.setUserData(Dlist::ROLE_FLASH_SIZE, c.role);
        const PrecheckBridge b = precheck_bridge(record);
        EXPECT_EQ(b.flash_bytes, c.expected);
        EXPECT_EQ(b.device, QStringLiteral("/dev/sdq"));
        EXPECT_FALSE(b.chip_known);
    }
}

}  // namespace
