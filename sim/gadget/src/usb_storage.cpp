/*
 * Answers one SCSI command per Bulk-Only transaction, from the disk's blocks or by passing it to
 * the bridge. transact() first asks local_intent() what the command block wants, then lets
 * bot::plan() weigh that against the host's expectation, and only then moves data and carries the
 * command out. A failure on either path goes through check(), which stores sense for the LUN; the
 * host learns of it from a failed CSW and fetches the reason with REQUEST SENSE. MemoryBlockStore
 * is the sparse in-memory backing for a disk unit.
 */
#include "sim/usb_storage.h"

#include <algorithm>
#include <cstring>

#include "protocol/bytes.h"
#include "protocol/protocol.h"

namespace sim {
namespace {

// SCSI operation codes answered here.
enum : uint8_t {
    kRequestSense = 0x03,
    kRead6 = 0x08,
    kWrite6 = 0x0A,
    kModeSense6 = 0x1A,
    kStartStop = 0x1B,
    kPreventAllow = 0x1E,
    kReadCapacity10 = 0x25,
    kRead10 = 0x28,
    kWrite10 = 0x2A,
    kVerify10 = 0x2F,
    kSyncCache10 = 0x35,
    kReadToc = 0x43,
    kGetConfiguration = 0x46,
    kGetEventStatus = 0x4A,
    kModeSense10 = 0x5A,
    kRead16 = 0x88,
    kWrite16 = 0x8A,
    kSyncCache16 = 0x91,
    kServiceActionIn16 = 0x9E,
    kReadCapacity16 = 0x10,  // service action of 0x9E
};

// Sense keys and codes.
enum : uint8_t {
    kKeyNotReady = 0x02,
    kKeyMediumError = 0x03,
    kKeyHardwareError = 0x04,
    kKeyIllegalRequest = 0x05,
    kAscUnrecoveredRead = 0x11,
    kAscWriteError = 0x0C,
    kAscInvalidOpcode = 0x20,
    kAscLbaOutOfRange = 0x21,
    kAscInvalidField = 0x24,
    kAscMediumNotPresent = 0x3A,
    kAscInternalFailure = 0x44,
    kAscLunNotReady = 0x04,
};

// The casts come before the shifts because a uint8_t promotes to signed int, where a top byte of
// 0x80 or more would be shifted into the sign bit.
uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }
uint64_t be64(const uint8_t* p) { return uint64_t(be32(p)) << 32 | be32(p + 4); }
void put_be32(uint8_t* p, uint32_t v)
{
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}
void put_be64(uint8_t* p, uint64_t v)
{
    put_be32(p, uint32_t(v >> 32));
    put_be32(p + 4, uint32_t(v));
}

// The length a command block gives for each command: the minimum length of the block for
// its opcode (a shorter block is not that command).
uint8_t min_cdb_length(uint8_t opcode)
{
    // The top three bits of an opcode are its group, which fixes the block length: 0x28 >> 5 is 1,
    // so READ(10) needs 10 bytes, and 0x88 >> 5 is 4, so READ(16) needs 16.
    switch (opcode >> 5) {
    case 0:
        return 6;
    case 1:
    case 2:
        return 10;
    case 4:
        return 16;
    case 5:
        return 12;
    default:
        return 6;
    }
}

// The block range of a READ or WRITE command; false for other opcodes.
bool block_range(const uint8_t* cdb, uint64_t* lba, uint32_t* blocks)
{
    switch (cdb[0]) {
    // The 6-byte form has a 21-bit block address, and a count of 0 means 256 blocks (131072
    // bytes). In the longer forms 0 means no blocks at all.
    case kRead6:
    case kWrite6:
        *lba = (uint32_t(cdb[1] & 0x1F) << 16) | uint32_t(cdb[2]) << 8 | cdb[3];
        *blocks = cdb[4] ? cdb[4] : 256;
        return true;
    case kRead10:
    case kWrite10:
        *lba = be32(cdb + 2);
        *blocks = load_be16(cdb + 7);
        return true;
    case kRead16:
    case kWrite16:
        *lba = be64(cdb + 2);
        *blocks = be32(cdb + 10);
        return true;
    default:
        return false;
    }
}

// The caching mode page: write cache off, read cache on (a bridge does not cache).
void caching_page(std::vector<uint8_t>* out)
{
    // Page code 0x08, then 0x12 = 18, the number of bytes after these two. The other 18 are zero,
    // which leaves the write cache bit and the read cache disable bit clear.
    const uint8_t page[20] = {0x08, 0x12};
    out->insert(out->end(), page, page + sizeof page);
}

}  // namespace

bool MemoryBlockStore::read(uint64_t offset, uint8_t* data, size_t length)
{
    // Compares with the space left rather than with offset + length, which could wrap around. The
    // first test keeps size_ - offset from going below zero.
    if (offset > size_ || length > size_ - offset)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    while (length) {
        // Splits the range at chunk borders: offset 65000 with length 1000 takes 536 bytes from
        // chunk 0 and 464 from chunk 1.
        const uint64_t chunk = offset / kChunk, at = offset % kChunk;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, kChunk - at));
        // Uses find() and not operator[], so that reading an unwritten area does not add an entry
        // to the map.
        auto it = chunks_.find(chunk);
        if (it == chunks_.end())
            std::memset(data, 0, n);
        else
            std::memcpy(data, it->second.data() + at, n);
        data += n;
        offset += n;
        length -= n;
    }
    return true;
}

bool MemoryBlockStore::write(uint64_t offset, const uint8_t* data, size_t length)
{
    if (offset > size_ || length > size_ - offset)
        return false;
    std::lock_guard<std::mutex> lock(mutex_);
    while (length) {
        const uint64_t chunk = offset / kChunk, at = offset % kChunk;
        const size_t n = static_cast<size_t>(std::min<uint64_t>(length, kChunk - at));
        // operator[] creates an empty vector for a new chunk. It must be filled to the full kChunk
        // before the copy, since read() relies on every stored chunk having that size.
        auto& bytes = chunks_[chunk];
        if (bytes.empty())
            bytes.assign(kChunk, 0);
        std::memcpy(bytes.data() + at, data, n);
        data += n;
        offset += n;
        length -= n;
    }
    return true;
}

UsbStorageFunction::UsbStorageFunction(std::shared_ptr<Bridge> bridge, std::shared_ptr<BlockStore> disk,
                                       bool extra_cdrom)
    : bridge_(std::move(bridge)), disk_(std::move(disk)), extra_cdrom_(extra_cdrom)
{}

bool UsbStorageFunction::is_cdrom(uint8_t lun) const
{
    // LUN 1 exists only as the extra CD-ROM unit; LUN 0 takes its type from the bridge's
    // configuration.
    return lun == 1 || (bridge_->config().peripheral_type & INQUIRY_TYPE_MASK) == PERIPHERAL_CDROM;
}

void UsbStorageFunction::reset() { sense_[0] = sense_[1] = Sense(); }

// Stores the sense and returns the status, so a caller can fail in one statement. The sense stays
// until REQUEST SENSE reads it, a later failure on the same LUN replaces it or reset() clears it.
uint8_t UsbStorageFunction::check(uint8_t lun, uint8_t key, uint8_t asc, uint8_t ascq)
{
    sense_[lun & 1] = Sense{key, asc, ascq};
    return SCSI_STATUS_CHECK_CONDITION;
}

// Runs before any data moves, because the plan needs the direction and length first. Data-in
// answers are built completely here, disk reads included; writes and flushes are only announced
// and happen in local_execute(). An Answer returned with handled still false sends the command to
// the bridge.
UsbStorageFunction::Answer UsbStorageFunction::local_intent(uint8_t lun, const uint8_t* cdb, uint8_t cdb_length,
                                                            uint32_t host_length)
{
    Answer a;
    const uint8_t op = cdb[0];
    const bool cdrom = is_cdrom(lun);
    const bool medium = !cdrom && disk_ != nullptr;
    // Cuts the answer to the allocation length the host gave in the command block. The intent is
    // taken after the cut, so it matches the bytes that can be sent.
    auto data_in = [&](std::vector<uint8_t> bytes, uint32_t alloc) {
        a.handled = true;
        if (bytes.size() > alloc)
            bytes.resize(alloc);
        a.intent = {bot::Dir::In, static_cast<uint32_t>(bytes.size())};
        a.data = std::move(bytes);
        a.status = SCSI_STATUS_GOOD;
    };
    // A refused command wants no data, so the plan stalls bulk-in or drains bulk-out for whatever
    // the host expected, and the CSW can still follow.
    auto fail = [&](uint8_t key, uint8_t asc) {
        a.handled = true;
        a.intent = {bot::Dir::None, 0};
        a.status = check(lun, key, asc);
    };
    // The status keeps its default of 0, which transact() takes as leave to call local_execute().
    auto no_data = [&] {
        a.handled = true;
        a.intent = {bot::Dir::None, 0};
    };

    // REQUEST SENSE is exempt from the length check. Reading its cdb[4] stays in bounds even for a
    // shorter block, since a Cbw holds 16 bytes whatever cb_length says.
    if (cdb_length < min_cdb_length(op) && op != kRequestSense)
        return a;  // the bridge refuses what it does not know
    // Stands ahead of the switch so that it also covers commands that would otherwise go on to the
    // bridge.
    if (host_length > kMaxTransfer) {
        fail(kKeyIllegalRequest, kAscInvalidField);
        return a;
    }
    switch (op) {
    case kRequestSense: {
        // Reading the sense also clears it, so a second REQUEST SENSE reports key 0, no sense.
        const Sense s = sense_[lun & 1];
        sense_[lun & 1] = Sense();
        std::vector<uint8_t> b(18, 0);
        // Fixed-format sense for a current error. Byte 7 counts the bytes after itself: 18 - 8 =
        // 10.
        b[0] = 0x70;
        b[2] = s.key;
        b[7] = 10;
        b[12] = s.asc;
        b[13] = s.ascq;
        data_in(std::move(b), cdb[4]);
        return a;
    }
    case SCSI_TEST_UNIT_READY:
        if (cdrom)
            fail(kKeyNotReady, kAscMediumNotPresent);
        else if (!disk_)
            fail(kKeyNotReady, kAscMediumNotPresent);
        return a;  // a disk with a medium: the bridge answers
    case kReadCapacity10: {
        if (!medium)
            return fail(kKeyNotReady, kAscMediumNotPresent), a;
        std::vector<uint8_t> b(8, 0);
        // The command reports the address of the last block, not the count: 1 MiB is 2048 blocks,
        // so the answer is 2047. A last address that does not fit below 0xFFFFFFFF is given as
        // 0xFFFFFFFF, which tells the host to use READ CAPACITY(16).
        const uint64_t last = disk_->size() / kBlockSize - 1;
        put_be32(b.data(), last > 0xFFFFFFFEull ? 0xFFFFFFFFu : uint32_t(last));
        put_be32(b.data() + 4, kBlockSize);
        data_in(std::move(b), 8);
        return a;
    }
    case kServiceActionIn16: {
        // Opcode 0x9E is shared by several commands, told apart by the low five bits of byte 1;
        // the others go to the bridge.
        if ((cdb[1] & 0x1F) != kReadCapacity16)
            return a;
        if (!medium)
            return fail(kKeyNotReady, kAscMediumNotPresent), a;
        std::vector<uint8_t> b(32, 0);
        put_be64(b.data(), disk_->size() / kBlockSize - 1);
        put_be32(b.data() + 8, kBlockSize);
        data_in(std::move(b), be32(cdb + 10));
        return a;
    }
    case kRead6:
    case kRead10:
    case kRead16:
    case kWrite6:
    case kWrite10:
    case kWrite16: {
        if (!medium)
            return fail(kKeyNotReady, kAscMediumNotPresent), a;
        uint64_t lba = 0;
        uint32_t blocks = 0;
        block_range(cdb, &lba, &blocks);
        const uint64_t total = disk_->size() / kBlockSize;
        // Subtracts instead of adding, so that a huge 64-bit address cannot wrap past the check.
        // With 2048 blocks, a start of 2047 and a count of 2 fail, as 2 > 1.
        if (lba > total || blocks > total - lba)
            return fail(kKeyIllegalRequest, kAscLbaOutOfRange), a;
        // Widened to 64 bits first, since a 16-byte command can ask for up to 2^32 - 1 blocks.
        // Once past the limit of 8 MiB (16384 blocks) the value fits the 32-bit intent.
        const uint64_t bytes = uint64_t(blocks) * kBlockSize;
        if (bytes > kMaxTransfer)
            return fail(kKeyIllegalRequest, kAscInvalidField), a;
        const bool write = op == kWrite6 || op == kWrite10 || op == kWrite16;
        // The data has not arrived yet, so only direction and length are given; local_execute()
        // works out the block address again from the same command block.
        if (write) {
            a.handled = true;
            a.intent = {bot::Dir::Out, static_cast<uint32_t>(bytes)};
            return a;
        }
        std::vector<uint8_t> b(static_cast<size_t>(bytes));
        // Reading before the data phase lets a medium error become a check condition with no data
        // sent.
        if (!disk_->read(lba * kBlockSize, b.data(), b.size()))
            return fail(kKeyMediumError, kAscUnrecoveredRead), a;
        // READ has no allocation length, the block count alone sets the size, hence no cut.
        data_in(std::move(b), UINT32_MAX);
        return a;
    }
    case kModeSense6:
    case kModeSense10: {
        // The low six bits are the page code: 0x3F asks for all pages and 0x08 for the caching
        // page. Page 0x00 gets the header alone, as does a CD-ROM unit for any of the three.
        const uint8_t page = cdb[2] & 0x3F;
        if (page != 0x3F && page != 0x08 && page != 0x00)
            return fail(kKeyIllegalRequest, kAscInvalidField), a;
        const bool ten = op == kModeSense10;
        std::vector<uint8_t> b(ten ? 8 : 4, 0);
        if (!cdrom && page != 0x00)
            caching_page(&b);
        // The length field does not count itself: 4 + 20 bytes give 23 in the short form, 8 + 20
        // give 26 in the long one. It is set before data_in() cuts the answer, so a host with a
        // small buffer still learns the full size.
        if (ten) {
            b[0] = uint8_t((b.size() - 2) >> 8);
            b[1] = uint8_t(b.size() - 2);
        } else {
            b[0] = uint8_t(b.size() - 1);
        }
        data_in(std::move(b), ten ? load_be16(cdb + 7) : cdb[4]);
        return a;
    }
    case kStartStop:
    case kPreventAllow:
    case kSyncCache10:
    case kSyncCache16:
    case kVerify10:
        // Without a medium a disk unit refuses only the cache and verify commands. A CD-ROM unit
        // accepts all five.
        if (!cdrom && !disk_ && op != kPreventAllow && op != kStartStop)
            return fail(kKeyNotReady, kAscMediumNotPresent), a;
        no_data();
        return a;
    case kReadToc:
        if (cdrom)
            return fail(kKeyNotReady, kAscMediumNotPresent), a;
        return a;
    case kGetEventStatus:
    case kGetConfiguration:
        if (cdrom)
            return fail(kKeyIllegalRequest, kAscInvalidOpcode), a;
        return a;
    default:
        return a;
    }
}

uint8_t UsbStorageFunction::local_execute(uint8_t lun, const uint8_t* cdb, uint8_t /*cdb_length*/, uint8_t* data,
                                          uint32_t length)
{
    uint64_t lba = 0;
    uint32_t blocks = 0;
    // The range was checked in local_intent(), which also made sure disk_ is set. block_range()
    // accepts READ opcodes too, but a READ comes here only with zero blocks, so length is 0.
    if (block_range(cdb, &lba, &blocks)) {
        if (!disk_->write(lba * kBlockSize, data, length))
            return check(lun, kKeyMediumError, kAscWriteError);
        return SCSI_STATUS_GOOD;
    }
    if ((cdb[0] == kSyncCache10 || cdb[0] == kSyncCache16) && disk_ && !disk_->flush())
        return check(lun, kKeyMediumError, kAscWriteError);
    return SCSI_STATUS_GOOD;
}

uint8_t UsbStorageFunction::bridge_execute(uint8_t lun, const uint8_t* cdb, uint8_t cdb_length, bot::Dir dir,
                                           uint8_t* data, uint32_t length)
{
    // The command carries no LUN, so both units reach the same bridge.
    Command c;
    c.cdb = cdb;
    c.cdb_length = cdb_length;
    c.direction = dir == bot::Dir::Out ? 0 : dir == bot::Dir::In ? 1 : 2;
    // A command without data gets a null pointer, even if the caller has a buffer.
    c.data = length ? data : nullptr;
    c.length = length;
    c.direct = true;
    c.timeout_s = 30;
    const Outcome o = bridge_->execute(c);
    if (o.system_error)
        return check(lun, kKeyHardwareError, kAscInternalFailure);
    if (o.status == SCSI_STATUS_GOOD) {
        // The CD-ROM unit beside a disk bridge names its own type.
        if (lun == 1 && cdb[0] == SCSI_INQUIRY && dir == bot::Dir::In && length)
            data[0] = static_cast<uint8_t>((data[0] & ~INQUIRY_TYPE_MASK) | PERIPHERAL_CDROM);
        return SCSI_STATUS_GOOD;
    }
    // The mask drops the valid bit and the lowest bit, so 0x70, 0x71, 0xF0 and 0xF1 all pass as
    // fixed format, while descriptor format (0x72) does not. 14 bytes are needed because the last
    // one read is sense[13].
    if (o.status == SCSI_STATUS_CHECK_CONDITION && o.sense_length >= 14 && (o.sense[0] & 0x7E) == 0x70)
        return check(lun, o.sense[2] & 0x0F, o.sense[12], o.sense[13]);
    // A status Bulk-Only cannot carry: the command failed, for a reason the bridge gave no
    // sense for.
    return check(lun, kKeyHardwareError, kAscLunNotReady);
}

// The order is fixed: intent, plan, data phase, CSW. A false return means the pipe failed, and
// *csw is then left unset.
bool UsbStorageFunction::transact(const bot::Cbw& cbw, DataPipe& pipe, std::array<uint8_t, bot::kCswLength>* csw)
{
    const uint8_t lun = cbw.lun;
    const uint32_t host_length = cbw.dir == bot::Dir::None ? 0 : cbw.transfer_length;
    Answer local = local_intent(lun, cbw.cb, cbw.cb_length, host_length);
    // For a bridge command the intent mirrors the host's expectation, so the plan cannot end in a
    // phase error and moves the full host length.
    bot::Intent intent = local.handled ? local.intent : bot::Intent{cbw.dir, host_length};
    const bot::Plan plan = bot::plan(cbw.dir, host_length, intent);

    // Takes n bytes from the host and throws them away.
    auto discard = [&](uint64_t n) {
        // At most 64 KiB is held at a time: 150000 bytes are taken as 65536, 65536 and 18928.
        std::vector<uint8_t> sink(static_cast<size_t>(std::min<uint64_t>(n, 64 * 1024)));
        while (n) {
            const uint32_t step = static_cast<uint32_t>(std::min<uint64_t>(n, sink.size()));
            if (!pipe.receive(sink.data(), step))
                return false;
            n -= step;
        }
        return true;
    };

    // Neither local_execute() nor bridge_execute() runs on a phase error. The host's data is
    // drained first, so that the next thing on bulk-out is a new CBW.
    if (plan.phase_error) {
        if (plan.receive && !discard(plan.receive))
            return false;
        if (plan.stall_in && !pipe.stall_in())
            return false;
        *csw = bot::make_csw(cbw.tag, plan.residue, bot::kPhaseError);
        return true;
    }

    uint8_t status = SCSI_STATUS_GOOD;
    uint32_t residue = plan.residue;
    switch (cbw.dir) {
    case bot::Dir::In: {
        std::vector<uint8_t> data;
        if (local.handled) {
            status = local.status;
            data = std::move(local.data);
        } else {
            // Zeroed because the whole host length is sent on success, including bytes the bridge
            // leaves alone.
            data.assign(host_length, 0);
            status = bridge_execute(lun, cbw.cb, cbw.cb_length, bot::Dir::In, data.data(), host_length);
        }
        uint32_t moved = 0;
        if (status == SCSI_STATUS_GOOD && plan.move) {
            if (!pipe.send(data.data(), plan.move))
                return false;
            moved = plan.move;
        }
        // Uses what was really sent and not plan.stall_in, because a command that fails sends
        // nothing even where the plan had data to move. For 18 sense bytes against 252 expected,
        // bulk-in is stalled and the residue is 234.
        if (moved < host_length && !pipe.stall_in())
            return false;
        residue = host_length - moved;
        break;
    }
    case bot::Dir::Out: {
        // All of the host's data is taken before the command runs, even when it is already known
        // to fail. If the host sends 4096 bytes for a WRITE of 4 blocks, 2048 are kept, 2048 are
        // discarded and the residue is 2048.
        std::vector<uint8_t> data(plan.move);
        if (plan.move && !pipe.receive(data.data(), plan.move))
            return false;
        if (plan.receive > plan.move && !discard(plan.receive - plan.move))
            return false;
        // A command refused in local_intent() has intent None and a bad status, so its status is
        // passed on and nothing is executed.
        if (local.handled)
            status = local.intent.dir == bot::Dir::Out || local.status == SCSI_STATUS_GOOD
                         ? local_execute(lun, cbw.cb, cbw.cb_length, data.data(), plan.move)
                         : local.status;
        else
            status = bridge_execute(lun, cbw.cb, cbw.cb_length, bot::Dir::Out, data.data(), plan.move);
        break;
    }
    case bot::Dir::None:
        if (local.handled)
            status =
                local.status == SCSI_STATUS_GOOD ? local_execute(lun, cbw.cb, cbw.cb_length, nullptr, 0) : local.status;
        else
            status = bridge_execute(lun, cbw.cb, cbw.cb_length, bot::Dir::None, nullptr, 0);
        break;
    }
    *csw = bot::make_csw(cbw.tag, residue, status == SCSI_STATUS_GOOD ? bot::kPassed : bot::kFailed);
    return true;
}

}  // namespace sim
