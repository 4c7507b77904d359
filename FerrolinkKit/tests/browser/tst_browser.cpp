/*
 * Drives RemoteBrowser against scripted sessions over an in-memory file tree, with an in-memory
 * secret store and redirected preferences, and checks what it publishes, logs and asks of the
 * session. init() rebuilds tree, secrets, log sink and session factory, and makeBrowser() or
 * connectedBrowser() wires a browser to that factory. A test then runs a coroutine to its end with
 * QCoro::waitFor, or parks it at a gate, starts something that overlaps, and releases the gate.
 * The log sinks and the secret store are process-wide, so init() must install them before a
 * browser connects and cleanup() takes them out again.
 */
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QCoroTask>
#include <QRandomGenerator>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <memory>
#include <mutex>

using Op = FakeTransferSession::Operation;
using Kind = RemoteFile::Kind;
using StateKind = RemoteBrowser::State::Kind;

namespace {

// Keeps log entries in arrival order so that a test can compare them as text. The mutex guards the
// list on both paths, so an entry may be written on one thread while another reads.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    // Hands out a copy taken under the lock. QList shares its data until one side writes, so the
    // copy costs little and a later write() does not change what the caller holds.
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }
    // "E transmit: text" lines, for readable comparisons.
    QStringList lines() const
    {
        QStringList result;
        // Works on the snapshot from entries(), so the lock is already released while the texts
        // are formatted and a writer is not held up.
        for (const LogEntry &entry : entries()) {
            // The three-argument arg() fills its markers in one pass, so a "%1" inside a logged
            // message stays as it is.
            result << QStringLiteral("%1 %2: %3")
                          .arg(LogLevels::shortTag(entry.level), entry.category, entry.message);
        }
        return result;
    }

private:
    // Mutable because entries() is const and still has to lock.
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

QString infoLine(const QString &text) { return QStringLiteral("I transmit: ") + text; }
QString errorLine(const QString &text) { return QStringLiteral("E transmit: ") + text; }

// Fixed rather than fresh, because connectChoosesSecret() stores secrets under this id and the
// browser has to find them through its site.
const QUuid siteId = QUuid::fromString(QStringLiteral("{6f1c2a4e-8d3b-4e2f-9a71-0c5d3e2b1a90}"));

// The default site of makeBrowser() and connectedBrowser(). Host and user name are filled and the
// port is in range, so isValid() holds; the host "example.test" returns word for word in the
// expected log lines.
TransferSite makeSite(TransferSite::AuthMethod method = TransferSite::AuthMethod::Password,
                      const QString &remotePath = {})
{
    return TransferSite(siteId, QStringLiteral("Example"), TransferProtocolKind::Sftp,
                        QStringLiteral("example.test"), 22, QStringLiteral("me"), method,
                        QString(), remotePath, 15);
}

// Builds a listing entry by hand, its path joined from directory and name. It need not exist in
// the fake tree: the sort tests never look their entries up, and the download of "gone" depends on
// its absence.
RemoteFile entry(const QString &name, Kind kind = Kind::File, qint64 size = 0,
                 std::optional<QDateTime> modified = std::nullopt, const QString &directory = QStringLiteral("/d"))
{
    return RemoteFile(name, RemotePath::join(directory, name), kind, size, modified, std::nullopt);
}

// Keeps the order of the entries, so comparing its result checks the sorting as well as the
// contents.
QStringList namesOf(const QList<RemoteFile> &entries)
{
    QStringList names;
    for (const RemoteFile &file : entries)
        names << file.name;
    return names;
}

// Noon in UTC, so the order of the dates does not depend on the time zone of the machine. The
// argument must be a day of January, 1 to 31, or the date is invalid.
QDateTime day(int d)
{
    return QDateTime(QDate(2026, 1, d), QTime(12, 0), Qt::UTC);
}

// Every entry shown lives in the folder shown: no listing under another folder's path.
bool listingMatchesPath(const RemoteBrowser &browser)
{
    // An empty listing passes, so a test that needs entries has to check for them separately.
    for (const RemoteFile &file : browser.entries()) {
        if (RemotePath::parent(file.path) != browser.currentPath())
            return false;
    }
    return true;
}

// The refusal that tests inject with failNext(). Its description() is then the text they expect in
// lastError and, for a listing, in the log line.
TransferError remoteError(const QString &path)
{
    return TransferError::remote(QStringLiteral("SSH_FX_PERMISSION_DENIED"), path,
                                 QStringLiteral("Permission denied"));
}

// One spy per published field.
struct Spies {
    // Counting starts at construction, so a test creates this after its set-up to see just what
    // the step under test publishes.
    explicit Spies(RemoteBrowser *b)
        : state(b, &RemoteBrowser::stateChanged),
          currentPath(b, &RemoteBrowser::currentPathChanged),
          entries(b, &RemoteBrowser::entriesChanged),
          isLoading(b, &RemoteBrowser::isLoadingChanged),
          lastError(b, &RemoteBrowser::lastErrorChanged),
          showHidden(b, &RemoteBrowser::showHiddenChanged),
          sortField(b, &RemoteBrowser::sortFieldChanged),
          sortAscending(b, &RemoteBrowser::sortAscendingChanged),
          foldersFirst(b, &RemoteBrowser::foldersFirstChanged),
          session(b, &RemoteBrowser::sessionChanged),
          history(b, &RemoteBrowser::historyChanged),
          visible(b, &RemoteBrowser::visibleEntriesChanged)
    {
    }
    // Members are initialised in the order declared here, whatever the constructor's list says, so
    // keep both in the same order when adding a spy.
    QSignalSpy state, currentPath, entries, isLoading, lastError, showHidden, sortField,
        sortAscending, foldersFirst, session, history, visible;
};

} // namespace

// Qt Test runs the private slots in declaration order, feeds a slot from the one with the same
// name plus "_data", and calls init() and cleanup() around each data row. The helpers stand under
// plain private, outside the slots, so that they are not taken for tests.
class TestBrowser : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Connection.
    void initialState();
    void connectListsStartingDirectory();
    void connectChoosesSecret_data();
    void connectChoosesSecret();
    void connectFailures_data();
    void connectFailures();
    void secondConnectWhileConnectingIsIgnored();
    void reconnectReplacesSessionWithoutDisconnect();
    void startingDirectoryListingFails();
    void disconnectResets();

    // Navigation.
    void navigateNormalises_data();
    void navigateNormalises();
    void navigateSamePathAddsNoHistory();
    void openGoUpGoBack();
    void openFileAndSymlinks();
    void goBackEdges();
    void listingFailureKeepsEverything();
    void withoutSessionOnlyTheErrorChanges();
    void refreshOnlyWhileConnected();
    void publishesOnlyRealChanges();

    // Ordering, hidden files, preferences.
    void sortOrders_data();
    void sortOrders();
    void largeListingMatchesPlainComparison();
    void hiddenFiles();
    void visibleEntriesFollowChanges();
    void sortFieldTexts();
    void preferencesPersist();
    void preferencesLoadRules();
    void assigningSameValueStillSaves();
    void applySort();

    // File operations.
    void makeDirectoryRefreshes();
    void deleteAskForTheRightRemoval();
    void renameWithinOwnParent();
    void uploadIntoShownFolder();
    void downloadDoesNotRefresh();
    void operationsWhileDisconnected();
    void failedOperationKeepsListing();
    void failedRefreshAfterOperation();

    // Overlaps.
    void newerListingStopsTheOneUnderWay();
    void listingEndingAfterDisconnectIsDropped();
    void connectEndingAfterDisconnect_data();
    void connectEndingAfterDisconnect();
    void operationEndingAfterDisconnectDoesNotRefresh();
    void loadingFlagClearedByFirstToFinish();
    void shutdownStopsAConnectUnderWay_data();
    void shutdownStopsAConnectUnderWay();
    void cancelConnectClosesWhatItOpened_data();
    void cancelConnectClosesWhatItOpened();
    void browserGoneWhileWaiting_data();
    void browserGoneWhileWaiting();

    void errorTexts();

private:
    std::unique_ptr<RemoteBrowser> makeBrowser(TransferSite site = makeSite());
    std::unique_ptr<RemoteBrowser> connectedBrowser(TransferSite site = makeSite());
    static void clearPreferences();

    // Lives as long as the test object, because the redirected settings path is process-wide and
    // points into it for the whole run.
    QTemporaryDir m_settingsDir;
    // The store that init() also installs as the shared one; the handle kept here lets a test
    // count the reads.
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
    // The sink currently installed. Some tests replace it halfway, so that lines() leaves out what
    // their set-up logged.
    std::shared_ptr<CapturingSink> m_log;
    // Rebuilt by init(), so makeCount() starts at 0 and a configuration left over from one test
    // cannot reach the next.
    std::unique_ptr<FakeSessionFactory> m_factory;
};

void TestBrowser::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Keep the user's own preferences out of reach.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    // setPath() works per format, so both are redirected. It has to happen before the first
    // QSettings object is made, since objects that already exist keep their path.
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
    // With the threshold at Debug, a check that no line was logged also covers debug lines, which
    // a higher threshold would hide.
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

void TestBrowser::init()
{
    // The settings folder is shared by the whole run and a browser reads its preferences when
    // created, so values saved by an earlier test would otherwise change the starting options.
    clearPreferences();
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(m_secrets);
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});
    m_factory = std::make_unique<FakeSessionFactory>();
    // Makes /home/me a folder of five entries: docs, .profile, notes.md and two links. Without the
    // dot file four are visible. Many tests compare exact name lists, so a new entry here has to
    // be added there too.
    auto tree = m_factory->tree();
    tree->addDirectory(QStringLiteral("/home/me/docs"));
    tree->addDirectory(QStringLiteral("/home/me/docs/old"));
    tree->addFile(QStringLiteral("/home/me/docs/report.txt"), "report");
    tree->addFile(QStringLiteral("/home/me/.profile"), "x");
    tree->addFile(QStringLiteral("/home/me/notes.md"), "notes");
    tree->addSymlink(QStringLiteral("/home/me/link-docs"), QStringLiteral("/home/me/docs"));
    tree->addSymlink(QStringLiteral("/home/me/link-notes"), QStringLiteral("/home/me/notes.md"));
    tree->addDirectory(QStringLiteral("/srv/www"));
    // Applies to later sessions as well, so a reconnect starts in /home/me again. What a test
    // passes to configureNext() comes on top of this, for one session.
    m_factory->configureEach(
        [](FakeTransferSession &session) { session.setDefaultDirectory(QStringLiteral("/home/me")); });
}

void TestBrowser::cleanup()
{
    // Takes the sink out of the process-wide log, so that nothing logged between two tests lands
    // in the list of a finished one.
    Log::shared().setSinks({});
    Platform::SecretStore::setShared(nullptr);
    // The test function has returned by now, so the browsers it held as locals are gone before the
    // factory that made their sessions.
    m_factory.reset();
}

void TestBrowser::clearPreferences()
{
    // Organisation and application must be those RemoteBrowser saves under, or nothing is cleared;
    // preferencesPersist() checks the resulting file name. The temporary object writes the change
    // out when it is destroyed at the end of the statement.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
}

// The browser comes back unconnected; a session is made only once connect() runs, so a test can
// still configure the next session after this call.
std::unique_ptr<RemoteBrowser> TestBrowser::makeBrowser(TransferSite site)
{
    return std::make_unique<RemoteBrowser>(std::move(site), m_factory->maker());
}

std::unique_ptr<RemoteBrowser> TestBrowser::connectedBrowser(TransferSite site)
{
    auto browser = makeBrowser(std::move(site));
    // Runs the connect to its end, including the listing of /home/me. A session from here
    // therefore starts with one List call on record, which tests either count or drop with
    // clearCalls().
    QCoro::waitFor(browser->connect(QStringLiteral("pw")));
    if (!browser->isConnected())
        qWarning("connect failed: %s", qPrintable(browser->lastError().value_or(QString())));
    // Returned even after a failed connect, which is only printed as a warning above; the test's
    // own checks then fail on it.
    return browser;
}

// ---- connection ---------------------------------------------------------------------------

void TestBrowser::initialState()
{
    // Nothing is awaited in this test, so the values below are those a new browser has before it
    // has met a session.
    auto browser = makeBrowser();
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    QVERIFY(browser->entries().isEmpty());
    QVERIFY(browser->history().isEmpty());
    QVERIFY(!browser->lastError());
    QVERIFY(!browser->isLoading());
    QVERIFY(!browser->session());
    QVERIFY(!browser->canGoUp());
    QVERIFY(!browser->isConnected());
    QCOMPARE(browser->sortField(), SortField::Name);
    QVERIFY(browser->sortAscending());
    QVERIFY(browser->foldersFirst());
    QVERIFY(!browser->showHidden());
    // Even the root yields a crumb, so a path bar is not empty before the connect.
    QCOMPARE(browser->breadcrumb(), (QList<RemotePath::Crumb> {{"/", "/"}}));
    // The maker is handed over at creation but called by connect(), so creating a browser contacts
    // nothing.
    QCOMPARE(m_factory->makeCount(), 0);
    // Reading the preferences at creation writes nothing back.
    QVERIFY(QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).allKeys().isEmpty());
}

// Follows one successful connect from its first state to the listing of the folder that the server
// names as the starting directory.
void TestBrowser::connectListsStartingDirectory()
{
    auto browser = makeBrowser();
    Spies spies(browser.get());
    // Records the state inside the handler. A spy would give the number of changes but not which
    // state the browser showed at each of them.
    QList<StateKind> seen;
    connect(browser.get(), &RemoteBrowser::stateChanged, this,
            [&] { seen << browser->state().kind(); });

    QCoro::waitFor(browser->connect(QStringLiteral("pw")));

    QCOMPARE(seen, (QList<StateKind> {StateKind::Connecting, StateKind::Connected}));
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
    QCOMPARE(browser->entries(), m_factory->tree()->children(QStringLiteral("/home/me")));
    QVERIFY(browser->history().isEmpty());
    QVERIFY(!browser->lastError());
    QVERIFY(!browser->isLoading());
    // Cast to the base type because QCOMPARE wants the same type on both sides; the comparison is
    // of the pointers, so it must be the very session the factory made.
    QCOMPARE(browser->session(), std::static_pointer_cast<TransferSession>(m_factory->lastSession()));
    QCOMPARE(spies.session.count(), 1);
    // Two changes are one switch on and one switch off, so the flag does not flicker between the
    // login and the listing.
    QCOMPARE(spies.isLoading.count(), 2);
    // The move from "/" to the starting directory is not a navigation by the user. If it were
    // recorded, going back after a connect would lead to a folder never shown.
    QCOMPARE(spies.history.count(), 0);
    QVERIFY(browser->canGoUp());
    // "/home/me" gives the root, "home" and "me".
    QCOMPARE(browser->breadcrumb().size(), 3);
    QCOMPARE(m_log->lines(),
             QStringList {infoLine("Connected to example.test; starting directory resolved to /home/me")});

    auto session = m_factory->lastSession();
    QCOMPARE(session->calls(Op::List).size(), 1);
    QCOMPARE(session->calls(Op::List).first().path, QStringLiteral("/home/me"));
}

void TestBrowser::connectChoosesSecret_data()
{
    QTest::addColumn<bool>("privateKey");
    QTest::addColumn<bool>("hasArgument");
    QTest::addColumn<QString>("argument");
    QTest::addColumn<bool>("readsKeyring");
    QTest::addColumn<QString>("expected"); // "<none>" for no secret

    QTest::newRow("typed password") << false << true << "typed" << false << "typed";
    // An optional that holds a value counts as typed whatever the text is, so the keyring stays
    // unread although a password is stored there.
    QTest::newRow("empty text is a password") << false << true << "" << false << "";
    QTest::newRow("stored password") << false << false << "" << true << "stored-password";
    // A site with a private key must get the passphrase and not the password stored under the same
    // id.
    QTest::newRow("stored passphrase for a key site") << true << false << "" << true << "stored-passphrase";
    QTest::newRow("typed passphrase for a key site") << true << true << "typed" << false << "typed";
}

void TestBrowser::connectChoosesSecret()
{
    QFETCH(bool, privateKey);
    QFETCH(bool, hasArgument);
    QFETCH(QString, argument);
    QFETCH(bool, readsKeyring);
    QFETCH(QString, expected);

    // Both secrets are stored for all rows, so choosing the wrong purpose shows up as the wrong
    // text instead of going unnoticed.
    QVERIFY(CredentialStore::setSecret(QStringLiteral("stored-password"), siteId,
                                       CredentialStore::Purpose::Password));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("stored-passphrase"), siteId,
                                       CredentialStore::Purpose::KeyPassphrase));
    // Taken after the two secrets are stored, so that any read made while storing is left out of
    // the comparison at the end.
    const int readsBefore = m_secrets->callCount(Platform::MemorySecretStore::Call::Copy);

    auto browser = makeBrowser(makeSite(privateKey ? TransferSite::AuthMethod::PrivateKey
                                                   : TransferSite::AuthMethod::Password));
    // An empty optional tells the browser to look the secret up itself; that is the difference the
    // "hasArgument" column makes.
    QCoro::waitFor(browser->connect(hasArgument ? std::optional<QString>(argument) : std::nullopt));

    QVERIFY(browser->isConnected());
    const auto calls = m_factory->lastSession()->calls(Op::Connect);
    QCOMPARE(calls.size(), 1);
    QVERIFY(calls.first().secret.has_value());
    QCOMPARE(*calls.first().secret, expected);
    // Compared as a yes or no: what matters is whether the keyring was touched, not how many reads
    // the lookup took.
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Copy) > readsBefore, readsKeyring);
}

// Names the step of the connect that breaks and the text expected from it. The text is taken from
// description() of the same error that the test injects, so rewording an error does not break the
// rows.
void TestBrowser::connectFailures_data()
{
    QTest::addColumn<QString>("step");
    QTest::addColumn<QString>("text");

    QTest::newRow("session cannot be made")
        << "make" << TransferError::invalidSite(QStringLiteral("host and username are required")).description();
    QTest::newRow("authentication refused")
        << "connect" << TransferError::authenticationFailed(QStringLiteral("password refused")).description();
    QTest::newRow("starting directory unknown")
        << "directory" << TransferError::notConnected().description();
}

// A connect can fail at three places: making the session, logging in, and asking for the starting
// directory. All three must end alike, with the failure as state and error line, no session, and
// the folder shown before still in place.
void TestBrowser::connectFailures()
{
    QFETCH(QString, step);
    QFETCH(QString, text);

    // Connected first, in a folder with history, so that we see what a failed reconnect keeps.
    auto browser = connectedBrowser();
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/docs")));
    // Fetched before the reconnect, as lastSession() moves on once another session has been made.
    const auto oldSession = m_factory->lastSession();
    const QString pathBefore = browser->currentPath();
    const QList<RemoteFile> entriesBefore = browser->entries();
    const QStringList historyBefore = browser->history();
    QVERIFY(!historyBefore.isEmpty());

    // These failures are set for the next session only; the one in use was made earlier and is not
    // affected.
    if (step == QStringLiteral("make")) {
        m_factory->failNextMake(TransferError::invalidSite(QStringLiteral("host and username are required")));
    } else if (step == QStringLiteral("connect")) {
        m_factory->configureNext([](FakeTransferSession &s) {
            s.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("password refused")));
        });
    } else {
        m_factory->configureNext(
            [](FakeTransferSession &s) { s.failNext(Op::DefaultDirectory, TransferError::notConnected()); });
    }
    // The new sink leaves out the lines of the first connect, so the comparison below can demand
    // exactly one line.
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});
    Spies spies(browser.get());

    QCoro::waitFor(browser->connect(QStringLiteral("pw")));

    QCOMPARE(browser->state(), RemoteBrowser::State::failed(text));
    QCOMPARE(browser->state().message(), text);
    QCOMPARE(browser->lastError(), std::optional<QString>(text));
    QVERIFY(!browser->session());
    // Only a lower bound, because the test does not fix how often the field is published before it
    // ends up empty.
    QVERIFY(spies.session.count() >= 1);
    QCOMPARE(browser->currentPath(), pathBefore);
    QCOMPARE(browser->entries(), entriesBefore);
    QCOMPARE(browser->history(), historyBefore);
    QVERIFY(!browser->isLoading());
    // Whichever step failed, there is a single line of the same form, and no "Connected" line,
    // since that one needs the starting directory.
    QCOMPARE(m_log->lines(), QStringList {errorLine("Connect to example.test failed: " + text)});
    // The session that was replaced, and the one that failed, get no disconnect.
    QCOMPARE(oldSession->count(Op::Disconnect), 0);
    QCOMPARE(m_factory->lastSession()->count(Op::Disconnect), 0);
    // A failed browser does not refresh; a listing asked for needs a connect first.
    QCoro::waitFor(browser->refresh());
    QCOMPARE(browser->lastError(), std::optional<QString>(text));
    QCoro::waitFor(browser->navigate(QStringLiteral("/srv")));
    QCOMPARE(browser->lastError(), std::optional<QString>(QStringLiteral("Not connected. Connect to the site first.")));
    // The refused navigation leaves the old folder on show; it replaces the error text and nothing
    // else.
    QCOMPARE(browser->currentPath(), pathBefore);
    QVERIFY(!browser->isLoading());
}

// Parks a first connect at its login and starts a second one meanwhile. The second must return at
// once and leave no trace, neither a session nor a signal.
void TestBrowser::secondConnectWhileConnectingIsIgnored()
{
    std::shared_ptr<FakeGate> gate;
    // Runs when connect() makes the session, so the gate pointer is empty until then. The lambda
    // writes to it by reference, which is why the variable is declared in the test itself.
    m_factory->configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Connect); });
    auto browser = makeBrowser();

    // A QCoro task starts running when it is called, so this connect is already under way although
    // nothing awaits it yet.
    auto first = browser->connect(QStringLiteral("one"));
    // The pointer is tested first because a connect that made no session would have left it empty.
    // Waiting until the gate is reached makes the overlap certain instead of a matter of timing.
    QVERIFY(gate && gate->waitUntilReached());
    QCOMPARE(browser->state(), RemoteBrowser::State::connecting());

    Spies spies(browser.get());
    // Awaited while the gate is still shut: had the second connect waited for the first, the test
    // would hang here.
    QCoro::waitFor(browser->connect(QStringLiteral("two")));
    QCOMPARE(m_factory->makeCount(), 1);
    QCOMPARE(spies.state.count(), 0);
    QCOMPARE(spies.lastError.count(), 0);

    gate->open();
    QCoro::waitFor(first);
    QVERIFY(browser->isConnected());
    // The password of the ignored call is dropped; it is neither used for the login under way nor
    // kept for a later one.
    QCOMPARE(*m_factory->lastSession()->calls(Op::Connect).first().secret, QStringLiteral("one"));
}

// A connect on a connected browser makes a second session and puts it in the place of the first,
// which gets no Disconnect call.
void TestBrowser::reconnectReplacesSessionWithoutDisconnect()
{
    auto browser = connectedBrowser();
    const auto first = m_factory->lastSession();
    browser->setLastError(QStringLiteral("old error"));
    // Created after the old error is set, so the one change counted below is its clearing.
    QSignalSpy lastErrors(browser.get(), &RemoteBrowser::lastErrorChanged);

    QCoro::waitFor(browser->connect(QStringLiteral("pw")));

    QVERIFY(browser->isConnected());
    QCOMPARE(m_factory->makeCount(), 2);
    QCOMPARE(browser->session(), std::static_pointer_cast<TransferSession>(m_factory->lastSession()));
    QVERIFY(browser->session() != std::static_pointer_cast<TransferSession>(first));
    QCOMPARE(first->count(Op::Disconnect), 0);
    // Cleared at the start of the connect.
    QVERIFY(!browser->lastError());
    QCOMPARE(lastErrors.count(), 1);
}

// The login works but the first listing is refused. The browser stays connected, since the session
// is good, and still shows "/", because the path moves only together with a listing that
// succeeded.
void TestBrowser::startingDirectoryListingFails()
{
    const TransferError error = remoteError(QStringLiteral("/home/me"));
    m_factory->configureNext([&](FakeTransferSession &s) { s.failNext(Op::List, error); });
    auto browser = makeBrowser();

    QCoro::waitFor(browser->connect(QStringLiteral("pw")));

    QVERIFY(browser->isConnected());
    QVERIFY(browser->session());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    QVERIFY(browser->entries().isEmpty());
    QCOMPARE(browser->lastError(), std::optional<QString>(error.description()));
    QVERIFY(!browser->isLoading());
    // The order matters: the connect is logged as done before the listing is tried, so a refused
    // folder does not read like a refused login.
    QCOMPARE(m_log->lines(),
             (QStringList {infoLine("Connected to example.test; starting directory resolved to /home/me"),
                           errorLine("List /home/me failed: " + error.description())}));
}

void TestBrowser::disconnectResets()
{
    // Without a session.
    {
        auto browser = makeBrowser();
        // Set to show that a disconnect leaves the error line alone; connect() is the call that
        // clears it.
        browser->setLastError(QStringLiteral("kept"));
        Spies spies(browser.get());
        QCoro::waitFor(browser->disconnect());
        QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
        QCOMPARE(browser->lastError(), std::optional<QString>(QStringLiteral("kept")));
        // Writing "no session" over "no session" still publishes; the rest had nothing to change.
        QCOMPARE(spies.session.count(), 1);
        // Counts cannot be negative, so a sum of 0 means that each of these signals stayed silent.
        // Other tests use the same short form.
        QCOMPARE(spies.state.count() + spies.entries.count() + spies.history.count()
                     + spies.currentPath.count() + spies.lastError.count(),
                 0);
    }
    // With one, in a folder, with history and an error line.
    auto browser = connectedBrowser();
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/docs")));
    browser->setLastError(QStringLiteral("kept"));
    const auto session = m_factory->lastSession();
    // Fresh again, so that the empty log at the end speaks for the disconnect alone.
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});

    QCoro::waitFor(browser->disconnect());

    QCOMPARE(session->count(Op::Disconnect), 1);
    QVERIFY(!session->connected());
    QVERIFY(!browser->session());
    QVERIFY(browser->entries().isEmpty());
    // The sorted visible list is cached, so it is checked on its own: it has to be thrown away
    // together with the entries.
    QVERIFY(browser->visibleEntries().isEmpty());
    QVERIFY(browser->history().isEmpty());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QCOMPARE(browser->lastError(), std::optional<QString>(QStringLiteral("kept")));
    QVERIFY(m_log->lines().isEmpty());
}

// ---- navigation ---------------------------------------------------------------------------

void TestBrowser::navigateNormalises_data()
{
    QTest::addColumn<QString>("asked");
    QTest::addColumn<QString>("shown");
    // A path without a leading slash starts at the root and not at the folder shown; otherwise
    // this row would end at /home/me/home/me/docs.
    QTest::newRow("relative") << "home/me/docs" << "/home/me/docs";
    QTest::newRow("doubled slashes, trailing slash") << "//home//me/docs/" << "/home/me/docs";
    // A space and a tab both count as blank, as they do for Whitespace::trimmed().
    QTest::newRow("spaces around") << " \t/srv/www " << "/srv/www";
    QTest::newRow("blank is the root") << "  " << "/";
}

void TestBrowser::navigateNormalises()
{
    QFETCH(QString, asked);
    QFETCH(QString, shown);
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    // Drops the connect's own listing from the record, so that the single List call below is this
    // navigation.
    session->clearCalls();

    QCoro::waitFor(browser->navigate(asked));

    QCOMPARE(session->calls(Op::List).size(), 1);
    // The session gets the normalised path, so the cleaning happens before the request and not
    // just for display.
    QCOMPARE(session->calls(Op::List).first().path, shown);
    QCOMPARE(browser->currentPath(), shown);
    // The folder left goes into the history, not the one entered.
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/home/me")});
    QVERIFY(listingMatchesPath(*browser));
}

void TestBrowser::navigateSamePathAddsNoHistory()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    // Added after the connect, so it can appear in the entries only if the folder is really listed
    // again.
    m_factory->tree()->addFile(QStringLiteral("/home/me/new.txt"));
    QSignalSpy history(browser.get(), &RemoteBrowser::historyChanged);

    // Normalising removes the trailing slash and the target equals the folder shown. Even with
    // history asked for, nothing is recorded, or going back would seem to do nothing.
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/"), true));

    // One call from the connect and one from this navigation: the same path is not answered from
    // what is already there.
    QCOMPARE(session->count(Op::List), 2);
    QVERIFY(browser->history().isEmpty());
    QCOMPARE(history.count(), 0);
    QVERIFY(namesOf(browser->entries()).contains(QStringLiteral("new.txt")));
}

void TestBrowser::openGoUpGoBack()
{
    auto browser = connectedBrowser();
    // With false as second argument the folder left is not recorded, which gives the steps below
    // an empty history to start from.
    QCoro::waitFor(browser->navigate(QStringLiteral("/"), false));
    QVERIFY(browser->history().isEmpty());

    const RemoteFile home = entry(QStringLiteral("home"), Kind::Directory, 0, std::nullopt, QStringLiteral("/"));
    QCoro::waitFor(browser->open(home));
    QCOMPARE(browser->currentPath(), QStringLiteral("/home"));
    QCoro::waitFor(browser->open(entry(QStringLiteral("me"), Kind::Directory, 0, std::nullopt, QStringLiteral("/home"))));
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
    // Oldest first: opening "home" recorded "/", and opening "me" then recorded "/home".
    QCOMPARE(browser->history(), (QStringList {QStringLiteral("/"), QStringLiteral("/home")}));

    // Going back takes the last history entry, "/home", and does not record /home/me; otherwise
    // two calls in a row would swing between two folders.
    QCoro::waitFor(browser->goBack());
    QCOMPARE(browser->currentPath(), QStringLiteral("/home"));
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/")});
    QVERIFY(listingMatchesPath(*browser));

    // Going up is an ordinary navigation and does record the folder left, so "/home" returns to
    // the history that goBack() had just shortened.
    QCoro::waitFor(browser->goUp());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    QCOMPARE(browser->history(), (QStringList {QStringLiteral("/"), QStringLiteral("/home")}));
    QVERIFY(!browser->canGoUp());

    const auto session = m_factory->lastSession();
    session->clearCalls();
    QSignalSpy history(browser.get(), &RemoteBrowser::historyChanged);
    // At the root there is no parent to go to, so the call must end without a listing and without
    // touching the history.
    QCoro::waitFor(browser->goUp());
    QCOMPARE(session->count(Op::List), 0);
    QCOMPARE(history.count(), 0);
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
}

void TestBrowser::openFileAndSymlinks()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    session->clearCalls();
    // A copy, so that the lookups do not depend on which folder the browser shows by then.
    const auto entries = browser->entries();
    const auto find = [&](const QString &name) {
        for (const RemoteFile &file : entries) {
            if (file.name == name)
                return file;
        }
        qFatal("no entry %s", qPrintable(name));
    };

    QCoro::waitFor(browser->open(find(QStringLiteral("notes.md"))));
    // An entry of kind Other is handled like a plain file: opening it asks the server for nothing.
    QCoro::waitFor(browser->open(RemoteFile(QStringLiteral("dev"), QStringLiteral("/home/me/dev"), Kind::Other, 0, {}, {})));
    QCOMPARE(session->count(Op::List), 0);

    // A link to a file is asked for like a folder; the server's refusal ends in the error line.
    QCoro::waitFor(browser->open(find(QStringLiteral("link-notes"))));
    QCOMPARE(session->calls(Op::List).size(), 1);
    QCOMPARE(session->calls(Op::List).first().path, QStringLiteral("/home/me/link-notes"));
    QVERIFY(browser->lastError().has_value());
    QVERIFY(browser->lastError()->contains(QStringLiteral("/home/me/link-notes")));
    // Because the path moves only after a success, the refused link leaves the browser where it
    // was, with the next entries still valid.
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));

    // A link to a folder is entered, and a success clears the error line.
    QCoro::waitFor(browser->open(find(QStringLiteral("link-docs"))));
    // The path keeps the name of the link and is not replaced by its target /home/me/docs.
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me/link-docs"));
    QCOMPARE(namesOf(browser->entries()), (QStringList {QStringLiteral("old"), QStringLiteral("report.txt")}));
    QVERIFY(!browser->lastError());
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/home/me")});
}

// Covers going back with nothing to go back to, and going back to a folder that cannot be listed.
void TestBrowser::goBackEdges()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    session->clearCalls();

    // Empty history: nothing is listed, but the removal step still publishes.
    QSignalSpy history(browser.get(), &RemoteBrowser::historyChanged);
    QCoro::waitFor(browser->goBack());
    QCOMPARE(session->count(Op::List), 0);
    QCOMPARE(history.count(), 1);

    // The path is taken off before the listing: a failed listing loses it.
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/docs")));
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/home/me")});
    const TransferError error = remoteError(QStringLiteral("/home/me"));
    // Set after the navigation to docs has finished, so it strikes the listing that goBack() asks
    // for.
    session->failNext(Op::List, error);
    QCoro::waitFor(browser->goBack());
    QVERIFY(browser->history().isEmpty());
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me/docs"));
    QCOMPARE(browser->lastError(), std::optional<QString>(error.description()));
}

// A refused listing may change the error line and pulse the loading flag. Path, entries, history
// and state have to stay, so that the user keeps a usable folder.
void TestBrowser::listingFailureKeepsEverything()
{
    auto browser = connectedBrowser();
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/docs")));
    const auto entriesBefore = browser->entries();
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});
    Spies spies(browser.get());

    // Untidy on purpose: "/nowhere//here/" has to appear as "/nowhere/here" in both the error text
    // and the log line.
    QCoro::waitFor(browser->navigate(QStringLiteral("/nowhere//here/")));

    const TransferError expected = TransferError::remote(QStringLiteral("SSH_FX_NO_SUCH_FILE"),
                                                         QStringLiteral("/nowhere/here"),
                                                         QStringLiteral("No such file"));
    QCOMPARE(browser->lastError(), std::optional<QString>(expected.description()));
    QCOMPARE(m_log->lines(), QStringList {errorLine("List /nowhere/here failed: " + expected.description())});
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me/docs"));
    QCOMPARE(browser->entries(), entriesBefore);
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/home/me")});
    QVERIFY(browser->isConnected());
    QVERIFY(!browser->isLoading());
    // On and off again, as for a success; a failure that left the flag set would show a browser
    // loading for good.
    QCOMPARE(spies.isLoading.count(), 2);
    QCOMPARE(spies.state.count() + spies.currentPath.count() + spies.entries.count()
                 + spies.history.count(),
             0);
}

void TestBrowser::withoutSessionOnlyTheErrorChanges()
{
    const QString notConnected = QStringLiteral("Not connected. Connect to the site first.");
    auto browser = makeBrowser();
    Spies spies(browser.get());

    QCoro::waitFor(browser->navigate(QStringLiteral("/srv")));
    QCOMPARE(browser->lastError(), std::optional<QString>(notConnected));
    QCOMPARE(spies.lastError.count(), 1);
    // The missing session is noticed before the loading flag goes up, so not even a short flicker
    // is published.
    QCOMPARE(spies.isLoading.count() + spies.currentPath.count() + spies.entries.count()
                 + spies.history.count() + spies.state.count(),
             0);
    // Asking without a connection is shown to the user but not logged, unlike a listing that the
    // server refused.
    QVERIFY(m_log->lines().isEmpty());
    QCOMPARE(m_factory->makeCount(), 0);

    // After a disconnect, too.
    auto connected = connectedBrowser();
    QCoro::waitFor(connected->disconnect());
    // Opening a folder ends in the same check as navigate(), so the text is the same. The entry's
    // path does not exist in the tree, which makes no difference as no request is sent.
    QCoro::waitFor(connected->open(entry(QStringLiteral("docs"), Kind::Directory)));
    QCOMPARE(connected->lastError(), std::optional<QString>(notConnected));
    QCOMPARE(connected->currentPath(), QStringLiteral("/"));
    QVERIFY(!connected->isLoading());
}

void TestBrowser::refreshOnlyWhileConnected()
{
    // Disconnected, and failed.
    auto browser = makeBrowser();
    // Where navigate() would report the missing connection, a refresh stays silent.
    QCoro::waitFor(browser->refresh());
    QVERIFY(!browser->lastError());
    m_factory->configureNext([](FakeTransferSession &s) {
        s.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("no")));
    });
    QCoro::waitFor(browser->connect(QStringLiteral("pw")));
    QCOMPARE(browser->state().kind(), StateKind::Failed);
    // Removes the error of the failed login, so that one set by the refresh would be seen.
    browser->setLastError(std::nullopt);
    QCoro::waitFor(browser->refresh());
    QVERIFY(!browser->lastError());

    // Connecting: a reconnect of a connected browser holds a working session meanwhile.
    auto connected = connectedBrowser();
    const auto first = m_factory->lastSession();
    first->clearCalls();
    std::shared_ptr<FakeGate> gate;
    m_factory->configureNext([&gate](FakeTransferSession &s) { gate = s.holdNext(Op::Connect); });
    // Held at the login, this puts the browser in the connecting state. The refresh below must
    // then not fall back on the first session, although that one still works.
    auto reconnect = connected->connect(QStringLiteral("pw"));
    QVERIFY(gate && gate->waitUntilReached());
    QCoro::waitFor(connected->refresh());
    QCOMPARE(first->count(Op::List), 0);
    QVERIFY(!connected->lastError());
    gate->open();
    QCoro::waitFor(reconnect);

    // Connected: lists the folder shown again, without history.
    connected->setLastError(QStringLiteral("stale"));
    QCoro::waitFor(connected->refresh());
    // One listing from the reconnect and one from this refresh. A third would mean that the
    // refresh made while connecting had been kept and run later.
    QCOMPARE(m_factory->lastSession()->count(Op::List), 2);
    QVERIFY(connected->history().isEmpty());
    QVERIFY(!connected->lastError());
}

void TestBrowser::publishesOnlyRealChanges()
{
    auto browser = connectedBrowser();
    Spies spies(browser.get());

    // The tree has not changed, so the new listing equals the old one and only the loading flag
    // has anything to publish.
    QCoro::waitFor(browser->refresh());
    QCOMPARE(spies.isLoading.count(), 2);
    QCOMPARE(spies.entries.count() + spies.currentPath.count() + spies.lastError.count()
                 + spies.visible.count() + spies.history.count() + spies.state.count()
                 + spies.session.count(),
             0);

    browser->setLastError(QStringLiteral("x"));
    browser->setLastError(QStringLiteral("x"));
    browser->setLastError(std::nullopt);
    browser->setLastError(std::nullopt);
    // Four calls, two real changes: nothing to "x", and "x" back to nothing.
    QCOMPARE(spies.lastError.count(), 2);

    // A changed listing publishes the listing and the visible list, once each.
    m_factory->tree()->addFile(QStringLiteral("/home/me/added.txt"));
    QCoro::waitFor(browser->refresh());
    QCOMPARE(spies.entries.count(), 1);
    QCOMPARE(spies.visible.count(), 1);
    QCOMPARE(spies.currentPath.count(), 0);
}

// ---- ordering, hidden files, preferences --------------------------------------------------

void TestBrowser::sortOrders_data()
{
    QTest::addColumn<QList<RemoteFile>>("entries");
    QTest::addColumn<SortField>("field");
    QTest::addColumn<bool>("ascending");
    QTest::addColumn<bool>("foldersFirst");
    QTest::addColumn<QStringList>("expected");

    // The three lambdas build a folder, a file and a link in "/d". Names go through fromUtf8() so
    // that rows may hold letters outside ASCII.
    const auto d = [](const char *name) { return entry(QString::fromUtf8(name), Kind::Directory); };
    const auto f = [](const char *name, qint64 size = 0, std::optional<QDateTime> date = std::nullopt) {
        return entry(QString::fromUtf8(name), Kind::File, size, date);
    };
    const auto l = [](const char *name) { return entry(QString::fromUtf8(name), Kind::Symlink); };

    // As plain text "a10" comes before "a2", since "1" is less than "2"; the expected a2, a10
    // shows that digits are compared by value. The folder z moves between front and end with the
    // foldersFirst column.
    const QList<RemoteFile> numeric {f("b"), f("a10"), d("z"), f("a2")};
    QTest::newRow("name: numbers by value, directories first")
        << numeric << SortField::Name << true << true << QStringList {"z", "a2", "a10", "b"};
    QTest::newRow("name: without folders first")
        << numeric << SortField::Name << true << false << QStringList {"a2", "a10", "b", "z"};
    // The direction applies inside each group. Reversing the whole ascending list a, b, c, d would
    // put the files first and give d, c, b, a.
    QTest::newRow("name descending: directories still first, descending among themselves")
        << QList<RemoteFile> {f("c"), d("a"), f("d"), d("b")} << SortField::Name << false << true
        << QStringList {"b", "a", "d", "c"};
    QTest::newRow("name: letter case ignored")
        << QList<RemoteFile> {f("beta"), f("Alpha"), f("alpha2")} << SortField::Name << true << false
        << QStringList {"Alpha", "alpha2", "beta"};
    // The link has its own kind and is not counted as a directory, whatever it points to, so it
    // stays behind z even though its name comes first.
    QTest::newRow("name: a link to a folder sorts with the files")
        << QList<RemoteFile> {f("b"), l("a-link"), d("z")} << SortField::Name << true << true
        << QStringList {"z", "a-link", "b"};
    QTest::newRow("name: the same names keep the listing order")
        << QList<RemoteFile> {f("file"), f("b"), f("FILE")} << SortField::Name << true << false
        << QStringList {"b", "file", "FILE"};
    // Names equal but for case tie in both directions. Reversing the ascending result would give
    // FILE before file, so descending has to be a stable sort of its own.
    QTest::newRow("name descending: the same names keep the listing order")
        << QList<RemoteFile> {f("file"), f("b"), f("FILE")} << SortField::Name << false << false
        << QStringList {"file", "FILE", "b"};

    // The sizes give a tie, a and b at 10, with b listed first. The -1 takes part as an ordinary
    // number below 5, so e leads ascending and ends descending.
    const QList<RemoteFile> sized {f("b", 10), f("c", 5), f("a", 10), f("d", 20), f("e", -1)};
    QTest::newRow("size ascending, ties by name")
        << sized << SortField::Size << true << true << QStringList {"e", "c", "a", "b", "d"};
    // Only the size is turned round. A reversed ascending list would read d, b, a, c, e, with the
    // tied pair the wrong way.
    QTest::newRow("size descending, ties still by ascending name")
        << sized << SortField::Size << false << true << QStringList {"d", "a", "b", "c", "e"};

    // n1 and n2 carry no date and stand apart from the direction: they follow the dated entries
    // both ways, by name. The two entries of day 5 check ties among dated ones.
    const QList<RemoteFile> dated {f("n2"), f("late", 0, day(9)), f("n1"), f("early", 0, day(1)),
                                   f("b-same", 0, day(5)), f("a-same", 0, day(5))};
    QTest::newRow("date ascending, undated last by name")
        << dated << SortField::Modified << true << true
        << QStringList {"early", "a-same", "b-same", "late", "n1", "n2"};
    QTest::newRow("date descending, undated still last by name")
        << dated << SortField::Modified << false << true
        << QStringList {"late", "a-same", "b-same", "early", "n1", "n2"};

    // ".profile" counts as having no extension, and ".TXT" falls in one group with ".txt". The
    // folder dir.d stays in front, its dot notwithstanding, because folders come first.
    const QList<RemoteFile> kinds {f("b.TXT"), f("a.txt"), f("README"), f("x.md"), f(".profile"),
                                   f("c.txt"), d("dir.d"), f("Makefile")};
    QTest::newRow("kind ascending: no extension first, one group per extension")
        << kinds << SortField::Kind << true << true
        << QStringList {"dir.d", ".profile", "Makefile", "README", "x.md", "a.txt", "b.TXT", "c.txt"};
    // The groups change places but the names inside them still ascend: a.txt, b.TXT, c.txt.
    QTest::newRow("kind descending: no extension last")
        << kinds << SortField::Kind << false << true
        << QStringList {"dir.d", "a.txt", "b.TXT", "c.txt", "x.md", ".profile", "Makefile", "README"};
    QTest::newRow("kind: numbers in extensions by value")
        << QList<RemoteFile> {f("a.mp10"), f("a.mp3")} << SortField::Kind << true << true
        << QStringList {"a.mp3", "a.mp10"};
}

void TestBrowser::sortOrders()
{
    QFETCH(QList<RemoteFile>, entries);
    QFETCH(SortField, field);
    QFETCH(bool, ascending);
    QFETCH(bool, foldersFirst);
    QFETCH(QStringList, expected);

    // sorted() is static and takes its options as arguments, so the orders are checked without a
    // browser, a session or stored preferences.
    QCOMPARE(namesOf(RemoteBrowser::sorted(entries, field, ascending, foldersFirst)), expected);
}

void TestBrowser::largeListingMatchesPlainComparison()
{
    // Large enough for the collation keys to be made on several threads.
    QList<RemoteFile> entries;
    // A fixed seed gives the same listing on each run, so a failure can be repeated.
    QRandomGenerator random(7);
    // "IMG_" and "img_" differ only in case, so IMG_12 and img_12 tie and their order depends on
    // the sort being stable. "Ärger" brings in a letter outside ASCII.
    const QStringList stems {"IMG_", "img_", "Report ", "b", "Ärger", "z"};
    for (int i = 0; i < 12000; ++i) {
        const QString name = stems.at(int(random.bounded(stems.size()))) + QString::number(random.bounded(5000))
            + (random.bounded(2) ? QStringLiteral(".jpg") : QString());
        // About one entry in twenty is a folder, spread through the list, so that the grouping is
        // tested along with the names.
        entries << entry(name, random.bounded(20) == 0 ? Kind::Directory : Kind::File);
    }
    QList<RemoteFile> expected = entries;
    const QCollator collator = RemoteFileOrdering::fileNameCollator();
    // The reference result: it asks the collator about each pair directly, without keys. Stable,
    // because entries that tie have to stay in listing order.
    std::stable_sort(expected.begin(), expected.end(), [&](const RemoteFile &a, const RemoteFile &b) {
        if (a.isDirectory() != b.isDirectory())
            return a.isDirectory();
        return collator.compare(a.name, b.name) < 0;
    });
    // Compares whole entries and not just names, so two entries with the same name but different
    // kinds cannot be swapped unnoticed.
    QCOMPARE(RemoteBrowser::sorted(entries, SortField::Name, true, true), expected);
}

void TestBrowser::hiddenFiles()
{
    const QList<RemoteFile> entries {entry(QStringLiteral(".")), entry(QStringLiteral("..")),
                                     entry(QStringLiteral(".hidden"), Kind::Directory),
                                     entry(QStringLiteral("a.b")), entry(QStringLiteral("c"))};
    // The tree cannot hold "." and "..": a session that lists them as a server might.
    class ListingSession : public FakeTransferSession {
    public:
        ListingSession(TransferSite site, QList<RemoteFile> listing)
            : FakeTransferSession(std::move(site)), m_listing(std::move(listing)) {}
        // Answers with the fixed listing whatever path is asked for and ignores the stop token, so
        // the tree is not consulted.
        QCoro::Task<QList<RemoteFile>> list(QString, std::stop_token) override { co_return m_listing; }
        QList<RemoteFile> m_listing;
    };
    // The maker captures the listing by value because the browser calls it later, when the connect
    // makes the session.
    RemoteBrowser browser(makeSite(), [entries](const TransferSite &site) {
        return std::make_shared<ListingSession>(site, entries);
    });
    QCoro::waitFor(browser.connect(QStringLiteral("pw")));
    QCOMPARE(browser.entries(), entries);
    // A name counts as hidden when it begins with a dot, so "a.b" stays. The filter acts on the
    // visible list only; entries() above still holds all five.
    QCOMPARE(namesOf(browser.visibleEntries()), (QStringList {"a.b", "c"}));

    QSignalSpy visible(&browser, &RemoteBrowser::visibleEntriesChanged);
    browser.setShowHidden(true);
    QCOMPARE(visible.count(), 1);
    // ".hidden" leads because it is a folder and folders come first, not because of its name.
    QCOMPARE(namesOf(browser.visibleEntries()), (QStringList {".hidden", ".", "..", "a.b", "c"}));
}

void TestBrowser::visibleEntriesFollowChanges()
{
    auto browser = connectedBrowser();
    QCOMPARE(namesOf(browser->visibleEntries()),
             (QStringList {"docs", "link-docs", "link-notes", "notes.md"}));
    // Repeated reads hand out the one list worked out before, not a fresh sort each time;
    // neither an unchanged listing nor an option set to its present value throws it away.
    const QList<RemoteFile> first = browser->visibleEntries();
    // isSharedWith() asks whether both lists use the same memory. A second sort with an equal
    // result would pass a comparison of contents but fail here.
    QVERIFY(browser->visibleEntries().isSharedWith(first));
    QCoro::waitFor(browser->refresh());
    browser->setSortField(SortField::Name);
    browser->setShowHidden(false);
    QVERIFY(browser->visibleEntries().isSharedWith(first));

    QSignalSpy visible(browser.get(), &RemoteBrowser::visibleEntriesChanged);
    browser->setSortAscending(false);
    QCOMPARE(namesOf(browser->visibleEntries()),
             (QStringList {"docs", "notes.md", "link-notes", "link-docs"}));
    browser->setFoldersFirst(false);
    QCOMPARE(namesOf(browser->visibleEntries()),
             (QStringList {"notes.md", "link-notes", "link-docs", "docs"}));
    browser->setShowHidden(true);
    QCOMPARE(browser->visibleEntries().size(), 5);
    browser->setSortField(SortField::Size);
    // With foldersFirst off, docs leads by its size alone. notes.md holds 5 bytes and .profile 1,
    // and the two links follow in name order.
    QCOMPARE(namesOf(browser->visibleEntries()),
             (QStringList {"docs", "notes.md", ".profile", "link-docs", "link-notes"}));
    // One signal for each option changed so far: direction, folders first, hidden files, sort
    // field.
    QCOMPARE(visible.count(), 4);

    // A new listing of the same folder replaces the cached order.
    m_factory->tree()->addFile(QStringLiteral("/home/me/zzz-big.bin"), QByteArray(10000, 'x'));
    QCoro::waitFor(browser->refresh());
    // The folder is the same but its listing differs, so exactly one more signal is due.
    QCOMPARE(visible.count(), 5);
    QCOMPARE(namesOf(browser->visibleEntries()).first(), QStringLiteral("zzz-big.bin"));
    QCOMPARE(browser->visibleEntries(),
             RemoteBrowser::sorted(browser->entries(), SortField::Size, false, false));
    // The list taken at the start still holds the old contents, since copies handed out are
    // separate from the cache once it is replaced.
    QVERIFY(!browser->visibleEntries().isSharedWith(first));

    // Setting an option to its present value changes nothing visible.
    browser->setSortField(SortField::Size);
    QCOMPARE(visible.count(), 5);
}

void TestBrowser::sortFieldTexts()
{
    QCOMPARE(SortFields::allCases(),
             (QList<SortField> {SortField::Name, SortField::Size, SortField::Modified, SortField::Kind}));
    QStringList raw, titles, images;
    for (SortField field : SortFields::allCases()) {
        raw << SortFields::rawValue(field);
        titles << SortFields::displayName(field);
        images << SortFields::systemImage(field);
        // The stored text of a field has to lead back to the same field, or a saved sort order
        // would be lost at the next start.
        QCOMPARE(SortFields::fromRawValue(SortFields::rawValue(field)), std::optional<SortField>(field));
    }
    // These texts are written to the settings, so changing one would make preferences already
    // saved unreadable. The titles below are for display and carry no such tie.
    QCOMPARE(raw, (QStringList {"name", "size", "modified", "kind"}));
    QCOMPARE(titles, (QStringList {"Name", "Size", "Date Modified", "Kind"}));
    QCOMPARE(images, (QStringList {"textformat", "arrow.up.arrow.down.square", "calendar", "doc"}));
    // Lookup is exact: neither a different case nor a made-up word is accepted, and
    // refreshPreferences() relies on that to keep its present field.
    QVERIFY(!SortFields::fromRawValue(QStringLiteral("Name")));
    QVERIFY(!SortFields::fromRawValue(QStringLiteral("date")));
    QVERIFY(!SortFields::fromRawValue(QString()));
}

// Options set in one browser are saved at once and belong to all sites, so a browser created later
// starts with them.
void TestBrowser::preferencesPersist()
{
    {
        // Confined to its own block, so the browser is gone and what is read below can only come
        // from the settings.
        auto browser = makeBrowser();
        browser->setSortField(SortField::Modified);
        browser->setSortAscending(false);
        browser->setFoldersFirst(false);
        browser->setShowHidden(true);
    }
    QSettings settings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
    // Makes sure this object sees what the browser wrote through a QSettings object of its own.
    settings.sync();
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.sortField")).toString(), QStringLiteral("modified"));
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.sortAscending")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.foldersFirst")).toBool(), false);
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.showHidden")).toBool(), true);
    // In the file of organisation "halvane", application "Ferrolink", below the settings root.
    QVERIFY(settings.fileName().startsWith(m_settingsDir.path()));
    QVERIFY(settings.fileName().endsWith(QStringLiteral("halvane/Ferrolink.conf")));

    // A new browser of another site starts with them; another browser picks them up on request.
    auto other = makeBrowser();
    QCOMPARE(other->sortField(), SortField::Modified);
    QVERIFY(!other->sortAscending());
    QVERIFY(!other->foldersFirst());
    QVERIFY(other->showHidden());

    auto third = makeBrowser();
    // A saved change is not pushed to browsers that already exist: third keeps Modified until it
    // is told to read again.
    other->setSortField(SortField::Kind);
    QCOMPARE(third->sortField(), SortField::Modified);
    QSignalSpy sortField(third.get(), &RemoteBrowser::sortFieldChanged);
    QSignalSpy ascending(third.get(), &RemoteBrowser::sortAscendingChanged);
    third->refreshPreferences();
    QCOMPARE(third->sortField(), SortField::Kind);
    QCOMPARE(sortField.count(), 1);
    // Reading again loads all options, but those that come out equal publish nothing.
    QCOMPARE(ascending.count(), 0);
}

void TestBrowser::preferencesLoadRules()
{
    auto browser = makeBrowser();
    // All four options are moved away from their defaults, so that a value kept can be told from
    // one reset.
    browser->setSortField(SortField::Size);
    browser->setSortAscending(false);
    browser->setFoldersFirst(false);
    browser->setShowHidden(true);

    // Only an unknown sort field stored: the sort options stay, the hidden files go off.
    clearPreferences();
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"))
        .setValue(QStringLiteral("FerrolinkKit.sortField"), QStringLiteral("date"));
    browser->refreshPreferences();
    // Neither reset to Name nor taken from the unknown text "date": what cannot be read leaves the
    // option as it was.
    QCOMPARE(browser->sortField(), SortField::Size);
    QVERIFY(!browser->sortAscending());
    QVERIFY(!browser->foldersFirst());
    QVERIFY(!browser->showHidden());
    // Reading writes nothing back.
    QCOMPARE(QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).allKeys(),
             QStringList {QStringLiteral("FerrolinkKit.sortField")});

    // Stored texts under the boolean keys are read as booleans; case matters for the field.
    {
        // In a block of its own, so that the values are written out before the browser reads them.
        QSettings settings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
        settings.setValue(QStringLiteral("FerrolinkKit.sortField"), QStringLiteral("Kind"));
        settings.setValue(QStringLiteral("FerrolinkKit.sortAscending"), QStringLiteral("true"));
        settings.setValue(QStringLiteral("FerrolinkKit.foldersFirst"), 1);
        settings.setValue(QStringLiteral("FerrolinkKit.showHidden"), QStringLiteral("1"));
    }
    browser->refreshPreferences();
    // The stored "Kind" is not the raw value "kind", so the field stays at Size although the
    // booleans beside it are taken over.
    QCOMPARE(browser->sortField(), SortField::Size);
    QVERIFY(browser->sortAscending());
    QVERIFY(browser->foldersFirst());
    QVERIFY(browser->showHidden());
}

void TestBrowser::assigningSameValueStillSaves()
{
    auto browser = makeBrowser();
    QSignalSpy showHidden(browser.get(), &RemoteBrowser::showHiddenChanged);
    QSignalSpy visible(browser.get(), &RemoteBrowser::visibleEntriesChanged);
    // False is already the value, so nothing is published, yet the preferences are saved. One
    // setter writes all four keys, which is why the untouched sort field turns up as "name".
    browser->setShowHidden(false);
    QCOMPARE(showHidden.count(), 0);
    QCOMPARE(visible.count(), 0);
    QSettings settings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
    QStringList keys = settings.allKeys();
    // Sorted so that the comparison does not depend on the order in which the settings list their
    // keys.
    keys.sort();
    QCOMPARE(keys, (QStringList {"FerrolinkKit.foldersFirst", "FerrolinkKit.showHidden",
                                 "FerrolinkKit.sortAscending", "FerrolinkKit.sortField"}));
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.sortField")).toString(), QStringLiteral("name"));
}

void TestBrowser::applySort()
{
    auto browser = makeBrowser();
    QSignalSpy field(browser.get(), &RemoteBrowser::sortFieldChanged);
    QSignalSpy ascending(browser.get(), &RemoteBrowser::sortAscendingChanged);

    // Name is the field already in use, so applying it again turns the direction round, here from
    // ascending to descending.
    browser->applySort(SortField::Name);
    QCOMPARE(browser->sortField(), SortField::Name);
    QVERIFY(!browser->sortAscending());
    browser->applySort(SortField::Name);
    QVERIFY(browser->sortAscending());
    browser->applySort(SortField::Name);
    QVERIFY(!browser->sortAscending());

    // A new field starts ascending, whatever the direction was; here it was descending, so both
    // values change.
    browser->applySort(SortField::Size);
    QCOMPARE(browser->sortField(), SortField::Size);
    QVERIFY(browser->sortAscending());
    QCOMPARE(field.count(), 1);
    // Down, up and down again for Name, then up with the change to Size.
    QCOMPARE(ascending.count(), 4);

    QSettings settings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.sortField")).toString(), QStringLiteral("size"));
    QCOMPARE(settings.value(QStringLiteral("FerrolinkKit.sortAscending")).toBool(), true);
}

// ---- file operations ----------------------------------------------------------------------

void TestBrowser::makeDirectoryRefreshes()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    session->clearCalls();
    // A leftover error, to see that a successful operation clears it.
    browser->setLastError(QStringLiteral("old"));
    QSignalSpy loading(browser.get(), &RemoteBrowser::isLoadingChanged);

    QCoro::waitFor(browser->makeDirectory(QStringLiteral("New Folder")));

    // Without an argument calls() covers all operations in the order made, so this also proves
    // that the folder is created before the listing is asked for.
    const auto calls = session->calls();
    QCOMPARE(calls.size(), 2);
    QCOMPARE(calls.at(0).operation, Op::MakeDirectory);
    // The name is joined to the folder shown as typed; the space is not escaped.
    QCOMPARE(calls.at(0).path, QStringLiteral("/home/me/New Folder"));
    QCOMPARE(calls.at(1).operation, Op::List);
    QCOMPARE(calls.at(1).path, QStringLiteral("/home/me"));
    QVERIFY(namesOf(browser->entries()).contains(QStringLiteral("New Folder")));
    QVERIFY(!browser->lastError());
    QVERIFY(!browser->isLoading());
    QCOMPARE(loading.count(), 4); // the operation, then its refresh
    QVERIFY(browser->history().isEmpty());
}

// The session has to be told whether it removes a folder or a file. A link to a folder must go as
// a file, so that the link disappears and not what it points to.
void TestBrowser::deleteAskForTheRightRemoval()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    m_factory->tree()->addDirectory(QStringLiteral("/home/me/empty"));
    // The folder was added behind the browser's back, so without this listing byName() would not
    // find it.
    QCoro::waitFor(browser->refresh());
    session->clearCalls();

    // Reads the current entries at each call, because a deletion is followed by a listing that
    // replaces them.
    const auto byName = [&](const QString &name) {
        for (const RemoteFile &file : browser->entries()) {
            if (file.name == name)
                return file;
        }
        qFatal("no entry %s", qPrintable(name));
    };
    QCoro::waitFor(browser->deleteEntry(byName(QStringLiteral("link-docs"))));
    QCoro::waitFor(browser->deleteEntry(byName(QStringLiteral("empty"))));
    QCoro::waitFor(browser->deleteEntry(byName(QStringLiteral("notes.md"))));

    const auto removals = session->calls(Op::Remove);
    QCOMPARE(removals.size(), 3);
    QCOMPARE(removals.at(0).path, QStringLiteral("/home/me/link-docs"));
    QVERIFY(!removals.at(0).isDirectory);
    QCOMPARE(removals.at(1).path, QStringLiteral("/home/me/empty"));
    QVERIFY(removals.at(1).isDirectory);
    QCOMPARE(removals.at(2).path, QStringLiteral("/home/me/notes.md"));
    QVERIFY(!removals.at(2).isDirectory);
    // One listing after each of the three removals; they are not gathered into one.
    QCOMPARE(session->count(Op::List), 3);
    // entries() keeps the session's order and the dot file, unlike visibleEntries(), so the names
    // are not sorted here.
    QCOMPARE(namesOf(browser->entries()), (QStringList {"docs", ".profile", "link-notes"}));
    // The target of the deleted link is still there.
    QVERIFY(m_factory->tree()->exists(QStringLiteral("/home/me/docs")));
}

void TestBrowser::renameWithinOwnParent()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    session->clearCalls();

    // The entry lives in /srv while /home/me is shown. The new path has to be built from the
    // entry's own parent, or the folder would move to /home/me/web.
    QCoro::waitFor(browser->rename(entry(QStringLiteral("www"), Kind::Directory, 0, std::nullopt, QStringLiteral("/srv")),
                                   QStringLiteral("web")));
    QCOMPARE(session->calls(Op::Rename).size(), 1);
    QCOMPARE(session->calls(Op::Rename).first().path, QStringLiteral("/srv/www"));
    QCOMPARE(session->calls(Op::Rename).first().destination, QStringLiteral("/srv/web"));
    QVERIFY(m_factory->tree()->isDirectory(QStringLiteral("/srv/web")));
    // The folder shown is listed again, whatever the entry's folder was.
    QCOMPARE(session->calls(Op::List).size(), 1);
    QCOMPARE(session->calls(Op::List).first().path, QStringLiteral("/home/me"));
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
}

void TestBrowser::uploadIntoShownFolder()
{
    QTemporaryDir local;
    QVERIFY(local.isValid());
    const QString localPath = local.filePath(QStringLiteral("photo.jpg"));
    {
        // The block closes the file, so its contents are on disk before the upload opens it.
        QFile file(localPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(QByteArray(70000, 'p'));
    }
    auto browser = connectedBrowser();
    QCoro::waitFor(browser->navigate(QStringLiteral("/home/me/docs")));
    const auto session = m_factory->lastSession();
    session->clearCalls();

    // Atomic so that the handler may also be called from another thread than the one comparing the
    // count.
    std::atomic<int> reports = 0;
    QCoro::waitFor(browser->upload(QUrl::fromLocalFile(localPath), [&reports](TransferProgress) { ++reports; }));

    QCOMPARE(session->calls(Op::Upload).size(), 1);
    // The remote name is the last part of the local path, placed in the folder shown.
    QCOMPARE(session->calls(Op::Upload).first().path, QStringLiteral("/home/me/docs/photo.jpg"));
    QCOMPARE(session->calls(Op::Upload).first().url, QUrl::fromLocalFile(localPath));
    QVERIFY(session->calls(Op::Upload).first().hasProgressHandler);
    QCOMPARE(reports.load(), 3);
    QCOMPARE(m_factory->tree()->contents(QStringLiteral("/home/me/docs/photo.jpg")).size(), 70000);
    QVERIFY(namesOf(browser->entries()).contains(QStringLiteral("photo.jpg")));
    QCOMPARE(session->count(Op::List), 1);
}

// A download changes nothing on the server, so unlike the other file operations it is not followed
// by a listing, whether it succeeds or fails.
void TestBrowser::downloadDoesNotRefresh()
{
    QTemporaryDir local;
    QVERIFY(local.isValid());
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    session->clearCalls();
    browser->setLastError(QStringLiteral("old"));
    // Taken from the tree, so kind and size are those of the real file.
    const RemoteFile notes = m_factory->tree()->entry(QStringLiteral("/home/me/notes.md"));
    const QUrl to = QUrl::fromLocalFile(local.filePath(QStringLiteral("notes.md")));

    QCoro::waitFor(browser->download(notes, to, {}));
    QCOMPARE(session->calls(Op::Download).size(), 1);
    QCOMPARE(session->calls(Op::Download).first().path, QStringLiteral("/home/me/notes.md"));
    QCOMPARE(session->calls(Op::Download).first().url, to);
    QCOMPARE(session->count(Op::List), 0);
    // The success clears the old error even though no listing follows that could do it.
    QVERIFY(!browser->lastError());
    QVERIFY(!browser->isLoading());
    QFile file(to.toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray("notes"));

    // A failure ends in the error line, still without a listing.
    const RemoteFile missing = entry(QStringLiteral("gone"), Kind::File, 0, std::nullopt, QStringLiteral("/home/me"));
    QCoro::waitFor(browser->download(missing, to, {}));
    const TransferError expected = TransferError::remote(QStringLiteral("SSH_FX_NO_SUCH_FILE"),
                                                         QStringLiteral("/home/me/gone"),
                                                         QStringLiteral("No such file"));
    QCOMPARE(browser->lastError(), std::optional<QString>(expected.description()));
    QCOMPARE(session->count(Op::List), 0);
    QVERIFY(!browser->isLoading());
}

// Without a session a download ends silently, while the four operations that change the server
// report the missing connection. None of them raises the loading flag or makes a session.
void TestBrowser::operationsWhileDisconnected()
{
    const QString notConnected = QStringLiteral("Not connected. Connect to the site first.");
    auto browser = makeBrowser();
    Spies spies(browser.get());
    const RemoteFile file = entry(QStringLiteral("f"));

    // The target is never written, since the call ends before any transfer starts.
    QCoro::waitFor(browser->download(file, QUrl::fromLocalFile(QStringLiteral("/tmp/never")), {}));
    QCOMPARE(spies.lastError.count() + spies.isLoading.count(), 0);

    QCoro::waitFor(browser->makeDirectory(QStringLiteral("x")));
    QCOMPARE(browser->lastError(), std::optional<QString>(notConnected));
    for (int i = 0; i < 3; ++i) {
        // Cleared on each turn, so that every operation has to set the text itself and cannot pass
        // on that of the one before.
        browser->setLastError(std::nullopt);
        if (i == 0)
            QCoro::waitFor(browser->deleteEntry(file));
        else if (i == 1)
            QCoro::waitFor(browser->rename(file, QStringLiteral("g")));
        else
            QCoro::waitFor(browser->upload(QUrl::fromLocalFile(QStringLiteral("/tmp/x")), {}));
        QCOMPARE(browser->lastError(), std::optional<QString>(notConnected));
    }
    QCOMPARE(spies.isLoading.count(), 0);
    QCOMPARE(m_factory->makeCount(), 0);
    QVERIFY(m_log->lines().isEmpty());
}

void TestBrowser::failedOperationKeepsListing()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    const auto entriesBefore = browser->entries();
    session->clearCalls();
    // Replaced so that the empty log below speaks for the failed operation alone.
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});

    // The server refuses an existing name.
    QCoro::waitFor(browser->makeDirectory(QStringLiteral("docs")));
    const TransferError exists = TransferError::remote(QStringLiteral("SSH_FX_FAILURE"),
                                                       QStringLiteral("/home/me/docs"),
                                                       QStringLiteral("File exists"));
    QCOMPARE(browser->lastError(), std::optional<QString>(exists.description()));
    QCOMPARE(browser->entries(), entriesBefore);
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
    QVERIFY(!browser->isLoading());
    // A failed operation is not followed by a listing. Besides keeping the entries, this keeps the
    // error on show, as a successful listing would clear it.
    QCOMPARE(session->count(Op::List), 0);
    // A refused file operation reaches the user through lastError only; connects and listings are
    // the ones that also log their failures.
    QVERIFY(m_log->lines().isEmpty());

    // A failure that is not a TransferError shows the generic text.
    class OddSession : public FakeTransferSession {
    public:
        using FakeTransferSession::FakeTransferSession;
        QCoro::Task<void> makeDirectory(QString) override
        {
            throw std::runtime_error("disk on fire");
            // Not reached, but its presence makes this function a coroutine: the exception is then
            // kept in the task and thrown again where the browser awaits it.
            co_return;
        }
    };
    // This maker bypasses the factory, so what init() configured does not apply and the starting
    // directory is set here. Sharing the tree lets the connect list /home/me as usual.
    RemoteBrowser odd(makeSite(), [tree = m_factory->tree()](const TransferSite &site) {
        auto s = std::make_shared<OddSession>(site, tree);
        s->setDefaultDirectory(QStringLiteral("/home/me"));
        return s;
    });
    QCoro::waitFor(odd.connect(QStringLiteral("pw")));
    QCoro::waitFor(odd.makeDirectory(QStringLiteral("x")));
    // The what() text of an exception that is no TransferError is put in brackets after the
    // general sentence; errorTexts() covers one that has no text.
    QCOMPARE(odd.lastError(), std::optional<QString>(QStringLiteral("The operation couldn't be completed. (disk on fire)")));
}

void TestBrowser::failedRefreshAfterOperation()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    const TransferError error = remoteError(QStringLiteral("/home/me"));
    // The connect has already listed, so this strikes the listing that follows the new folder.
    session->failNext(Op::List, error);
    QList<std::optional<QString>> errors;
    connect(browser.get(), &RemoteBrowser::lastErrorChanged, this, [&] { errors << browser->lastError(); });
    browser->setLastError(QStringLiteral("old"));

    QCoro::waitFor(browser->makeDirectory(QStringLiteral("fresh")));

    QVERIFY(m_factory->tree()->isDirectory(QStringLiteral("/home/me/fresh")));
    // The success of the operation clears "old" first, and the listing's failure is set
    // afterwards. The other way round, the failure would be wiped out at once.
    QCOMPARE(errors, (QList<std::optional<QString>> {QStringLiteral("old"), std::nullopt, error.description()}));
    QVERIFY(m_log->lines().contains(errorLine("List /home/me failed: " + error.description())));
}

// ---- overlaps -----------------------------------------------------------------------------

void TestBrowser::newerListingStopsTheOneUnderWay()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    // Holds queue up in the order requested: the first List call stops at slowGate and the second
    // at newerGate.
    const auto slowGate = session->holdNext(Op::List);
    const auto newerGate = session->holdNext(Op::List);
    const QStringList logBefore = m_log->lines();
    QList<bool> consistent;
    // Runs inside the change signals themselves, because a mismatch between path and entries that
    // is put right a moment later would not show in the final values.
    const auto check = [&] { consistent << listingMatchesPath(*browser); };
    connect(browser.get(), &RemoteBrowser::entriesChanged, this, check);
    connect(browser.get(), &RemoteBrowser::currentPathChanged, this, check);

    auto slow = browser->navigate(QStringLiteral("/home/me/docs"));
    // The newer navigation must start only once the older one is really waiting in the session, or
    // there would be no overlap to test.
    QVERIFY(slowGate->waitUntilReached());
    QVERIFY(browser->isLoading());
    auto newer = browser->navigate(QStringLiteral("/srv"));
    // The folder left behind stops loading at once and shows nothing, not even a failure.
    QVERIFY(slowGate->isReleased());
    QVERIFY(newerGate->waitUntilReached());
    // Ends without its gate having been opened, because the newer navigation stopped it.
    QCoro::waitFor(slow);
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
    QVERIFY(!browser->lastError());
    QVERIFY(browser->history().isEmpty());
    // The flag belongs to the listing still under way.
    QVERIFY(browser->isLoading());

    newerGate->open();
    QCoro::waitFor(newer);
    QCOMPARE(browser->currentPath(), QStringLiteral("/srv"));
    QCOMPARE(namesOf(browser->entries()), QStringList {QStringLiteral("www")});
    // docs was never shown, so it is missing here and going back leads straight to /home/me.
    QCOMPARE(browser->history(), QStringList {QStringLiteral("/home/me")});
    QVERIFY(!browser->isLoading());
    QVERIFY(!browser->lastError());
    // Being overtaken is not a failure and leaves no line in the log.
    QCOMPARE(m_log->lines(), logBefore);
    // Entries and path change together: observers never see a listing under the other path.
    QVERIFY(!consistent.isEmpty());
    QVERIFY(!consistent.contains(false));
}

void TestBrowser::listingEndingAfterDisconnectIsDropped()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    const auto gate = session->holdNext(Op::List);

    auto slow = browser->navigate(QStringLiteral("/home/me/docs"));
    QVERIFY(gate->waitUntilReached());
    // Has to return while the listing is still held; the gate is opened only further down.
    QCoro::waitFor(browser->disconnect());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    // The disconnect stopped the listing rather than waiting for it.
    QVERIFY(gate->isReleased());

    // Opened late to show that an answer arriving now cannot bring the dropped folder back.
    gate->open();
    QCoro::waitFor(slow);
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QCOMPARE(browser->currentPath(), QStringLiteral("/"));
    QVERIFY(browser->entries().isEmpty());
    QVERIFY(browser->history().isEmpty());
    QVERIFY(!browser->isLoading());
    QVERIFY(!browser->lastError());
}

void TestBrowser::connectEndingAfterDisconnect_data()
{
    QTest::addColumn<bool>("atStartingDirectory");
    QTest::addColumn<bool>("succeeds");
    QTest::newRow("waiting for the login, succeeds") << false << true;
    QTest::newRow("waiting for the login, fails") << false << false;
    // The session is stored by then, so the disconnect closes it under the connect.
    QTest::newRow("waiting for the starting directory") << true << true;
}

// A disconnect does not stop a connect that is still running, so the outcome depends on where it
// was waiting. shutdown() and cancelConnect() are the calls that stop one.
void TestBrowser::connectEndingAfterDisconnect()
{
    QFETCH(bool, atStartingDirectory);
    QFETCH(bool, succeeds);
    std::shared_ptr<FakeGate> gate;
    // The two waiting points differ in whether the session has been stored in the browser yet.
    const Op waitAt = atStartingDirectory ? Op::DefaultDirectory : Op::Connect;
    m_factory->configureNext([&gate, waitAt](FakeTransferSession &s) { gate = s.holdNext(waitAt); });
    auto browser = makeBrowser();

    auto connecting = browser->connect(QStringLiteral("pw"));
    QVERIFY(gate && gate->waitUntilReached());
    const auto session = m_factory->lastSession();
    QCoro::waitFor(browser->disconnect());
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QVERIFY(!browser->session());
    // During the login the browser holds no session that it could close; at the starting directory
    // it does, and closes it once.
    QCOMPARE(session->count(Op::Disconnect), atStartingDirectory ? 1 : 0);

    const TransferError error = TransferError::authenticationFailed(QStringLiteral("late"));
    if (succeeds)
        gate->open();
    else
        gate->fail(error);
    QCoro::waitFor(connecting);

    QVERIFY(!browser->isLoading());
    if (atStartingDirectory) {
        // The closed session cannot answer: the connect fails with its text, nothing is listed.
        const QString text = TransferError::notConnected().description();
        QCOMPARE(browser->state(), RemoteBrowser::State::failed(text));
        QCOMPARE(browser->lastError(), std::optional<QString>(text));
        QVERIFY(!browser->session());
        // The connect fails at the starting directory, so it never gets as far as a listing.
        QCOMPARE(session->count(Op::List), 0);
        QCOMPARE(browser->currentPath(), QStringLiteral("/"));
        QCOMPARE(m_log->lines(), QStringList {errorLine("Connect to example.test failed: " + text)});
    } else if (succeeds) {
        // The connect was not stopped: it ends connected and shows its starting folder.
        QVERIFY(browser->isConnected());
        QCOMPARE(browser->session(), std::static_pointer_cast<TransferSession>(session));
        QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
        QVERIFY(listingMatchesPath(*browser));
        QVERIFY(!browser->entries().isEmpty());
        QVERIFY(!browser->lastError());
    } else {
        // The late failure is still published: the state goes from disconnected to failed although
        // the user had already left.
        QCOMPARE(browser->state(), RemoteBrowser::State::failed(error.description()));
        QCOMPARE(browser->lastError(), std::optional<QString>(error.description()));
        QVERIFY(!browser->session());
        QCOMPARE(browser->currentPath(), QStringLiteral("/"));
        QVERIFY(browser->entries().isEmpty());
    }
}

// A folder is being created when the browser disconnects. The operation may finish on the server,
// but the listing that normally follows must be left out, as it would fill a browser that shows
// nothing.
void TestBrowser::operationEndingAfterDisconnectDoesNotRefresh()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    // Set after the connect, so it catches the makeDirectory() below and nothing earlier.
    const auto gate = session->holdNext(Op::MakeDirectory);

    auto making = browser->makeDirectory(QStringLiteral("late"));
    QVERIFY(gate->waitUntilReached());
    QVERIFY(browser->isLoading());
    QCoro::waitFor(browser->disconnect());
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    // The request was already under way on the server: it succeeds after all.
    session->setConnected(true);
    gate->open();
    QCoro::waitFor(making);

    // Proves that the operation really succeeded, so the missing listing is not simply the result
    // of a failure.
    QVERIFY(m_factory->tree()->isDirectory(QStringLiteral("/home/me/late")));
    QCOMPARE(session->count(Op::List), 1); // the connect's listing only
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QVERIFY(browser->entries().isEmpty());
    QVERIFY(!browser->isLoading());
    QVERIFY(!browser->lastError());
}

// isLoading is one flag for all requests and not a counter: whichever ends first clears it, even
// while another is still waiting.
void TestBrowser::loadingFlagClearedByFirstToFinish()
{
    auto browser = connectedBrowser();
    const auto session = m_factory->lastSession();
    // Two gates on different operations, so the test can let the later request finish before the
    // earlier one.
    const auto renameGate = session->holdNext(Op::Rename);
    const auto listGate = session->holdNext(Op::List);

    auto renaming = browser->rename(m_factory->tree()->entry(QStringLiteral("/home/me/notes.md")),
                                    QStringLiteral("notes-old.md"));
    QVERIFY(renameGate->waitUntilReached());
    // A file operation does not block navigation, and the navigation does not stop it: the rename
    // stays parked at its gate.
    auto listing = browser->navigate(QStringLiteral("/srv"));
    QVERIFY(listGate->waitUntilReached());
    QVERIFY(browser->isLoading());

    listGate->open();
    QCoro::waitFor(listing);
    // The rename has not ended yet, but the listing has cleared the flag.
    QVERIFY(!browser->isLoading());
    QCOMPARE(browser->currentPath(), QStringLiteral("/srv"));

    // The rename then refreshes the folder shown now.
    renameGate->open();
    QCoro::waitFor(renaming);
    QCOMPARE(session->calls(Op::List).constLast().path, QStringLiteral("/srv"));
    QCOMPARE(browser->currentPath(), QStringLiteral("/srv"));
    QVERIFY(m_factory->tree()->exists(QStringLiteral("/home/me/notes-old.md")));
    QVERIFY(!browser->isLoading());
}

// A browser being retired stops a connect under way instead of letting it run on (disconnect()
// alone would), waits until it has ended, and closes whatever it had opened.
void TestBrowser::shutdownStopsAConnectUnderWay_data()
{
    // The enum travels as an int and is cast back in the test, so no metatype for it is needed.
    QTest::addColumn<int>("operation");
    QTest::newRow("login") << int(Op::Connect);
    QTest::newRow("starting directory") << int(Op::DefaultDirectory);
}

// Parks a connect at one of its two waiting points and shuts the browser down, then checks that
// nothing is left open or running.
void TestBrowser::shutdownStopsAConnectUnderWay()
{
    QFETCH(int, operation);
    const Op op = Op(operation);
    std::shared_ptr<FakeGate> gate;
    m_factory->configureNext([&gate, op](FakeTransferSession &s) { gate = s.holdNext(op); });
    auto browser = makeBrowser();
    auto connecting = browser->connect(QStringLiteral("pw"));
    QVERIFY(gate && gate->waitUntilReached());
    // Shows that the connect is counted while it waits, so that the 0 after the shutdown means
    // something.
    QCOMPARE(browser->connectsUnderWay(), 1);
    const auto session = m_factory->lastSession();
    // Created once the connect is under way, so only signals caused by stopping it are counted.
    QSignalSpy lastError(browser.get(), &RemoteBrowser::lastErrorChanged);

    QCoro::waitFor(browser->shutdown());
    QVERIFY(gate->isReleased());
    QCOMPARE(browser->connectsUnderWay(), 0);
    // The session has no request left running, so shutdown() waited for the end instead of only
    // asking for it.
    QCOMPARE(session->running(), 0);
    // Not a failure: no error, no log line, nothing listed; the session it stored is closed.
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QVERIFY(!browser->session());
    QCOMPARE(lastError.count(), 0);
    QVERIFY2(m_log->lines().isEmpty(), qPrintable(m_log->lines().join(u'\n')));
    QCOMPARE(session->count(Op::List), 0);
    // At the login there is nothing to close yet. At the starting directory the login is complete,
    // so exactly one Disconnect is due.
    QCOMPARE(session->count(Op::Disconnect), op == Op::DefaultDirectory ? 1 : 0);
    QVERIFY(!session->connected());
    // Already finished by now; awaiting it shows that the stopped task ends normally and throws
    // nothing.
    QCoro::waitFor(connecting);

    // A connect after the shut-down is not stopped by it.
    QCoro::waitFor(browser->connect(QStringLiteral("pw")));
    QVERIFY(browser->isConnected());
    QCOMPARE(browser->currentPath(), QStringLiteral("/home/me"));
}

void TestBrowser::cancelConnectClosesWhatItOpened_data()
{
    // Both tests stop a connect at the same two points, so they share one table and a new row
    // reaches both.
    shutdownStopsAConnectUnderWay_data();
}

// The user leaves a connect under way: it ends disconnected without a failure, and a login it
// completed is closed again; the browser stays usable.
void TestBrowser::cancelConnectClosesWhatItOpened()
{
    QFETCH(int, operation);
    const Op op = Op(operation);
    std::shared_ptr<FakeGate> gate;
    m_factory->configureNext([&gate, op](FakeTransferSession &s) { gate = s.holdNext(op); });
    auto browser = makeBrowser();
    auto connecting = browser->connect(QStringLiteral("pw"));
    QVERIFY(gate && gate->waitUntilReached());
    const auto session = m_factory->lastSession();

    // Returns without waiting, so the task is awaited before the outcome is checked; shutdown() in
    // the test above does that waiting itself.
    browser->cancelConnect();
    QCoro::waitFor(connecting);
    QVERIFY(gate->isReleased());
    QCOMPARE(browser->state(), RemoteBrowser::State::disconnected());
    QVERIFY(!browser->session());
    QVERIFY(!browser->lastError());
    // The same rule as for a shutdown: a completed login is closed once, an unfinished one has
    // nothing to close.
    QCOMPARE(session->count(Op::Disconnect), op == Op::DefaultDirectory ? 1 : 0);
    QVERIFY(!session->connected());

    // The gate was set for one session only, so this connect runs through and shows that the
    // cancelling does not linger.
    QCoro::waitFor(browser->connect(QStringLiteral("pw")));
    QVERIFY(browser->isConnected());
}

// One row per kind of request during which the browser can vanish. Each has its own coroutine code
// after the wait, which must cope with the browser being gone.
void TestBrowser::browserGoneWhileWaiting_data()
{
    QTest::addColumn<int>("operation");
    QTest::newRow("connect") << int(Op::Connect);
    QTest::newRow("starting directory") << int(Op::DefaultDirectory);
    QTest::newRow("listing") << int(Op::List);
    QTest::newRow("file operation") << int(Op::MakeDirectory);
    QTest::newRow("download") << int(Op::Download);
    QTest::newRow("disconnect") << int(Op::Disconnect);
}

// Destroys the browser while one of its coroutines is parked in the session, then lets the request
// finish. After the wait the coroutine must not touch the browser again.
void TestBrowser::browserGoneWhileWaiting()
{
    QFETCH(int, operation);
    const Op op = Op(operation);
    std::shared_ptr<FakeGate> gate;
    auto browser = makeBrowser();
    // Declared outside the branches because the task has to outlive the browser and is awaited
    // after it has gone.
    QCoro::Task<void> task;
    QTemporaryDir local;
    // These two happen inside connect(), so the hold has to be in place before the session exists.
    // The others need a finished connect first and set it on the session in use.
    if (op == Op::Connect || op == Op::DefaultDirectory) {
        m_factory->configureNext([&gate, op](FakeTransferSession &s) { gate = s.holdNext(op); });
        task = browser->connect(QStringLiteral("pw"));
    } else {
        QCoro::waitFor(browser->connect(QStringLiteral("pw")));
        // Set after the connect, so for the listing row it catches the refresh and not the first
        // listing.
        gate = m_factory->lastSession()->holdNext(op);
        if (op == Op::List)
            task = browser->refresh();
        else if (op == Op::MakeDirectory)
            task = browser->makeDirectory(QStringLiteral("x"));
        else if (op == Op::Download)
            task = browser->download(m_factory->tree()->entry(QStringLiteral("/home/me/notes.md")),
                                     QUrl::fromLocalFile(local.filePath(QStringLiteral("n"))), {});
        else
            task = browser->disconnect();
    }
    QVERIFY(gate && gate->waitUntilReached());
    // Weak, so that the test itself does not keep the session alive and the lock() below tells
    // something.
    const std::weak_ptr<FakeTransferSession> session = m_factory->lastSession();

    browser.reset();
    // Nobody can see their outcome any more: a connect or listing under way is stopped.
    QCOMPARE(gate->isReleased(), op == Op::Connect || op == Op::DefaultDirectory || op == Op::List);
    // The download is ended with a cancellation, so the path of a failure without a browser is
    // covered too; the other rows end with a success, where they were not already stopped.
    if (op == Op::Download)
        gate->fail(TransferError::cancelled());
    else
        gate->open();
    // Ends normally in all rows: with no browser to show an error to, nothing is thrown out of the
    // task.
    QCoro::waitFor(task);
    // The session's own request ran to its end; nothing of the browser was touched (ASan).
    QVERIFY(session.lock());
    QCOMPARE(session.lock()->running(), 0);
}

void TestBrowser::errorTexts()
{
    const TransferError remote = remoteError(QStringLiteral("/x"));
    QCOMPARE(RemoteBrowser::errorText(std::make_exception_ptr(remote)), remote.description());
    QCOMPARE(RemoteBrowser::errorText(std::make_exception_ptr(TransferError::notConnected())),
             QStringLiteral("Not connected. Connect to the site first."));
    // A thrown int is no std::exception and has no what(), so the general sentence stands without
    // brackets.
    QCOMPARE(RemoteBrowser::errorText(std::make_exception_ptr(42)),
             QStringLiteral("The operation couldn't be completed."));
}

// Gives the tests an event loop, which QCoro::waitFor needs, without asking for a display.
QTEST_GUILESS_MAIN(TestBrowser)
#include "tst_browser.moc"
