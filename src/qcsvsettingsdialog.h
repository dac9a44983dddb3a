// QCSVSettingsDialog: chooses the columns of the CSV result log. One check box per column
// bit (the "Device Path" box is hidden but keeps its bit), grouped under "Date/Time",
// "Info" and "Result".
#pragma once

#include <QDialog>
#include <QList>

class QCheckBox;

namespace Ui {
class QCSVSettingsDialog;
}

class QCSVSettingsDialog : public QDialog {
    Q_OBJECT
public:
    explicit QCSVSettingsDialog(QWidget* parent = nullptr);
    ~QCSVSettingsDialog() override;

    // Checks each box whose bit is in mask and unchecks the others.
    void setMask(quint32 mask);
    // The bits of the checked boxes, hidden ones included.
    quint32 mask() const;

    // The box of a column bit (null for a bit that has none).
    QCheckBox* checkBox(quint32 bit) const;
    Ui::QCSVSettingsDialog* form() const { return ui; }

private:
    Ui::QCSVSettingsDialog* ui;
    QList<QCheckBox*> boxes_;
};
