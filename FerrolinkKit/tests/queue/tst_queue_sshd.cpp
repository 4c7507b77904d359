/*
 * Drives a TransferQueue through downloads and uploads against a live server, then checks item
 * states, file contents, leftover files and log lines. A test stores a password for a fresh site,
 * builds a queue on it, enqueues transfers and blocks in waitIdle() until the queue stops pumping.
 * Remote files are written and read straight through the file system, so the server must share it
 * with the test process. Log checks go through a capturing sink that init() installs anew for each
 * test. The /proc helpers find and kill the server side of this process's own connections, to
 * simulate a dropped link.
 */
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/queue/QueueStates.h"
#include "FerrolinkKit/tests/support/HookedSession.h"
#include "FerrolinkKit/tests/support/TestFiles.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QCryptographicHash>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QSet>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <csignal>
#include <functional>
#include <mutex>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

using Item = TransferQueue::Item;
using Kind = TransferQueue::Item::State::Kind;
using QueueStates::states;
using TestFiles::pattern;
using TestFiles::writeFile;

namespace {

// Keeps the messages of one log category in memory so that tests can count and compare them. The
// mutex guards the list because entries may be written on one thread while a test reads on
// another.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        // Entries of other categories are dropped, so an exact count of lines is not disturbed by
        // unrelated logging.
        if (entry.category == QLatin1String("transmit"))
            m_lines << entry.message;
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_mutex);
        // Returns a copy made under the lock, so the caller can walk it while further entries
        // arrive.
        return m_lines;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_lines;
};

// SHA-256 of a file's contents, read through the device so that large files are not loaded whole.
// A file that can't be opened gives an empty array, which can't equal a real digest of 32 bytes.
QByteArray digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    hash.addData(&file);
    return hash.result();
}

// One row of /proc/net/tcp: local and remote port, state and socket inode (IPv4 loopback).
struct TcpRow {
    quint16 localPort = 0;
    quint16 remotePort = 0;
    int state = 0; // 1 established, 8 close-wait, ...
    QByteArray inode;
};

// Reads the kernel's whole IPv4 table, not just this process's sockets; callers narrow it by port,
// state and inode. An unreadable table gives an empty list.
QList<TcpRow> tcpRows()
{
    QList<TcpRow> rows;
    QFile file(QStringLiteral("/proc/net/tcp"));
    if (!file.open(QIODevice::ReadOnly))
        return rows;
    file.readLine(); // header
    while (!file.atEnd()) {
        // Rows are padded with spaces, so simplified() is needed before the split: it drops the
        // leading blanks and leaves the slot number at index 0, the two addresses at 1 and 2, the
        // state at 3 and the inode at 9.
        const QList<QByteArray> fields = file.readLine().simplified().split(' ');
        if (fields.size() < 10)
            continue;
        TcpRow row;
        // Addresses are hexadecimal "address:port" pairs. For "0100007F:0016" the part after the
        // colon is 0016, which gives port 22. With no colon, value(1) is empty and the port
        // becomes 0.
        row.localPort = quint16(fields[1].split(':').value(1).toUInt(nullptr, 16));
        row.remotePort = quint16(fields[2].split(':').value(1).toUInt(nullptr, 16));
        row.state = fields[3].toInt(nullptr, 16);
        row.inode = fields[9];
        rows << row;
    }
    return rows;
}

// Lists the sockets a process has open by reading its descriptor links. The inode is what ties a
// descriptor to a row of the TCP table. A process that has ended, or whose descriptors may not be
// read, gives an empty set.
QSet<QByteArray> socketInodesOf(const QString &pid)
{
    QSet<QByteArray> inodes;
    const QString fdDir = QStringLiteral("/proc/%1/fd").arg(pid);
    // QDir::System is needed because a link to "socket:[N]" looks dangling to Qt and would
    // otherwise be left out of the listing.
    for (const QString &fd : QDir(fdDir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::System)) {
        // readlink itself: Qt would turn "socket:[N]" into a path.
        char target[64] = {};
        const ssize_t n = ::readlink(QFile::encodeName(fdDir + u'/' + fd).constData(), target, sizeof target - 1);
        // readlink() adds no terminator and returns -1 on failure, so the length comes from n, and
        // a failed call gives an empty link that the next test rejects.
        const QByteArray link(target, n > 0 ? n : 0);
        if (link.startsWith("socket:[") && link.endsWith(']'))
            inodes.insert(link.mid(8, link.size() - 9));
    }
    return inodes;
}

// The local ports of this process's established connections to the server's port.
QSet<quint16> ourConnections(quint16 serverPort)
{
    const QSet<QByteArray> ours = socketInodesOf(QStringLiteral("self"));
    QSet<quint16> ports;
    for (const TcpRow &row : tcpRows()) {
        // The port alone is not enough, since other processes may be connected to the same server;
        // the inode check keeps the rows this process owns. Requiring state 1 also makes a
        // connection drop out of the set as soon as the server has closed its end.
        if (row.remotePort == serverPort && row.state == 1 && ours.contains(row.inode))
            ports.insert(row.localPort);
    }
    return ports;
}

// Kills the server processes that serve this process's connections to serverPort, and only
// those: other tests talk to the same server at the same time. Returns how many were killed.
int killServerSide(quint16 serverPort)
{
    const QSet<quint16> clientPorts = ourConnections(serverPort);
    QSet<QByteArray> serverInodes;
    for (const TcpRow &row : tcpRows()) {
        // On loopback both ends of a connection have a row, with the ports swapped. A client row
        // from 40112 to 2222 is matched by a server row from 2222 to 40112, and the inode of that
        // second row belongs to the server process.
        if (row.localPort == serverPort && clientPorts.contains(row.remotePort))
            serverInodes.insert(row.inode);
    }
    if (serverInodes.isEmpty())
        return 0;
    const QString self = QString::number(::getpid());
    int killed = 0;
    for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toInt(&numeric);
        // /proc also holds directories that aren't processes, such as "sys", so names that aren't
        // numbers are skipped. The test process is skipped as well, so that it can't kill itself.
        if (!numeric || pid == self)
            continue;
        if (!socketInodesOf(pid).intersects(serverInodes))
            continue;
        // The process name is a second check before the kill, so that another program holding the
        // same socket is left alone. It is compared as a prefix, which also accepts a longer name
        // such as "sshd-session". Several processes can share one socket, so the count may exceed
        // the number of connections.
        QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
        if (comm.open(QIODevice::ReadOnly) && comm.readAll().startsWith("sshd")
            && ::kill(pid_t(pid.toInt()), SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

} // namespace

// The queue over real SFTP sessions to the sshd fixture, with its secrets in a real keyring.
class TestQueueSshd : public QObject {
    Q_OBJECT
private slots:
    // Qt Test calls initTestCase() once, and init() and cleanup() around each test function and
    // each data row. Rows of one table therefore don't see each other's files, log lines or sites.
    void initTestCase();
    void init();
    void cleanup();

    void downloadsAndUploadsRunOneAtATime();
    void cancelLargeDownloadMidway();
    void serverDropsConnectionBetweenItems();
    void wrongStoredPasswordFailsOnlyItsItem();
    void downloadsLeaveFilesTheyDidNotMake_data();
    void downloadsLeaveFilesTheyDidNotMake();
    void downloadsOfNamesThatAreNotUtf8();
    void downloadKeepsWhatAppearsAtItsDestination_data();
    void uploadsLeaveFilesTheyDidNotMake_data();
    void uploadsLeaveFilesTheyDidNotMake();
    void downloadKeepsWhatAppearsAtItsDestination();

private:
    TransferSite makeSite() const;
    std::unique_ptr<TransferQueue> makeQueue(const TransferSite &site);
    QString remoteFile(const QString &name, const QByteArray &data) const;
    QUrl destination(const QString &name) const;
    // Long enough for some 150 MB through a sanitizer build on a busy machine; only a queue
    // that never ends runs into it.
    bool waitIdle(const TransferQueue &queue, int ms = 300000);
    // Counts the log lines that report an opened connection to the fixture, which shows whether
    // items shared a session or the queue connected again.
    int connectionLines() const;
    // Whether the download folder holds these files with these contents, and nothing else.
    bool localFolderHoldsOnly(const QHash<QString, QByteArray> &expected) const;

    TestSupport::SshdFixture m_sshd;
    // Created by init() for each test. Used both as the path given to the queue and as a local
    // path for preparing and checking files.
    QString m_remote;
    std::unique_ptr<QTemporaryDir> m_local;
    std::shared_ptr<CapturingSink> m_sink;
    // Sites whose stored secrets cleanup() must remove. A test that builds its queue without
    // makeQueue() has to add its site here itself.
    QList<TransferSite> m_sites;
};

void TestQueueSshd::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    // Every test here keeps the site's password in the keyring.
    TestSupport::requireSecretService();
    // The connection and transfer lines are checked by the tests, so the level is lowered to let
    // debug messages reach the sink too.
    Log::shared().setMinimumLevel(LogLevel::Debug);
}

void TestQueueSshd::init()
{
    m_remote = m_sshd.makeRemoteDir(QStringLiteral("queue"));
    // A failed check in init() makes Qt Test skip the test function, so the tests can take both
    // folders as given.
    QVERIFY(!m_remote.isEmpty());
    m_local = std::make_unique<QTemporaryDir>();
    QVERIFY(m_local->isValid());
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
}

// Runs after a failed test too, so secrets don't stay in the keyring when a QVERIFY returns early.
// The queue is a local of the test function and is already gone when the download folder is
// removed here.
void TestQueueSshd::cleanup()
{
    for (const TransferSite &site : std::as_const(m_sites))
        CredentialStore::deleteAllSecrets(site.id);
    m_sites.clear();
    Log::shared().setSinks({});
    m_local.reset();
}

TransferSite TestQueueSshd::makeSite() const
{
    // A new id each time gives each site its own keyring entry. A test can then store a wrong
    // password without affecting another test or a parallel run.
    return TransferSite(QUuid::createUuid(), QStringLiteral("fixture"), TransferProtocolKind::Sftp,
                        m_sshd.host, m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password,
                        QString(), QString(), 15);
}

// Builds a queue with the production session factory and records the site for cleanup(). The tests
// store the password before the first enqueue, since the queue has to log in with it.
std::unique_ptr<TransferQueue> TestQueueSshd::makeQueue(const TransferSite &site)
{
    m_sites << site;
    return std::make_unique<TransferQueue>(site, &TransferSessionFactory::makeSession);
}

// Writes the file directly into the server's folder without going through SFTP. An empty string
// means the write failed; callers that check for it stop before queueing a path that doesn't
// exist.
QString TestQueueSshd::remoteFile(const QString &name, const QByteArray &data) const
{
    const QString path = QDir(m_remote).filePath(name);
    return writeFile(path, data) ? path : QString();
}

// Picks a free name in the download folder. A name held by a queued download counts as taken even
// before its file exists, so tests ask for a destination and enqueue it before asking for the
// next.
QUrl TestQueueSshd::destination(const QString &name) const
{
    return DownloadLocation::uniqueURL(name, QUrl::fromLocalFile(m_local->path()));
}

// Waits in an event loop rather than in QTest's polling, which sleeps between passes: the
// main thread takes each progress delivery as soon as it is posted, as a window's would.
bool TestQueueSshd::waitIdle(const TransferQueue &queue, int ms)
{
    // An idle queue would emit no further change, and the loop would then run until the timeout.
    // This also means that an enqueue must have started the pump by the time it returns, or the
    // wait ends at once.
    if (!queue.isPumping())
        return true;
    QEventLoop loop;
    connect(&queue, &TransferQueue::isPumpingChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(ms, &loop, &QEventLoop::quit);
    loop.exec();
    // The loop ends in the same way on the signal and on the timeout, so the state is read again
    // to tell them apart: false means that the queue was still running after ms milliseconds.
    return !queue.isPumping();
}

bool TestQueueSshd::localFolderHoldsOnly(const QHash<QString, QByteArray> &expected) const
{
    QStringList names = expected.keys();
    names.sort();
    const QDir folder(m_local->path());
    // Hidden and System make dot files and dangling links count as well, so a temporary file left
    // under such a name fails the comparison. Both lists are sorted by name, because the order of
    // a QHash's keys is arbitrary.
    if (folder.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name) != names)
        return false;
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        QFile file(folder.filePath(it.key()));
        if (!file.open(QIODevice::ReadOnly) || file.readAll() != it.value())
            return false;
    }
    return true;
}

int TestQueueSshd::connectionLines() const
{
    // count() matches whole lines, so a message that merely contains this text is not counted.
    return int(m_sink->lines().count(QStringLiteral("Transfer connection open to ") + m_sshd.host));
}

void TestQueueSshd::downloadsAndUploadsRunOneAtATime()
{
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);
    // Often enough that every item shows some of its way.
    queue->setProgressInterval(std::chrono::milliseconds(2));

    const QByteArray big = pattern(48000000, 'a');
    const QByteArray small = pattern(70001, 'b');
    const QString bigPath = remoteFile(QStringLiteral("big.bin"), big);
    const QString smallPath = remoteFile(QStringLiteral("small.bin"), small);
    QVERIFY(!bigPath.isEmpty() && !smallPath.isEmpty());
    const QString upOne = QDir(m_local->path()).filePath(QStringLiteral("up one.bin"));
    const QString upTwo = QDir(m_local->path()).filePath(QStringLiteral("up-two.txt"));
    QVERIFY(writeFile(upOne, pattern(32000000, 'c')));
    QVERIFY(writeFile(upTwo, QByteArrayLiteral("short\n")));

    int mostRunning = 0;
    QStringList startOrder;
    QHash<QUuid, QList<qint64>> seen;
    // Samples the queue at each change. The slot runs while the queue is emitting, so a moment
    // with two running items would be seen even if it were over by the time waitIdle() returns.
    connect(queue.get(), &TransferQueue::itemsChanged, this, [&] {
        int running = 0;
        for (const Item &item : queue->items()) {
            if (item.state.kind() != Kind::Running)
                continue;
            ++running;
            // Names are recorded once, so the second download of big.bin adds nothing: five items
            // give four entries in startOrder. The progress lists are keyed by id instead, which
            // keeps the two big.bin items apart.
            if (!startOrder.contains(item.name))
                startOrder << item.name;
            QList<qint64> &values = seen[item.id];
            // A change to another part of the queue repeats the same byte count, so a value is
            // stored only when it differs from the last one.
            if (values.isEmpty() || values.constLast() != item.bytesTransferred)
                values << item.bytesTransferred;
        }
        mostRunning = std::max(mostRunning, running);
    });

    // The same remote name twice, before either file exists: two destinations.
    const RemoteFile bigEntry(QStringLiteral("big.bin"), bigPath, RemoteFile::Kind::File, big.size(),
                              std::nullopt, std::nullopt);
    const RemoteFile smallEntry(QStringLiteral("small.bin"), smallPath, RemoteFile::Kind::File,
                                small.size(), std::nullopt, std::nullopt);
    const QUrl bigTarget = destination(bigEntry.name);
    queue->enqueueDownload(bigEntry, bigTarget);
    queue->enqueueUpload(QUrl::fromLocalFile(upOne), m_remote);
    const QUrl smallTarget = destination(smallEntry.name);
    queue->enqueueDownload(smallEntry, smallTarget);
    const QUrl bigAgain = destination(bigEntry.name);
    queue->enqueueDownload(bigEntry, bigAgain);
    queue->enqueueUpload(QUrl::fromLocalFile(upTwo), m_remote);
    // The first big.bin is queued but not yet on disk, so the second destination has to avoid a
    // name that no listing of the folder would show.
    QCOMPARE(bigAgain.fileName(), QStringLiteral("big 2.bin"));
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"big.bin:finished", "up one.bin:finished", "small.bin:finished",
                                           "big.bin:finished", "up-two.txt:finished"}));
    QCOMPARE(startOrder, (QStringList {"big.bin", "up one.bin", "small.bin", "up-two.txt"}));
    QCOMPARE(mostRunning, 1);
    for (const Item &item : queue->items()) {
        QVERIFY(item.startedAt && item.finishedAt);
        QCOMPARE(item.bytesTransferred, item.totalBytes);
        QVERIFY(!DownloadLocation::isReserved(item.localURL));
        // Progress only rises, and the larger files show some of their way.
        const QList<qint64> values = seen.value(item.id);
        QVERIFY2(std::is_sorted(values.cbegin(), values.cend()), qPrintable(item.name));
        // Only the 48,000,000 and 32,000,000 byte files have to show a value between zero and
        // their total. The files of 70,001 and 6 bytes may finish between two progress reports.
        if (item.totalBytes >= 1000000) {
            const bool partway = std::any_of(values.cbegin(), values.cend(), [&](qint64 bytes) {
                return bytes > 0 && bytes < item.totalBytes;
            });
            QVERIFY2(partway, qPrintable(item.name));
        }
    }

    const QByteArray bigDigest = QCryptographicHash::hash(big, QCryptographicHash::Sha256);
    QCOMPARE(digest(bigTarget.toLocalFile()), bigDigest);
    QCOMPARE(digest(bigAgain.toLocalFile()), bigDigest);
    QCOMPARE(digest(smallTarget.toLocalFile()),
             QCryptographicHash::hash(small, QCryptographicHash::Sha256));
    QCOMPARE(digest(QDir(m_remote).filePath(QStringLiteral("up one.bin"))), digest(upOne));
    QCOMPARE(digest(QDir(m_remote).filePath(QStringLiteral("up-two.txt"))), digest(upTwo));

    const QStringList lines = m_sink->lines();
    // Five items in both directions, but one connection: the queue keeps its session from one item
    // to the next.
    QCOMPARE(connectionLines(), 1);
    QStringList finished;
    for (const QString &line : lines) {
        if (line.startsWith(QStringLiteral("Transfer finished: ")))
            finished << line.section(u' ', 2).section(QStringLiteral(" ("), 0, 0);
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
    }
    QCOMPARE(finished, (QStringList {"big.bin", "up one.bin", "small.bin", "big.bin", "up-two.txt"}));

    QCoro::waitFor(queue->shutdown());
    // Waiting for shutdown() ends the session before the queue is destroyed, and the queue then no
    // longer holds one.
    QVERIFY(!queue->session());
}

void TestQueueSshd::cancelLargeDownloadMidway()
{
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);

    // Large but sparse: cheap to make, long enough to be caught half way.
    const qint64 size = 256LL * 1000 * 1000;
    const QString hugePath = QDir(m_remote).filePath(QStringLiteral("huge.bin"));
    {
        QFile file(hugePath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Setting the size without writing gives a file of 256,000,000 zero bytes that takes
        // almost no disk space, while the transfer still has to send all of them.
        QVERIFY(file.resize(size));
    }
    const QString afterPath = remoteFile(QStringLiteral("after.txt"), QByteArrayLiteral("after\n"));

    qint64 cancelledAt = -1;
    connect(queue.get(), &TransferQueue::itemsChanged, this, [&] {
        const Item &item = queue->items().constFirst();
        // Waits for the first bytes so that the cancel hits a transfer in progress and not one
        // still waiting. cancelledAt is set before cancel() is called, so a change emitted by the
        // cancel itself can't cancel a second time.
        if (cancelledAt < 0 && item.state.kind() == Kind::Running && item.bytesTransferred > 0) {
            cancelledAt = item.bytesTransferred;
            queue->cancel(item);
        }
    });
    queue->enqueueDownload(RemoteFile(QStringLiteral("huge.bin"), hugePath, RemoteFile::Kind::File, size,
                                      std::nullopt, std::nullopt),
                           destination(QStringLiteral("huge.bin")));
    const QUrl afterTarget = destination(QStringLiteral("after.txt"));
    queue->enqueueDownload(RemoteFile(QStringLiteral("after.txt"), afterPath, RemoteFile::Kind::File, 6,
                                      std::nullopt, std::nullopt),
                           afterTarget);
    QVERIFY(waitIdle(*queue));

    QVERIFY(cancelledAt > 0 && cancelledAt < size);
    QCOMPARE(states(*queue), (QStringList {"huge.bin:cancelled", "after.txt:finished"}));
    const Item &huge = queue->items().constFirst();
    QVERIFY(huge.finishedAt);
    // The item keeps the count it had reached and is not set to its total.
    QVERIFY(huge.bytesTransferred < size);
    QCOMPARE(huge.statusText(), QStringLiteral("Cancelled"));
    // Neither the file nor a temporary one is left; only the next item's file is there.
    QCOMPARE(QDir(m_local->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot),
             QStringList {"after.txt"});
    QVERIFY(!DownloadLocation::isReserved(huge.localURL));
    // The next item ran on the same connection; a cancel logs nothing.
    QCOMPARE(connectionLines(), 1);
    for (const QString &line : m_sink->lines())
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueSshd::serverDropsConnectionBetweenItems()
{
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);
    const QString first = remoteFile(QStringLiteral("first.txt"), QByteArrayLiteral("first\n"));
    const QString second = remoteFile(QStringLiteral("second.txt"), QByteArrayLiteral("second\n"));

    queue->enqueueDownload(RemoteFile(QStringLiteral("first.txt"), first, RemoteFile::Kind::File, 6,
                                      std::nullopt, std::nullopt),
                           destination(QStringLiteral("first.txt")));
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), QStringList {"first.txt:finished"});
    // An idle queue still holds its session. It is remembered here so that the end of the test can
    // tell a new session from the old one.
    const auto kept = queue->session();
    QVERIFY(kept);

    // The server side of the queue's connection goes away while the queue is idle.
    QCOMPARE(ourConnections(m_sshd.port).size(), 1);
    QVERIFY(killServerSide(m_sshd.port) > 0);
    // The kill takes effect a little later. Without this wait the second item could start while
    // the connection still counts as established, and the test would then cover a drop during a
    // transfer instead of one between items.
    QTRY_VERIFY(ourConnections(m_sshd.port).isEmpty());

    const QUrl target = destination(QStringLiteral("second.txt"));
    queue->enqueueDownload(RemoteFile(QStringLiteral("second.txt"), second, RemoteFile::Kind::File, 7,
                                      std::nullopt, std::nullopt),
                           target);
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"first.txt:finished", "second.txt:finished"}));
    QCOMPARE(digest(target.toLocalFile()), digest(second));
    // The second item finished on a different session, and the second connection line below
    // confirms it. The lost connection must not show as a failed item or a failure in the log.
    QVERIFY(queue->session() && queue->session() != kept);
    QCOMPARE(connectionLines(), 2);
    for (const QString &line : m_sink->lines())
        QVERIFY2(!line.startsWith(QStringLiteral("Transfer failed")), qPrintable(line));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueSshd::wrongStoredPasswordFailsOnlyItsItem()
{
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("not-the-password"), site.id,
                                       CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);
    const QString first = remoteFile(QStringLiteral("first.txt"), QByteArrayLiteral("first\n"));
    const QString second = remoteFile(QStringLiteral("second.txt"), QByteArrayLiteral("second\n"));

    // The user fixes the stored password once the first item has failed.
    bool fixed = false;
    connect(queue.get(), &TransferQueue::itemsChanged, this, [&] {
        // The password is changed inside the signal, before the queue goes on. Both items were
        // queued while the wrong one was stored, so the second can succeed only if the password is
        // read from the keyring again for it.
        if (!fixed && queue->items().constFirst().state.kind() == Kind::Failed) {
            fixed = true;
            CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password);
        }
    });
    const QUrl firstTarget = destination(QStringLiteral("first.txt"));
    queue->enqueueDownload(RemoteFile(QStringLiteral("first.txt"), first, RemoteFile::Kind::File, 6,
                                      std::nullopt, std::nullopt),
                           firstTarget);
    queue->enqueueDownload(RemoteFile(QStringLiteral("second.txt"), second, RemoteFile::Kind::File, 7,
                                      std::nullopt, std::nullopt),
                           destination(QStringLiteral("second.txt")));
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {"first.txt:failed", "second.txt:finished"}));
    const Item &failed = queue->items().constFirst();
    const QString message = failed.state.message();
    QVERIFY2(message.startsWith(QStringLiteral("Authentication failed — ")), qPrintable(message));
    QCOMPARE(failed.statusText(), message);
    // Login failed before any transfer began, so the item has an end time but no start time. Its
    // destination must be free again, with no file there and no reservation left.
    QVERIFY(!failed.startedAt && failed.finishedAt);
    QVERIFY(!QFile::exists(firstTarget.toLocalFile()));
    QVERIFY(!DownloadLocation::isReserved(firstTarget));
    QVERIFY(m_sink->lines().contains(QStringLiteral("Transfer failed: first.txt — ") + message));
    // The failed login logs no open connection, so the one line comes from the second item.
    QCOMPARE(connectionLines(), 1);
    QCoro::waitFor(queue->shutdown());
}

// Each row sets up a clash between a file already in the folder and the ".part" name a download
// would use while it is incomplete. The test expects both files to survive with their own
// contents.
void TestQueueSshd::downloadsLeaveFilesTheyDidNotMake_data()
{
    QTest::addColumn<QStringList>("localFiles");   // in the download folder before the queue runs
    QTest::addColumn<QStringList>("remoteNames");  // downloaded in this order

    // The user's own notes beside the name a download stages under.
    QTest::newRow("user's own .part file") << QStringList {"notes.txt.part"} << QStringList {"notes.txt"};
    // The first download's finished file is the second one's staging name.
    QTest::newRow("earlier download's file") << QStringList {} << QStringList {"r.txt.part", "r.txt"};
    QTest::newRow("both") << QStringList {"r.txt.part"} << QStringList {"r.txt.part", "r.txt", "r.txt"};
}

void TestQueueSshd::downloadsLeaveFilesTheyDidNotMake()
{
    QFETCH(QStringList, localFiles);
    QFETCH(QStringList, remoteNames);
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);

    QHash<QString, QByteArray> expected; // local name → contents
    for (const QString &name : localFiles) {
        const QByteArray mine = "the user's own " + name.toUtf8() + '\n';
        QVERIFY(writeFile(QDir(m_local->path()).filePath(name), mine));
        expected.insert(name, mine);
    }
    QStringList wanted;
    for (const QString &name : remoteNames) {
        // Large enough to take the ranged reads, different per name.
        const QByteArray data = pattern(100000 + name.size(), char(name.size()));
        const QString path = remoteFile(name, data);
        QVERIFY(!path.isEmpty());
        const QUrl target = destination(name);
        queue->enqueueDownload(RemoteFile(name, path, RemoteFile::Kind::File, data.size(), std::nullopt,
                                          std::nullopt),
                               target);
        // The expected name is taken from the chosen destination and not from the remote name. In
        // the row "both", r.txt is downloaded twice and the copies must land under two different
        // names.
        expected.insert(target.fileName(), data);
        wanted << name + QStringLiteral(":finished");
    }
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), wanted);
    QVERIFY2(localFolderHoldsOnly(expected), qPrintable(m_local->path()));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueSshd::downloadsOfNamesThatAreNotUtf8()
{
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);

    struct Case {
        QByteArray remote;   // the name's bytes on the server
        QString shown;       // the item's name
        QString local;       // the downloaded file's name
    };
    // 0xE9 alone is not valid UTF-8 and is shown as "é". The line feed and 0x85 are shown as
    // U+FFFD. The slash stays in the shown name, but it and the line feed become "_" in the local
    // name, which has to be a single path component.
    const QList<Case> cases {
        {"caf\xE9.txt", QStringLiteral("café.txt"), QStringLiteral("café.txt")},
        {"line\nfeed.txt", QStringLiteral("line\uFFFDfeed.txt"), QStringLiteral("line_feed.txt")},
        {"..\x85/x", QStringLiteral("..\uFFFD/x"), QStringLiteral("..\uFFFD_x")},
    };
    QStringList wanted;
    QHash<QString, QByteArray> expected;
    for (const Case &c : cases) {
        // Made on the server's side with the raw bytes; "/" can't be in a name there, so the
        // last case is a folder and its file.
        const QByteArray path = QFile::encodeName(m_remote) + '/' + c.remote;
        // What an earlier run left: QDir can't remove names that aren't UTF-8.
        ::unlink(path.constData());
        // The file is removed first because rmdir() only removes an empty folder. Failures are
        // ignored here, since usually there is nothing to remove.
        if (c.remote.contains('/'))
            ::rmdir(QFile::encodeName(m_remote).append('/').append(c.remote.left(c.remote.indexOf('/'))).constData());
        if (c.remote.contains('/'))
            QCOMPARE(::mkdir(QFile::encodeName(m_remote).append('/').append(c.remote.left(c.remote.indexOf('/'))).constData(), 0755), 0);
        const QByteArray data = "contents of " + c.remote;
        // O_EXCL makes the open fail if a file of that name is still there, so the contents are
        // certain to be this run's. The raw calls are used because a QString path would not
        // reliably keep these bytes.
        const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, data.constData(), size_t(data.size())), ssize_t(data.size()));
        ::close(fd);
        // The entry as a listing gives it; the last one as named by a path of two components.
        const QString name = RemoteName::fromBytes(c.remote);
        const RemoteFile entry(name, RemotePath::join(m_remote, name), RemoteFile::Kind::File, data.size(),
                               std::nullopt, std::nullopt);
        const QUrl target = destination(name);
        QCOMPARE(target.fileName(), c.local);
        // The last name begins with ".." and contains a slash, so this checks that the target lies
        // directly in the download folder and neither above it nor in a subfolder.
        QCOMPARE(QFileInfo(target.toLocalFile()).absolutePath(), QFileInfo(m_local->path()).absoluteFilePath());
        queue->enqueueDownload(entry, target);
        QCOMPARE(queue->items().constLast().name, c.shown);
        wanted << c.shown + QStringLiteral(":finished");
        expected.insert(c.local, data);
    }
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), wanted);
    QVERIFY2(localFolderHoldsOnly(expected), qPrintable(m_local->path()));
    QCoro::waitFor(queue->shutdown());
}

// In the rows with two copies, r.txt and "r 2.txt" are chosen at the start. If r.txt is taken, the
// first copy must move on to "r 3.txt", as the second holds "r 2.txt". If "r 2.txt" is taken, the
// second copy goes to "r 3.txt" and not to a name built on "r 2".
void TestQueueSshd::downloadKeepsWhatAppearsAtItsDestination_data()
{
    QTest::addColumn<QString>("appears");    // what the user puts at a destination meanwhile
    QTest::addColumn<int>("copies");         // downloads of r.txt queued together
    QTest::addColumn<int>("intruded");       // the one whose destination is taken
    QTest::addColumn<QStringList>("finals"); // where each copy ends up

    QTest::newRow("a file") << "file" << 1 << 0 << QStringList {"r 2.txt"};
    QTest::newRow("a folder") << "folder" << 1 << 0 << QStringList {"r 2.txt"};
    QTest::newRow("a link to a file elsewhere") << "link" << 1 << 0 << QStringList {"r 2.txt"};
    QTest::newRow("a dangling link") << "dangling" << 1 << 0 << QStringList {"r 2.txt"};
    // The next free name skips the one a queued download of the same file holds.
    QTest::newRow("while a second copy waits") << "file" << 2 << 0 << QStringList {"r 3.txt", "r 2.txt"};
    // Numbered from the remote name, not from the numbered destination.
    QTest::newRow("the second copy's name") << "file" << 2 << 1 << QStringList {"r.txt", "r 3.txt"};
}

void TestQueueSshd::downloadKeepsWhatAppearsAtItsDestination()
{
    QFETCH(QString, appears);
    QFETCH(int, copies);
    QFETCH(int, intruded);
    QFETCH(QStringList, finals);
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    // This test builds its queue by hand to pass its own session factory, so makeQueue() doesn't
    // register the site for cleanup().
    m_sites << site;

    const QDir local(m_local->path());
    const QByteArray users = "the user's own r.txt\n";
    // The target for the "link" row. A download written through the link would change this file,
    // which is why its contents are read again at the end.
    const QString outside = local.filePath(QStringLiteral("outside.txt"));
    QVERIFY(writeFile(outside, "elsewhere\n"));
    // Made on the session's thread while the download runs, with plain system calls.
    const auto intrude = [appears, users, outside](const QString &destination) {
        const QByteArray path = QFile::encodeName(destination);
        if (appears == QLatin1String("file")) {
            // O_EXCL makes the file only if the name is still free, so the intruder can't
            // overwrite a download that is already there.
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                [[maybe_unused]] const auto written = ::write(fd, users.constData(), size_t(users.size()));
                ::close(fd);
            }
        } else if (appears == QLatin1String("folder")) {
            ::mkdir(path.constData(), 0755);
            ::mkdir((path + "/inside").constData(), 0755);
        } else if (appears == QLatin1String("link")) {
            [[maybe_unused]] const int linked = ::symlink(QFile::encodeName(outside).constData(), path.constData());
        } else {
            // The target is relative, so it resolves against the link's own folder. That is why
            // the check below expects the full path of "nowhere" inside the download folder.
            [[maybe_unused]] const int linked = ::symlink("nowhere", path.constData());
        }
    };
    // Shared ownership lets each session the factory makes work on the same counter, so a
    // reconnect would not start it again from zero.
    const auto downloads = std::make_shared<std::atomic<int>>(0);
    TransferQueue queue(site, [=](const TransferSite &s) -> std::shared_ptr<TransferSession> {
        return std::make_shared<HookedSession>(TransferSessionFactory::makeSession(s), HookedSession::Direction::Download,
                                               intruded, intrude, downloads);
    });

    // Large enough for ranged reads: the destination is taken after the first chunk.
    const QByteArray data = pattern(300000, 'r');
    const QString path = remoteFile(QStringLiteral("r.txt"), data);
    QVERIFY(!path.isEmpty());
    const RemoteFile entry(QStringLiteral("r.txt"), path, RemoteFile::Kind::File, data.size(), std::nullopt,
                           std::nullopt);
    // Destinations as first chosen. Afterwards they are compared with each item's localURL, which
    // differs for the copy whose destination was taken.
    QList<QUrl> chosen;
    for (int i = 0; i < copies; ++i) {
        chosen << destination(entry.name);
        queue.enqueueDownload(entry, chosen.constLast());
    }
    QVERIFY(waitIdle(queue));

    QStringList wanted;
    for (int i = 0; i < copies; ++i)
        wanted << QStringLiteral("r.txt:finished");
    QCOMPARE(states(queue), wanted);
    const QString taken = chosen[intruded].toLocalFile();
    QStringList expectedNames {QStringLiteral("outside.txt"), QFileInfo(taken).fileName()};
    for (int i = 0; i < copies; ++i) {
        const Item &item = queue.items()[i];
        // The item tells where its file went, and that file is the download.
        QCOMPARE(item.localURL, QUrl::fromLocalFile(local.filePath(finals[i])));
        QCOMPARE(digest(item.localURL.toLocalFile()), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
        QVERIFY(!DownloadLocation::isReserved(item.localURL));
        // The name given up must be released as well as the one finally used, or later downloads
        // would go on avoiding it.
        QVERIFY(!DownloadLocation::isReserved(chosen[i]));
        expectedNames << finals[i];
    }
    // What the user put there is as they left it, and nothing else is in the folder.
    const QFileInfo there(taken);
    if (appears == QLatin1String("file")) {
        QFile file(taken);
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), users);
    } else if (appears == QLatin1String("folder")) {
        QVERIFY(QFileInfo(taken + QStringLiteral("/inside")).isDir());
    } else {
        QVERIFY(there.isSymLink());
        QCOMPARE(there.symLinkTarget(), appears == QLatin1String("link") ? outside : local.filePath(QStringLiteral("nowhere")));
    }
    QFile elsewhere(outside);
    QVERIFY(elsewhere.open(QIODevice::ReadOnly));
    QCOMPARE(elsewhere.readAll(), QByteArray("elsewhere\n"));
    // For two copies with r.txt taken, the folder must list "outside.txt", "r 2.txt", "r 3.txt"
    // and "r.txt": a space sorts before a dot.
    expectedNames.sort();
    QCOMPARE(local.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name),
             expectedNames);
    QCoro::waitFor(queue.shutdown());
}

// The upload counterpart, where incomplete files are on the server under a ".temp" name. The rows
// put a file or a folder there first, or let an earlier upload in the same batch finish under that
// name.
void TestQueueSshd::uploadsLeaveFilesTheyDidNotMake_data()
{
    QTest::addColumn<QStringList>("remoteEntries"); // the user's, on the server: "name" a file, "name/" a folder
    QTest::addColumn<QStringList>("localNames");    // uploaded in this order, in one batch

    QTest::newRow("user's own .temp file") << QStringList {"r.txt.temp"} << QStringList {"r.txt"};
    QTest::newRow("a folder of that name") << QStringList {"r.txt.temp/"} << QStringList {"r.txt"};
    // The first upload's finished file is the second one's staging name.
    QTest::newRow("earlier upload's file") << QStringList {} << QStringList {"r.txt.temp", "r.txt"};
    // Both the usual name and a numbered alternative are in use, one by a file and one by a
    // folder, so the upload has to finish without touching either.
    QTest::newRow("several taken") << QStringList {"r.txt.temp", "r.txt-2.temp/"} << QStringList {"r.txt"};
}

void TestQueueSshd::uploadsLeaveFilesTheyDidNotMake()
{
    QFETCH(QStringList, remoteEntries);
    QFETCH(QStringList, localNames);
    const TransferSite site = makeSite();
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto queue = makeQueue(site);

    const QDir remote(m_remote);
    QHash<QString, QByteArray> expected; // remote file name → contents; folders map to a null array
    for (const QString &entry : remoteEntries) {
        const QString name = entry.endsWith(u'/') ? entry.chopped(1) : entry;
        const QString path = remote.filePath(name);
        if (entry.endsWith(u'/')) {
            // The inner folder serves as a marker: if the entry were removed and made again,
            // "inside" would be missing at the end.
            QVERIFY(QDir().mkpath(path + QStringLiteral("/inside")));
            expected.insert(name, QByteArray());
        } else {
            const QByteArray mine = "the user's own " + name.toUtf8() + '\n';
            QVERIFY(writeFile(path, mine));
            expected.insert(name, mine);
        }
        // The user's own, as if they had made it over SFTP themselves.
        QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid_t(m_sshd.uid), gid_t(m_sshd.gid)), 0);
    }
    QStringList wanted;
    for (const QString &name : localNames) {
        const QByteArray data = pattern(100000 + name.size(), char(name.size()));
        const QString path = QDir(m_local->path()).filePath(name);
        QVERIFY(writeFile(path, data));
        queue->enqueueUpload(QUrl::fromLocalFile(path), m_remote);
        // In the row "earlier upload's file" this expects r.txt.temp with 100,010 bytes and r.txt
        // with 100,005. Staging the second upload over the first would lose the 100,010 byte file.
        expected.insert(name, data);
        wanted << name + QStringLiteral(":finished");
    }
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), wanted);
    QStringList names = expected.keys();
    names.sort();
    // An exact list of names also shows that no temporary file is left on the server.
    QCOMPARE(remote.entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name), names);
    for (auto it = expected.cbegin(); it != expected.cend(); ++it) {
        // A null array marks a folder. The test must be isNull() and not isEmpty(), which would
        // also be true for an empty file.
        if (it.value().isNull()) {
            QVERIFY2(QFileInfo(remote.filePath(it.key() + QStringLiteral("/inside"))).isDir(), qPrintable(it.key()));
            continue;
        }
        QFile file(remote.filePath(it.key()));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY2(file.readAll() == it.value(), qPrintable(it.key()));
    }
    QCoro::waitFor(queue->shutdown());
}

// Creates a QCoreApplication, which the event loop in waitIdle() needs, without requiring a
// display.
QTEST_GUILESS_MAIN(TestQueueSshd)
#include "tst_queue_sshd.moc"
