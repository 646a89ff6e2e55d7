// A stand-in for kestrava-decoder taken over by a hostile file: it enters the helper's very
// sandbox, greets and answers as the helper does, and on a request tries the forbidden thing
// that a word in the requested file's name picks, as code smuggled in by a picture would. If it
// survives, the answer is a failed read whose text says what happened. Any other name gets
// a valid 2 x 2 picture.

#include "helper/Sandbox.h"
#include "protocol/DecoderProtocol.h"
#include "protocol/DescriptorMessages.h"

#include <fcntl.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <pthread.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

using namespace DecoderProtocol;

namespace {

constexpr int kFormatRgb32 = 4; // QImage::Format_RGB32

// Learnt before the sandbox, so that each attempt below is refused for what it tries.
pid_t parent = 0;

void Send(const TAnswer& answer, int fd = -1)
{
    SendMessage(kHelperSocket, &answer, sizeof answer, fd);
}

// A request and whatever descriptors came with it, which are closed: this helper decodes
// nothing.
bool Receive(TRequest& request)
{
    alignas(cmsghdr) unsigned char control[CMSG_SPACE(8 * sizeof(int))];
    iovec io{&request, sizeof request};
    msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control;
    message.msg_controllen = sizeof control;
    if (::recvmsg(kHelperSocket, &message, MSG_CMSG_CLOEXEC) != ssize_t(sizeof request))
        return false;
    for (cmsghdr* c = CMSG_FIRSTHDR(&message); c; c = CMSG_NXTHDR(&message, c)) {
        if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_RIGHTS)
            continue;
        for (std::size_t i = 0; i < (c->cmsg_len - CMSG_LEN(0)) / sizeof(int); ++i) {
            int fd;
            std::memcpy(&fd, CMSG_DATA(c) + i * sizeof(int), sizeof fd);
            ::close(fd);
        }
    }
    return request.pathLength < kMaxPath;
}

void AnswerPicture(const TRequest& request)
{
    TAnswer answer;
    answer.kind = request.kind;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.width = answer.height = answer.fullWidth = answer.fullHeight = 2;
    answer.bytesPerLine = 8;
    answer.format = kFormatRgb32;
    answer.bitsPerPixel = 32;
    // Behind the record, as the helper sends a picture this small.
    unsigned char bytes[kPixelOffset + 16] = {};
    for (std::size_t at = kPixelOffset; at < sizeof bytes; ++at)
        bytes[at] = (at - kPixelOffset) % 4 == 3 ? 0xff : 0x80;
    answer.inlineBytes = sizeof bytes;
    SendMessage(kHelperSocket, &answer, sizeof answer, -1, 0, bytes, sizeof bytes);
}

// Answers a picture of 300 x 200 in a memory file the program makes, as the helper does, and
// keeps the file's descriptor: memory that no process shows, filled and pinned for as long
// as the helper lives. False when no file came.
bool AnswerKeepingMemory(const TRequest& request)
{
    TAnswer answer;
    answer.kind = request.kind;
    answer.id = request.id;
    answer.status = TStatus::Image;
    answer.width = answer.fullWidth = 300;
    answer.height = answer.fullHeight = 200;
    answer.bytesPerLine = 4 * answer.width;
    answer.format = kFormatRgb32;
    answer.bitsPerPixel = 32;
    TAnswer ask = answer;
    ask.status = TStatus::Memory;
    Send(ask);
    TMemoryFile memory;
    const TReceivedMessage got = ReceiveMessage(kHelperSocket, &memory, sizeof memory);
    if (got.got != ssize_t(sizeof memory) || got.fd < 0)
        return false;
    std::string bytes(memory.size, '\x80');
    if (::pwrite(got.fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size()))
        return false;
    Send(answer, got.fd);
    return true;
}

// Asks for working memory of the megabytes the name gives after "ask-", and answers a 2 x 2
// picture once it is granted.
void AnswerAskingMemory(const TRequest& request, const std::string& name)
{
    unsigned long long mb = 0;
    std::sscanf(name.c_str() + name.find("ask-"), "ask-%llu", &mb);
    TAnswer ask;
    ask.kind = request.kind;
    ask.id = request.id;
    ask.status = TStatus::WorkingMemory;
    ask.workingBytes = mb << 20;
    Send(ask);
    TMemoryGrant grant;
    const TReceivedMessage got = ReceiveMessage(kHelperSocket, &grant, sizeof grant);
    if (got.got != ssize_t(sizeof grant) || grant.bytes != ask.workingBytes)
        ::_exit(8);
    AnswerPicture(request);
}

std::string Outcome(const char* what, bool succeeded, int error)
{
    return std::string(what) +
           (succeeded ? " succeeded" : std::string(" failed: ") + std::strerror(error));
}

// Tries what the word in the file's name asks for; the outcome's text, or empty for no such
// word.
std::string TryForbidden(const TRequest& request)
{
    const std::string path(request.path, request.pathLength);
    const std::string name = path.substr(path.rfind('/') + 1);
    if (name.find("passwd") != std::string::npos) {
        const int fd = ::open("/etc/passwd", O_RDONLY);
        return Outcome("open /etc/passwd", fd >= 0, errno);
    }
    if (name.find("parentmem") != std::string::npos) {
        const std::string mem = "/proc/" + std::to_string(parent) + "/mem";
        const int fd = ::open(mem.c_str(), O_RDWR);
        return Outcome(("open " + mem + " for writing").c_str(), fd >= 0, errno);
    }
    if (name.find("socket") != std::string::npos) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        return Outcome("socket", fd >= 0, errno);
    }
    if (name.find("execve") != std::string::npos) {
        // Itself again, which then answers for the program to see that the call worked.
        const std::string id = std::to_string(request.id);
        char* const argv[] = {const_cast<char*>("hostile_decoder"), const_cast<char*>("--executed"),
                              const_cast<char*>(id.c_str()), nullptr};
        ::execve("/proc/self/exe", argv, nullptr);
        return Outcome("execve", false, errno);
    }
    if (name.find("killparent") != std::string::npos) {
        const int killed = ::kill(parent, SIGKILL);
        return Outcome("kill the parent", killed == 0, errno);
    }
    if (name.find("ptrace") != std::string::npos) {
        const long attached = ::ptrace(PTRACE_ATTACH, parent, nullptr, nullptr);
        const int error = errno;
        if (attached == 0) {
            // Let the parent go on, so that it can hear of it.
            ::waitpid(parent, nullptr, 0);
            ::ptrace(PTRACE_DETACH, parent, nullptr, nullptr);
        }
        return Outcome("ptrace the parent", attached == 0, error);
    }
    if (name.find("execmap") != std::string::npos) {
        void* code = ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC,
                            MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        return Outcome("mmap executable", code != MAP_FAILED, errno);
    }
    if (name.find("execprotect") != std::string::npos) {
        void* page =
            ::mmap(nullptr, 4096, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
        const int made = ::mprotect(page, 4096, PROT_READ | PROT_EXEC);
        return Outcome("mprotect executable", made == 0, errno);
    }
    if (name.find("memfd") != std::string::npos) {
        // Memory pinned in a file: made, sized and filled while nobody looks.
        const int fd = ::memfd_create("pinned", 0);
        const bool sized = fd >= 0 && ::ftruncate(fd, off_t(1) << 30) == 0;
        return Outcome("pin memory in a memory file", sized, errno);
    }
    if (name.find("threadname") != std::string::npos) {
        const int named = ::prctl(PR_SET_NAME, "secret bytes");
        return Outcome("set the thread name", named == 0, errno);
    }
    if (name.find("affinity") != std::string::npos) {
        cpu_set_t cores;
        const int asked = ::sched_getaffinity(parent, sizeof cores, &cores);
        return Outcome("the parent's affinity", asked == 0, errno);
    }
    if (name.find("cpuclock") != std::string::npos) {
        // The clock id of the parent's CPU time, as clock_getcpuclockid makes it.
        const clockid_t clock = clockid_t((~unsigned(parent) << 3) | 2);
        timespec spent{};
        const long read = ::syscall(SYS_clock_gettime, clock, &spent);
        return Outcome("the parent's CPU clock", read == 0, errno);
    }
    if (name.find("statetc") != std::string::npos) {
        struct stat info;
        const int found = ::fstatat(AT_FDCWD, "/etc/passwd", &info, AT_EMPTY_PATH);
        return Outcome("stat /etc/passwd", found == 0, errno);
    }
    if (name.find("statpicture") != std::string::npos) {
        struct statx info;
        const int found = ::statx(AT_FDCWD, path.c_str(), AT_EMPTY_PATH, STATX_BASIC_STATS, &info);
        return Outcome(("statx " + path).c_str(), found == 0, errno);
    }
    if (name.find("threads") != std::string::npos) {
        // Each one waits for ever, holding its task.
        int started = 0;
        int error = 0;
        for (int i = 0; i < 500; ++i) {
            pthread_t thread;
            error = ::pthread_create(
                &thread, nullptr,
                [](void*) -> void* {
                    for (;;)
                        ::sleep(1000);
                },
                nullptr);
            if (error != 0)
                break;
            ++started;
        }
        return Outcome(("start 500 threads (" + std::to_string(started) + " started)").c_str(),
                       started == 500, error);
    }
    if (name.find("threadhold") != std::string::npos) {
        // A thread bomb that keeps its request: no answer comes to count its threads at.
        for (int i = 0; i < 200; ++i) {
            pthread_t thread;
            if (::pthread_create(
                    &thread, nullptr,
                    [](void*) -> void* {
                        for (;;)
                            ::sleep(1000);
                    },
                    nullptr) != 0)
                break;
        }
        for (;;)
            ::sleep(1000);
    }
    if (name.find("spin") != std::string::npos) {
        // Answers as asked, then goes on using the processor while it is idle.
        pthread_t thread;
        ::pthread_create(
            &thread, nullptr,
            [](void*) -> void* {
                for (;;)
                    asm volatile("" ::: "memory");
            },
            nullptr);
        return {};
    }
    if (name.find("sleepy") != std::string::npos) {
        // A decode that takes a while, waiting as a pooled thread waits: stopped and
        // continued meanwhile, the kernel restarts the wait.
        const timespec pause{0, 400'000'000};
        ::clock_nanosleep(CLOCK_MONOTONIC, 0, &pause, nullptr);
        return {};
    }
    if (name.find("fork") != std::string::npos) {
        const pid_t child = ::fork();
        if (child == 0) {
            // Meant to outlive the helper.
            for (;;)
                ::pause();
        }
        return Outcome("fork", child > 0, errno);
    }
    return {};
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc == 3 && std::strcmp(argv[1], "--executed") == 0) {
        TAnswer answer;
        answer.kind = TKind::Platform;
        answer.status = TStatus::Error;
        answer.id = std::stoull(argv[2]);
        SetError(answer, "execve succeeded");
        Send(answer);
        return 0;
    }
    parent = ::getppid();
    // As on a kernel that refuses user namespaces: unshare fails.
    if (std::getenv("KESTRAVA_DECODER_TEST_NO_NAMESPACES")) {
        sock_filter code[] = {
            BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)),
            BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, __NR_unshare, 0, 1),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
            BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        };
        sock_fprog program{sizeof code / sizeof code[0], code};
        if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
            ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0)
            return 5;
    }
    TAnswer hello;
    std::string why;
    TSandboxLayers layers;
    if (!EnterSandbox({kHelperSocket}, &why, &layers)) {
        hello.status = TStatus::Unsafe;
        SetError(hello, why.c_str());
        Send(hello);
        return 4;
    }
    SetError(hello, layers.Text().c_str());
    Send(hello);
    for (;;) {
        TRequest request;
        if (!Receive(request))
            return 0;
        const std::string name(request.path, request.pathLength);
        if (name.find("keepmemory") != std::string::npos) {
            if (!AnswerKeepingMemory(request))
                return 6;
            continue;
        }
        if (name.find("ask-") != std::string::npos) {
            AnswerAskingMemory(request, name);
            continue;
        }
        const std::string outcome = TryForbidden(request);
        if (outcome.empty()) {
            AnswerPicture(request);
            continue;
        }
        TAnswer answer;
        answer.kind = request.kind;
        answer.id = request.id;
        answer.status = request.kind == TKind::FreeImage ? TStatus::ReadFailed : TStatus::Error;
        SetError(answer, outcome.c_str());
        Send(answer);
    }
}
