#pragma once

#include <QString>
#include <QStringList>

class QWidget;

// Every modal dialog of the program goes through this seam: the program uses Qt's dialogs,
// tests install a scripted one that records what was asked and answers as told.
class TDialogs
{
public:
    enum class Answer { Ok, Cancel };

    virtual ~TDialogs() = default;

    // A message box with one text and a single OK button.
    virtual void MessageBox(QWidget* parent, const QString& text) = 0;
    // A confirmation: the text, OK and Cancel in that order, OK the default, Escape is Cancel,
    // captioned "Confirmation".
    virtual Answer Confirm(QWidget* parent, const QString& text) = 0;
    // The standard exception dialog: error icon, OK and Cancel, captioned with the title.
    virtual Answer ExceptionBox(const QString& caption, const QString& text) = 0;
    // The select-directory dialog; false when cancelled.
    virtual bool SelectDirectory(QWidget* parent, const QString& title, const QString& initialDir,
                                 QString& chosen) = 0;
    // The open-file dialog, several files, no filter; false when cancelled, else full paths.
    virtual bool OpenFiles(QWidget* parent, QStringList& chosen) = 0;

    // The dialogs in use; Qt's unless a test installed others.
    static TDialogs& Current();
    // Installs dialogs (not owned); nullptr goes back to Qt's.
    static void Install(TDialogs* dialogs);
};
