// Opal drives described by station scenarios: each bridge's drive, its initial state,
// its shadow MBR size and the file it keeps the shadow MBR in; and the messages that
// refuse a bad "opal" field.
#include "simstation.h"

#include <QByteArray>
#include <QString>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "bridge/dhandle.h"
#include "bridge/logger.h"
#include "opal/opal_func.h"
#include "opal/opalsed.h"
#include "testutil.h"

namespace {

using testutil::LogCapture;

// One station, installed, with a handle on a bridge by name; stdout captured (the Opal
// initialisation reports on it).
class OpalStationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        LogCapture::start();
        stdout_ = std::make_unique<testutil::StreamCapture>();
    }
    void TearDown() override
    {
        if (!dev.is_invalid())
            dev.close();
        st.reset();
        stdout_.reset();
        LogCapture::stop();
    }

    bool load(const std::string& bridges, QString* error)
    {
        const std::string json = R"({ "controllers": [ { "ports": 4 } ], "bridges": [ )" + bridges + " ] }";
        st = station::SimStation::from_json(QByteArray::fromStdString(json), "test.json",
                                            QString::fromStdString(scratch.path().string()), error);
        if (st)
            st->install();
        return st != nullptr;
    }

    void open(const char* name)
    {
        if (!dev.is_invalid())
            dev.close();
        dev = dHandle();
        const station::StationBridge* b = st->find(name);
        ASSERT_TRUE(b) << name;
        ASSERT_EQ(dev.open(st->bus().path_of(b->id)), 0);
    }

    std::string image(const std::vector<uint8_t>& bytes)
    {
        const std::string path = scratch.file("image.bin");
        std::ofstream(path, std::ios::binary)
            .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
        return path;
    }

    testutil::TempDir scratch{"bridgemp-opal-station"};
    std::unique_ptr<station::SimStation> st;
    dHandle dev;
    std::unique_ptr<testutil::StreamCapture> stdout_;
};

std::vector<uint8_t> read_file(const std::string& path)
{
    std::ifstream f(path, std::ios::binary);
    return std::vector<uint8_t>(std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>());
}

}  // namespace

TEST_F(OpalStationTest, ScenarioDriveKeepsItsShadowMbrInItsFile)
{
    QString error;
    ASSERT_TRUE(load(R"({ "name": "a", "at": "0:1", "opal": { "mbr_size": "1M", "mbr_file": "a-mbr.bin" } },
                        { "name": "plain", "at": "0:2", "opal": false },
                        { "name": "none", "at": "0:3" })",
                     &error))
        << error.toStdString();
    const std::string file = scratch.file("a-mbr.bin");
    ASSERT_TRUE(std::filesystem::exists(file));
    EXPECT_EQ(std::filesystem::file_size(file), 1u << 20);

    std::vector<uint8_t> bytes(100000);
    for (size_t i = 0; i < bytes.size(); ++i)
        bytes[i] = static_cast<uint8_t>(i * 7 + i / 251);
    open("a");
    OpalSed opal;
    bool enabled = false;
    bool msid_ok = false;
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled && msid_ok) << "a factory drive";
    ASSERT_EQ(opal.mbr_write_image(dev, image(bytes), nullptr), 0);
    std::vector<uint8_t> kept = read_file(file);
    kept.resize(bytes.size());
    EXPECT_TRUE(kept == bytes);

    // A drive without Opal answers no MSID; a bridge without a drive answers nothing.
    open("plain");
    EXPECT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 2);
    EXPECT_TRUE(LogCapture::contains("Get msid failed. 2"));
    open("none");
    EXPECT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 1);
    EXPECT_TRUE(LogCapture::contains("opal_fw_get_discovery0 failed. 1"));
}

TEST_F(OpalStationTest, InitialStatesAreWhatTheToolFinds)
{
    QString error;
    ASSERT_TRUE(load(R"({ "name": "written", "at": "0:1", "opal": { "state": "written" } },
                        { "name": "owned", "at": "0:2", "opal": { "state": "owned", "owner": "theirs", "try_limit": 3 } },
                        { "name": "small", "at": "0:3", "opal": { "mbr_size": 70000, "properties": "0x8000" } })",
                     &error))
        << error.toStdString();
    OpalSed opal;
    bool enabled = true;
    bool msid_ok = false;

    // Written before: the shadow MBR is enabled, so it is no drive to clean first.
    open("written");
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(enabled);
    EXPECT_TRUE(msid_ok);
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), 0);
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled) << "back to factory";

    // Someone else's: the MSID is refused, and the clean sends it no further than its own
    // check: no revert with a credential known to be wrong, so three tries do not lock
    // the drive out.
    open("owned");
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(msid_ok);
    EXPECT_NE(opal.mbr_clean_with_msid(dev), 0);
    EXPECT_TRUE(LogCapture::contains("The drive refuses its MSID"));
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(LogCapture::contains("Reach max fail tries."));
    EXPECT_FALSE(LogCapture::contains("opal_revert_locking_sp failed"));

    // A small area behind a drive whose properties make format 0: 65480 bytes fit in a
    // chunk, the image does not fit in the area.
    open("small");
    EXPECT_EQ(opal.mbr_write_image(dev, image(std::vector<uint8_t>(70001, 0x5C)), nullptr),
              OPAL_STATUS_INVALID_PARAMETER);
    EXPECT_EQ(opal.mbr_write_image(dev, image(std::vector<uint8_t>(70000, 0x5C)), nullptr), 0);
}

TEST_F(OpalStationTest, BadOpalFieldsAreRefusedWithTheirPlace)
{
    struct Case {
        const char* opal;
        const char* message;
    };
    const std::string missing = scratch.file("no-such-folder/mbr.bin");
    const Case cases[] = {
        {R"(3)", "bridges[0].opal: must be an object, true or false, not a number"},
        {R"({ "colour": "red" })", "bridges[0].opal.colour: unknown field"},
        {R"({ "supported": "yes" })", "bridges[0].opal.supported: must be true or false, not a text"},
        {R"({ "state": "broken" })", "bridges[0].opal.state: \"broken\" is not a state (factory, written or owned)"},
        {R"({ "msid": "0123456789abcdef0123456789abcdef0" })",
         "bridges[0].opal.msid: a credential has 1 to 32 bytes, not 33"},
        {R"({ "msid": "" })", "bridges[0].opal.msid: a credential has 1 to 32 bytes, not 0"},
        {R"({ "owner": "x" })", "bridges[0].opal.owner: only a drive in state \"owned\" has another owner"},
        {R"({ "state": "owned", "msid": "same", "owner": "same" })",
         "bridges[0].opal.owner: the owner's credential is the MSID"},
        {R"({ "mbr_size": 0 })", "bridges[0].opal.mbr_size: a shadow MBR area has at least one byte"},
        {R"({ "mbr_size": "17G" })", "bridges[0].opal.mbr_size: \"17G\" is not a size"},
        {R"({ "try_limit": "3K" })", "bridges[0].opal.try_limit: \"3K\" is not a whole number from 0 to 1000"},
        {R"({ "properties": -1 })", "bridges[0].opal.properties: must be a whole number from 0 to 4294967295"},
        {R"({ "mbr_file": "" })", "bridges[0].opal.mbr_file: names no file"},
    };
    for (const Case& k : cases) {
        QString error;
        EXPECT_FALSE(load(std::string(R"({ "at": "0:1", "opal": )") + k.opal + " }", &error)) << k.opal;
        EXPECT_EQ(error.toStdString().rfind(std::string("test.json: ") + k.message, 0), 0u)
            << k.opal << " gave: " << error.toStdString();
    }
    QString error;
    // The path as a JSON text: a Windows path's backslashes escaped.
    std::string missing_json;
    for (char c : missing)
        missing_json += c == '\\' ? std::string("\\\\") : std::string(1, c);
    EXPECT_FALSE(load(R"({ "at": "0:1", "opal": { "mbr_file": ")" + missing_json + R"(" } })", &error));
    EXPECT_EQ(error.toStdString().rfind("test.json: bridges[0].opal: cannot use " + missing + " as the shadow MBR", 0),
              0u)
        << error.toStdString();
}

TEST_F(OpalStationTest, TheExampleStationHasOpalDrives)
{
    QString error;
    st = station::SimStation::from_file(QStringLiteral(BRIDGEMP_EXAMPLES "/station.json"), &error);
    ASSERT_TRUE(st) << error.toStdString();
    st->install();
    OpalSed opal;
    bool enabled = false;
    bool msid_ok = false;
    open("nvme-a");
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_TRUE(enabled && msid_ok);
    open("sata-golden");
    ASSERT_EQ(opal.mbr_isEnabled(dev, &enabled, &msid_ok), 0);
    EXPECT_FALSE(msid_ok) << "owned by a previous owner";
}
