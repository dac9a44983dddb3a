#include "platform/platform.h"
#include "platform/text.h"

#include <atomic>
#include <cerrno>
#include <cstdio>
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

}  // namespace

Backend& backend()
{
    return *g_backend.load(std::memory_order_acquire);
}

void set_backend(Backend* b)
{
    g_backend.store(b ? b : &g_no_backend, std::memory_order_release);
}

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

uint32_t win32_error_from_errno(int err)
{
    switch (err) {
    case 0: return kErrorSuccess;
    case ENOENT: return kErrorFileNotFound;
    case EACCES:
    case EPERM: return kErrorAccessDenied;
    case EBADF: return kErrorInvalidHandle;
    case ENOMEM: return kErrorNotEnoughMemory;
    case EROFS: return kErrorWriteProtect;
    case ENOMEDIUM: return kErrorNotReady;
    case EBUSY: return kErrorBusy;
    case EINVAL: return kErrorInvalidParameter;
    case ENOSPC: return kErrorDiskFull;
    case ETIMEDOUT: return kErrorSemTimeout;
    case ENODEV:
    case ENXIO: return kErrorDeviceNotConnected;
    case EOPNOTSUPP:
#if defined(ENOTSUP) && ENOTSUP != EOPNOTSUPP
    case ENOTSUP:
#endif
    case ENOTTY: return kErrorNotSupported;
    case EIO: return kErrorIoDevice;
    default: return kErrorGenFailure;
    }
}

}  // namespace platform
