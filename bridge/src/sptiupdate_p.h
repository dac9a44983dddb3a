// Private implementation of the flash programming and boot control operations.
//
// SptiUpdate_p shares the vendor command layer (SptiUsb_p) and its command settings; it
// keeps no state of its own. Every operation returns a signed 32-bit status and logs its
// own failure once; nothing throws to the caller.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "bridge/fwimage.h"
#include "bridge/sptiupdate.h"
#include "sptiusb_p.h"

// One element of a write plan: length bytes of the file at file_offset go to flash at
// flash_addr. A segment that is not forward is written from its end downward, so that
// its first chunk is written last.
struct WriteSegment {
    uint32_t file_offset = 0;
    uint32_t flash_addr = 0;
    uint32_t length = 0;
    bool forward = true;
};
using WritePlan = std::vector<WriteSegment>;

// Writes of one chunk before a persisting mismatch fails it.
constexpr int WRITE_ATTEMPTS = 3;

class SptiUpdate_p : public virtual SptiUsb_p {
public:
    SptiUpdate_p();
    virtual ~SptiUpdate_p();

    // Transfer size of the device, clamped (a failed query gives TRANSFER_MIN).
    int32_t get_fw_max_bufSize(dHandle& dev, uint32_t* size);

    // Writes the plan's segments from the image file, chunk by chunk, each verified.
    int32_t write_bin(dHandle& dev, const std::string& path, const WritePlan& plan, const ProgressCallback& progress);
    // Raw form: the whole file, forward, at flash_addr.
    int32_t write_bin(dHandle& dev, const std::string& path, uint32_t flash_addr, const ProgressCallback& progress);
    // Firmware form: CRC-checked image, both fwsig regions, each written from its end.
    // LED form: one segment from offset 0 (header included), written from its end.
    int32_t write_bin(dHandle& dev, const std::string& path, const ProgressCallback& progress,
                      ImageForm form = ImageForm::Firmware);

    // Writes one chunk, reads it back and compares; only a mismatch is retried.
    int32_t update_write_ex(dHandle& dev, uint32_t addr, const uint8_t* data, uint32_t len, uint32_t maxbuf,
                            int attempts);

    int32_t write_pg(dHandle& dev, const uint8_t* pg, uint32_t len);
    int32_t read_pg_part(dHandle& dev, uint8_t* dst, uint32_t len);
    int32_t read_conf_page(dHandle& dev, uint8_t* dst, uint32_t len);

    int32_t change_boot_to(dHandle& dev, uint32_t target, const std::string& path);
    int32_t fw_restart(dHandle& dev, uint8_t force_usb2, uint8_t kind);
    int32_t read_risc_dummy14(dHandle& dev, uint8_t* force_usb2);
    int32_t write_risc_dummy14(dHandle& dev, uint8_t selector, uint8_t value);

private:
    int32_t update_write_ex(dHandle& dev, uint32_t addr, const uint8_t* data, uint32_t len, uint32_t maxbuf,
                            int attempts, std::vector<uint8_t>& readback);
};
