// What the logger sends to the platform's debugger channel, read back by a test.
//
// Where the platform has no debugger channel, debug_output writes to standard error,
// which the channel reads through a pipe. On Windows the channel is OutputDebugString: the call raises
// a "debug print" exception before any debugger sees the text, and a vectored exception
// handler installed here takes the text from it (and lets the call return).
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "testutil.h"

#if defined(_WIN32)
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstring>
#include <cwchar>
#include <mutex>

#include "platform/text.h"
#endif

namespace testutil {

class DebugChannel {
public:
    DebugChannel() { start(); }
    ~DebugChannel() { stop(); }
    DebugChannel(const DebugChannel&) = delete;
    DebugChannel& operator=(const DebugChannel&) = delete;

#if defined(_WIN32)
    // The text sent since the last take.
    std::string take()
    {
        std::lock_guard<std::mutex> lock(mutex());
        std::string out;
        out.swap(text());
        return out;
    }

private:
    static constexpr DWORD kPrintWide = 0x4001000A;  // DBG_PRINTEXCEPTION_WIDE_C

    void start()
    {
        take();
        handler_ = AddVectoredExceptionHandler(1, &DebugChannel::on_exception);
    }
    void stop()
    {
        if (handler_)
            RemoveVectoredExceptionHandler(handler_);
        handler_ = nullptr;
    }

    static LONG CALLBACK on_exception(EXCEPTION_POINTERS* info)
    {
        const EXCEPTION_RECORD* r = info->ExceptionRecord;
        if ((r->ExceptionCode != DBG_PRINTEXCEPTION_C && r->ExceptionCode != kPrintWide) || r->NumberParameters < 2)
            return EXCEPTION_CONTINUE_SEARCH;
        const size_t length = static_cast<size_t>(r->ExceptionInformation[0]);  // with its terminator
        std::string piece;
        if (r->ExceptionCode == kPrintWide) {
            const auto* wide = reinterpret_cast<const wchar_t*>(r->ExceptionInformation[1]);
            piece = platform::utf8_from_wide(wide, length ? wcsnlen(wide, length) : 0);
        } else {
            const auto* narrow = reinterpret_cast<const char*>(r->ExceptionInformation[1]);
            piece.assign(narrow, length ? strnlen(narrow, length) : 0);
        }
        std::lock_guard<std::mutex> lock(mutex());
        text() += piece;
        return EXCEPTION_CONTINUE_EXECUTION;  // taken: the call returns as after a debugger
    }
    static std::mutex& mutex()
    {
        static std::mutex m;
        return m;
    }
    static std::string& text()
    {
        static std::string t;
        return t;
    }

    PVOID handler_ = nullptr;
#else
    std::string take()
    {
        std::string s = capture_->take();
        start();
        return s;
    }

private:
    // Standard error goes through a pipe only while a channel lives, so a sanitizer's
    // report outside the logger tests still reaches the test's output.
    void start() { capture_ = std::make_unique<StreamCapture>(stderr); }
    void stop() { capture_.reset(); }
    std::unique_ptr<StreamCapture> capture_;
#endif
};

}  // namespace testutil
