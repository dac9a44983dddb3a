#include "appresources.h"

#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QLabel>
#include <QPixmap>

#include "bridge/logger.h"

static void init_qrc() { Q_INIT_RESOURCE(bridgemp); }

void init_app_resources()
{
    static const bool done = (init_qrc(), true);
    (void)done;
}

QString style_sheet_resource(int platformKey)
{
    return platformKey == 1 ? QStringLiteral(":/stylesheet/qss/stylesheet_mac.qss")
                            : QStringLiteral(":/stylesheet/qss/stylesheet_win.qss");
}

int style_sheet_platform_key()
{
#if defined(Q_OS_MACOS)
    return 1;
#else
    return 0;
#endif
}

// The window reads its resources as it starts; their lines name its start.
BRIDGEMP_LOG_SOURCE(kWindowStartSource, "MainWindow::MainWindow");
QString read_style_sheet(const QString& path)
{
    init_app_resources();
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        LOG_AT(LOG_WARNING, kWindowStartSource, "Style sheet \"%s\" can't be read; the default style is kept.",
               path.toUtf8().constData());
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

bool show_logo(QLabel* label, const QString& operatorLogo)
{
    init_app_resources();
    if (QFileInfo::exists(operatorLogo)) {
        QImageReader reader(operatorLogo);
        const QImage image = reader.read();
        if (!image.isNull()) {
            label->setPixmap(QPixmap::fromImage(image).scaledToHeight(40, Qt::SmoothTransformation));
            label->setStyleSheet(QStringLiteral("padding:25px 5px 5px 0px"));
            return true;
        }
        LOG_AT(LOG_WARNING, kWindowStartSource, "Logo \"%s\" can't be read (%s); the built-in logo is shown.",
               operatorLogo.toUtf8().constData(), reader.errorString().toUtf8().constData());
    }
    label->setPixmap(QPixmap(QStringLiteral(":/icon/icon_src/Vantrex70.png")));
    label->setStyleSheet(QString());
    return false;
}
