#include "helper/Sandbox.h"

#include "protocol/DecoderProtocol.h"

#include <seccomp.h>

#include <fcntl.h>
#include <grp.h>
#include <linux/capability.h>
#include <linux/landlock.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstring>
#include <memory>

namespace {

std::string Reason(const char* what, int error)
{
    return std::string(what) + ": " + std::strerror(error);
}

// Landlock's rights by the ABI version that introduced them. The system's headers may be
// older than the running kernel, which refuses rights it does not know, so each version is
// asked for exactly what it knows.
constexpr std::uint64_t kFsRightsAbi1 = (1ull << 13) - 1; // EXECUTE .. MAKE_SYM
constexpr std::uint64_t kFsRefer = 1ull << 13;            // ABI 2
constexpr std::uint64_t kFsTruncate = 1ull << 14;         // ABI 3
constexpr std::uint64_t kFsIoctlDev = 1ull << 15;         // ABI 5
constexpr std::uint64_t kNetBindAndConnectTcp = 3;        // ABI 4
constexpr std::uint64_t kScopeAbstractUnixAndSignal = 3;  // ABI 6

// The ruleset attribute as the newest ABI lays it out; older kernels take a prefix of it.
struct TRulesetAttr
{
    std::uint64_t handledAccessFs = 0;
    std::uint64_t handledAccessNet = 0;
    std::uint64_t scoped = 0;
};

// A ruleset that handles every right the kernel knows and grants none of them: no file can
// be opened, created, executed or listed by name, no TCP port bound or connected, and no
// signal sent nor abstract socket reached outside the process. Descriptors already open
// stay usable. confined tells whether the kernel had Landlock to enter.
int LandlockAbi()
{
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    return abi < 0 ? 0 : int(abi);
}

bool RestrictFileSystem(bool* confined, std::string* why)
{
    *confined = false;
    const long abi =
        ::syscall(SYS_landlock_create_ruleset, nullptr, 0, LANDLOCK_CREATE_RULESET_VERSION);
    if (abi < 0) {
        if (errno == ENOSYS || errno == EOPNOTSUPP)
            return true; // no Landlock in this kernel: the seccomp filter alone
        *why = Reason("Landlock could not be asked for its version", errno);
        return false;
    }

    TRulesetAttr attr;
    attr.handledAccessFs = kFsRightsAbi1;
    if (abi >= 2)
        attr.handledAccessFs |= kFsRefer;
    if (abi >= 3)
        attr.handledAccessFs |= kFsTruncate;
    if (abi >= 5)
        attr.handledAccessFs |= kFsIoctlDev;
    std::size_t size = sizeof attr.handledAccessFs;
    if (abi >= 4) {
        attr.handledAccessNet = kNetBindAndConnectTcp;
        size += sizeof attr.handledAccessNet;
    }
    if (abi >= 6) {
        attr.scoped = kScopeAbstractUnixAndSignal;
        size += sizeof attr.scoped;
    }
    const long ruleset = ::syscall(SYS_landlock_create_ruleset, &attr, size, 0);
    if (ruleset < 0) {
        *why = Reason("Landlock refused the ruleset", errno);
        return false;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reads its own memory map and size from /proc/self for its reports and
    // its memory limit: this process's own entries, read-only, and nothing else.
    const int self = ::open("/proc/self", O_PATH | O_DIRECTORY | O_CLOEXEC);
    landlock_path_beneath_attr own{LANDLOCK_ACCESS_FS_READ_FILE | LANDLOCK_ACCESS_FS_READ_DIR,
                                   self};
    const long added =
        self < 0 ? -1
                 : ::syscall(SYS_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &own, 0);
    const int addError = errno;
    if (self >= 0)
        ::close(self);
    if (added != 0) {
        ::close(int(ruleset));
        *why = Reason("Landlock refused the sanitizer's own /proc entries", addError);
        return false;
    }
#endif
    const long restricted = ::syscall(SYS_landlock_restrict_self, ruleset, 0);
    const int error = errno;
    ::close(int(ruleset));
    if (restricted != 0) {
        *why = Reason("Landlock could not be entered", error);
        return false;
    }
    *confined = true;
    return true;
}

bool WriteFile(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool written = ::write(fd, text.data(), text.size()) == ssize_t(text.size());
    ::close(fd);
    return written;
}

// Empties the bounding set, so that nothing executed later could gain a capability; false
// when the process may not (it has no capability to lose then).
bool DropBoundingSet()
{
    bool dropped = true;
    for (int capability = 0; capability <= 63; ++capability) {
        if (::prctl(PR_CAPBSET_READ, capability, 0, 0, 0) == 1 &&
            ::prctl(PR_CAPBSET_DROP, capability, 0, 0, 0) != 0)
            dropped = false;
    }
    return dropped;
}

// Gives up every capability the process holds, in whatever user namespace it is.
bool DropCapabilities(std::string* why)
{
    DropBoundingSet();
    __user_cap_header_struct header{_LINUX_CAPABILITY_VERSION_3, 0};
    __user_cap_data_struct none[2] = {};
    if (::syscall(SYS_capset, &header, none) != 0) {
        *why = Reason("The capabilities could not be dropped", errno);
        return false;
    }
    return true;
}

// Run by root, the helper becomes nobody before anything else: root's rights outside the
// helper's namespaces stay behind, and the kernel's task limit, which root is exempt from,
// applies.
bool LeaveRoot(std::string* why)
{
    if (::geteuid() != 0)
        return true;
    constexpr uid_t kNobody = 65534;
    const pid_t parent = ::getppid();
    DropBoundingSet();
    if (::setgroups(0, nullptr) != 0 || ::setresgid(kNobody, kNobody, kNobody) != 0 ||
        ::setresuid(kNobody, kNobody, kNobody) != 0) {
        *why = Reason("The helper could not leave root", errno);
        return false;
    }
    // Changing users clears these: the helper must still die with the program, and its own
    // /proc entries must stay its own, to map its namespace's users.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::prctl(PR_SET_DUMPABLE, 1);
    if (::getppid() != parent)
        ::_exit(127);
    return true;
}

// A user namespace of its own with new mount, network, IPC and UTS namespaces, and an empty,
// read-only root with the old one detached: every name resolves to nothing, no network
// exists, and what capabilities the process has hold inside these namespaces only. The
// kernel's task limit counts the tasks of one user in one user namespace: set here, it
// bounds this helper alone. isolated is false, and the call no failure, when the kernel
// refuses user namespaces.
bool IsolateNamespaces(int taskLimit, bool* isolated, std::string* why)
{
    *isolated = false;
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    if (::unshare(CLONE_NEWUSER | CLONE_NEWNS | CLONE_NEWNET | CLONE_NEWIPC | CLONE_NEWUTS) != 0) {
        if (errno == EPERM || errno == EINVAL || errno == ENOSPC || errno == EUSERS ||
            errno == EACCES)
            return true;
        *why = Reason("The helper's namespaces could not be made", errno);
        return false;
    }
    if (!WriteFile("/proc/self/setgroups", "deny") ||
        !WriteFile("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
        !WriteFile("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")) {
        *why = Reason("The helper's users could not be mapped", errno);
        return false;
    }
    const char* base = nullptr;
    for (const char* candidate : {"/tmp", "/mnt", "/dev"}) {
        struct stat info;
        if (::stat(candidate, &info) == 0 && S_ISDIR(info.st_mode)) {
            base = candidate;
            break;
        }
    }
    constexpr unsigned long kRootFlags = MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (!base || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("kestrava", base, "tmpfs", kRootFlags, "size=16k,nr_inodes=16,mode=0555") != 0) {
        *why = Reason("The helper's empty root could not be made", errno);
        return false;
    }
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer reads its own memory map from /proc/self: the old /proc is carried over.
    const std::string proc = std::string(base) + "/proc";
    if (::mkdir(proc.c_str(), 0555) != 0 ||
        ::mount("/proc", proc.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        *why = Reason("The sanitizer's /proc could not be carried over", errno);
        return false;
    }
#endif
    if (::mount(nullptr, base, nullptr, MS_REMOUNT | MS_RDONLY | kRootFlags, nullptr) != 0 ||
        ::chdir(base) != 0 || ::syscall(SYS_pivot_root, ".", ".") != 0 ||
        ::umount2(".", MNT_DETACH) != 0 || ::chdir("/") != 0) {
        *why = Reason("The helper could not enter its empty root", errno);
        return false;
    }
    const rlimit tasks{rlim_t(taskLimit), rlim_t(taskLimit)};
    if (::setrlimit(RLIMIT_NPROC, &tasks) != 0) {
        *why = Reason("The helper's task limit could not be set", errno);
        return false;
    }
    *isolated = true;
    return true;
}

struct TFilterRelease
{
    void operator()(void* filter) const { seccomp_release(filter); }
};

// The system calls decoding makes, found by running every decoding test under a logging
// filter; anything else ends the process at once.
bool FilterSystemCalls(std::initializer_list<int> sockets, bool fileSystemConfined,
                       std::string* why)
{
    std::unique_ptr<void, TFilterRelease> filter(seccomp_init(SCMP_ACT_KILL_PROCESS));
    if (!filter) {
        *why = "The system call filter could not be made";
        return false;
    }
    void* f = filter.get();
    int failed = 0;
    // Every thread, also those a library started before, runs under the filter.
    failed |= seccomp_attr_set(f, SCMP_FLTATR_CTL_TSYNC, 1);
    failed |= seccomp_attr_set(f, SCMP_FLTATR_ACT_BADARCH, SCMP_ACT_KILL_PROCESS);
    auto allow = [&](int call) { failed |= seccomp_rule_add(f, SCMP_ACT_ALLOW, call, 0); };
    auto allowIf = [&](int call, scmp_arg_cmp condition) {
        failed |= seccomp_rule_add(f, SCMP_ACT_ALLOW, call, 1, condition);
    };

    // Reading the picture from its descriptor, and closing descriptors.
    for (int call : {SCMP_SYS(read), SCMP_SYS(readv), SCMP_SYS(pread64), SCMP_SYS(lseek),
                     SCMP_SYS(fstat), SCMP_SYS(close)})
        allow(call);
    // glibc's fstat is newfstatat(fd, "", ..., AT_EMPTY_PATH), and Qt asks statx(fd, "",
    // AT_EMPTY_PATH, ...) whether a device it opens on a descriptor is sequential: only these
    // forms. (A filter cannot read the name; one given along anyway is looked up, and its
    // attributes (never its content) could be learnt: Landlock does not cover that.)
    allowIf(SCMP_SYS(newfstatat), SCMP_A3(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));
    allowIf(SCMP_SYS(statx), SCMP_A2(SCMP_CMP_MASKED_EQ, AT_EMPTY_PATH, AT_EMPTY_PATH));

    // Memory, never executable: no code can be brought in after the start. Executable memory
    // is refused rather than fatal, since a regular expression's JIT asks for it and falls
    // back to interpreting when it is refused.
    allowIf(SCMP_SYS(mmap), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    allowIf(SCMP_SYS(mprotect), SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, 0));
    for (int call : {SCMP_SYS(mmap), SCMP_SYS(mprotect)})
        failed |= seccomp_rule_add(f, SCMP_ACT_ERRNO(EPERM), call, 1,
                                   SCMP_A2(SCMP_CMP_MASKED_EQ, PROT_EXEC, PROT_EXEC));
    for (int call : {SCMP_SYS(munmap), SCMP_SYS(mremap), SCMP_SYS(brk), SCMP_SYS(madvise)})
        allow(call);

    // The memory file that carries the pixels comes from the program, of the size it chose:
    // written and sealed here, never made or resized, so no memory can be pinned in files.
    allow(SCMP_SYS(pwrite64));
    for (int command : {F_GETFD, F_SETFD, F_GETFL, F_ADD_SEALS, F_GET_SEALS})
        allowIf(SCMP_SYS(fcntl), SCMP_A1(SCMP_CMP_EQ, unsigned(command)));

    // Requests and answers, on the given sockets only.
    for (int socket : sockets)
        if (socket >= 0)
            for (int call : {SCMP_SYS(recvmsg), SCMP_SYS(sendmsg)})
                allowIf(call, SCMP_A0(SCMP_CMP_EQ, unsigned(socket)));
    // The libraries' diagnostics go to standard error (itself /dev/null outside the
    // sanitizer build).
    allowIf(SCMP_SYS(write), SCMP_A0(SCMP_CMP_EQ, STDERR_FILENO));

    // Threads: Qt's smooth scaling and conversions split large pictures among a pool; a
    // pooled thread ends itself (exit) when it has been idle a while. glibc
    // asks for clone3 first and falls back to clone when it is missing; clone3's arguments
    // are out of a filter's reach, so only clone, and only for threads of this process in
    // its own namespaces.
    constexpr unsigned long kNamespaces = CLONE_NEWNS | CLONE_NEWUTS | CLONE_NEWIPC |
                                          CLONE_NEWUSER | CLONE_NEWPID | CLONE_NEWNET |
                                          CLONE_NEWCGROUP;
    allowIf(SCMP_SYS(clone), SCMP_A0(SCMP_CMP_MASKED_EQ, CLONE_THREAD | kNamespaces, CLONE_THREAD));
    failed |= seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(clone3), 0);
    for (int call : {SCMP_SYS(futex), SCMP_SYS(set_robust_list), SCMP_SYS(rseq),
                     SCMP_SYS(sched_yield), SCMP_SYS(gettid), SCMP_SYS(getpid)})
        allow(call);
    // How many cores it may use, its own: of any other pid the answer would tell that the
    // process exists. Asked of a thread by its id, glibc's pthread_getattr_np (which the
    // sanitizer calls for every thread) takes ENOSYS as "no affinity to tell".
    allowIf(SCMP_SYS(sched_getaffinity), SCMP_A0(SCMP_CMP_EQ, 0));
    failed |= seccomp_rule_add(f, SCMP_ACT_ERRNO(ENOSYS), SCMP_SYS(sched_getaffinity), 1,
                               SCMP_A0(SCMP_CMP_NE, 0));
    // A thread's name is world-readable: a channel to any local user. Qt's threads name
    // themselves and go on when they cannot. A Qt thread makes the event it can be woken with.
    failed |= seccomp_rule_add(f, SCMP_ACT_ERRNO(EPERM), SCMP_SYS(prctl), 1,
                               SCMP_A0(SCMP_CMP_EQ, PR_SET_NAME));
    allow(SCMP_SYS(eventfd2));
    // glibc's qsort (libtiff sorts its tags with it) sizes its buffer by the memory installed.
    allow(SCMP_SYS(sysinfo));

    // Clocks and waits, on the fixed clocks only: a negative id names another process's or
    // thread's CPU clock, which tells what it does (a key press in the display server).
    for (int call : {SCMP_SYS(gettimeofday), SCMP_SYS(nanosleep)})
        allow(call);
    for (int call : {SCMP_SYS(clock_gettime), SCMP_SYS(clock_getres), SCMP_SYS(clock_nanosleep)}) {
        allowIf(call, SCMP_A0(SCMP_CMP_LE, CLOCK_TAI));
        failed |=
            seccomp_rule_add(f, SCMP_ACT_ERRNO(EINVAL), call, 1, SCMP_A0(SCMP_CMP_GT, CLOCK_TAI));
    }
    // A wait that a stop and continue (or a freeze of the cgroup) interrupted goes on.
    allow(SCMP_SYS(restart_syscall));

    // Signals of its own: masks and handlers, and abort() raising SIGABRT at itself.
    for (int call : {SCMP_SYS(rt_sigprocmask), SCMP_SYS(rt_sigaction), SCMP_SYS(rt_sigreturn)})
        allow(call);
    allowIf(SCMP_SYS(tgkill), SCMP_A0(SCMP_CMP_EQ, unsigned(::getpid())));

    for (int call : {SCMP_SYS(getrandom), SCMP_SYS(exit), SCMP_SYS(exit_group)})
        allow(call);

#if defined(__SANITIZE_ADDRESS__)
    // The sanitizer runtime's own needs, in that build only: an alternate signal stack per
    // thread; a pipe it writes memory into to learn whether that memory is readable (the
    // type checks of dynamic casts do); and reading files read-only where Landlock leaves it
    // nothing but its own /proc entries to read (above).
    allow(SCMP_SYS(sigaltstack));
    for (int call : {SCMP_SYS(pipe), SCMP_SYS(pipe2), SCMP_SYS(write)})
        allow(call);
    // Whether standard error is a terminal, to colour a report.
    allowIf(SCMP_SYS(ioctl), SCMP_A1(SCMP_CMP_EQ, TCGETS));
    if (fileSystemConfined) {
        constexpr unsigned kWriting = O_ACCMODE | O_CREAT | O_TRUNC | O_TMPFILE;
        allowIf(SCMP_SYS(open), SCMP_A1(SCMP_CMP_MASKED_EQ, kWriting, O_RDONLY));
        allowIf(SCMP_SYS(openat), SCMP_A2(SCMP_CMP_MASKED_EQ, kWriting, O_RDONLY));
    }
#else
    (void)fileSystemConfined;
#endif

    if (failed != 0) {
        *why = "The system call filter could not be made";
        return false;
    }
    const int loaded = seccomp_load(f);
    if (loaded != 0) {
        *why = Reason("The system call filter could not be entered", -loaded);
        return false;
    }
    return true;
}

} // namespace

int HelperTaskLimit()
{
    return DecoderProtocol::HelperTaskLimit(::sysconf(_SC_NPROCESSORS_ONLN));
}

int HelperDescriptorLimit()
{
    return HelperTaskLimit() + 8;
}

std::string TSandboxLayers::Text() const
{
    std::string text;
    auto add = [&](const std::string& layer) { text += (text.empty() ? "" : ", ") + layer; };
    if (namespaces)
        add("namespaces");
    if (landlock > 0)
        add("Landlock " + std::to_string(landlock));
    if (seccomp)
        add("seccomp");
    if (tasks > 0)
        add(std::to_string(tasks) + " tasks");
    if (memory)
        add("memory");
    return text;
}

bool EnterSandbox(std::initializer_list<int> sockets, std::string* why, TSandboxLayers* layers)
{
    TSandboxLayers entered;
    const int taskLimit = HelperTaskLimit();
    bool isolated = false;
    if (!LeaveRoot(why) || !IsolateNamespaces(taskLimit, &isolated, why))
        return false;
    entered.namespaces = isolated;
    entered.tasks = isolated ? taskLimit : 0;
    // Whatever the namespaces gave (all of them, inside), and all that root had without them.
    if (!DropCapabilities(why))
        return false;
    // Nothing executed from here on can gain rights (set-user-ID programs, file
    // capabilities); Landlock and an unprivileged seccomp filter both require it.
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) {
        *why = Reason("No new privileges could not be set", errno);
        return false;
    }
    // Descriptors for the events its threads are woken with (one a thread), the socket, the
    // standard ones, the file it decodes and the one sent behind, its answer's memory file,
    // and a few to spare: memory files kept beyond that cannot be received at all.
    const rlimit descriptors{rlim_t(HelperDescriptorLimit()), rlim_t(HelperDescriptorLimit())};
    if (::setrlimit(RLIMIT_NOFILE, &descriptors) != 0) {
        *why = Reason("The helper's descriptor limit could not be set", errno);
        return false;
    }
    // Without an empty root of its own, a name it is given finds nothing relative to the
    // program's folder at least.
    if (!isolated && ::chdir("/") != 0) {
        *why = Reason("The helper could not leave the program's folder", errno);
        return false;
    }
    bool confined = false;
    if (!RestrictFileSystem(&confined, why))
        return false;
    entered.landlock = confined ? LandlockAbi() : 0;
    if (!FilterSystemCalls(sockets, confined, why))
        return false;
    entered.seccomp = true;
    // Memory files come from the program only (memfd_create and ftruncate are refused).
    entered.memory = true;
    if (layers)
        *layers = entered;
    return true;
}
