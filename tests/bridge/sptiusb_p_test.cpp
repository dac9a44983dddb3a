// The vendor command set against simulated bridges.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "sptiusb_p.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "bridge/icmodel.h"
#include "dhandle_p.h"
#include "sim_fixture.h"

using simtest::SimBridgeTest;
using simtest::vendor_code;

namespace {

// These codes have the form opcode << 8 | sub-command, the same number lengths_of() builds from a
// transcript entry, so one int picks out a kind of command whatever its parameter and length.
constexpr int kD1 = vendor_code(VND_READ, SUB_QUIRKS);
constexpr int kSetAddr = vendor_code(VND_WRITE, SUB_WRITE_ADDR);
constexpr int kWriteData = vendor_code(VND_WRITE, SUB_WRITE_DATA);
constexpr int kReadData = vendor_code(VND_READ, SUB_READ_DATA);

// Byte i is i * 31 + seed modulo 256, so seed 5 starts with 5, 36, 67, 98. A shorter pattern is a
// prefix of a longer one with the same seed, which the padding test relies on when it checks one
// register after three writes of different lengths.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 31 + seed);
    return v;
}

// A hook that answers one vendor read sub-command with fixed bytes.
sim::Bridge::CommandHook answer_read(uint8_t sub, std::vector<uint8_t> bytes, int param = -1)
{
    // The lambda holds its own copies of the arguments, because the bridge calls it after
    // answer_read() has returned. Returning false leaves the command to the bridge's normal
    // handling. With param at -1 the parameter is not compared, so the sub-command matches at any
    // address.
    return [sub, bytes, param](sim::Bridge&, const sim::Command& c, sim::Outcome*) {
        if (c.cdb[0] != VND_READ || c.cdb[VND_CDB_SUB] != sub ||
            (param >= 0 && load_le32(c.cdb + VND_CDB_PARAM) != uint32_t(param)))
            return false;
        // The copy stops at the shorter of the answer and the transfer, so neither buffer is
        // overrun when the two lengths differ.
        std::memcpy(c.data, bytes.data(), std::min<size_t>(bytes.size(), c.length));
        return true;
    };
}

}  // namespace

class SptiUsbPTest : public SimBridgeTest {
protected:
    // Unlocks the flash the way the tool does.
    void unlock() { ASSERT_EQ(p.fw_write_unlock(dev), 0); }
    // Keeps the transport's sense lines off the test's output in between.
    void quiet() { quiet_ = std::make_unique<testutil::StreamCapture>(); }
    void loud() { quiet_.reset(); }
    // Null while nothing is captured. Being a member, it is also released when a failed ASSERT
    // leaves a test between quiet() and loud().
    std::unique_ptr<testutil::StreamCapture> quiet_;
    // Collects, in sending order, the length each matching command names for its data. That is not
    // the transfer size: a 12-byte write padded to 16 counts as 12 here. Non-vendor commands such
    // as INQUIRY are skipped.
    std::vector<uint32_t> lengths_of(int op_sub) const
    {
        std::vector<uint32_t> out;
        for (const sim::TranscriptEntry& e : transcript())
            if (e.is_vendor() && (e.opcode() << 8 | e.sub()) == op_sub)
                out.push_back(e.data_length());
        return out;
    }

    // What is learned about a bridge (quirks, quirks_valid, misc_reg_base) is found in the
    // handle's d_func(), not in this object, so tests can restart the bridge and go on using the
    // same p.
    SptiUsb_p p;
};

TEST_F(SptiUsbPTest, QuirkProbeRunsOncePerHandleBeforeTheFirstVendorCommand)
{
    uint32_t id = 0;
    ASSERT_EQ(p.read_flash_id(dev, &id), 0);
    ASSERT_EQ(p.read_flash_id(dev, &id), 0);
    uint8_t one = 0;
    // A different sub-command on the same handle shows that the probe belongs to the handle and is
    // not repeated for a new kind of command.
    ASSERT_EQ(p.hwdma_is_enabled(dev, &one), 0);
    const int flash_id = vendor_code(VND_READ, SUB_FLASH_ID);
    EXPECT_EQ(vendor_sequence(), (std::vector<int>{kD1, flash_id, flash_id, vendor_code(VND_READ, SUB_DMA_READ)}));
    EXPECT_EQ(id, 0x00EF4015u);
    EXPECT_TRUE(dev.d_func()->quirks_valid);

    // A copied handle carries the answer; a fresh one asks again.
    dHandle copy;
    copy = dev;
    // Without this the probe of the first part would still stand in the sequence, and the lone
    // flash id read expected of the copy could not be told apart.
    bridge->clear_transcript();
    ASSERT_EQ(p.read_flash_id(copy, &id), 0);
    EXPECT_EQ(vendor_sequence(), (std::vector<int>{vendor_code(VND_READ, SUB_FLASH_ID)}));
}

class SptiUsbPRefusingProbeTest : public SptiUsbPTest {
    void configure(sim::BridgeConfig& c) override
    {
        // With no quirk value the bridge refuses the probe with status 2, the 0x2 in the warning
        // that the test looks for.
        c.quirk.reset();
        c.command_queueing = true;
    }
};

TEST_F(SptiUsbPRefusingProbeTest, RefusedProbeIsNeverRepeatedAndGivesNoPadding)
{
    quiet();
    const uint8_t v[4] = {1, 2, 3, 4};
    // The first write sets off the probe, the second must find its outcome stored in the handle. A
    // refused probe does not fail the write that caused it, so both return 0.
    ASSERT_EQ(p.write_reg(dev, MISC_REG_TRACKID, v, 4), 0);
    ASSERT_EQ(p.write_reg(dev, MISC_REG_TRACKID, v, 4), 0);
    loud();
    EXPECT_EQ(count(kD1), 1u);
    EXPECT_EQ(vendor_sequence().front(), kD1);
    EXPECT_FALSE(dev.d_func()->quirks);
    for (const sim::TranscriptEntry& e : transcript())
        if (e.is_vendor() && e.sub() == SUB_WRITE_REG) {
            EXPECT_EQ(e.cdb[1], 0);
            // Four bytes are fewer than VND_PADDED_LENGTH, so this same write would go out as 16
            // bytes if the probe had reported the quirk.
            EXPECT_EQ(e.length, 4u);
        }
    EXPECT_EQ(log_count("[WARNING]SptiUsb_p::_get_spti_cmdquirks("), 1u);
    EXPECT_EQ(log_count(") Fail(0x2) or command not support.\n"), 1u);
}

class SptiUsbPQuirkTest : public SptiUsbPTest {
    void configure(sim::BridgeConfig& c) override
    {
        // The probe is answered with 1, which comes back as the number in the log line "Apply spti
        // cmd quirks(1)".
        c.quirk = 1;
        c.command_queueing = true;
    }
};

TEST_F(SptiUsbPQuirkTest, ShortWritesArePaddedToSixteenBytes)
{
    // 12 bytes gain four zero bytes and 4 bytes gain twelve, while 16 is the boundary: already
    // long enough, so it is sent unpadded and logs no quirk line.
    for (uint32_t len : {12u, 4u, 16u}) {
        bridge->clear_transcript();
        simtest::LogCapture::clear();
        std::vector<uint8_t> v = pattern(len, 5);
        ASSERT_EQ(p.write_reg(dev, MISC_REG_TRACKID, v.data(), len), 0);
        const auto t = transcript();
        // The register write is the last entry; on the first pass the probe and the INQUIRY for
        // the register base come before it. The reference points into t, so t has to live as long
        // as w is used.
        const sim::TranscriptEntry& w = t.back();
        ASSERT_EQ(w.sub(), SUB_WRITE_REG);
        const bool padded = len < VND_PADDED_LENGTH;
        EXPECT_EQ(w.cdb[VND_CDB_PAD], padded ? VND_PADDED : 0x00) << len;
        // The command keeps naming the caller's length while the transfer grows: for 12 bytes
        // data_length() is 12 and length is 16.
        EXPECT_EQ(w.data_length(), len);
        EXPECT_EQ(w.length, padded ? VND_PADDED_LENGTH : len);
        // Extends the expected bytes with the zeros that padding adds; for 16 bytes nothing
        // changes.
        v.resize(w.length, 0);
        EXPECT_EQ(w.data_out, v);
        EXPECT_EQ(log_count(") Apply spti cmd quirks(1)\n"), padded ? 1u : 0u);
    }
    // All three writes begin with 5, 36, 67, 98, so the register ends as 0x62432405 whichever
    // length came last. Padding must not disturb these leading bytes.
    EXPECT_EQ(bridge->reg(bridge->misc_reg_base() + MISC_REG_TRACKID), load_le32(pattern(16, 5).data()));
}

// A vendor write hands the transport the caller's own buffer: only the padding of a short
// write needs a copy, and the caller's bytes stay as they were even when the system
// writes over that copy.
TEST_F(SptiUsbPQuirkTest, WritesGoFromTheCallersBufferAndLeaveItAlone)
{
    // 12 needs a padded copy; 16 is the shortest length that can go straight from the caller's
    // memory, and 4096 stands for a whole page.
    const struct {
        uint32_t length;
        bool in_place;
    } cases[] = {{12, false}, {16, true}, {4096, true}};
    for (const auto& c : cases) {
        const std::vector<uint8_t> v = pattern(c.length, 9);
        const std::vector<uint8_t> before = v;
        simtest::DataRecordingBackend recording(*backend);
        recording.overwrite_out = true;
        // The kept range spans v, which exempts the caller's buffer from the overwriting when it
        // is handed over in place. A padded copy lies outside the range and is written over.
        recording.keep_begin = v.data();
        recording.keep_end = v.data() + v.size();
        // The backend is a global pointer, and recording dies at the end of this pass. The real
        // one must be put back before anything can leave the loop body, which is why the write in
        // between is checked with EXPECT and not ASSERT.
        platform::set_backend(&recording);
        EXPECT_EQ(p.write_reg(dev, MISC_REG_TRACKID, v.data(), c.length), 0) << c.length;
        platform::set_backend(backend.get());
        ASSERT_FALSE(recording.seen.empty());
        // The last recorded transfer is the write itself; the first pass also records what the
        // handle has to ask before it.
        const simtest::DataRecordingBackend::Seen& write = recording.seen.back();
        EXPECT_EQ(write.direction, platform::kDataOut);
        // This compares addresses, not contents: equal pointers mean that no copy was made.
        EXPECT_EQ(write.data == v.data(), c.in_place) << c.length;
        EXPECT_EQ(v, before) << c.length;
        std::vector<uint8_t> sent = v;
        // 12 becomes 16 with zeros at the end; 16 and 4096 stay as they are.
        sent.resize(std::max<uint32_t>(c.length, VND_PADDED_LENGTH), 0);
        EXPECT_EQ(transcript().back().data_out, sent) << c.length;
    }
}

TEST_F(SptiUsbPTest, WritePagesCutsIntoPagesWithReadModifyWriteAtTheEdges)
{
    unlock();
    // Commands address flash through the window bit, while the simulated bridge's flash() and
    // set_flash() take the bare offset 0x20000.
    const uint32_t base = FLASH_WINDOW_BIT | 0x20000;
    // Three pages of known bytes, so that a change outside the written range shows up in the final
    // comparison.
    bridge->set_flash(0x20000, pattern(0x3000, 77));
    const std::vector<uint8_t> before = bridge->flash(0x20000, 0x3000);

    // 5000 bytes, page-aligned: one full page and one read-modify-write page.
    bridge->clear_transcript();
    // 5000 is 4096 + 904. The first page is written directly; for the second, the page is read,
    // its first 904 bytes are replaced and all 4096 are written back. That gives address, write,
    // then read, address, write.
    std::vector<uint8_t> data = pattern(5000, 1);
    ASSERT_EQ(p.write_pages(dev, base, data.data(), 5000, 4096), 0);
    EXPECT_EQ(vendor_sequence(), (std::vector<int>{kSetAddr, kWriteData, kReadData, kSetAddr, kWriteData}));
    EXPECT_EQ(lengths_of(kWriteData), (std::vector<uint32_t>{4096, 4096}));
    const auto t = transcript();
    // Fixed indexes work because unlock() has already sent the probe, so the transcript starts
    // with the first page's address command. Index 2 is the read of the second page and index 3
    // its address command.
    EXPECT_EQ(t[0].param(), base);
    EXPECT_EQ(t[2].param(), base + 4096);
    EXPECT_EQ(t[3].param(), base + 4096);
    std::vector<uint8_t> expected = before;
    // The last 3192 bytes of the second page and the whole third page keep their old contents.
    std::copy(data.begin(), data.end(), expected.begin());
    EXPECT_EQ(bridge->flash(0x20000, 0x3000), expected);

    // Unaligned start inside one page, and a larger maximum chunk.
    struct Case {
        uint32_t offset;
        uint32_t length;
        uint32_t max_chunk;
        // Expected write lengths. 40000 bytes at a maximum of 16384 give two full chunks and a
        // rest of 7232, which is not sent as one piece: 4096 goes out as a whole page, and the
        // last 3136 bytes need a read-modify-write page.
        std::vector<uint32_t> writes;
        // One read for each partly covered page. Bytes 100 to 399 touch one page; bytes 4000 to
        // 4199 cross the boundary at 4096 and leave two pages partial; 8192 aligned bytes leave
        // none. A length of zero sends neither reads nor writes.
        size_t reads;
    } cases[] = {
        {100, 300, 4096, {4096}, 1},
        {4000, 200, 4096, {4096, 4096}, 2},
        {0, 40000, 16384, {16384, 16384, 4096, 4096}, 1},
        {0, 8192, 8192, {8192}, 0},
        {0, 0, 4096, {}, 0},
    };
    for (const Case& c : cases) {
        // Refilled for each case, so bytes left by an earlier one cannot pass for a correct
        // result. 0x10000 bytes are enough for the longest case, 40000.
        bridge->set_flash(0x20000, pattern(0x10000, 9));
        std::vector<uint8_t> want = bridge->flash(0x20000, 0x10000);
        std::vector<uint8_t> d = pattern(c.length, 200);
        std::copy(d.begin(), d.end(), want.begin() + c.offset);
        bridge->clear_transcript();
        ASSERT_EQ(p.write_pages(dev, base + c.offset, d.data(), c.length, c.max_chunk), 0);
        EXPECT_EQ(lengths_of(kWriteData), c.writes) << c.offset << "+" << c.length;
        EXPECT_EQ(count(kReadData), c.reads);
        EXPECT_EQ(bridge->flash(0x20000, 0x10000), want);
    }
}

TEST_F(SptiUsbPTest, PageWriteFailuresAreNamedAndStopTheRange)
{
    unlock();
    std::vector<uint8_t> data = pattern(6000, 3);
    struct Case {
        int sub;
        const char* text;
    } cases[] = {{SUB_READ_DATA, ") Read data fail.\n"},
                 {SUB_WRITE_ADDR, ") Write addr fail.\n"},
                 {SUB_WRITE_DATA, ") Write data fail.\n"}};
    for (const Case& c : cases) {
        bridge->clear_faults();
        bridge->add_fault(sim::Fault::status_always(c.sub == SUB_READ_DATA ? VND_READ : VND_WRITE, c.sub, 2));
        bridge->clear_transcript();
        simtest::LogCapture::clear();
        quiet();
        // 6000 bytes from offset 100: the first page is read-modify-write.
        EXPECT_EQ(p.write_pages(dev, FLASH_WINDOW_BIT | 0x20064, data.data(), 6000, FLASH_PAGE_SIZE), 1);
        loud();
        EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::_write_data("), 1u) << c.text;
        EXPECT_EQ(log_count(c.text), 1u);
        EXPECT_EQ(count(kWriteData), c.sub == SUB_WRITE_DATA ? 1u : 0u);  // nothing after the first failure
    }
}

TEST_F(SptiUsbPTest, EfuseWriteRefusesAWrittenByteAndWritesNothingForIt)
{
    // 0x81 counts as written because it differs from EFUSE_BLANK; its neighbours 0x80 and 0x82 are
    // still blank.
    bridge->set_efuse(0x81, 0xFE);
    const uint8_t bytes[3] = {0x12, 0x34, 0x56};
    // Bytes go one at a time and the check comes just before each write. So 0x80 is already
    // programmed when 0x81 stops the call, and 0x82 is not tried. A result of -1 therefore does
    // not mean that nothing was written.
    EXPECT_EQ(p.efuse_write(dev, 0x80, bytes, 3), -1);
    EXPECT_EQ(bridge->efuse(0x80), 0x12);
    EXPECT_EQ(bridge->efuse(0x81), 0xFE);
    EXPECT_EQ(bridge->efuse(0x82), EFUSE_BLANK);
    std::vector<uint32_t> written;
    for (const sim::TranscriptEntry& e : transcript())
        if (e.is_vendor() && e.sub() == SUB_EFUSE_WRITE)
            written.push_back(e.param());
    EXPECT_EQ(written, std::vector<uint32_t>{0x80});
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::efuse_write::<lambda_1>::operator ()("), 1u);
    EXPECT_EQ(log_count(") 0x80 = 0x12\n"), 1u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::efuse_is_written("), 1u);
    EXPECT_EQ(log_count(") 0x81 was written.(val = 0xfe)\n"), 1u);

    // A failing byte write reports its status.
    bridge->add_fault(sim::Fault::status_once(VND_WRITE, SUB_EFUSE_WRITE, 2));
    quiet();
    // A refused write passes on the bridge's status, 2, unlike the -1 for a byte that was already
    // written.
    EXPECT_EQ(p.efuse_write(dev, 0x90, bytes, 1), 2);
    loud();
    EXPECT_EQ(log_count(") Error writing 0x90 = 0x12\n"), 1u);
    EXPECT_EQ(bridge->efuse(0x90), EFUSE_BLANK);
}

struct ChipCase {
    // The INQUIRY revision matters here because it decides which bits of the package register are
    // used.
    const char* revision;
    sim::ChipIds ids;
    // 0 when a row matches, -2 when the identifiers were read but are in no row. A failed register
    // read gives -1 and is tested separately.
    int32_t result;
    // Stays 0, with an empty model, when no row matches.
    uint16_t id;
    const char* model;
};

// The base fixture is already a gtest fixture, so WithParamInterface is enough to add GetParam(),
// which configure() uses to build the bridge for the case.
class SptiUsbPChipTest : public SptiUsbPTest, public ::testing::WithParamInterface<ChipCase> {
    void configure(sim::BridgeConfig& c) override
    {
        c.revision = GetParam().revision;
        c.chip = GetParam().ids;
    }
};

TEST_P(SptiUsbPChipTest, IdentifierRegistersSelectTheChipRow)
{
    IC chip;
    EXPECT_EQ(p.get_IC_p(dev, &chip), GetParam().result);
    EXPECT_EQ(chip.id(), GetParam().id);
    EXPECT_EQ(chip.model(), GetParam().model);
    // The package register is read only for hwid 0xA001.
    EXPECT_EQ(count(vendor_code(VND_READ, SUB_READ_REG)), GetParam().ids.hwid == 0xA001 ? 3u : 2u);
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiUsbPChipTest,
                         ::testing::Values(ChipCase{"2.01", {0xA002, 2, 0, 0}, 0, 23, "QX5850-RB-GR"},
                                           ChipCase{"2.00", {0xA001, 0, 0, 4}, 0, 2, "QXE0301"},  // package bits 27-29
                                           ChipCase{"2.00", {0xA001, 1, 0, 1}, 0, 4, "QX5840A_PD(*)"},
                                           ChipCase{"1.02", {0xA001, 0, 0, 2}, 0, 1, "QXE0301"},  // package bits 28-29
                                           ChipCase{"2.01", {0x1234, 9, 9, 0}, -2, 0, ""}));

TEST_F(SptiUsbPTest, ChipIdentityReadFailuresAreNamed)
{
    struct Case {
        int after;  // register reads that pass before the failure
        const char* reader;
        const char* text;
    } cases[] = {{0, "[CRITICAL]SptiUsb_p::read_hwid(", ") Get hwid fail.\n"},
                 {1, "[CRITICAL]SptiUsb_p::read_intID(", ") Get intid fail.\n"}};
    for (const Case& c : cases) {
        bridge->clear_faults();
        sim::Fault f = sim::Fault::status_always(VND_READ, SUB_READ_REG, 2);
        f.after = c.after;
        bridge->add_fault(f);
        simtest::LogCapture::clear();
        IC chip;
        quiet();
        EXPECT_EQ(p.get_IC_p(dev, &chip), -1);
        loud();
        EXPECT_EQ(log_count(c.reader), 1u);
        EXPECT_EQ(log_count(") Error(2)\n"), 1u);
        EXPECT_EQ(log_count(c.text), 1u);
    }

    // The package register of an 0xA001 chip: its failure line carries 1, not the status.
    sim::BridgeConfig cfg = simtest::default_bridge_config();
    cfg.chip = sim::ChipIds{0xA001, 0, 0, 4};
    restart_with(cfg);
    sim::Fault f = sim::Fault::status_always(VND_READ, SUB_READ_REG, 2);
    f.after = 2;
    bridge->add_fault(f);
    IC chip;
    quiet();
    EXPECT_EQ(p.get_IC_p(dev, &chip), -1);
    loud();
    EXPECT_EQ(count(vendor_code(VND_READ, SUB_READ_REG)), 3u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::read_pkgtype("), 1u);
    EXPECT_EQ(log_count(") Error(1)\n"), 1u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::get_IC_p("), 1u);
    EXPECT_EQ(log_count(") Get pkgtype fail.\n"), 1u);
}

TEST(VendorDirection, OpcodeTable)
{
    const struct {
        uint8_t opcode;
        uint8_t direction;
    } cases[] = {{VND_READ, SPTI_DATA_IN},     {VND_WRITE, SPTI_DATA_OUT}, {VND_READ_2, SPTI_DATA_IN},
                 {VND_WRITE_2, SPTI_DATA_OUT}, {0xE6, SPTI_DATA_OUT},      {SCSI_INQUIRY, SPTI_DATA_OUT}};
    for (const auto& c : cases)
        EXPECT_EQ(vnd_direction(c.opcode), c.direction) << std::hex << int(c.opcode);
}

TEST_F(SptiUsbPTest, ChipUniqueIdComesFromFirmwareOrFromTheEfuseInRom)
{
    uint32_t uuid = 0;
    // The default bridge runs its firmware, so the id comes from a single SUB_CHIP_UUID read.
    ASSERT_EQ(p.efuse_read_ic_uuid(dev, &uuid), 0);
    EXPECT_EQ(uuid, 0x5A17C0DEu);
    EXPECT_EQ(count(vendor_code(VND_READ, SUB_CHIP_UUID)), 1u);

    // In the ROM the e-fuse is read where the chip family keeps it: 0x7FC for family code 7
    // (QX5850-RB-GR), 0xFC for family code 5 (QXE0303).
    struct Case {
        sim::ChipIds chip;
        uint16_t offset;
    } cases[] = {{{0xA002, 2, 0, 0}, EFUSE_UUID_OFFSET_HIGH}, {{0xA002, 0, 0, 0}, EFUSE_UUID_OFFSET}};
    for (const Case& k : cases) {
        sim::BridgeConfig c = simtest::default_bridge_config();
        c.initial_mode = sim::BootMode::Rom;
        c.chip = k.chip;
        // Tells the simulated bridge where to keep the id. Reading at the other family's offset
        // would not return it.
        c.uuid_offset = k.offset;
        restart_with(c);
        // Cleared so that the id from the previous read cannot satisfy the check.
        uuid = 0;
        ASSERT_EQ(p.efuse_read_ic_uuid(dev, &uuid), 0);
        EXPECT_EQ(uuid, 0x5A17C0DEu) << k.offset;
        std::vector<uint32_t> offsets;
        for (const sim::TranscriptEntry& e : transcript())
            if (e.is_vendor() && e.sub() == SUB_EFUSE_READ)
                offsets.push_back(e.param());
        // One e-fuse command at the chip's offset fetches the whole id; there is no trial read at
        // the other place.
        EXPECT_EQ(offsets, std::vector<uint32_t>{k.offset});
        EXPECT_EQ(count(vendor_code(VND_READ, SUB_CHIP_UUID)), 0u);
    }

    // A failed read leaves the unknown value and says where it failed.
    bridge->add_fault(sim::Fault::status_always(VND_READ, SUB_EFUSE_READ, 2));
    quiet();
    // In the ROM a failed read is reported as 1, not as the status 2. The firmware path keeps its
    // error code instead, as FlashReadFailureOfTheUniqueIdKeepsItsStatus shows.
    EXPECT_EQ(p.efuse_read_ic_uuid(dev, &uuid), 1);
    loud();
    EXPECT_EQ(uuid, CHIP_UUID_UNKNOWN);
    EXPECT_EQ(log_count(") Rom read failed.\n"), 1u);
}

// In the ROM a chip that cannot be identified (its identifier registers do not answer,
// or its identifiers are in no row of the table) has its unique id read at 0xFC. This id
// is how a restarted board is found again, so the fallback must read the id that is
// there, not 0xFFFFFFFF.
TEST_F(SptiUsbPTest, UnidentifiedChipInRomReadsTheUniqueIdAtTheLowOffset)
{
    struct Case {
        const char* name;
        sim::ChipIds chip;
        bool registers_fail;
        const char* ic_line;  // what get_IC_p logs, or null
    } cases[] = {
        {"registers fail", {0xA002, 2, 0, 0}, true, ") Get hwid fail.\n"},
        {"unknown chip", {0xBEEF, 9, 0, 0}, false, nullptr},
    };
    for (const Case& k : cases) {
        SCOPED_TRACE(k.name);
        sim::BridgeConfig c = simtest::default_bridge_config();
        c.initial_mode = sim::BootMode::Rom;
        c.chip = k.chip;
        c.uuid_offset = EFUSE_UUID_OFFSET;
        restart_with(c);
        // Something else at the family 6/7 place, so reading there would show.
        for (uint16_t i = 0; i < 4; ++i)
            bridge->set_efuse(static_cast<uint16_t>(EFUSE_UUID_OFFSET_HIGH + i), static_cast<uint8_t>(0x11 * (i + 1)));
        if (k.registers_fail)
            bridge->add_fault(sim::Fault::status_always(VND_READ, SUB_READ_REG, SCSI_STATUS_CHECK_CONDITION));

        quiet();
        uint32_t uuid = 0;
        EXPECT_EQ(p.efuse_read_ic_uuid(dev, &uuid), 0);
        loud();
        EXPECT_EQ(uuid, 0x5A17C0DEu);
        std::vector<uint32_t> offsets;
        for (const sim::TranscriptEntry& e : transcript())
            if (e.is_vendor() && e.sub() == SUB_EFUSE_READ)
                offsets.push_back(e.param());
        EXPECT_EQ(offsets, std::vector<uint32_t>{EFUSE_UUID_OFFSET});
        EXPECT_EQ(log_count("SptiUsb_p::efuse_read_ic_uuid"), 0u);  // not a failure of the id read
        if (k.ic_line) {
            EXPECT_EQ(log_count(k.ic_line), 1u);
        }
    }
}

// An e-fuse byte is written once, ever: when its second read fails after the first
// passed, the read's status is returned and no write (SUB_EFUSE_WRITE) is sent for that byte.
TEST_F(SptiUsbPTest, EfuseWriteStopsWhenTheSecondReadFails)
{
    const uint8_t bytes[2] = {0x12, 0x34};
    // The first byte goes through (two reads, one write); the second byte's first read
    // passes and its second read fails.
    sim::Fault second_read = sim::Fault::system_error_once(VND_READ, SUB_EFUSE_READ, platform::kErrorSemTimeout);
    second_read.after = 3;
    bridge->add_fault(second_read);

    EXPECT_EQ(p.efuse_write(dev, 0xA0, bytes, 2), static_cast<int32_t>(platform::kErrorSemTimeout));
    std::vector<uint32_t> written;
    for (const sim::TranscriptEntry& e : transcript())
        if (e.is_vendor() && e.sub() == SUB_EFUSE_WRITE)
            written.push_back(e.param());
    EXPECT_EQ(written, std::vector<uint32_t>{0xA0});
    EXPECT_EQ(bridge->efuse(0xA0), 0x12);
    EXPECT_EQ(bridge->efuse(0xA1), EFUSE_BLANK);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::efuse_read("), 1u);
    EXPECT_EQ(log_count(") Error(121)\n"), 1u);
    EXPECT_EQ(log_count("0xa1 = "), 0u);  // neither a write nor its failure for that byte
    EXPECT_EQ(log_count("efuse_is_written"), 0u);
}

TEST_F(SptiUsbPTest, FlashReadFailureOfTheUniqueIdKeepsItsStatus)
{
    bridge->add_fault(sim::Fault::system_error_always(VND_READ, SUB_CHIP_UUID, 121));
    uint32_t uuid = 0;
    EXPECT_EQ(p.efuse_read_ic_uuid(dev, &uuid), 121);
    EXPECT_EQ(uuid, CHIP_UUID_UNKNOWN);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::efuse_read_ic_uuid("), 1u);
    EXPECT_EQ(log_count(") Flash read failed.\n"), 1u);
    // The same error is decimal 121 in the return value and hex 0x79 in the log.
    EXPECT_EQ(log_count(") Error: 0x79. (VNX_CMD = 0xc3)\n"), 1u);
}

TEST_F(SptiUsbPTest, BootModeDecoding)
{
    struct Case {
        int answer;  // -1: refused
        uint32_t mode;
    } cases[] = {{1, 2}, {2, 3}, {0, 1}, {5, 1}, {-1, 1}};
    for (const Case& c : cases) {
        if (c.answer >= 0)
            bridge->set_command_hook(answer_read(SUB_BOOTMODE, {static_cast<uint8_t>(c.answer)}));
        else
            bridge->set_command_hook([](sim::Bridge&, const sim::Command& cmd, sim::Outcome* o) {
                if (cmd.cdb[0] != VND_READ || cmd.cdb[VND_CDB_SUB] != SUB_BOOTMODE)
                    return false;
                o->status = 2;
                return true;
            });
        simtest::LogCapture::clear();
        uint32_t mode = 99;
        EXPECT_EQ(p.get_bootmode(dev, &mode), 0);
        EXPECT_EQ(mode, c.mode) << c.answer;
        EXPECT_TRUE(log_lines().empty());
    }
}

TEST_F(SptiUsbPTest, LinkSpeedDecoding)
{
    struct Case {
        uint32_t reg;
        uint32_t speed;
    } cases[] = {{0, 3}, {1, 2}, {2, 1},          {3, 2},          {4, 5},          {5, 6},
                 {6, 0}, {7, 0}, {0x40000005, 7}, {0xC0000005, 6}, {0x80000005, 6}, {0x40000004, 5}};
    for (const Case& c : cases) {
        std::vector<uint8_t> b(4);
        store_le32(b.data(), c.reg);
        bridge->set_command_hook(answer_read(SUB_READ_REG, b, USB_LINK_STATUS_REG));
        uint32_t speed = 99;
        EXPECT_EQ(p.get_usb3_lnkspeed(dev, &speed), 0);
        EXPECT_EQ(speed, c.speed) << std::hex << c.reg;
    }
    bridge->set_command_hook(nullptr);
    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_READ_REG, 8));
    uint32_t speed = 99;
    quiet();
    EXPECT_EQ(p.get_usb3_lnkspeed(dev, &speed), 8);
    loud();
    EXPECT_EQ(speed, 0u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::get_usb3_lnkspeed("), 1u);
}

TEST_F(SptiUsbPTest, TransferSizeIsClamped)
{
    struct Case {
        int answer;  // -1: refused
        uint32_t before;
        uint32_t after;
        int32_t rc;
    } cases[] = {{0x800, 0, 4096, 0}, {0x20000, 0, 0x10000, 0},  {0x8000, 0, 0x8000, 0},
                 {-1, 0, 4096, 2},    {-1, 0x20000, 0x10000, 2}, {-1, 0x6000, 0x6000, 2}};
    for (const Case& c : cases) {
        sim::BridgeConfig cfg = simtest::default_bridge_config();
        if (c.answer >= 0)
            cfg.max_transfer = static_cast<uint32_t>(c.answer);
        else
            cfg.max_transfer.reset();
        restart_with(cfg);
        uint32_t size = c.before;
        quiet();
        EXPECT_EQ(p.get_fw_max_bufSize(dev, &size), c.rc);
        loud();
        EXPECT_EQ(size, c.after);
        EXPECT_EQ(log_count(") Fail or command not support.\n"), c.rc ? 1u : 0u);
    }
}

TEST_F(SptiUsbPTest, BlockBaseFollowsTheInquiryRevisionAndIsAskedOnce)
{
    struct Case {
        const char* revision;
        uint32_t base;
    } cases[] = {{"2.00", MISC_REG_BASE_OLD},
                 {"1.00", MISC_REG_BASE_OLD},
                 {"2.02", MISC_REG_BASE_NEW},
                 {"1.01", MISC_REG_BASE_NEW}};
    for (const Case& c : cases) {
        sim::BridgeConfig cfg = simtest::default_bridge_config();
        cfg.revision = c.revision;
        restart_with(cfg);
        uint8_t r[4];
        ASSERT_EQ(p.read_reg(dev, MiscOffset{MISC_REG_TRACKID}, r, 4), 0);
        // The second read finds the base stored in the handle, which is why one INQUIRY is counted
        // for two register reads.
        ASSERT_EQ(p.read_reg(dev, MiscOffset{MISC_REG_HWID}, r, 4), 0);
        EXPECT_EQ(dev.d_func()->misc_reg_base, c.base) << c.revision;
        size_t inquiries = 0;
        for (const sim::TranscriptEntry& e : transcript())
            inquiries += e.opcode() == SCSI_INQUIRY;
        EXPECT_EQ(inquiries, 1u);
        // The parameter sent is the full address; callers pass just the offset within the block.
        EXPECT_EQ(transcript().back().param(), c.base + MISC_REG_HWID);
    }

    // Without INQUIRY there is no base: register accesses return -1 and send nothing.
    sim::BridgeConfig cfg = simtest::default_bridge_config();
    restart_with(cfg);
    // INQUIRY has no vendor sub-command, so -1 is given in its place.
    bridge->add_fault(sim::Fault::status_always(SCSI_INQUIRY, -1, 2));
    uint8_t r[4] = {1, 2, 3, 4};
    quiet();
    EXPECT_EQ(p.read_reg(dev, MiscOffset{MISC_REG_TRACKID}, r, 4), -1);
    EXPECT_EQ(p.write_reg(dev, MISC_REG_TRACKID, r, 4), -1);
    loud();
    EXPECT_EQ(count(vendor_code(VND_READ, SUB_READ_REG)) + count(vendor_code(VND_WRITE, SUB_WRITE_REG)), 0u);
    // Two accesses, two lines: a failed INQUIRY is not remembered, and the next access asks again.
    // A refused quirk probe, in contrast, is stored.
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::get_misc_reg_base("), 2u);
    EXPECT_EQ(log_count(") inquiry failed.\n"), 2u);
}

TEST_F(SptiUsbPTest, DmaSwitchWritesOnlyAChange)
{
    ASSERT_EQ(p.hwdma_set_enable(dev, 1), 0);  // already on
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_DMA_WRITE)), 0u);
    ASSERT_EQ(p.hwdma_set_enable(dev, 0), 0);
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_DMA_WRITE)), 1u);
    EXPECT_EQ(bridge->dma(), 0);

    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_DMA_READ, 2));
    quiet();
    EXPECT_EQ(p.hwdma_set_enable(dev, 1), 2);
    loud();
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::hwdma_is_enabled("), 1u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::hwdma_set_enable("), 1u);
    EXPECT_EQ(count(vendor_code(VND_WRITE, SUB_DMA_WRITE)), 1u);
}

TEST_F(SptiUsbPTest, UnlockReadsTheSignatureBlockOfTheRunningMode)
{
    // The unlock ends with a read: after fetching the signature block with the length set for the
    // mode, the bridge reports its flash as unlocked. Address and length both depend on whether
    // firmware or ROM is running.
    ASSERT_EQ(p.fw_write_unlock(dev), 0);
    auto t = transcript();
    EXPECT_EQ(t.back().sub(), SUB_READ_DATA);
    EXPECT_EQ(t.back().param(), CONF_PAGE_ADDR);
    EXPECT_EQ(t.back().data_length(), UNLOCK_LENGTH_FLASH);
    EXPECT_TRUE(bridge->flash_unlocked());

    sim::BridgeConfig c = simtest::default_bridge_config();
    c.initial_mode = sim::BootMode::Rom;
    restart_with(c);
    ASSERT_EQ(p.fw_write_unlock(dev), 0);
    t = transcript();
    EXPECT_EQ(t.back().param(), FWSIG_MEM_ADDR);
    EXPECT_EQ(t.back().data_length(), UNLOCK_LENGTH_MEM);
    EXPECT_TRUE(bridge->flash_unlocked());

    bridge->add_fault(sim::Fault::system_error_always(VND_READ, SUB_READ_DATA, 1167));
    EXPECT_EQ(p.fw_write_unlock(dev), 1167);
    EXPECT_EQ(log_count(") Error(1167)\n"), 1u);
}

TEST_F(SptiUsbPTest, SignatureBlockGoesToTheConfPageOrAsksForTheRom)
{
    unlock();
    const std::vector<uint8_t> before = bridge->conf_page();
    std::vector<uint8_t> header =
        sim::make_fw_header(FW_SIGNATURE, GOLDEN_IMAGE_CLASS, 0, sim::FwVersion{}, 0xAC010000, 0x1000);
    ASSERT_EQ(p.write_fwsig(dev, header.data(), 2048), 0);
    std::vector<uint8_t> after = bridge->conf_page();
    EXPECT_TRUE(std::equal(header.begin(), header.end(), after.begin()));
    EXPECT_TRUE(std::equal(before.begin() + 2048, before.end(), after.begin() + 2048));  // parameter page kept

    // Longer than the first half: refused, nothing written.
    std::vector<uint8_t> too_long(2049, 0);
    bridge->clear_transcript();
    EXPECT_EQ(p.write_fwsig(dev, too_long.data(), 2049), -1);
    EXPECT_EQ(count(kWriteData), 0u);
    EXPECT_EQ(log_count(") Write fwsig(flash or golden) failed\n"), 1u);

    // The ROM tag: the set-ROM-start request with the build's parameter and one zero byte.
    std::vector<uint8_t> rom(2048, 0);
    std::memcpy(rom.data(), "CvAR", 4);
    bridge->clear_transcript();
    ASSERT_EQ(p.write_fwsig(dev, rom.data(), 2048), 0);
    auto t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].sub(), SUB_ROM_START);
    EXPECT_EQ(t[0].param(), static_cast<uint32_t>(BRIDGEMP_ROM_START_PARAM));
    EXPECT_EQ(t[0].data_out, std::vector<uint8_t>{0});
    EXPECT_TRUE(bridge->rom_start_pending());
    EXPECT_EQ(bridge->conf_page(), after);

    bridge->add_fault(sim::Fault::status_once(VND_WRITE, SUB_ROM_START, 2));
    quiet();
    EXPECT_EQ(p.write_fwsig(dev, rom.data(), 2048), 2);
    loud();
    EXPECT_EQ(log_count(") Set fwu_start(Rom) failed.\n"), 1u);
}

TEST_F(SptiUsbPTest, SupportedBridgeRevisions)
{
    struct Case {
        const char* revision;
        bool supported;
    } cases[] = {{"1.00", true}, {"1.01", true}, {"1.02", true},  {"2.00", true},
                 {"2.01", true}, {"2.02", true}, {"2.03", false}, {"0100", false}};
    for (const Case& c : cases) {
        sim::BridgeConfig cfg = simtest::default_bridge_config();
        cfg.revision = c.revision;
        restart_with(cfg);
        EXPECT_EQ(p.is_supported_bridge(dev), c.supported) << c.revision;
    }
    bridge->add_fault(sim::Fault::status_always(SCSI_INQUIRY, -1, 2));
    quiet();
    EXPECT_TRUE(p.is_supported_bridge(dev));
    loud();
}

TEST_F(SptiUsbPTest, RefusedFailedAndDroppedCommandsGetTheirStatusAndTheirLine)
{
    struct Case {
        sim::Fault fault;
        int32_t rc;
        const char* line;
    } cases[] = {
        {sim::Fault::status_once(VND_READ, SUB_FLASH_ID, 2), 2, "[CRITICAL]SptiUsb_p::read_flash("},
        {sim::Fault::status_once(VND_READ, SUB_FLASH_ID, 8), 8, ") Error: 0x8. (VNX_CMD = 0xc2)\n"},
        {sim::Fault::system_error_always(VND_READ, SUB_FLASH_ID, 121), 121, ") Error: 0x79. (VNX_CMD = 0xc2)\n"},
        {sim::Fault::system_error_always(VND_READ, SUB_FLASH_ID, 1167), 1167, ") Error: 0x48f. (VNX_CMD = 0xc2)\n"},
    };
    for (const Case& c : cases) {
        bridge->clear_faults();
        bridge->add_fault(c.fault);
        simtest::LogCapture::clear();
        uint32_t id = 0x1234;
        quiet();
        EXPECT_EQ(p.read_flash_id(dev, &id), c.rc);
        loud();
        EXPECT_EQ(id, 0x1234u);  // not touched
        EXPECT_EQ(log_count(c.line), 1u) << c.line;
        EXPECT_EQ(log_count("[CRITICAL]scsi_pass_through("), 1u);
    }

    bridge->clear_faults();
    bridge->add_fault(sim::Fault::status_once(VND_WRITE, SUB_WRITE_REG, 2));
    simtest::LogCapture::clear();
    const uint8_t v[4] = {};
    quiet();
    EXPECT_EQ(p.write_reg(dev, MISC_REG_TRACKID, v, 4), 2);
    loud();
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::write_flash("), 1u);
    EXPECT_EQ(log_count(") Error: 0x2. (VNX_CMD = 0x23, subcmd = 0x00)\n"), 1u);
}

TEST_F(SptiUsbPTest, RestartRequestIgnoresItsResult)
{
    bridge->add_fault(sim::Fault::system_error_always(VND_WRITE, SUB_RESTART, 1167));
    const uint8_t zero = 0;
    // For SUB_RESTART write_flash() returns 0 and logs nothing even when the transfer fails with
    // 1167, so its result does not tell whether the bridge restarted.
    EXPECT_EQ(p.write_flash(dev, vnd_cmd(SUB_RESTART), 1, &zero, p.timeout, nullptr), 0);
    EXPECT_TRUE(log_lines().empty());
    bridge->clear_faults();
    EXPECT_EQ(p.write_flash(dev, vnd_cmd(SUB_RESTART), 1, &zero, p.timeout, nullptr), 0);
    // The faulted request did not reach the restart; only the second one counts.
    EXPECT_EQ(bridge->restart_count(), 1u);
}

TEST_F(SptiUsbPTest, DebugVariables)
{
    uint8_t vars[116] = {};
    ASSERT_EQ(p.get_fw_dbgvars(dev, vars), 0);
    // Checking the last byte shows that the full 116 bytes arrived.
    EXPECT_EQ(vars[115], 115);
    EXPECT_EQ(transcript().back().data_length(), 116u);
    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_DBGVARS, 2));
    quiet();
    EXPECT_EQ(p.get_fw_dbgvars(dev, vars), 2);
    loud();
    EXPECT_EQ(log_count("[CRITICAL]SptiUsb_p::get_fw_dbgvars("), 1u);
}

// Boards probed side by side ask for a track identifier within one clock tick; each must
// get a seed of its own, or two boards would carry one identifier and an arrival of one
// could be taken for the other.
TEST(TrackSeed, NoSeedIsUsedTwiceInAProcess)
{
    const uint64_t base = next_track_seed(1500000000u);
    EXPECT_EQ(next_track_seed(base), base + 1) << "the same tick";
    EXPECT_EQ(next_track_seed(base - 5), base + 2) << "a clock that stepped back";
    EXPECT_EQ(next_track_seed(base + 100), base + 100) << "a later tick is the clock's own";
    EXPECT_EQ(next_track_seed(0), 1u) << "the tick count went round; 0 counts as 1";
    EXPECT_EQ(next_track_seed(1), 2u);
    EXPECT_EQ(next_track_seed(kTrackSeedModulus - 1), kTrackSeedModulus - 1);
    EXPECT_EQ(next_track_seed(kTrackSeedModulus - 1), 1u) << "past the last seed the first comes";
}
