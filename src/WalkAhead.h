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

    // The folder's listing, asked ahead or now; the walk's wait for it ends when it is told
    // to stop, and a listing that has not come is an empty folder.
    TWalkListingPtr TakeListing(const QString& Base, const bool& StopRequested)
    {
        std::shared_ptr<TIoFunction<TFolderListing>> Call;
        const auto Ahead = FListings.find(Base);
        if (Ahead != FListings.end()) {
            TWalkListingPtr Ready = Ahead->second.Ready;
            Call = Ahead->second.Call;
            FListings.erase(Ahead);
            if (Ready)
                return Ready;
        } else {
            Call = AskListing(Base);
        }
        const TApplication::TWaitBreak Break(StopRequested);
        if (!TIoThreads::Shared().Await(Call)) {
            TIoThreads::Shared().Drop(Call);
            return MakeWalkListing({});
        }
        return MakeWalkListing(std::move(Call->Result()));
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

    static std::shared_ptr<TIoFunction<TFolderListing>> AskListing(const QString& Base)
    {
        const QByteArray Folder = FolderOfPattern(Base + QStringLiteral("*"));
        return TIoThreads::Shared().Call<TFolderListing>([Folder] { return ListFolder(Folder); });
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
            if (!Entry.Call->Answered())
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
