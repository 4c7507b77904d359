/*
 * Checks that ServerDiscovery finds two services announced over avahi, resolves them and probes
 * their ports, one with a listener behind it and one without. main() sets up the process before Qt
 * starts: it may turn out to be the listener, and otherwise it enters the fixture's host and gets
 * the environment map the test reads ports and names from. The test puts its log sink in place,
 * starts the listener, scans until both servers have a verdict, and then compares the server list
 * as well as the logged lines.
 */
#include "FerrolinkKit/ServerDiscovery.h"
#include "OrvoLog/Log.h"
#include "Platform/tests/dnssd/AvahiHosts.h"

#include <QtTest>

namespace {

// This process runs on host 3; host 1 announces the servers and runs the listener.
constexpr int kHost = 3;

class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        // Other categories are dropped, so the exact line counts below depend on discovery's own
        // messages alone.
        if (entry.category == QLatin1String("discovery"))
            lines.append(entry.message);
    }
    QStringList matching(const QString &prefix) const
    {
        QStringList out;
        for (const QString &line : lines) {
            if (line.startsWith(prefix))
                out.append(line);
        }
        return out;
    }
    QStringList lines;
};

} // namespace

class TestDiscoveryAvahi : public QObject {
    Q_OBJECT
public:
    explicit TestDiscoveryAvahi(QMap<QString, QString> env) : m_env(std::move(env)) {}

private slots:
    void findsResolvesAndProbesRealServers();

private:
    QMap<QString, QString> m_env;
};

void TestDiscoveryAvahi::findsResolvesAndProbesRealServers()
{
    auto sink = std::make_shared<CapturingSink>();
    // The sink has to be there before the scan starts, as the test counts lines from the first
    // "found" on, and Debug lets the detailed ones through.
    Log::shared().setSinks({sink});
    Log::shared().setMinimumLevel(LogLevel::Debug);

    const quint16 openPort = m_env.value("PORT_OPEN").toUShort();
    const quint16 closedPort = m_env.value("PORT_CLOSED").toUShort();
    QProcess listener;
    QVERIFY(AvahiHosts::startListener(listener, m_env, 1, openPort));

    const QString both = m_env.value("SERVICE_BOTH");
    const QString plain = m_env.value("SERVICE_PLAIN");
    const QString address = m_env.value("ADDR_H1");
    {
        ServerDiscovery discovery; // the system's avahi backend, as the application uses it
        discovery.start();
        // Only the fixture's two servers count: a machine may have static services of its own.
        const auto ours = [&] {
            QList<DiscoveredServer> found;
            for (const DiscoveredServer &s : discovery.servers()) {
                if (s.id == both || s.id == plain)
                    found.append(s);
            }
            return found;
        };
        // Two listed servers aren't enough, as one can be listed before its probe has ended. A
        // liveness other than Alive or Unreachable keeps the wait going.
        const auto settled = [&] {
            const auto servers = ours();
            return servers.size() == 2 && std::all_of(servers.begin(), servers.end(), [](const DiscoveredServer &s) {
                       return s.liveness == DiscoveredServer::Liveness::Alive
                           || s.liveness == DiscoveredServer::Liveness::Unreachable;
                   });
        };
        // Runs the event loop and asks settled() again until it holds, for at most 20 s.
        QTRY_VERIFY_WITH_TIMEOUT(settled(), 20000);
        QVERIFY(discovery.isScanning());
        QVERIFY(!discovery.isLocalNetworkDenied());
        QCOMPARE(discovery.lastError(), std::nullopt);

        const QList<DiscoveredServer> servers = ours();
        QCOMPARE(servers[0].id, both); // the SFTP server first
        QVERIFY(servers[0].advertisesSFTP);
        QCOMPARE(servers[0].hostname, std::optional<QString>(m_env.value("HOSTNAME_H1")));
        QCOMPARE(servers[0].port, std::optional<qint64>(openPort));
        QCOMPARE(servers[0].liveness, DiscoveredServer::Liveness::Alive);

        QCOMPARE(servers[1].id, plain);
        QVERIFY(!servers[1].advertisesSFTP);
        QCOMPARE(servers[1].port, std::optional<qint64>(closedPort));
        QCOMPARE(servers[1].liveness, DiscoveredServer::Liveness::Unreachable);

        QCOMPARE(sink->matching("found: " + both).size(), 1);
        // Comparing the whole list checks the text and also that the line was logged once.
        QCOMPARE(sink->matching("resolved " + both),
                 QStringList{QStringLiteral("resolved %1 → %2:%3").arg(both, m_env.value("HOSTNAME_H1")).arg(openPort)});
        QCOMPARE(sink->matching(QStringLiteral("knock %1:%2").arg(address).arg(openPort)),
                 QStringList{QStringLiteral("knock %1:%2 → alive (ready)").arg(address).arg(openPort)});
        // The reason in the brackets isn't compared, only that there was one knock and that it
        // failed.
        const QStringList refused = sink->matching(QStringLiteral("knock %1:%2").arg(address).arg(closedPort));
        QCOMPARE(refused.size(), 1);
        QVERIFY2(refused.first().startsWith(QStringLiteral("knock %1:%2 → no (failed: ").arg(address).arg(closedPort)),
                 qPrintable(refused.first()));

        discovery.stop();
        QVERIFY(!discovery.isScanning());
        QCOMPARE(ours().size(), 2); // stopping keeps what was found
    }
    listener.kill();
    listener.waitForFinished();
    Log::shared().setSinks({});
}

int main(int argc, char **argv)
{
    // This comes first because the same executable is also started as the listener; that copy must
    // not enter the host or run the test.
    if (AvahiHosts::runListenerIfAsked(argc, argv))
        return 0;
    const QMap<QString, QString> env = AvahiHosts::enterHost(argc, argv, kHost);
    QCoreApplication app(argc, argv);
    TestDiscoveryAvahi test(env);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_discovery_avahi.moc"
