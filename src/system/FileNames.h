#pragma once

#include <QByteArray>
#include <QString>

// File names on POSIX are bytes, not text. A name that is valid UTF-8 becomes its text; each
// byte of a name that is not part of a valid UTF-8 sequence becomes the lone surrogate
// U+DC80 + (byte - 0x80). So every name round-trips to exactly its bytes, shows as well as it
// can, and never equals another file's name (Qt's own conversion turns every such byte into
// U+FFFD, so that "\xff.jpg", "\xfe.jpg" and "\xef\xbf\xbd.jpg" would be one name).
QString NameFromBytes(const QByteArray& bytes);
QByteArray BytesFromName(const QString& name);
