/*
 * Feeds small documents, encoded byte streams and special files to the template, canvas, package
 * and property list readers, and checks both the values read and the documents refused. Most value
 * tests go through readLayer, which wraps one layer in a layout and passes it to readDocument,
 * which writes it to disk and parses it by path. The refusal tests treat a reader as a function
 * from path to outcome text, so one table can drive them all. A parser keeps its layers between
 * reads, so the helpers create a new one per document. Slots ending in _data fill the tables for
 * the slots they are named after.
 */
#include "OrvoCore/OrvoCanvasParser.h"
#include "OrvoCore/OrvoGravity.h"
#include "OrvoCore/OrvoPackageParser.h"
#include "OrvoCore/OrvoTemplateParser.h"
#include "OrvoCore/OrvoTemplateResources.h"
#include "OrvoCore/OrvoXmlText.h"
#include "OrvoCore/PropertyListReader.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFileInfo>
#include <QStringDecoder>
#include <QStringEncoder>
#include <QTemporaryDir>
#include <QTest>

#include <sys/resource.h>
#include <sys/stat.h>

#include <cmath>
#include <functional>
#include <future>
#include <limits>

using Reader = std::function<QString(const QString &path)>;
// A column type must be known to Qt's meta-type system, and the macro has to stand outside the
// unnamed namespace to specialise Qt's template.
Q_DECLARE_METATYPE(Reader)

namespace {

QString fixture(const QString &name)
{
    // FIXTURES_DIR comes from the build and must be a string literal, since it is joined to the
    // slash at compile time.
    return QStringLiteral(FIXTURES_DIR "/") + name;
}

// Reads a template document written to a file of its own.
OrvoTemplate readDocument(const QByteArray &xml)
{
    // The folder and its file are deleted on return, so callers can rely only on what the returned
    // template holds.
    QTemporaryDir dir;
    const QString path = dir.filePath(QStringLiteral("t.xml"));
    QFile file(path);
    // QVERIFY can't be used here: on failure it does a plain return, which a function with a
    // result does not allow. Aborting also keeps a failed setup from looking like a parser result.
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write fixture");
    file.write(xml);
    // Closing writes out buffered bytes before the parser opens the same path.
    file.close();
    OrvoTemplateParser parser;
    return parser.parse(QUrl::fromLocalFile(path));
}

// One layer of the given type with the given children and start-tag attributes.
OrvoLayer readLayer(const QByteArray &type, const QByteArray &children, const QByteArray &attributes = {})
{
    // The caller's text goes in unescaped, so tests can pass whole child elements, but must escape
    // characters that XML reserves.
    const OrvoTemplate t = readDocument("<layout><layer type=\"" + type + "\" " + attributes + ">" + children
                                        + "</layer></layout>");
    if (t.layers.size() != 1)
        qFatal("expected one layer");
    // Returned by value, because the template that holds the layer ends with this function.
    return t.layers.first();
}

// Opening for writing empties an existing file, so a test can reuse one path for several
// documents. The bytes reach the disk when the file object is destroyed at the end.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        qFatal("cannot write %s", qPrintable(path));
    file.write(bytes);
}

// Works with each parser's own error class, as long as it has kind(), parserError() and a nested
// Kind with CannotOpen. This gives unrelated exception types one comparable text.
template <typename Error>
QString outcomeOf(const Error &error)
{
    if (error.kind() == Error::Kind::CannotOpen)
        return QStringLiteral("cannot open");
    // An error without a parser message gives the bare "parse failed: ", so the two kinds stay
    // distinct.
    return QStringLiteral("parse failed: ") + error.parserError().value_or(QString());
}

QString templateOutcome(const QString &path)
{
    // Only the parser's own error type becomes text. Another exception would leave this function
    // and fail the test, not pass as an outcome.
    try {
        OrvoTemplateParser().parse(QUrl::fromLocalFile(path));
        return QStringLiteral("read");
    } catch (const OrvoTemplateParser::OrvoParseError &error) {
        return outcomeOf(error);
    }
}

QByteArray encode(const QString &text, QStringConverter::Encoding encoding, bool byteOrderMark)
{
    // The encoder writes a byte-order mark only when asked, so both forms of a document can be
    // made from the same text.
    QStringEncoder encoder(encoding, byteOrderMark ? QStringConverter::Flag::WriteBom : QStringConverter::Flag::Default);
    return encoder(text);
}

long peakResidentKiB()
{
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    // On Linux this is the process's highest resident size so far, in KiB. It does not fall when
    // memory is freed, so a difference of two readings shows only growth beyond the earlier peak.
    return usage.ru_maxrss;
}

OrvoColor rgba(int r, int g, int b, int a = 255)
{
    // Maps 0 to 255 onto 0 to 1, so 128 becomes 128/255, about 0.502. Colours are compared
    // exactly, so an expected value rounded to 0.5 would not match.
    return OrvoColor::srgb(r / 255.0, g / 255.0, b / 255.0, a / 255.0);
}

} // namespace

class TestOrvoCoreTemplate : public QObject {
    Q_OBJECT

private slots:
    void fixtureFile()
    {
        OrvoTemplateParser parser;
        // The values below mirror Card_L.xml, so a change to that fixture has to be made here too,
        // as well as in the tests that count its layers.
        const OrvoTemplate t = parser.parse(QUrl::fromLocalFile(fixture(QStringLiteral("Card_L.xml"))));
        QCOMPARE(t.size, QSizeF(1800, 1200));
        QCOMPARE(t.layers.size(), 5);

        const OrvoGraphicLayer *graphic = t.layers[0].graphic();
        // QVERIFY leaves the slot on failure, so the lines below do not go through a null pointer
        // when the layer is of another kind. The same guard precedes each typed layer here.
        QVERIFY(graphic);
        QCOMPARE(graphic->frame, QRectF(0, 0, 1800, 1200));
        QCOMPARE(graphic->filepath, QStringLiteral("Backgrounds/paper.png"));
        QCOMPARE(graphic->gravity, OrvoGravity::ResizeAspectFill);
        QVERIFY(graphic->hasMovableFrame);
        QVERIFY(!graphic->hasReplaceableContent);

        const OrvoImageLayer *image = t.layers[1].image();
        QVERIFY(image);
        QCOMPARE(image->frame, QRectF(100, 100, 800, 1000));
        QCOMPARE(image->zindex, 2);
        QCOMPARE(image->key, QStringLiteral("photo1"));
        QCOMPARE(image->filepath, QStringLiteral("photo.jpg"));

        const OrvoTextboxLayer *box = t.layers[2].textbox();
        QVERIFY(box);
        QCOMPARE(box->zindex, 3);
        QCOMPARE(box->string, QStringLiteral("Tom & Jerry")); // CDATA adds nothing
        QCOMPARE(box->fontName, QStringLiteral("Avenir Next"));
        QCOMPARE(box->fontSize, 28.5);
        QCOMPARE(box->color, rgba(255, 128, 0));
        QCOMPARE(box->textAlignment, QStringLiteral("center"));
        QCOMPARE(box->textOpacity, 0.75);
        QCOMPARE(box->rotation, 90.0);
        QVERIFY(box->autorotate);
        QVERIFY(box->excludeFromPrintToFile);
        QVERIFY(!box->excludeFromPrintToPrinter);
        // The arguments are enabled, blur, colour and offset. The offset keeps its negative
        // height, and an alpha of 128 means half-transparent black.
        QCOMPARE(box->shadow, OrvoShadowAttrs(true, 4, rgba(0, 0, 0, 128), QSizeF(2, -2)));
        QCOMPARE(box->border, OrvoBorderAttrs(false, true, OrvoColor::white(), 1.5));
        QCOMPARE(box->background, OrvoBackgroundAttrs(true, OrvoColor::white()));

        const OrvoNodeLayer *node = t.layers[3].node();
        QVERIFY(node);
        QCOMPARE(node->zindex, -1);
        QCOMPARE(node->filepath, QStringLiteral("node.png"));
        QCOMPARE(node->key, QStringLiteral("node-key"));

        const OrvoStampLayer *stamp = t.layers[4].stamp();
        QVERIFY(stamp);
        // Reads the z-index through the general layer, not the typed one; callers that don't care
        // about the kind use this way.
        QCOMPARE(t.layers[4].zindex(), 7);
        QCOMPARE(stamp->key, QStringLiteral("filename"));
        QCOMPARE(stamp->stringFormat, QStringLiteral("shortDate"));
        QCOMPARE(stamp->prefixString, QStringLiteral("File:")); // element texts are trimmed
        QVERIFY(stamp->hideExtension);
        QVERIFY(!stamp->hideImageNumber);
        QCOMPARE(stamp->color, OrvoColor::black());
        QCOMPARE(stamp->fontName, QStringLiteral("Helvetica"));
        QCOMPARE(stamp->fontSize, 16.0);
        QCOMPARE(stamp->textAlignment, QStringLiteral("left"));
        // An absent shadow is not the same as a disabled one, which is present with its first
        // value false.
        QCOMPARE(stamp->shadow, std::nullopt);
    }

    void layerOrderIgnoresZindex()
    {
        // The first layer has the higher z-index, -3 against -9, so sorting by z-index in the
        // parser would swap them. Layers keep the order of the document.
        const OrvoTemplate t = readDocument("<layout><layer type=\"stamp\" zindex=\"-3\"/>"
                                            "<layer type=\"image\" zindex=\"-9\"/></layout>");
        QCOMPARE(t.layers.size(), 2);
        QCOMPARE(t.layers[0].kind(), OrvoLayer::Kind::Stamp);
        QCOMPARE(t.layers[0].zindex(), -3);
        QCOMPARE(t.layers[1].zindex(), -9);
    }

    void droppedLayers()
    {
        // Type names are matched with exact case, so Graphic is unknown and its layer is dropped,
        // as is a layer without a type. Neither stops the parse, and the layout's size is still
        // read.
        const OrvoTemplate t = readDocument("<layout size=\"{10, 20}\"><layer type=\"Graphic\"/><layer/></layout>");
        QCOMPARE(t.size, QSizeF(10, 20));
        QVERIFY(t.layers.isEmpty());
        // An unrelated root element is not an error: the result is a template with no layers and a
        // zero size.
        const OrvoTemplate empty = readDocument("<other/>");
        QCOMPARE(empty.size, QSizeF(0, 0));
        QVERIFY(empty.layers.isEmpty());
    }

    void rect_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QRectF>>("rect");
        const std::optional<QRectF> none;
        QTest::newRow("usual") << "{{10, 20}, {30, 40}}" << std::optional(QRectF(10, 20, 30, 40));
        QTest::newRow("bare") << "10,20,30,40" << std::optional(QRectF(10, 20, 30, 40));
        // Empty pieces between commas are skipped, so this still has four numbers.
        QTest::newRow("empty piece") << "10,,20,30,40" << std::optional(QRectF(10, 20, 30, 40));
        // Numbers may have a sign, an exponent, a hexadecimal form or no leading digit: +2e1 is
        // 20, 0x10 is 16 and .5 is 0.5.
        QTest::newRow("fractions and signs") << "{{-1.5, +2e1}, {0x10, .5}}" << std::optional(QRectF(-1.5, 20, 16, 0.5));
        QTest::newRow("three numbers") << "{{10, 20}, {30}}" << none;
        QTest::newRow("letter") << "{{10, 2a}, {30, 40}}" << none;
        // A space before a number is accepted, as in the usual form, but a tab is not.
        QTest::newRow("tab before number") << "10,\t20,30,40" << none;
        // Exactly four numbers are needed; a fifth makes the text unreadable and is not simply
        // ignored.
        QTest::newRow("five") << "1,2,3,4,5" << none;
        QTest::newRow("empty") << "" << none;
    }
    void rect()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QRectF>, rect);
        QCOMPARE(parseRect(text), rect);
        // Through the reader an unreadable frame is the zero rectangle.
        const OrvoLayer layer = readLayer("image", {}, "frame=\"" + text.toUtf8().replace('\t', "&#9;") + "\"");
        // The tab went in as a character reference, because XML turns a raw tab in an attribute
        // into a space. The row would then hold four good numbers and test nothing.
        QCOMPARE(layer.frame(), rect.value_or(QRectF()));
    }

    void size_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<QSizeF>>("size");
        QTest::newRow("usual") << "{1800, 1200}" << std::optional(QSizeF(1800, 1200));
        QTest::newRow("bare") << "3,4" << std::optional(QSizeF(3, 4));
        QTest::newRow("exponent") << "{1e3, 2}" << std::optional(QSizeF(1000, 2));
        QTest::newRow("one") << "{3}" << std::optional<QSizeF>();
        // Each piece must be a number to its end, so 4px spoils the whole size and is not read as
        // 4.
        QTest::newRow("trailing junk") << "{3, 4px}" << std::optional<QSizeF>();
    }
    void size()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<QSizeF>, size);
        QCOMPARE(parseSize(text), size);
    }

    void lastReadableLayoutSizeWins()
    {
        // The nested layouts are met in document order: the size goes from 1 by 2 to 3 by 4, and
        // the unreadable x leaves the last good value in place.
        const OrvoTemplate t = readDocument("<layout size=\"{1, 2}\"><layout size=\"{3, 4}\"/><layout size=\"x\"/></layout>");
        QCOMPARE(t.size, QSizeF(3, 4));
    }

    void zindex_data()
    {
        QTest::addColumn<QByteArray>("text");
        // Unreadable text gives 0, the same as an explicit zero, so 0 in these rows means the text
        // was refused.
        QTest::addColumn<qint64>("zindex");
        QTest::newRow("+7") << QByteArray("+7") << qint64(7);
        QTest::newRow("-2") << QByteArray("-2") << qint64(-2);
        QTest::newRow("07") << QByteArray("07") << qint64(7);
        QTest::newRow("leading space") << QByteArray(" 7") << qint64(0);
        QTest::newRow("decimal point") << QByteArray("7.0") << qint64(0);
        QTest::newRow("lone sign") << QByteArray("-") << qint64(0);
        // This is 2 to the power 63, one more than the largest 64-bit value. It gives 0, and is
        // neither clamped to the maximum nor wrapped to a negative number.
        QTest::newRow("beyond 64 bits") << QByteArray("9223372036854775808") << qint64(0);
        // The smallest value has no positive counterpart in 64 bits, so reading the digits first
        // and negating afterwards would lose it.
        QTest::newRow("64-bit min") << QByteArray("-9223372036854775808") << std::numeric_limits<qint64>::min();
    }
    void zindex()
    {
        QFETCH(QByteArray, text);
        QFETCH(qint64, zindex);
        QCOMPARE(readLayer("node", {}, "zindex=\"" + text + "\"").zindex(), zindex);
    }

    void fontSize_data()
    {
        QTest::addColumn<QByteArray>("children");
        QTest::addColumn<double>("size");
        QTest::newRow("none") << QByteArray() << 16.0;
        // A size of zero or less is replaced by the default of 16, so later code gets a usable
        // font size.
        QTest::newRow("zero") << QByteArray("<font size=\"0\">F</font>") << 16.0;
        QTest::newRow("negative") << QByteArray("<font size=\"-3\">F</font>") << 16.0;
        QTest::newRow("12") << QByteArray("<font size=\"12\">F</font>") << 12.0;
        QTest::newRow("leading space") << QByteArray("<font size=\" 12\">F</font>") << 16.0;
        // The second element's size has a leading space and is unreadable, so the 20 set before it
        // stays; 16 applies only when no good size was seen.
        QTest::newRow("earlier size stays") << QByteArray("<font size=\"20\">F</font><font size=\" 12\">G</font>") << 20.0;
    }
    void fontSize()
    {
        QFETCH(QByteArray, children);
        QFETCH(double, size);
        QCOMPARE(readLayer("textbox", children).textbox()->fontSize, size);
    }

    void numbers_data()
    {
        QTest::addColumn<QByteArray>("element");
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<double>("value");
        QTest::newRow("opacity letters") << QByteArray("textOpacity") << QByteArray("abc") << 1.0;
        QTest::newRow("opacity half") << QByteArray("textOpacity") << QByteArray("0.5") << 0.5;
        QTest::newRow("rotation letters") << QByteArray("rotation") << QByteArray("abc") << 0.0;
        // Space around an element's text is trimmed before the number is read, unlike the leading
        // space in the font size attribute.
        QTest::newRow("rotation trimmed") << QByteArray("rotation") << QByteArray(" \n 90 \n") << 90.0;
        // C-style hexadecimal floats are accepted: 0x1p3 is 1 times 2 to the power 3, which is 8.
        QTest::newRow("rotation hex float") << QByteArray("rotation") << QByteArray("0x1p3") << 8.0;
        // A comma is not a decimal point in any locale, and the number is not cut off at it
        // either: the result is 0, not 1.5 or 1.
        QTest::newRow("rotation comma") << QByteArray("rotation") << QByteArray("1,5") << 0.0;
    }
    void numbers()
    {
        QFETCH(QByteArray, element);
        QFETCH(QByteArray, text);
        QFETCH(double, value);
        // The box is copied because readLayer returns a temporary, and a pointer into it would
        // dangle after this statement.
        const OrvoTextboxLayer box = *readLayer("textbox", "<" + element + ">" + text + "</" + element + ">").textbox();
        // The element name selects the field to compare. A row for a third element would need its
        // own branch, since every other name reads the opacity.
        QCOMPARE(element == "rotation" ? box.rotation : box.textOpacity, value);
    }

    void flags_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<bool>("flag");
        // Only yes, true and 1 are true, in any letter case and with outer space trimmed. Other
        // text is false, even y and on.
        for (const char *yes : {"yes", "YES", "true", "True", "1", " yes \n"})
            QTest::newRow(yes) << QByteArray(yes) << true;
        // The label gets a word in front, since one of the values is empty and would leave its row
        // without a name.
        for (const char *no : {"y", "on", "2", "", "no"})
            QTest::newRow(QByteArray("false ").append(no).constData()) << QByteArray(no) << false;
    }
    void flags()
    {
        QFETCH(QByteArray, text);
        QFETCH(bool, flag);
        const OrvoLayer layer = readLayer("graphic", "<hasMovableFrame>" + text + "</hasMovableFrame>");
        QCOMPARE(layer.graphic()->hasMovableFrame, flag);
    }

    void clipsContentIsNotTrimmed()
    {
        // The flag is an attribute and is compared as written, so " yes" is false, while the same
        // padding in element text is trimmed. The border element exists in both cases, so going
        // through the optional is allowed.
        const OrvoLayer padded = readLayer("textbox", "<border clipsContent=\" yes\">yes</border>");
        QVERIFY(!padded.textbox()->border->clipsContent);
        const OrvoLayer plain = readLayer("textbox", "<border clipsContent=\"Yes\">yes</border>");
        QVERIFY(plain.textbox()->border->clipsContent);
    }

    void colors_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<std::optional<OrvoColor>>("color");
        QTest::newRow("#ff8000") << "#ff8000" << std::optional(rgba(255, 128, 0));
        QTest::newRow("FF8000") << "FF8000" << std::optional(rgba(255, 128, 0));
        // Eight digits put alpha last: FF 80 00 80 is red 255, green 128, blue 0, alpha 128.
        QTest::newRow("alpha") << "#FF800080" << std::optional(rgba(255, 128, 0, 128));
        QTest::newRow("half black") << "00000080" << std::optional(rgba(0, 0, 0, 128));
        // Number signs and white space are stripped from both ends in any mixture, which leaves
        // 00FF00.
        QTest::newRow("trimmed") << "## \t#00FF00#\r\n" << std::optional(rgba(0, 255, 0));
        // Six or eight digits are needed; the three-digit short form known from CSS is not
        // expanded.
        QTest::newRow("short") << "#FFF" << std::optional<OrvoColor>();
        QTest::newRow("spaces inside") << "FF 80 00" << std::optional<OrvoColor>();
        QTest::newRow("not hex") << "#GG0000" << std::optional<OrvoColor>();
        // Seven hex digits and a combining accent make eight UTF-16 units, so a check of length
        // alone would accept them. Each unit has to be a hex digit.
        QTest::newRow("combining mark") << QString::fromUtf8("FF80001\xcc\x81") << std::optional<OrvoColor>();
    }
    void colors()
    {
        QFETCH(QString, text);
        QFETCH(std::optional<OrvoColor>, color);
        QCOMPARE(colorFromHex(text), color);
    }

    void unreadableColorFallsBackToBlack()
    {
        // An unreadable colour replaces the earlier red with black. This differs from the font
        // size, where an unreadable value leaves the earlier one alone.
        const OrvoLayer layer = readLayer("textbox", "<color>#FF0000</color><color>FF 80 00</color>");
        QCOMPARE(layer.textbox()->color, OrvoColor::black());
    }

    void styleElements()
    {
        // A style element without attributes gets the defaults: no blur, black and no offset for a
        // shadow, white for a background. The border was not mentioned and stays absent.
        const OrvoLayer bare = readLayer("textbox", "<shadow>yes</shadow><background>yes</background>");
        QCOMPARE(bare.textbox()->shadow, OrvoShadowAttrs(true, 0, OrvoColor::black(), QSizeF(0, 0)));
        QCOMPARE(bare.textbox()->background, OrvoBackgroundAttrs(true, OrvoColor::white()));
        QCOMPARE(bare.textbox()->border, std::nullopt);

        // The element's presence creates the attributes and its text sets only the enabled flag,
        // so "no" gives a disabled shadow and not an absent one.
        const OrvoLayer disabled = readLayer("stamp", "<shadow>no</shadow>");
        QCOMPARE(disabled.stamp()->shadow, OrvoShadowAttrs(false, 0, OrvoColor::black(), QSizeF(0, 0)));

        // Pending values never leak from one style element to the next.
        const OrvoLayer twice = readLayer("textbox", "<shadow blur=\"5\" color=\"#FF0000\">yes</shadow><shadow>yes</shadow>");
        // The second element replaces the whole shadow: blur is back to 0 and the colour to black,
        // not the 5 and red of the first.
        QCOMPARE(twice.textbox()->shadow, OrvoShadowAttrs(true, 0, OrvoColor::black(), QSizeF(0, 0)));
    }

    void layerStartResetsValues()
    {
        // One parser reads both layers and collects values as it goes. They must be cleared at
        // each layer's start, or the second text box would inherit the string, shadow and rotation
        // of the first.
        const OrvoTemplate t = readDocument("<layout><layer type=\"textbox\"><string>A</string><shadow>yes</shadow>"
                                            "<rotation>5</rotation></layer><layer type=\"textbox\"/></layout>");
        QCOMPARE(t.layers.size(), 2);
        const OrvoTextboxLayer *second = t.layers[1].textbox();
        QCOMPARE(second->string, QString());
        QCOMPARE(second->shadow, std::nullopt);
        QCOMPARE(second->rotation, 0.0);
    }

    void typeSpecificFields()
    {
        // The same children go to each kind, and each takes only what it has a field for, so an
        // element's meaning depends on the layer type.
        const QByteArray children = "<filepath>f</filepath><key>k</key><string>s</string><gravity>resizeAspect</gravity>";
        const OrvoLayer image = readLayer("image", children);
        const OrvoLayer node = readLayer("node", children);
        QCOMPARE(image.image()->key, QStringLiteral("k"));
        QCOMPARE(image.image()->filepath, QStringLiteral("f"));
        QCOMPARE(node.node()->filepath, QStringLiteral("f"));
        QCOMPARE(node.node()->key, QStringLiteral("k"));
        // For a stamp, the string element sets the format and not a displayed text.
        QCOMPARE(readLayer("stamp", children).stamp()->stringFormat, QStringLiteral("s"));
        QCOMPARE(readLayer("graphic", children).graphic()->gravity, OrvoGravity::ResizeAspect);
    }

    void splitText()
    {
        // The inner element splits the text in two, and the later piece replaces the earlier one;
        // the pieces are not joined.
        const OrvoLayer layer = readLayer("textbox", "<string>first<b/>second</string>");
        QCOMPARE(layer.textbox()->string, QStringLiteral("second"));
    }

    void gravity_data()
    {
        QTest::addColumn<std::optional<QString>>("text");
        QTest::addColumn<OrvoGravity>("gravity");
        // Letter case is ignored, but the text must otherwise match in full. A leading space, an
        // inner space, empty text and no text all fall back to Fill.
        QTest::newRow("mixed fill") << std::optional<QString>("rEsIzEaSpEcTfIlL") << OrvoGravity::ResizeAspectFill;
        QTest::newRow("capitals") << std::optional<QString>("RESIZEASPECT") << OrvoGravity::ResizeAspect;
        QTest::newRow("leading space") << std::optional<QString>(" resizeAspect") << OrvoGravity::Fill;
        QTest::newRow("two words") << std::optional<QString>("resize aspect") << OrvoGravity::Fill;
        QTest::newRow("empty") << std::optional<QString>("") << OrvoGravity::Fill;
        QTest::newRow("absent") << std::optional<QString>() << OrvoGravity::Fill;
    }
    void gravity()
    {
        QFETCH(std::optional<QString>, text);
        QFETCH(OrvoGravity, gravity);
        QCOMPARE(orvoGravityFromXmlValue(text), gravity);
    }

    void styleEquality()
    {
        const double nan = std::numeric_limits<double>::quiet_NaN();
        const OrvoShadowAttrs shadow(true, 4, OrvoColor::black(), QSizeF(2, -2));
        QVERIFY(shadow == OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, -2)));
        QVERIFY(!(shadow == OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, 2))));
        // QSizeF's own comparison is fuzzy; ours is exact.
        QVERIFY(!(shadow == OrvoShadowAttrs(true, 4, OrvoColor::black(), QSizeF(2, -2.000000000001))));
        // NaN is unequal to itself, so a shadow with a NaN blur does not even equal itself. A
        // shortcut that compares addresses first would change that.
        const OrvoShadowAttrs blurred(true, nan, OrvoColor::black(), QSizeF(0, 0));
        QVERIFY(!(blurred == blurred));

        QVERIFY(OrvoBorderAttrs(true, false, OrvoColor::srgb(0.2, 0.4, 0.6, 1), 2)
                == OrvoBorderAttrs(true, false, OrvoColor::srgb(0.2, 0.4, 0.6, 1), 2));
        // A colour made with gray does not equal the one from white, so expected values must be
        // built in the same form the parser uses.
        QVERIFY(!(OrvoBackgroundAttrs(true, OrvoColor::gray(1, 1)) == OrvoBackgroundAttrs(true, OrvoColor::white())));
    }

    void errors()
    {
        QTemporaryDir dir;
        const QString missing = dir.filePath(QStringLiteral("missing.xml"));
        try {
            OrvoTemplateParser().parse(QUrl::fromLocalFile(missing));
            // Reached only when the parse returns normally, so a parser that stops throwing fails
            // here and does not pass in silence.
            QFAIL("no error");
        } catch (const OrvoTemplateParser::OrvoParseError &error) {
            QCOMPARE(error.kind(), OrvoTemplateParser::OrvoParseError::Kind::CannotOpen);
            QCOMPARE(error.description(), QStringLiteral("Could not open XML file"));
        }

        const QString broken = dir.filePath(QStringLiteral("broken.xml"));
        QFile file(broken);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Two elements are left open, so the error comes at the end of the input, after the
        // layer's start tag has already been handled.
        file.write("<layout><layer type=\"image\">");
        file.close();
        try {
            OrvoTemplateParser().parse(QUrl::fromLocalFile(broken));
            QFAIL("no error");
        } catch (const OrvoTemplateParser::OrvoParseError &error) {
            QCOMPARE(error.kind(), OrvoTemplateParser::OrvoParseError::Kind::ParserFailed);
            QVERIFY(error.description().startsWith(QStringLiteral("XML parse failed: ")));
            // The fixed prefix is 18 characters long, so a longer text proves that the parser's
            // own message follows it.
            QVERIFY(error.description().size() > 18);
        }
        QCOMPARE(OrvoTemplateParser::OrvoParseError::parserFailed(std::nullopt).description(),
                 QStringLiteral("XML parse failed: unknown"));

        // A folder is no template, whichever of the two errors says so.
        QVERIFY_THROWS_EXCEPTION(OrvoTemplateParser::OrvoParseError,
                                 OrvoTemplateParser().parse(QUrl::fromLocalFile(dir.path())));
        // loadTemplate turns the parser's exceptions into an empty optional, so its callers check
        // the result and need no try block. An empty path gives the same.
        QVERIFY(!loadTemplate(dir.path()));

        QVERIFY(!loadTemplate(QString()));
        QVERIFY(!loadTemplate(missing));
        QVERIFY(!loadTemplate(broken));
        const std::optional<OrvoTemplate> card = loadTemplate(fixture(QStringLiteral("Card_L.xml")));
        QVERIFY(card);
        QCOMPARE(card->layers.size(), 5);
    }

    void secondReadAppends()
    {
        OrvoTemplateParser parser;
        const QUrl url = QUrl::fromLocalFile(fixture(QStringLiteral("Card_L.xml")));
        parser.parse(url);
        // The second read adds its 5 layers to the 5 already held, which gives 10. Code that wants
        // one document per result needs a new parser each time.
        QCOMPARE(parser.parse(url).layers.size(), 10);
    }
    void everyReaderRefusesAPipe_data()
    {
        // What each reader made of the file: "cannot open", "parse failed: …", "read" or "nothing".
        QTest::addColumn<Reader>("reader");
        QTest::addColumn<QString>("outcome");
        // The lambda is wrapped in Reader by hand because a row accepts only the column's exact
        // type and does not convert a closure.
        QTest::newRow("template") << Reader([](const QString &path) { return templateOutcome(path); }) << "cannot open";
        QTest::newRow("canvas") << Reader([](const QString &path) {
            try {
                OrvoCanvasParser().parse(QUrl::fromLocalFile(path));
                return QStringLiteral("read");
            } catch (const OrvoCanvasParser::ParseError &error) {
                return outcomeOf(error);
            }
        }) << "cannot open";
        QTest::newRow("package") << Reader([](const QString &path) {
            try {
                OrvoPackageParser().parse(QUrl::fromLocalFile(path));
                return QStringLiteral("read");
            } catch (const OrvoPackageParser::ParseError &error) {
                return outcomeOf(error);
            }
        }) << "cannot open";
        QTest::newRow("property list") << Reader([](const QString &path) {
            return PropertyListReader::readFile(path) ? QStringLiteral("read") : QStringLiteral("nothing");
        }) << "nothing";
        QTest::newRow("sample loader") << Reader([](const QString &path) {
            // Works back from the file to the folder the loader searches from. With a relative
            // path of a/b/c.xml, the file's folder is /tmp/x/a/b; cutting the 3 characters of a/b
            // and one slash leaves /tmp/x.
            OrvoTemplateResources::setSharedDataFolder(QFileInfo(path).path().chopped(
                OrvoTemplateResources::sampleTemplateRelativePath().section(QLatin1Char('/'), 0, -2).size() + 1));
            // With no resource folder set, the loader has only the shared folder to find the
            // sample in. Both settings are static and remain after this row.
            OrvoTemplateResources::setResourceFolder(std::nullopt);
            const bool loaded = loadSampleTemplate().has_value();
            return loaded ? QStringLiteral("read") : QStringLiteral("nothing");
        }) << "nothing";
    }
    void everyReaderRefusesAPipe()
    {
        QFETCH(Reader, reader);
        QFETCH(QString, outcome);
        // The pipe stands where the sample loader looks, so one file serves every reader.
        QTemporaryDir dir;
        const QString relative = OrvoTemplateResources::sampleTemplateRelativePath();
        const QString fifo = dir.filePath(relative);
        // mkfifo creates only the last path component, so its parent folders have to exist first.
        QVERIFY(QDir().mkpath(QFileInfo(fifo).path()));
        // The name is converted to the file system's own encoding, since the system call takes
        // bytes and not a QString.
        QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
        // Opening a pipe for reading waits until someone opens it for writing. A thread of its own
        // lets the test notice that wait and not hang in it.
        auto result = std::async(std::launch::async, [&] { return reader(fifo); });
        // Generous: the refusal is immediate; only an open that blocks takes this long.
        if (result.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
            // The writer must open the pipe before the test leaves. A future from std::async waits
            // for its task when destroyed, so a reader still stuck in open would hang the whole
            // run.
            QFile writer(fifo);
            (void)writer.open(QIODevice::WriteOnly); // lets the blocked open go
            QFAIL("reading a pipe blocked");
        }
        // get() also rethrows an exception from the thread, so an unexpected error type fails the
        // test here.
        QCOMPARE(result.get(), outcome);
    }

    // Every reader of the library by name: what each made of a file ("read", "nothing",
    // "parse failed: …", "cannot open").
    static QList<std::pair<QString, Reader>> readers()
    {
        // These readers take a path directly, so a test can hand them any file. The sample loader
        // looks in its own place and has a row only in the pipe test.
        return {
            {QStringLiteral("template"), [](const QString &path) { return templateOutcome(path); }},
            {QStringLiteral("canvas"),
             [](const QString &path) {
                 try {
                     OrvoCanvasParser().parse(QUrl::fromLocalFile(path));
                     return QStringLiteral("read");
                 } catch (const OrvoCanvasParser::ParseError &error) {
                     return outcomeOf(error);
                 }
             }},
            {QStringLiteral("package"),
             [](const QString &path) {
                 try {
                     OrvoPackageParser().parse(QUrl::fromLocalFile(path));
                     return QStringLiteral("read");
                 } catch (const OrvoPackageParser::ParseError &error) {
                     return outcomeOf(error);
                 }
             }},
            {QStringLiteral("property list"),
             [](const QString &path) {
                 // This reader reports no reason: an empty optional stands for each failure, so
                 // its outcome is only "read" or "nothing".
                 return PropertyListReader::readFile(path) ? QStringLiteral("read") : QStringLiteral("nothing");
             }},
        };
    }
    // What a reader gives for a refused document.
    static QString refusedAs(const QString &reader, const QString &refusal)
    {
        // The expected text depends on the reader, because the property list reader can't pass on
        // the message.
        return reader == QLatin1String("property list") ? QStringLiteral("nothing") : "parse failed: " + refusal;
    }

    // Every reader of the library, with what each gives for a refused document.
    static void addReaders(const QString &refusal)
    {
        // Columns have to be declared before the first row, so a caller that wants more columns
        // must add them before its own rows.
        QTest::addColumn<Reader>("reader");
        QTest::addColumn<QString>("outcome");
        for (const auto &[name, reader] : readers())
            QTest::newRow(qPrintable(name)) << reader << refusedAs(name, refusal);
    }

    void entityExpansionIsRefused_data()
    {
        // The message is written out in full, so a change to its wording shows up here as a
        // failure.
        addReaders(QStringLiteral("The document declares internal entities, which are not read."));
    }
    void entityExpansionIsRefused()
    {
        QFETCH(Reader, reader);
        QFETCH(QString, outcome);
        // A small file whose one entity, used over and over, expands to hundreds of megabytes.
        // The property list reader reads only a plist root.
        const bool plist = QTest::currentDataTag() == QLatin1String("property list");
        // The entity is 4,000 characters long and is used 25,000 times below. That makes
        // 100,000,000 characters, about 200 MB as UTF-16, from a file of roughly 80 KB.
        QByteArray xml = "<?xml version=\"1.0\"?>\n<!DOCTYPE layout [\n<!ENTITY e \"" + QByteArray(4000, 'x') + "\">\n]>\n";
        xml += plist ? "<plist><string>" : "<layout><layer type=\"textbox\"><string>";
        xml += QByteArray("&e;").repeated(25000);
        xml += plist ? "</string></plist>\n" : "</string></layer></layout>\n";
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("entities.xml"));
        writeFile(path, xml);

        // Both readings are taken just before the call, so writing the file is not counted in the
        // time or the memory growth.
        const long peakBefore = peakResidentKiB();
        // Processor time is used, not elapsed time, so a busy machine does not make the test fail.
        const qint64 before = TestSupport::processorMs();
        QCOMPARE(reader(path), outcome);
        const qint64 spent = TestSupport::processorMs() - before;
        QVERIFY2(spent < 10000, qPrintable(QStringLiteral("%1 ms of processor time").arg(spent)));
        const long grown = peakResidentKiB() - peakBefore;
        // The peak is in KiB, so 256 * 1024 is a limit of 256 MiB.
        QVERIFY2(grown < 256 * 1024, qPrintable(QStringLiteral("%1 KiB more at the peak").arg(grown)));

        // A document type without entities is read as before.
        writeFile(path, "<!DOCTYPE layout [ <!ELEMENT layout ANY> ]>\n<layout><layer type=\"textbox\"><string>a</string></layer></layout>");
        // Uses the template reader in each row, as this second document is a layout, which the
        // row's own reader may not accept.
        QCOMPARE(templateOutcome(path), QStringLiteral("read"));
    }

    void attributeFloodIsRefused_data()
    {
        addReaders(QStringLiteral("An element has more than 64 attributes, which are not read."));
    }
    // One element with 50,000 attributes: the stream reader's duplicate check alone would take
    // seconds. The limit itself is still read.
    void attributeFloodIsRefused()
    {
        QFETCH(Reader, reader);
        QFETCH(QString, outcome);
        const bool plist = QTest::currentDataTag() == QLatin1String("property list");
        // Numbered names make each attribute unique, so the document is well formed and only their
        // number can be the reason for a refusal.
        const auto document = [plist](int count) {
            QByteArray attributes;
            for (int i = 0; i < count; ++i)
                attributes += " a" + QByteArray::number(i) + "=\"1\"";
            return plist ? "<plist><string" + attributes + ">x</string></plist>\n"
                         : "<layout><layer type=\"textbox\"" + attributes + "><string>a</string></layer></layout>\n";
        };
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("attributes.xml"));
        writeFile(path, document(50000));
        QCOMPARE(reader(path), outcome);
        // One less than the limit, because the layer already has a type: 63 numbered attributes
        // and the type make exactly 64. The plist form has no type and stays at 63.
        writeFile(path, document(OrvoXmlText::maximumAttributesPerElement - 1)); // with the layer's own type, the most
        // Only the refusal is ruled out. What else a reader makes of the document depends on
        // whether it knows this root element.
        QVERIFY(reader(path) != outcome);
    }

    // Only attributes of start tags count, and only declarations inside the internal subset:
    // markup-like text elsewhere is neither.
    void refusedShapes_data()
    {
        QTest::addColumn<QString>("document");
        QTest::addColumn<QString>("refusal"); // empty: read
        // 300 equals signs are far more than the limit, so a scan that counted them outside start
        // tags would refuse the rows below that must be read.
        const QString many = QString(QLatin1Char('=')).repeated(300);
        // The loop runs one past the limit and makes 65 attributes. Each value is a '>' in quotes,
        // so a scan that ends the tag at the first '>' would count only one.
        const QString attrs = [] {
            QString a;
            for (int i = 0; i <= OrvoXmlText::maximumAttributesPerElement; ++i)
                a += QStringLiteral(" a%1='>'").arg(i);
            return a;
        }();
        const QString attributes = OrvoXmlText::tooManyAttributesText();
        const QString declarations = OrvoXmlText::attributeDeclarationsText();
        const QString entities = OrvoXmlText::internalEntitiesText();
        QTest::newRow("attributes with > in values") << "<r" + attrs + "/>" << attributes;
        // The text starts with a space, so piece 0 is empty and pieces 0 to 64 hold exactly 64
        // attributes. Keeping that first space also separates them from the element's name.
        QTest::newRow("as many attributes as allowed")
            << "<r" + attrs.section(QLatin1Char(' '), 0, OrvoXmlText::maximumAttributesPerElement) + "/>" << QString();
        // The code of this letter contains the byte of '>', so the row catches a scan that looks
        // at bytes or cuts characters down to one byte.
        QTest::newRow("attributes named with U+3E00")
            << "<r" + QString(attrs).replace(QLatin1Char('a'), QChar(0x3E00)) + "/>" << attributes;
        QTest::newRow("text") << "<r>" + many + "</r>" << QString();
        QTest::newRow("comment") << "<r><!-- <x " + many + "> --></r>" << QString();
        QTest::newRow("cdata") << "<r><![CDATA[<x " + many + ">]]></r>" << QString();
        QTest::newRow("instruction") << "<?pi " + many + "?><r/>" << QString();
        QTest::newRow("value") << "<r a=\"" + many + "\"/>" << QString();
        // An empty refusal means only that none of the listed shapes was found. This end tag is
        // not well formed, and it is left to the XML reader to say so.
        QTest::newRow("end tag") << "<r></r " + many + ">" << QString();
        // The check must find the end of the document type and go on, or the attributes of the
        // root element after it would not be counted.
        QTest::newRow("after document type") << "<!DOCTYPE r [ <!ELEMENT r ANY> ]><r" + attrs + "/>" << attributes;
        // Quotes and brackets inside an instruction of the internal subset end nothing.
        QTest::newRow("after an instruction with a quote in the document type")
            << "<!DOCTYPE r [ <?x ' ?> ]><r" + attrs + "/>" << attributes;
        QTest::newRow("after an instruction with a bracket in the document type")
            << "<!DOCTYPE r [ <?x [ ?> ]><r" + attrs + "/>" << attributes;
        // The text ends inside a quoted value. The scan has to stop at the end of the input and
        // report nothing.
        QTest::newRow("unterminated") << "<r a=\"" + many << QString();

        QTest::newRow("attribute list") << QStringLiteral("<!DOCTYPE r [ <!ATTLIST r a CDATA \"v\"> ]><r/>") << declarations;
        // The comment contains ]>, which looks like the end of the document type. A scan that
        // stopped there would miss the attribute list that follows.
        QTest::newRow("attribute list after a comment")
            << QStringLiteral("<!DOCTYPE r [ <!-- ]> --> <!ATTLIST r a CDATA 'v'> ]><r/>") << declarations;
        QTest::newRow("attribute list in a comment of the subset")
            << QStringLiteral("<!DOCTYPE r [ <!-- <!ATTLIST r a CDATA 'v'> --> ]><r/>") << QString();
        // A system identifier is a quoted value, so text in it that looks like a declaration
        // declares nothing.
        QTest::newRow("attribute list in a system identifier")
            << QStringLiteral("<!DOCTYPE r SYSTEM \"<!ATTLIST r a CDATA 'v'>\"><r/>") << QString();
        QTest::newRow("attribute list in text") << QStringLiteral("<r>&lt;!ATTLIST r a CDATA 'v'></r>") << QString();
        QTest::newRow("attribute list in CDATA") << QStringLiteral("<r><![CDATA[<!DOCTYPE r [<!ATTLIST r a CDATA 'v'>]>]]></r>")
                                                 << QString();
        QTest::newRow("internal entity") << QStringLiteral("<!DOCTYPE r [ <!ENTITY e \"v\"> ]><r/>") << entities;
        // The entity's value spells '<' as a character reference and would turn into an attribute
        // list only when used. Refusing the entity itself means that its value need not be looked
        // into.
        QTest::newRow("internal parameter entity")
            << QStringLiteral("<!DOCTYPE r [ <!ENTITY % p \"&#60;!ATTLIST r a CDATA 'v'>\"> %p; ]><r/>") << entities;
        // An external entity is allowed because the document holds only a reference to another
        // file, not a text that could be repeated.
        QTest::newRow("external entity") << QStringLiteral("<!DOCTYPE r [ <!ENTITY e SYSTEM \"e.xml\"> ]><r/>") << QString();
        QTest::newRow("external parameter entity")
            << QStringLiteral("<!DOCTYPE r [\n<!ENTITY\t%\tp PUBLIC \"-//x\" \"p.dtd\">\n]><r/>") << QString();
        const QString element = QStringLiteral("<!ELEMENT r ANY>");
        // The limit itself is still read and one more is refused, which fixes the comparison at
        // exactly that number.
        QTest::newRow("1,000 declarations")
            << "<!DOCTYPE r [" + element.repeated(OrvoXmlText::maximumDeclarations) + "]><r/>" << QString();
        QTest::newRow("1,001 declarations") << "<!DOCTYPE r [" + element.repeated(OrvoXmlText::maximumDeclarations + 1)
                + "]><r/>" << OrvoXmlText::tooManyDeclarationsText();
    }
    void refusedShapes()
    {
        QFETCH(QString, document);
        QFETCH(QString, refusal);
        // No refusal is turned into an empty string, which is how the table marks a document that
        // may be read.
        QCOMPARE(OrvoXmlText::refusal(document).value_or(QString()), refusal);
        // UTF-8 is checked as it is: the same shapes, whatever other characters stand around.
        QCOMPARE(OrvoXmlText::refusal(QByteArrayView(document.toUtf8())).value_or(QString()), refusal);
    }

    // Shapes whose cost in the stream reader grows with the square of their size, in every
    // encoding the reader decodes: each is refused before the reader pays for it. The sizes take
    // seconds when quadratic and milliseconds when not; nothing here is timed.
    void hostileShapesAreRefused_data()
    {
        QTest::addColumn<Reader>("reader");
        // Documents are kept as bytes, since the encoding is part of what is tested and a QString
        // would lose it.
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("outcome");
        using E = QStringConverter::Encoding;
        // Messages are spelled out with their numbers, so changing a limit or its wording has to
        // be done here too.
        const QString attributes = QStringLiteral("An element has more than 64 attributes, which are not read.");
        const QString declarations =
            QStringLiteral("The document declares attributes in its document type, which are not read.");
        const QString nesting = QStringLiteral("Elements are nested more than 128 deep, which is not read.");
        for (const auto &[name, reader] : readers()) {
            // The property list reader accepts only a plist root, so it gets its own element
            // names. The others share the layout form, as the refusal comes before the meaning of
            // the elements matters.
            const bool plist = name == QLatin1String("property list");
            const QString root = plist ? QStringLiteral("plist") : QStringLiteral("layout");
            const QString element = plist ? QStringLiteral("string") : QStringLiteral("layer");
            // Puts the reader's name before the shape, because one shape is added once per reader
            // and the rows must be told apart.
            const auto row = [&](const QString &shape, const QByteArray &document, const QString &refusal) {
                QTest::newRow(qPrintable(name + QStringLiteral(", ") + shape))
                    << reader << document << refusedAs(name, refusal);
            };

            // U+3E00, a letter, is a '>' byte in each of these encodings: a scan of bytes saw
            // each tag end in its first attribute's name.
            QString flood = QLatin1Char('<') + root + QStringLiteral("><") + element;
            // A number follows the letter in each name, so the 20,000 names differ and the
            // duplicate check can't end the parse early.
            for (int i = 0; i < 20000; ++i)
                flood += QStringLiteral(" \u3E00%1=\"v\"").arg(i);
            flood += QStringLiteral(">x</") + element + QStringLiteral("></") + root + QLatin1Char('>');
            // Without a byte-order mark, the encoding has to be worked out from the first bytes of
            // the document. The attributes must be counted after decoding, whichever way it was
            // found.
            for (const auto &[encoding, bom] : {std::pair(E::Utf16LE, true), std::pair(E::Utf16LE, false),
                                                std::pair(E::Utf16BE, true), std::pair(E::Utf16BE, false),
                                                std::pair(E::Utf32LE, true), std::pair(E::Utf32BE, false)}) {
                row(QStringLiteral("attributes in %1%2")
                        .arg(QLatin1String(QStringConverter::nameForEncoding(encoding)),
                             bom ? QStringLiteral(" with a byte-order mark") : QString()),
                    encode(flood, encoding, bom), attributes);
            }

            // One attribute list of 20,000 defaults for the element that follows it.
            QByteArray one = "<!DOCTYPE " + root.toLatin1() + " [<!ATTLIST " + element.toLatin1();
            // A single declaration may list many attributes, so counting declarations alone would
            // see just one here. The element below has no attributes of its own and would receive
            // all 20,000 defaults.
            for (int i = 0; i < 20000; ++i)
                one += " d" + QByteArray::number(i) + " CDATA \"v\"";
            one += ">]>\n<" + root.toLatin1() + "><" + element.toLatin1() + "/></" + root.toLatin1() + ">\n";
            row(QStringLiteral("one attribute list"), one, declarations);
            // The document is pure ASCII, so going through Latin-1 changes no character.
            row(QStringLiteral("one attribute list in UTF-16"), encode(QString::fromLatin1(one), E::Utf16LE, true),
                declarations);

            // Many one-attribute lists, and as many elements that each get every default.
            const QByteArray item = plist ? "true" : "layer";
            QByteArray many = "<!DOCTYPE " + root.toLatin1() + " [";
            // 5,000 defaults on each of 5,000 elements would be 25,000,000 attributes. The lists
            // also exceed the limit of 1,000 declarations, yet the expected reason is the
            // attribute list, so that one has to be reported first.
            for (int i = 0; i < 5000; ++i)
                many += "<!ATTLIST " + item + " d" + QByteArray::number(i) + " CDATA \"v\">";
            many += "]>\n<" + root.toLatin1() + "><array>";
            for (int i = 0; i < 5000; ++i)
                many += "<" + item + "/>";
            many += "</array></" + root.toLatin1() + ">\n";
            row(QStringLiteral("many attribute lists"), many, declarations);

            // Nesting far deeper than any real file, well formed.
            const QByteArray open = plist ? "<array>" : "<group>";
            const QByteArray close = plist ? "</array>" : "</group>";
            // Each of the 200,000 elements is closed again, so the depth, far beyond 128, is the
            // only reason to refuse it.
            const QByteArray deep = "<" + root.toLatin1() + ">" + open.repeated(200000) + close.repeated(200000) + "</"
                + root.toLatin1() + ">\n";
            row(QStringLiteral("deep nesting"), deep, nesting);
        }
    }
    void hostileShapesAreRefused()
    {
        QFETCH(Reader, reader);
        QFETCH(QByteArray, document);
        QFETCH(QString, outcome);
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("hostile.xml"));
        // Written byte for byte, because a text stream could encode the document again.
        writeFile(path, document);
        QCOMPARE(reader(path), outcome);
    }

    // Real files in other encodings read as they did: the decoded text is what every reader
    // sees, and a declaration that contradicts the bytes is still refused.
    void encodingsReadAlike_data()
    {
        QTest::addColumn<QByteArray>("document");
        QTest::addColumn<QString>("text"); // the text box's string; empty when refused
        using E = QStringConverter::Encoding;
        // The text mixes letters of one, two and three UTF-8 bytes with an emoji that needs a
        // surrogate pair in UTF-16. A decoder that splits or drops any of them changes the string.
        const QString body = QStringLiteral("<layout><layer type=\"textbox\" frame=\"1,2,3,4\"><string>Gr\u00FC\u00DFe \u3E00 "
                                            "\U0001F600</string></layer></layout>\n");
        const QString expected = QStringLiteral("Gr\u00FC\u00DFe \u3E00 \U0001F600");
        const QString declared = QStringLiteral("<?xml version=\"1.0\" encoding=\"%1\"?>\n") + body;
        QTest::newRow("UTF-8") << encode(body, E::Utf8, false) << expected;
        QTest::newRow("UTF-8 with a byte-order mark") << encode(body, E::Utf8, true) << expected;
        QTest::newRow("UTF-8 declared") << encode(declared.arg(QStringLiteral("utf-8")), E::Utf8, false) << expected;
        // Each wide encoding is tried bare, with a mark, with a correct declaration and with a
        // false one.
        for (const E encoding : {E::Utf16LE, E::Utf16BE, E::Utf32LE, E::Utf32BE}) {
            const QString name = QLatin1String(QStringConverter::nameForEncoding(encoding));
            QTest::newRow(qPrintable(name)) << encode(body, encoding, false) << expected;
            QTest::newRow(qPrintable(name + QStringLiteral(" with a byte-order mark"))) << encode(body, encoding, true)
                                                                                       << expected;
            QTest::newRow(qPrintable(name + QStringLiteral(" declared")))
                << encode(declared.arg(name), encoding, false) << expected;
            // The byte-order mark and the declaration disagree here, so the document is refused
            // and the expected text stays empty.
            QTest::newRow(qPrintable(name + QStringLiteral(" declared as UTF-8")))
                << encode(declared.arg(QStringLiteral("UTF-8")), encoding, true) << QString();
        }
        const QString latin = QStringLiteral("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?>\n<layout><layer "
                                             "type=\"textbox\"><string>Gr\u00FC\u00DFe</string></layer></layout>\n");
        // In Latin-1 the two special letters are single bytes that do not form valid UTF-8, so the
        // row passes only if the declaration is honoured.
        QTest::newRow("ISO-8859-1 declared") << QByteArray(QStringEncoder(E::Latin1)(latin)) << QStringLiteral("Gr\u00FC\u00DFe");
        QTest::newRow("unknown encoding declared")
            << QByteArray("<?xml version=\"1.0\" encoding=\"no-such-encoding\"?><layout/>") << QString();
        // The byte 0xFF does not occur in UTF-8, and with no declaration the document is taken as
        // UTF-8, so decoding has to fail and not put in a replacement character.
        QTest::newRow("not UTF-8") << QByteArray("<layout><layer type=\"textbox\"><string>\xFF</string></layer></layout>")
                                   << QString();
    }
    void encodingsReadAlike()
    {
        QFETCH(QByteArray, document);
        QFETCH(QString, text);
        try {
            const OrvoTemplate read = readDocument(document);
            // For a document that should be refused, getting this far is already the failure, and
            // without this check a later comparison would give a less clear message.
            QVERIFY2(!text.isEmpty(), "a contradictory document was read");
            QCOMPARE(read.layers.size(), 1);
            QCOMPARE(read.layers.first().textbox()->string, text);
        } catch (const OrvoTemplateParser::OrvoParseError &error) {
            // The reverse case: an error is right only where the table expects no text, and
            // otherwise the parser's own description is shown.
            QVERIFY2(text.isEmpty(), qPrintable(error.description()));
        }
    }

    void oversizedFilesAreRefused()
    {
        QTemporaryDir dir;
        const QString path = dir.filePath(QStringLiteral("big.xml"));
        {
            // The inner block closes the file before a reader opens it.
            QFile big(path);
            QVERIFY(big.open(QIODevice::WriteOnly));
            // Growing the file sets its size without writing data. At 33 MiB it is 1 MiB over the
            // limit, and its content is no XML, so the expected message shows that the size is
            // checked before parsing.
            QVERIFY(big.resize(33 * 1024 * 1024));
        }
        QCOMPARE(templateOutcome(path), QStringLiteral("parse failed: The file is larger than 32 MiB."));
        try {
            OrvoPackageParser().parse(QUrl::fromLocalFile(path));
            QFAIL("an oversized package was read");
        } catch (const OrvoPackageParser::ParseError &error) {
            QCOMPARE(outcomeOf(error), QStringLiteral("parse failed: The file is larger than 32 MiB."));
        }
        // The property list reader gives no reason, so only its empty result can be checked.
        QVERIFY(!PropertyListReader::readFile(path));
    }
};

// No GUI application is created, so these tests also run on a machine without a display.
QTEST_GUILESS_MAIN(TestOrvoCoreTemplate)
#include "tst_orvocore_template.moc"
