// bridgemp-tool on a real USB bus: the four bridges of four-bridges.json served by
// bridgemp-gadget, beside a foreign USB disk (the kernel's own mass-storage function).
// Runs inside the guest of scripts/usb-vm.sh --gadgets four-bridges.json --foreign.
//
// What the station finds on the real bus is held against what it finds for the same
// scenario on the simulated bus, bridge by bridge (matched by chip unique id), so the
// Linux backend on the kernel's usb-storage, sd and sg shows what the simulation shows.
#include <gtest/gtest.h>

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QString>

#include <sys/wait.h>

#include <cstdio>
#include <map>
#include <set>
#include <string>

namespace {

const char* const kScenario = BRIDGEMP_USBVM_DATA "/four-bridges.json";

// Runs a command through the shell and returns its standard output and exit status.
std::string run(const std::string& command, int* status)
{
    std::string out;
    FILE* p = ::popen(command.c_str(), "r");
    if (!p) {
        *status = -1;
        return out;
    }
    char buffer[4096];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, p)) > 0)
        out.append(buffer, n);
    const int rc = ::pclose(p);
    *status = WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
    return out;
}

// list --json, by chip unique id.
std::map<QString, QJsonObject> list(const std::string& options)
{
    int status = 0;
    const std::string out = run(std::string(BRIDGEMP_TOOL) + " list --json " + options, &status);
    EXPECT_EQ(status, 0) << out;
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(QByteArray::fromStdString(out), &error);
    EXPECT_TRUE(doc.isArray()) << error.errorString().toStdString() << ": " << out;
    std::map<QString, QJsonObject> by_uuid;
    for (const QJsonValue& v : doc.array()) {
        const QJsonObject o = v.toObject();
        EXPECT_TRUE(by_uuid.emplace(o.value("ic_uuid").toString(), o).second)
            << "two bridges with the chip unique id " << o.value("ic_uuid").toString().toStdString();
    }
    return by_uuid;
}

TEST(RealBus, ListFindsTheFourBridgesWithTheIdentityTheSimulationGivesAndLeavesTheForeignDiskOut)
{
    const std::map<QString, QJsonObject> simulated = list(std::string("--sim-scenario ") + kScenario);
    ASSERT_EQ(simulated.size(), 4u);
    const std::map<QString, QJsonObject> real = list("");
    ASSERT_EQ(real.size(), 4u) << "the foreign disk is no bridge, and every bridge is found once";

    std::set<QString> paths, serials;
    for (const auto& [uuid, expected] : simulated) {
        const auto it = real.find(uuid);
        ASSERT_NE(it, real.end()) << "no bridge with chip unique id " << uuid.toStdString() << " on the real bus";
        const QJsonObject& got = it->second;
        for (const char* key :
             {"ic_model", "pkg_type", "fw_ver", "fw_date", "boot_mode", "usb_speed", "serial", "vid", "pid", "product"})
            EXPECT_EQ(got.value(key).toString().toStdString(), expected.value(key).toString().toStdString())
                << key << " of " << uuid.toStdString();
        // The unit the station works through is of the kind the simulation picks: the disk,
        // or the CD-ROM unit of a bridge that shows both.
        const QString path = got.value("path").toString();
        const bool cdrom = expected.value("path").toString().contains("CDROM");
        EXPECT_TRUE(path.startsWith(cdrom ? "/dev/sr" : "/dev/sd"))
            << path.toStdString() << " for " << expected.value("path").toString().toStdString();
        paths.insert(path);
        serials.insert(got.value("serial").toString());
    }
    EXPECT_EQ(paths.size(), 4u) << "each bridge has a unit of its own";
    // The scenario's boot modes and speeds come through as they differ.
    std::set<QString> modes, speeds;
    for (const auto& entry : real) {
        modes.insert(entry.second.value("boot_mode").toString());
        speeds.insert(entry.second.value("usb_speed").toString());
    }
    EXPECT_GE(modes.size(), 2u);
    EXPECT_GE(speeds.size(), 3u);
}

}  // namespace
