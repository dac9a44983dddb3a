// The production steps of the bridge library on a simulated bridge, without threads: each
// flash write unlocks the bridge itself, the firmware write keeps the parameter page
// whatever the image write does, the boot change follows its recipe and calls its hook
// just before the restart, the CD-ROM image must fit the flash from its address on, and
// each failure names its sub-step with the operator's text.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "update_fixture.h"

#include <algorithm>
#include <stdexcept>

#include "bridge/steps.h"

using namespace updatetest;
using sim::Fault;

namespace {

constexpr uint32_t kFwArea = 0x00100000;  // a free flash area of the simulated part
constexpr uint32_t kWindow = 0x20000000;  // the address bit the chunk writes carry
constexpr int kRead = 0xE2, kWrite = 0xE3;
constexpr int kReadData = 0x92, kWriteData = 0x11, kWriteReg = 0x23, kEfuseWrite = 0x17;
constexpr int kFlashId = 0xC2, kRomStart = 0x01, kRestart = 0x30;

// A normal firmware image whose region 0 rewrites the whole conf page (its own header,
// then 2 KiB of filler over the parameter half) and whose region 1 is 0x8000 bytes of
// firmware.
std::vector<uint8_t> firmware_over_conf_page(uint8_t seed = 0x77)
{
    testimg::ImageBuilder b;
    b.signature(0x97463136).image_class(0).chip_id(12).version(2, 3, 4, 20240704).payload(2048 + 0x8000, seed);
    b.region(0, 0, CONF_PAGE_ADDR, CONF_PAGE_SIZE).region(1, CONF_PAGE_SIZE, kWindow | kFwArea, 0x8000);
    b.crc_range(2048, 2048 + 0x8000);
    return b.build();
}

// A golden image header with a short payload.
std::vector<uint8_t> image_of_class(uint32_t image_class)
{
    testimg::ImageBuilder b;
    b.signature(0x97463136).image_class(image_class).chip_id(12).version(7, 0, 1, 20240101).payload(0x1000, 0x33);
    b.region(0, 2048, kWindow | 0x40000, 0x1000).crc_range(2048, 0x1000);
    return b.build();
}

// An LED image of 0x2800 bytes for kFwArea + 0x20000.
std::vector<uint8_t> led_image()
{
    testimg::ImageBuilder b = testimg::ImageBuilder::led(kFwArea + 0x20000, 0x1000, 0x1800);
    b.payload(0x2800 - 64, 9);
    return b.build();
}

class StepsTest : public UpdateTest {
protected:
    void configure(sim::BridgeConfig& c) override
    {
        c.param_page = pattern(PG_PAGE_SIZE, 60);
        c.chip_id_prop = 12;
        config = c;
    }
    void SetUp() override
    {
        UpdateTest::SetUp();
        bridge->clear_transcript();
    }

    std::vector<uint8_t> param_half() const
    {
        const std::vector<uint8_t> page = bridge->conf_page();
        return std::vector<uint8_t>(page.begin() + PG_OFFSET, page.end());
    }
    std::vector<uint8_t> header_half() const
    {
        const std::vector<uint8_t> page = bridge->conf_page();
        return std::vector<uint8_t>(page.begin(), page.begin() + PG_OFFSET);
    }

    // Position of the first command of an opcode and sub-command, or -1.
    int first_of(int opcode, int sub, size_t from = 0) const
    {
        const std::vector<sim::TranscriptEntry> t = bridge->transcript();
        for (size_t i = from; i < t.size(); ++i)
            if (t[i].is_vendor() && t[i].opcode() == opcode && t[i].sub() == sub)
                return static_cast<int>(i);
        return -1;
    }
    // Position of the first command the bridge refused, or -1.
    int first_refused() const
    {
        const std::vector<sim::TranscriptEntry> t = bridge->transcript();
        for (size_t i = 0; i < t.size(); ++i)
            if (t[i].status != 0 || t[i].system_error != 0)
                return static_cast<int>(i);
        return -1;
    }
    // Whole-page reads of the conf page (the parameter half being saved or checked).
    size_t conf_page_reads() const
    {
        size_t n = 0;
        for (const Access& a : accesses(kRead, kReadData))
            n += a.param == CONF_PAGE_ADDR && a.length == CONF_PAGE_SIZE;
        return n;
    }

public:
    // The steps, each with its own input files (public: the case tables name them).
    int32_t run_firmware(StepFailure* f)
    {
        return write_firmware_keeping_pg(dev, file("fw.bin", firmware_over_conf_page()), progress.callback(), f);
    }
    int32_t run_led(StepFailure* f)
    {
        return write_led_image(dev, file("led.bin", led_image()), progress.callback(), f);
    }
    int32_t run_pg(StepFailure* f)
    {
        const std::vector<uint8_t> page = pattern(PG_PAGE_SIZE, 61);
        return write_param_page(dev, page.data(), PG_PAGE_SIZE, false, f);
    }
    int32_t run_pg_uuid(StepFailure* f)
    {
        const std::vector<uint8_t> page = pattern(PG_PAGE_SIZE, 62);
        return write_param_page(dev, page.data(), PG_PAGE_SIZE, true, f);
    }
    int32_t run_cdrom(StepFailure* f)
    {
        return write_cdrom_image(dev, file("disk.iso", pattern(0x6000, 63)), kWindow | 0x180000, progress.callback(),
                                 "DEV", f);
    }
    int32_t run_flash_size(StepFailure* f)
    {
        int64_t bytes = -1;
        return read_flash_bytes(dev, &bytes, f);
    }
    int32_t run_boot(StepFailure* f)
    {
        BootChange change;
        change.target = BOOT_GOLDEN;
        change.image = file("golden.bin", image_of_class(254));
        change.rewrite_boot_info = true;
        change.restart = true;
        return change_boot(dev, change, f);
    }

protected:
    sim::BridgeConfig config;
    ProgressLog progress;
};

using StepRun = int32_t (StepsTest::*)(StepFailure*);

// --- Every flash write unlocks the bridge itself -------------------------------------

struct UnlockCase {
    const char* name;
    StepRun run;
    StepStage after_failed_unlock;  // what a failed unlock read ends the step with
    const char* message;
};
void PrintTo(const UnlockCase& c, std::ostream* os) { *os << c.name; }

class StepUnlockTest : public StepsTest, public ::testing::WithParamInterface<UnlockCase> {};

TEST_F(StepsTest, ALockedBridgeRefusesAFlashWriteWithoutTheUnlock)
{
    // What the steps guard against: the bridge takes no flash write before the unlock read.
    ASSERT_FALSE(bridge->flash_unlocked());
    ProgressLog plain;
    EXPECT_NE(up.write_bin(dev, file("led.bin", led_image()), plain.callback(), ImageForm::Led), 0);
    EXPECT_EQ(flash_at(kFwArea + 0x20000, 0x2800), std::vector<uint8_t>(0x2800, 0xFF));
}

TEST_P(StepUnlockTest, StepsOnALockedBridgeUnlockItFirst)
{
    ASSERT_FALSE(bridge->flash_unlocked());
    StepFailure f;
    f.stage = StepStage::Other;  // a step clears what an earlier one left
    f.message = "stale";
    EXPECT_EQ((this->*GetParam().run)(&f), 0) << f.message;
    EXPECT_EQ(f.stage, StepStage::None);
    EXPECT_EQ(f.status, 0);
    EXPECT_EQ(f.message, "");
    EXPECT_EQ(first_refused(), -1) << "the bridge refused a command";
    // The unlock read (the short read of the conf page's header) comes first of all reads.
    const std::vector<Access> reads = accesses(kRead, kReadData);
    ASSERT_FALSE(reads.empty());
    EXPECT_EQ(reads.front(), (Access{CONF_PAGE_ADDR, UNLOCK_LENGTH_FLASH}));
    EXPECT_EQ(log_count("[CRITICAL]"), 0u);
}

TEST_P(StepUnlockTest, AFailedUnlockEndsTheStepBeforeAnyFlashWrite)
{
    const UnlockCase& c = GetParam();
    const std::vector<uint8_t> page_before = bridge->conf_page();
    bridge->add_fault(Fault::status_once(kRead, kReadData, 2));  // the unlock read
    StepFailure f;
    const int32_t rc = (this->*c.run)(&f);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(rc, f.status);
    EXPECT_EQ(f.stage, c.after_failed_unlock);
    EXPECT_EQ(f.message, c.message);
    EXPECT_FALSE(bridge->flash_unlocked());
    EXPECT_EQ(bridge->conf_page(), page_before);
    EXPECT_EQ(bridge->restart_count(), 0u);
    if (c.after_failed_unlock == StepStage::Unlock) {
        EXPECT_EQ(writes_sent(), 0u) << "a write followed the failed unlock";
    }
}

INSTANTIATE_TEST_SUITE_P(
    Steps, StepUnlockTest,
    ::testing::Values(UnlockCase{"Firmware", &StepsTest::run_firmware, StepStage::Unlock, "Fw unlock failed."},
                      UnlockCase{"Led", &StepsTest::run_led, StepStage::Unlock, "Fw unlock failed."},
                      UnlockCase{"CdromImage", &StepsTest::run_cdrom, StepStage::Unlock, "Fw unlock failed."},
                      UnlockCase{"BootChange", &StepsTest::run_boot, StepStage::Unlock, "Fw unlock failed."},
                      UnlockCase{"FlashSize", &StepsTest::run_flash_size, StepStage::Unlock, "Fw unlock failed."},
                      // The parameter page step lets its write show a failed unlock: the
                      // locked bridge refuses the page.
                      UnlockCase{"ParameterPage", &StepsTest::run_pg, StepStage::PgWrite, "[ERROR]Write pg failed."}),
    [](const ::testing::TestParamInfo<UnlockCase>& info) { return std::string(info.param.name); });

// --- The firmware write keeps the parameter page ---------------------------------------

TEST_F(StepsTest, FirmwareOverTheConfPageKeepsTheParameterHalf)
{
    const std::vector<uint8_t> pg_before = param_half();
    const std::vector<uint8_t> image = firmware_over_conf_page();
    StepFailure f;
    ASSERT_EQ(write_firmware_keeping_pg(dev, file("fw.bin", image), progress.callback(), &f), 0) << f.message;
    EXPECT_EQ(header_half(), std::vector<uint8_t>(image.begin(), image.begin() + PG_OFFSET));
    EXPECT_EQ(param_half(), pg_before);
    EXPECT_EQ(flash_at(kFwArea, 0x8000),
              std::vector<uint8_t>(image.begin() + CONF_PAGE_SIZE, image.begin() + CONF_PAGE_SIZE + 0x8000));
    EXPECT_EQ(progress.total(), CONF_PAGE_SIZE + 0x8000);
}

// How the saving reads go: a read garbled on its way is never what gets written back.
struct SaveCase {
    const char* name;
    std::vector<Fault> faults;  // on the reads after the unlock read
    bool saved;
    size_t reads;  // whole-page reads of the conf page before the image
};
void PrintTo(const SaveCase& c, std::ostream* os) { *os << c.name; }

class SaveTest : public StepsTest, public ::testing::WithParamInterface<SaveCase> {};

Fault on_read(Fault f, int after)
{
    f.after = after;
    return f;
}

TEST_P(SaveTest, TwoReadsMustAgreeAtMostThreeAreMade)
{
    const SaveCase& c = GetParam();
    const std::vector<uint8_t> pg_before = param_half();
    // The unlock read passes; the faults count from the first saving read.
    for (const Fault& fault : c.faults)
        bridge->add_fault(fault);
    StepFailure f;
    const int32_t rc =
        write_firmware_keeping_pg(dev, file("fw.bin", firmware_over_conf_page()), progress.callback(), &f);
    const int first_write = first_of(kWrite, kWriteData);
    size_t reads_before_write = 0;
    const std::vector<sim::TranscriptEntry> t = bridge->transcript();
    for (size_t i = 0; i < t.size() && (first_write < 0 || static_cast<int>(i) < first_write); ++i)
        reads_before_write += t[i].is_vendor() && t[i].opcode() == kRead && t[i].sub() == kReadData &&
                              t[i].param() == CONF_PAGE_ADDR && t[i].data_length() == CONF_PAGE_SIZE;
    EXPECT_EQ(reads_before_write, c.reads);
    if (c.saved) {
        EXPECT_EQ(rc, 0) << f.message;
        EXPECT_EQ(param_half(), pg_before);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(f.stage, StepStage::PreservePg);
        EXPECT_EQ(f.message, "Preserve old pg part failed.");
        EXPECT_EQ(writes_sent(), 0u) << "the image was written without a saved parameter half";
        EXPECT_EQ(progress.total(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Reads, SaveTest,
    ::testing::Values(SaveCase{"TwoCleanReads", {}, true, 2},
                      SaveCase{"FirstGarbled", {on_read(Fault::corrupt_read(kReadData, 1), 1)}, true, 3},
                      SaveCase{"SecondGarbled", {on_read(Fault::corrupt_read(kReadData, 1), 2)}, true, 3},
                      SaveCase{"FirstFails", {on_read(Fault::status_once(kRead, kReadData, 2), 1)}, false, 1},
                      // The bridge gives a command to the first fault it is due for; the failing read,
                      // put first, counts every read.
                      SaveCase{"GarbledThenThirdFails",
                               {on_read(Fault::status_once(kRead, kReadData, 2), 3),
                                on_read(Fault::corrupt_read(kReadData, 1), 1)},
                               false,
                               3}),
    [](const ::testing::TestParamInfo<SaveCase>& info) { return std::string(info.param.name); });

TEST_F(StepsTest, AFailedImageWriteStillPutsTheParameterHalfBack)
{
    const std::vector<uint8_t> pg_before = param_half();
    const std::vector<uint8_t> image = firmware_over_conf_page();
    // Region 0 (the conf page, parameter half included) is written; region 1 fails.
    Fault fault = Fault::status_once(kWrite, kWriteData, 2);
    fault.after = 1;
    bridge->add_fault(fault);
    StepFailure f;
    const int32_t rc = write_firmware_keeping_pg(dev, file("fw.bin", image), progress.callback(), &f);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(f.stage, StepStage::FirmwareWrite);
    EXPECT_EQ(f.message, "Fw writes failed.");
    EXPECT_EQ(header_half(), std::vector<uint8_t>(image.begin(), image.begin() + PG_OFFSET));
    EXPECT_EQ(param_half(), pg_before);
    EXPECT_EQ(progress.total(), CONF_PAGE_SIZE);
}

TEST_F(StepsTest, AFailedImageWriteIsReportedBeforeAFailedRestoreButTheRestoreIsTried)
{
    Fault fault = Fault::status_always(kWrite, kWriteData, 2);
    fault.after = 1;
    bridge->add_fault(fault);
    StepFailure f;
    EXPECT_NE(run_firmware(&f), 0);
    EXPECT_EQ(f.stage, StepStage::FirmwareWrite);
    EXPECT_EQ(f.message, "Fw writes failed.");
    // After the refused image chunk: the restore reads the conf page and writes it.
    const int refused = first_refused();
    ASSERT_GE(refused, 0);
    EXPECT_GE(first_of(kWrite, kWriteData, static_cast<size_t>(refused) + 1), 0) << "no restore was tried";
}

TEST_F(StepsTest, AFailedRestoreIsReported)
{
    // A clean run shows how many data writes the image takes; the restore is the last one.
    StepFailure f;
    ASSERT_EQ(run_firmware(&f), 0);
    const size_t writes = count(kWrite, kWriteData);
    ASSERT_GE(writes, 2u);

    restart_with(config);
    bridge->clear_transcript();
    const std::vector<uint8_t> pg_before = param_half();
    Fault fault = Fault::status_once(kWrite, kWriteData, 2);
    fault.after = static_cast<int>(writes) - 1;
    bridge->add_fault(fault);
    EXPECT_NE(run_firmware(&f), 0);
    EXPECT_EQ(f.stage, StepStage::RestorePg);
    EXPECT_EQ(f.message, "Restore old pg part failed.");
    EXPECT_NE(f.status, 0);
    EXPECT_NE(param_half(), pg_before) << "the image's filler should still be in the parameter half";
}

// --- The boot change ---------------------------------------------------------------------

struct BootCase {
    const char* name;
    uint32_t target;
    uint32_t image_class;  // 0 normal, 254 golden; the image the change names
    bool rewrite;
    bool restart;
    StepStage stage;      // None when it succeeds
    bool header_written;  // the conf page's first half becomes the image's header
    bool rom_start;       // the ROM loader's start flag is sent
};
void PrintTo(const BootCase& c, std::ostream* os) { *os << c.name; }

class BootChangeTest : public StepsTest, public ::testing::WithParamInterface<BootCase> {};

TEST_P(BootChangeTest, FollowsTheRecipeAndCallsTheHookJustBeforeTheRestart)
{
    const BootCase& c = GetParam();
    const std::vector<uint8_t> page_before = bridge->conf_page();
    const std::vector<uint8_t> image = image_of_class(c.image_class);
    BootChange change;
    change.target = c.target;
    change.image = file("img.bin", image);
    change.rewrite_boot_info = c.rewrite;
    change.restart = c.restart;
    int hook_calls = 0;
    size_t hook_at = 0;
    change.before_restart = [&] {
        ++hook_calls;
        hook_at = bridge->transcript().size();
    };
    StepFailure f;
    const int32_t rc = change_boot(dev, change, &f);

    EXPECT_EQ(f.stage, c.stage);
    if (c.stage == StepStage::None) {
        EXPECT_EQ(rc, 0) << f.message;
    } else {
        EXPECT_NE(rc, 0);
        EXPECT_EQ(f.message, "Write change boot info failed.");
    }
    const std::vector<uint8_t> page = bridge->conf_page();
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + PG_OFFSET, page.end()),
              std::vector<uint8_t>(page_before.begin() + PG_OFFSET, page_before.end()));
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + PG_OFFSET),
              c.header_written ? std::vector<uint8_t>(image.begin(), image.begin() + PG_OFFSET)
                               : std::vector<uint8_t>(page_before.begin(), page_before.begin() + PG_OFFSET));
    EXPECT_EQ(first_of(kWrite, kRomStart) >= 0, c.rom_start);

    // Unlock, then force disk, then the boot information, then the restart.
    const int force_disk = first_of(kWrite, kWriteReg);
    ASSERT_GE(force_disk, 0);
    EXPECT_LT(first_of(kRead, kReadData), force_disk);
    if (c.rom_start) {
        EXPECT_LT(force_disk, first_of(kWrite, kRomStart));
    }
    if (c.header_written) {
        EXPECT_LT(force_disk, first_of(kWrite, kWriteData));
    }

    const bool restarted = c.restart && c.stage == StepStage::None;
    EXPECT_EQ(bridge->restart_count(), restarted ? 1u : 0u);
    EXPECT_EQ(hook_calls, restarted ? 1 : 0);
    EXPECT_EQ(dev.is_invalid(), restarted) << "a restart closes the handle, and only a restart";
    if (restarted) {
        // The hook ran after the boot information and before the restart command.
        const int restart = first_of(kWrite, kRestart);
        ASSERT_GE(restart, 0);
        EXPECT_GE(static_cast<size_t>(restart), hook_at);
        if (c.rom_start) {
            EXPECT_LT(static_cast<size_t>(first_of(kWrite, kRomStart)), hook_at);
        }
        if (c.header_written) {
            EXPECT_LT(static_cast<size_t>(first_of(kWrite, kWriteData)), hook_at);
        }
    } else {
        EXPECT_EQ(first_of(kWrite, kRestart), -1);
        // The force-disk option bit is set in the register.
        EXPECT_TRUE(bridge->reg(bridge->misc_reg_base() + 0xF8) & 0x40);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Recipe, BootChangeTest,
    ::testing::Values(
        // The ROM loader's start flag is always set, rewrite or not.
        BootCase{"RomWithoutRewrite", BOOT_ROM, 0, false, true, StepStage::None, false, true},
        BootCase{"RomNoRestart", BOOT_ROM, 0, false, false, StepStage::None, false, true},
        BootCase{"NormalWithoutRewriteLeavesTheConfPage", BOOT_NORMAL, 0, false, true, StepStage::None, false, false},
        BootCase{"GoldenRewrite", BOOT_GOLDEN, 254, true, true, StepStage::None, true, false},
        BootCase{"NormalRewriteNoRestart", BOOT_NORMAL, 0, true, false, StepStage::None, true, false},
        BootCase{"GoldenTargetWithANormalImageIsRefused", BOOT_GOLDEN, 0, true, true, StepStage::BootInfo, false,
                 false}),
    [](const ::testing::TestParamInfo<BootCase>& info) { return std::string(info.param.name); });

// --- Each sub-step's failure, with the operator's text -----------------------------------

struct FailureCase {
    const char* name;
    StepRun run;
    Fault fault;
    StepStage stage;
    const char* message;
    bool status_in_message;  // the text ends with the failing operation's status
};
void PrintTo(const FailureCase& c, std::ostream* os) { *os << c.name; }

class StepFailureTest : public StepsTest, public ::testing::WithParamInterface<FailureCase> {};

Fault after(Fault f, int n)
{
    f.after = n;
    return f;
}

TEST_P(StepFailureTest, NamesTheFailingSubStep)
{
    const FailureCase& c = GetParam();
    const std::vector<uint8_t> pg_before = param_half();
    bridge->add_fault(c.fault);
    StepFailure f;
    const int32_t rc = (this->*c.run)(&f);
    EXPECT_NE(rc, 0);
    EXPECT_EQ(rc, f.status);
    EXPECT_EQ(f.stage, c.stage);
    const std::string expected =
        c.status_in_message ? c.message + std::string(" ") + std::to_string(f.status) : std::string(c.message);
    EXPECT_EQ(f.message, expected);
    EXPECT_EQ(bridge->restart_count(), 0u);
    // The steps log nothing of their own: their callers report them.
    for (const std::string& line : log_lines()) {
        EXPECT_EQ(line.find(f.message), std::string::npos) << line;
    }
    if (c.stage != StepStage::PgWrite && c.stage != StepStage::UuidWrite) {
        EXPECT_EQ(param_half(), pg_before);
    }
}

INSTANTIATE_TEST_SUITE_P(
    SubSteps, StepFailureTest,
    ::testing::Values(FailureCase{"ForceDisk", &StepsTest::run_boot, Fault::status_once(kWrite, kWriteReg, 2),
                                  StepStage::ForceDisk, "Force disk failed.", false},
                      FailureCase{"LedWrite", &StepsTest::run_led, Fault::status_always(kWrite, kWriteData, 2),
                                  StepStage::LedWrite, "Led writes failed.", false},
                      FailureCase{"PgWrite", &StepsTest::run_pg, Fault::status_always(kWrite, kWriteData, 2),
                                  StepStage::PgWrite, "[ERROR]Write pg failed.", false},
                      FailureCase{"UuidWrite", &StepsTest::run_pg_uuid, Fault::status_always(kWrite, kEfuseWrite, 2),
                                  StepStage::UuidWrite, "[ERROR]Write Efuse(UUID) Failed.", true},
                      FailureCase{"FlashId", &StepsTest::run_cdrom, Fault::status_always(kRead, kFlashId, 2),
                                  StepStage::FlashId, "Get flash ID failed.", false},
                      FailureCase{"FlashSizeId", &StepsTest::run_flash_size, Fault::status_always(kRead, kFlashId, 2),
                                  StepStage::FlashId, "Get flash ID failed.", false},
                      FailureCase{"CdromWrite", &StepsTest::run_cdrom, Fault::status_always(kWrite, kWriteData, 2),
                                  StepStage::CdromWrite, "Burn iso failed.", false},
                      FailureCase{"FirmwareReadBack", &StepsTest::run_firmware,
                                  after(Fault::corrupt_read(kReadData, -1), 3), StepStage::FirmwareWrite,
                                  "Fw writes failed.", false}),
    [](const ::testing::TestParamInfo<FailureCase>& info) { return std::string(info.param.name); });

TEST_F(StepsTest, ParameterPageStepWritesThePageAndTheUuidOnlyWhenAsked)
{
    const std::vector<uint8_t> page = pattern(PG_PAGE_SIZE, 64);
    const std::vector<uint8_t> header_before = header_half();
    StepFailure f;
    ASSERT_EQ(write_param_page(dev, page.data(), PG_PAGE_SIZE, false, &f), 0) << f.message;
    EXPECT_EQ(param_half(), page);
    EXPECT_EQ(header_half(), header_before);
    EXPECT_EQ(count(kWrite, kEfuseWrite), 0u);

    ASSERT_EQ(write_param_page(dev, page.data(), PG_PAGE_SIZE, true, &f), 0) << f.message;
    EXPECT_EQ(count(kWrite, kEfuseWrite), EFUSE_USER_UUID_LENGTH);
}

// --- The CD-ROM image must fit the flash from its address on -----------------------------

TEST(ImageFitsFlash, EndsInsideTheFlashFromTheAddressWithoutItsWindowBits)
{
    const int64_t flash = 2 << 20;
    const struct {
        uint32_t address;
        int64_t bytes;
        int64_t flash;
        bool fits;
    } cases[] = {
        {0, flash, flash, true},           // exactly the whole flash
        {0, flash + 1, flash, false},      // one byte more
        {0x180000, 0x80000, flash, true},  // up to the last byte
        {0x180000, 0x80001, flash, false},
        {0x20180000, 0x80000, flash, true},  // the write window bit is no offset
        {0xAC180000, 0x80001, flash, false},
        {0x1FFFFF, 1, flash, true},
        {0x200000, 1, flash, false},  // starts past the end
        {0, 0, 0, true},
        {0, 1, 0, false},       // a part the table does not know
        {0, -1, flash, false},  // a size that could not be read
    };
    for (const auto& c : cases)
        EXPECT_EQ(image_fits_flash(c.address, c.bytes, c.flash), c.fits)
            << std::hex << c.address << " " << c.bytes << " " << c.flash;
}

struct FitCase {
    const char* name;
    uint32_t address;
    uint32_t bytes;
    bool fits;
};
void PrintTo(const FitCase& c, std::ostream* os) { *os << c.name; }

class CdromFitTest : public StepsTest, public ::testing::WithParamInterface<FitCase> {};

TEST_P(CdromFitTest, AFittingImageIsWrittenALargerOneNotAtAll)
{
    const FitCase& c = GetParam();
    const std::vector<uint8_t> iso = pattern(c.bytes, 65);
    const uint32_t offset = c.address & FLASH_OFFSET_MASK;
    const uint32_t shown = std::min<uint32_t>(c.bytes, config.flash_size - offset);
    const std::vector<uint8_t> before = bridge->flash(offset, shown);
    StepFailure f;
    const int32_t rc =
        write_cdrom_image(dev, file("disk.iso", iso), c.address, progress.callback(), "\\\\.\\PHYSICALDRIVE4", &f);
    if (c.fits) {
        EXPECT_EQ(rc, 0) << f.message;
        EXPECT_EQ(bridge->flash(offset, c.bytes), iso);
        EXPECT_EQ(progress.total(), c.bytes);
    } else {
        EXPECT_EQ(rc, -1);
        EXPECT_EQ(f.stage, StepStage::FlashFit);
        EXPECT_EQ(f.message, "\\\\.\\PHYSICALDRIVE4 flash size: 2048 kBytes.");
        EXPECT_EQ(writes_sent(), 0u);
        EXPECT_EQ(bridge->flash(offset, shown), before);
    }
}

INSTANTIATE_TEST_SUITE_P(Sizes, CdromFitTest,
                         ::testing::Values(FitCase{"WholeFlash", kWindow, 2u << 20, true},
                                           FitCase{"WholeFlashAndOneByte", kWindow, (2u << 20) + 1, false},
                                           FitCase{"UpToTheEnd", kWindow | 0x1F0000, 0x10000, true},
                                           FitCase{"PastTheEndByOneByte", kWindow | 0x1F0000, 0x10001, false}),
                         [](const ::testing::TestParamInfo<FitCase>& info) { return std::string(info.param.name); });

TEST_F(StepsTest, ACdromImageThatCannotBeSizedIsLeftToTheWrite)
{
    StepFailure f;
    EXPECT_NE(write_cdrom_image(dev, scratch->file("missing.iso"), kWindow | 0x180000, progress.callback(), "DEV", &f),
              0);
    EXPECT_EQ(f.stage, StepStage::CdromWrite);
    EXPECT_EQ(f.message, "Burn iso failed.");
    EXPECT_EQ(writes_sent(), 0u);
}

TEST_F(StepsTest, TheUnlockStepNamesItsFailure)
{
    StepFailure f;
    EXPECT_EQ(unlock_flash(dev, &f), 0);
    EXPECT_TRUE(bridge->flash_unlocked());
    restart_with(config);
    bridge->add_fault(Fault::status_always(kRead, kReadData, 2));
    EXPECT_NE(unlock_flash(dev, &f), 0);
    EXPECT_EQ(f.stage, StepStage::Unlock);
    EXPECT_EQ(f.message, "Fw unlock failed.");
    EXPECT_FALSE(bridge->flash_unlocked());
    // Without a place for the failure the status alone is returned.
    EXPECT_NE(unlock_flash(dev), 0);
}

TEST_F(StepsTest, AHookThatThrowsIsAFailureNotAnException)
{
    BootChange change;
    change.target = BOOT_ROM;
    change.restart = true;
    change.before_restart = [] { throw std::runtime_error("hook refused"); };
    StepFailure f;
    EXPECT_EQ(change_boot(dev, change, &f), -1);
    EXPECT_EQ(f.stage, StepStage::Other);
    EXPECT_EQ(f.message, "hook refused");
    EXPECT_EQ(bridge->restart_count(), 0u);
}

}  // namespace
