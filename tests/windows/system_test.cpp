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

TEST(WindowsManifest, TheExecutableAsksForAdministratorAndCommonControls6)
{
    // The manifest resource as bridgemp embeds it, read from a program built with the
    // same resource script (loaded as data, never run).
    const std::wstring probe = platform::wide_from_utf8(testutil::native_path(BRIDGEMP_MANIFEST_PROBE));
    HMODULE module = LoadLibraryExW(probe.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE);
    ASSERT_NE(module, nullptr) << GetLastError();
    HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24));
    ASSERT_NE(found, nullptr);
    HGLOBAL loaded = LoadResource(module, found);
    const char* bytes = static_cast<const char*>(LockResource(loaded));
    const std::string manifest(bytes, SizeofResource(module, found));
    // The program's icon group comes with it (RT_GROUP_ICON).
    EXPECT_NE(FindResourceW(module, L"IDI_ICON1", MAKEINTRESOURCEW(14)), nullptr);
    FreeLibrary(module);
    EXPECT_NE(manifest.find("<requestedExecutionLevel level=\"requireAdministrator\" uiAccess=\"false\"/>"),
              std::string::npos);
    EXPECT_NE(manifest.find("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos);
    EXPECT_NE(manifest.find("publicKeyToken=\"6595b64144ccf1df\""), std::string::npos);
}

}  // namespace
