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

#include "protocol/protocol.h"
#include "bridge/spti.h"
#include "bridge/sptiusb.h"

class dHandle;
class IC;

// A register address given as an offset into the miscellaneous block.
struct MiscOffset {
    uint32_t value;
};

class SptiUsb_p {
public:
    SptiUsb_p();
    virtual ~SptiUsb_p();

    // Timeout of every vendor command, in seconds.
    uint32_t timeout = VND_TIMEOUT_S;

    // Generic vendor read and write.
    int32_t read_flash(dHandle& dev, uint64_t cmd, uint32_t length, uint8_t* buffer, uint32_t timeout_s,
                       uint8_t ignore_result, uint8_t* sense);
    int32_t write_flash(dHandle& dev, uint64_t cmd, uint32_t length, const uint8_t* data, uint32_t timeout_s,
                        uint8_t* sense);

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
    int32_t write_pages(dHandle& dev, uint32_t address, const uint8_t* data, uint32_t length, uint32_t max_chunk);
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
    int32_t _send_cmd(dHandle& dev, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* buffer, uint32_t length,
                      uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);
    // The same for a data-out block whose data the transport only reads.
    int32_t _send_cmd_out(dHandle& dev, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                          uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);

private:
    SptiUsb_p(const SptiUsb_p&) = delete;
    SptiUsb_p& operator=(const SptiUsb_p&) = delete;
};

// Direction of a vendor opcode: 0xE2 and 0xE4 in, 0xE3 and 0xE5 out, anything else out.
uint8_t vnd_direction(uint8_t opcode);

// The modulus of the track identifier's generator (the minimal-standard one).
constexpr uint64_t kTrackSeedModulus = 2147483647u;
// The seed for a new track identifier, from the system time's 100-ns ticks reduced modulo
// kTrackSeedModulus (0 counts as 1): that one, unless this process used it or a later one
// already (boards probed side by side ask within one tick; on Windows the system time
// moves in steps of milliseconds), then the one after the last used, so that the boards
// of one station never share an identifier. Safe from any thread.
uint64_t next_track_seed(uint64_t from_clock);
