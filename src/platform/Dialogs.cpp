#include "platform/Dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>
#include <QSettings>

namespace {

// Qt's file dialog keeps its last folder, history and view in QSettings(UserScope,
// "QtProject"), which on Linux is ~/.config/QtProject.conf. The program writes no file, so
// the user scope of those settings points where no folder can ever be made: QSettings then
// finds nothing to read, and gives up before it creates a folder, a lock or a temporary
// file.
void KeepNoDialogState()
{
    for (const QSettings::Format format : {QSettings::NativeFormat, QSettings::IniFormat})
        QSettings::setPath(format, QSettings::UserScope, QStringLiteral("/dev/null"));
}

// Qt's own widget dialogs and never the desktop's: a native one (GTK's, KDE's, the portal's)
// runs code that this program cannot keep from writing the desktop's recent files and its
// own state.
constexpr QFileDialog::Options FileDialogOptions = QFileDialog::DontUseNativeDialog;

class TQtDialogs final : public TDialogs
{
public:
    TQtDialogs() { KeepNoDialogState(); }

    void MessageBox(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::NoIcon, ApplicationTitle(), text, QMessageBox::Ok, parent);
        box.exec();
    }

    Answer Confirm(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::Question, QStringLiteral("Confirmation"), text,
                        QMessageBox::Ok | QMessageBox::Cancel, parent);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
    }

    Answer ExceptionBox(const QString& caption, const QString& text) override
    {
        QMessageBox box(QMessageBox::Critical, caption, text,
                        QMessageBox::Ok | QMessageBox::Cancel);
        box.setDefaultButton(QMessageBox::Ok);
        box.setEscapeButton(QMessageBox::Cancel);
        return box.exec() == QMessageBox::Ok ? Answer::Ok : Answer::Cancel;
    }

    bool SelectDirectory(QWidget* parent, const QString& title, const QString& initialDir,
                         QString& chosen) override
    {
        QFileDialog dialog(parent, title, initialDir);
        dialog.setOptions(FileDialogOptions | QFileDialog::ShowDirsOnly);
        dialog.setFileMode(QFileDialog::Directory);
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        chosen = dialog.selectedFiles().constFirst();
        return true;
    }

    bool OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen) override
    {
        QFileDialog dialog(parent);
        dialog.setOptions(FileDialogOptions);
        dialog.setFileMode(options.testFlag(TOpenOption::ofAllowMultiSelect)
                               ? QFileDialog::ExistingFiles
                               : QFileDialog::ExistingFile);
        dialog.setViewMode(options.testFlag(TOpenOption::ofViewDetail) ? QFileDialog::Detail
                                                                       : QFileDialog::List);
        dialog.setSizeGripEnabled(options.testFlag(TOpenOption::ofEnableSizing));
        if (dialog.exec() != QDialog::Accepted || dialog.selectedFiles().isEmpty())
            return false;
        chosen = dialog.selectedFiles();
        return true;
    }
};

TDialogs* installed = nullptr;

} // namespace

TDialogs& TDialogs::Current()
{
    static TQtDialogs qtDialogs;
    return installed ? *installed : qtDialogs;
}

void TDialogs::Install(TDialogs* dialogs)
{
    installed = dialogs;
}

QString TDialogs::ApplicationTitle()
{
    return QFileInfo(QCoreApplication::applicationFilePath()).completeBaseName();
}

bool TOpenDialog::Execute(QWidget* parent)
{
    QStringList chosen;
    const bool ok = TDialogs::Current().OpenFiles(parent, FOptions, chosen);
    FFiles = ok ? chosen : QStringList();
    return ok;
}
