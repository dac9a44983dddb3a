// The three message boxes every operator-facing error or confirmation uses: failure,
// success and warning. Each is modal, has no parent, a title bar with only a close button,
// the picture of its kind, the text after a line break, and one OK button.
#pragma once

#include <QString>

class QMessageBox;

namespace QMsgBox {

enum class Kind { Failure, Success, Warning };

// Shows the box and returns when the operator presses OK (or closes it).
void failure(const QString& text);
void success(const QString& text);
void warning(const QString& text);
void show(Kind kind, const QString& text);

// The box, built but not shown (the caller owns it).
QMessageBox* create(Kind kind, const QString& text);

}  // namespace QMsgBox
