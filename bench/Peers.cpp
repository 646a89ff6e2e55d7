/*
 * Compares whole-process runs of kestrava and `nsxiv -t` under a private Xvfb and session bus,
 * each started by exec. TPeers::Start launches both servers and builds the environment every run
 * inherits. Kestrava pairs the program with a Python AT-SPI watcher that prints the moment the
 * file list is full and Stop is disabled. Nsxiv instead ends when its thumbnail cache holds one
 * file per input. During each run a TSampler walks the process tree through /proc and keeps the
 * peak summed RSS, PSS and process count, plus CPU time. AddPeerRows alternates which program goes
 * first in each round and also times kestrava on the small set with desktop caches written
 * beforehand. It then turns the per-round ratios into report rows and a JSON figure.
 */
#include "Peers.h"

#include "Corpus.h"
#include "Report.h"
#include "Stats.h"
#include "decoding/ThumbnailCache.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QImageReader>
#include <QJsonArray>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <vector>

namespace {

// The most one program run may take. It is also handed to the watcher in seconds, so both give up
// together.
constexpr double kRunLimitMs = 180'000;
// How often the process tree's memory is read: each reading walks every process's mappings.
constexpr int kSampleMs = 10;

// Watches the program over the accessibility bus, as an assistive tool would: prints
// "watching" once it is ready, then "end NS" (the monotonic clock) once the file list holds
// every entry and Stop is disabled again. The lists' items are never walked into: a list of
// thousands would cost a call each.
const char* const kWatcher = R"PY(
import sys, time, gi
gi.require_version("Atspi", "2.0")
from gi.repository import Atspi
want, limit = int(sys.argv[1]), time.monotonic() + float(sys.argv[2])

def find(node, role, name, depth=0):
    r = node.get_role_name()
    if r == role and node.get_name() == name:
        return node
    if depth > 16 or r in ("list", "list item", "menu bar", "menu"):
        return None
    for i in range(node.get_child_count()):
        c = node.get_child_at_index(i)
        f = c and find(c, role, name, depth + 1)
        if f:
            return f
    return None

def app():
    d = Atspi.get_desktop(0)
    for i in range(d.get_child_count()):
        a = d.get_child_at_index(i)
        if a is not None and a.get_name() == "kestrava":
            a.set_cache_mask(Atspi.Cache.NONE)
            return a
    return None

print("watching", flush=True)
stop = files = None
while time.monotonic() < limit:
    try:
        if stop is None or files is None:
            a = app()
            if a is not None:
                stop, files = find(a, "push button", "Stop"), find(a, "list", "File list")
        else:
            files.clear_cache()
            stop.clear_cache()
            if files.get_child_count() >= want and \
               not stop.get_state_set().contains(Atspi.StateType.ENABLED):
                print("end %d" % time.clock_gettime_ns(time.CLOCK_MONOTONIC), flush=True)
                sys.exit(0)
    except Exception:
        stop = files = None
    time.sleep(0.002)
sys.exit(1)
)PY";

// One program's run. ms is wall time from just before exec to the end; error explains why ok is
// false.
struct TPeerRun
{
    bool ok = false;
    QString error;
    double ms = 0;
    double cpuMs = 0;
    double peakRss = 0; // bytes, summed over the tree at one sample
    // Proportional set size summed at the same sample, so pages shared between the tree's
    // processes are counted once in total.
    double peakPss = 0;
    double processes = 0; // the most processes of the tree at one sample
};

// The process and every process below it, from the kernel's lists of each thread's children.
std::vector<pid_t> Tree(pid_t root)
{
    // Breadth-first: the vector grows while it is walked, so an index is used, because push_back
    // would invalidate iterators. std::find keeps a pid listed by two threads from being added
    // twice.
    std::vector<pid_t> tree{root};
    for (std::size_t i = 0; i < tree.size(); ++i) {
        QDir tasks(QStringLiteral("/proc/%1/task").arg(tree[i]));
        for (const QString& task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile children(tasks.filePath(task + QStringLiteral("/children")));
            if (!children.open(QIODevice::ReadOnly))
                continue;
            // The children file is space-separated with a trailing space. The empty last piece
            // fails toLong, so ok stays false.
            for (const QByteArray& child : children.readAll().split(' ')) {
                bool ok = false;
                const pid_t pid = pid_t(child.trimmed().toLong(&ok));
                if (ok && pid > 0 && std::find(tree.begin(), tree.end(), pid) == tree.end())
                    tree.push_back(pid);
            }
        }
    }
    return tree;
}

// The process's own CPU time and its reaped children's, in milliseconds.
std::pair<double, double> CpuMs(pid_t pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    // A process that has ended gives zeros, which the sampler treats as "no reading".
    if (!stat.open(QIODevice::ReadOnly))
        return {0, 0};
    const QByteArray line = stat.readAll();
    // The name may hold spaces: the fields start after its closing parenthesis.
    const QList<QByteArray> fields = line.mid(line.lastIndexOf(')') + 2).split(' ');
    // At least 15 fields, so that index 14, cstime, exists.
    if (fields.size() < 15)
        return {0, 0};
    // Milliseconds per clock tick. With 100 ticks per second a tick is 10 ms, so utime 250 plus
    // stime 50 gives 3,000 ms.
    const double tick = 1000.0 / double(sysconf(_SC_CLK_TCK));
    // utime, stime, cutime, cstime are fields 14 to 17 of the whole line.
    return {(fields[11].toDouble() + fields[12].toDouble()) * tick,
            (fields[13].toDouble() + fields[14].toDouble()) * tick};
}

std::pair<double, double> RssPss(pid_t pid)
{
    // smaps_rollup gives one total per process, in lines such as "Rss:  1234 kB". simplified and
    // split make "1234" the second piece, and ×1024 turns it into bytes.
    QFile rollup(QStringLiteral("/proc/%1/smaps_rollup").arg(pid));
    if (!rollup.open(QIODevice::ReadOnly))
        return {0, 0};
    double rss = 0, pss = 0;
    for (const QByteArray& line : rollup.readAll().split('\n')) {
        const auto kib = [&line] {
            return line.simplified().split(' ').value(1).toDouble() * 1024;
        };
        if (line.startsWith("Rss:"))
            rss = kib();
        else if (line.startsWith("Pss:"))
            pss = kib();
    }
    return {rss, pss};
}

// What the tree holds at one moment.
struct TSampler
{
    // The pid started by exec. Its children, and theirs, are found anew on each Sample.
    pid_t root = 0;
    // The run whose peak fields each Sample raises.
    TPeerRun* run = nullptr;
    // The last CPU time seen of each process: one that ended keeps what it had.
    std::map<pid_t, double> cpu;
    // The root's cutime+cstime from the latest sample: time of the children it has already reaped.
    double rootChildren = 0;

    void Sample()
    {
        // Rebuilt on every sample, so helpers started or ended since the last one are included or
        // dropped.
        const std::vector<pid_t> tree = Tree(root);
        double rss = 0, pss = 0;
        for (const pid_t pid : tree) {
            const auto [own, reaped] = CpuMs(pid);
            // A zero reading, which is what an unreadable stat returns, leaves the previous value
            // in place.
            if (own > 0)
                cpu[pid] = own;
            if (pid == root)
                rootChildren = reaped;
            const auto [r, p] = RssPss(pid);
            rss += r;
            pss += p;
        }
        // The peak is the largest per-sample sum, not the sum of each process's own peak.
        run->peakRss = std::max(run->peakRss, rss);
        run->peakPss = std::max(run->peakPss, pss);
        run->processes = std::max(run->processes, double(tree.size()));
    }
    // Helpers reaped by the program count in its children's time; those still running in
    // their own. One that ended and was reaped is in both: its own reading is dropped then.
    double TotalCpu() const
    {
        // kill with signal 0 only tests whether the pid still exists. A helper that is gone adds
        // nothing from its own reading, since its time is assumed to be in rootChildren. The root
        // is always counted.
        double total = rootChildren;
        for (const auto& [pid, ms] : cpu) {
            if (pid == root || ::kill(pid, 0) == 0)
                total += ms;
        }
        return total;
    }
    void KillTree()
    {
        // The tree is walked again at kill time, so helpers started after the last sample are
        // killed too.
        for (const pid_t pid : Tree(root))
            ::kill(pid, SIGKILL);
    }
};

int CountFiles(const QString& dir)
{
    // The error_code form never throws: a cache folder that does not exist yet, or becomes
    // unreadable, ends the count instead.
    std::error_code ec;
    int n = 0;
    for (auto it = std::filesystem::recursive_directory_iterator(dir.toStdString(), ec);
         !ec && it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
        // Only regular files count, so the cache's subfolders do not add to the total.
        if (it->is_regular_file(ec))
            ++n;
    }
    return n;
}

class TPeers
{
public:
    explicit TPeers(QString scratch) : FScratch(std::move(scratch)) {}
    ~TPeers()
    {
        // Xvfb and the bus are killed only if still running, waiting at most 5 s for each.
        for (QProcess* p : {&FBus, &FX}) {
            if (p->state() != QProcess::NotRunning) {
                p->kill();
                p->waitForFinished(5000);
            }
        }
    }

    bool Start(QString* why)
    {
        // Each tool must be found as an executable; the first one missing becomes the reason, and
        // nothing is started.
        for (const char* tool : {"Xvfb", "dbus-daemon", "/usr/bin/python3", "nsxiv"}) {
            if (QStandardPaths::findExecutable(QLatin1String(tool)).isEmpty()) {
                *why = QStringLiteral("%1 is not installed").arg(QLatin1String(tool));
                return false;
            }
        }
        // kestrava is looked for beside the benchmark's own executable.
        FKestrava = QCoreApplication::applicationDirPath() + QStringLiteral("/kestrava");
        if (!QFileInfo(FKestrava).isExecutable()) {
            *why = QStringLiteral("%1 is missing").arg(FKestrava);
            return false;
        }
        const QString runtime = FScratch + QStringLiteral("/runtime");
        const QString home = FScratch + QStringLiteral("/home");
        QDir().mkpath(runtime);
        QDir().mkpath(home);
        ::chmod(QFile::encodeName(runtime).constData(), 0700);
        // With -displayfd 1, Xvfb writes its display number to stdout once it is ready. FirstLine
        // waits for it, so that "1" becomes DISPLAY ":1".
        FX.start(QStringLiteral("Xvfb"),
                 {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                  QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                  QStringLiteral("tcp")});
        const QByteArray display = FirstLine(FX);
        if (display.isEmpty()) {
            *why = QStringLiteral("Xvfb did not start");
            return false;
        }
        // --print-address=1 writes the bus address to stdout. --nofork keeps the daemon as this
        // QProcess's child, so the destructor can kill it.
        FBus.start(QStringLiteral("dbus-daemon"),
                   {QStringLiteral("--session"), QStringLiteral("--nofork"),
                    QStringLiteral("--print-address=1")});
        const QByteArray bus = FirstLine(FBus);
        if (bus.isEmpty()) {
            *why = QStringLiteral("no session bus");
            return false;
        }
        FEnv = QProcessEnvironment::systemEnvironment();
        // These are removed so the programs reach neither the user's Wayland session, platform
        // choice, cache nor session manager, and get only the variables set here.
        for (const char* name : {"WAYLAND_DISPLAY", "QT_QPA_PLATFORM", "XDG_CACHE_HOME",
                                 "SESSION_MANAGER", "QT_ACCESSIBILITY"})
            FEnv.remove(QLatin1String(name));
        FEnv.insert(QStringLiteral("DISPLAY"), QStringLiteral(":") + QString::fromLatin1(display));
        FEnv.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QString::fromLatin1(bus));
        FEnv.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
        // HOME and the config folder are under scratch, so neither program reads the user's own
        // settings.
        FEnv.insert(QStringLiteral("HOME"), home);
        FEnv.insert(QStringLiteral("XDG_CONFIG_HOME"), home + QStringLiteral("/config"));
        return true;
    }

    // The program on dir from exec to the walk's end; cacheHome empty: a cache of its own,
    // empty.
    TPeerRun Kestrava(const QString& dir, int entries, const QString& cacheHome)
    {
        TPeerRun run;
        QProcessEnvironment env = FEnv;
        // An empty cacheHome gets a newly numbered empty folder, so the run starts with no
        // thumbnails cached.
        env.insert(QStringLiteral("XDG_CACHE_HOME"),
                   cacheHome.isEmpty() ? FreshFolder(QStringLiteral("cache")) : cacheHome);
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        // This makes Qt publish the program's widgets on the accessibility bus, which is what the
        // watcher reads.
        env.insert(QStringLiteral("QT_LINUX_ACCESSIBILITY_ALWAYS_ON"), QStringLiteral("1"));
        QProcess watcher;
        watcher.setProcessEnvironment(env);
        // Debian's own, which has the GObject bindings.
        watcher.start(QStringLiteral("/usr/bin/python3"),
                      {QStringLiteral("-c"), QString::fromLatin1(kWatcher),
                       QString::number(entries), QString::number(kRunLimitMs / 1000)});
        if (FirstLine(watcher) != "watching") {
            run.error = QStringLiteral("the accessibility watcher did not start");
            return run;
        }
        QProcess program;
        program.setProcessEnvironment(env);
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        program.setStandardOutputFile(QProcess::nullDevice());
        // Taken before start, so ms includes exec and the program's start-up.
        const double start = NowMs();
        program.start(FKestrava, {dir});
        if (!program.waitForStarted(10000)) {
            run.error = QStringLiteral("kestrava did not start");
            return run;
        }
        TSampler sampler{pid_t(program.processId()), &run, {}, 0};
        std::optional<double> end;
        QByteArray said;
        // The loop stops at the first of three events: the end line, the time limit, or the
        // program exiting.
        while (!end && NowMs() - start < kRunLimitMs && program.state() == QProcess::Running) {
            sampler.Sample();
            // Also paces the loop: it returns after at most kSampleMs when the watcher says
            // nothing.
            if (watcher.waitForReadyRead(kSampleMs))
                said += watcher.readAll();
            const int at = said.indexOf("end ");
            // Parsed only once the newline has arrived, so a partly read number is never used. For
            // example, "end 5000000000" gives 5,000 ms.
            if (at >= 0 && said.indexOf('\n', at) > 0)
                end = said.mid(at + 4, said.indexOf('\n', at) - at - 4).toDouble() / 1e6;
            // A watcher that exits without an end line, whether it timed out or failed, ends the
            // wait at once.
            if (watcher.state() == QProcess::NotRunning && !end)
                break;
        }
        // One last sample after the loop, so CPU and memory include the final moments before the
        // kill.
        sampler.Sample();
        run.cpuMs = sampler.TotalCpu();
        // The whole tree is killed, helpers included, since nothing here asks the program to quit.
        sampler.KillTree();
        program.waitForFinished(5000);
        watcher.kill();
        watcher.waitForFinished(5000);
        if (!end) {
            run.error = QStringLiteral("the walk of %1 did not end within %2 s")
                            .arg(dir)
                            .arg(kRunLimitMs / 1000);
            return run;
        }
        run.ok = true;
        run.ms = *end - start;
        return run;
    }

    // nsxiv's thumbnail mode on the files, from exec until its cache holds one entry per file.
    TPeerRun Nsxiv(const QStringList& files)
    {
        TPeerRun run;
        QProcessEnvironment env = FEnv;
        const QString cache = FreshFolder(QStringLiteral("nsxiv-cache"));
        env.insert(QStringLiteral("XDG_CACHE_HOME"), cache);
        QProcess program;
        program.setProcessEnvironment(env);
        program.setStandardOutputFile(QProcess::nullDevice());
        program.setStandardErrorFile(QProcess::nullDevice());
        const double start = NowMs();
        program.start(QStringLiteral("nsxiv"), QStringList{QStringLiteral("-t")} + files);
        if (!program.waitForStarted(10000)) {
            run.error = QStringLiteral("nsxiv did not start");
            return run;
        }
        TSampler sampler{pid_t(program.processId()), &run, {}, 0};
        std::optional<double> end;
        int tick = 0;
        while (!end && NowMs() - start < kRunLimitMs && program.state() == QProcess::Running) {
            // Memory is sampled on every second pass only, since each reading walks every
            // process's mappings. The cache count and a 5 ms wait run on every pass.
            if (tick++ % 2 == 0)
                sampler.Sample();
            // The end is the first pass on which the cache holds at least one file per input.
            if (CountFiles(cache) >= files.size())
                end = NowMs();
            else
                program.waitForFinished(kSampleMs / 2);
        }
        sampler.Sample();
        run.cpuMs = sampler.TotalCpu();
        sampler.KillTree();
        program.waitForFinished(5000);
        if (!end) {
            run.error =
                QStringLiteral("nsxiv did not fill its cache within %1 s").arg(kRunLimitMs / 1000);
            return run;
        }
        run.ok = true;
        run.ms = *end - start;
        return run;
    }

    QString FreshFolder(const QString& what)
    {
        // The counter makes every folder new: the first FreshFolder("cache") gives
        // scratch/cache-1, and the next call of any name gives -2.
        const QString dir = FScratch + QStringLiteral("/%1-%2").arg(what).arg(++FFolders);
        QDir().mkpath(dir);
        return dir;
    }

private:
    static QByteArray FirstLine(QProcess& p)
    {
        QByteArray line;
        // Reads until a newline arrives or 30 s pass with no output. Failure gives an empty line,
        // which the callers treat as the server not starting.
        while (!line.contains('\n') && p.waitForReadyRead(30000))
            line += p.readAllStandardOutput();
        return line.left(line.indexOf('\n')).trimmed();
    }

    QString FScratch;
    QString FKestrava;
    QProcess FX, FBus;
    QProcessEnvironment FEnv;
    int FFolders = 0;
};

// The desktop's cache of the files in one of its sizes, as a file manager writes it.
bool FillCache(const QString& cacheHome, const char* folder, int edge, const QStringList& files)
{
    // The layout a file manager writes: thumbnails/large or thumbnails/normal under the cache
    // home.
    const QString dir = cacheHome + QStringLiteral("/thumbnails/") + QLatin1String(folder);
    if (!QDir().mkpath(dir))
        return false;
    for (const QString& file : files) {
        QImageReader reader(file);
        QSize size = reader.size();
        // Any unreadable file stops the whole cache, and the caller then drops the cache rows.
        if (!size.isValid())
            return false;
        // Only larger pictures are scaled, keeping their shape: 640×480 at edge 256 becomes
        // 256×192.
        if (size.width() > edge || size.height() > edge)
            size.scale(edge, edge, Qt::KeepAspectRatio);
        reader.setScaledSize(size);
        QImage image = reader.read();
        if (image.isNull())
            return false;
        const QByteArray uri = ThumbnailCacheUri(file);
        // Zero-initialised, so no field is read uninitialised if stat fills fewer.
        struct stat st
        {
        };
        if (::stat(QFile::encodeName(file).constData(), &st) != 0)
            return false;
        // The PNG text keys that tie an entry to its file: the URI, and the modification time in
        // seconds. The file name is the MD5 of that same URI in hex, plus ".png".
        image.setText(QStringLiteral("Thumb::URI"), QString::fromUtf8(uri));
        image.setText(QStringLiteral("Thumb::MTime"), QString::number(qint64(st.st_mtime)));
        const QString name = QString::fromLatin1(
            QCryptographicHash::hash(uri, QCryptographicHash::Md5).toHex() + ".png");
        if (!image.save(dir + QLatin1Char('/') + name, "PNG"))
            return false;
    }
    return true;
}

struct TSeries
{
    std::vector<TPeerRun> runs;
    // One field, chosen by pointer to member, gathered across all runs in order.
    std::vector<double> Of(double TPeerRun::*field) const
    {
        std::vector<double> v;
        for (const TPeerRun& r : runs)
            v.push_back(r.*field);
        return v;
    }
    double Median(double TPeerRun::*field) const { return Summarize(Of(field)).median; }
    double Max(double TPeerRun::*field) const { return Summarize(Of(field)).max; }
};

// Ratios of the same round, a over b.
std::vector<double> Ratios(const TSeries& a, const TSeries& b, double TPeerRun::*field)
{
    std::vector<double> r;
    // Runs are paired by index, and the longer series is cut to the shorter. A zero denominator is
    // skipped rather than dividing by it.
    for (std::size_t i = 0; i < a.runs.size() && i < b.runs.size(); ++i) {
        if (b.runs[i].*field > 0)
            r.push_back(a.runs[i].*field / (b.runs[i].*field));
    }
    return r;
}

QString Mb(double bytes)
{
    // Decimal megabytes with no fraction: 123,456,789 bytes gives "123 MB".
    return QStringLiteral("%1 MB").arg(bytes / 1e6, 0, 'f', 0);
}

QJsonArray Json(const TSeries& s)
{
    QJsonArray a;
    for (const TPeerRun& r : s.runs)
        a.append(QJsonObject{{QStringLiteral("ms"), r.ms},
                             {QStringLiteral("cpuMs"), r.cpuMs},
                             {QStringLiteral("peakRss"), r.peakRss},
                             {QStringLiteral("peakPss"), r.peakPss},
                             {QStringLiteral("processes"), r.processes}});
    return a;
}

} // namespace

void AddPeerRows(TReport& report, const TCorpus& corpus, int runs, const QString& scratch)
{
    report.AddSection(QStringLiteral("Beside nsxiv: the whole process, exec to the walk's end, "
                                     "under its own virtual display"));
    TPeers peers(scratch + QStringLiteral("/peers"));
    QString why;
    // Both sets are needed before any server is started; otherwise only a note is added.
    if (corpus.cameraPreviews.isEmpty() || corpus.small.isEmpty()) {
        report.AddNote(QStringLiteral("The peers rows need the camera set with previews and the "
                                      "small set."));
        return;
    }
    if (!peers.Start(&why)) {
        report.AddNote(QStringLiteral("The peers rows were not run: %1.").arg(why));
        return;
    }
    struct TSet
    {
        QString what;
        QStringList files;
        double target; // the most of nsxiv's time
        TSeries kestrava, nsxiv;
    };
    // The targets are the most of nsxiv's time allowed: 0.9 for the camera set and 0.3 for the
    // small set.
    std::vector<TSet> sets{
        {QStringLiteral("camera set with embedded previews"), corpus.cameraPreviews, 0.9, {}, {}},
        {QStringLiteral("small set (640x480 JPEGs)"), corpus.small, 0.3, {}, {}}};
    // The small set's own desktop cache in either size, made once.
    const QString largeCache = peers.FreshFolder(QStringLiteral("large"));
    const QString normalCache = peers.FreshFolder(QStringLiteral("normal"));
    Say(QStringLiteral("peers: the small set's desktop cache, 256 and 128 px"));
    // && stops at the first failure, so normal/ is not written when large/ could not be.
    const bool caches = FillCache(largeCache, "large", 256, corpus.small) &&
                        FillCache(normalCache, "normal", 128, corpus.small);
    if (!caches)
        report.AddNote(QStringLiteral("The small set's desktop cache could not be written."));
    TSeries smallPlain, smallLarge, smallNormal;
    bool failed = false;
    // Only the first failure is noted. Failed runs are not kept, and the rounds stop at the next
    // round's check, so the series may end at different lengths.
    const auto keep = [&](TSeries& series, TPeerRun run, const QString& what) {
        if (!run.ok && !failed) {
            report.AddNote(QStringLiteral("Peers, %1: %2").arg(what, run.error));
            failed = true;
        }
        if (run.ok)
            series.runs.push_back(run);
    };
    for (int round = 0; round < runs && !failed; ++round) {
        for (TSet& set : sets) {
            Say(QStringLiteral("peers: %1, round %2 of %3").arg(set.what).arg(round + 1).arg(runs));
            const QString dir = QFileInfo(set.files.front()).absolutePath();
            // Alternating which goes first, so that neither always finds the disk's cache or
            // the machine's load as the other left it.
            for (int turn = 0; turn < 2; ++turn) {
                // Kestrava goes first in even rounds and nsxiv in odd ones: round 0, turn 0 is
                // Kestrava, and round 1, turn 0 is nsxiv.
                if ((turn == 0) == (round % 2 == 0))
                    keep(set.kestrava, peers.Kestrava(dir, int(set.files.size()), {}),
                         QStringLiteral("Kestrava on the ") + set.what);
                else
                    keep(set.nsxiv, peers.Nsxiv(set.files),
                         QStringLiteral("nsxiv on the ") + set.what);
            }
        }
        // In every round with caches there are three Kestrava runs of the small set: no cache,
        // large/, then normal/.
        if (caches) {
            Say(QStringLiteral("peers: the small set with and without its desktop cache, round %1")
                    .arg(round + 1));
            const QString dir = QFileInfo(corpus.small.front()).absolutePath();
            const int n = int(corpus.small.size());
            keep(smallPlain, peers.Kestrava(dir, n, {}), QStringLiteral("the small set"));
            keep(smallLarge, peers.Kestrava(dir, n, largeCache),
                 QStringLiteral("the small set with large/"));
            keep(smallNormal, peers.Kestrava(dir, n, normalCache),
                 QStringLiteral("the small set with normal/"));
        }
    }
    QJsonObject json;
    for (const TSet& set : sets) {
        // Medians of the rounds' own ratios, so each round's Kestrava run is compared with the
        // nsxiv run beside it.
        const TSummary time = Summarize(Ratios(set.kestrava, set.nsxiv, &TPeerRun::ms));
        const TSummary cpu = Summarize(Ratios(set.kestrava, set.nsxiv, &TPeerRun::cpuMs));
        const bool have = time.count > 0;
        report.Add({QStringLiteral("Kestrava beside `nsxiv -t`, %1 (%2 files × %3 rounds): time")
                        .arg(set.what)
                        .arg(set.files.size())
                        .arg(runs),
                    have ? FormatMs(set.kestrava.Median(&TPeerRun::ms)) : QStringLiteral("not run"),
                    have ? FormatMs(set.kestrava.Max(&TPeerRun::ms)) : QString(),
                    have
                        ? QStringLiteral("%1 nsxiv's time (median of the rounds' ratios, from %2 "
                                         "to %3); nsxiv %4")
                              .arg(FormatRatio(time.median), FormatRatio(time.min),
                                   FormatRatio(time.max), FormatMs(set.nsxiv.Median(&TPeerRun::ms)))
                        : QString(),
                    QStringLiteral("≤ %1× nsxiv's").arg(set.target),
                    have ? AtMost(time.median, set.target) : TVerdict::Pending});
        // Only a set whose time target is 0.5 or more, here the camera set, gets the 2× CPU limit;
        // the small set's CPU row is informational.
        report.Add(
            {QStringLiteral("The same, CPU time of the whole process tree"),
             have ? FormatMs(set.kestrava.Median(&TPeerRun::cpuMs)) : QStringLiteral("not run"),
             QString(),
             have ? QStringLiteral("%1 nsxiv's (%2)")
                        .arg(FormatRatio(cpu.median), FormatMs(set.nsxiv.Median(&TPeerRun::cpuMs)))
                  : QString(),
             set.target < 0.5 ? QString() : QStringLiteral("≤ 2× nsxiv's"),
             !have              ? TVerdict::Pending
             : set.target < 0.5 ? TVerdict::Info
                                : AtMost(cpu.median, 2.0)});
        // The memory verdict uses the largest peak RSS over the rounds, in decimal megabytes,
        // against 120.
        report.Add(
            {QStringLiteral("The same, peak memory of the tree: resident summed (PSS)"),
             have ? Mb(set.kestrava.Max(&TPeerRun::peakRss)) : QStringLiteral("not run"), QString(),
             have ? QStringLiteral("PSS %1; up to %2 processes; nsxiv %3 (PSS %4)")
                        .arg(Mb(set.kestrava.Max(&TPeerRun::peakPss)))
                        .arg(Summarize(set.kestrava.Of(&TPeerRun::processes)).max)
                        .arg(Mb(set.nsxiv.Max(&TPeerRun::peakRss)),
                             Mb(set.nsxiv.Max(&TPeerRun::peakPss)))
                  : QString(),
             QStringLiteral("≤ 120 MB resident"),
             have ? AtMost(set.kestrava.Max(&TPeerRun::peakRss) / 1e6, 120.0) : TVerdict::Pending});
        json.insert(set.what, QJsonObject{{QStringLiteral("kestrava"), Json(set.kestrava)},
                                          {QStringLiteral("nsxiv"), Json(set.nsxiv)}});
    }
    // Each cached series is compared with smallPlain from the same rounds; both limits are 1.0, no
    // slower than without a cache.
    for (const auto& [series, what, target] :
         {std::tuple{&smallLarge, QStringLiteral("large/ (256 px)"), 1.0},
          std::tuple{&smallNormal, QStringLiteral("normal/ (128 px)"), 1.0}}) {
        const TSummary r = Summarize(Ratios(*series, smallPlain, &TPeerRun::ms));
        const bool have = r.count > 0;
        report.Add(
            {QStringLiteral("Kestrava, the small set with a filled desktop cache of %1 "
                            "entries")
                 .arg(what),
             have ? FormatMs(series->Median(&TPeerRun::ms)) : QStringLiteral("not run"),
             have ? FormatMs(series->Max(&TPeerRun::ms)) : QString(),
             have ? QStringLiteral("%1 the time without a cache (%2), same round")
                        .arg(FormatRatio(r.median), FormatMs(smallPlain.Median(&TPeerRun::ms)))
                  : QString(),
             QStringLiteral("≤ 1.0× without"),
             have ? AtMost(r.median, target) : TVerdict::Pending});
        json.insert(QStringLiteral("small with ") + what, Json(*series));
    }
    json.insert(QStringLiteral("small without a cache"), Json(smallPlain));
    // The per-run figures of every series are stored under "peers", next to the rows.
    report.Figures().insert(QStringLiteral("peers"), json);
    report.AddNote(QStringLiteral(
        "Peers: each program is started by exec under one Xvfb; Kestrava's end is read over the "
        "accessibility bus (every entry listed and Stop disabled), nsxiv's is its cache holding "
        "one thumbnail per file. CPU time and memory are read from /proc every 10 ms over every "
        "process below the one started (helpers reaped by the program count in its children's "
        "time); the peak is the largest sample, so a shorter peak may be missed."));
}
