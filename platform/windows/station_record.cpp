// The installer's record of the station (HKLM\Software\bridgemp) and the program's own
// folder, on Windows. Part of platform_core, beside the portable half in
// platform/src/station_folder.cpp.
#include "platform/station_folder.h"
#include "platform/text.h"

#include <windows.h>

#include <vector>

namespace platform {

namespace {

// A REG_SZ value of an open key, "" when it is missing or of another type.
std::wstring string_value(HKEY key, const wchar_t* name)
{
    DWORD type = 0;
    DWORD bytes = 0;
    if (RegQueryValueExW(key, name, nullptr, &type, nullptr, &bytes) != ERROR_SUCCESS || type != REG_SZ || bytes == 0)
        return std::wstring();
    std::vector<wchar_t> buffer(bytes / sizeof(wchar_t) + 1, L'\0');
    if (RegQueryValueExW(key, name, nullptr, &type, reinterpret_cast<BYTE*>(buffer.data()), &bytes) != ERROR_SUCCESS ||
        type != REG_SZ)
        return std::wstring();
    return std::wstring(buffer.data());
}

// The absolute long form of a path (short 8.3 names expanded where the path exists), so
// that a recorded "C:\PROGRA~1\bridgemp" and the program's "C:\Program Files\bridgemp"
// compare as the same folder.
std::wstring long_form(const std::wstring& path)
{
    if (path.empty())
        return path;
    std::wstring full(MAX_PATH, L'\0');
    DWORD n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    if (n >= full.size()) {
        full.assign(n + 1, L'\0');
        n = GetFullPathNameW(path.c_str(), static_cast<DWORD>(full.size()), &full[0], nullptr);
    }
    if (n == 0 || n >= full.size())
        return path;
    full.resize(n);
    std::wstring longer(full.size() + MAX_PATH, L'\0');
    n = GetLongPathNameW(full.c_str(), &longer[0], static_cast<DWORD>(longer.size()));
    if (n >= longer.size()) {
        longer.assign(n + 1, L'\0');
        n = GetLongPathNameW(full.c_str(), &longer[0], static_cast<DWORD>(longer.size()));
    }
    if (n == 0 || n >= longer.size())
        return full;
    longer.resize(n);
    return longer;
}

}  // namespace

StationRecord read_station_record()
{
    StationRecord record;
    HKEY key = nullptr;
    // The installer is a 64-bit program and writes to the 64-bit view.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"Software\\bridgemp", 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) !=
        ERROR_SUCCESS)
        return record;
    record.install_dir = utf8_from_wide(long_form(string_value(key, L"InstallDir")));
    record.station_dir = utf8_from_wide(string_value(key, L"StationFolder"));
    RegCloseKey(key);
    return record;
}

std::string program_folder()
{
    std::wstring path(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = GetModuleFileNameW(nullptr, &path[0], static_cast<DWORD>(path.size()));
        if (n == 0)
            return std::string();
        if (n < path.size()) {
            path.resize(n);
            break;
        }
        path.assign(path.size() * 2, L'\0');
    }
    const size_t slash = path.find_last_of(L"\\/");
    if (slash == std::wstring::npos)
        return std::string();
    return utf8_from_wide(long_form(path.substr(0, slash)));
}

}  // namespace platform
