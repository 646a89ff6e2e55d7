#pragma once

#include "decoding/DecoderChannel.h"

#include <QByteArray>
#include <QImage>
#include <QSize>
#include <QString>

// The desktop's shared thumbnail cache ($XDG_CACHE_HOME/thumbnails), which file managers and
// viewers fill. It is only ever read: the program writes no file.

// The file's URI as the cache names its entries: "file://" and the absolute path's bytes,
// percent-encoded but for the characters a path keeps as they are.
QByteArray ThumbnailCacheUri(const QString& path);

// Whether decoding a cache entry of edgexedge pixels (at most) costs no more than the
// picture's own thumbnail: a JPEG is decoded scaled down by its DCT, at a cost that follows
// its bytes, where a PNG entry costs by its pixels; any other picture is decoded whole, which
// an entry never costs more than.
bool ThumbnailCacheEntryCheaper(int edge, long long pictureBytes, bool scaledDecode);

// The entry of the file at path for a thumbnail of deviceEdge pixels, opened as any picture
// is (regular files only): the smallest of the cache's sizes that holds at least that edge,
// then the larger ones, as long as the entry is no dearer to decode than the picture of
// pictureBytes (scaledDecode: a JPEG's). An invalid handle when there is none.
TFileHandle OpenThumbnailCacheEntry(const QString& path, int deviceEdge, long long pictureBytes,
                                    bool scaledDecode);

// Whether an entry's texts describe the file as it is: its URI exactly and its modification
// time in whole seconds exactly.
bool ThumbnailCacheEntryIsCurrent(const QByteArray& uri, const QByteArray& mtime,
                                  const QString& path, const TFileIdentity& identity);

// The picture's size to draw a cache entry's picture for, from the size the entry gives (or
// the one read from the picture's header): an entry of a turned photo may give the size as
// stored, so the upright one is the one the thumbnail draws at exactly the size of the
// entry's picture (which the helper scaled to the rectangle it fills). Invalid when the
// entry's picture fits neither.
QSize ThumbnailCachePictureSize(QSize given, QSize entry,
                                const DecoderProtocol::TThumbnailDrawing& drawing);
