#include "qconfsettings.h"

#include <QComboBox>
#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QStyledItemDelegate>

#include "bridge/logger.h"
#include "qserialwidget.h"
#include "ui_qconfsettings.h"

namespace {

// The disk idle threshold (minutes), a number the panel shows in decimal.
constexpr int kTagDiskIps = 21;

// The text of a parameter the page carries; false when the cfg has none.
bool page_text(const PG& page, int tag, QString* text)
{
    for (const PGParam& p : page.encoded_params()) {
        if (p.tag == tag) {
            *text = QString::fromStdString(p.text);
            return true;
        }
    }
    return false;
}

QString page_text_or_empty(const PG& page, int tag)
{
    QString text;
    return page_text(page, tag, &text) ? text : QString();
}

QString page_number(const PG& page, int tag, int base)
{
    uint32_t value = 0;
    if (!page.PGParam_GetInt(tag, &value))
        return QString();
    return base == 16 ? QStringLiteral("%1").arg(value, 4, 16, QLatin1Char('0')) : QString::number(value);
}

std::string utf8(const QString& text) { return text.toUtf8().toStdString(); }

// The id fields take hexadecimal digits only, so that nothing typed there reads as 0.
void accept_hex_digits(QLineEdit* edit)
{
    edit->setValidator(new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9A-Fa-f]{0,4}")), edit));
}

}  // namespace

QConfSettings::QConfSettings(QWidget* parent) : QWidget(parent), ui(new Ui::QConfSettings)
{
    ui->setupUi(this);
    accept_hex_digits(ui->VID_lineEdit);
    accept_hex_digits(ui->PID_lineEdit);
    accept_hex_digits(ui->bcdDevice_lineEdit);
    ui->Disk_IPS_lineEdit->setValidator(
        new QRegularExpressionValidator(QRegularExpression(QStringLiteral("[0-9]{0,9}")), ui->Disk_IPS_lineEdit));
    // Each combo box gets a delegate of its own so that the style sheet reaches its popup.
    ui->partition_comboBox->setItemDelegate(new QStyledItemDelegate(ui->partition_comboBox));
    ui->format_comboBox->setItemDelegate(new QStyledItemDelegate(ui->format_comboBox));
}

QConfSettings::~QConfSettings() { delete ui; }

QComboBox* QConfSettings::partitionComboBox() const { return ui->partition_comboBox; }

QComboBox* QConfSettings::formatComboBox() const { return ui->format_comboBox; }

QLineEdit* QConfSettings::volumeLabelEdit() const { return ui->volume_name_lineEdit; }

QSerialWidget* QConfSettings::serialWidget() const { return ui->serialWidget; }

PGPanelValues QConfSettings::values()
{
    readFields();
    return values_;
}

void QConfSettings::readFields()
{
    values_.manufacturer = ui->Manufacture_lineEdit->text();
    values_.product = ui->Product_lineEdit->text();
    values_.pid = ui->PID_lineEdit->text();
    values_.vid = ui->VID_lineEdit->text();
    values_.scsiVendor = ui->SCSI_Vendor_lineEdit->text();
    values_.scsiProduct = ui->SCSI_Product_lineEdit->text();
    values_.bcdDevice = ui->bcdDevice_lineEdit->text();
    values_.diskIps = ui->Disk_IPS_lineEdit->text();
    values_.serial.set_text(utf8(ui->serialWidget->text()));
}

BRIDGEMP_LOG_SOURCE(kCfgChangedSource, "QConfSettings::qconfFile_cfg_changed");
void QConfSettings::qconfFile_cfg_changed(const QString& cfgFile, const QString& binFlashFile, bool serial_barCode)
{
    ui->PG_groupBox->setEnabled(!cfgFile.isEmpty());
    if (cfgFile.isEmpty())
        return;
    PG page;
    if (page.PGParam_Read(utf8(cfgFile), utf8(binFlashFile)) != 0) {
        LOG_AT(LOG_WARNING, kCfgChangedSource, "Can't load cfg file \"%s\".", cfgFile.toUtf8().constData());
        return;
    }
    PGPanelValues v;
    v.manufacturer = page_text_or_empty(page, PG_TAG_MANUFACTURE);
    v.product = page_text_or_empty(page, PG_TAG_PRODUCT);
    v.scsiVendor = page_text_or_empty(page, PG_TAG_SCSI_VENDOR);
    v.scsiProduct = page_text_or_empty(page, PG_TAG_SCSI_PRODUCT);
    v.pid = page_number(page, PG_TAG_PID, 16);
    v.vid = page_number(page, PG_TAG_VID, 16);
    v.serial.parse(utf8(page_text_or_empty(page, PG_TAG_SERIAL)));
    v.diskIps = page_number(page, kTagDiskIps, 10);
    v.bcdDevice = page_number(page, PG_TAG_BCDDEVICE, 16);
    std::vector<uint8_t> extra;
    v.extraPresent = page.PGParam_GetBytes(PG_TAG_CDROM_CFG, &extra);
    v.extraBytes = QByteArray(reinterpret_cast<const char*>(extra.data()), static_cast<int>(extra.size()));
    v.page = page;
    values_ = v;
    loaded_cfg_ = cfgFile;
    loaded_fw_ = binFlashFile;
    barcode_mode_ = serial_barCode;

    ui->Manufacture_lineEdit->setText(v.manufacturer);
    ui->Product_lineEdit->setText(v.product);
    ui->SCSI_Vendor_lineEdit->setText(v.scsiVendor);
    ui->SCSI_Product_lineEdit->setText(v.scsiProduct);
    ui->PID_lineEdit->setText(v.pid);
    ui->VID_lineEdit->setText(v.vid);
    ui->bcdDevice_lineEdit->setText(v.bcdDevice);
    ui->Disk_IPS_lineEdit->setText(v.diskIps);
    ui->serialWidget->setSerial(v.serial);
    ui->Disk_IPS_label->setVisible(!v.diskIps.isEmpty());
    ui->Disk_IPS_lineEdit->setVisible(!v.diskIps.isEmpty());
    ui->bcdDevice_label->setVisible(!v.bcdDevice.isEmpty());
    ui->bcdDevice_lineEdit->setVisible(!v.bcdDevice.isEmpty());
}

BRIDGEMP_LOG_SOURCE(kCfgSavedSource, "QConfSettings::qconfFile_cfg_saved");
void QConfSettings::qconfFile_cfg_saved(const QString& cfgFile)
{
    readFields();
    // The fields are written into the cfg they were loaded from; for another file (or after
    // a load that failed) its entries are read first, so that a write never empties a cfg.
    PG& page = values_.page;
    if (cfgFile != loaded_cfg_ || cfgFile.isEmpty()) {
        if (cfgFile.isEmpty() || page.PGParam_Read(utf8(cfgFile), utf8(loaded_fw_)) != 0) {
            LOG_AT(LOG_CRITICAL, kCfgSavedSource, "Can't load cfg file \"%s\"; the PG fields are not saved.",
                   cfgFile.toUtf8().constData());
            return;
        }
        loaded_cfg_ = cfgFile;
    }
    page.PGParam_SetString(PG_TAG_MANUFACTURE, utf8(values_.manufacturer));
    page.PGParam_SetString(PG_TAG_PRODUCT, utf8(values_.product));
    page.PGParam_SetString(PG_TAG_SCSI_VENDOR, utf8(values_.scsiVendor));
    page.PGParam_SetString(PG_TAG_SCSI_PRODUCT, utf8(values_.scsiProduct));
    page.PGParam_SetString(PG_TAG_SERIAL, values_.serial.cfg_text());
    // An empty id field leaves the cfg's value: an empty VID or PID must not become 0000.
    const struct {
        int tag;
        const QString& text;
        int base;
    } numbers[] = {{PG_TAG_PID, values_.pid, 16},
                   {PG_TAG_VID, values_.vid, 16},
                   {kTagDiskIps, values_.diskIps, 10},
                   {PG_TAG_BCDDEVICE, values_.bcdDevice, 16}};
    for (const auto& n : numbers) {
        if (n.text.isEmpty())
            continue;
        bool ok = false;
        const uint value = n.text.toUInt(&ok, n.base);
        page.PGParam_SetNumber(n.tag, ok ? static_cast<int32_t>(value) : 0);
    }
    if (page.PGParam_Write(utf8(cfgFile)) != 0) {
        LOG_AT(LOG_CRITICAL, kCfgSavedSource, "Can't write cfg file \"%s\".", cfgFile.toUtf8().constData());
        return;
    }
    // The page now reads what the file holds.
    page.PGParam_Read(utf8(cfgFile), utf8(loaded_fw_));
}

void QConfSettings::clear_serialNum(bool barcodeEnabled)
{
    if (!barcodeEnabled)
        return;
    ui->serialWidget->clearInput();
    ui->serialWidget->lineEdit()->setFocus(Qt::OtherFocusReason);
    armed_ = true;
}

void QConfSettings::on_serialWidget_returnPressed()
{
    if (!armed_ || ui->serialWidget->text().isEmpty())
        return;
    if (ui->serialWidget->inputWasRejected()) {
        // Part of the scan was refused: the field does not hold the scanned number. It is
        // emptied for the next scan, and the panel stays armed.
        ui->serialWidget->clearInput();
        return;
    }
    armed_ = false;
    emit trigger_autoUpdate();
}
