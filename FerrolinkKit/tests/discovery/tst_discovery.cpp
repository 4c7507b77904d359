/*
 * Exercises ServerDiscovery against a scripted DNS-SD backend: a test feeds browse results into
 * fake browsers, the model merges them into records, resolves them and knocks at the result, and
 * the test checks records, change signals and log lines. Each test function gets a fresh backend,
 * model and log sink from init(); cleanup() settles open knocks and destroys the model before the
 * backend it points to. The model's knock is replaced by guardedKnock(), which connects to
 * loopback and otherwise answers false or waits for the test. Results arrive through the event
 * loop, so expected changes are polled for, while checks that nothing happened wait briefly first.
 * One test uses the real Avahi backend, and the last three call the static knock directly.
 */
#include "FerrolinkKit/DiscoveredServer.h"
#include "FerrolinkKit/ServerDiscovery.h"
#include "OrvoLog/Log.h"
#include "Platform/DnsSd/AvahiBackend.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QPromise>
#include <QSignalSpy>
#include <QTcpServer>
#include <QTcpSocket>
#include <QtTest>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

using namespace Platform::DnsSd;

namespace {

// The two service types the model browses for; startStopAndScanning() expects their browsers in
// this order.
const QString kSftp = QStringLiteral("_sftp-ssh._tcp");
const QString kSsh = QStringLiteral("_ssh._tcp");

// Keeps log entries in memory so that tests can check the wording, number and level of what the
// model logs.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override { entries.append(entry); }
    // Returns the messages of the discovery category in the order logged; an empty prefix matches
    // them all. The prefix "browse" finds "browse _ssh._tcp failed" but not "browsing
    // _sftp-ssh._tcp", so the two kinds of line can be counted apart.
    QStringList lines(const QString &prefix = {}) const
    {
        QStringList out;
        for (const LogEntry &e : entries) {
            if (e.category == QLatin1String("discovery") && e.message.startsWith(prefix))
                out.append(e.message);
        }
        return out;
    }
    QList<LogEntry> entries;
};

// Builds one browse result. Tests vary the interface index or domain to list the same name more
// than once.
ServiceInstance service(const QString &name, const QString &type, int interfaceIndex = 2,
                        const QString &domain = QStringLiteral("local"))
{
    return ServiceInstance{name, type, domain, interfaceIndex, Protocol::IPv4};
}

ResolvedService answer(const QString &host, quint16 port, const QString &address = QStringLiteral("127.0.0.1"))
{
    ResolvedService result;
    result.hostName = host;
    result.port = port;
    // An empty address leaves the list empty, which stands for a host that resolved by name alone.
    if (!address.isEmpty())
        result.addresses = {QHostAddress(address)};
    return result;
}

// Keeps the order of the list, so comparing the result checks sorting as well as content.
QStringList ids(const QList<DiscoveredServer> &servers)
{
    QStringList out;
    for (const DiscoveredServer &s : servers)
        out.append(s.id);
    return out;
}

// Returns a copy, so the result stays usable after the model changes or drops the record.
std::optional<DiscoveredServer> find(const ServerDiscovery &d, const QString &id)
{
    for (const DiscoveredServer &s : d.servers()) {
        if (s.id == id)
            return s;
    }
    return std::nullopt;
}

// The record's field, or a sentinel while there is no record.
DiscoveredServer record(const ServerDiscovery &d, const QString &id)
{
    if (const auto server = find(d, id))
        return *server;
    DiscoveredServer missing;
    missing.id = QStringLiteral("<missing>");
    return missing;
}

// A port nobody listens on: bound and closed again.
quint16 closedPort()
{
    QTcpServer server;
    // Without a port argument the system picks a free one. The server closes when it goes out of
    // scope, after its port has been read for the return value.
    server.listen(QHostAddress::LocalHost);
    return server.serverPort();
}

} // namespace

// Qt Test runs the private slots in the order declared, on one object, with init() before and
// cleanup() after each test function and each data row.
class TestDiscovery : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();

    void dnsName_data();
    void dnsName();
    void livenessStrings();

    void startStopAndScanning();
    void mergesBothTypesIntoOneRecord();
    void firstTypeDecidesResolution();
    void duplicateReportsPerInterface();
    void orderSftpFirstThenName();
    void vanishing();
    void publishesOnlyRealChanges();
    void resolutionThenProbeAlive();
    void resolutionWithoutPortOrAddress();
    void resolutionThatNeverAnswers();
    void recordRemovedWhileResolving();
    void daemonUnreachableIsDenial();
    void otherBrowseFailure();
    void restartForgetsEverything();
    void secondProbeWhileRunningDoesNothing();
    void probeEndingAfterRecordOrModelHasGone();
    void probeFromBeforeRestartDecidesNothing();

    void withoutSystemBusTheRealBackendReportsDenial();

    void knockAlive();
    void knockRefused();
    void knockTimeout();

private:
    // Must outlive m_discovery, which holds a raw pointer to it. Declared first, it is also
    // destroyed last.
    std::unique_ptr<FakeBackend> m_backend;
    std::unique_ptr<ServerDiscovery> m_discovery;
    std::shared_ptr<CapturingSink> m_sink;
    // Where the model's probes knocked. Only loopback is really connected to: other hosts
    // (".local" names, addresses from a script) must not reach the machine's network.
    QList<std::pair<QString, quint16>> m_knocked;
    // When set, a knock at a host that is not loopback stays open until releaseKnocks() or the
    // test itself finishes its promise.
    bool m_holdKnocks = false;
    // The knocks still waiting. Its size tells a test that a probe has reached its knock.
    QList<std::shared_ptr<QPromise<bool>>> m_heldKnocks;

    // Static, with its arguments taken by value, so that the coroutine frame owns the host string
    // across suspension; a reference could dangle by the time the knock resumes.
    static QCoro::Task<bool> guardedKnock(TestDiscovery *self, QString host, quint16 port, double timeout);
    void releaseKnocks(bool alive);
    void startAndReady();
};

QCoro::Task<bool> TestDiscovery::guardedKnock(TestDiscovery *self, QString host, quint16 port, double timeout)
{
    // Recorded before any decision, so loopback, refused and held knocks all count as attempts.
    self->m_knocked.append({host, port});
    // A host name such as "mini.local" does not parse as an address, gives a null QHostAddress and
    // is therefore not loopback. Names are never looked up here.
    if (QHostAddress(host).isLoopback())
        co_return co_await ServerDiscovery::knock(host, port, timeout);
    if (!self->m_holdKnocks)
        co_return false;
    // Shared between the list and this coroutine's frame: the frame's copy keeps the promise alive
    // while it waits, even after the list has let go of it.
    auto promise = std::make_shared<QPromise<bool>>();
    promise->start();
    self->m_heldKnocks.append(promise);
    co_return co_await promise->future();
}

// Ends the held knocks with the given outcome and leaves the list empty, so a later size of 1
// means a new knock.
void TestDiscovery::releaseKnocks(bool alive)
{
    // The list is emptied before the first promise finishes. A knock that starts as a consequence
    // lands in the new list, where it neither disturbs this loop nor is released by it.
    for (const auto &promise : std::exchange(m_heldKnocks, {})) {
        promise->addResult(alive);
        promise->finish();
    }
}

void TestDiscovery::init()
{
    m_sink = std::make_shared<CapturingSink>();
    // Installed before the model is built, so that nothing the model logs is missed.
    Log::shared().setSinks({m_sink});
    // Some expected lines, such as "gone: Nas", are logged at Debug level and need this minimum to
    // reach the sink.
    Log::shared().setMinimumLevel(LogLevel::Debug);
    m_backend = std::make_unique<FakeBackend>();
    m_discovery = std::make_unique<ServerDiscovery>(m_backend.get());
    // Short, so that a resolution without a scripted answer ends quickly. Tests that need one to
    // stay pending raise it to 30 seconds.
    m_discovery->setResolveTimeout(std::chrono::milliseconds(50));
    m_discovery->setProbeTimeout(0.5);
    // The fixture object lives through all tests, so what the previous one left here has to be
    // cleared.
    m_knocked.clear();
    m_holdKnocks = false;
    // A plain lambda that forwards to the static coroutine. It is not a coroutine itself, so its
    // capture is not needed once the call has returned.
    m_discovery->setKnock([this](QString host, quint16 port, double timeout) {
        return guardedKnock(this, std::move(host), port, timeout);
    });
}

void TestDiscovery::cleanup()
{
    // Comes before the wait below: a record whose knock is still held would stay Probing and the
    // wait would run into its time limit.
    releaseKnocks(false);
    // Let knocks still under way settle, so that nothing outlives the test.
    const auto probing = [this] {
        // probeEndingAfterRecordOrModelHasGone() destroys the model itself, which leaves nothing
        // to wait for.
        if (!m_discovery)
            return false;
        const auto servers = m_discovery->servers();
        return std::any_of(servers.begin(), servers.end(), [](const DiscoveredServer &s) {
            return s.liveness == DiscoveredServer::Liveness::Probing;
        });
    };
    QTRY_VERIFY(!probing());
    // The model goes first because it still refers to the backend.
    m_discovery.reset();
    m_backend.reset();
    Log::shared().setSinks({});
}

// Brings the model to the state most tests begin from: both browsers exist and scanning has been
// reported, so browse results can be scripted.
void TestDiscovery::startAndReady()
{
    m_discovery->start();
    QTRY_VERIFY(m_discovery->isScanning());
}

void TestDiscovery::dnsName_data()
{
    QTest::addColumn<QString>("id");
    QTest::addColumn<QString>("dns");
    // The apostrophe is dropped without a trace, while each blank turns into a dash.
    QTest::newRow("apostrophe and blanks") << "Bob's MacBook Pro" << "Bobs-MacBook-Pro";
    // The accented letter, the blanks and the long dash form one run of unsuitable characters, and
    // a run gives a single dash.
    QTest::newRow("accent and dash run") << QString::fromUtf8("Café – Studio") << "Caf-Studio";
    QTest::newRow("leading and trailing dashes") << "--x--" << "x";
    QTest::newRow("only quotation marks") << QString::fromUtf8("'’`‘“”\"") << "";
    // The quote has to vanish before runs are collapsed: "a ' b" then holds two adjacent blanks,
    // which give one dash. Collapsing first would leave "a--b".
    QTest::newRow("quote between others joins their run") << "a ' b" << "a-b";
    QTest::newRow("non-BMP letter") << QString::fromUtf8("a😀b") << "a-b";
}

void TestDiscovery::dnsName()
{
    QFETCH(QString, id);
    QFETCH(QString, dns);
    QCOMPARE(DiscoveredServer::dnsName(id), dns);
    DiscoveredServer server;
    server.id = id;
    // An unresolved server suggests the name derived from its identifier. The row with an empty
    // name therefore expects just ".local".
    QCOMPARE(server.suggestedHost(), dns + ".local");
    QCOMPARE(server.suggestedPort(), 22);
    QVERIFY(!server.isResolved());
}

void TestDiscovery::livenessStrings()
{
    using L = DiscoveredServer::Liveness;
    // Round trip: the text written for each of these states must read back as the same state.
    for (L l : {L::Unknown, L::Probing, L::Alive, L::Unreachable})
        QCOMPARE(DiscoveredServer::livenessFromString(DiscoveredServer::toString(l)), l);
    QCOMPARE(DiscoveredServer::toString(L::Unreachable), QStringLiteral("unreachable"));
    // Reading is case-sensitive, and unknown text gives no value rather than a default state.
    QVERIFY(!DiscoveredServer::livenessFromString("Alive"));
}

void TestDiscovery::startStopAndScanning()
{
    QSignalSpy scanning(m_discovery.get(), &ServerDiscovery::isScanningChanged);
    m_discovery->start();
    QCOMPARE(m_backend->browsers().size(), 2);
    QCOMPARE(m_backend->browsers()[0]->type(), kSftp);
    QCOMPARE(m_backend->browsers()[1]->type(), kSsh);
    QVERIFY(!m_discovery->isScanning()); // only a ready browser sets it
    QTRY_VERIFY(m_discovery->isScanning());
    QCOMPARE(scanning.size(), 1); // two ready reports, one change

    // A second start() while browsers exist adds no browser and logs no second "browsing" line.
    m_discovery->start();
    QCOMPARE(m_backend->browsers().size(), 2);
    QCOMPARE(m_sink->lines("browsing"), QStringList{"browsing _sftp-ssh._tcp, _ssh._tcp"});

    m_discovery->stop();
    QVERIFY(!m_discovery->isScanning());
    QCOMPARE(m_backend->browsers().size(), 0);
    // Stopping a stopped model is allowed; it still logs its line, hence two entries below.
    m_discovery->stop();
    QCOMPARE(m_sink->lines("stopped"), (QStringList{"stopped", "stopped"}));
}

void TestDiscovery::mergesBothTypesIntoOneRecord()
{
    startAndReady();
    // SSH is reported first on purpose: the record must exist without the SFTP flag before the
    // other type sets it.
    m_backend->browser(kSsh)->reportServices({service("Studio", kSsh)});
    QTRY_COMPARE(ids(m_discovery->servers()), QStringList{"Studio"});
    QVERIFY(!record(*m_discovery, "Studio").advertisesSFTP);

    m_backend->browser(kSftp)->reportServices({service("Studio", kSftp)});
    QTRY_VERIFY(record(*m_discovery, "Studio").advertisesSFTP);
    QCOMPARE(m_discovery->servers().size(), 1);
    // The second type joins the existing record, so there is one "found" line and it names the
    // type seen first.
    QCOMPARE(m_sink->lines("found"), QStringList{"found: Studio via _ssh._tcp"});
}

void TestDiscovery::firstTypeDecidesResolution()
{
    startAndReady();
    // Both types list the same name on different interfaces. Whichever is handled first starts the
    // resolution, and the second must not start another.
    m_backend->browser(kSftp)->reportServices({service("Box", kSftp, 3)});
    m_backend->browser(kSsh)->reportServices({service("Box", kSsh, 2)});
    QTRY_COMPARE(m_backend->resolutionsStarted(), 1);
    // Gives an unwanted second resolution time to show, yet stays below the 50 ms resolve timeout,
    // so the first is still pending.
    QTest::qWait(20);
    QCOMPARE(m_backend->resolutionsStarted(), 1); // one resolution under way at a time
    const ServiceInstance asked = m_backend->resolvedServices().first();
    QCOMPARE(asked.name, QStringLiteral("Box"));
    QCOMPARE(asked.type, kSftp);
    QCOMPARE(asked.domain, QStringLiteral("local"));
    // On any interface: the one it was first listed on may be gone by the next attempt.
    QCOMPARE(asked.interfaceIndex, -1);
    QCOMPARE(asked.protocol, Protocol::Unspecified);
}

void TestDiscovery::duplicateReportsPerInterface()
{
    startAndReady();
    // One name on two interfaces and in a second domain: the name alone identifies a record, so
    // these three results make one.
    m_backend->browser(kSsh)->reportServices({service("Twice", kSsh, 2), service("Twice", kSsh, 3),
                                      service("Twice", kSsh, 2, "example.org")});
    QTRY_COMPARE(ids(m_discovery->servers()), QStringList{"Twice"});
    QCOMPARE(m_sink->lines("found").size(), 1);

    // One interface dropping out leaves the name listed.
    m_backend->browser(kSsh)->reportServices({service("Twice", kSsh, 3)});
    QTest::qWait(20);
    QCOMPARE(ids(m_discovery->servers()), QStringList{"Twice"});
    QVERIFY(m_sink->lines("gone").isEmpty());
}

void TestDiscovery::orderSftpFirstThenName()
{
    startAndReady();
    // Reported out of order, so that the expected list cannot come from arrival order. "beta"
    // leads because it advertises SFTP, and the other two follow by name.
    m_backend->browser(kSsh)->reportServices({service("alpha2", kSsh), service("beta", kSsh), service("Alpha", kSsh)});
    m_backend->browser(kSftp)->reportServices({service("beta", kSftp)});
    QTRY_COMPARE(ids(m_discovery->servers()), (QStringList{"beta", "Alpha", "alpha2"}));
}

void TestDiscovery::vanishing()
{
    startAndReady();
    m_backend->browser(kSftp)->reportServices({service("Nas", kSftp)});
    m_backend->browser(kSsh)->reportServices({service("Nas", kSsh)});
    QTRY_VERIFY(record(*m_discovery, "Nas").advertisesSFTP);

    // An empty set withdraws the SFTP listing only. The SSH browser still lists the name, which is
    // enough to keep the record.
    m_backend->browser(kSftp)->reportServices({});
    QTest::qWait(20);
    QVERIFY(find(*m_discovery, "Nas"));
    QVERIFY(record(*m_discovery, "Nas").advertisesSFTP); // never reset while the record exists

    // With the last listing gone the record goes too, and is logged once although two browsers
    // dropped it.
    m_backend->browser(kSsh)->reportServices({});
    QTRY_VERIFY(m_discovery->servers().isEmpty());
    QCOMPARE(m_sink->lines("gone"), QStringList{"gone: Nas"});
    const auto gone = std::find_if(m_sink->entries.begin(), m_sink->entries.end(),
                                   [](const LogEntry &e) { return e.message == "gone: Nas"; });
    QCOMPARE(gone->level, LogLevel::Debug);

    // Coming back, it starts again as new.
    m_backend->browser(kSsh)->reportServices({service("Nas", kSsh)});
    QTRY_VERIFY(find(*m_discovery, "Nas"));
    QVERIFY(!record(*m_discovery, "Nas").advertisesSFTP);
    QCOMPARE(m_sink->lines("found").size(), 2);
}

void TestDiscovery::publishesOnlyRealChanges()
{
    startAndReady();
    // The spies are attached after the model is ready, so signals from starting up do not count.
    QSignalSpy servers(m_discovery.get(), &ServerDiscovery::serversChanged);
    QSignalSpy errors(m_discovery.get(), &ServerDiscovery::lastErrorChanged);
    QSignalSpy denied(m_discovery.get(), &ServerDiscovery::isLocalNetworkDeniedChanged);
    m_backend->browser(kSsh)->reportServices({service("A", kSsh)});
    QTRY_COMPARE(servers.size(), 1);
    // The same set again (another interface of the same name) changes nothing visible.
    m_backend->browser(kSsh)->reportServices({service("A", kSsh), service("A", kSsh, 7)});
    QTest::qWait(30);
    QCOMPARE(servers.size(), 1);
    m_discovery->stop();
    m_discovery->start(); // clears lastError, which was none already
    QCOMPARE(errors.size(), 0);
    QCOMPARE(denied.size(), 0);
}

void TestDiscovery::resolutionThenProbeAlive()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // The trailing dot is how a resolver may write a full name; the checks below expect the record
    // without it. The address is loopback, so the probe really connects to the listener.
    m_backend->setAnswer("Studio", answer("studio.local.", listener.serverPort()));
    startAndReady();
    m_backend->browser(kSftp)->reportServices({service("Studio", kSftp)});

    QTRY_COMPARE(record(*m_discovery, "Studio").liveness, DiscoveredServer::Liveness::Alive);
    const DiscoveredServer server = *find(*m_discovery, "Studio");
    QCOMPARE(server.hostname, std::optional<QString>("studio.local"));
    QCOMPARE(server.port, std::optional<qint64>(listener.serverPort()));
    QCOMPARE(server.suggestedHost(), QStringLiteral("studio.local"));
    const QString port = QString::number(listener.serverPort());
    QCOMPARE(m_sink->lines("resolved"), QStringList{"resolved Studio → studio.local:" + port});
    // The knock goes to the resolved address, not to the host name kept in the record.
    QCOMPARE(m_sink->lines("knock"), QStringList{"knock 127.0.0.1:" + port + " → alive (ready)"});
    QTRY_VERIFY(listener.hasPendingConnections());
    QTcpSocket *accepted = listener.nextPendingConnection();
    QVERIFY(accepted);
    QCOMPARE(accepted->bytesAvailable(), 0); // nothing is sent

    // Resolved records are not resolved again.
    m_backend->browser(kSsh)->reportServices({service("Studio", kSsh)});
    QTest::qWait(30);
    QCOMPARE(m_backend->resolutionsStarted(), 1);
}

void TestDiscovery::resolutionWithoutPortOrAddress()
{
    // Port 0 with no address: the record counts as resolved by its host name, stores no port and
    // suggests 22, while the log shows the raw 0.
    m_backend->setAnswer("Mini", answer("mini.local", 0, QString()));
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Mini", kSsh)});
    QTRY_VERIFY(record(*m_discovery, "Mini").isResolved());
    QCOMPARE(record(*m_discovery, "Mini").port, std::nullopt);
    QCOMPARE(record(*m_discovery, "Mini").suggestedPort(), 22);
    QCOMPARE(m_sink->lines("resolved"), QStringList{"resolved Mini → mini.local:0"});
    // Without an address the probe knocks at the host name, on port 22.
    QTRY_COMPARE(record(*m_discovery, "Mini").liveness, DiscoveredServer::Liveness::Unreachable);
    QCOMPARE(m_knocked, (QList<std::pair<QString, quint16>>{{"mini.local", 22}}));
}

void TestDiscovery::resolutionThatNeverAnswers()
{
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Bob's Mac", kSsh)});
    // With no scripted answer the 50 ms timeout ends the resolution, logged with a dash for the
    // host and 0 for the port.
    QTRY_COMPARE(m_sink->lines("resolved"), QStringList{QString::fromUtf8("resolved Bob's Mac → —:0")});
    QCOMPARE(record(*m_discovery, "Bob's Mac").hostname, std::nullopt);
    QTRY_COMPARE(record(*m_discovery, "Bob's Mac").liveness, DiscoveredServer::Liveness::Unreachable);
    // The probe runs even so, at the name derived from the identifier and the default port.
    QCOMPARE(m_knocked, (QList<std::pair<QString, quint16>>{{"Bobs-Mac.local", 22}}));

    // Unresolved records are resolved again at the next result set.
    m_backend->browser(kSsh)->reportServices({service("Bob's Mac", kSsh), service("Other", kSsh)});
    // One resolution from the first report, then one more for "Bob's Mac" and one for "Other",
    // makes three.
    QTRY_COMPARE(m_backend->resolutionsStarted(), 3);
}

void TestDiscovery::recordRemovedWhileResolving()
{
    startAndReady();
    // Long enough that the answer given below, not the timeout, ends the resolution.
    m_discovery->setResolveTimeout(std::chrono::seconds(30));
    m_backend->browser(kSsh)->reportServices({service("Brief", kSsh)});
    QTRY_COMPARE(m_backend->resolvers().size(), 1);
    m_backend->browser(kSsh)->reportServices({});
    QTRY_VERIFY(m_discovery->servers().isEmpty());

    FakeResolver *resolver = m_backend->resolvers().first();
    // Removing the record does not cancel its resolver, so a late answer can still arrive. It must
    // be dropped without a log line, a knock or a new record.
    QVERIFY(resolver->isPending());
    resolver->answer(answer("brief.local", 22));
    QTest::qWait(50);
    QVERIFY(m_sink->lines("resolved").isEmpty());
    QVERIFY(m_knocked.isEmpty());
    QVERIFY(m_discovery->servers().isEmpty());
}

void TestDiscovery::daemonUnreachableIsDenial()
{
    // Set before start(), so that both browsers meet a daemon that is not running.
    m_backend->setDaemonState(Backend::DaemonState::Connecting);
    QSignalSpy denied(m_discovery.get(), &ServerDiscovery::isLocalNetworkDeniedChanged);
    m_discovery->start();
    QTRY_VERIFY(m_discovery->isLocalNetworkDenied());
    QTRY_COMPARE(m_sink->lines("browse").size(), 2);
    QCOMPARE(m_sink->lines("browse"),
             (QStringList{QString::fromUtf8("browse _sftp-ssh._tcp refused — Local Network access denied"),
                          QString::fromUtf8("browse _ssh._tcp refused — Local Network access denied")}));
    // A refusal is reported through the denied flag alone; lastError is kept for other failures.
    QCOMPARE(m_discovery->lastError(), std::nullopt);
    QVERIFY(!m_discovery->isScanning());
    // Both browsers are refused, but the flag changes once.
    QCOMPARE(denied.size(), 1);

    m_discovery->start(); // failed browsers are kept: nothing happens
    QCOMPARE(m_backend->browsers().size(), 2);
    QCOMPARE(m_sink->lines("browsing").size(), 1);

    m_backend->setDaemonState(Backend::DaemonState::Running);
    // Unlike start(), restart() replaces the failed browsers. It clears the flag at once, so the
    // next check needs no polling.
    m_discovery->restart();
    QVERIFY(!m_discovery->isLocalNetworkDenied());
    QTRY_VERIFY(m_discovery->isScanning());
    QCOMPARE(m_sink->lines("browsing").size(), 2);
}

void TestDiscovery::otherBrowseFailure()
{
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Kept", kSsh)});
    QTRY_COMPARE(m_discovery->servers().size(), 1);
    // Only the SSH browser fails, yet scanning as a whole is reported as over.
    m_backend->browser(kSsh)->fail(DnsSdError{DnsSdError::Kind::Failure, -1, "Operation failed"});
    QTRY_COMPARE(m_discovery->lastError(), std::optional<QString>("Operation failed"));
    QVERIFY(!m_discovery->isScanning());
    QVERIFY(!m_discovery->isLocalNetworkDenied());
    QCOMPARE(m_sink->lines("browse"), QStringList{"browse _ssh._tcp failed: Operation failed (avahi error -1)"});
    QCOMPARE(m_discovery->servers().size(), 1); // records found stay listed
    // The earlier "browsing" line does not match this prefix, so the first hit is the failure.
    const auto line = std::find_if(m_sink->entries.begin(), m_sink->entries.end(),
                                   [](const LogEntry &e) { return e.message.startsWith("browse"); });
    QCOMPARE(line->level, LogLevel::Error);

    m_discovery->restart();
    QCOMPARE(m_discovery->lastError(), std::nullopt);
}

void TestDiscovery::restartForgetsEverything()
{
    startAndReady();
    m_discovery->setResolveTimeout(std::chrono::seconds(30));
    m_backend->browser(kSsh)->reportServices({service("Old", kSsh)});
    QTRY_COMPARE(m_backend->resolvers().size(), 1);
    // Attached while "Old" is listed, so the single signal counted below is the list becoming
    // empty.
    QSignalSpy servers(m_discovery.get(), &ServerDiscovery::serversChanged);
    m_discovery->restart();
    QVERIFY(m_discovery->servers().isEmpty());
    QCOMPARE(servers.size(), 1);
    // A restart ends pending resolutions, whereas a record that merely vanishes leaves its
    // resolver running.
    QCOMPARE(m_backend->resolvers().size(), 0); // the resolution of the forgotten record ended
    QTRY_VERIFY(m_discovery->isScanning());
    m_backend->browser(kSsh)->reportServices({service("Old", kSsh)});
    QTRY_COMPARE(m_backend->resolvers().size(), 1);
    QCOMPARE(m_sink->lines("found").size(), 2);
}

void TestDiscovery::secondProbeWhileRunningDoesNothing()
{
    // The knock at this address stays open until the test lets it end.
    m_holdKnocks = true;
    // Not a loopback address, so guardedKnock() holds the knock instead of connecting.
    m_backend->setAnswer("Slow", answer("slow.local", 2222, QStringLiteral("192.0.2.1")));
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Slow", kSsh)});
    QTRY_COMPARE(m_heldKnocks.size(), 1);
    QCOMPARE(record(*m_discovery, "Slow").liveness, DiscoveredServer::Liveness::Probing);
    // The record is already being probed, so this must not knock again; the identifier on the next
    // line has no record and is ignored.
    m_discovery->probe("Slow");
    m_discovery->probe("Nobody");
    QTest::qWait(20);
    QCOMPARE(m_knocked, (QList<std::pair<QString, quint16>>{{"192.0.2.1", 2222}}));

    releaseKnocks(false);
    QTRY_COMPARE(record(*m_discovery, "Slow").liveness, DiscoveredServer::Liveness::Unreachable);
    // Once it has ended the record can be probed again.
    m_discovery->probe("Slow");
    QTRY_COMPARE(m_heldKnocks.size(), 1);
    // m_knocked counts all attempts, the ended one included, while m_heldKnocks holds just the
    // open one.
    QCOMPARE(m_knocked.size(), 2);
    releaseKnocks(true);
    QTRY_COMPARE(record(*m_discovery, "Slow").liveness, DiscoveredServer::Liveness::Alive);
}

void TestDiscovery::probeEndingAfterRecordOrModelHasGone()
{
    m_holdKnocks = true;
    m_backend->setAnswer("Brief", answer("brief.local", 22, QStringLiteral("192.0.2.7")));
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Brief", kSsh)});
    QTRY_COMPARE(m_heldKnocks.size(), 1);
    m_backend->browser(kSsh)->reportServices({});
    QTRY_VERIFY(m_discovery->servers().isEmpty());
    // Attached after the removal has been published, so a signal counted here could come only from
    // the knock's late outcome.
    QSignalSpy servers(m_discovery.get(), &ServerDiscovery::serversChanged);
    releaseKnocks(true);
    QTest::qWait(20);
    QCOMPARE(servers.size(), 0);

    // The identifier has left the probing set: the name listed anew is probed again.
    m_backend->browser(kSsh)->reportServices({service("Brief", kSsh)});
    QTRY_COMPARE(m_heldKnocks.size(), 1);
    QCOMPARE(record(*m_discovery, "Brief").liveness, DiscoveredServer::Liveness::Probing);

    // A model that ends first is left alone by the knock's outcome.
    m_discovery.reset();
    // Resumes a coroutine whose model no longer exists; reaching the end of the test without a
    // crash is the check.
    releaseKnocks(true);
    QTest::qWait(20);
}

void TestDiscovery::probeFromBeforeRestartDecidesNothing()
{
    m_holdKnocks = true;
    m_backend->setAnswer("Box", answer("box.local", 22, QStringLiteral("192.0.2.9")));
    startAndReady();
    m_backend->browser(kSsh)->reportServices({service("Box", kSsh)});
    QTRY_COMPARE(m_heldKnocks.size(), 1);
    // Taken out of the list so that the test can end it alone, releaseKnocks() does not finish it
    // twice, and the next size of 1 means the new knock.
    const auto stale = m_heldKnocks.takeFirst();

    m_discovery->restart();
    QTRY_VERIFY(m_discovery->isScanning());
    m_backend->browser(kSsh)->reportServices({service("Box", kSsh)});
    QTRY_COMPARE(m_heldKnocks.size(), 1);

    // The knock from before the restart ends first: the record found anew waits for its own.
    stale->addResult(false);
    stale->finish();
    QTest::qWait(20);
    QCOMPARE(record(*m_discovery, "Box").liveness, DiscoveredServer::Liveness::Probing);
    // Still ignored: the old knock's end must not clear the mark that the new record is being
    // probed, or a third knock would start.
    m_discovery->probe("Box");
    QTest::qWait(20);
    // One knock from before the restart and one after it.
    QCOMPARE(m_knocked.size(), 2);

    releaseKnocks(true);
    QTRY_COMPARE(record(*m_discovery, "Box").liveness, DiscoveredServer::Liveness::Alive);
}

void TestDiscovery::withoutSystemBusTheRealBackendReportsDenial()
{
    // libdbus reads the address when it first connects; nothing here has connected before.
    qputenv("DBUS_SYSTEM_BUS_ADDRESS", "unix:path=/nonexistent/ferrolink-test/system_bus_socket");
    AvahiBackend backend;
    QCOMPARE(backend.daemonState(), Backend::DaemonState::Unavailable);
    // Declared after the backend and so destroyed before it. The fixture's own model is never
    // started here, so the "browse" lines come from this one.
    ServerDiscovery discovery(&backend);
    discovery.start();
    QTRY_VERIFY_WITH_TIMEOUT(discovery.isLocalNetworkDenied(), 2000);
    QVERIFY(!discovery.isScanning());
    QCOMPARE(discovery.lastError(), std::nullopt);
    QTRY_COMPARE(m_sink->lines("browse").size(), 2);
}

void TestDiscovery::knockAlive()
{
    QTcpServer listener;
    QVERIFY(listener.listen(QHostAddress::LocalHost));
    // waitFor() runs an event loop until the task ends, so the listener can work in the same
    // thread.
    QVERIFY(QCoro::waitFor(ServerDiscovery::knock("127.0.0.1", listener.serverPort(), 3.0)));
    QCOMPARE(m_sink->lines("knock"),
             QStringList{QStringLiteral("knock 127.0.0.1:%1 → alive (ready)").arg(listener.serverPort())});
    // Closed at once: the peer sees the end of the stream without a byte.
    QTRY_VERIFY(listener.hasPendingConnections());
    QTcpSocket *peer = listener.nextPendingConnection();
    QTRY_COMPARE(peer->state(), QAbstractSocket::UnconnectedState);
    QCOMPARE(peer->readAll(), QByteArray());
}

void TestDiscovery::knockRefused()
{
    const quint16 port = closedPort();
    QVERIFY(!QCoro::waitFor(ServerDiscovery::knock("127.0.0.1", port, 0.5)));
    const QStringList lines = m_sink->lines("knock");
    QCOMPARE(lines.size(), 1);
    // Just the start is compared, because the reason after "failed: " is the socket's own error
    // text.
    QVERIFY2(lines.first().startsWith(QStringLiteral("knock 127.0.0.1:%1 → no (failed: ").arg(port)),
             qPrintable(lines.first()));
    // 600 ms lies past the 0.5 second limit, so a timer still acting on the settled knock would
    // have logged a second line.
    QTest::qWait(600); // the time limit passes later and finds the knock settled
    QCOMPARE(m_sink->lines("knock").size(), 1);
}

void TestDiscovery::knockTimeout()
{
    // A listener with a full backlog that never accepts: further connection attempts get no
    // answer, so the time limit ends the knock.
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    QVERIFY(fd >= 0);
    // Zeroed, so the port is 0 and bind() picks a free one; getsockname() below reads back which.
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    QVERIFY(::bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0);
    QVERIFY(::listen(fd, 0) == 0);
    QVERIFY(::getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0);
    const quint16 port = ntohs(address.sin_port);
    // Keeps the sockets open until the test ends, since closing them could free places in the
    // queue.
    std::vector<std::unique_ptr<QTcpSocket>> fillers;
    for (int i = 0; i < 4; ++i) {
        fillers.push_back(std::make_unique<QTcpSocket>());
        fillers.back()->connectToHost(QHostAddress::LocalHost, port);
        // The result is not checked: once the queue is full a filler is expected to stay
        // unconnected, which costs at most 200 ms.
        fillers.back()->waitForConnected(200);
    }
    // Stored rather than verified in place, so that the descriptor is closed before a failing
    // check can leave the function.
    const bool alive = QCoro::waitFor(ServerDiscovery::knock("127.0.0.1", port, 0.4));
    ::close(fd);
    QVERIFY(!alive);
    QCOMPARE(m_sink->lines("knock"), QStringList{QStringLiteral("knock 127.0.0.1:%1 → no (timeout)").arg(port)});
}

// Runs the tests under QCoreApplication, which gives the event loop they need without a display.
// The moc include below is required because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestDiscovery)
#include "tst_discovery.moc"
