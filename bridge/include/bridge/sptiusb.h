// The public face of the bridge's vendor command layer: identity queries (INQUIRY
// strings, firmware version and build date, boot mode and link speed texts, track
// identifier, user UUID) and the plain vendor operations, forwarded to SptiUsb_p.
//
// A short-lived object: a worker or probe creates one for its work on one device, whose
// handle it has opened and whose lock it holds.
#pragma once

#include <cstdint>
#include <string>

class dHandle;
class IC;
class SptiUsb_p;

// What a chip lookup found: a chip of the chip model table, a chip the table does not
// know, or nothing because its identifiers could not be read.
enum class ChipLookup { Found, Unknown, Failed };

class SptiUsb {
public:
    SptiUsb();
    virtual ~SptiUsb();
    SptiUsb(const SptiUsb&) = delete;
    SptiUsb& operator=(const SptiUsb&) = delete;

    // "<vendor> <product>" from INQUIRY.
    int32_t get_device_str(dHandle& dev, std::string* name);
    // "major.minor.revision" and "YYYY.MM.DD" of the running firmware; either may be null.
    int32_t get_fwver_str(dHandle& dev, std::string* version, std::string* build_date);
    // Compact "major.minor.revision.MMDDYY".
    int32_t get_fw_version(dHandle& dev, std::string* version);
    int32_t get_fw_version_num(dHandle& dev, int32_t* major, int32_t* minor, int32_t* revision);
    // "Unknown", "Rom", "Flash" or "Golden".
    int32_t get_bootmode_str(dHandle& dev, std::string* text);
    // Boot mode number 0 to 3.
    int32_t get_bootmode(dHandle& dev, uint32_t* mode);
    // "UNKNOWN", "1.5 Mbps", ..., "20 Gbps".
    int32_t get_usb_speed_str(dHandle& dev, std::string* text);
    // The board's track identifier; a board without one gets a new one written.
    int32_t write_trackID_autogen(dHandle& dev, uint32_t* track_id);
    // The board's track identifier as it stands (0: none), writing nothing.
    int32_t read_trackID(dHandle& dev, uint32_t* track_id);
    // Writes a fresh random UUID into the e-fuse at 0x80 (16 bytes, write-once).
    int32_t efuse_write_user_uuid(dHandle& dev);
    // True when INQUIRY reports a CD-ROM device.
    bool is_cdrom(dHandle& dev);

    // Forwarded vendor operations.
    bool get_IC_p(dHandle& dev, IC* chip);
    // The chip identity with the three outcomes of the lookup; chip holds the table's row
    // when found, the empty row otherwise.
    ChipLookup lookup_IC(dHandle& dev, IC* chip);
    bool is_supported_bridge(dHandle& dev);
    int32_t efuse_read_ic_uuid(dHandle& dev, uint32_t* uuid);
    int32_t fw_write_unlock(dHandle& dev);
    int32_t read_flash_id(dHandle& dev, uint32_t* flash_id);
    int32_t hwdma_set_enable(dHandle& dev, uint8_t enable);
    // Reads the firmware signature block (conf page) at 0xAC004000.
    int32_t read_fwsig(dHandle& dev, uint8_t* buffer, uint32_t length);

    SptiUsb_p* d_func() { return d_ptr; }

private:
    SptiUsb_p* d_ptr;
};

// The parameter of the set-ROM-start request this build sends (BRIDGEMP_ROM_START_PARAM):
// the value the bridge firmware expects. Simulated bridges are built to expect it too.
uint32_t rom_start_param();

// Texts of boot modes and link speeds (an unknown number gives the text of 1, "Rom", and
// of 0, "UNKNOWN").
const char* bootmode_text(uint32_t mode);
const char* usb_speed_text(uint32_t speed);
