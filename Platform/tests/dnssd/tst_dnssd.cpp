/*
 * Tests AvahiBackend against real avahi daemons that run in separate network namespaces. main()
 * moves the process into one test host before Qt Test starts, so every publisher and browser here
 * talks to that host's daemon. The tests share one backend, made in initTestCase(), and create
 * their own browsers, publishers and resolvers from it. Host 1 is the other side: its services are
 * browsed and resolved here, and its avahi-browse shows what this host publishes. Results arrive
 * through the event loop, so the tests poll with the QTRY macros or wait in resolve().
 */
#include "Platform/DnsSd/AvahiBackend.h"
#include "Platform/tests/dnssd/AvahiHosts.h"

#include <QSignalSpy>
#include <QtTest>

using namespace Platform::DnsSd;

namespace {

// This process runs on host 4, which no other test uses: it takes that host's daemon down and
// up again. Host 1 publishes the fixture's services.
constexpr int kHost = 4;

// Gives a copy of the first entry with this name, which stays usable when the browser's list
// changes. An empty optional means the name is not listed, so the result also serves as a
// condition in the polling macros.
std::optional<BrowseResult> listed(const Browser &browser, const QString &name)
{
    for (const BrowseResult &r : browser.results()) {
        if (r.service.name == name)
            return r;
    }
    return std::nullopt;
}

// An empty string stands for a service not listed, a TXT record not there yet, or a missing key.
// Polling can therefore start before the service has been found.
QString txtValue(const Browser &browser, const QString &name, const QString &key)
{
    const auto result = listed(browser, name);
    return result && result->txt ? result->txt->toMap().value(key) : QString();
}

// Neither member is set when the resolver reported nothing within the wait in resolve().
struct Outcome {
    std::optional<ResolvedService> result;
    std::optional<DnsSdError> error;
};

// Makes the asynchronous resolver look like a blocking call: either handler stores its answer and
// sets done, while qWaitFor keeps the event loop running. The limit belongs to the resolver; the
// 15 s are only a guard against one that never reports. The resolver is declared after the locals
// its handlers write to, so it is destroyed before them.
Outcome resolve(Backend &backend, const ServiceInstance &service, std::chrono::milliseconds limit)
{
    Outcome outcome;
    bool done = false;
    std::unique_ptr<Resolver> resolver = backend.createResolver(service);
    QObject::connect(resolver.get(), &Resolver::resolved, [&](const ResolvedService &r) {
        outcome.result = r;
        done = true;
    });
    QObject::connect(resolver.get(), &Resolver::failed, [&](const DnsSdError &e) {
        outcome.error = e;
        done = true;
    });
    // Started only once both handlers are connected, so that no answer can be missed.
    resolver->start(limit);
    if (!QTest::qWaitFor([&] { return done; }, 15000))
        qWarning("resolver gave no answer at all");
    return outcome;
}

// avahi-browse's parsable form escapes blanks and other characters as \DDD.
QString escaped(const QString &name)
{
    // Works on the UTF-8 bytes and writes the code as three decimal digits: a blank is 32, so
    // "Ferrolink Pub" becomes "Ferrolink\032Pub".
    QString out;
    for (const char c : name.toUtf8()) {
        if (c == ' ' || c == '.' || c == '\\' || c == ';')
            out += QStringLiteral("\\%1").arg(static_cast<int>(static_cast<unsigned char>(c)), 3, 10, QLatin1Char('0'));
        else
            out += QLatin1Char(c);
    }
    return out;
}

} // namespace

class TestDnsSd : public QObject {
    Q_OBJECT
public:
    explicit TestDnsSd(QMap<QString, QString> env) : m_env(std::move(env)) {}

private slots:
    // Qt Test runs this slot first and the others in the order declared here, which leaves the
    // test that stops the daemon for last.
    void initTestCase();
    void browseAndResolveWithTxt();
    void resolutionOfAnAbsentServiceTimesOut();
    void publishedServiceIsSeenFromAnotherHost();
    void txtChangeIsUpdatedInPlace();
    void networkCollisionTakesAlternativeName();
    void localCollisionTakesAlternativeName();
    void browserSeesServiceLeave();
    void daemonRestart();

private:
    QStringList browseFromHost1(const QString &type);

    QMap<QString, QString> m_env;
    // Outlives the browsers and publishers, which are locals of the single tests.
    std::unique_ptr<AvahiBackend> m_backend;
};

void TestDnsSd::initTestCase()
{
    m_backend = std::make_unique<AvahiBackend>();
    // Compared without polling: the state must already be known when the constructor returns.
    QCOMPARE(m_backend->daemonState(), Backend::DaemonState::Running);
}

// Takes one snapshot of what host 1 sees: -t makes avahi-browse end after the current list, -r
// resolves each service and -p gives parsable lines. A service that has not reached host 1 yet is
// simply absent, so callers repeat the call until the list is no longer empty.
QStringList TestDnsSd::browseFromHost1(const QString &type)
{
    const QByteArray out = AvahiHosts::runOnHost(
        m_env, 1, {QStringLiteral("avahi-browse"), QStringLiteral("-r"), QStringLiteral("-t"), QStringLiteral("-p"), type});
    QStringList resolved;
    for (const QByteArray &line : out.split('\n')) {
        // Lines with "=" are resolved services, with address, port and TXT; those with "+" only
        // report a name.
        if (line.startsWith("="))
            resolved.append(QString::fromUtf8(line));
    }
    return resolved;
}

void TestDnsSd::browseAndResolveWithTxt()
{
    const QString type = m_env.value("TYPE_TXT");
    const QString name = m_env.value("SERVICE_TXT");
    std::unique_ptr<Browser> browser = m_backend->createBrowser(type, Browser::Records::NamesAndTxt);
    QSignalSpy states(browser.get(), &Browser::stateChanged);
    browser->start();
    QCOMPARE(states.size(), 0); // never from inside start()
    QTRY_COMPARE(browser->state(), Browser::State::Ready);
    // Ready is not taken to mean that the TXT record has arrived, so the name and its record are
    // polled for together.
    QTRY_VERIFY_WITH_TIMEOUT(listed(*browser, name) && listed(*browser, name)->txt, 10000);
    QCOMPARE(listed(*browser, name)->txt->entries, (QList<QByteArray>{"alpha=1", "beta=two words", "flag"}));

    const ServiceInstance instance = listed(*browser, name)->service;
    QCOMPARE(instance.type, type);
    QCOMPARE(instance.domain, QStringLiteral("local"));
    QCOMPARE(instance.protocol, Protocol::IPv4);
    // A real interface index starts at 1. The instance is passed to the resolver exactly as the
    // browser reported it.
    QVERIFY(instance.interfaceIndex > 0);

    const Outcome outcome = resolve(*m_backend, instance, std::chrono::seconds(5));
    QVERIFY2(outcome.result, outcome.error ? qPrintable(outcome.error->message) : "no answer");
    QCOMPARE(outcome.result->hostName, m_env.value("HOSTNAME_H1"));
    QCOMPARE(outcome.result->port, 4321);
    QCOMPARE(outcome.result->addresses, QList<QHostAddress>{QHostAddress(m_env.value("ADDR_H1"))});
    QCOMPARE(outcome.result->txt.entries, (QList<QByteArray>{"alpha=1", "beta=two words", "flag"}));
    const QMap<QString, QString> txt = outcome.result->txt.toMap();
    QCOMPARE(txt.value("alpha"), QStringLiteral("1"));
    QCOMPARE(txt.value("beta"), QStringLiteral("two words"));
    // "flag" has no value, and value() would give an empty string for a missing key too; only
    // contains() tells the two apart.
    QVERIFY(txt.contains("flag"));

    browser->cancel();
    QTRY_COMPARE(browser->state(), Browser::State::Cancelled);
}

void TestDnsSd::resolutionOfAnAbsentServiceTimesOut()
{
    const ServiceInstance absent{QStringLiteral("Nobody Here"), m_env.value("TYPE_TXT"), QStringLiteral("local"), -1,
                                 Protocol::IPv4};
    // The error has to come from the resolver's own 300 ms limit. If only the guard in resolve()
    // ended the wait, no error would be set and the checks below would fail.
    const Outcome outcome = resolve(*m_backend, absent, std::chrono::milliseconds(300));
    QVERIFY(!outcome.result);
    QVERIFY(outcome.error);
    QCOMPARE(outcome.error->kind, DnsSdError::Kind::Timeout);
}

void TestDnsSd::publishedServiceIsSeenFromAnotherHost()
{
    std::unique_ptr<Publisher> publisher = m_backend->createPublisher();
    publisher->publish(ServiceDescription{QStringLiteral("Ferrolink Pub"), QStringLiteral("_ferropub._tcp"), {}, 5555,
                                          TxtRecord::fromMap({{"id", "abc"}, {"v", "1"}})});
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), Publisher::State::Registered, 10000);
    QCOMPARE(publisher->registeredName(), QStringLiteral("Ferrolink Pub"));

    QStringList seen;
    // The assignment sits inside the condition, so each attempt runs avahi-browse again and seen
    // keeps the last list.
    QTRY_VERIFY_WITH_TIMEOUT(!(seen = browseFromHost1("_ferropub._tcp")).isEmpty(), 15000);
    const QString line = seen.first();
    QVERIFY2(line.contains(escaped("Ferrolink Pub")), qPrintable(line));
    // Address and port are neighbouring fields of the line, so one search checks both.
    QVERIFY2(line.contains(m_env.value(QStringLiteral("ADDR_H%1").arg(kHost)) + ";5555;"), qPrintable(line));
    // Each entry is searched for by itself, so their order in the record does not matter.
    QVERIFY2(line.contains("\"id=abc\"") && line.contains("\"v=1\""), qPrintable(line));
}

void TestDnsSd::txtChangeIsUpdatedInPlace()
{
    std::unique_ptr<Publisher> publisher = m_backend->createPublisher();
    ServiceDescription description{QStringLiteral("Ferrolink Txt Change"), QStringLiteral("_ferrotxt._tcp"), {}, 6000,
                                   TxtRecord::fromMap({{"state", "old"}})};
    publisher->publish(description);
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), Publisher::State::Registered, 10000);

    std::unique_ptr<Browser> browser =
        m_backend->createBrowser(QStringLiteral("_ferrotxt._tcp"), Browser::Records::NamesAndTxt);
    browser->start();
    // The old value must have been seen first; otherwise finding "new" later would not show that a
    // change was followed.
    QTRY_COMPARE_WITH_TIMEOUT(txtValue(*browser, description.name, "state"), QStringLiteral("old"), 10000);

    // Created after the first registration, so it counts only name changes caused by the second
    // publish().
    QSignalSpy names(publisher.get(), &Publisher::registeredNameChanged);
    description.txt = TxtRecord::fromMap({{"state", "new"}});
    publisher->publish(description);
    // The browser follows the change without the service leaving the list.
    QTRY_COMPARE_WITH_TIMEOUT(txtValue(*browser, description.name, "state"), QStringLiteral("new"), 10000);
    // Asks again through a resolver, independently of the list the browser keeps.
    QCOMPARE(resolve(*m_backend, listed(*browser, description.name)->service, std::chrono::seconds(5))
                 .result->txt.toMap()
                 .value("state"),
             QStringLiteral("new"));
    QCOMPARE(publisher->registeredName(), description.name);
    QCOMPARE(names.size(), 0);
}

void TestDnsSd::networkCollisionTakesAlternativeName()
{
    // Host 1 already announces this name with this type.
    std::unique_ptr<Publisher> publisher = m_backend->createPublisher();
    // Attached before publish() so that the signal for the final name is counted.
    QSignalSpy names(publisher.get(), &Publisher::registeredNameChanged);
    publisher->publish(ServiceDescription{m_env.value("SERVICE_TXT"), m_env.value("TYPE_TXT"), {}, 7000, {}});
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), Publisher::State::Registered, 15000);
    QCOMPARE(publisher->registeredName(), m_env.value("SERVICE_TXT") + QStringLiteral(" #2"));
    // One signal for the whole registration: the name that was refused on the way is not reported.
    QCOMPARE(names.size(), 1);
}

void TestDnsSd::localCollisionTakesAlternativeName()
{
    std::unique_ptr<Publisher> first = m_backend->createPublisher();
    std::unique_ptr<Publisher> second = m_backend->createPublisher();
    // Records equal to the byte are no conflict in mDNS; another port makes them one.
    ServiceDescription description{QStringLiteral("Ferrolink Twin"), QStringLiteral("_ferrotwin._tcp"), {}, 7100, {}};
    first->publish(description);
    // The first publisher must hold the name before the second asks for it, or it would be open
    // which of them becomes "#2".
    QTRY_COMPARE_WITH_TIMEOUT(first->state(), Publisher::State::Registered, 10000);
    description.port = 7101;
    second->publish(description);
    QTRY_COMPARE_WITH_TIMEOUT(second->state(), Publisher::State::Registered, 10000);
    QCOMPARE(first->registeredName(), QStringLiteral("Ferrolink Twin"));
    QCOMPARE(second->registeredName(), QStringLiteral("Ferrolink Twin #2"));
}

void TestDnsSd::browserSeesServiceLeave()
{
    std::unique_ptr<Browser> browser = m_backend->createBrowser(QStringLiteral("_ferroleave._tcp"));
    browser->start();
    // The browser is ready before the service exists, so the service has to show up as a later
    // addition.
    QTRY_COMPARE(browser->state(), Browser::State::Ready);
    std::unique_ptr<Publisher> publisher = m_backend->createPublisher();
    publisher->publish(ServiceDescription{QStringLiteral("Ferrolink Leaving"), QStringLiteral("_ferroleave._tcp"), {}, 7200, {}});
    // Without this check the absence tested at the end would also hold for a service that never
    // appeared.
    QTRY_VERIFY_WITH_TIMEOUT(listed(*browser, "Ferrolink Leaving"), 10000);
    // The publisher object stays alive, so the departure is due to unpublish() and not to its
    // destructor.
    publisher->unpublish();
    QTRY_COMPARE(publisher->state(), Publisher::State::Idle);
    QTRY_VERIFY_WITH_TIMEOUT(!listed(*browser, "Ferrolink Leaving"), 10000);
}

// Follows one publisher and one browser through the loss and return of the daemon. The publisher
// goes from Registered to Waiting and back by itself, whereas the browser ends in Failed and a new
// one is created afterwards.
void TestDnsSd::daemonRestart()
{
    const QString script = m_env.value("SCRIPT");
    const QString dir = AvahiHosts::fixturePath();
    std::unique_ptr<Publisher> publisher = m_backend->createPublisher();
    publisher->publish(ServiceDescription{QStringLiteral("Ferrolink Survivor"), QStringLiteral("_ferrosurvive._tcp"), {}, 7300, {}});
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), Publisher::State::Registered, 10000);
    std::unique_ptr<Browser> browser = m_backend->createBrowser(QStringLiteral("_ferrosurvive._tcp"));
    browser->start();
    QTRY_COMPARE(browser->state(), Browser::State::Ready);

    // execute() blocks without running this thread's event loop, so the loss is noticed in the
    // polling that follows. A script that cannot be started gives a negative result and fails the
    // comparison too.
    QCOMPARE(QProcess::execute(script, {QStringLiteral("restart-avahi"), dir, QString::number(kHost), QStringLiteral("--down")}), 0);
    QTRY_VERIFY_WITH_TIMEOUT(m_backend->daemonState() != Backend::DaemonState::Running, 10000);
    QTRY_COMPARE(browser->state(), Browser::State::Failed);
    QCOMPARE(browser->error()->kind, DnsSdError::Kind::DaemonUnavailable);
    QTRY_COMPARE(publisher->state(), Publisher::State::Waiting);

    // Without a daemon a new browser fails at once instead of waiting for one (which would
    // last until the daemon is back); the bound leaves a busy machine room.
    std::unique_ptr<Browser> orphan = m_backend->createBrowser(QStringLiteral("_ferrosurvive._tcp"));
    orphan->start();
    QTRY_COMPARE_WITH_TIMEOUT(orphan->state(), Browser::State::Failed, 5000);
    QCOMPARE(orphan->error()->kind, DnsSdError::Kind::DaemonUnavailable);

    QCOMPARE(QProcess::execute(script, {QStringLiteral("restart-avahi"), dir, QString::number(kHost)}), 0);
    QTRY_COMPARE_WITH_TIMEOUT(m_backend->daemonState(), Backend::DaemonState::Running, 10000);
    // Nothing calls publish() again; the publisher has to register by itself once the daemon is
    // back.
    QTRY_COMPARE_WITH_TIMEOUT(publisher->state(), Publisher::State::Registered, 15000);
    // The old name must be regained, without a "#2" from a clash with its own earlier
    // registration.
    QCOMPARE(publisher->registeredName(), QStringLiteral("Ferrolink Survivor"));
    QStringList seen;
    // Confirms from the other host that the service is really announced again, not just reported
    // as Registered here.
    QTRY_VERIFY_WITH_TIMEOUT(!(seen = browseFromHost1("_ferrosurvive._tcp")).isEmpty(), 15000);

    std::unique_ptr<Browser> fresh = m_backend->createBrowser(QStringLiteral("_ferrosurvive._tcp"));
    fresh->start();
    QTRY_VERIFY_WITH_TIMEOUT(listed(*fresh, "Ferrolink Survivor"), 10000);
}

// The order matters. Listener mode comes first, because such a process was already started inside
// its host and must not be moved to another. enterHost() comes before QCoreApplication, because it
// may replace the whole process with a new run of this program; that second run finds its host
// marker set and goes on to the tests.
int main(int argc, char **argv)
{
    if (AvahiHosts::runListenerIfAsked(argc, argv))
        return 0;
    const QMap<QString, QString> env = AvahiHosts::enterHost(argc, argv, kHost);
    QCoreApplication app(argc, argv);
    TestDnsSd test(env);
    return QTest::qExec(&test, argc, argv);
}

#include "tst_dnssd.moc"
