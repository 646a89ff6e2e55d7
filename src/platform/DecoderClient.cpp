/*
 * Gives every decoder client one observer kept at file scope. Each decode request calls it with
 * the path and kind, then returns a default-constructed result. Shared builds one client on first
 * use, with the helper in the executable's folder.
 */
#include "platform/DecoderClient.h"

#include <QCoreApplication>

#include <FreeImage.h>

// Placeholder until the helper process exists: every request fails.

void TFreeImageDeleter::operator()(FIBITMAP* dib) const noexcept
{
    if (dib)
        FreeImage_Unload(dib);
}

class TDecoderChannel
{
};

namespace {
TDecoderClient::Observer observer;
}

TDecoderClient::TDecoderClient(QString helperPath, std::chrono::milliseconds timeout)
    : FHelperPath(std::move(helperPath)), FTimeout(timeout)
{
}

TDecoderClient::~TDecoderClient() = default;

bool TDecoderClient::Start(QString* error)
{
    // error may be null; the result is false either way.
    if (error)
        *error = QStringLiteral("not built yet");
    return false;
}

TPlatformDecode TDecoderClient::DecodePlatform(const QString& path, QSize)
{
    if (observer)
        observer(path, TDecodeKind::Platform);
    return {};
}

TFreeImageDecode TDecoderClient::DecodeFreeImage(const QString& path, int)
{
    if (observer)
        observer(path, TDecodeKind::FreeImage);
    return {};
}

TDecoderClient& TDecoderClient::Shared()
{
    // The first call fixes the helper path by reading the application folder, so a
    // QCoreApplication must exist by then.
    static TDecoderClient client(DefaultHelperPath());
    return client;
}

QString TDecoderClient::DefaultHelperPath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrava-decoder");
}

void TDecoderClient::SetObserver(Observer o)
{
    observer = std::move(o);
}
