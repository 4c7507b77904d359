// Connect, login and the SFTP channel against the real OpenSSH servers of the sshd fixture.

#include "../sftpconnect/LogCapture.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/Backends/Sftp/SftpStatusError.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/Backends/Ssh/SshAlgorithms.h"
#include "FerrolinkKit/Backends/Ssh/SshConnection.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "FerrolinkKit/tests/support/AsyncsshSftpServer.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>

using TestSupport::SshdFixture;

namespace {

// The separator between the parts of an error description, shared by the expected texts below.
const QString dash = QStringLiteral(" \u2014 ");

// Counts the entries of /proc/self/fd, which exists on Linux only. Sockets and pipes appear there
// as links to paths that don't exist, and QDir lists those only with System. The descriptor used
// for reading the folder may be counted too, but equally each time, so two counts can be compared.
int openDescriptors()
{
    return int(QDir(QStringLiteral("/proc/self/fd")).entryList(QDir::NoDotAndDotDot | QDir::System).size());
}

// Asks ssh-keygen for the fingerprint, so the expected value doesn't come from the code under
// test. Gives an empty string if the tool prints nothing usable.
QString sha256Fingerprint(const QString &publicKeyFile)
{
    QProcess p;
    p.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-E"), QStringLiteral("sha256"),
                                          QStringLiteral("-f"), publicKeyFile});
    p.waitForFinished(10000);
    const QList<QByteArray> parts = p.readAllStandardOutput().split(' ');
    // The output has the form "256 SHA256:... comment (ED25519)", so the second field is the
    // fingerprint.
    return parts.size() > 1 ? QString::fromLatin1(parts[1]) : QString();
}

// A TCP relay in front of sshd that stops passing the server's bytes on once the client has
// sent its NEWKEYS: the key exchange completes, and the login then waits for answers that never
// come. The client's packets before NEWKEYS are plain, so they can be told apart.
class StallAfterKeyExchange {
public:
    // The listener is bound and listening before the thread starts, so port() is valid as soon as
    // the object exists and a client may connect straight away.
    explicit StallAfterKeyExchange(quint16 serverPort) : m_serverPort(serverPort)
    {
        m_listener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        // The port is left at zero, which makes the system choose a free one; getsockname then
        // tells which.
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(m_listener, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(m_listener, 1);
        socklen_t length = sizeof a;
        ::getsockname(m_listener, reinterpret_cast<sockaddr *>(&a), &length);
        m_port = ntohs(a.sin_port);
        // Comes last, as the thread uses the listener and the flags.
        m_thread = std::thread([this] { run(); });
    }
    // The order matters: the flag ends the loops in run, join waits for them, and only then is the
    // listener closed, so the thread never polls a descriptor that is gone. The loops wait at most
    // 50 ms at a time, so the join is short.
    ~StallAfterKeyExchange()
    {
        m_done = true;
        m_thread.join();
        ::close(m_listener);
    }
    quint16 port() const { return m_port; }
    bool stalled() const { return m_stalled; }

private:
    // Serves a single connection, passing bytes both ways until one end closes, the object goes
    // away or the stall sets in. After the stall only the direction from client to server still
    // carries anything.
    void run()
    {
        pollfd l{m_listener, POLLIN, 0};
        // A result of zero is a poll that timed out. The short wait lets the destructor stop the
        // thread even when no client ever connects.
        while (!m_done && ::poll(&l, 1, 50) == 0) {
        }
        if (m_done)
            return;
        const int client = ::accept(m_listener, nullptr, nullptr);
        const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(m_serverPort);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        // The connection to the server is tried only if there is a client to relay for.
        if (client < 0 || ::connect(server, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0) {
            ::close(client);
            ::close(server);
            return;
        }
        // TCP keeps no packet boundaries: one read may hold several packets or part of one, so the
        // rest is kept for the next round.
        QByteArray fromClient; // not yet parsed
        // Each side first sends a text line such as "SSH-2.0-...", with no length in front. Until
        // it has been skipped, the bytes can't be read as packets.
        bool identified = false;
        char buffer[65536];
        while (!m_done) {
            pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
            if (::poll(p, 2, 50) <= 0)
                continue;
            // Any event will do, including a hang-up or an error: the read then returns zero or
            // less and ends the relay.
            if (p[0].revents) {
                const ssize_t n = ::recv(client, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                ::send(server, buffer, size_t(n), MSG_NOSIGNAL);
                // Once the stall has begun the client's packets are encrypted, so they are passed
                // on but no longer parsed.
                if (!m_stalled) {
                    fromClient.append(buffer, n);
                    if (!identified && fromClient.contains('\n')) {
                        fromClient.remove(0, fromClient.indexOf('\n') + 1);
                        identified = true;
                    }
                    // A packet starts with four bytes of length and one of padding length, so the
                    // message type is at index 5 and six bytes are the least that can be judged.
                    while (identified && !m_stalled && fromClient.size() >= 6) {
                        // The length doesn't count its own four bytes, and there is no checksum
                        // behind the packet before NEWKEYS. A NEWKEYS packet has one byte of
                        // padding length, one of type and ten of padding: length 12, total 16.
                        const qsizetype total = 4 + qsizetype(qFromBigEndian<uint32_t>(fromClient.constData()));
                        if (fromClient.size() < total)
                            break;
                        m_stalled = fromClient.at(5) == 21; // SSH_MSG_NEWKEYS
                        fromClient.remove(0, total);
                    }
                }
            }
            // The server is still read during the stall and its bytes are thrown away, so it can
            // go on sending and the end of its connection is noticed.
            if (p[1].revents) {
                const ssize_t n = ::recv(server, buffer, sizeof buffer, 0);
                if (n <= 0)
                    break;
                if (!m_stalled)
                    ::send(client, buffer, size_t(n), MSG_NOSIGNAL);
            }
        }
        ::close(client);
        ::close(server);
    }

    quint16 m_serverPort;
    int m_listener = -1;
    quint16 m_port = 0;
    // Both flags cross between the threads, hence atomic: the destructor sets this one for the
    // relay thread, and the relay thread sets m_stalled for the test to read.
    std::atomic<bool> m_done{false};
    std::atomic<bool> m_stalled{false};
    std::thread m_thread;
};

} // namespace

// The order of the slots counts here. passwordLoginAndDisconnect expects the host key to be logged
// as new, so it must be the first test to connect to that server; Qt Test runs the slots as
// declared.
class TestSftpSession : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void passwordLoginAndDisconnect();
    void wrongPasswordIsAuthenticationFailure();
    void keys_data();
    void keys();
    void loginThatNeverAnswers_data();
    void loginThatNeverAnswers();
    void serverWithoutSftpIsSessionFailure();
    void restrictedServerStillConnects();
    void channelCarriesPipelinedTraffic();
    void connectionCutByTheServerClosesOnlyItsOwnSocket();

private:
    // A site for the fixture's user on the given port, with password login unless told otherwise.
    // Tests needing another time-out change the copy they get.
    TransferSite site(quint16 port, TransferSite::AuthMethod method = TransferSite::AuthMethod::Password,
                      const QString &key = QString()) const
    {
        TransferSite s;
        s.host = m_fx.host;
        s.port = port;
        s.username = m_fx.user;
        s.authMethod = method;
        s.privateKeyPath = key;
        s.connectionTimeout = 15;
        return s;
    }
    SshdFixture m_fx;
};

void TestSftpSession::initTestCase()
{
    m_fx = SshdFixture::load();
}

// Takes one session through its whole life: connect, connect again, disconnect, a refused call,
// and a new connect.
void TestSftpSession::passwordLoginAndDisconnect()
{
    auto log = LogCapture::install();
    auto session = TransferSessionFactory::makeSession(site(m_fx.port));
    QElapsedTimer timer;
    timer.start();
    {
        // The secret is a named variable that lives until the task has finished, and the block
        // ends its life right after.
        const std::optional<QString> secret(m_fx.password);
        awaitTask(session->connect(secret));
    }
    qInfo("password connect + SFTP INIT: %lld ms", timer.elapsed());
    QVERIFY(awaitTask(session->isConnected()));

    const QStringList lines = log->lines();
    // One line each for the attempt, the host key and the open channel. The first names the login
    // method but not the password.
    QCOMPARE(lines.size(), 3);
    QCOMPARE(lines[0], QStringLiteral("I transmit SFTP connect \u2192 %1:%2 user=%3 auth=password").arg(m_fx.host).arg(m_fx.port).arg(m_fx.user));
    const QString prefix = QStringLiteral("I transmit SSH host key of %1:%2: ").arg(m_fx.host).arg(m_fx.port);
    QVERIFY2(lines[1].startsWith(prefix), qPrintable(lines[1]));
    // The first connection of this process (its home is its own) records the key it saw.
    const QString recorded = QStringLiteral(" (new; recorded in %1)").arg(KnownHostsFiles::standard().ferrolink);
    const QString shown = lines[1].mid(prefix.size());
    // Which host key the server presents depends on the negotiation, so either type is accepted,
    // each with the fingerprint computed from the fixture's own key file.
    QVERIFY2(shown == QStringLiteral("ssh-ed25519 ") + sha256Fingerprint(m_fx.hostKeyEd25519) + recorded
                 || shown == QStringLiteral("ssh-rsa ") + sha256Fingerprint(m_fx.hostKeyRsa) + recorded,
             qPrintable(shown));
    QCOMPARE(lines[2], QStringLiteral("I transmit SFTP subsystem open on %1").arg(m_fx.host));

    // Connected already: nothing happens, whatever the secret.
    log->clear();
    {
        // A real login with this secret would fail, so getting through without an error shows that
        // none was tried.
        const std::optional<QString> secret(QStringLiteral("not the password"));
        awaitTask(session->connect(secret));
    }
    QVERIFY(log->lines().isEmpty());

    awaitTask(session->disconnect());
    QVERIFY(!awaitTask(session->isConnected()));
    // The log was cleared after the login and the repeated connect added nothing, so this line is
    // the only one.
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Disconnected from %1").arg(m_fx.host)});
    try {
        awaitTask(session->list(QStringLiteral("/"), {}));
        // QFAIL returns from the function and doesn't throw, so the catch below can't swallow it.
        QFAIL("listed while disconnected");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), TransferError::Kind::NotConnected);
    }
    // And again, on a fresh connection.
    {
        // The same session object is used again: a disconnect must leave it able to connect
        // afresh.
        const std::optional<QString> secret(m_fx.password);
        awaitTask(session->connect(secret));
    }
    QVERIFY(awaitTask(session->isConnected()));
}

void TestSftpSession::wrongPasswordIsAuthenticationFailure()
{
    auto log = LogCapture::install();
    auto session = TransferSessionFactory::makeSession(site(m_fx.port));
    try {
        {
            const std::optional<QString> secret(QStringLiteral("wrong"));
            awaitTask(session->connect(secret));
        }
        QFAIL("logged in with a wrong password");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), TransferError::Kind::AuthenticationFailed);
        QVERIFY2(e.description().startsWith(QStringLiteral("Authentication failed") + dash), qPrintable(e.description()));
    }
    QVERIFY(!awaitTask(session->isConnected()));
    const QStringList lines = log->lines();
    // The first two lines are those of a good login, since the host key is accepted before the
    // password is tried; the third records the step that failed.
    QCOMPARE(lines.size(), 3);
    QVERIFY2(lines[2].startsWith(QStringLiteral("E transmit SshConnection::connect threw: type=SshConnectError raw=SshConnectError(step: authenticate")),
             qPrintable(lines[2]));
}

// An empty secret and a wrong one are told apart by the optional. The fixture is already loaded at
// this point, as initTestCase runs before the data functions.
void TestSftpSession::keys_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<std::optional<QString>>("secret");
    QTest::addColumn<int>("kind"); // -1: connects
    const auto none = std::optional<QString>();
    const auto right = std::optional<QString>(m_fx.keyPassphrase);
    const auto wrong = std::optional<QString>(QStringLiteral("wrong passphrase"));
    const int ok = -1;
    // The kinds are stored as int so that one column can hold both them and -1.
    const int unreadable = int(TransferError::Kind::KeyFileUnreadable);
    QTest::newRow("ed25519") << m_fx.keyEd25519 << none << ok;
    // A key that isn't encrypted must load even when a passphrase is given; it is simply not
    // needed.
    QTest::newRow("ed25519, a passphrase it does not need") << m_fx.keyEd25519 << wrong << ok;
    QTest::newRow("ed25519 encrypted, right") << m_fx.keyEd25519Encrypted << right << ok;
    QTest::newRow("ed25519 encrypted, wrong") << m_fx.keyEd25519Encrypted << wrong << unreadable;
    QTest::newRow("ed25519 encrypted, missing") << m_fx.keyEd25519Encrypted << none << unreadable;
    QTest::newRow("rsa") << m_fx.keyRsa << none << ok;
    QTest::newRow("rsa encrypted, right") << m_fx.keyRsaEncrypted << right << ok;
    QTest::newRow("rsa encrypted, wrong") << m_fx.keyRsaEncrypted << wrong << unreadable;
    QTest::newRow("rsa encrypted, missing") << m_fx.keyRsaEncrypted << none << unreadable;
    // The key is refused for its type, before the server has any say in it. The same goes for the
    // PEM file below.
    QTest::newRow("ecdsa") << m_fx.keyEcdsa << none << int(TransferError::Kind::UnsupportedKeyType);
    QTest::newRow("pem") << m_fx.keyRsaPem << none << int(TransferError::Kind::UnsupportedKeyType);
    // This key can be read and used, but the server doesn't know it, so the failure comes from the
    // login and not from the file.
    QTest::newRow("not authorized") << m_fx.keyUnauthorized << none << int(TransferError::Kind::AuthenticationFailed);
}

void TestSftpSession::keys()
{
    QFETCH(QString, key);
    QFETCH(std::optional<QString>, secret);
    QFETCH(int, kind);
    auto log = LogCapture::install();
    auto session = TransferSessionFactory::makeSession(site(m_fx.port, TransferSite::AuthMethod::PrivateKey, key));
    QElapsedTimer timer;
    timer.start();
    try {
        awaitTask(session->connect(secret));
        // Fails for a row that should not have connected.
        QCOMPARE(kind, -1);
        qInfo("key connect + SFTP INIT: %lld ms", timer.elapsed());
        QVERIFY(log->any(QStringLiteral("auth=privateKey")));
        QVERIFY(awaitTask(session->isConnected()));
    } catch (const TransferError &e) {
        // A row meant to connect has -1 here, which differs from the kind of the error and so
        // fails with that kind shown.
        QCOMPARE(int(e.kind()), kind);
        if (e.kind() == TransferError::Kind::KeyFileUnreadable) {
            // The error names the key file, so the user can tell which one couldn't be read, and
            // the text hints at the passphrase.
            QCOMPARE(e.path(), key);
            QVERIFY(e.description().endsWith(QStringLiteral(" \u2014 if the key has a passphrase, make sure it's entered.")));
        }
        // An empty log shows that the key is turned down before the connection attempt is even
        // announced.
        if (e.kind() == TransferError::Kind::UnsupportedKeyType)
            QVERIFY(log->lines().isEmpty());
        QVERIFY(!awaitTask(session->isConnected()));
    }
}

void TestSftpSession::loginThatNeverAnswers_data()
{
    QTest::addColumn<qint64>("timeout");
    QTest::addColumn<QString>("detail");
    QTest::addColumn<QString>("errorLine"); // empty: no error line at all
    // The site's own limit of one second shows up in the message and leaves no error line.
    QTest::newRow("site time-out") << qint64(1) << QStringLiteral("timed out after 1s") << QString();
    // Zero means the site sets no limit. The built-in bound applies instead, and its message gives
    // no number of seconds.
    QTest::newRow("no site time-out") << qint64(0) << QStringLiteral("timed out waiting for the server")
                                      << QStringLiteral("E transmit SshConnection::connect threw: type=SshConnectError "
                                                        "raw=SshConnectError(step: authenticate, reason: timedOut");
}

void TestSftpSession::loginThatNeverAnswers()
{
    // A login that stalls is the connection's failure, not a refused login.
    QFETCH(qint64, timeout);
    QFETCH(QString, detail);
    QFETCH(QString, errorLine);
    // Declared before the session, so it is destroyed after it and the relay outlasts the
    // connection that runs through it.
    StallAfterKeyExchange relay(m_fx.port);
    TransferSite s = site(relay.port());
    s.connectionTimeout = timeout;
    // Made directly and not through the factory, because the bound set next is a matter of the
    // concrete class.
    auto session = std::make_shared<SFTPSession>(s);
    // Shortens the wait for the row without a site time-out to one second, to keep the test quick.
    session->setUnlimitedConnectBound(std::chrono::milliseconds(1000));
    auto log = LogCapture::install();
    try {
        const std::optional<QString> secret(m_fx.password);
        awaitTask(session->connect(secret));
        QFAIL("logged in through a relay that passes nothing back");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), TransferError::Kind::ConnectionFailed);
        // The address is the one the client dialled, with the relay's port and not that of sshd.
        QCOMPARE(e.description(), QStringLiteral("Couldn't reach %1:%2").arg(m_fx.host).arg(relay.port()) + dash + detail);
    }
    // Confirms that the relay saw NEWKEYS, so the time-out struck during the login and not during
    // the key exchange.
    QVERIFY(relay.stalled());
    QVERIFY(!awaitTask(session->isConnected()));
    const QStringList lines = log->lines();
    QVERIFY2(lines.size() >= 2 && lines[1].startsWith(QStringLiteral("I transmit SSH host key of ")),
             qPrintable(lines.join(QLatin1Char('\n'))));
    if (errorLine.isEmpty()) {
        // The attempt and the host key, and nothing after them.
        QCOMPARE(lines.size(), 2);
    } else {
        QCOMPARE(lines.size(), 3);
        QVERIFY2(lines[2].startsWith(errorLine), qPrintable(lines[2]));
    }
}

// The login succeeds on this server and only the SFTP channel is refused, so the error has to be
// SessionFailed and not one of connecting or authenticating.
void TestSftpSession::serverWithoutSftpIsSessionFailure()
{
    auto log = LogCapture::install();
    int before = -1;
    // Twice: libraries keep a few descriptors of their own after the first connect; each
    // attempt itself must leave nothing open.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // The count is taken after one full attempt, when the libraries already hold what they
        // keep.
        if (attempt == 1)
            before = openDescriptors();
        auto session = TransferSessionFactory::makeSession(site(m_fx.noSftpPort));
        try {
            const std::optional<QString> secret(m_fx.password);
            awaitTask(session->connect(secret));
            QFAIL("opened SFTP on a server without it");
        } catch (const TransferError &e) {
            QCOMPARE(e.kind(), TransferError::Kind::SessionFailed);
            QVERIFY2(e.description().startsWith(QStringLiteral("SFTP session failed") + dash), qPrintable(e.description()));
        }
        QVERIFY(!awaitTask(session->isConnected()));
        // The SSH connection is closed at once, not when the session goes.
        if (attempt == 1)
            QCOMPARE(openDescriptors(), before);
    }
    // Holds for both attempts: the refusal is not logged as an exception, and the channel is never
    // announced as open.
    QVERIFY(!log->any(QStringLiteral(" threw:")));
    QVERIFY(!log->any(QStringLiteral("SFTP subsystem open")));
}

void TestSftpSession::restrictedServerStillConnects()
{
    // Only diffie-hellman-group14-sha1, aes128-ctr, hmac-sha2-256-etm@openssh.com and ssh-rsa
    // host keys: each of them must be in our proposal.
    auto session = TransferSessionFactory::makeSession(site(m_fx.legacyPort));
    {
        const std::optional<QString> secret(m_fx.password);
        awaitTask(session->connect(secret));
    }
    QVERIFY(awaitTask(session->isConnected()));

    // A second connection is made one level lower, because the negotiated algorithms are read from
    // SshConnection itself.
    SshKnownHosts hostKeys(KnownHostsFiles::standard(), m_fx.host, m_fx.legacyPort);
    auto connection = SshConnection::connect(m_fx.host, m_fx.legacyPort,
                                             SshAuthenticationMethod::makePassword(m_fx.user, m_fx.password),
                                             sshAlgorithms(), hostKeys,
                                             std::chrono::steady_clock::now() + std::chrono::seconds(15), {});
    // The server offers a single choice in each group, so the exact names can be compared.
    QCOMPARE(connection->negotiatedKeyExchange(), QStringLiteral("diffie-hellman-group14-sha1"));
    QCOMPARE(connection->negotiatedCipher(), QStringLiteral("aes128-ctr"));
    QCOMPARE(connection->negotiatedMac(), QStringLiteral("hmac-sha2-256-etm@openssh.com"));
    QCOMPARE(connection->hostKeyType(), QStringLiteral("ssh-rsa"));
}

// Works on SftpClient directly, without a session, to control how many requests are under way. The
// writes are checked by reading the file locally and the reads against the same content, so a
// fault shows up on the side where it arose.
void TestSftpSession::channelCarriesPipelinedTraffic()
{
    // 32 writes and 32 reads of 32,000 bytes in flight over a real SSH channel, where the
    // window is smaller than what is in flight, through to the last reply.
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftpsession-pipeline"));
    SshKnownHosts hostKeys(KnownHostsFiles::standard(), m_fx.host, m_fx.port);
    auto connection = SshConnection::connect(m_fx.host, m_fx.port,
                                             SshAuthenticationMethod::makePassword(m_fx.user, m_fx.password),
                                             sshAlgorithms(), hostKeys,
                                             std::chrono::steady_clock::now() + std::chrono::seconds(15), {});
    // The connection is declared first and therefore destroyed last, after the client whose
    // channel runs over it.
    SftpClient client(connection->openSftpChannel(std::chrono::steady_clock::now() + std::chrono::seconds(15), {}));
    // A reply that never comes (a lost wake-up in the channel) fails fast instead of hanging.
    client.setReplyTimeout(std::chrono::seconds(10));
    client.init();
    // Known only after init, since the server lists its extensions in its answer to it.
    QVERIFY(client.supportsPosixRename());
    QCOMPARE(client.realpath(QStringLiteral(".")), m_fx.home);

    // The odd 123 bytes make the last block a short one: 16,777,339 bytes are 524 blocks of 32,000
    // and one of 9,339. The bytes start out uninitialised because the loop below sets each of
    // them.
    QByteArray content(16 * 1024 * 1024 + 123, Qt::Uninitialized);
    // With random content, a block that lands at the wrong offset can't pass for the right one.
    for (qsizetype i = 0; i < content.size(); ++i)
        content[i] = char(QRandomGenerator::global()->generate());
    const QString path = dir + QStringLiteral("/data.bin");
    const QByteArray handle = client.open(path, SftpProtocol::OpenWrite | SftpProtocol::OpenCreate | SftpProtocol::OpenTruncate);
    qint64 next = 0;
    // The inner loop fills up to 32 requests, about a million bytes, then one reply is taken and
    // its place filled again. The second condition keeps the loop going after the last block is
    // sent, until every write has been answered.
    while (next < content.size() || client.outstanding() > 0) {
        while (next < content.size() && client.outstanding() < 32) {
            const qsizetype n = std::min<qsizetype>(32000, content.size() - next);
            client.sendWrite(handle, uint64_t(next), content.constData() + next, n);
            next += n;
        }
        // The order of the replies doesn't matter for writes, as each only has to report success.
        QVERIFY(client.nextReply().isOk());
    }
    // The file is closed on the server before it is read below, directly from the disk that both
    // sides share.
    client.close(handle);
    QFile local(path);
    QVERIFY(local.open(QIODevice::ReadOnly));
    QCOMPARE(local.readAll(), content);

    const QByteArray readHandle = client.open(path, SftpProtocol::OpenRead);
    QByteArray back(content.size(), '\0');
    // Maps a request id to the offset it asked for. Replies may come in another order than the
    // requests, so the id decides where the data goes.
    std::map<uint32_t, qint64> offsets;
    next = 0;
    while (next < content.size() || !offsets.empty()) {
        while (next < content.size() && offsets.size() < 32) {
            const uint32_t n = uint32_t(std::min<qint64>(32000, content.size() - next));
            offsets[client.sendRead(readHandle, uint64_t(next), n)] = next;
            next += n;
        }
        const SftpReply reply = client.nextReply();
        // Rejects a status or other reply before its data is used.
        client.expectReply(reply, SftpProtocol::Data);
        // An unknown id makes at() throw instead of writing to a wrong place. A reply shorter than
        // asked for would leave zeros behind, and the comparison below would fail.
        memcpy(back.data() + offsets.at(reply.id), reply.data.constData(), size_t(reply.data.size()));
        // Frees the place for the next request and lets the loop end once nothing is left.
        offsets.erase(reply.id);
    }
    client.close(readHandle);
    QCOMPARE(back, content);
    client.posixRename(path, dir + QStringLiteral("/renamed.bin"));
    try {
        // The old name must be gone after the rename, which the server reports as a missing file.
        client.stat(path);
        QFAIL("the old name is still there");
    } catch (const SftpStatusError &e) {
        QCOMPARE(e.codeName(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    }
    client.remove(dir + QStringLiteral("/renamed.bin"));
}

// libssh closes the socket of a connection it finds broken, and the system hands its number to
// the next one opened: letting go of the broken connection afterwards must leave that one alone.
void TestSftpSession::connectionCutByTheServerClosesOnlyItsOwnSocket()
{
    QTemporaryDir root;
    // The server is started so that it drops the connection when asked to remove cut.txt, instead
    // of answering.
    AsyncsshSftpServer server(root.path(), {QStringLiteral("--drop-before"), QStringLiteral("remove"), QStringLiteral("cut.txt")});
    // A missing prerequisite is reported through the shared helper, and the test ends there.
    if (!server.start()) {
        TestSupport::prerequisiteMissing(server.failure(), __FILE__, __LINE__);
        return;
    }
    const QString host = QStringLiteral("127.0.0.1");
    // Opens a connection with its own client. The client is the second member of the pair, so it
    // is destroyed before the connection it depends on.
    const auto open = [&] {
        SshKnownHosts hostKeys(KnownHostsFiles::standard(), host, server.port());
        // One point in time limits both the login and the opening of the channel, so together they
        // take no more than 30 seconds.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        auto connection = SshConnection::connect(host, server.port(),
                                                 SshAuthenticationMethod::makePassword(QStringLiteral("tester"),
                                                                                       AsyncsshSftpServer::password()),
                                                 sshAlgorithms(), hostKeys, deadline, {});
        auto client = std::make_unique<SftpClient>(connection->openSftpChannel(deadline, {}));
        client->setReplyTimeout(std::chrono::seconds(30));
        client->init();
        return std::make_pair(std::move(connection), std::move(client));
    };

    auto [cutConnection, cutClient] = open();
    try {
        // A cut connection must surface as a transport error. A status error would mean that the
        // server had answered, and it isn't caught here.
        cutClient->remove(QStringLiteral("/cut.txt"));
        QFAIL("the server answered");
    } catch (const SftpTransportError &) {
    }
    // Opened while the objects of the broken connection are still alive, because only then can the
    // new socket get the number that the old one has given up.
    auto [connection, client] = open();
    // The client goes before its connection, as its channel belongs to it. A second close of the
    // old number at this point would hit the new connection.
    cutClient.reset();
    cutConnection.reset();
    try {
        // A round trip over the new connection shows that its socket is still open; a transport
        // error would mean it was closed along with the old one.
        QCOMPARE(client->realpath(QStringLiteral(".")), QStringLiteral("/"));
    } catch (const SftpTransportError &error) {
        QFAIL(qPrintable(error.message()));
    }
}

QTEST_GUILESS_MAIN(TestSftpSession)
#include "tst_sftpsession.moc"
