/*
 * Tests the remote listing from its plain decisions up to the shown widget, against fake sessions
 * over an in-memory tree. init() builds a fresh tree, state object, browser and transfer queue for
 * a test, and cleanup() stops and drops them in turn. Model, file actions and view are created
 * inside the tests on the shared state object, so an effect started in one is checked in another:
 * a click goes through the view to the actions, and from there to the browser, the queue or the
 * state. Listings and transfers run asynchronously, so tests wait for a task, poll with QTRY
 * macros, or hold a listing at a gate to look at the moment in between.
 */
#include "Ferrolink/SiteWindow/FileActions.h"
#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/tests/listing/ListingFixture.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/AppFont.h"

#include <QAbstractItemModelTester>
#include <QAccessible>
#include <QApplication>
#include <QClipboard>
#include <QDirIterator>
#include <QScopeGuard>
#include <QLabel>
#include <QMimeData>
#include <QProgressBar>
#include <QPushButton>
#include <QRegularExpression>
#include <QSettings>
#include <QSignalSpy>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

using Op = FakeTransferSession::Operation;
using Kind = RemoteFile::Kind;
using Press = RemoteListingPresentation::Press;
using Page = RemoteListingPresentation::Page;
namespace P = RemoteListingPresentation;
using namespace ListingFixture;

// Data columns hand their values to QFETCH through Qt's meta-type system, which has to know these
// types before the first addColumn that uses them.
Q_DECLARE_METATYPE(RemoteFile::Kind)
Q_DECLARE_METATYPE(RemoteListingPresentation::Press)
Q_DECLARE_METATYPE(RemoteListingPresentation::Page)
Q_DECLARE_METATYPE(Qt::KeyboardModifiers)
Q_DECLARE_METATYPE(SortField)

namespace {

// The path is put together as /d/ plus the name, so the entry matches one in the fake tree just
// when init() has added that name there. The model tests use names that exist nowhere else.
RemoteFile entry(const QString &name, Kind kind = Kind::File, qint64 size = 10)
{
    return RemoteFile(name, QStringLiteral("/d/") + name, kind, size, std::nullopt, 0100644);
}

// A trailing asterisk marks a row whose details differ: "b*" gives name b, path /d/b and size 99,
// where plain "b" gives the same name and path with size 10. The path stays equal, so the model
// has to see a changed row and not a new one.
QList<RemoteFile> entries(const QStringList &names)
{
    QList<RemoteFile> result;
    for (const QString &name : names) {
        const bool changed = name.endsWith(u'*');
        RemoteFile file = entry(changed ? name.chopped(1) : name);
        if (changed)
            file.size = 99;
        result << file;
    }
    return result;
}

// Names in row order, so that comparing them checks the order as well.
QStringList names(const RemoteListingModel &model)
{
    QStringList result;
    for (const RemoteFile &file : model.entries())
        result << file.name;
    return result;
}

// The default host is the one publishingRules() names; a test that passes another host gets a site
// those rules do not list.
TransferSite makeSite(const QString &host = QStringLiteral("files.example.test"))
{
    TransferSite site;
    site.name = QStringLiteral("Files");
    site.host = host;
    site.username = QStringLiteral("alice");
    return site;
}

// A server whose web root /srv/www is published at https://files.example.test/.
QList<PublicURLRule> publishingRules()
{
    PublicURLRule rule;
    rule.hosts = {QStringLiteral("files.example.test")};
    rule.publicBase = QStringLiteral("https://files.example.test");
    rule.webRoots = {QStringLiteral("/srv/www")};
    rule.directoryIndexBase = QStringLiteral("https://files.example.test/index.php?dir=");
    rule.directoryIndexRoot = QStringLiteral("/pub");
    return {rule};
}

// The fake session lists names a hostile server might send for files in /evil.
class HostileNamesSession : public FakeTransferSession {
public:
    using FakeTransferSession::FakeTransferSession;

    // Lets the base class list the folder and then overwrites names in the result, leaving path,
    // size and kind as they were. The path parameter is taken by value, so it lives in the
    // coroutine frame and can still be compared after the co_await.
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override
    {
        QList<RemoteFile> listed = co_await FakeTransferSession::list(path, stop);
        if (RemotePath::normalise(path) != QStringLiteral("/evil"))
            co_return listed;
        // The names come from the server; the paths still point at real files.
        const QStringList names{QStringLiteral("../../.bashrc"), QStringLiteral("a/b"), QStringLiteral("..")};
        // Stops at the shorter of the two lists. For /evil the three files of init() pair up in
        // listed order: f1 becomes ../../.bashrc, f2 becomes a/b and f3 becomes "..".
        for (int i = 0; i < listed.size() && i < names.size(); ++i)
            listed[i].name = names.at(i);
        co_return listed;
    }
};

} // namespace

// Qt Test calls the private slots as test functions; a slot ending in _data fills the table for
// the slot it is named after, which then runs once per row. init() and cleanup() surround each
// such run, so rows do not see one another's state.
class TestListing : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Plain decisions.
    void pages_data();
    void pages();
    void crumbs();
    void headerMarksOneColumn_data();
    void headerMarksOneColumn();
    void presses_data();
    void presses();
    void menus_data();
    void menus();

    // The model.
    void modelFollowsByEdits_data();
    void modelFollowsByEdits();
    void modelFollowsTheBrowser();
    void rowsShowNamesThatAreNotUtf8Readably();

    // File actions.
    void downloadRefusals();
    void downloadQueuesUnderFreeName();
    void downloadNamesFromTheServerStayInTheFolder();
    void copyPublicURL_data();
    void copyPublicURL();
    void newerBannerReplacesAndRestarts();
    void renameAndDeleteStart();

    // The widget.
    void plainClickOnFileOpensItsMenu_data();
    void plainClickOnFileOpensItsMenu();
    void marginsCatchNoPress();
    void folderClickFlashesAndOpens();
    void secondFlashKeepsItsOwnHighlight();
    void folderSecondaryMenuOpensWithoutFlash();
    void downloadFromMenuShowsTransfers();
    void keyboardReachesTheRowMenu();
    void enterDoesWhatAClickDoes_data();
    void enterDoesWhatAClickDoes();
    void rowsOfferWhatAClickDoes_data();
    void rowsOfferWhatAClickDoes();
    void rowsCanBeChosenThroughTheSelection();
    void keysGoUpAFolder_data();
    void keysGoUpAFolder();
    void crumbSeparatorsAreNotRead();
    void pagesOfTheWidget();
    void errorRowShowsAndDismisses();
    void errorRowKeepsToTwoLines();
    void errorRowReadsAsPlainText();
    void failedStartingFolderClaimsNoFolder();
    void lostConnectionShowsInErrorRow();
    void headerSortsAndCrumbsNavigate();
    void bannerRowFollowsState();
    void freshSessionPairReplacesTheOld();
    void dropsAreHandedOn();
    void datesKeepTheirTimeAtLargeFonts_data();
    void datesKeepTheirTimeAtLargeFonts();
    void everyControlIsNamed();

private:
    // Both helpers use QtTest macros, which on failure return from the helper alone; the calling
    // test goes on, with the failure recorded.
    void connectBrowser();
    void loadFolder(const QString &path);

    // Temporary home directory for the whole run; settings, Downloads and the redirected HOME lie
    // inside it. It is removed when the test object is destroyed.
    QTemporaryDir m_home;
    // Absolute path of the Downloads folder inside m_home. It is set once and emptied after each
    // test.
    QString m_downloads;
    // Installed as the shared secret store in init(), so that passwords stay in memory.
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
    // Makes the sessions for browser and queue over one shared tree. Files a test adds to the tree
    // later are therefore seen by the next listing.
    std::unique_ptr<FakeSessionFactory> m_factory;
    // The meeting point of actions, model and view, which take it by reference. Tests create those
    // as locals, so they are gone before cleanup() resets it.
    std::unique_ptr<SiteDetailState> m_state;
    // Browser and queue form a pair for m_site. They are shared pointers because views and actions
    // are handed them too; a test may replace both, and cleanup() then stops the replacements.
    std::shared_ptr<RemoteBrowser> m_browser;
    std::shared_ptr<TransferQueue> m_queue;
    // The stored password is filed under this site's id, so browser, queue and secret have to use
    // the same object's id.
    TransferSite m_site;
};

// Runs once, before init(). A failed check here makes Qt Test skip the test functions, which keeps
// them from writing anywhere but the temporary home.
void TestListing::initTestCase()
{
    QVERIFY(m_home.isValid());
    // Two levels down, so that a name climbing out of it would still land inside the home.
    m_downloads = m_home.filePath(QStringLiteral("user/Downloads"));
    QVERIFY(QDir().mkpath(m_downloads));
    redirectDownloads(m_home.path(), m_downloads);
    // Moves the settings of this process into the temporary home; without it the clear() in init()
    // would wipe the user's own settings for the application.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("settings")));
    // Confirms that the redirect is in effect before any test downloads something.
    QCOMPARE(DownloadLocation::defaultFolder().toLocalFile(), m_downloads);
}

// The order matters: the secret store is in place before a secret is saved, and the tree and the
// starting folder are set before browser and queue receive the maker that creates their sessions.
void TestListing::init()
{
    // Drops whatever an earlier test saved, so that each test begins with default settings.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(m_secrets);
    m_factory = std::make_unique<FakeSessionFactory>();
    // In /d the tests count on the order alpha, beta, link, notes.txt, photo.jpg: folders first,
    // then the rest by name. Adding an entry here shifts the rows that the keyboard tests reach by
    // counting.
    auto tree = m_factory->tree();
    tree->addDirectory(QStringLiteral("/d/alpha"));
    tree->addDirectory(QStringLiteral("/d/beta"));
    tree->addFile(QStringLiteral("/d/notes.txt"), "some notes");
    tree->addFile(QStringLiteral("/d/photo.jpg"), QByteArray(2000, 'p'));
    // A link to a folder: a click opens it like a folder, while its menu treats it like a file.
    tree->addSymlink(QStringLiteral("/d/link"), QStringLiteral("/d/alpha"));
    tree->addFile(QStringLiteral("/d/alpha/inner.txt"), "inner");
    // Two folders without visible rows for different reasons: /empty holds nothing, /hidden holds
    // a dot file alone. The empty page words the two cases differently.
    tree->addDirectory(QStringLiteral("/empty"));
    tree->addFile(QStringLiteral("/hidden/.profile"), "x");
    // Three different contents, so that a downloaded file can be traced back to the path it was
    // read from, whatever its name has become.
    tree->addFile(QStringLiteral("/evil/f1"), "one");
    tree->addFile(QStringLiteral("/evil/f2"), "two");
    tree->addFile(QStringLiteral("/evil/f3"), "three");
    // Sessions start in /d, so connecting is enough to list it. A test that needs another starting
    // folder overrides this with configureNext().
    m_factory->configureEach([](FakeTransferSession &session) {
        session.setDefaultDirectory(QStringLiteral("/d"));
    });
    m_site = makeSite();
    m_state = std::make_unique<SiteDetailState>();
    m_browser = std::make_shared<RemoteBrowser>(m_site, m_factory->maker());
    m_queue = std::make_shared<TransferQueue>(m_site, m_factory->maker());
    // Has to come after m_site is assigned, since the key is the site's id. The text matches the
    // password that connectBrowser() passes.
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pw"), m_site.id, CredentialStore::Purpose::Password));
}

// Waits for queue and browser to stop before anything is dropped, so that no running task still
// uses the state or the factory. The null checks cover a run in which init() ended early.
void TestListing::cleanup()
{
    if (m_queue)
        TestTasks::wait(m_queue->shutdown());
    if (m_browser)
        TestTasks::wait(m_browser->disconnect());
    // The users go before what they rely on: queue and browser first, the state after them, and
    // the factory whose sessions they used last.
    m_queue.reset();
    m_browser.reset();
    m_state.reset();
    m_factory.reset();
    Platform::SecretStore::setShared(nullptr);
    // Emptied so that names are free again. The tests expect exact file names such as "notes
    // 2.txt", and a leftover notes.txt would change the number.
    QDir(m_downloads).removeRecursively();
    QDir().mkpath(m_downloads);
}

// Returns once connecting and listing the starting folder are over, so /d's rows are there when
// the caller goes on. The check looks at the connection alone; a starting folder that can't be
// listed still passes, which failedStartingFolderClaimsNoFolder() relies on.
void TestListing::connectBrowser()
{
    TestTasks::wait(m_browser->connect(QStringLiteral("pw")));
    QVERIFY2(m_browser->isConnected(), qPrintable(m_browser->state().message()));
}

// Fits folders that can be listed, as the path has to match afterwards. When navigation fails the
// browser stays where it was, so a test for a missing folder calls navigate() itself.
void TestListing::loadFolder(const QString &path)
{
    TestTasks::wait(m_browser->navigate(path, true));
    QCOMPARE(m_browser->currentPath(), path);
}

// ---- Plain decisions ----

void TestListing::pages_data()
{
    // Three inputs, then the expected page and loading bar. The loading page belongs to a folder
    // with no entries yet; as soon as there are rows to show, they stay and the bar reports the
    // loading.
    QTest::addColumn<bool>("loading");
    QTest::addColumn<bool>("hasEntries");
    QTest::addColumn<bool>("hasVisible");
    QTest::addColumn<Page>("page");
    QTest::addColumn<bool>("bar");
    QTest::newRow("first listing") << true << false << false << Page::Loading << false;
    QTest::newRow("refreshing shown rows") << true << true << true << Page::List << true;
    // Entries exist but are filtered out. That counts as listed, so the empty page stays during a
    // refresh and no bar is drawn, since there are no rows for it to sit above.
    QTest::newRow("refreshing hidden-only folder") << true << true << false << Page::Empty << false;
    QTest::newRow("listed") << false << true << true << Page::List << false;
    QTest::newRow("hidden only") << false << true << false << Page::Empty << false;
    QTest::newRow("empty") << false << false << false << Page::Empty << false;
}

void TestListing::pages()
{
    QFETCH(bool, loading);
    QFETCH(bool, hasEntries);
    QFETCH(bool, hasVisible);
    QFETCH(Page, page);
    QFETCH(bool, bar);
    QCOMPARE(P::page(loading, hasEntries, hasVisible), page);
    // The bar is decided from the page and not from the raw inputs, so the two can't disagree:
    // loading on Page::List gives true, loading on the other pages listed above gives false.
    QCOMPARE(P::showsLoadingBar(loading, page), bar);
    // The flag says whether hidden entries exist. With them the text points to the setting and
    // leaves the path out.
    QCOMPARE(P::emptyDescription(false, QStringLiteral("/srv/x")), QStringLiteral("Nothing in /srv/x."));
    QCOMPARE(P::emptyDescription(true, QStringLiteral("/srv/x")),
             QStringLiteral("Only hidden items here — turn on Show Hidden Files to see them."));
}

// The fields of a crumb are title, target path, whether it is the current folder, and whether a
// chevron stands before it.
void TestListing::crumbs()
{
    // At the root: one crumb "Root", the current one, without a chevron.
    QCOMPARE(P::crumbs(RemotePath::breadcrumb(QStringLiteral("/"))),
             (QList<P::Crumb>{{QStringLiteral("Root"), QStringLiteral("/"), true, false}}));
    // Targets grow from left to right: /, then /a, then /a/b. The last crumb is the current one,
    // and the chevron is missing on the first alone, so three crumbs have two chevrons between
    // them.
    QCOMPARE(P::crumbs(RemotePath::breadcrumb(QStringLiteral("/a/b"))),
             (QList<P::Crumb>{{QStringLiteral("Root"), QStringLiteral("/"), false, false},
                              {QStringLiteral("a"), QStringLiteral("/a"), false, true},
                              {QStringLiteral("b"), QStringLiteral("/a/b"), true, true}}));
}

void TestListing::headerMarksOneColumn_data()
{
    // The marked column is an index into Name, Size, Date Modified, and the mark is the symbol
    // expected on it.
    QTest::addColumn<SortField>("field");
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<int>("marked");
    QTest::addColumn<QString>("mark");
    QTest::newRow("name up") << SortField::Name << true << 0 << "chevron.up";
    QTest::newRow("size down") << SortField::Size << false << 1 << "chevron.down";
    QTest::newRow("date up") << SortField::Modified << true << 2 << "chevron.up";
    // The listing can be sorted by kind, but no column shows it. The index -1 equals no column, so
    // the loop in the test expects all three unmarked.
    QTest::newRow("kind: none") << SortField::Kind << true << -1 << "";
}

void TestListing::headerMarksOneColumn()
{
    QFETCH(SortField, field);
    QFETCH(bool, ascending);
    QFETCH(int, marked);
    QFETCH(QString, mark);
    const auto columns = P::header(field, ascending);
    QCOMPARE(columns.size(), 3);
    QCOMPARE(columns.at(0).title, QStringLiteral("Name"));
    QCOMPARE(columns.at(1).title, QStringLiteral("Size"));
    QCOMPARE(columns.at(2).title, QStringLiteral("Date Modified"));
    // The fixed widths of the plain header. datesKeepTheirTimeAtLargeFonts() checks the other
    // side, that the shown columns have room for their texts at larger fonts.
    QCOMPARE(columns.at(1).width, 90);
    QCOMPARE(columns.at(2).width, 150);
    // Compares the unmarked columns too, so a mark left on a second column fails. A missing symbol
    // reads as an empty string, which is what an unmarked column should give.
    for (int i = 0; i < columns.size(); ++i) {
        QCOMPARE(columns.at(i).isCurrent, i == marked);
        QCOMPARE(columns.at(i).markSymbol.value_or(QString()), i == marked ? mark : QString());
    }
}

void TestListing::presses_data()
{
    // Inputs are the kind of entry, whether the point lies in the row's content or in its margin,
    // and which button was used.
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("inContent");
    QTest::addColumn<bool>("secondary");
    QTest::addColumn<Press>("press");
    QTest::newRow("file primary") << Kind::File << true << false << Press::ActionMenu;
    QTest::newRow("file secondary") << Kind::File << true << true << Press::ActionMenu;
    QTest::newRow("other primary") << Kind::Other << true << false << Press::ActionMenu;
    // In the margin the primary button does nothing, for files and folders alike; the secondary
    // one still brings up the context menu.
    QTest::newRow("file margin primary") << Kind::File << false << false << Press::Nothing;
    QTest::newRow("file margin secondary") << Kind::File << false << true << Press::ContextMenu;
    QTest::newRow("folder primary") << Kind::Directory << true << false << Press::Open;
    // A link follows the folder here and opens. It may turn out not to lead to a folder, but that
    // shows when the listing is tried and not at the press.
    QTest::newRow("link primary") << Kind::Symlink << true << false << Press::Open;
    QTest::newRow("folder secondary") << Kind::Directory << true << true << Press::ContextMenu;
    QTest::newRow("folder margin primary") << Kind::Directory << false << false << Press::Nothing;
}

void TestListing::presses()
{
    QFETCH(Kind, kind);
    QFETCH(bool, inContent);
    QFETCH(bool, secondary);
    QFETCH(Press, press);
    QCOMPARE(P::press(kind, inContent, secondary), press);
}

void TestListing::menus_data()
{
    // Expected titles, with an empty string for a separator. Folders have no entry for the action
    // menu column, because a primary click opens them and the test skips that menu.
    QTest::addColumn<QString>("path");
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("published");
    QTest::addColumn<QStringList>("actionMenu");
    QTest::addColumn<QStringList>("contextMenu");
    const QStringList plainFile{"Download", "", "Rename…", "", "Delete"};
    const QStringList publicFile{"Download", "", "Get Public URL", "Open Public URL", "", "Rename…", "", "Delete"};
    QTest::newRow("file, not published") << "/srv/www/a.txt" << Kind::File << false << plainFile << plainFile;
    QTest::newRow("file, published") << "/srv/www/a.txt" << Kind::File << true << publicFile << publicFile;
    QTest::newRow("link") << "/home/l" << Kind::Symlink << false << plainFile << plainFile;
    // Public entries need an address, and a folder has one below /srv/www/pub. The next row lies
    // in the web root but outside the index, so its menu lacks both public entries although the
    // rules are set.
    QTest::newRow("folder, published") << "/srv/www/pub/pics" << Kind::Directory << true << QStringList()
                                       << QStringList{"Open", "", "Get Public URL", "Open Public URL", "", "Rename…", "", "Delete"};
    QTest::newRow("folder outside the index") << "/srv/www/pics" << Kind::Directory << true << QStringList()
                                              << QStringList{"Open", "", "Rename…", "", "Delete"};
}

void TestListing::menus()
{
    QFETCH(QString, path);
    QFETCH(Kind, kind);
    QFETCH(bool, published);
    QFETCH(QStringList, actionMenu);
    QFETCH(QStringList, contextMenu);
    // Menus are built from the entry and the rules, so the browser stays unconnected here.
    FileActions actions(*m_state);
    actions.setSession(m_site, m_browser, m_queue);
    actions.setPublicRules(published ? publishingRules() : QList<PublicURLRule>());
    // The entry's name is taken from the path, so the two agree as they would in a real listing.
    const RemoteFile file(RemotePath::lastComponent(path), path, kind, 1, std::nullopt, std::nullopt);
    const auto titles = [](const QList<FileActions::Entry> &entries) {
        QStringList result;
        for (const auto &entry : entries)
            result << entry.title;
        return result;
    };
    // Files and links have both menus with the same titles; they differ in the marking of
    // "Delete", which is destructive in the context menu and unmarked in the action menu.
    if (kind != Kind::Directory) {
        QCOMPARE(titles(actions.actionMenu(file)), actionMenu);
        for (const auto &entry : actions.actionMenu(file))
            QVERIFY(!entry.destructive);
    }
    QCOMPARE(titles(actions.contextMenu(file)), contextMenu);
    // Relies on "Delete" being the last entry.
    QVERIFY(actions.contextMenu(file).last().destructive);
    // A folder's address is its listing page.
    if (kind == Kind::Directory && contextMenu.contains(QStringLiteral("Get Public URL"))) {
        // For /srv/www/pub/pics the web root and the index root /pub are taken off, and the
        // remaining "pics" is added to the index base.
        QCOMPARE(actions.publicAddress(file)->toString(QUrl::FullyEncoded),
                 QStringLiteral("https://files.example.test/index.php?dir=pics"));
    }
}

// ---- The model ----

void TestListing::modelFollowsByEdits_data()
{
    // Old and new listing, in the notation of entries(). The rows cover insertion, removal, moves
    // and changed details, alone and together.
    QTest::addColumn<QStringList>("before");
    QTest::addColumn<QStringList>("after");
    QTest::newRow("first listing") << QStringList() << QStringList{"a", "b", "c"};
    QTest::newRow("reversed") << QStringList{"a", "b", "c", "d"} << QStringList{"d", "c", "b", "a"};
    // Here b and d go, x, y and z come, and a and c stay in their order.
    QTest::newRow("added and removed") << QStringList{"a", "b", "c", "d"} << QStringList{"x", "a", "c", "y", "z"};
    QTest::newRow("changed details") << QStringList{"a", "b", "c"} << QStringList{"a", "b*", "c*"};
    // Mixes the cases: b and d are removed, q is inserted, a, c and e turn round, and e has new
    // details as well.
    QTest::newRow("all of it") << QStringList{"a", "b", "c", "d", "e"} << QStringList{"e*", "q", "c", "a"};
    // Nothing carries over, yet the model is still expected to get there by edits and without a
    // reset.
    QTest::newRow("other folder") << QStringList{"a", "b"} << QStringList{"m", "n", "o"};
    QTest::newRow("emptied") << QStringList{"a", "b"} << QStringList();
}

// Applies one listing after another and checks how the model moves between them. A reset would
// make a view forget its current row and scroll position, so the way there counts as much as the
// result.
void TestListing::modelFollowsByEdits()
{
    QFETCH(QStringList, before);
    QFETCH(QStringList, after);
    RemoteListingModel model(*m_state);
    // Checks the model's row counts and indexes as signals arrive, and reports a broken insert,
    // remove or move as a test failure.
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.apply(entries(before));
    // replaceInStrings() changes the list in place, hence the copy.
    QCOMPARE(names(model), QStringList(before).replaceInStrings(QStringLiteral("*"), QString()));

    // A row that stays keeps its persistent index through every edit.
    std::optional<QString> kept;
    QPersistentModelIndex persistent;
    // Takes the first old name that also occurs in the new listing, plain or with an asterisk. For
    // "reversed" this is a, whose index has to follow it from row 0 to row 3. With no common name
    // the check is left out.
    for (const QString &name : before) {
        if (after.contains(name) || after.contains(name + u'*')) {
            kept = name;
            persistent = model.index(model.rowOf(QStringLiteral("/d/") + name), 0);
            break;
        }
    }
    // Created after the first apply(), so that the signals of the initial fill are not counted.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    model.apply(entries(after));
    QCOMPARE(resets.count(), 0);
    QCOMPARE(model.entries(), entries(after));
    if (kept) {
        QVERIFY(persistent.isValid());
        QCOMPARE(persistent.data(Qt::DisplayRole).toString(), *kept);
    }
    // dataChanged is expected just when the new listing holds an asterisk. Rows that merely moved,
    // or were inserted, must not announce changed data.
    const bool detailsChanged = after.join(QString()).contains(u'*');
    QCOMPARE(changed.isEmpty(), !detailsChanged);
    // Looks up each row's path again, so a path-to-row table that was not updated after a move or
    // removal shows up here.
    for (int row = 0; row < model.rowCount(); ++row)
        QCOMPARE(model.rowOf(model.entries().at(row).path), row);
}

// The display text is made for reading and can't be turned back: the byte E9 shows as é and the
// line feed as U+FFFD. The path role keeps the exact name, which is what a request to the server
// has to use.
void TestListing::rowsShowNamesThatAreNotUtf8Readably()
{
    // A Latin-1 name with a line feed, as an older server lists it.
    const QString name = RemoteName::fromBytes("caf\xE9\n.txt");
    const QString path = QStringLiteral("/d/") + name;
    RemoteListingModel model(*m_state);
    model.apply({RemoteFile(name, path, RemoteFile::Kind::File, 3, std::nullopt, std::nullopt)});
    const QModelIndex row = model.index(0, 0);
    QCOMPARE(row.data(Qt::DisplayRole).toString(), QStringLiteral("café\uFFFD.txt"));
    // The accessible text is the name, a comma and further details; other tests find rows by that
    // prefix.
    QVERIFY(row.data(Qt::AccessibleTextRole).toString().startsWith(QStringLiteral("café\uFFFD.txt, ")));
    // The row still names the server's own bytes.
    QCOMPARE(RemoteName::toBytes(row.data(RemoteListingModel::PathRole).toString()), QByteArray("/d/caf\xE9\n.txt"));
}

void TestListing::modelFollowsTheBrowser()
{
    // Connected before the model sees the browser, so setBrowser() has to take over rows that are
    // already there and can't wait for a change signal.
    connectBrowser();
    RemoteListingModel model(*m_state);
    QAbstractItemModelTester tester(&model, QAbstractItemModelTester::FailureReportingMode::QtTest);
    model.setBrowser(m_browser);
    QCOMPARE(model.entries(), m_browser->visibleEntries());
    QCOMPARE(model.index(0, 0).data().toString(), QStringLiteral("alpha"));
    // Rows are acted on by a press and not collected, so they are not selectable. Keyboard and
    // assistive technology work on the current row instead.
    QVERIFY(!(model.flags(model.index(0, 0)) & Qt::ItemIsSelectable));

    // A sort is a new order of the same rows.
    QSignalSpy layouts(&model, &QAbstractItemModel::layoutChanged);
    // Created before the sort and read at the end, so it covers the sort, the refresh and the
    // flash.
    QSignalSpy resets(&model, &QAbstractItemModel::modelReset);
    m_browser->applySort(SortField::Name);
    QCOMPARE(layouts.count(), 1);
    QCOMPARE(model.entries(), m_browser->visibleEntries());

    // A refresh that finds one more file inserts one row.
    m_factory->tree()->addFile(QStringLiteral("/d/new.bin"), "n");
    // One signal for one new file: the rows already shown stay where they are and are not inserted
    // again.
    QSignalSpy inserted(&model, &QAbstractItemModel::rowsInserted);
    TestTasks::wait(m_browser->refresh());
    QCOMPARE(inserted.count(), 1);
    QCOMPARE(model.entries(), m_browser->visibleEntries());

    // The flash changes one row's data alone.
    QSignalSpy changed(&model, &QAbstractItemModel::dataChanged);
    // Set on the shared state and not on the model, which has to find the row for this path by
    // itself.
    m_state->setFlashingID(QStringLiteral("/d/beta"));
    QCOMPARE(changed.count(), 1);
    // The first argument of dataChanged is the top left index, here that of the one row affected.
    const QModelIndex flashing = changed.first().at(0).toModelIndex();
    QCOMPARE(flashing.data(RemoteListingModel::PathRole).toString(), QStringLiteral("/d/beta"));
    QVERIFY(flashing.data(RemoteListingModel::FlashingRole).toBool());
    QCOMPARE(resets.count(), 0);
}

// ---- File actions ----

void TestListing::downloadRefusals()
{
    // Both refusals go through the browser's last error, the text the view's error row shows.
    // Queue and transfers pane have to stay untouched, since nothing was started.
    connectBrowser();
    FileActions actions(*m_state);
    actions.setSession(m_site, m_browser, m_queue);

    actions.download(entry(QStringLiteral("alpha"), Kind::Directory));
    // value_or() turns a missing error into an empty string, so the comparison fails with a
    // readable message.
    QCOMPARE(m_browser->lastError().value_or(QString()),
             QStringLiteral("Downloading whole folders isn't supported yet — open it and download the files."));
    QVERIFY(m_queue->items().isEmpty());
    QVERIFY(!m_state->showingTransfers());

    // Replaces the folder lookup with one that throws. The exception must not leave download();
    // its text is put after the fixed start of the message.
    actions.setDownloadsFolder([]() -> QUrl { throw DownloadLocation::FolderError(QStringLiteral("No space.")); });
    actions.download(entry(QStringLiteral("notes.txt")));
    QCOMPARE(m_browser->lastError().value_or(QString()),
             QStringLiteral("Couldn't prepare a download location — No space."));
    QVERIFY(m_queue->items().isEmpty());
    QVERIFY(!m_state->showingTransfers());
}

void TestListing::downloadQueuesUnderFreeName()
{
    connectBrowser();
    FileActions actions(*m_state);
    actions.setSession(m_site, m_browser, m_queue);
    // An empty file takes the name, so the download has to go elsewhere: notes.txt becomes "notes
    // 2.txt", with the number before the suffix, and the existing file is not written to.
    QFile existing(QDir(m_downloads).filePath(QStringLiteral("notes.txt")));
    QVERIFY(existing.open(QIODevice::WriteOnly));
    existing.close();

    const RemoteFile notes = m_factory->tree()->entry(QStringLiteral("/d/notes.txt"));
    actions.download(notes);
    // True right after the call, so the pane opens when the transfer is queued and not when it
    // ends.
    QVERIFY(m_state->showingTransfers());
    QCOMPARE(m_queue->items().size(), 1);
    const QString local = m_queue->items().first().localURL.toLocalFile();
    QCOMPARE(local, QDir(m_downloads).filePath(QStringLiteral("notes 2.txt")));
    // A terminal state may also be a failure, so the next line checks which one it is. Waiting for
    // "finished" directly would turn a failure into a timeout.
    QTRY_VERIFY(m_queue->items().first().state.isTerminal());
    QCOMPARE(m_queue->items().first().state, TransferQueue::Item::State::finished());
    QCOMPARE(fileContents(local), QByteArray("some notes"));

    // Each download opens the transfers again, also when the user closed them.
    m_state->setShowingTransfers(false);
    // A link is accepted for download, unlike a folder. The transfer isn't waited for here;
    // cleanup() shuts the queue down.
    actions.download(m_factory->tree()->entry(QStringLiteral("/d/link")));
    QVERIFY(m_state->showingTransfers());
    QCOMPARE(m_queue->items().size(), 2);
}

void TestListing::downloadNamesFromTheServerStayInTheFolder()
{
    // Sessions that pass the server's names on as they are.
    auto tree = m_factory->tree();
    // Captures the tree by value, so that sessions made later share it however long the maker
    // lives.
    TransferSessionMaker hostile = [tree](const TransferSite &site) -> std::shared_ptr<TransferSession> {
        auto session = std::make_shared<HostileNamesSession>(site, tree);
        session->setDefaultDirectory(QStringLiteral("/evil"));
        return session;
    };
    // Replaces the pair from init(), which was never connected. Both sides use the same maker, so
    // listing and transfer see the same odd names.
    m_browser = std::make_shared<RemoteBrowser>(m_site, hostile);
    m_queue = std::make_shared<TransferQueue>(m_site, hostile);
    connectBrowser();
    QCOMPARE(m_browser->currentPath(), QStringLiteral("/evil"));
    // Two of the names start with a dot.
    m_browser->setShowHidden(true);

    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    const QStringList hostileNames{QStringLiteral("../../.bashrc"), QStringLiteral("a/b"), QStringLiteral("..")};
    for (const QString &name : hostileNames) {
        const QPoint point = rowPoint(view, name);
        // rowPoint() compares the displayed text, so this also shows that the name reaches the
        // list as the server sent it.
        QVERIFY2(point.x() >= 0, qPrintable(name));
        menus.choose = QStringLiteral("Download");
        QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, point);
        // The recorder empties choose when it has found and triggered the entry; a menu without
        // "Download" would leave it set.
        QVERIFY(menus.choose.isEmpty());
    }
    QCOMPARE(m_queue->items().size(), 3);
    // The transfers run on after the clicks, and the files are checked when none is active any
    // more.
    QTRY_VERIFY(m_queue->activeCount() == 0);

    // Three plain files, directly in the Downloads folder; nothing above or below it.
    QStringList landed;
    for (const auto &item : m_queue->items()) {
        QCOMPARE(item.state, TransferQueue::Item::State::finished());
        const QFileInfo info(item.localURL.toLocalFile());
        QCOMPARE(info.absolutePath(), m_downloads);
        landed << info.fileName();
    }
    // Slashes become underscores: ../../.bashrc turns into .._.._.bashrc and a/b into a_b. A name
    // of dots alone can't be a file, so ".." becomes "download".
    QCOMPARE(landed, (QStringList{QStringLiteral(".._.._.bashrc"), QStringLiteral("a_b"), QStringLiteral("download")}));
    QStringList everything;
    const QString user = m_home.filePath(QStringLiteral("user"));
    // Starts one level above Downloads, where a name with a single step up would land. Hidden has
    // to be asked for, or names that begin with a dot would be missed.
    QDirIterator walk(user, QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                      QDirIterator::Subdirectories);
    while (walk.hasNext())
        everything << QDir(user).relativeFilePath(walk.next());
    // QDirIterator promises no order.
    everything.sort();
    QCOMPARE(everything, (QStringList{QStringLiteral("Downloads"), QStringLiteral("Downloads/.._.._.bashrc"),
                                      QStringLiteral("Downloads/a_b"), QStringLiteral("Downloads/download")}));
    // Two steps up from Downloads lead to the temporary home, which the walk above doesn't cover.
    QVERIFY(!QFileInfo::exists(m_home.filePath(QStringLiteral(".bashrc"))));
    // The content is that of /evil/f2: the name decides where the file is saved, the path what is
    // read.
    QCOMPARE(fileContents(QDir(m_downloads).filePath(QStringLiteral("a_b"))), QByteArray("two"));
}

void TestListing::copyPublicURL_data()
{
    // The banner shows the name as it is, the clipboard the encoded address: the space in "a
    // b.pdf" becomes %20.
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("banner");
    QTest::addColumn<QString>("clipboard");
    QTest::newRow("web address") << "/srv/www/docs/a b.pdf" << "Public URL copied — a b.pdf"
                                 << "https://files.example.test/docs/a%20b.pdf";
}

void TestListing::copyPublicURL()
{
    QFETCH(QString, path);
    QFETCH(QString, banner);
    QFETCH(QString, clipboard);
    FileActions actions(*m_state);
    actions.setSession(m_site, m_browser, m_queue);
    actions.setPublicRules(publishingRules());
    QList<QUrl> opened;
    // Takes the place of the desktop's opener, so that no web browser starts; the addresses are
    // collected instead.
    actions.setURLOpener([&](const QUrl &url) { opened << url; });
    const RemoteFile file(RemotePath::lastComponent(path), path, Kind::File, 1, std::nullopt, std::nullopt);

    actions.perform(FileActions::Action::GetPublicURL, file);
    QCOMPARE(m_state->banner().value_or(QString()), banner);
    QCOMPARE(QGuiApplication::clipboard()->text(), clipboard);
    actions.perform(FileActions::Action::OpenPublicURL, file);
    QCOMPARE(opened.size(), 1);
    // Copying and opening have to lead to the same address.
    QCOMPARE(opened.first().toString(QUrl::FullyEncoded), clipboard);

    // An install link names itself in the banner.
    actions.copyPublicURL(QUrl(QStringLiteral("itms-services://?action=download-manifest&url=x")),
                          QStringLiteral("App.plist"));
    QCOMPARE(m_state->banner().value_or(QString()), QStringLiteral("iOS install link copied — App.plist"));
}

void TestListing::newerBannerReplacesAndRestarts()
{
    // No session is set, as the banner lives in the state object alone.
    FileActions actions(*m_state);
    // Short, so that the banner goes well within the time QTRY_VERIFY waits.
    actions.setBannerDuration(std::chrono::milliseconds(300));
    // Counts changes of the banner from here on: set to "first", set to "second", and cleared
    // once.
    QSignalSpy changes(m_state.get(), &SiteDetailState::bannerChanged);
    actions.showBanner(QStringLiteral("first"));
    actions.showBanner(QStringLiteral("second"));
    QCOMPARE(m_state->banner().value_or(QString()), QStringLiteral("second"));
    QTRY_VERIFY(!m_state->banner());
    // Shown twice, hidden once: the first banner's timer did not fire on its own.
    QCOMPARE(changes.count(), 3);
    QCOMPARE(FileActions::defaultBannerDuration, std::chrono::milliseconds(3000));
}

void TestListing::renameAndDeleteStart()
{
    FileActions actions(*m_state);
    actions.setSession(m_site, m_browser, m_queue);
    const RemoteFile file = entry(QStringLiteral("notes.txt"));
    QString textWhenPrompted;
    // Reads the text inside the signal, which is when a dialog would fill its field. The rename
    // text has to be set before the renaming entry is announced, or the dialog would open with an
    // old or empty text.
    connect(m_state.get(), &SiteDetailState::renamingChanged, this,
            [&] { textWhenPrompted = m_state->renameText(); });
    actions.perform(FileActions::Action::Rename, file);
    QCOMPARE(m_state->renaming(), std::optional<RemoteFile>(file));
    QCOMPARE(textWhenPrompted, QStringLiteral("notes.txt"));
    // Like renaming, deleting starts by naming the entry in the state. Nothing is sent to the
    // server here; the browser isn't even connected.
    actions.perform(FileActions::Action::Delete, file);
    QCOMPARE(m_state->pendingDelete(), std::optional<RemoteFile>(file));
}

// ---- The widget ----

void TestListing::plainClickOnFileOpensItsMenu_data()
{
    // Both buttons, and the primary one with each modifier that lists commonly use for selecting.
    // As there is no selection, a modifier changes nothing about the click.
    QTest::addColumn<Qt::MouseButton>("button");
    QTest::addColumn<Qt::KeyboardModifiers>("modifiers");
    QTest::newRow("primary") << Qt::LeftButton << Qt::KeyboardModifiers();
    QTest::newRow("secondary") << Qt::RightButton << Qt::KeyboardModifiers();
    QTest::newRow("control") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ControlModifier);
    QTest::newRow("shift") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::ShiftModifier);
    QTest::newRow("alt") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::AltModifier);
    QTest::newRow("meta") << Qt::LeftButton << Qt::KeyboardModifiers(Qt::MetaModifier);
}

void TestListing::plainClickOnFileOpensItsMenu()
{
    QFETCH(Qt::MouseButton, button);
    QFETCH(Qt::KeyboardModifiers, modifiers);
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    // Set before the first click; otherwise a real menu would open and block the test in its own
    // event loop.
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // An item view receives its mouse events through the viewport, and rowPoint() gives positions
    // in its coordinates.
    QTest::mouseClick(list(view)->viewport(), button, modifiers, rowPoint(view, QStringLiteral("notes.txt")));
    QCOMPARE(menus.shown.size(), 1);
    QCOMPARE(menus.lastTitles(), (QStringList{"Download", "", "Rename…", "", "Delete"}));
    // A double click's second press opens the menu again, built anew.
    QTest::mouseDClick(list(view)->viewport(), button, modifiers, rowPoint(view, QStringLiteral("notes.txt")));
    // A lower bound, because mouseDClick() sends a sequence of several presses and not the second
    // one alone.
    QVERIFY(menus.shown.size() >= 2);
    for (const auto &shown : std::as_const(menus.shown))
        QCOMPARE(shown.titles, menus.shown.first().titles);
    // A click on a file does no more than show its menu: no folder change, no highlight and no
    // transfer before an entry is chosen.
    QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    QVERIFY(!m_state->flashingID());
    QVERIFY(m_queue->items().isEmpty());
}

void TestListing::marginsCatchNoPress()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // A file would show a menu and a folder would open, so the two checks together cover what a
    // press could wrongly do.
    for (const QString &name : {QStringLiteral("notes.txt"), QStringLiteral("alpha")}) {
        QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, name, true));
        QVERIFY(menus.shown.isEmpty());
        QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    }
    // The secondary button there shows the menu every row carries.
    QTest::mouseClick(list(view)->viewport(), Qt::RightButton, {}, rowPoint(view, QStringLiteral("notes.txt"), true));
    QCOMPARE(menus.lastTitles(), (QStringList{"Download", "", "Rename…", "", "Delete"}));
    QVERIFY(!m_state->flashingID());
}

void TestListing::folderClickFlashesAndOpens()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    // Shortened so that the end of the highlight comes quickly; the default is checked at the end
    // of the test.
    view.actions().setFlashDuration(std::chrono::milliseconds(50));
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    for (const QString &name : {QStringLiteral("link"), QStringLiteral("alpha")}) {
        // Back to /d for the second pass, since the first one ended inside the link.
        loadFolder(QStringLiteral("/d"));
        QSignalSpy flashes(m_state.get(), &SiteDetailState::flashingIDChanged);
        // The gate is set after loadFolder(), which would otherwise be the listing that is held.
        // It keeps the click's listing open, so the highlight can be looked at before the folder
        // changes.
        const auto gate = m_factory->lastSession()->holdNext(Op::List);
        QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, name));
        // Highlighted while the folder is being listed.
        QCOMPARE(m_state->flashingID().value_or(QString()), QStringLiteral("/d/") + name);
        QVERIFY(gate->waitUntilReached());
        gate->open();
        // The browser shows the link under its own path, /d/link, and not under the folder it
        // points to.
        QTRY_COMPARE(m_browser->currentPath(), QStringLiteral("/d/") + name);
        QTRY_VERIFY(!m_state->flashingID());
        // One change for setting the highlight and one for clearing it. The spy is new in each
        // pass, so the count starts at zero.
        QCOMPARE(flashes.count(), 2);
        QVERIFY(menus.shown.isEmpty());
    }
    QCOMPARE(FileActions::defaultFlashDuration, std::chrono::milliseconds(160));
}

void TestListing::secondFlashKeepsItsOwnHighlight()
{
    // Without a session the two clicks have no folder to open, which leaves the highlight and its
    // timers to be seen alone.
    FileActions actions(*m_state);
    actions.setFlashDuration(std::chrono::milliseconds(200));
    QList<std::optional<QString>> seen;
    connect(m_state.get(), &SiteDetailState::flashingIDChanged, this,
            [&] { seen << m_state->flashingID(); });
    // The second click comes at once, while /d/a still has its 200 ms to run, so both timers are
    // pending together.
    actions.clickRow(entry(QStringLiteral("a"), Kind::Directory));
    actions.clickRow(entry(QStringLiteral("b"), Kind::Directory));
    QTRY_VERIFY(!m_state->flashingID());
    // The first timer found another row flashing and left it; the second cleared it.
    QCOMPARE(seen, (QList<std::optional<QString>>{QStringLiteral("/d/a"), QStringLiteral("/d/b"), std::nullopt}));
}

void TestListing::folderSecondaryMenuOpensWithoutFlash()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    QSignalSpy flashes(m_state.get(), &SiteDetailState::flashingIDChanged);
    // The recorder triggers "Open" while the menu is up, so the folder is asked for during the
    // click below.
    menus.choose = QStringLiteral("Open");
    QTest::mouseClick(list(view)->viewport(), Qt::RightButton, {}, rowPoint(view, QStringLiteral("beta")));
    QCOMPARE(menus.lastTitles(), (QStringList{"Open", "", "Rename…", "", "Delete"}));
    QTRY_COMPARE(m_browser->currentPath(), QStringLiteral("/d/beta"));
    // Opening through the menu goes past the highlight, which belongs to a direct click on the
    // row.
    QCOMPARE(flashes.count(), 0);

    // A link's menu downloads rather than opens.
    loadFolder(QStringLiteral("/d"));
    QTest::mouseClick(list(view)->viewport(), Qt::RightButton, {}, rowPoint(view, QStringLiteral("link")));
    QCOMPARE(menus.lastTitles().first(), QStringLiteral("Download"));
}

void TestListing::downloadFromMenuShowsTransfers()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // The whole way from a click to a file: the view shows the menu, the recorder triggers
    // "Download", and the actions hand the entry to the queue.
    menus.choose = QStringLiteral("Download");
    QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, QStringLiteral("photo.jpg")));
    QVERIFY(m_state->showingTransfers());
    QCOMPARE(m_queue->items().size(), 1);
    QTRY_VERIFY(m_queue->activeCount() == 0);
    // Compares the full content, so a truncated file would fail as well.
    QCOMPARE(fileContents(QDir(m_downloads).filePath(QStringLiteral("photo.jpg"))), QByteArray(2000, 'p'));

    // "Rename…" and "Delete" from the menu hand the entry to their dialogs.
    menus.choose = QStringLiteral("Rename…");
    QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, QStringLiteral("photo.jpg")));
    // value_or() with a default entry gives an empty name when nothing was set, so the comparison
    // fails plainly.
    QCOMPARE(m_state->renaming().value_or(RemoteFile()).name, QStringLiteral("photo.jpg"));
    menus.choose = QStringLiteral("Delete");
    // A folder with the secondary button this time, as its primary click would open it.
    QTest::mouseClick(list(view)->viewport(), Qt::RightButton, {}, rowPoint(view, QStringLiteral("beta")));
    QCOMPARE(m_state->pendingDelete().value_or(RemoteFile()).name, QStringLiteral("beta"));
}

void TestListing::keyboardReachesTheRowMenu()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Key events act on the current row, which the list has to have once it holds the focus. No
    // row was clicked before.
    list(view)->setFocus();
    QTRY_VERIFY(list(view)->hasFocus());

    // The first row is a folder: its menu offers "Open".
    QTest::keyClick(list(view), Qt::Key_Menu);
    // The menu key works without an earlier arrow key, so taking the focus is enough to make the
    // first row current.
    QCOMPARE(menus.lastTitles().first(), QStringLiteral("Open"));
    // Down to the files (alpha, beta, then the link and the files by name).
    for (int i = 0; i < 3; ++i)
        QTest::keyClick(list(view), Qt::Key_Down);
    // Shift+F10 is the second common way to ask for a context menu. Three steps down from alpha
    // pass beta and link and end on notes.txt, whose menu begins with "Download".
    QTest::keyClick(list(view), Qt::Key_F10, Qt::ShiftModifier);
    QCOMPARE(menus.shown.size(), 2);
    QCOMPARE(menus.lastTitles().first(), QStringLiteral("Download"));
}

// The rows of /d in their order: folders on top, then by name.
void TestListing::enterDoesWhatAClickDoes_data()
{
    // Steps down from the first row, then the expected result: a folder path, or an empty one when
    // the file's menu should appear with the given first entry.
    QTest::addColumn<int>("downs");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("menuFirst");
    QTest::newRow("folder opens") << 0 << QStringLiteral("/d/alpha") << QString();
    QTest::newRow("second folder opens") << 1 << QStringLiteral("/d/beta") << QString();
    // Enter treats a link as a click does and opens it, although its menu begins with "Download".
    QTest::newRow("link opens") << 2 << QStringLiteral("/d/link") << QString();
    QTest::newRow("file shows its menu") << 3 << QString() << QStringLiteral("Download");
}

void TestListing::enterDoesWhatAClickDoes()
{
    QFETCH(int, downs);
    QFETCH(QString, opened);
    QFETCH(QString, menuFirst);
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.actions().setFlashDuration(std::chrono::milliseconds(20));
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    list(view)->setFocus();
    QTRY_VERIFY(list(view)->hasFocus());
    QSignalSpy flashes(m_state.get(), &SiteDetailState::flashingIDChanged);
    // Home makes row 0 current whatever the focus did, so the steps below count from a known row.
    QTest::keyClick(list(view), Qt::Key_Home);
    for (int i = 0; i < downs; ++i)
        QTest::keyClick(list(view), Qt::Key_Down);
    QTest::keyClick(list(view), Qt::Key_Return);
    if (opened.isEmpty()) {
        QCOMPARE(menus.shown.size(), 1);
        QCOMPARE(menus.lastTitles().first(), menuFirst);
        // Under the row it was asked for.
        const QRect row = list(view)->visualRect(list(view)->currentIndex());
        // The menu position is global, so the row is mapped as well. A QRect ends one pixel before
        // top plus height, so a menu placed exactly at the lower edge needs the extra pixel to
        // count as inside.
        QVERIFY(QRect(list(view)->viewport()->mapToGlobal(row.topLeft()), row.size())
                    .adjusted(0, 0, 0, 1)
                    .contains(menus.shown.last().position));
        QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
        QCOMPARE(flashes.count(), 0);
    } else {
        // As a click does: the row flashes and the folder opens.
        QTRY_COMPARE(m_browser->currentPath(), opened);
        // At least one, because the highlight may or may not have been cleared when the path
        // changes.
        QVERIFY(flashes.count() >= 1);
        QVERIFY(menus.shown.isEmpty());
        // The focus shows on the new folder's first row.
        QTRY_COMPARE(list(view)->currentIndex(), view.model().index(0, 0));
    }
}

void TestListing::rowsOfferWhatAClickDoes_data()
{
    // The press action and the menu action have separate columns, since they differ: for a link,
    // pressing opens it while the menu begins with "Download".
    QTest::addColumn<QString>("entryName");
    QTest::addColumn<QString>("description");
    QTest::addColumn<QString>("opened");
    QTest::addColumn<QString>("menuFirst");
    QTest::addColumn<QString>("showMenuFirst");
    QTest::newRow("folder") << QStringLiteral("alpha") << QStringLiteral("Folder") << QStringLiteral("/d/alpha")
                            << QString() << QStringLiteral("Open");
    QTest::newRow("link") << QStringLiteral("link") << QStringLiteral("Link") << QStringLiteral("/d/link") << QString()
                          << QStringLiteral("Download");
    QTest::newRow("file") << QStringLiteral("photo.jpg") << QStringLiteral("File") << QString()
                          << QStringLiteral("Download") << QStringLiteral("Download");
}

void TestListing::rowsOfferWhatAClickDoes()
{
    QFETCH(QString, entryName);
    QFETCH(QString, description);
    QFETCH(QString, opened);
    QFETCH(QString, menuFirst);
    QFETCH(QString, showMenuFirst);
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.actions().setFlashDuration(std::chrono::milliseconds(20));
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // The interface belongs to Qt's accessibility cache and must not be deleted here.
    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list(view));
    QVERIFY(rows);
    QCOMPARE(rows->role(), QAccessible::List);
    // One child per row, with no header or other cell mixed in, so a child's index is its row.
    QCOMPARE(rows->childCount(), view.model().rowCount());
    QAccessibleInterface *row = nullptr;
    for (int i = 0; i < rows->childCount(); ++i) {
        QAccessibleInterface *child = rows->child(i);
        QVERIFY(child);
        QCOMPARE(child->role(), QAccessible::ListItem);
        // Index to child and back again has to give the same number, as screen readers use both
        // directions.
        QCOMPARE(rows->indexOfChild(child), i);
        QVERIFY(child->rect().isValid());
        // The comma after the name keeps a longer name with the same beginning from matching.
        if (child->text(QAccessible::Name).startsWith(entryName + QStringLiteral(", ")))
            row = child;
    }
    QVERIFY(row);
    QCOMPARE(row->text(QAccessible::Description), description);
    QVERIFY(row->actionInterface());
    // A click's action and the context-menu key's; no selection toggle that a list without
    // selection ignores.
    QCOMPARE(row->actionInterface()->actionNames(),
             (QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()}));
    // The menu comes first because it leaves the folder as it is. Pressing may open another
    // folder, after which this row is no longer in the list.
    row->actionInterface()->doAction(QAccessibleActionInterface::showMenuAction());
    // Polled, as the action may show the menu after doAction() has returned.
    QTRY_COMPARE(menus.shown.size(), 1);
    QCOMPARE(menus.lastTitles().first(), showMenuFirst);
    QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    // Emptied so that the press below is counted on its own.
    menus.shown.clear();

    row->actionInterface()->doAction(QAccessibleActionInterface::pressAction());
    if (opened.isEmpty()) {
        QTRY_COMPARE(menus.shown.size(), 1);
        QCOMPARE(menus.lastTitles().first(), menuFirst);
        QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    } else {
        QTRY_COMPARE(m_browser->currentPath(), opened);
        QVERIFY(menus.shown.isEmpty());
    }
}

// Assistive technology picks a row through the list's selection (AT-SPI's row selection): in a
// list without a selection of its own, that row becomes the one the keys and the menu key act on.
void TestListing::rowsCanBeChosenThroughTheSelection()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    // Waits for an active window and not just a visible one, because the focused state of a row is
    // checked further down.
    QVERIFY(QTest::qWaitForWindowActive(&view));

    QAccessibleInterface *rows = QAccessible::queryAccessibleInterface(list(view));
    QVERIFY(rows);
    // The list also offers itself as a table of one column, the interface that carries row
    // selection.
    QAccessibleTableInterface *table = rows->tableInterface();
    QVERIFY(table);
    QCOMPARE(table->rowCount(), view.model().rowCount());
    QCOMPARE(table->columnCount(), 1);
    int photo = -1;
    for (int row = 0; row < table->rowCount(); ++row) {
        if (table->cellAt(row, 0)->text(QAccessible::Name).startsWith(QStringLiteral("photo.jpg, ")))
            photo = row;
    }
    // Not the first row either, so choosing it has to move the current row away from where it
    // starts.
    QVERIFY(photo > 0);
    // Table and child lookup have to hand out the same interface object for a row.
    QCOMPARE(table->cellAt(photo, 0), rows->child(photo));
    // The model's rows aren't selectable, so this sets the current row, and the selection queries
    // below answer from it.
    QVERIFY(table->selectRow(photo));
    QCOMPARE(table->selectedRows(), QList<int>{photo});
    QVERIFY(table->isRowSelected(photo));
    QVERIFY(rows->child(photo)->state().selected);
    QVERIFY(rows->child(photo)->tableCellInterface());
    QCOMPARE(rows->child(photo)->tableCellInterface()->rowIndex(), photo);
    QCOMPARE(table->selectedCells(), QList<QAccessibleInterface *>{rows->child(photo)});
    // The keyboard takes it from there.
    list(view)->setFocus();
    QTRY_VERIFY(list(view)->hasFocus());
    QTest::keyClick(list(view), Qt::Key_F10, Qt::ShiftModifier);
    QCOMPARE(menus.shown.size(), 1);
    // "Download" shows that the menu belongs to photo.jpg; had the current row stayed on the
    // folder alpha, it would begin with "Open".
    QCOMPARE(menus.lastTitles().first(), QStringLiteral("Download"));
    QVERIFY(rows->child(photo)->state().focused);
    // Nothing to unselect in a list without selection, and nothing past its end to choose.
    QVERIFY(!table->unselectRow(photo));
    // Rows count from zero, so rowCount() is one past the last.
    QVERIFY(!table->selectRow(table->rowCount()));
}

void TestListing::keysGoUpAFolder_data()
{
    // Keys and modifiers travel as plain integers and are converted back in the test.
    QTest::addColumn<int>("key");
    QTest::addColumn<int>("modifiers");
    QTest::newRow("Backspace") << int(Qt::Key_Backspace) << int(Qt::NoModifier);
    QTest::newRow("Alt+Up") << int(Qt::Key_Up) << int(Qt::AltModifier);
}

void TestListing::keysGoUpAFolder()
{
    QFETCH(int, key);
    QFETCH(int, modifiers);
    connectBrowser();
    // Two levels below the root, so the key can be pressed twice with an effect and a third time
    // without one.
    loadFolder(QStringLiteral("/d/alpha"));
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowActive(&view));
    list(view)->setFocus();
    QTRY_VERIFY(list(view)->hasFocus());
    QTest::keyClick(list(view), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    // The path and the end of loading are awaited separately, so the next key isn't sent while a
    // listing is still running.
    QTRY_VERIFY(!m_browser->isLoading());
    QTest::keyClick(list(view), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    QTRY_COMPARE(m_browser->currentPath(), QStringLiteral("/"));
    QTRY_VERIFY(!m_browser->isLoading());
    // At the root there is nowhere to go.
    QTest::keyClick(list(view), Qt::Key(key), Qt::KeyboardModifiers(modifiers));
    // Gives a navigation that was started by mistake a chance to begin before the path is
    // compared.
    QCoreApplication::processEvents();
    QCOMPARE(m_browser->currentPath(), QStringLiteral("/"));
    // Pressing the key at the root is ignored quietly and isn't reported as a failure.
    QVERIFY(!m_browser->lastError());
}

void TestListing::crumbSeparatorsAreNotRead()
{
    connectBrowser();
    // Three crumbs, and so two separators that could be read out.
    loadFolder(QStringLiteral("/d/alpha"));
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QWidget *bar = view.findChild<QWidget *>(QStringLiteral("pathBar"));
    QVERIFY(bar);
    // What assistive technology finds in the path bar: the crumbs, and nothing between them.
    QStringList read;
    // A std::function because the walk calls itself, which a plain lambda can't do by name.
    std::function<void(QAccessibleInterface *)> walk = [&](QAccessibleInterface *node) {
        for (int i = 0; i < node->childCount(); ++i) {
            QAccessibleInterface *child = node->child(i);
            // Skips an invisible node together with everything below it, as a screen reader would.
            if (!child || child->state().invisible)
                continue;
            // Containers add no name of their own, but the walk still goes into them, since the
            // crumbs lie inside.
            if (child->role() != QAccessible::Grouping && child->role() != QAccessible::Client
                && child->role() != QAccessible::ScrollBar)
                read << child->text(QAccessible::Name);
            walk(child);
        }
    };
    walk(QAccessible::queryAccessibleInterface(bar));
    // The exact list: a chevron that was still exposed would appear here as an extra name.
    QCOMPARE(read, (QStringList{"Root", "d", "alpha"}));
    // The area around the crumbs takes no focus of its own.
    QCOMPARE(bar->focusPolicy(), Qt::NoFocus);
}

void TestListing::pagesOfTheWidget()
{
    // The view exists before the browser connects, so it has to follow the state from the very
    // beginning.
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    auto *pages = view.findChild<QStackedWidget *>(QStringLiteral("listingPages"));
    auto *bar = view.findChild<QWidget *>(QStringLiteral("listingProgress"));
    auto *description = view.findChild<QLabel *>(QStringLiteral("emptyDescription"));
    QVERIFY(pages && bar && description);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Connecting: nothing listed yet, a listing runs.
    std::shared_ptr<FakeGate> gate;
    // The session is made inside connect(), so its first listing can be held only from this
    // callback. The gate pointer is filled there and is null until then, which is why the wait
    // below tests it first.
    m_factory->configureNext([&](FakeTransferSession &session) { gate = session.holdNext(Op::List); });
    // Kept and not awaited: the listing stands at the gate, and waiting here would never get to
    // the call that opens it.
    auto connecting = m_browser->connect(QStringLiteral("pw"));
    QTRY_VERIFY(gate && gate->isReached());
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("loadingPage"));
    gate->open();
    // From here /d is listed, and the bar has to be gone together with the loading.
    QTRY_COMPARE(pages->currentWidget()->objectName(), QStringLiteral("listPage"));
    QVERIFY(!m_browser->isLoading());
    QVERIFY(!bar->isVisible());

    // Refreshing keeps the rows and shows the bar.
    gate = m_factory->lastSession()->holdNext(Op::List);
    auto refreshing = m_browser->refresh();
    QVERIFY(gate->waitUntilReached());
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("listPage"));
    QVERIFY(bar->isVisible());
    gate->open();
    QTRY_VERIFY(!m_browser->isLoading());
    QVERIFY(!bar->isVisible());

    loadFolder(QStringLiteral("/empty"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("emptyPage"));
    // The text names the folder, so it has to be renewed when the folder changes and not just when
    // the page does.
    QCOMPARE(description->text(), QStringLiteral("Nothing in /empty."));

    loadFolder(QStringLiteral("/hidden"));
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("emptyPage"));
    QCOMPARE(description->text(), QStringLiteral("Only hidden items here — turn on Show Hidden Files to see them."));
    // Showing hidden files needs no new listing.
    m_factory->lastSession()->clearCalls();
    m_browser->setShowHidden(true);
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("listPage"));
    // The single row is .profile. It was part of the listing before and had merely been filtered
    // out.
    QCOMPARE(view.model().rowCount(), 1);
    // The calls were cleared just before, so zero means that the filter worked on entries already
    // at hand.
    QCOMPARE(m_factory->lastSession()->count(Op::List), 0);
}

void TestListing::errorRowShowsAndDismisses()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *row = view.findChild<QWidget *>(QStringLiteral("errorRow"));
    auto *text = view.findChild<QLabel *>(QStringLiteral("errorText"));
    auto *dismiss = view.findChild<QPushButton *>(QStringLiteral("dismissErrorButton"));
    QVERIFY(row && text && dismiss);
    QVERIFY(!row->isVisible());

    // Called directly and not through loadFolder(), whose check of the path would fail on a folder
    // that can't be opened.
    TestTasks::wait(m_browser->navigate(QStringLiteral("/missing"), true));
    QVERIFY(row->isVisible());
    // Row and browser agree because the row shows the browser's last error and keeps no text of
    // its own.
    QCOMPARE(text->text(), m_browser->lastError().value_or(QString()));
    QVERIFY(!text->text().isEmpty());
    // The folder shown stays as it was.
    QCOMPARE(m_browser->currentPath(), QStringLiteral("/d"));
    QVERIFY(view.model().rowCount() > 0);

    QTest::mouseClick(dismiss, Qt::LeftButton);
    // Dismissing clears the error in the browser, and the row disappears as a result.
    QVERIFY(!m_browser->lastError());
    QVERIFY(!row->isVisible());
}

// The message comes from the server and may look like markup; assistive technology reads it as
// it stands, in the row's name and description alike.
void TestListing::errorRowReadsAsPlainText()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *text = view.findChild<QLabel *>(QStringLiteral("errorText"));
    QVERIFY(text);
    // Tags, an ampersand and a dash outside ASCII. Read as rich text, the tags would vanish and
    // the path would no longer be the one the server named.
    const QString message = QStringLiteral("SSH_FX_NO_SUCH_FILE \u2014 /srv/<i>x</i>/a & b");
    // Set directly, so the exact text is known and no failing request is needed.
    m_browser->setLastError(message);
    QTRY_VERIFY(text->isVisible());
    QAccessibleInterface *accessible = QAccessible::queryAccessibleInterface(text);
    QVERIFY(accessible);
    QCOMPARE(accessible->text(QAccessible::Name), message);
    QCOMPARE(accessible->text(QAccessible::Description), message);
    // Qt guesses the format of a label unless told otherwise, and this message could pass for
    // markup.
    QCOMPARE(text->textFormat(), Qt::PlainText);
}

// The starting folder could not be listed: the pane shows the error and no folder at all, neither
// a path nor an empty folder that was never read. The first folder read shows as usual.
void TestListing::failedStartingFolderClaimsNoFolder()
{
    // With four flags the first one tells whether a folder has been read; the other three are
    // those of pages(). Unread and idle gives Unlisted, unread and loading gives Loading, and read
    // without entries gives Empty.
    QCOMPARE(P::page(false, false, false, false), Page::Unlisted);
    QCOMPARE(P::page(false, true, false, false), Page::Loading);
    QCOMPARE(P::page(true, false, false, false), Page::Empty);

    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *pages = view.findChild<QStackedWidget *>(QStringLiteral("listingPages"));
    auto *path = view.findChild<QWidget *>(QStringLiteral("pathBar"));
    auto *error = view.findChild<QWidget *>(QStringLiteral("errorRow"));
    QVERIFY(pages && path && error);

    // Applies to the next session made, the browser's, and replaces the starting folder /d for it.
    m_factory->configureNext([](FakeTransferSession &session) {
        session.setDefaultDirectory(QStringLiteral("/nosuchdir"));
    });
    // The connection itself succeeds and just the first listing fails, so the check inside passes.
    connectBrowser();
    QVERIFY(m_browser->lastError());
    QVERIFY2(m_browser->lastError()->contains(QStringLiteral("nosuchdir")), qPrintable(*m_browser->lastError()));
    QVERIFY(error->isVisible());
    QVERIFY(!path->isVisible());
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("unlistedPage"));
    // Looks through all visible labels and not just the one on the empty page, so the claim can't
    // turn up elsewhere in the pane.
    for (QLabel *label : view.findChildren<QLabel *>()) {
        if (label->isVisible())
            QVERIFY2(!label->text().contains(QStringLiteral("Nothing in")), qPrintable(label->text()));
    }
    // Dismissed, the error leaves nothing behind that claims a folder either.
    QTest::mouseClick(view.findChild<QPushButton *>(QStringLiteral("dismissErrorButton")), Qt::LeftButton);
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("unlistedPage"));
    QVERIFY(!path->isVisible());

    // A folder that is read shows with its path.
    loadFolder(QStringLiteral("/empty"));
    QVERIFY(path->isVisible());
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("emptyPage"));
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("emptyDescription"))->text(), QStringLiteral("Nothing in /empty."));
    // Disconnected, nothing read is shown any more.
    TestTasks::wait(m_browser->disconnect());
    QVERIFY(!path->isVisible());
    QCOMPARE(pages->currentWidget()->objectName(), QStringLiteral("unlistedPage"));
}

void TestListing::errorRowKeepsToTwoLines()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    // Narrow, so that the long message surely needs more than two lines.
    view.resize(420, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *text = view.findChild<QLabel *>(QStringLiteral("errorText"));
    QVERIFY(text);

    // Six sentences with the trailing space kept, since name and tooltip are compared with the
    // text unchanged.
    const QString message = QStringLiteral("The server closed the channel while the folder was being listed. ").repeated(6);
    m_browser->setLastError(message);
    QTRY_VERIFY(text->isVisible());
    // Two whole lines at most, the second ending with an ellipsis; nothing of a third line shows.
    const QStringList lines = text->text().split(u'\n');
    QCOMPARE(lines.size(), 2);
    QVERIFY2(text->text().endsWith(QChar(0x2026)), qPrintable(text->text()));
    for (const QString &line : lines)
        QVERIFY(text->fontMetrics().horizontalAdvance(line) <= text->contentsRect().width());
    // Tall enough for two lines and too low for three, so neither is the second line clipped nor
    // room left below it.
    QVERIFY(text->height() >= 2 * text->fontMetrics().height());
    QVERIFY(text->height() < 3 * text->fontMetrics().lineSpacing());
    // The whole message is still there for a screen reader and in the tooltip.
    QCOMPARE(text->accessibleName(), message);
    QCOMPARE(text->toolTip(), message);

    // Wider, more of it fits; still two lines.
    view.resize(900, 400);
    // The new width arrives with the layout, after resize() has returned.
    QTRY_VERIFY(text->width() > 600);
    QCOMPARE(text->text().split(u'\n').size(), 2);
}

void TestListing::lostConnectionShowsInErrorRow()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    const TransferError lost = TransferError::sessionFailed(QStringLiteral("Connection closed by the server"));
    // Fails every listing from now on, so a repeated attempt on this session can't cover up the
    // error.
    m_factory->lastSession()->failAlways(Op::List, lost);
    TestTasks::wait(m_browser->refresh());
    auto *text = view.findChild<QLabel *>(QStringLiteral("errorText"));
    QVERIFY(text->isVisible());
    // The row shows the error's own description, without an addition from the view.
    QCOMPARE(text->text(), lost.description());
    // The rows listed before stay.
    QVERIFY(view.model().rowCount() > 0);
}

void TestListing::headerSortsAndCrumbsNavigate()
{
    connectBrowser();
    loadFolder(QStringLiteral("/d/alpha"));
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // The object name ends with the field's identifier in lower case, while the title is "Size".
    auto *size = view.findChild<QAbstractButton *>(QStringLiteral("sortBysize"));
    QVERIFY(size);
    QCOMPARE(size->accessibleName(), QStringLiteral("Size"));
    QTest::mouseClick(size, Qt::LeftButton);
    QCOMPARE(m_browser->sortField(), SortField::Size);
    // A first click on a new column sorts upwards; clicking the column that is already current
    // turns the direction round, as the second click shows.
    QVERIFY(m_browser->sortAscending());
    // The name stays plain "Size", and the direction is told in the description, so a screen
    // reader can follow the sort.
    QVERIFY(!size->accessibleDescription().isEmpty());
    QTest::mouseClick(size, Qt::LeftButton);
    QVERIFY(!m_browser->sortAscending());

    QStringList titles;
    // Matches object names that begin with "crumb", so it finds the buttons crumb0, crumb1 and so
    // on, whatever their titles.
    for (auto *crumb : view.findChildren<QToolButton *>(QRegularExpression(QStringLiteral("^crumb"))))
        titles << crumb->text();
    QCOMPARE(titles, (QStringList{"Root", "d", "alpha"}));
    auto *root = view.findChild<QToolButton *>(QStringLiteral("crumb0"));
    QTest::mouseClick(root, Qt::LeftButton);
    // The crumb's target is fixed when the bar is built: crumb0 is the root however deep the
    // current folder lies.
    QTRY_COMPARE(m_browser->currentPath(), QStringLiteral("/"));
    // Polled until the buttons of the old path are gone; at the root a single crumb is left.
    QTRY_COMPARE(view.findChildren<QToolButton *>(QRegularExpression(QStringLiteral("^crumb"))).size(), 1);
}

void TestListing::bannerRowFollowsState()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    auto *row = view.findChild<QWidget *>(QStringLiteral("bannerRow"));
    QVERIFY(!row->isVisible());
    // Long enough that a busy machine still sees the slide-in end before the banner goes.
    view.actions().setBannerDuration(std::chrono::milliseconds(3000));
    // The view's own actions object is used, so the text goes through the shared state to the row,
    // as it does after copying an address.
    view.actions().showBanner(QStringLiteral("Public URL copied — a.txt"));
    QVERIFY(row->isVisible());
    // It slides in to its full height.
    QTRY_VERIFY(row->height() >= row->fontMetrics().height());
    // The accessible name holds the full text, even where the label itself has to shorten it.
    QCOMPARE(view.findChild<QLabel *>(QStringLiteral("bannerText"))->accessibleName(),
             QStringLiteral("Public URL copied — a.txt"));
    // Longer than the usual wait of the QTRY macros, since the banner alone stays for three
    // seconds before it leaves.
    QTRY_VERIFY_WITH_TIMEOUT(!row->isVisible(), 20000);
}

void TestListing::freshSessionPairReplacesTheOld()
{
    connectBrowser();
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // A second pair from the same factory, hence over the same tree. The site is the same too, so
    // any difference comes from the pair alone.
    auto browser = std::make_shared<RemoteBrowser>(m_site, m_factory->maker());
    auto queue = std::make_shared<TransferQueue>(m_site, m_factory->maker());
    view.setSession(m_site, browser, queue);
    // The new browser has listed nothing, and the rows of the old one must not stay behind.
    QCOMPARE(view.model().rowCount(), 0);
    TestTasks::wait(browser->connect(QStringLiteral("pw")));
    // Without a further call to the view: setSession() has connected it to the new browser.
    QCOMPARE(view.model().entries(), browser->visibleEntries());
    // The old browser no longer reaches the view.
    m_browser->setLastError(QStringLiteral("old"));
    QVERIFY(!view.findChild<QWidget *>(QStringLiteral("errorRow"))->isVisible());

    menus.choose = QStringLiteral("Download");
    QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, QStringLiteral("notes.txt")));
    // The download has to reach the new queue, so the actions behind the menu were switched along
    // with the rows.
    QCOMPARE(queue->items().size(), 1);
    QVERIFY(m_queue->items().isEmpty());
    QTRY_VERIFY(queue->activeCount() == 0);
    // cleanup() knows the members alone, so this local pair is stopped here.
    TestTasks::wait(queue->shutdown());
    TestTasks::wait(browser->disconnect());
}

void TestListing::dropsAreHandedOn()
{
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    QSignalSpy dropped(&view, &RemoteListingView::filesDropped);
    // The events below keep a pointer to this object, so it has to outlive them.
    QMimeData data;
    const QList<QUrl> urls{QUrl::fromLocalFile(QStringLiteral("/tmp/a.txt"))};
    data.setUrls(urls);
    // Nowhere to drop before a folder is listed.
    QDragEnterEvent early(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    // Events are sent straight to the view, with no real drag and no window system involved.
    QApplication::sendEvent(&view, &early);
    QVERIFY(!m_state->isDropTargeted());
    connectBrowser();
    loadFolder(QStringLiteral("/d"));
    // The same event as before; now that a folder is listed, the view marks itself as the target.
    QDragEnterEvent enter(QPoint(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(&view, &enter);
    QVERIFY(m_state->isDropTargeted());
    QDropEvent drop(QPointF(10, 10), Qt::CopyAction, &data, Qt::LeftButton, {});
    QApplication::sendEvent(&view, &drop);
    // The drop has to clear the mark itself, as no leave event follows it.
    QVERIFY(!m_state->isDropTargeted());
    // The view passes the addresses on in a signal and starts no transfer, which is left to
    // whoever is connected.
    QCOMPARE(dropped.count(), 1);
    QCOMPARE(dropped.first().first().value<QList<QUrl>>(), urls);
}

void TestListing::datesKeepTheirTimeAtLargeFonts_data()
{
    // A size of 0 stands for the application's default font. The locales differ in how they write
    // dates and so in how much room a date needs.
    QTest::addColumn<qreal>("points");
    QTest::addColumn<QString>("locale");
    QTest::newRow("default font") << 0.0 << "en_US";
    QTest::newRow("16 pt") << 16.0 << "en_US";
    QTest::newRow("16 pt, day first") << 16.0 << "en_GB";
    QTest::newRow("24 pt") << 24.0 << "de_DE";
}

// The size and date columns are as wide as their texts need at the user's font: a date keeps its
// time, and the rows' columns stay under the header's.
void TestListing::datesKeepTheirTimeAtLargeFonts()
{
    QFETCH(qreal, points);
    QFETCH(QString, locale);
    // Copies the locale in force, so that it can be put back. The guard does so even when a failed
    // check leaves the function early, and later tests keep their date texts.
    const QLocale before;
    QLocale::setDefault(QLocale(locale));
    const auto restoreLocale = qScopeGuard([before] { QLocale::setDefault(before); });
    const auto font = TestSupport::appFontOfSize(points);
    // Two digits for day, month, hour and minute, which makes for a long date text.
    const QDateTime late(QDate(2026, 12, 28), QTime(23, 58));
    // The size works out at 999 400 bytes, so the size column has a long text to hold as well.
    m_factory->tree()->addFile(QStringLiteral("/dates/late.txt"), QByteArray(999'400'000 / 1000, 'x'), late.toUTC());
    connectBrowser();
    loadFolder(QStringLiteral("/dates"));
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // The folder holds this one file. Within this function entry and list hide the helpers of the
    // same names.
    const RemoteFile entry = m_browser->entries().constFirst();
    auto *list = view.findChild<QAbstractItemView *>();
    // Measured with the font that the rows derive from the list's own, so the needed width grows
    // with the font size under test.
    const QFontMetrics caption(RemoteListingPresentation::captionFont(list->font()));
    const auto *date = view.findChild<QWidget *>(QStringLiteral("sortBymodified"));
    const auto *size = view.findChild<QWidget *>(QStringLiteral("sortBysize"));
    QVERIFY(date && size);
    // The header cell has to be as wide as the date text plus 6 px. The rows' columns follow the
    // header's, so a width that is enough here keeps the time from being cut off.
    QVERIFY2(date->width() >= caption.horizontalAdvance(entry.displayModified()) + 6,
             qPrintable(QStringLiteral("%1 px for \u201C%2\u201D").arg(date->width()).arg(entry.displayModified())));
    QVERIFY2(size->width() >= caption.horizontalAdvance(entry.displaySize()),
             qPrintable(QStringLiteral("%1 px for \u201C%2\u201D").arg(size->width()).arg(entry.displaySize())));
}

void TestListing::everyControlIsNamed()
{
    connectBrowser();
    loadFolder(QStringLiteral("/d/alpha"));
    RemoteListingView view(*m_state);
    view.setSession(m_site, m_browser, m_queue);
    view.resize(700, 400);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));
    // Error row and banner are brought up first, so that their labels and buttons are among the
    // controls checked.
    m_browser->setLastError(QStringLiteral("Something failed."));
    view.actions().showBanner(QStringLiteral("Public URL copied — a.txt"));
    QVERIFY(!view.accessibleName().isEmpty());
    for (QWidget *widget : view.findChildren<QWidget *>()) {
        // Buttons, labels, item views and progress bars; plain containers need no name.
        const bool control = qobject_cast<QAbstractButton *>(widget) || qobject_cast<QLabel *>(widget)
            || qobject_cast<QAbstractItemView *>(widget) || qobject_cast<QProgressBar *>(widget);
        // isVisibleTo() asks whether the widget would show along with the view, so controls on
        // pages not in front are left out.
        if (!control || !widget->isVisibleTo(&view))
            continue;
        // The class name is reported because an unnamed widget has nothing else to tell it by.
        QVERIFY2(!widget->objectName().isEmpty(), widget->metaObject()->className());
        QVERIFY2(!widget->accessibleName().isEmpty(), qPrintable(widget->objectName()));
    }
}

// Creates the application object and runs the slots. The class with Q_OBJECT is defined in this
// source file and not in a header, so moc's output for it is included below.
QTEST_MAIN(TestListing)
#include "tst_listing.moc"
