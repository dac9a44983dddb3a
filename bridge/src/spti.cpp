#include "bridge/spti.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include "bridge/bytes.h"
#include "bridge/dhandle_p.h"
#include "bridge/logger.h"
#include "bridge/protocol.h"
#include "platform/platform.h"

namespace {

struct StatusText {
    uint8_t status;
    const char* text;
};

constexpr StatusText STATUS_TEXTS[] = {
    {0x02, "Check condition."},  {0x04, "Condition met."}, {0x08, "Busy."},
    {0x18, "Reservation conflict."}, {0x28, "Task set full."}, {0x30, "ACA active."},
    {0x40, "Task aborted."},
};

// Adapter alignment mask to alignment in bytes; 0 for a mask the transport cannot serve.
uint32_t alignment_from_mask(uint32_t mask)
{
    switch (mask) {
    case 0: return 1;
    case 1: return 2;
    case 3: return 4;
    case 7: return 8;
    default: return 0;
    }
}

void print_sense(const uint8_t* sense)
{
    std::printf("Sense Info: %s\n", hex_text(sense, SPTI_SENSE_SIZE, {true, " "}).c_str());
    std::fflush(stdout);
}

}  // namespace

const char* scsi_status_text(uint8_t status)
{
    for (const StatusText& s : STATUS_TEXTS)
        if (s.status == status)
            return s.text;
    return "Unhandled error.";
}

int32_t querydHandleDeviceProperty(dHandle& handle)
{
    dHandle_p* d = handle.d_func();
    if (d->props_queried)
        return 0;

    platform::AdapterProperties props;
    const uint32_t err = platform::backend().adapter_properties(d->fd, &props);
    if (err != 0) {
        LOGW_AT(LOG_CRITICAL, L"querydHandleDeviceProperty", L"Error(0x%x) %ls", err,
                system_error_text_w(err));
        return static_cast<int32_t>(err);
    }
    const uint32_t alignment = alignment_from_mask(props.alignment_mask);
    if (alignment == 0) {
        // An adapter asking for an alignment the transport does not know: reported as a
        // failure of the query, so that probing goes on with the next device.
        LOG_AT(LOG_CRITICAL, "querydHandleDeviceProperty", "Alignment mask 0x%x not supported.",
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

int32_t scsi_pass_through(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE],
                          uint8_t* data, uint32_t length, uint8_t direction, uint32_t timeout_s,
                          uint8_t ignore_result, uint8_t* sense)
{
    if (querydHandleDeviceProperty(handle) != 0)
        return 1;
    dHandle_p* d = handle.d_func();
    if (d->srb_type_valid && d->srb_type == 1) {
        LOG_AT(LOG_CRITICAL, "scsi_pass_through", "SRB_TYPE_STORAGE_REQUEST_BLOCK not support.");
        return -1;
    }

    // Bridges with quirk 1 behind a queueing (UAS) adapter take short padded writes only
    // as exactly 16 bytes; the vendor layer marks such a command with CDB byte 1 = 0x10.
    uint32_t transfer = length;
    if (d->quirks_valid && d->quirks == 1 && d->queueing_valid && d->command_queueing == 1 &&
        block[1 + VND_CDB_PAD] == VND_PADDED) {
        transfer = VND_PADDED_LENGTH;
        LOG_AT(LOG_DEBUG, "scsi_pass_through",
               "UASP patch transferLen = 16, alignmentMask = %d, originLen = %d",
               static_cast<int>(d->alignment), static_cast<int>(length));
    }

    const bool direct = length >= SPTI_DIRECT_THRESHOLD;
    const uint8_t cdb_length = block[0] <= 16 ? block[0] : 16;

    // Buffered form: data at 80 of a zero-filled 4176-byte block; direct form: an
    // 80-byte block (sense at 48) and the caller's buffer or an aligned bounce copy.
    std::vector<uint8_t> request(direct ? SPTI_DATA_OFFSET : SPTI_BUFFERED_BLOCK_SIZE, 0);
    std::unique_ptr<uint8_t[]> bounce_storage;
    uint8_t* transfer_buffer = nullptr;
    if (!direct) {
        if (data && length)
            std::memcpy(&request[SPTI_DATA_OFFSET], data, length);
        transfer_buffer = &request[SPTI_DATA_OFFSET];
    } else {
        transfer_buffer = data;
        const uint32_t align = d->alignment;
        if (d->props_queried && align > 1 && data &&
            reinterpret_cast<uintptr_t>(data) % align != 0) {
            bounce_storage.reset(new uint8_t[static_cast<size_t>(length) + align]);
            uintptr_t p = reinterpret_cast<uintptr_t>(bounce_storage.get());
            p = (p + align - 1) / align * align;
            transfer_buffer = reinterpret_cast<uint8_t*>(p);
            std::memcpy(transfer_buffer, data, length);
        }
        transfer = length;
    }

    platform::ScsiCommand command;
    command.cdb = &block[1];
    command.cdb_length = cdb_length;
    command.direction = direction;
    command.data = transfer_buffer;
    command.length = transfer;
    command.timeout_s = timeout_s;
    command.direct = direct;

    bool retried = false;
    for (;;) {
        platform::ScsiOutcome outcome;
        const uint32_t err = platform::backend().execute_scsi(d->fd, command, &outcome);
        uint8_t status = 0;
        if (err == 0) {
            status = outcome.status;
            std::memcpy(&request[SPTI_SENSE_OFFSET], outcome.sense, SPTI_SENSE_SIZE);
        }

        // Copy the data back for both directions, also after a failure.
        if (data && length) {
            if (!direct)
                std::memcpy(data, &request[SPTI_DATA_OFFSET], length);
            else if (bounce_storage)
                std::memcpy(data, transfer_buffer, length);
        }
        if (sense)
            std::memcpy(sense, &request[SPTI_SENSE_OFFSET], SPTI_SENSE_SIZE);

        if (ignore_result)
            return 0;

        if (err != 0) {
            const bool transient = err == platform::kErrorGenFailure ||
                                   (err == platform::kErrorIoDevice && direction == SPTI_DATA_OUT &&
                                    length < 8);
            if (!retried && transient) {
                LOGW_AT(LOG_WARNING, L"scsi_pass_through", L"Retry due to (0x%x) %s", err,
                        system_error_text_w(err));
                retried = true;
                continue;
            }
            LOGW_AT(LOG_CRITICAL, L"scsi_pass_through", L"Error(0x%x) %ls", err,
                    system_error_text_w(err));
            return static_cast<int32_t>(err);
        }
        if (status != 0) {
            LOG_AT(LOG_CRITICAL, "scsi_pass_through", "Error(0x%x) %s", status,
                   scsi_status_text(status));
            print_sense(&request[SPTI_SENSE_OFFSET]);
            return status;
        }
        return 0;
    }
}

int32_t scsi_pass_through(uint8_t direction, dHandle& handle,
                          const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* data,
                          uint32_t length, uint32_t timeout_s, uint8_t ignore_result,
                          uint8_t* sense)
{
    return scsi_pass_through(handle, block, data, length, direction, timeout_s, ignore_result, sense);
}

int32_t InquiryProperty(dHandle& handle, uint8_t* buffer, uint32_t timeout_s)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE] = {};
    block[0] = INQUIRY_CDB_LENGTH;
    block[1] = SCSI_INQUIRY;
    block[1 + 4] = INQUIRY_LENGTH;   // allocation length
    const int32_t rc = scsi_pass_through(handle, block, buffer, INQUIRY_LENGTH, SPTI_DATA_IN, timeout_s, 0, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, "InquiryProperty", "Inquiry failed.(%x)", static_cast<unsigned>(rc));
    return rc;
}
