#pragma once

#include <QObject>
#include <QSize>
#include <QString>
#include <QtGlobal>

#include <optional>

class QEvent;
class QTimer;
class TDecoderClient;
class TImage;
class TListBox;

// What the pane has decoded ahead of need: the pictures of the entries beside the one shown,
// so that an arrow key shows them at once, and the shown picture again for a pane that grew,
// swapped in when ready. The window tells it what it showed and when it shows something
// else; it watches the pane's size and owns its timers.
class TPaneAhead : public QObject
{
public:
    // pane shows the pictures of entries; selectionSerial is the window's count of
    // selections and clearings, which tells a display that a newer one took over.
    TPaneAhead(TDecoderClient& decoder, TImage* pane, TListBox* entries,
               const quint64& selectionSerial, QObject* parent);

    // The pane's client area in device pixels: no picture is decoded larger than that for it.
    QSize DecodeBox() const;
    // The pane got the picture of entry index (at path, decoded for box) from display serial;
    // once the window is idle, the entries on either side are decoded for the pane.
    void Shown(int index, const QString& path, QSize box, quint64 serial);
    // The pane is about to show something else, or nothing.
    void Forget();

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void DecodeNeighboursAhead(int Index, quint64 Serial);
    bool PaneShowsDecodedPicture() const;
    bool PaneWantsMoreDetail() const;
    void PaneResized();
    void TakeSharperPicture();
    void StopSharpening();

    TDecoderClient& FDecoder;
    TImage* FPane;
    TListBox* FEntries;
    const quint64& FSelectionSerial;

    // The entry the pane shows as the display left it: its path, the box it was decoded for
    // and the pixels it got, so that a pane grown past that detail decodes it again.
    struct TShownPicture
    {
        int Index;
        QString Path;
        QSize Box;
        quint64 Serial;
        qint64 PixelsKey;
    };
    std::optional<TShownPicture> FShown;
    // The box of the shown picture's decode asked for ahead; invalid when none is.
    QSize FSharpenBox;
    // The box the neighbours were last asked for.
    QSize FNeighboursBox;
    // A pane being resized settles before anything is decoded for its new size.
    QTimer* FPaneSettled = nullptr;
    QTimer* FSharpenPoll = nullptr;
};
