/*
 * Builds a file's identity from stat data, for an open file's fstat or for a fresh stat by path.
 */
#include "system/FileIdentity.h"

#include "system/FileAccess.h"
#include "system/FileNames.h"

#include <QString>

#include <sys/stat.h>

TFileIdentity IdentityFromStat(const struct stat& info)
{
    // Seconds and nanoseconds fold into one count: 5 s and 250 ns give 5,000,000,250.
    return {info.st_dev, info.st_ino, info.st_size,
            info.st_mtim.tv_sec * 1'000'000'000LL + info.st_mtim.tv_nsec};
}

bool IdentityOf(const QString& path, TFileIdentity* identity)
{
    struct stat info;
    if (StatPath(BytesFromName(path), &info) != 0)
        return false;
    *identity = IdentityFromStat(info);
    return true;
}
