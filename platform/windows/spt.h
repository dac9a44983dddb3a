// The request blocks of the SCSI pass-through requests.
//
// Buffered form (IOCTL_SCSI_PASS_THROUGH): one zero-filled block holding the system's
// SCSI_PASS_THROUGH record, then 32 sense bytes, then room for 4096 data bytes; the
// record names the sense and data areas by their offsets in the block. Direct form
// (IOCTL_SCSI_PASS_THROUGH_DIRECT): the SCSI_PASS_THROUGH_DIRECT record and the 32 sense
// bytes; the data stays in the caller's buffer, which the record points to.
//
// The sense area starts at the record's size rounded up to 8 bytes. A 32-bit process has
// 44-byte records: sense at 48, data at 80, a 4176-byte buffered block and an 80-byte
// direct block. A 64-bit process has 56-byte records (the data offset and pointer are 8
// bytes wide and aligned): sense at 56, data at 88, 4184 and 88 bytes. The layouts of
// both are checked below at compile time.
#pragma once

#include "platform/platform.h"

#include <windows.h>
#include <ntddscsi.h>

#include <cstddef>
#include <cstdint>
#include <memory>

namespace platform {
namespace win {

constexpr size_t kSptSenseSize = 32;
constexpr size_t kSptBufferedDataSize = 4096;

constexpr size_t round_up_8(size_t n) { return (n + 7) & ~static_cast<size_t>(7); }

template <typename Record>
struct SptLayout {
    static constexpr size_t record_size = sizeof(Record);
    static constexpr size_t sense_offset = round_up_8(sizeof(Record));
    static constexpr size_t data_offset = sense_offset + kSptSenseSize;
    static constexpr size_t buffered_size = data_offset + kSptBufferedDataSize;
    static constexpr size_t direct_size = sense_offset + kSptSenseSize;
};

using BufferedLayout = SptLayout<SCSI_PASS_THROUGH>;
using DirectLayout = SptLayout<SCSI_PASS_THROUGH_DIRECT>;

#if defined(_WIN64)
// The records of a 32-bit process, as the system declares them for 64-bit code too.
// (Both records have the same size on each system; the direct one's pointer is declared
// 64 bits wide in some headers' 32-bit variant, so its size is taken from the buffered one.)
static_assert(sizeof(SCSI_PASS_THROUGH32) == 44, "32-bit record");
static_assert(SptLayout<SCSI_PASS_THROUGH32>::sense_offset == 48, "32-bit sense at 48");
static_assert(SptLayout<SCSI_PASS_THROUGH32>::data_offset == 80, "32-bit data at 80");
static_assert(SptLayout<SCSI_PASS_THROUGH32>::buffered_size == 4176, "32-bit buffered block");
static_assert(SptLayout<SCSI_PASS_THROUGH32>::direct_size == 80, "32-bit direct block");
static_assert(offsetof(SCSI_PASS_THROUGH32, Cdb) == 28, "32-bit CDB");
// This process's own records.
static_assert(sizeof(SCSI_PASS_THROUGH) == 56, "buffered record");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 56, "direct record");
static_assert(BufferedLayout::sense_offset == 56 && BufferedLayout::data_offset == 88, "64-bit offsets");
static_assert(BufferedLayout::buffered_size == 4184, "64-bit buffered block");
static_assert(DirectLayout::direct_size == 88, "64-bit direct block");
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) == 36, "64-bit CDB");
#else
static_assert(sizeof(SCSI_PASS_THROUGH) == 44, "32-bit buffered record");
static_assert(sizeof(SCSI_PASS_THROUGH_DIRECT) == 44, "32-bit direct record");
static_assert(BufferedLayout::sense_offset == 48 && BufferedLayout::data_offset == 80, "32-bit offsets");
static_assert(BufferedLayout::buffered_size == 4176, "32-bit buffered block");
static_assert(DirectLayout::direct_size == 80, "32-bit direct block");
#endif
static_assert(offsetof(SCSI_PASS_THROUGH, Cdb) + 16 <= BufferedLayout::sense_offset, "CDB before sense");
static_assert(offsetof(SCSI_PASS_THROUGH_DIRECT, Cdb) + 16 <= DirectLayout::sense_offset, "CDB before sense");

// Fields of the pass-through record the tool fills: path 0, target 1, LUN 0.
constexpr UCHAR kSptPathId = 0;
constexpr UCHAR kSptTargetId = 1;
constexpr UCHAR kSptLun = 0;

// One request ready for DeviceIoControl: the block (8-byte aligned, zero-filled), the
// request code and the input and output sizes.
struct SptRequest {
    std::unique_ptr<uint64_t[]> storage;
    size_t size = 0;
    bool direct = false;
    DWORD code = 0;
    DWORD in_size = 0;
    DWORD out_size = 0;

    uint8_t* bytes() { return reinterpret_cast<uint8_t*>(storage.get()); }
    const uint8_t* bytes() const { return reinterpret_cast<const uint8_t*>(storage.get()); }
};

// Packs a command: the buffered form when command.direct is false and the data fits in
// the block (its data is copied in for both directions, padded with zero bytes to the
// transfer length), the direct form otherwise (the record points at command.data).
// Returns 0 or kErrorInvalidParameter for a command that cannot be sent.
uint32_t pack_request(const ScsiCommand& command, SptRequest* request);

// Reads the outcome after the request: status, sense and the data moved (buffered form:
// the data area of a data-in request is copied back to command.data, also after a failed
// request, as the transport expects; a data-out buffer is never written to).
void unpack_request(const SptRequest& request, const ScsiCommand& command, bool carried_out, ScsiOutcome* outcome);

}  // namespace win
}  // namespace platform
