// The chip family table, the chip model table and the lookups built on them.
#include "icmodel_p.h"

#include <mutex>
#include <vector>

#include "protocol/bytes.h"
#include "bridge/fwimage.h"
#include "bridge/logger.h"

namespace {

// The family table: code to id property, firmware-class property and revision text.
struct FamilyRow {
    uint8_t code;
    uint32_t id_property;
    uint32_t fw_class;
    const char* revision;
};

uint32_t revision_word(const char* text)
{
    // Four ASCII characters read as a little-endian 32-bit value.
    return load_le32(reinterpret_cast<const uint8_t*>(text));
}

using FamilyAttrs = std::map<uint8_t, std::map<int32_t, uint32_t>>;

// Built on first use; worker threads may get here at the same time, so the construction is
// guarded by call_once.
const FamilyAttrs& family_table()
{
    static FamilyAttrs table;
    static std::once_flag once;
    std::call_once(once, [] {
        static const FamilyRow rows[] = {
            {1, 2, 0, "1.00"},   {2, 2, 0, "1.00"},   {3, 3, 0, "1.00"},   {4, 3, 0, "1.00"},  {5, 11, 0, "1.01"},
            {6, 12, 0, "1.01"},  {7, 12, 0, "1.01"},  {8, 12, 0, "1.01"},  {9, 13, 0, "1.01"}, {10, 13, 0, "1.01"},
            {11, 13, 0, "1.01"}, {12, 21, 1, "1.02"}, {13, 22, 1, "1.02"},
        };
        for (const FamilyRow& r : rows) {
            table[r.code] = {{FAMILY_ATTR_ID, r.id_property},
                             {FAMILY_ATTR_FW_CLASS, r.fw_class},
                             {FAMILY_ATTR_REVISION, revision_word(r.revision)}};
        }
    });
    return table;
}

// One row of the chip model table as written below; -1 marks a key the row does not have.
struct ChipRowText {
    uint8_t family;
    uint16_t id;
    const char* model;
    const char* interface_text;
    int32_t hwid;
    int32_t second;
    int32_t intid;
    int32_t package;
};

const ChipRowText CHIP_ROWS[] = {
    {1, 1, "QXE0301", "PCIE", 0xA001, 0, 0, 2},                      // 1
    {1, 2, "QXE0301", "SATA", 0xA001, 0, 0, 4},                      // 2
    {2, 3, "QX5840A", "PCIE", 0xA001, 1, 0, 2},                      // 3
    {2, 4, "QX5840A_PD(*)", "PCIE", 0xA001, 1, 0, 1},                // 4
    {2, 6, "QA7390", "PCIE", 0xA001, 1, 1, -1},                      // 5
    {3, 7, "QX5840B", "PCIE", 0xA001, 2, 0, 2},                      // 6
    {3, 8, "QX5830B(*)", "SATA", 0xA001, 2, 0, 4},                   // 7
    {3, 9, "QX5840B-PD", "PCIE PD", 0xA001, 2, 0, 1},                // 8
    {3, 10, "QX5840B-GR", "PCIE/SATA", 0xA001, 2, 2, 2},             // 9
    {3, 11, "QX5840B-GR-PD", "PCIE/SATA PD", 0xA001, 2, 2, 1},       // 10
    {3, 12, "QX5840AMB-RBS-GR", "PCIE/SATA", 0xA001, 2, 3, -1},      // 11
    {3, 13, "QX5841DS-GR", "SD", 0xA001, 2, 4, -1},                  // 12
    {3, 14, "QX5830B-RBA-GR", "SATA", 0xA001, 2, 5, -1},             // 13
    {4, 15, "QXE0302", "PCIE/SATA", 0xA001, 3, 2, 2},                // 14
    {4, 16, "QXE0302(*)", "SATA", 0xA001, 3, 2, 4},                  // 15
    {5, 17, "QXE0303", "PCIE/SATA", 0xA002, 0, -1, -1},              // 16
    {6, 18, "QX5850-GR", "PCIE/SATA SD", 0xA002, 1, 0, -1},          // 17
    {9, 19, "QX5850DP-GR", "PCIE/SATA SD", 0xA002, 1, 1, -1},        // 18
    {6, 20, "QX5840C-GR", "PCIE/SATA SD", 0xA002, 1, 2, -1},         // 19
    {6, 21, "QX5840CN-GR", "PCIE SD", 0xA002, 1, 3, -1},             // 20
    {6, 22, "QX5850", "PCIE/SATA", 0xA002, 1, -1, -1},               // 21
    {7, 23, "QX5850-RB-GR", "PCIE/SATA SD", 0xA002, 2, 0, -1},       // 22
    {10, 24, "QX5850DP-RB-GR", "PCIE/SATA SD", 0xA002, 2, 1, -1},    // 23
    {7, 25, "QX5840C-RB-GR", "PCIE/SATA SD", 0xA002, 2, 2, -1},      // 24
    {7, 26, "QX5840CN-RB-GR", "PCIE SD", 0xA002, 2, 3, -1},          // 25
    {10, 27, "QX5850DPW-GR", "PCIE/SATA SD", 0xA002, 2, 4, -1},      // 26
    {7, 28, "QX5840CG-GR", "PCIE/SATA SD", 0xA002, 2, 5, -1},        // 27
    {7, 29, "QX5840CNG-GR", "PCIE SD", 0xA002, 2, 6, -1},            // 28
    {7, 30, "QX5840CS-GR", "PCIE SD", 0xA002, 2, 7, -1},             // 29
    {7, 31, "QX5840CSW-GR", "PCIE SD", 0xA002, 2, 8, -1},            // 30
    {7, 32, "QX5850G-GR", "PCIE/SATA SD", 0xA002, 2, 9, -1},         // 31
    {10, 33, "QX5850DPG-GR", "PCIE/SATA SD", 0xA002, 2, 10, -1},     // 32
    {7, 34, "QX5850AN-RR-GR", "PCIE(RT)", 0xA002, 2, 11, -1},        // 33
    {7, 35, "QM6620-GR", "PCIE(RT)", 0xA002, 2, 12, -1},             // 34
    {7, 36, "QXP4410-GR", "PCIE(RT)", 0xA002, 2, 13, -1},            // 35
    {8, 37, "QX5850-RC-GR", "PCIE/SATA SD", 0xA002, 3, 0, -1},       // 36
    {11, 41, "QX5850DP-RC-GR", "PCIE/SATA SD", 0xA002, 3, 1, -1},    // 37
    {8, 45, "QX5840C-RC-GR", "PCIE/SATA", 0xA002, 3, 2, -1},         // 38
    {8, 47, "QX5840CN-RC-GR", "PCIE", 0xA002, 3, 3, -1},             // 39
    {11, 43, "QX5850DPW-RB-GR", "PCIE/SATA SD", 0xA002, 3, 4, -1},   // 40
    {8, 46, "QX5840CG-RB-GR", "PCIE/SATA", 0xA002, 3, 5, -1},        // 41
    {8, 48, "QX5840CNG-RB-GR", "PCIE", 0xA002, 3, 6, -1},            // 42
    {8, 49, "QX5840CS-RB-GR", "PCIE SD", 0xA002, 3, 7, -1},          // 43
    {8, 44, "QX5850G-RB-GR", "PCIE/SATA SD", 0xA002, 3, 9, -1},      // 44
    {11, 42, "QX5850DPG-RB-GR", "PCIE/SATA SD", 0xA002, 3, 10, -1},  // 45
    {8, 38, "QX5850AN-RR-GR", "PCIE(RT)", 0xA002, 3, 11, -1},        // 46
    {8, 39, "QM6620-GR", "PCIE(RT)", 0xA002, 3, 12, -1},             // 47
    {11, 50, "QX5831RDP-GR", "SATA", 0xA002, 3, 14, -1},             // 48
    {11, 51, "QX5831DP-GR", "SATA", 0xA002, 3, 15, -1},              // 49
    {8, 40, "QX5850AP-GR", "PCIE(RT)", 0xA002, 3, 16, -1},           // 50
    {8, 52, "QM6620-RB-GR", "PCIE(RT)", 0xA002, 3, 17, -1},          // 51
    {12, 53, "QX5831-RAA-GR", "SATA", 0xA003, 0, 0, -1},             // 52
    {12, 54, "QX5831R-RAA-GR", "SATA", 0xA003, 0, 1, -1},            // 53
    {12, 55, "QX5831G-RAA-GR", "SATA", 0xA003, 0, 2, -1},            // 54
    {12, 56, "QX5831RG-RAA-GR", "SATA", 0xA003, 0, 3, -1},           // 55
    {13, 57, "QX5831-RB-GR", "SATA", 0xA003, 1, 0, -1},              // 56
    {13, 58, "QX5831R-RB-GR", "SATA", 0xA003, 1, 1, -1},             // 57
    {13, 59, "QX5831G-RB-GR", "SATA", 0xA003, 1, 2, -1},             // 58
    {13, 60, "QX5831RG-RB-GR", "SATA", 0xA003, 1, 3, -1},            // 59
    {13, 61, "QX5831S-RB-GR", "SATA", 0xA003, 1, 4, -1},             // 60
    {13, 62, "QX5831SR-RB-GR", "SATA", 0xA003, 1, 5, -1},            // 61
    {13, 63, "QX5831GS-RB-GR", "SATA", 0xA003, 1, 6, -1},            // 62
    {13, 64, "QX5831GSR-RB-GR", "SATA", 0xA003, 1, 7, -1},           // 63
};

std::vector<IC_p> build_chip_table()
{
    std::vector<IC_p> table;
    table.reserve(sizeof(CHIP_ROWS) / sizeof(CHIP_ROWS[0]));
    for (const ChipRowText& r : CHIP_ROWS) {
        IC_p row;
        row.family = ChipFamily(r.family);
        row.id = r.id;
        row.model = r.model;
        row.interface_ = r.interface_text;
        row.keys[CHIP_KEY_HWID] = r.hwid;
        row.keys[CHIP_KEY_SECOND] = r.second;
        if (r.intid >= 0)
            row.keys[CHIP_KEY_INTID] = r.intid;
        if (r.package >= 0)
            row.keys[CHIP_KEY_PACKAGE] = r.package;
        table.push_back(std::move(row));
    }
    return table;
}

const std::vector<IC_p>& chip_rows()
{
    static const std::vector<IC_p> table = build_chip_table();
    return table;
}

// Builds the table during static initialisation, before the program's entry point; the
// function-local static above keeps earlier users (other static initialisers) safe too.
[[maybe_unused]] const bool g_chip_table_built = !chip_rows().empty();

bool row_matches(const IC_p& row, const ChipKeys& keys)
{
    auto key_equals = [&](int32_t key) {
        auto it = keys.find(key);
        return it != keys.end() && it->second == row.keys.at(key);
    };
    if (!key_equals(CHIP_KEY_HWID) || !key_equals(CHIP_KEY_SECOND))
        return false;
    if (keys.size() < row.keys.size())
        return false;
    if (row.keys.count(CHIP_KEY_INTID) && !key_equals(CHIP_KEY_INTID))
        return false;
    if (row.keys.count(CHIP_KEY_PACKAGE) && !key_equals(CHIP_KEY_PACKAGE))
        return false;
    return true;
}

}  // namespace

ChipFamily::ChipFamily(uint8_t family_code) : code(family_code)
{
    if (family_code == 0)
        return;
    if (family_code <= 4)
        class_ = 1;
    else if (family_code <= 11)
        class_ = 2;
    else if (family_code <= 13)
        class_ = 3;
    const FamilyAttrs& table = family_table();
    auto it = table.find(family_code);
    if (it != table.end())
        attrs = it->second;
}

BRIDGEMP_LOG_SOURCE(kFitsImageSource, "ChipFamily::fits_image");
bool ChipFamily::fits_image(uint32_t signature, uint32_t image_class, uint8_t chip_id, bool golden) const
{
    if (code == 0)
        return true;
    // A family code outside the family table has no image properties: nothing fits it.
    if (!attrs.count(FAMILY_ATTR_ID) || !attrs.count(FAMILY_ATTR_FW_CLASS)) {
        LOG_AT(LOG_CRITICAL, kFitsImageSource, "Chip family %u has no image properties.", static_cast<unsigned>(code));
        return false;
    }
    bool signature_ok = false;
    bool value_ok = false;
    if (code >= 1 && code <= 5) {
        if (golden) {
            signature_ok = signature == GOLDEN_SIGNATURE;
            value_ok = true;
        } else {
            signature_ok = signature == FW_SIGNATURE;
            value_ok = image_class == attrs.at(FAMILY_ATTR_FW_CLASS);
        }
    } else {
        signature_ok = signature == FW_SIGNATURE;
        value_ok = golden ? image_class == GOLDEN_IMAGE_CLASS : image_class == attrs.at(FAMILY_ATTR_FW_CLASS);
    }
    return chip_id == attrs.at(FAMILY_ATTR_ID) && signature_ok && value_ok;
}

bool ChipFamily::fits_image(const uint8_t* signature_block, bool golden) const
{
    if (signature_block == nullptr)
        return code == 0;
    return fits_image(load_le32(signature_block), load_le32(signature_block + FWSIG_IMAGE_CLASS_OFFSET),
                      signature_block[FWSIG_CHIP_ID_OFFSET], golden);
}

IC::IC() : d_ptr(new IC_p) {}
IC::IC(const IC_p& row) : d_ptr(new IC_p(row)) {}
IC::IC(const IC& other) : d_ptr(new IC_p(*other.d_ptr)) {}
IC& IC::operator=(const IC& other)
{
    if (this != &other)
        *d_ptr = *other.d_ptr;
    return *this;
}
IC::~IC() = default;

uint16_t IC::id() const { return d_ptr->id; }
const std::string& IC::model() const { return d_ptr->model; }
const std::string& IC::host_interface() const { return d_ptr->interface_; }
const ChipFamily& IC::family() const { return d_ptr->family; }
const ChipKeys& IC::keys() const { return d_ptr->keys; }
const IC_p& IC::row() const { return *d_ptr; }
void IC::set_row(const IC_p& row) { *d_ptr = row; }

const IC_p* chip_table(size_t* count)
{
    const std::vector<IC_p>& rows = chip_rows();
    if (count)
        *count = rows.size();
    return rows.data();
}

std::vector<IC> chip_models()
{
    std::vector<IC> models;
    models.reserve(chip_rows().size());
    for (const IC_p& row : chip_rows())
        models.emplace_back(row);
    return models;
}

bool find_chip(const ChipKeys& keys, IC& chip)
{
    for (const IC_p& row : chip_rows()) {
        if (row_matches(row, keys)) {
            chip.set_row(row);
            return true;
        }
    }
    chip.set_row(IC_p());
    return false;
}

void cfg_pattern(const IC& chip, std::string* pattern, std::string* default_file)
{
    struct Rule {
        std::vector<uint16_t> ids;
        const char* pattern;
        const char* file;
    };
    static const Rule rules[] = {
        {{2, 5, 8, 16}, ".*5830[_\\.].*", "QX5830.cfg"},
        {{1, 3, 7, 15}, ".*5840[_\\.].*", "QX5840.cfg"},
        {{6, 12}, ".*7390.*", "QA7390.cfg"},
        {{4, 9, 11}, ".*5840_PD.*", "QX5840_PD.cfg"},
        {{10}, ".*5840.*GR.*", "QX5840B_GR.cfg"},
        {{13}, ".*5841DS.*", "QX5841DS_GR.cfg"},
        {{14}, ".*5830.*GR.*", "QX5830B_GR.cfg"},
        {{17, 18, 22, 23, 32, 34, 35, 36, 37, 38, 39, 40, 44, 52}, ".*5850.*", "QX5850.cfg"},
        {{19, 24, 27, 33, 41, 42, 43}, ".*5850DP.*", "QX5850DP.cfg"},
        {{20, 21, 25, 26, 28, 29, 30, 31, 45, 46, 47, 48, 49}, ".*5840C.*", "QX5840C.cfg"},
        {{50, 51}, ".*5831DP.*", "QX5831DP.cfg"},
        {{53, 54, 55, 56, 57, 58, 59, 60, 61, 62, 63, 64}, ".*5831.*", "QX5831.cfg"},
    };
    const char* found_pattern = ".*(QX|7390).*";
    const char* found_file = "QX5840.cfg";
    for (const Rule& rule : rules) {
        bool hit = false;
        for (uint16_t id : rule.ids)
            hit = hit || id == chip.id();
        if (hit) {
            found_pattern = rule.pattern;
            found_file = rule.file;
            break;
        }
    }
    if (pattern)
        *pattern = found_pattern;
    if (default_file)
        *default_file = found_file;
}
