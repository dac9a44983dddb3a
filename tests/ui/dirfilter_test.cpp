// The file rows: what each lists for the selected device, the order of the cfg row, the
// operator's choice kept across refills, and rows refilled when their folders change.
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "bridge/icmodel.h"
#include "protocol/protocol.h"
#include "support/image_builder.h"
#include "platform/platform.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/simbackend.h"
#include "qdirfilter.h"
#include "ui_test_util.h"

namespace {

using testutil::LogCapture;

QStringList entries(const QComboBox& box)
{
    QStringList out;
    for (int i = 0; i < box.count(); ++i)
        out << box.itemText(i);
    return out;
}

// A firmware image whose first region ends at flash byte `need`.
void write_image(const QString& path, uint32_t need)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    ASSERT_TRUE(testimg::ImageBuilder().signature(FW_SIGNATURE).region(0, 2048, 0, need).write(path.toStdString()));
}

IC chip_5840b()
{
    IC chip;
    EXPECT_TRUE(
        find_chip({{CHIP_KEY_HWID, 0xA001}, {CHIP_KEY_SECOND, 2}, {CHIP_KEY_INTID, 0}, {CHIP_KEY_PACKAGE, 2}}, chip));
    return chip;
}

class DirFilter : public ::testing::Test {
protected:
    DirFilter()
    {
        const FileType types[] = {FileType::Cfg, FileType::BinNormal, FileType::BinGolden, FileType::Iso,
                                  FileType::Img, FileType::Preload,   FileType::LedBin,    FileType::CustomCall};
        for (FileType t : types) {
            boxes_[static_cast<int>(t)] = new QComboBox(&owner_);
            filter_.registerComboBox(t, boxes_[static_cast<int>(t)]);
        }
    }
    QComboBox& box(FileType t) { return *boxes_[static_cast<int>(t)]; }
    void search(std::initializer_list<FileType> types, const Dlist::DLIST_SEL& devs = {})
    {
        filter_.search_files(devs, QVector<FileType>(types));
    }
    // A device of the list, its flash size known (role 35) unless size is 0.
    Dlist::DLIST_SEL device(uint32_t flash_size, const IC* chip = nullptr)
    {
        Dlist::DEVICE_INF d;
        d.setUserData(Dlist::ROLE_DRIVE_PATH, std::string("/nonexistent/bridgemp-test-device"));
        if (flash_size)
            d.setUserData(Dlist::ROLE_FLASH_SIZE, flash_size);
        if (chip)
            d.setUserData(Dlist::ROLE_IC, *chip);
        list_.push_back(d);
        return Dlist::DLIST_SEL{&list_.last()};
    }

    uitest::ScratchCwd cwd_;
    QWidget owner_;
    QComboBox* boxes_[kFileTypeCount] = {};
    QDirFilter filter_;
    Dlist::list list_;
};

TEST_F(DirFilter, CfgRowFollowsTheChip)
{
    for (const char* name :
         {"QX5840.cfg", "QX5840_lab.cfg", "QX5840_zz.cfg", "QX5830.cfg", "line.cfg", "bench.cfg", "notes.txt"})
        uitest::write_file(cwd_.path(QStringLiteral("configure/")) + QLatin1String(name), "VID = 0x1\r\n");
    const IC chip = chip_5840b();
    search({FileType::Cfg}, device(0x100000, &chip));
    EXPECT_EQ(entries(box(FileType::Cfg)),
              (QStringList{"QX5840.cfg", "QX5840_zz.cfg", "QX5840_lab.cfg", "bench.cfg", "line.cfg"}));
    EXPECT_EQ(box(FileType::Cfg).currentIndex(), 0);
    EXPECT_EQ(box(FileType::Cfg).itemData(0).value<QFileInfo>().filePath(), QStringLiteral("configure/QX5840.cfg"));
    // Without a device every cfg named after a chip is offered.
    search({FileType::Cfg});
    EXPECT_EQ(box(FileType::Cfg).count(), 6);
}

// An image for the chip: its family's chip id and image class (golden: the golden signature).
void write_chip_image(const QString& path, const IC& chip, uint32_t need, bool golden = false, uint8_t id_offset = 0)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    const auto& attrs = chip.family().attrs;
    ASSERT_TRUE(testimg::ImageBuilder()
                    .signature(golden ? GOLDEN_SIGNATURE : FW_SIGNATURE)
                    .image_class(attrs.at(FAMILY_ATTR_FW_CLASS))
                    .chip_id(static_cast<uint8_t>(attrs.at(FAMILY_ATTR_ID) + id_offset))
                    .region(0, 2048, 0, need)
                    .write(path.toStdString()));
}

TEST_F(DirFilter, FirmwareImagesMustSuitTheChipAndFitItsFlash)
{
    const IC chip = chip_5840b();
    write_chip_image(cwd_.path(QStringLiteral("small.bin")), chip, 0x8000);
    write_chip_image(cwd_.path(QStringLiteral("large.bin")), chip, 0x20000);
    write_chip_image(cwd_.path(QStringLiteral("other_chip.bin")), chip, 0x100, false, 1);
    write_chip_image(cwd_.path(QStringLiteral("gdfw/golden.bin")), chip, 0x20000, true);
    write_chip_image(cwd_.path(QStringLiteral("gdfw/normal.bin")), chip, 0x100);

    search({FileType::BinNormal, FileType::BinGolden}, device(0x10000, &chip));
    EXPECT_EQ(entries(box(FileType::BinNormal)), QStringList{"small.bin"});
    EXPECT_EQ(entries(box(FileType::BinGolden)), QStringList{"golden.bin"});
    // Without a device: no chip and no flash limit.
    search({FileType::BinNormal});
    EXPECT_EQ(entries(box(FileType::BinNormal)), (QStringList{"large.bin", "other_chip.bin", "small.bin"}));
}

// A device without a known flash size is asked once for its flash part (here a simulated
// bridge with a 2 MiB part), off the GUI thread; the size is kept in its record and the
// normal firmware row is listed again with it.
TEST_F(DirFilter, FlashSizeReadFromTheDeviceOnce)
{
    platform::SimBackend backend;
    platform::set_backend(&backend);
    auto bridge = std::make_shared<sim::Bridge>(sim::BridgeConfig(), std::make_shared<sim::VirtualClock>());
    const int id = backend.add_bridge(bridge);
    Dlist::DEVICE_INF d;
    d.setUserData(Dlist::ROLE_DRIVE_PATH, backend.path_of(id));
    list_.push_back(d);
    const Dlist::DLIST_SEL devs{&list_.last()};

    write_image(cwd_.path(QStringLiteral("fits.bin")), 1u << 20);
    write_image(cwd_.path(QStringLiteral("too_large.bin")), 4u << 20);
    QSignalSpy reads(&filter_, &QDirFilter::flashSizeRead);
    search({FileType::BinNormal}, devs);
    search({FileType::BinNormal, FileType::BinGolden}, devs);
    ASSERT_TRUE(uitest::wait_for([&] { return reads.count() == 1; }, 20000));
    platform::set_backend(nullptr);
    EXPECT_TRUE(reads.at(0).at(0).toBool());

    EXPECT_EQ(entries(box(FileType::BinNormal)), QStringList{"fits.bin"});
    EXPECT_EQ(devs.front()->userDataOr<uint32_t>(Dlist::ROLE_FLASH_SIZE, 0), 2u << 20);
    size_t flash_id_reads = 0;
    for (const sim::TranscriptEntry& e : bridge->transcript())
        flash_id_reads += e.is_vendor() && e.sub() == SUB_FLASH_ID;
    EXPECT_EQ(flash_id_reads, 1u);
    EXPECT_TRUE(devs.front()->is_invalid()) << "the record's own handle was never opened";
}

// A device that cannot be read counts as a flash without limit, and that is never kept:
// the next listing asks it again.
TEST_F(DirFilter, UnopenableDeviceCountsAsUnlimitedAndIsAskedAgain)
{
    write_image(cwd_.path(QStringLiteral("large.bin")), 0x200000);
    LogCapture log;
    const Dlist::DLIST_SEL devs = device(0);
    QSignalSpy reads(&filter_, &QDirFilter::flashSizeRead);
    search({FileType::BinNormal}, devs);
    EXPECT_EQ(entries(box(FileType::BinNormal)), QStringList{"large.bin"});
    ASSERT_TRUE(uitest::wait_for([&] { return reads.count() == 1; }, 20000));
    EXPECT_FALSE(reads.at(0).at(0).toBool());
    EXPECT_EQ(entries(box(FileType::BinNormal)), QStringList{"large.bin"});
    EXPECT_EQ(log.count("QDirFilter::filter_files_bin"), 1u);
    EXPECT_TRUE(log.contains("Can't open fd."));
    EXPECT_FALSE(devs.front()->hasUserData(Dlist::ROLE_FLASH_SIZE)) << "a failed read is not kept";
    search({FileType::BinNormal, FileType::BinGolden}, devs);
    ASSERT_TRUE(uitest::wait_for([&] { return reads.count() == 2; }, 20000));
    EXPECT_EQ(log.count("Can't open fd."), 2u) << "the size is asked for again";
}

// While another thread (an update worker) holds the device, listing the rows never waits
// for it: the listing returns at once as for a flash without limit, and once the device is
// free the size is read and the image too large for it leaves the row. Before, the
// listing waited for the device's lock on the GUI thread, gave up, and kept "unknown".
TEST_F(DirFilter, DeviceHeldElsewhereIsReadWithoutHoldingTheListingUp)
{
    platform::SimBackend backend;
    platform::set_backend(&backend);
    auto bridge = std::make_shared<sim::Bridge>(sim::BridgeConfig(), std::make_shared<sim::VirtualClock>());
    const int id = backend.add_bridge(bridge);
    Dlist::DEVICE_INF d;
    d.setUserData(Dlist::ROLE_DRIVE_PATH, backend.path_of(id));
    list_.push_back(d);
    const Dlist::DLIST_SEL devs{&list_.last()};
    write_image(cwd_.path(QStringLiteral("fits.bin")), 1u << 20);
    write_image(cwd_.path(QStringLiteral("too_large.bin")), 4u << 20);

    std::mutex m;
    std::condition_variable cv;
    bool held = false;
    bool listed = false;
    std::thread worker([&] {
        Dlist::DEVICE_INF own;
        own.setUserData(Dlist::ROLE_DRIVE_PATH, backend.path_of(id));
        Dlist::DeviceHold hold(own);
        std::unique_lock<std::mutex> lock(m);
        held = hold.ok();
        cv.notify_all();
        // Holds the device until the listing has returned (or a minute has passed).
        cv.wait_for(lock, std::chrono::seconds(60), [&] { return listed; });
    });
    {
        std::unique_lock<std::mutex> lock(m);
        cv.wait(lock, [&] { return held; });
    }
    LogCapture log;
    QSignalSpy reads(&filter_, &QDirFilter::flashSizeRead);
    search({FileType::BinNormal}, devs);
    const QStringList first = entries(box(FileType::BinNormal));
    const bool read_meanwhile = reads.count() > 0 || devs.front()->hasUserData(Dlist::ROLE_FLASH_SIZE);
    {
        std::lock_guard<std::mutex> lock(m);
        listed = true;
    }
    cv.notify_all();
    worker.join();
    EXPECT_FALSE(read_meanwhile) << "the listing waited for the device";
    EXPECT_EQ(first, (QStringList{"fits.bin", "too_large.bin"}));
    EXPECT_FALSE(log.contains("Can't open fd."));
    EXPECT_TRUE(uitest::wait_for([&] { return entries(box(FileType::BinNormal)) == QStringList{"fits.bin"}; }, 20000))
        << "the image too large for the flash is still listed";
    EXPECT_EQ(devs.front()->userDataOr<uint32_t>(Dlist::ROLE_FLASH_SIZE, 0), 2u << 20);
    ASSERT_TRUE(uitest::wait_for([&] { return filter_.pendingFlashReads() == 0; }, 20000));
    platform::set_backend(nullptr);
}

TEST_F(DirFilter, LedPreloadIsoImageAndCustomCallRows)
{
    QDir().mkpath(cwd_.path(QStringLiteral("led")));
    ASSERT_TRUE(
        testimg::ImageBuilder::led(0x1000, 64, 0).write(cwd_.path(QStringLiteral("led/blink.bin")).toStdString()));
    write_image(cwd_.path(QStringLiteral("led/firmware.bin")), 0x100);
    uitest::write_file(cwd_.path(QStringLiteral("disc.iso")), "iso");
    uitest::write_file(cwd_.path(QStringLiteral("a.img")), "img");
    uitest::write_file(cwd_.path(QStringLiteral("b.dmg")), "dmg");
    for (const char* name : {"vnx_bridge.exe", "VNX_Bridge.exe", "report.sh", "Tool.EXE", "readme.txt"})
        uitest::write_file(cwd_.path(QString::fromLatin1(name)), "x");
    QDir().mkpath(cwd_.path(QStringLiteral("files_b")));
    QDir().mkpath(cwd_.path(QStringLiteral("Files_a")));

    search({FileType::LedBin, FileType::Iso, FileType::Img, FileType::Preload, FileType::CustomCall});
    EXPECT_EQ(entries(box(FileType::LedBin)), QStringList{"blink.bin"});
    EXPECT_EQ(entries(box(FileType::Iso)), QStringList{"disc.iso"});
    EXPECT_EQ(entries(box(FileType::Img)), (QStringList{"a.img", "b.dmg"}));
#if defined(_WIN32)
    // Windows' file names ignore case: the second name is the first file, the tool itself.
    EXPECT_EQ(entries(box(FileType::CustomCall)), (QStringList{"report.sh", "Tool.EXE"}));
#else
    EXPECT_EQ(entries(box(FileType::CustomCall)), (QStringList{"report.sh", "Tool.EXE", "VNX_Bridge.exe"}));
#endif
    EXPECT_EQ(entries(box(FileType::Preload)), (QStringList{"Files_a", "files_b", "led"})) << "folders only";
}

TEST_F(DirFilter, MissingOrEmptyFoldersGiveEmptyRows)
{
    QSignalSpy ready(&filter_, &QDirFilter::filelist_ready);
    search({FileType::Cfg, FileType::Preload});
    EXPECT_EQ(box(FileType::Cfg).count(), 0);
    EXPECT_EQ(box(FileType::Preload).count(), 0);
    ASSERT_EQ(ready.count(), 2);
    EXPECT_EQ(ready.at(0).at(1).toInt(), 0);
}

TEST_F(DirFilter, ChoiceSurvivesRefillsAndRestores)
{
    for (const char* name : {"a.iso", "b.iso", "c.iso"})
        uitest::write_file(cwd_.path(QString::fromLatin1(name)), "x");
    search({FileType::Iso});
    box(FileType::Iso).setCurrentIndex(1);
    QSignalSpy ready(&filter_, &QDirFilter::filelist_ready);
    QSignalSpy text_changed(&box(FileType::Iso), &QComboBox::currentTextChanged);
    search({FileType::Iso});
    EXPECT_EQ(box(FileType::Iso).currentText(), QStringLiteral("b.iso"));
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(1).toInt(), 1);
    EXPECT_EQ(text_changed.count(), 1) << "the row announces its entry even when it stays the same";
    EXPECT_EQ(filter_.selectedPath(FileType::Iso), QStringLiteral("./b.iso")) << "relative, as listed";

    // A stored choice elsewhere: the row's folder follows it.
    uitest::write_file(cwd_.path(QStringLiteral("images/z.iso")), "x");
    filter_.restoreSelection(FileType::Iso, cwd_.path(QStringLiteral("images/z.iso")));
    search({FileType::Iso});
    EXPECT_EQ(entries(box(FileType::Iso)), QStringList{"z.iso"});
    EXPECT_EQ(filter_.selectedPath(FileType::Iso), QStringLiteral("images/z.iso"));
    // A stored choice that no longer exists changes nothing.
    filter_.restoreSelection(FileType::Cfg, QStringLiteral("configure/gone.cfg"));
    EXPECT_EQ(filter_.directory(FileType::Cfg).path(), QStringLiteral("configure"));
    EXPECT_TRUE(filter_.selectedPath(FileType::Cfg).isEmpty());
}

TEST_F(DirFilter, ChosenPreloadFolderIsListed)
{
    QDir().mkpath(cwd_.path(QStringLiteral("media/first")));
    QDir().mkpath(cwd_.path(QStringLiteral("media/second")));
    filter_.applyChosenPath(FileType::Preload, cwd_.path(QStringLiteral("media/second")));
    search({FileType::Preload});
    EXPECT_EQ(entries(box(FileType::Preload)), (QStringList{"first", "second"}));
    EXPECT_EQ(box(FileType::Preload).currentText(), QStringLiteral("second"));
    EXPECT_EQ(filter_.selectedPath(FileType::Preload), QStringLiteral("media/second"));
}

TEST_F(DirFilter, WatcherFollowsEveryRowsFilesAndFolders)
{
    uitest::write_file(cwd_.path(QStringLiteral("a.iso")), "x");
    uitest::write_file(cwd_.path(QStringLiteral("configure/QX5840.cfg")), "x");
    search({FileType::Cfg, FileType::Iso, FileType::CustomCall});
    const QString here = QDir::current().absolutePath();
    QStringList dirs = filter_.watcher().directories();
    EXPECT_TRUE(dirs.contains(here));
    EXPECT_TRUE(dirs.contains(here + QStringLiteral("/configure")));
    EXPECT_TRUE(filter_.watcher().files().contains(here + QStringLiteral("/a.iso")));
    // The ISO row moves elsewhere; "." stays watched for the custom-call row.
    uitest::write_file(cwd_.path(QStringLiteral("images/z.iso")), "x");
    filter_.restoreSelection(FileType::Iso, cwd_.path(QStringLiteral("images/z.iso")));
    search({FileType::Iso});
    dirs = filter_.watcher().directories();
    EXPECT_TRUE(dirs.contains(here));
    EXPECT_TRUE(dirs.contains(here + QStringLiteral("/images")));
    EXPECT_FALSE(filter_.watcher().files().contains(here + QStringLiteral("/a.iso")));
}

TEST_F(DirFilter, RenamedCfgRefillsItsRowOnly)
{
    for (const char* name : {"QX5840.cfg", "QX5840_a.cfg"})
        uitest::write_file(cwd_.path(QStringLiteral("configure/")) + QLatin1String(name), "x");
    write_image(cwd_.path(QStringLiteral("fw.bin")), 0x100);
    search({FileType::Cfg, FileType::BinNormal});
    box(FileType::Cfg).setCurrentIndex(1);
    ASSERT_EQ(box(FileType::Cfg).currentText(), QStringLiteral("QX5840_a.cfg"));
    QSignalSpy ready(&filter_, &QDirFilter::filelist_ready);
    ASSERT_TRUE(QFile::rename(cwd_.path(QStringLiteral("configure/QX5840_a.cfg")),
                              cwd_.path(QStringLiteral("configure/moved.cfg"))));
    ASSERT_TRUE(uitest::wait_for([&] { return ready.count() > 0; }));
    QTest::qWait(50);
    EXPECT_EQ(entries(box(FileType::Cfg)), (QStringList{"QX5840.cfg", "moved.cfg"}));
    EXPECT_EQ(box(FileType::Cfg).currentIndex(), 0);
    for (const auto& call : ready)
        EXPECT_EQ(call.at(0).value<QComboBox*>(), &box(FileType::Cfg)) << "only the cfg row";
}

TEST_F(DirFilter, ChangedFileMatchedByFolderThenPattern)
{
    write_image(cwd_.path(QStringLiteral("gdfw/golden.bin")), 0x100);
    write_image(cwd_.path(QStringLiteral("fw.bin")), 0x100);
    uitest::write_file(cwd_.path(QStringLiteral("disc.iso")), "x");
    search({FileType::BinNormal, FileType::BinGolden, FileType::Iso});
    QSignalSpy ready(&filter_, &QDirFilter::filelist_ready);
    filter_.on_fileWatcher_fileChanged(cwd_.path(QStringLiteral("gdfw/golden.bin")));
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).value<QComboBox*>(), &box(FileType::BinGolden));
    ready.clear();
    filter_.on_fileWatcher_fileChanged(cwd_.path(QStringLiteral("disc.iso")));
    ASSERT_EQ(ready.count(), 1);
    EXPECT_EQ(ready.at(0).at(0).value<QComboBox*>(), &box(FileType::Iso));
    ready.clear();
    // A folder change concerns every row that lists the folder.
    filter_.on_fileWatcher_directoryChanged(cwd_.path());
    EXPECT_EQ(ready.count(), 2);
    ready.clear();
    filter_.on_fileWatcher_set_Enabled(false);
    filter_.on_fileWatcher_directoryChanged(cwd_.path());
    EXPECT_EQ(ready.count(), 0);
}

}  // namespace
