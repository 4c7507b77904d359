// The main window as a user meets it on a desktop whose keyring has no default collection yet:
// the keyring cannot take a password (there is no prompter here to make a collection), so Save
// in the site editor and "Save in Keyring" in the password prompt must say so, and the password
// must serve the rest of the session against the real sshd fixture.

#include "../hub_support/HubTestSupport.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractButton>
#include <QCheckBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTest>

using namespace HubTest;
using CredentialStore::Purpose;

class TestHubKeyring : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();
    void editorSaveIsToldAndTheSessionConnects();
    void promptSaveIsToldAndConnectAsksNoMore();

private:
    void type(QWidget *in, const QString &objectName, const QString &text);
    // The keyring's own item, not the session's copy.
    bool keyringHolds(const QUuid &id, Purpose purpose) const;
    // Clicks the pane's Connect; true once the browser has listed the start folder.
    bool connect(SiteDetailView *pane);
    void disconnect(SiteDetailView *pane);

    TestSupport::SshdFixture m_sshd;
    std::unique_ptr<Folders> m_folders;
    std::unique_ptr<SiteStore> m_store;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<NearcastService> m_nearcast;
    std::unique_ptr<AppNotifications> m_notifications;
    std::unique_ptr<ContentView> m_view;
};

void TestHubKeyring::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    TestSupport::requireSecretService();
    m_folders = std::make_unique<Folders>();
    Log::shared().setSinks({});
}

void TestHubKeyring::init()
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

void TestHubKeyring::cleanup()
{
    for (const TransferSite &site : m_store->sites()) {
        CredentialStore::deleteAllSecrets(site.id);
        m_sessions->discard(site.id);
    }
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);
    m_view.reset();
    m_notifications.reset();
    m_nearcast.reset();
    m_sessions.reset();
    m_store.reset();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestHubKeyring::type(QWidget *in, const QString &objectName, const QString &text)
{
    auto *field = in->findChild<QLineEdit *>(objectName);
    QVERIFY2(field, qPrintable(objectName));
    field->selectAll();
    QTest::keyClicks(field, text);
}

bool TestHubKeyring::keyringHolds(const QUuid &id, Purpose purpose) const
{
    const auto lookup = Platform::SecretStore::shared()->copy({CredentialStore::service(), CredentialStore::account(id, purpose)});
    return lookup.status.isSuccess();
}

bool TestHubKeyring::connect(SiteDetailView *pane)
{
    auto *button = pane->findChild<QPushButton *>(QStringLiteral("connectButton"));
    if (!button || !button->isVisible() || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    return QTest::qWaitFor([&] { return pane->state().promptingForSecret() || (pane->browser()->isConnected()
                                                                              && !pane->browser()->isLoading()); },
                           30000)
        && !pane->state().promptingForSecret();
}

void TestHubKeyring::disconnect(SiteDetailView *pane)
{
    m_sessions->discard(pane->site().id);
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);
}

void TestHubKeyring::editorSaveIsToldAndTheSessionConnects()
{
    m_notifications->postNewSite();
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    SiteEditorView *editor = m_view->editor();
    type(editor, QStringLiteral("nicknameField"), QStringLiteral("Fixture"));
    type(editor, QStringLiteral("serverField"), m_sshd.host);
    type(editor, QStringLiteral("portField"), QString::number(m_sshd.port));
    type(editor, QStringLiteral("userNameField"), m_sshd.user);
    type(editor, QStringLiteral("passwordEntry"), m_sshd.password);
    editor->findChild<QPushButton *>(QStringLiteral("saveButton"))->click();
    QTRY_VERIFY(!m_view->editor());
    QCOMPARE(m_store->sites().size(), 1);
    const TransferSite site = m_store->sites().first();

    // The window tells why the keyring did not take the password...
    QTRY_VERIFY_WITH_TIMEOUT(m_view->alert() && m_view->alert()->objectName() == QLatin1String("secretNotSavedAlert"),
                             30000);
    QCOMPARE(m_view->alert()->text(), QStringLiteral("Password Not Saved in Keyring"));
    const QString told = m_view->alert()->informativeText();
    QVERIFY2(told.startsWith(QStringLiteral("The password for \u201CFixture\u201D couldn\u2019t be saved in the keyring. "
                                            "There is no default keyring to keep it in, and making one failed.")),
             qPrintable(told));
    QVERIFY(!keyringHolds(site.id, Purpose::Password));
    button(m_view->alert(), QStringLiteral("alertOKButton"))->click();
    QTRY_VERIFY(!m_view->alert());

    // ...and Connect does not ask for it: the session has it, and the server takes it.
    SiteDetailView *pane = m_view->detailView();
    QVERIFY(pane && pane->site().id == site.id);
    QVERIFY2(connect(pane), qPrintable(pane->browser()->lastError().value_or(QStringLiteral("asked for a password"))));
    // So does a second connection, as the transfer queue opens one with the stored secret.
    disconnect(pane);
    QVERIFY(connect(m_view->detailView()));
}

void TestHubKeyring::promptSaveIsToldAndConnectAsksNoMore()
{
    const TransferSite site(QUuid::createUuid(), QStringLiteral("Prompted"), TransferProtocolKind::Sftp, m_sshd.host,
                            m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password, QString(), QString(), 15);
    QVERIFY(m_store->add(site));
    m_view->hub().setSelectedSiteID(site.id);
    SiteDetailView *pane = m_view->detailView();
    QVERIFY(pane);

    // No password anywhere: Connect asks, with "Save in Keyring" on.
    QVERIFY(!connect(pane));
    QTRY_VERIFY(pane->findChild<PasswordPromptDialog *>());
    auto *prompt = pane->findChild<PasswordPromptDialog *>();
    QVERIFY(prompt->saveToggle()->isChecked());
    QTest::keyClicks(prompt->field(), m_sshd.password);
    prompt->connectButton()->click();
    QTRY_VERIFY_WITH_TIMEOUT(pane->browser()->isConnected() && !pane->browser()->isLoading(), 30000);

    // The pane says that the keyring did not take it...
    QTRY_VERIFY_WITH_TIMEOUT(pane->findChild<QMessageBox *>(QStringLiteral("secretNotSavedAlert")), 30000);
    auto *alert = pane->findChild<QMessageBox *>(QStringLiteral("secretNotSavedAlert"));
    QCOMPARE(alert->text(), QStringLiteral("Password Not Saved in Keyring"));
    QVERIFY2(alert->informativeText().contains(QStringLiteral("no default keyring")), qPrintable(alert->informativeText()));
    QVERIFY(!keyringHolds(site.id, Purpose::Password));
    button(alert, QStringLiteral("okButton"))->click();
    QTRY_VERIFY(!pane->findChild<QMessageBox *>(QStringLiteral("secretNotSavedAlert")));
    QVERIFY(!pane->state().secretAlert());

    // ...and the next Connect does not ask again.
    disconnect(pane);
    QVERIFY(connect(m_view->detailView()));
}

QTEST_MAIN(TestHubKeyring)
#include "tst_hub_keyring.moc"
