// The units a simulated bridge shows on a USB bus, driven transaction by transaction
// through a data pipe of buffers: the bridge's own commands reach it unchanged, the disk
// keeps its blocks, the CD-ROM unit names its type, and every failure leaves sense that
// REQUEST SENSE gives back.
#include <gtest/gtest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/protocol.h"
#include "sim/usb_storage.h"

namespace {

using sim::bot::Dir;

// A host on the other side of the pipe: what it will send, what it received, its stalls.
struct BufferPipe : sim::DataPipe {
    std::deque<uint8_t> to_device;
    std::vector<uint8_t> from_device;
    int stalls = 0;
    bool broken = false;

    bool receive(uint8_t* data, uint32_t length) override
    {
        if (broken || to_device.size() < length)
            return false;
        for (uint32_t i = 0; i < length; ++i) {
            data[i] = to_device.front();
            to_device.pop_front();
        }
        return true;
    }
    bool send(const uint8_t* data, uint32_t length) override
    {
        if (broken)
            return false;
        from_device.insert(from_device.end(), data, data + length);
        return true;
    }
    bool stall_in() override
    {
        ++stalls;
        return !broken;
    }
};

struct Status {
    uint32_t tag = 0, residue = 0;
    uint8_t status = 0xFF;
};

class UsbStorage : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim::BridgeConfig config;
        config.vendor = "SIMBRDG";
        config.product = "USB3 NVME BRIDGE";
        bridge_ = std::make_shared<sim::Bridge>(config);
        disk_ = std::make_shared<sim::MemoryBlockStore>(1u << 20);
        fn_ = std::make_unique<sim::UsbStorageFunction>(bridge_, disk_, true);
    }

    // One transaction; data_out is what the host sends.
    Status run(std::vector<uint8_t> cdb, Dir dir, uint32_t length, uint8_t lun = 0,
               const std::vector<uint8_t>& data_out = {})
    {
        sim::bot::Cbw cbw;
        cbw.tag = ++tag_;
        cbw.dir = length ? dir : Dir::None;
        cbw.transfer_length = length;
        cbw.lun = lun;
        cbw.cb_length = static_cast<uint8_t>(cdb.size());
        std::copy(cdb.begin(), cdb.end(), cbw.cb);
        pipe_.to_device.assign(data_out.begin(), data_out.end());
        pipe_.from_device.clear();
        pipe_.stalls = 0;
        std::array<uint8_t, sim::bot::kCswLength> csw{};
        EXPECT_TRUE(fn_->transact(cbw, pipe_, &csw));
        EXPECT_TRUE(pipe_.to_device.empty()) << "the device leaves host data in the pipe";
        EXPECT_EQ(load_le32(csw.data()), sim::bot::kCswSignature);
        Status s;
        s.tag = load_le32(csw.data() + 4);
        s.residue = load_le32(csw.data() + 8);
        s.status = csw[12];
        EXPECT_EQ(s.tag, tag_);
        return s;
    }

    // REQUEST SENSE: key, ASC, ASCQ.
    std::array<uint8_t, 3> sense(uint8_t lun = 0)
    {
        const Status s = run({0x03, 0, 0, 0, 18, 0}, Dir::In, 18, lun);
        EXPECT_EQ(s.status, sim::bot::kPassed);
        EXPECT_EQ(pipe_.from_device.size(), 18u);
        if (pipe_.from_device.size() < 14)
            return {0xFF, 0xFF, 0xFF};
        return {uint8_t(pipe_.from_device[2] & 0xF), pipe_.from_device[12], pipe_.from_device[13]};
    }

    std::shared_ptr<sim::Bridge> bridge_;
    std::shared_ptr<sim::MemoryBlockStore> disk_;
    std::unique_ptr<sim::UsbStorageFunction> fn_;
    BufferPipe pipe_;
    uint32_t tag_ = 0x100;
};

TEST_F(UsbStorage, InquiryComesFromTheBridgeAndTheCdromUnitNamesItsType)
{
    EXPECT_EQ(fn_->max_lun(), 1);
    for (uint8_t lun : {0, 1}) {
        const Status s = run({0x12, 0, 0, 0, 36, 0}, Dir::In, 36, lun);
        ASSERT_EQ(s.status, sim::bot::kPassed);
        ASSERT_EQ(pipe_.from_device.size(), 36u);
        EXPECT_EQ(pipe_.from_device[0] & 0x1F, lun == 0 ? PERIPHERAL_DISK : PERIPHERAL_CDROM);
        EXPECT_EQ(std::string(pipe_.from_device.begin() + 8, pipe_.from_device.begin() + 16), "SIMBRDG ");
        EXPECT_EQ(std::string(pipe_.from_device.begin() + 32, pipe_.from_device.begin() + 36), "2.01");
    }
    // Both reached the bridge itself.
    const auto transcript = bridge_->transcript();
    ASSERT_EQ(transcript.size(), 2u);
    EXPECT_EQ(transcript[1].opcode(), SCSI_INQUIRY);
}

TEST_F(UsbStorage, DiskBlocksWrittenReadBackAndCapacityNamesTheDisk)
{
    std::vector<uint8_t> blocks(3 * 512);
    for (size_t i = 0; i < blocks.size(); ++i)
        blocks[i] = static_cast<uint8_t>(i ^ (i >> 8));
    Status s = run({0x2A, 0, 0, 0, 0, 7, 0, 0, 3, 0}, Dir::Out, 1536, 0, blocks);
    EXPECT_EQ(s.status, sim::bot::kPassed);
    EXPECT_EQ(s.residue, 0u);

    s = run({0x88, 0, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 3, 0, 0}, Dir::In, 1536);  // READ(16)
    EXPECT_EQ(s.status, sim::bot::kPassed);
    EXPECT_EQ(pipe_.from_device, blocks);
    std::vector<uint8_t> stored(1536);
    ASSERT_TRUE(disk_->read(7 * 512, stored.data(), stored.size()));
    EXPECT_EQ(stored, blocks);

    s = run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8);
    ASSERT_EQ(pipe_.from_device.size(), 8u);
    const std::vector<uint8_t> capacity = {0, 0, 0x07, 0xFF, 0, 0, 0x02, 0};  // 2048 blocks of 512
    EXPECT_EQ(pipe_.from_device, capacity);
    // The bridge never saw the disk's own commands.
    EXPECT_TRUE(bridge_->transcript().empty());
}

TEST_F(UsbStorage, ShortAnswersStallWithResidueAndOversizedExpectationsArePhaseErrors)
{
    // MODE SENSE(6) for the caching page with room for 192 bytes: 24 come, the rest is residue.
    Status s = run({0x1A, 0, 0x08, 0, 192, 0}, Dir::In, 192);
    EXPECT_EQ(s.status, sim::bot::kPassed);
    EXPECT_EQ(pipe_.from_device.size(), 24u);
    EXPECT_EQ(pipe_.from_device[0], 23);    // mode data length
    EXPECT_EQ(pipe_.from_device[4], 0x08);  // the caching page follows the header
    EXPECT_EQ(s.residue, 168u);
    EXPECT_EQ(pipe_.stalls, 1);

    // READ(10) of two blocks while the host expects one: phase error, no data.
    s = run({0x28, 0, 0, 0, 0, 0, 0, 0, 2, 0}, Dir::In, 512);
    EXPECT_EQ(s.status, sim::bot::kPhaseError);
    EXPECT_TRUE(pipe_.from_device.empty());
    EXPECT_EQ(pipe_.stalls, 1);

    // WRITE(10) of one block with the host sending two: the device takes both, keeps one.
    std::vector<uint8_t> two(1024, 0xAB);
    s = run({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, Dir::Out, 1024, 0, two);
    EXPECT_EQ(s.status, sim::bot::kPassed);
    EXPECT_EQ(s.residue, 512u);
    std::vector<uint8_t> back(1024);
    ASSERT_TRUE(disk_->read(512, back.data(), back.size()));
    EXPECT_EQ(back[0], 0xAB);
    EXPECT_EQ(back[511], 0xAB);
    EXPECT_EQ(back[512], 0) << "the block beyond the command stays as it was";

    // A write the host sends no data for.
    s = run({0x2A, 0, 0, 0, 0, 1, 0, 0, 1, 0}, Dir::None, 0);
    EXPECT_EQ(s.status, sim::bot::kPhaseError);
}

TEST_F(UsbStorage, FailuresLeaveSenseOnceAndBridgeSenseComesThrough)
{
    struct Case {
        const char* what;
        std::vector<uint8_t> cdb;
        Dir dir;
        uint32_t length;
        uint8_t lun;
        std::array<uint8_t, 3> sense;
    };
    const Case cases[] = {
        {"read past the end", {0x28, 0, 0, 0, 0x08, 0, 0, 0, 1, 0}, Dir::In, 512, 0, {0x05, 0x21, 0}},
        {"an opcode the bridge does not know", {0xC0, 0, 0, 0, 0, 0}, Dir::None, 0, 0, {0x05, 0x20, 0}},
        {"a disc that is not there", {0x00, 0, 0, 0, 0, 0}, Dir::None, 0, 1, {0x02, 0x3A, 0}},
        {"capacity of the CD-ROM unit", {0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, Dir::In, 8, 1, {0x02, 0x3A, 0}},
        {"a mode page that is not there", {0x1A, 0, 0x1C, 0, 64, 0}, Dir::In, 64, 0, {0x05, 0x24, 0}},
    };
    for (const Case& k : cases) {
        const Status s = run(k.cdb, k.dir, k.length, k.lun);
        EXPECT_EQ(s.status, sim::bot::kFailed) << k.what;
        EXPECT_EQ(s.residue, k.length) << k.what;
        EXPECT_TRUE(pipe_.from_device.empty()) << k.what;
        EXPECT_EQ(sense(k.lun), k.sense) << k.what;
        const std::array<uint8_t, 3> none{};
        EXPECT_EQ(sense(k.lun), none) << k.what << ": sense is given once";
    }
}

TEST_F(UsbStorage, VendorCommandsReachTheBridgeWithTheirData)
{
    // Flash bytes at the start of the flash window: what the bridge holds.
    uint8_t cdb[VND_CDB_LENGTH] = {VND_READ};
    cdb[VND_CDB_SUB] = SUB_READ_DATA;
    store_le32(cdb + VND_CDB_PARAM, FLASH_WINDOW_BIT | 0x100);
    store_le32(cdb + VND_CDB_DATA_LENGTH, 64);
    bridge_->set_flash(0x100, std::vector<uint8_t>(64, 0x3C));
    const Status s = run(std::vector<uint8_t>(cdb, cdb + VND_CDB_LENGTH), Dir::In, 64);
    EXPECT_EQ(s.status, sim::bot::kPassed);
    EXPECT_EQ(pipe_.from_device, bridge_->flash(0x100, 64));
    EXPECT_EQ(pipe_.from_device[0], 0x3C);
    const auto transcript = bridge_->transcript();
    ASSERT_EQ(transcript.size(), 1u);
    EXPECT_EQ(transcript[0].sub(), SUB_READ_DATA);
    EXPECT_EQ(transcript[0].length, 64u);
    EXPECT_EQ(transcript[0].direction, 1);
}

TEST_F(UsbStorage, ABrokenPipeEndsTheTransactionWithoutStatus)
{
    pipe_.broken = true;
    sim::bot::Cbw cbw;
    cbw.dir = Dir::In;
    cbw.transfer_length = 36;
    cbw.cb_length = 6;
    cbw.cb[0] = 0x12;
    cbw.cb[4] = 36;
    std::array<uint8_t, sim::bot::kCswLength> csw{};
    EXPECT_FALSE(fn_->transact(cbw, pipe_, &csw));
    cbw.dir = Dir::Out;
    cbw.cb[0] = 0x2A;
    cbw.transfer_length = 512;
    EXPECT_FALSE(fn_->transact(cbw, pipe_, &csw));
}

}  // namespace
