// A simulated USB storage bridge.
//
// The bridge answers the SCSI commands the tool sends to a real board: INQUIRY, and the
// vendor read (0xE2) and write (0xE3) families with their sub-commands for flash, e-fuse,
// registers, identity, boot control and firmware services. It keeps the state a board
// keeps (SPI flash with the conf page, e-fuse bank, register block, boot mode, write
// unlock) and behaves the way a board does when a command sequence is wrong: flash
// writes before the unlock read are refused, a written e-fuse byte cannot be written
// again, after a restart the bridge is gone for a while and comes back in the mode its
// conf page selects.
//
// Tests configure it (BridgeConfig), inject faults (Fault, RestartFault), read its state
// and assert on the transcript of every command it received. A timing model makes it as
// slow as a board when benchmarks ask for it; it is off by default.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "protocol/protocol.h"
#include "sim/clock.h"

namespace sim {

// Boot modes of the bridge (the numbers the tool uses).
enum class BootMode : uint8_t { None = 0, Rom = 1, Normal = 2, Golden = 3 };

// System error codes the simulated transport reports (Win32 numbering, the numbering the
// tool uses on every platform).
enum SimError : uint32_t {
    kSimGenFailure = 31,
    kSimInvalidParameter = 87,
    kSimSemTimeout = 121,
    kSimIoDevice = 1117,
    kSimDeviceNotConnected = 1167,
};

// The bridge's opcodes, sub-commands, addresses and layouts are the protocol's
// (protocol/protocol.h), its byte order the shared helpers' (protocol/bytes.h).

// The 20-byte version record of a firmware image.
struct FwVersion {
    int32_t major = 1;
    int32_t minor = 0;
    int32_t revision = 0;
    uint32_t reserved = 0;
    int32_t build_date = 20240101;
};

// The chip row a bridge reports through its identifier registers.
struct ChipIds {
    uint16_t hwid = 0xA002;
    uint16_t second_id = 2;
    uint8_t int_id = 0;
    uint8_t package = 0;  // package register field (bits 27-29 or 28-29)
};

struct BridgeConfig {
    ChipIds chip;

    // INQUIRY identity.
    std::string vendor = "SIMBRDG";
    std::string product = "USB3 NVME BRIDGE";
    std::string revision = "2.01";
    uint8_t peripheral_type = 0;  // 0 disk, 5 CD-ROM

    // Flash part: identifier bytes as 0xC2 returns them (little-endian word) and size.
    uint32_t flash_id = 0x00EF4015;  // capacity code 0x15: 2 MiB
    uint32_t flash_size = 2u << 20;

    // The storage adapter in front of the bridge.
    uint32_t alignment_mask = 0;    // 0, 1, 3 or 7 (other values for fault tests)
    uint8_t srb_type = 0;           // 1 = storage request block adapter
    bool command_queueing = false;  // true on a USB Attached SCSI transport

    // Firmware services.
    std::optional<uint8_t> quirk = uint8_t{0};        // 0xD1 answer; none = refused
    std::optional<uint32_t> max_transfer = 0x10000u;  // 0xCA answer; none = refused
    uint8_t dma = 1;                                  // 0xCB answer
    std::vector<uint8_t> debug_vars;                  // 0xB5 answer (116 bytes; empty = a pattern)
    uint32_t rom_start_param = 0x5AA5;                // parameter that 0x01 must carry
    // Sub-commands the ROM loader does not answer.
    std::set<uint8_t> rom_unsupported = {SUB_FW_VERSION, SUB_BOOTMODE, SUB_DBGVARS,
                                         SUB_CHIP_UUID,  SUB_DMA_READ, SUB_DMA_WRITE};

    // Boot state at power-on. A bridge starting in Normal or Golden mode gets a conf page
    // whose first half is a header of that kind (with this version and one region of
    // firmware bytes in flash) so that a restart boots it again.
    BootMode initial_mode = BootMode::Normal;
    FwVersion version;
    uint8_t chip_id_prop = 0;         // chip_id byte of the synthetic header
    std::vector<uint8_t> param_page;  // second half of the conf page (0xFF when empty)

    // E-fuse: chip unique identifier (4 bytes little-endian) and where it lives. The
    // place goes with the chip row: 0x7FC for chips of family codes 6 and 7 (the default
    // row above is one), 0xFC for every other chip.
    std::optional<uint32_t> uuid = 0x5A17C0DEu;
    uint16_t uuid_offset = EFUSE_UUID_OFFSET_HIGH;

    // USB link speed in the tool's codes (3 480 Mbps, 5 5 Gbps, 6 10 Gbps, 7 20 Gbps).
    uint8_t link_speed = 5;

    // How long the bridge is away after a restart.
    uint32_t restart_delay_ms = 0;
};

// Costs of the timing model. Off unless enabled.
struct TimingModel {
    bool enabled = false;
    uint64_t command_latency_ns = 150000;  // per command
    uint64_t per_byte_ns = 3;              // per byte moved
    uint64_t page_program_ns = 400000;     // per 4096-byte flash page written
    uint64_t efuse_program_ns = 100000;    // per e-fuse byte
};

// Costs near a production board's: a few milliseconds per command, about 25 MB/s over the
// bus, 30 ms to erase and program a 4096-byte flash page. Progress moves as on a line and
// a run of firmware and parameter page takes seconds; the demo station and the benchmarks
// that compare whole runs use it.
TimingModel board_timing();

// A command fault. Matching commands (by opcode and vendor sub-command) are hit after
// `after` of them have passed, `times` times (negative: always).
struct Fault {
    enum class Kind {
        SystemError,  // the transport fails with system_error; the bridge does nothing
        ScsiStatus,   // the bridge completes with status (2: check condition with sense)
        CorruptRead,  // data in arrives with one byte flipped
    };
    Kind kind = Kind::SystemError;
    int opcode = -1;  // CDB byte 0; -1 any
    int sub = -1;     // CDB byte 4 of a vendor command; -1 any
    uint32_t system_error = kSimGenFailure;
    uint8_t status = 2;
    int times = 1;
    int after = 0;

    static Fault system_error_once(int opcode, int sub, uint32_t error);
    static Fault system_error_always(int opcode, int sub, uint32_t error);
    static Fault status_once(int opcode, int sub, uint8_t status);
    static Fault status_always(int opcode, int sub, uint8_t status);
    static Fault corrupt_read(int sub, int times = 1);
};

// What the next restart does instead of the normal return.
struct RestartFault {
    bool never_return = false;             // the bridge stays away
    std::optional<BootMode> come_back_as;  // the bridge returns in this mode
};

// One command as the bridge received it.
struct TranscriptEntry {
    std::array<uint8_t, 16> cdb{};
    uint8_t cdb_length = 0;
    uint8_t direction = 2;          // 0 out, 1 in, 2 none
    uint32_t length = 0;            // transfer length the host moved
    bool direct = false;            // the host used the direct (unbuffered) form
    uint32_t alignment = 0;         // largest power of two (max 4096) dividing the data address; 0 = none
    std::vector<uint8_t> data_out;  // bytes the host sent
    uint32_t timeout_s = 0;         // the command's timeout as the host gave it
    uint32_t system_error = 0;      // what the transport reported
    uint8_t status = 0;             // SCSI status

    uint8_t opcode() const { return cdb[0]; }
    uint8_t sub() const { return cdb[VND_CDB_SUB]; }
    uint8_t qualifier() const { return cdb[VND_CDB_QUALIFIER]; }
    uint32_t param() const;        // CDB bytes 8-11
    uint32_t data_length() const;  // CDB bytes 12-15
    bool is_vendor() const { return cdb[0] == VND_READ || cdb[0] == VND_WRITE; }
};

// One SCSI command as the host hands it over.
struct Command {
    const uint8_t* cdb = nullptr;
    uint8_t cdb_length = 0;
    uint8_t direction = 2;
    uint8_t* data = nullptr;
    uint32_t length = 0;
    bool direct = false;
    uint32_t timeout_s = 0;
};

// The answer: a system error (the request did not complete), or a SCSI status and sense.
struct Outcome {
    uint32_t system_error = 0;
    uint8_t status = 0;
    uint8_t sense[32] = {};
    uint8_t sense_length = 0;
};

class Bridge {
public:
    // Gets the first chance at every command; returns true when it answered it (Opal
    // and other extensions plug in here).
    using CommandHook = std::function<bool(Bridge& bridge, const Command& command, Outcome* outcome)>;

    explicit Bridge(BridgeConfig config = {}, std::shared_ptr<Clock> clock = nullptr);

    // Carries out one command.
    Outcome execute(const Command& command);

    const BridgeConfig& config() const { return config_; }
    Clock& clock() const { return *clock_; }

    // Presence on the bus: false from a restart until its delay has passed (or for
    // good when the bridge does not come back). Each return counts one generation.
    bool present() const;
    uint32_t generation() const;
    uint32_t restart_count() const;
    // When a bridge that is away comes back (clock time); none while it is present or
    // when it does not come back.
    std::optional<uint64_t> returns_at_ns() const;
    BootMode boot_mode() const;

    // Faults.
    void add_fault(const Fault& fault);
    void clear_faults();
    void set_restart_fault(const RestartFault& fault);
    void set_command_hook(CommandHook hook);

    // Timing model.
    void set_timing(const TimingModel& timing);
    TimingModel timing() const;

    // Transcript. Recording is on by default; long runs (benchmarks, demos) can switch
    // it off so that it does not grow without end.
    std::vector<TranscriptEntry> transcript() const;
    void clear_transcript();
    void set_transcript_enabled(bool enabled);

    // State, for tests and fixtures. Flash offsets are offsets in the flash part.
    std::vector<uint8_t> flash(uint32_t offset, uint32_t length) const;
    void set_flash(uint32_t offset, const std::vector<uint8_t>& bytes);
    std::vector<uint8_t> conf_page() const;
    void set_conf_page(const std::vector<uint8_t>& page);
    void garble_param_page(uint32_t seed);
    uint8_t efuse(uint16_t offset) const;
    void set_efuse(uint16_t offset, uint8_t value);
    uint32_t reg(uint32_t address) const;
    void set_reg(uint32_t address, uint32_t value);
    uint32_t misc_reg_base() const;
    bool flash_unlocked() const;
    bool rom_start_pending() const;
    uint8_t dma() const;
    FwVersion running_version() const;
    uint32_t flash_bytes_programmed() const;

private:
    struct Reply;

    void reset_conf_page_locked();
    void boot_locked(BootMode mode);
    BootMode select_boot_locked() const;
    bool image_present_locked(const uint8_t* header) const;
    void settle_locked();
    uint32_t reg_read_locked(uint32_t address) const;
    void reg_write_locked(uint32_t address, uint32_t value);
    uint32_t link_status_locked() const;
    uint64_t handle_locked(const Command& command, Outcome* outcome, bool* restarted);
    uint64_t vendor_read_locked(uint8_t sub, uint8_t qual, uint32_t param, uint32_t vlen, const Command& command,
                                Outcome* outcome);
    uint64_t vendor_write_locked(uint8_t sub, uint8_t qual, uint32_t param, uint32_t vlen, const Command& command,
                                 Outcome* outcome, bool* restarted);
    const Fault* take_fault_locked(uint8_t opcode, int sub);

    BridgeConfig config_;
    std::shared_ptr<Clock> clock_;
    // Recursive: a command hook may look at the bridge's state while it answers.
    mutable std::recursive_mutex mutex_;

    // The flash part, in 4096-byte pages that exist once written: an erased page reads
    // 0xFF and takes no memory, so a station of many bridges costs what they hold.
    class FlashStore {
    public:
        static constexpr uint32_t kPage = 4096;
        void reset(uint32_t size);
        uint32_t size() const { return size_; }
        // The bytes of [offset, offset + n), which must lie inside the part.
        void read(uint32_t offset, uint32_t n, uint8_t* out) const;
        void write(uint32_t offset, const uint8_t* in, uint32_t n);
        // The page that holds offset, made (erased) when it was not there.
        uint8_t* page(uint32_t offset);

    private:
        uint32_t size_ = 0;
        std::vector<std::unique_ptr<std::array<uint8_t, kPage>>> pages_;
    };
    FlashStore flash_;
    std::array<uint8_t, EFUSE_SIZE> efuse_{};
    std::map<uint32_t, uint32_t> regs_;
    uint32_t misc_base_ = 0;

    // Boot and bus state; a finished restart settles on the first look after its delay.
    BootMode mode_ = BootMode::Normal;
    BootMode pending_mode_ = BootMode::Normal;
    bool away_ = false;
    bool gone_ = false;
    uint64_t back_at_ns_ = 0;
    uint32_t generation_ = 1;
    uint32_t restarts_ = 0;
    bool rom_start_ = false;
    bool unlocked_ = false;
    std::optional<uint32_t> write_addr_;
    bool usb2_forced_ = false;
    uint8_t dma_ = 1;
    FwVersion running_;
    uint32_t programmed_ = 0;

    std::vector<Fault> faults_;
    std::vector<int> fault_seen_;  // matching commands each fault has seen
    std::optional<RestartFault> restart_fault_;
    CommandHook hook_;
    TimingModel timing_;
    std::vector<TranscriptEntry> transcript_;
    bool recording_ = true;
};

// A firmware header (2048 bytes) as an image carries it, with one region of firmware
// bytes in flash; useful to set up conf pages in tests.
std::vector<uint8_t> make_fw_header(uint32_t signature, uint32_t image_class, uint8_t chip_id, const FwVersion& version,
                                    uint32_t region_flash_addr, uint32_t region_length);

}  // namespace sim
