// A whole production run through the window on four simulated bridges, started the way
// the operator starts it (F6), with the settings of the demo station: firmware (golden
// and normal) and parameter page in parallel, the statistic running, the CSV log on.
#include <QDirIterator>
#include <QSettings>
#include <QTest>
#include <QThread>

#include <QHeaderView>

#include "analyse.h"
#include "devicetree.h"
#include "qconfsettings.h"
#include "qfwupdate.h"
#include "window_fixture.h"

namespace {

QStringList csv_files(const QString& dir)
{
    QStringList out;
    QDirIterator it(dir, {QStringLiteral("*.csv")}, QDir::Files);
    while (it.hasNext())
        out << it.next();
    return out;
}

}  // namespace

TEST_F(WindowTest, ProductionRunOnFourBridgesReachesPass)
{
    plug(4);
    make_firmware_inputs();
    write_ini("[General]\nTsVersion=2\nMenuUpdate=1283\nMenuPG=262400\nMenuView=14\nMenuOthers=2\nCSVKeys=11250\n"
              "[MP_STATISTIC]\nTotal=0\nPass=0\nFail=0\nPassRate=0\n");
    open();
    ASSERT_EQ(window->deviceList()->size(), 4u);
    ASSERT_EQ(window->selection().size(), 4u) << "All Devices is the first selection";
    ASSERT_TRUE(ui->actionMP_Analyse->isChecked()) << "a stored statistic runs on";
    ASSERT_FALSE(ui->bin_normal_comboBox->currentText().isEmpty());
    ASSERT_FALSE(ui->bin_golden_comboBox->currentText().isEmpty());
    ASSERT_FALSE(ui->cfg_comboBox->currentText().isEmpty());

    uitest::MessageBoxes boxes;
    QSignalSpy started(window->controller(), &QFwUpdate::send_qfwupdate_started);
    QSignalSpy finished(window->controller(), &QFwUpdate::send_qfwupdate_finished);
    QTest::keyClick(window.get(), Qt::Key_F6);
    ASSERT_TRUE(uitest::wait_for([&] { return started.count() == 1; }, 10000)) << "the update did not start";
    EXPECT_TRUE(window->Button_isLocked());
    ASSERT_TRUE(uitest::wait_for([&] { return finished.count() == 1; }, 120000)) << "the update did not finish";
    // The controls come back 100 ms after the last worker.
    EXPECT_TRUE(window->Button_isLocked());
    ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 2000));
    EXPECT_TRUE(boxes.seen().empty());

    for (Dlist::DEVICE_INF& device : *window->deviceList()) {
        QModelIndex row;
        ASSERT_TRUE(device.userData(Dlist::ROLE_TREE_INDEX, &row));
        const QModelIndex progress = row.sibling(row.row(), DeviceTree::ColProgress);
        const QModelIndex status = row.sibling(row.row(), DeviceTree::ColStatus);
        EXPECT_EQ(status.data().toString(), QStringLiteral("PASS")) << row.data().toString().toStdString();
        const qint64 maximum = progress.data(Qt::UserRole + 1).toLongLong();
        EXPECT_GT(maximum, 0);
        EXPECT_EQ(progress.data(Qt::UserRole).toLongLong(), maximum);
        EXPECT_EQ(row.sibling(row.row(), DeviceTree::ColFwVer).data().toString().left(5), QStringLiteral("1.5.0"));
    }
    EXPECT_EQ(window->statisticWindow()->total(), 4u);
    EXPECT_EQ(window->statisticWindow()->pass(), 4u);
    EXPECT_EQ(csv_files(cwd.path("csv_log")).size(), 4);
    // Four serial numbers were taken: the panel shows the next one from the cfg.
    EXPECT_EQ(window->pgPanel()->values().serial.text(), "TS000005");
}

// A unit that fails shows why in its row: the step message beside its FAIL badge, without
// hovering, and as the badge's tool tip; a unit that passed shows no reason, and a row that
// waits for a new update loses the reason of the last one.
TEST_F(WindowTest, FailedUnitShowsItsReasonInItsRow)
{
    plug_scenario(R"({ "controllers": [ { "ports": 4 } ], "bridges": [
        { "name": "good", "at": "0:1" },
        { "name": "bad", "at": "0:2",
          "faults": [ { "opcode": "write", "sub": "0x11", "kind": "status", "status": 2, "times": "always" } ] } ] })");
    make_firmware_inputs();
    write_ini("[General]\nTsVersion=2\nMenuUpdate=1283\nMenuPG=262400\nMenuView=14\nCSVKeys=11250\n");
    open();
    ASSERT_EQ(window->deviceList()->size(), 2u);
    ASSERT_EQ(window->selection().size(), 2u);

    QSignalSpy results(window->controller(), &QFwUpdate::Update_device_result);
    QSignalSpy finished(window->controller(), &QFwUpdate::send_qfwupdate_finished);
    QTest::keyClick(window.get(), Qt::Key_F6);
    ASSERT_TRUE(uitest::wait_for([&] { return finished.count() == 1; }, 120000)) << "the update did not finish";
    ASSERT_TRUE(uitest::wait_for([&] { return !window->Button_isLocked(); }, 2000));
    ASSERT_EQ(results.count(), 2);

    QHeaderView* header = ui->treeView->header();
    EXPECT_EQ(header->visualIndex(DeviceTree::ColReason), header->visualIndex(DeviceTree::ColStatus) + 1)
        << "the reason stands beside the badge";
    EXPECT_FALSE(header->isSectionHidden(DeviceTree::ColReason));
    int failed = 0;
    for (const QList<QVariant>& args : results) {
        const UpdateDeviceResult result = args.at(0).value<UpdateDeviceResult>();
        ASSERT_GE(result.device, 0);
        ASSERT_LT(result.device, 2);
        Dlist::DEVICE_INF* device = window->selection()[static_cast<size_t>(result.device)];
        QModelIndex row;
        ASSERT_TRUE(device->userData(Dlist::ROLE_TREE_INDEX, &row));
        const QModelIndex status = row.sibling(row.row(), DeviceTree::ColStatus);
        const QModelIndex reason = row.sibling(row.row(), DeviceTree::ColReason);
        SCOPED_TRACE(row.data().toString().toStdString());
        if (result.pass) {
            EXPECT_EQ(status.data().toString(), QStringLiteral("PASS"));
            EXPECT_TRUE(reason.data().toString().isEmpty());
            EXPECT_FALSE(status.data(Qt::ToolTipRole).isValid());
            continue;
        }
        ++failed;
        EXPECT_EQ(status.data().toString(), QStringLiteral("FAIL"));
        ASSERT_FALSE(result.reason.isEmpty());
        EXPECT_TRUE(result.reason.contains(QStringLiteral("fw failed."))) << result.reason.toStdString();
        EXPECT_EQ(reason.data().toString(), result.reason);
        EXPECT_EQ(status.data(Qt::ToolTipRole).toString(), result.reason);
        EXPECT_EQ(reason.data(Qt::ToolTipRole).toString(), result.reason);
        // Seen without hovering: the cell is laid out inside the view.
        const QRect cell = ui->treeView->visualRect(reason);
        EXPECT_GT(cell.width(), 0);
        EXPECT_TRUE(ui->treeView->viewport()->rect().intersects(cell));

        window->receive_update_status(result.device, row, QStringLiteral("WAITING"));
        EXPECT_TRUE(reason.data().toString().isEmpty());
        EXPECT_FALSE(status.data(Qt::ToolTipRole).isValid());
    }
    EXPECT_EQ(failed, 1);
}
