/*
 * Runs one upload queue against the SSH server the fixture describes and checks the outcome twice,
 * in the queue's items and in the list model behind the view. Two local files go in, a pipe and
 * then a plain file. The first must end as a failed row with its reason, the second must arrive
 * byte for byte. The password goes through the process-wide secret store, so an in-memory store is
 * installed before the queue is built and is removed only after the queue has shut down.
 */
#include "Ferrolink/SiteWindow/TransfersListModel.h"
#include "Ferrolink/SiteWindow/TransfersView.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "Platform/Secrets/MemorySecretStore.h"
#include "TestSupport/SshdFixture.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTreeView>
#include <QtTest>

#include <sys/stat.h>

namespace TP = TransfersPresentation;
using Kind = TransferQueue::Item::State::Kind;

// A named pipe picked for upload: the real SFTP session refuses it instead of blocking on it,
// the sheet shows the item failed in orange with the reason, and the queue goes on with the next.
class TestTransfersViewSshd : public QObject {
    Q_OBJECT
private slots:
    void pipeFailsInTheSheetAndTheQueueGoesOn();
};

void TestTransfersViewSshd::pipeFailsInTheSheetAndTheQueueGoesOn()
{
    const TestSupport::SshdFixture sshd = TestSupport::SshdFixture::load();
    Platform::SecretStore::setShared(std::make_shared<Platform::MemorySecretStore>());
    TransferSite site;
    site.host = sshd.host;
    site.port = sshd.port;
    site.username = sshd.user;
    // The site record carries no password. The store, keyed by the site's id, is the only place
    // the test puts it, so this has to come before the first upload.
    QVERIFY(CredentialStore::setSecret(sshd.password, site.id, CredentialStore::Purpose::Password));

    QTemporaryDir local;
    const QString pipe = local.filePath(QStringLiteral("feed.pipe"));
    // Nothing ever opens the pipe for writing, so a blocking open for reading would hang until the
    // 30 s limit below. encodeName gives the 8-bit file name that the C call needs.
    QCOMPARE(::mkfifo(QFile::encodeName(pipe).constData(), 0600), 0);
    const QString plain = local.filePath(QStringLiteral("after.txt"));
    {
        // The scope closes the file, so its bytes are on disk before the queue reads them.
        QFile f(plain);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("still works\n");
    }
    const QString remote = sshd.makeRemoteDir(QStringLiteral("transfersview-pipe"));

    auto queue = std::make_shared<TransferQueue>(site, &TransferSessionFactory::makeSession);
    TransfersView view(queue);
    view.show();
    queue->enqueueUpload(QUrl::fromLocalFile(pipe), remote);
    queue->enqueueUpload(QUrl::fromLocalFile(plain), remote);
    QTRY_VERIFY_WITH_TIMEOUT(!queue->isBusy(), 30000);

    QCOMPARE(queue->items().at(0).state.kind(), Kind::Failed);
    TransfersListModel *model = view.listModel();
    // Brings the model in step with the queue now. The index is looked up afterwards, because one
    // taken earlier could be stale.
    model->sync();
    const QModelIndex failed = model->indexOf(queue->items().at(0).id);
    const TP::Row row = model->rowAt(failed);
    QCOMPARE(row.status, QStringLiteral("Couldn't read feed.pipe: It isn't a regular file."));
    QVERIFY(row.statusIsFailure);
    QCOMPARE(row.tint, TP::Tint::Orange);
    QCOMPARE(row.trailing, TP::Trailing::None);
    QVERIFY(model->data(failed, Qt::AccessibleTextRole).toString().contains(row.status));
    QVERIFY(view.listView()->visualRect(failed).isValid());

    QCOMPARE(queue->items().at(1).state.kind(), Kind::Finished);
    QCOMPARE(model->rowAt(model->indexOf(queue->items().at(1).id)).trailing, TP::Trailing::Uploaded);
    // The upload is read back as a local file, which works only when the server shares this
    // machine's file system.
    QFile uploaded(remote + QStringLiteral("/after.txt"));
    QVERIFY(uploaded.open(QIODevice::ReadOnly));
    QCOMPARE(uploaded.readAll(), QByteArray("still works\n"));
    QVERIFY(!QFile::exists(remote + QStringLiteral("/feed.pipe")));

    // shutdown() is a coroutine. waitFor keeps the event loop turning until it ends, and only then
    // is the shared store taken away.
    QCoro::waitFor(queue->shutdown());
    Platform::SecretStore::setShared(nullptr);
}

QTEST_MAIN(TestTransfersViewSshd)
#include "tst_transfersview_sshd.moc"
