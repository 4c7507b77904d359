// Mutation fuzzing of picture and drawing decoding: whatever bytes a picture holds, a thumbnail
// is refused or made at most the size asked for, every cost it holds was granted first and
// within the thumbnail's bound, and nothing crashes (the decoders run here, under the
// sanitizers, and through the worker processes too).
// One fixed seed, plus one from the clock that is printed; FERRO_FUZZ_SEED reruns a given seed.
// FERRO_FUZZ_ITERATIONS runs longer than the suite's brief run, by hand.

#include "OrvoCore/ImageDecodeBudget.h"
#include "OrvoCore/ImageDecodeJob.h"
#include "OrvoCore/ImageUtilities.h"
#include "TestSupport/PlainPng.h"
#include "TestSupport/TestSupport.h"

#include <QBuffer>
#include <QElapsedTimer>
#include <QImageWriter>
#include <QPainter>
#include <QRandomGenerator>
#include <QTest>

#include <zlib.h>

namespace {

// Also the switch for the time limit: the loop watches the clock only while the count equals this
// value. Setting FERRO_FUZZ_ITERATIONS to 1500 therefore keeps the limit, and 1501 runs without
// one.
constexpr int defaultIterations = 1500;
// Every this many, the input goes through a worker process as well.
constexpr int workerEvery = 15;
// A slow or loaded machine stops early rather than stretching the suite.
constexpr qint64 budgetPerSeedMSecs = 20000;
constexpr int side = 64;

// Seeds have to start out valid, so a format that cannot be written ends the whole program here
// instead of leaving an empty seed in the corpus.
QByteArray encoded(const QImage &image, const char *format, bool progressive = false)
{
    QByteArray bytes;
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::WriteOnly);
    QImageWriter writer(&buffer, format);
    writer.setProgressiveScanWrite(progressive);
    if (!writer.write(image))
        qFatal("cannot encode %s", format);
    return bytes;
}

QImage sample(int w, int h)
{
    QImage image(w, h, QImage::Format_ARGB32);
    image.fill(Qt::transparent);
    QPainter p(&image);
    p.setBrush(Qt::red);
    p.drawEllipse(QRectF(2, 2, w - 4, h - 4));
    p.fillRect(0, 0, w / 3, h / 3, Qt::blue);
    return image;
}

// Wraps a PNG as a one-picture icon. The 14 literal bytes plus two 32-bit fields make 22 bytes,
// which is why 22 is written as the offset of the PNG. The literal states 16 by 16, so the caller
// passes a picture of that size.
QByteArray icon(const QByteArray &png)
{
    // The length is given because the literal starts with a zero byte and would otherwise be read
    // as empty.
    QByteArray ico("\x00\x00\x01\x00\x01\x00\x10\x10\x00\x00\x01\x00\x20\x00", 14);
    // Lowest byte first, as the icon format wants: 22 is appended as 16 00 00 00 in hex.
    const auto u32 = [&ico](quint32 v) {
        for (int i = 0; i < 4; ++i)
            ico.append(char((v >> (8 * i)) & 0xFF));
    };
    u32(quint32(png.size()));
    u32(22);
    return ico + png;
}

QByteArray gzipped(const QByteArray &plain)
{
    // compressBound allows for the zlib wrapper; the gzip header and trailer are longer, so the
    // extra 32 bytes let the single Z_FINISH call below complete.
    QByteArray out(int(compressBound(uLong(plain.size()))) + 32, Qt::Uninitialized);
    z_stream stream{};
    // Adding 16 to the window bits makes zlib write a gzip wrapper instead of its own.
    deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
    stream.next_in = reinterpret_cast<Bytef *>(const_cast<char *>(plain.constData()));
    stream.avail_in = uInt(plain.size());
    stream.next_out = reinterpret_cast<Bytef *>(out.data());
    stream.avail_out = uInt(out.size());
    deflate(&stream, Z_FINISH);
    out.resize(qsizetype(stream.total_out));
    deflateEnd(&stream);
    return out;
}

// Built on first use and then shared, both as the starting inputs and as material for mutate.
// Entries are picked by index from the generator, so adding or reordering them changes what a
// given seed produces.
const QList<QByteArray> &corpus()
{
    static const QList<QByteArray> pictures = [] {
        const QImage picture = sample(40, 30);
        // The ids g, h and u are the ones the tokens refer to. Here h takes its stops from g; a
        // token that defines g in terms of h can close that into a cycle, and a use of u inserted
        // inside u makes the group contain itself.
        const QByteArray drawing =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"100\" height=\"80\">"
            "<defs><linearGradient id=\"g\"><stop offset=\"0\" stop-color=\"red\"/><stop offset=\"1\" stop-color=\"blue\"/>"
            "</linearGradient><linearGradient id=\"h\" xlink:href=\"#g\"/><g id=\"u\"><rect width=\"5\" height=\"5\"/></g></defs>"
            "<rect width=\"100\" height=\"80\" fill=\"url(#h)\"/><use xlink:href=\"#u\" x=\"10\"/><use xlink:href=\"#u\" y=\"10\"/>"
            "<path d=\"M0,0 C10 20,30 40,50 50 A20 20 0 1 1 90 70 z\" stroke=\"black\" stroke-width=\"3\"/>"
            "<text x=\"5\" y=\"70\" font-size=\"12\">Text<tspan fill=\"green\">span</tspan></text></svg>\n";
        // A PNG inside a drawing, so that decoding a drawing can lead on to decoding a picture.
        const QByteArray embedding =
            "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" width=\"50\" height=\"50\">"
            "<image width=\"50\" height=\"50\" xlink:href=\"data:image/png;base64,"
            + encoded(sample(8, 8), "png").toBase64() + "\"/></svg>\n";
        return QList<QByteArray>{
            encoded(picture, "png"),
            encoded(picture, "jpeg"),
            encoded(picture, "jpeg", true),
            encoded(picture, "bmp"),
            icon(encoded(sample(16, 16), "png")),
            TestSupport::plainPng(300, 200, qRgb(0, 128, 255)),
            QByteArray("GIF89a\x08\x00\x08\x00\x80\x00\x00\x00\x00\x00\xFF\xFF\xFF\x2C\x00\x00\x00\x00\x04\x00\x04\x00\x00"
                       "\x02\x02\x44\x01\x00\x3B", 32),
            drawing,
            gzipped(drawing),
            embedding,
        };
    }();
    return pictures;
}

// Fragments that random byte changes would hardly ever form. Those with zero bytes carry an
// explicit length, or they would end at the first zero. The references to /dev/zero name a file
// without an end: a decoder that followed one could read forever.
const QList<QByteArray> &tokens()
{
    static const QList<QByteArray> pieces = {
        QByteArray("\xFF\xDA\x00\x08\x01\x01\x00\x01\x05\x02", 10), // a scan
        QByteArray("\xFF\xC2\x00\x11\x08\x7F\xFF\x7F\xFF\x03\x01\x22\x00\x02\x11\x01\x03\x11\x01", 19), // a huge frame
        QByteArray("\xFF\xD9", 2),
        QByteArray("\xFF\x00", 2),
        "IHDR", "IDAT", "IEND", QByteArray("\x7F\xFF\xFF\xFF", 4), QByteArray("\x00\x00\x00\x00", 4),
        "<use xlink:href=\"#u\"/>", "<g id=\"u\">", "xlink:href=\"#h\"", "<linearGradient id=\"g\" xlink:href=\"#h\"/>",
        "<stop offset=\"0.5\" stop-color=\"red\"/>", "<tspan>x</tspan>", "<textArea width=\"9\">", "&#x1F600;",
        "width=\"100000\"", "viewBox=\"0 0 1e9 1e9\"", "stroke-width=\"1e6\"", "<image xlink:href=\"/dev/zero\"/>",
        "<!ENTITY e \"x\">", "<!DOCTYPE svg [", "]>", "<![CDATA[", "]]>", "<?xml-stylesheet href=\"/dev/zero\"?>",
        "data:image/png;base64,", QByteArray("\0", 1),
    };
    return pieces;
}

// The generator is passed by reference and advances with each edit, so the inputs of a run depend
// on all the draws before them.
QByteArray mutate(const QByteArray &bytes, QRandomGenerator &rng)
{
    return TestSupport::mutate(bytes, rng, tokens(), corpus(), [&rng](QByteArray &grown, qsizetype at) {
        // A run of a piece already there: many scans, uses, stops or chunks.
        const QByteArray piece = tokens().at(rng.bounded(int(tokens().size())));
        // bounded excludes its upper limit, so this inserts 1 to 2000 copies.
        grown.insert(at, piece.repeated(1 + int(rng.bounded(2000))));
    });
}

// Checks one input in this process; returns an explanation when the answer is not sound.
QString check(const QByteArray &bytes, int *made)
{
    // A fresh budget for each input, so that the peak read below belongs to this decode alone.
    ImageDecodeBudget budget(ImageDecodeBudget::sharedBytes);
    // Declared after the budget, so it is destroyed before the budget it was acquired from.
    ImageDecodeBudget::Grant grant;
    ImageDecodeJob job;
    job.bytes = bytes;
    job.maxPixelSize = side;
    QString problem;
    const ImageDecodeResult result = decodeHere(job, [&](qint64 cost) {
        // The earlier grant is let go before another is acquired, so this callback holds one at a
        // time.
        grant = {};
        if (cost < 0)
            problem = QStringLiteral("a negative cost asked for");
        // A cost equal to the maximum may still be granted; one above it is refused without
        // counting as a problem. A negative cost is refused too, but is remembered and reported
        // once the decode returns.
        if (cost < 0 || cost > job.maximumCost())
            return false;
        grant = budget.acquire(cost);
        return bool(grant);
    });
    if (!problem.isEmpty())
        return problem;
    // No picture is a sound answer, since most damaged inputs should be refused; only a picture
    // that was made is checked further.
    if (result.image) {
        if (result.image->isNull())
            return QStringLiteral("a null picture given as made");
        if (std::max(result.image->width(), result.image->height()) > side)
            return QStringLiteral("a thumbnail larger than asked for");
        // The peak is still positive after a grant has been released, so zero means the picture
        // was made though no positive cost was ever granted.
        if (budget.peak() <= 0)
            return QStringLiteral("a thumbnail made without any charge");
        ++*made;
    }
    return {};
}

} // namespace

// Qt Test runs mutatedPictures once for each row of its data function, so each seed gets its own
// generator, clock and counts.
class TestPictureFuzz : public QObject {
    Q_OBJECT
private slots:
    void mutatedPictures_data();
    void mutatedPictures();
};

void TestPictureFuzz::mutatedPictures_data()
{
    TestSupport::addFuzzSeedRows(20261214);
}

void TestPictureFuzz::mutatedPictures()
{
    QFETCH(quint32, seed);
    QRandomGenerator rng(seed);
    // A value that is not a number reads as 0, which runs nothing and fails the last check.
    const int iterations = qEnvironmentVariableIsSet("FERRO_FUZZ_ITERATIONS")
        ? qEnvironmentVariableIntValue("FERRO_FUZZ_ITERATIONS")
        : defaultIterations;
    QElapsedTimer clock;
    clock.start();
    int done = 0;
    int made = 0;
    for (int i = 0; i < iterations && (iterations != defaultIterations || !clock.hasExpired(budgetPerSeedMSecs)); ++i) {
        // The base is drawn before the mutation, from the same generator; swapping or adding draws
        // would make old seeds give other inputs.
        const QByteArray base = corpus().at(rng.bounded(int(corpus().size())));
        const QByteArray bytes = mutate(base, rng);
        const QString problem = check(bytes, &made);
        if (!problem.isEmpty()) {
            // The bytes are cut to 600, but the seed and iteration are enough to get the whole
            // input back: the clock can only end the loop, not change what is drawn.
            qWarning("seed %u iteration %d: %s\n%s", seed, i, qPrintable(problem), bytes.left(600).toBase64().constData());
            QFAIL("the decode's answer is not sound");
        }
        // True for iteration 0 as well, so even a very short run reaches a worker; the full 1500
        // make 100 worker runs.
        if (i % workerEvery == 0) {
            // Through a worker: the same bounds, whatever the decoders did there.
            const auto image = ImageUtilities::thumbnail(bytes, side);
            if (image && std::max(image->width(), image->height()) > side)
                QFAIL("a worker's thumbnail larger than asked for");
            // Checked while the picture is still held: a finished thumbnail must leave nothing
            // charged to the process-wide budget, or later decodes would have less to draw on.
            QCOMPARE(ImageDecodeBudget::shared().inUse(), 0);
        }
        ++done;
    }
    qInfo("%d inputs, %d thumbnails made, in %lld ms", done, made, clock.elapsed());
    // Fails a run that tested nothing instead of letting it pass.
    QVERIFY(done > 0);
}

QTEST_MAIN(TestPictureFuzz)
#include "tst_picturefuzz.moc"
