#include "ThumbnailRedraw.h"

#include "FreeBitmap.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ImageList.h"

#include <QScopeGuard>

#include <algorithm>
#include <utility>

namespace {
// A strip shows a few hundred thumbnails at most; wishes beyond these are for thumbnails
// scrolled past, which ask again if they are drawn again.
constexpr std::size_t kWantedAtMost = 512;
// Requests out at once: enough to keep every helper busy, few enough that a thumbnail
// scrolled into view is not queued behind a screenful scrolled past.
constexpr std::size_t kAskedAtMost = 32;
constexpr int kPollMs = 4;
constexpr int kSlowPollMs = 100;
} // namespace

qint64 ThumbnailBudget()
{
    constexpr qint64 kMiB = qint64(1) << 20;
    bool ok = false;
    const double mb = qgetenv("KESTRAVA_THUMBNAIL_BUDGET_MB").trimmed().toDouble(&ok);
    if (!ok || !(mb > 0))
        return 128 * kMiB;
    return qint64(std::min(mb, 1024.0 * 1024.0) * double(kMiB));
}

TThumbnailRedraw::TThumbnailRedraw(TDecoderClient& decoder, const TThumbnailOptions& options,
                                   TImageList* images, std::function<QString(int)> pathOf,
                                   QObject* parent)
    : QObject(parent), FDecoder(decoder), FOptions(options), FImages(images),
      FPathOf(std::move(pathOf))
{
    FPoll.setInterval(kPollMs);
    connect(&FPoll, &QTimer::timeout, this, &TThumbnailRedraw::Tick);
    connect(FImages, &TImageList::ImageWanted, this, &TThumbnailRedraw::Want);
    connect(FImages, &TImageList::Changed, this, [this] {
        // An empty list was cleared or took a new size: nothing asked for the old one may
        // reach the new one, and the placeholder takes the new size.
        if (FImages->Count() == 0) {
            Drop();
            MakePlaceholder();
        }
    });
    MakePlaceholder();
}

void TThumbnailRedraw::MakePlaceholder()
{
    TImage Holder;
    RenderEmptyThumbnail(&Holder, FImages->Width());
    FImages->SetPlaceholder(Holder.Picture().Graphic());
}

void TThumbnailRedraw::Drop()
{
    ++FGeneration;
    FWanted.clear();
    FWantedSet.clear();
    if (!FAsked.empty())
        FDecoder.DropAhead(TAheadGroup::Redrawn);
    FAsked.clear();
    FPoll.stop();
}

void TThumbnailRedraw::Want(int index)
{
    // Raised while the strip paints: only noted here, drawn in a turn of its own.
    if (FWantedSet.contains(index) ||
        std::any_of(FAsked.begin(), FAsked.end(),
                    [&](const TAsked& a) { return a.index == index; }))
        return;
    FWanted.push_back(index);
    FWantedSet.insert(index);
    if (FWanted.size() > kWantedAtMost) {
        FWantedSet.remove(FWanted.front());
        FWanted.pop_front();
    }
    if (!FPoll.isActive() || FPoll.interval() != kPollMs)
        FPoll.start(kPollMs);
}

void TThumbnailRedraw::Tick()
{
    // Inside a wait for a decode nothing of ours runs; the next tick after it does.
    if (TApplication::Waiting() || FRunning)
        return;
    TApplication::Guarded(this, [this] { Run(); });
}

void TThumbnailRedraw::Run()
{
    FRunning = true;
    const auto Done = qScopeGuard([this] { FRunning = false; });
    const quint64 Generation = FGeneration;
    const int Edge = FImages->Width();
    // The holder AddThumbnail draws on, whose ratio and client size the requests carry.
    const TImage Like;
    const qreal Ratio = Like.devicePixelRatioF();
    const int ClientWidth = Like.ClientWidth();
    const int ClientHeight = Like.ClientHeight();

    bool Moved = false;
    for (std::size_t i = 0; i < FAsked.size();) {
        TAsked& Asked = FAsked[i];
        // Nothing here waits: a thumbnail is drawn only from answers that have come, and
        // looked at again on a later tick until they have.
        if (!RenderThumbnailAgainReady(FDecoder, Asked.path, Edge, Ratio, ClientWidth, ClientHeight,
                                       FOptions, Asked.road)) {
            ++i;
            continue;
        }
        Moved = true;
        const TAsked Ready = Asked;
        FAsked.erase(FAsked.begin() + std::ptrdiff_t(i));
        if (FPathOf(Ready.index) != Ready.path)
            continue;
        TImage Thumbnail;
        // The walk reported a FreeImage error of the file already: drawn again, it shows no
        // second message box.
        TThumbnailOptions Quiet = FOptions;
        Quiet.ReportErrors = false;
        RenderThumbnailAgain(FDecoder, &Thumbnail, Ready.path, Edge, Quiet, Ready.road);
        if (Generation != FGeneration)
            return;
        FImages->Restore(Ready.index, Thumbnail.Picture().Graphic());
    }

    while (FAsked.size() < kAskedAtMost && !FWanted.empty()) {
        // The thumbnail drawn last first: it is the one on screen now.
        const int Index = FWanted.back();
        FWanted.pop_back();
        FWantedSet.remove(Index);
        if (FImages->Held(Index))
            continue;
        const QString Path = FPathOf(Index);
        if (Path.isEmpty())
            continue;
        RenderThumbnailSoon(FDecoder, Path, Edge, Ratio, ClientWidth, ClientHeight,
                            TAheadGroup::Redrawn, FOptions);
        FAsked.push_back({Index, Path, TThumbnailRoad::Platform});
        Moved = true;
    }
    if (FAsked.empty() && FWanted.empty())
        FPoll.stop();
    else if (!Moved && FPoll.interval() < kSlowPollMs)
        // Only files that stall are left (a sleeping disk, a hanging decode): look less often.
        FPoll.setInterval(std::min(kSlowPollMs, FPoll.interval() * 2));
    else if (Moved && FPoll.interval() != kPollMs)
        FPoll.setInterval(kPollMs);
}
