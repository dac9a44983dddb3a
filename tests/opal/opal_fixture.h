// A simulated bridge with a simulated Opal drive behind it, an opened handle, captured
// log lines and standard output, and helpers for image files and the request sequence.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "../bridge/sim_fixture.h"
#include "protocol/protocol.h"
#include "opal/opalsed.h"
#include "sptiusb_p.h"
#include "sim/opal_drive.h"
#include "testutil.h"

namespace opaltest {

using testutil::LogCapture;

// The drive's MSID in every test: distinctive, so that a leak into a log or an output
// is found by a plain search.
inline const std::string kMsid = "MSID-7Q4KX2D9WB3ZL8RT5NPC6VJHG2Y";

// Vendor commands other than Opal requests, as (opcode << 8 | sub-command).
constexpr int kMaxBufSize = VND_READ << 8 | SUB_MAX_BUFSIZE;

// Text for a failure message, with the MSID blotted out: a failing test prints it, and
// the MSID is printed nowhere.
inline std::string redacted(std::string text)
{
    for (size_t at = text.find(kMsid); at != std::string::npos; at = text.find(kMsid, at))
        text.replace(at, kMsid.size(), "<MSID>");
    return text;
}
inline std::string redacted(const std::vector<std::string>& lines)
{
    std::string all;
    for (const std::string& line : lines)
        all += line;
    return redacted(all);
}

// A byte pattern that differs from chunk to chunk, so misplaced payloads show.
inline std::vector<uint8_t> pattern(size_t size, uint32_t seed)
{
    std::vector<uint8_t> out(size);
    uint32_t x = seed * 2654435761u + 1;
    for (size_t i = 0; i < size; ++i) {
        x = x * 1103515245u + 12345u;
        out[i] = static_cast<uint8_t>(x >> 24);
    }
    return out;
}

inline sim::OpalConfig default_drive_config()
{
    sim::OpalConfig c;
    c.msid = kMsid;
    c.mbr_size = 4u << 20;
    return c;
}

class OpalTest : public simtest::SimBridgeTest {
protected:
    void SetUp() override
    {
        simtest::SimBridgeTest::SetUp();
        stdout_ = std::make_unique<testutil::StreamCapture>();
        sim::OpalConfig c = default_drive_config();
        configure_drive(c);
        plug_drive(c);
        scratch = std::make_unique<testutil::TempDir>("bridgemp-opal");
    }

    void TearDown() override
    {
        stdout_.reset();
        scratch.reset();
        simtest::SimBridgeTest::TearDown();
    }

    // Changes the drive the test starts with.
    virtual void configure_drive(sim::OpalConfig& /*config*/) {}

    // Puts a fresh drive of this configuration behind the bridge.
    void plug_drive(const sim::OpalConfig& c)
    {
        drive = std::make_shared<sim::OpalDrive>(c);
        sim::attach_opal_drive(*bridge, drive);
    }

    // Standard output so far (the capture goes on).
    std::string take_stdout()
    {
        out_ += stdout_->take();
        stdout_ = std::make_unique<testutil::StreamCapture>();
        return out_;
    }

    // The Opal function codes of the requests the bridge received, in order; other
    // vendor commands as simtest::vendor_code(opcode, sub-command), the quirk probe left out.
    std::vector<int> requests() const
    {
        std::vector<int> out;
        for (const sim::TranscriptEntry& e : bridge->transcript()) {
            if (!e.is_vendor() || e.sub() == SUB_QUIRKS)
                continue;
            const bool opal = (e.opcode() == VND_READ && e.sub() == SUB_SECURITY_RECV) ||
                              (e.opcode() == VND_WRITE && e.sub() == SUB_SECURITY_SEND);
            out.push_back(opal ? e.qualifier() : simtest::vendor_code(e.opcode(), e.sub()));
        }
        return out;
    }
    size_t requests_of(int function) const
    {
        size_t n = 0;
        for (int r : requests())
            n += r == function;
        return n;
    }

    // An image file of these bytes in the test's folder.
    std::string image_file(const std::vector<uint8_t>& bytes, const std::string& name = "mbr.img")
    {
        const std::string path = scratch->file(name);
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    // Restarts the bridge (the drive goes through a power cycle) and opens it again.
    void restart_bridge()
    {
        uint8_t kind = 0;
        SptiUsb_p p;
        p.write_flash(dev, vnd_cmd(SUB_RESTART), 1, &kind, VND_TIMEOUT_S, nullptr);
        ASSERT_EQ(reopen(), 0);
    }

    // True when no log line and no standard output so far holds the MSID. Standard
    // error carries the log lines (the logger's debugger channel writes each line the
    // sink receives), so the log lines stand for it; it is not captured, so that a
    // sanitizer's report always reaches the test's output.
    void expect_msid_nowhere()
    {
        for (const std::string& line : log_lines())
            EXPECT_EQ(line.find(kMsid), std::string::npos) << "a log line holds the MSID";
        EXPECT_EQ(take_stdout().find(kMsid), std::string::npos) << "standard output holds the MSID";
    }

    std::shared_ptr<sim::OpalDrive> drive;
    std::unique_ptr<testutil::TempDir> scratch;

private:
    std::unique_ptr<testutil::StreamCapture> stdout_;
    std::string out_;
};

}  // namespace opaltest
