#include "bridge/logger.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <vector>

#include "platform/platform.h"
#include "platform/text.h"

namespace {

const char* const TAGS[] = {"[INFO]", "[DEBUG]", "[WARNING]", "[CRITICAL]", "[FATAL]"};
const wchar_t* const TAGS_W[] = {L"[INFO]", L"[DEBUG]", L"[WARNING]", L"[CRITICAL]", L"[FATAL]"};

std::atomic<LogSink> g_sink{nullptr};

// Longest message the wide variant measures before it gives up (glibc's vswprintf cannot
// count without a buffer, so the wide length is found by trying larger buffers).
constexpr size_t MAX_WIDE_MESSAGE = 1u << 20;

void emit_line(const std::string& utf8)
{
    if (LogSink sink = g_sink.load(std::memory_order_acquire))
        sink(utf8.c_str());
}

// The C library's wide printf reads "%s" as an 8-bit string, as the C standard has it,
// except Microsoft's own (which mingw-w64 leaves in place only when its C99 printf is
// off). The tool's wide formats follow the Windows reading ("%s" wide, "%S" narrow), so
// for a standard printf they are translated to the standard spelling before formatting.
std::wstring standard_wide_format(const wchar_t* format)
{
#if defined(_WIN32) && !(defined(__USE_MINGW_ANSI_STDIO) && __USE_MINGW_ANSI_STDIO)
    return format;
#else
    std::wstring out;
    for (const wchar_t* p = format; *p;) {
        if (*p != L'%') {
            out += *p++;
            continue;
        }
        out += *p++;
        if (*p == L'%') {
            out += *p++;
            continue;
        }
        while (*p && std::wcschr(L"-+ #0123456789.*'", *p))
            out += *p++;
        std::wstring length;
        while (*p && std::wcschr(L"hlLqjzt", *p))
            length += *p++;
        if (!*p) {
            out += length;
            break;
        }
        wchar_t conv = *p++;
        if ((conv == L's' || conv == L'c') && length.empty()) {
            out += L'l';
            out += conv;
        } else if ((conv == L's' || conv == L'c') && length == L"h") {
            out += conv;  // "%hs": an 8-bit string, as on Windows
        } else if (conv == L'S' || conv == L'C') {
            out += static_cast<wchar_t>(conv == L'S' ? L's' : L'c');
        } else {
            out += length;
            out += conv;
        }
    }
    return out;
#endif
}

int measure_wide(const wchar_t* format, va_list args)
{
    std::vector<wchar_t> probe(256);
    while (probe.size() <= MAX_WIDE_MESSAGE) {
        va_list copy;
        va_copy(copy, args);
        int n = std::vswprintf(probe.data(), probe.size(), format, copy);
        va_end(copy);
        // A text that did not fit reads -1 from a standard library and its full length
        // from mingw-w64's; either way a larger buffer is tried.
        if (n >= 0 && static_cast<size_t>(n) < probe.size())
            return n;
        probe.resize(probe.size() * 4);
    }
    return -1;
}

}  // namespace

LogSink log_set_sink(LogSink sink) { return g_sink.exchange(sink, std::memory_order_acq_rel); }

int log_message(uint8_t level, const char* /*file*/, const char* function, int32_t line, const char* format, ...)
{
    if (level < LOG_THRESHOLD || level > LOG_FATAL)
        return 0;
    if (!function)
        function = "";
    if (!format)
        format = "";

    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);

    size_t size = std::strlen(function) + (length >= 0 ? static_cast<size_t>(length) + 25 : 24);
    std::vector<char> message(size, '\0');
    if (length >= 0)
        std::vsnprintf(message.data(), size - 1, format, args);
    message[size - 1] = '\0';
    va_end(args);

    std::string text = TAGS[level];
    text += function;
    text += '(';
    text += std::to_string(line);
    text += ") ";
    text += message.data();
    text += '\n';

    platform::debug_output(text.c_str());
    emit_line(text);
    return 0;
}

int log_message_w(uint8_t level, const wchar_t* /*file*/, const wchar_t* function, int32_t line, const wchar_t* format,
                  ...)
{
    if (level < LOG_THRESHOLD || level > LOG_FATAL)
        return 0;
    if (!function)
        function = L"";
    const std::wstring fmt = standard_wide_format(format ? format : L"");

    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    int length = measure_wide(fmt.c_str(), measure);
    va_end(measure);

    size_t size = std::wcslen(function) + (length >= 0 ? static_cast<size_t>(length) + 25 : 24);
    std::vector<wchar_t> message(size, L'\0');
    if (length >= 0 && std::vswprintf(message.data(), size - 1, fmt.c_str(), args) < 0)
        message[0] = L'\0';
    message[size - 1] = L'\0';
    va_end(args);

    std::wstring text = TAGS_W[level];
    text += function;
    text += L'(';
    text += std::to_wstring(line);
    text += L") ";
    text += message.data();
    text += L'\n';

    platform::debug_output_w(text.c_str());
    emit_line(platform::utf8_from_wide(text));
    return 0;
}

const char* system_error_text(uint32_t code)
{
    thread_local char buffer[256];
    std::string text;
    uint32_t lookup = platform::system_message(code, &text);
    if (lookup != 0) {
        log_sprintf(buffer, "Format message failed.Error: %d", static_cast<int>(lookup));
    } else {
        size_t n = text.size() < sizeof(buffer) - 1 ? text.size() : sizeof(buffer) - 1;
        std::memcpy(buffer, text.data(), n);
        buffer[n] = '\0';
    }
    return buffer;
}

const wchar_t* system_error_text_w(uint32_t code)
{
    thread_local wchar_t buffer[256];
    std::wstring text;
    uint32_t lookup = platform::system_message_w(code, &text);
    if (lookup != 0) {
        log_swprintf(buffer, L"Format message failed.Error: %d", static_cast<int>(lookup));
    } else {
        size_t n = text.size() < 255 ? text.size() : 255;
        std::wmemcpy(buffer, text.data(), n);
        buffer[n] = L'\0';
    }
    return buffer;
}

int log_sprintf(char (&buffer)[256], const char* format, ...)
{
    va_list args;
    va_start(args, format);
    int n = std::vsnprintf(buffer, sizeof(buffer), format, args);
    va_end(args);
    if (n < 0 || n >= static_cast<int>(sizeof(buffer))) {
        buffer[sizeof(buffer) - 1] = '\0';
        return -1;
    }
    return n;
}

int log_swprintf(wchar_t (&buffer)[256], const wchar_t* format, ...)
{
    const std::wstring fmt = standard_wide_format(format ? format : L"");
    va_list args;
    va_start(args, format);
    int n = std::vswprintf(buffer, 256, fmt.c_str(), args);
    va_end(args);
    if (n < 0 || n >= 256) {
        buffer[255] = L'\0';
        return -1;
    }
    return n;
}
