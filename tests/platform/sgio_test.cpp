// The SCSI request as it reaches the SG_IO ioctl, and how its answer maps back.
#include "linux_backend.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>
#include <fcntl.h>
#include <scsi/sg.h>
#include <unistd.h>

namespace {

struct Seen {
    int calls = 0;
    int fd = -1;
    unsigned long request = 0;
    sg_io_hdr_t hdr;
    std::vector<uint8_t> cdb;
    std::vector<uint8_t> data;  // the data buffer's bytes as the request carried them
};

// A backend whose ioctl records the request and answers as `answer` says.
struct Fixture {
    Seen seen;
    std::function<int(sg_io_hdr_t*)> answer = [](sg_io_hdr_t*) { return 0; };
    platform::LinuxBackend backend{[this] {
        platform::LinuxOptions o;
        o.ioctl = [this](int fd, unsigned long request, void* arg) {
            ++seen.calls;
            seen.fd = fd;
            seen.request = request;
            auto* hdr = static_cast<sg_io_hdr_t*>(arg);
            seen.hdr = *hdr;
            seen.cdb.assign(hdr->cmdp, hdr->cmdp + hdr->cmd_len);
            if (hdr->dxferp)
                seen.data.assign(static_cast<uint8_t*>(hdr->dxferp),
                                 static_cast<uint8_t*>(hdr->dxferp) + hdr->dxfer_len);
            return answer(hdr);
        };
        return o;
    }()};
};

TEST(SgIo, RequestCarriesCdbDirectionLengthTimeoutAndSenseBuffer)
{
    struct Case {
        uint8_t direction;
        uint32_t length;
        uint32_t timeout_s;
        int sg_direction;
        unsigned int timeout_ms;
    } cases[] = {
        {platform::kDataIn, 36, 5, SG_DXFER_FROM_DEV, 5000},
        {platform::kDataOut, 4096, 20, SG_DXFER_TO_DEV, 20000},
        {platform::kNoData, 0, 1, SG_DXFER_NONE, 1000},
        {platform::kDataIn, 0, 1, SG_DXFER_NONE, 1000},
        {platform::kDataOut, 512, 5000000, SG_DXFER_TO_DEV, 4294967295u},  // ms saturate
    };
    for (const Case& c : cases) {
        Fixture f;
        const uint8_t cdb[12] = {0x12, 0, 0, 0, 36, 0, 0, 0, 0, 0, 0, 0x5A};
        std::vector<uint8_t> data(c.length + 1, 0xEE);
        platform::ScsiCommand cmd;
        cmd.cdb = cdb;
        cmd.cdb_length = sizeof cdb;
        cmd.direction = c.direction;
        cmd.data = data.data();
        cmd.length = c.length;
        cmd.timeout_s = c.timeout_s;
        platform::ScsiOutcome out;
        ASSERT_EQ(f.backend.execute_scsi(42, cmd, &out), 0u);
        ASSERT_EQ(f.seen.calls, 1);
        EXPECT_EQ(f.seen.fd, 42);
        EXPECT_EQ(f.seen.request, static_cast<unsigned long>(SG_IO));
        EXPECT_EQ(f.seen.hdr.interface_id, 'S');
        EXPECT_EQ(f.seen.cdb, std::vector<uint8_t>(cdb, cdb + sizeof cdb));
        EXPECT_EQ(f.seen.hdr.dxfer_direction, c.sg_direction);
        EXPECT_EQ(f.seen.hdr.timeout, c.timeout_ms);
        EXPECT_EQ(f.seen.hdr.mx_sb_len, 32);
        EXPECT_NE(f.seen.hdr.sbp, nullptr);
        if (c.sg_direction == SG_DXFER_NONE) {
            EXPECT_EQ(f.seen.hdr.dxfer_len, 0u);
        } else {
            EXPECT_EQ(f.seen.hdr.dxfer_len, c.length);
            EXPECT_EQ(reinterpret_cast<uintptr_t>(f.seen.hdr.dxferp) % 4096, 0u);
            EXPECT_EQ(f.seen.data, std::vector<uint8_t>(data.begin(), data.begin() + c.length));
        }
    }
}

// The kernel gets the data in a buffer that starts on a page, whatever the caller's
// alignment: a buffer split at a page boundary into pieces that are not whole
// SuperSpeed packets is refused by a host controller that needs whole packets, and
// usb-storage resets the device for it. Data-out carries the caller's bytes; data-in
// comes back into the caller's buffer, only as far as the device sent.
TEST(SgIo, DataGoesThroughAPageAlignedBufferAndBackIntoTheCallers)
{
    struct Case {
        size_t offset;  // of the caller's buffer from a page start
        uint8_t direction;
    } cases[] = {
        {0, platform::kDataIn},   {0, platform::kDataOut},   {16, platform::kDataIn},   {16, platform::kDataOut},
        {512, platform::kDataIn}, {512, platform::kDataOut}, {3584, platform::kDataIn}, {3584, platform::kDataOut},
    };
    constexpr uint32_t kLength = 4096, kResid = 100;
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.offset) + (c.direction == platform::kDataIn ? " in" : " out"));
        Fixture f;
        f.answer = [](sg_io_hdr_t* hdr) {
            if (hdr->dxfer_direction == SG_DXFER_FROM_DEV) {
                for (uint32_t i = 0; i < hdr->dxfer_len - kResid; ++i)
                    static_cast<uint8_t*>(hdr->dxferp)[i] = static_cast<uint8_t>(i * 7 + 1);
                hdr->resid = kResid;
            }
            return 0;
        };
        alignas(4096) static uint8_t pages[3 * 4096];
        uint8_t* data = pages + c.offset;
        for (uint32_t i = 0; i < kLength; ++i)
            data[i] = static_cast<uint8_t>(i * 13 + 5);
        const std::vector<uint8_t> before(data, data + kLength);
        const uint8_t cdb[10] = {0x28, 0, 0, 0, 0, 0, 0, 0, 8, 0};
        platform::ScsiCommand cmd{cdb, sizeof cdb, c.direction, data, kLength, 5};
        platform::ScsiOutcome out;
        ASSERT_EQ(f.backend.execute_scsi(3, cmd, &out), 0u);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(f.seen.hdr.dxferp) % 4096, 0u);
        EXPECT_EQ(f.seen.hdr.dxfer_len, kLength);
        if (c.direction == platform::kDataOut) {
            EXPECT_EQ(f.seen.data, before);
            EXPECT_EQ(std::vector<uint8_t>(data, data + kLength), before) << "the caller's data is left as it was";
            continue;
        }
        EXPECT_EQ(out.transferred, kLength - kResid);
        for (uint32_t i = 0; i < kLength - kResid; ++i)
            ASSERT_EQ(data[i], static_cast<uint8_t>(i * 7 + 1)) << "byte " << i;
        EXPECT_EQ(std::vector<uint8_t>(data + kLength - kResid, data + kLength),
                  std::vector<uint8_t>(before.end() - kResid, before.end()))
            << "bytes the device did not send stay as they were";
    }
}

TEST(SgIo, AnswerMapsToStatusSenseAndTransferredBytes)
{
    Fixture f;
    f.answer = [](sg_io_hdr_t* hdr) {
        hdr->status = 0x02;         // check condition
        hdr->driver_status = 0x08;  // sense valid: no failure of its own
        const uint8_t sense[18] = {0x70, 0, 0x05, 0, 0, 0, 0, 10, 0, 0, 0, 0, 0x24, 0x00};
        std::memcpy(hdr->sbp, sense, sizeof sense);
        hdr->sb_len_wr = sizeof sense;
        hdr->resid = 6;
        std::memset(hdr->dxferp, 0xAB, hdr->dxfer_len - 6);
        return 0;
    };
    uint8_t cdb[6] = {0x03, 0, 0, 0, 18, 0};
    uint8_t data[18] = {};
    platform::ScsiCommand cmd{cdb, 6, platform::kDataIn, data, sizeof data, 3};
    platform::ScsiOutcome out;
    ASSERT_EQ(f.backend.execute_scsi(7, cmd, &out), 0u);
    EXPECT_EQ(out.status, 0x02);
    EXPECT_EQ(out.sense_length, 18);
    EXPECT_EQ(out.sense[0], 0x70);
    EXPECT_EQ(out.sense[2], 0x05);
    EXPECT_EQ(out.sense[12], 0x24);
    EXPECT_EQ(out.transferred, 12u);
    EXPECT_EQ(data[11], 0xAB);
    EXPECT_EQ(data[12], 0x00);
}

TEST(SgIo, FailuresMapToSystemErrors)
{
    // A row with rc -1 is judged by errno. With rc 0 the host and driver status decide, and each
    // of those rows sets at most one of them, so the expected code can be traced to one field.
    struct Case {
        int rc;
        int err;
        uint16_t host;
        uint16_t driver;
        uint32_t expected;
    } cases[] = {
        {-1, EIO, 0, 0, platform::kErrorIoDevice},
        {-1, ENODEV, 0, 0, platform::kErrorDeviceNotConnected},
        {-1, EACCES, 0, 0, platform::kErrorAccessDenied},
        {-1, EINVAL, 0, 0, platform::kErrorInvalidParameter},
        {0, 0, 0x01, 0, platform::kErrorDeviceNotConnected},  // no connect
        {0, 0, 0x03, 0, platform::kErrorSemTimeout},          // timed out in the adapter
        {0, 0, 0x07, 0, platform::kErrorGenFailure},          // adapter error: the retried kind
        {0, 0, 0x02, 0, platform::kErrorBusy},                // bus busy
        {0, 0, 0, 0x06, platform::kErrorSemTimeout},          // driver timeout
        {0, 0, 0, 0x04, platform::kErrorIoDevice},            // driver error
        {0, 0, 0, 0x08, 0},                                   // sense flag only
    };
    for (const Case& c : cases) {
        Fixture f;
        f.answer = [&c](sg_io_hdr_t* hdr) {
            hdr->host_status = c.host;
            hdr->driver_status = c.driver;
            errno = c.err;
            return c.rc;
        };
        uint8_t cdb[6] = {0x00, 0, 0, 0, 0, 0};
        platform::ScsiCommand cmd{cdb, 6, platform::kNoData, nullptr, 0, 1};
        platform::ScsiOutcome out;
        // EXPECT rather than ASSERT, so that one wrong row does not hide the rows after it.
        EXPECT_EQ(f.backend.execute_scsi(9, cmd, &out), c.expected)
            << "rc " << c.rc << " errno " << c.err << " host " << c.host << " driver " << c.driver;
    }
}

TEST(SgIo, BadRequestsNeverReachTheDevice)
{
    Fixture f;
    uint8_t cdb[16] = {};
    uint8_t data[4];
    platform::ScsiOutcome out;
    // Lengths 5 and 17 are refused, while 6 and 12 pass in the tests above. With 17 the command
    // would also run past the 16-byte array.
    EXPECT_EQ(f.backend.execute_scsi(9, {cdb, 5, platform::kNoData, nullptr, 0, 1}, &out),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(f.backend.execute_scsi(9, {cdb, 17, platform::kNoData, nullptr, 0, 1}, &out),
              platform::kErrorInvalidParameter);
    // Four bytes are asked for with no buffer to put them in.
    EXPECT_EQ(f.backend.execute_scsi(9, {cdb, 6, platform::kDataIn, nullptr, 4, 1}, &out),
              platform::kErrorInvalidParameter);
    // The direction 7 is none of the known ones; buffer and length are in order, so only the
    // direction can be the reason.
    EXPECT_EQ(f.backend.execute_scsi(9, {cdb, 6, 7, data, 4, 1}, &out), platform::kErrorInvalidParameter);
    // The command is the valid one from the failure table, which leaves the handle as the only
    // cause.
    EXPECT_EQ(f.backend.execute_scsi(platform::kInvalidHandle, {cdb, 6, platform::kNoData, nullptr, 0, 1}, &out),
              platform::kErrorInvalidHandle);
    // One count for all five requests: the checks come before the ioctl, not after it.
    EXPECT_EQ(f.seen.calls, 0);
}

TEST(SgIo, OpenAndPropertiesOfPlainFiles)
{
    platform::LinuxBackend backend;
    platform::Handle h = 0;
    EXPECT_EQ(backend.open_device("/nonexistent/bridgemp-device", &h), platform::kErrorFileNotFound);
    // A failed open must leave the invalid handle behind, not the value h had before.
    EXPECT_EQ(h, platform::kInvalidHandle);
    EXPECT_EQ(backend.open_device("", &h), platform::kErrorFileNotFound);

    // /dev/null opens, but it is no storage device: its adapter cannot be described.
    ASSERT_EQ(backend.open_device("/dev/null", &h), 0u);
    EXPECT_GT(h, 0);
    platform::AdapterProperties props;
    EXPECT_NE(backend.adapter_properties(h, &props), 0u);
    EXPECT_EQ(backend.close_device(h), 0u);
    // Closing twice is reported as an error, so the second close does not pass silently.
    EXPECT_EQ(backend.close_device(h), platform::kErrorInvalidHandle);
}

}  // namespace

namespace {

// Each row is checked both ways, number to name and back. Disk letters count a to z, then aa: 26
// one-letter and 676 two-letter names cover 0 to 701, so 702 is the first with three letters.
TEST(LinuxDrivePath, FormsAndParsesTheKernelsNames)
{
    platform::LinuxBackend backend;
    struct Case {
        int32_t type;
        int32_t number;
        const char* path;
    } cases[] = {
        {platform::kDeviceTypeDisk, 0, "/dev/sda"},    {platform::kDeviceTypeDisk, 1, "/dev/sdb"},
        {platform::kDeviceTypeDisk, 25, "/dev/sdz"},   {platform::kDeviceTypeDisk, 26, "/dev/sdaa"},
        {platform::kDeviceTypeDisk, 701, "/dev/sdzz"}, {platform::kDeviceTypeDisk, 702, "/dev/sdaaa"},
        {platform::kDeviceTypeCdrom, 0, "/dev/sr0"},   {platform::kDeviceTypeCdrom, 12, "/dev/sr12"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(backend.drive_path(c.type, c.number), c.path);
        int32_t type = 0;
        EXPECT_EQ(backend.parse_drive_path(c.path, &type), c.number) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
    // An unknown type or a negative number gives an empty path instead of a made-up name.
    EXPECT_EQ(backend.drive_path(3, 1), "");
    EXPECT_EQ(backend.drive_path(platform::kDeviceTypeDisk, -1), "");
    // Only whole-drive names in the exact kernel form count: no partition, no leading zero, no
    // missing letter or digit, no capitals. The long run of letters would stand for a number that
    // does not fit in int32_t.
    for (const char* other : {"/dev/sdb1", "/dev/sr01", "/dev/sr", "/dev/sd", "/dev/nvme0n1", "/dev/loop0",
                              "\\\\.\\PHYSICALDRIVE1", "sdb", "/dev/sdB", "/dev/sdaaaaaaaaaaaa"}) {
        // Starting at 99 shows that a refused path also resets the type to 0.
        int32_t type = 99;
        EXPECT_EQ(backend.parse_drive_path(other, &type), -1) << other;
        EXPECT_EQ(type, 0) << other;
    }
}

}  // namespace
