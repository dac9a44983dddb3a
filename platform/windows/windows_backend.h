// The Windows backend: SCSI pass-through requests on drive paths, the USB tree through
// the device installation functions, the configuration manager and the hub requests,
// device-change notifications on a hidden window, the volume functions, and the disk
// format through the system's diskpart and command interpreter.
//
// Drive paths are "\\.\PHYSICALDRIVE<n>" and "\\.\CDROM<n>"; interface paths are the
// system's device interface paths; the "mount path" of a volume is its drive letter with
// its colon ("E:"). Texts on the seam are UTF-8; the backend speaks to the system in
// UTF-16 (the W entries), so paths of any language arrive intact.
//
// Every Win32 call goes through the WindowsOptions' table (win32_api.h).
#pragma once

#include "platform/platform.h"
#include "win32_api.h"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

namespace platform {

struct WindowsOptions {
    // The system calls; tests put scripted fakes here.
    Win32Api api = real_win32_api();
    // How long diskpart may take for the whole script before it is ended (a quick format
    // of a large disk takes seconds; the rescan can take a while on a busy station).
    uint32_t diskpart_timeout_ms = 300000;
    // How long the command interpreter may take for the label command.
    uint32_t label_timeout_ms = 60000;
    // How long the format waits for the new volume to get its drive letter, and how often
    // it looks.
    uint32_t letter_wait_ms = 15000;
    uint32_t letter_poll_ms = 500;
};

class WindowsBackend final : public Backend {
public:
    explicit WindowsBackend(WindowsOptions options = WindowsOptions());
    ~WindowsBackend() override;
    WindowsBackend(const WindowsBackend&) = delete;
    WindowsBackend& operator=(const WindowsBackend&) = delete;

    uint32_t open_device(const std::string& path, Handle* handle) override;
    uint32_t close_device(Handle handle) override;
    uint32_t adapter_properties(Handle handle, AdapterProperties* props) override;
    uint32_t execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome) override;

    // The instance identifier of the USB device above the disk or CD-ROM unit of a drive
    // path ("USB\\VID_xxxx&PID_yyyy\\serial"), so that every unit of one bridge shares one
    // lock; the path itself when the unit or a USB device above it is not found.
    std::string device_key(const std::string& path) override;
    uint32_t storage_device_number(const std::string& path, StorageDeviceNumber* number) override;
    uint32_t storage_units(std::vector<StorageUnit>* units) override;
    uint32_t usb_topology(UsbTopology* topology) override;
    uint32_t open_device_changes(std::unique_ptr<DeviceChangeSource>* source) override;

    uint32_t find_volume(const std::string& drive_path, std::string* mount_path) override;
    uint32_t volume_info(const std::string& mount_path, VolumeInfo* info) override;
    uint32_t disk_usage(const std::string& drive_path, DiskUsage* usage) override;
    // The program and all it starts in a job object, ended as a whole (process.cpp).
    uint32_t run_program(const ProgramRequest& request, ProgramResult* result) override;

    const WindowsOptions& options() const { return options_; }

protected:
    uint32_t do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result) override;

private:
    WindowsOptions options_;
};

// Device changes: a message-only window on a thread of its own receives WM_DEVICECHANGE
// for the interface classes it is registered for (disk and CD-ROM at first; set_kinds
// adds or removes the volume class) and queues them. There is no descriptor to watch:
// descriptor() is -1 and the owner learns of pending events through set_wakeup.
class WindowsChangeSource final : public DeviceChangeSource {
public:
    // Starts the window thread and registers the initial kinds. *error receives 0, or the
    // system error when the window could not be made (the source then reports nothing).
    WindowsChangeSource(const Win32Api& api, uint32_t* error);
    ~WindowsChangeSource() override;
    WindowsChangeSource(const WindowsChangeSource&) = delete;
    WindowsChangeSource& operator=(const WindowsChangeSource&) = delete;

    int descriptor() const override { return -1; }
    bool set_wakeup(std::function<void()> wake) override;
    // Registers the classes newly in kinds (disk, CD-ROM, volume, in that order) and
    // unregisters those no longer in it. A registration that fails stops the ones after
    // it; registration_error() then tells why.
    void set_kinds(uint32_t kinds) override;
    uint32_t kinds() const override;
    bool read(DeviceChange* change) override;

    // The system error of the last registration or unregistration that failed in the
    // latest set_kinds (or at start), 0 when all succeeded.
    uint32_t registration_error() const override;
    // The kinds whose registration is in force.
    uint32_t registered_kinds() const;
    // The window the broadcasts go to (tests send it messages of their own).
    HWND window() const { return window_; }

private:
    static LRESULT CALLBACK window_proc(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
    void run(std::promise<uint32_t>* started);
    uint32_t apply_kinds(uint32_t kinds);  // on the window thread
    void unregister_all();                 // on the window thread
    void deliver(const DeviceChange& change);

    Win32Api api_;
    std::thread thread_;
    HWND window_ = nullptr;
    mutable std::mutex mutex_;  // queue, kinds, registration state
    std::deque<DeviceChange> queue_;
    uint32_t kinds_ = kInterfaceDisk | kInterfaceCdrom;
    uint32_t registration_error_ = 0;
    HDEVNOTIFY registrations_[3] = {nullptr, nullptr, nullptr};
    std::mutex wake_mutex_;  // held while the callback runs
    std::function<void()> wake_;
};

namespace win {

// The interface classes of the notifications and queries, in the order of their bits.
extern const GUID kGuidDisk;
extern const GUID kGuidCdrom;
extern const GUID kGuidVolume;
extern const GUID kGuidUsbHostController;

// The event a WM_DEVICECHANGE message stands for: an arrival (DBT_DEVICEARRIVAL) or a
// removal (DBT_DEVICEREMOVECOMPLETE) of a disk, CD-ROM or volume interface. The name is
// read within the broadcast's own size; false for any other message or class.
bool change_from_broadcast(WPARAM event, const void* broadcast, DeviceChange* change);

// The lines diskpart reads for the format of a disk, each ending with a line feed.
std::string diskpart_script(int32_t disk_number, const FormatRequest& request);
// The label command the command interpreter reads: "label X: <label>" and a line feed.
std::string label_command(const std::string& letter, const std::string& label);
// True when diskpart's output reports its format as complete: a line (or progress
// segment) that begins with "100" followed by a blank or a percent sign, as the
// percentage of the format command does in every language. The sizes of the volume
// list never begin a line.
bool format_completed(const std::string& output);
// True for a mount path that is a drive letter: a letter, a colon and a backslash.
bool is_drive_letter_path(const std::wstring& mount_path);

}  // namespace win
}  // namespace platform
