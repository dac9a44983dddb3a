// bridgemp-tool: the engineer's command-line companion of bridgemp.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#if defined(_WIN32)
#include <io.h>
#else
#include <unistd.h>
#endif

#include "bridge/logger.h"
#include "bridge/report.h"
#include "bridgemp/buildinfo.h"
#include "bridgemp/buildcommit.h"
#include "commands.h"
#include "platform/platform.h"
#include "platform/station_folder.h"

namespace {

std::map<std::string, const Command*>& registry()
{
    static std::map<std::string, const Command*> commands;
    return commands;
}

std::vector<const VersionLine*>& version_lines()
{
    static std::vector<const VersionLine*> lines;
    return lines;
}

// The libraries' reports (sense dumps, the cfg parser's failures, the Opal drive's status
// lines) go to standard error: standard output carries only the commands' answers.
void report_to_stderr(const std::string& text)
{
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

int print_help(FILE* out)
{
    std::fprintf(out, "usage: bridgemp-tool COMMAND [ARGS]\n       bridgemp-tool --version\n\ncommands:\n");
    for (const auto& entry : registry())
        std::fprintf(out, "  %s %s\n      %s\n", entry.first.c_str(), entry.second->usage, entry.second->summary);
    return out == stdout ? 0 : 2;
}

// The version, the version tag and the settings this build was configured with.
int print_version()
{
    std::printf("bridgemp-tool %s %s\n", BRIDGEMP_VERSION, BRIDGEMP_VERSION_TAG);
    std::printf("commit:              %s\n", BRIDGEMP_COMMIT);
    std::printf("build type:          %s\n", BRIDGEMP_BUILD_TYPE);
    std::printf("compiler:            %s\n", BRIDGEMP_COMPILER);
    std::printf("target system:       %s\n", BRIDGEMP_TARGET_SYSTEM);
    std::printf("Qt layers:           %s\n", BRIDGEMP_GUI_TEXT);
    std::printf("sanitizers:          %s\n", BRIDGEMP_SANITIZE_TEXT);
    std::printf("ROM-start parameter: %s (BRIDGEMP_ROM_START_PARAM, the value the bridge firmware expects)\n",
                BRIDGEMP_ROM_START_PARAM_TEXT);
    std::printf("UI-lock texts:       %s\n",
                BRIDGEMP_UILOCK_PUBLIC_TEXTS ? "the public defaults" : "the station's own");
    for (const VersionLine* line : version_lines())
        std::printf("%-20s %s\n", line->label, line->text().c_str());
    if (BRIDGEMP_UILOCK_PUBLIC_TEXTS)
        std::printf("warning: %s\n", BRIDGEMP_UILOCK_PUBLIC_TEXTS_WARNING);
    return 0;
}

}  // namespace

Command::Command(const char* n, const char* u, const char* s, Run r) : name(n), usage(u), summary(s), run(r)
{
    registry()[name] = this;
}

VersionLine::VersionLine(const char* l, Text t) : label(l), text(t) { version_lines().push_back(this); }

namespace tool {

std::vector<std::string> take_json_flag(const std::vector<std::string>& args, bool* json)
{
    std::vector<std::string> rest;
    *json = false;
    for (const std::string& a : args) {
        if (a == "--json")
            *json = true;
        else
            rest.push_back(a);
    }
    return rest;
}

bool take_option(std::vector<std::string>& args, const std::string& option, std::string* value, bool* missing)
{
    *missing = false;
    for (size_t i = 0; i < args.size(); ++i) {
        if (args[i] != option)
            continue;
        if (i + 1 >= args.size()) {
            *missing = true;
            args.erase(args.begin() + static_cast<long>(i));
            return false;
        }
        *value = args[i + 1];
        args.erase(args.begin() + static_cast<long>(i), args.begin() + static_cast<long>(i) + 2);
        return true;
    }
    return false;
}

bool parse_u32(const std::string& text, uint32_t* value)
{
    if (text.empty() || text[0] == '-' || text[0] == '+' || text[0] == ' ')
        return false;
    const bool hex = text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X');
    const char* digits = text.c_str() + (hex ? 2 : 0);
    if (!*digits)
        return false;
    errno = 0;
    char* end = nullptr;
    unsigned long long v = std::strtoull(digits, &end, hex ? 16 : 10);
    if (errno != 0 || *end != '\0' || v > 0xFFFFFFFFull || std::strchr(digits, '-') || std::strchr(digits, ' '))
        return false;
    *value = static_cast<uint32_t>(v);
    return true;
}

int fail(const char* command, const std::string& message)
{
    std::fprintf(stderr, "bridgemp-tool %s: %s\n", command, message.c_str());
    return 1;
}

int usage_error(const char* command)
{
    auto it = registry().find(command);
    if (it != registry().end())
        std::fprintf(stderr, "usage: bridgemp-tool %s %s\n", command, it->second->usage);
    return 2;
}

bool read_file(const std::string& path, std::vector<uint8_t>* data, std::string* error)
{
    std::ifstream in(std::filesystem::u8path(path), std::ios::binary);
    if (!in) {
        *error = "cannot open \"" + path + "\"";
        return false;
    }
    data->assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) {
        *error = "cannot read \"" + path + "\"";
        return false;
    }
    return true;
}

std::string json_quote(const std::string& text)
{
    std::string out = "\"";
    for (unsigned char c : text) {
        switch (c) {
        case '"':
            out += "\\\"";
            break;
        case '\\':
            out += "\\\\";
            break;
        case '\n':
            out += "\\n";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\t':
            out += "\\t";
            break;
        default:
            if (c < 0x20) {
                char buf[8];
                std::snprintf(buf, sizeof(buf), "\\u%04x", c);
                out += buf;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

std::string json_list(const std::vector<std::string>& items)
{
    std::string out = "[";
    for (size_t i = 0; i < items.size(); ++i)
        out += (i ? "," : "") + items[i];
    return out + "]";
}

bool stdout_is_terminal()
{
#if defined(_WIN32)
    return _isatty(_fileno(stdout)) != 0;
#else
    return isatty(fileno(stdout)) != 0;
#endif
}

JsonObject& JsonObject::add_raw(const std::string& key, const std::string& json)
{
    if (!body_.empty())
        body_ += ",";
    body_ += json_quote(key) + ":" + json;
    return *this;
}
JsonObject& JsonObject::add(const std::string& key, const std::string& text) { return add_raw(key, json_quote(text)); }
JsonObject& JsonObject::add(const std::string& key, const char* text) { return add_raw(key, json_quote(text)); }
JsonObject& JsonObject::add(const std::string& key, int64_t number) { return add_raw(key, std::to_string(number)); }
JsonObject& JsonObject::add(const std::string& key, uint32_t number) { return add_raw(key, std::to_string(number)); }
JsonObject& JsonObject::add(const std::string& key, int number) { return add_raw(key, std::to_string(number)); }
JsonObject& JsonObject::add(const std::string& key, bool flag) { return add_raw(key, flag ? "true" : "false"); }
std::string JsonObject::str() const { return "{" + body_ + "}"; }

}  // namespace tool

int main(int argc, char* argv[])
{
#if defined(_WIN32)
    // The library's log lines go to the debugger channel on Windows; the tool shows them on
    // standard error, where that channel is on other systems.
    log_set_sink([](const char* line) { std::fputs(line, stderr); });
#endif
    report_set_sink(&report_to_stderr);
    std::vector<std::string> args = platform::program_arguments(argc, argv);
    if (args.empty())
        return print_help(stderr);
    const std::string name = args.front();
    if (name == "--help" || name == "-h" || name == "help")
        return print_help(stdout);
    if (name == "--version")
        return print_version();
    // The installed tool works in the station folder, as the window does: its ini, log,
    // CSV records and relative paths are the station's.
    const platform::StationStart station = platform::enter_station_folder();
    if (!station.problem.empty())
        std::fprintf(stderr, "bridgemp-tool: %s\n", station.problem.c_str());
    auto it = registry().find(name);
    if (it == registry().end()) {
        std::fprintf(stderr, "bridgemp-tool: unknown command \"%s\"\n", name.c_str());
        return print_help(stderr);
    }
    args.erase(args.begin());
    // "bridgemp-tool COMMAND --help": the command's usage and what it does, as an answer.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            std::printf("usage: bridgemp-tool %s %s\n    %s\n", name.c_str(), it->second->usage, it->second->summary);
            return 0;
        }
    }
    return it->second->run(args);
}
