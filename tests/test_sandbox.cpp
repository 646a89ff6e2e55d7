#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>

#include "decoding/DecoderClient.h"
#include "decoding/DecoderProtocol.h"
#include "support/FixturePictures.h"

#include <FreeImage.h>

#include <chrono>
#include <csignal>
#include <cstddef>
#include <string>

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

using namespace std::chrono_literals;

namespace {

QString ProcText(long long pid, const char* file)
{
    QFile status(QStringLiteral("/proc/%1/%2").arg(pid).arg(QLatin1String(file)));
    if (!status.open(QIODevice::ReadOnly))
        return {};
    return QString::fromLatin1(status.readAll());
}

// What /proc says of a running helper's confinement.
void ExpectSandboxed(long long pid)
{
    ASSERT_GT(pid, 0);
    const QString status = ProcText(pid, "status");
    EXPECT_TRUE(status.contains(QRegularExpression("\nNoNewPrivs:\\s+1\n"))) << qPrintable(status);
    EXPECT_TRUE(status.contains(QRegularExpression("\nSeccomp:\\s+2\n"))) << qPrintable(status);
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

class HostileHelper : public ::testing::TestWithParam<const char*>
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
    const QString word = QString::fromLatin1(GetParam());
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
#if !defined(__SANITIZE_ADDRESS__)
        // The filter ends the helper on the spot rather than letting the call fail; only
        // executable memory is refused instead, as a regular expression's JIT asks for it.
        if (word != QStringLiteral("execmap") && word != QStringLiteral("execprotect")) {
            EXPECT_EQ(client.HelperPid(), 0) << qPrintable(attempt.error);
        }
#endif
        EXPECT_TRUE(ChildrenExcept(client.HelperPid()).isEmpty());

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

INSTANTIATE_TEST_SUITE_P(Sandbox, HostileHelper,
                         ::testing::Values("passwd", "parentmem", "socket", "execve", "killparent",
                                           "ptrace", "execmap", "execprotect", "fork"),
                         [](const auto& info) { return std::string(info.param); });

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

// The real helper started where seccomp() fails, as on a kernel without seccomp filters: it
// must say why in its greeting and serve nothing.
TEST(SandboxedHelper, AHelperThatCannotEnterItsSandboxSaysWhyAndServesNothing)
{
    // Made before the fork: the child of a threaded process may only make plain calls.
    sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_seccomp, 0, 1),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
    };
    sock_fprog program{sizeof code / sizeof code[0], code};
    QByteArray helper = QFile::encodeName(TDecoderClient::DefaultHelperPath());
    char* const argv[] = {helper.data(), nullptr};
    int sockets[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, sockets), 0);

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
    ASSERT_GT(pid, 0);
    ::close(sockets[1]);
    auto receive = [&](DecoderProtocol::TAnswer* answer) {
        pollfd ready{sockets[0], POLLIN, 0};
        if (::poll(&ready, 1, 20000) != 1)
            return ssize_t(-1);
        return ::recv(sockets[0], answer, sizeof *answer, 0);
    };

    DecoderProtocol::TAnswer hello;
    ASSERT_EQ(receive(&hello), ssize_t(sizeof hello));
    EXPECT_EQ(hello.kind, DecoderProtocol::TKind::Hello);
    EXPECT_EQ(hello.status, DecoderProtocol::TStatus::Unsafe);
    const QString why = QString::fromUtf8(hello.error);
    EXPECT_FALSE(why.isEmpty());
    EXPECT_TRUE(why.contains("filter")) << qPrintable(why);

    DecoderProtocol::TAnswer more;
    EXPECT_EQ(receive(&more), 0); // closed: the helper has ended without serving
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status)) << status;
    ::close(sockets[0]);
}

} // namespace
