#pragma once

#include <QFlags>
#include <QString>
#include <QStringList>

class QWidget;

enum class TOpenOption
{
    ofAllowMultiSelect = 0x1, // several files can be picked at once
    ofEnableSizing = 0x2,     // the dialog can be resized
    ofViewDetail = 0x4        // files are listed with their details
};
using TOpenOptions = QFlags<TOpenOption>;
Q_DECLARE_OPERATORS_FOR_FLAGS(TOpenOptions)

// Every modal dialog of the program goes through this seam: the program uses Qt's dialogs,
// tests install a scripted one that records what was asked and answers as told.
class TDialogs
{
public:
    enum class Answer
    {
        Ok,
        Cancel
    };

    virtual ~TDialogs() = default;

    // A message box with one text and a single OK button, captioned with the application
    // title.
    virtual void MessageBox(QWidget* parent, const QString& text) = 0;
    // A confirmation: the text, OK and Cancel in that order, OK the default, Escape is Cancel,
    // captioned "Confirmation".
    virtual Answer Confirm(QWidget* parent, const QString& text) = 0;
    // The standard exception dialog: error icon, OK and Cancel, captioned with the title.
    virtual Answer ExceptionBox(const QString& caption, const QString& text) = 0;
    // The select-directory dialog; false when cancelled.
    virtual bool SelectDirectory(QWidget* parent, const QString& title, const QString& initialDir,
                                 QString& chosen) = 0;
    // The open-file dialog, no filter, no title, no start folder; false when cancelled, else
    // the chosen files as full paths.
    virtual bool OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen) = 0;

    // The dialogs in use; Qt's unless a test installed others.
    static TDialogs& Current();
    // Installs dialogs (not owned); nullptr goes back to Qt's.
    static void Install(TDialogs* dialogs);

    // The caption of message boxes and of the exception dialog where the program sets none:
    // the executable's file name without folder and extension.
    static QString ApplicationTitle();
};

// The open-file dialog as a component: its options are set once, Execute runs it modally
// through the seam and leaves the chosen files in Files.
class TOpenDialog
{
public:
    TOpenOptions Options() const { return FOptions; }
    void SetOptions(TOpenOptions options) { FOptions = options; }
    const QStringList& Files() const { return FFiles; }

    // False when the user cancels; Files is then empty.
    bool Execute(QWidget* parent);

private:
    TOpenOptions FOptions;
    QStringList FFiles;
};
