// What runs for real on the system (Wine here): message texts, the debugger channel,
// child programs, the program's arguments, a walk of the real machine, and the manifest
// resource the window's executable carries.
#include "fake_win32.h"
#include "windows_backend.h"
#include "windows_internal.h"

#include "bridge/logger.h"
#include "debug_channel.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <shellapi.h>

#include <chrono>
#include <fstream>
#include <iterator>

namespace {

TEST(WindowsSystem, MessageTextsAreTheSystems)
{
    // Windows and Wine word their tables differently; each is taken as it is.
    const bool wine = fakewin::under_wine();
    std::string text;
    ASSERT_EQ(platform::system_message(31, &text), 0u);
    EXPECT_EQ(text, wine ? "General failure.\r\n" : "A device attached to the system is not functioning.\r\n");
    ASSERT_EQ(platform::system_message(1117, &text), 0u);
    EXPECT_EQ(text, wine ? "I/O device error.\r\n"
                         : "The request could not be performed because of an I/O device error.\r\n");
    std::wstring wide;
    ASSERT_EQ(platform::system_message_w(1117, &wide), 0u);
    EXPECT_EQ(platform::utf8_from_wide(wide), text);
    // The logger's helper returns the same text; an unknown code names the lookup's error.
    EXPECT_EQ(std::string(system_error_text(31)),
              wine ? "General failure.\r\n" : "A device attached to the system is not functioning.\r\n");
    EXPECT_EQ(platform::system_message(0xDEADBEEF, &text), static_cast<uint32_t>(ERROR_MR_MID_NOT_FOUND));
    EXPECT_STREQ(system_error_text(0xDEADBEEF), "Format message failed.Error: 317");
}

TEST(WindowsSystem, LogLinesGoToTheDebugger)
{
    testutil::DebugChannel debugger;
    platform::debug_output("[WARNING]A::b(1) Gr\xC3\xBC\xC3\x9F"
                           "e\n");
    platform::debug_output_w(L"[WARNING]A::b(2) wide\n");
    const std::string seen = debugger.take();
    EXPECT_NE(seen.find("[WARNING]A::b(2) wide\n"), std::string::npos) << seen;
    EXPECT_NE(seen.find("[WARNING]A::b(1) Gr"), std::string::npos) << seen;
}

const std::string kChild = testutil::native_path(BRIDGEMP_TEST_CHILD);

TEST(WindowsPrograms, InputGoesInOutputComesBack)
{
    const std::wstring child = platform::wide_from_utf8(kChild);
    platform::ProgramRun run;
    const std::string input = "rescan\nselect disk 3\n";
    ASSERT_EQ(platform::run_program_win32(child, L"\"" + child + L"\" echo", L"", input, 30000, &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 7u);
    EXPECT_NE(run.output.find("rescan\nselect disk 3\n"), std::string::npos) << run.output;  // byte for byte
    EXPECT_NE(run.output.find("done"), std::string::npos);                                   // standard error too
}

TEST(WindowsPrograms, AProgramOutOfTimeIsEnded)
{
    const std::wstring child = platform::wide_from_utf8(kChild);
    platform::ProgramRun run;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(platform::run_program_win32(child, L"\"" + child + L"\" sleep", L"", "", 500, &run), 0u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.timed_out);
    // Ended well before its two minutes (a loaded machine may be slow to start it).
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(WindowsPrograms, TheSystemsInterpreterByItsFullPath)
{
    platform::WindowsBackend backend;
    const std::wstring folder = platform::win::system_folder(backend.options().api);
    ASSERT_FALSE(folder.empty());
    const std::wstring cmd = folder + L"\\cmd.exe";
    platform::ProgramRun run;
    ASSERT_EQ(platform::run_program_win32(cmd, L"\"" + cmd + L"\" /d", folder, "echo bridgemp-%OS%\n", 60000, &run),
              0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.output.find("bridgemp-Windows_NT"), std::string::npos) << run.output;

    // A program that is not there is reported, not waited for.
    EXPECT_EQ(platform::run_program_win32(folder + L"\\no-such-program.exe", L"x", folder, "", 1000, &run),
              static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

TEST(WindowsSystem, TheRealMachineCanBeWalked)
{
    // Whatever the machine has (Wine shows no USB controllers), the walk and the queries
    // answer without failing.
    platform::WindowsBackend backend;
    platform::UsbTopology topology;
    EXPECT_EQ(backend.usb_topology(&topology), 0u);
    std::vector<platform::StorageUnit> units;
    EXPECT_EQ(backend.storage_units(&units), 0u);
    std::string letter;
    EXPECT_NE(backend.find_volume("\\\\.\\PHYSICALDRIVE77", &letter), 0u);
    platform::Handle h = platform::kInvalidHandle;
    EXPECT_NE(backend.open_device("\\\\.\\PHYSICALDRIVE77", &h), 0u);
    EXPECT_EQ(h, platform::kInvalidHandle);
}

TEST(WindowsSystem, ArgumentsArriveAsUtf8)
{
    // The test's own command line, read back through the wide entry.
    char name[] = "test_windows";
    char* argv[] = {name, nullptr};
    const std::vector<std::string> args = platform::program_arguments(1, argv);
    const std::wstring line = GetCommandLineW();
    int count = 0;
    wchar_t** wide = CommandLineToArgvW(line.c_str(), &count);
    ASSERT_NE(wide, nullptr);
    ASSERT_EQ(args.size(), static_cast<size_t>(count - 1));
    for (int i = 1; i < count; ++i)
        EXPECT_EQ(args[i - 1], platform::utf8_from_wide(wide[i], wcslen(wide[i])));
    LocalFree(wide);
}

// The process manifest (resource 1 of type 24) of a program file, loaded as data, never
// run; "" when it has none.
std::string manifest_of(const char* path, bool* has_icon = nullptr)
{
    const std::wstring file = platform::wide_from_utf8(testutil::native_path(path));
    HMODULE module = LoadLibraryExW(file.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    if (!module)
        return std::string();
    std::string manifest;
    if (HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
        const char* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
        manifest.assign(bytes, SizeofResource(module, found));
    }
    // The program's icon group (RT_GROUP_ICON).
    if (has_icon)
        *has_icon = FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)) != nullptr;
    FreeLibrary(module);
    return manifest;
}

// What both programs declare: Windows 7, 8, 8.1 and 10/11, and per-monitor DPI awareness.
void expect_supported_systems_and_dpi(const std::string& manifest)
{
    for (const char* id : {"{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}",
                           "{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}"})
        EXPECT_NE(manifest.find(std::string("<supportedOS Id=\"") + id + "\"/>"), std::string::npos) << id;
    EXPECT_NE(manifest.find(">true/pm</dpiAware>"), std::string::npos);
    EXPECT_NE(manifest.find(">PerMonitor</dpiAwareness>"), std::string::npos);
}

TEST(WindowsManifest, TheExecutableAsksForAdministratorAndCommonControls6)
{
    // The manifest resource as bridgemp embeds it, read from a program built with the
    // same resource script.
    bool has_icon = false;
    const std::string manifest = manifest_of(BRIDGEMP_MANIFEST_PROBE, &has_icon);
    ASSERT_FALSE(manifest.empty());
    EXPECT_TRUE(has_icon);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
    expect_supported_systems_and_dpi(manifest);
}

TEST(WindowsManifest, TheToolRunsWithItsCallersRightsOnTheSameSystems)
{
    const std::string manifest = manifest_of(BRIDGEMP_TOOL_EXE);
    ASSERT_FALSE(manifest.empty());
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>"), std::string::npos);
    EXPECT_EQ(manifest.find("requireAdministrator"), std::string::npos);
    expect_supported_systems_and_dpi(manifest);
}

}  // namespace
