#pragma once

#include <QImage>
#include <QSize>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>

struct FIBITMAP;

// Owns a FreeImage bitmap handle from the moment it exists.
struct TFreeImageDeleter
{
    void operator()(FIBITMAP* dib) const noexcept;
};
using TFreeImageHandle = std::unique_ptr<FIBITMAP, TFreeImageDeleter>;

enum class TDecodeKind { Platform, FreeImage };

// The platform loader's answer: QImageReader with the format named by the extension.
struct TPlatformDecode
{
    bool ok = false;
    QString error; // the reader's reason when !ok
    QSize size;    // the picture's upright size from the header; invalid when unknown
    QImage image;  // the picture; scaled down to fit the box when one was asked for
};

enum class TFreeImageLoad {
    NoReadableFormat, // neither content nor name gave a format FreeImage can read
    ReadFailed,       // a format was found but the file could not be read
    Loaded
};

struct TFreeImageDecode
{
    TFreeImageLoad status = TFreeImageLoad::ReadFailed;
    TFreeImageHandle dib; // set when Loaded: a standard bitmap built in this process
};

class TDecoderChannel;

// The client of kestrava-decoder, the helper process that alone decodes users' files. A
// crash, a hang, a garbled answer or a picture beyond the limits costs one failed read: the
// helper is killed, reaped and started afresh for the next request. Only the GUI thread
// calls it, and it waits for each answer as it would wait for an in-process decode.
class TDecoderClient
{
public:
    explicit TDecoderClient(QString helperPath,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20));
    ~TDecoderClient();
    TDecoderClient(const TDecoderClient&) = delete;
    TDecoderClient& operator=(const TDecoderClient&) = delete;

    // Starts the helper if it is not running; false, with the reason, when it cannot be.
    bool Start(QString* error = nullptr);

    // QImageReader with the format of the lower-cased extension and content sniffing off.
    // With a valid fitWithin, a picture larger than that box is decoded scaled down to fit
    // it, keeping its aspect ratio (JPEG scales inside the decoder).
    TPlatformDecode DecodePlatform(const QString& path, QSize fitWithin = QSize());

    // FreeImage's format detection (content, then name), its read check, and FreeImage_Load
    // with the given flags.
    TFreeImageDecode DecodeFreeImage(const QString& path, int flags);

    // The program's own helper: kestrava-decoder beside the running executable.
    static TDecoderClient& Shared();
    static QString DefaultHelperPath();

    // Called before every request; tests count loads through it.
    using Observer = std::function<void(const QString& path, TDecodeKind kind)>;
    static void SetObserver(Observer observer);

    // The wall-clock limit of one request.
    void SetTimeout(std::chrono::milliseconds timeout) { FTimeout = timeout; }
    // The running helper's process id, 0 when none runs; how many helpers were started.
    long long HelperPid() const;
    int StartCount() const { return FStartCount; }

private:
    bool EnsureRunning(QString* error);

    std::unique_ptr<TDecoderChannel> FChannel;
    QString FHelperPath;
    std::chrono::milliseconds FTimeout;
    int FStartCount = 0;
};
