// GoogleTest entry for tests of Qt objects that use the GUI module (item models, icons);
// runs with QT_QPA_PLATFORM=offscreen.
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
