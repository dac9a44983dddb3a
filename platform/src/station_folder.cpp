#include "platform/station_folder.h"

#include <cctype>
#include <filesystem>
#include <fstream>
#include <random>
#include <system_error>

namespace platform {

namespace {

// The path as text to compare: backslashes, no trailing separator (but the one of a drive
// root "C:\"), lower-case ASCII letters. Windows compares file names without case; the
// folders named here are the installer's, in its own spelling or the user's.
std::string folder_key(const std::string& path)
{
    std::string key;
    key.reserve(path.size());
    for (char c : path)
        key += c == '/' ? '\\' : static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    while (key.size() > 1 && key.back() == '\\' && !(key.size() == 3 && key[1] == ':'))
        key.pop_back();
    return key;
}

}  // namespace

bool same_windows_folder(const std::string& a, const std::string& b)
{
    return !a.empty() && !b.empty() && folder_key(a) == folder_key(b);
}

std::string station_folder_for(const std::string& program_dir, const StationRecord& record)
{
    if (record.station_dir.empty() || !same_windows_folder(program_dir, record.install_dir))
        return std::string();
    return record.station_dir;
}

std::string use_station_folder(const std::string& folder)
{
    namespace fs = std::filesystem;
    const fs::path path = fs::u8path(folder);
    std::error_code ec;
    if (!fs::is_directory(path, ec)) {
        ec.clear();
        if (fs::exists(path, ec))
            return "it is no folder";
        ec.clear();
        if (!fs::create_directories(path, ec) && ec)
            return "it cannot be made: " + ec.message();
    }
    const fs::path before = fs::current_path(ec);
    ec.clear();
    fs::current_path(path, ec);
    if (ec)
        return "it cannot be entered: " + ec.message();
    // A file of this start only, removed at once: other programs of the station may start
    // at the same moment.
    const std::string probe = ".bridgemp-write-check-" + std::to_string(std::random_device{}());
    bool written = false;
    {
        std::ofstream out(probe, std::ios::binary | std::ios::trunc);
        written = static_cast<bool>(out << "x") && static_cast<bool>(out.flush());
    }
    fs::remove(fs::u8path(probe), ec);
    if (!written) {
        ec.clear();
        if (!before.empty())
            fs::current_path(before, ec);
        return "no file can be written in it";
    }
    return std::string();
}

StationStart enter_station_folder()
{
    StationStart start;
    start.folder = station_folder_for(program_folder(), read_station_record());
    if (start.folder.empty())
        return start;
    const std::string why = use_station_folder(start.folder);
    if (!why.empty()) {
        std::error_code ec;
        const std::string here = std::filesystem::current_path(ec).u8string();
        start.problem = "The station folder " + start.folder + " that the installer recorded cannot be used (" + why +
                        "); this run works in " + (here.empty() ? std::string("its working directory") : here) +
                        " instead.";
    }
    return start;
}

#if !defined(_WIN32)
StationRecord read_station_record() { return StationRecord(); }
std::string program_folder() { return std::string(); }
#endif

}  // namespace platform
