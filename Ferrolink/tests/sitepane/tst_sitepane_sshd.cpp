/*
 * Tests a site pane from the outside: it clicks the widgets, sends drop events and triggers the
 * actions, then compares browser state, queue items, message boxes, files and keyring entries with
 * what should follow. The usual path is makeSite, a secret put in the keyring, makePane, then
 * connectPane or failToConnect, and after that the step under test. Panes share one
 * SessionRegistry within a test, which is how a pane made anew meets the sessions of its site
 * again. Connecting, listing and transfers are asynchronous, so results are awaited with the event
 * loop running, while effects of a click that come at once are compared directly. The tests reach
 * the server's folders through ordinary file calls too, so test and server must share a file
 * system.
 */
#include "Ferrolink/SiteWindow/FileActions.h"
#include "Ferrolink/SiteWindow/ListingDropArea.h"
#include "Ferrolink/SiteWindow/NamePromptDialog.h"
#include "Ferrolink/SiteWindow/PasswordPromptDialog.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/SiteDetailView.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QMimeData>
#include <QPushButton>
#include <QScopeGuard>
#include <QStackedWidget>
#include <QToolButton>
#include <QSignalSpy>
#include <QSettings>
#include <QLabel>
#include <QLineEdit>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

using Kind = TransferQueue::Item::State::Kind;

namespace {

// Byte i is i * 31 + seed + i / 4099, cut to eight bits. The first two terms alone would repeat
// every 256 bytes; the third shifts the sequence by one at each multiple of 4099, so blocks that
// were swapped or sent twice change the digest. With seed 'f' (102), byte 0 is 102, byte 1 is 133
// and byte 4099 is 127069 + 102 + 1 = 127172, which leaves 196.
QByteArray pattern(qint64 size, char seed)
{
    // The array may start uninitialized because the loop writes each byte of it.
    QByteArray data(size, Qt::Uninitialized);
    for (qint64 i = 0; i < size; ++i)
        data[i] = char((i * 31 + seed + i / 4099) & 0xff);
    return data;
}

// Replaces the contents of an existing file, as WriteOnly truncates. A short write counts as
// failure, not only a file that can't be opened.
bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// The SHA-256 of a file, or an empty array when it can't be opened.
QByteArray digest(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QCryptographicHash hash(QCryptographicHash::Sha256);
    // Reads the device to its end in pieces, so the file never has to fit in one buffer.
    hash.addData(&file);
    return hash.result();
}

// A snapshot of the current listing as name and size, so that a test can compare a whole folder at
// once, or ask for one name with -1 as the default and so tell a missing file from an empty one.
// It doesn't follow later refreshes; take it again after each.
QMap<QString, qint64> listedSizes(const RemoteBrowser &browser)
{
    QMap<QString, qint64> sizes;
    for (const RemoteFile &entry : browser.entries())
        sizes.insert(entry.name, entry.size);
    return sizes;
}

} // namespace

// The pane against the real sshd fixture, its secrets in a real keyring.
class TestSitePaneSshd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectOpenGoUpRefresh();
    void dropTwoFilesOneConflicting();
    void pipeDroppedFailsAndThePaneGoesOn();
    void reconnectAfterDisconnectDownloads();
    void renameConfirmedUnchangedShowsNothing_data();
    void renameConfirmedUnchangedShowsNothing();
    void dropDuringABatchAsksAboutItsNames();
    void changedHostKeyIsTrustedFromThePane();
    void trustWaitsForABusyFileOffTheMainThread();
    void aTrustedKeyThatCantBeSavedIsToldOf();
    void identityNoticeShowsOnceWhenNothingCanBeRecorded();
    void correctedSiteConnectsWithoutRestart_data();
    void correctedSiteConnectsWithoutRestart();
    void correctedSiteTransfersWithoutRestart_data();
    void correctedSiteTransfersWithoutRestart();
    void changeToAConnectedSiteWaitsForTheNextConnect();
    void missingStartingFolderShowsOnlyTheError();
    void refusedPasswordIsAskedForAgainAndNeverSaved();

private:
    TransferSite makeSite(const QString &remotePath) const;
    std::unique_ptr<SiteDetailView> makePane(const TransferSite &site);
    bool connectPane(SiteDetailView &view);
    // Presses Connect and waits for the connect to fail; its message.
    QString failToConnect(SiteDetailView &view);
    // A pane of a site on the rekey server that connected once (recording the server's key) and
    // is refused on its next connect, the server having got a new key meanwhile. *recorded:
    // Ferrolink's known-hosts file after the first connect; *renewed: the new key, left empty
    // when the test can't go on.
    void refuseRenewedKey(std::unique_ptr<SiteDetailView> &view, QByteArray *recorded, QString *renewed);
    void drop(SiteDetailView &view, const QList<QUrl> &urls);

    // Loaded once and shared by all tests. It can't be const: renewing the rekey server's host key
    // changes it.
    TestSupport::SshdFixture m_sshd;
    // The server folder of the running test, made anew by init(), so names left by one test or
    // data row can't appear in the listing of another.
    QString m_remote;
    // Holds the local side of transfers. Resetting the pointer deletes the folder with its
    // contents.
    std::unique_ptr<QTemporaryDir> m_local;
    // Panes get this by reference, so it must outlive them. The tests keep their panes in local
    // variables, which are gone before cleanup() resets it.
    std::unique_ptr<SessionRegistry> m_registry;
    // Each site that makePane() was given, so that cleanup() can find its secrets and sessions.
    // One id can be in it twice, when a corrected site gets a second pane.
    QList<TransferSite> m_sites;
};

// Runs once, before the first test and before the data functions, which already read key paths
// from m_sshd.
void TestSitePaneSshd::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    TestSupport::requireSecretService();
    // Must come before anything asks for a standard path, so that the tests write to Qt's test
    // locations and not to the user's own.
    QStandardPaths::setTestModeEnabled(true);
    // Settings that an earlier run left behind would otherwise decide how the pane starts.
    QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink")).clear();
}

// Runs before each test function and again before each data row. A failed check here keeps that
// test from running.
void TestSitePaneSshd::init()
{
    m_remote = m_sshd.makeRemoteDir(QStringLiteral("sitepane"));
    QVERIFY(!m_remote.isEmpty());
    m_local = std::make_unique<QTemporaryDir>();
    QVERIFY(m_local->isValid());
    m_registry = std::make_unique<SessionRegistry>();
}

// Runs after each test and each data row, also when a check in the test failed. The secrets have
// to be deleted by id here because they are in a real keyring, which outlives the process.
void TestSitePaneSshd::cleanup()
{
    for (const TransferSite &site : std::as_const(m_sites)) {
        CredentialStore::deleteAllSecrets(site.id);
        m_registry->discard(site.id);
    }
    // Sessions end asynchronously and need the event loop for it. The registry may only be
    // destroyed once none is still shutting down.
    QTRY_COMPARE(m_registry->pendingShutdowns(), 0);
    m_sites.clear();
    m_registry.reset();
    m_local.reset();
}

// Gives each site a new random id, which keeps its keyring entries and its sessions apart from
// those of other sites. The site signs in by password on the fixture's main port; tests that need
// a key, another port or another folder change the returned copy before they make the pane.
TransferSite TestSitePaneSshd::makeSite(const QString &remotePath) const
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("fixture"), TransferProtocolKind::Sftp, m_sshd.host,
                        m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password, QString(), remotePath, 15);
}

// Notes the site for cleanup() and shows its pane, without connecting. The view has to be shown
// because the helpers and many checks ask isVisible(), which is false for any child of a hidden
// window.
std::unique_ptr<SiteDetailView> TestSitePaneSshd::makePane(const TransferSite &site)
{
    m_sites << site;
    auto view = std::make_unique<SiteDetailView>(site, *m_registry, [] {});
    view->resize(800, 560);
    view->show();
    return view;
}

// Clicks Connect and waits until the first listing is read or the connection fails; false also for
// a button that is missing or disabled. A password site needs its secret stored beforehand:
// without one a prompt opens, which nobody answers here, and the wait runs out.
bool TestSitePaneSshd::connectPane(SiteDetailView &view)
{
    auto *button = view.findChild<QPushButton *>(QStringLiteral("connectButton"));
    if (!button || !button->isEnabled())
        return false;
    QTest::mouseClick(button, Qt::LeftButton);
    // The browser starts once the stored secret is read (off the main thread); until then its
    // state is still the last attempt's.
    QTest::qWaitFor([&] { return !view.controller().isReadingSecret(); }, 30000);
    // Stopping at Failed as well spares a refused connect the full 30 seconds. The outcome of the
    // wait isn't kept, since the return value looks at the browser's state again and a timeout
    // gives false there.
    QTest::qWaitFor([&] {
        return (view.browser()->isConnected() && !view.browser()->isLoading())
            || view.browser()->state().kind() == RemoteBrowser::State::Kind::Failed;
    }, 30000);
    return view.browser()->isConnected() && !view.browser()->isLoading();
}

// When there is no failure to report it returns a text in angle brackets instead. Callers search
// the result for the expected words, so that text makes their check fail and is printed as the
// reason.
QString TestSitePaneSshd::failToConnect(SiteDetailView &view)
{
    auto *button = view.findChild<QPushButton *>(QStringLiteral("connectButton"));
    if (!button || !button->isVisible() || !button->isEnabled())
        return QStringLiteral("<no Connect button>");
    QTest::mouseClick(button, Qt::LeftButton);
    // Needed above all on a second attempt: the state is still Failed from the first one, and
    // without this wait the next line would return the old message at once.
    QTest::qWaitFor([&] { return !view.controller().isReadingSecret(); }, 30000);
    if (!QTest::qWaitFor([&] { return view.browser()->state().kind() == RemoteBrowser::State::Kind::Failed; }, 30000))
        return QStringLiteral("<did not fail: %1>").arg(int(view.browser()->state().kind()));
    return view.browser()->state().message();
}

// Sends the enter and the drop event straight to the drop area, as a real drag would deliver them,
// and checks that the pane is marked as a target only in between. A failed check leaves this
// helper but not the calling test, which goes on although it is already marked as failed.
void TestSitePaneSshd::drop(SiteDetailView &view, const QList<QUrl> &urls)
{
    auto *area = view.findChild<ListingDropArea *>();
    QVERIFY(area && area->isVisible());
    // Both events only point to the mime data. It can live on the stack because sendEvent()
    // returns after the event is handled.
    QMimeData mime;
    mime.setUrls(urls);
    const QPoint centre = area->rect().center();
    QDragEnterEvent enter(centre, Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &enter);
    QVERIFY(view.state().isDropTargeted());
    QDropEvent dropped(QPointF(centre), Qt::CopyAction, &mime, Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(area, &dropped);
    QVERIFY(dropped.isAccepted());
    QVERIFY(!view.state().isDropTargeted());
}

void TestSitePaneSshd::connectOpenGoUpRefresh()
{
    QVERIFY(QDir(m_remote).mkpath(QStringLiteral("inner")));
    // Seven bytes with the line break, which is the size expected in the listing below.
    QVERIFY(writeFile(m_remote + QStringLiteral("/inner/inside.txt"), "inside\n"));
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    // A stored password connects without asking.
    QVERIFY(!view->state().promptingForSecret());
    auto browser = view->browser();
    QCOMPARE(browser->currentPath(), m_remote);

    const auto inner = std::find_if(browser->entries().cbegin(), browser->entries().cend(),
                                    [](const RemoteFile &entry) { return entry.name == QLatin1String("inner"); });
    QVERIFY(inner != browser->entries().cend());
    browser->open(*inner);
    // The path and the listing are awaited separately, since the new path alone doesn't show that
    // the folder's entries have arrived.
    QTRY_COMPARE(browser->currentPath(), m_remote + QStringLiteral("/inner"));
    QTRY_COMPARE(listedSizes(*browser), (QMap<QString, qint64> {{"inside.txt", 7}}));

    view->findChild<QAction *>(QStringLiteral("upAction"))->trigger();
    QTRY_COMPARE(browser->currentPath(), m_remote);
    QTRY_VERIFY(listedSizes(*browser).contains(QStringLiteral("inner")));

    // A file that appears on the server shows after a refresh.
    QVERIFY(writeFile(m_remote + QStringLiteral("/late.txt"), "late"));
    // The file is on the server but not in the listing yet, so its later appearance is the work of
    // the refresh.
    QVERIFY(!listedSizes(*browser).contains(QStringLiteral("late.txt")));
    view->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    // The default of -1 can't be mistaken for a size; the file holds four bytes.
    QTRY_COMPARE(listedSizes(*browser).value(QStringLiteral("late.txt"), -1), 4);
    QVERIFY(!browser->lastError());
}

void TestSitePaneSshd::dropTwoFilesOneConflicting()
{
    // Written before the pane connects, so that the name is in the first listing and the drop is
    // seen as a conflict.
    QVERIFY(writeFile(m_remote + QStringLiteral("/existing.bin"), "old contents"));
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    auto browser = view->browser();
    auto queue = view->queue();

    // The two files differ in length and seed, so one landing under the other's name would show in
    // both size and digest. Their odd lengths also make the last block of a transfer a partial
    // one.
    const QByteArray freshData = pattern(300001, 'f');
    const QByteArray replacement = pattern(123457, 'r');
    const QString fresh = m_local->filePath(QStringLiteral("fresh.bin"));
    const QString existing = m_local->filePath(QStringLiteral("existing.bin"));
    QVERIFY(writeFile(fresh, freshData));
    QVERIFY(writeFile(existing, replacement));

    drop(*view, {QUrl::fromLocalFile(fresh), QUrl::fromLocalFile(existing)});
    // The free name goes at once; the other waits for the answer.
    QCOMPARE(queue->items().size(), 1);
    QCOMPARE(queue->items().at(0).name, QStringLiteral("fresh.bin"));
    QVERIFY(view->state().showingTransfers());
    QCOMPARE(view->state().overwriteCandidates(), QList<QUrl> {QUrl::fromLocalFile(existing)});
    // The box is looked for by object name and visibility together, because a closed box of the
    // same name may still be a child of the view.
    QMessageBox *box = nullptr;
    for (QMessageBox *candidate : view->findChildren<QMessageBox *>(QStringLiteral("overwriteConfirmation"))) {
        if (candidate->isVisible())
            box = candidate;
    }
    QVERIFY(box);
    QCOMPARE(box->accessibleName(), QStringLiteral("Overwrite 1 File?"));
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("destructiveButton")), Qt::LeftButton);
    // Confirming queues the second file within the click itself, so no waiting is needed here.
    QCOMPARE(queue->items().size(), 2);

    // Once the queue is idle the listing is read again and shows both with their sizes.
    QTRY_COMPARE_WITH_TIMEOUT(view->controller().pendingFollowUps(), 0, 60000);
    // Checked before the listing: a transfer that failed is then reported as such, and not as a
    // size that never came.
    for (const auto &item : queue->items())
        QCOMPARE(item.state.kind(), Kind::Finished);
    QTRY_COMPARE(listedSizes(*browser).value(QStringLiteral("fresh.bin"), -1), freshData.size());
    QTRY_COMPARE(listedSizes(*browser).value(QStringLiteral("existing.bin"), -1), replacement.size());
    QCOMPARE(digest(m_remote + QStringLiteral("/fresh.bin")), digest(fresh));
    QCOMPARE(digest(m_remote + QStringLiteral("/existing.bin")), digest(existing));
}

void TestSitePaneSshd::pipeDroppedFailsAndThePaneGoesOn()
{
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    auto queue = view->queue();
    const QString pipe = m_local->filePath(QStringLiteral("pipe"));
    // Opening a pipe for reading blocks until someone opens its other end, and nobody does here.
    // The queue has to refuse it by its file type instead of trying to read it.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString after = m_local->filePath(QStringLiteral("after.txt"));
    QVERIFY(writeFile(after, "after\n"));

    // The pipe goes first, so that the second file arriving proves the queue carries on after a
    // failed item.
    drop(*view, {QUrl::fromLocalFile(pipe), QUrl::fromLocalFile(after)});
    // The count falls to 0 for failed items as well as finished ones, so the states are compared
    // afterwards.
    QTRY_COMPARE_WITH_TIMEOUT(queue->activeCount(), 0, 60000);
    QCOMPARE(queue->items().at(0).state,
             TransferQueue::Item::State::failed(QStringLiteral("Couldn't read pipe: It isn't a regular file.")));
    QCOMPARE(queue->items().at(1).state.kind(), Kind::Finished);
    // The listing now dates from after the batch, which is what gives the missing "pipe" on the
    // next line its meaning.
    QTRY_VERIFY(listedSizes(*view->browser()).contains(QStringLiteral("after.txt")));
    QVERIFY(!listedSizes(*view->browser()).contains(QStringLiteral("pipe")));
    // Still connected and answering.
    QVERIFY(view->browser()->isConnected());
    view->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_VERIFY(!view->browser()->isLoading());
    QVERIFY(!view->browser()->lastError());
}

void TestSitePaneSshd::reconnectAfterDisconnectDownloads()
{
    const QByteArray data = pattern(200003, 'd');
    QVERIFY(writeFile(m_remote + QStringLiteral("/down.bin"), data));
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    // Kept for comparison: a disconnect ends the site's queue, and the reconnected pane must have
    // a different one.
    const auto oldQueue = view->queue();

    view->controller().disconnectConfirmed();
    // The old session is given time to end completely, so the reconnect starts with nothing of it
    // left.
    QTRY_COMPARE(m_registry->pendingShutdowns(), 0);
    QVERIFY(!view->browser()->isConnected());
    QVERIFY(connectPane(*view));
    QVERIFY(view->queue() != oldQueue);

    // Looked up in the listing of the new connection; the download is then queued from that entry.
    const auto entry = std::find_if(view->browser()->entries().cbegin(), view->browser()->entries().cend(),
                                    [](const RemoteFile &file) { return file.name == QLatin1String("down.bin"); });
    QVERIFY(entry != view->browser()->entries().cend());
    const QString target = m_local->filePath(QStringLiteral("down.bin"));
    view->queue()->enqueueDownload(*entry, QUrl::fromLocalFile(target));
    QTRY_COMPARE_WITH_TIMEOUT(view->queue()->activeCount(), 0, 60000);
    QCOMPARE(view->queue()->items().at(0).state.kind(), Kind::Finished);
    QCOMPARE(digest(target), digest(m_remote + QStringLiteral("/down.bin")));
}

// A name confirmed as the prompt shows it is no rename at all: the server, asked to rename a file
// onto itself, would refuse with an error for the user.
void TestSitePaneSshd::renameConfirmedUnchangedShowsNothing_data()
{
    QTest::addColumn<QByteArray>("name");
    QTest::newRow("UTF-8 name") << QByteArray("keep.txt");
    // The byte 0xE9 opens a three-byte sequence in UTF-8, but a full stop follows, so this name is
    // not valid UTF-8. The pane has to show it somehow and still recognize it as unchanged when it
    // is confirmed.
    QTest::newRow("Latin-1 name") << QByteArray("caf\xe9.txt");
}

void TestSitePaneSshd::renameConfirmedUnchangedShowsNothing()
{
    QFETCH(QByteArray, name);
    // Path and name are joined as bytes and the file is made with open(), because a QString path
    // would be encoded again and couldn't carry the Latin-1 name unchanged.
    const QByteArray path = QFile::encodeName(m_remote) + '/' + name;
    const int fd = ::open(path.constData(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "kept\n", 5), ssize_t(5));
    ::close(fd);
    // The file is made by the test's own user. Handing it to the server's account means that
    // ownership can't be what keeps a rename from happening. Giving a file away like this takes
    // root's rights.
    QCOMPARE(::chown(path.constData(), uid_t(m_sshd.uid), gid_t(m_sshd.gid)), 0);
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    auto browser = view->browser();
    // The entry is compared by the bytes of its name on the server, since the text of the listed
    // name differs from them in the Latin-1 row.
    const auto entry = std::find_if(browser->entries().cbegin(), browser->entries().cend(),
                                    [&name](const RemoteFile &file) { return RemoteName::toBytes(file.name) == name; });
    QVERIFY(entry != browser->entries().cend());

    // Set up after the connect, so it counts only what confirming the prompt causes. A rename that
    // was carried out would be followed by another reading of the folder.
    QSignalSpy loading(browser.get(), &RemoteBrowser::isLoadingChanged);
    FileActions actions(view->state());
    actions.perform(FileActions::Action::Rename, *entry);
    NamePromptDialog *prompt = nullptr;
    for (NamePromptDialog *candidate : view->findChildren<NamePromptDialog *>(QStringLiteral("renamePrompt"))) {
        if (candidate->isVisible())
            prompt = candidate;
    }
    QVERIFY(prompt);
    // The name field isn't touched: the prompt is confirmed with the name it came up with.
    QTest::mouseClick(prompt->actionButton(), Qt::LeftButton);
    // The session answers one request at a time: whatever was sent before this has been answered.
    QVERIFY(TestTasks::wait(browser->session()->isConnected()));
    // Delivers what the answers have queued for the main thread. Without this a reload or an error
    // could still be on its way and the checks below would pass too early.
    QCoreApplication::processEvents();
    QCOMPARE(loading.count(), 0);
    QVERIFY2(!browser->lastError(), qPrintable(browser->lastError().value_or(QString())));
    QVERIFY(::access(path.constData(), F_OK) == 0);
}

// Until the queue is idle the listing is not read again: a name that the batch has uploaded, or
// is still to upload, is asked about like a listed one.
void TestSitePaneSshd::dropDuringABatchAsksAboutItsNames()
{
    const TransferSite site = makeSite(m_remote);
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    // The follow-up never reads the folder again within this test.
    view->controller().setIdlePollInterval(std::chrono::hours(1));
    auto queue = view->queue();
    // Two local files with the same name in different folders, with different contents. The digest
    // at the end therefore tells which of them reached the server.
    const QString first = m_local->filePath(QStringLiteral("a.bin"));
    QVERIFY(writeFile(first, pattern(200001, 'a')));
    QVERIFY(QDir(m_local->path()).mkpath(QStringLiteral("again")));
    const QString second = m_local->filePath(QStringLiteral("again/a.bin"));
    QVERIFY(writeFile(second, pattern(1003, 'b')));
    // Drops one file and tells whether the pane asked about exactly that file. The candidates have
    // to be read before Cancel is pressed, as the answer ends the question. Cancelling keeps the
    // file out of the queue, so the helper can be used again in the next state of the batch.
    const auto askedAbout = [&](const QString &file) {
        drop(*view, {QUrl::fromLocalFile(file)});
        const bool asked = view->state().overwriteCandidates() == QList<QUrl> {QUrl::fromLocalFile(file)};
        for (QMessageBox *box : view->findChildren<QMessageBox *>(QStringLiteral("overwriteConfirmation"))) {
            if (box->isVisible())
                QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("cancelButton")), Qt::LeftButton);
        }
        return asked;
    };

    drop(*view, {QUrl::fromLocalFile(first)});
    QCOMPARE(queue->items().size(), 1);
    // Queued, not yet started.
    QVERIFY(askedAbout(second));
    QTRY_COMPARE_WITH_TIMEOUT(queue->activeCount(), 0, 60000);
    QCOMPARE(queue->items().at(0).state.kind(), Kind::Finished);
    // The folder hasn't been read again, so the listing doesn't know the name. The question that
    // follows can only come from what the queue has done.
    QVERIFY(!listedSizes(*view->browser()).contains(QStringLiteral("a.bin")));
    // Uploaded, not yet listed.
    QVERIFY(askedAbout(second));
    // Neither of the cancelled drops has added an item, and the server still holds the first
    // file's contents.
    QCOMPARE(queue->items().size(), 1);
    QCOMPARE(digest(m_remote + QStringLiteral("/a.bin")), digest(first));
}

// A failed check returns only from this function. *renewed is therefore set in the last line, and
// callers must stop when it is still empty. The site is made here; callers read it back from the
// view's controller.
void TestSitePaneSshd::refuseRenewedKey(std::unique_ptr<SiteDetailView> &view, QByteArray *recorded, QString *renewed)
{
    TransferSite site = makeSite(QString());
    // A server of its own, so that its new key doesn't upset the tests that use the main port.
    site.port = m_sshd.rekeyPort;
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    view = makePane(site);
    // The server's key is written to the known-hosts file during this connect, so the file can
    // only be read after it.
    QVERIFY(connectPane(*view));
    QFile file(KnownHostsFiles::standard().ferrolink);
    QVERIFY(file.open(QIODevice::ReadOnly));
    *recorded = file.readAll();
    // The old connection must be gone before the key changes, so that the next connect is a new
    // handshake that meets the new key.
    view->controller().disconnectConfirmed();
    QTRY_COMPARE(m_registry->pendingShutdowns(), 0);

    QString error;
    const QString key = m_sshd.renewRekeyHostKey(&error);
    FERRO_REQUIRE(!key.isEmpty(), error);
    auto *trust = view->findChild<QPushButton *>(QStringLiteral("trustNewKeyButton"));
    QVERIFY(trust);
    QVERIFY(!trust->isVisible());
    QTest::mouseClick(view->findChild<QPushButton *>(QStringLiteral("connectButton")), Qt::LeftButton);
    // The last attempt succeeded, so Failed can only be the outcome of this one.
    QTRY_COMPARE_WITH_TIMEOUT(int(view->browser()->state().kind()), int(RemoteBrowser::State::Kind::Failed), 30000);
    *renewed = key;
}

void TestSitePaneSshd::changedHostKeyIsTrustedFromThePane()
{
    std::unique_ptr<SiteDetailView> view;
    QByteArray recorded;
    QString renewed;
    refuseRenewedKey(view, &recorded, &renewed);
    if (renewed.isEmpty())
        return;
    const TransferSite site = view->controller().site();
    QFile file(KnownHostsFiles::standard().ferrolink);
    auto *trust = view->findChild<QPushButton *>(QStringLiteral("trustNewKeyButton"));

    // A failed connection, with the server and its new fingerprint, and the way out beside it;
    // the site's queue never started.
    const QString message = view->browser()->state().message();
    // The message is meant for the user. This is the same failure as a value, from which the kind,
    // the fingerprint and the suggestion can be compared without taking the text apart.
    const TransferError refusal = *view->browser()->connectFailure();
    QCOMPARE(int(refusal.kind()), int(TransferError::Kind::HostKeyChanged));
    QVERIFY2(message.startsWith(QStringLiteral("The identity of %1:%2 has changed").arg(site.host).arg(site.port)),
             qPrintable(message));
    QVERIFY(message.contains(refusal.presentedHostKey().fingerprint));
    QCOMPARE(view->findChild<QLabel *>(QStringLiteral("failureMessage"))->text(), message);
    QCOMPARE(view->findChild<QLabel *>(QStringLiteral("failureHint"))->text(), *refusal.recoverySuggestion());
    QVERIFY(trust->isVisible());
    QVERIFY(!view->findChild<QPushButton *>(QStringLiteral("enterPasswordButton"))->isVisible());
    QVERIFY(view->queue()->items().isEmpty());

    // Cancel is the default, and changes nothing.
    QTest::mouseClick(trust, Qt::LeftButton);
    QMessageBox *box = nullptr;
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("trustConfirmation"))) && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Trust the New Key of %1:%2?").arg(site.host).arg(site.port));
    QVERIFY(box->informativeText().contains(refusal.presentedHostKey().fingerprint));
    QCOMPARE(box->defaultButton()->objectName(), QStringLiteral("cancelButton"));
    // Return presses the default button, so this shows that someone who confirms without reading
    // trusts nothing.
    QTest::keyClick(box, Qt::Key_Return);
    // Waits until the box is deleted and not merely hidden, so the next search by name finds the
    // new box.
    QTRY_VERIFY(!view->findChild<QMessageBox *>(QStringLiteral("trustConfirmation")));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), recorded);
    // Closed so that the second open() further down starts at the beginning and sees the file as
    // it is by then.
    file.close();
    QCOMPARE(int(view->browser()->state().kind()), int(RemoteBrowser::State::Kind::Failed));

    // Trusted: the new key replaces the old one and the pane connects.
    QTest::mouseClick(trust, Qt::LeftButton);
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("trustConfirmation"))) && box->isVisible());
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("destructiveButton")), Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(view->browser()->isConnected(), 30000);
    QVERIFY(!trust->isVisible());
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The server's line is replaced; the lines of other servers stay.
    const QByteArray name = QStringLiteral("[%1]:%2 ").arg(site.host).arg(site.port).toUtf8();
    QByteArray expected;
    // Builds the expected file: the other lines in their old order, then the new line last. From
    // "A", "[h]:2222 old" and "B" it makes "A", "B" and "[h]:2222 new". Splitting also yields an
    // empty piece after the final line break, which is skipped. The space at the end of the name
    // keeps port 2222 from matching a line for port 22220.
    for (const QByteArray &line : recorded.split('\n')) {
        if (!line.isEmpty() && !line.startsWith(name))
            expected += line + '\n';
    }
    expected += name + renewed.toLatin1() + '\n';
    // Makes sure the old line was there at all. Otherwise the comparison would also hold for a key
    // that was merely added.
    QVERIFY(recorded.contains(name));
    QCOMPARE(file.readAll(), expected);
}

void TestSitePaneSshd::trustWaitsForABusyFileOffTheMainThread()
{
    std::unique_ptr<SiteDetailView> view;
    QByteArray recorded;
    QString renewed;
    refuseRenewedKey(view, &recorded, &renewed);
    if (renewed.isEmpty())
        return;
    const QString knownHosts = KnownHostsFiles::standard().ferrolink;
    QFile file(knownHosts);
    auto *trust = view->findChild<QPushButton *>(QStringLiteral("trustNewKeyButton"));
    QVERIFY(trust->isVisible() && trust->isEnabled());

    // Another Ferrolink is writing the file: it holds the writers' lock.
    int lock = ::open(QFile::encodeName(knownHosts + QStringLiteral(".lock")).constData(), O_RDWR | O_CREAT | O_CLOEXEC,
                      0600);
    QVERIFY(lock >= 0);
    // Releases the lock when a check below returns early. It holds the variable by reference: the
    // normal release sets it to -1, and the guard then doesn't close the descriptor twice.
    const auto unlock = qScopeGuard([&lock] {
        if (lock >= 0)
            ::close(std::exchange(lock, -1));
    });
    // A flock() lock belongs to the open file and not to the process. Ferrolink's own open() of
    // the same lock file therefore has to wait, and this process can play the other copy.
    QVERIFY(::flock(lock, LOCK_EX) == 0);
    QTest::mouseClick(trust, Qt::LeftButton);
    QMessageBox *box = nullptr;
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("trustConfirmation"))) && box->isVisible());
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("destructiveButton")), Qt::LeftButton);

    // The pane goes on answering while the key waits for the file; Trust New Key waits with it.
    QTRY_VERIFY(!trust->isEnabled());
    QVERIFY(trust->isVisible());
    // It says what it waits for, and Connect waits too.
    auto *status = view->findChild<QLabel *>(QStringLiteral("trustStatus"));
    QVERIFY(status);
    QTRY_COMPARE(status->text(), QStringLiteral("Waiting for another copy of Ferrolink to finish saving server keys\u2026"));
    QVERIFY(status->isVisible());
    QCOMPARE(status->accessibleName(), status->text());
    QVERIFY(!view->findChild<QPushButton *>(QStringLiteral("connectButton"))->isEnabled());
    // Nothing may have happened yet: the pane is still at the refused connect, and the known-hosts
    // file is as it was.
    QCOMPARE(int(view->browser()->state().kind()), int(RemoteBrowser::State::Kind::Failed));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), recorded);
    file.close();

    // Let go, the key is recorded and the pane connects.
    ::close(std::exchange(lock, -1));
    // No further click is needed. The trust confirmed earlier goes on by itself once the lock is
    // free, and then connects.
    QTRY_VERIFY_WITH_TIMEOUT(view->browser()->isConnected(), 30000);
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll().contains(renewed.toLatin1()));
}

void TestSitePaneSshd::aTrustedKeyThatCantBeSavedIsToldOf()
{
    // As in a new run: nothing told yet.
    SshKnownHosts::forgetRememberedKeys();
    std::unique_ptr<SiteDetailView> view;
    QByteArray recorded;
    QString renewed;
    refuseRenewedKey(view, &recorded, &renewed);
    if (renewed.isEmpty())
        return;
    const TransferSite site = view->controller().site();
    // Ferrolink's file at its size bound, its last line without a line break: it can be read,
    // but no line can be added.
    const QString knownHosts = KnownHostsFiles::standard().ferrolink;
    QByteArray full = recorded;
    // Adds lines of 1001 bytes as long as the file stays below 8388608 bytes, then fills the rest,
    // 1 to 1001 bytes, without a line break. Starting from 500 recorded bytes that is 8379 lines,
    // giving 8387879 bytes, and 729 more. Lines that begin with # are comments in a known-hosts
    // file, so the recorded keys keep their effect.
    while (full.size() + 1001 < 8 * 1024 * 1024)
        full += QByteArray(1000, '#') + '\n';
    full += QByteArray(8 * 1024 * 1024 - full.size(), '#');
    QVERIFY(writeFile(knownHosts, full));

    QTest::mouseClick(view->findChild<QPushButton *>(QStringLiteral("trustNewKeyButton")), Qt::LeftButton);
    QMessageBox *box = nullptr;
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("trustConfirmation"))) && box->isVisible());
    QTest::mouseClick(box->findChild<QPushButton *>(QStringLiteral("destructiveButton")), Qt::LeftButton);
    // The key couldn't be written, but the user's choice still holds for this connection.
    QTRY_VERIFY_WITH_TIMEOUT(view->browser()->isConnected(), 30000);

    // The notice speaks of the key the user chose to trust, and of what happens to it.
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("identityNotice"))) && box->isVisible());
    const QString text = box->informativeText();
    QVERIFY2(text.contains(QStringLiteral("The new key of %1:%2 that you chose to trust couldn't be saved: %3 would grow "
                                          "larger than 8 MiB.")
                               .arg(site.host)
                               .arg(site.port)
                               .arg(knownHosts)),
             qPrintable(text));
    // The key replaces a known one, so the wording for a server never seen before would be wrong.
    QVERIFY2(!text.contains(QLatin1String("met for the first time")), qPrintable(text));
    QTest::keyClick(box, Qt::Key_Return);
    QTRY_VERIFY(!view->findChild<QMessageBox *>(QStringLiteral("identityNotice")));
    QFile file(knownHosts);
    QVERIFY(file.open(QIODevice::ReadOnly));
    // The failed attempt must leave the file exactly as it was, neither cut short nor partly
    // written.
    QCOMPARE(file.readAll(), full);
}

void TestSitePaneSshd::identityNoticeShowsOnceWhenNothingCanBeRecorded()
{
    // Where the known-hosts file belongs stands a file: no folder can be made there.
    const QString folder = QFileInfo(KnownHostsFiles::standard().ferrolink).path();
    QDir(folder).removeRecursively();
    // The folder itself is gone by now, but its parent has to exist for a file to be put in its
    // place.
    QVERIFY(QDir().mkpath(QFileInfo(folder).path()));
    QVERIFY(writeFile(folder, "not a folder\n"));
    // Later tests need the folder again. The guard is declared before the views, so it runs after
    // they are destroyed, also when a check fails.
    const auto restore = qScopeGuard([folder] { QFile::remove(folder); });
    // As in a new run: every server is new.
    SshKnownHosts::forgetRememberedKeys();

    const TransferSite site = makeSite(QString());
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    QMessageBox *box = nullptr;
    QTRY_VERIFY((box = view->findChild<QMessageBox *>(QStringLiteral("identityNotice"))) && box->isVisible());
    QCOMPARE(box->text(), QStringLiteral("Server Identities Can't Be Remembered"));
    QVERIFY2(box->informativeText().contains(QStringLiteral("The folder %1 couldn't be made.").arg(folder)),
             qPrintable(box->informativeText()));
    QCOMPARE(box->defaultButton()->objectName(), QStringLiteral("okButton"));
    QTest::keyClick(box, Qt::Key_Return);
    // The notice must be gone entirely, because the last check of this test looks for any box of
    // that name in this view.
    QTRY_VERIFY(!view->findChild<QMessageBox *>(QStringLiteral("identityNotice")));

    // Once in a run: another site meeting another new server says nothing more.
    TransferSite other = makeSite(QString());
    // A different port makes this another server for the known-hosts lookup, so there is again a
    // key that can't be recorded.
    other.port = m_sshd.legacyPort;
    QVERIFY(CredentialStore::setSecret(m_sshd.password, other.id, CredentialStore::Purpose::Password));
    auto otherView = makePane(other);
    QVERIFY(connectPane(*otherView));
    QVERIFY(!otherView->findChild<QMessageBox *>(QStringLiteral("identityNotice")));
    QVERIFY(!view->findChild<QMessageBox *>(QStringLiteral("identityNotice")));
}

// What a correction of a site needs, and what its first connect says.
struct Correction {
    // The defaults describe a key site that stays a key site, with no path and no secrets, so each
    // row sets only what differs.
    TransferSite::AuthMethod method = TransferSite::AuthMethod::PrivateKey;
    QString keyPath;       // "wrong": a key file that is not there
    QString password;      // stored before the first connect
    QString passphrase;    // stored with the correction
    QString fixedKeyPath;  // the corrected record's
    TransferSite::AuthMethod fixedMethod = TransferSite::AuthMethod::PrivateKey;
};
// Lets a row carry the struct in a QVariant, which QTest's columns and QFETCH need. It has to
// stand after the complete type and outside any namespace.
Q_DECLARE_METATYPE(Correction)

void TestSitePaneSshd::correctedSiteConnectsWithoutRestart_data()
{
    QTest::addColumn<Correction>("correction");
    QTest::addColumn<QString>("failure");
    QTest::addColumn<bool>("reselect"); // another site is shown in between, and the site again

    // Only a marker, which the test replaces with a real path. Qt calls the data function before
    // init(), so the temporary folder of the row doesn't exist yet.
    const QString wrong = QStringLiteral("wrong");
    Correction wrongPath;
    wrongPath.keyPath = wrong;
    wrongPath.fixedKeyPath = m_sshd.keyEd25519;
    QTest::newRow("wrong key path") << wrongPath << "id_wrong" << false;
    QTest::newRow("wrong key path, shown again") << wrongPath << "id_wrong" << true;
    // With no key path set, the connect has to fail before a key file is even looked for.
    Correction noPath;
    noPath.fixedKeyPath = m_sshd.keyRsa;
    QTest::newRow("no key path") << noPath << "no private key file chosen" << false;
    QTest::newRow("no key path, shown again") << noPath << "no private key file chosen" << true;
    Correction toKey;
    toKey.method = TransferSite::AuthMethod::Password;
    toKey.password = QStringLiteral("not the password");
    toKey.fixedKeyPath = m_sshd.keyEd25519;
    QTest::newRow("password site turned key site") << toKey << "Authentication failed" << false;
    // The right password is in the keyring from the start, but a key site doesn't use it. Changing
    // the sign-in method alone must make it count.
    Correction toPassword;
    toPassword.keyPath = wrong;
    toPassword.password = m_sshd.password;
    toPassword.fixedMethod = TransferSite::AuthMethod::Password;
    QTest::newRow("key site turned password site") << toPassword << "id_wrong" << false;
    // Only the keyring changes: the record stays as it was.
    Correction passphrase;
    // Both paths and both methods are equal, so the corrected record compares equal to the old
    // one. The first connects fail because the passphrase is stored only with the correction.
    passphrase.keyPath = m_sshd.keyEd25519Encrypted;
    passphrase.passphrase = m_sshd.keyPassphrase;
    passphrase.fixedKeyPath = m_sshd.keyEd25519Encrypted;
    QTest::newRow("passphrase given") << passphrase << "passphrase" << false;
}

// A site corrected in the editor connects at the next press of Connect, with every field as
// saved, without a restart: also when its pane is made anew after another site was shown.
void TestSitePaneSshd::correctedSiteConnectsWithoutRestart()
{
    QFETCH(Correction, correction);
    QFETCH(QString, failure);
    QFETCH(bool, reselect);
    TransferSite site = makeSite(m_remote);
    site.authMethod = correction.method;
    site.privateKeyPath = correction.keyPath == QLatin1String("wrong") ? m_local->filePath(QStringLiteral("id_wrong"))
                                                                        : correction.keyPath;
    if (!correction.password.isEmpty())
        QVERIFY(CredentialStore::setSecret(correction.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    // Tried more than once, the same refusal.
    for (int attempt = 0; attempt < 2; ++attempt) {
        // A second refusal with the same words shows that the first attempt leaves nothing behind
        // that changes the outcome of the next.
        const QString message = failToConnect(*view);
        QVERIFY2(message.contains(failure, Qt::CaseInsensitive), qPrintable(message));
    }

    TransferSite fixed = site;
    fixed.authMethod = correction.fixedMethod;
    fixed.privateKeyPath = correction.fixedKeyPath;
    // Stored under the site's id without touching the record, so the pane can learn of it only by
    // reading the keyring again at the next connect.
    if (!correction.passphrase.isEmpty())
        QVERIFY(CredentialStore::setSecret(correction.passphrase, site.id, CredentialStore::Purpose::KeyPassphrase));
    // The pane can get the correction in two ways. Either it is destroyed, another site is shown
    // and a new pane is made with the corrected record, or the open pane is given the record by
    // showSite(). The registry lives on through both, so a session it kept with the old settings
    // would show up here.
    if (reselect) {
        view.reset();
        const TransferSite other = makeSite(QString());
        auto otherView = makePane(other);
        otherView.reset();
        view = makePane(fixed);
    } else {
        view->showSite(fixed);
    }
    // Doesn't hold for the passphrase row, where the record is unchanged and the pane has no
    // reason to drop its failure.
    if (fixed != site) {
        // The old failure told of settings that are gone.
        QCOMPARE(int(view->browser()->state().kind()), int(RemoteBrowser::State::Kind::Disconnected));
        QVERIFY(!view->findChild<QWidget *>(QStringLiteral("failureBanner"))->isVisible());
    }
    QVERIFY2(connectPane(*view), qPrintable(view->browser()->state().message()));
    QCOMPARE(view->browser()->currentPath(), m_remote);
    QVERIFY(!view->browser()->lastError());
}

void TestSitePaneSshd::correctedSiteTransfersWithoutRestart_data()
{
    QTest::addColumn<bool>("upload");
    QTest::newRow("download") << false;
    QTest::newRow("upload") << true;
}

// The site's queue connects on its own; a transfer queued after the correction uses it.
void TestSitePaneSshd::correctedSiteTransfersWithoutRestart()
{
    QFETCH(bool, upload);
    const QByteArray data = pattern(70001, 'q');
    QVERIFY(writeFile(m_remote + QStringLiteral("/remote.bin"), data));
    QVERIFY(writeFile(m_local->filePath(QStringLiteral("local.bin")), data));
    TransferSite site = makeSite(m_remote);
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.privateKeyPath = m_local->filePath(QStringLiteral("id_wrong"));
    auto view = makePane(site);
    // Queues one transfer in the row's direction under the given name. An upload takes its name
    // from the local file, so the data is copied to that name first; a download reads the same
    // remote file each time and differs in its target. The remote entry is built by hand because
    // the pane never connects and so has no listing to take it from.
    const auto enqueue = [&](const QString &name) {
        if (upload) {
            QVERIFY(QFile::copy(m_local->filePath(QStringLiteral("local.bin")), m_local->filePath(name)));
            view->queue()->enqueueUpload(QUrl::fromLocalFile(m_local->filePath(name)), m_remote);
        } else {
            view->queue()->enqueueDownload(RemoteFile(QStringLiteral("remote.bin"), m_remote + QStringLiteral("/remote.bin"),
                                                      RemoteFile::Kind::File, data.size(), std::nullopt, std::nullopt),
                                           QUrl::fromLocalFile(m_local->filePath(name)));
        }
    };
    // Held so that the later comparison can show it is the same queue that first fails and then
    // works.
    const auto queue = view->queue();
    enqueue(QStringLiteral("first.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(queue->activeCount(), 0, 30000);
    const TransferQueue::Item::State refused = queue->items().at(0).state;
    QCOMPARE(int(refused.kind()), int(Kind::Failed));
    QVERIFY2(refused.message().contains(QStringLiteral("id_wrong")), qPrintable(refused.message()));

    TransferSite fixed = site;
    fixed.privateKeyPath = m_sshd.keyEd25519;
    view->showSite(fixed);
    // The correction changes the settings of the existing queue. Were it replaced, the failed item
    // would be gone from the list and the new one wouldn't be at index 1.
    QCOMPARE(view->queue(), queue);
    enqueue(QStringLiteral("second.bin"));
    QTRY_COMPARE_WITH_TIMEOUT(queue->activeCount(), 0, 60000);
    QVERIFY2(queue->items().at(1).state == TransferQueue::Item::State::finished(),
             qPrintable(queue->items().at(1).statusText()));
    // Where the second file ends up depends on the direction: on the server for an upload, in the
    // local folder for a download.
    const QString landed = upload ? m_remote + QStringLiteral("/second.bin") : m_local->filePath(QStringLiteral("second.bin"));
    QCOMPARE(digest(landed), QCryptographicHash::hash(data, QCryptographicHash::Sha256));
}

// A change to a site whose pane is connected applies at its next connect: the pane goes on with
// the connection it has, and says nothing of the change until then.
void TestSitePaneSshd::changeToAConnectedSiteWaitsForTheNextConnect()
{
    QVERIFY(QDir(m_remote).mkpath(QStringLiteral("later")));
    TransferSite site = makeSite(m_remote);
    site.authMethod = TransferSite::AuthMethod::PrivateKey;
    site.privateKeyPath = m_sshd.keyEd25519;
    auto view = makePane(site);
    QVERIFY(connectPane(*view));
    const auto browser = view->browser();

    // Two fields change, each of which would show if it were applied too early: the missing key
    // would break the connection, and the new folder would change the path.
    TransferSite changed = site;
    changed.privateKeyPath = m_local->filePath(QStringLiteral("id_wrong"));
    changed.remotePath = m_remote + QStringLiteral("/later");
    view->showSite(changed);
    QCOMPARE(view->browser(), browser);
    QVERIFY(browser->isConnected());
    QCOMPARE(browser->currentPath(), m_remote);
    view->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_VERIFY(!browser->isLoading());
    QVERIFY(!browser->lastError());

    // The next connect reads the record as saved: here, a key that is not there.
    TestTasks::wait(browser->disconnect());
    // The browser object is still the same one, so the record it connects with must be read again
    // at each connect and not kept from when the pane was made.
    QVERIFY2(failToConnect(*view).contains(QStringLiteral("id_wrong")), qPrintable(browser->state().message()));
    // The key works again but the folder stays changed, so the last check shows that the new
    // starting folder is used as well.
    changed.privateKeyPath = m_sshd.keyEd25519;
    view->showSite(changed);
    QVERIFY(connectPane(*view));
    QCOMPARE(browser->currentPath(), m_remote + QStringLiteral("/later"));
}

// A starting folder that is not there: the pane shows the server's error and no folder, neither
// "Root" nor an empty folder that was never read. Refresh then lists the folder it names.
void TestSitePaneSshd::missingStartingFolderShowsOnlyTheError()
{
    const TransferSite site = makeSite(QStringLiteral("nosuchdir"));
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto view = makePane(site);
    // Signing in succeeds and loading ends, so this counts as connected even though the starting
    // folder couldn't be listed.
    QVERIFY(connectPane(*view));
    auto *errorText = view->findChild<QLabel *>(QStringLiteral("errorText"));
    QTRY_VERIFY(errorText->isVisible());
    // The site's folder is given without a slash; the error names it by its full path on the
    // server.
    QVERIFY2(errorText->accessibleName().contains(QStringLiteral("/nosuchdir")), qPrintable(errorText->accessibleName()));
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("pathBar"))->isVisible());
    QCOMPARE(view->findChild<QStackedWidget *>(QStringLiteral("listingPages"))->currentWidget()->objectName(),
             QStringLiteral("unlistedPage"));
    // Gathers the text of each visible label, so that wording about an empty folder is found
    // wherever it stands. Comparing filtered lists instead of a bool prints the offending label
    // when the check fails.
    QStringList shown;
    for (QLabel *label : view->findChildren<QLabel *>()) {
        if (label->isVisible() && !label->text().isEmpty())
            shown << label->text();
    }
    QCOMPARE(shown.filter(QStringLiteral("Nothing in")), QStringList());
    QCOMPARE(shown.filter(QStringLiteral("Empty Folder")), QStringList());
    // No folder to act on yet, nor one to sort.
    QVERIFY(!view->findChild<QAction *>(QStringLiteral("newFolderAction"))->isEnabled());
    QVERIFY(!view->findChild<QAction *>(QStringLiteral("uploadAction"))->isEnabled());
    QVERIFY(!view->findChild<QWidget *>(QStringLiteral("listingHeader"))->isVisible());

    // The refresh has no folder that was read before to go back to. The path bar appearing, with
    // "Root" as its first crumb, shows that a listing has now succeeded.
    view->findChild<QAction *>(QStringLiteral("refreshAction"))->trigger();
    QTRY_VERIFY_WITH_TIMEOUT(view->findChild<QWidget *>(QStringLiteral("pathBar"))->isVisible(), 30000);
    QCOMPARE(view->findChild<QToolButton *>(QStringLiteral("crumb0"))->text(), QStringLiteral("Root"));
    QVERIFY(!view->browser()->lastError());
    QVERIFY(view->findChild<QAction *>(QStringLiteral("newFolderAction"))->isEnabled());
    QVERIFY(view->findChild<QWidget *>(QStringLiteral("listingHeader"))->isVisible());
}

// A wrong password typed at the prompt, with "Save in Keyring" on: the server refuses it, the
// keyring never gets it, and the next Connect asks again; the right one signs in and is kept.
void TestSitePaneSshd::refusedPasswordIsAskedForAgainAndNeverSaved()
{
    // No secret is stored for this site, which is what makes Connect open the prompt.
    const TransferSite site = makeSite(m_remote);
    auto view = makePane(site);
    // Searches anew at each call, because every Connect that asks may open another dialog, and a
    // pointer kept from the first could be to one already deleted. It gives null while none is
    // visible, so it can be polled.
    const auto prompt = [&]() -> PasswordPromptDialog * {
        for (auto *dialog : view->findChildren<PasswordPromptDialog *>())
            if (dialog->isVisible())
                return dialog;
        return nullptr;
    };
    auto *connect = view->findChild<QPushButton *>(QStringLiteral("connectButton"));
    QTest::mouseClick(connect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(prompt(), 30000);
    // Saving has to be on, or the empty keyring further down would prove nothing.
    QVERIFY(prompt()->saveToggle()->isChecked());
    QTest::keyClicks(prompt()->field(), QStringLiteral("not the password"));
    QTest::keyClick(prompt()->field(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(view->browser()->state().kind() == RemoteBrowser::State::Kind::Failed, 30000);
    QVERIFY2(view->controller().offersEnterPassword(), qPrintable(view->browser()->state().message()));
    // The refusal is known by now. A password saved when it was typed, and not after the sign-in,
    // would be found here.
    QCOMPARE(CredentialStore::secret(site.id, CredentialStore::Purpose::Password), std::nullopt);

    QTest::mouseClick(connect, Qt::LeftButton);
    QTRY_VERIFY_WITH_TIMEOUT(prompt(), 30000);
    // The state is still that of the first attempt while the prompt is open, so Failed says
    // nothing about the second one. From here on only isConnected() is awaited.
    QCOMPARE(view->browser()->state().kind(), RemoteBrowser::State::Kind::Failed);
    QTest::keyClicks(prompt()->field(), m_sshd.password);
    QTest::keyClick(prompt()->field(), Qt::Key_Return);
    QTRY_VERIFY_WITH_TIMEOUT(view->browser()->isConnected(), 30000);
    // The password is saved after the sign-in and not together with it, so the keyring is polled
    // until it holds the right one.
    QTRY_COMPARE_WITH_TIMEOUT(CredentialStore::secret(site.id, CredentialStore::Purpose::Password),
                              std::optional<QString>(m_sshd.password), 30000);
}

// Provides main() with a QApplication, which the widgets need. The test class is defined in this
// source file and not in a header, so the code moc generates for it has to be included after it.
QTEST_MAIN(TestSitePaneSshd)
#include "tst_sitepane_sshd.moc"
