// The checks every format passes, and the drive paths the backends form by default.
#include "platform/format_check.h"
#include "platform/platform.h"

#include <gtest/gtest.h>

namespace {

using platform::FormatRefusal;
using platform::FormatRequest;

struct RequestCase {
    const char* style;
    const char* fs;
    const char* label;
    FormatRefusal expected;
    const char* message_part;  // a piece of the reason ("" when accepted)
};

class FormatRequestCheck : public ::testing::TestWithParam<RequestCase> {};

TEST_P(FormatRequestCheck, AcceptsOrRefusesWithReason)
{
    const RequestCase& c = GetParam();
    std::string message = "stale";
    const FormatRefusal r = platform::check_format_request(FormatRequest{c.style, c.fs, c.label}, &message);
    EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.expected)) << message;
    if (c.expected == FormatRefusal::kNone) {
        EXPECT_TRUE(message.empty());
    } else {
        EXPECT_NE(message.find(c.message_part), std::string::npos) << message;
        // The reason is one log line: the rejected input shows escaped, never raw.
        EXPECT_EQ(message.find('\n'), std::string::npos);
        EXPECT_EQ(message.find('\r'), std::string::npos);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Requests, FormatRequestCheck,
    ::testing::Values(RequestCase{"GPT", "exFAT", "My USB", FormatRefusal::kNone, ""},
                      RequestCase{"mbr", "ntfs", "", FormatRefusal::kNone, ""},
                      RequestCase{"MBR", "NTFS", "Daten (1) Ü", FormatRefusal::kNone, ""},
                      RequestCase{"GPT", "exFAT", "ABCDEFGHIJK", FormatRefusal::kNone, ""},
                      RequestCase{"GPT", "exFAT", "ABCDEFGHIJKL", FormatRefusal::kLabel, "longer than 11"},
                      RequestCase{"GPT", "NTFS", "ABCDEFGHIJKLMNOPQRSTUVWXYZ012345", FormatRefusal::kNone, ""},
                      RequestCase{"GPT", "NTFS", "ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456", FormatRefusal::kLabel,
                                  "longer than 32"},
                      RequestCase{"GPT\nclean", "exFAT", "x", FormatRefusal::kPartitionStyle, "\\x0A"},
                      RequestCase{"DOS", "exFAT", "x", FormatRefusal::kPartitionStyle, "GPT or MBR"},
                      RequestCase{"", "exFAT", "x", FormatRefusal::kPartitionStyle, "GPT or MBR"},
                      RequestCase{"GPT", "FAT32", "x", FormatRefusal::kFileSystem, "exFAT or NTFS"},
                      RequestCase{"GPT", "exFAT\nassign", "x", FormatRefusal::kFileSystem, "exFAT or NTFS"},
                      RequestCase{"GPT", "exFAT", "a\nb", FormatRefusal::kLabel, "line break"},
                      RequestCase{"GPT", "exFAT", "a\rb", FormatRefusal::kLabel, "line break"},
                      RequestCase{"GPT", "exFAT",
                                  "a\xE2\x80\xA8"
                                  "b",
                                  FormatRefusal::kLabel, "line break"},
                      RequestCase{"GPT", "exFAT", "a\tb", FormatRefusal::kLabel, "control character"},
                      RequestCase{"GPT", "exFAT", "a\x1b[2Jb", FormatRefusal::kLabel, "control character"},
                      RequestCase{"GPT", "exFAT", "a&del x", FormatRefusal::kLabel, "'&'"},
                      RequestCase{"GPT", "exFAT", "a|b", FormatRefusal::kLabel, "'|'"},
                      RequestCase{"GPT", "exFAT", "a;b", FormatRefusal::kLabel, "';'"},
                      RequestCase{"GPT", "exFAT", "a>b", FormatRefusal::kLabel, "'>'"},
                      RequestCase{"GPT", "exFAT", "$(x)", FormatRefusal::kLabel, "'$'"},
                      RequestCase{"GPT", "exFAT", "`x`", FormatRefusal::kLabel, "'`'"},
                      RequestCase{"GPT", "exFAT", "%PATH%", FormatRefusal::kLabel, "'%'"},
                      RequestCase{"GPT", "exFAT", "-f", FormatRefusal::kLabel, "dash"},
                      RequestCase{"GPT", "exFAT", "a\xFF", FormatRefusal::kLabel, "UTF-8"}));

TEST(DiskUsageCheck, RefusesPartitionsSystemDisksAndSwap)
{
    struct Case {
        platform::DiskUsage usage;
        FormatRefusal expected;
        const char* part;
    };
    auto usage = [](bool whole, bool system, bool swap, std::vector<std::string> mounts,
                    std::vector<std::string> holders = {}) {
        platform::DiskUsage u;
        u.whole_disk = whole;
        u.holds_system = system;
        u.holds_swap = swap;
        u.mount_points = std::move(mounts);
        u.holders = std::move(holders);
        return u;
    };
    const Case cases[] = {
        {usage(true, false, false, {}), FormatRefusal::kNone, ""},
        {usage(true, false, false, {"/run/bridgemp/sdb1", "/media/x"}), FormatRefusal::kNone, ""},
        {usage(false, false, false, {}), FormatRefusal::kNotWholeDisk, "not a whole disk"},
        {usage(true, true, false, {}), FormatRefusal::kSystemDisk, "running system"},
        {usage(true, false, true, {}), FormatRefusal::kSystemDisk, "swap"},
        {usage(true, false, false, {"/media/x", "/"}), FormatRefusal::kSystemDisk, "mounted at \"/\""},
        {usage(true, false, false, {"/boot/efi"}), FormatRefusal::kSystemDisk, "/boot/efi"},
        {usage(true, false, false, {"/var/lib/docker"}), FormatRefusal::kSystemDisk, "/var/lib/docker"},
        {usage(true, false, false, {"/home"}), FormatRefusal::kSystemDisk, "/home"},
        {usage(true, false, false, {"/usr"}), FormatRefusal::kSystemDisk, "/usr"},
        {usage(true, false, false, {"/homework"}), FormatRefusal::kNone, ""},
        {usage(true, false, false, {}, {"/dev/dm-0"}), FormatRefusal::kInUse, "in use by \"/dev/dm-0\""},
        {usage(true, false, false, {"/run/bridgemp/md0"}, {"/dev/md0"}), FormatRefusal::kInUse, "/dev/md0"},
    };
    for (const Case& c : cases) {
        std::string message;
        const FormatRefusal r = platform::check_disk_usage("/dev/sdb", c.usage, &message);
        EXPECT_EQ(static_cast<int>(r), static_cast<int>(c.expected)) << message;
        if (c.expected != FormatRefusal::kNone) {
            EXPECT_NE(message.find(c.part), std::string::npos) << message;
        }
    }
}

// A backend that records whether its format ran, with a disk usage set by the test.
class RecordingBackend : public platform::Backend {
public:
    uint32_t open_device(const std::string&, platform::Handle*) override { return platform::kErrorNotSupported; }
    uint32_t close_device(platform::Handle) override { return platform::kErrorNotSupported; }
    uint32_t adapter_properties(platform::Handle, platform::AdapterProperties*) override
    {
        return platform::kErrorNotSupported;
    }
    uint32_t execute_scsi(platform::Handle, const platform::ScsiCommand&, platform::ScsiOutcome*) override
    {
        return platform::kErrorNotSupported;
    }
    uint32_t disk_usage(const std::string& path, platform::DiskUsage* u) override
    {
        usage_asked = path;
        if (usage_error)
            return usage_error;
        *u = usage;
        return 0;
    }
    platform::DiskUsage usage;
    uint32_t usage_error = 0;
    std::string usage_asked;
    int formats = 0;

protected:
    uint32_t do_format_disk(const std::string&, const platform::FormatRequest&, platform::FormatResult* r) override
    {
        ++formats;
        r->mount_path = "/mnt/new";
        return 0;
    }
};

TEST(FormatDisk, RunsTheBackendOnlyAfterEveryCheckPasses)
{
    RecordingBackend b;
    b.usage.whole_disk = true;
    platform::FormatResult result;

    // A bad request is refused before the disk is even looked at.
    EXPECT_EQ(b.format_disk("/dev/sdb", {"GPT", "exFAT", "a\nb"}, &result), platform::kErrorInvalidParameter);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kLabel));
    EXPECT_TRUE(b.usage_asked.empty());
    EXPECT_EQ(b.formats, 0);

    b.usage.mount_points = {"/"};
    EXPECT_EQ(b.format_disk("/dev/sdb", {"GPT", "exFAT", "My USB"}, &result), platform::kErrorAccessDenied);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kSystemDisk));
    EXPECT_EQ(b.usage_asked, "/dev/sdb");
    EXPECT_EQ(b.formats, 0);

    b.usage_error = platform::kErrorFileNotFound;
    EXPECT_EQ(b.format_disk("/dev/sdq", {"GPT", "exFAT", "My USB"}, &result), platform::kErrorFileNotFound);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kNoDisk));
    EXPECT_FALSE(result.message.empty());
    EXPECT_EQ(b.formats, 0);

    b.usage_error = 0;
    b.usage.mount_points = {};
    b.usage.holders = {"/dev/dm-3"};
    EXPECT_EQ(b.format_disk("/dev/sdb", {"GPT", "exFAT", "My USB"}, &result), platform::kErrorBusy);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kInUse));
    EXPECT_EQ(b.formats, 0);

    b.usage.holders.clear();
    b.usage.mount_points = {"/run/bridgemp/sdb1"};
    EXPECT_EQ(b.format_disk("/dev/sdb", {"GPT", "exFAT", "My USB"}, &result), 0u);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kNone));
    EXPECT_EQ(result.mount_path, "/mnt/new");
    EXPECT_EQ(b.formats, 1);
}

TEST(FormatDisk, ABackendWithoutFormatSaysItIsUnavailable)
{
    platform::FormatResult result;
    // The stand-in backend of a program that chose none.
    EXPECT_EQ(platform::backend().format_disk("x", {"GPT", "exFAT", ""}, &result), platform::kErrorNotSupported);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(FormatRefusal::kUnavailable));
}

TEST(DrivePath, WindowsFormsByDefault)
{
    RecordingBackend b;
    EXPECT_EQ(b.drive_path(platform::kDeviceTypeDisk, 12), "\\\\.\\PHYSICALDRIVE12");
    EXPECT_EQ(b.drive_path(platform::kDeviceTypeCdrom, 0), "\\\\.\\CDROM0");
    EXPECT_EQ(b.drive_path(3, 1), "");
    EXPECT_EQ(b.drive_path(platform::kDeviceTypeDisk, -1), "");

    struct Case {
        const char* path;
        int32_t number;
        int32_t type;
    } cases[] = {
        {"\\\\.\\PHYSICALDRIVE12", 12, 7},
        {"\\\\.\\CDROM0", 0, 2},
        {"\\\\.\\PHYSICALDRIVE 3x", 3, 7},
        {"\\\\.\\physicaldrive3", -1, 0},
        {"\\\\.\\PHYSICALDRIVE", -1, 0},
        {"\\\\.\\CDROM99999999999", -1, 0},
        {"/dev/sdb", -1, 0},
    };
    for (const Case& c : cases) {
        int32_t type = 99;
        EXPECT_EQ(b.parse_drive_path(c.path, &type), c.number) << c.path;
        EXPECT_EQ(type, c.type) << c.path;
    }
}

}  // namespace
