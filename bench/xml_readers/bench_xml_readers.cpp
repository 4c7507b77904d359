// The template library's four XML readers (template, canvas, package, property list) on
// document shapes that once made the stream reader's cost grow with the square of the size:
// attribute floods in every encoding, attribute lists in the document type, deep nesting,
// floods of declarations, elements at the attribute limit, beside ordinary documents. Each
// shape is read at about 4 MiB and at twice that, and again just under the reader's size cap.
// Every read runs in a child process of its own, which reports the time of the read and the
// growth of its peak resident memory.
//
//   bench_xml_readers [runs, default 3] [shape filter]
//       time: the best of the runs; memory: the largest growth. Verdicts: "linear" when twice
//       the size costs at most 3 times the time and memory (quadratic growth costs 4 times; 25 ms
//       and 4 MiB of slack for tiny figures, far below what a quadratic shape costs at these
//       sizes); "bound" when the read at the cap takes under 2 s and grows the peak by under
//       256 MiB. The floor beside it tells how fast the machine is. Exits non-zero when a
//       measurement could not be taken.
//   bench_xml_readers --read <reader> <file>
//       the child: reads one file and prints "<processor ms> <wall ms> <KiB> <outcome>"
//
// Times are processor time (user and system) of the read, which a busy machine inflates less
// than the wall clock; the table at the cap shows both.

#include "bench/BenchSupport.h"

#include "OrvoCore/OrvoCanvasParser.h"
#include "OrvoCore/OrvoInputFile.h"
#include "OrvoCore/OrvoPackageParser.h"
#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoCore/OrvoXmlText.h"
#include "OrvoCore/PropertyListReader.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QXmlStreamReader>

#include <time.h>

#include <algorithm>
#include <cstdio>
#include <functional>
#include <optional>

using BenchSupport::cpuMilliseconds;
using BenchSupport::fail;
using BenchSupport::peakResidentKiB;

namespace {

// The floor: the bare stream reader over the file's bytes, tokens read and dropped.
QString streamReaderOutcome(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("cannot open");
    QXmlStreamReader reader(file.readAll());
    reader.setNamespaceProcessing(false);
    while (!reader.atEnd())
        reader.readNext();
    return reader.hasError() ? reader.errorString() : QStringLiteral("read");
}

int readOne(const QString &reader, const QString &path)
{
    const long before = peakResidentKiB();
    const double cpuBefore = cpuMilliseconds();
    QElapsedTimer timer;
    timer.start();
    QString outcome = QStringLiteral("read");
    const QUrl url = QUrl::fromLocalFile(path);
    try {
        if (reader == QLatin1String("template"))
            OrvoTemplateParser().parse(url);
        else if (reader == QLatin1String("canvas"))
            OrvoCanvasParser().parse(url);
        else if (reader == QLatin1String("package"))
            OrvoPackageParser().parse(url);
        else if (reader == QLatin1String("stream reader"))
            outcome = streamReaderOutcome(path);
        else if (!PropertyListReader::readFile(path))
            outcome = QStringLiteral("nothing");
    } catch (const OrvoTemplateParser::OrvoParseError &error) {
        outcome = error.description();
    } catch (const OrvoCanvasParser::ParseError &error) {
        outcome = error.description();
    } catch (const OrvoPackageParser::ParseError &error) {
        outcome = error.description();
    }
    const double ms = double(timer.nsecsElapsed()) / 1e6;
    std::printf("%.3f %.3f %ld %s\n", cpuMilliseconds() - cpuBefore, ms, peakResidentKiB() - before,
                qPrintable(outcome));
    return 0;
}

// What a reader's documents are made of: the property list reader wants a plist root.
struct Flavour {
    QString reader;
    QString root;
    QString element; // one that takes attributes and text
    QString item;    // one that repeats
    qint64 cap;
};

QByteArray encode(const QString &text, QStringConverter::Encoding encoding, bool bom)
{
    QStringEncoder encoder(encoding, bom ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encoder(text);
}

struct Shape {
    QString name;
    std::function<QByteArray(const Flavour &, qint64 n)> make;
    // Whether the bare stream reader reads it in linear time, so that it can serve as the floor.
    bool floor = false;
};

QList<Shape> shapes()
{
    using E = QStringConverter::Encoding;
    const auto flood = [](const Flavour &f, qint64 n, QChar letter) {
        QString text = QLatin1Char('<') + f.root + QStringLiteral("><") + f.element;
        text.reserve(n * 12);
        for (qint64 i = 0; i < n; ++i)
            text += QLatin1Char(' ') + letter + QString::number(i) + QStringLiteral("=\"v\"");
        return text + QStringLiteral(">x</") + f.element + QStringLiteral("></") + f.root + QLatin1Char('>');
    };
    const auto attributes = [flood](E encoding, bool bom) {
        return [flood, encoding, bom](const Flavour &f, qint64 n) {
            return encode(flood(f, n, encoding == E::Utf8 ? QChar(u'a') : QChar(0x3E00)), encoding, bom);
        };
    };
    const auto declarations = [](const char *declaration) {
        return [declaration](const Flavour &f, qint64 n) {
            QByteArray xml = "<!DOCTYPE " + f.root.toLatin1() + " [";
            for (qint64 i = 0; i < n; ++i)
                xml += QByteArray(declaration).replace("#", QByteArray::number(i));
            return xml + "]><" + f.root.toLatin1() + "/>";
        };
    };
    return {
        {QStringLiteral("ordinary document"),
         [](const Flavour &f, qint64 n) {
             QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<" + f.root.toLatin1() + "><array>\n";
             for (qint64 i = 0; i < n; ++i) {
                 xml += f.reader == QLatin1String("property list")
                     ? "<dict><key>k</key><string>Caption " + QByteArray::number(i) + "</string></dict>\n"
                     : "<layer type=\"textbox\" frame=\"{{1, 2}, {3, 4}}\" zindex=\"" + QByteArray::number(i)
                         + "\"><string>Caption</string><font size=\"24\">Helvetica</font></layer>\n";
             }
             return xml + "</array></" + f.root.toLatin1() + ">\n";
         },
         true},
        {QStringLiteral("long text"),
         [](const Flavour &f, qint64 n) {
             return "<" + f.root.toLatin1() + "><" + f.element.toLatin1() + ">" + QByteArray(n, 'x') + "</"
                 + f.element.toLatin1() + "></" + f.root.toLatin1() + ">";
         },
         true},
        {QStringLiteral("attributes, UTF-8"), attributes(E::Utf8, false)},
        {QStringLiteral("attributes, UTF-16LE"), attributes(E::Utf16LE, false)},
        {QStringLiteral("attributes, UTF-16BE with BOM"), attributes(E::Utf16BE, true)},
        {QStringLiteral("attributes, UTF-32LE with BOM"), attributes(E::Utf32LE, true)},
        {QStringLiteral("elements at the attribute limit"),
         [](const Flavour &f, qint64 n) {
             QByteArray tag = "<" + f.item.toLatin1();
             for (int i = 0; i < OrvoXmlText::maximumAttributesPerElement; ++i)
                 tag += " a" + QByteArray::number(i) + "=\"\"";
             tag += "/>";
             return "<" + f.root.toLatin1() + "><array>" + tag.repeated(n) + "</array></" + f.root.toLatin1() + ">";
         },
         true},
        {QStringLiteral("one attribute list"),
         [](const Flavour &f, qint64 n) {
             QByteArray xml = "<!DOCTYPE " + f.root.toLatin1() + " [<!ATTLIST " + f.element.toLatin1();
             for (qint64 i = 0; i < n; ++i)
                 xml += " d" + QByteArray::number(i) + " CDATA \"v\"";
             return xml + ">]><" + f.root.toLatin1() + "><" + f.element.toLatin1() + "/></" + f.root.toLatin1() + ">";
         }},
        {QStringLiteral("attribute lists and elements"),
         [](const Flavour &f, qint64 n) {
             QByteArray xml = "<!DOCTYPE " + f.root.toLatin1() + " [";
             for (qint64 i = 0; i < n; ++i)
                 xml += "<!ATTLIST " + f.item.toLatin1() + " d" + QByteArray::number(i) + " CDATA \"v\">";
             xml += "]><" + f.root.toLatin1() + "><array>";
             xml += ("<" + f.item.toLatin1() + "/>").repeated(n);
             return xml + "</array></" + f.root.toLatin1() + ">";
         }},
        {QStringLiteral("external entity declarations"), declarations("<!ENTITY e# SYSTEM \"e.xml\">")},
        {QStringLiteral("notation declarations"), declarations("<!NOTATION n# SYSTEM \"n\">")},
        {QStringLiteral("deep nesting"),
         [](const Flavour &f, qint64 n) {
             return "<" + f.root.toLatin1() + ">" + QByteArray("<array>").repeated(n) + QByteArray("</array>").repeated(n)
                 + "</" + f.root.toLatin1() + ">";
         }},
        {QStringLiteral("deep nesting, unclosed"),
         [](const Flavour &f, qint64 n) { return "<" + f.root.toLatin1() + ">" + QByteArray("<array>").repeated(n); }},
    };
}

// The count that makes a document of about the given size, and not more: documents grow about
// linearly, a little faster as the numbers in them get longer.
qint64 countFor(const Shape &shape, const Flavour &flavour, qint64 bytes)
{
    const qint64 base = shape.make(flavour, 0).size();
    qint64 n = 1000;
    for (int round = 0; round < 4; ++round) {
        const qint64 size = shape.make(flavour, n).size();
        const double per = double(size - base) / double(n);
        const qint64 next = std::max<qint64>(1, qint64(double(bytes - base) / per * 0.995));
        if (next == n || (round > 0 && size <= bytes && double(size) > 0.98 * double(bytes)))
            break;
        n = next;
    }
    while (n > 1 && shape.make(flavour, n).size() > bytes)
        n = n * 98 / 100;
    return n;
}

struct Reading {
    double ms = 1e300; // processor time
    double wall = 1e300;
    long kib = 0;
    QString outcome;
    qint64 bytes = 0;
};

Reading measure(const QString &program, const QString &path, const QString &reader, qint64 bytes, int runs)
{
    Reading best;
    best.bytes = bytes;
    for (int run = 0; run < runs; ++run) {
        QProcess child;
        child.start(program, {QStringLiteral("--read"), reader, path});
        const QString failure = BenchSupport::toolFailure(child, QStringLiteral("the reading child"));
        if (!failure.isEmpty())
            fail(failure);
        const QString line = QString::fromUtf8(child.readAllStandardOutput()).trimmed();
        const QStringList parts = line.split(QLatin1Char(' '));
        bool okMs = false;
        bool okWall = false;
        bool okKib = false;
        const double ms = parts.value(0).toDouble(&okMs);
        const double wall = parts.value(1).toDouble(&okWall);
        const long kib = parts.value(2).toLong(&okKib);
        if (parts.size() < 4 || !okMs || !okWall || !okKib)
            fail(QStringLiteral("the reading child said: %1").arg(line));
        best.ms = std::min(best.ms, ms);
        best.wall = std::min(best.wall, wall);
        best.kib = std::max(best.kib, kib);
        best.outcome = parts.mid(3).join(QLatin1Char(' '));
    }
    return best;
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        fail(QStringLiteral("cannot write %1").arg(path));
}

QString shortOutcome(const QString &outcome)
{
    return outcome.size() > 44 ? outcome.left(43) + QChar(0x2026) : outcome;
}

} // namespace

int main(int argc, char **argv)
{
    if (argc == 4 && QByteArray(argv[1]) == "--read")
        return readOne(QString::fromLocal8Bit(argv[2]), QString::fromLocal8Bit(argv[3]));
    QCoreApplication app(argc, argv);
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    const QString filter = argc > 2 ? QString::fromLocal8Bit(argv[2]) : QString();
    const QString program = QCoreApplication::applicationFilePath();
    QTemporaryDir dir;
    if (!dir.isValid())
        fail(QStringLiteral("no temporary folder"));
    const QString path = dir.filePath(QStringLiteral("document.xml"));
    BenchSupport::onFailure([&dir] { dir.remove(); });

    const qint64 mib = 1024 * 1024;
    const QList<Flavour> flavours{
        {QStringLiteral("template"), QStringLiteral("layout"), QStringLiteral("layer"), QStringLiteral("layer"),
         OrvoInputFile::defaultLimit},
        {QStringLiteral("canvas"), QStringLiteral("data"), QStringLiteral("output"), QStringLiteral("destination"),
         OrvoInputFile::defaultLimit},
        {QStringLiteral("package"), QStringLiteral("package"), QStringLiteral("output"), QStringLiteral("price"),
         OrvoInputFile::defaultLimit},
        {QStringLiteral("property list"), QStringLiteral("plist"), QStringLiteral("string"), QStringLiteral("true"),
         PropertyListReader::maximumFileSize},
    };
    const qint64 small = 4 * mib;

    std::printf("best of %d runs; processor time of the read in ms, growth of the peak resident memory in MiB\n", runs);
    std::printf("%-32s %-13s %9s %9s %6s %7s %7s %6s  %-8s %s\n", "shape", "reader", "N (MiB)", "t(N)", "t(2N)", "t ratio",
                "m(N)", "m(2N)", "linear", "outcome");
    int linearMisses = 0;
    int boundMisses = 0;
    struct AtCap {
        QString shape;
        QString reader;
        Reading reading;
        std::optional<Reading> floor;
    };
    QList<AtCap> atCap;
    for (const Shape &shape : shapes()) {
        if (!filter.isEmpty() && !shape.name.contains(filter, Qt::CaseInsensitive))
            continue;
        for (const Flavour &flavour : flavours) {
            const qint64 n = countFor(shape, flavour, small);
            QByteArray document = shape.make(flavour, n);
            write(path, document);
            const Reading one = measure(program, path, flavour.reader, document.size(), runs);
            document = shape.make(flavour, 2 * n);
            write(path, document);
            const Reading two = measure(program, path, flavour.reader, document.size(), runs);
            const double timeRatio = two.ms / std::max(one.ms, 0.001);
            const bool linear = two.ms <= 3 * one.ms + 25 && two.kib <= 3 * one.kib + 4 * 1024;
            linearMisses += linear ? 0 : 1;
            std::printf("%-32s %-13s %9.2f %9.1f %6.0f %7.2f %7.1f %6.1f  %-8s %s\n", qPrintable(shape.name),
                        qPrintable(flavour.reader), double(one.bytes) / mib, one.ms, two.ms, timeRatio,
                        double(one.kib) / 1024, double(two.kib) / 1024, linear ? "met" : "NOT met",
                        qPrintable(shortOutcome(two.outcome)));
            std::fflush(stdout);

            document = shape.make(flavour, countFor(shape, flavour, flavour.cap - 64 * 1024));
            write(path, document);
            const Reading reading = measure(program, path, flavour.reader, document.size(), runs);
            std::optional<Reading> floor;
            if (shape.floor)
                floor = measure(program, path, QStringLiteral("stream reader"), document.size(), runs);
            atCap.append({shape.name, flavour.reader, reading, floor});
        }
    }

    std::printf("\nat the size cap (32 MiB; property lists 16 MiB): under 2 s and 256 MiB\n");
    std::printf("(floor: the bare stream reader over the same bytes, where it is linear, for the machine's speed)\n");
    std::printf("%-32s %-13s %9s %9s %9s %9s %9s  %-8s %s\n", "shape", "reader", "MiB", "ms", "wall ms", "peak MiB",
                "floor ms", "bound", "outcome");
    for (const AtCap &entry : atCap) {
        const bool met = entry.reading.ms < 2000 && entry.reading.kib < 256 * 1024;
        boundMisses += met ? 0 : 1;
        const QString floor = entry.floor ? QString::number(entry.floor->ms, 'f', 1) : QStringLiteral("-");
        std::printf("%-32s %-13s %9.2f %9.1f %9.1f %9.1f %9s  %-8s %s\n", qPrintable(entry.shape), qPrintable(entry.reader),
                    double(entry.reading.bytes) / mib, entry.reading.ms, entry.reading.wall, double(entry.reading.kib) / 1024,
                    qPrintable(floor), met ? "met" : "NOT met", qPrintable(shortOutcome(entry.reading.outcome)));
    }
    std::printf("\nlinear: %s (%d of %lld shape and reader pairs missed)\n", linearMisses ? "NOT met" : "met", linearMisses,
                qlonglong(atCap.size()));
    std::printf("per-file bound: %s (%d missed)\n", boundMisses ? "NOT met" : "met", boundMisses);
    return 0;
}
