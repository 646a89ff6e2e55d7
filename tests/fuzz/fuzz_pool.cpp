// Requests through the pool, with every helper it starts played by the input: what a
// taken-over helper sends, in any order, whenever the program has sent it something (a
// request, a memory file, a grant), and what the program asks meanwhile. Answers before their
// ask, two answers, a record for another request, a memory file the program never made, a
// helper that hangs up or goes silent, honest answers and asks among them, requests made
// ahead and taken, polled, forgotten or dropped, Stop pressed in a wait, time passing: every
// awaited request must end, once, with a well-formed picture or none.

#include "AnswerMessages.h"
#include "FuzzSupport.h"
#include "JobPixels.h"
#include "PictureRules.h"
#include "decoding/DecoderChannel.h"
#include "decoding/DecoderPool.h"
#include "decoding/ThumbnailCache.h"
#include "platform/Application.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/DescriptorMessages.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFileInfo>
#include <QImage>
#include <QSocketNotifier>
#include <QTimer>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <utility>
#include <vector>

using namespace DecoderProtocol;

namespace {

// Two pictures: the first with an entry in the desktop's thumbnail cache, the second without.
constexpr QSize kPictureSizes[] = {{40, 30}, {4, 3}};
std::array<QString, 2> pictures;
QString cacheHome;

// The helpers of one input, as the input plays them.
struct TPlay
{
    TFuzzInput* script = nullptr;
    std::vector<std::unique_ptr<QSocketNotifier>> ends;
    TRequest last; // the last request the program sent
    std::uint64_t previousId = 0;
    int memoryFile = -1; // the last one the program sent
    // What Stop in a wait sets.
    bool stop = false;
    ~TPlay()
    {
        for (auto& end : ends) {
            if (end->isEnabled() || end->socket() >= 0)
                ::close(int(end->socket()));
        }
        if (memoryFile >= 0)
            ::close(memoryFile);
    }
};
TPlay* play = nullptr;

void HangUp(QSocketNotifier& end)
{
    end.setEnabled(false);
    ::shutdown(int(end.socket()), SHUT_RDWR);
}

// A helper whose program closed its end, or reads no more, is done.
void Offer(QSocketNotifier& end, const QByteArray& bytes, int fd)
{
    if (!OfferAsHelper(int(end.socket()), bytes, fd))
        HangUp(end);
}

// Bytes of the script for pixels: a length, then that many bytes.
QByteArray Chunk(TFuzzInput& script)
{
    const std::size_t n = std::min<std::size_t>(script.Word() % 8192, script.RestSize());
    QByteArray bytes(reinterpret_cast<const char*>(script.Rest()), qsizetype(n));
    for (std::size_t i = 0; i < n; ++i)
        script.Byte();
    return bytes;
}

// The pixels as they ride with an answer: into the memory file the program sent for them,
// as the honest helper writes it, then sealed; or, with none, behind the record.
void SendWithPixels(QSocketNotifier& end, QByteArray record, const QByteArray& pixels,
                    bool intoMemoryFile)
{
    auto* answer = reinterpret_cast<TAnswer*>(record.data());
    int fd = -1;
    if (intoMemoryFile && play->memoryFile >= 0) {
        [[maybe_unused]] const auto written =
            ::pwrite(play->memoryFile, pixels.constData(), std::size_t(pixels.size()), 0);
        ::fcntl(play->memoryFile, F_ADD_SEALS, F_SEAL_WRITE);
        fd = play->memoryFile;
    } else if (!pixels.isEmpty()) {
        answer->inlineBytes = std::uint32_t(pixels.size());
        record.append(pixels);
    }
    Offer(end, record, fd);
}

void SendRecord(QSocketNotifier& end, std::uint8_t op)
{
    TFuzzInput& script = *play->script;
    QByteArray record = AnswerRecordFrom(script);
    auto* answer = reinterpret_cast<TAnswer*>(record.data());
    if (!(op & 0x08))
        answer->magic = kAnswerMagic;
    switch ((op >> 4) % 4) {
    case 0:
        answer->id = play->last.id;
        break;
    case 1:
        answer->id = play->last.id + 1;
        break;
    case 2:
        answer->id = play->previousId;
        break;
    default:
        break; // as the record has it
    }
    const int riding = (op >> 6) % 4;
    const QByteArray pixels = riding == 0 ? QByteArray() : Chunk(script);
    if (riding == 3) {
        const int fd = MemoryFileWith(reinterpret_cast<const std::uint8_t*>(pixels.constData()),
                                      std::size_t(pixels.size()));
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
        Offer(end, record, fd);
        ::close(fd);
        return;
    }
    SendWithPixels(end, record, pixels, riding == 2);
}

QSize FullSizeOf(const TRequest& request)
{
    const QByteArray name(request.path,
                          qsizetype(std::min<std::size_t>(request.pathLength, kMaxPath)));
    return name.contains("-cached") ? kPictureSizes[0] : kPictureSizes[1];
}

// What the honest helper answers the last request: its picture at the size the request asks
// for (a cache entry's with its texts as the entry has them, the header's size alone), or for
// FreeImage a bitmap or its failure; the script chooses among what an honest helper may say.
// For an ask of the memory file, the record that describes the picture.
void SendHonest(QSocketNotifier& end, TStatus status)
{
    TFuzzInput& script = *play->script;
    const TRequest& request = play->last;
    const std::uint8_t choice = script.Byte();
    TAnswer answer;
    answer.kind = request.kind;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.source = request.source;
    const QSize full = FullSizeOf(request);
    QSize size = full;
    if (request.kind == TKind::FreeImage) {
        if (choice & 1 && status == TStatus::Image) {
            answer.status = TStatus::ReadFailed;
            Offer(end, QByteArray(reinterpret_cast<const char*>(&answer), sizeof answer), -1);
            return;
        }
        answer.bitsPerPixel = 24;
        answer.redMask = 0xFF0000;
        answer.greenMask = 0x00FF00;
        answer.blueMask = 0x0000FF;
        answer.bytesPerLine = (size.width() * 3 + 3) / 4 * 4;
    } else {
        answer.fullWidth = full.width();
        answer.fullHeight = full.height();
        if (request.source == TThumbSource::Header) {
            answer.status = TStatus::Error;
            if (choice & 1)
                answer.fullWidth = answer.fullHeight = 0;
            Offer(end, QByteArray(reinterpret_cast<const char*>(&answer), sizeof answer), -1);
            return;
        }
        const TThumbnailDrawing& d = request.thumbnail;
        if (d.edge > 0)
            size = ThumbnailDeviceSize(full.width(), full.height(), d.edge, d.clientWidth,
                                       d.clientHeight, d.ratio);
        else if (request.fitWidth > 0 && request.fitHeight > 0)
            size = full.scaled(request.fitWidth, request.fitHeight, Qt::KeepAspectRatio)
                       .expandedTo(QSize(1, 1));
        if (request.source == TThumbSource::Cache) {
            // An entry without the picture's size sends the program to its header; one of
            // another file, or of an older one, to the picture itself.
            if (choice & 2)
                answer.fullWidth = answer.fullHeight = 0;
            if (!(choice & 4)) {
                const QString path =
                    FullSizeOf(request) == kPictureSizes[0] ? pictures[0] : pictures[1];
                const QByteArray uri = ThumbnailCacheUri(path);
                std::memcpy(answer.thumbUri, uri.constData(),
                            std::min<std::size_t>(std::size_t(uri.size()), kMaxThumbUri - 1));
                struct stat info;
                if (::stat(QFile::encodeName(path).constData(), &info) == 0) {
                    const QByteArray mtime = QByteArray::number(qint64(info.st_mtim.tv_sec));
                    std::memcpy(answer.thumbMTime, mtime.constData(), std::size_t(mtime.size()));
                }
            }
        }
        answer.format = QImage::Format_RGB32;
        answer.bytesPerLine = size.width() * 4;
    }
    answer.width = size.width();
    answer.height = size.height();
    answer.status = status;
    const QByteArray record(reinterpret_cast<const char*>(&answer), sizeof answer);
    if (status != TStatus::Image) {
        Offer(end, record, -1);
        return;
    }
    const QByteArray pixels(qsizetype(kPixelOffset) + answer.bytesPerLine * answer.height,
                            char(choice));
    SendWithPixels(end, record, pixels, choice & 8);
}

// An ask of the memory its decode takes, or the request handed back once the program asked
// it back, as the honest helper makes them.
void SendInterim(QSocketNotifier& end, TStatus status)
{
    TAnswer answer;
    answer.kind = play->last.kind;
    answer.id = play->last.id;
    answer.status = status;
    if (status == TStatus::WorkingMemory)
        answer.workingBytes = std::uint64_t(1 + play->script->Byte()) << 14;
    Offer(end, QByteArray(reinterpret_cast<const char*>(&answer), sizeof answer), -1);
}

// The program sent this helper something: it is taken as the helper would, then the script
// says what the helper sends back (a few records, nothing, or a hang-up).
void OnProgramMessage(QSocketNotifier& end)
{
    alignas(TRequest) std::array<unsigned char, sizeof(TRequest) + 64> message;
    const TReceivedMessage got = ReceiveMessage(int(end.socket()), message.data(), message.size());
    if (got.got <= 0) {
        if (got.fd >= 0)
            ::close(got.fd);
        HangUp(end);
        return;
    }
    std::uint32_t magic = 0;
    std::memcpy(&magic, message.data(), sizeof magic);
    if (magic == kRequestMagic && std::size_t(got.got) == sizeof(TRequest)) {
        play->previousId = play->last.id;
        std::memcpy(&play->last, message.data(), sizeof play->last);
        if (got.fd >= 0)
            ::close(got.fd);
    } else if (magic == kMemoryMagic && got.fd >= 0) {
        if (play->memoryFile >= 0)
            ::close(play->memoryFile);
        play->memoryFile = got.fd;
    } else if (got.fd >= 0) {
        ::close(got.fd);
    }
    TFuzzInput& script = *play->script;
    // A helper whose script has run out dies rather than going silent: a silent one costs a
    // whole limit, and is asked for by its own step.
    if (script.RestSize() == 0) {
        HangUp(end);
        return;
    }
    const int records = 1 + script.Byte() % 3;
    for (int i = 0; i < records && end.isEnabled(); ++i) {
        const std::uint8_t op = script.Byte();
        switch (op % 16) {
        case 15:
            HangUp(end);
            return;
        case 14:
            return;
        case 13:
            SendHonest(end, TStatus::Image);
            break;
        case 12:
            SendHonest(end, TStatus::Memory);
            break;
        case 11:
            SendInterim(end, TStatus::WorkingMemory);
            break;
        case 10:
            SendInterim(end, TStatus::Deferred);
            break;
        case 9:
            // The user presses Stop while the window waits for this helper.
            play->stop = true;
            return;
        default:
            SendRecord(end, op);
            break;
        }
    }
}

// Starts a helper: a socket pair whose far end the script plays, greeted as a sound helper
// greets, as one whose kernel does not bound its tasks, or as one that could not enter its
// sandbox; none starts when the script has run out.
int StandIn()
{
    if (!play || play->script->RestSize() == 0)
        return -1;
    int sockets[2];
    Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0,
            "a socket pair can be made");
    const std::uint8_t greeting = play->script->Byte() % 4;
    TAnswer hello;
    SetError(hello, greeting == 1 ? "namespaces, Landlock 7, seccomp, memory"
                                  : "namespaces, Landlock 7, seccomp, 20 tasks, memory");
    if (greeting == 2) {
        hello.status = TStatus::Unsafe;
        SetError(hello, "Landlock is not available");
    }
    SendMessage(sockets[1], &hello, sizeof hello, -1);
    auto end = std::make_unique<QSocketNotifier>(sockets[1], QSocketNotifier::Read);
    QSocketNotifier* raw = end.get();
    QObject::connect(raw, &QSocketNotifier::activated, raw, [raw] { OnProgramMessage(*raw); });
    play->ends.push_back(std::move(end));
    return sockets[0];
}

// The requests the program makes, as a walk, the pane and a redraw make them.
struct TShape
{
    TKind kind;
    int picture;
    QSize fit;
    TThumbnailDrawing thumbnail;
};
const TShape kShapes[] = {
    {TKind::Platform, 1, {}, {}},
    {TKind::Platform, 0, {}, {96, 102, 102, 1.0}},
    {TKind::Platform, 1, {}, {96, 102, 102, 1.0}},
    {TKind::Platform, 0, {}, {96, 102, 102, 2.0}},
    {TKind::Platform, 0, {200, 150}, {}},
    {TKind::FreeImage, 0, {}, {}},
    {TKind::FreeImage, 1, {96, 96}, {}},
    {TKind::Platform, 1, {3, 2}, {}},
};

TDecodeJobPtr Submit(TDecoderPool& pool, const TShape& shape, bool ahead)
{
    return pool.Submit(shape.kind, pictures[std::size_t(shape.picture)], shape.fit, 0, ahead,
                       shape.thumbnail);
}

// Awaited as the window awaits, with Stop able to break the wait.
void Await(TDecoderPool& pool, const TDecodeJobPtr& job)
{
    play->stop = false;
    const TApplication::TWaitBreak stop(play->stop);
    pool.Await(job);
    Require(job->state == TDecodeJob::TState::Done, "an awaited request ends");
    ReadPixels(*job);
}

// Time passes with the loop turning: helpers answer, limits run out, idle helpers end.
void Pass(int ms)
{
    QEventLoop loop;
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    // The cache the first picture has an entry in: the program only opens it, and the
    // stand-in helpers never read it.
    cacheHome = QDir::temp().filePath(QStringLiteral("kestrava-fuzz-pool-%1").arg(::getpid()));
    ::setenv("XDG_CACHE_HOME", QFile::encodeName(cacheHome).constData(), 1);
    static int argc = 1;
    static char name[] = "kestrava-fuzz-pool";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // Pictures to open: the pool opens the file before a helper sees its descriptor.
    for (std::size_t i = 0; i < pictures.size(); ++i) {
        pictures[i] = cacheHome + (i == 0 ? QStringLiteral("/picture-cached.png")
                                          : QStringLiteral("/picture.png"));
        QDir().mkpath(cacheHome);
        QImage(kPictureSizes[i], QImage::Format_RGB32).save(pictures[i], "PNG");
    }
    const QByteArray entry =
        QCryptographicHash::hash(ThumbnailCacheUri(pictures[0]), QCryptographicHash::Md5).toHex() +
        ".png";
    for (const char* folder : {"normal", "large"}) {
        const QString dir = cacheHome + QStringLiteral("/thumbnails/") + QLatin1String(folder);
        QDir().mkpath(dir);
        QImage(8, 6, QImage::Format_RGB32).save(dir + '/' + QString::fromLatin1(entry), "PNG");
    }
    std::atexit([] { QDir(cacheHome).removeRecursively(); });
    TDecoderChannel::SetStandIn(StandIn);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    TFuzzInput script(data, size);
    const std::uint8_t how = script.Byte();
    TPlay thisPlay;
    thisPlay.script = &script;
    play = &thisPlay;
    {
        // A short limit: a helper that goes silent costs the input little.
        TDecoderPool pool(QStringLiteral("/stand-in/kestrava-decoder"),
                          std::chrono::milliseconds(100), 1 + (how & 3) % 3);
        if (how & 4)
            pool.SetHelperLifetime(1 + script.Byte() % 3, std::chrono::milliseconds(20));
        if (how & 8)
            pool.SetMemoryBudget(std::uint64_t(1 + script.Byte()) << 14);
        // The first step is an awaited request. Taking, polling and forgetting name the
        // request last asked for ahead, or one of the others.
        const int steps = 1 + (how >> 4);
        std::size_t lastAhead = 0;
        bool longPassed = false;
        for (int step = 0; step < steps && (step == 0 || script.RestSize() > 0); ++step) {
            const std::uint8_t op = step == 0 ? script.Byte() & ~7 : script.Byte();
            const std::size_t chosen = (op >> 3) % std::size(kShapes);
            const bool named = op % 8 >= 3 && op % 8 <= 5;
            const std::size_t index = named ? (chosen + lastAhead) % std::size(kShapes) : chosen;
            const TShape& shape = kShapes[index];
            const QString& path = pictures[std::size_t(shape.picture)];
            if (op % 8 == 1)
                lastAhead = index;
            const auto group = static_cast<TAheadGroup>(op >> 6);
            switch (op % 8) {
            case 0:
                Await(pool, Submit(pool, shape, false));
                break;
            case 1:
                Submit(pool, shape, true)->group = group;
                break;
            case 2:
                // A walk asks for its next few at one go.
                for (const TShape& next : kShapes)
                    if (next.thumbnail.edge > 0)
                        Submit(pool, next, true);
                break;
            case 3:
                if (const TDecodeJobPtr job =
                        pool.TakeAhead(shape.kind, path, shape.fit, 0, shape.thumbnail))
                    Await(pool, job);
                break;
            case 4:
                pool.Readiness(shape.kind, path, shape.fit, 0, shape.thumbnail);
                break;
            case 5:
                pool.Forget(shape.kind, path, shape.fit, 0, shape.thumbnail);
                break;
            case 6:
                pool.DropAhead(op & 0x40 ? std::optional<TAheadGroup>(group) : std::nullopt);
                break;
            default: {
                // What the window asks of the pool at its start and in its status line.
                if (op & 0x20 && pool.StartOne(nullptr))
                    pool.HelperPid();
                // Once an input, long enough for the idle helpers' watch to come round.
                static constexpr int kPasses[] = {0, 20, 120, 600};
                const int pass = kPasses[(op >> 3) % 4];
                Pass(pass == 600 && std::exchange(longPassed, true) ? 20 : pass);
                break;
            }
            }
        }
    }
    play = nullptr;
    return 0;
}
