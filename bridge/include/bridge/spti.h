// SCSI pass-through: the one road every command to a bridge travels.
//
// A command is given as a 17-byte command block (byte 0 the CDB length, then the CDB).
// A request is prepared, issued, classified and reported in turn. Transfers below 4096
// bytes go in the buffered form, larger ones in the direct form. The data travels in the
// caller's own buffer unless the transport has to make a copy: a zero-padded one where a
// bridge's quirk asks for 16 bytes, an aligned one when a direct transfer's buffer lacks
// the alignment the adapter asks for. Only data-in comes back from such a copy; data-out
// is never written to. How a system lays out its request blocks for the two forms (the
// buffered form's copy into the request block included) is its backend's business
// (platform::ScsiCommand::direct tells which form). Two transient system errors are
// issued again, once. The adapter properties are asked for once per handle.
#pragma once

#include <cstdint>

class dHandle;

// Directions, the platform's values.
enum SptiDirection : uint8_t { SPTI_DATA_OUT = 0, SPTI_DATA_IN = 1, SPTI_NO_DATA = 2 };

constexpr uint32_t SPTI_COMMAND_BLOCK_SIZE = 17;
constexpr uint32_t SPTI_SENSE_SIZE = 32;
// Transfers of this many bytes and more use the direct form.
constexpr uint32_t SPTI_DIRECT_THRESHOLD = 4096;

// Sends one command. Returns 0 (status GOOD, or ignore_result set), 1 (the adapter
// property query failed), -1 (a storage-request-block adapter: nothing sent), a SCSI
// status byte, or the system error code of a failed request. sense, when given, receives
// 32 bytes. After a failure a data-in buffer may have been overwritten; the buffer of any
// other direction is only read.
int32_t scsi_pass_through(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* data,
                          uint32_t length, uint8_t direction, uint32_t timeout_s, uint8_t ignore_result,
                          uint8_t* sense);
// The same, direction first.
int32_t scsi_pass_through(uint8_t direction, dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE],
                          uint8_t* data, uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);

// The same for a data-out command whose data the caller keeps const: the transport only
// reads it.
int32_t scsi_pass_through_out(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                              uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense);

// Standard INQUIRY of 36 bytes into buffer.
int32_t InquiryProperty(dHandle& handle, uint8_t* buffer, uint32_t timeout_s);

// Fills the handle's adapter property cache (once). Returns 0 or a system error code.
int32_t querydHandleDeviceProperty(dHandle& handle);

// The text of a SCSI status byte ("Check condition.", ..., "Unhandled error.").
const char* scsi_status_text(uint8_t status);
