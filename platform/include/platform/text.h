// Conversions between UTF-8 and the platform's wide strings (UTF-16 where wchar_t has
// 16 bits, UTF-32 elsewhere). Malformed input becomes U+FFFD; nothing throws.
#pragma once

#include <string>

namespace platform {

std::string utf8_from_wide(const wchar_t* text, size_t length);
std::string utf8_from_wide(const std::wstring& text);
std::wstring wide_from_utf8(const char* text, size_t length);
std::wstring wide_from_utf8(const std::string& text);

}  // namespace platform
