// Writing images into the flash of a simulated bridge: chunking, chunk order, progress,
// read-back verification and its retries, the image forms, the parameter page.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include <cstdio>
#include <optional>

#include "bridge/flashid.h"
#include "update_fixture.h"

using namespace updatetest;
using sim::Fault;

namespace {

constexpr uint32_t kBase = 0x00100000;  // a free flash area of the simulated part

std::string hex(uint32_t v)
{
    // Eight hex digits and the terminator are the longest result for a uint32_t, so 16 characters
    // cannot truncate.
    char text[16];
    std::snprintf(text, sizeof text, "%X", v);
    return text;
}

// --- Transfer size ---

struct ClampCase {
    std::optional<uint32_t> reported;  // none: the bridge refuses the query
    // Has to divide 0x20000 without remainder, because the test derives its expected counts from
    // 0x20000 / chunk.
    uint32_t chunk;
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ClampCase. Without it a failing case is printed as raw bytes.
void PrintTo(const ClampCase& c, std::ostream* os)
{
    *os << (c.reported ? "reports 0x" + hex(*c.reported) : std::string("refused")) << ", chunk 0x" << hex(c.chunk);
}

class TransferSizeTest : public UpdateTest, public ::testing::WithParamInterface<ClampCase> {};

TEST_P(TransferSizeTest, ChunksFollowTheClampedTransferSize)
{
    sim::BridgeConfig c = simtest::default_bridge_config();
    c.max_transfer = GetParam().reported;
    restart_with(c);
    const uint32_t chunk = GetParam().chunk;

    uint32_t size = 0;
    // The return value is left unchecked on purpose of the refused case: what counts is that size
    // comes out usable, 4096, even when the bridge does not answer the query.
    up.get_fw_max_bufSize(dev, &size);
    EXPECT_EQ(size, chunk);

    // The transcript is empty once unlock() returns, so the counts below hold only what write_bin
    // sends and not the size query above.
    unlock();
    const std::vector<uint8_t> data = pattern(0x20000, 1);
    ProgressLog progress;
    ASSERT_EQ(up.write_bin(dev, file("raw.bin", data), kBase, progress.callback()), 0);

    // Progress reports the bytes of each finished chunk, not a running total. A chunk of 0x8000
    // gives four values of 0x8000 for the 0x20000 bytes.
    EXPECT_EQ(progress.values, std::vector<int32_t>(0x20000 / chunk, static_cast<int32_t>(chunk)));
    // This loop would also pass with no write at all; the count after it rules that out.
    for (const Access& w : accesses(VND_WRITE, SUB_WRITE_DATA))
        EXPECT_EQ(w.length, chunk);
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), 0x20000 / chunk);
    // Aligned chunks are verified with one read each and need no read-modify-write.
    EXPECT_EQ(count(VND_READ, SUB_READ_DATA), 0x20000 / chunk);
    EXPECT_EQ(flash_at(kBase, 0x20000), data);
}

INSTANTIATE_TEST_SUITE_P(Clamp, TransferSizeTest,
                         ::testing::Values(ClampCase{std::nullopt, 4096}, ClampCase{0u, 4096}, ClampCase{0x800u, 4096},
                                           ClampCase{0x8000u, 0x8000}, ClampCase{0x10000u, 0x10000},
                                           ClampCase{1u << 20, 0x10000}),
                         [](const ::testing::TestParamInfo<ClampCase>& info) {
                             const ClampCase& c = info.param;
                             return c.reported ? "Reports0x" + hex(*c.reported) : std::string("Refused");
                         });

TEST(TransferSize, ClampKeepsWholePagesInRange)
{
    EXPECT_EQ(clamp_transfer_size(0), 4096u);
    EXPECT_EQ(clamp_transfer_size(4095), 4096u);
    EXPECT_EQ(clamp_transfer_size(0x9800), 0x9000u);  // between page multiples: the page below
    EXPECT_EQ(clamp_transfer_size(0xFFFFFFFF), 0x10000u);
}

// --- Chunk order and progress ---

TEST_F(UpdateTest, BackwardSegmentWritesItsFirstChunkLast)
{
    unlock();
    const std::vector<uint8_t> data = pattern(0x2A800, 2);
    const std::string path = file("seg.bin", data);
    ProgressLog progress;
    SptiUpdate_p impl;
    // A segment is file offset, flash address, length and a forward flag. With the flag false the
    // chunks are cut from the end: 0x2A800 bytes give 0x10000 at 0x1A800, 0x10000 at 0xA800 and
    // the remaining 0xA800 at 0.
    const WritePlan plan{{0, kBase, 0x2A800, false}};
    ASSERT_EQ(impl.write_bin(dev, path, plan, progress.callback()), 0);

    EXPECT_EQ(progress.values, (std::vector<int32_t>{0x10000, 0x10000, 0xA800}));
    // The verifying reads name each chunk; read-modify-write reads are single pages.
    std::vector<Access> verify;
    // Filtering by length works only because no chunk here is 4096 bytes long. The chunk borders
    // at 0xA800 and 0x1A800 fall in the middle of a page, which is what brings in the single-page
    // reads.
    for (const Access& r : accesses(VND_READ, SUB_READ_DATA))
        if (r.length != 4096)
            verify.push_back(r);
    const uint32_t a = kBase | FLASH_WINDOW_BIT;
    EXPECT_EQ(verify, (std::vector<Access>{{a + 0x1A800, 0x10000}, {a + 0xA800, 0x10000}, {a, 0xA800}}));
    // The first page written is the one holding the start of the last chunk.
    ASSERT_FALSE(accesses(VND_WRITE, SUB_WRITE_ADDR).empty());
    // 0x1A800 rounded down to its 4096-byte page is 0x1A000.
    EXPECT_EQ(accesses(VND_WRITE, SUB_WRITE_ADDR).front().param, a + 0x1A000);
    // Neighbouring chunks share a page: the one at 0x1A000 holds 0x800 bytes of each. Comparing
    // the whole range shows that writing the second chunk kept the half already written by the
    // first.
    EXPECT_EQ(flash_at(kBase, 0x2A800), data);
}

TEST_F(UpdateTest, ForwardPlanSegmentsRunInPlanOrder)
{
    unlock();
    const std::vector<uint8_t> data = pattern(0x6000, 3);
    const std::string path = file("two.bin", data);
    ProgressLog progress;
    SptiUpdate_p impl;
    // The plan runs against both file order and flash order, so the progress values 0x2000, 0x4000
    // can only come from following the plan and not from sorting by either offset.
    const WritePlan plan{{0x4000, kBase + 0x10000, 0x2000, true}, {0, kBase, 0x4000, true}};
    ASSERT_EQ(impl.write_bin(dev, path, plan, progress.callback()), 0);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{0x2000, 0x4000}));
    EXPECT_EQ(flash_at(kBase, 0x4000), std::vector<uint8_t>(data.begin(), data.begin() + 0x4000));
    EXPECT_EQ(flash_at(kBase + 0x10000, 0x2000), std::vector<uint8_t>(data.begin() + 0x4000, data.end()));
}

// --- Verification and retries ---

TEST_F(UpdateTest, PersistentMismatchIsWrittenThreeTimesThenFails)
{
    unlock();
    // A count of -1 keeps the fault active for every data read, so no attempt can pass the
    // comparison.
    bridge->add_fault(Fault::corrupt_read(SUB_READ_DATA, -1));
    ProgressLog progress;
    // The size of exactly one chunk makes the command counts below equal to the number of
    // attempts.
    const std::vector<uint8_t> data = pattern(0x10000, 4);
    EXPECT_EQ(up.write_bin(dev, file("raw.bin", data), kBase, progress.callback()), -1);

    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), 3u);
    EXPECT_EQ(count(VND_READ, SUB_READ_DATA), 3u);
    // A chunk is reported only after its read-back matched, so a chunk that never verifies leaves
    // no progress.
    EXPECT_TRUE(progress.values.empty());
    // Attempts are numbered from 0, and the logged address includes the window bit. The blank
    // after 0x is part of the logged text.
    for (int retry = 0; retry < 3; ++retry)
        EXPECT_EQ(log_count("Compare fail. Retry: " + std::to_string(retry) + ", addr = 0x 20100000"), 1u) << retry;
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::update_write_ex"), 3u);
    // Three is the number of attempts in all, not of retries after a first one, so number 3 must
    // not appear.
    EXPECT_EQ(log_count("Compare fail. Retry: 3"), 0u);
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::write_bin"), 1u);
    EXPECT_EQ(log_count("Fail. Exceed write retry times."), 1u);
}

TEST_F(UpdateTest, PassingMismatchIsRewrittenOnce)
{
    unlock();
    // Only the first read-back is corrupted; the second attempt reads true data and ends the loop.
    bridge->add_fault(Fault::corrupt_read(SUB_READ_DATA, 1));
    ProgressLog progress;
    const std::vector<uint8_t> data = pattern(0x10000, 5);
    ASSERT_EQ(up.write_bin(dev, file("raw.bin", data), kBase, progress.callback()), 0);
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), 2u);
    // The chunk was sent twice but is reported once, so the progress sum still matches the image
    // size.
    EXPECT_EQ(progress.values, std::vector<int32_t>{0x10000});
    EXPECT_EQ(log_count("Compare fail. Retry: 0"), 1u);
    EXPECT_EQ(flash_at(kBase, 0x10000), data);
}

struct CommandFailureCase {
    const char* name;
    Fault fault;
    size_t page_writes;  // write data commands sent
    size_t readbacks;    // verifying reads sent
    const char* detail;  // what update_write_ex logs
};
void PrintTo(const CommandFailureCase& c, std::ostream* os) { *os << c.name; }

class CommandFailureTest : public UpdateTest, public ::testing::WithParamInterface<CommandFailureCase> {};

// Only a failed comparison is worth another attempt; a failed command ends the update at once. The
// data spans two chunks, so the counts also show that the second is never started.
TEST_P(CommandFailureTest, IsNotRetried)
{
    unlock();
    bridge->add_fault(GetParam().fault);
    ProgressLog progress;
    EXPECT_EQ(up.write_bin(dev, file("raw.bin", pattern(0x20000, 6)), kBase, progress.callback()), -1);
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), GetParam().page_writes);
    EXPECT_EQ(count(VND_READ, SUB_READ_DATA), GetParam().readbacks);
    EXPECT_TRUE(progress.values.empty());
    EXPECT_EQ(log_count(GetParam().detail), 1u);
    // write_bin logs this closing line for failed commands as well as for used-up attempts, so
    // only the absence of "Compare fail." tells the two apart.
    EXPECT_EQ(log_count("Fail. Exceed write retry times."), 1u);
    EXPECT_EQ(log_count("Compare fail."), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, CommandFailureTest,
    ::testing::Values(CommandFailureCase{"WriteData", Fault::status_always(VND_WRITE, SUB_WRITE_DATA, 2), 1, 0,
                                         "Write flash page error(1)!"},
                      CommandFailureCase{"WriteAddress", Fault::status_always(VND_WRITE, SUB_WRITE_ADDR, 2), 0, 0,
                                         "Write flash page error(1)!"},
                      CommandFailureCase{"ReadBack", Fault::status_always(VND_READ, SUB_READ_DATA, 2), 1, 1,
                                         "Readback flash page error(2)!"},
                      CommandFailureCase{"ReadBackLost", Fault::system_error_always(VND_READ, SUB_READ_DATA, 1117), 1,
                                         1, "Readback flash page error(1117)!"}),
    [](const ::testing::TestParamInfo<CommandFailureCase>& info) { return std::string(info.param.name); });

TEST_F(UpdateTest, EmptyProgressCallbackFailsAfterTheFirstChunk)
{
    unlock();
    EXPECT_EQ(up.write_bin(dev, file("raw.bin", pattern(0x20000, 7)), kBase, ProgressCallback()), -1);
    // The first of two chunks is already in flash when the missing callback ends the update, so
    // this failure leaves a partly written area.
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), 1u);
    EXPECT_EQ(log_count("SptiUpdate_p::write_bin"), 1u);
    EXPECT_EQ(log_count("Fail. "), 1u);
}

// --- Image forms ---

// A firmware image: header, then payload; region 0 and 1 as given.
testimg::ImageBuilder firmware(size_t payload, uint32_t seed)
{
    // Regions and CRC range are left to each test. The payload starts at image offset 2048, behind
    // the header, so the file offsets of the regions count from there.
    testimg::ImageBuilder b;
    b.signature(FW_SIGNATURE).image_class(0).chip_id(12).version(1, 2, 3, 20240315);
    b.payload(payload, static_cast<uint8_t>(seed));
    return b;
}

TEST_F(UpdateTest, FirmwareFormWritesBothRegionsEachFromItsEnd)
{
    unlock();
    testimg::ImageBuilder b = firmware(0x18000, 1);
    b.region(0, 2048, FLASH_WINDOW_BIT | kBase, 0x11000)     // with the window bit
        .region(1, 2048 + 0x11000, kBase + 0x40000, 0x7000)  // without it
        .crc_range(2048, 0x18000);
    const std::vector<uint8_t> image = b.build();
    ProgressLog progress;
    ASSERT_EQ(up.write_bin(dev, file("fw.bin", image), progress.callback()), 0);

    EXPECT_EQ(progress.values, (std::vector<int32_t>{0x10000, 0x1000, 0x7000}));
    std::vector<Access> verify = accesses(VND_READ, SUB_READ_DATA);
    const uint32_t a = kBase | FLASH_WINDOW_BIT;
    EXPECT_EQ(verify, (std::vector<Access>{{a + 0x1000, 0x10000}, {a, 0x1000}, {a + 0x40000, 0x7000}}));
    EXPECT_EQ(flash_at(kBase, 0x11000), std::vector<uint8_t>(image.begin() + 2048, image.begin() + 2048 + 0x11000));
    EXPECT_EQ(flash_at(kBase + 0x40000, 0x7000), std::vector<uint8_t>(image.begin() + 2048 + 0x11000, image.end()));
}

TEST_F(UpdateTest, FirmwareWithBadCrcWritesNothing)
{
    unlock();
    testimg::ImageBuilder b = firmware(0x4000, 2);
    // The region is valid and the stored checksum is the only thing wrong, so the refusal must
    // come from the CRC check, before the first write.
    b.region(0, 2048, kBase, 0x4000).crc_range(2048, 0x4000).stored_crc(0x12345678);
    ProgressLog progress;
    EXPECT_EQ(up.write_bin(dev, file("bad.bin", b.build()), progress.callback()), -1);
    EXPECT_EQ(writes_sent(), 0u);
    EXPECT_EQ(log_count("Fail. Get fwsig fail. -1"), 1u);
}

TEST_F(UpdateTest, ImageShorterThanARegionFailsAfterTheReadableChunks)
{
    unlock();
    // Region 0 lies inside the file; region 1 runs 0x2000 bytes past its end.
    testimg::ImageBuilder b = firmware(0x5000, 3);
    b.region(0, 2048, kBase, 0x3000).region(1, 2048 + 0x3000, kBase + 0x40000, 0x4000).crc_range(2048, 0x5000);
    const std::vector<uint8_t> image = b.build();
    const std::string path = file("short.bin", image);
    ProgressLog progress;
    EXPECT_EQ(up.write_bin(dev, path, progress.callback()), -1);

    EXPECT_EQ(progress.total(), 0x3000);
    EXPECT_EQ(flash_at(kBase, 0x3000), std::vector<uint8_t>(image.begin() + 2048, image.begin() + 2048 + 0x3000));
    EXPECT_EQ(flash_at(kBase + 0x40000, 0x4000), std::vector<uint8_t>(0x4000, 0xFF));
    EXPECT_EQ(log_count("Fail. binfile read error. " + path), 1u);
}

TEST_F(UpdateTest, ForwardSegmentPastTheFileEndKeepsItsReadableChunks)
{
    unlock();
    const std::vector<uint8_t> data = pattern(0x14000, 11);
    const std::string path = file("short.bin", data);
    ProgressLog progress;
    SptiUpdate_p impl;
    EXPECT_EQ(impl.write_bin(dev, path, WritePlan{{0, kBase, 0x18000, true}}, progress.callback()), -1);
    EXPECT_EQ(progress.values, (std::vector<int32_t>{0x10000}));
    EXPECT_EQ(flash_at(kBase, 0x10000), std::vector<uint8_t>(data.begin(), data.begin() + 0x10000));
    // The second chunk wants 0x8000 bytes and the file has 0x4000 left. A chunk that cannot be
    // read whole is dropped whole, so even the bytes that exist do not reach the flash.
    EXPECT_EQ(flash_at(kBase + 0x10000, 0x8000), std::vector<uint8_t>(0x8000, 0xFF));
    EXPECT_EQ(log_count("Fail. binfile read error. " + path), 1u);
}

TEST_F(UpdateTest, RegionPastTheAddressSpaceIsRefused)
{
    unlock();
    testimg::ImageBuilder b = firmware(0x2000, 4);
    // 0xFFFFF000 + 0x2000 is 0x100001000, which would wrap to 0x1000 in 32 bits. The CRC is valid,
    // so the range check alone has to stop this image.
    b.region(0, 2048, 0xFFFFF000, 0x2000).crc_range(2048, 0x2000);
    ProgressLog progress;
    EXPECT_EQ(up.write_bin(dev, file("wrap.bin", b.build()), progress.callback()), -1);
    EXPECT_EQ(writes_sent(), 0u);
    EXPECT_EQ(log_count("Fail. Write region out of range."), 1u);
}

TEST_F(UpdateTest, LedFormWritesHeaderAndBodyAsOneSegment)
{
    unlock();
    testimg::ImageBuilder b = testimg::ImageBuilder::led(kBase + 0x20000, 0x1000, 0x1800);
    // The two lengths add up to 0x2800 and include the 64-byte header, hence the shorter payload.
    // The header goes to flash too, which is why the whole image is compared below.
    b.payload(0x2800 - 64, 9);
    const std::vector<uint8_t> image = b.build();
    ProgressLog progress;
    ASSERT_EQ(up.write_bin(dev, file("led.bin", image), progress.callback(), ImageForm::Led), 0);
    EXPECT_EQ(progress.total(), 0x2800);
    EXPECT_EQ(flash_at(kBase + 0x20000, 0x2800), image);
}

TEST_F(UpdateTest, UnreadableFilesFailWithTheirReason)
{
    unlock();
    const std::string missing = scratch->file("missing.bin");
    ProgressLog progress;
    EXPECT_EQ(up.write_bin(dev, missing, kBase, progress.callback()), -1);
    EXPECT_EQ(log_count("Fail. Unable to open binfile for read. bin = " + missing), 1u);
    EXPECT_EQ(up.write_bin(dev, missing, progress.callback(), ImageForm::Led), -1);
    // The LED form has to read its header before it knows where to write, so a missing file is
    // reported as a header failure and not as an open failure.
    EXPECT_EQ(log_count("Fail. Get ledheader64 fail. -1"), 1u);
    EXPECT_EQ(writes_sent(), 0u);
    EXPECT_EQ(SptiUpdate::get_file_size(missing), -1);
    EXPECT_EQ(SptiUpdate::get_file_size(file("five.bin", {1, 2, 3, 4, 5})), 5);
}

TEST_F(UpdateTest, NonAsciiPathIsOpened)
{
    unlock();
    const std::vector<uint8_t> data = pattern(0x1000, 10);
    const std::string path = file("\xC3\xBC"
                                  "ber-\xE6\x97\xA5.bin",
                                  data);
    ProgressLog progress;
    ASSERT_EQ(up.write_bin(dev, path, kBase, progress.callback()), 0);
    EXPECT_EQ(flash_at(kBase, 0x1000), data);
}

// --- Parameter page ---

class ConfPageTest : public UpdateTest {
protected:
    // Gives the parameter half recognisable content, so that a byte lost or moved by a page
    // rewrite shows in the comparisons.
    void configure(sim::BridgeConfig& c) override { c.param_page = pattern(2048, 20); }
};

TEST_F(ConfPageTest, WritePgReplacesOnlyTheParameterHalf)
{
    unlock();
    const std::vector<uint8_t> before = bridge->conf_page();
    const std::vector<uint8_t> pg = pattern(100, 21);
    ASSERT_EQ(up.write_pg(dev, pg.data(), 100), 0);
    std::vector<uint8_t> expect = before;
    // Only bytes 2048 to 2147 may change. The first half of the page and the 1948 parameter bytes
    // behind the new ones must survive the whole-page write.
    std::copy(pg.begin(), pg.end(), expect.begin() + 2048);
    EXPECT_EQ(bridge->conf_page(), expect);
    // Read, one whole-page write, read back.
    const Access conf_page{CONF_PAGE_ADDR, CONF_PAGE_SIZE};
    EXPECT_EQ(accesses(VND_READ, SUB_READ_DATA), (std::vector<Access>{conf_page, conf_page}));
    // The data command has 0 as its parameter because the flash address travels in the separate
    // address command before it.
    EXPECT_EQ(accesses(VND_WRITE, SUB_WRITE_DATA), (std::vector<Access>{{0, 4096}}));
}

TEST_F(ConfPageTest, WritePgOfNothingRewritesThePageUnchanged)
{
    unlock();
    const std::vector<uint8_t> before = bridge->conf_page();
    // A null pointer is accepted together with length 0; the page still goes through the full
    // read, write and check.
    ASSERT_EQ(up.write_pg(dev, nullptr, 0), 0);
    EXPECT_EQ(bridge->conf_page(), before);
    // The four commands are the page read, the write address, the write data and the read-back, so
    // index 2 is the data.
    ASSERT_EQ(bridge->transcript().size(), 4u);
    EXPECT_EQ(bridge->transcript()[2].data_out, before);
}

TEST_F(ConfPageTest, WritePgReportsAReadBackDifference)
{
    unlock();
    Fault f = Fault::corrupt_read(SUB_READ_DATA, 1);
    f.after = 1;  // the first read is the page being patched; the second is the check
    bridge->add_fault(f);
    const std::vector<uint8_t> pg = pattern(2048, 22);
    const int32_t r = up.write_pg(dev, pg.data(), 2048);
    EXPECT_TRUE(r == -1 || r == 1) << r;
    EXPECT_EQ(log_count("[CRITICAL]SptiUpdate_p::write_pg"), 1u);
    EXPECT_EQ(log_count("Compare fail. " + std::to_string(r)), 1u);
    EXPECT_EQ(count(VND_WRITE, SUB_WRITE_DATA), 1u);  // no retry
}

struct PgFailureCase {
    const char* name;
    Fault fault;
    // Failed reads return the command status, here 2; a failed page write returns 1 whatever the
    // status was.
    int32_t result;
    const char* message;
};
void PrintTo(const PgFailureCase& c, std::ostream* os) { *os << c.name; }

class PgFailureTest : public UpdateTest, public ::testing::WithParamInterface<PgFailureCase> {};

TEST_P(PgFailureTest, ReportsTheFailingStep)
{
    unlock();
    // A fault that strikes once is enough, since no step of write_pg is repeated.
    bridge->add_fault(GetParam().fault);
    const uint8_t pg[16] = {1, 2, 3};
    EXPECT_EQ(up.write_pg(dev, pg, sizeof pg), GetParam().result);
    EXPECT_EQ(log_count(GetParam().message), 1u);
}

Fault second_read_fails()
{
    Fault f = Fault::status_once(VND_READ, SUB_READ_DATA, 2);
    // Lets the read of the page to be patched succeed, so the fault hits the read-back.
    f.after = 1;
    return f;
}

INSTANTIATE_TEST_SUITE_P(
    Steps, PgFailureTest,
    ::testing::Values(
        PgFailureCase{"Read", Fault::status_once(VND_READ, SUB_READ_DATA, 2), 2, "Read conf page error. 2"},
        PgFailureCase{"Write", Fault::status_once(VND_WRITE, SUB_WRITE_DATA, 2), 1, "Write conf page error. 1"},
        PgFailureCase{"ReadBack", second_read_fails(), 2, "Read conf page back error. 2"}),
    [](const ::testing::TestParamInfo<PgFailureCase>& info) { return std::string(info.param.name); });

TEST_F(ConfPageTest, OversizedLengthsAreRefusedWithoutACommand)
{
    unlock();
    // The lengths below are each one byte over the limit: 2048 for the parameter half, 4096 for
    // the page. The filler shows that a refused read leaves the buffer untouched.
    std::vector<uint8_t> buf(8192, 0xEE);
    EXPECT_EQ(up.write_pg(dev, buf.data(), 2049), -1);
    EXPECT_EQ(up.read_pg_part(dev, buf.data(), 2049), -1);
    EXPECT_EQ(up.read_conf_page(dev, buf.data(), 4097), -1);
    EXPECT_TRUE(bridge->transcript().empty());
    EXPECT_EQ(buf, std::vector<uint8_t>(8192, 0xEE));
}

TEST_F(ConfPageTest, ReadsCopyTheirPartOfTheConfPage)
{
    const std::vector<uint8_t> page = bridge->conf_page();
    // No unlock() comes first here: reading the page works without it.
    std::vector<uint8_t> pg(2048);
    ASSERT_EQ(up.read_pg_part(dev, pg.data(), 2048), 0);
    EXPECT_EQ(pg, std::vector<uint8_t>(page.begin() + 2048, page.end()));
    // read_conf_page counts from the start of the page, read_pg_part from offset 2048.
    std::vector<uint8_t> head(96);
    ASSERT_EQ(up.read_conf_page(dev, head.data(), 96), 0);
    EXPECT_EQ(head, std::vector<uint8_t>(page.begin(), page.begin() + 96));
}

// --- Device queries ---

TEST_F(UpdateTest, FlashSizeByIdUsesTheConversion)
{
    EXPECT_EQ(up.get_flash_size_by_id(dev, flash_size_from_id), flash_size_from_id(bridge->config().flash_id));
    uint32_t seen = 0;
    EXPECT_EQ(up.get_flash_size_by_id(dev,
                                      [&](uint32_t id) {
                                          seen = id;
                                          return 1234;
                                      }),
              1234);
    EXPECT_EQ(seen, bridge->config().flash_id);
    bridge->add_fault(Fault::status_always(VND_READ, SUB_FLASH_ID, 2));
    EXPECT_EQ(up.get_flash_size_by_id(dev, flash_size_from_id), -1);
}

struct CdromCase {
    uint8_t peripheral_type;
    bool inquiry_fails;
    bool cdrom;
};
void PrintTo(const CdromCase& c, std::ostream* os)
{
    *os << "type " << int(c.peripheral_type) << (c.inquiry_fails ? ", INQUIRY fails" : "");
}

class CdromTest : public UpdateTest, public ::testing::WithParamInterface<CdromCase> {};

TEST_P(CdromTest, IsCdromFollowsThePeripheralType)
{
    sim::BridgeConfig c = simtest::default_bridge_config();
    c.peripheral_type = GetParam().peripheral_type;
    restart_with(c);
    // The fault matches on the INQUIRY opcode; -1 stands where vendor commands give their
    // subcommand.
    if (GetParam().inquiry_fails)
        bridge->add_fault(Fault::status_always(SCSI_INQUIRY, -1, 2));
    EXPECT_EQ(up.is_cdrom(dev), GetParam().cdrom);
}

// A CD-ROM whose INQUIRY fails yields false, so false can also mean that the type could not be
// read.
INSTANTIATE_TEST_SUITE_P(Types, CdromTest,
                         ::testing::Values(CdromCase{PERIPHERAL_CDROM, false, true},
                                           CdromCase{PERIPHERAL_DISK, false, false},
                                           CdromCase{PERIPHERAL_CDROM, true, false}, CdromCase{0x1F, false, false}),
                         [](const ::testing::TestParamInfo<CdromCase>& info) {
                             // PERIPHERAL_CDROM occurs twice, and the suffix keeps the two test
                             // names distinct, as GoogleTest requires.
                             return "Type" + std::to_string(info.param.peripheral_type) +
                                    (info.param.inquiry_fails ? "InquiryFails" : "");
                         });

}  // namespace
