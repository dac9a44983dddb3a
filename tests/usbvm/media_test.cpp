// The media steps on a real USB bus: format, shadow MBR and preload files on the Opal
// drive behind the bridge of opal-bridge.json, through the disk the kernel's sd driver
// makes of it (/dev/sda in the guest: disk number 0, which a station that boots from NVMe
// gives its first USB disk too). Runs inside the guest of scripts/usb-vm.sh --gadgets
// opal-bridge.json.
#include "usbvm_util.h"

#include <sys/stat.h>

namespace {

const std::string kTool = BRIDGEMP_TOOL;

// The mount point of the first partition of a disk (/dev/sda -> /dev/sda1), from
// /proc/mounts; "" when it is not mounted.
std::string mount_of(const std::string& disk, std::string* fs_type)
{
    std::ifstream mounts("/proc/mounts");
    std::string device, point, type, rest;
    while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
        if (device == disk + "1") {
            *fs_type = type;
            return point;
        }
    }
    return std::string();
}

TEST(RealBusMedia, FormatShadowMbrAndPreloadPassAndTheVolumeHoldsTheFiles)
{
    char folder[] = "/tmp/usbvm-media.XXXXXX";
    ASSERT_NE(::mkdtemp(folder), nullptr);
    const std::string dir = folder;
    ::mkdir((dir + "/pre").c_str(), 0755);
    ::mkdir((dir + "/pre/docs").c_str(), 0755);
    std::string manual(5000, '\0');
    for (size_t i = 0; i < manual.size(); ++i)
        manual[i] = static_cast<char>(i * 31 + 7);
    std::ofstream(dir + "/pre/readme.txt") << "hello";
    std::ofstream(dir + "/pre/docs/manual.pdf", std::ios::binary) << manual;
    std::string shadow(60000, '\0');
    for (size_t i = 0; i < shadow.size(); ++i)
        shadow[i] = static_cast<char>(i * 7 + 3);
    std::ofstream(dir + "/shadow.img", std::ios::binary) << shadow;

    const std::map<QString, QJsonObject> bridges = usbvm::list(kTool);
    ASSERT_EQ(bridges.size(), 1u);
    const std::string disk = bridges.begin()->second.value("path").toString().toStdString();
    ASSERT_EQ(disk, "/dev/sda") << "the first USB disk of the guest";

    int status = -1;
    const std::string out = usbvm::run("cd " + dir + " && " + kTool +
                                           " update --no-journal --json --steps format,mbr,preload --img shadow.img "
                                           "--preload pre --fs exFAT --label OPALVOL",
                                       &status);
    std::vector<QJsonObject> results;
    for (const QJsonObject& o : usbvm::json_lines(out))
        if (o.value("event").toString() == "result")
            results.push_back(o);
    ASSERT_EQ(results.size(), 1u) << out;
    EXPECT_EQ(results[0].value("result").toString(), "PASS") << results[0].value("reason").toString().toStdString();
    const QJsonObject steps = results[0].value("steps").toObject();
    for (const char* step : {"format", "mbr", "preload"})
        EXPECT_EQ(steps.value(step).toString(), "Pass") << step;
    EXPECT_EQ(status, 0);

    // The volume the run made is mounted, and holds the preload files as they were.
    std::string fs_type;
    const std::string volume = mount_of(disk, &fs_type);
    ASSERT_FALSE(volume.empty()) << disk << "1 is not mounted";
    EXPECT_EQ(fs_type, "exfat");
    EXPECT_EQ(usbvm::read_file(volume + "/readme.txt"), "hello");
    EXPECT_EQ(usbvm::read_file(volume + "/docs/manual.pdf"), manual);
    int blkid = -1;
    const std::string label = usbvm::run("blkid -o value -s LABEL " + disk + "1", &blkid);
    EXPECT_EQ(label, "OPALVOL\n");
}

TEST(RealBusMedia, KernelLogHoldsNoErrorOfTheRun)
{
    const std::vector<usbvm::KernelMessage> log = usbvm::kernel_log();
    ASSERT_FALSE(log.empty());
    const std::vector<usbvm::KernelMessage> left = usbvm::unexplained_errors(log);
    EXPECT_TRUE(left.empty()) << usbvm::describe(left);
}

}  // namespace
