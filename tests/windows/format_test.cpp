// The disk format: the diskpart script byte for byte, the label command, the programs'
// full paths, the success test, the time limits and the refusals.
#include "volume_station.h"

#include <gtest/gtest.h>

namespace {

using fakewin::ProgramCall;
using fakewin::VolumeStation;
using platform::FormatRefusal;

const char kDiskpartDone[] =
    "\r\nMicrosoft DiskPart version 10.0.19041.964\r\n\r\n"
    "DISKPART> \r\nPlease wait while DiskPart scans your configuration...\r\n\r\n"
    "DISKPART> \r\nDisk 3 is now the selected disk.\r\n\r\n"
    "DISKPART> \r\n  Volume ###  Ltr  Label        Fs     Type        Size     Status     Info\r\n"
    "  ----------  ---  -----------  -----  ----------  -------  ---------  --------\r\n"
    "  Volume 0     C   Windows      NTFS   Partition    100 GB  Healthy    Boot\r\n"
    "* Volume 3                      RAW    Partition    100 GB  Healthy\r\n\r\n"
    "DISKPART> \r\n    0 percent completed\r   47 percent completed\r  100 percent completed\r\n\r\n"
    "DiskPart successfully formatted the volume.\r\n\r\n"
    "DISKPART> \r\nDiskPart successfully assigned the drive letter or mount point.\r\n\r\nDISKPART> ";

struct FormatStation : VolumeStation {
    std::string diskpart_output = kDiskpartDone;
    bool diskpart_times_out = false;
    bool new_volume_gets_letter = true;
    std::wstring new_file_system;  // "" = the one asked for
    bool label_times_out = false;

    FormatStation()
    {
        fake.programs = [this](const ProgramCall& call, platform::ProgramResult* run) -> uint32_t {
            if (call.program.size() >= 12 && call.program.compare(call.program.size() - 12, 12, L"diskpart.exe") == 0) {
                run->output = diskpart_output;
                run->timed_out = diskpart_times_out;
                if (!diskpart_times_out) {
                    std::string fs = call.input.substr(call.input.find("fs=") + 3);
                    fs = fs.substr(0, fs.find('\n'));
                    add_bridge_volume(new_file_system.empty() ? std::wstring(fs.begin(), fs.end()) : new_file_system,
                                      L"", 0, new_volume_gets_letter);
                }
                return 0;
            }
            run->timed_out = label_times_out;
            const std::string& line = call.input;  // "label E: <label>\n"
            if (fakewin::Volume* v = fake.volume(kBridgeVolumeName))
                v->label = std::wstring(line.begin() + 9, line.end() - 1);
            run->output = "C:\\Windows\\system32>" + line.substr(0, line.size() - 1) + "\r\n";
            return 0;
        };
    }
};

platform::FormatRequest request(const char* style, const char* fs, const char* label)
{
    platform::FormatRequest r;
    r.partition_style = style;
    r.file_system = fs;
    r.label = label;
    return r;
}

TEST(WindowsFormat, DiskpartReadsTheScriptAndCmdSetsTheLabel)
{
    FormatStation s;
    platform::WindowsBackend backend(s.options());
    platform::FormatResult result;
    ASSERT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("GPT", "exFAT", "My USB"), &result), 0u)
        << result.message;
    EXPECT_EQ(result.refusal, FormatRefusal::kNone);
    EXPECT_EQ(result.mount_path, "E:");

    ASSERT_EQ(s.fake.program_calls.size(), 2u);
    const ProgramCall& diskpart = s.fake.program_calls[0];
    // By its full path in the system folder, which is also its working folder.
    EXPECT_EQ(diskpart.program, L"C:\\Windows\\system32\\diskpart.exe");
    EXPECT_EQ(diskpart.command_line, L"\"C:\\Windows\\system32\\diskpart.exe\"");
    EXPECT_EQ(diskpart.folder, L"C:\\Windows\\system32");
    EXPECT_EQ(diskpart.input, "rescan\n"
                              "select disk 3\n"
                              "online disk\n"
                              "attributes disk clear readonly\n"
                              "clean\n"
                              "convert GPT\n"
                              "create partition primary\n"
                              "list volume\n"
                              "format quick fs=exFAT\n"
                              "assign\n");
    EXPECT_EQ(diskpart.timeout_ms, 300000u);

    const ProgramCall& cmd = s.fake.program_calls[1];
    EXPECT_EQ(cmd.program, L"C:\\Windows\\system32\\cmd.exe");
    EXPECT_EQ(cmd.command_line, L"\"C:\\Windows\\system32\\cmd.exe\" /d");
    EXPECT_EQ(cmd.folder, L"C:\\Windows\\system32");
    EXPECT_EQ(cmd.input, "label E: My USB\n");

    platform::VolumeInfo info;
    ASSERT_EQ(backend.volume_info("E:", &info), 0u);
    EXPECT_EQ(info.label, "My USB");
    EXPECT_NE(result.output.find("100 percent completed"), std::string::npos);
    EXPECT_NE(result.output.find("label E: My USB"), std::string::npos);
}

TEST(WindowsFormat, ScriptLinesFollowTheRequest)
{
    EXPECT_EQ(platform::win::diskpart_script(12, request("MBR", "NTFS", "")),
              "rescan\nselect disk 12\nonline disk\nattributes disk clear readonly\nclean\nconvert MBR\n"
              "create partition primary\nlist volume\nformat quick fs=NTFS\nassign\n");
    EXPECT_EQ(platform::win::label_command("G:", "DATA 1"), "label G: DATA 1\n");
}

TEST(WindowsFormat, WithoutALabelNoInterpreterRuns)
{
    FormatStation s;
    platform::WindowsBackend backend(s.options());
    platform::FormatResult result;
    ASSERT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("MBR", "NTFS", ""), &result), 0u) << result.message;
    ASSERT_EQ(s.fake.program_calls.size(), 1u);
    EXPECT_NE(s.fake.program_calls[0].input.find("convert MBR\n"), std::string::npos);
    EXPECT_NE(s.fake.program_calls[0].input.find("format quick fs=NTFS\n"), std::string::npos);
}

TEST(WindowsFormat, CompletionIsTheFormatsPercentageNotASizeInTheList)
{
    using platform::win::format_completed;
    EXPECT_TRUE(format_completed(kDiskpartDone));
    EXPECT_TRUE(format_completed("  100 Prozent bearbeitet\r\n"));
    EXPECT_TRUE(format_completed("\r  100%\r\n"));
    EXPECT_FALSE(format_completed("  Volume 3     E   PROD   exFAT  Partition    100 GB  Healthy\r\n"));
    EXPECT_FALSE(format_completed("Disk 100 is now the selected disk.\r\n"));
    EXPECT_FALSE(format_completed("   1000 percent\r\n"));
    EXPECT_FALSE(format_completed("    99 percent completed\r\n"));
    EXPECT_FALSE(format_completed(""));
}

TEST(WindowsFormat, AFormatThatDoesNotCompleteFails)
{
    struct Case {
        const char* name;
        void (*set)(FormatStation&);
        uint32_t error;
        size_t programs;      // programs started
        const char* message;  // part of the reason
    } cases[] = {
        {"no percentage, only sizes",
         [](FormatStation& s) {
             s.diskpart_output = "  Volume 3     E   PROD   exFAT  Partition    100 GB  Healthy\r\n"
                                 "Virtual Disk Service error:\r\nThe volume is too big.\r\n";
         },
         platform::kErrorGenFailure, 1, "did not report a completed format"},
        {"diskpart runs out of time", [](FormatStation& s) { s.diskpart_times_out = true; }, platform::kErrorTimeout, 1,
         "did not finish within 300 seconds and was ended"},
        {"mounted in a folder only", [](FormatStation& s) { s.new_volume_gets_letter = false; },
         platform::kErrorFileNotFound, 1, "got no drive letter"},
        {"another file system", [](FormatStation& s) { s.new_file_system = L"FAT32"; }, platform::kErrorGenFailure, 2,
         "has the file system \"FAT32\", not \"exFAT\""},
        {"the label runs out of time", [](FormatStation& s) { s.label_times_out = true; }, platform::kErrorTimeout, 2,
         "label command did not finish"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        FormatStation s;
        c.set(s);
        platform::WindowsBackend backend(s.options());
        platform::FormatResult result;
        EXPECT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("GPT", "exFAT", "My USB"), &result), c.error);
        EXPECT_EQ(s.fake.program_calls.size(), c.programs);
        EXPECT_NE(result.message.find(c.message), std::string::npos) << result.message;
        EXPECT_EQ(result.mount_path, "");
    }
}

TEST(WindowsFormat, TheLetterIsWaitedForABoundedTime)
{
    FormatStation s;
    s.new_volume_gets_letter = false;
    platform::WindowsOptions options = s.options();
    options.letter_wait_ms = 3000;
    options.letter_poll_ms = 500;
    platform::WindowsBackend backend(options);
    platform::FormatResult result;
    EXPECT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("GPT", "exFAT", ""), &result),
              platform::kErrorFileNotFound);
    EXPECT_EQ(s.fake.sleeps, std::vector<DWORD>(6, 500));
}

TEST(WindowsFormat, RefusalsStartNoProgram)
{
    struct Case {
        const char* path;
        const char* label;
        FormatRefusal refusal;
        uint32_t error;
    } cases[] = {
        {"\\\\.\\PHYSICALDRIVE0", "X", FormatRefusal::kSystemDisk, platform::kErrorAccessDenied},
        {"\\\\.\\PHYSICALDRIVE2", "X", FormatRefusal::kSystemDisk, platform::kErrorAccessDenied},  // boot volume
        {"\\\\.\\PHYSICALDRIVE-1", "X", FormatRefusal::kNoDisk, platform::kErrorFileNotFound},
        {"\\\\.\\PHYSICALDRIVE9", "X", FormatRefusal::kNoDisk, platform::kErrorFileNotFound},
        {"\\\\.\\CDROM1", "X", FormatRefusal::kNotWholeDisk, platform::kErrorInvalidParameter},
        {"E:", "X", FormatRefusal::kNoDisk, platform::kErrorFileNotFound},
        {"\\\\.\\PHYSICALDRIVE3", "a&b", FormatRefusal::kLabel, platform::kErrorInvalidParameter},
        {"\\\\.\\PHYSICALDRIVE3", "a\r\nclean", FormatRefusal::kLabel, platform::kErrorInvalidParameter},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.path) + " " + c.label);
        FormatStation s;
        platform::WindowsBackend backend(s.options());
        platform::FormatResult result;
        EXPECT_EQ(backend.format_disk(c.path, request("GPT", "exFAT", c.label), &result), c.error);
        EXPECT_EQ(result.refusal, c.refusal);
        EXPECT_FALSE(result.message.empty());
        EXPECT_TRUE(s.fake.program_calls.empty());
    }
    // A style or file system diskpart would read as a further command never reaches it.
    FormatStation s;
    platform::WindowsBackend backend(s.options());
    platform::FormatResult result;
    EXPECT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("GPT\nclean", "exFAT", ""), &result),
              platform::kErrorInvalidParameter);
    EXPECT_EQ(backend.format_disk("\\\\.\\PHYSICALDRIVE3", request("GPT", "exFAT\nclean", ""), &result),
              platform::kErrorInvalidParameter);
    EXPECT_TRUE(s.fake.program_calls.empty());
}

}  // namespace
