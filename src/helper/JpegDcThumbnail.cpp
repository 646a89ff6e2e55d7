#include "helper/JpegDcThumbnail.h"

#include "helper/JpegScans.h"
#include "protocol/DecoderProtocol.h"

#include <QByteArray>
#include <QColorSpace>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <limits>
#include <vector>

namespace {

using TBytes = const unsigned char*;

// The markers a progressive stream's DC is read from; every other one is passed over or
// ends the attempt.
enum TMarker : int
{
    kSof0 = 0xC0,
    kSof2 = 0xC2,
    kDht = 0xC4,
    kJpg = 0xC8,
    kDac = 0xCC,
    kSofLast = 0xCF,
    kRst0 = 0xD0,
    kRst7 = 0xD7,
    kSoi = 0xD8,
    kEoi = 0xD9,
    kSos = 0xDA,
    kDqt = 0xDB,
    kDri = 0xDD,
    kApp0 = 0xE0,
    kApp2 = 0xE2,
    kApp14 = 0xEE,
    kApp15 = 0xEF,
    kCom = 0xFE,
};

// libjpeg codes at most four components in one scan, and at most ten blocks in one MCU of
// an interleaved scan.
constexpr int kMaxScanComponents = 4;
constexpr int kMaxBlocksInMcu = 10;

// A Huffman table of DC categories, decoded through the first kLookupBits of a code at once.
class THuffman
{
public:
    static constexpr int kLookupBits = 9;

    // From a DHT's sixteen counts and its symbols; false for a table libjpeg refuses: codes
    // that overflow their length, or a DC category above 15.
    bool Build(const std::uint8_t* counts, const std::uint8_t* symbols)
    {
        FLookup.fill(0);
        int code = 0;
        int k = 0;
        for (int length = 1; length <= 16; ++length) {
            FFirstIndex[length] = k;
            FFirstCode[length] = code;
            for (int i = 0; i < counts[length - 1]; ++i, ++k, ++code) {
                // No code may be all ones, nor run past its length.
                if (code + 1 >= (1 << length) || symbols[k] > 15)
                    return false;
                FSymbols[std::size_t(k)] = symbols[k];
                if (length <= kLookupBits) {
                    const int shift = kLookupBits - length;
                    for (int fill = 0; fill < (1 << shift); ++fill)
                        FLookup[std::size_t((code << shift) | fill)] =
                            std::uint16_t((length << 8) | symbols[k]);
                }
            }
            FLastCode[length] = counts[length - 1] ? code - 1 : -1;
            code <<= 1;
        }
        FBuilt = true;
        return true;
    }
    bool Built() const { return FBuilt; }

    // The symbol whose code starts the 16 bits given, most significant first, with the code's
    // length; length 0 when none does.
    std::uint8_t Decode(std::uint32_t bits16, int& length) const
    {
        const std::uint16_t hit = FLookup[bits16 >> (16 - kLookupBits)];
        if (hit) {
            length = hit >> 8;
            return std::uint8_t(hit & 0xFF);
        }
        for (int l = kLookupBits + 1; l <= 16; ++l) {
            const int code = int(bits16 >> (16 - l));
            if (FLastCode[l] >= 0 && code >= FFirstCode[l] && code <= FLastCode[l]) {
                length = l;
                return FSymbols[std::size_t(FFirstIndex[l] + code - FFirstCode[l])];
            }
        }
        length = 0;
        return 0;
    }

private:
    std::array<std::uint16_t, 1 << kLookupBits> FLookup{};
    std::array<std::uint8_t, 256> FSymbols{};
    std::array<int, 17> FFirstIndex{};
    std::array<int, 17> FFirstCode{};
    std::array<int, 17> FLastCode{};
    bool FBuilt = false;
};

// The bits of one scan's entropy-coded data, with stuffed bytes taken out. At a marker (a
// restart or the scan's end) it goes on with zero bits, and tells when any were used.
class TBitReader
{
public:
    TBitReader(TBytes p, qsizetype from, qsizetype end) : FP(p), FPos(from), FEnd(end) {}

    std::uint32_t Peek16()
    {
        Fill();
        return std::uint32_t(FBits >> 48);
    }
    void Skip(int count)
    {
        FCount -= count;
        FBits <<= count;
        if (FCount < FPadding)
            FOverrun = true;
    }
    std::uint32_t Take(int count)
    {
        if (count == 0)
            return 0;
        Fill();
        const auto bits = std::uint32_t(FBits >> (64 - count));
        Skip(count);
        return bits;
    }
    bool Overrun() const { return FOverrun; }

    // Past the restart marker that must come next: what is left of the current byte is
    // dropped, and the marker must be RSTn. False otherwise.
    bool Restart(int n)
    {
        Fill();
        if (!FAtMarker || FCount - FPadding >= 8)
            return false;
        qsizetype at = FPos + 1;
        while (at < FEnd && FP[at] == 0xFF)
            ++at;
        if (at >= FEnd || FP[at] != kRst0 + n)
            return false;
        FPos = at + 1;
        FBits = 0;
        FCount = 0;
        FPadding = 0;
        FAtMarker = false;
        return true;
    }

private:
    void Fill()
    {
        while (FCount <= 56) {
            std::uint64_t byte = 0;
            if (!FAtMarker && FPos < FEnd) {
                byte = FP[FPos];
                if (byte == 0xFF) {
                    if (FPos + 1 < FEnd && FP[FPos + 1] == 0x00)
                        FPos += 2;
                    else
                        FAtMarker = true;
                } else {
                    ++FPos;
                }
            } else {
                FAtMarker = true;
            }
            if (FAtMarker) {
                byte = 0;
                FPadding += 8;
            }
            FBits |= byte << (56 - FCount);
            FCount += 8;
        }
    }

    TBytes FP;
    qsizetype FPos;
    qsizetype FEnd;
    std::uint64_t FBits = 0; // the next bits, most significant first
    int FCount = 0;          // of them, valid
    int FPadding = 0;        // of those, made-up zeros at their end
    bool FAtMarker = false;
    bool FOverrun = false;
};

struct TComponent
{
    int id = 0;
    int h = 1;
    int v = 1;
    int quantTable = 0;
    // The DC quantiser, as libjpeg keeps it: taken from the table when the component's
    // first scan starts.
    int dcQuant = 0;
    // The bits of the DC still to come: -1 before its first scan, 0 once complete.
    int pendingDc = -1;
    bool acSeen = false;
    int blocksAcross = 0; // of the component's own area
    int blocksDown = 0;
    int gridAcross = 0; // padded to whole MCUs of an interleaved scan
    int gridDown = 0;
    std::vector<std::int16_t> dc; // gridAcross x gridDown
};

int Be16(TBytes p)
{
    return (p[0] << 8) | p[1];
}

int CeilDiv(std::int64_t a, std::int64_t b)
{
    return int((a + b - 1) / b);
}

// libjpeg's YCbCr to RGB, with its tables' rounding.
struct TYccTables
{
    static constexpr int kScaleBits = 16;
    std::array<int, 256> crR{}, cbB{}, crG{}, cbG{};
    TYccTables()
    {
        const auto fix = [](double x) { return int(x * (1 << kScaleBits) + 0.5); };
        const int half = 1 << (kScaleBits - 1);
        for (int i = 0; i < 256; ++i) {
            const int x = i - 128;
            crR[std::size_t(i)] = (fix(1.40200) * x + half) >> kScaleBits;
            cbB[std::size_t(i)] = (fix(1.77200) * x + half) >> kScaleBits;
            crG[std::size_t(i)] = -fix(0.71414) * x;
            cbG[std::size_t(i)] = -fix(0.34414) * x + half;
        }
    }
};

std::uint8_t Clamp8(int v)
{
    return std::uint8_t(std::clamp(v, 0, 255));
}

class TDcDecoder
{
public:
    TDcDecoder(QByteArrayView jpeg) : FP(reinterpret_cast<TBytes>(jpeg.data())), FN(jpeg.size()) {}

    std::optional<QImage> Run()
    {
        if (FN < 4 || FP[0] != 0xFF || FP[1] != kSoi)
            return std::nullopt;
        qsizetype pos = 2;
        while (!Complete()) {
            if (pos >= FN || FP[pos] != 0xFF)
                return std::nullopt;
            qsizetype at = pos;
            while (at < FN && FP[at] == 0xFF)
                ++at;
            if (at + 2 >= FN)
                return std::nullopt;
            const int marker = FP[at++];
            if (marker == kEoi || marker == 0x00 || marker == 0x01 ||
                (marker >= kRst0 && marker <= kRst7))
                return std::nullopt;
            const int length = Be16(FP + at);
            if (length < 2 || length > FN - at)
                return std::nullopt;
            const TBytes body = FP + at + 2;
            const int size = length - 2;
            qsizetype end = at + length;
            bool ok = true;
            if (marker == kSof2)
                ok = Frame(body, size);
            else if (marker >= kSof0 && marker <= kSofLast && marker != kDht && marker != kJpg &&
                     marker != kDac)
                ok = false; // baseline, lossless or arithmetic coding
            else if (marker == kDht)
                ok = Tables(body, size);
            else if (marker == kDqt)
                ok = Quantisers(body, size);
            else if (marker == kDri)
                ok = RestartInterval(body, size);
            else if (marker == kSos) {
                const qsizetype data = end;
                end = EntropyEnd(FP, FN, data);
                ok = end > 0 && Scan(body, size, data, end);
            } else if ((marker >= kApp0 && marker <= kApp15) || marker == kCom) {
                if (!FScanned)
                    Metadata(marker, body, size);
            } else {
                ok = false; // DAC, DNL or a marker libjpeg does not know
            }
            if (!ok)
                return std::nullopt;
            pos = end;
        }
        return Picture();
    }

private:
    bool Complete() const
    {
        if (FComponents.empty())
            return false;
        return std::all_of(FComponents.begin(), FComponents.end(),
                           [](const TComponent& c) { return c.pendingDc == 0; });
    }

    // SOF2: the picture's size and its components' sampling.
    bool Frame(TBytes body, int size)
    {
        if (!FComponents.empty() || size < 6)
            return false;
        FPrecision = body[0];
        FHeight = Be16(body + 1);
        FWidth = Be16(body + 3);
        const int count = body[5];
        // Grey and YCbCr only: two components are no picture libjpeg makes, four are CMYK.
        if ((FPrecision != 8 && FPrecision != 12) || FWidth == 0 || FHeight == 0 ||
            (count != 1 && count != 3) || size != 6 + 3 * count ||
            std::int64_t(FWidth) * FHeight > DecoderProtocol::kMaxPixels)
            return false;
        for (int i = 0; i < count; ++i) {
            TComponent c;
            c.id = body[6 + 3 * i];
            c.h = body[7 + 3 * i] >> 4;
            c.v = body[7 + 3 * i] & 0x0F;
            c.quantTable = body[8 + 3 * i];
            if (c.h < 1 || c.h > 4 || c.v < 1 || c.v > 4 || c.quantTable > 3)
                return false;
            for (const TComponent& other : FComponents)
                if (other.id == c.id)
                    return false;
            FMaxH = std::max(FMaxH, c.h);
            FMaxV = std::max(FMaxV, c.v);
            FComponents.push_back(std::move(c));
        }
        FMcusAcross = CeilDiv(FWidth, 8 * FMaxH);
        FMcusDown = CeilDiv(FHeight, 8 * FMaxV);
        for (TComponent& c : FComponents) {
            // libjpeg has no fractional sampling.
            if (FMaxH % c.h != 0 || FMaxV % c.v != 0)
                return false;
            c.blocksAcross = CeilDiv(std::int64_t(FWidth) * c.h, 8 * FMaxH);
            c.blocksDown = CeilDiv(std::int64_t(FHeight) * c.v, 8 * FMaxV);
            c.gridAcross = FComponents.size() == 1 ? c.blocksAcross : FMcusAcross * c.h;
            c.gridDown = FComponents.size() == 1 ? c.blocksDown : FMcusDown * c.v;
            c.dc.assign(std::size_t(c.gridAcross) * std::size_t(c.gridDown), 0);
        }
        return true;
    }

    // DHT: the DC tables are kept; the AC tables only have to be whole.
    bool Tables(TBytes body, int size)
    {
        int at = 0;
        while (at < size) {
            if (size - at < 17)
                return false;
            const int kind = body[at] >> 4;
            const int slot = body[at] & 0x0F;
            if (kind > 1 || slot > 3)
                return false;
            int symbols = 0;
            for (int i = 0; i < 16; ++i)
                symbols += body[at + 1 + i];
            if (symbols > 256 || size - at - 17 < symbols)
                return false;
            if (kind == 0 && !FDcTables[std::size_t(slot)].Build(body + at + 1, body + at + 17))
                return false;
            at += 17 + symbols;
        }
        return true;
    }

    // DRI: how many MCUs each restart marker follows, in the scans from here on.
    bool RestartInterval(TBytes body, int size)
    {
        if (size != 2)
            return false;
        FRestartInterval = Be16(body);
        return true;
    }

    // DQT: only the DC entry of each table is ever used here.
    bool Quantisers(TBytes body, int size)
    {
        int at = 0;
        while (at < size) {
            const int wide = body[at] >> 4;
            const int slot = body[at] & 0x0F;
            const int bytes = wide ? 128 : 64;
            if (wide > 1 || slot > 3 || size - at - 1 < bytes)
                return false;
            FDcQuant[std::size_t(slot)] = wide ? Be16(body + at + 1) : body[at + 1];
            at += 1 + bytes;
        }
        return true;
    }

    // The segments before the first scan that say what the pixels are: the ICC profile, as
    // Qt's reader joins it, and JFIF and Adobe's colour transform, as libjpeg reads them.
    void Metadata(int marker, TBytes body, int size)
    {
        if (marker == kApp0 && size >= 14 && std::memcmp(body, "JFIF\0", 5) == 0)
            FJfif = true;
        else if (marker == kApp14 && size >= 12 && std::memcmp(body, "Adobe", 5) == 0)
            FAdobeTransform = body[11];
        else if (marker == kApp2 && size > 128 + 4 + 14 &&
                 std::memcmp(body, "ICC_PROFILE\0", 12) == 0)
            FIcc.append(reinterpret_cast<const char*>(body) + 14, size - 14);
    }

    // SOS: a DC scan is decoded; any other is checked and passed over.
    bool Scan(TBytes body, int size, qsizetype data, qsizetype end)
    {
        FScanned = true;
        if (FComponents.empty() || size < 1)
            return false;
        const int count = body[0];
        if (count < 1 || count > kMaxScanComponents || size != 4 + 2 * count)
            return false;
        std::array<TComponent*, kMaxScanComponents> in{};
        std::array<int, kMaxScanComponents> tables{};
        int blocksInMcu = 0;
        for (int i = 0; i < count; ++i) {
            const int id = body[1 + 2 * i];
            const auto found = std::find_if(FComponents.begin(), FComponents.end(),
                                            [id](const TComponent& c) { return c.id == id; });
            if (found == FComponents.end() || std::find(in.begin(), in.end(), &*found) != in.end())
                return false;
            in[std::size_t(i)] = &*found;
            tables[std::size_t(i)] = body[2 + 2 * i] >> 4;
            blocksInMcu += found->h * found->v;
        }
        const int ss = body[1 + 2 * count];
        const int se = body[2 + 2 * count];
        const int ah = body[3 + 2 * count] >> 4;
        const int al = body[3 + 2 * count] & 0x0F;
        // The progression libjpeg takes without a warning.
        const bool bandOk = ss == 0 ? se == 0 : ss <= se && se <= 63 && count == 1;
        if (!bandOk || al > 13 || (ah != 0 && ah != al + 1) ||
            (count > 1 && blocksInMcu > kMaxBlocksInMcu))
            return false;
        if (ss > 0) {
            if (in[0]->pendingDc < 0)
                return false;
            in[0]->acSeen = true;
            return true;
        }
        for (int i = 0; i < count; ++i) {
            TComponent& c = *in[std::size_t(i)];
            if (c.pendingDc != (ah == 0 ? -1 : ah))
                return false;
            if (ah == 0) {
                const int table = tables[std::size_t(i)];
                if (table > 3 || !FDcTables[std::size_t(table)].Built() ||
                    FDcQuant[std::size_t(c.quantTable)] < 0)
                    return false;
                c.dcQuant = FDcQuant[std::size_t(c.quantTable)];
            }
            c.pendingDc = al;
        }
        return DcData(in, tables, count, ah, al, data, end);
    }

    bool DcData(const std::array<TComponent*, kMaxScanComponents>& in,
                const std::array<int, kMaxScanComponents>& tables, int count, int ah, int al,
                qsizetype data, qsizetype end)
    {
        TBitReader bits(FP, data, end);
        std::array<std::int64_t, kMaxScanComponents> last{};
        const bool interleaved = count > 1;
        const std::int64_t mcus = interleaved
                                      ? std::int64_t(FMcusAcross) * FMcusDown
                                      : std::int64_t(in[0]->blocksAcross) * in[0]->blocksDown;
        int restart = 0;
        for (std::int64_t mcu = 0; mcu < mcus; ++mcu) {
            if (FRestartInterval > 0 && mcu > 0 && mcu % FRestartInterval == 0) {
                if (!bits.Restart(restart))
                    return false;
                restart = (restart + 1) & 7;
                last.fill(0);
            }
            for (int i = 0; i < count; ++i) {
                TComponent& c = *in[std::size_t(i)];
                const int across = interleaved ? c.h : 1;
                const int down = interleaved ? c.v : 1;
                const std::int64_t x0 =
                    interleaved ? (mcu % FMcusAcross) * c.h : mcu % c.blocksAcross;
                const std::int64_t y0 =
                    interleaved ? (mcu / FMcusAcross) * c.v : mcu / c.blocksAcross;
                for (int by = 0; by < down; ++by)
                    for (int bx = 0; bx < across; ++bx) {
                        std::int16_t& coefficient =
                            c.dc[std::size_t((y0 + by) * c.gridAcross + x0 + bx)];
                        if (ah != 0) {
                            if (bits.Take(1))
                                coefficient = std::int16_t(coefficient | (1 << al));
                            continue;
                        }
                        int length = 0;
                        const int category = FDcTables[std::size_t(tables[std::size_t(i)])].Decode(
                            bits.Peek16(), length);
                        if (length == 0)
                            return false;
                        bits.Skip(length);
                        std::int64_t diff = 0;
                        if (category > 0) {
                            const std::uint32_t raw = bits.Take(category);
                            diff = raw < (1u << (category - 1))
                                       ? std::int64_t(raw) - ((std::int64_t(1) << category) - 1)
                                       : std::int64_t(raw);
                        }
                        last[std::size_t(i)] += diff;
                        // libjpeg refuses a DC that leaves its int.
                        if (last[std::size_t(i)] > std::numeric_limits<int>::max() ||
                            last[std::size_t(i)] < std::numeric_limits<int>::min())
                            return false;
                        coefficient = std::int16_t(std::uint32_t(last[std::size_t(i)]) << al);
                    }
            }
            if (bits.Overrun())
                return false;
        }
        return true;
    }

    // Each block's DC made a sample as libjpeg's 1x1 inverse DCT makes it, at 8 bits.
    std::vector<std::uint8_t> Samples(const TComponent& c) const
    {
        std::vector<std::uint8_t> out(std::size_t(c.blocksAcross) * std::size_t(c.blocksDown));
        const int centre = FPrecision == 12 ? 2048 : 128;
        const int top = FPrecision == 12 ? 4095 : 255;
        for (int y = 0; y < c.blocksDown; ++y)
            for (int x = 0; x < c.blocksAcross; ++x) {
                const int value = c.dc[std::size_t(y * c.gridAcross + x)] * c.dcQuant;
                int sample = std::clamp(((value + 4) >> 3) + centre, 0, top);
                if (FPrecision == 12)
                    sample = std::min((sample + 8) >> 4, 255);
                out[std::size_t(y * c.blocksAcross + x)] = std::uint8_t(sample);
            }
        return out;
    }

    // How many pixels along each side libjpeg's 1/8 decode makes of one of the component's
    // blocks: more than one only where its sampling divides the largest twice over along
    // both sides (the chroma of 4:2:0), and then it reads the block's lowest AC too.
    int PixelsPerBlock(const TComponent& c) const
    {
        int size = 1;
        while (size < 8 && FMaxH % (c.h * size * 2) == 0 && FMaxV % (c.v * size * 2) == 0)
            size *= 2;
        return size;
    }

    // The samples at twice their density along both sides, each pixel 3/4 its own block's
    // and 1/4 its nearer neighbour's along each side: the gentle slope across a block that
    // its lowest AC would give, guessed from the DC around it.
    static std::vector<std::uint8_t> Doubled(const std::vector<std::uint8_t>& samples, int across,
                                             int down)
    {
        std::vector<std::uint8_t> out(std::size_t(across) * std::size_t(down) * 4);
        const auto at = [&](int x, int y) {
            return int(samples[std::size_t(std::clamp(y, 0, down - 1)) * std::size_t(across) +
                               std::size_t(std::clamp(x, 0, across - 1))]);
        };
        for (int y = 0; y < 2 * down; ++y) {
            const int sy = y / 2;
            const int ny = y % 2 ? sy + 1 : sy - 1;
            std::uint8_t* to = out.data() + std::size_t(y) * std::size_t(2 * across);
            for (int x = 0; x < 2 * across; ++x) {
                const int sx = x / 2;
                const int nx = x % 2 ? sx + 1 : sx - 1;
                to[x] = std::uint8_t(
                    (9 * at(sx, sy) + 3 * at(nx, sy) + 3 * at(sx, ny) + at(nx, ny) + 8) >> 4);
            }
        }
        return out;
    }

    // The component's samples spread over the picture's pixels. libjpeg at 1/8 repeats a
    // subsampled component's pixels (its smooth upsampling needs a larger scale).
    std::vector<std::uint8_t> Plane(const TComponent& c, int width, int height) const
    {
        std::vector<std::uint8_t> samples = Samples(c);
        int across = c.blocksAcross;
        int down = c.blocksDown;
        int stepX = FMaxH / c.h;
        int stepY = FMaxV / c.v;
        if (PixelsPerBlock(c) > 1) {
            samples = Doubled(samples, across, down);
            across *= 2;
            down *= 2;
            stepX /= 2;
            stepY /= 2;
        }
        if (stepX == 1 && stepY == 1 && across == width && down == height)
            return samples;
        std::vector<std::uint8_t> out(std::size_t(width) * std::size_t(height));
        for (int y = 0; y < height; ++y) {
            const int sy = std::min(y / stepY, down - 1);
            const std::uint8_t* from = samples.data() + std::size_t(sy) * std::size_t(across);
            std::uint8_t* to = out.data() + std::size_t(y) * std::size_t(width);
            for (int x = 0; x < width; ++x)
                to[x] = from[std::min(x / stepX, across - 1)];
        }
        return out;
    }

    std::optional<QImage> Picture() const
    {
        const int width = CeilDiv(FWidth, 8);
        const int height = CeilDiv(FHeight, 8);
        if (FComponents.size() == 1) {
            const std::vector<std::uint8_t> grey = Plane(FComponents[0], width, height);
            QImage image(width, height, QImage::Format_Grayscale8);
            if (image.isNull())
                return std::nullopt;
            for (int y = 0; y < height; ++y)
                std::memcpy(image.scanLine(y), grey.data() + std::size_t(y) * std::size_t(width),
                            std::size_t(width));
            Tag(image);
            return image;
        }
        // Three components are YCbCr unless libjpeg would take them for RGB (or Adobe says
        // something else again).
        const bool rgbIds =
            FComponents[0].id == 'R' && FComponents[1].id == 'G' && FComponents[2].id == 'B';
        if (!FJfif &&
            (FAdobeTransform > 1 || FAdobeTransform == 0 || (FAdobeTransform < 0 && rgbIds)))
            return std::nullopt;
        const std::vector<std::uint8_t> y = Plane(FComponents[0], width, height);
        const std::vector<std::uint8_t> cb = Plane(FComponents[1], width, height);
        const std::vector<std::uint8_t> cr = Plane(FComponents[2], width, height);
        static const TYccTables t;
        QImage image(width, height, QImage::Format_RGB32);
        if (image.isNull())
            return std::nullopt;
        for (int row = 0; row < height; ++row) {
            auto* line = reinterpret_cast<QRgb*>(image.scanLine(row));
            const std::size_t at = std::size_t(row) * std::size_t(width);
            for (int x = 0; x < width; ++x) {
                const int luma = y[at + std::size_t(x)];
                const std::size_t b = cb[at + std::size_t(x)];
                const std::size_t r = cr[at + std::size_t(x)];
                line[x] = qRgb(Clamp8(luma + t.crR[r]),
                               Clamp8(luma + ((t.cbG[b] + t.crG[r]) >> TYccTables::kScaleBits)),
                               Clamp8(luma + t.cbB[b]));
            }
        }
        Tag(image);
        return image;
    }

    void Tag(QImage& image) const
    {
        if (!FIcc.isEmpty())
            image.setColorSpace(QColorSpace::fromIccProfile(FIcc));
    }

    TBytes FP;
    qsizetype FN;
    int FPrecision = 8;
    int FWidth = 0;
    int FHeight = 0;
    int FMaxH = 1;
    int FMaxV = 1;
    int FMcusAcross = 0;
    int FMcusDown = 0;
    int FRestartInterval = 0;
    std::vector<TComponent> FComponents;
    std::array<THuffman, 4> FDcTables;
    std::array<int, 4> FDcQuant{-1, -1, -1, -1}; // -1 until defined
    bool FScanned = false;
    bool FJfif = false;
    int FAdobeTransform = -1;
    QByteArray FIcc;
};

} // namespace

bool CodesProgressively(QByteArrayView head)
{
    const auto p = reinterpret_cast<TBytes>(head.data());
    const qsizetype n = head.size();
    if (n < 4 || p[0] != 0xFF || p[1] != kSoi)
        return false;
    qsizetype pos = 2;
    while (pos + 4 <= n && p[pos] == 0xFF) {
        if (p[pos + 1] == 0xFF) {
            ++pos;
            continue;
        }
        const int marker = p[pos + 1];
        if (marker >= kSof0 && marker <= kSofLast && marker != kDht && marker != kJpg &&
            marker != kDac)
            return marker == kSof2;
        if (marker == kSos || marker == kEoi)
            return false;
        pos += 2 + Be16(p + pos + 2);
    }
    return false;
}

std::optional<QImage> DcThumbnail(QByteArrayView jpeg)
{
    try {
        return TDcDecoder(jpeg).Run();
    } catch (...) {
        return std::nullopt;
    }
}
