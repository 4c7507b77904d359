// Quitting while a connection opens, again and again, each time as a process of its own: the
// application object against the sshd fixture, reached through a proxy that can hold back the
// server's greeting so that a connect stays under way for as long as the test likes. Whatever
// the moment of the quit, every connection has stopped before the application object goes, and
// the process ends cleanly (status 0, no sanitizer report, no quit cut short). Quitting while
// Nearcast advertises and a search for servers runs does not wait for the DNS-SD daemon.

#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QFile>
#include <QPointer>
#include <QScopeGuard>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <cstring>
#include <memory>
#include <sched.h>
#include <unistd.h>

namespace {

// Accepts on 127.0.0.1 and relays each connection to the server, except the connections whose
// number (from 1) is held: those are accepted and then left waiting, greeting and all.
class Proxy : public QObject {
public:
    Proxy(QString host, quint16 port, QList<int> held) : m_host(std::move(host)), m_port(port), m_held(std::move(held))
    {
        m_server.listen(QHostAddress::LocalHost);
        QObject::connect(&m_server, &QTcpServer::newConnection, this, [this] { accept(); });
    }

    quint16 port() const { return m_server.serverPort(); }
    int accepted() const { return m_accepted; }

private:
    void accept()
    {
        while (QTcpSocket *client = m_server.nextPendingConnection()) {
            ++m_accepted;
            client->setParent(this);
            QObject::connect(client, &QTcpSocket::disconnected, client, &QObject::deleteLater);
            if (m_held.contains(m_accepted)) {
                // What the client says is read and dropped; nothing goes back.
                QObject::connect(client, &QTcpSocket::readyRead, client, [client] { client->readAll(); });
                continue;
            }
            auto *server = new QTcpSocket(client);
            const QPointer<QTcpSocket> upstream(server);
            QObject::connect(client, &QTcpSocket::readyRead, server, [client, upstream] {
                if (upstream)
                    upstream->write(client->readAll());
            });
            QObject::connect(server, &QTcpSocket::readyRead, client, [client, server] { client->write(server->readAll()); });
            QObject::connect(server, &QTcpSocket::connected, client, [client, server] {
                server->write(client->readAll());
            });
            QObject::connect(server, &QTcpSocket::disconnected, client, [client] { client->disconnectFromHost(); });
            QObject::connect(client, &QTcpSocket::disconnected, server, [server] { server->disconnectFromHost(); });
            server->connectToHost(m_host, m_port);
        }
    }

    QString m_host;
    quint16 m_port = 0;
    QList<int> m_held;
    QTcpServer m_server;
    int m_accepted = 0;
};

bool hasSanitizerReport(const QByteArray &output)
{
    return output.contains("Sanitizer") || output.contains("runtime error:");
}

// A home and XDG folders of the probe's own, below user.
QProcessEnvironment probeEnvironment(const QTemporaryDir &user)
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *folder : {"home", "data", "config", "state", "cache", "runtime"})
        QDir().mkpath(user.filePath(QString::fromLatin1(folder)));
    QFile::setPermissions(user.filePath(QStringLiteral("runtime")),
                          QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    env.insert(QStringLiteral("HOME"), user.filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_DATA_HOME"), user.filePath(QStringLiteral("data")));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), user.filePath(QStringLiteral("config")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), user.filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), user.filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), user.filePath(QStringLiteral("runtime")));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    return env;
}

} // namespace

class TestShellQuit : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void quitWhileAConnectionOpens_data();
    void quitWhileAConnectionOpens();
    void quitDoesNotWaitForTheDnsSdDaemon();

private:
    TestSupport::SshdFixture m_sshd;
    QString m_remote;
};

void TestShellQuit::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    m_remote = m_sshd.makeRemoteDir(QStringLiteral("shell-quit"));
    QVERIFY(!m_remote.isEmpty());
    // Large enough that no download of it ends before the quit; sparse, so it takes no room.
    QFile big(m_remote + QStringLiteral("/big.bin"));
    QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(4) << 30));
}

void TestShellQuit::quitWhileAConnectionOpens_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QList<int>>("held");
    // Milliseconds from the start to the quit; "stdin": once the proxy has accepted the held
    // connection; "session", "listing": as the browser's login is done, as it lists its folder.
    QTest::addColumn<QString>("when");

    // The browser's connect: the connection is its first.
    QTest::newRow("browser: the greeting never comes") << "browser" << QList<int> {1} << "stdin";
    QTest::newRow("browser: at once") << "browser" << QList<int> {} << "0";
    // Somewhere in key exchange, login or the SFTP channel, as the machine's speed has it.
    QTest::newRow("browser: after 150 ms") << "browser" << QList<int> {} << "150";
    QTest::newRow("browser: asking for the starting folder") << "browser" << QList<int> {} << "session";
    QTest::newRow("browser: listing the starting folder") << "browser" << QList<int> {} << "listing";
    // The download's own connect, once the browser shows the folder: the connection is the second.
    QTest::newRow("transfer: the greeting never comes") << "transfer" << QList<int> {2} << "stdin";
    for (const char *ms : {"0", "150"})
        QTest::addRow("transfer: after %s ms", ms) << "transfer" << QList<int> {} << ms;
}

void TestShellQuit::quitWhileAConnectionOpens()
{
    QFETCH(QString, mode);
    QFETCH(QList<int>, held);
    QFETCH(QString, when);

    // Twice for each moment: a quit that only sometimes goes wrong should not pass by luck.
    for (int run = 1; run <= 2; ++run) {
        Proxy proxy(m_sshd.host, m_sshd.port, held);
        QTemporaryDir user;
        QVERIFY(user.isValid());
        const QProcessEnvironment env = probeEnvironment(user);

        QProcess probe;
        probe.setProcessEnvironment(env);
        probe.setProcessChannelMode(QProcess::MergedChannels);
        probe.start(QStringLiteral(QUIT_PROBE),
                    {m_sshd.host, QString::number(proxy.port()), m_sshd.user, m_sshd.password, m_remote, mode,
                     when});
        QVERIFY(probe.waitForStarted(30000));
        QByteArray output;
        QObject::connect(&probe, &QProcess::readyRead, &probe, [&] { output += probe.readAll(); });
        // The end of what it said, where a report or the thread count stands.
        const auto describe = [&] {
            return QStringLiteral("run %1, status %2:\n%3")
                .arg(run)
                .arg(probe.state() == QProcess::NotRunning ? probe.exitCode() : -1)
                .arg(QString::fromUtf8(output.right(700)));
        };

        if (when == QLatin1String("stdin")) {
            QVERIFY2(QTest::qWaitFor([&] { return proxy.accepted() >= held.last() || probe.state() == QProcess::NotRunning; },
                                     60000),
                     qPrintable(describe()));
            QVERIFY2(probe.state() == QProcess::Running, qPrintable(describe()));
            probe.write("quit\n");
        }
        const bool ended = QTest::qWaitFor([&] { return probe.state() == QProcess::NotRunning; }, 120000);
        if (!ended) {
            probe.kill();
            probe.waitForFinished(10000);
        }
        output += probe.readAll();
        QVERIFY2(ended, qPrintable(describe()));
        QVERIFY2(output.contains("started"), qPrintable(describe()));
        QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, qPrintable(describe()));
        QVERIFY2(output.contains("session threads still working: 0"), qPrintable(describe()));
        QVERIFY2(!hasSanitizerReport(output), qPrintable(describe()));

        QFile log(user.filePath(QStringLiteral("state/Orvo/Logs/Ferrolink.log")));
        QVERIFY(log.open(QIODevice::ReadOnly));
        const QByteArray lines = log.readAll();
        QVERIFY2(!lines.contains("Quitting before every transfer had stopped"), lines.constData());
        // A download cut short leaves nothing behind.
        QCOMPARE(QDir(user.filePath(QStringLiteral("home"))).entryList(QDir::Files | QDir::Hidden), QStringList());
    }
}

// The daemon of the avahi fixture's host 4 (which this test shares with no other test that runs at
// the same time) stops answering once the probe advertises and searches; the quit chosen then
// ends the probe at once, long before the bus would give up on the daemon (25 s a call).
void TestShellQuit::quitDoesNotWaitForTheDnsSdDaemon()
{
    const QString fixture = TestSupport::fixtureDir() + QStringLiteral("/avahi");
    const QMap<QString, QString> hosts = TestSupport::readEnvFile(fixture + QStringLiteral("/env"));
    FERRO_REQUIRE(!hosts.isEmpty(), QStringLiteral("the avahi fixture did not run (no %1/env)").arg(fixture));
    FERRO_REQUIRE(!hosts.contains(QStringLiteral("UNAVAILABLE")),
                  QStringLiteral("avahi test hosts unavailable: ") + hosts.value(QStringLiteral("UNAVAILABLE")));
    FERRO_REQUIRE(::geteuid() == 0, QStringLiteral("holding the fixture's daemon and naming the probe's host need root"));
    QFile pidFile(fixture + QStringLiteral("/pids/avahi-h4.pid"));
    QVERIFY(pidFile.open(QIODevice::ReadOnly));
    const auto daemon = static_cast<pid_t>(pidFile.readAll().trimmed().toLongLong());
    QVERIFY(daemon > 0);
    QCOMPARE(::kill(daemon, 0), 0);

    QTemporaryDir user;
    QVERIFY(user.isValid());
    QProcessEnvironment env = probeEnvironment(user);
    env.insert(QStringLiteral("DBUS_SYSTEM_BUS_ADDRESS"), hosts.value(QStringLiteral("BUS_H4")));
    QProcess probe;
    probe.setProcessEnvironment(env);
    probe.setProcessChannelMode(QProcess::MergedChannels);
    // A host name of its own, so that its Nearcast service never takes the name of another
    // test's program on the fixture's network.
    probe.setChildProcessModifier([] {
        static const char name[] = "shell-quit-probe";
        if (::unshare(CLONE_NEWUTS) == 0)
            ::sethostname(name, std::strlen(name));
    });
    probe.start(QStringLiteral(QUIT_PROBE), {QStringLiteral("dnssd")});
    QVERIFY(probe.waitForStarted(30000));
    QByteArray output;
    QObject::connect(&probe, &QProcess::readyRead, &probe, [&] { output += probe.readAll(); });
    const auto held = qScopeGuard([daemon] { ::kill(daemon, SIGCONT); });
    const auto ended = [&probe] { return probe.state() == QProcess::NotRunning; };
    QVERIFY2(QTest::qWaitFor([&] { return ended() || (output.contains("[app] Nearcast advertising as ")
                                                      && output.contains("discovering")); },
                             60000),
             output.right(2000).constData());
    QVERIFY2(!ended(), output.right(2000).constData());

    QCOMPARE(::kill(daemon, SIGSTOP), 0);
    probe.write("quit\n");
    // A quit takes well under a second; the bound is far from that and below one wait for the
    // daemon.
    QVERIFY2(QTest::qWaitFor(ended, 20000), "the quit waited for the DNS-SD daemon");
    ::kill(daemon, SIGCONT);
    output += probe.readAll();
    QVERIFY2(probe.exitStatus() == QProcess::NormalExit && probe.exitCode() == 0, output.right(2000).constData());
    QVERIFY2(!hasSanitizerReport(output), output.right(4000).constData());
}

QTEST_GUILESS_MAIN(TestShellQuit)
#include "tst_shell_quit.moc"
