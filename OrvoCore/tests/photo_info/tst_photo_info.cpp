/*
 * Turns small property lists into label and value rows and checks the result against expected
 * lists. Most cases travel one path: writePlist puts a body into a file,
 * UnifiedPhotoInfo::rowsFromMetadataFile reads it back, and the extra, composite and colour lists
 * are compared whole, so order matters as much as content. Other slots hand bytes straight to
 * PropertyListReader::read or maps straight to the row builders, which tells a parsing failure
 * from a row-building one. The files share one temporary directory, which goes away with the test
 * object.
 */
#include "OrvoCore/PropertyListReader.h"
#include "OrvoCore/UnifiedPhotoInfo.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>

using Rows = UnifiedPhotoInfo::Rows;
// Rows is a column type in metadataFile_data, and QTest moves column values around by their
// metatype.
Q_DECLARE_METATYPE(UnifiedPhotoInfo::Rows)

namespace QTest {
// QCOMPARE and QTEST call this to print both sides of a failed comparison; without it a mismatch
// in rows would show no contents. Two rows print as "(Email, a@b), (Account, acc)". The caller
// frees the result with delete[], so it must be a fresh qstrdup allocation.
template <> char *toString(const UnifiedPhotoInfo::Rows &rows)
{
    QStringList parts;
    // The two-argument arg() fills both places in one pass, so a label that itself contains "%2"
    // is printed as it is.
    for (const auto &row : rows)
        parts << QStringLiteral("(%1, %2)").arg(row.label, row.value);
    // The UTF-8 bytes belong to a temporary that dies at the end of this statement, so they are
    // copied before then.
    return qstrdup(parts.join(QStringLiteral(", ")).toUtf8().constData());
}
} // namespace QTest

class PhotoInfoTest : public QObject {
    Q_OBJECT

    QTemporaryDir m_dir;
    // Never reset between slots or data rows, so each fixture gets a new name, starting at
    // meta1.plist, and cannot pick up an earlier body.
    int m_counter = 0;

    // The body is the root element alone; the XML header and the plist element are added here. It
    // is written unchecked, so a malformed body reaches the reader still malformed.
    QUrl writePlist(const QByteArray &body)
    {
        const QString path = m_dir.filePath(QStringLiteral("meta%1.plist").arg(++m_counter));
        QFile file(path);
        // QVERIFY returns without a value and so cannot be used in a function that returns a URL;
        // this ends the whole run instead.
        if (!file.open(QIODevice::WriteOnly))
            qFatal("cannot write fixture");
        file.write("<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
                   "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
                   "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n<plist version=\"1.0\">\n");
        file.write(body);
        file.write("\n</plist>\n");
        // The file is closed and flushed as it goes out of scope here, so the caller can read all
        // of it through the URL.
        return QUrl::fromLocalFile(path);
    }

private slots:
    void record()
    {
        // The arguments are matched by position. Width and height differ, so swapping them would
        // fail the height check below.
        const UnifiedPhotoInfo info(QStringLiteral("IMG_1.JPG"), QStringLiteral("orig.jpg"),
                                    UnifiedPhotoInfo::Dimensions{4000, 3000}, 1234, QStringLiteral("JPEG image"),
                                    std::nullopt, std::nullopt, 2.5, true, {{QStringLiteral("Email"), QStringLiteral("a@b")}},
                                    {}, {});
        QCOMPARE(info.title, QStringLiteral("IMG_1.JPG"));
        QCOMPARE(info.dimensions->height, 3000);
        QCOMPARE(info.fileSize, 1234);
        QVERIFY(info.isRaw);
        QCOMPARE(info.extraRows.size(), 1);
    }

    void metadataFile_data()
    {
        // metadataFile fetches these columns by name, so the strings must match there. Each row
        // below streams its four values in this order.
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<Rows>("extra");
        QTest::addColumn<Rows>("composite");
        QTest::addColumn<Rows>("color");

        // A comma in the value only changes the label to the plural; the value stays one unsplit
        // string.
        QTest::newRow("two emails")
            << QByteArray("<dict><key>email</key><string>a@x.org,b@y.org</string></dict>")
            << Rows{{"Emails", "a@x.org,b@y.org"}} << Rows{} << Rows{};
        QTest::newRow("one email")
            << QByteArray("<dict><key>email</key><string>a@x.org</string></dict>")
            << Rows{{"Email", "a@x.org"}} << Rows{} << Rows{};
        // For these rows both a non-text value and an empty text mean no row at all, unlike the
        // template title and the adjustments further down.
        QTest::newRow("email as number or empty")
            << QByteArray("<dict><key>email</key><integer>5</integer><key>code</key><string></string></dict>")
            << Rows{} << Rows{} << Rows{};
        // The file gives locationid, account, code, but the rows come out as Codes, Account,
        // Location. Keys are case-sensitive: "LocationID" with the value "no" neither replaces
        // "locationid" nor adds a row.
        QTest::newRow("codes and account, order fixed")
            << QByteArray("<dict><key>locationid</key><string>L1</string><key>account</key><string>acc</string>"
                          "<key>code</key><string>c1, c2</string><key>LocationID</key><string>no</string></dict>")
            << Rows{{"Codes", "c1, c2"}, {"Account", "acc"}, {"Location", "L1"}} << Rows{} << Rows{};
        QTest::newRow("subfolder only")
            << QByteArray("<dict><key>compositeMetaData</key><dict><key>template_subfolder</key>"
                          "<string>Weddings/5x7</string></dict></dict>")
            << Rows{} << Rows{{"Template", "Weddings/5x7"}} << Rows{};
        // Offset Y comes first in the file yet second in the rows. The scale is a real, so it
        // alone is left out, while the empty offset X still gives a row with an empty value.
        QTest::newRow("title wins, also when empty; adjustments in order, text only")
            << QByteArray("<dict><key>compositeMetaData</key><dict>"
                          "<key>adjustment_offsetY</key><string>-3</string>"
                          "<key>adjustment_scale</key><real>1.25</real>"
                          "<key>adjustment_offsetX</key><string></string>"
                          "<key>template_title</key><string></string>"
                          "<key>template_subfolder</key><string>W</string></dict></dict>")
            << Rows{} << Rows{{"Template", ""}, {"Offset X", ""}, {"Offset Y", "-3"}} << Rows{};
        // The same scale as in the case before, now stored as a string, does give a row.
        QTest::newRow("scale as text")
            << QByteArray("<dict><key>compositeMetaData</key><dict><key>template_subfolder</key><string>W</string>"
                          "<key>template_title</key><string>Classic</string>"
                          "<key>adjustment_scale</key><string>1.25</string></dict></dict>")
            << Rows{} << Rows{{"Template", "Classic"}, {"Scale", "1.25"}} << Rows{};
        // The subfolder is what opens the composite list: without it even a valid scale yields
        // nothing.
        QTest::newRow("no subfolder, no composite rows")
            << QByteArray("<dict><key>compositeMetaData</key><dict><key>adjustment_scale</key><string>2</string>"
                          "</dict></dict>")
            << Rows{} << Rows{} << Rows{};
        // Colour rows do not depend on the subfolder. The unknown key "other" is dropped, and
        // Brightness precedes Warmth although the file has them the other way round.
        QTest::newRow("colour rows in table order, even without composite rows")
            << QByteArray("<dict><key>compositeMetaData</key><dict><key>colorSettings</key><dict>"
                          "<key>warmth</key><string>-0.1</string><key>brightness</key><string>0.2</string>"
                          "<key>other</key><string>x</string></dict></dict></dict>")
            << Rows{} << Rows{} << Rows{{"Brightness", "0.2"}, {"Warmth", "-0.1"}};
        // Stricter than the adjustments, where a number costs only its own row: here one real
        // value also takes the valid warmth text with it.
        QTest::newRow("a number among the colour settings drops them all")
            << QByteArray("<dict><key>compositeMetaData</key><dict><key>colorSettings</key><dict>"
                          "<key>warmth</key><string>-0.1</string><key>brightness</key><real>0.2</real>"
                          "</dict></dict></dict>")
            << Rows{} << Rows{} << Rows{};
        // With no compositeMetaData, the template and adjustment keys are looked up in the root
        // dictionary; the colour settings have no such fallback.
        QTest::newRow("top level composite; top-level colour settings ignored")
            << QByteArray("<dict><key>template_subfolder</key><string>Top</string>"
                          "<key>adjustment_scale</key><string>1</string>"
                          "<key>colorSettings</key><dict><key>warmth</key><string>1</string></dict></dict>")
            << Rows{} << Rows{{"Template", "Top"}, {"Scale", "1"}} << Rows{};
        QTest::newRow("composite that is not a dictionary falls back to the top level")
            << QByteArray("<dict><key>compositeMetaData</key><string>x</string>"
                          "<key>template_subfolder</key><string>Top</string></dict>")
            << Rows{} << Rows{{"Template", "Top"}} << Rows{};
        QTest::newRow("root array") << QByteArray("<array><string>email</string></array>") << Rows{} << Rows{} << Rows{};
        // The email text has already been seen when the mismatched end tag turns up, so this shows
        // that a parse error discards partial results.
        QTest::newRow("not well formed")
            << QByteArray("<dict><key>email</key><string>a@b</dict>") << Rows{} << Rows{} << Rows{};
        QTest::newRow("dict with a value missing")
            << QByteArray("<dict><key>email</key></dict>") << Rows{} << Rows{} << Rows{};
    }

    void metadataFile()
    {
        QFETCH(QByteArray, body);
        // Goes through a real file for every data row, so opening, parsing and row building are
        // covered together.
        const auto rows = UnifiedPhotoInfo::rowsFromMetadataFile(writePlist(body));
        QTEST(rows.extraRows, "extra");
        QTEST(rows.compositeRows, "composite");
        QTEST(rows.colorRows, "color");
    }

    // Files that cannot be used give empty lists, not an error: one that does not exist, one that
    // is not XML, and a URL that is not local.
    void missingOrForeignFiles()
    {
        const auto missing = UnifiedPhotoInfo::rowsFromMetadataFile(QUrl::fromLocalFile(m_dir.filePath("none.plist")));
        QVERIFY(missing.extraRows.isEmpty() && missing.compositeRows.isEmpty() && missing.colorRows.isEmpty());
        const QString text = m_dir.filePath(QStringLiteral("note.txt"));
        QFile file(text);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("email=a@b\n");
        // Closing flushes the text. Otherwise the reader might see an empty file, and the check
        // would pass without testing foreign content.
        file.close();
        QVERIFY(UnifiedPhotoInfo::rowsFromMetadataFile(QUrl::fromLocalFile(text)).extraRows.isEmpty());
        QVERIFY(UnifiedPhotoInfo::rowsFromMetadataFile(QUrl(QStringLiteral("https://example.org/a.plist")))
                    .extraRows.isEmpty());
    }

    // A hostile file nested far deeper than any metadata must be refused, not overflow the stack.
    void deepNestingIsRefused()
    {
        // The email comes before the deep part, so a reader that kept what it had read so far
        // would produce an Email row and fail the check.
        QByteArray body = "<dict><key>email</key><string>a@b</string><key>x</key>";
        for (int i = 0; i < 100000; ++i)
            body += "<array>";
        for (int i = 0; i < 100000; ++i)
            body += "</array>";
        body += "</dict>";
        QVERIFY(UnifiedPhotoInfo::rowsFromMetadataFile(writePlist(body)).extraRows.isEmpty());
        QVERIFY(!PropertyListReader::read(body).has_value());
    }

    // What a boolean holds is skipped, not read, but no deeper than anything else: a million
    // levels inside one took seconds and hundreds of megabytes and the file was accepted.
    void nestingInsideSkippedValues_data()
    {
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<int>("levels"); // nested inside the value, which sits one level down
        QTest::addColumn<bool>("read");
        // Taken from the reader so that the two boundary rows move along if the limit is changed.
        const int limit = PropertyListReader::maximumDepth;
        QTest::newRow("true, far too deep") << QByteArray("true") << 1000000 << false;
        QTest::newRow("false, far too deep") << QByteArray("false") << 1000000 << false;
        // The innermost element lies at depth levels + 1. With levels equal to the limit that is
        // one too deep; with limit - 1, in the next row, it lands exactly on the limit and is
        // accepted.
        QTest::newRow("true, one past the limit") << QByteArray("true") << limit << false;
        QTest::newRow("true, at the limit") << QByteArray("true") << limit - 1 << true;
        QTest::newRow("false, a little") << QByteArray("false") << 3 << true;
    }
    void nestingInsideSkippedValues()
    {
        QFETCH(QByteArray, value);
        QFETCH(int, levels);
        QFETCH(bool, read);
        // The value is the dict's, at depth 1; what it holds starts at depth 2.
        const QByteArray body = "<dict><key>email</key><string>a@b</string><key>flag</key><" + value + ">"
            + QByteArray("<x>").repeated(levels) + QByteArray("</x>").repeated(levels) + "</" + value + "></dict>";
        const auto parsed = PropertyListReader::read("<plist>" + body + "</plist>");
        QCOMPARE(parsed.has_value(), read);
        // The comparison above has already left the function on a mismatch, so parsed holds a
        // value whenever this branch dereferences it.
        if (read)
            QCOMPARE(parsed->toMap().value("flag"), QVariant(value == "true"));
        // The body also holds an email, so the extra rows are empty exactly when the file was
        // refused.
        QCOMPARE(UnifiedPhotoInfo::rowsFromMetadataFile(writePlist(body)).extraRows.isEmpty(), !read);
    }

    void valueKinds()
    {
        const auto value = PropertyListReader::read(
            "<plist><dict><key>i</key><integer>9007199254740993</integer><key>r</key><real>0.5</real>"
            "<key>t</key><true/><key>d</key><date>2024-05-01T10:00:00Z</date>"
            "<key>b</key><data>aGVsbG8=</data><key>a</key><array><string>s</string></array></dict></plist>");
        QVERIFY(value);
        const QVariantMap map = value->toMap();
        QCOMPARE(map.value("i").typeId(), QMetaType::LongLong);
        // This is 2^53 + 1, which a double cannot represent; an integer routed through one would
        // come back as 9007199254740992.
        QCOMPARE(map.value("i").toLongLong(), 9007199254740993LL);
        QCOMPARE(map.value("r").typeId(), QMetaType::Double);
        QCOMPARE(map.value("t").typeId(), QMetaType::Bool);
        QCOMPARE(map.value("d").toDateTime(), QDateTime(QDate(2024, 5, 1), QTime(10, 0), Qt::UTC));
        QCOMPARE(map.value("b").toByteArray(), QByteArray("hello"));
        QCOMPARE(map.value("a").toList().size(), 1);
    }

    void builders()
    {
        QVERIFY(UnifiedPhotoInfo::compositeRowsFrom({}).isEmpty());
        // An empty subfolder counts as a missing one, so the title "T" does not produce a Template
        // row either.
        QVERIFY(UnifiedPhotoInfo::compositeRowsFrom({{"template_subfolder", ""}, {"template_title", "T"}}).isEmpty());
        QVERIFY(UnifiedPhotoInfo::colorRowsFrom({}).isEmpty());
        // All the keys are given out of order. The expected order is neither this one nor
        // alphabetical, so it can only come from the builder.
        const Rows all = UnifiedPhotoInfo::colorRowsFrom({{"highlights", "1"}, {"shadows", "2"}, {"warmth", "3"},
                                                          {"saturation", "4"}, {"contrast", "5"}, {"brightness", ""},
                                                          {"subjectOnly", "7"}, {"autoEnhance", "8"}});
        QStringList labels;
        for (const auto &row : all)
            labels << row.label;
        QCOMPARE(labels, QStringList({"Auto Enhance", "Subject Only", "Brightness", "Contrast", "Saturation",
                                      "Warmth", "Shadows", "Highlights"}));
        // Index 2 is Brightness, as the label check has just confirmed. Its empty text is kept as
        // a row, not skipped.
        QCOMPARE(all.at(2).value, QString());
    }
};

// Runs on a QCoreApplication, so no display is needed. The moc include after it is required
// because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(PhotoInfoTest)
#include "tst_photo_info.moc"
