// The pass-through request blocks, the adapter descriptor and opening drive paths; and a
// command of the bridge's transport carried through the backend.
#include "fake_win32.h"
#include "spt.h"
#include "windows_backend.h"

#include "bridge/dhandle.h"
#include "bridge/spti.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

using fakewin::Device;
using fakewin::FakeSystem;
using platform::win::BufferedLayout;
using platform::win::DirectLayout;

const wchar_t kDrive[] = L"\\\\.\\PHYSICALDRIVE3";

TEST(WindowsRequestBlock, BufferedFormOfAnInquiry)
{
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36];
    std::memset(data, 0xAB, sizeof data);
    platform::ScsiCommand command{cdb, 6, platform::kDataIn, data, 36, 5, false};
    platform::win::SptRequest request;
    ASSERT_EQ(platform::win::pack_request(command, &request), 0u);

    EXPECT_FALSE(request.direct);
    EXPECT_EQ(request.code, static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH));
    EXPECT_EQ(request.size, BufferedLayout::buffered_size);
    // Record, sense and the data moved.
    EXPECT_EQ(request.in_size, BufferedLayout::data_offset + 36);
    EXPECT_EQ(request.out_size, request.in_size);
    const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH*>(request.bytes());
    EXPECT_EQ(spt->Length, sizeof(SCSI_PASS_THROUGH));
    EXPECT_EQ(spt->PathId, 0);
    EXPECT_EQ(spt->TargetId, 1);
    EXPECT_EQ(spt->Lun, 0);
    EXPECT_EQ(spt->CdbLength, 6);
    EXPECT_EQ(spt->SenseInfoLength, 32);
    EXPECT_EQ(spt->DataIn, 1);
    EXPECT_EQ(spt->DataTransferLength, 36u);
    EXPECT_EQ(spt->TimeOutValue, 5u);
    EXPECT_EQ(spt->DataBufferOffset, BufferedLayout::data_offset);
    EXPECT_EQ(spt->SenseInfoOffset, BufferedLayout::sense_offset);
    EXPECT_EQ(std::memcmp(spt->Cdb, cdb, 6), 0);
    for (size_t i = 6; i < 16; ++i)
        EXPECT_EQ(spt->Cdb[i], 0) << i;
    // The caller's bytes are copied in for both directions; the sense area starts clean.
    EXPECT_EQ(request.bytes()[BufferedLayout::data_offset], 0xAB);
    for (size_t i = 0; i < 32; ++i)
        EXPECT_EQ(request.bytes()[BufferedLayout::sense_offset + i], 0);

    // This build's offsets: after the 8-byte aligned record.
    EXPECT_EQ(BufferedLayout::sense_offset, sizeof(void*) == 8 ? 56u : 48u);
    EXPECT_EQ(BufferedLayout::data_offset, sizeof(void*) == 8 ? 88u : 80u);
}

TEST(WindowsRequestBlock, ShortDataOutIsPaddedToTheTransferLength)
{
    const uint8_t cdb[16] = {0xE3, 0x10};
    uint8_t block[16] = {1, 2, 3, 4, 5, 6, 7};  // the transport's bounce block: 7 bytes, zero after
    platform::ScsiCommand command{cdb, 16, platform::kDataOut, block, 16, 10, false};
    platform::win::SptRequest request;
    ASSERT_EQ(platform::win::pack_request(command, &request), 0u);
    EXPECT_EQ(request.in_size, BufferedLayout::data_offset + 16);
    const uint8_t* data = request.bytes() + BufferedLayout::data_offset;
    for (size_t i = 0; i < 16; ++i)
        EXPECT_EQ(data[i], i < 7 ? i + 1 : 0) << i;
    EXPECT_EQ(reinterpret_cast<const SCSI_PASS_THROUGH*>(request.bytes())->DataIn, 0);
}

TEST(WindowsRequestBlock, DirectFormPointsAtTheCallersBuffer)
{
    const uint8_t cdb[16] = {0xE3, 0x01};
    std::vector<uint8_t> data(8192, 0x5A);
    platform::ScsiCommand command{cdb, 16, platform::kDataOut, data.data(), 8192, 30, true};
    platform::win::SptRequest request;
    ASSERT_EQ(platform::win::pack_request(command, &request), 0u);
    EXPECT_TRUE(request.direct);
    EXPECT_EQ(request.code, static_cast<DWORD>(IOCTL_SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(request.size, DirectLayout::direct_size);
    EXPECT_EQ(request.in_size, DirectLayout::direct_size);
    EXPECT_EQ(request.out_size, DirectLayout::direct_size);
    EXPECT_EQ(DirectLayout::direct_size, sizeof(void*) == 8 ? 88u : 80u);
    const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH_DIRECT*>(request.bytes());
    EXPECT_EQ(spt->Length, sizeof(SCSI_PASS_THROUGH_DIRECT));
    EXPECT_EQ(spt->DataBuffer, data.data());
    EXPECT_EQ(spt->DataTransferLength, 8192u);
    EXPECT_EQ(spt->SenseInfoOffset, DirectLayout::sense_offset);
    EXPECT_EQ(spt->TimeOutValue, 30u);

    // More than the block holds goes direct even when the buffered form is asked for.
    command.direct = false;
    ASSERT_EQ(platform::win::pack_request(command, &request), 0u);
    EXPECT_TRUE(request.direct);
}

TEST(WindowsRequestBlock, MalformedCommandsAreRefused)
{
    const uint8_t cdb[16] = {};
    platform::win::SptRequest request;
    EXPECT_EQ(platform::win::pack_request({cdb, 5, platform::kNoData, nullptr, 0, 1, false}, &request),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(platform::win::pack_request({cdb, 17, platform::kNoData, nullptr, 0, 1, false}, &request),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(platform::win::pack_request({cdb, 6, platform::kDataIn, nullptr, 4, 1, false}, &request),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(platform::win::pack_request({cdb, 6, 3, nullptr, 0, 1, false}, &request),
              platform::kErrorInvalidParameter);
}

// A disk whose pass-through answers come from a script.
struct Disk {
    FakeSystem fake;
    std::vector<std::vector<uint8_t>> blocks;  // every request block as sent
    DWORD fail_with = 0;

    Disk()
    {
        Device d;
        d.kind = Device::Kind::kStorage;
        d.device_number = 3;
        d.adapter.Version = d.adapter.Size = sizeof(STORAGE_ADAPTER_DESCRIPTOR);
        d.adapter.AlignmentMask = 3;
        d.adapter.CommandQueueing = TRUE;
        d.adapter.SrbType = 0;
        d.scsi = [this](DWORD code, uint8_t* block, DWORD size) -> DWORD {
            blocks.emplace_back(block, block + size);
            // Check condition with sense; data in: bytes 0x11, 0x22, ...
            if (code == IOCTL_SCSI_PASS_THROUGH) {
                auto* spt = reinterpret_cast<SCSI_PASS_THROUGH*>(block);
                for (ULONG i = 0; i < spt->DataTransferLength; ++i)
                    block[spt->DataBufferOffset + i] = static_cast<uint8_t>(0x11 * (i + 1));
                spt->ScsiStatus = 2;
                block[spt->SenseInfoOffset] = 0x70;
                block[spt->SenseInfoOffset + 2] = 0x05;
                spt->SenseInfoLength = 18;
            } else {
                auto* spt = reinterpret_cast<SCSI_PASS_THROUGH_DIRECT*>(block);
                std::memset(spt->DataBuffer, 0x77, spt->DataTransferLength);
                spt->ScsiStatus = 0;
            }
            return fail_with;
        };
        fake.add_device(kDrive, d);
    }
};

TEST(WindowsTransport, OpensDrivePathsAndCarriesCommands)
{
    Disk disk;
    platform::WindowsOptions options;
    options.api = disk.fake.api();
    platform::WindowsBackend backend(options);

    platform::Handle h = platform::kInvalidHandle;
    ASSERT_EQ(backend.open_device("\\\\.\\PHYSICALDRIVE3", &h), 0u);
    EXPECT_GT(h, 0);
    ASSERT_EQ(disk.fake.opens.size(), 1u);
    EXPECT_EQ(disk.fake.opens[0].access, static_cast<DWORD>(GENERIC_READ | GENERIC_WRITE));
    EXPECT_EQ(disk.fake.opens[0].share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(disk.fake.opens[0].disposition, static_cast<DWORD>(OPEN_EXISTING));

    // Adapter descriptor: the standard query for the adapter property, 32 bytes back.
    platform::AdapterProperties props;
    ASSERT_EQ(backend.adapter_properties(h, &props), 0u);
    EXPECT_EQ(props.alignment_mask, 3u);
    EXPECT_TRUE(props.command_queueing);
    EXPECT_EQ(props.srb_type, 0);
    const auto query = disk.fake.requests_of(IOCTL_STORAGE_QUERY_PROPERTY);
    ASSERT_EQ(query.size(), 1u);
    EXPECT_EQ(query[0].out_size, 32u);
    STORAGE_PROPERTY_QUERY q;
    std::memcpy(&q, query[0].in.data(), sizeof q);
    EXPECT_EQ(q.PropertyId, StorageAdapterProperty);
    EXPECT_EQ(q.QueryType, PropertyStandardQuery);

    // Buffered: status, sense and data come back.
    const uint8_t cdb[6] = {0x12, 0, 0, 0, 36, 0};
    uint8_t data[36] = {};
    platform::ScsiOutcome outcome;
    ASSERT_EQ(backend.execute_scsi(h, {cdb, 6, platform::kDataIn, data, 36, 5, false}, &outcome), 0u);
    EXPECT_EQ(outcome.status, 2);
    EXPECT_EQ(outcome.sense[0], 0x70);
    EXPECT_EQ(outcome.sense[2], 0x05);
    EXPECT_EQ(outcome.sense_length, 18);
    EXPECT_EQ(outcome.transferred, 36u);
    EXPECT_EQ(data[0], 0x11);
    EXPECT_EQ(data[2], 0x33);

    // A failed request reports the system's error, and the data area still comes back.
    disk.fail_with = ERROR_IO_DEVICE;
    std::memset(data, 0, sizeof data);
    EXPECT_EQ(backend.execute_scsi(h, {cdb, 6, platform::kDataIn, data, 36, 5, false}, &outcome),
              static_cast<uint32_t>(ERROR_IO_DEVICE));
    EXPECT_EQ(data[1], 0x22);

    // Direct: the caller's buffer itself.
    disk.fail_with = 0;
    std::vector<uint8_t> big(65536, 0);
    const uint8_t read16[16] = {0xE2, 0x01};
    ASSERT_EQ(backend.execute_scsi(h, {read16, 16, platform::kDataIn, big.data(), 65536, 30, true}, &outcome), 0u);
    EXPECT_EQ(outcome.status, 0);
    EXPECT_EQ(big[65535], 0x77);
    EXPECT_EQ(disk.fake.requests_of(IOCTL_SCSI_PASS_THROUGH_DIRECT).back().in_size, DirectLayout::direct_size);

    EXPECT_EQ(backend.close_device(h), 0u);
    EXPECT_EQ(disk.fake.open_handles(), 0);
    EXPECT_EQ(backend.close_device(h), static_cast<uint32_t>(ERROR_INVALID_HANDLE));
    EXPECT_EQ(
        backend.execute_scsi(platform::kInvalidHandle, {cdb, 6, platform::kNoData, nullptr, 0, 5, false}, &outcome),
        platform::kErrorInvalidHandle);
    EXPECT_EQ(backend.open_device("\\\\.\\PHYSICALDRIVE9", &h), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(h, platform::kInvalidHandle);
}

// A buffered request carries the data in the request block: the caller's data is copied
// in for both directions, but only data in comes back; a data-out buffer stays as it was
// whatever the system leaves in the block's data area.
TEST(WindowsTransport, BufferedDataOutIsNeverCopiedBack)
{
    Disk disk;  // writes 0x11, 0x22, ... into the data area of every buffered request
    platform::WindowsOptions options;
    options.api = disk.fake.api();
    platform::WindowsBackend backend(options);
    platform::Handle h = platform::kInvalidHandle;
    ASSERT_EQ(backend.open_device("\\\\.\\PHYSICALDRIVE3", &h), 0u);

    const uint8_t write16[16] = {0xE3, 0x00, 0x00, 0x00, 0x23};
    const std::vector<uint8_t> payload(12, 0x5A);
    std::vector<uint8_t> out = payload;
    platform::ScsiOutcome outcome;
    ASSERT_EQ(backend.execute_scsi(h, {write16, 16, platform::kDataOut, out.data(), 12, 10, false}, &outcome), 0u);
    const auto requests = disk.fake.requests_of(IOCTL_SCSI_PASS_THROUGH);
    ASSERT_EQ(requests.size(), 1u);
    const uint8_t* sent = requests[0].in.data() + BufferedLayout::data_offset;
    EXPECT_EQ(std::vector<uint8_t>(sent, sent + 12), payload);  // the data went out
    EXPECT_EQ(out, payload);  // and the bytes the system left in its place did not come back

    // Data in still lands in the caller's buffer.
    const uint8_t read16[16] = {0xE2, 0x00, 0x00, 0x00, 0x92};
    std::vector<uint8_t> in(12, 0);
    ASSERT_EQ(backend.execute_scsi(h, {read16, 16, platform::kDataIn, in.data(), 12, 10, false}, &outcome), 0u);
    EXPECT_EQ(in[0], 0x11);
    EXPECT_EQ(in[11], static_cast<uint8_t>(0x11 * 12));
    EXPECT_EQ(backend.close_device(h), 0u);
}

// The bridge library's transport over the Windows backend: the form follows the length
// (4095 buffered, 4096 direct), and the request carries the command block.
TEST(WindowsTransport, TheBridgeTransportChoosesTheFormByLength)
{
    Disk disk;
    disk.fake.device(kDrive)->adapter.AlignmentMask = 0;
    disk.fake.device(kDrive)->scsi = [&disk](DWORD, uint8_t* block, DWORD size) -> DWORD {
        disk.blocks.emplace_back(block, block + size);
        return 0;
    };
    platform::WindowsOptions options;
    options.api = disk.fake.api();
    platform::WindowsBackend backend(options);
    platform::set_backend(&backend);
    testutil::LogCapture log;

    dHandle handle;
    ASSERT_EQ(handle.open("\\\\.\\PHYSICALDRIVE3"), 0);
    uint8_t block[SPTI_COMMAND_BLOCK_SIZE] = {16, 0xE2, 0x05};
    std::vector<uint8_t> data(4096);
    EXPECT_EQ(scsi_pass_through(handle, block, data.data(), 4095, SPTI_DATA_IN, 10, 0, nullptr), 0);
    EXPECT_EQ(scsi_pass_through(handle, block, data.data(), 4096, SPTI_DATA_IN, 10, 0, nullptr), 0);
    EXPECT_EQ(handle.close(), 0);
    platform::set_backend(nullptr);

    const auto buffered = disk.fake.requests_of(IOCTL_SCSI_PASS_THROUGH);
    const auto direct = disk.fake.requests_of(IOCTL_SCSI_PASS_THROUGH_DIRECT);
    ASSERT_EQ(buffered.size(), 1u);
    ASSERT_EQ(direct.size(), 1u);
    EXPECT_EQ(buffered[0].in_size, BufferedLayout::data_offset + 4095);
    const auto* spt = reinterpret_cast<const SCSI_PASS_THROUGH*>(buffered[0].in.data());
    EXPECT_EQ(spt->CdbLength, 16);
    EXPECT_EQ(spt->Cdb[0], 0xE2);
    EXPECT_EQ(spt->Cdb[1], 0x05);
    EXPECT_EQ(spt->DataTransferLength, 4095u);
    EXPECT_EQ(direct[0].in_size, DirectLayout::direct_size);
    EXPECT_TRUE(log.lines().empty());
}

}  // namespace
