// The simulated bridge and the simulated backend: what the tool relies on from a board.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "bridge/spti.h"
#include "bridge/sptiupdate.h"
#include "bridge/sptiusb.h"
#include "sim_fixture.h"

using simtest::SimBridgeTest;
using simtest::vendor_block;

class SimBridgeBehaviourTest : public SimBridgeTest {
protected:
    int32_t vread(uint8_t sub, uint32_t param, uint8_t* buf, uint32_t len)
    {
        uint8_t block[17];
        vendor_block(block, VND_READ, sub, param, len);
        return scsi_pass_through(dev, block, buf, len, SPTI_DATA_IN, 10, 0, nullptr);
    }
    int32_t vwrite(uint8_t sub, uint32_t param, std::vector<uint8_t> data, uint8_t qual = 0)
    {
        uint8_t block[17];
        vendor_block(block, VND_WRITE, sub, param, static_cast<uint32_t>(data.size()), qual);
        return scsi_pass_through(dev, block, data.data(), static_cast<uint32_t>(data.size()), SPTI_DATA_OUT, 10, 0,
                                 nullptr);
    }
    int32_t restart()
    {
        uint8_t block[17];
        vendor_block(block, VND_WRITE, SUB_RESTART, 0, 1);
        uint8_t zero = 0;
        return scsi_pass_through(dev, block, &zero, 1, SPTI_DATA_OUT, 10, 1, nullptr);
    }
    std::vector<uint8_t> le(uint32_t v)
    {
        std::vector<uint8_t> b(4);
        store_le32(b.data(), v);
        return b;
    }
    uint8_t boot_answer()
    {
        uint8_t b = 0;
        testutil::StreamCapture quiet;
        vread(SUB_BOOTMODE, 0, &b, 1);
        return b;
    }
    // Keeps the transport's sense lines off the test's output in between.
    void quiet() { quiet_ = std::make_unique<testutil::StreamCapture>(); }
    void loud() { quiet_.reset(); }
    std::unique_ptr<testutil::StreamCapture> quiet_;
};

// The delay runs on the virtual clock, so the bridge stays away until a test advances the time.
class SimRestartTest : public SimBridgeBehaviourTest {
    void configure(sim::BridgeConfig& c) override { c.restart_delay_ms = 500; }
};

TEST_F(SimRestartTest, RestartLeavesAndComesBackUnderANewNumberAfterTheDelay)
{
    std::vector<platform::SimDeviceEvent> events;
    backend->add_listener([&](const platform::SimDeviceEvent& e) { events.push_back(e); });
    const std::string old_path = backend->path_of(bridge_id);
    const int old_number = backend->number_of(bridge_id);
    EXPECT_EQ(old_path, "\\\\.\\PHYSICALDRIVE" + std::to_string(old_number));

    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].kind, platform::SimDeviceEvent::Kind::Removal);
    EXPECT_EQ(events[0].path, old_path);
    EXPECT_FALSE(bridge->present());
    EXPECT_EQ(backend->path_of(bridge_id), "");
    EXPECT_TRUE(backend->present().empty());

    uint8_t b[4];
    EXPECT_EQ(vread(SUB_FLASH_ID, 0, b, 4), 1167);  // the old handle is dead
    dHandle again;
    EXPECT_EQ(again.open(old_path), 2);

    clock->advance_ms(499);
    backend->poll();
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(again.open(old_path), 2);

    clock->advance_ms(1);
    backend->poll();
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].kind, platform::SimDeviceEvent::Kind::Arrival);
    EXPECT_NE(events[1].number, old_number);
    EXPECT_EQ(events[1].path, backend->path_of(bridge_id));
    EXPECT_EQ(again.open(old_path), 2);
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(boot_answer(), BOOTMODE_ANSWER_NORMAL);  // the conf page still selects the normal image
    EXPECT_EQ(bridge->restart_count(), 1u);
    again.close();
}

TEST_F(SimBridgeBehaviourTest, BootModeAfterRestartFollowsConfPageAndRomStart)
{
    // Golden header in the conf page (the firmware region it names is present).
    std::vector<uint8_t> page = bridge->conf_page();
    std::vector<uint8_t> golden = sim::make_fw_header(FW_SIGNATURE, GOLDEN_IMAGE_CLASS, 0,
                                                      sim::FwVersion{3, 4, 5, 0, 20230815}, 0xAC010000, 0x1000);
    std::copy(golden.begin(), golden.end(), page.begin());
    bridge->set_conf_page(page);
    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Golden);
    EXPECT_EQ(boot_answer(), BOOTMODE_ANSWER_GOLDEN);
    uint8_t ver[20] = {};
    ASSERT_EQ(vread(SUB_FW_VERSION, 0, ver, 20), 0);
    EXPECT_EQ(load_le32(ver + 4), 4u);
    EXPECT_EQ(load_le32(ver + 16), 20230815u);

    // A wrong parameter is refused; the right one makes the next restart enter the ROM.
    quiet();
    EXPECT_EQ(vwrite(SUB_ROM_START, BRIDGEMP_ROM_START_PARAM ^ 1, {0}), 2);
    loud();
    EXPECT_FALSE(bridge->rom_start_pending());
    ASSERT_EQ(vwrite(SUB_ROM_START, BRIDGEMP_ROM_START_PARAM, {0}), 0);
    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(reopen(), 0);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Rom);
    quiet();
    EXPECT_EQ(vread(SUB_BOOTMODE, 0, ver, 1), 2);  // the ROM does not answer
    loud();

    // The ROM-start flag is used once: the next restart boots the conf page again.
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Golden);
}

TEST_F(SimBridgeBehaviourTest, BlankImageOrBlankConfPageBootsTheRom)
{
    bridge->set_flash(0x10000, std::vector<uint8_t>(0x1000, 0xFF));  // erase the firmware region
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Rom);
}

TEST_F(SimBridgeBehaviourTest, RestartFaults)
{
    // With false in the first field the bridge does return, but in the mode given here and not in
    // the one its configuration page selects.
    bridge->set_restart_fault(sim::RestartFault{false, sim::BootMode::Golden});
    ASSERT_EQ(restart(), 0);
    EXPECT_EQ(bridge->boot_mode(), sim::BootMode::Golden);
    ASSERT_EQ(reopen(), 0);

    // With true it never returns: one hour of virtual time passes without an arrival.
    bridge->set_restart_fault(sim::RestartFault{true, {}});
    ASSERT_EQ(restart(), 0);
    clock->advance_ms(3600 * 1000);
    EXPECT_FALSE(bridge->present());
    EXPECT_TRUE(backend->present().empty());
    EXPECT_NE(reopen(), 0);
}

TEST_F(SimBridgeBehaviourTest, FlashWritesNeedTheUnlockReadOfTheRunningMode)
{
    // Commands address the flash through the window bit, while bridge->flash() takes the bare
    // offset: both mean 0x20000 here.
    const uint32_t page = FLASH_WINDOW_BIT | 0x20000;
    std::vector<uint8_t> data(4096, 0xA5);
    quiet();
    EXPECT_EQ(vwrite(SUB_WRITE_ADDR, page, le(page)), 2);
    EXPECT_EQ(vwrite(SUB_WRITE_DATA, 0, data), 2);
    // In normal mode the ROM signature address does not unlock, nor does any other read
    // of the signature's place than the signature read itself.
    uint8_t sig[96];
    // The reads in this part all succeed as reads. What they must not do is unlock, so the status
    // alone does not tell whether the flash can be written.
    ASSERT_EQ(vread(SUB_READ_DATA, FWSIG_MEM_ADDR, sig, UNLOCK_LENGTH_MEM), 0);
    EXPECT_EQ(vwrite(SUB_WRITE_ADDR, page, le(page)), 2);
    std::vector<uint8_t> whole(CONF_PAGE_SIZE);
    // This read covers the signature's place with another length, and the next one starts there
    // with the length meant for the ROM. Address and length must both match.
    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, whole.data(), CONF_PAGE_SIZE), 0);
    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_MEM), 0);
    EXPECT_FALSE(bridge->flash_unlocked());
    EXPECT_EQ(vwrite(SUB_WRITE_ADDR, page, le(page)), 2);
    loud();
    // Erased flash reads 0xFF and the data is 0xA5, so any write that slipped through would show.
    EXPECT_EQ(bridge->flash(0x20000, 4096), std::vector<uint8_t>(4096, 0xFF));

    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_FLASH), 0);
    EXPECT_TRUE(bridge->flash_unlocked());
    // A page write is a pair: the address goes first, both as parameter and as data, and the data
    // command then uses it up.
    ASSERT_EQ(vwrite(SUB_WRITE_ADDR, page, le(page)), 0);
    ASSERT_EQ(vwrite(SUB_WRITE_DATA, 0, data), 0);
    EXPECT_EQ(bridge->flash(0x20000, 4096), data);

    // Data without a preceding address is refused; a restart locks the flash again.
    quiet();
    EXPECT_EQ(vwrite(SUB_WRITE_DATA, 0, data), 2);
    loud();
    // The unlock belongs to the running session, so a flow that restarts the bridge has to read
    // the signature again before it writes.
    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(reopen(), 0);
    EXPECT_FALSE(bridge->flash_unlocked());
}

TEST_F(SimBridgeBehaviourTest, PageWritesLargerThanTheTransferSizeAreRefused)
{
    bridge->clear_faults();
    uint8_t sig[96];
    // The unlock and the address are both in order in this test, which leaves the size as the
    // reason for the refusal.
    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_FLASH), 0);
    uint8_t size[4];
    ASSERT_EQ(vread(SUB_MAX_BUFSIZE, MAX_BUFSIZE_PARAM, size, 4), 0);
    EXPECT_EQ(load_le32(size), TRANSFER_MAX);
    ASSERT_EQ(vwrite(SUB_WRITE_ADDR, FLASH_WINDOW_BIT | 0x20000, le(FLASH_WINDOW_BIT | 0x20000)), 0);
    quiet();
    // 0x11000 bytes are 69632, or 17 pages of 4096, sent in a single transfer.
    EXPECT_EQ(vwrite(SUB_WRITE_DATA, 0, std::vector<uint8_t>(0x11000, 1)), 2);
    loud();
}

TEST_F(SimBridgeBehaviourTest, EfuseBytesAreWriteOnce)
{
    uint8_t b = 0;
    ASSERT_EQ(vread(SUB_EFUSE_READ, EFUSE_USER_UUID_OFFSET, &b, 1), 0);
    EXPECT_EQ(b, EFUSE_BLANK);
    ASSERT_EQ(vwrite(SUB_EFUSE_WRITE, EFUSE_USER_UUID_OFFSET, {0x3C}), 0);
    EXPECT_EQ(bridge->efuse(EFUSE_USER_UUID_OFFSET), 0x3C);
    quiet();
    // The second write is refused although it carries another value, and the byte keeps the first
    // one. A flow must therefore read a byte and find it blank before it writes.
    EXPECT_EQ(vwrite(SUB_EFUSE_WRITE, EFUSE_USER_UUID_OFFSET, {0x00}), 2);
    loud();
    EXPECT_EQ(bridge->efuse(EFUSE_USER_UUID_OFFSET), 0x3C);
    uint8_t uuid[4];
    // The same identifier can be reached in two ways, through the fuse bytes and through its own
    // command, and both give it lowest byte first.
    ASSERT_EQ(vread(SUB_EFUSE_READ, EFUSE_UUID_OFFSET_HIGH, uuid, 4), 0);
    EXPECT_EQ(load_le32(uuid), 0x5A17C0DEu);
    ASSERT_EQ(vread(SUB_CHIP_UUID, 0, uuid, 4), 0);
    EXPECT_EQ(load_le32(uuid), 0x5A17C0DEu);
}

TEST_F(SimBridgeBehaviourTest, RegistersIdentifyTheChipAndForceUsb2ShowsInTheLinkSpeed)
{
    const uint32_t base = bridge->misc_reg_base();
    EXPECT_EQ(base, MISC_REG_BASE_NEW);  // revision 2.01
    uint8_t r[4];
    ASSERT_EQ(vread(SUB_READ_REG, base + MISC_REG_HWID, r, 4), 0);
    EXPECT_EQ(load_le32(r), 0xA0020002u);
    ASSERT_EQ(vread(SUB_READ_REG, USB_LINK_STATUS_REG, r, 4), 0);
    EXPECT_EQ(load_le32(r) & 7, 4u);  // 5 Gbps

    // The identifier registers are read-only; the track register keeps what is written.
    ASSERT_EQ(vwrite(SUB_WRITE_REG, base + MISC_REG_HWID, le(0)), 0);
    EXPECT_EQ(bridge->reg(base + MISC_REG_HWID), 0xA0020002u);
    ASSERT_EQ(vwrite(SUB_WRITE_REG, base + MISC_REG_TRACKID, le(0xCAFE)), 0);

    ASSERT_EQ(vwrite(SUB_WRITE_REG, base + MISC_REG_RISC_DUMMY14, le(1)), 0);
    ASSERT_EQ(restart(), 0);
    ASSERT_EQ(reopen(), 0);
    ASSERT_EQ(vread(SUB_READ_REG, USB_LINK_STATUS_REG, r, 4), 0);
    EXPECT_EQ(load_le32(r) & 7, 0u);                           // 480 Mbps
    EXPECT_EQ(bridge->reg(base + MISC_REG_TRACKID), 0xCAFEu);  // survives the restart
}

TEST_F(SimBridgeBehaviourTest, CorruptedReadBackHitsOnce)
{
    bridge->set_flash(0x30000, std::vector<uint8_t>(64, 0x11));
    // The fault changes the data of one read and not the flash: the second read of the same range
    // gives the stored bytes. A verify that reads again can thus recover.
    bridge->add_fault(sim::Fault::corrupt_read(SUB_READ_DATA));
    std::vector<uint8_t> buf(64);
    ASSERT_EQ(vread(SUB_READ_DATA, FLASH_WINDOW_BIT | 0x30000, buf.data(), 64), 0);
    EXPECT_NE(buf, bridge->flash(0x30000, 64));
    ASSERT_EQ(vread(SUB_READ_DATA, FLASH_WINDOW_BIT | 0x30000, buf.data(), 64), 0);
    EXPECT_EQ(buf, bridge->flash(0x30000, 64));
}

TEST_F(SimBridgeBehaviourTest, FaultsMatchOpcodeAndSubCommandAndCanWait)
{
    sim::Fault f = sim::Fault::status_once(VND_READ, SUB_FLASH_ID, 8);
    f.after = 1;
    bridge->add_fault(f);
    uint8_t id[4];
    uint8_t other[1];
    quiet();
    EXPECT_EQ(vread(SUB_DMA_READ, 0, other, 1), 0);  // another sub-command passes
    EXPECT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);     // the first match passes
    EXPECT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 8);
    EXPECT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);
    loud();
    EXPECT_EQ(load_le32(id), 0x00EF4015u);
}

TEST_F(SimBridgeBehaviourTest, GarbageParameterPageLeavesTheHeaderAlone)
{
    const std::vector<uint8_t> before = bridge->conf_page();
    bridge->garble_param_page(7);
    const std::vector<uint8_t> after = bridge->conf_page();
    // The first 2048 bytes, which hold the header, must stay byte for byte; the second comparison
    // makes sure that something behind them did change.
    EXPECT_TRUE(std::equal(before.begin(), before.begin() + 2048, after.begin()));
    EXPECT_FALSE(std::equal(before.begin() + 2048, before.end(), after.begin() + 2048));
}

TEST_F(SimBridgeBehaviourTest, TranscriptKeepsEveryCommand)
{
    ASSERT_EQ(vwrite(SUB_DMA_WRITE, 0, {0}), 0);
    quiet();
    // A sub-command the bridge does not know, sent without data. It is refused, yet it must appear
    // in the transcript with its parameter and status.
    vread(0x55, 0x1234, nullptr, 0);
    loud();
    auto t = transcript();
    // Exactly two entries: opening the device in SetUp() sends no command that would be recorded.
    ASSERT_EQ(t.size(), 2u);
    EXPECT_EQ(t[0].opcode(), VND_WRITE);
    EXPECT_EQ(t[0].sub(), SUB_DMA_WRITE);
    EXPECT_EQ(t[0].data_out, std::vector<uint8_t>{0});
    EXPECT_EQ(t[0].direction, 0);
    EXPECT_GT(t[0].alignment, 0u);
    EXPECT_EQ(t[1].param(), 0x1234u);
    EXPECT_EQ(t[1].status, 2);
    EXPECT_EQ(bridge->dma(), 0);
}

TEST_F(SimBridgeBehaviourTest, TimingModelSpendsVirtualTimeOnlyWhenEnabled)
{
    uint8_t id[4];
    const uint64_t t0 = clock->now_ns();
    ASSERT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);
    // Without a timing model a command takes no virtual time at all.
    EXPECT_EQ(clock->now_ns(), t0);

    sim::TimingModel timing;
    timing.enabled = true;
    timing.command_latency_ns = 1000;
    timing.per_byte_ns = 10;
    timing.page_program_ns = 50000;
    bridge->set_timing(timing);
    ASSERT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);
    // One command at 1000 ns plus 4 bytes at 10 ns each: 1040 ns.
    EXPECT_EQ(clock->now_ns() - t0, 1000u + 40u);

    uint8_t sig[96];
    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_FLASH), 0);
    ASSERT_EQ(vwrite(SUB_WRITE_ADDR, FLASH_WINDOW_BIT | 0x20000, le(FLASH_WINDOW_BIT | 0x20000)), 0);
    // Taken after the unlock and the address command, so that their time stays out of the sum
    // below.
    const uint64_t t1 = clock->now_ns();
    ASSERT_EQ(vwrite(SUB_WRITE_DATA, 0, std::vector<uint8_t>(8192, 0)), 0);
    // 8192 bytes at 10 ns make 81920 ns, and they fill two pages of 4096, each with its
    // programming time: 182920 ns in all.
    EXPECT_EQ(clock->now_ns() - t1, 1000u + 81920u + 2 * 50000u);
}

TEST_F(SimBridgeBehaviourTest, BridgesAreDrivenFromSeveralThreadsAtOnce)
{
    auto second = std::make_shared<sim::Bridge>(simtest::default_bridge_config(), clock);
    const int second_id = backend->add_bridge(second);
    EXPECT_NE(backend->path_of(second_id), backend->path_of(bridge_id));
    ASSERT_EQ(backend->present().size(), 2u);

    // Each thread opens its own handle and counts into its own variable. The counters need no
    // lock, since they are read only after both joins.
    auto worker = [&](int id, int* failures) {
        dHandle h;
        if (h.open(backend->path_of(id)) != 0) {
            ++*failures;
            return;
        }
        uint8_t block[17];
        vendor_block(block, VND_READ, SUB_READ_DATA, FLASH_WINDOW_BIT, 512);
        std::vector<uint8_t> buf(512);
        for (int i = 0; i < 200; ++i)
            if (scsi_pass_through(h, block, buf.data(), 512, SPTI_DATA_IN, 10, 0, nullptr) != 0)
                ++*failures;
        h.close();
    };
    int f1 = 0, f2 = 0;
    std::thread t1(worker, bridge_id, &f1);
    std::thread t2(worker, second_id, &f2);
    t1.join();
    t2.join();
    EXPECT_EQ(f1 + f2, 0);
    // Exactly the 200 reads of its own thread: no command was lost or ended up in the other
    // bridge's transcript.
    EXPECT_EQ(bridge->transcript().size(), 200u);
    EXPECT_EQ(second->transcript().size(), 200u);
}

TEST_F(SimBridgeBehaviourTest, TranscriptRecordingCanBeSwitchedOff)
{
    uint8_t id[4];
    bridge->set_transcript_enabled(false);
    ASSERT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);
    EXPECT_TRUE(transcript().empty());
    bridge->set_transcript_enabled(true);
    ASSERT_EQ(vread(SUB_FLASH_ID, 0, id, 4), 0);
    // The command sent while recording was off is not added later.
    EXPECT_EQ(transcript().size(), 1u);
}

TEST_F(SimRestartTest, ReturnTimeIsAnnouncedAndRealClockBridgesComeBackByThemselves)
{
    // No bridge is away yet, so there is no time to announce.
    EXPECT_FALSE(backend->next_arrival_ns());
    ASSERT_EQ(restart(), 0);
    ASSERT_TRUE(backend->next_arrival_ns());
    // The 500 ms of this fixture in nanoseconds, counted from the virtual time of the restart.
    EXPECT_EQ(*backend->next_arrival_ns(), clock->now_ns() + 500 * 1000000ull);

    // A bridge on the real clock: an event source polling the backend sees it return.
    sim::BridgeConfig c = simtest::default_bridge_config();
    c.restart_delay_ms = 20;
    // No clock is passed, so this bridge runs on real time. The fixture's own bridge stays away
    // meanwhile, because nothing advances its virtual clock.
    auto real = std::make_shared<sim::Bridge>(c);
    const int id = backend->add_bridge(real);
    int arrivals = 0;
    backend->add_listener([&](const platform::SimDeviceEvent& e) {
        // Counts arrivals of this bridge alone. The listener is added after add_bridge(), so the
        // count starts with the restart.
        arrivals += e.kind == platform::SimDeviceEvent::Kind::Arrival && e.id == id;
    });
    dHandle h;
    ASSERT_EQ(h.open(backend->path_of(id)), 0);
    uint8_t block[17];
    vendor_block(block, VND_WRITE, SUB_RESTART, 0, 1);
    uint8_t zero = 0;
    ASSERT_EQ(scsi_pass_through(h, block, &zero, 1, SPTI_DATA_OUT, 10, 1, nullptr), 0);
    h.close();
    // Whether it is still away at this point depends on how busy the machine is; that it
    // left and came back shows in the one arrival after the restart.
    EXPECT_EQ(real->restart_count(), 1u);
    // Waits for at most 1000 rounds of 5 ms, about five seconds, and stops at the first arrival.
    // The limit keeps a bridge that never returns from hanging the test.
    for (int i = 0; i < 1000 && arrivals == 0; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        backend->poll();
    }
    EXPECT_EQ(arrivals, 1);
    EXPECT_NE(backend->path_of(id), "");
}

class SimRomBridgeTest : public SimBridgeBehaviourTest {
    void configure(sim::BridgeConfig& c) override { c.initial_mode = sim::BootMode::Rom; }
};

TEST_F(SimRomBridgeTest, InTheRomOnlyTheMemorySignatureReadUnlocks)
{
    uint8_t sig[96];
    // The signature read that unlocks in normal mode has no effect here, and neither does the
    // ROM's address with the flash length. Only the last read has the address and length this mode
    // needs.
    ASSERT_EQ(vread(SUB_READ_DATA, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_FLASH), 0);
    ASSERT_EQ(vread(SUB_READ_DATA, FWSIG_MEM_ADDR, sig, UNLOCK_LENGTH_FLASH), 0);
    EXPECT_FALSE(bridge->flash_unlocked());
    ASSERT_EQ(vread(SUB_READ_DATA, FWSIG_MEM_ADDR, sig, UNLOCK_LENGTH_MEM), 0);
    EXPECT_TRUE(bridge->flash_unlocked());
}

// A flow that forgets the unlock fails on the simulated bridge as it would on a board,
// and the flash keeps what it had.
TEST_F(SimBridgeBehaviourTest, AFlowWithoutTheUnlockFails)
{
    SptiUpdate up;
    const std::vector<uint8_t> before = bridge->conf_page();
    const std::vector<uint8_t> pg(PG_PAGE_SIZE, 0x5A);
    quiet();
    EXPECT_NE(up.write_pg(dev, pg.data(), PG_PAGE_SIZE), 0);
    loud();
    EXPECT_EQ(bridge->conf_page(), before);
    EXPECT_EQ(bridge->flash_bytes_programmed(), 0u);

    // The same call on the same handle succeeds after the unlock, so nothing else was behind the
    // failure above.
    ASSERT_EQ(up.fw_write_unlock(dev), 0);
    EXPECT_EQ(up.write_pg(dev, pg.data(), PG_PAGE_SIZE), 0);
}

// Every command keeps its timeout in the transcript: INQUIRY and the vendor commands of
// the library carry 10 seconds.
TEST_F(SimBridgeBehaviourTest, TranscriptKeepsEachCommandsTimeout)
{
    SptiUsb usb;
    std::string name;
    ASSERT_EQ(usb.get_device_str(dev, &name), 0);
    uint32_t id = 0;
    ASSERT_EQ(usb.read_flash_id(dev, &id), 0);
    ASSERT_EQ(usb.write_trackID_autogen(dev, &id), 0);
    SptiUpdate up;
    ASSERT_EQ(up.fw_write_unlock(dev), 0);
    uint32_t size = 0;
    ASSERT_EQ(up.get_fw_max_bufSize(dev, &size), 0);

    const std::vector<sim::TranscriptEntry> t = transcript();
    size_t inquiries = 0, vendor = 0;
    for (const sim::TranscriptEntry& e : t) {
        // A comparison adds 0 or 1, so these sums count the matching entries.
        inquiries += e.opcode() == SCSI_INQUIRY;
        vendor += e.is_vendor();
        EXPECT_EQ(e.timeout_s, 10u) << std::hex << int(e.opcode()) << " " << int(e.sub());
    }
    // Lower bounds and not exact counts, so the library may send further commands; the loop has
    // checked the timeout of each one.
    EXPECT_GE(inquiries, 2u);
    EXPECT_GE(vendor, 6u);

    // What the host gives is what the transcript keeps.
    uint8_t block[17];
    vendor_block(block, VND_READ, SUB_FLASH_ID, 0, 4);
    uint8_t bytes[4];
    // 3 differs from the 10 seconds used elsewhere, so a fixed value in the transport or the
    // transcript would show here.
    ASSERT_EQ(scsi_pass_through(dev, block, bytes, 4, SPTI_DATA_IN, 3, 0, nullptr), 0);
    EXPECT_EQ(transcript().back().timeout_s, 3u);
}
