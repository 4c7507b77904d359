#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageDecodeJob.h"
#include "OrvoCore/ImageDecodeWorkers.h"
#include "OrvoCore/ImageUtilities.h"
#include "OrvoCore/OrvoXmlText.h"
#include "OrvoCore/VectorDocument.h"
#include "TestSupport/ArcPaths.h"
#include "TestSupport/PlainPng.h"
#include "TestSupport/ProcessUsage.h"

#include <QBuffer>
#include <QDeadlineTimer>
#include <QFile>
#include <QImageReader>
#include <QImageWriter>
#include <QPainter>
#include <QProcess>
#include <QScopeGuard>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <latch>
#include <memory>
#include <thread>
#include <vector>

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
#include <exiv2/exiv2.hpp>
#pragma GCC diagnostic pop

using namespace ImageUtilities;

namespace {

using TestSupport::plainPng;

// Left half red, right half blue: after a quarter turn clockwise the top is red.
QImage halves(int w, int h)
{
    QImage image(w, h, QImage::Format_RGB32);
    QPainter p(&image);
    p.fillRect(0, 0, w / 2, h, Qt::red);
    p.fillRect(w / 2, 0, w - w / 2, h, Qt::blue);
    return image;
}

QByteArray encoded(const QImage &image, const char *format)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setQuality(90);
    if (!writer.write(image))
        qFatal("cannot encode fixture");
    return bytes;
}

bool isReddish(QRgb c) { return qRed(c) > 180 && qBlue(c) < 80; }
bool isBluish(QRgb c) { return qBlue(c) > 180 && qRed(c) < 80; }

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        qFatal("cannot write fixture");
}

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void setOrientation(const QString &path, uint16_t orientation)
{
    auto image = Exiv2::ImageFactory::open(QFile::encodeName(path).toStdString());
    image->readMetadata();
    image->exifData()["Exif.Image.Orientation"] = orientation;
    image->writeMetadata();
}
#pragma GCC diagnostic pop

// A minimal DNG-like TIFF: IFD0 says 400 x 200, orientation 6; IFD1 holds a JPEG preview. With
// longTag, IFD0 also has a tag of that many 32-bit numbers.
QByteArray rawFile(const QByteArray &previewJpeg, quint32 longTag = 0)
{
    QByteArray out;
    auto u16 = [&](quint16 v) { char b[2]; qToLittleEndian(v, b); out.append(b, 2); };
    auto u32 = [&](quint32 v) { char b[4]; qToLittleEndian(v, b); out.append(b, 4); };
    auto entry = [&](quint16 tag, quint16 type, quint32 count, quint32 value) {
        u16(tag); u16(type); u32(count);
        if (type == 3 && count == 1) { u16(quint16(value)); u16(0); } else { u32(value); }
    };
    const quint32 ifd0 = 8, ifd0Entries = longTag ? 6 : 5, ifd0Size = 2 + ifd0Entries * 12 + 4;
    const quint32 ifd1 = ifd0 + ifd0Size, ifd1Entries = 3, ifd1Size = 2 + ifd1Entries * 12 + 4;
    const quint32 jpegOffset = ifd1 + ifd1Size;
    out.append("II", 2); u16(42); u32(ifd0);
    u16(ifd0Entries);
    entry(0x0100, 4, 1, 400);
    entry(0x0101, 4, 1, 200);
    entry(0x0112, 3, 1, 6);
    entry(0x0115, 3, 1, 3);
    if (longTag)
        entry(0x0131, 4, longTag, jpegOffset + quint32(previewJpeg.size()));
    entry(0xC612, 1, 4, 0x00000401); // DNGVersion 1.4.0.0
    u32(ifd1);
    u16(ifd1Entries);
    entry(0x0103, 3, 1, 6);
    entry(0x0201, 4, 1, jpegOffset);
    entry(0x0202, 4, 1, quint32(previewJpeg.size()));
    u32(0);
    out.append(previewJpeg);
    out.append(QByteArray(qsizetype(longTag) * 4, '\x01'));
    return out;
}

// A JPEG whose frame header claims another size: the few bytes of a hostile file.
QByteArray withClaimedSize(QByteArray jpeg, int width, int height)
{
    qsizetype i = 2;
    while (i + 9 < jpeg.size()) {
        const auto marker = static_cast<unsigned char>(jpeg.at(i + 1));
        const int length = (static_cast<unsigned char>(jpeg.at(i + 2)) << 8) | static_cast<unsigned char>(jpeg.at(i + 3));
        if (marker == 0xC0 || marker == 0xC2) {
            const auto put = [&](qsizetype at, int v) { jpeg[at] = char(v >> 8); jpeg[at + 1] = char(v & 0xFF); };
            put(i + 5, height);
            put(i + 7, width);
            return jpeg;
        }
        i += 2 + length;
    }
    qFatal("no frame header in fixture");
}

// The same JPEG with every component sampled in full (no chroma subsampling): three times the
// luma's coefficients in all.
QByteArray inFullColour(QByteArray jpeg)
{
    qsizetype i = 2;
    while (i + 9 < jpeg.size()) {
        const auto marker = static_cast<unsigned char>(jpeg.at(i + 1));
        const int length = (static_cast<unsigned char>(jpeg.at(i + 2)) << 8) | static_cast<unsigned char>(jpeg.at(i + 3));
        if (marker == 0xC0 || marker == 0xC2) {
            const int components = static_cast<unsigned char>(jpeg.at(i + 9));
            for (int c = 0; c < components; ++c)
                jpeg[i + 11 + 3 * c] = char(0x11);
            return jpeg;
        }
        i += 2 + length;
    }
    qFatal("no frame header in fixture");
}

// A baseline JPEG's tables and frame header, claiming the given size in full colour, and then a
// first scan that holds only its first component: libjpeg gathers such a picture whole before
// it can show any of it, as it does a progressive one. A few hundred bytes.
QByteArray scanPerComponent(const QByteArray &baseline, int width, int height)
{
    QByteArray out = baseline.left(2);
    qsizetype i = 2;
    while (i + 4 <= baseline.size()) {
        const auto marker = static_cast<unsigned char>(baseline.at(i + 1));
        const int length = (static_cast<unsigned char>(baseline.at(i + 2)) << 8) | static_cast<unsigned char>(baseline.at(i + 3));
        if (marker == 0xDA) {
            const QByteArray first = baseline.mid(i + 5, 2); // component 1 and its tables
            return inFullColour(withClaimedSize(out, width, height)) + QByteArray("\xFF\xDA\x00\x08\x01", 5) + first
                + QByteArray("\x00\x3F\x00\xFF\xD9", 5);
        }
        out += baseline.mid(i, 2 + length);
        i += 2 + length;
    }
    qFatal("no scan in fixture");
}

// A GIF of one 4 × 4 frame (or frameHeight rows) on a logical screen of the given size, a
// few dozen bytes: Qt's reader states the frame's size and decodes onto the whole screen.
QByteArray gifOnScreen(int screenWidth, int screenHeight, int frameHeight = 4)
{
    QByteArray gif("GIF89a");
    const auto word = [&gif](int v) {
        gif.append(char(v & 0xFF));
        gif.append(char(v >> 8));
    };
    word(screenWidth);
    word(screenHeight);
    gif.append("\x80\x00\x00" "\x00\x00\x00\xFF\xFF\xFF", 9); // two colours
    gif.append('\x2C');
    word(0);
    word(0);
    word(4);
    word(frameHeight);
    gif.append('\x00');
    gif.append("\x02\x02\x44\x01\x00" "\x3B", 6);
    return gif;
}

// A 24-bit bitmap stored top down, which its header says with a negative height: Qt's reader
// states that height as it stands, no size at all, and decodes the picture.
QByteArray topDownBitmap(int width, int height)
{
    QByteArray bmp("BM");
    const auto u32 = [&bmp](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bmp.append(char((v >> (8 * i)) & 0xFF));
    };
    const quint32 rowBytes = quint32((width * 3 + 3) / 4 * 4);
    u32(14 + 40 + rowBytes * quint32(height));
    u32(0);
    u32(14 + 40);
    u32(40);
    u32(quint32(width));
    u32(quint32(-height));
    u32(1 | (24 << 16)); // one plane, 24 bits
    u32(0);
    u32(rowBytes * quint32(height));
    u32(2835);
    u32(2835);
    u32(0);
    u32(0);
    bmp.append(QByteArray(qsizetype(rowBytes) * height, '\x7F'));
    return bmp;
}

QByteArray gzipped(const QByteArray &plain)
{
    QProcess zip;
    zip.start(QStringLiteral("gzip"), {QStringLiteral("-c")});
    zip.write(plain);
    zip.closeWriteChannel();
    if (!zip.waitForFinished(60000) || zip.exitCode() != 0)
        qFatal("gzip failed");
    return zip.readAllStandardOutput();
}

// Counts what Qt's SVG reader says once it has read a drawing through that names the paint
// server "#parsed", which no drawing here defines: how many drawings it read whole. From any
// thread.
class DrawingsRead {
public:
    // The element that tells.
    static QByteArray probe() { return "<rect width=\"1\" height=\"1\" fill=\"url(#parsed)\"/>"; }

    DrawingsRead()
    {
        s_count = 0;
        s_previous = qInstallMessageHandler(&DrawingsRead::handle);
    }
    ~DrawingsRead() { qInstallMessageHandler(s_previous); }
    int count() const { return s_count.load(); }

private:
    static void handle(QtMsgType type, const QMessageLogContext &context, const QString &message)
    {
        if (message.contains(QLatin1StringView("#parsed")))
            ++s_count;
        else if (s_previous)
            s_previous(type, context, message);
    }
    static inline std::atomic<int> s_count{0};
    static inline QtMessageHandler s_previous = nullptr;
};

QByteArray progressive(const QImage &image)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, "jpeg");
    writer.setProgressiveScanWrite(true);
    if (!writer.write(image))
        qFatal("cannot encode fixture");
    return bytes;
}

// A drawing of the given size (100 square unless told) with the namespace of references.
QByteArray svgDrawing(const QByteArray &body, int size = 100, const QByteArray &prologue = {})
{
    const QByteArray side = QByteArray::number(size);
    return prologue + "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\""
        + side + "\" height=\"" + side + "\">" + body + "</svg>\n";
}

// A picture over the whole of a 100-square drawing, by reference.
QByteArray imageElement(const QByteArray &reference, const QByteArray &element = "image")
{
    return "<" + element + " x=\"0\" y=\"0\" width=\"100\" height=\"100\" xlink:href=\"" + reference + "\"/>";
}

QByteArray embedded(const QByteArray &picture, const char *type = "image/png")
{
    return QByteArray("data:") + type + ";base64," + picture.toBase64();
}

// Uses of the rectangle "r": levels groups, each using the one below `uses` times.
QByteArray nestedUses(int uses, int levels)
{
    QByteArray body = "<defs><rect id=\"l0\" width=\"1\" height=\"1\" fill=\"red\"/>";
    for (int level = 1; level <= levels; ++level) {
        body += (level == levels ? "</defs><g id=\"l" : "<g id=\"l") + QByteArray::number(level) + "\">";
        const QByteArray use = "<use xlink:href=\"#l" + QByteArray::number(level - 1) + "\"/>";
        body += use.repeated(uses) + "</g>";
    }
    return body;
}

// count points spread over a drawing of 1000 square, as "x,y x,y ...": a shape through them
// crosses itself over and over.
QByteArray scatteredPoints(int count)
{
    QByteArray points;
    quint32 seed = 11;
    for (int i = 0; i < count * 2; ++i) {
        seed = seed * 1103515245u + 12345u;
        points += QByteArray::number((seed >> 8) % 1000u) + (i % 2 ? " " : ",");
    }
    return points;
}

// Paths of large arcs, stroked.
QByteArray arcPaths(int count, int arcs)
{
    return TestSupport::arcPathElements(count, arcs);
}


// An icon file of one entry whose directory states the given size (0 stands for 256) and which
// holds the entry's bytes: a PNG, or a bitmap with its own header.
QByteArray iconHolding(const QByteArray &entry, int statedWidth, int statedHeight)
{
    QByteArray ico("\x00\x00\x01\x00\x01\x00", 6);
    const auto u16 = [&ico](quint16 v) { ico.append(char(v & 0xFF)); ico.append(char(v >> 8)); };
    const auto u32 = [&u16](quint32 v) { u16(quint16(v & 0xFFFF)); u16(quint16(v >> 16)); };
    ico.append(char(statedWidth & 0xFF));
    ico.append(char(statedHeight & 0xFF));
    ico.append("\x00\x00", 2);
    u16(1);
    u16(32);
    u32(quint32(entry.size()));
    u32(22);
    return ico + entry;
}

// The bitmap of an icon entry: its header claims width × height (the height given twice, for
// the mask), followed by only a few rows of pixels.
QByteArray iconBitmap(int width, int height)
{
    QByteArray bmp;
    const auto u32 = [&bmp](quint32 v) {
        for (int i = 0; i < 4; ++i)
            bmp.append(char((v >> (8 * i)) & 0xFF));
    };
    u32(40);
    u32(quint32(width));
    u32(quint32(height * 2));
    u32(1 | (32 << 16));
    for (int i = 0; i < 6; ++i)
        u32(0);
    bmp.append(QByteArray(qsizetype(width) * 4 * 4, '\x40'));
    return bmp;
}

// The same progressive JPEG with `extra` more scans of its first component's first AC band
// before its end: a few bytes each, every one a pass over all the picture's blocks.
QByteArray withExtraScans(const QByteArray &progressiveJpeg, int extra)
{
    qsizetype i = 2;
    while (i + 4 <= progressiveJpeg.size()) {
        const auto marker = static_cast<unsigned char>(progressiveJpeg.at(i + 1));
        const int length = (static_cast<unsigned char>(progressiveJpeg.at(i + 2)) << 8)
            | static_cast<unsigned char>(progressiveJpeg.at(i + 3));
        if (marker == 0xDA) {
            // The first scan is the DC scan; its header names the first component's tables.
            const QByteArray component = progressiveJpeg.mid(i + 5, 2);
            const QByteArray scan = QByteArray("\xFF\xDA\x00\x08\x01", 5) + component + QByteArray("\x01\x05\x02", 3);
            const qsizetype end = progressiveJpeg.lastIndexOf("\xFF\xD9");
            return progressiveJpeg.left(end) + scan.repeated(extra) + progressiveJpeg.mid(end);
        }
        i += 2 + length;
    }
    qFatal("no scan in fixture");
}

// A chain of gradients, each taking its stops from the one before, the last filling the drawing.
QByteArray gradientChain(int count)
{
    QByteArray body = "<defs><linearGradient id=\"g0\"><stop offset=\"0\" stop-color=\"red\"/>"
                      "<stop offset=\"1\" stop-color=\"blue\"/></linearGradient>";
    for (int i = 1; i < count; ++i)
        body += "<linearGradient id=\"g" + QByteArray::number(i) + "\" xlink:href=\"#g" + QByteArray::number(i - 1) + "\"/>";
    return body + "</defs><rect width=\"100\" height=\"100\" fill=\"url(#g" + QByteArray::number(count - 1) + ")\"/>";
}

// `paths` stroked paths of `points` straight segments each, every point within `span` of the
// drawing's corner.
QByteArray linePaths(int paths, int points, int span = 1000)
{
    QByteArray body;
    quint32 seed = 5;
    const auto next = [&seed, span] {
        seed = seed * 1103515245u + 12345u;
        return QByteArray::number((seed >> 8) % quint32(span));
    };
    for (int p = 0; p < paths; ++p) {
        QByteArray d = "M" + next() + " " + next();
        for (int i = 1; i < points; ++i)
            d += " L" + next() + " " + next();
        body += "<path d=\"" + d + "\" stroke=\"blue\" fill=\"none\"/>";
    }
    return body;
}

// What making thumbnails on several threads at once took: how many were made, the processor
// time of this process and its children (a decode may run in either), and the most their
// memory grew. The threads are started before the measurement begins, so that what starting a
// thread costs (more under the sanitizers) is not counted as a decode's.
struct Measured {
    int made = 0;
    qint64 processorMs = 0;
    qint64 growth = 0;
    qint64 ownGrowth = 0;    // of this process alone
    qint64 childrenPeak = 0; // of the worker processes together
};
Measured makeThumbnails(int threads, const std::function<bool()> &make)
{
    std::latch go(1);
    std::atomic<int> made{0};
    std::vector<std::thread> workers;
    for (int i = 0; i < threads; ++i) {
        workers.emplace_back([&] {
            go.wait();
            made += make() ? 1 : 0;
        });
    }
    Measured measured;
    TestSupport::MemorySampler memory;
    const qint64 before = TestSupport::processorMsWithChildren();
    go.count_down();
    for (std::thread &worker : workers)
        worker.join();
    measured.processorMs = TestSupport::processorMsWithChildren() - before;
    measured.growth = memory.peakGrowth();
    measured.ownGrowth = memory.ownPeakGrowth();
    measured.childrenPeak = memory.childrenPeak();
    measured.made = made;
    return measured;
}

} // namespace

class PhotoImagesTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QUrl url(const QString &name) const { return QUrl::fromLocalFile(path(name)); }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        writeFile(path("upright.jpg"), encoded(halves(400, 200), "jpeg"));
        writeFile(path("turned.jpg"), encoded(halves(400, 200), "jpeg"));
        setOrientation(path("turned.jpg"), 6);
        writeFile(path("plain.png"), encoded(halves(50, 25), "png"));
        writeFile(path("notes.txt"), "just some words\n");
        writeFile(path("camera.dng"), rawFile(encoded(halves(160, 80), "jpeg")));
        writeFile(path("misnamed.jpg"), "this is not a picture");
    }

    void contentTypes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("type");
        QTest::addColumn<bool>("image");
        QTest::addColumn<bool>("raw");
        QTest::newRow("jpeg") << "upright.jpg" << "image/jpeg" << true << false;
        QTest::newRow("png") << "plain.png" << "image/png" << true << false;
        QTest::newRow("text") << "notes.txt" << "text/plain" << false << false;
        QTest::newRow("dng") << "camera.dng" << "image/x-adobe-dng" << true << true;
        // Unreadable (here: absent), so only the extension speaks.
        QTest::newRow("cr2 not readable") << "absent.CR2" << "image/x-canon-cr2" << true << true;
        QTest::newRow("no type at all") << "absent" << QString() << false << false;
    }

    void contentTypes()
    {
        QFETCH(QString, name);
        QFETCH(QString, type);
        const auto found = fileContentType(url(name));
        QCOMPARE(found ? found->name() : QString(), type);
        QTEST(isImage(url(name)), "image");
        QTEST(isRawImage(url(name)), "raw");
    }

    void orientationIsHonoured()
    {
        // Stored 400 x 200 with orientation 6.
        QCOMPARE(*imagePixelSize(url("turned.jpg")), QSizeF(400, 200));
        const QImage full = *fullImage(url("turned.jpg"));
        QCOMPARE(full.size(), QSize(400, 200));
        const QImage thumb = *thumbnail(url("turned.jpg"));
        QCOMPARE(thumb.size(), QSize(200, 400));
        QVERIFY(isReddish(thumb.pixel(100, 20)));
        QVERIFY(isBluish(thumb.pixel(100, 380)));
        QCOMPARE(thumb.size(), thumbnailImage(url("turned.jpg"))->deviceIndependentSize().toSize());

        QFile file(path("turned.jpg"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QCOMPARE(orientedImage(bytes)->size(), QSize(200, 400));
        QCOMPARE(thumbnail(bytes, 100)->size(), QSize(50, 100));
        QCOMPARE(orientedImage(encoded(halves(400, 200), "jpeg"))->size(), QSize(400, 200));
        QCOMPARE(imageContentType(bytes)->name(), QStringLiteral("image/jpeg"));
        QVERIFY(!isRawImage(bytes));
    }

    void thumbnailSizes_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("max");
        QTest::addColumn<QSize>("size");
        QTest::newRow("jpeg down") << "upright.jpg" << 100 << QSize(100, 50);
        QTest::newRow("jpeg never enlarged") << "upright.jpg" << 1000 << QSize(400, 200);
        QTest::newRow("png down") << "plain.png" << 10 << QSize(10, 5);
        QTest::newRow("raw preview, turned") << "camera.dng" << 40 << QSize(20, 40);
        QTest::newRow("raw preview full") << "camera.dng" << 0 << QSize(80, 160);
    }

    void thumbnailSizes()
    {
        QFETCH(QString, name);
        QFETCH(int, max);
        const auto image = max > 0 ? thumbnail(url(name), max) : thumbnail(url(name));
        QVERIFY(image);
        QTEST(image->size(), "size");
    }

    void rawFiles()
    {
        QCOMPARE(*imagePixelSize(url("camera.dng")), QSizeF(400, 200));
        const QImage thumb = *thumbnail(url("camera.dng"));
        QVERIFY(isReddish(thumb.pixel(40, 10)));
        QCOMPARE(fullImage(url("camera.dng"))->size(), QSize(160, 80));
    }

    void notImages_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("text") << "notes.txt";
        QTest::newRow("misnamed") << "misnamed.jpg";
        QTest::newRow("absent") << "absent.jpg";
    }

    void notImages()
    {
        QFETCH(QString, name);
        QVERIFY(!thumbnail(url(name)));
        QVERIFY(!thumbnail(url(name), 64));
        QVERIFY(!fullImage(url(name)));
        QVERIFY(!thumbnailImage(url(name)));
        QVERIFY(!imagePixelSize(url(name)));
        QVERIFY(!loadImage(url(name)));
        QFile file(path(name));
        const QByteArray bytes = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        QVERIFY(!thumbnail(bytes));
        QVERIFY(!imageContentType(bytes));
        QVERIFY(!orientedImage(bytes));
        QVERIFY(!isRawImage(bytes));
    }

    // Malformed EXIF (a truncated APP1 segment) must neither crash nor stop the picture loading.
    void malformedExif()
    {
        QByteArray jpeg = encoded(halves(64, 32), "jpeg");
        // Five IFD entries announced, the segment ends after half of the first.
        const QByteArray app1("\xFF\xE1\x00\x14" "Exif\x00\x00" "MM\x00\x2A\x00\x00\x00\x08\x00\x05\x01\x12", 22);
        jpeg.insert(2, app1);
        const auto image = orientedImage(jpeg);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(64, 32));
        QVERIFY(!thumbnail(QByteArray("II*\x00\x08\x00\x00\x00\xFF\xFF", 10)));
    }

    // A thumbnail of a large JPEG is decoded at reduced size: it fits where the full picture does not.
    void largeImagesDecodeSmall()
    {
        writeFile(path("large.jpg"), encoded(halves(4000, 3000), "jpeg"));
        // Decoded in this process, where the reader's allocation limit holds.
        ImageDecodeJob job;
        job.path = path("large.jpg");
        job.maxPixelSize = 256;
        const auto anyCharge = [](qint64) { return true; };
        const int previous = QImageReader::allocationLimit();
        QImageReader::setAllocationLimit(16); // MB: the full picture needs 46
        const auto thumb = decodeHere(job, anyCharge).image;
        job.kind = ImageDecodeJob::Kind::Full;
        const auto full = decodeHere(job, anyCharge).image;
        QImageReader::setAllocationLimit(previous);
        QVERIFY(thumb);
        QCOMPARE(thumb->size(), QSize(256, 192));
        QVERIFY(!full);
        QVERIFY(!thumbnail(url("upright.jpg"), -5));
    }

    // The start of a damaged HEIF photo: an ISO media box that Exiv2's video reader never gets
    // through. It is not a camera-raw file, so it is no picture, whatever its name says.
    void damagedMediaIsNoPicture_data()
    {
        QTest::addColumn<QString>("name");
        QTest::newRow("heif") << "damaged.heic";
        QTest::newRow("raw name") << "damaged.cr2";
        QTest::newRow("no name") << "damaged";
    }
    void damagedMediaIsNoPicture()
    {
        QFETCH(QString, name);
        // Its file-type box claims 4 GiB.
        QByteArray box("\xFF\xFF\xFF\xFF" "ftyp" "mif1" "\x00\x00\x00\x00" "mif1" "heic", 24);
        box.append(QByteArray(80 - box.size(), '\0'));
        writeFile(path(name), box);
        // A reader that never gets through the box would hold this function until ctest's own
        // time-out, which names no function: the reads run on a thread of their own, and a
        // generous watchdog fails here, by name, when they do not end.
        struct Outcome {
            bool thumbnail, full, size, bytes, raw;
        };
        auto reading = std::make_shared<std::promise<Outcome>>();
        std::future<Outcome> done = reading->get_future();
        std::thread([reading, file = url(name), box] {
            reading->set_value({thumbnail(file, 256).has_value(), fullImage(file).has_value(),
                                imagePixelSize(file).has_value(), thumbnail(box).has_value(), isRawImage(box)});
        }).detach();
        if (done.wait_for(std::chrono::seconds(60)) != std::future_status::ready)
            qFatal("damagedMediaIsNoPicture(%s): the reads did not end within 60 s", qPrintable(name));
        const Outcome outcome = done.get();
        QVERIFY(!outcome.thumbnail);
        QVERIFY(!outcome.full);
        QVERIFY(!outcome.size);
        QVERIFY(!outcome.bytes);
        QVERIFY(!outcome.raw);
    }

    // Headers claiming more pixels than any camera makes are refused before the decoder sizes its
    // buffers from them; real pictures of the same kinds still decode.
    void pixelBudget_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("maxPixelSize");
        QTest::addColumn<QSize>("size");
        const QImage picture = halves(600, 400);
        QTest::newRow("progressive thumbnail, 24000 square")
            << withClaimedSize(progressive(picture), 24000, 24000) << 256 << QSize();
        QTest::newRow("progressive thumbnail, 9000 x 8000")
            << withClaimedSize(progressive(picture), 9000, 8000) << 256 << QSize();
        QTest::newRow("baseline thumbnail, 20000 x 12000")
            << withClaimedSize(encoded(picture, "jpeg"), 20000, 12000) << 256 << QSize();
        QTest::newRow("baseline full, 20000 x 12000")
            << withClaimedSize(encoded(picture, "jpeg"), 20000, 12000) << 0 << QSize();
        // A few hundred bytes that claim 64 megapixels in full colour: 384 MB of coefficients and
        // seconds of a thread before anything is shown.
        QTest::newRow("progressive thumbnail, 64 MP in full colour")
            << inFullColour(withClaimedSize(progressive(picture), 8000, 8000)) << 256 << QSize();
        QTest::newRow("baseline thumbnail, a scan per component, 64 MP")
            << scanPerComponent(encoded(picture, "jpeg"), 8000, 8000) << 256 << QSize();
        // What real photos cost: decoded.
        QTest::newRow("progressive thumbnail, 24 MP subsampled")
            << withClaimedSize(progressive(picture), 6000, 4000) << 256 << QSize(256, 171);
        QTest::newRow("baseline thumbnail, one scan, 64 MP")
            << inFullColour(withClaimedSize(encoded(picture, "jpeg"), 8000, 8000)) << 256 << QSize(256, 256);
        QTest::newRow("progressive thumbnail, real") << progressive(picture) << 256 << QSize(256, 171);
        QTest::newRow("progressive full, real") << progressive(picture) << 0 << QSize(600, 400);
    }
    void pixelBudget()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, maxPixelSize);
        QFETCH(QSize, size);
        const std::optional<int> length = maxPixelSize > 0 ? std::optional<int>(maxPixelSize) : std::nullopt;
        writeFile(path("claimed.jpg"), bytes);
        const auto fromFile = thumbnail(url("claimed.jpg"), length);
        const auto fromBytes = thumbnail(bytes, length);
        QCOMPARE(fromFile ? fromFile->size() : QSize(), size);
        QCOMPARE(fromBytes ? fromBytes->size() : QSize(), size);
    }

    // A drawing is an XML document: one whose text the stream reader would pay for with the
    // square of its size is no picture, compressed or not, nor one that would take the SVG
    // reader seconds and hundreds of megabytes (the reader holds the whole document as a tree);
    // those are refused before the reader reads them. Ordinary drawings are drawn at the size
    // asked for, however large their canvas, also with the entities a drawing program writes
    // for namespace names.
    void drawings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // of a 256-pixel thumbnail; invalid: none
        QTest::addColumn<bool>("readable"); // its size and full picture can be had
        const auto svg = [](const QByteArray &prologue, const QByteArray &body, const char *size = "100") {
            return prologue + "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" + size + "\" height=\"" + size + "\">"
                + body + "</svg>\n";
        };
        // What is refused is never read by the SVG reader (the probe would tell).
        const auto refused = [&svg](const QByteArray &prologue, const QByteArray &body) {
            return svg(prologue, body + DrawingsRead::probe());
        };
        const auto &gzip = gzipped;
        QByteArray attributes = "<rect";
        for (int i = 0; i < 20000; ++i)
            attributes += " a" + QByteArray::number(i) + "=\"1\"";
        attributes += " width=\"10\" height=\"10\"/>";
        QByteArray lists = "<!DOCTYPE svg [";
        for (int i = 0; i < 5000; ++i)
            lists += "<!ATTLIST rect d" + QByteArray::number(i) + " CDATA \"v\">";
        lists += "]>\n";
        const QByteArray square = "<rect width=\"100\" height=\"100\" fill=\"red\"/>";
        const QByteArray dot = "<rect width=\"1\" height=\"1\"/>";

        QTest::newRow("an element of 20,000 attributes") << refused({}, attributes) << QSize() << false;
        QTest::newRow("attribute lists") << refused(lists, square.repeated(5000)) << QSize() << false;
        QTest::newRow("compressed, an element of 20,000 attributes") << gzip(refused({}, attributes)) << QSize() << false;
        // Members of a gzip stream follow one another: forty of a mebibyte of blanks each.
        QTest::newRow("compressed, inflating past the cap")
            << gzip("<!--") + gzip(QByteArray(1024 * 1024, ' ')).repeated(40) + gzip("-->" + refused({}, square)) << QSize()
            << false;
        QTest::newRow("compressed in several members")
            << gzip("<svg xmlns=\"http://www.w3.org/2000/svg\" ") + gzip("width=\"100\" height=\"100\">" + square + "</svg>")
            << QSize(100, 100) << true;
        QTest::newRow("drawing") << svg({}, square) << QSize(100, 100) << true; // never enlarged
        QTest::newRow("compressed drawing") << gzip(svg({}, square)) << QSize(100, 100) << true;
        QTest::newRow("drawing on a canvas of 144 megapixels")
            << svg({}, "<rect width=\"12000\" height=\"12000\" fill=\"red\"/>", "12000") << QSize(256, 256) << true;

        // 93 KB that inflate to 32 MB of 800,000 rectangles: seconds and 359 MiB of one thread.
        QTest::newRow("compressed, 800,000 elements") << gzip(refused({}, dot.repeated(800000))) << QSize() << false;
        QTest::newRow("more elements than a drawing may have")
            << refused({}, dot.repeated(VectorDocument::maximumElements)) << QSize() << false;
        QTest::newRow("as many elements as a drawing may have")
            << svg({}, dot.repeated(VectorDocument::maximumElements - 2)) << QSize(100, 100) << true;
        QTest::newRow("compressed, inflating past a drawing's text")
            << gzip("<!--" + QByteArray(VectorDocument::maximumBytes, ' ') + "-->" + refused({}, square)) << QSize() << false;
        // Laid-out text costs its reader some 40 bytes a character: within the per-file cap for
        // its size, not for a thumbnail.
        QTest::newRow("text dearer than a thumbnail may be")
            << svg({}, "<text x=\"0\" y=\"50\">" + QByteArray(3500000, 'a') + "</text>") << QSize() << true;

        // The document type a widely used drawing program writes: namespace names as entities.
        const QByteArray namespaces =
            "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n"
            "<!DOCTYPE svg PUBLIC \"-//W3C//DTD SVG 1.1//EN\" \"http://www.w3.org/Graphics/SVG/1.1/DTD/svg11.dtd\" [\n"
            "\t<!ENTITY ns_svg \"http://www.w3.org/2000/svg\">\n"
            "\t<!ENTITY ns_xlink \"http://www.w3.org/1999/xlink\">\n"
            "]>\n"
            "<svg version=\"1.1\" xmlns=\"&ns_svg;\" xmlns:xlink=\"&ns_xlink;\" width=\"100\" height=\"50\" "
            "viewBox=\"0 0 100 50\">\n"
            "<rect width=\"100\" height=\"50\" fill=\"red\"/>\n"
            "</svg>\n";
        QTest::newRow("entities for namespace names") << namespaces << QSize(100, 50) << true;
        QTest::newRow("compressed, entities for namespace names") << gzip(namespaces) << QSize(100, 50) << true;
        // Anything more than a few short plain texts is refused as before.
        const auto entities = [](const QByteArray &declarations) { return "<!DOCTYPE svg [" + declarations + "]>\n"; };
        QTest::newRow("an entity that uses another")
            << refused(entities("<!ENTITY a \"x\"><!ENTITY b \"&a;&a;\">"), "<text>&b;</text>") << QSize() << false;
        QTest::newRow("a parameter entity") << refused(entities("<!ENTITY % p \"x\">"), square) << QSize() << false;
        QTest::newRow("an entity with markup") << refused(entities("<!ENTITY m \"<g/>\">"), "<g>&m;</g>") << QSize() << false;
        QTest::newRow("a long entity")
            << refused(entities("<!ENTITY l \"" + QByteArray(OrvoXmlText::maximumEntityLength + 1, 'x') + "\">"), square)
            << QSize() << false;
        QByteArray seventeen;
        for (int i = 0; i <= VectorDocument::allowedEntities; ++i)
            seventeen += "<!ENTITY e" + QByteArray::number(i) + " \"x\">";
        QTest::newRow("more entities than a drawing program writes") << refused(entities(seventeen), square) << QSize() << false;
        // 256 characters used 300 times: more text than the entities of a drawing make.
        QTest::newRow("an entity used over and over")
            << refused(entities("<!ENTITY l \"" + QByteArray(OrvoXmlText::maximumEntityLength, 'x') + "\">"),
                       "<text>" + QByteArray("&l;").repeated(300) + "</text>")
            << QSize() << false;
    }
    void drawings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QFETCH(bool, readable);
        writeFile(path("drawing.svg"), bytes);
        DrawingsRead read;
        const auto fromFile = thumbnail(url("drawing.svg"), 256);
        QCOMPARE(fromFile ? fromFile->size() : QSize(), size);
        const auto fromBytes = thumbnail(bytes, 256);
        QCOMPARE(fromBytes ? fromBytes->size() : QSize(), size);
        // What is drawn is drawn (namespace names from entities resolved): red all over.
        if (fromFile && bytes.contains("fill=\"red\""))
            QVERIFY(isReddish(fromFile->pixel(size.width() / 2, size.height() / 2)));
        // A thumbnail refused is refused before the SVG reader reads the drawing.
        if (!size.isValid())
            QCOMPARE(read.count(), 0);
        QCOMPARE(imagePixelSize(url("drawing.svg")).has_value(), readable);
        if (!readable) {
            QVERIFY(!fullImage(url("drawing.svg")));
            QCOMPARE(read.count(), 0);
        }
    }


    // A drawing may name files, devices and pipes for its pictures and style sheets, plainly or
    // through an entity or a drawing embedded in it; none is ever opened (a FIFO or a pipe would
    // hold the thread for good), and the drawing is drawn without them.
    void drawingsOpenNothingOutside_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        const QByteArray fifo = QFile::encodeName(path("outside.png"));
        const QByteArray red = "<rect width=\"100\" height=\"100\" fill=\"red\"/>";
        QTest::newRow("a picture by its path") << svgDrawing(red + imageElement(fifo));
        QTest::newRow("a picture by a path relative to the drawing") << svgDrawing(red + imageElement("outside.png"));
        QTest::newRow("a picture by a path in an entity")
            << svgDrawing(red + imageElement("&p;"), 100, "<!DOCTYPE svg [<!ENTITY p \"" + fifo + "\">]>\n");
        QTest::newRow("a picture in an element with a prefix")
            << svgDrawing(red + "<s:image xmlns:s=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" "
                                "xlink:href=\"" + fifo + "\"/>");
        QTest::newRow("a picture through a pipe of the process") << svgDrawing(red + imageElement("@PIPE@"));
        QTest::newRow("a style sheet by an instruction")
            << svgDrawing(red, 100, "<?xml-stylesheet type=\"text/css\" href=\"" + fifo + "\"?>\n");
        QTest::newRow("a style sheet imported by another")
            << svgDrawing("<style>@import url(\"" + fifo + "\");</style>" + red);
        QTest::newRow("a font by address")
            << svgDrawing("<font-face font-family=\"F\"><font-face-src><font-face-uri xlink:href=\"" + fifo
                          + "\"/></font-face-src></font-face>" + red + "<text font-family=\"F\">x</text>");
        QTest::newRow("a drawing embedded as a picture that names one")
            << svgDrawing(red + imageElement(embedded(svgDrawing(imageElement(fifo)), "image/svg+xml")));
        QTest::newRow("compressed, a picture by its path") << gzipped(svgDrawing(red + imageElement(fifo)));
    }
    void drawingsOpenNothingOutside()
    {
        QFETCH(QByteArray, bytes);
        const QString fifo = path("outside.png");
        QFile::remove(fifo);
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // A pipe holding one byte and no writer: whoever opens it through /proc reads the byte.
        int pipe[2];
        QCOMPARE(::pipe(pipe), 0);
        auto closePipe = qScopeGuard([&pipe] { ::close(pipe[0]); });
        QCOMPARE(::write(pipe[1], "x", 1), 1);
        ::close(pipe[1]);
        bytes.replace("@PIPE@", "/proc/self/fd/" + QByteArray::number(pipe[0]));
        writeFile(path("outside.svg"), bytes);

        int opened = 0;
        for (const bool fromFile : {true, false}) {
            std::future<QSize> made = std::async(std::launch::async, [&bytes, fromFile, file = url("outside.svg")] {
                const auto image = fromFile ? thumbnail(file, 256) : thumbnail(bytes, 256);
                return image && isReddish(image->pixel(50, 50)) ? image->size() : QSize();
            });
            // A reader of the FIFO waits for a writer: one that comes and goes lets it go on.
            const QDeadlineTimer deadline(std::chrono::seconds(120));
            while (made.wait_for(std::chrono::milliseconds(10)) != std::future_status::ready && !deadline.hasExpired()) {
                const int writer = ::open(QFile::encodeName(fifo).constData(), O_WRONLY | O_NONBLOCK);
                if (writer >= 0) {
                    ++opened;
                    ::close(writer);
                }
            }
            if (made.wait_for(std::chrono::seconds(0)) != std::future_status::ready)
                qFatal("drawingsOpenNothingOutside: the thumbnail did not end within 120 s");
            QCOMPARE(made.get(), QSize(100, 100));
        }
        QCOMPARE(opened, 0);
        char byte = 0;
        QCOMPARE(::read(pipe[0], &byte, 1), ssize_t(1));
    }

    // The SVG reader decodes a picture embedded in a drawing whole: it is charged by the size its
    // header states, within the limits of any other picture, before the drawing is read. One past
    // them, one whose size cannot be told and one that is a drawing itself are left out, and the
    // drawing is drawn without them; pictures that together cost more than a thumbnail may get
    // the drawing refused.
    void embeddedPictures_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("made");
        QTest::addColumn<bool>("pictureDrawn");
        QTest::addColumn<qint64>("chargedAtLeast");
        QTest::addColumn<qint64>("chargedBelow"); // 0: any
        const QByteArray red = "<rect width=\"100\" height=\"100\" fill=\"red\"/>";
        const QByteArray blue = plainPng(1500, 1000, qRgb(0, 0, 255));
        QTest::newRow("a picture of 1500 x 1000") << svgDrawing(red + imageElement(embedded(blue))) << true << true
                                                  << qint64(1500) * 1000 * 4 << qint64(0);
        // 99 KB that decode to 125 MB, and as much again made ready to draw.
        QTest::newRow("a picture of 5600 x 5600")
            << svgDrawing(red + imageElement(embedded(plainPng(5600, 5600, qRgba(0, 0, 255, 200))))) << true << false
            << qint64(0) << qint64(5600) * 5600 * 4;
        QTest::newRow("a JPEG claiming 64 megapixels in full colour")
            << svgDrawing(red + imageElement(embedded(inFullColour(withClaimedSize(progressive(halves(600, 400)), 8000, 8000)),
                                                      "image/jpeg")))
            << true << false << qint64(0) << qint64(64'000'000);
        QTest::newRow("a picture whose size cannot be told")
            << svgDrawing(red + imageElement(embedded(topDownBitmap(6, 4608), "image/bmp"))) << true << false << qint64(0)
            << qint64(0);
        QTest::newRow("a drawing as a picture")
            << svgDrawing(red + imageElement(embedded(svgDrawing("<rect width=\"100\" height=\"100\" fill=\"blue\"/>"),
                                                      "image/svg+xml")))
            << true << false << qint64(0) << qint64(0);
        QTest::newRow("forty pictures of 1500 x 1000")
            << svgDrawing(red + imageElement(embedded(blue)).repeated(40)) << false << false << qint64(0)
            << qint64(1500) * 1000 * 4 * 40;
    }
    void embeddedPictures()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, made);
        QFETCH(bool, pictureDrawn);
        QFETCH(qint64, chargedAtLeast);
        QFETCH(qint64, chargedBelow);
        writeFile(path("embedding.svg"), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        for (const bool fromFile : {true, false}) {
            shared.resetPeak();
            const auto image = fromFile ? thumbnail(url("embedding.svg"), 256) : thumbnail(bytes, 256);
            QCOMPARE(image.has_value(), made);
            if (image) {
                QCOMPARE(image->size(), QSize(100, 100));
                QCOMPARE(isBluish(image->pixel(50, 50)), pictureDrawn);
                QCOMPARE(isReddish(image->pixel(50, 50)), !pictureDrawn);
            }
            QVERIFY2(shared.peak() >= chargedAtLeast, qPrintable(QString::number(shared.peak())));
            if (chargedBelow > 0)
                QVERIFY2(shared.peak() < chargedBelow, qPrintable(QString::number(shared.peak())));
            QCOMPARE(shared.inUse(), 0);
        }
    }

    // What a drawing draws is counted with its references expanded, before the SVG reader reads
    // it: a few kilobytes of nested references draw millions of shapes, each taking its time.
    void referencesAreCountedBeforeReading_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<bool>("made");
        // 20 KB, 27 million rectangles: 14 s of one thread.
        QTest::newRow("300 uses at each of three levels") << svgDrawing(nestedUses(300, 3)) << false;
        QTest::newRow("uses of a group defined after them")
            << svgDrawing("<g>" + QByteArray("<use xlink:href=\"#late\"/>").repeated(3000) + "</g><defs><g id=\"late\">"
                          + QByteArray("<rect width=\"1\" height=\"1\"/>").repeated(1000) + "</g></defs>")
            << false;
        // Counted once per element, not once per use: 2^40 shapes in 40 groups.
        QTest::newRow("forty levels, each using the one below twice") << svgDrawing(nestedUses(2, 40)) << false;
        QTest::newRow("groups that use each other")
            << svgDrawing("<g id=\"a\"><rect width=\"1\" height=\"1\"/><use xlink:href=\"#b\"/></g>"
                          "<g id=\"b\"><use xlink:href=\"#a\"/></g>")
            << false;
        QTest::newRow("a group that uses itself")
            << svgDrawing("<g id=\"a\"><rect width=\"1\" height=\"1\"/><use xlink:href=\"#a\"/></g>") << false;
        // A pattern of 2,500 tiles: drawn.
        QTest::newRow("50 uses at each of two levels")
            << svgDrawing("<rect width=\"100\" height=\"100\" fill=\"red\"/>" + nestedUses(50, 2)) << true;
    }
    void referencesAreCountedBeforeReading()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(bool, made);
        bytes.replace("</svg>", DrawingsRead::probe() + "</svg>");
        writeFile(path("references.svg"), bytes);
        DrawingsRead read;
        const auto fromFile = thumbnail(url("references.svg"), 256);
        QCOMPARE(fromFile.has_value(), made);
        QCOMPARE(thumbnail(bytes, 256).has_value(), made);
        if (made)
            QVERIFY(isReddish(fromFile->pixel(50, 50)));
        else
            QCOMPARE(read.count(), 0);
    }

    // What drawing takes is charged before it is drawn: the memory the reader holds for a
    // drawing's paths (each arc kept as curves, and again as it is drawn), and the work of
    // filling and stroking at the size asked for. A drawing past either is refused; sixteen
    // threads at once stay within the shared budget.
    void heavyDrawings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("threads");
        QTest::addColumn<bool>("made");
        QTest::addColumn<qint64>("chargedAtLeast");
        // 7 MB: 14 s and 414 MiB of one thread for a thumbnail when 80 MiB were charged, and
        // 2,463 MiB on sixteen when the budget showed 480 MiB.
        QTest::newRow("49,990 stroked paths of four arcs, sixteen threads")
            << svgDrawing(arcPaths(49990, 4), 1000) << 16 << false << qint64(0);
        // Each arc at least two curves of three points, 24 bytes each, twice.
        QTest::newRow("2,000 stroked paths of ten arcs")
            << svgDrawing(arcPaths(2000, 10), 1000) << 1 << true << qint64(2000) * 10 * 6 * 24 * 2;
        QTest::newRow("500 stroked paths of ten arcs, sixteen threads")
            << svgDrawing(arcPaths(500, 10), 1000) << 16 << true << qint64(500) * 10 * 6 * 24 * 2;
        QTest::newRow("10,000 translucent squares over the whole drawing")
            << svgDrawing(QByteArray("<rect width=\"1000\" height=\"1000\" fill=\"blue\" fill-opacity=\"0.5\"/>").repeated(10000), 1000)
            << 1 << false << qint64(0);
        QTest::newRow("5,000 curves stroked wider than the drawing")
            << svgDrawing(QByteArray("<path d=\"M0 0 C1000 0 0 1000 1000 1000\" stroke=\"blue\" stroke-width=\"5000\" "
                                     "fill=\"none\"/>").repeated(5000), 1000)
            << 1 << false << qint64(0);
        // A single element, drawn in 1 s: the rasterizer works row by row, in bands again and again
        // when thousands of edges cross every row.
        QTest::newRow("a polygon crossing itself 4,000 times")
            << svgDrawing("<polygon points=\"" + scatteredPoints(4000) + "\" fill=\"blue\"/>", 1000) << 1 << false << qint64(0);
        // Seven seconds: every round join as wide as the drawing, each outline filled.
        QTest::newRow("a line of 2,000 segments stroked wider than the drawing")
            << svgDrawing("<polyline points=\"" + scatteredPoints(2000) + "\" stroke=\"blue\" stroke-width=\"5000\" "
                          "stroke-linejoin=\"round\" fill=\"none\"/>", 1000)
            << 1 << false << qint64(0);
        QTest::newRow("a polygon crossing itself 400 times")
            << svgDrawing("<polygon points=\"" + scatteredPoints(400) + "\" fill=\"blue\"/>", 1000) << 1 << true << qint64(0);
        QTest::newRow("200 translucent squares over the whole drawing")
            << svgDrawing("<rect width=\"1000\" height=\"1000\" fill=\"red\"/>"
                          + QByteArray("<rect width=\"1000\" height=\"1000\" fill=\"red\" fill-opacity=\"0.5\"/>").repeated(200), 1000)
            << 1 << true << qint64(0);
    }
    void heavyDrawings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(int, threads);
        QFETCH(bool, made);
        QFETCH(qint64, chargedAtLeast);
        writeFile(path("heavy.svg"), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        shared.resetPeak();
        std::vector<std::future<bool>> results;
        for (int i = 0; i < threads; ++i)
            results.push_back(std::async(std::launch::async, [file = url("heavy.svg")] { return thumbnail(file, 256).has_value(); }));
        for (auto &result : results)
            QCOMPARE(result.get(), made);
        QVERIFY2(shared.peak() >= chargedAtLeast, qPrintable(QString::number(shared.peak())));
        QVERIFY(shared.peak() <= ImageDecodeBudget::sharedBytes);
        QCOMPARE(shared.inUse(), 0);
    }


    // Whatever a picture hides from what its header states (an icon entry that holds a far
    // larger picture, a JPEG of thousands of scans, a drawing whose references the SVG reader
    // resolves before anything can be counted), a thumbnail of it takes about a second of one
    // core at most, and its decodes, also on many threads at once, hold no more memory than
    // the shared budget was charged.
    void hostilePicturesAreBounded_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<int>("threads");
        QTest::addColumn<QString>("outcome"); // made, none or either
        const QByteArray bigIcon = iconHolding(plainPng(5600, 5600, qRgb(0, 0, 255)), 16, 16);
        QTest::newRow("an icon entry of 16 square holding a picture of 5600 square")
            << "big.ico" << bigIcon << 1 << "none";
        QTest::newRow("the same icon, eight threads") << "big.ico" << bigIcon << 8 << "none";
        QTest::newRow("a drawing holding that icon")
            << "icon.svg"
            << svgDrawing("<rect width=\"100\" height=\"100\" fill=\"red\"/>" + imageElement(embedded(bigIcon, "image/x-icon")))
            << 1 << "made";
        const QByteArray scans = withExtraScans(withClaimedSize(progressive(halves(600, 400)), 4000, 3000), 30000);
        QTest::newRow("a progressive JPEG of 12 MP in 30,000 scans") << "scans.jpg" << scans << 1 << "none";
        QTest::newRow("the same JPEG, four threads") << "scans.jpg" << scans << 4 << "none";
        QTest::newRow("a chain of 40,000 gradients") << "chain.svg" << svgDrawing(gradientChain(40000)) << 1 << "either";
        QByteArray stops = "<defs><linearGradient id=\"s\">";
        for (int i = 0; i < 48000; ++i)
            stops += "<stop offset=\"" + QByteArray::number(i / 48000.0) + "\" stop-color=\"" + (i % 2 ? "red" : "blue") + "\"/>";
        stops += "</linearGradient></defs>";
        for (int i = 0; i < 1000; ++i)
            stops += "<rect x=\"" + QByteArray::number(i % 50) + "\" width=\"50\" height=\"50\" fill=\"url(#s)\"/>";
        QTest::newRow("48,000 gradient stops on 1,000 rectangles") << "stops.svg" << svgDrawing(stops) << 1 << "either";
        QTest::newRow("20,000 spans of text")
            << "spans.svg" << svgDrawing("<text x=\"0\" y=\"50\">" + QByteArray("<tspan>ab</tspan>").repeated(20000) + "</text>")
            << 1 << "either";
        QTest::newRow("a text area of 90,000 characters without a space")
            << "area.svg"
            << svgDrawing("<textArea x=\"0\" y=\"0\" width=\"100\" height=\"100\">" + QByteArray(90000, 'x') + "</textArea>")
            << 1 << "either";
        QTest::newRow("drawings of 8 MiB of paths, sixteen threads")
            << "paths.svg" << svgDrawing(arcPaths(28000, 6), 1000) << 16 << "either";
    }
    void hostilePicturesAreBounded()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(int, threads);
        QFETCH(QString, outcome);
        writeFile(path(name), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        shared.resetPeak();
        const Measured m = makeThumbnails(threads, [file = url(name)] { return thumbnail(file, 256).has_value(); });
        const int made = m.made;
        const qint64 processorMs = m.processorMs;
        const qint64 growth = m.growth;
        qInfo("%d of %d made, %lld ms of processor time, %lld MiB held at most (%lld here, %lld in workers), %lld MiB charged",
              made, threads, processorMs, growth >> 20, m.ownGrowth >> 20, m.childrenPeak >> 20, shared.peak() >> 20);
        if (outcome == u"made")
            QCOMPARE(made, threads);
        else if (outcome == u"none")
            QCOMPARE(made, 0);
        // About a second of one core each, with room for a busy machine.
        QVERIFY2(processorMs <= threads * 2000, qPrintable(QString::number(processorMs)));
        // What was held beyond the charge: the test's own threads and buffers.
        QVERIFY2(growth <= shared.peak() + 64 * 1024 * 1024, qPrintable(QString::number(growth >> 20)));
        QVERIFY(shared.peak() <= ImageDecodeBudget::sharedBytes);
        QCOMPARE(shared.inUse(), 0);
    }

    // A worker that runs past its processor time is killed and replaced; one that crashes costs
    // the one picture it was decoding; one that needs more memory than it was allowed is
    // refused it, whatever part of the decode asks (here a camera-raw file's preview, read
    // before any estimate). The next picture is decoded as usual.
    void workersAreBoundedAndReplaced()
    {
        ImageDecodeWorkers &workers = ImageDecodeWorkers::shared();
        const ImageDecodeWorkers::Limits usual = workers.limits();
        auto restore = qScopeGuard([&] { workers.setLimits(usual); });
        const QByteArray chain = svgDrawing(gradientChain(40000));
        QVERIFY(thumbnail(chain, 64));

        ImageDecodeWorkers::Limits brief = usual;
        brief.thumbnailProcessor = std::chrono::milliseconds(50);
        workers.setLimits(brief);
        const qint64 killed = workers.statistics().killedForTime;
        QVERIFY(!thumbnail(chain, 64));
        QCOMPARE(workers.statistics().killedForTime, killed + 1);
        workers.setLimits(usual);
        QCOMPARE(thumbnail(url("upright.jpg"), 100)->size(), QSize(100, 50));

        // A crash: the worker decoding a slow drawing (seconds) is ended by a signal of its own.
        ImageDecodeWorkers::Limits patient = usual;
        patient.thumbnailProcessor = std::chrono::minutes(10);
        workers.setLimits(patient);
        QByteArray stops = "<defs><linearGradient id=\"s\">";
        for (int i = 0; i < 48000; ++i)
            stops += "<stop offset=\"" + QByteArray::number(i / 48000.0) + "\" stop-color=\"" + (i % 2 ? "red" : "blue") + "\"/>";
        stops += "</linearGradient></defs>";
        for (int i = 0; i < 1000; ++i)
            stops += "<rect x=\"" + QByteArray::number(i % 50) + "\" width=\"50\" height=\"50\" fill=\"url(#s)\"/>";
        const qint64 ended = workers.statistics().ended;
        std::future<bool> slow = std::async(std::launch::async, [drawing = svgDrawing(stops)] { return thumbnail(drawing, 64).has_value(); });
        auto letGo = qScopeGuard([&] {
            for (const pid_t pid : workers.processes())
                ::kill(pid, SIGKILL);
            slow.wait();
        });
        // The busy worker is the one whose processor time grows.
        QHash<pid_t, qint64> first;
        pid_t busy = 0;
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     for (const pid_t pid : workers.processes()) {
                                         const qint64 used = TestSupport::processorMsOf(pid);
                                         if (!first.contains(pid))
                                             first.insert(pid, used);
                                         else if (used - first.value(pid) > 200)
                                             busy = pid;
                                     }
                                     return busy != 0;
                                 }()),
                                 60000);
        QCOMPARE(::kill(busy, SIGSEGV), 0);
        letGo.dismiss();
        QVERIFY(!slow.get());
        workers.setLimits(usual);
        QCOMPARE(workers.statistics().ended, ended + 1);
        QVERIFY(!workers.processes().contains(busy));
        QCOMPARE(thumbnail(url("upright.jpg"), 100)->size(), QSize(100, 50));

        // A raw file whose metadata holds an array of a million numbers, which the metadata
        // reader holds before anything is estimated: read with the usual allowance, refused
        // with 4 MiB.
        writeFile(path("long-tag.dng"), rawFile(encoded(halves(160, 80), "jpeg"), 1'000'000));
        QVERIFY(thumbnail(url("long-tag.dng"), 64));
        ImageDecodeWorkers::Limits small = usual;
        small.openingBytes = 4 * 1024 * 1024;
        workers.setLimits(small);
        QVERIFY(!thumbnail(url("long-tag.dng"), 64));
        // An ordinary photo needs nothing before its estimate is charged.
        QCOMPARE(thumbnail(url("upright.jpg"), 100)->size(), QSize(100, 50));
        workers.setLimits(usual);
        QVERIFY(thumbnail(url("long-tag.dng"), 64));
        QCOMPARE(ImageDecodeBudget::shared().inUse(), 0);
    }

    // A picture read whole is bounded as a thumbnail is: charged before it is decoded, at most
    // the whole budget, and decoded in a worker under its time and memory allowance. Thirty
    // pictures of 3000 square embedded in one drawing are refused at once.
    void wholePicturesAreBounded()
    {
        const QByteArray picture = embedded(plainPng(3000, 3000, qRgb(0, 0, 255)));
        writeFile(path("thirty.svg"), svgDrawing("<rect width=\"100\" height=\"100\" fill=\"red\"/>" + imageElement(picture).repeated(30)));
        const qint64 before = TestSupport::processorMsWithChildren();
        QVERIFY(!fullImage(url("thirty.svg")));
        QVERIFY(!loadImage(url("thirty.svg")));
        QVERIFY(!viewImage(path("thirty.svg")));
        const qint64 processorMs = TestSupport::processorMsWithChildren() - before;
        QVERIFY2(processorMs < 3 * 2000, qPrintable(QString::number(processorMs)));
        // Ordinary pictures are read whole as before.
        QCOMPARE(fullImage(url("upright.jpg"))->size(), QSize(400, 200));
        QCOMPARE(loadImage(url("turned.jpg"))->size(), QSize(200, 400));
    }

    // An icon is decoded at the size of the picture its entry holds, not the size its directory
    // states: it is charged for that, and refused before decoding when that is too dear.
    void iconsAreChargedForTheirPicture_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: none
        QTest::addColumn<qint64>("chargedAtLeast");
        QTest::addColumn<qint64>("chargedBelow"); // 0: any
        QTest::newRow("a picture of 1000 square in an entry of 16")
            << iconHolding(plainPng(1000, 1000, qRgb(0, 0, 255)), 16, 16) << QSize(256, 256) << qint64(1000) * 1000 * 4
            << qint64(0);
        QTest::newRow("a picture of 5600 square in an entry of 16")
            << iconHolding(plainPng(5600, 5600, qRgb(0, 0, 255)), 16, 16) << QSize() << qint64(0) << qint64(5600) * 5600 * 4;
        QTest::newRow("a bitmap claiming 6000 square in an entry of 256")
            << iconHolding(iconBitmap(6000, 6000), 0, 0) << QSize() << qint64(0) << qint64(6000) * 6000 * 4;
        QTest::newRow("a picture of 32 square in an entry of 32")
            << iconHolding(plainPng(32, 32, qRgb(0, 0, 255)), 32, 32) << QSize(32, 32) << qint64(32) * 32 * 4 << qint64(0);
    }
    void iconsAreChargedForTheirPicture()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QFETCH(qint64, chargedAtLeast);
        QFETCH(qint64, chargedBelow);
        writeFile(path("entry.ico"), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        for (const bool fromFile : {true, false}) {
            shared.resetPeak();
            const auto image = fromFile ? thumbnail(url("entry.ico"), 256) : thumbnail(bytes, 256);
            QCOMPARE(image ? image->size() : QSize(), size);
            QVERIFY2(shared.peak() >= chargedAtLeast, qPrintable(QString::number(shared.peak())));
            if (chargedBelow > 0)
                QVERIFY2(shared.peak() < chargedBelow, qPrintable(QString::number(shared.peak())));
        }
    }

    // A drawing's path points are charged for themselves: two drawings that differ only in how
    // many points their paths have differ in their charge by at least what the reader keeps of
    // those points (each point read, and again in the form it is drawn from). Sixteen threads
    // draw such a drawing within the time bound and the shared budget.
    void pathPointsAreCharged_data()
    {
        QTest::addColumn<int>("threads");
        QTest::newRow("one thread") << 1;
        QTest::newRow("sixteen threads") << 16;
    }
    void pathPointsAreCharged()
    {
        QFETCH(int, threads);
        constexpr int paths = 100;
        constexpr int points = 3000;
        writeFile(path("points.svg"), svgDrawing(linePaths(paths, points, 40), 1000));
        writeFile(path("corners.svg"), svgDrawing(linePaths(paths, 2, 40), 1000));
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        const auto charge = [&](const QString &name, qint64 *processorMs, qint64 *growth) {
            shared.resetPeak();
            const Measured m = makeThumbnails(threads, [file = url(name)] { return thumbnail(file, 256).has_value(); });
            *processorMs = m.processorMs;
            *growth = m.growth;
            return m.made == threads ? shared.peak() : qint64(-1);
        };
        qint64 processorMs = 0;
        qint64 growth = 0;
        const qint64 few = charge(QStringLiteral("corners.svg"), &processorMs, &growth);
        const qint64 many = charge(QStringLiteral("points.svg"), &processorMs, &growth);
        qInfo("charged %lld and %lld bytes, %lld ms of processor time, %lld MiB held at most", few, many, processorMs,
              growth >> 20);
        QVERIFY(few > 0);
        QVERIFY(many > 0);
        // With one thread the peak is one drawing's charge; with more, up to as many as fit.
        const qint64 perDrawing = threads == 1 ? many - few : many;
        QVERIFY2(perDrawing >= qint64(paths) * (points - 2) * 24 * 2, qPrintable(QString::number(perDrawing)));
        QVERIFY2(processorMs <= threads * 2000, qPrintable(QString::number(processorMs)));
        QVERIFY2(growth <= shared.peak() + 64 * 1024 * 1024, qPrintable(QString::number(growth >> 20)));
        QVERIFY(shared.peak() <= ImageDecodeBudget::sharedBytes);
    }

    // Drawings as drawing programs write them are drawn as before, now that the SVG reader is
    // given their text written anew: gradients, filters, dash patterns, style sheets (also in a
    // character data section), uses of symbols, huge view boxes, text and embedded pictures.
    void ordinaryDrawings_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QPoint>("at"); // in the 100-square thumbnail
        QTest::addColumn<QString>("colour");
        const QByteArray gradient = "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/>"
                                    "<stop offset=\"1\" stop-color=\"blue\"/></linearGradient></defs>"
                                    "<rect width=\"100\" height=\"100\" fill=\"url(#g)\"/>";
        QTest::newRow("gradient, start") << svgDrawing(gradient) << QPoint(2, 50) << "red";
        QTest::newRow("gradient, end") << svgDrawing(gradient) << QPoint(97, 50) << "blue";
        QTest::newRow("gradient by reference to another")
            << svgDrawing("<defs><linearGradient id=\"a\"><stop offset=\"0\" stop-color=\"blue\"/></linearGradient>"
                          "<linearGradient id=\"b\" xlink:href=\"#a\"/></defs><rect width=\"100\" height=\"100\" fill=\"url(#b)\"/>")
            << QPoint(50, 50) << "blue";
        QTest::newRow("blur")
            << svgDrawing("<defs><filter id=\"f\"><feGaussianBlur stdDeviation=\"4\"/></filter></defs>"
                          "<rect x=\"20\" y=\"20\" width=\"60\" height=\"60\" fill=\"red\" filter=\"url(#f)\"/>")
            << QPoint(50, 50) << "red";
        const QByteArray dashes = "<line x1=\"0\" y1=\"50\" x2=\"100\" y2=\"50\" stroke=\"blue\" stroke-width=\"10\" "
                                  "stroke-dasharray=\"20 20\"/>";
        QTest::newRow("dash pattern, a dash") << svgDrawing(dashes) << QPoint(10, 50) << "blue";
        QTest::newRow("dash pattern, a gap") << svgDrawing(dashes) << QPoint(30, 50) << "clear";
        QTest::newRow("style sheet")
            << svgDrawing("<style>.r { fill: red } rect > .b { fill: blue }</style><rect class=\"r\" width=\"100\" height=\"100\"/>")
            << QPoint(50, 50) << "red";
        QTest::newRow("style sheet in a character data section")
            << svgDrawing("<style><![CDATA[ .b { fill: blue } ]]></style><rect class=\"b\" width=\"100\" height=\"100\"/>")
            << QPoint(50, 50) << "blue";
        QTest::newRow("style attribute")
            << svgDrawing("<rect style=\"fill: blue; stroke: none\" width=\"100\" height=\"100\"/>") << QPoint(50, 50) << "blue";
        QTest::newRow("a prefix it does not declare")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\"><defs><rect id=\"r\" "
                          "width=\"100\" height=\"100\" fill=\"blue\"/></defs><use xlink:href=\"#r\"/><i:x/></svg>")
            << QPoint(50, 50) << "blue";
        QTest::newRow("use of a symbol in definitions")
            << svgDrawing("<defs><g id=\"s\"><rect width=\"50\" height=\"50\" fill=\"blue\"/></g></defs>"
                          "<use xlink:href=\"#s\" x=\"50\" y=\"50\"/>")
            << QPoint(75, 75) << "blue";
        QTest::newRow("huge view box")
            << QByteArray("<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\" viewBox=\"0 0 1e9 1e9\">"
                          "<rect width=\"1e9\" height=\"1e9\" fill=\"red\"/><circle cx=\"5e8\" cy=\"5e8\" r=\"2e8\" fill=\"blue\"/></svg>")
            << QPoint(50, 50) << "blue";
        QTest::newRow("text")
            << svgDrawing("<text x=\"0\" y=\"90\" font-size=\"120\" fill=\"blue\">\xE2\x96\x88</text>") << QPoint(30, 50) << "blue";
        QTest::newRow("embedded picture")
            << svgDrawing(imageElement(embedded(plainPng(20, 20, qRgb(0, 0, 255))))) << QPoint(50, 50) << "blue";
        QTest::newRow("paths of every command")
            << svgDrawing("<path d=\"M0,0 H100 V100 h-50 v-10 l-10,0 L0,100 C0 80,0 60,0 50 S0 20,0 10 Q0 5,0 2 T0 0 "
                          "A5 5 0 0 1 0 0 z\" fill=\"blue\"/>")
            << QPoint(50, 50) << "blue";
    }
    void ordinaryDrawings()
    {
        QFETCH(QByteArray, bytes);
        QFETCH(QPoint, at);
        QFETCH(QString, colour);
        const auto image = thumbnail(bytes, 256);
        QVERIFY(image);
        QCOMPARE(image->size(), QSize(100, 100));
        const QRgb pixel = image->pixel(at);
        if (colour == u"red")
            QVERIFY2(isReddish(pixel), qPrintable(QColor::fromRgba(pixel).name(QColor::HexArgb)));
        else if (colour == u"blue")
            QVERIFY2(isBluish(pixel), qPrintable(QColor::fromRgba(pixel).name(QColor::HexArgb)));
        else
            QCOMPARE(qAlpha(pixel), 0);
    }

    // Decodes wait their turn while others hold the budget, first come first served, and a cost
    // above the whole budget is refused at once.
    void decodeBudgetIsShared()
    {
        constexpr qint64 mib = 1024 * 1024;
        ImageDecodeBudget budget(512 * mib);
        QVERIFY(!budget.acquire(513 * mib));
        auto first = std::make_unique<ImageDecodeBudget::Grant>(budget.acquire(300 * mib));
        QVERIFY(*first);
        QCOMPARE(budget.inUse(), 300 * mib);

        std::atomic<bool> secondGranted{false};
        std::atomic<bool> thirdGranted{false};
        std::thread second([&] {
            auto grant = budget.acquire(300 * mib);
            secondGranted = true;
        });
        auto endSecond = qScopeGuard([&] {
            if (second.joinable()) {
                first.reset();
                second.join();
            }
        });
        QTRY_COMPARE(budget.waiting(), 1);
        // Small enough to fit beside the first, but it came after the second: it waits too.
        std::thread third([&] {
            auto grant = budget.acquire(10 * mib);
            thirdGranted = true;
        });
        // Whatever fails below, the waiting threads get their turn and end.
        auto ending = qScopeGuard([&] {
            first.reset();
            second.join();
            third.join();
        });
        QTRY_COMPARE(budget.waiting(), 2);
        QCOMPARE(budget.inUse(), 300 * mib);
        QVERIFY(!secondGranted && !thirdGranted);
        ending.dismiss();
        first.reset();
        second.join();
        third.join();
        QVERIFY(secondGranted && thirdGranted);
        QCOMPARE(budget.inUse(), 0);
        QVERIFY(budget.peak() <= 512 * mib);
    }

    // A thumbnail decode on another thread waits while this one holds the shared budget: the
    // budget is the process's, not a thread's. A drawing is charged before the SVG reader reads
    // it, which it must do whole to learn even its size.
    void thumbnailsWaitForTheSharedBudget_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size");
        QTest::newRow("photo") << "waiting.jpg" << withClaimedSize(progressive(halves(600, 400)), 4000, 2000)
                               << QSize(256, 128);
        QTest::newRow("drawing") << "waiting.svg"
                                 << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"200\" height=\"100\">"
                                        + DrawingsRead::probe() + "</svg>"
                                 << QSize(200, 100);
    }
    void thumbnailsWaitForTheSharedBudget()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        writeFile(path(name), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        QCOMPARE(shared.inUse(), 0);
        DrawingsRead read;
        auto held = std::make_unique<ImageDecodeBudget::Grant>(shared.acquire(shared.total() - 1024));
        QVERIFY(*held);
        std::future<QSize> made = std::async(std::launch::async, [file = url(name)] {
            const auto image = thumbnail(file, 256);
            return image ? image->size() : QSize();
        });
        // Whatever fails below, the decode gets its turn and ends.
        auto release = qScopeGuard([&] {
            held.reset();
            made.wait();
        });
        QTRY_COMPARE(shared.waiting(), 1);
        QCOMPARE(read.count(), 0);
        QCOMPARE(made.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
        release.dismiss();
        held.reset();
        QCOMPARE(made.get(), size);
        QCOMPARE(shared.inUse(), 0);
    }

    // What a decode is charged covers what it holds: the screen a GIF is decoded onto, not its
    // first frame; the tree of a drawing's elements (some 650 bytes each in the SVG reader). A
    // picture whose size the reader cannot tell, though it decodes it, is not decoded for a
    // thumbnail at all: its cost cannot be known.
    void decodesAreChargedForWhatTheyHold_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QByteArray>("bytes");
        QTest::addColumn<QSize>("size"); // invalid: none
        QTest::addColumn<qint64>("charged"); // at least
        QTest::newRow("GIF, a small frame on a large screen") << "screen.gif" << gifOnScreen(4000, 3000) << QSize(256, 192)
                                                              << qint64(4000) * 3000 * 4;
        QTest::newRow("GIF, a frame without rows on a tall screen") << "rows.gif" << gifOnScreen(4, 4000, 0) << QSize(1, 256)
                                                                    << qint64(4) * 4000 * 4;
        QTest::newRow("bitmap stored top down, no size stated") << "topdown.bmp" << topDownBitmap(6, 4608) << QSize()
                                                                << qint64(0);
        QByteArray rects;
        for (int i = 0; i < 40000; ++i)
            rects += "<rect x=\"" + QByteArray::number(i % 97) + "\" width=\"2\" height=\"2\"/>";
        QTest::newRow("drawing of 40,000 elements")
            << "many.svg" << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"100\" height=\"100\">" + rects + "</svg>"
            << QSize(100, 100) << qint64(40000) * 650;
    }
    void decodesAreChargedForWhatTheyHold()
    {
        QFETCH(QString, name);
        QFETCH(QByteArray, bytes);
        QFETCH(QSize, size);
        QFETCH(qint64, charged);
        writeFile(path(name), bytes);
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        for (const bool fromFile : {true, false}) {
            shared.resetPeak();
            const auto image = fromFile ? thumbnail(url(name), 256) : thumbnail(bytes, 256);
            QCOMPARE(image ? image->size() : QSize(), size);
            QVERIFY2(shared.peak() >= charged, qPrintable(QString::number(shared.peak())));
        }
    }

    // Thumbnails made on many threads at once take their memory from the one budget of the
    // process (the test above shows it waiting): together they never hold more, and none is
    // refused for waiting.
    void thumbnailsShareTheBudget()
    {
        // About 24 MB each to decode.
        const QByteArray photo = withClaimedSize(progressive(halves(600, 400)), 4000, 2000);
        writeFile(path("shared.jpg"), photo);
        // Only these decodes count, whatever ran before.
        ImageDecodeBudget::shared().resetPeak();
        std::vector<std::future<QSize>> sizes;
        for (int i = 0; i < 8; ++i) {
            sizes.push_back(std::async(std::launch::async, [file = url("shared.jpg")] {
                const auto image = thumbnail(file, 256);
                return image ? image->size() : QSize();
            }));
        }
        for (auto &size : sizes)
            QCOMPARE(size.get(), QSize(256, 128));
        ImageDecodeBudget &shared = ImageDecodeBudget::shared();
        QCOMPARE(shared.total(), ImageDecodeBudget::sharedBytes);
        QVERIFY(shared.peak() > 20 * 1024 * 1024);
        QVERIFY(shared.peak() <= ImageDecodeBudget::sharedBytes);
        QCOMPARE(shared.inUse(), 0);
    }

    void encoding()
    {
        const QImage image = halves(40, 20);
        const QByteArray png = *pngData(image);
        QVERIFY(png.startsWith("\x89PNG"));
        QCOMPARE(QImage::fromData(png).pixel(5, 5), image.pixel(5, 5));
        const QByteArray small = *jpegData(image, 0.0);
        const QByteArray best = *jpegData(image, 1.0);
        QVERIFY(small.startsWith("\xFF\xD8"));
        QVERIFY(small.size() < best.size());
        QVERIFY(!pngData(QImage()));
        QVERIFY(!jpegData(QImage(), 0.5));
    }

    void resizing_data()
    {
        QTest::addColumn<QSize>("from");
        QTest::addColumn<double>("max");
        QTest::addColumn<QSize>("to");
        QTest::newRow("down") << QSize(400, 200) << 100.0 << QSize(100, 50);
        QTest::newRow("up") << QSize(50, 25) << 100.0 << QSize(100, 50);
        QTest::newRow("portrait") << QSize(30, 90) << 45.0 << QSize(15, 45);
        QTest::newRow("zero length") << QSize(30, 90) << 0.0 << QSize(30, 90);
        QTest::newRow("not a number") << QSize(30, 90) << qQNaN() << QSize(30, 90);
        // Lengths past the cap are capped, not overflowed or allocated in gigabytes.
        QTest::newRow("1e300") << QSize(400, 200) << 1e300 << QSize(8192, 4096);
        QTest::newRow("20000") << QSize(400, 200) << 20000.0 << QSize(8192, 4096);
        QTest::newRow("at the cap") << QSize(30, 90) << 8192.0 << QSize(2731, 8192);
        QTest::newRow("thin side keeps a pixel") << QSize(4000, 1) << 100.0 << QSize(100, 1);
    }

    void resizing()
    {
        QFETCH(QSize, from);
        QFETCH(double, max);
        QTEST(resized(halves(from.width(), from.height()), max).size(), "to");
        QVERIFY(resized(QImage(), 100).isNull());
    }

    void aspectFill_data()
    {
        QTest::addColumn<QSizeF>("image");
        QTest::addColumn<QSizeF>("target");
        QTest::addColumn<QPointF>("origin");
        QTest::newRow("landscape in square") << QSizeF(400, 200) << QSizeF(100, 100) << QPointF(-50, 0);
        QTest::newRow("portrait in square") << QSizeF(200, 400) << QSizeF(100, 100) << QPointF(0, -50);
        QTest::newRow("same ratio") << QSizeF(50, 50) << QSizeF(100, 100) << QPointF(0, 0);
        QTest::newRow("empty image") << QSizeF(0, 0) << QSizeF(100, 60) << QPointF(50, 30);
    }

    void aspectFill()
    {
        QFETCH(QSizeF, image);
        QFETCH(QSizeF, target);
        QTEST(aspectFillOrigin(image, target), "origin");
    }

    void conversions()
    {
        const QImage bitmap = halves(200, 100);
        QCOMPARE(makeImage(bitmap).deviceIndependentSize(), QSizeF(200, 100));
        QCOMPARE(makeImage(bitmap, QSizeF(100, 50)).deviceIndependentSize(), QSizeF(100, 50));
        QCOMPARE(makeImage(bitmap, QSizeF(100, 50)).size(), QSize(200, 100));
        QCOMPARE(makeImage(bitmap, QSizeF(100, 100)).deviceIndependentSize(), QSizeF(100, 100));
        QCOMPARE(pixelSize(makeImage(bitmap, QSizeF(100, 50))), QSizeF(200, 100));
        QCOMPARE(pixelSize(QImage()), QSizeF(0, 0));
    }

    void viewImageFromPath()
    {
        const QString p = path("plain.png");
        QCOMPARE(viewImage(QStringLiteral("  \t") + p + QStringLiteral(" \t "))->size(), QSize(50, 25));
        QVERIFY(!viewImage(p + QStringLiteral("\n")));
        QVERIFY(!viewImage(QStringLiteral(" \t ")));
        QVERIFY(!viewImage(path("notes.txt")));
        QVERIFY(!viewImage(path("absent.png")));
    }
};

QTEST_MAIN(PhotoImagesTest)
#include "tst_photo_images.moc"
