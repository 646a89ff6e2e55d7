#include "system/FileAccess.h"

#include <QByteArrayList>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <memory>
#include <mutex>

namespace {

// Closes a descriptor without letting the close change the errno of the failure before it.
void CloseKeepingErrno(int fd)
{
    const int saved = errno;
    ::close(fd);
    errno = saved;
}

// Enters the folder `name` below `dirFd` and closes `dirFd`. Only search permission is
// needed on the way, as for a whole path.
int EnterFolder(int dirFd, const char* name)
{
    const int next = ::openat(dirFd, name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseKeepingErrno(dirFd);
    return next;
}

// For a path the kernel refused as too long: a descriptor of the folder that holds its last
// name, and in `last` where that name starts (trailing separators belong to it). -1 with
// errno set when the folder cannot be reached.
int OpenHoldingFolder(const QByteArray& path, qsizetype* last)
{
    qsizetype end = path.size();
    while (end > 1 && path[end - 1] == '/')
        --end;
    const qsizetype slash = path.lastIndexOf('/', end - 1);
    if (slash < 0) {
        // A single name too long for the file system: no folder makes it any shorter.
        errno = ENAMETOOLONG;
        return -1;
    }
    *last = slash + 1;
    const QByteArray folder = path.left(slash + 1);
    // The longest leading part that the kernel takes, ending with a separator (PATH_MAX
    // counts the terminating zero).
    const qsizetype cut =
        folder.size() < PATH_MAX ? folder.size() - 1 : folder.lastIndexOf('/', PATH_MAX - 2);
    if (cut < 0) {
        errno = ENAMETOOLONG;
        return -1;
    }
    int fd = ::open(folder.left(cut + 1).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    for (const QByteArray& name : folder.mid(cut + 1).split('/')) {
        if (fd < 0)
            break;
        if (!name.isEmpty())
            fd = EnterFolder(fd, name.constData());
    }
    return fd;
}

std::mutex hookMutex;
std::shared_ptr<const TFileAccessHook> hook;

void BeforeAccess(const QByteArray& path)
{
    std::shared_ptr<const TFileAccessHook> current;
    {
        std::lock_guard lock(hookMutex);
        current = hook;
    }
    if (current)
        (*current)(path);
}

} // namespace

void SetFileAccessHook(TFileAccessHook newHook)
{
    std::lock_guard lock(hookMutex);
    hook = newHook ? std::make_shared<const TFileAccessHook>(std::move(newHook)) : nullptr;
}

int OpenPath(const QByteArray& path, int flags)
{
    BeforeAccess(path);
    const int fd = ::open(path.constData(), flags);
    if (fd >= 0 || errno != ENAMETOOLONG)
        return fd;
    qsizetype last = 0;
    const int folder = OpenHoldingFolder(path, &last);
    if (folder < 0)
        return -1;
    const int opened = ::openat(folder, path.constData() + last, flags);
    CloseKeepingErrno(folder);
    return opened;
}

DIR* OpenFolder(const QByteArray& path)
{
    BeforeAccess(path);
    if (DIR* dir = ::opendir(path.constData()))
        return dir;
    if (errno != ENAMETOOLONG)
        return nullptr;
    qsizetype last = 0;
    const int folder = OpenHoldingFolder(path, &last);
    if (folder < 0)
        return nullptr;
    // The listed folder is entered like every folder above it: never through a link.
    QByteArray name = path.mid(last);
    while (name.size() > 1 && name.endsWith('/'))
        name.chop(1);
    const int fd =
        ::openat(folder, name.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    CloseKeepingErrno(folder);
    if (fd < 0)
        return nullptr;
    DIR* dir = ::fdopendir(fd);
    if (!dir)
        CloseKeepingErrno(fd);
    return dir;
}

int StatPath(const QByteArray& path, struct stat* info)
{
    BeforeAccess(path);
    if (::stat(path.constData(), info) == 0)
        return 0;
    if (errno != ENAMETOOLONG)
        return -1;
    qsizetype last = 0;
    const int folder = OpenHoldingFolder(path, &last);
    if (folder < 0)
        return -1;
    const int result = ::fstatat(folder, path.constData() + last, info, 0);
    CloseKeepingErrno(folder);
    return result;
}
