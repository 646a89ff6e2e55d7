/*
 * Opens a user's picture by name, then checks the opened descriptor itself before handing it over
 * with its identity; also closes owned descriptors and reads a file's head without moving its
 * offset.
 */
#include "system/FileHandle.h"

#include "system/FileAccess.h"
#include "system/FileNames.h"

#include <QString>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

void TFileHandle::Reset()
{
    if (FFd >= 0)
        ::close(FFd);
    FFd = -1;
}

TFileHandle OpenPictureFile(const QString& path, TFileIdentity* identity, QString* error)
{
    const QByteArray name = BytesFromName(path);
    // The kernel would stop at an embedded NUL and open a shorter name.
    if (name.isEmpty() || name.contains('\0')) {
        *error = QStringLiteral("The file name cannot be opened");
        return {};
    }
    TFileHandle file(OpenPath(name, O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (file.Get() < 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    struct stat info;
    // Checked through the descriptor, so the test applies to the very file opened even if its name
    // changes meanwhile.
    if (::fstat(file.Get(), &info) != 0) {
        *error = QString::fromLocal8Bit(std::strerror(errno));
        return {};
    }
    if (!S_ISREG(info.st_mode)) {
        *error = QStringLiteral("Not a regular file");
        return {};
    }
    *identity = IdentityFromStat(info);
    return file;
}

std::size_t ReadFileHead(int fd, unsigned char* into, std::size_t size)
{
    std::size_t done = 0;
    while (done < size) {
        const ssize_t n = ::pread(fd, into + done, size - done, off_t(done));
        // An interrupted read is retried; end of file (0) or any other error stops with what was
        // read so far.
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        done += std::size_t(n);
    }
    return done;
}
