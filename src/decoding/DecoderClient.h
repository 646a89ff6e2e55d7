#pragma once

#include "decoding/DecoderChannel.h"
#include "platform/PictureLoader.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/FreeImageHandle.h"

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

enum class TDecodeKind
{
    Platform,
    FreeImage
};

// The platform loader's answer: QImageReader with the format named by the extension.
struct TPlatformDecode
{
    bool ok = false;
    QString error; // the reader's reason when !ok
    QSize size;    // the picture's upright size from the header; invalid when unknown
    QImage image;  // the picture; scaled down to fit the box when one was asked for
    // The file the picture was decoded from, as it was opened for the decode.
    std::optional<TFileIdentity> source;
    // What a thumbnail's pixels came from: the picture, its embedded preview or the desktop's
    // cache.
    DecoderProtocol::TThumbSource thumbSource = DecoderProtocol::TThumbSource::Decoded;
};

enum class TFreeImageLoad
{
    NoReadableFormat, // neither content nor name gave a format FreeImage can read
    ReadFailed,       // a format was found but the file could not be read
    Loaded
};

struct TFreeImageDecode
{
    TFreeImageLoad status = TFreeImageLoad::ReadFailed;
    TFreeImageHandle dib; // set when Loaded: a standard bitmap built in this process
};

class TDecoderPool;

// How much work a helper does before a fresh one takes its place, and how long it may idle.
// A fresh helper costs some 20 ms of processor time (linking Qt, FreeImage and every image
// plugin before its sandbox closes, and its first pictures decoded cold): renewed after 200
// answers, that was a tenth of the helpers' time in a walk of small pictures.
inline constexpr int kHelperAnswers = 1000;
inline constexpr std::chrono::milliseconds kHelperIdleEnd{5000};

// What requests made ahead of need are for, so that each of their users drops only its own.
enum class TAheadGroup
{
    Thumbnails, // a walk's next thumbnails
    Neighbours, // the pane's pictures of the entries beside the one shown
    Shown,      // the shown picture decoded again for a pane that grew
    Redrawn     // the strip's thumbnails drawn again as it is about to show them
};

// The client of kestrava-decoder, the helper process that alone decodes users' files. It
// keeps a pool of helpers, one per core, and hands each request to an idle one. A crash, a
// hang, a garbled answer or a picture beyond the limits costs one failed read: that helper is
// killed, reaped and started afresh, and the file is remembered, so that every later request
// for it fails at once instead of costing the limit again.
//
// Only the GUI thread calls it. DecodePlatform and DecodeFreeImage return the answer, as an
// in-process decode would, but while they wait the window goes on painting and answering the
// desktop; input and handlers that arrive meanwhile are held and run after the wait (see
// TApplication::TWaitScope).
class TDecoderClient
{
public:
    // helpers 0: KESTRAVA_DECODERS from the environment, otherwise one per core (at least
    // two).
    explicit TDecoderClient(QString helperPath,
                            std::chrono::milliseconds timeout = std::chrono::seconds(20),
                            int helpers = 0);
    ~TDecoderClient();
    TDecoderClient(const TDecoderClient&) = delete;
    TDecoderClient& operator=(const TDecoderClient&) = delete;

    // Starts one helper now if none runs, waiting for it without letting events run; false,
    // with the reason, when it cannot be started.
    bool Start(QString* error = nullptr);

    // QImageReader with the format of the lower-cased extension and content sniffing off.
    // With a valid fitWithin, a picture larger than that box is decoded scaled down to fit
    // it, keeping its aspect ratio (JPEG scales inside the decoder).
    // A thumbnail's drawing, when given, brings the picture at the size it is drawn in.
    TPlatformDecode DecodePlatform(const QString& path, QSize fitWithin = QSize(),
                                   const DecoderProtocol::TThumbnailDrawing& thumbnail = {});

    // DecodePlatform as a picture's loader takes it (TPicture::SetLoader): a null image,
    // with the reader's reason, when the file cannot be decoded.
    TLoadedPicture LoadPicture(const QString& path, QSize fitWithin);

    // FreeImage's format detection (content, then name), its read check, and FreeImage_Load
    // with the given flags. With a valid square, the picture comes resampled to it as a
    // thumbnail's square (see FreeImageSoon).
    TFreeImageDecode DecodeFreeImage(const QString& path, int flags, QSize square = QSize());

    // Asks an idle helper for what DecodePlatform(path, fitWithin) will want, so that the
    // answer is ready when it is asked for. Ahead requests run after every awaited one, at
    // most AheadLimit() at a time; false when that many are already ahead.
    // A group names what the requests are ahead for (a walk's thumbnails, the pane's
    // neighbours), so one can be dropped without the other.
    bool DecodeAhead(const QString& path, QSize fitWithin = QSize(),
                     TAheadGroup group = TAheadGroup::Thumbnails,
                     const DecoderProtocol::TThumbnailDrawing& thumbnail = {});
    // Whether the path's file system left an open of it unanswered past the limit, and has
    // not answered it since: every request for it fails at once meanwhile.
    bool Unanswered(const QString& path) const;
    // Forgets the requests made ahead in a group (every group: none named): those not yet
    // sent are never sent, and the answers of those running are thrown away.
    void DropAhead(std::optional<TAheadGroup> group = std::nullopt);
    int AheadLimit() const;
    // How many requests are ahead in a group (every group: none named).
    int AheadCount(std::optional<TAheadGroup> group = std::nullopt) const;
    // Where the request made ahead for exactly DecodePlatform(path, fitWithin) stands: none
    // (never asked, dropped or taken), still waiting or decoding, or answered, so that
    // DecodePlatform takes it without waiting.
    enum class TAheadState
    {
        None,
        Waiting,
        Answered
    };
    TAheadState AheadState(const QString& path, QSize fitWithin = QSize()) const;
    // The same for a request made with a thumbnail's drawing.
    TAheadState AheadState(const QString& path, QSize fitWithin,
                           const DecoderProtocol::TThumbnailDrawing& thumbnail) const;
    // DecodeAhead without its limit, for what the window is about to show (a thumbnail drawn
    // again): it still runs after every awaited request, behind what is already ahead, but
    // a walk that keeps the decoder's ahead requests full cannot hold it back.
    void DecodeSoon(const QString& path, QSize fitWithin, TAheadGroup group,
                    const DecoderProtocol::TThumbnailDrawing& thumbnail = {});

    // DecodeSoon for what DecodeFreeImage(path, flags, square) will want: FreeImage's decode
    // resampled in the helper to the square (depths below 8 as grey, 16 as 24 bits first, the
    // box filter), so that only the square crosses.
    void FreeImageSoon(const QString& path, int flags, QSize square, TAheadGroup group);
    // For a caller that must never wait (a thumbnail drawn again): where the request made
    // ahead for exactly this stands. None: not asked (or it failed before a helper saw it);
    // Waiting: its answer, or a fresh check that its file is unchanged, has not come yet
    // (asked for here); Image or Failed: DecodePlatform or DecodeFreeImage takes it without
    // waiting, now.
    enum class TReadiness
    {
        None,
        Waiting,
        Image,
        Failed
    };
    TReadiness Readiness(TDecodeKind kind, const QString& path, QSize fit, int flags = 0,
                         const DecoderProtocol::TThumbnailDrawing& thumbnail = {});
    // Forgets the request made ahead for exactly this.
    void Forget(TDecodeKind kind, const QString& path, QSize fit, int flags = 0,
                const DecoderProtocol::TThumbnailDrawing& thumbnail = {});

    // The program's own helper, with the usual request limit or the one
    // KESTRAVA_DECODE_LIMIT_MS names.
    static TDecoderClient& Shared();
    // Where the program looks for kestrava-decoder, in this order: the installed tree's
    // libexec folder, at its place relative to the running executable, then beside the
    // executable, where a build puts it. Never on PATH: the helper must be the program's own.
    static QStringList HelperPlaces();
    // The first of HelperPlaces() that exists, or the first of them when none does.
    static QString DefaultHelperPath();
    // One line on the helper's sandbox, started for the purpose: "decoder sandbox: " and
    // the layers in force, then those missing, or why it could not start.
    static QString SandboxReport(const QString& helperPath);

    // Called at the start of every DecodePlatform and DecodeFreeImage; tests count loads
    // through it.
    using Observer = std::function<void(const QString& path, TDecodeKind kind)>;
    static void SetObserver(Observer observer);

    // A helper is replaced after this many answers, and ends after this long idle (by default
    // kHelperAnswers and kHelperIdleEnd).
    void SetHelperLifetime(int answers, std::chrono::milliseconds idle);

    // The wall-clock limit of one request.
    void SetTimeout(std::chrono::milliseconds timeout);
    std::chrono::milliseconds Timeout() const;
    // The process id of the helper that took the latest request (0 once it was killed), or
    // of the first one running before any request; how many helpers were started; how many
    // requests reached a helper; how many helpers the pool holds.
    long long HelperPid() const;
    int StartCount() const;
    int RequestsSent() const;
    int PoolSize() const;
    // What the helpers' large decodes may hold together (KESTRAVA_DECODE_MEMORY_MB, or about
    // 120 MB); how many decodes asked for such memory, and the most granted at one time.
    void SetMemoryBudget(std::uint64_t bytes);
    int WorkingMemoryAsks() const;
    std::uint64_t PeakWorkingMemory() const;

private:
    QString FHelperPath;
    std::unique_ptr<TDecoderPool> FPool;
};
