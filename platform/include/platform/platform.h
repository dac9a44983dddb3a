// The operating-system seam of bridgemp.
//
// Everything the tool needs from the operating system goes through one Backend: the
// two transport operations (adapter properties, execute one SCSI command) on an open
// device handle, and, added by the backends that offer them, the USB topology, the
// device-change source, the volume queries and the disk format. Code above this header
// never sees an ioctl, a Win32 call or a simulated bus.
//
// Error codes: every operation reports failures as a system error code with the Win32
// numbering (31 general failure, 1117 I/O device error, ...) on every platform, so the
// retry rules and messages above the seam are the same everywhere. Backends translate
// their native codes with win32_error_from_errno() or their own table.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/program.h"
#include "platform/storage.h"

namespace platform {

// A device handle as the backend hands it out. Values of 0 or below are never valid.
using Handle = std::intptr_t;
constexpr Handle kInvalidHandle = -1;

// Win32 error numbers the tool meets; backends map their own failures onto them.
enum SystemError : uint32_t {
    kErrorSuccess = 0,
    kErrorFileNotFound = 2,
    kErrorAccessDenied = 5,
    kErrorInvalidHandle = 6,
    kErrorNotEnoughMemory = 8,
    kErrorWriteProtect = 19,
    kErrorNotReady = 21,
    kErrorGenFailure = 31,
    kErrorSharingViolation = 32,
    kErrorNotSupported = 50,
    kErrorInvalidParameter = 87,
    kErrorDiskFull = 112,
    kErrorSemTimeout = 121,
    kErrorBusy = 170,
    kErrorMessageNotFound = 317,
    kErrorIoDevice = 1117,
    kErrorDeviceNotConnected = 1167,
    kErrorTimeout = 1460,
};

// Data direction of a SCSI command, with the values of the Windows pass-through request.
enum Direction : uint8_t { kDataOut = 0, kDataIn = 1, kNoData = 2 };

// What the storage adapter that carries a device reports about itself.
struct AdapterProperties {
    uint32_t alignment_mask = 0;    // buffer alignment mask: 0, 1, 3 or 7
    uint8_t srb_type = 0;           // request-block type; 1 = storage request block
    bool command_queueing = false;  // true on a USB Attached SCSI transport
};

// One SCSI command as the transport hands it to the backend.
struct ScsiCommand {
    const uint8_t* cdb = nullptr;
    uint8_t cdb_length = 0;  // 6 to 16
    uint8_t direction = kNoData;
    uint8_t* data = nullptr;  // source (out), which the backend only reads (it may be a
                              // caller's const buffer), or destination (in); may be null
                              // when length is 0
    uint32_t length = 0;      // bytes to move
    uint32_t timeout_s = 0;   // seconds
    bool direct = false;      // the direct form: the system moves the data in this buffer
                              // itself; the buffered form (a short transfer) lets a system
                              // whose request carries the data in a block of its own (the
                              // Windows pass-through) copy it there
};

// The result of a command the backend carried out (system error 0).
struct ScsiOutcome {
    uint8_t status = 0;        // SCSI status byte
    uint8_t sense[32] = {};    // sense area
    uint8_t sense_length = 0;  // valid bytes in sense
    uint32_t transferred = 0;  // data bytes actually moved
};

class Backend {
public:
    virtual ~Backend() = default;

    // Opens a drive path for reading and writing. Returns 0 and the handle, or a system error.
    virtual uint32_t open_device(const std::string& path, Handle* handle) = 0;
    // Closes a handle opened by open_device. Returns 0 or a system error.
    virtual uint32_t close_device(Handle handle) = 0;
    // Adapter properties of an open device. Returns 0 or a system error.
    virtual uint32_t adapter_properties(Handle handle, AdapterProperties* props) = 0;
    // Executes one SCSI command. Returns 0 when the request was carried out (the outcome
    // then holds the status and sense), or the system error that stopped it.
    virtual uint32_t execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome) = 0;

    // Drive paths. The logic above never spells a path itself: it asks the backend to
    // form one from a device type and number, and to parse one back. The defaults are
    // the Windows forms "\\.\PHYSICALDRIVE%d" and "\\.\CDROM%d".
    //
    // The drive path of a disk or CD-ROM, "" for another device type or a negative number.
    virtual std::string drive_path(int32_t device_type, int32_t device_number) const;
    // The device number a drive path carries and its device type; -1 and type 0 when the
    // path names neither kind or carries no valid number.
    virtual int32_t parse_drive_path(const std::string& path, int32_t* device_type) const;

    // A name of the physical device a drive path leads to: the same for every unit of one
    // device (a bridge's disk and CD-ROM units) and across its restarts where the backend
    // can tell, so that two threads never drive one device at once through two paths.
    // The path itself by default.
    virtual std::string device_key(const std::string& drive_path);

    // The storage device number of an interface path or a drive path.
    virtual uint32_t storage_device_number(const std::string& path, StorageDeviceNumber* number);
    // Every present disk and CD-ROM unit, in the system's order.
    virtual uint32_t storage_units(std::vector<StorageUnit>* units);
    // The USB tree: host controllers, their root hubs, external hubs, what hangs on each
    // port and the storage units below each device.
    virtual uint32_t usb_topology(UsbTopology* topology);
    // A new source of disk, CD-ROM and volume arrivals and removals.
    virtual uint32_t open_device_changes(std::unique_ptr<DeviceChangeSource>* source);

    // The mount path standing for the drive letter of the first mounted volume on the
    // disk or CD-ROM of a drive path. kErrorFileNotFound when none is mounted. A backend
    // may first mount a volume that nothing has mounted yet, as the system gives a new
    // volume its drive letter.
    virtual uint32_t find_volume(const std::string& drive_path, std::string* mount_path);
    // Label, file system, partition style and read-only flag of a mounted volume.
    virtual uint32_t volume_info(const std::string& mount_path, VolumeInfo* info);
    // What is in use on the disk of a drive path (mounts, swap, system).
    virtual uint32_t disk_usage(const std::string& drive_path, DiskUsage* usage);

    // Partitions and formats the disk of a drive path and leaves its new volume mounted.
    // The request and the disk are checked first (format_check.h); a refusal runs no
    // program and touches nothing. Returns 0, or a system error with result->refusal and
    // result->message telling why.
    uint32_t format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result);

    // Runs a program to its end or its time limit (program.h): a tool of the system or a
    // program the operator chose, its arguments as a list, never through a command
    // interpreter; the program and all it starts end together. Returns 0 once it ran
    // (result says how it ended), or the system error that kept it from starting
    // (kErrorFileNotFound for a program that is not there).
    virtual uint32_t run_program(const ProgramRequest& request, ProgramResult* result);

protected:
    // The backend's format, reached only through format_disk after every check passed.
    virtual uint32_t do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result);
};

// The backend in use. Until the program chooses one, every operation fails with
// kErrorNotSupported.
Backend& backend();
// Chooses the backend (not owned; it must outlive its use). Null restores the default.
void set_backend(Backend* backend);

// The system's message text for a system error code, as the platform's message table
// gives it (trailing line break included). Returns 0, or the error of the lookup itself
// (kErrorMessageNotFound for a code the table does not know).
uint32_t system_message(uint32_t code, std::string* text);
uint32_t system_message_w(uint32_t code, std::wstring* text);

// The platform's debugger channel (standard error where the platform has none).
void debug_output(const char* line);
void debug_output_w(const wchar_t* line);

// The program's arguments after its name, as UTF-8 texts: on Windows taken from the wide
// command line (argv holds them in the ANSI code page, which cannot carry every path),
// elsewhere argv as given.
std::vector<std::string> program_arguments(int argc, char** argv);

// The Win32 error number closest to a POSIX errno value.
uint32_t win32_error_from_errno(int err);

}  // namespace platform
