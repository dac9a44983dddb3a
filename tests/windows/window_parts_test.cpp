// The window's Windows-only parts: its hot-plug receiver (qDevNotifyObject and
// qDevNotifyPrivateWidget) fed by the Windows backend's message-only window, and the
// resources of bridgemp.exe itself (the manifest that asks for administrator rights, the
// icon Explorer and the Start menu show).
#include "enum_device.h"
#include "fake_win32.h"
#include "windows_backend.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QThread>

#include <gtest/gtest.h>

#include <dbt.h>
#include <shellapi.h>

#include <cstring>
#include <string>
#include <vector>

#include "platform/text.h"
#include "testutil.h"

namespace {

using fakewin::FakeSystem;
using platform::win::kGuidCdrom;
using platform::win::kGuidDisk;
using platform::win::kGuidVolume;

struct Event {
    bool arrival;
    Dlist::DEVICE_INF dev;
};

void send(HWND window, WPARAM event, const GUID& guid, const std::wstring& name)
{
    std::vector<uint8_t> b = fakewin::broadcast(guid, name);
    ::SendMessageW(window, WM_DEVICECHANGE, event, reinterpret_cast<LPARAM>(b.data()));
}

// Runs the event loop until there are n events (or limit_ms have gone), then a little
// longer so that an event too many would show.
void wait_for(const std::vector<Event>& events, size_t n, int limit_ms = 20000)
{
    QElapsedTimer t;
    t.start();
    while (events.size() < n && t.elapsed() < limit_ms) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        QThread::msleep(2);
    }
    t.restart();
    while (t.elapsed() < 150)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
}

std::string text(const Dlist::DEVICE_INF& d, int32_t role) { return d.userDataOr<std::string>(role, "<none>"); }

TEST(WindowHotplug, BroadcastsToTheMessageWindowReachTheReceiver)
{
    FakeSystem fake;
    platform::WindowsOptions options;
    options.api = fake.api();
    platform::WindowsBackend backend(options);
    platform::set_backend(&backend);
    {
        qDevNotifyObject notify;
        std::vector<Event> events;
        QObject::connect(&notify, &qDevNotifyObject::send_Device_Arrival, [&](Dlist::DEVICE_INF d) {
            events.push_back({true, d});
        });
        QObject::connect(&notify, &qDevNotifyObject::send_Device_Removal, [&](Dlist::DEVICE_INF d) {
            events.push_back({false, d});
        });

        // The window's default: disks and CD-ROMs, registered for one hidden window.
        testutil::LogCapture log;
        ASSERT_TRUE(notify.widget().register_device_notification(DEVNOTIFY_DISK | DEVNOTIFY_CDROM));
        EXPECT_EQ(log.count("RegisterDeviceNotification Failed"), 0u);
        ASSERT_EQ(fake.registrations.size(), 2u);
        const HWND window = static_cast<HWND>(fake.registrations[0].recipient);
        ASSERT_NE(window, nullptr);
        EXPECT_EQ(fake.registrations[1].recipient, window);
        EXPECT_TRUE(IsEqualGUID(fake.registrations[0].guid, kGuidDisk));
        EXPECT_TRUE(IsEqualGUID(fake.registrations[1].guid, kGuidCdrom));
        // A message-only window: it has no place on the desktop and is never shown.
        EXPECT_FALSE(::IsWindowVisible(window));
        EXPECT_EQ(::GetAncestor(window, GA_PARENT),
                  ::GetAncestor(::FindWindowExW(HWND_MESSAGE, nullptr, nullptr, nullptr), GA_PARENT));

        send(window, DBT_DEVICEARRIVAL, kGuidDisk,
             L"\\\\?\\USBSTOR#Disk&Ven_Vantrex&Prod_Bridge&Rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
        send(window, DBT_DEVICEARRIVAL, kGuidVolume, L"\\\\?\\STORAGE#Volume#1");  // not asked for
        send(window, DBT_DEVICEREMOVECOMPLETE, kGuidCdrom, L"\\\\?\\USBSTOR#CdRom#1");
        wait_for(events, 2);
        ASSERT_EQ(events.size(), 2u);
        EXPECT_TRUE(events[0].arrival);
        EXPECT_EQ(events[0].dev.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), DEVNOTIFY_DISK);
        EXPECT_EQ(text(events[0].dev, Dlist::ROLE_INTERFACE_PATH),
                  "\\\\?\\usbstor#disk&ven_vantrex&prod_bridge&rev_1.00#0001&0#{53f56307-b6bf-11d0-94f2-00a0c91efb8b}");
        // No such disk on the scripted system: the arrival names no drive.
        EXPECT_EQ(text(events[0].dev, Dlist::ROLE_DRIVE_PATH), "");
        EXPECT_FALSE(events[1].arrival);
        EXPECT_EQ(events[1].dev.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), DEVNOTIFY_CDROM);
        EXPECT_EQ(text(events[1].dev, Dlist::ROLE_INTERFACE_PATH), "\\\\?\\usbstor#cdrom#1");

        // Volumes while asked for, then not.
        ASSERT_TRUE(notify.widget().register_device_notification(DEVNOTIFY_VOLUME));
        ASSERT_EQ(fake.registrations.size(), 3u);
        EXPECT_TRUE(IsEqualGUID(fake.registrations[2].guid, kGuidVolume));
        EXPECT_EQ(notify.widget().registered(), DEVNOTIFY_DISK | DEVNOTIFY_CDROM | DEVNOTIFY_VOLUME);
        send(window, DBT_DEVICEARRIVAL, kGuidVolume, L"\\\\?\\STORAGE#Volume#2");
        wait_for(events, 3);
        ASSERT_EQ(events.size(), 3u);
        EXPECT_EQ(events[2].dev.userDataOr<uint32_t>(Dlist::ROLE_INTERFACE_KIND, 0), DEVNOTIFY_VOLUME);
        notify.widget().unregister_device_notification(DEVNOTIFY_VOLUME);
        EXPECT_EQ(fake.unregistered.size(), 1u);
        send(window, DBT_DEVICEARRIVAL, kGuidVolume, L"\\\\?\\STORAGE#Volume#3");
        wait_for(events, 4, 500);
        EXPECT_EQ(events.size(), 3u);
    }
    // The receiver gone, so are its window's registrations.
    EXPECT_EQ(fake.unregistered.size(), 3u);
    platform::set_backend(nullptr);
}

#if defined(BRIDGEMP_EXE)
// bridgemp.exe as Windows reads it before it starts: the manifest that has Windows ask
// for administrator rights, and the icon group Explorer shows.
TEST(BridgempExe, CarriesItsManifestAndItsIcon)
{
    const std::wstring exe = platform::wide_from_utf8(testutil::native_path(BRIDGEMP_EXE));
    HMODULE module = ::LoadLibraryExW(exe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << ::GetLastError();

    HRSRC found = ::FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    const char* bytes = static_cast<const char*>(::LockResource(::LoadResource(module, found)));
    const std::string manifest(bytes, ::SizeofResource(module, found));
    EXPECT_NE(manifest.find("level=\"requireAdministrator\""), std::string::npos);
    EXPECT_NE(manifest.find(">PerMonitor</dpiAwareness>"), std::string::npos);
    EXPECT_NE(manifest.find("<supportedOS Id=\"{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}\"/>"), std::string::npos);

    // The icon group: the four sizes of flash_drive.ico.
    found = ::FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14));  // RT_GROUP_ICON
    ASSERT_NE(found, nullptr);
    const auto* group = static_cast<const uint8_t*>(::LockResource(::LoadResource(module, found)));
    ASSERT_GE(::SizeofResource(module, found), 6u);
    uint16_t count;
    std::memcpy(&count, group + 4, sizeof count);
    ASSERT_EQ(count, 4u);
    ASSERT_GE(::SizeofResource(module, found), 6u + 14u * count);
    std::vector<int> widths;
    for (uint16_t i = 0; i < count; ++i)
        widths.push_back(group[6 + 14 * i]);
    EXPECT_EQ(widths, (std::vector<int>{16, 32, 48, 128}));
    ::FreeLibrary(module);

    // The shell finds it too.
    HICON large = nullptr;
    ASSERT_EQ(::ExtractIconExW(exe.c_str(), 0, &large, nullptr, 1), 1u);
    ICONINFO info;
    ASSERT_TRUE(::GetIconInfo(large, &info));
    BITMAP bitmap;
    ASSERT_TRUE(::GetObjectW(info.hbmColor, sizeof bitmap, &bitmap));
    EXPECT_EQ(bitmap.bmWidth, ::GetSystemMetrics(SM_CXICON));
    ::DeleteObject(info.hbmColor);
    ::DeleteObject(info.hbmMask);
    ::DestroyIcon(large);
}
#endif

}  // namespace
