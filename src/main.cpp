#include "CommandLine.h"
#include "MainUnit.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Dialogs.h"
#include "platform/Picture.h"

#include <QApplication>
#include <QCoreApplication>
#include <QString>

#include <cstdio>

int main(int argc, char* argv[])
{
    // QApplication aborts with a core dump when it finds no display; say what to do instead.
    // Help and the version need no window and are answered all the same.
    if (!TApplication::DisplayAvailable()) {
        const QCoreApplication app(argc, argv);
        TCommandLine given = TCommandLine::Parse(argc, argv);
        if (given.Version)
            given.Out += TDecoderClient::SandboxReport(TDecoderClient::DefaultHelperPath());
        if (given.AsksForText()) {
            given.Print();
            return given.ExitCode;
        }
        std::fputs(qPrintable(TApplication::NoDisplayMessage(argv[0])), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    TCommandLine given = TCommandLine::Parse(argc, argv);
    if (given.Version)
        given.Out += TDecoderClient::SandboxReport(TDecoderClient::DefaultHelperPath());
    given.Print();
    if (!given.OpenWindow)
        return given.ExitCode;
    TApplication::Initialize();

    TDecoderClient& decoder = TDecoderClient::Shared();
    TPicture::SetLoader([&decoder](const QString& path, QSize fitWithin) {
        return decoder.LoadPicture(path, fitWithin);
    });
    QString error;
    if (!decoder.Start(&error)) {
        const QString why =
            QStringLiteral("The picture decoder could not be started:\n%1").arg(error);
        // Also for the terminal or the session's log, where the box leaves no trace.
        std::fprintf(stderr, "kestrava: %s\n", qPrintable(why));
        TDialogs::Current().MessageBox(nullptr, why);
        return 1;
    }

    TMainForm form(decoder);
    form.show();
    // From the message loop, as a drop runs: the window is up and answering while it fills.
    if (!given.Names.isEmpty())
        QMetaObject::invokeMethod(
            &form,
            [&form, names = given.Names, spelt = given.Given] {
                TApplication::Guarded(&form, [&form, names, spelt] {
                    form.OpenNames(names, [&spelt](int index) {
                        std::fputs(qPrintable(TCommandLine::MissingText(spelt.value(index))),
                                   stderr);
                    });
                });
            },
            Qt::QueuedConnection);
    return app.exec();
}
