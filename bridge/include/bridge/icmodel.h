// Chip identification: the chip family, the chip model table and the rules built on them.
//
// A bridge does not report its model name. The command layer reads the chip's identifier
// registers into a key map (1 hwid, 2 second id, 3 intID, 4 package type) and find_chip()
// looks the map up in the fixed table of 63 chip rows. The row gives the model name and
// host interface shown to the operator, the model id that selects the configuration file
// family (cfg_pattern) and the chip family, which decides which firmware images fit the
// chip (ChipFamily::fits_image).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

// Identifier keys of a chip, as the command layer fills them.
enum ChipKey : int32_t {
    CHIP_KEY_HWID = 1,     // bits 16-31 of the hwid register
    CHIP_KEY_SECOND = 2,   // bits 0-15 of the hwid register
    CHIP_KEY_INTID = 3,    // bits 16-23 of the intID register
    CHIP_KEY_PACKAGE = 4,  // package type, read only for hwid 0xA001
};

using ChipKeys = std::map<int32_t, int32_t>;

// Attribute keys of a chip family.
enum ChipFamilyAttr : int32_t {
    FAMILY_ATTR_ID = 0,        // compared with a firmware image's chip_id
    FAMILY_ATTR_FW_CLASS = 1,  // compared with a normal image's image_class
    FAMILY_ATTR_REVISION = 2,  // four ASCII characters read as a little-endian 32-bit value
};

// The chip family of a chip row, built from its one-byte family code.
struct ChipFamily {
    ChipFamily() = default;
    explicit ChipFamily(uint8_t family_code);

    // 1 for codes 1-4, 2 for codes 5-11, 3 for codes 12-13, 0 otherwise. ("class" is a
    // keyword, hence the trailing underscore.)
    uint8_t class_ = 0;
    // The family code; 0 means no family (an unidentified chip).
    uint8_t code = 0;
    // FAMILY_ATTR_* to value; empty for codes outside the family table.
    std::map<int32_t, uint32_t> attrs;

    // Whether a firmware image fits this family. signature, image_class and chip_id are the
    // first nine bytes of the image's signature block; golden tells whether the image is to
    // be used as the golden (recovery) image. An unidentified chip (code 0) accepts every
    // image. A family code without image properties never fits (logged at LOG_CRITICAL).
    bool fits_image(uint32_t signature, uint32_t image_class, uint8_t chip_id, bool golden) const;
    // The same test on the raw block: at least nine bytes, little-endian fields.
    bool fits_image(const uint8_t* signature_block, bool golden) const;
};

// One row of the chip model table (icmodel_p.h).
struct IC_p;

// The chip identity of one device: a value holding its own copy of a chip row.
class IC {
public:
    IC();
    explicit IC(const IC_p& row);
    IC(const IC& other);
    IC& operator=(const IC& other);
    virtual ~IC();

    uint16_t id() const;
    const std::string& model() const;
    const std::string& host_interface() const;
    const ChipFamily& family() const;
    const ChipKeys& keys() const;

    // The row behind this identity; set_row replaces it with a copy of another row.
    const IC_p& row() const;
    void set_row(const IC_p& row);

    IC_p* d_func() { return d_ptr.get(); }
    const IC_p* d_func() const { return d_ptr.get(); }

private:
    std::unique_ptr<IC_p> d_ptr;
};

// The rows of the chip model table in lookup order, each as a chip identity.
std::vector<IC> chip_models();

// Looks a device's identifier keys up in the chip model table, first matching row wins.
// Fills chip with a copy of that row and returns true; fills it with the empty row and
// returns false when no row matches.
bool find_chip(const ChipKeys& keys, IC& chip);

// The configuration file rule of a chip: the file-name pattern (a regular expression) and
// the default configuration file name of its model id.
void cfg_pattern(const IC& chip, std::string* pattern, std::string* default_file);
