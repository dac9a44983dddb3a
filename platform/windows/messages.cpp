// System message texts, the debugger channel and the program's arguments on Windows:
// the system's own message table (FormatMessage), OutputDebugString and the wide command
// line. The one file of platform_core that sees the Windows headers; it is built only
// for Windows.
#include "platform/platform.h"
#include "platform/text.h"

#include <windows.h>
#include <shellapi.h>

#include <cstring>
#include <cwchar>

namespace platform {

uint32_t system_message_w(uint32_t code, std::wstring* text)
{
    // The neutral language, no insert arguments: the text exactly as the system gives it,
    // trailing line break included.
    wchar_t* buffer = nullptr;
    const DWORD n =
        FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS | FORMAT_MESSAGE_ALLOCATE_BUFFER,
                       nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    if (n == 0 || !buffer) {
        const DWORD err = GetLastError();
        if (buffer)
            LocalFree(buffer);
        return err ? static_cast<uint32_t>(err) : static_cast<uint32_t>(kErrorMessageNotFound);
    }
    if (text)
        text->assign(buffer, n);
    LocalFree(buffer);
    return kErrorSuccess;
}

uint32_t system_message(uint32_t code, std::string* text)
{
    std::wstring wide;
    const uint32_t rc = system_message_w(code, &wide);
    if (rc == 0 && text)
        *text = utf8_from_wide(wide);
    return rc;
}

void debug_output(const char* line)
{
    // The line is UTF-8; the 8-bit entry would read it in the ANSI code page.
    OutputDebugStringW(wide_from_utf8(line, std::strlen(line)).c_str());
}

void debug_output_w(const wchar_t* line) { OutputDebugStringW(line); }

std::vector<std::string> program_arguments(int argc, char** argv)
{
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
    if (wide) {
        for (int i = 1; i < count; ++i)
            args.push_back(utf8_from_wide(wide[i], std::wcslen(wide[i])));
        LocalFree(wide);
        return args;
    }
    for (int i = 1; i < argc && argv; ++i)
        args.emplace_back(argv[i] ? argv[i] : "");
    return args;
}

}  // namespace platform
