// Device changes: broadcasts turned into events, the registrations of the hidden window,
// and the wake-up that replaces a descriptor on Windows.
#include "fake_win32.h"
#include "windows_backend.h"

#include <gtest/gtest.h>

#include <dbt.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

using fakewin::broadcast;
using fakewin::FakeSystem;
using platform::DeviceChange;
using platform::win::change_from_broadcast;
using platform::win::kGuidCdrom;
using platform::win::kGuidDisk;
using platform::win::kGuidVolume;

const wchar_t kDisk[] =
    L"\\\\?\\USBSTOR#Disk&Ven_Vantrex&Prod_Bridge&Rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}";

TEST(WindowsDeviceChange, EachClassBecomesItsEvent)
{
    struct Case {
        const GUID* guid;
        WPARAM event;
        uint32_t kind;
        DeviceChange::Action action;
    } cases[] = {
        {&kGuidDisk, DBT_DEVICEARRIVAL, platform::kInterfaceDisk, DeviceChange::kArrival},
        {&kGuidCdrom, DBT_DEVICEARRIVAL, platform::kInterfaceCdrom, DeviceChange::kArrival},
        {&kGuidVolume, DBT_DEVICEARRIVAL, platform::kInterfaceVolume, DeviceChange::kArrival},
        {&kGuidDisk, DBT_DEVICEREMOVECOMPLETE, platform::kInterfaceDisk, DeviceChange::kRemoval},
        {&kGuidCdrom, DBT_DEVICEREMOVECOMPLETE, platform::kInterfaceCdrom, DeviceChange::kRemoval},
        {&kGuidVolume, DBT_DEVICEREMOVECOMPLETE, platform::kInterfaceVolume, DeviceChange::kRemoval},
    };
    for (const Case& c : cases) {
        const std::vector<uint8_t> b = broadcast(*c.guid, kDisk);
        DeviceChange change;
        ASSERT_TRUE(change_from_broadcast(c.event, b.data(), &change));
        EXPECT_EQ(change.kind, c.kind);
        EXPECT_EQ(change.action, c.action);
        EXPECT_EQ(change.interface_path, std::string(std::begin(kDisk), std::end(kDisk) - 1));
    }
}

TEST(WindowsDeviceChange, OtherMessagesAndClassesAreNotEvents)
{
    DeviceChange change;
    std::vector<uint8_t> b = broadcast(kGuidDisk, kDisk);
    EXPECT_FALSE(change_from_broadcast(DBT_DEVICEQUERYREMOVE, b.data(), &change));
    EXPECT_FALSE(change_from_broadcast(DBT_DEVNODES_CHANGED, nullptr, &change));
    const GUID hid = {0x4D1E55B2, 0xF16F, 0x11CF, {0x88, 0xCB, 0x00, 0x11, 0x11, 0x00, 0x00, 0x30}};
    b = broadcast(hid, L"\\\\?\\HID#VID_046D");
    EXPECT_FALSE(change_from_broadcast(DBT_DEVICEARRIVAL, b.data(), &change));
    // A volume broadcast of the drive-letter kind, not an interface.
    DEV_BROADCAST_VOLUME letter = {};
    letter.dbcv_size = sizeof letter;
    letter.dbcv_devicetype = DBT_DEVTYP_VOLUME;
    letter.dbcv_unitmask = 1u << 4;
    EXPECT_FALSE(change_from_broadcast(DBT_DEVICEARRIVAL, &letter, &change));
    // A size that does not even cover the header's fields.
    b = broadcast(kGuidDisk, kDisk);
    const DWORD tiny = 12;
    std::memcpy(b.data(), &tiny, sizeof tiny);
    EXPECT_FALSE(change_from_broadcast(DBT_DEVICEARRIVAL, b.data(), &change));
}

TEST(WindowsDeviceChange, TheNameEndsWhereTheBroadcastSaysItDoes)
{
    // The name runs on past the broadcast's size without a terminator: only what the size
    // covers is read.
    std::vector<uint8_t> b = broadcast(kGuidDisk, L"\\\\?\\USBSTOR#Disk#0001XXXXXXXX");
    const DWORD size = static_cast<DWORD>(offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name) + 16 * sizeof(wchar_t));
    std::memcpy(b.data(), &size, sizeof size);
    DeviceChange change;
    ASSERT_TRUE(change_from_broadcast(DBT_DEVICEARRIVAL, b.data(), &change));
    EXPECT_EQ(change.interface_path, "\\\\?\\USBSTOR#Disk");
    // An odd size keeps to whole characters.
    const DWORD odd = size + 1;
    std::memcpy(b.data(), &odd, sizeof odd);
    ASSERT_TRUE(change_from_broadcast(DBT_DEVICEARRIVAL, b.data(), &change));
    EXPECT_EQ(change.interface_path, "\\\\?\\USBSTOR#Disk");
}

// Waits for the source's wake-up.
class Wakeups {
public:
    std::function<void()> callback()
    {
        return [this] {
            std::lock_guard<std::mutex> lock(mutex_);
            ++count_;
            cv_.notify_all();
        };
    }
    bool wait_for(int count)
    {
        std::unique_lock<std::mutex> lock(mutex_);
        return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return count_ >= count; });
    }
    int count()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return count_;
    }

private:
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
};

void send(HWND window, WPARAM event, const GUID& guid, const std::wstring& name)
{
    std::vector<uint8_t> b = broadcast(guid, name);
    ::SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(b.data()));
}

TEST(WindowsDeviceChange, TheHiddenWindowRegistersAndQueues)
{
    FakeSystem fake;
    platform::WindowsOptions options;
    options.api = fake.api();
    platform::WindowsBackend backend(options);
    std::unique_ptr<platform::DeviceChangeSource> source;
    ASSERT_EQ(backend.open_device_changes(&source), 0u);
    auto* changes = dynamic_cast<platform::WindowsChangeSource*>(source.get());
    ASSERT_NE(changes, nullptr);
    EXPECT_EQ(source->descriptor(), -1);
    EXPECT_EQ(source->kinds(), platform::kInterfaceDisk | platform::kInterfaceCdrom);

    // Disk, then CD-ROM: interface broadcasts of their class to the window.
    ASSERT_EQ(fake.registrations.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(fake.registrations[i].recipient, changes->window());
        EXPECT_EQ(fake.registrations[i].size, 32u);
        EXPECT_EQ(fake.registrations[i].device_type, static_cast<DWORD>(DBT_DEVTYP_DEVICEINTERFACE));
        EXPECT_EQ(fake.registrations[i].flags, static_cast<DWORD>(DEVICE_NOTIFY_WINDOW_HANDLE));
    }
    EXPECT_TRUE(IsEqualGUID(fake.registrations[0].guid, kGuidDisk));
    EXPECT_TRUE(IsEqualGUID(fake.registrations[1].guid, kGuidCdrom));
    EXPECT_EQ(changes->registration_error(), 0u);

    Wakeups wake;
    ASSERT_TRUE(source->set_wakeup(wake.callback()));
    const HWND window = changes->window();
    send(window, DBT_DEVICEARRIVAL, kGuidDisk, kDisk);
    send(window, DBT_DEVICEARRIVAL, kGuidVolume, L"\\\\?\\STORAGE#Volume#1");  // not asked for
    send(window, DBT_DEVICEREMOVECOMPLETE, kGuidCdrom, L"\\\\?\\USBSTOR#CdRom#1");
    ASSERT_TRUE(wake.wait_for(2));
    DeviceChange c;
    ASSERT_TRUE(source->read(&c));
    EXPECT_EQ(c.kind, platform::kInterfaceDisk);
    EXPECT_EQ(c.action, DeviceChange::kArrival);
    ASSERT_TRUE(source->read(&c));
    EXPECT_EQ(c.kind, platform::kInterfaceCdrom);
    EXPECT_EQ(c.action, DeviceChange::kRemoval);
    EXPECT_EQ(c.interface_path, "\\\\?\\USBSTOR#CdRom#1");
    EXPECT_FALSE(source->read(&c));

    // Volumes: registered while asked for, then let go.
    source->set_kinds(platform::kInterfaceDisk | platform::kInterfaceCdrom | platform::kInterfaceVolume);
    ASSERT_EQ(fake.registrations.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(fake.registrations[2].guid, kGuidVolume));
    EXPECT_EQ(changes->registered_kinds(), 7u);
    send(window, DBT_DEVICEARRIVAL, kGuidVolume, L"\\\\?\\STORAGE#Volume#1");
    ASSERT_TRUE(source->read(&c));
    EXPECT_EQ(c.kind, platform::kInterfaceVolume);
    source->set_kinds(platform::kInterfaceDisk | platform::kInterfaceCdrom);
    EXPECT_EQ(fake.unregistered.size(), 1u);
    EXPECT_EQ(changes->registered_kinds(), 3u);

    // Events waiting when the callback is set call it at once.
    source->set_wakeup(nullptr);
    const int before = wake.count();
    send(window, DBT_DEVICEARRIVAL, kGuidDisk, kDisk);
    EXPECT_EQ(wake.count(), before);
    source->set_wakeup(wake.callback());
    EXPECT_EQ(wake.count(), before + 1);

    // Closing the source lets every registration go.
    source.reset();
    EXPECT_EQ(fake.unregistered.size(), 3u);
}

TEST(WindowsDeviceChange, AFailedRegistrationStopsTheRowsAfterIt)
{
    FakeSystem fake;
    fake.failing_registration = kGuidCdrom;
    fake.failing_registration_error = ERROR_ACCESS_DENIED;
    platform::WindowsOptions options;
    options.api = fake.api();
    platform::WindowsBackend backend(options);
    std::unique_ptr<platform::DeviceChangeSource> source;
    ASSERT_EQ(backend.open_device_changes(&source), 0u);
    auto* changes = static_cast<platform::WindowsChangeSource*>(source.get());
    EXPECT_EQ(source->registration_error(), static_cast<uint32_t>(ERROR_ACCESS_DENIED));  // through the seam
    EXPECT_EQ(changes->registered_kinds(), platform::kInterfaceDisk);

    // Asking for volumes tries the CD-ROM again and stops there: volumes stay unregistered.
    source->set_kinds(7);
    ASSERT_EQ(fake.registrations.size(), 3u);
    EXPECT_TRUE(IsEqualGUID(fake.registrations[2].guid, kGuidCdrom));
    EXPECT_EQ(changes->registered_kinds(), platform::kInterfaceDisk);
}

// The real window and the system's own registration under Wine or Windows.
TEST(WindowsDeviceChange, TheSystemsOwnWindowDeliversBroadcasts)
{
    platform::WindowsBackend backend;
    std::unique_ptr<platform::DeviceChangeSource> source;
    ASSERT_EQ(backend.open_device_changes(&source), 0u);
    auto* changes = static_cast<platform::WindowsChangeSource*>(source.get());
    ASSERT_NE(changes->window(), nullptr);
    Wakeups wake;
    source->set_wakeup(wake.callback());
    send(changes->window(), DBT_DEVICEARRIVAL, kGuidCdrom, L"\\\\?\\USBSTOR#CdRom#7");
    ASSERT_TRUE(wake.wait_for(1));
    DeviceChange c;
    ASSERT_TRUE(source->read(&c));
    EXPECT_EQ(c.kind, platform::kInterfaceCdrom);
    EXPECT_EQ(c.interface_path, "\\\\?\\USBSTOR#CdRom#7");
}

}  // namespace
