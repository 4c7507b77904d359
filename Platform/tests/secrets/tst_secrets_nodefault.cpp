// The Secret Service of a desktop without a login keyring (gnome-keyring not unlocked at login):
// there is no default collection, and making one needs the desktop's prompt. Run under
// scripts/with-keyring.sh --without-default-collection, whose private bus has no prompter.

// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <libsecret/secret.h>

#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/TestSupport.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDBusVirtualObject>
#include <QTest>
#include <QUuid>

#include <atomic>
#include <future>
#include <thread>

using namespace Platform;
using namespace std::chrono_literals;

namespace {

// The test's own calls wait as a background caller's would: on a busy machine the keyring can
// take longer than a window's deadline, which is not what these tests are about.
constexpr std::chrono::milliseconds patient = LibsecretStore::defaultBackgroundTimeout;

SecretKey uniqueKey()
{
    return {QStringLiteral("com.halvane.FerrolinkKit.test"),
            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QStringLiteral("|password")};
}

// The default alias as the service reports it: "/" when there is none.
QString defaultAlias()
{
    QDBusMessage call = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.secrets"),
                                                       QStringLiteral("/org/freedesktop/secrets"),
                                                       QStringLiteral("org.freedesktop.Secret.Service"),
                                                       QStringLiteral("ReadAlias"));
    call << QStringLiteral("default");
    const QDBusMessage reply = QDBusConnection::sessionBus().call(call, QDBus::Block, 10000);
    if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
        return QStringLiteral("error: ") + reply.errorMessage();
    return qvariant_cast<QDBusObjectPath>(reply.arguments().first()).path();
}

// gnome-keyring's system prompter, as a desktop whose prompt the user has not answered yet:
// every request is taken and none answered.
class SilentPrompter : public QDBusVirtualObject {
public:
    bool handleMessage(const QDBusMessage &message, const QDBusConnection &) override
    {
        if (message.member() == QLatin1String("BeginPrompting"))
            asked = true;
        return true; // no reply, ever
    }
    QString introspect(const QString &) const override { return {}; }

    std::atomic<bool> asked = false;
};

} // namespace

class TestSecretsNoDefault : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void storeCallsAnswerWithoutAPrompt();
    void collectionCannotBeMadeWithoutAPrompter();
    void unansweredPromptIsBounded_data();
    void unansweredPromptIsBounded();
};

void TestSecretsNoDefault::initTestCase()
{
    TestSupport::requireSecretService();
    QCOMPARE(defaultAlias(), QStringLiteral("/"));
}

void TestSecretsNoDefault::storeCallsAnswerWithoutAPrompt()
{
    // An add says what is missing instead of a D-Bus error from libsecret's own attempt at a
    // collection; the other calls find nothing, as in an empty keyring.
    LibsecretStore store(patient);
    const SecretKey key = uniqueKey();
    const SecretStatus added = store.add(key, "hunter2");
    QVERIFY2(added.is(SecretStatus::NoDefaultCollection), qPrintable(added.codeText() + u' ' + added.message));
    QVERIFY(store.update(key, "hunter2").isNotFound());
    QVERIFY(store.copy(key).status.isNotFound());
    QVERIFY(store.remove(key).isNotFound());
    const SecretAccounts accounts = store.accounts(key.service);
    QVERIFY(accounts.status.isSuccess());
    QVERIFY(accounts.accounts.isEmpty());
    QCOMPARE(defaultAlias(), QStringLiteral("/"));
}

void TestSecretsNoDefault::collectionCannotBeMadeWithoutAPrompter()
{
    // Nothing can show the prompt here: the service dismisses it, and the store says so rather
    // than waiting for the prompt's deadline.
    LibsecretStore store(patient, 10min);
    const SecretStatus created = store.createDefaultCollection();
    QVERIFY2(created.is(SecretStatus::PromptDismissed), qPrintable(created.codeText() + u' ' + created.message));
    QCOMPARE(defaultAlias(), QStringLiteral("/"));
    QVERIFY(store.add(uniqueKey(), "x").is(SecretStatus::NoDefaultCollection));
}

void TestSecretsNoDefault::unansweredPromptIsBounded_data()
{
    QTest::addColumn<bool>("stop");
    QTest::addColumn<int>("promptLimitMs");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    // The user never answers: the prompt's own deadline ends the wait.
    QTest::newRow("deadline") << false << 3000 << "g-io-error-quark" << int(G_IO_ERROR_TIMED_OUT);
    // The program quits (or the caller gives up) while the prompt is up: it is dismissed at once.
    QTest::newRow("stop") << true << 600000 << "g-io-error-quark" << int(G_IO_ERROR_CANCELLED);
}

void TestSecretsNoDefault::unansweredPromptIsBounded()
{
    QFETCH(bool, stop);
    QFETCH(int, promptLimitMs);
    QFETCH(QString, domain);
    QFETCH(int, code);

    SilentPrompter prompter;
    QDBusConnection bus = QDBusConnection::sessionBus();
    QVERIFY(bus.registerVirtualObject(QStringLiteral("/org/gnome/keyring/Prompter"), &prompter));
    QVERIFY2(bus.registerService(QStringLiteral("org.gnome.keyring.SystemPrompter")),
             qPrintable(bus.lastError().message()));
    const auto unregister = qScopeGuard([&] {
        bus.unregisterService(QStringLiteral("org.gnome.keyring.SystemPrompter"));
        bus.unregisterObject(QStringLiteral("/org/gnome/keyring/Prompter"));
    });

    LibsecretStore store(patient, std::chrono::milliseconds(promptLimitMs));
    std::stop_source stopSource;
    std::promise<SecretStatus> outcome;
    std::future<SecretStatus> created = outcome.get_future();
    std::thread creator([&] { outcome.set_value(store.createDefaultCollection(stopSource.get_token())); });
    const auto join = qScopeGuard([&] {
        stopSource.request_stop();
        creator.join();
    });

    if (stop) {
        // The prompt is up (the service asked the prompter)...
        QTRY_VERIFY_WITH_TIMEOUT(prompter.asked || created.wait_for(0s) == std::future_status::ready, 30000);
        QVERIFY2(prompter.asked, "the service never asked for a prompt");
        // ...and meanwhile the store's other calls are answered: a window reading a secret is not
        // held up behind the user's prompt.
        QVERIFY(store.copy(uniqueKey()).status.isNotFound());
        QVERIFY(store.add(uniqueKey(), "x").is(SecretStatus::NoDefaultCollection));
        QCOMPARE(created.wait_for(0s), std::future_status::timeout);
        stopSource.request_stop();
    }
    QTRY_VERIFY_WITH_TIMEOUT(created.wait_for(0s) == std::future_status::ready, 60000);
    const SecretStatus status = created.get();
    QCOMPARE(status.domain, domain);
    QCOMPARE(status.code, code);
    QCOMPARE(defaultAlias(), QStringLiteral("/"));
}

QTEST_GUILESS_MAIN(TestSecretsNoDefault)
#include "tst_secrets_nodefault.moc"
