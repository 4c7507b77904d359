/*
 * Exercises the hub that holds the site list's actions: editing, deleting, selecting, exporting,
 * importing and sending. For each test row, init builds a store in a temporary folder, a session
 * registry over fake sessions and a hub over both, and replaces the log sink and the shared secret
 * store. Most tests call the hub, then read its pending requests and alerts, the store, the
 * captured log and sometimes a second store opened on the same file. Imports share one queue in
 * which a question, summary or error on screen can hold back later documents, so the order of
 * calls and dismissals matters there.
 */
#include "Ferrolink/Shell/OpenedDocument.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/MemorySecretStore.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

using CredentialStore::Purpose;
using Resolution = SiteStore::ConflictResolution;

namespace {

// Collects log entries so that tests can count them. The mutex lets an entry arrive from another
// thread while a test reads, and it is mutable because messages() is const. Results keep the order
// in which entries were written.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_entries << entry;
    }
    QStringList messages(LogLevel level, const QString &category) const
    {
        std::lock_guard lock(m_mutex);
        QStringList out;
        for (const LogEntry &e : m_entries) {
            if (e.level == level && e.category == category)
                out << e.message;
        }
        return out;
    }

private:
    mutable std::mutex m_mutex;
    QList<LogEntry> m_entries;
};

// Sites made with the default host and user describe the same server, which an import treats as a
// conflict. Tests that import several sites therefore give each its own host.
TransferSite site(const QString &name, const QString &host = QStringLiteral("example.org"),
                  const QString &user = QStringLiteral("ada"))
{
    TransferSite s;
    s.name = name;
    s.host = host;
    s.username = user;
    return s;
}

// Keeps the order of the sites, so comparing two results also compares their order.
QList<QUuid> idsOf(const QList<TransferSite> &sites)
{
    QList<QUuid> ids;
    for (const TransferSite &s : sites)
        ids << s.id;
    return ids;
}

// The QVERIFY and QCOMPARE here return from this helper alone. A failed write marks the test as
// failed, but the caller runs on.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

} // namespace

// The fixture is rebuilt by init before each data row and taken down by cleanup after it, so rows
// share no store, hub or secrets. The preferences folder is the exception: it is set once for the
// whole run.
class TestHubController : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    // Site actions
    void newSiteTemplate();
    void saveAppendsOrReplacesAndSelects();
    void saveStoresTheSecretUnderTheMethodsPurpose_data();
    void saveStoresTheSecretUnderTheMethodsPurpose();
    void secretTheKeyringRefusesIsToldAndServesTheSession_data();
    void secretTheKeyringRefusesIsToldAndServesTheSession();
    void duplicateNames_data();
    void duplicateNames();
    void deleteAsksOnceForSeveralAndRemovesSecrets();
    void deleteKeepsAnotherSelection();
    void selectionOpensTheSessionAndReadsViewOptions();
    void openSite_data();
    void openSite();

    // Export, import, send
    void exportWritesTheChosenFile();
    void exportOfNothingDoesNothing();
    void importOfNewSitesSelectsTheFirst();
    void importWithConflicts_data();
    void importWithConflicts();
    void importOfAnotherUnicodeFormAsksFirst();
    void replacedSiteReachesItsPairWhileNotShown();
    void cancelledImportChangesNothing();
    void failedImportIsLoggedAndShown();
    void importsWaitTheirTurn();
    void documentsOpenedTogetherShareOneSummary();
    void bigDocumentsAreReadInTheBackground_data();
    void bigDocumentsAreReadInTheBackground();
    void receivedDocumentsWaitOneAtATime();
    void burstOfFailuresEndsInOneAlert_data();
    void burstOfFailuresEndsInOneAlert();
    void sendWritesAPrivateTemporaryDocument();
    void failedSendIsLoggedAndShown();

    // The site file that cannot be written
    void failedWritesAreShownAndKept_data();
    void failedWritesAreShownAndKept();

private:
    // Opens another store on the same file as m_store. Tests use it to read what was really saved,
    // or to save a site behind the first store's back.
    std::unique_ptr<SiteStore> makeStore() const
    {
        return std::make_unique<SiteStore>(m_base->path(), QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    }
    QString folder() const { return m_base->filePath(QStringLiteral("Ferrolink")); }
    // The site file's folder becomes a file: nothing can be saved, whoever runs the test.
    void blockSaving() const
    {
        // This deletes the saved site file along with its folder. After unblocking, the disk holds
        // nothing from before, so whatever is read then was written by a later save.
        QVERIFY(QDir(folder()).removeRecursively());
        writeFile(folder(), "not a folder");
    }
    // Leaves an empty folder in place of the blocking file. The earlier site file does not come
    // back.
    void unblockSaving() const
    {
        QVERIFY(QFile::remove(folder()));
        QVERIFY(QDir().mkpath(folder()));
    }
    // Writes the sites as an importable document and returns its path. The files live outside the
    // store's folder, so blocking the store does not touch them.
    QString document(const QString &name, const QList<TransferSite> &sites) const
    {
        const QString path = m_files->filePath(name);
        [&] { writeFile(path, SiteDocument::encode(sites)); }();
        return path;
    }

    // Lives as long as the test object because the environment variable naming it is set only
    // once. The folders below are replaced before each row.
    QTemporaryDir m_config;
    std::unique_ptr<QTemporaryDir> m_base;
    std::unique_ptr<QTemporaryDir> m_files;
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::shared_ptr<CapturingSink> m_sink;
    std::shared_ptr<Platform::MemorySecretStore> m_secrets;
    FakeSessionFactory m_factory;
    // The hub refers to the store and the sessions, and the sessions are made through the factory
    // above. Declared in this order, the members are destroyed with the dependent ones first.
    std::unique_ptr<SiteStore> m_store;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<SiteHub> m_hub;
};

void TestHubController::initTestCase()
{
    // The browsers' view options live in the preferences: these, not the user's.
    QVERIFY(m_config.isValid());
    // QSettings takes the user's preferences folder from this variable, so it is set before the
    // first test creates one.
    qputenv("XDG_CONFIG_HOME", QFile::encodeName(m_config.path()));
}

// Builds the parts from the bottom up: folders and environment, then log and secrets, then the
// store, the sessions and the hub that use them.
void TestHubController::init()
{
    m_base = std::make_unique<QTemporaryDir>();
    m_files = std::make_unique<QTemporaryDir>();
    m_runtime = std::make_unique<QTemporaryDir>();
    // Documents prepared for sending to a peer are expected below this folder, in SiteExports.
    qputenv("XDG_RUNTIME_DIR", QFile::encodeName(m_runtime->path()));
    m_sink = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_sink});
    // The level is lowered because one test counts Info messages, not just errors.
    Log::shared().setMinimumLevel(LogLevel::Debug);
    m_secrets = std::make_shared<Platform::MemorySecretStore>();
    // Credential calls then end up in this in-memory store, whose items, failures and call counts
    // the tests can inspect, and not in the keyring of whoever runs them.
    Platform::SecretStore::setShared(m_secrets);
    m_store = makeStore();
    m_sessions = std::make_unique<SessionRegistry>(m_factory.maker());
    m_hub = std::make_unique<SiteHub>(*m_store, *m_sessions);
}

// The hub goes first because it refers to the other two, and the secret store is taken away last,
// after late work has had its turn.
void TestHubController::cleanup()
{
    m_hub.reset();
    m_sessions.reset();
    m_store.reset();
    // Shut-downs of discarded sessions finish on later turns of the loop.
    QCoreApplication::processEvents();
    // Processing events leaves objects given to deleteLater pending, since the test slots do not
    // run inside an event loop. Their deletion events are therefore sent explicitly.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Platform::SecretStore::setShared(nullptr);
}

// Starting a new site twice must give two templates with different identifiers, the second taking
// the first one's place. Each is copied out at once because the hub holds one edited site at a
// time.
void TestHubController::newSiteTemplate()
{
    QSignalSpy editing(m_hub.get(), &SiteHub::editingSiteChanged);
    m_hub->beginNewSite();
    const TransferSite first = *m_hub->editingSite();
    m_hub->beginNewSite();
    const TransferSite second = *m_hub->editingSite();
    QCOMPARE(editing.count(), 2);
    QVERIFY(!first.id.isNull());
    QVERIFY(first.id != second.id);
    QCOMPARE(first.name, QString());
    QCOMPARE(first.transferProtocol, TransferProtocolKind::Sftp);
    QCOMPARE(first.host, QString());
    // The template is ready for SFTP: port 22, password login and a timeout of 15, with the texts
    // left empty for the user.
    QCOMPARE(first.port, qint64(22));
    QCOMPARE(first.username, QString());
    QCOMPARE(first.authMethod, TransferSite::AuthMethod::Password);
    QCOMPARE(first.privateKeyPath, QString());
    QCOMPARE(first.remotePath, QString());
    QCOMPARE(first.connectionTimeout, qint64(15));
    m_hub->cancelEditing();
    QCOMPARE(m_hub->editingSite(), std::nullopt);
}

// Saving appends a site whose identifier the store does not have and replaces in place one that it
// has. Either way the saved site becomes the selected one and editing ends.
void TestHubController::saveAppendsOrReplacesAndSelects()
{
    m_store->add(site(QStringLiteral("First")));
    m_hub->beginNewSite();
    TransferSite added = *m_hub->editingSite();
    added.name = QStringLiteral("Second");
    added.host = QStringLiteral("second.example.org");
    added.username = QStringLiteral("bob");
    m_hub->saveEditedSite(added, std::nullopt);
    QCOMPARE(m_store->sites().size(), 2);
    QCOMPARE(m_store->sites().last(), added);
    QCOMPARE(m_hub->selectedSiteID(), added.id);
    QCOMPARE(m_hub->editingSite(), std::nullopt);

    // Edits the first site while the second is selected, so the checks show both that the position
    // is kept and that the selection moves.
    TransferSite edited = m_store->sites().first();
    m_hub->editSite(edited);
    QCOMPARE(m_hub->editingSite(), edited);
    edited.name = QStringLiteral("First, renamed");
    m_hub->saveEditedSite(edited, std::nullopt);
    QCOMPARE(m_store->sites().first(), edited);
    QCOMPARE(m_store->sites().size(), 2);
    QCOMPARE(m_hub->selectedSiteID(), edited.id);
    // It reached the file.
    QCOMPARE(makeStore()->sites(), m_store->sites());
    QCOMPARE(m_hub->storeAlert(), std::nullopt);
}

// The last two columns are what the credential store should hold afterwards. An empty password
// column does not mean "no password": the test stores one beforehand, and that one must still be
// there.
void TestHubController::saveStoresTheSecretUnderTheMethodsPurpose_data()
{
    QTest::addColumn<TransferSite::AuthMethod>("method");
    QTest::addColumn<std::optional<QString>>("secret");
    QTest::addColumn<std::optional<QString>>("password");
    QTest::addColumn<std::optional<QString>>("passphrase");
    const std::optional<QString> none;
    const std::optional<QString> typed = QStringLiteral("s3cret");
    QTest::newRow("password") << TransferSite::AuthMethod::Password << typed << typed << none;
    QTest::newRow("key passphrase") << TransferSite::AuthMethod::PrivateKey << typed << none << typed;
    QTest::newRow("unchanged field stores nothing") << TransferSite::AuthMethod::Password << none << none << none;
}

void TestHubController::saveStoresTheSecretUnderTheMethodsPurpose()
{
    QFETCH(TransferSite::AuthMethod, method);
    QFETCH(std::optional<QString>, secret);
    QFETCH(std::optional<QString>, password);
    QFETCH(std::optional<QString>, passphrase);
    TransferSite s = site(QStringLiteral("S"));
    s.authMethod = method;
    s.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    // Stored before the save to catch an overwrite. Saving a passphrase must leave this password
    // alone, and so must saving with no typed secret, so in both rows the password read back is
    // "kept".
    CredentialStore::setSecret(QStringLiteral("kept"), s.id, Purpose::Password);
    m_hub->saveEditedSite(s, secret);
    QCOMPARE(CredentialStore::secret(s.id, Purpose::Password), password.value_or(QStringLiteral("kept")));
    QCOMPARE(CredentialStore::secret(s.id, Purpose::KeyPassphrase), passphrase);
    // In the keyring once it has answered, which the window did not wait for.
    const Purpose purpose = method == TransferSite::AuthMethod::PrivateKey ? Purpose::KeyPassphrase : Purpose::Password;
    // Without a typed secret nothing is sent to the keyring, so there is nothing to wait for.
    if (secret)
        QTRY_COMPARE(m_secrets->item({CredentialStore::service(), CredentialStore::account(s.id, purpose)}),
                     secret->toUtf8());
    // The secret went to the keyring, so it must not also be marked as held in memory for this run
    // alone.
    QVERIFY(!CredentialStore::isKeptForSession(s.id, purpose));
    QVERIFY(!m_hub->secretAlert());
}

void TestHubController::secretTheKeyringRefusesIsToldAndServesTheSession_data()
{
    QTest::addColumn<TransferSite::AuthMethod>("method");
    QTest::addColumn<QString>("title");
    QTest::newRow("password") << TransferSite::AuthMethod::Password << QStringLiteral("Password Not Saved in Keyring");
    QTest::newRow("key passphrase") << TransferSite::AuthMethod::PrivateKey
                                    << QStringLiteral("Passphrase Not Saved in Keyring");
}

void TestHubController::secretTheKeyringRefusesIsToldAndServesTheSession()
{
    // No default keyring, and the prompt to make one dismissed.
    QFETCH(TransferSite::AuthMethod, method);
    QFETCH(QString, title);
    m_secrets->setHasDefaultCollection(false);
    // Creating the default keyring is the call that fails, as though the user had closed the
    // prompt. The save then has nowhere to put the secret.
    m_secrets->failCalls(Platform::MemorySecretStore::Call::CreateDefaultCollection,
                         Platform::SecretStatus::promptDismissed());
    TransferSite s = site(QStringLiteral("Office"));
    s.authMethod = method;
    s.privateKeyPath = QStringLiteral("~/.ssh/id_ed25519");
    const Purpose purpose = method == TransferSite::AuthMethod::PrivateKey ? Purpose::KeyPassphrase : Purpose::Password;
    QSignalSpy alerts(m_hub.get(), &SiteHub::secretAlertChanged);
    m_hub->saveEditedSite(s, QStringLiteral("s3cret"));
    // The site itself is stored during the call, whatever becomes of its secret. The alert below
    // is polled because the keyring answers later.
    QCOMPARE(m_store->site(s.id), s);
    QTRY_COMPARE(alerts.size(), 1);
    QVERIFY(m_hub->secretAlert());
    QCOMPARE(m_hub->secretAlert()->title, title);
    QVERIFY2(m_hub->secretAlert()->message.contains(QStringLiteral("\u201COffice\u201D couldn\u2019t be saved in the "
                                                                  "keyring. There is no default keyring")),
             qPrintable(m_hub->secretAlert()->message));
    QCOMPARE(m_secrets->itemCount(), 0);
    // Exactly one attempt, so a dismissed prompt is not put to the user a second time.
    QCOMPARE(m_secrets->callCount(Platform::MemorySecretStore::Call::CreateDefaultCollection), 1);
    // Connecting finds it for as long as the program runs.
    QCOMPARE(CredentialStore::secret(s.id, purpose), QStringLiteral("s3cret"));
    QVERIFY(CredentialStore::isKeptForSession(s.id, purpose));
    m_hub->dismissSecretAlert();
    QVERIFY(!m_hub->secretAlert());
    // The first signal announced the alert, the second its dismissal.
    QCOMPARE(alerts.size(), 2);
    // The secret now lives in memory that the credential store shares across the process and that
    // cleanup does not replace, so the test removes it itself.
    CredentialStore::deleteAllSecrets(s.id);
}

// The copy's name comes from the first usable text: the trimmed name, so "  Web  " gives "Web
// copy", then the host, then "New Site". A name of one blank counts as empty.
void TestHubController::duplicateNames_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("copyName");
    QTest::newRow("named") << QStringLiteral("  Web  ") << QStringLiteral("web.example.org") << QStringLiteral("Web copy");
    QTest::newRow("blank name") << QStringLiteral(" ") << QStringLiteral("web.example.org")
                                << QStringLiteral("web.example.org copy");
    QTest::newRow("blank name and host") << QString() << QString() << QStringLiteral("New Site copy");
}

void TestHubController::duplicateNames()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    TransferSite original = site(name, host);
    original.port = 2222;
    original.remotePath = QStringLiteral("/srv");
    m_store->add(original);
    CredentialStore::setSecret(QStringLiteral("pw"), original.id, Purpose::Password);
    m_hub->setSelectedSiteID(original.id);

    // Duplicating the same site twice must give two sites with the same name. The names are not
    // numbered, and the identifiers tell the copies apart.
    m_hub->duplicateSite(original);
    m_hub->duplicateSite(original);
    QCOMPARE(m_store->sites().size(), 3);
    const TransferSite a = m_store->sites().at(1);
    const TransferSite b = m_store->sites().at(2);
    QFETCH(QString, copyName);
    QCOMPARE(a.name, copyName);
    QCOMPARE(b.name, a.name);
    QVERIFY(a.id != b.id && a.id != original.id);
    // With identifier and name put back, the whole record must equal the original. This covers
    // port 2222, the /srv path and the other compared fields without listing them.
    TransferSite same = a;
    same.id = original.id;
    same.name = original.name;
    QCOMPARE(same, original);
    // The password stays with the original, and a copy starts without one. Duplicating also leaves
    // the selection where it was.
    QCOMPARE(CredentialStore::secret(a.id, Purpose::Password), std::nullopt);
    QCOMPARE(m_hub->selectedSiteID(), original.id);
}

void TestHubController::deleteAsksOnceForSeveralAndRemovesSecrets()
{
    // Every site gets both kinds of secret, so the checks after the deletion can tell whether one
    // kind was forgotten, or whether the surviving site lost its own.
    QList<TransferSite> sites;
    for (int i = 0; i < 4; ++i) {
        sites << site(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example.org").arg(i));
        m_store->add(sites.last());
        CredentialStore::setSecret(QStringLiteral("pw%1").arg(i), sites.last().id, Purpose::Password);
        CredentialStore::setSecret(QStringLiteral("pp%1").arg(i), sites.last().id, Purpose::KeyPassphrase);
    }
    // Selecting a site opens its session. This one is among those deleted below, so selection and
    // session both have to go with it.
    m_hub->setSelectedSiteID(sites[2].id);
    QVERIFY(m_sessions->contains(sites[2].id));

    QSignalSpy asked(m_hub.get(), &SiteHub::pendingDeleteChanged);
    // With four sites, 17 and -1 are out of range and dropped, and the repeated 3 counts once.
    // What remains is put in list order, giving sites 0, 2 and 3 and the title "Delete 3 Sites?".
    m_hub->requestDeleteAt({3, 0, 2, 3, 17, -1});
    QCOMPARE(asked.count(), 1);
    QCOMPARE(idsOf(m_hub->pendingDelete()->sites), (QList<QUuid>{sites[0].id, sites[2].id, sites[3].id}));
    QCOMPARE(m_hub->pendingDelete()->title(), QStringLiteral("Delete 3 Sites?"));
    // The request is only a question: the store still holds all four sites until deleteSites is
    // called.
    QCOMPARE(m_store->sites().size(), 4);

    m_hub->deleteSites();
    QCOMPARE(idsOf(m_store->sites()), QList<QUuid>{sites[1].id});
    QCOMPARE(makeStore()->sites(), m_store->sites());
    for (int i : {0, 2, 3}) {
        QCOMPARE(CredentialStore::secret(sites[i].id, Purpose::Password), std::nullopt);
        QCOMPARE(CredentialStore::secret(sites[i].id, Purpose::KeyPassphrase), std::nullopt);
    }
    QCOMPARE(CredentialStore::secret(sites[1].id, Purpose::Password), QStringLiteral("pw1"));
    QCOMPARE(m_hub->selectedSiteID(), std::nullopt);
    QVERIFY(!m_sessions->contains(sites[2].id));
    QCOMPARE(m_hub->pendingDelete(), std::nullopt);
    // The deleted site's session is discarded at once but shuts down over later turns of the loop.
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);

    // Nothing to delete asks nothing.
    m_hub->requestDeleteAt({5});
    m_hub->requestDelete({});
    QCOMPARE(m_hub->pendingDelete(), std::nullopt);
}

// Deletes a site other than the selected one, so the selection must survive. A single site is
// asked about by name rather than by number.
void TestHubController::deleteKeepsAnotherSelection()
{
    const TransferSite kept = site(QStringLiteral("Kept"), QStringLiteral("k.example.org"));
    const TransferSite gone = site(QStringLiteral("Gone"), QStringLiteral("g.example.org"));
    m_store->add(kept);
    m_store->add(gone);
    m_hub->setSelectedSiteID(kept.id);
    m_hub->requestDelete({gone});
    QCOMPARE(m_hub->pendingDelete()->title(), QStringLiteral("Delete \u201CGone\u201D?"));
    // Cancelling drops the request and removes nothing, so the deletion has to be requested again
    // below.
    m_hub->cancelDelete();
    QCOMPARE(m_store->sites().size(), 2);
    m_hub->requestDelete({gone});
    // Already removed by something else: removed again without harm.
    m_store->remove(gone);
    m_hub->deleteSites();
    QCOMPARE(idsOf(m_store->sites()), QList<QUuid>{kept.id});
    QCOMPARE(m_hub->selectedSiteID(), kept.id);
}

// Checks that a site keeps one browser across selections, and that selecting it again makes that
// browser re-read its stored view options.
void TestHubController::selectionOpensTheSessionAndReadsViewOptions()
{
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    const TransferSite b = site(QStringLiteral("B"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    m_hub->setSelectedSiteID(a.id);
    // Held here so that the later comparison can tell the same browser from a new one with equal
    // contents.
    const auto browserA = m_sessions->session(a).browser;
    QVERIFY(!browserA->showHidden());

    // Another browser stored a view option meanwhile; selecting reads it.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"))
        .setValue(QStringLiteral("FerrolinkKit.showHidden"), true);
    // Selection has to leave A and come back, since it is the act of selecting that reads the
    // option. The browser must be the same object as before, now showing hidden files.
    m_hub->setSelectedSiteID(b.id);
    m_hub->setSelectedSiteID(a.id);
    QCOMPARE(m_sessions->session(a).browser, browserA);
    QVERIFY(browserA->showHidden());
    // The preferences folder is shared by the whole run, so the value is removed or later tests
    // would start with hidden files shown.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).remove(QStringLiteral("FerrolinkKit.showHidden"));

    // A selection of nothing, or of what the store does not hold, opens nothing.
    const QUuid unknown = QUuid::createUuid();
    m_hub->setSelectedSiteID(unknown);
    QVERIFY(!m_sessions->contains(unknown));
    QCOMPARE(m_hub->selectedSite(), std::nullopt);
}

// The second column tells whether the selection moves to the opened site. Where it is false, the
// site selected before must stay selected.
void TestHubController::openSite_data()
{
    QTest::addColumn<QString>("kind");
    QTest::addColumn<bool>("selected");
    QTest::newRow("in the list") << QStringLiteral("listed") << true;
    QTest::newRow("saved to the file by another store") << QStringLiteral("file") << true;
    QTest::newRow("nowhere") << QStringLiteral("nowhere") << false;
    QTest::newRow("no identifier") << QStringLiteral("null") << false;
}

void TestHubController::openSite()
{
    QFETCH(QString, kind);
    const TransferSite other = site(QStringLiteral("Other"), QStringLiteral("o.example.org"));
    m_store->add(other);
    m_hub->setSelectedSiteID(other.id);
    QUuid id;
    if (kind == QStringLiteral("listed")) {
        const TransferSite s = site(QStringLiteral("Listed"));
        m_store->add(s);
        id = s.id;
    } else if (kind == QStringLiteral("file")) {
        const TransferSite s = site(QStringLiteral("Elsewhere"));
        // A second store writes the site to the shared file. The running store has not read it, as
        // the check below confirms, so opening must look in the file as well as in the list.
        makeStore()->add(s);
        id = s.id;
        QVERIFY(!m_store->site(id));
    } else if (kind == QStringLiteral("nowhere")) {
        id = QUuid::createUuid();
    }
    // In the "null" row id was left unset, so the hub is asked to open a null identifier here.
    m_hub->openSite(id);
    QFETCH(bool, selected);
    QCOMPARE(m_hub->selectedSiteID(), selected ? std::optional<QUuid>(id) : std::optional<QUuid>(other.id));
}

// Exporting takes two steps: exportSites leaves a request with a suggested file name, and
// completeExport writes to the chosen path or, given no path, drops the request. Several sites get
// the general file name, a single one its own.
void TestHubController::exportWritesTheChosenFile()
{
    const QList<TransferSite> sites{site(QStringLiteral("A"), QStringLiteral("a.example.org")),
                                    site(QStringLiteral("B"), QStringLiteral("b.example.org"))};
    for (const TransferSite &s : sites)
        m_store->add(s);
    m_hub->exportSites(m_store->sites());
    QCOMPARE(m_hub->pendingExport()->filename, QStringLiteral("Ferrolink Sites.orvosites"));
    const QString path = m_files->filePath(QStringLiteral("Out.orvosites"));
    m_hub->completeExport(path);
    QCOMPARE(m_hub->pendingExport(), std::nullopt);
    QCOMPARE(SitesFile::read(path).sites, sites);

    m_hub->exportSites({sites.first()});
    QCOMPARE(m_hub->pendingExport()->filename, QStringLiteral("A.orvosites"));
    // No path means that the user closed the file dialog. That is not an error, so no message may
    // appear.
    m_hub->completeExport(std::nullopt);
    QCOMPARE(m_hub->pendingExport(), std::nullopt);
    QCOMPARE(m_hub->sharingError(), std::nullopt);

    // Writing fails: shown, and the request is gone.
    m_hub->exportSites(sites);
    // A plain file called "file" stands where the path below needs a folder, so the write must
    // fail whatever rights the test runs with.
    writeFile(m_files->filePath(QStringLiteral("file")), "x");
    m_hub->completeExport(m_files->filePath(QStringLiteral("file/Out.orvosites")));
    QVERIFY(m_hub->sharingError()->message.contains(QStringLiteral("\u201COut.orvosites\u201D couldn\u2019t be saved")));
    QCOMPARE(m_hub->pendingExport(), std::nullopt);
}

// An empty list must not even emit a signal, so no file dialog and no message can open for it.
void TestHubController::exportOfNothingDoesNothing()
{
    QSignalSpy exports(m_hub.get(), &SiteHub::pendingExportChanged);
    QSignalSpy errors(m_hub.get(), &SiteHub::sharingErrorChanged);
    m_hub->exportSites(m_store->sites());
    m_hub->sendSitesToPeer({});
    QCOMPARE(exports.count(), 0);
    QCOMPARE(errors.count(), 0);
    QCOMPARE(m_hub->pendingPeerSend(), std::nullopt);
}

// With no conflict there is no question: the sites are added and saved within the call. The
// selection goes to the first imported site, not to "Here", which stands first in the list.
void TestHubController::importOfNewSitesSelectsTheFirst()
{
    m_store->add(site(QStringLiteral("Here"), QStringLiteral("here.example.org")));
    const QList<TransferSite> incoming{site(QStringLiteral("A"), QStringLiteral("a.example.org")),
                                       site(QStringLiteral("B"), QStringLiteral("b.example.org"))};
    m_hub->importSites(document(QStringLiteral("new.orvosites"), incoming));
    QCOMPARE(m_store->sites().size(), 3);
    QCOMPARE(m_hub->pendingImport(), std::nullopt);
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 2 Sites"));
    QCOMPARE(m_hub->selectedSiteID(), incoming.first().id);
    QCOMPARE(makeStore()->sites(), m_store->sites());
}

// "names" is the stored list in order. The incoming site is "Office (new)" and matches the stored
// "Office". Copying adds "Office (new) copy" after the new sites, replacing takes over the
// incoming name, and skipping adds the new sites alone. A new site wins the selection; without
// one, the existing site is selected.
void TestHubController::importWithConflicts_data()
{
    QTest::addColumn<bool>("withFresh");
    QTest::addColumn<Resolution>("resolution");
    QTest::addColumn<QString>("selected"); // "fresh", "existing" or "last"
    QTest::addColumn<QStringList>("names");
    QTest::newRow("copy, no fresh: the existing site") << false << Resolution::Duplicate << QStringLiteral("existing")
                                                      << QStringList{QStringLiteral("Office"), QStringLiteral("Office (new) copy")};
    QTest::newRow("replace keeps the identifier") << false << Resolution::Replace << QStringLiteral("existing")
                                                  << QStringList{QStringLiteral("Office (new)")};
    QTest::newRow("new only: the first fresh site")
        << true << Resolution::Skip << QStringLiteral("fresh") << QStringList{QStringLiteral("Office"), QStringLiteral("Fresh")};
    QTest::newRow("copy with fresh: the first fresh site")
        << true << Resolution::Duplicate << QStringLiteral("fresh")
        << QStringList{QStringLiteral("Office"), QStringLiteral("Fresh"), QStringLiteral("Office (new) copy")};
}

void TestHubController::importWithConflicts()
{
    QFETCH(bool, withFresh);
    QFETCH(Resolution, resolution);
    QFETCH(QString, selected);
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    // A copy with the same identifier, host and user, so it conflicts with the stored site and
    // differs in name alone.
    TransferSite incoming = existing;
    incoming.name = QStringLiteral("Office (new)");
    const TransferSite fresh = site(QStringLiteral("Fresh"), QStringLiteral("fresh.example.org"));
    QList<TransferSite> sites{incoming};
    if (withFresh)
        sites << fresh;

    m_hub->importSites(document(QStringLiteral("c.orvosites"), sites));
    QVERIFY(m_hub->pendingImport());
    QCOMPARE(m_hub->pendingImport()->title(), QStringLiteral("\u201COffice (new)\u201D Already Exists"));
    // Nothing is imported before the question is answered. Even in the rows with a new site, which
    // has no conflict, the store still holds one site.
    QCOMPARE(m_store->sites().size(), 1);
    QCOMPARE(m_hub->importSummary(), std::nullopt);

    m_hub->resolveImport(resolution);
    QCOMPARE(m_hub->pendingImport(), std::nullopt);
    QFETCH(QStringList, names);
    QStringList stored;
    for (const TransferSite &s : m_store->sites())
        stored << s.name;
    QCOMPARE(stored, names);
    QVERIFY(m_hub->importSummary());
    // Under Replace the existing identifier must still be in the store, so sessions and secrets
    // kept under it go on matching the site.
    QCOMPARE(m_hub->selectedSiteID(), selected == QStringLiteral("fresh") ? fresh.id : existing.id);
    QVERIFY(m_store->site(existing.id));
}

// An import that replaces a site in the background (another one is shown) hands the new record
// to the site's open pair at once: its queued transfers and next connect must not use the old key.
void TestHubController::replacedSiteReachesItsPairWhileNotShown()
{
    TransferSite office = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    office.authMethod = TransferSite::AuthMethod::PrivateKey;
    office.privateKeyPath = QStringLiteral("/keys/id_wrong");
    const TransferSite other = site(QStringLiteral("Other"), QStringLiteral("other.example.org"));
    m_store->add(office);
    m_store->add(other);
    // Selecting Office opens its pair, which is kept here for comparison. Selecting Other then
    // puts it in the background while it stays open.
    m_hub->setSelectedSiteID(office.id);
    const SessionRegistry::Session pair = m_sessions->session(office);
    m_hub->setSelectedSiteID(other.id);

    TransferSite corrected = office;
    corrected.privateKeyPath = QStringLiteral("/keys/id_right");
    // The document's new site is the one selected afterwards.
    const TransferSite fresh = site(QStringLiteral("Fresh"), QStringLiteral("fresh.example.org"));
    m_hub->importSites(document(QStringLiteral("r.orvosites"), {corrected, fresh}));
    QVERIFY(m_hub->pendingImport());
    m_hub->resolveImport(Resolution::Replace);
    QCOMPARE(m_store->site(office.id)->privateKeyPath, corrected.privateKeyPath);
    // The selection moves to the new site, so Office was not selected again and its pair cannot
    // have been refreshed that way.
    QCOMPARE(m_hub->selectedSiteID(), fresh.id);

    // The pair must be the same one, updated in place. Both halves are checked because browser and
    // queue each hold their own copy of the site.
    QVERIFY(m_sessions->isCurrent(office.id, pair));
    QCOMPARE(pair.browser->site().privateKeyPath, corrected.privateKeyPath);
    QCOMPARE(pair.queue->site().privateKeyPath, corrected.privateKeyPath);
}

// A site typed with a combining accent is the same server as its composed form, for an import as
// for the open sessions: the document's copy is a conflict to ask about, not a second site.
void TestHubController::importOfAnotherUnicodeFormAsksFirst()
{
    // Stored here with é as one code point. The incoming site spells it as e followed by U+0301 in
    // both name and host.
    const TransferSite existing = site(QStringLiteral("Caf\u00e9"), QStringLiteral("caf\u00e9.example.org"));
    m_store->add(existing);
    // This site has an identifier of its own, so the conflict can be found only by comparing the
    // server, with the two spellings treated as equal.
    const TransferSite incoming = site(QStringLiteral("Cafe\u0301 (theirs)"), QStringLiteral("cafe\u0301.example.org"));

    m_hub->importSites(document(QStringLiteral("u.orvosites"), {incoming}));
    QVERIFY(m_hub->pendingImport());
    QCOMPARE(m_store->sites().size(), 1);
    m_hub->resolveImport(Resolution::Replace);
    QCOMPARE(m_store->sites().size(), 1);
    // Replacing keeps the stored identifier and takes the incoming name, as the two records are
    // now one site.
    QCOMPARE(m_store->sites().first().id, existing.id);
    QCOMPARE(m_store->sites().first().name, incoming.name);
}

void TestHubController::cancelledImportChangesNothing()
{
    const TransferSite existing = site(QStringLiteral("Office"));
    m_store->add(existing);
    // The file is kept as raw bytes, so the comparison at the end also notices a rewrite that
    // changed nothing but formatting.
    const QByteArray before = [&] {
        QFile f(m_store->storeURL());
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }();
    m_hub->importSites(document(QStringLiteral("c.orvosites"), {existing}));
    QVERIFY(m_hub->pendingImport());
    m_hub->cancelImport();
    QCOMPARE(m_hub->pendingImport(), std::nullopt);
    QCOMPARE(m_hub->importSummary(), std::nullopt);
    QCOMPARE(m_store->sites(), QList<TransferSite>{existing});
    QFile f(m_store->storeURL());
    QVERIFY(f.open(QIODevice::ReadOnly));
    QCOMPARE(f.readAll(), before);
}

// A file that is no sites document gives the user an explanation and the log a short reason. The
// log line has the file's name without its folder.
void TestHubController::failedImportIsLoggedAndShown()
{
    const QString path = m_files->filePath(QStringLiteral("notes.txt"));
    writeFile(path, "just text");
    m_hub->importSites(path);
    QCOMPARE(m_hub->sharingError()->message,
             QStringLiteral("This isn\u2019t a Ferrolink sites file.\n\nChoose a file exported from Ferrolink "
                            "(.orvosites), or the app\u2019s own Sites.json."));
    QCOMPARE(m_sink->messages(LogLevel::Error, QStringLiteral("app")),
             QStringList{QStringLiteral("Importing sites from notes.txt failed: unrecognized sites document")});
    QVERIFY(m_store->sites().isEmpty());
    // A failed import must not save, so the store's file, which nothing has created yet, still
    // does not exist.
    QVERIFY(!QFileInfo::exists(m_store->storeURL()));
}

void TestHubController::importsWaitTheirTurn()
{
    // Documents that arrive while an import waits for an answer are kept in order, not dropped.
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    const QString conflicting = document(QStringLiteral("1.orvosites"), {existing});
    const QString second = document(QStringLiteral("2.orvosites"), {site(QStringLiteral("Two"), QStringLiteral("two.example.org"))});
    const QString broken = m_files->filePath(QStringLiteral("3.orvosites"));
    writeFile(broken, "{");
    const QString fourth = document(QStringLiteral("4.orvosites"), {site(QStringLiteral("Four"), QStringLiteral("four.example.org"))});

    m_hub->importSites(conflicting);
    // The plan's identifier shows later that the three documents arriving meanwhile did not
    // replace the open question.
    const QUuid firstPlan = m_hub->pendingImport()->id;
    m_hub->importSites(second);
    m_hub->importSites(broken);
    m_hub->importSites(fourth);
    QCOMPARE(m_hub->pendingImport()->id, firstPlan);
    QCOMPARE(m_hub->queuedImports(), (QList<QString>{second, broken, fourth}));

    // The first document held nothing but the conflict, so skipping it imports nothing, and a
    // summary still says so.
    m_hub->resolveImport(Resolution::Skip);
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Nothing Imported"));
    QCOMPARE(m_store->sites().size(), 1);
    // Each dismissal lets the next document in. This one brings up the summary for the second
    // document, and the next dismissal brings up the error for the broken third.
    m_hub->dismissImportSummary();
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    QCOMPARE(m_hub->selectedSiteID(), m_store->sites().last().id);
    m_hub->dismissImportSummary();
    QVERIFY(m_hub->sharingError());
    // The fourth document is good but stays behind the error until that is dismissed.
    QCOMPARE(m_hub->queuedImports(), QList<QString>{fourth});
    m_hub->dismissSharingError();
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    QVERIFY(m_hub->queuedImports().isEmpty());
    // Office was there already, and Two and Four were added: three sites.
    QCOMPARE(m_store->sites().size(), 3);
}

void TestHubController::documentsOpenedTogetherShareOneSummary()
{
    // Documents opened together are told of in one summary: while it is up, the next of them
    // that ask nothing are imported into it and their failures gather in one alert; one with a
    // conflict waits for its answer until what is on screen has been answered, and a document
    // opened on its own keeps its own summary.
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    const TransferSite alpha = site(QStringLiteral("Alpha"), QStringLiteral("alpha.example.org"));
    const QString a = document(QStringLiteral("a.orvosites"), {alpha});
    const QString b = document(QStringLiteral("b.orvosites"), {site(QStringLiteral("Bravo"), QStringLiteral("bravo.example.org"))});
    const QString broken = m_files->filePath(QStringLiteral("broken.orvosites"));
    writeFile(broken, "{");
    const QString conflicting = document(QStringLiteral("c.orvosites"), {existing});
    const QString d = document(QStringLiteral("d.orvosites"), {site(QStringLiteral("Delta"), QStringLiteral("delta.example.org"))});
    const QString alone = document(QStringLiteral("e.orvosites"), {site(QStringLiteral("Echo"), QStringLiteral("echo.example.org"))});

    QSignalSpy summaries(m_hub.get(), &SiteHub::importSummaryChanged);
    QList<OpenedDocument> together;
    for (const QString &path : {a, b, broken, conflicting, d})
        together << OpenedDocument::read(path);
    // These five go in as one group. The document imported on the next line belongs to no group,
    // although it arrives while the group is still being worked on.
    m_hub->importDocuments(together);
    m_hub->importDocument(OpenedDocument::read(alone));

    QVERIFY(m_hub->importSummary());
    const QUuid shown = m_hub->importSummary()->id;
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 2 Sites"));
    QCOMPARE(m_hub->importSummary()->message,
             QStringLiteral("2 added.\nPasswords aren\u2019t included in a shared site file, so you\u2019ll be asked "
                            "for them on first connect."));
    // One signal for Alpha's summary and one for its update with Bravo, rather than a summary for
    // each.
    QCOMPARE(summaries.count(), 2);
    // Summary and error are on screen together. The conflicting document stops the run, and
    // Delta's waits behind it although it would ask nothing, so the order is kept.
    QVERIFY(m_hub->sharingError());
    QVERIFY(!m_hub->pendingImport());
    QCOMPARE(m_hub->queuedImports(), (QList<QString>{conflicting, d, alone}));
    QCOMPARE(m_hub->selectedSiteID(), alpha.id);

    m_hub->dismissImportSummary();
    // Dismissing the summary is not enough while the error is still up; the question comes once
    // both are gone.
    QVERIFY(!m_hub->pendingImport());
    m_hub->dismissSharingError();
    QVERIFY(m_hub->pendingImport());
    m_hub->resolveImport(Resolution::Skip);
    // The group's first summary has been dismissed, so its remaining documents share a new one:
    // Office skipped and Delta added give "1 added. 1 already here and left alone."
    QVERIFY(m_hub->importSummary()->id != shown);
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    QVERIFY2(m_hub->importSummary()->message.startsWith(QStringLiteral("1 added. 1 already here and left alone.\n")),
             qPrintable(m_hub->importSummary()->message));
    QCOMPARE(m_hub->queuedImports(), QList<QString>{alone});

    m_hub->dismissImportSummary();
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    QVERIFY(m_hub->queuedImports().isEmpty());
    // Office, Alpha, Bravo, Delta and Echo make five.
    QCOMPARE(m_store->sites().size(), 5);
}

// The row chooses how documents enter: as a path for the hub to read, or already read into an
// OpenedDocument.
void TestHubController::bigDocumentsAreReadInTheBackground_data()
{
    QTest::addColumn<bool>("handedOver");
    QTest::newRow("opened by path") << false;
    // Read at once when another launch handed them over, decoded here from their bytes.
    QTest::newRow("handed over") << true;
}

void TestHubController::bigDocumentsAreReadInTheBackground()
{
    // Thousands of sites are decoded off the window's thread; the queue keeps its order
    // meanwhile, and a big document that is no sites document fails as a small one does.
    QFETCH(bool, handedOver);
    const auto import = [&](const QString &path) {
        if (handedOver)
            m_hub->importDocument(OpenedDocument::read(path));
        else
            m_hub->importSites(path);
    };
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    // Starting with the stored site gives the big document one conflict beside its 4000 new sites,
    // so it has to stop and ask once it has been read.
    QList<TransferSite> many{existing};
    for (int i = 0; i < 4000; ++i)
        many << site(QStringLiteral("Site %1").arg(i), QStringLiteral("host%1.example.org").arg(i));
    const QString big = document(QStringLiteral("big.orvosites"), many);
    // Guards the test itself: if the document were not larger than the hub's limit, the background
    // path would not be taken.
    QVERIFY(QFileInfo(big).size() > SiteHub::backgroundReadSize);
    const QString small = document(QStringLiteral("small.orvosites"), {site(QStringLiteral("Two"), QStringLiteral("two.example.org"))});
    const QString bigBroken = m_files->filePath(QStringLiteral("broken.orvosites"));
    // The padding takes the file over the limit, and the lone brace at its end makes it invalid.
    writeFile(bigBroken, "[" + QByteArray(SiteHub::backgroundReadSize, ' ') + "{");

    import(big);
    import(small);
    import(bigBroken);
    // Nothing is planned before the big document has been read: the hub waits on no file.
    QVERIFY(!m_hub->pendingImport());
    QVERIFY(!m_hub->importSummary());
    // The big document is itself still listed while it is being read. The small one could be
    // imported at once but must not overtake it.
    QCOMPARE(m_hub->queuedImports(), (QList<QString>{big, small, bigBroken}));

    QTRY_VERIFY(m_hub->pendingImport());
    QCOMPARE(m_hub->pendingImport()->title(), QStringLiteral("\u201COffice\u201D Already Exists"));
    QCOMPARE(m_hub->pendingImport()->plan.fresh.size(), 4000);
    // Once its question is up, the big document has left the queue.
    QCOMPARE(m_hub->queuedImports(), (QList<QString>{small, bigBroken}));
    m_hub->resolveImport(Resolution::Skip);
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 4000 Sites"));
    // One stored site and 4000 new ones, with the conflicting record skipped. The small document
    // then makes it 4002.
    QCOMPARE(m_store->sites().size(), 4001);
    m_hub->dismissImportSummary();
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    m_hub->dismissImportSummary();
    // Polled because the broken document is over the limit too and is read in the background,
    // while the small one before it was finished by the time the dismissal returned.
    QTRY_VERIFY(m_hub->sharingError());
    QCOMPARE(m_hub->sharingError()->message,
             QStringLiteral("This isn\u2019t a Ferrolink sites file.\n\nChoose a file exported from Ferrolink "
                            "(.orvosites), or the app\u2019s own Sites.json."));
    QVERIFY(m_hub->queuedImports().isEmpty());
    QCOMPARE(m_store->sites().size(), 4002);
}

// Received documents must not pile up behind a question. Each new one pushes out the received one
// still waiting, while documents opened by the user all stay.
void TestHubController::receivedDocumentsWaitOneAtATime()
{
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    const QString conflicting = document(QStringLiteral("held.orvosites"), {existing});
    QStringList received;
    for (int i = 0; i < 20; ++i)
        received << document(QStringLiteral("r%1.orvosites").arg(i),
                             {site(QStringLiteral("R%1").arg(i), QStringLiteral("r%1.example.org").arg(i))});
    const QString opened = document(QStringLiteral("opened.orvosites"), {site(QStringLiteral("Opened"), QStringLiteral("o.example.org"))});
    const QString openedLater = document(QStringLiteral("later.orvosites"), {site(QStringLiteral("Later"), QStringLiteral("l.example.org"))});

    // A received document waits for its answer; a burst arrives meanwhile, with the user's own
    // documents in between.
    m_hub->importReceivedSites(conflicting);
    QVERIFY(m_hub->pendingImport());
    for (int i = 0; i < 10; ++i)
        m_hub->importReceivedSites(received[i]);
    // Arrives when r9 is the received document in the queue. r10 then takes r9's place as the
    // waiting one but stands behind this document, since a newcomer joins at the end.
    m_hub->importSites(opened);
    for (int i = 10; i < 20; ++i)
        m_hub->importReceivedSites(received[i]);
    m_hub->importSites(openedLater);
    // The user's documents keep their places; of the received ones only the newest waits.
    QCOMPARE(m_hub->queuedImports(), (QList<QString>{opened, received.last(), openedLater}));
    // Of the 20 that arrived during the question, r19 is kept and the other 19 are logged as they
    // are dropped. The one that is being asked about does not count.
    QCOMPARE(m_sink->messages(LogLevel::Info, QStringLiteral("app"))
                 .filter(QStringLiteral("Not importing the received"))
                 .size(),
             19);

    // Cancelling the question sets the queue going again. Each dismissal in the loop brings up the
    // next summary, and the loop ends when none follows: one each for Opened, R19 and Later.
    m_hub->cancelImport();
    int summaries = 0;
    while (m_hub->importSummary()) {
        ++summaries;
        m_hub->dismissImportSummary();
    }
    QCOMPARE(summaries, 3);
    QVERIFY(m_hub->queuedImports().isEmpty());
    QStringList names;
    for (const TransferSite &s : m_store->sites())
        names << s.name;
    QCOMPARE(names, (QStringList{QStringLiteral("Office"), QStringLiteral("Opened"), QStringLiteral("R19"),
                                 QStringLiteral("Later")}));
}

// Both ways of arriving must gather failures alike, even though received documents otherwise push
// each other out of the queue.
void TestHubController::burstOfFailuresEndsInOneAlert_data()
{
    QTest::addColumn<bool>("received");
    QTest::newRow("received") << true;
    QTest::newRow("opened by the user") << false;
}

void TestHubController::burstOfFailuresEndsInOneAlert()
{
    QFETCH(bool, received);
    QStringList broken;
    for (int i = 0; i < 8; ++i) {
        broken << m_files->filePath(QStringLiteral("bad%1.orvosites").arg(i));
        // A lone brace cannot be decoded, so each of the eight fails without asking anything.
        writeFile(broken.last(), "{");
    }
    const QString good = document(QStringLiteral("good.orvosites"), {site(QStringLiteral("Good"), QStringLiteral("g.example.org"))});
    QSignalSpy errors(m_hub.get(), &SiteHub::sharingErrorChanged);
    for (const QString &path : std::as_const(broken)) {
        if (received)
            m_hub->importReceivedSites(path);
        else
            m_hub->importSites(path);
    }
    if (received)
        m_hub->importReceivedSites(good);
    else
        m_hub->importSites(good);

    // One alert, updated as the failures come, naming them; each failure is logged.
    QVERIFY(m_hub->sharingError());
    const QUuid shown = m_hub->sharingError()->id;
    // One signal per failure, as the alert is updated each time.
    QCOMPARE(errors.count(), 8);
    // The message names the first five documents and counts the others, so eight failures read as
    // five names and "3 more", followed by the reason for the first.
    QVERIFY(m_hub->sharingError()->message.startsWith(
        QStringLiteral("8 sites documents couldn\u2019t be imported: \u201Cbad0.orvosites\u201D, \u201Cbad1.orvosites\u201D, "
                       "\u201Cbad2.orvosites\u201D, \u201Cbad3.orvosites\u201D, \u201Cbad4.orvosites\u201D and 3 more.\n\n"
                       "The first: ")));
    QCOMPARE(m_hub->sharingError()->id, shown);
    QCOMPARE(m_sink->messages(LogLevel::Error, QStringLiteral("app")).filter(QStringLiteral("Importing sites from bad")).size(), 8);
    // The good document was read behind the alert and waits for it.
    QCOMPARE(m_hub->queuedImports(), QList<QString>{good});
    QVERIFY(m_store->sites().isEmpty());

    // Dismissing the single alert is enough to let the good document in. No further alert may
    // follow, neither now nor after its summary.
    m_hub->dismissSharingError();
    QCOMPARE(m_hub->sharingError(), std::nullopt);
    QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
    QVERIFY(m_hub->queuedImports().isEmpty());
    m_hub->dismissImportSummary();
    QCOMPARE(m_hub->sharingError(), std::nullopt);
}

// Sending writes the document below the runtime folder set in init, named after its one site, and
// the request carries the file's URL and the number of sites.
void TestHubController::sendWritesAPrivateTemporaryDocument()
{
    const TransferSite s = site(QStringLiteral("Web"));
    m_hub->sendSitesToPeer({s});
    const PeerSendRequest request = *m_hub->pendingPeerSend();
    QCOMPARE(request.siteCount, 1);
    QCOMPARE(QFileInfo(request.fileURL.toLocalFile()).fileName(), QStringLiteral("Web.orvosites"));
    QVERIFY(request.fileURL.toLocalFile().startsWith(m_runtime->path() + QStringLiteral("/SiteExports/")));
    QCOMPARE(SitesFile::read(request.fileURL.toLocalFile()).sites, QList<TransferSite>{s});
    m_hub->finishPeerSend();
    QCOMPARE(m_hub->pendingPeerSend(), std::nullopt);
    // The test removes the export itself once the request has been finished.
    QVERIFY(SitesFile::removeTemporaryExport(request.fileURL.toLocalFile()));
}

void TestHubController::failedSendIsLoggedAndShown()
{
    // SiteExports is made a symbolic link to another folder. The send must refuse it and not write
    // through the link, which is why the link's target has to be empty at the end.
    QVERIFY(QFile::link(m_files->path(), m_runtime->path() + QStringLiteral("/SiteExports")));
    m_hub->sendSitesToPeer({site(QStringLiteral("Web"))});
    QCOMPARE(m_hub->pendingPeerSend(), std::nullopt);
    QVERIFY(m_hub->sharingError());
    const QStringList errors = m_sink->messages(LogLevel::Error, QStringLiteral("app"));
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().startsWith(QStringLiteral("Preparing a Nearcast send failed: ")));
    QVERIFY(QDir(m_files->path()).isEmpty());
}

// One row for each kind of change that saves the list. They share the way of failing and differ in
// the alert's title.
void TestHubController::failedWritesAreShownAndKept_data()
{
    QTest::addColumn<SiteStoreAlert::Action>("action");
    QTest::addColumn<QString>("title");
    QTest::newRow("save") << SiteStoreAlert::Action::Save << QStringLiteral("Couldn\u2019t Save Site");
    QTest::newRow("duplicate") << SiteStoreAlert::Action::Duplicate << QStringLiteral("Couldn\u2019t Save Duplicate");
    QTest::newRow("delete") << SiteStoreAlert::Action::Delete << QStringLiteral("Couldn\u2019t Save Deletion");
    QTest::newRow("import") << SiteStoreAlert::Action::Import << QStringLiteral("Couldn\u2019t Save Imported Sites");
}

void TestHubController::failedWritesAreShownAndKept()
{
    QFETCH(SiteStoreAlert::Action, action);
    const TransferSite first = site(QStringLiteral("First"), QStringLiteral("first.example.org"));
    m_store->add(first);
    // The document is written and the first site saved before the folder is blocked, so the one
    // write that fails is the save under test.
    const QString incoming = document(QStringLiteral("in.orvosites"), {site(QStringLiteral("In"), QStringLiteral("in.example.org"))});
    blockSaving();

    // The identifiers that the window should still hold after the failed save. The Delete case
    // leaves this empty, because the deletion stands even though it could not be written.
    QList<QUuid> expected;
    switch (action) {
    case SiteStoreAlert::Action::Save: {
        const TransferSite added = site(QStringLiteral("Added"), QStringLiteral("added.example.org"));
        m_hub->saveEditedSite(added, std::nullopt);
        expected = {first.id, added.id};
        break;
    }
    case SiteStoreAlert::Action::Duplicate:
        m_hub->duplicateSite(first);
        // The copy gets its identifier inside the hub, so it is read back from the store, where a
        // new site comes last.
        expected = {first.id, m_store->sites().last().id};
        break;
    case SiteStoreAlert::Action::Delete:
        m_hub->requestDelete({first});
        m_hub->deleteSites();
        break;
    case SiteStoreAlert::Action::Import:
        m_hub->importSites(incoming);
        // The summary is shown as well: the sites are there, in this window.
        QCOMPARE(m_hub->importSummary()->title, QStringLiteral("Imported 1 Site"));
        expected = {first.id, m_store->sites().last().id};
        break;
    }
    QVERIFY(m_hub->storeAlert());
    QFETCH(QString, title);
    QCOMPARE(m_hub->storeAlert()->title, title);
    QVERIFY(m_hub->storeAlert()->message.contains(m_store->storeURL()));
    QVERIFY(m_hub->storeAlert()->message.contains(m_store->lastSaveError()));
    const QStringList errors = m_sink->messages(LogLevel::Error, QStringLiteral("app"));
    // One failed save gives one error line, and it names the file so that the cause can be found
    // from the log.
    QCOMPARE(errors.size(), 1);
    QVERIFY(errors.first().contains(m_store->storeURL()));
    // Kept in this window, nothing undone.
    QCOMPARE(idsOf(m_store->sites()), expected);

    // The next save that succeeds writes it.
    m_hub->dismissStoreAlert();
    unblockSaving();
    const TransferSite later = site(QStringLiteral("Later"), QStringLiteral("later.example.org"));
    m_hub->saveEditedSite(later, std::nullopt);
    QCOMPARE(m_hub->storeAlert(), std::nullopt);
    // Blocking erased the old file, so finding the earlier sites on disk proves that this save
    // wrote the whole list and not just the new site. After Delete the list holds Later alone.
    QCOMPARE(idsOf(makeStore()->sites()), expected << later.id);
}

QTEST_MAIN(TestHubController)
#include "tst_hub_controller.moc"
