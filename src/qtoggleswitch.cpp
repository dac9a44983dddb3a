#include "qtoggleswitch.h"

#include <QMouseEvent>
#include <QPainter>

QToggleSwitch::QToggleSwitch(QWidget* parent) : QWidget(parent)
{
    setObjectName(QStringLiteral("QToggleSwitch"));
    setFixedSize(51, 18);
}

void QToggleSwitch::setChecked(bool checked)
{
    if (checked == checked_)
        return;
    checked_ = checked;
    update();
    emit toggled(checked_);
}

void QToggleSwitch::paintEvent(QPaintEvent*)
{
    QPainter p(this);
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    const qreal h = height();
    p.setBrush(QColor(checked_ ? "#9452FF" : "#D1D1D1"));
    p.drawRoundedRect(rect(), h / 2, h / 2);

    const qreal knob = h - 4;
    const qreal x = checked_ ? width() - 2 - knob : 2;
    p.setBrush(Qt::white);
    p.drawEllipse(QRectF(x, 2, knob, knob));

    if (checked_) {
        QFont font(QStringLiteral("Arial"), 8);
        font.setBold(true);
        p.setFont(font);
        p.setPen(Qt::white);
        p.drawText(QRectF(4, 0, x - 4, h), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("AUTO"));
    }
}

void QToggleSwitch::mousePressEvent(QMouseEvent* event) { pressed_ = event->button() == Qt::LeftButton; }

void QToggleSwitch::mouseReleaseEvent(QMouseEvent* event)
{
    const bool click = pressed_ && event->button() == Qt::LeftButton;
    pressed_ = false;
    if (click && !locked_)
        setChecked(!checked_);
}
