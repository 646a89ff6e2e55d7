#pragma once

#include <QByteArrayView>
#include <QImage>

#include <optional>

// A progressive JPEG sends the DC coefficient of every block in scans of its own, ahead of
// the AC data. At 1/8 of its size a block is one pixel, which its DC alone gives: a
// thumbnail can be made from those scans without the decoder's buffer of every coefficient
// of the picture, which libjpeg keeps and clears for a progressive file at any scale.

// Whether the stream's head (its bytes from the start up to its first scan at least) holds a
// progressive, Huffman-coded frame: a thumbnail of it may come from its DC scans.
bool CodesProgressively(QByteArrayView head);

// The picture at 1/8 of its stored size (each side rounded up; before any EXIF turn) made
// from the DC scans of a progressive, Huffman-coded JPEG of grey or YCbCr pixels at 8 or 12
// bits: Format_Grayscale8 or Format_RGB32, tagged with the stream's ICC profile. Luma is what
// libjpeg's 1/8 decode gives, exactly; chroma that libjpeg reads at more than one pixel per
// block (that of 4:2:0), from its lowest AC as well, is guessed from the DC of the block and
// its neighbours, within a few levels. Nothing for any other stream, and
// for one whose DC scans are not all there, complete and sound. The bytes may be anyone's.
std::optional<QImage> DcThumbnail(QByteArrayView jpeg);
