#include "qmsgbox.h"

#include <QMessageBox>
#include <QPixmap>

#include "appresources.h"

namespace QMsgBox {

QMessageBox* create(Kind kind, const QString& text)
{
    init_app_resources();
    QString picture;
    QString title;
    switch (kind) {
    case Kind::Failure:
        picture = QStringLiteral(":/qmsgbox/image/Fail_icon.png");
        title = QStringLiteral("Failure");
        break;
    case Kind::Success:
        picture = QStringLiteral(":/qmsgbox/image/Success_icon.png");
        title = QStringLiteral("Success");
        break;
    case Kind::Warning:
        picture = QStringLiteral(":/qmsgbox/image/Warning_icon.png");
        title = QStringLiteral("Warning");
        break;
    }
    auto* box = new QMessageBox();
    box->setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint);
    box->setWindowTitle(title);
    box->setIconPixmap(QPixmap(picture));
    box->setTextFormat(Qt::PlainText);  // file names in messages are not markup
    box->setText(QLatin1Char('\n') + text);
    box->setStandardButtons(QMessageBox::Ok);
    box->setWindowModality(Qt::ApplicationModal);
    return box;
}

void show(Kind kind, const QString& text)
{
    QMessageBox* box = create(kind, text);
    box->exec();
    delete box;
}

void failure(const QString& text) { show(Kind::Failure, text); }

void success(const QString& text) { show(Kind::Success, text); }

void warning(const QString& text) { show(Kind::Warning, text); }

}  // namespace QMsgBox
