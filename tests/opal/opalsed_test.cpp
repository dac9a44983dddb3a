// The Opal shadow-MBR operations against simulated bridges with simulated Opal drives.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "opal/opalsed.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "opal/opal_func.h"
#include "opalsed_p.h"
#include "opal_fixture.h"

using namespace opaltest;

namespace {

// The requests of a whole image write on a fresh drive, before the chunks.
const std::vector<int> kInitRequests = {
    OPAL_FN_GET_MSID,   OPAL_FN_TAKE_OWNERSHIP, OPAL_FN_ACTIVATE_LOCKING_SP, OPAL_FN_LOCKING_RANGE_SETUP,
    OPAL_FN_DISCOVERY0, OPAL_FN_SET_MBR_ENABLE, OPAL_FN_PROPERTIES,          kMaxBufSize};

// Index of the first captured log line holding piece, or -1.
int line_index(const std::vector<std::string>& lines, const std::string& piece)
{
    for (size_t i = 0; i < lines.size(); ++i)
        if (lines[i].find(piece) != std::string::npos)
            return static_cast<int>(i);
    return -1;
}

std::vector<uint8_t> read_file(const std::string& path, size_t n)
{
    std::vector<uint8_t> out(n);
    std::ifstream f(path, std::ios::binary);
    f.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(n));
    out.resize(static_cast<size_t>(f.gcount()));
    return out;
}

}  // namespace

class OpalSedTest : public OpalTest {
protected:
    // A bridge with this transfer size and a drive with this properties value.
    void station(uint32_t transfer, uint32_t properties)
    {
        sim::BridgeConfig b = simtest::default_bridge_config();
        b.max_transfer = transfer;
        restart_with(b);
        sim::OpalConfig c = default_drive_config();
        c.properties = properties;
        plug_drive(c);
    }

    // Writes the image chunk by chunk through the public operations; returns the
    // first failing status. Records the last-chunk flag of every chunk sent.
    int32_t write_by_chunks(OpalSed& opal, const std::vector<uint8_t>& image)
    {
        int32_t rc = opal.mbr_write_init(dev, image.size());
        for (uint32_t offset = 0; rc == 0 && offset < image.size();) {
            uint8_t* payload = nullptr;
            uint32_t n = 0;
            rc = opal.mbr_write_prepare(offset, &payload, &n);
            if (rc != 0)
                break;
            std::copy_n(image.begin() + offset, n, payload);
            rc = opal.mbr_write_chunk(dev);
            offset += n;
        }
        return rc != 0 ? rc : opal.mbr_write_done(dev);
    }

    // The first-, last-chunk flags and payload lengths of the chunks the bridge received.
    struct Chunk {
        uint8_t first;
        uint8_t last;
        uint32_t length;
    };
    std::vector<Chunk> chunks_sent() const
    {
        std::vector<Chunk> out;
        for (const sim::TranscriptEntry& e : bridge->transcript())
            if (e.opcode() == VND_WRITE && e.sub() == SUB_SECURITY_SEND && e.qualifier() == OPAL_FN_MBR_WRITE)
                out.push_back({e.data_out[OPAL_MBR_FIRST_AT], e.data_out[OPAL_MBR_LAST_AT],
                               load_le32(&e.data_out[OPAL_MBR_LENGTH_AT])});
        return out;
    }
};

// --- Framing -----------------------------------------------------------------------------

struct FramingCase {
    const char* name;
    uint32_t transfer;    // the bridge's transfer size
    uint32_t properties;  // the drive's properties value
    uint32_t image_size;
    uint32_t offset;
    uint8_t format;
    uint32_t framing;  // p: where the payload starts in the data area
    uint32_t length;
    uint8_t first;
    uint8_t last;
};
void PrintTo(const FramingCase& k, std::ostream* os) { *os << k.name; }

class OpalFramingTest : public OpalSedTest, public ::testing::WithParamInterface<FramingCase> {};

TEST_P(OpalFramingTest, ChunkIsFramedForItsOffset)
{
    const FramingCase& k = GetParam();
    station(k.transfer, k.properties);
    OpalSed_p p;
    ASSERT_EQ(p.mbr_write_init(dev, k.image_size), 0);
    uint8_t* payload = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(p.mbr_write_prepare(k.offset, &payload, &n), 0);
    const uint8_t* block = p.transfer_block();
    EXPECT_EQ(block[OPAL_MBR_FORMAT_AT], k.format);
    EXPECT_EQ(payload - block, static_cast<ptrdiff_t>(OPAL_MBR_DATA_AT + k.framing));
    EXPECT_EQ(n, k.length);
    EXPECT_EQ(load_le32(block + OPAL_MBR_LENGTH_AT), k.length);
    EXPECT_EQ(load_le32(block + OPAL_MBR_OFFSET_AT), k.offset);
    EXPECT_EQ(block[OPAL_MBR_FIRST_AT], k.first);
    EXPECT_EQ(block[OPAL_MBR_LAST_AT], k.last);
    EXPECT_EQ(load_le32(block + OPAL_MBR_TRANSFER_AT), k.transfer);
    EXPECT_EQ(load_le32(block + OPAL_MBR_IMAGE_SIZE_AT), k.image_size);
}

INSTANTIATE_TEST_SUITE_P(Cases, OpalFramingTest,
                         ::testing::Values(
                             // Transfer 65536 with a properties value of 65536 or more: format 1.
                             FramingCase{"Format1FirstChunk", 65536, 65536, 1u << 20, 0, 1, 30, 65442, 1, 0},
                             FramingCase{"Format1Offset63", 65536, 0x20000, 1u << 20, 63, 1, 30, 65442, 0, 0},
                             FramingCase{"Format1Offset64", 65536, 65536, 1u << 20, 64, 1, 31, 65441, 0, 0},
                             FramingCase{"Format1Offset255", 65536, 65536, 1u << 20, 255, 1, 31, 65441, 0, 0},
                             FramingCase{"Format1Offset256", 65536, 65536, 1u << 20, 256, 1, 32, 65440, 0, 0},
                             FramingCase{"Format1Offset4095", 65536, 65536, 1u << 20, 4095, 1, 32, 65440, 0, 0},
                             FramingCase{"Format1Offset4096", 65536, 65536, 1u << 20, 4096, 1, 34, 65438, 0, 0},
                             // Transfer 65536 with a properties value below 65536: format 0, no framing room.
                             FramingCase{"Format0FirstChunk", 65536, 65535, 1u << 20, 0, 0, 0, 65480, 1, 0},
                             FramingCase{"Format0LaterChunk", 65536, 2048, 1u << 20, 65480, 0, 0, 65480, 0, 0},
                             // A smaller transfer is format 1 whatever the properties say.
                             FramingCase{"SmallTransferIsFormat1", 32768, 1000, 1u << 20, 0, 1, 30, 32674, 1, 0},
                             // An image that fits in one chunk with room to spare: both flags.
                             FramingCase{"OneChunkBothFlags", 65536, 2048, 1000, 0, 0, 0, 1000, 1, 1},
                             FramingCase{"OneChunkFormat1", 65536, 65536, 65441, 0, 1, 30, 65441, 1, 1},
                             // The chunk that reaches the end with room to spare carries the last flag.
                             FramingCase{"LastChunk", 65536, 2048, 65480 + 100, 65480, 0, 0, 100, 0, 1},
                             // An image that fills its one chunk exactly: no last flag.
                             FramingCase{"ExactFitNoLastFlag", 65536, 2048, 65480, 0, 0, 0, 65480, 1, 0}),
                         [](const ::testing::TestParamInfo<FramingCase>& info) {
                             return std::string(info.param.name);
                         });

TEST_F(OpalSedTest, ExactMultipleEndsWithoutLastFlagAndTheDriveTakesItAll)
{
    station(65536, 2048);
    const std::vector<uint8_t> image = pattern(2 * 65480, 7);
    OpalSed opal;
    ASSERT_EQ(write_by_chunks(opal, image), 0);

    const std::vector<Chunk> chunks = chunks_sent();
    ASSERT_EQ(chunks.size(), 2u);
    EXPECT_EQ(chunks[0].first, 1);
    EXPECT_EQ(chunks[1].first, 0);
    EXPECT_EQ(chunks[0].last + chunks[1].last, 0) << "no chunk leaves room, so none is the last";
    EXPECT_EQ(requests().back(), OPAL_FN_MBR_DONE);
    EXPECT_TRUE(drive->shadow_mbr(0, static_cast<uint32_t>(image.size())) == image);
    EXPECT_TRUE(drive->state().mbr_done);
}

TEST_F(OpalSedTest, LastFlagStaysSetOnceTheEndIsReached)
{
    station(65536, 2048);
    OpalSed_p p;
    ASSERT_EQ(p.mbr_write_init(dev, 65480 + 10), 0);
    uint8_t* payload = nullptr;
    uint32_t n = 0;
    ASSERT_EQ(p.mbr_write_prepare(65480, &payload, &n), 0);
    ASSERT_EQ(p.transfer_block()[OPAL_MBR_LAST_AT], 1);
    ASSERT_EQ(p.mbr_write_prepare(0, &payload, &n), 0);
    EXPECT_EQ(p.transfer_block()[OPAL_MBR_LAST_AT], 1);
    EXPECT_EQ(p.transfer_block()[OPAL_MBR_FIRST_AT], 1);
}

// --- Whole sequences ---------------------------------------------------------------------

TEST_F(OpalSedTest, ImageArrivesByteIdenticalThroughTheWholeSequence)
{
    const std::vector<uint8_t> image = pattern(200000, 1);
    const std::string path = image_file(image);
    OpalSed opal;
    uint64_t progressed = 0;
    int calls = 0;
    MbrWriteStep failed = MbrWriteStep::Read;
    ASSERT_EQ(opal.mbr_write_image(
                  dev, path, [&](uint32_t n) { progressed += n, ++calls; }, &failed),
              0);
    EXPECT_EQ(failed, MbrWriteStep::None);

    // Format 1 (65536 / 65536): 65442 + 65438 + 65438 + 3682 bytes.
    std::vector<int> expected = kInitRequests;
    expected.insert(expected.end(),
                    {OPAL_FN_MBR_WRITE, OPAL_FN_MBR_WRITE, OPAL_FN_MBR_WRITE, OPAL_FN_MBR_WRITE, OPAL_FN_MBR_DONE});
    EXPECT_EQ(requests(), expected);
    EXPECT_EQ(progressed, image.size());
    EXPECT_EQ(calls, 4);
    const std::vector<Chunk> chunks = chunks_sent();
    ASSERT_EQ(chunks.size(), 4u);
    EXPECT_EQ(chunks[0].length, 65442u);
    EXPECT_EQ(chunks[3].length, 3682u);
    EXPECT_EQ(chunks[3].last, 1);

    EXPECT_TRUE(drive->shadow_mbr(0, static_cast<uint32_t>(image.size())) == image);
    EXPECT_EQ(drive->shadow_mbr(image.size(), 16), std::vector<uint8_t>(16, 0));
    EXPECT_EQ(drive->mbr_bytes_written(), image.size());
    const sim::OpalState s = drive->state();
    EXPECT_TRUE(s.sid == kMsid && s.locking_active && s.range_set_up && s.mbr_enabled && s.mbr_done);
    EXPECT_TRUE(log_lines().empty()) << redacted(log_lines());
    expect_msid_nowhere();
}

TEST_F(OpalSedTest, FileBackedDriveKeepsTheImageWhereItCanBeCheckedFromOutside)
{
    const std::string mbr_file = scratch->file("drive-mbr.bin");
    sim::OpalConfig c = default_drive_config();
    c.mbr_size = 1u << 20;
    c.mbr_file = mbr_file;
    plug_drive(c);
    const std::vector<uint8_t> image = pattern(70000, 2);
    OpalSed opal;
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(image), nullptr), 0);
    EXPECT_EQ(std::filesystem::file_size(mbr_file), 1u << 20);
    EXPECT_TRUE(read_file(mbr_file, image.size()) == image);

    // Back to factory: the area reads as zeros again.
    ASSERT_EQ(opal.mbr_clean_with_msid(dev), 0);
    EXPECT_EQ(read_file(mbr_file, image.size()), std::vector<uint8_t>(image.size(), 0));
}

TEST_F(OpalSedTest, SecondWriteOnAnEnabledDriveSkipsMbrEnable)
{
    OpalSed opal;
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(pattern(5000, 3)), nullptr), 0);
    bridge->clear_transcript();
    const std::vector<uint8_t> image = pattern(9000, 4);
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(image, "second.img"), nullptr), 0);
    EXPECT_EQ(requests_of(OPAL_FN_SET_MBR_ENABLE), 0u);
    EXPECT_TRUE(drive->shadow_mbr(0, 9000) == image);
}

TEST_F(OpalSedTest, DiscoveryBit2MakesInitSkipMbrEnableAndSucceed)
{
    std::vector<uint8_t> discovery(OPAL_DISCOVERY0_SIZE, 0);
    discovery[2] = 0x04;
    drive->set_discovery_reply(discovery);
    OpalSed opal;
    ASSERT_EQ(opal.mbr_write_init(dev, 4096), 0);
    std::vector<int> expected = kInitRequests;
    expected.erase(std::find(expected.begin(), expected.end(), OPAL_FN_SET_MBR_ENABLE));
    EXPECT_EQ(requests(), expected);
    EXPECT_TRUE(log_lines().empty()) << redacted(log_lines());
}

TEST_F(OpalSedTest, CleanWithMsidReturnsAWrittenDriveToFactoryState)
{
    OpalSed opal;
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(pattern(100000, 5)), nullptr), 0);
    ASSERT_FALSE(drive->factory_state());
    bridge->clear_transcript();

    ASSERT_EQ(opal.mbr_clean_with_msid(dev), 0);
    EXPECT_EQ(requests(), (std::vector<int>{OPAL_FN_DISCOVERY0, OPAL_FN_IDENTIFY, OPAL_FN_GET_MSID, OPAL_FN_MSID_CHECK,
                                            OPAL_FN_REVERT_LOCKING_SP, OPAL_FN_REVERT_TPER}));
    EXPECT_TRUE(drive->factory_state());
    EXPECT_EQ(drive->shadow_mbr(0, 100000), std::vector<uint8_t>(100000, 0));
    EXPECT_TRUE(log_lines().empty()) << redacted(log_lines());
    expect_msid_nowhere();
}

TEST_F(OpalSedTest, IsEnabledReadsTheDiscoveryFlagsAndChecksTheMsid)
{
    OpalSed opal;
    bool enabled = false;
    bool msid_ok = false;
    // A factory drive: Opal, shadow MBR neither enabled nor done, owner credential the MSID.
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled);
    EXPECT_TRUE(msid_ok);

    // Written: MBR enabled and done.
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(pattern(3000, 6)), nullptr), 0);
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(msid_ok);

    // A power cycle clears MBR done; MBR enabled still rules it out.
    restart_bridge();
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(drive->state().mbr_done);
    EXPECT_TRUE(drive->state().mbr_enabled);
    EXPECT_FALSE(enabled);

    // Owned by someone else: the MSID is no longer the owner's credential.
    sim::OpalConfig c = default_drive_config();
    c.initial.sid = "another-owner";
    plug_drive(c);
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(msid_ok);
}

TEST_F(OpalSedTest, ADriveThatRefusesItsMsidGetsNoRevertWithIt)
{
    sim::OpalConfig c = default_drive_config();
    c.initial.sid = "another-owner";
    c.try_limit = 3;
    plug_drive(c);
    OpalSed opal;

    // Only the MSID check spends a try; the revert is never sent with a credential known
    // to be wrong, so two cleans leave the drive short of its lockout.
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), -1);
    EXPECT_TRUE(LogCapture::contains("The drive refuses its MSID"));
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), -1);
    EXPECT_EQ(requests_of(OPAL_FN_REVERT_LOCKING_SP) + requests_of(OPAL_FN_REVERT_TPER), 0u);
    EXPECT_EQ(drive->failed_attempts(), 2u);
    EXPECT_FALSE(drive->locked_out());
    EXPECT_FALSE(LogCapture::contains("Reach max fail tries."));
}

TEST_F(OpalSedTest, LockedOutMessageComesBeforeTheFailureText)
{
    OpalSed opal;
    // The MSID checks out, then the drive answers the revert with "authority locked out".
    drive->add_fault(sim::OpalFault{OPAL_FN_REVERT_LOCKING_SP, OPAL_STATUS_AUTHORITY_LOCKED_OUT, 1, 0});
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), OPAL_STATUS_AUTHORITY_LOCKED_OUT);
    const std::vector<std::string> lines = log_lines();
    const int status = line_index(lines, "Failed. Authority locked out.");
    const int locked = line_index(lines, "Reach max fail tries. Device has locked out. Re-plug to retry.");
    const int failure = line_index(lines, "opal_revert_locking_sp failed. 18");
    const int clean = line_index(lines, "pwd remove msid failed. 18");
    ASSERT_GE(status, 0);
    EXPECT_NE(lines[static_cast<size_t>(status)].find("print_opal_method_status_code_msg("), std::string::npos);
    ASSERT_GE(locked, 0);
    ASSERT_GE(failure, 0);
    ASSERT_GE(clean, 0);
    EXPECT_LT(status, locked);
    EXPECT_LT(locked, failure);
    EXPECT_LT(failure, clean);
    EXPECT_NE(lines[static_cast<size_t>(locked)].find("[CRITICAL]OpalSed_p::pwd_remove("), std::string::npos);
    EXPECT_EQ(requests_of(OPAL_FN_REVERT_TPER), 0u) << "nothing after the refused revert";
}

// --- Bad input ---------------------------------------------------------------------------

TEST_F(OpalSedTest, DriveWithoutOpalFailsEveryOperationWithItsMessage)
{
    sim::OpalConfig c = default_drive_config();
    c.supported = false;
    plug_drive(c);
    OpalSed opal;
    bool enabled = true;
    bool msid_ok = true;
    EXPECT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 2);
    EXPECT_FALSE(enabled);
    EXPECT_FALSE(msid_ok);
    EXPECT_TRUE(LogCapture::contains("Get msid failed. 2"));
    EXPECT_TRUE(LogCapture::contains("Opal get ssidinfo failed. 2"));

    EXPECT_EQ(opal.mbr_clean_with_msid(dev), 2);
    bridge->clear_transcript();
    EXPECT_EQ(opal.mbr_write_init(dev, 4096), 2);
    EXPECT_TRUE(LogCapture::contains("[CRITICAL]OpalSed_p::mbr_write_init("));
    EXPECT_TRUE(LogCapture::contains("Opal get msid failed. 2"));
    EXPECT_EQ(requests(), std::vector<int>{OPAL_FN_GET_MSID});

    // A bridge with no drive answering at all.
    bridge->set_command_hook(nullptr);
    EXPECT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 1);
    EXPECT_TRUE(LogCapture::contains("opal_fw_get_discovery0 failed. 1"));
}

TEST_F(OpalSedTest, GarbageMsidIsNeverSentAsACredential)
{
    std::vector<uint8_t> reply(OPAL_MSID_REPLY_SIZE, 0x5A);
    reply[OPAL_MSID_LENGTH_AT] = 40;  // more than a credential holds
    drive->set_msid_reply(reply);
    OpalSed opal;
    bool enabled = false;
    bool msid_ok = true;
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled);
    EXPECT_FALSE(msid_ok);

    EXPECT_EQ(opal.mbr_write_init(dev, 4096), -1);
    EXPECT_TRUE(LogCapture::contains("Opal get msid failed. -1"));
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), -1);
    EXPECT_TRUE(LogCapture::contains("pwd remove msid failed. -1"));
    EXPECT_EQ(opal.mbr_write_done(dev), -1);

    // Only reads went out: no credential request spent a try.
    for (int r : requests())
        EXPECT_TRUE(r == OPAL_FN_DISCOVERY0 || r == OPAL_FN_IDENTIFY || r == OPAL_FN_GET_MSID) << r;
    EXPECT_EQ(drive->failed_attempts(), 0u);
}

TEST_F(OpalSedTest, GarbageDiscoveryIsReadAsItsBitsAndNothingBreaks)
{
    // Byte 2 says MBR enabled and done but no Opal: not a drive to clean.
    std::vector<uint8_t> discovery = pattern(OPAL_DISCOVERY0_SIZE, 9);
    discovery[OPAL_DISCOVERY_FLAGS] = 0x2C;
    drive->set_discovery_reply(discovery);
    OpalSed opal;
    bool enabled = true;
    bool msid_ok = false;
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(msid_ok);
    // The write believes the MBR enabled and skips enabling it; the drive still takes
    // the image.
    const std::vector<uint8_t> image = pattern(30000, 10);
    ASSERT_EQ(opal.mbr_write_image(dev, image_file(image), nullptr), 0);
    EXPECT_EQ(requests_of(OPAL_FN_SET_MBR_ENABLE), 0u);
    EXPECT_TRUE(drive->shadow_mbr(0, 30000) == image);
}

struct RefusalCase {
    const char* name;
    int function;          // Opal function code, or kMaxBufSize
    const char* message;   // the step's log line
    const char* out_line;  // its standard output line, or null
};
void PrintTo(const RefusalCase& k, std::ostream* os) { *os << k.name; }

class OpalInitRefusalTest : public OpalSedTest, public ::testing::WithParamInterface<RefusalCase> {};

TEST_P(OpalInitRefusalTest, RefusedRequestEndsInitWithItsMessageAndStatus)
{
    const RefusalCase& k = GetParam();
    int32_t expected = OPAL_STATUS_FAIL;
    if (k.function == kMaxBufSize) {
        bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_MAX_BUFSIZE, 2));
        expected = 2;
    } else {
        drive->add_fault(sim::OpalFault{k.function, OPAL_STATUS_FAIL, 1, 0});
    }
    OpalSed opal;
    EXPECT_EQ(opal.mbr_write_init(dev, 100000), expected);

    const std::vector<int> sent = requests();
    ASSERT_FALSE(sent.empty());
    EXPECT_EQ(sent.back(), k.function) << "nothing goes out after the refused request";
    EXPECT_EQ(requests_of(k.function), 1u) << "nothing is retried";
    EXPECT_TRUE(LogCapture::contains(k.message)) << k.message;
    EXPECT_EQ(LogCapture::count("OpalSed_p::mbr_write_init("), 1u);
    if (k.function != kMaxBufSize) {
        EXPECT_TRUE(LogCapture::contains("[CRITICAL]print_opal_method_status_code_msg("));
    }
    const std::string out = take_stdout();
    if (k.out_line) {
        EXPECT_NE(out.find(std::string(k.out_line) + "\n"), std::string::npos) << redacted(out);
    } else {
        EXPECT_EQ(out.find(" fail\n"), std::string::npos) << redacted(out);
    }

    // No chunk can be framed after a failed start.
    uint8_t* payload = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(opal.mbr_write_prepare(0, &payload, &n), -1);
    EXPECT_EQ(payload, nullptr);
    expect_msid_nowhere();
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpalInitRefusalTest,
    ::testing::Values(
        RefusalCase{"GetMsid", OPAL_FN_GET_MSID, "Opal get msid failed. 63", nullptr},
        RefusalCase{"TakeOwnership", OPAL_FN_TAKE_OWNERSHIP, "Opal initial failed. 63", "take_ownership fail"},
        RefusalCase{"ActivateLockingSp", OPAL_FN_ACTIVATE_LOCKING_SP, "Opal initial failed. 63",
                    "activate_locking_sp fail"},
        RefusalCase{"LockingRangeSetup", OPAL_FN_LOCKING_RANGE_SETUP, "Opal initial failed. 63",
                    "locking_range_setup fail"},
        RefusalCase{"Discovery", OPAL_FN_DISCOVERY0, "Opal initial failed. 63", nullptr},
        RefusalCase{"SetMbrEnable", OPAL_FN_SET_MBR_ENABLE, "Opal initial failed. 63", "set_mbr_enable fail"},
        RefusalCase{"Properties", OPAL_FN_PROPERTIES, "Opal get properties failed. 63", nullptr},
        RefusalCase{"MaxBufSize", kMaxBufSize, "Get max buffer size failed.", nullptr}),
    [](const ::testing::TestParamInfo<RefusalCase>& info) { return std::string(info.param.name); });

struct QueryRefusalCase {
    const char* name;
    int function;
    int32_t result;
    const char* message;
};
void PrintTo(const QueryRefusalCase& k, std::ostream* os) { *os << k.name; }

class OpalQueryRefusalTest : public OpalSedTest, public ::testing::WithParamInterface<QueryRefusalCase> {};

TEST_P(OpalQueryRefusalTest, RefusedRequestEndsTheQueryOrTheCleanWithItsMessage)
{
    const QueryRefusalCase& k = GetParam();
    drive->add_fault(sim::OpalFault{k.function, OPAL_STATUS_SP_BUSY, 1, 0});
    OpalSed opal;
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), k.result);
    EXPECT_TRUE(LogCapture::contains(k.message)) << k.message;
    EXPECT_TRUE(LogCapture::contains("Failed. SP is busy."));
    EXPECT_EQ(requests().back(), k.function);
    EXPECT_EQ(requests_of(k.function), 1u);
    EXPECT_FALSE(LogCapture::contains("Reach max fail tries."));
}

INSTANTIATE_TEST_SUITE_P(
    Steps, OpalQueryRefusalTest,
    ::testing::Values(QueryRefusalCase{"Discovery", OPAL_FN_DISCOVERY0, 1, "opal_fw_get_discovery0 failed. 1"},
                      QueryRefusalCase{"Identify", OPAL_FN_IDENTIFY, 1, "opal_fw_get_identify failed. 1"},
                      QueryRefusalCase{"GetMsid", OPAL_FN_GET_MSID, 3, "Get msid failed. 3"},
                      QueryRefusalCase{"RevertLockingSp", OPAL_FN_REVERT_LOCKING_SP, 3,
                                       "opal_revert_locking_sp failed. 3"},
                      QueryRefusalCase{"RevertTper", OPAL_FN_REVERT_TPER, 3, "opal_revert_tper failed. 3"}),
    [](const ::testing::TestParamInfo<QueryRefusalCase>& info) { return std::string(info.param.name); });

TEST_F(OpalSedTest, QueryFailureIsReportedUnderIsEnabled)
{
    drive->add_fault(sim::OpalFault{OPAL_FN_IDENTIFY, OPAL_STATUS_SP_BUSY, 1, 0});
    OpalSed opal;
    bool enabled = true;
    bool msid_ok = true;
    EXPECT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 1);
    EXPECT_FALSE(enabled || msid_ok);
    EXPECT_TRUE(LogCapture::contains("[CRITICAL]OpalSed_p::get_ssdinfo("));
    EXPECT_TRUE(LogCapture::contains("[CRITICAL]OpalSed_p::mbr_isEnabled("));
    EXPECT_TRUE(LogCapture::contains("Opal get ssidinfo failed. 1"));
}

TEST_F(OpalSedTest, RequestRefusedWithoutMethodStatusGivesTheTransportResult)
{
    drive->add_fault(sim::OpalFault{OPAL_FN_TAKE_OWNERSHIP, 0, 1, 0});
    OpalSed opal;
    EXPECT_EQ(opal.mbr_write_init(dev, 4096), 2);
    EXPECT_TRUE(LogCapture::contains("Opal initial failed. 2"));
    EXPECT_FALSE(LogCapture::contains("print_opal_method_status_code_msg"));
}

TEST_F(OpalSedTest, MethodStatusWithoutTextIsLoggedWithItsNumberAndReturned)
{
    drive->add_fault(sim::OpalFault{OPAL_FN_TAKE_OWNERSHIP, 42, 1, 0});
    OpalSed opal;
    EXPECT_EQ(opal.mbr_write_init(dev, 4096), 42);
    EXPECT_EQ(LogCapture::count("[CRITICAL]print_opal_method_status_code_msg("), 1u);
    EXPECT_TRUE(LogCapture::contains("Failed. Unknown method status 42."));
    EXPECT_TRUE(LogCapture::contains("Opal initial failed. 42"));
}

TEST_F(OpalSedTest, WrongCredentialIsNotAuthorized)
{
    sim::OpalConfig c = default_drive_config();
    c.initial.sid = "another-owner";
    plug_drive(c);
    OpalSed opal;
    EXPECT_EQ(opal.mbr_write_init(dev, 4096), OPAL_STATUS_NOT_AUTHORIZED);
    EXPECT_TRUE(LogCapture::contains("Failed. Not have authorization."));
    EXPECT_TRUE(LogCapture::contains("Opal initial failed. 1"));
    EXPECT_NE(take_stdout().find("take_ownership fail\n"), std::string::npos);
}

TEST_F(OpalSedTest, ImageSizesOutsideOneTo4GiBAreRefusedBeforeAnyRequest)
{
    OpalSed opal;
    for (uint64_t size : {uint64_t{0}, uint64_t{1} << 32, uint64_t{5} << 30}) {
        EXPECT_EQ(opal.mbr_write_init(dev, size), -1) << size;
        EXPECT_EQ(requests(), std::vector<int>{}) << size;
    }
    EXPECT_EQ(LogCapture::count("is out of range (1 to 4294967295 bytes)."), 3u);
    // The largest size the 32-bit fields hold starts.
    EXPECT_EQ(opal.mbr_write_init(dev, 0xFFFFFFFFull), 0);

    bridge->clear_transcript();
    MbrWriteStep failed = MbrWriteStep::None;
    EXPECT_EQ(opal.mbr_write_image(dev, image_file({}), nullptr, &failed), -1);
    EXPECT_EQ(failed, MbrWriteStep::Size);
    EXPECT_EQ(opal.mbr_write_image(dev, scratch->file("missing.img"), nullptr, &failed), -1);
    EXPECT_EQ(failed, MbrWriteStep::Size);
    EXPECT_EQ(requests(), std::vector<int>{});
}

TEST_F(OpalSedTest, ShortReadOfTheImageFailsTheWrite)
{
    const std::vector<uint8_t> image = pattern(200000, 11);
    const std::string path = image_file(image);
    OpalSed opal;
    MbrWriteStep failed = MbrWriteStep::None;
    // The file shrinks after the first chunk was sent.
    auto shrink = [&](uint32_t) { std::filesystem::resize_file(path, 70000); };
    EXPECT_EQ(opal.mbr_write_image(dev, path, shrink, &failed), -1);
    EXPECT_EQ(failed, MbrWriteStep::Read);
    EXPECT_TRUE(LogCapture::contains("[CRITICAL]OpalSed_p::mbr_write_image("));
    EXPECT_TRUE(LogCapture::contains("failed at offset 65442: 4558 of 65438 bytes."));
    EXPECT_EQ(requests_of(OPAL_FN_MBR_WRITE), 1u);
    EXPECT_EQ(requests_of(OPAL_FN_MBR_DONE), 0u);
}

TEST_F(OpalSedTest, RefusedChunkOrDoneEndsTheWriteAtThatStep)
{
    const std::string path = image_file(pattern(200000, 12));
    OpalSed opal;
    MbrWriteStep failed = MbrWriteStep::None;
    drive->add_fault(sim::OpalFault{OPAL_FN_MBR_WRITE, OPAL_STATUS_TRANSACTION_FAILURE, 1, 1});
    EXPECT_EQ(opal.mbr_write_image(dev, path, nullptr, &failed), OPAL_STATUS_TRANSACTION_FAILURE);
    EXPECT_EQ(failed, MbrWriteStep::Chunk);
    EXPECT_EQ(requests_of(OPAL_FN_MBR_WRITE), 2u);
    EXPECT_EQ(requests_of(OPAL_FN_MBR_DONE), 0u);
    EXPECT_TRUE(LogCapture::contains("Failed. Transaction failure."));

    bridge->clear_transcript();
    drive->add_fault(sim::OpalFault{OPAL_FN_MBR_DONE, OPAL_STATUS_SP_FROZEN, 1, 0});
    EXPECT_EQ(opal.mbr_write_image(dev, path, nullptr, &failed), OPAL_STATUS_SP_FROZEN);
    EXPECT_EQ(failed, MbrWriteStep::Done);
    EXPECT_EQ(requests_of(OPAL_FN_MBR_DONE), 1u);

    // A failed write logs its own step's lines only, and never the MSID.
    EXPECT_FALSE(LogCapture::contains("OpalSed_p::mbr_write_image"));
    expect_msid_nowhere();
}

TEST_F(OpalSedTest, ChunkAndDoneNeedAStartedWrite)
{
    OpalSed opal;
    uint8_t* payload = nullptr;
    uint32_t n = 0;
    EXPECT_EQ(opal.mbr_write_prepare(0, &payload, &n), -1);
    EXPECT_EQ(opal.mbr_write_chunk(dev), -1);
    EXPECT_EQ(opal.mbr_write_done(dev), -1);
    EXPECT_EQ(requests(), std::vector<int>{});

    ASSERT_EQ(opal.mbr_write_init(dev, 1000), 0);
    EXPECT_EQ(opal.mbr_write_chunk(dev), -1) << "no chunk prepared yet";
    EXPECT_EQ(opal.mbr_write_prepare(1000, &payload, &n), -1) << "past the end of the image";
    EXPECT_TRUE(LogCapture::contains("Offset 1000 is outside the image (1000 bytes)."));
}
