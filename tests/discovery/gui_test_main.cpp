// GoogleTest entry for tests of Qt objects that use the GUI module (item models, icons).
// Without a display they run on the offscreen platform (also when the build lists the
// tests, where CTest's environment is not set).
#include <QGuiApplication>

#include <gtest/gtest.h>

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
