#include "qcsvsettingsdialog.h"

#include <QCheckBox>

#include "ui_qcsvsettingsdialog.h"

namespace {
const char kBitProperty[] = "csvBit";
}

QCSVSettingsDialog::QCSVSettingsDialog(QWidget* parent) : QDialog(parent), ui(new Ui::QCSVSettingsDialog)
{
    ui->setupUi(this);
    setWindowFlag(Qt::WindowContextHelpButtonHint, false);
    setStyleSheet(QStringLiteral("QDialog { background-color: %1; }QLabel { font-weight: bold; text-align: left; }")
                      .arg(palette().color(QPalette::Window).name()));
    for (QCheckBox* box : findChildren<QCheckBox*>()) {
        if (box->property(kBitProperty).isValid())
            boxes_.append(box);
    }
}

QCSVSettingsDialog::~QCSVSettingsDialog() { delete ui; }

void QCSVSettingsDialog::setMask(quint32 mask)
{
    for (QCheckBox* box : qAsConst(boxes_))
        box->setChecked(mask & box->property(kBitProperty).toUInt());
}

quint32 QCSVSettingsDialog::mask() const
{
    quint32 mask = 0;
    for (QCheckBox* box : boxes_) {
        if (box->isChecked())
            mask |= box->property(kBitProperty).toUInt();
    }
    return mask;
}

QCheckBox* QCSVSettingsDialog::checkBox(quint32 bit) const
{
    for (QCheckBox* box : boxes_) {
        if (box->property(kBitProperty).toUInt() == bit)
            return box;
    }
    return nullptr;
}
