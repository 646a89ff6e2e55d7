// kestrava-bench: Kestrava's figures beside the least work the same job can cost.
//
//   kestrava-bench --corpus DIR --out DIR [--runs N] [--small N] [--only PART,...]
//     --runs   how often each set is measured (3)
//     --small  how many of the 640x480 JPEGs the thumbnail figures take (500)
//     --only   thumbnails, decoder, walks, display and/or memory: for a profiler
//   kestrava-bench --smoke --out DIR      a few pictures made here; proves it builds and runs
//   kestrava-bench --help                 lists the options
//
// Everything is measured on the program's own code: the library the program links, a real
// TMainForm (offscreen), its handlers entered as a menu would enter them, the real message
// loop and the guarded decoder process. The floors are bare Qt decodes in this process, and
// vipsthumbnail and djpeg run beside it on the same files when they are installed.

#include <QApplication>
#include <QColorSpace>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QSplitter>
#include <QStandardPaths>
#include <QSysInfo>
#include <QTemporaryDir>
#include <QTextStream>

#include "BenchDialogs.h"
#include "Corpus.h"
#include "FreeBitmap.h"
#include "MainUnit.h"
#include "Probes.h"
#include "Report.h"
#include "Stats.h"
#include "platform/Application.h"
#include "decoding/DecoderClient.h"
#include "platform/Image.h"
#include "platform/ImageList.h"
#include "platform/ListBox.h"
#include "platform/ListView.h"

#include <FreeImage.h>

#include <csignal>
#include <cstdio>
#include <algorithm>
#include <map>
#include <optional>
#include <sys/resource.h>
#include <unistd.h>

// The one private handler the benchmark calls directly: the display of one entry, timed
// without the selection's wait notice around it. MainUnit.h names this friend.
struct TMainFormTestAccess
{
    static void ShowPicture(TMainForm& form, int index) { form.ShowPicture(index); }
};

namespace {

constexpr int kEdge = 60;
// The pictures beside the hanging file in the walk that waits on it.
constexpr int kHangPictures = 6;
const QSize kPane(1000, 800);

struct TOptions
{
    QString corpus;
    QString out;
    int runs = 3;
    int smallCount = 500; // small JPEGs in the thumbnail figures
    bool smoke = false;
    QString memoryProbe; // internal: measure memory of one walk of this folder and exit
    // Only these parts (thumbnails, decoder, walks, display, hang, memory), e.g. under a
    // profiler.
    QStringList only;
    bool Want(const char* part) const
    {
        return only.isEmpty() || only.contains(QLatin1String(part));
    }
};

QTextStream& Out()
{
    static QTextStream out(stdout);
    return out;
}

void Say(const QString& text)
{
    Out() << "bench: " << text << Qt::endl;
}

std::optional<double> Opt(const TSummary& s, double TSummary::*field = &TSummary::median)
{
    if (s.count == 0)
        return std::nullopt;
    return s.*field;
}

std::optional<double> Div(std::optional<double> a, std::optional<double> b)
{
    if (!a || !b || *b == 0)
        return std::nullopt;
    return *a / *b;
}

QString RatioText(std::optional<double> ratio, const QString& to)
{
    return ratio ? FormatRatio(*ratio) + QLatin1Char(' ') + to : QString();
}

QString Join(const QStringList& parts)
{
    QStringList kept;
    for (const QString& p : parts)
        if (!p.isEmpty())
            kept.append(p);
    return kept.join(QStringLiteral("; "));
}

QJsonObject SummaryJson(const TSummary& s)
{
    return QJsonObject{{QStringLiteral("count"), s.count}, {QStringLiteral("median"), s.median},
                       {QStringLiteral("p95"), s.p95},     {QStringLiteral("min"), s.min},
                       {QStringLiteral("max"), s.max},     {QStringLiteral("total"), s.total}};
}

QByteArray Suffix(const QString& path)
{
    return QFileInfo(path).suffix().toLower().toLatin1();
}

// The least work a 60-pixel thumbnail of the file can cost here: the header, then a decode
// at the reduced size (libjpeg's DCT scaling for a JPEG).
double FloorScaledDecode(const QString& path)
{
    const double t0 = NowMs();
    QImageReader reader(path, Suffix(path));
    reader.setDecideFormatFromContent(false);
    const QSize size = reader.size();
    if (size.width() > kEdge || size.height() > kEdge)
        reader.setScaledSize(size.scaled(kEdge, kEdge, Qt::KeepAspectRatio));
    const QImage image = reader.read();
    const double t1 = NowMs();
    return image.isNull() ? std::nan("") : t1 - t0;
}

// A bare full decode, optionally followed by the smooth scaling that a full-decode thumbnail
// needs.
double FloorFullDecode(const QString& path, bool scaleToThumbnail)
{
    const double t0 = NowMs();
    QImageReader reader(path, Suffix(path));
    reader.setDecideFormatFromContent(false);
    QImage image = reader.read();
    if (scaleToThumbnail && !image.isNull())
        image = image.scaled(kEdge, kEdge, Qt::KeepAspectRatio, Qt::SmoothTransformation);
    const double t1 = NowMs();
    return image.isNull() ? std::nan("") : t1 - t0;
}

double TimeRenderThumbnail(const QString& path)
{
    TImage target;
    const double t0 = NowMs();
    RenderThumbnail(&target, path, kEdge);
    return NowMs() - t0;
}

// Both targets of one row: missed if either is, pending if either is.
TVerdict Both(TVerdict a, TVerdict b)
{
    if (a == TVerdict::Missed || b == TVerdict::Missed)
        return TVerdict::Missed;
    if (a == TVerdict::Pending || b == TVerdict::Pending)
        return TVerdict::Pending;
    return TVerdict::Met;
}

// --- thumbnails -------------------------------------------------------------------------

struct TMethod
{
    std::vector<double> perFile; // every file of every run
    std::vector<double> runTotals;
    std::map<QString, std::vector<double>> byFile;
    int failures = 0;

    void Add(const QString& file, double ms)
    {
        if (std::isnan(ms)) {
            ++failures;
            return;
        }
        perFile.push_back(ms);
        byFile[file].push_back(ms);
    }
    TSummary Files() const { return Summarize(perFile); }
    TSummary Totals() const { return Summarize(runTotals); }
    // The slowest file, by its median over the runs.
    double SlowestFile() const
    {
        double worst = std::nan("");
        for (const auto& [file, samples] : byFile) {
            const double m = Summarize(samples).median;
            if (std::isnan(worst) || m > worst)
                worst = m;
        }
        return worst;
    }
};

struct TThumbSet
{
    QString name;
    QStringList files;
    TMethod floor, fullFloor, fast, full, vips, djpeg;
    QString toolNote;
};

void RunPass(TMethod& method, const QStringList& files,
             const std::function<double(const QString&)>& one)
{
    double total = 0;
    for (const QString& f : files) {
        const double ms = one(f);
        method.Add(f, ms);
        if (!std::isnan(ms))
            total += ms;
    }
    method.runTotals.push_back(total);
}

// vipsthumbnail over the whole set in one process, on one thread; the per-file figure is the
// run's time divided by the files.
void RunVips(TThumbSet& set, const QString& vips)
{
    QTemporaryDir outDir;
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("VIPS_CONCURRENCY"), QStringLiteral("1"));
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    QStringList args{QStringLiteral("-s"), QStringLiteral("60x60"), QStringLiteral("-o"),
                     outDir.path() + QStringLiteral("/%s.jpg")};
    args += set.files;
    const double t0 = NowMs();
    p.start(vips, args);
    const bool ok =
        p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    const double ms = NowMs() - t0;
    if (!ok) {
        set.toolNote += QStringLiteral("vipsthumbnail failed: %1. ")
                            .arg(QString::fromLocal8Bit(p.readAll().left(300)));
        return;
    }
    set.vips.runTotals.push_back(ms);
    for (const QString& f : set.files)
        set.vips.Add(f, ms / set.files.size());
}

// djpeg -scale 1/8 per file, one process each, as a shell loop would run it.
void RunDjpeg(TThumbSet& set, const QString& djpeg)
{
    double total = 0;
    for (const QString& f : set.files) {
        QProcess p;
        const double t0 = NowMs();
        p.start(djpeg, {QStringLiteral("-scale"), QStringLiteral("1/8"), QStringLiteral("-outfile"),
                        QStringLiteral("/dev/null"), f});
        const bool ok =
            p.waitForFinished(-1) && p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
        const double ms = NowMs() - t0;
        set.djpeg.Add(f, ok ? ms : std::nan(""));
        total += ok ? ms : 0;
    }
    set.djpeg.runTotals.push_back(total);
}

void RunThumbnails(TThumbSet& set, int runs)
{
    const QString vips = QStandardPaths::findExecutable(QStringLiteral("vipsthumbnail"));
    const QString djpeg = QStandardPaths::findExecutable(QStringLiteral("djpeg"));
    if (vips.isEmpty())
        set.toolNote += QStringLiteral("vipsthumbnail is not installed. ");
    if (djpeg.isEmpty())
        set.toolNote += QStringLiteral("djpeg is not installed. ");
    for (int run = 0; run < runs; ++run) {
        Say(QStringLiteral("thumbnails of %1, run %2 of %3").arg(set.name).arg(run + 1).arg(runs));
        RunPass(set.floor, set.files, FloorScaledDecode);
        RunPass(set.fullFloor, set.files,
                [](const QString& f) { return FloorFullDecode(f, true); });
        SetThumbnailFastPath(true);
        RunPass(set.fast, set.files, TimeRenderThumbnail);
        SetThumbnailFastPath(false);
        RunPass(set.full, set.files, TimeRenderThumbnail);
        SetThumbnailFastPath(true);
        if (!vips.isEmpty())
            RunVips(set, vips);
        if (!djpeg.isEmpty())
            RunDjpeg(set, djpeg);
    }
}

// The JPEG with its ICC profile, if any, replaced by `icc`, in one APP2 segment after the
// leading APP0/APP1 (JFIF, EXIF) segments; the pixels stay as they are. Empty when the file
// is no JPEG or the profile needs more than one segment.
QByteArray WithIccProfile(const QByteArray& jpeg, const QByteArray& icc)
{
    const QByteArray tag("ICC_PROFILE\0", 12);
    const qsizetype length = 2 + tag.size() + 2 + icc.size();
    if (!jpeg.startsWith("\xff\xd8") || length > 0xffff)
        return {};
    QByteArray segment("\xff\xe2", 2);
    segment += char(length >> 8);
    segment += char(length & 0xff);
    segment += tag + QByteArray("\x01\x01", 2) + icc;

    QByteArray out = jpeg.left(2);
    qsizetype at = 2;
    bool inserted = false;
    // Up to the first segment that is not an APPn one; the rest is copied as it is.
    while (at + 4 <= jpeg.size() && quint8(jpeg[at]) == 0xff &&
           (quint8(jpeg[at + 1]) & 0xf0) == 0xe0) {
        const int marker = quint8(jpeg[at + 1]);
        const qsizetype size = 2 + ((quint8(jpeg[at + 2]) << 8) | quint8(jpeg[at + 3]));
        if (!inserted && marker != 0xe0 && marker != 0xe1) {
            out += segment;
            inserted = true;
        }
        if (marker != 0xe2 || jpeg.mid(at + 4, tag.size()) != tag)
            out += jpeg.mid(at, size);
        at += size;
    }
    if (!inserted)
        out += segment;
    return out + jpeg.mid(at);
}

// Copies of the files into dir, each tagged with an Adobe RGB profile, so that the helper
// converts every thumbnail; empty when one cannot be written.
QStringList ProfiledCopies(const QStringList& files, const QString& dir)
{
    const QByteArray icc = QColorSpace(QColorSpace::AdobeRgb).iccProfile();
    QStringList copies;
    for (const QString& f : files) {
        QFile in(f);
        const QByteArray tagged =
            in.open(QIODevice::ReadOnly) ? WithIccProfile(in.readAll(), icc) : QByteArray();
        QFile out(QDir(dir).filePath(QFileInfo(f).fileName()));
        if (tagged.isEmpty() || !out.open(QIODevice::WriteOnly) ||
            out.write(tagged) != tagged.size())
            return {};
        copies << out.fileName();
    }
    return copies;
}

// --- the guarded decoder -----------------------------------------------------------------

struct TDecoderFigures
{
    TSummary request; // a 1-pixel PNG through the helper
    TSummary bare;    // the same decode in this process
    // The request after the helper was killed between two requests, which pays for the
    // restart: in a client of one helper, so that no other idle helper can take it.
    TSummary afterCrash;
    int restarts = 0;
    bool ok = true;
};

// Waits until the process is dead (a zombie its parent has not yet reaped, or gone), so that
// the next request meets a helper that is surely dead, not one still dying.
bool WaitDead(long long pid)
{
    for (int i = 0; i < 2000; ++i) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (!stat.open(QIODevice::ReadOnly))
            return true;
        const QByteArray line = stat.readAll();
        const qsizetype close = line.lastIndexOf(')');
        const char state = close >= 0 && close + 2 < line.size() ? line[close + 2] : '?';
        if (state == 'Z' || state == 'X')
            return true;
        ::usleep(1000);
    }
    return false;
}

// Kills the helper that took the latest request of the client, then times its next request;
// returns how many helpers were started meanwhile.
int TimeAfterKill(TDecoderClient& client, const QString& onePixel, int times,
                  std::vector<double>& out, bool& ok)
{
    client.DecodePlatform(onePixel); // a helper that has taken a request
    const int startsBefore = client.StartCount();
    for (int i = 0; i < times; ++i) {
        const long long pid = client.HelperPid();
        if (pid <= 0 || ::kill(pid_t(pid), SIGKILL) != 0 || !WaitDead(pid)) {
            ok = false;
            break;
        }
        const double t0 = NowMs();
        const TPlatformDecode d = client.DecodePlatform(onePixel);
        out.push_back(NowMs() - t0);
        ok = ok && d.ok;
    }
    return client.StartCount() - startsBefore;
}

TDecoderFigures RunDecoder(const QString& onePixel, int runs)
{
    TDecoderFigures f;
    TDecoderClient& client = TDecoderClient::Shared();
    std::vector<double> request, bare, crash;
    const int n = 200 * runs;
    for (int i = 0; i < n; ++i) {
        double t0 = NowMs();
        const TPlatformDecode d = client.DecodePlatform(onePixel);
        request.push_back(NowMs() - t0);
        f.ok = f.ok && d.ok;
        t0 = NowMs();
        QImageReader reader(onePixel, "png");
        reader.setDecideFormatFromContent(false);
        const QImage image = reader.read();
        bare.push_back(NowMs() - t0);
        f.ok = f.ok && !image.isNull();
    }
    // A crash as the helper meets it: the process dies between two requests. The next
    // request finds it dead and is served by a fresh helper. In the program's pool an idle
    // helper that is already running would take it instead, so it is measured in a client
    // of one helper.
    {
        TDecoderClient single(TDecoderClient::DefaultHelperPath(), client.Timeout(), 1);
        f.restarts = TimeAfterKill(single, onePixel, 5 * runs, crash, f.ok);
    }
    f.request = Summarize(request);
    f.bare = Summarize(bare);
    f.afterCrash = Summarize(crash);
    return f;
}

// --- the window ---------------------------------------------------------------------------

void Settle()
{
    for (int i = 0; i < 5; ++i)
        TApplication::ProcessMessages();
}

// Grows the window by what the picture pane lacks, then moves the splitters so that the pane
// takes exactly that, a few tries at most.
void SizePane(TMainForm& form, QSize pane)
{
    for (int i = 0; i < 6 && form.Image->size() != pane; ++i) {
        const QSize d = pane - form.Image->size();
        form.resize(form.size() + d.expandedTo(QSize(0, 0)));
        Settle();
        const QSize e = pane - form.Image->size();
        QList<int> across = form.Splitter->sizes();    // file list, pane
        QList<int> down = form.SplitterHoriz->sizes(); // upper panel, thumbnail strip
        if (across.size() == 2 && down.size() == 2) {
            form.Splitter->setSizes({across[0] - e.width(), across[1] + e.width()});
            form.SplitterHoriz->setSizes({down[0] + e.height(), down[1] - e.height()});
        }
        Settle();
    }
}

struct TWalk
{
    int entries = 0;
    int thumbnails = 0;
    int stripItems = 0;
    double total = 0;
    double firstPicture = -1; // from the start of the walk
    double firstGap = 0;      // start to the first turn: holds the first display
    double longestGap = 0;    // between two turns
    QString longestGapFile;   // the entry last appended when that gap began
    double tailGap = 0;       // last turn to the end: holds the closing selection
    // Median time from one appended entry to the next, over the first and the last tenth of
    // the entries: equal when no per-entry cost grows with the list.
    double earlyEntry = 0, lateEntry = 0;
    int turns = 0;
    QString firstFile;
};

TWalk Walk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir)
{
    form.ActionClear->trigger();
    Settle();
    dialogs.QueueDirectory(dir);
    TTurnProbe turns;
    TPaneProbe pane(form.Image);
    pane.Arm();
    std::vector<double> appended;
    const auto rows = QObject::connect(form.FileListBox->model(), &QAbstractItemModel::rowsInserted,
                                       [&appended] { appended.push_back(NowMs()); });
    const double t0 = NowMs();
    turns.Start();
    form.ActionOpenAllSubDirs->trigger();
    const double t1 = NowMs();
    turns.Stop();
    QObject::disconnect(rows);
    if (pane.FirstPicturePainted() < 0)
        Settle();

    TWalk w;
    w.total = t1 - t0;
    w.entries = form.FileListBox->Count();
    w.thumbnails = form.ImageListLarge->Count();
    w.stripItems = form.PicListView->Count();
    if (w.entries > 0)
        w.firstFile = form.FileListBox->Item(0);
    if (pane.FirstPicturePainted() >= 0)
        w.firstPicture = pane.FirstPicturePainted() - t0;
    const std::vector<double>& t = turns.Turns();
    w.turns = int(t.size());
    if (!t.empty()) {
        w.firstGap = t.front() - t0;
        w.tailGap = t1 - t.back();
        std::vector<double> gaps;
        for (std::size_t i = 1; i < t.size(); ++i)
            gaps.push_back(t[i] - t[i - 1]);
        for (std::size_t i = 0; i < gaps.size(); ++i) {
            if (gaps[i] <= w.longestGap)
                continue;
            w.longestGap = gaps[i];
            const auto before =
                std::upper_bound(appended.begin(), appended.end(), t[i]) - appended.begin();
            if (before > 0 && before <= w.entries)
                w.longestGapFile = form.FileListBox->Item(int(before) - 1);
        }
    }
    std::vector<double> perEntry;
    for (std::size_t i = 1; i < appended.size(); ++i)
        perEntry.push_back(appended[i] - appended[i - 1]);
    const std::size_t tenth = perEntry.size() / 10;
    if (tenth > 0) {
        w.earlyEntry = Summarize({perEntry.begin(), perEntry.begin() + tenth}).median;
        w.lateEntry = Summarize({perEntry.end() - tenth, perEntry.end()}).median;
    }
    return w;
}

// Which entry the longest gap followed, and that file's own thumbnail time.
QString LongestGapText(const TWalk& w, const TMethod& thumbnails)
{
    if (w.longestGapFile.isEmpty())
        return {};
    const auto own = thumbnails.byFile.find(w.longestGapFile);
    QString text = QStringLiteral("longest after %1").arg(QFileInfo(w.longestGapFile).fileName());
    if (own != thumbnails.byFile.end())
        text += QStringLiteral(" (its thumbnail %1)").arg(FormatMs(Summarize(own->second).median));
    return text;
}

struct TWalkSeries
{
    QString dir;
    int expected = 0;
    std::vector<TWalk> runs;
    std::vector<double> Field(double TWalk::*f) const
    {
        std::vector<double> v;
        for (const TWalk& w : runs)
            v.push_back(w.*f);
        return v;
    }
    bool Complete() const
    {
        return !runs.empty() && runs.front().entries == expected &&
               runs.front().thumbnails == expected && runs.front().stripItems == expected;
    }
};

// ShowPicture of one entry and the pane's first paint of it.
double TimeShowPicture(TMainForm& form, int index)
{
    const double t0 = NowMs();
    TApplication::Guarded([&] { TMainFormTestAccess::ShowPicture(form, index); });
    form.Image->repaint();
    const double ms = NowMs() - t0;
    return form.Image->Picture().Empty() ? std::nan("") : ms;
}

struct TDisplay
{
    QString file;
    TMethod show, bare;
    // Where the time beyond the bare decode goes: the helper's answer alone, and the pane's
    // smooth scaling of the decoded picture to the size it is drawn at.
    TMethod request, scaling;
};

void TimeDisplayParts(TDisplay& d, QSize pane)
{
    double t0 = NowMs();
    const TPlatformDecode decoded = TDecoderClient::Shared().DecodePlatform(d.file);
    d.request.Add(d.file, decoded.ok ? NowMs() - t0 : std::nan(""));
    if (!decoded.ok)
        return;
    const QSize drawn = PaneDrawRect(decoded.image.size(), pane, true, false, true).size();
    t0 = NowMs();
    const QImage scaled =
        decoded.image.scaled(drawn, Qt::IgnoreAspectRatio, Qt::SmoothTransformation);
    d.scaling.Add(d.file, scaled.isNull() ? std::nan("") : NowMs() - t0);
}

// --- a walk that waits on a file that hangs its decoder ------------------------------------

struct THangWalk
{
    double total = 0;
    // The longest the window left each side unanswered (see TAliveProbe).
    double tick = 0, paint = 0, answer = 0;
    double firstTick = 0, laterTick = 0; // see TAliveProbe
    int ticks = 0, paints = 0, answers = 0;
    int entries = 0, thumbnails = 0;
    int requests = 0;     // requests the helpers took during the walk
    int hostileAsked = 0; // how often the program asked for the hostile file
    double Longest() const { return std::max({tick, paint, answer}); }
};

// A folder of 640x480 JPEGs with the hostile file in the middle of its listing. Each run
// makes its own: a new file, which the program has not yet learnt to refuse at once.
QString MakeHangFolder(const QString& root, const QStringList& pictures, int run, QString* hostile)
{
    const QDir dir(root + QStringLiteral("/hang%1").arg(run));
    if (!QDir().mkpath(dir.path()) || pictures.size() < 2)
        return {};
    const int before = int(pictures.size()) / 2;
    for (int i = 0; i < pictures.size(); ++i) {
        const QString name =
            QStringLiteral("IMG_%1.jpg").arg(i < before ? i : i + 1, 4, 10, QLatin1Char('0'));
        if (!QFile::copy(pictures[i], dir.filePath(name)))
            return {};
    }
    *hostile = dir.filePath(QStringLiteral("IMG_%1.jpg").arg(before, 4, 10, QLatin1Char('0')));
    return MakeHangingJpeg(*hostile) ? dir.path() : QString();
}

THangWalk HangWalk(TMainForm& form, TBenchDialogs& dialogs, const QString& dir,
                   const QString& hostile)
{
    form.ActionClear->trigger();
    Settle();
    TDecoderClient& client = TDecoderClient::Shared();
    THangWalk w;
    TDecoderClient::SetObserver(
        [&w, hostile](const QString& path, TDecodeKind) { w.hostileAsked += path == hostile; });
    const int sentBefore = client.RequestsSent();
    dialogs.QueueDirectory(dir);
    TAliveProbe alive(form.Image, form.FileListBox);
    const double t0 = NowMs();
    alive.Start();
    form.ActionOpenAllSubDirs->trigger();
    alive.Stop();
    w.total = NowMs() - t0;
    TDecoderClient::SetObserver({});
    w.requests = client.RequestsSent() - sentBefore;
    w.tick = alive.LongestTick();
    w.firstTick = alive.FirstTick();
    w.laterTick = alive.LongestLaterTick();
    w.paint = alive.LongestPaint();
    w.answer = alive.LongestAnswer();
    w.ticks = alive.Ticks();
    w.paints = alive.Paints();
    w.answers = alive.Answers();
    w.entries = form.FileListBox->Count();
    w.thumbnails = form.ImageListLarge->Count();
    return w;
}

QStringList PicturesBelow(const QString& dir)
{
    QStringList files;
    QDirIterator it(dir, {QStringLiteral("*.jpg")}, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext())
        files.append(it.next());
    files.sort();
    return files;
}

// --- memory, in a process of its own so that nothing before it counts ---------------------

// The largest peak resident memory of this process's decoder helpers, and how many run.
double HelpersPeak(int* count)
{
    const QString self = QString::number(::getpid());
    double peak = -1;
    *count = 0;
    for (const QString& pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
        if (pid.toLongLong() <= 0 || !stat.open(QIODevice::ReadOnly))
            continue;
        // pid (comm) state ppid ...
        const QByteArray line = stat.readAll();
        const qsizetype open = line.indexOf('('), close = line.lastIndexOf(')');
        if (open < 0 || close < open)
            continue;
        const QList<QByteArray> rest = line.mid(close + 2).split(' ');
        // The kernel keeps 15 characters of the name.
        if (!line.mid(open + 1, close - open - 1).startsWith("kestrava-decod") ||
            rest.value(1) != self)
            continue;
        ++*count;
        peak = std::max(peak, ProcStatusBytes(pid.toLongLong(), "VmHWM"));
    }
    return peak;
}

int RunMemoryProbe(const QString& dir)
{
    TBenchDialogs dialogs;
    TDialogs::Install(&dialogs);
    TDecoderClient::Shared().Start();
    TMainForm form;
    form.show();
    SizePane(form, kPane);
    Settle();
    const double empty = ProcStatusBytes(0, "VmRSS");
    dialogs.QueueDirectory(dir);
    form.ActionOpenAllSubDirs->trigger();
    Settle();
    int helpers = 0;
    const QJsonObject result{
        {QStringLiteral("emptyRss"), empty},
        {QStringLiteral("afterRss"), ProcStatusBytes(0, "VmRSS")},
        {QStringLiteral("peakRss"), ProcStatusBytes(0, "VmHWM")},
        {QStringLiteral("helperPeakRss"), HelpersPeak(&helpers)},
        {QStringLiteral("helpers"), helpers},
        {QStringLiteral("entries"), form.FileListBox->Count()},
        {QStringLiteral("thumbnails"), form.ImageListLarge->Count()},
        {QStringLiteral("messages"), QJsonArray::fromStringList(dialogs.Shown())}};
    std::fputs(QJsonDocument(result).toJson(QJsonDocument::Compact).constData(), stdout);
    std::fputs("\n", stdout);
    TDialogs::Install(nullptr);
    return 0;
}

QJsonObject MemoryOfWalk(const QString& dir)
{
    QProcess p;
    p.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    p.start(QCoreApplication::applicationFilePath(), {QStringLiteral("--memory-probe"), dir});
    if (!p.waitForFinished(-1) || p.exitCode() != 0)
        return {};
    const QList<QByteArray> lines = p.readAllStandardOutput().trimmed().split('\n');
    return QJsonDocument::fromJson(lines.value(lines.size() - 1)).object();
}

// --- machine -------------------------------------------------------------------------------

QJsonObject Machine()
{
    QString cpu;
    QFile info(QStringLiteral("/proc/cpuinfo"));
    if (info.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : info.readAll().split('\n')) {
            if (line.startsWith("model name")) {
                cpu = QString::fromUtf8(line.mid(line.indexOf(':') + 1)).trimmed();
                break;
            }
        }
    }
    QString load;
    QFile loadavg(QStringLiteral("/proc/loadavg"));
    if (loadavg.open(QIODevice::ReadOnly))
        load = QString::fromLatin1(loadavg.readAll()).section(QLatin1Char(' '), 0, 2);
    return QJsonObject{
        {QStringLiteral("date"), QDateTime::currentDateTimeUtc().toString(Qt::ISODate)},
        {QStringLiteral("cores"), int(sysconf(_SC_NPROCESSORS_ONLN))},
        {QStringLiteral("cpu"), cpu.isEmpty() ? QSysInfo::currentCpuArchitecture() : cpu},
        {QStringLiteral("os"), QSysInfo::prettyProductName()},
        {QStringLiteral("kernel"), QSysInfo::kernelVersion()},
        {QStringLiteral("qt"), QString::fromLatin1(qVersion())},
        {QStringLiteral("freeimage"), QString::fromLatin1(FreeImage_GetVersion())},
        {QStringLiteral("loadAtStart"), load}};
}

// Reads every file once, so that no figure pays for the disk and the first tool measured is
// not the only one that does.
void WarmCache(const TCorpus& c)
{
    QStringList all = c.camera + c.small;
    all << c.largeJpeg << c.largePng << c.largeTiff;
    for (const QString& f : all) {
        QFile file(f);
        if (file.open(QIODevice::ReadOnly))
            while (!file.read(1 << 20).isEmpty()) {
            }
    }
}

// Reads the options into o; false with the reason in error when they do not make a run.
// With --help, sets help to the text that lists them.
bool ParseOptions(const QStringList& args, TOptions& o, QString& error, QString& help)
{
    QCommandLineParser parser;
    parser.setApplicationDescription(QStringLiteral(
        "Measures Kestrava beside the least work the same job can cost, on a corpus made by "
        "bench/make-corpus.sh, and prints a table of the figures."));
    const QCommandLineOption helpOption({QStringLiteral("h"), QStringLiteral("help")},
                                        QStringLiteral("Shows this help and ends."));
    const QCommandLineOption corpus(QStringLiteral("corpus"),
                                    QStringLiteral("The corpus folder to measure on."),
                                    QStringLiteral("DIR"));
    const QCommandLineOption outDir(
        QStringLiteral("out"),
        QStringLiteral("Where report.md and report.json are written; none when not given."),
        QStringLiteral("DIR"));
    const QCommandLineOption runs(QStringLiteral("runs"),
                                  QStringLiteral("How often each set is measured (3)."),
                                  QStringLiteral("N"));
    const QCommandLineOption small(
        QStringLiteral("small"),
        QStringLiteral("How many of the 640x480 JPEGs the thumbnail figures take (500)."),
        QStringLiteral("N"));
    const QCommandLineOption only(
        QStringLiteral("only"),
        QStringLiteral("Only these parts, comma-separated: thumbnails, decoder, walks, display, "
                       "memory (for a profiler)."),
        QStringLiteral("PART,..."));
    const QCommandLineOption smoke(
        QStringLiteral("smoke"),
        QStringLiteral("A few pictures made here, measured once: proves the benchmark builds "
                       "and runs."));
    // The benchmark starts itself with this to measure one walk's memory in a fresh process.
    QCommandLineOption memoryProbe(QStringLiteral("memory-probe"),
                                   QStringLiteral("Internal: one walk of DIR, its memory as JSON."),
                                   QStringLiteral("DIR"));
    memoryProbe.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions({helpOption, corpus, outDir, runs, small, only, smoke, memoryProbe});

    if (!parser.parse(args)) {
        error = parser.errorText();
        return false;
    }
    if (parser.isSet(helpOption)) {
        help = parser.helpText();
        return true;
    }
    if (!parser.positionalArguments().isEmpty()) {
        error = QStringLiteral("unknown argument %1").arg(parser.positionalArguments().front());
        return false;
    }
    o.corpus = parser.value(corpus);
    o.out = parser.value(outDir);
    if (parser.isSet(runs))
        o.runs = qMax(1, parser.value(runs).toInt());
    if (parser.isSet(small))
        o.smallCount = qMax(1, parser.value(small).toInt());
    o.smoke = parser.isSet(smoke);
    if (parser.isSet(only))
        o.only = parser.value(only).split(QLatin1Char(','), Qt::SkipEmptyParts);
    o.memoryProbe = parser.value(memoryProbe);
    if (o.memoryProbe.isEmpty() && !o.smoke && o.corpus.isEmpty())
        error = QStringLiteral("usage: kestrava-bench --corpus DIR [--out DIR] [--runs N] [--small "
                               "N] [--only PART,...] | --smoke [--out DIR]; --help tells more");
    return error.isEmpty();
}

} // namespace

int main(int argc, char* argv[])
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    TApplication::Initialize();

    TOptions opt;
    QString error, help;
    if (!ParseOptions(app.arguments(), opt, error, help)) {
        std::fprintf(stderr, "kestrava-bench: %s\n", qPrintable(error));
        return 2;
    }
    if (!help.isEmpty()) {
        std::fputs(qPrintable(help), stdout);
        return 0;
    }
    if (!opt.memoryProbe.isEmpty())
        return RunMemoryProbe(opt.memoryProbe);

    QTemporaryDir scratch;
    TCorpus corpus;
    if (opt.smoke) {
        opt.runs = 1;
        opt.corpus = scratch.filePath(QStringLiteral("corpus"));
        if (!MakeSmokeCorpus(opt.corpus, &error)) {
            std::fprintf(stderr, "kestrava-bench: %s\n", qPrintable(error));
            return 1;
        }
    }
    if (!corpus.Load(opt.corpus, &error)) {
        std::fprintf(stderr, "kestrava-bench: %s; make it with bench/make-corpus.sh\n",
                     qPrintable(error));
        return 1;
    }
    if (!TDecoderClient::Shared().Start(&error)) {
        std::fprintf(stderr, "kestrava-bench: the decoder helper does not start: %s\n",
                     qPrintable(error));
        return 1;
    }
    TBenchDialogs dialogs;
    TDialogs::Install(&dialogs);
    bool failed = false;

    TReport report;
    report.SetMachine(Machine());
    QJsonObject& fig = report.Figures();
    Say(QStringLiteral("corpus %1: %2 camera JPEGs, %3 small JPEGs, trees of %4 and %5")
            .arg(corpus.root)
            .arg(corpus.camera.size())
            .arg(corpus.small.size())
            .arg(corpus.treeSmallCount)
            .arg(corpus.treeLargeCount));
    WarmCache(corpus);

    // 1, 8, 9: thumbnails beside the floor and the other tools.
    TThumbSet camera{
        QStringLiteral("camera-sized JPEGs"), corpus.camera, {}, {}, {}, {}, {}, {}, {}};
    TThumbSet small{QStringLiteral("640x480 JPEGs"),
                    corpus.small.mid(0, opt.smallCount),
                    {},
                    {},
                    {},
                    {},
                    {},
                    {},
                    {}};
    // The camera set again with a colour profile, beside the same files without one, run by
    // run: what the helper's conversion to sRGB adds.
    TMethod cameraProfiled, cameraPlain;
    QString profiledNote;
    if (opt.Want("thumbnails")) {
        RunThumbnails(camera, opt.runs);
        const QString dir = scratch.filePath(QStringLiteral("profiled"));
        const QStringList profiled =
            QDir().mkpath(dir) ? ProfiledCopies(corpus.camera, dir) : QStringList();
        if (profiled.isEmpty())
            profiledNote =
                QStringLiteral("the profiled copies of the camera set cannot be written");
        for (int run = 0; !profiled.isEmpty() && run < opt.runs; ++run) {
            Say(QStringLiteral("thumbnails of the profiled camera set, run %1 of %2")
                    .arg(run + 1)
                    .arg(opt.runs));
            RunPass(cameraPlain, corpus.camera, TimeRenderThumbnail);
            RunPass(cameraProfiled, profiled, TimeRenderThumbnail);
        }
        RunThumbnails(small, opt.runs);
    }

    // 5: the guarded decoder.
    Say(QStringLiteral("the guarded decoder"));
    const QString onePixel = scratch.filePath(QStringLiteral("pixel.png"));
    MakeOnePixelPng(onePixel);
    const TDecoderFigures decoder =
        opt.Want("decoder") ? RunDecoder(onePixel, opt.runs) : TDecoderFigures();
    failed = failed || !decoder.ok;

    // 2, 3, 4, 6: the window.
    TMainForm form;
    form.show();
    SizePane(form, kPane);
    const QSize paneSize = form.Image->size();
    TWalkSeries treeSmall{corpus.treeSmall, corpus.treeSmallCount, {}};
    TWalkSeries treeLarge{corpus.treeLarge, corpus.treeLargeCount, {}};
    TWalkSeries cameraWalk{
        QFileInfo(corpus.camera.front()).absolutePath(), int(corpus.camera.size()), {}};
    // The one-core floor of the large tree's own files, for its walk's throughput.
    TMethod treeFloor;
    const QStringList treeFiles =
        opt.Want("walks") ? PicturesBelow(corpus.treeLarge) : QStringList();
    // The window's first walk also fills Qt's caches (fonts, styles, glyphs): not counted.
    if (opt.Want("walks"))
        Walk(form, dialogs, corpus.treeSmall);
    for (int run = 0; opt.Want("walks") && run < opt.runs; ++run) {
        for (TWalkSeries* s : {&treeSmall, &treeLarge, &cameraWalk}) {
            Say(QStringLiteral("walk of %1, run %2 of %3").arg(s->dir).arg(run + 1).arg(opt.runs));
            s->runs.push_back(Walk(form, dialogs, s->dir));
        }
        RunPass(treeFloor, treeFiles, FloorScaledDecode);
    }
    const bool walks = !treeSmall.runs.empty() && treeSmall.runs.front().entries > 0;
    for (const TWalkSeries* s : {&treeSmall, &treeLarge, &cameraWalk}) {
        if (walks && !s->Complete()) {
            report.AddNote(QStringLiteral("The walk of %1 gathered %2 entries, %3 thumbnails and "
                                          "%4 strip items of %5 pictures.")
                               .arg(s->dir)
                               .arg(s->runs.front().entries)
                               .arg(s->runs.front().thumbnails)
                               .arg(s->runs.front().stripItems)
                               .arg(s->expected));
            failed = true;
        }
    }

    // Display of the large files and of the walks' first pictures, through ShowPicture.
    Say(QStringLiteral("display"));
    form.ActionClear->trigger();
    QStringList shown{corpus.largeJpeg, corpus.largePng, corpus.largeTiff};
    if (walks) {
        shown << treeSmall.runs.front().firstFile << cameraWalk.runs.front().firstFile;
    }
    if (opt.Want("display")) {
        dialogs.QueueFiles(shown);
        form.ActionOpen->trigger();
    }
    Settle();
    std::vector<TDisplay> display;
    const bool canShow = opt.Want("display") && form.FileListBox->Count() == shown.size();
    for (int i = 0; canShow && i < shown.size(); ++i) {
        TDisplay d{shown[i], {}, {}, {}, {}};
        for (int run = 0; run < opt.runs; ++run) {
            TApplication::Guarded([&] { TMainFormTestAccess::ShowPicture(form, -1); });
            Settle();
            d.show.Add(shown[i], TimeShowPicture(form, i));
            d.bare.Add(shown[i], FloorFullDecode(shown[i], false));
            TimeDisplayParts(d, form.Image->contentsRect().size());
        }
        display.push_back(std::move(d));
    }
    const bool displays = !display.empty() && display.front().show.Files().count > 0;

    // A walk that waits on a file that hangs its decoder, for the whole request limit (the
    // smoke run shortens it).
    std::vector<THangWalk> hangs;
    const auto limit = TDecoderClient::Shared().Timeout();
    const auto hangLimit = opt.smoke ? std::chrono::milliseconds(1000) : limit;
    if (opt.Want("hang")) {
        TDecoderClient::Shared().SetTimeout(hangLimit);
        const QStringList pictures = corpus.small.mid(0, kHangPictures);
        for (int run = 0; run < opt.runs; ++run) {
            Say(QStringLiteral("walk that waits on a hanging file, run %1 of %2")
                    .arg(run + 1)
                    .arg(opt.runs));
            QString hostile;
            const QString dir = MakeHangFolder(scratch.path(), pictures, run, &hostile);
            if (dir.isEmpty()) {
                report.AddNote(
                    QStringLiteral("The folder with the hanging file could not be made."));
                failed = true;
                break;
            }
            hangs.push_back(HangWalk(form, dialogs, dir, hostile));
            if (hangs.back().entries != pictures.size() + 1 ||
                hangs.back().thumbnails != pictures.size() + 1) {
                report.AddNote(QStringLiteral("The walk of %1 gathered %2 entries and %3 "
                                              "thumbnails of %4 files.")
                                   .arg(dir)
                                   .arg(hangs.back().entries)
                                   .arg(hangs.back().thumbnails)
                                   .arg(pictures.size() + 1));
                failed = true;
            }
        }
        TDecoderClient::Shared().SetTimeout(limit);
    }

    // 7: memory, each walk in a fresh process.
    Say(QStringLiteral("memory"));
    const bool memory = opt.Want("memory");
    const QJsonObject memSmall = memory ? MemoryOfWalk(corpus.treeSmall) : QJsonObject();
    const QJsonObject memLarge = memory ? MemoryOfWalk(corpus.treeLarge) : QJsonObject();

    // --- the table ---------------------------------------------------------------------
    // Not measured: the code is not there yet, or --only left the part out.
    const QString renderPending =
        opt.only.isEmpty() ? QStringLiteral("pending") : QStringLiteral("not run");
    auto thumbRows = [&](TThumbSet& s, bool camera) {
        const TSummary fast = s.fast.Files(), full = s.full.Files(), floor = s.floor.Files();
        const auto fastRun = Opt(s.fast.Totals()), fullRun = Opt(s.full.Totals());
        const auto floorRun = Opt(s.floor.Totals()), fullFloorRun = Opt(s.fullFloor.Totals());
        const auto vipsRun = Opt(s.vips.Totals()), djpegRun = Opt(s.djpeg.Totals());
        const QString n = QStringLiteral(" (%1 files × %2 runs)").arg(s.files.size()).arg(opt.runs);
        report.Add(
            {QStringLiteral("Floor: QImageReader scaled decode to fit 60×60, ") + s.name + n,
             FormatMs(floor.median),
             FormatMs(floor.p95),
             Join(
                 {RatioText(Div(vipsRun, floorRun), QStringLiteral("of it is vipsthumbnail")),
                  RatioText(Div(djpegRun, floorRun), QStringLiteral("of it is djpeg -scale 1/8"))}),
             {},
             TVerdict::Info});
        report.Add({QStringLiteral("Floor: full decode + smooth scale, ") + s.name,
                    FormatMs(s.fullFloor.Files().median),
                    FormatMs(s.fullFloor.Files().p95),
                    RatioText(Div(fullFloorRun, floorRun), QStringLiteral("floor")),
                    {},
                    TVerdict::Info});
        if (!s.vips.perFile.empty())
            report.Add(
                {QStringLiteral("vipsthumbnail -s 60x60, one process, one thread, ") + s.name,
                 FormatMs(s.vips.Totals().median / s.files.size()) + QStringLiteral(" per file"),
                 FormatMs(s.vips.Totals().p95 / s.files.size()) + QStringLiteral(" per file"),
                 QStringLiteral("%1 s per set").arg(s.vips.Totals().median / 1000, 0, 'f', 1),
                 {},
                 TVerdict::Info});
        if (!s.djpeg.perFile.empty())
            report.Add({QStringLiteral("djpeg -scale 1/8, one process per file, ") + s.name,
                        FormatMs(s.djpeg.Files().median),
                        FormatMs(s.djpeg.Files().p95),
                        {},
                        {},
                        TVerdict::Info});
        if (fast.count == 0) {
            report.Add({QStringLiteral("RenderThumbnail, ") + s.name,
                        renderPending,
                        renderPending,
                        {},
                        {},
                        TVerdict::Pending});
            return;
        }
        const auto toFloor = Div(fastRun, floorRun);
        report.Add({QStringLiteral("RenderThumbnail, fast path, ") + s.name, FormatMs(fast.median),
                    FormatMs(fast.p95),
                    Join({RatioText(toFloor, QStringLiteral("floor")),
                          RatioText(Div(fastRun, vipsRun), QStringLiteral("vipsthumbnail")),
                          RatioText(Div(fastRun, djpegRun), QStringLiteral("djpeg"))}),
                    camera ? QStringLiteral("≤ 1.15× floor; ≤ 0.67× vipsthumbnail") : QString(),
                    camera ? Both(AtMost(toFloor, 1.15), AtMost(Div(fastRun, vipsRun), 1 / 1.5))
                           : TVerdict::Info});
        const auto speedup = Div(fullRun, fastRun);
        report.Add(
            {QStringLiteral("RenderThumbnail, full-decode path, ") + s.name, FormatMs(full.median),
             FormatMs(full.p95),
             Join({RatioText(Div(fullRun, floorRun), QStringLiteral("floor")),
                   RatioText(Div(fullRun, fullFloorRun), QStringLiteral("full decode + scale")),
                   speedup ? QStringLiteral("fast path %1 faster").arg(FormatRatio(*speedup))
                           : QString()}),
             camera ? QStringLiteral("fast path ≥ 3× faster") : QString(),
             camera ? (speedup ? (*speedup >= 3 ? TVerdict::Met : TVerdict::Missed)
                               : TVerdict::Pending)
                    : TVerdict::Info});
        QJsonObject j;
        for (auto [key, m] : {std::pair{"floor", &s.floor},
                              {"fullDecodeScaled", &s.fullFloor},
                              {"fast", &s.fast},
                              {"full", &s.full},
                              {"vipsthumbnail", &s.vips},
                              {"djpeg", &s.djpeg}}) {
            j[QLatin1String(key)] =
                QJsonObject{{QStringLiteral("perFile"), SummaryJson(m->Files())},
                            {QStringLiteral("perRun"), SummaryJson(m->Totals())},
                            {QStringLiteral("slowestFile"), m->SlowestFile()},
                            {QStringLiteral("failures"), m->failures}};
        }
        j[QStringLiteral("files")] = int(s.files.size());
        fig[camera ? QStringLiteral("thumbnailsCamera") : QStringLiteral("thumbnailsSmall")] = j;
    };
    report.AddSection(QStringLiteral("Thumbnails: ms per file"));
    thumbRows(camera, true);
    if (!cameraProfiled.perFile.empty()) {
        const TSummary profiled = cameraProfiled.Files();
        const auto profiledRun = Opt(cameraProfiled.Totals());
        const auto toFloor = Div(profiledRun, Opt(camera.floor.Totals()));
        report.Add({QStringLiteral("RenderThumbnail, fast path, camera-sized JPEGs with an Adobe "
                                   "RGB profile (converted to sRGB)"),
                    FormatMs(profiled.median), FormatMs(profiled.p95),
                    Join({RatioText(toFloor, QStringLiteral("floor")),
                          RatioText(Div(profiledRun, Opt(cameraPlain.Totals())),
                                    QStringLiteral("the same files without the profile"))}),
                    QStringLiteral("≤ 1.15× floor"), AtMost(toFloor, 1.15)});
        fig[QStringLiteral("thumbnailsCameraProfiled")] =
            QJsonObject{{QStringLiteral("perFile"), SummaryJson(profiled)},
                        {QStringLiteral("perRun"), SummaryJson(cameraProfiled.Totals())},
                        {QStringLiteral("failures"), cameraProfiled.failures}};
    } else if (!profiledNote.isEmpty()) {
        report.AddNote(profiledNote);
    }
    thumbRows(small, false);
    for (const TThumbSet* s : {&camera, &small})
        if (!s->toolNote.isEmpty())
            report.AddNote(s->name + QStringLiteral(": ") + s->toolNote.trimmed());

    const auto smallFloor = Opt(small.floor.Files());
    const double cameraThumbWorst = camera.fast.SlowestFile(); // NaN while there is none

    report.AddSection(QStringLiteral("Gathering: recursive walk, everything included"));
    std::optional<double> tSmall, tLarge;
    for (TWalkSeries* s : {&treeSmall, &treeLarge}) {
        const QString what =
            QStringLiteral("Walk of %1 small JPEGs (%2 runs)").arg(s->expected).arg(opt.runs);
        if (!walks) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        const TSummary total = Summarize(s->Field(&TWalk::total));
        (s == &treeSmall ? tSmall : tLarge) = total.median;
        const double perEntry = total.median / s->expected;
        const auto toFloor = Div(perEntry, smallFloor);
        report.Add({what, FormatMs(total.median), FormatMs(total.p95),
                    Join({QStringLiteral("%1 per entry, %2 entries/s")
                              .arg(FormatMs(perEntry))
                              .arg(qRound(1000 / perEntry)),
                          RatioText(toFloor, QStringLiteral("floor per entry"))}),
                    QStringLiteral("≤ 2× floor per entry"), AtMost(toFloor, 2.0)});
        fig[QStringLiteral("walk%1").arg(s->expected)] = QJsonObject{
            {QStringLiteral("total"), SummaryJson(total)},
            {QStringLiteral("perEntry"), perEntry},
            {QStringLiteral("turns"), s->runs.front().turns},
            {QStringLiteral("earlyEntry"), SummaryJson(Summarize(s->Field(&TWalk::earlyEntry)))},
            {QStringLiteral("lateEntry"), SummaryJson(Summarize(s->Field(&TWalk::lateEntry)))}};
    }
    if (walks) {
        const auto growth = Div(tLarge, tSmall);
        const double early = Summarize(treeLarge.Field(&TWalk::earlyEntry)).median;
        const double late = Summarize(treeLarge.Field(&TWalk::lateEntry)).median;
        report.Add({QStringLiteral("t(%1) / t(%2)").arg(treeLarge.expected).arg(treeSmall.expected),
                    growth ? FormatRatio(*growth) : QString(),
                    {},
                    QStringLiteral("time per entry: %1 in the first tenth, %2 in the last")
                        .arg(FormatMs(early), FormatMs(late)),
                    QStringLiteral("≤ 11 (×%1 the entries)")
                        .arg(double(treeLarge.expected) / treeSmall.expected, 0, 'f', 0),
                    AtMost(growth, 1.1 * treeLarge.expected / treeSmall.expected)});
    } else {
        report.Add({QStringLiteral("t(large tree) / t(small tree)"),
                    renderPending,
                    {},
                    {},
                    QStringLiteral("≤ 11"),
                    TVerdict::Pending});
    }

    // Display figures by file, for the first-picture rows as well.
    std::map<QString, TSummary> showByFile, bareByFile, requestByFile, scalingByFile;
    for (const TDisplay& d : display) {
        requestByFile[d.file] = d.request.Files();
        scalingByFile[d.file] = d.scaling.Files();
        showByFile[d.file] = d.show.Files();
        bareByFile[d.file] = d.bare.Files();
    }

    report.AddSection(
        QStringLiteral("Time to first picture: start of the walk to the pane's first paint"));
    for (TWalkSeries* s : {&treeSmall, &cameraWalk}) {
        const QString what = s == &cameraWalk
                                 ? QStringLiteral("Walk of the camera-sized JPEGs")
                                 : QStringLiteral("Walk of %1 small JPEGs").arg(s->expected);
        if (!walks) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        const TSummary first = Summarize(s->Field(&TWalk::firstPicture));
        const auto own = Opt(showByFile[s->runs.front().firstFile]);
        report.Add({what, FormatMs(first.median), FormatMs(first.p95),
                    own ? QStringLiteral("ShowPicture of that file alone: %1").arg(FormatMs(*own))
                        : QString(),
                    QStringLiteral("≤ its ShowPicture + 50 ms"),
                    own ? AtMost(first.median, *own + 50) : TVerdict::Pending});
    }

    report.AddSection(QStringLiteral("Responsiveness: longest gap between message turns"));
    if (walks) {
        const TSummary gap = Summarize(cameraWalk.Field(&TWalk::longestGap));
        const TSummary firstGap = Summarize(cameraWalk.Field(&TWalk::firstGap));
        const TSummary tail = Summarize(cameraWalk.Field(&TWalk::tailGap));
        report.Add(
            {QStringLiteral("Walk of the camera-sized JPEGs, between turns"), FormatMs(gap.median),
             FormatMs(gap.p95),
             Join({std::isnan(cameraThumbWorst)
                       ? QString()
                       : QStringLiteral("slowest thumbnail %1").arg(FormatMs(cameraThumbWorst)),
                   LongestGapText(cameraWalk.runs.front(), camera.fast),
                   QStringLiteral("before the first turn (first display) %1, after the last "
                                  "(closing selection) %2")
                       .arg(FormatMs(firstGap.median), FormatMs(tail.median))}),
             QStringLiteral("≤ slowest thumbnail + 30 ms"),
             AtMost(gap.p95, cameraThumbWorst + 30)});
        const TSummary gapSmall = Summarize(treeLarge.Field(&TWalk::longestGap));
        report.Add({QStringLiteral("Walk of %1 small JPEGs, between turns").arg(treeLarge.expected),
                    FormatMs(gapSmall.median),
                    FormatMs(gapSmall.p95),
                    {},
                    {},
                    TVerdict::Info});
        fig[QStringLiteral("walkCamera")] = QJsonObject{
            {QStringLiteral("total"), SummaryJson(Summarize(cameraWalk.Field(&TWalk::total)))},
            {QStringLiteral("longestGap"), SummaryJson(gap)},
            {QStringLiteral("longestGapAfter"), cameraWalk.runs.front().longestGapFile},
            {QStringLiteral("firstGap"), SummaryJson(firstGap)},
            {QStringLiteral("tailGap"), SummaryJson(tail)},
            {QStringLiteral("firstPicture"),
             SummaryJson(Summarize(cameraWalk.Field(&TWalk::firstPicture)))}};
        fig[QStringLiteral("firstPictureSmallTree")] =
            SummaryJson(Summarize(treeSmall.Field(&TWalk::firstPicture)));
    } else {
        report.Add({QStringLiteral("Walk of the camera-sized JPEGs"),
                    renderPending,
                    renderPending,
                    {},
                    {},
                    TVerdict::Pending});
    }

    report.AddSection(
        QStringLiteral("Every core, and a window that never freezes: throughput of a walk "
                       "against the one-core floor"));
    // Entries per second of a whole walk against the floor's files per second over the
    // same pictures, one thread: the median of the runs each.
    auto throughputRow = [&](const QString& what, const TWalkSeries& series, const TMethod& floor,
                             int floorFiles, double target, const QString& key) {
        std::vector<double> perSecond;
        for (const TWalk& w : series.runs)
            if (w.total > 0)
                perSecond.push_back(1000.0 * w.entries / w.total);
        const TSummary walkRate = Summarize(perSecond);
        const auto floorRun = Opt(floor.Totals());
        const std::optional<double> floorRate =
            floorRun && *floorRun > 0 ? std::optional<double>(1000.0 * floorFiles / *floorRun)
                                      : std::nullopt;
        const auto ratio = Div(Opt(walkRate), floorRate);
        const QString targetText = QStringLiteral("≥ %1× the floor's throughput").arg(target);
        if (walkRate.count == 0) {
            report.Add({what, renderPending, {}, {}, targetText, TVerdict::Pending});
            return;
        }
        report.Add(
            {what,
             QStringLiteral("%1 entries/s").arg(walkRate.median, 0, 'f', 1),
             {},
             Join({ratio ? FormatRatio(*ratio) + QStringLiteral(" the floor's throughput")
                         : QString(),
                   floorRate ? QStringLiteral("floor %1 files/s (%2 files in %3, one thread)")
                                   .arg(*floorRate, 0, 'f', 1)
                                   .arg(floorFiles)
                                   .arg(FormatMs(*floorRun))
                             : QStringLiteral("floor not measured"),
                   QStringLiteral("slowest run %1 entries/s").arg(walkRate.min, 0, 'f', 1),
                   QStringLiteral("%1 helpers").arg(TDecoderClient::Shared().PoolSize())}),
             targetText,
             ratio ? (*ratio >= target ? TVerdict::Met : TVerdict::Missed) : TVerdict::Pending});
        fig[key] = QJsonObject{{QStringLiteral("walkEntriesPerSecond"), SummaryJson(walkRate)},
                               {QStringLiteral("floorFilesPerSecond"), floorRate.value_or(0)},
                               {QStringLiteral("floorRun"), SummaryJson(floor.Totals())},
                               {QStringLiteral("floorFiles"), floorFiles},
                               {QStringLiteral("ratio"), ratio.value_or(0)},
                               {QStringLiteral("helpers"), TDecoderClient::Shared().PoolSize()}};
    };
    throughputRow(QStringLiteral("Walk of the %1 camera-sized JPEGs, everything included (%2 "
                                 "runs)")
                      .arg(cameraWalk.expected)
                      .arg(opt.runs),
                  cameraWalk, camera.floor, int(camera.files.size()), 1.6,
                  QStringLiteral("throughputCamera"));
    throughputRow(QStringLiteral("Walk of %1 small JPEGs (640x480), everything included (%2 "
                                 "runs)")
                      .arg(treeLarge.expected)
                      .arg(opt.runs),
                  treeLarge, treeFloor, int(treeFiles.size()), 1.0,
                  QStringLiteral("throughputSmall"));

    {
        const QString what =
            QStringLiteral("Walk of %1 pictures and a file that hangs its decoder (limit %2 s): "
                           "longest a paint or an assistive question waits")
                .arg(std::min<qsizetype>(kHangPictures, corpus.small.size()))
                .arg(std::chrono::duration<double>(hangLimit).count());
        if (hangs.empty()) {
            report.Add({what,
                        renderPending,
                        renderPending,
                        {},
                        QStringLiteral("≤ 100 ms"),
                        TVerdict::Pending});
        } else {
            std::vector<double> longest, tick, paint, answer, total, first, later;
            QJsonArray runs;
            int requests = 0, asked = 0;
            for (const THangWalk& h : hangs) {
                longest.push_back(h.Longest());
                tick.push_back(h.tick);
                paint.push_back(h.paint);
                answer.push_back(h.answer);
                total.push_back(h.total);
                first.push_back(h.firstTick);
                later.push_back(h.laterTick);
                requests = std::max(requests, h.requests);
                asked = std::max(asked, h.hostileAsked);
                runs.append(QJsonObject{{QStringLiteral("total"), h.total},
                                        {QStringLiteral("longestTick"), h.tick},
                                        {QStringLiteral("firstTick"), h.firstTick},
                                        {QStringLiteral("longestLaterTick"), h.laterTick},
                                        {QStringLiteral("longestPaint"), h.paint},
                                        {QStringLiteral("longestAnswer"), h.answer},
                                        {QStringLiteral("ticks"), h.ticks},
                                        {QStringLiteral("paints"), h.paints},
                                        {QStringLiteral("answers"), h.answers},
                                        {QStringLiteral("entries"), h.entries},
                                        {QStringLiteral("thumbnails"), h.thumbnails},
                                        {QStringLiteral("requests"), h.requests},
                                        {QStringLiteral("hostileAsked"), h.hostileAsked}});
            }
            const TSummary worst = Summarize(longest);
            const double limitMs = double(hangLimit.count());
            const double walkMs = Summarize(total).median;
            report.Add(
                {what, FormatMs(worst.median), FormatMs(worst.p95),
                 Join({QStringLiteral("longest of the runs: a 10 ms timer's tick %1, a "
                                      "repaint %2, an assistive question %3")
                           .arg(FormatMs(Summarize(tick).max), FormatMs(Summarize(paint).max),
                                FormatMs(Summarize(answer).max)),
                       QStringLiteral("the first tick came %1 after the command, the longest "
                                      "interval after it was %2")
                           .arg(FormatMs(Summarize(first).max), FormatMs(Summarize(later).max)),
                       QStringLiteral("the walk took %1 s, %2 the limit: the file cost %3")
                           .arg(walkMs / 1000, 0, 'f', 2)
                           .arg(FormatRatio(walkMs / limitMs))
                           .arg(walkMs < 2 * limitMs ? QStringLiteral("one limit")
                                                     : QStringLiteral("more than one limit")),
                       QStringLiteral("the program asked for it %1 times, the helpers took "
                                      "%2 requests for the walk's %3 files")
                           .arg(asked)
                           .arg(requests)
                           .arg(hangs.front().entries)}),
                 QStringLiteral("≤ 100 ms"), AtMost(worst.p95, 100)});
            fig[QStringLiteral("hangWalk")] =
                QJsonObject{{QStringLiteral("limitMs"), limitMs},
                            {QStringLiteral("longest"), SummaryJson(worst)},
                            {QStringLiteral("longestTick"), SummaryJson(Summarize(tick))},
                            {QStringLiteral("firstTick"), SummaryJson(Summarize(first))},
                            {QStringLiteral("longestLaterTick"), SummaryJson(Summarize(later))},
                            {QStringLiteral("longestPaint"), SummaryJson(Summarize(paint))},
                            {QStringLiteral("longestAnswer"), SummaryJson(Summarize(answer))},
                            {QStringLiteral("total"), SummaryJson(Summarize(total))},
                            {QStringLiteral("runs"), runs}};
        }
    }

    report.AddSection(QStringLiteral("Guarded decoder"));
    if (decoder.request.count == 0) {
        report.Add({QStringLiteral("One request, 1-pixel PNG"),
                    renderPending,
                    renderPending,
                    {},
                    {},
                    TVerdict::Pending});
    } else {
        const double extra = decoder.request.median - decoder.bare.median;
        const auto cameraFast = Opt(camera.fast.Files());
        const auto share = Div(extra, cameraFast);
        report.Add(
            {QStringLiteral("One request, 1-pixel PNG (%1 requests)").arg(decoder.request.count),
             FormatMs(decoder.request.median), FormatMs(decoder.request.p95),
             Join({QStringLiteral("bare decode %1, so %2 beside it")
                       .arg(FormatMs(decoder.bare.median), FormatMs(extra)),
                   share ? QStringLiteral("%1 % of a camera thumbnail").arg(*share * 100, 0, 'f', 2)
                         : QString()}),
             QStringLiteral("< 0.5 ms beside the decode, or < 5 % of a camera thumbnail"),
             extra < 0.5 || (share && *share < 0.05) ? TVerdict::Met : TVerdict::Missed});
        report.Add({QStringLiteral("Helper killed: the next request, restart included (a "
                                   "client of one helper)"),
                    FormatMs(decoder.afterCrash.median),
                    FormatMs(decoder.afterCrash.p95),
                    QStringLiteral("%1 restarts for %2 kills")
                        .arg(decoder.restarts)
                        .arg(decoder.afterCrash.count),
                    {},
                    TVerdict::Info});
        fig[QStringLiteral("decoder")] =
            QJsonObject{{QStringLiteral("request"), SummaryJson(decoder.request)},
                        {QStringLiteral("bare"), SummaryJson(decoder.bare)},
                        {QStringLiteral("afterCrash"), SummaryJson(decoder.afterCrash)},
                        {QStringLiteral("restarts"), decoder.restarts}};
    }

    report.AddSection(QStringLiteral("Display: ShowPicture and the pane's paint, pane %1×%2")
                          .arg(paneSize.width())
                          .arg(paneSize.height()));
    if (paneSize != kPane)
        report.AddNote(QStringLiteral("The pane could not be sized to %1×%2 and measured %3×%4.")
                           .arg(kPane.width())
                           .arg(kPane.height())
                           .arg(paneSize.width())
                           .arg(paneSize.height()));
    QJsonObject displayJson;
    for (const QString& f : {corpus.largeJpeg, corpus.largePng, corpus.largeTiff}) {
        const QString what = QFileInfo(f).fileName();
        const TSummary show = showByFile[f], bare = bareByFile[f];
        if (!displays || show.count == 0) {
            report.Add({what, renderPending, renderPending, {}, {}, TVerdict::Pending});
            continue;
        }
        const auto ratio = Div(show.median, bare.median);
        report.Add(
            {what, FormatMs(show.median), FormatMs(show.p95),
             Join({RatioText(ratio,
                             QStringLiteral("bare full decode (%1)").arg(FormatMs(bare.median))),
                   QStringLiteral("of it: helper's answer %1, pane's smooth scaling %2")
                       .arg(FormatMs(requestByFile[f].median), FormatMs(scalingByFile[f].median))}),
             QStringLiteral("≤ 1.2× bare full decode"), AtMost(ratio, 1.2)});
        displayJson[what] =
            QJsonObject{{QStringLiteral("show"), SummaryJson(show)},
                        {QStringLiteral("helperAnswer"), SummaryJson(requestByFile[f])},
                        {QStringLiteral("paneScaling"), SummaryJson(scalingByFile[f])},
                        {QStringLiteral("bare"), SummaryJson(bare)}};
    }
    fig[QStringLiteral("display")] = displayJson;

    report.AddSection(QStringLiteral("Memory"));
    if (!memLarge.isEmpty() && memLarge.value(QStringLiteral("entries")).toInt() > 0) {
        const double entries = memLarge.value(QStringLiteral("entries")).toDouble();
        const double perEntry = (memLarge.value(QStringLiteral("afterRss")).toDouble() -
                                 memLarge.value(QStringLiteral("emptyRss")).toDouble()) /
                                entries;
        QString slope;
        if (!memSmall.isEmpty() && memSmall.value(QStringLiteral("entries")).toInt() > 0) {
            const double d = (memLarge.value(QStringLiteral("afterRss")).toDouble() -
                              memSmall.value(QStringLiteral("afterRss")).toDouble()) /
                             (entries - memSmall.value(QStringLiteral("entries")).toDouble());
            slope = QStringLiteral("%1 per added entry between %2 and %3 entries")
                        .arg(FormatBytes(d))
                        .arg(memSmall.value(QStringLiteral("entries")).toInt())
                        .arg(int(entries));
        }
        report.Add(
            {QStringLiteral("Resident memory after gathering %1 entries, above the empty window")
                 .arg(int(entries)),
             FormatBytes(perEntry) + QStringLiteral(" per entry"),
             {},
             Join({slope, QStringLiteral("a 60×60 thumbnail's pixels are 14.1 KiB")}),
             QStringLiteral("≤ 30 KB per entry"),
             AtMost(perEntry, 30000)});
        report.Add(
            {QStringLiteral("Peak resident memory, %1 entries").arg(int(entries)),
             FormatBytes(memLarge.value(QStringLiteral("peakRss")).toDouble()),
             {},
             QStringLiteral("empty window %1; decoder helpers' peak %2 each at most (%3 helpers)")
                 .arg(FormatBytes(memLarge.value(QStringLiteral("emptyRss")).toDouble()),
                      FormatBytes(memLarge.value(QStringLiteral("helperPeakRss")).toDouble()))
                 .arg(memLarge.value(QStringLiteral("helpers")).toInt()),
             {},
             TVerdict::Info});
    } else {
        report.Add({QStringLiteral("Resident memory per entry"),
                    renderPending,
                    {},
                    {},
                    QStringLiteral("≤ 30 KB per entry"),
                    TVerdict::Pending});
    }
    fig[QStringLiteral("memory")] = QJsonObject{{QStringLiteral("smallTree"), memSmall},
                                                {QStringLiteral("largeTree"), memLarge}};
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    fig[QStringLiteral("benchPeakRss")] = double(usage.ru_maxrss) * 1024;

    if (!dialogs.Shown().isEmpty()) {
        report.AddNote(
            QStringLiteral("The program showed %1 message(s) during the run, the first: %2")
                .arg(dialogs.Shown().size())
                .arg(dialogs.Shown().front().left(200)));
        fig[QStringLiteral("messages")] = QJsonArray::fromStringList(dialogs.Shown().mid(0, 20));
    }
    report.AddNote(QStringLiteral(
        "Medians and 95th percentiles are over every file of every run; ratios compare the "
        "time of a whole set, run by run (median of the runs). The gap between message "
        "turns is timed with an event the loop hands back each turn, and while the window "
        "waits for a decode."));
    report.AddNote(QStringLiteral(
        "Throughput is a whole walk's entries per second against the floor's files per second "
        "over the same pictures on one thread. The walk with the hanging file is timed from "
        "three sides that bypass the program's guard (which holds handlers while it waits): "
        "the ticks of a 10 ms timer, a repaint of the pane asked for on each tick, and the "
        "accessible name of the file list asked for every 10 ms from another thread, as an "
        "assistive bridge's calls arrive."));

    const QString markdown = report.Markdown();
    Out() << '\n' << markdown;
    Out().flush();
    if (!opt.out.isEmpty()) {
        QDir().mkpath(opt.out);
        QFile md(QDir(opt.out).filePath(QStringLiteral("report.md")));
        QFile js(QDir(opt.out).filePath(QStringLiteral("report.json")));
        if (!md.open(QIODevice::WriteOnly) || md.write(markdown.toUtf8()) < 0 ||
            !js.open(QIODevice::WriteOnly) || js.write(report.Json()) < 0) {
            std::fprintf(stderr, "kestrava-bench: cannot write the report into %s\n",
                         qPrintable(opt.out));
            failed = true;
        } else {
            Say(QStringLiteral("report written to %1").arg(QDir(opt.out).absolutePath()));
        }
    }
    TDialogs::Install(nullptr);
    form.hide();
    return failed ? 1 : 0;
}
