/*
 * Renders stamp layers against hand-built contexts and compares the text with exact expected
 * values, which pins down key lookup, file name trimming, prefixes and date styles. Qt Test runs
 * each slot ending in _data before the slot it is named after, and QFETCH reads the columns back
 * by name, so names and types must agree on both sides. The stamp helper builds a fresh layer per
 * case, and fixedMoment replaces the clock so results can be repeated. An absent optional and an
 * empty string count as different results.
 */
#include "OrvoCore/OrvoStampLayer.h"

#include <QLocale>
#include <QTest>

namespace {

OrvoStampLayer stamp(const QString &key, bool hideExtension = false, bool hideImageNumber = false,
                     const QString &prefix = QString(), const QString &format = QString())
{
    // Fields not assigned below keep the layer's own defaults, so a case depends only on the
    // arguments it passes.
    OrvoStampLayer layer;
    layer.key = key;
    layer.hideExtension = hideExtension;
    layer.hideImageNumber = hideImageNumber;
    layer.prefixString = prefix;
    layer.stringFormat = format;
    return layer;
}

// Local time keeps the formatted hour at 14 in whatever zone the test runs. The single-digit day,
// month, minute and second show which parts a format pads with a zero.
const QDateTime fixedMoment(QDate(2024, 3, 5), QTime(14, 7, 9), Qt::LocalTime);

} // namespace

class TestOrvoCoreStamp : public QObject {
    Q_OBJECT

private slots:
    void fileNames_data()
    {
        // The streamed values must have exactly the column's type, which is why the rows wrap
        // their text in T; a bare T() is the "no value" case.
        QTest::addColumn<std::optional<QString>>("filename");
        QTest::addColumn<QString>("key");
        QTest::addColumn<bool>("hideExtension");
        QTest::addColumn<bool>("hideImageNumber");
        QTest::addColumn<std::optional<QString>>("text");
        using T = std::optional<QString>;
        const T img = QStringLiteral("IMG_0042.jpg");
        QTest::newRow("plain") << img << "filename" << false << false << T("IMG_0042.jpg");
        QTest::newRow("hide extension") << img << "filename" << true << false << T("IMG_0042");
        // The underscore and its digits go together, and the extension is put back: IMG_0042.jpg
        // loses _0042 and becomes IMG.jpg.
        QTest::newRow("hide number") << img << "filename" << false << true << T("IMG.jpg");
        QTest::newRow("hide both") << img << "filename" << true << true << T("IMG");
        QTest::newRow("key any case") << img << "FileName" << false << false << T("IMG_0042.jpg");
        // Parts come from the name without its extension, split at underscores: IMG_0042 gives IMG
        // for a and 0042 for b. Row b has hideExtension off and still shows no .jpg.
        QTest::newRow("part a") << img << "customfilenamepart_a" << true << true << T("IMG");
        QTest::newRow("part b") << img << "customfilenamepart_b" << false << false << T("0042");
        // A letter beyond the last piece gives no value, not an empty one.
        QTest::newRow("part c") << img << "customfilenamepart_c" << false << false << T();
        QTest::newRow("part f") << img << "customfilenamepart_f" << false << false << T();
        QTest::newRow("part no letter") << img << "customfilenamepart" << false << false << T();
        QTest::newRow("part upper key") << img << "CustomFileNamePart_B" << false << false << T("0042");
        // Empty pieces keep their place: a__c splits into a, an empty piece and c, so b is present
        // but empty and c is not moved up.
        QTest::newRow("part empty piece") << T("a__c.png") << "customfilenamepart_b" << false << false << T("");
        QTest::newRow("last run only") << T("a_1_2.png") << "filename" << false << true << T("a_1.png");
        QTest::newRow("no extension") << T("IMG_0042") << "filename" << false << true << T("IMG");
        QTest::newRow("no match") << T("holiday.jpeg") << "filename" << false << true << T("holiday.jpeg");
        QTest::newRow("no match both") << T("holiday.jpeg") << "filename" << true << true << T("holiday");
        QTest::newRow("two extensions") << T("archive.tar.gz") << "filename" << true << false << T("archive.tar");
        // These are Arabic-Indic digits. Only ASCII digits count as an image number, so a test by
        // Unicode digit class would break this row.
        QTest::newRow("non-ASCII digits stay") << T(QString::fromUtf8("IMG_\xd9\xa1\xd9\xa2.jpg")) << "filename"
                                               << false << true << T(QString::fromUtf8("IMG_\xd9\xa1\xd9\xa2.jpg"));
        QTest::newRow("no file name") << T() << "filename" << false << false << T();
        QTest::newRow("no file name part") << T() << "customfilenamepart_a" << false << false << T();
    }
    void fileNames()
    {
        QFETCH(std::optional<QString>, filename);
        QFETCH(QString, key);
        QFETCH(bool, hideExtension);
        QFETCH(bool, hideImageNumber);
        QFETCH(std::optional<QString>, text);
        const OrvoStampContext context(filename, fixedMoment, std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(stamp(key, hideExtension, hideImageNumber).renderedText(context), text);
    }

    void names_data()
    {
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("prefix");
        QTest::addColumn<std::optional<QString>>("groupCode");
        QTest::addColumn<std::optional<QString>>("text");
        using T = std::optional<QString>;
        const T group = QStringLiteral("7");
        // Several key spellings lead to the same value, and each must go on working for stored
        // templates.
        QTest::newRow("package") << "package" << "" << group << T("Pkg");
        QTest::newRow("packageName") << "packageName" << "" << group << T("Pkg");
        QTest::newRow("packageCode") << "packageCode" << "" << group << T("Pkg");
        QTest::newRow("templateName") << "templateName" << "" << group << T("Tpl");
        QTest::newRow("template_id") << "template_id" << "" << group << T("Tpl");
        QTest::newRow("groupcode") << "groupcode" << "" << group << T("7");
        // Near misses such as group and groupcodes give nothing, so the whole key is matched and
        // not a beginning of it.
        QTest::newRow("group") << "group" << "" << group << T();
        QTest::newRow("groupcodes") << "groupcodes" << "" << group << T();
        QTest::newRow("empty key") << "" << "Code " << group << T();
        QTest::newRow("prefix") << "GroupCode" << "Code " << group << T("Code 7");
        // The prefix is added only to a value that is present. An absent group code gives nothing,
        // while an empty one still prints the prefix.
        QTest::newRow("prefix without value") << "groupcode" << "Code " << T() << T();
        QTest::newRow("prefix with empty value") << "groupcode" << "Code " << T("") << T("Code ");
    }
    void names()
    {
        QFETCH(QString, key);
        QFETCH(QString, prefix);
        QFETCH(std::optional<QString>, groupCode);
        QFETCH(std::optional<QString>, text);
        const OrvoStampContext context(QStringLiteral("IMG_1.jpg"), fixedMoment, QStringLiteral("Pkg"),
                                       QStringLiteral("Tpl"), groupCode);
        QCOMPARE(stamp(key, false, false, prefix).renderedText(context), text);
    }

    void dateFormats()
    {
        QCOMPARE(OrvoStampLayer::dateFormat(QStringLiteral("shortDate")), QStringLiteral("MM-dd-yyyy"));
        QCOMPARE(OrvoStampLayer::dateFormat(QStringLiteral("abrevDate")), QStringLiteral("EEE, MMM d, yyyy"));
        QCOMPARE(OrvoStampLayer::dateFormat(QStringLiteral("longDate")), QStringLiteral("EEEE, MMMM d, yyyy"));
        // Style names are matched with their exact case, unlike layer keys.
        QCOMPARE(OrvoStampLayer::dateFormat(QStringLiteral("shortdate")), std::nullopt);
    }

    void dates()
    {
        const QLocale locale = QLocale::system();
        const OrvoStampContext context(std::nullopt, fixedMoment, std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(stamp(QStringLiteral("date"), false, false, QString(), QStringLiteral("shortDate")).renderedText(context),
                 QStringLiteral("03-05-2024"));
        // Day and month names follow the system locale, so the expected text is built from it.
        // QLocale counts days from Monday as 1, and 5 March 2024 is a Tuesday, hence 2.
        QCOMPARE(stamp(QStringLiteral("Date"), false, false, QStringLiteral("On "), QStringLiteral("longDate"))
                     .renderedText(context),
                 QStringLiteral("On %1, %2 5, 2024")
                     .arg(locale.dayName(2, QLocale::LongFormat), locale.monthName(3, QLocale::LongFormat)));
        QCOMPARE(stamp(QStringLiteral("date"), false, false, QString(), QStringLiteral("abrevDate")).renderedText(context),
                 QStringLiteral("%1, %2 5, 2024")
                     .arg(locale.dayName(2, QLocale::ShortFormat), locale.monthName(3, QLocale::ShortFormat)));
        // An unknown style is printed as it stands, never used as a pattern.
        for (const QString &literal : {QStringLiteral("shortdate"), QStringLiteral("yyyy/MM/dd")})
            QCOMPARE(stamp(QStringLiteral("date"), false, false, QString(), literal).renderedText(context), literal);
        // 14:07:09 becomes 2:07:09 on a 12-hour clock: the hour has no leading zero, minutes and
        // seconds do.
        QCOMPARE(stamp(QStringLiteral("time")).renderedText(context), QStringLiteral("2:07:09 ") + locale.pmText());
        const OrvoStampContext morning(std::nullopt, QDateTime(QDate(2024, 3, 5), QTime(9, 5, 0), Qt::LocalTime),
                                       std::nullopt, std::nullopt, std::nullopt);
        QCOMPARE(stamp(QStringLiteral("TIME")).renderedText(morning), QStringLiteral("9:05:00 ") + locale.amText());
    }

    void emptyContext()
    {
        const OrvoStampContext &empty = OrvoStampContext::empty();
        // Comparing addresses checks that both calls return the same shared object, so references
        // to it may be kept.
        QCOMPARE(&empty, &OrvoStampContext::empty());
        QVERIFY(empty.now.isValid());
        QCOMPARE(empty.filename, std::nullopt);
        QCOMPARE(stamp(QStringLiteral("filename")).renderedText(empty), std::nullopt);
    }
};

// Runs without a display, since nothing here needs a GUI application. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_GUILESS_MAIN(TestOrvoCoreStamp)
#include "tst_orvocore_stamp.moc"
