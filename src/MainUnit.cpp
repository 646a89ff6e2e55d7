#include "MainUnit.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QPalette>
#include <QPointer>
#include <QPushButton>
#include <QResizeEvent>
#include <QSplitter>
#include <QTimer>

#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QMimeData>
#include <QScopeGuard>
#include <QSet>
#include <QUrl>
#include <QtMath>

#include "FreeBitmap.h"
#include "decoding/DecoderClient.h"
#include "PictureRules.h"
#include "platform/Application.h"
#include "platform/Canvas.h"
#include "platform/Dialogs.h"
#include "platform/DirSearch.h"
#include "platform/Errors.h"
#include "system/FileAccess.h"
#include "system/FileNames.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/IoThreads.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "platform/PaintPacer.h"
#include "WalkAhead.h"
#include "ui_MainForm.h"

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

#include <sys/stat.h>

TMainForm* MainForm = nullptr;

static_assert(std::string_view(KESTRAVA_VERSION_TEXT) == "0.02",
              "sprogramtitle names the version; change both together");

QString sprogramtitle()
{
    return QCoreApplication::translate("MainUnit", "Kestrava 0.02");
}

QString sselectimagedir()
{
    return QCoreApplication::translate("MainUnit", "Select directory to add images from");
}

QString sselectimagedirrec()
{
    return QCoreApplication::translate("MainUnit",
                                       "Select directory to recursively add images from");
}

namespace {
constexpr qint32 kThumbSize = 60;
// What the decoder is asked for ahead of need besides a walk's next thumbnails (WalkAhead):
// the pane's pictures of the entries beside the one shown.
constexpr int kNeighboursAhead = 1;
// The shown picture decoded again for a pane that grew.
constexpr int kShownAhead = 2;
// How long the pane's size must stay put before it is decoded for: a dragged splitter or
// window edge passes through many sizes that are never looked at.
constexpr int kPaneSettleMs = 120;
// How often a decode for the grown pane is looked for.
constexpr int kSharpenPollMs = 15;
// Breaks no wait.
constexpr bool kNeverStop = false;

// Where the directory dialog starts.
QString InitialDirectory()
{
#ifdef Q_OS_WIN
    return QStringLiteral("C:");
#else
    return QDir::homePath();
#endif
}
// The path field keeps 6 pixels free on either side of Panel1.
constexpr int kPathFieldMargin = 12;
// The image list's size in the stored layout, before FormCreate sizes it for the thumbnails.
constexpr int kStoredImageListSize = 80;
// The client area below the menu bar, and the first heights and widths of the splitters' panes.
constexpr QSize kStoredClientSize(640, 489);
constexpr int kStoredPanel2Height = 377;
constexpr int kStoredPanel3Height = 86;
constexpr int kStoredFileListWidth = 183;
constexpr int kStoredImageWidth = 450;
} // namespace

TMainForm::TMainForm(TDecoderClient& Decoder, QWidget* parent)
    : QMainWindow(parent), ui(std::make_unique<Ui::TMainForm>()),
      FOpenDialogImage(std::make_unique<TOpenDialog>()),
      FImageListLarge(std::make_unique<TImageList>()), FDecoder(Decoder),
      FWalkAhead(std::make_unique<TWalkAhead>(Decoder, FThumbnailOptions))
{
    MainForm = this;
    new TPaintPacer(this);
    BuildFromLayout();
    ApplySystemColours();
    FitCaptions();
    SetStoredSizes();
    BindEvents();
    NameForAssistiveTools();
    AcceptDrops();
    TApplication::Guarded(this, [this] { FormCreate(this); });
}

TMainForm::~TMainForm()
{
    TApplication::SetOnException(nullptr);
    if (MainForm == this)
        MainForm = nullptr;
}

// Files and folders dropped anywhere on the window reach FormDropFiles; the two edit fields
// would otherwise take a dropped file's name as text.
void TMainForm::AcceptDrops()
{
    setAcceptDrops(true);
    EditFileName->setAcceptDrops(false);
    ScaleEdit->setAcceptDrops(false);
}

// Screen readers name each control by these; the pane, which has no text of its own,
// describes the picture it shows by its path and scale.
void TMainForm::NameForAssistiveTools()
{
    EditFileName->setAccessibleName(tr("Picture path"));
    ScaleEdit->setAccessibleName(tr("Scale"));
    FileListBox->setAccessibleName(tr("File list"));
    FileListBox->setAccessibleDescription(tr("The gathered pictures by their paths"));
    PicListView->setAccessibleName(tr("Thumbnails"));
    PicListView->setAccessibleDescription(tr("The gathered pictures as thumbnails"));
    Image->setAccessibleName(tr("Picture"));
    ButtonBreak->setAccessibleName(tr("Stop"));
    ButtonBreak->setAccessibleDescription(tr("Stops gathering pictures"));
    ButtonOpenTestFolder->setAccessibleName(tr("Open Test Folder"));
    const auto describePane = [this] {
        Image->setAccessibleDescription(
            Image->Picture().Empty()
                ? tr("No picture")
                : tr("%1, scale %2").arg(EditFileName->text(), ScaleEdit->text()));
    };
    connect(&Image->Picture(), &TPicture::Changed, this, describePane);
    connect(ScaleEdit, &QLineEdit::textChanged, this, describePane);
    describePane();
}

void TMainForm::BuildFromLayout()
{
    ui->setupUi(this);
    Panel1 = ui->Panel1;
    EditFileName = ui->EditFileName;
    SplitterHoriz = ui->SplitterHoriz;
    Panel2 = ui->Panel2;
    Splitter = ui->Splitter;
    FileListBox = ui->FileListBox;
    Image = ui->Image;
    Panel3 = ui->Panel3;
    PicListView = ui->PicListView;
    Panel4 = ui->Panel4;
    Label1 = ui->Label1;
    ScaleEdit = ui->ScaleEdit;
    ButtonBreak = ui->ButtonBreak;
    ButtonOpenTestFolder = ui->ButtonOpenTestFolder;
    MainMenu1 = ui->MainMenu1;
    File1 = ui->File1;
    MIOpen = ui->MIOpen;
    MIOPenDir = ui->MIOPenDir;
    OpenDirRecursiv = ui->OpenDirRecursiv;
    MenuItem1 = ui->MenuItem1;
    MIQuit = ui->MIQuit;
    ActionList1 = ui->ActionList1;
    ActionOpen = ui->ActionOpen;
    ActionOpenDir = ui->ActionOpenDir;
    ActionExit = ui->ActionExit;
    ActionClear = ui->ActionClear;
    ActionOpenAllSubDirs = ui->ActionOpenAllSubDirs;

    // The components a form file cannot hold: they are not widgets.
    OpenDialogImage = FOpenDialogImage.get();
    OpenDialogImage->SetOptions(TOpenOption::ofAllowMultiSelect | TOpenOption::ofEnableSizing |
                                TOpenOption::ofViewDetail);
    ImageListLarge = FImageListLarge.get();
    ImageListLarge->SetWidth(kStoredImageListSize);
    ImageListLarge->SetHeight(kStoredImageListSize);
    PicListView->SetLargeImages(ImageListLarge);
    PicListView->SetViewStyle(TViewStyle::vsIcon);
}

// Colours that follow the system's palette, which a form file can only hold as fixed values.
// The inactive-border colour has no palette role; the form holds its usual value on Panel1.
void TMainForm::ApplySystemColours()
{
    QPalette tooltipBackground = EditFileName->palette();
    tooltipBackground.setBrush(QPalette::Base, tooltipBackground.brush(QPalette::ToolTipBase));
    EditFileName->setPalette(tooltipBackground);

    // Panel2 paints the button face itself, so its palette's Window is the colour on screen.
    QPalette buttonFace = Panel2->palette();
    buttonFace.setBrush(QPalette::Window, buttonFace.brush(QPalette::Button));
    Panel2->setPalette(buttonFace);
    Panel2->setAutoFillBackground(true);

    // Only the handles take the splitters' colour: a palette on the splitter itself would
    // pass on to the panes.
    const QColor inactiveBorder = Panel1->palette().color(QPalette::Window);
    for (QSplitter* splitter : {SplitterHoriz, Splitter}) {
        for (int i = 1; i < splitter->count(); ++i) {
            QSplitterHandle* handle = splitter->handle(i);
            QPalette palette = handle->palette();
            palette.setColor(QPalette::Window, inactiveBorder);
            handle->setPalette(palette);
            handle->setAutoFillBackground(true);
        }
    }
}

// The stored bounds were measured with a narrower system font than many desktops have. The
// label sizes itself to its text, as labels do; a button caption that would be cut is drawn
// condensed instead.
void TMainForm::FitCaptions()
{
    Label1->adjustSize();
    for (QPushButton* button : {ButtonBreak, ButtonOpenTestFolder}) {
        const int text = button->fontMetrics().horizontalAdvance(button->text());
        const int excess = button->sizeHint().width() - button->width();
        if (excess > 0 && text > excess) {
            QFont font = button->font();
            font.setStretch(qMax(50, 100 * (text - excess) / text));
            button->setFont(font);
        }
    }
}

void TMainForm::SetStoredSizes()
{
    // The menu bar's height depends on the style and font; the client area below it does not.
    resize(kStoredClientSize + QSize(0, MainMenu1->sizeHint().height()));
    // A splitter takes its panes' first sizes from setSizes, not from their stored geometry.
    SplitterHoriz->setSizes({kStoredPanel2Height, kStoredPanel3Height});
    Splitter->setSizes({kStoredFileListWidth, kStoredImageWidth});
}

void TMainForm::OnClick(QObject* sender, TNotifyHandler handler)
{
    connect(static_cast<QAbstractButton*>(sender), &QAbstractButton::clicked, this,
            [this, sender, handler] {
                TApplication::Guarded(this, [=, this] { (this->*handler)(sender); });
            });
}

void TMainForm::OnExecute(QAction* action, TNotifyHandler handler)
{
    connect(action, &QAction::triggered, this, [this, action, handler] {
        TApplication::Guarded(this, [=, this] { (this->*handler)(action); });
    });
}

// A menu item that names its action's handler executes the action, so the handler runs once;
// the item shows the action's caption unless it has one of its own.
void TMainForm::LinkMenuItem(QAction* item, QAction* action)
{
    if (item->text().isEmpty())
        item->setText(action->text());
    connect(item, &QAction::triggered, action, &QAction::trigger);
}

// Which event runs which handler. The window's own events (creation, close request, resize)
// arrive through the constructor, closeEvent and resizeEvent.
void TMainForm::BindEvents()
{
    // Qt does not say whether the user or the program moved the row; the handler treats both
    // alike.
    connect(FileListBox, &QListWidget::currentRowChanged, this, [this] {
        TApplication::Guarded(this, [this] { FileListBoxSelectionChange(FileListBox, true); });
    });
    connect(PicListView, &TListView::SelectItem, this,
            [this](QListWidgetItem* item, bool selected) {
                // A clearing held before this selection deletes the item it names.
                TApplication::Guarded(this, [this, held = PicListView->Hold(item), selected] {
                    if (QListWidgetItem* Item = PicListView->Held(held))
                        PicListViewSelectItem(PicListView, Item, selected);
                });
            });
    // Stop is the one control that works while the window waits for a file or a decode.
    connect(ButtonBreak, &QAbstractButton::clicked, this, [this] {
        TApplication::GuardedThroughWaits([this] { ButtonBreakClick(ButtonBreak); });
    });
    TApplication::LetThroughWaits(ButtonBreak);
    OnClick(ButtonOpenTestFolder, &TMainForm::ButtonOpenTestFolderClick);
    OnExecute(ActionOpen, &TMainForm::ActionOpenExecute);
    OnExecute(ActionOpenDir, &TMainForm::ActionOpenDirExecute);
    OnExecute(ActionExit, &TMainForm::ActionExitExecute);
    OnExecute(ActionClear, &TMainForm::ActionClearExecute);
    OnExecute(ActionOpenAllSubDirs, &TMainForm::OpenDirRecursivelyExecute);
    LinkMenuItem(MIOpen, ActionOpen);
    LinkMenuItem(MIOPenDir, ActionOpenDir);
    LinkMenuItem(OpenDirRecursiv, ActionOpenAllSubDirs);
    LinkMenuItem(MenuItem1, ActionClear);
    LinkMenuItem(MIQuit, ActionExit);

    // The pane changes size with the window and with either splitter.
    Image->installEventFilter(this);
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

void TMainForm::closeEvent(QCloseEvent* event)
{
    if (!TApplication::Terminating()) {
        bool CanClose = true;
        bool answered = false;
        // Not held: a close request that came during a wait was held itself, as an event, and
        // this is its turn.
        TApplication::detail::RunGuarded([&] {
            FormCloseQuery(this, CanClose);
            answered = true;
        });
        // A question that failed is no consent to close.
        if (!answered || !CanClose) {
            event->ignore();
            return;
        }
        TApplication::Terminate();
    }
    // While a handler still runs the window stays up; the guard closes it when that returns.
    event->setAccepted(TApplication::HandlerDepth() == 0);
}

void TMainForm::resizeEvent(QResizeEvent* event)
{
    QMainWindow::resizeEvent(event);
    // The handler sees the controls already aligned to the new size. Before the first show
    // the client area's own resize is still pending, so its layout is settled here.
    if (QLayout* layout = centralWidget()->layout())
        layout->setGeometry(centralWidget()->contentsRect());
    TApplication::Guarded(this, [this] { FormResize(this); });
}

bool TMainForm::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == Image && event->type() == QEvent::Resize && FPaneSettled)
        FPaneSettled->start();
    return QMainWindow::eventFilter(watched, event);
}

void TMainForm::FormCreate(QObject*)
{
    TApplication::SetOnException(
        [this](std::exception_ptr E) { ApplicationException(QCoreApplication::instance(), E); });
    FThumbSize = kThumbSize;
    ImageListLarge->SetHeight(FThumbSize);
    ImageListLarge->SetWidth(FThumbSize);
    FBusy = false;
    FStopRequested = false;
    FCurrentIndex = -1;
    setWindowTitle(sprogramtitle());
}

void TMainForm::FormCloseQuery(QObject*, bool& CanClose)
{
    if (FBusy) {
        CanClose = false;
        return;
    }
    if (TDialogs::Current().Confirm(this, QStringLiteral("Close this Program ?")) ==
        TDialogs::Answer::Cancel)
        CanClose = false;
}

void TMainForm::FormResize(QObject*)
{
    // Switching the style away and back is what makes the strip lay out for its new width.
    PicListView->SetViewStyle(TViewStyle::vsList);
    PicListView->SetViewStyle(TViewStyle::vsIcon);
    EditFileName->resize(qMax(0, Panel1->width() - kPathFieldMargin), EditFileName->height());
}

void TMainForm::ActionExitExecute(QObject*)
{
    close();
}

void TMainForm::ApplicationException(QObject*, std::exception_ptr E)
{
    TApplication::ShowException(E);
}

// ---------------------------------------------------------------------------------------
// The picture list: selection and clearing

void TMainForm::FileListBoxSelectionChange(QObject*, bool)
{
    if (FileListBox->ItemIndex() != FCurrentIndex) {
        ++FSelectionSerial;
        SelectPicture(FileListBox->ItemIndex());
    }
    // Read afresh: the message turn inside SelectPicture may have moved or cleared the list.
    FCurrentIndex = FileListBox->ItemIndex();
    const int Index = FileListBox->ItemIndex();
    if (FileListBox->Count() >= 1 && Index >= 0 && Index < PicListView->Count())
        PicListView->SetItemIndex(Index);
}

void TMainForm::PicListViewSelectItem(QObject*, QListWidgetItem* Item, bool Selected)
{
    if (!Selected)
        return;
    const int Position = PicListView->IndexOf(Item);
    const quint64 Serial = FSelectionSerial;
    if (Position != FCurrentIndex) {
        ++FSelectionSerial;
        SelectPicture(Position);
        // A newer selection or a clearing ran in the wait notice's message turn and left
        // both lists and the pane as they should be; this older one must not undo that.
        if (FSelectionSerial != Serial + 1)
            return;
    }
    FCurrentIndex = Position;
    FileListBox->SetItemIndex(Position);
}

void TMainForm::SelectPicture(int Index)
{
    if (FileListBox->Count() < 1 || Index < 0)
        return;
    Image->Picture().Clear();
    TCanvas& Canvas = Image->Canvas();
    Canvas.SetBrushColor(Panel2->palette().color(Panel2->backgroundRole()));
    Canvas.FillRect({0, 0, Image->width(), Image->height()});
    const QString Notice = QStringLiteral("Please wait a moment ..");
    const int W = Canvas.TextWidth(Notice);
    Canvas.TextOut((Image->width() - W) / 2, Image->height() / 2, Notice);
    const quint64 Serial = FSelectionSerial;
    TApplication::ProcessMessages();
    // Keys held down or quick clicks start newer selections inside this turn, each showing
    // its own picture; decoding this older one now would leave the pane behind the lists.
    if (Serial != FSelectionSerial)
        return;
    ShowPicture(Index);
}

void TMainForm::ActionClearExecute(QObject*)
{
    ShowPicture(-1);
    FileListBox->Clear();
    PicListView->Clear();
    ImageListLarge->Clear();
    FCurrentIndex = -1;
    // A selection waiting in its message turn must not go on with an entry that is gone,
    // nor a walk finish one.
    ++FSelectionSerial;
    FPendingEntry.reset();
    // Nothing decoded or listed for a list that is gone may reach the next one.
    FWalkAhead->Drop();
    FDecoder.DropAhead();
}

// ---------------------------------------------------------------------------------------
// Showing a picture

void TMainForm::ShowPicture(int Index)
{
    FShown.reset();
    StopSharpening();
    if (Index == -1) {
        Image->Picture().Clear();
        return;
    }
    // The FreeImage error's message box runs a message loop, in which a newer selection or a
    // clearing may take the pane, the fields and the lists; this display then gives way.
    const quint64 Serial = FSelectionSerial;
    // The fallback picture at natural size; a fallback that cannot be read either leaves the
    // pane as it is, without a message.
    const auto ShowFallback = [this, Serial] {
        if (Serial != FSelectionSerial)
            return;
        try {
            Image->SetStretch(false);
            Image->SetProportional(false);
            ScaleEdit->setText(QStringLiteral("1:1"));
            Image->Picture().LoadFromFile(QStringLiteral("sorry.jpg"));
        } catch (...) {
        }
    };
    // The pane as the call finds it. The decode's wait keeps the window answering, so the
    // window manager may lay the pane out anew meanwhile; that resize is the window's to
    // handle after the display, as it would be had the thread been blocked.
    int CW = Image->ClientWidth();
    int CH = Image->ClientHeight();
    try {
        const QString Path = FileListBox->Item(Index);
        EditFileName->setText(Path);
        // Decoded into a holder of its own, so the pane keeps what it shows (the wait notice)
        // until the one copy at the end.
        TPicture Holder;
        const QSize Box = PaneDecodeBox();
        try {
            // A picture larger than the pane is decoded only as large as the pane draws it;
            // it keeps its own size for every rule below.
            Holder.LoadFromFile(Path, Box);
        } catch (...) {
            try {
                TFreeWinBitmap Wrapper(1, 0, 0, 0);
                Wrapper.Load(Path, 0);
                if (Wrapper.IsValid())
                    CopyToBitmap(&Wrapper, Holder.Bitmap());
            } catch (...) {
                TDialogs::Current().MessageBox(this, FreeImageErrorText() + Path);
                if (Serial != FSelectionSerial)
                    return;
                // The box ran a message loop of its own, in which the pane was the user's.
                CW = Image->ClientWidth();
                CH = Image->ClientHeight();
            }
        }
        const int PW = Holder.Width();
        const int PH = Holder.Height();
        const std::optional<TScale> Scale = ScaleFor(PW, PH, CW, CH);
        if (!Scale) {
            // A picture with no width or height to scale by cannot be shown as a whole.
            ShowFallback();
            return;
        }
        FScale = Scale->Scale;
        Image->SetProportional(Scale->Fitted);
        ScaleEdit->setText(Scale->Text);
        Image->Picture().Assign(Holder);
        FShown =
            TShownPicture{Index, Path, Box, Serial, Image->Picture().Graphic().Image().cacheKey()};
        // Once the window is idle, the entries on either side are decoded for the pane, so
        // that an arrow key shows them at once.
        QMetaObject::invokeMethod(
            this,
            [this, Index, Serial] {
                TApplication::Guarded(
                    this, [this, Index, Serial] { DecodeNeighboursAhead(Index, Serial); });
            },
            Qt::QueuedConnection);
    } catch (...) {
        // Whatever fails here (an index that is no entry, a copy the pane refuses, the message
        // box itself) is a picture that cannot be shown, which a browser meets every day: it
        // ends in the fallback picture, never in the exception dialog, and no caller of
        // ShowPicture has a failure of its own to handle.
        ShowFallback();
    }
}

// The pane's client area in device pixels: no picture is decoded larger than that for it.
QSize TMainForm::PaneDecodeBox() const
{
    const qreal Ratio = Image->devicePixelRatioF();
    return QSize(qCeil(Image->ClientWidth() * Ratio), qCeil(Image->ClientHeight() * Ratio));
}

void TMainForm::DecodeNeighboursAhead(int Index, quint64 Serial)
{
    // A newer display or a clearing has its own neighbours, or none.
    if (Serial != FSelectionSerial)
        return;
    TDecoderClient& Client = FDecoder;
    Client.DropAhead(kNeighboursAhead);
    FNeighboursBox = PaneDecodeBox();
    for (const int Neighbour : {Index + 1, Index - 1}) {
        if (Neighbour >= 0 && Neighbour < FileListBox->Count())
            Client.DecodeAhead(FileListBox->Item(Neighbour), FNeighboursBox, kNeighboursAhead);
    }
}

// True while the pane holds the pixels ShowPicture gave it for an entry: not the wait notice,
// not the fallback picture, and nothing drawn over them.
bool TMainForm::PaneShowsDecodedPicture() const
{
    return FShown && FShown->Serial == FSelectionSerial && !Image->Picture().Empty() &&
           Image->Picture().Graphic().Image().cacheKey() == FShown->PixelsKey;
}

// Whether the pane, at its present size, draws its picture with more device pixels than the
// picture holds.
bool TMainForm::PaneWantsMoreDetail() const
{
    const TPicture& Picture = Image->Picture();
    const QSize Full(Picture.Width(), Picture.Height());
    const QSize Held = Picture.Graphic().Image().size();
    if (Held == Full)
        return false;
    const QRect Drawn = PaneDrawRect(Full, QSize(Image->ClientWidth(), Image->ClientHeight()),
                                     Image->Center(), Image->Stretch(), Image->Proportional());
    const qreal Ratio = Image->devicePixelRatioF();
    const QSize Wanted =
        QSize(qRound(Drawn.width() * Ratio), qRound(Drawn.height() * Ratio)).boundedTo(Full);
    return Held.width() < Wanted.width() || Held.height() < Wanted.height();
}

// The pane has kept its new size for a moment. The neighbours decoded for the old one no
// longer fit it; the shown picture, when the pane now draws it larger than it was decoded,
// is decoded again in the background and swapped in when ready, the pane drawing what it has,
// scaled, until then. Nothing the display made known (the scale, the path, the lists)
// changes: this only sharpens the pixels.
void TMainForm::PaneResized()
{
    TDecoderClient& Client = FDecoder;
    const QSize Box = PaneDecodeBox();
    const bool NeighboursStale = Box != FNeighboursBox;
    if (NeighboursStale)
        Client.DropAhead(kNeighboursAhead);
    if (!PaneShowsDecodedPicture()) {
        FNeighboursBox = QSize();
        return;
    }
    if (PaneWantsMoreDetail() && Box != FSharpenBox) {
        StopSharpening();
        if (Client.DecodeAhead(FShown->Path, Box, kShownAhead)) {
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

void TMainForm::TakeSharperPicture()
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
    const std::optional<TFileIdentity>& Shown = Image->Picture().Source();
    if (!PaneShowsDecodedPicture() || !Shown || Holder.Source() != Shown ||
        Holder.Width() != Image->Picture().Width() || Holder.Height() != Image->Picture().Height())
        return;
    Image->Picture().Assign(Holder);
    FShown->Box = Box;
    FShown->PixelsKey = Image->Picture().Graphic().Image().cacheKey();
}

void TMainForm::StopSharpening()
{
    if (FSharpenPoll)
        FSharpenPoll->stop();
    if (FSharpenBox.isValid())
        FDecoder.DropAhead(kShownAhead);
    FSharpenBox = QSize();
}

// ---------------------------------------------------------------------------------------
// Gathering pictures

void TMainForm::AddThumbnail(int Index)
{
    TImage Thumbnail;
    RenderThumbnail(FDecoder, &Thumbnail, FileListBox->Item(Index), FThumbSize, FThumbnailOptions);
    ImageListLarge->Add(Thumbnail.Picture().Graphic());
}

void TMainForm::AppendStripItem(const QString& Caption)
{
    PicListView->Add(Caption, ImageListLarge->Count() - 1);
}

void TMainForm::CompletePendingEntry()
{
    if (!FPendingEntry)
        return;
    const TPendingEntry Entry = *FPendingEntry;
    FPendingEntry.reset();
    AddThumbnail(Entry.Index);
    AppendStripItem(Entry.Caption);
}

void TMainForm::AppendFoundPicture(const QString& BasePath, const QString& Name)
{
    const QString Path = BasePath + Name;
    // Stop ends the wait for a thumbnail of the walk; the entry still gets one.
    const TApplication::TWaitBreak Break(FStopRequested);
    // A command run inside an earlier message turn may have left an entry without its
    // thumbnail; it gets it first, so the three containers stay parallel.
    CompletePendingEntry();
    FileListBox->Add(Path);
    EditFileName->setText(Path);
    // Pending before the first display: its FreeImage error's message box is a message turn
    // too, and what runs there must find the entry to complete or drop.
    FPendingEntry = TPendingEntry{FileListBox->Count() - 1, Name};
    if (FileListBox->Count() == 1) {
        // The first display is no part of the walk's waiting: Stop does not cut it short.
        const TApplication::TWaitBreak Never(kNeverStop);
        ShowPicture(0);
    }
    TApplication::ProcessMessages();
    // Whatever ran in the turn (a clearing, another gathering, an Open) has either left the
    // entry pending, completed it, or taken it away; only a pending one is finished here.
    CompletePendingEntry();
}

void TMainForm::ScanDirectory(const QString& Directory, bool Recursive)
{
    FileListBox->BeginUpdate();
    PicListView->BeginUpdate();
    {
        const auto CloseBrackets = qScopeGuard([this] {
            FileListBox->EndUpdate();
            PicListView->EndUpdate();
        });
        const QString Base = BasePath(Directory);
        TWalkAhead& Ahead = *FWalkAhead;
        const TWalkListingPtr Listing = Ahead.TakeListing(Base, FStopRequested);
        Ahead.Enter(Base, Listing, Recursive);
        const auto Leave = qScopeGuard([&Ahead] { Ahead.Leave(); });

        TDirSearch Files;
        if (Files.FindFirst(Listing->Listing, QStringLiteral("*.*"), {})) {
            Ahead.InFiles(&Files);
            do {
                if (IsPictureName(Files.Name())) {
                    Ahead.Advance(FThumbSize);
                    AppendFoundPicture(Base, Files.Name());
                }
            } while (Files.FindNext() && !FStopRequested);
            Ahead.InFiles(nullptr);
            Files.FindClose();
            // A pass that was stopped leaves nothing decoding for it.
            if (FStopRequested)
                Ahead.DropThumbnails();
        }

        if (Recursive) {
            TDirSearch Dirs;
            if (Dirs.FindFirst(Listing->Listing, QStringLiteral("*"), faDirectory)) {
                Ahead.InSubfolders(&Dirs);
                do {
                    const QString& Name = Dirs.Name();
                    if (Name != QStringLiteral(".") && !Name.isEmpty() &&
                        Name != QStringLiteral("..") && (Dirs.Attr() & faDirectory))
                        ScanDirectory(Base + Name, true);
                    TApplication::ProcessMessages();
                } while (Dirs.FindNext() && !FStopRequested);
                Ahead.InSubfolders(nullptr);
                Dirs.FindClose();
            }
        }
    }
    EditFileName->setText(FStopRequested ? QStringLiteral("User pressed STOP Button")
                                         : QStringLiteral("FileList completed"));
}

void TMainForm::GatherDirectory(QObject* Sender, const QString& Title, bool Recursive)
{
    QString Directory;
    if (!TDialogs::Current().SelectDirectory(this, Title, InitialDirectory(), Directory))
        return;
    GatherFrom(Sender, Directory, Recursive);
}

// Stop is enabled while any gathering runs. One started in another walk's message turn must
// not disable it for the walk that goes on after it; and should a walk raise, Stop must not
// stay enabled for a walk that has ended.
void TMainForm::BeginGathering()
{
    ++FGatherings;
    ButtonBreak->setEnabled(true);
}

void TMainForm::EndGathering()
{
    if (--FGatherings == 0)
        ButtonBreak->setEnabled(false);
}

void TMainForm::GatherFrom(QObject* Sender, const QString& Directory, bool Recursive)
{
    FStopRequested = false;
    BeginGathering();
    {
        const auto StopOff = qScopeGuard([this] { EndGathering(); });
        FCurrentIndex = -1;
        ActionClearExecute(Sender);
        ScanDirectory(Directory, Recursive);
        activateWindow();
    }
    if (FileListBox->Count() > 0)
        FileListBox->SetItemIndex(0);
}

void TMainForm::ActionOpenDirExecute(QObject* Sender)
{
    GatherDirectory(Sender, sselectimagedir(), false);
}

void TMainForm::OpenDirRecursivelyExecute(QObject* Sender)
{
    GatherDirectory(Sender, sselectimagedirrec(), true);
}

void TMainForm::ButtonOpenTestFolderClick(QObject* Sender)
{
    FStopRequested = false;
    BeginGathering();
    FBusy = true;
    {
        const auto Done = qScopeGuard([this] {
            FBusy = false;
            EndGathering();
        });
        ActionClearExecute(Sender);
        ScanDirectory(QStringLiteral("D:/TEST_Bilder"), false);
    }
}

void TMainForm::ActionOpenExecute(QObject*)
{
    if (!OpenDialogImage->Execute(this))
        return;
    AppendFiles(OpenDialogImage->Files());
}

void TMainForm::AppendFiles(const QStringList& Files)
{
    CompletePendingEntry();
    const int First = PicListView->Count();
    for (const QString& Path : Files) {
        FileListBox->Add(Path);
        AddThumbnail(FileListBox->Count() - 1);
        AppendStripItem(Path);
    }
    if (FileListBox->Count() > 0)
        FileListBox->SetItemIndex(First);
}

void TMainForm::ButtonBreakClick(QObject*)
{
    FStopRequested = true;
}

namespace {
enum class TPathKind
{
    Missing,
    Folder,
    Other
};

// What is at the path, asked on an I/O thread; Missing too when the wait was broken.
TPathKind KindOfPath(const QString& Path)
{
    const QByteArray Bytes = BytesFromName(Path);
    return WaitForCall<TPathKind>([Bytes] {
               struct stat Info;
               if (StatPath(Bytes, &Info) != 0)
                   return TPathKind::Missing;
               return S_ISDIR(Info.st_mode) ? TPathKind::Folder : TPathKind::Other;
           })
        .value_or(TPathKind::Missing);
}
} // namespace

// A drop is handled as the menu command for it would be: files are appended as File, Open
// appends them, a folder is gathered as Open Dir Recursively gathers it.
void TMainForm::FormDropFiles(QObject* Sender, const QStringList& FileNames)
{
    QString Folder;
    QStringList Files;
    for (const QString& Name : FileNames) {
        const TPathKind Kind = KindOfPath(Name);
        if (Kind == TPathKind::Missing)
            continue;
        if (Kind == TPathKind::Folder) {
            if (Folder.isEmpty())
                Folder = Name;
        } else {
            Files.append(Name);
        }
    }
    if (!Folder.isEmpty())
        GatherFrom(Sender, Folder, true);
    if (!Files.isEmpty())
        AppendFiles(Files);
}

void TMainForm::OpenNames(const QStringList& Names)
{
    FStopRequested = false;
    // Into an empty list the first entry is shown as it is appended; unless a selection or a
    // clearing comes between, that display is the first entry's, and selecting it at the end
    // must neither announce nor decode it again.
    const bool ShowsFirst = FileListBox->Count() == 0;
    const quint64 Serial = FSelectionSerial;
    BeginGathering();
    {
        const auto StopOff = qScopeGuard([this] { EndGathering(); });
        for (const QString& Name : Names) {
            if (FStopRequested || TApplication::Terminating())
                break;
            TPathKind Kind;
            {
                const TApplication::TWaitBreak Break(FStopRequested);
                Kind = KindOfPath(Name);
            }
            if (FStopRequested)
                break;
            if (Kind == TPathKind::Folder)
                ScanDirectory(Name, true);
            else
                // Listed under its full path, as File, Open lists it, and with a message turn
                // after it, as a walk gives each file.
                AppendFoundPicture(QString(), Name);
        }
        activateWindow();
    }
    if (ShowsFirst && Serial == FSelectionSerial && FileListBox->Count() > 0) {
        FCurrentIndex = 0;
        // Over the walk's last word, as showing it again would have written it.
        EditFileName->setText(FileListBox->Item(0));
    }
    if (FileListBox->Count() > 0)
        FileListBox->SetItemIndex(0);
}

namespace {
// The local files and folders a drag carries; nothing when it carries anything else.
QStringList DroppedPaths(const QMimeData* Data)
{
    QStringList Paths;
    if (!Data || !Data->hasUrls())
        return Paths;
    // Whether they exist is asked once they are dropped: a drag's every move must not wait
    // for a file system.
    for (const QUrl& Url : Data->urls()) {
        if (Url.isLocalFile() && !Url.toLocalFile().isEmpty())
            Paths.append(QDir::cleanPath(Url.toLocalFile()));
    }
    return Paths;
}
} // namespace

void TMainForm::dragEnterEvent(QDragEnterEvent* event)
{
    if (!DroppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TMainForm::dragMoveEvent(QDragMoveEvent* event)
{
    if (!DroppedPaths(event->mimeData()).isEmpty())
        event->acceptProposedAction();
}

void TMainForm::dropEvent(QDropEvent* event)
{
    const QStringList Paths = DroppedPaths(event->mimeData());
    if (Paths.isEmpty())
        return;
    event->acceptProposedAction();
    // The drag source waits for the drop to finish; a gathering can take minutes, so it runs
    // from the message loop once the drop has been answered, like a menu command.
    QMetaObject::invokeMethod(
        this,
        [this, Paths] { TApplication::Guarded(this, [=, this] { FormDropFiles(this, Paths); }); },
        Qt::QueuedConnection);
}
