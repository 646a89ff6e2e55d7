#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QSize>

#include <optional>

// A thumbnail of a camera's progressive JPEG is decoded by libjpeg at 1/8, which reads only
// the DC coefficient of each block of most components. Huffman-decoding the AC scans of those
// components is nearly all of the decode's work, and all of it thrown away.

// Whether Qt's JPEG reader, asked for a picture stored at stored (before any EXIF turn) at
// scaled (in the same orientation), has libjpeg decode it at 1/8 of its size.
bool DecodesAtOneEighth(QSize stored, QSize scaled);

// Where the entropy-coded data that starts at from ends: at the 0xFF of the first marker that
// is neither a stuffed data byte nor a restart marker. -1 when the data runs to the end.
qsizetype EntropyEnd(const unsigned char* p, qsizetype n, qsizetype from);

// The progressive JPEG without the AC scans of the components a decode at 1/8 never reads
// (those whose blocks it reduces to one pixel), each replaced at the end by one scan that
// sends their AC coefficients as zero: every coefficient is then complete, as in the file
// itself, so the decoder does not start smoothing blocks, and a decode at 1/8 gives the same
// pixels as the file's. Every other segment is kept, unchanged and in order. Nothing for a
// stream that is not a progressive Huffman-coded JPEG parsed cleanly to its end, or whose
// scans leave any coefficient incomplete.
std::optional<QByteArray> WithoutUnseenScans(QByteArrayView jpeg);
