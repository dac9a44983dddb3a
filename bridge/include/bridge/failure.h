// The failure idiom of the bridge library, and its retry helper.
//
// An operation raises a failure as a Failure carrying its text and the status the
// operation returns; catch_failure runs the operation's body, and when a failure
// comes out of it, logs its text once under the operation's log source (logger.h) and
// returns its status. No exception crosses a public operation:
//
//     BRIDGEMP_LOG_SOURCE(kWriteDataSource, "SptiUsb_p::_write_data");
//     int32_t SptiUsb_p::_write_data(...)
//     {
//         return catch_failure(kWriteDataSource, [&] {
//             if (read_data(...) != 0)
//                 throw Failure(1, "Read data fail.");
//             ...
//             return 0;
//         });
//     }
//
// A log line names the source line where the failure was raised (or, for an exception
// that is not a Failure, the line of the catch_failure call).
//
// retry runs an attempt again while its result asks for it, up to a number of
// attempts: the transport's transient errors, the flash write verify and the cfg file
// replacement use it.
#pragma once

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>

#include "bridge/logger.h"

// The source line of the caller, as a default argument (GCC and clang); 0 elsewhere.
#if defined(__GNUC__) || defined(__clang__)
#define BRIDGEMP_CALLER_LINE __builtin_LINE()
#else
#define BRIDGEMP_CALLER_LINE 0
#endif

// An operation's failure: the text it logs and the status it returns.
class Failure : public std::runtime_error {
public:
    Failure(int32_t status, const std::string& text, int32_t line = BRIDGEMP_CALLER_LINE)
        : std::runtime_error(text), status_(status), line_(line)
    {}
    Failure(int32_t status, const char* text, int32_t line = BRIDGEMP_CALLER_LINE)
        : std::runtime_error(text), status_(status), line_(line)
    {}

    int32_t status() const noexcept { return status_; }
    int32_t line() const noexcept { return line_; }

private:
    int32_t status_;
    int32_t line_;
};

// printf into a string (the text of a Failure).
std::string format_text(const char* format, ...) BRIDGEMP_PRINTF_FORMAT(1, 2);

// Where and how a caught failure is logged: under `function`, at `level`, its text after
// `lead` (for example "Fail. "). An exception other than a Failure returns `other`.
struct FailureLog {
    FailureLog(const char* function, uint8_t level = LOG_CRITICAL, const char* lead = "", int32_t other = -1,
               int32_t line = BRIDGEMP_CALLER_LINE)
        : function(function), level(level), lead(lead), other(other), line(line)
    {}
    FailureLog(const LogSource& source, uint8_t level = LOG_CRITICAL, const char* lead = "", int32_t other = -1,
               int32_t line = BRIDGEMP_CALLER_LINE)
        : FailureLog(source.narrow, level, lead, other, line)
    {}
    const char* function;
    uint8_t level;
    const char* lead;
    int32_t other;
    int32_t line;
};

// Logs a caught exception as `log` says and returns the status it stands for.
int32_t log_failure(const FailureLog& log, const std::exception& e);

// Runs body (returning an int32_t status); a Failure or any other standard exception it
// raises is logged once as `log` says, and its status returned.
template <class Body>
int32_t catch_failure(const FailureLog& log, Body&& body)
{
    try {
        return std::forward<Body>(body)();
    } catch (const std::exception& e) {
        return log_failure(log, e);
    }
}

// Runs attempt(i) for i = 0, 1, ... and returns its last result. After an attempt,
// again(result, i) is asked whether to try once more, but only while attempts remain;
// it may log or wait before it says yes.
template <class Attempt, class Again>
auto retry(int attempts, Attempt&& attempt, Again&& again) -> decltype(attempt(0))
{
    for (int i = 0;; ++i) {
        auto result = attempt(i);
        if (i + 1 >= attempts || !again(result, i))
            return result;
    }
}
