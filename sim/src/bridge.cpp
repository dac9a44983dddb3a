/*
 * Simulates a USB storage bridge that answers SCSI commands from in-memory flash, e-fuse and
 * registers. execute is the entry point: it records the command, applies an injected fault or the
 * hook, and otherwise passes it to handle_locked, which serves the standard commands and sends
 * 0xE2 and 0xE3 to the vendor read and write handlers. A restart command takes the bridge away
 * until a clock time; no timer runs, and settle_locked brings it back when a later call notices
 * that the time has passed. Flash writes need a fixed sequence: a read of the signature block to
 * unlock, then a write address, then the data. One recursive mutex guards the state, and methods
 * ending in _locked expect it to be held.
 */
#include "sim/bridge.h"

#include <algorithm>
#include <cstring>

namespace sim {
namespace {

// Sense keys and additional sense codes the bridge reports.
constexpr uint8_t kKeyHardwareError = 0x04;
constexpr uint8_t kKeyIllegalRequest = 0x05;
constexpr uint8_t kKeyDataProtect = 0x07;
constexpr uint8_t kAscInvalidOpcode = 0x20;
constexpr uint8_t kAscOutOfRange = 0x21;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscWriteProtected = 0x27;
constexpr uint8_t kAscInternalFailure = 0x44;

constexpr uint32_t kFwRegionOffset = 0x10000;   // firmware bytes of the power-on image
constexpr uint32_t kFwRegionLength = 0x1000;

// Fills in a CHECK CONDITION status with fixed-format sense data. Byte 7 holds the number of bytes
// that follow it, so 10 gives 8 + 10 = 18 bytes in total.
void check_condition(Outcome* out, uint8_t key, uint8_t asc, uint8_t ascq = 0)
{
    out->status = 2;
    std::memset(out->sense, 0, sizeof(out->sense));
    out->sense[0] = 0x70;
    out->sense[2] = key;
    out->sense[7] = 10;
    out->sense[12] = asc;
    out->sense[13] = ascq;
    out->sense_length = 18;
}

void illegal_field(Outcome* out) { check_condition(out, kKeyIllegalRequest, kAscInvalidField); }

// Copies an answer into the host's buffer, as much as the transfer holds.
void answer(const Command& c, const uint8_t* src, uint32_t n)
{
    // Nothing is copied for a command that is not a read or has no buffer.
    if (c.direction != 1 || !c.data)
        return;
    std::memcpy(c.data, src, std::min(n, c.length));
}

// Largest power of two that divides the address, capped at 4096, and 0 for null. The expression
// keeps only the lowest set bit: 0x1010 gives 0x10, so 16.
uint32_t address_alignment(const void* p)
{
    if (!p)
        return 0;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t low = a & (~a + 1);
    return static_cast<uint32_t>(std::min<uintptr_t>(low, 4096));
}

// Five little-endian words, 20 bytes in all. The image header and the version answer both use this
// layout, and get_version must mirror it.
void put_version(uint8_t* p, const FwVersion& v)
{
    put_le32(p, static_cast<uint32_t>(v.major));
    put_le32(p + 4, static_cast<uint32_t>(v.minor));
    put_le32(p + 8, static_cast<uint32_t>(v.revision));
    put_le32(p + 12, v.reserved);
    put_le32(p + 16, static_cast<uint32_t>(v.build_date));
}

FwVersion get_version(const uint8_t* p)
{
    FwVersion v;
    v.major = static_cast<int32_t>(le32(p));
    v.minor = static_cast<int32_t>(le32(p + 4));
    v.revision = static_cast<int32_t>(le32(p + 8));
    v.reserved = le32(p + 12);
    v.build_date = static_cast<int32_t>(le32(p + 16));
    return v;
}

}  // namespace

// Reads the same CDB bytes as handle_locked does for vendor commands; for other opcodes the value
// means nothing.
uint32_t TranscriptEntry::param() const { return le32(&cdb[8]); }
uint32_t TranscriptEntry::data_length() const { return le32(&cdb[12]); }

// Fires on one matching command, which then fails without reaching the handlers. A negative opcode
// or sub matches any command, as take_fault_locked shows.
Fault Fault::system_error_once(int opcode, int sub, uint32_t error)
{
    Fault f;
    f.kind = Kind::SystemError;
    f.opcode = opcode;
    f.sub = sub;
    f.system_error = error;
    f.times = 1;
    return f;
}

Fault Fault::system_error_always(int opcode, int sub, uint32_t error)
{
    Fault f = system_error_once(opcode, sub, error);
    // A negative count is never decremented, so the fault does not wear out.
    f.times = -1;
    return f;
}

// The command completes with the given SCSI status. Status 2 also gets hardware-error sense data,
// which execute adds.
Fault Fault::status_once(int opcode, int sub, uint8_t status)
{
    Fault f;
    f.kind = Kind::ScsiStatus;
    f.opcode = opcode;
    f.sub = sub;
    f.status = status;
    f.times = 1;
    return f;
}

Fault Fault::status_always(int opcode, int sub, uint8_t status)
{
    Fault f = status_once(opcode, sub, status);
    f.times = -1;
    return f;
}

// Lets a vendor read run normally and then flips bits in its answer, so the host sees success with
// wrong data. A negative times repeats it without end.
Fault Fault::corrupt_read(int sub, int times)
{
    Fault f;
    f.kind = Kind::CorruptRead;
    f.opcode = 0xE2;
    f.sub = sub;
    f.times = times;
    return f;
}

// Builds the 2048-byte header that makes up the first half of the configuration page. Only region
// 0 is filled in; region 1 keeps length 0, which image_present_locked skips.
std::vector<uint8_t> make_fw_header(uint32_t signature, uint32_t image_class, uint8_t chip_id,
                                    const FwVersion& version, uint32_t region_flash_addr,
                                    uint32_t region_length)
{
    std::vector<uint8_t> h(2048, 0);
    put_le32(&h[0], signature);
    put_le32(&h[4], image_class);
    h[8] = chip_id;
    put_le32(&h[28], 0x800);                // region 0: file offset
    put_le32(&h[32], region_flash_addr);    //           flash address
    put_le32(&h[36], region_length);        //           length
    put_version(&h[76], version);
    return h;
}

// Sets up flash, e-fuse and registers before the first boot. That boot takes the configured mode
// as given and does not go through select_boot_locked, which is used only for restarts.
Bridge::Bridge(BridgeConfig config, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : real_clock())
{
    // 0xFF is the erased state for flash and e-fuse alike; the presence check and the e-fuse write
    // rule both depend on it.
    flash_.assign(config_.flash_size, 0xFF);
    efuse_.fill(0xFF);
    // The identifier is stored only if all four bytes fit inside the e-fuse.
    if (config_.uuid && config_.uuid_offset + 4u <= kEfuseSize)
        put_le32(&efuse_[config_.uuid_offset], *config_.uuid);

    misc_base_ = (config_.revision == "1.00" || config_.revision == "2.00") ? kMiscBaseOld : kMiscBaseNew;
    // The package field differs with the register base: three bits from bit 27 on the old one, two
    // bits from bit 28 on the new one. Package 5 reads as 0x28000000 on the old base, but is cut
    // to 1 and reads as 0x10000000 on the new.
    const unsigned pkg_shift = misc_base_ == kMiscBaseOld ? 27 : 28;
    const uint32_t pkg_mask = misc_base_ == kMiscBaseOld ? 7 : 3;
    regs_[misc_base_ + 0x10] = (config_.chip.package & pkg_mask) << pkg_shift;
    regs_[misc_base_ + 0xC4] = static_cast<uint32_t>(config_.chip.int_id) << 16;
    regs_[misc_base_ + 0xC8] = static_cast<uint32_t>(config_.chip.hwid) << 16 | config_.chip.second_id;
    regs_[misc_base_ + 0xD8] = 0;
    regs_[misc_base_ + 0xF8] = 0;
    dma_ = config_.dma;

    // Must come before boot_locked, which reads the running version from this page.
    reset_conf_page_locked();
    boot_locked(config_.initial_mode);
}

// Writes the power-on configuration page: header in the first half when the bridge starts from
// firmware, parameters from byte 2048, and 0xFF in what is left. Flash too small to hold the page
// is left untouched.
void Bridge::reset_conf_page_locked()
{
    if (flash_.size() < kConfPageOffset + kPageSize)
        return;
    uint8_t* page = &flash_[kConfPageOffset];
    std::fill(page, page + kPageSize, 0xFF);
    const BootMode mode = config_.initial_mode;
    if ((mode == BootMode::Normal || mode == BootMode::Golden) &&
        flash_.size() >= kFwRegionOffset + kFwRegionLength) {
        // A repeating pattern (3, 10, 17 and so on) stands in for the firmware. It only has to
        // differ from all 0xFF, or the image would count as erased at the next restart.
        for (uint32_t i = 0; i < kFwRegionLength; ++i)
            flash_[kFwRegionOffset + i] = static_cast<uint8_t>(i * 7 + 3);
        // Class 254 is above 1, which select_boot_locked reads as golden; class 0 reads as normal.
        // The region address keeps the flash offset in its low 24 bits, so 0xAC010000 means offset
        // 0x10000.
        std::vector<uint8_t> h = make_fw_header(kSigFirmware, mode == BootMode::Golden ? 254 : 0,
                                                config_.chip_id_prop, config_.version,
                                                0xAC000000 | kFwRegionOffset, kFwRegionLength);
        std::copy(h.begin(), h.end(), page);
    }
    const size_t n = std::min<size_t>(config_.param_page.size(), 2048);
    std::copy_n(config_.param_page.begin(), n, page + 2048);
}

// Checks the two region entries, 12 bytes each from byte 28, with the flash address at +4 and the
// length at +8. An entry of length 0 is skipped, and one that runs past the flash or looks erased
// fails the check. At least one region must have content.
bool Bridge::image_present_locked(const uint8_t* header) const
{
    bool any = false;
    for (uint32_t r = 0; r < 2; ++r) {
        const uint8_t* region = header + 28 + 12 * r;
        const uint32_t length = le32(region + 8);
        if (!length)
            continue;
        const uint32_t offset = le32(region + 4) & 0xFFFFFF;
        // Only the first page of a region is examined, so an image that breaks off after that page
        // still counts as present.
        const uint32_t n = std::min(length, kPageSize);
        if (static_cast<uint64_t>(offset) + n > flash_.size())
            return false;
        const uint8_t* p = &flash_[offset];
        if (std::all_of(p, p + n, [](uint8_t b) { return b == 0xFF; }))
            return false;
        any = true;
    }
    return any;
}

// Picks the mode for the next restart from the flash as it is now. ROM mode results when it was
// requested, when the signature is unknown, or when the image that the header describes is not
// there.
BootMode Bridge::select_boot_locked() const
{
    if (rom_start_ || flash_.size() < kConfPageOffset + kPageSize)
        return BootMode::Rom;
    const uint8_t* h = &flash_[kConfPageOffset];
    const uint32_t sig = le32(h);
    BootMode mode = BootMode::Rom;
    if (sig == kSigFirmware)
        mode = le32(h + 4) > 1 ? BootMode::Golden : BootMode::Normal;
    else if (sig == kSigGolden)
        mode = BootMode::Golden;
    if (mode != BootMode::Rom && !image_present_locked(h))
        mode = BootMode::Rom;
    return mode;
}

// Resets what does not survive a restart: the flash lock closes and a pending write address is
// forgotten. In ROM mode the running version is all zeros.
void Bridge::boot_locked(BootMode mode)
{
    mode_ = mode;
    running_ = FwVersion{0, 0, 0, 0, 0};
    if (mode != BootMode::Rom && flash_.size() >= kConfPageOffset + kPageSize)
        running_ = get_version(&flash_[kConfPageOffset + 76]);
    unlocked_ = false;
    write_addr_.reset();
    // The register bit is sampled only here, so a host that sets it sees the lower link speed only
    // after a restart.
    usb2_forced_ = (regs_[misc_base_ + 0xF8] & 1) != 0;
}

// Completes a restart once its time has come. The methods that report presence, mode or version
// call it first, so state is brought up to date on demand. generation_ counts the returns, which
// lets a caller notice a restart that it did not see happen.
void Bridge::settle_locked()
{
    if (away_ && !gone_ && clock_->now_ns() >= back_at_ns_) {
        away_ = false;
        ++generation_;
        boot_locked(pending_mode_);
    }
}

bool Bridge::present() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    // The const_cast is needed because a query on a const bridge may have to finish the restart.
    const_cast<Bridge*>(this)->settle_locked();
    return !away_;
}

uint32_t Bridge::generation() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const_cast<Bridge*>(this)->settle_locked();
    return generation_;
}

// Counts restart commands when they are accepted, not when the bridge is back, so no settling is
// needed.
uint32_t Bridge::restart_count() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return restarts_;
}

// Clock time at which the bridge comes back. Empty when it is on the bus, and also when a restart
// fault keeps it away for good.
std::optional<uint64_t> Bridge::returns_at_ns() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const_cast<Bridge*>(this)->settle_locked();
    if (!away_ || gone_)
        return std::nullopt;
    return back_at_ns_;
}

BootMode Bridge::boot_mode() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const_cast<Bridge*>(this)->settle_locked();
    return mode_;
}

void Bridge::add_fault(const Fault& fault)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.push_back(fault);
    // fault_seen_ runs parallel to faults_, so the two must grow and be cleared together.
    fault_seen_.push_back(0);
}

void Bridge::clear_faults()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    faults_.clear();
    fault_seen_.clear();
    restart_fault_.reset();
}

void Bridge::set_restart_fault(const RestartFault& fault)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    restart_fault_ = fault;
}

void Bridge::set_command_hook(CommandHook hook)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    hook_ = std::move(hook);
}

void Bridge::set_timing(const TimingModel& timing)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timing_ = timing;
}

std::vector<TranscriptEntry> Bridge::transcript() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return transcript_;
}

void Bridge::clear_transcript()
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    transcript_.clear();
}

void Bridge::set_transcript_enabled(bool enabled)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    recording_ = enabled;
}

// Copies out a range cut at the end of the flash; an offset beyond the end gives an empty result.
std::vector<uint8_t> Bridge::flash(uint32_t offset, uint32_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (offset >= flash_.size())
        return {};
    const size_t n = std::min<size_t>(length, flash_.size() - offset);
    return std::vector<uint8_t>(flash_.begin() + offset, flash_.begin() + offset + n);
}

// Writes straight into flash, without the unlock and address steps that a host needs. Bytes beyond
// the end are dropped.
void Bridge::set_flash(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    for (size_t i = 0; i < bytes.size() && offset + i < flash_.size(); ++i)
        flash_[offset + i] = bytes[i];
}

std::vector<uint8_t> Bridge::conf_page() const { return flash(kConfPageOffset, kPageSize); }

// A page that is too long is cut and a short one replaces only the beginning, so neither can spill
// into other flash content.
void Bridge::set_conf_page(const std::vector<uint8_t>& page)
{
    std::vector<uint8_t> p(page.begin(), page.begin() + std::min<size_t>(page.size(), kPageSize));
    set_flash(kConfPageOffset, p);
}

// Overwrites the parameter half with a reproducible pseudo-random sequence and leaves the header
// half alone. Seed 0 is treated as 1, whose first byte is 0xC6 (0x41C67EA6 shifted right by 16).
void Bridge::garble_param_page(uint32_t seed)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (flash_.size() < kConfPageOffset + kPageSize)
        return;
    uint32_t x = seed ? seed : 1;
    for (uint32_t i = 2048; i < kPageSize; ++i) {
        x = x * 1103515245u + 12345u;
        flash_[kConfPageOffset + i] = static_cast<uint8_t>(x >> 16);
    }
}

uint8_t Bridge::efuse(uint16_t offset) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return offset < kEfuseSize ? efuse_[offset] : 0xFF;
}

void Bridge::set_efuse(uint16_t offset, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (offset < kEfuseSize)
        efuse_[offset] = value;
}

uint32_t Bridge::reg(uint32_t address) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reg_read_locked(address);
}

// Bypasses the read-only check that host writes go through, so identifier registers can be changed
// here. A value stored for the link status register has no effect, since reads compute that one.
void Bridge::set_reg(uint32_t address, uint32_t value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    regs_[address] = value;
}

uint32_t Bridge::misc_reg_base() const { return misc_base_; }

bool Bridge::flash_unlocked() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return unlocked_;
}

bool Bridge::rom_start_pending() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return rom_start_;
}

uint8_t Bridge::dma() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return dma_;
}

FwVersion Bridge::running_version() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const_cast<Bridge*>(this)->settle_locked();
    return running_;
}

uint32_t Bridge::flash_bytes_programmed() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return programmed_;
}

// Translates the configured speed code into the value that the host reads. Forcing USB 2 lowers
// any code above 3 to 3, so code 5 reads as 0 instead of 4.
uint32_t Bridge::link_status_locked() const
{
    uint8_t speed = config_.link_speed;
    if (usb2_forced_ && speed > 3)
        speed = 3;
    switch (speed) {
    case 3: return 0;
    case 2: return 1;
    case 1: return 2;
    case 5: return 4;
    case 6: return 5;
    case 7: return 5 | 0x40000000u;
    default: return 6;   // a code the host reads as unknown
    }
}

// Registers that were never written read as 0.
uint32_t Bridge::reg_read_locked(uint32_t address) const
{
    if (address == kLinkStatusReg)
        return link_status_locked();
    auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
}

void Bridge::reg_write_locked(uint32_t address, uint32_t value)
{
    // The identifier, package and link status registers are read-only.
    if (address == misc_base_ + 0x10 || address == misc_base_ + 0xC4 ||
        address == misc_base_ + 0xC8 || address == kLinkStatusReg)
        return;
    regs_[address] = value;
}

// Returns the first fault in order of addition that applies to this command, or null, and uses up
// one of its firings. The counters change here, so call it once per command.
const Fault* Bridge::take_fault_locked(uint8_t opcode, int sub)
{
    for (size_t i = 0; i < faults_.size(); ++i) {
        Fault& f = faults_[i];
        // A spent fault stays in the list, because erasing it would shift the indices shared with
        // fault_seen_.
        if (f.times == 0)
            continue;
        if (f.opcode >= 0 && f.opcode != opcode)
            continue;
        if (f.sub >= 0 && f.sub != sub)
            continue;
        // Lets the first matches through: with after = 2, the first two see the counts 0 and 1 and
        // pass, and the third fires. While it waits, a later fault in the list can still apply.
        if (fault_seen_[i]++ < f.after)
            continue;
        if (f.times > 0)
            --f.times;
        return &f;
    }
    return nullptr;
}

// Runs one command and returns its outcome. Checks go in a fixed order: bridge away, malformed
// CDB, injected fault, hook, then the real handler. Failed commands are recorded in the transcript
// too.
Outcome Bridge::execute(const Command& command)
{
    Outcome out;
    uint64_t extra_ns = 0;
    TimingModel timing;
    {
        std::lock_guard<std::recursive_mutex> lock(mutex_);
        settle_locked();
        timing = timing_;

        TranscriptEntry entry;
        const uint8_t n = std::min<uint8_t>(command.cdb_length, 16);
        if (command.cdb)
            std::copy_n(command.cdb, n, entry.cdb.begin());
        entry.cdb_length = command.cdb_length;
        entry.direction = command.direction;
        entry.length = command.length;
        entry.direct = command.direct;
        entry.alignment = address_alignment(command.data);
        // Outgoing data is copied before the command runs, so the transcript shows what the host
        // sent.
        if (recording_ && command.direction == 0 && command.data)
            entry.data_out.assign(command.data, command.data + command.length);

        const uint8_t opcode = entry.cdb[0];
        const bool vendor = opcode == 0xE2 || opcode == 0xE3;
        const Fault* fault = nullptr;
        if (away_) {
            out.system_error = kSimDeviceNotConnected;
        } else if (!command.cdb || n < 6) {
            out.system_error = kSimInvalidParameter;
        } else {
            // Standard commands pass -1 as sub, so a fault that names a sub does not match them.
            fault = take_fault_locked(opcode, vendor ? entry.cdb[4] : -1);
            if (fault && fault->kind == Fault::Kind::SystemError) {
                out.system_error = fault->system_error;
            } else if (fault && fault->kind == Fault::Kind::ScsiStatus) {
                if (fault->status == 2)
                    check_condition(&out, kKeyHardwareError, kAscInternalFailure);
                else
                    out.status = fault->status;
            } else if (!(hook_ && hook_(*this, command, &out))) {
                bool restarted = false;
                extra_ns = handle_locked(command, &out, &restarted);
                if (fault && fault->kind == Fault::Kind::CorruptRead && out.status == 0 &&
                    command.direction == 1 && command.data && command.length)
                    command.data[command.length / 2] ^= 0x5A;
            }
        }
        entry.system_error = out.system_error;
        entry.status = out.status;
        if (recording_)
            transcript_.push_back(std::move(entry));
    }
    // The simulated delay comes after the mutex is released, so other threads can use the bridge
    // meanwhile. Timing was copied under the lock for this reason.
    if (timing.enabled)
        clock_->sleep_ns(timing.command_latency_ns + timing.per_byte_ns * command.length +
                         extra_ns);
    return out;
}

// Decodes the opcode and returns extra time in nanoseconds, which execute adds to its delay.
// Errors are reported through out, not through the return value.
uint64_t Bridge::handle_locked(const Command& c, Outcome* out, bool* restarted)
{
    const uint8_t opcode = c.cdb[0];
    switch (opcode) {
    case 0x00:  // TEST UNIT READY
        return 0;
    case 0x12: {  // INQUIRY
        // Bit 0 of byte 1 asks for vital product data pages, which are refused.
        if (c.direction != 1 || (c.cdb[1] & 1)) {
            illegal_field(out);
            return 0;
        }
        uint8_t inq[36] = {};
        inq[0] = config_.peripheral_type & 0x1F;
        inq[1] = 0x80;   // removable medium
        inq[2] = 0x06;
        inq[3] = 0x02;
        // Counts the bytes after byte 4, so 5 + 31 gives the full 36-byte answer.
        inq[4] = 31;
        auto put = [&](size_t at, size_t width, const std::string& text) {
            // Text fields are fixed in width: longer text is cut, shorter text is padded with
            // spaces.
            for (size_t i = 0; i < width; ++i)
                inq[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        };
        put(8, 8, config_.vendor);
        put(16, 16, config_.product);
        put(32, 4, config_.revision);
        // The allocation length is big-endian, unlike the little-endian fields of the vendor
        // commands: bytes 0x00 0x24 mean 36.
        const uint32_t alloc = static_cast<uint32_t>(c.cdb[3]) << 8 | c.cdb[4];
        answer(c, inq, std::min<uint32_t>(36, alloc));
        return 0;
    }
    case 0xE2:
    case 0xE3: {
        if (c.cdb_length < 16) {
            illegal_field(out);
            return 0;
        }
        const uint8_t sub = c.cdb[4];
        const uint8_t qual = c.cdb[5];
        const uint32_t param = le32(c.cdb + 8);
        const uint32_t vlen = le32(c.cdb + 12);
        // ROM mode knows fewer commands; the configured set lists the ones to refuse.
        if (mode_ == BootMode::Rom && config_.rom_unsupported.count(sub)) {
            illegal_field(out);
            return 0;
        }
        if (opcode == 0xE2) {
            // A transfer shorter than vlen is accepted here, because answer cuts the data to the
            // host's buffer.
            if (c.direction != 1 || (vlen && !c.data)) {
                illegal_field(out);
                return 0;
            }
            return vendor_read_locked(sub, qual, param, vlen, c, out);
        }
        // Writes must bring at least vlen bytes, since the handlers index data up to vlen without
        // checking again.
        if (c.direction != 0 || (vlen && (!c.data || c.length < vlen))) {
            illegal_field(out);
            return 0;
        }
        return vendor_write_locked(sub, qual, param, vlen, c, out, restarted);
    }
    default:
        check_condition(out, kKeyIllegalRequest, kAscInvalidOpcode);
        return 0;
    }
}

// Collects the reply in data and sends it at the end, cut to the smallest of vlen, the reply size
// and the host's transfer length. Cases that fail return early without copying anything.
uint64_t Bridge::vendor_read_locked(uint8_t sub, uint8_t /*qual*/, uint32_t param, uint32_t vlen,
                                    const Command& c, Outcome* out)
{
    std::vector<uint8_t> data;
    switch (sub) {
    case 0x92: {  // read flash or memory
        if (param & kFlashWindowBit) {
            const uint32_t offset = param & 0xFFFFFF;
            if (static_cast<uint64_t>(offset) + vlen > flash_.size()) {
                check_condition(out, kKeyIllegalRequest, kAscOutOfRange);
                return 0;
            }
            data.assign(flash_.begin() + offset, flash_.begin() + offset + vlen);
        } else {
            // Addresses outside the flash window read as zeros.
            data.assign(vlen, 0);
        }
        // Reading the signature block of the running firmware opens the flash for writing.
        const uint32_t sig_addr = mode_ == BootMode::Normal ? kConfPageAddr : kRomSigAddr;
        if (param == sig_addr)
            unlocked_ = true;
        break;
    }
    case 0x96: {  // e-fuse
        const uint32_t offset = param & 0xFFFF;
        if (offset + static_cast<uint64_t>(vlen) > kEfuseSize) {
            illegal_field(out);
            return 0;
        }
        data.assign(efuse_.begin() + offset, efuse_.begin() + offset + vlen);
        break;
    }
    case 0xA2:  // registers
        data.resize(vlen);
        // Bytes come from successive 32-bit registers, low byte first: byte 5 is bits 8 to 15 of
        // the register at param + 4.
        for (uint32_t i = 0; i < vlen; ++i)
            data[i] = static_cast<uint8_t>(reg_read_locked(param + (i & ~3u)) >> (8 * (i & 3)));
        break;
    case 0xA5:  // version of the running image
        data.resize(20);
        put_version(data.data(), running_);
        break;
    case 0xA6:  // boot mode
        data.push_back(mode_ == BootMode::Normal ? 1 : mode_ == BootMode::Golden ? 2 : 0);
        break;
    case 0xB5:  // debug variables
        // Without configured data the answer is 116 bytes that count up from 0, so each byte shows
        // its own offset.
        if (config_.debug_vars.empty()) {
            data.resize(116);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i);
        } else {
            data = config_.debug_vars;
        }
        break;
    case 0xC2:  // flash identifier
        data.resize(4);
        put_le32(data.data(), config_.flash_id);
        break;
    case 0xC3:  // chip unique identifier, from the e-fuse
        // The offset is limited so that four bytes always lie inside the e-fuse, even when the
        // configured offset is too large.
        data.assign(efuse_.begin() + std::min<size_t>(config_.uuid_offset, kEfuseSize - 4),
                    efuse_.begin() + std::min<size_t>(config_.uuid_offset, kEfuseSize - 4) + 4);
        break;
    case 0xCA:  // maximum transfer size
        if (!config_.max_transfer || param != 2) {
            illegal_field(out);
            return 0;
        }
        data.resize(4);
        put_le32(data.data(), *config_.max_transfer);
        break;
    case 0xCB:
        data.push_back(dma_);
        break;
    case 0xD1:  // command quirks
        if (!config_.quirk) {
            illegal_field(out);
            return 0;
        }
        data.push_back(*config_.quirk);
        break;
    default:
        illegal_field(out);
        return 0;
    }
    answer(c, data.data(), std::min<uint32_t>(vlen, static_cast<uint32_t>(data.size())));
    return 0;
}

// Carries out vendor writes and returns the time that programming takes. Flash is written in two
// commands, 0x10 for the address and 0x11 for the data, both of which need the unlock from a
// signature read.
uint64_t Bridge::vendor_write_locked(uint8_t sub, uint8_t /*qual*/, uint32_t param, uint32_t vlen,
                                     const Command& c, Outcome* out, bool* restarted)
{
    const uint8_t* data = c.data;
    switch (sub) {
    case 0x01:  // firmware-update start in ROM
        if (param != config_.rom_start_param) {
            illegal_field(out);
            return 0;
        }
        // Only a request: the mode does not change until restart command 0x30, which uses it up.
        rom_start_ = true;
        return 0;
    case 0x10: {  // set write address
        if (!unlocked_) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        const uint32_t offset = param & 0xFFFFFF;
        // The address must lie in the flash window and start a page, and the payload must repeat
        // it in its first four bytes. vlen is tested before the payload is read, so a short one is
        // not read past its end.
        if (!(param & kFlashWindowBit) || (param % kPageSize) || offset >= flash_.size() ||
            vlen < 4 || le32(data) != param) {
            illegal_field(out);
            return 0;
        }
        write_addr_ = param;
        return 0;
    }
    case 0x11: {  // write page data at the set address
        if (!unlocked_) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        // One write holds a page, or more when a larger maximum transfer is configured; a smaller
        // maximum does not lower the limit.
        const uint32_t limit = config_.max_transfer ? std::max(*config_.max_transfer, kPageSize) : kPageSize;
        if (!write_addr_ || vlen == 0 || vlen > limit) {
            illegal_field(out);
            return 0;
        }
        const uint32_t offset = *write_addr_ & 0xFFFFFF;
        if (static_cast<uint64_t>(offset) + vlen > flash_.size()) {
            check_condition(out, kKeyIllegalRequest, kAscOutOfRange);
            return 0;
        }
        // Replaces the old bytes directly, with no separate erase step.
        std::copy_n(data, vlen, flash_.begin() + offset);
        programmed_ += vlen;
        // An address is good for one write, so each data command needs its own 0x10 before it. A
        // write refused above leaves the address in place.
        write_addr_.reset();
        // Charged by started page: one byte more than a page costs two.
        return timing_.page_program_ns * ((vlen + kPageSize - 1) / kPageSize);
    }
    case 0x17: {  // e-fuse byte
        const uint32_t offset = param & 0xFFFF;
        if (offset >= kEfuseSize || vlen < 1) {
            illegal_field(out);
            return 0;
        }
        // A byte can be programmed only while it is still 0xFF. Writing 0xFF succeeds but leaves
        // it open for a later write.
        if (efuse_[offset] != 0xFF) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        efuse_[offset] = data[0];
        return timing_.efuse_program_ns;
    }
    case 0x23:  // registers
        for (uint32_t i = 0; i < vlen; i += 4) {
            // Reading the register first keeps the bytes that a short last word does not cover:
            // with vlen 6, the second register gets two new low bytes and keeps its upper two.
            uint32_t value = reg_read_locked(param + i);
            for (uint32_t b = 0; b < 4 && i + b < vlen; ++b)
                value = (value & ~(0xFFu << (8 * b))) | static_cast<uint32_t>(data[i + b]) << (8 * b);
            reg_write_locked(param + i, value);
        }
        return 0;
    case 0x30: {  // restart: leave the bus, come back in the selected mode
        ++restarts_;
        // The mode is chosen before rom_start_ is cleared, since that flag forces ROM mode. It is
        // fixed here, so flash changes during the absence do not affect it.
        BootMode next = select_boot_locked();
        rom_start_ = false;
        // A restart fault applies to one restart. It can keep the bridge away for good, which
        // settle_locked honours through gone_, or replace the chosen mode.
        if (restart_fault_) {
            if (restart_fault_->never_return)
                gone_ = true;
            if (restart_fault_->come_back_as)
                next = *restart_fault_->come_back_as;
            restart_fault_.reset();
        }
        pending_mode_ = next;
        // The restart command itself still succeeds; commands after it get a not-connected error
        // until the delay is over.
        away_ = true;
        // Milliseconds to nanoseconds, so a delay of 1500 adds 1,500,000,000. The cast comes first
        // so that the product is computed in 64 bits.
        back_at_ns_ = clock_->now_ns() + static_cast<uint64_t>(config_.restart_delay_ms) * 1000000ull;
        *restarted = true;
        return 0;
    }
    case 0x4B:
        if (vlen < 1) {
            illegal_field(out);
            return 0;
        }
        dma_ = data[0];
        return 0;
    default:
        illegal_field(out);
        return 0;
    }
}

}  // namespace sim
