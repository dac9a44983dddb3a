// Device changes from WM_DEVICECHANGE on a message-only window of the source's own thread.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/text.h"

#include <dbt.h>

#include <cstring>

namespace platform {
namespace {

constexpr UINT kSetKinds = WM_APP + 1;
constexpr wchar_t kWindowClass[] = L"bridgemp.DeviceChanges";
// Events waiting to be read; beyond this the oldest go (nobody is reading).
constexpr size_t kQueueLimit = 4096;

struct ClassRow {
    uint32_t bit;
    const GUID* guid;
};

// The interface classes in ascending bit order; every registration walk goes this way.
const ClassRow kRows[] = {
    {kInterfaceDisk, &win::kGuidDisk},
    {kInterfaceCdrom, &win::kGuidCdrom},
    {kInterfaceVolume, &win::kGuidVolume},
};

}  // namespace

namespace win {

bool change_from_broadcast(WPARAM event, const void* broadcast, DeviceChange* change)
{
    if ((event != DBT_DEVICEARRIVAL && event != DBT_DEVICEREMOVECOMPLETE) || !broadcast)
        return false;
    DEV_BROADCAST_HDR header;
    std::memcpy(&header, broadcast, sizeof header);
    if (header.dbch_devicetype != DBT_DEVTYP_DEVICEINTERFACE)
        return false;
    // The name runs to the end of the broadcast, whose size the broadcast itself tells.
    constexpr size_t name_offset = offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_name);
    if (header.dbch_size < name_offset || header.dbch_size > 64 * 1024)
        return false;
    GUID guid;
    std::memcpy(&guid,
                static_cast<const uint8_t*>(broadcast) + offsetof(DEV_BROADCAST_DEVICEINTERFACE_W, dbcc_classguid),
                sizeof guid);
    uint32_t kind = 0;
    for (const ClassRow& row : kRows) {
        if (IsEqualGUID(guid, *row.guid)) {
            kind = row.bit;
            break;
        }
    }
    if (!kind)
        return false;
    const size_t chars = (header.dbch_size - name_offset) / sizeof(wchar_t);
    const uint8_t* name = static_cast<const uint8_t*>(broadcast) + name_offset;
    std::wstring path;
    for (size_t i = 0; i < chars; ++i) {
        wchar_t c;
        std::memcpy(&c, name + i * sizeof c, sizeof c);
        if (c == 0)
            break;
        path += c;
    }
    change->action = event == DBT_DEVICEARRIVAL ? DeviceChange::kArrival : DeviceChange::kRemoval;
    change->kind = kind;
    change->interface_path = utf8_from_wide(path);
    return true;
}

}  // namespace win

WindowsChangeSource::WindowsChangeSource(const Win32Api& api, uint32_t* error) : api_(api)
{
    std::promise<uint32_t> started;
    std::future<uint32_t> result = started.get_future();
    thread_ = std::thread([this, &started] { run(&started); });
    const uint32_t err = result.get();
    if (err != 0 && thread_.joinable())
        thread_.join();
    if (error)
        *error = err;
}

WindowsChangeSource::~WindowsChangeSource()
{
    if (window_)
        ::PostMessageW(window_, WM_CLOSE, 0, 0);
    if (thread_.joinable())
        thread_.join();
}

void WindowsChangeSource::run(std::promise<uint32_t>* started)
{
    HINSTANCE instance = ::GetModuleHandleW(nullptr);
    WNDCLASSEXW wc;
    std::memset(&wc, 0, sizeof wc);
    wc.cbSize = sizeof wc;
    wc.lpfnWndProc = &WindowsChangeSource::window_proc;
    wc.hInstance = instance;
    wc.lpszClassName = kWindowClass;
    if (!::RegisterClassExW(&wc) && ::GetLastError() != ERROR_CLASS_ALREADY_EXISTS) {
        started->set_value(::GetLastError());
        return;
    }
    // A message-only window: never shown, it only receives the broadcasts.
    HWND window = ::CreateWindowExW(0, kWindowClass, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, instance, this);
    if (!window) {
        const DWORD err = ::GetLastError();
        started->set_value(err ? static_cast<uint32_t>(err) : static_cast<uint32_t>(kErrorGenFailure));
        return;
    }
    window_ = window;
    apply_kinds(kinds());
    started->set_value(0);

    MSG message;
    while (::GetMessageW(&message, nullptr, 0, 0) > 0) {
        ::TranslateMessage(&message);
        ::DispatchMessageW(&message);
    }
}

LRESULT CALLBACK WindowsChangeSource::window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam)
{
    if (message == WM_NCCREATE) {
        const auto* create = reinterpret_cast<const CREATESTRUCTW*>(lparam);
        ::SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(create->lpCreateParams));
    }
    auto* self = reinterpret_cast<WindowsChangeSource*>(::GetWindowLongPtrW(window, GWLP_USERDATA));
    switch (message) {
    case WM_DEVICECHANGE: {
        DeviceChange change;
        if (self && win::change_from_broadcast(wparam, reinterpret_cast<const void*>(lparam), &change))
            self->deliver(change);
        return TRUE;
    }
    case kSetKinds:
        return self ? static_cast<LRESULT>(self->apply_kinds(static_cast<uint32_t>(wparam))) : 0;
    case WM_CLOSE:
        if (self)
            self->unregister_all();
        ::DestroyWindow(window);
        return 0;
    case WM_DESTROY:
        ::PostQuitMessage(0);
        return 0;
    default:
        return ::DefWindowProcW(window, message, wparam, lparam);
    }
}

uint32_t WindowsChangeSource::apply_kinds(uint32_t kinds)
{
    std::lock_guard<std::mutex> lock(mutex_);
    kinds_ = kinds;
    uint32_t err = 0;
    // Classes no longer wanted first: a failure is remembered and the walk goes on.
    for (size_t i = 0; i < 3; ++i) {
        if (!(kinds & kRows[i].bit) && registrations_[i]) {
            if (!api_.UnregisterDeviceNotification(registrations_[i]))
                err = win::last_error(api_);
            registrations_[i] = nullptr;
        }
    }
    // Then the new ones, in order; one that fails stops the rest.
    for (size_t i = 0; i < 3; ++i) {
        if (!(kinds & kRows[i].bit) || registrations_[i])
            continue;
        DEV_BROADCAST_DEVICEINTERFACE_W filter;
        static_assert(sizeof filter == 32, "broadcast filter");
        std::memset(&filter, 0, sizeof filter);
        filter.dbcc_size = sizeof filter;
        filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
        filter.dbcc_classguid = *kRows[i].guid;
        HDEVNOTIFY handle = api_.RegisterDeviceNotificationW(window_, &filter, DEVICE_NOTIFY_WINDOW_HANDLE);
        if (!handle) {
            err = win::last_error(api_);
            break;
        }
        registrations_[i] = handle;
    }
    registration_error_ = err;
    return err;
}

void WindowsChangeSource::unregister_all()
{
    std::lock_guard<std::mutex> lock(mutex_);
    for (HDEVNOTIFY& handle : registrations_) {
        if (handle)
            api_.UnregisterDeviceNotification(handle);
        handle = nullptr;
    }
}

void WindowsChangeSource::deliver(const DeviceChange& change)
{
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!(change.kind & kinds_))
            return;
        if (queue_.size() >= kQueueLimit)
            queue_.pop_front();
        queue_.push_back(change);
    }
    std::lock_guard<std::mutex> lock(wake_mutex_);
    if (wake_)
        wake_();
}

bool WindowsChangeSource::set_wakeup(std::function<void()> wake)
{
    bool pending;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        pending = !queue_.empty();
    }
    std::lock_guard<std::mutex> lock(wake_mutex_);
    wake_ = std::move(wake);
    if (pending && wake_)
        wake_();
    return true;
}

void WindowsChangeSource::set_kinds(uint32_t kinds)
{
    kinds &= kInterfaceDisk | kInterfaceCdrom | kInterfaceVolume;
    if (window_)
        ::SendMessageW(window_, kSetKinds, kinds, 0);  // registrations belong to the window's thread
    else {
        std::lock_guard<std::mutex> lock(mutex_);
        kinds_ = kinds;
    }
}

uint32_t WindowsChangeSource::kinds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return kinds_;
}

bool WindowsChangeSource::read(DeviceChange* change)
{
    std::lock_guard<std::mutex> lock(mutex_);
    if (queue_.empty())
        return false;
    if (change)
        *change = queue_.front();
    queue_.pop_front();
    return true;
}

uint32_t WindowsChangeSource::registration_error() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    return registration_error_;
}

uint32_t WindowsChangeSource::registered_kinds() const
{
    std::lock_guard<std::mutex> lock(mutex_);
    uint32_t kinds = 0;
    for (size_t i = 0; i < 3; ++i)
        if (registrations_[i])
            kinds |= kRows[i].bit;
    return kinds;
}

uint32_t WindowsBackend::open_device_changes(std::unique_ptr<DeviceChangeSource>* source)
{
    if (!source)
        return kErrorInvalidParameter;
    source->reset();
    uint32_t err = 0;
    std::unique_ptr<WindowsChangeSource> changes(new WindowsChangeSource(options_.api, &err));
    if (err != 0)
        return err;
    *source = std::move(changes);
    return kErrorSuccess;
}

}  // namespace platform
