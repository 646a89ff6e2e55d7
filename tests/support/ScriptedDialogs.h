#pragma once

#include "platform/Dialogs.h"

#include <QList>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <QWidget>

#include <deque>
#include <functional>

// Dialogs for tests: installed for the object's lifetime, they record every dialog the
// program asks for and answer from the answers queued for that kind of dialog. A dialog with
// nothing queued is a test failure (except the message box, whose only answer is OK) and is
// answered in the way that changes least: Cancel, or OK for the exception dialog, whose
// Cancel would end the test program.
class TScriptedDialogs final : public TDialogs
{
public:
    enum class Kind
    {
        MessageBox,
        Confirm,
        ExceptionBox,
        SelectDirectory,
        OpenFiles
    };

    struct Call
    {
        Kind kind;
        QString caption;      // the caption or the dialog's title, where the program passes one
        QString text;         // the message
        QString initialDir;   // SelectDirectory
        TOpenOptions options; // OpenFiles
        QPointer<QWidget> parent;
    };

    // Runs while the dialog is "open", before it answers: the place where a real dialog's
    // own message loop would let other handlers run.
    using WhileOpen = std::function<void()>;

    TScriptedDialogs();
    ~TScriptedDialogs() override;
    TScriptedDialogs(const TScriptedDialogs&) = delete;
    TScriptedDialogs& operator=(const TScriptedDialogs&) = delete;

    void AnswerConfirm(Answer answer, WhileOpen whileOpen = {});
    void AnswerException(Answer answer, WhileOpen whileOpen = {});
    void AnswerMessageBox(WhileOpen whileOpen);
    // An empty directory or file list means the user cancelled.
    void AnswerDirectory(const QString& directory, WhileOpen whileOpen = {});
    void AnswerFiles(const QStringList& files, WhileOpen whileOpen = {});

    const QList<Call>& Calls() const { return FCalls; }
    QList<Call> CallsOf(Kind kind) const;
    // Answers queued but not asked for.
    int Pending() const;

    void MessageBox(QWidget* parent, const QString& text) override;
    Answer Confirm(QWidget* parent, const QString& text) override;
    Answer ExceptionBox(const QString& caption, const QString& text) override;
    bool SelectDirectory(QWidget* parent, const QString& title, const QString& initialDir,
                         QString& chosen) override;
    bool OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen) override;

private:
    struct Reply
    {
        Kind kind;
        Answer answer = Answer::Cancel;
        QString directory;
        QStringList files;
        WhileOpen whileOpen;
    };

    bool Take(Kind kind, Reply& reply);

    QList<Call> FCalls;
    std::deque<Reply> FReplies;
};
