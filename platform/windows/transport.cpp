// Opening drive paths, the adapter descriptor and the SCSI pass-through requests.
#include "spt.h"
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/text.h"

#include <winioctl.h>

#include <algorithm>
#include <cstring>

namespace platform {
namespace win {

uint32_t pack_request(const ScsiCommand& command, SptRequest* request)
{
    if (!request || !command.cdb || command.cdb_length < 6 || command.cdb_length > 16)
        return kErrorInvalidParameter;
    if (command.direction > kNoData)
        return kErrorInvalidParameter;
    if (command.length > 0 && !command.data && command.direction != kNoData)
        return kErrorInvalidParameter;
    const uint32_t length = command.direction == kNoData ? 0 : command.length;
    const bool direct = command.direct || length > kSptBufferedDataSize;

    request->direct = direct;
    request->size = direct ? DirectLayout::direct_size : BufferedLayout::buffered_size;
    request->storage.reset(new uint64_t[(request->size + 7) / 8]());
    uint8_t* block = request->bytes();

    if (!direct) {
        auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block);
        spt->Length = sizeof(SCSI_PASS_THROUGH);
        spt->PathId = kSptPathId;
        spt->TargetId = kSptTargetId;
        spt->Lun = kSptLun;
        spt->CdbLength = command.cdb_length;
        spt->SenseInfoLength = static_cast<UCHAR>(kSptSenseSize);
        spt->DataIn = command.direction;
        spt->DataTransferLength = length;
        spt->TimeOutValue = command.timeout_s;
        spt->DataBufferOffset = BufferedLayout::data_offset;
        spt->SenseInfoOffset = static_cast<ULONG>(BufferedLayout::sense_offset);
        std::memcpy(spt->Cdb, command.cdb, command.cdb_length);
        if (length)
            std::memcpy(block + BufferedLayout::data_offset, command.data, length);
        request->code = IOCTL_SCSI_PASS_THROUGH;
        // The record, the sense area and the data moved: short data goes out padded with
        // zero bytes up to the transfer length.
        request->in_size = request->out_size = static_cast<DWORD>(BufferedLayout::data_offset + length);
    } else {
        auto* spt = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block);
        spt->Length = sizeof(SCSI_PASS_THROUGH_DIRECT);
        spt->PathId = kSptPathId;
        spt->TargetId = kSptTargetId;
        spt->Lun = kSptLun;
        spt->CdbLength = command.cdb_length;
        spt->SenseInfoLength = static_cast<UCHAR>(kSptSenseSize);
        spt->DataIn = command.direction;
        spt->DataTransferLength = length;
        spt->TimeOutValue = command.timeout_s;
        spt->DataBuffer = length ? command.data : nullptr;
        spt->SenseInfoOffset = static_cast<ULONG>(DirectLayout::sense_offset);
        std::memcpy(spt->Cdb, command.cdb, command.cdb_length);
        request->code = IOCTL_SCSI_PASS_THROUGH_DIRECT;
        request->in_size = request->out_size = static_cast<DWORD>(DirectLayout::direct_size);
    }
    return kErrorSuccess;
}

void unpack_request(const SptRequest& request, const ScsiCommand& command, bool carried_out, ScsiOutcome* outcome)
{
    const uint8_t* block = request.bytes();
    const uint32_t length = command.direction == kNoData ? 0 : command.length;
    // Only data in comes back: a data-out buffer is never written to.
    if (!request.direct && command.direction == kDataIn && length && command.data)
        std::memcpy(command.data, block + BufferedLayout::data_offset, length);
    if (!carried_out)
        return;
    UCHAR status, sense_length;
    ULONG moved;
    size_t sense_offset;
    if (!request.direct) {
        const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH*>(block);
        status = spt->ScsiStatus;
        sense_length = spt->SenseInfoLength;
        moved = spt->DataTransferLength;
        sense_offset = BufferedLayout::sense_offset;
    } else {
        const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH_DIRECT*>(block);
        status = spt->ScsiStatus;
        sense_length = spt->SenseInfoLength;
        moved = spt->DataTransferLength;
        sense_offset = DirectLayout::sense_offset;
    }
    outcome->status = status;
    std::memcpy(outcome->sense, block + sense_offset, sizeof outcome->sense);
    outcome->sense_length = static_cast<uint8_t>(std::min<size_t>(sense_length, sizeof outcome->sense));
    outcome->transferred = std::min<uint32_t>(moved, length);
}

}  // namespace win

namespace {

HANDLE to_native(Handle handle) { return reinterpret_cast<HANDLE>(handle); }

bool usable(Handle handle) { return handle > 0; }

}  // namespace

uint32_t WindowsBackend::open_device(const std::string& path, Handle* handle)
{
    if (!handle)
        return kErrorInvalidParameter;
    *handle = kInvalidHandle;
    if (path.empty())
        return kErrorFileNotFound;
    // Reading and writing, shared for both with others, existing devices only.
    uint32_t err = 0;
    HANDLE h = win::open_existing(options_.api, wide_from_utf8(path), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, &err);
    if (h == INVALID_HANDLE_VALUE)
        return err;
    const Handle value = reinterpret_cast<Handle>(h);
    if (value <= 0) {
        // Values of 0 and below read as "not open" above the seam; the system never hands
        // them out for a file, so this is a broken answer.
        options_.api.CloseHandle(h);
        return kErrorInvalidHandle;
    }
    *handle = value;
    return kErrorSuccess;
}

uint32_t WindowsBackend::close_device(Handle handle)
{
    if (!usable(handle))
        return kErrorInvalidHandle;
    if (!options_.api.CloseHandle(to_native(handle)))
        return win::last_error(options_.api);
    return kErrorSuccess;
}

uint32_t WindowsBackend::adapter_properties(Handle handle, AdapterProperties* props)
{
    if (!props)
        return kErrorInvalidParameter;
    if (!usable(handle))
        return kErrorInvalidHandle;
    STORAGE_PROPERTY_QUERY query;
    std::memset(&query, 0, sizeof query);
    query.PropertyId = StorageAdapterProperty;
    query.QueryType = PropertyStandardQuery;
    // The descriptor's fixed part: 32 bytes, up to the request-block type.
    static_assert(sizeof(STORAGE_ADAPTER_DESCRIPTOR) == 32, "adapter descriptor");
    STORAGE_ADAPTER_DESCRIPTOR descriptor;
    std::memset(&descriptor, 0, sizeof descriptor);
    DWORD returned = 0;
    if (!options_.api.DeviceIoControl(to_native(handle), IOCTL_STORAGE_QUERY_PROPERTY, &query, sizeof query,
                                      &descriptor, sizeof descriptor, &returned, nullptr))
        return win::last_error(options_.api);
    *props = AdapterProperties();
    props->alignment_mask = descriptor.AlignmentMask;
    // Older systems end the descriptor before the request-block type: it then reads 0.
    props->srb_type = returned > offsetof(STORAGE_ADAPTER_DESCRIPTOR, SrbType) ? descriptor.SrbType : 0;
    props->command_queueing = descriptor.CommandQueueing != 0;
    return kErrorSuccess;
}

uint32_t WindowsBackend::execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome)
{
    if (!outcome)
        return kErrorInvalidParameter;
    if (!usable(handle))
        return kErrorInvalidHandle;
    *outcome = ScsiOutcome();
    win::SptRequest request;
    if (uint32_t err = win::pack_request(command, &request))
        return err;
    DWORD returned = 0;
    const BOOL ok = options_.api.DeviceIoControl(to_native(handle), request.code, request.bytes(), request.in_size,
                                                 request.bytes(), request.out_size, &returned, nullptr);
    const uint32_t err = ok ? 0 : win::last_error(options_.api);
    win::unpack_request(request, command, ok != FALSE, outcome);
    return err;
}

}  // namespace platform
