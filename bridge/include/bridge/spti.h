// SCSI pass-through: the one road every command to a bridge travels.
//
// A command is given as a 17-byte command block (byte 0 the CDB length, then the CDB).
// A request is prepared, issued, classified and reported in turn. Transfers below 4096
// bytes go buffered, through a buffer the transport owns (zero-padded where a bridge's
// quirk asks for 16 bytes); larger ones go direct from the caller's buffer, bounced
// through an aligned copy when the adapter needs an alignment the buffer lacks. How a
// system lays out its request blocks for the two forms is its backend's business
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
// 32 bytes. After a failure the data buffer may have been overwritten.
int32_t scsi_pass_through(dHandle& handle, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE],
                          uint8_t* data, uint32_t length, uint8_t direction, uint32_t timeout_s,
                          uint8_t ignore_result, uint8_t* sense);
// The same, direction first.
int32_t scsi_pass_through(uint8_t direction, dHandle& handle,
                          const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* data,
                          uint32_t length, uint32_t timeout_s, uint8_t ignore_result,
                          uint8_t* sense);

// Standard INQUIRY of 36 bytes into buffer.
int32_t InquiryProperty(dHandle& handle, uint8_t* buffer, uint32_t timeout_s);

// Fills the handle's adapter property cache (once). Returns 0 or a system error code.
int32_t querydHandleDeviceProperty(dHandle& handle);

// The text of a SCSI status byte ("Check condition.", ..., "Unhandled error.").
const char* scsi_status_text(uint8_t status);
