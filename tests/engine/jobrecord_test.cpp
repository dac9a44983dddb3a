// The job record: a new record's values, independent copies, and the trip through a
// queued signal to another thread.
#include <QCoreApplication>
#include <QThread>

#include <atomic>

#include "qfwupdatedata.h"
#include "testutil.h"

namespace {

TEST(JobRecordTest, NewRecordIsEmptyWithItsColumnTableBuilt)
{
    const QFwUpdateData job;
    EXPECT_EQ(job.MenuUpdate | job.MenuPG | job.MenuView | job.MenuDump | job.MenuOthers | job.CSVKeys | job.TsVersion,
              0u);
    EXPECT_FALSE(job.AutoTriggerUpdate);
    EXPECT_TRUE(job.CfgSel.isEmpty() && job.FwFlashBinSel.isEmpty() && job.DiskVolLabel.isEmpty());
    EXPECT_EQ(job.step_results, 0u);
    EXPECT_FALSE(job.golden_ready);
    EXPECT_EQ(job.csv.columns.size(), 17);
    EXPECT_TRUE(job.panel.product.isEmpty());
    EXPECT_FALSE(job.panel.extraPresent);
}

TEST(JobRecordTest, CopiesOfOneJobChangeIndependently)
{
    QFwUpdateData job;
    job.MenuUpdate = 0x503;
    job.panel.serial.parse("ABC+0099");
    job.panel.product = "QX5840";
    QFwUpdateData a = job;
    QFwUpdateData b = job;
    a.step_results = 0x05;
    a.golden_ready = true;
    a.csv.setValue(CSV_RESULT_FW, "Pass");
    ASSERT_EQ(a.panel.serial.increment(1), 0);
    EXPECT_EQ(b.step_results, 0u);
    EXPECT_FALSE(b.golden_ready);
    EXPECT_TRUE(b.csv.value(CSV_RESULT_FW).isEmpty());
    EXPECT_EQ(a.panel.serial.text(), "ABC0100");
    EXPECT_EQ(b.panel.serial.text(), "ABC0099");
    EXPECT_EQ(b.MenuUpdate, 0x503u);
}

// Emits a job from a thread of its own.
class Sender : public QThread {
    Q_OBJECT
public:
    QFwUpdateData job;
signals:
    void send(QFwUpdateData job);

protected:
    void run() override { emit send(job); }
};

TEST(JobRecordTest, TravelsByValueThroughAQueuedSignal)
{
    register_qfwupdatedata_meta_type();
    register_qfwupdatedata_meta_type();  // a second registration is harmless
    EXPECT_NE(QMetaType::type("QFwUpdateData"), int(QMetaType::UnknownType));

    Sender sender;
    sender.job.CfgSel = "configure/a.cfg";
    sender.job.panel.serial.parse("0041");
    sender.job.csv.setValue(CSV_SERIALNUM, "0041");
    QFwUpdateData received;
    std::atomic<int> count{0};
    QObject receiver;
    QObject::connect(
        &sender, &Sender::send, &receiver,
        [&](QFwUpdateData job) {
            received = job;
            ++count;
        },
        Qt::QueuedConnection);
    sender.start();
    ASSERT_TRUE(sender.wait(10000));
    for (int i = 0; i < 100 && count == 0; ++i)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    ASSERT_EQ(count, 1);
    EXPECT_EQ(received.CfgSel, "configure/a.cfg");
    EXPECT_EQ(received.panel.serial.text(), "0041");
    EXPECT_EQ(received.csv.value(CSV_SERIALNUM), "0041");
}

}  // namespace

#include "jobrecord_test.moc"
