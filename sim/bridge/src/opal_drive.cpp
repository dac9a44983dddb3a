#include "sim/opal_drive.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <system_error>

#include "protocol/bytes.h"
#include "protocol/protocol.h"

namespace sim {
namespace {

// Sense the firmware reports.
constexpr uint8_t kKeyHardwareError = 0x04;
constexpr uint8_t kKeyIllegalRequest = 0x05;
constexpr uint8_t kAscInvalidField = 0x24;
constexpr uint8_t kAscInternalFailure = 0x44;
// The additional sense code the firmware puts beside a method status.
constexpr uint8_t kAscMethodStatus = 0x80;

// Method status codes the drive answers with.
constexpr uint8_t kNotAuthorized = 1;
constexpr uint8_t kInvalidParameter = 12;
constexpr uint8_t kTperMalfunction = 15;
constexpr uint8_t kLockedOut = 18;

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

void method_status(Outcome* out, uint8_t status)
{
    check_condition(out, OPAL_SENSE_KEY_METHOD, kAscMethodStatus, status);
}

void illegal_field(Outcome* out) { check_condition(out, kKeyIllegalRequest, kAscInvalidField); }

// The block size of a fixed-size write function; 0 for the MBR write and unknown codes.
uint32_t write_size(uint8_t function)
{
    switch (function) {
    case OPAL_FN_TAKE_OWNERSHIP:
        return OPAL_TAKE_OWNERSHIP_SIZE;
    case OPAL_FN_ACTIVATE_LOCKING_SP:
        return OPAL_ACTIVATE_LOCKING_SP_SIZE;
    case OPAL_FN_REVERT_TPER:
    case OPAL_FN_REVERT_LOCKING_SP:
        return OPAL_REVERT_SIZE;
    case OPAL_FN_LOCKING_RANGE_SETUP:
        return OPAL_LOCKING_RANGE_SETUP_SIZE;
    case OPAL_FN_MSID_CHECK:
        return OPAL_MSID_CHECK_SIZE;
    case OPAL_FN_SET_MBR_ENABLE:
        return OPAL_SET_MBR_ENABLE_SIZE;
    case OPAL_FN_MBR_DONE:
        return OPAL_MBR_DONE_SIZE;
    default:
        return 0;
    }
}

uint32_t read_size(uint8_t function)
{
    switch (function) {
    case OPAL_FN_DISCOVERY0:
        return OPAL_DISCOVERY0_SIZE;
    case OPAL_FN_IDENTIFY:
        return OPAL_IDENTIFY_SIZE;
    case OPAL_FN_PROPERTIES:
        return OPAL_PROPERTIES_SIZE;
    case OPAL_FN_GET_MSID:
        return OPAL_MSID_REPLY_SIZE;
    default:
        return 0;
    }
}

// Reads the credential field of a request block and checks that every other byte is
// zero, except the one flag byte. False for a malformed block.
bool parse_credential(const uint8_t* block, uint32_t size, uint32_t length_at, uint32_t at, int flag_at,
                      std::string* credential)
{
    const uint32_t n = block[length_at];
    if (n == 0 || n > OPAL_CREDENTIAL_MAX || at + n > size)
        return false;
    for (uint32_t i = 0; i < size; ++i) {
        const bool field = i == length_at || (i >= at && i < at + n) || static_cast<int>(i) == flag_at;
        if (!field && block[i] != 0)
            return false;
    }
    credential->assign(reinterpret_cast<const char*>(block + at), n);
    return true;
}

void put_text(uint8_t* p, size_t width, const std::string& text)
{
    for (size_t i = 0; i < width; ++i)
        p[i] = i < text.size() ? static_cast<uint8_t>(text[i]) : ' ';
}

}  // namespace

OpalDrive::OpalDrive(OpalConfig config) : config_(std::move(config))
{
    if (config_.msid.empty() || config_.msid.size() > OPAL_CREDENTIAL_MAX)
        throw std::runtime_error("the MSID must have 1 to 32 characters");
    sid_.pin = config_.initial.sid.empty() ? config_.msid : config_.initial.sid;
    locking_active_ = config_.initial.locking_active;
    range_set_up_ = locking_active_ && config_.initial.range_set_up;
    mbr_enabled_ = locking_active_ && config_.initial.mbr_enabled;
    mbr_done_ = locking_active_ && config_.initial.mbr_done;
    if (locking_active_)
        admin1_.pin = sid_.pin;

    if (!config_.mbr_file.empty()) {
        namespace fs = std::filesystem;
        const fs::path path = fs::u8path(config_.mbr_file);
        std::error_code ec;
        if (!fs::exists(path, ec))
            std::ofstream(path, std::ios::binary).close();
        if (fs::file_size(path, ec) != config_.mbr_size || ec)
            fs::resize_file(path, config_.mbr_size, ec);
        if (!ec)
            file_.open(path, std::ios::in | std::ios::out | std::ios::binary);
        if (ec || !file_.is_open())
            throw std::runtime_error("cannot use " + config_.mbr_file +
                                     " as the shadow MBR: " + (ec ? ec.message() : std::string("it does not open")));
    }
}

OpalDrive::~OpalDrive() = default;

void attach_opal_drive(Bridge& bridge, std::shared_ptr<OpalDrive> drive)
{
    {
        const uint32_t restarts = bridge.restart_count();
        std::lock_guard<std::mutex> lock(drive->mutex_);
        drive->restarts_seen_ = restarts;
    }
    bridge.set_command_hook([drive](Bridge& b, const Command& c, Outcome* out) { return drive->handle(b, c, out); });
}

OpalState OpalDrive::state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    OpalState s;
    s.sid = sid_.pin;
    s.locking_active = locking_active_;
    s.range_set_up = range_set_up_;
    s.mbr_enabled = mbr_enabled_;
    s.mbr_done = mbr_done_;
    return s;
}

bool OpalDrive::factory_state() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sid_.pin == config_.msid && !locking_active_ && !range_set_up_ && !mbr_enabled_ && !mbr_done_;
}

bool OpalDrive::locked_out() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sid_.locked_out || admin1_.locked_out;
}

uint32_t OpalDrive::failed_attempts() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return sid_.fails + admin1_.fails;
}

std::vector<uint8_t> OpalDrive::shadow_mbr(uint64_t offset, uint32_t length) const
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (offset >= config_.mbr_size)
        return {};
    std::vector<uint8_t> out(static_cast<size_t>(std::min<uint64_t>(length, config_.mbr_size - offset)));
    store_read(offset, out.data(), static_cast<uint32_t>(out.size()));
    return out;
}

uint64_t OpalDrive::mbr_bytes_written() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return written_;
}

void OpalDrive::add_fault(const OpalFault& fault)
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.push_back(fault);
    fault_seen_.push_back(0);
}

void OpalDrive::clear_faults()
{
    std::lock_guard<std::mutex> lock(mutex_);
    faults_.clear();
    fault_seen_.clear();
}

void OpalDrive::set_discovery_reply(std::vector<uint8_t> reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    discovery_override_ = std::move(reply);
}

void OpalDrive::set_msid_reply(std::vector<uint8_t> reply)
{
    std::lock_guard<std::mutex> lock(mutex_);
    msid_override_ = std::move(reply);
}

void OpalDrive::power_cycle()
{
    std::lock_guard<std::mutex> lock(mutex_);
    power_cycle_locked();
}

void OpalDrive::power_cycle_locked()
{
    for (Authority* a : {&sid_, &admin1_}) {
        a->fails = 0;
        a->locked_out = false;
    }
    mbr_done_ = false;
    writing_ = false;
    write_closed_ = false;
}

uint8_t OpalDrive::authenticate_locked(Authority& authority, const std::string& credential)
{
    if (authority.locked_out)
        return kLockedOut;
    if (!authority.pin.empty() && credential == authority.pin) {
        authority.fails = 0;
        return 0;
    }
    ++authority.fails;
    if (config_.try_limit && authority.fails >= config_.try_limit)
        authority.locked_out = true;
    return kNotAuthorized;
}

void OpalDrive::revert_locking_sp_locked()
{
    locking_active_ = false;
    range_set_up_ = false;
    mbr_enabled_ = false;
    mbr_done_ = false;
    writing_ = false;
    write_closed_ = false;
    admin1_ = Authority{};
}

const OpalFault* OpalDrive::take_fault_locked(uint8_t function)
{
    for (size_t i = 0; i < faults_.size(); ++i) {
        OpalFault& f = faults_[i];
        if (f.times == 0 || (f.function >= 0 && f.function != function))
            continue;
        if (fault_seen_[i]++ < f.after)
            continue;
        if (f.times > 0)
            --f.times;
        return &f;
    }
    return nullptr;
}

bool OpalDrive::handle(Bridge& bridge, const Command& c, Outcome* out)
{
    if (!c.cdb || c.cdb_length < 6)
        return false;
    const uint8_t opcode = c.cdb[0];
    const uint8_t sub = c.cdb[VND_CDB_SUB];
    const bool read = opcode == VND_READ && sub == SUB_SECURITY_RECV;
    const bool write = opcode == VND_WRITE && sub == SUB_SECURITY_SEND;
    if (!read && !write)
        return false;

    // The Opal service is the firmware's: the ROM loader leaves the request to the
    // bridge, which refuses it.
    if (c.cdb_length < VND_CDB_LENGTH || bridge.boot_mode() == BootMode::Rom)
        return false;
    // Looked up before the drive's lock: the bridge's own state is the bridge's.
    const uint32_t restarts = bridge.restart_count();
    const uint32_t max_transfer = bridge.config().max_transfer.value_or(0);

    std::lock_guard<std::mutex> lock(mutex_);
    if (restarts != restarts_seen_) {
        restarts_seen_ = restarts;
        power_cycle_locked();
    }

    const uint8_t function = c.cdb[VND_CDB_QUALIFIER];
    const uint32_t param = load_le32(c.cdb + VND_CDB_PARAM);
    const uint32_t length = load_le32(c.cdb + VND_CDB_DATA_LENGTH);
    if (param != 0 || (length && !c.data) || c.length < length || c.direction != (read ? 1 : 0)) {
        illegal_field(out);
        return true;
    }
    if (const OpalFault* f = take_fault_locked(function)) {
        if (f->method_status)
            method_status(out, f->method_status);
        else
            check_condition(out, kKeyHardwareError, kAscInternalFailure);
        return true;
    }
    if (read)
        read_locked(function, length, c, out);
    else
        write_locked(function, length, c, max_transfer, out);
    return true;
}

void OpalDrive::read_locked(uint8_t function, uint32_t length, const Command& c, Outcome* out)
{
    const uint32_t size = read_size(function);
    if (size == 0 || length != size) {
        illegal_field(out);
        return;
    }
    // A drive without Opal still answers discovery and identify, with no flags set.
    if (!config_.supported && function != OPAL_FN_DISCOVERY0 && function != OPAL_FN_IDENTIFY) {
        illegal_field(out);
        return;
    }
    std::vector<uint8_t> reply(size, 0);
    switch (function) {
    case OPAL_FN_DISCOVERY0:
        if (!discovery_override_.empty()) {
            std::copy_n(discovery_override_.begin(), std::min<size_t>(size, discovery_override_.size()), reply.begin());
            break;
        }
        reply[0] = 1;  // reply version
        if (config_.supported) {
            uint8_t flags = OPAL_FLAG_SUPPORTED;
            if (mbr_enabled_)
                flags |= OPAL_FLAG_MBR_ENABLED;
            if (mbr_done_)
                flags |= OPAL_FLAG_MBR_DONE;
            reply[OPAL_DISCOVERY_FLAGS] = flags;
            // The firmware's own facts beside the flags: locking SP active, owned,
            // locked out; the shadow MBR size.
            reply[3] = static_cast<uint8_t>((locking_active_ ? 1 : 0) | (sid_.pin != config_.msid ? 2 : 0) |
                                            (sid_.locked_out || admin1_.locked_out ? 4 : 0));
            for (int i = 0; i < 8; ++i)
                reply[4 + i] = static_cast<uint8_t>(config_.mbr_size >> (8 * i));
        }
        break;
    case OPAL_FN_IDENTIFY:
        put_text(&reply[0], 40, config_.model);
        put_text(&reply[40], 20, config_.serial);
        put_text(&reply[60], 8, "SIM1.0");
        break;
    case OPAL_FN_PROPERTIES:
        store_le32(&reply[0], config_.properties);
        for (int i = 0; i < 8; ++i)
            reply[4 + i] = static_cast<uint8_t>(config_.mbr_size >> (8 * i));
        break;
    case OPAL_FN_GET_MSID:
        if (!msid_override_.empty()) {
            std::copy_n(msid_override_.begin(), std::min<size_t>(size, msid_override_.size()), reply.begin());
            break;
        }
        reply[OPAL_MSID_LENGTH_AT] = static_cast<uint8_t>(config_.msid.size());
        std::copy(config_.msid.begin(), config_.msid.end(), reply.begin() + OPAL_MSID_AT);
        break;
    }
    std::memcpy(c.data, reply.data(), size);
}

void OpalDrive::write_locked(uint8_t function, uint32_t length, const Command& c, uint32_t max_transfer, Outcome* out)
{
    const uint8_t* block = c.data;
    if (function == OPAL_FN_MBR_WRITE) {
        if (!config_.supported) {
            illegal_field(out);
            return;
        }
        bool bad_request = false;
        const uint8_t status = mbr_write_locked(block, length, max_transfer, &bad_request);
        if (bad_request)
            illegal_field(out);
        else if (status)
            method_status(out, status);
        return;
    }
    const uint32_t size = write_size(function);
    if (size == 0 || length != size || !config_.supported) {
        illegal_field(out);
        return;
    }

    // Where the credential and the flag byte sit, and the value the flag must have
    // (-1: 0 or 1).
    uint32_t length_at = OPAL_CRED_LENGTH_AT;
    uint32_t at = OPAL_CRED_AT;
    int flag_at = -1;
    int flag_value = 0;
    switch (function) {
    case OPAL_FN_LOCKING_RANGE_SETUP:
    case OPAL_FN_MSID_CHECK:
        length_at = OPAL_CRED_LENGTH_AT_9;
        at = OPAL_CRED_AT_10;
        break;
    case OPAL_FN_ACTIVATE_LOCKING_SP:
        flag_at = OPAL_ACTIVATE_FLAG_AT;
        flag_value = 1;
        break;
    case OPAL_FN_MBR_DONE:
        flag_at = OPAL_FLAG_BYTE_AT;
        flag_value = -1;
        break;
    case OPAL_FN_REVERT_LOCKING_SP:
        flag_at = OPAL_FLAG_BYTE_AT;
        flag_value = 1;
        break;
    case OPAL_FN_REVERT_TPER:
        flag_at = OPAL_FLAG_BYTE_AT;
        flag_value = 0;
        break;
    default:
        break;
    }
    std::string credential;
    const uint8_t flag = flag_at >= 0 ? block[flag_at] : 0;
    if (!parse_credential(block, size, length_at, at, flag_at, &credential) ||
        (flag_value >= 0 ? flag != flag_value : flag > 1)) {
        method_status(out, kInvalidParameter);
        return;
    }

    // Requests on the locking SP need it active: no session opens to an inactive SP.
    const bool on_locking_sp =
        function == OPAL_FN_LOCKING_RANGE_SETUP || function == OPAL_FN_SET_MBR_ENABLE || function == OPAL_FN_MBR_DONE;
    if (on_locking_sp && !locking_active_) {
        method_status(out, kInvalidParameter);
        return;
    }

    uint8_t status = 0;
    switch (function) {
    case OPAL_FN_TAKE_OWNERSHIP:
        // The firmware opens the session as SID with the MSID, then sets the new SID.
        status = authenticate_locked(sid_, config_.msid);
        if (status == 0)
            sid_.pin = credential;
        break;
    case OPAL_FN_ACTIVATE_LOCKING_SP:
        status = authenticate_locked(sid_, credential);
        if (status == 0 && !locking_active_) {
            locking_active_ = true;
            admin1_ = Authority{};
            admin1_.pin = sid_.pin;  // the locking SP's admin starts with the SID's credential
        }
        break;
    case OPAL_FN_LOCKING_RANGE_SETUP:
        status = authenticate_locked(admin1_, credential);
        if (status == 0)
            range_set_up_ = true;
        break;
    case OPAL_FN_SET_MBR_ENABLE:
        status = authenticate_locked(admin1_, credential);
        if (status == 0)
            mbr_enabled_ = true;
        break;
    case OPAL_FN_MSID_CHECK:
        status = authenticate_locked(sid_, credential);
        break;
    case OPAL_FN_MBR_DONE:
        status = authenticate_locked(admin1_, credential);
        if (status == 0) {
            mbr_done_ = flag != 0;
            writing_ = false;
            write_closed_ = false;
        }
        break;
    case OPAL_FN_REVERT_LOCKING_SP:
        status = authenticate_locked(sid_, credential);
        if (status == 0) {
            revert_locking_sp_locked();
            if (!store_clear())
                status = kTperMalfunction;
        }
        break;
    case OPAL_FN_REVERT_TPER:
        status = authenticate_locked(sid_, credential);
        if (status == 0) {
            revert_locking_sp_locked();
            sid_ = Authority{};
            sid_.pin = config_.msid;
            if (!store_clear())
                status = kTperMalfunction;
        }
        break;
    }
    if (status)
        method_status(out, status);
}

uint8_t OpalDrive::mbr_write_locked(const uint8_t* block, uint32_t length, uint32_t max_transfer, bool* bad_request)
{
    // The firmware's buffer takes TRANSFER_MIN .. its transfer size.
    const uint32_t limit = std::min<uint32_t>(std::max<uint32_t>(max_transfer, TRANSFER_MIN), TRANSFER_MAX);
    if (length < TRANSFER_MIN || length > limit) {
        *bad_request = true;
        return 0;
    }
    if (!locking_active_)
        return kInvalidParameter;

    // The header: MSID, flags, format, offset and length; everything else zero.
    const uint32_t n = block[OPAL_MBR_MSID_LENGTH_AT];
    if (n == 0 || n > OPAL_CREDENTIAL_MAX)
        return kInvalidParameter;
    for (uint32_t i = 0; i < OPAL_MBR_DATA_AT; ++i) {
        const bool field = i == OPAL_MBR_MSID_LENGTH_AT || (i >= OPAL_MBR_MSID_AT && i < OPAL_MBR_MSID_AT + n) ||
                           i == OPAL_MBR_FIRST_AT || i == OPAL_MBR_LAST_AT || i == OPAL_MBR_FORMAT_AT ||
                           (i >= OPAL_MBR_OFFSET_AT && i < OPAL_MBR_OFFSET_AT + 4) ||
                           (i >= OPAL_MBR_LENGTH_AT && i < OPAL_MBR_LENGTH_AT + 4);
        if (!field && block[i] != 0)
            return kInvalidParameter;
    }
    const std::string credential(reinterpret_cast<const char*>(block + OPAL_MBR_MSID_AT), n);
    const uint8_t status = authenticate_locked(admin1_, credential);
    if (status)
        return status;

    const uint8_t first = block[OPAL_MBR_FIRST_AT];
    const uint8_t last = block[OPAL_MBR_LAST_AT];
    const uint8_t format = block[OPAL_MBR_FORMAT_AT];
    const uint32_t offset = load_le32(block + OPAL_MBR_OFFSET_AT);
    const uint32_t payload = load_le32(block + OPAL_MBR_LENGTH_AT);
    if (first > 1 || last > 1 || format != opal_mbr_format(length, config_.properties))
        return kInvalidParameter;
    // The first chunk starts a write at offset 0; every other one follows the one
    // before it, in a write that has not seen its last chunk.
    if ((first == 1) != (offset == 0))
        return kInvalidParameter;
    if (!first && (!writing_ || write_closed_ || offset != next_offset_))
        return kInvalidParameter;
    const uint32_t framing = opal_mbr_framing(format, offset);
    if (payload == 0 || payload > opal_mbr_capacity(length, format, offset))
        return kInvalidParameter;
    // The framing room is the firmware's: the host leaves it clear.
    const uint8_t* data = block + OPAL_MBR_DATA_AT;
    if (std::any_of(data, data + framing, [](uint8_t b) { return b != 0; }))
        return kInvalidParameter;
    if (static_cast<uint64_t>(offset) + payload > config_.mbr_size)
        return kInvalidParameter;

    if (!store_write(offset, data + framing, payload))
        return kTperMalfunction;
    writing_ = true;
    write_closed_ = last == 1;
    next_offset_ = static_cast<uint64_t>(offset) + payload;
    written_ += payload;
    return 0;
}

// --- The shadow MBR area -----------------------------------------------------------------

void OpalDrive::store_read(uint64_t offset, uint8_t* out, uint32_t length) const
{
    if (file_.is_open()) {
        std::memset(out, 0, length);
        file_.clear();
        file_.seekg(static_cast<std::streamoff>(offset));
        file_.read(reinterpret_cast<char*>(out), length);
        file_.clear();
        return;
    }
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint64_t index = at / kPiece;
        const uint32_t in_piece = static_cast<uint32_t>(at % kPiece);
        const uint32_t n = std::min(length - done, kPiece - in_piece);
        auto it = pieces_.find(index);
        if (it == pieces_.end())
            std::memset(out + done, 0, n);
        else
            std::memcpy(out + done, it->second.data() + in_piece, n);
        done += n;
    }
}

bool OpalDrive::store_write(uint64_t offset, const uint8_t* data, uint32_t length)
{
    if (file_.is_open()) {
        file_.clear();
        file_.seekp(static_cast<std::streamoff>(offset));
        file_.write(reinterpret_cast<const char*>(data), length);
        file_.flush();
        return file_.good();
    }
    uint32_t done = 0;
    while (done < length) {
        const uint64_t at = offset + done;
        const uint32_t in_piece = static_cast<uint32_t>(at % kPiece);
        const uint32_t n = std::min(length - done, kPiece - in_piece);
        std::vector<uint8_t>& piece = pieces_[at / kPiece];
        if (piece.empty())
            piece.assign(kPiece, 0);
        std::memcpy(piece.data() + in_piece, data + done, n);
        done += n;
    }
    return true;
}

bool OpalDrive::store_clear()
{
    pieces_.clear();
    if (!file_.is_open())
        return true;
    // Cut to nothing and grown again: all zeros, without writing them.
    namespace fs = std::filesystem;
    const fs::path path = fs::u8path(config_.mbr_file);
    file_.close();
    std::error_code ec;
    fs::resize_file(path, 0, ec);
    if (!ec)
        fs::resize_file(path, config_.mbr_size, ec);
    file_.open(path, std::ios::in | std::ios::out | std::ios::binary);
    return !ec && file_.is_open();
}

}  // namespace sim
