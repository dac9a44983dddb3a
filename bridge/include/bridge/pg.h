// The parameter page as the update engine uses it: build a page from a cfg file and
// advance the serial number kept in the file. Forwards to PG_p.
#pragma once

#include <cstdint>
#include <string>

class PG_p;
class SerialNumber;

class PG {
public:
    PG();
    virtual ~PG();
    PG(const PG&) = delete;
    PG& operator=(const PG&) = delete;

    // See PG_p::PGParam_Encode_Buf.
    int PGParam_Encode_Buf(const std::string& cfg_path, uint8_t* buf, const uint32_t* length,
                           const std::string& fw_path);
    // See PG_p::serial_write_inc.
    int serial_write_inc(const std::string& cfg_path, SerialNumber& serial, int32_t step);

    PG_p* d_func() { return d_ptr; }

private:
    PG_p* d_ptr;
};
