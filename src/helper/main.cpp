// kestrava-decoder: the only process that decodes users' picture files. It answers one
// request at a time on descriptor 3 until the program closes its end, and runs under limits
// that turn a hostile file into one failed read: the program kills and replaces it when it
// crashes, hangs or answers nonsense. Each request brings its file as an open descriptor;
// the helper itself opens nothing, and decodes in a sandbox that a file which takes it over
// cannot leave.

#include "helper/Decoders.h"
#include "helper/LibraryReaders.h"
#include "helper/Sandbox.h"
#include "helper/WorkingMemory.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/DescriptorMessages.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QImage>
#include <QImageReader>

#include <FreeImage.h>

#include <fcntl.h>
#include <malloc.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <utility>

using namespace DecoderProtocol;

namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif

void ApplyLimits()
{
    const rlimit noCore{0, 0};
    ::setrlimit(RLIMIT_CORE, &noCore);
    // ASan reserves terabytes of shadow address space, which RLIMIT_AS would forbid; in that
    // build the memory limit comes from the sanitizer's own options (below).
    if (!kAddressSanitizer) {
        const rlimit space{kAddressSpaceLimit, kAddressSpaceLimit};
        ::setrlimit(RLIMIT_AS, &space);
    }
}

// A decode takes what its picture needs and frees it when it is done: a progressive JPEG
// holds all of its coefficients, 72 MB for a camera's 24 megapixels. glibc keeps freed
// memory for the next allocation, and after each large block freed it raises the size from
// which it maps blocks on their own to that block's, so that the next such block lands in a
// heap that never shrinks: a helper would keep the largest picture it decoded for as long as
// it lives, and the program runs one per core. Blocks from this size on are therefore always
// mapped on their own, and go back the moment they are freed.
constexpr int kMapBlocksFrom = 1 << 20;
// What an answer may leave free in the heap: more goes back to the system.
constexpr std::size_t kKeepFree = std::size_t(4) << 20;

void KeepMemorySmall()
{
    ::mallopt(M_MMAP_THRESHOLD, kMapBlocksFrom);
    ::mallopt(M_TRIM_THRESHOLD, kMapBlocksFrom);
}

// Once an answer is sent: whatever the decode left free amid the heap (or in the heaps of
// the threads that scaled its picture) is handed back, so that an idle helper holds its
// small working set only. Small decodes leave too little to be worth the call.
void GiveBackMemory()
{
    if (::mallinfo2().fordblks > kKeepFree)
        ::malloc_trim(0);
}

// The answer with its pixels: the memory file riding on it, or the bytes behind its record,
// which the record announces.
bool Send(TAnswer answer, const TAnswerPixels& pixels)
{
    const std::vector<unsigned char>& more = pixels.Inline();
    answer.inlineBytes = std::uint32_t(more.size());
    return SendMessage(kHelperSocket, &answer, sizeof answer, pixels.Get(), 0, more.data(),
                       more.size()) == static_cast<ssize_t>(sizeof answer + more.size());
}

enum class TReceived
{
    Request,
    Closed,
    Malformed
};

// One request and the descriptors riding on it. file is the one descriptor that came, or -1
// when none or more than one came (surplus; all of them are closed then).
TReceived ParseRequest(const TReceivedMessage& received, TRequest& request, int& file,
                       bool& surplus)
{
    file = -1;
    surplus = false;
    const ssize_t got = received.got;
    file = received.fd;
    // The kernel drops the descriptors beyond the room and says so.
    if (received.surplus > 0 || received.descriptorsCut) {
        if (file >= 0)
            ::close(file);
        file = -1;
        surplus = true;
    }
    auto refuse = [&](TReceived why) {
        if (file >= 0)
            ::close(file);
        file = -1;
        return why;
    };
    if (got <= 0)
        return refuse(TReceived::Closed);
    if (got != static_cast<ssize_t>(sizeof request) || received.truncated ||
        request.magic != kRequestMagic || request.pathLength == 0 || request.pathLength >= kMaxPath)
        return refuse(TReceived::Malformed);
    request.path[request.pathLength] = '\0';
    return TReceived::Request;
}

// A request that came behind the one being decoded while its memory file was awaited.
struct THeldRequest
{
    bool held = false;
    TReceived received = TReceived::Closed;
    TRequest request;
    int file = -1;
    bool surplus = false;
} held;

TReceived ReceiveRequest(TRequest& request, int& file, bool& surplus)
{
    if (held.held) {
        held.held = false;
        request = held.request;
        file = held.file;
        surplus = held.surplus;
        return held.received;
    }
    return ParseRequest(ReceiveMessage(kHelperSocket, &request, sizeof request), request, file,
                        surplus);
}

std::uint64_t decodingId = 0;
TKind decodingKind = TKind::Platform;

// Waits for the program's reply to what the helper asked of it, a record of exactly size
// bytes (and the descriptor riding on it, which the caller owns); a request the program sent
// behind meanwhile is kept for later. False when anything else came.
bool AwaitReply(void* reply, std::size_t size, TReceivedMessage& received)
{
    for (;;) {
        static TRequest message;
        received = ReceiveMessage(kHelperSocket, &message, sizeof message);
        if (received.got == ssize_t(size)) {
            std::memcpy(reply, &message, size);
            return true;
        }
        if (held.held) {
            if (received.fd >= 0)
                ::close(received.fd);
            return false;
        }
        held.received = ParseRequest(received, message, held.file, held.surplus);
        held.request = message;
        held.held = true;
        if (held.received != TReceived::Request)
            return false;
    }
}

// Asks the program for the memory file of the picture shape describes and waits for it. -1
// when no file of exactly that size came.
int AskForMemoryFile(const TAnswer& shape, std::size_t size)
{
    TAnswer asked = shape;
    asked.status = TStatus::Memory;
    asked.id = decodingId;
    asked.inlineBytes = 0;
    if (SendMessage(kHelperSocket, &asked, sizeof asked, -1) != ssize_t(sizeof asked))
        return -1;
    TMemoryFile memory;
    TReceivedMessage received;
    if (!AwaitReply(&memory, sizeof memory, received))
        return -1;
    struct stat info;
    if (memory.magic == kMemoryMagic && memory.id == decodingId && memory.size == size &&
        received.fd >= 0 && received.surplus == 0 && !received.descriptorsCut &&
        ::fstat(received.fd, &info) == 0 && std::size_t(info.st_size) == size)
        return received.fd;
    if (received.fd >= 0)
        ::close(received.fd);
    return -1;
}

// Asks the program for the working memory of a large decode and waits until it is granted
// or the request is taken back: the helpers' large decodes together keep within what the
// program allows them.
TWorkingMemory AskForWorkingMemory(std::uint64_t bytes)
{
    TAnswer asked;
    asked.kind = decodingKind;
    asked.status = TStatus::WorkingMemory;
    asked.id = decodingId;
    asked.workingBytes = bytes;
    if (SendMessage(kHelperSocket, &asked, sizeof asked, -1) != ssize_t(sizeof asked))
        return TWorkingMemory::Refused;
    TMemoryGrant grant;
    TReceivedMessage received;
    if (!AwaitReply(&grant, sizeof grant, received))
        return TWorkingMemory::Refused;
    if (received.fd >= 0) {
        ::close(received.fd);
        return TWorkingMemory::Refused;
    }
    if (grant.magic != kGrantMagic || grant.id != decodingId)
        return TWorkingMemory::Refused;
    if (grant.bytes == 0)
        return TWorkingMemory::Deferred;
    return grant.bytes == bytes ? TWorkingMemory::Granted : TWorkingMemory::Refused;
}

// A failed read of the request's kind, with the reason where the kind has room for one.
TDecoded FailedRead(const TRequest& request, const char* why)
{
    TDecoded result;
    if (request.kind == TKind::FreeImage) {
        result.answer.kind = TKind::FreeImage;
        result.answer.status = TStatus::ReadFailed;
    } else {
        result.answer.kind = TKind::Platform;
        result.answer.status = TStatus::Error;
        SetError(result.answer, why);
    }
    return result;
}

TDecoded Decode(const TRequest& request, int file, QByteArray head)
{
    struct stat info;
    if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
        return FailedRead(request, "Not a regular file");
    return request.kind == TKind::FreeImage ? DecodeWithFreeImage(request, file)
                                            : DecodeWithQt(request, file, std::move(head));
}

// The head of the request the program sent behind the one in hand, read while that one
// decodes: on a share the read is a round trip, which would otherwise wait for the decode.
// What a picture's decode reads first: its head, or the whole of a small one.
class THeadAhead
{
public:
    ~THeadAhead() { Drop(); }

    // Takes the request behind when it has come already, and begins to read its head.
    void Start()
    {
        if (held.held)
            return;
        static TRequest message;
        const TReceivedMessage received =
            ReceiveMessage(kHelperSocket, &message, sizeof message, MSG_DONTWAIT);
        if (received.got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
            return;
        held.received = ParseRequest(received, message, held.file, held.surplus);
        held.request = message;
        held.held = true;
        if (held.received != TReceived::Request || held.file < 0 ||
            message.kind != TKind::Platform || message.source == TThumbSource::Cache ||
            message.source == TThumbSource::Header)
            return;
        FThread = std::thread([this, file = held.file] {
            struct stat info;
            if (::fstat(file, &info) != 0 || !S_ISREG(info.st_mode))
                return;
            FBytes.resize(qsizetype(std::min<off_t>(info.st_size, kHeadAhead)));
            qsizetype done = 0;
            while (done < FBytes.size()) {
                const ssize_t n = ::pread(file, FBytes.data() + done,
                                          std::size_t(FBytes.size() - done), off_t(done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n <= 0)
                    break;
                done += n;
            }
            FBytes.truncate(done);
        });
    }
    // The head read for the request just taken from those held; empty when none was read.
    QByteArray Take()
    {
        if (!FThread.joinable())
            return {};
        FThread.join();
        return std::exchange(FBytes, {});
    }
    void Drop() { Take(); }

private:
    static constexpr qsizetype kHeadAhead = 64 * 1024;
    std::thread FThread;
    QByteArray FBytes;
};

// Qt loads an image plugin the first time a reader asks for its format; one loaded inside
// the sandbox would need open and executable mappings, so every one is loaded now. Reading
// a small picture through each also runs whatever a reader sets up on its first use.
void LoadEveryReader()
{
    QByteArray png;
    {
        QBuffer out(&png);
        out.open(QIODevice::WriteOnly);
        QImage picture(4, 4, QImage::Format_RGB32);
        picture.fill(Qt::gray);
        picture.save(&out, "PNG");
    }
    // The readers' complaints about a picture that is not theirs say nothing.
    const QtMessageHandler previous =
        qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
    for (const QByteArray& format : QImageReader::supportedImageFormats()) {
        QBuffer in(&png);
        in.open(QIODevice::ReadOnly);
        QImageReader reader(&in, format);
        reader.setDecideFormatFromContent(false);
        reader.setAutoDetectImageFormat(false);
        reader.canRead();
        QImage ignored;
        reader.read(&ignored);
    }
    qInstallMessageHandler(previous);
}

// -----------------------------------------------------------------------------------------

} // namespace

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer build's memory limit in place of RLIMIT_AS: an allocation beyond it answers
// null (a failed read), and a helper whose memory grows past it is ended (a crash, to the
// program). Leaks are not looked for: the program kills the helper rather than letting it exit.
extern "C" const char* __asan_default_options()
{
    return "allocator_may_return_null=1:max_allocation_size_mb=1100:hard_rss_limit_mb=2048:"
           "detect_leaks=0";
}
#endif

// The readers' own diagnostics (libtiff writes straight to stderr, bypassing FreeImage's
// message handler) would land in the terminal the program was started from; failed reads are
// the program's to report. The sanitizer build keeps stderr for its reports.
static void SilenceDiagnostics()
{
#if !defined(__SANITIZE_ADDRESS__)
    if (std::getenv("KESTRAVA_DECODER_STDERR"))
        return;
    const int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null >= 0) {
        ::dup2(null, STDERR_FILENO);
        ::close(null);
    }
#endif
}

int main(int argc, char* argv[])
{
    ApplyLimits();
    SilenceDiagnostics();
    KeepMemorySmall();
    std::signal(SIGPIPE, SIG_DFL);
    // Nothing FreeImage has to say reaches the user; the program reports failed reads itself.
    try {
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
    } catch (...) {
    }
    QCoreApplication app(argc, argv);
    QImageReader::setAllocationLimit(kQtAllocationLimitMb);
    LoadEveryReader();
    PrepareLibraryReaders();
    SetMemoryFileSource(AskForMemoryFile);
    SetWorkingMemorySource(AskForWorkingMemory);

    TAnswer hello;
    std::string why;
    TSandboxLayers layers;
    if (!EnterSandbox({kHelperSocket}, &why, &layers)) {
        hello.status = TStatus::Unsafe;
        SetError(hello, why.c_str());
        Send(hello, TAnswerPixels());
        return 4;
    }
    SetError(hello, layers.Text().c_str());
    if (!Send(hello, TAnswerPixels()))
        return 1;
    THeadAhead ahead;
    for (;;) {
        TRequest request;
        int file = -1;
        bool surplus = false;
        const bool wasHeld = held.held;
        const TReceived received = ReceiveRequest(request, file, surplus);
        // Read ahead only for the request it was read for.
        QByteArray head = ahead.Take();
        if (!wasHeld)
            head.clear();
        if (received == TReceived::Closed)
            return 0;
        if (received == TReceived::Malformed)
            return 2;
        TDecoded decoded;
        decodingId = request.id;
        decodingKind = request.kind;
        if (file >= 0) {
            ahead.Start();
            decoded = Decode(request, file, std::move(head));
            ::close(file);
        } else if (surplus) {
            decoded = FailedRead(request, "More than one file came with the request");
        } else {
            decoded = FailedRead(request, "No file came with the request");
        }
        decoded.answer.id = request.id;
        const bool sent = Send(decoded.answer, decoded.pixels);
        if (!sent)
            return 3;
        decoded = TDecoded();
        GiveBackMemory();
    }
}
