/*
 * Drives a LogConsoleView through its own widgets, with key presses and mouse clicks, and checks
 * the rows, the footer, the clipboard and the shared logger afterwards. Tests put hand-built
 * entries straight into a new MemoryLogSink, build a view on it and find its controls by object
 * name. Log::shared() is state common to the whole process, so init() saves its sinks and level
 * before a test and cleanup() puts them back. Because a view takes its starting level from that
 * logger, tests that depend on a level set it before building the view. main() starts a private
 * session bus ahead of the QApplication, and the reveal tests depend on that order.
 */
#include "OrvoLog/Log.h"
#include "OrvoLog/MemoryLogSink.h"
#include "OrvoLog/Views/LogConsoleModel.h"
#include "OrvoLog/Views/LogConsoleView.h"
#include "OrvoLog/Views/ElidedLabel.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractItemModelTester>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDesktopServices>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QPushButton>
#include <QScrollBar>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstdio>

namespace {

// The timestamp is fixed so that expected rows can be written out literally. Its single-digit
// parts also exercise zero padding: 9:5:3 and 7 ms must appear as 09:05:03.007.
LogEntry entry(LogLevel level, const QString &category, const QString &message)
{
    return LogEntry{QDateTime(QDate(2024, 3, 2), QTime(9, 5, 3, 7), Qt::LocalTime), level, category, message, {}, 0};
}

// The private bus this test starts for itself, so the reveal never reaches a real desktop.
TestSupport::PrivateSessionBus *privateBus = nullptr;

} // namespace

// Stands in for the desktop's file manager on the private bus.
class FakeFileManager : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One element per ShowItems call, so the size counts calls and at(n) holds the URIs of call n.
    QList<QStringList> shown;

public slots:
    // The slot's name and parameter types become the D-Bus method and its signature, a string
    // array followed by a string. Changing either makes the caller's request miss this object.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown.append(uris);
    }
};

// Receives file URLs in place of the desktop once registered with QDesktopServices::setUrlHandler,
// so a test can tell whether a folder was opened and which one.
class UrlCatcher : public QObject {
    Q_OBJECT

public:
    QList<QUrl> opened;

public slots:
    // QDesktopServices calls this by the name "open" given at registration, so it has to remain a
    // slot taking a single QUrl.
    void open(const QUrl &url) { opened.append(url); }
};

Q_DECLARE_METATYPE(LogLevel)

class LogViewsTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void rowsAndFooter();
    void filterText();
    void levelMenu_data();
    void levelMenu();
    void levelMenuStartsFromTheLogger();
    void categoryMenu();
    void clearKeepsTheCategory();
    void copyAll();
    void copySelectedRows();
    void withoutFile();
    void autoscroll();
    void revealThroughFileManager();
    void revealFallsBackToOpeningTheFolder();

private:
    // Ends the whole run through qFatal when the widget is missing, so callers can use the result
    // without a null check. Tests that expect a widget to be absent must call findChild
    // themselves.
    template <typename T>
    T *child(LogConsoleView &view, const char *name)
    {
        auto *found = view.findChild<T *>(QLatin1String(name));
        if (!found)
            qFatal("no child %s", name);
        return found;
    }
    // Reads the text from the list's model, which makes it independent of scrolling and of whether
    // the view is shown.
    static QStringList rows(LogConsoleView &view);
    // Runs the events that are pending now and does not wait for later ones. Call it after
    // appending to the sink of an existing view, before looking at the rows.
    static void settle() { QCoreApplication::processEvents(); }
    // Picks an item as the user does: with the keyboard on the focused menu.
    static void pick(QComboBox *menu, int index);

    // Created anew for each test and shared with the views built on it, and in levelMenu() with
    // the logger as well.
    std::shared_ptr<MemoryLogSink> m_sink;
    Log::SinkList m_savedSinks;
    LogLevel m_savedLevel = LogLevel::Info;
};

// Returns the display text of column 0 from top to bottom, or an empty list when nothing is shown.
QStringList LogViewsTest::rows(LogConsoleView &view)
{
    auto *list = view.findChild<QListView *>(QStringLiteral("list"));
    QStringList texts;
    for (int row = 0; row < list->model()->rowCount(); ++row)
        texts.append(list->model()->index(row, 0).data().toString());
    return texts;
}

// Home first moves to item 0, so the number of Down presses equals the index whatever was selected
// before: index 3 means Home and three Downs. The items in between become current on the way, so
// the view reacts to those too. A failed check here returns only from this helper, and the calling
// test goes on.
void LogViewsTest::pick(QComboBox *menu, int index)
{
    menu->setFocus();
    QTest::keyClick(menu, Qt::Key_Home);
    for (int i = 0; i < index; ++i)
        QTest::keyClick(menu, Qt::Key_Down);
    QCOMPARE(menu->currentIndex(), index);
}

// Qt Test runs this before each test function, and again for each data row of levelMenu().
void LogViewsTest::init()
{
    m_savedSinks = Log::shared().sinks();
    m_savedLevel = Log::shared().minimumLevel();
    m_sink = MemoryLogSink::create(1000);
}

// Also runs after a test that failed, so a changed level or sink list does not leak into the next
// one.
void LogViewsTest::cleanup()
{
    Log::shared().setSinks(m_savedSinks);
    Log::shared().setMinimumLevel(m_savedLevel);
    m_sink.reset();
}

void LogViewsTest::rowsAndFooter()
{
    m_sink->append(entry(LogLevel::Error, QStringLiteral("app"), QStringLiteral("failed")));
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("ready")));
    m_sink->append(entry(LogLevel::Debug, QStringLiteral("app"), QStringLiteral("detail")));
    // Debug is the widest level, so all three entries pass and the colour of each kind can be
    // checked.
    Log::shared().setMinimumLevel(LogLevel::Debug);
    LogConsoleView view(m_sink, QUrl::fromLocalFile(QStringLiteral("/var/log/Orvo/Logs/Ferrolink.log")));
    QCOMPARE(rows(view), (QStringList{"2024-03-02 09:05:03.007 [E] [app] failed",
                                      "2024-03-02 09:05:03.007 [I] [app] ready",
                                      "2024-03-02 09:05:03.007 [D] [app] detail"}));
    QAbstractItemModel *model = child<QListView>(view, "list")->model();
    // Errors are red and debug lines use the dimmed placeholder colour. Info returns no foreground
    // at all, which leaves the choice to the view's normal text colour.
    QCOMPARE(model->index(0, 0).data(Qt::ForegroundRole).value<QBrush>().color(), QColor(Qt::red));
    QVERIFY(!model->index(1, 0).data(Qt::ForegroundRole).isValid());
    QCOMPARE(model->index(2, 0).data(Qt::ForegroundRole).value<QBrush>().color(),
             QGuiApplication::palette().color(QPalette::PlaceholderText));
    // A font can be monospaced without carrying the fixedPitch flag, so the font that the system
    // actually resolves is accepted as well.
    QVERIFY(model->index(0, 0).data(Qt::FontRole).value<QFont>().fixedPitch()
            || QFontInfo(model->index(0, 0).data(Qt::FontRole).value<QFont>()).fixedPitch());
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("3 of 3 lines"));
    QCOMPARE(child<ElidedLabel>(view, "pathLabel")->text(), QStringLiteral("/var/log/Orvo/Logs/Ferrolink.log"));
    QVERIFY(view.findChild<QPushButton *>(QStringLiteral("revealButton")));

    // New entries show up on the next turn of the event loop.
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit"), QStringLiteral("more")));
    settle();
    QCOMPARE(rows(view).size(), 4);
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("4 of 4 lines"));
}

// The filter ignores case and looks at the category as well as the message. "SFTP" finds "SFTP
// upload done", "using sftp now" and the category "sftpish", but not "other", hence 3 of 4. The
// level is Debug so that it does not hide the third match.
void LogViewsTest::filterText()
{
    Log::shared().setMinimumLevel(LogLevel::Debug);
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit"), QStringLiteral("SFTP upload done")));
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("using sftp now")));
    m_sink->append(entry(LogLevel::Debug, QStringLiteral("sftpish"), QStringLiteral("unrelated")));
    m_sink->append(entry(LogLevel::Error, QStringLiteral("app"), QStringLiteral("other")));
    LogConsoleView view(m_sink, std::nullopt);
    auto *field = child<QLineEdit>(view, "filterField");
    QCOMPARE(field->placeholderText(), QStringLiteral("Filter"));
    QVERIFY(field->minimumWidth() >= 120);
    QTest::keyClicks(field, QStringLiteral("SFTP"));
    QCOMPARE(view.search(), QStringLiteral("SFTP"));
    // There is no settle() before this, so the rows have to follow the typing directly.
    QCOMPARE(rows(view), (QStringList{"2024-03-02 09:05:03.007 [I] [transmit] SFTP upload done",
                                      "2024-03-02 09:05:03.007 [I] [app] using sftp now",
                                      "2024-03-02 09:05:03.007 [D] [sftpish] unrelated"}));
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("3 of 4 lines"));
    field->clear();
    QCOMPARE(rows(view).size(), 4);
}

// The index serves both as menu position and as numeric LogLevel. The shown column lists the
// expected messages in the order they were appended.
void LogViewsTest::levelMenu_data()
{
    QTest::addColumn<int>("index");
    QTest::addColumn<QString>("label");
    QTest::addColumn<QStringList>("shown");
    QTest::newRow("errors only") << 0 << "Errors only" << QStringList{"e"};
    QTest::newRow("normal") << 1 << "Normal (info + errors)" << QStringList{"e", "i"};
    QTest::newRow("verbose") << 2 << "Verbose (all)" << QStringList{"e", "i", "d"};
}

// Picking a level has two effects, both checked here: the view filters what the sink already
// holds, and the shared logger starts to drop or accept new entries accordingly.
void LogViewsTest::levelMenu()
{
    QFETCH(int, index);
    QFETCH(QString, label);
    QFETCH(QStringList, shown);
    // Start from the other end of the menu so that every pick is a change.
    Log::shared().setMinimumLevel(index == 0 ? LogLevel::Debug : LogLevel::Error);
    // Needed for the second half, where entries go through the logger. The three below are
    // appended to the sink directly and so are stored even when the logger's minimum is Error.
    Log::shared().setSinks({m_sink});
    m_sink->append(entry(LogLevel::Error, QStringLiteral("app"), QStringLiteral("e")));
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("i")));
    m_sink->append(entry(LogLevel::Debug, QStringLiteral("app"), QStringLiteral("d")));
    LogConsoleView view(m_sink, std::nullopt);
    auto *menu = child<QComboBox>(view, "levelMenu");
    QCOMPARE(menu->count(), 3);
    QCOMPARE(menu->itemText(index), label);
    pick(menu, index);
    // The cast works only while the menu order matches the enum's values, 0 for errors, 1 for info
    // and 2 for debug.
    const LogLevel level = static_cast<LogLevel>(index);
    QCOMPARE(view.minLevel(), level);
    QStringList messages;
    for (const LogEntry &e : view.filtered())
        messages.append(e.message);
    QCOMPARE(messages, shown);
    QCOMPARE(rows(view).size(), shown.size());

    // The whole application now logs at that level.
    QCOMPARE(Log::shared().minimumLevel(), level);
    Log::shared().info(QStringLiteral("app"), QStringLiteral("after"));
    Log::shared().debug(QStringLiteral("app"), QStringLiteral("after"));
    // Delivers whatever is posted to the sink object, and to that object only, before its entries
    // are counted.
    QCoreApplication::sendPostedEvents(m_sink.get());
    // The three direct entries plus those the logger let through: 3 at Error, 4 at Info, 5 at
    // Debug.
    QCOMPARE(m_sink->entries().size(), 3 + (level >= LogLevel::Info ? 1 : 0) + (level >= LogLevel::Debug ? 1 : 0));
}

void LogViewsTest::levelMenuStartsFromTheLogger()
{
    Log::shared().setMinimumLevel(LogLevel::Debug);
    LogConsoleView view(m_sink, std::nullopt);
    view.show();
    settle();
    QCOMPARE(view.minLevel(), LogLevel::Debug);
    QCOMPARE(child<QComboBox>(view, "levelMenu")->currentText(), QStringLiteral("Verbose (all)"));
    // Filling in the menu and showing the view must not write a different level back to the
    // logger.
    QCOMPARE(Log::shared().minimumLevel(), LogLevel::Debug);
    // Another view made later starts from whatever the logger has then.
    Log::shared().setMinimumLevel(LogLevel::Error);
    LogConsoleView second(m_sink, std::nullopt);
    QCOMPARE(second.minLevel(), LogLevel::Error);
}

void LogViewsTest::categoryMenu()
{
    Log::shared().setMinimumLevel(LogLevel::Info);
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit"), QStringLiteral("t1")));
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("a1")));
    m_sink->append(entry(LogLevel::Debug, QStringLiteral("discovery"), QStringLiteral("hidden by level")));
    m_sink->append(entry(LogLevel::Error, QStringLiteral("transmit"), QStringLiteral("t2")));
    LogConsoleView view(m_sink, std::nullopt);
    // Checks the model's consistency each time it signals a change, for the rest of the test, and
    // reports problems as test failures.
    QAbstractItemModelTester tester(child<QListView>(view, "list")->model(),
                                    QAbstractItemModelTester::FailureReportingMode::QtTest);
    auto *menu = child<QComboBox>(view, "categoryMenu");
    // A category whose only entries the level hides is offered all the same.
    const QStringList offered{"All", "app", "discovery", "transmit"};
    // Entries arrived as transmit, app, discovery, transmit. The list puts "All" first, then each
    // category once in alphabetical order.
    QCOMPARE(view.categories(), offered);
    QStringList items;
    for (int i = 0; i < menu->count(); ++i)
        items.append(menu->itemText(i));
    QCOMPARE(items, offered);
    QCOMPARE(menu->currentText(), QStringLiteral("All"));
    // Four entries are stored, but the Info level hides the one from discovery.
    QCOMPARE(rows(view).size(), 3);

    pick(menu, 3);
    QCOMPARE(view.category(), QStringLiteral("transmit"));
    QCOMPARE(rows(view), (QStringList{"2024-03-02 09:05:03.007 [I] [transmit] t1",
                                      "2024-03-02 09:05:03.007 [E] [transmit] t2"}));
    // The total counts everything in the sink, including lines hidden by level or category.
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("2 of 4 lines"));
    // Exact match only.
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit2"), QStringLiteral("x")));
    settle();
    // "transmit2" would slip through a prefix or substring comparison. The selection must also
    // survive the arrival of a new category.
    QCOMPARE(rows(view).size(), 2);
    QCOMPARE(menu->currentText(), QStringLiteral("transmit"));
}

// Clearing empties the sink and the rows, but leaves the log file and the chosen category alone.
void LogViewsTest::clearKeepsTheCategory()
{
    Log::shared().setMinimumLevel(LogLevel::Info);
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit"), QStringLiteral("t1")));
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("a1")));
    QTemporaryDir dir;
    const QString logFile = dir.filePath(QStringLiteral("orvo.log"));
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("kept\n");
    file.close();
    LogConsoleView view(m_sink, QUrl::fromLocalFile(logFile));
    // The items are "All", "app" and "transmit", so index 2 is transmit.
    pick(child<QComboBox>(view, "categoryMenu"), 2);
    QCOMPARE(view.category(), QStringLiteral("transmit"));

    QTest::mouseClick(child<QPushButton>(view, "clearButton"), Qt::LeftButton);
    QCOMPARE(m_sink->entries().size(), 0);
    QCOMPARE(rows(view), QStringList());
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("0 of 0 lines"));
    QCOMPARE(view.category(), QStringLiteral("transmit"));
    // With no entries left only "All" is offered, although the view still filters on transmit. The
    // chosen category therefore cannot be derived from the offered list.
    QCOMPARE(view.categories(), QStringList{"All"});
    // The file is not touched.
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("kept\n"));

    // Still only that category until the user picks another.
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("a2")));
    settle();
    QCOMPARE(rows(view), QStringList());
    m_sink->append(entry(LogLevel::Info, QStringLiteral("transmit"), QStringLiteral("t2")));
    settle();
    QCOMPARE(rows(view), QStringList{"2024-03-02 09:05:03.007 [I] [transmit] t2"});
    QCOMPARE(child<QComboBox>(view, "categoryMenu")->currentText(), QStringLiteral("transmit"));
}

// Copies the lines that pass the filters, not the whole sink. Rows are joined by a newline with
// none at the end, and a line break inside a message is kept.
void LogViewsTest::copyAll()
{
    Log::shared().setMinimumLevel(LogLevel::Info);
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("one\nmore")));
    m_sink->append(entry(LogLevel::Debug, QStringLiteral("app"), QStringLiteral("hidden")));
    m_sink->append(entry(LogLevel::Error, QStringLiteral("app"), QStringLiteral("two")));
    LogConsoleView view(m_sink, std::nullopt);
    QClipboard *clipboard = QGuiApplication::clipboard();
    // Known content beforehand, so that the click has to replace something.
    clipboard->setText(QStringLiteral("before"));
    QTest::mouseClick(child<QPushButton>(view, "copyAllButton"), Qt::LeftButton);
    QCOMPARE(clipboard->text(), QStringLiteral("2024-03-02 09:05:03.007 [I] [app] one\nmore\n"
                                               "2024-03-02 09:05:03.007 [E] [app] two"));

    // Nothing shown: the empty text replaces what was there.
    QTest::keyClicks(child<QLineEdit>(view, "filterField"), QStringLiteral("no such text"));
    QTest::mouseClick(child<QPushButton>(view, "copyAllButton"), Qt::LeftButton);
    QCOMPARE(clipboard->text(), QString());
}

// Copies just the selected rows, and in list order.
void LogViewsTest::copySelectedRows()
{
    Log::shared().setMinimumLevel(LogLevel::Info);
    for (const char *m : {"a", "b", "c"})
        m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QString::fromLatin1(m)));
    LogConsoleView view(m_sink, std::nullopt);
    view.show();
    // The copy shortcut depends on keyboard focus, which needs a window that is really on screen.
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *list = child<QListView>(view, "list");
    // Row 2 is selected before row 0 on purpose: the result must still be a, then c, without the b
    // between them.
    list->selectionModel()->select(list->model()->index(2, 0), QItemSelectionModel::Select);
    list->selectionModel()->select(list->model()->index(0, 0), QItemSelectionModel::Select);
    list->setFocus();
    QTest::keySequence(list, QKeySequence::Copy);
    QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("2024-03-02 09:05:03.007 [I] [app] a\n"
                                                                  "2024-03-02 09:05:03.007 [I] [app] c"));
}

// Without a file URL the view leaves out the path label and the reveal button altogether.
void LogViewsTest::withoutFile()
{
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("x")));
    LogConsoleView view(m_sink, std::nullopt);
    // Uses findChild directly, because child() would abort on the missing widget that is expected
    // here.
    QVERIFY(!view.findChild<QPushButton *>(QStringLiteral("revealButton")));
    QVERIFY(!view.findChild<ElidedLabel *>(QStringLiteral("pathLabel")));
    // This test sets no level, so it relies on the logger's initial level letting Info through.
    QCOMPARE(child<QLabel>(view, "countsLabel")->text(), QStringLiteral("1 of 1 lines"));
    QCOMPARE(child<QPushButton>(view, "copyAllButton")->text(), QStringLiteral("Copy All"));
    QCOMPARE(child<QPushButton>(view, "clearButton")->text(), QStringLiteral("Clear"));
    QCOMPARE(child<QCheckBox>(view, "autoscrollBox")->text(), QStringLiteral("Auto-scroll"));
}

void LogViewsTest::autoscroll()
{
    Log::shared().setMinimumLevel(LogLevel::Info);
    // Far more lines than fit into a height of 300, so the scroll bar has a range to move in.
    for (int i = 0; i < 200; ++i)
        m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("line %1").arg(i)));
    LogConsoleView view(m_sink, std::nullopt);
    view.resize(700, 300);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *list = child<QListView>(view, "list");
    QScrollBar *bar = list->verticalScrollBar();
    // Shown with auto-scroll on: the newest line is in sight at once.
    QVERIFY(bar->maximum() > 0);
    // Retries for a while, since layout and scrolling may need further turns of the event loop
    // after the window appears.
    QTRY_COMPARE(bar->value(), bar->maximum());

    // Off: new lines leave the list where the user put it.
    auto *box = child<QCheckBox>(view, "autoscrollBox");
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(!view.autoscroll());
    bar->setValue(0);
    for (int i = 0; i < 20; ++i)
        m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("more %1").arg(i)));
    settle();
    // The 20 new rows did arrive, 200 + 20, so the unmoved scroll bar below is not just a sign of
    // missing updates.
    QCOMPARE(rows(view).size(), 220);
    QCOMPARE(bar->value(), 0);

    // On again: nothing moves until the count changes.
    QTest::mouseClick(box, Qt::LeftButton);
    QVERIFY(view.autoscroll());
    settle();
    QCOMPARE(bar->value(), 0);
    m_sink->append(entry(LogLevel::Info, QStringLiteral("app"), QStringLiteral("newest")));
    settle();
    QCOMPARE(bar->value(), bar->maximum());
    const QModelIndex last = list->model()->index(list->model()->rowCount() - 1, 0);
    // Confirms by geometry what the scroll bar says: part of the last row lies inside the visible
    // area.
    QVERIFY(list->viewport()->rect().intersects(list->visualRect(last)));
}

// With a file manager on the bus, the reveal button asks it to select the file, or the file's
// folder once the file is gone. Both halves share one FakeFileManager, so its call count goes from
// 1 to 2.
void LogViewsTest::revealThroughFileManager()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    // These conditions come before any registration, because the name claimed below is the one a
    // real desktop's file manager uses.
    FERRO_REQUIRE(privateBus && privateBus->isRunning(), privateBus ? privateBus->failure() : QStringLiteral("no private bus"));
    FERRO_REQUIRE(bus.isConnected(), bus.lastError().message());
    FakeFileManager fileManager;
    // The object is exported before the name is taken, so whoever finds the name also finds
    // ShowItems behind it.
    QVERIFY(bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), &fileManager,
                               QDBusConnection::ExportAllSlots));
    QVERIFY(bus.registerService(QStringLiteral("org.freedesktop.FileManager1")));
    UrlCatcher catcher;
    // Catches the fallback route. It has to stay empty, which shows that the folder was not opened
    // in addition to the D-Bus call.
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");

    QTemporaryDir dir;
    const QString logFile = dir.filePath(QStringLiteral("Logs/Ferrolink.log"));
    // The log gets a subfolder of its own, so the second half can tell that folder's URI from the
    // temporary directory's.
    QVERIFY(QDir().mkpath(dir.filePath(QStringLiteral("Logs"))));
    QFile file(logFile);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    {
        // The file exists: it is shown selected.
        LogConsoleView view(m_sink, QUrl::fromLocalFile(logFile));
        QTest::mouseClick(child<QPushButton>(view, "revealButton"), Qt::LeftButton);
        // The call travels over the bus and reaches the slot through this process's event loop,
        // which the retrying compare keeps running.
        QTRY_COMPARE(fileManager.shown.size(), 1);
        QCOMPARE(fileManager.shown.at(0), QStringList{QUrl::fromLocalFile(logFile).toString()});
    }
    QVERIFY(QFile::remove(logFile));
    {
        // Gone: its folder is shown selected instead.
        LogConsoleView view(m_sink, QUrl::fromLocalFile(logFile));
        QTest::mouseClick(child<QPushButton>(view, "revealButton"), Qt::LeftButton);
        QTRY_COMPARE(fileManager.shown.size(), 2);
        QCOMPARE(fileManager.shown.at(1), QStringList{QUrl::fromLocalFile(dir.filePath(QStringLiteral("Logs"))).toString()});
    }
    QVERIFY(catcher.opened.isEmpty());
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
    // Gives the name up again, since revealFallsBackToOpeningTheFolder() runs next and needs
    // nobody to answer to it.
    bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
    bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
}

// The log file is never created, only its folder exists, and the URL handed to the desktop is that
// of the folder.
void LogViewsTest::revealFallsBackToOpeningTheFolder()
{
    // No file manager answers on the bus (or there is no bus): the folder is opened.
    UrlCatcher catcher;
    QDesktopServices::setUrlHandler(QStringLiteral("file"), &catcher, "open");
    QTemporaryDir dir;
    const QString logFile = dir.filePath(QStringLiteral("Ferrolink.log"));
    LogConsoleView view(m_sink, QUrl::fromLocalFile(logFile));
    QTest::mouseClick(child<QPushButton>(view, "revealButton"), Qt::LeftButton);
    // The view may learn only after some event processing that no file manager answers, so the
    // result is awaited.
    QTRY_COMPARE(catcher.opened.size(), 1);
    QCOMPARE(catcher.opened.at(0), QUrl::fromLocalFile(dir.path()));
    QDesktopServices::unsetUrlHandler(QStringLiteral("file"));
}

// Written out by hand because the bus has to exist before QApplication. Being declared first, it
// is also destroyed last, after the application object.
int main(int argc, char *argv[])
{
    // Before the application object: the platform may reach for the session bus at start.
    TestSupport::PrivateSessionBus bus;
    // Lets revealThroughFileManager() check the bus. The pointer refers to a local of main() and
    // stays valid for the whole of qExec().
    privateBus = &bus;
    QApplication app(argc, argv);
    LogViewsTest test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_logviews.moc"
