/*
 * Checks how the registry hands out one browser and queue pair per site, when a changed record
 * keeps or replaces that pair, and how pairs are shut down. The tests run on a fake session
 * factory, where a gate can hold a connect, transfer or close midway, so that the state in between
 * can be looked at. They then change the record, discard the site or shut everything down, and
 * read the outcome from the pair, the fake sessions and the captured log. A discard or a
 * replacement shuts down on later turns of the event loop, so its results have to be waited for
 * through the finished signal or the pending count.
 */
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <mutex>
#include <optional>

using Op = FakeTransferSession::Operation;
using Kind = TransferQueue::Item::State::Kind;

// Lets an operation be stored in a QVariant, which is how the heldAt column of the last test gets
// from its data function to the test. The macro has to stand outside any namespace.
Q_DECLARE_METATYPE(FakeTransferSession::Operation)

namespace {

// Log sink that keeps the messages of one category, "app" unless told otherwise, and drops the
// rest. Tests can therefore compare whole lists of lines, or demand an empty one, without being
// disturbed by what other categories log.
class CapturingSink : public LogSink {
public:
    explicit CapturingSink(QString category = QStringLiteral("app")) : m_category(std::move(category)) {}
    void write(const LogEntry &entry) override
    {
        // The lock allows an entry to be written on one thread while the test reads the lines on
        // another.
        std::lock_guard lock(m_mutex);
        if (entry.category == m_category)
            m_lines << entry.message;
    }
    // Returns a copy made under the lock, so the caller can go through it while more lines arrive.
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        return m_lines;
    }

private:
    const QString m_category;
    // Mutable because lines() is const but still has to lock it.
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// Gives a new random id on each call, with the same endpoint. Two calls therefore make two
// separate sites, which shutDownAllEndsEveryTransferBeforeItReturns relies on, while copying a
// record and editing the copy makes a change to one site.
TransferSite makeSite()
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("Work"), TransferProtocolKind::Sftp,
                        QStringLiteral("files.example.net"), 22, QStringLiteral("ada"),
                        TransferSite::AuthMethod::Password, QString(), QString(), 15);
}

// Gives null for a null session or one that is not a fake. The result shares ownership, so a test
// can still read the session's counters after the browser or queue has let go of it.
std::shared_ptr<FakeTransferSession> fake(const std::shared_ptr<TransferSession> &session)
{
    return std::dynamic_pointer_cast<FakeTransferSession>(session);
}

// The states in queue order, reduced to their kind. The reason of a cancelled transfer is left
// out, so tests that care about it compare the full state instead.
QList<Kind> kinds(const TransferQueue &queue)
{
    QList<Kind> result;
    for (const auto &item : queue.items())
        result << item.state.kind();
    return result;
}

} // namespace

class TestSessionRegistry : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void sameRecordKeepsItsPair();
    void changesOutsideTheEndpointKeepThePair_data();
    void changesOutsideTheEndpointKeepThePair();
    void changedRecordReachesTheNextConnects_data();
    void changedRecordReachesTheNextConnects();
    void identitiesCompareByCanonicalEquivalence_data();
    void identitiesCompareByCanonicalEquivalence();
    void retargetReplacesAndShutsDownQueueFirst_data();
    void retargetReplacesAndShutsDownQueueFirst();
    void discardUnknownSiteDoesNothing();
    void discardShutsDownAndNextCallMakesAFreshPair();
    void shutDownCancelsQueuedTransfersAndStartsNothingAfter();
    void stoppedTransfersStayListedWithTheirReason_data();
    void stoppedTransfersStayListedWithTheirReason();
    void shutDownAllEndsEveryTransferBeforeItReturns();
    void shutDownAllGivesUpAtItsLimit();
    void connectsUnderWayStopWithTheirSession_data();
    void connectsUnderWayStopWithTheirSession();

private:
    // The "app" lines of the running test or data row; init replaces it.
    std::shared_ptr<CapturingSink> m_sink;
    // Target folder for downloads. Assigning a new one in init deletes the one before together
    // with its files, so a check that a file does not exist cannot be upset by an earlier row.
    std::unique_ptr<QTemporaryDir> m_downloads;
};

// Puts an in-memory secret store in place before any browser or queue is made, so the tests need
// no keyring. The log level is lowered to Debug so that the checks for an empty log also cover
// debug messages.
void TestSessionRegistry::initTestCase()
{
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

// Qt Test runs this before each test function and again before each data row, so counts of log
// lines start from zero every time.
void TestSessionRegistry::init()
{
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    m_downloads = std::make_unique<QTemporaryDir>();
}

// Takes the sink away again, including the second one that
// stoppedTransfersStayListedWithTheirReason installs.
void TestSessionRegistry::cleanup()
{
    Log::shared().setSinks({});
}

// Asking twice with an equal record must give the very same objects, compared by pointer. It must
// also leave no trace: no log line and no shut-down.
void TestSessionRegistry::sameRecordKeepsItsPair()
{
    FakeSessionFactory factory;
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto first = registry.session(site);
    const auto second = registry.session(site);
    QVERIFY(first.browser && first.queue);
    QCOMPARE(second.browser, first.browser);
    QCOMPARE(second.queue, first.queue);
    // The identity is built from protocol, user, host and port, which is why changing one of these
    // replaces the pair while other fields do not.
    QCOMPARE(first.identity, QStringLiteral("SFTP://ada@files.example.net:22"));
    QVERIFY(first.browser->site() == site);
    QVERIFY(first.queue->site() == site);
    QVERIFY(m_sink->lines().isEmpty());
    QCOMPARE(registry.pendingShutdowns(), 0);
}

// The column holds just the name of a field, which the test turns into a change. A new row needs
// its own branch there, because an unknown name would leave the record unchanged and test nothing.
void TestSessionRegistry::changesOutsideTheEndpointKeepThePair_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("name") << "name";
    QTest::newRow("auth method") << "authMethod";
    QTest::newRow("key path") << "privateKeyPath";
    QTest::newRow("remote path") << "remotePath";
    QTest::newRow("time-out") << "connectionTimeout";
    // Letter case and surrounding blanks do not count in the identity: "Files.EXAMPLE.net" and "
    // \tfiles.example.net\t " both stand for files.example.net, and "\tADA" for ada.
    QTest::newRow("host letter case") << "hostCase";
    QTest::newRow("host spaces and tabs") << "hostBlank";
    QTest::newRow("user letter case and tab") << "userCase";
}

void TestSessionRegistry::changesOutsideTheEndpointKeepThePair()
{
    QFETCH(QString, field);
    FakeSessionFactory factory;
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto first = registry.session(site);
    TransferSite changed = site;
    if (field == "name")
        changed.name = QStringLiteral("Renamed");
    else if (field == "authMethod")
        changed.authMethod = TransferSite::AuthMethod::PrivateKey;
    else if (field == "privateKeyPath")
        changed.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    else if (field == "remotePath")
        changed.remotePath = QStringLiteral("/srv");
    else if (field == "connectionTimeout")
        changed.connectionTimeout = 60;
    else if (field == "hostCase")
        changed.host = QStringLiteral("Files.EXAMPLE.net");
    else if (field == "hostBlank")
        changed.host = QStringLiteral(" \tfiles.example.net\t ");
    else if (field == "userCase")
        changed.username = QStringLiteral("\tADA");
    // Asking for the session with the edited record is also how the registry learns of the edit;
    // there is no separate update call.
    const auto second = registry.session(changed);
    QCOMPARE(second.browser, first.browser);
    QCOMPARE(second.queue, first.queue);
    // The pair takes the record as saved, for its next connect.
    QVERIFY(second.browser->site() == changed);
    // The records are compared in full, so a field that is equal for the identity, such as a host
    // in other letter case, must still arrive exactly as it was saved.
    QVERIFY(second.queue->site() == changed);
    QVERIFY(m_sink->lines().isEmpty());
    QCOMPARE(registry.pendingShutdowns(), 0);
}

// The second column says whether the browser's failed state must be gone after the change. It is
// true where the changed setting could make the next connect turn out differently.
void TestSessionRegistry::changedRecordReachesTheNextConnects_data()
{
    QTest::addColumn<QString>("field");
    QTest::addColumn<bool>("failureForgotten");
    QTest::newRow("key path") << "privateKeyPath" << true;
    QTest::newRow("remote path") << "remotePath" << true;
    QTest::newRow("time-out") << "connectionTimeout" << true;
    // The name plays no part in connecting: the failure still tells of the site as it is.
    QTest::newRow("name") << "name" << false;
}

// After a failed connect, a changed record is what the browser's and the queue's next sessions
// are made from; the failure of the old settings goes, unless only the name changed.
void TestSessionRegistry::changedRecordReachesTheNextConnects()
{
    QFETCH(QString, field);
    QFETCH(bool, failureForgotten);
    FakeSessionFactory factory;
    SessionRegistry registry(factory.maker());
    TransferSite site = makeSite();
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.privateKeyPath = QStringLiteral("~/.ssh/id_wrong");
    const auto pair = registry.session(site);
    const TransferError refusal = TransferError::keyFileUnreadable(site.privateKeyPath, QStringLiteral("No such file"));
    // Applies to the next session the factory makes, here the browser's first, so this connect is
    // refused and the later ones go through.
    factory.configureNext([refusal](FakeTransferSession &session) { session.failNext(Op::Connect, refusal); });
    TestTasks::wait(pair.browser->connect());
    QCOMPARE(int(pair.browser->state().kind()), int(RemoteBrowser::State::Kind::Failed));

    TransferSite changed = site;
    if (field == "privateKeyPath")
        changed.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    else if (field == "remotePath")
        changed.remotePath = QStringLiteral("/srv");
    else if (field == "connectionTimeout")
        changed.connectionTimeout = 60;
    else
        changed.name = QStringLiteral("Renamed");
    // The lookup itself updates the kept browser. With a new key path it goes from Failed to
    // Disconnected and both error values are empty; with a new name it stays Failed and both are
    // still set.
    QCOMPARE(registry.session(changed).browser, pair.browser);
    QCOMPARE(int(pair.browser->state().kind()), int(failureForgotten ? RemoteBrowser::State::Kind::Disconnected
                                                                      : RemoteBrowser::State::Kind::Failed));
    QCOMPARE(pair.browser->lastError().has_value(), !failureForgotten);
    QCOMPARE(pair.browser->connectFailure().has_value(), !failureForgotten);

    TestTasks::wait(pair.browser->connect());
    QVERIFY(pair.browser->isConnected());
    // Shows that the record is passed on to the new session, and not just stored in the browser.
    QVERIFY(factory.lastSession()->site() == changed);
    const QTemporaryDir local;
    pair.queue->enqueueDownload(RemoteFile(QStringLiteral("f"), QStringLiteral("/f"), RemoteFile::Kind::File, 1,
                                           std::nullopt, std::nullopt),
                                QUrl::fromLocalFile(local.filePath(QStringLiteral("f"))));
    // Three sessions by now: the refused connect, the second connect, and the queue's own for this
    // download. Waiting for the third makes sure that lastSession() below is the queue's.
    QTRY_VERIFY(factory.makeCount() == 3);
    QVERIFY(factory.lastSession()->site() == changed);
    QTRY_COMPARE(pair.queue->activeCount(), 0);
    // Both are waited for before the factory and the registry go out of scope.
    TestTasks::wait(pair.queue->shutdown());
    TestTasks::wait(pair.browser->disconnect());
}

// Rows give the site's host and user, the same two after the change, and whether the pair must
// survive. The texts use escapes because the composed and decomposed forms look alike in an
// editor.
void TestSessionRegistry::identitiesCompareByCanonicalEquivalence_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<QString>("changedHost");
    QTest::addColumn<QString>("changedUser");
    QTest::addColumn<bool>("kept");
    // Composed and decomposed forms of one text are the same identity.
    QTest::newRow("host decomposed") << "caf\u00e9.example.net" << "ada" << "cafe\u0301.example.net" << "ada" << true;
    QTest::newRow("host composed again") << "cafe\u0301.example.net" << "ada" << "caf\u00e9.example.net" << "ada" << true;
    // Needs case folding and composition together: "ZOE" followed by U+0308 has to match "zo"
    // followed by U+00EB.
    QTest::newRow("user decomposed, upper case") << "files.example.net" << "zo\u00eb" << "files.example.net"
                                                 << "ZOE\u0308" << true;
    // U+212B, the angstrom sign, is canonically the same as U+00C5, the letter. The o with
    // diaeresis is also composed on one side and decomposed on the other.
    QTest::newRow("angstrom sign") << "\u212bngstr\u00f6m.example" << "ada" << "\u00c5ngstro\u0308m.example"
                                   << "ada" << true;
    // The dot below (U+0323) and the acute (U+0301) attach at different places, so normalisation
    // sorts them into one order whichever was typed first.
    QTest::newRow("marks in another order") << "x\u0323\u0301.example" << "ada" << "x\u0301\u0323.example"
                                            << "ada" << true;
    // Only canonical equivalence counts: a compatibility form is another host.
    QTest::newRow("ligature") << "\ufb01les.example.net" << "ada" << "files.example.net" << "ada" << false;
    // Leaving out the accent makes another letter, not another form of the same one, so a
    // comparison that strips marks would fail this row.
    QTest::newRow("other letter") << "caf\u00e9.example.net" << "ada" << "cafe.example.net" << "ada" << false;
}

void TestSessionRegistry::identitiesCompareByCanonicalEquivalence()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(QString, changedHost);
    QFETCH(QString, changedUser);
    QFETCH(bool, kept);
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/big.bin"), QByteArray(100, 'x'));
    SessionRegistry registry(factory.maker());
    TransferSite site = makeSite();
    site.host = host;
    site.username = user;
    const auto first = registry.session(site);
    // The browser is connected and a download is held midway before the record changes. A pair
    // that was shut down by mistake would then show it as a lost connection or a cancelled
    // transfer.
    TestTasks::wait(first.browser->connect(QStringLiteral("secret")));
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    first.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/big.bin")),
                                 QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("big.bin"))));
    QTRY_VERIFY(first.queue->hasCurrentTransfer());

    TransferSite changed = site;
    changed.host = changedHost;
    changed.username = changedUser;
    const auto second = registry.session(changed);
    // One flag decides all four checks: a kept pair means no shut-down and no log line, a replaced
    // one means exactly one of each.
    QCOMPARE(second.browser == first.browser, kept);
    QCOMPARE(second.queue == first.queue, kept);
    QCOMPARE(registry.pendingShutdowns(), kept ? 0 : 1);
    QCOMPARE(m_sink->lines().size(), kept ? 0 : 1);
    if (kept) {
        // The live connection and the running transfer go on.
        QCoreApplication::processEvents();
        // A shut-down starts on a later turn of the event loop, so these checks mean something
        // only after the pending events have been handled.
        QVERIFY(first.browser->isConnected());
        QVERIFY(!first.queue->isShutDown());
        QCOMPARE(kinds(*first.queue), QList<Kind> {Kind::Running});
        // Going back to the first spelling must not count as a change either.
        QCOMPARE(registry.session(site).browser, first.browser);
    }
    // Let the held download go so that nothing outlives the test.
    first.queue->cancelAll();
    QTRY_VERIFY(!first.queue->isPumping());
    // For a replaced pair this waits until the registry has finished with the old browser and
    // queue.
    QTRY_COMPARE(registry.pendingShutdowns(), 0);
}

// One row for each of the four parts of the identity, changed alone.
void TestSessionRegistry::retargetReplacesAndShutsDownQueueFirst_data()
{
    QTest::addColumn<QString>("field");
    QTest::newRow("port") << "port";
    QTest::newRow("protocol") << "protocol";
    QTest::newRow("host") << "host";
    QTest::newRow("user") << "user";
}

// Follows a replacement step by step. A gate on the queue's close stops the shut-down between its
// two halves, which makes the order visible: queue first, then browser.
void TestSessionRegistry::retargetReplacesAndShutsDownQueueFirst()
{
    QFETCH(QString, field);
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/big.bin"), QByteArray(100, 'x'));
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto old = registry.session(site);

    // Both halves of the old pair hold an open connection.
    TestTasks::wait(old.browser->connect(QStringLiteral("secret")));
    QVERIFY(old.browser->isConnected());
    const auto browserSession = fake(old.browser->session());
    QVERIFY(browserSession);
    // Set after the browser has connected, so that it applies to the queue's session and not to
    // the browser's.
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    old.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/big.bin")),
                               QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("big.bin"))));
    QTRY_VERIFY(old.queue->hasCurrentTransfer());
    const auto queueSession = fake(old.queue->session());
    QVERIFY(queueSession);
    // With this gate closed the queue's disconnect cannot finish until the test opens it.
    auto queueClose = queueSession->holdNext(Op::Disconnect);

    TransferSite changed = site;
    if (field == "port")
        changed.port = 2222;
    else if (field == "protocol")
        changed.transferProtocol = TransferProtocolKind::Ftp;
    else if (field == "host")
        changed.host = QStringLiteral("other.example.net");
    else if (field == "user")
        changed.username = QStringLiteral("grace");
    // Must be listening before the record changes, or the signal could be missed.
    QSignalSpy finished(&registry, &SessionRegistry::shutDownFinished);
    const auto fresh = registry.session(changed);

    // The site is named by its id in upper case without braces, as in the log line; comparing the
    // whole list also shows that nothing else was logged.
    QCOMPARE(m_sink->lines(), QStringList {QStringLiteral("Site %1 was retargeted; replacing its session.")
                                               .arg(site.id.toString(QUuid::WithoutBraces).toUpper())});
    QVERIFY(fresh.browser != old.browser);
    QVERIFY(fresh.queue != old.queue);
    QCOMPARE(fresh.identity, changed.connectionIdentity());
    QVERIFY(fresh.browser->site() == changed);
    QVERIFY(fresh.queue->site() == changed);
    // The new pair does not take over the open connection. Its list is empty at this point because
    // the old transfer has not ended yet; stoppedTransfersStayListedWithTheirReason covers what is
    // listed once it has.
    QCOMPARE(fresh.browser->state().kind(), RemoteBrowser::State::Kind::Disconnected);
    QVERIFY(fresh.queue->items().isEmpty());
    // The shut-down is counted as pending from the call itself, before it has begun to run.
    QCOMPARE(registry.pendingShutdowns(), 1);

    // The queue closes first; the browser waits for it.
    QVERIFY(queueClose->waitUntilReached());
    QVERIFY(old.queue->isShutDown());
    // No disconnect has been asked of the browser's session while the queue's is still held.
    QCOMPARE(browserSession->count(Op::Disconnect), 0);
    QVERIFY(old.browser->isConnected());
    queueClose->open();
    QTRY_COMPARE(finished.size(), 1);
    // The signal carries the id of the site, which is the same for the old and the new pair.
    QCOMPARE(finished.at(0).at(0).value<QUuid>(), site.id);
    QCOMPARE(browserSession->count(Op::Disconnect), 1);
    QCOMPARE(old.browser->state().kind(), RemoteBrowser::State::Kind::Disconnected);
    QCOMPARE(kinds(*old.queue), QList<Kind> {Kind::Cancelled});
    QVERIFY(!queueSession->connected());
    QCOMPARE(registry.pendingShutdowns(), 0);
    // The replacement is the site's pair from now on.
    QCOMPARE(registry.session(changed).browser, fresh.browser);
    // Still the one line from before: asking again with the changed record is not a second
    // retarget.
    QCOMPARE(m_sink->lines().size(), 1);
}

// Discarding an id that the registry does not hold must leave the other sites alone: same pair,
// nothing pending.
void TestSessionRegistry::discardUnknownSiteDoesNothing()
{
    FakeSessionFactory factory;
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto pair = registry.session(site);
    registry.discard(QUuid::createUuid());
    QCOMPARE(registry.pendingShutdowns(), 0);
    QVERIFY(registry.contains(site.id));
    QCOMPARE(registry.session(site).browser, pair.browser);
}

void TestSessionRegistry::discardShutsDownAndNextCallMakesAFreshPair()
{
    FakeSessionFactory factory;
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto old = registry.session(site);
    TestTasks::wait(old.browser->connect(QStringLiteral("secret")));
    // Taken now, while the browser is connected, so that the session can be asked about its
    // connection after the browser has disconnected.
    const auto browserSession = fake(old.browser->session());

    QSignalSpy finished(&registry, &SessionRegistry::shutDownFinished);
    // The site is forgotten at once, although its browser and queue close later. The two checks
    // below therefore hold before any event has been handled.
    registry.discard(site.id);
    QVERIFY(!registry.contains(site.id));
    QVERIFY(!registry.isCurrent(site.id, old));
    // Nothing happens inside the call; the shut-down runs on a later turn.
    QVERIFY(!old.queue->isShutDown());
    QTRY_COMPARE(finished.size(), 1);
    QVERIFY(old.queue->isShutDown());
    QCOMPARE(old.browser->state().kind(), RemoteBrowser::State::Kind::Disconnected);
    QVERIFY(!browserSession->connected());
    QVERIFY(m_sink->lines().isEmpty());

    // The site is already gone, so a second discard must not start another shut-down.
    registry.discard(site.id);
    QCOMPARE(registry.pendingShutdowns(), 0);

    // The same record now gives new objects. The old queue could not be used again, since a queue
    // that was shut down cancels whatever is added to it.
    const auto fresh = registry.session(site);
    QVERIFY(fresh.browser != old.browser);
    QVERIFY(fresh.queue != old.queue);
    QVERIFY(!fresh.queue->isShutDown());
    QVERIFY(registry.isCurrent(site.id, fresh));
}

void TestSessionRegistry::shutDownCancelsQueuedTransfersAndStartsNothingAfter()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/a.bin"), QByteArray(100, 'a'));
    factory.tree()->addFile(QStringLiteral("/b.bin"), QByteArray(100, 'b'));
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto pair = registry.session(site);
    // Holding the first download keeps a.bin running and b.bin waiting, so the shut-down meets one
    // transfer of each sort.
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    pair.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                                QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("a.bin"))));
    pair.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/b.bin")),
                                QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("b.bin"))));
    QTRY_VERIFY(pair.queue->hasCurrentTransfer());
    // Kept by the test so that its download counter can still be read after the shut-down.
    const auto queueSession = fake(pair.queue->session());

    QSignalSpy finished(&registry, &SessionRegistry::shutDownFinished);
    registry.discard(site.id);
    QTRY_COMPARE(finished.size(), 1);
    QTRY_VERIFY(!pair.queue->isPumping());
    // The extra parentheses keep the comma inside the braces from being read as a separator
    // between macro arguments.
    QCOMPARE(kinds(*pair.queue), (QList<Kind> {Kind::Cancelled, Kind::Cancelled}));
    QCOMPARE(pair.queue->activeCount(), 0);

    // Added after the shut-down: cancelled at once, never sent.
    pair.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/b.bin")),
                                QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("c.bin"))));
    QCOMPARE(kinds(*pair.queue), (QList<Kind> {Kind::Cancelled, Kind::Cancelled, Kind::Cancelled}));
    // Gives the queue a turn in which it would start the added transfer if it still could.
    QCoreApplication::processEvents();
    // The one download is a.bin, which was held; neither b.bin nor c.bin was ever asked of the
    // session.
    QCOMPARE(queueSession->count(Op::Download), 1);
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("b.bin"))));
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("c.bin"))));
}

// The reasons are compared word for word with the transfer's state, the log and the status text,
// so a change of wording has to be made here as well.
void TestSessionRegistry::stoppedTransfersStayListedWithTheirReason_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<QString>("reason");
    QTest::newRow("server changed") << "retarget" << "the site's server or user name was changed";
    QTest::newRow("disconnected") << "disconnect" << "the site was disconnected";
    QTest::newRow("deleted") << "delete" << "the site was deleted";
}

// Transfers that the site's own change ends are not silently dropped: they end cancelled, with
// why, in the log and in the site's list of transfers, which its next pair shows.
void TestSessionRegistry::stoppedTransfersStayListedWithTheirReason()
{
    QFETCH(QString, how);
    QFETCH(QString, reason);
    auto transmit = std::make_shared<CapturingSink>(QStringLiteral("transmit"));
    // Setting the sinks replaces the list, so the one from init is passed again next to the new
    // one, which listens to the category where cancelled transfers are logged.
    Log::shared().setSinks({m_sink, transmit});
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/a.bin"), QByteArray(100, 'a'));
    factory.tree()->addFile(QStringLiteral("/b.bin"), QByteArray(100, 'b'));
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto old = registry.session(site);
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    old.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                               QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("a.bin"))));
    old.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/b.bin")),
                               QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("b.bin"))));
    QTRY_VERIFY(old.queue->hasCurrentTransfer());

    QSignalSpy finished(&registry, &SessionRegistry::shutDownFinished);
    TransferSite current = site;
    // A retarget gives no reason in the call; the registry finds it by comparing the records. For
    // the other two rows the caller of discard states it.
    if (how == "retarget") {
        current.host = QStringLiteral("other.example.net");
        registry.session(current);
    } else {
        registry.discard(site.id, how == "delete" ? SessionRegistry::Reason::Deleted
                                                  : SessionRegistry::Reason::Disconnected);
    }
    QTRY_COMPARE(finished.size(), 1);
    // The old queue is still held by the test, so its items can be read although the registry has
    // replaced or dropped it.
    for (const TransferQueue::Item &item : old.queue->items())
        QCOMPARE(item.state, TransferQueue::Item::State::cancelled(reason));
    // The order is part of the check: the waiting b.bin is cancelled before the running a.bin,
    // although a.bin was added first.
    QCOMPARE(transmit->lines().filter(QStringLiteral("Transfer cancelled")),
             (QStringList{QStringLiteral("Transfer cancelled: b.bin \u2014 ") + reason,
                          QStringLiteral("Transfer cancelled: a.bin \u2014 ") + reason}));
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("a.bin"))));

    // The site's pair from now on lists them, ended, ahead of its own; a deleted site's are gone.
    const auto now = registry.session(current);
    // After a retarget this is the pair made above, while after a discard it is made by this call.
    // In both cases it is not the old one.
    QVERIFY(now.queue != old.queue);
    // A site that was deleted passes nothing on, so its list starts empty even if the same record
    // is used again.
    if (how == "delete") {
        QVERIFY(now.queue->items().isEmpty());
        return;
    }
    QCOMPARE(now.queue->items().size(), 2);
    for (const TransferQueue::Item &item : now.queue->items()) {
        QCOMPARE(item.statusText(), QStringLiteral("Cancelled \u2014 ") + reason);
        QVERIFY(!item.isActive());
    }
    // The passed-on transfers keep the order in which they were added, unlike the order of the log
    // lines.
    QCOMPARE(now.queue->items().at(0).name, QStringLiteral("a.bin"));
    QCOMPARE(now.queue->activeCount(), 0);
    // Cancelled transfers count as finished, which is what lets them be cleared below.
    QVERIFY(now.queue->hasFinished());
    // Cleared like any ended item.
    now.queue->clearFinished();
    QVERIFY(now.queue->items().isEmpty());
}

void TestSessionRegistry::shutDownAllEndsEveryTransferBeforeItReturns()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/a.bin"), QByteArray(100, 'a'));
    factory.tree()->addFile(QStringLiteral("/b.bin"), QByteArray(100, 'b'));
    const QString local = m_downloads->filePath(QStringLiteral("up.txt"));
    QFile file(local);
    QVERIFY(file.open(QIODevice::WriteOnly) && file.write("up") == 2);
    file.close();
    SessionRegistry registry(factory.maker());
    // With no site in the registry there is nothing to wait for, so even a limit of zero succeeds.
    QVERIFY(registry.shutDownAll(std::chrono::milliseconds(0)));

    // One site downloads with more queued, one uploads, one was discarded and is still closing.
    const TransferSite downloading = makeSite();
    const auto first = registry.session(downloading);
    TestTasks::wait(first.browser->connect(QStringLiteral("secret")));
    // Three sites are brought into different states in turn. Each configureNext must be followed
    // by the action that makes the session it is meant for, before the next site is set up.
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    first.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                                 QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("a.bin"))));
    first.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/b.bin")),
                                 QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("b.bin"))));
    QTRY_VERIFY(first.queue->hasCurrentTransfer());

    const TransferSite uploading = makeSite();
    const auto second = registry.session(uploading);
    factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Upload); });
    // The upload is held as well, so /up.txt must not be on the server afterwards.
    second.queue->enqueueUpload(QUrl::fromLocalFile(local), QStringLiteral("/"));
    QTRY_VERIFY(second.queue->hasCurrentTransfer());

    const TransferSite closing = makeSite();
    const auto third = registry.session(closing);
    // Null until the factory makes the third site's session and runs the lambda, which fills it
    // through the reference.
    std::shared_ptr<FakeGate> closeGate;
    // Two holds on one session: the download hold keeps the transfer current until the discard,
    // and the disconnect hold then keeps the close from finishing.
    factory.configureNext([&closeGate](FakeTransferSession &session) {
        closeGate = session.holdNext(Op::Disconnect);
        session.holdNext(Op::Download);
    });
    third.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                                 QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("c.bin"))));
    QTRY_VERIFY(third.queue->hasCurrentTransfer());
    registry.discard(closing.id);
    // Makes sure that the discarded site's close has really begun and is stuck when the quit
    // starts, so that the quit has to wait for a site it no longer contains.
    QVERIFY(closeGate->waitUntilReached());
    QCOMPARE(registry.pendingShutdowns(), 1);
    // Its connection closes while the quit waits.
    QTimer::singleShot(0, closeGate.get(), [closeGate] { closeGate->open(); });

    // The timer above fires only when events are handled, and this thread is inside the call until
    // it returns. The call can therefore succeed only if it keeps the event loop going while it
    // waits.
    QVERIFY(registry.shutDownAll(std::chrono::minutes(1)));
    QCOMPARE(registry.pendingShutdowns(), 0);
    QVERIFY(!registry.contains(downloading.id));
    QVERIFY(!registry.contains(uploading.id));
    // The registry has forgotten these pairs, but the test still holds them and can look at what
    // became of them.
    for (const auto *pair : {&first, &second, &third}) {
        QVERIFY(pair->queue->isShutDown());
        QVERIFY(!pair->queue->hasCurrentTransfer());
        QCOMPARE(pair->queue->activeCount(), 0);
        QCOMPARE(pair->browser->state().kind(), RemoteBrowser::State::Kind::Disconnected);
        // Passes if the queue has dropped its session or if the session it kept is closed.
        QVERIFY(!fake(pair->queue->session()) || !fake(pair->queue->session())->connected());
    }
    QCOMPARE(kinds(*first.queue), (QList<Kind> {Kind::Cancelled, Kind::Cancelled}));
    QCOMPARE(kinds(*second.queue), QList<Kind> {Kind::Cancelled});
    QCOMPARE(kinds(*third.queue), QList<Kind> {Kind::Cancelled});
    QVERIFY(!factory.tree()->exists(QStringLiteral("/up.txt")));
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("a.bin"))));
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("b.bin"))));
    // The queues' own loops may need another turn to wind up, even though their transfers have
    // ended.
    QTRY_VERIFY(!first.queue->isPumping() && !second.queue->isPumping() && !third.queue->isPumping());
}

void TestSessionRegistry::shutDownAllGivesUpAtItsLimit()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/a.bin"), QByteArray(100, 'a'));
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto pair = registry.session(site);
    std::shared_ptr<FakeGate> closeGate;
    // As with the closing site above: one hold to keep the transfer running, one to keep the close
    // from ending.
    factory.configureNext([&closeGate](FakeTransferSession &session) {
        closeGate = session.holdNext(Op::Disconnect);
        session.holdNext(Op::Download);
    });
    pair.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                                QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("a.bin"))));
    QTRY_VERIFY(pair.queue->hasCurrentTransfer());

    // A connection that never finishes closing does not hold the quit.
    QVERIFY(!registry.shutDownAll(std::chrono::milliseconds(50)));
    // The close was started and got stuck, so the false result comes from the time limit and not
    // from a shut-down that was never tried.
    QVERIFY(closeGate && closeGate->isReached());
    // Giving up does not cancel the shut-down. The site is already forgotten, but its close stays
    // counted until it ends.
    QCOMPARE(registry.pendingShutdowns(), 1);
    QVERIFY(!registry.contains(site.id));

    // Once the gate is open the late close finishes by itself and the count drops to 0, with no
    // further call to the registry.
    closeGate->open();
    QTRY_COMPARE(registry.pendingShutdowns(), 0);
    QTRY_VERIFY(!pair.queue->isPumping());
}

// A connect under way when its session is closed (quit, Disconnect, deleting the site) is
// stopped, and the close ends only once it has: nothing of it runs on afterwards.
void TestSessionRegistry::connectsUnderWayStopWithTheirSession_data()
{
    QTest::addColumn<Op>("heldAt");
    QTest::addColumn<bool>("transfer"); // the queue's connect, else the browser's
    QTest::addColumn<bool>("quitting"); // shutDownAll, else discard
    // Two ways of closing times three points to hold at gives six rows. The starting-folder row
    // applies to the browser alone, as the transfer row holds at the login.
    for (const bool quitting : {true, false}) {
        const char *how = quitting ? "quit" : "discard";
        QTest::addRow("%s during the browser's login", how) << Op::Connect << false << quitting;
        QTest::addRow("%s while the browser asks for its starting folder", how) << Op::DefaultDirectory << false
                                                                               << quitting;
        QTest::addRow("%s during a transfer's connect", how) << Op::Connect << true << quitting;
    }
}

void TestSessionRegistry::connectsUnderWayStopWithTheirSession()
{
    QFETCH(Op, heldAt);
    QFETCH(bool, transfer);
    QFETCH(bool, quitting);
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/a.bin"), QByteArray(100, 'a'));
    SessionRegistry registry(factory.maker());
    const TransferSite site = makeSite();
    const auto pair = registry.session(site);
    // Filled when the factory makes the session to be held. It is declared before the guard that
    // refers to it, so it still exists when the guard runs.
    std::shared_ptr<FakeGate> gate;
    // A failing run leaves nothing held behind it.
    const auto release = qScopeGuard([&gate] {
        // In a passing run the stopped connect has already released the gate; it may also still be
        // null if the test ended before a session was made.
        if (gate && !gate->isReleased())
            gate->open();
    });
    // Holds the browser's connect, which is started but not waited for, beyond the block that
    // starts it.
    std::optional<QCoro::Task<void>> connecting;
    if (transfer) {
        // The browser connects first, unhindered, so that the hold set next falls on the session
        // the queue makes for its download.
        TestTasks::wait(pair.browser->connect(QStringLiteral("secret")));
        factory.configureNext([&gate, heldAt](FakeTransferSession &session) { gate = session.holdNext(heldAt); });
        pair.queue->enqueueDownload(factory.tree()->entry(QStringLiteral("/a.bin")),
                                    QUrl::fromLocalFile(m_downloads->filePath(QStringLiteral("a.bin"))));
    } else {
        factory.configureNext([&gate, heldAt](FakeTransferSession &session) { gate = session.holdNext(heldAt); });
        connecting.emplace(pair.browser->connect(QStringLiteral("secret")));
    }
    // The gate is null until a session exists, hence the first half of the check. From here on the
    // connect is known to be under way.
    QTRY_VERIFY(gate && gate->isReached());

    if (quitting) {
        // The test does not open the gate, so a quit that waited for the connect to finish by
        // itself would use up the whole minute and return false.
        QVERIFY(registry.shutDownAll(std::chrono::minutes(1)));
    } else {
        QSignalSpy finished(&registry, &SessionRegistry::shutDownFinished);
        registry.discard(site.id);
        QTRY_COMPARE(finished.size(), 1);
        // A discarded queue stops its connect without waiting for it (only quitting waits):
        // the stopped attempt ends on its own turn of the event loop.
        QTRY_VERIFY(!pair.queue->isConnecting());
    }
    // Stopped rather than waited for, and over by the time the close is.
    QVERIFY(gate->isReleased());
    // Goes through all sessions the factory made, including the browser's finished one in the
    // transfer row: none may have an operation running or a connection open.
    for (const auto &session : factory.sessions()) {
        QCOMPARE(session->running(), 0);
        QVERIFY(!session->connected());
    }
    QCOMPARE(pair.browser->state(), RemoteBrowser::State::disconnected());
    QVERIFY(!pair.browser->session());
    // Being stopped is not a failure: the browser ends as plainly disconnected, with no error to
    // show.
    QVERIFY(!pair.browser->lastError());
    QVERIFY(!pair.queue->session());
    // Only the transfer rows put something in the queue. Its item ends cancelled, not failed,
    // although it was still connecting.
    if (transfer)
        QCOMPARE(kinds(*pair.queue), QList<Kind> {Kind::Cancelled});
    QVERIFY(!QFile::exists(m_downloads->filePath(QStringLiteral("a.bin"))));
    // The shut-down stayed within its limit, so no line containing "Quitting" may appear in the
    // log.
    QVERIFY(m_sink->lines().filter(QStringLiteral("Quitting")).isEmpty());
}

QTEST_MAIN(TestSessionRegistry)
#include "tst_sessionregistry.moc"
