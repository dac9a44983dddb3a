#include "bridge/sptiusb.h"

#include <chrono>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <random>
#include <string>

#include "protocol/bytes.h"
#include "bridge/dhandle.h"
#include "bridge/fwimage.h"
#include "bridge/logger.h"
#include "bridge/spti.h"
#include "sptiusb_p.h"

namespace {

// The 20-byte version block of the running firmware. A firmware that does not answer
// leaves the block zeroed (the command is sent with the ignore-result flag).
int32_t read_version_block(SptiUsb_p* d, dHandle& dev, fw_version* version)
{
    uint8_t block[FW_VERSION_LENGTH] = {};
    const int32_t rc = d->read_flash(dev, vnd_cmd(SUB_FW_VERSION), sizeof(block), block, d->timeout, 1, nullptr);
    if (rc != 0)
        return rc;
    // The bytes are copied as they came, so the layout of fw_version has to match the block the
    // device sends. The pointer is not tested; the callers here pass a local variable.
    std::memcpy(version, block, sizeof(block));
    return 0;
}

// Cuts the spaces at the end of a fixed-width inquiry field first and then everything from the
// first zero byte on. A field made only of spaces gives an empty string, and leading spaces are
// kept.
std::string trim_field(const uint8_t* p, size_t n)
{
    std::string s(reinterpret_cast<const char*>(p), n);
    const size_t last = s.find_last_not_of(' ');
    s.erase(last == std::string::npos ? 0 : last + 1);
    const size_t zero = s.find('\0');
    if (zero != std::string::npos)
        s.erase(zero);
    return s;
}

// The date number in decimal, left-padded with "0" to at least eight characters.
std::string padded_date(int32_t date)
{
    std::string d = std::to_string(date);
    if (d.size() < 8)
        d.insert(0, 8 - d.size(), '0');
    return d;
}

}  // namespace

const char* bootmode_text(uint32_t mode)
{
    switch (mode) {
    case 0:
        return "Unknown";
    case 2:
        return "Flash";
    case 3:
        return "Golden";
    default:
        return "Rom";
    }
}

const char* usb_speed_text(uint32_t speed)
{
    static const char* const TEXTS[] = {"UNKNOWN",  "1.5 Mbps", "12 Mbps", "480 Mbps",
                                        "Variable", "5 Gbps",   "10 Gbps", "20 Gbps"};
    return speed < 8 ? TEXTS[speed] : TEXTS[0];
}

SptiUsb::SptiUsb() : d_ptr(new SptiUsb_p) {}

SptiUsb::~SptiUsb() { delete d_ptr; }

BRIDGEMP_LOG_SOURCE(kGetDeviceStrSource, "SptiUsb::get_device_str");
int32_t SptiUsb::get_device_str(dHandle& dev, std::string* name)
{
    uint8_t inquiry[INQUIRY_LENGTH] = {};
    const int32_t rc = InquiryProperty(dev, inquiry, INQUIRY_TIMEOUT_S);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kGetDeviceStrSource, "Inquiry device failed.");
        return rc;
    }
    const std::string vendor = trim_field(inquiry + INQUIRY_VENDOR_OFFSET, INQUIRY_VENDOR_LENGTH);
    const std::string product = trim_field(inquiry + INQUIRY_PRODUCT_OFFSET, INQUIRY_PRODUCT_LENGTH);
    if (name) {
        name->clear();
        *name = vendor + " " + product;
    }
    LOG_AT(LOG_INFO, kGetDeviceStrSource, "Vendor ID = %s, Product ID = %s, Device Name = %s", vendor.c_str(),
           product.c_str(), (vendor + " " + product).c_str());
    return 0;
}

BRIDGEMP_LOG_SOURCE(kGetFwverStrSource, "SptiUsb::get_fwver_str");
int32_t SptiUsb::get_fwver_str(dHandle& dev, std::string* version, std::string* build_date)
{
    fw_version v{};
    const int32_t rc = read_version_block(d_ptr, dev, &v);
    if (rc != 0)
        return rc;
    const std::string digits = padded_date(static_cast<int32_t>(v.build_date));
    const std::string last8 = digits.substr(digits.size() - 8);
    char date[32];
    std::snprintf(date, sizeof(date), "%s.%s.%s", last8.substr(0, 4).c_str(), last8.substr(4, 2).c_str(),
                  last8.substr(6, 2).c_str());
    char ver[48];
    std::snprintf(ver, sizeof(ver), "%d.%d.%d", static_cast<int32_t>(v.major), static_cast<int32_t>(v.minor),
                  static_cast<int32_t>(v.revision));
    LOG_AT(LOG_INFO, kGetFwverStrSource, "FW ver = %s, Build date = %s", ver, date);
    if (version)
        *version = ver;
    if (build_date)
        *build_date = date;
    return 0;
}

int32_t SptiUsb::get_fw_version(dHandle& dev, std::string* version)
{
    fw_version v{};
    const int32_t rc = read_version_block(d_ptr, dev, &v);
    if (rc != 0)
        return rc;
    if (version)
        *version = fw_version_text(v);
    return 0;
}

int32_t SptiUsb::get_fw_version_num(dHandle& dev, int32_t* major, int32_t* minor, int32_t* revision)
{
    fw_version v{};
    const int32_t rc = read_version_block(d_ptr, dev, &v);
    if (rc != 0)
        return rc;
    if (major)
        *major = static_cast<int32_t>(v.major);
    if (minor)
        *minor = static_cast<int32_t>(v.minor);
    if (revision)
        *revision = static_cast<int32_t>(v.revision);
    return 0;
}

int32_t SptiUsb::get_bootmode_str(dHandle& dev, std::string* text)
{
    uint32_t mode = 0;
    const int32_t rc = d_ptr->get_bootmode(dev, &mode);
    if (rc != 0)
        return rc;
    if (text)
        *text = bootmode_text(mode);
    return 0;
}

int32_t SptiUsb::get_bootmode(dHandle& dev, uint32_t* mode)
{
    uint32_t m = 0;
    const int32_t rc = d_ptr->get_bootmode(dev, &m);
    if (rc != 0)
        return rc;
    // The public numbers are the internal ones (0 to 3).
    static const uint32_t PUBLIC_MODES[] = {0, 1, 2, 3};
    if (mode)
        *mode = m < 4 ? PUBLIC_MODES[m] : 0;
    return 0;
}

int32_t SptiUsb::get_usb_speed_str(dHandle& dev, std::string* text)
{
    uint32_t speed = 0;
    const int32_t rc = d_ptr->get_usb3_lnkspeed(dev, &speed);
    if (rc != 0)
        return rc;
    if (text)
        *text = usb_speed_text(speed);
    return 0;
}

// The output is cleared first, so it holds 0 after a failure, and every register error is reported
// as -1. The register bytes are taken as little-endian, matching store_le32 in
// write_trackID_autogen.
int32_t SptiUsb::read_trackID(dHandle& dev, uint32_t* track_id)
{
    if (track_id)
        *track_id = 0;
    uint8_t reg[4] = {};
    if (d_ptr->read_reg(dev, MiscOffset{MISC_REG_TRACKID}, reg, sizeof reg) != 0)
        return -1;
    if (track_id)
        *track_id = load_le32(reg);
    return 0;
}

uint64_t next_track_seed(uint64_t from_clock)
{
    static std::mutex lock;
    static uint64_t last = 0;
    std::lock_guard<std::mutex> l(lock);
    uint64_t seed = from_clock == 0 ? 1 : from_clock;
    // Behind the last seed by less than half the range: the same moment or a clock that
    // stepped back. Further behind: the tick count went round, and the clock's seed is new.
    if (last != 0 && seed <= last && last - seed < kTrackSeedModulus / 2)
        seed = last + 1 >= kTrackSeedModulus ? 1 : last + 1;
    last = seed;
    return seed;
}

BRIDGEMP_LOG_SOURCE(kWriteTrackIDAutogenSource, "SptiUsb::write_trackID_autogen");
int32_t SptiUsb::write_trackID_autogen(dHandle& dev, uint32_t* track_id)
{
    if (track_id)
        *track_id = 0;
    uint32_t current = 0;
    if (read_trackID(dev, &current) != 0) {
        LOG_AT(LOG_WARNING, kWriteTrackIDAutogenSource, "Unable to read trackID.");
        return -1;
    }
    if (current != 0) {
        // A board keeps its track identifier for life.
        if (track_id)
            *track_id = current;
        return 0;
    }

    // Minimal-standard generator seeded from the system time in 100-ns ticks, never with a
    // seed this process used already (next_track_seed).
    const uint64_t ticks = static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count() /
        100);
    const uint64_t seed = next_track_seed(static_cast<uint32_t>(ticks) % kTrackSeedModulus);
    const uint32_t id = static_cast<uint32_t>(seed * 16807u % kTrackSeedModulus);
    if (track_id)
        *track_id = id;
    uint8_t bytes[4];
    store_le32(bytes, id);
    return d_ptr->write_reg(dev, MISC_REG_TRACKID, bytes, sizeof bytes);
}

BRIDGEMP_LOG_SOURCE(kEfuseWriteUserUuidSource, "SptiUsb::efuse_write_user_uuid");
int32_t SptiUsb::efuse_write_user_uuid(dHandle& dev)
{
    std::random_device source;
    std::mt19937 gen(source());
    uint8_t uuid[EFUSE_USER_UUID_LENGTH];
    for (uint8_t& b : uuid)
        b = static_cast<uint8_t>(gen() >> 24);
    // 8-4-4-4-12 hex digits.
    const std::string text = hex_text(uuid, 4) + "-" + hex_text(uuid + 4, 2) + "-" + hex_text(uuid + 6, 2) + "-" +
                             hex_text(uuid + 8, 2) + "-" + hex_text(uuid + 10, 6);
    LOG_AT(LOG_DEBUG, kEfuseWriteUserUuidSource, "Generate UUID = %s", text.c_str());
    const int32_t rc = d_ptr->efuse_write(dev, EFUSE_USER_UUID_OFFSET, uuid, sizeof(uuid));
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kEfuseWriteUserUuidSource, "Error(%d)", rc);
    return rc;
}

bool SptiUsb::is_cdrom(dHandle& dev)
{
    uint8_t inquiry[INQUIRY_LENGTH] = {};
    return InquiryProperty(dev, inquiry, INQUIRY_TIMEOUT_S) == 0 &&
           (inquiry[0] & INQUIRY_TYPE_MASK) == PERIPHERAL_CDROM;
}

bool SptiUsb::get_IC_p(dHandle& dev, IC* chip) { return d_ptr->get_IC_p(dev, chip) == 0; }

ChipLookup SptiUsb::lookup_IC(dHandle& dev, IC* chip)
{
    switch (d_ptr->get_IC_p(dev, chip)) {
    case 0:
        return ChipLookup::Found;
    case -2:
        return ChipLookup::Unknown;
    default:
        return ChipLookup::Failed;
    }
}

bool SptiUsb::is_supported_bridge(dHandle& dev) { return d_ptr->is_supported_bridge(dev); }

int32_t SptiUsb::efuse_read_ic_uuid(dHandle& dev, uint32_t* uuid) { return d_ptr->efuse_read_ic_uuid(dev, uuid); }

int32_t SptiUsb::fw_write_unlock(dHandle& dev) { return d_ptr->fw_write_unlock(dev); }

int32_t SptiUsb::read_flash_id(dHandle& dev, uint32_t* flash_id) { return d_ptr->read_flash_id(dev, flash_id); }

int32_t SptiUsb::hwdma_set_enable(dHandle& dev, uint8_t enable) { return d_ptr->hwdma_set_enable(dev, enable); }

// Reads from the start of the configuration page. The length is passed on as given, so the buffer
// has to hold that many bytes.
int32_t SptiUsb::read_fwsig(dHandle& dev, uint8_t* buffer, uint32_t length)
{
    return d_ptr->read_data(dev, CONF_PAGE_ADDR, buffer, length);
}
