// The station folder of an installed program: which copy of the program it applies to,
// and entering it (made when missing, refused when it is no folder or cannot be written).
#include "platform/station_folder.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace {

namespace fs = std::filesystem;

TEST(StationFolder, PathsCompareAsWindowsFolders)
{
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"C:\\Program Files\\bridgemp", "C:\\Program Files\\bridgemp", true},
        {"C:\\Program Files\\bridgemp", "c:\\program files\\BRIDGEMP", true},
        {"C:\\Program Files\\bridgemp\\", "C:\\Program Files\\bridgemp", true},
        {"C:/Program Files/bridgemp", "C:\\Program Files\\bridgemp\\\\", true},
        {"C:\\", "C:", false},
        {"C:\\", "c:/", true},
        {"C:\\Program Files\\bridgemp", "C:\\Program Files\\bridgemp2", false},
        {"C:\\Program Files\\bridgemp", "D:\\Program Files\\bridgemp", false},
        {"C:\\Program Files\\bridgemp\\bin", "C:\\Program Files\\bridgemp", false},
        {"", "", false},
        {"C:\\x", "", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(platform::same_windows_folder(c.a, c.b), c.same) << c.a << " | " << c.b;
        EXPECT_EQ(platform::same_windows_folder(c.b, c.a), c.same) << c.b << " | " << c.a;
    }
}

TEST(StationFolder, OnlyTheRecordedProgramFolderGetsTheRecordedStation)
{
    const platform::StationRecord record{"C:\\Program Files\\bridgemp", "D:\\Station"};
    EXPECT_EQ(platform::station_folder_for("C:\\Program Files\\bridgemp", record), "D:\\Station");
    EXPECT_EQ(platform::station_folder_for("c:\\PROGRAM FILES\\bridgemp\\", record), "D:\\Station");
    // The zip unpacked elsewhere, a build folder: no record names them.
    EXPECT_EQ(platform::station_folder_for("C:\\Users\\op\\bridgemp-2.0.16-win64", record), "");
    EXPECT_EQ(platform::station_folder_for("", record), "");
    // Nothing installed, or a record without its station.
    EXPECT_EQ(platform::station_folder_for("C:\\Program Files\\bridgemp", platform::StationRecord()), "");
    EXPECT_EQ(platform::station_folder_for("C:\\Program Files\\bridgemp", {"C:\\Program Files\\bridgemp", ""}), "");
}

// Each case in a fresh folder; the working directory is put back afterwards.
class StationFolderUse : public ::testing::Test {
protected:
    void SetUp() override
    {
        before_ = fs::current_path();
        root_ = fs::temp_directory_path() /
                ("bridgemp-station-test-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
                 ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(root_);
        fs::create_directories(root_);
    }
    void TearDown() override
    {
        fs::current_path(before_);
        std::error_code ec;
        fs::remove_all(root_, ec);
    }
    fs::path before_;
    fs::path root_;
};

TEST_F(StationFolderUse, AnExistingFolderBecomesTheWorkingDirectoryAndKeepsItsFiles)
{
    const fs::path station = root_ / "station";
    fs::create_directories(station);
    std::ofstream(station / "bridgemp.ini") << "[General]\n";
    EXPECT_EQ(platform::use_station_folder(station.u8string()), "");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), station));
    // Only the ini is there: the write check leaves nothing behind.
    int entries = 0;
    for (const auto& e : fs::directory_iterator(station)) {
        EXPECT_EQ(e.path().filename(), "bridgemp.ini");
        ++entries;
    }
    EXPECT_EQ(entries, 1);
}

TEST_F(StationFolderUse, AMissingFolderIsMadeWithItsParents)
{
    const fs::path station = root_ / "a" / "b" / "station";
    EXPECT_EQ(platform::use_station_folder(station.u8string()), "");
    EXPECT_TRUE(fs::is_directory(station));
    EXPECT_TRUE(fs::equivalent(fs::current_path(), station));
}

TEST_F(StationFolderUse, AFolderThatCannotBeUsedLeavesTheWorkingDirectoryAsItWas)
{
    // A file where the folder should be, and a folder below that file.
    std::ofstream(root_ / "plain-file") << "x";
    fs::current_path(root_);
    EXPECT_EQ(platform::use_station_folder((root_ / "plain-file").u8string()), "it is no folder");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), root_));
    const std::string below = platform::use_station_folder((root_ / "plain-file" / "station").u8string());
    EXPECT_EQ(below.rfind("it cannot be made: ", 0), 0u) << below;
    EXPECT_TRUE(fs::equivalent(fs::current_path(), root_));
}

#if defined(__linux__)
TEST_F(StationFolderUse, AFolderWhereNoFileCanBeWrittenIsRefusedAndLeftAsItWas)
{
    // /proc takes no new files, not even from root.
    fs::current_path(root_);
    EXPECT_EQ(platform::use_station_folder("/proc"), "no file can be written in it");
    EXPECT_TRUE(fs::equivalent(fs::current_path(), root_));
}
#endif

TEST(StationFolder, NothingIsRecordedOffWindowsOrOutsideTheInstalledFolder)
{
    // The test program runs from its build folder, which no installer recorded.
    const fs::path before = fs::current_path();
    const platform::StationStart start = platform::enter_station_folder();
    EXPECT_EQ(start.folder, "");
    EXPECT_EQ(start.problem, "");
    EXPECT_EQ(fs::current_path(), before);
#if defined(_WIN32)
    EXPECT_FALSE(platform::program_folder().empty());
#else
    EXPECT_EQ(platform::program_folder(), "");
#endif
}

}  // namespace
