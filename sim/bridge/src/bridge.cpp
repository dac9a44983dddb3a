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

constexpr uint32_t kFwRegionOffset = 0x10000;  // firmware bytes of the power-on image
constexpr uint32_t kFwRegionLength = 0x1000;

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
    if (c.direction != 1 || !c.data)
        return;
    std::memcpy(c.data, src, std::min(n, c.length));
}

uint32_t address_alignment(const void* p)
{
    if (!p)
        return 0;
    uintptr_t a = reinterpret_cast<uintptr_t>(p);
    uintptr_t low = a & (~a + 1);
    return static_cast<uint32_t>(std::min<uintptr_t>(low, 4096));
}

void put_version(uint8_t* p, const FwVersion& v)
{
    store_le32(p, static_cast<uint32_t>(v.major));
    store_le32(p + 4, static_cast<uint32_t>(v.minor));
    store_le32(p + 8, static_cast<uint32_t>(v.revision));
    store_le32(p + 12, v.reserved);
    store_le32(p + 16, static_cast<uint32_t>(v.build_date));
}

FwVersion get_version(const uint8_t* p)
{
    FwVersion v;
    v.major = static_cast<int32_t>(load_le32(p));
    v.minor = static_cast<int32_t>(load_le32(p + 4));
    v.revision = static_cast<int32_t>(load_le32(p + 8));
    v.reserved = load_le32(p + 12);
    v.build_date = static_cast<int32_t>(load_le32(p + 16));
    return v;
}

}  // namespace

uint32_t TranscriptEntry::param() const { return load_le32(&cdb[VND_CDB_PARAM]); }
uint32_t TranscriptEntry::data_length() const { return load_le32(&cdb[VND_CDB_DATA_LENGTH]); }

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
    f.times = -1;
    return f;
}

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

Fault Fault::corrupt_read(int sub, int times)
{
    Fault f;
    f.kind = Kind::CorruptRead;
    f.opcode = VND_READ;
    f.sub = sub;
    f.times = times;
    return f;
}

std::vector<uint8_t> make_fw_header(uint32_t signature, uint32_t image_class, uint8_t chip_id, const FwVersion& version,
                                    uint32_t region_flash_addr, uint32_t region_length)
{
    std::vector<uint8_t> h(FWSIG_SIZE, 0);
    store_le32(&h[0], signature);
    store_le32(&h[FWSIG_IMAGE_CLASS_OFFSET], image_class);
    h[FWSIG_CHIP_ID_OFFSET] = chip_id;
    uint8_t* region = &h[FWSIG_REGION_OFFSET];
    store_le32(region, FWSIG_SIZE);             // region 0: file offset
    store_le32(region + 4, region_flash_addr);  //           flash address
    store_le32(region + 8, region_length);      //           length
    put_version(&h[FWSIG_VERSION_OFFSET], version);
    return h;
}

void Bridge::FlashStore::reset(uint32_t size)
{
    size_ = size;
    pages_.clear();
    pages_.resize((static_cast<size_t>(size) + kPage - 1) / kPage);
}

void Bridge::FlashStore::read(uint32_t offset, uint32_t n, uint8_t* out) const
{
    while (n > 0) {
        const size_t index = offset / kPage;
        const uint32_t at = offset % kPage;
        const uint32_t take = std::min(n, kPage - at);
        if (pages_[index])
            std::memcpy(out, pages_[index]->data() + at, take);
        else
            std::memset(out, 0xFF, take);
        out += take;
        offset += take;
        n -= take;
    }
}

void Bridge::FlashStore::write(uint32_t offset, const uint8_t* in, uint32_t n)
{
    while (n > 0) {
        const uint32_t at = offset % kPage;
        const uint32_t take = std::min(n, kPage - at);
        std::memcpy(page(offset) + at, in, take);
        in += take;
        offset += take;
        n -= take;
    }
}

uint8_t* Bridge::FlashStore::page(uint32_t offset)
{
    std::unique_ptr<std::array<uint8_t, kPage>>& p = pages_[offset / kPage];
    if (!p) {
        p = std::make_unique<std::array<uint8_t, kPage>>();
        p->fill(0xFF);
    }
    return p->data();
}

Bridge::Bridge(BridgeConfig config, std::shared_ptr<Clock> clock)
    : config_(std::move(config)), clock_(clock ? std::move(clock) : real_clock())
{
    flash_.reset(config_.flash_size);
    efuse_.fill(EFUSE_BLANK);
    if (config_.uuid && config_.uuid_offset + 4u <= EFUSE_SIZE)
        store_le32(&efuse_[config_.uuid_offset], *config_.uuid);

    misc_base_ = (config_.revision == "1.00" || config_.revision == "2.00") ? MISC_REG_BASE_OLD : MISC_REG_BASE_NEW;
    const unsigned pkg_shift = misc_base_ == MISC_REG_BASE_OLD ? 27 : 28;
    const uint32_t pkg_mask = misc_base_ == MISC_REG_BASE_OLD ? 7 : 3;
    regs_[misc_base_ + MISC_REG_PKGTYPE] = (config_.chip.package & pkg_mask) << pkg_shift;
    regs_[misc_base_ + MISC_REG_INTID] = static_cast<uint32_t>(config_.chip.int_id) << 16;
    regs_[misc_base_ + MISC_REG_HWID] = static_cast<uint32_t>(config_.chip.hwid) << 16 | config_.chip.second_id;
    regs_[misc_base_ + MISC_REG_TRACKID] = 0;
    regs_[misc_base_ + MISC_REG_RISC_DUMMY14] = 0;
    dma_ = config_.dma;

    reset_conf_page_locked();
    boot_locked(config_.initial_mode);
}

void Bridge::reset_conf_page_locked()
{
    if (flash_.size() < CONF_PAGE_FLASH_OFFSET + FLASH_PAGE_SIZE)
        return;
    // The conf page is one flash page.
    uint8_t* page = flash_.page(CONF_PAGE_FLASH_OFFSET);
    std::fill(page, page + FLASH_PAGE_SIZE, 0xFF);
    const BootMode mode = config_.initial_mode;
    if ((mode == BootMode::Normal || mode == BootMode::Golden) && flash_.size() >= kFwRegionOffset + kFwRegionLength) {
        std::vector<uint8_t> code(kFwRegionLength);
        for (uint32_t i = 0; i < kFwRegionLength; ++i)
            code[i] = static_cast<uint8_t>(i * 7 + 3);
        flash_.write(kFwRegionOffset, code.data(), kFwRegionLength);
        std::vector<uint8_t> h =
            make_fw_header(FW_SIGNATURE, mode == BootMode::Golden ? GOLDEN_IMAGE_CLASS : 0, config_.chip_id_prop,
                           config_.version, FLASH_BASE_ADDR | kFwRegionOffset, kFwRegionLength);
        std::copy(h.begin(), h.end(), page);
    }
    const size_t n = std::min<size_t>(config_.param_page.size(), PG_PAGE_SIZE);
    std::copy_n(config_.param_page.begin(), n, page + PG_OFFSET);
}

bool Bridge::image_present_locked(const uint8_t* header) const
{
    bool any = false;
    for (uint32_t r = 0; r < FWSIG_REGION_COUNT; ++r) {
        const uint8_t* region = header + FWSIG_REGION_OFFSET + FWSIG_REGION_SIZE * r;
        const uint32_t length = load_le32(region + 8);
        if (!length)
            continue;
        const uint32_t offset = load_le32(region + 4) & FLASH_OFFSET_MASK;
        const uint32_t n = std::min(length, FLASH_PAGE_SIZE);
        if (static_cast<uint64_t>(offset) + n > flash_.size())
            return false;
        std::vector<uint8_t> bytes(n);
        flash_.read(offset, n, bytes.data());
        if (std::all_of(bytes.begin(), bytes.end(), [](uint8_t b) { return b == 0xFF; }))
            return false;
        any = true;
    }
    return any;
}

BootMode Bridge::select_boot_locked() const
{
    if (rom_start_ || flash_.size() < CONF_PAGE_FLASH_OFFSET + FLASH_PAGE_SIZE)
        return BootMode::Rom;
    std::array<uint8_t, FLASH_PAGE_SIZE> conf{};
    flash_.read(CONF_PAGE_FLASH_OFFSET, FLASH_PAGE_SIZE, conf.data());
    const uint8_t* h = conf.data();
    const uint32_t sig = load_le32(h);
    BootMode mode = BootMode::Rom;
    if (sig == FW_SIGNATURE)
        mode = load_le32(h + FWSIG_IMAGE_CLASS_OFFSET) > 1 ? BootMode::Golden : BootMode::Normal;
    else if (sig == GOLDEN_SIGNATURE)
        mode = BootMode::Golden;
    if (mode != BootMode::Rom && !image_present_locked(h))
        mode = BootMode::Rom;
    return mode;
}

void Bridge::boot_locked(BootMode mode)
{
    mode_ = mode;
    running_ = FwVersion{0, 0, 0, 0, 0};
    if (mode != BootMode::Rom && flash_.size() >= CONF_PAGE_FLASH_OFFSET + FLASH_PAGE_SIZE) {
        uint8_t version[FWSIG_PREFIX_SIZE - FWSIG_VERSION_OFFSET] = {};
        flash_.read(CONF_PAGE_FLASH_OFFSET + FWSIG_VERSION_OFFSET, sizeof version, version);
        running_ = get_version(version);
    }
    unlocked_ = false;
    write_addr_.reset();
    usb2_forced_ = (regs_[misc_base_ + MISC_REG_RISC_DUMMY14] & 1) != 0;
}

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
    const_cast<Bridge*>(this)->settle_locked();
    return !away_;
}

uint32_t Bridge::generation() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    const_cast<Bridge*>(this)->settle_locked();
    return generation_;
}

uint32_t Bridge::restart_count() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return restarts_;
}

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

TimingModel board_timing()
{
    TimingModel board;
    board.enabled = true;
    board.command_latency_ns = 2000000;  // 2 ms per command
    board.per_byte_ns = 40;              // about 25 MB/s
    board.page_program_ns = 30000000;    // erase and program of a 4096-byte page
    board.efuse_program_ns = 1000000;
    return board;
}

void Bridge::set_timing(const TimingModel& timing)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    timing_ = timing;
}

TimingModel Bridge::timing() const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return timing_;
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

std::vector<uint8_t> Bridge::flash(uint32_t offset, uint32_t length) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (offset >= flash_.size())
        return {};
    const size_t n = std::min<size_t>(length, flash_.size() - offset);
    std::vector<uint8_t> out(n);
    flash_.read(offset, static_cast<uint32_t>(n), out.data());
    return out;
}

void Bridge::set_flash(uint32_t offset, const std::vector<uint8_t>& bytes)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (offset >= flash_.size())
        return;
    const size_t n = std::min<size_t>(bytes.size(), flash_.size() - offset);
    flash_.write(offset, bytes.data(), static_cast<uint32_t>(n));
}

std::vector<uint8_t> Bridge::conf_page() const { return flash(CONF_PAGE_FLASH_OFFSET, FLASH_PAGE_SIZE); }

void Bridge::set_conf_page(const std::vector<uint8_t>& page)
{
    std::vector<uint8_t> p(page.begin(), page.begin() + std::min<size_t>(page.size(), FLASH_PAGE_SIZE));
    set_flash(CONF_PAGE_FLASH_OFFSET, p);
}

void Bridge::garble_param_page(uint32_t seed)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (flash_.size() < CONF_PAGE_FLASH_OFFSET + FLASH_PAGE_SIZE)
        return;
    uint32_t x = seed ? seed : 1;
    uint8_t* page = flash_.page(CONF_PAGE_FLASH_OFFSET);
    for (uint32_t i = PG_OFFSET; i < CONF_PAGE_SIZE; ++i) {
        x = x * 1103515245u + 12345u;
        page[i] = static_cast<uint8_t>(x >> 16);
    }
}

uint8_t Bridge::efuse(uint16_t offset) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return offset < EFUSE_SIZE ? efuse_[offset] : EFUSE_BLANK;
}

void Bridge::set_efuse(uint16_t offset, uint8_t value)
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    if (offset < EFUSE_SIZE)
        efuse_[offset] = value;
}

uint32_t Bridge::reg(uint32_t address) const
{
    std::lock_guard<std::recursive_mutex> lock(mutex_);
    return reg_read_locked(address);
}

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

uint32_t Bridge::link_status_locked() const
{
    uint8_t speed = config_.link_speed;
    if (usb2_forced_ && speed > 3)
        speed = 3;
    switch (speed) {
    case 3:
        return 0;
    case 2:
        return 1;
    case 1:
        return 2;
    case 5:
        return 4;
    case 6:
        return 5;
    case 7:
        return 5 | 0x40000000u;
    default:
        return 6;  // a code the host reads as unknown
    }
}

uint32_t Bridge::reg_read_locked(uint32_t address) const
{
    if (address == USB_LINK_STATUS_REG)
        return link_status_locked();
    auto it = regs_.find(address);
    return it == regs_.end() ? 0 : it->second;
}

void Bridge::reg_write_locked(uint32_t address, uint32_t value)
{
    // The identifier, package and link status registers are read-only.
    if (address == misc_base_ + MISC_REG_PKGTYPE || address == misc_base_ + MISC_REG_INTID ||
        address == misc_base_ + MISC_REG_HWID || address == USB_LINK_STATUS_REG)
        return;
    regs_[address] = value;
}

const Fault* Bridge::take_fault_locked(uint8_t opcode, int sub)
{
    for (size_t i = 0; i < faults_.size(); ++i) {
        Fault& f = faults_[i];
        if (f.times == 0)
            continue;
        if (f.opcode >= 0 && f.opcode != opcode)
            continue;
        if (f.sub >= 0 && f.sub != sub)
            continue;
        if (fault_seen_[i]++ < f.after)
            continue;
        if (f.times > 0)
            --f.times;
        return &f;
    }
    return nullptr;
}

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
        entry.timeout_s = command.timeout_s;
        entry.alignment = address_alignment(command.data);
        if (recording_ && command.direction == 0 && command.data)
            entry.data_out.assign(command.data, command.data + command.length);

        const uint8_t opcode = entry.cdb[0];
        const bool vendor = opcode == VND_READ || opcode == VND_WRITE;
        const Fault* fault = nullptr;
        if (away_) {
            out.system_error = kSimDeviceNotConnected;
        } else if (!command.cdb || n < 6) {
            out.system_error = kSimInvalidParameter;
        } else {
            fault = take_fault_locked(opcode, vendor ? entry.cdb[4] : -1);
            if (fault && fault->kind == Fault::Kind::SystemError) {
                out.system_error = fault->system_error;
            } else if (fault && fault->kind == Fault::Kind::ScsiStatus) {
                if (fault->status == 2)
                    check_condition(&out, kKeyHardwareError, kAscInternalFailure);
                else
                    out.status = fault->status;
            } else {
                if (!(hook_ && hook_(*this, command, &out))) {
                    bool restarted = false;
                    extra_ns = handle_locked(command, &out, &restarted);
                }
                // A garbled read-back hits what the attached drive answers as well.
                if (fault && fault->kind == Fault::Kind::CorruptRead && out.status == 0 && command.direction == 1 &&
                    command.data && command.length)
                    command.data[command.length / 2] ^= 0x5A;
            }
        }
        entry.system_error = out.system_error;
        entry.status = out.status;
        if (recording_)
            transcript_.push_back(std::move(entry));
    }
    if (timing.enabled)
        clock_->sleep_ns(timing.command_latency_ns + timing.per_byte_ns * command.length + extra_ns);
    return out;
}

uint64_t Bridge::handle_locked(const Command& c, Outcome* out, bool* restarted)
{
    const uint8_t opcode = c.cdb[0];
    switch (opcode) {
    case SCSI_TEST_UNIT_READY:
        return 0;
    case SCSI_INQUIRY: {
        if (c.direction != 1 || (c.cdb[1] & 1)) {
            illegal_field(out);
            return 0;
        }
        uint8_t inq[INQUIRY_LENGTH] = {};
        inq[0] = config_.peripheral_type & INQUIRY_TYPE_MASK;
        inq[1] = 0x80;  // removable medium
        inq[2] = 0x06;
        inq[3] = 0x02;
        inq[4] = 31;
        auto put = [&](size_t at, size_t width, const std::string& text) {
            for (size_t i = 0; i < width; ++i)
                inq[at + i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
        };
        put(INQUIRY_VENDOR_OFFSET, INQUIRY_VENDOR_LENGTH, config_.vendor);
        put(INQUIRY_PRODUCT_OFFSET, INQUIRY_PRODUCT_LENGTH, config_.product);
        put(INQUIRY_REVISION_OFFSET, INQUIRY_REVISION_LENGTH, config_.revision);
        const uint32_t alloc = load_be16(c.cdb + 3);  // allocation length
        answer(c, inq, std::min<uint32_t>(INQUIRY_LENGTH, alloc));
        return 0;
    }
    case VND_READ:
    case VND_WRITE: {
        if (c.cdb_length < VND_CDB_LENGTH) {
            illegal_field(out);
            return 0;
        }
        const uint8_t sub = c.cdb[VND_CDB_SUB];
        const uint8_t qual = c.cdb[VND_CDB_QUALIFIER];
        const uint32_t param = load_le32(c.cdb + VND_CDB_PARAM);
        const uint32_t vlen = load_le32(c.cdb + VND_CDB_DATA_LENGTH);
        if (mode_ == BootMode::Rom && config_.rom_unsupported.count(sub)) {
            illegal_field(out);
            return 0;
        }
        if (opcode == VND_READ) {
            if (c.direction != 1 || (vlen && !c.data)) {
                illegal_field(out);
                return 0;
            }
            return vendor_read_locked(sub, qual, param, vlen, c, out);
        }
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

uint64_t Bridge::vendor_read_locked(uint8_t sub, uint8_t /*qual*/, uint32_t param, uint32_t vlen, const Command& c,
                                    Outcome* out)
{
    std::vector<uint8_t> data;
    switch (sub) {
    case SUB_READ_DATA: {
        if (param & FLASH_WINDOW_BIT) {
            const uint32_t offset = param & FLASH_OFFSET_MASK;
            if (static_cast<uint64_t>(offset) + vlen > flash_.size()) {
                check_condition(out, kKeyIllegalRequest, kAscOutOfRange);
                return 0;
            }
            data.resize(vlen);
            flash_.read(offset, vlen, data.data());
        } else {
            data.assign(vlen, 0);
        }
        // Reading the signature block of the running firmware opens the flash for writing:
        // exactly that read (its address and its length), not any read of the place.
        const bool normal = mode_ == BootMode::Normal;
        if (param == (normal ? CONF_PAGE_ADDR : FWSIG_MEM_ADDR) &&
            vlen == (normal ? UNLOCK_LENGTH_FLASH : UNLOCK_LENGTH_MEM))
            unlocked_ = true;
        break;
    }
    case SUB_EFUSE_READ: {
        const uint32_t offset = param & 0xFFFF;
        if (offset + static_cast<uint64_t>(vlen) > EFUSE_SIZE) {
            illegal_field(out);
            return 0;
        }
        data.assign(efuse_.begin() + offset, efuse_.begin() + offset + vlen);
        break;
    }
    case SUB_READ_REG:
        data.resize(vlen);
        for (uint32_t i = 0; i < vlen; ++i)
            data[i] = static_cast<uint8_t>(reg_read_locked(param + (i & ~3u)) >> (8 * (i & 3)));
        break;
    case SUB_FW_VERSION:
        data.resize(FW_VERSION_LENGTH);
        put_version(data.data(), running_);
        break;
    case SUB_BOOTMODE:
        data.push_back(mode_ == BootMode::Normal   ? BOOTMODE_ANSWER_NORMAL
                       : mode_ == BootMode::Golden ? BOOTMODE_ANSWER_GOLDEN
                                                   : 0);
        break;
    case SUB_DBGVARS:
        if (config_.debug_vars.empty()) {
            data.resize(DBGVARS_LENGTH);
            for (size_t i = 0; i < data.size(); ++i)
                data[i] = static_cast<uint8_t>(i);
        } else {
            data = config_.debug_vars;
        }
        break;
    case SUB_FLASH_ID:
        data.resize(FLASH_ID_LENGTH);
        store_le32(data.data(), config_.flash_id);
        break;
    case SUB_CHIP_UUID: {  // from the e-fuse
        const size_t at = std::min<size_t>(config_.uuid_offset, EFUSE_SIZE - CHIP_UUID_LENGTH);
        data.assign(efuse_.begin() + at, efuse_.begin() + at + CHIP_UUID_LENGTH);
        break;
    } break;
    case SUB_MAX_BUFSIZE:
        if (!config_.max_transfer || param != MAX_BUFSIZE_PARAM) {
            illegal_field(out);
            return 0;
        }
        data.resize(4);
        store_le32(data.data(), *config_.max_transfer);
        break;
    case SUB_DMA_READ:
        data.push_back(dma_);
        break;
    case SUB_QUIRKS:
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

uint64_t Bridge::vendor_write_locked(uint8_t sub, uint8_t /*qual*/, uint32_t param, uint32_t vlen, const Command& c,
                                     Outcome* out, bool* restarted)
{
    const uint8_t* data = c.data;
    switch (sub) {
    case SUB_ROM_START:
        if (param != config_.rom_start_param) {
            illegal_field(out);
            return 0;
        }
        rom_start_ = true;
        return 0;
    case SUB_WRITE_ADDR: {
        if (!unlocked_) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        const uint32_t offset = param & FLASH_OFFSET_MASK;
        if (!(param & FLASH_WINDOW_BIT) || (param % FLASH_PAGE_SIZE) || offset >= flash_.size() || vlen < 4 ||
            load_le32(data) != param) {
            illegal_field(out);
            return 0;
        }
        write_addr_ = param;
        return 0;
    }
    case SUB_WRITE_DATA: {
        if (!unlocked_) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        const uint32_t limit =
            config_.max_transfer ? std::max(*config_.max_transfer, FLASH_PAGE_SIZE) : FLASH_PAGE_SIZE;
        if (!write_addr_ || vlen == 0 || vlen > limit) {
            illegal_field(out);
            return 0;
        }
        const uint32_t offset = *write_addr_ & FLASH_OFFSET_MASK;
        if (static_cast<uint64_t>(offset) + vlen > flash_.size()) {
            check_condition(out, kKeyIllegalRequest, kAscOutOfRange);
            return 0;
        }
        flash_.write(offset, data, vlen);
        programmed_ += vlen;
        write_addr_.reset();
        return timing_.page_program_ns * ((vlen + FLASH_PAGE_SIZE - 1) / FLASH_PAGE_SIZE);
    }
    case SUB_EFUSE_WRITE: {
        const uint32_t offset = param & 0xFFFF;
        if (offset >= EFUSE_SIZE || vlen < 1) {
            illegal_field(out);
            return 0;
        }
        if (efuse_[offset] != EFUSE_BLANK) {
            check_condition(out, kKeyDataProtect, kAscWriteProtected);
            return 0;
        }
        efuse_[offset] = data[0];
        return timing_.efuse_program_ns;
    }
    case SUB_WRITE_REG:
        for (uint32_t i = 0; i < vlen; i += 4) {
            uint32_t value = reg_read_locked(param + i);
            for (uint32_t b = 0; b < 4 && i + b < vlen; ++b)
                value = (value & ~(0xFFu << (8 * b))) | static_cast<uint32_t>(data[i + b]) << (8 * b);
            reg_write_locked(param + i, value);
        }
        return 0;
    case SUB_RESTART: {  // leave the bus, come back in the selected mode
        ++restarts_;
        BootMode next = select_boot_locked();
        rom_start_ = false;
        if (restart_fault_) {
            if (restart_fault_->never_return)
                gone_ = true;
            if (restart_fault_->come_back_as)
                next = *restart_fault_->come_back_as;
            restart_fault_.reset();
        }
        pending_mode_ = next;
        away_ = true;
        back_at_ns_ = clock_->now_ns() + static_cast<uint64_t>(config_.restart_delay_ms) * 1000000ull;
        *restarted = true;
        return 0;
    }
    case SUB_DMA_WRITE:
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
