#include "PaneAhead.h"

#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ListBox.h"
#include "platform/Picture.h"

#include <QEvent>
#include <QMetaObject>
#include <QTimer>
#include <QtMath>

namespace {
// How long the pane's size must stay put before it is decoded for: a dragged splitter or
// window edge passes through many sizes that are never looked at.
constexpr int kPaneSettleMs = 120;
// How often a decode for the grown pane is looked for.
constexpr int kSharpenPollMs = 15;
} // namespace

TPaneAhead::TPaneAhead(TDecoderClient& decoder, TImage* pane, TListBox* entries,
                       const quint64& selectionSerial, QObject* parent)
    : QObject(parent), FDecoder(decoder), FPane(pane), FEntries(entries),
      FSelectionSerial(selectionSerial)
{
    // The pane changes size with the window and with either splitter.
    FPane->installEventFilter(this);
    FPaneSettled = new QTimer(this);
    FPaneSettled->setSingleShot(true);
    FPaneSettled->setInterval(kPaneSettleMs);
    connect(FPaneSettled, &QTimer::timeout, this,
            [this] { TApplication::Guarded(this, [this] { PaneResized(); }); });
    FSharpenPoll = new QTimer(this);
    FSharpenPoll->setInterval(kSharpenPollMs);
    connect(FSharpenPoll, &QTimer::timeout, this,
            [this] { TApplication::Guarded(this, [this] { TakeSharperPicture(); }); });
}

bool TPaneAhead::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == FPane && event->type() == QEvent::Resize)
        FPaneSettled->start();
    return QObject::eventFilter(watched, event);
}

void TPaneAhead::Forget()
{
    FShown.reset();
    StopSharpening();
}

void TPaneAhead::Shown(int Index, const QString& Path, QSize Box, quint64 Serial)
{
    FShown = TShownPicture{Index, Path, Box, Serial, FPane->Picture().Graphic().Image().cacheKey()};
    // Once the window is idle, the entries on either side are decoded for the pane, so
    // that an arrow key shows them at once.
    QMetaObject::invokeMethod(
        this,
        [this, Index, Serial] {
            TApplication::Guarded(this,
                                  [this, Index, Serial] { DecodeNeighboursAhead(Index, Serial); });
        },
        Qt::QueuedConnection);
}

QSize TPaneAhead::DecodeBox() const
{
    const qreal Ratio = FPane->devicePixelRatioF();
    return QSize(qCeil(FPane->ClientWidth() * Ratio), qCeil(FPane->ClientHeight() * Ratio));
}

void TPaneAhead::DecodeNeighboursAhead(int Index, quint64 Serial)
{
    // A newer display or a clearing has its own neighbours, or none.
    if (Serial != FSelectionSerial)
        return;
    TDecoderClient& Client = FDecoder;
    Client.DropAhead(TAheadGroup::Neighbours);
    FNeighboursBox = DecodeBox();
    for (const int Neighbour : {Index + 1, Index - 1}) {
        if (Neighbour >= 0 && Neighbour < FEntries->Count())
            Client.DecodeAhead(FEntries->Item(Neighbour), FNeighboursBox, TAheadGroup::Neighbours);
    }
}

// True while the pane holds the pixels the display gave it for an entry: not the wait
// notice, not the fallback picture, and nothing drawn over them.
bool TPaneAhead::PaneShowsDecodedPicture() const
{
    return FShown && FShown->Serial == FSelectionSerial && !FPane->Picture().Empty() &&
           FPane->Picture().Graphic().Image().cacheKey() == FShown->PixelsKey;
}

// Whether the pane, at its present size, draws its picture with more device pixels than the
// picture holds.
bool TPaneAhead::PaneWantsMoreDetail() const
{
    const TPicture& Picture = FPane->Picture();
    const QSize Full(Picture.Width(), Picture.Height());
    const QSize Held = Picture.Graphic().Image().size();
    if (Held == Full)
        return false;
    const QRect Drawn = PaneDrawRect(Full, QSize(FPane->ClientWidth(), FPane->ClientHeight()),
                                     FPane->Center(), FPane->Stretch(), FPane->Proportional());
    const qreal Ratio = FPane->devicePixelRatioF();
    const QSize Wanted =
        QSize(qRound(Drawn.width() * Ratio), qRound(Drawn.height() * Ratio)).boundedTo(Full);
    return Held.width() < Wanted.width() || Held.height() < Wanted.height();
}

// The pane has kept its new size for a moment. The neighbours decoded for the old one no
// longer fit it; the shown picture, when the pane now draws it larger than it was decoded,
// is decoded again in the background and swapped in when ready, the pane drawing what it has,
// scaled, until then. Nothing the display made known (the scale, the path, the lists)
// changes: this only sharpens the pixels.
void TPaneAhead::PaneResized()
{
    TDecoderClient& Client = FDecoder;
    const QSize Box = DecodeBox();
    const bool NeighboursStale = Box != FNeighboursBox;
    if (NeighboursStale)
        Client.DropAhead(TAheadGroup::Neighbours);
    if (!PaneShowsDecodedPicture()) {
        FNeighboursBox = QSize();
        return;
    }
    if (PaneWantsMoreDetail() && Box != FSharpenBox) {
        StopSharpening();
        if (Client.DecodeAhead(FShown->Path, Box, TAheadGroup::Shown)) {
            FSharpenBox = Box;
            FSharpenPoll->start();
        } else {
            // As much as may be ahead is: ask again once some of it has been taken.
            FPaneSettled->start();
        }
    }
    // Asked after the shown picture, so that it reaches a helper first.
    if (NeighboursStale)
        DecodeNeighboursAhead(FShown->Index, FShown->Serial);
}

void TPaneAhead::TakeSharperPicture()
{
    if (!PaneShowsDecodedPicture()) {
        StopSharpening();
        return;
    }
    const QString Path = FShown->Path;
    const QSize Box = FSharpenBox;
    switch (FDecoder.AheadState(Path, Box)) {
    case TDecoderClient::TAheadState::Waiting:
        return;
    case TDecoderClient::TAheadState::None:
        StopSharpening();
        return;
    case TDecoderClient::TAheadState::Answered:
        break;
    }
    FSharpenPoll->stop();
    FSharpenBox = QSize();
    TPicture Holder;
    try {
        Holder.LoadFromFile(Path, Box);
    } catch (...) {
        // The pane keeps the picture it has; the next display of the entry reports the file.
        return;
    }
    // A file rewritten since it was shown is another picture, even at the same size: it waits
    // for a display of its own, which names it and gives its scale.
    const std::optional<TFileIdentity>& Shown = FPane->Picture().Source();
    if (!PaneShowsDecodedPicture() || !Shown || Holder.Source() != Shown ||
        Holder.Width() != FPane->Picture().Width() || Holder.Height() != FPane->Picture().Height())
        return;
    FPane->Picture().Assign(Holder);
    FShown->Box = Box;
    FShown->PixelsKey = FPane->Picture().Graphic().Image().cacheKey();
}

void TPaneAhead::StopSharpening()
{
    if (FSharpenPoll)
        FSharpenPoll->stop();
    if (FSharpenBox.isValid())
        FDecoder.DropAhead(TAheadGroup::Shown);
    FSharpenBox = QSize();
}
