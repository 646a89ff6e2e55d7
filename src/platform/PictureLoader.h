#pragma once

#include "system/FileIdentity.h"

#include <QImage>
#include <QSize>
#include <QString>

#include <functional>
#include <optional>

// What a picture file decoded to: its pixels (scaled down to fit the box when one was asked
// for), its own size and the file as it was opened; a null image, with the reader's reason,
// when it could not be decoded.
struct TLoadedPicture
{
    QImage image;
    QString error; // empty when the reader gave no reason
    QSize size;    // the picture's upright size from its header; invalid when unknown
    std::optional<TFileIdentity> source;
};

// Decodes the file at path, within fitWithin (device pixels) when that is valid. The program
// hands in the guarded decoder's; platform/ itself knows no decoder.
using TPictureLoader = std::function<TLoadedPicture(const QString& path, QSize fitWithin)>;
