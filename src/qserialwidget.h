// The serial number input of the PG panel, also the bar-code scanner's input: the mode
// button (showing the serial number mode of the loaded cfg in its menu) and the line edit
// "serialLineEdit" with its validator.
#pragma once

#include <QLineEdit>
#include <QRegularExpressionValidator>
#include <QToolButton>
#include <QWidget>

class QAction;
class QActionGroup;
class QMenu;
class SerialNumber;

// Accepts printable ASCII only (U+0020 to U+007E), at most maxLength() characters; anything
// else is invalid and never inserted. The fix-up drops the other characters and cuts the
// rest to the maximum length.
class QSerialNumValidator : public QRegularExpressionValidator {
    Q_OBJECT
public:
    explicit QSerialNumValidator(QObject* parent = nullptr);

    int maxLength() const { return max_length_; }
    void setMaxLength(int length) { max_length_ = length; }

    State validate(QString& input, int& pos) const override;
    void fixup(QString& input) const override;

private:
    int max_length_ = 31;
};

// The mode button: text only, raised on hover but never drawn hovered, and a left click
// does not open its menu (the menu only shows the mode, on a right click).
class QMeToolButton : public QToolButton {
    Q_OBJECT
public:
    explicit QMeToolButton(QWidget* parent = nullptr);

protected:
    void paintEvent(QPaintEvent* event) override;
    void mousePressEvent(QMouseEvent* event) override;
};

class QSerialWidget : public QWidget {
    Q_OBJECT
public:
    explicit QSerialWidget(QWidget* parent = nullptr);

    // Shows a serial number record: checks its mode in the mode menu, limits the input to
    // the record's length (31 when the record is empty) and puts its text in the field.
    void setSerial(const SerialNumber& serial);
    QString text() const;
    // The checked mode (0 "Dec (Default)" to 4 "Pure String").
    int mode() const;

    // Empties the field and forgets a rejected input.
    void clearInput();
    // True when the validator refused a character since the field was last emptied by
    // clearInput: the text is not what was typed or scanned.
    bool inputWasRejected() const { return rejected_; }

    QLineEdit* lineEdit() const { return line_edit_; }
    QMeToolButton* modeButton() const { return mode_button_; }
    QMenu* modeMenu() const { return mode_menu_; }
    QSerialNumValidator* validator() const { return validator_; }

signals:
    void returnPressed();

public slots:
    void on_serialLineEdit_inputRejected();
    void on_serialLineEdit_returnPressed();
    void on_serialLineEdit_textChanged(const QString& text);

protected:
    void mousePressEvent(QMouseEvent* event) override;

private:
    QMeToolButton* mode_button_;
    QLineEdit* line_edit_;
    QMenu* mode_menu_;
    QActionGroup* mode_group_;
    QSerialNumValidator* validator_;
    bool rejected_ = false;
};
