// A station's disks and volumes for the volume and format tests: the system on disk 2
// (its boot volume C:), a bridge's disk 3, a disk 4 mounted only in a folder, a CD-ROM 1,
// and volumes that cannot be opened or asked, listed before the ones that matter.
#pragma once

#include "fake_win32.h"
#include "windows_backend.h"

#include <winioctl.h>

namespace fakewin {

struct VolumeStation {
    FakeSystem fake;
    DEVINST volumes = 0;

    static constexpr const wchar_t* kBridgeVolume = L"\\\\?\\STORAGE#Volume#{bridge}#0000000000100000#{53f5630d}";
    static constexpr const wchar_t* kBridgeVolumeName = L"\\\\?\\Volume{6a1b2c3d-0000-0000-0000-100000000000}\\";

    VolumeStation()
    {
        Device disk;
        disk.kind = Device::Kind::kStorage;
        for (DWORD n : {0u, 2u, 3u, 4u}) {
            disk.device_number = n;
            fake.add_device(L"\\\\.\\PHYSICALDRIVE" + std::to_wstring(n), disk);
        }
        Device cd = disk;
        cd.device_type = FILE_DEVICE_CD_ROM;
        cd.device_number = 1;
        fake.add_device(L"\\\\.\\CDROM1", cd);

        volumes = fake.add_node(0, L"ROOT\\VOLMGR\\0000", L"{71a27cdd}\\0000", L"Volume Manager");
        // Cannot be opened (a card reader without its card), cannot be asked.
        add_volume_interface(L"\\\\?\\STORAGE#Volume#{reader}#{53f5630d}",
                             [](Device& d) { d.open_error = ERROR_NOT_READY; });
        add_volume_interface(L"\\\\?\\STORAGE#Volume#{odd}#{53f5630d}",
                             [](Device& d) { d.number_error = ERROR_INVALID_FUNCTION; });
        // The system's volume on disk 2.
        add_volume_interface(L"\\\\?\\STORAGE#Volume#{system}#{53f5630d}", [](Device& d) {
            d.device_number = 2;
            d.partition_number = 3;
            d.extents = {2};
        });
        Volume c;
        c.name = L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000c}\\";
        c.mount_paths = {L"C:\\"};
        c.label = L"Windows";
        c.file_system = L"NTFS";
        fake.add_volume(c, L"\\\\?\\STORAGE#Volume#{system}#{53f5630d}");
        Device system_volume;
        system_volume.kind = Device::Kind::kVolume;
        system_volume.device_number = 2;
        system_volume.extents = {2};
        fake.add_device(L"\\\\?\\Volume{00000000-0000-0000-0000-00000000000c}", system_volume);
        fake.set_folder_volume(L"C:\\Windows", L"C:\\");
        fake.set_folder_volume(L"C:\\Windows\\system32", L"C:\\");

        // Disk 4: mounted only in a folder, no letter of its own.
        add_volume_interface(L"\\\\?\\STORAGE#Volume#{folder}#{53f5630d}", [](Device& d) { d.device_number = 4; });
        Volume folder;
        folder.name = L"\\\\?\\Volume{00000000-0000-0000-0000-000000000004}\\";
        folder.mount_paths = {L"C:\\data\\bridge\\"};
        fake.add_volume(folder, L"\\\\?\\STORAGE#Volume#{folder}#{53f5630d}");

        // The CD-ROM's volume: read-only.
        add_volume_interface(L"\\\\?\\STORAGE#CdRomVolume#{cd}#{53f5630d}", [](Device& d) {
            d.device_type = FILE_DEVICE_CD_ROM;
            d.device_number = 1;
        });
        Volume cdv;
        cdv.name = L"\\\\?\\Volume{00000000-0000-0000-0000-0000000000cd}\\";
        cdv.mount_paths = {L"F:\\"};
        cdv.label = L"PRELOAD";
        cdv.file_system = L"CDFS";
        cdv.flags = FILE_READ_ONLY_VOLUME;
        fake.add_volume(cdv, L"\\\\?\\STORAGE#CdRomVolume#{cd}#{53f5630d}");
    }

    template <typename Fn>
    void add_volume_interface(const std::wstring& path, Fn configure)
    {
        fake.add_interface(fake.add_node(volumes, path.substr(4), L"", L"Volume"), platform::win::kGuidVolume, path);
        Device d;
        d.kind = Device::Kind::kVolume;
        configure(d);
        fake.add_device(path, d);
    }

    // The bridge's disk 3 gets a volume: a folder mount first, then its letter E:.
    void add_bridge_volume(const std::wstring& file_system, const std::wstring& label = L"", DWORD flags = 0,
                           bool with_letter = true)
    {
        add_volume_interface(kBridgeVolume, [](Device& d) {
            d.device_number = 3;
            d.partition_number = 1;
        });
        Volume v;
        v.name = kBridgeVolumeName;
        v.mount_paths = {L"C:\\mnt\\bridge\\"};
        if (with_letter)
            v.mount_paths.push_back(L"E:\\");
        v.label = label;
        v.file_system = file_system;
        v.flags = flags;
        fake.add_volume(v, kBridgeVolume);
        Device letter;
        letter.kind = Device::Kind::kVolume;
        letter.device_number = 3;
        letter.partition_number = 1;
        letter.partition_style = PARTITION_STYLE_GPT;
        fake.add_device(L"\\\\.\\E:", letter);
    }

    platform::WindowsOptions options()
    {
        platform::WindowsOptions o;
        o.api = fake.api();
        return o;
    }
};

}  // namespace fakewin
