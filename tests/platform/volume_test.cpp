// Volume queries and the disk format of the Linux backend on loop devices, with the
// real sfdisk, partx, mkfs and mount. Needs root and loop devices; skipped otherwise.
#include "linux_backend.h"
#include "linux_system.h"
#include "platform/format_check.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

namespace {

// 64 MiB, that is 67108864 bytes. Only the first MiB is really written, the rest of the image is a
// hole in the file.
constexpr off_t kImageSize = 64 << 20;

// Runs a tool of the system; its exit code and both output channels come back.
uint32_t run_tool(const std::vector<std::string>& argv, const std::string& input, int* code, std::string* out)
{
    // The first element of argv is the program and the rest are its arguments, so argv must not be
    // empty.
    platform::ProgramRequest request;
    request.program = argv[0];
    request.arguments.assign(argv.begin() + 1, argv.end());
    request.input = input;
    request.timeout_ms = 60000;
    platform::ProgramResult result;
    // Two results are kept apart: the returned error tells whether the program could be run at
    // all, the exit code what the tool itself reported. Callers have to check both.
    const uint32_t err = platform::lx::run_program(request, &result);
    *code = result.exit_code;
    *out = result.output + result.errors;
    return err;
}

std::string blkid(const std::vector<std::string>& args)
{
    std::vector<std::string> argv{"blkid"};
    argv.insert(argv.end(), args.begin(), args.end());
    int code = -1;
    std::string out;
    // A failure comes back as a text that matches none of the expected values, so the comparison
    // in the test fails and shows the reason.
    if (run_tool(argv, std::string(), &code, &out) != 0 || code != 0)
        return "<blkid failed>";
    // Only newlines at the end are cut; spaces stay, because they could belong to a label.
    while (!out.empty() && out.back() == '\n')
        out.pop_back();
    return out;
}

std::string lower(std::string s)
{
    // The cast matters: tolower is undefined for negative values, which a plain char above 127 can
    // have.
    for (char& c : s)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
}

// Gives each test a disk of its own: an image file, a loop device on it, a mount root and a
// backend that mounts there. SetUp makes them in this order and TearDown undoes them. Each string
// stays empty until its step has been reached, and TearDown goes by that to know what there is to
// clean up.
class LoopDisk : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (geteuid() != 0)
            GTEST_SKIP() << "needs root to attach loop devices";
        if (access("/dev/loop-control", R_OK | W_OK) != 0)
            GTEST_SKIP() << "no loop devices here (/dev/loop-control missing)";
        char image[] = "/tmp/bridgemp-disk-XXXXXX";
        // mkstemp writes the final name over the X characters, so the template has to be a
        // writable array and not a string literal.
        const int fd = mkstemp(image);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        // Stored before anything else can fail, so TearDown removes the file even if a later step
        // stops SetUp.
        image_ = image;
        // Old contents that a refused format must leave alone.
        std::vector<unsigned char> pattern(1 << 20);
        // Gives bytes 3, 10, 17 and so on, wrapping at 256: index 37 gives 262, stored as 6.
        // Contents that are not zero make an unwanted overwrite visible in the checksum.
        for (size_t i = 0; i < pattern.size(); ++i)
            pattern[i] = static_cast<unsigned char>(i * 7 + 3);
        ASSERT_EQ(write(fd, pattern.data(), pattern.size()), static_cast<ssize_t>(pattern.size()));
        // Grows the file from 1 MiB to its full size without writing; the added range reads as
        // zeros.
        ASSERT_EQ(ftruncate(fd, kImageSize), 0);
        close(fd);
        std::string message;
        // Having the control node does not mean that attaching is allowed, so a failure here skips
        // the test. On success loop_ holds the bare name, such as "loop0", without "/dev/".
        const uint32_t err = platform::lx::attach_loop(image_, &loop_, &message);
        if (err != 0)
            GTEST_SKIP() << "cannot attach a loop device: " << message;
        disk_ = "/dev/" + loop_;
        char root[] = "/tmp/bridgemp-mnt-XXXXXX";
        ASSERT_NE(mkdtemp(root), nullptr);
        mount_root_ = root;
        platform::LinuxOptions options;
        options.mount_root = mount_root_;
        backend_.reset(new platform::LinuxBackend(options));
    }

    void TearDown() override
    {
        // Newest mount first, in case one lies on another. MNT_DETACH takes the mount out of the
        // tree even while it is in use, and only then can rmdir remove the directory.
        for (auto it = extra_mounts_.rbegin(); it != extra_mounts_.rend(); ++it) {
            umount2(it->c_str(), MNT_DETACH);
            rmdir(it->c_str());
        }
        // Unmounting has to come before the detach, since a mounted file system keeps the loop
        // device in use.
        if (!loop_.empty()) {
            std::string message;
            EXPECT_EQ(platform::lx::unmount_block(loop_, &message), 0u) << message;
            EXPECT_EQ(platform::lx::detach_loop(loop_), 0u);
        }
        if (!mount_root_.empty()) {
            // The mount root can only be removed when it is empty, so the directories of the
            // partitions go first. Failures here are ignored; the checked rmdir at the end reports
            // whatever was left behind.
            for (const std::string& p : platform::lx::partitions_of(loop_))
                rmdir((mount_root_ + "/" + p).c_str());
            // Any directory the format made is empty once unmounted.
            rmdir((mount_root_ + "/" + loop_ + "p1").c_str());
            EXPECT_EQ(rmdir(mount_root_.c_str()), 0) << mount_root_ << ": " << std::strerror(errno);
        }
        if (!image_.empty())
            unlink(image_.c_str());
    }

    uLong image_crc() const
    {
        // Flushes pending writes first, so that data still held by a mounted file system counts in
        // the checksum.
        sync();
        const int fd = open(disk_.c_str(), O_RDONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        std::vector<unsigned char> buf(1 << 20);
        uLong crc = crc32(0, nullptr, 0);
        ssize_t n;
        // Each call continues from the checksum so far, which gives the same value as one pass
        // over the whole disk without holding 64 MiB in memory.
        while ((n = read(fd, buf.data(), buf.size())) > 0)
            crc = crc32(crc, buf.data(), static_cast<uInt>(n));
        close(fd);
        return crc;
    }

    std::string image_, loop_, disk_, mount_root_;
    // Mounts a test made by itself outside the mount root. The backend's own mounts do not belong
    // here.
    std::vector<std::string> extra_mounts_;
    std::unique_ptr<platform::LinuxBackend> backend_;
};

// Formats the same disk twice. In the second round the volume of the first is still mounted below
// the mount root, and this must not count as a reason to refuse.
TEST_F(LoopDisk, FormatsReadBackAsBlkidReportsThem)
{
    struct Case {
        const char* style;
        const char* fs;
        const char* label;
        const char* pttype;
    } cases[] = {
        {"GPT", "exFAT", "My USB", "gpt"},
        {"MBR", "NTFS", "Daten", "dos"},
    };
    std::string mount;
    EXPECT_EQ(backend_->find_volume(disk_, &mount), platform::kErrorFileNotFound);
    EXPECT_TRUE(mount.empty());
    // The kernel tells of the new partition: a volume arrival.
    std::unique_ptr<platform::DeviceChangeSource> source;
    // The source is opened before the first format, because an event sent earlier than that would
    // be lost.
    ASSERT_EQ(backend_->open_device_changes(&source), 0u);
    source->set_kinds(platform::kInterfaceVolume);

    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.style) + " " + c.fs);
        platform::FormatResult result;
        const uint32_t err = backend_->format_disk(disk_, {c.style, c.fs, c.label}, &result);
        ASSERT_EQ(err, 0u) << result.message << "\n" << result.output;
        EXPECT_EQ(static_cast<int>(result.refusal), 0);
        EXPECT_EQ(result.mount_path, mount_root_ + "/" + loop_ + "p1");
        // The event is usually there already; the long limit only keeps a loaded machine
        // (or a busy udev daemon) from failing the test.
        bool volume_arrived = false;
        platform::DeviceChange change;
        // 600 rounds of at most 100 ms make a limit of about 60 seconds; the loop ends as soon as
        // the arrival has been seen.
        for (int i = 0; i < 600 && !volume_arrived; ++i) {
            pollfd p{source->descriptor(), POLLIN, 0};
            if (poll(&p, 1, 100) != 1)
                continue;
            // Takes everything that is pending after one wake-up. Removals of old partitions can
            // be among it, so the action is checked before the path.
            while (source->read(&change)) {
                EXPECT_EQ(change.kind, platform::kInterfaceVolume);
                // Compares the end of the path with the partition's name. For "loop0" the tail
                // "/loop0p1" has 5 + 3 = 8 characters; the size test demands more than 5 + 2 = 7,
                // so the subtraction below cannot wrap around.
                if (change.action == platform::DeviceChange::kArrival &&
                    change.interface_path.size() > loop_.size() + 2 &&
                    change.interface_path.compare(change.interface_path.size() - loop_.size() - 3, std::string::npos,
                                                  "/" + loop_ + "p1") == 0)
                    volume_arrived = true;
            }
        }
        EXPECT_TRUE(volume_arrived);

        ASSERT_EQ(backend_->find_volume(disk_, &mount), 0u);
        EXPECT_EQ(mount, result.mount_path);
        platform::VolumeInfo info;
        ASSERT_EQ(backend_->volume_info(mount, &info), 0u);
        const std::string part = disk_ + "p1";
        EXPECT_EQ(info.label, c.label);
        // The label is checked twice, against the request and against what an independent tool
        // reads from the partition.
        EXPECT_EQ(info.label, blkid({"-s", "LABEL", "-o", "value", part}));
        // The backend and blkid spell the type in different case, as in "exFAT" and "exfat", so
        // only the backend's text is lowered.
        EXPECT_EQ(lower(info.file_system), blkid({"-s", "TYPE", "-o", "value", part}));
        EXPECT_EQ(info.partition_style, c.style);
        // With -p blkid probes the device itself and does not answer from its cache, which could
        // still hold the table of the previous round.
        EXPECT_EQ(blkid({"-p", "-s", "PTTYPE", "-o", "value", disk_}), c.pttype);
        EXPECT_FALSE(info.read_only);

        // A file written there lands on the new volume.
        const std::string file = mount + "/hello.txt";
        const int fd = open(file.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
        ASSERT_GE(fd, 0) << std::strerror(errno);
        EXPECT_EQ(write(fd, "hi", 2), 2);
        close(fd);
    }
}

TEST_F(LoopDisk, RefusalsTouchNothing)
{
    // A partition table of its own, so that there is a partition to name.
    int code = -1;
    std::string out;
    // With sectors of 512 bytes the partition starts at 1 MiB and is 2 MiB long.
    ASSERT_EQ(run_tool({"sfdisk", disk_}, "label: dos\nstart=2048, size=4096, type=83\n", &code, &out), 0u);
    ASSERT_EQ(code, 0) << out;
    // Tells the kernel about the new table, so that the p1 node exists for the case that names a
    // partition.
    ASSERT_EQ(run_tool({"partx", "--update", disk_}, "", &code, &out), 0u);
    ASSERT_EQ(code, 0) << out;
    // Taken only after sfdisk has written its table, as that write changes the disk too.
    const uLong before = image_crc();

    // Each request has one thing wrong and is otherwise valid, so the refusal shows which check
    // caught it. The last two paths are a character device and a regular file, neither of them a
    // disk.
    struct Case {
        std::string path;
        platform::FormatRequest request;
        platform::FormatRefusal refusal;
    } cases[] = {
        {disk_, {"DOS", "exFAT", "x"}, platform::FormatRefusal::kPartitionStyle},
        {disk_, {"GPT", "FAT32", "x"}, platform::FormatRefusal::kFileSystem},
        {disk_, {"GPT", "exFAT", "a\nb"}, platform::FormatRefusal::kLabel},
        {disk_, {"GPT", "exFAT", "a\x07"}, platform::FormatRefusal::kLabel},
        {disk_, {"GPT", "exFAT", "x & y"}, platform::FormatRefusal::kLabel},
        {disk_, {"GPT", "exFAT", "x;rm"}, platform::FormatRefusal::kLabel},
        {disk_ + "p1", {"GPT", "exFAT", "x"}, platform::FormatRefusal::kNotWholeDisk},
        {"/dev/null", {"GPT", "exFAT", "x"}, platform::FormatRefusal::kNoDisk},
        {image_, {"GPT", "exFAT", "x"}, platform::FormatRefusal::kNoDisk},
    };
    // A new result for each case keeps the message or refusal of one from passing for that of the
    // next.
    for (const Case& c : cases) {
        platform::FormatResult result;
        EXPECT_NE(backend_->format_disk(c.path, c.request, &result), 0u) << c.path;
        EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(c.refusal)) << c.path << ": " << result.message;
        EXPECT_FALSE(result.message.empty());
        EXPECT_TRUE(result.output.empty()) << "a program ran: " << result.output;
    }
    EXPECT_EQ(image_crc(), before);
    std::string mount;
    EXPECT_EQ(backend_->find_volume(disk_, &mount), platform::kErrorFileNotFound);
}

TEST_F(LoopDisk, ADiskWithASystemMountIsRefused)
{
    platform::FormatResult result;
    ASSERT_EQ(backend_->format_disk(disk_, {"GPT", "exFAT", "SYS"}, &result), 0u) << result.message;
    const std::string mounted = result.mount_path;

    // The same volume also mounted below /var makes the disk a system disk.
    char dir[] = "/var/tmp/bridgemp-sys-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    ASSERT_EQ(::mount(mounted.c_str(), dir, nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    // Noted right after the mount succeeded, so TearDown undoes it even when one of the following
    // ASSERTs ends the test.
    extra_mounts_.push_back(dir);
    // Read-only there, which the volume facts of that mount show.
    ASSERT_EQ(::mount(nullptr, dir, nullptr, MS_BIND | MS_REMOUNT | MS_RDONLY, nullptr), 0) << std::strerror(errno);
    platform::VolumeInfo info;
    ASSERT_EQ(backend_->volume_info(dir, &info), 0u);
    EXPECT_TRUE(info.read_only);
    EXPECT_EQ(info.label, "SYS");

    const uLong before = image_crc();
    // The object still holds the outcome of the successful format, so it is cleared to make the
    // checks below speak of the refused one alone.
    result = platform::FormatResult();
    EXPECT_EQ(backend_->format_disk(disk_, {"GPT", "exFAT", "x"}, &result), platform::kErrorAccessDenied);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kSystemDisk));
    EXPECT_NE(result.message.find(dir), std::string::npos) << result.message;
    EXPECT_TRUE(result.output.empty());
    EXPECT_EQ(image_crc(), before);
    // A refusal must also leave the existing mounts alone: the volume is still found.
    std::string still;
    EXPECT_EQ(backend_->find_volume(disk_, &still), 0u);
}

TEST_F(LoopDisk, AVolumeThatIsNotMountedIsMountedWhenAskedFor)
{
    platform::FormatResult result;
    ASSERT_EQ(backend_->format_disk(disk_, {"MBR", "exFAT", "BACK"}, &result), 0u) << result.message << result.output;
    // As after a restart: the volume is there, but nothing has mounted it.
    std::string message;
    ASSERT_EQ(platform::lx::unmount_block(loop_, &message), 0u) << message;
    // Confirms the starting point. If the volume were still mounted, the rest would pass without
    // the backend mounting anything. The message string only serves as the output parameter.
    ASSERT_EQ(platform::lx::find_volume_of_block(loop_, &message), platform::kErrorFileNotFound);

    // With mount_volumes off the lookup reports that nothing is mounted and leaves it so. This has
    // to be tried before the normal backend, whose find_volume mounts the volume.
    platform::LinuxOptions no_mounts;
    no_mounts.mount_root = mount_root_;
    no_mounts.mount_volumes = false;
    std::string mount;
    EXPECT_EQ(platform::LinuxBackend(no_mounts).find_volume(disk_, &mount), platform::kErrorFileNotFound);
    EXPECT_TRUE(mount.empty());

    ASSERT_EQ(backend_->find_volume(disk_, &mount), 0u);
    EXPECT_EQ(mount, mount_root_ + "/" + loop_ + "p1");
    platform::VolumeInfo info;
    ASSERT_EQ(backend_->volume_info(mount, &info), 0u);
    EXPECT_EQ(info.label, "BACK");
    EXPECT_EQ(info.partition_style, "MBR");
    EXPECT_FALSE(info.read_only);
    // Asked again, the same mount answers; nothing is mounted twice.
    std::string again;
    ASSERT_EQ(backend_->find_volume(disk_, &again), 0u);
    EXPECT_EQ(again, mount);
    platform::DiskUsage usage;
    ASSERT_EQ(backend_->disk_usage(disk_, &usage), 0u);
    EXPECT_EQ(usage.mount_points.size(), 1u);
}

TEST_F(LoopDisk, AdapterPropertiesOfALoopDisk)
{
    platform::Handle h = platform::kInvalidHandle;
    ASSERT_EQ(backend_->open_device(disk_, &h), 0u);
    platform::AdapterProperties props;
    // EXPECT and not ASSERT, so that the handle is closed below even if this fails.
    EXPECT_EQ(backend_->adapter_properties(h, &props), 0u);
    // An alignment mask is the alignment minus one, so 0, 1, 3 and 7 stand for 1, 2, 4 and 8
    // bytes.
    EXPECT_TRUE(props.alignment_mask == 0 || props.alignment_mask == 1 || props.alignment_mask == 3 ||
                props.alignment_mask == 7)
        << props.alignment_mask;
    EXPECT_EQ(props.srb_type, 0);
    EXPECT_FALSE(props.command_queueing);
    EXPECT_EQ(backend_->close_device(h), 0u);
}

// The disk of the running system is refused; checked first without the format, so that
// a fault in the checks could never reach the format of this machine's own disk.
TEST(SystemDisk, TheDiskHoldingRootIsRefused)
{
    struct stat root;
    ASSERT_EQ(stat("/", &root), 0);
    char link[64];
    // sysfs has a link for each block device number, for instance "8:2", which resolves to the
    // directory of the device.
    std::snprintf(link, sizeof link, "/sys/dev/block/%u:%u", major(root.st_dev), minor(root.st_dev));
    char resolved[4096];
    // Some file systems, overlayfs for one, have a device number with no block device behind it.
    // Then the link does not exist and there is no disk to test.
    if (!realpath(link, resolved))
        GTEST_SKIP() << "the root file system is not on a block device here";
    std::string name = std::strrchr(resolved, '/') + 1;
    // The directory of a partition lies inside that of its disk: ".../block/sda/sda2" loses its
    // last part, and the part then last, "sda", is the disk.
    if (platform::lx::is_partition(name)) {
        std::string parent = resolved;
        parent.resize(parent.rfind('/'));
        name = parent.substr(parent.rfind('/') + 1);
    }
    const std::string disk = "/dev/" + name;
    platform::LinuxBackend backend;
    platform::DiskUsage usage;
    ASSERT_EQ(backend.disk_usage(disk, &usage), 0u) << disk;
    std::string message;
    // Has to stay an ASSERT. It ends the test when the check does not refuse the disk, so
    // format_disk below is not reached.
    ASSERT_EQ(static_cast<int>(platform::check_disk_usage(disk, usage, &message)),
              static_cast<int>(platform::FormatRefusal::kSystemDisk))
        << disk;

    platform::FormatResult result;
    EXPECT_EQ(backend.format_disk(disk, {"GPT", "exFAT", "x"}, &result), platform::kErrorAccessDenied);
    EXPECT_EQ(static_cast<int>(result.refusal), static_cast<int>(platform::FormatRefusal::kSystemDisk));
    EXPECT_TRUE(result.output.empty());
    EXPECT_FALSE(result.message.empty());
}

}  // namespace
