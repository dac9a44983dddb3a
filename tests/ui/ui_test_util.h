// Helpers of the widget tests: a working directory of their own, the operator's answer to
// modal message boxes, and optional renders of widgets for a person to look at.
#pragma once

#include <QAbstractButton>
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QKeyEvent>
#include <QMessageBox>
#include <QTest>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "testutil.h"

namespace uitest {

// Runs the test in a scratch folder as its working directory (the ini file, log.txt and
// the input folders live there).
class ScratchCwd {
public:
    ScratchCwd() : old_(QDir::currentPath()) { QDir::setCurrent(QString::fromStdString(dir_.path().string())); }
    ~ScratchCwd() { QDir::setCurrent(old_); }
    QString path(const QString& name = QString()) const
    {
        const QString base = QString::fromStdString(dir_.path().string());
        return name.isEmpty() ? base : base + QLatin1Char('/') + name;
    }

private:
    testutil::TempDir dir_;
    QString old_;
};

// While alive, presses OK on every message box that opens, noting its title and text.
class MessageBoxes {
public:
    struct Box {
        QString title;
        QString text;
    };
    MessageBoxes()
    {
        QObject::connect(&timer_, &QTimer::timeout, [this] {
            for (QWidget* w : QApplication::topLevelWidgets()) {
                auto* box = qobject_cast<QMessageBox*>(w);
                if (!box || !box->isVisible())
                    continue;
                seen_.push_back({box->windowTitle(), box->text()});
                box->button(QMessageBox::Ok)->click();
            }
        });
        timer_.start(5);
    }
    const std::vector<Box>& seen() const { return seen_; }
    // The texts shown, without the line break the boxes put first.
    std::vector<std::string> texts() const
    {
        std::vector<std::string> out;
        for (const Box& b : seen_)
            out.push_back(b.text.mid(1).toStdString());
        return out;
    }
    void clear() { seen_.clear(); }

private:
    QTimer timer_;
    std::vector<Box> seen_;
};

// Saves a picture of the widget as NAME.png in $BRIDGEMP_UI_RENDERS when that variable
// names a folder (for a person to look at; nothing is checked).
inline void render_for_review(QWidget* widget, const char* name)
{
    const QByteArray dir = qgetenv("BRIDGEMP_UI_RENDERS");
    if (dir.isEmpty())
        return;
    widget->show();
    QTest::qWait(50);  // layouts and header sizes settle in posted events
    widget->grab().save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

// Processes events until the condition holds or the time is up.
template <typename Condition>
bool wait_for(Condition condition, int timeout_ms = 5000)
{
    QElapsedTimer t;
    t.start();
    while (!condition()) {
        if (t.elapsed() > timeout_ms)
            return false;
        QTest::qWait(5);
    }
    return true;
}

// Types text into a widget one character at a time, as a keyboard or a bar-code scanner
// would (QTest's key clicks take ASCII only).
inline void type(QWidget* widget, const QString& text)
{
    for (QChar c : text) {
        QKeyEvent press(QEvent::KeyPress, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &press);
        QKeyEvent release(QEvent::KeyRelease, 0, Qt::NoModifier, QString(c));
        QApplication::sendEvent(widget, &release);
    }
}

inline void write_file(const QString& path, const QByteArray& bytes)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate)) << path.toStdString();
    f.write(bytes);
}

inline QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

}  // namespace uitest
