// Downloads and uploads of the SFTP session: against the real sshd, and against a scripted
// server for answers a real one rarely gives (short and missing chunks, files that change
// size, unknown status codes, silence).

#include "../sftpclient/SftpTestPeers.h"
#include "../sftpconnect/LogCapture.h"
#include "../support/TestTasks.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpDownload.h"
#include "FerrolinkKit/Backends/Sftp/SftpPacketReader.h"
#include "FerrolinkKit/Backends/Sftp/SftpPacketWriter.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpReadBack.h"
#include "FerrolinkKit/Backends/Sftp/SftpUpload.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/SshdFixture.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <csignal>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <thread>
#include <mutex>

using TestSupport::SshdFixture;
using Kind = TransferError::Kind;
using namespace std::chrono_literals;

namespace {

// The generator is seeded with the size plus 7, so one size gives the same bytes on each run and
// another size gives different ones. Tests that need other bytes of an equal length use this:
// randomBytes(3000001).left(3000000) differs from randomBytes(3000000).
QByteArray randomBytes(qsizetype size)
{
    // The buffer starts out uninitialized, so the two loops below must between them write each
    // byte. For a size of 10 the first fills bytes 0 to 7 in two steps of four and the second
    // fills 8 and 9; for a size of 0 neither runs.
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

// A failing QVERIFY2 or QCOMPARE here marks the test as failed but returns only from this helper,
// so the caller goes on. The file is flushed and closed when f goes out of scope; a modification
// time must therefore be set after this returns, or the last flush would change it again.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY2(f.open(QIODevice::WriteOnly | QIODevice::Truncate), qPrintable(path));
    QCOMPARE(f.write(bytes), bytes.size());
}

// A file that can't be opened gives a marker text rather than an empty array. A test that expects
// an empty file thus can't pass because the file isn't there.
QByteArray readFile(const QString &path)
{
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly))
        return QByteArray("<unreadable>");
    return f.readAll();
}

// The first entry of the pair is the access time, which UTIME_OMIT leaves alone; the second is the
// modification time in whole seconds. With AT_SYMLINK_NOFOLLOW a link would get the time itself
// instead of the file it leads to.
void setModified(const QString &path, qint64 seconds)
{
    const timespec times[2] = {{0, UTIME_OMIT}, {time_t(seconds), 0}};
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW), 0);
}

// Follows links, unlike setModified. Where the file can't be looked at it gives -1, which none of
// the expected times equals, so a comparison with one of those fails.
qint64 modifiedSeconds(const QString &path)
{
    struct stat st {};
    if (::stat(QFile::encodeName(path).constData(), &st) != 0)
        return -1;
    return qint64(st.st_mtim.tv_sec);
}

// The tests make server-side files directly on disk, so those belong to the test process; this
// hands one to the user the session logs in as. Giving a file to another user takes root's rights.
// A link would change hands itself, not its target.
void chownToUser(const QString &path, const SshdFixture &fx)
{
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid_t(fx.uid), gid_t(fx.gid)), 0);
}

// Hidden and System are needed for leftovers of any sort to show: System brings in pipes and links
// that lead nowhere. The plain sort goes by character code and replaces the directory's own order,
// so "notes 2.txt" comes before "notes.txt", a space being lower than a dot. Expected lists are
// written in that order.
QStringList entries(const QString &dir)
{
    QStringList names = QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System);
    names.sort();
    return names;
}

// Progress reports, made on the session's thread.
class Reports {
public:
    // The handler keeps a pointer to this object, so a Reports must outlive the transfer it is
    // given to. m_onReport runs while the mutex is held: it must not call all(), which would lock
    // the same non-recursive mutex again on the same thread.
    TransferSession::ProgressHandler handler()
    {
        return [this](TransferProgress p) {
            std::lock_guard lock(m_mutex);
            m_reports.append(p);
            // Most tests set no callback, and calling an empty std::function throws. The callback
            // itself isn't guarded by the mutex, so it has to be set before the transfer starts.
            if (m_onReport)
                m_onReport(p);
        };
    }
    // Returns a copy taken under the lock, so the caller can walk through it while the session's
    // thread might still be adding reports.
    QList<TransferProgress> all() const
    {
        std::lock_guard lock(m_mutex);
        return m_reports;
    }
    // Called on the session's thread after each report is kept.
    std::function<void(const TransferProgress &)> m_onReport;

private:
    // Mutable because all() is const and still has to lock it.
    mutable std::mutex m_mutex;
    QList<TransferProgress> m_reports;
};

// Gives a test a session of its own, logged in with the fixture's Ed25519 key. The server side
// therefore acts with the rights of fx.user, while the test process prepares and checks files with
// its own; the permission and ownership tests rest on that difference.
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


// A scripted server holding one file. It gathers requests until the client stops sending,
// then answers the whole batch last-first, so replies come out of order and the number of
// requests a client keeps waiting can be counted. The names on it are kept as a set: what an
// OPEN creates, RENAME moves and REMOVE takes away, LSTAT finds.
struct Script {
    // One buffer stands for the contents of whichever file is open or was made over the
    // connection. OPEN doesn't truncate it and REMOVE doesn't clear it, so a test can still look
    // at what was sent after the staging file has been removed.
    QByteArray content;                       // what reads see; writes land here
    std::optional<uint64_t> reportedSize;     // FSTAT's size; none: no size at all
    // Sent as both the access and the modification time, since the protocol carries the two
    // together under one flag. Without a value FSTAT leaves both out.
    std::optional<uint32_t> reportedMtime;
    bool fstatRefused = false;
    // The default is far above a chunk of 32000 bytes, so it never shortens an answer. With 10000
    // a chunk takes answers of 10000, 10000, 10000 and 2000 bytes.
    qsizetype maxPerRead = 1 << 30;           // shorter answers than asked for
    std::optional<uint64_t> failAtOffset;     // a READ or WRITE there gets failCode
    // Has a meaning only together with failAtOffset. It may be a number the protocol doesn't
    // define, which is how the tests get at status codes without a name.
    uint32_t failCode = 0;
    bool silentReads = false;                 // READs never answered
    int holdMilliseconds = 0;                 // a batch waits this long before its answers
    // Only decides whether the extension is announced in the handshake. The answer to an extended
    // request doesn't look at it.
    bool posixRename = false;
    bool renameRefused = false;               // every plain RENAME fails
    QStringList existing;                     // files there from the start
    // Each name here is used up by the first OPEN of it, which then finds the name present. An
    // LSTAT before that OPEN still says there is no such file, and one after it finds the file.
    QStringList takenAtOpen;                  // taken by someone else just before our exclusive OPEN
    uint32_t existsCode = SftpProtocol::Failure; // the answer to an exclusive OPEN of a taken name
    bool ignoresExclusive = false;            // an exclusive OPEN opens a taken name all the same
    bool fsetstatRefused = false;             // times can be set by name only
    std::optional<uint32_t> openRefused;      // every OPEN fails with this
    // The server's names: all files; those made over the connection hold `content`.
    QSet<QString> present;
    // A subset of the names that tells LSTAT which files have a size to report. Files from
    // `existing` are left out, and moving one of them aside doesn't bring it in.
    QSet<QString> made;
};

// Filled on the server's side under the mutex. The tests read it without locking, but only after
// client.shutdown() and server.reset(), when the script no longer runs.
struct ServerLog {
    std::mutex mutex;
    int mostWaiting = 0;                      // READs or WRITEs waiting at once
    // Offset and length of each READ as asked for, noted before the answer is chosen, so refused
    // and unanswered ones count too.
    QList<QPair<quint64, quint32>> reads;
    int writes = 0;
    QStringList ops;                          // everything but READ and WRITE, in order
};

std::unique_ptr<FakeSftpServer> scriptedServer(Script &script, ServerLog &log)
{
    return std::make_unique<FakeSftpServer>([&script, &log](FakeSftpServer &s) {
        s.handshake(script.posixRename ? QList<QPair<QByteArray, QByteArray>>{{"posix-rename@openssh.com", "1"}}
                                       : QList<QPair<QByteArray, QByteArray>>{});
        // Moves a name the way a rename does, replacing whatever had the new one. Whether the file
        // was made over the connection goes with it: `to` first loses the mark of the file it
        // replaces, then takes on that of `from`. The other order would wipe out the mark just
        // moved.
        const auto move = [&script](const QString &from, const QString &to) {
            script.present.remove(from);
            script.present.insert(to);
            script.made.remove(to);
            if (script.made.remove(from))
                script.made.insert(to);
        };
        // Done once, before the first request is read, so the names are there for the client's
        // first LSTAT.
        for (const QString &path : std::as_const(script.existing))
            script.present.insert(path);
        QList<FakeSftpServer::Packet> batch;
        FakeSftpServer::Packet p;
        int transfers = 0;
        for (;;) {
            // Requests that come together are answered together. Fewer transfers than the
            // client's window of 32 wait longer for the rest: on a busy machine the client's next
            // request may come well after 30 ms.
            if (batch.isEmpty() || s.inputWaiting(transfers > 0 && transfers < 32 ? 1000 : 30)) {
                // With an empty batch the wait above is skipped and this call blocks until a
                // request comes. When no further packet can be read the script ends, which is its
                // only way out of the loop.
                if (!s.readPacket(p))
                    return;
                batch.append(p);
                transfers = 0;
                // Counted afresh over the whole batch after each packet, since the number decides
                // how long the next wait is: 30 ms for a batch of control requests or a full
                // window of 32, a full second for 1 to 31 transfers.
                for (const auto &b : batch)
                    transfers += (b.type == SftpProtocol::Read || b.type == SftpProtocol::Write) ? 1 : 0;
                std::lock_guard lock(log.mutex);
                // Nothing in the batch has been answered yet, so this many READs or WRITEs are
                // waiting at the same time. The maximum over the connection shows both that a
                // client fills its window and that it doesn't exceed it.
                log.mostWaiting = std::max(log.mostWaiting, transfers);
                continue;
            }
            transfers = 0;
            // The log isn't locked while sleeping. Requests that arrive meanwhile stay unread
            // until the batch in hand has been answered.
            if (script.holdMilliseconds > 0)
                std::this_thread::sleep_for(std::chrono::milliseconds(script.holdMilliseconds));
            while (!batch.isEmpty()) {
                // Last in, first answered: for READs at 0, 32000 and 64000 the data for 64000 goes
                // out first. A client that matched replies to requests by their order instead of
                // by q.id would put the bytes in the wrong places.
                const FakeSftpServer::Packet q = batch.takeLast();
                SftpPacketReader r(q.body);
                std::lock_guard lock(log.mutex);
                switch (q.type) {
                case SftpProtocol::Open: {
                    // The path and the flags have to be taken in this order, the one they have in
                    // the packet. The attributes that follow them aren't needed and stay unread.
                    const QString path = r.text();
                    const uint32_t flags = r.u32();
                    log.ops << QStringLiteral("open ") + path;
                    // This comes before the check for a taken name, so that the OPEN itself meets
                    // the file another client made. removeOne makes it happen once; a later OPEN
                    // of the name finds it present in the ordinary way.
                    if (script.takenAtOpen.removeOne(path))
                        script.present.insert(path);
                    // A refusal set for every OPEN wins over the check for a taken name. The name
                    // isn't added to `present` in that case, so an LSTAT afterwards says there is
                    // nothing there.
                    if (script.openRefused) {
                        s.status(q.id, *script.openRefused, "refused", "");
                    } else if ((flags & SftpProtocol::OpenExclusive) && script.present.contains(path)
                               && !script.ignoresExclusive) {
                        s.status(q.id, script.existsCode, "exists", "");
                    } else {
                        if (flags & SftpProtocol::OpenCreate) {
                            script.present.insert(path);
                            script.made.insert(path);
                        }
                        // Every OPEN gets the same handle, "h", and the requests that carry a
                        // handle don't check it. That is enough because the script has only one
                        // set of contents.
                        s.sendRaw(SftpPacketWriter(SftpProtocol::Handle).u32(q.id).string(QByteArray("h")).finish());
                    }
                    break;
                }
                case SftpProtocol::Fstat: {
                    log.ops << QStringLiteral("fstat");
                    if (script.fstatRefused) {
                        s.status(q.id, SftpProtocol::Failure, "no", "");
                        break;
                    }
                    // Starts with nothing set, so without reportedSize and reportedMtime the reply
                    // is a valid one that holds no attributes. That is a different case from
                    // fstatRefused, which answers with an error.
                    SftpAttributes a;
                    a.size = script.reportedSize;
                    if (script.reportedMtime) {
                        a.accessTime = *script.reportedMtime;
                        a.modificationTime = *script.reportedMtime;
                    }
                    s.sendRaw(SftpPacketWriter(SftpProtocol::Attrs).u32(q.id).attributes(a).finish());
                    break;
                }
                case SftpProtocol::Read: {
                    // Skips the handle, which stands before the offset in the packet. Leaving this
                    // out would make the next two calls read the wrong bytes.
                    r.string();
                    const quint64 offset = r.u64();
                    const quint32 length = r.u32();
                    log.reads.append({offset, length});
                    if (script.silentReads)
                        break;
                    // An optional without a value never equals a number, so no READ is refused
                    // unless an offset was set. The match is on the exact start: with 64000, a
                    // READ of 32000 bytes at 48000 isn't refused though it covers that byte.
                    if (script.failAtOffset == offset) {
                        s.status(q.id, script.failCode, "refused here", "");
                    } else if (offset >= quint64(script.content.size())) {
                        s.status(q.id, SftpProtocol::Eof, "", "");
                    } else {
                        // The smallest of what was asked for, what the script allows and what is
                        // left. With 500000 bytes of content, a READ of 32000 at 480000 gets
                        // 20000. The offset is below the content's size by here, so its conversion
                        // to a signed number keeps the value.
                        const qsizetype n = std::min<qsizetype>({qsizetype(length), script.maxPerRead,
                                                                 script.content.size() - qsizetype(offset)});
                        s.sendRaw(SftpPacketWriter(SftpProtocol::Data).u32(q.id)
                                      .string(script.content.mid(qsizetype(offset), n)).finish());
                    }
                    break;
                }
                case SftpProtocol::Write: {
                    r.string();
                    const quint64 offset = r.u64();
                    const QByteArray data = r.string();
                    ++log.writes;
                    if (script.failAtOffset == offset) {
                        s.status(q.id, script.failCode, "refused here", "");
                        break;
                    }
                    // Batches are answered last-first, so a later block usually lands before an
                    // earlier one and the buffer must grow past a gap. For two blocks of 32000 the
                    // one at 32000 makes it 64000 bytes long, then the one at 0 fills the front. A
                    // refused block leaves its gap.
                    if (script.content.size() < qsizetype(offset) + data.size())
                        script.content.resize(qsizetype(offset) + data.size());
                    // Takes out as many bytes as it puts in, so the blocks behind it stay where
                    // they are.
                    script.content.replace(qsizetype(offset), data.size(), data);
                    s.status(q.id, SftpProtocol::Ok, "", "");
                    break;
                }
                case SftpProtocol::Close:
                    log.ops << QStringLiteral("close");
                    s.status(q.id, SftpProtocol::Ok, "", "");
                    break;
                case SftpProtocol::Setstat:
                    // Only the path is kept. The attributes aren't looked at, so a test can tell
                    // that times were set by name but not which ones.
                    log.ops << QStringLiteral("setstat ") + r.text();
                    s.status(q.id, SftpProtocol::Ok, "", "");
                    break;
                case SftpProtocol::Fsetstat:
                    log.ops << QStringLiteral("fsetstat");
                    // "Unsupported" is the answer that makes the client set the times by name
                    // instead.
                    s.status(q.id, script.fsetstatRefused ? SftpProtocol::OpUnsupported : SftpProtocol::Ok, "", "");
                    break;
                case SftpProtocol::Lstat: {
                    const QString path = r.text();
                    log.ops << QStringLiteral("lstat ") + path;
                    if (script.present.contains(path)) {
                        SftpAttributes a;
                        // The mode of a regular file that its owner may write and others may read.
                        // The type bits matter, since they are how a client tells a file from a
                        // link or a folder.
                        a.permissions = 0100644;
                        // Only a file made over the connection has its size reported, the length
                        // of the shared contents at this moment. One that was there from the start
                        // gets a reply with permissions alone.
                        if (script.made.contains(path))
                            a.size = uint64_t(script.content.size());
                        s.sendRaw(SftpPacketWriter(SftpProtocol::Attrs).u32(q.id).attributes(a).finish());
                    } else {
                        s.status(q.id, SftpProtocol::NoSuchFile, "none", "");
                    }
                    break;
                }
                case SftpProtocol::Remove: {
                    const QString path = r.text();
                    log.ops << QStringLiteral("remove ") + path;
                    // Removing a name that isn't there is answered with success too. A test that
                    // cares about it has to look at log.ops, not at the status.
                    script.present.remove(path);
                    script.made.remove(path);
                    s.status(q.id, SftpProtocol::Ok, "", "");
                    break;
                }
                case SftpProtocol::Rename: {
                    const QString from = r.text();
                    const QString to = r.text();
                    log.ops << QStringLiteral("rename ") + from + QLatin1Char(' ') + to;
                    // A plain RENAME doesn't replace an existing file, so a taken target is
                    // refused just like renameRefused, and no name changes. Whether `from` exists
                    // isn't checked.
                    const bool refused = script.renameRefused || script.present.contains(to);
                    if (!refused)
                        move(from, to);
                    s.status(q.id, refused ? SftpProtocol::Failure : SftpProtocol::Ok, refused ? "exists" : "", "");
                    break;
                }
                case SftpProtocol::Extended: {
                    // Whatever its name, an extended request is read as a rename of two paths, and
                    // one that replaces the target. The name goes into the log, so a test sees
                    // which extension was used.
                    const QByteArray name = r.string();
                    const QString from = r.text();
                    const QString to = r.text();
                    log.ops << QString::fromLatin1(name) + QLatin1Char(' ') + from + QLatin1Char(' ') + to;
                    move(from, to);
                    s.status(q.id, SftpProtocol::Ok, "", "");
                    break;
                }
                default:
                    // Requests the script has no answer for still get a status. Without one the
                    // client would wait for its reply time-out.
                    s.status(q.id, SftpProtocol::OpUnsupported, "", "");
                }
            }
        }
    });
}

} // namespace

// A transfer that must succeed; a TransferError fails the test with its text.
#define EXPECT_DONE(task)                                                                      \
    do {                                                                                       \
        const auto failed = TestTasks::transferFailure(task);                                  \
        QVERIFY2(!failed, failed ? qPrintable(failed->description()) : "");                  \
    } while (false)

// Qt Test runs initTestCase first, then each test once for each row of its _data function. The
// first group goes through a whole session against sshd; the other two drive SftpDownload,
// SftpUpload and SftpReadBack directly on an SftpClient, which lets them choose the peer and see
// single requests.
class TestSftpTransfer : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    // against the real sshd
    void downloadSizes_data();
    void downloadSizes();
    void downloadKeepsDestinationAndLeftovers();
    void downloadFailures();
    void downloadOfAFileWithoutASize();
    void downloadThatCannotBeWritten_data();
    void downloadThatCannotBeWritten();
    void uploadSizes_data();
    void uploadSizes();
    void uploadReplacesTargetAtomically();
    void uploadFailures();
    void cancelLeavesNothingBehind_data();
    void cancelLeavesNothingBehind();

    // against the scripted server
    void scriptedDownload_data();
    void scriptedDownload();
    void readRefusedWithAnUnknownCode();
    void cancelWhileTheServerIsSilent_data();
    void cancelWhileTheServerIsSilent();
    void scriptedUploadKeeps32InFlight();
    void writeRefusedRemovesTheTemporaryFile();
    void timesSetByNameWhereTheHandleRefuses();
    void renameOntoTheTarget_data();
    void renameOntoTheTarget();
    void stagingNameOnServersOfTheirOwn_data();
    void stagingNameOnServersOfTheirOwn();

    // against the real sftp-server on a socketpair
    void uploadStagesUnderAFreeName_data();
    void uploadStagesUnderAFreeName();
    void namesMadeUpFitTheServersLimit_data();
    void namesMadeUpFitTheServersLimit();
    void cancelRacingTheFinish_data();
    void cancelRacingTheFinish();
    void readBackKnowsAFileByItsContent_data();
    void readBackKnowsAFileByItsContent();
    void sampleKnowsTheOldFileAgain_data();
    void sampleKnowsTheOldFileAgain();

private:
    // Loaded once and shared by the tests against sshd. Each of them asks it for a remote folder
    // of its own name, with the row's value in the name where rows would otherwise share one.
    SshdFixture m_fx;
};

void TestSftpTransfer::initTestCase()
{
    m_fx = SshdFixture::load();
}

void TestSftpTransfer::downloadSizes_data()
{
    QTest::addColumn<int>("size");
    // A download reports once for each chunk of 32000 bytes and once more at the end, repeating
    // the total. So 32001 bytes give 32000, 32001 and 32001, and an empty file gives the closing
    // report alone.
    QTest::addColumn<QList<qint64>>("expectedReports"); // bytes of each report; empty: don't list
    QTest::newRow("empty") << 0 << QList<qint64>{0};
    QTest::newRow("one chunk") << 32000 << QList<qint64>{32000, 32000};
    QTest::newRow("one chunk and a byte") << 32001 << QList<qint64>{32000, 32001, 32001};
    // 34 chunks of 32000 and one of 12000. This is more than the window of 32, so requests have to
    // be sent while others are being answered.
    QTest::newRow("35 chunks") << 1100000 << QList<qint64>();
    QTest::newRow("written by a thread of its own") << 5000000 << QList<qint64>();
}

void TestSftpTransfer::downloadSizes()
{
    QFETCH(int, size);
    QFETCH(QList<qint64>, expectedReports);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-down-%1").arg(size));
    const QString remote = dir + QStringLiteral("/source.bin");
    const QByteArray content = randomBytes(size);
    writeFile(remote, content);
    // A time well in the past can't be mistaken for the moment the copy was written, so finding it
    // at the destination shows that it was carried over.
    setModified(remote, 1500000000);
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("copy.bin"));

    auto session = connectedSession(m_fx);
    // Installed after connecting, so that whatever is logged during the connection stays out of
    // the exact comparison below.
    auto log = LogCapture::install();
    Reports reports;
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(destination), reports.handler(), {}));

    QCOMPARE(readFile(destination), content);
    // The copy alone is left in the folder, so the staging file it was written to is gone.
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("copy.bin")});
    QCOMPARE(modifiedSeconds(destination), 1500000000);
    // The two paths are filled in by one call, so a percent sign in one of them can't be taken for
    // a place to fill in. The size then goes to the one place left, %3.
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Downloaded %1 \u2192 %2 (%3 bytes)")
                                           .arg(remote, destination).arg(size)});

    const QList<TransferProgress> all = reports.all();
    QVERIFY(!all.isEmpty());
    qint64 previous = 0;
    for (const TransferProgress &p : all) {
        QCOMPARE(p.fileName, QStringLiteral("source.bin"));
        QCOMPARE(p.totalBytes, qint64(size));
        // Equal values are allowed because the closing report repeats the one before it.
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
        // The chunks, rounded up, plus the closing report. For 1100000 bytes that is 1131999 /
        // 32000 = 35, plus 1; for 5000000 it is 157 plus 1.
        QCOMPARE(all.size(), (size + 31999) / 32000 + 1);
    }
}

void TestSftpTransfer::downloadKeepsDestinationAndLeftovers()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-keep"));
    const QString remote = dir + QStringLiteral("/notes.txt");
    writeFile(remote, "new contents");
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("notes.txt"));
    const QString part = destination + QStringLiteral(".part");
    auto session = connectedSession(m_fx);
    // Runs the same download each time and gives back the address the copy ended up at, which may
    // differ from the one asked for. The cases below change only what stands at the destination
    // and at the staging name.
    const auto download = [&] {
        return TestTasks::wait(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    };

    // Whatever is at the destination by the time the copy is complete stays; the copy takes
    // the next free name and says so. A file already at the staging name may be the user's
    // own and is neither removed nor truncated.
    writeFile(destination, "old contents, longer than the new ones");
    writeFile(part, "the user's own");
    // The number goes before the extension, "notes 2.txt", and counting starts at 2. The staging
    // name being taken as well must not change where the finished copy goes.
    QCOMPARE(download(), QUrl::fromLocalFile(local.filePath(QStringLiteral("notes 2.txt"))));
    QCOMPARE(readFile(destination), QByteArray("old contents, longer than the new ones"));
    QCOMPARE(readFile(local.filePath(QStringLiteral("notes 2.txt"))), QByteArray("new contents"));
    QCOMPARE(readFile(part), QByteArray("the user's own"));
    QCOMPARE(entries(local.path()), (QStringList{QStringLiteral("notes 2.txt"), QStringLiteral("notes.txt"),
                                                 QStringLiteral("notes.txt.part")}));
    QVERIFY(QFile::remove(local.filePath(QStringLiteral("notes 2.txt"))));
    QVERIFY(QFile::remove(destination));

    // A link at the staging name is neither removed nor written through.
    const QString outside = local.filePath(QStringLiteral("outside.txt"));
    writeFile(outside, "keep me");
    QVERIFY(QFile::remove(part));
    // A transfer that opened the staging name without looking would write its bytes through this
    // link into outside.txt. The contents of that file are checked for just that.
    QVERIFY(QFile::link(outside, part));
    QCOMPARE(download(), QUrl::fromLocalFile(destination));
    QCOMPARE(readFile(outside), QByteArray("keep me"));
    QCOMPARE(readFile(destination), QByteArray("new contents"));
    QVERIFY(QFileInfo(part).isSymLink());

    // Nor is a folder, or a pipe, which must not be opened either: with no reader that would
    // never return.
    QVERIFY(QFile::remove(part));
    // A folder with something in it, so that clearing the staging name away couldn't go unnoticed.
    QVERIFY(QDir().mkpath(part + QStringLiteral("/inside")));
    QVERIFY(QFile::remove(destination));
    QCOMPARE(download(), QUrl::fromLocalFile(destination));
    QVERIFY(QFileInfo(part + QStringLiteral("/inside")).isDir());
    QCOMPARE(readFile(destination), QByteArray("new contents"));

    QVERIFY(QDir(part).removeRecursively());
    QCOMPARE(::mkfifo(QFile::encodeName(part).constData(), 0644), 0);
    QVERIFY(QFile::remove(destination));
    QCOMPARE(download(), QUrl::fromLocalFile(destination));
    struct stat st {};
    // lstat looks at the name without opening it. Reading the pipe to check on it would block the
    // test, as it has no writer.
    QCOMPARE(::lstat(QFile::encodeName(part).constData(), &st), 0);
    QVERIFY(S_ISFIFO(st.st_mode));
    QCOMPARE(readFile(destination), QByteArray("new contents"));

    // A folder at the destination stays as it is too.
    QVERIFY(QFile::remove(destination));
    // The name is taken by a folder this time, and the copy has to step aside for it just as it
    // did for a file.
    QVERIFY(QDir().mkpath(destination + QStringLiteral("/sub")));
    QCOMPARE(download(), QUrl::fromLocalFile(local.filePath(QStringLiteral("notes 2.txt"))));
    QVERIFY(QFileInfo(destination + QStringLiteral("/sub")).isDir());
    // No staging file of the downloads is left behind.
    QCOMPARE(entries(local.path()), (QStringList{QStringLiteral("notes 2.txt"), QStringLiteral("notes.txt"),
                                                 QStringLiteral("notes.txt.part"), QStringLiteral("outside.txt")}));
    QVERIFY(TestTasks::wait(session->isConnected()));
    // One entry on the server, notes.txt: the downloads made nothing there. The call also shows
    // that requests and replies still match on this session.
    QCOMPARE(TestTasks::wait(session->list(dir, {})).size(), 1);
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
    // No permissions at all are set, and the file belongs to the test process rather than to the
    // session's user, so the server may not open it. Neither would stop a server acting as root.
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
    // The error names the staging file, since that is the one that couldn't be made. The
    // destination itself was never touched.
    QCOMPARE(failure->url(), QUrl::fromLocalFile(nowhere + QStringLiteral(".part")));
    QCOMPARE(failure->detail(), QStringLiteral("couldn't create the file"));

    // Still connected and working after all that.
    EXPECT_DONE(session->download(readable, QUrl::fromLocalFile(local.filePath(QStringLiteral("ok.bin"))), {}, {}));
    QCOMPARE(readFile(local.filePath(QStringLiteral("ok.bin"))), QByteArray("x"));
}

// The local file system refuses the bytes part way (a file size limit stands in for a full
// disk): the download fails with the system's reason and leaves nothing behind, whether it
// writes the bytes as they come or on a thread of its own.
void TestSftpTransfer::downloadThatCannotBeWritten_data()
{
    QTest::addColumn<int>("size");
    // The sizes lie on either side of the point from which a download gives its writes to a
    // thread. Both are well above the limit of 262144 bytes set below, so both run into it part
    // way.
    QTest::newRow("written as it comes") << 1000000;
    QTest::newRow("written by a thread of its own") << 6000000;
}

void TestSftpTransfer::downloadThatCannotBeWritten()
{
    QFETCH(int, size);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-unwritable-%1").arg(size));
    const QString remote = dir + QStringLiteral("/big.bin");
    const QByteArray content = randomBytes(size);
    // Must come before the limit is set. The limit holds for the whole process, and this file is
    // larger than it as well.
    writeFile(remote, content);
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("big.bin"));
    auto session = connectedSession(m_fx);

    rlimit before {};
    QCOMPARE(::getrlimit(RLIMIT_FSIZE, &before), 0);
    rlimit limited = before;
    // Only the soft limit is lowered, so it can be raised again without special rights. 262144
    // bytes fall inside the ninth chunk, after 256000 bytes, so some of the file is written before
    // the refusal.
    limited.rlim_cur = 256 * 1024;
    // A write past the limit raises SIGXFSZ, which by default ends the process. With the signal
    // ignored the write fails with EFBIG instead, and this is the error the download should pass
    // on.
    const sighandler_t previousHandler = ::signal(SIGXFSZ, SIG_IGN);
    QCOMPARE(::setrlimit(RLIMIT_FSIZE, &limited), 0);
    const auto failure = TestTasks::transferFailure(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    ::setrlimit(RLIMIT_FSIZE, &before);
    ::signal(SIGXFSZ, previousHandler);

    // Checked only after the limit and the signal handler are back in place. A failed check
    // returns from the test at once, and the tests after it would otherwise run under the limit.
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Underlying);
    QCOMPARE(failure->detail(), qt_error_string(EFBIG));
    QVERIFY(entries(local.path()).isEmpty());

    // Nothing of the failed copy stands in the way of the next one.
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(destination), {}, {}));
    QCOMPARE(readFile(destination), content);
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
    // While the size is unknown the total is given as 0; only the closing report can name it, as
    // the number of bytes that came. The loop stops one short to leave that report out.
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

// The counterpart of downloadSizes. The upload goes through the session as the fixture's user, and
// the result is then read directly from the server's disk.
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
    EXPECT_DONE(session->upload(QUrl::fromLocalFile(source), target, ExistingTarget::Keep, reports.handler(), {}));

    QCOMPARE(readFile(target), content);
    QCOMPARE(entries(dir), QStringList{QStringLiteral("target.bin")});
    QCOMPARE(modifiedSeconds(target), 1400000000);
    // Shows that the file was made by the session's user and isn't something the test process left
    // there.
    QCOMPARE(QFileInfo(target).ownerId(), m_fx.uid);
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Uploaded source.bin \u2192 %1 (%2 bytes)")
                                           .arg(target).arg(size)});

    const QList<TransferProgress> all = reports.all();
    // An upload has no closing report, so this is only the chunks rounded up: none for an empty
    // file, 1 for 32000 bytes, 35 for 1100000. That is also why each value must be strictly above
    // the one before.
    QCOMPARE(all.size(), (size + 31999) / 32000);
    qint64 previous = 0;
    for (const TransferProgress &p : all) {
        // Reports carry the name of the target, not that of the local source.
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
    // An open file keeps its old contents when another one is renamed over its name. Had the
    // upload written into the existing file, reading from here would give the new bytes.
    QVERIFY(held.open(QIODevice::ReadOnly));

    auto session = connectedSession(m_fx);
    EXPECT_DONE(session->upload(QUrl::fromLocalFile(source), target, ExistingTarget::Replace, {}, {}));
    QCOMPARE(readFile(target), QByteArray("fresh"));
    QCOMPARE(held.readAll(), QByteArray("stale and longer"));
    QCOMPARE(entries(dir), QStringList{QStringLiteral("t.txt")});

    // A folder with something in it can't be replaced: it stays, and the sent copy goes again.
    const QString folder = dir + QStringLiteral("/f");
    // A file can't be renamed over a folder, so the upload gets as far as the last step and fails
    // there, with its bytes already on the server. This is the case in which the staging file has
    // to be cleaned up late.
    QVERIFY(QDir().mkpath(folder + QStringLiteral("/inside")));
    chownToUser(folder, m_fx);
    auto failure = TestTasks::transferFailure(session->upload(QUrl::fromLocalFile(source), folder, ExistingTarget::Replace, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    // The error names the target the caller gave, although the request that failed was about the
    // staging name too.
    QCOMPARE(failure->path(), folder);
    QVERIFY(QFileInfo(folder + QStringLiteral("/inside")).isDir());
    QCOMPARE(entries(dir), (QStringList{QStringLiteral("f"), QStringLiteral("t.txt")}));
}

void TestSftpTransfer::uploadFailures()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-upfail"));
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("s.bin"));
    writeFile(source, "data");
    auto session = connectedSession(m_fx);

    auto failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(local.filePath(QStringLiteral("missing"))), dir + QStringLiteral("/x"), ExistingTarget::Keep, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalFileNotFound);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(local.filePath(QStringLiteral("missing"))));

    // A link that leads nowhere is missing too.
    const QString dangling = local.filePath(QStringLiteral("dangling"));
    // The link itself exists, so a check of the name alone would pass. The file has to be looked
    // for through the link, while the error keeps the link's own address.
    QVERIFY(QFile::link(local.filePath(QStringLiteral("missing")), dangling));
    failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(dangling), dir + QStringLiteral("/x"), ExistingTarget::Keep, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::LocalFileNotFound);
    QCOMPARE(failure->url(), QUrl::fromLocalFile(dangling));

    // A target folder that doesn't exist names the target, not the temporary path.
    const QString target = dir + QStringLiteral("/nowhere/t.bin");
    failure = TestTasks::transferFailure(session->upload(QUrl::fromLocalFile(source), target, ExistingTarget::Keep, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    QCOMPARE(failure->path(), target);

    // A folder owned by root.
    const QString rootOwned = dir + QStringLiteral("/rootowned");
    // Made by the test process and not handed over, so the session's user may enter the folder but
    // make nothing in it.
    QVERIFY(QDir().mkdir(rootOwned));
    failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(source), rootOwned + QStringLiteral("/t.bin"), ExistingTarget::Keep, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));
    QVERIFY(entries(rootOwned).isEmpty());

    // A local folder opens but can't be read: underlying, and the temporary file goes again.
    failure = TestTasks::transferFailure(
        session->upload(QUrl::fromLocalFile(local.path()), dir + QStringLiteral("/folder.bin"), ExistingTarget::Keep, {}, {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Underlying);
    // The folder from the case above is the one thing left; neither "folder.bin" nor a staging
    // file for it is there.
    QCOMPARE(entries(dir), QStringList{QStringLiteral("rootowned")});
    QVERIFY(TestTasks::wait(session->isConnected()));

    // A pipe nobody writes to and an endless device are refused before anything is sent.
    const QString pipe = local.filePath(QStringLiteral("pipe"));
    // Opening a pipe for reading normally waits until someone opens it for writing, so an upload
    // that opened it first and asked afterwards would hang here.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    for (const QString &path : {pipe, QStringLiteral("/dev/zero")}) {
        failure = TestTasks::transferFailure(
            session->upload(QUrl::fromLocalFile(path), dir + QStringLiteral("/special.bin"), ExistingTarget::Keep, {}, {}));
        QVERIFY(failure);
        QCOMPARE(failure->kind(), Kind::Underlying);
        // The message shows the file's name without its folder, "pipe" or "zero".
        QCOMPARE(failure->description(),
                 QStringLiteral("Couldn't read %1: It isn't a regular file.").arg(QFileInfo(path).fileName()));
        QCOMPARE(entries(dir), QStringList{QStringLiteral("rootowned")});
    }
}

void TestSftpTransfer::cancelLeavesNothingBehind_data()
{
    QTest::addColumn<bool>("isUpload");
    QTest::newRow("download") << false;
    QTest::newRow("upload") << true;
}

// Both directions share one body. "The side written to" is the remote file for an upload and the
// local one for a download, and the choices below swap the two accordingly.
void TestSftpTransfer::cancelLeavesNothingBehind()
{
    QFETCH(bool, isUpload);
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftptransfer-cancel-%1").arg(isUpload));
    QTemporaryDir local;
    // Large enough that the stop, asked for after a tenth of it, comes long before the end.
    const qsizetype size = 50 * 1000 * 1000;
    const QString remote = dir + QStringLiteral("/big.bin");
    const QString localFile = local.filePath(QStringLiteral("big.bin"));
    const QByteArray big = randomBytes(size);
    // The side written to holds an older copy that must survive, and a file of the user's
    // under the name a transfer would stage under.
    writeFile(isUpload ? localFile : remote, big);
    writeFile(isUpload ? remote : localFile, "older copy");
    chownToUser(remote, m_fx);
    const QString usersStaging = isUpload ? remote + QStringLiteral(".temp") : localFile + QStringLiteral(".part");
    writeFile(usersStaging, "the user's own");
    // The staging file gets the session's user as its owner, so that the upload would be able to
    // remove or overwrite it. That it survives is then the upload's own doing and not a matter of
    // permissions.
    if (isUpload)
        chownToUser(usersStaging, m_fx);

    auto session = connectedSession(m_fx);
    std::stop_source stop;
    Reports reports;
    std::atomic<int> afterStop{0};
    // Runs on the session's thread, so the stop falls exactly between two results. In chunks of
    // 32000 the first report to reach 5000000 bytes is the 157th, at 5024000. Reports that come
    // after the stop are counted instead of asking again.
    reports.m_onReport = [&](const TransferProgress &p) {
        if (stop.stop_requested())
            ++afterStop;
        else if (p.bytesTransferred >= 5 * 1000 * 1000)
            stop.request_stop();
    };
    const auto failure =
        isUpload ? TestTasks::transferFailure(
                       session->upload(QUrl::fromLocalFile(localFile), remote, ExistingTarget::Replace, reports.handler(), stop.get_token()))
                 : TestTasks::transferFailure(
                       session->download(remote, QUrl::fromLocalFile(localFile), reports.handler(), stop.get_token()));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Cancelled);
    // Taken at the next result: nothing more was reported after the stop.
    QCOMPARE(afterStop.load(), 0);
    QVERIFY(reports.all().last().bytesTransferred < size);
    QCOMPARE(readFile(isUpload ? remote : localFile), QByteArray("older copy"));
    QCOMPARE(readFile(usersStaging), QByteArray("the user's own"));
    // The older copy and the user's staging file are all that may be there on the side written to.
    // The other side must hold its one file, as before.
    QCOMPARE(entries(dir), isUpload ? (QStringList{QStringLiteral("big.bin"), QStringLiteral("big.bin.temp")})
                                    : QStringList{QStringLiteral("big.bin")});
    QCOMPARE(entries(local.path()), isUpload ? QStringList{QStringLiteral("big.bin")}
                                             : (QStringList{QStringLiteral("big.bin"), QStringLiteral("big.bin.part")}));

    // The channel is in step again: the next transfer works.
    const QString small = local.filePath(QStringLiteral("small.bin"));
    // Downloads whatever is at the remote name now: the older copy if the upload was cancelled,
    // the big file otherwise. Replies still under way from the cancelled transfer would upset this
    // one.
    EXPECT_DONE(session->download(remote, QUrl::fromLocalFile(small), {}, {}));
    QCOMPARE(readFile(small), isUpload ? QByteArray("older copy") : big);
}

void TestSftpTransfer::scriptedDownload_data()
{
    QTest::addColumn<int>("contentSize");
    QTest::addColumn<qint64>("reportedSize");   // -1: no size
    QTest::addColumn<int>("maxPerRead");
    QTest::addColumn<bool>("fstatRefused");
    QTest::addColumn<int>("expectedSize");
    QTest::addColumn<int>("expectedReads");      // -1: don't count

    // All 35 reads end within the reported size, so the file is complete without asking for its
    // end.
    QTest::newRow("35 chunks out of order") << 1100000 << qint64(1100000) << (1 << 30) << false << 1100000 << 35;
    // A chunk of 32000 takes 4 reads of at most 10000 bytes, and the last chunk of 12000 takes 2.
    // That is 34 * 4 + 2 = 138, the same as 35 * 4 - 2.
    QTest::newRow("short answers") << 1100000 << qint64(1100000) << 10000 << false << 1100000 << 35 * 4 - 2;
    // Large enough to be written by a thread of its own, asked again for the rest of each chunk.
    QTest::newRow("large, short answers") << 5000000 << qint64(5000000) << 10000 << false << 5000000 << -1;
    QTest::newRow("large, shrank after the size was read") << 4500000 << qint64(5000000) << (1 << 30) << false << 4500000 << -1;
    // The chunk cut short by the new end asks once more for its rest and hears of the end.
    QTest::newRow("shrank after the size was read") << 500000 << qint64(1100000) << (1 << 30) << false << 500000 << 36;
    // Only the reported 100000 bytes are asked for, in three chunks of 32000 and one of 4000. What
    // was added to the file since isn't copied.
    QTest::newRow("grew after the size was read") << 200000 << qint64(100000) << (1 << 30) << false << 100000 << 4;
    // Without a size the reads go on until the server says the file has ended: 25 answers, the
    // last of 1696 bytes, and one more read to hear of the end.
    QTest::newRow("no size, short answers") << 100000 << qint64(-1) << 4096 << false << 100000 << 26;
    // The size of 1 isn't sent, since FSTAT is refused, and must have no effect. Reads of 32000,
    // 32000 and 6000 bytes are followed by the one that finds the end.
    QTest::newRow("no attributes") << 70000 << qint64(1) << (1 << 30) << true << 70000 << 4;
    // A reported size of 0 counts as unknown, so one read is made even here, and it finds the end
    // at once.
    QTest::newRow("empty") << 0 << qint64(0) << (1 << 30) << false << 0 << 1;
}

// Drives SftpDownload directly, without a session. The client and then the server are shut down
// before the log is looked at, so nothing is writing to it any more.
void TestSftpTransfer::scriptedDownload()
{
    QFETCH(int, contentSize);
    QFETCH(qint64, reportedSize);
    QFETCH(int, maxPerRead);
    QFETCH(bool, fstatRefused);
    QFETCH(int, expectedSize);
    QFETCH(int, expectedReads);

    Script script;
    script.content = randomBytes(contentSize);
    if (reportedSize >= 0)
        script.reportedSize = uint64_t(reportedSize);
    // Set for every row. Where FSTAT is refused it never reaches the client, which is what the
    // check of the modification time below relies on.
    script.reportedMtime = 1300000000;
    script.maxPerRead = maxPerRead;
    script.fstatRefused = fstatRefused;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();

    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("f.bin"));
    auto capture = LogCapture::install();
    QList<TransferProgress> reports;
    SftpDownload download(client, QStringLiteral("/srv/f.bin"), destination,
                          [&reports](TransferProgress p) { reports.append(p); });
    try {
        download.run({});
    } catch (const TransferError &e) {
        QFAIL(qPrintable(e.description()));
    }
    client.shutdown();
    server.reset();

    // The copy is what the client could know of: cut at the reported size if the file grew, at the
    // real end if it shrank.
    QCOMPARE(readFile(destination), script.content.left(expectedSize));
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("f.bin")});
    QVERIFY2(log.mostWaiting <= 32, qPrintable(QString::number(log.mostWaiting)));
    // From 1024000 bytes on there are enough chunks to fill the window, so exactly 32 must have
    // waited at once. Smaller files can only be held to the upper limit.
    if (expectedSize >= 32 * 32000)
        QCOMPARE(log.mostWaiting, 32);
    if (expectedReads >= 0)
        QCOMPARE(log.reads.size(), expectedReads);
    for (const auto &read : log.reads) {
        QVERIFY(read.second <= 32000);
        // With a known size no read may reach past it. For 1100000 bytes the last chunk therefore
        // asks for 12000 from 1088000, not for 32000.
        if (reportedSize > 0 && !fstatRefused)
            QVERIFY(read.first + read.second <= quint64(reportedSize));
    }
    QCOMPARE(log.ops.count(QStringLiteral("close")), 1);
    // The modification time comes only with attributes.
    QCOMPARE(modifiedSeconds(destination) == 1300000000, !fstatRefused);

    // The total the reports should carry: the reported size, or 0 where it is unknown, which
    // includes a reported 0.
    const qint64 total = (reportedSize > 0 && !fstatRefused) ? reportedSize : 0;
    QVERIFY(!reports.isEmpty());
    // A known size stays the total even when the file turns out shorter, so the row that shrank
    // ends with 500000 of 1100000. Only an unknown one is replaced by the number of bytes copied.
    QCOMPARE(reports.last(), (TransferProgress{QStringLiteral("f.bin"), expectedSize, total != 0 ? total : expectedSize}));
    for (qsizetype i = 0; i + 1 < reports.size(); ++i)
        QCOMPARE(reports[i].totalBytes, total);
    QCOMPARE(capture->lines(), QStringList{QStringLiteral("I transmit Downloaded /srv/f.bin \u2192 %1 (%2 bytes)")
                                               .arg(destination).arg(expectedSize)});
}

void TestSftpTransfer::readRefusedWithAnUnknownCode()
{
    Script script;
    script.content = randomBytes(300000);
    script.reportedSize = 300000;
    // The start of the third chunk. All ten chunks fit into the window, so the refusal comes while
    // others are still to be answered.
    script.failAtOffset = 64000;
    script.failCode = 42;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("f.bin"));
    writeFile(destination, "before");
    // A relative path with a doubled slash, which the error has to repeat exactly as it was given.
    SftpDownload download(client, QStringLiteral("srv//f.bin"), destination, {});
    try {
        download.run({});
        QFAIL("no error");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), Kind::Remote);
        // A code without a name of its own is shown by its number, and the text the server sent
        // with it is kept as the detail.
        QCOMPARE(e.code(), QStringLiteral("SSH_FX_42"));
        QCOMPARE(e.path(), QStringLiteral("srv//f.bin"));
        QCOMPARE(e.detail(), QStringLiteral("refused here"));
    }
    // Every read still owed was waited for, then the handle closed; the client goes on working.
    QCOMPARE(client.outstanding(), 0);
    QVERIFY(client.isUsable());
    client.shutdown();
    server.reset();
    QCOMPARE(log.ops.count(QStringLiteral("close")), 1);
    // The file at the destination is untouched and no staging file is beside it, although some of
    // the chunks did arrive.
    QCOMPARE(readFile(destination), QByteArray("before"));
    QCOMPARE(entries(local.path()), QStringList{QStringLiteral("f.bin")});
}

void TestSftpTransfer::cancelWhileTheServerIsSilent_data()
{
    QTest::addColumn<bool>("answersLate");
    QTest::newRow("answers after the cancel") << true;
    QTest::newRow("never answers") << false;
}

// A cancel is met while replies are owed. The download first waits for them, up to its drain
// limit, because a reply that came later would be taken for an answer to some other request. If
// they don't come in time, the channel has to be given up.
void TestSftpTransfer::cancelWhileTheServerIsSilent()
{
    QFETCH(bool, answersLate);
    Script script;
    script.content = randomBytes(2000000);
    script.reportedSize = 2000000;
    script.silentReads = !answersLate;
    // Every batch is held back, so the cancel comes while the server is silent.
    script.holdMilliseconds = 600;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    // Far beyond the drain's own limit (at most 10 s), however slow a busy machine makes the rest.
    constexpr auto replyTimeout = 120s;
    client.setReplyTimeout(replyTimeout);
    client.init();
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("f.bin"));
    std::stop_source stop;
    // The stop has to come from another thread, since this one is blocked in run(). The thread
    // refers to `stop`, so it is joined before the test ends.
    std::thread canceller([&stop] {
        std::this_thread::sleep_for(150ms);
        stop.request_stop();
    });
    SftpDownload download(client, QStringLiteral("/f.bin"), destination, {});
    download.setDrainTimeout(answersLate ? 10s : 300ms);
    QElapsedTimer timer;
    timer.start();
    try {
        download.run(stop.get_token());
        QFAIL("no error");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), Kind::Cancelled);
    }
    canceller.join();
    // Never up to the reply time-out: the wait ended at the cancel, the drain at its own limit.
    QVERIFY2(timer.elapsed() < std::chrono::milliseconds(replyTimeout).count(),
             qPrintable(QString::number(timer.elapsed())));
    QVERIFY(entries(local.path()).isEmpty());
    if (answersLate) {
        // Drained: the handle was closed and the client can go on.
        QCOMPARE(client.outstanding(), 0);
        QVERIFY(client.isUsable());
    } else {
        // The replies never came: the channel was closed rather than left out of step.
        QVERIFY(!client.isUsable());
    }
    client.shutdown();
    server.reset();
    // One close if the answers came, since there is then a handle to give back. On a channel that
    // was given up no close can have been answered.
    QCOMPARE(log.ops.count(QStringLiteral("close")), answersLate ? 1 : 0);
}

// 1100000 bytes make 35 writes, three more than the window, so the client has to fill it and then
// send on as answers come in. The server answers last-first, so the blocks also reach the file out
// of order.
void TestSftpTransfer::scriptedUploadKeeps32InFlight()
{
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("up.bin"));
    const QByteArray content = randomBytes(1100000);
    writeFile(source, content);
    Script script;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    QList<TransferProgress> reports;
    SftpUpload upload(client, QUrl::fromLocalFile(source), QStringLiteral("/t/up.bin"),
                      [&reports](TransferProgress p) { reports.append(p); });
    try {
        upload.run({});
    } catch (const TransferError &e) {
        QFAIL(qPrintable(e.description()));
    }
    client.shutdown();
    server.reset();
    // The offsets alone have put the blocks in their places, since the server applied them in
    // reverse within a batch.
    QCOMPARE(script.content, content);
    QCOMPARE(log.writes, 35);
    QCOMPARE(log.mostWaiting, 32);
    QCOMPARE(reports.size(), 35);
    QCOMPARE(reports.last(), (TransferProgress{QStringLiteral("up.bin"), 1100000, 1100000}));
    // The staging name looked at and opened; times, attributes and close asked together (and
    // answered last-first); the staging name and the target looked at together; nothing at the
    // target: one plain rename.
    QCOMPARE(log.ops, (QStringList{QStringLiteral("lstat /t/up.bin.temp"), QStringLiteral("open /t/up.bin.temp"),
                                   QStringLiteral("close"), QStringLiteral("fstat"), QStringLiteral("fsetstat"),
                                   QStringLiteral("lstat /t/up.bin"), QStringLiteral("lstat /t/up.bin.temp"),
                                   QStringLiteral("rename /t/up.bin.temp /t/up.bin")}));
}

// The refused block at 96000 is the fourth. All 16 blocks fit into the window, so the later ones
// are already on their way when the refusal comes and are stored all the same.
void TestSftpTransfer::writeRefusedRemovesTheTemporaryFile()
{
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("up.bin"));
    writeFile(source, randomBytes(500000));
    Script script;
    script.failAtOffset = 96000;
    script.failCode = 9;
    // What FSTAT says when the staging file is opened a second time. It agrees with the length the
    // contents have by then, as the last block ends at byte 500000.
    script.reportedSize = 500000;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    SftpUpload upload(client, QUrl::fromLocalFile(source), QStringLiteral("/t/up.bin"), {});
    try {
        upload.run({});
        QFAIL("no error");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), Kind::Remote);
        QCOMPARE(e.code(), QStringLiteral("SSH_FX_9"));
        QCOMPARE(e.path(), QStringLiteral("/t/up.bin"));
    }
    QCOMPARE(client.outstanding(), 0);
    client.shutdown();
    server.reset();
    // The writes after the refused one went on: the file holds a gap there, and is still ours by
    // the blocks before it.
    QCOMPARE(log.ops, (QStringList{QStringLiteral("lstat /t/up.bin.temp"), QStringLiteral("open /t/up.bin.temp"),
                                   QStringLiteral("close"), QStringLiteral("lstat /t/up.bin.temp"),
                                   QStringLiteral("open /t/up.bin.temp"), QStringLiteral("fstat"),
                                   QStringLiteral("close"), QStringLiteral("remove /t/up.bin.temp")}));
}

void TestSftpTransfer::timesSetByNameWhereTheHandleRefuses()
{
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("a.txt"));
    writeFile(source, "abc");
    setModified(source, 1400000000);
    Script script;
    // FSETSTAT is answered as unsupported while SETSTAT by path still works.
    script.fsetstatRefused = true;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    SftpUpload upload(client, QUrl::fromLocalFile(source), QStringLiteral("/t/a.txt"), {});
    try {
        QCOMPARE(upload.run({}), QStringLiteral("/t/a.txt"));
    } catch (const TransferError &e) {
        QFAIL(qPrintable(e.description()));
    }
    client.shutdown();
    server.reset();
    // By its staging name, once that name is shown to still hold the file: never through
    // whatever another client put there meanwhile.
    QCOMPARE(log.ops, (QStringList{QStringLiteral("lstat /t/a.txt.temp"), QStringLiteral("open /t/a.txt.temp"),
                                   QStringLiteral("close"), QStringLiteral("fstat"), QStringLiteral("fsetstat"),
                                   QStringLiteral("lstat /t/a.txt"), QStringLiteral("lstat /t/a.txt.temp"),
                                   QStringLiteral("setstat /t/a.txt.temp"), QStringLiteral("rename /t/a.txt.temp /t/a.txt")}));
}

// Each row lists the operations that follow the closing of the staging file. As in the other logs,
// two LSTATs sent together stand in reverse: the target's comes first though it was asked second.
void TestSftpTransfer::renameOntoTheTarget_data()
{
    QTest::addColumn<bool>("posixRename");
    QTest::addColumn<bool>("targetExists");
    QTest::addColumn<bool>("renameRefused");
    QTest::addColumn<bool>("replace");        // ExistingTarget::Replace, else Keep
    QTest::addColumn<QStringList>("renames"); // what follows the close
    QTest::addColumn<QString>("placed");      // where the file went; empty: the upload fails
    QTest::addColumn<QStringList>("after");   // the server's names afterwards

    const QString temp = QStringLiteral("/t/a.txt.temp");
    const QString target = QStringLiteral("/t/a.txt");
    const QString aside = QStringLiteral("/t/a.txt.old");
    const QString lstatTemp = QStringLiteral("lstat ") + temp;
    const QString lstatTarget = QStringLiteral("lstat ") + target;
    const QString renameIn = QStringLiteral("rename %1 %2").arg(temp, target);
    // The extension replaces the target in one step, so the target isn't looked at or moved first.
    // Only the staging name is checked before it is put in place.
    QTest::newRow("atomic replace where offered")
        << true << true << false << true
        << QStringList{lstatTemp, QStringLiteral("posix-rename@openssh.com %1 %2").arg(temp, target)} << target
        << QStringList{target};
    QTest::newRow("plain rename onto nothing")
        << false << false << false << false << QStringList{lstatTarget, lstatTemp, renameIn} << target
        << QStringList{target};
    // The old file is moved aside, never removed before the new one is in.
    QTest::newRow("moved aside, renamed in, the old one removed")
        << false << true << false << true
        << QStringList{lstatTemp, renameIn, lstatTarget, QStringLiteral("lstat ") + aside,
                       QStringLiteral("rename %1 %2").arg(target, aside), renameIn, QStringLiteral("remove ") + aside}
        << target << QStringList{target};
    // The refusal is followed by a look at the target. With nothing there, moving a file aside
    // can't help, so the upload gives up and checks that the staging file is its own before
    // removing it.
    QTest::newRow("refused with nothing there: nothing is moved, the staging file goes")
        << false << false << true << true
        << QStringList{lstatTemp, renameIn, lstatTarget, lstatTemp, QStringLiteral("open ") + temp,
                       QStringLiteral("fstat"), QStringLiteral("close"), QStringLiteral("remove ") + temp}
        << QString()
        << QStringList{};
    // Not to be replaced: the next free name, counted as downloads count.
    QTest::newRow("kept where not to be replaced")
        << false << true << false << false
        << QStringList{lstatTarget, lstatTemp, QStringLiteral("lstat /t/a 2.txt"),
                       QStringLiteral("rename %1 /t/a 2.txt").arg(temp)}
        << "/t/a 2.txt" << QStringList{QStringLiteral("/t/a 2.txt"), target};
    // The extension isn't used even though it is offered: it would replace a file that turned up
    // under the free name after the look, where the plain rename is refused.
    QTest::newRow("kept where not to be replaced, with posix-rename")
        << true << true << false << false
        << QStringList{lstatTarget, lstatTemp, QStringLiteral("lstat /t/a 2.txt"),
                       QStringLiteral("rename %1 /t/a 2.txt").arg(temp)}
        << "/t/a 2.txt" << QStringList{QStringLiteral("/t/a 2.txt"), target};
}

// Every row sends the same three bytes and differs in how they are put in place. The outcome is
// checked from four sides: the error or the returned path, the log line, the order of operations
// and the names left on the server.
void TestSftpTransfer::renameOntoTheTarget()
{
    QFETCH(bool, posixRename);
    QFETCH(bool, targetExists);
    QFETCH(bool, renameRefused);
    QFETCH(bool, replace);
    QFETCH(QStringList, renames);
    QFETCH(QString, placed);
    QFETCH(QStringList, after);
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("a.txt"));
    writeFile(source, "abc");
    Script script;
    script.reportedSize = 3;
    script.posixRename = posixRename;
    if (targetExists)
        script.existing = QStringList{QStringLiteral("/t/a.txt")};
    script.renameRefused = renameRefused;
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    auto capture = LogCapture::install();
    SftpUpload upload(client, QUrl::fromLocalFile(source), QStringLiteral("/t/a.txt"), {},
                      replace ? ExistingTarget::Replace : ExistingTarget::Keep);
    // The result is kept rather than checked inside the handlers, so that client and server are
    // shut down in either case before the log is read.
    std::optional<TransferError> failure;
    QString went;
    try {
        went = upload.run({});
    } catch (const TransferError &e) {
        failure = e;
    }
    client.shutdown();
    server.reset();
    QCOMPARE(failure.has_value(), placed.isEmpty());
    if (failure) {
        QCOMPARE(failure->code(), QStringLiteral("SSH_FX_FAILURE"));
        QCOMPARE(failure->path(), QStringLiteral("/t/a.txt"));
        // A transfer that failed must not have logged that something was uploaded.
        QVERIFY(capture->lines().isEmpty());
    } else {
        QCOMPARE(went, placed);
        QCOMPARE(capture->lines(), QStringList{QStringLiteral("I transmit Uploaded a.txt \u2192 %1 (3 bytes)").arg(placed)});
    }
    // Holds for the failing row too: the bytes had been sent before the rename was refused, and
    // the script keeps them when the name is removed.
    QCOMPARE(script.content, QByteArray("abc"));
    // Times, attributes and close are asked for together and answered last-first, so the setting
    // of the times is the last of the three in the log. What comes after it is the part the row
    // describes.
    const qsizetype closed = log.ops.indexOf(QStringLiteral("fsetstat"));
    QVERIFY(closed > 0);
    QCOMPARE(log.ops.mid(closed + 1), renames);
    // A set has no order of its own, so the names are sorted before they are compared.
    QStringList names = script.present.values();
    names.sort();
    QCOMPARE(names, after);
}

void TestSftpTransfer::stagingNameOnServersOfTheirOwn_data()
{
    QTest::addColumn<QStringList>("existing");
    QTest::addColumn<QStringList>("takenAtOpen");
    QTest::addColumn<uint>("existsCode");
    QTest::addColumn<bool>("ignoresExclusive");
    QTest::addColumn<int>("openRefused");     // -1: no
    QTest::addColumn<QStringList>("ops");
    QTest::addColumn<QString>("failure");     // the status name the upload fails with; empty: none

    const QString temp = QStringLiteral("/t/a.txt.temp");
    // The number goes behind the whole file name and before the staging ending, unlike the "a
    // 2.txt" of a finished file that steps aside.
    const QString second = QStringLiteral("/t/a.txt-2.temp");
    const QStringList none;
    // The first look finds the name free, the open is refused, and a second look finds the name
    // taken. That second look, not the status of the refusal, is what sends the upload on to the
    // next name.
    const QStringList stagedSecond {"lstat " + temp, "open " + temp, "lstat " + temp, "lstat " + second,
                                    "open " + second, "close", "fstat", "fsetstat", "lstat /t/a.txt",
                                    "lstat " + second, "rename " + second + " /t/a.txt"};
    // Taken between the look and the open: passed over whatever status the refusal has.
    QTest::newRow("taken, said with \"already exists\"")
        << none << QStringList {temp} << uint(SftpProtocol::FileAlreadyExists) << false << -1 << stagedSecond
        << QString();
    QTest::newRow("taken, said with \"permission denied\"")
        << none << QStringList {temp} << uint(SftpProtocol::PermissionDenied) << false << -1 << stagedSecond
        << QString();
    QTest::newRow("taken, said with \"no such file\"")
        << none << QStringList {temp} << uint(SftpProtocol::NoSuchFile) << false << -1 << stagedSecond << QString();
    // A failure for a name that isn't there is the server's answer, not a name to pass over.
    QTest::newRow("refused with nothing there")
        << none << none << uint(SftpProtocol::Failure) << false << int(SftpProtocol::Failure)
        << QStringList {"lstat " + temp, "open " + temp, "lstat " + temp} << "SSH_FX_FAILURE";
    // A name that is there is never opened, for servers that would open it all the same.
    QTest::newRow("taken, on a server that ignores the exclusive flag")
        << QStringList {temp} << none << uint(SftpProtocol::Failure) << true << -1
        << QStringList {"lstat " + temp, "lstat " + second, "open " + second, "close", "fstat", "fsetstat",
                        "lstat /t/a.txt", "lstat " + second, "rename " + second + " /t/a.txt"}
        << QString();
}

// The whole list of operations is compared, not a part of it, so a request too many fails the test
// just like one that isn't made.
void TestSftpTransfer::stagingNameOnServersOfTheirOwn()
{
    QFETCH(QStringList, existing);
    QFETCH(QStringList, takenAtOpen);
    QFETCH(uint, existsCode);
    QFETCH(bool, ignoresExclusive);
    QFETCH(int, openRefused);
    QFETCH(QStringList, ops);
    QFETCH(QString, failure);
    QTemporaryDir local;
    const QString source = local.filePath(QStringLiteral("a.txt"));
    writeFile(source, "abc");
    Script script;
    script.existing = existing;
    script.takenAtOpen = takenAtOpen;
    script.existsCode = existsCode;
    script.ignoresExclusive = ignoresExclusive;
    if (openRefused >= 0)
        script.openRefused = uint32_t(openRefused);
    ServerLog log;
    auto server = scriptedServer(script, log);
    SftpClient client(server->takeTransport());
    client.init();
    SftpUpload upload(client, QUrl::fromLocalFile(source), QStringLiteral("/t/a.txt"), {});
    std::optional<TransferError> error;
    try {
        upload.run({});
    } catch (const TransferError &e) {
        error = e;
    }
    client.shutdown();
    server.reset();
    QCOMPARE(log.ops, ops);
    QCOMPARE(error.has_value(), !failure.isEmpty());
    if (error) {
        QCOMPARE(error->code(), failure);
        // The target is named even where the refused request was for the staging name, which the
        // caller has never heard of.
        QCOMPARE(error->path(), QStringLiteral("/t/a.txt"));
    }
}

void TestSftpTransfer::uploadStagesUnderAFreeName_data()
{
    QTest::addColumn<QStringList>("existing"); // beside the target: "name" a file, "name/" a folder, "name -> x" a link
    QTest::addColumn<QString>("staging");      // the name the upload stages under
    QTest::addColumn<bool>("cancel");

    QTest::newRow("free") << QStringList {} << "r.txt.temp" << false;
    QTest::newRow("the user's own file") << QStringList {"r.txt.temp"} << "r.txt-2.temp" << false;
    QTest::newRow("a folder") << QStringList {"r.txt.temp/"} << "r.txt-2.temp" << false;
    QTest::newRow("a dangling link") << QStringList {"r.txt.temp -> nowhere"} << "r.txt-2.temp" << false;
    QTest::newRow("several") << QStringList {"r.txt.temp", "r.txt-2.temp/"} << "r.txt-3.temp" << false;
    // A cancelled upload removes its own staging file and nothing else.
    QTest::newRow("cancelled") << QStringList {"r.txt.temp", "r.txt-2.temp/"} << "r.txt-3.temp" << true;
}

// Runs against the real sftp-server, so links and folders behave as the file system makes them and
// not as a script would. The notation of the rows is read twice: once to build the entries, once
// to check that they came through unharmed.
void TestSftpTransfer::uploadStagesUnderAFreeName()
{
    QFETCH(QStringList, existing);
    QFETCH(QString, staging);
    QFETCH(bool, cancel);
    QTemporaryDir remote;
    QTemporaryDir local;
    const QDir dir(remote.path());
    for (const QString &entry : existing) {
        if (entry.contains(QLatin1String(" -> "))) {
            // The part before the arrow is the link's name and the part after it the target. The
            // target isn't created, so the link leads nowhere.
            QVERIFY(QFile::link(entry.section(QStringLiteral(" -> "), 1), dir.filePath(entry.section(QStringLiteral(" -> "), 0, 0))));
        } else if (entry.endsWith(u'/')) {
            QVERIFY(dir.mkpath(entry + QStringLiteral("inside")));
        } else {
            writeFile(dir.filePath(entry), "the user's own");
        }
    }
    // Taken before the upload starts. The lists expected later are this one plus the staging name,
    // and this one plus the target.
    const QStringList before = entries(remote.path());
    // More chunks than the window, so that the cancel is seen before the last write.
    const QByteArray content = randomBytes(40 * 32000);
    const QString source = local.filePath(QStringLiteral("r.txt"));
    writeFile(source, content);

    SftpServerChild server(remote.path());
    QVERIFY(server.started());
    SftpClient client(server.takeTransport());
    client.init();
    std::stop_source stop;
    QStringList whileSending;
    SftpUpload upload(client, QUrl::fromLocalFile(source), dir.filePath(QStringLiteral("r.txt")),
                      [&](TransferProgress) {
                          // Looks into the folder at the first report, while the upload is under
                          // way and its staging file is there. Later reports would show the same,
                          // so they are passed over.
                          if (whileSending.isEmpty())
                              whileSending = entries(remote.path());
                          if (cancel)
                              stop.request_stop();
                      });
    std::optional<TransferError> failure;
    try {
        upload.run(stop.get_token());
    } catch (const TransferError &e) {
        failure = e;
    }
    QStringList staged = before;
    staged << staging;
    staged.sort();
    QCOMPARE(whileSending, staged);
    QCOMPARE(failure.has_value(), cancel);
    if (failure)
        QCOMPARE(failure->kind(), Kind::Cancelled);
    QStringList after = before;
    if (!cancel)
        after << QStringLiteral("r.txt");
    after.sort();
    QCOMPARE(entries(remote.path()), after);
    if (!cancel)
        QCOMPARE(readFile(dir.filePath(QStringLiteral("r.txt"))), content);
    for (const QString &entry : existing) {
        // Brings the entry back to its bare name: "r.txt.temp -> nowhere" and "r.txt.temp/" both
        // become "r.txt.temp".
        const QString name = entry.section(QStringLiteral(" -> "), 0, 0).remove(u'/');
        const QFileInfo info(dir.filePath(name));
        if (entry.contains(QLatin1String(" -> ")))
            QVERIFY(info.isSymLink());
        else if (entry.endsWith(u'/'))
            QVERIFY(QFileInfo(dir.filePath(name + QStringLiteral("/inside"))).isDir());
        else
            QCOMPARE(readFile(info.filePath()), QByteArray("the user's own"));
    }
}

// The name and its tail together may take 255 bytes, counted as they go to the server and not as
// characters. Only the name is shortened; the tail is kept whole, since it is what sets the
// staging file apart.
void TestSftpTransfer::namesMadeUpFitTheServersLimit_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("tail");
    QTest::addColumn<QString>("fitted");

    const QString a250(250, u'a');
    QTest::newRow("short") << "r.txt" << ".temp" << "r.txt.temp";
    QTest::newRow("255 bytes in all") << a250 << ".temp" << a250 + QStringLiteral(".temp");
    QTest::newRow("one byte over") << a250 + u'a' << ".temp" << a250 + QStringLiteral(".temp");
    // The tail takes 10 bytes here, which leaves 245 for the name.
    QTest::newRow("a number") << a250 << "-1000.temp" << QString(245, u'a') + QStringLiteral("-1000.temp");
    // Never inside a character: a two-byte letter, a pair of UTF-16 halves, a byte that isn't UTF-8.
    const QString e = QString(QChar(0xE9));
    // The name has 1 + 125 * 2 = 251 bytes and may have 250. Taking one byte would split the last
    // letter, so the whole letter goes and 249 are left.
    QTest::newRow("two-byte letters") << u'x' + e.repeated(125) << ".temp" << u'x' + e.repeated(124) + QStringLiteral(".temp");
    const QString smile = QString::fromUcs4(U"\U0001F600");
    // 63 * 4 = 252 bytes are too many, and 250 would end inside the last letter. 62 letters make
    // 248.
    QTest::newRow("four-byte letters") << smile.repeated(63) << ".temp" << smile.repeated(62) + QStringLiteral(".temp");
    // Cutting only the second half would leave a half that goes out as a three-byte U+FFFD, which fits.
    QTest::newRow("a four-byte letter where the cut leaves three bytes")
        << QString(247, u'a') + smile << ".temp" << QString(247, u'a') + QStringLiteral(".temp");
    // Each of these bytes is one unit of the string and turns back into one byte, so here exactly
    // one unit has to go.
    const QString raw = RemoteName::fromBytes(QByteArray(251, '\xff'));
    QTest::newRow("bytes that aren't UTF-8") << raw << ".temp" << raw.left(250) + QStringLiteral(".temp");
}

void TestSftpTransfer::namesMadeUpFitTheServersLimit()
{
    QFETCH(QString, name);
    QFETCH(QString, tail);
    QFETCH(QString, fitted);
    const QString made = SftpUpload::fitted(name, tail);
    QCOMPARE(made, fitted);
    // The limit is checked on the encoded bytes. The string's own length would let the two-byte
    // letters through at nearly twice the size.
    QVERIFY(RemoteName::toBytes(made).size() <= SftpUpload::maxNameBytes);
}

// The file has 40 chunks, with one report after each, so report 39 leaves one chunk to come and
// report 40 leaves none.
void TestSftpTransfer::cancelRacingTheFinish_data()
{
    QTest::addColumn<int>("cancelAtChunk"); // the progress report (from 1) at which the cancel comes
    QTest::addColumn<bool>("finishes");

    // Before the last chunk is in, the cancel wins: nothing is left of the copy.
    QTest::newRow("before the last chunk") << 39 << false;
    // Once it is in, the copy is complete and goes into place all the same.
    QTest::newRow("at the last chunk") << 40 << true;
}

// Two things happen during the download: a file appears at the destination, which was free at the
// start, and the cancel comes. The user's file must survive whichever way the race ends.
void TestSftpTransfer::cancelRacingTheFinish()
{
    QFETCH(int, cancelAtChunk);
    QFETCH(bool, finishes);
    QTemporaryDir remote;
    QTemporaryDir local;
    const QByteArray content = randomBytes(40 * 32000);
    writeFile(remote.filePath(QStringLiteral("f.bin")), content);
    const QString destination = local.filePath(QStringLiteral("f.bin"));
    SftpServerChild server(remote.path());
    QVERIFY(server.started());
    SftpClient client(server.takeTransport());
    client.init();
    // The user saves a file of that name while the copy comes, and cancels.
    std::stop_source stop;
    int reports = 0;
    SftpDownload download(client, remote.filePath(QStringLiteral("f.bin")), destination, [&](TransferProgress) {
        // Written at the first report, so after the download has begun. The final name can
        // therefore only be chosen at the end; one picked at the start would now overwrite this
        // file.
        if (++reports == 1)
            writeFile(destination, "the user's own");
        if (reports == cancelAtChunk)
            stop.request_stop();
    });
    std::optional<TransferError> failure;
    QString placed;
    try {
        placed = download.run(stop.get_token());
    } catch (const TransferError &e) {
        failure = e;
    }
    QCOMPARE(readFile(destination), QByteArray("the user's own"));
    if (finishes) {
        QVERIFY2(!failure, failure ? qPrintable(failure->description()) : "");
        // The finished copy steps aside to the next free name, and run() returns the name it
        // really has.
        QCOMPARE(placed, local.filePath(QStringLiteral("f 2.bin")));
        QCOMPARE(readFile(placed), content);
        QCOMPARE(entries(local.path()), (QStringList{QStringLiteral("f 2.bin"), QStringLiteral("f.bin")}));
    } else {
        QVERIFY(failure);
        QCOMPARE(failure->kind(), Kind::Cancelled);
        QCOMPARE(entries(local.path()), QStringList{QStringLiteral("f.bin")});
    }
}

// A remote file that is a prefix of the local one counts as a leftover of its upload, down to an
// empty one. One that is longer or differs in a block that is read doesn't.
void TestSftpTransfer::readBackKnowsAFileByItsContent_data()
{
    QTest::addColumn<int>("localSize");
    QTest::addColumn<QString>("remote"); // what the server's name holds
    QTest::addColumn<bool>("holds");

    QTest::newRow("the same file") << 3000000 << "same" << true;
    QTest::newRow("its start, as a cut-off upload leaves it") << 3000000 << "start" << true;
    QTest::newRow("nothing, as an upload cut off at its open leaves it") << 3000000 << "empty" << true;
    QTest::newRow("other bytes of the same size") << 3000000 << "other" << false;
    // Only blocks read between the first and the last can tell.
    QTest::newRow("the same first and last blocks, other bytes between") << 3000000 << "middle" << false;
    // The local file is a true prefix of this one, yet an upload of it could never have written
    // the extra byte.
    QTest::newRow("a byte more") << 3000000 << "longer" << false;
    QTest::newRow("a small file, its last byte another") << 10000 << "last byte" << false;
    // The bytes behind the link are the same, so only the link itself can make the answer no. An
    // upload makes a regular file, never a link.
    QTest::newRow("a link to the same file") << 3000000 << "link" << false;
}

// What a retry decides a leftover by: blocks read back from the server against the local file.
void TestSftpTransfer::readBackKnowsAFileByItsContent()
{
    QFETCH(int, localSize);
    QFETCH(QString, remote);
    QFETCH(bool, holds);
    QTemporaryDir remoteDir;
    QTemporaryDir localDir;
    const QByteArray ours = randomBytes(localSize);
    const QString source = localDir.filePath(QStringLiteral("f.bin"));
    writeFile(source, ours);
    QByteArray theirs = ours;
    if (remote == QLatin1String("start"))
        theirs = ours.left(1000000);
    else if (remote == QLatin1String("empty"))
        theirs.clear();
    else if (remote == QLatin1String("other"))
        theirs = randomBytes(localSize + 1).left(localSize);
    else if (remote == QLatin1String("middle"))
        theirs = ours.left(4096) + randomBytes(localSize - 8192 + 1).left(localSize - 8192) + ours.right(4096);
    else if (remote == QLatin1String("longer"))
        theirs += 'x';
    else if (remote == QLatin1String("last byte"))
        theirs[localSize - 1] = char(~theirs[localSize - 1]);
    const QString path = remoteDir.filePath(QStringLiteral("f.bin.temp"));
    if (remote == QLatin1String("link")) {
        writeFile(remoteDir.filePath(QStringLiteral("elsewhere")), ours);
        // The target is given relative to the link's folder, so the link does lead to a full copy
        // of the local file.
        QVERIFY(QFile::link(QStringLiteral("elsewhere"), path));
    } else {
        writeFile(path, theirs);
    }
    SftpServerChild server(remoteDir.path());
    QVERIFY(server.started());
    SftpClient client(server.takeTransport());
    client.init();
    const int fd = ::open(QFile::encodeName(source).constData(), O_RDONLY | O_CLOEXEC);
    QVERIFY(fd >= 0);
    // The name is looked at without following a link, so the attributes passed on describe the
    // link and not the file behind it.
    const SftpAttributes named = client.lstat(path);
    const bool result = SftpReadBack::holdsLocal(client, path, named, fd, {});
    ::close(fd);
    // Compared after the descriptor is closed, since a failed comparison returns from the test at
    // once and would leave it open.
    QCOMPARE(result, holds);
}

// Before an old file is moved aside and later touched again, it has to be recognized under its new
// name. A file is known by blocks of its contents, a link by where it leads.
void TestSftpTransfer::sampleKnowsTheOldFileAgain_data()
{
    QTest::addColumn<bool>("link");   // the old file is a link
    QTest::addColumn<QString>("then"); // what its new name holds when it is looked at again
    QTest::addColumn<bool>("matches");

    QTest::newRow("the file, moved") << false << "moved" << true;
    QTest::newRow("another file of the same size") << false << "other" << false;
    QTest::newRow("the same first and last blocks, other bytes between") << false << "middle" << false;
    QTest::newRow("a link, moved") << true << "moved" << true;
    QTest::newRow("a link leading elsewhere") << true << "other" << false;
}

void TestSftpTransfer::sampleKnowsTheOldFileAgain()
{
    QFETCH(bool, link);
    QFETCH(QString, then);
    QFETCH(bool, matches);
    QTemporaryDir remoteDir;
    const QByteArray old = randomBytes(3000000);
    const QString path = remoteDir.filePath(QStringLiteral("f.bin"));
    const QString aside = remoteDir.filePath(QStringLiteral("f.bin.old"));
    if (link)
        QVERIFY(QFile::link(QStringLiteral("somewhere"), path));
    else
        writeFile(path, old);
    SftpServerChild server(remoteDir.path());
    QVERIFY(server.started());
    SftpClient client(server.takeTransport());
    client.init();
    // Taken under the old name while the file is still there. It must keep what it needs, because
    // the rename below takes that name away.
    const std::optional<SftpReadBack::Sample> sample = SftpReadBack::take(client, path, client.lstat(path), {});
    QVERIFY(sample);

    QVERIFY(QFile::rename(path, aside));
    // For the other rows the moved file is replaced by something else of the same kind, as another
    // client might do between the move and the second look.
    if (then != QLatin1String("moved")) {
        QVERIFY(QFile::remove(aside));
        if (link)
            QVERIFY(QFile::link(QStringLiteral("elsewhere"), aside));
        else if (then == QLatin1String("other"))
            writeFile(aside, randomBytes(3000001).left(3000000));
        else
            writeFile(aside, old.left(4096) + randomBytes(3000000 - 8192 + 1).left(3000000 - 8192) + old.right(4096));
    }
    // The new name is looked at afresh, so the comparison starts from what is there now and not
    // from attributes read before the move.
    QCOMPARE(SftpReadBack::matches(client, aside, client.lstat(aside), *sample, {}), matches);
}

// The tests need Qt's core application but no display, so this main function starts without the
// GUI.
QTEST_GUILESS_MAIN(TestSftpTransfer)
#include "tst_sftptransfer.moc"
