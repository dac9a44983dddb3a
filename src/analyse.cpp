#include "analyse.h"

#include <QDebug>
#include <QHeaderView>
#include <QTableWidgetItem>

#include <limits>

#include "bridge/logger.h"
#include "qini.h"
#include "qtoolsettings.h"
#include "ui_analyse.h"

namespace {

const char kGroup[] = "MP_STATISTIC";
const char kTotal[] = "/MP_STATISTIC/Total";
const char kPass[] = "/MP_STATISTIC/Pass";
const char kFail[] = "/MP_STATISTIC/Fail";
const char kRate[] = "/MP_STATISTIC/PassRate";
const QString kNoRate = QStringLiteral("N\\A");

enum Cell { CellTotal = 0, CellPass = 1, CellFail = 2, CellRate = 3 };

// A counter as stored; anything but a number from 0 to 2^32 - 1 reads as 0.
quint32 read_counter(const QSettings& ini, const char* key)
{
    bool ok = false;
    const qulonglong v = ini.value(QString::fromLatin1(key)).toString().trimmed().toULongLong(&ok);
    return ok && v <= std::numeric_limits<quint32>::max() ? static_cast<quint32>(v) : 0;
}

}  // namespace

analyse::analyse(const QString& applicationName, QWidget* parent)
    : QWidget(parent), ui(new Ui::analyse), ini_file_(QToolSettings::iniFileName(applicationName))
{
    ui->setupUi(this);
    // The four columns share the table's width, so that all of them stay in sight.
    ui->statistic_tableWidget->horizontalHeader()->setMinimumSectionSize(40);
    ui->statistic_tableWidget->horizontalHeader()->setSectionResizeMode(QHeaderView::Stretch);
    load();
}

analyse::~analyse() { delete ui; }

bool analyse::isRunning() const
{
    QIni ini(ini_file_);
    return ini.groupExists(QString::fromLatin1(kGroup));
}

BRIDGEMP_LOG_SOURCE(kStopSource, "analyse::stop");
void analyse::stop()
{
    QIni ini(ini_file_);
    if (ini.readFailed())
        return;
    ini.remove(QString::fromLatin1(kGroup));
    ini.syncChecked(kStopSource);
}

void analyse::load()
{
    QIni ini(ini_file_);
    if (!ini.groupExists(QString::fromLatin1(kGroup)))
        return;
    total_ = read_counter(ini, kTotal);
    pass_ = read_counter(ini, kPass);
    fail_ = read_counter(ini, kFail);
    bool ok = false;
    const float rate = ini.value(QString::fromLatin1(kRate)).toFloat(&ok);
    rate_ = ok && rate >= 0 && rate <= 1 ? rate : 0;
    refresh(false);
}

BRIDGEMP_LOG_SOURCE(kRefreshSource, "analyse::refresh");
void analyse::refresh(bool reset)
{
    if (reset) {
        total_ = pass_ = fail_ = 0;
        rate_ = 0;
        ui->statistic_tableWidget->item(0, CellRate)->setText(kNoRate);
    } else {
        ui->statistic_tableWidget->item(0, CellRate)
            ->setText(QStringLiteral("%1%").arg(static_cast<double>(rate_) * 100, 0, 'g', 4));
    }
    ui->statistic_tableWidget->item(0, CellTotal)->setText(QString::number(total_));
    ui->statistic_tableWidget->item(0, CellPass)->setText(QString::number(pass_));
    ui->statistic_tableWidget->item(0, CellFail)->setText(QString::number(fail_));

    QIni ini(ini_file_);
    if (ini.readFailed())
        return;
    ini.setValue(QString::fromLatin1(kTotal), total_);
    ini.setValue(QString::fromLatin1(kPass), pass_);
    ini.setValue(QString::fromLatin1(kFail), fail_);
    ini.setValue(QString::fromLatin1(kRate), QVariant::fromValue(rate_));
    ini.syncChecked(kRefreshSource);
}

void analyse::update_MPtable_result(bool bPass)
{
    const bool wrapped = total_ == std::numeric_limits<quint32>::max();
    ++total_;
    if (bPass)
        ++pass_;
    else
        ++fail_;
    if (wrapped) {
        ui->statistic_tableWidget->item(0, CellRate)->setText(kNoRate);
    } else {
        rate_ = static_cast<float>(static_cast<double>(pass_) / total_);
        refresh(false);
    }
    qDebug().nospace() << "Total=" << total_ << " Pass=" << pass_ << " Fail=" << fail_ << " Rate=" << rate_;
}

void analyse::on_statistic_reset_pushButton_clicked() { refresh(true); }
