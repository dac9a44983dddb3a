#include "dump.h"

#include <QFileDialog>
#include <QSaveFile>

#include "appresources.h"
#include "qmsgbox.h"
#include "qquiry_device.h"
#include "ui_dump.h"

dump::dump(QWidget* parent) : QWidget(parent), ui(new Ui::dump)
{
    init_app_resources();
    ui->setupUi(this);
}

dump::~dump() { delete ui; }

void dump::setText(const QString& text)
{
    ui->Dump_textEdit->clear();
    ui->Dump_textEdit->setPlainText(text);
}

QString dump::text() const { return ui->Dump_textEdit->toPlainText(); }

bool dump::saveTo(const QString& path)
{
    QSaveFile file(path);
    if (file.open(QIODevice::WriteOnly | QIODevice::Text)) {
        file.write(ui->Dump_textEdit->toPlainText().toUtf8());
        if (file.commit())
            return true;
    }
    QMsgBox::failure(QStringLiteral("Save %1 failed!").arg(path));
    return false;
}

void dump::on_SaveDump_toolButton_clicked()
{
    const QString path = QFileDialog::getSaveFileName(this, QStringLiteral("Save Dump Device Information to ..."),
                                                      QStringLiteral("//"), QStringLiteral("TEXT files(*.txt)"));
    if (!path.isEmpty())
        saveTo(path);
}

QString dump_device_block(const QString& displayName, const FLASH_INF& info)
{
    const QString rule = QStringLiteral("**************************************************************");
    QString out = rule + QStringLiteral("\nDevice : ") + displayName + QLatin1Char('\n') + rule + QLatin1Char('\n');
    for (const std::string& line : info.print_lines)
        out += QString::fromStdString(line) + QLatin1Char('\n');
    out += QLatin1Char('\n');
    out += QStringLiteral("Boot Mode : ") + QString::fromStdString(info.boot_mode) + QLatin1Char('\n');
    out += QStringLiteral("FW Ver : ") + QString::fromStdString(info.fw_ver) + QLatin1Char('\n');
    out += QStringLiteral("FW Build Date : ") + QString::fromStdString(info.fw_date) + QLatin1Char('\n');
    out += QStringLiteral("IC Pkg Type : ") + QString::fromStdString(info.pkg_type) + QLatin1Char('\n');
    out += QStringLiteral("UUID : ") + QString::fromStdString(info.uuid) + QLatin1Char('\n');
    out += QLatin1Char('\n');
    out += QStringLiteral("Disconn_ForceUSB2 : ") + QString::fromStdString(info.force_usb2) + QLatin1Char('\n');
    out += QStringLiteral("\n\n\n");
    return out;
}

FLASH_INF query_for_dump(Dlist::DEVICE_INF& device)
{
    qQuiry_device query;
    FLASH_INF record;
    query.Quiry_all_wrap(&device, record);
    return record;
}

QString get_dump_text(Dlist::list* list, const DumpQuery& query)
{
    QString text;
    if (!list || !query)
        return text;
    for (Dlist::DEVICE_INF& device : *list) {
        std::string name;
        device.userData(Dlist::ROLE_NAME, &name);
        FLASH_INF info = query(device);
        info.build_print_lines();
        text += dump_device_block(QString::fromStdString(name), info);
    }
    return text;
}

QString read_dump_text(const std::vector<DumpDevice>& devices)
{
    Dlist::list records;
    for (const DumpDevice& device : devices) {
        Dlist::DEVICE_INF record;
        record.setUserData(Dlist::ROLE_DRIVE_PATH, device.first);
        record.setUserData(Dlist::ROLE_NAME, device.second);
        records.push_back(record);
    }
    Dlist::DLIST_SEL selection;
    for (Dlist::DEVICE_INF& record : records)
        selection.push_back(&record);
    const std::vector<FLASH_INF> infos = query_devices(selection);
    size_t next = 0;
    return get_dump_text(&records,
                         [&](Dlist::DEVICE_INF&) { return next < infos.size() ? infos[next++] : FLASH_INF(); });
}
