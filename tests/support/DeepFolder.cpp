/*
 * Builds a folder chain deeper than PATH_MAX one level at a time, with each mkdirat and openat
 * working from the previous level's descriptor, and keeps only the bottom folder's descriptor.
 * Write and WritePng both open files with openat on that descriptor, so they need IsValid to hold.
 * The destructor closes the descriptor and removes the chain by its short top path.
 */
#include "support/DeepFolder.h"

#include <QBuffer>
#include <QFile>
#include <QProcess>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

TDeepFolder::TDeepFolder(const QString& parent, const QString& top, int levels)
    : FTop(parent + u'/' + top)
{
    // The loop runs levels + 1 times: first top inside parent, then folders named by their number
    // left-padded with 'd' to 200 bytes. For example, level 3 is 199 'd's followed by '3'.
    int fd = ::open(QFile::encodeName(parent).constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
    QByteArray path = QFile::encodeName(parent);
    for (int i = 0; i <= levels && fd >= 0; ++i) {
        const QByteArray name =
            i == 0 ? QFile::encodeName(top) : QByteArray::number(i).rightJustified(200, 'd');
        int next = -1;
        // A failed mkdirat leaves next at -1 and ends the loop, so an existing folder is never
        // reused.
        if (::mkdirat(fd, name.constData(), 0700) == 0)
            next = ::openat(fd, name.constData(), O_PATH | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = next;
        path += '/' + name;
    }
    // The bottom is kept only when the chain really outgrew PATH_MAX; otherwise FBottom stays -1
    // and IsValid fails.
    if (fd >= 0 && path.size() > PATH_MAX) {
        FBottom = fd;
        FBottomPath = QFile::decodeName(path);
    } else if (fd >= 0) {
        ::close(fd);
    }
}

TDeepFolder::~TDeepFolder()
{
    if (FBottom >= 0)
        ::close(FBottom);
    // FTop is set before anything is made, so a chain that broke off part way is removed too.
    QProcess::execute(QStringLiteral("rm"), {QStringLiteral("-rf"), FTop});
}

bool TDeepFolder::Write(const char* name, const QByteArray& bytes) const
{
    const int fd = ::openat(FBottom, name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    // A short write counts as failure, but the file is still closed.
    const bool written = ::write(fd, bytes.constData(), std::size_t(bytes.size())) == bytes.size();
    return ::close(fd) == 0 && written;
}

bool TDeepFolder::WritePng(const char* name, const QImage& image) const
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    return image.save(&buffer, "PNG") && Write(name, bytes);
}

QImage SolidImage(int width, int height, QRgb colour)
{
    QImage image(width, height, QImage::Format_RGB32);
    image.fill(colour);
    return image;
}
