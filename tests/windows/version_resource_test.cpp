// The version resource bridgemp-tool.exe carries: what Explorer's properties, deployment
// tools and software inventories read from a program file.
#include <windows.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "bridgemp/buildcommit.h"
#include "bridgemp/buildinfo.h"
#include "platform/text.h"

namespace {

std::string string_value(const std::vector<char>& block, const wchar_t* name)
{
    const std::wstring path = std::wstring(L"\\StringFileInfo\\040904b0\\") + name;
    void* value = nullptr;
    UINT length = 0;
    if (!VerQueryValueW(block.data(), path.c_str(), &value, &length) || !value || length == 0)
        return "<none>";
    // The reported length counts characters with the closing null, so "bridgemp" gives 9 and 8 are
    // kept. The zero check above keeps the subtraction from wrapping.
    return platform::utf8_from_wide(std::wstring(static_cast<const wchar_t*>(value), length - 1));
}

TEST(VersionResource, TheToolNamesItsVersionProductAndCommit)
{
    const std::wstring exe = platform::wide_from_utf8(BRIDGEMP_TOOL_EXE);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(exe.c_str(), &ignored);
    // A size of 0 means the call failed, so the test stops before it reads from an empty buffer.
    ASSERT_GT(size, 0u) << "no version resource in " << BRIDGEMP_TOOL_EXE;
    std::vector<char> block(size);
    ASSERT_TRUE(GetFileVersionInfoW(exe.c_str(), 0, size, block.data()));

    // Points into block rather than to a copy, so block has to outlive it.
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT fixed_length = 0;
    ASSERT_TRUE(VerQueryValueW(block.data(), L"\\", reinterpret_cast<void**>(&fixed), &fixed_length));
    ASSERT_EQ(fixed->dwSignature, 0xFEEF04BDu);
    // Each DWORD packs two 16-bit parts, high word first: 2.0.16.40816 is 0x00020000 in MS and
    // 0x00109F70 in LS.
    const std::string numbers =
        std::to_string(HIWORD(fixed->dwFileVersionMS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionMS)) + "." +
        std::to_string(HIWORD(fixed->dwFileVersionLS)) + "." + std::to_string(LOWORD(fixed->dwFileVersionLS));
    const std::string tag = BRIDGEMP_VERSION_TAG;  // "[v2.0.16.40816]"
    EXPECT_EQ("[v" + numbers + "]", tag);

    EXPECT_EQ(string_value(block, L"ProductName"), "bridgemp");
    EXPECT_EQ(string_value(block, L"FileVersion"), numbers);
    EXPECT_EQ(string_value(block, L"ProductVersion"), std::string(BRIDGEMP_VERSION) + " " + tag);
    EXPECT_EQ(string_value(block, L"OriginalFilename"), "bridgemp-tool.exe");
    EXPECT_EQ(string_value(block, L"SourceCommit"), BRIDGEMP_COMMIT);
    // Only the presence of these strings is checked, so their wording can change freely.
    for (const wchar_t* name : {L"CompanyName", L"LegalCopyright", L"FileDescription"})
        EXPECT_NE(string_value(block, name), "<none>") << platform::utf8_from_wide(name);
}

}  // namespace
