#include "opalsed_p.h"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

#include "protocol/bytes.h"
#include "bridge/dhandle.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/logger.h"
#include "bridge/report.h"
#include "bridge/spti.h"
#include "opal/opal_func.h"

namespace {

// Overwrites memory that held a credential; the volatile stores are not optimised away.
void wipe(void* p, size_t n)
{
    volatile uint8_t* v = static_cast<volatile uint8_t*>(p);
    while (n--)
        *v++ = 0;
}

// The vendor command block of one Opal request.
void opal_block(uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t opcode, uint8_t sub, uint8_t function,
                uint32_t length)
{
    std::memset(block, 0, sizeof(block));
    block[0] = VND_CDB_LENGTH;
    uint8_t* cdb = block + 1;
    cdb[0] = opcode;
    cdb[VND_CDB_SUB] = sub;
    cdb[VND_CDB_QUALIFIER] = function;
    store_le32(cdb + VND_CDB_DATA_LENGTH, length);
}

// The result of a request: the method status when the drive reported one, else the
// transport's result.
int32_t request_result(int32_t rc, const uint8_t* sense)
{
    if (rc == 0)
        return 0;
    const uint8_t status = opal_method_status_from_sense(sense);
    if (status != 0) {
        print_opal_method_status_code_msg(status);
        return status;
    }
    return rc;
}

// The MSID of a get-MSID reply: its length, 0 when the reply names more than a
// credential can hold.
uint8_t msid_length_of(const uint8_t* reply)
{
    const uint8_t n = reply[OPAL_MSID_LENGTH_AT];
    return n > OPAL_CREDENTIAL_MAX ? 0 : n;
}

// Reports one line of the initialisation sequence.
void say(const char* line) { report_text(std::string(line) + "\n"); }

}  // namespace

OpalSed_p::OpalSed_p() : block_(new uint8_t[OPAL_MBR_BLOCK_SIZE]()) {}

OpalSed_p::~OpalSed_p()
{
    wipe(&info_, sizeof(info_));
    wipe(block_.get(), OPAL_MBR_DATA_AT);
}

// --- Requests ----------------------------------------------------------------------------

int32_t OpalSed_p::opal_fw_read(dHandle& dev, uint8_t function, uint8_t* reply, uint32_t length)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE];
    opal_block(block, VND_READ, SUB_SECURITY_RECV, function, length);
    uint8_t sense[SPTI_SENSE_SIZE] = {};
    const int32_t rc = scsi_pass_through(SPTI_DATA_IN, dev, block, reply, length, OPAL_TIMEOUT_S, 0, sense);
    return request_result(rc, sense);
}

int32_t OpalSed_p::opal_fw_write(dHandle& dev, uint8_t function, uint8_t* data, uint32_t length)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE];
    opal_block(block, VND_WRITE, SUB_SECURITY_SEND, function, length);
    uint8_t sense[SPTI_SENSE_SIZE] = {};
    const int32_t rc = scsi_pass_through(SPTI_DATA_OUT, dev, block, data, length, OPAL_TIMEOUT_S, 0, sense);
    return request_result(rc, sense);
}

int32_t OpalSed_p::send_credential(dHandle& dev, uint8_t function, uint32_t size, uint32_t length_at, uint32_t at,
                                   const uint8_t* credential, uint8_t length, int flag_at, uint8_t flag)
{
    // An empty credential cannot be right, and every wrong one brings the authority
    // nearer to its lockout: it is never sent.
    if (!credential || length == 0 || length > OPAL_CREDENTIAL_MAX)
        return -1;
    std::vector<uint8_t> block(size, 0);
    block[length_at] = length;
    std::memcpy(&block[at], credential, length);
    if (flag_at >= 0)
        block[static_cast<size_t>(flag_at)] = flag;
    const int32_t rc = opal_fw_write(dev, function, block.data(), size);
    wipe(block.data(), block.size());
    return rc;
}

int32_t OpalSed_p::opal_fw_get_discovery0(dHandle& dev, uint8_t* reply)
{
    return opal_fw_read(dev, OPAL_FN_DISCOVERY0, reply, OPAL_DISCOVERY0_SIZE);
}

int32_t OpalSed_p::opal_fw_get_identify(dHandle& dev, uint8_t* reply)
{
    return opal_fw_read(dev, OPAL_FN_IDENTIFY, reply, OPAL_IDENTIFY_SIZE);
}

int32_t OpalSed_p::opal_fw_get_properties(dHandle& dev, uint8_t* reply)
{
    return opal_fw_read(dev, OPAL_FN_PROPERTIES, reply, OPAL_PROPERTIES_SIZE);
}

int32_t OpalSed_p::opal_fw_get_msid(dHandle& dev, uint8_t* reply)
{
    return opal_fw_read(dev, OPAL_FN_GET_MSID, reply, OPAL_MSID_REPLY_SIZE);
}

int32_t OpalSed_p::take_ownership(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_TAKE_OWNERSHIP, OPAL_TAKE_OWNERSHIP_SIZE, OPAL_CRED_LENGTH_AT, OPAL_CRED_AT,
                           credential, length);
}

int32_t OpalSed_p::activate_locking_sp(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_ACTIVATE_LOCKING_SP, OPAL_ACTIVATE_LOCKING_SP_SIZE, OPAL_CRED_LENGTH_AT,
                           OPAL_CRED_AT, credential, length, OPAL_ACTIVATE_FLAG_AT, 1);
}

int32_t OpalSed_p::locking_range_setup(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_LOCKING_RANGE_SETUP, OPAL_LOCKING_RANGE_SETUP_SIZE, OPAL_CRED_LENGTH_AT_9,
                           OPAL_CRED_AT_10, credential, length);
}

int32_t OpalSed_p::set_mbr_enable(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_SET_MBR_ENABLE, OPAL_SET_MBR_ENABLE_SIZE, OPAL_CRED_LENGTH_AT, OPAL_CRED_AT,
                           credential, length);
}

int32_t OpalSed_p::opal_msid_check(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_MSID_CHECK, OPAL_MSID_CHECK_SIZE, OPAL_CRED_LENGTH_AT_9, OPAL_CRED_AT_10,
                           credential, length);
}

int32_t OpalSed_p::opal_mbr_done(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_MBR_DONE, OPAL_MBR_DONE_SIZE, OPAL_CRED_LENGTH_AT, OPAL_CRED_AT, credential,
                           length, OPAL_FLAG_BYTE_AT, 1);
}

int32_t OpalSed_p::opal_revert_locking_sp(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_REVERT_LOCKING_SP, OPAL_REVERT_SIZE, OPAL_CRED_LENGTH_AT, OPAL_CRED_AT,
                           credential, length, OPAL_FLAG_BYTE_AT, 1);
}

int32_t OpalSed_p::opal_revert_tper(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    return send_credential(dev, OPAL_FN_REVERT_TPER, OPAL_REVERT_SIZE, OPAL_CRED_LENGTH_AT, OPAL_CRED_AT, credential,
                           length, OPAL_FLAG_BYTE_AT, 0);
}

// --- Drive information -------------------------------------------------------------------

BRIDGEMP_LOG_SOURCE(kGetSsdinfoSource, "OpalSed_p::get_ssdinfo");
int32_t OpalSed_p::get_ssdinfo(dHandle& dev)
{
    std::memset(&info_, 0, sizeof(info_));
    return catch_failure(kGetSsdinfoSource, [&] {
        if (opal_fw_get_discovery0(dev, info_.discovery) != 0)
            throw Failure(1, format_text("opal_fw_get_discovery0 failed. %d", 1));
        if (opal_fw_get_identify(dev, info_.identify) != 0)
            throw Failure(1, format_text("opal_fw_get_identify failed. %d", 1));
        uint8_t reply[OPAL_MSID_REPLY_SIZE] = {};
        const int32_t rc = opal_fw_get_msid(dev, reply);
        if (rc != 0) {
            wipe(reply, sizeof(reply));
            throw Failure(rc, format_text("Get msid failed. %d", rc));
        }
        info_.msid_length = msid_length_of(reply);
        std::memcpy(info_.msid, reply + OPAL_MSID_AT, info_.msid_length);
        wipe(reply, sizeof(reply));
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kMbrIsEnabledSource, "OpalSed_p::mbr_isEnabled");
int32_t OpalSed_p::mbr_isEnabled(dHandle& dev, bool* enabled, bool* msid_ok)
{
    if (enabled)
        *enabled = false;
    if (msid_ok)
        *msid_ok = false;
    const int32_t rc = get_ssdinfo(dev);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kMbrIsEnabledSource, "Opal get ssidinfo failed. %d", rc);
        return rc;
    }
    const uint8_t flags = info_.discovery[OPAL_DISCOVERY_FLAGS];
    if (enabled)
        *enabled = (flags & OPAL_FLAG_SUPPORTED) && !(flags & (OPAL_FLAG_MBR_ENABLED | OPAL_FLAG_MBR_DONE));
    msid_check_ = opal_msid_check(dev, info_.msid, info_.msid_length);
    const bool ok = msid_check_ == 0;
    if (msid_ok)
        *msid_ok = ok;
    return 0;
}

bool OpalSed_p::msid_refused() const
{
    return msid_check_ == OPAL_STATUS_NOT_AUTHORIZED || msid_check_ == OPAL_STATUS_AUTHORITY_LOCKED_OUT;
}

int32_t OpalSed_p::mbr_in_use(dHandle& dev, bool* in_use, bool* refused)
{
    if (in_use)
        *in_use = false;
    if (refused)
        *refused = false;
    bool factory = false;
    bool msid_ok = false;
    const int32_t rc = mbr_isEnabled(dev, &factory, &msid_ok);
    if (refused)
        *refused = rc == 0 && msid_refused();
    if (rc != 0)
        return rc;
    const uint8_t flags = info_.discovery[OPAL_DISCOVERY_FLAGS];
    if (in_use)
        *in_use = (flags & OPAL_FLAG_SUPPORTED) && (flags & (OPAL_FLAG_MBR_ENABLED | OPAL_FLAG_MBR_DONE));
    return 0;
}

// --- Factory state -----------------------------------------------------------------------

BRIDGEMP_LOG_SOURCE(kPwdRemoveSource, "OpalSed_p::pwd_remove");
int32_t OpalSed_p::pwd_remove(dHandle& dev, const uint8_t* credential, uint8_t length, bool* done)
{
    if (done)
        *done = false;
    return catch_failure(kPwdRemoveSource, [&] {
        auto fail = [](int32_t rc, const char* format) {
            if (rc == OPAL_STATUS_AUTHORITY_LOCKED_OUT)
                LOG_AT(LOG_CRITICAL, kPwdRemoveSource,
                       "Reach max fail tries. Device has locked out. Re-plug to retry.");
            return Failure(rc, format_text(format, rc));
        };
        int32_t rc = opal_revert_locking_sp(dev, credential, length);
        if (rc != 0)
            throw fail(rc, "opal_revert_locking_sp failed. %d");
        rc = opal_revert_tper(dev, credential, length);
        if (rc != 0)
            throw fail(rc, "opal_revert_tper failed. %d");
        if (done)
            *done = true;
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kMbrCleanWithMsidSource, "OpalSed_p::mbr_clean_with_msid");
int32_t OpalSed_p::mbr_clean_with_msid(dHandle& dev)
{
    bool enabled = false;
    bool msid_ok = false;
    const int32_t rc = mbr_isEnabled(dev, &enabled, &msid_ok);
    if (rc != 0)
        return rc;
    return catch_failure(kMbrCleanWithMsidSource, [&] {
        if (msid_refused())
            throw Failure(-1, "The drive refuses its MSID: it has an owner of its own and is not reverted.");
        bool done = false;
        const int32_t removed = pwd_remove(dev, info_.msid, info_.msid_length, &done);
        if (removed != 0)
            throw Failure(removed, format_text("pwd remove msid failed. %d", removed));
        return 0;
    });
}

// --- Image write -------------------------------------------------------------------------

int32_t OpalSed_p::opal_initial(dHandle& dev, const uint8_t* credential, uint8_t length)
{
    int32_t rc = take_ownership(dev, credential, length);
    if (rc != 0) {
        say("take_ownership fail");
        return rc;
    }
    rc = activate_locking_sp(dev, credential, length);
    if (rc != 0) {
        say("activate_locking_sp fail");
        return rc;
    }
    rc = locking_range_setup(dev, credential, length);
    if (rc != 0) {
        say("locking_range_setup fail");
        return rc;
    }
    uint8_t discovery[OPAL_DISCOVERY0_SIZE] = {};
    rc = opal_fw_get_discovery0(dev, discovery);
    if (rc != 0)
        return rc;
    // A drive whose shadow MBR is enabled already needs no enabling.
    if (discovery[OPAL_DISCOVERY_FLAGS] & OPAL_FLAG_MBR_ENABLED)
        return 0;
    rc = set_mbr_enable(dev, credential, length);
    if (rc != 0) {
        say("set_mbr_enable fail");
        return rc;
    }
    return 0;
}

BRIDGEMP_LOG_SOURCE(kMbrWriteInitSource, "OpalSed_p::mbr_write_init");
int32_t OpalSed_p::mbr_write_init(dHandle& dev, uint64_t image_size)
{
    started_ = false;
    prepared_ = false;
    uint8_t* b = block_.get();
    std::memset(b, 0, OPAL_MBR_BLOCK_SIZE);
    return catch_failure(kMbrWriteInitSource, [&] {
        // Chunk offsets and the total are 32-bit, and an empty image has nothing to
        // write: neither reaches the drive.
        if (image_size == 0 || image_size > OPAL_MBR_IMAGE_MAX)
            throw Failure(-1, format_text("Image size %llu is out of range (1 to %llu bytes).",
                                          static_cast<unsigned long long>(image_size),
                                          static_cast<unsigned long long>(OPAL_MBR_IMAGE_MAX)));
        store_le32(b + OPAL_MBR_IMAGE_SIZE_AT, static_cast<uint32_t>(image_size));

        uint8_t reply[OPAL_MSID_REPLY_SIZE] = {};
        int32_t rc = opal_fw_get_msid(dev, reply);
        const uint8_t n = msid_length_of(reply);
        if (rc == 0) {
            b[OPAL_MBR_MSID_LENGTH_AT] = n;
            std::memcpy(b + OPAL_MBR_MSID_AT, reply + OPAL_MSID_AT, n);
        }
        wipe(reply, sizeof(reply));
        if (rc == 0 && n == 0)
            rc = -1;  // no usable MSID: nothing to authenticate with
        if (rc != 0)
            throw Failure(rc, format_text("Opal get msid failed. %d", rc));

        rc = opal_initial(dev, b + OPAL_MBR_MSID_AT, n);
        if (rc != 0)
            throw Failure(rc, format_text("Opal initial failed. %d", rc));

        rc = opal_fw_get_properties(dev, b + OPAL_MBR_PROPERTIES_AT);
        if (rc != 0)
            throw Failure(rc, format_text("Opal get properties failed. %d", rc));

        uint32_t transfer = 0;
        rc = SptiUsb_p::get_fw_max_bufSize(dev, &transfer);
        if (rc != 0)
            throw Failure(rc, "Get max buffer size failed.");
        store_le32(b + OPAL_MBR_TRANSFER_AT, transfer);
        started_ = true;
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kMbrWritePrepareSource, "OpalSed_p::mbr_write_prepare");
int32_t OpalSed_p::mbr_write_prepare(uint32_t offset, uint8_t** payload, uint32_t* length)
{
    if (payload)
        *payload = nullptr;
    if (length)
        *length = 0;
    uint8_t* b = block_.get();
    const uint32_t image_size = load_le32(b + OPAL_MBR_IMAGE_SIZE_AT);
    if (!started_) {
        LOG_AT(LOG_CRITICAL, kMbrWritePrepareSource, "No shadow MBR write has been started.");
        return -1;
    }
    if (offset >= image_size) {
        LOG_AT(LOG_CRITICAL, kMbrWritePrepareSource, "Offset %u is outside the image (%u bytes).", offset, image_size);
        return -1;
    }
    const uint32_t transfer = load_le32(b + OPAL_MBR_TRANSFER_AT);
    const uint8_t format = opal_mbr_format(transfer, load_le32(b + OPAL_MBR_PROPERTIES_AT));
    const uint32_t framing = opal_mbr_framing(format, offset);
    const uint32_t capacity = opal_mbr_capacity(transfer, format, offset);
    const uint32_t remaining = image_size - offset;

    b[OPAL_MBR_FIRST_AT] = offset == 0 ? 1 : 0;
    b[OPAL_MBR_FORMAT_AT] = format;
    uint32_t n = capacity;
    // The last-chunk flag goes with a chunk that leaves room to spare; an image that
    // fills its last chunk exactly ends without it, and the MBR done request closes it.
    if (remaining < capacity) {
        n = remaining;
        b[OPAL_MBR_LAST_AT] = 1;
    }
    std::memset(b + OPAL_MBR_DATA_AT, 0, transfer - OPAL_MBR_DATA_AT);
    store_le32(b + OPAL_MBR_OFFSET_AT, offset);
    store_le32(b + OPAL_MBR_LENGTH_AT, n);
    prepared_ = true;
    if (payload)
        *payload = b + OPAL_MBR_DATA_AT + framing;
    if (length)
        *length = n;
    return 0;
}

BRIDGEMP_LOG_SOURCE(kMbrWriteChunkSource, "OpalSed_p::mbr_write_chunk");
int32_t OpalSed_p::mbr_write_chunk(dHandle& dev)
{
    if (!prepared_) {
        LOG_AT(LOG_CRITICAL, kMbrWriteChunkSource, "No chunk has been prepared.");
        return -1;
    }
    return opal_fw_write(dev, OPAL_FN_MBR_WRITE, block_.get(), load_le32(block_.get() + OPAL_MBR_TRANSFER_AT));
}

BRIDGEMP_LOG_SOURCE(kMbrWriteDoneSource, "OpalSed_p::mbr_write_done");
int32_t OpalSed_p::mbr_write_done(dHandle& dev)
{
    if (!started_) {
        LOG_AT(LOG_CRITICAL, kMbrWriteDoneSource, "No shadow MBR write has been started.");
        return -1;
    }
    const uint8_t* b = block_.get();
    return opal_mbr_done(dev, b + OPAL_MBR_MSID_AT, b[OPAL_MBR_MSID_LENGTH_AT]);
}

BRIDGEMP_LOG_SOURCE(kMbrWriteImageSource, "OpalSed_p::mbr_write_image");
int32_t OpalSed_p::mbr_write_image(dHandle& dev, const std::string& path, const MbrProgress& progress,
                                   MbrWriteStep* failed)
{
    MbrWriteStep step = MbrWriteStep::None;
    // A step of the library reports its own failure; only the file's are logged here.
    int32_t rc = catch_failure(kMbrWriteImageSource, [&]() -> int32_t {
        std::error_code ec;
        const std::filesystem::path file_path = path_from_utf8(path);
        const uintmax_t size = std::filesystem::file_size(file_path, ec);
        if (ec || size == 0 || size > OPAL_MBR_IMAGE_MAX) {
            step = MbrWriteStep::Size;
            if (ec)
                throw Failure(-1, format_text("Unable to get the size of %s.", path.c_str()));
            throw Failure(-1, format_text("%s has %llu bytes; a shadow MBR image has 1 to %llu bytes.", path.c_str(),
                                          static_cast<unsigned long long>(size),
                                          static_cast<unsigned long long>(OPAL_MBR_IMAGE_MAX)));
        }
        int32_t r = mbr_write_init(dev, size);
        if (r != 0) {
            step = MbrWriteStep::Init;
            return r;
        }
        std::ifstream file(file_path, std::ios::in | std::ios::binary);
        if (!file.is_open()) {
            step = MbrWriteStep::Open;
            throw Failure(-1, format_text("Unable to open %s for read.", path.c_str()));
        }
        const uint32_t total = static_cast<uint32_t>(size);
        for (uint32_t offset = 0; offset < total;) {
            uint8_t* payload = nullptr;
            uint32_t n = 0;
            r = mbr_write_prepare(offset, &payload, &n);
            if (r != 0) {
                step = MbrWriteStep::Chunk;
                return r;
            }
            file.read(reinterpret_cast<char*>(payload), n);
            // The file may have shrunk since it was sized: a short read fails the write
            // instead of sending the zeros of the cleared data area.
            if (static_cast<uint64_t>(file.gcount()) != n) {
                step = MbrWriteStep::Read;
                throw Failure(-1, format_text("Read of %s failed at offset %u: %lld of %u bytes.", path.c_str(), offset,
                                              static_cast<long long>(file.gcount()), n));
            }
            r = mbr_write_chunk(dev);
            if (r != 0) {
                step = MbrWriteStep::Chunk;
                return r;
            }
            if (progress)
                progress(n);
            offset += n;
        }
        r = mbr_write_done(dev);
        if (r != 0) {
            step = MbrWriteStep::Done;
            return r;
        }
        return 0;
    });
    if (failed)
        *failed = rc == 0 ? MbrWriteStep::None : step;
    return rc;
}
