// kestrava-decoder: the only process that decodes users' picture files. It answers one
// request at a time on descriptor 3 until the program closes its end, and runs under limits
// that turn a hostile file into one failed read: the program kills and replaces it when it
// crashes, hangs or answers nonsense.

#include "decoder/Decoders.h"

#include <QCoreApplication>
#include <QImageReader>

#include "decoding/DecoderProtocol.h"

#include <FreeImage.h>

#include <cerrno>
#include <cstdlib>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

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

bool Send(const TAnswer& answer, int memoryFile)
{
    iovec io{const_cast<TAnswer*>(&answer), sizeof answer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(sizeof(int))] = {};
    if (memoryFile >= 0) {
        message.msg_control = control;
        message.msg_controllen = sizeof control;
        cmsghdr* c = CMSG_FIRSTHDR(&message);
        c->cmsg_level = SOL_SOCKET;
        c->cmsg_type = SCM_RIGHTS;
        c->cmsg_len = CMSG_LEN(sizeof(int));
        std::memcpy(CMSG_DATA(c), &memoryFile, sizeof memoryFile);
    }
    ssize_t sent;
    do
        sent = ::sendmsg(kHelperSocket, &message, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    return sent == static_cast<ssize_t>(sizeof answer);
}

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
    std::signal(SIGPIPE, SIG_DFL);
    // Nothing FreeImage has to say reaches the user; the program reports failed reads itself.
    try {
        FreeImage_SetOutputMessage([](FREE_IMAGE_FORMAT, const char*) {});
    } catch (...) {
    }
    QCoreApplication app(argc, argv);
    QImageReader::setAllocationLimit(kQtAllocationLimitMb);

    TAnswer hello;
    if (!Send(hello, -1))
        return 1;
    for (;;) {
        TRequest request;
        ssize_t got;
        do
            got = ::recv(kHelperSocket, &request, sizeof request, 0);
        while (got < 0 && errno == EINTR);
        if (got <= 0)
            return 0;
        if (got != static_cast<ssize_t>(sizeof request) || request.magic != kRequestMagic ||
            request.pathLength == 0 || request.pathLength >= kMaxPath)
            return 2;
        request.path[request.pathLength] = '\0';
        TDecoded decoded = request.kind == TKind::FreeImage ? DecodeWithFreeImage(request)
                                                            : DecodeWithQt(request);
        decoded.answer.id = request.id;
        const bool sent = Send(decoded.answer, decoded.memoryFile.Get());
        if (!sent)
            return 3;
    }
}
