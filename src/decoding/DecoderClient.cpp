/*
 * Serves decoding through a pool of helper processes that it builds from the helper path, the
 * request timeout and a pool size, and forwards most calls to that pool. DecodePlatform and
 * DecodeFreeImage first take a matching job that was already asked for ahead, otherwise submit a
 * new one, then wait for it and turn the job's answer into a result. DecodeAhead, DecodeSoon and
 * FreeImageSoon submit jobs marked as ahead and tag each with a group, which DropAhead and
 * AheadCount then use. An invalid or empty box always becomes a null QSize before it reaches the
 * pool, so a job and a later lookup for it carry the same box. Shared holds one client for the
 * whole program and shuts its pool down before the application object goes.
 */
#include "decoding/DecoderClient.h"

#include "decoding/DecoderPool.h"
#include "platform/IoThreads.h"
#include "system/FileNames.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <FreeImage.h>

#include <algorithm>
#include <cstdlib>

using namespace DecoderProtocol;

namespace {

// One observer for every client: SetObserver replaces it, and DecodePlatform and DecodeFreeImage
// call it first with the path and the kind, even for an empty path.
TDecoderClient::Observer observer;

int DefaultPoolSize()
{
    // Only values from 1 up are used, capped at 64: "200" gives 64, while "0", a negative value or
    // text that atoi reads as 0 falls through.
    if (const char* value = std::getenv("KESTRAVA_DECODERS")) {
        const int n = std::atoi(value);
        if (n >= 1)
            return std::min(n, 64);
    }
    // At least two helpers, even where Qt reports a single core.
    return std::max(2, QThread::idealThreadCount());
}

// KESTRAVA_DECODE_LIMIT_MS shortens (or lengthens) the limit of one request, for tests that
// wait on a hanging file and for diagnosing slow files; anything but a positive number of
// milliseconds leaves the usual limit.
std::chrono::milliseconds RequestLimit()
{
    return TIoThreads::LimitFromEnvironment();
}

// What FreeImage says of a file that never reached it: nothing readable when even its name
// gives no format (as FreeImage itself would answer), otherwise a failed read.
TFreeImageLoad FreeImageRefusal(const QString& path)
{
    // An empty name gets the same answer as an unknown format, without asking FreeImage.
    if (path.isEmpty())
        return TFreeImageLoad::NoReadableFormat;
    // Judged by the name alone, with no file opened: "a.xyz" gives NoReadableFormat, while "a.png"
    // with a reading plugin gives ReadFailed.
    const FREE_IMAGE_FORMAT byName = FreeImage_GetFIFFromFilename(BytesFromName(path).constData());
    return byName == FIF_UNKNOWN || !FreeImage_FIFSupportsReading(byName)
               ? TFreeImageLoad::NoReadableFormat
               : TFreeImageLoad::ReadFailed;
}

} // namespace

// A helper count of zero or less takes DefaultPoolSize.
TDecoderClient::TDecoderClient(QString helperPath, std::chrono::milliseconds timeout, int helpers)
    : FHelperPath(helperPath),
      FPool(std::make_unique<TDecoderPool>(std::move(helperPath), timeout,
                                           helpers > 0 ? helpers : DefaultPoolSize()))
{
}

TDecoderClient::~TDecoderClient() = default;

bool TDecoderClient::Start(QString* error)
{
    if (FPool->StartOne(error))
        return true;
    // The program's own helper found nowhere: one place alone would tell half the story.
    const QStringList places = HelperPlaces();
    // StartOne's own error stays unless the configured path is one of the default places and none
    // of those places exists.
    if (error && places.contains(FHelperPath) &&
        std::none_of(places.cbegin(), places.cend(),
                     [](const QString& place) { return QFileInfo::exists(place); }))
        *error = QStringLiteral("kestrava-decoder was not found. Kestrava looked for it in:\n%1")
                     .arg(places.join(QLatin1Char('\n')));
    return false;
}

TPlatformDecode TDecoderClient::DecodePlatform(const QString& path, QSize fitWithin,
                                               const TThumbnailDrawing& thumbnail)
{
    if (observer)
        observer(path, TDecodeKind::Platform);
    TPlatformDecode result;
    if (path.isEmpty()) {
        result.error = QStringLiteral("No file name");
        return result;
    }
    if (!fitWithin.isValid() || fitWithin.isEmpty())
        fitWithin = QSize();
    // An ahead job counts only if its kind, path, box, flags and thumbnail drawing all match;
    // otherwise a job is submitted that is not marked ahead.
    TDecodeJobPtr job = FPool->TakeAhead(TKind::Platform, path, fitWithin, 0, thumbnail);
    if (!job)
        job = FPool->Submit(TKind::Platform, path, fitWithin, 0, false, thumbnail);
    FPool->Await(job);
    // Any status other than Image fails, but a helper that answered still passes on the full size
    // it found.
    if (!job->answered || job->status != TStatus::Image) {
        result.error =
            job->error.isEmpty() ? QStringLiteral("Unable to read image data") : job->error;
        if (job->answered)
            result.size = job->fullSize;
        return result;
    }
    // Only full pictures, drawn with no thumbnail edge, are passed to KeepShown.
    if (thumbnail.edge <= 0)
        FPool->KeepShown(*job);
    result.ok = true;
    result.source = job->identity;
    result.thumbSource = job->source;
    result.image = std::move(job->image);
    // When the helper gave no full size, the decoded image's own size stands in for it.
    result.size = job->fullSize.isValid() ? job->fullSize : result.image.size();
    return result;
}

TLoadedPicture TDecoderClient::LoadPicture(const QString& path, QSize fitWithin)
{
    TPlatformDecode decoded = DecodePlatform(path, fitWithin);
    // A failure keeps its error, size and source, only the image is null.
    if (!decoded.ok)
        return {QImage(), decoded.error, decoded.size, decoded.source};
    return {std::move(decoded.image), decoded.error, decoded.size, decoded.source};
}

TFreeImageDecode TDecoderClient::DecodeFreeImage(const QString& path, int flags, QSize square)
{
    if (observer)
        observer(path, TDecodeKind::FreeImage);
    TFreeImageDecode result;
    if (path.isEmpty()) {
        result.status = TFreeImageLoad::NoReadableFormat;
        return result;
    }
    if (!square.isValid() || square.isEmpty())
        square = QSize();
    TDecodeJobPtr job = FPool->TakeAhead(TKind::FreeImage, path, square, flags);
    if (!job)
        job = FPool->Submit(TKind::FreeImage, path, square, flags, false);
    FPool->Await(job);
    // A request that was sent but never answered, or a file refused as special, counts as a failed
    // read; a file that never got that far is judged by its name.
    if (!job->answered) {
        // A file that could not even be opened; a special file is no picture of any format.
        result.status = job->sent || job->error == QStringLiteral("Not a regular file")
                            ? TFreeImageLoad::ReadFailed
                            : FreeImageRefusal(path);
        return result;
    }
    switch (job->status) {
    case TStatus::NoReadableFormat:
        result.status = TFreeImageLoad::NoReadableFormat;
        break;
    case TStatus::Image:
        result.status = TFreeImageLoad::Loaded;
        result.dib = std::move(job->dib);
        break;
    // Every status other than Image or NoReadableFormat reads as a failed load.
    default:
        result.status = TFreeImageLoad::ReadFailed;
        break;
    }
    return result;
}

bool TDecoderClient::DecodeAhead(const QString& path, QSize fitWithin, TAheadGroup group,
                                 const TThumbnailDrawing& thumbnail)
{
    // The ahead limit applies here only; DecodeSoon submits whatever the count.
    if (path.isEmpty() || FPool->AheadCount() >= FPool->AheadLimit())
        return false;
    if (!fitWithin.isValid() || fitWithin.isEmpty())
        fitWithin = QSize();
    // The group is set on the job that Submit returns, after it is queued.
    FPool->Submit(TKind::Platform, path, fitWithin, 0, true, thumbnail)->group = group;
    return true;
}

bool TDecoderClient::Unanswered(const QString& path) const
{
    return FPool->Unanswered(path);
}

void TDecoderClient::DropAhead(std::optional<TAheadGroup> group)
{
    FPool->DropAhead(group);
}

int TDecoderClient::AheadLimit() const
{
    return FPool->AheadLimit();
}

int TDecoderClient::AheadCount(std::optional<TAheadGroup> group) const
{
    return FPool->AheadCount(group);
}

TDecoderClient::TAheadState TDecoderClient::AheadState(const QString& path, QSize fitWithin) const
{
    if (!fitWithin.isValid() || fitWithin.isEmpty())
        fitWithin = QSize();
    // Unlike the overload below, the lookup here is made without a thumbnail drawing.
    const TDecodeJob* job = FPool->FindAhead(TKind::Platform, path, fitWithin, 0);
    if (!job)
        return TAheadState::None;
    // Every state other than Done, queued or sent alike, counts as waiting.
    return job->state == TDecodeJob::TState::Done ? TAheadState::Answered : TAheadState::Waiting;
}

TDecoderClient::TAheadState TDecoderClient::AheadState(const QString& path, QSize fitWithin,
                                                       const TThumbnailDrawing& thumbnail) const
{
    if (!fitWithin.isValid() || fitWithin.isEmpty())
        fitWithin = QSize();
    const TDecodeJob* job = FPool->FindAhead(TKind::Platform, path, fitWithin, 0, thumbnail);
    if (!job)
        return TAheadState::None;
    return job->state == TDecodeJob::TState::Done ? TAheadState::Answered : TAheadState::Waiting;
}

void TDecoderClient::DecodeSoon(const QString& path, QSize fitWithin, TAheadGroup group,
                                const TThumbnailDrawing& thumbnail)
{
    if (path.isEmpty())
        return;
    if (!fitWithin.isValid() || fitWithin.isEmpty())
        fitWithin = QSize();
    FPool->Submit(TKind::Platform, path, fitWithin, 0, true, thumbnail)->group = group;
}

void TDecoderClient::FreeImageSoon(const QString& path, int flags, QSize square, TAheadGroup group)
{
    // Unlike DecodeFreeImage, which turns an empty square into a null size, an empty square here
    // asks for nothing at all.
    if (path.isEmpty() || !square.isValid() || square.isEmpty())
        return;
    FPool->Submit(TKind::FreeImage, path, square, flags, true)->group = group;
}

namespace {
QSize NoEmptyBox(QSize box)
{
    return box.isValid() && !box.isEmpty() ? box : QSize();
}
TKind KindOf(TDecodeKind kind)
{
    // Every kind other than FreeImage is a platform decode.
    return kind == TDecodeKind::FreeImage ? TKind::FreeImage : TKind::Platform;
}
} // namespace

TDecoderClient::TReadiness TDecoderClient::Readiness(TDecodeKind kind, const QString& path,
                                                     QSize fit, int flags,
                                                     const TThumbnailDrawing& thumbnail)
{
    return FPool->Readiness(KindOf(kind), path, NoEmptyBox(fit), flags, thumbnail);
}

void TDecoderClient::Forget(TDecodeKind kind, const QString& path, QSize fit, int flags,
                            const TThumbnailDrawing& thumbnail)
{
    FPool->Forget(KindOf(kind), path, NoEmptyBox(fit), flags, thumbnail);
}

TDecoderClient& TDecoderClient::Shared()
{
    // Built once, on the first call, and kept until the program ends.
    static TDecoderClient client(DefaultHelperPath(), RequestLimit());
    // The lambda runs only once, so the post routine is added just once, however often Shared is
    // called.
    static const bool registered = [] {
        // The shared client outlives the application object; its notifiers and timers must
        // not.
        qAddPostRoutine([] { client.FPool->Shutdown(); });
        return true;
    }();
    (void)registered;
    return client;
}

QStringList TDecoderClient::HelperPlaces()
{
    const QDir here(QCoreApplication::applicationDirPath());
    // The installed place is cleaned, since the helper directory is relative to the program's; if
    // both places turn out the same, removeDuplicates keeps one.
    QStringList places{
        QDir::cleanPath(here.filePath(QStringLiteral(KESTRAVA_HELPER_DIR "/kestrava-decoder"))),
        here.filePath(QStringLiteral("kestrava-decoder"))};
    places.removeDuplicates();
    return places;
}

QString TDecoderClient::DefaultHelperPath()
{
    // The installed place comes first, so that a helper an older install left beside the
    // program never answers for the one installed with it.
    const QStringList places = HelperPlaces();
    for (const QString& place : places)
        if (QFileInfo::exists(place))
            return place;
    // With neither place present the installed one is returned, so a later error names where the
    // helper belongs.
    return places.first();
}

void TDecoderClient::SetObserver(Observer o)
{
    observer = std::move(o);
}

void TDecoderClient::SetHelperLifetime(int answers, std::chrono::milliseconds idle)
{
    FPool->SetHelperLifetime(answers, idle);
}

void TDecoderClient::SetTimeout(std::chrono::milliseconds timeout)
{
    FPool->SetTimeout(timeout);
}

std::chrono::milliseconds TDecoderClient::Timeout() const
{
    return FPool->Timeout();
}

long long TDecoderClient::HelperPid() const
{
    return FPool->HelperPid();
}

int TDecoderClient::StartCount() const
{
    return FPool->StartCount();
}

int TDecoderClient::RequestsSent() const
{
    return FPool->RequestsSent();
}

int TDecoderClient::PoolSize() const
{
    return FPool->Size();
}

void TDecoderClient::SetMemoryBudget(std::uint64_t bytes)
{
    FPool->SetMemoryBudget(bytes);
}

int TDecoderClient::WorkingMemoryAsks() const
{
    return FPool->WorkingMemoryAsks();
}

std::uint64_t TDecoderClient::PeakWorkingMemory() const
{
    return FPool->PeakWorkingMemory();
}

QString TDecoderClient::SandboxReport(const QString& helperPath)
{
    TDecoderChannel channel(helperPath);
    // Nothing goes to standard error here; the missing layers go into the returned line instead.
    channel.SetReportsMissingLayers(false);
    QString error;
    // The throwaway channel stops its helper when it goes out of scope at return.
    if (!channel.Start(std::chrono::seconds(20), &error))
        return QStringLiteral("decoder sandbox: none (%1)\n").arg(error);
    const QStringList missing = MissingSandboxLayers(channel.Layers());
    // Layers "namespaces, Landlock, seccomp" give "decoder sandbox: namespaces, Landlock, seccomp
    // (without tasks, memory)", and with namespaces missing the leak is appended after a colon.
    QString line = QStringLiteral("decoder sandbox: %1").arg(channel.Layers());
    if (!missing.isEmpty())
        line += QStringLiteral(" (without %1)").arg(missing.join(QStringLiteral(", ")));
    const QString leaks = SandboxLeaks(missing);
    if (!leaks.isEmpty())
        line += QStringLiteral(": ") + leaks;
    return line + '\n';
}
