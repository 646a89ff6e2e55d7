#pragma once

#include "FreeBitmap.h"
#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/DirSearch.h"
#include "platform/Image.h"
#include "platform/IoThreads.h"

#include <QSet>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>
#include <vector>

// What a walk knows of one folder from its listing: the listing for the two passes, and in
// the passes' order the pictures of its file pass and the folders its subfolder pass enters.
struct TWalkListing
{
    TFolderListing Listing;
    QStringList Pictures;
    QStringList Subfolders;
    QSet<QString> SubfolderSet;
};
using TWalkListingPtr = std::shared_ptr<const TWalkListing>;

// The listing as the walk's passes read it.
TWalkListingPtr MakeWalkListing(TFolderListing Listing);

// Keeps the I/O threads and the helpers busy with what a walk comes to next: the listings of
// the folders it will enter, and the thumbnails of the pictures it will append, from the one
// in hand on and across the ends of its passes and folders, as far as the listings that
// have come tell and as much as the decoder takes ahead. The walk still lists each folder
// and takes each thumbnail in its turn; what is asked ahead only makes it ready. Every
// folder is listed once, and the listing serves both of its passes.
class TWalkAhead
{
public:
    // Asks Decoder ahead, as Options let it.
    TWalkAhead(TDecoderClient& Decoder, const TThumbnailOptions& Options)
        : FDecoder(Decoder), FOptions(Options)
    {
    }
    ~TWalkAhead() { DropListings(); }

    // The folder's listing as it is when its passes begin: the one asked ahead when the folder
    // has not changed since (one look at the folder tells), otherwise one made now. The
    // walk's waits end when it is told to stop; a listing that has not come is an empty
    // folder, and a look that has not come lets the listing asked ahead serve.
    TWalkListingPtr TakeListing(const QString& Base, const bool& StopRequested)
    {
        const TApplication::TWaitBreak Break(StopRequested);
        const auto Ahead = FListings.find(Base);
        if (Ahead == FListings.end())
            return Listed(AskListing(Base, true));
        TWalkListingPtr Ready = Ahead->second.Ready;
        const auto Call = Ahead->second.Call;
        FListings.erase(Ahead);
        if (!Ready) {
            // One its file system refused, having too many calls stalled, is asked again now
            // that the walk waits for it.
            if (Call->Answered() && Call->Unanswered())
                return Listed(AskListing(Base, true));
            if (!Await(Call))
                return MakeWalkListing({});
            Ready = MakeWalkListing(std::move(Call->Result()));
        }
        QByteArray Folder = FolderOfPattern(Base + QStringLiteral("*"));
        if (Folder.size() > 1 && Folder.endsWith('/'))
            Folder.chop(1);
        const std::optional<std::optional<TFolderStamp>> Now =
            WaitForCall<std::optional<TFolderStamp>>(Folder,
                                                     [Folder] { return StampFolder(Folder); });
        if (!Now || *Now == Ready->Listing.Stamp)
            return Ready;
        return Listed(AskListing(Base, true));
    }

    // A folder's passes begin (Recursive: it has a subfolder pass) and end.
    void Enter(const QString& Base, TWalkListingPtr Listing, bool Recursive)
    {
        if (FFrames.empty())
            Measure();
        FFrames.push_back({Base, std::move(Listing), Recursive, TPhase::Before, nullptr});
        if (Recursive && FOptions.Ahead)
            ListAhead(FFrames.back().Base, *FFrames.back().Listing);
    }
    void Leave()
    {
        FFrames.pop_back();
        // The walk is over: nothing stays asked for it.
        if (FFrames.empty())
            Drop();
    }
    // The search of the pass in hand, whose position tells where the walk is; nullptr when
    // the pass is over.
    void InFiles(const TDirSearch* Files)
    {
        FFrames.back().Phase = Files ? TPhase::Files : TPhase::Between;
        FFrames.back().Search = Files;
    }
    void InSubfolders(const TDirSearch* Dirs)
    {
        FFrames.back().Phase = Dirs ? TPhase::Subfolders : TPhase::Done;
        FFrames.back().Search = Dirs;
    }

    void Advance(int Edge)
    {
        if (!FOptions.Ahead)
            return;
        FEdge = Edge;
        TIoThreads::Shared().Collect();
        // Asked in runs of one per helper, once as many have been taken: a run's files are
        // opened together, and the walk looks over what it asked only once per run.
        const TDecoderClient& Client = FDecoder;
        if (Client.AheadCount() > Client.AheadLimit() - Client.PoolSize())
            return;
        for (std::size_t k = FFrames.size(); k-- > 0;) {
            const TFrame& Frame = FFrames[k];
            const TDirSearch* Search = Frame.Search;
            switch (Frame.Phase) {
            case TPhase::Before:
                for (const QString& Name : Frame.Listing->Pictures) {
                    if (!AskThumbnail(Frame.Base + Name))
                        return;
                }
                break;
            case TPhase::Files:
                for (std::size_t At = Search->Position(); At < Search->Count(); ++At) {
                    const QString& Name = Search->NameAt(At);
                    if (IsPictureName(Name) && !AskThumbnail(Frame.Base + Name))
                        return;
                }
                break;
            default:
                break;
            }
            if (!Frame.Recursive || Frame.Phase == TPhase::Done)
                continue;
            if (Frame.Phase == TPhase::Subfolders) {
                // The folders entered after the one in hand, which the frame above stands for.
                for (std::size_t At = Search->Position() + 1; At < Search->Count(); ++At) {
                    const QString& Name = Search->NameAt(At);
                    if (Frame.Listing->SubfolderSet.contains(Name) &&
                        !AskFolder(BasePath(Frame.Base + Name)))
                        return;
                }
                continue;
            }
            for (const QString& Name : Frame.Listing->Subfolders) {
                if (!AskFolder(BasePath(Frame.Base + Name)))
                    return;
            }
        }
    }

    // Forgets everything asked ahead: listings not yet made are never made, those on their
    // way are thrown away with what they hold, and no thumbnail stays asked.
    void Drop()
    {
        DropListings();
        FAsked.clear();
        FDecoder.DropAhead(TAheadGroup::Thumbnails);
    }
    void DropThumbnails()
    {
        FAsked.clear();
        FDecoder.DropAhead(TAheadGroup::Thumbnails);
    }

private:
    enum class TPhase
    {
        Before,
        Files,
        Between,
        Subfolders,
        Done
    };
    struct TFrame
    {
        QString Base;
        TWalkListingPtr Listing;
        bool Recursive;
        TPhase Phase;
        const TDirSearch* Search;
    };
    struct TListingAhead
    {
        std::shared_ptr<TIoFunction<TFolderListing>> Call;
        TWalkListingPtr Ready;
    };
    // Listings asked ahead and not yet taken, at most.
    static constexpr std::size_t kListingsAhead = 16;

    static bool Await(const std::shared_ptr<TIoFunction<TFolderListing>>& Call)
    {
        if (TIoThreads::Shared().Await(Call))
            return true;
        TIoThreads::Shared().Drop(Call);
        return false;
    }
    static TWalkListingPtr Listed(const std::shared_ptr<TIoFunction<TFolderListing>>& Call)
    {
        if (!Await(Call))
            return MakeWalkListing({});
        return MakeWalkListing(std::move(Call->Result()));
    }

    // Awaited: the walk waits for it now.
    static std::shared_ptr<TIoFunction<TFolderListing>> AskListing(const QString& Base,
                                                                   bool Awaited = false)
    {
        const QByteArray Folder = FolderOfPattern(Base + QStringLiteral("*"));
        return TIoThreads::Shared().Call<TFolderListing>(
            Folder, [Folder] { return ListFolder(Folder); }, Awaited);
    }

    void ListAhead(const QString& Base, const TWalkListing& Listing)
    {
        for (const QString& Name : Listing.Subfolders) {
            if (FListings.size() >= kListingsAhead)
                return;
            const QString Sub = BasePath(Base + Name);
            if (!FListings.count(Sub))
                FListings[Sub] = {AskListing(Sub), nullptr};
        }
    }

    // The pictures of a folder the walk will enter and of every folder below it, in the
    // walk's order; false where the order cannot go on yet (a listing still to come) or the
    // decoder takes no more.
    bool AskFolder(const QString& Base)
    {
        auto Ahead = FListings.find(Base);
        if (Ahead == FListings.end()) {
            if (FListings.size() >= kListingsAhead)
                return false;
            Ahead = FListings.emplace(Base, TListingAhead{AskListing(Base), nullptr}).first;
        }
        TListingAhead& Entry = Ahead->second;
        if (!Entry.Ready) {
            if (!Entry.Call->Answered() || Entry.Call->Unanswered())
                return false;
            Entry.Ready = MakeWalkListing(std::move(Entry.Call->Result()));
            ListAhead(Base, *Entry.Ready);
        }
        const TWalkListingPtr Listing = Entry.Ready;
        for (const QString& Name : Listing->Pictures) {
            if (!AskThumbnail(Base + Name))
                return false;
        }
        for (const QString& Name : Listing->Subfolders) {
            if (!AskFolder(BasePath(Base + Name)))
                return false;
        }
        return true;
    }

    bool AskThumbnail(const QString& Path)
    {
        if (FAsked.contains(Path))
            return true;
        if (!RenderThumbnailAhead(FDecoder, Path, FEdge, FRatio, FClientWidth, FClientHeight,
                                  FOptions))
            return false;
        FAsked.insert(Path);
        return true;
    }

    // The holder that AddThumbnail draws on.
    void Measure()
    {
        const TImage Like;
        FRatio = Like.devicePixelRatioF();
        FClientWidth = Like.ClientWidth();
        FClientHeight = Like.ClientHeight();
    }

    void DropListings()
    {
        for (auto& [Base, Entry] : FListings)
            TIoThreads::Shared().Drop(Entry.Call);
        FListings.clear();
    }

    std::vector<TFrame> FFrames;
    std::map<QString, TListingAhead> FListings;
    QSet<QString> FAsked;
    TDecoderClient& FDecoder;
    const TThumbnailOptions& FOptions;
    int FEdge = 0;
    qreal FRatio = 1;
    int FClientWidth = 0;
    int FClientHeight = 0;
};
