/*
 * Checks how a peer is read from a DNS-SD text record and how its endpoint becomes an address that
 * fits in a URL. The record tests build a DiscoveredPeer from hand-written fields, mostly through
 * peer(), and need no event loop. The resolver tests run ServiceResolver::resolve() to its end
 * with wait(), which spins a nested loop, against a FakeBackend that is given its answers before
 * the call. failureOf() turns a thrown NearcastError into a value that can be compared. Each
 * resolver test owns its backend, so the count of started lookups begins at zero.
 */
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"
#include "OrvoNearcast/NearcastSender/ResumeBox.h"
#include "OrvoNearcast/NearcastSender/ServiceResolver.h"
#include "Platform/DnsSd/FakeBackend.h"

#include <QCoroTask>
#include <QEventLoop>
#include <QSet>
#include <QRegularExpression>
#include <QTest>
#include <QTimer>

#include <thread>

using namespace Platform::DnsSd;
using Txt = QMap<QString, QString>;

// Lets a record be used as a test data column. The macro specializes a Qt template and so has to
// stand at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(Txt)

namespace {

// Runs a coroutine to its end from ordinary code and returns its result or throws its exception.
// Timers and other events are handled meanwhile, which the stop tests rely on.
template <typename T>
T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    // An exception is stored and thrown again after the loop has ended, so it reaches the caller
    // without passing through Qt's event handling.
    std::exception_ptr failure;
    std::optional<T> result;
    // The lambda is kept in a variable because a suspended coroutine still reaches its captures
    // through the lambda object; a temporary would be gone by the time it resumes.
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    // A task can finish before it ever suspends. Its quit() then comes too early to count, and
    // entering the loop afterwards would block forever.
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    // Without a failure the result has been set, so it can be dereferenced.
    return std::move(*result);
}

// An empty return means the resolution succeeded. Exceptions of other types pass through and fail
// the test.
std::optional<NearcastError> failureOf(QCoro::Task<ResolvedAddress> task)
{
    try {
        wait(std::move(task));
    } catch (const NearcastError &error) {
        return error;
    }
    return std::nullopt;
}

ServiceInstance service(const QString &name)
{
    return ServiceInstance{name, QStringLiteral("_orvonearcast._tcp"), QStringLiteral("local"), 2, Protocol::IPv4};
}

// The record must hold a non-empty "id", since fromTxt() gives no peer without one. The instance
// name matters just for fields the record leaves out.
DiscoveredPeer peer(const Txt &txt, const QString &instance = QStringLiteral("Desk - Photos"))
{
    auto p = DiscoveredPeer::fromTxt(instance, PeerEndpoint::bonjour(service(instance)), txt);
    Q_ASSERT(p);
    return *p;
}

} // namespace

class TestSenderPeer : public QObject {
    Q_OBJECT
private slots:
    void recordWithoutUsableID_data()
    {
        QTest::addColumn<Txt>("txt");
        QTest::newRow("no id") << Txt{{"name", "Desk"}};
        QTest::newRow("empty id") << Txt{{"id", ""}};
    }
    void recordWithoutUsableID()
    {
        QFETCH(Txt, txt);
        QVERIFY(!DiscoveredPeer::fromTxt(QStringLiteral("Desk - Photos"), PeerEndpoint::hostPort("h", 1), txt));
    }

    // A record with nothing but an id still gives a peer. The id is lowered in case, device and
    // app come from the two halves of the instance name, and the version is taken as 1. The
    // missing "auth" makes the peer incompatible rather than unusable as a record.
    void onlyIDFallsBackOnInstanceName()
    {
        const DiscoveredPeer p = peer({{"id", "ABCDEF-01"}});
        QCOMPARE(p.id(), QStringLiteral("abcdef-01"));
        QCOMPARE(p.deviceName(), QStringLiteral("Desk"));
        QCOMPARE(p.appName(), QStringLiteral("Photos"));
        QCOMPARE(p.accepts(), AcceptPolicy::anything());
        QCOMPARE(p.protocolVersion(), 1);
        QVERIFY(p.offeredPairModes().isEmpty());
        QCOMPARE(p.auth(), PeerAuthMode::unsupported(QString()));
        // The two spaces are intended: the name of the mode, which is empty here, stands between
        // them.
        QCOMPARE(p.incompatibilityReason(), QStringLiteral("Requires  authentication \u2014 update this app."));
        QVERIFY(!p.platform());
        QVERIFY(!p.appVersion());
        QVERIFY(!p.maxFileSize());
    }

    void fullRecordAsTheProtocolWritesIt()
    {
        const DiscoveredPeer p = peer({{"v", "1"}, {"id", "x1"}, {"name", "Studio"}, {"app", "Ferrolink"},
                                       {"accepts", "image/*,.orvosites"}, {"auth", "psk"}, {"plat", "macos"},
                                       {"appver", "2.1"}, {"maxsize", "1048576"}});
        // The instance name says "Desk - Photos", so this shows that the record's own name and app
        // take precedence.
        QCOMPARE(p.displayName(), QStringLiteral("Studio - Ferrolink"));
        QCOMPARE(p.accepts().ruleStrings(), QStringList({"image/*", ".orvosites"}));
        QCOMPARE(p.platform(), PeerPlatform::macOS);
        QCOMPARE(p.appVersion(), QStringLiteral("2.1"));
        QCOMPARE(p.maxFileSize(), 1048576);
        QVERIFY(p.isCompatible());
        QVERIFY(!p.incompatibilityReason());
        // Throws for an incompatible peer, so returning normally is the check.
        p.ensureCompatible();
    }

    // The split is at the first " - ", and later ones stay in the app name. The spaces belong to
    // the separator, so "Desk-Photos" is a device name as a whole.
    void instanceNameSplit_data()
    {
        QTest::addColumn<QString>("instance");
        QTest::addColumn<QString>("device");
        QTest::addColumn<QString>("app");
        QTest::newRow("two separators") << "Desk - Photos - Beta" << "Desk" << "Photos - Beta";
        QTest::newRow("none") << "Desk-Photos" << "Desk-Photos" << "Unknown app";
    }
    void instanceNameSplit()
    {
        QFETCH(QString, instance);
        QFETCH(QString, device);
        QFETCH(QString, app);
        const DiscoveredPeer p = peer({{"id", "x"}}, instance);
        QCOMPARE(p.deviceName(), device);
        QCOMPARE(p.appName(), app);
    }

    // An empty name that is present differs from a missing one: it is used as it is, with no
    // fallback to the instance name.
    void emptyNameInRecordWins()
    {
        QCOMPARE(peer({{"id", "x"}, {"name", ""}}).deviceName(), QString());
    }

    // Each row bends one or two fields and lists what must be read from them. An empty reason
    // stands for a compatible peer.
    void fieldsReadStrictly_data()
    {
        QTest::addColumn<Txt>("txt");
        QTest::addColumn<QString>("auth");
        QTest::addColumn<bool>("authSupported");
        QTest::addColumn<qint64>("version");
        QTest::addColumn<bool>("hasPlatform");
        QTest::addColumn<bool>("hasMaxSize");
        QTest::addColumn<QString>("reason");
        // The "auth" value is matched without regard to case and comes back in small letters.
        QTest::newRow("HMAC in capitals") << Txt{{"id", "x"}, {"auth", "HMAC"}} << "hmac" << true << qint64(1) << false << false << "";
        QTest::newRow("Token") << Txt{{"id", "x"}, {"auth", "Token"}} << "token" << false << qint64(1) << false << false
                               << "Requires token authentication \u2014 update this app.";
        // Unlike "auth", the platform is matched exactly: "macOS" is unknown, though "macos" is
        // accepted. An unknown platform does not make the peer incompatible.
        QTest::newRow("plat macOS") << Txt{{"id", "x"}, {"auth", "psk"}, {"plat", "macOS"}} << "psk" << true << qint64(1) << false << false << "";
        QTest::newRow("plat ios") << Txt{{"id", "x"}, {"auth", "psk"}, {"plat", "ios"}} << "psk" << true << qint64(1) << true << false << "";
        QTest::newRow("v2") << Txt{{"id", "x"}, {"auth", "none"}, {"v", "2"}} << "none" << true << qint64(2) << false << false
                            << "Speaks Nearcast v2 \u2014 update this app.";
        QTest::newRow("v0") << Txt{{"id", "x"}, {"auth", "psk"}, {"v", "0"}} << "psk" << true << qint64(0) << false << false
                            << "Speaks Nearcast v0 \u2014 update that device.";
        // Text that is no number leaves the version at 1, the same as a missing field, so the peer
        // stays compatible.
        QTest::newRow("v letters") << Txt{{"id", "x"}, {"auth", "psk"}, {"v", "one"}} << "psk" << true << qint64(1) << false << false << "";
        QTest::newRow("v +1") << Txt{{"id", "x"}, {"auth", "psk"}, {"v", "+1"}} << "psk" << true << qint64(1) << false << false << "";
        // Both the mode and the version are wrong here, and the authentication reason is the one
        // reported.
        QTest::newRow("unsupported and v2") << Txt{{"id", "x"}, {"auth", "kerberos"}, {"v", "2"}} << "kerberos" << false << qint64(2)
                                            << false << false << "Requires kerberos authentication \u2014 update this app.";
        // A size that is not written as a plain integer counts as no size at all, and the same
        // holds for a leading space. The twenty nines in the overflow row are about 10^20, beyond
        // the qint64 maximum of about 9.2 * 10^18.
        QTest::newRow("maxsize exponent") << Txt{{"id", "x"}, {"auth", "psk"}, {"maxsize", "1e6"}} << "psk" << true << qint64(1) << false << false << "";
        QTest::newRow("maxsize spaces") << Txt{{"id", "x"}, {"auth", "psk"}, {"maxsize", " 12"}} << "psk" << true << qint64(1) << false << false << "";
        QTest::newRow("maxsize overflow") << Txt{{"id", "x"}, {"auth", "psk"}, {"maxsize", "99999999999999999999"}} << "psk" << true << qint64(1) << false << false << "";
        // A minus sign is accepted, so this field does have a value.
        QTest::newRow("maxsize -5") << Txt{{"id", "x"}, {"auth", "psk"}, {"maxsize", "-5"}} << "psk" << true << qint64(1) << false << true << "";
    }
    void fieldsReadStrictly()
    {
        QFETCH(Txt, txt);
        QFETCH(QString, auth);
        QFETCH(bool, authSupported);
        QFETCH(qint64, version);
        QFETCH(bool, hasPlatform);
        QFETCH(bool, hasMaxSize);
        QFETCH(QString, reason);
        const DiscoveredPeer p = peer(txt);
        QCOMPARE(p.auth().txtValue(), auth);
        QCOMPARE(p.auth().isSupported(), authSupported);
        QCOMPARE(p.protocolVersion(), version);
        QCOMPARE(p.platform().has_value(), hasPlatform);
        QCOMPARE(p.maxFileSize().has_value(), hasMaxSize);
        QCOMPARE(p.incompatibilityReason().value_or(QString()), reason);
        QCOMPARE(p.isCompatible(), reason.isEmpty());
        // Both outcomes are checked: returning normally is right just for an empty reason, and
        // throwing just for a non-empty one.
        try {
            p.ensureCompatible();
            QVERIFY(reason.isEmpty());
        } catch (const NearcastError &error) {
            QVERIFY(!reason.isEmpty());
            // An unsupported mode has an error of its own that carries the lowered name; a version
            // mismatch is a transport failure with the reason as its text.
            if (!authSupported)
                QCOMPARE(error, NearcastError::unsupportedAuthMode(auth));
            else
                QCOMPARE(error, NearcastError::transportFailure(reason));
        }
    }

    void pairModes()
    {
        // The list is split at commas, spaces are trimmed, and empty or unknown entries are
        // dropped while the order is kept. The four pieces here leave hmac and psk.
        const DiscoveredPeer p = peer({{"id", "x"}, {"auth", "psk"}, {"pair", "hmac, psk,,bogus"}});
        QCOMPARE(p.offeredPairModes(), QList<PeerAuthMode>({PeerAuthMode::hmac(), PeerAuthMode::psk()}));
        QVERIFY(p.supportsPairing());
        QVERIFY(!p.requiresPairing());
        // With "hmac" as the main mode, pairing is both supported and required even though the
        // record has no "pair" field.
        const DiscoveredPeer h = peer({{"id", "x"}, {"auth", "hmac"}});
        QVERIFY(h.supportsPairing());
        QVERIFY(h.requiresPairing());
    }

    // An empty list of rules means no restriction, not that nothing is accepted.
    void emptyAcceptsTakesEverything()
    {
        const DiscoveredPeer p = peer({{"id", "x"}, {"accepts", ""}});
        QVERIFY(p.accepts().isEmpty());
        QVERIFY(p.accepts().accepts(QStringLiteral("application/zip"), QStringLiteral("a.zip")));
    }

    // Equality and hash both rest on the lowered id and ignore names. They must agree, or the set
    // would keep the same device twice.
    void identityIsTheID()
    {
        const DiscoveredPeer a = peer({{"id", "same"}, {"name", "A"}});
        const DiscoveredPeer b = peer({{"id", "SAME"}, {"name", "B"}}, QStringLiteral("Other - X"));
        QCOMPARE(a, b);
        QCOMPARE(qHash(a), qHash(b));
        QCOMPARE(QSet<DiscoveredPeer>({a, b}).size(), 1);
    }

    // --- resolver ---

    void resumeBoxClaimsOnce()
    {
        ResumeBox box;
        QVERIFY(box.claim());
        QVERIFY(!box.claim());
        QVERIFY(!box.claim());
    }

    // A zone suffix is dropped from a name but kept for an IPv6 address, where the percent sign
    // must be written "%25" inside a URL. IPv6 gets brackets to keep its colons apart from the
    // port, and an IPv4 address mapped into IPv6 is reduced to its dotted form.
    void hostTexts_data()
    {
        QTest::addColumn<QString>("host");
        QTest::addColumn<QString>("text");
        QTest::newRow("name with suffix") << "studio.local%eth0" << "studio.local";
        QTest::newRow("name") << "studio.local" << "studio.local";
        QTest::newRow("ipv4") << "192.168.1.20" << "192.168.1.20";
        QTest::newRow("ipv6 zone") << "fe80::1%lo" << "[fe80::1%25lo]";
        QTest::newRow("ipv6 loopback") << "::1" << "[::1]";
        QTest::newRow("mapped v4") << "::ffff:10.0.0.2" << "10.0.0.2";
    }
    void hostTexts()
    {
        QFETCH(QString, host);
        QFETCH(QString, text);
        QCOMPARE(ResolvedAddress::hostText(host), text);
        // Puts the text into a real URL, which shows that the brackets and the escaped zone can be
        // parsed next to a port.
        const auto url = ResolvedAddress{text, 8080}.url(QStringLiteral("/info"));
        QVERIFY(url);
        QCOMPARE(url->port(), 8080);
        QCOMPARE(url->path(), QStringLiteral("/info"));
    }

    // A space and a slash cannot be part of a host, and the caller gets an empty optional instead
    // of a broken URL.
    void unparsableHostGivesNoURL()
    {
        QVERIFY(!(ResolvedAddress{QStringLiteral("bad host/"), 80}.url(QStringLiteral("/info"))));
        QCOMPARE(ResolvedAddress({"10.0.0.1", 8}), ResolvedAddress({"10.0.0.1", 8}));
    }

    // The address is already known, so the backend is not asked and the time limit of 1 ms does
    // not matter.
    void hostPortResolvesWithoutLookup()
    {
        FakeBackend backend;
        const ResolvedAddress a = wait(ServiceResolver::resolve(PeerEndpoint::hostPort("127.0.0.1", 9), std::chrono::milliseconds(1),
                                                                {}, &backend));
        QCOMPARE(a, ResolvedAddress({"127.0.0.1", 9}));
        QCOMPARE(backend.resolutionsStarted(), 0);
    }

    void serviceResolvesPreferringIPv4()
    {
        FakeBackend backend;
        ResolvedService answer;
        answer.service = service("Desk - Photos");
        answer.hostName = "desk.local";
        answer.port = 5123;
        // The IPv6 address is listed first on purpose: taking simply the first entry would give
        // the wrong result.
        answer.addresses = {QHostAddress("fe80::2%lo"), QHostAddress("10.1.2.3")};
        backend.setAnswer("Desk - Photos", answer);
        const ResolvedAddress a = wait(ServiceResolver::resolve(PeerEndpoint::bonjour(service("Desk - Photos")),
                                                                ServiceResolver::defaultTimeout, {}, &backend));
        QCOMPARE(a, ResolvedAddress({"10.1.2.3", 5123}));

        // With no IPv4 address left, the IPv6 one is used in its URL form, zone included.
        answer.addresses = {QHostAddress("fe80::2%lo")};
        backend.setAnswer("Desk - Photos", answer);
        QCOMPARE(wait(ServiceResolver::resolve(PeerEndpoint::bonjour(service("Desk - Photos")), ServiceResolver::defaultTimeout,
                                               {}, &backend)),
                 ResolvedAddress({"[fe80::2%25lo]", 5123}));
    }

    void failures_data()
    {
        QTest::addColumn<int>("script"); // 0 never, 1 no address, 2 daemon failure
        QTest::addColumn<QString>("message");
        QTest::newRow("never answers") << 0 << "Timed out locating the peer on the network.";
        QTest::newRow("no address") << 1 << "Resolved the service but it reported no address.";
        QTest::newRow("daemon failure") << 2 << "Local name collision";
    }
    void failures()
    {
        QFETCH(int, script);
        QFETCH(QString, message);
        FakeBackend backend;
        // The service resolves with an empty address list, which has to be reported as a failure
        // and not as an address without a host.
        if (script == 1)
            backend.setAnswer("P", ResolvedService{service("P"), "p.local", 1, {}, {}});
        // The daemon's own text must reach the error unchanged.
        if (script == 2)
            backend.setAnswer("P", DnsSdError{DnsSdError::Kind::Failure, -8, "Local name collision"});
        // The short limit of 30 ms keeps the row that gets no answer quick.
        const auto error = failureOf(ServiceResolver::resolve(PeerEndpoint::bonjour(service("P")),
                                                              std::chrono::milliseconds(30), {}, &backend));
        QVERIFY(error);
        QCOMPARE(*error, NearcastError::transportFailure(message));
        // The resolver may be released a little after the task has ended, so this check retries.
        QTRY_COMPARE(backend.resolvers().size(), 0); // the daemon's resolver is let go
    }

    void stopEndsTheWaitAndLateAnswerIsIgnored()
    {
        FakeBackend backend;
        std::stop_source stop;
        // Fires inside the nested loop of wait(), when the resolution is already under way. The
        // limit of 10 seconds is far off, so the stop is what ends it.
        QTimer::singleShot(10, [&] { stop.request_stop(); });
        const auto error = failureOf(ServiceResolver::resolve(PeerEndpoint::bonjour(service("P")), std::chrono::seconds(10),
                                                              stop.get_token(), &backend));
        QCOMPARE(error, NearcastError::transportFailure("Resolution cancelled."));
        QCOMPARE(backend.resolutionsStarted(), 1);
        QTRY_COMPARE(backend.resolvers().size(), 0);

        // A token that is stopped beforehand gives the same error, but the count below stays at 1
        // because no lookup is started.
        std::stop_source already;
        already.request_stop();
        QCOMPARE(failureOf(ServiceResolver::resolve(PeerEndpoint::bonjour(service("P")), std::chrono::seconds(10),
                                                    already.get_token(), &backend)),
                 NearcastError::transportFailure("Resolution cancelled."));
        QCOMPARE(backend.resolutionsStarted(), 1);
    }

    void stopFromAnotherThread()
    {
        // A send is often stopped by a worker; the resolution must still end on this thread,
        // with no Qt object touched from the other one.
        QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
        FakeBackend backend;
        std::stop_source stop;
        std::thread stopper;
        // The thread is created from a timer so that the stop arrives while this thread is waiting
        // in the loop.
        QTimer::singleShot(20, [&] { stopper = std::thread([&] { stop.request_stop(); }); });
        const auto error = failureOf(ServiceResolver::resolve(PeerEndpoint::bonjour(service("P")), std::chrono::seconds(10),
                                                              stop.get_token(), &backend));
        // The thread must be joined before its object is destroyed, or the program would be
        // terminated.
        stopper.join();
        QCOMPARE(error, NearcastError::transportFailure("Resolution cancelled."));
        QTRY_COMPARE(backend.resolvers().size(), 0);
    }

    // A daemon that cannot be reached is reported as a transport failure. The text is checked just
    // for being there, while the other failures fix it word for word.
    void daemonGoneFailsAtOnce()
    {
        FakeBackend backend;
        backend.setDaemonState(Backend::DaemonState::Unavailable);
        const auto error = failureOf(ServiceResolver::resolve(PeerEndpoint::bonjour(service("P")), std::chrono::seconds(10),
                                                              {}, &backend));
        QVERIFY(error);
        QCOMPARE(error->errorCase(), NearcastError::Case::transportFailure);
        QVERIFY(!error->message().isEmpty());
    }
};

// Provides a core application without a GUI, which the event loops and timers above need.
QTEST_GUILESS_MAIN(TestSenderPeer)
#include "tst_sender_peer.moc"
