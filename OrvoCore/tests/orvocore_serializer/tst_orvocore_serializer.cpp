/*
 * Checks the text-level editing of template files: number and element formatting, edits by layer
 * index, adding and removing layers, refusals, and the scanner that finds layers in raw text. The
 * central rule is that an edit changes only the stretches it targets and leaves all other bytes as
 * they were, which is why results are compared byte for byte. A typical test writes a small
 * document, runs an operation from a source to a destination URL, and compares the output, often
 * also through the template parser. Failures are expected as typed exceptions with the destination
 * left untouched. The tests share one temporary folder and reuse file names in it, so a test has
 * to write or remove the files it depends on.
 */
#include "OrvoCore/OrvoLayerScanner.h"
#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoCore/OrvoTemplateSerializer.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstring>
#include <functional>
#include <future>
#include <limits>
#include <tuple>

namespace S = OrvoTemplateSerializer;
using Edit = std::function<void(const QUrl &source, const QUrl &destination)>;
// Lets a test data column hold the callable, so that a row can carry the operation it tests. The
// declaration specialises a Qt template and therefore has to stand outside any namespace.
Q_DECLARE_METATYPE(Edit)
using TextEdit = std::function<void(const QUrl &file, const QString &text)>;
// Unlike Edit, this form takes one file that is both source and destination, plus the text to be
// written into it.
Q_DECLARE_METATYPE(TextEdit)

namespace {

// Returns a marker for a file that cannot be opened, so a missing output never compares equal to
// an empty one. One removeLayer() row expects an empty output and relies on that difference.
QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

// Replaces any previous content. The QFile closes when it goes out of scope, so the bytes are on
// hand for whatever reads the file next. The parent folder must already exist.
void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

QByteArray fixtureBytes()
{
    // FIXTURES_DIR has to be a string literal defined by the build, as it is joined to the file
    // name at compile time.
    return readBytes(QStringLiteral(FIXTURES_DIR "/Card.xml"));
}

// A document of layers, one tag per line, as the editor usually meets it.
QByteArray doc(const QByteArray &layers)
{
    // The closing tag begins its own line, which the add functions need in order to find their
    // insertion point. The layers passed in must therefore end with a line feed.
    return "<layout size=\"{10, 10}\">\n" + layers + "</layout>\n";
}

const QByteArray textbox = "    <layer type=\"textbox\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"1\">\n"
                           "        <string>Hi</string>\n"
                           "        <font>Helvetica</font>\n"
                           "    </layer>\n";
// The closing tag stands on its own line, so new child elements can be inserted. There is no
// string, colour or rotation element here, which lets the edit rows tell replacing from inserting.
const QByteArray image = "    <layer type=\"image\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"2\">\n"
                         "        <key>k</key>\n"
                         "    </layer>\n";

// Turns the expected exception into a value that QCOMPARE can check. An operation that throws
// nothing aborts the whole run through qFatal, which does not return, so no return statement
// follows it. Exceptions of another type pass through to the caller.
S::SerializerError::Kind errorKind(const std::function<void()> &operation, QString *description = nullptr)
{
    try {
        operation();
    } catch (const S::SerializerError &error) {
        if (description)
            *description = error.description();
        return error.kind();
    }
    qFatal("no error thrown");
}

// The reference patterns the scanner stands in for.
QList<OrvoLayerScanner::Span> regexStretches(const QString &text)
{
    QList<OrvoLayerScanner::Span> spans;
    // The lazy middle part ends a stretch at the first closing tag, so nested layers yield one
    // stretch that stops at the inner close: <layer><layer></layer></layer> gives 0 to 22. With
    // Unicode properties on, \b treats an accented letter as part of the word, so a name that
    // continues with one is not taken for a layer.
    const QRegularExpression re(QStringLiteral("<layer\\b[^>]*>[\\s\\S]*?</layer>"),
                                QRegularExpression::UseUnicodePropertiesOption);
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        spans.append(OrvoLayerScanner::Span{m.capturedStart(), m.capturedEnd()});
    }
    return spans;
}

// Each result holds two spans, the match from the start of the tag to the closing quote, and the
// value between the quotes. For <layer zindex="1"> they are 0 to 17 and 15 to 16. The attribute
// name goes into the pattern unescaped, so it must not contain pattern characters.
QList<OrvoLayerScanner::AttributeMatch> regexAttributes(const QString &text, const QString &attribute)
{
    QList<OrvoLayerScanner::AttributeMatch> matches;
    // Excluding > keeps the search inside the opening tag, and \b before the name rejects a longer
    // attribute that merely ends in it, such as xzindex.
    const QRegularExpression re(QStringLiteral("<layer\\b[^>]*?\\b") + attribute + QStringLiteral("=\"([^\"]*)\""),
                                QRegularExpression::UseUnicodePropertiesOption);
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        matches.append(OrvoLayerScanner::AttributeMatch{{m.capturedStart(), m.capturedEnd()}, {m.capturedStart(1), m.capturedEnd(1)}});
    }
    return matches;
}

} // namespace

class TestOrvoCoreSerializer : public QObject {
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    QString path(const QString &name) const { return m_dir.filePath(name); }
    QUrl url(const QString &name) const { return QUrl::fromLocalFile(path(name)); }

private slots:
    void textForms_data()
    {
        QTest::addColumn<QString>("got");
        QTest::addColumn<QString>("expected");
        QTest::newRow("16") << S::numberString(16) << "16";
        QTest::newRow("16.25") << S::numberString(16.25) << "16.25";
        QTest::newRow("-90") << S::numberString(-90) << "-90";
        // The sign of negative zero is dropped, so an attribute never reads -0.
        QTest::newRow("minus zero") << S::numberString(-0.0) << "0";
        QTest::newRow("2e9") << S::numberString(2000000000) << "2000000000";
        QTest::newRow("1e9") << S::numberString(1000000000) << "1000000000";
        QTest::newRow("12.5") << S::numberString(12.5) << "12.5";
        // Fifteen significant digits are kept. With that precision, the general number format
        // switches to an exponent at 1e15 and for very small values, as the next two rows show.
        QTest::newRow("third") << S::numberString(1.0 / 3) << "0.333333333333333";
        QTest::newRow("1e15") << S::numberString(1e15) << "1e+15";
        QTest::newRow("1e-7") << S::numberString(0.0000001) << "1e-07";
        // Frames are written in whole numbers: 10.5 becomes 11, 99.5 becomes 100, and -0.4 becomes
        // 0 without a minus sign.
        QTest::newRow("frame") << S::frameString(QRectF(10.5, -0.4, 200, 99.5)) << "{{11, 0}, {200, 100}}";
        // A negative width is normalised by moving the origin: x becomes 0 - 10 = -10 and the
        // width becomes 10.
        QTest::newRow("frame negative width") << S::frameString(QRectF(0, 0, -10, 5)) << "{{-10, 0}, {10, 5}}";
        // Shows that normalising comes before rounding. The height of -0.5 moves y from 2.5 to 2
        // and becomes 0.5; then -2.5 rounds to -3 and both halves round to 1. Rounding first would
        // have turned y into 3.
        QTest::newRow("frame halves away") << S::frameString(QRectF(-2.5, 2.5, 0.5, -0.5)) << "{{-3, 2}, {1, 1}}";
        // Half intensity is 0.5 * 255 = 127.5, which rounds up to 128, or 80 in hexadecimal.
        QTest::newRow("orange") << S::hexColorString(OrvoColor::srgb(1, 0.5, 0, 1)) << "#FF8000FF";
        QTest::newRow("grey") << S::hexColorString(OrvoColor::gray(0.5, 1)) << "#808080FF";
        // Components are held within 0 to 1 and NaN counts as 0, so -1, 2, NaN and 0.5 become 00,
        // FF, 00 and 80. The edit functions are stricter and refuse a NaN colour before formatting
        // it.
        QTest::newRow("clamped") << S::hexColorString(OrvoColor::srgb(-1, 2, std::nan(""), 0.5)) << "#00FF0080";
        // An sRGB colour with three components instead of four falls back to opaque black, even
        // though all three are at full intensity.
        QTest::newRow("three components") << S::hexColorString(OrvoColor(OrvoColor::Space::SRGB, {1, 1, 1}))
                                          << "#000000FF";
        QTest::newRow("shadow") << S::shadowElementString(OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, -2)))
                                << "<shadow blur=\"4\" color=\"#000000FF\" offset=\"{2, -2}\">yes</shadow>";
        // The element text carries the border's on or off state, while clipping is a separate
        // attribute, so a border that is off can still clip its content.
        QTest::newRow("border") << S::borderElementString(OrvoBorderAttrs(false, true, OrvoColor::white(), 1.5))
                                << "<border clipsContent=\"yes\" color=\"#FFFFFFFF\" width=\"1.5\">no</border>";
        QTest::newRow("background") << S::backgroundElementString(OrvoBackgroundAttrs(true, OrvoColor::white()))
                                    << "<background color=\"#FFFFFFFF\">yes</background>";
        // An ampersand is always escaped, even where it already starts an entity, so &amp; comes
        // out as &amp;amp; and reads back as the same literal text. Quotes need no escape in
        // element text and stay as they are.
        QTest::newRow("escape") << S::escapedText(QStringLiteral("a&b<c>\"'&amp;")) << "a&amp;b&lt;c&gt;\"'&amp;amp;";
    }
    void textForms()
    {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }

    // The five maps passed to applyEdits() are, in order, frames, file paths, zindexes, textbox
    // edits and stamp edits, each keyed by an index. The index does not mean the same thing
    // throughout: frames and zindexes count the layer tags that carry that attribute, while the
    // other three count layers.
    void edits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QByteArray>("expected");

        // The middle layer has neither a zindex nor a file path. That makes the two ways of
        // counting give different answers, and offers a valid layer index with no element to
        // replace.
        const QByteArray three = doc("    <layer type=\"image\" zindex=\"1\" frame=\"{{0, 0}, {1, 1}}\"><filepath>a</filepath></layer>\n"
                                     "    <layer type=\"image\" frame=\"{{0, 0}, {2, 2}}\"></layer>\n"
                                     "    <layer type=\"image\" zindex=\"3\" frame=\"{{0, 0}, {3, 3}}\"><filepath>c</filepath></layer>\n");

        QTest::newRow("nothing") << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {}, {}); })
                                 << three;
        QTest::newRow("file path escaped")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{2, "a&b<c>.png"}}, {}, {}, {}); })
            << QByteArray(three).replace("<filepath>c</filepath>", "<filepath>a&amp;b&lt;c&gt;.png</filepath>");
        // Layer 1 exists but holds no filepath element. The edit is dropped without an error, and
        // no element is inserted.
        QTest::newRow("file path missing element")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{1, "x"}}, {}, {}, {}); }) << three;
        // Key 1 reaches the third layer, because the second one has no zindex and is not counted.
        QTest::newRow("zindex counts tags with the attribute")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{1, -12}}, {}, {}); })
            << QByteArray(three).replace("zindex=\"3\"", "zindex=\"-12\"");
        QTest::newRow("frames")
            << three
            << Edit([](const QUrl &s, const QUrl &d) {
                   // The second frame starts at x 1.5, which is rounded to 2; the layer between
                   // the two edited ones keeps its own frame.
                   S::applyFrameEdits(s, d, {{0, QRectF(0, 0, -10, 5)}, {2, QRectF(1.5, 2, 3, 4)}});
               })
            << QByteArray(three)
                   .replace("{{0, 0}, {1, 1}}", "{{-10, 0}, {10, 5}}")
                   .replace("{{0, 0}, {3, 3}}", "{{2, 2}, {3, 4}}");
        // Negative keys are skipped without an error in all the maps used here. removeLayer()
        // differs: it raises a layer count mismatch for a negative index.
        QTest::newRow("negative keys")
            << three
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.color = OrvoColor::black();
                   S::applyEdits(s, d, {{-1, QRectF()}}, {{-1, "x"}}, {{-1, 1}}, {{-1, e}}, {});
               })
            << three;

        // Three shapes of the same tag: no attributes, a size already present, and irregular
        // spacing without a size.
        const QByteArray fonts = doc("    <layer type=\"textbox\">\n        <font>Helvetica</font>\n    </layer>\n"
                                     "    <layer type=\"textbox\">\n        <font face=\"x\" size=\"9\">Helvetica</font>\n    </layer>\n"
                                     "    <layer type=\"textbox\">\n        <font  face=\"y\" >H</font>\n    </layer>\n");
        // An existing size is replaced in place, and a missing one is appended after the other
        // attributes. When one is appended, the spacing inside the tag is tidied as well, so the
        // third tag loses its double space and the space before its end.
        QTest::newRow("font size")
            << fonts
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.fontSize = 12;
                   S::applyEdits(s, d, {}, {}, {}, {{0, e}, {1, e}, {2, e}}, {});
               })
            << QByteArray(fonts)
                   .replace("<font>Helvetica", "<font size=\"12\">Helvetica")
                   .replace("size=\"9\"", "size=\"12\"")
                   .replace("<font  face=\"y\" >", "<font face=\"y\" size=\"12\">");
        // Only the element text changes; the face and size attributes stay.
        QTest::newRow("font name escaped")
            << fonts
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.fontName = QStringLiteral("A&B");
                   S::applyEdits(s, d, {}, {}, {}, {{1, e}}, {});
               })
            << QByteArray(fonts).replace("size=\"9\">Helvetica", "size=\"9\">A&amp;B");
        // A textbox edit does not create a missing string element, whereas the stamp edit in the
        // next row does.
        QTest::newRow("textbox string only replaced")
            << doc(image)
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.string = QStringLiteral("new");
                   S::applyEdits(s, d, {}, {}, {}, {{0, e}}, {});
               })
            << doc(image);
        // An inserted child goes just before the closing tag, indented four spaces deeper than
        // that tag: a close at column 4 puts the child at column 8.
        QTest::newRow("stamp string inserted")
            << doc(image)
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::StampEdits e;
                   e.stringFormat = QStringLiteral("shortDate");
                   S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
               })
            << doc(QByteArray(image).replace("    </layer>", "        <string>shortDate</string>\n    </layer>"));
        // The existing flag is rewritten to no instead of being removed. The other flag is missing
        // and so is inserted, at the closing tag's two spaces plus four, which is why the two
        // children end up with different indentation.
        QTest::newRow("stamp flag to no")
            << doc("  <layer type=\"stamp\">\n    <hideExtension>yes</hideExtension>\n  </layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::StampEdits e;
                   e.hideExtension = false;
                   e.hideImageNumber = true;
                   S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
               })
            << doc("  <layer type=\"stamp\">\n    <hideExtension>no</hideExtension>\n"
                   "      <hideImageNumber>yes</hideImageNumber>\n  </layer>\n");
        // Edits are applied by index without checking the layer's type, so a textbox record works
        // on an image layer. Several missing children are inserted one after another, colour
        // before rotation.
        QTest::newRow("textbox edits on an image layer")
            << doc(image)
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.color = OrvoColor::srgb(1, 0.5, 0, 1);
                   e.rotation = -90;
                   S::applyEdits(s, d, {}, {}, {}, {{0, e}}, {});
               })
            << doc(QByteArray(image).replace("    </layer>", "        <color>#FF8000FF</color>\n"
                                                             "        <rotation>-90</rotation>\n    </layer>"));
        // A record with no field set changes nothing, even when its index is valid.
        QTest::newRow("empty record")
            << doc(textbox + image)
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {{0, {}}}, {{1, {}}}); })
            << doc(textbox + image);
        // The shadow element is replaced as a whole, attributes included, so the old blur does not
        // survive. The missing background is inserted even though it is switched off.
        QTest::newRow("styles replaced and inserted")
            << doc("    <layer type=\"textbox\">\n        <shadow blur=\"1\">no</shadow>\n    </layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.shadow = OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, -2));
                   e.background = OrvoBackgroundAttrs(false, OrvoColor::gray(0.5, 1));
                   S::applyEdits(s, d, {}, {}, {}, {{0, e}}, {});
               })
            << doc("    <layer type=\"textbox\">\n"
                   "        <shadow blur=\"4\" color=\"#000000FF\" offset=\"{2, -2}\">yes</shadow>\n"
                   "        <background color=\"#808080FF\">no</background>\n    </layer>\n");
        // Insertion needs a closing tag that begins its own line, so the prefix is dropped without
        // an error while the existing key is still replaced.
        QTest::newRow("one-line layer: replace works, insert does nothing")
            << doc("<layer type=\"stamp\"><key>a</key></layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::StampEdits e;
                   e.key = QStringLiteral("b<");
                   e.prefixString = QStringLiteral("p");
                   S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
               })
            << doc("<layer type=\"stamp\"><key>b&lt;</key></layer>\n");
        // As the reader sees it: a layer of its own, so the next one is layer 1.
        QTest::newRow("empty-element layer is a layer of its own")
            << doc("  <layer type=\"image\" frame=\"\"/>\n  <layer type=\"image\">\n    <filepath>x</filepath>\n  </layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{1, "y"}}, {}, {}, {}); })
            << doc("  <layer type=\"image\" frame=\"\"/>\n  <layer type=\"image\">\n    <filepath>y</filepath>\n  </layer>\n");
        // Line endings must survive the trip through decoded text, or a one-character edit would
        // rewrite every line of the file.
        QTest::newRow("CR LF kept")
            << QByteArray("<layout>\r\n  <layer zindex=\"1\">\r\n  </layer>\r\n</layout>\r\n")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{0, 2}}, {}, {}); })
            << QByteArray("<layout>\r\n  <layer zindex=\"2\">\r\n  </layer>\r\n</layout>\r\n");
        // The byte-order mark and the two-byte character come back as they were. The old frame
        // uses the plain comma form, and the edit replaces the whole value with the braced form.
        QTest::newRow("byte-order mark and non-ASCII kept")
            << QByteArray("\xEF\xBB\xBF<layout>\n<!-- caf\xC3\xA9 -->\n  <layer frame=\"1,2,3,4\"></layer>\n</layout>")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF(5, 6, 7, 8)}}); })
            << QByteArray("\xEF\xBB\xBF<layout>\n<!-- caf\xC3\xA9 -->\n  <layer frame=\"{{5, 6}, {7, 8}}\"></layer>\n</layout>");
    }
    void edits()
    {
        QFETCH(QByteArray, input);
        QFETCH(Edit, edit);
        QFETCH(QByteArray, expected);
        writeBytes(path(QStringLiteral("in.xml")), input);
        // Removing the old output proves that the operation wrote the file, even in rows where the
        // content does not change. The last comparison shows that the source is left alone.
        QFile::remove(path(QStringLiteral("out.xml")));
        edit(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")));
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), expected);
        QCOMPARE(readBytes(path(QStringLiteral("in.xml"))), input);
    }

    // Edits the fixture in place and reads it back with the parser, then checks at byte level that
    // nothing else moved. The parser confirms what the edits mean, and the byte comparison catches
    // side effects that it would not notice.
    void roundTripThroughReader()
    {
        const QByteArray original = fixtureBytes();
        writeBytes(path(QStringLiteral("card.xml")), original);
        OrvoTemplate before = OrvoTemplateParser().parse(url(QStringLiteral("card.xml")));
        QCOMPARE(before.layers.size(), 4); // the unknown kind is dropped by the reader

        S::TextboxEdits box;
        box.string = QStringLiteral("Tom & Jerry");
        box.fontSize = 10.5;
        box.color = OrvoColor::srgb(1, 0.5, 0, 1);
        box.border = OrvoBorderAttrs(true, true, OrvoColor::white(), 2);
        S::StampEdits stamp;
        stamp.stringFormat = QStringLiteral("longDate");
        stamp.hideExtension = false;
        stamp.fontName = QStringLiteral("Avenir");
        // Source and destination are the same file, so the text has to be read in full before
        // anything is written. Index 4 addresses the layer of unknown kind: the serializer counts
        // it although the reader drops it.
        S::applyEdits(url(QStringLiteral("card.xml")), url(QStringLiteral("card.xml")), {{1, QRectF(1, 2, 3, 4)}},
                      {{1, QStringLiteral("new photo.jpg")}, {4, QStringLiteral("still/unknown.png")}},
                      {{0, 10}}, {{2, box}}, {{3, stamp}});

        const OrvoTemplate after = OrvoTemplateParser().parse(url(QStringLiteral("card.xml")));
        QCOMPARE(after.layers.size(), 4);
        QCOMPARE(after.layers[0].zindex(), 10);
        QCOMPARE(after.layers[0].graphic()->filepath, QStringLiteral("Backgrounds/paper.png"));
        QCOMPARE(after.layers[1].image()->filepath, QStringLiteral("new photo.jpg"));
        // The image tag has no zindex: frame index 1 counts frame-carrying tags, which is it.
        QCOMPARE(after.layers[1].frame(), QRectF(1, 2, 3, 4));
        const OrvoTextboxLayer *t = after.layers[2].textbox();
        QCOMPARE(t->string, QStringLiteral("Tom & Jerry"));
        QCOMPARE(t->fontSize, 10.5);
        QCOMPARE(t->fontName, QStringLiteral("Helvetica"));
        // Colours pass through two hexadecimal digits per component, so 0.5 returns as 128 / 255,
        // about 0.502, and cannot be compared with the original value.
        QCOMPARE(t->color, OrvoColor::srgb(1, 128 / 255.0, 0, 1));
        QCOMPARE(t->border, OrvoBorderAttrs(true, true, OrvoColor::white(), 2));
        // The record set no shadow, so the one from the fixture must come back unchanged.
        QCOMPARE(t->shadow, before.layers[2].textbox()->shadow);
        const OrvoStampLayer *s = after.layers[3].stamp();
        QCOMPARE(s->stringFormat, QStringLiteral("longDate"));
        QVERIFY(!s->hideExtension);
        QCOMPARE(s->fontName, QStringLiteral("Avenir"));

        // Everything outside the edited stretches keeps its bytes.
        const QByteArray edited = readBytes(path(QStringLiteral("card.xml")));
        // Finds the first byte that differs. The zindex of layer 0 is the earliest edit in the
        // file, so everything before the difference has to end exactly where that attribute's
        // value begins.
        const qsizetype firstChange = [&] {
            qsizetype i = 0;
            while (i < original.size() && original[i] == edited[i])
                ++i;
            return i;
        }();
        QVERIFY(original.left(firstChange).endsWith("<layer zindex=\""));
        // From the unknown layer to the end of the file, only the file path may differ. Together
        // with the check on the first change, this guards both ends of the document.
        QVERIFY(edited.endsWith(original.mid(original.indexOf("    <layer type=\"unknownKind\""))
                                    .replace("kept/as/is.png", "still/unknown.png")));
        QVERIFY(edited.contains("<!-- Hand-edited: odd indentation"));
        QVERIFY(edited.contains("\t<hasMovableFrame>yes</hasMovableFrame>\n"));
        QVERIFY(edited.contains("<custom>left alone</custom>"));
        QVERIFY(edited.contains("extra=\"kept\""));
    }

    // Each row has an index past the end of what it counts. The test document has three layers and
    // three frames but only two zindexes.
    void layerCountMismatch_data()
    {
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("description");
        // Index 0 is valid and index 3 is not. The edit is refused as a whole, so the valid frame
        // is not written either.
        QTest::newRow("frame 3 of 3")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF()}, {3, QRectF()}}); })
            << "XML has 3 <layer> elements but edit references index 3";
        // The message speaks of layer elements, but for zindexes the number it gives is that of
        // the tags carrying the attribute, here two.
        QTest::newRow("zindex counts attributes")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{2, 0}}, {}, {}); })
            << "XML has 2 <layer> elements but edit references index 2";
        // Both maps are out of range, and the error names index 5 and not 7: file paths are
        // checked before frames, although frames come first in the argument list.
        QTest::newRow("first failing kind is file paths")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {{7, QRectF()}}, {{5, "x"}}, {}, {}, {}); })
            << "XML has 3 <layer> elements but edit references index 5";
        // The range check applies even to a record that would change nothing.
        QTest::newRow("stamp")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {}, {{3, {}}}); })
            << "XML has 3 <layer> elements but edit references index 3";
        QTest::newRow("remove 3 of 3") << Edit([](const QUrl &s, const QUrl &d) { S::removeLayer(s, d, 3); })
                                       << "XML has 3 <layer> elements but edit references index 3";
        QTest::newRow("remove negative") << Edit([](const QUrl &s, const QUrl &d) { S::removeLayer(s, d, -1); })
                                         << "XML has 3 <layer> elements but edit references index -1";
    }
    void layerCountMismatch()
    {
        QFETCH(Edit, edit);
        QFETCH(QString, description);
        writeBytes(path(QStringLiteral("in.xml")),
                   doc("<layer zindex=\"1\" frame=\"\"></layer>\n<layer frame=\"\"></layer>\n<layer zindex=\"2\" frame=\"\"></layer>\n"));
        // Content put here beforehand makes any write visible: a refused edit has to leave it in
        // place.
        writeBytes(path(QStringLiteral("out.xml")), "old content");
        QString got;
        QCOMPARE(errorKind([&] { edit(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml"))); }, &got),
                 S::SerializerError::Kind::LayerCountMismatch);
        QCOMPARE(got, description);
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), QByteArray("old content"));
    }

    void readAndWriteFailures()
    {
        writeBytes(path(QStringLiteral("out.xml")), "old content");
        QString description;
        QCOMPARE(errorKind([&] { S::applyEdits(url(QStringLiteral("nope.xml")), url(QStringLiteral("out.xml")), {}, {}, {}, {}, {}); },
                           &description),
                 S::SerializerError::Kind::CannotReadSource);
        QVERIFY(description.startsWith(QStringLiteral("Could not read source XML at ") + path(QStringLiteral("nope.xml")) + ": "));

        // In UTF-8 the byte E9 opens a three-byte sequence, and the following < cannot continue
        // one. The text is therefore invalid and counts as unreadable; it is not decoded with
        // replacement characters, which would damage the file on saving.
        writeBytes(path(QStringLiteral("latin1.xml")), "<layout>caf\xE9</layout>\n");
        QCOMPARE(errorKind([&] { S::removeLayer(url(QStringLiteral("latin1.xml")), url(QStringLiteral("out.xml")), 0); }),
                 S::SerializerError::Kind::CannotReadSource);

        // A source too large to be a template is refused before it is read whole.
        {
            QFile big(path(QStringLiteral("big.xml")));
            QVERIFY(big.open(QIODevice::WriteOnly));
            // Resizing gives the file its length without the test having to write 33 MiB of data.
            QVERIFY(big.resize(33 * 1024 * 1024));
        }
        QCOMPARE(errorKind([&] { S::applyEdits(url(QStringLiteral("big.xml")), url(QStringLiteral("out.xml")), {}, {}, {}, {}, {}); }),
                 S::SerializerError::Kind::CannotReadSource);
        QFile::remove(path(QStringLiteral("big.xml")));
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), QByteArray("old content"));

        writeBytes(path(QStringLiteral("in.xml")), doc(image));
        // The parent folder does not exist. The write fails and does not create it, and the
        // message carries the destination path.
        const QString unwritable = path(QStringLiteral("no-such-folder/out.xml"));
        QCOMPARE(errorKind([&] { S::applyEdits(url(QStringLiteral("in.xml")), QUrl::fromLocalFile(unwritable), {}, {}, {}, {}, {}); },
                           &description),
                 S::SerializerError::Kind::WriteFailed);
        QVERIFY(description.startsWith(QStringLiteral("Failed to write ") + unwritable + ": "));
        QVERIFY(!QFile::exists(unwritable));

        QCOMPARE(S::SerializerError::regexInitFailed().description(),
                 QStringLiteral("Internal: frame-attribute regex failed to compile"));
    }

    void addLayers_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QByteArray>("block");

        // In the first document the closing layout tag starts at column 0, in the second at column
        // 4. That tells the graphic block, which follows the tag's indentation, from the other
        // kinds, which use a fixed one.
        const QByteArray flat = "<layout>\n" + image + "</layout>\n";
        const QByteArray indented = "<root>\n    <layout>\n" + image + "    </layout>\n</root>\n";
        // The block is indented four spaces deeper than the closing layout tag, so it starts at
        // column 4 here and at column 8 in the next row. A flag is written only when true, which
        // is why the movable flag is missing.
        QTest::newRow("graphic, column 1")
            << flat
            << Edit([](const QUrl &s, const QUrl &d) { S::addGraphicLayer(s, d, QRectF(0, 0, 10, 20), 3, "a&b.png", false, true); })
            << QByteArray("    <layer type=\"graphic\" frame=\"{{0, 0}, {10, 20}}\" zindex=\"3\">\n"
                          "        <filepath>a&amp;b.png</filepath>\n"
                          "        <hasReplaceableContent>yes</hasReplaceableContent>\n"
                          "    </layer>\n");
        QTest::newRow("graphic follows indentation")
            << indented
            << Edit([](const QUrl &s, const QUrl &d) { S::addGraphicLayer(s, d, QRectF(1, 1, 1, 1), -1, "g.png", true, false); })
            << QByteArray("        <layer type=\"graphic\" frame=\"{{1, 1}, {1, 1}}\" zindex=\"-1\">\n"
                          "            <filepath>g.png</filepath>\n"
                          "            <hasMovableFrame>yes</hasMovableFrame>\n"
                          "        </layer>\n");
        // The image, textbox and stamp blocks always start at column 8. The two rows after this
        // one show it on the flat document, where following the closing tag would have given
        // column 4.
        QTest::newRow("image, fixed indentation")
            << indented
            << Edit([](const QUrl &s, const QUrl &d) { S::addImageLayer(s, d, QRectF(1, 2, 3, 4), 0, "photo2", "p.jpg"); })
            << QByteArray("        <layer type=\"image\" frame=\"{{1, 2}, {3, 4}}\" zindex=\"0\">\n"
                          "            <key>photo2</key>\n"
                          "            <filepath>p.jpg</filepath>\n"
                          "        </layer>\n");
        // The text alignment and colour are passed as ready-made strings, unlike in the edit
        // records, where the colour is a value that gets formatted.
        QTest::newRow("textbox")
            << flat
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::addTextboxLayer(s, d, QRectF(0, 0, 5, 5), 4, "Tom & Jerry", "Helvetica", 10.5, "#FF8000FF", "center");
               })
            << QByteArray("        <layer type=\"textbox\" frame=\"{{0, 0}, {5, 5}}\" zindex=\"4\">\n"
                          "            <string>Tom &amp; Jerry</string>\n"
                          "            <font size=\"10.5\">Helvetica</font>\n"
                          "            <color>#FF8000FF</color>\n"
                          "            <textAlignment>center</textAlignment>\n"
                          "        </layer>\n");
        QTest::newRow("stamp")
            << flat
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::addStampLayer(s, d, QRectF(0, 0, 5, 5), 5, "filename", "<x>", "Avenir", 12, "000000", "right");
               })
            << QByteArray("        <layer type=\"stamp\" frame=\"{{0, 0}, {5, 5}}\" zindex=\"5\">\n"
                          "            <key>filename</key>\n"
                          "            <string>&lt;x&gt;</string>\n"
                          "            <font size=\"12\">Avenir</font>\n"
                          "            <color>000000</color>\n"
                          "            <textAlignment>right</textAlignment>\n"
                          "        </layer>\n");
    }
    void addLayers()
    {
        QFETCH(QByteArray, input);
        QFETCH(Edit, edit);
        QFETCH(QByteArray, block);
        writeBytes(path(QStringLiteral("doc.xml")), input);
        edit(url(QStringLiteral("doc.xml")), url(QStringLiteral("doc.xml")));
        const QByteArray result = readBytes(path(QStringLiteral("doc.xml")));
        // The expected output is the input with the block placed at the start of the line that
        // holds the first closing layout tag, so the tag's own indentation stays in front of it.
        const qsizetype at = input.indexOf(QByteArray("</layout>"));
        const qsizetype lineStart = input.lastIndexOf('\n', at) + 1;
        QCOMPARE(result, QByteArray(input).insert(lineStart, block));

        // The reader reads the new layer back as the last one, and removing it restores the
        // document exactly.
        const OrvoTemplate t = OrvoTemplateParser().parse(url(QStringLiteral("doc.xml")));
        QCOMPARE(t.layers.size(), 2);
        // The input has one layer, so the new one is at index 1. Getting the exact input back
        // shows that adding leaves no stray line behind.
        S::removeLayer(url(QStringLiteral("doc.xml")), url(QStringLiteral("doc.xml")), 1);
        QCOMPARE(readBytes(path(QStringLiteral("doc.xml"))), input);
    }

    // With two layout elements, the new layer goes before the first closing tag and not the last.
    void addBeforeFirstLayoutEnd()
    {
        const QByteArray input = "<a>\n<layout>\n</layout>\n<layout>\n</layout>\n</a>\n";
        writeBytes(path(QStringLiteral("in.xml")), input);
        S::addImageLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), QRectF(), 0, "k", "f");
        QVERIFY(readBytes(path(QStringLiteral("out.xml"))).startsWith("<a>\n<layout>\n        <layer type=\"image\""));
    }

    // The closing layout tag shares its line with a layer's closing tag, so there is no line start
    // to insert at. Each of the four add functions reports this as RegexInitFailed and leaves the
    // destination unwritten.
    void addWithoutLayoutLine()
    {
        const QByteArray input = "<layout>\n    <layer type=\"image\">\n    </layer></layout>\n";
        writeBytes(path(QStringLiteral("in.xml")), input);
        writeBytes(path(QStringLiteral("out.xml")), "old content");
        const QList<std::function<void()>> operations{
            [&] { S::addGraphicLayer(url("in.xml"), url("out.xml"), QRectF(), 0, "", false, false); },
            [&] { S::addImageLayer(url("in.xml"), url("out.xml"), QRectF(), 0, "", ""); },
            [&] { S::addTextboxLayer(url("in.xml"), url("out.xml"), QRectF(), 0, "", "", 1, "", ""); },
            [&] { S::addStampLayer(url("in.xml"), url("out.xml"), QRectF(), 0, "", "", "", 1, "", ""); },
        };
        for (const auto &operation : operations)
            QCOMPARE(errorKind(operation), S::SerializerError::Kind::RegexInitFailed);
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), QByteArray("old content"));
        // The source is read first: a missing one is reported as such.
        QCOMPARE(errorKind([&] { S::addImageLayer(url("missing.xml"), url("out.xml"), QRectF(), 0, "", ""); }),
                 S::SerializerError::Kind::CannotReadSource);
    }

    void removeLayer_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<qint64>("index");
        QTest::addColumn<QByteArray>("expected");
        // The layer goes together with its indentation and one line end, so no blank line is left
        // where it stood.
        QTest::newRow("only layer") << QByteArray("<layout>\n    <layer type=\"image\">\n        <key>k</key>\n    </layer>\n</layout>\n")
                                    << qint64(0) << QByteArray("<layout>\n</layout>\n");
        QTest::newRow("middle layer, tabs") << QByteArray("<layout>\n\t<layer a=\"1\"></layer>\n\t<layer a=\"2\"></layer>\n\t<layer a=\"3\"></layer>\n</layout>")
                                            << qint64(1)
                                            << QByteArray("<layout>\n\t<layer a=\"1\"></layer>\n\t<layer a=\"3\"></layer>\n</layout>");
        // Only a plain line feed is taken along with the layer. Here a carriage return stands in
        // between, so the CR LF stays and the line remains, empty.
        QTest::newRow("CR LF leaves an empty line")
            << QByteArray("<layout>\r\n  <layer></layer>\r\n</layout>\r\n") << qint64(0)
            << QByteArray("<layout>\r\n\r\n</layout>\r\n");
        // The layer has no line before or after it, so the removal touches both ends of the text
        // and the result is an empty file.
        QTest::newRow("at text start") << QByteArray("<layer></layer>") << qint64(0) << QByteArray();
    }
    void removeLayer()
    {
        QFETCH(QByteArray, input);
        QFETCH(qint64, index);
        QFETCH(QByteArray, expected);
        writeBytes(path(QStringLiteral("in.xml")), input);
        S::removeLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), index);
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), expected);
    }

    // Saving over a file must not widen or reset its access rights, whichever way the new content
    // is put in place.
    void editKeepsFilePermissions()
    {
        const QString file = path(QStringLiteral("private.xml"));
        writeBytes(file, doc(image));
        const QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
        QVERIFY(QFile::setPermissions(file, permissions));
        S::applyEdits(url(QStringLiteral("private.xml")), url(QStringLiteral("private.xml")), {}, {}, {{0, 9}}, {}, {});
        // Qt also reports what the current user may do, in the separate User bits. These were not
        // part of the value that was set, so they are masked out before comparing.
        QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), permissions);
        QVERIFY(readBytes(file).contains("zindex=\"9\""));
    }

    void buildingBlocks()
    {
        // A closing tag that does not begin its line takes no new child.
        const QString oneLine = QStringLiteral("<layer><key>a</key></layer>");
        QCOMPARE(S::insertChildElement(oneLine, QStringLiteral("x"), QStringLiteral("y")), oneLine);
        // The closing tag's indentation, here a tab, is copied as it is, and four spaces are added
        // for the child.
        QCOMPARE(S::insertChildElement(QStringLiteral("<layer>\n\t</layer>"), QStringLiteral("x"), QStringLiteral("y")),
                 QStringLiteral("<layer>\n\t    <x>y</x>\n\t</layer>"));
        QCOMPARE(S::replaceOrInsertElement(QStringLiteral("<layer>\n  <border width=\"1\">yes</border>\n  </layer>"),
                                           QStringLiteral("border"), QStringLiteral("<border/>")),
                 QStringLiteral("<layer>\n  <border/>\n  </layer>"));
        // A name that merely starts like the element is a different element.
        QCOMPARE(S::replaceOrInsertElement(QStringLiteral("<layer>\n<borders>x</borders>\n</layer>"), QStringLiteral("border"),
                                           QStringLiteral("<border/>")),
                 QStringLiteral("<layer>\n<borders>x</borders>\n    <border/>\n</layer>"));
        // Without a font element, setting the size does nothing. With one that already has a size,
        // only the value changes, so the tab between the attributes in the next check survives.
        QCOMPARE(S::setFontSize(QStringLiteral("<layer>no font</layer>"), 3), QStringLiteral("<layer>no font</layer>"));
        QCOMPARE(S::setFontSize(QStringLiteral("<font name=\"a\"\tsize=\"1\">x</font>"), 2.5),
                 QStringLiteral("<font name=\"a\"\tsize=\"2.5\">x</font>"));
    }

    void editRecordEquality()
    {
        S::TextboxEdits a;
        a.color = OrvoColor::srgb(0.1, 0.2, 0.3, 1);
        S::TextboxEdits b;
        b.color = OrvoColor::srgb(0.1, 0.2, 0.3, 1);
        QVERIFY(a == b);
        b.rotation = std::nan("");
        a.rotation = std::nan("");
        // NaN differs from itself, so two records that hold it are never equal, even when all
        // their fields were set alike. Code that uses this comparison to detect changes will see
        // one on each check.
        QVERIFY(!(a == b));
        QVERIFY(S::StampEdits() == S::StampEdits());
    }

    void scannerMatchesPatterns_data()
    {
        // Texts without comments and without empty-element layers, where the reader and the
        // patterns agree; the others are in layersAsTheReaderSeesThem.
        QTest::addColumn<QString>("text");
        QTest::newRow("fixture") << QString::fromUtf8(fixtureBytes());
        // A hyphen ends a word, so layer-x is taken for a layer tag, while layers is not. The
        // scanner has to agree with the pattern on both.
        QTest::newRow("word after name") << QStringLiteral("<layers zindex=\"1\"></layer><layer-x zindex=\"2\"></layer>");
        QTest::newRow("non-ASCII after name") << QStringLiteral("<layeré zindex=\"1\"></layer><layer zindex=\"2\"></layer>");
        // The first zindex stands after the end of the tag and is plain text. The last tag is
        // never closed, so it yields an attribute match but no stretch.
        QTest::newRow("attribute after tag end") << QStringLiteral("<layer a=\"1\"> zindex=\"2\" </layer><layer zindex=\"3\">");
        QTest::newRow("attribute as a suffix") << QStringLiteral("<layer xzindex=\"1\" zindex=\"2\"></layer>");
        QTest::newRow("unclosed quote") << QStringLiteral("<layer zindex=\"1></layer>");
        // Without any > there is no stretch, yet both attributes are found: the attribute pattern
        // needs only the closing quote and not the end of the tag.
        QTest::newRow("no tag end") << QStringLiteral("<layer zindex=\"1\" <layer zindex=\"2\"");
        QTest::newRow("no close") << QStringLiteral("<layer><layer></layer><layer>");
        // The stretch ends at the first closing tag, so the outer closing tag is left over.
        QTest::newRow("nested") << QStringLiteral("<layer><layer></layer></layer>");
        QTest::newRow("multi-line tag") << QStringLiteral("<layer\n  frame=\"1,2,3,4\"\n  zindex=\"7\"\n>\n</layer>");
    }
    void scannerMatchesPatterns()
    {
        QFETCH(QString, text);
        // The scanner and the patterns must agree on each start and end position, and not just on
        // the number of matches, since edits cut the text at these offsets.
        QCOMPARE(OrvoLayerScanner::layerStretches(text), regexStretches(text));
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("zindex")), regexAttributes(text, QStringLiteral("zindex")));
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("frame")), regexAttributes(text, QStringLiteral("frame")));
    }

    // The text is 200,000 tags of 18 characters, or 3.6 million characters. A search from every
    // tag to the end would be quadratic. The results are checked by count alone, because running
    // the reference pattern for comparison would cost exactly that.
    void unclosedLayersStayCheap()
    {
        // Every `<layer` of this text would make the lazy pattern rescan all that follows it.
        const QString text = QStringLiteral("<layer zindex=\"1\">").repeated(200000);
        QCOMPARE(OrvoLayerScanner::layerStretches(text).size(), 0);
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("zindex")).size(), 200000);
        QCOMPARE(OrvoLayerScanner::layerAttributes(QStringLiteral("<layer ").repeated(200000), QStringLiteral("zindex")).size(), 0);
    }
    void refusesTextsXmlCannotCarry_data()
    {
        // Every text the edit records and the add…Layer functions take, with one character
        // that no XML reader would read back; %1 stands for that character.
        QList<std::tuple<const char *, const char *, TextEdit>> fields;
        // Wraps a setter for one field into a complete edit of layer 1, the textbox in the test
        // document. The setter is captured by copy, because the resulting callable runs long after
        // this function has returned.
        const auto textbox = [](std::function<void(S::TextboxEdits &, const QString &)> set) {
            return TextEdit([set](const QUrl &u, const QString &t) {
                S::TextboxEdits e;
                set(e, t);
                S::applyEdits(u, u, {}, {}, {}, {{1, e}}, {});
            });
        };
        // The same for stamp records, aimed at layer 0, which is the stamp in the test document.
        const auto stamp = [](std::function<void(S::StampEdits &, const QString &)> set) {
            return TextEdit([set](const QUrl &u, const QString &t) {
                S::StampEdits e;
                set(e, t);
                S::applyEdits(u, u, {}, {}, {}, {}, {{0, e}});
            });
        };
        const QRectF f(0, 0, 10, 10);
        // Each entry holds a row label, the field name expected in the error message, and the
        // edit. Edits to existing layers name the layer's index, as in "string of layer 1". New
        // layers have no index yet, so their fields appear by name alone.
        fields << std::make_tuple("file path", "filepath of layer 0",
                                  TextEdit([](const QUrl &u, const QString &t) { S::applyEdits(u, u, {}, {{0, t}}, {}, {}, {}); }))
               << std::make_tuple("textbox string", "string of layer 1", textbox([](auto &e, auto &t) { e.string = t; }))
               << std::make_tuple("textbox fontName", "fontName of layer 1", textbox([](auto &e, auto &t) { e.fontName = t; }))
               << std::make_tuple("textbox textAlignment", "textAlignment of layer 1",
                                  textbox([](auto &e, auto &t) { e.textAlignment = t; }))
               << std::make_tuple("stamp key", "key of layer 0", stamp([](auto &e, auto &t) { e.key = t; }))
               << std::make_tuple("stamp stringFormat", "stringFormat of layer 0", stamp([](auto &e, auto &t) { e.stringFormat = t; }))
               << std::make_tuple("stamp prefixString", "prefixString of layer 0", stamp([](auto &e, auto &t) { e.prefixString = t; }))
               << std::make_tuple("stamp fontName", "fontName of layer 0", stamp([](auto &e, auto &t) { e.fontName = t; }))
               << std::make_tuple("stamp textAlignment", "textAlignment of layer 0",
                                  stamp([](auto &e, auto &t) { e.textAlignment = t; }))
               << std::make_tuple("graphic filepath", "filepath",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addGraphicLayer(u, u, f, 1, t, true, false); }))
               << std::make_tuple("image key", "key", TextEdit([f](const QUrl &u, const QString &t) { S::addImageLayer(u, u, f, 1, t, "p"); }))
               << std::make_tuple("image filepath", "filepath",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addImageLayer(u, u, f, 1, "k", t); }))
               << std::make_tuple("textbox layer string", "string",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addTextboxLayer(u, u, f, 1, t, "F", 12, "#000000FF", "left"); }))
               << std::make_tuple("textbox layer fontName", "fontName",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addTextboxLayer(u, u, f, 1, "s", t, 12, "#000000FF", "left"); }))
               << std::make_tuple("textbox layer color", "color",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addTextboxLayer(u, u, f, 1, "s", "F", 12, t, "left"); }))
               << std::make_tuple("textbox layer textAlignment", "textAlignment",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addTextboxLayer(u, u, f, 1, "s", "F", 12, "#000000FF", t); }))
               << std::make_tuple("stamp layer key", "key",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addStampLayer(u, u, f, 1, t, "d", "F", 12, "#000000FF", "left"); }))
               << std::make_tuple("stamp layer stringFormat", "stringFormat",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addStampLayer(u, u, f, 1, "k", t, "F", 12, "#000000FF", "left"); }))
               << std::make_tuple("stamp layer fontName", "fontName",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addStampLayer(u, u, f, 1, "k", "d", t, 12, "#000000FF", "left"); }))
               << std::make_tuple("stamp layer color", "color",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addStampLayer(u, u, f, 1, "k", "d", "F", 12, t, "left"); }))
               << std::make_tuple("stamp layer textAlignment", "textAlignment",
                                  TextEdit([f](const QUrl &u, const QString &t) { S::addStampLayer(u, u, f, 1, "k", "d", "F", 12, "#000000FF", t); }))
               << std::make_tuple("inserted block", "block",
                                  TextEdit([](const QUrl &u, const QString &t) { S::insertBeforeLayoutEnd("<layer>" + t + "</layer>\n", u, u); }));
        // Building each string from a QChar keeps the NUL, which would end a plain literal. The
        // surrogate rows cover halves without a partner and a pair in the wrong order; a correct
        // pair is accepted, as lineEndsAndTabsReadBack() shows.
        const QList<std::pair<const char *, QString>> characters = {
            {"NUL", QString(QChar(0))},
            {"U+0001", QString(QChar(1))},
            {"BEL", QString(QChar(7))},
            {"U+001F", QString(QChar(0x1f))},
            {"U+FFFE", QString(QChar(0xfffe))},
            {"U+FFFF", QString(QChar(0xffff))},
            {"lone high surrogate", QString(QChar(0xd800))},
            {"lone low surrogate", QString(QChar(0xdc00))},
            {"swapped surrogates", QString(QChar(0xdc00)) + QChar(0xd800)},
        };
        QTest::addColumn<TextEdit>("edit");
        QTest::addColumn<QString>("text");
        QTest::addColumn<QString>("field");
        for (const auto &[fieldName, fieldText, edit] : fields) {
            // Each field is combined with each character, 22 * 9 = 198 rows, so a field that
            // bypasses the check shows up by name.
            for (const auto &[characterName, character] : characters)
                QTest::addRow("%s, %s", fieldName, characterName)
                    << edit << (QStringLiteral("a") + character + QStringLiteral("b")) << QString::fromLatin1(fieldText);
        }
    }
    void refusesTextsXmlCannotCarry()
    {
        QFETCH(TextEdit, edit);
        QFETCH(QString, text);
        QFETCH(QString, field);
        // Layer 0 already has a file path and a font, so the edits that only replace an existing
        // element have something to act on once the text is acceptable.
        const QByteArray original = doc("    <layer type=\"stamp\" zindex=\"0\">\n        <filepath>p</filepath>\n"
                                        "        <font>F</font>\n    </layer>\n" + textbox);
        writeBytes(path(QStringLiteral("in.xml")), original);
        QString description;
        QCOMPARE(errorKind([&] { edit(url(QStringLiteral("in.xml")), text); }, &description),
                 S::SerializerError::Kind::InvalidValue);
        QVERIFY2(description.startsWith(QStringLiteral("Cannot write ") + field + QStringLiteral(": it holds U+")), qPrintable(description));
        QCOMPARE(readBytes(path(QStringLiteral("in.xml"))), original);
        // No hidden file named after the target may remain, so a refused edit leaves no temporary
        // file behind either.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral(".in.xml*")}, QDir::Files | QDir::Hidden), QStringList());
        // The same text without that character goes through.
        QString clean = text;
        // Removes everything between the first and last character, which leaves "ab". It also
        // covers the swapped surrogates, where the middle is two units long: 4 - 2 = 2.
        clean.remove(1, clean.size() - 2);
        edit(url(QStringLiteral("in.xml")), clean);
        // The same edit now changes the file, which proves that the refusal came from the
        // character and not from the field or the layer index.
        QVERIFY(readBytes(path(QStringLiteral("in.xml"))) != original);
        QFile::remove(path(QStringLiteral("in.xml")));
    }

    void lineEndsAndTabsReadBack()
    {
        // Tab, line feed and carriage return are text XML carries; a raw carriage return would
        // come back as a line feed, so it goes out as a character reference.
        writeBytes(path(QStringLiteral("t.xml")), doc(""));
        const QString text = QStringLiteral("one\rtwo\r\nthree\tfour\nfive \U0001F600");
        S::addTextboxLayer(url(QStringLiteral("t.xml")), url(QStringLiteral("t.xml")), QRectF(0, 0, 1, 1), 1, text,
                           QStringLiteral("F"), 12, QStringLiteral("#000000FF"), QStringLiteral("left"));
        // In a CR LF pair only the carriage return becomes a reference; the line feed is written
        // raw. An XML parser would otherwise turn the pair into a single line feed and the text
        // would lose a character.
        QVERIFY(readBytes(path(QStringLiteral("t.xml"))).contains("one&#13;two&#13;\nthree\tfour\nfive "));
        const OrvoTemplate read = OrvoTemplateParser().parse(url(QStringLiteral("t.xml")));
        QCOMPARE(read.layers.size(), 1);
        QVERIFY(read.layers.first().textbox());
        QCOMPARE(read.layers.first().textbox()->string, text);
    }

    void refusesNumbersWithoutAForm_data()
    {
        // The rows capture these two values by copy, since the callables run after this function
        // has ended.
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const double inf = std::numeric_limits<double>::infinity();
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("field");
        // Was clamped to 9223372036854775807; a frame with no whole-number form is refused.
        QTest::newRow("frame 1e308")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF(0, 0, 1e308, 1)}}); }) << "frame of layer 0";
        QTest::newRow("frame not finite")
            << Edit([nan, inf](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{1, QRectF(nan, -1e300, inf, 1)}}); })
            << "frame of layer 1";
        // Whole numbers are limited to 64 bits, whose upper bound of 2^63 is about 9.22e18, so
        // 9.3e18 is just too large.
        QTest::newRow("frame just past 2^63")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF(9.3e18, 0, 1, 1)}}); }) << "frame of layer 0";
        // Both numbers are finite, but normalising adds the negative width to x, and -1.7e308 -
        // 1.7e308 overflows to infinity. The range therefore has to be checked on the normalised
        // frame and not only on the input.
        QTest::newRow("frame overflowing when normalised")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF(-1.7e308, 0, -1.7e308, 1)}}); })
            << "frame of layer 0";
        QTest::newRow("textbox font size NaN") << Edit([nan](const QUrl &s, const QUrl &d) {
            S::TextboxEdits e;
            e.fontSize = nan;
            S::applyEdits(s, d, {}, {}, {}, {{1, e}}, {});
        }) << "fontSize of layer 1";
        QTest::newRow("textbox rotation inf") << Edit([inf](const QUrl &s, const QUrl &d) {
            S::TextboxEdits e;
            e.rotation = -inf;
            S::applyEdits(s, d, {}, {}, {}, {{1, e}}, {});
        }) << "rotation of layer 1";
        // hexColorString() would write NaN as 00. The edit refuses it first, so a broken colour is
        // not silently stored as another one.
        QTest::newRow("textbox colour NaN") << Edit([nan](const QUrl &s, const QUrl &d) {
            S::TextboxEdits e;
            e.color = OrvoColor::srgb(nan, 0, 0, 1);
            S::applyEdits(s, d, {}, {}, {}, {{1, e}}, {});
        }) << "color of layer 1";
        // For a style with several numbers, the message names the attribute after the layer, here
        // the blur.
        QTest::newRow("stamp shadow blur inf") << Edit([inf](const QUrl &s, const QUrl &d) {
            S::StampEdits e;
            e.shadow = OrvoShadowAttrs(true, inf, OrvoColor::black(), QSizeF(1, 1));
            S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
        }) << "shadow of layer 0 blur";
        QTest::newRow("stamp border width NaN") << Edit([nan](const QUrl &s, const QUrl &d) {
            S::StampEdits e;
            e.border = OrvoBorderAttrs(true, false, OrvoColor::black(), nan);
            S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
        }) << "border of layer 0 width";
        QTest::newRow("stamp font size inf") << Edit([inf](const QUrl &s, const QUrl &d) {
            S::StampEdits e;
            e.fontSize = inf;
            S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
        }) << "fontSize of layer 0";
        QTest::newRow("new textbox font size NaN") << Edit([nan](const QUrl &s, const QUrl &d) {
            S::addTextboxLayer(s, d, QRectF(0, 0, 1, 1), 1, "s", "F", nan, "#000000FF", "left");
        }) << "fontSize";
        QTest::newRow("new stamp font size inf") << Edit([inf](const QUrl &s, const QUrl &d) {
            S::addStampLayer(s, d, QRectF(0, 0, 1, 1), 1, "k", "d", "F", inf, "#000000FF", "left");
        }) << "fontSize";
        QTest::newRow("new graphic frame inf") << Edit([inf](const QUrl &s, const QUrl &d) {
            S::addGraphicLayer(s, d, QRectF(0, inf, 1, 1), 1, "p", false, false);
        }) << "frame";
        QTest::newRow("new image frame 1e19") << Edit([](const QUrl &s, const QUrl &d) {
            S::addImageLayer(s, d, QRectF(0, 0, 1e19, 1), 1, "k", "p");
        }) << "frame";
    }
    void refusesNumbersWithoutAForm()
    {
        QFETCH(Edit, edit);
        QFETCH(QString, field);
        // Both layers carry a frame, so frame index 1 is the textbox and the index in the message
        // matches the layer index.
        const QByteArray original = doc("    <layer type=\"stamp\" frame=\"1,2,3,4\" zindex=\"0\">\n    </layer>\n" + textbox);
        writeBytes(path(QStringLiteral("in.xml")), original);
        writeBytes(path(QStringLiteral("out.xml")), "old content");
        QString description;
        QCOMPARE(errorKind([&] { edit(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml"))); }, &description),
                 S::SerializerError::Kind::InvalidValue);
        QVERIFY2(description.startsWith(QStringLiteral("Cannot write ") + field + QStringLiteral(": ")), qPrintable(description));
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), QByteArray("old content"));
        QCOMPARE(readBytes(path(QStringLiteral("in.xml"))), original);
    }

    void layersAsTheReaderSeesThem()
    {
        // A commented-out layer is no layer; an empty-element layer is one of its own. Removing
        // layer 1 used to take the empty-element layer and A together.
        const QByteArray original = doc("    <!-- <layer type=\"image\" zindex=\"90\"><key>old</key></layer> -->\n"
                                        "    <layer type=\"image\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"9\"/>\n"
                                        "    <layer type=\"image\" zindex=\"1\"><key>A</key></layer>\n"
                                        "    <![CDATA[ <layer type=\"image\" zindex=\"91\"></layer> ]]>\n"
                                        "    <layer type=\"image\" zindex=\"2\">\n        <key>B</key>\n    </layer>\n"
                                        "    <?note <layer zindex=\"92\"></layer> ?>\n"
                                        "    <layer type=\"image\" zindex=\"3\"><key>C</key></layer>\n");
        // Uses the parser, not the scanner, to list the layers, so the loop below compares the
        // serializer's idea of an index with the reader's.
        const auto zindexes = [this](const QString &name) {
            QList<qint64> out;
            for (const OrvoLayer &layer : OrvoTemplateParser().parse(url(name)).layers)
                out << layer.zindex();
            return out;
        };
        writeBytes(path(QStringLiteral("in.xml")), original);
        // The values 90, 91 and 92 stand in a comment, a CDATA section and a processing
        // instruction, and must not appear. The leading 9 belongs to the empty-element layer.
        const QList<qint64> all{9, 1, 2, 3};
        QCOMPARE(zindexes(QStringLiteral("in.xml")), all);
        QCOMPARE(OrvoLayerScanner::layerStretches(QString::fromUtf8(original)).size(), all.size());

        for (qint64 i = 0; i < all.size(); ++i) {
            S::removeLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), i);
            QList<qint64> expected = all;
            expected.removeAt(i);
            QCOMPARE(zindexes(QStringLiteral("out.xml")), expected);
            // Every edit by index reaches the layer the reader has at that index.
            S::applyEdits(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), {}, {}, {{i, 70 + i}}, {}, {});
            expected = all;
            expected[i] = 70 + i;
            QCOMPARE(zindexes(QStringLiteral("out.xml")), expected);
        }
        // Four layers give the valid indexes 0 to 3. The layer-like text in comments and the like
        // does not extend that range.
        QCOMPARE(errorKind([this] { S::removeLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), 4); }),
                 S::SerializerError::Kind::LayerCountMismatch);

        // Each new layer is the reader's last one, and removing it gives the text back.
        const QList<Edit> additions{
            Edit([](const QUrl &s, const QUrl &d) { S::addGraphicLayer(s, d, QRectF(0, 0, 1, 1), 50, "g.png", true, true); }),
            Edit([](const QUrl &s, const QUrl &d) { S::addImageLayer(s, d, QRectF(0, 0, 1, 1), 50, "k", "i.png"); }),
            Edit([](const QUrl &s, const QUrl &d) { S::addTextboxLayer(s, d, QRectF(0, 0, 1, 1), 50, "t", "F", 9, "#000000FF", "left"); }),
            Edit([](const QUrl &s, const QUrl &d) { S::addStampLayer(s, d, QRectF(0, 0, 1, 1), 50, "k", "d", "F", 9, "#000000FF", "left"); }),
        };
        for (const Edit &add : additions) {
            add(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")));
            QCOMPARE(zindexes(QStringLiteral("out.xml")), all + QList<qint64>{50});
            // The new layer's index equals the former number of layers. Restoring the exact text
            // also shows that neither adding nor removing disturbs the comment, CDATA and
            // instruction blocks.
            S::removeLayer(url(QStringLiteral("out.xml")), url(QStringLiteral("out.xml")), all.size());
            QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), original);
        }
    }

    void scannerSeesTheReadersLayers_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QList<qsizetype>>("starts"); // where each stretch begins
        QTest::addColumn<QList<qsizetype>>("zindexStarts");
        // The first tag is 10 characters long and complete in itself, so the second layer starts
        // at 10 and is not swallowed as its content.
        QTest::newRow("empty-element layer") << QStringLiteral("<layer a/><layer zindex=\"1\">x</layer>")
                                             << QList<qsizetype>{0, 10} << QList<qsizetype>{10};
        QTest::newRow("empty-element with the attribute") << QStringLiteral("<layer zindex=\"1\"/><layer></layer>")
                                                          << QList<qsizetype>{0, 19} << QList<qsizetype>{0};
        QTest::newRow("comment") << QStringLiteral("<!--<layer zindex=\"1\"></layer>--><layer></layer>")
                                 << QList<qsizetype>{33} << QList<qsizetype>{};
        // The closing tag inside the comment must not end the layer; there is still exactly one,
        // starting at 0.
        QTest::newRow("close inside a comment") << QStringLiteral("<layer><!-- </layer> --></layer>")
                                                << QList<qsizetype>{0} << QList<qsizetype>{};
        // A comment that never ends hides everything after it, so the second layer is not counted.
        QTest::newRow("unterminated comment") << QStringLiteral("<layer></layer><!-- <layer></layer>")
                                              << QList<qsizetype>{0} << QList<qsizetype>{};
        QTest::newRow("CDATA") << QStringLiteral("<![CDATA[<layer zindex=\"1\"></layer>]]><layer zindex=\"2\"></layer>")
                               << QList<qsizetype>{38} << QList<qsizetype>{38};
        QTest::newRow("processing instruction") << QStringLiteral("<?x <layer></layer> ?><layer></layer>")
                                                << QList<qsizetype>{22} << QList<qsizetype>{};
        // The declaration inside the brackets has its own >, which must not be mistaken for the
        // end of the document type. Scanning resumes after ]>, at 42.
        QTest::newRow("document type") << QStringLiteral("<!DOCTYPE layout [ <!ELEMENT layer ANY> ]><layer zindex=\"1\"></layer>")
                                       << QList<qsizetype>{42} << QList<qsizetype>{42};
    }
    void scannerSeesTheReadersLayers()
    {
        QFETCH(QString, text);
        QFETCH(QList<qsizetype>, starts);
        QFETCH(QList<qsizetype>, zindexStarts);
        QList<qsizetype> found;
        for (const OrvoLayerScanner::Span &span : OrvoLayerScanner::layerStretches(text))
            found << span.start;
        QCOMPARE(found, starts);
        found.clear();
        // An attribute match starts at its layer tag and not at the attribute, so these positions
        // are comparable with the stretch starts.
        for (const OrvoLayerScanner::AttributeMatch &match : OrvoLayerScanner::layerAttributes(text, QStringLiteral("zindex")))
            found << match.match.start;
        QCOMPARE(found, zindexStarts);
    }

    void pipesAndDevicesAreNotFiles()
    {
        // A pipe without a writer: opening it for reading would block for ever.
        const QString fifo = path(QStringLiteral("pipe.xml"));
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        writeBytes(path(QStringLiteral("in.xml")), doc(image));
        QFile::remove(path(QStringLiteral("out.xml")));
        const QList<Edit> fromFifo{
            Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {}, {}); }),
            Edit([](const QUrl &s, const QUrl &d) { S::removeLayer(s, d, 0); }),
            Edit([](const QUrl &s, const QUrl &d) { S::addGraphicLayer(s, d, QRectF(0, 0, 1, 1), 1, "g", false, false); }),
            Edit([](const QUrl &s, const QUrl &d) { S::addImageLayer(s, d, QRectF(0, 0, 1, 1), 1, "k", "p"); }),
        };
        for (const Edit &edit : fromFifo) {
            // The read runs on another thread because a blocked open cannot be interrupted from
            // here. A future made by std::async waits for its task when destroyed, so a stuck
            // reader has to be released before the test can return.
            auto outcome = std::async(std::launch::async, [&] {
                return errorKind([&] { edit(QUrl::fromLocalFile(fifo), url(QStringLiteral("out.xml"))); });
            });
            if (outcome.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
                // Let the blocked open go, so the test can end.
                QFile writer(fifo);
                (void)writer.open(QIODevice::WriteOnly);
                QFAIL("reading a pipe blocked");
            }
            QCOMPARE(outcome.get(), S::SerializerError::Kind::CannotReadSource);
        }
        // Refusing the source comes before any output is created.
        QVERIFY(!QFile::exists(path(QStringLiteral("out.xml"))));

        // Only a regular file or a missing path is written; anything else stays as it was.
        QString description;
        QCOMPARE(errorKind([&] { S::applyEdits(url(QStringLiteral("in.xml")), QUrl::fromLocalFile(fifo), {}, {}, {}, {}, {}); },
                           &description),
                 S::SerializerError::Kind::WriteFailed);
        QCOMPARE(description, QStringLiteral("Failed to write ") + fifo + QStringLiteral(": It isn't a regular file."));
        // The pipe must still be a pipe. Replacing the destination with a new file by renaming
        // would have succeeded and turned it into a regular one.
        QVERIFY(QFileInfo(fifo).exists() && !QFileInfo(fifo).isFile());
        QVERIFY(QDir().mkdir(path(QStringLiteral("folder.xml"))));
        QCOMPARE(errorKind([&] { S::removeLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("folder.xml")), 0); }),
                 S::SerializerError::Kind::WriteFailed);
        QVERIFY(QFileInfo(path(QStringLiteral("folder.xml"))).isDir());
        // A link to a regular file edits the file it names and stays a link.
        QVERIFY(QFile::link(path(QStringLiteral("in.xml")), path(QStringLiteral("link.xml"))));
        // Writing through the link has to change the file it names; putting a new file in the
        // link's place would leave in.xml with its old zindex.
        S::applyEdits(url(QStringLiteral("in.xml")), url(QStringLiteral("link.xml")), {}, {}, {{0, 5}}, {}, {});
        QVERIFY(QFileInfo(path(QStringLiteral("link.xml"))).isSymLink());
        QVERIFY(readBytes(path(QStringLiteral("in.xml"))).contains("zindex=\"5\""));
    }

    void failedWriteNamesTheCause()
    {
        // A file-size limit makes the write itself fail, half way, as a full disk would.
        writeBytes(path(QStringLiteral("in.xml")), doc(textbox.repeated(200)));
        const QString out = path(QStringLiteral("out.xml"));
        writeBytes(out, "old content");
        int pipeFds[2];
        QCOMPARE(::pipe(pipeFds), 0);
        // The limit is set in a child process, because it would otherwise also apply to whatever
        // the test program itself writes later. The child reports the error text back through the
        // pipe.
        const pid_t child = ::fork();
        QVERIFY(child >= 0);
        if (child == 0) {
            ::close(pipeFds[0]);
            ::signal(SIGXFSZ, SIG_IGN);
            // Exceeding the limit normally raises a signal that ends the process. With that signal
            // ignored, the write fails with EFBIG instead, and the error can be reported.
            const rlimit limit{4096, 4096};
            ::setrlimit(RLIMIT_FSIZE, &limit);
            QByteArray text = "no error";
            try {
                S::applyEdits(url(QStringLiteral("in.xml")), QUrl::fromLocalFile(out), {}, {}, {{0, 3}}, {}, {});
            } catch (const S::SerializerError &error) {
                text = error.description().toUtf8();
            }
            // The child leaves through _exit directly after this, so it neither goes on with the
            // test run nor cleans up the temporary folder that the parent still uses.
            [[maybe_unused]] const auto written = ::write(pipeFds[1], text.constData(), size_t(text.size()));
            ::_exit(0);
        }
        ::close(pipeFds[1]);
        QByteArray reported;
        char buffer[512];
        // Reading ends only when every write end of the pipe is closed, which is why the parent
        // closes its own copy before this loop.
        for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof buffer)) > 0;)
            reported.append(buffer, n);
        ::close(pipeFds[0]);
        int status = 0;
        ::waitpid(child, &status, 0);
        QCOMPARE(QString::fromUtf8(reported),
                 QStringLiteral("Failed to write ") + out + QStringLiteral(": ") + QString::fromLocal8Bit(std::strerror(EFBIG)));
        QCOMPARE(readBytes(out), QByteArray("old content"));
        // The half-written temporary file must be gone as well as the old content kept.
        QCOMPARE(QDir(m_dir.path()).entryList({QStringLiteral(".out.xml*")}, QDir::Files | QDir::Hidden), QStringList());
    }

    void editingEveryLayerIsLinear()
    {
        // Not a speed test (bench/template_edit is): a bound that only a pass per layer over
        // the whole text breaks, by minutes.
        QByteArray layers;
        for (int i = 0; i < 100000; ++i)
            layers += "    <layer type=\"textbox\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"" + QByteArray::number(i)
                + "\">\n        <string>s</string>\n        <font size=\"9\">F</font>\n    </layer>\n";
        writeBytes(path(QStringLiteral("big.xml")), doc(layers));
        QMap<qint64, S::TextboxEdits> edits;
        QMap<qint64, QString> filepaths;
        QMap<qint64, qint64> zindexes;
        S::TextboxEdits e;
        e.string = QStringLiteral("a longer text"); // every stretch changes its length
        for (qint64 i = 0; i < 100000; ++i) {
            edits.insert(i, e);
            zindexes.insert(i, i + 1);
        }
        // Processor time is measured instead of elapsed time, so a busy machine does not make the
        // test fail.
        const qint64 before = TestSupport::processorMs();
        S::applyEdits(url(QStringLiteral("big.xml")), url(QStringLiteral("big.xml")), {}, {}, zindexes, edits, {});
        const qint64 spent = TestSupport::processorMs() - before;
        QVERIFY2(spent < 60000, qPrintable(QStringLiteral("%1 ms of processor time").arg(spent)));
        const QByteArray result = readBytes(path(QStringLiteral("big.xml")));
        QCOMPARE(result.count("<string>a longer text</string>"), 100000);
        // The highest key is 99,999 and gets the value 100,000, so finding it shows that the last
        // layer was reached too.
        QVERIFY(result.contains("zindex=\"100000\""));
        QFile::remove(path(QStringLiteral("big.xml")));
    }
};

// Runs the tests without a graphical session. The class uses Q_OBJECT inside a source file, so the
// generated moc file has to be included after it.
QTEST_GUILESS_MAIN(TestOrvoCoreSerializer)
#include "tst_orvocore_serializer.moc"
