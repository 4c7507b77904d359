// Downloads and uploads of the SFTP session: against the real sshd, and against a scripted
// server for answers a real one rarely gives (short and missing chunks, files that change
// size, unknown status codes, silence).

#include "../sftpclient/SftpTestPeers.h"
#include "../sftpconnect/LogCapture.h"
#include "../support/TestTasks.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpDownload.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpUpload.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/SshdFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <mutex>

using TestSupport::SshdFixture;
using Kind = TransferError::Kind;
using namespace std::chrono_literals;

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator gen(uint(size) + 7);
    for (qsizetype i = 0; i + 4 <= size; i += 4) {
        const quint32 v = gen.generate();
        memcpy(bytes.data() + i, &v, 4);
    }
    for (qsizetype i = size - size % 4; i < size; ++i)
        bytes[i] = char(gen.generate());
    return bytes;
}

void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

void setModified(const QString &path, qint64 seconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

qint64 modifiedSeconds(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec);
}

void chownToUser(const QString &path, const SshdFixture &fx)
{
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid_t(fx.uid), gid_t(fx.gid)), 0);
}

QStringList entries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// Progress reports, made on the session's thread.
class Reports {
public:
    TransferSession::ProgressHandler handler()
    {
        return [this](TransferProgress p) {
            std::lock_guard lock(m_mutex);
            m_reports.append(p);
            if (m_onReport)
                m_onReport(p);
        };
    }
    QList<TransferProgress> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Called on the session's thread after each report is kept.
    std::function<void(const TransferProgress &)> m_onReport;

private:
    mutable std::mutex m_mutex;
    QList<TransferProgress> m_reports;
};

std::shared_ptr<TransferSession> connectedSession(const SshdFixture &fx)
{
    TransferSite s;
    s.host = fx.host;
    s.port = fx.port;
    s.username = fx.user;
    s.authMethod = TransferSite::AuthMethod::PrivateKey;
    s.privateKeyPath = fx.keyEd25519;
    s.connectionTimeout = 15;
    auto session = TransferSessionFactory::makeSession(s);
    TestTasks::wait(session->connect(std::nullopt));
    return session;
}

} // namespace

// A transfer that must succeed; a TransferError fails the test with its text.
#define EXPECT_DONE(task)                                                                      \
    do {                                                                                       \
        const auto failed = TestTasks::transferFailure(task);                                  \
        QVERIFY2(!failed, failed ? qPrintable(failed->description()) : "");                  \
    } while (false)

class TestSftpTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    // against the real sshd
    void downloadSizes_data();
    void downloadSizes();
    void downloadReplacesDestinationAndLeftovers();
    void downloadFailures();
    void downloadOfAFileWithoutASize();
    void uploadSizes_data();
    void uploadSizes();
    void uploadReplacesTargetAtomically();
    void uploadFailures();
    void cancelLeavesNothingBehind_data();
    void cancelLeavesNothingBehind();

private:
    SshdFixture m_fx;
};

void TestSftpTransfer::initTestCase()
{
    m_fx = SshdFixture::load();
}

void TestSftpTransfer::downloadSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::addColumn<QList<qint64>>("expectedReports"); // bytes of each report; empty: don't list
    QTest::newRow("empty") << 0 << QList<qint64>{0};
    QTest::newRow("one chunk") << 32000 << QList<qint64>{32000, 32000};
    QTest::newRow("one chunk and a byte") << 32001 << QList<qint64>{32000, 32001, 32001};
    QTest::newRow("35 chunks") << 1100000 << QList<qint64>();
}

void TestSftpTransfer::downloadSizes()
{
    QFETCH(int, size);
    QFETCH(QList<qint64>, expectedReports);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-down-%1").arg(size));
    const QString remote = dir + QStringLiteral("/source.bin");
    const QByteArray content = randomBytes(size);
    writeFile(remote, content);
    setModified(remote, 1500000000);
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("copy.bin"));

    auto session = connectedSession(m_fx);
    auto log = LogCapture::install();
    Reports reports;
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(destination), reports.handler(), {}));

    QCOMPARE(readFile(destination), content);
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("copy.bin")});
    QCOMPARE(modifiedSeconds(destination), 1500000000);
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Downloaded %1 \u2192 %2 (%3 bytes)")
                                           .arg(remote, destination).arg(size)});

    const QList<TransferProgress> all = reports.all();
    QVERIFY(!all.isEmpty());
    qint64 previous = 0;
    for (const TransferProgress &p : all) {
        QCOMPARE(p.fileName, QStringLiteral("source.bin"));
        QCOMPARE(p.totalBytes, qint64(size));
        QVERIFY(p.bytesTransferred >= previous);
        previous = p.bytesTransferred;
    }
    QCOMPARE(all.last().bytesTransferred, qint64(size));
    if (!expectedReports.isEmpty()) {
        QList<qint64> bytes;
        for (const TransferProgress &p : all)
            bytes << p.bytesTransferred;
        QCOMPARE(bytes, expectedReports);
    } else {
        QCOMPARE(all.size(), (size + 31999) / 32000 + 1);
    }
}

void TestSftpTransfer::downloadReplacesDestinationAndLeftovers()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-replace"));
    const QString remote = dir + QStringLiteral("/notes.txt");
    writeFile(remote, "new contents");
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("notes.txt"));
    const QString part = destination + QStringLiteral(".part");
    auto session = connectedSession(m_fx);

    // An existing destination and a stale temporary file from an earlier attempt.
    writeFile(destination, "old contents, longer than the new ones");
    writeFile(part, "stale");
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    QCOMPARE(readFile(destination), QByteArray("new contents"));
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("notes.txt")});

    // A leftover link is removed, not written through.
    const QString outside = local.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "keep me");
    QVERIFY(QFile::link(outside, part));
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    QCOMPARE(readFile(outside), QByteArray("keep me"));
    QCOMPARE(readFile(destination), QByteArray("new contents"));
    QVERIFY(!QFileInfo(part).isSymLink());

    // A folder in the way is not ours to remove: nothing changes, the remote file is closed.
    QVERIFY(QDir().mkpath(part + QStringLiteral("/inside")));
    writeFile(destination, "untouched");
    auto failure = TestTasks::transferFailure(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalWriteFailed);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(part));
    QVERIFY(QFileInfo(part + QStringLiteral("/inside")).isDir());
    QCOMPARE(readFile(destination), QByteArray("untouched"));
    QVERIFY(TestTasks::wait(session->isConnected()));
    QCOMPARE(TestTasks::wait(session->list(dir)).size(), 1);
}

void TestSftpTransfer::downloadFailures()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-downfail"));
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("d.bin"));
    auto session = connectedSession(m_fx);

    // Missing: the path is reported as given, nothing is made locally.
    const QString missing = dir + QStringLiteral("//missing.bin");
    auto failure = TestTasks::transferFailure(session->download(missing, QUrl::fromLocalFile(destination), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    QCOMPARE(failure->path(), missing);
    QVERIFY(entries(local.path()).isEmpty());

    // A file the test user may not read.
    const QString secret = dir + QStringLiteral("/secret.bin");
    writeFile(secret, "secret");
    QVERIFY(QFile::setPermissions(secret, QFileDevice::Permissions()));
    failure = TestTasks::transferFailure(session->download(secret, QUrl::fromLocalFile(destination), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));
    QCOMPARE(failure->path(), secret);
    QVERIFY(entries(local.path()).isEmpty());

    // A destination folder that doesn't exist: the temporary file can't be made.
    const QString readable = dir + QStringLiteral("/readable.bin");
    writeFile(readable, "x");
    const QString nowhere = local.filePath(QStringLiteral("no/such/folder/d.bin"));
    failure = TestTasks::transferFailure(session->download(readable, QUrl::fromLocalFile(nowhere), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalWriteFailed);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(nowhere + QStringLiteral(".part")));
    QCOMPARE(failure->detail(), QStringLiteral("couldn't create the file"));

    // A destination that is a folder: the copy can't be put in place and is removed.
    QVERIFY(QDir().mkpath(destination + QStringLiteral("/sub")));
    failure = TestTasks::transferFailure(session->download(readable, QUrl::fromLocalFile(destination), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalWriteFailed);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(destination));
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("d.bin")});

    // Still connected and working after all that.
    EXPECT_DONE(session->download(readable, QUrl::fromLocalFile(local.filePath(QStringLiteral("ok.bin"))), {}, {}));
    QCOMPARE(readFile(local.filePath(QStringLiteral("ok.bin"))), QByteArray("x"));
}

void TestSftpTransfer::downloadOfAFileWithoutASize()
{
    // Files under /proc report a size of 0 and are read in pieces shorter than asked for; the
    // copy must still be whole.
    const QString source = QStringLiteral("/proc/self/maps");
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("maps"));
    auto session = connectedSession(m_fx);
    Reports reports;
    EXPECT_DONE(session->download(source, QUrl::fromLocalFile(destination), reports.handler(), {}));
    const QByteArray copy = readFile(destination);
    // The server's own memory map: more than one page, each line a mapping, the last one whole.
    QVERIFY2(copy.size() > 8192, qPrintable(QString::number(copy.size())));
    QVERIFY(copy.endsWith('\n'));
    QVERIFY(copy.contains("[stack]"));
    const QList<TransferProgress> all = reports.all();
    QVERIFY(all.size() >= 2);
    for (qsizetype i = 0; i + 1 < all.size(); ++i)
        QCOMPARE(all[i].totalBytes, 0);
    QCOMPARE(all.last().bytesTransferred, copy.size());
    QCOMPARE(all.last().totalBytes, copy.size());
}

void TestSftpTransfer::uploadSizes_data()
{
    QTest::addColumn<int>("size");
    QTest::newRow("empty") << 0;
    QTest::newRow("one chunk") << 32000;
    QTest::newRow("35 chunks") << 1100000;
}

void TestSftpTransfer::uploadSizes()
{
    QFETCH(int, size);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-up-%1").arg(size));
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("source.bin"));
    const QByteArray content = randomBytes(size);
    writeFile(source, content);
    setModified(source, 1400000000);
    const QString target = dir + QStringLiteral("/target.bin");

    auto session = connectedSession(m_fx);
    auto log = LogCapture::install();
    Reports reports;
    EXPECT_DONE(session->upload(QUrl::fromLocalFile(source), target, reports.handler(), {}));

    QCOMPARE(readFile(target), content);
    QCOMPARE(entries(dir), QStringList{QStringLiteral("target.bin")});
    QCOMPARE(modifiedSeconds(target), 1400000000);
    QCOMPARE(QFileInfo(target).ownerId(), m_fx.uid);
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Uploaded source.bin \u2192 %1 (%2 bytes)")
                                           .arg(target).arg(size)});

    const QList<TransferProgress> all = reports.all();
    QCOMPARE(all.size(), (size + 31999) / 32000);
    qint64 previous = 0;
    for (const TransferProgress &p : all) {
        QCOMPARE(p.fileName, QStringLiteral("target.bin"));
        QCOMPARE(p.totalBytes, qint64(size));
        QVERIFY(p.bytesTransferred > previous);
        previous = p.bytesTransferred;
    }
    if (size > 0)
        QCOMPARE(all.last().bytesTransferred, qint64(size));
}

void TestSftpTransfer::uploadReplacesTargetAtomically()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-upreplace"));
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("s.txt"));
    writeFile(source, "fresh");
    const QString target = dir + QStringLiteral("/t.txt");
    writeFile(target, "stale and longer");
    chownToUser(target, m_fx);
    // Whoever had the old file open still reads the old contents: it was replaced, not rewritten.
    QFile held(target);
    QVERIFY(held.open(QIODevice::ReadOnly));

    auto session = connectedSession(m_fx);
    EXPECT_DONE(session->upload(QUrl::fromLocalFile(source), target, {}, {}));
    QCOMPARE(readFile(target), QByteArray("fresh"));
    QCOMPARE(held.readAll(), QByteArray("stale and longer"));
    QCOMPARE(entries(dir), QStringList{QStringLiteral("t.txt")});

    // A folder with something in it can't be replaced: it stays, and so does the sent copy.
    const QString folder = dir + QStringLiteral("/f");
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inside")));
    chownToUser(folder, m_fx);
    auto failure = TestTasks::transferFailure(session->upload(QUrl::fromLocalFile(source), folder, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->path(), folder);
    QVERIFY(QFileInfo(folder + QStringLiteral("/inside")).isDir());
    QCOMPARE(readFile(folder + QStringLiteral(".temp")), QByteArray("fresh"));
}

void TestSftpTransfer::uploadFailures()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-upfail"));
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("s.bin"));
    writeFile(source, "data");
    auto session = connectedSession(m_fx);

    auto failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(local.filePath(QStringLiteral("missing"))), dir + QStringLiteral("/x"), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalFileNotFound);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(local.filePath(QStringLiteral("missing"))));

    // A target folder that doesn't exist names the target, not the temporary path.
    const QString target = dir + QStringLiteral("/nowhere/t.bin");
    failure = TestTasks::transferFailure(session->upload(QUrl::fromLocalFile(source), target, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    QCOMPARE(failure->path(), target);

    // A folder owned by root.
    const QString rootOwned = dir + QStringLiteral("/rootowned");
    QVERIFY(QDir().mkdir(rootOwned));
    failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(source), rootOwned + QStringLiteral("/t.bin"), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));
    QVERIFY(entries(rootOwned).isEmpty());

    // A local folder opens but can't be read: underlying, and the temporary file goes again.
    failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(local.path()), dir + QStringLiteral("/folder.bin"), {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Underlying);
    QCOMPARE(entries(dir), QStringList{QStringLiteral("rootowned")});
    QVERIFY(TestTasks::wait(session->isConnected()));
}

void TestSftpTransfer::cancelLeavesNothingBehind_data()
{
    QTest::addColumn<bool>("isUpload");
    QTest::newRow("download") << false;
    QTest::newRow("upload") << true;
}

void TestSftpTransfer::cancelLeavesNothingBehind()
{
    QFETCH(bool, isUpload);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-cancel-%1").arg(isUpload));
    QTemporaryDir local;
    const qsizetype size = 50 * 1000 * 1000;
    const QString remote = dir + QStringLiteral("/big.bin");
    const QString localFile = local.filePath(QStringLiteral("big.bin"));
    const QByteArray big = randomBytes(size);
    // The side written to holds an older copy that must survive.
    writeFile(isUpload ? localFile : remote, big);
    writeFile(isUpload ? remote : localFile, "older copy");
    chownToUser(remote, m_fx);

    auto session = connectedSession(m_fx);
    std::stop_source stop;
    Reports reports;
    std::atomic<int> afterStop{0};
    reports.m_onReport = [&](const TransferProgress &p) {
        if (stop.stop_requested())
            ++afterStop;
        else if (p.bytesTransferred >= 5 * 1000 * 1000)
            stop.request_stop();
    };
    const auto failure = TestTasks::transferFailure(
        isUpload ? session->upload(QUrl::fromLocalFile(localFile), remote, reports.handler(), stop.get_token())
                 : session->download(remote, QUrl::fromLocalFile(localFile), reports.handler(), stop.get_token()));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Cancelled);
    // Taken at the next result: nothing more was reported after the stop.
    QCOMPARE(afterStop.load(), 0);
    QVERIFY(reports.all().last().bytesTransferred < size);
    QCOMPARE(readFile(isUpload ? remote : localFile), QByteArray("older copy"));
    QCOMPARE(entries(dir), QStringList{QStringLiteral("big.bin")});
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("big.bin")});

    // The channel is in step again: the next transfer works.
    const QString small = local.filePath(QStringLiteral("small.bin"));
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(small), {}, {}));
    QCOMPARE(readFile(small), isUpload ? QByteArray("older copy") : big);
}

QTEST_GUILESS_MAIN(TestSftpTransfer)
#include "tst_sftptransfer.moc"
