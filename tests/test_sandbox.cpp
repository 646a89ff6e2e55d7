#include "decoding/DecoderChannel.h"
#include "decoding/DecoderClient.h"
#include "protocol/DecoderProtocol.h"
#include "support/FixturePictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QImageWriter>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <FreeImage.h>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/landlock.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sched.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <cstring>
#include <functional>
#include <string>

using namespace std::chrono_literals;

namespace {

QString ProcText(long long pid, const char* file)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(status.readAll());
}

// The sanitizer build starts a thread of its own before main, and a process with two threads
// cannot enter a user namespace: its helpers run without namespaces and the task limit.
// A kernel (or a container) may refuse user namespaces too; the helpers then do without.
bool KernelGivesNamespaces()
{
#if defined(__SANITIZE_ADDRESS__)
    return false;
#else
    const pid_t child = ::fork();
    if (child == 0)
        ::_exit(
            ::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) == 0
                ? 0
                : 1);
    int status = 0;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
#endif
}
const bool kNamespaces = KernelGivesNamespaces();

// How many tasks a helper may hold: two for every core and a few.
int TaskLimit()
{
    return 2 * int(::sysconf(_SC_NPROCESSORS_ONLN)) + 4;
}

// What /proc says of a running helper's confinement: no capability anywhere, its own
// namespaces (this kernel allows them, also to an unprivileged user), and a task limit.
void ExpectSandboxed(long long pid)
{
    ASSERT_GT(pid, 0);
    const QString status = ProcText(pid, "status");
    EXPECT_TRUE(status.contains(QRegularExpression("\nNoNewPrivs:\\s+1\n"))) << qPrintable(status);
    EXPECT_TRUE(status.contains(QRegularExpression("\nSeccomp:\\s+2\n"))) << qPrintable(status);
    EXPECT_EQ(ProcText(pid, "oom_score_adj"), QStringLiteral("1000\n"));
    for (const char* set : {"CapInh", "CapPrm", "CapEff", "CapBnd", "CapAmb"})
        EXPECT_TRUE(status.contains(QRegularExpression(QStringLiteral("\n%1:\\s+0+\n").arg(set))))
            << set << qPrintable(status);
    if (!kNamespaces)
        return;
    for (const char* space : {"user", "mnt", "net", "ipc", "uts"}) {
        const QString own = QFile::symLinkTarget(QStringLiteral("/proc/self/ns/%1").arg(space));
        const QString its =
            QFile::symLinkTarget(QStringLiteral("/proc/%1/ns/%2").arg(pid).arg(space));
        EXPECT_FALSE(its.isEmpty()) << space;
        EXPECT_NE(its, own) << space;
    }
    const QString limits = ProcText(pid, "limits");
    EXPECT_TRUE(limits.contains(
        QRegularExpression(QStringLiteral("Max processes +%1 +%1 ").arg(TaskLimit()))))
        << qPrintable(limits);
}

int ThreadsOf(long long pid)
{
    const QRegularExpressionMatch threads =
        QRegularExpression("\nThreads:\\s+(\\d+)\n").match(ProcText(pid, "status"));
    return threads.hasMatch() ? threads.captured(1).toInt() : -1;
}

// The processes whose parent is this one, except the given one.
QList<long long> ChildrenExcept(long long known)
{
    QList<long long> children;
    const QStringList entries = QDir(QStringLiteral("/proc")).entryList(QDir::Dirs);
    for (const QString& entry : entries) {
        bool isPid = false;
        const long long pid = entry.toLongLong(&isPid);
        if (!isPid || pid == known)
            continue;
        // The fourth field of stat is the parent; the name before it may hold blanks.
        const QString stat = ProcText(pid, "stat");
        const QStringList fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields[1].toLongLong() == ::getpid() && fields[0] != "Z")
            children << pid;
    }
    return children;
}

// The hostile helper: the helper's sandbox around a process that does what code smuggled
// in by a picture would do.
QString HostilePath()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/hostile_decoder");
}

struct TAttempt
{
    const char* word;
    // What the sandbox does: ends the helper on the spot, or refuses the call, after which
    // the helper answers a failed read and goes on serving.
    bool refused;
};

class HostileHelper : public ::testing::TestWithParam<TAttempt>
{
protected:
    QTemporaryDir FDir;

    // Requests name real pictures, so that the program's own checks let them through; the
    // word in the name tells the hostile helper what to try.
    QString Picture(const QString& name)
    {
        return Fixture::SaveWithQt(FDir.filePath(name), Fixture::PatternImage(4, 4));
    }
};

TEST_P(HostileHelper, EveryForbiddenThingFailsOrKillsItAndTheProgramGoesOn)
{
    const QString word = QString::fromLatin1(GetParam().word);
    // An empty root and the task limit come with the namespaces.
    if (!kNamespaces &&
        (word == QStringLiteral("statetc") || word == QStringLiteral("statpicture") ||
         word == QStringLiteral("threads")))
        GTEST_SKIP() << "the helpers have no namespaces here";
    // Orphans of the helper become this process's children, where they can be seen.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    {
        TDecoderClient client(HostilePath(), 5s);
        QString error;
        ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
        const long long pid = client.HelperPid();
        ExpectSandboxed(pid);

        const TPlatformDecode attempt = client.DecodePlatform(Picture(word + ".png"));
        EXPECT_FALSE(attempt.ok);
        EXPECT_TRUE(attempt.image.isNull());
        EXPECT_FALSE(attempt.error.isEmpty());
        EXPECT_FALSE(attempt.error.contains("succeeded")) << qPrintable(attempt.error);
        if (GetParam().refused) {
            EXPECT_EQ(client.HelperPid(), pid) << qPrintable(attempt.error);
        } else {
#if !defined(__SANITIZE_ADDRESS__)
            EXPECT_EQ(client.HelperPid(), 0) << qPrintable(attempt.error);
#endif
        }
        EXPECT_TRUE(ChildrenExcept(client.HelperPid()).isEmpty());
        if (word == QStringLiteral("threads")) {
            EXPECT_LE(ThreadsOf(pid), TaskLimit()) << qPrintable(attempt.error);
        }

        const TPlatformDecode next = client.DecodePlatform(Picture("fine.png"));
        EXPECT_TRUE(next.ok) << qPrintable(next.error);
        EXPECT_EQ(next.image.size(), QSize(2, 2));
        ExpectSandboxed(client.HelperPid());
    }
    // Nothing the helper started is left once it is stopped.
    QList<long long> left = ChildrenExcept(0);
    for (const long long pid : left) {
        ::kill(pid_t(pid), SIGKILL);
        ::waitpid(pid_t(pid), nullptr, 0);
    }
    ::prctl(PR_SET_CHILD_SUBREAPER, 0);
    EXPECT_TRUE(left.isEmpty()) << left.size() << " processes outlived the helper";
}

// Executable memory is refused rather than fatal, as a regular expression's JIT asks for it;
// so are the calls that Qt's threads make on their own (naming themselves) and the ones that
// only differ from an allowed call by whom they ask about.
INSTANTIATE_TEST_SUITE_P(Sandbox, HostileHelper,
                         ::testing::Values(TAttempt{"passwd", false}, TAttempt{"parentmem", false},
                                           TAttempt{"socket", false}, TAttempt{"execve", false},
                                           TAttempt{"killparent", false}, TAttempt{"ptrace", false},
                                           TAttempt{"execmap", true}, TAttempt{"execprotect", true},
                                           TAttempt{"fork", false}, TAttempt{"threadname", true},
                                           TAttempt{"affinity", true}, TAttempt{"cpuclock", true},
                                           TAttempt{"statetc", true}, TAttempt{"statpicture", true},
                                           TAttempt{"threads", true}, TAttempt{"memfd", false}),
                         [](const auto& info) { return std::string(info.param.word); });

// A stop and continue from outside (a shell's job control, a desktop freezing its session
// around suspend) in the middle of a decode ends nothing.
TEST(HostileHelperStopped, ASTopAndContinueWhileDecodingEndsNothing)
{
    QTemporaryDir dir;
    const QString path = Fixture::SaveWithQt(dir.filePath(QStringLiteral("sleepy.png")),
                                             Fixture::PatternImage(4, 4));
    TDecoderClient client(HostilePath(), 5s, 1);
    QString error;
    ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
    const long long pid = client.HelperPid();
    ASSERT_TRUE(client.DecodeAhead(path));
    ::usleep(100'000);
    ASSERT_EQ(::kill(pid_t(pid), SIGSTOP), 0);
    ::usleep(100'000);
    ASSERT_EQ(::kill(pid_t(pid), SIGCONT), 0);
    const TPlatformDecode decoded = client.DecodePlatform(path);
    EXPECT_TRUE(decoded.ok) << qPrintable(decoded.error);
    EXPECT_EQ(client.HelperPid(), pid);
}

// A helper that goes on using the processor once it has answered is doing what nobody
// asked: it is killed, and the next request finds another.
TEST(HostileHelperStopped, OneThatSpinsWhileIdleIsKilled)
{
    QTemporaryDir dir;
    const QString spin =
        Fixture::SaveWithQt(dir.filePath(QStringLiteral("spin.png")), Fixture::PatternImage(4, 4));
    TDecoderClient client(HostilePath(), 5s, 1);
    QString error;
    ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
    const long long pid = client.HelperPid();
    EXPECT_TRUE(client.DecodePlatform(spin).ok);
    const auto end = std::chrono::steady_clock::now() + 3s;
    while (client.HelperPid() != 0 && std::chrono::steady_clock::now() < end)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    EXPECT_EQ(client.HelperPid(), 0);
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "nothing of it is left running";
    const TPlatformDecode next = client.DecodePlatform(
        Fixture::SaveWithQt(dir.filePath(QStringLiteral("fine.png")), Fixture::PatternImage(4, 4)));
    EXPECT_TRUE(next.ok) << qPrintable(next.error);
}

// Where the kernel refuses user namespaces, no task limit holds the helper: the program
// watches its threads instead, and kills one that runs far more than decoding needs.
TEST(HostileHelperStopped, WithoutNamespacesAThreadBombIsKilledAtItsAnswer)
{
    ::setenv("KESTRAVA_DECODER_TEST_NO_NAMESPACES", "1", 1);
    QTemporaryDir dir;
    TDecoderClient client(HostilePath(), 5s, 1);
    QString error;
    const bool started = client.Start(&error);
    ::unsetenv("KESTRAVA_DECODER_TEST_NO_NAMESPACES");
    ASSERT_TRUE(started) << qPrintable(error);
    const long long pid = client.HelperPid();
    const QString bomb = Fixture::SaveWithQt(dir.filePath(QStringLiteral("threads.png")),
                                             Fixture::PatternImage(4, 4));
    EXPECT_FALSE(client.DecodePlatform(bomb).ok);
    EXPECT_EQ(client.HelperPid(), 0);
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "nothing of it is left running";
    const TPlatformDecode next = client.DecodePlatform(
        Fixture::SaveWithQt(dir.filePath(QStringLiteral("fine.png")), Fixture::PatternImage(4, 4)));
    EXPECT_TRUE(next.ok) << qPrintable(next.error);
}

// Starts a client of the hostile helper as on a kernel that refuses user namespaces.
bool StartWithoutNamespaces(TDecoderClient& client, QString* error)
{
    ::setenv("KESTRAVA_DECODER_TEST_NO_NAMESPACES", "1", 1);
    const bool started = client.Start(error);
    ::unsetenv("KESTRAVA_DECODER_TEST_NO_NAMESPACES");
    return started;
}

// A thread bomb that keeps its request never answers: without namespaces the program counts a
// busy helper's threads as it decodes, and kills it long before the request's limit.
TEST(HostileHelperStopped, WithoutNamespacesAThreadBombInsideARequestIsKilledAsItDecodes)
{
    QTemporaryDir dir;
    constexpr auto kLimit = 20s;
    TDecoderClient client(HostilePath(), kLimit, 1);
    QString error;
    ASSERT_TRUE(StartWithoutNamespaces(client, &error)) << qPrintable(error);
    const long long pid = client.HelperPid();
    const QString bomb = Fixture::SaveWithQt(dir.filePath(QStringLiteral("threadhold.png")),
                                             Fixture::PatternImage(4, 4));
    const auto start = std::chrono::steady_clock::now();
    EXPECT_FALSE(client.DecodePlatform(bomb).ok);
    EXPECT_LT(std::chrono::steady_clock::now() - start, kLimit / 2) << "not ended by its limit";
    EXPECT_EQ(client.HelperPid(), 0);
    EXPECT_NE(::kill(pid_t(pid), 0), 0) << "nothing of it is left running";
    const TPlatformDecode next = client.DecodePlatform(
        Fixture::SaveWithQt(dir.filePath(QStringLiteral("fine.png")), Fixture::PatternImage(4, 4)));
    EXPECT_TRUE(next.ok) << qPrintable(next.error);
}

int OwnDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::Files | QDir::System).size());
}

int MemoryFilesOf(long long pid)
{
    int count = 0;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::Files | QDir::System))
        count += QFile::symLinkTarget(fds.filePath(fd)).contains(QStringLiteral("/memfd:"));
    return count;
}

// A helper that keeps the memory file of each answer would pin memory that no process shows:
// one that holds more than the file of the answer it is giving is killed, its picture decoded
// again by a fresh one, so that no helper ever holds more than one; nothing of it leaks into
// the program either.
TEST(HostileHelperStopped, OneThatKeepsItsMemoryFilesIsKilled)
{
    QTemporaryDir dir;
    TDecoderClient client(HostilePath(), 5s, 1);
    QString error;
    ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
    // The first request also starts the program's I/O threads, with what wakes them.
    ASSERT_TRUE(client
                    .DecodePlatform(Fixture::SaveWithQt(dir.filePath(QStringLiteral("fine.png")),
                                                        Fixture::PatternImage(4, 4)))
                    .ok);
    const int before = OwnDescriptors();
    QSet<long long> helpers;
    for (int i = 0; i < 6; ++i) {
        const QString path = Fixture::SaveWithQt(
            dir.filePath(QStringLiteral("keepmemory%1.png").arg(i)), Fixture::PatternImage(4, 4));
        const TPlatformDecode decoded = client.DecodePlatform(path);
        ASSERT_TRUE(decoded.ok) << qPrintable(decoded.error);
        EXPECT_EQ(decoded.image.size(), QSize(300, 200));
        helpers << client.HelperPid();
        EXPECT_LE(MemoryFilesOf(client.HelperPid()), 1);
    }
    EXPECT_GE(helpers.size(), 3) << "each helper is killed at its second answer";
    EXPECT_EQ(OwnDescriptors(), before);
}

// An ask for more working memory than any honest decode of the request could take is a lie
// that would hold every other large decode back: it is refused as a fault, and an honest
// ask beside it is granted at once, never after it.
TEST(HostileHelperStopped, AnAskBeyondWhatTheRequestCanNeedIsAFault)
{
    QTemporaryDir dir;
    TDecoderClient client(HostilePath(), 10s, 2);
    const QString liar = Fixture::SaveWithQt(dir.filePath(QStringLiteral("ask-2048.png")),
                                             Fixture::PatternImage(4, 4));
    const QString honest = Fixture::SaveWithQt(dir.filePath(QStringLiteral("ask-40.png")),
                                               Fixture::PatternImage(4, 4));
    ASSERT_TRUE(client.DecodeAhead(liar, QSize(450, 375)));
    ASSERT_TRUE(client.DecodeAhead(honest));
    const TPlatformDecode lied = client.DecodePlatform(liar, QSize(450, 375));
    const TPlatformDecode asked = client.DecodePlatform(honest);
    EXPECT_FALSE(lied.ok);
    ASSERT_TRUE(asked.ok) << qPrintable(asked.error);
    EXPECT_EQ(client.PeakWorkingMemory(), std::uint64_t(40) << 20);
    EXPECT_EQ(client.WorkingMemoryAsks(), 1) << "only the honest ask is counted";
}

// HEIF's and JPEG XL's decoders hold their whole picture however small the file, so an ask
// of theirs is held to the pixel limit, not to the file's bytes; the program tells them by the
// file's first bytes, never by its name or by the helper's word, so a JPEG's decode is held
// to what a JPEG of its bytes can need.
TEST(HostileHelperStopped, AnAskIsHeldToWhatAPictureOfItsContentCanNeed)
{
    QTemporaryDir dir;
    const QByteArray heif = QByteArray("\0\0\0\x18"
                                       "ftypheic\0\0\0\0mif1heic",
                                       24);
    const QByteArray jxl("\xff\x0a", 2);
    const QByteArray jpeg = Fixture::JpegBytes(Fixture::PatternImage(4, 4));
    struct TRow
    {
        const char* name; // the hostile helper asks for the megabytes after "ask-"
        QByteArray content;
        bool granted;
    } rows[] = {
        {"ask-300.heic", jpeg, false},  {"ask-300.png", heif, true},  {"ask-300.jpg", jxl, true},
        {"ask-2049.heic", heif, false}, {"ask-2049.jxl", jxl, false},
    };
    for (const TRow& row : rows) {
        TDecoderClient client(HostilePath(), 10s, 1);
        const QString path = Fixture::WriteBytes(dir.filePath(QString::fromLatin1(row.name)),
                                                 row.content + QByteArray(64, '\0'));
        // A pane's box: a JPEG of these few bytes decoded into it needs a few megabytes.
        const TPlatformDecode got = client.DecodePlatform(path, QSize(450, 375));
        EXPECT_EQ(got.ok, row.granted) << row.name << ": " << qPrintable(got.error);
        EXPECT_EQ(client.WorkingMemoryAsks(), row.granted ? 1 : 0) << row.name;
    }
}

struct TFormat
{
    const char* name;
    QSize size;
    QSize box; // decoded to fit it when valid
};

class SandboxedDecoding : public ::testing::TestWithParam<TFormat>
{
protected:
    static inline QTemporaryDir* FDir = nullptr;
    static inline TDecoderClient* FClient = nullptr;

    static void SetUpTestSuite()
    {
        FDir = new QTemporaryDir;
        FClient = new TDecoderClient(TDecoderClient::DefaultHelperPath());
    }
    static void TearDownTestSuite()
    {
        delete FClient;
        delete FDir;
    }
};

// One helper decodes every format, in full and scaled, with both decoders: a call the
// sandbox refuses would end it, and the next request would find another.
TEST_P(SandboxedDecoding, EveryFormatDecodesInsideTheSandbox)
{
    const TFormat format = GetParam();
    QString error;
    ASSERT_TRUE(FClient->Start(&error)) << qPrintable(error);
    const long long pid = FClient->HelperPid();
    ExpectSandboxed(pid);

    const QString path =
        Fixture::SaveWithQt(FDir->filePath(QString::fromLatin1(format.name)),
                            Fixture::PatternImage(format.size.width(), format.size.height()));
    ASSERT_FALSE(path.isEmpty());
    const TPlatformDecode platform = FClient->DecodePlatform(path, format.box);
    ASSERT_TRUE(platform.ok) << qPrintable(platform.error);
    EXPECT_EQ(platform.size, format.size);
    if (format.box.isValid())
        EXPECT_EQ(platform.image.size(), format.size.scaled(format.box, Qt::KeepAspectRatio));
    else
        EXPECT_EQ(platform.image.size(), format.size);

    const TFreeImageDecode freeImage = FClient->DecodeFreeImage(path, 0);
    ASSERT_EQ(freeImage.status, TFreeImageLoad::Loaded);
    EXPECT_EQ(FreeImage_GetWidth(freeImage.dib.get()), unsigned(format.size.width()));
    EXPECT_EQ(FreeImage_GetHeight(freeImage.dib.get()), unsigned(format.size.height()));

    EXPECT_EQ(FClient->HelperPid(), pid);
    EXPECT_EQ(FClient->StartCount(), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Sandbox, SandboxedDecoding,
    ::testing::Values(
        TFormat{"photo.jpg", {97, 61}, {}}, TFormat{"photo_fit.jpg", {900, 600}, {60, 60}},
        TFormat{"image.png", {97, 61}, {}}, TFormat{"image_fit.png", {900, 600}, {60, 60}},
        TFormat{"image.bmp", {97, 61}, {}},
        // Qt's BMP reader cannot scale while decoding: the helper's threads do.
        TFormat{"large_fit.bmp", {2400, 1200}, {100, 100}}, TFormat{"icon.xpm", {40, 30}, {}},
        TFormat{"scan.tif", {97, 61}, {}}, TFormat{"scan_fit.tif", {900, 600}, {60, 60}}),
    [](const auto& info) {
        return QString::fromLatin1(info.param.name).replace('.', '_').toStdString();
    });

// Landlock confines the thread that enters it and the threads that thread starts later; a
// thread already running would be left out. (The sanitizer runs one of its own from the
// start.)
TEST(SandboxedHelper, EntersItsSandboxBeforeAnyThreadStarts)
{
    TDecoderClient client(TDecoderClient::DefaultHelperPath());
    QString error;
    ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
    ExpectSandboxed(client.HelperPid());
#if !defined(__SANITIZE_ADDRESS__)
    const QDir tasks(QStringLiteral("/proc/%1/task").arg(client.HelperPid()));
    EXPECT_EQ(tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot).size(), 1);
#endif
}

// The helper starts with the little of the program's environment it needs: no display, no
// session bus, no token the user exported.
TEST(SandboxedHelper, InheritsNoneOfTheProgramsSecrets)
{
    ::setenv("KESTRAVA_TEST_TOKEN", "secret", 1);
    TDecoderClient client(TDecoderClient::DefaultHelperPath());
    QString error;
    ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
    ::unsetenv("KESTRAVA_TEST_TOKEN");
    const QString environment = ProcText(client.HelperPid(), "environ");
    EXPECT_FALSE(environment.contains("secret"));
    EXPECT_FALSE(environment.contains("QT_QPA_PLATFORM"));
    EXPECT_FALSE(environment.contains("PATH="));
}

// The real helper started under a filter that makes one system call fail with EPERM, as on a
// kernel that refuses it; its end of a socket pair as descriptor 3, ours in *ours.
pid_t StartHelperRefusing(int call, int* ours)
{
    // Made before the fork: the child of a threaded process may only make plain calls.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, unsigned(call), 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof code / sizeof code[0], code};
    QByteArray helper = QFile::encodeName(TDecoderClient::DefaultHelperPath());
    char* const argv[] = {helper.data(), nullptr};
    int sockets[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets) != 0)
        return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        const int high = ::fcntl(sockets[1], F_DUPFD, 10);
        if (high < 0 || ::dup2(high, DecoderProtocol::kHelperSocket) < 0 ||
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            ::_exit(126);
        ::execv(argv[0], argv);
        ::_exit(127);
    }
    ::close(sockets[1]);
    *ours = sockets[0];
    return pid;
}

ssize_t ReceiveWithin(int socket, DecoderProtocol::TAnswer* answer)
{
    pollfd ready{socket, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1)
        return -1;
    return ::recv(socket, answer, sizeof *answer, 0);
}

QString GreetingText(const DecoderProtocol::TAnswer& hello)
{
    return QString::fromUtf8(hello.error, qsizetype(strnlen(hello.error, sizeof hello.error)));
}

// The real helper started where seccomp() fails, as on a kernel without seccomp filters: it
// must say why in its greeting and serve nothing.
TEST(SandboxedHelper, AHelperThatCannotEnterItsSandboxSaysWhyAndServesNothing)
{
    int socket = -1;
    const pid_t pid = StartHelperRefusing(__NR_seccomp, &socket);
    ASSERT_GT(pid, 0);
    DecoderProtocol::TAnswer hello;
    ASSERT_EQ(ReceiveWithin(socket, &hello), ssize_t(sizeof hello));
    EXPECT_EQ(hello.kind, DecoderProtocol::TKind::Hello);
    EXPECT_EQ(hello.status, DecoderProtocol::TStatus::Unsafe);
    const QString why = GreetingText(hello);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(why.contains("filter")) << qPrintable(why);

    DecoderProtocol::TAnswer more;
    EXPECT_EQ(ReceiveWithin(socket, &more), 0); // closed: the helper has ended without serving
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    ::close(socket);
}

// On this kernel every layer is in force, and the greeting names each; the version line
// says the same.
TEST(SandboxedHelper, NamesEveryLayerInForce)
{
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    ASSERT_GT(abi, 0) << "this kernel has no Landlock";
    const QString layers = QStringLiteral("namespaces, Landlock %1, seccomp, %2 tasks, memory")
                               .arg(abi)
                               .arg(TaskLimit());
    EXPECT_TRUE(MissingSandboxLayers(layers).isEmpty());
    if (!kNamespaces) {
        EXPECT_EQ(TDecoderClient::SandboxReport(TDecoderClient::DefaultHelperPath()),
                  QStringLiteral("decoder sandbox: Landlock %1, seccomp, memory (without "
                                 "namespaces, tasks): any file's existence, size and times can "
                                 "be looked up by name\n")
                      .arg(abi));
        return;
    }
    EXPECT_EQ(TDecoderClient::SandboxReport(TDecoderClient::DefaultHelperPath()),
              QStringLiteral("decoder sandbox: %1\n").arg(layers));
}

// Where the kernel refuses user namespaces, the helper still drops every capability and
// serves, and its greeting leaves out what is missing.
TEST(SandboxedHelper, WithoutNamespacesItDropsEveryCapabilityAndSaysSo)
{
    int socket = -1;
    const pid_t pid = StartHelperRefusing(__NR_unshare, &socket);
    ASSERT_GT(pid, 0);
    DecoderProtocol::TAnswer hello;
    ASSERT_EQ(ReceiveWithin(socket, &hello), ssize_t(sizeof hello));
    EXPECT_EQ(hello.status, DecoderProtocol::TStatus::Ready);
    const QString layers = GreetingText(hello);
    EXPECT_TRUE(layers.startsWith("Landlock ")) << qPrintable(layers);
    EXPECT_EQ(MissingSandboxLayers(layers), QStringList({"namespaces", "tasks"}));
    EXPECT_TRUE(layers.endsWith(", memory")) << qPrintable(layers);
    // An unprivileged user has no capability to drop from the bounding set (and with no
    // new privileges can never gain one); root's is emptied.
    const QString status = ProcText(pid, "status");
    for (const char* set : {"CapPrm", "CapEff", "CapBnd"}) {
        if (::geteuid() != 0 && std::strcmp(set, "CapBnd") == 0)
            continue;
        EXPECT_TRUE(status.contains(QRegularExpression(QStringLiteral("\n%1:\\s+0+\n").arg(set))))
            << set << qPrintable(status);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(socket);
}

// Resident memory of a process, in bytes; -1 when it cannot be read.
double ResidentBytes(long long pid, const char* field)
{
    const QRegularExpressionMatch m =
        QRegularExpression(QStringLiteral("\n%1:\\s+(\\d+) kB").arg(QLatin1String(field)))
            .match(ProcText(pid, "status"));
    return m.hasMatch() ? m.captured(1).toDouble() * 1024 : -1;
}

// A helper gives back what a large picture took once it has answered: a progressive JPEG
// needs all of its coefficients at once, and FreeImage a bitmap of the whole picture. After
// two of them (the second is the one a heap that kept the first would serve) and a small
// picture, it holds little more than before them, whichever decoder read them.
TEST(SandboxedHelper, GivesBackWhatALargePictureTookOnceItHasAnswered)
{
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "the sanitizer's allocator keeps freed memory in quarantine on purpose";
#endif
    QTemporaryDir dir;
    const QString small =
        Fixture::SaveWithQt(dir.filePath(QStringLiteral("small.png")), Fixture::PatternImage(4, 4));
    const QString large = dir.filePath(QStringLiteral("progressive.jpg"));
    {
        QImageWriter writer(large, "jpeg");
        writer.setProgressiveScanWrite(true);
        ASSERT_TRUE(writer.write(Fixture::PatternImage(4000, 3000))) << qPrintable(large);
    }
    struct TCase
    {
        const char* what;
        std::function<bool(TDecoderClient&)> decode;
    };
    const TCase cases[] = {
        {"thumbnail", [&](TDecoderClient& c) { return c.DecodePlatform(large, QSize(60, 60)).ok; }},
        {"in full", [&](TDecoderClient& c) { return c.DecodePlatform(large).ok; }},
        {"with FreeImage",
         [&](TDecoderClient& c) {
             return c.DecodeFreeImage(large, 0).status == TFreeImageLoad::Loaded;
         }},
    };
    for (const TCase& test : cases) {
        SCOPED_TRACE(test.what);
        TDecoderClient client(TDecoderClient::DefaultHelperPath(), std::chrono::seconds(20), 1);
        QString error;
        ASSERT_TRUE(client.Start(&error)) << qPrintable(error);
        ASSERT_TRUE(client.DecodePlatform(small).ok);
        const long long pid = client.HelperPid();
        const double idle = ResidentBytes(pid, "VmRSS");
        ASSERT_GT(idle, 0);
        ASSERT_TRUE(test.decode(client));
        ASSERT_TRUE(test.decode(client));
        ASSERT_TRUE(client.DecodePlatform(small).ok);
        ASSERT_EQ(client.HelperPid(), pid) << "one helper decoded them all";
        const double took = ResidentBytes(pid, "VmHWM") - idle;
        const double kept = ResidentBytes(pid, "VmRSS") - idle;
        // The decode was large (else this says nothing), and what stays is a small part of it.
        EXPECT_GT(took, 30e6);
        EXPECT_LT(kept, took / 4) << "took " << took / 1e6 << " MB, kept " << kept / 1e6 << " MB";
    }
}

} // namespace
