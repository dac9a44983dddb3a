// A whole production run through the window on four simulated bridges, started the way
// the operator starts it (F6), with the settings of the demo station: firmware (golden
// and normal) and parameter page in parallel, the statistic running, the CSV log on.
#include <QDirIterator>
#include <QSettings>
#include <QTest>
#include <QThread>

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
