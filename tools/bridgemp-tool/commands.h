// Command registry of bridgemp-tool. Each command lives in a file of its own and
// registers itself with a static Command object:
//
//   static const Command image_info{"image-info", "FILE [--json]", "describe a firmware image", &run};
//
// A command returns the process exit code: 0 on success, 1 when the input was bad or the
// operation failed (after a clear message on standard error), 2 on a usage error.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

struct Command {
    using Run = int (*)(const std::vector<std::string>& args);
    Command(const char* name, const char* usage, const char* summary, Run run);
    const char* name;
    const char* usage;
    const char* summary;
    Run run;
};

// A line of --version that a part of the tool adds (the Qt commands add the station's id):
//
//   static const VersionLine station{"station id:", &text};
struct VersionLine {
    using Text = std::string (*)();
    VersionLine(const char* label, Text text);
    const char* label;
    Text text;
};

namespace tool {

// The arguments without "--json", and whether it was there.
std::vector<std::string> take_json_flag(const std::vector<std::string>& args, bool* json);

// The value that follows an option such as "--fw" (removed from args with it). Returns
// false when the option is absent; sets *missing when it is the last argument.
bool take_option(std::vector<std::string>& args, const std::string& option, std::string* value, bool* missing);

// Parses a number in decimal or 0x hexadecimal; false for anything else or overflow.
bool parse_u32(const std::string& text, uint32_t* value);

// Prints "bridgemp-tool <command>: <message>" on standard error and returns 1.
int fail(const char* command, const std::string& message);
// Prints the usage line of a command on standard error and returns 2.
int usage_error(const char* command);

// Reads a whole file. False (and a message in *error) when it cannot be read.
bool read_file(const std::string& path, std::vector<uint8_t>* data, std::string* error);

// Whether standard output is a terminal. Standard output carries only the commands'
// answers: the libraries' reports go to standard error (main sets their sink).
bool stdout_is_terminal();

// A small JSON object writer: fields in the order they are added.
class JsonObject {
public:
    JsonObject& add(const std::string& key, const std::string& text);
    JsonObject& add(const std::string& key, const char* text);
    JsonObject& add(const std::string& key, int64_t number);
    JsonObject& add(const std::string& key, uint32_t number);
    JsonObject& add(const std::string& key, int number);
    JsonObject& add(const std::string& key, bool flag);
    // A value that is already JSON (a nested object or a list).
    JsonObject& add_raw(const std::string& key, const std::string& json);
    std::string str() const;

private:
    std::string body_;
};

std::string json_quote(const std::string& text);
// "[a,b,...]" of already-JSON items.
std::string json_list(const std::vector<std::string>& items);

}  // namespace tool
