#include "sptiusb_p.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "protocol/bytes.h"
#include "dhandle_p.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/icmodel.h"
#include "bridge/logger.h"

#ifndef BRIDGEMP_ROM_START_PARAM
#error "BRIDGEMP_ROM_START_PARAM must be set by the build"
#endif

namespace {

// The vendor command block of an opcode, a command word and a data length.
void make_block(uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t opcode, uint64_t cmd, uint32_t length)
{
    std::memset(block, 0, sizeof(block));
    block[0] = VND_CDB_LENGTH;
    uint8_t* cdb = block + 1;
    cdb[0] = opcode;
    store_le32(cdb + VND_CDB_WORD, static_cast<uint32_t>(cmd));
    store_le32(cdb + VND_CDB_PARAM, static_cast<uint32_t>(cmd >> 32));
    store_le32(cdb + VND_CDB_DATA_LENGTH, length);
}

// The sub-command and qualifier of a command block.
uint8_t block_sub(const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE]) { return block[1 + VND_CDB_SUB]; }
uint8_t block_qualifier(const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE]) { return block[1 + VND_CDB_QUALIFIER]; }

// Bridges with quirk 1 behind a queueing (UAS) adapter take short writes only padded.
bool needs_padding(const dHandle_p& d)
{
    return d.quirks_valid && d.quirks == 1 && d.queueing_valid && d.command_queueing == 1;
}

}  // namespace

uint32_t rom_start_param() { return BRIDGEMP_ROM_START_PARAM; }

uint8_t vnd_direction(uint8_t opcode)
{
    switch (opcode) {
    case VND_READ:
    case VND_READ_2:
        return SPTI_DATA_IN;
    case VND_WRITE:
    case VND_WRITE_2:
        return SPTI_DATA_OUT;
    default:
        return SPTI_DATA_OUT;
    }
}

SptiUsb_p::SptiUsb_p() = default;
SptiUsb_p::~SptiUsb_p() = default;

BRIDGEMP_LOG_SOURCE(kGetSptiCmdquirksSource, "SptiUsb_p::_get_spti_cmdquirks");
int32_t SptiUsb_p::_get_spti_cmdquirks(dHandle& dev)
{
    dHandle_p* d = dev.d_func();
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE];
    make_block(block, VND_READ, vnd_cmd(SUB_QUIRKS), 1);
    uint8_t quirks = 0;
    const int32_t rc = scsi_pass_through(dev, block, &quirks, 1, vnd_direction(VND_READ), timeout, 0, nullptr);
    d->quirks_valid = true;
    if (rc == 0) {
        d->quirks = quirks;
    } else {
        d->quirks = 0;
        LOG_AT(LOG_WARNING, kGetSptiCmdquirksSource, "Fail(0x%x) or command not support.", static_cast<unsigned>(rc));
    }
    return rc;
}

int32_t SptiUsb_p::_send_cmd(dHandle& dev, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], uint8_t* buffer,
                             uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense)
{
    if (!dev.d_func()->quirks_valid)
        _get_spti_cmdquirks(dev);
    return scsi_pass_through(dev, block, buffer, length, vnd_direction(block[1]), timeout_s, ignore_result, sense);
}

int32_t SptiUsb_p::_send_cmd_out(dHandle& dev, const uint8_t (&block)[SPTI_COMMAND_BLOCK_SIZE], const uint8_t* data,
                                 uint32_t length, uint32_t timeout_s, uint8_t ignore_result, uint8_t* sense)
{
    if (!dev.d_func()->quirks_valid)
        _get_spti_cmdquirks(dev);
    return scsi_pass_through_out(dev, block, data, length, timeout_s, ignore_result, sense);
}

BRIDGEMP_LOG_SOURCE(kReadFlashSource, "SptiUsb_p::read_flash");
int32_t SptiUsb_p::read_flash(dHandle& dev, uint64_t cmd, uint32_t length, uint8_t* buffer, uint32_t timeout_s,
                              uint8_t ignore_result, uint8_t* sense)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE];
    make_block(block, VND_READ, cmd, length);
    const int32_t rc = _send_cmd(dev, block, buffer, length, timeout_s, ignore_result, sense);
    const uint8_t sub = block_sub(block);
    if (rc != 0 && !(sub == SUB_BOOTMODE && rc == SCSI_STATUS_CHECK_CONDITION))
        LOG_AT(LOG_CRITICAL, kReadFlashSource, "Error: 0x%x. (VNX_CMD = 0x%02x)", static_cast<unsigned>(rc), sub);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kWriteFlashSource, "SptiUsb_p::write_flash");
int32_t SptiUsb_p::write_flash(dHandle& dev, uint64_t cmd, uint32_t length, const uint8_t* data, uint32_t timeout_s,
                               uint8_t* sense)
{
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE];
    make_block(block, VND_WRITE, cmd, length);
    dHandle_p* d = dev.d_func();
    // The quirk decides the padding of this very command, so it is asked for first.
    if (!d->quirks_valid)
        _get_spti_cmdquirks(dev);
    if (needs_padding(*d) && length < VND_PADDED_LENGTH) {
        LOG_AT(LOG_WARNING, kWriteFlashSource, "Apply spti cmd quirks(%d)", 1);
        block[1 + VND_CDB_PAD] = VND_PADDED;
    }
    const uint8_t sub = block_sub(block);
    // The transport only reads a data-out buffer: the caller's data goes as it is.
    const int32_t rc = _send_cmd_out(dev, block, data, length, timeout_s, sub == SUB_RESTART ? 1 : 0, sense);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kWriteFlashSource, "Error: 0x%x. (VNX_CMD = 0x%02x, subcmd = 0x%02x)",
               static_cast<unsigned>(rc), sub, block_qualifier(block));
    return rc;
}

int32_t SptiUsb_p::read_data(dHandle& dev, uint32_t address, uint8_t* buffer, uint32_t length)
{
    return read_flash(dev, vnd_cmd(SUB_READ_DATA, address), length, buffer, timeout, 0, nullptr);
}

int32_t SptiUsb_p::read_reg(dHandle& dev, uint32_t address, uint8_t* buffer, uint32_t length)
{
    return read_flash(dev, vnd_cmd(SUB_READ_REG, address), length, buffer, timeout, 0, nullptr);
}

int32_t SptiUsb_p::read_reg(dHandle& dev, MiscOffset offset, uint8_t* buffer, uint32_t length)
{
    if (get_misc_reg_base(dev) != 0)
        return -1;
    return read_reg(dev, dev.d_func()->misc_reg_base + offset.value, buffer, length);
}

int32_t SptiUsb_p::write_reg(dHandle& dev, uint32_t offset, const uint8_t* data, uint32_t length)
{
    if (get_misc_reg_base(dev) != 0)
        return -1;
    return write_flash(dev, vnd_cmd(SUB_WRITE_REG, dev.d_func()->misc_reg_base + offset), length, data, timeout,
                       nullptr);
}

BRIDGEMP_LOG_SOURCE(kGetMiscRegBaseSource, "SptiUsb_p::get_misc_reg_base");
int32_t SptiUsb_p::get_misc_reg_base(dHandle& dev)
{
    dHandle_p* d = dev.d_func();
    if (d->misc_reg_base != 0)
        return 0;
    uint8_t inquiry[INQUIRY_LENGTH] = {};
    const int32_t rc = InquiryProperty(dev, inquiry, INQUIRY_TIMEOUT_S);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kGetMiscRegBaseSource, "inquiry failed.");
        return rc;
    }
    const uint8_t* revision = inquiry + INQUIRY_REVISION_OFFSET;
    const bool old_block = std::memcmp(revision, "1.00", INQUIRY_REVISION_LENGTH) == 0 ||
                           std::memcmp(revision, "2.00", INQUIRY_REVISION_LENGTH) == 0;
    d->misc_reg_base = old_block ? MISC_REG_BASE_OLD : MISC_REG_BASE_NEW;
    return 0;
}

int32_t SptiUsb_p::write_pages(dHandle& dev, uint32_t address, const uint8_t* data, uint32_t length, uint32_t max_chunk)
{
    struct Chunk {
        uint32_t address;
        uint32_t page_base;
        uint32_t page_offset;
        uint32_t data_offset;
        uint32_t page_length;
        uint32_t length;
    };

    if (!data && length)
        return -1;
    // A maximum chunk that is not a multiple of the page size is brought down to one.
    max_chunk -= max_chunk % FLASH_PAGE_SIZE;
    if (max_chunk == 0)
        max_chunk = FLASH_PAGE_SIZE;

    std::vector<Chunk> chunks;
    uint32_t addr = address;
    uint32_t data_offset = 0;
    uint32_t remaining = length;
    while (remaining > 0) {
        Chunk c{};
        c.address = addr;
        c.page_base = addr & ~(FLASH_PAGE_SIZE - 1);
        c.page_offset = addr - c.page_base;
        c.data_offset = data_offset;
        uint32_t candidate = max_chunk;
        for (;;) {
            if (remaining >= candidate && c.page_offset == 0) {
                c.length = c.page_length = candidate;
                break;
            }
            if (candidate == FLASH_PAGE_SIZE) {
                const uint32_t rest = FLASH_PAGE_SIZE - c.page_offset;
                c.page_length = FLASH_PAGE_SIZE;
                c.length = remaining >= FLASH_PAGE_SIZE ? rest : std::min(remaining, rest);
                break;
            }
            candidate -= FLASH_PAGE_SIZE;
        }
        chunks.push_back(c);
        addr += c.length;
        data_offset += c.length;
        remaining -= c.length;
    }

    for (const Chunk& c : chunks) {
        const int32_t rc = _write_data(dev, c.address, data + c.data_offset, c.length, c.page_length);
        if (rc != 0)
            return rc;
    }
    return 0;
}

BRIDGEMP_LOG_SOURCE(kWriteDataSource, "SptiUsb_p::_write_data");
int32_t SptiUsb_p::_write_data(dHandle& dev, uint32_t address, const uint8_t* data, uint32_t chunk_length,
                               uint32_t page_length)
{
    // Every failure of a page write returns 1.
    return catch_failure(kWriteDataSource, [&] {
        const uint32_t page_base = address & ~(FLASH_PAGE_SIZE - 1);
        const uint32_t page_offset = address - page_base;
        std::vector<uint8_t> page;
        const uint8_t* out = data;
        if (chunk_length < page_length) {
            if (page_offset + static_cast<uint64_t>(chunk_length) > page_length)
                throw Failure(1, "Write data fail.");
            page.assign(page_length, 0);
            if (read_data(dev, page_base, page.data(), page_length) != 0)
                throw Failure(1, "Read data fail.");
            std::memcpy(page.data() + page_offset, data, chunk_length);
            out = page.data();
        }
        uint8_t addr_bytes[4];
        store_le32(addr_bytes, page_base);
        if (write_flash(dev, vnd_cmd(SUB_WRITE_ADDR, page_base), sizeof addr_bytes, addr_bytes, timeout, nullptr) != 0)
            throw Failure(1, "Write addr fail.");
        if (write_flash(dev, vnd_cmd(SUB_WRITE_DATA), page_length, out, timeout, nullptr) != 0)
            throw Failure(1, "Write data fail.");
        return 0;
    });
}

BRIDGEMP_LOG_SOURCE(kEfuseReadSource, "SptiUsb_p::efuse_read");
int32_t SptiUsb_p::efuse_read(dHandle& dev, uint16_t offset, uint8_t* buffer, uint32_t length)
{
    const int32_t rc = read_flash(dev, vnd_cmd(SUB_EFUSE_READ, offset), length, buffer, timeout, 0, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kEfuseReadSource, "Error(%d)", rc);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kEfuseIsWrittenSource, "SptiUsb_p::efuse_is_written");
BRIDGEMP_LOG_SOURCE(kEfuseWriteLambdaSource, "SptiUsb_p::efuse_write::<lambda_1>::operator ()");
int32_t SptiUsb_p::efuse_write(dHandle& dev, uint16_t offset, const uint8_t* data, uint32_t length)
{
    if (!data && length)
        return -1;
    for (uint32_t i = 0; i < length; ++i) {
        const uint16_t a = static_cast<uint16_t>(offset + i);

        // A written byte cannot be written again.
        uint8_t value = 0;
        efuse_read(dev, a, &value, 1);
        if (value != EFUSE_BLANK) {
            LOG_AT(LOG_CRITICAL, kEfuseIsWrittenSource, "0x%x was written.(val = 0x%x)", a, value);
            return -1;
        }

        value = 0;
        const int32_t rc = efuse_read(dev, a, &value, 1);
        if (rc != 0)
            return rc;
        uint8_t byte = static_cast<uint8_t>(data[i] | static_cast<uint8_t>(~value));

        const int32_t wrc = write_flash(dev, vnd_cmd(SUB_EFUSE_WRITE, a), 1, &byte, timeout, nullptr);
        if (wrc == 0)
            LOG_AT(LOG_CRITICAL, kEfuseWriteLambdaSource, "0x%x = 0x%x", a, byte);
        else
            LOG_AT(LOG_CRITICAL, kEfuseWriteLambdaSource, "Error writing 0x%x = 0x%x", a, byte);
        if (wrc != 0)
            return wrc;
    }
    return 0;
}

int32_t SptiUsb_p::read_flash_id(dHandle& dev, uint32_t* flash_id)
{
    uint8_t id[FLASH_ID_LENGTH] = {};
    const int32_t rc = read_flash(dev, vnd_cmd(SUB_FLASH_ID), sizeof id, id, timeout, 0, nullptr);
    if (rc == 0 && flash_id)
        *flash_id = load_le32(id);
    return rc;
}

int32_t SptiUsb_p::get_bootmode(dHandle& dev, uint32_t* mode)
{
    uint8_t answer = 0;
    const int32_t rc = read_flash(dev, vnd_cmd(SUB_BOOTMODE), 1, &answer, timeout, 1, nullptr);
    uint32_t m = BOOT_ROM;
    if (rc == 0 && answer == BOOTMODE_ANSWER_NORMAL)
        m = BOOT_NORMAL;
    else if (rc == 0 && answer == BOOTMODE_ANSWER_GOLDEN)
        m = BOOT_GOLDEN;
    if (mode)
        *mode = m;
    return 0;
}

BRIDGEMP_LOG_SOURCE(kGetUsb3LnkspeedSource, "SptiUsb_p::get_usb3_lnkspeed");
int32_t SptiUsb_p::get_usb3_lnkspeed(dHandle& dev, uint32_t* speed)
{
    if (speed)
        *speed = 0;
    uint8_t reg[4] = {};
    const int32_t rc = read_reg(dev, USB_LINK_STATUS_REG, reg, sizeof reg);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kGetUsb3LnkspeedSource, "Error(%d)", rc);
        return rc;
    }
    static const uint32_t SPEEDS[8] = {3, 2, 1, 2, 5, 6, 0, 0};
    const uint32_t value = load_le32(reg);
    uint32_t s = SPEEDS[value & 7];
    if (s == 6 && (value >> 30) == 1)
        s = 7;
    if (speed)
        *speed = s;
    return 0;
}

BRIDGEMP_LOG_SOURCE(kGetFwDbgvarsSource, "SptiUsb_p::get_fw_dbgvars");
int32_t SptiUsb_p::get_fw_dbgvars(dHandle& dev, uint8_t* vars)
{
    const int32_t rc = read_flash(dev, vnd_cmd(SUB_DBGVARS), DBGVARS_LENGTH, vars, timeout, 0, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kGetFwDbgvarsSource, "Error(%d)", rc);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kGetFwMaxBufSizeSource, "SptiUsb_p::get_fw_max_bufSize");
int32_t SptiUsb_p::get_fw_max_bufSize(dHandle& dev, uint32_t* size)
{
    uint8_t answer[4] = {};
    const int32_t rc =
        read_flash(dev, vnd_cmd(SUB_MAX_BUFSIZE, MAX_BUFSIZE_PARAM), sizeof answer, answer, timeout, 0, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kGetFwMaxBufSizeSource, "Fail or command not support.");
    if (!size)
        return rc;
    // A failed command leaves the caller's value as it was; either way it is clamped.
    if (rc == 0)
        *size = load_le32(answer);
    *size = clamp_transfer_size(*size);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kHwdmaIsEnabledSource, "SptiUsb_p::hwdma_is_enabled");
int32_t SptiUsb_p::hwdma_is_enabled(dHandle& dev, uint8_t* enabled)
{
    uint8_t value = 0;
    const int32_t rc = read_flash(dev, vnd_cmd(SUB_DMA_READ), 1, &value, timeout, 0, nullptr);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kHwdmaIsEnabledSource, "Error(%d)", rc);
        return rc;
    }
    if (enabled)
        *enabled = value;
    return 0;
}

BRIDGEMP_LOG_SOURCE(kHwdmaSetEnableSource, "SptiUsb_p::hwdma_set_enable");
int32_t SptiUsb_p::hwdma_set_enable(dHandle& dev, uint8_t enable)
{
    uint8_t current = 0;
    int32_t rc = hwdma_is_enabled(dev, &current);
    if (rc != 0) {
        LOG_AT(LOG_CRITICAL, kHwdmaSetEnableSource, "Error(%d)", rc);
        return rc;
    }
    if (current == enable)
        return 0;
    rc = write_flash(dev, vnd_cmd(SUB_DMA_WRITE), 1, &enable, timeout, nullptr);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kHwdmaSetEnableSource, "Error(%d)", rc);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kFwWriteUnlockSource, "SptiUsb_p::fw_write_unlock");
int32_t SptiUsb_p::fw_write_unlock(dHandle& dev)
{
    uint32_t mode = 0;
    get_bootmode(dev, &mode);
    uint8_t sig[UNLOCK_LENGTH_FLASH] = {};
    const int32_t rc = mode == BOOT_NORMAL ? read_data(dev, CONF_PAGE_ADDR, sig, UNLOCK_LENGTH_FLASH)
                                           : read_data(dev, FWSIG_MEM_ADDR, sig, UNLOCK_LENGTH_MEM);
    if (rc != 0)
        LOG_AT(LOG_CRITICAL, kFwWriteUnlockSource, "Error(%d)", rc);
    return rc;
}

BRIDGEMP_LOG_SOURCE(kWriteFwsigSource, "SptiUsb_p::write_fwsig");
int32_t SptiUsb_p::write_fwsig(dHandle& dev, const uint8_t* fwsig, uint32_t length)
{
    return catch_failure(kWriteFwsigSource, [&] {
        if (fwsig && length >= 4 && load_le32(fwsig) == ROM_BOOT_TAG) {
            const uint8_t zero = 0;
            const int32_t rc = write_flash(dev, vnd_cmd(SUB_ROM_START, rom_start_param()), 1, &zero, timeout, nullptr);
            if (rc != 0)
                throw Failure(rc, "Set fwu_start(Rom) failed.");
            return 0;
        }
        // The block fills at most the first half of the conf page; anything longer would
        // overwrite the parameter page behind it.
        if (!fwsig || length == 0 || length > FWSIG_SIZE)
            throw Failure(-1, "Write fwsig(flash or golden) failed");
        const int32_t rc = write_pages(dev, CONF_PAGE_ADDR, fwsig, length, FLASH_PAGE_SIZE);
        if (rc != 0)
            throw Failure(rc, "Write fwsig(flash or golden) failed");
        return 0;
    });
}

bool SptiUsb_p::is_supported_bridge(dHandle& dev)
{
    uint8_t inquiry[INQUIRY_LENGTH] = {};
    if (InquiryProperty(dev, inquiry, INQUIRY_TIMEOUT_S) != 0)
        return true;  // kept for further probing
    static const char* const SUPPORTED_REVISIONS[] = {"1.00", "1.01", "1.02", "2.00", "2.01", "2.02"};
    for (const char* r : SUPPORTED_REVISIONS)
        if (std::memcmp(inquiry + INQUIRY_REVISION_OFFSET, r, INQUIRY_REVISION_LENGTH) == 0)
            return true;
    return false;
}

namespace {

// The chip model table lookup of the identifier keys.
bool lookup_chip(const ChipKeys& keys, IC* chip)
{
    IC found;
    const bool ok = find_chip(keys, found);
    if (chip)
        *chip = found;
    return ok;
}

}  // namespace

BRIDGEMP_LOG_SOURCE(kGetICPSource, "SptiUsb_p::get_IC_p");
BRIDGEMP_LOG_SOURCE(kReadHwidSource, "SptiUsb_p::read_hwid");
BRIDGEMP_LOG_SOURCE(kReadIntIDSource, "SptiUsb_p::read_intID");
BRIDGEMP_LOG_SOURCE(kReadPkgtypeSource, "SptiUsb_p::read_pkgtype");
int32_t SptiUsb_p::get_IC_p(dHandle& dev, IC* chip)
{
    return catch_failure(kGetICPSource, [&] {
        ChipKeys keys;
        uint8_t reg[4] = {};
        int32_t rc = read_reg(dev, MiscOffset{MISC_REG_HWID}, reg, sizeof reg);
        if (rc != 0) {
            LOG_AT(LOG_CRITICAL, kReadHwidSource, "Error(%d)", rc);
            throw Failure(-1, "Get hwid fail.");
        }
        const uint32_t hwid = load_le32(reg);
        keys[CHIP_KEY_HWID] = static_cast<int32_t>(hwid >> 16);
        keys[CHIP_KEY_SECOND] = static_cast<int32_t>(hwid & 0xFFFF);

        std::memset(reg, 0, sizeof(reg));
        rc = read_reg(dev, MiscOffset{MISC_REG_INTID}, reg, sizeof reg);
        if (rc != 0) {
            LOG_AT(LOG_CRITICAL, kReadIntIDSource, "Error(%d)", rc);
            throw Failure(-1, "Get intid fail.");
        }
        keys[CHIP_KEY_INTID] = static_cast<int32_t>((load_le32(reg) >> 16) & 0xFF);

        if (keys[CHIP_KEY_HWID] == static_cast<int32_t>(HWID_WITH_PACKAGE)) {
            std::memset(reg, 0, sizeof(reg));
            rc = read_reg(dev, MiscOffset{MISC_REG_PKGTYPE}, reg, sizeof reg);
            if (rc != 0) {
                LOG_AT(LOG_CRITICAL, kReadPkgtypeSource, "Error(%d)", 1);
                throw Failure(-1, "Get pkgtype fail.");
            }
            const uint32_t value = load_le32(reg);
            keys[CHIP_KEY_PACKAGE] = dev.d_func()->misc_reg_base == MISC_REG_BASE_OLD
                                         ? static_cast<int32_t>((value >> 27) & 7)
                                         : static_cast<int32_t>((value >> 28) & 3);
        }
        return lookup_chip(keys, chip) ? 0 : -2;
    });
}

BRIDGEMP_LOG_SOURCE(kEfuseReadIcUuidSource, "SptiUsb_p::efuse_read_ic_uuid");
int32_t SptiUsb_p::efuse_read_ic_uuid(dHandle& dev, uint32_t* uuid)
{
    if (uuid)
        *uuid = CHIP_UUID_UNKNOWN;
    uint32_t mode = 0;
    get_bootmode(dev, &mode);
    // Read into a local buffer: a failed read leaves the output at CHIP_UUID_UNKNOWN,
    // never at whatever the transport copied back.
    uint8_t bytes[CHIP_UUID_LENGTH] = {};
    return catch_failure(kEfuseReadIcUuidSource, [&] {
        if (mode == BOOT_ROM) {
            // The ROM loader has no answer of its own: the identifier is read from the
            // e-fuse, where the chip family keeps it.
            IC chip;
            const bool found = get_IC_p(dev, &chip) == 0;
            const uint8_t code = chip.family().code;
            const uint16_t offset = found && (code == 6 || code == 7) ? EFUSE_UUID_OFFSET_HIGH : EFUSE_UUID_OFFSET;
            if (efuse_read(dev, offset, bytes, sizeof bytes) != 0)
                throw Failure(1, "Rom read failed.");
        } else {
            const int32_t rc = read_flash(dev, vnd_cmd(SUB_CHIP_UUID), sizeof bytes, bytes, timeout, 0, nullptr);
            if (rc != 0)
                throw Failure(rc, "Flash read failed.");
        }
        if (uuid)
            *uuid = load_le32(bytes);
        return 0;
    });
}
