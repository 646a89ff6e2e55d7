/*
 * Fake dialogs for tests, in force from construction to destruction. The Answer methods queue
 * replies in FReplies. Each dialog method first appends a Call to FCalls, then asks Take for the
 * oldest reply of its own kind, which runs that reply's whileOpen hook and hands back the answer.
 * When Take finds nothing, every kind but the message box adds a GoogleTest failure and returns a
 * default.
 */
#include "support/ScriptedDialogs.h"

#include <gtest/gtest.h>

namespace {
// Names the kind in failure messages; the last return covers a value outside the enumerators.
const char* KindName(TScriptedDialogs::Kind kind)
{
    switch (kind) {
    case TScriptedDialogs::Kind::MessageBox:
        return "message box";
    case TScriptedDialogs::Kind::Confirm:
        return "confirmation";
    case TScriptedDialogs::Kind::ExceptionBox:
        return "exception dialog";
    case TScriptedDialogs::Kind::SelectDirectory:
        return "directory dialog";
    case TScriptedDialogs::Kind::OpenFiles:
        return "open-file dialog";
    }
    return "dialog";
}
} // namespace

TScriptedDialogs::TScriptedDialogs()
{
    TDialogs::Install(this);
}

TScriptedDialogs::~TScriptedDialogs()
{
    // Installs nullptr in place of this object before its queues are destroyed.
    TDialogs::Install(nullptr);
}

void TScriptedDialogs::AnswerConfirm(Answer answer, WhileOpen whileOpen)
{
    // The fields follow Reply's order: kind, answer, directory, files, hook. The unused ones stay
    // empty.
    FReplies.push_back({Kind::Confirm, answer, {}, {}, std::move(whileOpen)});
}

void TScriptedDialogs::AnswerException(Answer answer, WhileOpen whileOpen)
{
    FReplies.push_back({Kind::ExceptionBox, answer, {}, {}, std::move(whileOpen)});
}

void TScriptedDialogs::AnswerMessageBox(WhileOpen whileOpen)
{
    FReplies.push_back({Kind::MessageBox, Answer::Ok, {}, {}, std::move(whileOpen)});
}

void TScriptedDialogs::AnswerDirectory(const QString& directory, WhileOpen whileOpen)
{
    FReplies.push_back({Kind::SelectDirectory, Answer::Ok, directory, {}, std::move(whileOpen)});
}

void TScriptedDialogs::AnswerFiles(const QStringList& files, WhileOpen whileOpen)
{
    FReplies.push_back({Kind::OpenFiles, Answer::Ok, {}, files, std::move(whileOpen)});
}

QList<TScriptedDialogs::Call> TScriptedDialogs::CallsOf(Kind kind) const
{
    QList<Call> calls;
    for (const Call& call : FCalls) {
        if (call.kind == kind)
            calls.append(call);
    }
    return calls;
}

// Counts the replies of every kind still queued; the window fixture's TearDown expects zero.
int TScriptedDialogs::Pending() const
{
    return static_cast<int>(FReplies.size());
}

// The first queued reply of that kind; replies of other kinds keep their places.
bool TScriptedDialogs::Take(Kind kind, Reply& reply)
{
    // Searches from the front, so replies of one kind go first in, first out. With Confirm Yes,
    // Directory and Confirm No queued, the first Confirm gets Yes and the Directory stays at the
    // front.
    for (auto it = FReplies.begin(); it != FReplies.end(); ++it) {
        if (it->kind == kind) {
            // Moves the reply out and erases it before whileOpen runs, so a dialog the hook opens
            // takes the next reply and never this one again.
            reply = std::move(*it);
            FReplies.erase(it);
            if (reply.whileOpen)
                reply.whileOpen();
            return true;
        }
    }
    return false;
}

void TScriptedDialogs::MessageBox(QWidget* parent, const QString& text)
{
    // Recorded before a reply is looked for, so a dialog with nothing queued still shows in Calls.
    FCalls.append({Kind::MessageBox, ApplicationTitle(), text, {}, {}, parent});
    Reply reply;
    // The result is ignored: a message box with nothing queued is no failure.
    Take(Kind::MessageBox, reply);
}

TDialogs::Answer TScriptedDialogs::Confirm(QWidget* parent, const QString& text)
{
    FCalls.append({Kind::Confirm, QStringLiteral("Confirmation"), text, {}, {}, parent});
    Reply reply;
    if (!Take(Kind::Confirm, reply)) {
        ADD_FAILURE() << "unexpected " << KindName(Kind::Confirm) << ": " << qPrintable(text);
        return Answer::Cancel;
    }
    return reply.answer;
}

TDialogs::Answer TScriptedDialogs::ExceptionBox(const QString& caption, const QString& text)
{
    FCalls.append({Kind::ExceptionBox, caption, text, {}, {}, nullptr});
    Reply reply;
    if (!Take(Kind::ExceptionBox, reply)) {
        ADD_FAILURE() << "unexpected " << KindName(Kind::ExceptionBox) << ": " << qPrintable(text);
        return Answer::Ok;
    }
    return reply.answer;
}

bool TScriptedDialogs::SelectDirectory(QWidget* parent, const QString& title,
                                       const QString& initialDir, QString& chosen)
{
    FCalls.append({Kind::SelectDirectory, title, {}, initialDir, {}, parent});
    Reply reply;
    if (!Take(Kind::SelectDirectory, reply)) {
        ADD_FAILURE() << "unexpected " << KindName(Kind::SelectDirectory) << ": "
                      << qPrintable(title);
        return false;
    }
    // An empty queued directory stands for cancel: the method returns false and leaves chosen as
    // it was.
    if (reply.directory.isEmpty())
        return false;
    chosen = reply.directory;
    return true;
}

bool TScriptedDialogs::OpenFiles(QWidget* parent, TOpenOptions options, QStringList& chosen)
{
    FCalls.append({Kind::OpenFiles, {}, {}, {}, options, parent});
    Reply reply;
    if (!Take(Kind::OpenFiles, reply)) {
        ADD_FAILURE() << "unexpected " << KindName(Kind::OpenFiles);
        return false;
    }
    if (reply.files.isEmpty())
        return false;
    chosen = reply.files;
    return true;
}
