#include "sim/bot.h"

#include <algorithm>

#include "protocol/bytes.h"

namespace sim {
namespace bot {

CbwCheck parse_cbw(const uint8_t* bytes, size_t length, uint8_t max_lun, Cbw* cbw)
{
    if (!bytes || length != kCbwLength || load_le32(bytes) != kCbwSignature)
        return CbwCheck::kNotValid;
    const uint8_t flags = bytes[12];
    const uint8_t lun_byte = bytes[13];
    const uint8_t cb_byte = bytes[14];
    // Flags bits 0-6, the upper LUN bits and the upper length bits are reserved.
    if ((flags & 0x7F) || (lun_byte & 0xF0) || (cb_byte & 0xE0))
        return CbwCheck::kNotMeaningful;
    const uint8_t lun = lun_byte & 0x0F;
    const uint8_t cb_length = cb_byte & 0x1F;
    if (lun > max_lun || cb_length < 1 || cb_length > 16)
        return CbwCheck::kNotMeaningful;
    Cbw out;
    out.tag = load_le32(bytes + 4);
    out.transfer_length = load_le32(bytes + 8);
    out.dir = out.transfer_length == 0 ? Dir::None : (flags & 0x80) ? Dir::In : Dir::Out;
    out.lun = lun;
    out.cb_length = cb_length;
    std::copy_n(bytes + 15, 16, out.cb);
    *cbw = out;
    return CbwCheck::kOk;
}

std::array<uint8_t, kCbwLength> make_cbw(const Cbw& cbw)
{
    std::array<uint8_t, kCbwLength> b{};
    store_le32(b.data(), kCbwSignature);
    store_le32(b.data() + 4, cbw.tag);
    store_le32(b.data() + 8, cbw.transfer_length);
    b[12] = cbw.dir == Dir::In ? 0x80 : 0;
    b[13] = cbw.lun & 0x0F;
    b[14] = cbw.cb_length & 0x1F;
    std::copy_n(cbw.cb, 16, b.begin() + 15);
    return b;
}

std::array<uint8_t, kCswLength> make_csw(uint32_t tag, uint32_t residue, uint8_t status)
{
    std::array<uint8_t, kCswLength> b{};
    store_le32(b.data(), kCswSignature);
    store_le32(b.data() + 4, tag);
    store_le32(b.data() + 8, residue);
    b[12] = status;
    return b;
}

Plan plan(Dir host_dir, uint32_t host_length, Intent device)
{
    if (host_length == 0)
        host_dir = Dir::None;
    if (device.length == 0)
        device.dir = Dir::None;
    Plan p;
    switch (host_dir) {
    case Dir::None:
        // Hn: only Dn goes; a device that wants data has no way to move it.
        p.execute = device.dir == Dir::None;
        p.phase_error = !p.execute;
        return p;
    case Dir::In:
        if (device.dir == Dir::Out || device.length > host_length) {
            // Hi <> Do, Hi < Di: the host gets no data and the status says so.
            p.phase_error = true;
            p.stall_in = true;
            p.residue = host_length;
            return p;
        }
        // Hi > Dn, Hi > Di, Hi = Di.
        p.execute = true;
        p.move = device.dir == Dir::In ? device.length : 0;
        p.stall_in = p.move < host_length;
        p.residue = host_length - p.move;
        return p;
    case Dir::Out:
        // The device always takes what the host sends, so that the pipe stays in step;
        // it uses only what the command block asks for.
        p.receive = host_length;
        if (device.dir == Dir::In || device.length > host_length) {
            // Ho <> Di, Ho < Do.
            p.phase_error = true;
            p.residue = host_length;
            return p;
        }
        // Ho > Dn, Ho > Do, Ho = Do.
        p.execute = true;
        p.move = device.dir == Dir::Out ? device.length : 0;
        p.residue = host_length - p.move;
        return p;
    }
    return p;
}

}  // namespace bot
}  // namespace sim
