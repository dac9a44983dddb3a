// QConfSettings: the PG panel beside the file selectors. It shows the identity strings, USB
// ids, bcdDevice, disk idle threshold and serial number of the selected cfg file (read over
// the selected normal firmware image), lets the operator edit them, writes them back into
// the cfg when an update with the PG step starts, and holds the disk format choices. Its
// serial field is also the bar-code scanner's input: in bar-code mode a scan ended with
// Enter asks for an update, once per clear_serialNum.
#pragma once

#include <QString>
#include <QWidget>

#include "pgpanelvalues.h"

class QComboBox;
class QLineEdit;
class QSerialWidget;

namespace Ui {
class QConfSettings;
}

class QConfSettings : public QWidget {
    Q_OBJECT
public:
    explicit QConfSettings(QWidget* parent = nullptr);
    ~QConfSettings() override;

    // The panel's value record with the fields as they read now (what an update carries).
    PGPanelValues values();

    // The disk format choices the settings capture and restore read and write.
    QComboBox* partitionComboBox() const;
    QComboBox* formatComboBox() const;
    QLineEdit* volumeLabelEdit() const;
    QSerialWidget* serialWidget() const;

    bool barcodeMode() const { return barcode_mode_; }
    // A bar-code scan may start an update.
    bool armed() const { return armed_; }

    Ui::QConfSettings* form() const { return ui; }

signals:
    // A bar-code scan asks for an update start.
    void trigger_autoUpdate();

public slots:
    // Enables the PG group when a cfg is given and loads its fields; a cfg that cannot be
    // read leaves every field as it was.
    void qconfFile_cfg_changed(const QString& cfgFile, const QString& binFlashFile, bool serial_barCode);
    // Writes the fields into the cfg file.
    void qconfFile_cfg_saved(const QString& cfgFile);
    // In bar-code mode: empties the serial field, focuses it and arms the panel.
    void clear_serialNum(bool barcodeEnabled);
    // A scan ended with Enter: when armed, with a serial number that was read whole, ask
    // for one update.
    void on_serialWidget_returnPressed();

private:
    // Fields into the value record.
    void readFields();

    Ui::QConfSettings* ui;
    PGPanelValues values_;
    QString loaded_cfg_;  // the cfg behind values_.page ("" when none loaded)
    QString loaded_fw_;
    bool barcode_mode_ = false;
    bool armed_ = false;
};
