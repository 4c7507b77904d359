// The main window as a user meets it: the real site store in private XDG folders, the real
// keyring (a private gnome-keyring), the real editor, dialogs and alerts; only the file dialogs
// answer from a script.

#include "../hub_support/HubTestSupport.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/TestSupport.h"

#include <QAbstractButton>
#include <QAction>
#include <QFileInfo>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>

using namespace HubTest;
using CredentialStore::Purpose;

// Runs one long scenario in which each stage works on the sites, selection and secrets left by the
// stage before, so the order of the steps matters. build() makes the store, the services and the
// window over them, and tearDown() takes them down again. The scenario calls the pair a second
// time near its end to play a restart, where the new store has to read its sites from disk. The
// small helpers drive whichever editor or alert is open, finding its controls by object name.
class TestHubRealWindow : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void addDuplicateExportDeleteImportAndRestart();

private:
    void build();
    void tearDown();
    // Types into the open editor's field of that object name.
    void type(const QString &objectName, const QString &text);
    void saveEditor();
    void clickAlertOK(const QString &expectedTitle);

    // Outlives every tearDown(), so a second build() finds the files the first one left.
    std::unique_ptr<Folders> m_folders;
    std::unique_ptr<SiteStore> m_store;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<NearcastService> m_nearcast;
    std::unique_ptr<AppNotifications> m_notifications;
    // Shared with the window, so the test can still change the answers after handing it over.
    std::shared_ptr<ScriptedPicker> m_picker;
    std::unique_ptr<ContentView> m_view;
};

void TestHubRealWindow::initTestCase()
{
    TestSupport::requireSecretService();
    // Comes before any build(): the store gets only a folder and a file name, and must find them
    // under the private folders.
    m_folders = std::make_unique<Folders>();
    Platform::SecretStore::setShared(std::make_shared<Platform::LibsecretStore>());
    Log::shared().setSinks({});
}

void TestHubRealWindow::cleanupTestCase()
{
    // The window goes before the shared keyring store it works with is cleared.
    tearDown();
    Platform::SecretStore::setShared(nullptr);
}

void TestHubRealWindow::build()
{
    m_store = std::make_unique<SiteStore>(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    m_sessions = std::make_unique<SessionRegistry>();
    m_nearcast = idleNearcast(m_folders->files() + QStringLiteral("/received"));
    m_notifications = std::make_unique<AppNotifications>();
    m_view = std::make_unique<ContentView>(*m_store, *m_sessions, *m_nearcast, *m_notifications);
    // A new picker for each window, so its list of offered names starts empty.
    m_picker = std::make_shared<ScriptedPicker>();
    m_view->setFilePicker(m_picker);
    m_view->resize(1000, 640);
    m_view->show();
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
}

void TestHubRealWindow::tearDown()
{
    // The view was built on references to the other four, so it goes first. Resetting an empty
    // pointer does nothing, so this also works after a build() that stopped early.
    m_view.reset();
    m_notifications.reset();
    m_nearcast.reset();
    m_sessions.reset();
    m_store.reset();
    // Objects given to deleteLater() wait for the event loop; this deletes them now, before
    // another window is built.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
}

void TestHubRealWindow::type(const QString &objectName, const QString &text)
{
    QVERIFY(m_view->editor());
    auto *field = m_view->editor()->findChild<QLineEdit *>(objectName);
    QVERIFY2(field, qPrintable(objectName));
    // Typing then replaces the old text: "Office" becomes "Main Office" instead of gaining extra
    // letters. Key clicks also emit textEdited, which setText() would not.
    field->selectAll();
    QTest::keyClicks(field, text);
}

void TestHubRealWindow::saveEditor()
{
    QVERIFY(m_view->editor());
    auto *save = m_view->editor()->findChild<QPushButton *>(QStringLiteral("saveButton"));
    QVERIFY(save);
    // click() does nothing on a disabled button, so without this check a refused form would only
    // show as a timeout below.
    QVERIFY(save->isEnabled());
    save->click();
    QTRY_VERIFY(!m_view->editor());
}

void TestHubRealWindow::clickAlertOK(const QString &expectedTitle)
{
    QTRY_VERIFY(m_view->alert());
    // Compared before the click, so an unexpected alert fails the test rather than being
    // dismissed.
    QCOMPARE(m_view->alert()->text(), expectedTitle);
    button(m_view->alert(), QStringLiteral("alertOKButton"))->click();
}

void TestHubRealWindow::addDuplicateExportDeleteImportAndRestart()
{
    build();
    QVERIFY(m_view->sidebar()->showsEmptyState());

    // A new site through the editor, with its password.
    m_notifications->postNewSite();
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    type(QStringLiteral("nicknameField"), QStringLiteral("Office"));
    type(QStringLiteral("serverField"), QStringLiteral("office.example.org"));
    type(QStringLiteral("userNameField"), QStringLiteral("ada"));
    type(QStringLiteral("passwordEntry"), QStringLiteral("hunter2"));
    saveEditor();
    QCOMPARE(m_store->sites().size(), 1);
    // A copy whose id stays the handle on this site through deletion, import and renaming.
    const TransferSite office = m_store->sites().first();
    QCOMPARE(office.name, QStringLiteral("Office"));
    QCOMPARE(m_view->hub().selectedSiteID(), office.id);
    QVERIFY(m_view->detailView());
    QCOMPARE(CredentialStore::secret(office.id, Purpose::Password), QStringLiteral("hunter2"));

    // Duplicate from its row: a copy without the password.
    std::unique_ptr<QMenu> menu(m_view->sidebar()->makeRowMenu(office, nullptr));
    // Triggering the action runs it without opening the menu, which would block in its own loop if
    // executed.
    menu->findChild<QAction *>(QStringLiteral("duplicateSiteAction"))->trigger();
    QCOMPARE(m_store->sites().size(), 2);
    const TransferSite copy = m_store->sites().last();
    QCOMPARE(copy.name, QStringLiteral("Office copy"));
    QCOMPARE(CredentialStore::secret(copy.id, Purpose::Password), std::nullopt);

    // Export all to a file.
    const QString exported = m_folders->files() + QStringLiteral("/Everything.orvosites");
    // Set before the action is triggered, since the picker answers from this list.
    m_picker->answers = {exported};
    m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("exportAllSitesAction"))->trigger();
    QTRY_VERIFY(QFileInfo::exists(exported));
    QCOMPARE(m_picker->offeredNames, QStringList{QStringLiteral("Ferrolink Sites.orvosites")});
    // Both sites in their order, to compare with what the import brings back.
    const QList<TransferSite> before = m_store->sites();

    // Delete both, with one confirmation.
    m_view->hub().requestDeleteAt({0, 1});
    QVERIFY(m_view->deleteDialog());
    QCOMPARE(m_view->deleteDialog()->text(), QStringLiteral("Delete 2 Sites?"));
    button(m_view->deleteDialog(), QStringLiteral("confirmDeleteButton"))->click();
    QVERIFY(m_store->sites().isEmpty());
    QVERIFY(m_view->sidebar()->showsEmptyState());
    // The import below restores the same ids, so a password left behind would attach itself to the
    // restored site.
    QCOMPARE(CredentialStore::secret(office.id, Purpose::Password), std::nullopt);

    // Import the file back: no conflicts, all restored, the first selected.
    m_picker->answers = {exported};
    m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("importSitesAction"))->trigger();
    QTRY_VERIFY(m_view->alert());
    // Read before clickAlertOK(), which dismisses the alert.
    QCOMPARE(m_view->alert()->informativeText(),
             QStringLiteral("2 added.\nPasswords aren\u2019t included in a shared site file, so you\u2019ll be asked "
                            "for them on first connect."));
    clickAlertOK(QStringLiteral("Imported 2 Sites"));
    // Equal lists mean the ids and the order survived the file too.
    QCOMPARE(m_store->sites(), before);
    QCOMPARE(m_view->hub().selectedSiteID(), office.id);
    QCOMPARE(m_view->sidebar()->selectedSiteID(), office.id);

    // Again: both exist now; added as copies.
    m_picker->answers = {exported};
    m_notifications->postImportSites();
    QTRY_VERIFY(m_view->conflictDialog());
    QCOMPARE(m_view->conflictDialog()->text(), QStringLiteral("2 Sites Already Exist"));
    button(m_view->conflictDialog(), QStringLiteral("addAsCopyButton"))->click();
    clickAlertOK(QStringLiteral("Imported 2 Sites"));
    // Two sites already there plus two copies make four.
    QCOMPARE(m_store->sites().size(), 4);
    // The copies do not take the selection from the original.
    QCOMPARE(m_view->hub().selectedSiteID(), office.id);

    // Edit the selected site: a new name and password; its pane follows.
    menu.reset(m_view->sidebar()->makeRowMenu(office, nullptr));
    // The menu was made from the copy taken at the start; its id still matches the stored site.
    menu->findChild<QAction *>(QStringLiteral("editSiteAction"))->trigger();
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    type(QStringLiteral("nicknameField"), QStringLiteral("Main Office"));
    type(QStringLiteral("passwordEntry"), QStringLiteral("s3cret"));
    saveEditor();
    QCOMPARE(m_store->site(office.id)->name, QStringLiteral("Main Office"));
    QCOMPARE(m_view->detailView()->site().name, QStringLiteral("Main Office"));
    QCOMPARE(CredentialStore::secret(office.id, Purpose::Password), QStringLiteral("s3cret"));
    // Taken after the edit, so the comparison after the restart covers the new name as well.
    const QList<TransferSite> final = m_store->sites();

    // A new window on the same folders finds the same sites and the keyring their secret.
    tearDown();
    // The old store is gone by now, so two never work on the same file at once.
    build();
    QCOMPARE(m_store->sites(), final);
    QVERIFY(!m_view->sidebar()->showsEmptyState());
    QCOMPARE(m_view->sidebar()->model().rowCount(), 4);
    QCOMPARE(CredentialStore::secret(office.id, Purpose::Password), QStringLiteral("s3cret"));
    QCOMPARE(CredentialStore::secret(copy.id, Purpose::Password), std::nullopt);
}

QTEST_MAIN(TestHubRealWindow)
#include "tst_hub_realwindow.moc"
