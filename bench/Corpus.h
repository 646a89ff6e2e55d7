#pragma once

#include <QString>
#include <QStringList>

// The pictures the benchmark reads, as bench/make-corpus.sh lays them out:
//   camera/  camera-sized JPEGs      small/  640x480 JPEGs
//   large/   large_*.jpg, .png, .tif  tree500/, tree5000/  nested folders of small JPEGs
//   camera-previews/  the camera set with EXIF previews  thumbcache/  the desktop's cache
struct TCorpus
{
    QString root;
    QStringList camera;
    QStringList small;
    QString largeJpeg, largePng, largeTiff;
    // The two trees of the walk, the smaller first, with how many pictures each holds.
    QString treeSmall, treeLarge;
    int treeSmallCount = 0, treeLargeCount = 0;
    // The camera set with embedded previews (camera-previews/), and the folder to point
    // XDG_CACHE_HOME at for the desktop's cache of the camera set (thumbcache/); empty when the
    // corpus predates them.
    QStringList cameraPreviews;
    QString cacheHome;

    // Reads the layout under root; false, with the reason, when a part is missing.
    bool Load(const QString& root, QString* error);
};

// A corpus of a few pictures drawn here, for the smoke run: the same layout, tiny trees.
bool MakeSmokeCorpus(const QString& root, QString* error);

// A 1 x 1 PNG, the smallest request the decoder can get.
bool MakeOnePixelPng(const QString& path);

// A progressive JPEG on which every decoder spends minutes: an 8192 x 8192 grey picture
// whose one DC scan is followed by `scans` DC refinement scans without data, each of which
// libjpeg runs over all million blocks: milliseconds a scan, minutes in all.
bool MakeHangingJpeg(const QString& path, int scans = 20000);

// How many *.jpg files lie in the tree below dir.
int CountPictures(const QString& dir);
