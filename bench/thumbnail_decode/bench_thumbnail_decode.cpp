// What a 256-pixel thumbnail costs: processor time and growth of the peak resident memory of one
// decode of each file (hostile and real JPEGs and drawings), the peak of eight threads decoding
// files at the per-file limit at once and of four threads on a hostile drawing, for
// ImageUtilities::thumbnail beside the bare Qt image reader asked for the same scaled size
// (which is what the library did before it estimated costs). Each measurement runs in a child
// process of its own.
//
//   bench_thumbnail_decode [runs, default 3]
//       time: best of the runs; memory: the largest growth. Verdicts: one file costs at most
//       about a second of a thread (1.5 s of processor time allowed here) and 128 MiB; eight
//       threads together hold at most the shared 512 MiB (64 MiB allowed for the program's own
//       buffers).
//   bench_thumbnail_decode --decode <library|bare> <threads> <file>...
//       the child: prints "<processor ms> <peak growth KiB> <thumbnails made>"

#include "bench/BenchSupport.h"

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageUtilities.h"

#include <QBuffer>
#include <QFile>
#include <QGuiApplication>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QTemporaryDir>

#include <time.h>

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
    std::printf("%.3f %ld %d\n", cpuMilliseconds() - cpuBefore, peakResidentKiB() - before, made.load());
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
    double ms = 1e300;
    long kib = 0;
    int made = 0;
};

Figures run(const QString &program, const QString &how, int threads, const QStringList &files, int runs)
{
    Figures best;
    for (int r = 0; r < runs; ++r) {
        QProcess child;
        child.start(program, QStringList{QStringLiteral("--decode"), how, QString::number(threads)} + files);
        const QString failure = BenchSupport::toolFailure(child, QStringLiteral("the decoding child"));
        if (!failure.isEmpty())
            fail(failure);
        const QStringList parts = QString::fromUtf8(child.readAllStandardOutput()).trimmed().split(QLatin1Char(' '));
        if (parts.size() != 3)
            fail(QStringLiteral("the decoding child said: %1").arg(parts.join(QLatin1Char(' '))));
        best.ms = std::min(best.ms, parts.at(0).toDouble());
        best.kib = std::max(best.kib, parts.at(1).toLong());
        best.made = parts.at(2).toInt();
    }
    return best;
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
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    const QString program = QCoreApplication::applicationFilePath();
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));

    const QImage small = photoLike(600, 400);
    const QByteArray progressiveSmall = encode(small, true);
    const QByteArray baselineSmall = encode(small, false);
    struct File {
        QString name;
        QByteArray bytes;
        QString suffix = QStringLiteral("jpg");
    };
    std::printf("encoding a 24-megapixel progressive photo...\n");
    std::fflush(stdout);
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
    };
    QStringList paths;
    for (qsizetype i = 0; i < files.size(); ++i) {
        paths.append(dir.filePath(QStringLiteral("%1.%2").arg(i).arg(files.at(i).suffix)));
        QFile out(paths.last());
        if (!out.open(QIODevice::WriteOnly) || out.write(files.at(i).bytes) != files.at(i).bytes.size())
            fail(QStringLiteral("cannot write %1").arg(paths.last()));
    }

    const double mib = 1024.0;
    std::printf("\none thumbnail at a time; best of %d runs\n", runs);
    std::printf("%-44s %9s | %9s %9s %5s | %9s %9s %5s\n", "file", "bytes", "lib ms", "lib MiB", "made", "bare ms",
                "bare MiB", "made");
    bool perFileMet = true;
    for (qsizetype i = 0; i < files.size(); ++i) {
        const Figures ours = run(program, QStringLiteral("library"), 1, {paths.at(i)}, runs);
        const Figures bare = run(program, QStringLiteral("bare"), 1, {paths.at(i)}, runs);
        perFileMet = perFileMet && ours.ms < 1500 && ours.kib < 128 * 1024 + 16 * 1024;
        std::printf("%-44s %9lld | %9.1f %9.1f %5d | %9.1f %9.1f %5d\n", qPrintable(files.at(i).name),
                    qlonglong(files.at(i).bytes.size()), ours.ms, double(ours.kib) / mib, ours.made, bare.ms,
                    double(bare.kib) / mib, bare.made);
        std::fflush(stdout);
    }

    // Sixteen files at the limit, eight threads.
    QStringList atTheLimit;
    for (int i = 0; i < 16; ++i)
        atTheLimit.append(paths.at(2));
    const Figures ours = run(program, QStringLiteral("library"), 8, atTheLimit, runs);
    const Figures bare = run(program, QStringLiteral("bare"), 8, atTheLimit, runs);
    const bool sharedMet = ours.kib < (ImageDecodeBudget::sharedBytes / 1024) + 64 * 1024 && ours.made == 16;
    std::printf("\neight threads, sixteen files at the limit: library %.0f MiB peak (%d made, %.0f ms), bare %.0f MiB peak "
                "(%d made, %.0f ms)\n",
                double(ours.kib) / mib, ours.made, ours.ms, double(bare.kib) / mib, bare.made, bare.ms);
    // Four threads on the hostile drawing (sixteen took 5.1 GiB and 55 s when drawings were read
    // before they were charged); the bare reader reads every one whole.
    const QStringList drawings(8, paths.at(6));
    const Figures oursDrawn = run(program, QStringLiteral("library"), 4, drawings, runs);
    const Figures bareDrawn = run(program, QStringLiteral("bare"), 4, drawings, 1);
    std::printf("four threads, eight hostile drawings: library %.0f MiB peak (%d made, %.0f ms), bare %.0f MiB peak "
                "(%d made, %.0f ms)\n",
                double(oursDrawn.kib) / mib, oursDrawn.made, oursDrawn.ms, double(bareDrawn.kib) / mib, bareDrawn.made,
                bareDrawn.ms);
    std::printf("one file at most about a second and 128 MiB: %s\n", perFileMet ? "met" : "NOT met");
    std::printf("all threads together within the shared 512 MiB: %s\n", sharedMet ? "met" : "NOT met");
    return 0;
}
