// The program's station options: a malformed one is refused with a message in the
// program's words and installs nothing; a scenario file becomes the platform backend
// and goes again with the station.
#include <gtest/gtest.h>

#include <QStringList>

#include "appstation.h"
#include "platform/platform.h"
#include "simstation.h"
#include "testutil.h"
#include "ui_test_util.h"

TEST(AppStation, MalformedOptionsAreRefused)
{
    testutil::TempDir scratch;
    const QString missing = QString::fromStdString((scratch.path() / "none.json").string());
    const struct {
        QStringList args;
        const char* message;
    } cases[] = {
        {{"--simulate"}, "--simulate needs a value"},
        {{"--simulate", "0"}, "--simulate takes a number of bridges from 1 to 256, not \"0\""},
        {{"--simulate", "257"}, "--simulate takes a number of bridges from 1 to 256, not \"257\""},
        {{"--simulate", "four"}, "--simulate takes a number of bridges from 1 to 256, not \"four\""},
        {{"--simulate", "2", "--simulate-scenario", "x.json"}, "--simulate and --simulate-scenario exclude each other"},
        {{"--simulate-scenario"}, "--simulate-scenario needs a value"},
        {{"--simulate-scenario", missing}, "cannot read the scenario file"},
        // The spelling bridgemp-tool takes, and the older one: a message names the
        // option as it was written.
        {{"--sim"}, "--sim needs a value"},
        {{"--sim", "0"}, "--sim takes a number of bridges from 1 to 256, not \"0\""},
        {{"--sim", "2", "--sim-scenario", "x.json"}, "--sim and --sim-scenario exclude each other"},
        {{"--simulate", "2", "--sim-scenario", "x.json"}, "--simulate and --sim-scenario exclude each other"},
        {{"--sim-scenario", missing}, "cannot read the scenario file"},
        {{"--simulation", "2"}, "unknown option \"--simulation\""},
    };
    platform::Backend* const before = &platform::backend();
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        AppStation station;
        QString error;
        EXPECT_FALSE(station.open(QStringList{"bridgemp"} + c.args, &error));
        EXPECT_NE(error.indexOf(QString::fromUtf8(c.message)), -1) << error.toStdString();
        EXPECT_EQ(station.simulated(), nullptr);
        EXPECT_EQ(&platform::backend(), before);
    }
}

TEST(AppStation, ScenarioBecomesTheBackendUntilTheStationGoes)
{
    platform::Backend* const before = &platform::backend();
    testutil::TempDir scratch;
    const QString file = QString::fromStdString((scratch.path() / "two.json").string());
    uitest::write_file(
        file,
        R"({ "controllers": [ { "ports": 4 } ], "bridges": [ { "name": "a", "at": "0:1" }, { "name": "b", "at": "0:2" } ] })");
    for (const char* option : {"--sim-scenario", "--simulate-scenario"}) {
        SCOPED_TRACE(option);
        {
            AppStation station;
            QString error;
            ASSERT_TRUE(station.open({"bridgemp", option, file}, &error)) << error.toStdString();
            ASSERT_NE(station.simulated(), nullptr);
            EXPECT_EQ(station.simulated()->bridges().size(), 2u);
            EXPECT_NE(&platform::backend(), before);
        }
        EXPECT_EQ(&platform::backend(), before);
    }
}

// The quick station under either spelling: N bridges of the default chip.
TEST(AppStation, QuickStationUnderEitherSpelling)
{
    platform::Backend* const before = &platform::backend();
    for (const char* option : {"--sim", "--simulate"}) {
        SCOPED_TRACE(option);
        {
            AppStation station;
            QString error;
            ASSERT_TRUE(station.open({"bridgemp", option, "3"}, &error)) << error.toStdString();
            ASSERT_NE(station.simulated(), nullptr);
            EXPECT_EQ(station.simulated()->bridges().size(), 3u);
        }
        EXPECT_EQ(&platform::backend(), before);
    }
}
