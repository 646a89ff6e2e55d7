#pragma once

#include <compare>

class QString;
struct stat;

// What identifies a file's content for as long as the program runs.
struct TFileIdentity
{
    unsigned long long device = 0;
    unsigned long long inode = 0;
    long long size = 0;
    long long modifiedNs = 0;
    auto operator<=>(const TFileIdentity&) const = default;
};

// The identity that a stat of the file gives.
TFileIdentity IdentityFromStat(const struct stat& info);

// The identity of the file at path now; false when it cannot be read.
bool IdentityOf(const QString& path, TFileIdentity* identity);
