#pragma once

#include <QString>

#include <cstdint>
#include <functional>

enum class TAheadGroup;

struct FIBITMAP;
class TBitmap;
class TDecoderClient;
class TFreeBitmap;
class TImage;

// The program's only contact with FreeImage: objects that own one FreeImage bitmap at a time,
// load it with format detection, convert and resample it, and hand it to a platform bitmap.
// The bitmap classes raise nothing of their own and show no message: each failure is answered
// as false. Only what an OnChanging or OnChange handler throws passes through the call that
// ran the handler. Of the functions at the end, CopyToBitmap lets the platform reader's error
// through and RenderThumbnail shows a message box; each says when, where it is declared.

class TFreeObject
{
public:
    TFreeObject() = default;
    virtual ~TFreeObject() = default;
    TFreeObject(const TFreeObject&) = delete;
    TFreeObject& operator=(const TFreeObject&) = delete;

    virtual bool IsValid() const { return false; }
};

using TFreeNotifyEvent = std::function<void(TFreeBitmap* Sender)>;
// Called before Replace swaps handles. Setting Cancel keeps OldDib from being unloaded; the
// swap happens all the same, and OldDib then belongs to the handler's side.
using TFreeChangingEvent =
    std::function<void(TFreeBitmap* Sender, FIBITMAP* OldDib, FIBITMAP* NewDib, bool& Cancel)>;

class TFreeBitmap : public TFreeObject
{
public:
    // A size of 0 or less in width, height or depth makes an empty object without any
    // FreeImage work; otherwise the object starts as SetSize makes it.
    explicit TFreeBitmap(int ImageType = 1, int Width = 0, int Height = 0, int BitsPerPixel = 0);
    ~TFreeBitmap() override;

    bool IsValid() const override;
    virtual bool DoChanging(FIBITMAP* OldDib, FIBITMAP* NewDib);
    // Takes ownership of NewDib (nil answers false and changes nothing).
    virtual bool Replace(FIBITMAP* NewDib);
    virtual void Change();
    virtual void Clear();

    // A new blank image; depths 1, 4 and 8 of the standard type get the palette ramp i -> (i,i,i).
    bool SetSize(int ImageType, int Width, int Height, int BitsPerPixel, std::uint32_t RedMask,
                 std::uint32_t GreenMask, std::uint32_t BlueMask);
    // Format from the content, then from the name. Detection and reading run in the guarded
    // decoder, so a file that crashes or hangs FreeImage is a failed read: the object is then
    // empty. A file of no readable format answers false and keeps the held image.
    bool Load(const QString& FileName, int Flags = 0);
    bool ConvertTo24Bits();
    bool ConvertToGreyscale();
    // Resamples to exactly NewWidth x NewHeight, in place or, with a Dest, into Dest. Depths
    // below 8 become 8-bit grey and 16 becomes 24 first, for good, even if resampling fails.
    bool Rescale(int NewWidth, int NewHeight, int Filter, TFreeBitmap* Dest = nullptr);

    // The held image, still owned by this object; nil when it holds none.
    FIBITMAP* Dib() const { return FDib; }

    const TFreeNotifyEvent& OnChange() const { return FOnChange; }
    void SetOnChange(TFreeNotifyEvent Handler) { FOnChange = std::move(Handler); }
    const TFreeChangingEvent& OnChanging() const { return FOnChanging; }
    void SetOnChanging(TFreeChangingEvent Handler) { FOnChanging = std::move(Handler); }

private:
    FIBITMAP* FDib = nullptr;
    TFreeNotifyEvent FOnChange;
    TFreeChangingEvent FOnChanging;
};

class TFreeWinBitmap : public TFreeBitmap
{
public:
    explicit TFreeWinBitmap(int ImageType = 1, int Width = 0, int Height = 0, int BitsPerPixel = 0);
    ~TFreeWinBitmap() override;

    void Clear() override;

private:
    // A second image the object may own; nothing attaches one yet.
    bool FOwnsExtraDib = false;
    FIBITMAP* FExtraDib = nullptr;
};

// Hands Source's image to Target through a BMP file written in FreeImage memory; Source's own
// image is not touched. Answers 0 when Target was loaded, -1 (Target untouched) when there was
// nothing to hand over. Raises EInvalidGraphic, from Target's BMP reader, when the reader
// refuses what FreeImage wrote (an image type that BMP cannot hold); Target then stays as it
// was. Shows no message.
int CopyToBitmap(const TFreeBitmap* Source, TBitmap& Target);

// How thumbnails are made. The defaults are the program's; tests and the benchmark turn one
// off to compare against.
struct TThumbnailOptions
{
    // Off, nothing is asked for ahead.
    bool Ahead = true;
    // On, the thumbnail's picture is decoded no larger than the thumbnail needs; off, it is
    // decoded in full and then scaled down.
    bool FastPath = true;
    // Off, a FreeImage error leaves the thumbnail as it is drawn without its message box: a
    // thumbnail drawn again after its pixels were let go was reported when the walk drew it.
    bool ReportErrors = true;
};

// Draws the picture file as a framed square thumbnail of Edge pixels into the top-left corner
// of Target's picture, decoded by Decoder: a light grey border around white, the picture
// fitted into it when it is larger than Target's client area and stretched over it
// otherwise. Returns normally for every file; a file no loader reads gives the empty frame.
// Shows a message box, and waits until it is closed, only when decoding through FreeImage
// raises (CopyToBitmap's error included); that error goes no further. A nil Target does
// nothing.
void RenderThumbnail(TDecoderClient& Decoder, TImage* Target, const QString& FileName, int Edge,
                     const TThumbnailOptions& Options = {});

// Asks Decoder now for what RenderThumbnail(Decoder, Target, FileName, Edge, Options) will
// decode, for a target at this device pixel ratio and of this client size, so that it is
// ready when the thumbnail is drawn; false when as much is already asked for ahead as the
// decoder takes, and always when Options ask for nothing ahead.
bool RenderThumbnailAhead(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                          int ClientWidth, int ClientHeight, const TThumbnailOptions& Options = {});
// The same, asked for in the decoder's group and beyond its limit of requests ahead: for a
// thumbnail drawn again because the strip is about to show it (TDecoderClient::DecodeSoon).
void RenderThumbnailSoon(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                         int ClientWidth, int ClientHeight, TAheadGroup Group,
                         const TThumbnailOptions& Options = {});
// Whether RenderThumbnail(Decoder, Target, FileName, Edge, Options) for such a target would
// find what it asks first already answered (or no longer asked for, when the file failed
// before a helper saw it), rather than wait for a decode in progress.
bool RenderThumbnailReady(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                          int ClientWidth, int ClientHeight, const TThumbnailOptions& Options = {});
// A thumbnail drawn again without the window ever waiting, by the roads RenderThumbnail
// takes: the platform's loader asked ahead with RenderThumbnailSoon, and when its answer is
// a failure, FreeImage's decode resampled to the thumbnail's square in the helper.
enum class TThumbnailRoad
{
    Platform,  // the platform loader's answer is what is drawn, or awaited
    FreeImage, // it failed: FreeImage's square is drawn, or awaited
    Neither    // both failed: the empty frame is drawn
};
// Whether the road's answer, and the check that the file is unchanged, have come, so that
// RenderThumbnailAgain draws at once; asks for whatever is missing meanwhile, and moves Road
// on when the road in hand has failed. Road starts as Platform.
bool RenderThumbnailAgainReady(TDecoderClient& Decoder, const QString& FileName, int Edge,
                               qreal Ratio, int ClientWidth, int ClientHeight,
                               const TThumbnailOptions& Options, TThumbnailRoad& Road);
// Draws as RenderThumbnail does, from the answer RenderThumbnailAgainReady found ready.
void RenderThumbnailAgain(TDecoderClient& Decoder, TImage* Target, const QString& FileName,
                          int Edge, const TThumbnailOptions& Options, TThumbnailRoad Road);
// The frame RenderThumbnail draws, with no picture in it: what a thumbnail not yet drawn
// looks like.
void RenderEmptyThumbnail(TImage* Target, int Edge);

// The text shown, followed by the file's path, when FreeImage raises while decoding.
QString FreeImageErrorText();
