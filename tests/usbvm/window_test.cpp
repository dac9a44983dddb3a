// The window on a real USB bus (offscreen): the four bridges of four-bridges.json served
// by bridgemp-gadget, found by the window's own search through the Linux backend, and a
// production run started as the operator starts it (F6) whose restarts the window's
// workers follow through the kernel's uevents. Runs inside the guest of scripts/usb-vm.sh
// --gadgets four-bridges.json. A bridge pulled out and plugged in again (through the
// gadget's control FIFO) reaches the window as the kernel's uevents, and its search
// follows.
#include <QTest>

#include <memory>

#include "analyse.h"
#include "devicetree.h"
#include "platform/native.h"
#include "qconfsettings.h"
#include "qfwupdate.h"
#include "usbvm_util.h"
#include "window_fixture.h"

namespace {

class RealBusWindow : public WindowTest {
protected:
    void SetUp() override
    {
        native = platform::make_native_backend();
        ASSERT_TRUE(native);
        platform::set_backend(native.get());
    }
    void TearDown() override
    {
        WindowTest::TearDown();
        native.reset();
    }

    std::unique_ptr<platform::Backend> native;
};

TEST_F(RealBusWindow, SearchesAndUpdatesTheFourBridgesToPass)
{
    make_firmware_inputs();
    write_ini("[General]\nTsVersion=2\nMenuUpdate=1283\nMenuPG=262400\nMenuView=14\nMenuOthers=2\nCSVKeys=11250\n"
              "[MP_STATISTIC]\nTotal=0\nPass=0\nFail=0\nPassRate=0\n");
    open();
    ASSERT_EQ(window->deviceList()->size(), 4u) << "the window's search finds the four bridges";
    ASSERT_EQ(window->selection().size(), 4u);

    uitest::MessageBoxes boxes;
    QSignalSpy started(window->controller(), &QFwUpdate::send_qfwupdate_started);
    QSignalSpy finished(window->controller(), &QFwUpdate::send_qfwupdate_finished);
    QTest::keyClick(window.get(), Qt::Key_F6);
    ASSERT_TRUE(uitest::wait_for([&] { return started.count() == 1; }, 30000)) << "the update did not start";
    ASSERT_TRUE(uitest::wait_for([&] { return finished.count() == 1; }, 240000)) << "the update did not finish";
    ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 10000));
    EXPECT_TRUE(boxes.seen().empty());

    for (Dlist::DEVICE_INF& device : *window->deviceList()) {
        QModelIndex row;
        ASSERT_TRUE(device.userData(Dlist::ROLE_TREE_INDEX, &row));
        const QModelIndex status = row.sibling(row.row(), DeviceTree::ColStatus);
        EXPECT_EQ(status.data().toString(), QStringLiteral("PASS"))
            << row.data().toString().toStdString() << ": "
            << row.sibling(row.row(), DeviceTree::ColReason).data().toString().toStdString();
        EXPECT_EQ(row.sibling(row.row(), DeviceTree::ColFwVer).data().toString().left(5), QStringLiteral("1.5.0"));
    }
    EXPECT_EQ(window->statisticWindow()->total(), 4u);
    EXPECT_EQ(window->statisticWindow()->pass(), 4u);
    EXPECT_EQ(window->pgPanel()->values().serial.text(), "TS000005") << "four serials taken from the cfg";
}

TEST_F(RealBusWindow, SearchFollowsABridgePulledOutAndPluggedInAgain)
{
    make_firmware_inputs();
    open();
    ASSERT_EQ(window->deviceList()->size(), 4u);
    const auto listed = [&](size_t n) {
        return uitest::wait_for([&] { return !window->Button_isLocked() && window->deviceList()->size() == n; }, 30000);
    };
    ASSERT_TRUE(usbvm::control("unplug nvme-usb2"));
    EXPECT_TRUE(listed(3u)) << window->deviceList()->size() << " bridges listed after one was pulled out";
    ASSERT_TRUE(usbvm::control("plug nvme-usb2"));
    EXPECT_TRUE(listed(4u)) << window->deviceList()->size() << " bridges listed after it was plugged in again";
}

}  // namespace
