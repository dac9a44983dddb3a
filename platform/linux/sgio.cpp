// Opening drive paths and carrying SCSI commands with the SG_IO request.
#include "linux_backend.h"
#include "linux_system.h"

#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <fcntl.h>
#include <limits.h>
#include <scsi/sg.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

namespace platform {
namespace {

// Host status values of the SCSI midlayer (the adapter's verdict on the request).
enum : uint16_t {
    kDidOk = 0x00,
    kDidNoConnect = 0x01,
    kDidBusBusy = 0x02,
    kDidTimeOut = 0x03,
    kDidBadTarget = 0x04,
    kDidRequeue = 0x0d,
    kDidTransportDisrupted = 0x0e,
    kDidTransportFailfast = 0x0f,
    kDidImmRetry = 0x0c,
};

// Driver status values (low nibble) of the sg driver.
enum : uint16_t {
    kDriverOk = 0x00,
    kDriverBusy = 0x01,
    kDriverTimeout = 0x06,
    kDriverSense = 0x08,  // a flag: sense data is valid; not a failure
};

// The system error a failed transport is reported with: the Win32 numbers the retry
// rules above the seam know (31 general failure is retried once).
uint32_t error_from_host_status(uint16_t host)
{
    switch (host) {
    case kDidOk:
        return kErrorSuccess;
    case kDidNoConnect:
    case kDidBadTarget:
    case kDidTransportFailfast:
        return kErrorDeviceNotConnected;
    case kDidBusBusy:
    case kDidRequeue:
    case kDidImmRetry:
        return kErrorBusy;
    case kDidTimeOut:
        return kErrorSemTimeout;
    case kDidTransportDisrupted:
    default:
        return kErrorGenFailure;
    }
}

uint32_t error_from_driver_status(uint16_t driver)
{
    switch (driver & 0x07) {  // 0x08 only flags valid sense data
    case kDriverOk:
        return kErrorSuccess;
    case kDriverBusy:
        return kErrorBusy;
    case kDriverTimeout:
        return kErrorSemTimeout;
    default:
        return kErrorIoDevice;
    }
}

// The sysfs folder of the device behind an open handle: the block device, or for a
// character device (an sg node) the SCSI device.
std::string sysfs_of_handle(int fd)
{
    struct stat st;
    if (fstat(fd, &st) != 0)
        return std::string();
    char link[64];
    if (S_ISBLK(st.st_mode))
        std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    else if (S_ISCHR(st.st_mode))
        std::snprintf(link, sizeof link, "/sys/dev/char/%u:%u", major(st.st_rdev), minor(st.st_rdev));
    else
        return std::string();
    char resolved[PATH_MAX];
    if (!realpath(link, resolved))
        return std::string();
    // Of the character devices only the SCSI generic ones carry SCSI commands.
    if (S_ISCHR(st.st_mode) && !std::strstr(resolved, "/scsi_generic/"))
        return std::string();
    return resolved;
}

std::string driver_of(const std::string& dir)
{
    char target[PATH_MAX];
    const std::string link = dir + "/driver";
    ssize_t n = readlink(link.c_str(), target, sizeof target - 1);
    if (n <= 0)
        return std::string();
    target[n] = 0;
    const char* slash = std::strrchr(target, '/');
    return slash ? slash + 1 : target;
}

}  // namespace

uint32_t LinuxBackend::open_device(const std::string& path, Handle* handle)
{
    if (!handle)
        return kErrorInvalidParameter;
    *handle = kInvalidHandle;
    if (path.empty())
        return kErrorFileNotFound;
    // Non-blocking so that a CD-ROM unit without a medium still opens for commands.
    int fd = ::open(path.c_str(), O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0)
        return win32_error_from_errno(errno);
    if (fd == 0) {
        // Handles of 0 read as "not open" above the seam: move it up.
        int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
        const int err = errno;
        ::close(fd);
        if (moved < 0)
            return win32_error_from_errno(err);
        fd = moved;
    }
    *handle = fd;
    return kErrorSuccess;
}

uint32_t LinuxBackend::close_device(Handle handle)
{
    if (handle <= 0 || handle > INT_MAX)
        return kErrorInvalidHandle;
    if (::close(static_cast<int>(handle)) != 0)
        return win32_error_from_errno(errno);
    return kErrorSuccess;
}

uint32_t LinuxBackend::adapter_properties(Handle handle, AdapterProperties* props)
{
    if (!props)
        return kErrorInvalidParameter;
    if (handle <= 0 || handle > INT_MAX)
        return kErrorInvalidHandle;
    struct stat st;
    if (fstat(static_cast<int>(handle), &st) != 0)
        return win32_error_from_errno(errno);
    const std::string dir = sysfs_of_handle(static_cast<int>(handle));
    if (dir.empty())
        return kErrorNotSupported;  // not a device node

    *props = AdapterProperties();
    std::string value;
    // The DMA alignment the block queue wants, as a mask. The kernel copies user buffers
    // that do not meet it through a bounce buffer of its own, so a mask wider than the
    // ones the transport handles (0, 1, 3, 7) is reported as 7: the transport's own
    // bounce then aligns to 8 bytes and the kernel does the rest.
    if (lx::read_sysfs(dir + "/queue/dma_alignment", &value)) {
        char* end = nullptr;
        unsigned long mask = std::strtoul(value.c_str(), &end, 0);
        if (end != value.c_str())
            props->alignment_mask = mask == 0 || mask == 1 || mask == 3 ? static_cast<uint32_t>(mask) : 7;
    }
    props->srb_type = 0;  // plain SCSI request blocks
    // Command queueing comes with the USB Attached SCSI driver: look for it on the USB
    // interface above the device.
    char resolved[PATH_MAX];
    std::string up = dir;
    if (realpath((dir + "/device").c_str(), resolved))
        up = resolved;
    for (int depth = 0; depth < 12 && up.size() > 5; ++depth) {
        if (driver_of(up) == "uas") {
            props->command_queueing = true;
            break;
        }
        const size_t slash = up.rfind('/');
        if (slash == std::string::npos || slash == 0)
            break;
        up.resize(slash);
    }
    return kErrorSuccess;
}

uint32_t LinuxBackend::execute_scsi(Handle handle, const ScsiCommand& command, ScsiOutcome* outcome)
{
    if (!outcome || !command.cdb || command.cdb_length < 6 || command.cdb_length > 16)
        return kErrorInvalidParameter;
    if (command.length > 0 && !command.data && command.direction != kNoData)
        return kErrorInvalidParameter;
    if (handle <= 0 || handle > INT_MAX)
        return kErrorInvalidHandle;
    *outcome = ScsiOutcome();

    sg_io_hdr_t hdr;
    std::memset(&hdr, 0, sizeof hdr);
    hdr.interface_id = 'S';
    hdr.cmd_len = command.cdb_length;
    hdr.cmdp = const_cast<unsigned char*>(command.cdb);
    hdr.mx_sb_len = sizeof outcome->sense;
    hdr.sbp = outcome->sense;
    switch (command.direction) {
    case kDataIn:
        hdr.dxfer_direction = command.length ? SG_DXFER_FROM_DEV : SG_DXFER_NONE;
        break;
    case kDataOut:
        hdr.dxfer_direction = command.length ? SG_DXFER_TO_DEV : SG_DXFER_NONE;
        break;
    case kNoData:
        hdr.dxfer_direction = SG_DXFER_NONE;
        break;
    default:
        return kErrorInvalidParameter;
    }
    // The data goes through a buffer that starts on a page. The block layer maps a user
    // buffer that meets the queue's alignment (512 bytes under usb-storage) page by page
    // into a scatter-gather list, and a USB host controller that needs every piece but
    // the last to be whole packets (dummy_hcd, and any without the kernel's
    // no_sg_constraint) refuses the transfer (EINVAL) when a piece is not: a buffer on
    // 512 bytes but not 1024 that crosses a page splits into pieces of 512-byte
    // multiples, which SuperSpeed's 1024-byte packets do not divide. usb-storage takes
    // the refusal for a transport failure and resets the port, before any data moved;
    // a retry with the same buffer fails alike.
    std::unique_ptr<uint8_t, void (*)(void*)> bounce(nullptr, std::free);
    if (hdr.dxfer_direction != SG_DXFER_NONE) {
        hdr.dxfer_len = command.length;
        hdr.dxferp = command.data;
        const long page = sysconf(_SC_PAGESIZE) > 0 ? sysconf(_SC_PAGESIZE) : 4096;
        if (reinterpret_cast<uintptr_t>(command.data) % static_cast<uintptr_t>(page) != 0) {
            void* p = nullptr;
            if (posix_memalign(&p, static_cast<size_t>(page), command.length) != 0)
                return kErrorNotEnoughMemory;
            bounce.reset(static_cast<uint8_t*>(p));
            std::memcpy(bounce.get(), command.data, command.length);
            hdr.dxferp = bounce.get();
        }
    }
    const uint64_t ms = static_cast<uint64_t>(command.timeout_s) * 1000u;
    hdr.timeout = ms > UINT_MAX ? UINT_MAX : static_cast<unsigned int>(ms);

    int rc;
    if (options_.ioctl)
        rc = options_.ioctl(static_cast<int>(handle), SG_IO, &hdr);
    else
        rc = ::ioctl(static_cast<int>(handle), SG_IO, &hdr);
    if (rc < 0)
        return win32_error_from_errno(errno);

    if (bounce && hdr.dxfer_direction == SG_DXFER_FROM_DEV) {
        const uint32_t moved = hdr.resid >= 0 && static_cast<uint32_t>(hdr.resid) <= command.length
                                   ? command.length - static_cast<uint32_t>(hdr.resid)
                                   : command.length;
        std::memcpy(command.data, bounce.get(), moved);
    }

    if (uint32_t err = error_from_host_status(hdr.host_status))
        return err;
    if (uint32_t err = error_from_driver_status(hdr.driver_status))
        return err;
    outcome->status = hdr.status;
    outcome->sense_length = hdr.sb_len_wr > sizeof outcome->sense ? sizeof outcome->sense : hdr.sb_len_wr;
    if (hdr.dxfer_direction != SG_DXFER_NONE && hdr.resid >= 0 && static_cast<uint32_t>(hdr.resid) <= command.length)
        outcome->transferred = command.length - static_cast<uint32_t>(hdr.resid);
    return kErrorSuccess;
}

}  // namespace platform
