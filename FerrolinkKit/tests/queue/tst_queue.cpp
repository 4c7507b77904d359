/*
 * Drives TransferQueue against fake sessions, an in-memory remote tree and an in-memory secret
 * store, with real local files in a temporary directory. A test usually prepares the next session,
 * often with a gate that holds an operation, then enqueues items, acts while the gate is closed,
 * opens it and waits until the pump is idle. It then compares item states, calls made on the
 * session and captured log lines. Sessions must be configured before the queue makes them, which
 * happens once the event loop runs after an enqueue.
 */
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/queue/QueueStates.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/IdentityRefusals.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QDir>
#include <QFile>
#include <QLocale>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QElapsedTimer>

#include <atomic>
#include <mutex>
#include <stdexcept>
#include <thread>

using Op = FakeTransferSession::Operation;
using Item = TransferQueue::Item;
using Kind = TransferQueue::Item::State::Kind;
using QueueStates::states;
using Gate = std::shared_ptr<FakeGate>;

// Lets a Kind travel through QTest columns and QFETCH. The macro specialises a Qt template, so it
// has to stand outside any namespace.
Q_DECLARE_METATYPE(TransferQueue::Item::State::Kind)

namespace {

// Keeps log entries for the tests to inspect. Writing and reading take the same mutex, so an entry
// logged on another thread cannot change the list while it is being copied.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    // Returns a copy, so callers can loop over it without holding the lock while more lines
    // arrive.
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    // Mutable because the const entries() has to lock it too.
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

// A fixed instant in UTC, so expected durations depend neither on the clock nor on the machine's
// time zone.
QDateTime base()
{
    return QDateTime(QDate(2026, 3, 1), QTime(12, 0), Qt::UTC);
}

QDateTime at(double seconds)
{
    // QDateTime counts in milliseconds, so the cast drops anything finer: 0.4 becomes 400 ms and
    // 12.5 becomes 12,500 ms.
    return base().addMSecs(qint64(seconds * 1000));
}

// The host name appears word for word in expected log lines and error texts below, so changing it
// here means changing them as well.
TransferSite makeSite(TransferSite::AuthMethod method = TransferSite::AuthMethod::Password)
{
    TransferSite site;
    site.name = QStringLiteral("Files");
    site.host = QStringLiteral("files.example.test");
    site.username = QStringLiteral("alice");
    site.authMethod = method;
    if (method == TransferSite::AuthMethod::PrivateKey)
        site.privateKeyPath = QStringLiteral("/keys/id_ed25519");
    return site;
}

} // namespace

// The members are the surroundings of a single test and are rebuilt by init(). Queues are local
// variables of the tests instead, so they are gone before cleanup() takes the factory and the
// stores away.
class TestQueue : public QObject {
    Q_OBJECT
private slots:
    // QtTest runs this once, but init() and cleanup() around every test function and, for
    // data-driven tests, around every row.
    void initTestCase();
    void init();
    void cleanup();

    void itemTexts_data();
    void itemTexts();
    void durationText_data();
    void durationText();
    void itemFraction_data();
    void itemFraction();
    void directionTexts();

    void enqueueBuildsItems();
    void uploadSizeAndPath_data();
    void uploadSizeAndPath();
    void overallFractionFollowsActiveItems();

    void runsOneAtATimeInOrder();
    void itemAddedDuringLastTransferUsesSamePump();
    void cancel_data();
    void cancel();
    void cancelAsTheItemIsTaken();
    void cancelOfSettledOrUnknownItemDoesNothing();
    void cancelAll();
    void clearFinished();
    void shutdownCancelsQueuedAndRunning();
    void shutdownWhileConnectingStopsTheConnect();

    void sessionReusedWhileConnected();
    void droppedSessionIsReplaced();
    void connectionLostDuringTransfer_data();
    void connectionLostDuringTransfer();
    void connectsWithStoredSecretOnly_data();
    void connectsWithStoredSecretOnly();
    void failuresFailOnlyTheirItem_data();
    void failuresFailOnlyTheirItem();
    void invalidSiteFailsEveryItemReadingTheKeyringEachTime();
    void refusedServerIdentityStartsNoFurtherItem_data();
    void refusedServerIdentityStartsNoFurtherItem();
    void finishLineTiming();

    void progressIsCoalesced();
    void lastReportAppliedBeforeOutcome();
    void progressWithUnknownTotalKeepsTotal();
    void updatesAreSpacedWhileTheMainThreadRuns();

    void destinationReservedUntilItemEnds();
    void queueDestroyedDuringTransfer();

private:
    std::unique_ptr<TransferQueue> makeQueue(TransferSite site = makeSite());
    RemoteFile addRemote(const QString &path, qint64 size);
    QUrl localTarget(const QString &name) const;
    QUrl localSource(const QString &name, qint64 size) const;
    QStringList transmitLines() const;
    bool waitIdle(const TransferQueue &queue);
    // The next session the queue makes holds its first `count` calls of `operation` at gates;
    // the list fills when the queue makes that session.
    std::shared_ptr<QList<Gate>> holdOnNextSession(Op operation, int count);

    // Shared with the log, which writes to it while the tests read it.
    std::shared_ptr<CapturingSink> m_sink;
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
    // Owns the fake remote tree and remembers the sessions made, so tests can still look at a
    // session after the queue has let go of it.
    std::unique_ptr<FakeSessionFactory> m_factory;
    std::unique_ptr<QTemporaryDir> m_local;
    // Remembers the gates handed out, so cleanup() can open those that a test left closed because
    // a check failed halfway.
    QList<std::shared_ptr<QList<Gate>>> m_gates;
};

void TestQueue::initTestCase()
{
    // Expected texts such as "1.5 MB/s" use the English decimal point and units, which would vary
    // with the locale of the machine.
    QLocale::setDefault(QLocale(QLocale::English, QLocale::UnitedStates));
    // Some expected lines may rank below the default level; lowering it lets them reach the sink.
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

// A new sink, store, factory and directory for each run, so counts of log lines, keyring reads and
// sessions begin at zero.
void TestQueue::init()
{
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    Platform::SecretStore::setShared(m_secrets);
    m_factory = std::make_unique<FakeSessionFactory>();
    m_local = std::make_unique<QTemporaryDir>();
    // A failure here makes QtTest skip the test function, so no test writes into a directory that
    // does not exist.
    QVERIFY(m_local->isValid());
}

void TestQueue::cleanup()
{
    // A gate left closed keeps its operation's frame alive; let every one go.
    for (const auto &gates : std::as_const(m_gates)) {
        for (const Gate &gate : std::as_const(*gates))
            gate->open();
    }
    m_gates.clear();
    // Lets whatever the opened gates set going run now, while the factory and the secret store are
    // still in place.
    QCoreApplication::processEvents();
    m_factory.reset();
    // The shared store and the log sinks are process-wide, so they are taken out here and do not
    // leak into the next run.
    Platform::SecretStore::setShared(nullptr);
    Log::shared().setSinks({});
}

// The queue gets a function that makes sessions and not a session, so it decides when to connect
// and the factory can count how often it did.
std::unique_ptr<TransferQueue> TestQueue::makeQueue(TransferSite site)
{
    return std::make_unique<TransferQueue>(std::move(site), m_factory->maker());
}

// Returns the tree's own entry for the new file, so the item's size comes from the listing, as for
// a file picked from a remote folder.
RemoteFile TestQueue::addRemote(const QString &path, qint64 size)
{
    m_factory->tree()->addFile(path, QByteArray(size, 'r'));
    return m_factory->tree()->entry(path);
}

// Builds the address without creating anything, so it serves both as a download target and as an
// upload source that is missing.
QUrl TestQueue::localTarget(const QString &name) const
{
    return QUrl::fromLocalFile(QDir(m_local->path()).filePath(name));
}

QUrl TestQueue::localSource(const QString &name, qint64 size) const
{
    const QString path = QDir(m_local->path()).filePath(name);
    QFile file(path);
    // If the file cannot be created the address is returned all the same, and the failure shows up
    // later as a wrong size or a failed upload.
    if (file.open(QIODevice::WriteOnly))
        file.write(QByteArray(size, 'l'));
    return QUrl::fromLocalFile(path);
}

QStringList TestQueue::transmitLines() const
{
    QStringList lines;
    for (const LogEntry &entry : m_sink->entries()) {
        // Other parts log too; keeping to this category lets tests count lines exactly.
        if (entry.category == QLatin1String("transmit"))
            lines << entry.message;
    }
    return lines;
}

// Runs the event loop until the pump stops and returns false after five seconds. It also returns
// true at once for a queue that has not been given work, so call it after an enqueue, which marks
// the queue as pumping straight away.
bool TestQueue::waitIdle(const TransferQueue &queue)
{
    return QTest::qWaitFor([&] { return !queue.isPumping(); }, 5000);
}

std::shared_ptr<QList<Gate>> TestQueue::holdOnNextSession(Op operation, int count)
{
    // Shared between the caller and the callback and empty until the session exists. Tests
    // therefore check that the list is filled before they ask for its first gate.
    auto gates = std::make_shared<QList<Gate>>();
    // The callback runs long after this function has returned, so it captures the list by shared
    // pointer and the rest by value.
    m_factory->configureNext([gates, operation, count](FakeTransferSession &session) {
        for (int i = 0; i < count; ++i)
            gates->append(session.holdNext(operation));
    });
    m_gates << gates;
    return gates;
}

// Texts and values of single items ----------------------------------------------------------

void TestQueue::itemTexts_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("started");   // seconds after base; < 0: not set
    QTest::addColumn<double>("finished");  // likewise
    QTest::addColumn<double>("now");
    QTest::addColumn<QString>("status");
    QTest::addColumn<QString>("elapsed");  // "" means none
    QTest::addColumn<QString>("rate");

    QTest::newRow("queued") << Kind::Queued << 0LL << 100LL << -1.0 << -1.0 << 0.0
                            << "Waiting…" << "" << "";
    // Without a start time no duration can be worked out, so the clock being at 30 s makes no
    // difference.
    QTest::newRow("running before its start") << Kind::Running << 500000LL << 2000000LL << -1.0
                                              << -1.0 << 30.0 << "500 KB of 2 MB" << "" << "";
    // A total of 0 means the size is not known, so the "of" part is left out.
    QTest::newRow("running, size unknown") << Kind::Running << 1234LL << 0LL << -1.0 << -1.0
                                           << 0.0 << "1 KB" << "" << "";
    // Together with the next row this marks the border: at 0.4 s the time is still hidden, at 0.5
    // s it is shown.
    QTest::newRow("running 0.4 s") << Kind::Running << 500000LL << 2000000LL << 0.0 << -1.0 << 0.4
                                   << "500 KB of 2 MB" << "" << "";
    // Nothing has moved yet, so the time appears without a rate.
    QTest::newRow("running 0.5 s, nothing moved")
        << Kind::Running << 0LL << 2000000LL << 0.0 << -1.0 << 0.5
        << "Zero KB of 2 MB — 0.5s" << "" << "";
    // 1,000,000 bytes in 12.5 s are 80,000 bytes a second. The last two columns stay empty because
    // they need a finish time.
    QTest::newRow("running 12.5 s") << Kind::Running << 1000000LL << 2000000LL << 0.0 << -1.0
                                    << 12.5 << "1 MB of 2 MB — 12.5s, 80 KB/s" << "" << "";
    // The start lies 10 s after the base, so 125.9 s have passed: 2m 5s, and 90,000,000 / 125.9 is
    // about 715 KB a second.
    QTest::newRow("running past a minute, size unknown")
        << Kind::Running << 90000000LL << 0LL << 10.0 << -1.0 << 135.9
        << "90 MB — 2m 5s, 715 KB/s" << "" << "";
    // The duration runs from start to finish, 2.0 s, and ignores the later "now" of 9 s; 3,000,000
    // / 2.0 gives 1.5 MB a second.
    QTest::newRow("finished with a rate") << Kind::Finished << 3000000LL << 3000000LL << 0.0 << 2.0
                                          << 9.0 << "Completed in 2.0s (1.5 MB/s)" << "2.0s"
                                          << "1.5 MB/s";
    // Start and finish coincide, so there is no duration to show and nothing to divide by.
    QTest::newRow("finished at its start") << Kind::Finished << 10LL << 10LL << 5.0 << 5.0 << 9.0
                                           << "Completed" << "" << "";
    // An empty file took time but moved nothing, so it gets a duration and no rate.
    QTest::newRow("finished empty file") << Kind::Finished << 0LL << 0LL << 0.0 << 4.0 << 9.0
                                         << "Completed in 4.0s" << "4.0s" << "";
    // 125,900,000 / 125.9 is exactly 1 MB a second: the rate uses the full duration, although the
    // text cuts it to 2m 5s.
    QTest::newRow("finished over a minute") << Kind::Finished << 125900000LL << 125900000LL << 0.0
                                            << 125.9 << 200.0 << "Completed in 2m 5s (1 MB/s)"
                                            << "2m 5s" << "1 MB/s";
    // The status stays a bare "Cancelled", while the separate texts still give 3.0 s and a rate.
    // That rate comes from the total: 100 / 3.0 is 33, where the 40 bytes moved would give 13.
    QTest::newRow("cancelled while running") << Kind::Cancelled << 40LL << 100LL << 0.0 << 3.0
                                             << 9.0 << "Cancelled" << "3.0s" << "33 bytes/s";
    QTest::newRow("cancelled while queued") << Kind::Cancelled << 0LL << 100LL << -1.0 << -1.0
                                            << 9.0 << "Cancelled" << "" << "";
    // There is a finish time but no start, as for an item that failed before its transfer began,
    // so no duration results.
    QTest::newRow("failed") << Kind::Failed << 0LL << 100LL << -1.0 << 1.0 << 9.0
                            << "SSH_FX_NO_SUCH_FILE — /srv/a.bin (No such file)" << "" << "";
}

void TestQueue::itemTexts()
{
    QFETCH(Kind, kind);
    QFETCH(qint64, bytes);
    QFETCH(qint64, total);
    QFETCH(double, started);
    QFETCH(double, finished);
    QFETCH(double, now);
    QFETCH(QString, status);
    QFETCH(QString, elapsed);
    QFETCH(QString, rate);

    Item item;
    item.id = QUuid::createUuid();
    item.name = QStringLiteral("a.bin");
    switch (kind) {
    case Kind::Queued: item.state = Item::State::queued(); break;
    case Kind::Running: item.state = Item::State::running(); break;
    case Kind::Finished: item.state = Item::State::finished(); break;
    case Kind::Cancelled: item.state = Item::State::cancelled(); break;
    // The expected status is put in as the failure message, so the check below shows that
    // statusText() hands it back unchanged.
    case Kind::Failed: item.state = Item::State::failed(status); break;
    }
    item.bytesTransferred = bytes;
    item.totalBytes = total;
    // A negative column value leaves the optional time unset; zero is a real time, namely the base
    // itself.
    if (started >= 0)
        item.startedAt = at(started);
    if (finished >= 0)
        item.finishedAt = at(finished);

    // The current time is passed in, so running items can be checked without waiting.
    QCOMPARE(item.statusText(at(now)), status);
    // A missing text and an empty one look the same after value_or, which is why an empty column
    // can stand for none.
    QCOMPARE(item.elapsedText().value_or(QString()), elapsed);
    QCOMPARE(item.rateText().value_or(QString()), rate);
    // Just the two states that have not ended count as active; the queue's totals and
    // clearFinished() divide items along the same line.
    QCOMPARE(item.isActive(), kind == Kind::Queued || kind == Kind::Running);
}

void TestQueue::durationText_data()
{
    QTest::addColumn<double>("seconds");
    QTest::addColumn<QString>("text");
    QTest::newRow("0.04") << 0.04 << "0.0s";
    QTest::newRow("12.34") << 12.34 << "12.3s";
    // Exact halves round as printf does, to even.
    QTest::newRow("12.25") << 12.25 << "12.2s";
    QTest::newRow("0.75") << 0.75 << "0.8s";
    // The short form is chosen by the value before rounding: 59.96 is below 60, so it shows as
    // "60.0s" and not as "1m 0s".
    QTest::newRow("59.96 rounds up") << 59.96 << "60.0s";
    QTest::newRow("60") << 60.0 << "1m 0s";
    QTest::newRow("65.2") << 65.2 << "1m 5s";
    // From a minute on the seconds are cut and not rounded: 125.9 is 2 minutes and 5.9 seconds,
    // shown as 5.
    QTest::newRow("125.9 truncates") << 125.9 << "2m 5s";
    // Minutes are not carried over into hours: 3660 / 60 stays 61.
    QTest::newRow("3660 has no hours") << 3660.0 << "61m 0s";
    QTest::newRow("3725") << 3725.0 << "62m 5s";
}

void TestQueue::durationText()
{
    QFETCH(double, seconds);
    QFETCH(QString, text);
    QCOMPARE(TransferQueue::durationText(seconds), text);
}

void TestQueue::itemFraction_data()
{
    QTest::addColumn<qint64>("bytes");
    QTest::addColumn<qint64>("total");
    QTest::addColumn<double>("fraction");
    QTest::newRow("quarter") << 50LL << 200LL << 0.25;
    // More bytes than the total can be reported, for instance when a file grew, so the result is
    // capped at 1.
    QTest::newRow("past the end") << 300LL << 200LL << 1.0;
    // An unknown size gives 0 and not a division by zero.
    QTest::newRow("size unknown") << 5LL << 0LL << 0.0;
    QTest::newRow("negative size") << 5LL << -1LL << 0.0;
    // The lower end is capped as well: -5 of 10 would otherwise give -0.5.
    QTest::newRow("negative bytes") << -5LL << 10LL << 0.0;
}

void TestQueue::itemFraction()
{
    QFETCH(qint64, bytes);
    QFETCH(qint64, total);
    QFETCH(double, fraction);
    Item item;
    item.bytesTransferred = bytes;
    item.totalBytes = total;
    QCOMPARE(item.fraction(), fraction);
}

void TestQueue::directionTexts()
{
    using Direction = Item::Direction;
    QCOMPARE(Item::toString(Direction::Download), QStringLiteral("download"));
    QCOMPARE(Item::toString(Direction::Upload), QStringLiteral("upload"));
    QCOMPARE(Item::directionFromString(QStringLiteral("upload")), std::optional(Direction::Upload));
    // Reading is case-sensitive: just the exact words that toString() writes are accepted, and
    // anything else gives no direction instead of a guess.
    QCOMPARE(Item::directionFromString(QStringLiteral("Upload")), std::nullopt);
    QCOMPARE(Item::systemImage(Direction::Download), QStringLiteral("arrow.down.circle"));
    QCOMPARE(Item::systemImage(Direction::Upload), QStringLiteral("arrow.up.circle"));
}

// Adding -------------------------------------------------------------------------------------

void TestQueue::enqueueBuildsItems()
{
    auto queue = makeQueue();
    QCOMPARE(queue->activeCount(), 0);
    QVERIFY(!queue->isBusy());
    QVERIFY(!queue->hasFinished());
    // With no items there is no total to divide by, so the overall value is 0.
    QCOMPARE(queue->overallFraction(), 0.0);

    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    const RemoteFile remote = addRemote(QStringLiteral("/srv/data/report.pdf"), 4321);
    const QUrl target = localTarget(QStringLiteral("report.pdf"));
    queue->enqueueDownload(remote, target);
    queue->enqueueUpload(localSource(QStringLiteral("notes.txt"), 12), QStringLiteral("/srv/in"));
    // One change for each enqueue call, sent before the call returns.
    QCOMPARE(changes.count(), 2);

    // Nothing runs inside the enqueue call itself.
    QCOMPARE(states(*queue), (QStringList {"report.pdf:queued", "notes.txt:queued"}));
    const Item &item = queue->items().at(0);
    QVERIFY(!item.id.isNull());
    QCOMPARE(item.direction, Item::Direction::Download);
    QCOMPARE(item.remotePath, QStringLiteral("/srv/data/report.pdf"));
    QCOMPARE(item.localURL, target);
    QCOMPARE(item.bytesTransferred, 0);
    QCOMPARE(item.totalBytes, 4321);
    QVERIFY(!item.startedAt && !item.finishedAt);
    // Items are told apart by id, since names and paths may repeat within a queue.
    QVERIFY(queue->items().at(1).id != item.id);
    QCOMPARE(queue->activeCount(), 2);
    QVERIFY(queue->isBusy());
    // The queue already counts as pumping although no item has started. That lets a test call
    // waitIdle() right after an enqueue without getting an answer too early.
    QVERIFY(queue->isPumping());
}

// Covers joining the remote directory and the file name with exactly one slash, and sizes that
// cannot be read, which become 0.
void TestQueue::uploadSizeAndPath_data()
{
    QTest::addColumn<QString>("directory");
    QTest::addColumn<QString>("local");   // "dir/" makes a folder, "-" a missing file
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("remotePath");
    QTest::addColumn<qint64>("total");

    QTest::newRow("into a directory") << "/var/www" << "report.pdf" << "report.pdf"
                                      << "/var/www/report.pdf" << 1234LL;
    QTest::newRow("into the root") << "/" << "report.pdf" << "report.pdf" << "/report.pdf" << 1234LL;
    QTest::newRow("directory with slash") << "/var/www/" << "report.pdf" << "report.pdf"
                                          << "/var/www/report.pdf" << 1234LL;
    QTest::newRow("missing file has no size") << "/in" << "-" << "gone.bin" << "/in/gone.bin" << 0LL;
    QTest::newRow("a folder has no size") << "/in" << "dir/" << "dir" << "/in/dir" << 0LL;
}

void TestQueue::uploadSizeAndPath()
{
    QFETCH(QString, directory);
    QFETCH(QString, local);
    QFETCH(QString, name);
    QFETCH(QString, remotePath);
    QFETCH(qint64, total);

    QUrl url;
    if (local == QLatin1String("-")) {
        // Nothing is created, so the queue meets a path that is not there; it still accepts the
        // item.
        url = localTarget(name);
    } else if (local.endsWith(u'/')) {
        QVERIFY(QDir(m_local->path()).mkpath(name));
        // Keeps the slash at the end of the address, so the item's name has to be taken from
        // "dir/" without ending up empty.
        url = QUrl::fromLocalFile(QDir(m_local->path()).filePath(local));
    } else {
        url = localSource(local, 1234);
    }
    auto queue = makeQueue();
    // The event loop does not run from here to the end of the test, so the values checked are
    // those set by the enqueue and no transfer starts.
    queue->enqueueUpload(url, directory);
    const Item &item = queue->items().constFirst();
    QCOMPARE(item.direction, Item::Direction::Upload);
    QCOMPARE(item.name, name);
    QCOMPARE(item.remotePath, remotePath);
    QCOMPARE(item.localURL, url);
    QCOMPARE(item.totalBytes, total);
}

void TestQueue::overallFractionFollowsActiveItems()
{
    // Switches off the session's own reports, so the byte counts come from what the test sends
    // through the gates.
    m_factory->configureEach([](FakeTransferSession &session) { session.setAutomaticProgress(false); });
    // Both downloads go through one session, so it needs two gates: the first holds a.bin, the
    // second b.bin.
    const auto gates = holdOnNextSession(Op::Download, 2);
    auto queue = makeQueue();
    // Without a pause between updates each report shows up as soon as the event loop delivers it.
    queue->setProgressInterval(std::chrono::milliseconds(0));
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 100), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 300), localTarget(QStringLiteral("b.bin")));
    QTRY_VERIFY(gates->size() == 2 && gates->at(0)->isReached());

    QVERIFY(gates->at(0)->sendProgress({QStringLiteral("a.bin"), 50, 100}));
    QTRY_COMPARE(queue->items().at(0).bytesTransferred, 50);
    // The bytes of the active items over their totals: 50 / (100 + 300).
    QCOMPARE(queue->overallFraction(), 0.125);

    // Past the end never reads more than everything.
    QVERIFY(gates->at(0)->sendProgress({QStringLiteral("a.bin"), 500, 100}));
    // The item keeps the reported 500 as it is; just the fractions are capped, here from 500 / 400
    // down to 1.
    QTRY_COMPARE(queue->items().at(0).bytesTransferred, 500);
    QCOMPARE(queue->overallFraction(), 1.0);
    QCOMPARE(queue->items().at(0).fraction(), 1.0);

    // A finished item no longer counts, so the value falls back.
    gates->at(0)->open();
    QVERIFY(gates->at(1)->waitUntilReached());
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
    // a.bin has left both sums, so what remains is b.bin with 0 of 300 bytes.
    QCOMPARE(queue->overallFraction(), 0.0);
    QVERIFY(gates->at(1)->sendProgress({QStringLiteral("b.bin"), 150, 300}));
    QTRY_COMPARE(queue->overallFraction(), 0.5);
    gates->at(1)->open();
    QVERIFY(waitIdle(*queue));
    // No item is active any more, so the value is 0 again and not 1; completion shows through
    // hasFinished().
    QCOMPARE(queue->overallFraction(), 0.0);
    QVERIFY(queue->hasFinished());
}

// The pump -----------------------------------------------------------------------------------

void TestQueue::runsOneAtATimeInOrder()
{
    auto queue = makeQueue();
    QSignalSpy pumping(queue.get(), &TransferQueue::isPumpingChanged);
    int mostRunning = 0;
    QStringList startOrder;
    QHash<QUuid, qint64> lastBytes;
    bool bytesFell = false;
    // Looks at the whole list on every change, so a second item running at the same time, a wrong
    // start order or a shrinking byte count is noticed even if it lasts a moment.
    connect(queue.get(), &TransferQueue::itemsChanged, this, [&] {
        int running = 0;
        for (const Item &item : queue->items()) {
            if (item.state.kind() == Kind::Running) {
                ++running;
                if (!startOrder.contains(item.name))
                    startOrder << item.name;
            }
            // An item seen for the first time compares against 0, the hash's default.
            bytesFell = bytesFell || item.bytesTransferred < lastBytes.value(item.id);
            lastBytes.insert(item.id, item.bytesTransferred);
        }
        mostRunning = std::max(mostRunning, running);
    });

    m_factory->tree()->addDirectory(QStringLiteral("/up"));
    queue->enqueueDownload(addRemote(QStringLiteral("/d/a.bin"), 1000), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/d/b.bin"), 70000), localTarget(QStringLiteral("b.bin")));
    queue->enqueueUpload(localSource(QStringLiteral("u1.txt"), 2000), QStringLiteral("/up"));
    queue->enqueueDownload(addRemote(QStringLiteral("/d/c.bin"), 5), localTarget(QStringLiteral("c.bin")));
    // An empty upload has to pass through the same states and must not stall the pump.
    queue->enqueueUpload(localSource(QStringLiteral("u2.txt"), 0), QStringLiteral("/up"));
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:finished", "u1.txt:finished",
                                           "c.bin:finished", "u2.txt:finished"}));
    QCOMPARE(startOrder, (QStringList {"a.bin", "b.bin", "u1.txt", "c.bin", "u2.txt"}));
    QCOMPARE(mostRunning, 1);
    QVERIFY(!bytesFell);
    QCOMPARE(pumping.count(), 2); // one pump: started once, ended once
    QVERIFY(!queue->currentItemID());
    for (const Item &item : queue->items()) {
        QCOMPARE(item.bytesTransferred, item.totalBytes);
        QVERIFY(item.startedAt && item.finishedAt && *item.startedAt <= *item.finishedAt);
    }
    // Checks the data itself, since an item could claim to be finished without all of its bytes
    // having arrived.
    QCOMPARE(QFile(localTarget(QStringLiteral("b.bin")).toLocalFile()).size(), 70000);
    QCOMPARE(m_factory->tree()->contents(QStringLiteral("/up/u1.txt")).size(), 2000);

    // Five items in both directions share one session and one connect.
    QCOMPARE(m_factory->makeCount(), 1);
    QCOMPARE(m_factory->lastSession()->count(Op::Connect), 1);
    const QStringList lines = transmitLines();
    QCOMPARE(lines.count(QStringLiteral("Transfer connection open to files.example.test")), 1);
    QStringList finished;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("Transfer finished: ")))
            finished << line.section(u' ', 2, 2);
    }
    QCOMPARE(finished, (QStringList {"a.bin", "b.bin", "u1.txt", "c.bin", "u2.txt"}));
}

// Adds b.bin while a.bin, so far the last item, is held. The pump must look for more work after
// each item, as nothing else would start b.bin.
void TestQueue::itemAddedDuringLastTransferUsesSamePump()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    QSignalSpy pumping(queue.get(), &TransferQueue::isPumpingChanged);
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    gates->at(0)->open();
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:finished"}));
    // On once and off once: the pump did not stop and start again between the two items.
    QCOMPARE(pumping.count(), 2);
    QCOMPARE(m_factory->makeCount(), 1);
}

void TestQueue::cancel_data()
{
    QTest::addColumn<QString>("phase");
    QTest::newRow("queued") << "queued";
    QTest::newRow("connecting") << "connecting";
    QTest::newRow("running") << "running";
}

void TestQueue::cancel()
{
    QFETCH(QString, phase);
    const bool connecting = phase == QLatin1String("connecting");
    // For the queued case the gate holds a.bin's download, which keeps b.bin waiting long enough
    // to be cancelled.
    const auto gates = holdOnNextSession(connecting ? Op::Connect : Op::Download, 1);
    auto queue = makeQueue();
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 100), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 100), localTarget(QStringLiteral("b.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());

    const bool queued = phase == QLatin1String("queued");
    // A copy, since cancel() is meant to work from an item as a view saw it earlier, while the
    // list goes on changing.
    const Item target = queue->items().at(queued ? 1 : 0);
    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    queue->cancel(target);
    if (queued) {
        // At once, and without a finish time.
        QCOMPARE(changes.count(), 1);
        // Cancelling b.bin leaves the running item alone.
        QCOMPARE(states(*queue), (QStringList {"a.bin:running", "b.bin:cancelled"}));
        QVERIFY(!queue->items().at(1).finishedAt);
        gates->at(0)->open();
    } else {
        // Settled by the pump once the connection attempt or the transfer ends: the cancel's
        // stop request ends either at once.
        QCOMPARE(changes.count(), 0);
        QCOMPARE(queue->items().at(0).state.kind(), Kind::Running);
        // The test has not opened this gate; it is released because the stop request reached the
        // held operation.
        QTRY_VERIFY(gates->at(0)->isReleased());
    }
    QVERIFY(waitIdle(*queue));

    const auto session = m_factory->lastSession();
    QStringList downloaded;
    // Collects the remote paths that were really asked for, which shows whether a cancelled item
    // touched the server.
    for (const auto &call : session->calls(Op::Download))
        downloaded << call.path;
    if (queued) {
        QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:cancelled"}));
        QCOMPARE(downloaded, QStringList {"/a.bin"});
    } else {
        QCOMPARE(states(*queue), (QStringList {"a.bin:cancelled", "b.bin:finished"}));
        QVERIFY(queue->items().at(0).finishedAt);
        // The start time is set when the transfer begins and not when the connection is opened, so
        // an item cancelled while connecting has none.
        QCOMPARE(bool(queue->items().at(0).startedAt), !connecting);
        // A cancel while connecting starts nothing for the item.
        QCOMPARE(downloaded, connecting ? QStringList {"/b.bin"} : (QStringList {"/a.bin", "/b.bin"}));
        // A cancelled download leaves no partial file behind.
        QVERIFY(!QFile::exists(localTarget(QStringLiteral("a.bin")).toLocalFile()));
    }
    QCOMPARE(queue->items().at(queued ? 1 : 0).statusText(), QStringLiteral("Cancelled"));
    // Cancelling is not a failure, so the log must not report one.
    for (const QString &line : transmitLines())
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
}

// Cancels from inside the signal that announces the item as running, between that announcement and
// the download. The pump has to look at the cancel again before it starts the transfer.
void TestQueue::cancelAsTheItemIsTaken()
{
    auto queue = makeQueue();
    bool cancelled = false;
    // A view that cancels the moment it sees the item running.
    connect(queue.get(), &TransferQueue::itemsChanged, this, [&] {
        const Item &item = queue->items().at(0);
        if (!cancelled && item.state.kind() == Kind::Running) {
            // Set before the call, so a change signalled during cancel() cannot lead to a second
            // one.
            cancelled = true;
            queue->cancel(item);
        }
    });
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    QVERIFY(waitIdle(*queue));
    QVERIFY(cancelled);
    QCOMPARE(states(*queue), QStringList {"a.bin:cancelled"});
    // The connection was made before the item was taken, but no download was asked for.
    QCOMPARE(m_factory->lastSession()->count(Op::Download), 0);
}

void TestQueue::cancelOfSettledOrUnknownItemDoesNothing()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    // Built by hand for a path that the remote tree does not hold, so this transfer fails and the
    // list ends with one item of each settled kind.
    queue->enqueueDownload(RemoteFile(QStringLiteral("gone.bin"), QStringLiteral("/gone.bin"),
                                      RemoteFile::Kind::File, 10, std::nullopt, std::nullopt),
                           localTarget(QStringLiteral("gone.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    queue->cancel(queue->items().at(1));
    gates->at(0)->open();
    QVERIFY(waitIdle(*queue));
    const QList<Item> before = queue->items();
    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:cancelled", "gone.bin:failed"}));

    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    for (const Item &item : before)
        queue->cancel(item);
    // Has a valid id that the queue does not know, as an item removed from the list would.
    Item stranger;
    stranger.id = QUuid::createUuid();
    queue->cancel(stranger);
    QCOMPARE(changes.count(), 0);
    // Compares whole items, so a finish time or message rewritten by a late cancel would show as
    // well.
    QCOMPARE(queue->items(), before);
}

void TestQueue::cancelAll()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    // One item will be running and three waiting, which separates the two ways an item is
    // cancelled.
    for (const char *name : {"a.bin", "b.bin", "c.bin", "d.bin"}) {
        const QString file = QString::fromLatin1(name);
        queue->enqueueDownload(addRemote(u'/' + file, 10), localTarget(file));
    }
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());

    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    queue->cancelAll();
    QCOMPARE(changes.count(), 3); // one per queued item; the running one is settled later
    QCOMPARE(states(*queue), (QStringList {"a.bin:running", "b.bin:cancelled", "c.bin:cancelled",
                                           "d.bin:cancelled"}));
    // The running item stays active until the pump has settled it, so the queue is still busy
    // here.
    QCOMPARE(queue->activeCount(), 1);
    QVERIFY(waitIdle(*queue));
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Cancelled);
    QVERIFY(queue->items().at(0).finishedAt);
    // a.bin's download is the sole one: the items cancelled while waiting did not reach the
    // session.
    QCOMPARE(m_factory->lastSession()->count(Op::Download), 1);
    QCOMPARE(queue->activeCount(), 0);
}

void TestQueue::clearFinished()
{
    // The gate is on the first upload, so the two downloads before it run to their end and the
    // queue stops at u.txt with items before and after it.
    const auto gates = holdOnNextSession(Op::Upload, 1);
    auto queue = makeQueue();
    m_factory->tree()->addDirectory(QStringLiteral("/up"));
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(RemoteFile(QStringLiteral("gone.bin"), QStringLiteral("/gone.bin"),
                                      RemoteFile::Kind::File, 10, std::nullopt, std::nullopt),
                           localTarget(QStringLiteral("gone.bin")));
    queue->enqueueUpload(localSource(QStringLiteral("u.txt"), 5), QStringLiteral("/up"));
    queue->enqueueDownload(addRemote(QStringLiteral("/c.bin"), 10), localTarget(QStringLiteral("c.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/d.bin"), 10), localTarget(QStringLiteral("d.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    // With this the list holds one item in each of the five states, so the call below has to tell
    // them all apart.
    queue->cancel(queue->items().at(4));
    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "gone.bin:failed", "u.txt:running",
                                           "c.bin:queued", "d.bin:cancelled"}));
    QVERIFY(queue->hasFinished());

    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    queue->clearFinished();
    QCOMPARE(changes.count(), 1);
    // Finished, failed and cancelled items go; running and queued ones stay in their order.
    QCOMPARE(states(*queue), (QStringList {"u.txt:running", "c.bin:queued"}));
    QVERIFY(!queue->hasFinished());
    queue->clearFinished(); // nothing to remove: still one change
    QCOMPARE(changes.count(), 2);

    // The pump finds its items by id, not by their old place in the list.
    gates->at(0)->open();
    // u.txt moved from the third place to the first while its transfer was running, and its
    // outcome must still land on it.
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"u.txt:finished", "c.bin:finished"}));
}

void TestQueue::shutdownCancelsQueuedAndRunning()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    for (const char *name : {"a.bin", "b.bin", "c.bin"}) {
        const QString file = QString::fromLatin1(name);
        queue->enqueueDownload(addRemote(u'/' + file, 10), localTarget(file));
    }
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    // Kept here because the queue drops its own reference during the shut-down.
    const auto session = m_factory->lastSession();

    // The returned task ends once the session is disconnected; the running item is settled by the
    // pump afterwards, which is why it still reads as running below.
    TestTasks::wait(queue->shutdown());
    QCOMPARE(session->count(Op::Disconnect), 1);
    QVERIFY(!session->connected());
    QVERIFY(!queue->session());
    QCOMPARE(states(*queue), (QStringList {"a.bin:running", "b.bin:cancelled", "c.bin:cancelled"}));

    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"a.bin:cancelled", "b.bin:cancelled", "c.bin:cancelled"}));
    QCOMPARE(session->count(Op::Download), 1);

    // Nothing starts after a shut-down.
    queue->enqueueDownload(addRemote(QStringLiteral("/late.bin"), 10), localTarget(QStringLiteral("late.bin")));
    // The item is accepted and shown, but cancelled from the start, and the pump stays off.
    QCOMPARE(queue->items().constLast().state.kind(), Kind::Cancelled);
    QVERIFY(!queue->isPumping());
    // Gives the event loop a chance to run anything wrongly started, which would show in the
    // number of sessions made.
    QTest::qWait(20);
    QCOMPARE(m_factory->makeCount(), 1);
    for (const QString &line : transmitLines())
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
}

// At this point the connect is still under way and there is no open connection to close, so the
// shut-down has to stop the attempt itself.
void TestQueue::shutdownWhileConnectingStopsTheConnect()
{
    const auto gates = holdOnNextSession(Op::Connect, 1);
    auto queue = makeQueue();
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    QVERIFY(queue->isConnecting());

    TestTasks::wait(queue->shutdown());
    // Stopped, not waited for.
    QTRY_VERIFY(gates->at(0)->isReleased());
    QVERIFY(waitIdle(*queue));
    QVERIFY(!queue->isConnecting());

    QCOMPARE(states(*queue), (QStringList {"a.bin:cancelled", "b.bin:cancelled"}));
    const auto session = m_factory->lastSession();
    QCOMPARE(session->count(Op::Download), 0);
    // No operation is left hanging in the session after the queue has gone idle.
    QCOMPARE(session->running(), 0);
    QVERIFY(!session->connected());
    QVERIFY(!queue->session());
    // This line is written for a connection that was really opened, which did not happen here.
    QVERIFY(!transmitLines().contains(QStringLiteral("Transfer connection open to files.example.test")));
    for (const QString &line : transmitLines())
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
}

// The queue keeps its session after going idle. The second item finds it still connected and uses
// it without a new connect.
void TestQueue::sessionReusedWhileConnected()
{
    auto queue = makeQueue();
    QSignalSpy sessions(queue.get(), &TransferQueue::sessionChanged);
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    QVERIFY(waitIdle(*queue));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:finished"}));
    QCOMPARE(m_factory->makeCount(), 1);
    const auto session = m_factory->lastSession();
    QCOMPARE(session->count(Op::Connect), 1);
    QCOMPARE(session->count(Op::IsConnected), 1); // asked before the second item
    QCOMPARE(sessions.count(), 1);
    // The cast gives both sides the same pointer type; what is compared is whether it is the same
    // session object.
    QCOMPARE(queue->session(), std::static_pointer_cast<TransferSession>(session));
    QCOMPARE(transmitLines().count(QStringLiteral("Transfer connection open to files.example.test")), 1);
}

// The session knows that it is closed, so the queue notices before the transfer and makes a new
// one. The item itself does not fail.
void TestQueue::droppedSessionIsReplaced()
{
    auto queue = makeQueue();
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    QVERIFY(waitIdle(*queue));
    const auto first = m_factory->lastSession();
    first->setConnected(false); // the server closed the connection

    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "b.bin:finished"}));
    QCOMPARE(m_factory->makeCount(), 2);
    const auto second = m_factory->lastSession();
    QVERIFY(second != first);
    QCOMPARE(queue->session(), std::static_pointer_cast<TransferSession>(second));
    QCOMPARE(first->count(Op::Disconnect), 0); // released, not disconnected
    QCOMPARE(second->count(Op::Download), 1);
    QCOMPARE(transmitLines().count(QStringLiteral("Transfer connection open to files.example.test")), 2);
}

// A loss on a connection that was kept from earlier items, met before anything moved, is retried
// on a new connection. A loss after bytes have moved, or on a connection that was just opened,
// fails the item.
void TestQueue::connectionLostDuringTransfer_data()
{
    QTest::addColumn<QString>("when");
    QTest::addColumn<QString>("error");     // "underlying" or the SFTP status name
    QTest::addColumn<QString>("outcome");   // of the item that meets the lost connection

    // A kept session still counts itself connected after the server dropped it.
    QTest::newRow("kept connection gone while idle") << "idle" << "underlying" << "finished";
    QTest::newRow("kept connection gone, status reply") << "idle" << "SSH_FX_CONNECTION_LOST" << "finished";
    QTest::newRow("lost mid-transfer") << "mid-transfer" << "underlying" << "failed";
    QTest::newRow("lost on a fresh connection") << "fresh" << "underlying" << "failed";
}

void TestQueue::connectionLostDuringTransfer()
{
    QFETCH(QString, when);
    QFETCH(QString, error);
    QFETCH(QString, outcome);

    // A lost connection can show up as a general error or as an SFTP status, and both have to be
    // recognised.
    const TransferError lost = error == QLatin1String("underlying")
        ? TransferError::underlying(QStringLiteral("Connection closed by the server"))
        : TransferError::remote(error, QStringLiteral("/one.bin"), QString());
    auto queue = makeQueue();
    if (when == QLatin1String("fresh")) {
        // Set up before the session exists, so the first download on a brand new connection is the
        // one that fails.
        m_factory->configureNext([lost](FakeTransferSession &session) { session.failNext(Op::Download, lost); });
    } else {
        queue->enqueueDownload(addRemote(QStringLiteral("/zero.bin"), 10), localTarget(QStringLiteral("zero.bin")));
        QVERIFY(waitIdle(*queue));
        // Removes the warm-up item, so the list compared below holds just the two items of this
        // test.
        queue->clearFinished();
    }
    // In the fresh case the queue has not made a session yet, so this is used in the other two
    // cases alone.
    const auto first = m_factory->lastSession();
    Gate gate;
    if (when == QLatin1String("idle"))
        first->failNext(Op::Download, lost);
    else if (when == QLatin1String("mid-transfer"))
        gate = first->holdNext(Op::Download);

    queue->enqueueDownload(addRemote(QStringLiteral("/one.bin"), 64000), localTarget(QStringLiteral("one.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/two.bin"), 10), localTarget(QStringLiteral("two.bin")));
    if (gate) {
        QVERIFY(gate->waitUntilReached());
        // Half of the file has been reported by now, which makes this a loss in the middle of a
        // transfer and rules out a silent retry.
        QVERIFY(gate->sendProgress({QStringLiteral("one.bin"), 32000, 64000}));
        gate->fail(lost);
    }
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"one.bin:" + outcome, "two.bin:finished"}));
    // Every case ends on a second connection, which the next item (or the retry) opened.
    QCOMPARE(m_factory->makeCount(), 2);
    QVERIFY(queue->session() != std::static_pointer_cast<TransferSession>(m_factory->sessions().at(0)));
    // The lost session is let go without a disconnect, since there is no connection left to close.
    QCOMPARE(m_factory->sessions().at(0)->count(Op::Disconnect), 0);
    QCOMPARE(transmitLines().count(QStringLiteral("Transfer connection open to files.example.test")), 2);
    const int failures = int(transmitLines().filter(QStringLiteral("Transfer failed: one.bin")).size());
    // A retry that succeeds leaves no failure line; an item that fails leaves exactly one.
    QCOMPARE(failures, outcome == QLatin1String("failed") ? 1 : 0);
    if (outcome == QLatin1String("finished"))
        QCOMPARE(QFile(localTarget(QStringLiteral("one.bin")).toLocalFile()).size(), 64000);
}

void TestQueue::connectsWithStoredSecretOnly_data()
{
    QTest::addColumn<bool>("keySite");
    QTest::addColumn<QString>("password");   // stored; "" stores nothing
    QTest::addColumn<QString>("passphrase");
    QTest::addColumn<QString>("expected");   // "-" means none

    QTest::newRow("password site") << false << "s3cret" << "" << "s3cret";
    QTest::newRow("password site, nothing stored") << false << "" << "" << "-";
    // A passphrase belongs to key sites; a password site must connect without a secret here and
    // not use it as a password.
    QTest::newRow("password site ignores a passphrase") << false << "" << "phrase" << "-";
    QTest::newRow("key site") << true << "s3cret" << "phrase" << "phrase";
    // The reverse case: a stored password must not be offered as the passphrase of a key.
    QTest::newRow("key site ignores a password") << true << "s3cret" << "" << "-";
}

void TestQueue::connectsWithStoredSecretOnly()
{
    QFETCH(bool, keySite);
    QFETCH(QString, password);
    QFETCH(QString, passphrase);
    QFETCH(QString, expected);

    const TransferSite site = makeSite(keySite ? TransferSite::AuthMethod::PrivateKey
                                               : TransferSite::AuthMethod::Password);
    // Secrets are filed under the site's id, so the same site object is used for storing them and
    // for making the queue.
    QVERIFY(CredentialStore::setSecret(password, site.id, CredentialStore::Purpose::Password));
    QVERIFY(CredentialStore::setSecret(passphrase, site.id, CredentialStore::Purpose::KeyPassphrase));
    auto queue = makeQueue(site);
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    QVERIFY(waitIdle(*queue));

    const auto connects = m_factory->lastSession()->calls(Op::Connect);
    QCOMPARE(connects.size(), 1);
    // Looks at the secret that the session really received; "-" marks a connect that was given
    // none.
    QCOMPARE(connects.at(0).secret.value_or(QStringLiteral("-")), expected);
}

// The last column counts sessions asked of the factory. After a failed connect or a failed make
// the next item needs a new one, which gives 2; an error about a single file leaves the connection
// usable, so 1 is enough.
void TestQueue::failuresFailOnlyTheirItem_data()
{
    QTest::addColumn<QString>("cause");
    QTest::addColumn<QString>("message");
    QTest::addColumn<bool>("started");
    QTest::addColumn<int>("makes");

    QTest::newRow("wrong stored password") << "auth"
        << "Authentication failed — Permission denied" << false << 2;
    QTest::newRow("server unreachable") << "unreachable"
        << "Couldn't reach files.example.test:22 — Connection refused" << false << 2;
    QTest::newRow("session cannot be made") << "make"
        << "This site isn't configured yet: no key file chosen." << false << 2;
    QTest::newRow("remote error") << "remote"
        << "SSH_FX_NO_SUCH_FILE — /gone.bin (No such file)" << true << 1;
    // Thrown before the factory is asked, so just the second item's session is counted.
    QTest::newRow("error of another kind") << "foreign"
        << "The operation couldn't be completed. (disk on fire)" << false << 1;
}

void TestQueue::failuresFailOnlyTheirItem()
{
    QFETCH(QString, cause);
    QFETCH(QString, message);
    QFETCH(bool, started);
    QFETCH(int, makes);

    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("wrong"), site.id,
                                       CredentialStore::Purpose::Password));
    RemoteFile first = addRemote(QStringLiteral("/first.bin"), 10);
    if (cause == QLatin1String("auth")) {
        m_factory->configureNext([](FakeTransferSession &session) {
            session.failNext(Op::Connect, TransferError::authenticationFailed(QStringLiteral("Permission denied")));
        });
    } else if (cause == QLatin1String("unreachable")) {
        m_factory->configureNext([](FakeTransferSession &session) {
            session.failNext(Op::Connect, TransferError::connectionFailed(
                                              QStringLiteral("files.example.test"), 22,
                                              QStringLiteral("Connection refused")));
        });
    } else if (cause == QLatin1String("make")) {
        m_factory->failNextMake(TransferError::invalidSite(QStringLiteral("no key file chosen")));
    } else if (cause == QLatin1String("remote")) {
        // The name stays first.bin while the path points to nothing, so the message names
        // /gone.bin and the log line names first.bin.
        first = RemoteFile(QStringLiteral("first.bin"), QStringLiteral("/gone.bin"),
                           RemoteFile::Kind::File, 10, std::nullopt, std::nullopt);
    }

    TransferSessionMaker maker = m_factory->maker();
    if (cause == QLatin1String("foreign")) {
        // Something that is not a TransferError, once.
        maker = [maker, thrown = std::make_shared<bool>(false)](const TransferSite &site) {
            // exchange() returns the old value: false on the first call, which throws, and true
            // from then on, which goes to the real maker.
            if (!std::exchange(*thrown, true))
                throw std::runtime_error("disk on fire");
            return maker(site);
        };
    }
    // Built directly because makeQueue() would pass the factory's own maker and skip the wrapper.
    auto queue = std::make_unique<TransferQueue>(site, maker);
    queue->enqueueDownload(first, localTarget(QStringLiteral("first.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/next.bin"), 10), localTarget(QStringLiteral("next.bin")));
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"first.bin:failed", "next.bin:finished"}));
    const Item &failed = queue->items().at(0);
    QCOMPARE(failed.state.message(), message);
    // For a failed item the message is the complete status text, without a prefix.
    QCOMPARE(failed.statusText(), message);
    QVERIFY(failed.finishedAt);
    // The start time tells the two kinds of failure apart: it is set when the transfer itself had
    // begun, and missing when the item did not get that far.
    QCOMPARE(bool(failed.startedAt), started);
    QCOMPARE(m_factory->makeCount(), makes);

    QList<LogEntry> errors;
    for (const LogEntry &entry : m_sink->entries()) {
        if (entry.level == LogLevel::Error && entry.category == QLatin1String("transmit"))
            errors << entry;
    }
    // A failure is logged once and as an error, even if several layers have seen it.
    QCOMPARE(errors.size(), 1);
    QCOMPARE(errors.at(0).message, QStringLiteral("Transfer failed: first.bin — ") + message);
}

// A site that is not filled in fails the item and not the queue. The pump goes on, and the next
// item begins from scratch.
void TestQueue::invalidSiteFailsEveryItemReadingTheKeyringEachTime()
{
    TransferSite site = makeSite();
    site.host.clear();
    auto queue = makeQueue(site);
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    QVERIFY(waitIdle(*queue));
    const QString message = QStringLiteral("This site isn't configured yet: host and username are required.");
    QCOMPARE(states(*queue), (QStringList {"a.bin:failed", "b.bin:failed"}));
    QCOMPARE(queue->items().at(1).state.message(), message);
    // One read for each item: the secret is not remembered from the failed attempt, so a secret
    // changed in between would be picked up.
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::Copy), 2);
    // Both attempts got as far as asking for a session.
    QCOMPARE(m_factory->makeCount(), 2);
    QCOMPARE(transmitLines().count(QStringLiteral("Transfer failed: b.bin — ") + message), 1);
}

void TestQueue::refusedServerIdentityStartsNoFurtherItem_data()
{
    // The kind travels as an int because no metatype is declared here for the error's own enum;
    // the test casts it back.
    QTest::addColumn<int>("kind");
    QTest::newRow("changed") << int(TransferError::Kind::HostKeyChanged);
    QTest::newRow("unverifiable") << int(TransferError::Kind::HostKeyUnverifiable);
    QTest::newRow("revoked") << int(TransferError::Kind::HostKeyRevoked);
}

void TestQueue::refusedServerIdentityStartsNoFurtherItem()
{
    // Every connection to that server would be refused the same way: the items waiting fail with
    // the same error, without a connection attempt each.
    QFETCH(int, kind);
    const TransferError refusal = identityRefusal(TransferError::Kind(kind));
    // Just the first session refuses. A second attempt would succeed, so an item that wrongly
    // tried again would show up as finished.
    m_factory->configureNext([refusal](FakeTransferSession &session) { session.failNext(Op::Connect, refusal); });
    auto queue = makeQueue(makeSite());
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    // The folder /up does not exist on the fake server, which makes no difference since the upload
    // must not be attempted.
    queue->enqueueUpload(localSource(QStringLiteral("u.txt"), 5), QStringLiteral("/up"));
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"a.bin:failed", "b.bin:failed", "u.txt:failed"}));
    for (const Item &item : queue->items()) {
        QCOMPARE(item.state.message(), refusal.description());
        QVERIFY(item.finishedAt);
        // None of the three reached its transfer, and the two waiting items did not even reach a
        // connect.
        QVERIFY(!item.startedAt);
    }
    // One session for three failed items; an attempt for each would have made three.
    QCOMPARE(m_factory->makeCount(), 1);
    QCOMPARE(transmitLines().count(QStringLiteral("Transfer failed: b.bin — ") + refusal.description()), 1);

    // An item added later tries again, and goes through once the server is trusted.
    queue->enqueueDownload(addRemote(QStringLiteral("/c.bin"), 10), localTarget(QStringLiteral("c.bin")));
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue).last(), QStringLiteral("c.bin:finished"));
    // The refusal is not remembered beyond the items that were waiting at that moment.
    QCOMPARE(m_factory->makeCount(), 2);
}

void TestQueue::finishLineTiming()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 5000), localTarget(QStringLiteral("a.bin")));
    queue->enqueueDownload(addRemote(QStringLiteral("/empty.txt"), 0), localTarget(QStringLiteral("empty.txt")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    QTest::qWait(30); // a duration the line can show
    gates->at(0)->open();
    QVERIFY(waitIdle(*queue));

    const QStringList lines = transmitLines().filter(QStringLiteral("Transfer finished: "));
    QCOMPARE(lines.size(), 2);
    // The real duration varies from run to run, so the pattern fixes just the form: seconds with
    // one decimal, a comma and a rate with its unit.
    static const QRegularExpression withRate(
        QStringLiteral("^Transfer finished: a\\.bin \\(\\d+\\.\\ds, [\\d.]+ (bytes|KB|MB)/s\\)$"));
    QVERIFY2(withRate.match(lines.at(0)).hasMatch(), qPrintable(lines.at(0)));
    // An empty file has no rate: "?" in its place, or alone when it took no time at all.
    static const QRegularExpression empty(
        QStringLiteral("^Transfer finished: empty\\.txt \\((\\d+\\.\\ds, \\?|\\?)\\)$"));
    QVERIFY2(empty.match(lines.at(1)).hasMatch(), qPrintable(lines.at(1)));
    // Those 13 characters are the fixed part "Completed in "; the duration after them varies.
    QCOMPARE(queue->items().at(0).statusText().left(13), QStringLiteral("Completed in "));
}

// Progress -----------------------------------------------------------------------------------

void TestQueue::progressIsCoalesced()
{
    // The reports are counted exactly below, so the session must not add any of its own.
    m_factory->configureEach([](FakeTransferSession &session) { session.setAutomaticProgress(false); });
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    // Nothing is due again until the transfer ends.
    queue->setProgressInterval(std::chrono::hours(1));
    queue->enqueueDownload(addRemote(QStringLiteral("/big.bin"), 1000000), localTarget(QStringLiteral("big.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    const Gate gate = gates->at(0);

    // Created after the item has begun to run, so the changes counted are those caused by
    // progress.
    QSignalSpy changes(queue.get(), &TransferQueue::itemsChanged);
    // The loop does not return to the event loop, so the reports pile up while the main thread is
    // busy. The last one is 1000 * 500 = 500,000 bytes.
    for (qint64 i = 1; i <= 1000; ++i)
        QVERIFY(gate->sendProgress({QStringLiteral("big.bin"), i * 500, 1000000}));
    QTest::qWait(20);
    // A thousand reports while the main thread was busy: one update, with the newest report.
    QCOMPARE(queue->progressUpdateCount(), 1);
    QCOMPARE(changes.count(), 1);
    QCOMPARE(queue->items().at(0).bytesTransferred, 500000);

    // Goes on up to 1999 * 500 = 999,500 bytes, none of which may show before the transfer ends.
    for (qint64 i = 1001; i <= 1999; ++i)
        QVERIFY(gate->sendProgress({QStringLiteral("big.bin"), i * 500, 1000000}));
    QTest::qWait(20);
    QCOMPARE(queue->progressUpdateCount(), 1); // held back by the interval
    QCOMPARE(queue->items().at(0).bytesTransferred, 500000);

    gate->open();
    QVERIFY(waitIdle(*queue));
    QCOMPARE(queue->progressUpdateCount(), 2); // the newest report, before the outcome
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
    // Taken after the pump has stopped, as the baseline for anything that arrives too late.
    const int settled = int(changes.count());
    QTest::qWait(20);
    QCOMPARE(changes.count(), settled); // nothing stale arrives afterwards
}

// A failed item should show how far it got. The newest report is held back by the interval when
// the error arrives, and has to be applied before the state changes.
void TestQueue::lastReportAppliedBeforeOutcome()
{
    m_factory->configureEach([](FakeTransferSession &session) { session.setAutomaticProgress(false); });
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    queue->setProgressInterval(std::chrono::hours(1));
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 1000), localTarget(QStringLiteral("a.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    const Gate gate = gates->at(0);
    // The first report is due at once; the one after it then falls inside the hour and waits.
    QVERIFY(gate->sendProgress({QStringLiteral("a.bin"), 300, 1000}));
    QTRY_COMPARE(queue->items().at(0).bytesTransferred, 300);
    QVERIFY(gate->sendProgress({QStringLiteral("a.bin"), 450, 1000}));
    QTest::qWait(20);
    QCOMPARE(queue->items().at(0).bytesTransferred, 300);

    gate->fail(TransferError::underlying(QStringLiteral("Connection lost")));
    QVERIFY(waitIdle(*queue));
    const Item &item = queue->items().at(0);
    QCOMPARE(item.state, Item::State::failed(QStringLiteral("Connection lost")));
    // The held report of 450 was applied on the way out and not lost with the failure.
    QCOMPARE(item.bytesTransferred, 450);
}

void TestQueue::progressWithUnknownTotalKeepsTotal()
{
    m_factory->configureEach([](FakeTransferSession &session) { session.setAutomaticProgress(false); });
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    queue->setProgressInterval(std::chrono::milliseconds(0));
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 5000), localTarget(QStringLiteral("a.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    // A report with a total of 0 does not know the size; the bytes are taken over and the 5000
    // from the listing stays.
    QVERIFY(gates->at(0)->sendProgress({QStringLiteral("a.bin"), 100, 0}));
    QTRY_COMPARE(queue->items().at(0).bytesTransferred, 100);
    QCOMPARE(queue->items().at(0).totalBytes, 5000);
    // A report that does know a size replaces the listed one.
    QVERIFY(gates->at(0)->sendProgress({QStringLiteral("a.bin"), 200, 8000}));
    QTRY_COMPARE(queue->items().at(0).totalBytes, 8000);
    gates->at(0)->open();
    QVERIFY(waitIdle(*queue));

    // A file listed without a size finishes with the size its reports brought.
    m_factory->lastSession()->setAutomaticProgress(true);
    FakeRemoteTree::Node node;
    node.contents = QByteArray(7000, 'x');
    // The listing gives no size although the file holds 7000 bytes, so the total can come from
    // nowhere but the reports.
    node.listedSize = 0;
    m_factory->tree()->addNode(QStringLiteral("/unsized.bin"), node);
    queue->enqueueDownload(m_factory->tree()->entry(QStringLiteral("/unsized.bin")),
                           localTarget(QStringLiteral("unsized.bin")));
    QCOMPARE(queue->items().at(1).totalBytes, 0);
    QVERIFY(waitIdle(*queue));
    QCOMPARE(queue->items().at(1).totalBytes, 7000);
    QCOMPARE(queue->items().at(1).bytesTransferred, 7000);
}

// Sends 5000 reports from a second thread while the event loop runs. Unlike the test with a
// blocked main thread, here the interval alone limits how often the list changes.
void TestQueue::updatesAreSpacedWhileTheMainThreadRuns()
{
    m_factory->configureEach([](FakeTransferSession &session) {
        session.setAutomaticProgress(false);
        // Reports go out on the sending thread below, not one new thread each.
        session.setProgressThread(FakeTransferSession::ProgressThread::Caller);
    });
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    const auto interval = std::chrono::milliseconds(20);
    queue->setProgressInterval(interval);
    // 160,000,000 bytes, claimed by the listing alone; the file really holds 16, so the test moves
    // hardly any data.
    const qint64 total = 5000LL * 32000;
    FakeRemoteTree::Node node;
    node.contents = QByteArray(16, 'x');
    node.listedSize = total;
    m_factory->tree()->addNode(QStringLiteral("/huge.bin"), node);
    queue->enqueueDownload(m_factory->tree()->entry(QStringLiteral("/huge.bin")),
                           localTarget(QStringLiteral("huge.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    const Gate gate = gates->at(0);

    // Reports stream in from another thread while the main thread keeps running.
    std::atomic<bool> done = false;
    // Started before the sender, so the measured time covers all of its reports and the limit
    // worked out from it is not too low.
    QElapsedTimer clock;
    clock.start();
    std::thread sender([&] {
        for (qint64 i = 1; i <= 5000; ++i) {
            gate->sendProgress({QStringLiteral("huge.bin"), i * 32000, total});
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
        done = true;
    });
    // Each round handles events for at most about 5 ms, so the flag is looked at often enough to
    // leave soon after the last report.
    while (!done)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    // Comes before any check: a failing check returns from the function, and destroying a thread
    // that has not been joined ends the program.
    sender.join();
    // The time and the count are taken together, right after the sender has ended, so that they
    // describe the same span.
    const qint64 elapsed = clock.elapsed();
    const quint64 updates = queue->progressUpdateCount();
    // Reports did reach the list while they streamed, and the newest one arrives without a
    // further report, while the item still runs.
    QVERIFY(updates >= 1);
    // The last report may still wait for its interval. It has to arrive by itself, as no further
    // report will push it.
    QTRY_COMPARE(queue->items().at(0).bytesTransferred, total);
    QCOMPARE(queue->items().at(0).state, TransferQueue::Item::State::running());
    gate->open();
    QVERIFY(waitIdle(*queue));

    // Updates are at least one interval apart, whatever the pace of the reports.
    QVERIFY2(updates <= quint64(elapsed / interval.count() + 1),
             qPrintable(QStringLiteral("%1 updates in %2 ms").arg(updates).arg(elapsed)));
    // After the count was taken just the waiting newest report could be added, so one more at
    // most.
    QVERIFY(queue->progressUpdateCount() <= updates + 1);
    qInfo("5,000 reports in %lld ms gave %llu updates", elapsed,
          static_cast<unsigned long long>(queue->progressUpdateCount()));
}

// Destinations and lifetime ------------------------------------------------------------------

void TestQueue::destinationReservedUntilItemEnds()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    const QUrl folder = QUrl::fromLocalFile(m_local->path());
    const RemoteFile remote = addRemote(QStringLiteral("/srv/a.bin"), 10);
    auto queue = makeQueue();
    const QUrl first = DownloadLocation::uniqueURL(remote.name, folder);
    queue->enqueueDownload(remote, first);
    // a.bin is not on disk yet, so the second name differs because of the reservation alone.
    const QUrl second = DownloadLocation::uniqueURL(remote.name, folder);
    queue->enqueueDownload(remote, second);
    const QUrl third = DownloadLocation::uniqueURL(remote.name, folder);
    queue->enqueueDownload(RemoteFile(QStringLiteral("a.bin"), QStringLiteral("/srv/gone"),
                                      RemoteFile::Kind::File, 10, std::nullopt, std::nullopt),
                           third);
    // Queued before either file exists, yet each has its own destination.
    QCOMPARE(first.fileName(), QStringLiteral("a.bin"));
    QCOMPARE(second.fileName(), QStringLiteral("a 2.bin"));
    QCOMPARE(third.fileName(), QStringLiteral("a 3.bin"));

    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    queue->cancel(queue->items().at(1));
    // A waiting item that is cancelled frees its name at once, while the held download keeps its
    // own.
    QVERIFY(!DownloadLocation::isReserved(second));
    QVERIFY(DownloadLocation::isReserved(first));
    gates->at(0)->open();
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {"a.bin:finished", "a.bin:cancelled", "a.bin:failed"}));
    QVERIFY(!DownloadLocation::isReserved(first));
    // The failed download frees its name as well, so a failure does not block it for later
    // downloads.
    QVERIFY(!DownloadLocation::isReserved(third));
    QVERIFY(QFile::exists(first.toLocalFile()));
    // The finished file keeps its name taken; the others are free again.
    QCOMPARE(DownloadLocation::uniqueURL(remote.name, folder), second);
    // The check above reserved this name anew and no queue item will give it back, so the test
    // does. Reservations are not tied to a queue.
    DownloadLocation::release(second);
}

// Destroys the queue while one item is running, one is waiting and a progress update is under way.
// The transfer must stop, the reservation must go, and nothing may reach the queue afterwards.
void TestQueue::queueDestroyedDuringTransfer()
{
    const auto gates = holdOnNextSession(Op::Download, 1);
    auto queue = makeQueue();
    const QUrl target = DownloadLocation::uniqueURL(QStringLiteral("a.bin"), QUrl::fromLocalFile(m_local->path()));
    queue->enqueueDownload(addRemote(QStringLiteral("/a.bin"), 10), target);
    queue->enqueueDownload(addRemote(QStringLiteral("/b.bin"), 10), localTarget(QStringLiteral("b.bin")));
    QTRY_VERIFY(!gates->isEmpty() && gates->at(0)->isReached());
    QVERIFY(gates->at(0)->sendProgress({QStringLiteral("a.bin"), 5, 10})); // posted, not yet applied
    // Holds the session beyond the queue's life, so the test can see its operation come to an end.
    const auto session = m_factory->lastSession();

    queue.reset();
    QVERIFY(gates->at(0)->isReleased()); // the running transfer was told to stop
    QVERIFY(!DownloadLocation::isReserved(target));
    QTRY_COMPARE(session->running(), 0);
    // Lets the event loop deliver what was posted before the queue went away; a handler that still
    // used the queue would run here.
    QTest::qWait(20);
    // a.bin's download stays the sole one, so the waiting b.bin was not started.
    QCOMPARE(session->count(Op::Download), 1);
    QVERIFY(!QFile::exists(target.toLocalFile()));
}

// Supplies the core application whose event loop the pump and the waiting checks depend on.
QTEST_GUILESS_MAIN(TestQueue)
#include "tst_queue.moc"
