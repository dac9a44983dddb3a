// What runs for real on the system (Wine here): message texts, the debugger channel,
// child programs, the program's arguments, a walk of the real machine, and the manifest
// resource the window's executable carries.
#include "fake_win32.h"
#include "windows_backend.h"
#include "windows_internal.h"

#include "bridge/logger.h"
#include "child_process.h"
#include "debug_channel.h"
#include "testutil.h"

#include <gtest/gtest.h>

#include <cstdio>

#include <shellapi.h>

#include <chrono>
#include <cstring>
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

const std::string kChild = testutil::native_path(BRIDGEMP_TEST_PROGRAM);

platform::ProgramRequest chosen(const std::string& path, std::vector<std::string> arguments, uint32_t timeout_ms)
{
    platform::ProgramRequest r;
    r.kind = platform::ProgramKind::kChosenPath;
    r.program = path;
    r.arguments = std::move(arguments);
    r.timeout_ms = timeout_ms;
    return r;
}

TEST(WindowsPrograms, InputGoesInOutputComesBack)
{
    platform::WindowsBackend backend;
    platform::ProgramRequest request = chosen(kChild, {"--mode", "echo"}, 30000);
    request.input = "rescan\nselect disk 3\n";
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_FALSE(run.crashed);
    EXPECT_EQ(run.exit_code, 7);
    EXPECT_EQ(run.output, "rescan\nselect disk 3\n");  // byte for byte
    EXPECT_EQ(run.errors, "done\n");                   // standard error apart
}

TEST(WindowsPrograms, AProgramOutOfTimeIsEnded)
{
    platform::WindowsBackend backend;
    platform::ProgramResult run;
    const auto start = std::chrono::steady_clock::now();
    ASSERT_EQ(backend.run_program(chosen(kChild, {"--mode", "sleep"}, 500), &run), 0u);
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.exit_code, -1);
    // Ended well before its two minutes (a loaded machine may be slow to start it).
    EXPECT_LT(took, std::chrono::seconds(60));
}

TEST(WindowsPrograms, TheSystemsInterpreterByItsFullPath)
{
    platform::WindowsBackend backend;
    const std::wstring folder = platform::win::system_folder(backend.options().api);
    ASSERT_FALSE(folder.empty());
    platform::ProgramRequest cmd;
    cmd.program = "cmd";
    cmd.arguments = {"/d"};
    cmd.folder = platform::utf8_from_wide(folder);
    cmd.input = "echo bridgemp-%OS%\n";
    cmd.timeout_ms = 60000;
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(cmd, &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_NE(run.output.find("bridgemp-Windows_NT"), std::string::npos) << run.output;

    // A program that is not there is reported, not waited for.
    EXPECT_EQ(
        backend.run_program(chosen(platform::utf8_from_wide(folder) + "\\no-such-program.exe", {"x"}, 1000), &run),
        static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
    // A tool is a name in the system folder, never a path.
    cmd.program = platform::utf8_from_wide(folder) + "\\cmd.exe";
    EXPECT_EQ(backend.run_program(cmd, &run), static_cast<uint32_t>(ERROR_FILE_NOT_FOUND));
}

// Each argument arrives as the one argument it is: no interpreter expands, splits or
// redirects anything, and quotes and backslashes come through.
TEST(WindowsPrograms, ArgumentsArriveAsTheyAre)
{
    const std::vector<std::string> arguments = {
        "plain", "a b", "", "x\"y", "tail\\", "back\\\\\"q", "--serialnum=\"SN 1\"", "%OS%", "a&b|c>d^e", "\t",
    };
    platform::WindowsBackend backend;
    platform::ProgramRequest request = chosen(kChild, {"--mode", "args"}, 30000);
    request.arguments.insert(request.arguments.end(), arguments.begin(), arguments.end());
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    std::string expected;
    for (const std::string& a : arguments)
        expected += a + "\n";
    EXPECT_EQ(run.output, expected);
}

TEST(WindowsPrograms, CommandLinesQuoteAsTheRuntimeSplits)
{
    const struct {
        std::vector<std::wstring> arguments;
        const wchar_t* line;
    } cases[] = {
        {{}, L"\"C:\\p q\\x.exe\""},
        {{L"/d", L"--a=b"}, L"\"C:\\p q\\x.exe\" /d --a=b"},
        {{L"a b", L""}, L"\"C:\\p q\\x.exe\" \"a b\" \"\""},
        {{L"say \"hi\""}, L"\"C:\\p q\\x.exe\" \"say \\\"hi\\\"\""},
        {{L"C:\\dir\\ x\\"}, L"\"C:\\p q\\x.exe\" \"C:\\dir\\ x\\\\\""},
        {{L"C:\\dir\\x"}, L"\"C:\\p q\\x.exe\" C:\\dir\\x"},
        {{L"a\\\"b"}, L"\"C:\\p q\\x.exe\" \"a\\\\\\\"b\""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::win::command_line(L"C:\\p q\\x.exe", c.arguments), c.line);
}

// The case of the custom call: a program that starts another, shares its output with it
// and hangs. At the limit the job ends both.
TEST(WindowsPrograms, AProgramThatStartsAnotherAndHangsEndsWithItAtTheLimit)
{
    testutil::TempDir dir;
    platform::WindowsBackend backend;
    platform::ProgramRequest request = chosen(kChild, {"--mode", "spawn-hang"}, 5000);
    request.folder = dir.path().u8string();
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    EXPECT_TRUE(run.timed_out);
    const long program = testutil::pid_in(dir.file("spawn-hang.pid"));
    const long grandchild = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(program, 0);
    ASSERT_GT(grandchild, 0) << run.errors;
    EXPECT_TRUE(testutil::process_ends(program));
    EXPECT_TRUE(testutil::process_ends(grandchild)) << "the program's own child still runs";
}

// A program that ends while what it started holds its output is not waited for to the
// limit, and what it left running ends with it, unless the request keeps it.
TEST(WindowsPrograms, WhatAProgramLeftRunningEndsWithIt)
{
    testutil::TempDir dir;
    platform::WindowsBackend backend;
    platform::ProgramRequest request = chosen(kChild, {"--mode", "spawn-exit"}, 60000);
    request.folder = dir.path().u8string();
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    const long grandchild = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(grandchild, 0);
    EXPECT_TRUE(testutil::process_ends(grandchild));

    // Asked to, what it started stays.
    std::remove(dir.file("grandchild.pid").c_str());
    request.keep_started = true;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.exit_code, 0);
    const long kept = testutil::pid_in(dir.file("grandchild.pid"));
    ASSERT_GT(kept, 0);
    EXPECT_TRUE(testutil::process_runs(kept));
    testutil::end_process(kept);
    EXPECT_TRUE(testutil::process_ends(kept));
}

TEST(WindowsPrograms, ACrashIsNoExitCode)
{
    platform::WindowsBackend backend;
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(chosen(kChild, {"--mode", "crash"}, 30000), &run), 0u);
    EXPECT_FALSE(run.timed_out);
    EXPECT_TRUE(run.crashed);
    EXPECT_EQ(static_cast<uint32_t>(run.exit_code), static_cast<uint32_t>(EXCEPTION_ACCESS_VIOLATION));
}

// The limit holds for a program whose output never runs dry: the pipes here always have
// more to read.
TEST(WindowsPrograms, TheLimitHoldsForOutputWithoutEnd)
{
    platform::WindowsOptions options;
    options.api.PeekNamedPipe = [](HANDLE, LPVOID, DWORD, LPDWORD, LPDWORD available, LPDWORD) -> BOOL {
        *available = 4096;
        return TRUE;
    };
    options.api.ReadFile = [](HANDLE, LPVOID buffer, DWORD size, LPDWORD got, LPOVERLAPPED) -> BOOL {
        std::memset(buffer, '0', size);
        *got = size;
        return TRUE;
    };
    platform::WindowsBackend backend(options);
    platform::ProgramRequest request = chosen(kChild, {"--mode", "sleep"}, 500);
    request.output_limit = 10000;
    platform::ProgramResult run;
    ASSERT_EQ(backend.run_program(request, &run), 0u);
    EXPECT_TRUE(run.timed_out);
    EXPECT_EQ(run.output.size(), 10000u);
    EXPECT_EQ(run.errors.size(), 10000u);
}

// A program that cannot be put in its job never runs outside it: it is ended before it
// ran an instruction, and the failure is reported.
TEST(WindowsPrograms, AProgramOutsideItsJobDoesNotRun)
{
    platform::WindowsOptions options;
    DWORD started = 0;
    const auto create = options.api.CreateProcessW;
    options.api.CreateProcessW = [&](LPCWSTR app, LPWSTR line, LPSECURITY_ATTRIBUTES pa, LPSECURITY_ATTRIBUTES ta,
                                     BOOL inherit, DWORD flags, LPVOID env, LPCWSTR folder, LPSTARTUPINFOW si,
                                     LPPROCESS_INFORMATION pi) -> BOOL {
        const BOOL ok = create(app, line, pa, ta, inherit, flags, env, folder, si, pi);
        if (ok)
            started = pi->dwProcessId;
        return ok;
    };
    options.api.AssignProcessToJobObject = [](HANDLE, HANDLE) -> BOOL {
        SetLastError(ERROR_ACCESS_DENIED);
        return FALSE;
    };
    platform::WindowsBackend backend(options);
    platform::ProgramResult run;
    EXPECT_EQ(backend.run_program(chosen(kChild, {"--mode", "sleep"}, 60000), &run),
              static_cast<uint32_t>(ERROR_ACCESS_DENIED));
    ASSERT_NE(started, 0u);
    EXPECT_TRUE(testutil::process_ends(static_cast<long>(started)));
    EXPECT_EQ(run.output, "");  // it never printed its first line
}

// A batch file would run through the command interpreter, which reads the arguments as
// commands: it is refused before anything starts.
TEST(WindowsPrograms, BatchFilesAreRefused)
{
    fakewin::FakeSystem fake;
    platform::WindowsOptions options;
    options.api = fake.api();
    platform::WindowsBackend backend(options);
    for (const char* path : {"C:\\jobs\\call.bat", "C:\\jobs\\CALL.CMD", "C:\\jobs\\call.bat. ", "call.cmd"}) {
        SCOPED_TRACE(path);
        platform::ProgramResult run;
        EXPECT_EQ(backend.run_program(chosen(path, {"--serialnum=\"&calc\""}, 1000), &run),
                  static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
    }
    EXPECT_TRUE(fake.program_calls.empty());
    // A program is started by the path given, with its arguments on its command line.
    platform::ProgramResult run;
    fake.programs = [](const fakewin::ProgramCall&, platform::ProgramResult* r) -> uint32_t {
        r->exit_code = 0;
        return 0;
    };
    ASSERT_EQ(backend.run_program(chosen("C:\\jobs\\call.exe", {"--a=\"b c\""}, 1000), &run), 0u);
    ASSERT_EQ(fake.program_calls.size(), 1u);
    EXPECT_EQ(fake.program_calls[0].program, L"C:\\jobs\\call.exe");
    EXPECT_EQ(fake.program_calls[0].command_line, L"\"C:\\jobs\\call.exe\" \"--a=\\\"b c\\\"\"");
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
