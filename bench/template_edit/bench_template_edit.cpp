// Reading and editing template files of 1,000, 10,000 and 100,000 layers: the reader, one edit
// of one layer, and one edit of every layer, with the growth of each per tenfold (10 is
// linear). There is no outside tool for this format; a plain copy of the file through the same
// read and atomic write is measured as the floor.
//
//   bench_template_edit [runs, default 3]
//       each figure is the best of the runs; exits non-zero when a measurement could not be taken

#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoCore/OrvoTemplateSerializer.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdio>
#include <limits>
#include <stdexcept>

namespace S = OrvoTemplateSerializer;

namespace {

// n layers, text boxes, stamps and images in turn, laid out one tag per line.
QByteArray document(int n)
{
    QByteArray xml = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<layout size=\"{1800, 1200}\">\n";
    // The longest layer block stays under 260 bytes at these sizes, so this one allocation covers
    // the whole document and the appends need not move it.
    xml.reserve(n * 260);
    for (int i = 0; i < n; ++i) {
        // The remainders keep each origin inside the 1800 by 1200 layout: layer 2000 lands at
        // {200, 800}.
        const QByteArray frame = "{{" + QByteArray::number(i % 1800) + ", " + QByteArray::number(i % 1200) + "}, {100, 50}}";
        const QByteArray z = QByteArray::number(i);
        // measure() picks the kind of edit by the same remainder, so the order of these cases and
        // its branches must change together. Layer 4 gives 1 and is a stamp.
        switch (i % 3) {
        case 0:
            xml += "    <layer type=\"textbox\" frame=\"" + frame + "\" zindex=\"" + z + "\">\n"
                   "        <string>Caption " + z + "</string>\n"
                   "        <font size=\"24\">Helvetica</font>\n"
                   "        <color>#000000FF</color>\n"
                   "    </layer>\n";
            break;
        case 1:
            xml += "    <layer type=\"stamp\" frame=\"" + frame + "\" zindex=\"" + z + "\">\n"
                   "        <key>date</key>\n"
                   "        <string>longDate</string>\n"
                   "        <font size=\"12\">Helvetica</font>\n"
                   "    </layer>\n";
            break;
        default:
            xml += "    <layer type=\"image\" frame=\"" + frame + "\" zindex=\"" + z + "\">\n"
                   "        <key>photo</key>\n"
                   "        <filepath>photos/" + z + ".jpg</filepath>\n"
                   "    </layer>\n";
            break;
        }
    }
    xml += "</layout>\n";
    return xml;
}

void write(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    // A short write counts as a failure too, so no figure is taken on a truncated template.
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write the template");
}

QByteArray read(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read the result");
    return file.readAll();
}

// Throws instead of asserting, so the checks also hold in builds with NDEBUG; main() catches it
// and exits with 1.
void require(bool condition, const char *what)
{
    if (!condition)
        throw std::runtime_error(what);
}

// Milliseconds. Starting at infinity lets std::min take the first run's time without a special
// case.
struct Figures {
    double copy = std::numeric_limits<double>::infinity();
    double parse = std::numeric_limits<double>::infinity();
    double single = std::numeric_limits<double>::infinity();
    double all = std::numeric_limits<double>::infinity();
};

// Time since the last start(), with the fraction kept: 1,234,567 ns gives 1.234567. Call it before
// any checking of the result, or the check is timed as well.
double millisecondsOf(QElapsedTimer &timer)
{
    return double(timer.nsecsElapsed()) / 1e6;
}

Figures measure(int n, int runs)
{
    // Removes the folder and both files when measure() returns or throws.
    QTemporaryDir dir;
    require(dir.isValid(), "no temporary folder");
    const QString source = dir.filePath(QStringLiteral("source.xml"));
    const QString output = dir.filePath(QStringLiteral("output.xml"));
    const QByteArray xml = document(n);
    write(source, xml);
    const QUrl in = QUrl::fromLocalFile(source);
    const QUrl out = QUrl::fromLocalFile(output);

    // The edits are built before any timer starts, so their cost is in no figure. The key i is
    // both the layer's place in the file and the zindex document() gave it.
    QMap<qint64, S::TextboxEdits> everyTextbox;
    QMap<qint64, S::StampEdits> everyStamp;
    QMap<qint64, QString> everyPath;
    QMap<qint64, qint64> everyZindex;
    for (int i = 0; i < n; ++i) {
        // Reverses the stacking: with n = 1000, layer 0 gets 1000 and layer 999 gets 1.
        everyZindex.insert(i, n - i);
        if (i % 3 == 0) {
            S::TextboxEdits e;
            e.string = QStringLiteral("Edited caption %1").arg(i);
            e.fontSize = 18;
            everyTextbox.insert(i, e);
        } else if (i % 3 == 1) {
            S::StampEdits e;
            // document() writes no prefixString, so this edit has to add an element, where the
            // caption and path edits replace existing text.
            e.prefixString = QStringLiteral("Taken ");
            everyStamp.insert(i, e);
        } else {
            everyPath.insert(i, QStringLiteral("edited/%1.jpg").arg(i));
        }
    }
    S::TextboxEdits one;
    one.string = QStringLiteral("One edited caption");
    // Rounds the middle down to a multiple of 3, since only those layers are text boxes: n = 1000
    // gives 500 - 2 = 498.
    const qint64 middle = (n / 2) - (n / 2) % 3;

    Figures best;
    QElapsedTimer timer;
    for (int run = 0; run < runs; ++run) {
        timer.start();
        // With no edits at all this is the plain copy, the floor for the other figures; the output
        // must match the source byte for byte.
        S::applyEdits(in, out, {}, {}, {}, {}, {});
        best.copy = std::min(best.copy, millisecondsOf(timer));
        require(read(output) == xml, "the copy differs");

        timer.start();
        // The named result lives to the end of the loop body, so freeing its layers falls outside
        // the timed stretches.
        const OrvoTemplate parsed = OrvoTemplateParser().parse(in);
        best.parse = std::min(best.parse, millisecondsOf(timer));
        require(parsed.layers.size() == n, "the reader found another number of layers");

        timer.start();
        S::applyEdits(in, out, {}, {}, {}, {{middle, one}}, {});
        best.single = std::min(best.single, millisecondsOf(timer));
        // Generated captions read "Caption 498", so this phrase can only come from the edit;
        // exactly one means neither lost nor applied twice.
        require(read(output).count("One edited caption") == 1, "the single edit is missing");

        timer.start();
        S::applyEdits(in, out, {}, everyPath, everyZindex, everyTextbox, everyStamp);
        best.all = std::min(best.all, millisecondsOf(timer));
        const QByteArray edited = read(output);
        // For n = 1000 the expected counts are 334 captions, 333 prefixes and 333 paths.
        require(edited.count("Edited caption") == everyTextbox.size() && edited.count("<prefixString>Taken </prefixString>") == everyStamp.size()
                    && edited.count("<filepath>edited/") == everyPath.size(),
                "an edit of every layer is missing");
    }
    return best;
}

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // Text that is not a number converts to 0 and is raised to 1, as are negative counts, so every
    // figure gets at least one measurement.
    const int runs = argc > 1 ? std::max(1, QByteArray(argv[1]).toInt()) : 3;
    // Each size must be ten times the one before, or the growth table's heading no longer holds.
    const QList<int> sizes{1000, 10000, 100000};
    QList<Figures> figures;
    try {
        for (int n : sizes)
            figures << measure(n, runs);
    } catch (const std::exception &error) {
        // One failure at any size drops the whole table, so partial figures are never printed.
        std::fprintf(stderr, "measurement failed: %s\n", error.what());
        return 1;
    }

    std::printf("best of %d runs, milliseconds\n", runs);
    std::printf("%8s %12s %12s %12s %12s\n", "layers", "copy", "parse", "single edit", "edit all");
    for (qsizetype i = 0; i < sizes.size(); ++i)
        std::printf("%8d %12.2f %12.2f %12.2f %12.2f\n", sizes[i], figures[i].copy, figures[i].parse, figures[i].single,
                    figures[i].all);
    std::printf("growth per tenfold (10 is linear)\n");
    // Starts at 1 because each row divides by the size before it: 2 ms growing to 20 ms prints
    // 10.0, while quadratic work would near 100.
    for (qsizetype i = 1; i < sizes.size(); ++i)
        std::printf("%8s %12.1f %12.1f %12.1f %12.1f\n",
                    qPrintable(QStringLiteral("%1→%2").arg(sizes[i - 1]).arg(sizes[i])),
                    figures[i].copy / figures[i - 1].copy, figures[i].parse / figures[i - 1].parse,
                    figures[i].single / figures[i - 1].single, figures[i].all / figures[i - 1].all);
    std::printf("edit all / copy at %d layers: %.1f\n", sizes.last(), figures.last().all / figures.last().copy);
    return 0;
}
