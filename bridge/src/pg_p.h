// The parameter page ("PG"): the fixed table of the parameters the tool knows, the
// encoder that builds a page from a cfg file and the decoder that turns a page read from
// a bridge back into parameter records. PG_p is the private part behind PG and
// FLASH_INF; the parameter records and tags are in pg.h.
//
// Page layout (the second half of the conf page, 2048 bytes): entries packed one after
// another, each a tag byte and its kind's payload; the first tag 0 ends the list and the
// rest of the page is 0x00. Each kind's rules (cfg value to payload, the bytes between
// tag and payload, the payload's span in a page, its text) are one row of a table in
// pg_p.cpp: a new kind is an enumerator in pg.h and a row there.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/generalparser.h"
#include "bridge/pg.h"
#include "protocol/protocol.h"

class SerialNumber;

class PG_p : public virtual GeneralParser {
public:
    explicit PG_p(int option = 1);
    PG_p(const PG_p&) = default;
    PG_p& operator=(const PG_p&) = default;
    ~PG_p() override = default;

    // Reads the cfg file, sets the string limits from the firmware image and rebuilds the
    // encoded list. 0, or -1 when the file cannot be read.
    int PGParam_Read(const std::string& cfg_path, const std::string& fw_path);
    // Fills buf (length bytes, all of them written) with the page built from the cfg file.
    // 0, or -1 (logged) for a missing buffer, an unreadable file, no known parameter in it,
    // or entries that do not fit in length bytes (the buffer is then left untouched).
    // The string limits come from the firmware image's header (fwsig_prefix_of). The file
    // form of PGParam_Encode_Text.
    int PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path);
    // The same with the serial number given (a template, as the file's SERIAL writes it)
    // instead of the file's: the page holds exactly that serial whatever the file holds
    // meanwhile; the file is not changed. -2 when the file has no SERIAL entry to set.
    int PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path, const std::string* serial_template);
    // The same from the contents of a cfg file and the conf page's first 96 bytes, whose
    // flags and version set the string limits (fewer bytes: the rest count as zero). Reads
    // no file; the cfg entries read and the encoded list are the text's afterwards. A
    // serial template given replaces the text's SERIAL as above.
    int PGParam_Encode_Text(const std::string& cfg_text, const std::vector<uint8_t>& fwsig_prefix, uint8_t* buf,
                            const uint32_t* length, const std::string* serial_template = nullptr);
    // Rebuilds the decoded list from a page of length bytes; fwsig is the conf page's first
    // 96 bytes (null: all zero), whose flags and version set the string limits. Stops at a
    // zero tag, an unknown or repeated tag or a truncated entry. 0, or -1 for a missing
    // page or a negative length.
    int PGParam_Decode_Buf(const uint8_t* page, int32_t length, const uint8_t* fwsig, void* unused = nullptr);

    // Changes of the cfg nodes read by PGParam_Read, by tag. 0, or -2 when the tag has no
    // row or the node refuses the change.
    int PGParam_SetNumber(int tag, int32_t value);
    int PGParam_SetString(int tag, const std::string& text);
    // Writes the cfg nodes back to a file (the result of Write_CfgFile).
    int PGParam_Write(const std::string& cfg_path);

    // Look-ups on the encoded list by tag.
    // PG_INT: the low 32 bits of the value; PG_BLOCK: its first four bytes, little-endian.
    bool PGParam_GetInt(int tag, uint32_t* value) const;
    std::string PGParam_GetText(int tag) const;                         // "n/a" when absent
    bool PGParam_GetBytes(int tag, std::vector<uint8_t>* bytes) const;  // the payload (raw)
    std::string PGParam_GetKey(int tag) const;                          // empty when the tag has no row

    // Advances the serial record by step and stores its template as the file's SERIAL
    // value. 0; -1 when the file cannot be read; -2 when SERIAL cannot be set; -3 when the
    // record cannot advance (a step below 1), so that no device gets the last number
    // again; otherwise the result of Write_CfgFile. One serial step at a time in the whole
    // process.
    int serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step);
    // Sets the string limits from the firmware image's header (zeros when the image cannot
    // be read, which is logged).
    void apply_pg_patch(const std::string& fw_path);
    // The first 96 bytes of a firmware image; when it cannot be read (logged), zeros
    // where no byte could be read.
    static std::vector<uint8_t> fwsig_prefix_of(const std::string& fw_path);
    // Sets the string limits from a fwsig prefix of 96 bytes.
    void pg_size_adjust(const uint8_t* fwsig_prefix);

    const std::vector<PGRow>& pg_rows() const { return rows_; }
    const PGRow* pg_row(int tag) const;
    const std::vector<PGParam>& encoded_params() const { return encoded_; }
    const std::vector<PGParam>& decoded_params() const { return decoded_; }

    // The display text of a payload of the given kind (see PGParam::text).
    static std::string param_text(int kind, int size, const uint8_t* payload, size_t length);
    // Whether a kind's text is shown in quotes (the strings).
    static bool text_is_quoted(int kind);
    // The entry of a record as the page carries it: tag, the kind's header, payload.
    static std::vector<uint8_t> entry_bytes(const PGParam& param);

private:
    PGRow* row(int tag);
    void encode_rows();

    std::vector<PGRow> rows_;
    std::vector<PGParam> encoded_;
    std::vector<PGParam> decoded_;
    int option_ = 1;
};
