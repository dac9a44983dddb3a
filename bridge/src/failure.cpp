#include "bridge/failure.h"

#include <cstdarg>
#include <cstdio>

std::string format_text(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    va_list measure;
    va_copy(measure, args);
    const int needed = std::vsnprintf(nullptr, 0, format, measure);
    va_end(measure);
    std::string text;
    if (needed > 0) {
        text.resize(static_cast<size_t>(needed) + 1);
        std::vsnprintf(&text[0], text.size(), format, args);
        text.resize(static_cast<size_t>(needed));
    }
    va_end(args);
    return text;
}

int32_t log_failure(const FailureLog& log, const std::exception& e)
{
    const Failure* failure = dynamic_cast<const Failure*>(&e);
    log_message(log.level, __FILE__, log.function, failure ? failure->line() : log.line, "%s%s", log.lead, e.what());
    return failure ? failure->status() : log.other;
}
