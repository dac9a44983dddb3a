#include "qserialwidget.h"

#include <QAction>
#include <QActionGroup>
#include <QHBoxLayout>
#include <QMenu>
#include <QMouseEvent>
#include <QStyleOptionToolButton>
#include <QStylePainter>
#include <QTimer>

#include "bridge/serialnumber.h"

namespace {

bool printable_ascii(QChar c) { return c.unicode() >= 0x20 && c.unicode() <= 0x7E; }

}  // namespace

QSerialNumValidator::QSerialNumValidator(QObject* parent)
    : QRegularExpressionValidator(QRegularExpression(QStringLiteral("[[:ascii:]]+")), parent)
{}

QValidator::State QSerialNumValidator::validate(QString& input, int&) const
{
    if (input.size() > max_length_)
        return Invalid;
    for (QChar c : input) {
        if (!printable_ascii(c))
            return Invalid;
    }
    return Acceptable;
}

void QSerialNumValidator::fixup(QString& input) const
{
    QString kept;
    for (QChar c : input) {
        if (printable_ascii(c))
            kept.append(c);
    }
    input = kept.left(max_length_);
}

QMeToolButton::QMeToolButton(QWidget* parent) : QToolButton(parent)
{
    setText(QStringLiteral("Serial Num"));
    setToolButtonStyle(Qt::ToolButtonTextOnly);
    // 76 pixels hold the caption in the stations' usual font; a wider font gets the room
    // the caption needs instead of a clipped caption.
    setFixedWidth(qMax(76, fontMetrics().horizontalAdvance(text()) + 8));
    setAutoRaise(true);
    setContextMenuPolicy(Qt::CustomContextMenu);
    // The menu only shows the mode: no arrow, and the caption keeps the whole width.
    setStyleSheet(
        QStringLiteral("QToolButton { padding: 0px; } QToolButton::menu-indicator { image: none; width: 0px; }"));
}

void QMeToolButton::paintEvent(QPaintEvent*)
{
    QStylePainter painter(this);
    QStyleOptionToolButton option;
    initStyleOption(&option);
    option.state &= ~QStyle::State_MouseOver;
    painter.drawComplexControl(QStyle::CC_ToolButton, option);
}

void QMeToolButton::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::LeftButton) {
        event->ignore();
        return;
    }
    QToolButton::mousePressEvent(event);
}

QSerialWidget::QSerialWidget(QWidget* parent) : QWidget(parent)
{
    auto* layout = new QHBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(4);

    mode_button_ = new QMeToolButton(this);
    mode_button_->setObjectName(QStringLiteral("serialMode_toolButton"));
    mode_menu_ = new QMenu(mode_button_);
    mode_menu_->setObjectName(QStringLiteral("serialMode_menu"));
    mode_group_ = new QActionGroup(mode_menu_);
    mode_group_->setExclusive(true);
    for (int mode = SerialNumber::MODE_DEC; mode <= SerialNumber::MODE_STRING; ++mode) {
        QAction* action = mode_menu_->addAction(QString::fromLatin1(SerialNumber::mode_name(mode)));
        action->setCheckable(true);
        action->setEnabled(false);
        action->setData(mode);
        mode_group_->addAction(action);
    }
    mode_group_->actions().first()->setChecked(true);
    mode_button_->setMenu(mode_menu_);
    connect(mode_button_, &QWidget::customContextMenuRequested, this,
            [this](const QPoint& pos) { mode_menu_->popup(mode_button_->mapToGlobal(pos)); });

    line_edit_ = new QLineEdit(this);
    line_edit_->setObjectName(QStringLiteral("serialLineEdit"));
    validator_ = new QSerialNumValidator(line_edit_);
    line_edit_->setValidator(validator_);

    layout->addWidget(mode_button_);
    layout->addWidget(line_edit_, 1);
    QMetaObject::connectSlotsByName(this);
}

void QSerialWidget::setSerial(const SerialNumber& serial)
{
    for (QAction* action : mode_group_->actions()) {
        if (action->data().toInt() == serial.mode())
            action->setChecked(true);
    }
    validator_->setMaxLength(serial.length() > 0 ? serial.length() : static_cast<int>(SerialNumber::MAX_LENGTH));
    line_edit_->setText(QString::fromStdString(serial.text()));
}

QString QSerialWidget::text() const { return line_edit_->text(); }

int QSerialWidget::mode() const
{
    QAction* checked = mode_group_->checkedAction();
    return checked ? checked->data().toInt() : 0;
}

void QSerialWidget::clearInput()
{
    line_edit_->clear();
    rejected_ = false;
}

void QSerialWidget::on_serialLineEdit_inputRejected()
{
    rejected_ = true;
    line_edit_->setStyleSheet(QStringLiteral("border: 2px solid red;"));
    QTimer::singleShot(300, line_edit_, [edit = line_edit_]() { edit->setStyleSheet(QString()); });
}

void QSerialWidget::on_serialLineEdit_returnPressed() { emit returnPressed(); }

void QSerialWidget::on_serialLineEdit_textChanged(const QString&) {}

void QSerialWidget::mousePressEvent(QMouseEvent* event)
{
    if (event->button() == Qt::RightButton) {
        mode_menu_->popup(mode_button_->mapToGlobal(QPoint(0, mode_button_->height())));
        return;
    }
    QWidget::mousePressEvent(event);
}
