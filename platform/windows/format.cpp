// The disk format: diskpart partitions and formats the disk from a script on its standard
// input, the command interpreter sets the label of the new volume.
//
// Both programs are started by their full paths in the system folder, with the system
// folder as their working folder, so that nothing an operator keeps in the tool's working
// folder is started in their place. A program that does not finish in its time is ended
// and the format fails. The format counts as done only when diskpart ended, its format
// reported completion, the new volume has a drive letter and its file system is the one
// asked for.
#include "windows_backend.h"
#include "windows_internal.h"

#include "platform/format_check.h"

#include "platform/text.h"

#include <cstdio>

namespace platform {
namespace {

bool same_ascii_nocase(const std::string& a, const std::string& b)
{
    return win::equal_ascii_nocase(wide_from_utf8(a), wide_from_utf8(b));
}

// diskpart writes 8-bit text when its output is a pipe; should it ever write UTF-16, the
// text is taken from that instead of stopping at its first zero byte.
std::string output_text(const std::string& raw)
{
    if (raw.size() >= 2 && raw.size() % 2 == 0 &&
        (raw[1] == 0 || (static_cast<unsigned char>(raw[0]) == 0xFF && static_cast<unsigned char>(raw[1]) == 0xFE))) {
        std::wstring wide;
        for (size_t i = 0; i + 1 < raw.size(); i += 2)
            wide += static_cast<wchar_t>(static_cast<unsigned char>(raw[i]) |
                                         (static_cast<unsigned char>(raw[i + 1]) << 8));
        if (!wide.empty() && wide[0] == 0xFEFF)
            wide.erase(0, 1);
        return utf8_from_wide(wide);
    }
    const size_t zero = raw.find('\0');
    return zero == std::string::npos ? raw : raw.substr(0, zero);
}

// A path for a message: printable ASCII as it is, anything else as '?'.
std::string shown(const std::string& path)
{
    std::string out;
    for (unsigned char c : path)
        out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
    return out;
}

// A UTF-8 text in the OEM code page, without best-fit replacements; false when a
// character has no place there.
bool to_oem(const Win32Api& api, const std::string& text, std::string* bytes)
{
    const std::wstring wide = wide_from_utf8(text);
    if (wide.empty()) {
        bytes->clear();
        return true;
    }
    const int length = static_cast<int>(wide.size());
    BOOL lossy = FALSE;
    DWORD flags = WC_NO_BEST_FIT_CHARS;
    LPBOOL lossy_out = &lossy;
    int n = api.WideCharToMultiByte(CP_OEMCP, flags, wide.data(), length, nullptr, 0, nullptr, lossy_out);
    if (n <= 0) {
        // A UTF-8 code page takes neither the flag nor the question, and loses nothing.
        flags = 0;
        lossy_out = nullptr;
        n = api.WideCharToMultiByte(CP_OEMCP, flags, wide.data(), length, nullptr, 0, nullptr, lossy_out);
    }
    if (n <= 0 || lossy)
        return false;
    bytes->assign(static_cast<size_t>(n), '\0');
    return api.WideCharToMultiByte(CP_OEMCP, flags, wide.data(), length, &(*bytes)[0], n, nullptr, lossy_out) == n &&
           !lossy;
}

}  // namespace

namespace win {

std::string diskpart_script(int32_t disk_number, const FormatRequest& request)
{
    std::string script;
    script += "rescan\n";
    script += "select disk " + std::to_string(disk_number) + "\n";
    script += "online disk\n";
    script += "attributes disk clear readonly\n";
    script += "clean\n";
    script += "convert " + request.partition_style + "\n";
    script += "create partition primary\n";
    script += "list volume\n";
    script += "format quick fs=" + request.file_system + "\n";
    script += "assign\n";
    return script;
}

std::string label_command(const std::string& letter, const std::string& label)
{
    return "label " + letter + " " + label + "\n";
}

bool format_completed(const std::string& output)
{
    size_t start = 0;
    while (start <= output.size()) {
        size_t end = output.find_first_of("\r\n", start);
        if (end == std::string::npos)
            end = output.size();
        size_t i = start;
        while (i < end && (output[i] == ' ' || output[i] == '\t'))
            ++i;
        if (end - i >= 3 && output.compare(i, 3, "100") == 0 &&
            (i + 3 == end || output[i + 3] == ' ' || output[i + 3] == '%'))
            return true;
        start = end + 1;
    }
    return false;
}

}  // namespace win

uint32_t WindowsBackend::do_format_disk(const std::string& drive_path, const FormatRequest& request,
                                        FormatResult* result)
{
    const Win32Api& api = options_.api;
    int32_t type = kDeviceTypeNone;
    const int32_t number = parse_drive_path(drive_path, &type);
    if (type != kDeviceTypeDisk) {
        result->refusal = FormatRefusal::kNotWholeDisk;
        result->message = "Device \"" + shown(drive_path) + "\" is not a disk.";
        return format_refusal_error(result->refusal);
    }
    if (number <= 0) {
        // Disk 0 is the station's own; a number below it names no disk.
        result->refusal = number == 0 ? FormatRefusal::kSystemDisk : FormatRefusal::kNoDisk;
        result->message = "Device \"" + shown(drive_path) + "\" is " +
                          (number == 0 ? "the system's own disk" : "no disk") + " and is never formatted.";
        return format_refusal_error(result->refusal);
    }
    const std::wstring folder = win::system_folder(api);
    if (folder.empty()) {
        result->refusal = FormatRefusal::kUnavailable;
        result->message = "The system folder is unknown, so diskpart cannot be started.";
        return format_refusal_error(result->refusal);
    }

    // Partition and format.
    ProgramRequest diskpart;
    diskpart.program = "diskpart";
    diskpart.folder = utf8_from_wide(folder);
    diskpart.input = win::diskpart_script(number, request);
    diskpart.timeout_ms = options_.diskpart_timeout_ms;
    ProgramResult run;
    result->output += "> diskpart\n" + diskpart.input;
    uint32_t err = run_program(diskpart, &run);
    const std::string text = output_text(run.output) + output_text(run.errors);
    result->output += text;
    if (err != 0) {
        result->message = "diskpart could not be started (" + std::to_string(err) + ").";
        return err;
    }
    if (run.timed_out) {
        result->message = "diskpart did not finish within " + std::to_string(options_.diskpart_timeout_ms / 1000) +
                          " seconds and was ended.";
        return kErrorTimeout;
    }
    if (!win::format_completed(text)) {
        result->message = "diskpart did not report a completed format of disk " + std::to_string(number) + ".";
        return kErrorGenFailure;
    }

    // The drive letter the system gives the new volume; it may take a moment.
    std::string letter;
    for (uint32_t waited = 0;; waited += options_.letter_poll_ms) {
        if (find_volume(drive_path, &letter) == 0)
            break;
        if (waited >= options_.letter_wait_ms || options_.letter_poll_ms == 0) {
            result->message = "The new volume of disk " + std::to_string(number) + " got no drive letter.";
            return kErrorFileNotFound;
        }
        api.Sleep(options_.letter_poll_ms);
    }

    // The label, through the command interpreter, only ever for a drive letter ("X:").
    if (!request.label.empty()) {
        const std::string command = win::label_command(letter, request.label);
        // The interpreter reads its input in the console's (OEM) code page.
        std::string bytes;
        if (!to_oem(api, command, &bytes)) {
            result->message = "The label \"" + shown(request.label) + "\" cannot be written in the system's code page.";
            return kErrorInvalidParameter;
        }
        result->output += "> cmd\n" + command;
        ProgramRequest cmd;
        cmd.program = "cmd";
        cmd.arguments = {"/d"};  // no AutoRun commands from the registry run before ours
        cmd.folder = utf8_from_wide(folder);
        cmd.input = bytes;
        cmd.timeout_ms = options_.label_timeout_ms;
        ProgramResult label_run;
        err = run_program(cmd, &label_run);
        result->output += output_text(label_run.output) + output_text(label_run.errors);
        if (err != 0) {
            result->message = "The command interpreter could not be started (" + std::to_string(err) + ").";
            return err;
        }
        if (label_run.timed_out) {
            result->message = "The label command did not finish within " +
                              std::to_string(options_.label_timeout_ms / 1000) + " seconds and was ended.";
            return kErrorTimeout;
        }
    }

    VolumeInfo info;
    err = volume_info(letter, &info);
    if (err != 0) {
        result->message = "The new volume " + letter + " cannot be read (" + std::to_string(err) + ").";
        return err;
    }
    if (!same_ascii_nocase(info.file_system, request.file_system)) {
        result->message = "The new volume " + letter + " has the file system \"" + info.file_system + "\", not \"" +
                          request.file_system + "\".";
        return kErrorGenFailure;
    }
    result->mount_path = letter;
    return kErrorSuccess;
}

}  // namespace platform
