#include "system/FileNames.h"

namespace {

// The length of the valid UTF-8 sequence at bytes[i], 0 when none starts there.
int SequenceLength(const QByteArray& bytes, qsizetype i)
{
    const auto at = [&](qsizetype k) { return static_cast<unsigned char>(bytes[k]); };
    const unsigned char lead = at(i);
    if (lead < 0x80)
        return 1;
    int length;
    char32_t min;
    char32_t code;
    if ((lead & 0xe0) == 0xc0) {
        length = 2, min = 0x80, code = lead & 0x1f;
    } else if ((lead & 0xf0) == 0xe0) {
        length = 3, min = 0x800, code = lead & 0x0f;
    } else if ((lead & 0xf8) == 0xf0) {
        length = 4, min = 0x10000, code = lead & 0x07;
    } else {
        return 0;
    }
    if (i + length > bytes.size())
        return 0;
    for (int k = 1; k < length; ++k) {
        const unsigned char c = at(i + k);
        if ((c & 0xc0) != 0x80)
            return 0;
        code = (code << 6) | (c & 0x3f);
    }
    // Overlong forms, surrogates and code points past Unicode are not valid UTF-8.
    if (code < min || code > 0x10ffff || (code >= 0xd800 && code <= 0xdfff))
        return 0;
    return length;
}

bool IsEscapedByte(char16_t unit)
{
    return unit >= 0xdc80 && unit <= 0xdcff;
}

} // namespace

QString NameFromBytes(const QByteArray& bytes)
{
    QString name;
    name.reserve(bytes.size());
    qsizetype run = 0; // start of the valid run not yet appended
    for (qsizetype i = 0; i < bytes.size();) {
        const int length = SequenceLength(bytes, i);
        if (length > 0) {
            i += length;
            continue;
        }
        name += QString::fromUtf8(bytes.constData() + run, i - run);
        name += QChar(char16_t(0xdc00 + static_cast<unsigned char>(bytes[i])));
        run = ++i;
    }
    name += QString::fromUtf8(bytes.constData() + run, bytes.size() - run);
    return name;
}

QByteArray BytesFromName(const QString& name)
{
    QByteArray bytes;
    bytes.reserve(name.size());
    qsizetype run = 0;
    for (qsizetype i = 0; i < name.size(); ++i) {
        const char16_t unit = name[i].unicode();
        // A low surrogate that does not end a pair stands for one byte of the name.
        const bool paired = i > 0 && name[i - 1].isHighSurrogate();
        if (!IsEscapedByte(unit) || paired)
            continue;
        bytes += name.mid(run, i - run).toUtf8();
        bytes += char(unit - 0xdc00);
        run = i + 1;
    }
    bytes += name.mid(run).toUtf8();
    return bytes;
}
