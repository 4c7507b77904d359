/*
 * Runs a real ContentView against a store, a session registry, an idle receiver and a notification
 * object, and checks what the user would see. init() builds that set anew for each test and
 * cleanup() takes it down, starting with the view. The tests act through mouse and key events,
 * menu actions, notifications, received files or the hub itself, then compare dialogs, detail pane
 * and store. Results that need the event loop are awaited with the QTRY macros; results compared
 * directly must already be there when the triggering call returns.
 */
#include "../hub_support/HubTestSupport.h"

#include "Ferrolink/Shell/AppNotifications.h"
#include "Ferrolink/Shell/BuildBanner.h"
#include "Ferrolink/Shell/ContentUnavailableView.h"
#include "Ferrolink/Shell/ContentView.h"
#include "Ferrolink/Shell/PeerSendSheet.h"
#include "Ferrolink/Shell/SiteHub.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "Ferrolink/Shell/SitesSidebar.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "Ferrolink/SiteWindow/ServerDiscoverySheet.h"
#include "Ferrolink/SiteWindow/SiteEditorModel.h"
#include "Ferrolink/SiteWindow/SiteEditorView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/FakeTransferSession.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "OrvoLog/Log.h"
#include "Platform/DnsSd/FakeBackend.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/AppFont.h"
#include "TestSupport/LayoutChecks.h"
#include "TestSupport/OddTexts.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QAction>
#include <QFile>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QListView>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QScrollArea>
#include <QScrollBar>
#include <QSplitter>
#include <QTest>

using namespace HubTest;

namespace {

using Op = FakeTransferSession::Operation;

class TransmitSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        // Keeping to one category lets the tests compare the collected lines with an exact list,
        // whatever else is logged meanwhile.
        if (entry.category == QLatin1String("transmit"))
            lines << entry.message;
    }
    QStringList lines;
};

// A failed check returns from this helper only. The test is marked as failed, but its caller
// carries on with the next statement. The file is closed when the function returns, so the
// document can be read straight away.
void writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
    QCOMPARE(file.write(data), data.size());
}

} // namespace

// Qt Test runs init() and cleanup() around each test function, and again around each data row, so
// no row sees the window or store of another. The slots ending in _data only fill the table for
// the test of the same name.
class TestHubWindow : public QObject {
    Q_OBJECT
private slots:
    void init();
    void cleanup();

    void emptyWindow();
    void footerShowsTheBuild();
    void notificationsReachTheHub();
    void selectingGivesEachSiteAFreshPaneOnItsSession();
    void thePaneFollowsTheSavedSite();
    void conflictDialogButtons_data();
    void conflictDialogButtons();
    void deleteDialog();
    void savingAnotherServerWhileATransferRunsAsksFirst();
    void deletingASiteWhileATransferRunsSaysSo();
    void alertsComeOneAtATime();
    void receivedDocumentsAreImportedOnceInOrder();
    void aBurstOfReceivedDocumentsLeavesOneWaiting();
    void aBurstOfFailedDocumentsEndsInOneAlert();
    void exportAndImportGoThroughThePicker();
    void nearcastAllSitesOpensTheSendSheet();
    void changedKeyBannerLeavesItsButtonsInSight_data();
    void changedKeyBannerLeavesItsButtonsInSight();
    void longNamesNeverWidenTheWindow_data();
    void longNamesNeverWidenTheWindow();

private:
    // Writes the sites as a document in the test's own files folder and returns the full path. A
    // second call with the same name overwrites the first document, so tests that need several at
    // once give them different names.
    QString document(const QString &name, const QList<TransferSite> &sites)
    {
        const QString path = m_folders->files() + QLatin1Char('/') + name;
        writeFile(path, SiteDocument::encode(sites));
        return path;
    }

    std::unique_ptr<Folders> m_folders;
    // Unlike the pointers around it, this member is not replaced by init(): one factory serves the
    // whole run.
    FakeSessionFactory m_factory;
    std::unique_ptr<SiteStore> m_store;
    std::unique_ptr<SessionRegistry> m_sessions;
    std::unique_ptr<NearcastService> m_nearcast;
    std::unique_ptr<AppNotifications> m_notifications;
    // Shared with the view, so a test can fill in answers and read the counters while the window
    // uses the same object. Each init() makes a new one, which starts the counters at zero.
    std::shared_ptr<ScriptedPicker> m_picker;
    std::unique_ptr<ContentView> m_view;
};

void TestHubWindow::init()
{
    // Comes first so that the XDG variables already point to temporary folders when the store and
    // the services are built.
    m_folders = std::make_unique<Folders>();
    // Removes the sink that a transfer test may have installed before; cleanup() leaves it in
    // place.
    Log::shared().setSinks({});
    // Secrets stay in memory and start out empty for each test, so the desktop's own keyring is
    // left alone.
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    m_store = std::make_unique<SiteStore>(QStringLiteral("Ferrolink"), QStringLiteral("Sites.json"));
    m_sessions = std::make_unique<SessionRegistry>(m_factory.maker());
    m_nearcast = idleNearcast(m_folders->files() + QStringLiteral("/received"));
    m_notifications = std::make_unique<AppNotifications>();
    m_view = std::make_unique<ContentView>(*m_store, *m_sessions, *m_nearcast, *m_notifications);
    m_picker = std::make_shared<ScriptedPicker>();
    m_view->setFilePicker(m_picker);
    // The banner test later compares the window with exactly this size, so changing it here means
    // changing it there.
    m_view->resize(1000, 640);
    m_view->show();
}

void TestHubWindow::cleanup()
{
    // The view was constructed with references to the four objects below, so it has to go before
    // them. The remaining resets follow the reverse order of their creation in init().
    m_view.reset();
    m_notifications.reset();
    m_nearcast.reset();
    m_sessions.reset();
    m_store.reset();
    // Objects released with deleteLater() are normally destroyed by the event loop, which may not
    // run again before the next test. Flushing the events here destroys them while the secret
    // store and the temporary folders still exist.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    Platform::SecretStore::setShared(nullptr);
    m_folders.reset();
}

void TestHubWindow::emptyWindow()
{
    QVERIFY(m_view->sidebar()->showsEmptyState());
    // Pane and placeholder exclude each other: with nothing selected there is no pane object at
    // all, not just a hidden one.
    QCOMPARE(m_view->detailView(), nullptr);
    QVERIFY(m_view->detailPlaceholder()->isVisible());
    QCOMPARE(m_view->detailPlaceholder()->title(), QStringLiteral("Select a Site"));
    QCOMPARE(m_view->detailPlaceholder()->description(),
             QStringLiteral("Choose a site from the sidebar, or add a new one."));
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    // Checked only after the window is exposed, since widths are not settled before the first
    // layout.
    QVERIFY(m_view->sidebar()->width() >= 220);
    QCOMPARE(m_view->splitter()->count(), 2);

    // "Add Site" of the placeholder opens the editor on a new site.
    QTest::mouseClick(m_view->sidebar()->emptyState()->actionButton(), Qt::LeftButton);
    // The editor has to exist as soon as the click returns; only its appearance on screen may take
    // some turns of the event loop.
    QVERIFY(m_view->editor());
    QTRY_VERIFY(m_view->editor()->isVisible());
    QCOMPARE(m_view->editor()->windowModality(), Qt::WindowModal);
    m_view->editor()->reject();
    // Rejecting the dialog must also clear the hub's request, or the hub would still count a site
    // as being edited.
    QCOMPARE(m_view->hub().editingSite(), std::nullopt);
}

void TestHubWindow::footerShowsTheBuild()
{
    QLabel *footer = m_view->footer();
    QCOMPARE(footer->text(), buildBanner());
    QCOMPARE(footer->toolTip(), buildBanner());
    QVERIFY(footer->textInteractionFlags() & Qt::TextSelectableByMouse);
    // The mask drops the vertical flags, so the check holds however the label is aligned
    // vertically.
    QCOMPARE(footer->alignment() & Qt::AlignHCenter, Qt::AlignHCenter);
    // Equal widths mean the footer runs under both the sidebar and the detail pane.
    QCOMPARE(footer->width(), m_view->width());
}

void TestHubWindow::notificationsReachTheHub()
{
    m_notifications->postNewSite();
    // Reading the optional right after the post relies on the notification being delivered
    // directly, not queued.
    const QUuid first = m_view->hub().editingSite()->id;
    m_view->editor()->reject();
    m_notifications->postNewSite();
    // A different id shows that the second request starts another new site and does not bring back
    // the one just rejected.
    QVERIFY(m_view->hub().editingSite()->id != first);
    m_view->editor()->reject();

    // Export of an empty store: nothing at all.
    m_notifications->postExportSites();
    // The counter goes up when the picker is asked, not when it answers, so zero means that no
    // save dialog was requested.
    QCOMPARE(m_picker->saves, 0);

    m_notifications->postImportSites();
    QTRY_COMPARE(m_picker->opens, 1);
    // The script is empty, so the picker answers nullopt. The import must end on that answer too,
    // or the hub would stay busy.
    QTRY_VERIFY(!m_view->hub().isImporting());

    const TransferSite stored = site(QStringLiteral("Stored"), QStringLiteral("s.example.org"));
    m_store->add(stored);
    m_notifications->postOpenSite(stored.id);
    QCOMPARE(m_view->hub().selectedSiteID(), stored.id);
    QCOMPARE(m_view->sidebar()->selectedSiteID(), stored.id);
    QVERIFY(m_view->detailView());

    // The open-URL event: imported, whatever its name.
    m_notifications->setMainWindowReady();
    m_notifications->postOpenFile(OpenedDocument::read(
        document(QStringLiteral("any name.txt"), {site(QStringLiteral("Opened"), QStringLiteral("o.example.org"))})));
    QTRY_VERIFY(m_view->alert());
    QCOMPARE(m_view->alert()->text(), QStringLiteral("Imported 1 Site"));
    // The count is the stored site plus the one from the opened document.
    QCOMPARE(m_store->sites().size(), 2);
}

void TestHubWindow::selectingGivesEachSiteAFreshPaneOnItsSession()
{
    const TransferSite a = site(QStringLiteral("A"), QStringLiteral("a.example.org"));
    const TransferSite b = site(QStringLiteral("B"), QStringLiteral("b.example.org"));
    m_store->add(a);
    m_store->add(b);
    QCOMPARE(m_view->detailView(), nullptr);

    // visualRect() works in viewport coordinates, which is why the clicks below go to the viewport
    // and not to the list itself.
    QListView *list = m_view->sidebar()->list();
    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(0, 0)).center());
    QCOMPARE(m_view->hub().selectedSiteID(), a.id);
    // A QPointer turns null when the pane is destroyed, which the wait further down depends on. A
    // plain pointer would be left dangling.
    QPointer<SiteDetailView> paneA = m_view->detailView();
    QVERIFY(paneA);
    QCOMPARE(paneA->site(), a);
    const auto browserA = paneA->browser();
    // The pane shows the registry's browser and does not create one of its own.
    QCOMPARE(browserA, m_sessions->session(a).browser);

    QTest::mouseClick(list->viewport(), Qt::LeftButton, {}, list->visualRect(list->model()->index(1, 0)).center());
    QVERIFY(m_view->detailView() != paneA);
    QCOMPARE(m_view->detailView()->site(), b);
    // The old pane may outlive the click by some turns of the event loop, so its end is awaited.
    QTRY_VERIFY(!paneA);

    m_view->hub().setSelectedSiteID(a.id);
    QCOMPARE(m_view->sidebar()->selectedSiteID(), a.id);
    // The first pane for A is gone, yet the browser is the same one: the session belongs to the
    // registry and survives a change of selection.
    QCOMPARE(m_view->detailView()->browser(), browserA);
    QCOMPARE(m_view->detailView()->queue(), m_sessions->session(a).queue);

    // The selected site leaves the store: the placeholder comes back.
    m_store->remove(a);
    QCOMPARE(m_view->detailView(), nullptr);
    QVERIFY(m_view->detailPlaceholder()->isVisible());
}

void TestHubWindow::thePaneFollowsTheSavedSite()
{
    TransferSite s = site(QStringLiteral("Web"), QStringLiteral("web.example.org"));
    m_store->add(s);
    m_view->hub().setSelectedSiteID(s.id);
    // Kept as a plain pointer so that later comparisons can show that saving updates this pane in
    // place instead of building another.
    SiteDetailView *pane = m_view->detailView();
    const auto oldBrowser = pane->browser();

    // A new name: the same pane shows it and keeps its pair.
    s.name = QStringLiteral("Web (live)");
    m_view->hub().saveEditedSite(s, std::nullopt);
    QCOMPARE(m_view->detailView(), pane);
    QCOMPARE(pane->site().name, QStringLiteral("Web (live)"));
    QCOMPARE(pane->browser(), oldBrowser);

    // A new endpoint: the pane takes the registry's new pair; the old one is shut down.
    s.host = QStringLiteral("other.example.org");
    m_view->hub().saveEditedSite(s, std::nullopt);
    QCOMPARE(m_view->detailView(), pane);
    QCOMPARE(pane->site().host, QStringLiteral("other.example.org"));
    QVERIFY(pane->browser() != oldBrowser);
    // Asking the registry with the changed site must return the pair the pane already took, not
    // create a further one.
    QCOMPARE(pane->browser(), m_sessions->session(s).browser);
    QCOMPARE(pane->queue(), m_sessions->session(s).queue);
    // Shutting down the old pair takes turns of the event loop. Waiting for zero keeps that work
    // from running on into cleanup().
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);
}

void TestHubWindow::conflictDialogButtons_data()
{
    QTest::addColumn<bool>("withFresh");
    QTest::addColumn<QStringList>("names");
    // The names are compared as a list, so the order of the buttons is tested as well as which
    // ones there are.
    QTest::newRow("no fresh site: three buttons")
        << false << QStringList{QStringLiteral("replaceExistingButton"), QStringLiteral("addAsCopyButton"),
                                QStringLiteral("cancelImportButton")};
    QTest::newRow("a fresh site: four")
        << true << QStringList{QStringLiteral("replaceExistingButton"), QStringLiteral("addAsCopyButton"),
                               QStringLiteral("addNewOnlyButton"), QStringLiteral("cancelImportButton")};
}

void TestHubWindow::conflictDialogButtons()
{
    QFETCH(bool, withFresh);
    QFETCH(QStringList, names);
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    // The same site, edited elsewhere: replacing it would change the stored one.
    TransferSite edited = existing;
    // The copy keeps the id of the stored site, which makes it the same site with different
    // content.
    edited.remotePath = QStringLiteral("/elsewhere");
    QList<TransferSite> incoming{edited};
    if (withFresh)
        incoming << site(QStringLiteral("Fresh"), QStringLiteral("fresh.example.org"));
    const QString path = document(QStringLiteral("c.orvosites"), incoming);

    // Cancel, Escape, then Enter: the safe choice is the default, so nothing changes any way.
    for (const QString &how : {QStringLiteral("cancel"), QStringLiteral("escape"), QStringLiteral("enter")}) {
        // Each round imports the same file again, which works only because the round before left
        // no pending import and an unchanged store.
        m_view->hub().importSites(path);
        QMessageBox *box = m_view->conflictDialog();
        QVERIFY(box);
        QCOMPARE(box->text(), QStringLiteral("\u201COffice\u201D Already Exists"));
        QCOMPARE(box->informativeText(), m_view->hub().pendingImport()->message());
        QCOMPARE(box->windowModality(), Qt::WindowModal);
        QStringList shown;
        for (QAbstractButton *b : box->buttons())
            shown << b->objectName();
        // The object names are compared rather than the captions, as a caption can carry a count,
        // such as "Add 1 New Only".
        QCOMPARE(shown, names);
        if (withFresh)
            QCOMPARE(button(box, QStringLiteral("addNewOnlyButton"))->text(), QStringLiteral("Add 1 New Only"));
        QCOMPARE(box->defaultButton(), button(box, QStringLiteral("cancelImportButton")));
        if (how == QStringLiteral("cancel")) {
            button(box, QStringLiteral("cancelImportButton"))->click();
        } else if (how == QStringLiteral("escape")) {
            QTest::keyClick(box, Qt::Key_Escape);
        } else {
            // Where the key goes: the button that holds the focus, as for a user.
            QTest::keyClick(box->focusWidget() ? box->focusWidget() : static_cast<QWidget *>(box), Qt::Key_Return);
        }
        QCOMPARE(m_view->hub().pendingImport(), std::nullopt);
        QCOMPARE(m_store->sites().size(), 1);
        QCOMPARE(m_store->sites().first(), existing);
        // A cancelled import ends silently, without a summary of nothing imported.
        QCOMPARE(m_view->alert(), nullptr);
    }

    m_view->hub().importSites(path);
    button(m_view->conflictDialog(), QStringLiteral("addAsCopyButton"))->click();
    QCOMPARE(m_view->hub().pendingImport(), std::nullopt);
    // The stored site stays and the edited one is added beside it: 1 + 1 = 2, or 3 with the fresh
    // site. The summary counts only what was added, so it says 1 or 2.
    QCOMPARE(m_store->sites().size(), withFresh ? 3 : 2);
    QVERIFY(m_view->alert());
    QCOMPARE(m_view->alert()->text(), withFresh ? QStringLiteral("Imported 2 Sites") : QStringLiteral("Imported 1 Site"));
    // With a fresh site, the selection goes to it, the last of the incoming list. Otherwise it is
    // on the stored original, not on the added copy.
    QCOMPARE(m_view->hub().selectedSiteID(), withFresh ? incoming.last().id : existing.id);
    QTRY_VERIFY(!m_view->conflictDialog());
}

void TestHubWindow::deleteDialog()
{
    QList<TransferSite> sites;
    for (int i = 0; i < 3; ++i) {
        sites << site(QStringLiteral("S%1").arg(i), QStringLiteral("h%1.example.org").arg(i));
        m_store->add(sites.last());
    }
    // Selects one of the sites that the last step deletes, so that the test also covers a
    // selection losing its site.
    m_view->hub().setSelectedSiteID(sites[1].id);

    // The Delete key on the selected row asks first.
    m_view->sidebar()->list()->setFocus();
    QTest::keyClick(m_view->sidebar()->list(), Qt::Key_Delete);
    // The dialog is open but does not block: the key press has returned and the test goes on while
    // the question waits.
    QMessageBox *box = m_view->deleteDialog();
    QVERIFY(box);
    QCOMPARE(box->text(), QStringLiteral("Delete \u201CS1\u201D?"));
    QCOMPARE(box->informativeText(), QStringLiteral("This site and the saved password will be removed from this "
                                                    "device. Nothing on the server is affected."));
    // Cancel is the default, so a stray Return cannot delete anything.
    QCOMPARE(box->defaultButton(), button(box, QStringLiteral("cancelDeleteButton")));
    QTest::keyClick(box, Qt::Key_Escape);
    QCOMPARE(m_view->hub().pendingDelete(), std::nullopt);
    QCOMPARE(m_store->sites().size(), 3);

    // The row menu's "Delete", then the list's command for several rows: one confirmation.
    std::unique_ptr<QMenu> menu(m_view->sidebar()->makeRowMenu(sites[0], nullptr));
    // The menu was made without a parent, so the test owns it and the unique_ptr deletes it.
    menu->findChild<QAction *>(QStringLiteral("deleteSiteAction"))->trigger();
    QCOMPARE(m_view->deleteDialog()->text(), QStringLiteral("Delete \u201CS0\u201D?"));
    // The question about S0 is still unanswered at this point, and the new request takes its
    // place. The box is therefore fetched again below instead of using the earlier pointer.
    m_view->hub().requestDeleteAt({0, 1, 2});
    box = m_view->deleteDialog();
    QCOMPARE(box->text(), QStringLiteral("Delete 3 Sites?"));
    button(box, QStringLiteral("confirmDeleteButton"))->click();
    QVERIFY(m_store->sites().isEmpty());
    // The deleted S1 was selected, so the selection has to be cleared along with it, and the pane
    // with the selection.
    QCOMPARE(m_view->hub().selectedSiteID(), std::nullopt);
    QVERIFY(m_view->sidebar()->showsEmptyState());
    QCOMPARE(m_view->detailView(), nullptr);
}

// A site whose server or user changes while its transfers run: Save asks first and names what
// will stop; Escape goes back to the editor with nothing changed. Confirmed, the transfer ends
// cancelled with why, logged, and stays in the site's list.
void TestHubWindow::savingAnotherServerWhileATransferRunsAsksFirst()
{
    // The test keeps its own handle on the sink so that it can read the lines after the log has
    // taken it.
    auto transmit = std::make_shared<TransmitSink>();
    Log::shared().setSinks({transmit});
    m_factory.tree()->addFile(QStringLiteral("/big.bin"), QByteArray(100, 'x'));
    const TransferSite s = site(QStringLiteral("Web"), QStringLiteral("web.example.org"));
    m_store->add(s);
    m_view->hub().setSelectedSiteID(s.id);
    SiteDetailView *pane = m_view->detailView();
    const auto oldQueue = pane->queue();
    // The setup applies to the next session the factory makes, so it must be in place before the
    // download is queued. Holding the download keeps the transfer running for as long as the test
    // needs it.
    m_factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    oldQueue->enqueueDownload(m_factory.tree()->entry(QStringLiteral("/big.bin")),
                              QUrl::fromLocalFile(m_folders->files() + QStringLiteral("/big.bin")));
    QTRY_VERIFY(oldQueue->hasCurrentTransfer());

    pane->findChild<QPushButton *>(QStringLiteral("editSiteButton"))->click();
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    // Saving destroys the editor while the test still refers to it, and the QPointer turns that
    // into null.
    const QPointer<SiteEditorView> editor = m_view->editor();
    auto *server = editor->findChild<QLineEdit *>(QStringLiteral("serverField"));
    // Without the selection, the typed text would be added to the old host name instead of
    // replacing it.
    server->selectAll();
    QTest::keyClicks(server, QStringLiteral("other.example.org"));
    // Looks the box up on each call, since each press of Save may bring a new one. It returns null
    // once the editor itself is gone, so it can be polled at any time.
    const auto confirmation = [&] {
        return editor ? editor->findChild<QMessageBox *>(QStringLiteral("retargetConfirmation")) : nullptr;
    };
    // Return presses Save.
    QTest::keyClick(server, Qt::Key_Return);
    QTRY_VERIFY(confirmation() && confirmation()->isVisible());
    QCOMPARE(confirmation()->text(), QStringLiteral("Save Changes to \u201CWeb\u201D?"));
    QCOMPARE(confirmation()->informativeText(),
             QStringLiteral("Web will connect to ada@other.example.org:22 from now on, and the transfer still "
                            "running will be cancelled: big.bin."));
    QCOMPARE(confirmation()->defaultButton()->objectName(), QStringLiteral("cancelButton"));
    QTest::keyClick(confirmation(), Qt::Key_Escape);
    QTRY_VERIFY(!confirmation());
    QVERIFY(editor->isVisible());
    // Showing the question must not have saved anything yet: the store still has the old host, and
    // the transfer is still current.
    QCOMPARE(m_store->site(s.id)->host, QStringLiteral("web.example.org"));
    QVERIFY(oldQueue->hasCurrentTransfer());

    // The field still holds the new host after Escape, so pressing Return again is enough to bring
    // the question back.
    QTest::keyClick(server, Qt::Key_Return);
    QTRY_VERIFY(confirmation() && confirmation()->isVisible());
    confirmation()->findChild<QPushButton *>(QStringLiteral("destructiveButton"))->click();
    QTRY_VERIFY(!m_view->editor());
    QCOMPARE(m_store->site(s.id)->host, QStringLiteral("other.example.org"));
    // The same pane has moved on to another queue, the one that goes with the new server.
    QVERIFY(pane->queue() != oldQueue);
    const QString reason = QStringLiteral("the site's server or user name was changed");
    // The download was queued in oldQueue but is looked for in the pane's present queue: its
    // cancelled entry has to be carried over to stay in the site's list.
    QTRY_COMPARE(pane->queue()->items().size(), 1);
    QCOMPARE(pane->queue()->items().constFirst().statusText(), QStringLiteral("Cancelled \u2014 ") + reason);
    // Comparing with a list of one line also shows that the cancellation was logged once and not
    // repeated.
    QCOMPARE(transmit->lines.filter(QStringLiteral("Transfer cancelled")),
             QStringList{QStringLiteral("Transfer cancelled: big.bin \u2014 ") + reason});

    // Nothing runs now: a further change of server saves at once.
    m_view->hub().editSite(*m_store->site(s.id));
    // No confirmation is answered from here on, so the editor can only close if Save goes through
    // without asking.
    QTRY_VERIFY(m_view->editor() && m_view->editor()->isVisible());
    server = m_view->editor()->findChild<QLineEdit *>(QStringLiteral("serverField"));
    server->selectAll();
    QTest::keyClicks(server, QStringLiteral("third.example.org"));
    QTest::keyClick(server, Qt::Key_Return);
    QTRY_VERIFY(!m_view->editor());
    QCOMPARE(m_store->site(s.id)->host, QStringLiteral("third.example.org"));
    // Both changes of server leave an old pair to shut down, and the test ends only when none is
    // pending.
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);
}

// Deleting a site whose transfer runs: the confirmation says the transfer will be cancelled, and
// it is, with a log line.
void TestHubWindow::deletingASiteWhileATransferRunsSaysSo()
{
    auto transmit = std::make_shared<TransmitSink>();
    Log::shared().setSinks({transmit});
    m_factory.tree()->addFile(QStringLiteral("/big.bin"), QByteArray(100, 'x'));
    const TransferSite s = site(QStringLiteral("Web"), QStringLiteral("web.example.org"));
    m_store->add(s);
    m_view->hub().setSelectedSiteID(s.id);
    // Kept in a variable because the pane it came from is gone by the time the cancelled entry is
    // read.
    const auto queue = m_view->detailView()->queue();
    m_factory.configureNext([](FakeTransferSession &session) { session.holdNext(Op::Download); });
    queue->enqueueDownload(m_factory.tree()->entry(QStringLiteral("/big.bin")),
                           QUrl::fromLocalFile(m_folders->files() + QStringLiteral("/big.bin")));
    QTRY_VERIFY(queue->hasCurrentTransfer());

    m_view->sidebar()->list()->setFocus();
    QTest::keyClick(m_view->sidebar()->list(), Qt::Key_Delete);
    QMessageBox *box = m_view->deleteDialog();
    QVERIFY(box);
    QCOMPARE(box->informativeText(),
             QStringLiteral("This site and the saved password will be removed from this device. Nothing on the "
                            "server is affected. 1 transfer still running will be cancelled."));
    // The caption differs from the plain delete: it names the second effect, so the user does not
    // cancel transfers unawares.
    QCOMPARE(button(box, QStringLiteral("confirmDeleteButton"))->text(), QStringLiteral("Delete and Cancel Transfers"));
    QCOMPARE(box->defaultButton(), button(box, QStringLiteral("cancelDeleteButton")));
    button(box, QStringLiteral("confirmDeleteButton"))->click();
    QVERIFY(m_store->sites().isEmpty());
    // The entry and the log line are read only after the shutdown has finished, as the transfer
    // may still be ending before that.
    QTRY_COMPARE(m_sessions->pendingShutdowns(), 0);
    QCOMPARE(queue->items().constFirst().statusText(), QStringLiteral("Cancelled \u2014 the site was deleted"));
    QCOMPARE(transmit->lines.filter(QStringLiteral("Transfer cancelled")),
             QStringList{QStringLiteral("Transfer cancelled: big.bin \u2014 the site was deleted")});
}

void TestHubWindow::alertsComeOneAtATime()
{
    // A broken document and a good one, back to back: the error first, the summary after it.
    const QString broken = m_folders->files() + QStringLiteral("/broken.orvosites");
    // A lone brace is cut-off JSON, so reading the document fails before any site is found.
    writeFile(broken, "{");
    m_view->hub().importSites(broken);
    m_view->hub().importSites(document(QStringLiteral("good.orvosites"), {site(QStringLiteral("G"), QStringLiteral("g.example.org"))}));
    QMessageBox *first = m_view->alert();
    QVERIFY(first);
    QCOMPARE(first->objectName(), QStringLiteral("sharingErrorAlert"));
    QCOMPARE(first->text(), QStringLiteral("Couldn\u2019t Share Sites"));
    QCOMPARE(first->informativeText(), m_view->hub().sharingError()->message);
    // The store is still empty although the good document was handed over too: its import waits
    // until the error has been dismissed.
    QVERIFY(m_store->sites().isEmpty());
    button(first, QStringLiteral("alertOKButton"))->click();
    // Dismissing the first alert must run the waiting import and show its summary within the
    // click, since nothing is awaited here.
    QMessageBox *second = m_view->alert();
    QVERIFY(second && second != first);
    QCOMPARE(second->objectName(), QStringLiteral("importSummaryAlert"));
    QCOMPARE(second->text(), QStringLiteral("Imported 1 Site"));
    QCOMPARE(second->informativeText(), QStringLiteral("1 added.\nPasswords aren\u2019t included in a shared site "
                                                       "file, so you\u2019ll be asked for one on first connect."));
    QTest::keyClick(second, Qt::Key_Return);
    QCOMPARE(m_view->hub().importSummary(), std::nullopt);
    // The queue of alerts is used up: closing the last one brings no other.
    QCOMPARE(m_view->alert(), nullptr);
}

void TestHubWindow::receivedDocumentsAreImportedOnceInOrder()
{
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    // The document holds the stored site unchanged. Even so, the import asks what to do, which
    // gives the test a dialog to keep open.
    const QString conflicting = document(QStringLiteral("1.orvosites"), {existing});
    const TransferSite later = site(QStringLiteral("Later"), QStringLiteral("later.example.org"));
    const QString second = document(QStringLiteral("2.orvosites"), {later});

    m_nearcast->setReceivedFile(QUrl::fromLocalFile(conflicting));
    // The hub takes the file over and clears the property at once. If the value stayed there, the
    // same document could be imported a second time.
    QCOMPARE(m_nearcast->receivedFile(), std::nullopt);
    QVERIFY(m_view->conflictDialog());
    // Arrives while the dialog is open: kept, not dropped.
    m_nearcast->setReceivedFile(QUrl::fromLocalFile(second));
    QCOMPARE(m_nearcast->receivedFile(), std::nullopt);
    QCOMPARE(m_view->hub().queuedImports(), QList<QString>{second});

    // Answering the dialog finishes the first import, but the second one starts only when the
    // first summary is closed.
    button(m_view->conflictDialog(), QStringLiteral("replaceExistingButton"))->click();
    QCOMPARE(m_view->alert()->text(), QStringLiteral("Imported 1 Site"));
    button(m_view->alert(), QStringLiteral("alertOKButton"))->click();
    // The text is the same as in the first summary, so the selected id below is what shows that
    // this is the second document.
    QCOMPARE(m_view->alert()->text(), QStringLiteral("Imported 1 Site"));
    QCOMPARE(m_view->hub().selectedSiteID(), later.id);
    // Replacing leaves one Office, and Later makes two.
    QCOMPARE(m_store->sites().size(), 2);
    button(m_view->alert(), QStringLiteral("alertOKButton"))->click();
    // Closing the last summary must not start either document again.
    QCOMPARE(m_store->sites().size(), 2);
}

void TestHubWindow::aBurstOfReceivedDocumentsLeavesOneWaiting()
{
    const TransferSite existing = site(QStringLiteral("Office"), QStringLiteral("office.example.org"));
    m_store->add(existing);
    // This conflict is left unanswered during the loop, so the documents that follow have to wait.
    m_nearcast->setReceivedFile(QUrl::fromLocalFile(document(QStringLiteral("held.orvosites"), {existing})));
    QVERIFY(m_view->conflictDialog());
    QString newest;
    for (int i = 0; i < 30; ++i) {
        newest = document(QStringLiteral("r%1.orvosites").arg(i),
                          {site(QStringLiteral("R%1").arg(i), QStringLiteral("r%1.example.org").arg(i))});
        m_nearcast->setReceivedFile(QUrl::fromLocalFile(newest));
    }
    // Each arrival takes the place of the one waiting before it: of r0 to r29 only r29 is left.
    // This keeps a flood of documents from becoming a long chain of dialogs.
    QCOMPARE(m_view->hub().queuedImports(), QList<QString>{newest});

    button(m_view->conflictDialog(), QStringLiteral("cancelImportButton"))->click();
    QCOMPARE(m_view->alert()->text(), QStringLiteral("Imported 1 Site"));
    button(m_view->alert(), QStringLiteral("alertOKButton"))->click();
    QCOMPARE(m_view->alert(), nullptr);
    // Cancelling adds nothing for the held document, so the two sites are the original Office and
    // R29.
    QCOMPARE(m_store->sites().size(), 2);
    QCOMPARE(m_store->sites().last().name, QStringLiteral("R29"));
}

void TestHubWindow::aBurstOfFailedDocumentsEndsInOneAlert()
{
    QStringList broken;
    for (int i = 0; i < 12; ++i) {
        broken << m_folders->files() + QStringLiteral("/bad%1.orvosites").arg(i);
        writeFile(broken.last(), "not json");
    }
    // The first failure opens the alert, and the other eleven arrive while it is on screen.
    m_nearcast->setReceivedFile(QUrl::fromLocalFile(broken.first()));
    QMessageBox *shown = m_view->alert();
    QVERIFY(shown);
    for (qsizetype i = 1; i < broken.size(); ++i) {
        // Odd numbers come in as received files and even ones as direct imports, so both routes
        // have to end in the same alert: 1 + 6 received and 5 imported make 12.
        if (i % 2)
            m_nearcast->setReceivedFile(QUrl::fromLocalFile(broken[i]));
        else
            m_view->hub().importSites(broken[i]);
    }
    // The alert on screen tells of all of them.
    QCOMPARE(m_view->alert(), shown);
    QVERIFY(shown->informativeText().startsWith(QStringLiteral("12 sites documents couldn\u2019t be imported: ")));
    // Only some of the names are spelled out: 12 in total with 7 summed up leaves 5 named, which
    // keeps the alert from growing with the burst.
    QVERIFY(shown->informativeText().contains(QStringLiteral("and 7 more")));
    button(shown, QStringLiteral("alertOKButton"))->click();
    QCOMPARE(m_view->alert(), nullptr);
    QVERIFY(m_view->hub().queuedImports().isEmpty());
}

void TestHubWindow::exportAndImportGoThroughThePicker()
{
    // The two sites differ in protocol and port, so reading the file back also tests that both
    // values survive the export.
    const QList<TransferSite> sites{site(QStringLiteral("A"), QStringLiteral("a.example.org")),
                                    site(QStringLiteral("B"), QStringLiteral("b.example.org"), TransferProtocolKind::Ftp)};
    for (const TransferSite &s : sites)
        m_store->add(s);
    const QString out = m_folders->files() + QStringLiteral("/All.orvosites");
    // One answer for each of the two exports below, in that order: the first is saved to this
    // path, the second is cancelled.
    m_picker->answers = {out, std::nullopt};
    m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("exportAllSitesAction"))->trigger();
    QTRY_COMPARE(m_view->hub().pendingExport(), std::nullopt);
    QCOMPARE(m_picker->offeredNames, QStringList{QStringLiteral("Ferrolink Sites.orvosites")});
    // Compares the sites in full and in order, not just their number.
    QCOMPARE(SitesFile::read(out).sites, sites);

    // One site from its row; cancelled: nothing written, nothing shown.
    std::unique_ptr<QMenu> menu(m_view->sidebar()->makeRowMenu(sites[0], nullptr));
    menu->findChild<QAction *>(QStringLiteral("exportSiteAction"))->trigger();
    QTRY_COMPARE(m_view->hub().pendingExport(), std::nullopt);
    QCOMPARE(m_picker->offeredNames.last(), QStringLiteral("A.orvosites"));
    // Cancelling is the user's own choice, so it must not be reported as an error.
    QCOMPARE(m_view->alert(), nullptr);

    // Import through the open dialog: both already here, so the conflict dialog.
    m_picker->answers = {out};
    m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("importSitesAction"))->trigger();
    // The document was exported from this very store, so both of its sites match stored ones and
    // neither counts as new.
    QTRY_VERIFY(m_view->conflictDialog());
    QCOMPARE(m_view->conflictDialog()->text(), QStringLiteral("2 Sites Already Exist"));
}

void TestHubWindow::nearcastAllSitesOpensTheSendSheet()
{
    // Declared here and lent to the view by pointer, so the sheet has to be gone before this
    // function returns.
    Platform::DnsSd::FakeBackend backend;
    m_view->setDnsSdBackend(&backend);
    QAction *sendAll = m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("nearcastAllSitesAction"));
    // With an empty store there is nothing to send, so the action starts out disabled.
    QVERIFY(!sendAll->isEnabled());
    m_store->add(site(QStringLiteral("A"), QStringLiteral("a.example.org")));
    m_store->add(site(QStringLiteral("B"), QStringLiteral("b.example.org")));
    // The action is looked up again instead of reusing the pointer, so the test holds even if the
    // menu is rebuilt when the store changes.
    sendAll = m_view->sidebar()->siteSettingsMenu()->findChild<QAction *>(QStringLiteral("nearcastAllSitesAction"));
    QVERIFY(sendAll->isEnabled());
    sendAll->trigger();

    PeerSendSheet *sheet = m_view->sendSheet();
    QVERIFY(sheet);
    QCOMPARE(sheet->windowTitle(), QStringLiteral("Send 2 Sites"));
    QCOMPARE(sheet->windowModality(), Qt::WindowModal);
    // The path is copied now because the request that holds it is cleared when the sheet closes.
    // From here on the local name hides the member function document().
    const QString document = m_view->hub().pendingPeerSend()->fileURL.toLocalFile();
    QCOMPARE(QFileInfo(document).fileName(), QStringLiteral("Ferrolink Sites.orvosites"));
    QCOMPARE(SitesFile::read(document).sites, m_store->sites());

    // Leaving without sending: the request and its folder go, the exports folder stays.
    QTest::keyClick(sheet, Qt::Key_Escape);
    QTRY_COMPARE(m_view->hub().pendingPeerSend(), std::nullopt);
    QTRY_VERIFY(!QFileInfo::exists(QFileInfo(document).path()));
    // Only the folder made for this request may go. The common exports folder above it has to
    // remain for later ones.
    QVERIFY(QFileInfo(SitesFile::temporaryExportsFolder()).isDir());
    // Waits for the sheet to be destroyed while the backend on this function's stack still exists.
    QTRY_VERIFY(!m_view->sendSheet());
}

void TestHubWindow::changedKeyBannerLeavesItsButtonsInSight_data()
{
    QTest::addColumn<qreal>("points");
    QTest::newRow("13 pt") << 13.0;
    QTest::newRow("16 pt") << 16.0;
}

// A server whose key changed, in the window at its usual size and a larger font: the banner is
// wide enough that Trust New Key… and Connect show beneath it without scrolling, not pushed below
// the pane by a narrow column of lines.
void TestHubWindow::changedKeyBannerLeavesItsButtonsInSight()
{
    QFETCH(qreal, points);
    // Set before the site is selected, so that the pane is created with the font under test.
    const auto restore = TestSupport::appFontOfSize(points);
    const TransferSite s = site(QStringLiteral("Web"), QStringLiteral("web.example.org"));
    m_store->add(s);
    m_view->hub().setSelectedSiteID(s.id);
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    SiteDetailView *pane = m_view->detailView();
    QVERIFY(pane);
    // Both keys are of the same type and differ only in data and fingerprint, so the case is a
    // changed key, not a change of algorithm.
    const SshHostKey presented {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIDrj",
                                QStringLiteral("SHA256:Qx7LbHX3rjcdW+nAa0hH5ZJgqq7YkM1v+6Uj2fwpT0c")};
    const SshHostKey known {QStringLiteral("ssh-ed25519"), "AAAAC3NzaC1lZDI1NTE5AAAAIFe0",
                            QStringLiteral("SHA256:3pKc1mJ0wz0yRC5iYbq9jwRwq5yYh4kq8z5w0r2Jg9Q")};
    const TransferError changed = TransferError::hostKeyChanged(s.host, 22, presented, known);
    // Has to come before connectSite(), since it affects only the next session made. The error is
    // captured by value and handed over when that session is set up.
    m_factory.configureNext([changed](FakeTransferSession &session) {
        session.failNext(FakeTransferSession::Operation::Connect, changed);
    });
    // Stored beforehand, so a password is already there when the connection is attempted.
    CredentialStore::setSecret(QStringLiteral("pw"), s.id, CredentialStore::Purpose::Password);
    pane->controller().connectSite();
    QTRY_COMPARE(int(pane->browser()->state().kind()), int(RemoteBrowser::State::Kind::Failed));
    // If the banner or the larger font had enlarged the window, the buttons could be in sight for
    // the wrong reason.
    QCOMPARE(m_view->size(), QSize(1000, 640));

    auto *scroll = pane->findChild<QScrollArea *>(QStringLiteral("connectionPanel"));
    auto *trust = pane->findChild<QPushButton *>(QStringLiteral("trustNewKeyButton"));
    auto *connect = pane->findChild<QPushButton *>(QStringLiteral("connectButton"));
    QVERIFY(scroll && trust && connect);
    QTRY_VERIFY(trust->isVisible());
    // The panel must be at its top: buttons reached by scrolling would not count as in sight.
    QCOMPARE(scroll->verticalScrollBar()->value(), 0);
    // Returns an empty string when the widget lies wholly inside the visible part of the panel,
    // and otherwise a description for the failure message. In a viewport 300 px high, a button 24
    // px high at y = 290 ends at 313 and is reported.
    const auto outOfSight = [scroll](QWidget *widget) {
        const QRect shown(widget->mapTo(scroll->viewport(), QPoint(0, 0)), widget->size());
        if (scroll->viewport()->rect().contains(shown))
            return QString();
        return QStringLiteral("%1 lies at %2,%3 (%4x%5) in a pane showing %6x%7 px")
            .arg(widget->objectName()).arg(shown.x()).arg(shown.y()).arg(shown.width()).arg(shown.height())
            .arg(scroll->viewport()->width()).arg(scroll->viewport()->height());
    };
    // Where the buttons come to rest: the wrapped texts take a few rounds of layout to settle.
    QRect last;
    // Stops once the button has kept its place for three rounds in a row. The first round always
    // differs from the empty rectangle, so at least four rounds run. Any movement sets the count
    // back to 0, and the limit of 100 ends the loop if the layout never settles.
    for (int steady = 0, round = 0; steady < 3 && round < 100; ++round) {
        // Delivers the pending layout requests first, so that the position read below already
        // reflects them.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        QCoreApplication::processEvents();
        const QRect now(trust->mapTo(scroll->viewport(), QPoint(0, 0)), trust->size());
        steady = now == last ? steady + 1 : 0;
        last = now;
    }
    QVERIFY2(outOfSight(trust).isEmpty() && outOfSight(connect).isEmpty(),
             qPrintable(outOfSight(trust) + u' ' + outOfSight(connect)));
}

void TestHubWindow::longNamesNeverWidenTheWindow_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("host");
    // One row for each of the shared sample texts, so a text added there is tested here without
    // further work.
    for (const TestSupport::SiteText &text : TestSupport::siteTexts())
        QTest::newRow(text.row) << text.name << text.host;
}

// No site's name or address sets the window's width: selected, connected and listing, the window
// keeps its size, and the pane's buttons and the listing's columns stay in it.
void TestHubWindow::longNamesNeverWidenTheWindow()
{
    QFETCH(QString, name);
    QFETCH(QString, host);
    m_factory.tree()->addFile(QStringLiteral("/report.pdf"), QByteArray(100, 'r'));
    // A folder and a file whose names are as long, shown in the listing and its path bar.
    const QString folder = QStringLiteral("/") + name;
    m_factory.tree()->addFile(folder + QStringLiteral("/") + name + QStringLiteral(".txt"), QByteArray(10, 'n'));
    TransferSite s = site(name, host);
    // Added before the site under test, which puts that site in the second row of the sidebar; the
    // last check relies on this.
    m_store->add(site(QStringLiteral("Omega"), QStringLiteral("omega.example.org")));
    m_store->add(s);
    QVERIFY(QTest::qWaitForWindowExposed(m_view.get()));
    // Read after the window is exposed, so the comparison is with the size it really got, which
    // may differ from the one requested.
    const QSize size = m_view->size();
    // Within the window, as the window lays itself out after each change.
    const auto stays = [this, size](const char *where) {
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        // The size alone is not enough: a window can keep its size for the moment while its
        // contents already ask for more. The hint shows that demand before it takes effect.
        QVERIFY2(m_view->minimumSizeHint().width() <= size.width(),
                 qPrintable(QStringLiteral("%1: the window needs %2 px").arg(where).arg(m_view->minimumSizeHint().width())));
        QCOMPARE(m_view->size(), size);
    };
    m_view->hub().setSelectedSiteID(s.id);
    SiteDetailView *pane = m_view->detailView();
    QVERIFY(pane);
    stays("selected");
    // A failed check inside the lambda returns only from the lambda, so the test has to ask for
    // the result and stop by itself.
    if (QTest::currentTestFailed())
        return;
    // The loop variable hides the helper button() from the support file within this loop.
    for (const char *button : {"editSiteButton", "connectButton"}) {
        auto *shown = pane->findChild<QPushButton *>(button);
        QVERIFY2(shown && shown->isVisible(), button);
        QVERIFY2(TestSupport::clippedBy(shown, m_view.get()).isEmpty(), qPrintable(TestSupport::clippedBy(shown, m_view.get())));
    }

    CredentialStore::setSecret(QStringLiteral("pw"), s.id, CredentialStore::Purpose::Password);
    pane->controller().connectSite();
    // Being connected is not enough, since the listing is still loading for a while and its
    // columns are checked next.
    QTRY_VERIFY(pane->browser()->isConnected() && !pane->browser()->isLoading());
    stays("connected");
    if (QTest::currentTestFailed())
        return;
    // These are object names and must match letter for letter, lower-case part included. A missing
    // one gives null and fails the first check with its name as the message.
    for (const char *column : {"sortByname", "sortBysize", "sortBymodified"}) {
        auto *title = pane->findChild<QWidget *>(column);
        QVERIFY2(title && title->isVisible(), column);
        QVERIFY2(TestSupport::clippedBy(title, m_view.get()).isEmpty(),
                 qPrintable(QStringLiteral("%1: %2").arg(column, TestSupport::clippedBy(title, m_view.get()))));
    }
    // Inside the folder of the long name, the path bar and the listing keep to the window too.
    TestTasks::wait(pane->browser()->navigate(folder, true));
    // The path is checked together with the loading state, so that a listing of the previous
    // folder cannot pass for the new one.
    QTRY_VERIFY(pane->browser()->currentPath() == folder && !pane->browser()->isLoading());
    stays("in the folder");
    if (QTest::currentTestFailed())
        return;

    // The sidebar lists the site within its own width.
    QListView *list = m_view->sidebar()->list();
    // Row 1 is the site with the long name, as Omega was added first.
    const QRect row = list->visualRect(m_view->sidebar()->model().index(1));
    // right() is the last pixel inside the rectangle, so a row filling a viewport of 220 px ends
    // at 219 and passes, while one pixel more fails.
    QVERIFY(row.right() < list->viewport()->width());
}

// Supplies main() with an application object. The moc file is included after it because the
// Q_OBJECT class is defined in this source file and not in a header.
QTEST_MAIN(TestHubWindow)
#include "tst_hub_window.moc"
