// The built-in resources at the paths the program names them by, the style sheets and the
// logo, the message boxes and the AUTO indicator.
#include <QFile>
#include <QIcon>
#include <QImage>
#include <QLabel>
#include <QMessageBox>
#include <QPainter>
#include <QPixmap>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include "appresources.h"
#include "qmsgbox.h"
#include "qtoggleswitch.h"
#include "ui_test_util.h"

namespace {

using testutil::LogCapture;

TEST(Resources, EveryNamedPictureLoads)
{
    init_app_resources();
    const char* const pictures[] = {
        ":/icon_src/folder24.png",
        ":/icon_src/search32.png",
        ":/icon_src/up-arrow64.png",
        ":/icon_src/down-chevron32.png",
        ":/icon_src/up-chevron32.png",
        "://icon_src/configure_file32.png",
        "://icon_src/binary_file32.png",
        "://icon_src/GDbinary_file32.png",
        "://icon_src/iso_file32.png",
        "://icon_src/preload_file32.png",
        ":/icon_src/led_file32.png",
        ":/icon_src/exe_file32.png",
        ":/icon_src/save32.png",
        ":/icon/icon_src/info32.png",
        ":/icon/icon_src/key64.png",
        ":/icon/icon_src/flash-drive.png",
        ":/icon/icon_src/Vantrex70.png",
        ":/qmsgbox/image/Fail_icon.png",
        ":/qmsgbox/image/Success_icon.png",
        ":/qmsgbox/image/Warning_icon.png",
    };
    for (const char* path : pictures) {
        SCOPED_TRACE(path);
        EXPECT_FALSE(QPixmap(QString::fromLatin1(path)).isNull());
    }
    EXPECT_EQ(QPixmap(QStringLiteral(":/icon_src/folder24.png")).size(), QSize(24, 24));
    EXPECT_EQ(QPixmap(QStringLiteral(":/icon_src/up-arrow64.png")).size(), QSize(64, 64));
    // The window icon holds several sizes.
    const QIcon window_icon(QStringLiteral(":/icon_src/flash_drive.ico"));
    EXPECT_FALSE(window_icon.isNull());
    EXPECT_FALSE(window_icon.pixmap(32, 32).isNull());
}

TEST(Resources, StyleSheets)
{
    EXPECT_EQ(style_sheet_resource(0), QStringLiteral(":/stylesheet/qss/stylesheet_win.qss"));
    EXPECT_EQ(style_sheet_resource(1), QStringLiteral(":/stylesheet/qss/stylesheet_mac.qss"));
    EXPECT_TRUE(read_style_sheet(style_sheet_resource(0)).contains(QStringLiteral("QComboBox")));
    EXPECT_FALSE(read_style_sheet(style_sheet_resource(1)).isEmpty());
    LogCapture log;
    EXPECT_TRUE(read_style_sheet(QStringLiteral(":/stylesheet/qss/missing.qss")).isEmpty());
    EXPECT_TRUE(log.contains("missing.qss"));
}

TEST(Resources, LogoOfTheOperatorOrBuiltIn)
{
    uitest::ScratchCwd cwd;
    QLabel label;
    EXPECT_FALSE(show_logo(&label));
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).size(), QPixmap(QStringLiteral(":/icon/icon_src/Vantrex70.png")).size());
    EXPECT_TRUE(label.styleSheet().isEmpty());

    QImage logo(300, 100, QImage::Format_ARGB32);
    logo.fill(Qt::blue);
    ASSERT_TRUE(logo.save(QStringLiteral("Logo.png")));
    EXPECT_TRUE(show_logo(&label));
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).height(), 40);
    EXPECT_EQ(label.pixmap(Qt::ReturnByValue).width(), 120);
    EXPECT_EQ(label.styleSheet(), QStringLiteral("padding:25px 5px 5px 0px"));

    // A Logo.png that is no picture: the built-in logo and a log line.
    uitest::write_file(QStringLiteral("Logo.png"), "not a picture");
    LogCapture log;
    EXPECT_FALSE(show_logo(&label));
    EXPECT_FALSE(label.pixmap(Qt::ReturnByValue).isNull());
    EXPECT_TRUE(log.contains("Logo.png"));
}

TEST(QMsgBox, OneShapeForTheThreeKinds)
{
    const struct {
        QMsgBox::Kind kind;
        const char* picture;
    } kinds[] = {
        {QMsgBox::Kind::Failure, ":/qmsgbox/image/Fail_icon.png"},
        {QMsgBox::Kind::Success, ":/qmsgbox/image/Success_icon.png"},
        {QMsgBox::Kind::Warning, ":/qmsgbox/image/Warning_icon.png"},
    };
    for (const auto& k : kinds) {
        std::unique_ptr<QMessageBox> box(QMsgBox::create(k.kind, QStringLiteral("Save <a.txt> failed!")));
        EXPECT_EQ(box->text(), QStringLiteral("\nSave <a.txt> failed!"));
        EXPECT_EQ(box->textFormat(), Qt::PlainText);
        EXPECT_EQ(box->buttons().size(), 1);
        EXPECT_NE(box->button(QMessageBox::Ok), nullptr);
        EXPECT_EQ(box->iconPixmap().toImage(), QPixmap(QString::fromLatin1(k.picture)).toImage());
        EXPECT_EQ(box->parent(), nullptr);
        EXPECT_TRUE(box->windowFlags() & Qt::WindowCloseButtonHint);
        EXPECT_FALSE(box->windowFlags() & Qt::WindowMinimizeButtonHint);
        if (k.kind == QMsgBox::Kind::Warning) {
            box->show();
            uitest::render_for_review(box.get(), "msgbox_warning");
        }
    }
    // Shown modally; returns once OK is pressed.
    uitest::MessageBoxes boxes;
    QMsgBox::failure(QStringLiteral("Check password!"));
    ASSERT_EQ(boxes.texts(), std::vector<std::string>{"Check password!"});
}

TEST(QToggleSwitch, LockedSwitchFollowsOnlySetChecked)
{
    QToggleSwitch sw;
    EXPECT_EQ(sw.size(), QSize(51, 18));
    EXPECT_TRUE(sw.isLocked());
    QSignalSpy toggled(&sw, &QToggleSwitch::toggled);
    QTest::mouseClick(&sw, Qt::LeftButton);
    EXPECT_FALSE(sw.isChecked());
    sw.setChecked(true);
    sw.setChecked(true);
    ASSERT_EQ(toggled.count(), 1);
    EXPECT_TRUE(toggled.at(0).at(0).toBool());
    sw.setLocked(false);
    QTest::mouseClick(&sw, Qt::LeftButton);
    EXPECT_FALSE(sw.isChecked());
    EXPECT_EQ(toggled.count(), 2);
}

TEST(QToggleSwitch, PaintsPurpleWithKnobRightWhenOn)
{
    QToggleSwitch sw;
    auto paint = [&sw] {
        QImage image(sw.size(), QImage::Format_ARGB32);
        image.fill(Qt::transparent);
        sw.render(&image);
        return image;
    };
    QImage off = paint();
    EXPECT_EQ(off.pixelColor(25, 2).name(), QStringLiteral("#d1d1d1"));
    EXPECT_EQ(off.pixelColor(9, 9), QColor(Qt::white));  // knob at the left
    sw.setChecked(true);
    QImage on = paint();
    EXPECT_EQ(on.pixelColor(25, 2).name(), QStringLiteral("#9452ff"));
    EXPECT_EQ(on.pixelColor(41, 9), QColor(Qt::white));  // knob at the right
    EXPECT_EQ(on.pixelColor(2, 9).name(), QStringLiteral("#9452ff"));
}

}  // namespace
