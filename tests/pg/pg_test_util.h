// Fixtures of the parameter page tests: a scratch folder, whole-file helpers, a captured
// log and firmware header prefixes built in code.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "logger.h"

namespace pgtest {

class TempDir {
public:
    TempDir()
    {
        static std::atomic<unsigned> counter{0};
        std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
        path_ = std::filesystem::temp_directory_path() /
                ("bridgemp-pg-" + std::to_string(rng()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    std::string file(const std::string& name) const { return (path_ / name).string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

inline void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A fwsig prefix (96 bytes, optionally longer) with the given flags and version.
inline std::vector<uint8_t> fwsig_prefix(uint32_t flags, uint32_t major, uint32_t minor, uint32_t revision,
                                         size_t size = 96)
{
    std::vector<uint8_t> b(size, 0);
    auto put = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i)
            b[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    put(0, 0x97463136);
    put(60, flags);
    put(76, major);
    put(80, minor);
    put(84, revision);
    return b;
}

// Collects log lines while alive.
class LogCapture {
public:
    LogCapture() { previous_ = log_set_sink(&LogCapture::sink); lines().clear(); }
    ~LogCapture() { log_set_sink(previous_); }
    std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        out.swap(lines());
        return out;
    }
    bool contains(const std::string& text)
    {
        std::lock_guard<std::mutex> lock(mutex());
        for (const std::string& l : lines()) {
            if (l.find(text) != std::string::npos)
                return true;
        }
        return false;
    }

private:
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& lines()
    {
        static std::vector<std::string> l;
        return l;
    }
    static void sink(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        lines().emplace_back(line);
    }
    LogSink previous_ = nullptr;
};

}  // namespace pgtest
