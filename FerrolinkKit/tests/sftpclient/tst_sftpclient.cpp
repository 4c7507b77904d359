#include "SftpTestPeers.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "TestSupport/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

#include <map>
#include <set>

using namespace std::chrono_literals;
using Kind = SftpTransportError::Kind;

Q_DECLARE_METATYPE(SftpTransportError::Kind)

namespace {

QByteArray randomBytes(qsizetype size)
{
    QByteArray bytes(size, Qt::Uninitialized);
    auto *gen = QRandomGenerator::global();
    for (qsizetype i = 0; i < size; ++i)
        bytes[i] = char(gen->generate() & 0xff);
    return bytes;
}

QByteArray be32(uint32_t v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian(v, b.data());
    return b;
}

// A whole packet from a type byte and a body.
QByteArray packet(uint8_t type, const QByteArray &body)
{
    return be32(uint32_t(body.size() + 1)) + char(type) + body;
}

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

private:
    QTemporaryDir m_root;
};

void TestSftpClient::initTestCase()
{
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
    client.write(handle, 0, content.left(60000));
    client.write(handle, 60000, content.mid(60000));
    QCOMPARE(client.fstat(handle).size, std::optional<uint64_t>(100000));
    client.close(handle);

    SftpAttributes times;
    times.accessTime = 1000000000;
    times.modificationTime = 1234567890;
    client.setstat(base + QStringLiteral("/a.bin"), times);
    const SftpAttributes st = client.stat(base + QStringLiteral("/a.bin"));
    QCOMPARE(st.size, std::optional<uint64_t>(100000));
    QCOMPARE(st.modificationTime, std::optional<uint32_t>(1234567890));
    QVERIFY(st.permissions && (*st.permissions & 0xF000) == 0x8000);

    QVERIFY(QFile::link(base + QStringLiteral("/a.bin"), base + QStringLiteral("/link")));
    QCOMPARE(*client.lstat(base + QStringLiteral("/link")).permissions & 0xF000, 0xA000u);
    QCOMPARE(*client.stat(base + QStringLiteral("/link")).permissions & 0xF000, 0x8000u);

    client.rename(base + QStringLiteral("/a.bin"), base + QStringLiteral("/b.bin"));
    client.posixRename(base + QStringLiteral("/b.bin"), base + QStringLiteral("/c.bin"));
    QFile copy(base + QStringLiteral("/c.bin"));
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), content);

    std::set<QString> names;
    for (const auto &batch : client.listDirectory(base))
        for (const auto &entry : batch)
            names.insert(entry.name);
    QCOMPARE(names, (std::set<QString>{QStringLiteral("."), QStringLiteral(".."), QStringLiteral("c.bin"),
                                       QStringLiteral("link")}));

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
    std::map<uint32_t, std::pair<uint64_t, uint32_t>> inFlight;
    uint64_t next = 0;
    int maxInFlight = 0;
    int requests = 0;
    while (next < total || !inFlight.empty()) {
        while (next < total && inFlight.size() < 32) {
            const uint32_t length = uint32_t(std::min<uint64_t>(32000, total - next));
            inFlight[client.sendRead(handle, next, length)] = {next, length};
            next += length;
            ++requests;
        }
        maxInFlight = std::max(maxInFlight, client.outstanding());
        const SftpReply reply = client.nextReply();
        const auto it = inFlight.find(reply.id);
        QVERIFY(it != inFlight.end());
        reply.expect(SftpProtocol::Data);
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
    for (int i = 0; i < 32; ++i)
        ids.insert(client.sendWrite(handle, uint64_t(i) * 32000, content.mid(i * 32000, 32000)));
    QCOMPARE(client.outstanding(), 32);
    while (!ids.empty()) {
        const SftpReply reply = client.nextReply();
        QVERIFY(reply.isOk());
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
        QByteArray expectOpen = be32(3) + "a/b" + be32(1) + be32(0);
        s.status(p.id, p.body == expectOpen ? 0 : 4, "", "");
        s.readPacket(p); // MKDIR: path, attrs
        s.status(p.id, p.body == be32(1) + "d" + be32(0) ? 0 : 4, "", "");
        s.readPacket(p); // STAT
        SftpPacketWriter w(105);
        SftpAttributes big;
        big.size = ~uint64_t(0);
        w.u32(p.id).attributes(big);
        s.sendRaw(w.finish());
        s.readPacket(p); // STAT: no attributes at all
        SftpPacketWriter none(105);
        none.u32(p.id).u32(0);
        s.sendRaw(none.finish());
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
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
    QCOMPARE(client.waitFor(a).statusCode, 100u); // c and b arrive first and are kept
    QCOMPARE(client.outstanding(), 0);
    QCOMPARE(client.waitFor(c).statusCode, 102u);
    QCOMPARE(client.waitFor(b).statusCode, 101u);
}

void TestSftpClient::malformedReplies_data()
{
    QTest::addColumn<QByteArray>("reply"); // %ID% stands for the request id
    QTest::addColumn<Kind>("kind");
    const QByteArray id = "%ID%";
    QTest::newRow("length far beyond the limit") << (be32(0x7fffffff) + char(105) + id) << Kind::Malformed;
    QTest::newRow("length just beyond the limit") << be32(SftpProtocol::maxPacketLength + 1) << Kind::Malformed;
    QTest::newRow("zero length") << be32(0) << Kind::Malformed;
    QTest::newRow("unknown type") << packet(77, id) << Kind::Malformed;
    QTest::newRow("version out of turn") << packet(2, be32(3)) << Kind::Malformed;
    QTest::newRow("attrs cut short") << packet(105, id + be32(1) + "\0\0") << Kind::Malformed;
    QTest::newRow("string length past the end") << packet(103, id + be32(0xfffffff0) + "abc") << Kind::Malformed;
    QTest::newRow("name count huge") << packet(104, id + be32(0x40000000)) << Kind::Malformed;
    QTest::newRow("extended count huge") << packet(105, id + be32(0x80000000u) + be32(0x10000000)) << Kind::Malformed;
    QTest::newRow("reply to an unknown id") << packet(101, be32(999999) + be32(0) + be32(0) + be32(0)) << Kind::Malformed;
    QTest::newRow("wrong reply type") << packet(102, id + be32(1) + "h") << Kind::Malformed;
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
        bytes.replace("%ID%", be32(p.id));
        s.sendRaw(bytes);
        s.closeConnection();
    });
    SftpClient client(server.takeTransport());
    client.init();
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), kind);
    QVERIFY(!client.isUsable());
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), kind);
}

void TestSftpClient::cancelWakesAWaitAndKeepsTheStream()
{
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
    QVERIFY(client.isUsable());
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
    client.shutdown();
    QCOMPARE(transportKind([&] { client.stat(QStringLiteral("x")); }), Kind::TimedOut);
}

void TestSftpClient::truncatedPacketThenCloseIsClosed()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        s.readPacket(p);
        const QByteArray whole = packet(103, be32(p.id) + be32(100) + QByteArray(100, 'x'));
        s.sendRaw(whole.left(50));
        s.closeConnection();
    });
    SftpClient client(server.takeTransport());
    client.init();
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
    client.abandonAll();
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
    QCOMPARE(client.read("h", 0, 32000), QByteArray(10, 'a'));
    QCOMPARE(transportKind([&] { client.read("h", 10, 100); }), Kind::Malformed);
}

void TestSftpClient::posixRenameOnlyWhenOffered()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake({{"statvfs@openssh.com", "2"}});
        FakeSftpServer::Packet p;
        s.readPacket(p);
        s.status(p.id, p.type == 18 ? 0 : 4, "", ""); // plain RENAME
        s.waitForClientClose();
    });
    SftpClient client(server.takeTransport());
    client.init();
    QVERIFY(!client.supportsPosixRename());
    QCOMPARE(transportKind([&] { client.posixRename(QStringLiteral("a"), QStringLiteral("b")); }),
             Kind::Unsupported);
    QVERIFY(client.isUsable());
    client.rename(QStringLiteral("a"), QStringLiteral("b"));
}

QTEST_GUILESS_MAIN(TestSftpClient)
#include "tst_sftpclient.moc"
