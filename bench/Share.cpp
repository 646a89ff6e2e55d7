/*
 * Times the main window's walk through a folder, read once from local disk and once through a slow
 * FUSE mount that stands in for a network share. AddShareRows first walks every set locally. Then,
 * for each link, it mounts kestrava-share over the corpus root and walks every set again through
 * the mount. The share's counters are read before and after each walk, so calls and bytes are
 * charged to that walk alone. The figures collect in one TPlace per set and location, and are then
 * turned into rows judged against local time or the link's floor, plus JSON figures.
 */
#include "Share.h"

#include "BenchDialogs.h"
#include "Corpus.h"
#include "MainUnit.h"
#include "Report.h"
#include "Stats.h"
#include "Walks.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>

#include <sys/mount.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <thread>

namespace {

// The kernel keeps the share's names and attributes this long: a walk waits it out first, so
// that every walk meets the share as the first one of the day does.
constexpr std::chrono::milliseconds kCachedFor(1200);

// Counters as read from the share's counts file. Subtracting a before-snapshot from an
// after-snapshot gives one walk's share, and += adds those shares up over walks.
struct TCounts
{
    std::map<QString, double> calls;
    double bytes = 0;
    TCounts& operator+=(const TCounts& o)
    {
        for (const auto& [kind, n] : o.calls)
            calls[kind] += n;
        bytes += o.bytes;
        return *this;
    }
    TCounts operator-(const TCounts& o) const
    {
        TCounts d = *this;
        for (const auto& [kind, n] : o.calls)
            d.calls[kind] -= n;
        d.bytes -= o.bytes;
        return d;
    }
    // Every kind of call added together.
    double Calls() const
    {
        double total = 0;
        for (const auto& [kind, n] : calls)
            total += n;
        return total;
    }
};

// kestrava-share mounted over a folder for as long as it lives.
class TMountedShare
{
public:
    // The helper must sit beside the benchmark's own executable; AddShareRows checks that it
    // exists before any mount.
    static QString Program()
    {
        return QCoreApplication::applicationDirPath() + QStringLiteral("/kestrava-share");
    }

    // The destructor unmounts, so a share ends when its scope does.
    ~TMountedShare() { Unmount(); }

    bool Mount(const QString& source, const QString& at, int roundTripMs, double megabytes,
               QString* error)
    {
        FAt = at;
        // The mount point must exist before the helper can mount on it.
        QDir().mkpath(at);
        // The helper's error output is merged into its standard output, so readAll can quote it
        // when the mount fails.
        FProcess.setProcessChannelMode(QProcess::MergedChannels);
        FProcess.start(Program(),
                       {source, at, QString::number(roundTripMs), QString::number(megabytes)});
        if (!FProcess.waitForStarted(5000)) {
            *error =
                QStringLiteral("kestrava-share does not start: %1").arg(FProcess.errorString());
            return false;
        }
        // The counts file appears only once the mount answers. This polls up to 200 times with
        // waits of up to 50 ms, about 10 s in all, and stops early if the helper exits.
        for (int i = 0; i < 200; ++i) {
            if (QFileInfo::exists(at + QStringLiteral("/.share-counts")))
                return true;
            if (FProcess.waitForFinished(50))
                break;
        }
        *error = QStringLiteral("the share is not mounted: %1")
                     .arg(QString::fromLocal8Bit(FProcess.readAll()).trimmed());
        // Unmount also ends a helper that is still running but never mounted.
        Unmount();
        return false;
    }

    void Unmount()
    {
        // Returns at once if the helper never started or has already ended, which covers the
        // destructor's call after a failed Mount.
        if (FProcess.state() == QProcess::NotRunning)
            return;
        // libfuse unmounts on its way out of a terminate.
        FProcess.terminate();
        // If terminate does not end the helper within 5 s, the mount is detached lazily so the
        // path is not left to a dead mount, and the process is then killed.
        if (!FProcess.waitForFinished(5000)) {
            ::umount2(QFile::encodeName(FAt).constData(), MNT_DETACH);
            FProcess.kill();
            FProcess.waitForFinished(2000);
        }
    }

    // An unreadable file gives all zeros, and missing keys read as 0.
    TCounts Counts() const
    {
        TCounts c;
        QFile file(FAt + QStringLiteral("/.share-counts"));
        if (!file.open(QIODevice::ReadOnly))
            return c;
        const QJsonObject o = QJsonDocument::fromJson(file.readAll()).object();
        const QJsonObject calls = o.value(QStringLiteral("calls")).toObject();
        for (auto it = calls.begin(); it != calls.end(); ++it)
            c.calls[it.key()] = it.value().toDouble();
        c.bytes = o.value(QStringLiteral("bytes")).toDouble();
        return c;
    }

private:
    QString FAt;
    QProcess FProcess;
};

// Name serves both as the label in rows and as the key in the JSON.
struct TLink
{
    int roundTripMs;
    double megabytes; // per second
    QString Name() const
    {
        return QStringLiteral("%1 ms, %2 MB/s").arg(roundTripMs).arg(megabytes);
    }
};

struct TPlace
{
    std::vector<TWalk> walks;
    TCounts counts;      // over every walk
    double pictures = 0; // over every walk
    // The pointer to member picks the field of each walk that goes into the summary, e.g.
    // &TWalk::total.
    double Median(double TWalk::*f) const
    {
        std::vector<double> v;
        for (const TWalk& w : walks)
            v.push_back(w.*f);
        return Summarize(v).median;
    }
    double P95(double TWalk::*f) const
    {
        std::vector<double> v;
        for (const TWalk& w : walks)
            v.push_back(w.*f);
        return Summarize(v).p95;
    }
    // Zero when no pictures were counted, rather than a division by zero.
    double BytesPerPicture() const { return pictures > 0 ? counts.bytes / pictures : 0; }
    // The least time the link needs for one walk's bytes.
    double FloorMs(const TLink& link) const
    {
        // MB/s times 1e3 is bytes per millisecond. For example, 8e6 bytes per walk over 40 MB/s
        // gives 8e6 / 4e4 = 200 ms.
        return walks.empty() ? 0 : counts.bytes / double(walks.size()) / (link.megabytes * 1e3);
    }
    // Gives every call kind's count per picture, skipping kinds with no calls. For example, 300
    // calls over 100 pictures prints "per picture 3.00 calls".
    QString PerPicture() const
    {
        QStringList parts;
        for (const auto& [kind, n] : counts.calls) {
            if (n > 0 && pictures > 0)
                parts << QStringLiteral("%1 %2").arg(kind).arg(n / pictures, 0, 'f', 2);
        }
        return QStringLiteral("per picture %1 calls (%2), %3")
            .arg(pictures > 0 ? counts.Calls() / pictures : 0, 0, 'f', 2)
            .arg(parts.join(QStringLiteral(", ")), FormatBytes(BytesPerPicture()));
    }
};

// One TPlace is pushed into shared for each link that mounted, in the order of the links.
struct TSet
{
    QString name;
    QString dir; // below the corpus's root
    int expected = 0;
    TPlace local;
    std::vector<TPlace> shared; // one per link
};

// Calls and pictures are only counted when a share is given. Pictures come from the entries the
// walk saw, so per-picture figures divide by what was actually shown.
void WalkInto(TPlace& place, TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
              const TMountedShare* share)
{
    // Reading the counters before and after the walk brackets it, and the difference holds only
    // that walk's calls and bytes.
    const TCounts before = share ? share->Counts() : TCounts();
    place.walks.push_back(Walk(form, dialogs, dir));
    if (share) {
        place.counts += share->Counts() - before;
        place.pictures += place.walks.back().entries;
    }
}

QJsonObject Figures(const TPlace& p, const TLink* link)
{
    QJsonObject calls;
    for (const auto& [kind, n] : p.counts.calls)
        calls[kind] = p.pictures > 0 ? n / p.pictures : 0;
    QJsonObject o{{QStringLiteral("walkMs"), p.Median(&TWalk::total)},
                  {QStringLiteral("firstEntryMs"), p.Median(&TWalk::firstEntry)},
                  {QStringLiteral("entries"), p.walks.empty() ? 0 : p.walks.front().entries}};
    // Calls, bytes and the link's floor are figures only a share has.
    if (link) {
        o[QStringLiteral("callsPerPicture")] = calls;
        o[QStringLiteral("bytesPerPicture")] = p.BytesPerPicture();
        o[QStringLiteral("linkFloorMs")] = p.FloorMs(*link);
    }
    return o;
}

} // namespace

void AddShareRows(TReport& report, TMainForm& form, TBenchDialogs& dialogs, const TCorpus& corpus,
                  const QString& scratch, int runs)
{
    report.AddSection(QStringLiteral("A photo share on a NAS: round trips and one link"));
    // Both the FUSE device and the helper program are needed; without either, the family leaves a
    // note and no rows.
    if (!QFileInfo(QStringLiteral("/dev/fuse")).isReadable() ||
        !QFileInfo::exists(TMountedShare::Program())) {
        report.AddNote(QStringLiteral("No share was walked: FUSE (/dev/fuse) is not here."));
        return;
    }
    const QDir root(corpus.root);
    // The camera set is the folder of previews when the corpus has one, otherwise the plain camera
    // photos.
    const bool previews = !corpus.cameraPreviews.isEmpty();
    const QStringList& camera = previews ? corpus.cameraPreviews : corpus.camera;
    // Folders are kept relative to the corpus root, so that one path works both under the root and
    // under the mount point. camera must hold at least one file, since front() is taken.
    std::vector<TSet> sets{
        {previews ? QStringLiteral("camera photos with previews") : QStringLiteral("camera photos"),
         root.relativeFilePath(QFileInfo(camera.front()).absolutePath()),
         int(camera.size()),
         {},
         {}},
        {QStringLiteral("small JPEGs in a tree"),
         root.relativeFilePath(corpus.treeLarge),
         corpus.treeLargeCount,
         {},
         {}}};
    // Order matters: the first link gets the ratio targets below, and later links get the bound
    // target or none.
    const std::vector<TLink> links{{5, 40}, {20, 10}};

    // Every local walk comes before any share is mounted.
    for (TSet& set : sets) {
        for (int run = 0; run < runs; ++run) {
            Say(QStringLiteral("walk of the %1 from local disk, run %2 of %3")
                    .arg(set.name)
                    .arg(run + 1)
                    .arg(runs));
            WalkInto(set.local, form, dialogs, root.filePath(set.dir), nullptr);
        }
    }
    const QString at = scratch + QStringLiteral("/nas");
    for (const TLink& link : links) {
        // Declared inside the loop, so each link's share is unmounted before the next one mounts
        // at the same path.
        TMountedShare share;
        QString error;
        // A failed mount becomes a note, and no set gets a place for that link.
        if (!share.Mount(corpus.root, at, link.roundTripMs, link.megabytes, &error)) {
            report.AddNote(
                QStringLiteral("The share of %1 was not walked: %2").arg(link.Name(), error));
            continue;
        }
        for (TSet& set : sets) {
            set.shared.emplace_back();
            for (int run = 0; run < runs; ++run) {
                Say(QStringLiteral("walk of the %1 from a share of %2, run %3 of %4")
                        .arg(set.name, link.Name())
                        .arg(run + 1)
                        .arg(runs));
                // Waits out the kernel's cached names and attributes, so no walk profits from the
                // one before it.
                std::this_thread::sleep_for(kCachedFor);
                WalkInto(set.shared.back(), form, dialogs, at + QLatin1Char('/') + set.dir, &share);
            }
        }
    }

    QJsonObject json;
    for (std::size_t s = 0; s < sets.size(); ++s) {
        const TSet& set = sets[s];
        const TPlace& local = set.local;
        const double localMs = local.Median(&TWalk::total);
        const double localFirst = local.Median(&TWalk::firstEntry);
        report.Add({QStringLiteral("Walk of %1 %2 from local disk").arg(set.expected).arg(set.name),
                    FormatMs(localMs),
                    FormatMs(local.P95(&TWalk::total)),
                    QStringLiteral("first entry after %1").arg(FormatMs(localFirst)),
                    {},
                    TVerdict::Info});
        QJsonObject setJson{{QStringLiteral("local"), Figures(local, nullptr)}};
        for (std::size_t l = 0; l < set.shared.size() && l < links.size(); ++l) {
            const TPlace& p = set.shared[l];
            const TLink& link = links[l];
            const double ms = p.Median(&TWalk::total);
            const double floor = p.FloorMs(link);
            const double first = p.Median(&TWalk::firstEntry);
            QString target;
            std::optional<double> value, limit;
            // The target depends on the case. Camera set on the first link: ratio to local ≤ 1.5.
            // Camera set on other links: time ≤ max(2×floor, 2×local), e.g. floor 300 and local
            // 120 give 600 ms. Tree set on the first link: ratio to floor ≤ 1.2. Tree set on other
            // links: no target, so the row is Info.
            if (s == 0 && l == 0) {
                target = QStringLiteral("≤ 1.5× local");
                // A local median of zero leaves the value empty, which AtMost turns into Pending.
                value = localMs > 0 ? ms / localMs : std::optional<double>();
                limit = 1.5;
            } else if (s == 0) {
                const double bound = std::max(2 * floor, 2 * localMs);
                target =
                    QStringLiteral("≤ %1 (2× the link's floor or 2× local)").arg(FormatMs(bound));
                value = ms;
                limit = bound;
            } else if (l == 0) {
                target = QStringLiteral("≤ 1.2× the link's floor (%1)").arg(FormatMs(floor));
                value = floor > 0 ? ms / floor : std::optional<double>();
                limit = 1.2;
            }
            // Only the first walk's entry count is checked against the expected number; a
            // shortfall is added to the compared cell.
            const bool complete = !p.walks.empty() && p.walks.front().entries == set.expected;
            report.Add(
                {QStringLiteral("Walk of %1 %2 from a share of %3")
                     .arg(set.expected)
                     .arg(set.name, link.Name()),
                 FormatMs(ms), FormatMs(p.P95(&TWalk::total)),
                 QStringLiteral("%1 local, %2 the link's floor of %3; first entry after "
                                "%4 (local %5); %6%7")
                     .arg(FormatRatio(localMs > 0 ? ms / localMs : 0),
                          FormatRatio(floor > 0 ? ms / floor : 0), FormatMs(floor), FormatMs(first),
                          FormatMs(localFirst), p.PerPicture(),
                          complete ? QString()
                                   : QStringLiteral("; only %1 entries")
                                         .arg(p.walks.empty() ? 0 : p.walks.front().entries)),
                 target, target.isEmpty() ? TVerdict::Info : AtMost(value, limit)});
            // Only the camera set on the first link gets the extra rows: first entry within 20 ms
            // of local, and, with previews, at most 128 KiB read per photo.
            if (s == 0 && l == 0) {
                report.Add({QStringLiteral("Its first entry, against local disk's"),
                            FormatMs(first),
                            {},
                            QStringLiteral("local %1").arg(FormatMs(localFirst)),
                            QStringLiteral("≤ local + 20 ms"),
                            AtMost(first, localFirst + 20)});
                if (previews)
                    report.Add({QStringLiteral("Bytes read per camera photo with a preview"),
                                FormatBytes(p.BytesPerPicture()),
                                {},
                                {},
                                QStringLiteral("≤ 128 KiB"),
                                AtMost(p.BytesPerPicture(), 128 * 1024)});
            }
            // Each link's figures go into the set's JSON under the link's name.
            setJson[link.Name()] = Figures(p, &link);
        }
        json[set.name] = setJson;
    }
    report.Figures()[QStringLiteral("share")] = json;
    report.AddNote(QStringLiteral(
        "The share's counts cover the walk from its command to its end: its final display of "
        "the first picture included, what the pane reads ahead once the window is idle not."));
}
