// Helpers shared by the test areas: a scratch folder, captured logger lines, captured
// standard output and a runner for the built bridgemp-tool.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <random>
#include <string>
#include <vector>

#include <iostream>
#include <memory>
#include <thread>

#if defined(_WIN32)
#include <fcntl.h>
#include <io.h>
#define popen _popen
#define pclose _pclose
#else
#include <sys/wait.h>
#include <unistd.h>
#endif
#if defined(__linux__)
#include <sys/fsuid.h>
#include <unistd.h>
#endif

#include "bridge/logger.h"
#include "platform/platform.h"
#include "platform/text.h"

namespace testutil {

// A fresh folder below the system's temporary folder, removed with everything in it.
class TempDir {
public:
    explicit TempDir(const std::string& prefix = "bridgemp-test")
    {
        static std::atomic<unsigned> counter{0};
        std::mt19937_64 rng{static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count()) ^
                            std::random_device{}()};
        path_ = std::filesystem::temp_directory_path() /
                (prefix + "-" + std::to_string(rng()) + "-" + std::to_string(counter++));
        std::filesystem::create_directories(path_);
    }
    ~TempDir()
    {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The path of a file in the folder; the name is UTF-8.
    std::string file(const std::string& name) const { return (path_ / std::filesystem::u8path(name)).u8string(); }
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// Logger lines collected through the logger's sink, in one process-wide store. An object
// collects while it lives; the static start()/stop() serve fixtures that manage it
// themselves.
//
// Tests look for log lines by their tag and source ("[CRITICAL]SptiUsb_p::read_flash(")
// written out as literals, never through the code's own constants: the station's log.txt
// is read and filtered by these texts, so a test fails when one of them changes, even when
// the change came with a renamed function.
class LogCapture {
public:
    LogCapture() { start(); }
    ~LogCapture() { stop(); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    static void start()
    {
        clear();
        log_set_sink(&sink);
    }
    static void stop() { log_set_sink(nullptr); }

    static std::vector<std::string> lines()
    {
        std::lock_guard<std::mutex> lock(mutex());
        return store();
    }
    // The lines so far, leaving the store empty.
    static std::vector<std::string> take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::vector<std::string> out;
        out.swap(store());
        return out;
    }
    static void clear()
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().clear();
    }
    // Number of lines that contain the piece.
    static size_t count(const std::string& piece)
    {
        size_t n = 0;
        for (const std::string& l : lines())
            n += l.find(piece) != std::string::npos;
        return n;
    }
    static bool contains(const std::string& piece) { return count(piece) != 0; }

private:
    static void sink(const char* line)
    {
        std::lock_guard<std::mutex> lock(mutex());
        store().emplace_back(line);
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::vector<std::string>& store()
    {
        static std::vector<std::string> s;
        return s;
    }
};

// The system's text of an error code as log lines carry it, without its line break: the
// Windows wording on every platform, the system's own on Windows (Wine words it its own way).
inline std::string system_text(uint32_t code)
{
    std::string text;
    platform::system_message(code, &text);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
        text.pop_back();
    return text;
}

// Root may read and write any file. While alive, this thread checks file access as an
// ordinary user instead (the file-system identity is per thread on Linux).
class OrdinaryFileUser {
public:
    OrdinaryFileUser()
    {
#if defined(__linux__)
        if (geteuid() == 0) {
            setfsgid(65534);
            setfsuid(65534);
            switched_ = true;
        }
#endif
    }
    ~OrdinaryFileUser()
    {
#if defined(__linux__)
        if (switched_) {
            setfsuid(0);
            setfsgid(0);
        }
#endif
    }
    OrdinaryFileUser(const OrdinaryFileUser&) = delete;
    OrdinaryFileUser& operator=(const OrdinaryFileUser&) = delete;

private:
    bool switched_ = false;
};

// What the process writes to one of its standard streams while the capture lives, taken
// through a pipe that a thread of its own drains (so a writer never waits on a full
// pipe). For the output of code that prints (the cfg parser's messages, the transport's
// sense line); log lines are taken through LogCapture, and standard error is left alone
// so that a sanitizer's report always reaches the test's output.
class StreamCapture {
public:
    explicit StreamCapture(FILE* stream = stdout) : stream_(stream), fd_(fileno(stream))
    {
        flush();
        int fds[2];
#if defined(_WIN32)
        if (_pipe(fds, 65536, _O_BINARY) != 0)
            return;
#else
        if (pipe(fds) != 0)
            return;
#endif
        saved_ = dup(fd_);
        dup2(fds[1], fd_);
        close(fds[1]);
        const int read_end = fds[0];
        reader_ = std::thread([this, read_end] {
            char buffer[4096];
            for (;;) {
                const auto n = read(read_end, buffer, sizeof(buffer));
                if (n <= 0)
                    break;
                text_.append(buffer, static_cast<size_t>(n));
            }
            close(read_end);
        });
    }
    ~StreamCapture() { take(); }
    StreamCapture(const StreamCapture&) = delete;
    StreamCapture& operator=(const StreamCapture&) = delete;

    // Ends the capture (the stream writes where it did before) and returns the text.
    std::string take()
    {
        if (saved_ >= 0) {
            flush();
            dup2(saved_, fd_);  // closes the pipe's last write end: the reader sees its end
            close(saved_);
            saved_ = -1;
        }
        if (reader_.joinable())
            reader_.join();
        return text_;
    }

private:
    void flush()
    {
        if (stream_ == stdout)
            std::cout.flush();
        else
            std::cerr.flush();
        std::fflush(stream_);
    }

    FILE* stream_;
    int fd_;
    int saved_ = -1;
    std::thread reader_;
    std::string text_;
};

struct ToolRun {
    int exit_code = -1;
    std::string out;
    std::string err;
};

#if defined(_WIN32)
// One argument of a Windows command line: in double quotes, with the backslashes before a
// quote doubled and the quote escaped, as programs split their command line.
inline std::string shell_quote(const std::string& text)
{
    std::string out = "\"";
    size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            ++backslashes;
            continue;
        }
        if (c == '"')
            backslashes = backslashes * 2 + 1;
        out.append(backslashes, '\\');
        backslashes = 0;
        out += c;
    }
    out.append(backslashes * 2, '\\');
    return out + "\"";
}

// A path the build gave for the build machine ("/work/..."): under Wine that machine's
// root is drive Z:. Windows paths pass unchanged.
inline std::string native_path(const std::string& path)
{
    if (path.empty() || path[0] != '/')
        return path;
    std::string out = "Z:" + path;
    for (char& c : out)
        if (c == '/')
            c = '\\';
    return out;
}
#else
inline std::string shell_quote(const std::string& text)
{
    std::string out = "'";
    for (char c : text)
        out += c == '\'' ? std::string("'\\''") : std::string(1, c);
    return out + "'";
}

inline std::string native_path(const std::string& path) { return path; }
#endif

// A text as the system's text files hold it (what QIODevice::Text writes): lines end with
// "\r\n" on Windows, "\n" elsewhere.
inline std::string native_text(const std::string& text)
{
#if defined(_WIN32)
    std::string out;
    for (char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
#else
    return text;
#endif
}

// Text written to the console streams ends its lines with CR LF on Windows; the tests
// compare lines as "\n" ends them.
inline void plain_line_ends(ToolRun* run)
{
#if defined(_WIN32)
    for (std::string* text : {&run->out, &run->err}) {
        std::string plain;
        for (size_t i = 0; i < text->size(); ++i)
            if (!((*text)[i] == '\r' && i + 1 < text->size() && (*text)[i + 1] == '\n'))
                plain += (*text)[i];
        *text = plain;
    }
#else
    (void)run;
#endif
}

// Runs a program with its arguments (each quoted) and collects its exit code, standard
// output and standard error; stderr passes through a file in scratch, one of its own for
// each run (under Wine the file of a run can still be held when the next one starts).
inline ToolRun run_tool(const std::string& program, const std::vector<std::string>& args, const TempDir& scratch)
{
    static std::atomic<unsigned> runs{0};
    const std::string err_path = scratch.file("tool-stderr-" + std::to_string(++runs) + ".txt");
    std::string command = shell_quote(native_path(program));
    for (const std::string& a : args)
        command += " " + shell_quote(a);
    command += " 2>" + shell_quote(err_path);
    ToolRun run;
#if defined(_WIN32)
    // cmd /c takes the line whole when it is quoted once more; the wide entry keeps
    // arguments in any language intact.
    FILE* pipe = _wpopen(platform::wide_from_utf8("\"" + command + "\"").c_str(), L"rb");
#else
    FILE* pipe = popen(command.c_str(), "r");
#endif
    if (!pipe) {
        ADD_FAILURE() << "cannot run " << command;
        return run;
    }
    char buffer[4096];
    size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof(buffer), pipe)) > 0)
        run.out.append(buffer, n);
#if defined(_WIN32)
    run.exit_code = _pclose(pipe);
#else
    const int status = pclose(pipe);
    run.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
    std::ifstream err(std::filesystem::u8path(err_path), std::ios::binary);
    run.err.assign(std::istreambuf_iterator<char>(err), std::istreambuf_iterator<char>());
    plain_line_ends(&run);
    return run;
}

}  // namespace testutil
