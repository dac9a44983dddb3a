#include "platform/format_check.h"

#include "platform/platform.h"
#include "platform/text.h"

#include <cstdio>
#include <cwchar>

namespace platform {
namespace {

bool equals_ignoring_case(const std::string& a, const char* b)
{
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 'a' + 'A');
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 'a' + 'A');
        if (x != y)
            return false;
    }
    return i == a.size() && b[i] == 0;
}

// A value quoted for a log line: printable ASCII as it is, everything else as \xNN, so a
// line break or escape sequence in a settings value cannot forge or garble log lines.
std::string quoted(const std::string& value)
{
    std::string out = "\"";
    for (unsigned char c : value) {
        if (c >= 0x20 && c < 0x7F && c != '"' && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02X", c);
            out += buf;
        }
    }
    return out + "\"";
}

// Characters a label must not carry: the command separators and redirections of the
// command interpreters that see labels, quoting and expansion characters, and the
// characters exFAT and NTFS labels cannot hold.
constexpr wchar_t kForbiddenInLabel[] = L"&|<>^;`$%\"\\/*?:";

bool is_line_break(uint32_t c)
{
    return c == '\n' || c == '\r' || c == 0x0B || c == 0x0C || c == 0x85 || c == 0x2028 || c == 0x2029;
}

bool is_control(uint32_t c)
{
    return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0xFFFD || c == 0xFEFF || (c >= 0x200B && c <= 0x200F) ||
           (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// Length of a text in UTF-16 code units, the unit both file systems count labels in.
size_t utf16_length(const std::wstring& text)
{
#if WCHAR_MAX > 0xFFFF
    size_t n = 0;
    for (wchar_t c : text)
        n += (static_cast<uint32_t>(c) >= 0x10000) ? 2 : 1;
    return n;
#else
    return text.size();  // wide strings are UTF-16 already
#endif
}

}  // namespace

FormatRefusal check_format_request(const FormatRequest& request, std::string* message)
{
    std::string local;
    std::string& msg = message ? *message : local;
    msg.clear();

    if (!equals_ignoring_case(request.partition_style, "GPT") &&
        !equals_ignoring_case(request.partition_style, "MBR")) {
        msg = "Partition style " + quoted(request.partition_style) + " is not supported; use GPT or MBR.";
        return FormatRefusal::kPartitionStyle;
    }
    const bool exfat = equals_ignoring_case(request.file_system, "exFAT");
    if (!exfat && !equals_ignoring_case(request.file_system, "NTFS")) {
        msg = "File system " + quoted(request.file_system) + " is not supported; use exFAT or NTFS.";
        return FormatRefusal::kFileSystem;
    }

    const std::wstring label = wide_from_utf8(request.label);
    if (utf8_from_wide(label) != request.label) {
        msg = "Volume label " + quoted(request.label) + " is not valid UTF-8 text.";
        return FormatRefusal::kLabel;
    }
    for (wchar_t wc : label) {
        const uint32_t c = static_cast<uint32_t>(wc);
        if (is_line_break(c)) {
            msg = "Volume label " + quoted(request.label) + " contains a line break.";
            return FormatRefusal::kLabel;
        }
        if (is_control(c)) {
            msg = "Volume label " + quoted(request.label) + " contains a control character.";
            return FormatRefusal::kLabel;
        }
        for (const wchar_t* f = kForbiddenInLabel; *f; ++f) {
            if (wc == *f) {
                msg = "Volume label " + quoted(request.label) + " contains the character '" +
                      std::string(1, static_cast<char>(wc)) +
                      "', a command separator or a character labels cannot hold.";
                return FormatRefusal::kLabel;
            }
        }
    }
    if (!label.empty() && (label.front() == L'-' || label.front() == L' ')) {
        // A leading dash would read as an option to the tools that take the label.
        msg = "Volume label " + quoted(request.label) + " must not begin with a dash or a blank.";
        return FormatRefusal::kLabel;
    }
    const size_t limit = exfat ? 11 : 32;
    if (utf16_length(label) > limit) {
        msg = "Volume label " + quoted(request.label) + " is longer than " + std::to_string(limit) +
              " characters, the most " + (exfat ? "exFAT" : "NTFS") + " allows.";
        return FormatRefusal::kLabel;
    }
    return FormatRefusal::kNone;
}

bool is_system_mount_point(const std::string& mount_point)
{
    if (mount_point.empty())
        return false;
    if (mount_point == "/")
        return true;
    static const char* const kSystemTrees[] = {
        "/boot", "/efi",  "/usr", "/var",   "/home",  "/etc",    "/opt",  "/srv", "/root",
        "/bin",  "/sbin", "/lib", "/lib32", "/lib64", "/libx32", "/snap", "/nix", "/gnu",
    };
    for (const char* tree : kSystemTrees) {
        const std::string t(tree);
        if (mount_point == t ||
            (mount_point.size() > t.size() && mount_point.compare(0, t.size(), t) == 0 && mount_point[t.size()] == '/'))
            return true;
    }
    return false;
}

FormatRefusal check_disk_usage(const std::string& drive_path, const DiskUsage& usage, std::string* message)
{
    std::string local;
    std::string& msg = message ? *message : local;
    msg.clear();
    const std::string path = quoted(drive_path);
    if (!usage.whole_disk) {
        msg = "Device " + path + " is not a whole disk.";
        return FormatRefusal::kNotWholeDisk;
    }
    if (usage.holds_system) {
        msg = "Device " + path + " holds the running system.";
        return FormatRefusal::kSystemDisk;
    }
    for (const std::string& mp : usage.mount_points) {
        if (is_system_mount_point(mp)) {
            msg = "Device " + path + " holds the system file system mounted at " + quoted(mp) + ".";
            return FormatRefusal::kSystemDisk;
        }
    }
    if (usage.holds_swap) {
        msg = "Device " + path + " holds active swap space.";
        return FormatRefusal::kSystemDisk;
    }
    if (!usage.holders.empty()) {
        msg = "Device " + path + " is in use by " + quoted(usage.holders.front()) + ".";
        return FormatRefusal::kInUse;
    }
    return FormatRefusal::kNone;
}

uint32_t format_refusal_error(FormatRefusal refusal)
{
    switch (refusal) {
    case FormatRefusal::kNone:
        return kErrorSuccess;
    case FormatRefusal::kPartitionStyle:
    case FormatRefusal::kFileSystem:
    case FormatRefusal::kLabel:
    case FormatRefusal::kNotWholeDisk:
        return kErrorInvalidParameter;
    case FormatRefusal::kNoDisk:
        return kErrorFileNotFound;
    case FormatRefusal::kSystemDisk:
        return kErrorAccessDenied;
    case FormatRefusal::kUnavailable:
        return kErrorNotSupported;
    case FormatRefusal::kInUse:
        return kErrorBusy;
    }
    return kErrorGenFailure;
}

}  // namespace platform
