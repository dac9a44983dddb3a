// The disk format: one partition over the disk (sfdisk), the kernel told of it (partx),
// the file system (mkfs.exfat, mkfs.ntfs) with its label, and a mount, with the
// kernel's driver where it has one and the FUSE driver otherwise.
#include "linux_backend.h"
#include "linux_system.h"

#include <cerrno>
#include <cstring>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

namespace platform {
namespace lx {
namespace {

constexpr uint32_t kProgramTimeoutMs = 300000;

bool is_gpt(const std::string& style)
{
    return style.size() == 3 && (style[0] | 0x20) == 'g' && (style[1] | 0x20) == 'p' && (style[2] | 0x20) == 't';
}

bool is_exfat(const std::string& fs)
{
    return fs.size() == 5 && (fs[0] | 0x20) == 'e' && (fs[1] | 0x20) == 'x' && (fs[2] | 0x20) == 'f' &&
           (fs[3] | 0x20) == 'a' && (fs[4] | 0x20) == 't';
}

void sleep_ms(int ms)
{
    timespec ts = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&ts, nullptr);
}

// Runs one step, a tool of the system; a failure fills the result's message. A step that
// keeps what it started leaves the programs it started running (a FUSE driver stays to
// serve the volume it mounted).
uint32_t step(const std::vector<std::string>& argv, const std::string& input, FormatResult* result,
              bool keep_started = false)
{
    result->output += "$";
    for (const std::string& a : argv)
        result->output += " " + a;
    result->output += "\n";
    ProgramRequest request;
    request.kind = ProgramKind::kSystemTool;
    request.program = argv[0];
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.input = input;
    request.timeout_ms = kProgramTimeoutMs;
    request.keep_started = keep_started;
    ProgramResult run;
    uint32_t err = run_program(request, &run);
    result->output += run.output;
    result->output += run.errors;
    if (err == 0 && run.timed_out)
        err = kErrorTimeout;
    if (err == kErrorFileNotFound) {
        result->message = "The program " + argv[0] + " is not installed.";
        return err;
    }
    if (err != 0) {
        result->message = "The program " + argv[0] + " could not run to its end.";
        return err;
    }
    if (run.exit_code != 0) {
        result->message = "The program " + argv[0] + " failed with exit code " + std::to_string(run.exit_code) + ".";
        return kErrorGenFailure;
    }
    return kErrorSuccess;
}

}  // namespace

uint32_t format_block_disk(const std::string& name, const FormatRequest& request, const std::string& mount_root,
                           FormatResult* result)
{
    if (name.empty()) {
        result->refusal = FormatRefusal::kNoDisk;
        result->message = "No such disk.";
        return kErrorFileNotFound;
    }
    const bool gpt = is_gpt(request.partition_style);
    const bool exfat = is_exfat(request.file_system);
    const std::string disk = "/dev/" + name;
    const char* mkfs = exfat ? "mkfs.exfat" : "mkfs.ntfs";
    for (const char* program : {"sfdisk", "partx", mkfs}) {
        if (find_program(program).empty()) {
            result->refusal = FormatRefusal::kUnavailable;
            result->message = std::string("The program ") + program + " is not installed.";
            return kErrorNotSupported;
        }
    }

    // Whatever is mounted from the disk comes off first (the checks have made sure that
    // none of it belongs to the system).
    if (uint32_t err = unmount_block(name, &result->message))
        return err;

    // One primary partition over the whole disk, of the type both systems take for a
    // data volume; every old signature on the disk and in the partition is wiped.
    const std::string script = gpt ? "label: gpt\ntype=EBD0A0A2-B9E5-4433-87C0-68B6B72699C7\n" : "label: dos\ntype=7\n";
    if (uint32_t err = step({"sfdisk", "--wipe", "always", "--wipe-partitions", "always", disk}, script, result))
        return err;
    // The kernel does not reread the table of every kind of disk (loop devices): tell it.
    if (uint32_t err = step({"partx", "--update", disk}, std::string(), result))
        return err;

    // Wait for the partition's node.
    std::string part;
    for (int waited = 0; waited <= 10000; waited += 100) {
        const std::vector<std::string> parts = partitions_of(name);
        if (!parts.empty()) {
            struct stat st;
            if (stat(("/dev/" + parts.front()).c_str(), &st) == 0 && S_ISBLK(st.st_mode)) {
                part = parts.front();
                break;
            }
        }
        sleep_ms(100);
    }
    if (part.empty()) {
        result->message = "The new partition of " + disk + " did not appear.";
        return kErrorNotReady;
    }
    const std::string node = "/dev/" + part;

    std::vector<std::string> argv{mkfs};
    if (!exfat)
        argv.push_back("--quick");
    if (!request.label.empty()) {
        // The label travels as one argument of its own; the checks have kept a leading
        // dash out of it.
        argv.push_back(exfat ? "--volume-label" : "--label");
        argv.push_back(request.label);
    }
    argv.push_back(node);
    if (uint32_t err = step(argv, std::string(), result))
        return err;

    // Mount it where the tool keeps its volumes.
    return mount_volume(part, exfat, mount_root, result);
}

uint32_t mount_volume(const std::string& part, bool exfat, const std::string& mount_root, FormatResult* result)
{
    const std::string node = "/dev/" + part;
    const char* fuse_helper = exfat ? "mount.exfat-fuse" : "ntfs-3g";
    if (mkdir(mount_root.c_str(), 0755) != 0 && errno != EEXIST) {
        result->message = "Cannot create " + mount_root + ": " + std::strerror(errno);
        return win32_error_from_errno(errno);
    }
    const std::string target = mount_root + "/" + part;
    if (mkdir(target.c_str(), 0755) != 0 && errno != EEXIST) {
        result->message = "Cannot create " + target + ": " + std::strerror(errno);
        return win32_error_from_errno(errno);
    }
    // The old "ntfs" kernel driver is left out: it mounts read-only, and the volume is
    // mounted to be written to. A kernel driver that mounts read-only all the same gives
    // way to the FUSE driver.
    bool mounted = false;
    if (mount(node.c_str(), target.c_str(), exfat ? "exfat" : "ntfs3", MS_NOSUID | MS_NODEV, nullptr) == 0) {
        struct statvfs vfs;
        if (statvfs(target.c_str(), &vfs) == 0 && !(vfs.f_flag & ST_RDONLY)) {
            mounted = true;
            result->output += "mounted " + node + " on " + target + " (" + (exfat ? "exfat" : "ntfs3") + ")\n";
        } else {
            umount2(target.c_str(), UMOUNT_NOFOLLOW);
        }
    }
    if (!mounted) {
        // No kernel driver for the file system here: its FUSE driver.
        if (uint32_t err = step({fuse_helper, node, target}, std::string(), result, true)) {
            rmdir(target.c_str());
            return err;
        }
    }
    result->mount_path = target;
    return kErrorSuccess;
}

}  // namespace lx

uint32_t LinuxBackend::do_format_disk(const std::string& drive_path, const FormatRequest& request, FormatResult* result)
{
    return lx::format_block_disk(lx::block_name(drive_path), request, options_.mount_root, result);
}

}  // namespace platform
