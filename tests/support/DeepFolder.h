#pragma once

#include <QByteArray>
#include <QImage>
#include <QString>

// A chain of folders below a test's folder whose full path is longer than PATH_MAX, so that
// no call by the whole path reaches its bottom. It is made and filled through descriptors,
// and removed with rm -rf when it goes (QDir::removeRecursively stops at the limit).
class TDeepFolder
{
public:
    // `levels` folders of 200-byte names under parent/top.
    TDeepFolder(const QString& parent, const QString& top, int levels = 24);
    TDeepFolder(const TDeepFolder&) = delete;
    TDeepFolder& operator=(const TDeepFolder&) = delete;
    ~TDeepFolder();

    bool IsValid() const { return FBottom >= 0; }
    // The chain's first folder and the full path of its last one.
    const QString& Top() const { return FTop; }
    const QString& Bottom() const { return FBottomPath; }
    // A descriptor of the last folder, for the *at calls.
    int BottomFd() const { return FBottom; }

    // Writes a file into the last folder; false when it cannot be written.
    bool Write(const char* name, const QByteArray& bytes) const;
    // The image as a PNG file in the last folder.
    bool WritePng(const char* name, const QImage& image) const;

private:
    QString FTop;
    QString FBottomPath;
    int FBottom = -1;
};

// A picture of one colour all over: a thumbnail or a pane shows whose pixels it holds.
QImage SolidImage(int width, int height, QRgb colour);
