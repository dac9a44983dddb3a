// Flash programming and boot control of a bridge.
//
// SptiUpdate is cheap and short-lived: a caller creates one on the stack for one step on
// one device, whose handle it has opened. Every operation forwards to SptiUpdate_p,
// returns a signed 32-bit status (0 success) unless stated, and logs its own failures.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "bridge/dhandle.h"
#include "bridge/fwimage.h"

class SptiUpdate_p;

// Which header a file-and-progress write_bin reads to build its plan.
enum class ImageForm { Firmware, Led };

// Receives the byte count of each chunk once it has been written and verified.
using ProgressCallback = std::function<void(int32_t)>;

class SptiUpdate {
public:
    SptiUpdate();
    virtual ~SptiUpdate();
    SptiUpdate(const SptiUpdate&) = delete;
    SptiUpdate& operator=(const SptiUpdate&) = delete;

    // --- Flash programming ---
    // Raw form: the whole file, forward, from flash_addr (the CD-ROM image).
    int32_t write_bin(dHandle& dev, const std::string& path, uint32_t flash_addr, const ProgressCallback& progress);
    // Firmware form (CRC-checked, both fwsig regions) or LED form (ledheader64 segment).
    int32_t write_bin(dHandle& dev, const std::string& path, const ProgressCallback& progress,
                      ImageForm form = ImageForm::Firmware);
    // Replaces the parameter half of the conf page (len at most 2048), verified by read-back.
    int32_t write_pg(dHandle& dev, const uint8_t* pg, uint32_t len);
    // Copies len (at most 2048) bytes of the parameter half of the conf page.
    int32_t read_pg_part(dHandle& dev, uint8_t* dst, uint32_t len);
    // Reads len (at most 4096) bytes from the start of the conf page.
    int32_t read_conf_page(dHandle& dev, uint8_t* dst, uint32_t len);
    // Transfer size for one flash command, clamped to 4096..65536.
    int32_t get_fw_max_bufSize(dHandle& dev, uint32_t* size);
    int32_t read_flash_id(dHandle& dev, uint32_t* id);
    // Flash size in bytes from the flash id through convert, or -1 when the id cannot be read.
    int32_t get_flash_size_by_id(dHandle& dev, const std::function<int32_t(uint32_t)>& convert);
    int32_t hwdma_set_enable(dHandle& dev, uint8_t enable);
    // Size of a file in bytes, or -1 when it cannot be opened.
    static int64_t get_file_size(const std::string& path);
    // True when the device answers INQUIRY as a CD-ROM (peripheral device type 5).
    bool is_cdrom(dHandle& dev);

    // --- Image files (the format operations of fwimage.h) ---
    static int32_t get_header_from_bin(const std::string& path, fwsig& header, const BinCheck& check = nullptr);
    static int32_t get_header_from_bin(const std::string& path, fwsig_prefix& header, const BinCheck& check = nullptr);
    static int32_t get_header_from_bin(const std::string& path, ledheader64& header, const BinCheck& check = nullptr);
    static int32_t get_header_from_bin(const std::string& path, fwsig_ident& header, const BinCheck& check = nullptr);
    static int32_t get_fw_ver_from_bin(const std::string& path, fw_version& version);
    static int32_t fw_checkCRC32(const std::string& path);
    static int32_t get_bin_version_str(const std::string& path, std::string& text);
    static uint32_t get_bin_flash_size(const std::string& path);
    static bool is_led_bin(const std::string& path);
    static BootMode get_bin_boot(const fwsig& header);
    static bool check_bin_for_chip(const std::string& path, const IC& chip, bool golden);

    // --- Boot control ---
    // Current boot mode (0 none, 1 ROM, 2 normal, 3 golden). Always returns 0.
    int32_t get_bootmode(dHandle& dev, uint32_t* mode);
    int32_t fw_write_unlock(dHandle& dev);
    // Makes the next restart boot target: 2 or 3 from the image's fwsig, else the ROM loader.
    int32_t change_boot_to(dHandle& dev, uint32_t target, const std::string& path);
    int32_t write_fwsig(dHandle& dev, const uint8_t* fwsig, uint32_t len);
    // Sets the force-USB2 bit, restarts the chip and closes the device handle.
    int32_t fw_restart(dHandle& dev, uint8_t force_usb2, uint8_t kind = 0);
    int32_t read_risc_dummy14(dHandle& dev, uint8_t* force_usb2);
    int32_t write_risc_dummy14(dHandle& dev, uint8_t selector, uint8_t value);
    int32_t set_force_disk(dHandle& dev, uint8_t enable);

    SptiUpdate_p* d_func() { return d_ptr; }

private:
    SptiUpdate_p* d_ptr;
};
