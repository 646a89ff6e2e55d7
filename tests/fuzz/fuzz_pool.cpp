// A whole request through the pool, with every helper it starts played by the input: what a
// taken-over helper sends, in any order, whenever the program has sent it something (a
// request, a memory file, a grant). Answers before their ask, two answers, a record for another
// request, a memory file the program never made, a helper that hangs up or goes silent: the
// request must end, once, with a well-formed picture or none.

#include "AnswerMessages.h"
#include "FuzzSupport.h"
#include "JobPixels.h"
#include "decoding/DecoderChannel.h"
#include "decoding/DecoderPool.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/DescriptorMessages.h"

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <vector>

using namespace DecoderProtocol;

namespace {

QString picture;

// The helpers of one input, as the input plays them.
struct TPlay
{
    TFuzzInput* script = nullptr;
    std::vector<std::unique_ptr<QSocketNotifier>> ends;
    std::uint64_t lastId = 0;
    std::uint64_t previousId = 0;
    int memoryFile = -1; // the last one the program sent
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

// Bytes of the script for pixels: a length, then that many bytes.
QByteArray Chunk(TFuzzInput& script)
{
    const std::size_t n = std::min<std::size_t>(script.Word() % 8192, script.RestSize());
    QByteArray bytes(reinterpret_cast<const char*>(script.Rest()), qsizetype(n));
    for (std::size_t i = 0; i < n; ++i)
        script.Byte();
    return bytes;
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
        answer->id = play->lastId;
        break;
    case 1:
        answer->id = play->lastId + 1;
        break;
    case 2:
        answer->id = play->previousId;
        break;
    default:
        break; // as the record has it
    }
    int fd = -1;
    const int riding = (op >> 6) % 4;
    const QByteArray pixels = riding == 0 ? QByteArray() : Chunk(script);
    if (riding == 1) {
        answer->inlineBytes = std::uint32_t(pixels.size());
        record.append(pixels);
    } else if (riding == 2 && play->memoryFile >= 0) {
        // Into the file the program sent, as the honest helper writes it, then sealed.
        [[maybe_unused]] const auto written =
            ::pwrite(play->memoryFile, pixels.constData(), std::size_t(pixels.size()), 0);
        ::fcntl(play->memoryFile, F_ADD_SEALS, F_SEAL_WRITE);
        fd = play->memoryFile;
    } else if (riding == 3) {
        fd = MemoryFileWith(reinterpret_cast<const std::uint8_t*>(pixels.constData()),
                            std::size_t(pixels.size()));
        ::fcntl(fd, F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE);
    }
    SendAsHelper(int(end.socket()), record, fd, 0);
    if (riding == 3)
        ::close(fd);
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
        TRequest request;
        std::memcpy(&request, message.data(), sizeof request);
        play->previousId = play->lastId;
        play->lastId = request.id;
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
    for (int i = 0; i < records; ++i) {
        const std::uint8_t op = script.Byte();
        if (op % 16 == 15) {
            HangUp(end);
            return;
        }
        if (op % 16 == 14)
            return;
        SendRecord(end, op);
    }
}

// Starts a helper: a socket pair whose far end the script plays, greeted as a sound helper
// greets, or not at all when the script has run out.
int StandIn()
{
    if (!play || play->script->RestSize() == 0)
        return -1;
    int sockets[2];
    Require(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) == 0,
            "a socket pair can be made");
    TAnswer hello;
    SetError(hello, "namespaces, Landlock 7, seccomp, 20 tasks, memory");
    SendMessage(sockets[1], &hello, sizeof hello, -1);
    auto end = std::make_unique<QSocketNotifier>(sockets[1], QSocketNotifier::Read);
    QSocketNotifier* raw = end.get();
    QObject::connect(raw, &QSocketNotifier::activated, raw, [raw] { OnProgramMessage(*raw); });
    play->ends.push_back(std::move(end));
    return sockets[0];
}

} // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***)
{
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    static int argc = 1;
    static char name[] = "kestrava-fuzz-pool";
    static char* argv[] = {name, nullptr};
    new QApplication(argc, argv);
    // A picture to open: the pool opens the file before a helper sees its descriptor.
    picture = QDir::temp().filePath(QStringLiteral("kestrava-fuzz-pool-%1.png").arg(::getpid()));
    QImage(4, 3, QImage::Format_RGB32).save(picture, "PNG");
    std::atexit([] { QFile::remove(picture); });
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
                          std::chrono::milliseconds(100), 1 + how % 2);
        TThumbnailDrawing thumbnail;
        if (how & 2)
            thumbnail = {96, 102, 102, (how & 4) ? 2.0 : 1.0};
        const TDecodeJobPtr job =
            pool.Submit((how & 8) ? TKind::FreeImage : TKind::Platform, picture,
                        (how & 16) ? QSize(200, 150) : QSize(), 0, false, thumbnail);
        pool.Await(job);
        Require(job->state == TDecodeJob::TState::Done, "an awaited request ends");
        ReadPixels(*job);
    }
    play = nullptr;
    return 0;
}
