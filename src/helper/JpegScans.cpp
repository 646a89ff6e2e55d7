#include "helper/JpegScans.h"

#include "protocol/DecoderProtocol.h"

#include <QtMath>

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <cstring>
#include <utility>
#include <vector>

bool DecodesAtOneEighth(QSize stored, QSize scaled)
{
    if (stored.isEmpty() || scaled.isEmpty())
        return false;
    // Qt's reader asks libjpeg for M/8 with M the smallest that still gives at least the
    // scaled size, computed just so, for a scaled read without a clip rectangle.
    const double f = std::min(double(stored.width()) / scaled.width(),
                              double(stored.height()) / scaled.height());
    return qBound(1, qCeil(8 / f), 8) == 1;
}

qsizetype EntropyEnd(const unsigned char* p, qsizetype n, qsizetype from)
{
    qsizetype i = from;
    while (i < n) {
        const void* ff = std::memchr(p + i, 0xFF, std::size_t(n - i));
        if (!ff)
            return -1;
        i = static_cast<const unsigned char*>(ff) - p;
        qsizetype j = i + 1;
        // Fill bytes may stand before the byte that tells what the 0xFF is.
        while (j < n && p[j] == 0xFF)
            ++j;
        if (j >= n)
            return -1;
        if (p[j] != 0x00 && (p[j] < 0xD0 || p[j] > 0xD7))
            return i;
        i = j + 1;
    }
    return -1;
}

namespace {

using TBytes = const unsigned char*;

// libjpeg codes at most four components in one scan; a frame of more is no photo.
constexpr int kMaxComponents = 4;

// The longest run of blocks one end-of-band code can say end at once.
constexpr std::uint64_t kMaxEndRun = 32767;

struct TComponent
{
    int id = 0;
    int h = 1;
    int v = 1;
    // Whether a decode at 1/8 reduces its blocks to their DC alone: libjpeg scales a
    // component's blocks up to 2x2 instead only where its sampling divides the largest twice
    // over along both sides (the chroma of 4:2:0), and then reads its low AC too.
    bool unseen = false;
    // Per coefficient, the bits its scans have still to send: -1 before its first scan, 0
    // once complete.
    std::array<int, 64> pending{};
};

// Entropy-coded bits, most significant first, with every 0xFF byte stuffed.
class TBitWriter
{
public:
    void Put(std::uint32_t bits, int count)
    {
        for (int i = count - 1; i >= 0; --i) {
            FByte = std::uint8_t((FByte << 1) | ((bits >> i) & 1));
            if (++FFilled == 8)
                Flush();
        }
    }
    // Pads the last byte with one bits, as the standard asks.
    QByteArray Finish()
    {
        while (FFilled != 0)
            Put(1, 1);
        return std::move(FBytes);
    }

private:
    void Flush()
    {
        FBytes.append(char(FByte));
        if (FByte == 0xFF)
            FBytes.append('\0');
        FByte = 0;
        FFilled = 0;
    }

    QByteArray FBytes;
    std::uint8_t FByte = 0;
    int FFilled = 0;
};

// An AC table in which the end-of-band code for runs of 2^r blocks or more (symbol r << 4)
// is r in four bits, for r from 0 to 14: fifteen codes of four bits, none all ones.
QByteArray EndRunTable()
{
    QByteArray table("\xFF\xC4\x00\x22\x10", 5);
    for (int length = 1; length <= 16; ++length)
        table.append(char(length == 4 ? 15 : 0));
    for (int r = 0; r <= 14; ++r)
        table.append(char(r << 4));
    return table;
}

// The entropy data of a scan that ends every one of its blocks before its first coefficient.
QByteArray AllBlocksEnd(std::uint64_t blocks)
{
    TBitWriter bits;
    while (blocks > 0) {
        const std::uint64_t run = std::min(blocks, kMaxEndRun);
        const int r = std::bit_width(run) - 1;
        bits.Put(std::uint32_t(r), 4);
        bits.Put(std::uint32_t(run - (std::uint64_t(1) << r)), r);
        blocks -= run;
    }
    return bits.Finish();
}

} // namespace

std::optional<QByteArray> WithoutUnseenScans(QByteArrayView jpeg)
{
    const TBytes p = reinterpret_cast<TBytes>(jpeg.data());
    const qsizetype n = jpeg.size();
    if (n < 4 || p[0] != 0xFF || p[1] != 0xD8)
        return std::nullopt;

    std::vector<TComponent> components;
    int width = 0;
    int height = 0;
    int maxH = 1;
    int maxV = 1;
    bool restartsSet = false;
    // The stretches of the stream kept as they are, in order.
    std::vector<std::pair<qsizetype, qsizetype>> kept{{0, 2}};
    qsizetype pos = 2;
    for (;;) {
        if (pos >= n || p[pos] != 0xFF)
            return std::nullopt;
        qsizetype at = pos;
        while (at < n && p[at] == 0xFF)
            ++at;
        if (at >= n)
            return std::nullopt;
        const int marker = p[at++];
        if (marker == 0xD9)
            break;
        // Every marker met from here on up to the end of image carries a length.
        if (n - at < 2)
            return std::nullopt;
        const int length = (p[at] << 8) | p[at + 1];
        if (length < 2 || length > n - at)
            return std::nullopt;
        const TBytes body = p + at + 2;
        const int size = length - 2;
        qsizetype end = at + length;
        bool keep = true;

        if ((marker >= 0xE0 && marker <= 0xEF) || marker == 0xFE || marker == 0xDB ||
            marker == 0xC4) {
            // APPn, COM and the tables go through untouched.
        } else if (marker == 0xDD) {
            if (size != 2)
                return std::nullopt;
            restartsSet = true;
        } else if (marker == 0xC2) {
            if (!components.empty() || size < 6 || body[0] != 8)
                return std::nullopt;
            height = (body[1] << 8) | body[2];
            width = (body[3] << 8) | body[4];
            const int count = body[5];
            if (width == 0 || height == 0 || count < 1 || count > kMaxComponents ||
                size != 6 + 3 * count || qint64(width) * height > DecoderProtocol::kMaxPixels)
                return std::nullopt;
            for (int c = 0; c < count; ++c) {
                TComponent component;
                component.id = body[6 + 3 * c];
                component.h = body[7 + 3 * c] >> 4;
                component.v = body[7 + 3 * c] & 0x0F;
                component.pending.fill(-1);
                if (component.h < 1 || component.h > 4 || component.v < 1 || component.v > 4)
                    return std::nullopt;
                for (const TComponent& other : components)
                    if (other.id == component.id)
                        return std::nullopt;
                maxH = std::max(maxH, component.h);
                maxV = std::max(maxV, component.v);
                components.push_back(component);
            }
            for (TComponent& c : components)
                c.unseen = !(maxH % (2 * c.h) == 0 && maxV % (2 * c.v) == 0);
        } else if (marker == 0xDA) {
            if (components.empty() || size < 1)
                return std::nullopt;
            const int count = body[0];
            if (count < 1 || count > kMaxComponents || size != 4 + 2 * count)
                return std::nullopt;
            std::array<TComponent*, kMaxComponents> in{};
            for (int i = 0; i < count; ++i) {
                const auto found = std::find_if(
                    components.begin(), components.end(),
                    [id = body[1 + 2 * i]](const TComponent& c) { return c.id == id; });
                if (found == components.end() ||
                    std::find(in.begin(), in.end(), &*found) != in.end())
                    return std::nullopt;
                in[std::size_t(i)] = &*found;
            }
            const int ss = body[1 + 2 * count];
            const int se = body[2 + 2 * count];
            const int ah = body[3 + 2 * count] >> 4;
            const int al = body[3 + 2 * count] & 0x0F;
            // The progression as libjpeg accepts it: a DC scan of one or more components, an
            // AC scan of one, each refinement one bit more. A stream it would only warn about
            // (an AC scan before its component's DC, a band sent twice) is left alone.
            const bool bandOk = ss == 0 ? se == 0 : ss <= se && se <= 63 && count == 1;
            if (!bandOk || al > 13 || (ah != 0 && ah != al + 1))
                return std::nullopt;
            for (int i = 0; i < count; ++i) {
                std::array<int, 64>& pending = in[std::size_t(i)]->pending;
                if (ss > 0 && pending[0] < 0)
                    return std::nullopt;
                for (int k = ss; k <= se; ++k) {
                    if (pending[std::size_t(k)] != (ah == 0 ? -1 : ah))
                        return std::nullopt;
                    pending[std::size_t(k)] = al;
                }
            }
            end = EntropyEnd(p, n, end);
            if (end < 0)
                return std::nullopt;
            keep = ss == 0 || !in[0]->unseen;
        } else {
            // Another frame type (baseline, arithmetic coding), a DNL, or something else
            // again: the stream is decoded as it stands.
            return std::nullopt;
        }
        if (keep) {
            if (kept.back().second == pos)
                kept.back().second = end;
            else
                kept.emplace_back(pos, end);
        }
        pos = end;
    }
    if (components.empty())
        return std::nullopt;
    // A file that leaves coefficients incomplete is smoothed by the decoder; so would be its
    // rewrite, but not necessarily alike.
    for (const TComponent& c : components)
        for (const int bits : c.pending)
            if (bits != 0)
                return std::nullopt;

    QByteArray tail = EndRunTable();
    // The restart interval applies to every scan after it; the made-up scans have none.
    if (restartsSet)
        tail.append("\xFF\xDD\x00\x04\x00\x00", 6);
    for (const TComponent& c : components) {
        if (!c.unseen)
            continue;
        // A scan of one component runs over that component's own blocks.
        const std::uint64_t across =
            (std::uint64_t(width) * std::uint64_t(c.h) + std::uint64_t(maxH) - 1) /
            std::uint64_t(maxH);
        const std::uint64_t down =
            (std::uint64_t(height) * std::uint64_t(c.v) + std::uint64_t(maxV) - 1) /
            std::uint64_t(maxV);
        const char header[] = {'\xFF', '\xDA', 0, 8, 1, char(c.id), 0, 1, 63, 0};
        tail.append(header, sizeof header);
        tail.append(AllBlocksEnd(((across + 7) / 8) * ((down + 7) / 8)));
    }
    tail.append("\xFF\xD9", 2);

    qsizetype total = tail.size();
    for (const auto& [from, to] : kept)
        total += to - from;
    QByteArray out;
    out.reserve(total);
    for (const auto& [from, to] : kept)
        out.append(jpeg.sliced(from, to - from));
    out.append(tail);
    return out;
}
