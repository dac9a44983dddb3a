// The bridge's protocol vocabulary: SCSI opcodes the tool sends, the vendor command
// block, its sub-commands and qualifiers, the fixed addresses of the bridge's flash,
// memory, registers and e-fuse bank, the transfer-size limits, and the Opal requests.
//
// One header for the library, the simulated bridge and the tests, so that a number of
// the protocol is spelled once. It is header-only and includes nothing but <cstdint>:
// the simulator, which sits below the library, uses it through the interface target
// bridge_protocol.
#pragma once

#include <cstdint>

// --- SCSI commands ---------------------------------------------------------------------

constexpr uint8_t SCSI_TEST_UNIT_READY = 0x00;
constexpr uint8_t SCSI_INQUIRY = 0x12;
// The standard INQUIRY the tool sends: a 12-byte CDB asking for 36 bytes.
constexpr uint8_t INQUIRY_CDB_LENGTH = 12;
constexpr uint8_t INQUIRY_LENGTH = 36;
// Every INQUIRY the library sends waits this long, in seconds.
constexpr uint32_t INQUIRY_TIMEOUT_S = 10;
// INQUIRY answer: peripheral device type (low five bits of byte 0) and the text fields.
constexpr uint8_t INQUIRY_TYPE_MASK = 0x1F;
constexpr uint8_t PERIPHERAL_DISK = 0x00;
constexpr uint8_t PERIPHERAL_CDROM = 0x05;
constexpr uint32_t INQUIRY_VENDOR_OFFSET = 8;     // 8 characters
constexpr uint32_t INQUIRY_PRODUCT_OFFSET = 16;   // 16 characters
constexpr uint32_t INQUIRY_REVISION_OFFSET = 32;  // 4 characters
constexpr uint32_t INQUIRY_VENDOR_LENGTH = 8;
constexpr uint32_t INQUIRY_PRODUCT_LENGTH = 16;
constexpr uint32_t INQUIRY_REVISION_LENGTH = 4;

// SCSI status bytes the tool meets.
constexpr uint8_t SCSI_STATUS_GOOD = 0x00;
constexpr uint8_t SCSI_STATUS_CHECK_CONDITION = 0x02;

// --- Vendor command block --------------------------------------------------------------

// Opcodes: 0xE2 vendor read (data in), 0xE3 vendor write (data out); 0xE4 and 0xE5 are
// the second read and write pair of the direction table.
constexpr uint8_t VND_READ = 0xE2;
constexpr uint8_t VND_WRITE = 0xE3;
constexpr uint8_t VND_READ_2 = 0xE4;
constexpr uint8_t VND_WRITE_2 = 0xE5;

// Every vendor command is a 16-byte CDB.
constexpr uint8_t VND_CDB_LENGTH = 16;
// CDB byte offsets: the padding mark, the command word (sub-command, qualifier, two
// zero bytes, 32-bit parameter) and the 32-bit data length, all little-endian.
constexpr uint32_t VND_CDB_PAD = 1;
constexpr uint32_t VND_CDB_WORD = 4;
constexpr uint32_t VND_CDB_SUB = 4;
constexpr uint32_t VND_CDB_QUALIFIER = 5;
constexpr uint32_t VND_CDB_PARAM = 8;
constexpr uint32_t VND_CDB_DATA_LENGTH = 12;
// CDB byte 1 of a write whose data the transport pads to VND_PADDED_LENGTH bytes (the
// command-quirk rule of bridges behind a queueing adapter).
constexpr uint8_t VND_PADDED = 0x10;
constexpr uint32_t VND_PADDED_LENGTH = 16;
// Timeout of every vendor command, in seconds.
constexpr uint32_t VND_TIMEOUT_S = 10;

// The command word of a vendor command: CDB bytes 4 to 11, sub-command in the lowest
// byte, qualifier in the next, parameter in the upper 32 bits.
constexpr uint64_t vnd_cmd(uint8_t sub, uint32_t param = 0, uint8_t qualifier = 0)
{
    return static_cast<uint64_t>(sub) | static_cast<uint64_t>(qualifier) << 8 | static_cast<uint64_t>(param) << 32;
}

// Read sub-commands (opcode VND_READ).
constexpr uint8_t SUB_READ_DATA = 0x92;      // bytes at a flash or memory address
constexpr uint8_t SUB_EFUSE_READ = 0x96;     // e-fuse bytes at an offset
constexpr uint8_t SUB_READ_REG = 0xA2;       // registers at an address
constexpr uint8_t SUB_FW_VERSION = 0xA5;     // version block of the running firmware
constexpr uint8_t SUB_BOOTMODE = 0xA6;       // boot mode answer
constexpr uint8_t SUB_SECURITY_RECV = 0xA8;  // security-protocol receive (qualifier: protocol)
constexpr uint8_t SUB_DBGVARS = 0xB5;        // firmware debug variables
constexpr uint8_t SUB_FLASH_ID = 0xC2;       // flash part identifier
constexpr uint8_t SUB_CHIP_UUID = 0xC3;      // chip unique identifier from the firmware
constexpr uint8_t SUB_MAX_BUFSIZE = 0xCA;    // largest transfer of one flash command
constexpr uint8_t SUB_DMA_READ = 0xCB;       // hardware DMA switch
constexpr uint8_t SUB_QUIRKS = 0xD1;         // command quirk byte

// Write sub-commands (opcode VND_WRITE).
constexpr uint8_t SUB_ROM_START = 0x01;      // next restart enters the ROM loader
constexpr uint8_t SUB_WRITE_ADDR = 0x10;     // set the page address of the next data write
constexpr uint8_t SUB_WRITE_DATA = 0x11;     // page data at the set address
constexpr uint8_t SUB_EFUSE_WRITE = 0x17;    // one e-fuse byte
constexpr uint8_t SUB_WRITE_REG = 0x23;      // registers at an address
constexpr uint8_t SUB_SECURITY_SEND = 0x27;  // security-protocol send (qualifier: protocol)
constexpr uint8_t SUB_RESTART = 0x30;        // restart (qualifier: restart kind)
constexpr uint8_t SUB_DMA_WRITE = 0x4B;      // hardware DMA switch

// Parameters and answer lengths of the sub-commands.
constexpr uint32_t MAX_BUFSIZE_PARAM = 2;  // the parameter SUB_MAX_BUFSIZE carries
constexpr uint32_t FW_VERSION_LENGTH = 20;
constexpr uint32_t DBGVARS_LENGTH = 116;
constexpr uint32_t FLASH_ID_LENGTH = 4;
constexpr uint32_t CHIP_UUID_LENGTH = 4;
// Boot mode answers of SUB_BOOTMODE; anything else (or no answer) is the ROM loader.
constexpr uint8_t BOOTMODE_ANSWER_NORMAL = 1;
constexpr uint8_t BOOTMODE_ANSWER_GOLDEN = 2;

// --- Flash and memory ------------------------------------------------------------------

// Flash is written in whole pages.
constexpr uint32_t FLASH_PAGE_SIZE = 4096;
// Device addresses with this bit set are flash; the low 24 bits are the flash offset.
constexpr uint32_t FLASH_WINDOW_BIT = 0x20000000;
constexpr uint32_t FLASH_OFFSET_MASK = 0x00FFFFFF;
// The flash window the firmware's regions and the conf page are addressed through.
constexpr uint32_t FLASH_BASE_ADDR = 0xAC000000;

// The conf page: bytes 0-2047 hold the signature block (fwsig) of the image the chip is
// to boot, bytes 2048-4095 the parameter page.
constexpr uint32_t CONF_PAGE_ADDR = 0xAC004000;
constexpr uint32_t CONF_PAGE_FLASH_OFFSET = CONF_PAGE_ADDR & FLASH_OFFSET_MASK;
constexpr uint32_t CONF_PAGE_SIZE = 4096;
constexpr uint32_t FWSIG_SIZE = 2048;
constexpr uint32_t PG_OFFSET = 2048;
constexpr uint32_t PG_PAGE_SIZE = CONF_PAGE_SIZE - PG_OFFSET;
// The signature block in memory, where the ROM loader and the golden firmware keep it.
constexpr uint32_t FWSIG_MEM_ADDR = 0x8C013000;
// The read that opens the flash for writing: the running firmware's signature block,
// 96 bytes of the conf page under the normal firmware, else 24 bytes in memory.
constexpr uint32_t UNLOCK_LENGTH_FLASH = 96;
constexpr uint32_t UNLOCK_LENGTH_MEM = 24;

// The signature block as the bridge reads it from the conf page: its `signature`
// values, and where its regions and its version record lie (fwimage.h has the whole
// structure).
constexpr uint32_t FW_SIGNATURE = 0x97463136;      // firmware image (normal or golden by image_class)
constexpr uint32_t GOLDEN_SIGNATURE = 0x79817981;  // golden firmware image
constexpr uint32_t LED_SIGNATURE = 0x4C454453;     // LED image, the bytes "SDEL" in file order
// The image_class golden images carry; a firmware image of class 2 or above is golden.
constexpr uint32_t GOLDEN_IMAGE_CLASS = 254;
constexpr uint32_t FWSIG_IMAGE_CLASS_OFFSET = 4;
constexpr uint32_t FWSIG_CHIP_ID_OFFSET = 8;
constexpr uint32_t FWSIG_REGION_OFFSET = 28;  // two regions of 12 bytes
constexpr uint32_t FWSIG_REGION_SIZE = 12;    // file offset, flash address, length
constexpr uint32_t FWSIG_REGION_COUNT = 2;
constexpr uint32_t FWSIG_FLAGS_OFFSET = 60;
constexpr uint32_t FWSIG_VERSION_OFFSET = 76;  // the 20-byte version record
constexpr uint32_t FWSIG_PREFIX_SIZE = 96;     // everything up to the end of the version

// Transfer sizes of one flash command: what the firmware reports is brought into this
// range, in whole pages.
constexpr uint32_t TRANSFER_MIN = 4096;
constexpr uint32_t TRANSFER_MAX = 65536;

// The one clamp of a reported transfer size: into TRANSFER_MIN..TRANSFER_MAX and down
// to a whole number of flash pages (the page writer cuts chunks in whole pages).
constexpr uint32_t clamp_transfer_size(uint32_t reported)
{
    const uint32_t size = reported < TRANSFER_MIN ? TRANSFER_MIN : reported > TRANSFER_MAX ? TRANSFER_MAX : reported;
    return size - size % FLASH_PAGE_SIZE;
}

// --- Registers -------------------------------------------------------------------------

// USB link status register (absolute): bits 0-2 speed code, bits 30-31 speed extension.
constexpr uint32_t USB_LINK_STATUS_REG = 0xB300C70C;
// Base of the miscellaneous register block: the old one for revisions "1.00" and
// "2.00", the new one for every other revision.
constexpr uint32_t MISC_REG_BASE_OLD = 0xB3500000;
constexpr uint32_t MISC_REG_BASE_NEW = 0xB3700000;
// Offsets in the miscellaneous register block.
constexpr uint32_t MISC_REG_PKGTYPE = 0x10;       // package type (bits 27-29 old, 28-29 new)
constexpr uint32_t MISC_REG_INTID = 0xC4;         // internal identifier, bits 16-23
constexpr uint32_t MISC_REG_HWID = 0xC8;          // hwid bits 16-31, second identifier bits 0-15
constexpr uint32_t MISC_REG_TRACKID = 0xD8;       // track identifier
constexpr uint32_t MISC_REG_RISC_DUMMY14 = 0xF8;  // boot control option bits
// The hwid of the chips whose package type tells their model apart.
constexpr uint32_t HWID_WITH_PACKAGE = 0xA001;

// --- E-fuse ----------------------------------------------------------------------------

constexpr uint32_t EFUSE_SIZE = 2048;
// An e-fuse byte reads this until it is written, once, ever.
constexpr uint8_t EFUSE_BLANK = 0xFF;
// Offsets of the chip unique identifier (4 bytes): the high one for chips of family
// codes 6 and 7, the low one for every other chip.
constexpr uint16_t EFUSE_UUID_OFFSET = 0xFC;
constexpr uint16_t EFUSE_UUID_OFFSET_HIGH = 0x7FC;
// The user UUID (16 bytes) the tool may write.
constexpr uint16_t EFUSE_USER_UUID_OFFSET = 0x80;
constexpr uint32_t EFUSE_USER_UUID_LENGTH = 16;
// What the chip unique identifier reads as while it is unknown.
constexpr uint32_t CHIP_UUID_UNKNOWN = 0xFFFFFFFF;

// --- Opal requests ---------------------------------------------------------------------
//
// The firmware speaks TCG Opal to the drive behind the bridge; the tool asks it for one
// operation at a time with a security-protocol receive (SUB_SECURITY_RECV, read
// functions) or send (SUB_SECURITY_SEND, write functions). The function code is the
// qualifier (CDB byte 5), the parameter is 0 and the length is the reply or request
// block size.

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
constexpr uint8_t OPAL_FN_MBR_WRITE = 16;  // block size: the transfer size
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
constexpr uint32_t OPAL_MBR_FIRST_AT = 36;          // 1 when the chunk offset is 0
constexpr uint32_t OPAL_MBR_LAST_AT = 37;           // 1 from the chunk that reaches the end
constexpr uint32_t OPAL_MBR_FORMAT_AT = 38;         // 0 or 1
constexpr uint32_t OPAL_MBR_OFFSET_AT = 40;         // chunk offset in the image, 32-bit
constexpr uint32_t OPAL_MBR_LENGTH_AT = 48;         // chunk payload length, 32-bit
constexpr uint32_t OPAL_MBR_DATA_AT = 56;           // data area: framing bytes, then the payload
constexpr uint32_t OPAL_MBR_TRANSFER_AT = 65536;    // transfer size (not sent)
constexpr uint32_t OPAL_MBR_PROPERTIES_AT = 65540;  // properties reply (not sent)
constexpr uint32_t OPAL_MBR_IMAGE_SIZE_AT = 65556;  // total image size (not sent)
// Format 1 leaves this many bytes after the payload for the firmware's framing.
constexpr uint32_t OPAL_MBR_TRAILER = 8;
// The largest image (chunk offsets and the total are 32-bit).
constexpr uint64_t OPAL_MBR_IMAGE_MAX = 0xFFFFFFFFull;

// Format of a write: 0 when the transfer size is TRANSFER_MAX (65536) and the drive's properties value
// is below 65536 (the firmware frames the payload itself), else 1.
constexpr uint8_t opal_mbr_format(uint32_t transfer_size, uint32_t properties_value)
{
    return transfer_size == TRANSFER_MAX && properties_value < TRANSFER_MAX ? 0 : 1;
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
    return transfer_size - OPAL_MBR_DATA_AT - opal_mbr_framing(format, offset) - (format == 0 ? 0 : OPAL_MBR_TRAILER);
}

// A failed request whose sense data has this sense key and a non-zero additional sense
// code carries the TCG method status in the additional sense code qualifier.
constexpr uint8_t OPAL_SENSE_KEY_METHOD = 0x09;
