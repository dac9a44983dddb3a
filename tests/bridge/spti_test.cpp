// The SCSI pass-through transport against simulated bridges.
// Log lines are pinned by their tag and source as the station's log.txt shows them (see
// testutil::LogCapture).
#include "bridge/spti.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "dhandle_p.h"
#include "sim_fixture.h"

using simtest::SimBridgeTest;
using simtest::vendor_block;

namespace {

constexpr uint32_t kFlashRead = FLASH_WINDOW_BIT;  // flash window, offset 0

// Counts the adapter queries and can make them fail; everything else goes to the
// simulated backend.
class CountingBackend : public platform::Backend {
public:
    explicit CountingBackend(platform::Backend& inner) : inner_(inner) {}
    uint32_t open_device(const std::string& p, platform::Handle* h) override { return inner_.open_device(p, h); }
    uint32_t close_device(platform::Handle h) override { return inner_.close_device(h); }
    uint32_t adapter_properties(platform::Handle h, platform::AdapterProperties* props) override
    {
        ++queries;
        if (fail_with)
            return fail_with;
        return inner_.adapter_properties(h, props);
    }
    uint32_t execute_scsi(platform::Handle h, const platform::ScsiCommand& c, platform::ScsiOutcome* o) override
    {
        ++commands;
        return inner_.execute_scsi(h, c, o);
    }
    int queries = 0;
    int commands = 0;
    uint32_t fail_with = 0;

private:
    // Borrowed, not owned: the wrapped backend must outlive this object.
    platform::Backend& inner_;
};

// Gives byte i the value i * 13 + seed modulo 256, so seed 3 starts 3, 16, 29. As 13 is odd, the
// sequence repeats only after 256 bytes, which makes data shifted by a few bytes compare unequal.
// Two different seeds differ at every position, so tests use separate seeds for data that must not
// be confused.
std::vector<uint8_t> pattern(size_t n, uint8_t seed)
{
    std::vector<uint8_t> v(n);
    for (size_t i = 0; i < n; ++i)
        v[i] = static_cast<uint8_t>(i * 13 + seed);
    return v;
}

}  // namespace

class SptiTest : public SimBridgeTest {
protected:
    // Reads from the start of the flash window and returns the transport's result unchanged. The
    // length goes in twice, into the CDB and as the transfer length. Sense data is not requested,
    // since the last argument is null.
    int32_t read_flash(uint8_t* buf, uint32_t len, uint8_t ignore = 0)
    {
        // One length byte followed by the 16 bytes of the CDB, so CDB byte n sits at block[n + 1].
        uint8_t block[17];
        vendor_block(block, VND_READ, SUB_READ_DATA, kFlashRead, len);
        return scsi_pass_through(dev, block, buf, len, SPTI_DATA_IN, 10, ignore, nullptr);
    }
    int32_t write_track(const uint8_t* data, uint32_t len, uint8_t cdb1 = 0)
    {
        uint8_t block[17];
        vendor_block(block, VND_WRITE, SUB_WRITE_REG, bridge->misc_reg_base() + MISC_REG_TRACKID, len);
        // This is CDB byte 1, because block[0] holds the length. It is set after vendor_block has
        // filled the block, so that the caller's value is the one sent.
        block[2] = cdb1;
        // The transport gets a private copy, which lets callers pass const data; a test that must
        // see what happens to the caller's own buffer has to call the transport directly.
        std::vector<uint8_t> copy(data, data + len);
        return scsi_pass_through(SPTI_DATA_OUT, dev, block, copy.data(), len, 10, 0, nullptr);
    }
};

TEST_F(SptiTest, FormFollowsTheCallersLengthAndDataArrives)
{
    bridge->set_flash(0, pattern(8192, 3));
    // 4095 and 4096 lie on either side of the switch from the buffered to the direct form; 1 and
    // 8192 check lengths further away from it. The flash is filled with 8192 bytes to cover the
    // longest read.
    for (uint32_t len : {1u, 4095u, 4096u, 8192u}) {
        // Without this the entries of earlier lengths would pile up, and both the size check and
        // t[0] would be wrong from the second round on.
        bridge->clear_transcript();
        std::vector<uint8_t> buf(len, 0);
        ASSERT_EQ(read_flash(buf.data(), len), 0) << len;
        auto t = transcript();
        ASSERT_EQ(t.size(), 1u);
        EXPECT_EQ(t[0].direct, len >= 4096) << len;
        EXPECT_EQ(t[0].length, len);
        EXPECT_EQ(t[0].direction, SPTI_DATA_IN);
        EXPECT_EQ(t[0].cdb_length, 16);
        EXPECT_EQ(buf, bridge->flash(0, len)) << len;
    }
}

TEST_F(SptiTest, BufferedDataOutIsSentAsGiven)
{
    const uint8_t value[4] = {0x78, 0x56, 0x34, 0x12};
    ASSERT_EQ(write_track(value, 4), 0);
    auto t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_FALSE(t[0].direct);
    EXPECT_EQ(t[0].data_out, std::vector<uint8_t>(value, value + 4));
    // The register is little-endian on the wire: bytes 78 56 34 12 read back as 0x12345678.
    EXPECT_EQ(bridge->reg(bridge->misc_reg_base() + MISC_REG_TRACKID), 0x12345678u);
}

class SptiAlignedAdapterTest : public SptiTest {
    // A mask of 7 demands addresses whose low three bits are zero, that is, multiples of 8.
    void configure(sim::BridgeConfig& c) override { c.alignment_mask = 7; }
};

TEST_F(SptiAlignedAdapterTest, MisalignedDirectBufferIsBouncedAlignedOneUsedInPlace)
{
    bridge->set_flash(0, pattern(4096, 9));
    // A 64-byte aligned base with room for 4096 bytes after base + 8.
    std::vector<uint8_t> storage(64 + 8 + 4096, 0);
    // Rounds up to the next multiple of 64: an address with remainder 16 moves by 48. The outer
    // modulo keeps an already aligned address where it is instead of moving it by 64.
    uint8_t* base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;

    // Misaligned: the adapter refuses such a buffer, so it must reach it as an aligned copy,
    // and the data must come back to the caller's buffer.
    uint8_t* odd = base + 3;
    std::memset(odd, 0, 4096);
    ASSERT_EQ(read_flash(odd, 4096), 0);
    EXPECT_EQ(std::vector<uint8_t>(odd, odd + 4096), bridge->flash(0, 4096));
    auto t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].direct);
    // The caller's address is odd, so a value of 8 or more can only come from a different buffer.
    EXPECT_GE(t[0].alignment, 8u);

    // Aligned to exactly 8: passed as it is (a bounce copy would be aligned more strictly).
    bridge->clear_transcript();
    uint8_t* eight = base + 8;
    ASSERT_EQ(read_flash(eight, 4096), 0);
    t = transcript();
    ASSERT_EQ(t.size(), 1u);
    // The base is a multiple of 64, so base + 8 divides by 8 but not by 16. That exact value is
    // what tells the caller's buffer from a more strictly aligned copy.
    EXPECT_EQ(t[0].alignment, 8u);

    // Data out from a misaligned buffer: the bounce copy carries the caller's bytes.
    const std::vector<uint8_t> payload = pattern(4096, 21);
    // The two reads above left flash data in this overlapping storage, so it is refilled from
    // another seed; stale bytes could then not pass for the payload.
    std::memcpy(odd, payload.data(), payload.size());
    uint8_t block[17];
    vendor_block(block, VND_WRITE, SUB_WRITE_REG, bridge->misc_reg_base() + MISC_REG_TRACKID, 4096);
    bridge->clear_transcript();
    ASSERT_EQ(scsi_pass_through(dev, block, odd, 4096, SPTI_DATA_OUT, 10, 0, nullptr), 0);
    t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_TRUE(t[0].direct);
    EXPECT_GE(t[0].alignment, 8u);
    EXPECT_EQ(t[0].data_out, payload);
    EXPECT_EQ(std::vector<uint8_t>(odd, odd + 4096), payload);
}

// One combination of the conditions for padding. length is both the size of the caller's data and
// the length in the CDB; sent is the transfer length the bridge should see, which differs from
// length only when padding applies.
struct QuirkCase {
    bool queueing;
    uint8_t quirk;
    uint8_t cdb1;
    uint32_t length;
    uint32_t sent;
};

class SptiQuirkTest : public SptiTest, public ::testing::WithParamInterface<QuirkCase> {
    void configure(sim::BridgeConfig& c) override { c.command_queueing = GetParam().queueing; }
};

TEST_P(SptiQuirkTest, PaddingOnlyOnQueueingAdapterWithQuirkOne)
{
    const QuirkCase& q = GetParam();
    dev.d_func()->quirks_valid = true;
    dev.d_func()->quirks = q.quirk;
    std::vector<uint8_t> data = pattern(q.length, 1);
    ASSERT_EQ(write_track(data.data(), q.length, q.cdb1), 0);
    auto t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].length, q.sent);
    EXPECT_EQ(t[0].data_length(), q.length);  // the CDB keeps the real length
    std::vector<uint8_t> expected = data;
    expected.resize(q.sent, 0);  // zero padding
    EXPECT_EQ(t[0].data_out, expected);
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiQuirkTest,
                         ::testing::Values(QuirkCase{true, 1, VND_PADDED, 12, VND_PADDED_LENGTH},
                                           QuirkCase{true, 1, VND_PADDED, 4, VND_PADDED_LENGTH},
                                           QuirkCase{false, 1, VND_PADDED, 12, 12},
                                           QuirkCase{true, 0, VND_PADDED, 12, 12}, QuirkCase{true, 1, 0x00, 12, 12},
                                           QuirkCase{true, 1, VND_PADDED, 4096, 4096}));

// Where the data of a transfer travels: in the caller's own buffer, unless the transport
// needs a copy (the quirk's padding, or the alignment a direct transfer's buffer lacks).
// Data-out is never written to, also when the data went in a copy that the system wrote
// over; data-in lands in the caller's buffer, and not beyond its length.
struct DataCase {
    const char* name;
    uint8_t direction;
    uint32_t alignment_mask;
    bool padded;    // quirk-1 bridge behind a queueing adapter, the command marked for padding
    size_t offset;  // of the caller's buffer from a 64-byte aligned address
    uint32_t length;
    bool in_place;  // the backend is handed the caller's buffer itself
};

// GoogleTest finds this by argument-dependent lookup and prints the case's name on a failure;
// without it the struct would be shown as raw bytes. It must stay in the namespace of DataCase.
void PrintTo(const DataCase& c, std::ostream* os) { *os << c.name; }

class SptiDataTest : public SptiTest, public ::testing::WithParamInterface<DataCase> {
    void configure(sim::BridgeConfig& c) override
    {
        c.alignment_mask = GetParam().alignment_mask;
        // This is only the adapter's half of the padding condition. The quirk and the CDB mark are
        // set in the test body, once the handle and the block exist.
        c.command_queueing = GetParam().padded;
    }
};

TEST_P(SptiDataTest, DataTravelsInTheCallersBufferUnlessACopyIsNeeded)
{
    const DataCase& c = GetParam();
    if (c.padded) {
        dev.d_func()->quirks_valid = true;
        dev.d_func()->quirks = 1;
    }
    constexpr size_t kGuard = 32;  // bytes after the caller's length that nothing may touch
    std::vector<uint8_t> storage(64 + c.offset + c.length + kGuard, 0xEE);
    uint8_t* base = storage.data() + (64 - reinterpret_cast<uintptr_t>(storage.data()) % 64) % 64;
    uint8_t* caller = base + c.offset;
    const std::vector<uint8_t> payload = pattern(c.length, 41);
    bridge->set_flash(0, pattern(c.length, 57));
    if (c.direction == SPTI_DATA_OUT)
        std::copy(payload.begin(), payload.end(), caller);
    const std::vector<uint8_t> before(caller, caller + c.length + kGuard);

    uint8_t block[17];
    if (c.direction == SPTI_DATA_OUT)
        vendor_block(block, VND_WRITE, SUB_WRITE_REG, bridge->misc_reg_base() + MISC_REG_TRACKID, c.length);
    else
        vendor_block(block, VND_READ, SUB_READ_DATA, kFlashRead, c.length);
    if (c.padded)
        block[1 + VND_CDB_PAD] = VND_PADDED;

    simtest::DataRecordingBackend recording(*backend);
    recording.overwrite_out = true;
    recording.keep_begin = caller;
    recording.keep_end = caller + c.length;
    platform::set_backend(&recording);
    // Data out goes through both entries: the one for a const buffer and the general one.
    if (c.direction == SPTI_DATA_OUT) {
        const uint8_t* data = caller;
        EXPECT_EQ(scsi_pass_through_out(dev, block, data, c.length, 10, 0, nullptr), 0);
        EXPECT_EQ(scsi_pass_through(dev, block, caller, c.length, SPTI_DATA_OUT, 10, 0, nullptr), 0);
    } else {
        EXPECT_EQ(scsi_pass_through(dev, block, caller, c.length, SPTI_DATA_IN, 10, 0, nullptr), 0);
    }
    platform::set_backend(backend.get());

    const uint32_t sent = c.padded && c.length < SPTI_DIRECT_THRESHOLD ? VND_PADDED_LENGTH : c.length;
    ASSERT_FALSE(recording.seen.empty());
    for (const simtest::DataRecordingBackend::Seen& s : recording.seen) {
        EXPECT_EQ(s.data == caller, c.in_place);
        EXPECT_EQ(s.length, sent);
        EXPECT_EQ(s.direct, c.length >= SPTI_DIRECT_THRESHOLD);
        if (c.alignment_mask && s.direct) {
            EXPECT_EQ(reinterpret_cast<uintptr_t>(s.data) & c.alignment_mask, 0u);
        }
    }
    const auto t = transcript();
    ASSERT_EQ(t.size(), recording.seen.size());
    if (c.direction == SPTI_DATA_OUT) {
        std::vector<uint8_t> expected = payload;
        expected.resize(sent, 0);  // zero padding
        for (const sim::TranscriptEntry& e : t)
            EXPECT_EQ(e.data_out, expected);
        EXPECT_EQ(std::vector<uint8_t>(caller, caller + c.length + kGuard), before);  // untouched
    } else {
        EXPECT_EQ(std::vector<uint8_t>(caller, caller + c.length), bridge->flash(0, c.length));
        EXPECT_EQ(std::vector<uint8_t>(caller + c.length, caller + c.length + kGuard),
                  std::vector<uint8_t>(before.begin() + c.length, before.end()));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiDataTest,
                         ::testing::Values(DataCase{"OutBuffered", SPTI_DATA_OUT, 0, false, 0, 12, true},
                                           DataCase{"OutBufferedOddAddress", SPTI_DATA_OUT, 7, false, 3, 12, true},
                                           DataCase{"OutBufferedPadded", SPTI_DATA_OUT, 0, true, 0, 12, false},
                                           DataCase{"OutBufferedPaddedOddAddress", SPTI_DATA_OUT, 7, true, 3, 4, false},
                                           DataCase{"OutDirectAligned", SPTI_DATA_OUT, 7, false, 8, 4096, true},
                                           DataCase{"OutDirectMisaligned", SPTI_DATA_OUT, 7, false, 3, 4096, false},
                                           DataCase{"OutDirectMarkedForPadding", SPTI_DATA_OUT, 0, true, 0, 4096, true},
                                           DataCase{"InBuffered", SPTI_DATA_IN, 0, false, 0, 100, true},
                                           DataCase{"InBufferedOddAddress", SPTI_DATA_IN, 7, false, 3, 100, true},
                                           DataCase{"InBufferedPadded", SPTI_DATA_IN, 0, true, 0, 4, false},
                                           DataCase{"InDirectAligned", SPTI_DATA_IN, 7, false, 8, 4096, true},
                                           DataCase{"InDirectMisaligned", SPTI_DATA_IN, 7, false, 3, 8192, false}),
                         [](const ::testing::TestParamInfo<DataCase>& info) { return std::string(info.param.name); });

// A system error injected once or on every attempt, with the number of commands the bridge should
// then see and the final return value.
struct RetryCase {
    uint32_t error;
    bool always;
    uint8_t direction;
    uint32_t length;
    size_t attempts;
    int32_t result;
};

class SptiRetryTest : public SptiTest, public ::testing::WithParamInterface<RetryCase> {};

TEST_P(SptiRetryTest, RetriesOnceOnlyOnTheTransientErrors)
{
    const RetryCase& r = GetParam();
    const uint8_t opcode = r.direction == SPTI_DATA_OUT ? VND_WRITE : VND_READ;
    bridge->add_fault(r.always ? sim::Fault::system_error_always(opcode, -1, r.error)
                               : sim::Fault::system_error_once(opcode, -1, r.error));
    std::vector<uint8_t> buf(r.length, 0);
    const int32_t rc =
        r.direction == SPTI_DATA_OUT ? write_track(buf.data(), r.length) : read_flash(buf.data(), r.length);
    EXPECT_EQ(rc, r.result);
    EXPECT_EQ(transcript().size(), r.attempts);
    char retry[64];
    std::snprintf(retry, sizeof(retry), "Retry due to (0x%x) ", r.error);
    EXPECT_EQ(log_count(retry), r.attempts - 1);
    if (r.result != 0) {
        char error[64];
        std::snprintf(error, sizeof(error), "[CRITICAL]scsi_pass_through(");
        EXPECT_EQ(log_count(error), 1u);
        std::snprintf(error, sizeof(error), ") Error(0x%x) %s", r.error, system_error_text(r.error));
        EXPECT_EQ(log_count(error), 1u);
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiRetryTest,
                         ::testing::Values(RetryCase{31, false, SPTI_DATA_IN, 4, 2, 0},
                                           RetryCase{31, false, SPTI_DATA_OUT, 4096, 2, 0},
                                           RetryCase{31, true, SPTI_DATA_IN, 4, 2, 31},
                                           RetryCase{1117, false, SPTI_DATA_OUT, 7, 2, 0},
                                           RetryCase{1117, true, SPTI_DATA_OUT, 7, 2, 1117},
                                           RetryCase{1117, false, SPTI_DATA_OUT, 8, 1, 1117},
                                           RetryCase{1117, false, SPTI_DATA_IN, 4, 1, 1117},
                                           RetryCase{121, false, SPTI_DATA_IN, 4, 1, 121}));

TEST_F(SptiTest, RetryLineNamesTheSystemText)
{
    bridge->add_fault(sim::Fault::system_error_once(VND_READ, -1, 31));
    uint8_t buf[4];
    ASSERT_EQ(read_flash(buf, 4), 0);
    const auto lines = log_lines();
    // The retry succeeded, so the warning is the only line and no error follows it.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_NE(lines[0].find("[WARNING]scsi_pass_through("), std::string::npos);
    EXPECT_NE(lines[0].find(") Retry due to (0x1f) " + testutil::system_text(31)), std::string::npos);
}

TEST_F(SptiTest, IgnoreResultReportsSuccessAndLogsNothing)
{
    bridge->add_fault(sim::Fault::status_always(VND_READ, -1, 2));
    bridge->add_fault(sim::Fault::system_error_always(VND_WRITE, -1, 1117));
    uint8_t buf[4] = {};
    EXPECT_EQ(read_flash(buf, 4, 1), 0);
    uint8_t block[17];
    vendor_block(block, VND_WRITE, SUB_DMA_WRITE, 0, 1);
    EXPECT_EQ(scsi_pass_through(dev, block, buf, 1, SPTI_DATA_OUT, 10, 1, nullptr), 0);
    EXPECT_EQ(transcript().size(), 2u);  // no retry either
    EXPECT_TRUE(log_lines().empty());
}

struct StatusCase {
    uint8_t status;
    const char* text;
};

class SptiStatusTest : public SptiTest, public ::testing::WithParamInterface<StatusCase> {};

TEST_P(SptiStatusTest, StatusIsReturnedAndLoggedWithItsText)
{
    // The fault fires a single time, so a transport that retried on a SCSI status would get a good
    // second answer and return 0 instead of the status.
    bridge->add_fault(sim::Fault::status_once(VND_READ, SUB_READ_DATA, GetParam().status));
    uint8_t buf[4];
    uint8_t sense[32];
    std::memset(sense, 0xEE, sizeof(sense));
    // The sense dump goes to the output stream, not to the log, so it is captured here and checked
    // apart from the log lines.
    testutil::StreamCapture capture;
    EXPECT_EQ(read_flash(buf, 4), GetParam().status);
    const std::string out = capture.take();
    EXPECT_EQ(out.rfind("Sense Info: ", 0), 0u);
    // Each of the 32 sense bytes prints as two hex digits and a space, then a newline: 12 + 96 + 1
    // = 109 characters. The dump appears although read_flash passes no sense buffer.
    EXPECT_EQ(out.size(), std::string("Sense Info: ").size() + 32 * 3 + 1);
    char expected[96];
    std::snprintf(expected, sizeof(expected), ") Error(0x%x) %s\n", GetParam().status, GetParam().text);
    const auto lines = log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[CRITICAL]scsi_pass_through(", 0), 0u);
    EXPECT_NE(lines[0].find(expected), std::string::npos) << lines[0];
}

INSTANTIATE_TEST_SUITE_P(Cases, SptiStatusTest,
                         ::testing::Values(StatusCase{0x02, "Check condition."}, StatusCase{0x04, "Condition met."},
                                           StatusCase{0x08, "Busy."}, StatusCase{0x18, "Reservation conflict."},
                                           StatusCase{0x28, "Task set full."}, StatusCase{0x30, "ACA active."},
                                           StatusCase{0x40, "Task aborted."}, StatusCase{0x22, "Unhandled error."}));

TEST_F(SptiTest, CheckConditionSenseReachesTheCaller)
{
    uint8_t block[17];
    vendor_block(block, VND_READ, 0x77, 0, 4);  // a sub-command the bridge does not know
    uint8_t buf[4];
    uint8_t sense[32] = {};
    testutil::StreamCapture capture;
    EXPECT_EQ(scsi_pass_through(dev, block, buf, 4, SPTI_DATA_IN, 10, 0, sense), 2);
    const std::string out = capture.take();
    EXPECT_EQ(sense[0], 0x70);
    EXPECT_EQ(sense[2], 0x05);   // illegal request
    EXPECT_EQ(sense[12], 0x24);  // invalid field in CDB
    EXPECT_EQ(out.substr(0, 24), "Sense Info: 70 00 05 00 ");
}

class SptiSrbAdapterTest : public SptiTest {
    void configure(sim::BridgeConfig& c) override { c.srb_type = 1; }
};

TEST_F(SptiSrbAdapterTest, StorageRequestBlockAdapterGetsNothing)
{
    uint8_t buf[4];
    // The adapter type is checked before anything is sent, and the refusal is reported as -1
    // rather than as a system error code.
    EXPECT_EQ(read_flash(buf, 4), -1);
    EXPECT_TRUE(transcript().empty());
    ASSERT_EQ(log_lines().size(), 1u);
    EXPECT_NE(log_lines()[0].find(") SRB_TYPE_STORAGE_REQUEST_BLOCK not support.\n"), std::string::npos);
}

class SptiOddMaskTest : public SptiTest {
    // 5 is binary 101, which is not one less than a power of two, so it describes no valid
    // alignment.
    void configure(sim::BridgeConfig& c) override { c.alignment_mask = 5; }
};

TEST_F(SptiOddMaskTest, UnknownAlignmentMaskFailsTheQueryAndSendsNothing)
{
    uint8_t buf[4];
    EXPECT_EQ(querydHandleDeviceProperty(dev), static_cast<int32_t>(platform::kErrorNotSupported));
    // A failed property query reaches the caller of the transport as plain 1; the actual error
    // code is returned only by the query function itself.
    EXPECT_EQ(read_flash(buf, 4), 1);
    EXPECT_TRUE(transcript().empty());
    EXPECT_FALSE(dev.d_func()->props_queried);
    // Two lines because the failure is not cached: the direct call fails once, and the read then
    // asks again and fails again.
    EXPECT_EQ(log_count("[CRITICAL]querydHandleDeviceProperty("), 2u);
}

TEST_F(SptiTest, AdapterPropertiesAreAskedOncePerHandleAndAgainAfterAFailure)
{
    CountingBackend counting(*backend);
    platform::set_backend(&counting);
    uint8_t buf[4];

    counting.fail_with = platform::kErrorIoDevice;
    EXPECT_EQ(read_flash(buf, 4), 1);
    // The failed query stops the read before any command goes out.
    EXPECT_EQ(counting.commands, 0);
    EXPECT_EQ(log_count(") Error(0x45d) " + testutil::system_text(1117)), 1u);

    counting.fail_with = 0;
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(read_flash(buf, 4), 0);
    // One failed query plus one successful one; the second and third reads are served from the
    // cache in the handle.
    EXPECT_EQ(counting.queries, 2);
    EXPECT_TRUE(dev.d_func()->props_queried);
    EXPECT_EQ(dev.d_func()->alignment, 1u);
    EXPECT_TRUE(dev.d_func()->srb_type_valid);
    EXPECT_TRUE(dev.d_func()->queueing_valid);

    // A copy of the handle carries the cache along: no new query.
    dHandle copy;
    copy = dev;
    EXPECT_EQ(copy.d_func()->fd, dev.d_func()->fd);
    EXPECT_EQ(read_flash(buf, 4), 0);
    // Even an explicit query returns success from the copied cache without asking the adapter.
    EXPECT_EQ(querydHandleDeviceProperty(copy), 0);
    EXPECT_EQ(counting.queries, 2);
    // The counting backend is about to go out of scope, so the simulated one must be back in
    // place; the checks above are all EXPECT so that this line is reached.
    platform::set_backend(backend.get());
}

TEST_F(SptiTest, InquiryAsksForThirtySixBytes)
{
    uint8_t inq[36] = {};
    ASSERT_EQ(InquiryProperty(dev, inq, 10), 0);
    auto t = transcript();
    ASSERT_EQ(t.size(), 1u);
    EXPECT_EQ(t[0].cdb_length, 12);
    const uint8_t cdb[12] = {SCSI_INQUIRY, 0, 0, 0, INQUIRY_LENGTH, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_TRUE(std::equal(cdb, cdb + 12, t[0].cdb.begin()));
    EXPECT_EQ(t[0].length, 36u);
    EXPECT_EQ(t[0].direction, SPTI_DATA_IN);
    // The revision fills bytes 32 to 35, the very end of the reply, so asking for fewer than 36
    // bytes would cut it off.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 32), 4), "2.01");
    EXPECT_EQ(std::string(reinterpret_cast<char*>(inq + 8), 8), "SIMBRDG ");

    bridge->add_fault(sim::Fault::status_once(SCSI_INQUIRY, -1, 8));
    // Swallows the sense dump that the failing status prints.
    testutil::StreamCapture quiet;
    EXPECT_EQ(InquiryProperty(dev, inq, 10), 8);
    quiet.take();
    // This line comes on top of the transport's own error line and names the failing caller.
    EXPECT_EQ(log_count("[CRITICAL]InquiryProperty("), 1u);
    EXPECT_EQ(log_count(") Inquiry failed.(8)\n"), 1u);
}

TEST_F(SptiTest, ClosedOrVanishedDeviceFailsWithTheSystemError)
{
    uint8_t buf[4];
    // This read fills the property cache. The next one therefore fails in the command itself and
    // returns 1167; a failed property query would have given 1 instead.
    ASSERT_EQ(read_flash(buf, 4), 0);
    backend->remove_bridge(bridge_id);
    EXPECT_EQ(read_flash(buf, 4), 1167);
    EXPECT_EQ(log_count(") Error(0x48f) The device is not connected."), 1u);

    dHandle never_opened;
    EXPECT_EQ(querydHandleDeviceProperty(never_opened), 6);
    EXPECT_TRUE(never_opened.is_invalid());
}

TEST_F(SptiTest, MalformedRequestsFailCleanly)
{
    uint8_t block[17];
    vendor_block(block, VND_READ, SUB_FLASH_ID, 0, 4);
    uint8_t buf[4] = {};

    block[0] = 0;  // no CDB
    EXPECT_EQ(scsi_pass_through(dev, block, buf, 4, SPTI_DATA_IN, 10, 0, nullptr), 87);
    EXPECT_EQ(log_count(") Error(0x57) " + testutil::system_text(87)), 1u);

    block[0] = 200;  // longer than a command block holds: the 16 bytes there are sent
    EXPECT_EQ(scsi_pass_through(dev, block, buf, 4, SPTI_DATA_IN, 10, 0, nullptr), 0);
    EXPECT_EQ(transcript().back().cdb_length, 16);

    // A length without a buffer: the buffered form moves zeros, the direct form is refused.
    block[0] = 16;
    EXPECT_EQ(scsi_pass_through(dev, block, nullptr, 4, SPTI_DATA_IN, 10, 0, nullptr), 0);
    vendor_block(block, VND_READ, SUB_READ_DATA, kFlashRead, 8192);
    EXPECT_EQ(scsi_pass_through(dev, block, nullptr, 8192, SPTI_DATA_IN, 10, 0, nullptr), 87);
}
