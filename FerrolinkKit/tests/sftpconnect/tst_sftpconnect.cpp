// Session set-up that needs no SSH server: the factory, the checks made before the network,
// failures of the network itself, the time-out, the algorithm proposal and the advertiser.

#include "LogCapture.h"

#include "FerrolinkKit/Backends/Ssh/SshAlgorithms.h"
#include "FerrolinkKit/ETMAdvertiserMisuse.h"
#include "FerrolinkKit/ETMMacAdvertiser.h"
#include "FerrolinkKit/FTPSession.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QtEndian>

#include <libssh/libssh.h>

#include <dlfcn.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <limits>
#include <map>
#include <thread>

namespace {

// Names below the reserved ".test" domain are answered "no such name" by this program itself
// (see getaddrinfo below), so a failed lookup never depends on the machine's name servers.
const char *const localTestDomain = ".test";
std::atomic<int> localLookups{0};

bool isLocalTestName(const char *name)
{
    const size_t length = name ? std::strlen(name) : 0;
    const size_t suffix = std::strlen(localTestDomain);
    return length > suffix && std::strcmp(name + length - suffix, localTestDomain) == 0;
}

} // namespace

// The program's own getaddrinfo comes before the C library's: ".test" names fail here, at once;
// every other name goes on to the real lookup.
extern "C" int getaddrinfo(const char *__restrict name, const char *__restrict service,
                           const struct addrinfo *__restrict hints, struct addrinfo **__restrict result) noexcept
{
    if (isLocalTestName(name)) {
        ++localLookups;
        return EAI_NONAME;
    }
    using Lookup = int (*)(const char *, const char *, const struct addrinfo *, struct addrinfo **);
    static const auto next = reinterpret_cast<Lookup>(::dlsym(RTLD_NEXT, "getaddrinfo"));
    return next ? next(name, service, hints, result) : EAI_SYSTEM;
}

namespace {

const QString dash = QStringLiteral(" \u2014 ");
const QString passphraseHint = QStringLiteral(" \u2014 if the key has a passphrase, make sure it's entered.");

TransferSite makeSite(const QString &host, qint64 port, TransferSite::AuthMethod method = TransferSite::AuthMethod::Password,
                      const QString &keyPath = QString(), qint64 timeout = 15)
{
    TransferSite site;
    site.host = host;
    site.port = port;
    site.username = QStringLiteral("someone");
    site.authMethod = method;
    site.privateKeyPath = keyPath;
    site.connectionTimeout = timeout;
    return site;
}

// The error connect fails with; a connect that succeeds fails the test.
std::optional<TransferError> connectError(const TransferSite &site, std::optional<QString> secret)
{
    auto session = std::make_shared<SFTPSession>(site);
    try {
        awaitTask(session->connect(std::move(secret)));
    } catch (const TransferError &error) {
        if (awaitTask(session->isConnected()))
            return std::nullopt;
        return error;
    }
    return std::nullopt;
}

// A TCP listener on 127.0.0.1 that never accepts: the kernel completes the handshake, and the
// peer then waits for an SSH greeting that never comes.
struct SilentListener {
    int fd = -1;
    quint16 port = 0;
    SilentListener()
    {
        fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd, reinterpret_cast<sockaddr *>(&a), sizeof a);
        ::listen(fd, 4);
        socklen_t len = sizeof a;
        ::getsockname(fd, reinterpret_cast<sockaddr *>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~SilentListener() { ::close(fd); }
    // A port where nothing listens any more.
    static quint16 closedPort()
    {
        SilentListener l;
        return l.port;
    }
};

// Accepts one connection and closes it at once, as a relay does that cannot reach its server.
class ClosingListener {
public:
    ClosingListener()
    {
        m_thread = std::thread([this] {
            const int fd = ::accept(m_listener.fd, nullptr, nullptr);
            if (fd >= 0)
                ::close(fd);
        });
    }
    ~ClosingListener() { m_thread.join(); }
    quint16 port() const { return m_listener.port; }

private:
    SilentListener m_listener;
    std::thread m_thread;
};

// Accepts one connection, reads the client's identification and first packet (KEXINIT) and
// keeps their name lists.
class KexInitCapture {
public:
    KexInitCapture()
    {
        m_thread = std::thread([this] { run(); });
    }
    ~KexInitCapture() { m_thread.join(); }
    quint16 port() const { return m_listener.port; }
    QString identification;
    std::map<QString, QStringList> lists;

private:
    bool readAll(int fd, char *out, size_t n)
    {
        size_t done = 0;
        while (done < n) {
            const ssize_t r = ::recv(fd, out + done, n - done, 0);
            if (r <= 0)
                return false;
            done += size_t(r);
        }
        return true;
    }
    void run()
    {
        const int fd = ::accept(m_listener.fd, nullptr, nullptr);
        if (fd < 0)
            return;
        const char greeting[] = "SSH-2.0-OpenSSH_9.2\r\n";
        ::send(fd, greeting, sizeof greeting - 1, MSG_NOSIGNAL);
        QByteArray line;
        char c = 0;
        while (readAll(fd, &c, 1) && c != '\n')
            line.append(c);
        identification = QString::fromLatin1(line.trimmed());
        char header[5];
        if (readAll(fd, header, 5)) {
            const uint32_t length = qFromBigEndian<uint32_t>(header);
            QByteArray rest(qsizetype(length - 1), '\0');
            if (length < 1 << 16 && readAll(fd, rest.data(), size_t(rest.size()))) {
                const QByteArray payload = rest.left(rest.size() - uchar(header[4]));
                qsizetype pos = 17; // message type and cookie
                const char *names[] = {"kex", "hostkey", "cipher", "cipher_sc", "mac", "mac_sc"};
                for (const char *name : names) {
                    const uint32_t n = qFromBigEndian<uint32_t>(payload.constData() + pos);
                    lists[QLatin1String(name)] = QString::fromLatin1(payload.mid(pos + 4, qsizetype(n)))
                                                     .split(QLatin1Char(','), Qt::SkipEmptyParts);
                    pos += 4 + qsizetype(n);
                }
            }
        }
        ::close(fd);
    }
    SilentListener m_listener;
    std::thread m_thread;
};

} // namespace

class TestSftpConnect : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void factory_data();
    void factory();
    void connectRefusesBeforeTheNetwork_data();
    void connectRefusesBeforeTheNetwork();
    void closedPortIsConnectionFailure();
    void unreachableServersSayWhy_data();
    void unreachableServersSayWhy();
    void hostNamesThatSoundLikeLoginStayConnectionFailures_data();
    void hostNamesThatSoundLikeLoginStayConnectionFailures();
    void silentServerTimesOut();
    void stopEndsAConnectUnderWay_data();
    void stopEndsAConnectUnderWay();
    void timeoutOfZeroRunsNoRace();
    void hugeTimeoutIsHarmless();
    void proposalCarriesTheAdditions();
    void libsshDefaultsAreWhatWeAssume();
    void etmAdvertiser();
    void authenticationFailureTextTest_data();
    void authenticationFailureTextTest();
    void disconnectWithoutConnection();

private:
    QTemporaryDir m_keys;
    QString m_keygenFailure; // why the keys ssh-keygen makes are missing
    QString key(const QString &name) const { return m_keys.filePath(name); }
};

void TestSftpConnect::initTestCase()
{
    // Connects reach the known-hosts files: this process's own, never the user's.
    TestSupport::usePrivateHome();
    QVERIFY(m_keys.isValid());
    const QList<QStringList> jobs = {
        {QStringLiteral("-t"), QStringLiteral("ecdsa"), QStringLiteral("-N"), QString(), QStringLiteral("-f"), key(QStringLiteral("ecdsa"))},
        {QStringLiteral("-t"), QStringLiteral("rsa"), QStringLiteral("-m"), QStringLiteral("PEM"), QStringLiteral("-N"), QString(), QStringLiteral("-f"), key(QStringLiteral("pem"))},
        {QStringLiteral("-t"), QStringLiteral("ed25519"), QStringLiteral("-N"), QStringLiteral("right"), QStringLiteral("-f"), key(QStringLiteral("ed25519-pass"))},
    };
    // Only the rows that read these keys need ssh-keygen; they fail or skip on their own.
    const QString keygen = TestSupport::findTool(QStringLiteral("ssh-keygen"), &m_keygenFailure);
    for (const QStringList &args : jobs) {
        if (!m_keygenFailure.isEmpty())
            break;
        m_keygenFailure = TestSupport::runTool(keygen, QStringList{QStringLiteral("-q")} + args);
    }
    QFile bad(key(QStringLiteral("latin1")));
    QVERIFY(bad.open(QIODevice::WriteOnly));
    bad.write("-----BEGIN OPENSSH PRIVATE KEY-----\n\xff\xfe\n");
    QFile large(key(QStringLiteral("large")));
    QVERIFY(large.open(QIODevice::WriteOnly));
    QVERIFY(large.resize(2 * 1024 * 1024));
}

void TestSftpConnect::factory_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("user");
    QTest::addColumn<qint64>("port");
    QTest::addColumn<TransferProtocolKind>("protocol");
    QTest::addColumn<QString>("made"); // "" for a refusal
    QTest::newRow("empty host") << QString() << QStringLiteral("u") << qint64(22) << TransferProtocolKind::Sftp << QString();
    QTest::newRow("blank user") << QStringLiteral("h") << QStringLiteral("  ") << qint64(22) << TransferProtocolKind::Sftp << QString();
    QTest::newRow("port 0") << QStringLiteral("h") << QStringLiteral("u") << qint64(0) << TransferProtocolKind::Sftp << QString();
    QTest::newRow("port 70000") << QStringLiteral("h") << QStringLiteral("u") << qint64(70000) << TransferProtocolKind::Sftp << QString();
    QTest::newRow("invalid FTP") << QStringLiteral("h") << QString() << qint64(21) << TransferProtocolKind::Ftp << QString();
    QTest::newRow("SFTP") << QStringLiteral("h") << QStringLiteral("u") << qint64(22) << TransferProtocolKind::Sftp << QStringLiteral("sftp");
    QTest::newRow("FTP") << QStringLiteral("h") << QStringLiteral("u") << qint64(21) << TransferProtocolKind::Ftp << QStringLiteral("ftp");
}

void TestSftpConnect::factory()
{
    QFETCH(QString, host);
    QFETCH(QString, user);
    QFETCH(qint64, port);
    QFETCH(TransferProtocolKind, protocol);
    QFETCH(QString, made);
    TransferSite site = makeSite(host, port);
    site.username = user;
    site.transferProtocol = protocol;
    auto log = LogCapture::install();
    try {
        auto session = TransferSessionFactory::makeSession(site);
        QVERIFY(!made.isEmpty());
        if (made == QLatin1String("sftp"))
            QVERIFY(dynamic_cast<SFTPSession *>(session.get()));
        else
            QVERIFY(dynamic_cast<FTPSession *>(session.get()));
        QCOMPARE(session->site(), site);
        QVERIFY(!awaitTask(session->isConnected()));
    } catch (const TransferError &error) {
        QVERIFY(made.isEmpty());
        QCOMPARE(error.kind(), TransferError::Kind::InvalidSite);
        QCOMPARE(error.description(), QStringLiteral("This site isn't configured yet: host and username are required."));
    }
    QVERIFY(log->lines().isEmpty());
}

void TestSftpConnect::connectRefusesBeforeTheNetwork_data()
{
    using M = TransferSite::AuthMethod;
    QTest::addColumn<qint64>("port");
    QTest::addColumn<M>("method");
    QTest::addColumn<QString>("keyPath");
    QTest::addColumn<std::optional<QString>>("secret");
    QTest::addColumn<TransferError::Kind>("kind");
    QTest::addColumn<QString>("description"); // exact; or, when it ends with "…", a prefix
    const auto none = std::optional<QString>();
    const auto pw = std::optional<QString>(QStringLiteral("pw"));
    QTest::newRow("port 0 before secrets") << qint64(0) << M::Password << QString() << none
        << TransferError::Kind::InvalidSite << QStringLiteral("This site isn't configured yet: host and username are required.");
    QTest::newRow("no password") << qint64(9) << M::Password << QString() << none
        << TransferError::Kind::AuthenticationFailed << QStringLiteral("Authentication failed") + dash + QStringLiteral("no password supplied");
    QTest::newRow("empty password") << qint64(9) << M::Password << QString() << std::optional<QString>(QString())
        << TransferError::Kind::AuthenticationFailed << QStringLiteral("Authentication failed") + dash + QStringLiteral("no password supplied");
    QTest::newRow("no key chosen") << qint64(9) << M::PrivateKey << QString() << pw
        << TransferError::Kind::InvalidSite << QStringLiteral("This site isn't configured yet: no private key file chosen.");
    QTest::newRow("key path of blanks") << qint64(9) << M::PrivateKey << QStringLiteral("   ") << pw
        << TransferError::Kind::KeyFileUnreadable << QStringLiteral("Couldn't read the private key at ") + QStringLiteral("   ") + dash + QStringLiteral("…");
    QTest::newRow("missing key") << qint64(9) << M::PrivateKey << key(QStringLiteral("nope")) << pw
        << TransferError::Kind::KeyFileUnreadable << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("nope")) + dash + QStringLiteral("…");
    QTest::newRow("not UTF-8") << qint64(9) << M::PrivateKey << key(QStringLiteral("latin1")) << pw
        << TransferError::Kind::KeyFileUnreadable << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("latin1")) + dash + QStringLiteral("…");
    QTest::newRow("a device") << qint64(9) << M::PrivateKey << QStringLiteral("/dev/zero") << pw
        << TransferError::Kind::KeyFileUnreadable << QStringLiteral("Couldn't read the private key at /dev/zero") + dash + QStringLiteral("It isn't a regular file.");
    QTest::newRow("too large") << qint64(9) << M::PrivateKey << key(QStringLiteral("large")) << pw
        << TransferError::Kind::KeyFileUnreadable
        << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("large")) + dash + QStringLiteral("The file is too large to be a private key.");
    QTest::newRow("ECDSA") << qint64(9) << M::PrivateKey << key(QStringLiteral("ecdsa")) << none
        << TransferError::Kind::UnsupportedKeyType
        << QStringLiteral("ecdsa-sha2-nistp256 keys can't be read from disk by this client yet \u2014 only ed25519 and RSA can.");
    QTest::newRow("PEM") << qint64(9) << M::PrivateKey << key(QStringLiteral("pem")) << none
        << TransferError::Kind::UnsupportedKeyType
        << QStringLiteral("Couldn't identify the key at %1. It must be an OpenSSH-format private key (one starting -----BEGIN OPENSSH PRIVATE KEY-----).").arg(key(QStringLiteral("pem")));
    QTest::newRow("encrypted, no passphrase") << qint64(9) << M::PrivateKey << key(QStringLiteral("ed25519-pass")) << none
        << TransferError::Kind::KeyFileUnreadable
        << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("ed25519-pass")) + dash + QStringLiteral("The key is encrypted and no passphrase was given.") + passphraseHint;
    QTest::newRow("encrypted, empty passphrase") << qint64(9) << M::PrivateKey << key(QStringLiteral("ed25519-pass")) << std::optional<QString>(QString())
        << TransferError::Kind::KeyFileUnreadable
        << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("ed25519-pass")) + dash + QStringLiteral("The key is encrypted and no passphrase was given.") + passphraseHint;
    QTest::newRow("encrypted, wrong passphrase") << qint64(9) << M::PrivateKey << key(QStringLiteral("ed25519-pass")) << std::optional<QString>(QStringLiteral("wrong"))
        << TransferError::Kind::KeyFileUnreadable
        << QStringLiteral("Couldn't read the private key at ") + key(QStringLiteral("ed25519-pass")) + dash
               + QStringLiteral("The key couldn't be decrypted: the passphrase is wrong or the key is damaged.") + passphraseHint;
}

void TestSftpConnect::connectRefusesBeforeTheNetwork()
{
    QFETCH(qint64, port);
    QFETCH(TransferSite::AuthMethod, method);
    QFETCH(QString, keyPath);
    QFETCH(std::optional<QString>, secret);
    QFETCH(TransferError::Kind, kind);
    QFETCH(QString, description);
    const QStringList generated = {key(QStringLiteral("ecdsa")), key(QStringLiteral("pem")), key(QStringLiteral("ed25519-pass"))};
    if (generated.contains(keyPath))
        FERRO_REQUIRE(m_keygenFailure.isEmpty(), m_keygenFailure);
    // Port 9 of a listener that never answers: any network step would time out, not fail fast.
    auto log = LogCapture::install();
    const auto error = connectError(makeSite(QStringLiteral("127.0.0.1"), port, method, keyPath, 1), secret);
    QVERIFY(error);
    QCOMPARE(error->kind(), kind);
    if (description.endsWith(QStringLiteral("…")))
        QVERIFY2(error->description().startsWith(description.chopped(1)), qPrintable(error->description()));
    else
        QCOMPARE(error->description(), description);
    QVERIFY2(log->lines().isEmpty(), qPrintable(log->lines().join(QLatin1Char('\n'))));
}

void TestSftpConnect::closedPortIsConnectionFailure()
{
    const quint16 port = SilentListener::closedPort();
    auto log = LogCapture::install();
    const auto error = connectError(makeSite(QStringLiteral("127.0.0.1"), port), QStringLiteral("pw"));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    QCOMPARE(error->description(), QStringLiteral("Couldn't reach 127.0.0.1:%1").arg(port) + dash + QStringLiteral("Connection refused"));
    const QStringList lines = log->lines();
    QCOMPARE(lines.size(), 2);
    QCOMPARE(lines[0], QStringLiteral("I transmit SFTP connect \u2192 127.0.0.1:%1 user=someone auth=password").arg(port));
    QVERIFY2(lines[1].startsWith(QStringLiteral("E transmit SshConnection::connect threw: type=SshConnectError raw=SshConnectError(step: tcpConnect")),
             qPrintable(lines[1]));
}

void TestSftpConnect::unreachableServersSayWhy_data()
{
    QTest::addColumn<bool>("closing");
    QTest::addColumn<QString>("detail");
    // A multicast address: the system refuses a TCP connection to it at once, as it does for a
    // network it has no route to; nothing is sent.
    QTest::newRow("no route") << false << "there is no route to that host from this network";
    // Closed at once: libssh says "Socket error: disconnected", or "… reset by peer" when its
    // greeting was on its way.
    QTest::newRow("closed before answering") << true << "the connection was closed before the SSH handshake was done";
}

// Failures before the server has said anything tell what happened in words, not in the texts
// of the system or of libssh ("Socket error: disconnected").
void TestSftpConnect::unreachableServersSayWhy()
{
    QFETCH(bool, closing);
    QFETCH(QString, detail);
    std::optional<ClosingListener> listener;
    if (closing)
        listener.emplace();
    const QString host = closing ? QStringLiteral("127.0.0.1") : QStringLiteral("224.0.0.1");
    const qint64 port = closing ? listener->port() : 22;
    const auto error = connectError(makeSite(host, port, TransferSite::AuthMethod::Password, QString(), 15),
                                    QStringLiteral("pw"));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    QCOMPARE(error->description(), QStringLiteral("Couldn't reach %1:%2").arg(host).arg(port) + dash + detail);
}

void TestSftpConnect::hostNamesThatSoundLikeLoginStayConnectionFailures_data()
{
    // Names this program answers itself (getaddrinfo above): the lookup fails without asking any
    // name server; the failure text still carries the name.
    QTest::addColumn<QString>("host");
    QTest::newRow("oauth") << QStringLiteral("oauth.example.test");
    QTest::newRow("all three words") << QStringLiteral("password-auth-permission-denied.example.test");
}

void TestSftpConnect::hostNamesThatSoundLikeLoginStayConnectionFailures()
{
    // The failing step decides, not whether the error text happens to contain the host name.
    QFETCH(QString, host);
    auto log = LogCapture::install();
    const int lookups = localLookups;
    const auto error = connectError(makeSite(host, 22, TransferSite::AuthMethod::Password, QString(), 5), QStringLiteral("pw"));
    QVERIFY(localLookups > lookups);
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    QCOMPARE(error->host(), host);
    QVERIFY(error->description().startsWith(QStringLiteral("Couldn't reach %1:22").arg(host) + dash));
    QVERIFY2(SFTPSession::isAuthenticationFailure(log->lines().last()), qPrintable(log->lines().last()));
}

void TestSftpConnect::silentServerTimesOut()
{
    SilentListener listener;
    auto log = LogCapture::install();
    const auto error = connectError(makeSite(QStringLiteral("127.0.0.1"), listener.port, TransferSite::AuthMethod::Password, QString(), 1),
                                    QStringLiteral("pw"));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    QCOMPARE(error->description(), QStringLiteral("Couldn't reach 127.0.0.1:%1").arg(listener.port) + dash + QStringLiteral("timed out after 1s"));
    QVERIFY(!log->any(QStringLiteral(" threw:")));
    QCOMPARE(log->lines().size(), 1); // the connect line only
}

// Quitting or closing a site stops a connect under way rather than waiting out its time-out: it
// ends at once, cancelled, with no connection left and nothing logged as a failure.
void TestSftpConnect::stopEndsAConnectUnderWay_data()
{
    QTest::addColumn<bool>("beforeItStarts");
    QTest::newRow("waiting for the greeting") << false;
    QTest::newRow("stopped before it starts") << true;
}

void TestSftpConnect::stopEndsAConnectUnderWay()
{
    QFETCH(bool, beforeItStarts);
    SilentListener listener;
    auto log = LogCapture::install();
    // A time-out no test waits for: only the stop can end the attempt in time.
    auto session = std::make_shared<SFTPSession>(
        makeSite(QStringLiteral("127.0.0.1"), listener.port, TransferSite::AuthMethod::Password, QString(), 600));
    std::stop_source stop;
    if (beforeItStarts)
        stop.request_stop();
    bool done = false;
    std::optional<TransferError> error;
    auto connecting = [&]() -> QCoro::Task<void> {
        try {
            co_await session->connect(QStringLiteral("pw"), stop.get_token());
        } catch (const TransferError &e) {
            error = e;
        }
        done = true;
    }();
    if (!beforeItStarts) {
        // The kernel has answered the handshake once the connection waits in the listener's queue.
        pollfd pending {listener.fd, POLLIN, 0};
        QTRY_VERIFY(::poll(&pending, 1, 0) == 1);
        QVERIFY(!done);
        stop.request_stop();
    }
    QTRY_VERIFY_WITH_TIMEOUT(done, 10000);
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::Cancelled);
    QVERIFY(!awaitTask(session->isConnected()));
    QVERIFY2(!log->any(QStringLiteral(" threw:")), qPrintable(log->lines().join(u'\n')));
    QCOMPARE(log->any(QStringLiteral("SFTP connect")), !beforeItStarts);
}

void TestSftpConnect::timeoutOfZeroRunsNoRace()
{
    // No limit of the session's own: the attempt ends at the transport's bound instead, which is
    // a library failure (logged), not the race's "timed out after 0s".
    SilentListener listener;
    auto log = LogCapture::install();
    auto session = std::make_shared<SFTPSession>(
        makeSite(QStringLiteral("127.0.0.1"), listener.port, TransferSite::AuthMethod::Password, QString(), 0));
    session->setUnlimitedConnectBound(std::chrono::milliseconds(300));
    try {
        const std::optional<QString> secret(QStringLiteral("pw"));
        awaitTask(session->connect(secret));
        QFAIL("connected to a silent server");
    } catch (const TransferError &e) {
        QCOMPARE(e.kind(), TransferError::Kind::ConnectionFailed);
        QVERIFY2(!e.description().contains(QStringLiteral("timed out after")), qPrintable(e.description()));
    }
    QVERIFY(log->any(QStringLiteral("E transmit SshConnection::connect threw: type=SshConnectError raw=SshConnectError(step: handshake, reason: timedOut")));
}

void TestSftpConnect::hugeTimeoutIsHarmless()
{
    const quint16 port = SilentListener::closedPort();
    const auto error = connectError(makeSite(QStringLiteral("127.0.0.1"), port, TransferSite::AuthMethod::Password, QString(),
                                             std::numeric_limits<qint64>::max()),
                                    QStringLiteral("pw"));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    QVERIFY(error->description().endsWith(QStringLiteral("Connection refused")));
}

void TestSftpConnect::proposalCarriesTheAdditions()
{
    KexInitCapture capture;
    auto log = LogCapture::install();
    const auto error = connectError(makeSite(QStringLiteral("127.0.0.1"), capture.port(), TransferSite::AuthMethod::Password, QString(), 5),
                                    QStringLiteral("pw"));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::ConnectionFailed);
    // libssh's identification is fixed; it cannot be "…_1.0".
    QVERIFY2(capture.identification.startsWith(QStringLiteral("SSH-2.0-libssh")), qPrintable(capture.identification));
    const QStringList kex = capture.lists[QStringLiteral("kex")];
    QVERIFY(kex.contains(QStringLiteral("diffie-hellman-group14-sha256")));
    QVERIFY(kex.contains(QStringLiteral("diffie-hellman-group14-sha1")));
    QVERIFY(kex.contains(QStringLiteral("curve25519-sha256")));
    QVERIFY(capture.lists[QStringLiteral("hostkey")].contains(QStringLiteral("ssh-rsa")));
    QVERIFY(capture.lists[QStringLiteral("hostkey")].contains(QStringLiteral("ssh-ed25519")));
    for (const char *direction : {"cipher", "cipher_sc"}) {
        const QStringList ciphers = capture.lists[QLatin1String(direction)];
        QVERIFY(ciphers.contains(QStringLiteral("aes128-ctr")));
        QVERIFY(ciphers.contains(QStringLiteral("aes256-gcm@openssh.com")));
        QVERIFY(!ciphers.contains(ETMMacAdvertiser::cipherName()));
    }
    for (const char *direction : {"mac", "mac_sc"}) {
        const QStringList macs = capture.lists[QLatin1String(direction)];
        QVERIFY(macs.contains(QStringLiteral("hmac-sha2-256-etm@openssh.com")));
        QVERIFY(macs.contains(QStringLiteral("hmac-sha2-512-etm@openssh.com")));
        // libssh keeps only MACs it implements: the umac names cannot be offered.
        QVERIFY(!macs.contains(QStringLiteral("umac-128-etm@openssh.com")));
        QVERIFY(!macs.contains(QStringLiteral("umac-64-etm@openssh.com")));
    }
}

void TestSftpConnect::libsshDefaultsAreWhatWeAssume()
{
    // A plain libssh session, no algorithm set: what it proposes must be the defaults our
    // additions are merged into, or a libssh upgrade would silently drop algorithms.
    KexInitCapture capture;
    std::thread client([port = capture.port()] {
        ssh_session s = ssh_new();
        const int off = 0;
        const int p = port;
        const long timeout = 5;
        ssh_options_set(s, SSH_OPTIONS_PROCESS_CONFIG, &off);
        ssh_options_set(s, SSH_OPTIONS_HOST, "127.0.0.1");
        ssh_options_set(s, SSH_OPTIONS_PORT, &p);
        ssh_options_set(s, SSH_OPTIONS_TIMEOUT, &timeout);
        ssh_connect(s);
        ssh_free(s);
    });
    client.join();
    QStringList kex = capture.lists[QStringLiteral("kex")];
    kex.removeIf([](const QString &n) { return n == QLatin1String("ext-info-c") || n.startsWith(QLatin1String("kex-strict")); });
    QCOMPARE(kex, SshAlgorithms::defaultKeyExchanges());
    QCOMPARE(capture.lists[QStringLiteral("cipher")], SshAlgorithms::defaultCiphers());
    QCOMPARE(capture.lists[QStringLiteral("mac")], SshAlgorithms::defaultMacs());
    QCOMPARE(capture.lists[QStringLiteral("hostkey")], SshAlgorithms::defaultHostKeys());

    // Every connect gets its own value.
    SshAlgorithms first = sshAlgorithms();
    first.macs.clear();
    QCOMPARE(sshAlgorithms().macs, ETMMacAdvertiser::macNames());
}

void TestSftpConnect::etmAdvertiser()
{
    QCOMPARE(ETMMacAdvertiser::macNames(),
             (QStringList{QStringLiteral("hmac-sha2-256-etm@openssh.com"), QStringLiteral("hmac-sha2-512-etm@openssh.com"),
                          QStringLiteral("umac-128-etm@openssh.com"), QStringLiteral("umac-64-etm@openssh.com")}));
    QCOMPARE(ETMMacAdvertiser::cipherBlockSize, 16);
    QCOMPARE(ETMMacAdvertiser::macLength(), 0);
    const QString name = ETMMacAdvertiser::cipherName();
    QCOMPARE(name.size(), 40);
    QCOMPARE(name.count(QLatin1Char('@')), 1);
    QVERIFY(name.endsWith(QStringLiteral(".invalid")));
    const QString misuse = QStringLiteral(
        "ETMMacAdvertiser was selected as the active cipher. It is a MAC-name advertisement only and cannot "
        "encrypt. The AES-GCM scheme should always win the cipher negotiation \u2014 see ETMMacAdvertiser.");
    try {
        ETMMacAdvertiser advertiser(QByteArray(64, 'k'), QStringLiteral("hmac-sha2-256-etm@openssh.com"));
        QFAIL("constructed");
    } catch (const ETMAdvertiserMisuse &e) {
        QCOMPARE(QString::fromUtf8(e.what()), misuse);
        QCOMPARE(e.description(), misuse);
        QVERIFY(!SFTPSession::isAuthenticationFailure(misuse));
    }
    QVERIFY_THROWS_EXCEPTION(ETMAdvertiserMisuse, ETMMacAdvertiser::keySizes(QStringLiteral("umac-64-etm@openssh.com")));
}

void TestSftpConnect::authenticationFailureTextTest_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<bool>("auth");
    QTest::newRow("capitals") << QStringLiteral("SSH: PERMISSION DENIED (publickey)") << true;
    QTest::newRow("auth") << QStringLiteral("Authentication refused") << true;
    QTest::newRow("password") << QStringLiteral("bad Password") << true;
    QTest::newRow("none") << QStringLiteral("Connection refused") << false;
}

void TestSftpConnect::authenticationFailureTextTest()
{
    QFETCH(QString, text);
    QFETCH(bool, auth);
    QCOMPARE(SFTPSession::isAuthenticationFailure(text), auth);
}

void TestSftpConnect::disconnectWithoutConnection()
{
    auto log = LogCapture::install();
    auto session = std::make_shared<SFTPSession>(makeSite(QStringLiteral("example.invalid"), 22));
    awaitTask(session->disconnect());
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Disconnected from example.invalid")});
    QVERIFY(!awaitTask(session->isConnected()));
    QVERIFY_THROWS_EXCEPTION(TransferError, awaitTask(session->list(QStringLiteral("/"), {})));
}

QTEST_GUILESS_MAIN(TestSftpConnect)
#include "tst_sftpconnect.moc"
