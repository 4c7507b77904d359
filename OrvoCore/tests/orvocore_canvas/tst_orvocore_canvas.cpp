/*
 * Feeds short XML documents and two fixture files to the canvas and package parsers and compares
 * what comes back field by field. Inline documents go through readCanvas or readPackage, which
 * hand the bytes over with a made-up file URL, while the fixture tests and the file error check
 * pass a URL alone, so that the parser has to open the file itself. Rule tables stand in the slots
 * ending in _data, one row for each case, and the slot of the same name checks a row at a time.
 * The tests share no state: a new parser is built for each parse, so they may run singly or in
 * another order.
 */
#include "OrvoCore/OrvoCanvasParser.h"
#include "OrvoCore/OrvoPackageParser.h"

#include <QTemporaryDir>
#include <QTest>

using Extras = QList<QPair<QString, QString>>;

namespace {

// FIXTURES_DIR has to be defined by the build as a quoted string, because it is joined to the "/"
// as adjacent literals before QStringLiteral sees them.
QString fixture(const QString &name)
{
    return QStringLiteral(FIXTURES_DIR "/") + name;
}

// The URL stands for a file that no test creates: the XML comes from the bytes, and the file name
// matters where a document states no name of its own.
OrvoCanvas readCanvas(const QByteArray &xml, const QString &fileName = QStringLiteral("Canvas.xml"))
{
    OrvoCanvasParser parser;
    return parser.parse(xml, QUrl::fromLocalFile(QStringLiteral("/tmp/") + fileName));
}

OrvoPackage readPackage(const QByteArray &xml, const QString &fileName = QStringLiteral("Package.xml"))
{
    OrvoPackageParser parser;
    return parser.parse(xml, QUrl::fromLocalFile(QStringLiteral("/tmp/") + fileName));
}

// type is the whole attribute as written, not its value, so that an empty one gives a destination
// without any type attribute.
QByteArray inDestination(const QByteArray &body, const QByteArray &type = "type=\"printer\"")
{
    return "<data><output><destination " + type + ">" + body + "</destination></output></data>";
}

} // namespace

// Qt Test runs each private slot as a test, except that a slot ending in _data fills the table for
// the slot named without that ending, which then runs once for each row. The two names must be
// changed together, or the test loses its rows and QFETCH finds no data.
class TestOrvoCoreCanvas : public QObject {
    Q_OBJECT

private slots:
    void canvasFixture()
    {
        const QUrl url = QUrl::fromLocalFile(fixture(QStringLiteral("Wedding 8x10.xml")));
        OrvoCanvasParser parser;
        const OrvoCanvas canvas = parser.parse(url);

        // The canvas is identified by the URL it was read from, not by anything in the document.
        QCOMPARE(canvas.id, url);
        QCOMPARE(canvas.name, QStringLiteral("Wedding 8x10 Deluxe"));
        QCOMPARE(canvas.canvasURL, std::optional<QString>(QStringLiteral("https://example.test/canvas/8x10")));
        QCOMPARE(canvas.whatToPrint, QStringLiteral("all & more"));
        QCOMPARE(canvas.photoEffect, QStringLiteral("sepia"));
        // An empty notes element and one outside `output` add nothing; layout and a bare
        // filepath are recognised and add nothing either.
        QCOMPARE(canvas.extras, (Extras{{QStringLiteral("notes"), QStringLiteral("hello")}}));

        QCOMPARE(canvas.templates.size(), 3);
        QCOMPARE(canvas.templates[0].role, QStringLiteral("main"));
        QCOMPARE(canvas.templates[0].filepath, QStringLiteral("Templates/Wedding_L.xml"));
        QCOMPARE(canvas.templates[1].role, QStringLiteral("back"));
        // A null and an empty QString compare equal, so this holds for a template whose path is
        // either; the template is kept in the list without one.
        QCOMPARE(canvas.templates[1].filepath, QString());
        QCOMPARE(canvas.templates[2].role, QStringLiteral("(unnamed)"));
        QCOMPARE(canvas.templates[2].filepath, QStringLiteral("Templates/Extra.xml"));
        // Two templates of one canvas must be told apart by their ids even where their roles or
        // paths would not do it.
        QVERIFY(!canvas.templates[0].id.isNull());
        QVERIFY(canvas.templates[0].id != canvas.templates[1].id);

        QCOMPARE(canvas.destinations.size(), 3);
        const OrvoCanvasDestination &printer = canvas.destinations[0];
        QCOMPARE(printer.kind, OrvoCanvasDestination::Kind::Printer);
        QCOMPARE(printer.queue, std::optional<QString>(QStringLiteral("DNP_DS40")));
        QCOMPARE(printer.model, std::optional<QString>(QStringLiteral("DS40")));
        QCOMPARE(printer.papersize, std::optional<QString>(QStringLiteral("8x10")));
        QCOMPARE(printer.gravity, std::optional<QString>(QStringLiteral("resizeAspectFill")));
        QCOMPARE(printer.copies, std::optional<qint64>(2));
        // An element that does not occur is nullopt, which differs from one that occurs empty:
        // compare the queue of the next destination, an optional that holds an empty string.
        QCOMPARE(printer.filepath, std::nullopt);
        // An element that the destination has no field for is kept as a pair of its name and text
        // rather than dropped.
        QCOMPARE(printer.extras, (Extras{{QStringLiteral("ribbon"), QStringLiteral("matte")}}));

        const OrvoCanvasDestination &capitalised = canvas.destinations[1];
        QCOMPARE(capitalised.kind, OrvoCanvasDestination::Kind::Filepath);
        QCOMPARE(capitalised.queue, std::optional<QString>(QString()));
        QCOMPARE(capitalised.model, std::nullopt);
        QCOMPARE(capitalised.copies, std::nullopt);
        QCOMPARE(capitalised.filepath, std::optional<QString>(QStringLiteral("/srv/prints/out")));

        // CDATA adds nothing, but the element occurred.
        const OrvoCanvasDestination &untyped = canvas.destinations[2];
        QCOMPARE(untyped.kind, OrvoCanvasDestination::Kind::Filepath);
        QCOMPARE(untyped.filepath, std::optional<QString>(QString()));
    }

    // A name on data wins over one on output, in whichever order they stand; then comes the first
    // output that has a name, then the file name. An empty name counts as none.
    void canvasName_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("fileName");
        QTest::addColumn<QString>("name");
        // Qt Test stores a bare literal in a row as a QString, so the XML has to be wrapped in
        // QByteArray to match its column, while the name columns take literals as they are.
        QTest::newRow("data first") << QByteArray("<data name=\"A\"><output name=\"B\"/></data>")
                                    << "x.xml" << "A";
        QTest::newRow("output first") << QByteArray("<r><output name=\"B\"/><data name=\"A\"/></r>")
                                      << "x.xml" << "A";
        QTest::newRow("output only") << QByteArray("<r><output name=\"B\"/><output name=\"C\"/></r>")
                                     << "x.xml" << "B";
        QTest::newRow("neither") << QByteArray("<data><output/></data>") << "Wedding 8x10.xml" << "Wedding 8x10";
        // Only the last extension is taken off: "a.b.xml" gives "a.b", not "a".
        QTest::newRow("two extensions") << QByteArray("<data/>") << "a.b.xml" << "a.b";
        // The empty name on data does not stop the search, so the output's "B" is used before the
        // file name "x" is considered.
        QTest::newRow("empty data name") << QByteArray("<data name=\"\"><output name=\"B\"/></data>")
                                         << "x.xml" << "B";
    }
    void canvasName()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, fileName);
        QFETCH(QString, name);
        QCOMPARE(readCanvas(xml, fileName).name, name);
    }

    // The first output has no url and is passed over; "one" is then kept although a later output
    // states "two". Without any url the value is nullopt, not an empty string.
    void firstUrlWins()
    {
        const OrvoCanvas canvas = readCanvas("<r><output/><output url=\"one\"/><output url=\"two\"/></r>");
        QCOMPARE(canvas.canvasURL, std::optional<QString>(QStringLiteral("one")));
        QCOMPARE(readCanvas("<data><output/></data>").canvasURL, std::nullopt);
    }

    // Only the exact lower-case "printer" makes a printer; another spelling or no type at all
    // falls back to a file path and is not an error.
    void destinationKind_data()
    {
        QTest::addColumn<QByteArray>("type");
        QTest::addColumn<OrvoCanvasDestination::Kind>("kind");
        QTest::newRow("printer") << QByteArray("type=\"printer\"") << OrvoCanvasDestination::Kind::Printer;
        QTest::newRow("filepath") << QByteArray("type=\"filepath\"") << OrvoCanvasDestination::Kind::Filepath;
        QTest::newRow("capital P") << QByteArray("type=\"Printer\"") << OrvoCanvasDestination::Kind::Filepath;
        QTest::newRow("no type") << QByteArray("") << OrvoCanvasDestination::Kind::Filepath;
    }
    void destinationKind()
    {
        QFETCH(QByteArray, type);
        QFETCH(OrvoCanvasDestination::Kind, kind);
        const OrvoCanvas canvas = readCanvas(inDestination("<queue>q</queue>", type));
        QCOMPARE(canvas.destinations.size(), 1);
        QCOMPARE(canvas.destinations[0].kind, kind);
    }

    // The stored form is stricter than the parser: fromString gives nullopt for "Printer", where a
    // document with that type gets the Filepath kind. A caller of fromString therefore has to
    // choose its own fallback.
    void kindStoredForm()
    {
        QCOMPARE(OrvoCanvasDestination::fromString(QStringLiteral("printer")), OrvoCanvasDestination::Kind::Printer);
        QCOMPARE(OrvoCanvasDestination::fromString(QStringLiteral("Printer")), std::nullopt);
        QCOMPARE(OrvoCanvasDestination::toString(OrvoCanvasDestination::Kind::Filepath), QStringLiteral("filepath"));
    }

    // The text is trimmed and must then be a whole signed 64-bit decimal number, or there is no
    // value. Range is checked but not sense, so -4 is kept as it stands.
    void copies_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<std::optional<qint64>>("copies");
        // A row's value must have exactly the type of its column, hence the spelled-out
        // std::optional<qint64> here and the empty one, rather than std::nullopt, in the rows that
        // expect no value.
        QTest::newRow("2 with blanks") << QByteArray(" \n 2 \n ") << std::optional<qint64>(2);
        QTest::newRow("+3") << QByteArray("+3") << std::optional<qint64>(3);
        QTest::newRow("-4") << QByteArray("-4") << std::optional<qint64>(-4);
        QTest::newRow("int64 max") << QByteArray("9223372036854775807")
                                   << std::optional<qint64>(std::numeric_limits<qint64>::max());
        QTest::newRow("int64 min") << QByteArray("-9223372036854775808")
                                   << std::optional<qint64>(std::numeric_limits<qint64>::min());
        // One more than the largest qint64: the result is no value, neither the maximum nor a
        // number wrapped round to the negative end.
        QTest::newRow("beyond max") << QByteArray("9223372036854775808") << std::optional<qint64>();
        QTest::newRow("two") << QByteArray("two") << std::optional<qint64>();
        QTest::newRow("2.0") << QByteArray("2.0") << std::optional<qint64>();
        QTest::newRow("empty") << QByteArray("") << std::optional<qint64>();
        QTest::newRow("lone plus") << QByteArray("+") << std::optional<qint64>();
        // Blanks are taken off at the ends only, so "1 2" becomes neither 12 nor 1.
        QTest::newRow("inner space") << QByteArray("1 2") << std::optional<qint64>();
        // The two bytes are the UTF-8 form of U+0662, a digit two to Unicode. Only the ASCII
        // digits count, so a conversion that accepts any Unicode digit would break this row.
        QTest::newRow("arabic-indic digit") << QByteArray("\xd9\xa2") << std::optional<qint64>();
    }
    void copies()
    {
        QFETCH(QByteArray, text);
        QFETCH(std::optional<qint64>, copies);
        const OrvoCanvas canvas = readCanvas(inDestination("<copies>" + text + "</copies>"));
        // value(0) gives a default destination when the list is empty, where an index would be out
        // of range.
        QCOMPARE(canvas.destinations.value(0).copies, copies);
    }

    // An element with no text and one with blanks alone both give a present, empty string, since
    // the text is trimmed but its occurrence is remembered. The three elements that do not occur
    // stay nullopt, and none of this reaches the extras.
    void optionalDestinationTexts()
    {
        const OrvoCanvas canvas = readCanvas(inDestination("<queue></queue><model>  </model>"));
        const OrvoCanvasDestination d = canvas.destinations.value(0);
        QCOMPARE(d.queue, std::optional<QString>(QString()));
        QCOMPARE(d.model, std::optional<QString>(QString()));
        QCOMPARE(d.papersize, std::nullopt);
        QCOMPARE(d.gravity, std::nullopt);
        QCOMPARE(d.filepath, std::nullopt);
        QVERIFY(d.extras.isEmpty());
    }

    void splitText()
    {
        // Only what follows the last nested element's start counts.
        const OrvoCanvas canvas = readCanvas("<data><whattoprint>first<b/>second</whattoprint></data>");
        // Joining the pieces would give "firstsecond": the start of b discards what was collected
        // before it.
        QCOMPARE(canvas.whatToPrint, QStringLiteral("second"));
    }

    // Names are matched as written, prefix included. So x:output is not an output and its name "P"
    // is ignored, which leaves the file name "Prefixed", and x:notes is kept under its full name
    // instead of "notes".
    void namespacePrefixesAreNames()
    {
        const OrvoCanvas canvas = readCanvas(
            "<data xmlns:x=\"urn:x\"><x:output name=\"P\"/><output><x:notes>n</x:notes></output></data>",
            QStringLiteral("Prefixed.xml"));
        QCOMPARE(canvas.name, QStringLiteral("Prefixed"));
        QCOMPARE(canvas.extras, (Extras{{QStringLiteral("x:notes"), QStringLiteral("n")}}));
    }

    void packageFixture()
    {
        const QUrl url = QUrl::fromLocalFile(fixture(QStringLiteral("Summer Special.xml")));
        OrvoPackageParser parser;
        const OrvoPackage package = parser.parse(url);

        QCOMPARE(package.id, url);
        QCOMPARE(package.name, QStringLiteral("Summer Special"));
        QCOMPARE(package.plucode, std::optional<QString>(QStringLiteral("PLU-77")));
        QCOMPARE(package.prices.size(), 3);
        QCOMPARE(package.prices[0].startQuantity, 1);
        QCOMPARE(package.prices[0].amount, QStringLiteral("10"));
        QCOMPARE(package.prices[1].startQuantity, 1);
        QCOMPARE(package.prices[1].amount, QStringLiteral("8"));
        // A start that is not a number counts as 1, the same as a tier without one, and the tier
        // itself is kept.
        QCOMPARE(package.prices[2].startQuantity, 1); // start="abc"
        // Amounts stay text, so the final zero of "7.50" survives; a number type would lose it.
        QCOMPARE(package.prices[2].amount, QStringLiteral("7.50"));
        QCOMPARE(package.flatPrice, std::optional<QString>(QStringLiteral("12.50")));
        QCOMPARE(package.extras, (Extras{{QStringLiteral("tagline"), QStringLiteral("Sun & fun")}}));

        QCOMPARE(package.canvases.size(), 2);
        const OrvoCanvas &first = package.canvases[0];
        // Canvases inside a package have no file of their own and take the URL of the package, so
        // an id does not tell two canvases of one package apart.
        QCOMPARE(first.id, url);
        QCOMPARE(first.name, QStringLiteral("Prints"));
        QCOMPARE(first.canvasURL, std::optional<QString>(QStringLiteral("first-url")));
        QCOMPARE(first.templates.size(), 1);
        QCOMPARE(first.templates[0].role, QStringLiteral("front"));
        QCOMPARE(first.whatToPrint, QStringLiteral("everything"));
        QCOMPARE(first.destinations.size(), 1);
        QCOMPARE(first.destinations[0].filepath, std::optional<QString>(QStringLiteral("/out/a")));
        QCOMPARE(first.extras, (Extras{{QStringLiteral("finish"), QStringLiteral("gloss")}}));

        // The template standing between the outputs belongs to the second; the one after
        // the last output to none.
        const OrvoCanvas &second = package.canvases[1];
        QCOMPARE(second.id, url);
        // A canvas in a package without a name gets this fixed label, not the file name that a
        // canvas document falls back to.
        QCOMPARE(second.name, QStringLiteral("(unnamed canvas)"));
        QCOMPARE(second.canvasURL, std::optional<QString>(QStringLiteral("second-url")));
        QCOMPARE(second.templates.size(), 1);
        QCOMPARE(second.templates[0].role, QStringLiteral("between"));
        QCOMPARE(second.whatToPrint, QString());
        QCOMPARE(second.destinations.size(), 1);
        QCOMPARE(second.destinations[0].kind, OrvoCanvasDestination::Kind::Printer);
        QCOMPARE(second.destinations[0].queue, std::optional<QString>(QStringLiteral("Q2")));
        QVERIFY(second.extras.isEmpty());
    }

    // A price element can give a flat price, its own trimmed text, or tiers, its quantity
    // elements. The two are gathered separately over all price elements of the package.
    void packagePrices_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<QStringList>("tiers"); // "start:amount"
        QTest::addColumn<std::optional<QString>>("flat");
        QTest::newRow("flat only") << QByteArray("<price> 12.50 </price>") << QStringList()
                                   << std::optional<QString>(QStringLiteral("12.50"));
        QTest::newRow("tiers") << QByteArray("<price><quantity start=\"1\">10</quantity><quantity>8</quantity></price>")
                               << QStringList{"1:10", "1:8"} << std::optional<QString>();
        // The start accepts a plus sign, and a tier without an amount is still a tier, hence "3:"
        // with nothing after the colon.
        QTest::newRow("empty tier amount") << QByteArray("<price><quantity start=\"+3\"></quantity></price>")
                                           << QStringList{"3:"} << std::optional<QString>();
        // Blank text is no flat price at all, unlike the destination texts of a canvas, where
        // blanks give a present, empty string.
        QTest::newRow("empty flat") << QByteArray("<price>  </price>") << QStringList() << std::optional<QString>();
        QTest::newRow("last flat wins") << QByteArray("<price>1</price><price>2</price>") << QStringList()
                                        << std::optional<QString>(QStringLiteral("2"));
        QTest::newRow("quantity outside price") << QByteArray("<quantity start=\"4\">9</quantity>") << QStringList()
                                                << std::optional<QString>();
        // The second price holds a tier and no text of its own, so it must not clear the flat
        // price 5 found before it.
        QTest::newRow("flat and tiers") << QByteArray("<price>5</price><price><quantity start=\"2\">4</quantity></price>")
                                        << QStringList{"2:4"} << std::optional<QString>(QStringLiteral("5"));
    }
    void packagePrices()
    {
        QFETCH(QByteArray, body);
        QFETCH(QStringList, tiers);
        QFETCH(std::optional<QString>, flat);
        const OrvoPackage package = readPackage("<package>" + body + "</package>");
        QStringList got;
        // Writing each tier as one string lets a single comparison check their number, their order
        // and both fields, and a failure shows the tier that differs.
        for (const OrvoPackagePrice &price : package.prices)
            got << QStringLiteral("%1:%2").arg(price.startQuantity).arg(price.amount);
        QCOMPARE(got, tiers);
        QCOMPARE(package.flatPrice, flat);
    }

    // Name and plucode follow the same order of rank: data over package, whichever comes first in
    // the document. Without either, the name comes from the file name, "Package" by the default of
    // readPackage, and there is no plucode.
    void packageName_data()
    {
        QTest::addColumn<QByteArray>("xml");
        QTest::addColumn<QString>("name");
        QTest::addColumn<std::optional<QString>>("plucode");
        QTest::newRow("file name") << QByteArray("<package/>") << "Package" << std::optional<QString>();
        QTest::newRow("package id") << QByteArray("<package id=\"P\" plucode=\"1\"/>") << "P"
                                    << std::optional<QString>(QStringLiteral("1"));
        QTest::newRow("data replaces id")
            << QByteArray("<r><package id=\"P\" plucode=\"1\"/><data name=\"D\" plucode=\"2\"/></r>") << "D"
            << std::optional<QString>(QStringLiteral("2"));
        // Here package starts after data has already given its values, so a parser that simply
        // kept the latest would end with "P" and "1".
        QTest::newRow("id never replaces")
            << QByteArray("<data name=\"D\" plucode=\"2\"><package id=\"P\" plucode=\"1\"/></data>") << "D"
            << std::optional<QString>(QStringLiteral("2"));
    }
    void packageName()
    {
        QFETCH(QByteArray, xml);
        QFETCH(QString, name);
        QFETCH(std::optional<QString>, plucode);
        const OrvoPackage package = readPackage(xml);
        QCOMPARE(package.name, name);
        QCOMPARE(package.plucode, plucode);
    }

    // In a canvas document the name on data would name the canvas. In a package it belongs to the
    // package alone, and the canvas inside stays unnamed.
    void packageDataNeverNamesCanvas()
    {
        const OrvoPackage package = readPackage("<data name=\"Pkg\"><output/></data>");
        QCOMPARE(package.name, QStringLiteral("Pkg"));
        QCOMPARE(package.canvases.value(0).name, QStringLiteral("(unnamed canvas)"));
    }

    // The same checks run once for each parser; the flag picks the parser and the error type and
    // message expected of it.
    void errors_data()
    {
        QTest::addColumn<bool>("package");
        QTest::newRow("canvas") << false;
        QTest::newRow("package") << true;
    }
    void errors()
    {
        QFETCH(bool, package);
        const QString cannotOpen = package ? QStringLiteral("Could not open package XML")
                                           : QStringLiteral("Could not open canvas XML");
        // Turns the outcome of a read into text, so that each check below is one comparison. Each
        // parser must throw its own ParseError: the other's gives "wrong error type", and a read
        // that succeeds gives "no error", neither of which matches an expected message.
        const auto describe = [package](auto read) -> QString {
            try {
                read();
            } catch (const OrvoCanvasParser::ParseError &error) {
                return package ? QStringLiteral("wrong error type") : error.description();
            } catch (const OrvoPackageParser::ParseError &error) {
                return package ? error.description() : QStringLiteral("wrong error type");
            }
            return QStringLiteral("no error");
        };
        // The form that takes a URL alone opens the file, so it is the one that can fail with
        // cannotOpen; readBytes below reaches only the XML errors.
        const auto readFile = [package](const QString &path) {
            if (package)
                OrvoPackageParser().parse(QUrl::fromLocalFile(path));
            else
                OrvoCanvasParser().parse(QUrl::fromLocalFile(path));
        };
        const auto readBytes = [package](const QByteArray &xml) {
            if (package)
                OrvoPackageParser().parse(xml, QUrl::fromLocalFile(QStringLiteral("/tmp/x.xml")));
            else
                OrvoCanvasParser().parse(xml, QUrl::fromLocalFile(QStringLiteral("/tmp/x.xml")));
        };

        QTemporaryDir dir;
        // Nothing creates missing.xml in the new directory, so opening it must fail. This message
        // is compared whole, while for XML errors only the beginning is fixed and the reader's own
        // reason may follow.
        QCOMPARE(describe([&] { readFile(dir.filePath(QStringLiteral("missing.xml"))); }), cannotOpen);
        QVERIFY(describe([&] { readBytes("<data><output name=\"x\">"); }).startsWith("XML parse failed: "));
        // Empty input is an error, not a canvas or package without content.
        QVERIFY(describe([&] { readBytes(""); }).startsWith("XML parse failed: "));

        // Nested entities that would grow to gigabytes stop at the reader's expansion limit.
        QByteArray laughs = "<?xml version=\"1.0\"?><!DOCTYPE data [<!ENTITY l0 \"lol\">";
        // Each entity is ten references to the one before: l1 stands for 10 times "lol", l2 for
        // 100 times, and l9 for 10^9 times, about three thousand million characters from a
        // document of well under a kilobyte.
        for (int i = 1; i < 10; ++i)
            laughs += QStringLiteral("<!ENTITY l%1 \"%2\">")
                          .arg(i)
                          .arg(QStringLiteral("&l%1;").arg(i - 1).repeated(10))
                          .toUtf8();
        // Declaring the entities expands nothing much; it is the one reference to l9 in the text
        // that sets the growth off, so it has to stand in an element that is read.
        laughs += "]><data><output><whattoprint>&l9;</whattoprint></output></data>";
        QVERIFY(describe([&] { readBytes(laughs); }).startsWith("XML parse failed: "));

        // An external entity is never fetched.
        QFile secret(dir.filePath(QStringLiteral("secret.txt")));
        QVERIFY(secret.open(QIODevice::WriteOnly));
        secret.write("SECRET");
        // Closing writes out what QFile still buffers, so that the word is really in the file when
        // the parser runs; otherwise the check could pass with nothing there to find.
        secret.close();
        // The system identifier of an entity is a URI, so the path is given as an encoded file URL
        // that would lead to the file if it were followed.
        const QByteArray external = "<?xml version=\"1.0\"?><!DOCTYPE data [<!ENTITY x SYSTEM \""
            + QUrl::fromLocalFile(secret.fileName()).toEncoded()
            + "\">]><data><output><whattoprint>&x;</whattoprint></output></data>";
        // Two outcomes are accepted: the parser throws, or it returns a text without the file's
        // content. This calls the parser outside describe, because the result itself has to be
        // looked at.
        try {
            if (package)
                QVERIFY(readPackage(external).canvases.value(0).whatToPrint.indexOf("SECRET") < 0);
            else
                QVERIFY(readCanvas(external).whatToPrint.indexOf("SECRET") < 0);
        } catch (const std::exception &) {
            // Refusing the document is as good.
        }
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc output has to be
// included after it because the Q_OBJECT class is defined in a source file, not in a header.
QTEST_GUILESS_MAIN(TestOrvoCoreCanvas)
#include "tst_orvocore_canvas.moc"
