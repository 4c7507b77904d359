#include "OrvoCore/OrvoLayerScanner.h"
#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoCore/OrvoTemplateSerializer.h"

#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <cmath>
#include <functional>
#include <limits>

namespace S = OrvoTemplateSerializer;
using Edit = std::function<void(const QUrl &source, const QUrl &destination)>;
Q_DECLARE_METATYPE(Edit)

namespace {

QByteArray readBytes(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QByteArray("<missing>");
    return file.readAll();
}

void writeBytes(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

QByteArray fixtureBytes()
{
    return readBytes(QStringLiteral(FIXTURES_DIR "/Card.xml"));
}

// A document of layers, one tag per line, as the editor usually meets it.
QByteArray doc(const QByteArray &layers)
{
    return "<layout size=\"{10, 10}\">\n" + layers + "</layout>\n";
}

const QByteArray textbox = "    <layer type=\"textbox\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"1\">\n"
                           "        <string>Hi</string>\n"
                           "        <font>Helvetica</font>\n"
                           "    </layer>\n";
const QByteArray image = "    <layer type=\"image\" frame=\"{{0, 0}, {1, 1}}\" zindex=\"2\">\n"
                         "        <key>k</key>\n"
                         "    </layer>\n";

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
    const QRegularExpression re(QStringLiteral("<layer\\b[^>]*>[\\s\\S]*?</layer>"),
                                QRegularExpression::UseUnicodePropertiesOption);
    for (auto it = re.globalMatch(text); it.hasNext();) {
        const QRegularExpressionMatch m = it.next();
        spans.append(OrvoLayerScanner::Span{m.capturedStart(), m.capturedEnd()});
    }
    return spans;
}

QList<OrvoLayerScanner::AttributeMatch> regexAttributes(const QString &text, const QString &attribute)
{
    QList<OrvoLayerScanner::AttributeMatch> matches;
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
        QTest::newRow("minus zero") << S::numberString(-0.0) << "0";
        QTest::newRow("2e9") << S::numberString(2000000000) << "2000000000";
        QTest::newRow("1e9") << S::numberString(1000000000) << "1000000000";
        QTest::newRow("12.5") << S::numberString(12.5) << "12.5";
        QTest::newRow("third") << S::numberString(1.0 / 3) << "0.333333333333333";
        QTest::newRow("1e15") << S::numberString(1e15) << "1e+15";
        QTest::newRow("1e-7") << S::numberString(0.0000001) << "1e-07";
        QTest::newRow("frame") << S::frameString(QRectF(10.5, -0.4, 200, 99.5)) << "{{11, 0}, {200, 100}}";
        QTest::newRow("frame negative width") << S::frameString(QRectF(0, 0, -10, 5)) << "{{-10, 0}, {10, 5}}";
        QTest::newRow("frame halves away") << S::frameString(QRectF(-2.5, 2.5, 0.5, -0.5)) << "{{-3, 2}, {1, 1}}";
        QTest::newRow("frame not finite")
            << S::frameString(QRectF(std::numeric_limits<double>::quiet_NaN(), -1e300,
                                     std::numeric_limits<double>::infinity(), 1))
            << "{{0, -9223372036854775808}, {9223372036854775807, 1}}";
        QTest::newRow("orange") << S::hexColorString(OrvoColor::srgb(1, 0.5, 0, 1)) << "#FF8000FF";
        QTest::newRow("grey") << S::hexColorString(OrvoColor::gray(0.5, 1)) << "#808080FF";
        QTest::newRow("clamped") << S::hexColorString(OrvoColor::srgb(-1, 2, std::nan(""), 0.5)) << "#00FF0080";
        QTest::newRow("three components") << S::hexColorString(OrvoColor(OrvoColor::Space::SRGB, {1, 1, 1}))
                                          << "#000000FF";
        QTest::newRow("shadow") << S::shadowElementString(OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, -2)))
                                << "<shadow blur=\"4\" color=\"#000000FF\" offset=\"{2, -2}\">yes</shadow>";
        QTest::newRow("border") << S::borderElementString(OrvoBorderAttrs(false, true, OrvoColor::white(), 1.5))
                                << "<border clipsContent=\"yes\" color=\"#FFFFFFFF\" width=\"1.5\">no</border>";
        QTest::newRow("background") << S::backgroundElementString(OrvoBackgroundAttrs(true, OrvoColor::white()))
                                    << "<background color=\"#FFFFFFFF\">yes</background>";
        QTest::newRow("escape") << S::escapedText(QStringLiteral("a&b<c>\"'&amp;")) << "a&amp;b&lt;c&gt;\"'&amp;amp;";
    }
    void textForms()
    {
        QFETCH(QString, got);
        QFETCH(QString, expected);
        QCOMPARE(got, expected);
    }

    void edits_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QByteArray>("expected");

        const QByteArray three = doc("    <layer type=\"image\" zindex=\"1\" frame=\"{{0, 0}, {1, 1}}\"><filepath>a</filepath></layer>\n"
                                     "    <layer type=\"image\" frame=\"{{0, 0}, {2, 2}}\"></layer>\n"
                                     "    <layer type=\"image\" zindex=\"3\" frame=\"{{0, 0}, {3, 3}}\"><filepath>c</filepath></layer>\n");

        QTest::newRow("nothing") << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {}, {}); })
                                 << three;
        QTest::newRow("file path escaped")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{2, "a&b<c>.png"}}, {}, {}, {}); })
            << QByteArray(three).replace("<filepath>c</filepath>", "<filepath>a&amp;b&lt;c&gt;.png</filepath>");
        QTest::newRow("file path missing element")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{1, "x"}}, {}, {}, {}); }) << three;
        QTest::newRow("zindex counts tags with the attribute")
            << three << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{1, -12}}, {}, {}); })
            << QByteArray(three).replace("zindex=\"3\"", "zindex=\"-12\"");
        QTest::newRow("frames")
            << three
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::applyFrameEdits(s, d, {{0, QRectF(0, 0, -10, 5)}, {2, QRectF(1.5, 2, 3, 4)}});
               })
            << QByteArray(three)
                   .replace("{{0, 0}, {1, 1}}", "{{-10, 0}, {10, 5}}")
                   .replace("{{0, 0}, {3, 3}}", "{{2, 2}, {3, 4}}");
        QTest::newRow("negative keys")
            << three
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.color = OrvoColor::black();
                   S::applyEdits(s, d, {{-1, QRectF()}}, {{-1, "x"}}, {{-1, 1}}, {{-1, e}}, {});
               })
            << three;

        const QByteArray fonts = doc("    <layer type=\"textbox\">\n        <font>Helvetica</font>\n    </layer>\n"
                                     "    <layer type=\"textbox\">\n        <font face=\"x\" size=\"9\">Helvetica</font>\n    </layer>\n"
                                     "    <layer type=\"textbox\">\n        <font  face=\"y\" >H</font>\n    </layer>\n");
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
        QTest::newRow("font name escaped")
            << fonts
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.fontName = QStringLiteral("A&B");
                   S::applyEdits(s, d, {}, {}, {}, {{1, e}}, {});
               })
            << QByteArray(fonts).replace("size=\"9\">Helvetica", "size=\"9\">A&amp;B");
        QTest::newRow("textbox string only replaced")
            << doc(image)
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::TextboxEdits e;
                   e.string = QStringLiteral("new");
                   S::applyEdits(s, d, {}, {}, {}, {{0, e}}, {});
               })
            << doc(image);
        QTest::newRow("stamp string inserted")
            << doc(image)
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::StampEdits e;
                   e.stringFormat = QStringLiteral("shortDate");
                   S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
               })
            << doc(QByteArray(image).replace("    </layer>", "        <string>shortDate</string>\n    </layer>"));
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
        QTest::newRow("empty record")
            << doc(textbox + image)
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {}, {{0, {}}}, {{1, {}}}); })
            << doc(textbox + image);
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
        QTest::newRow("one-line layer: replace works, insert does nothing")
            << doc("<layer type=\"stamp\"><key>a</key></layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) {
                   S::StampEdits e;
                   e.key = QStringLiteral("b<");
                   e.prefixString = QStringLiteral("p");
                   S::applyEdits(s, d, {}, {}, {}, {}, {{0, e}});
               })
            << doc("<layer type=\"stamp\"><key>b&lt;</key></layer>\n");
        QTest::newRow("empty-element layer joins the next")
            << doc("  <layer type=\"image\" frame=\"\"/>\n  <layer type=\"image\">\n    <filepath>x</filepath>\n  </layer>\n")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {{0, "y"}}, {}, {}, {}); })
            << doc("  <layer type=\"image\" frame=\"\"/>\n  <layer type=\"image\">\n    <filepath>y</filepath>\n  </layer>\n");
        QTest::newRow("CR LF kept")
            << QByteArray("<layout>\r\n  <layer zindex=\"1\">\r\n  </layer>\r\n</layout>\r\n")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{0, 2}}, {}, {}); })
            << QByteArray("<layout>\r\n  <layer zindex=\"2\">\r\n  </layer>\r\n</layout>\r\n");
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
        QFile::remove(path(QStringLiteral("out.xml")));
        edit(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")));
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), expected);
        QCOMPARE(readBytes(path(QStringLiteral("in.xml"))), input);
    }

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
        QCOMPARE(t->color, OrvoColor::srgb(1, 128 / 255.0, 0, 1));
        QCOMPARE(t->border, OrvoBorderAttrs(true, true, OrvoColor::white(), 2));
        QCOMPARE(t->shadow, before.layers[2].textbox()->shadow);
        const OrvoStampLayer *s = after.layers[3].stamp();
        QCOMPARE(s->stringFormat, QStringLiteral("longDate"));
        QVERIFY(!s->hideExtension);
        QCOMPARE(s->fontName, QStringLiteral("Avenir"));

        // Everything outside the edited stretches keeps its bytes.
        const QByteArray edited = readBytes(path(QStringLiteral("card.xml")));
        const qsizetype firstChange = [&] {
            qsizetype i = 0;
            while (i < original.size() && original[i] == edited[i])
                ++i;
            return i;
        }();
        QVERIFY(original.left(firstChange).endsWith("<layer zindex=\""));
        QVERIFY(edited.endsWith(original.mid(original.indexOf("    <layer type=\"unknownKind\""))
                                    .replace("kept/as/is.png", "still/unknown.png")));
        QVERIFY(edited.contains("<!-- Hand-edited: odd indentation"));
        QVERIFY(edited.contains("\t<hasMovableFrame>yes</hasMovableFrame>\n"));
        QVERIFY(edited.contains("<custom>left alone</custom>"));
        QVERIFY(edited.contains("extra=\"kept\""));
    }

    void layerCountMismatch_data()
    {
        QTest::addColumn<Edit>("edit");
        QTest::addColumn<QString>("description");
        QTest::newRow("frame 3 of 3")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyFrameEdits(s, d, {{0, QRectF()}, {3, QRectF()}}); })
            << "XML has 3 <layer> elements but edit references index 3";
        QTest::newRow("zindex counts attributes")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {}, {}, {{2, 0}}, {}, {}); })
            << "XML has 2 <layer> elements but edit references index 2";
        QTest::newRow("first failing kind is file paths")
            << Edit([](const QUrl &s, const QUrl &d) { S::applyEdits(s, d, {{7, QRectF()}}, {{5, "x"}}, {}, {}, {}); })
            << "XML has 3 <layer> elements but edit references index 5";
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

        writeBytes(path(QStringLiteral("latin1.xml")), "<layout>caf\xE9</layout>\n");
        QCOMPARE(errorKind([&] { S::removeLayer(url(QStringLiteral("latin1.xml")), url(QStringLiteral("out.xml")), 0); }),
                 S::SerializerError::Kind::CannotReadSource);

        // A source too large to be a template is refused before it is read whole.
        {
            QFile big(path(QStringLiteral("big.xml")));
            QVERIFY(big.open(QIODevice::WriteOnly));
            QVERIFY(big.resize(33 * 1024 * 1024));
        }
        QCOMPARE(errorKind([&] { S::applyEdits(url(QStringLiteral("big.xml")), url(QStringLiteral("out.xml")), {}, {}, {}, {}, {}); }),
                 S::SerializerError::Kind::CannotReadSource);
        QFile::remove(path(QStringLiteral("big.xml")));
        QCOMPARE(readBytes(path(QStringLiteral("out.xml"))), QByteArray("old content"));

        writeBytes(path(QStringLiteral("in.xml")), doc(image));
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

        const QByteArray flat = "<layout>\n" + image + "</layout>\n";
        const QByteArray indented = "<root>\n    <layout>\n" + image + "    </layout>\n</root>\n";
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
        QTest::newRow("image, fixed indentation")
            << indented
            << Edit([](const QUrl &s, const QUrl &d) { S::addImageLayer(s, d, QRectF(1, 2, 3, 4), 0, "photo2", "p.jpg"); })
            << QByteArray("        <layer type=\"image\" frame=\"{{1, 2}, {3, 4}}\" zindex=\"0\">\n"
                          "            <key>photo2</key>\n"
                          "            <filepath>p.jpg</filepath>\n"
                          "        </layer>\n");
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
        const qsizetype at = input.indexOf(QByteArray("</layout>"));
        const qsizetype lineStart = input.lastIndexOf('\n', at) + 1;
        QCOMPARE(result, QByteArray(input).insert(lineStart, block));

        // The reader reads the new layer back as the last one, and removing it restores the
        // document exactly.
        const OrvoTemplate t = OrvoTemplateParser().parse(url(QStringLiteral("doc.xml")));
        QCOMPARE(t.layers.size(), 2);
        S::removeLayer(url(QStringLiteral("doc.xml")), url(QStringLiteral("doc.xml")), 1);
        QCOMPARE(readBytes(path(QStringLiteral("doc.xml"))), input);
    }

    void addBeforeFirstLayoutEnd()
    {
        const QByteArray input = "<a>\n<layout>\n</layout>\n<layout>\n</layout>\n</a>\n";
        writeBytes(path(QStringLiteral("in.xml")), input);
        S::addImageLayer(url(QStringLiteral("in.xml")), url(QStringLiteral("out.xml")), QRectF(), 0, "k", "f");
        QVERIFY(readBytes(path(QStringLiteral("out.xml"))).startsWith("<a>\n<layout>\n        <layer type=\"image\""));
    }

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
        QTest::newRow("only layer") << QByteArray("<layout>\n    <layer type=\"image\">\n        <key>k</key>\n    </layer>\n</layout>\n")
                                    << qint64(0) << QByteArray("<layout>\n</layout>\n");
        QTest::newRow("middle layer, tabs") << QByteArray("<layout>\n\t<layer a=\"1\"></layer>\n\t<layer a=\"2\"></layer>\n\t<layer a=\"3\"></layer>\n</layout>")
                                            << qint64(1)
                                            << QByteArray("<layout>\n\t<layer a=\"1\"></layer>\n\t<layer a=\"3\"></layer>\n</layout>");
        QTest::newRow("CR LF leaves an empty line")
            << QByteArray("<layout>\r\n  <layer></layer>\r\n</layout>\r\n") << qint64(0)
            << QByteArray("<layout>\r\n\r\n</layout>\r\n");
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

    void editKeepsFilePermissions()
    {
        const QString file = path(QStringLiteral("private.xml"));
        writeBytes(file, doc(image));
        const QFileDevice::Permissions permissions = QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup;
        QVERIFY(QFile::setPermissions(file, permissions));
        S::applyEdits(url(QStringLiteral("private.xml")), url(QStringLiteral("private.xml")), {}, {}, {{0, 9}}, {}, {});
        QCOMPARE(QFile::permissions(file) & ~(QFileDevice::ReadUser | QFileDevice::WriteUser), permissions);
        QVERIFY(readBytes(file).contains("zindex=\"9\""));
    }

    void buildingBlocks()
    {
        // A closing tag that does not begin its line takes no new child.
        const QString oneLine = QStringLiteral("<layer><key>a</key></layer>");
        QCOMPARE(S::insertChildElement(oneLine, QStringLiteral("x"), QStringLiteral("y")), oneLine);
        QCOMPARE(S::insertChildElement(QStringLiteral("<layer>\n\t</layer>"), QStringLiteral("x"), QStringLiteral("y")),
                 QStringLiteral("<layer>\n\t    <x>y</x>\n\t</layer>"));
        QCOMPARE(S::replaceOrInsertElement(QStringLiteral("<layer>\n  <border width=\"1\">yes</border>\n  </layer>"),
                                           QStringLiteral("border"), QStringLiteral("<border/>")),
                 QStringLiteral("<layer>\n  <border/>\n  </layer>"));
        // A name that merely starts like the element is a different element.
        QCOMPARE(S::replaceOrInsertElement(QStringLiteral("<layer>\n<borders>x</borders>\n</layer>"), QStringLiteral("border"),
                                           QStringLiteral("<border/>")),
                 QStringLiteral("<layer>\n<borders>x</borders>\n    <border/>\n</layer>"));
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
        QVERIFY(!(a == b));
        QVERIFY(S::StampEdits() == S::StampEdits());
    }

    void scannerMatchesPatterns_data()
    {
        QTest::addColumn<QString>("text");
        QTest::newRow("fixture") << QString::fromUtf8(fixtureBytes());
        QTest::newRow("empty-element layer") << QStringLiteral("<layer a/><layer zindex=\"1\">x</layer>");
        QTest::newRow("word after name") << QStringLiteral("<layers zindex=\"1\"></layer><layer-x zindex=\"2\"></layer>");
        QTest::newRow("non-ASCII after name") << QStringLiteral("<layeré zindex=\"1\"></layer><layer zindex=\"2\"></layer>");
        QTest::newRow("attribute after tag end") << QStringLiteral("<layer a=\"1\"> zindex=\"2\" </layer><layer zindex=\"3\">");
        QTest::newRow("attribute as a suffix") << QStringLiteral("<layer xzindex=\"1\" zindex=\"2\"></layer>");
        QTest::newRow("unclosed quote") << QStringLiteral("<layer zindex=\"1></layer>");
        QTest::newRow("no tag end") << QStringLiteral("<layer zindex=\"1\" <layer zindex=\"2\"");
        QTest::newRow("no close") << QStringLiteral("<layer><layer></layer><layer>");
        QTest::newRow("nested") << QStringLiteral("<layer><layer></layer></layer>");
        QTest::newRow("multi-line tag") << QStringLiteral("<layer\n  frame=\"1,2,3,4\"\n  zindex=\"7\"\n>\n</layer>");
    }
    void scannerMatchesPatterns()
    {
        QFETCH(QString, text);
        QCOMPARE(OrvoLayerScanner::layerStretches(text), regexStretches(text));
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("zindex")), regexAttributes(text, QStringLiteral("zindex")));
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("frame")), regexAttributes(text, QStringLiteral("frame")));
    }

    void unclosedLayersStayCheap()
    {
        // Every `<layer` of this text would make the lazy pattern rescan all that follows it.
        const QString text = QStringLiteral("<layer zindex=\"1\">").repeated(200000);
        QCOMPARE(OrvoLayerScanner::layerStretches(text).size(), 0);
        QCOMPARE(OrvoLayerScanner::layerAttributes(text, QStringLiteral("zindex")).size(), 200000);
        QCOMPARE(OrvoLayerScanner::layerAttributes(QStringLiteral("<layer ").repeated(200000), QStringLiteral("zindex")).size(), 0);
    }
};

QTEST_GUILESS_MAIN(TestOrvoCoreSerializer)
#include "tst_orvocore_serializer.moc"
