// bridgemp-tool update on a real USB bus: the four bridges of four-bridges.json served by
// bridgemp-gadget, every restart a real disconnect and re-enumeration by the kernel's
// USB core, usb-storage, sd and sg. Runs inside the guest of scripts/usb-vm.sh
// --gadgets four-bridges.json; the cases run in order and the last one reads the kernel
// log the others left.
#include "usbvm_util.h"

#include <set>

namespace {

const std::string kTool = BRIDGEMP_TOOL;
// The chip of the scenario's bridges (QX5850-RB-GR) for image-make.
const char* const kChip = "0xA002:2:0";
// Where image-make puts the code of each kind, and where the cfg puts the CD-ROM image.
constexpr size_t kNormalAt = 0x100000, kGoldenAt = 0x40000, kIsoAt = 0x180000;
constexpr size_t kCodeOffset = 4096;  // signature block and parameter half before the code

// Scenario names by chip unique id.
const std::map<QString, std::string> kNames = {
    {"0x5A17B001", "nvme-cd"}, {"0x5A17B002", "nvme-golden"}, {"0x5A17B003", "nvme-usb2"}, {"0x5A17B004", "nvme-slow"}};

// A USB string as the parameter page keeps it: 16-bit characters.
std::string utf16(const std::string& ascii)
{
    std::string out;
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

class RealBusUpdate : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        char folder[] = "/tmp/usbvm-update.XXXXXX";
        ASSERT_NE(::mkdtemp(folder), nullptr);
        dir_ = folder;
        int status = 0;
        for (const std::string& make :
             {" image-make normal normal.bin --chip " + std::string(kChip) + " --version 2.4.1",
              " image-make golden golden.bin --chip " + std::string(kChip) + " --version 1.0.9",
              " image-make normal big.bin --chip " + std::string(kChip) + " --version 2.5.0 --size 1048576"}) {
            const std::string out = usbvm::run("cd " + dir_ + " && " + kTool + make, &status);
            ASSERT_EQ(status, 0) << make << ": " << out;
        }
        std::ofstream(dir_ + "/product.cfg") << "VID = 0x1234\nPID = 0x5678\nPRODUCT = \"QX5850\"\n"
                                                "SERIAL = \"LINE+0100\"\nCDROM_CFG = 01 00 00 18 00\n";
        std::string iso(0x10000, '\0');
        for (size_t i = 0; i < iso.size(); ++i)
            iso[i] = static_cast<char>(i * 13 + i / 4096);
        std::ofstream(dir_ + "/disc.iso", std::ios::binary) << iso;
    }

    // bridgemp-tool update in the scratch folder, JSON lines; on_line sees each line.
    std::vector<QJsonObject> update(const std::string& args, int* status,
                                    const std::function<void(const std::string&)>& on_line = nullptr)
    {
        const std::string out =
            usbvm::run("cd " + dir_ + " && " + kTool + " update --no-journal --json " + args, status, on_line);
        return usbvm::json_lines(out);
    }

    static std::vector<QJsonObject> results(const std::vector<QJsonObject>& lines)
    {
        std::vector<QJsonObject> out;
        for (const QJsonObject& o : lines)
            if (o.value("event").toString() == "result")
                out.push_back(o);
        return out;
    }

    static std::string dir_;
};

std::string RealBusUpdate::dir_;

// Golden and normal firmware, parameter page and CD-ROM image on the four bridges at
// once: each firmware write ends in a restart the kernel sees as a disconnect and a new
// device, the station follows every bridge to its new node, and what was written is what
// each bridge's flash holds.
TEST_F(RealBusUpdate, ParallelRunOfEveryFlashStepPassesFourBridgesThroughReEnumeration)
{
    const std::map<QString, QJsonObject> before = usbvm::list(kTool);
    ASSERT_EQ(before.size(), 4u);

    int status = -1;
    const std::vector<QJsonObject> lines = update("--parallel --steps golden,fw,pg,cdrom --fw normal.bin --golden "
                                                  "golden.bin --cfg product.cfg --iso disc.iso",
                                                  &status);
    const std::vector<QJsonObject> done = results(lines);
    ASSERT_EQ(done.size(), 4u);
    std::set<QString> serials;
    for (const QJsonObject& r : done) {
        EXPECT_EQ(r.value("result").toString(), "PASS") << r.value("reason").toString().toStdString();
        const QJsonObject steps = r.value("steps").toObject();
        for (const char* step : {"fw", "pg", "cdrom"})
            EXPECT_EQ(steps.value(step).toString(), "Pass") << step;
        EXPECT_FALSE(r.value("serial").toString().isEmpty());
        serials.insert(r.value("serial").toString());
    }
    EXPECT_EQ(status, 0);
    EXPECT_EQ(serials.size(), 4u) << "each bridge has a serial of its own";

    // The next search finds every bridge on its new firmware with the serial of its run.
    const std::map<QString, QJsonObject> after = usbvm::list(kTool);
    ASSERT_EQ(after.size(), 4u);
    const std::string normal = usbvm::read_file(dir_ + "/normal.bin");
    const std::string golden = usbvm::read_file(dir_ + "/golden.bin");
    const std::string iso = usbvm::read_file(dir_ + "/disc.iso");
    ASSERT_GT(normal.size(), kCodeOffset);
    for (const auto& [uuid, name] : kNames) {
        SCOPED_TRACE(name);
        const auto it = after.find(uuid);
        ASSERT_NE(it, after.end());
        const QJsonObject& b = it->second;
        EXPECT_EQ(b.value("fw_ver").toString(), "2.4.1");
        EXPECT_EQ(b.value("boot_mode").toString(), "Flash");
        EXPECT_TRUE(serials.count(b.value("serial").toString())) << b.value("serial").toString().toStdString();

        const std::string flash = usbvm::bridge_memory(name);
        ASSERT_EQ(flash.size(), 2u << 20);
        EXPECT_TRUE(flash.compare(kNormalAt, normal.size() - kCodeOffset, normal, kCodeOffset) == 0)
            << "the normal firmware's code at 0x100000";
        // A bridge that runs its golden firmware already keeps it; the others get it.
        if (before.at(uuid).value("boot_mode").toString() != "Golden") {
            EXPECT_TRUE(flash.compare(kGoldenAt, golden.size() - kCodeOffset, golden, kCodeOffset) == 0)
                << "the golden firmware's code at 0x40000";
        }
        EXPECT_TRUE(flash.compare(kIsoAt, iso.size(), iso) == 0) << "the CD-ROM image at 0x180000";
        const std::string conf = usbvm::bridge_memory(name, true);
        ASSERT_FALSE(conf.empty());
        EXPECT_NE(conf.find(utf16(b.value("serial").toString().toStdString())), std::string::npos)
            << "the parameter page holds the serial of the run";
    }
}

// One bridge pulled out in the middle of its firmware write (the gadget takes it off the
// bus after 64 KiB of flash are programmed) fails with its reason while the others pass;
// a bridge plugged while the run goes on is not taken into it, and the next search lists
// it.
TEST_F(RealBusUpdate, BridgeUnpluggedInItsFirmwareWriteFailsAloneAndOnePluggedMeanwhileIsFoundNext)
{
    ASSERT_TRUE(usbvm::control("unplug nvme-usb2"));
    std::map<QString, QJsonObject> found;
    ASSERT_TRUE(usbvm::wait_for(
        [&] {
            found = usbvm::list(kTool);
            return found.size() == 3u;
        },
        30))
        << found.size() << " bridges";
    ASSERT_EQ(found.count("0x5A17B003"), 0u);
    ASSERT_EQ(found.count("0x5A17B004"), 1u);
    // The two that stay on the bus, by the serials their first run gave them.
    const std::set<QString> staying = {found.at("0x5A17B001").value("serial").toString(),
                                       found.at("0x5A17B002").value("serial").toString()};
    ASSERT_TRUE(usbvm::control("unplug nvme-slow after 65536"));

    bool plugged = false;
    int status = -1;
    const std::vector<QJsonObject> lines =
        update("--parallel --steps fw --fw big.bin", &status, [&](const std::string& line) {
            if (!plugged && line.find("\"UPDATING\"") != std::string::npos)
                plugged = usbvm::control("plug nvme-usb2");
        });
    EXPECT_TRUE(plugged);
    EXPECT_EQ(status, 1);
    const std::vector<QJsonObject> done = results(lines);
    ASSERT_EQ(done.size(), 3u) << "the bridge plugged during the run is not taken into it";
    int failed = 0;
    for (const QJsonObject& r : done) {
        const bool pass = r.value("result").toString() == "PASS";
        if (pass) {
            EXPECT_TRUE(r.value("reason").toString().isEmpty());
            EXPECT_TRUE(staying.count(r.value("serial").toString()))
                << r.value("serial").toString().toStdString() << ": a bridge that stayed on the bus passes";
            continue;
        }
        ++failed;
        EXPECT_EQ(r.value("steps").toObject().value("fw").toString(), "Fail");
        EXPECT_FALSE(r.value("reason").toString().isEmpty());
        std::printf("the unplugged bridge: %s\n", r.value("reason").toString().toUtf8().constData());
    }
    EXPECT_EQ(failed, 1);

    // Plugged again, the interrupted bridge is back beside the one plugged during the run.
    ASSERT_TRUE(usbvm::control("plug nvme-slow"));
    ASSERT_TRUE(usbvm::wait_for(
        [&] {
            found = usbvm::list(kTool);
            return found.size() == 4u;
        },
        30))
        << found.size() << " bridges";
    EXPECT_EQ(found.at("0x5A17B001").value("fw_ver").toString(), "2.5.0");
    EXPECT_EQ(found.at("0x5A17B002").value("fw_ver").toString(), "2.5.0");
    EXPECT_NE(found.at("0x5A17B004").value("fw_ver").toString(), "2.5.0") << "its write was cut short";
    EXPECT_EQ(found.at("0x5A17B003").value("fw_ver").toString(), "2.4.1") << "not in the second run";
}

// What the runs above left in the kernel log: nothing at error level or worse beyond
// the disconnect messages of the allow-list.
TEST_F(RealBusUpdate, KernelLogHoldsNoErrorBeyondTheDisconnectsOfTheRuns)
{
    const std::vector<usbvm::KernelMessage> log = usbvm::kernel_log();
    ASSERT_FALSE(log.empty());
    const std::vector<usbvm::KernelMessage> left = usbvm::unexplained_errors(log);
    EXPECT_TRUE(left.empty()) << usbvm::describe(left);
}

}  // namespace
