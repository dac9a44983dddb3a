// FLASH_INF: everything the tool shows about one bridge. The device query fills it (identity
// and firmware texts, chip model, link speed, boot mode, options, volume facts) and decodes
// the bridge's parameter page into it; the device tree, the dump window and the result log
// read it. A value type: copies duplicate every list and string, and the record's own
// page codec (a PG_p with its copy of the parameter table and the decoded list), which it
// owns through a pointer so that its users never see the codec's header.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "bridge/pg.h"

class PG_p;

class FLASH_INF {
public:
    FLASH_INF() = default;
    FLASH_INF(const FLASH_INF&) = default;
    FLASH_INF& operator=(const FLASH_INF&) = default;
    virtual ~FLASH_INF() = default;

    // Empties dev_name and sets the other identity texts to "n/a"; lists and wide strings
    // stay as they are.
    void reset();
    // Rebuilds params from a parameter page (length bytes) and the conf page's fwsig prefix
    // (prefix_length bytes, normally 96; missing bytes count as zero). Parameters missing
    // from the page keep the text "n/a". 0, or -1 for a missing page or negative length.
    int Decode_Buf_FlashInf(const uint8_t* page, int32_t length, const uint8_t* prefix, int32_t prefix_length);
    // The text of the parameter with that tag, or "n/a".
    std::string get_param_text(int tag) const;
    // Rebuilds print_lines ("VID : 0x1234", "PRODUCT : \"QX5840\"") and reports them
    // (bridge/report.h).
    void Print_FlashInf();
    // Rebuilds print_lines only.
    void build_print_lines();

    std::vector<PGParam> params;
    std::vector<std::string> print_lines;
    std::string dev_name;
    std::string boot_mode;
    std::string pkg_type;
    std::string ic_model;
    std::string fw_ver;
    std::string fw_date;
    std::wstring part_style;
    std::wstring fs_name;
    std::wstring vol_label;
    std::string drive_letter;
    std::string uuid;
    std::string usb_speed;
    std::string force_usb2;

    // The record's page codec: its parameter table (string limits as the last decode set
    // them) and the decoded list.
    PG_p* d_func() { return d_ptr.get(); }
    const PG_p* d_func() const { return d_ptr.get(); }

private:
    // Owns one codec; a copy owns a duplicate of it.
    class Codec {
    public:
        Codec();
        Codec(const Codec& other);
        Codec& operator=(const Codec& other);
        ~Codec();
        PG_p* get() const { return p_; }

    private:
        PG_p* p_;
    };
    Codec d_ptr;
};
