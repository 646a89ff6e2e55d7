#include "decoding/DecoderClient.h"
#include "platform/Picture.h"

#include <QApplication>

#include <gtest/gtest.h>

#include <cstdlib>

// Every test program runs headless unless told otherwise, with one QApplication.
int main(int argc, char* argv[])
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 0);
    ::testing::InitGoogleTest(&argc, argv);
    QApplication app(argc, argv);
    // Pictures load through the program's own guarded decoder, made when first asked for.
    TPicture::SetLoader([](const QString& path, QSize fitWithin) {
        return TDecoderClient::Shared().LoadPicture(path, fitWithin);
    });
    return RUN_ALL_TESTS();
}
