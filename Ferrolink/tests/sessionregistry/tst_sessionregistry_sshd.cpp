/*
 * Runs a download and an upload of 4 GiB files at the same time against an sshd fixture, shuts the
 * session registry down while both are under way, and checks that both end as cancelled with no
 * partial file left. The remote directory is filled and inspected with ordinary file calls, so the
 * fixture's server must share a file system with the test. initTestCase has to run first: the
 * sites are built from the fixture it loads, and the in-memory secret store it installs must be in
 * place before makeSite stores a password.
 */
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/TransferQueue.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/SshdFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>

#include <chrono>

using Kind = TransferQueue::Item::State::Kind;

namespace {

// The cast comes before the shift because 4 << 30 is 4294967296, which does not fit a 32-bit int.
// A transfer that finished before the shutdown would fail the Cancelled checks, so the size has to
// outlast the polling.
constexpr qint64 largeSize = qint64(4) << 30;

// A file of the given size that takes no room: zeros read back.
bool makeSparse(const QString &path, qint64 size)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.resize(size);
}

// Gives -1 for a missing file, so a wait for "> 0" holds out both while the file is absent and
// while it is still empty.
qint64 sizeOf(const QString &path)
{
    const QFileInfo info(path);
    return info.exists() ? info.size() : -1;
}

} // namespace

// What quitting leaves behind against a real server: every running transfer ends as a cancel
// does, its partial file gone on whichever side it was written.
class TestSessionRegistrySshd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void shutDownAllRemovesPartialFilesOnBothSides();

private:
    TransferSite makeSite() const;

    TestSupport::SshdFixture m_sshd;
};

void TestSessionRegistrySshd::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
}

TransferSite TestSessionRegistrySshd::makeSite() const
{
    TransferSite site(QUuid::createUuid(), QStringLiteral("fixture"), TransferProtocolKind::Sftp, m_sshd.host,
                      m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password, QString(), QString(), 15);
    CredentialStore::setSecret(m_sshd.password, site.id, CredentialStore::Purpose::Password);
    return site;
}

void TestSessionRegistrySshd::shutDownAllRemovesPartialFilesOnBothSides()
{
    const QString remote = m_sshd.makeRemoteDir(QStringLiteral("sessionregistry-quit"));
    QVERIFY(!remote.isEmpty());
    QTemporaryDir local;
    QVERIFY(local.isValid());
    const QString remoteSource = remote + QStringLiteral("/down.bin");
    const QString localSource = local.filePath(QStringLiteral("up.bin"));
    QVERIFY(makeSparse(remoteSource, largeSize));
    QVERIFY(makeSparse(localSource, largeSize));
    const QString destination = local.filePath(QStringLiteral("down.bin"));
    const QString uploaded = remote + QStringLiteral("/up.bin");

    SessionRegistry registry;
    // Two sites on the same server, one downloading and one uploading at the same time.
    const auto downloading = registry.session(makeSite());
    const auto uploading = registry.session(makeSite());
    // The entry as the server lists it.
    downloading.browser->connect();
    QTRY_VERIFY_WITH_TIMEOUT(downloading.browser->isConnected() && !downloading.browser->isLoading(), 30000);
    downloading.browser->navigate(remote);
    QTRY_VERIFY_WITH_TIMEOUT(downloading.browser->currentPath() == remote && !downloading.browser->isLoading()
                                 && !downloading.browser->entries().isEmpty(),
                             30000);
    const RemoteFile entry = downloading.browser->entries().constFirst();
    QCOMPARE(entry.name, QStringLiteral("down.bin"));
    downloading.queue->enqueueDownload(entry, QUrl::fromLocalFile(destination));
    uploading.queue->enqueueUpload(QUrl::fromLocalFile(localSource), remote);
    // Both partial files must hold data before the shutdown. Otherwise the directory checks at the
    // end could pass without there having been anything to remove.
    QTRY_VERIFY_WITH_TIMEOUT(sizeOf(destination + QStringLiteral(".part")) > 0, 60000);
    QTRY_VERIFY_WITH_TIMEOUT(sizeOf(uploaded + QStringLiteral(".temp")) > 0, 60000);
    QVERIFY(downloading.queue->hasCurrentTransfer());
    QVERIFY(uploading.queue->hasCurrentTransfer());

    QVERIFY(registry.shutDownAll(std::chrono::seconds(30)));
    QCOMPARE(downloading.queue->items().at(0).state.kind(), Kind::Cancelled);
    QCOMPARE(uploading.queue->items().at(0).state.kind(), Kind::Cancelled);
    // The whole listing is compared, hidden files included, so a leftover under any other name
    // fails as well.
    QCOMPARE(QDir(local.path()).entryList(QDir::Files | QDir::Hidden), QStringList {"up.bin"});
    QCOMPARE(QDir(remote).entryList(QDir::Files | QDir::Hidden), QStringList {"down.bin"});
    QCOMPARE(sizeOf(remoteSource), largeSize);
}

QTEST_GUILESS_MAIN(TestSessionRegistrySshd)
#include "tst_sessionregistry_sshd.moc"
