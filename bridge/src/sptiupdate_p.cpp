#include "sptiupdate_p.h"

#include <algorithm>
#include <cstring>
#include <fstream>

#include "bridge/dhandle.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/logger.h"

namespace {

// Opens an image file read-only; the UTF-8 path becomes the platform's own form.
std::ifstream open_image(const std::string& path)
{
    return std::ifstream(path_from_utf8(path), std::ios::in | std::ios::binary);
}

// A segment from header fields; a flash range that would run past the 32-bit address
// space is refused instead of wrapping round to the start of the flash.
WriteSegment make_segment(uint32_t file_offset, uint32_t flash_addr, uint64_t length, bool forward)
{
    // The first test keeps the cast below lossless: a length of 0x100000000 at address 0 would
    // pass the second test and then be cut to 0. A range may end exactly at the top, so address
    // 0xFFFFF000 with length 0x1000 is accepted and with 0x1001 refused.
    if (length > 0xFFFFFFFFull || uint64_t(flash_addr) + length > 0x100000000ull)
        throw Failure(-1, format_text("Write region out of range. addr = 0x %08x, len = 0x %llx", flash_addr,
                                      static_cast<unsigned long long>(length)));
    return WriteSegment{file_offset, flash_addr, static_cast<uint32_t>(length), forward};
}

}  // namespace

SptiUpdate_p::SptiUpdate_p() = default;
SptiUpdate_p::~SptiUpdate_p() = default;

int32_t SptiUpdate_p::get_fw_max_bufSize(dHandle& dev, uint32_t* size)
{
    // Starting from 0, a failed query leaves the clamp's smallest size.
    uint32_t reported = 0;
    // The base class name is needed because this method hides the inherited one; an unqualified
    // call would recurse.
    const int32_t r = SptiUsb_p::get_fw_max_bufSize(dev, &reported);
    if (size)
        *size = reported;
    return r;
}

BRIDGEMP_LOG_SOURCE(kWriteBinSource, "SptiUpdate_p::write_bin");
int32_t SptiUpdate_p::write_bin(dHandle& dev, const std::string& path, const WritePlan& plan,
                                const ProgressCallback& progress)
{
    return catch_failure({kWriteBinSource, LOG_CRITICAL, "Fail. "}, [&] {
        uint32_t maxbuf = 0;
        get_fw_max_bufSize(dev, &maxbuf);
        std::vector<uint8_t> chunk(maxbuf);
        std::vector<uint8_t> readback(maxbuf);

        std::ifstream file = open_image(path);
        if (!file.is_open())
            throw Failure(-1, format_text("Unable to open binfile for read. bin = %s", path.c_str()));

        for (const WriteSegment& seg : plan) {
            // 64-bit positions: a segment end may lie past 4 GiB in a damaged header.
            uint64_t p = seg.file_offset;
            uint64_t a = seg.flash_addr;
            if (!seg.forward) {
                p += seg.length;
                a += seg.length;
            }
            uint32_t left = seg.length;
            while (left != 0) {
                const uint32_t n = std::min(left, maxbuf);
                if (!seg.forward) {
                    p -= n;
                    a -= n;
                }
                file.seekg(static_cast<std::streamoff>(p));
                file.read(reinterpret_cast<char*>(chunk.data()), n);
                if (!file.good())
                    throw Failure(-1, format_text("binfile read error. %s", path.c_str()));
                LOG_AT(LOG_DEBUG, kWriteBinSource, "Write addr = 0x %08x, len = 0x %x  (maxbuf = 0x %x)",
                       static_cast<uint32_t>(a), n, maxbuf);
                if (update_write_ex(dev, static_cast<uint32_t>(a), chunk.data(), n, maxbuf, WRITE_ATTEMPTS, readback) !=
                    0)
                    throw Failure(-1, "Exceed write retry times.");
                progress(static_cast<int32_t>(n));
                if (seg.forward) {
                    p += n;
                    a += n;
                }
                left -= n;
            }
        }
        return 0;
    });
}

int32_t SptiUpdate_p::write_bin(dHandle& dev, const std::string& path, uint32_t flash_addr,
                                const ProgressCallback& progress)
{
    int64_t size = 0;
    {
        std::ifstream file = open_image(path);
        if (file.is_open() && file.seekg(0, std::ios::end))
            size = static_cast<int64_t>(file.tellg());
    }
    // An unreadable file goes on with an empty plan's size; the plan run reports it.
    WritePlan plan;
    const int32_t r = catch_failure({kWriteBinSource, LOG_CRITICAL, "Fail. "}, [&] {
        plan.push_back(make_segment(0, flash_addr, static_cast<uint64_t>(std::max<int64_t>(size, 0)), true));
        return 0;
    });
    return r != 0 ? r : write_bin(dev, path, plan, progress);
}

int32_t SptiUpdate_p::write_bin(dHandle& dev, const std::string& path, const ProgressCallback& progress, ImageForm form)
{
    WritePlan plan;
    const int32_t r = catch_failure({kWriteBinSource, LOG_CRITICAL, "Fail. "}, [&] {
        if (form == ImageForm::Led) {
            ledheader64 header{};
            const int32_t r = get_header_from_bin(path, header);
            if (r != 0)
                throw Failure(-1, format_text("Get ledheader64 fail. %d", r));
            const uint64_t length = uint64_t(header.length_a) + header.length_b;
            plan.push_back(make_segment(0, header.flash_addr, length, false));
        } else {
            fwsig header{};
            const int32_t r = get_header_from_bin(path, header, fw_checkCRC32);
            if (r != 0)
                throw Failure(-1, format_text("Get fwsig fail. %d", r));
            for (const fw_region& region : header.region)
                plan.push_back(make_segment(region.file_offset, region.flash_addr, region.length, false));
        }
        return 0;
    });
    return r != 0 ? r : write_bin(dev, path, plan, progress);
}

int32_t SptiUpdate_p::update_write_ex(dHandle& dev, uint32_t addr, const uint8_t* data, uint32_t len, uint32_t maxbuf,
                                      int attempts)
{
    std::vector<uint8_t> readback(std::max(len, maxbuf));
    return update_write_ex(dev, addr, data, len, maxbuf, attempts, readback);
}

BRIDGEMP_LOG_SOURCE(kUpdateWriteExSource, "SptiUpdate_p::update_write_ex");
int32_t SptiUpdate_p::update_write_ex(dHandle& dev, uint32_t addr, const uint8_t* data, uint32_t len, uint32_t maxbuf,
                                      int attempts, std::vector<uint8_t>& readback)
{
    // A write or read-back failure ends at once; only a content mismatch is written again.
    constexpr int32_t MISMATCH = -1;
    addr |= FLASH_WINDOW_BIT;
    if (readback.size() < len)
        readback.resize(len);
    return retry(
        attempts,
        [&](int attempt) {
            int32_t r = write_pages(dev, addr, data, len, maxbuf);
            if (r != 0) {
                LOG_AT(LOG_CRITICAL, kUpdateWriteExSource, "Write flash page error(%d)!", r);
                return r;
            }
            r = read_data(dev, addr, readback.data(), len);
            if (r != 0) {
                LOG_AT(LOG_CRITICAL, kUpdateWriteExSource, "Readback flash page error(%d)!", r);
                return r;
            }
            if (std::memcmp(readback.data(), data, len) == 0)
                return 0;
            LOG_AT(LOG_CRITICAL, kUpdateWriteExSource, "Compare fail. Retry: %d, addr = 0x %08x", attempt, addr);
            return MISMATCH;
        },
        [&](int32_t result, int) { return result == MISMATCH; });
}

BRIDGEMP_LOG_SOURCE(kWritePgSource, "SptiUpdate_p::write_pg");
int32_t SptiUpdate_p::write_pg(dHandle& dev, const uint8_t* pg, uint32_t len)
{
    return catch_failure(kWritePgSource, [&] {
        if (len > PG_PAGE_SIZE)
            throw Failure(-1, format_text("Invalid pg length. %u", len));
        if (len != 0 && pg == nullptr)
            throw Failure(-1, "Invalid pg buffer.");
        std::vector<uint8_t> page(CONF_PAGE_SIZE);
        int32_t r = read_data(dev, CONF_PAGE_ADDR, page.data(), CONF_PAGE_SIZE);
        if (r != 0)
            throw Failure(r, format_text("Read conf page error. %d", r));
        std::vector<uint8_t> copy = page;
        if (len != 0)
            std::memcpy(copy.data() + PG_OFFSET, pg, len);
        r = write_pages(dev, CONF_PAGE_ADDR, copy.data(), CONF_PAGE_SIZE, FLASH_PAGE_SIZE);
        if (r != 0)
            throw Failure(r, format_text("Write conf page error. %d", r));
        r = read_data(dev, CONF_PAGE_ADDR, page.data(), CONF_PAGE_SIZE);
        if (r != 0)
            throw Failure(r, format_text("Read conf page back error. %d", r));
        const int c = std::memcmp(page.data(), copy.data(), CONF_PAGE_SIZE);
        if (c != 0) {
            const int sign = c < 0 ? -1 : 1;
            throw Failure(sign, format_text("Compare fail. %d", sign));
        }
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kReadPgPartSource, "SptiUpdate_p::read_pg_part");
int32_t SptiUpdate_p::read_pg_part(dHandle& dev, uint8_t* dst, uint32_t len)
{
    if (len > PG_PAGE_SIZE || (len != 0 && dst == nullptr)) {
        LOG_AT(LOG_CRITICAL, kReadPgPartSource, "Invalid pg length. %u", len);
        return -1;
    }
    std::vector<uint8_t> page(CONF_PAGE_SIZE);
    const int32_t r = read_data(dev, CONF_PAGE_ADDR, page.data(), CONF_PAGE_SIZE);
    if (r != 0) {
        LOG_AT(LOG_CRITICAL, kReadPgPartSource, "Read conf page error. %d", r);
        return r;
    }
    if (len != 0)
        std::memcpy(dst, page.data() + PG_OFFSET, len);
    return 0;
}

BRIDGEMP_LOG_SOURCE(kReadConfPageSource, "SptiUpdate_p::read_conf_page");
int32_t SptiUpdate_p::read_conf_page(dHandle& dev, uint8_t* dst, uint32_t len)
{
    if (len > CONF_PAGE_SIZE || (len != 0 && dst == nullptr)) {
        LOG_AT(LOG_CRITICAL, kReadConfPageSource, "Invalid conf page length. %u", len);
        return -1;
    }
    if (len == 0)
        return 0;
    const int32_t r = read_data(dev, CONF_PAGE_ADDR, dst, len);
    if (r != 0)
        LOG_AT(LOG_CRITICAL, kReadConfPageSource, "Read conf page error. %d", r);
    return r;
}

BRIDGEMP_LOG_SOURCE(kChangeBootToSource, "SptiUpdate_p::change_boot_to");
int32_t SptiUpdate_p::change_boot_to(dHandle& dev, uint32_t target, const std::string& path)
{
    fwsig header{};
    if (target == BOOT_NORMAL || target == BOOT_GOLDEN) {
        const int32_t r = get_header_from_bin(path, header);
        if (r != 0) {
            LOG_AT(LOG_CRITICAL, kChangeBootToSource, "Get bin fwsig failed.");
            return r;
        }
        if (get_bin_boot(header) != target) {
            LOG_AT(LOG_CRITICAL, kChangeBootToSource, "Target boot and bin boot mismatches.");
            return -1;
        }
    } else {
        // Any other target asks for the ROM loader: the tag makes write_fwsig send the
        // ROM-start request instead of writing flash.
        header.signature = ROM_BOOT_TAG;
    }
    return write_fwsig(dev, reinterpret_cast<const uint8_t*>(&header), sizeof header);
}

BRIDGEMP_LOG_SOURCE(kReadRiscDummy14Source, "SptiUpdate_p::read_risc_dummy14");
int32_t SptiUpdate_p::read_risc_dummy14(dHandle& dev, uint8_t* force_usb2)
{
    uint8_t reg[4] = {};
    const int32_t r = read_reg(dev, MiscOffset{MISC_REG_RISC_DUMMY14}, reg, sizeof reg);
    if (r != 0) {
        LOG_AT(LOG_CRITICAL, kReadRiscDummy14Source, "read risc dummy14 failed");
        return r;
    }
    if (force_usb2)
        *force_usb2 = reg[0] & 0x01;
    return 0;
}

BRIDGEMP_LOG_SOURCE(kWriteRiscDummy14Source, "SptiUpdate_p::write_risc_dummy14");
int32_t SptiUpdate_p::write_risc_dummy14(dHandle& dev, uint8_t selector, uint8_t value)
{
    uint8_t reg[4] = {};
    int32_t r = read_reg(dev, MiscOffset{MISC_REG_RISC_DUMMY14}, reg, sizeof reg);
    if (r != 0) {
        LOG_AT(LOG_CRITICAL, kWriteRiscDummy14Source, "read risc dummy14 failed");
        return r;
    }
    uint8_t& b = reg[0];
    switch (selector) {
    case 0:  // force USB 2 on the next restart
        b = static_cast<uint8_t>((b & 0xFE) | (value & 0x01));
        break;
    case 1:
        b = static_cast<uint8_t>((b & 0xF9) | ((value & 0x03) << 1));
        break;
    case 3:
        b = static_cast<uint8_t>((b & 0xC7) | ((value & 0x07) << 3));
        break;
    case 6:  // force disk
        b = static_cast<uint8_t>((b & 0xBF) | ((value & 0x01) << 6));
        break;
    default:
        break;  // unknown selector: the register is written back as read
    }
    r = write_reg(dev, MISC_REG_RISC_DUMMY14, reg, sizeof reg);
    if (r != 0) {
        LOG_AT(LOG_CRITICAL, kWriteRiscDummy14Source, "write risc dummy14 failed");
        return r;
    }
    return 0;
}

BRIDGEMP_LOG_SOURCE(kFwRestartSource, "SptiUpdate_p::fw_restart");
int32_t SptiUpdate_p::fw_restart(dHandle& dev, uint8_t force_usb2, uint8_t kind)
{
    return catch_failure(kFwRestartSource, [&] {
        const int32_t forced = write_risc_dummy14(dev, 0, force_usb2 & 0x01);
        if (forced != 0)
            throw Failure(forced, format_text("Force USB2 failed. %d", forced));
        const uint8_t data = 0;
        const int32_t r = write_flash(dev, vnd_cmd(SUB_RESTART, 0, kind), 1, &data, timeout, nullptr);
        // The bridge leaves the bus now and comes back as a new device; the handle is
        // of no further use whatever the request returned.
        dev.close();
        return r;
    });
}
