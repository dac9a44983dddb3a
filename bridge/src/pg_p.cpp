#include "pg_p.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "protocol/bytes.h"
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

constexpr uint8_t USB_STRING_DESCRIPTOR = 0x03;  // bDescriptorType of a string

// Where an entry's payload lies in a page: `count` bytes from `first`; the next entry
// starts at `next`.
struct PayloadSpan {
    size_t first = 0;
    size_t count = 0;
    size_t next = 0;
};

// Everything one encoding kind does, in one place: how a cfg node becomes its payload,
// which bytes the page carries between the tag and the payload, where the payload of an
// entry in a page lies, how the payload reads as text, and whether that text is shown
// in quotes. A payload (PGParam::raw) is the same in both directions: the bytes after
// the tag, without a USB string's descriptor header.
struct KindRules {
    int kind;
    bool quoted;
    bool numeric;  // the payload is a little-endian number (PGParam::value)
    // Fills raw, text and value from the cfg; false when the file has no usable node.
    bool (*from_cfg)(const GeneralParser& cfg, const PGRow& row, PGParam* param);
    std::vector<uint8_t> (*header)(const PGParam& param);
    // False when the entry at page[at] (its tag) is not one of this kind.
    bool (*span)(const PGRow& row, const uint8_t* page, size_t at, size_t length, PayloadSpan* span);
    std::string (*text)(const PGRow& row, const uint8_t* payload, size_t count);
};

std::string hex_bytes_text(const PGRow&, const uint8_t* payload, size_t count)
{
    return hex_text(payload, count, {false, " "});
}

std::vector<uint8_t> no_header(const PGParam&) { return {}; }

// A payload of exactly the row's size.
bool fixed_span(const PGRow& row, const uint8_t*, size_t at, size_t, PayloadSpan* span)
{
    span->first = at + 1;
    span->count = static_cast<size_t>(row.size);
    span->next = at + 1 + span->count;
    return true;
}

// The row's size limits the payload taken from a byte list.
bool bytes_from_cfg(const GeneralParser& cfg, const PGRow& row, PGParam* p)
{
    if (!cfg.Get_ParserBytes(row.key, &p->raw))
        return false;
    const size_t size = static_cast<size_t>(row.size);
    if (row.kind == PG_BLOCK && p->raw.size() < size)
        p->raw.resize(size, 0x00);
    if (p->raw.size() > size)
        p->raw.resize(size);
    p->text = hex_bytes_text(row, p->raw.data(), p->raw.size());
    return true;
}

std::string int_text(const PGRow& row, const uint8_t* payload, size_t count)
{
    return "0x" + hex_number(load_le(payload, count), 2 * row.size);
}

const KindRules KIND_RULES[] = {
    {PG_PHY, false, false, bytes_from_cfg, no_header,
     // A count byte c, then c entries of 2 (U2PHY) or 3 (U3PHY) bytes; the count byte
     // belongs to the payload.
     [](const PGRow& row, const uint8_t* page, size_t at, size_t length, PayloadSpan* span) {
         if (at + 1 >= length)
             return false;
         const size_t entry = row.tag == PG_TAG_U2PHY ? 2 : 3;
         span->first = at + 1;
         span->count = 1 + page[at + 1] * entry;
         span->next = span->first + span->count;
         return true;
     },
     hex_bytes_text},
    {PG_BLOCK, false, false, bytes_from_cfg, no_header, fixed_span, hex_bytes_text},
    {PG_USBSTR, true, false,
     [](const GeneralParser& cfg, const PGRow& row, PGParam* p) {
         std::string text;
         if (!cfg.Get_ParserString(row.key, &text))
             return false;
         std::string chars;
         if (row.tag == PG_TAG_SERIAL) {
             // The file holds a template; the device gets its expansion.
             SerialNumber serial;
             serial.parse(text);
             chars = serial.text();
             p->text = serial.cfg_text();
         } else {
             chars = text.substr(0, static_cast<size_t>(row.size / 2));
             p->text = chars;
         }
         // 16-bit little-endian characters.
         for (char c : chars) {
             p->raw.push_back(static_cast<uint8_t>(c));
             p->raw.push_back(0x00);
         }
         return true;
     },
     // The string descriptor's bLength and bDescriptorType.
     [](const PGParam& p) {
         return std::vector<uint8_t>{static_cast<uint8_t>(2 + p.raw.size()), USB_STRING_DESCRIPTOR};
     },
     [](const PGRow&, const uint8_t* page, size_t at, size_t length, PayloadSpan* span) {
         if (at + 1 >= length)
             return false;
         const size_t b = page[at + 1];
         // A descriptor shorter than its own two header bytes is not a string.
         if (b < 2)
             return false;
         span->first = at + 3;
         span->count = b - 2;
         span->next = at + 1 + b;
         return true;
     },
     // The page carries the low byte of each character.
     [](const PGRow&, const uint8_t* payload, size_t count) {
         std::string text;
         for (size_t i = 0; i + 1 < count; i += 2)
             text += static_cast<char>(payload[i]);
         return text;
     }},
    {PG_SCSISTR, true, false,
     [](const GeneralParser& cfg, const PGRow& row, PGParam* p) {
         std::string text;
         if (!cfg.Get_ParserString(row.key, &text))
             return false;
         p->text = text.substr(0, static_cast<size_t>(row.size));
         p->raw.assign(p->text.begin(), p->text.end());
         p->raw.resize(static_cast<size_t>(row.size), ' ');
         return true;
     },
     no_header, fixed_span,
     [](const PGRow&, const uint8_t* payload, size_t count) {
         return std::string(reinterpret_cast<const char*>(payload), count);
     }},
    {PG_INT, false, true,
     [](const GeneralParser& cfg, const PGRow& row, PGParam* p) {
         int64_t number = 0;
         if (!cfg.Get_ParserNumber(row.key, &number))
             return false;
         const uint64_t u = static_cast<uint64_t>(number);
         p->raw.resize(static_cast<size_t>(row.size));
         store_le(p->raw.data(), u, p->raw.size());
         p->text = int_text(row, p->raw.data(), p->raw.size());
         return true;
     },
     no_header, fixed_span, int_text},
};

const KindRules* kind_rules(int kind)
{
    for (const KindRules& k : KIND_RULES)
        if (k.kind == kind)
            return &k;
    return nullptr;
}

// A record of a row, its payload still to come.
PGParam record_of(const PGRow& r)
{
    PGParam p;
    p.tag = r.tag;
    p.key = r.key;
    p.size = r.size;
    p.kind = r.kind;
    return p;
}

// The number a numeric kind's payload holds.
void set_value(const KindRules& k, PGParam* p)
{
    if (k.numeric)
        p->value = load_le(p->raw.data(), p->raw.size());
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
    const KindRules* k = kind_rules(kind);
    PGRow row{0, std::string(), size, kind};
    return k ? k->text(row, payload, length) : std::string();
}

bool PG_p::text_is_quoted(int kind)
{
    const KindRules* k = kind_rules(kind);
    return k && k->quoted;
}

std::vector<uint8_t> PG_p::entry_bytes(const PGParam& param)
{
    std::vector<uint8_t> entry{static_cast<uint8_t>(param.tag)};
    if (const KindRules* k = kind_rules(param.kind)) {
        const std::vector<uint8_t> header = k->header(param);
        entry.insert(entry.end(), header.begin(), header.end());
    }
    entry.insert(entry.end(), param.raw.begin(), param.raw.end());
    return entry;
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

void PG_p::apply_pg_patch(const std::string& fw_path) { pg_size_adjust(fwsig_prefix_of(fw_path).data()); }

BRIDGEMP_LOG_SOURCE(kApplyPgPatchSource, "PG_p::apply_pg_patch");
std::vector<uint8_t> PG_p::fwsig_prefix_of(const std::string& fw_path)
{
    // An image that cannot be opened gives an all-zero prefix, one cut short the bytes it
    // has. The warnings name the patch of the string limits, which is what the prefix is
    // read for.
    std::vector<uint8_t> buf(FWSIG_PREFIX_SIZE, 0);
    catch_failure({kApplyPgPatchSource, LOG_WARNING}, [&] {
        if (fw_path.empty())
            throw Failure(-1, "No fwbin provided.");
        std::ifstream in(path_from_utf8(fw_path), std::ios::binary);
        if (!in.is_open())
            throw Failure(-1, "Failed to open fwbin: " + fw_path);
        in.read(reinterpret_cast<char*>(buf.data()), static_cast<std::streamsize>(buf.size()));
        if (in.gcount() != static_cast<std::streamsize>(buf.size()))
            throw Failure(-1, "Failed to read data from fwbin: " + fw_path);
        return 0;
    });
    return buf;
}

void PG_p::encode_rows()
{
    for (const PGRow& r : rows_) {
        const KindRules* k = kind_rules(r.kind);
        PGParam p = record_of(r);
        if (!k || !k->from_cfg(*this, r, &p))
            continue;
        set_value(*k, &p);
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

BRIDGEMP_LOG_SOURCE(kPGParamEncodeBufSource, "PG_p::PGParam_Encode_Buf");
int PG_p::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                             const std::string& fw_path)
{
    return PGParam_Encode_Buf(cfg_path, buf, length, fw_path, nullptr);
}

int PG_p::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                             const std::string& fw_path, const std::string* serial_template)
{
    if (!buf || !length) {
        LOG_AT(LOG_CRITICAL, kPGParamEncodeBufSource, "Invalid Buffer.");
        return -1;
    }
    encoded_.clear();
    std::string cfg_text;
    if (!Read_CfgFileText(cfg_path, &cfg_text)) {
        const std::wstring wpath = platform::wide_from_utf8(cfg_path);
        LOGW_AT(LOG_CRITICAL, kPGParamEncodeBufSource, L"PGParam_Read %ls Failed.", wpath.c_str());
        return -1;
    }
    return PGParam_Encode_Text(cfg_text, fwsig_prefix_of(fw_path), buf, length, serial_template);
}

int PG_p::PGParam_Encode_Text(const std::string& cfg_text, const std::vector<uint8_t>& fwsig_prefix, uint8_t* buf,
                              const uint32_t* length, const std::string* serial_template)
{
    // Its log lines name the path form, as they did before the text form came.
    if (!buf || !length) {
        LOG_AT(LOG_CRITICAL, kPGParamEncodeBufSource, "Invalid Buffer.");
        return -1;
    }
    encoded_.clear();
    std::istringstream in(cfg_text);
    Read_CfgStream(in);  // a text in memory always reads whole
    std::vector<uint8_t> prefix(FWSIG_PREFIX_SIZE, 0);
    std::copy_n(fwsig_prefix.begin(), std::min(fwsig_prefix.size(), prefix.size()), prefix.begin());
    pg_size_adjust(prefix.data());
    if (serial_template) {
        // The serial given wins over whatever the text holds (no file is written).
        const PGRow* r = pg_row(PG_TAG_SERIAL);
        if (!r || !Set_ParserString(r->key, *serial_template)) {
            LOG_AT(LOG_CRITICAL, kPGParamEncodeBufSource, "[Error]Set_ParserNode %d Failed.", PG_TAG_SERIAL);
            return -2;
        }
    }
    encode_rows();
    if (encoded_.empty()) {
        LOG_AT(LOG_CRITICAL, kPGParamEncodeBufSource, "Read_Book is Empty.");
        return -1;
    }
    std::vector<uint8_t> entries;
    for (const PGParam& p : encoded_) {
        const std::vector<uint8_t> entry = entry_bytes(p);
        entries.insert(entries.end(), entry.begin(), entry.end());
    }
    const size_t total = entries.size();
    // A page cut short would hand the firmware a truncated entry: refuse it whole.
    if (total > *length) {
        LOG_AT(LOG_CRITICAL, kPGParamEncodeBufSource, "PG entries take %zu bytes, more than the %u bytes of the page.",
               total, *length);
        return -1;
    }
    std::memset(buf, 0, *length);
    if (total)
        std::memcpy(buf, entries.data(), total);
    return 0;
}

BRIDGEMP_LOG_SOURCE(kPGParamDecodeBufSource, "PG_p::PGParam_Decode_Buf");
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
            LOG_AT(LOG_WARNING, kPGParamDecodeBufSource, "PG read garbage page.");
            break;
        }
        const PGRow* r = pg_row(tag);
        const KindRules* k = r ? kind_rules(r->kind) : nullptr;
        if (!k)
            break;
        PayloadSpan span;
        if (!k->span(*r, page, p, L, &span) || span.next > L)
            break;

        PGParam param = record_of(*r);
        param.raw.assign(page + span.first, page + span.first + span.count);
        param.text = k->text(*r, param.raw.data(), param.raw.size());
        set_value(*k, &param);
        decoded_.push_back(std::move(param));
        previous_tag = tag;
        p = span.next;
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

int PG_p::PGParam_Write(const std::string& cfg_path) { return Write_CfgFile(cfg_path); }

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
            if (value)
                *value = static_cast<uint32_t>(load_le(p.raw.data(), std::min<size_t>(p.raw.size(), 4)));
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
        if (bytes)
            *bytes = p.raw;
        return true;
    }
    return false;
}

std::string PG_p::PGParam_GetKey(int tag) const
{
    const PGRow* r = pg_row(tag);
    return r ? r->key : std::string();
}

BRIDGEMP_LOG_SOURCE(kSerialWriteIncSource, "PG_p::serial_write_inc");
int PG_p::serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step)
{
    std::lock_guard<std::mutex> lock(serial_step_lock());
    if (!Read_CfgFile(cfg_path)) {
        const std::wstring wpath = platform::wide_from_utf8(cfg_path);
        LOGW_AT(LOG_CRITICAL, kSerialWriteIncSource, L"[Error]Read_CfgFile %ls Failed.", wpath.c_str());
        return -1;
    }
    // A counter that did not advance would hand the next device the last one's number.
    if (serial.increment(step) != 0)
        return -3;
    const PGRow* r = pg_row(PG_TAG_SERIAL);
    if (!r || !Set_ParserString(r->key, serial.cfg_text())) {
        LOG_AT(LOG_CRITICAL, kSerialWriteIncSource, "[Error]Set_ParserNode %d Failed.", PG_TAG_SERIAL);
        return -2;
    }
    return Write_CfgFile(cfg_path);
}

PG::PG() : d_ptr(new PG_p(1)) {}

PG::PG(const PG& other) : d_ptr(new PG_p(*other.d_ptr)) {}

PG& PG::operator=(const PG& other)
{
    if (this != &other)
        *d_ptr = *other.d_ptr;
    return *this;
}

PG::~PG() { delete d_ptr; }

int PG::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path)
{
    return d_ptr->PGParam_Encode_Buf(cfg_path, buf, length, fw_path);
}

int PG::PGParam_Encode_Text(const std::string& cfg_text, const std::vector<uint8_t>& fwsig_prefix, uint8_t* buf,
                            const uint32_t* length)
{
    return d_ptr->PGParam_Encode_Text(cfg_text, fwsig_prefix, buf, length);
}

int PG::PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path, const std::string& serial_template)
{
    return d_ptr->PGParam_Encode_Buf(cfg_path, buf, length, fw_path, &serial_template);
}

int PG::serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step)
{
    return d_ptr->serial_write_inc(cfg_path, serial, step);
}

int PG::PGParam_Read(const std::string& cfg_path, const std::string& fw_path)
{
    return d_ptr->PGParam_Read(cfg_path, fw_path);
}

int PG::PGParam_SetNumber(int tag, int32_t value) { return d_ptr->PGParam_SetNumber(tag, value); }

int PG::PGParam_SetString(int tag, const std::string& text) { return d_ptr->PGParam_SetString(tag, text); }

int PG::PGParam_Write(const std::string& cfg_path) { return d_ptr->PGParam_Write(cfg_path); }

bool PG::PGParam_GetInt(int tag, uint32_t* value) const { return d_ptr->PGParam_GetInt(tag, value); }

std::string PG::PGParam_GetText(int tag) const { return d_ptr->PGParam_GetText(tag); }

bool PG::PGParam_GetBytes(int tag, std::vector<uint8_t>* bytes) const { return d_ptr->PGParam_GetBytes(tag, bytes); }

std::string PG::PGParam_GetKey(int tag) const { return d_ptr->PGParam_GetKey(tag); }

const std::vector<PGParam>& PG::encoded_params() const { return d_ptr->encoded_params(); }

bool PG::stored_serial(std::string* text) const
{
    return d_ptr->Get_ParserString(d_ptr->PGParam_GetKey(PG_TAG_SERIAL), text);
}

bool PG::read_stored_serial(const std::string& cfg_path, std::string* text)
{
    return d_ptr->Read_CfgFile(cfg_path) && stored_serial(text);
}
