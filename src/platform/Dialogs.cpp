#include "platform/Dialogs.h"

#include <QCoreApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

class TQtDialogs final : public TDialogs
{
public:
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
        const QString dir = QFileDialog::getExistingDirectory(parent, title, initialDir);
        if (dir.isEmpty())
            return false;
        chosen = dir;
        return true;
    }

    bool OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen) override
    {
        QFileDialog dialog(parent);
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
