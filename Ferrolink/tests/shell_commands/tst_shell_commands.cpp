// Menu commands, the application notifications, the tray icon's menu and the application
// object's start-up, offscreen.

#include "../shell_support/ShellTestEnv.h"

#include "Ferrolink/Shell/AppDelegate.h"
#include "Ferrolink/Shell/AppLog.h"
#include "Ferrolink/Shell/AppMenus.h"
#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/DockMenu.h"
#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/InstanceHandoff.h"
#include "Ferrolink/Shell/MainWindow.h"
#include "Ferrolink/Shell/NearcastService.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDBusConnection>
#include <QDBusError>
#include <QDialog>
#include <QMessageBox>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLabel>
#include <QLocalSocket>
#include <QAccessible>
#include <QMenu>
#include <QMenuBar>
#include <QPointer>
#include <QScopeGuard>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

#include <atomic>
#include <thread>

namespace {

// Points at the bus on main's stack and stays null until main has made it. The file manager test
// checks it before use.
TestSupport::PrivateSessionBus *privateBus = nullptr;

// Stands in for the desktop's file manager on the test's bus.
class FileManagerStandIn : public QObject {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.freedesktop.FileManager1")

public:
    // One element for each ShowItems call, holding the URIs of that call, so the size counts calls
    // and not files.
    QList<QStringList> shown;

    // The object is registered before the name, so a caller that sees the name on the bus also
    // finds the object behind it. If the object cannot be registered the name is not asked for,
    // and the result is false when either step fails.
    bool publish()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        return bus.registerObject(QStringLiteral("/org/freedesktop/FileManager1"), this, QDBusConnection::ExportAllSlots)
            && bus.registerService(QStringLiteral("org.freedesktop.FileManager1"));
    }
    void withdraw()
    {
        QDBusConnection bus = QDBusConnection::sessionBus();
        bus.unregisterService(QStringLiteral("org.freedesktop.FileManager1"));
        bus.unregisterObject(QStringLiteral("/org/freedesktop/FileManager1"));
    }

public slots:
    // The slot's name and parameter types are the D-Bus interface: ExportAllSlots publishes it as
    // ShowItems taking an array of strings and a string. Renaming it or changing a type would stop
    // callers from reaching it.
    void ShowItems(const QStringList &uris, const QString &startupId)
    {
        Q_UNUSED(startupId)
        shown.append(uris);
    }
};

// Fields that are not parameters keep the defaults of TransferSite. An empty user can be passed to
// get a site without one.
TransferSite makeSite(const QString &name, const QString &host, const QString &user = QStringLiteral("ana"))
{
    TransferSite site;
    site.name = name;
    site.host = host;
    site.username = user;
    return site;
}

// Searches all descendants of root by object name, not by the visible text, and gives null when no
// action has that name.
QAction *action(const QWidget *root, const QString &name)
{
    return root->findChild<QAction *>(name);
}

// Every signal of the notifications, in the order they came.
struct Recorder {
    QStringList events;
    // The lambdas capture this and the connections have no context object that would end them. The
    // recorder therefore has to stay where it was made for as long as the notifications may send
    // signals; a copy would not receive any events.
    explicit Recorder(AppNotifications &n)
    {
        QObject::connect(&n, &AppNotifications::newSiteRequested, [this] { events << QStringLiteral("newSite"); });
        QObject::connect(&n, &AppNotifications::importSitesRequested, [this] { events << QStringLiteral("import"); });
        QObject::connect(&n, &AppNotifications::exportSitesRequested, [this] { events << QStringLiteral("export"); });
        QObject::connect(&n, &AppNotifications::activationRequested, [this] { events << QStringLiteral("activate"); });
        QObject::connect(&n, &AppNotifications::openSiteRequested,
                         [this](const QUuid &id) { events << QStringLiteral("openSite ") + id.toString(QUuid::WithoutBraces); });
        QObject::connect(&n, &AppNotifications::openFilesRequested, [this](const QList<OpenedDocument> &documents) {
            QStringList paths;
            for (const OpenedDocument &document : documents)
                paths << document.path;
            // One signal makes one event, with its paths joined by spaces. Two documents delivered
            // together read "openFiles /a /b", while two separate deliveries give two events, so
            // the tests can tell them apart.
            events << QStringLiteral("openFiles ") + paths.join(u' ');
        });
    }
};

// What a user is told of each entry: its accessible name (the shown text, mnemonics taken out).
QStringList titles(QMenu *menu)
{
    QStringList list;
    // Without an accessible interface the loop does not run and the list is empty, the same result
    // as for an empty menu. A disabled entry gets a suffix, which is why the header of the tray
    // menu reads "Sites (disabled)" in the tests.
    QAccessibleInterface *face = QAccessible::queryAccessibleInterface(menu);
    for (int i = 0; face && i < face->childCount(); ++i) {
        QAccessibleInterface *entry = face->child(i);
        list << entry->text(QAccessible::Name) + (entry->state().disabled ? QStringLiteral(" (disabled)") : QString());
    }
    return list;
}

} // namespace

// Qt Test runs the slots in the order they are declared, all in one process, and a slot with a
// _data twin once for each row. The slots build their own windows, stores and notifications, so
// what they share is process-wide: the environment set up in main, the log, the session bus and
// the clipboard.
class TestShellCommands : public QObject {
    Q_OBJECT
private slots:
    void menuEntries_data()
    {
        // Titles are compared exactly, so the ellipsis has to be the single character U+2026 and
        // not three dots. An empty key sequence states that the entry must have no shortcut.
        QTest::addColumn<QString>("title");
        QTest::addColumn<QString>("menu");
        QTest::addColumn<QKeySequence>("shortcut");
        QTest::newRow("new") << QStringLiteral("New Site") << QStringLiteral("fileMenu") << QKeySequence(QStringLiteral("Ctrl+N"));
        QTest::newRow("import") << QStringLiteral("Import Sites\u2026") << QStringLiteral("fileMenu") << QKeySequence();
        QTest::newRow("export") << QStringLiteral("Export All Sites\u2026") << QStringLiteral("fileMenu") << QKeySequence();
        QTest::newRow("reveal") << QStringLiteral("Reveal Log in File Manager") << QStringLiteral("helpMenu") << QKeySequence();
        QTest::newRow("login") << QStringLiteral("Launch at Login (Test)\u2026") << QStringLiteral("helpMenu") << QKeySequence();
    }
    void menuEntries()
    {
        QFETCH(QString, title);
        QFETCH(QString, menu);
        QFETCH(QKeySequence, shortcut);
        // The search goes on after a match and covers all menus. A missing title ends with 0 and
        // one that appears twice with 2, and both fail the check for exactly 1.
        int found = 0;
        for (const AppMenus::Menu &m : AppMenus::menus()) {
            for (const AppMenus::Entry &e : m.entries) {
                if (e.title != title)
                    continue;
                ++found;
                QCOMPARE(m.objectName, menu);
                QCOMPARE(e.shortcut, shortcut);
            }
        }
        QCOMPARE(found, 1);
    }

    void menuBarRunsTheCommands()
    {
        QList<AppMenus::Command> ran;
        // The window only reports commands through this callback. Nothing is carried out here, so
        // triggering the import or the export opens no dialog.
        MainWindow window([&ran](AppMenus::Command c) { ran << c; });
        QCOMPARE(window.size(), QSize(1000, 640));
        QCOMPARE(window.windowTitle(), QStringLiteral("Ferrolink"));
        const QMenu *file = window.menuBar()->findChild<QMenu *>(QStringLiteral("fileMenu"));
        QVERIFY(file);
        QCOMPARE(file->actions().first()->text(), QStringLiteral("New Site"));
        // The order of these names is the order expected in ran below; the two lists have to be
        // changed together.
        for (const char *name : {"newSite", "importSites", "exportAllSites", "revealLog", "openLoginItemWindow"})
            action(&window, QString::fromLatin1(name))->trigger();
        QCOMPARE(ran, (QList<AppMenus::Command>{AppMenus::Command::newSite, AppMenus::Command::importSites,
                                                AppMenus::Command::exportAllSites,
                                                AppMenus::Command::revealLogInFileManager,
                                                AppMenus::Command::openLoginItemWindow}));

        // Ctrl+N from the keyboard, with the window shown; each showing is told.
        QSignalSpy shown(&window, &MainWindow::shown);
        window.show();
        QVERIFY(QTest::qWaitForWindowExposed(&window));
        // Drops the five commands triggered above, so that the list afterwards shows only what the
        // key press caused.
        ran.clear();
        QTest::keyClick(&window, Qt::Key_N, Qt::ControlModifier);
        QCOMPARE(ran, QList<AppMenus::Command>{AppMenus::Command::newSite});
        // The spy was made before the first show, so the first showing and this second one add up
        // to 2.
        window.hide();
        window.show();
        QCOMPARE(shown.count(), 2);

        auto *content = new QWidget;
        window.setContentView(content);
        QCOMPARE(window.contentView(), content);
    }

    // A sheet of the window is modal to it; every menu entry's shortcut still reaches its
    // command, from the sheet and from a dialog over the sheet, and only once each.
    void menuShortcutsWorkWhileASheetIsOpen_data()
    {
        QTest::addColumn<bool>("boxOverSheet");
        QTest::newRow("sheet") << false;
        QTest::newRow("dialog over a sheet") << true;
    }
    void menuShortcutsWorkWhileASheetIsOpen()
    {
        QFETCH(bool, boxOverSheet);
        QList<AppMenus::Command> ran;
        MainWindow window([&ran](AppMenus::Command c) { ran << c; });
        auto *content = new QWidget;
        window.setContentView(content);
        window.show();
        QVERIFY(QTest::qWaitForWindowActive(&window));
        // The sheet's parent is the content view and not the window itself. Window modality
        // follows the chain of parents, so the sheet still blocks the main window.
        auto *sheet = new QDialog(content);
        sheet->setWindowModality(Qt::WindowModal);
        // Hiding is not closing, so the sheet survives the hide and show of the second round in
        // spite of this attribute.
        sheet->setAttribute(Qt::WA_DeleteOnClose);
        sheet->open();
        QWidget *front = sheet;
        if (boxOverSheet) {
            auto *box = new QMessageBox(QMessageBox::Warning, QStringLiteral("Box"), QStringLiteral("Text"),
                                        QMessageBox::Ok, sheet);
            box->setWindowModality(Qt::WindowModal);
            box->open();
            front = box;
        }
        // Qt matches shortcuts against the active window, so the keys may be sent only once the
        // sheet or the box on top of it is active.
        QApplication::setActiveWindow(front);
        QVERIFY(QTest::qWaitForWindowActive(front));

        // The entries with a shortcut on this platform (Quit has none under the offscreen one).
        QList<std::pair<QKeySequence, AppMenus::Command>> expected;
        // The expected pairs come from the menu table itself, so an entry that gains a shortcut is
        // covered without a change here.
        for (const AppMenus::Menu &menu : AppMenus::menus()) {
            for (const AppMenus::Entry &entry : menu.entries) {
                const QKeySequence keys(entry.shortcut);
                if (!keys.isEmpty())
                    expected.append({keys, entry.command});
            }
        }
        // With no pairs the loop below would check nothing and still pass.
        QVERIFY(!expected.isEmpty());
        // The plain sheet gets two rounds, the second after it was hidden and shown again; the
        // case with a box gets one.
        for (int round = 0; round < (boxOverSheet ? 1 : 2); ++round) {
            if (round == 1) {
                // Shown again, the sheet does not run a command twice.
                sheet->hide();
                sheet->show();
                QApplication::setActiveWindow(front);
                QVERIFY(QTest::qWaitForWindowActive(front));
            }
            for (const auto &[keys, command] : expected) {
                // Cleared for each shortcut, so the list must hold exactly one command. A command
                // run twice gives two elements. Two enabled actions that claim the same keys in
                // the same place give none, since Qt then reports an ambiguity and triggers
                // neither.
                ran.clear();
                QTest::keySequence(front, keys);
                QCOMPARE(ran, QList<AppMenus::Command>{command});
            }
        }
    }

    void documentsWaitForTheMainWindow()
    {
        // No window exists in this test. Whether documents are held or delivered depends only on
        // setMainWindowReady having been called.
        AppNotifications notifications;
        Recorder recorder(notifications);
        notifications.postOpenFile(OpenedDocument{QStringLiteral("/docs/a.orvosites")});
        notifications.postOpenFile(OpenedDocument{QStringLiteral("/docs/b.orvosites")});
        // Opened together, delivered together.
        notifications.postOpenFiles({OpenedDocument{QStringLiteral("/docs/c.orvosites")},
                                     OpenedDocument{QStringLiteral("/docs/d.orvosites")}});
        QVERIFY(recorder.events.isEmpty());
        // Documents are counted here, not posts: 1 + 1 + 2 makes 4.
        QCOMPARE(notifications.pendingFiles().size(), 4);

        // Releases what was held, in the order it was posted and with each post kept as its own
        // batch. The three earlier posts and the one made after this call give four pairs of
        // events, and in each pair the activation comes before the documents.
        notifications.setMainWindowReady();
        notifications.postOpenFile(OpenedDocument{QStringLiteral("/docs/e.orvosites")});
        QCOMPARE(recorder.events,
                 (QStringList{QStringLiteral("activate"), QStringLiteral("openFiles /docs/a.orvosites"),
                              QStringLiteral("activate"), QStringLiteral("openFiles /docs/b.orvosites"),
                              QStringLiteral("activate"), QStringLiteral("openFiles /docs/c.orvosites /docs/d.orvosites"),
                              QStringLiteral("activate"), QStringLiteral("openFiles /docs/e.orvosites")}));
        QVERIFY(notifications.pendingFiles().isEmpty());

        recorder.events.clear();
        const QUuid id = QUuid::createUuid();
        // Of these four posts only the one that opens a site also asks for activation, so four
        // posts make five events.
        notifications.postNewSite();
        notifications.postImportSites();
        notifications.postExportSites();
        notifications.postOpenSite(id);
        QCOMPARE(recorder.events, (QStringList{QStringLiteral("newSite"), QStringLiteral("import"), QStringLiteral("export"),
                                               QStringLiteral("activate"),
                                               QStringLiteral("openSite ") + id.toString(QUuid::WithoutBraces)}));
    }

    void documentArguments_data()
    {
        QTest::addColumn<QStringList>("arguments");
        QTest::addColumn<QStringList>("documents");
        QTest::newRow("none") << QStringList{} << QStringList{};
        // Relative names are resolved against the working directory passed in, here /work/here,
        // and ".." is folded away: /data/../docs/Lab.orvosites becomes /docs/Lab.orvosites. A
        // space in a name does not split it.
        QTest::newRow("relative and absolute")
            << QStringList{QStringLiteral("Two Sites.orvosites"), QStringLiteral("/data/../docs/Lab.orvosites")}
            << QStringList{QStringLiteral("/work/here/Two Sites.orvosites"), QStringLiteral("/docs/Lab.orvosites")};
        // Both "--verbose" and "-x" are dropped, while the name after them is kept.
        QTest::newRow("options are not documents")
            << QStringList{QStringLiteral("--verbose"), QStringLiteral("-x"), QStringLiteral("a.orvosites")}
            << QStringList{QStringLiteral("/work/here/a.orvosites")};
        // The "--" itself is not a document. It only ends the options, so the name with a leading
        // dash after it is resolved like any other relative path.
        QTest::newRow("after --, everything is") << QStringList{QStringLiteral("--"), QStringLiteral("-odd.orvosites")}
                                                 << QStringList{QStringLiteral("/work/here/-odd.orvosites")};
        // A file URL becomes a local path with its percent escapes decoded, so %20 turns into a
        // space. The https URL is dropped and not taken for a relative path.
        QTest::newRow("file URLs, no others")
            << QStringList{QStringLiteral("file:///docs/My%20Sites.orvosites"), QStringLiteral("https://example.com/a.orvosites")}
            << QStringList{QStringLiteral("/docs/My Sites.orvosites")};
    }
    void documentArguments()
    {
        QFETCH(QStringList, arguments);
        QFETCH(QStringList, documents);
        // The list starts with the program's name, as the arguments of a process do. It must not
        // turn up among the documents, which the row without arguments shows by expecting an empty
        // list.
        QCOMPARE(InstanceHandoff::documentsIn(QStringList{QStringLiteral("ferrolink")} + arguments, QStringLiteral("/work/here")),
                 documents);
    }

    void dockMenuEntries()
    {
        // No site: no entries of the application's own, not even the header.
        QVERIFY(DockMenu::entries({}).isEmpty());

        // The three sites cover the ways a title is made: a name with spaces around it is trimmed
        // to "Lab", a site without a name is titled by its host, and a plain name is used as it
        // is.
        TransferSite lab = makeSite(QStringLiteral("  Lab  "), QStringLiteral("lab.example"));
        TransferSite unnamed = makeSite(QString(), QStringLiteral("files.example"), QString());
        TransferSite studio = makeSite(QStringLiteral("Studio"), QStringLiteral("studio.example"));
        studio.port = 2222;
        const QList<DockMenu::Entry> three = DockMenu::entries({lab, unnamed, studio});
        // Three sites give four entries because the header takes index 0. Site n, counted from 1,
        // is therefore at index n.
        QCOMPARE(three.size(), 4);
        QCOMPARE(three.at(1).title, QStringLiteral("Lab"));
        QCOMPARE(three.at(2).title, QStringLiteral("files.example"));
        QCOMPARE(three.at(3).title, QStringLiteral("Studio"));
        // The port 2222 set above appears after the host, joined to the user and followed by the
        // protocol.
        QCOMPARE(three.at(3).toolTip, QStringLiteral("ana@studio.example:2222 \u00b7 SFTP"));
        QCOMPARE(three.at(2).toolTip, unnamed.summary());
        QCOMPARE(three.at(2).siteID, std::optional<QUuid>(unnamed.id));
        QVERIFY(three.at(1).enabled);
    }

    void trayShowsNamesAsTheyStand_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shown");
        // In the text of a QAction an ampersand marks a mnemonic unless it is doubled. Set
        // unchanged, "R&D box" would read "RD box" and "a&&b" would read "a&b", so the name has to
        // be escaped on its way into the menu.
        QTest::newRow("ampersand") << QStringLiteral("R&D box") << QStringLiteral("R&D box");
        QTest::newRow("two ampersands") << QStringLiteral("a&&b") << QStringLiteral("a&&b");
        QTest::newRow("trailing ampersand") << QStringLiteral("Lab &") << QStringLiteral("Lab &");
        QTest::newRow("markup") << QStringLiteral("<b>x</b>") << QStringLiteral("<b>x</b>");
        // One line per entry: the break reads as a space.
        QTest::newRow("line feed") << QStringLiteral("top\nbottom") << QStringLiteral("top bottom");
    }
    void trayShowsNamesAsTheyStand()
    {
        QFETCH(QString, name);
        QFETCH(QString, shown);
        const TransferSite site = makeSite(name, QStringLiteral("r.example"));
        QMenu menu;
        QList<QUuid> opened;
        // The callback gets the id of the chosen site, which is how a name altered for display,
        // such as the one with a line feed, still leads to the right site.
        DockMenu::fill(&menu, DockMenu::entries({site}), [&opened](const QUuid &id) { opened << id; });
        QCOMPARE(titles(&menu), (QStringList{QStringLiteral("Sites (disabled)"), shown}));
        // No mnemonic: the entry's letters are not taken as a shortcut.
        QCOMPARE(QKeySequence::mnemonic(menu.actions().at(1)->text()), QKeySequence());
        menu.actions().at(1)->trigger();
        QCOMPARE(opened, QList<QUuid>{site.id});
    }

    void sameNamesOpenTheirOwnSite()
    {
        const TransferSite a = makeSite(QStringLiteral("Studio"), QStringLiteral("a.example"));
        const TransferSite b = makeSite(QStringLiteral("Studio"), QStringLiteral("b.example"));
        QMenu menu;
        QList<QUuid> opened;
        DockMenu::fill(&menu, DockMenu::entries({a, b}), [&opened](const QUuid &id) { opened << id; });
        QCOMPARE(titles(&menu), (QStringList{QStringLiteral("Sites (disabled)"), QStringLiteral("Studio"),
                                             QStringLiteral("Studio")}));
        // With equal titles the tooltip is what tells the two entries apart for a user, here by
        // the host in the summary.
        QCOMPARE(menu.actions().at(1)->toolTip(), a.summary());
        // Chosen in reverse order, so the result must be b and then a. A callback that looked
        // sites up by title would give the same id twice.
        menu.actions().at(2)->trigger();
        menu.actions().at(1)->trigger();
        menu.actions().at(0)->trigger(); // the header does nothing
        QCOMPARE(opened, (QList<QUuid>{b.id, a.id}));
    }

    void trayMenuFollowsTheSiteFile()
    {
        QTemporaryDir base;
        // This store plays the part of the application's writer. The delegate is given only the
        // path of the file, so a change can reach the menu only through what is saved on disk.
        SiteStore appStore(base.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
        AppNotifications notifications;
        Recorder recorder(notifications);
        AppDelegate delegate(notifications, appStore.storeURL());
        QMenu *menu = delegate.dockMenu();
        QCOMPARE(titles(menu), QStringList());

        // Read again each time the menu opens: a site saved meanwhile, then renamed.
        TransferSite site = makeSite(QStringLiteral("Studio"), QStringLiteral("studio.example"));
        QVERIFY(appStore.add(site));
        // No menu is really opened; sending the signal by hand stands for that. The menu must be
        // rebuilt before the signal returns, since the titles are compared straight away without
        // waiting.
        emit menu->aboutToShow();
        QCOMPARE(titles(menu), (QStringList{QStringLiteral("Sites (disabled)"), QStringLiteral("Studio")}));
        site.name = QStringLiteral("Studio Renamed");
        // The id is unchanged, so the saved site is replaced. The menu must still have one site
        // entry and not list the old name as well.
        QVERIFY(appStore.upsert(site));
        emit menu->aboutToShow();
        QCOMPARE(titles(menu), (QStringList{QStringLiteral("Sites (disabled)"), QStringLiteral("Studio Renamed")}));

        // Choosing it brings the window forward, then asks for the site.
        menu->actions().at(1)->trigger();
        QCOMPARE(recorder.events, (QStringList{QStringLiteral("activate"),
                                               QStringLiteral("openSite ") + site.id.toString(QUuid::WithoutBraces)}));

        // Tray hosts that never say the menu opens: the file itself is followed.
        delegate.setFollowsSiteFile(true);
        // From here on aboutToShow is not sent. News of a changed file arrives through the event
        // loop, so the checks have to poll instead of comparing once.
        QVERIFY(appStore.add(makeSite(QStringLiteral("Lab"), QStringLiteral("lab.example"))));
        QTRY_COMPARE(titles(menu), (QStringList{QStringLiteral("Sites (disabled)"), QStringLiteral("Studio Renamed"),
                                                QStringLiteral("Lab")}));
        // Still followed after the file was replaced by the save.
        QVERIFY(appStore.remove(site));
        QTRY_COMPARE(titles(menu), (QStringList{QStringLiteral("Sites (disabled)"), QStringLiteral("Lab")}));

        // An unreadable file: no entries, and the tray's store never writes.
        QFile file(appStore.storeURL());
        // Writes over the file in place, past the store, to leave content that is not JSON.
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write("not json");
        file.close();
        QTRY_COMPARE(titles(menu), QStringList());
        // Rebuilds once more while the file cannot be parsed, then reads the bytes back. Saving an
        // empty list over it here would destroy the user's sites.
        delegate.rebuildDockMenu();
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), QByteArray("not json"));
        // Nothing may have been put beside the file either, such as a copy set aside or a
        // temporary file.
        QCOMPARE(QDir(QFileInfo(file).absolutePath()).entryList(QDir::Files), QStringList{QStringLiteral("Sites.json")});
    }

    void trayNamesTheFirstSitesAndCountsTheRest_data()
    {
        QTest::addColumn<int>("sites");
        QTest::addColumn<QString>("last");
        // The three rows stand on either side of the limit of 25: exactly 25 sites need no
        // counting entry, 26 leave one over and take the singular, and 3000 leave 3000 - 25 = 2975
        // and take the plural.
        QTest::newRow("all named") << int(DockMenu::maximumSites) << QStringLiteral("Site 25");
        QTest::newRow("one more") << int(DockMenu::maximumSites + 1) << QStringLiteral("1 More Site\u2026");
        QTest::newRow("thousands") << 3000 << QStringLiteral("2975 More Sites\u2026");
    }
    void trayNamesTheFirstSitesAndCountsTheRest()
    {
        // A menu of thousands of entries is of no use and takes seconds to build: the first sites
        // are named in file order, the others counted in an entry that brings the window forward.
        QFETCH(int, sites);
        QFETCH(QString, last);
        QTemporaryDir base;
        SiteStore appStore(base.path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
        QList<TransferSite> list;
        for (int i = 1; i <= sites; ++i)
            list << makeSite(QStringLiteral("Site %1").arg(i), QStringLiteral("h%1.example").arg(i));
        // The whole list goes in with one call and not with one add for each of up to 3000 sites.
        QVERIFY(appStore.importSites(list).saved);
        AppNotifications notifications;
        Recorder recorder(notifications);
        AppDelegate delegate(notifications, appStore.storeURL());
        QMenu *menu = delegate.dockMenu();
        emit menu->aboutToShow();
        const QStringList shown = titles(menu);
        // Header, named sites, and the counting entry if there is one: 25 sites give 1 + 25 + 0 =
        // 26 entries, while 26 and 3000 sites both give 1 + 25 + 1 = 27.
        QCOMPARE(shown.size(), 1 + std::min(sites, int(DockMenu::maximumSites)) + (sites > DockMenu::maximumSites ? 1 : 0));
        QCOMPARE(shown.at(1), QStringLiteral("Site 1"));
        QCOMPARE(shown.at(25), QStringLiteral("Site 25"));
        QCOMPARE(shown.last(), last);
        menu->actions().last()->trigger();
        // Choosing a site sends the activation first and the request for the site last, so the
        // last event tells the two cases apart. The index is 24 because the list counts from zero
        // while the names start at "Site 1".
        const QString expected = sites > DockMenu::maximumSites
            ? QStringLiteral("activate")
            : QStringLiteral("openSite ") + list.at(24).id.toString(QUuid::WithoutBraces);
        QCOMPARE(recorder.events.last(), expected);
    }

    // The whole start-up in this process: order, windows, documents given and handed over.
    void startUp()
    {
        const QString given = ShellTestEnv::path(QStringLiteral("home/Given.orvosites"));
        FerrolinkApp::setUpIdentity();
        InstanceHandoff::Claim claim = InstanceHandoff::claim({given});
        QVERIFY(claim.handoff);
        QVERIFY(claim.handoff->isListening());
        // The claim's hand-off moves into the application, so claim.handoff must not be used after
        // this. It was checked above while it was still there.
        FerrolinkApp app(std::move(claim.handoff));

        QVERIFY(app.mainWindow().isVisible());
        // A tray icon only where the desktop has a tray; its menu exists either way.
        QCOMPARE(app.delegate().trayIcon() != nullptr, QSystemTrayIcon::isSystemTrayAvailable());
        QVERIFY(app.delegate().dockMenu());
        QCOMPARE(app.mainWindow().size(), QSize(1000, 640));
        QVERIFY(app.notifications().isMainWindowReady());
        QVERIFY(app.notifications().pendingFiles().isEmpty());

        auto *file = Log::shared().fileSink().get();
        QVERIFY(file);
        // Log lines reach the file some time after they are logged, so the sink has to be idle
        // before the file is read.
        file->waitForIdle();
        QFile log(AppLog::logFilePath());
        QVERIFY(log.open(QIODevice::ReadOnly));
        QStringList lines = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
        QVERIFY2(lines.first().contains(QStringLiteral("[I] [app] Ferrolink starting \u2014 log file at ")), qPrintable(lines.first()));
        // The window's showing started Nearcast (or tried to), once; whether it is advertised is
        // told when the daemon has answered.
        QTRY_VERIFY_WITH_TIMEOUT(([&] {
                                     // Each poll waits for the sink, goes back to the start and
                                     // reads the whole file again. The lines of the last poll stay
                                     // in the variable and serve the two checks after it.
                                     file->waitForIdle();
                                     log.seek(0);
                                     lines = QString::fromUtf8(log.readAll()).split(u'\n', Qt::SkipEmptyParts);
                                     return !lines.filter(QStringLiteral("[app] Nearcast ")).isEmpty();
                                 }()),
                                 10000);
        // More than one such line would mean the service was started again.
        QCOMPARE(lines.filter(QStringLiteral("[app] Nearcast ")).size(), 1);
        // The document given at launch went the way of the system's open-document event.
        QCOMPARE(lines.filter(QStringLiteral("[D] [app] Opening document ") + given).size(), 1);

        // A later launch hands documents over the socket: the bytes it read, or why it could not.
        QSignalSpy opened(&app.notifications(), &AppNotifications::openFilesRequested);
        const QString socketPath = InstanceHandoff::socketPath();
        // Runs the sending side on a second thread, because it blocks until it is answered and the
        // answer comes from this thread's event loop, which qWaitFor keeps turning. The thread is
        // joined even when the 20 seconds run out, since destroying a std::thread that can still
        // be joined ends the program.
        const auto handOver = [&socketPath](const QList<OpenedDocument> &documents) {
            // This flag is atomic because it is polled while the other thread runs. The plain bool
            // next to it is read only after the join, which makes the write to it visible.
            std::atomic<bool> ended = false;
            bool taken = false;
            // The later launch's side blocks while it waits; this thread answers meanwhile.
            std::thread later([&] {
                taken = InstanceHandoff::handOver(socketPath, documents);
                ended = true;
            });
            const bool done = QTest::qWaitFor([&ended] { return ended.load(); }, 20000);
            later.join();
            return done && taken;
        };
        const OpenedDocument read{QStringLiteral("/docs/Later.orvosites"),
                                  SiteDocument::encode({makeSite(QStringLiteral("Later"), QStringLiteral("l.example"))})};
        const OpenedDocument unreadable = OpenedDocument::read(ShellTestEnv::path(QStringLiteral("home/Gone.orvosites")));
        QCOMPARE(unreadable.failure, OpenedDocument::Failure::Unreadable);
        // One document with its bytes and one with only its failure go in a single hand-off. They
        // must arrive as one signal that carries both, in the same order.
        QVERIFY(handOver({read, unreadable}));
        QTRY_COMPARE(opened.count(), 1);
        QCOMPARE(opened.at(0).at(0).value<QList<OpenedDocument>>(), (QList<OpenedDocument>{read, unreadable}));

        // Answered but never confirmed (that launch stopped waiting and told its user to import
        // by hand), or no hand-off at all: nothing is opened, and the next hand-off goes through.
        const QByteArray unconfirmed = R"({"documents":[{"path":"/docs/Unconfirmed.orvosites","size":)"
            + QByteArray::number(read.data.size()) + "}]}\n" + read.data;
        // The first message is well formed: a JSON line with path and size, then that many bytes.
        // It is answered, but no confirmation follows. The second is an array where an object is
        // expected, and the third announces 99999999999 bytes; both must end without an answer.
        for (const QByteArray &message : {unconfirmed, QByteArray("[\"/docs/Old.orvosites\"]\n"),
                                          QByteArray(R"({"documents":[{"path":"/docs/Big","size":99999999999}]})" "\n")}) {
            QLocalSocket socket;
            socket.connectToServer(socketPath);
            QVERIFY(socket.waitForConnected(5000));
            socket.write(message);
            // Ends on an answer or on a closed connection, so a refused message does not have to
            // run into a timeout. Its reply is then read as empty.
            QTRY_VERIFY(socket.bytesAvailable() || socket.state() != QLocalSocket::ConnectedState);
            QCOMPARE(socket.readAll(), message == unconfirmed ? QByteArray("ok\n") : QByteArray());
        }
        const OpenedDocument last{QStringLiteral("/docs/Last.orvosites"), read.data};
        QVERIFY(handOver({last}));
        // The count goes from 1 to exactly 2, which also shows that none of the three messages
        // above opened anything.
        QTRY_COMPARE(opened.count(), 2);
        QCOMPARE(opened.at(1).at(0).value<QList<OpenedDocument>>(), QList<OpenedDocument>{last});
        // A document over the size limit travels as such, so that the running copy says so.
        const OpenedDocument tooLarge{QStringLiteral("/docs/Big.orvosites"), {}, OpenedDocument::Failure::TooLarge};
        QVERIFY(handOver({tooLarge}));
        QTRY_COMPARE(opened.count(), 3);
        QCOMPARE(opened.at(2).at(0).value<QList<OpenedDocument>>(), QList<OpenedDocument>{tooLarge});

        // The "Launch at Login" window: one at a time, a window of its own.
        action(&app.mainWindow(), QStringLiteral("openLoginItemWindow"))->trigger();
        // The second trigger must bring up the window that is already there, which the count of
        // visible windows below checks.
        action(&app.mainWindow(), QStringLiteral("openLoginItemWindow"))->trigger();
        int windows = 0;
        for (QWidget *w : QApplication::topLevelWidgets())
            windows += w->objectName() == QStringLiteral("login-item-test") && w->isVisible() ? 1 : 0;
        QCOMPARE(windows, 1);
        QWidget *login = app.loginItemWindow();
        QCOMPARE(login->windowTitle(), QStringLiteral("Launch at Login"));
        QCOMPARE(login->size(), QSize(500, 470));
        // Both are top-level windows, so neither the other nor the tray keeps the application alive alone.
        QVERIFY(!login->parentWidget() && !app.mainWindow().parentWidget());
        QVERIFY(QApplication::quitOnLastWindowClosed());
        login->close();
        // The window goes away through the event loop after the close, so its pointer is polled
        // until it is null. Only then does the next trigger show that a new window can be made.
        QTRY_VERIFY(!app.loginItemWindow());
        action(&app.mainWindow(), QStringLiteral("openLoginItemWindow"))->trigger();
        QVERIFY(app.loginItemWindow());
    }

    // "Reveal Log in File Manager" shows the log file selected in the desktop's file manager.
    // Where none answers (nothing on the bus, no program that opens folders), the window says
    // so, with the log file's path as text the user can select and copy.
    void revealLogSaysWhereTheLogIsWhenNoFileManagerAnswers()
    {
        FERRO_REQUIRE(privateBus && privateBus->isRunning(), privateBus ? privateBus->failure() : QStringLiteral("no private bus"));
        QDBusConnection bus = QDBusConnection::sessionBus();
        FERRO_REQUIRE(bus.isConnected(), bus.lastError().message());
        // No program to open folders with, whatever this machine has installed.
        QTemporaryDir noPrograms;
        const QByteArray path = qgetenv("PATH");
        // The search path now names an empty directory, so a program looked up by name to open the
        // folder is not found there.
        qputenv("PATH", QFile::encodeName(noPrograms.path()));
        // A failed check returns from the test at once, and the guard still puts the old search
        // path back for whatever runs afterwards. It is declared after the saved value it refers
        // to, so it runs before that value is destroyed.
        const auto restorePath = qScopeGuard([&path] { qputenv("PATH", path); });

        // Made without a hand-off: this test needs only the window and its menu.
        FerrolinkApp app(nullptr);
        auto *content = qobject_cast<ContentView *>(app.mainWindow().contentView());
        QVERIFY(content);
        QAction *reveal = action(&app.mainWindow(), QStringLiteral("revealLog"));
        QVERIFY(reveal);
        const QString logFile = AppLog::logFilePath();

        FileManagerStandIn fileManager;
        QVERIFY(fileManager.publish());
        reveal->trigger();
        QTRY_COMPARE(fileManager.shown.size(), 1);
        // The file manager is given a file URL, not a plain path.
        QCOMPARE(fileManager.shown.first(), QStringList{QUrl::fromLocalFile(logFile).toString()});
        // Lets pending events be handled before the check that no message came up.
        QCoreApplication::processEvents();
        QVERIFY(!content->alert());
        fileManager.withdraw();

        // The same command again, now with neither a file manager on the bus nor a program to fall
        // back on. The message may take a while to come, hence the long limit.
        reveal->trigger();
        QTRY_VERIFY_WITH_TIMEOUT(content->alert() && content->alert()->isVisible(), 30000);
        QMessageBox *told = content->alert();
        QCOMPARE(told->text(), QStringLiteral("Couldn\u2019t Show the Log File"));
        const QString message = told->informativeText();
        QVERIFY2(message.contains(logFile), qPrintable(message));
        // This is the object name Qt itself gives the label that holds a message box's informative
        // text.
        auto *label = told->findChild<QLabel *>(QStringLiteral("qt_msgbox_informativelabel"));
        QVERIFY(label);
        QVERIFY(label->textInteractionFlags().testFlags(Qt::TextSelectableByMouse | Qt::TextSelectableByKeyboard));
        // Takes a start and a length. The start is found in the message, which was checked above
        // to contain the path, so it cannot be -1. Comparing the selected text then shows that the
        // label counts its characters as the message does.
        label->setSelection(int(message.indexOf(logFile)), int(logFile.size()));
        QCOMPARE(label->selectedText(), logFile);
        // Emptied first, so that text left from earlier cannot pass for the copied path.
        QApplication::clipboard()->clear();
        QTest::keyClick(label, Qt::Key_C, Qt::ControlModifier);
        QCOMPARE(QApplication::clipboard()->text(), logFile);
        // Turns null when the box is destroyed. The wait after the click thus checks that a
        // dismissed box is deleted and not just hidden.
        QPointer<QMessageBox> shown = told;
        told->buttons().first()->click();
        QTRY_VERIFY(!shown);
    }
};

// The order of the objects matters at both ends. The environment and the bus are set up before the
// QApplication, and as locals they go in reverse: the test object first, then the application, and
// the bus last, so it outlives whatever is connected to it.
int main(int argc, char *argv[])
{
    ShellTestEnv::install();
    // A bus of the test's own before anything connects: the file manager it meets is the
    // test's, never the desktop's.
    TestSupport::PrivateSessionBus bus;
    privateBus = &bus;
    QApplication app(argc, argv);
    TestShellCommands test;
    return QTest::qExec(&test, argc, argv);
}
#include "tst_shell_commands.moc"
