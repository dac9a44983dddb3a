// The parameter page as the update engine and the PG panel use it: the parameter records
// and tags, building a page from a cfg file, reading and changing the cfg entries a panel
// shows, and advancing the serial number kept in the file. PG forwards to PG_p, the page
// codec (pg_p.h, private to the library).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

class PG_p;
class SerialNumber;

// Encoding kinds of a parameter row.
enum PGKind : int {
    PG_PHY = 1,      // count byte c, then c entries of 2 (tag 1) or 3 (tag 2) bytes
    PG_BLOCK = 2,    // exactly size bytes
    PG_USBSTR = 3,   // USB string descriptor: bLength, 0x03, 16-bit characters
    PG_SCSISTR = 5,  // exactly size ASCII bytes, padded with spaces
    PG_INT = 7,      // little-endian unsigned integer of size bytes
};

// Tags the tool gives a meaning of its own.
enum PGTag : int {
    PG_TAG_U2PHY = 1,
    PG_TAG_U3PHY = 2,
    PG_TAG_VID = 3,
    PG_TAG_PID = 4,
    PG_TAG_PRODUCT = 5,
    PG_TAG_MANUFACTURE = 6,
    PG_TAG_SERIAL = 7,
    PG_TAG_SCSI_VENDOR = 12,
    PG_TAG_SCSI_PRODUCT = 13,
    PG_TAG_CDROM_CFG = 42,
    PG_TAG_BCDDEVICE = 48,
};

// One row of the parameter table.
struct PGRow {
    int tag;          // identifier in the page, never 0
    std::string key;  // name in the cfg file
    int size;         // kind-dependent length limit
    int kind;         // PGKind
};

// One parameter, encoded from a cfg file or decoded from a page.
struct PGParam {
    // The payload: the entry's bytes after the tag, without a USB string's descriptor
    // header (bLength, bDescriptorType); the same whether encoded or decoded. The page
    // codec's entry_bytes gives the whole entry as the page carries it.
    std::vector<uint8_t> raw;
    int tag = 0;
    std::string key;
    int size = 0;
    int kind = 0;
    std::string text;    // display form
    uint64_t value = 0;  // PG_INT only
};

class PG {
public:
    PG();
    // A copy duplicates the cfg entries read and the encoded list.
    PG(const PG& other);
    PG& operator=(const PG& other);
    virtual ~PG();

    // See PG_p::PGParam_Encode_Buf and PG_p::PGParam_Encode_Text (from bytes, no file).
    int PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path);
    int PGParam_Encode_Text(const std::string& cfg_text, const std::vector<uint8_t>& fwsig_prefix, uint8_t* buf,
                            const uint32_t* length);
    // The page with the serial given (its template form) instead of the file's SERIAL.
    int PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path, const std::string& serial_template);
    // See PG_p::serial_write_inc.
    int serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step);

    // Reads the cfg file over the firmware image's string limits and rebuilds the encoded
    // list (see PG_p::PGParam_Read).
    int PGParam_Read(const std::string& cfg_path, const std::string& fw_path);
    // Changes of the cfg entries read, by tag, and writing them back (see PG_p).
    int PGParam_SetNumber(int tag, int32_t value);
    int PGParam_SetString(int tag, const std::string& text);
    int PGParam_Write(const std::string& cfg_path);
    // Look-ups on the encoded list by tag (see PG_p).
    bool PGParam_GetInt(int tag, uint32_t* value) const;
    std::string PGParam_GetText(int tag) const;  // "n/a" when absent
    bool PGParam_GetBytes(int tag, std::vector<uint8_t>* bytes) const;
    std::string PGParam_GetKey(int tag) const;  // empty when the tag has no row
    const std::vector<PGParam>& encoded_params() const;

    // The SERIAL entry of the cfg entries read last, as the file writes it (the serial
    // template); false when there is none or it is not a string.
    bool stored_serial(std::string* text) const;
    // Reads only the entries of a cfg file (no image, no page) and gives its SERIAL entry
    // as stored_serial does; false when the file cannot be read or has none.
    bool read_stored_serial(const std::string& cfg_path, std::string* text);

    PG_p* d_func() { return d_ptr; }
    const PG_p* d_func() const { return d_ptr; }

private:
    PG_p* d_ptr;
};
