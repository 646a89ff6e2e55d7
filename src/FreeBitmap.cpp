#include "FreeBitmap.h"

#include "PictureRules.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Bitmap.h"
#include "platform/Canvas.h"
#include "platform/Dialogs.h"
#include "platform/Image.h"

#include <QBuffer>
#include <QByteArray>
#include <QtMath>

#include <FreeImage.h>

#include <memory>

namespace {

// Debian's shared FreeImage initialises itself when it is loaded; a static build must be told.
// Its diagnostics are dropped: this unit reports failures as answers, never as text.
struct TFreeImageSetup
{
    TFreeImageSetup()
    {
#ifdef FREEIMAGE_LIB
        FreeImage_Initialise(FALSE);
#endif
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
    }
#ifdef FREEIMAGE_LIB
    ~TFreeImageSetup()
    {
        FreeImage_DeInitialise();
    }
#endif
};
const TFreeImageSetup freeImageSetup;

struct TMemoryCloser
{
    void operator()(FIMEMORY* memory) const noexcept { FreeImage_CloseMemory(memory); }
};
using TMemoryHandle = std::unique_ptr<FIMEMORY, TMemoryCloser>;

void Unload(FIBITMAP*& dib)
{
    if (dib) {
        FreeImage_Unload(dib);
        dib = nullptr;
    }
}

} // namespace

TFreeBitmap::TFreeBitmap(int ImageType, int Width, int Height, int BitsPerPixel)
{
    if (Width > 0 && Height > 0 && BitsPerPixel > 0)
        SetSize(ImageType, Width, Height, BitsPerPixel, 0, 0, 0);
}

TFreeBitmap::~TFreeBitmap()
{
    Unload(FDib);
}

bool TFreeBitmap::IsValid() const
{
    return FDib != nullptr;
}

bool TFreeBitmap::DoChanging(FIBITMAP* OldDib, FIBITMAP* NewDib)
{
    bool Cancel = false;
    if (OldDib != NewDib && FOnChanging)
        FOnChanging(this, OldDib, NewDib, Cancel);
    return Cancel;
}

bool TFreeBitmap::Replace(FIBITMAP* NewDib)
{
    if (!NewDib)
        return false;
    // NewDib is ours from here on; should the changing handler throw, it must not leak.
    TFreeImageHandle incoming(NewDib != FDib ? NewDib : nullptr);
    const bool Cancel = DoChanging(FDib, NewDib);
    incoming.release();
    if (!Cancel && IsValid() && FDib != NewDib)
        FreeImage_Unload(FDib);
    FDib = NewDib;
    Change();
    return true;
}

void TFreeBitmap::Change()
{
    if (FOnChange)
        FOnChange(this);
}

void TFreeBitmap::Clear()
{
    if (FDib) {
        Unload(FDib);
        Change();
    }
}

bool TFreeBitmap::SetSize(int ImageType, int Width, int Height, int BitsPerPixel,
                          std::uint32_t RedMask, std::uint32_t GreenMask, std::uint32_t BlueMask)
{
    Unload(FDib);
    FDib = FreeImage_Allocate(Width, Height, BitsPerPixel, RedMask, GreenMask, BlueMask);
    if (!FDib)
        return false;
    if (ImageType == FIT_BITMAP && (BitsPerPixel == 1 || BitsPerPixel == 4 || BitsPerPixel == 8)) {
        RGBQUAD* palette = FreeImage_GetPalette(FDib);
        const unsigned count = palette ? FreeImage_GetColorsUsed(FDib) : 0;
        for (unsigned i = 0; i < count; ++i) {
            palette[i].rgbBlue = static_cast<BYTE>(i);
            palette[i].rgbGreen = static_cast<BYTE>(i);
            palette[i].rgbRed = static_cast<BYTE>(i);
        }
    }
    Change();
    return true;
}

bool TFreeBitmap::Load(const QString& FileName, int Flags)
{
    // An empty name gives FreeImage neither content nor an extension; the decoder's client
    // refuses it as a failed read, which would cost the held image.
    if (FileName.isEmpty())
        return false;
    TFreeImageDecode decoded = TDecoderClient::Shared().DecodeFreeImage(FileName, Flags);
    if (decoded.status == TFreeImageLoad::NoReadableFormat)
        return false;
    Unload(FDib);
    if (decoded.status == TFreeImageLoad::Loaded)
        FDib = decoded.dib.release();
    Change();
    return IsValid();
}

bool TFreeBitmap::ConvertTo24Bits()
{
    if (!FDib)
        return false;
    return Replace(FreeImage_ConvertTo24Bits(FDib));
}

bool TFreeBitmap::ConvertToGreyscale()
{
    if (!IsValid())
        return false;
    return Replace(FreeImage_ConvertToGreyscale(FDib));
}

bool TFreeBitmap::Rescale(int NewWidth, int NewHeight, int Filter, TFreeBitmap* Dest)
{
    if (!IsValid())
        return false;
    const unsigned Depth = FreeImage_GetBPP(FDib);
    if (Depth < 8) {
        if (!ConvertToGreyscale())
            return false;
    } else if (Depth == 16) {
        if (!ConvertTo24Bits())
            return false;
    }
    FIBITMAP* Result =
        FreeImage_Rescale(FDib, NewWidth, NewHeight, static_cast<FREE_IMAGE_FILTER>(Filter));
    return Dest ? Dest->Replace(Result) : Replace(Result);
}

TFreeWinBitmap::TFreeWinBitmap(int ImageType, int Width, int Height, int BitsPerPixel)
    : TFreeBitmap(ImageType, Width, Height, BitsPerPixel)
{
}

TFreeWinBitmap::~TFreeWinBitmap()
{
    if (FOwnsExtraDib)
        Unload(FExtraDib);
}

void TFreeWinBitmap::Clear()
{
    if (FOwnsExtraDib) {
        Unload(FExtraDib);
        FOwnsExtraDib = false;
    }
    TFreeBitmap::Clear();
}

int CopyToBitmap(const TFreeBitmap* Source, TBitmap& Target)
{
    if (!Source || !Source->IsValid())
        return -1;
    TFreeImageHandle clone(FreeImage_Clone(Source->Dib()));
    TMemoryHandle memory(FreeImage_OpenMemory(nullptr, 0));
    if (!clone || !memory)
        return -1;
    FreeImage_SaveToMemory(FIF_BMP, clone.get(), memory.get(), 0);
    // The BMP file holds everything now; free the clone before the platform decodes a third copy.
    clone.reset();

    BYTE* data = nullptr;
    DWORD size = 0;
    if (!FreeImage_AcquireMemory(memory.get(), &data, &size))
        return -1;
    // The platform stream reads FreeImage's buffer in place: it stays valid until `memory`
    // closes, and a copy would cost as much again as the picture.
    QByteArray bytes =
        QByteArray::fromRawData(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
    QBuffer stream(&bytes);
    stream.open(QIODevice::ReadOnly);
    Target.LoadFromStream(stream);
    return 0;
}

QString FreeImageErrorText()
{
    return QStringLiteral("Error while trying to load file with  FreeImage.dll:\r");
}

namespace {
// The box the thumbnail's picture is decoded to fit, in device pixels.
QSize ThumbnailDecodeBox(int Edge, qreal Ratio, const TThumbnailOptions& Options)
{
    const int DeviceEdge = qCeil(Edge * Ratio);
    return Options.FastPath ? QSize(DeviceEdge, DeviceEdge) : QSize();
}
} // namespace

namespace {
// How the thumbnail will draw the picture: the helper then brings it at that size, and the
// smooth scaling that the drawing would do runs there, off the window's thread.
DecoderProtocol::TThumbnailDrawing ThumbnailDrawing(int Edge, qreal Ratio, int ClientWidth,
                                                    int ClientHeight,
                                                    const TThumbnailOptions& Options)
{
    if (!Options.FastPath)
        return {};
    return {Edge, ClientWidth, ClientHeight, Ratio};
}
} // namespace

bool RenderThumbnailAhead(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                          int ClientWidth, int ClientHeight, const TThumbnailOptions& Options)
{
    return Options.Ahead &&
           Decoder.DecodeAhead(FileName, ThumbnailDecodeBox(Edge, Ratio, Options),
                               TAheadGroup::Thumbnails,
                               ThumbnailDrawing(Edge, Ratio, ClientWidth, ClientHeight, Options));
}

namespace {
// A one-pixel light grey border around white, the thumbnail's square before its picture.
void DrawThumbnailFrame(TCanvas& Canvas, int Edge)
{
    Canvas.SetBrushColor(QColor(0xF1, 0xF1, 0xF1));
    Canvas.FillRect({0, 0, Edge, Edge});
    Canvas.SetBrushColor(QColor(0xFF, 0xFF, 0xFF));
    Canvas.FillRect({1, 1, Edge - 1, Edge - 1});
}
} // namespace

namespace {
// Which of RenderThumbnail's loaders a drawing takes: both in their order, or one of a
// thumbnail drawn again (RenderThumbnailAgain).
enum class TLoaders
{
    Both,
    Platform,
    FreeImageSquare,
    Neither
};

void DrawThumbnail(TDecoderClient& Decoder, TImage* Target, const QString& FileName, int Edge,
                   const TThumbnailOptions& Options, TLoaders Loaders)
{
    if (!Target)
        return;
    TFreeWinBitmap Wrapper(1, 0, 0, 0);
    // The holder is only ever used for its picture, so a picture stands in for it: no widget
    // is made and destroyed for every thumbnail.
    TPicture Picture;

    // Thumbnails are drawn in device pixels, so they stay sharp above a ratio of 1.
    const qreal Ratio = Target->devicePixelRatioF();
    const int DeviceEdge = qCeil(Edge * Ratio);

    // One request answers the picture's size from its header and its pixels decoded no larger
    // than the thumbnail needs (JPEG scales inside the decoder): a full decode would be thrown
    // away but for a 60-pixel square. The size stands for the picture in every rule below.
    const QSize Box = ThumbnailDecodeBox(Edge, Ratio, Options);
    QSize PictureSize;
    bool Loaded = false;
    if (Loaders == TLoaders::Both || Loaders == TLoaders::Platform) {
        try {
            TPlatformDecode Decoded =
                Decoder.DecodePlatform(FileName, Box,
                                       ThumbnailDrawing(Edge, Ratio, Target->ClientWidth(),
                                                        Target->ClientHeight(), Options));
            if (Decoded.ok) {
                PictureSize = Decoded.size;
                Picture.Bitmap().SetImage(std::move(Decoded.image));
                Loaded = true;
            }
        } catch (...) {
            // Whatever the first loader raises, FreeImage still gets its turn: every file gets
            // a thumbnail, at worst the empty frame.
        }
    }
    // A walk told to stop takes no second loader's time: the thumbnail that did not come is
    // drawn as an unreadable file's, and nothing is remembered against the file.
    if (!Loaded && !TApplication::WaitBroken() &&
        (Loaders == TLoaders::Both || Loaders == TLoaders::FreeImageSquare)) {
        try {
            if (Loaders == TLoaders::Both) {
                Wrapper.Load(FileName, 0);
                Wrapper.Rescale(DeviceEdge, DeviceEdge, 0, nullptr);
            } else {
                // Resampled to the square in the helper already, as Rescale would.
                TFreeImageDecode Decoded =
                    Decoder.DecodeFreeImage(FileName, 0, QSize(DeviceEdge, DeviceEdge));
                if (Decoded.status == TFreeImageLoad::Loaded)
                    Wrapper.Replace(Decoded.dib.release());
            }
            CopyToBitmap(&Wrapper, Picture.Bitmap());
            // The rescaled square is Edge logical pixels at the target's ratio.
            Picture.Bitmap().Image().setDevicePixelRatio(Ratio);
        } catch (...) {
            if (Options.ReportErrors)
                TDialogs::Current().MessageBox(nullptr, FreeImageErrorText() + FileName);
        }
    }
    if (!Loaded)
        PictureSize = QSize(Picture.Width(), Picture.Height());

    const TRect R = ThumbnailRect(PictureSize.width(), PictureSize.height(), Edge,
                                  Target->ClientWidth(), Target->ClientHeight());
    TCanvas& Canvas = Target->Canvas();
    DrawThumbnailFrame(Canvas, Edge);
    Canvas.StretchDraw(R, Picture.Graphic());
    Picture.Clear();
}
} // namespace

void RenderThumbnail(TDecoderClient& Decoder, TImage* Target, const QString& FileName, int Edge,
                     const TThumbnailOptions& Options)
{
    DrawThumbnail(Decoder, Target, FileName, Edge, Options, TLoaders::Both);
}

bool RenderThumbnailAgainReady(TDecoderClient& Decoder, const QString& FileName, int Edge,
                               qreal Ratio, int ClientWidth, int ClientHeight,
                               const TThumbnailOptions& Options, TThumbnailRoad& Road)
{
    using TReadiness = TDecoderClient::TReadiness;
    const int DeviceEdge = qCeil(Edge * Ratio);
    const QSize Square(DeviceEdge, DeviceEdge);
    if (Road == TThumbnailRoad::Platform) {
        const QSize Box = ThumbnailDecodeBox(Edge, Ratio, Options);
        const auto Drawing = ThumbnailDrawing(Edge, Ratio, ClientWidth, ClientHeight, Options);
        switch (Decoder.Readiness(TDecodeKind::Platform, FileName, Box, 0, Drawing)) {
        case TReadiness::Waiting:
            return false;
        case TReadiness::Image:
            return true;
        case TReadiness::None:
        case TReadiness::Failed:
            Decoder.Forget(TDecodeKind::Platform, FileName, Box, 0, Drawing);
            Road = TThumbnailRoad::FreeImage;
            Decoder.FreeImageSoon(FileName, 0, Square, TAheadGroup::Redrawn);
            return false;
        }
    }
    if (Road == TThumbnailRoad::FreeImage) {
        switch (Decoder.Readiness(TDecodeKind::FreeImage, FileName, Square)) {
        case TReadiness::Waiting:
            return false;
        case TReadiness::Image:
            return true;
        case TReadiness::None:
        case TReadiness::Failed:
            Decoder.Forget(TDecodeKind::FreeImage, FileName, Square);
            Road = TThumbnailRoad::Neither;
            return true;
        }
    }
    return true;
}

void RenderThumbnailAgain(TDecoderClient& Decoder, TImage* Target, const QString& FileName,
                          int Edge, const TThumbnailOptions& Options, TThumbnailRoad Road)
{
    const TLoaders Loaders = Road == TThumbnailRoad::Platform    ? TLoaders::Platform
                             : Road == TThumbnailRoad::FreeImage ? TLoaders::FreeImageSquare
                                                                 : TLoaders::Neither;
    DrawThumbnail(Decoder, Target, FileName, Edge, Options, Loaders);
}

void RenderEmptyThumbnail(TImage* Target, int Edge)
{
    if (Target)
        DrawThumbnailFrame(Target->Canvas(), Edge);
}

void RenderThumbnailSoon(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                         int ClientWidth, int ClientHeight, TAheadGroup Group,
                         const TThumbnailOptions& Options)
{
    Decoder.DecodeSoon(FileName, ThumbnailDecodeBox(Edge, Ratio, Options), Group,
                       ThumbnailDrawing(Edge, Ratio, ClientWidth, ClientHeight, Options));
}

bool RenderThumbnailReady(TDecoderClient& Decoder, const QString& FileName, int Edge, qreal Ratio,
                          int ClientWidth, int ClientHeight, const TThumbnailOptions& Options)
{
    return Decoder.AheadState(FileName, ThumbnailDecodeBox(Edge, Ratio, Options),
                              ThumbnailDrawing(Edge, Ratio, ClientWidth, ClientHeight, Options)) !=
           TDecoderClient::TAheadState::Waiting;
}
