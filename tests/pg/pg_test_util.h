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

#include "bridge/logger.h"
#include "testutil.h"

namespace pgtest {

using testutil::TempDir;

inline void write_file(const std::string& path, const std::string& contents)
{
    std::ofstream out(std::filesystem::u8path(path), std::ios::binary | std::ios::trunc);
    out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
}

inline void write_bytes(const std::string& path, const std::vector<uint8_t>& bytes)
{
    write_file(path, std::string(bytes.begin(), bytes.end()));
}

inline std::string read_text(const std::string& path)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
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

using testutil::LogCapture;

}  // namespace pgtest
