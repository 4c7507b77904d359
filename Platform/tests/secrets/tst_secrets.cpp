// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <libsecret/secret.h>

#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/PausedKeyring.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QUuid>

#include <cstdio>
#include <future>

using namespace Platform;
using namespace std::chrono_literals;

namespace {

const char *const probeVariable = "FERRO_SECRETS_PROBE_TIMEOUT_MS";

SecretKey uniqueKey(const QString &suffix = QStringLiteral("password"))
{
    return {QStringLiteral("com.halvane.FerrolinkKit.test"),
            QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper() + QLatin1Char('|') + suffix};
}

// A Secret Service connection of the test's own, to look at items the way another program would.
class Inspector {
public:
    Inspector()
    {
        GError *error = nullptr;
        m_service = secret_service_open_sync(SECRET_TYPE_SERVICE, nullptr, SECRET_SERVICE_OPEN_SESSION,
                                             nullptr, &error);
        if (error) {
            qWarning("%s", error->message);
            g_error_free(error);
        }
    }
    ~Inspector()
    {
        if (m_service)
            g_object_unref(m_service);
    }
    bool isOpen() const { return m_service; }

    struct Item {
        QString label;
        QMap<QString, QString> attributes;
        QByteArray secret;
    };

    QList<Item> items(const SecretKey &key) const
    {
        GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
        const QByteArray service = key.service.toUtf8(), account = key.account.toUtf8();
        g_hash_table_insert(attributes, gpointer("service"), gpointer(service.constData()));
        g_hash_table_insert(attributes, gpointer("account"), gpointer(account.constData()));
        GList *found = secret_service_search_sync(
            m_service, nullptr, attributes,
            SecretSearchFlags(SECRET_SEARCH_ALL | SECRET_SEARCH_LOAD_SECRETS), nullptr, nullptr);
        g_hash_table_unref(attributes);
        QList<Item> result;
        for (GList *l = found; l; l = l->next) {
            SecretItem *item = SECRET_ITEM(l->data);
            Item out;
            gchar *label = secret_item_get_label(item);
            out.label = QString::fromUtf8(label);
            g_free(label);
            GHashTable *attrs = secret_item_get_attributes(item);
            GHashTableIter it;
            gpointer k, v;
            g_hash_table_iter_init(&it, attrs);
            while (g_hash_table_iter_next(&it, &k, &v))
                out.attributes.insert(QString::fromUtf8(static_cast<const char *>(k)),
                                      QString::fromUtf8(static_cast<const char *>(v)));
            g_hash_table_unref(attrs);
            if (SecretValue *value = secret_item_get_secret(item)) {
                gsize length = 0;
                const gchar *bytes = secret_value_get(value, &length);
                out.secret = QByteArray(bytes, qsizetype(length));
                secret_value_unref(value);
            }
            result << out;
        }
        g_list_free_full(found, g_object_unref);
        return result;
    }

    // An item made by some other program: its own label and an extra attribute.
    bool createForeign(const SecretKey &key, const QByteArray &data, const char *origin = "elsewhere")
    {
        GHashTable *attributes = g_hash_table_new(g_str_hash, g_str_equal);
        const QByteArray service = key.service.toUtf8(), account = key.account.toUtf8();
        g_hash_table_insert(attributes, gpointer("service"), gpointer(service.constData()));
        g_hash_table_insert(attributes, gpointer("account"), gpointer(account.constData()));
        g_hash_table_insert(attributes, gpointer("origin"), gpointer(origin));
        SecretValue *value = secret_value_new(data.constData(), data.size(), "text/plain");
        GError *error = nullptr;
        const gboolean ok = secret_service_store_sync(m_service, nullptr, attributes, SECRET_COLLECTION_DEFAULT,
                                                      "Foreign label", value, nullptr, &error);
        secret_value_unref(value);
        g_hash_table_unref(attributes);
        if (error)
            g_error_free(error);
        return ok;
    }

private:
    SecretService *m_service = nullptr;
};

// Runs this executable as a probe under another environment: it prints one line per call made,
// "<kind> <domain> <code>".
struct ProbeOutcome {
    QList<SecretStatus> statuses;
    QString output;
};

ProbeOutcome runProbe(const QProcessEnvironment &environment)
{
    QProcess probe;
    probe.setProcessEnvironment(environment);
    probe.start(QCoreApplication::applicationFilePath(), {});
    if (!probe.waitForFinished(60000))
        return {{}, QStringLiteral("probe hung")};
    const QString out = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    if (probe.exitStatus() != QProcess::NormalExit || probe.exitCode() != 0)
        return {{}, QStringLiteral("probe ended badly: ") + out + QString::fromUtf8(probe.readAllStandardError())};
    ProbeOutcome outcome{{}, out};
    for (const QString &line : out.split(QLatin1Char('\n'))) {
        const QStringList parts = line.split(QLatin1Char(' '));
        if (parts.size() < 3)
            return {{}, out + QString::fromUtf8(probe.readAllStandardError())};
        SecretStatus status;
        status.kind = SecretStatus::Kind(parts[0].toInt());
        status.domain = parts[1];
        status.code = parts[2].toInt();
        outcome.statuses << status;
    }
    return outcome;
}

void printStatus(const SecretStatus &status)
{
    std::printf("%d %s %d\n", int(status.kind), qPrintable(status.domain), status.code);
}

// With a timeout: each of the four calls through a store of its own. With "shared": one lookup
// through the process-wide store, which then lives on until the exit handlers, after Qt's own
// globals.
int probeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    const QString mode = qEnvironmentVariable(probeVariable);
    const SecretKey key = uniqueKey();
    if (mode == QLatin1String("shared")) {
        // From a thread of its own, as a background caller: a window's deadline is not what this
        // is about, and a busy machine's first call can outlast it.
        std::async(std::launch::async, [&] { printStatus(SecretStore::shared()->copy(key).status); }).get();
    } else {
        LibsecretStore store{std::chrono::milliseconds(mode.toInt())};
        printStatus(store.update(key, "x"));
        printStatus(store.add(key, "x"));
        printStatus(store.copy(key).status);
        printStatus(store.remove(key));
    }
    std::fflush(stdout);
    return 0;
}

// A private session bus of the test's own: without a Secret Service, with one that is
// activatable but never comes up (as a keyring daemon stuck at an unlock prompt behaves), or
// with a policy that lets no reply through, so that even the bus never answers.
class PrivateBus {
public:
    enum class Kind { Empty, StuckService, Mute };

    explicit PrivateBus(Kind kind)
    {
        const QString services = m_dir.filePath(QStringLiteral("services"));
        QDir().mkpath(services);
        if (kind == Kind::StuckService) {
            QFile service(services + QStringLiteral("/org.freedesktop.secrets.service"));
            service.open(QIODevice::WriteOnly);
            service.write("[D-BUS Service]\nName=org.freedesktop.secrets\nExec=/bin/sleep 5\n");
        }
        const QString policy = kind == Kind::Mute
            ? QStringLiteral("<allow send_destination=\"*\"/><allow own=\"*\"/>")
            : QStringLiteral("<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                             "<allow own=\"*\"/>");
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        config.open(QIODevice::WriteOnly);
        config.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=%1</listen><servicedir>%2</servicedir>\n"
            "<policy context=\"default\">%3</policy>\n"
            "</busconfig>\n").arg(m_dir.path(), services, policy).toUtf8());
        config.close();
        m_daemon.start(QStringLiteral("dbus-daemon"),
                       {QStringLiteral("--config-file=") + config.fileName(), QStringLiteral("--nofork"),
                        QStringLiteral("--print-address=1")});
        if (m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~PrivateBus()
    {
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    QString address() const { return m_address; }

private:
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

} // namespace

class TestSecrets : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void roundTripAndNotFound();
    void dataComesBackByteForByte_data();
    void dataComesBackByteForByte();
    void itemLayout();
    void updateChangesOnlyTheData();
    void accountsAreSeparateItems();
    void unreachableServiceFailsFast_data();
    void unreachableServiceFailsFast();
    void slowKeyringIsWaitedForOffTheMainThread();
    void sharedStoreEndsCleanlyAtExit();

private:
    std::unique_ptr<LibsecretStore> m_store;
};

void TestSecrets::initTestCase()
{
    if (!LibsecretStore::sessionBusConfigured())
        TestSupport::skipAll(QStringLiteral("no D-Bus session bus: run under scripts/with-keyring.sh"));
    // The test waits as a background caller would: on a busy machine the keyring can take longer
    // than a window's deadline, which is not what these tests are about.
    m_store = std::make_unique<LibsecretStore>(LibsecretStore::defaultBackgroundTimeout);
    Inspector inspector;
    if (!inspector.isOpen())
        TestSupport::skipAll(QStringLiteral("the Secret Service cannot be reached"));
}

void TestSecrets::roundTripAndNotFound()
{
    const SecretKey key = uniqueKey();
    QVERIFY(m_store->copy(key).status.isNotFound());
    QVERIFY(m_store->update(key, "first").isNotFound());
    QVERIFY(m_store->remove(key).isNotFound());

    QVERIFY(m_store->add(key, "first").isSuccess());
    SecretLookup lookup = m_store->copy(key);
    QVERIFY(lookup.status.isSuccess());
    QCOMPARE(lookup.data, QByteArray("first"));

    QVERIFY(m_store->update(key, "second").isSuccess());
    QCOMPARE(m_store->copy(key).data, QByteArray("second"));

    QVERIFY(m_store->remove(key).isSuccess());
    QVERIFY(m_store->copy(key).status.isNotFound());
    QVERIFY(m_store->remove(key).isNotFound());
}

void TestSecrets::dataComesBackByteForByte_data()
{
    QTest::addColumn<QByteArray>("data");
    QTest::newRow("non-ASCII UTF-8") << QStringLiteral("pässwörd ✓ 密码 🔑").toUtf8();
    QTest::newRow("not UTF-8") << QByteArray("\xff\xfe\x80 raw", 7);
    QTest::newRow("inner NUL") << QByteArray("a\0b", 3);
    QTest::newRow("byte-order mark") << QByteArray("\xef\xbb\xbfsecret");
}

void TestSecrets::dataComesBackByteForByte()
{
    QFETCH(QByteArray, data);
    const SecretKey key = uniqueKey();
    QVERIFY(m_store->add(key, data).isSuccess());
    QCOMPARE(m_store->copy(key).data, data);
    QVERIFY(m_store->remove(key).isSuccess());
}

void TestSecrets::itemLayout()
{
    const SecretKey key = uniqueKey();
    QVERIFY(m_store->add(key, "layout").isSuccess());
    QVERIFY(m_store->add(key, "layout again").isSuccess());

    Inspector inspector;
    const auto items = inspector.items(key);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].attributes.value(QStringLiteral("service")), key.service);
    QCOMPARE(items[0].attributes.value(QStringLiteral("account")), key.account);
    // The two attributes and nothing else: no "xdg:schema" with our schema's name either.
    // gnome-keyring itself sometimes reports its generic item type there (seen under load and
    // when the item is the collection's first); that one is the keyring's, not ours.
    QMap<QString, QString> attributes = items[0].attributes;
    if (attributes.value(QStringLiteral("xdg:schema")) == QLatin1String("org.freedesktop.Secret.Generic"))
        attributes.remove(QStringLiteral("xdg:schema"));
    QVERIFY2(attributes.keys() == QStringList({QStringLiteral("account"), QStringLiteral("service")}),
             qPrintable(attributes.keys().join(QLatin1Char(' ')) + QStringLiteral(" = ")
                        + QStringList(attributes.values()).join(QLatin1Char(' '))));
    QCOMPARE(items[0].label, key.account);
    QCOMPARE(items[0].secret, QByteArray("layout again"));
    m_store->remove(key);
}

void TestSecrets::updateChangesOnlyTheData()
{
    const SecretKey key = uniqueKey();
    Inspector inspector;
    QVERIFY(inspector.createForeign(key, "old"));
    // Found by its two attributes although another program wrote it.
    QCOMPARE(m_store->copy(key).data, QByteArray("old"));
    QVERIFY(m_store->update(key, "new").isSuccess());
    const auto items = inspector.items(key);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].secret, QByteArray("new"));
    QCOMPARE(items[0].label, QStringLiteral("Foreign label"));
    QCOMPARE(items[0].attributes.value(QStringLiteral("origin")), QStringLiteral("elsewhere"));
    QVERIFY(m_store->remove(key).isSuccess());
    QVERIFY(inspector.items(key).isEmpty());

    // Two items with the same two attributes: both take the new data, so that whichever a
    // later lookup finds, it is not the old secret.
    QVERIFY(inspector.createForeign(key, "old", "one"));
    QVERIFY(inspector.createForeign(key, "old", "two"));
    QCOMPARE(inspector.items(key).size(), 2);
    QVERIFY(m_store->update(key, "new").isSuccess());
    for (const auto &item : inspector.items(key))
        QCOMPARE(item.secret, QByteArray("new"));
    QVERIFY(m_store->remove(key).isSuccess());
    QVERIFY(inspector.items(key).isEmpty());
}

void TestSecrets::accountsAreSeparateItems()
{
    const SecretKey password = uniqueKey(QStringLiteral("password"));
    const SecretKey passphrase{password.service,
                               password.account.section(QLatin1Char('|'), 0, 0) + QStringLiteral("|keyPassphrase")};
    const SecretKey otherService{QStringLiteral("com.halvane.Other"), password.account};
    QVERIFY(m_store->add(password, "p").isSuccess());
    QVERIFY(m_store->add(passphrase, "k").isSuccess());
    QVERIFY(m_store->add(otherService, "o").isSuccess());
    QVERIFY(m_store->remove(password).isSuccess());
    QVERIFY(m_store->copy(password).status.isNotFound());
    QCOMPARE(m_store->copy(passphrase).data, QByteArray("k"));
    QCOMPARE(m_store->copy(otherService).data, QByteArray("o"));
    m_store->remove(passphrase);
    m_store->remove(otherService);
}

void TestSecrets::unreachableServiceFailsFast_data()
{
    QTest::addColumn<QString>("bus");
    QTest::addColumn<int>("deadline"); // ms, the store's own limit per call
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    // No session bus at all: refused before D-Bus is touched.
    QTest::newRow("no session bus") << "none" << 300 << "g-io-error-quark" << int(G_IO_ERROR_NOT_CONNECTED);
    // A bus without any Secret Service: the bus refuses, well before a deadline that a busy
    // machine's bus round trips never reach (D-Bus's own time-out would be 25 s).
    QTest::newRow("no Secret Service") << "empty" << 15000 << "g-dbus-error-quark" << int(G_DBUS_ERROR_SERVICE_UNKNOWN);
    // A Secret Service that never answers, or a bus that never does: our deadline ends the
    // call, not D-Bus's 25 s (which would give another error).
    QTest::newRow("Secret Service never answers") << "stuck" << 300 << "g-io-error-quark" << int(G_IO_ERROR_TIMED_OUT);
    QTest::newRow("bus never answers") << "mute" << 300 << "g-io-error-quark" << int(G_IO_ERROR_TIMED_OUT);
}

void TestSecrets::unreachableServiceFailsFast()
{
    QFETCH(QString, bus);
    QFETCH(int, deadline);
    QFETCH(QString, domain);
    QFETCH(int, code);

    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(probeVariable), QString::number(deadline));
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    std::unique_ptr<PrivateBus> privateBus;
    if (bus == QLatin1String("none")) {
        environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    } else {
        const auto kind = bus == QLatin1String("empty") ? PrivateBus::Kind::Empty
            : bus == QLatin1String("stuck")             ? PrivateBus::Kind::StuckService
                                                        : PrivateBus::Kind::Mute;
        privateBus = std::make_unique<PrivateBus>(kind);
        QVERIFY2(!privateBus->address().isEmpty(), "dbus-daemon did not start");
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), privateBus->address());
    }
    // Every call, not only the first: none of them waits for D-Bus's own time-out.
    const ProbeOutcome outcome = runProbe(environment);
    QVERIFY2(outcome.statuses.size() == 4, qPrintable(outcome.output));
    for (const SecretStatus &status : outcome.statuses) {
        QVERIFY2(status.kind == SecretStatus::Kind::Failed, qPrintable(outcome.output));
        QCOMPARE(status.domain, domain);
        QCOMPARE(status.code, code);
    }
}

void TestSecrets::slowKeyringIsWaitedForOffTheMainThread()
{
    // A window's deadline that a stopped keyring outlasts; the background's, one it never reaches.
    LibsecretStore store(300ms, LibsecretStore::defaultPromptTimeout, 10min);
    const SecretKey key = uniqueKey();
    std::future<SecretStatus> added; // ends after the keyring goes on, also when the test fails
    TestSupport::PausedKeyring paused;
    FERRO_REQUIRE(paused.isPaused(), paused.failure());
    added = std::async(std::launch::async, [&] { return store.add(key, "late"); });
    if (!paused.waitUntilAsked(60s)) {
        // Whether the keyring answered although held, or the save never reached it.
        QString save = QStringLiteral("the save is still waiting");
        if (added.wait_for(0s) == std::future_status::ready) {
            const SecretStatus status = added.get();
            save = QStringLiteral("the save ended: %1 %2").arg(status.codeText(), status.message);
        }
        QFAIL(qPrintable(QStringLiteral("the keyring was never asked; %1; %2").arg(save, paused.whatTheDaemonHolds())));
    }

    // A call of the main thread meanwhile gives up at its own deadline, although the background
    // call holds the worker...
    const SecretLookup brief = store.copy(uniqueKey());
    QCOMPARE(brief.status.domain, QStringLiteral("g-io-error-quark"));
    QCOMPARE(brief.status.code, int(G_IO_ERROR_TIMED_OUT));
    // ...while the background call, asked before it, is still waiting for the keyring.
    QCOMPARE(added.wait_for(0s), std::future_status::timeout);

    paused.resume();
    QTRY_VERIFY_WITH_TIMEOUT(added.wait_for(0s) == std::future_status::ready, 120000);
    const SecretStatus status = added.get();
    QVERIFY2(status.isSuccess(), qPrintable(status.codeText() + u' ' + status.message));
    Inspector inspector;
    const auto items = inspector.items(key);
    QCOMPARE(items.size(), 1);
    QCOMPARE(items[0].secret, QByteArray("late"));
    QVERIFY(m_store->remove(key).isSuccess());
}

void TestSecrets::sharedStoreEndsCleanlyAtExit()
{
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(probeVariable), QStringLiteral("shared"));
    const ProbeOutcome outcome = runProbe(environment);
    QVERIFY2(outcome.statuses.size() == 1, qPrintable(outcome.output));
    QVERIFY2(outcome.statuses[0].kind == SecretStatus::Kind::NotFound, qPrintable(outcome.output));
}

int main(int argc, char **argv)
{
    if (qEnvironmentVariableIsSet(probeVariable))
        return probeMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestSecrets test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_secrets.moc"
