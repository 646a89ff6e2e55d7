#include <QApplication>
#include <QString>

#include "MainUnit.h"
#include "platform/Application.h"
#include "decoding/DecoderClient.h"
#include "platform/Dialogs.h"

#include <cstdio>

int main(int argc, char* argv[])
{
    // QApplication aborts with a core dump when it finds no display; say what to do instead.
    if (!TApplication::DisplayAvailable()) {
        std::fputs(qPrintable(TApplication::NoDisplayMessage(argv[0])), stderr);
        return 1;
    }
    QApplication app(argc, argv);
    TApplication::Initialize();

    QString error;
    if (!TDecoderClient::Shared().Start(&error)) {
        TDialogs::Current().MessageBox(
            nullptr, QStringLiteral("The picture decoder could not be started:\n%1").arg(error));
        return 1;
    }

    TMainForm form;
    form.show();
    return app.exec();
}
