// Drive letters, volume facts and what a disk holds of the system.
#include "volume_station.h"

#include <gtest/gtest.h>

namespace {

using fakewin::VolumeStation;

TEST(WindowsVolumes, TheLetterOfADisksVolumeSkipsWhatCannotBeAsked)
{
    VolumeStation s;
    s.add_bridge_volume(L"exFAT", L"PROD");
    platform::WindowsBackend backend(s.options());

    std::string letter = "stale";
    // The volumes before it cannot be opened or asked: passed over, not the end.
    ASSERT_EQ(backend.find_volume("\\\\.\\PHYSICALDRIVE3", &letter), 0u);
    // Its folder mount comes first; the letter is what counts.
    EXPECT_EQ(letter, "E:");
    ASSERT_EQ(backend.find_volume("\\\\.\\CDROM1", &letter), 0u);
    EXPECT_EQ(letter, "F:");

    struct Case {
        const char* path;
    } none[] = {{"\\\\.\\PHYSICALDRIVE4"}, {"\\\\.\\PHYSICALDRIVE1"}, {"\\\\.\\CDROM3"}, {"E:"}, {""}};
    for (const Case& c : none) {
        letter = "stale";
        EXPECT_EQ(backend.find_volume(c.path, &letter), platform::kErrorFileNotFound) << c.path;
        EXPECT_EQ(letter, "") << c.path;
    }
    EXPECT_EQ(s.fake.open_handles(), 0);
    EXPECT_EQ(s.fake.open_lists(), 0);
}

TEST(WindowsVolumes, FactsOfAVolume)
{
    VolumeStation s;
    s.add_bridge_volume(L"exFAT", L"PROD");
    platform::WindowsBackend backend(s.options());

    platform::VolumeInfo info;
    ASSERT_EQ(backend.volume_info("E:", &info), 0u);
    EXPECT_EQ(info.label, "PROD");
    EXPECT_EQ(info.file_system, "exFAT");
    EXPECT_EQ(info.partition_style, "GPT");
    EXPECT_FALSE(info.read_only);
    // The partition style through the volume's device, with the query rights only.
    ASSERT_FALSE(s.fake.opens.empty());
    EXPECT_EQ(s.fake.opens.back().path, L"\\\\.\\E:");
    EXPECT_EQ(s.fake.opens.back().access, 0x1000A0u);
    EXPECT_EQ(s.fake.opens.back().share, static_cast<DWORD>(FILE_SHARE_READ | FILE_SHARE_WRITE));
    EXPECT_EQ(s.fake.requests_of(IOCTL_DISK_GET_PARTITION_INFO_EX).back().out_size, 144u);

    ASSERT_EQ(backend.volume_info("F:\\", &info), 0u);
    EXPECT_EQ(info.label, "PRELOAD");
    EXPECT_TRUE(info.read_only);
    EXPECT_EQ(info.partition_style, "");  // its device does not tell

    // Only drive letters are volumes here.
    for (const char* bad : {"", "E", "EE:", "E:\\data", "\\\\.\\E:", "1:", "C:\\Windows"})
        EXPECT_EQ(backend.volume_info(bad, &info), platform::kErrorInvalidParameter) << bad;
    EXPECT_EQ(backend.volume_info("Q:", &info), static_cast<uint32_t>(ERROR_PATH_NOT_FOUND));
}

TEST(WindowsVolumes, WhatADiskHoldsOfTheSystem)
{
    VolumeStation s;
    platform::WindowsBackend backend(s.options());

    platform::DiskUsage usage;
    ASSERT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE3", &usage), 0u);
    EXPECT_TRUE(usage.whole_disk);
    EXPECT_FALSE(usage.holds_system);
    // The disk of the Windows folder's volume, and disk 0.
    ASSERT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE2", &usage), 0u);
    EXPECT_TRUE(usage.holds_system);
    ASSERT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE0", &usage), 0u);
    EXPECT_TRUE(usage.holds_system);
    ASSERT_EQ(backend.disk_usage("\\\\.\\CDROM1", &usage), 0u);
    EXPECT_FALSE(usage.whole_disk);
    EXPECT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE7", &usage), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    EXPECT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE-3", &usage), platform::kErrorFileNotFound);
    EXPECT_EQ(backend.disk_usage("E:", &usage), platform::kErrorFileNotFound);

    // A system that does not say where it lives leaves no disk free to format.
    s.fake.windows_folder.clear();
    ASSERT_EQ(backend.disk_usage("\\\\.\\PHYSICALDRIVE3", &usage), 0u);
    EXPECT_TRUE(usage.holds_system);
}

}  // namespace
