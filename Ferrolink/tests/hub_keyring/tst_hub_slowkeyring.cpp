// The main window over a real keyring that answers late (its daemon held with SIGSTOP, then let
// go), saving and connecting a site of the real sshd fixture: the window never waits for the
// keyring, nothing is given up while it is busy, and the password ends up in it.

// GLib's headers go first: they use "signals" as a field name, which Qt defines as a macro.
#include <gio/gio.h>

#include "../hub_support/HubTestSupport.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/SecretStore.h"
#include "TestSupport/PausedKeyring.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QLineEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <future>

using namespace HubTest;
using CredentialStore::Purpose;

namespace {

// What a window's own keyring call gets while the keyring is held: its deadline passes first.
// Once it has, the keyring has been silent longer than any window would wait for it.
bool windowCallGivesUp()
{
    const Platform::SecretLookup lookup = Platform::SecretStore::shared()->copy(
        {CredentialStore::service(), CredentialStore::account(QUuid::createUuid(), Purpose::Password)});
    return lookup.status.domain == QString::fromUtf8(g_quark_to_string(G_IO_ERROR))
        && lookup.status.code == G_IO_ERROR_TIMED_OUT;
}

// The keyring's item (once the session keeps no copy), read off the main thread as a background
// caller would.
std::optional<QString> keyringItem(const QUuid &id)
{
    std::future<std::optional<QString>> read =
        std::async(std::launch::async, [id] { return CredentialStore::secret(id, Purpose::Password); });
    return read.get();
}

} // namespace

class TestHubSlowKeyring : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void saveWaitsForTheKeyring();
    void connectWaitsForTheKeyring();

private:
    void type(QWidget *in, const QString &objectName, const QString &text);

    TestSupport::SshdFixture m_sshd;
    std::unique_ptr<Folders> m_folders;
    std::unique_ptr<SiteStore> m_store;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<NearcastService> m_nearcast;
    std::unique_ptr<AppNotifications> m_notifications;
    std::unique_ptr<ContentView> m_view;
};

void TestHubSlowKeyring::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    TestSupport::requireSecretService();
    m_folders = std::make_unique<Folders>();
    Log::shared().setSinks({});
}

void TestHubSlowKeyring::init()
{
    m_store = std::make_unique<SiteStore>(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    m_sessions = std::make_unique<SessionRegistry>();
    m_nearcast = idleNearcast(m_folders->files() + QStringLiteral("/received"));
    m_notifications = std::make_unique<AppNotifications>();
    m_view = std::make_unique<ContentView>(*m_store, *m_sessions, *m_nearcast, *m_notifications);
    m_view->resize(1000, 640);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
}

void TestHubSlowKeyring::cleanup()
{
    for (const TransferSite &site : m_store->sites()) {
        m_sessions->discard(site.id);
        CredentialStore::deleteAllSecrets(site.id);
    }
    QTRY_COMPARE_WITH_TIMEOUT(m_sessions->pendingShutdowns(), 0, 60000);
    m_view.reset();
    m_notifications.reset();
    m_nearcast.reset();
    m_sessions.reset();
    m_store.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestHubSlowKeyring::type(QWidget *in, const QString &objectName, const QString &text)
{
    auto *field = in->findChild<QLineEdit *>(objectName);
    QVERIFY2(field, qPrintable(objectName));
    field->selectAll();
    QTest::keyClicks(field, text);
}

void TestHubSlowKeyring::saveWaitsForTheKeyring()
{
    m_notifications->postNewSite();
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    SiteEditorView *editor = m_view->editor();
    type(editor, QStringLiteral("nicknameField"), QStringLiteral("Busy"));
    type(editor, QStringLiteral("serverField"), m_sshd.host);
    type(editor, QStringLiteral("portField"), QString::number(m_sshd.port));
    type(editor, QStringLiteral("userNameField"), m_sshd.user);
    type(editor, QStringLiteral("passwordEntry"), m_sshd.password);

    TestSupport::PausedKeyring paused;
    FERRO_REQUIRE(paused.isPaused(), paused.failure());
    editor->findChild<QPushButton *>(QStringLiteral("saveButton"))->click();
    QTRY_VERIFY(!m_view->editor());
    QCOMPARE(m_store->sites().size(), 1);
    const QUuid id = m_store->sites().first().id;
    QVERIFY2(paused.waitUntilAsked(std::chrono::seconds(60)), qPrintable(paused.whatTheDaemonHolds()));

    // Busy for longer than a window would wait: the save still waits, telling nothing yet, and
    // the password serves the session meanwhile.
    QVERIFY(windowCallGivesUp());
    QCoreApplication::processEvents();
    QVERIFY2(!m_view->alert(), qPrintable(m_view->alert() ? m_view->alert()->informativeText() : QString()));
    QVERIFY(CredentialStore::isKeptForSession(id, Purpose::Password));

    // The keyring answers: the password is in it, and nothing is told.
    paused.resume();
    QTRY_VERIFY_WITH_TIMEOUT(!CredentialStore::isKeptForSession(id, Purpose::Password), 120000);
    QCOMPARE(keyringItem(id), std::optional<QString>(m_sshd.password));
    QCoreApplication::processEvents();
    QVERIFY2(!m_view->alert(), qPrintable(m_view->alert() ? m_view->alert()->informativeText() : QString()));
}

void TestHubSlowKeyring::connectWaitsForTheKeyring()
{
    const TransferSite site(QUuid::createUuid(), QStringLiteral("Stored"), TransferProtocolKind::Sftp, m_sshd.host,
                            m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password, QString(), QString(), 15);
    QVERIFY(m_store->add(site));
    QFuture<CredentialStore::StoreResult> stored =
        CredentialStore::storeSecretInBackground(m_sshd.password, site.id, Purpose::Password);
    QTRY_VERIFY_WITH_TIMEOUT(stored.isFinished(), 120000);
    QVERIFY2(stored.result().stored, qPrintable(stored.result().failure));
    // Only the keyring has it now.
    QVERIFY(!CredentialStore::isKeptForSession(site.id, Purpose::Password));
    m_view->hub().setSelectedSiteID(site.id);
    SiteDetailView *pane = m_view->detailView();
    QVERIFY(pane);
    QSignalSpy prompted(&pane->state(), &SiteDetailState::promptingForSecretChanged);

    TestSupport::PausedKeyring paused;
    FERRO_REQUIRE(paused.isPaused(), paused.failure());
    auto *connect = pane->findChild<QPushButton *>(QStringLiteral("connectButton"));
    QVERIFY(connect && connect->isVisible());
    QTest::mouseClick(connect, Qt::LeftButton);
    // The click is back before the keyring answered, and the pane shows the connect under way
    // rather than asking for the password the keyring holds.
    QVERIFY(!pane->state().promptingForSecret());
    QCOMPARE(pane->controller().page(), SiteDetailController::Page::Connecting);
    QVERIFY2(paused.waitUntilAsked(std::chrono::seconds(60)), qPrintable(paused.whatTheDaemonHolds()));

    // Busy for longer than a window would wait: still reading, still not asking; a second
    // Connect meanwhile starts nothing more.
    QVERIFY(windowCallGivesUp());
    QCoreApplication::processEvents();
    QVERIFY(!pane->state().promptingForSecret());
    QCOMPARE(pane->controller().page(), SiteDetailController::Page::Connecting);
    pane->controller().connectSite();

    // The keyring answers: the stored password connects, and nothing ever asked for it.
    paused.resume();
    QTRY_VERIFY_WITH_TIMEOUT(pane->browser()->isConnected() && !pane->browser()->isLoading(), 120000);
    QVERIFY2(prompted.isEmpty(), "the pane asked for a password the keyring holds");
    QVERIFY(!pane->findChild<PasswordPromptDialog *>());
}

QTEST_MAIN(TestHubSlowKeyring)
#include "tst_hub_slowkeyring.moc"
