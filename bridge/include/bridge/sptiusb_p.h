// The bridge's vendor command set: one read opcode (0xE2) and one write opcode (0xE3),
// each carrying a sub-command, a 32-bit parameter and a length, and the operations built
// on them (flash pages, e-fuse, registers, boot mode, link speed, firmware services).
//
// SptiUsb_p is the private part behind SptiUsb and the base of the firmware update and
// Opal classes. Every operation takes the opened device handle, runs on the calling
// thread, returns 0 or the failing transport result (or -1 for its own failures) and
// logs its failures under its own name.
#pragma once

#include <cstdint>

#include "bridge/spti.h"

class dHandle;
class IC;

// Vendor opcodes.
constexpr uint8_t VND_READ = 0xE2;
constexpr uint8_t VND_WRITE = 0xE3;

// Addresses the command layer uses.
constexpr uint32_t FWSIG_FLASH_ADDR = 0xAC004000;   // signature block (conf page) in flash
constexpr uint32_t FWSIG_MEM_ADDR = 0x8C013000;     // signature block in memory (ROM, golden)
constexpr uint32_t USB_LINK_STATUS_REG = 0xB300C70C;
constexpr uint32_t MISC_REG_BASE_OLD = 0xB3500000;  // revisions "1.00" and "2.00"
constexpr uint32_t MISC_REG_BASE_NEW = 0xB3700000;
constexpr uint32_t FLASH_PAGE_SIZE = 4096;

// Offsets in the miscellaneous register block.
constexpr uint32_t MISC_REG_PKGTYPE = 0x10;
constexpr uint32_t MISC_REG_INTID = 0xC4;
constexpr uint32_t MISC_REG_HWID = 0xC8;
constexpr uint32_t MISC_REG_TRACKID = 0xD8;
constexpr uint32_t MISC_REG_RISC_DUMMY14 = 0xF8;

// A register address given as an offset into the miscellaneous block.
struct MiscOffset {
    uint32_t value;
};

// The command word of a vendor command: CDB bytes 4 to 11, sub-command in the lowest byte,
// qualifier in the next, parameter in the upper 32 bits.
constexpr uint64_t vnd_cmd(uint8_t sub, uint32_t param = 0, uint8_t qualifier = 0)
{
    return static_cast<uint64_t>(sub) | static_cast<uint64_t>(qualifier) << 8 |
           static_cast<uint64_t>(param) << 32;
}

class SptiUsb_p {
public:
    SptiUsb_p();
    virtual ~SptiUsb_p();

    // Timeout of every vendor command, in seconds.
    uint32_t timeout = 10;

    // Generic vendor read and write.
    int32_t read_flash(dHandle& dev, uint64_t cmd, uint32_t length, uint8_t* buffer,
                       uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);
    int32_t write_flash(dHandle& dev, uint64_t cmd, uint32_t length, const uint8_t* data,
                        uint32_t timeout_s, uint8_t* sense);

    // Bytes at a flash or memory address.
    int32_t read_data(dHandle& dev, uint32_t address, uint8_t* buffer, uint32_t length);
    // Registers at an absolute address, or at an offset into the miscellaneous block.
    int32_t read_reg(dHandle& dev, uint32_t address, uint8_t* buffer, uint32_t length);
    int32_t read_reg(dHandle& dev, MiscOffset offset, uint8_t* buffer, uint32_t length);
    // Registers at an offset into the miscellaneous block.
    int32_t write_reg(dHandle& dev, uint32_t offset, const uint8_t* data, uint32_t length);
    // Finds the miscellaneous block's base (from the INQUIRY revision) once per handle.
    int32_t get_misc_reg_base(dHandle& dev);

    // Writes a byte range into flash through 4096-byte pages (max_chunk a multiple of 4096).
    int32_t write_pages(dHandle& dev, uint32_t address, const uint8_t* data, uint32_t length,
                        uint32_t max_chunk);
    // One page write: read-modify-write when the chunk is shorter than the page write.
    int32_t _write_data(dHandle& dev, uint32_t address, const uint8_t* data, uint32_t chunk_length,
                        uint32_t page_length);

    int32_t efuse_read(dHandle& dev, uint16_t offset, uint8_t* buffer, uint32_t length);
    // Writes e-fuse bytes; refuses (-1) a byte that is already written.
    int32_t efuse_write(dHandle& dev, uint16_t offset, const uint8_t* data, uint32_t length);
    // The chip unique identifier; 0xFFFFFFFF unless it could be read.
    int32_t efuse_read_ic_uuid(dHandle& dev, uint32_t* uuid);
    // The chip identity: 0 found in the chip model table, -2 not found, -1 read failure.
    int32_t get_IC_p(dHandle& dev, IC* chip);

    int32_t read_flash_id(dHandle& dev, uint32_t* flash_id);
    // Boot mode: 1 ROM, 2 Flash (normal), 3 Golden. Always returns 0.
    int32_t get_bootmode(dHandle& dev, uint32_t* mode);
    // Link speed code 0 to 7.
    int32_t get_usb3_lnkspeed(dHandle& dev, uint32_t* speed);
    // 116 bytes of firmware debug variables.
    int32_t get_fw_dbgvars(dHandle& dev, uint8_t* vars);
    // Maximum transfer size of the firmware, brought into 4096..0x10000.
    int32_t get_fw_max_bufSize(dHandle& dev, uint32_t* size);
    int32_t hwdma_is_enabled(dHandle& dev, uint8_t* enabled);
    int32_t hwdma_set_enable(dHandle& dev, uint8_t enable);
    // Opens the flash for writing (a read of the running firmware's signature block).
    int32_t fw_write_unlock(dHandle& dev);
    // Writes a signature block into the first half of the conf page, or, for a block
    // carrying the ROM tag "CvAR", makes the next restart enter the ROM.
    int32_t write_fwsig(dHandle& dev, const uint8_t* fwsig, uint32_t length);
    // Whether INQUIRY names a supported bridge revision (true when INQUIRY fails).
    bool is_supported_bridge(dHandle& dev);

    // Asks for the bridge's command quirk byte, once per handle.
    int32_t _get_spti_cmdquirks(dHandle& dev);
    // Sends one vendor command block (after the quirk probe).
    int32_t _send_cmd(dHandle& dev, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* buffer,
                      uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);

private:
    SptiUsb_p(const SptiUsb_p&) = delete;
    SptiUsb_p& operator=(const SptiUsb_p&) = delete;
};

// Direction of a vendor opcode: 0xE2 and 0xE4 in, 0xE3 and 0xE5 out, anything else out.
uint8_t vnd_direction(uint8_t opcode);
