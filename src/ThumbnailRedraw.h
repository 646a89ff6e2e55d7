#pragma once

#include <QObject>
#include <QSet>
#include <QString>
#include <QTimer>

#include <deque>
#include <functional>
#include <vector>

enum class TThumbnailRoad;
class TDecoderClient;
class TImageList;
struct TThumbnailOptions;

// How many bytes of thumbnails' pixels the strip keeps: KESTRAVA_THUMBNAIL_BUDGET_MB
// (megabytes, fractions allowed, for tests and diagnosis) or 128 MiB.
qint64 ThumbnailBudget();

// Brings back the thumbnails whose pixels the strip's image list let go, when the strip
// draws them: each is drawn again by RenderThumbnail, as the walk drew it, from the same
// requests to the decoder (so from the desktop's cache or the embedded preview where the walk
// took it from there), asked for ahead so that the window never waits for a decode. Until it
// comes, the strip shows the empty frame. A file that failed a helper, or ran out of time,
// fails at once from then on (the decoder remembers it), so scrolling past it again costs
// nothing more.
class TThumbnailRedraw : public QObject
{
public:
    // pathOf answers the file of image i (empty when there is none).
    // The thumbnails are asked of decoder and drawn as options say, as the walk's are.
    TThumbnailRedraw(TDecoderClient& decoder, const TThumbnailOptions& options, TImageList* images,
                     std::function<QString(int)> pathOf, QObject* parent = nullptr);

    // Forgets everything wanted and asked; called when the list is emptied.
    void Drop();
    // How many thumbnails are wanted or asked for and not yet back.
    int Pending() const { return int(FWanted.size() + FAsked.size()); }

private:
    struct TAsked
    {
        int index;
        QString path;
        TThumbnailRoad road;
    };

    void Want(int index);
    void Tick();
    void Run();
    void MakePlaceholder();

    TDecoderClient& FDecoder;
    const TThumbnailOptions& FOptions;
    TImageList* FImages;
    std::function<QString(int)> FPathOf;
    // The newest wish last; only the latest are kept, those the strip showed last.
    std::deque<int> FWanted;
    QSet<int> FWantedSet;
    std::vector<TAsked> FAsked;
    QTimer FPoll;
    quint64 FGeneration = 0;
    bool FRunning = false;
};
