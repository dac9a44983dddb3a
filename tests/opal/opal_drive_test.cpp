// The simulated Opal drive checks requests the way the bridge firmware does, so that a
// wrong block or a wrong sequence fails here as it would on a board.
#include "sim/opal_drive.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "opal/opal_func.h"
#include "opalsed_p.h"
#include "opal_fixture.h"

using namespace opaltest;

class OpalDriveTest : public OpalTest {
protected:
    // Starts a write of image_size bytes and frames its first chunk; returns a copy of
    // the bytes that go out, to be changed before sending.
    std::vector<uint8_t> first_chunk(uint32_t image_size = 200000)
    {
        EXPECT_EQ(p.mbr_write_init(dev, image_size), 0);
        return chunk_at(0);
    }
    std::vector<uint8_t> chunk_at(uint32_t offset)
    {
        uint8_t* payload = nullptr;
        uint32_t n = 0;
        EXPECT_EQ(p.mbr_write_prepare(offset, &payload, &n), 0);
        if (payload)
            std::fill_n(payload, n, static_cast<uint8_t>(0xA5 + offset));
        const uint8_t* b = p.transfer_block();
        return std::vector<uint8_t>(b, b + load_le32(b + OPAL_MBR_TRANSFER_AT));
    }
    int32_t send(std::vector<uint8_t>& block)
    {
        return p.opal_fw_write(dev, OPAL_FN_MBR_WRITE, block.data(), static_cast<uint32_t>(block.size()));
    }
    // A request block of `size` bytes carrying the MSID at byte 1 / 2.
    std::vector<uint8_t> credential_block(uint32_t size)
    {
        std::vector<uint8_t> b(size, 0);
        b[OPAL_CRED_LENGTH_AT] = static_cast<uint8_t>(kMsid.size());
        std::copy(kMsid.begin(), kMsid.end(), b.begin() + OPAL_CRED_AT);
        return b;
    }

    OpalSed_p p;
};

struct ChunkFault {
    const char* name;
    std::function<void(std::vector<uint8_t>&)> change;
    int32_t status;
};
void PrintTo(const ChunkFault& k, std::ostream* os) { *os << k.name; }

class OpalDriveChunkTest : public OpalDriveTest, public ::testing::WithParamInterface<ChunkFault> {};

TEST_P(OpalDriveChunkTest, MalformedFirstChunkIsRefused)
{
    std::vector<uint8_t> block = first_chunk();
    GetParam().change(block);
    EXPECT_EQ(send(block), GetParam().status);
    EXPECT_EQ(drive->mbr_bytes_written(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpalDriveChunkTest,
    ::testing::Values(
        ChunkFault{"WrongFormat", [](std::vector<uint8_t>& b) { b[OPAL_MBR_FORMAT_AT] = 0; },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"FramingRoomNotClear", [](std::vector<uint8_t>& b) { b[OPAL_MBR_DATA_AT + 29] = 1; },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"ReservedByteSet", [](std::vector<uint8_t>& b) { b[44] = 1; }, OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"FirstFlagMissing", [](std::vector<uint8_t>& b) { b[OPAL_MBR_FIRST_AT] = 0; },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"FirstFlagAwayFromOffset0", [](std::vector<uint8_t>& b) { store_le32(&b[OPAL_MBR_OFFSET_AT], 4); },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"PayloadOverCapacity", [](std::vector<uint8_t>& b) { store_le32(&b[OPAL_MBR_LENGTH_AT], 65443); },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"EmptyPayload", [](std::vector<uint8_t>& b) { store_le32(&b[OPAL_MBR_LENGTH_AT], 0); },
                   OPAL_STATUS_INVALID_PARAMETER},
        ChunkFault{"WrongCredential", [](std::vector<uint8_t>& b) { b[OPAL_MBR_MSID_AT] ^= 1; },
                   OPAL_STATUS_NOT_AUTHORIZED},
        ChunkFault{"LengthByteBeyondCredential", [](std::vector<uint8_t>& b) { b[OPAL_MBR_MSID_LENGTH_AT] = 33; },
                   OPAL_STATUS_INVALID_PARAMETER}),
    [](const ::testing::TestParamInfo<ChunkFault>& info) { return std::string(info.param.name); });

TEST_F(OpalDriveTest, ChunksMustFollowEachOtherWithinOneWrite)
{
    std::vector<uint8_t> first = first_chunk();
    ASSERT_EQ(send(first), 0);
    // A gap is refused; the chunk that follows on is taken.
    std::vector<uint8_t> gap = chunk_at(65442 + 8);
    EXPECT_EQ(send(gap), OPAL_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> next = chunk_at(65442);
    EXPECT_EQ(send(next), 0);
    EXPECT_EQ(drive->mbr_bytes_written(), 65442u + 65438u);
    EXPECT_EQ(drive->shadow_mbr(65442, 4), std::vector<uint8_t>(4, static_cast<uint8_t>(0xA5 + 65442)));

    // Nothing follows the last chunk but a new write.
    ASSERT_EQ(p.mbr_write_init(dev, 100), 0);
    std::vector<uint8_t> only = chunk_at(0);
    ASSERT_EQ(only[OPAL_MBR_LAST_AT], 1);
    ASSERT_EQ(send(only), 0);
    std::vector<uint8_t> after = only;
    after[OPAL_MBR_FIRST_AT] = 0;
    store_le32(&after[OPAL_MBR_OFFSET_AT], 100);
    EXPECT_EQ(send(after), OPAL_STATUS_INVALID_PARAMETER);
}

TEST_F(OpalDriveTest, ChunkOutsideAWriteOrBeyondTheMbrAreaIsRefused)
{
    sim::OpalConfig c = default_drive_config();
    c.mbr_size = 100000;
    plug_drive(c);
    std::vector<uint8_t> first = first_chunk();
    std::vector<uint8_t> second = chunk_at(65442);
    // A chunk that follows nothing.
    EXPECT_EQ(send(second), OPAL_STATUS_INVALID_PARAMETER);
    ASSERT_EQ(send(first), 0);
    // One that runs past the end of the shadow MBR area.
    EXPECT_EQ(send(second), OPAL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(drive->mbr_bytes_written(), 65442u);
}

TEST_F(OpalDriveTest, LockingSpRequestsNeedAnActiveLockingSp)
{
    std::vector<uint8_t> first = first_chunk();
    std::vector<uint8_t> revert = credential_block(OPAL_REVERT_SIZE);
    revert[OPAL_FLAG_BYTE_AT] = 1;
    ASSERT_EQ(p.opal_fw_write(dev, OPAL_FN_REVERT_LOCKING_SP, revert.data(), OPAL_REVERT_SIZE), 0);
    EXPECT_EQ(send(first), OPAL_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> enable = credential_block(OPAL_SET_MBR_ENABLE_SIZE);
    EXPECT_EQ(p.opal_fw_write(dev, OPAL_FN_SET_MBR_ENABLE, enable.data(), OPAL_SET_MBR_ENABLE_SIZE),
              OPAL_STATUS_INVALID_PARAMETER);
    EXPECT_FALSE(drive->state().locking_active);
}

TEST_F(OpalDriveTest, RequestBlocksAreCheckedForSizeAndLayout)
{
    // A block of the wrong size is not an Opal method at all: a plain check condition.
    std::vector<uint8_t> longer = credential_block(OPAL_TAKE_OWNERSHIP_SIZE + 4);
    EXPECT_EQ(p.opal_fw_write(dev, OPAL_FN_TAKE_OWNERSHIP, longer.data(), static_cast<uint32_t>(longer.size())), 2);
    std::vector<uint8_t> reply(64, 0);
    EXPECT_EQ(p.opal_fw_read(dev, OPAL_FN_DISCOVERY0, reply.data(), 64), 2);
    EXPECT_EQ(p.opal_fw_read(dev, 99, reply.data(), 16), 2);
    EXPECT_FALSE(LogCapture::contains("print_opal_method_status_code_msg"));

    // A stray byte or a wrong flag is an invalid parameter.
    std::vector<uint8_t> stray = credential_block(OPAL_TAKE_OWNERSHIP_SIZE);
    stray[35] = 1;
    EXPECT_EQ(p.opal_fw_write(dev, OPAL_FN_TAKE_OWNERSHIP, stray.data(), OPAL_TAKE_OWNERSHIP_SIZE),
              OPAL_STATUS_INVALID_PARAMETER);
    std::vector<uint8_t> activate = credential_block(OPAL_ACTIVATE_LOCKING_SP_SIZE);
    EXPECT_EQ(p.opal_fw_write(dev, OPAL_FN_ACTIVATE_LOCKING_SP, activate.data(), OPAL_ACTIVATE_LOCKING_SP_SIZE),
              OPAL_STATUS_INVALID_PARAMETER);
    activate[OPAL_ACTIVATE_FLAG_AT] = 1;
    EXPECT_EQ(p.opal_fw_write(dev, OPAL_FN_ACTIVATE_LOCKING_SP, activate.data(), OPAL_ACTIVATE_LOCKING_SP_SIZE), 0);
    EXPECT_TRUE(drive->state().locking_active);
    EXPECT_EQ(drive->failed_attempts(), 0u) << "malformed blocks spend no tries";
}

TEST_F(OpalDriveTest, FileBackedShadowMbrOutlivesTheDrive)
{
    const std::string file = scratch->file("mbr.bin");
    sim::OpalConfig c = default_drive_config();
    c.mbr_size = 1u << 20;
    c.mbr_file = file;
    plug_drive(c);
    const std::vector<uint8_t> image = pattern(80000, 21);
    ASSERT_EQ(p.mbr_write_image(dev, image_file(image), nullptr), 0);

    // Another drive on the same file, as the next run of a scenario makes it.
    c.initial.locking_active = true;
    c.initial.mbr_enabled = true;
    plug_drive(c);
    EXPECT_TRUE(drive->shadow_mbr(0, 80000) == image);
    EXPECT_FALSE(drive->factory_state());

    c.mbr_file = scratch->file("no-such-folder/mbr.bin");
    EXPECT_THROW(sim::OpalDrive{c}, std::runtime_error);
    c.mbr_file.clear();
    c.msid = std::string(33, 'M');
    EXPECT_THROW(sim::OpalDrive{c}, std::runtime_error);
}

TEST_F(OpalDriveTest, BridgeInItsRomLoaderDoesNotCarryOpalRequests)
{
    sim::BridgeConfig b = simtest::default_bridge_config();
    b.initial_mode = sim::BootMode::Rom;
    restart_with(b);
    plug_drive(default_drive_config());
    bool enabled = true;
    bool msid_ok = true;
    EXPECT_EQ(p.mbr_isEnabled(dev, &enabled, &msid_ok), 1);
    EXPECT_TRUE(LogCapture::contains("opal_fw_get_discovery0 failed. 1"));
    EXPECT_FALSE(enabled || msid_ok);
}
