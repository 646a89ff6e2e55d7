#pragma once

#include "FreeBitmap.h"

#include <QMainWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QtGlobal>

#include <exception>
#include <functional>
#include <memory>
#include <optional>

class QAction;
class QActionGroup;
class QCloseEvent;
class QDragEnterEvent;
class QDragMoveEvent;
class QDropEvent;
class QFrame;
class QLabel;
class QLineEdit;
class QListWidgetItem;
class QMenu;
class QMenuBar;
class QPushButton;
class QResizeEvent;
class QSplitter;
class TImage;
class TImageList;
class TListBox;
class TListView;
class TOpenDialog;
class TDecoderClient;
class TPaneAhead;
class TThumbnailRedraw;
class TWalkAhead;

namespace Ui {
class TMainForm;
}

// The texts of the window that a translation may change.
QString sprogramtitle();
QString sselectimagedir();
QString sselectimagedirrec();

// The browser's single main window. Its components come from MainForm.ui and are reached
// under their names; every handler runs through the application's exception guard.
class TMainForm : public QMainWindow
{
    Q_OBJECT
public:
    // Every picture and thumbnail of the window is decoded by Decoder, which outlives it.
    explicit TMainForm(TDecoderClient& Decoder, QWidget* parent = nullptr);
    ~TMainForm() override;

    // How the window makes its thumbnails; tests and the benchmark compare against others.
    void SetThumbnailOptions(const TThumbnailOptions& Options) { FThumbnailOptions = Options; }

    // Components of the form, top to bottom.
    QFrame* Panel1 = nullptr;
    QLineEdit* EditFileName = nullptr;
    QSplitter* SplitterHoriz = nullptr; // holds Panel2 above Panel3
    QFrame* Panel2 = nullptr;
    QSplitter* Splitter = nullptr; // holds FileListBox left of Image
    TListBox* FileListBox = nullptr;
    TImage* Image = nullptr;
    QFrame* Panel3 = nullptr;
    TListView* PicListView = nullptr;
    QFrame* Panel4 = nullptr;
    QLabel* Label1 = nullptr;
    QLineEdit* ScaleEdit = nullptr;
    QPushButton* ButtonBreak = nullptr;
    QPushButton* ButtonOpenTestFolder = nullptr;
    QMenuBar* MainMenu1 = nullptr;
    QMenu* File1 = nullptr;
    QAction* MIOpen = nullptr;
    QAction* MIOPenDir = nullptr;
    QAction* OpenDirRecursiv = nullptr;
    QAction* MenuItem1 = nullptr;
    QAction* MIQuit = nullptr;
    QActionGroup* ActionList1 = nullptr;
    QAction* ActionOpen = nullptr;
    QAction* ActionOpenDir = nullptr;
    QAction* ActionExit = nullptr;
    QAction* ActionClear = nullptr;
    QAction* ActionOpenAllSubDirs = nullptr;
    TOpenDialog* OpenDialogImage = nullptr;
    TImageList* ImageListLarge = nullptr;

    // Handlers of the window's events; Sender is the object that raised the event.
    void FormCreate(QObject* Sender);
    void FormCloseQuery(QObject* Sender, bool& CanClose);
    void FormResize(QObject* Sender);
    void FileListBoxSelectionChange(QObject* Sender, bool User);
    void PicListViewSelectItem(QObject* Sender, QListWidgetItem* Item, bool Selected);
    void ButtonBreakClick(QObject* Sender);
    void ButtonOpenTestFolderClick(QObject* Sender);
    void ActionOpenExecute(QObject* Sender);
    void ActionOpenDirExecute(QObject* Sender);
    void ActionExitExecute(QObject* Sender);
    void ActionClearExecute(QObject* Sender);
    void OpenDirRecursivelyExecute(QObject* Sender);
    void FormDropFiles(QObject* Sender, const QStringList& FileNames);

    // Opens names given at start-up, in their order, as drops of them one by one would, but
    // a folder adds its tree's pictures to the list instead of replacing it: whoever names
    // two folders, or a file and then a folder, wants all of them. Stop, or closing the
    // window, leaves the names not yet reached. A name that names nothing is skipped, and
    // Missing told its place among the names.
    void OpenNames(const QStringList& Names, const std::function<void(int Index)>& Missing = {});

protected:
    void closeEvent(QCloseEvent* event) override;
    void dragEnterEvent(QDragEnterEvent* event) override;
    void dragMoveEvent(QDragMoveEvent* event) override;
    void dropEvent(QDropEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    friend struct TMainFormTestAccess;

    using TNotifyHandler = void (TMainForm::*)(QObject*);

    void BuildFromLayout();
    void ApplySystemColours();
    void FitCaptions();
    void SetStoredSizes();
    void BindEvents();
    void NameForAssistiveTools();
    void AcceptDrops();
    void OnClick(QObject* sender, TNotifyHandler handler);
    void OnExecute(QAction* action, TNotifyHandler handler);
    void LinkMenuItem(QAction* item, QAction* action);

    void ApplicationException(QObject* Sender, std::exception_ptr E);

    void ShowPicture(int Index);
    void SelectPicture(int Index);
    void ScanDirectory(const QString& Directory, bool Recursive);
    void AddThumbnail(int Index);

    void GatherDirectory(QObject* Sender, const QString& Title, bool Recursive);
    void GatherFrom(QObject* Sender, const QString& Directory, bool Recursive);
    void BeginGathering();
    void EndGathering();
    void AppendFiles(const QStringList& Files);
    void AppendFoundPicture(const QString& BasePath, const QString& Name);
    void AppendStripItem(const QString& Caption);
    void CompletePendingEntry();

    std::unique_ptr<Ui::TMainForm> ui;
    std::unique_ptr<TOpenDialog> FOpenDialogImage;
    std::unique_ptr<TImageList> FImageListLarge;
    TDecoderClient& FDecoder;
    TThumbnailOptions FThumbnailOptions;

    double FScale = 0;
    qint32 FCurrentIndex = 0;
    qint32 FThumbSize = 0;
    bool FBusy = false;
    bool FStopRequested = false;

    // Counts the selections started and the clearings done, so a selection can tell, after
    // its message turn, that a newer one or a clearing has taken over.
    quint64 FSelectionSerial = 0;
    // How many gatherings are running, one inside another's message turn.
    int FGatherings = 0;
    // The entry a walk appended to the file list and has not yet given its thumbnail and
    // strip item: anything run in the walk's message turn that appends completes it first.
    struct TPendingEntry
    {
        int Index;
        QString Caption;
    };
    std::optional<TPendingEntry> FPendingEntry;
    // What a walk lists and decodes ahead of the entry in hand, across its folders.
    std::unique_ptr<TWalkAhead> FWalkAhead;
    // The holder every thumbnail is drawn on before the strip takes it: one for all of them,
    // since making and destroying a widget for each would cost a walk more than the drawing.
    std::unique_ptr<TImage> FThumbnailHolder;
    std::unique_ptr<TThumbnailRedraw> FThumbnailRedraw;

    // What the pane has decoded ahead: its neighbours, and its picture for a grown pane.
    TPaneAhead* FPaneAhead = nullptr;
};

// The one main window, set while it exists.
extern TMainForm* MainForm;
