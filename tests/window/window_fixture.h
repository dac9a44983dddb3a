// The main window in a scratch working directory, optionally on a quick simulated station
// (timing off, no loop devices), with the inputs of a production run made by bridgemp-tool.
#pragma once

#include <QAction>
#include <QComboBox>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QToolButton>

#include <memory>
#include <string>

#include "bridge/icmodel.h"
#include "mainwindow.h"
#include "platform/platform.h"
#include "simstation.h"
#include "ui_mainwindow.h"
#include "ui_test_util.h"

class WindowTest : public ::testing::Test {
protected:
    void TearDown() override
    {
        window.reset();
        station.reset();
        platform::set_backend(nullptr);
    }

    // A quick station of n simulated bridges as the platform backend.
    void plug(int bridges)
    {
        station::StationOptions options;
        options.use_loop_devices = false;
        QString error;
        station = station::SimStation::quick(bridges, &error, options);
        ASSERT_TRUE(station) << error.toStdString();
        station->install();
    }

    // The station a scenario describes (timing off, no loop devices) as the platform backend.
    void plug_scenario(const QByteArray& json)
    {
        station::StationOptions options;
        options.use_loop_devices = false;
        QString error;
        station =
            station::SimStation::from_json(json, QStringLiteral("test.json"), cwd.path(QString()), &error, options);
        ASSERT_TRUE(station) << error.toStdString();
        station->install();
    }

    void write_ini(const QByteArray& text) { uitest::write_file(cwd.path("bridgemp.ini"), text); }
    QByteArray ini() const { return uitest::read_file(cwd.path("bridgemp.ini")); }

    // Opens the window and waits for its first search and query.
    void open()
    {
        window = std::make_unique<MainWindow>(QStringLiteral("bridgemp"));
        ui = window->form();
        window->show();
        QApplication::setActiveWindow(window.get());
        ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 30000))
            << "the first search did not finish";
    }

    // The name of the cfg file the quick station's chip asks for.
    static std::string chip_cfg_name()
    {
        IC chip;
        ChipKeys keys;
        keys[CHIP_KEY_HWID] = 0xA002;
        keys[CHIP_KEY_SECOND] = 2;
        keys[CHIP_KEY_INTID] = 0;
        find_chip(keys, chip);
        std::string pattern, name;
        cfg_pattern(chip, &pattern, &name);
        return name;
    }

    void tool(const std::vector<std::string>& args)
    {
        const testutil::ToolRun run = testutil::run_tool(BRIDGEMP_TOOL, args, scratch);
        ASSERT_EQ(run.exit_code, 0) << run.err;
    }

    std::string in_cwd(const std::string& name) const { return cwd.path(QString::fromStdString(name)).toStdString(); }

    void make_normal_image()
    {
        tool({"image-make", "normal", in_cwd("normal-1.5.0.bin"), "--chip", "0xA002:2:0", "--version", "1.5.0"});
    }
    void make_golden_image()
    {
        QDir().mkpath(cwd.path("gdfw"));
        tool({"image-make", "golden", in_cwd("gdfw/golden-1.2.0.bin"), "--chip", "0xA002:2:0", "--version", "1.2.0"});
    }
    void make_led_image()
    {
        QDir().mkpath(cwd.path("led"));
        tool({"image-make", "led", in_cwd("led/led.bin"), "--chip", "0xA002:2:0"});
    }
    void make_cfg()
    {
        uitest::write_file(cwd.path("configure/") + QString::fromStdString(chip_cfg_name()),
                           "VID = 0x1234\nPID = 0x5840\nMANUFACTURE = \"Vantrex\"\nPRODUCT = \"Test SSD\"\n"
                           "SERIAL = \"TS+000001\"\nSCSI_VENDOR = \"Vantrex\"\nSCSI_PRODUCT = \"Test SSD\"\n");
    }
    void make_firmware_inputs()
    {
        make_normal_image();
        make_golden_image();
        make_cfg();
    }

    // Lists the file rows again for the current device selection.
    void search_files()
    {
        window->on_device_select_comboBox_currentIndexChanged(ui->device_select_comboBox->currentIndex());
    }

    // The window's update requests no longer reach the controller; returns a spy on them.
    std::unique_ptr<QSignalSpy> catch_update_requests()
    {
        QObject::disconnect(window.get(), &MainWindow::start_update, nullptr, nullptr);
        return std::make_unique<QSignalSpy>(window.get(), &MainWindow::start_update);
    }

    uitest::ScratchCwd cwd;
    testutil::TempDir scratch;
    std::unique_ptr<station::SimStation> station;
    std::unique_ptr<MainWindow> window;
    Ui::MainWindow* ui = nullptr;
};
