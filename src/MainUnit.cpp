#include "MainUnit.h"

#include "FreeBitmap.h"
#include "PaneAhead.h"
#include "PictureRules.h"
#include "ThumbnailRedraw.h"
#include "WalkAhead.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Canvas.h"
#include "platform/Dialogs.h"
#include "platform/DirSearch.h"
#include "platform/Errors.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/IoThreads.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"
#include "platform/PaintPacer.h"
#include "system/FileAccess.h"
#include "system/FileNames.h"
#include "ui_MainForm.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QDir>
#include <QDragEnterEvent>
#include <QDragMoveEvent>
#include <QDropEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLayout>
#include <QLineEdit>
#include <QMenuBar>
#include <QMimeData>
#include <QPalette>
#include <QPushButton>
#include <QResizeEvent>
#include <QScopeGuard>
#include <QSet>
#include <QSplitter>
#include <QUrl>

#include <sys/stat.h>

#include <algorithm>
#include <map>
#include <optional>
#include <string_view>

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
    // The strip keeps the pixels of a budget of thumbnails and draws the others again when
    // it shows them: entry i's thumbnail is image i.
    ImageListLarge->SetBudget(ThumbnailBudget());
    FThumbnailRedraw = std::make_unique<TThumbnailRedraw>(
        FDecoder, FThumbnailOptions, ImageListLarge, [this](int Index) {
            return Index >= 0 && Index < FileListBox->Count() ? FileListBox->Item(Index)
                                                              : QString();
        });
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
    // The close request, too, is answered in a wait, so that one can always leave.
    TApplication::LetCloseThroughWaits(this);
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

    FPaneAhead = new TPaneAhead(FDecoder, Image, FileListBox, FSelectionSerial, this);
}

void TMainForm::closeEvent(QCloseEvent* event)
{
    if (!TApplication::Terminating()) {
        bool CanClose = true;
        bool answered = false;
        // Not held: a close request is let through a wait, and this is its turn. Confirmed
        // there, it ends every wait of the file system from now on, so the handler that
        // waits runs on to its end and the program ends when it returns.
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
    FPaneAhead->Forget();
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
        const QSize Box = FPaneAhead->DecodeBox();
        try {
            // A picture larger than the pane is decoded only as large as the pane draws it;
            // it keeps its own size for every rule below.
            Holder.LoadFromFile(Path, Box);
        } catch (...) {
            // A display whose wait was ended (Stop, the close) or whose file did not answer
            // in time has failed as a whole; FreeImage would only wait for it once more.
            if (TApplication::WaitBroken() || FDecoder.Unanswered(Path)) {
                ShowFallback();
                return;
            }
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
        FPaneAhead->Shown(Index, Path, Box, Serial);
    } catch (...) {
        // Whatever fails here (an index that is no entry, a copy the pane refuses, the message
        // box itself) is a picture that cannot be shown, which a browser meets every day: it
        // ends in the fallback picture, never in the exception dialog, and no caller of
        // ShowPicture has a failure of its own to handle.
        ShowFallback();
    }
}

// ---------------------------------------------------------------------------------------
// Gathering pictures

void TMainForm::AddThumbnail(int Index)
{
    // A thumbnail added in a message turn of another's (its FreeImage error's message box)
    // gets a holder of its own.
    std::unique_ptr<TImage> Own;
    if (!FThumbnailHolder)
        FThumbnailHolder = std::make_unique<TImage>();
    else if (!FThumbnailHolder->Picture().Empty())
        Own = std::make_unique<TImage>();
    TImage& Thumbnail = Own ? *Own : *FThumbnailHolder;
    // Emptied after use, so that the next thumbnail is drawn on an empty holder, as on a new one.
    const auto Emptied = qScopeGuard([&Thumbnail] { Thumbnail.Picture().Clear(); });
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
    // Stop ends the first display's wait too; the display is then as one that failed.
    if (FileListBox->Count() == 1)
        ShowPicture(0);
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
    return WaitForCall<TPathKind>(Bytes,
                                  [Bytes] {
                                      struct stat Info;
                                      if (StatPath(Bytes, &Info) != 0)
                                          return TPathKind::Missing;
                                      return S_ISDIR(Info.st_mode) ? TPathKind::Folder
                                                                   : TPathKind::Other;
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

void TMainForm::OpenNames(const QStringList& Names, const std::function<void(int Index)>& Missing)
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
        for (int Index = 0; Index < Names.size(); ++Index) {
            const QString& Name = Names[Index];
            if (FStopRequested || TApplication::Terminating())
                break;
            TPathKind Kind;
            {
                const TApplication::TWaitBreak Break(FStopRequested);
                Kind = KindOfPath(Name);
            }
            if (FStopRequested)
                break;
            if (Kind == TPathKind::Missing) {
                if (Missing)
                    Missing(Index);
                continue;
            }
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
