// One whole firmware update on a simulated bridge: the golden image, then the normal
// image, each bracketed by saving and restoring the parameter page, with the boot changes
// and restarts between them.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "update_fixture.h"

using namespace updatetest;

namespace {

constexpr uint32_t kRestartDelayMs = 800;

class FirmwareFlowTest : public UpdateTest {
protected:
    void configure(sim::BridgeConfig& c) override
    {
        c.param_page = pattern(2048, 50);
        c.restart_delay_ms = kRestartDelayMs;
        c.chip_id_prop = 12;
    }

    // Saves the parameter half, writes the image, puts the saved half back.
    void update_binary(const std::string& path, ProgressLog& progress)
    {
        std::vector<uint8_t> saved(2048, 0);
        ASSERT_EQ(up.read_pg_part(dev, saved.data(), 2048), 0);
        ASSERT_EQ(up.write_bin(dev, path, progress.callback()), 0);
        ASSERT_EQ(up.write_pg(dev, saved.data(), 2048), 0);
    }

    // Moves the bridge to target: unlock, force disk, select the image, restart, wait for
    // it under its new device number, check the mode, unlock again.
    void change_boot(uint32_t target, const std::string& path)
    {
        const int number = backend->number_of(bridge_id);
        const uint32_t restarts = bridge->restart_count();
        ASSERT_EQ(up.fw_write_unlock(dev), 0);
        ASSERT_EQ(up.set_force_disk(dev, 1), 0);
        ASSERT_EQ(up.change_boot_to(dev, target, path), 0);
        up.fw_restart(dev, 0, 0);
        ASSERT_TRUE(dev.is_invalid());
        ASSERT_EQ(bridge->restart_count(), restarts + 1);
        ASSERT_TRUE(wait_back(number, 30000));
        uint32_t mode = 0;
        ASSERT_EQ(up.get_bootmode(dev, &mode), 0);
        ASSERT_EQ(mode, target);
        ASSERT_EQ(up.fw_write_unlock(dev), 0);
    }

    // Polls the bus until the bridge is back under another device number and opens it;
    // the virtual clock runs on by 100 ms per look, up to limit_ms.
    bool wait_back(int old_number, uint32_t limit_ms)
    {
        bool was_away = false;
        for (uint32_t waited = 0; waited <= limit_ms; waited += 100) {
            backend->poll();
            const std::string path = backend->path_of(bridge_id);
            if (path.empty()) {
                was_away = true;
            } else if (backend->number_of(bridge_id) != old_number) {
                EXPECT_TRUE(was_away);
                return dev.open(path) == 0;
            }
            clock->advance_ms(100);
        }
        return false;
    }
};

TEST_F(FirmwareFlowTest, GoldenThenNormalLeavesTheNewImageBootingWithItsParameterPage)
{
    const std::vector<uint8_t> page_before = bridge->conf_page();
    const std::vector<uint8_t> pg_before(page_before.begin() + 2048, page_before.end());

    // Golden image: 0x9000 bytes of firmware at 0x40000.
    testimg::ImageBuilder golden;
    golden.signature(FW_SIGNATURE).image_class(GOLDEN_IMAGE_CLASS).chip_id(12).version(7, 0, 1, 20240101);
    golden.payload(0x9000, 0x11);
    golden.region(0, 2048, FLASH_WINDOW_BIT | 0x40000, 0x9000).crc_range(2048, 0x9000);
    const std::vector<uint8_t> golden_bytes = golden.build();
    const std::string golden_path = file("golden.bin", golden_bytes);

    // Normal image: 0x2A800 bytes at 0x100000, and a second region that overwrites the
    // whole conf page (its own header followed by 2 KiB of filler).
    testimg::ImageBuilder normal;
    normal.signature(FW_SIGNATURE).image_class(0).chip_id(12).version(2, 3, 4, 20240704).payload(0x2A800 + 2048, 0x77);
    normal.region(0, 2048, FLASH_WINDOW_BIT | 0x100000, 0x2A800)
        .region(1, 0, CONF_PAGE_ADDR, CONF_PAGE_SIZE)
        .crc_range(2048, 0x2A800 + 2048);
    const std::vector<uint8_t> normal_bytes = normal.build();
    const std::string normal_path = file("normal.bin", normal_bytes);

    ASSERT_EQ(up.fw_write_unlock(dev), 0);
    ProgressLog golden_progress;
    update_binary(golden_path, golden_progress);
    EXPECT_EQ(golden_progress.total(), 0x9000);
    change_boot(3, golden_path);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Golden);
    EXPECT_EQ(bridge->running_version().major, 7);

    ProgressLog normal_progress;
    update_binary(normal_path, normal_progress);
    EXPECT_EQ(normal_progress.total(), 0x2A800 + 4096);
    change_boot(2, normal_path);

    EXPECT_EQ(bridge->restart_count(), 2u);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Normal);
    const sim::FwVersion v = bridge->running_version();
    EXPECT_EQ(v.major, 2);
    EXPECT_EQ(v.minor, 3);
    EXPECT_EQ(v.revision, 4);
    EXPECT_EQ(v.build_date, 20240704);

    const std::vector<uint8_t> page = bridge->conf_page();
    EXPECT_EQ(std::vector<uint8_t>(page.begin(), page.begin() + 2048),
              std::vector<uint8_t>(normal_bytes.begin(), normal_bytes.begin() + 2048));
    EXPECT_EQ(std::vector<uint8_t>(page.begin() + 2048, page.end()), pg_before);
    EXPECT_EQ(flash_at(0x100000, 0x2A800),
              std::vector<uint8_t>(normal_bytes.begin() + 2048, normal_bytes.begin() + 2048 + 0x2A800));
    EXPECT_EQ(flash_at(0x40000, 0x9000), std::vector<uint8_t>(golden_bytes.begin() + 2048, golden_bytes.end()));

    // After the final unlock the flash takes writes again without a further step.
    const uint8_t pg[4] = {9, 8, 7, 6};
    EXPECT_EQ(up.write_pg(dev, pg, sizeof pg), 0);
    EXPECT_EQ(log_count("[CRITICAL]"), 0u);
}

TEST_F(FirmwareFlowTest, BridgeThatDoesNotComeBackIsNotWaitedForEver)
{
    sim::RestartFault never;
    never.never_return = true;
    bridge->set_restart_fault(never);
    const int number = backend->number_of(bridge_id);
    ASSERT_EQ(up.fw_write_unlock(dev), 0);
    ASSERT_EQ(up.change_boot_to(dev, 1, ""), 0);
    up.fw_restart(dev, 0, 0);
    EXPECT_TRUE(dev.is_invalid());
    EXPECT_FALSE(wait_back(number, 5000));
}

TEST_F(FirmwareFlowTest, RomTargetBringsTheBridgeBackInTheRomLoader)
{
    const std::vector<uint8_t> page_before = bridge->conf_page();
    change_boot(1, "");
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Rom);
    EXPECT_EQ(bridge->conf_page(), page_before);
}

}  // namespace
