// The program's log file after Opal operations that worked and ones that failed: the
// failures are there, the MSID never is.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "bridge/dhandle.h"
#include "bridge/logger.h"
#include "logfile.h"
#include "opal/opal_func.h"
#include "opal/opalsed.h"
#include "platform/platform.h"
#include "qtlogchannel.h"
#include "sim/bridge.h"
#include "sim/clock.h"
#include "sim/opal_drive.h"
#include "sim/simbackend.h"
#include "testutil.h"

#ifndef BRIDGEMP_ROM_START_PARAM
#define BRIDGEMP_ROM_START_PARAM 0x5AA5
#endif

namespace {

const std::string kMsid = "LOGTEST-MSID-W3K9Q2ZX7B5N1R8T4D";

TEST(OpalLogFile, LogTxtHoldsTheFailuresButNeverTheMsid)
{
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    const QString old_cwd = QDir::currentPath();
    ASSERT_TRUE(QDir::setCurrent(dir.path()));
    const QtMessageHandler previous = qInstallMessageHandler(log_file_message_handler);
    install_qt_log_channel();
    write_log_banner(QStringLiteral("test_opal_logfile"));
    testutil::StreamCapture stdout_capture;

    platform::SimBackend backend;
    platform::set_backend(&backend);
    sim::BridgeConfig bc;
    bc.rom_start_param = BRIDGEMP_ROM_START_PARAM;
    auto bridge = std::make_shared<sim::Bridge>(bc, std::make_shared<sim::VirtualClock>());
    const int id = backend.add_bridge(bridge);
    sim::OpalConfig oc;
    oc.msid = kMsid;
    oc.mbr_size = 1u << 20;
    auto drive = std::make_shared<sim::OpalDrive>(oc);
    sim::attach_opal_drive(*bridge, drive);

    {
        std::vector<uint8_t> image(150000);
        for (size_t i = 0; i < image.size(); ++i)
            image[i] = static_cast<uint8_t>(i * 13);
        std::ofstream(dir.filePath("mbr.img").toStdString(), std::ios::binary)
            .write(reinterpret_cast<const char*>(image.data()), static_cast<std::streamsize>(image.size()));
    }
    const std::string image_path = dir.filePath("mbr.img").toStdString();

    dHandle dev;
    ASSERT_EQ(dev.open(backend.path_of(id)), 0);
    OpalSed opal;
    // A whole write, a clean, and a write whose second chunk the drive refuses.
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), 0);
    EXPECT_EQ(opal.mbr_write_image(dev, image_path, nullptr), 0);
    drive->add_fault(sim::OpalFault{OPAL_FN_MBR_WRITE, OPAL_STATUS_TRANSACTION_FAILURE, 1, 1});
    EXPECT_EQ(opal.mbr_write_image(dev, image_path, nullptr), OPAL_STATUS_TRANSACTION_FAILURE);
    // A drive taken by another owner: the MSID is refused until the lockout.
    drive->add_fault(sim::OpalFault{OPAL_FN_TAKE_OWNERSHIP, OPAL_STATUS_NOT_AUTHORIZED, 1, 0});
    EXPECT_EQ(opal.mbr_write_init(dev, 150000), OPAL_STATUS_NOT_AUTHORIZED);
    drive->add_fault(sim::OpalFault{OPAL_FN_REVERT_LOCKING_SP, OPAL_STATUS_AUTHORITY_LOCKED_OUT, 1, 0});
    EXPECT_EQ(opal.mbr_clean_with_msid(dev), OPAL_STATUS_AUTHORITY_LOCKED_OUT);
    dev.close();

    const std::string out = stdout_capture.take();
    log_set_sink(nullptr);
    qInstallMessageHandler(previous);
    platform::set_backend(nullptr);

    QFile log(dir.filePath(QStringLiteral("log.txt")));
    ASSERT_TRUE(log.open(QIODevice::ReadOnly));
    const std::string text = log.readAll().toStdString();
    QDir::setCurrent(old_cwd);

    EXPECT_NE(text.find("Failed. Transaction failure."), std::string::npos);
    EXPECT_NE(text.find("Opal initial failed. 1"), std::string::npos);
    EXPECT_NE(text.find("Reach max fail tries. Device has locked out. Re-plug to retry."), std::string::npos);
    EXPECT_NE(out.find("take_ownership fail"), std::string::npos);
    EXPECT_EQ(text.find(kMsid), std::string::npos) << "log.txt holds the MSID";
    EXPECT_EQ(out.find(kMsid), std::string::npos) << "standard output holds the MSID";
    // Standard error carries the lines log.txt got (the logger's debugger channel);
    // it is not captured, so that a sanitizer's report always reaches the output.
}

}  // namespace
