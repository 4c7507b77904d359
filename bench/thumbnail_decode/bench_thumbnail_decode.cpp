// What a 256-pixel thumbnail costs: processor and wall time, growth of the peak resident memory
// and the most the shared decode budget was charged, for one decode of each file (hostile and
// real JPEGs and drawings: drawings that embed or name pictures, name a FIFO, nest uses, stroke
// many arcs, fill the whole drawing over and over, stroke wider than the drawing; and ordinary
// ones), and for several threads at once on files at the per-file limit and on hostile drawings.
// The library decodes in worker processes: a child's processor time counts theirs, and its
// memory the larger of its own growth and the largest worker's peak.
// ImageUtilities::thumbnail is measured beside the bare Qt image reader asked for the same scaled
// size (which is what the library did before it estimated costs) for the files where that
// reader ends. Each measurement runs in a child process of its own, killed when it takes longer
// than its case allows (a FIFO holds a reader for good).
//
//   bench_thumbnail_decode [runs, default 3] [name filter]
//       time: best of the runs; memory and charge: the largest. Verdicts: one file costs at most
//       about a second of a thread (1.5 s of processor time allowed here) and 128 MiB; several
//       threads together hold at most the shared 512 MiB (64 MiB allowed for the program's own
//       buffers).
//   bench_thumbnail_decode --write <folder>
//       writes the files there and lists them, to be timed by hand with --decode
//   bench_thumbnail_decode --decode <library|bare> <threads> <file>...
//       the child: prints "<processor ms> <wall ms> <peak growth KiB> <thumbnails made> <charged KiB>"

#include "bench/BenchSupport.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageDecodeWorkers.h"
#include "OrvoCore/ImageUtilities.h"
#include "TestSupport/ArcPaths.h"
#include "TestSupport/PlainPng.h"

#include <QBuffer>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <sys/resource.h>
#include <sys/stat.h>
#include <time.h>
#include <zlib.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <thread>
#include <vector>

using BenchSupport::cpuMilliseconds;
using BenchSupport::fail;
using BenchSupport::peakResidentKiB;

namespace {

bool bareThumbnail(const QString &path)
{
    QImageReader reader(path);
    reader.setAutoTransform(false);
    const QSize stored = reader.size();
    if (stored.isValid() && std::max(stored.width(), stored.height()) > 256) {
        const double k = 256.0 / std::max(stored.width(), stored.height());
        reader.setScaledSize(QSize(std::max(1, qRound(stored.width() * k)), std::max(1, qRound(stored.height() * k))));
    }
    return !reader.read().isNull();
}

int decodeChild(const QString &how, int threads, const QStringList &files)
{
    const long before = peakResidentKiB();
    const double cpuBefore = cpuMilliseconds();
    QElapsedTimer wall;
    wall.start();
    ImageDecodeBudget::shared().resetPeak();
    std::atomic<int> made{0};
    std::atomic<qsizetype> next{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&] {
            for (qsizetype i = next++; i < files.size(); i = next++) {
                const bool ok = how == QLatin1String("bare")
                    ? bareThumbnail(files.at(i))
                    : ImageUtilities::thumbnail(QUrl::fromLocalFile(files.at(i)), 256).has_value();
                made += ok ? 1 : 0;
            }
        });
    }
    for (std::thread &worker : workers)
        worker.join();
    // The library decodes in worker processes: ended and reaped here, their processor time and
    // the largest one's peak memory count as the decode's.
    ImageDecodeWorkers::shared().stop();
    rusage children{};
    ::getrusage(RUSAGE_CHILDREN, &children);
    const double childrenMs = double(children.ru_utime.tv_sec + children.ru_stime.tv_sec) * 1e3
        + double(children.ru_utime.tv_usec + children.ru_stime.tv_usec) / 1e3;
    std::printf("%.3f %lld %ld %d %lld\n", cpuMilliseconds() - cpuBefore + childrenMs, qlonglong(wall.elapsed()),
                std::max(peakResidentKiB() - before, long(children.ru_maxrss)), made.load(),
                qlonglong(ImageDecodeBudget::shared().peak() / 1024));
    return 0;
}

QByteArray encode(const QImage &image, bool progressive)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setQuality(85);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        fail(QStringLiteral("cannot encode a picture"));
    return bytes;
}

// The frame header's size, and every component sampled in full when asked.
QByteArray claim(QByteArray jpeg, int width, int height, bool fullColour)
{
    qsizetype i = 2;
    while (i + 9 < jpeg.size()) {
        const auto marker = static_cast<unsigned char>(jpeg.at(i + 1));
        const int length = (static_cast<unsigned char>(jpeg.at(i + 2)) << 8) | static_cast<unsigned char>(jpeg.at(i + 3));
        if (marker == 0xC0 || marker == 0xC2) {
            jpeg[i + 5] = char(height >> 8);
            jpeg[i + 6] = char(height & 0xFF);
            jpeg[i + 7] = char(width >> 8);
            jpeg[i + 8] = char(width & 0xFF);
            for (int c = 0; fullColour && c < static_cast<unsigned char>(jpeg.at(i + 9)); ++c)
                jpeg[i + 11 + 3 * c] = char(0x11);
            return jpeg;
        }
        i += 2 + length;
    }
    fail(QStringLiteral("no frame header"));
}

// Tables and frame header of a baseline JPEG and a first scan of its first component only.
QByteArray scanPerComponent(const QByteArray &baseline, int width, int height)
{
    QByteArray out = baseline.left(2);
    qsizetype i = 2;
    while (i + 4 <= baseline.size()) {
        const auto marker = static_cast<unsigned char>(baseline.at(i + 1));
        const int length = (static_cast<unsigned char>(baseline.at(i + 2)) << 8) | static_cast<unsigned char>(baseline.at(i + 3));
        if (marker == 0xDA)
            return claim(out, width, height, true) + QByteArray("\xFF\xDA\x00\x08\x01", 5) + baseline.mid(i + 5, 2)
                + QByteArray("\x00\x3F\x00\xFF\xD9", 5);
        out += baseline.mid(i, 2 + length);
        i += 2 + length;
    }
    fail(QStringLiteral("no scan"));
}

// Only the scan headers of a JPEG, their data dropped: a hostile file of a few hundred bytes.
QByteArray withoutScanData(const QByteArray &jpeg)
{
    QByteArray out = jpeg.left(2);
    qsizetype i = 2;
    while (i + 4 <= jpeg.size()) {
        const auto marker = static_cast<unsigned char>(jpeg.at(i + 1));
        if (marker == 0xD9)
            break;
        const int length = (static_cast<unsigned char>(jpeg.at(i + 2)) << 8) | static_cast<unsigned char>(jpeg.at(i + 3));
        out += jpeg.mid(i, 2 + length);
        i += 2 + length;
        if (marker == 0xDA) {
            while (i + 1 < jpeg.size()
                   && !(static_cast<unsigned char>(jpeg.at(i)) == 0xFF && jpeg.at(i + 1) != 0
                        && !(static_cast<unsigned char>(jpeg.at(i + 1)) >= 0xD0 && static_cast<unsigned char>(jpeg.at(i + 1)) <= 0xD7)))
                ++i;
        }
    }
    return out + "\xFF\xD9";
}

QByteArray gzipped(const QByteArray &plain)
{
    QProcess zip;
    zip.start(QStringLiteral("gzip"), {QStringLiteral("-c")});
    zip.write(plain);
    zip.closeWriteChannel();
    const QString failure = BenchSupport::toolFailure(zip, QStringLiteral("gzip"));
    if (!failure.isEmpty())
        fail(failure);
    return zip.readAllStandardOutput();
}

// A drawing of that many small squares.
QByteArray drawing(int elements)
{
    QByteArray svg = "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"1000\" height=\"1000\">";
    svg.reserve(elements * 40);
    for (int i = 1; i < elements; ++i)
        svg += "<rect x=\"" + QByteArray::number(i % 997) + "\" y=\"5\" width=\"1\" height=\"1\"/>";
    return svg + "</svg>";
}

QByteArray svg(const QByteArray &body, int size = 100)
{
    const QByteArray side = QByteArray::number(size);
    return "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"" + side
        + "\" height=\"" + side + "\">" + body + "</svg>";
}

// The bench's pictures are one translucent blue.
QByteArray plainPng(int width, int height)
{
    return TestSupport::plainPng(width, height, qRgba(0x20, 0x40, 0xF0, 0xC8));
}

QByteArray picture(const QByteArray &reference)
{
    return "<image width=\"100\" height=\"100\" xlink:href=\"" + reference + "\"/>";
}

// Groups, each using the one below `uses` times, down to one rectangle.
QByteArray nestedUses(int uses, int levels)
{
    QByteArray body = "<defs><rect id=\"l0\" width=\"1\" height=\"1\" fill=\"red\"/>";
    for (int level = 1; level <= levels; ++level) {
        body += (level == levels ? "</defs><g id=\"l" : "<g id=\"l") + QByteArray::number(level) + "\">";
        body += ("<use xlink:href=\"#l" + QByteArray::number(level - 1) + "\"/>").repeated(uses) + "</g>";
    }
    return svg(body);
}

// Stroked paths of large arcs.
QByteArray arcPaths(int count, int arcs)
{
    return svg(TestSupport::arcPathElements(count, arcs), 1000);
}

// Small polygons of twenty corners, filled and outlined: a map.
QByteArray polygons(int count)
{
    QByteArray body;
    quint32 seed = 3;
    const auto next = [&seed](int range) {
        seed = seed * 1103515245u + 12345u;
        return int((seed >> 8) % quint32(range));
    };
    for (int i = 0; i < count; ++i) {
        const int x = next(1000), y = next(1000), r = 2 + next(12);
        QByteArray points;
        for (int k = 0; k < 20; ++k) {
            points += QByteArray::number(x + r * std::cos(k * 0.314)) + "," + QByteArray::number(y + r * std::sin(k * 0.314)) + " ";
        }
        body += "<polygon points=\"" + points + "\" fill=\"#" + QByteArray::number(0x100000 + next(0xEFFFFF), 16)
            + "\" stroke=\"black\" stroke-width=\"0.5\"/>";
    }
    return svg(body, 1000);
}

QImage photoLike(int width, int height)
{
    QImage image(width, height, QImage::Format_RGB32);
    QPainter painter(&image);
    for (int y = 0; y < height; y += 50)
        for (int x = 0; x < width; x += 50)
            painter.fillRect(x, y, 50, 50, QColor::fromHsv((x / 7 + y / 3) % 360, 90 + (x ^ y) % 160, 120 + (x * y) % 130));
    return image;
}

struct Figures {
    double ms = 1e300;     // processor time
    double wallMs = 1e300;
    long kib = 0;          // peak growth
    int made = 0;
    long chargedKib = 0;   // the most the shared budget held
    bool killed = false;   // still decoding at its time limit
};

// Best of the runs; a run that took more than ten seconds is not repeated, and one still going at
// the limit is killed and counted as taking the limit.
Figures run(const QString &program, const QString &how, int threads, const QStringList &files, int runs,
            int limitSeconds = 300)
{
    Figures best;
    for (int r = 0; r < runs; ++r) {
        QProcess child;
        child.start(program, QStringList{QStringLiteral("--decode"), how, QString::number(threads)} + files);
        if (!child.waitForStarted(-1))
            fail(QStringLiteral("the decoding child did not start: %1").arg(child.errorString()));
        if (!child.waitForFinished(limitSeconds * 1000)) {
            child.kill();
            child.waitForFinished(-1);
            best.killed = true;
            best.ms = best.wallMs = limitSeconds * 1000.0;
            return best;
        }
        if (child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
            fail(QStringLiteral("the decoding child failed: %1").arg(QString::fromLocal8Bit(child.readAllStandardError())));
        const QStringList parts = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
        if (parts.size() != 5)
            fail(QStringLiteral("the decoding child said: %1").arg(parts.join(QLatin1Char(' '))));
        best.ms = std::min(best.ms, parts.at(0).toDouble());
        best.wallMs = std::min(best.wallMs, parts.at(1).toDouble());
        best.kib = std::max(best.kib, parts.at(2).toLong());
        best.made = parts.at(3).toInt();
        best.chargedKib = std::max(best.chargedKib, parts.at(4).toLong());
        if (best.wallMs > 10000)
            break;
    }
    return best;
}

QString shown(const Figures &figures, int limitSeconds)
{
    if (figures.killed)
        return QStringLiteral("still going at %1 s, killed").arg(limitSeconds);
    return QStringLiteral("%1 ms cpu %2 ms wall %3 MiB peak %4 MiB charged %5 made")
        .arg(figures.ms, 0, 'f', 0)
        .arg(figures.wallMs, 0, 'f', 0)
        .arg(double(figures.kib) / 1024, 0, 'f', 1)
        .arg(double(figures.chargedKib) / 1024, 0, 'f', 1)
        .arg(figures.made);
}

} // namespace

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QGuiApplication app(argc, argv);
    if (argc >= 4 && QByteArray(argv[1]) == "--decode") {
        QStringList files;
        for (int i = 4; i < argc; ++i)
            files.append(QString::fromLocal8Bit(argv[i]));
        return decodeChild(QString::fromLocal8Bit(argv[2]), QByteArray(argv[3]).toInt(), files);
    }
    // The files alone, kept in a folder of one's choice to be timed by hand with --decode.
    const bool writeOnly = argc == 3 && QByteArray(argv[1]) == "--write";
    const int runs = argc > 1 && !writeOnly ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    const QString filter = argc > 2 && !writeOnly ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString program = QCoreApplication::applicationFilePath();
    QTemporaryDir temporary;
    const QDir dir(writeOnly ? QString::fromLocal8Bit(argv[2]) : temporary.path());
    if (writeOnly ? !dir.mkpath(QStringLiteral(".")) : !temporary.isValid())
        fail(QStringLiteral("no folder for the files"));
    const auto write = [&dir](const QString &name, const QByteArray &bytes) {
        const QString path = dir.filePath(name);
        QFile out(path);
        if (!out.open(QIODevice::WriteOnly) || out.write(bytes) != bytes.size())
            fail(QStringLiteral("cannot write %1").arg(path));
        return path;
    };

    const QImage small = photoLike(600, 400);
    const QByteArray progressiveSmall = encode(small, true);
    const QByteArray baselineSmall = encode(small, false);
    std::printf("making the files (a 24-megapixel photo among them)...\n");
    std::fflush(stdout);
    // Pictures a drawing names by path, and a FIFO, which holds whoever opens it for reading.
    const QString named = write(QStringLiteral("named.png"), plainPng(4000, 4000));
    const QString fifo = dir.filePath(QStringLiteral("fifo.png"));
    if (::mkfifo(QFile::encodeName(fifo).constData(), 0600) != 0)
        fail(QStringLiteral("cannot make a FIFO"));
    const QByteArray translucent = "<rect width=\"1000\" height=\"1000\" fill=\"blue\" fill-opacity=\"0.5\"/>";
    const QByteArray wide = "<path d=\"M0 0 C1000 0 0 1000 1000 1000\" stroke=\"blue\" stroke-width=\"5000\" fill=\"none\"/>";
    struct File {
        QString name;
        QByteArray bytes;
        QString suffix = QStringLiteral("jpg");
        bool bare = true;      // the bare reader is measured too
        int limitSeconds = 300;
    };
    const QList<File> files{
        {QStringLiteral("progressive, 64 MP in full colour (hostile)"), withoutScanData(claim(progressiveSmall, 8000, 8000, true))},
        {QStringLiteral("a scan per component, 64 MP (hostile)"), scanPerComponent(baselineSmall, 8000, 8000)},
        {QStringLiteral("progressive, 40 MP subsampled (the limit)"), withoutScanData(claim(progressiveSmall, 8000, 5000, false))},
        {QStringLiteral("baseline, one scan, 64 MP"), claim(baselineSmall, 8000, 8000, true)},
        {QStringLiteral("progressive photo, 24 MP"), encode(photoLike(6000, 4000), true)},
        {QStringLiteral("baseline photo, 24 MP"), encode(photoLike(6000, 4000), false)},
        // 93 KB that inflate to 32 MB: the SVG reader holds every element as a tree.
        {QStringLiteral("drawing, 800,000 elements (hostile)"), gzipped(drawing(800000)), QStringLiteral("svgz")},
        {QStringLiteral("drawing, 50,000 elements (the limit)"), drawing(50000), QStringLiteral("svg")},
        // The SVG reader decodes pictures itself, and follows paths.
        {QStringLiteral("drawing embedding a 5600 x 5600 PNG (hostile)"),
         svg(picture("data:image/png;base64," + plainPng(5600, 5600).toBase64())), QStringLiteral("svg"), false},
        {QStringLiteral("drawing naming a 4000 x 4000 PNG 40 times (hostile)"),
         svg(picture(QFile::encodeName(named)).repeated(40)), QStringLiteral("svg"), false},
        {QStringLiteral("drawing naming a FIFO (hostile)"), svg(picture(QFile::encodeName(fifo))), QStringLiteral("svg"),
         false, 20},
        // 27 million rectangles in 26 KB, and a billion.
        {QStringLiteral("drawing, 300 uses at three levels (hostile)"), nestedUses(300, 3), QStringLiteral("svg"), false},
        {QStringLiteral("drawing, 1000 uses at three levels (hostile)"), nestedUses(1000, 3), QStringLiteral("svg"), false, 150},
        {QStringLiteral("drawing, 49,990 paths of 4 stroked arcs (hostile)"), arcPaths(49990, 4), QStringLiteral("svg"), false},
        {QStringLiteral("drawing, 10,000 translucent squares (hostile)"), svg(translucent.repeated(10000), 1000),
         QStringLiteral("svg"), false},
        {QStringLiteral("drawing, 5,000 curves 5x wider (hostile)"), svg(wide.repeated(5000), 1000), QStringLiteral("svg"), false},
        {QStringLiteral("drawing, 2,000 paths of 10 stroked arcs"), arcPaths(2000, 10), QStringLiteral("svg"), false},
        {QStringLiteral("drawing, 200 translucent squares"), svg(translucent.repeated(200), 1000), QStringLiteral("svg"), false},
        {QStringLiteral("drawing, a map of 20,000 polygons"), polygons(20000), QStringLiteral("svg"), false},
    };
    QStringList paths;
    for (qsizetype i = 0; i < files.size(); ++i)
        paths.append(write(QStringLiteral("%1.%2").arg(i).arg(files.at(i).suffix), files.at(i).bytes));
    if (writeOnly) {
        for (qsizetype i = 0; i < files.size(); ++i)
            std::printf("%s\t%s\n", qPrintable(paths.at(i)), qPrintable(files.at(i).name));
        return 0;
    }
    const auto pathOf = [&](const QString &name) {
        for (qsizetype i = 0; i < files.size(); ++i) {
            if (files.at(i).name.startsWith(name))
                return paths.at(i);
        }
        fail(QStringLiteral("no file %1").arg(name));
    };

    std::printf("\none thumbnail at a time; best of %d runs\n", runs);
    bool perFileMet = true;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const File &file = files.at(i);
        if (!filter.isEmpty() && !file.name.contains(filter))
            continue;
        const Figures ours = run(program, QStringLiteral("library"), 1, {paths.at(i)}, runs, file.limitSeconds);
        perFileMet = perFileMet && !ours.killed && ours.ms < 1500 && ours.kib < 128 * 1024 + 16 * 1024;
        std::printf("%-52s %9lld bytes\n    library: %s\n", qPrintable(file.name), qlonglong(file.bytes.size()),
                    qPrintable(shown(ours, file.limitSeconds)));
        if (file.bare) {
            const Figures bare = run(program, QStringLiteral("bare"), 1, {paths.at(i)}, runs, file.limitSeconds);
            std::printf("    bare:    %s\n", qPrintable(shown(bare, file.limitSeconds)));
        }
        std::fflush(stdout);
    }

    struct Together {
        QString name;
        int threads;
        QStringList files;
        bool bare;
        int limitSeconds = 300;
    };
    const QList<Together> together{
        {QStringLiteral("eight threads, sixteen files at the limit"), 8,
         QStringList(16, pathOf(QStringLiteral("progressive, 40 MP"))), true},
        // Sixteen took 5.1 GiB and 55 s when drawings were read before they were charged.
        {QStringLiteral("four threads, eight drawings of 800,000 elements"), 4,
         QStringList(8, pathOf(QStringLiteral("drawing, 800,000"))), true},
        // 88 s a thread before uses were counted.
        {QStringLiteral("four threads, four drawings of 300 uses at three levels"), 4,
         QStringList(4, pathOf(QStringLiteral("drawing, 300 uses"))), false},
        // 168 s and 2,463 MiB while the budget showed 480 MiB before paths were charged as kept.
        {QStringLiteral("sixteen threads, sixteen drawings of 49,990 arc paths"), 16,
         QStringList(16, pathOf(QStringLiteral("drawing, 49,990"))), false},
        {QStringLiteral("sixteen threads, sixteen drawings of 2,000 arc paths"), 16,
         QStringList(16, pathOf(QStringLiteral("drawing, 2,000"))), false},
    };
    bool sharedMet = true;
    std::printf("\nseveral threads at once\n");
    for (const Together &group : together) {
        if (!filter.isEmpty() && !group.name.contains(filter))
            continue;
        const Figures ours = run(program, QStringLiteral("library"), group.threads, group.files, runs, group.limitSeconds);
        sharedMet = sharedMet && !ours.killed && ours.kib < (ImageDecodeBudget::sharedBytes / 1024) + 64 * 1024;
        std::printf("%s\n    library: %s\n", qPrintable(group.name), qPrintable(shown(ours, group.limitSeconds)));
        if (group.bare) {
            const Figures bare = run(program, QStringLiteral("bare"), group.threads, group.files, 1, group.limitSeconds);
            std::printf("    bare:    %s\n", qPrintable(shown(bare, group.limitSeconds)));
        }
        std::fflush(stdout);
    }
    std::printf("\none file at most about a second and 128 MiB: %s\n", perFileMet ? "met" : "NOT met");
    std::printf("all threads together within the shared 512 MiB: %s\n", sharedMet ? "met" : "NOT met");
    std::printf("(processor time is of the whole child, all its threads; the machine may be busy with other work)\n");
    return 0;
}
