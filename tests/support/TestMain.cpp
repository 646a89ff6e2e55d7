#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test program runs headless unless told otherwise, with one QApplication.
int main(int argc, char* argv[])
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    return RUN_ALL_TESTS();
}
