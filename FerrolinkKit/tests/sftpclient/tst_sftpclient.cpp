/*
 * Tests the SFTP client, and the listing, download and session built on it, over a socketpair.
 * Some tests talk to the installed sftp-server running in a temporary folder, the others to a
 * script on a second thread that answers with bytes the test chooses. A script has to read a
 * request before it can answer, because the reply must carry that request's id. The server is
 * declared before the client, so the client goes first at the end of a test; scripts that wait for
 * the client to close can then finish and be joined. The recurring question is which errors leave
 * the client usable and which ones end it.
 */
#include "SftpTestPeers.h"

#include "../sftpconnect/LogCapture.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpDirectoryOperations.h"
#include "FerrolinkKit/Backends/Sftp/SftpDownload.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "TestSupport/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <malloc.h>
#include <sys/stat.h>
#if defined(__SANITIZE_ADDRESS__)
// From the AddressSanitizer runtime (its header is not always installed).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

#include <atomic>
#include <functional>
#include <map>
#include <set>

using namespace std::chrono_literals;
using Kind = SftpTransportError::Kind;

// Lets the type travel in a QVariant, which addColumn and QFETCH need for the kind column.
Q_DECLARE_METATYPE(SftpTransportError::Kind)

namespace {

// Random content makes a chunk written or read at the wrong offset show up in a comparison, which
// a repeated byte would hide. It differs from run to run.
QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *gen = QRandomGenerator::global();
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(gen->generate() & 0xff);
    return bytes;
}

// SFTP sends its integers with the highest byte first: 257 becomes 00 00 01 01.
QByteArray be32(uint32_t v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian(v, b.data());
    return b;
}

// A whole packet from a type byte and a body.
QByteArray packet(uint8_t type, const QByteArray &body)
{
    // The length counts the type byte but not its own four bytes, so a body of 8 bytes goes out
    // with length 9.
    return be32(uint32_t(body.size() + 1)) + char(type) + body;
}

// Returns Kind(-1), which the tests don't expect anywhere, when fn throws nothing. Other
// exceptions, such as a status error, pass through and fail the test.
template <typename F>
Kind transportKind(F &&fn)
{
    try {
        fn();
    } catch (const SftpTransportError &e) {
        return e.kind();
    }
    return Kind(-1);
}


// A folder whose listing never ends: every READDIR gets another batch of names. It gives up
// with an end of file after giveUpAfter batches, so a client without a bound still returns.
// With stopAfter set, it triggers `stop` at the READDIR that comes after that many batches:
// answering it, or (silentAtStop) leaving it unanswered until the client speaks again.
// Bytes the program has allocated and not freed.
qint64 heapInUse()
{
#if defined(__SANITIZE_ADDRESS__)
    // AddressSanitizer puts its own allocator in place of malloc, so the number has to come from
    // its runtime.
    return qint64(__sanitizer_get_current_allocated_bytes());
#else
    // uordblks counts the bytes in use on the heap and hblkhd those in blocks that malloc mapped
    // on their own. Large buffers may land in the second, so both are added.
    const struct mallinfo2 info = ::mallinfo2();
    return qint64(info.uordblks + info.hblkhd);
#endif
}

// The settings are plain fields, so they must be set before the server starts its thread. The
// atomics are written by the script while the test may be reading them.
struct EndlessFolder {
    int perBatch = 100;
    int namePadding = 0;
    std::function<void()> onReaddir; // on the server's thread, while the client waits
    // With 100 names a batch this is ten million names.
    int giveUpAfter = 100000;
    // No batch count equals -1, so the default means no stop.
    int stopAfter = -1;
    bool silentAtStop = false;
    std::stop_source *stop = nullptr;

    std::atomic<int> batchesSent{0};
    // A READDIR that sets off the stop isn't counted, because it is checked before the stop is
    // requested.
    std::atomic<int> readdirsAfterStop{0};
    // Set only when CLOSE carries exactly the handle that OPENDIR gave out.
    std::atomic<bool> handleClosed{false};
    // Counts whatever is not OPENDIR, READDIR or CLOSE, so a test can tell that its own request
    // was the only extra one.
    std::atomic<int> otherRequests{0};
};

const QByteArray endlessHandle = "endless-dir";

// The script keeps a reference to folder, so folder has to be declared before the server and
// outlive its thread.
FakeSftpServer::Script endlessFolder(EndlessFolder &folder)
{
    return [&folder](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        // The id of a READDIR left unanswered in silent mode.
        std::optional<uint32_t> held;
        int next = 0;
        // Ends when the client closes its side.
        while (s.readPacket(p)) {
            if (held) { // a late answer, once the client speaks again
                // Goes out ahead of the answer to the new request, so the client must recognise
                // and drop a reply it no longer waits for.
                s.sendRaw(nameBatch(*held, next, folder.perBatch));
                held.reset();
            }
            switch (p.type) {
            case SftpProtocol::Opendir: {
                SftpPacketWriter w(SftpProtocol::Handle);
                w.u32(p.id).string(endlessHandle);
                s.sendRaw(w.finish());
                break;
            }
            case SftpProtocol::Readdir: {
                if (folder.stop && folder.stop->stop_requested())
                    ++folder.readdirsAfterStop;
                if (folder.batchesSent >= folder.giveUpAfter) {
                    s.status(p.id, SftpProtocol::Eof, "", "");
                    break;
                }
                // With stopAfter 50 this is the 51st READDIR. The last condition keeps it to one
                // time: in silent mode no batch is sent, so the count would still match at a later
                // READDIR.
                const bool stopNow = folder.stop && folder.batchesSent == folder.stopAfter
                    && !folder.stop->stop_requested();
                if (stopNow && folder.silentAtStop) {
                    held = p.id;
                    folder.stop->request_stop();
                    break;
                }
                // Called before the reply is built, so its buffers aren't part of what a heap
                // measurement sees.
                if (folder.onReaddir)
                    folder.onReaddir();
                s.sendRaw(nameBatch(p.id, next, folder.perBatch, folder.namePadding));
                next += folder.perBatch;
                ++folder.batchesSent;
                // Requested after the send, so a batch is already on its way when the client
                // notices the cancel.
                if (stopNow)
                    folder.stop->request_stop();
                break;
            }
            case SftpProtocol::Close:
                // On the wire the handle is a string with its length in front: 11 and then the
                // bytes of endless-dir.
                folder.handleClosed = p.body == be32(uint32_t(endlessHandle.size())) + endlessHandle;
                s.status(p.id, SftpProtocol::Ok, "", "");
                break;
            default:
                ++folder.otherRequests;
                s.status(p.id, SftpProtocol::Ok, "", "");
                break;
            }
        }
    };
}

} // namespace

class TestSftpClient : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    // against the real sftp-server
    void handshakeReportsExtensions();
    void fileOperationsRoundTrip();
    void pipelinedReadOutOfOrderMatchesFile();
    void pipelinedWriteOf32Chunks();
    void statusRepliesAreKeptExactly();
    void emptyAttributesAndUnsignedSize();
    void serverProcessDyingIsClosed();

    // against the scripted server
    void statusCodesBeyondTheStandardOnes();
    void statusWithoutMessageOrLanguage();
    void repliesMatchedByIdInAnyOrder();
    void malformedReplies_data();
    void malformedReplies();
    void cancelWakesAWaitAndKeepsTheStream();
    void silentServerTimesOutAndClientIsAbandoned();
    void truncatedPacketThenCloseIsClosed();
    void abandonedRepliesAreDrained();
    void shortReadIsReturnedAsIs();
    void posixRenameOnlyWhenOffered();
    void malformedNamesHandlesAndData_data();
    void malformedNamesHandlesAndData();
    void downloadRefusesDataLongerThanAsked();
    void endlessListingStopsAtItsBound_data();
    void endlessListingStopsAtItsBound();
    void listingHoldsNoMoreThanItsBound_data();
    void listingHoldsNoMoreThanItsBound();
    void cancelledListingLetsGoOfItsHandle_data();
    void cancelledListingLetsGoOfItsHandle();
    void sessionListingStoppedByItsCaller_data();
    void sessionListingStoppedByItsCaller();

private:
    // The tests with the real server share this as their start folder, so they use names of their
    // own: round, big.bin and up.bin.
    QTemporaryDir m_root;
};

void TestSftpClient::initTestCase()
{
    // Checked once before the first test, so it applies to the scripted tests as well.
    if (!QFileInfo(QString::fromLatin1(sftpServerPath())).isExecutable())
        TestSupport::skipAll(QStringLiteral("no %1 (openssh-sftp-server)").arg(QString::fromLatin1(sftpServerPath())));
    QVERIFY(m_root.isValid());
}

void TestSftpClient::handshakeReportsExtensions()
{
    SftpServerChild server(m_root.path());
    QVERIFY(server.started());
    SftpClient client(server.takeTransport());
    client.init();
    QCOMPARE(client.serverVersion(), 3u);
    QVERIFY(client.hasExtension("posix-rename@openssh.com"));
    QVERIFY(client.supportsPosixRename());
    // The server was started in m_root, so "." resolves to it. The canonical path is compared
    // because the temporary folder may itself be reached through a link.
    QCOMPARE(client.realpath(QStringLiteral(".")), QFileInfo(m_root.path()).canonicalFilePath());
}

void TestSftpClient::fileOperationsRoundTrip()
{
    SftpServerChild server(m_root.path());
    SftpClient client(server.takeTransport());
    client.init();
    const QString base = m_root.path() + QStringLiteral("/round");
    client.mkdir(base);
    QVERIFY(QFileInfo(base).isDir());

    const QByteArray content = randomBytes(100000);
    const QByteArray handle = client.open(base + QStringLiteral("/a.bin"),
                                          SftpProtocol::OpenWrite | SftpProtocol::OpenCreate | SftpProtocol::OpenTruncate);
    // Two writes, 60000 bytes at offset 0 and the remaining 40000 at offset 60000, so the second
    // one shows that the offset is honoured.
    client.write(handle, 0, content.left(60000));
    client.write(handle, 60000, content.mid(60000));
    // Asked through the open handle, before the file is closed.
    QCOMPARE(client.fstat(handle).size, std::optional<uint64_t>(100000));
    client.close(handle);

    // Only the times are set. The size that stat() reports below must still be 100000: fields left
    // out of a setstat aren't changed.
    SftpAttributes times;
    times.accessTime = 1000000000;
    times.modificationTime = 1234567890;
    client.setstat(base + QStringLiteral("/a.bin"), times);
    const SftpAttributes st = client.stat(base + QStringLiteral("/a.bin"));
    QCOMPARE(st.size, std::optional<uint64_t>(100000));
    QCOMPARE(st.modificationTime, std::optional<uint32_t>(1234567890));
    // The top four bits of the mode give the file type: 0x8000 is a regular file, 0xA000 a
    // symbolic link.
    QVERIFY(st.permissions && (*st.permissions & 0xF000) == 0x8000);

    QVERIFY(QFile::link(base + QStringLiteral("/a.bin"), base + QStringLiteral("/link")));
    // lstat() describes the link itself and stat() the file it points to, so the same path gives
    // two types.
    QCOMPARE(*client.lstat(base + QStringLiteral("/link")).permissions & 0xF000, 0xA000u);
    QCOMPARE(*client.stat(base + QStringLiteral("/link")).permissions & 0xF000, 0x8000u);

    // The link still points to a.bin and dangles from here on; the listing below must show it all
    // the same.
    client.rename(base + QStringLiteral("/a.bin"), base + QStringLiteral("/b.bin"));
    client.posixRename(base + QStringLiteral("/b.bin"), base + QStringLiteral("/c.bin"));
    QFile copy(base + QStringLiteral("/c.bin"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);

    // Collected in a set because the server gives names in no particular order. The client passes
    // on "." and ".." as well, so callers have to skip them.
    std::set<QString> names;
    for (const auto &batch : client.listDirectory(base))
        for (const auto &entry : batch)
            names.insert(entry.name);
    QCOMPARE(names, (std::set<QString>{QStringLiteral("."), QStringLiteral(".."), QStringLiteral("c.bin"),
                                       QStringLiteral("link")}));

    // rmdir() works only on an empty folder, so the link and the file go first.
    client.remove(base + QStringLiteral("/link"));
    client.remove(base + QStringLiteral("/c.bin"));
    client.rmdir(base);
    QVERIFY(!QFileInfo::exists(base));
}

void TestSftpClient::pipelinedReadOutOfOrderMatchesFile()
{
    // 1,100,000 bytes: 34 chunks of 32,000 and one of 12,000, at most 32 in flight.
    const QByteArray content = randomBytes(1100000);
    const QString path = m_root.path() + QStringLiteral("/big.bin");
    {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(content);
    }
    SftpServerChild server(m_root.path());
    SftpClient client(server.takeTransport());
    client.init();
    const QByteArray handle = client.open(path, SftpProtocol::OpenRead);
    const uint64_t total = *client.fstat(handle).size;

    QByteArray out(qsizetype(total), '\0');
    // Maps a request id to its offset and length. Replies may come in any order, so the id is the
    // only way to know where the data belongs.
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> inFlight;
    uint64_t next = 0;
    int maxInFlight = 0;
    int requests = 0;
    // The inner loop fills the window up to 32 requests and then one reply is taken, so a new
    // request goes out for each reply until all are sent. The outer loop goes on until the last
    // reply is in.
    while (next < total || !inFlight.empty()) {
        while (next < total && inFlight.size() < 32) {
            // The last chunk is what remains: 1,100,000 less 34 times 32,000 is 12,000.
            const uint32_t length = uint32_t(std::min<uint64_t>(32000, total - next));
            inFlight[client.sendRead(handle, next, length)] = {next, length};
            next += length;
            ++requests;
        }
        // Measured right after the window is filled, when the number of open requests is at its
        // highest.
        maxInFlight = std::max(maxInFlight, client.outstanding());
        const SftpReply reply = client.nextReply();
        const auto it = inFlight.find(reply.id);
        QVERIFY(it != inFlight.end());
        reply.expect(SftpProtocol::Data);
        // A shorter reply would leave a gap of zeros in out, as this loop doesn't ask again for
        // the rest.
        QCOMPARE(reply.data.size(), qsizetype(it->second.second));
        memcpy(out.data() + it->second.first, reply.data.constData(), size_t(reply.data.size()));
        inFlight.erase(it);
    }
    QCOMPARE(requests, 35);
    QCOMPARE(maxInFlight, 32);
    QCOMPARE(out, content);
    // Past the end: EOF, as an empty read.
    QVERIFY(client.read(handle, total, 32000).isEmpty());
    client.close(handle);
}

void TestSftpClient::pipelinedWriteOf32Chunks()
{
    SftpServerChild server(m_root.path());
    SftpClient client(server.takeTransport());
    client.init();
    const QByteArray content = randomBytes(32 * 32000);
    const QString path = m_root.path() + QStringLiteral("/up.bin");
    const QByteArray handle = client.open(path, SftpProtocol::OpenWrite | SftpProtocol::OpenCreate | SftpProtocol::OpenTruncate);
    std::set<uint32_t> ids;
    // All 32 writes, 1,024,000 bytes together, are sent before a single reply is taken.
    for (int i = 0; i < 32; ++i)
        ids.insert(client.sendWrite(handle, uint64_t(i) * 32000, content.mid(i * 32000, 32000)));
    QCOMPARE(client.outstanding(), 32);
    while (!ids.empty()) {
        const SftpReply reply = client.nextReply();
        QVERIFY(reply.isOk());
        // Erasing exactly one id shows that the reply belongs to one of the writes and that none
        // is answered twice.
        QVERIFY(ids.erase(reply.id) == 1);
    }
    client.close(handle);
    QFile f(path);
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(QCryptographicHash::hash(f.readAll(), QCryptographicHash::Sha256),
             QCryptographicHash::hash(content, QCryptographicHash::Sha256));
}

void TestSftpClient::statusRepliesAreKeptExactly()
{
    SftpServerChild server(m_root.path());
    SftpClient client(server.takeTransport());
    client.init();
    try {
        client.open(m_root.path() + QStringLiteral("/missing"), SftpProtocol::OpenRead);
        QFAIL("open of a missing file succeeded");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.code(), 2u);
        QCOMPARE(e.codeName(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
        QCOMPARE(e.message(), QStringLiteral("No such file"));
        QCOMPARE(e.languageTag(), QString());
    }
    // Version 3 of the protocol has no code for a name that already exists, so the server answers
    // with the general failure.
    try {
        client.mkdir(m_root.path());
        QFAIL("mkdir of an existing directory succeeded");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.codeName(), QStringLiteral("SSH_FX_FAILURE"));
    }
    try {
        client.listDirectory(m_root.path() + QStringLiteral("/nope"));
        QFAIL("listing a missing directory succeeded");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.code(), 2u);
    }
    // A status error leaves the client usable.
    QVERIFY(client.isUsable());
    QVERIFY(!client.realpath(QStringLiteral("/")).isEmpty());
}

void TestSftpClient::emptyAttributesAndUnsignedSize()
{
    // OPEN and MKDIR go out with flags 0 and nothing else; sizes at the top of the unsigned
    // range come back unchanged.
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p); // OPEN: path, pflags, attrs
        // The path with its length in front, the flags for reading, and the attribute flags 0 with
        // nothing after them.
        QByteArray expectOpen = be32(3) + "a/b" + be32(1) + be32(0);
        // The script can't fail the test itself, so it answers a wrong body with an error code
        // that the client side then trips over.
        s.status(p.id, p.body == expectOpen ? 0 : 4, "", "");
        s.readPacket(p); // MKDIR: path, attrs
        s.status(p.id, p.body == be32(1) + "d" + be32(0) ? 0 : 4, "", "");
        s.readPacket(p); // STAT
        SftpPacketWriter w(105);
        SftpAttributes big;
        // Read as a signed number this would be -1, so it shows whether the size stays unsigned
        // all the way.
        big.size = ~uint64_t(0);
        w.u32(p.id).attributes(big);
        s.sendRaw(w.finish());
        s.readPacket(p); // STAT: no attributes at all
        SftpPacketWriter none(105);
        // Attribute flags 0: the reply is valid and says nothing, which must come out as
        // attributes with no field set.
        none.u32(p.id).u32(0);
        s.sendRaw(none.finish());
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    // Sent and awaited by hand, because the script answers with a status and open() is there to
    // return a handle.
    const SftpReply open = client.waitFor(client.sendOpen(QStringLiteral("a/b"), SftpProtocol::OpenRead));
    QVERIFY(open.isOk());
    client.mkdir(QStringLiteral("d"));
    QCOMPARE(client.stat(QStringLiteral("x")).size, std::optional<uint64_t>(18446744073709551615ull));
    const SftpAttributes none = client.stat(QStringLiteral("y"));
    QCOMPARE(none, SftpAttributes());
}

void TestSftpClient::serverProcessDyingIsClosed()
{
    SftpServerChild server(m_root.path());
    SftpClient client(server.takeTransport());
    client.init();
    ::kill(server.pid(), SIGKILL);
    // The process may die before the request is written or while the client waits for the answer.
    // A failed send and an end of the stream both have to come out as Closed.
    QCOMPARE(transportKind([&] { client.realpath(QStringLiteral(".")); }), Kind::Closed);
    // Later calls fail at once with the same kind.
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("/")); }), Kind::Closed);
}

void TestSftpClient::statusCodesBeyondTheStandardOnes()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        // 42 has no standard name, so the number becomes part of the name. The two escaped bytes
        // are an é in UTF-8, which has to be decoded and not taken byte by byte.
        s.status(p.id, 42, "odd \xc3\xa9tat", "fr");
        s.readPacket(p);
        s.status(p.id, 8, "", "en");
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    try {
        client.remove(QStringLiteral("x"));
        QFAIL("no error");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.codeName(), QStringLiteral("SSH_FX_42"));
        QCOMPARE(e.message(), QStringLiteral("odd état"));
        QCOMPARE(e.languageTag(), QStringLiteral("fr"));
    }
    try {
        client.rmdir(QStringLiteral("x"));
        QFAIL("no error");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.codeName(), QStringLiteral("SSH_FX_OP_UNSUPPORTED"));
    }
}

void TestSftpClient::statusWithoutMessageOrLanguage()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        // Built by hand because status() writes a message and a language in any case. This body
        // ends after the id and the code, and the client must read the missing strings as empty.
        s.sendRaw(packet(101, be32(p.id) + be32(3)));
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    try {
        client.remove(QStringLiteral("x"));
        QFAIL("no error");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.code(), 3u);
        QVERIFY(e.message().isEmpty());
    }
}

void TestSftpClient::repliesMatchedByIdInAnyOrder()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        QList<uint32_t> ids;
        FakeSftpServer::Packet p;
        // The requests are all read before the first answer goes out, so the three are open at the
        // same time.
        for (int i = 0; i < 3; ++i) {
            s.readPacket(p);
            ids << p.id;
        }
        // Answer last first, each with a code telling which one it was.
        for (int i = 2; i >= 0; --i)
            s.status(ids[i], uint32_t(100 + i), "", "");
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    const uint32_t a = client.sendRemove(QStringLiteral("a"));
    const uint32_t b = client.sendRemove(QStringLiteral("b"));
    const uint32_t c = client.sendRemove(QStringLiteral("c"));
    // The script answers 100 to the first request and 102 to the last, so the code tells whose
    // reply this is.
    QCOMPARE(client.waitFor(a).statusCode, 100u); // c and b arrive first and are kept
    // Only requests without an answer count. The replies for b and c have been read and merely
    // wait to be collected.
    QCOMPARE(client.outstanding(), 0);
    QCOMPARE(client.waitFor(c).statusCode, 102u);
    QCOMPARE(client.waitFor(b).statusCode, 101u);
}

void TestSftpClient::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("reply"); // %ID% stands for the request id
    QTest::addColumn<Kind>("kind");
    const QByteArray id = "%ID%";
    // The length alone must be refused. A client that waited for that many bytes would see the
    // connection close and report Closed instead.
    QTest::newRow("length far beyond the limit") << (be32(0x7fffffff) + char(105) + id) << Kind::Malformed;
    // Nothing follows the length, so this too passes only if the check comes before the body is
    // read.
    QTest::newRow("length just beyond the limit") << be32(SftpProtocol::maxPacketLength + 1) << Kind::Malformed;
    // A packet has at least its type byte.
    QTest::newRow("zero length") << be32(0) << Kind::Malformed;
    QTest::newRow("unknown type") << packet(77, id) << Kind::Malformed;
    QTest::newRow("version out of turn") << packet(2, be32(3)) << Kind::Malformed;
    // The flags announce a size, but the packet ends before its eight bytes are complete.
    QTest::newRow("attrs cut short") << packet(105, id + be32(1) + "\0\0") << Kind::Malformed;
    // The length is close to the top of 32 bits, so a check that added it to a 32-bit position
    // would wrap around and let it through.
    QTest::newRow("string length past the end") << packet(103, id + be32(0xfffffff0) + "abc") << Kind::Malformed;
    // The count promises over a billion names and none follow; it has to be measured against the
    // bytes present before it is used.
    QTest::newRow("name count huge") << packet(104, id + be32(0x40000000)) << Kind::Malformed;
    QTest::newRow("extended count huge") << packet(105, id + be32(0x80000000u) + be32(0x10000000)) << Kind::Malformed;
    // The status is well formed, with code 0 and two empty strings. The only thing wrong is an id
    // that no request had.
    QTest::newRow("reply to an unknown id") << packet(101, be32(999999) + be32(0) + be32(0) + be32(0)) << Kind::Malformed;
    // A proper handle, but the request was a stat.
    QTest::newRow("wrong reply type") << packet(102, id + be32(1) + "h") << Kind::Malformed;
    QTest::newRow("handle longer than 256 bytes") << packet(102, id + be32(257) + QByteArray(257, 'h')) << Kind::Malformed;
    // The length says 9 and four bytes follow. The size is passed because the bytes begin with
    // zeros, which would end a C string at once.
    QTest::newRow("garbage then close") << QByteArray("\x00\x00\x00\x09garb", 8) << Kind::Closed;
}

void TestSftpClient::malformedReplies()
{
    QFETCH(QByteArray, reply);
    QFETCH(Kind, kind);
    FakeSftpServer server([reply](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        QByteArray bytes = reply;
        // The id is known only once the request has arrived, so it is put in here. Rows without
        // the placeholder go out as they are.
        bytes.replace("%ID%", be32(p.id));
        s.sendRaw(bytes);
        // A client that still wants more bytes sees the end of the stream instead of waiting.
        s.closeConnection();
    });
    SftpClient client(server.takeTransport());
    client.init();
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), kind);
    // The place in the stream is lost after such a reply, so the client gives up for good, and the
    // next call fails with the first error's kind without a new exchange.
    QVERIFY(!client.isUsable());
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), kind);
}

void TestSftpClient::cancelWakesAWaitAndKeepsTheStream()
{
    // Holds back the answer to the first request until the test has cancelled and abandoned it.
    std::atomic<bool> answer{false};
    FakeSftpServer server([&](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        while (!answer)
            std::this_thread::sleep_for(1ms);
        s.status(p.id, 0, "", "");
        s.readPacket(p);
        s.status(p.id, 0, "", "");
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    // Far longer than the 50 ms to the cancel, so the time-out can't be what wakes the wait.
    client.setReplyTimeout(60s);
    client.init();
    std::stop_source source;
    std::thread canceller([&] {
        std::this_thread::sleep_for(50ms);
        source.request_stop();
    });
    const uint32_t first = client.sendRemove(QStringLiteral("x"));
    QCOMPARE(transportKind([&] { client.waitFor(first, source.get_token()); }), Kind::Cancelled);
    canceller.join();
    // A cancel ends the wait but not the stream: the request is still open and its answer still to
    // come.
    QVERIFY(client.isUsable());
    // Tells the client to drop the answer when it arrives. It must happen before answer is set, so
    // that the late reply finds its request given up.
    client.abandon(first);
    answer = true;
    client.remove(QStringLiteral("y")); // the late answer to the first is dropped on the way
    QCOMPARE(client.outstanding(), 0);
}

void TestSftpClient::silentServerTimesOutAndClientIsAbandoned()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.setReplyTimeout(200ms);
    client.init();
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), Kind::TimedOut);
    QVERIFY(!client.isUsable());
    // Shutting down doesn't replace the first error: the call after it still reports TimedOut and
    // not Closed.
    client.shutdown();
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), Kind::TimedOut);
}

void TestSftpClient::truncatedPacketThenCloseIsClosed()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        // 113 bytes in all: 13 of length, type, id and data length, then 100 of data. The 50 that
        // are sent break off after 37 bytes of data.
        const QByteArray whole = packet(103, be32(p.id) + be32(100) + QByteArray(100, 'x'));
        s.sendRaw(whole.left(50));
        s.closeConnection();
    });
    SftpClient client(server.takeTransport());
    client.init();
    // The handle is made up, as the script doesn't look at it.
    QCOMPARE(transportKind([&] { client.read("h", 0, 100); }), Kind::Closed);
}

void TestSftpClient::abandonedRepliesAreDrained()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        QList<uint32_t> ids;
        for (int i = 0; i < 5; ++i) {
            s.readPacket(p);
            ids << p.id;
        }
        for (uint32_t id : ids)
            s.status(id, 0, "", "");
        s.readPacket(p);
        s.status(p.id, 0, "", "");
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    for (int i = 0; i < 5; ++i)
        client.sendRemove(QStringLiteral("f%1").arg(i));
    // The five ids aren't kept. The client itself knows what is open and marks it all as not
    // wanted.
    client.abandonAll();
    // Reads the five answers and throws them away, so the close() below finds its own reply next.
    client.drain();
    QCOMPARE(client.outstanding(), 0);
    client.close("h");
}

void TestSftpClient::shortReadIsReturnedAsIs()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        s.sendRaw(packet(103, be32(p.id) + be32(10) + QByteArray(10, 'a')));
        s.readPacket(p);
        s.sendRaw(packet(103, be32(p.id) + be32(200) + QByteArray(200, 'a'))); // more than asked
        s.closeConnection();
    });
    SftpClient client(server.takeTransport());
    client.init();
    // 10 bytes for the 32,000 asked is a valid answer, so the caller has to ask again for the
    // rest. Too many bytes, as in the next call, break the protocol.
    QCOMPARE(client.read("h", 0, 32000), QByteArray(10, 'a'));
    QCOMPARE(transportKind([&] { client.read("h", 10, 100); }), Kind::Malformed);
}

void TestSftpClient::posixRenameOnlyWhenOffered()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        // Offers another extension, so the list isn't empty and the client has to look for the
        // right name.
        s.handshake({{"statvfs@openssh.com", "2"}});
        FakeSftpServer::Packet p;
        s.readPacket(p);
        s.status(p.id, p.type == 18 ? 0 : 4, "", ""); // plain RENAME
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    QVERIFY(!client.supportsPosixRename());
    // Refused before anything is sent: the first packet the script reads after the handshake must
    // be the plain rename below.
    QCOMPARE(transportKind([&] { client.posixRename(QStringLiteral("a"), QStringLiteral("b")); }),
             Kind::Unsupported);
    QVERIFY(client.isUsable());
    client.rename(QStringLiteral("a"), QStringLiteral("b"));
}

void TestSftpClient::malformedNamesHandlesAndData_data()
{
    // Each reply answers the one request of `call`; %ID% stands for its id.
    QTest::addColumn<QString>("call");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<bool>("refused");
    const QByteArray id = "%ID%";
    const QByteArray flagsNone = be32(0);
    // One name entry: the name with its length, an empty long name and attributes with no fields.
    const auto entry = [&](const QByteArray &name) { return be32(uint32_t(name.size())) + name + be32(0) + flagsNone; };

    // Paired with the next row, this puts the limit exactly at the 100 bytes that the read asks
    // for.
    QTest::newRow("data as long as asked") << "read" << packet(103, id + be32(100) + QByteArray(100, 'd')) << false;
    QTest::newRow("data one byte longer than asked") << "read" << packet(103, id + be32(101) + QByteArray(101, 'd')) << true;
    // 256 bytes is the longest handle that is accepted; the next row goes one over.
    QTest::newRow("handle of 256 bytes") << "opendir" << packet(102, id + be32(256) + QByteArray(256, 'h')) << false;
    QTest::newRow("handle of 257 bytes") << "opendir" << packet(102, id + be32(257) + QByteArray(257, 'h')) << true;
    QTest::newRow("handle of 64 KiB") << "opendir" << packet(102, id + be32(65536) + QByteArray(65536, 'h')) << true;
    QTest::newRow("names as counted") << "readdir" << packet(104, id + be32(2) + entry("a") + entry("b")) << false;
    // The third entry would start where the packet ends.
    QTest::newRow("name count one more than its entries") << "readdir" << packet(104, id + be32(3) + entry("a") + entry("b")) << true;
    // The second entry is left over after the one that was counted, and bytes left over are
    // refused as well.
    QTest::newRow("name count one fewer than its entries") << "readdir" << packet(104, id + be32(1) + entry("a") + entry("b")) << true;
    QTest::newRow("name count 0 with an entry") << "realpath" << packet(104, id + be32(0) + entry("/x")) << true;
    // The count has to be refused although a first entry that reads well is there.
    QTest::newRow("name count huge, one entry") << "realpath" << packet(104, id + be32(0x0fffffff) + entry("/x")) << true;
}

void TestSftpClient::malformedNamesHandlesAndData()
{
    QFETCH(QString, call);
    QFETCH(QByteArray, reply);
    QFETCH(bool, refused);
    FakeSftpServer server([reply](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        QByteArray bytes = reply;
        bytes.replace("%ID%", be32(p.id));
        s.sendRaw(bytes);
        // After a refused reply the client sends nothing more, so this read fails and the script
        // goes on to its end.
        if (s.readPacket(p))
            s.status(p.id, SftpProtocol::Ok, "", "");
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    // The call sends one request and no more, because the script has one prepared reply to give.
    const auto run = [&] {
        if (call == QLatin1String("read"))
            client.read("h", 0, 100);
        else if (call == QLatin1String("opendir"))
            client.opendir(QStringLiteral("/d"));
        else if (call == QLatin1String("readdir"))
            client.readdir("h");
        else
            client.realpath(QStringLiteral("."));
    };
    if (!refused) {
        run();
        QVERIFY(client.isUsable());
        client.remove(QStringLiteral("x")); // the stream goes on
        return;
    }
    QCOMPARE(transportKind(run), Kind::Malformed);
    QVERIFY(!client.isUsable());
    // Nothing more goes to a server that broke the protocol.
    QCOMPARE(transportKind([&] { client.remove(QStringLiteral("x")); }), Kind::Malformed);
    client.shutdown();
}

void TestSftpClient::downloadRefusesDataLongerThanAsked()
{
    // The pipelined download checks each answer against its own request.
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        while (s.readPacket(p)) {
            if (p.type == SftpProtocol::Open) {
                SftpPacketWriter w(SftpProtocol::Handle);
                w.u32(p.id).string(QByteArray("f"));
                s.sendRaw(w.finish());
            } else if (p.type == SftpProtocol::Fstat) {
                SftpAttributes a;
                // The size the download plans its reads by; the file has no content anywhere else.
                a.size = 100000;
                SftpPacketWriter w(SftpProtocol::Attrs);
                w.u32(p.id).attributes(a);
                s.sendRaw(w.finish());
            } else if (p.type == SftpProtocol::Read) {
                // The length is the last field of a READ, after the handle and the offset, so it
                // can be taken from the end whatever the handle's length.
                const uint32_t asked = qFromBigEndian<uint32_t>(p.body.constData() + p.body.size() - 4);
                s.sendRaw(packet(103, be32(p.id) + be32(asked + 1) + QByteArray(qsizetype(asked) + 1, 'x')));
            } else {
                s.status(p.id, SftpProtocol::Ok, "", "");
            }
        }
    });
    SftpClient client(server.takeTransport());
    client.setReplyTimeout(10s);
    client.init();
    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("f.bin"));
    SftpDownload download(client, QStringLiteral("/srv/f.bin"), destination, {});
    download.setDrainTimeout(2s);
    try {
        download.run({});
        QFAIL("a download of over-long answers succeeded");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), TransferError::Kind::Underlying);
        QVERIFY2(e.description().contains(QLatin1String("more data than asked")), qPrintable(e.description()));
    }
    // No partial file may stay behind either; hidden entries are included in case it has such a
    // name.
    QCOMPARE(QDir(local.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System),
             QStringList());
    client.shutdown();
}

void TestSftpClient::endlessListingStopsAtItsBound_data()
{
    QTest::addColumn<qint64>("maxEntries");
    QTest::addColumn<qint64>("maxBytes");
    // A server that ends after 2000 batches lets a client without a bound return, and the test
    // then fails instead of hanging.
    QTest::addColumn<int>("folderBatches"); // batches before the server's end of file
    QTest::addColumn<bool>("refused");

    // 1 << 40 is out of reach, so only the other limit can stop the listing.
    QTest::newRow("endless, bound by entries") << qint64(1000) << (qint64(1) << 40) << 2000 << true;
    QTest::newRow("endless, bound by bytes") << (qint64(1) << 40) << qint64(256 * 1024) << 2000 << true;
    // A folder right at the bound is whole: nothing real is cut.
    QTest::newRow("exactly the entry bound") << qint64(1000) << (qint64(1) << 40) << 10 << false;
    // With -1 no limits are set, so the client's own apply; 50 batches make 5000 names, which have
    // to fit.
    QTest::newRow("with the default bounds") << qint64(-1) << qint64(-1) << 50 << false;
}

void TestSftpClient::endlessListingStopsAtItsBound()
{
    QFETCH(qint64, maxEntries);
    QFETCH(qint64, maxBytes);
    QFETCH(int, folderBatches);
    QFETCH(bool, refused);

    EndlessFolder folder;
    folder.giveUpAfter = folderBatches;
    FakeSftpServer server(endlessFolder(folder));
    SftpClient client(server.takeTransport());
    client.setReplyTimeout(10s);
    if (maxEntries > 0)
        client.setListingLimits({maxEntries, maxBytes});
    client.init();

    // Installed after the handshake, so the lines it holds come from the listing.
    auto capture = LogCapture::install();
    const QString text = QStringLiteral("The folder listing is too large or never ends.");
    try {
        const QList<RemoteFile> files = SftpDirectoryOperations::list(client, QStringLiteral("/endless"));
        QVERIFY2(!refused, qPrintable(QStringLiteral("listed %1 entries").arg(files.size())));
        QCOMPARE(files.size(), qsizetype(folderBatches) * folder.perBatch);
        QVERIFY(capture->lines().isEmpty());
    } catch (const TransferError &e) {
        QVERIFY2(refused, qPrintable(e.description()));
        QCOMPARE(e.kind(), TransferError::Kind::Underlying);
        QCOMPARE(e.description(), text);
        // The session's operations log nothing of their own: the browser writes the one line.
        QCOMPARE(capture->lines(), QStringList());
        // It stopped at the first batch past the bound.
        QVERIFY2(folder.batchesSent < folderBatches, qPrintable(QString::number(folder.batchesSent)));
        // With a bound of 1000 and 100 names a batch, ten batches are still allowed and the
        // eleventh crosses it: 1000 / 100 + 1. Where bytes are the limit the number of batches
        // isn't fixed, so that row is left out.
        if (maxEntries < (qint64(1) << 40))
            QCOMPARE(qint64(folder.batchesSent), maxEntries / folder.perBatch + 1);
    }
    // What the listing held never went past the bound by more than the one batch that crossed it.
    const qint64 bound = maxBytes > 0 ? maxBytes : client.listingLimits().bytes;
    // The size is known only once a batch has arrived, so the peak may pass the bound by up to one
    // packet.
    QVERIFY2(client.listingPeakBytes() <= bound + qint64(SftpProtocol::maxPacketLength),
             qPrintable(QString::number(client.listingPeakBytes())));
    QVERIFY(client.listingPeakBytes() > 0);
    QCOMPARE(client.listingBytesHeld(), qint64(0));
    // The handle was closed and the client is ready for the next request.
    QVERIFY(folder.handleClosed);
    QVERIFY(client.isUsable());
    client.remove(QStringLiteral("x"));
    QCOMPARE(client.outstanding(), 0);
    // The one other request is the remove() above, so the listing itself sent nothing but OPENDIR,
    // READDIR and CLOSE.
    QCOMPARE(folder.otherRequests.load(), 1);
    client.shutdown();
}

void TestSftpClient::listingHoldsNoMoreThanItsBound_data()
{
    QTest::addColumn<int>("namePadding");
    QTest::addColumn<qint64>("bound");

    QTest::newRow("short names") << 0 << qint64(8) * 1024 * 1024;
    // The padding counts twice in a reply, as the name appears again in the long name.
    QTest::newRow("long names") << 400 << qint64(8) * 1024 * 1024;
    QTest::newRow("few entries per batch") << 40 << qint64(2) * 1024 * 1024;
}

void TestSftpClient::listingHoldsNoMoreThanItsBound()
{
    QFETCH(int, namePadding);
    QFETCH(qint64, bound);

    EndlessFolder folder;
    folder.namePadding = namePadding;
    // The heap in use each time the server is asked for more: the client then holds all it
    // has read and waits, so what is in use beyond the start is what the listing holds.
    std::atomic<qint64> mostInUse {0};
    qint64 start = 0;
    // Runs on the server's thread while the client waits for the reply, so the heap holds still
    // for the measurement.
    folder.onReaddir = [&] {
        const qint64 now = heapInUse();
        qint64 seen = mostInUse.load();
        // Raises the maximum without a lock. When the exchange fails, seen is loaded with the
        // current value and compared again.
        while (now > seen && !mostInUse.compare_exchange_weak(seen, now)) {
        }
    };
    FakeSftpServer server(endlessFolder(folder));
    SftpClient client(server.takeTransport());
    client.setReplyTimeout(30s);
    // The entry limit is out of reach, so only the bytes can end this listing.
    client.setListingLimits({qint64(1) << 40, bound});
    client.init();
    // Taken after the handshake, so the buffers and threads set up before it don't count towards
    // the listing.
    start = heapInUse();
    mostInUse = start;

    try {
        SftpDirectoryOperations::list(client, QStringLiteral("/endless"));
        QFAIL("an endless listing ended");
    } catch (const TransferError &e) {
        QCOMPARE(e.description(), QStringLiteral("The folder listing is too large or never ends."));
    }
    // Within the bound, give or take the buffers of one reply in flight.
    const qint64 slack = 2 * qint64(SftpProtocol::maxPacketLength);
    QVERIFY2(mostInUse.load() - start <= bound + slack,
             qPrintable(QStringLiteral("%1 bytes held at most").arg(mostInUse.load() - start)));
    // It did use most of what it may: the bound is not hit by a listing far smaller.
    QVERIFY2(mostInUse.load() - start >= bound / 2,
             qPrintable(QStringLiteral("%1 bytes held at most").arg(mostInUse.load() - start)));
    // Stricter than in endlessListingStopsAtItsBound(): with a bound of several megabytes the peak
    // may not pass it at all.
    QVERIFY(client.listingPeakBytes() <= bound);
    // All of it is given back.
    QCOMPARE(client.listingBytesHeld(), qint64(0));
    // The heap itself is measured again, so memory that the client's own count had missed would
    // show up here.
    QVERIFY2(heapInUse() - start <= slack, qPrintable(QString::number(heapInUse() - start)));
    QVERIFY(folder.handleClosed);
    client.shutdown();
}

void TestSftpClient::cancelledListingLetsGoOfItsHandle_data()
{
    QTest::addColumn<bool>("silentAtStop");
    QTest::newRow("server still answering") << false;
    QTest::newRow("server silent when the cancel comes") << true;
}

void TestSftpClient::cancelledListingLetsGoOfItsHandle()
{
    QFETCH(bool, silentAtStop);
    std::stop_source stop;
    EndlessFolder folder;
    // The stop comes at the 51st READDIR, with 5000 names already read.
    folder.stopAfter = 50;
    folder.silentAtStop = silentAtStop;
    folder.stop = &stop;
    FakeSftpServer server(endlessFolder(folder));
    SftpClient client(server.takeTransport());
    // A cancel must not wait for the reply time-out.
    client.setReplyTimeout(60s);
    client.init();

    const auto started = std::chrono::steady_clock::now();
    QCOMPARE(transportKind([&] { client.listDirectory(QStringLiteral("/endless"), stop.get_token()); }),
             Kind::Cancelled);
    // Half the reply time-out, so a listing that ended only through the time-out would fail here.
    QVERIFY(std::chrono::steady_clock::now() - started < 30s);
    // At most the one READDIR already on its way when the cancel came.
    QVERIFY2(folder.readdirsAfterStop <= 1, qPrintable(QString::number(folder.readdirsAfterStop)));
    QVERIFY(client.isUsable());

    // The next request takes the handle's CLOSE along; the late answers are dropped.
    client.remove(QStringLiteral("x"));
    QVERIFY(folder.handleClosed);
    QCOMPARE(folder.otherRequests.load(), 1);
    // Takes in what is still unanswered, so that the count of open requests below is final.
    client.drain();
    QCOMPARE(client.outstanding(), 0);
    // What was read is let go.
    QCOMPARE(client.listingBytesHeld(), qint64(0));
    // Shows that names had been held before the cancel, without which the zero above would prove
    // nothing.
    QVERIFY(client.listingPeakBytes() > 0);
    client.shutdown();
}

void TestSftpClient::sessionListingStoppedByItsCaller_data()
{
    QTest::addColumn<bool>("stoppedBeforeItStarts");
    QTest::newRow("stopped during the listing") << false;
    QTest::newRow("stopped before its turn") << true;
}

void TestSftpClient::sessionListingStoppedByItsCaller()
{
    QFETCH(bool, stoppedBeforeItStarts);
    std::stop_source stop;
    EndlessFolder folder;
    // Only the first row gets this far; in the other the stop is requested before list() is
    // called.
    folder.stopAfter = 20;
    folder.stop = &stop;
    FakeSftpServer server(endlessFolder(folder));
    auto client = std::make_unique<SftpClient>(server.takeTransport());
    client->setReplyTimeout(60s);
    client->init();
    // The host isn't contacted, since the session is handed a client that is already connected.
    const TransferSite site(QUuid::createUuid(), QStringLiteral("Scripted"), TransferProtocolKind::Sftp,
                            QStringLiteral("scripted.test"), 22, QStringLiteral("me"),
                            TransferSite::AuthMethod::Password, QString(), QString(), 15);
    auto session = std::make_shared<SFTPSession>(site);
    // The handshake has to be done before this, as it was by init() above.
    session->adoptSftpClient(std::move(client));
    if (stoppedBeforeItStarts)
        stop.request_stop();

    const auto failure = TestTasks::transferFailure(session->list(QStringLiteral("/endless"), stop.get_token()));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), TransferError::Kind::Cancelled);
    QVERIFY(folder.readdirsAfterStop <= 1);
    if (stoppedBeforeItStarts)
        QCOMPARE(folder.batchesSent.load(), 0);
    // The session goes on: the late answers are dropped, the next request gets its own.
    TestTasks::wait(session->makeDirectory(QStringLiteral("/x")));
    QCOMPARE(folder.otherRequests.load(), 1);
    // A listing stopped before its turn opened no folder, so there is no handle to close. One
    // stopped midway must have closed its handle by the time makeDirectory() is answered.
    QCOMPARE(folder.handleClosed.load(), !stoppedBeforeItStarts);
    TestTasks::wait(session->disconnect());
}

QTEST_GUILESS_MAIN(TestSftpClient)
#include "tst_sftpclient.moc"
