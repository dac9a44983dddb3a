// The leveled diagnostic logger of bridgemp.
//
// A call carries a level, the caller's source position and a printf-style message; it
// becomes one line "[TAG]Class::method(line) message\n". Levels below LOG_WARNING are
// dropped before anything is formatted. Each finished line goes to the platform's
// debugger channel (standard error where there is none) and to the installed sink; the
// Qt layer installs the sink that turns it into one Qt debug message, which ends in
// "log.txt".
#pragma once

#include <cstdint>
#include <string>

#if defined(__GNUC__) && defined(__MINGW_PRINTF_FORMAT)
// mingw-w64: the checks of the printf the C library in use has (C99 or Microsoft's).
#define BRIDGEMP_PRINTF_FORMAT(fmt, args) __attribute__((format(__MINGW_PRINTF_FORMAT, fmt, args)))
#elif defined(__GNUC__)
#define BRIDGEMP_PRINTF_FORMAT(fmt, args) __attribute__((format(printf, fmt, args)))
#else
#define BRIDGEMP_PRINTF_FORMAT(fmt, args)
#endif

enum LogLevel : uint8_t {
    LOG_INFO = 0,
    LOG_DEBUG = 1,
    LOG_WARNING = 2,
    LOG_CRITICAL = 3,
    LOG_FATAL = 4,
};

// Nothing below this level is formatted or written.
constexpr uint8_t LOG_THRESHOLD = LOG_WARNING;

// Narrow variant. file, function and format are 8-bit (UTF-8) strings.
int log_message(uint8_t level, const char* file, const char* function, int32_t line, const char* format, ...)
    BRIDGEMP_PRINTF_FORMAT(5, 6);

// Wide variant. In its format "%s" (and "%ls") takes a wide string and "%S" an 8-bit one,
// on every platform.
int log_message_w(uint8_t level, const wchar_t* file, const wchar_t* function, int32_t line, const wchar_t* format,
                  ...);

// Receives every finished line (UTF-8, ending in a line feed) after the debugger channel.
using LogSink = void (*)(const char* line);
// Installs the sink (null removes it). Returns the sink that was installed before.
LogSink log_set_sink(LogSink sink);

// The system's text of a system error code, trailing line break included; at most 255
// characters. When the lookup fails: "Format message failed.Error: %d" with the lookup's
// own error code. The text lives in storage of the calling thread, valid until that
// thread's next call.
const char* system_error_text(uint32_t code);
const wchar_t* system_error_text_w(uint32_t code);

// printf into a caller's 256-byte (256-character) buffer, always terminated. Returns the
// number of characters written, or -1 when the text does not format or does not fit.
int log_sprintf(char (&buffer)[256], const char* format, ...) BRIDGEMP_PRINTF_FORMAT(2, 3);
int log_swprintf(wchar_t (&buffer)[256], const wchar_t* format, ...);

#define BRIDGEMP_WIDEN2(x) L##x
#define BRIDGEMP_WIDEN(x) BRIDGEMP_WIDEN2(x)

// The name a function's log lines carry after their tag ("Class::method"), in both
// widths. A function that logs names its source once, in a constant beside it:
//
//     BRIDGEMP_LOG_SOURCE(kReadFlashSource, "SptiUsb_p::read_flash");
//
// so that renaming or moving the function never changes its log lines by accident: the
// station's log.txt is read and searched by these names. A source may name a function as
// it was first called; the constant's name says what the code is now.
struct LogSource {
    const char* narrow;
    const wchar_t* wide;
    constexpr operator const char*() const { return narrow; }
    constexpr operator const wchar_t*() const { return wide; }
};
#define BRIDGEMP_LOG_SOURCE(name, text) \
    constexpr LogSource name { text, BRIDGEMP_WIDEN(text) }

// Shorthands that fill in the source position: LOG_AT(LOG_CRITICAL, kSource, "fmt", ...).
#define LOG_AT(level, function, ...) log_message((level), __FILE__, (function), __LINE__, __VA_ARGS__)
#define LOGW_AT(level, function, ...) \
    log_message_w((level), BRIDGEMP_WIDEN(__FILE__), (function), __LINE__, __VA_ARGS__)
