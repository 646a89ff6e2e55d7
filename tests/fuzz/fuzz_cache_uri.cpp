// A file name's bytes as the desktop's cache names its entry: "file://" and the bytes,
// percent-encoded but for what a path keeps. The name must survive the way through text and
// back to exactly its bytes, and the URI must decode to them.

#include "FuzzSupport.h"
#include "decoding/ThumbnailCache.h"
#include "system/FileNames.h"

#include <QByteArray>

#include <cstddef>
#include <cstdint>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    QByteArray bytes("/");
    bytes.append(reinterpret_cast<const char*>(data), qsizetype(size));
    // A POSIX name holds every byte but NUL.
    bytes.replace('\0', '_');
    const QString name = NameFromBytes(bytes);
    Require(BytesFromName(name) == bytes, "a name's bytes come back from its text");
    const QByteArray uri = ThumbnailCacheUri(name);
    Require(uri.startsWith("file:///"), "the URI names a file by its absolute path");
    const QByteArray encoded = uri.mid(7);
    static const QByteArray kept("-._~!$&'()*+,/:=@%");
    for (const char c : encoded) {
        const bool alphanumeric =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        Require(alphanumeric || kept.contains(c), "the URI holds only characters a URI keeps");
    }
    Require(QByteArray::fromPercentEncoding(encoded) == bytes,
            "the URI decodes to the name's bytes");
    return 0;
}
