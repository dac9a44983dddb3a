// QToggleSwitch: the AUTO indicator of the window's menu bar. A small switch, purple with
// "AUTO" when on, grey when off. Built locked: a click does not switch it; the window sets
// it from the stored auto-trigger flag.
#pragma once

#include <QWidget>

class QToggleSwitch : public QWidget {
    Q_OBJECT
public:
    explicit QToggleSwitch(QWidget* parent = nullptr);

    bool isChecked() const { return checked_; }
    bool isLocked() const { return locked_; }
    void setLocked(bool locked) { locked_ = locked; }

public slots:
    // Repaints and emits toggled when the value changes.
    void setChecked(bool checked);

signals:
    void toggled(bool checked);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
    void mouseReleaseEvent(QMouseEvent* event) override;

private:
    bool checked_ = false;
    bool locked_ = true;
    bool pressed_ = false;
};
