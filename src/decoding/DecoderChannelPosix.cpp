#include "decoding/DecoderAnswers.h"
#include "decoding/DecoderChannel.h"
#include "protocol/DescriptorMessages.h"

#include <QFile>

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <utility>
#include <vector>

using namespace DecoderProtocol;
using Clock = std::chrono::steady_clock;

TSharedPixels::~TSharedPixels()
{
    if (FData && !FCopy)
        ::munmap(const_cast<unsigned char*>(FData), FSize);
}

namespace {

void CloseFd(int& fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

int RemainingMs(Clock::time_point deadline)
{
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    return left < 0 ? 0 : static_cast<int>(left);
}

// Waits until fd is ready for events (or hung up); false when the deadline passes first.
bool WaitFor(int fd, short events, Clock::time_point deadline)
{
    for (;;) {
        pollfd p{fd, events, 0};
        const int n = ::poll(&p, 1, RemainingMs(deadline));
        if (n > 0)
            return true;
        if (n == 0)
            return false;
        if (errno != EINTR)
            return false;
    }
}

TDecoderChannel::TStandIn& StandIn()
{
    static TDecoderChannel::TStandIn standIn;
    return standIn;
}

std::vector<pid_t>& Unreaped()
{
    static std::vector<pid_t> pids;
    return pids;
}

bool WithinAPageOf(std::size_t size, std::size_t needed)
{
    const std::size_t page = std::size_t(::sysconf(_SC_PAGESIZE));
    return size >= needed && size <= (needed + page - 1) / page * page;
}

// What of the program's environment reaches the helper: where its libraries and Qt's image
// plugins are, the locale, the sanitizers' settings and the helper's own switches. The
// display, the session bus and any token the user exported stay behind.
std::vector<QByteArray> HelperEnvironment()
{
    static const char* const kKept[] = {"LD_LIBRARY_PATH", "QT_PLUGIN_PATH", "LANG", "LC_ALL",
                                        "LC_CTYPE"};
    static const char* const kKeptPrefixes[] = {"KESTRAVA_DECODER", "ASAN_", "UBSAN_", "LSAN_",
                                                "TSAN_"};
    std::vector<QByteArray> kept;
    for (char** entry = environ; *entry; ++entry) {
        const QByteArray text(*entry);
        const QByteArray name = text.left(text.indexOf('='));
        const bool keep = std::any_of(std::begin(kKept), std::end(kKept),
                                      [&](const char* k) { return name == k; }) ||
                          std::any_of(std::begin(kKeptPrefixes), std::end(kKeptPrefixes),
                                      [&](const char* p) { return name.startsWith(p); });
        if (keep)
            kept.push_back(text);
    }
    // The helper gives back what a large picture took once it has answered, so the next one
    // is faulted in anew: in huge pages, where the kernel offers them on request, that costs
    // a few hundred faults for a camera photo instead of tens of thousands. Read by glibc as
    // the helper starts; a user's own setting of it is not the helper's business.
    kept.push_back(QByteArrayLiteral("GLIBC_TUNABLES=glibc.malloc.hugetlb=1"));
    return kept;
}

// Only system calls between vfork and exec, in memory that is still the program's: the
// helper dies with the program, sees its socket as descriptor 3 and nothing else of ours.
// Standard error stays, as the program's own.
[[noreturn]] void RunChild(const char* path, char* const* environment, int socketFd, int execReport,
                           pid_t parent)
{
    // The child has its own copy of the handlers (no CLONE_SIGHAND): none of the program's
    // may run in it once signals are let through below.
    struct sigaction plain = {};
    plain.sa_handler = SIG_DFL;
    for (int signal = 1; signal < NSIG; ++signal)
        ::sigaction(signal, &plain, nullptr);
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(127);
    // Under memory pressure the kernel ends a helper before any other process; it cannot
    // lower this again.
    const int score = ::open("/proc/self/oom_score_adj", O_WRONLY | O_CLOEXEC);
    if (score >= 0) {
        [[maybe_unused]] auto set = ::write(score, "1000", 4);
        ::close(score);
    }
    // Lift both descriptors clear of 0..4 first, so no dup2 below lands on one of them.
    const int socketHigh = ::fcntl(socketFd, F_DUPFD, 10);
    const int reportHigh = ::fcntl(execReport, F_DUPFD, 10);
    const int null = ::open("/dev/null", O_RDWR);
    if (socketHigh < 0 || reportHigh < 0 || null < 0 || ::dup2(null, 0) < 0 ||
        ::dup2(null, 1) < 0 || ::dup2(socketHigh, kHelperSocket) < 0 || ::dup2(reportHigh, 4) < 0)
        ::_exit(127);
    ::fcntl(4, F_SETFD, FD_CLOEXEC);
    ::close_range(5, ~0u, 0);
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    char* const argv[] = {const_cast<char*>(path), nullptr};
    ::execve(path, argv, environment);
    const int error = errno;
    [[maybe_unused]] auto written = ::write(4, &error, sizeof error);
    ::_exit(127);
}

// Nothing of this frame is used after vfork returns in the child but its arguments, which
// RunChild takes before anything else runs.
[[gnu::noinline]] pid_t SpawnChild(const char* path, char* const* environment, int socketFd,
                                   int execReport, pid_t parent)
{
#if defined(__SANITIZE_THREAD__)
    // ThreadSanitizer keeps its fork state in memory that a vfork child would share with us.
    const pid_t pid = ::fork();
#else
    const pid_t pid = ::vfork();
#endif
    if (pid == 0)
        RunChild(path, environment, socketFd, execReport, parent);
    return pid;
}

} // namespace

std::shared_ptr<TSharedPixels> MapAnswerPixels(int memoryFile, std::size_t needed)
{
    TFileHandle file(memoryFile);
    if (file.Get() < 0 || needed == 0)
        return {};
    // Without every seal the helper could change the pixels after they were checked, shrink
    // the file under the mapping (SIGBUS here) or grow it; a file larger than its answer
    // would cost memory that nobody asked for. Nothing is mapped before these checks.
    constexpr int kSeals = F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE;
    const int seals = ::fcntl(file.Get(), F_GET_SEALS);
    struct stat info;
    if (seals < 0 || (seals & kSeals) != kSeals || ::fstat(file.Get(), &info) != 0 ||
        !S_ISREG(info.st_mode) || info.st_size <= 0 ||
        !WithinAPageOf(std::size_t(info.st_size), needed))
        return {};
    constexpr std::size_t kCopyUpTo = 256 * 1024;
    if (needed <= kCopyUpTo) {
        std::unique_ptr<unsigned char[]> copy(new unsigned char[needed]);
        std::size_t done = 0;
        while (done < needed) {
            const ssize_t got = ::pread(file.Get(), copy.get() + done, needed - done, off_t(done));
            if (got < 0 && errno == EINTR)
                continue;
            if (got <= 0)
                return {};
            done += std::size_t(got);
        }
        return std::make_shared<TSharedPixels>(std::move(copy), needed);
    }
    // Every page is read soon (drawn or copied): faulting them in at once is cheaper.
    void* data = ::mmap(nullptr, needed, PROT_READ, MAP_SHARED | MAP_POPULATE, file.Get(), 0);
    if (data == MAP_FAILED)
        return {};
    return std::make_shared<TSharedPixels>(static_cast<const unsigned char*>(data), needed);
}

bool TDecoderChannel::SendMemoryFile(std::uint64_t id, std::size_t size, TFileIdentity* identity)
{
    TFileHandle file(::memfd_create("kestrava-picture", MFD_CLOEXEC | MFD_ALLOW_SEALING));
    struct stat info;
    if (file.Get() < 0 || FSocket < 0 || ::ftruncate(file.Get(), off_t(size)) != 0 ||
        ::fcntl(file.Get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW) != 0 ||
        ::fstat(file.Get(), &info) != 0)
        return false;
    *identity = {info.st_dev, info.st_ino, info.st_size, 0};
    TMemoryFile message;
    message.id = id;
    message.size = size;
    return SendMessage(FSocket, &message, sizeof message, file.Get(), MSG_DONTWAIT) ==
           ssize_t(sizeof message);
}

bool TDecoderChannel::SendGrant(std::uint64_t id, std::uint64_t bytes)
{
    if (FSocket < 0)
        return false;
    TMemoryGrant message;
    message.id = id;
    message.bytes = bytes;
    return SendMessage(FSocket, &message, sizeof message, -1, MSG_DONTWAIT) ==
           ssize_t(sizeof message);
}

bool IsSentAnswerFile(int memoryFile, const std::vector<TFileIdentity>& sent)
{
    struct stat info;
    if (::fstat(memoryFile, &info) != 0 ||
        std::none_of(sent.begin(), sent.end(), [&](const TFileIdentity& file) {
            return file.device == info.st_dev && file.inode == info.st_ino;
        }))
        return false;
    const int seals = ::fcntl(memoryFile, F_GET_SEALS);
    return seals >= 0 &&
           ((seals & F_SEAL_WRITE) != 0 || ::fcntl(memoryFile, F_ADD_SEALS, F_SEAL_WRITE) == 0);
}

QStringList MissingSandboxLayers(const QString& layers)
{
    QStringList missing;
    const QStringList named = layers.split(QStringLiteral(", "));
    for (const char* layer : {"namespaces", "Landlock", "seccomp", "tasks", "memory"}) {
        const QString word = QString::fromLatin1(layer);
        if (std::none_of(named.begin(), named.end(), [&](const QString& n) {
                return n == word || n.startsWith(word + ' ') || n.endsWith(' ' + word);
            }))
            missing << word;
    }
    return missing;
}

QString SandboxLeaks(const QStringList& missing)
{
    // Landlock and the system call filter keep every file closed, but the filter cannot read
    // the name a stat is given: only an empty root of its own hides which names exist.
    if (missing.contains(QStringLiteral("namespaces")))
        return QStringLiteral("any file's existence, size and times can be looked up by name");
    return {};
}

int TDecoderChannel::Threads() const
{
    if (FPid <= 0)
        return 0;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/status", FPid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    char text[4096];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return 0;
    text[got] = '\0';
    const char* line = std::strstr(text, "\nThreads:");
    return line ? std::atoi(line + std::strlen("\nThreads:")) : 0;
}

TDecoderChannel::TDescriptors TDecoderChannel::Descriptors() const
{
    TDescriptors held;
    if (FPid <= 0)
        return held;
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/fd", FPid);
    const int dir = ::open(path, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dir < 0)
        return held;
    DIR* entries = ::fdopendir(dir);
    if (!entries) {
        ::close(dir);
        return held;
    }
    held.count = 0;
    while (const dirent* entry = ::readdir(entries)) {
        if (entry->d_name[0] == '.')
            continue;
        char target[64];
        const ssize_t length = ::readlinkat(dir, entry->d_name, target, sizeof target - 1);
        if (length < 0)
            continue; // closed meanwhile
        target[length] = '\0';
        if (std::strcmp(target, "anon_inode:[eventfd]") == 0)
            continue;
        ++held.count;
        if (std::strncmp(target, "/memfd:", 7) == 0)
            ++held.memoryFiles;
    }
    ::closedir(entries);
    return held;
}

std::chrono::milliseconds TDecoderChannel::CpuTime() const
{
    if (FPid <= 0)
        return {};
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%lld/stat", FPid);
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return {};
    char text[1024];
    const ssize_t got = ::read(fd, text, sizeof text - 1);
    ::close(fd);
    if (got <= 0)
        return {};
    text[got] = '\0';
    // The user and system times are the 14th and 15th fields; the name before them, in
    // parentheses, may hold blanks.
    const char* after = std::strrchr(text, ')');
    unsigned long long user = 0, system = 0;
    if (!after || std::sscanf(after + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu",
                              &user, &system) != 2)
        return {};
    const long ticks = ::sysconf(_SC_CLK_TCK);
    return std::chrono::milliseconds((user + system) * 1000 / std::max(1L, ticks));
}

void TDecoderChannel::Greeted(const TAnswer& hello)
{
    FLayers = QString::fromUtf8(hello.error, qsizetype(strnlen(hello.error, kMaxError)));
    const QStringList missing = MissingSandboxLayers(FLayers);
    FTasksBounded = !missing.contains(QStringLiteral("tasks"));
    static bool reported = false;
    if (missing.isEmpty() || !FReportsMissingLayers || std::exchange(reported, true))
        return;
    const QString leaks = SandboxLeaks(missing);
    std::fprintf(stderr, "kestrava: the decoder runs without %s (in force: %s)%s%s\n",
                 qPrintable(missing.join(QStringLiteral(", "))),
                 FLayers.isEmpty() ? "nothing" : qPrintable(FLayers), leaks.isEmpty() ? "" : ": ",
                 qPrintable(leaks));
}

TDecoderChannel::TDecoderChannel(QString helperPath) : FHelperPath(std::move(helperPath)) {}

TDecoderChannel::~TDecoderChannel()
{
    Stop();
}

bool TDecoderChannel::Launch(QString* error)
{
    Stop();
    const QByteArray path = QFile::encodeName(FHelperPath);
    auto fail = [&](const QString& why) {
        if (error)
            *error = why;
        Stop();
        return false;
    };
    if (StandIn()) {
        const int socket = StandIn()();
        if (socket < 0)
            return fail(QStringLiteral("The decoder %1 could not be started").arg(FHelperPath));
        Attach(socket);
        return true;
    }
    if (::access(path.constData(), X_OK) != 0)
        return fail(QStringLiteral("The decoder %1 cannot be run: %2")
                        .arg(FHelperPath, QString::fromLocal8Bit(std::strerror(errno))));

    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return fail(QStringLiteral("No socket for the decoder: %1")
                        .arg(QString::fromLocal8Bit(std::strerror(errno))));
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        ::close(sockets[0]);
        ::close(sockets[1]);
        return fail(QStringLiteral("No pipe for the decoder"));
    }
    const pid_t parent = ::getpid();
    // Made before vfork: the child may not allocate.
    std::vector<QByteArray> environment = HelperEnvironment();
    std::vector<char*> environmentList;
    for (QByteArray& entry : environment)
        environmentList.push_back(entry.data());
    environmentList.push_back(nullptr);
    // vfork, not fork: copying the page tables of a program that holds thousands of
    // thumbnails took tens of milliseconds on the window's thread, and every page it wrote
    // afterwards was copied once more. No signal may reach the child before it has reset
    // the handlers.
    sigset_t all, before;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &before);
    const pid_t pid =
        SpawnChild(path.constData(), environmentList.data(), sockets[1], report[1], parent);
    ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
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
    // Nothing on this socket may ever block the program.
    ::fcntl(FSocket, F_SETFL, ::fcntl(FSocket, F_GETFL) | O_NONBLOCK);

    // The report pipe closes on a successful exec and carries errno on a failed one.
    int execError = 0;
    ssize_t got;
    do
        got = ::read(report[0], &execError, sizeof execError);
    while (got < 0 && errno == EINTR);
    ::close(report[0]);
    if (got == sizeof execError)
        return fail(QStringLiteral("The decoder %1 could not be started: %2")
                        .arg(FHelperPath, QString::fromLocal8Bit(std::strerror(execError))));
    return true;
}

bool TDecoderChannel::Start(std::chrono::milliseconds timeout, QString* error)
{
    if (!Launch(error))
        return false;
    const auto deadline = Clock::now() + timeout;
    QString why = QStringLiteral("The decoder %1 did not start").arg(FHelperPath);
    TResult result = TResult::Pending;
    while (result == TResult::Pending && WaitFor(FSocket, POLLIN, deadline))
        result = TakeGreeting(&why);
    if (result == TResult::Answered)
        return true;
    if (error)
        *error = why;
    Stop();
    return false;
}

void TDecoderChannel::SetStandIn(TStandIn standIn)
{
    StandIn() = std::move(standIn);
}

void TDecoderChannel::Attach(int socket)
{
    Stop();
    FSocket = socket;
    ::fcntl(FSocket, F_SETFL, ::fcntl(FSocket, F_GETFL) | O_NONBLOCK);
}

TDecoderChannel::TResult TDecoderChannel::TakeGreeting(QString* why)
{
    TAnswer hello;
    TFileHandle memoryFile;
    const TResult result = Receive(&hello, &memoryFile);
    if (result == TResult::Pending)
        return result;
    if (result == TResult::Answered && hello.kind == TKind::Hello &&
        hello.status == TStatus::Ready && memoryFile.Get() < 0) {
        Greeted(hello);
        FIdleDescriptors = Descriptors();
        return TResult::Answered;
    }
    if (result == TResult::Answered && hello.kind == TKind::Hello &&
        hello.status == TStatus::Unsafe)
        *why = QStringLiteral("The decoder %1 could not protect itself: %2")
                   .arg(FHelperPath, AnswerErrorText(hello));
    else
        *why = QStringLiteral("The decoder %1 did not start").arg(FHelperPath);
    return TResult::Fault;
}

bool TDecoderChannel::HasInput() const
{
    if (FSocket < 0)
        return false;
    pollfd p{FSocket, POLLIN, 0};
    return ::poll(&p, 1, 0) > 0;
}

bool TDecoderChannel::Send(const TRequest& request, int file, Clock::time_point deadline)
{
    if (FSocket < 0)
        return false;
    for (;;) {
        const ssize_t sent = SendMessage(FSocket, &request, sizeof request, file, MSG_DONTWAIT);
        if (sent == static_cast<ssize_t>(sizeof request))
            return true;
        if (sent >= 0)
            return false;
        if ((errno != EAGAIN && errno != EWOULDBLOCK) || !WaitFor(FSocket, POLLOUT, deadline))
            return false;
    }
}

TDecoderChannel::TResult TDecoderChannel::Receive(TAnswer* answer, TFileHandle* memoryFile,
                                                  std::shared_ptr<TSharedPixels>* inlined)
{
    memoryFile->Reset();
    if (inlined)
        inlined->reset();
    if (FSocket < 0)
        return TResult::Fault;

    constexpr std::size_t kRoom = sizeof(TAnswer) + kMaxInlineBytes + 1;
    if (!FInbox)
        FInbox = std::make_unique<unsigned char[]>(kRoom);
    const TReceivedMessage got = ReceiveMessage(FSocket, FInbox.get(), kRoom, MSG_DONTWAIT);
    if (got.got < 0 && (errno == EAGAIN || errno == EWOULDBLOCK))
        return TResult::Pending;
    // Whatever the verdict, the descriptor that came is owned here.
    *memoryFile = TFileHandle(got.fd);
    auto fault = [&] {
        memoryFile->Reset();
        return TResult::Fault;
    };
    if (got.got < static_cast<ssize_t>(sizeof(TAnswer)) || got.truncated || got.descriptorsCut ||
        got.surplus > 0)
        return fault();
    std::memcpy(answer, FInbox.get(), sizeof(TAnswer));
    const std::size_t more = answer->inlineBytes;
    if (answer->magic != kAnswerMagic || more > kMaxInlineBytes ||
        std::size_t(got.got) != sizeof(TAnswer) + more ||
        (more > 0 && (!inlined || memoryFile->Get() >= 0)))
        return fault();
    if (more > 0) {
        auto copy = std::make_unique_for_overwrite<unsigned char[]>(more);
        std::memcpy(copy.get(), FInbox.get() + sizeof(TAnswer), more);
        *inlined = std::make_shared<TSharedPixels>(std::move(copy), more);
    }
    return TResult::Answered;
}

void TDecoderChannel::Kill()
{
    if (FPid > 0)
        ::kill(static_cast<pid_t>(FPid), SIGKILL);
}

void TDecoderChannel::Stop()
{
    Stop(Clock::now() + std::chrono::seconds(2));
}

void TDecoderChannel::Stop(Clock::time_point deadline)
{
    CloseFd(FSocket);
    if (FPid > 0) {
        const auto pid = static_cast<pid_t>(FPid);
        ::kill(pid, SIGKILL);
        // A killed process ends at once unless the kernel holds it in an uninterruptible
        // wait (a dead network share); then it is left for the next Stop to reap rather than
        // freezing the window.
        bool reaped = false;
        for (;;) {
            const pid_t done = ::waitpid(pid, nullptr, WNOHANG);
            reaped = done == pid || (done < 0 && errno == ECHILD);
            if (reaped || (done < 0 && errno != EINTR) || Clock::now() >= deadline)
                break;
            ::usleep(500);
        }
        if (!reaped)
            Unreaped().push_back(pid);
    }
    // Whatever an earlier Stop had to leave behind, if it has ended since.
    auto& left = Unreaped();
    std::erase_if(left, [](pid_t p) { return ::waitpid(p, nullptr, WNOHANG) != 0; });
    FPid = 0;
    FIdleDescriptors = TDescriptors();
}
