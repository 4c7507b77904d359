// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <gio/gio.h>

#include "FerrolinkKit/CredentialStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/TestSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <mutex>

using CredentialStore::Purpose;
using Platform::MemorySecretStore;
using Platform::SecretKey;
using Platform::SecretStatus;

namespace {

// Keeps the log entries of one test row in memory for comparison. The mutex covers both sides
// because a store running in the background may log from its own thread while the test reads.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    // Returns a copy taken under the lock, so a caller can index and iterate it while further
    // entries arrive. Tests that make several checks take one copy first and compare against that.
    QList<LogEntry> entries() const
    {
        std::lock_guard lock(m_mutex);
        return m_entries;
    }

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

// Builds the raw store key from the same service() and account() texts that CredentialStore
// exposes, so a test can look at or plant an item behind its back. itemLayout() pins both texts
// literally; the other tests can then rely on this helper.
SecretKey keyOf(const QUuid &id, Purpose purpose)
{
    return {CredentialStore::service(), CredentialStore::account(id, purpose)};
}

// The secret, or a marker that no secret came back (readable in a failed comparison).
QString shown(const std::optional<QString> &secret)
{
    // A real secret spelled "<no secret>" would be indistinguishable from nothing here, so tests
    // must not use that text as a secret.
    return secret ? *secret : QStringLiteral("<no secret>");
}

// Set only in the environment of the child process that
// unreachableSecretServiceFailsEveryCallAndLogs() starts. main() tests whether it is set, not what
// it holds.
const char *const probeVariable = "FERRO_CREDENTIALS_PROBE";
// Must stay the same UUID as the upper-case text that
// unreachableSecretServiceFailsEveryCallAndLogs() expects in the log lines; the two sides share no
// constant for it.
const QUuid probeSite = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));

// Prints each log message as it is written, between the probe's own lines.
class PrintingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        // Every level other than Error prints as "I". The parent expects only "log E" lines, so an
        // unexpected debug or info entry shows up as an extra line and fails the comparison
        // instead of passing unseen.
        std::printf("log %s %s\n", entry.level == LogLevel::Error ? "E" : "I", qPrintable(entry.message));
    }
};

// Every operation once, through the process-wide Secret Service store of whatever bus the
// environment names. From a thread of its own, as a background caller: a busy machine's bus can
// take longer than a window's deadline to answer, and what is tested is the bus's answer.
int probeMain(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    // The sink and the level must be in place before the first credential call, since the log
    // lines are half of what the parent compares.
    Log::shared().setSinks({std::make_shared<PrintingSink>()});
    Log::shared().setMinimumLevel(LogLevel::Debug);
    // Line by line, so that a probe that hangs has told how far it came.
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    // get() blocks the main thread until the sequence is over, so the operations run one after
    // another and the process cannot exit in the middle of them.
    std::async(std::launch::async, [] {
        // The call is evaluated before printf runs, so whatever it logs comes out ahead of its
        // result line. With no service to reach, that gives "log E Keyring update failed…"
        // followed by "set 0", the order the parent expects.
        std::printf("set %d\n", int(CredentialStore::setSecret(QStringLiteral("s3cret"), probeSite, Purpose::Password)));
        std::printf("read %s\n", CredentialStore::secret(probeSite, Purpose::Password) ? "some" : "none");
        // Asks for the other purpose than the lines around it, so that its log line, which names
        // the purpose, can be told from that of the read before it.
        std::printf("has %d\n", int(CredentialStore::hasSecret(probeSite, Purpose::KeyPassphrase)));
        std::printf("delete %d\n", int(CredentialStore::deleteSecret(probeSite, Purpose::Password)));
        // Returns nothing to print; the line after it shows only that the call came back rather
        // than hung.
        CredentialStore::deleteAllSecrets(probeSite);
        std::printf("deleteAll\n");
    }).get();
    return 0;
}

// A session bus of the test's own on which nothing offers the Secret Service.
class BusWithoutSecretService {
public:
    // Writes a bus configuration into a temporary directory, starts dbus-daemon on it and takes
    // the address from its first output line. If the file cannot be opened or no output comes
    // within ten seconds, address() stays empty, which the caller has to check before using the
    // bus.
    BusWithoutSecretService()
    {
        // The service directory exists but is left empty. The daemon therefore has no activation
        // file to start a Secret Service from, and a call to it is answered with "service unknown"
        // at once.
        QDir().mkpath(m_dir.filePath(QStringLiteral("services")));
        QFile config(m_dir.filePath(QStringLiteral("bus.conf")));
        if (!config.open(QIODevice::WriteOnly))
            return;
        // Both places marked %1 get the same path: for /tmp/x the daemon listens on
        // unix:dir=/tmp/x and looks for services in /tmp/x/services. With "dir" the daemon picks
        // the socket's name itself, which is why the address has to be read back from it.
        config.write(QStringLiteral(
            "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-BUS Bus Configuration 1.0//EN\"\n"
            " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
            "<busconfig><type>session</type><listen>unix:dir=%1</listen><servicedir>%1/services</servicedir>\n"
            "<policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
            "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>\n"
            "</busconfig>\n").arg(m_dir.path()).toUtf8());
        // Closing flushes the text to disk; the daemon reads the file by name as soon as it
        // starts.
        config.close();
        // --nofork keeps the daemon the direct child of m_daemon, so that terminate() in the
        // destructor reaches it. --print-address=1 sends the address to standard output, where the
        // constructor reads it.
        m_daemon.start(QStringLiteral("dbus-daemon"), {QStringLiteral("--config-file=") + config.fileName(),
                                                       QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
        if (m_daemon.waitForReadyRead(10000))
            m_address = QString::fromUtf8(m_daemon.readLine()).trimmed();
    }
    ~BusWithoutSecretService()
    {
        // The daemon is asked to end and given up to five seconds, before the members are
        // destroyed and its directory is removed.
        m_daemon.terminate();
        m_daemon.waitForFinished(5000);
    }
    QString address() const { return m_address; }

private:
    // Declared before m_daemon and so destroyed after it: the directory with the socket and the
    // configuration outlives the process that uses them.
    QTemporaryDir m_dir;
    QProcess m_daemon;
    QString m_address;
};

// The in-memory store whose updates (or the making of a default collection) wait until the test
// lets them go: a keyring slow to answer, or a prompt the user has not answered yet.
class HeldSecretStore : public MemorySecretStore {
public:
    // Holds back just one kind of call. The default, Update, stops a save at its first step;
    // CreateDefaultCollection stops it where a desktop would show its prompt. Reads and removals
    // are not overridden, so the test thread can still make them during the wait.
    explicit HeldSecretStore(Call held = Call::Update) : m_call(held) {}
    // Waits before it reaches the base class, so the in-memory items are still unchanged while
    // waiting() is true. A secret read at that moment cannot have come from this update.
    SecretStatus update(const SecretKey &key, const QByteArray &data) override
    {
        if (m_call == Call::Update)
            hold();
        return MemorySecretStore::update(key, data);
    }
    // The stop token goes on to the base class but does not end the wait in hold(); only release()
    // does. A test that uses this has to call release() before it waits for its future.
    SecretStatus createDefaultCollection(std::stop_token stop) override
    {
        if (m_call == Call::CreateDefaultCollection)
            hold();
        return MemorySecretStore::createDefaultCollection(stop);
    }
    // Opens the store for good: m_held is not set again, so later calls of the held kind pass
    // straight through. Calling it before anything waits is fine too, because hold() checks the
    // flag before it sleeps.
    void release()
    {
        std::lock_guard lock(m_holdMutex);
        m_held = false;
        m_released.notify_all();
    }
    // Tells the test that the background call has reached the held step. It stays true after
    // release(), so it means "has got here", not "is blocked now".
    bool waiting() const
    {
        std::lock_guard lock(m_holdMutex);
        return m_waiting;
    }

private:
    // Runs on the thread of the caller being held. The wait gives up m_holdMutex while it sleeps,
    // which lets waiting() and release() take it from the test thread; the predicate guards
    // against spurious wake-ups.
    void hold()
    {
        std::unique_lock lock(m_holdMutex);
        m_waiting = true;
        m_released.wait(lock, [this] { return !m_held; });
    }

    const Call m_call;
    mutable std::mutex m_holdMutex;
    std::condition_variable m_released;
    bool m_held = true;
    bool m_waiting = false;
};

} // namespace

// The contract runs against both stores ("backend" column): the in-memory one and the real
// Secret Service of the keyring wrapper. Failures a real keyring cannot be made to produce
// use the in-memory store alone.
class TestCredentials : public QObject {
    Q_OBJECT
private slots:
    // Runs once, before the first test. The keyring store made here is shared by all rows, unlike
    // the in-memory one, which init() makes afresh.
    void initTestCase();
    void init();
    void cleanup();

    void itemLayout();
    // Qt Test pairs a test with its rows by name: emptySecretDeletes() runs once for each row that
    // emptySecretDeletes_data() adds. Renaming one means renaming the other.
    void emptySecretDeletes_data();
    void emptySecretDeletes();
    void setReplacesTheSameItem_data();
    void setReplacesTheSameItem();
    void secretComesBackUnchanged_data();
    void secretComesBackUnchanged();
    void missingOrNonUtf8ReadsAsNothingSilently_data();
    void missingOrNonUtf8ReadsAsNothingSilently();
    void purposesAreSeparateItems_data();
    void purposesAreSeparateItems();
    void storedAccountsListsTheItemsOfTheService_data();
    void storedAccountsListsTheItemsOfTheService();

    void failedUpdateLogsAndAddsNothing();
    void failedAddLogs();
    void failedReadLogsAndCountsAsNoSecret();
    void deleteOutcomes();
    void secretWithoutUtf8FormIsRefused();
    void unreachableSecretServiceFailsEveryCallAndLogs_data();
    void unreachableSecretServiceFailsEveryCallAndLogs();

    void storeSecretMakesAMissingCollection_data();
    void storeSecretMakesAMissingCollection();
    void sessionCopyServesUntilReplacedOrDeleted();
    void backgroundStoreServesTheSecretAtOnce();
    void secretDeletedWhileThePromptIsUpStaysDeleted();

private:
    // Chooses the store for the current row, and has to be called before the first credential
    // call. Callers must return when it gives false, because reporting a missing prerequisite
    // inside a helper does not leave the test function itself.
    bool useBackend(const QString &backend);
    void addBackendColumn();

    std::shared_ptr<CapturingSink> m_sink;
    std::shared_ptr<MemorySecretStore> m_memory;
    // Null when no session bus is configured. What is written through it outlasts a row, so tests
    // on this backend use fresh UUIDs and delete their own items.
    std::shared_ptr<Platform::LibsecretStore> m_keyring;
};

void TestCredentials::initTestCase()
{
    // At Debug level even minor entries reach the sink, so the checks that m_sink is empty mean
    // that nothing at all was logged, not just no errors.
    Log::shared().setMinimumLevel(LogLevel::Debug);
    // The test's calls wait as a background caller's would: on a busy machine the keyring can take
    // longer than a window's deadline, which is not what these tests are about.
    if (Platform::LibsecretStore::sessionBusConfigured())
        m_keyring = std::make_shared<Platform::LibsecretStore>(Platform::LibsecretStore::defaultBackgroundTimeout);
}

// Runs before every row. A new sink and a new in-memory store mean that items, forced failures and
// call counts start from nothing, which the exact counts in the tests depend on.
void TestCredentials::init()
{
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    m_memory = std::make_shared<MemorySecretStore>();
    Platform::SecretStore::setShared(m_memory);
}

void TestCredentials::cleanup()
{
    // Lets go of whichever store the test installed, be it m_memory, m_keyring or a held store of
    // its own.
    Platform::SecretStore::setShared(nullptr);
}

// To be called first in a _data function: the rows stream the backend name as their first value,
// and columns are filled in the order they were added.
void TestCredentials::addBackendColumn()
{
    QTest::addColumn<QString>("backend");
}

// False when the test must end: the keyring is missing (a failure under CI, else a skip).
bool TestCredentials::useBackend(const QString &backend)
{
    if (backend == QLatin1String("keyring")) {
        if (!m_keyring) {
            TestSupport::prerequisiteMissing(QStringLiteral("no D-Bus session bus: run under scripts/with-keyring.sh"),
                                             __FILE__, __LINE__);
            return false;
        }
        Platform::SecretStore::setShared(m_keyring);
    } else {
        Platform::SecretStore::setShared(m_memory);
    }
    return true;
}

// Pins the texts under which secrets are stored. Items already in a user's keyring are found by
// them, so a change here would leave existing secrets unreachable.
void TestCredentials::itemLayout()
{
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    QCOMPARE(CredentialStore::service(), QStringLiteral("com.halvane.FerrolinkKit"));
    QCOMPARE(CredentialStore::account(id, Purpose::Password),
             QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E|password"));
    QCOMPARE(CredentialStore::account(id, Purpose::KeyPassphrase),
             QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E|keyPassphrase"));
    // The purpose is matched with its exact case: "keyPassphrase" is known, "Password" is not,
    // since the stored form is "password".
    QVERIFY(CredentialStore::purposeFromString(QStringLiteral("keyPassphrase")) == Purpose::KeyPassphrase);
    QVERIFY(!CredentialStore::purposeFromString(QStringLiteral("Password")));

    QVERIFY(CredentialStore::setSecret(QStringLiteral("hunter2"), id, Purpose::Password));
    QCOMPARE(m_memory->item(keyOf(id, Purpose::Password)).value_or("<none>"), QByteArray("hunter2"));
    QCOMPARE(m_memory->itemCount(), 1);
}

void TestCredentials::emptySecretDeletes_data()
{
    addBackendColumn();
    // An optional holding an empty string and an optional holding nothing are different inputs,
    // and both have to mean "delete". The rows cross them with an item being there or not: two
    // times two for each backend.
    QTest::addColumn<std::optional<QString>>("secret");
    QTest::addColumn<bool>("hadItem");
    for (const char *backend : {"memory", "keyring"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s, empty, no item", backend) << b << std::optional<QString>(QString()) << false;
        QTest::addRow("%s, nothing, no item", backend) << b << std::optional<QString>() << false;
        QTest::addRow("%s, empty, item", backend) << b << std::optional<QString>(QString()) << true;
        QTest::addRow("%s, nothing, item", backend) << b << std::optional<QString>() << true;
    }
}

void TestCredentials::emptySecretDeletes()
{
    QFETCH(QString, backend);
    QFETCH(std::optional<QString>, secret);
    QFETCH(bool, hadItem);
    if (!useBackend(backend))
        return;
    const QUuid id = QUuid::createUuid();
    if (hadItem)
        QVERIFY(CredentialStore::setSecret(QStringLiteral("old"), id, Purpose::Password));
    // Deleting what is not there counts as success, so this holds in the rows without an item as
    // well; the empty log afterwards shows that the miss is not reported as an error.
    QVERIFY(CredentialStore::setSecret(secret, id, Purpose::Password));
    QVERIFY(!CredentialStore::hasSecret(id, Purpose::Password));
    QVERIFY(m_sink->entries().isEmpty());
}

void TestCredentials::setReplacesTheSameItem_data()
{
    addBackendColumn();
    QTest::newRow("memory") << "memory";
    QTest::newRow("keyring") << "keyring";
}

void TestCredentials::setReplacesTheSameItem()
{
    QFETCH(QString, backend);
    if (!useBackend(backend))
        return;
    const QUuid id = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("first"), id, Purpose::Password));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("second"), id, Purpose::Password));
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("second"));
    if (backend == QLatin1String("memory")) {
        // Update first: the second save changed the existing item and added none.
        QCOMPARE(m_memory->itemCount(), 1);
        // The first save makes one update, which finds no item, and then one add. The second makes
        // one update, which succeeds. That gives two updates, one add and one item. Only the
        // in-memory store counts calls, hence the condition.
        QCOMPARE(m_memory->callCount(MemorySecretStore::Call::Update), 2);
        QCOMPARE(m_memory->callCount(MemorySecretStore::Call::Add), 1);
    }
    CredentialStore::deleteAllSecrets(id);
    QVERIFY(m_sink->entries().isEmpty());
}

void TestCredentials::secretComesBackUnchanged_data()
{
    addBackendColumn();
    QTest::addColumn<QString>("secret");
    for (const char *backend : {"memory", "keyring"}) {
        const QString b = QString::fromLatin1(backend);
        // Each row aims at a different way to lose characters: encoding beyond ASCII, trimming or
        // line handling, and a decoder that swallows a leading U+FEFF as a mark. In the last case
        // all seven characters have to come back, not just the six of "secret".
        QTest::addRow("%s, non-ASCII", backend) << b << QStringLiteral("Grüße, 密码 🔑");
        QTest::addRow("%s, spaces and line break", backend) << b << QStringLiteral("  a b\nc  ");
        QTest::addRow("%s, leading byte-order mark", backend) << b << QStringLiteral("\uFEFFsecret");
    }
}

void TestCredentials::secretComesBackUnchanged()
{
    QFETCH(QString, backend);
    QFETCH(QString, secret);
    if (!useBackend(backend))
        return;
    const QUuid id = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(secret, id, Purpose::KeyPassphrase));
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::KeyPassphrase)), secret);
    CredentialStore::deleteAllSecrets(id);
}

void TestCredentials::missingOrNonUtf8ReadsAsNothingSilently_data()
{
    addBackendColumn();
    QTest::addColumn<QByteArray>("stored");
    for (const char *backend : {"memory", "keyring"}) {
        const QString b = QString::fromLatin1(backend);
        QTest::addRow("%s, missing", backend) << b << QByteArray();
        // In UTF-8 the byte C3 must be followed by one from 80 to BF, and 28 is not; FF does not
        // occur at all. The explicit length of 4 covers both and the space between. An empty array
        // in the other row means that nothing is stored.
        QTest::addRow("%s, not UTF-8", backend) << b << QByteArray("\xc3\x28 \xff", 4);
    }
}

void TestCredentials::missingOrNonUtf8ReadsAsNothingSilently()
{
    QFETCH(QString, backend);
    QFETCH(QByteArray, stored);
    if (!useBackend(backend))
        return;
    const QUuid id = QUuid::createUuid();
    // The bytes are written straight through the store, because setSecret() takes a QString and
    // refuses text without a UTF-8 form.
    const auto store = Platform::SecretStore::shared();
    if (!stored.isEmpty())
        QVERIFY(store->add(keyOf(id, Purpose::Password), stored).isSuccess());
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("<no secret>"));
    QVERIFY(!CredentialStore::hasSecret(id, Purpose::Password));
    QVERIFY(m_sink->entries().isEmpty());
    CredentialStore::deleteAllSecrets(id);
}

void TestCredentials::storedAccountsListsTheItemsOfTheService_data()
{
    // Reuses the two plain rows, "memory" and "keyring"; the columns must match what this test
    // fetches.
    setReplacesTheSameItem_data();
}

void TestCredentials::storedAccountsListsTheItemsOfTheService()
{
    QFETCH(QString, backend);
    if (!useBackend(backend))
        return;
    const QUuid withPassword = QUuid::createUuid();
    const QUuid withKey = QUuid::createUuid();
    const QUuid without = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pw"), withPassword, Purpose::Password));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pp"), withKey, Purpose::KeyPassphrase));
    // Another program's item with the same account text is not ours.
    const Platform::SecretKey foreign{QStringLiteral("org.example.other"), CredentialStore::account(without, Purpose::Password)};
    // The foreign item carries the account text of "without", for which our own service stores
    // nothing. If the listing did not filter by service, that account would turn up below.
    QVERIFY(Platform::SecretStore::shared()->add(foreign, "x").isSuccess());

    // Checked with contains() rather than by comparing whole sets, since a real keyring may hold
    // further items of the same service.
    const std::optional<QSet<QString>> accounts = CredentialStore::storedAccounts();
    QVERIFY(accounts);
    QVERIFY(accounts->contains(CredentialStore::account(withPassword, Purpose::Password)));
    QVERIFY(accounts->contains(CredentialStore::account(withKey, Purpose::KeyPassphrase)));
    QVERIFY(!accounts->contains(CredentialStore::account(withKey, Purpose::Password)));
    QVERIFY(!accounts->contains(CredentialStore::account(without, Purpose::Password)));

    CredentialStore::deleteAllSecrets(withPassword);
    QVERIFY(!CredentialStore::storedAccounts()->contains(CredentialStore::account(withPassword, Purpose::Password)));
    CredentialStore::deleteAllSecrets(withKey);
    // deleteAllSecrets() works by site under our own service name, so the foreign item is removed
    // through the store itself.
    Platform::SecretStore::shared()->remove(foreign);
}

void TestCredentials::purposesAreSeparateItems_data()
{
    setReplacesTheSameItem_data();
}

void TestCredentials::purposesAreSeparateItems()
{
    QFETCH(QString, backend);
    if (!useBackend(backend))
        return;
    const QUuid site = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pw"), site, Purpose::Password));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pp"), site, Purpose::KeyPassphrase));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("other"), other, Purpose::Password));
    QCOMPARE(shown(CredentialStore::secret(site, Purpose::Password)), QStringLiteral("pw"));
    QCOMPARE(shown(CredentialStore::secret(site, Purpose::KeyPassphrase)), QStringLiteral("pp"));

    QVERIFY(CredentialStore::deleteSecret(site, Purpose::Password));
    QVERIFY(!CredentialStore::hasSecret(site, Purpose::Password));
    QVERIFY(CredentialStore::hasSecret(site, Purpose::KeyPassphrase));

    // Puts the deleted password back so that deleteAllSecrets() has both purposes to remove. The
    // other site's password must survive it.
    QVERIFY(CredentialStore::setSecret(QStringLiteral("pw"), site, Purpose::Password));
    CredentialStore::deleteAllSecrets(site);
    QVERIFY(!CredentialStore::hasSecret(site, Purpose::Password));
    QVERIFY(!CredentialStore::hasSecret(site, Purpose::KeyPassphrase));
    QCOMPARE(shown(CredentialStore::secret(other, Purpose::Password)), QStringLiteral("other"));
    CredentialStore::deleteAllSecrets(other);
    QVERIFY(m_sink->entries().isEmpty());
}

void TestCredentials::failedUpdateLogsAndAddsNothing()
{
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    // Stands for a failure other than "no such item". Only a missing item may lead on to an add;
    // after any other failure an add could create a second item beside one that merely could not
    // be updated.
    m_memory->failCalls(MemorySecretStore::Call::Update, SecretStatus::failed(QStringLiteral("secret-error"), 2));
    QVERIFY(!CredentialStore::setSecret(QStringLiteral("x"), id, Purpose::Password));
    QCOMPARE(m_memory->callCount(MemorySecretStore::Call::Add), 0);
    QCOMPARE(m_memory->itemCount(), 0);
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Error);
    QCOMPARE(entries[0].category, QStringLiteral("transmit"));
    QCOMPARE(entries[0].message,
             QStringLiteral("Keyring update failed for 0F8FAD5B-D9CB-469F-A165-70867728950E: libsecret error secret-error 2"));
}

void TestCredentials::failedAddLogs()
{
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    // Update is left working: it finds no item, which is the normal way to an add and is not
    // logged. The single entry expected below is therefore the failed add.
    m_memory->failCalls(MemorySecretStore::Call::Add, SecretStatus::failed(QStringLiteral("g-io-error-quark"), 24));
    QVERIFY(!CredentialStore::setSecret(QStringLiteral("x"), id, Purpose::KeyPassphrase));
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Error);
    QCOMPARE(entries[0].message,
             QStringLiteral("Keyring add failed for 0F8FAD5B-D9CB-469F-A165-70867728950E: libsecret error g-io-error-quark 24"));
}

void TestCredentials::failedReadLogsAndCountsAsNoSecret()
{
    const QUuid id = QUuid::fromString(QStringLiteral("{0f8fad5b-d9cb-469f-a165-70867728950e}"));
    // The item really exists, so the false from hasSecret() comes from the failed read alone.
    // Callers cannot tell the two apart by the return value; the log entry makes the difference.
    QVERIFY(CredentialStore::setSecret(QStringLiteral("stored"), id, Purpose::KeyPassphrase));
    m_memory->failCalls(MemorySecretStore::Call::Copy,
                        SecretStatus::failed(QStringLiteral("g-dbus-error-quark"), 2));
    QVERIFY(!CredentialStore::hasSecret(id, Purpose::KeyPassphrase));
    const auto entries = m_sink->entries();
    QCOMPARE(entries.size(), 1);
    QCOMPARE(entries[0].level, LogLevel::Error);
    QCOMPARE(entries[0].category, QStringLiteral("transmit"));
    QCOMPARE(entries[0].message,
             QStringLiteral("Keyring read failed for 0F8FAD5B-D9CB-469F-A165-70867728950E (keyPassphrase): "
                            "libsecret error g-dbus-error-quark 2"));
}

void TestCredentials::deleteOutcomes()
{
    const QUuid id = QUuid::createUuid();
    QVERIFY(CredentialStore::deleteSecret(id, Purpose::Password)); // none there: gone all the same
    QVERIFY(CredentialStore::setSecret(QStringLiteral("x"), id, Purpose::Password));
    m_memory->failCalls(MemorySecretStore::Call::Remove, SecretStatus::failed(QStringLiteral("secret-error"), 1));
    QVERIFY(!CredentialStore::deleteSecret(id, Purpose::Password));
    QVERIFY(!CredentialStore::setSecret(QString(), id, Purpose::Password));
    CredentialStore::deleteAllSecrets(id); // ignores the failures
    // One from the first delete, one from the failed delete, one from saving an empty secret, and
    // two from deleteAllSecrets(), which tries both purposes. Saving "x" removes nothing.
    QCOMPARE(m_memory->callCount(MemorySecretStore::Call::Remove), 5);
    QVERIFY(m_sink->entries().isEmpty());
}

void TestCredentials::secretWithoutUtf8FormIsRefused()
{
    const QUuid id = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("old"), id, Purpose::Password));
    // A lone surrogate has no UTF-8 form: nothing is written, the old secret stays.
    const QString broken = QStringLiteral("pass") + QChar(0xD800);
    QVERIFY(!CredentialStore::setSecret(broken, id, Purpose::Password));
    // The one update belongs to saving "old". The text is rejected before the store is called, so
    // there is no half-written or altered secret to read back.
    QCOMPARE(m_memory->callCount(MemorySecretStore::Call::Update), 1);
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("old"));
    QVERIFY(m_sink->entries().isEmpty());
}

void TestCredentials::unreachableSecretServiceFailsEveryCallAndLogs_data()
{
    QTest::addColumn<bool>("withBus");
    QTest::addColumn<QString>("domain");
    QTest::addColumn<int>("code");
    // Neither is a time-out (D-Bus's own after 25 s, or the store's): the store gives up at once
    // when nothing can answer.
    QTest::newRow("no session bus") << false << "g-io-error-quark" << int(G_IO_ERROR_NOT_CONNECTED);
    QTest::newRow("no Secret Service on the bus") << true << "g-dbus-error-quark" << int(G_DBUS_ERROR_SERVICE_UNKNOWN);
}

void TestCredentials::unreachableSecretServiceFailsEveryCallAndLogs()
{
    QFETCH(bool, withBus);
    QFETCH(QString, domain);
    QFETCH(int, code);
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(probeVariable), QStringLiteral("1"));
    // Both have to go: without an address GLib also looks for a bus socket under XDG_RUNTIME_DIR,
    // and the row without a bus would then reach the one the tests run on.
    environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    environment.remove(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"));
    // Declared before the probe, so it is destroyed after it: the bus stays up as long as the
    // child process may use it.
    std::optional<BusWithoutSecretService> bus;
    if (withBus) {
        bus.emplace();
        QVERIFY2(!bus->address().isEmpty(), "dbus-daemon did not start");
        environment.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), bus->address());
    }

    QProcess probe;
    probe.setProcessEnvironment(environment);
    // Starts this same executable again. With the variable set, main() goes to probeMain() instead
    // of running the tests, which would otherwise start yet another copy from here. A process of
    // its own gives the process-wide store a clean environment.
    probe.start(QCoreApplication::applicationFilePath(), {});
    // Only against a hang: that no call waited for a time-out shows in the codes below, however
    // long a busy machine takes to start the probe.
    const bool finished = probe.waitForFinished(300000);
    // Read before the checks, so that the message for a hang can show the last line the probe got
    // out.
    const QString output = QString::fromUtf8(probe.readAllStandardOutput()).trimmed();
    QVERIFY2(finished, qPrintable(QStringLiteral("the probe hangs after: ") + output));
    QCOMPARE(probe.exitCode(), 0);
    const QStringList lines = output.split(QLatin1Char('\n'));

    // A failed write is logged once and no add follows; reads log and count as no secret;
    // deletes report failure silently.
    const QString id = QStringLiteral("0F8FAD5B-D9CB-469F-A165-70867728950E");
    // Escaped because the text goes into a regular expression. With the row for a missing service,
    // it matches ": libsecret error g-dbus-error-quark" and the code of that row.
    const QString failure = QRegularExpression::escape(QStringLiteral(": libsecret error %1 %2").arg(domain).arg(code));
    const QStringList expected{
        QRegularExpression::escape(QStringLiteral("log E Keyring update failed for ") + id) + failure,
        QStringLiteral("set 0"),
        QRegularExpression::escape(QStringLiteral("log E Keyring read failed for ") + id + QStringLiteral(" (password)")) + failure,
        QStringLiteral("read none"),
        QRegularExpression::escape(QStringLiteral("log E Keyring read failed for ") + id + QStringLiteral(" (keyPassphrase)")) + failure,
        QStringLiteral("has 0"),
        QStringLiteral("delete 0"),
        QStringLiteral("deleteAll"),
    };
    // Comes before the loop, which indexes both lists with the same i. It also catches an extra
    // log line, such as one from a failing delete.
    QCOMPARE(lines.size(), expected.size());
    for (qsizetype i = 0; i < lines.size(); ++i) {
        // The anchored pattern has to cover the whole line, so text added before or after a
        // message fails too. The failure message shows the complete output, since one line alone
        // rarely tells what went wrong.
        QVERIFY2(QRegularExpression(QRegularExpression::anchoredPattern(expected[i])).match(lines[i]).hasMatch(),
                 qPrintable(lines.join(QLatin1Char('\n'))));
    }
}

void TestCredentials::storeSecretMakesAMissingCollection_data()
{
    QTest::addColumn<bool>("hasDefaultCollection");
    QTest::addColumn<std::optional<SecretStatus>>("createFails");
    QTest::addColumn<std::optional<SecretStatus>>("addFails");
    QTest::addColumn<int>("creations");
    QTest::addColumn<QString>("failure"); // empty: stored

    // A typed empty optional, because the value streamed must have exactly the column's type;
    // std::nullopt would not.
    const std::optional<SecretStatus> none;
    QTest::newRow("default collection there") << true << none << none << 0 << QString();
    QTest::newRow("made on request") << false << none << none << 1 << QString();
    QTest::newRow("prompt dismissed")
        << false << std::optional(SecretStatus::promptDismissed()) << none << 1
        << QStringLiteral("There is no default keyring to keep it in, and making one failed. The keyring\u2019s "
                          "prompt was dismissed, or the desktop could not show it.");
    QTest::newRow("prompt not answered in time")
        << false << std::optional(SecretStatus::failed(QStringLiteral("g-io-error-quark"), 24)) << none << 1
        << QStringLiteral("There is no default keyring to keep it in, and making one failed. The keyring did not "
                          "answer in time.");
    // Not a missing collection: nothing is made, the failure is told as it is.
    QTest::newRow("keyring locked")
        << true << none << std::optional(SecretStatus::failed(QStringLiteral("secret-error"), 2)) << 0
        << QStringLiteral("The keyring is locked.");
    // A status without a wording of its own is told with its parts: message "Bad", domain
    // g-dbus-error-quark and code 16 become "(Bad: g-dbus-error-quark 16)".
    QTest::newRow("unknown failure")
        << true << none << std::optional(SecretStatus::failed(QStringLiteral("g-dbus-error-quark"), 16, QStringLiteral("Bad")))
        << 0 << QStringLiteral("The keyring refused it (Bad: g-dbus-error-quark 16).");
}

void TestCredentials::storeSecretMakesAMissingCollection()
{
    QFETCH(bool, hasDefaultCollection);
    QFETCH(std::optional<SecretStatus>, createFails);
    QFETCH(std::optional<SecretStatus>, addFails);
    QFETCH(int, creations);
    QFETCH(QString, failure);

    // The failures must be set before the save. In the "made on request" row there is no
    // collection and no failure, so one creation is expected and the secret ends up in the store.
    m_memory->setHasDefaultCollection(hasDefaultCollection);
    if (createFails)
        m_memory->failCalls(MemorySecretStore::Call::CreateDefaultCollection, *createFails);
    if (addFails)
        m_memory->failCalls(MemorySecretStore::Call::Add, *addFails);
    const QUuid id = QUuid::createUuid();
    const CredentialStore::StoreResult result = CredentialStore::storeSecret(QStringLiteral("hunter2"), id, Purpose::Password);
    QCOMPARE(m_memory->callCount(MemorySecretStore::Call::CreateDefaultCollection), creations);
    QCOMPARE(result.failure, failure);
    QCOMPARE(result.stored, failure.isEmpty());
    // The result is checked against the store itself: a failure must leave no item behind, and
    // success must not be claimed without one.
    QCOMPARE(m_memory->item(keyOf(id, Purpose::Password)).has_value(), result.stored);
    // Stored or not, the site connects with it in this session; only a failure keeps a copy here.
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("hunter2"));
    QCOMPARE(CredentialStore::isKeptForSession(id, Purpose::Password), !result.stored);
    QVERIFY(!CredentialStore::hasSecret(id, Purpose::KeyPassphrase));
    if (!result.stored) {
        // Only the last entry is looked at, as the number of entries before it is not part of this
        // contract.
        const auto entries = m_sink->entries();
        QVERIFY(!entries.isEmpty());
        QCOMPARE(entries.last().level, LogLevel::Error);
    }
    // In the failed rows the secret lives in the session copy, outside m_memory, so it is deleted
    // here by its id rather than left to the fresh store of the next row.
    CredentialStore::deleteAllSecrets(id);
}

void TestCredentials::sessionCopyServesUntilReplacedOrDeleted()
{
    const QUuid id = QUuid::createUuid();
    const QUuid other = QUuid::createUuid();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("old"), id, Purpose::Password));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("other's"), other, Purpose::Password));

    // The keyring keeps the old secret and refuses the new one: the new one is what connects.
    m_memory->failCalls(MemorySecretStore::Call::Update, SecretStatus::failed(QStringLiteral("secret-error"), 2));
    QVERIFY(!CredentialStore::storeSecret(QStringLiteral("new"), id, Purpose::Password).stored);
    // Store and session copy now differ on purpose: the store says "old", secret() says "new". The
    // checks after it show that the copy belongs to one site and one purpose only.
    QCOMPARE(m_memory->item(keyOf(id, Purpose::Password)), QByteArray("old"));
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("new"));
    QVERIFY(CredentialStore::hasSecret(id, Purpose::Password));
    QCOMPARE(shown(CredentialStore::secret(other, Purpose::Password)), QStringLiteral("other's"));
    QVERIFY(!CredentialStore::isKeptForSession(id, Purpose::KeyPassphrase));

    // The keyring takes a later one: the copy goes, the keyring answers.
    m_memory->clearFailures();
    QVERIFY(CredentialStore::setSecret(QStringLiteral("newer"), id, Purpose::Password));
    QVERIFY(!CredentialStore::isKeptForSession(id, Purpose::Password));
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("newer"));

    // Deleting takes the copy along, one purpose or both ("Enter Password…", a cleared field, a
    // deleted site).
    m_memory->failCalls(MemorySecretStore::Call::Update, SecretStatus::failed(QStringLiteral("secret-error"), 2));
    QVERIFY(!CredentialStore::storeSecret(QStringLiteral("kept"), id, Purpose::Password).stored);
    QVERIFY(!CredentialStore::storeSecret(QStringLiteral("kept too"), id, Purpose::KeyPassphrase).stored);
    QVERIFY(CredentialStore::deleteSecret(id, Purpose::Password));
    // Two things had to go for this: the copy "kept" and the item "newer" still in the store. Had
    // only the copy been dropped, the older secret would come back here.
    QCOMPARE(CredentialStore::secret(id, Purpose::Password), std::nullopt);
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::KeyPassphrase)), QStringLiteral("kept too"));
    // Makes the password copy anew, so that deleteAllSecrets() meets a copy for both purposes.
    QVERIFY(!CredentialStore::storeSecret(QStringLiteral("kept"), id, Purpose::Password).stored);
    CredentialStore::deleteAllSecrets(id);
    QCOMPARE(CredentialStore::secret(id, Purpose::Password), std::nullopt);
    QCOMPARE(CredentialStore::secret(id, Purpose::KeyPassphrase), std::nullopt);
    QCOMPARE(shown(CredentialStore::secret(other, Purpose::Password)), QStringLiteral("other's"));
    CredentialStore::deleteAllSecrets(other);
}

void TestCredentials::backgroundStoreServesTheSecretAtOnce()
{
    auto held = std::make_shared<HeldSecretStore>();
    Platform::SecretStore::setShared(held);
    const QUuid id = QUuid::createUuid();
    QFuture<CredentialStore::StoreResult> future =
        CredentialStore::storeSecretInBackground(QStringLiteral("typed"), id, Purpose::Password);
    // The keyring has not answered yet: the secret is there for a connection all the same.
    QTRY_VERIFY(held->waiting());
    QVERIFY(!future.isFinished());
    // The held update has not touched the items yet, so "typed" can only come from the session
    // copy, and this read must not wait for the store.
    QCOMPARE(shown(CredentialStore::secret(id, Purpose::Password)), QStringLiteral("typed"));
    held->release();
    QTRY_VERIFY(future.isFinished());
    QVERIFY(future.result().stored);
    // Once the store has the secret the copy is dropped, so later reads are answered by the store
    // and a change there is not hidden by a stale copy.
    QVERIFY(!CredentialStore::isKeptForSession(id, Purpose::Password));
    QCOMPARE(held->item(keyOf(id, Purpose::Password)), QByteArray("typed"));
}

void TestCredentials::secretDeletedWhileThePromptIsUpStaysDeleted()
{
    // The user deletes the secret ("Enter Password…", a cleared field) while the desktop still
    // asks for a new keyring; once a keyring is made, the deleted secret does not come back.
    auto held = std::make_shared<HeldSecretStore>(MemorySecretStore::Call::CreateDefaultCollection);
    // Without a default collection the save has to ask for one, which is the call being held.
    held->setHasDefaultCollection(false);
    Platform::SecretStore::setShared(held);
    const QUuid id = QUuid::createUuid();
    QFuture<CredentialStore::StoreResult> future =
        CredentialStore::storeSecretInBackground(QStringLiteral("typed"), id, Purpose::Password);
    QTRY_VERIFY(held->waiting());
    // Must fall between waiting() and release(): the save is under way but has written nothing.
    // The deletion therefore finds no item to remove, and the save itself has to notice, once the
    // collection is made, that it is out of date.
    CredentialStore::deleteAllSecrets(id);
    held->release();
    QTRY_VERIFY(future.isFinished());
    // Superseded is kept apart from a plain failure: nothing was stored, but because the user
    // withdrew the secret, not because the keyring refused it.
    QVERIFY(future.result().superseded);
    QVERIFY(!future.result().stored);
    QCOMPARE(held->itemCount(), 0);
    QCOMPARE(CredentialStore::secret(id, Purpose::Password), std::nullopt);
}

int main(int argc, char **argv)
{
    // Decided before any test object exists, so the child process creates its own application
    // object and runs no tests.
    if (qEnvironmentVariableIsSet(probeVariable))
        return probeMain(argc, argv);
    QCoreApplication app(argc, argv);
    TestCredentials test;
    // Returns the number of failed tests, so the process exits with zero only when none failed.
    return QTest::qExec(&test, argc, argv);
}
#include "tst_credentials.moc"
