#include "DecoderFigures.h"

#include "decoding/DecoderClient.h"

#include <QFile>
#include <QImage>
#include <QImageReader>

#include <unistd.h>

#include <csignal>
#include <vector>

namespace {

// Waits until the process is dead (a zombie its parent has not yet reaped, or gone), so that
// the next request meets a helper that is surely dead, not one still dying.
bool WaitDead(long long pid)
{
    for (int i = 0; i < 2000; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const char state = close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
        if (state == 'Z' || state == 'X')
            return true;
        ::usleep(1000);
    }
    return false;
}

// Kills the helper that took the latest request of the client, then times its next request;
// returns how many helpers were started meanwhile.
int TimeAfterKill(TDecoderClient& client, const QString& onePixel, int times,
                  std::vector<double>& out, bool& ok)
{
    client.DecodePlatform(onePixel); // a helper that has taken a request
    const int startsBefore = client.StartCount();
    for (int i = 0; i < times; ++i) {
        const long long pid = client.HelperPid();
        if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0 || !WaitDead(pid)) {
            ok = false;
            break;
        }
        // A request, not the answer kept from the display before.
        client.DropAhead();
        const double t0 = NowMs();
        const TPlatformDecode d = client.DecodePlatform(onePixel);
        out.push_back(NowMs() - t0);
        ok = ok && d.ok;
    }
    return client.StartCount() - startsBefore;
}

} // namespace

TDecoderFigures RunDecoder(const QString& onePixel, int runs)
{
    TDecoderFigures f;
    TDecoderClient& client = TDecoderClient::Shared();
    std::vector<double> request, bare, crash;
    const int n = 200 * runs;
    for (int i = 0; i < n; ++i) {
        // Each one reaches a helper: a display of the same file again would take the answer
        // kept from the one before.
        client.DropAhead();
        double t0 = NowMs();
        const TPlatformDecode d = client.DecodePlatform(onePixel);
        request.push_back(NowMs() - t0);
        f.ok = f.ok && d.ok;
        t0 = NowMs();
        QImageReader reader(onePixel, "png");
        reader.setDecideFormatFromContent(false);
        const QImage image = reader.read();
        bare.push_back(NowMs() - t0);
        f.ok = f.ok && !image.isNull();
    }
    // A crash as the helper meets it: the process dies between two requests. The next
    // request finds it dead and is served by a fresh helper. In the program's pool an idle
    // helper that is already running would take it instead, so it is measured in a client
    // of one helper.
    {
        TDecoderClient single(TDecoderClient::DefaultHelperPath(), client.Timeout(), 1);
        f.restarts = TimeAfterKill(single, onePixel, 5 * runs, crash, f.ok);
    }
    f.request = Summarize(request);
    f.bare = Summarize(bare);
    f.afterCrash = Summarize(crash);
    return f;
}
