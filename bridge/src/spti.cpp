#include "bridge/spti.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "protocol/bytes.h"
#include "dhandle_p.h"
#include "bridge/failure.h"
#include "bridge/logger.h"
#include "bridge/report.h"
#include "protocol/protocol.h"
#include "platform/platform.h"

namespace {

struct StatusText {
    uint8_t status;
    const char* text;
};

constexpr StatusText STATUS_TEXTS[] = {
    {SCSI_STATUS_CHECK_CONDITION, "Check condition."},
    {0x04, "Condition met."},
    {0x08, "Busy."},
    {0x18, "Reservation conflict."},
    {0x28, "Task set full."},
    {0x30, "ACA active."},
    {0x40, "Task aborted."},
};

// Adapter alignment mask to alignment in bytes; 0 for a mask the transport cannot serve.
uint32_t alignment_from_mask(uint32_t mask)
{
    switch (mask) {
    case 0:
        return 1;
    case 1:
        return 2;
    case 3:
        return 4;
    case 7:
        return 8;
    default:
        return 0;
    }
}

void print_sense(const uint8_t* sense)
{
    report_text("Sense Info: " + hex_text(sense, SPTI_SENSE_SIZE, {true, " "}) + "\n");
}

}  // namespace

const char* scsi_status_text(uint8_t status)
{
    for (const StatusText& s : STATUS_TEXTS)
        if (s.status == status)
            return s.text;
    return "Unhandled error.";
}

BRIDGEMP_LOG_SOURCE(kQuerydHandleDevicePropertySource, "querydHandleDeviceProperty");
int32_t querydHandleDeviceProperty(dHandle& handle)
{
    dHandle_p* d = handle.d_func();
    if (d->props_queried)
        return 0;

    platform::AdapterProperties props;
    const uint32_t err = platform::backend().adapter_properties(d->fd, &props);
    if (err != 0) {
        LOGW_AT(LOG_CRITICAL, kQuerydHandleDevicePropertySource, L"Error(0x%x) %ls", err, system_error_text_w(err));
        return static_cast<int32_t>(err);
    }
    const uint32_t alignment = alignment_from_mask(props.alignment_mask);
    if (alignment == 0) {
        // An adapter asking for an alignment the transport does not know: reported as a
        // failure of the query, so that probing goes on with the next device.
        LOG_AT(LOG_CRITICAL, kQuerydHandleDevicePropertySource, "Alignment mask 0x%x not supported.",
               props.alignment_mask);
        return static_cast<int32_t>(platform::kErrorNotSupported);
    }
    d->props_queried = true;
    d->alignment = alignment;
    d->srb_type_valid = true;
    d->srb_type = props.srb_type;
    d->queueing_valid = true;
    d->command_queueing = props.command_queueing ? 1 : 0;
    return 0;
}

namespace {

// A zero-filled byte buffer whose start is aligned as asked; it owns its storage.
class AlignedBuffer {
public:
    AlignedBuffer() = default;
    AlignedBuffer(size_t size, uint32_t alignment) : storage_(size + (alignment > 1 ? alignment - 1 : 0), 0)
    {
        const uintptr_t at = reinterpret_cast<uintptr_t>(storage_.data());
        offset_ = alignment > 1 ? (alignment - at % alignment) % alignment : 0;
    }
    uint8_t* data() { return storage_.empty() ? nullptr : storage_.data() + offset_; }
    bool empty() const { return storage_.empty(); }

private:
    std::vector<uint8_t> storage_;
    size_t offset_ = 0;
};

// One request, prepared: the command the backend carries out and, when the data cannot
// travel in the caller's own buffer, the transport's copy of it.
struct Transfer {
    platform::ScsiCommand command;
    AlignedBuffer owned;      // the zero-padded copy, or the aligned bounce of a direct transfer
    uint8_t* back = nullptr;  // data in: the caller's buffer, which gets the data of the copy
    uint32_t length = 0;      // the caller's length
};

// What one issue of the request gave.
struct Issued {
    uint32_t system_error = 0;
    platform::ScsiOutcome outcome;
};

// The kinds of result, after sg3_utils' result categories: the request completed with
// status GOOD, completed with another status (sense included), or the system stopped it.
enum class Category { Good, Status, SystemError };

Category classify(const Issued& issued)
{
    if (issued.system_error != 0)
        return Category::SystemError;
    return issued.outcome.status == SCSI_STATUS_GOOD ? Category::Good : Category::Status;
}

// The two system errors a request is issued again for, once: a general failure, and an
// I/O device error of a short data-out request.
bool transient(uint32_t error, uint8_t direction, uint32_t length)
{
    return error == platform::kErrorGenFailure ||
           (error == platform::kErrorIoDevice && direction == SPTI_DATA_OUT && length < 8);
}

BRIDGEMP_LOG_SOURCE(kScsiPassThroughSource, "scsi_pass_through");
// Builds the request. Transfers below SPTI_DIRECT_THRESHOLD go buffered, larger ones
// direct. The data travels in the caller's buffer (data) unless the transport needs a
// copy of its own: zero-padded when the quirk rule makes a buffered transfer 16 bytes
// long, zero-filled for a buffered transfer without a buffer, or aligned when the adapter
// needs an alignment a direct transfer's buffer lacks. back, the caller's buffer of a
// data-in transfer, gets the data of such a copy (deliver); data-out is only read.
Transfer prepare(const dHandle_p& d, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                 uint8_t* back, uint32_t length, uint8_t direction, uint32_t timeout_s)
{
    Transfer t;
    t.length = length;
    t.command.cdb = &block[1];
    t.command.cdb_length = block[0] <= 16 ? block[0] : 16;
    t.command.direction = direction;
    t.command.timeout_s = timeout_s;
    t.command.direct = length >= SPTI_DIRECT_THRESHOLD;
    t.command.length = length;

    bool copy = false;
    uint32_t align = 1;
    if (!t.command.direct) {
        // Bridges with quirk 1 behind a queueing (UAS) adapter take short padded writes
        // only as exactly 16 bytes; the vendor layer marks such a command in its CDB.
        if (d.quirks_valid && d.quirks == 1 && d.queueing_valid && d.command_queueing == 1 &&
            block[1 + VND_CDB_PAD] == VND_PADDED) {
            t.command.length = VND_PADDED_LENGTH;
            LOG_AT(LOG_DEBUG, kScsiPassThroughSource, "UASP patch transferLen = 16, alignmentMask = %d, originLen = %d",
                   static_cast<int>(d.alignment), static_cast<int>(length));
        }
        copy = t.command.length != length || (!data && length);
        align = d.alignment;
    } else if (d.props_queried && d.alignment > 1 && data && reinterpret_cast<uintptr_t>(data) % d.alignment != 0) {
        copy = true;
        align = d.alignment;
    }

    if (!copy) {
        // The backend only reads a data-out buffer (platform::ScsiCommand::data).
        t.command.data = const_cast<uint8_t*>(data);
        return t;
    }
    t.owned = AlignedBuffer(std::max(length, t.command.length), align);
    if (data && length)
        std::memcpy(t.owned.data(), data, length);
    t.command.data = t.owned.data();
    if (direction == SPTI_DATA_IN)
        t.back = back;
    return t;
}

// Issues the request once.
Issued issue(const dHandle_p& d, const Transfer& t)
{
    Issued issued;
    issued.system_error = platform::backend().execute_scsi(d.fd, t.command, &issued.outcome);
    return issued;
}

// Hands the caller what the request left: data in that came in the transport's copy
// (also after a failure) and the sense area (zero when the system stopped the request).
void deliver(Transfer& t, const Issued& issued, uint8_t* sense)
{
    if (t.back && t.length && !t.owned.empty())
        std::memcpy(t.back, t.owned.data(), t.length);
    if (sense) {
        if (issued.system_error == 0)
            std::memcpy(sense, issued.outcome.sense, SPTI_SENSE_SIZE);
        else
            std::memset(sense, 0, SPTI_SENSE_SIZE);
    }
}

// Logs a result that is not GOOD and maps the category to the returned code: 0, the
// SCSI status byte, or the system error.
int32_t report(Category category, const Issued& issued)
{
    switch (category) {
    case Category::Good:
        return 0;
    case Category::Status: {
        const uint8_t status = issued.outcome.status;
        LOG_AT(LOG_CRITICAL, kScsiPassThroughSource, "Error(0x%x) %s", status, scsi_status_text(status));
        print_sense(issued.outcome.sense);
        return status;
    }
    case Category::SystemError:
    default:
        LOGW_AT(LOG_CRITICAL, kScsiPassThroughSource, L"Error(0x%x) %ls", issued.system_error,
                system_error_text_w(issued.system_error));
        return static_cast<int32_t>(issued.system_error);
    }
}

// One request with the caller's data (read for data-out) and, for data-in, the buffer
// the data is to land in.
int32_t pass_through(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                     uint8_t* back, uint32_t length, uint8_t direction, uint32_t timeout_s, uint8_t ignore_result,
                     uint8_t* sense)
{
    if (querydHandleDeviceProperty(handle) != 0)
        return 1;
    const dHandle_p& d = *handle.d_func();
    if (d.srb_type_valid && d.srb_type == 1) {
        LOG_AT(LOG_CRITICAL, kScsiPassThroughSource, "SRB_TYPE_STORAGE_REQUEST_BLOCK not support.");
        return -1;
    }

    Transfer transfer = prepare(d, block, data, back, length, direction, timeout_s);
    const Issued issued = retry(
        2,
        [&](int) {
            const Issued once = issue(d, transfer);
            deliver(transfer, once, sense);
            return once;
        },
        [&](const Issued& once, int) {
            if (ignore_result || !transient(once.system_error, direction, length))
                return false;
            LOGW_AT(LOG_WARNING, kScsiPassThroughSource, L"Retry due to (0x%x) %s", once.system_error,
                    system_error_text_w(once.system_error));
            return true;
        });
    return ignore_result ? 0 : report(classify(issued), issued);
}

}  // namespace

int32_t scsi_pass_through(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* data,
                          uint32_t length, uint8_t direction, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense)
{
    return pass_through(handle, block, data, data, length, direction, timeout_s, ignore_result, sense);
}

int32_t scsi_pass_through_out(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                              uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense)
{
    return pass_through(handle, block, data, nullptr, length, SPTI_DATA_OUT, timeout_s, ignore_result, sense);
}

int32_t scsi_pass_through(uint8_t direction, dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE],
                          uint8_t* data, uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense)
{
    return scsi_pass_through(handle, block, data, length, direction, timeout_s, ignore_result, sense);
}

BRIDGEMP_LOG_SOURCE(kInquiryPropertySource, "InquiryProperty");
int32_t InquiryProperty(dHandle& handle, uint8_t* buffer, uint32_t timeout_s)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE] = {};
    block[0] = INQUIRY_CDB_LENGTH;
    block[1] = SCSI_INQUIRY;
    block[1 + 4] = INQUIRY_LENGTH;  // allocation length
    const int32_t rc = scsi_pass_through(handle, block, buffer, INQUIRY_LENGTH, SPTI_DATA_IN, timeout_s, 0, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kInquiryPropertySource, "Inquiry failed.(%x)", static_cast<unsigned>(rc));
    return rc;
}
