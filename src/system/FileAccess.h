#pragma once

#include <QByteArray>

#include <dirent.h>

#include <functional>

struct stat;

// Every by-name access to a gathered file or folder goes through these, so that a picture in
// a tree deeper than the kernel's path limit is found, opened and stat'ed like any other.
//
// Each first makes the one call its POSIX namesake makes. Only when the kernel refuses the
// path as too long (ENAMETOOLONG) is it reached through directory descriptors instead: the
// longest leading part that fits is opened as it would be resolved in the whole path, and
// every folder after it is entered one name at a time and never through a symbolic link
// (a walk never reports a link to a folder, so a gathered path holds none past its start).
// The last name is then treated as the whole-path call treats it. Each answers as its
// namesake does: -1 or nullptr with errno set when the access fails.

// open(2) of an existing file (flags without O_CREAT, which would want a mode): a link as the
// last name is followed unless flags hold O_NOFOLLOW.
int OpenPath(const QByteArray& path, int flags);
// opendir(3) for a listing.
DIR* OpenFolder(const QByteArray& path);
// stat(2): a link as the last name is followed.
int StatPath(const QByteArray& path, struct stat* info);

// Tests stand a call in front of the file system: each access above calls it first, on the
// thread that makes the access, with the path asked for, so a test can make chosen names
// stall until it lets them go. Empty takes it away.
using TFileAccessHook = std::function<void(const QByteArray& path)>;
void SetFileAccessHook(TFileAccessHook hook);
