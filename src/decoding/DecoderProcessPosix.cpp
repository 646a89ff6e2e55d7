/*
 * Runs the helper as a child process and trades fixed-size records with it over a Unix socket.
 * Start forks a child that execs the helper, learns of a failed exec through a close-on-exec pipe,
 * and then waits for a Hello/Ready greeting. Exchange sends one request, and Receive waits until a
 * deadline for one answer plus at most one passed descriptor, which must be a sealed memory file
 * and is mapped read-only into a TSharedPixels. Every fault goes through Stop, which closes the
 * socket, kills and reaps the child, and resets FPid, so IsRunning and Exchange both see the
 * helper as gone.
 */
#include "decoding/DecoderProcess.h"

#include <QFile>

#include <cerrno>
#include <csignal>
#include <cstring>

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;

TSharedPixels::~TSharedPixels()
{
    // Receive maps exactly FSize bytes, so unmapping that length frees the mapping once the last
    // shared owner lets go.
    if (FData)
        ::munmap(const_cast<unsigned char*>(FData), FSize);
}

namespace {

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    // Resetting to -1 makes a second call a no-op instead of closing a descriptor number that may
    // since have been reused.
    fd = -1;
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    // Clamped so poll never gets a negative timeout, which would wait forever: a deadline already
    // 5 ms past gives -5, passed as 0, and poll only checks once.
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is readable or hung up; false when the deadline passes first.
bool WaitReadable(int fd, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, POLLIN, 0};
        const int n = ::poll(&p, 1, RemainingMs(deadline));
        // A hang-up or error also counts as readable here; Receive then learns of it from recvmsg.
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        // After a signal the wait restarts with the time left until the same deadline, so
        // interruptions never lengthen it.
        if (errno != EINTR)
            return false;
    }
}

// Only what is safe between fork and exec: the helper dies with the program, sees its socket
// as descriptor 3 and nothing else of ours. Standard error stays, as the program's own.
[[noreturn]] void RunChild(const char* path, int socketFd, int execReport, pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    // A parent that died before prctl would never send the death signal, so the child checks for
    // itself and leaves.
    if (::getppid() != parent)
        ::_exit(127);
    // Lift both descriptors clear of 0..4 first, so no dup2 below lands on one of them.
    const int socketHigh = ::fcntl(socketFd, F_DUPFD, 10);
    const int reportHigh = ::fcntl(execReport, F_DUPFD, 10);
    // The null device takes the place of standard input and output.
    const int null = ::open("/dev/null", O_RDWR);
    if (socketHigh < 0 || reportHigh < 0 || null < 0 || ::dup2(null, 0) < 0 ||
        ::dup2(null, 1) < 0 || ::dup2(socketHigh, kHelperSocket) < 0 ||
        ::dup2(reportHigh, 4) < 0)
        ::_exit(127);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::close_range(5, ~0u, 0);
    // After fork the child keeps the parent's blocked signals across exec; the helper starts with
    // none blocked.
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execv(path, argv);
    // Reached only when execv failed: errno goes down the report pipe, which Start reads.
    const int error = errno;
    [[maybe_unused]] auto written = ::write(4, &error, sizeof error);
    ::_exit(127);
}

} // namespace

TDecoderChannel::TDecoderChannel(QString helperPath) : FHelperPath(std::move(helperPath)) {}

TDecoderChannel::~TDecoderChannel()
{
    // A channel never outlives its helper: destruction kills and reaps it.
    Stop();
}

bool TDecoderChannel::Start(std::chrono::milliseconds timeout, QString* error)
{
    // Any helper still running is killed first, so Start also replaces one.
    Stop();
    const QByteArray path = QFile::encodeName(FHelperPath);
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        Stop();
        return false;
    };
    // Checked before forking so that the error can name the reason.
    if (::access(path.constData(), X_OK) != 0)
        return fail(QStringLiteral("The decoder %1 cannot be run: %2")
                        .arg(FHelperPath, QString::fromLocal8Bit(std::strerror(errno))));

    int sockets[2];
    // SEQPACKET keeps message boundaries, so one recvmsg is exactly one record; CLOEXEC keeps the
    // parent's end out of other programs it runs.
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return fail(QStringLiteral("No socket for the decoder: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    int report[2];
    // The write end closes on a successful exec, so the read below then sees end of file.
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return fail(QStringLiteral("No pipe for the decoder"));
    }
    const pid_t parent = ::getpid();
    const pid_t pid = ::fork();
    if (pid == 0)
        RunChild(path.constData(), sockets[1], report[1], parent);
    ::close(sockets[1]);
    ::close(report[1]);
    if (pid < 0) {
        ::close(sockets[0]);
        ::close(report[0]);
        return fail(QStringLiteral("The decoder could not be started: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    }
    FPid = pid;
    FSocket = sockets[0];

    // The report pipe closes on a successful exec and carries errno on a failed one.
    int execError = 0;
    ssize_t got;
    // This read ends only once every write end is closed, which is why the parent closed report[1]
    // above.
    do
        got = ::read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    // A read of 0 bytes means the exec succeeded; a full int is the child's errno.
    if (got == sizeof execError)
        return fail(QStringLiteral("The decoder %1 could not be started: %2")
                        .arg(FHelperPath, QString::fromLocal8Bit(std::strerror(execError))));

    TAnswer hello;
    std::shared_ptr<TSharedPixels> none;
    // The greeting must carry no memory file; receiving one fails the start.
    if (Receive(timeout, &hello, &none) != TResult::Answered || hello.kind != TKind::Hello ||
        hello.status != TStatus::Ready || none)
        return fail(QStringLiteral("The decoder %1 did not start").arg(FHelperPath));
    return true;
}

TDecoderChannel::TResult TDecoderChannel::Exchange(const TRequest& request,
                                                   std::chrono::milliseconds timeout,
                                                   TAnswer* answer,
                                                   std::shared_ptr<TSharedPixels>* pixels)
{
    // After Stop the socket is -1, so a stopped helper faults without a send.
    if (FSocket < 0)
        return TResult::Fault;
    ssize_t sent;
    // MSG_NOSIGNAL turns a vanished helper into EPIPE rather than a SIGPIPE to the program.
    do
        sent = ::send(FSocket, &request, sizeof request, MSG_NOSIGNAL);
    while (sent < 0 && errno == EINTR);
    if (sent != static_cast<ssize_t>(sizeof request)) {
        Stop();
        return TResult::Fault;
    }
    return Receive(timeout, answer, pixels);
}

TDecoderChannel::TResult TDecoderChannel::Receive(std::chrono::milliseconds timeout,
                                                  TAnswer* answer,
                                                  std::shared_ptr<TSharedPixels>* pixels)
{
    pixels->reset();
    const auto deadline = Clock::now() + timeout;
    if (FSocket < 0 || !WaitReadable(FSocket, deadline)) {
        Stop();
        return TResult::Fault;
    }

    // One byte more than a record, so that a longer message shows as truncated.
    alignas(TAnswer) unsigned char buffer[sizeof(TAnswer) + 1];
    // Room for four descriptors: any beyond the first is received and closed below, and more than
    // four sets MSG_CTRUNC, a fault either way.
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(4 * sizeof(int))];
    iovec io{buffer, sizeof buffer};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    ssize_t got;
    do
        got = ::recvmsg(FSocket, &message, MSG_CMSG_CLOEXEC | MSG_DONTWAIT);
    while (got < 0 && errno == EINTR);

    // Take every descriptor that came along, so none leaks whatever the verdict.
    int memoryFile = -1;
    int extra = 0;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        const std::size_t count = (c->cmsg_len - CMSG_LEN(0)) / sizeof(int);
        for (std::size_t i = 0; i < count; ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            if (memoryFile < 0) {
                memoryFile = fd;
            } else {
                ::close(fd);
                ++extra;
            }
        }
    }
    auto fault = [&] {
        CloseFd(memoryFile);
        Stop();
        return TResult::Fault;
    };
    // With the extra buffer byte, a longer message arrives as size+1 bytes and fails here.
    if (got != static_cast<ssize_t>(sizeof(TAnswer)) || (message.msg_flags & (MSG_TRUNC | MSG_CTRUNC)) ||
        extra > 0)
        return fault();
    std::memcpy(answer, buffer, sizeof(TAnswer));
    if (answer->magic != kAnswerMagic)
        return fault();
    if (memoryFile < 0)
        return TResult::Answered;

    // The helper must not be able to shrink the file under our mapping (SIGBUS here) nor
    // change the pixels after we checked them.
    const int seals = ::fcntl(memoryFile, F_GET_SEALS);
    struct stat info;
    // Write and shrink seals are both required, and the file must not be empty.
    if (seals < 0 || (seals & (F_SEAL_SHRINK | F_SEAL_WRITE)) != (F_SEAL_SHRINK | F_SEAL_WRITE) ||
        ::fstat(memoryFile, &info) != 0 || info.st_size <= 0)
        return fault();
    const auto size = static_cast<std::size_t>(info.st_size);
    // Every page is read soon (drawn or copied): faulting them in at once is cheaper.
    void* data = ::mmap(nullptr, size, PROT_READ, MAP_SHARED | MAP_POPULATE, memoryFile, 0);
    // The mapping keeps the file alive, so its descriptor can close at once.
    CloseFd(memoryFile);
    if (data == MAP_FAILED)
        return fault();
    *pixels = std::make_shared<TSharedPixels>(static_cast<const unsigned char*>(data), size);
    return TResult::Answered;
}

void TDecoderChannel::Stop()
{
    CloseFd(FSocket);
    if (FPid > 0) {
        ::kill(static_cast<pid_t>(FPid), SIGKILL);
        // Reaping after SIGKILL leaves no zombie; waitpid is retried only when a signal
        // interrupted it.
        while (::waitpid(static_cast<pid_t>(FPid), nullptr, 0) < 0 && errno == EINTR) {
        }
    }
    FPid = 0;
}
