#include "bridge/generalparser.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <random>
#include <sstream>
#include <system_error>
#include <thread>

#include "protocol/bytes.h"
#include "bridge/failure.h"
#include "bridge/fwimage.h"
#include "bridge/report.h"

namespace fs = std::filesystem;

namespace {

// One lock for every parser's reads and one for every parser's writes: a read and a
// write may overlap (the write replaces the file in one step), two reads or two writes
// may not.
std::mutex& read_lock()
{
    static std::mutex m;
    return m;
}
std::mutex& write_lock()
{
    static std::mutex m;
    return m;
}

bool is_hex_digit(char c) { return hex_digit_value(c) >= 0; }

bool is_digit(char c) { return c >= '0' && c <= '9'; }

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string to_lower(const std::string& s)
{
    std::string out = s;
    for (char& c : out)
        c = lower(c);
    return out;
}

std::string trim_spaces(const std::string& s)
{
    const size_t first = s.find_first_not_of(' ');
    if (first == std::string::npos)
        return std::string();
    const size_t last = s.find_last_not_of(' ');
    return s.substr(first, last - first + 1);
}

// Two hex digits, one or more spaces, two hex digits, anywhere in the value.
bool has_byte_list(const std::string& v)
{
    for (size_t i = 0; i + 2 < v.size(); ++i) {
        if (!is_hex_digit(v[i]) || !is_hex_digit(v[i + 1]) || v[i + 2] != ' ')
            continue;
        size_t j = i + 2;
        while (j < v.size() && v[j] == ' ')
            ++j;
        if (j + 1 < v.size() && is_hex_digit(v[j]) && is_hex_digit(v[j + 1]))
            return true;
    }
    return false;
}

// "0x" followed by at least one hex digit, anywhere in the value, either case of x.
bool has_hex_number(const std::string& v)
{
    for (size_t i = 0; i + 2 < v.size(); ++i) {
        if (v[i] == '0' && (v[i + 1] == 'x' || v[i + 1] == 'X') && is_hex_digit(v[i + 2]))
            return true;
    }
    return false;
}

bool has_digit(const std::string& v)
{
    for (char c : v) {
        if (is_digit(c))
            return true;
    }
    return false;
}

// One of the yes/no words (y, yes, true, on, n, no, false, off) anywhere in the value, in
// any case, not directly followed by a double quote.
bool has_bool_word(const std::string& v)
{
    static const char* const BOOL_WORDS[] = {"yes", "y", "true", "on", "no", "n", "false", "off"};
    const std::string l = to_lower(v);
    for (size_t i = 0; i < l.size(); ++i) {
        for (const char* w : BOOL_WORDS) {
            const size_t n = std::char_traits<char>::length(w);
            if (l.compare(i, n, w) == 0 && (i + n >= l.size() || l[i + n] != '"'))
                return true;
        }
    }
    return false;
}

// The characters after the first x of the value up to the next space, read from the right
// as hex digits until the first one that is not; wraps at 64 bits.
int64_t read_hex_number(const std::string& v)
{
    const size_t x = v.find_first_of("xX");
    if (x == std::string::npos)
        return 0;
    size_t end = v.find(' ', x + 1);
    if (end == std::string::npos)
        end = v.size();
    uint64_t value = 0;
    uint64_t weight = 1;
    for (size_t i = end; i > x + 1; --i) {
        const char c = v[i - 1];
        if (!is_hex_digit(c))
            break;
        value += static_cast<uint64_t>(hex_digit_value(c)) * weight;
        weight *= 16;
    }
    return static_cast<int64_t>(value);
}

std::vector<uint8_t> byte_list(const std::string& v)
{
    std::vector<uint8_t> bytes;
    size_t pos = 0;
    while (pos < v.size()) {
        size_t end = v.find(' ', pos);
        if (end == std::string::npos)
            end = v.size();
        if (end > pos) {
            const std::string token = v.substr(pos, end - pos);
            const long long n = std::strtoll(token.c_str(), nullptr, 16);
            bytes.push_back(static_cast<uint8_t>(static_cast<unsigned long long>(n) & 0xFFu));
        }
        pos = end + 1;
    }
    return bytes;
}

const char* bool_word(const std::string& text, bool on)
{
    if (text == "y" || text == "n")
        return on ? "y" : "n";
    if (text == "yes" || text == "no")
        return on ? "yes" : "no";
    if (text == "on" || text == "off")
        return on ? "on" : "off";
    return on ? "true" : "false";
}

// The value part of a node in its written form; a boolean's text becomes the written word.
std::string value_text(ParserNode& node)
{
    switch (node.type) {
    case NODE_BYTES:
        return hex_text(node.bytes.data(), node.bytes.size(), {false, " "});
    case NODE_HEX:
        return "0x" + hex_number(static_cast<uint64_t>(node.number));
    case NODE_DEC:
        return std::to_string(node.number);
    case NODE_STRING:
        return "\"" + node.text + "\"";
    case NODE_BOOL:
        node.text = bool_word(node.text, node.number != 0);
        return node.text;
    default:
        return std::string();
    }
}

void report_write_failure(const std::string& message, const std::error_code& code)
{
    report_text("Error Message: " + message + "\n" + "Error Code: " + code.category().name() + ":" +
                std::to_string(code.value()) + "\n");
}

void report_open_failure() { report_text("GeneralParser Error: Open cfg file failed.\n"); }

void report_read_failure()
{
    const std::error_code code = std::make_error_code(std::io_errc::stream);
    report_text("GeneralParser Error: " + code.message() + "\n" + "Error Code: " + code.category().name() + ":" +
                std::to_string(code.value()) + "\n");
}

// A file name next to the target that nobody else uses. It is short and not made from
// the target's name, so that a target whose name is near the file system's length limit
// can still be replaced, and it does not end in ".cfg", so that nothing lists it as one.
fs::path temporary_name(const fs::path& target)
{
    static std::atomic<unsigned> counter{0};
    static thread_local std::mt19937_64 random{
        std::random_device{}() ^ static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count())};
    for (;;) {
        const fs::path candidate = target.parent_path() / ("~cfg" + std::to_string(counter.fetch_add(1)) + "-" +
                                                           hex_number(random()) + ".tmp");
        std::error_code ec;
        if (!fs::exists(candidate, ec))
            return candidate;
    }
}

}  // namespace

ParserNode GeneralParser::classify_value(const std::string& value)
{
    ParserNode node;
    const size_t first_quote = value.find('"');
    const size_t last_quote = value.rfind('"');
    if (first_quote != std::string::npos && last_quote != first_quote) {
        node.type = NODE_STRING;
        node.text = value.substr(first_quote + 1, last_quote - first_quote - 1);
    } else if (has_byte_list(value)) {
        node.type = NODE_BYTES;
        node.bytes = byte_list(value);
    } else if (has_hex_number(value)) {
        node.type = NODE_HEX;
        node.number = read_hex_number(value);
    } else if (has_digit(value)) {
        node.type = NODE_DEC;
        node.number = std::strtoll(value.c_str(), nullptr, 10);
    } else if (has_bool_word(value)) {
        node.type = NODE_BOOL;
        node.text = to_lower(value);
        node.number = (node.text == "true" || node.text == "yes" || node.text == "on" || node.text == "y") ? 1 : 0;
    }
    return node;
}

namespace {

// Appends the entries of a cfg text to the book; false on a hard read error.
bool parse_lines(std::istream& in, std::vector<ParserNode>& book)
{
    std::vector<std::string> pending;  // comment lines waiting for their entry
    std::string line;
    while (std::getline(in, line)) {
        // Files written on Windows end their lines in CR LF; both forms read the same.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';') {
            pending.push_back(line);
            continue;
        }
        const size_t start = line.find_first_not_of('=');
        const size_t eq = start == std::string::npos ? std::string::npos : line.find('=', start);
        if (eq == std::string::npos) {
            pending.clear();
            continue;
        }
        std::string value = line.substr(eq + 1);
        const size_t cr = value.find('\r');
        if (cr != std::string::npos)
            value.erase(cr);
        value = trim_spaces(value);
        if (value.empty()) {
            pending.clear();
            continue;
        }
        ParserNode node = GeneralParser::classify_value(value);
        if (node.type == NODE_NONE) {
            pending.clear();
            continue;
        }
        node.name = trim_spaces(line.substr(start, eq - start));
        node.comments.swap(pending);
        book.push_back(std::move(node));
    }
    // Comment lines after the last entry have no entry to travel with.
    if (in.bad()) {
        report_read_failure();
        return false;
    }
    return true;
}

// The written form of a book, every line ending in CR LF. The boolean words chosen for
// writing become the nodes' texts.
std::string render(std::vector<ParserNode>& nodes)
{
    std::string out;
    for (ParserNode& node : nodes) {
        for (const std::string& comment : node.comments)
            out += comment + "\r\n";
        out += node.name + " = " + value_text(node) + "\r\n";
    }
    return out;
}

}  // namespace

bool GeneralParser::Read_CfgFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(read_lock());
    book_.clear();
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in.is_open()) {
        report_open_failure();
        return false;
    }
    return parse_lines(in, book_);
}

bool GeneralParser::Read_CfgFileText(const std::string& path, std::string* text)
{
    std::lock_guard<std::mutex> lock(read_lock());
    book_.clear();
    text->clear();
    std::ifstream in(path_from_utf8(path), std::ios::binary);
    if (!in.is_open()) {
        report_open_failure();
        return false;
    }
    std::ostringstream contents;
    contents << in.rdbuf();
    if (in.bad() || contents.bad()) {
        report_read_failure();
        return false;
    }
    *text = contents.str();
    return true;
}

bool GeneralParser::Read_CfgStream(std::istream& in)
{
    std::lock_guard<std::mutex> lock(read_lock());
    book_.clear();
    return parse_lines(in, book_);
}

std::string GeneralParser::Write_CfgText() const
{
    std::vector<ParserNode> nodes = book_;
    return render(nodes);
}

int GeneralParser::Write_CfgFile(const std::string& path)
{
    std::lock_guard<std::mutex> lock(write_lock());
    const std::string contents = render(book_);

    fs::path target = path_from_utf8(path);
    std::error_code ec;
    // Replace what a link points to, not the link itself.
    if (fs::is_symlink(target, ec)) {
        fs::path resolved = fs::canonical(target, ec);
        if (!ec)
            target = resolved;
    }
    // A file that cannot be opened for writing is not replaced either: renaming over it
    // would get round its read-only protection.
    if (fs::exists(target, ec)) {
        errno = 0;
        std::ofstream probe(target, std::ios::binary | std::ios::app);
        if (!probe.is_open()) {
            const std::error_code code(errno ? errno : EACCES, std::generic_category());
            report_write_failure("cannot open " + target.u8string() + " for writing: " + code.message(), code);
            return -1;
        }
    }
    const fs::path temp = temporary_name(target);
    {
        std::ofstream out(temp, std::ios::binary | std::ios::trunc);
        if (!out.is_open()) {
            const std::error_code code(errno ? errno : EIO, std::generic_category());
            report_write_failure("cannot create " + temp.u8string() + ": " + code.message(), code);
            return -1;
        }
        out.write(contents.data(), static_cast<std::streamsize>(contents.size()));
        out.flush();
        if (!out) {
            const std::error_code code = std::make_error_code(std::io_errc::stream);
            out.close();
            fs::remove(temp, ec);
            report_write_failure("writing " + temp.u8string() + " failed: " + code.message(), code);
            return -1;
        }
        out.close();
        if (out.fail()) {
            const std::error_code code = std::make_error_code(std::io_errc::stream);
            fs::remove(temp, ec);
            report_write_failure("closing " + temp.u8string() + " failed: " + code.message(), code);
            return -1;
        }
    }
    // Keep the old file's access rights.
    const fs::file_status old_status = fs::status(target, ec);
    if (!ec && fs::exists(old_status))
        fs::permissions(temp, old_status.permissions(), ec);

    // On Windows a file that is open cannot be replaced: readers of this process keep out
    // for the moment of the replacement. Another program may hold the old file open for a
    // moment too, so the rename is retried briefly before it counts as failed.
    const std::error_code rename_error = retry(
        10,
        [&](int) {
            std::error_code error;
            std::lock_guard<std::mutex> readers(read_lock());
            fs::rename(temp, target, error);
            return error;
        },
        [](const std::error_code& error, int attempt) {
            if (!error)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(10 * (attempt + 1)));
            return true;
        });
    if (!rename_error)
        return 0;
    fs::remove(temp, ec);
    report_write_failure("cannot replace " + target.u8string() + ": " + rename_error.message(), rename_error);
    return -1;
}

const ParserNode* GeneralParser::find(const std::string& name) const
{
    for (const ParserNode& node : book_) {
        if (node.name == name)
            return &node;
    }
    return nullptr;
}

ParserNode* GeneralParser::find(const std::string& name)
{
    for (ParserNode& node : book_) {
        if (node.name == name)
            return &node;
    }
    return nullptr;
}

bool GeneralParser::Get_ParserNumber(const std::string& name, int64_t* number) const
{
    const ParserNode* node = find(name);
    if (!node)
        return false;
    if (number)
        *number = node->number;
    return true;
}

bool GeneralParser::Get_ParserString(const std::string& name, std::string* text) const
{
    if (text)
        text->clear();
    const ParserNode* node = find(name);
    if (!node || node->type != NODE_STRING)
        return false;
    if (text)
        *text = node->text;
    return true;
}

bool GeneralParser::Get_ParserBytes(const std::string& name, std::vector<uint8_t>* bytes) const
{
    if (bytes)
        bytes->clear();
    const ParserNode* node = find(name);
    if (!node || node->type != NODE_BYTES)
        return false;
    if (bytes)
        *bytes = node->bytes;
    return true;
}

bool GeneralParser::Get_ParserNode(const std::string& name, ParserNode* value) const
{
    const ParserNode* node = find(name);
    if (!node)
        return false;
    if (value) {
        value->name = node->name;
        value->type = node->type;
        value->bytes = node->bytes;
        value->number = node->number;
        value->text = node->text;
        value->comments.clear();
    }
    return true;
}

bool GeneralParser::Set_ParserString(const std::string& name, const std::string& text)
{
    ParserNode* node = find(name);
    // A line break would end the entry early and let the rest of the text become lines
    // of its own, so such texts are refused like an empty one.
    if (!node || node->type != NODE_STRING || text.empty() || text.find_first_of("\r\n") != std::string::npos)
        return false;
    node->text = text;
    return true;
}

bool GeneralParser::Set_ParserNumber(const std::string& name, int64_t number)
{
    ParserNode* node = find(name);
    if (!node || (node->type != NODE_HEX && node->type != NODE_DEC && node->type != NODE_BOOL))
        return false;
    node->number = node->type == NODE_BOOL ? (number != 0 ? 1 : 0) : number;
    return true;
}
