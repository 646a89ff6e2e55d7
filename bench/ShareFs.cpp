// kestrava-share: a read-only pass-through file system that answers as a photo share on a
// NAS does, for the benchmark's share family.
//
//   kestrava-share SOURCE MOUNTPOINT ROUND_TRIP_MS MEGABYTES_PER_SECOND
//
// Mirrors SOURCE at MOUNTPOINT until it is terminated. Every call waits one round trip before
// it answers, however many are in flight (as a server answers them side by side, lookups in
// one folder too); the bytes of every read also cross one link of the given bandwidth, one
// read's after another's, so a read ends no sooner than its bytes have crossed it. The kernel
// keeps names and attributes for 1 s and no pages (direct I/O), as a CIFS mount keeps them;
// a listing carries each entry's kind, a name is resolved within the round trip of the call
// that names it (a lookup costs none of its own: the kernel makes them one at a time in a
// folder, which no share does), and the close of a file only read answers at once, as CIFS
// defers it.
//
// Reading MOUNTPOINT/.share-counts (not listed, not counted, answered at once) gives the calls
// made so far by kind and the bytes read, as JSON. With SHARE_FS_LOG=FILE every call is
// written to FILE as it is asked, and every read as it answers.

#define FUSE_USE_VERSION 31
#include <dirent.h>
#include <fcntl.h>
#include <fuse.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr const char* kCounts = "/.share-counts";
constexpr std::size_t kCountsSize = 64 * 1024;
// How long the kernel, and so this share, keeps a name and its attributes.
constexpr double kCachedFor = 1.0;

struct TShare
{
    std::string source;
    Clock::duration roundTrip{};
    double bytesPerSecond = 0;
    std::mutex mutex;
    Clock::time_point linkFree; // when the link has carried every byte asked so far
    std::map<std::string, long long> calls;
    long long bytes = 0;
    FILE* log = nullptr;
};

TShare share;

std::string Real(const char* path)
{
    return share.source + path;
}

double Seconds(Clock::time_point t)
{
    return std::chrono::duration<double>(t.time_since_epoch()).count();
}

void Count(const char* kind, const char* path, bool wait = true)
{
    {
        std::lock_guard lock(share.mutex);
        ++share.calls[kind];
        if (share.log)
            std::fprintf(share.log, "%.4f %s %s\n", Seconds(Clock::now()), kind, path);
    }
    if (wait)
        std::this_thread::sleep_for(share.roundTrip);
}

std::string CountsText()
{
    std::lock_guard lock(share.mutex);
    std::string text = "{\"calls\": {";
    bool first = true;
    for (const auto& [kind, n] : share.calls) {
        text += (first ? "\"" : ", \"") + kind + "\": " + std::to_string(n);
        first = false;
    }
    text += "}, \"bytes\": " + std::to_string(share.bytes) + "}\n";
    // Always as long as its attributes say: the kernel keeps them for a second, and would cut
    // a longer text short.
    text.resize(std::max(text.size(), kCountsSize), ' ');
    return text;
}

int GetAttr(const char* path, struct stat* st, fuse_file_info* fi)
{
    if (std::strcmp(path, kCounts) == 0) {
        *st = {};
        st->st_mode = S_IFREG | 0444;
        st->st_nlink = 1;
        st->st_size = off_t(CountsText().size());
        return 0;
    }
    // The kernel asks a name's attributes of its own before it opens it, one lookup at a time
    // in a folder; a share resolves the name within the open's own round trip, and its
    // listing carries every entry's attributes. So a lookup is counted but costs no round
    // trip, and an open file's attributes cost one.
    Count(fi ? "getattr" : "lookup", path, fi != nullptr);
    return ::lstat(Real(path).c_str(), st) == 0 ? 0 : -errno;
}

int OpenDir(const char* path, fuse_file_info*)
{
    Count("opendir", path);
    return 0;
}

int ReadDir(const char* path, void* buf, fuse_fill_dir_t fill, off_t, fuse_file_info*,
            fuse_readdir_flags)
{
    Count("readdir", path);
    const std::string real = Real(path);
    DIR* dir = ::opendir(real.c_str());
    if (!dir)
        return -errno;
    while (const dirent* entry = ::readdir(dir)) {
        struct stat st;
        if (::fstatat(::dirfd(dir), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0)
            continue;
        if (fill(buf, entry->d_name, &st, 0, fuse_fill_dir_flags(0)))
            break;
    }
    ::closedir(dir);
    return 0;
}

int ReleaseDir(const char* path, fuse_file_info*)
{
    Count("releasedir", path, false);
    return 0;
}

int Open(const char* path, fuse_file_info* fi)
{
    if ((fi->flags & O_ACCMODE) != O_RDONLY)
        return -EROFS;
    fi->direct_io = 1;
    if (std::strcmp(path, kCounts) == 0) {
        fi->fh = ~0ULL;
        return 0;
    }
    Count("open", path);
    const int fd = ::open(Real(path).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return -errno;
    fi->fh = std::uint64_t(fd);
    return 0;
}

int Read(const char* path, char* into, size_t size, off_t offset, fuse_file_info* fi)
{
    if (fi->fh == ~0ULL) {
        const std::string text = CountsText();
        if (offset >= off_t(text.size()))
            return 0;
        const size_t n = std::min(size, text.size() - size_t(offset));
        std::memcpy(into, text.data() + offset, n);
        return int(n);
    }
    const auto asked = Clock::now();
    const ssize_t n = ::pread(int(fi->fh), into, size, offset);
    if (n < 0)
        return -errno;
    Clock::time_point done;
    {
        std::lock_guard lock(share.mutex);
        ++share.calls["read"];
        share.bytes += n;
        const auto start = std::max(asked, share.linkFree);
        share.linkFree = start + std::chrono::duration_cast<Clock::duration>(
                                     std::chrono::duration<double>(n / share.bytesPerSecond));
        done = std::max(asked + share.roundTrip, share.linkFree + share.roundTrip / 2);
    }
    std::this_thread::sleep_until(done);
    if (share.log) {
        std::lock_guard lock(share.mutex);
        std::fprintf(share.log, "%.4f read %s %lld %zu %zd\n", Seconds(Clock::now()), path,
                     static_cast<long long>(offset), size, n);
    }
    return int(n);
}

int Flush(const char* path, fuse_file_info* fi)
{
    if (fi->fh != ~0ULL)
        Count("flush", path, false);
    return 0;
}

int Release(const char* path, fuse_file_info* fi)
{
    if (fi->fh != ~0ULL) {
        Count("release", path, false);
        ::close(int(fi->fh));
    }
    return 0;
}

int StatFs(const char* path, struct statvfs* st)
{
    Count("statfs", path);
    return ::statvfs(share.source.c_str(), st) == 0 ? 0 : -errno;
}

void* Init(fuse_conn_info* conn, fuse_config* cfg)
{
    cfg->entry_timeout = kCachedFor;
    cfg->attr_timeout = kCachedFor;
    cfg->negative_timeout = kCachedFor;
    cfg->direct_io = 1;
    cfg->kernel_cache = 0;
    conn->want |= conn->capable & FUSE_CAP_PARALLEL_DIROPS;
    return nullptr;
}

} // namespace

int main(int argc, char* argv[])
{
    if (argc != 5) {
        std::fprintf(stderr, "usage: %s SOURCE MOUNTPOINT ROUND_TRIP_MS MEGABYTES_PER_SECOND\n",
                     argv[0]);
        return 2;
    }
    share.source = argv[1];
    while (share.source.size() > 1 && share.source.back() == '/')
        share.source.pop_back();
    share.roundTrip = std::chrono::duration_cast<Clock::duration>(
        std::chrono::duration<double, std::milli>(std::atof(argv[3])));
    share.bytesPerSecond = std::max(1.0, std::atof(argv[4]) * 1e6);
    if (const char* log = std::getenv("SHARE_FS_LOG"))
        if ((share.log = std::fopen(log, "a")))
            std::setvbuf(share.log, nullptr, _IOLBF, 0);

    fuse_operations ops{};
    ops.getattr = GetAttr;
    ops.opendir = OpenDir;
    ops.readdir = ReadDir;
    ops.releasedir = ReleaseDir;
    ops.open = Open;
    ops.read = Read;
    ops.flush = Flush;
    ops.release = Release;
    ops.statfs = StatFs;
    ops.init = Init;

    std::string options = "ro,max_threads=128,max_idle_threads=128";
    if (::geteuid() == 0)
        options += ",allow_other";
    std::vector<char*> args{argv[0], argv[2], const_cast<char*>("-f"), const_cast<char*>("-o"),
                            options.data()};
    return fuse_main(int(args.size()), args.data(), &ops, nullptr);
}
