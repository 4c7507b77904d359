/*
 * Drives the remote listing widget end to end against a live SFTP server: it puts a file in a
 * server folder, stores the site's password, connects, clicks into the folder, downloads the file
 * from its menu and goes back up through the path bar. Downloads and settings are first moved into
 * a temporary folder, which has to happen before the widget and the queue exist. View, browser and
 * queue are built from one site record, so a click in the view is judged by what it does to the
 * two objects behind it.
 */
#include "Ferrolink/SiteWindow/RemoteListingView.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/tests/listing/ListingFixture.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QCryptographicHash>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>
#include <QToolButton>

#include <unistd.h>

using namespace ListingFixture;

namespace {

QByteArray sha256(const QByteArray &data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Sha256);
}

} // namespace

// The listing over real SFTP sessions to the sshd fixture; the browser and the queue read the
// site's password from the real keyring.
class TestListingSshd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void browseAndDownload();

private:
    TestSupport::SshdFixture m_sshd;
    QTemporaryDir m_home;
    QString m_downloads;
};

void TestListingSshd::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    TestSupport::requireSecretService();
    QVERIFY(m_home.isValid());
    m_downloads = m_home.filePath(QStringLiteral("Downloads"));
    QVERIFY(QDir().mkpath(m_downloads));
    // Both redirections go under the temporary home, so the download made later lands there and
    // not among the user's own files. The comparison at the end stops the run here if the default
    // folder is still another one.
    redirectDownloads(m_home.path(), m_downloads);
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_home.filePath(QStringLiteral("settings")));
    QCOMPARE(DownloadLocation::defaultFolder().toLocalFile(), m_downloads);
}

void TestListingSshd::browseAndDownload()
{
    // A folder of our own in the fixture's home, with a file of a few hundred kilobytes.
    const QString work = RemotePath::normalise(m_sshd.makeRemoteDir(QStringLiteral("listing")));
    QByteArray payload;
    // Joins "0 1 2 3 ..." until at least 300000 bytes are there. Since the numbers keep growing, a
    // chunk that was lost, doubled or swapped on the way would change the hash compared at the
    // end.
    for (int i = 0; payload.size() < 300000; ++i)
        payload += QByteArray::number(i) + ' ';
    {
        // The inner scope closes the file, and so flushes it, before its owner is changed and the
        // server reads it.
        QFile file(work + QStringLiteral("/payload.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        QCOMPARE(file.write(payload), payload.size());
    }
    // The new file belongs to the user running the test. Giving it to another user needs root, so
    // without that right the test stops here.
    QVERIFY(::chown(QFile::encodeName(work + QStringLiteral("/payload.bin")).constData(),
                    uid_t(m_sshd.uid), gid_t(m_sshd.gid)) == 0);

    const TransferSite site(QUuid::createUuid(), QStringLiteral("fixture"), TransferProtocolKind::Sftp,
                            m_sshd.host, m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password,
                            QString(), QString(), 15);
    // Has to be stored under this site's fresh id before the connect, which is called without a
    // password.
    QVERIFY(CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password));
    auto browser = std::make_shared<RemoteBrowser>(site);
    auto queue = std::make_shared<TransferQueue>(site, &TransferSessionFactory::makeSession);
    SiteDetailState state;
    RemoteListingView view(state);
    view.setSession(site, browser, queue);
    MenuRecorder menus;
    view.setMenuRunner(menus.runner());
    view.resize(800, 500);
    view.show();
    QVERIFY(QTest::qWaitForWindowExposed(&view));

    // Connected with the stored password: the home folder is listed.
    browser->connect();
    // Being connected does not yet say that the first listing is in, hence the check on loading as
    // well.
    QTRY_VERIFY_WITH_TIMEOUT(!browser->isLoading() && browser->isConnected(), 20000);
    const QString home = RemotePath::normalise(m_sshd.home);
    QCOMPARE(browser->currentPath(), home);
    QVERIFY(rowPoint(view, QStringLiteral("hello.txt")).x() >= 0);

    // A click on the folder's row opens it.
    const QString folder = RemotePath::lastComponent(work);
    QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, folder));
    QTRY_COMPARE_WITH_TIMEOUT(browser->currentPath(), work, 20000);
    // The path and the rows are waited for separately, as the row is what the next click needs.
    QTRY_VERIFY(rowPoint(view, QStringLiteral("payload.bin")).x() >= 0);

    // The file's own menu downloads it into the Downloads folder.
    menus.choose = QStringLiteral("Download");
    QTest::mouseClick(list(view)->viewport(), Qt::LeftButton, {}, rowPoint(view, QStringLiteral("payload.bin")));
    QCOMPARE(menus.lastTitles().first(), QStringLiteral("Download"));
    QVERIFY(state.showingTransfers());
    QCOMPARE(queue->items().size(), 1);
    QTRY_VERIFY_WITH_TIMEOUT(queue->activeCount() == 0, 60000);
    QCOMPARE(queue->items().first().state, TransferQueue::Item::State::finished());
    const QString local = QDir(m_downloads).filePath(QStringLiteral("payload.bin"));
    QCOMPARE(queue->items().first().localURL.toLocalFile(), local);
    // Compares with the file on the server's own disk, not with the payload in memory.
    QCOMPARE(sha256(fileContents(local)), sha256(fileContents(work + QStringLiteral("/payload.bin"))));

    // Up again through the path bar.
    QToolButton *up = nullptr;
    // The crumb is found by its label, the last component of the home path.
    for (auto *crumb : view.findChildren<QToolButton *>()) {
        if (crumb->text() == RemotePath::lastComponent(home))
            up = crumb;
    }
    QVERIFY(up);
    QTest::mouseClick(up, Qt::LeftButton);
    QTRY_COMPARE_WITH_TIMEOUT(browser->currentPath(), home, 20000);
    QVERIFY(!browser->lastError());

    // Waits for each close to end while the view and both objects still exist; the password is
    // removed after that, when no connection needs it.
    QCoro::waitFor(queue->shutdown());
    QCoro::waitFor(browser->disconnect());
    CredentialStore::deleteAllSecrets(site.id);
}

QTEST_MAIN(TestListingSshd)
#include "tst_listing_sshd.moc"
