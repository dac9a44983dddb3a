#include "platform/platform.h"
#include "platform/format_check.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <exception>
#include <cwchar>
#include <mutex>

namespace platform {
namespace {

// Stands in until the program chooses a backend: every operation is unsupported.
class NoBackend final : public Backend {
public:
    uint32_t open_device(const std::string&, Handle* handle) override
    {
        if (handle)
            *handle = kInvalidHandle;
        return kErrorNotSupported;
    }
    uint32_t close_device(Handle) override { return kErrorNotSupported; }
    uint32_t adapter_properties(Handle, AdapterProperties*) override { return kErrorNotSupported; }
    uint32_t execute_scsi(Handle, const ScsiCommand&, ScsiOutcome*) override { return kErrorNotSupported; }
};

NoBackend g_no_backend;
std::atomic<Backend*> g_backend{&g_no_backend};

#ifndef _WIN32
// Windows takes the texts from the system (win32/messages.cpp).
struct MessageEntry {
    uint32_t code;
    const char* text;
};

// The system message table for the codes the tool can meet, in the words the Windows
// message table uses, so that logs read the same on every platform.
constexpr MessageEntry kMessages[] = {
    {kErrorSuccess, "The operation completed successfully.\r\n"},
    {1, "Incorrect function.\r\n"},
    {kErrorFileNotFound, "The system cannot find the file specified.\r\n"},
    {3, "The system cannot find the path specified.\r\n"},
    {kErrorAccessDenied, "Access is denied.\r\n"},
    {kErrorInvalidHandle, "The handle is invalid.\r\n"},
    {kErrorNotEnoughMemory, "Not enough memory resources are available to process this command.\r\n"},
    {kErrorWriteProtect, "The media is write protected.\r\n"},
    {kErrorNotReady, "The device is not ready.\r\n"},
    {23, "Data error (cyclic redundancy check).\r\n"},
    {kErrorGenFailure, "A device attached to the system is not functioning.\r\n"},
    {kErrorSharingViolation, "The process cannot access the file because it is being used by another process.\r\n"},
    {kErrorNotSupported, "The request is not supported.\r\n"},
    {kErrorInvalidParameter, "The parameter is incorrect.\r\n"},
    {kErrorDiskFull, "There is not enough space on the disk.\r\n"},
    {kErrorSemTimeout, "The semaphore timeout period has expired.\r\n"},
    {kErrorBusy, "The requested resource is in use.\r\n"},
    {kErrorIoDevice, "The request could not be performed because of an I/O device error.\r\n"},
    {kErrorDeviceNotConnected, "The device is not connected.\r\n"},
    {kErrorTimeout, "This operation returned because the timeout period expired.\r\n"},
};

std::mutex g_debug_mutex;
#endif  // !_WIN32

// Reads a decimal number the way the C library's string-to-int conversion does: leading
// blanks, an optional sign, digits up to the first non-digit. False when there are no
// digits or the value leaves the signed 32-bit range.
bool read_decimal(const char* text, int32_t* value)
{
    while (*text == ' ' || *text == '\t' || *text == '\n' || *text == '\v' || *text == '\f' || *text == '\r')
        ++text;
    bool negative = false;
    if (*text == '+' || *text == '-')
        negative = *text++ == '-';
    if (*text < '0' || *text > '9')
        return false;
    long long n = 0;
    for (; *text >= '0' && *text <= '9'; ++text) {
        n = n * 10 + (*text - '0');
        if (n > static_cast<long long>(INT32_MAX) + 1)
            return false;
    }
    if (negative)
        n = -n;
    if (n < INT32_MIN || n > INT32_MAX)
        return false;
    *value = static_cast<int32_t>(n);
    return true;
}

}  // namespace

std::string Backend::drive_path(int32_t device_type, int32_t device_number) const
{
    if (device_number < 0)
        return std::string();
    char buf[64];
    if (device_type == kDeviceTypeDisk)
        std::snprintf(buf, sizeof buf, "\\\\.\\PHYSICALDRIVE%d", static_cast<int>(device_number));
    else if (device_type == kDeviceTypeCdrom)
        std::snprintf(buf, sizeof buf, "\\\\.\\CDROM%d", static_cast<int>(device_number));
    else
        return std::string();
    return buf;
}

int32_t Backend::parse_drive_path(const std::string& path, int32_t* device_type) const
{
    int32_t local_type = 0;
    int32_t& type = device_type ? *device_type : local_type;
    type = kDeviceTypeNone;
    size_t at = path.find("PHYSICALDRIVE");
    int32_t kind = kDeviceTypeDisk;
    size_t word = 13;
    if (at == std::string::npos) {
        at = path.find("CDROM");
        kind = kDeviceTypeCdrom;
        word = 5;
    }
    if (at == std::string::npos)
        return -1;
    int32_t number = 0;
    if (!read_decimal(path.c_str() + at + word, &number))
        return -1;
    type = kind;
    return number;
}

bool DeviceChangeSource::set_wakeup(std::function<void()>) { return false; }
uint32_t DeviceChangeSource::registration_error() const { return kErrorSuccess; }

std::string Backend::device_key(const std::string& drive_path) { return drive_path; }
uint32_t Backend::storage_device_number(const std::string&, StorageDeviceNumber*) { return kErrorNotSupported; }
uint32_t Backend::storage_units(std::vector<StorageUnit>*) { return kErrorNotSupported; }
uint32_t Backend::usb_topology(UsbTopology*) { return kErrorNotSupported; }
uint32_t Backend::open_device_changes(std::unique_ptr<DeviceChangeSource>*) { return kErrorNotSupported; }
uint32_t Backend::find_volume(const std::string&, std::string*) { return kErrorNotSupported; }
uint32_t Backend::volume_info(const std::string&, VolumeInfo*) { return kErrorNotSupported; }
uint32_t Backend::disk_usage(const std::string&, DiskUsage*) { return kErrorNotSupported; }
uint32_t Backend::run_program(const ProgramRequest&, ProgramResult*) { return kErrorNotSupported; }

uint32_t Backend::do_format_disk(const std::string&, const FormatRequest&, FormatResult* result)
{
    result->refusal = FormatRefusal::kUnavailable;
    result->message = "Formatting a disk is not available here.";
    return kErrorNotSupported;
}

uint32_t Backend::format_disk(const std::string& path, const FormatRequest& request, FormatResult* result)
{
    FormatResult local;
    FormatResult& r = result ? *result : local;
    try {
        r = FormatResult();
        std::string message;
        FormatRefusal refusal = check_format_request(request, &message);
        if (refusal == FormatRefusal::kNone) {
            DiskUsage usage;
            const uint32_t err = disk_usage(path, &usage);
            if (err == kErrorNotSupported) {
                refusal = FormatRefusal::kUnavailable;
                message = "Formatting a disk is not available here.";
            } else if (err != 0) {
                refusal = FormatRefusal::kNoDisk;
                std::string text;
                system_message(err, &text);
                while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
                    text.pop_back();
                std::string shown;
                for (unsigned char c : path)
                    shown += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
                message = "Device \"" + shown + "\" is not a disk the system knows: " + text;
            } else {
                refusal = check_disk_usage(path, usage, &message);
            }
        }
        if (refusal != FormatRefusal::kNone) {
            r.refusal = refusal;
            r.message = message;
            return format_refusal_error(refusal);
        }
        return do_format_disk(path, request, &r);
    } catch (const std::exception& e) {
        r.message = e.what();
        return kErrorNotEnoughMemory;
    } catch (...) {
        return kErrorGenFailure;
    }
}

Backend& backend() { return *g_backend.load(std::memory_order_acquire); }

void set_backend(Backend* b) { g_backend.store(b ? b : &g_no_backend, std::memory_order_release); }

#ifndef _WIN32
uint32_t system_message(uint32_t code, std::string* text)
{
    for (const MessageEntry& e : kMessages) {
        if (e.code == code) {
            if (text)
                *text = e.text;
            return 0;
        }
    }
    return kErrorMessageNotFound;
}

uint32_t system_message_w(uint32_t code, std::wstring* text)
{
    std::string narrow;
    uint32_t rc = system_message(code, &narrow);
    if (rc == 0 && text)
        text->assign(narrow.begin(), narrow.end());  // the table is plain ASCII
    return rc;
}

void debug_output(const char* line)
{
    std::lock_guard<std::mutex> lock(g_debug_mutex);
    std::fputs(line, stderr);
}

void debug_output_w(const wchar_t* line)
{
    // stderr is a byte stream here: write the line as UTF-8 rather than switching the
    // stream's orientation to wide for the rest of the process.
    debug_output(utf8_from_wide(line, std::wcslen(line)).c_str());
}

std::vector<std::string> program_arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    for (int i = 1; i < argc && argv; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

#endif  // !_WIN32

uint32_t win32_error_from_errno(int err)
{
    switch (err) {
    case 0:
        return kErrorSuccess;
    case ENOENT:
        return kErrorFileNotFound;
    case EACCES:
    case EPERM:
        return kErrorAccessDenied;
    case EBADF:
        return kErrorInvalidHandle;
    case ENOMEM:
        return kErrorNotEnoughMemory;
    case EROFS:
        return kErrorWriteProtect;
#ifdef ENOMEDIUM
    case ENOMEDIUM:
        return kErrorNotReady;
#endif
    case EBUSY:
        return kErrorBusy;
    case EINVAL:
        return kErrorInvalidParameter;
    case ENOSPC:
        return kErrorDiskFull;
    case ETIMEDOUT:
        return kErrorSemTimeout;
    case ENODEV:
    case ENXIO:
        return kErrorDeviceNotConnected;
    case EOPNOTSUPP:
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOTTY:
        return kErrorNotSupported;
    case EIO:
        return kErrorIoDevice;
    default:
        return kErrorGenFailure;
    }
}

}  // namespace platform
