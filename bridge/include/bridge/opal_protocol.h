// The Opal requests of the bridge firmware: the vocabulary the Opal operations, the
// simulated Opal drive and the tests share.
//
// The firmware speaks TCG Opal to the drive behind the bridge; the tool asks it for one
// operation at a time with a security-protocol receive (read functions) or send (write
// functions). The function code is the sub-command qualifier (CDB byte 5), the parameter
// is 0 and the length is the reply or request block size.
//
// Header-only, <cstdint> only, so that the simulator below the library can use it.
#pragma once

#include <cstdint>

// Sub-commands carrying the Opal requests.
constexpr uint8_t OPAL_SUB_READ = 0xA8;    // security-protocol receive, opcode 0xE2
constexpr uint8_t OPAL_SUB_WRITE = 0x27;   // security-protocol send, opcode 0xE3
// Timeout of every Opal request, in seconds.
constexpr uint32_t OPAL_TIMEOUT_S = 10;

// Read functions (the reply is the data) and their reply sizes.
constexpr uint8_t OPAL_FN_DISCOVERY0 = 19;
constexpr uint8_t OPAL_FN_IDENTIFY = 20;
constexpr uint8_t OPAL_FN_PROPERTIES = 23;
constexpr uint8_t OPAL_FN_GET_MSID = 24;
constexpr uint32_t OPAL_DISCOVERY0_SIZE = 72;
constexpr uint32_t OPAL_IDENTIFY_SIZE = 71;
constexpr uint32_t OPAL_PROPERTIES_SIZE = 16;
constexpr uint32_t OPAL_MSID_REPLY_SIZE = 36;

// Write functions (the data is the request block) and their block sizes.
constexpr uint8_t OPAL_FN_TAKE_OWNERSHIP = 3;
constexpr uint8_t OPAL_FN_ACTIVATE_LOCKING_SP = 4;
constexpr uint8_t OPAL_FN_REVERT_TPER = 7;
constexpr uint8_t OPAL_FN_LOCKING_RANGE_SETUP = 8;
constexpr uint8_t OPAL_FN_MSID_CHECK = 11;
constexpr uint8_t OPAL_FN_SET_MBR_ENABLE = 12;
constexpr uint8_t OPAL_FN_MBR_DONE = 15;
constexpr uint8_t OPAL_FN_MBR_WRITE = 16;   // block size: the transfer size
constexpr uint8_t OPAL_FN_REVERT_LOCKING_SP = 17;
constexpr uint32_t OPAL_TAKE_OWNERSHIP_SIZE = 36;
constexpr uint32_t OPAL_ACTIVATE_LOCKING_SP_SIZE = 52;
constexpr uint32_t OPAL_REVERT_SIZE = 37;
constexpr uint32_t OPAL_LOCKING_RANGE_SETUP_SIZE = 72;
constexpr uint32_t OPAL_MSID_CHECK_SIZE = 52;
constexpr uint32_t OPAL_SET_MBR_ENABLE_SIZE = 44;
constexpr uint32_t OPAL_MBR_DONE_SIZE = 44;

// Discovery reply: byte 2 carries the drive's state flags.
constexpr uint32_t OPAL_DISCOVERY_FLAGS = 2;
constexpr uint8_t OPAL_FLAG_MBR_ENABLED = 1u << 2;
constexpr uint8_t OPAL_FLAG_MBR_DONE = 1u << 3;
constexpr uint8_t OPAL_FLAG_SUPPORTED = 1u << 4;

// MSID reply: byte 1 the length n, bytes 2 .. 2+n the MSID.
constexpr uint32_t OPAL_MSID_LENGTH_AT = 1;
constexpr uint32_t OPAL_MSID_AT = 2;
// A credential is at most this long.
constexpr uint32_t OPAL_CREDENTIAL_MAX = 32;

// Credential fields of the request blocks: byte 1 the length, bytes 2.. the credential;
// the locking range set-up and the MSID check carry it at 9 and 10.
constexpr uint32_t OPAL_CRED_LENGTH_AT = 1;
constexpr uint32_t OPAL_CRED_AT = 2;
constexpr uint32_t OPAL_CRED_LENGTH_AT_9 = 9;
constexpr uint32_t OPAL_CRED_AT_10 = 10;
// The flag byte of the MBR done request (1) and of the reverts (1 locking SP, 0 TPer),
// and of the locking SP activation (1).
constexpr uint32_t OPAL_FLAG_BYTE_AT = 36;
constexpr uint32_t OPAL_ACTIVATE_FLAG_AT = 40;

// The MBR transfer block: the first transfer-size bytes go out with OPAL_FN_MBR_WRITE;
// the tail keeps the write's own facts and is never sent.
constexpr uint32_t OPAL_MBR_BLOCK_SIZE = 65560;
constexpr uint32_t OPAL_MBR_MSID_LENGTH_AT = 1;
constexpr uint32_t OPAL_MBR_MSID_AT = 2;
constexpr uint32_t OPAL_MBR_FIRST_AT = 36;     // 1 when the chunk offset is 0
constexpr uint32_t OPAL_MBR_LAST_AT = 37;      // 1 from the chunk that reaches the end
constexpr uint32_t OPAL_MBR_FORMAT_AT = 38;    // 0 or 1
constexpr uint32_t OPAL_MBR_OFFSET_AT = 40;    // chunk offset in the image, 32-bit
constexpr uint32_t OPAL_MBR_LENGTH_AT = 48;    // chunk payload length, 32-bit
constexpr uint32_t OPAL_MBR_DATA_AT = 56;      // data area: framing bytes, then the payload
constexpr uint32_t OPAL_MBR_TRANSFER_AT = 65536;    // transfer size (not sent)
constexpr uint32_t OPAL_MBR_PROPERTIES_AT = 65540;  // properties reply (not sent)
constexpr uint32_t OPAL_MBR_IMAGE_SIZE_AT = 65556;  // total image size (not sent)
// Format 1 leaves this many bytes after the payload for the firmware's framing.
constexpr uint32_t OPAL_MBR_TRAILER = 8;
// The largest transfer, and the largest image (chunk offsets and the total are 32-bit).
constexpr uint32_t OPAL_MBR_TRANSFER_MAX = 65536;
constexpr uint64_t OPAL_MBR_IMAGE_MAX = 0xFFFFFFFFull;

// Format of a write: 0 when the transfer size is 65536 and the drive's properties value
// is below 65536 (the firmware frames the payload itself), else 1.
constexpr uint8_t opal_mbr_format(uint32_t transfer_size, uint32_t properties_value)
{
    return transfer_size == OPAL_MBR_TRANSFER_MAX && properties_value < OPAL_MBR_TRANSFER_MAX ? 0 : 1;
}

// Framing offset p: where the payload starts in the data area. Format 1 keeps room for
// the firmware's headers, which grow with the chunk offset.
constexpr uint32_t opal_mbr_framing(uint8_t format, uint32_t offset)
{
    if (format == 0)
        return 0;
    return offset < 64 ? 30 : offset < 256 ? 31 : offset < 4096 ? 32 : 34;
}

// Payload bytes one chunk at this offset can carry.
constexpr uint32_t opal_mbr_capacity(uint32_t transfer_size, uint8_t format, uint32_t offset)
{
    return transfer_size - OPAL_MBR_DATA_AT - opal_mbr_framing(format, offset) -
           (format == 0 ? 0 : OPAL_MBR_TRAILER);
}

// A failed request whose sense data has this sense key and a non-zero additional sense
// code carries the TCG method status in the additional sense code qualifier.
constexpr uint8_t OPAL_SENSE_KEY_METHOD = 0x09;
