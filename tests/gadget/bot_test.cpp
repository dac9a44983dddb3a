// Bulk-Only Transport: command and status wrappers and the plan of the data phase for
// each pairing of host expectation and device intent.
#include <gtest/gtest.h>

#include "sim/bot.h"

namespace {

using sim::bot::Cbw;
using sim::bot::CbwCheck;
using sim::bot::Dir;

// A wrapper that parse_cbw accepts, the common start of both wrapper tests. The command block has
// its first and last bytes set, so a copy that stops short of the ten bytes is noticed.
std::array<uint8_t, sim::bot::kCbwLength> valid_cbw()
{
    Cbw c;
    c.tag = 0xA1B2C3D4;
    c.transfer_length = 0x200;
    c.dir = Dir::In;
    c.lun = 1;
    c.cb_length = 10;
    c.cb[0] = 0x28;
    c.cb[9] = 0x77;
    return sim::bot::make_cbw(c);
}

TEST(BotWrappers, CbwReadsBackWhatWasMadeAndCswHasItsLayout)
{
    const auto bytes = valid_cbw();
    EXPECT_EQ(bytes[0], 'U');
    EXPECT_EQ(bytes[3], 'C');
    Cbw c;
    // The third argument is the highest LUN accepted, so LUN 1 here sits right at the limit.
    ASSERT_EQ(sim::bot::parse_cbw(bytes.data(), bytes.size(), 1, &c), CbwCheck::kOk);
    EXPECT_EQ(c.tag, 0xA1B2C3D4u);
    EXPECT_EQ(c.transfer_length, 0x200u);
    EXPECT_EQ(c.dir, Dir::In);
    EXPECT_EQ(c.lun, 1);
    EXPECT_EQ(c.cb_length, 10);
    EXPECT_EQ(c.cb[0], 0x28);
    EXPECT_EQ(c.cb[9], 0x77);

    // Tag and residue are stored with the low byte first: 0x01020304 becomes 4, 3, 2, 1. The
    // status is the last of the 13 bytes.
    const auto csw = sim::bot::make_csw(0x01020304, 0x10, sim::bot::kFailed);
    const std::array<uint8_t, 13> expected = {'U', 'S', 'B', 'S', 4, 3, 2, 1, 0x10, 0, 0, 0, 1};
    EXPECT_EQ(csw, expected);

    // A zero-length transfer has no data direction, whatever the flag says.
    auto zero = bytes;
    // The length 0x200 is stored low byte first from byte 8 as 00 02 00 00, so clearing two bytes
    // makes it zero while the direction flag in byte 12 still says In.
    zero[8] = zero[9] = 0;
    ASSERT_EQ(sim::bot::parse_cbw(zero.data(), zero.size(), 1, &c), CbwCheck::kOk);
    EXPECT_EQ(c.dir, Dir::None);
}

TEST(BotWrappers, CbwsThatAreNotValidOrNotMeaningfulAreRefused)
{
    struct Case {
        const char* what;
        size_t index;
        uint8_t value;
        size_t length;
        CbwCheck expected;
    };
    // Each row spoils one thing. The length rows write back the 'U' already there, so only the
    // size is wrong. 0x11 and 0x2A keep an acceptable LUN 1 and length 10 in their low bits, so
    // the refusal must come from the reserved bits.
    const Case cases[] = {
        {"short transfer", 0, 'U', 30, CbwCheck::kNotValid},
        {"long transfer", 0, 'U', 32, CbwCheck::kNotValid},
        {"bad signature", 3, 'X', 31, CbwCheck::kNotValid},
        {"reserved flag bit", 12, 0x81, 31, CbwCheck::kNotMeaningful},
        {"LUN above the highest", 13, 2, 31, CbwCheck::kNotMeaningful},
        {"reserved LUN bits", 13, 0x11, 31, CbwCheck::kNotMeaningful},
        {"no command block", 14, 0, 31, CbwCheck::kNotMeaningful},
        {"command block of 17", 14, 17, 31, CbwCheck::kNotMeaningful},
        {"reserved length bits", 14, 0x2A, 31, CbwCheck::kNotMeaningful},
    };
    for (const Case& k : cases) {
        // One byte longer than a wrapper, so the 32-byte case stays inside the array.
        std::array<uint8_t, 32> bytes{};
        const auto good = valid_cbw();
        std::copy(good.begin(), good.end(), bytes.begin());
        bytes[k.index] = k.value;
        Cbw c;
        // A marker value that shows whether a refused parse wrote to the output.
        c.tag = 99;
        EXPECT_EQ(sim::bot::parse_cbw(bytes.data(), k.length, 1, &c), k.expected) << k.what;
        EXPECT_EQ(c.tag, 99u) << k.what << ": a refused CBW leaves the output alone";
    }
    EXPECT_EQ(sim::bot::parse_cbw(nullptr, 31, 1, nullptr), CbwCheck::kNotValid);
}

// The thirteen cases of host expectation against device intent.
TEST(BotPlan, EveryPairingOfHostAndDeviceGetsItsDataAndStatusPhase)
{
    // In every row residue is host_length minus move, and receive is the full host_length when the
    // host sends and 0 otherwise, even if the device uses less. phase_error is the opposite of
    // execute, and stall_in is set when a host that reads gets fewer bytes than it expects.
    struct Case {
        const char* name;
        Dir host;
        uint32_t host_length;
        Dir device;
        uint32_t device_length;
        bool execute, stall_in, phase_error;
        uint32_t move, receive, residue;
    };
    // In the names H is the host and D the device, with n for no data, i for in and o for out; the
    // sign compares the lengths, and <> marks opposite directions. In case 5 the host expects 512
    // and the device has 36, so 36 move, 476 remain as residue and the in pipe stalls.
    const Case cases[] = {
        {"1 Hn=Dn", Dir::None, 0, Dir::None, 0, true, false, false, 0, 0, 0},
        {"2 Hn<Di", Dir::None, 0, Dir::In, 8, false, false, true, 0, 0, 0},
        {"3 Hn<Do", Dir::None, 0, Dir::Out, 8, false, false, true, 0, 0, 0},
        {"4 Hi>Dn", Dir::In, 512, Dir::None, 0, true, true, false, 0, 0, 512},
        {"5 Hi>Di", Dir::In, 512, Dir::In, 36, true, true, false, 36, 0, 476},
        {"6 Hi=Di", Dir::In, 512, Dir::In, 512, true, false, false, 512, 0, 0},
        {"7 Hi<Di", Dir::In, 512, Dir::In, 1024, false, true, true, 0, 0, 512},
        {"8 Hi<>Do", Dir::In, 512, Dir::Out, 512, false, true, true, 0, 0, 512},
        {"9 Ho>Dn", Dir::Out, 512, Dir::None, 0, true, false, false, 0, 512, 512},
        {"10 Ho<>Di", Dir::Out, 512, Dir::In, 512, false, false, true, 0, 512, 512},
        {"11 Ho>Do", Dir::Out, 1024, Dir::Out, 512, true, false, false, 512, 1024, 512},
        {"12 Ho=Do", Dir::Out, 1024, Dir::Out, 1024, true, false, false, 1024, 1024, 0},
        {"13 Ho<Do", Dir::Out, 512, Dir::Out, 1024, false, false, true, 0, 512, 512},
    };
    for (const Case& k : cases) {
        const sim::bot::Plan p = sim::bot::plan(k.host, k.host_length, {k.device, k.device_length});
        EXPECT_EQ(p.execute, k.execute) << k.name;
        EXPECT_EQ(p.stall_in, k.stall_in) << k.name;
        EXPECT_EQ(p.phase_error, k.phase_error) << k.name;
        EXPECT_EQ(p.move, k.move) << k.name;
        EXPECT_EQ(p.receive, k.receive) << k.name;
        EXPECT_EQ(p.residue, k.residue) << k.name;
    }
}

}  // namespace
