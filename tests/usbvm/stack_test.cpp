// The Linux backend on a real USB bus: the kernel's own mass-storage function (a USB
// disk that is no bridge, backed by /run/usbvm/foreign.img in the guest) seen through
// usb-storage, sd and sg. Runs inside the guest of scripts/usb-vm.sh --foreign.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "platform/native.h"
#include "platform/platform.h"

namespace {

constexpr const char* kForeignImage = "/run/usbvm/foreign.img";
constexpr uint32_t kForeignBlocks = 16u << 20 >> 9;  // usb-vm.sh makes a 16 MiB image

struct FoundUnit {
    std::string port_description;
    platform::StorageUnit unit;
};

void collect(const platform::UsbHub& hub, std::vector<FoundUnit>* out)
{
    for (const auto& port : hub.ports) {
        if (port.hub)
            collect(*port.hub, out);
        for (const auto& unit : port.units)
            out->push_back({port.description, unit});
    }
}

class ForeignDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        backend_ = platform::make_native_backend();
        ASSERT_TRUE(backend_);
        platform::UsbTopology topology;
        ASSERT_EQ(backend_->usb_topology(&topology), 0u);
        std::vector<FoundUnit> units;
        for (const auto& c : topology.controllers)
            for (const auto& h : c.root_hubs)
                collect(h, &units);
        for (const auto& u : units)
            if (u.port_description == "Foreign disk")
                found_.push_back(u);
        ASSERT_EQ(found_.size(), 1u) << "units on the bus: " << units.size();
        path_ = backend_->drive_path(found_[0].unit.device_type, found_[0].unit.device_number);
        ASSERT_EQ(backend_->open_device(path_, &handle_), 0u) << path_;
        opened_ = true;
    }
    void TearDown() override
    {
        if (opened_) {
            EXPECT_EQ(backend_->close_device(handle_), 0u);
        }
    }

    // One command; fails the test unless the transport carried it out with GOOD status.
    void run(std::vector<uint8_t> cdb, uint8_t direction, std::vector<uint8_t>* data)
    {
        platform::ScsiCommand c;
        c.cdb = cdb.data();
        c.cdb_length = static_cast<uint8_t>(cdb.size());
        c.direction = direction;
        c.data = data && !data->empty() ? data->data() : nullptr;
        c.length = data ? static_cast<uint32_t>(data->size()) : 0;
        c.timeout_s = 20;
        c.direct = true;
        platform::ScsiOutcome o;
        ASSERT_EQ(backend_->execute_scsi(handle_, c, &o), 0u);
        ASSERT_EQ(o.status, 0) << "sense key " << int(o.sense_length > 2 ? o.sense[2] & 0xF : -1);
        if (data) {
            EXPECT_EQ(o.transferred, data->size());
        }
    }

    std::unique_ptr<platform::Backend> backend_;
    std::vector<FoundUnit> found_;
    std::string path_;
    platform::Handle handle_{};
    bool opened_ = false;
};

TEST_F(ForeignDisk, IsOneDiskUnitWithTheKernelsIdentity)
{
    EXPECT_EQ(found_[0].unit.device_type, platform::kDeviceTypeDisk);
    EXPECT_EQ(path_.compare(0, 7, "/dev/sd"), 0) << path_;

    std::vector<uint8_t> inq(36);
    run({0x12, 0, 0, 0, 36, 0}, platform::kDataIn, &inq);
    EXPECT_EQ(inq[0] & 0x1F, 0);  // a disk
    EXPECT_EQ(std::string(inq.begin() + 8, inq.begin() + 16), "Linux   ");

    std::vector<uint8_t> cap(8);
    run({0x25, 0, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kDataIn, &cap);
    const uint32_t last = uint32_t(cap[0]) << 24 | uint32_t(cap[1]) << 16 | uint32_t(cap[2]) << 8 | cap[3];
    const uint32_t block = uint32_t(cap[4]) << 24 | uint32_t(cap[5]) << 16 | uint32_t(cap[6]) << 8 | cap[7];
    EXPECT_EQ(last + 1, kForeignBlocks);
    EXPECT_EQ(block, 512u);
}

// Bytes written through SG_IO reach the image behind the gadget, and read back the same.
TEST_F(ForeignDisk, WriteTenThroughSgIoReachesTheImageAndReadsBack)
{
    const uint32_t lba = 100, blocks = 64;  // 32 KiB, more than one bulk packet of any speed
    std::vector<uint8_t> out(blocks * 512);
    for (size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<uint8_t>(i * 7 + i / 512);
    run({0x2A, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}, platform::kDataOut, &out);
    run({0x35, 0, 0, 0, 0, 0, 0, 0, 0, 0}, platform::kNoData, nullptr);  // SYNCHRONIZE CACHE

    std::vector<uint8_t> in(out.size());
    run({0x28, 0, 0, 0, uint8_t(lba >> 8), uint8_t(lba), 0, 0, uint8_t(blocks), 0}, platform::kDataIn, &in);
    EXPECT_EQ(in, out);

    std::ifstream image(kForeignImage, std::ios::binary);
    ASSERT_TRUE(image.good());
    image.seekg(std::streamoff(lba) * 512);
    std::vector<uint8_t> stored(out.size());
    image.read(reinterpret_cast<char*>(stored.data()), std::streamsize(stored.size()));
    EXPECT_EQ(stored, out);
}

}  // namespace
