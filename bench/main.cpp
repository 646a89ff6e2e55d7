// kestrava-bench: Kestrava's figures beside the least work the same job can cost.
//
//   kestrava-bench --corpus DIR --out DIR [--runs N] [--small N] [--only PART,...]
//     --runs   how often each set is measured (3)
//     --small  how many of the 640x480 JPEGs the thumbnail figures take (500)
//     --only   thumbnails, dc, decoder, walks, display, memory, share, modern and/or
//              peers: for a profiler
//   kestrava-bench --smoke --out DIR      a few pictures made here; proves it builds and runs
//   kestrava-bench --help                 lists the options
//
// Everything is measured on the program's own code: the library the program links, a real
// TMainForm (offscreen), its handlers entered as a menu would enter them, the real message
// loop and the guarded decoder process. The floors are bare Qt decodes in this process, and
// vipsthumbnail and djpeg run beside it on the same files when they are installed.
//
// One file per family of figures: Thumbnails, DecoderFigures, Walks (with the walk that meets
// a hanging file), Display and Memory measure; Table turns what they measured into the rows
// of the report. This file reads the options and runs the families in their order.

#include "BenchDialogs.h"
#include "Corpus.h"
#include "DcThumbnails.h"
#include "DecoderFigures.h"
#include "Display.h"
#include "MainUnit.h"
#include "Memory.h"
#include "ModernFormats.h"
#include "Peers.h"
#include "Redraws.h"
#include "Report.h"
#include "Share.h"
#include "Sources.h"
#include "Stalls.h"
#include "Table.h"
#include "Thumbnails.h"
#include "WalkMemory.h"
#include "Walks.h"
#include "decoding/DecoderClient.h"
#include "platform/Application.h"
#include "platform/Image.h"
#include "platform/ListBox.h"
#include "platform/Picture.h"
#include "support/MainFormAccess.h"

#include <QApplication>
#include <QCommandLineOption>
#include <QCommandLineParser>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSysInfo>
#include <QTemporaryDir>

#include <FreeImage.h>

#include <unistd.h>

#include <cstdio>

namespace {

struct TOptions
{
    QString corpus;
    QString out;
    int runs = 3;
    int smallCount = 500; // small JPEGs in the thumbnail figures
    bool smoke = false;
    QString memoryProbe;     // internal: measure memory of one walk of this folder and exit
    QString walkMemoryProbe; // internal: walk this folder and stay idle, sampled from outside
    // Only these parts (thumbnails, dc, decoder, walks, display, hang, memory, stalls, redraws,
    // share, modern), e.g. under a profiler.
    QStringList only;
    bool Want(const char* part) const
    {
        return only.isEmpty() || only.contains(QLatin1String(part));
    }
};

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
        QStringLiteral("Only these parts, comma-separated: thumbnails, dc (the DC-scan "
                       "thumbnails), decoder, walks, display, memory, share, modern (HEIC and "
                       "AVIF) (for a profiler), peers (the whole program beside nsxiv)."),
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
    QCommandLineOption walkMemoryProbe(QStringLiteral("walk-memory-probe"),
                                       QStringLiteral("Internal: one walk of DIR, then idle."),
                                       QStringLiteral("DIR"));
    walkMemoryProbe.setFlags(QCommandLineOption::HiddenFromHelp);
    parser.addOptions(
        {helpOption, corpus, outDir, runs, small, only, smoke, memoryProbe, walkMemoryProbe});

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
    o.walkMemoryProbe = parser.value(walkMemoryProbe);
    if (o.memoryProbe.isEmpty() && o.walkMemoryProbe.isEmpty() && !o.smoke && o.corpus.isEmpty())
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
    TPicture::SetLoader([](const QString& path, QSize fitWithin) {
        return TDecoderClient::Shared().LoadPicture(path, fitWithin);
    });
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
    if (!opt.walkMemoryProbe.isEmpty())
        return RunWalkMemoryProbe(opt.walkMemoryProbe);

    QTemporaryDir scratch;
    // The desktop's thumbnail cache of whoever runs it never stands in for a decode; the
    // corpus's own cache is measured on its own.
    const QString emptyCache = scratch.filePath(QStringLiteral("no-cache"));
    QDir().mkpath(emptyCache);
    qputenv("XDG_CACHE_HOME", QFile::encodeName(emptyCache));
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
    const TDcFigures dcScans = opt.Want("thumbnails") || opt.Want("dc")
                                   ? RunDcThumbnails(corpus.camera, opt.runs)
                                   : TDcFigures();

    // 5: the guarded decoder.
    Say(QStringLiteral("the guarded decoder"));
    const QString onePixel = scratch.filePath(QStringLiteral("pixel.png"));
    MakeOnePixelPng(onePixel);
    const TDecoderFigures decoder =
        opt.Want("decoder") ? RunDecoder(onePixel, opt.runs) : TDecoderFigures();
    failed = failed || !decoder.ok;

    // 2, 3, 4, 6: the window.
    TMainForm form(TDecoderClient::Shared());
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
        // The camera walk's floor, when the thumbnails that measure it are not run.
        if (!opt.Want("thumbnails"))
            RunPass(camera.floor, corpus.camera, FloorScaledDecode);
    }
    // The camera set's thumbnails from its previews and its cache entries.
    const TSourceFigures sources = RunSources(
        corpus, form, dialogs, opt.runs, opt.Want("thumbnails"), opt.Want("walks"), emptyCache);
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
            TApplication::Guarded(&form, [&] { TMainFormTestAccess::ShowPicture(form, -1); });
            Settle();
            // A decode, not a picture kept from the previous run's neighbours.
            TDecoderClient::Shared().DropAhead();
            d.show.Add(shown[i], TimeShowPicture(form, i));
            d.bare.Add(shown[i], FloorFullDecode(shown[i], false));
            TimeDisplayParts(d, form.Image->contentsRect().size());
        }
        display.push_back(std::move(d));
    }
    const bool displays = !display.empty() && display.front().show.Files().count > 0;
    // The next photo of the camera folder, with the Down key after the window was idle.
    TMethod nextPhoto;
    for (int run = 0; opt.Want("display") && run < opt.runs; ++run) {
        const std::vector<double> t = TimeNextPhotos(
            form, dialogs, QFileInfo(corpus.camera.front()).absolutePath(), opt.smoke ? 1 : 10);
        for (std::size_t i = 0; i < t.size(); ++i)
            nextPhoto.Add(QStringLiteral("step %1").arg(i), t[i]);
    }
    // FreeImage's picture of a camera's 12 megapixels handed to the pane's bitmap, as the
    // display's second loader hands it.
    TMethod copyToBitmap;
    for (int run = 0; opt.Want("display") && run < opt.runs; ++run)
        for (int i = 0; i < 5; ++i)
            copyToBitmap.Add(QStringLiteral("4000x3000"), TimeCopyToBitmap(4000, 3000));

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
    // The folder of the large pictures: its first one shown, its neighbours kept.
    const QJsonObject memShown =
        memory ? MemoryOfWalk(QFileInfo(corpus.largeJpeg).absolutePath()) : QJsonObject();
    // The program and its helpers through the camera walk and after it.
    const QJsonObject memWalk =
        memory ? WalkMemory(QFileInfo(corpus.camera.front()).absolutePath()) : QJsonObject();

    // --- the table ---------------------------------------------------------------------
    TTableFigures figures{.runs = opt.runs,
                          .onlySome = !opt.only.isEmpty(),
                          .corpus = corpus,
                          .camera = camera,
                          .small = small,
                          .cameraProfiled = cameraProfiled,
                          .cameraPlain = cameraPlain,
                          .profiledNote = profiledNote,
                          .decoder = decoder,
                          .paneSize = paneSize,
                          .treeSmall = treeSmall,
                          .treeLarge = treeLarge,
                          .cameraWalk = cameraWalk,
                          .treeFloor = treeFloor,
                          .treeFiles = treeFiles,
                          .walks = walks,
                          .display = display,
                          .displays = displays,
                          .copyToBitmap = copyToBitmap,
                          .nextPhoto = nextPhoto,
                          .hangs = hangs,
                          .hangLimit = hangLimit,
                          .memSmall = memSmall,
                          .memLarge = memLarge,
                          .memShown = memShown,
                          .memWalk = memWalk,
                          .dialogs = dialogs};
    AddTable(report, figures);
    AddSourceRows(report, sources, cameraWalk,
                  opt.only.isEmpty() ? QStringLiteral("pending") : QStringLiteral("not run"));
    AddDcRows(report, dcScans, opt.runs,
              opt.only.isEmpty() ? QStringLiteral("pending") : QStringLiteral("not run"));
    if (opt.Want("stalls") && corpus.small.size() >= 6)
        AddStallRows(report, form, dialogs, corpus.small.mid(0, opt.smoke ? 6 : 60), scratch.path(),
                     opt.runs, opt.smoke ? 300 : 3000);
    if (opt.Want("redraws"))
        AddRedrawRows(report, form, dialogs, scratch.path(), opt.smoke ? 8 : 24);
    if (opt.Want("share"))
        AddShareRows(report, form, dialogs, corpus, scratch.path(), opt.runs);
    if (opt.Want("modern"))
        AddModernFormatRows(report, form, dialogs, scratch.path(), opt.runs, opt.smoke);
    // Whole processes under a display of their own: a smoke run takes them only when asked.
    if (opt.only.contains(QStringLiteral("peers")) || (opt.only.isEmpty() && !opt.smoke))
        AddPeerRows(report, corpus, opt.runs, scratch.path());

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
