// USB mass storage Bulk-Only Transport: the 31-byte command block wrapper (CBW) the host
// sends, the 13-byte command status wrapper (CSW) the device answers, and the plan of the
// data and status phases for every pairing of what the host expects (in, out or no data,
// and how much) with what the device means to do. Pure functions on byte buffers; the
// front end that moves the bytes follows the plan.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

namespace sim {
namespace bot {

constexpr uint32_t kCbwSignature = 0x43425355;  // "USBC"
constexpr uint32_t kCswSignature = 0x53425355;  // "USBS"
constexpr size_t kCbwLength = 31;
constexpr size_t kCswLength = 13;

// Class-specific requests on the default pipe.
constexpr uint8_t kRequestGetMaxLun = 0xFE;
constexpr uint8_t kRequestReset = 0xFF;

enum class Dir : uint8_t { None, In, Out };

enum CswStatus : uint8_t { kPassed = 0, kFailed = 1, kPhaseError = 2 };

struct Cbw {
    uint32_t tag = 0;
    uint32_t transfer_length = 0;
    Dir dir = Dir::None;  // None when transfer_length is 0
    uint8_t lun = 0;
    uint8_t cb_length = 0;
    uint8_t cb[16] = {};
};

enum class CbwCheck {
    kOk,
    kNotValid,       // wrong size or signature: the device stalls both pipes until a reset
    kNotMeaningful,  // reserved bits, a LUN above the highest or a command block length
                     // out of 1..16: the same, the host must recover
};

// Reads a CBW as it came from the bulk-out pipe (length bytes).
CbwCheck parse_cbw(const uint8_t* bytes, size_t length, uint8_t max_lun, Cbw* cbw);

// A CBW for tests and host-side tools.
std::array<uint8_t, kCbwLength> make_cbw(const Cbw& cbw);

std::array<uint8_t, kCswLength> make_csw(uint32_t tag, uint32_t residue, uint8_t status);

// What the device means to do with a command: the direction and length its command
// block asks for.
struct Intent {
    Dir dir = Dir::None;
    uint32_t length = 0;
};

// The data and status phases for a host expectation (Hi, Ho, Hn with its length) and a
// device intent (Di, Do, Dn with its length).
struct Plan {
    bool execute = false;   // carry the command out; false on a phase error
    uint32_t move = 0;      // bytes to move: sent on bulk-in, or received and used on bulk-out
    uint32_t receive = 0;   // bulk-out: bytes to take from the host in all (move and beyond,
                            // which the device throws away)
    bool stall_in = false;  // after the data, stall bulk-in: the host expects more than
                            // the device sends
    bool phase_error = false;
    uint32_t residue = 0;  // the CSW's residue (before a failed command changes it)
};

Plan plan(Dir host_dir, uint32_t host_length, Intent device);

}  // namespace bot
}  // namespace sim
