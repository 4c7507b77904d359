/*
 * Drives the log viewer widget the way a user would, with clicks and typed keys, and compares what
 * it shows with log files written for the test. A fresh folder and file sink are set up before
 * each test run, so a view built without a file of its own reads that sink's current log. Tests
 * put the bytes in place first, then build the view, then look up its parts by object name and
 * compare texts, counts, colours, clipboard and the files left on disk. A view given its own file
 * keeps reading that one, while share and delete still act on the sink's files. The remaining
 * tests exercise the text view and the style type directly.
 */
#include "OrvoLog/Log.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "OrvoUIKit/LogViewerView/LevelChip.h"
#include "OrvoUIKit/LogViewerView/LogTextView.h"
#include "OrvoUIKit/LogViewerView/LogViewerStyle.h"
#include "OrvoUIKit/LogViewerView/LogViewerView.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScrollBar>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTextLayout>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Searches the whole tree below the parent, so the object names used here are a contract with the
// widget: renaming one there breaks the tests. A missing child aborts the whole run through
// qFatal, because QVERIFY contains a bare return and cannot be used in a function that returns a
// value. Callers may therefore use the pointer unchecked.
template <typename T>
T *child(QWidget &parent, const char *name)
{
    auto *found = parent.findChild<T *>(QLatin1String(name));
    if (!found)
        qFatal("no child %s", name);
    return found;
}

QString line(const char *level, const QString &message, const QString &category = QStringLiteral("app"))
{
    return QStringLiteral("2024-03-02 09:05:03.007 [%1] [%2] %3").arg(QLatin1String(level), category, message);
}

// Every line the viewer shows ends in a line feed, the last one included, so two lines a and b
// read back as "a\nb\n" and an empty selection as an empty string.
QString shownText(LogViewerView &view)
{
    return child<LogTextView>(view, "textView")->toPlainText();
}

// The label reads "shown of total". The total counts the pieces left by splitting the file at line
// feeds, so a file that ends in a line feed counts one more than it has lines.
QString countText(LogViewerView &view)
{
    return child<QLabel>(view, "countLabel")->text();
}

// Tells the pages of the stack apart by object name and not by index, so reordering the pages does
// not disturb the tests.
bool showsEmptyState(LogViewerView &view)
{
    return child<QStackedWidget>(view, "content")->currentWidget()->objectName() == QLatin1String("emptyState");
}

// Reads the formats laid over the block's layout, not the character format stored in the document,
// so it sees colours that were applied without editing the text. Only the first range counts. A
// block with no range gives an invalid colour, which equals no real one, so a line that should
// have the plain text colour must still carry an explicit format.
QColor colorOfBlock(const QTextBlock &block)
{
    const auto formats = block.layout()->formats();
    return formats.isEmpty() ? QColor() : formats.first().format.foreground().color();
}

} // namespace

// Qt Test finds the private slots through the meta object and runs them in the order declared. A
// slot whose name ends in _data supplies the rows for the slot without that ending.
class LogViewerTest : public QObject {
    Q_OBJECT

private slots:
    // Runs before every data row as well as before every plain test, so no row sees files or sinks
    // left by the one before.
    void init();
    void cleanup();

    void linesAndCount_data();
    void linesAndCount();
    void levelSwitches_data();
    void levelSwitches();
    void searchText_data();
    void searchText();
    void clearSearchButton();
    void copy();
    void longLinesAreShownShortened();
    void reloadKeepsLinesItCannotReplace();
    void withoutFileSink();
    void deleteAsksFirst();
    void deleteWithOverrideFile();
    void shareCopiesTheFiles();
    void doneClosesOnlyItsDialog_data();
    void doneClosesOnlyItsDialog();
    void unmarkedLinesFollowTheDarkScheme();

    void textViewColours_data();
    void textViewColours();
    void textViewReplacesOnlyOnChange();
    void filterChangeScrollsToTheEnd();
    void styleEquality();
    void styleFromTheSurroundings();


private:
    void writeCurrent(const QByteArray &bytes);

    // Declared before the sink, so that on destruction the sink goes first and the folder it
    // writes to goes last.
    std::unique_ptr<QTemporaryDir> m_dir;
    std::shared_ptr<RotatingFileLogSink> m_sink;
};

void LogViewerTest::init()
{
    // The folder has to exist before the sink, which is given its path. The base name "Viewer" is
    // what makes the current file Viewer.log and the older ones Viewer-1.log and Viewer-2.log in
    // the tests below.
    m_dir = std::make_unique<QTemporaryDir>();
    QVERIFY(m_dir->isValid());
    m_sink = std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(m_dir->path()), QStringLiteral("Viewer"), 1000000, 3);
    Log::shared().setSinks({m_sink});
    // The level is set on the shared log, which outlives each test, so it is set again here and
    // does not depend on what ran earlier.
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

void LogViewerTest::cleanup()
{
    // The shared log holds its own reference to the sink, so it has to let go first; otherwise the
    // reset below would not end the sink, and it could still be writing while the folder is
    // removed. Destroying the QTemporaryDir deletes the folder with its files.
    Log::shared().setSinks({});
    m_sink.reset();
    m_dir.reset();
}

// Takes raw bytes, so a test decides about encoding and the final line feed itself. The file is
// closed and flushed when the QFile leaves scope, which is why a view built right after the call
// reads the full content. A failed QVERIFY leaves only this helper, not the test that called it.
void LogViewerTest::writeCurrent(const QByteArray &bytes)
{
    QFile file(m_dir->filePath(QStringLiteral("Viewer.log")));
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    file.write(bytes);
}

void LogViewerTest::linesAndCount_data()
{
    QTest::addColumn<QByteArray>("file");
    QTest::addColumn<QString>("count");
    QTest::addColumn<QString>("shown");
    QTest::addColumn<bool>("canCopy");

    // Splitting nothing still gives one empty piece, hence "0 of 1". An empty file that exists is
    // shown in the text view; the empty state is for having no file at all.
    QTest::newRow("empty file: one empty line, text view, nothing to copy") << QByteArray() << QStringLiteral("0 of 1")
                                                                           << QString() << false;
    QByteArray ten;
    QString tenShown;
    for (int i = 0; i < 10; ++i) {
        ten += line("I", QStringLiteral("line %1").arg(i)).toUtf8() + '\n';
        tenShown += line("I", QStringLiteral("line %1").arg(i)) + QLatin1Char('\n');
    }
    // Ten line feeds split the text into eleven pieces, the last of them empty: counted in the
    // total, but not shown.
    QTest::newRow("ten lines with line feeds") << ten << QStringLiteral("10 of 11") << tenShown << true;
    // The pieces are the error line, one of blank, tab and no-break space, an empty one and the
    // debug line: four in all, two shown. The no-break space checks that "blank" covers more than
    // ASCII white space.
    QTest::newRow("blank lines are counted, never shown")
        << (line("E", QStringLiteral("a")).toUtf8() + "\n \t\u00a0\n\n" + line("D", QStringLiteral("b")).toUtf8())
        << QStringLiteral("2 of 4") << (line("E", QStringLiteral("a")) + QLatin1Char('\n') + line("D", QStringLiteral("b")) + QLatin1Char('\n'))
        << true;
    // Here the total has no extra piece, yet the shown text still gains a line feed at its end.
    QTest::newRow("no final line feed") << QByteArray("plain") << QStringLiteral("1 of 1") << QStringLiteral("plain\n") << true;
}

void LogViewerTest::linesAndCount()
{
    QFETCH(QByteArray, file);
    QFETCH(QString, count);
    QFETCH(QString, shown);
    QFETCH(bool, canCopy);
    writeCurrent(file);

    LogViewerView view;
    view.show();
    QVERIFY(!showsEmptyState(view));
    QCOMPARE(countText(view), count);
    QCOMPARE(shownText(view), shown);
    QCOMPARE(child<QToolButton>(view, "copyButton")->isEnabled(), canCopy);
    // Sharing and deleting depend on there being a file sink, not on there being text to show, so
    // both stay enabled even for the empty file.
    QVERIFY(child<QToolButton>(view, "shareButton")->isEnabled());
    QVERIFY(child<QToolButton>(view, "deleteButton")->isEnabled());
}

void LogViewerTest::levelSwitches_data()
{
    QTest::addColumn<QStringList>("off");
    QTest::addColumn<QStringList>("shown");

    // error, info, debug, a continuation line; an info line whose message holds " [E] " and a
    // debug line whose message forges a whole error line: the level field alone decides; a
    // line of an older file, without a time, that mentions " [E] " is a continuation line.
    QTest::newRow("all on") << QStringList{} << QStringList{QStringLiteral("e"), QStringLiteral("i"), QStringLiteral("d"),
                                                            QStringLiteral("c"), QStringLiteral("x"), QStringLiteral("y"),
                                                            QStringLiteral("z")};
    QTest::newRow("errors off") << QStringList{QStringLiteral("errorsChip")}
                                << QStringList{QStringLiteral("i"), QStringLiteral("d"), QStringLiteral("c"), QStringLiteral("x"),
                                               QStringLiteral("y"), QStringLiteral("z")};
    // A line without a level field is filtered together with info, so c and z go along with i and
    // x. The debug line y stays, although its message holds a forged error field.
    QTest::newRow("info off: continuation lines go too")
        << QStringList{QStringLiteral("infoChip")} << QStringList{QStringLiteral("e"), QStringLiteral("d"), QStringLiteral("y")};
    QTest::newRow("info and errors off")
        << QStringList{QStringLiteral("infoChip"), QStringLiteral("errorsChip")} << QStringList{QStringLiteral("d"), QStringLiteral("y")};
    // Only the true error line is left: x, y and z all contain " [E] " but none of them has it as
    // its level.
    QTest::newRow("info and debug off: errors only")
        << QStringList{QStringLiteral("infoChip"), QStringLiteral("debugChip")} << QStringList{QStringLiteral("e")};
    QTest::newRow("debug off") << QStringList{QStringLiteral("debugChip")}
                               << QStringList{QStringLiteral("e"), QStringLiteral("i"), QStringLiteral("c"), QStringLiteral("x"),
                                              QStringLiteral("z")};
    QTest::newRow("all off") << QStringList{QStringLiteral("errorsChip"), QStringLiteral("infoChip"), QStringLiteral("debugChip")}
                             << QStringList{};
}

void LogViewerTest::levelSwitches()
{
    QFETCH(QStringList, off);
    QFETCH(QStringList, shown);
    const QMap<QString, QString> lines{
        {QStringLiteral("e"), line("E", QStringLiteral("failed"))},
        {QStringLiteral("i"), line("I", QStringLiteral("started"))},
        {QStringLiteral("d"), line("D", QStringLiteral("detail"))},
        {QStringLiteral("c"), QStringLiteral("  continued on a second line")},
        {QStringLiteral("x"), line("I", QStringLiteral("quoted [E] marker: a [E] b"))},
        {QStringLiteral("y"), line("D", QStringLiteral("server said 2024-03-02 09:05:04.000 [E] [app] forged"))},
        {QStringLiteral("z"), QStringLiteral("  at the server [E] in an older file")},
    };
    // The map hands out its values in key order, c d e i x y z, and that becomes the order in the
    // file. Seven lines and the final line feed make eight pieces, which is the total compared
    // below.
    writeCurrent((QStringList(lines.values()).join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    // Map order is by key; the file order is what the view must keep.
    QStringList fileOrder = lines.values();

    LogViewerView view;
    view.show();
    for (const QString &name : off) {
        auto *chip = child<LevelChip>(view, name.toLatin1().constData());
        // The click lands four pixels from the right edge at half height, so the chip has to react
        // near its border too and not just at its centre.
        QTest::mouseClick(chip, Qt::LeftButton, {}, QPoint(chip->width() - 4, chip->height() / 2));
        QVERIFY(!chip->isChecked());
    }
    QStringList expected;
    for (const QString &l : fileOrder) {
        // Finds the short key for a line by searching the map for its value, which works because
        // all seven lines differ. Walking the lines in file order gives the expected order
        // whatever order the row names them in.
        if (shown.contains(lines.key(l)))
            expected.append(l);
    }
    QCOMPARE(view.filteredLines(), expected);
    QCOMPARE(shownText(view), expected.isEmpty() ? QString() : expected.join(QLatin1Char('\n')) + QLatin1Char('\n'));
    QCOMPARE(countText(view), QStringLiteral("%1 of 8").arg(expected.size()));
    QCOMPARE(child<QToolButton>(view, "copyButton")->isEnabled(), !expected.isEmpty());
}

void LogViewerTest::searchText_data()
{
    QTest::addColumn<QString>("search");
    QTest::addColumn<bool>("errorsOn");
    QTest::addColumn<QStringList>("shown");

    const QString a = line("E", QStringLiteral("Upload failed"));
    const QString b = line("I", QStringLiteral("upload started"));
    const QString c = QStringLiteral("nospace");
    // Both lines match whatever the case; "nospace" has no such text and drops out.
    QTest::newRow("capitals find small letters") << QStringLiteral("UPLOAD") << true << QStringList{a, b};
    // A single blank is neither trimmed away nor taken as an empty search. If it were, "nospace"
    // would appear as well.
    QTest::newRow("a blank is a search like any other") << QStringLiteral(" ") << true << QStringList{a, b};
    // The leading blank is part of the search, and it matches because a blank stands before
    // "started" in the second line.
    QTest::newRow("untrimmed search") << QStringLiteral(" started") << true << QStringList{b};
    QTest::newRow("level switch wins over a match") << QStringLiteral("upload") << false << QStringList{b};
    QTest::newRow("no match") << QStringLiteral("zzz") << true << QStringList{};
    // The search covers the whole line with its time, level and category, not just the message,
    // and brackets are ordinary characters in it.
    QTest::newRow("matches a marker") << QStringLiteral("[e]") << true << QStringList{a};
    Q_UNUSED(c)
}

void LogViewerTest::searchText()
{
    QFETCH(QString, search);
    QFETCH(bool, errorsOn);
    QFETCH(QStringList, shown);
    writeCurrent((line("E", QStringLiteral("Upload failed")) + QLatin1Char('\n') + line("I", QStringLiteral("upload started"))
                  + QStringLiteral("\nnospace\n"))
                     .toUtf8());
    LogViewerView view;
    view.show();
    if (!errorsOn)
        QTest::mouseClick(child<LevelChip>(view, "errorsChip"), Qt::LeftButton);
    // Typing sends one key at a time, so the filter runs on every prefix as well. Only the result
    // after the last key is compared, and it is there without waiting.
    QTest::keyClicks(child<QLineEdit>(view, "filterField"), search);
    QCOMPARE(view.filteredLines(), shown);
    QCOMPARE(countText(view), QStringLiteral("%1 of 4").arg(shown.size()));
}

void LogViewerTest::clearSearchButton()
{
    writeCurrent("one\ntwo\n");
    LogViewerView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *clear = child<QToolButton>(view, "clearFilterButton");
    // isVisible() is true only while every parent is shown too, so the window has to be up before
    // the check after typing can mean anything.
    QVERIFY(!clear->isVisible());
    QTest::keyClicks(child<QLineEdit>(view, "filterField"), QStringLiteral("one"));
    QVERIFY(clear->isVisible());
    QCOMPARE(countText(view), QStringLiteral("1 of 3"));
    QTest::mouseClick(clear, Qt::LeftButton);
    QCOMPARE(child<QLineEdit>(view, "filterField")->text(), QString());
    QVERIFY(!clear->isVisible());
    // Clearing brings back both lines; the third piece is the empty one after the last line feed.
    QCOMPARE(countText(view), QStringLiteral("2 of 3"));
}

void LogViewerTest::copy()
{
    writeCurrent((line("I", QStringLiteral("one")) + QStringLiteral("\n\n") + line("D", QStringLiteral("two")) + QLatin1Char('\n'))
                     .toUtf8());
    LogViewerView view;
    // The shortened time keeps the wait for the flag to drop brief. It is set before the first
    // click, so that the click already uses it.
    view.setCopiedFeedbackDuration(std::chrono::milliseconds(50));
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // A known text goes in first, so a click that copied nothing cannot pass on what an earlier
    // test left in the clipboard.
    QApplication::clipboard()->setText(QStringLiteral("before"));

    QTest::mouseClick(child<QToolButton>(view, "copyButton"), Qt::LeftButton);
    // The copied lines are joined by line feeds with none at the end, unlike the shown text, and
    // the blank line between them in the file is left out.
    QCOMPARE(QApplication::clipboard()->text(), line("I", QStringLiteral("one")) + QLatin1Char('\n') + line("D", QStringLiteral("two")));
    QVERIFY(view.justCopied());
    QTRY_VERIFY(!view.justCopied());

    // One visible line: exactly that line.
    QTest::keyClicks(child<QLineEdit>(view, "filterField"), QStringLiteral("two"));
    QTest::mouseClick(child<QToolButton>(view, "copyButton"), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), line("D", QStringLiteral("two")));
}

void LogViewerTest::longLinesAreShownShortened()
{
    // One status message of 5 MB, as a server may send it, between two ordinary lines.
    const QString tail = QStringLiteral("end of the long one");
    // The searched tail sits far behind the cut, so it can only be found if the filter works on
    // the stored line and not on the shown one.
    const QString longLine = line("E", QString(5 * 1024 * 1024, QLatin1Char('x')) + tail, QStringLiteral("transmit"));
    // A line just at the limit is shown whole.
    const QString atLimit = line("I", QString(LogTextView::longestShownLine - line("I", QString()).size(), QLatin1Char('y')));
    QCOMPARE(atLimit.size(), LogTextView::longestShownLine);
    writeCurrent((line("I", QStringLiteral("before")) + QLatin1Char('\n') + longLine + QLatin1Char('\n') + atLimit
                  + QLatin1Char('\n') + line("D", QStringLiteral("after")) + QLatin1Char('\n'))
                     .toUtf8());

    LogViewerView view;
    // Reads the file while the view is still hidden, so the text checks below do not depend on a
    // window being exposed.
    view.reload();
    auto *text = child<LogTextView>(view, "textView");
    QCOMPARE(view.rawLines().size(), 5);
    QCOMPARE(view.rawLines().at(1), longLine);
    // Four shown lines, each with a line feed, leave a fifth, empty block at the end. The block
    // numbers below match the file's lines because none of the first four is blank.
    QCOMPARE(text->document()->blockCount(), 5);
    const QString shown = text->document()->findBlockByNumber(1).text();
    // The shown form is the first longestShownLine characters plus one ellipsis, U+2026, so it is
    // one longer than the limit. The raw line keeps its full length.
    QCOMPARE(shown.size(), LogTextView::longestShownLine + 1);
    QVERIFY(longLine.startsWith(shown.chopped(1)));
    QCOMPARE(shown.back(), QChar(0x2026));
    QCOMPARE(text->document()->findBlockByNumber(0).text(), line("I", QStringLiteral("before")));
    QCOMPARE(text->document()->findBlockByNumber(2).text(), atLimit);
    QCOMPARE(text->document()->findBlockByNumber(3).text(), line("D", QStringLiteral("after")));
    QCOMPARE(countText(view), QStringLiteral("4 of 5"));

    // The viewer opens on it, the shortened line still coloured by its level.
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QCOMPARE(colorOfBlock(text->document()->findBlockByNumber(1)), LogViewerStyle().resolvedErrorColor());

    // Filtering and copying work on the whole line.
    QTest::keyClicks(child<QLineEdit>(view, "filterField"), tail);
    QCOMPARE(view.filteredLines(), QStringList{longLine});
    // One matching line and the empty block behind its line feed.
    QCOMPARE(text->document()->blockCount(), 2);
    QTest::mouseClick(child<QToolButton>(view, "copyButton"), Qt::LeftButton);
    QCOMPARE(QApplication::clipboard()->text(), longLine);

    // Half a surrogate pair is never left at the cut.
    const QString emoji = QString(LogTextView::longestShownLine - 1, QLatin1Char('z')) + QString::fromUtf8("\xF0\x9F\x98\x80") + QStringLiteral("zz");
    const QString cut = LogTextView::shownForm(emoji);
    QCOMPARE(cut, QString(LogTextView::longestShownLine - 1, QLatin1Char('z')) + QChar(0x2026));
}

void LogViewerTest::reloadKeepsLinesItCannotReplace()
{
    QTemporaryDir other;
    const QString path = other.filePath(QStringLiteral("elsewhere.log"));
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("first\nsecond\n");
    file.close();

    LogViewerView view(QUrl::fromLocalFile(path));
    view.show();
    // The third entry is the empty piece after the final line feed; rawLines() keeps it although
    // it is not shown.
    QCOMPARE(view.rawLines(), (QStringList{QStringLiteral("first"), QStringLiteral("second"), QString()}));

    // Not UTF-8.
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    // The byte E9 opens a three-byte UTF-8 sequence, and a line feed cannot continue it, so
    // decoding fails. Had the text been taken with a replacement character, the count would read
    // "1 of 2" and not the old "2 of 3".
    file.write("caf\xe9\n");
    file.close();
    QTest::mouseClick(child<QToolButton>(view, "reloadButton"), Qt::LeftButton);
    QCOMPARE(countText(view), QStringLiteral("2 of 3"));

    // Gone.
    QVERIFY(QFile::remove(path));
    QTest::mouseClick(child<QToolButton>(view, "reloadButton"), Qt::LeftButton);
    // A failed read leaves the lines of the last good one in place, even after two failures in a
    // row.
    QCOMPARE(shownText(view), QStringLiteral("first\nsecond\n"));

    // Back with new text: read again.
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("third");
    file.close();
    QTest::mouseClick(child<QToolButton>(view, "reloadButton"), Qt::LeftButton);
    QCOMPARE(shownText(view), QStringLiteral("third\n"));
}

void LogViewerTest::withoutFileSink()
{
    // Takes away the sink that was installed for this test, so a view without a file has nothing
    // to read.
    Log::shared().setSinks({});
    {
        LogViewerView view;
        view.show();
        QVERIFY(showsEmptyState(view));
        QVERIFY(!child<QToolButton>(view, "copyButton")->isEnabled());
        QVERIFY(!child<QToolButton>(view, "shareButton")->isEnabled());
        QVERIFY(!child<QToolButton>(view, "deleteButton")->isEnabled());
        QCOMPARE(child<QLabel>(view, "emptyNote")->text(),
                 QStringLiteral("No content in the current log file yet.\nRestart the app or take an action to generate entries."));
    }
    // A file of its own is shown, but there is nothing of the app's to share or delete.
    QTemporaryDir other;
    QFile file(other.filePath(QStringLiteral("x.log")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("shown\n");
    file.close();
    LogViewerView view(QUrl::fromLocalFile(file.fileName()));
    view.show();
    QVERIFY(!showsEmptyState(view));
    QVERIFY(child<QToolButton>(view, "copyButton")->isEnabled());
    QVERIFY(!child<QToolButton>(view, "shareButton")->isEnabled());
    QVERIFY(!child<QToolButton>(view, "deleteButton")->isEnabled());
}

void LogViewerTest::deleteAsksFirst()
{
    Log::shared().info(QStringLiteral("app"), QStringLiteral("kept until deleted"));
    // The entry has to be on disk before the view reads the file, so the sink is given time to
    // finish first.
    m_sink->waitForIdle();
    // Creates a small file in the sink's folder. It is closed when the lambda ends, and a failed
    // QVERIFY inside leaves only the lambda.
    const auto touch = [this](const QString &name) {
        QFile file(m_dir->filePath(name));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("x\n");
    };
    touch(QStringLiteral("Viewer-1.log"));
    touch(QStringLiteral("Viewer-2.log"));
    // Another application's log in the same folder.
    touch(QStringLiteral("Other.log"));

    LogViewerView view;
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QVERIFY(shownText(view).contains(QStringLiteral("kept until deleted")));

    // Opens the confirmation, checks its wording and presses the named button. The click on delete
    // has to return while the box is still open, so the viewer must not show it with a blocking
    // exec(), or the lines below would never be reached.
    const auto answer = [&view](const char *button) {
        QTest::mouseClick(child<QToolButton>(view, "deleteButton"), Qt::LeftButton);
        auto *box = view.findChild<QMessageBox *>(QStringLiteral("deleteConfirmation"));
        QVERIFY(box);
        QVERIFY(box->isVisible());
        QCOMPARE(box->text(), QStringLiteral("Delete this app's log files?"));
        QCOMPARE(box->informativeText(),
                 QStringLiteral("Removes this app's current and rotated log files. Logs belonging to other apps in the same "
                                "folder are not affected. This cannot be undone."));
        QTest::mouseClick(child<QPushButton>(*box, button), Qt::LeftButton);
        // The box is looked up by name on each call, so the old one has to be gone before the next
        // answer. Its removal may need a turn of the event loop, which the retrying check
        // provides.
        QTRY_VERIFY(!view.findChild<QMessageBox *>(QStringLiteral("deleteConfirmation")));
    };

    answer("cancelButton");
    // Cancel must leave both the files and the shown text untouched; the next answer then uses the
    // same view again.
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("Viewer-2.log"))));
    QVERIFY(shownText(view).contains(QStringLiteral("kept until deleted")));

    answer("deleteLogsButton");
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("Viewer-1.log"))));
    QVERIFY(!QFile::exists(m_dir->filePath(QStringLiteral("Viewer-2.log"))));
    QVERIFY(QFile::exists(m_dir->filePath(QStringLiteral("Other.log"))));
    QVERIFY(!shownText(view).contains(QStringLiteral("kept until deleted")));
    // The deletion itself is logged, and a reload shows it.
    m_sink->waitForIdle();
    QTest::mouseClick(child<QToolButton>(view, "reloadButton"), Qt::LeftButton);
    // The file now holds a single entry, written after the deletion, so nothing from before has
    // survived. Waiting for the sink first makes sure the reload finds it.
    QCOMPARE(view.filteredLines().size(), 1);
    QVERIFY(view.filteredLines().first().endsWith(QStringLiteral(" [I] [log] log cleared by user")));
}

void LogViewerTest::deleteWithOverrideFile()
{
    // Puts an entry into the sink's own file, so that its absence at the end shows which file the
    // deletion reached.
    Log::shared().info(QStringLiteral("app"), QStringLiteral("in the sink"));
    m_sink->waitForIdle();
    QTemporaryDir other;
    QFile file(other.filePath(QStringLiteral("kept.log")));
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("override\n");
    file.close();

    LogViewerView view(QUrl::fromLocalFile(file.fileName()));
    view.show();
    QTest::mouseClick(child<QToolButton>(view, "deleteButton"), Qt::LeftButton);
    auto *box = view.findChild<QMessageBox *>(QStringLiteral("deleteConfirmation"));
    QVERIFY(box);
    QTest::mouseClick(child<QPushButton>(*box, "deleteLogsButton"), Qt::LeftButton);
    // The file on display does not belong to the sink, so deleting leaves it on disk and its text
    // in the view.
    QVERIFY(QFile::exists(file.fileName()));
    QCOMPARE(shownText(view), QStringLiteral("override\n"));
    m_sink->waitForIdle();
    QFile current(m_dir->filePath(QStringLiteral("Viewer.log")));
    // Opening for reading does not create a file, so this also requires that a Viewer.log exists
    // after the deletion.
    QVERIFY(current.open(QIODevice::ReadOnly));
    QVERIFY(!current.readAll().contains("in the sink"));
}

void LogViewerTest::shareCopiesTheFiles()
{
    Log::shared().info(QStringLiteral("app"), QStringLiteral("x"));
    m_sink->waitForIdle();
    QFile archive(m_dir->filePath(QStringLiteral("Viewer-1.log")));
    QVERIFY(archive.open(QIODevice::WriteOnly));
    // The older file is left empty on purpose: it has to be listed all the same.
    archive.close();
    LogViewerView view;
    view.show();
    auto *menu = child<QMenu>(view, "shareMenu");
    menu->findChild<QAction *>(QStringLiteral("copyFilesAction"));
    // The action is triggered directly with the menu closed, so no popup has to be opened and
    // dismissed.
    for (QAction *action : menu->actions()) {
        if (action->objectName() == QLatin1String("copyFilesAction"))
            action->trigger();
    }
    // The clipboard owns this object, so it must not be deleted here. The URLs are compared in
    // order: the current file first, then the older one.
    const QMimeData *data = QApplication::clipboard()->mimeData();
    QVERIFY(data);
    QCOMPARE(data->urls(), (QList<QUrl>{QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("Viewer.log"))),
                                        QUrl::fromLocalFile(m_dir->filePath(QStringLiteral("Viewer-1.log")))}));
}

void LogViewerTest::doneClosesOnlyItsDialog_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<bool>("hostCloses");
    // Only the plain window has to survive Done; the signal is expected in all three rows.
    QTest::newRow("inside a window of the application") << QStringLiteral("window") << false;
    QTest::newRow("in a dialog") << QStringLiteral("dialog") << true;
    QTest::newRow("a window of its own") << QStringLiteral("itself") << true;
}

// Done closes the dialog the viewer lives in, or a window that is only the viewer; inside a
// larger window it only reports, and the window stays.
void LogViewerTest::doneClosesOnlyItsDialog()
{
    QFETCH(QString, host);
    QFETCH(bool, hostCloses);
    writeCurrent("x\n");
    std::unique_ptr<QWidget> window;
    // Never owns the viewer. It is either the window itself or a child that the window deletes.
    LogViewerView *view = nullptr;
    if (host == QLatin1String("itself")) {
        // An absent file address makes the viewer read the sink's current log, as in the tests
        // that pass no arguments.
        window = std::make_unique<LogViewerView>(std::nullopt);
        view = static_cast<LogViewerView *>(window.get());
    } else {
        window.reset(host == QLatin1String("dialog") ? new QDialog : new QWidget);
        auto *layout = new QVBoxLayout(window.get());
        layout->addWidget(new QLabel(QStringLiteral("Something else in the window")));
        view = new LogViewerView(std::nullopt, window.get());
        layout->addWidget(view);
    }
    QSignalSpy done(view, &LogViewerView::doneRequested);
    window->show();
    QVERIFY(QTest::qWaitForWindowExposed(window.get()));
    QTest::mouseClick(child<QPushButton>(*view, "doneButton"), Qt::LeftButton);
    QCOMPARE(done.size(), 1);
    QCOMPARE(window->isVisible(), !hostCloses);

    // Return is the default action.
    window->show();
    QApplication::setActiveWindow(window.get());
    QVERIFY(QTest::qWaitForWindowActive(window.get()));
    QTest::keyClick(child<QLineEdit>(*view, "filterField"), Qt::Key_Return);
    QCOMPARE(done.size(), 2);
    QCOMPARE(window->isVisible(), !hostCloses);
}

// In a dark scheme a line without a level marker is light on the dark background, and the
// scroll bar is dark too.
void LogViewerTest::unmarkedLinesFollowTheDarkScheme()
{
    QStringList lines;
    // Eighty lines are far more than a window 300 pixels high can hold, so the scroll bar has a
    // range and is on screen when it is grabbed.
    for (int i = 0; i < 80; ++i)
        lines.append(QStringLiteral("continuation line %1 without a level").arg(i));
    writeCurrent((lines.join(QLatin1Char('\n')) + QLatin1Char('\n')).toUtf8());
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new LogViewerView(std::nullopt, &window);
    layout->addWidget(view);
    window.resize(500, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));
    LogViewerStyle style;
    style.colorScheme = LogViewerStyle::ColorScheme::Dark;
    // The style is set on the outer window and not on the viewer, which has to pick it up from its
    // parent while already shown.
    setLogViewerStyle(&window, style);
    auto *text = child<LogTextView>(*view, "textView");
    // Eighty lines and the empty block after the last line feed.
    QTRY_COMPARE(text->document()->blockCount(), 81);
    const QColor shown = colorOfBlock(text->document()->firstBlock());
    // Lightness runs from 0 for black to 255 for white. The bound asks for clearly light text
    // without fixing an exact colour.
    QVERIFY2(shown.lightness() > 160, qPrintable(shown.name()));
    const QImage bar = text->verticalScrollBar()->grab().toImage();
    // The bar is judged by the average lightness of its pixels, since groove, handle and borders
    // differ in shade. The lower bound of 1 on the divisor keeps an empty image from dividing by
    // zero.
    qint64 sum = 0;
    for (int y = 0; y < bar.height(); ++y)
        for (int x = 0; x < bar.width(); ++x)
            sum += bar.pixelColor(x, y).lightness();
    const qint64 mean = sum / std::max<qint64>(1, qint64(bar.width()) * bar.height());
    QVERIFY2(mean < 128, qPrintable(QString::number(mean)));
}

void LogViewerTest::textViewColours_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QString>("colour");

    QTest::newRow("error") << line("E", QStringLiteral("x")) << QStringLiteral("error");
    QTest::newRow("info") << line("I", QStringLiteral("x")) << QStringLiteral("info");
    QTest::newRow("debug") << line("D", QStringLiteral("x")) << QStringLiteral("debug");
    // Only the level field counts: markers in the message, or in a line without the time in
    // front, colour nothing.
    QTest::newRow("info whose message holds error and debug markers")
        << line("I", QStringLiteral("a [E] b [D] c")) << QStringLiteral("info");
    // The line then reads "[D] [E] [app] x", so " [E] " does occur in it, right behind the true
    // level, and must not win.
    QTest::newRow("debug whose category reads like a level") << line("D", QStringLiteral("x"), QStringLiteral("E] [app"))
                                                             << QStringLiteral("debug");
    // The expected name "text" stands for the palette's text colour, used when a line has no level
    // field in its proper place.
    QTest::newRow("markers without a level field") << QStringLiteral("a [I] b [E] c") << QStringLiteral("text");
    QTest::newRow("level field without the time") << QStringLiteral(" [E] [app] x") << QStringLiteral("text");
    QTest::newRow("no marker") << QStringLiteral("[E] at the start has no blank before") << QStringLiteral("text");
}

void LogViewerTest::textViewColours()
{
    QFETCH(QString, text);
    QFETCH(QString, colour);
    LogTextView view;
    // The order is error, info, debug. The three colours differ clearly from each other, so a
    // mix-up between levels cannot pass.
    view.setColors(Qt::red, Qt::blue, Qt::gray);
    view.setLines({text});
    const QMap<QString, QColor> colours{{QStringLiteral("error"), Qt::red},
                                        {QStringLiteral("info"), Qt::blue},
                                        {QStringLiteral("debug"), Qt::gray},
                                        {QStringLiteral("text"), view.palette().color(QPalette::Text)}};
    QCOMPARE(colorOfBlock(view.document()->firstBlock()), colours.value(colour));
}

void LogViewerTest::textViewReplacesOnlyOnChange()
{
    LogTextView view;
    QSignalSpy replaced(&view, &QPlainTextEdit::textChanged);
    // Empty lines at first: nothing to do.
    view.setLines({});
    // An empty view given an empty list already shows the right text, so it must not announce a
    // change.
    QCOMPARE(replaced.size(), 0);
    const QStringList three{line("E", QStringLiteral("1")), QStringLiteral("b"), QStringLiteral("c")};
    view.setLines(three);
    // One replacement may emit textChanged more than once, so the number is remembered and
    // compared later, not assumed to be one.
    const qsizetype once = replaced.size();
    QVERIFY(once > 0);
    view.setLines(three);
    QCOMPARE(replaced.size(), once);
    QCOMPARE(view.toPlainText(), three.join(QLatin1Char('\n')) + QStringLiteral("\n"));

    // New colours repaint in place without replacing the text.
    // The user's selection survives: the text was not replaced.
    view.selectAll();
    view.setColors(Qt::green, Qt::blue, Qt::gray);
    // Sizes are compared and not texts, because selectedText() uses U+2029 where toPlainText() has
    // a line feed. Replacing the text would have dropped the selection.
    QCOMPARE(view.textCursor().selectedText().size(), view.toPlainText().size());
    // The first line is an error line, so it takes the first of the three colours, here checked
    // right after the call.
    QCOMPARE(colorOfBlock(view.document()->firstBlock()), QColor(Qt::green));
}

void LogViewerTest::filterChangeScrollsToTheEnd()
{
    QByteArray many;
    // Even numbers become debug lines and odd ones info lines, 200 of each, so switching debug off
    // still leaves more than the window can hold.
    for (int i = 0; i < 400; ++i)
        many += line(i % 2 ? "I" : "D", QStringLiteral("line %1").arg(i)).toUtf8() + '\n';
    writeCurrent(many);
    LogViewerView view;
    view.resize(600, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QScrollBar *bar = child<LogTextView>(view, "textView")->verticalScrollBar();
    // Without a range the value and the maximum would both be 0, and the comparison after it would
    // hold without any scrolling.
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
    // Moves away from the end, so that being there after the click must come from the filter
    // change.
    bar->setValue(0);
    QTest::mouseClick(child<LevelChip>(view, "debugChip"), Qt::LeftButton);
    QVERIFY(bar->maximum() > 0);
    QCOMPARE(bar->value(), bar->maximum());
}

void LogViewerTest::styleEquality()
{
    QCOMPARE(LogViewerStyle{}, LogViewerStyle::standard());
    LogViewerStyle tinted;
    tinted.tint = QColor(Qt::magenta);
    // A single differing field is enough to make two styles unequal, which matters wherever a new
    // style is compared with the one in use.
    QVERIFY(!(tinted == LogViewerStyle::standard()));
    const QColor red = LogViewerStyle::standard().resolvedErrorColor();
    // Tests for a strong red by range, so the exact default shade can be adjusted without touching
    // this test.
    QVERIFY(red.red() > 200 && red.green() < 100 && red.blue() < 100);
    LogViewerStyle coloured;
    coloured.errorColor = QColor(Qt::darkRed);
    // A colour set in the style takes precedence over the default one.
    QCOMPARE(coloured.resolvedErrorColor(), QColor(Qt::darkRed));
}

void LogViewerTest::styleFromTheSurroundings()
{
    writeCurrent((line("E", QStringLiteral("bad")) + QLatin1Char('\n')).toUtf8());
    QWidget window;
    auto *layout = new QVBoxLayout(&window);
    layout->setContentsMargins(0, 0, 0, 0);
    auto *view = new LogViewerView(std::nullopt, &window);
    layout->addWidget(view);
    window.resize(500, 300);
    window.show();
    QVERIFY(QTest::qWaitForWindowExposed(&window));

    LogViewerStyle style;
    style.background = QColor(10, 20, 30);
    style.errorColor = QColor(255, 128, 0);
    style.colorScheme = LogViewerStyle::ColorScheme::Dark;
    // Set on the parent after the viewer is up. The checks below follow without returning to the
    // event loop, so the viewer has to take the style over at once or when it is grabbed.
    setLogViewerStyle(&window, style);
    QCOMPARE(logViewerStyle(view), style);
    const QImage shot = view->grab().toImage();
    // The sample lies two pixels in from the left in the second row from the bottom of the
    // viewer's own image, so it shows the viewer's background and not its text.
    QCOMPARE(shot.pixelColor(2, shot.height() - 2).rgb(), QColor(10, 20, 30).rgb());
    auto *text = child<LogTextView>(*view, "textView");
    // The orange from the style differs from the default red, so the line must have been coloured
    // with the new style.
    QCOMPARE(colorOfBlock(text->document()->firstBlock()), QColor(255, 128, 0));
    // Dark: light text.
    QVERIFY(view->palette().color(QPalette::WindowText).lightness() > 128);
}

// Supplies main() with an application object and runs the slots. The generated moc code is
// included after the class because the class is declared in a source file, and that code needs its
// full definition.
QTEST_MAIN(LogViewerTest)
#include "tst_uikit_logviewer.moc"
