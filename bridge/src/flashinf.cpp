#include "bridge/flashinf.h"

#include <cstring>
#include <string>

#include "bridge/logger.h"
#include "bridge/report.h"
#include "pg_p.h"

FLASH_INF::Codec::Codec() : p_(new PG_p) {}

FLASH_INF::Codec::Codec(const Codec& other) : p_(new PG_p(*other.p_)) {}

FLASH_INF::Codec::~Codec() { delete p_; }

FLASH_INF::Codec& FLASH_INF::Codec::operator=(const Codec& other)
{
    if (this != &other)
        *p_ = *other.p_;
    return *this;
}

void FLASH_INF::reset()
{
    dev_name.clear();
    boot_mode = "n/a";
    pkg_type = "n/a";
    ic_model = "n/a";
    fw_ver = "n/a";
    fw_date = "n/a";
    drive_letter = "n/a";
    uuid = "n/a";
    usb_speed = "n/a";
    force_usb2 = "n/a";
}

BRIDGEMP_LOG_SOURCE(kDecodeBufFlashInfSource, "FLASH_INF::Decode_Buf_FlashInf");
int FLASH_INF::Decode_Buf_FlashInf(const uint8_t* page, int32_t length, const uint8_t* prefix, int32_t prefix_length)
{
    params.clear();
    for (const PGRow& r : d_func()->pg_rows()) {
        PGParam placeholder;
        placeholder.tag = r.tag;
        placeholder.key = r.key;
        placeholder.size = r.size;
        placeholder.kind = r.kind;
        placeholder.text = "n/a";
        params.push_back(std::move(placeholder));
    }

    // The size adjustment reads a full 96-byte prefix; a shorter one is padded with zeros.
    uint8_t sig[FWSIG_PREFIX_SIZE] = {};
    if (prefix && prefix_length > 0)
        std::memcpy(sig, prefix,
                    prefix_length < static_cast<int32_t>(sizeof(sig)) ? static_cast<size_t>(prefix_length)
                                                                      : sizeof(sig));

    const int result = d_func()->PGParam_Decode_Buf(page, length, sig, nullptr);
    if (result != 0) {
        LOG_AT(LOG_CRITICAL, kDecodeBufFlashInfSource, "PGParam_Decode_Buf fail code=%d", result);
        return -1;
    }
    for (PGParam& param : params) {
        for (const PGParam& decoded : d_func()->decoded_params()) {
            if (decoded.tag == param.tag) {
                param = decoded;
                break;
            }
        }
    }
    return 0;
}

std::string FLASH_INF::get_param_text(int tag) const
{
    for (const PGParam& param : params) {
        if (param.tag == tag)
            return param.text;
    }
    return "n/a";
}

void FLASH_INF::build_print_lines()
{
    print_lines.clear();
    for (const PGParam& param : params) {
        if (PG_p::text_is_quoted(param.kind))
            print_lines.push_back(param.key + " : \"" + param.text + "\"");
        else
            print_lines.push_back(param.key + " : " + param.text);
    }
}

void FLASH_INF::Print_FlashInf()
{
    build_print_lines();
    std::string text = "\n\nPrint FlashInf :\n\n";
    for (const std::string& line : print_lines)
        text += line + "\n";
    report_text(text);
}
