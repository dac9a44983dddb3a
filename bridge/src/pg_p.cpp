#include "bridge/pg_p.h"

#include <cstring>
#include <fstream>
#include <mutex>

#include "bridge/bytes.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/logger.h"
#include "bridge/pg.h"
#include "platform/text.h"
#include "bridge/serialnumber.h"

namespace {

// One serial step at a time in the whole process: each reads, changes and writes the
// cfg file as a whole.
std::mutex& serial_step_lock()
{
    static std::mutex m;
    return m;
}


std::vector<PGRow> parameter_table()
{
    return {
        {1, "U2PHY", 256, PG_PHY},
        {2, "U3PHY", 256, PG_PHY},
        {3, "VID", 2, PG_INT},
        {4, "PID", 2, PG_INT},
        {6, "MANUFACTURE", 30, PG_USBSTR},
        {5, "PRODUCT", 62, PG_USBSTR},
        {7, "SERIAL", 62, PG_USBSTR},
        {13, "SCSI_PRODUCT", 16, PG_SCSISTR},
        {12, "SCSI_VENDOR", 8, PG_SCSISTR},
        {14, "USB_SELF_PWR", 1, PG_INT},
        {8, "DISK_HOTPLUG", 1, PG_INT},
        {9, "LED", 1, PG_INT},
        {10, "PINMUX1", 4, PG_INT},
        {11, "PINMUX2", 4, PG_INT},
        {15, "U2_MAXPWR", 1, PG_INT},
        {18, "U3_MAXPWR", 1, PG_INT},
        {19, "ASPMDIS", 1, PG_INT},
        {20, "PCIE_REFCLK", 1, PG_INT},
        {21, "DISK_IPS_THRES", 1, PG_INT},
        {22, "SWR_1_2V", 1, PG_INT},
        {23, "EN_UPS", 1, PG_INT},
        {24, "PD", 4, PG_INT},
        {25, "CUSTOMIZED_LED", 15, PG_BLOCK},
        {26, "SUSPEND_LED_OFF", 1, PG_INT},
        {27, "FORCE_USB_SPEED", 1, PG_INT},
        {28, "FORCE_PCIE_SPEED", 1, PG_INT},
        {29, "EN_U1U2", 1, PG_INT},
        {30, "FORCE_USB_QUIRK", 4, PG_INT},
        {31, "FORCE_PCIE_QUIRK", 4, PG_INT},
        {32, "FAN", 4, PG_INT},
        {33, "DIS_SHOW_EMPTY_DISK", 1, PG_INT},
        {34, "FORCE_SATA_NORMAL_DMA", 1, PG_INT},
        {35, "UART_DBG_PIN", 1, PG_INT},
        {36, "FINGER_PRINT_EN", 1, PG_INT},
        {37, "RM_INTERNAL_RD", 1, PG_INT},
        {38, "HS_AUTO_SWITCH", 1, PG_INT},
        {39, "UART_BAUD_RATE", 4, PG_INT},
        {40, "CUSTOMIZED_DISK_IDENTIFY", 1, PG_INT},
        {41, "HW_LED_CFG", 4, PG_INT},
        {42, "CDROM_CFG", 15, PG_BLOCK},
        {43, "SUPPORT_HID", 4, PG_INT},
        {44, "LATE_INIT_DISK", 1, PG_INT},
        {45, "SCSI_WP_PIN", 1, PG_INT},
        {46, "SD_MMC_TYPE", 1, PG_INT},
        {47, "FORCE_PORT_TYPE", 1, PG_INT},
        {48, "BCDDEVICE", 2, PG_INT},
        {49, "SUSPEND_DISK_OFF", 1, PG_INT},
        {50, "SCSI_WB_PIN", 1, PG_INT},
        {51, "CUSTOMIZED_FEATURE", 8, PG_INT},
        {52, "PERIPH_API", 1, PG_INT},
        {53, "RAID_CFG", 4, PG_INT},
    };
}

}  // namespace

PG_p::PG_p(int option) : rows_(parameter_table()), option_(option) {}

const PGRow* PG_p::pg_row(int tag) const
{
    for (const PGRow& r : rows_) {
        if (r.tag == tag)
            return &r;
    }
    return nullptr;
}

PGRow* PG_p::row(int tag)
{
    for (PGRow& r : rows_) {
        if (r.tag == tag)
            return &r;
    }
    return nullptr;
}

std::string PG_p::param_text(int kind, int size, const uint8_t* payload, size_t length)
{
    std::string text;
    switch (kind) {
    case PG_PHY:
    case PG_BLOCK:
        text = hex_text(payload, length, {false, " "});
        break;
    case PG_USBSTR:
        // 16-bit little-endian characters; the page carries the low byte of each.
        for (size_t i = 0; i + 1 < length; i += 2)
            text += static_cast<char>(payload[i]);
        break;
    case PG_SCSISTR:
        text.assign(reinterpret_cast<const char*>(payload), length);
        break;
    case PG_INT:
        text = "0x" + hex_number(load_le(payload, length), 2 * size);
        break;
    default:
        break;
    }
    return text;
}

void PG_p::pg_size_adjust(const uint8_t* prefix)
{
    fwsig_prefix header{};
    if (prefix)
        std::memcpy(&header, prefix, sizeof(header));
    const uint32_t flags = header.fw_flags;
    const uint32_t major = header.version.major;
    const uint32_t minor = header.version.minor;
    const uint32_t revision = header.version.revision;

    int serial = 30;
    if (flags & (1u << 1))
        serial = 62;
    else if (major != 0 && (minor >= 29 || (minor == 28 && revision >= 11)))
        serial = 62;

    int product = 30;
    if (flags & (1u << 3))
        product = 126;
    else if ((flags & (1u << 2)) || (major != 0 && minor >= 20))
        product = 62;

    if (PGRow* r = row(PG_TAG_SERIAL))
        r->size = serial;
    if (PGRow* r = row(PG_TAG_PRODUCT))
        r->size = product;
}

void PG_p::apply_pg_patch(const std::string& fw_path)
{
    // An image that cannot be read leaves the limits of an all-zero prefix.
    uint8_t buf[FWSIG_PREFIX_SIZE] = {};
    catch_failure({"PG_p::apply_pg_patch", LOG_WARNING}, [&] {
        if (fw_path.empty())
            throw Failure(-1, "No fwbin provided.");
        std::ifstream in(path_from_utf8(fw_path), std::ios::binary);
        if (!in.is_open())
            throw Failure(-1, "Failed to open fwbin: " + fw_path);
        in.read(reinterpret_cast<char*>(buf), sizeof(buf));
        if (in.gcount() != static_cast<std::streamsize>(sizeof(buf)))
            throw Failure(-1, "Failed to read data from fwbin: " + fw_path);
        return 0;
    });
    pg_size_adjust(buf);
}

void PG_p::encode_rows()
{
    for (const PGRow& r : rows_) {
        PGParam p;
        p.tag = r.tag;
        p.key = r.key;
        p.size = r.size;
        p.kind = r.kind;
        std::vector<uint8_t> payload;
        switch (r.kind) {
        case PG_PHY:
        case PG_BLOCK: {
            if (!Get_ParserBytes(r.key, &payload))
                continue;
            if (r.kind == PG_BLOCK && payload.size() < static_cast<size_t>(r.size))
                payload.resize(static_cast<size_t>(r.size), 0x00);
            if (payload.size() > static_cast<size_t>(r.size))
                payload.resize(static_cast<size_t>(r.size));
            p.text = param_text(r.kind, r.size, payload.data(), payload.size());
            break;
        }
        case PG_INT: {
            int64_t number = 0;
            if (!Get_ParserNumber(r.key, &number))
                continue;
            const uint64_t u = static_cast<uint64_t>(number);
            for (int i = 0; i < r.size; ++i)
                payload.push_back(static_cast<uint8_t>(i < 8 ? (u >> (8 * i)) & 0xFF : 0));
            p.value = r.size >= 8 ? u : (u & ((uint64_t{1} << (8 * r.size)) - 1));
            p.text = param_text(r.kind, r.size, payload.data(), payload.size());
            break;
        }
        case PG_USBSTR: {
            std::string text;
            if (!Get_ParserString(r.key, &text))
                continue;
            std::string chars;
            if (r.tag == PG_TAG_SERIAL) {
                // The file holds a template; the device gets its expansion.
                SerialNumber serial;
                serial.parse(text);
                chars = serial.text();
                p.text = serial.cfg_text();
            } else {
                chars = text.substr(0, static_cast<size_t>(r.size / 2));
                p.text = chars;
            }
            payload.push_back(static_cast<uint8_t>(2 + 2 * chars.size()));
            payload.push_back(0x03);
            for (char c : chars) {
                payload.push_back(static_cast<uint8_t>(c));
                payload.push_back(0x00);
            }
            break;
        }
        case PG_SCSISTR: {
            std::string text;
            if (!Get_ParserString(r.key, &text))
                continue;
            text = text.substr(0, static_cast<size_t>(r.size));
            p.text = text;
            payload.assign(text.begin(), text.end());
            payload.resize(static_cast<size_t>(r.size), ' ');
            break;
        }
        default:
            continue;
        }
        p.raw.push_back(static_cast<uint8_t>(r.tag));
        p.raw.insert(p.raw.end(), payload.begin(), payload.end());
        encoded_.push_back(std::move(p));
    }
}

int PG_p::PGParam_Read(const std::string& cfg_path, const std::string& fw_path)
{
    encoded_.clear();
    if (!Read_CfgFile(cfg_path))
        return -1;
    apply_pg_patch(fw_path);
    encode_rows();
    return 0;
}

int PG_p::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                             const std::string& fw_path)
{
    if (!buf || !length) {
        LOG_AT(LOG_CRITICAL, "PG_p::PGParam_Encode_Buf", "Invalid Buffer.");
        return -1;
    }
    if (PGParam_Read(cfg_path, fw_path) != 0) {
        const std::wstring wpath = platform::wide_from_utf8(cfg_path);
        LOGW_AT(LOG_CRITICAL, L"PG_p::PGParam_Encode_Buf", L"PGParam_Read %ls Failed.", wpath.c_str());
        return -1;
    }
    if (encoded_.empty()) {
        LOG_AT(LOG_CRITICAL, "PG_p::PGParam_Encode_Buf", "Read_Book is Empty.");
        return -1;
    }
    size_t total = 0;
    for (const PGParam& p : encoded_)
        total += p.raw.size();
    // A page cut short would hand the firmware a truncated entry: refuse it whole.
    if (total > *length) {
        LOG_AT(LOG_CRITICAL, "PG_p::PGParam_Encode_Buf",
               "PG entries take %zu bytes, more than the %u bytes of the page.", total, *length);
        return -1;
    }
    std::memset(buf, 0, *length);
    size_t pos = 0;
    for (const PGParam& p : encoded_) {
        std::memcpy(buf + pos, p.raw.data(), p.raw.size());
        pos += p.raw.size();
    }
    return 0;
}

int PG_p::PGParam_Decode_Buf(const uint8_t* page, int32_t length, const uint8_t* fwsig, void* /*unused*/)
{
    decoded_.clear();
    if (!page || length < 0)
        return -1;
    pg_size_adjust(fwsig);

    const size_t L = static_cast<size_t>(length);
    size_t p = 0;
    int previous_tag = -1;
    while (p < L && page[p] != 0) {
        const int tag = page[p];
        if (tag == previous_tag) {
            LOG_AT(LOG_WARNING, "PG_p::PGParam_Decode_Buf", "PG read garbage page.");
            break;
        }
        const PGRow* r = pg_row(tag);
        if (!r)
            break;
        size_t first = p + 1;  // first payload byte
        size_t count = 0;      // payload bytes
        size_t next = 0;
        if (r->kind == PG_PHY) {
            if (p + 1 >= L)
                break;
            const size_t k = tag == PG_TAG_U2PHY ? 2 : 3;
            count = 1 + page[p + 1] * k;
            next = p + 1 + count;
        } else if (r->kind == PG_USBSTR) {
            if (p + 1 >= L)
                break;
            const size_t b = page[p + 1];
            // A descriptor shorter than its own two header bytes is not a string.
            if (b < 2)
                break;
            first = p + 3;
            count = b - 2;
            next = p + b + 1;
        } else {
            count = static_cast<size_t>(r->size);
            next = p + 1 + count;
        }
        if (next > L)
            break;

        PGParam param;
        param.tag = r->tag;
        param.key = r->key;
        param.size = r->size;
        param.kind = r->kind;
        param.raw.assign(page + first, page + first + count);
        param.text = param_text(r->kind, r->size, param.raw.data(), param.raw.size());
        if (r->kind == PG_INT) {
            for (size_t i = count; i > 0; --i)
                param.value = (param.value << 8) | param.raw[i - 1];
        }
        decoded_.push_back(std::move(param));
        previous_tag = tag;
        p = next;
    }
    return 0;
}

int PG_p::PGParam_SetNumber(int tag, int32_t value)
{
    const PGRow* r = pg_row(tag);
    if (!r || !Set_ParserNumber(r->key, static_cast<int64_t>(value)))
        return -2;
    return 0;
}

int PG_p::PGParam_SetString(int tag, const std::string& text)
{
    const PGRow* r = pg_row(tag);
    if (!r || !Set_ParserString(r->key, text))
        return -2;
    return 0;
}

int PG_p::PGParam_Write(const std::string& cfg_path)
{
    return Write_CfgFile(cfg_path);
}

bool PG_p::PGParam_GetInt(int tag, uint32_t* value) const
{
    for (const PGParam& p : encoded_) {
        if (p.tag != tag)
            continue;
        if (p.kind == PG_INT) {
            if (value)
                *value = static_cast<uint32_t>(p.value);
            return true;
        }
        if (p.kind == PG_BLOCK) {
            uint32_t v = 0;
            for (size_t i = 4; i > 0; --i)
                v = (v << 8) | (i < p.raw.size() ? p.raw[i] : 0);
            if (value)
                *value = v;
            return true;
        }
        return false;
    }
    return false;
}

std::string PG_p::PGParam_GetText(int tag) const
{
    for (const PGParam& p : encoded_) {
        if (p.tag == tag)
            return p.text;
    }
    return "n/a";
}

bool PG_p::PGParam_GetBytes(int tag, std::vector<uint8_t>* bytes) const
{
    if (bytes)
        bytes->clear();
    for (const PGParam& p : encoded_) {
        if (p.tag != tag)
            continue;
        if (bytes && !p.raw.empty())
            bytes->assign(p.raw.begin() + 1, p.raw.end());
        return true;
    }
    return false;
}

std::string PG_p::PGParam_GetKey(int tag) const
{
    const PGRow* r = pg_row(tag);
    return r ? r->key : std::string();
}

int PG_p::serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step)
{
    std::lock_guard<std::mutex> lock(serial_step_lock());
    if (!Read_CfgFile(cfg_path)) {
        const std::wstring wpath = platform::wide_from_utf8(cfg_path);
        LOGW_AT(LOG_CRITICAL, L"PG_p::serial_write_inc", L"[Error]Read_CfgFile %ls Failed.", wpath.c_str());
        return -1;
    }
    // A counter that did not advance would hand the next device the last one's number.
    if (serial.increment(step) != 0)
        return -3;
    const PGRow* r = pg_row(PG_TAG_SERIAL);
    if (!r || !Set_ParserString(r->key, serial.cfg_text())) {
        LOG_AT(LOG_CRITICAL, "PG_p::serial_write_inc", "[Error]Set_ParserNode %d Failed.", PG_TAG_SERIAL);
        return -2;
    }
    return Write_CfgFile(cfg_path);
}

PG::PG() : d_ptr(new PG_p(1)) {}

PG::~PG() { delete d_ptr; }

int PG::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path)
{
    return d_ptr->PGParam_Encode_Buf(cfg_path, buf, length, fw_path);
}

int PG::serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step)
{
    return d_ptr->serial_write_inc(cfg_path, serial, step);
}
