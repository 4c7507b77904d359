// Uploads through the queue replace nothing that the user did not choose to replace: against
// OpenSSH (the sshd fixture) and against a second server implementation (asyncssh), told to
// act as servers of other makes do where that matters, or to cut the connection at a chosen
// request. Another client's doings on the server are played by the test on the server's folder
// (both servers run on this machine), at the upload's first progress report, while the bytes
// still go into the staging file.

#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "FerrolinkKit/tests/queue/QueueStates.h"
#include "FerrolinkKit/tests/sftpconnect/LogCapture.h"
#include "FerrolinkKit/tests/support/AsyncsshSftpServer.h"
#include "FerrolinkKit/tests/support/HookedSession.h"
#include "FerrolinkKit/tests/support/TestFiles.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QDir>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <atomic>
#include <thread>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using Item = TransferQueue::Item;
using Kind = TransferQueue::Item::State::Kind;
using QueueStates::states;
using TestFiles::pattern;
using TestFiles::readFile;
using TestFiles::writeFile;

namespace {

// The folder as "name=<contents>" for files, "name/" for folders, "name -> target" for links.
QStringList describe(const QString &folder, const QHash<QByteArray, QString> &known)
{
    QStringList out;
    const QDir dir(folder);
    for (const QFileInfo &info :
         dir.entryInfoList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name)) {
        if (info.isSymLink()) {
            char target[256] = {};
            const ssize_t n = ::readlink(QFile::encodeName(info.filePath()).constData(), target, sizeof target - 1);
            out << info.fileName() + QStringLiteral(" -> ") + QString::fromLocal8Bit(target, n > 0 ? int(n) : 0);
        } else if (info.isDir()) {
            out << info.fileName() + u'/';
        } else {
            const QByteArray contents = readFile(info.filePath());
            out << info.fileName() + u'=' + known.value(contents, QStringLiteral("?"));
        }
    }
    return out;
}

void setModified(const QString &path, qint64 seconds)
{
    const timespec times[2] = {{time_t(seconds), 0}, {time_t(seconds), 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

qint64 modifiedSeconds(const QString &path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return -1;
    return qint64(info.st_mtim.tv_sec);
}

// Puts what another client made at a name in one step, as their own upload's rename does: a file
// holding contents, or a link to linkTarget.
void swapIn(const QString &path, const QByteArray &contents, const QByteArray &linkTarget = {})
{
    const QString aside = QFileInfo(path).dir().filePath(QStringLiteral(".their-upload"));
    const QByteArray aside8 = QFile::encodeName(aside);
    if (linkTarget.isEmpty() ? !writeFile(aside, contents) : ::symlink(linkTarget.constData(), aside8.constData()) != 0)
        return;
    ::rename(aside8.constData(), QFile::encodeName(path).constData());
}

// The asyncssh server's switch that cuts the connection before or after the first op on name.
QStringList dropAt(const char *when, const char *op, const QString &name)
{
    return {QStringLiteral("--drop-%1").arg(QLatin1String(when)), QLatin1String(op), name};
}

// What the upload of name says when its staging file was replaced meanwhile.
QString stagingReplacedText(const QString &name)
{
    return QStringLiteral("Couldn't put %1 in place: another program replaced or changed its staging file %1.temp on "
                          "the server. Nothing was replaced, and %1.temp was kept as that program left it; upload the "
                          "file again.")
        .arg(name);
}

// Looks at a path over and over on a thread of its own, and counts the looks that find nothing.
class Watcher {
public:
    explicit Watcher(QString path) : m_path(QFile::encodeName(path)) {}
    ~Watcher() { stop(); }
    void start()
    {
        m_thread = std::thread([this] {
            while (!m_stop.load()) {
                struct stat info {};
                ++m_looks;
                if (::lstat(m_path.constData(), &info) != 0)
                    ++m_misses;
                std::this_thread::yield();
            }
        });
    }
    void stop()
    {
        m_stop = true;
        if (m_thread.joinable())
            m_thread.join();
    }
    int looks() const { return m_looks; }
    int misses() const { return m_misses; }

private:
    QByteArray m_path;
    std::atomic<bool> m_stop {false};
    std::atomic<int> m_looks {0};
    std::atomic<int> m_misses {0};
    std::thread m_thread;
};

} // namespace

class TestQueueUploads : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void confirmedOverwrite_data();
    void confirmedOverwrite();
    void nameTakenMeanwhileKeepsBoth_data();
    void nameTakenMeanwhileKeepsBoth();
    void stagingTakenByAnotherUploadFails_data();
    void stagingTakenByAnotherUploadFails();
    void stagingNameInUseOnServersOfTheirOwn_data();
    void stagingNameInUseOnServersOfTheirOwn();
    void timesOnServersOfTheirOwn_data();
    void timesOnServersOfTheirOwn();
    void retryAfterALostConnection_data();
    void retryAfterALostConnection();
    void lostConnectionAfterTheOldFileWasMovedAside_data();
    void lostConnectionAfterTheOldFileWasMovedAside();
    void uploadedAgainAfterALostConnection_data();
    void uploadedAgainAfterALostConnection();
    void failedUploadRemovesOnlyItsOwnStagingFile_data();
    void failedUploadRemovesOnlyItsOwnStagingFile();
    void longNames_data();
    void longNames();

private:
    // A server of the kind ("openssh" or "asyncssh", with the asyncssh script's options) and a
    // fresh folder on it: m_remoteDir as the client names it, m_folder as this machine does.
    bool startServer(const QString &kind, const QStringList &options);
    QString local(const QString &remotePath) const;
    // The queue of the site, whose session plays the other client's hook (if any) in its first upload.
    // m_sessionsMade counts the sessions it makes.
    std::unique_ptr<TransferQueue> makeQueue(HookedSession::Hook hook = {});
    bool waitIdle(const TransferQueue &queue);

    TestSupport::SshdFixture m_sshd;
    std::unique_ptr<QTemporaryDir> m_asyncsshRoot;
    std::unique_ptr<AsyncsshSftpServer> m_asyncssh;
    TransferSite m_site;
    QString m_remoteDir;
    QString m_folder;
    std::unique_ptr<QTemporaryDir> m_local;
    QList<QUuid> m_sites;
    int m_folders = 0;
    std::shared_ptr<std::atomic<int>> m_sessionsMade;
};

void TestQueueUploads::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    TestSupport::requireSecretService();
}

void TestQueueUploads::init()
{
    m_local = std::make_unique<QTemporaryDir>();
    QVERIFY(m_local->isValid());
}

void TestQueueUploads::cleanup()
{
    for (const QUuid &id : std::as_const(m_sites))
        CredentialStore::deleteAllSecrets(id);
    m_sites.clear();
    m_asyncssh.reset();
    m_asyncsshRoot.reset();
    m_local.reset();
}

bool TestQueueUploads::startServer(const QString &kind, const QStringList &options)
{
    const QString name = QStringLiteral("uploads-%1").arg(++m_folders);
    QString password;
    if (kind == QLatin1String("openssh")) {
        m_remoteDir = m_sshd.makeRemoteDir(name);
        m_folder = m_remoteDir;
        m_site = TransferSite(QUuid::createUuid(), QStringLiteral("openssh"), TransferProtocolKind::Sftp, m_sshd.host,
                              m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password, QString(), QString(), 15);
        password = m_sshd.password;
    } else {
        m_asyncsshRoot = std::make_unique<QTemporaryDir>();
        m_asyncssh = std::make_unique<AsyncsshSftpServer>(m_asyncsshRoot->path(), options);
        if (!m_asyncssh->start()) {
            TestSupport::prerequisiteMissing(m_asyncssh->failure(), __FILE__, __LINE__);
            return false;
        }
        m_remoteDir = u'/' + name;
        m_folder = m_asyncsshRoot->filePath(name);
        if (!QDir().mkpath(m_folder))
            return false;
        m_site = TransferSite(QUuid::createUuid(), QStringLiteral("asyncssh"), TransferProtocolKind::Sftp,
                              QStringLiteral("127.0.0.1"), m_asyncssh->port(), QStringLiteral("tester"),
                              TransferSite::AuthMethod::Password, QString(), QString(), 15);
        password = AsyncsshSftpServer::password();
    }
    m_sites << m_site.id;
    return CredentialStore::setSecret(password, m_site.id, CredentialStore::Purpose::Password);
}

QString TestQueueUploads::local(const QString &remotePath) const
{
    return QDir(m_folder).filePath(RemotePath::lastComponent(remotePath));
}

std::unique_ptr<TransferQueue> TestQueueUploads::makeQueue(HookedSession::Hook hook)
{
    auto uploads = std::make_shared<std::atomic<int>>(0);
    m_sessionsMade = std::make_shared<std::atomic<int>>(0);
    return std::make_unique<TransferQueue>(m_site, [hook, uploads, made = m_sessionsMade](const TransferSite &site) -> std::shared_ptr<TransferSession> {
        ++*made;
        return std::make_shared<HookedSession>(TransferSessionFactory::makeSession(site), HookedSession::Direction::Upload,
                                               0, hook, uploads);
    });
}

bool TestQueueUploads::waitIdle(const TransferQueue &queue)
{
    if (!queue.isPumping())
        return true;
    QEventLoop loop;
    connect(&queue, &TransferQueue::isPumpingChanged, &loop, &QEventLoop::quit);
    QTimer::singleShot(120000, &loop, &QEventLoop::quit);
    loop.exec();
    return !queue.isPumping();
}

void TestQueueUploads::confirmedOverwrite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("folder");         // the target is a folder, not the old file
    QTest::addColumn<bool>("finishes");
    QTest::addColumn<QStringList>("after");   // the server's folder afterwards
    QTest::addColumn<bool>("watched");        // the target name is never missing meanwhile

    const QStringList none;
    const QString noPosix = QStringLiteral("--no-posix-rename");
    const QStringList replaced {QStringLiteral("big.bin=new")};
    QTest::newRow("openssh") << "openssh" << none << false << true << replaced << true;
    QTest::newRow("asyncssh") << "asyncssh" << none << false << true << replaced << true;
    QTest::newRow("no posix-rename") << "asyncssh" << QStringList {noPosix} << false << true << replaced << false;
    QTest::newRow("no posix-rename, a rename that replaces")
        << "asyncssh" << QStringList {noPosix, QStringLiteral("--replacing-rename")} << false << true << replaced << false;
    // The old file is moved aside and back again: it is where it was, and nothing else is left.
    QTest::newRow("no posix-rename, the rename into place refused")
        << "asyncssh" << QStringList {noPosix, QStringLiteral("--refuse-staging-renames")} << false << false
        << QStringList {QStringLiteral("big.bin=old")} << false;
    // The server dies between moving the old file aside and moving the new one in: both stay.
    QTest::newRow("no posix-rename, the server killed at the rename into place")
        << "asyncssh" << QStringList {noPosix, QStringLiteral("--exit-on-staging-move")} << false << false
        << QStringList {QStringLiteral("big.bin.old=old"), QStringLiteral("big.bin.temp=new")} << false;
    // A file doesn't replace a folder; the staging file goes again.
    const QStringList folder {QStringLiteral("big.bin/")};
    QTest::newRow("a folder, openssh") << "openssh" << none << true << false << folder << false;
    QTest::newRow("a folder, asyncssh") << "asyncssh" << none << true << false << folder << false;
    QTest::newRow("a folder, no posix-rename") << "asyncssh" << QStringList {noPosix} << true << false << folder << false;
}

void TestQueueUploads::confirmedOverwrite()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(bool, folder);
    QFETCH(bool, finishes);
    QFETCH(QStringList, after);
    QFETCH(bool, watched);
    if (!startServer(kind, options))
        return;
    const QByteArray old = pattern(70001, 'o');
    const QByteArray fresh = pattern(3000000, 'n');
    const QString target = QDir(m_folder).filePath(QStringLiteral("big.bin"));
    if (folder)
        QVERIFY(QDir().mkpath(target + QStringLiteral("/inside")));
    else
        QVERIFY(writeFile(target, old));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, fresh));

    Watcher watcher(target);
    auto queue = makeQueue([&watcher, watched](const QString &) {
        if (watched)
            watcher.start();
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, ExistingTarget::Replace);
    QVERIFY(waitIdle(*queue));
    watcher.stop();

    const Item &item = queue->items().constFirst();
    QCOMPARE(item.state.kind(), finishes ? Kind::Finished : Kind::Failed);
    QCOMPARE(item.name, QStringLiteral("big.bin"));
    QCOMPARE(item.remotePath, RemotePath::join(m_remoteDir, QStringLiteral("big.bin")));
    const QHash<QByteArray, QString> known {{old, QStringLiteral("old")}, {fresh, QStringLiteral("new")}};
    QCOMPARE(describe(m_folder, known), after);
    if (folder)
        QVERIFY(QFileInfo(target + QStringLiteral("/inside")).isDir());
    if (after.contains(QStringLiteral("big.bin.old=old"))) {
        // The user is told where the old file is.
        QVERIFY2(item.state.message().endsWith(QStringLiteral("The file it was to replace is now big.bin.old on the server.")),
                 qPrintable(item.state.message()));
    }
    if (watched) {
        QVERIFY(watcher.looks() > 0);
        QCOMPARE(watcher.misses(), 0);
    }
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::nameTakenMeanwhileKeepsBoth_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("appears");     // what another client puts at the target meanwhile
    QTest::addColumn<QStringList>("before");  // other names taken from the start
    QTest::addColumn<QString>("placed");      // where the upload goes

    const QStringList none;
    QTest::newRow("openssh, a file") << "openssh" << none << "file" << none << "big 2.bin";
    QTest::newRow("openssh, a folder") << "openssh" << none << "folder" << none << "big 2.bin";
    QTest::newRow("openssh, a dangling link") << "openssh" << none << "dangling" << none << "big 2.bin";
    QTest::newRow("openssh, the next name taken too")
        << "openssh" << none << "file" << QStringList {QStringLiteral("big 2.bin")} << "big 3.bin";
    QTest::newRow("asyncssh, a file") << "asyncssh" << none << "file" << none << "big 2.bin";
    QTest::newRow("asyncssh, a dangling link") << "asyncssh" << none << "dangling" << none << "big 2.bin";
    // Where a plain rename replaces, the name is looked at first.
    const QStringList replacing {QStringLiteral("--no-posix-rename"), QStringLiteral("--replacing-rename")};
    QTest::newRow("a rename that replaces, a file") << "asyncssh" << replacing << "file" << none << "big 2.bin";
    QTest::newRow("a rename that replaces, a dangling link")
        << "asyncssh" << replacing << "dangling" << none << "big 2.bin";
}

void TestQueueUploads::nameTakenMeanwhileKeepsBoth()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(QString, appears);
    QFETCH(QStringList, before);
    QFETCH(QString, placed);
    if (!startServer(kind, options))
        return;
    const QByteArray theirs = "another client's big.bin\n";
    const QByteArray ours = pattern(3000000, 'u');
    for (const QString &name : before)
        QVERIFY(writeFile(QDir(m_folder).filePath(name), theirs));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, ours));

    auto queue = makeQueue([this, appears, theirs](const QString &remotePath) {
        const QByteArray path = QFile::encodeName(local(remotePath));
        if (appears == QLatin1String("file")) {
            const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
            if (fd >= 0) {
                [[maybe_unused]] const auto written = ::write(fd, theirs.constData(), size_t(theirs.size()));
                ::close(fd);
            }
        } else if (appears == QLatin1String("folder")) {
            ::mkdir(path.constData(), 0755);
            ::mkdir((path + "/inside").constData(), 0755);
        } else {
            [[maybe_unused]] const int linked = ::symlink("nowhere", path.constData());
        }
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir);
    QVERIFY(waitIdle(*queue));

    // The item tells where the file went.
    QCOMPARE(states(*queue), QStringList {placed + QStringLiteral(":finished")});
    const Item &item = queue->items().constFirst();
    QCOMPARE(item.remotePath, RemotePath::join(m_remoteDir, placed));
    QCOMPARE(item.localURL, QUrl::fromLocalFile(source));
    // What the other client put there is as they left it.
    const QHash<QByteArray, QString> known {{theirs, QStringLiteral("theirs")}, {ours, QStringLiteral("ours")}};
    QStringList expected {placed + QStringLiteral("=ours")};
    for (const QString &name : before)
        expected << name + QStringLiteral("=theirs");
    expected << (appears == QLatin1String("file")     ? QStringLiteral("big.bin=theirs")
                 : appears == QLatin1String("folder") ? QStringLiteral("big.bin/")
                                                      : QStringLiteral("big.bin -> nowhere"));
    expected.sort();
    QCOMPARE(describe(m_folder, known), expected);
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::stagingTakenByAnotherUploadFails_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("targetExists"); // and its replacement was confirmed

    QTest::newRow("openssh") << "openssh" << QStringList {} << false;
    QTest::newRow("openssh, over a file") << "openssh" << QStringList {} << true;
    QTest::newRow("asyncssh") << "asyncssh" << QStringList {} << false;
    QTest::newRow("no posix-rename, over a file")
        << "asyncssh" << QStringList {QStringLiteral("--no-posix-rename")} << true;
    // Where the server's storage sets the time at close, the time tells nothing; the rest still does.
    QTest::newRow("the time set at close") << "asyncssh" << QStringList {QStringLiteral("--touch-at-close")} << false;
}

void TestQueueUploads::stagingTakenByAnotherUploadFails()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(bool, targetExists);
    if (!startServer(kind, options))
        return;
    const QByteArray theirs = "another uploader's 27 bytes";
    const QByteArray ours = pattern(3000000, 'u');
    const QByteArray old = "the file that was there\n";
    if (targetExists)
        QVERIFY(writeFile(QDir(m_folder).filePath(QStringLiteral("big.bin")), old));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, ours));

    // Another client uploads a file named big.bin.temp: its own rename puts it over ours.
    auto queue = makeQueue([this, theirs](const QString &remotePath) {
        swapIn(local(remotePath) + QStringLiteral(".temp"), theirs);
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir,
                         targetExists ? ExistingTarget::Replace : ExistingTarget::Keep);
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:failed")});
    QCOMPARE(queue->items().constFirst().state.message(), stagingReplacedText(QStringLiteral("big.bin")));
    // Their file stays under its name; the target is as it was.
    const QHash<QByteArray, QString> known {{theirs, QStringLiteral("theirs")}, {ours, QStringLiteral("ours")},
                                            {old, QStringLiteral("old")}};
    QStringList expected {QStringLiteral("big.bin.temp=theirs")};
    if (targetExists)
        expected.prepend(QStringLiteral("big.bin=old"));
    QCOMPARE(describe(m_folder, known), expected);
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::stagingNameInUseOnServersOfTheirOwn_data()
{
    QTest::addColumn<QStringList>("options");

    // An exclusive open of a name in use refused with another status than "failure".
    QTest::newRow("permission denied") << QStringList {QStringLiteral("--exclusive-refusal"), QStringLiteral("3")};
    QTest::newRow("no such file") << QStringList {QStringLiteral("--exclusive-refusal"), QStringLiteral("2")};
    // The exclusive flag not honoured: the name is looked at before it is opened.
    QTest::newRow("exclusive open ignored") << QStringList {QStringLiteral("--ignore-exclusive")};
}

void TestQueueUploads::stagingNameInUseOnServersOfTheirOwn()
{
    QFETCH(QStringList, options);
    if (!startServer(QStringLiteral("asyncssh"), options))
        return;
    const QByteArray users = "the user's own r.txt.temp, longer than what is uploaded\n";
    const QByteArray ours = "uploaded\n";
    QVERIFY(writeFile(QDir(m_folder).filePath(QStringLiteral("r.txt.temp")), users));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("r.txt"));
    QVERIFY(writeFile(source, ours));

    auto queue = makeQueue();
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir);
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), QStringList {QStringLiteral("r.txt:finished")});
    const QHash<QByteArray, QString> known {{users, QStringLiteral("the user's")}, {ours, QStringLiteral("ours")}};
    QCOMPARE(describe(m_folder, known),
             (QStringList {QStringLiteral("r.txt=ours"), QStringLiteral("r.txt.temp=the user's")}));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::timesOnServersOfTheirOwn_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("linkSwapped");   // another client puts a link at the staging name meanwhile
    QTest::addColumn<bool>("localTime");     // the uploaded file has the local file's time

    const QStringList touch {QStringLiteral("--touch-at-close")};
    const QStringList byName {QStringLiteral("--refuse-fsetstat")};
    QTest::newRow("the time set at close") << touch << false << false;
    QTest::newRow("times set by name only") << byName << false << true;
    // Nothing is set through the link: the file it leads to keeps its time.
    QTest::newRow("times set by name only, a link at the staging name") << byName << true << false;
    QTest::newRow("the time set at close, a link at the staging name") << touch << true << false;
}

void TestQueueUploads::timesOnServersOfTheirOwn()
{
    QFETCH(QStringList, options);
    QFETCH(bool, linkSwapped);
    QFETCH(bool, localTime);
    if (!startServer(QStringLiteral("asyncssh"), options))
        return;
    const QByteArray ours = pattern(3000000, 't');
    const QByteArray outsideContents = "a file the upload has nothing to do with\n";
    const QString outside = QDir(m_folder).filePath(QStringLiteral("outside.txt"));
    QVERIFY(writeFile(outside, outsideContents));
    setModified(outside, 1300000000);
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, ours));
    setModified(source, 1400000000);

    auto queue = makeQueue([this, linkSwapped](const QString &remotePath) {
        if (linkSwapped)
            swapIn(local(remotePath) + QStringLiteral(".temp"), {}, "outside.txt");
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir);
    QVERIFY(waitIdle(*queue));

    const QHash<QByteArray, QString> known {{ours, QStringLiteral("ours")}, {outsideContents, QStringLiteral("outside")}};
    if (linkSwapped) {
        QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:failed")});
        QCOMPARE(queue->items().constFirst().state.message(), stagingReplacedText(QStringLiteral("big.bin")));
        QCOMPARE(describe(m_folder, known),
                 (QStringList {QStringLiteral("big.bin.temp -> outside.txt"), QStringLiteral("outside.txt=outside")}));
    } else {
        QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:finished")});
        QCOMPARE(describe(m_folder, known),
                 (QStringList {QStringLiteral("big.bin=ours"), QStringLiteral("outside.txt=outside")}));
    }
    QCOMPARE(modifiedSeconds(outside), qint64(1300000000));
    if (localTime)
        QCOMPARE(modifiedSeconds(QDir(m_folder).filePath(QStringLiteral("big.bin"))), qint64(1400000000));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::retryAfterALostConnection_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("replace"); // an old r.txt is there, and its replacement was confirmed
    QTest::addColumn<int>("sessions"); // 2: the item was tried again on a new connection

    const QString temp = QStringLiteral("r.txt.temp");
    const QString old = QStringLiteral("r.txt.old");
    const QString noPosix = QStringLiteral("--no-posix-rename");
    QTest::newRow("at the staging file's open") << dropAt("after", "open", temp) << false << 2;
    QTest::newRow("before the move into place") << dropAt("before", "rename", temp) << false << 2;
    QTest::newRow("after the move into place") << dropAt("after", "rename", temp) << false << 2;
    QTest::newRow("replacing, after the move into place") << dropAt("after", "posix-rename", temp) << true << 2;
    QTest::newRow("replacing without posix-rename, before the first move")
        << QStringList {noPosix} + dropAt("before", "rename", temp) << true << 2;
    QTest::newRow("replacing without posix-rename, after the old file was moved aside")
        << QStringList {noPosix} + dropAt("after", "rename", old) << true << 2;
    QTest::newRow("replacing without posix-rename, after the move into place")
        << QStringList {noPosix} + dropAt("after", "rename", temp) << true << 2;
    // The new file was in, but whether the old one went is not known: the second try finds out.
    QTest::newRow("replacing without posix-rename, after the old file was removed")
        << QStringList {noPosix} + dropAt("after", "remove", old) << true << 2;
    QTest::newRow("replacing without posix-rename, before the old file was removed")
        << QStringList {noPosix} + dropAt("before", "remove", old) << true << 2;
    // OpenSSH renames by a second name for the file and then removes the first: cut in between,
    // the file is under both, and the second try sends nothing again.
    QTest::newRow("a rename cut between its link and unlink")
        << QStringList {QStringLiteral("--link-rename")} + dropAt("after", "link", temp) << false << 2;
}

// An item whose kept connection is lost before any byte is confirmed is tried again on a new one
// (an empty file confirms none): the new attempt finds out what the lost one did first, and
// leaves nothing of it behind.
void TestQueueUploads::retryAfterALostConnection()
{
    QFETCH(QStringList, options);
    QFETCH(bool, replace);
    QFETCH(int, sessions);
    if (!startServer(QStringLiteral("asyncssh"), options))
        return;
    const QByteArray first = "the first upload, which keeps the connection\n";
    const QByteArray old = "the old r.txt\n";
    if (replace)
        QVERIFY(writeFile(local(QStringLiteral("r.txt")), old));
    const QString firstSource = QDir(m_local->path()).filePath(QStringLiteral("first.txt"));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("r.txt"));
    QVERIFY(writeFile(firstSource, first));
    QVERIFY(writeFile(source, QByteArray()));

    auto queue = makeQueue();
    queue->enqueueUpload(QUrl::fromLocalFile(firstSource), m_remoteDir);
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, replace ? ExistingTarget::Replace : ExistingTarget::Keep);
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), (QStringList {QStringLiteral("first.txt:finished"), QStringLiteral("r.txt:finished")}));
    QCOMPARE(queue->items().at(1).remotePath, RemotePath::join(m_remoteDir, QStringLiteral("r.txt")));
    QCOMPARE(m_sessionsMade->load(), sessions);
    const QHash<QByteArray, QString> known {{first, QStringLiteral("first")}, {QByteArray(), QStringLiteral("ours")},
                                            {old, QStringLiteral("old")}};
    QCOMPARE(describe(m_folder, known), (QStringList {QStringLiteral("first.txt=first"), QStringLiteral("r.txt=ours")}));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::lostConnectionAfterTheOldFileWasMovedAside_data()
{
    QTest::addColumn<bool>("replaceAgain");     // the second upload replaces too
    QTest::addColumn<bool>("takenMeanwhile");   // another client puts a file at the name in between
    QTest::addColumn<QString>("second");        // the second item's state
    QTest::addColumn<QStringList>("after");

    QTest::newRow("uploaded again, replacing") << true << false << "big.bin:finished" << QStringList {"big.bin=new"};
    // Without the choice to replace, the old file is back under its name and is kept.
    QTest::newRow("uploaded again as a new file")
        << false << false << "big 2.bin:finished" << QStringList {"big 2.bin=new", "big.bin=old"};
    // The old file can't go back: the item says where it is.
    QTest::newRow("uploaded again, the name taken meanwhile")
        << true << true << "big.bin:failed" << QStringList {"big.bin=theirs", "big.bin.old=old"};
}

void TestQueueUploads::lostConnectionAfterTheOldFileWasMovedAside()
{
    QFETCH(bool, replaceAgain);
    QFETCH(bool, takenMeanwhile);
    QFETCH(QString, second);
    QFETCH(QStringList, after);
    if (!startServer(QStringLiteral("asyncssh"),
                     QStringList {QStringLiteral("--no-posix-rename")} + dropAt("after", "rename", QStringLiteral("big.bin.old"))))
        return;
    const QByteArray old = pattern(70001, 'o');
    const QByteArray fresh = pattern(3000000, 'n');
    const QByteArray theirs = "another client's big.bin\n";
    QVERIFY(writeFile(local(QStringLiteral("big.bin")), old));
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, fresh));
    const QHash<QByteArray, QString> known {{old, QStringLiteral("old")}, {fresh, QStringLiteral("new")},
                                            {theirs, QStringLiteral("theirs")}};

    auto queue = makeQueue();
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, ExistingTarget::Replace);
    QVERIFY(waitIdle(*queue));

    // Bytes had gone, so the item is not tried again; it says where the old file may be.
    QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:failed")});
    const QString message = queue->items().constFirst().state.message();
    QVERIFY2(message.endsWith(QStringLiteral(" The file it was to replace may now be big.bin.old on the server.")),
             qPrintable(message));
    QCOMPARE(describe(m_folder, known), (QStringList {QStringLiteral("big.bin.old=old"), QStringLiteral("big.bin.temp=new")}));

    // Uploaded again: what the lost attempt left is put right before anything else.
    if (takenMeanwhile)
        QVERIFY(writeFile(local(QStringLiteral("big.bin")), theirs));
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir,
                         replaceAgain ? ExistingTarget::Replace : ExistingTarget::Keep);
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {QStringLiteral("big.bin:failed"), second}));
    if (takenMeanwhile) {
        QCOMPARE(queue->items().at(1).state.message(),
                 QStringLiteral("Couldn't upload big.bin: the file it was to replace was moved to big.bin.old on the "
                                "server by an upload whose connection was lost, and it couldn't be moved back: big.bin "
                                "is taken."));
    }
    QCOMPARE(describe(m_folder, known), after);
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::uploadedAgainAfterALostConnection_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<bool>("replace");            // an old big.bin is there, and its replacement was confirmed
    QTest::addColumn<QString>("firstEnds");       // how the first item's message ends
    QTest::addColumn<QStringList>("leftByFirst"); // the server's folder after the first item
    QTest::addColumn<QString>("theirs");          // a name another client then puts its file at
    QTest::addColumn<int>("theirSize");           // of that many bytes; -1: the size and time of what is there
    QTest::addColumn<QString>("second");          // the second item's state
    QTest::addColumn<QStringList>("after");
    QTest::addColumn<QString>("kept");            // the log's line on a name left alone
    QTest::addColumn<bool>("sentAgain");          // the second item sends the file

    const QString noPosix = QStringLiteral("--no-posix-rename");
    const QString temp = QStringLiteral("big.bin.temp");
    const QString old = QStringLiteral("big.bin.old");
    const QString keptTemp = QStringLiteral("Kept big.bin.temp on the server: it isn't shown to be what an upload of big.bin "
                                            "whose connection was lost left there");
    const QString keptOld = QStringLiteral("Kept big.bin.old on the server: it isn't shown to be the file that an upload of "
                                           "big.bin whose connection was lost moved aside");

    // Attributes never show that a file is ours: another client's file at the staging name, no
    // larger than what was sent or just as large, with the owner and mode the server gives, stays.
    QTest::newRow("cut at the staging file's close, another client's smaller file put there")
        << dropAt("before", "close", temp) << false << QString() << QStringList {"big.bin.temp=new"} << temp << 10
        << "big.bin:finished" << QStringList {"big.bin=new", "big.bin.temp=theirs"} << keptTemp << true;
    QTest::newRow("cut before the move into place, another client's file of the same size put there")
        << dropAt("before", "rename", temp) << false << QString() << QStringList {"big.bin.temp=new"} << temp << -1
        << "big.bin:finished" << QStringList {"big.bin=new", "big.bin.temp=theirs"} << keptTemp << true;
    // The same for the name the old file was moved to: theirs has the old file's size and time.
    QTest::newRow("cut after the old file was moved aside, another client's file put there")
        << QStringList {noPosix} + dropAt("after", "rename", old) << true
        << QStringLiteral(" The file it was to replace may now be big.bin.old on the server.")
        << QStringList {"big.bin.old=old", "big.bin.temp=new"} << old << -1 << "big.bin:finished"
        << QStringList {"big.bin=new", "big.bin.old=theirs"} << keptOld << true;
    // The new file is in, the old one still aside: the item says so, and uploading it again
    // finishes what was left without sending it again.
    QTest::newRow("cut before the old file was removed")
        << QStringList {noPosix} + dropAt("before", "remove", old) << true
        << QStringLiteral(" big.bin was uploaded; the file it replaced may still be big.bin.old on the server.")
        << QStringList {"big.bin=new", "big.bin.old=old"} << QString() << 0 << "big.bin:finished"
        << QStringList {"big.bin=new"} << QString() << false;
    // OpenSSH's rename: a second name for the file, then the first removed. Cut in between, the
    // file is under both names; no second copy is made.
    QTest::newRow("a rename cut between its link and unlink")
        << QStringList {QStringLiteral("--link-rename")} + dropAt("after", "link", temp) << false << QString()
        << QStringList {"big.bin=new", "big.bin.temp=new"} << QString() << 0 << "big.bin:finished"
        << QStringList {"big.bin=new"} << QString() << false;
}

// An upload whose connection is lost after bytes went fails; the user uploads it again. The
// second upload finds out what the first left, and removes or moves only what it shows, by its
// content, to be the first one's own.
void TestQueueUploads::uploadedAgainAfterALostConnection()
{
    QFETCH(QStringList, options);
    QFETCH(bool, replace);
    QFETCH(QString, firstEnds);
    QFETCH(QStringList, leftByFirst);
    QFETCH(QString, theirs);
    QFETCH(int, theirSize);
    QFETCH(QString, second);
    QFETCH(QStringList, after);
    QFETCH(QString, kept);
    QFETCH(bool, sentAgain);
    if (!startServer(QStringLiteral("asyncssh"), options))
        return;
    const QByteArray old = pattern(70001, 'o');
    const QByteArray fresh = pattern(3000000, 'n');
    const QString target = local(QStringLiteral("big.bin"));
    if (replace) {
        QVERIFY(writeFile(target, old));
        setModified(target, 1300000000);
    }
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, fresh));
    const ExistingTarget existing = replace ? ExistingTarget::Replace : ExistingTarget::Keep;
    auto capture = LogCapture::install();

    auto queue = makeQueue();
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, existing);
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:failed")});
    const QString message = queue->items().constFirst().state.message();
    QVERIFY2(message.endsWith(firstEnds), qPrintable(message));

    QHash<QByteArray, QString> known {{old, QStringLiteral("old")}, {fresh, QStringLiteral("new")}};
    QCOMPARE(describe(m_folder, known), leftByFirst);
    if (!theirs.isEmpty()) {
        const QString at = local(theirs);
        const QByteArray theirBytes = pattern(theirSize < 0 ? QFileInfo(at).size() : theirSize, 'x');
        const qint64 time = modifiedSeconds(at);
        swapIn(at, theirBytes);
        if (theirSize < 0)
            setModified(at, time);
        known.insert(theirBytes, QStringLiteral("theirs"));
    }

    const quint64 updates = queue->progressUpdateCount();
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, existing);
    QVERIFY(waitIdle(*queue));
    QCOMPARE(states(*queue), (QStringList {QStringLiteral("big.bin:failed"), second}));
    QCOMPARE(queue->items().at(1).remotePath, RemotePath::join(m_remoteDir, QStringLiteral("big.bin")));
    QCOMPARE(describe(m_folder, known), after);
    QCOMPARE(queue->progressUpdateCount() > updates, sentAgain);
    if (!kept.isEmpty())
        QVERIFY2(capture->any(QStringLiteral("E transmit ") + kept), qPrintable(capture->lines().join(u'\n')));
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::failedUploadRemovesOnlyItsOwnStagingFile_data()
{
    QTest::addColumn<int>("refusedFrom"); // writes from there up to a megabyte on are refused
    QTest::addColumn<bool>("theirs");     // another client puts its file at the staging name meanwhile
    QTest::addColumn<QStringList>("after");

    // The 31 writes sent with it go on: the staging file starts with a gap, and is still ours.
    QTest::newRow("the first write refused") << 0 << false << QStringList {};
    QTest::newRow("a write refused, another client's file at the staging name")
        << 32 * 32000 << true << QStringList {"big.bin.temp=theirs"};
}

void TestQueueUploads::failedUploadRemovesOnlyItsOwnStagingFile()
{
    QFETCH(int, refusedFrom);
    QFETCH(bool, theirs);
    QFETCH(QStringList, after);
    if (!startServer(QStringLiteral("asyncssh"), {QStringLiteral("--refuse-writes"), QString::number(refusedFrom),
                                                  QString::number(refusedFrom + 32000)}))
        return;
    const QByteArray ours = pattern(3000000, 'u');
    const QByteArray theirBytes = "another uploader's 27 bytes";
    const QString source = QDir(m_local->path()).filePath(QStringLiteral("big.bin"));
    QVERIFY(writeFile(source, ours));
    auto capture = LogCapture::install();

    auto queue = makeQueue([this, theirs, theirBytes](const QString &remotePath) {
        if (theirs)
            swapIn(local(remotePath) + QStringLiteral(".temp"), theirBytes);
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir);
    QVERIFY(waitIdle(*queue));

    QCOMPARE(states(*queue), QStringList {QStringLiteral("big.bin:failed")});
    const QHash<QByteArray, QString> known {{ours, QStringLiteral("ours")}, {theirBytes, QStringLiteral("theirs")}};
    QCOMPARE(describe(m_folder, known), after);
    if (theirs) {
        QVERIFY2(capture->any(QStringLiteral("E transmit Kept big.bin.temp on the server: it isn't shown to be what the "
                                             "upload of big.bin sent there")),
                 qPrintable(capture->lines().join(u'\n')));
    }
    QCoro::waitFor(queue->shutdown());
}

void TestQueueUploads::longNames_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("taken");      // a file of that name is there
    QTest::addColumn<bool>("replace");
    QTest::addColumn<QString>("placed");  // where the upload goes
    QTest::addColumn<QString>("staging"); // the staging name seen while the bytes go, where it matters

    const QStringList none;
    const QString n251 = QString(247, u'a') + QStringLiteral(".txt");
    const QString n255 = QString(251, u'a') + QStringLiteral(".txt");
    // 255 bytes in which a cut at a fixed byte count would split a letter.
    const QString letters = u'x' + QString(125, QChar(0xE9)) + QStringLiteral(".txt");
    // A four-byte letter (two UTF-16 halves) right where the staging name is cut.
    const QString smile = QString(247, u'a') + QString::fromUcs4(U"\U0001F600");
    const QString noStaging;
    QTest::newRow("openssh, 251 bytes") << "openssh" << none << n251 << false << false << n251 << noStaging;
    QTest::newRow("openssh, 255 bytes") << "openssh" << none << n255 << false << false << n255
                                        << QString(250, u'a') + QStringLiteral(".temp");
    QTest::newRow("openssh, 255 bytes of two-byte letters")
        << "openssh" << none << letters << false << false << letters << noStaging;
    QTest::newRow("openssh, a four-byte letter at the cut")
        << "openssh" << none << smile << false << false << smile << QString(247, u'a') + QStringLiteral(".temp");
    // The next free name fits as well.
    QTest::newRow("openssh, 255 bytes, the name taken")
        << "openssh" << none << n255 << true << false << QString(249, u'a') + QStringLiteral(" 2.txt") << noStaging;
    QTest::newRow("openssh, 255 bytes, replaced") << "openssh" << none << n255 << true << true << n255 << noStaging;
    QTest::newRow("asyncssh, 255 bytes") << "asyncssh" << none << n255 << false << false << n255 << noStaging;
    // The old file is moved aside under a name that fits.
    QTest::newRow("asyncssh without posix-rename, 255 bytes, replaced")
        << "asyncssh" << QStringList {QStringLiteral("--no-posix-rename")} << n255 << true << true << n255 << noStaging;
}

void TestQueueUploads::longNames()
{
    QFETCH(QString, kind);
    QFETCH(QStringList, options);
    QFETCH(QString, name);
    QFETCH(bool, taken);
    QFETCH(bool, replace);
    QFETCH(QString, placed);
    QFETCH(QString, staging);
    QCOMPARE(name.toUtf8().size() > 250, true);
    if (!startServer(kind, options))
        return;
    const QByteArray theirs = "the file that was there\n";
    const QByteArray ours = pattern(100000, 'l');
    if (taken)
        QVERIFY(writeFile(local(name), theirs));
    const QString source = QDir(m_local->path()).filePath(name);
    QVERIFY(writeFile(source, ours));

    QStringList seen;
    auto queue = makeQueue([this, &seen](const QString &) {
        seen = QDir(m_folder).entryList(QDir::Files | QDir::Hidden | QDir::System, QDir::Name);
    });
    queue->enqueueUpload(QUrl::fromLocalFile(source), m_remoteDir, replace ? ExistingTarget::Replace : ExistingTarget::Keep);
    QVERIFY(waitIdle(*queue));

    if (!staging.isEmpty())
        QCOMPARE(seen, QStringList {staging});
    const Item &item = queue->items().constFirst();
    QVERIFY2(item.state.kind() == Kind::Finished, qPrintable(item.state.message()));
    QCOMPARE(item.remotePath, RemotePath::join(m_remoteDir, placed));
    const QHash<QByteArray, QString> known {{theirs, QStringLiteral("theirs")}, {ours, QStringLiteral("ours")}};
    QStringList expected {placed + QStringLiteral("=ours")};
    if (taken && !replace)
        expected << name + QStringLiteral("=theirs");
    expected.sort();
    QCOMPARE(describe(m_folder, known), expected);
    QCoro::waitFor(queue->shutdown());
}

QTEST_GUILESS_MAIN(TestQueueUploads)
#include "tst_queue_uploads.moc"
