#include "platform/Dialogs.h"

#include <QFileDialog>
#include <QMessageBox>

namespace {

class TQtDialogs final : public TDialogs
{
public:
    void MessageBox(QWidget* parent, const QString& text) override
    {
        QMessageBox box(QMessageBox::NoIcon, QString(), text, QMessageBox::Ok, parent);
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

    bool OpenFiles(QWidget* parent, QStringList& chosen) override
    {
        const QStringList files = QFileDialog::getOpenFileNames(parent);
        if (files.isEmpty())
            return false;
        chosen = files;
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
