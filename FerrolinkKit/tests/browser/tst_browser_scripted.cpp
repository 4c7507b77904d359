// The browser over a real SFTP session whose SFTP client talks to a scripted server on a
// socketpair (no SSH beneath it), for what no real server does: a folder that never ends, a
// login folder never told.

#include "../sftpclient/SftpTestPeers.h"
#include "../sftpconnect/LogCapture.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/tests/support/TestTasks.h"

#include <QCoroTask>
#include <QScopeGuard>
#include <QSettings>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <map>
#include <optional>

using namespace std::chrono_literals;

namespace {

// Ordinary folders hold three files in one batch. The folder opened while nextIsEndless is set
// never ends: after holdAt batches it keeps the next READDIR unanswered until the test lets it
// go (release) or the client speaks again, then answers it and every later READDIR with more.
struct ScriptedFolders {
    int holdAt = 5;
    int perBatch = 100;
    std::atomic<bool> nextIsEndless{false};
    std::atomic<bool> release{false};
    std::atomic<bool> stopped{false}; // set by the test once it has stopped the listing

    std::atomic<bool> held{false};
    std::atomic<int> endlessBatches{0};
    std::atomic<int> readdirsAfterStop{0};
    std::atomic<bool> endlessClosed{false};
    std::atomic<bool> clientGone{false};
};

const QByteArray endlessHandle = "endless";

QByteArray handleOf(const FakeSftpServer::Packet &p)
{
    if (p.body.size() < 4)
        return {};
    const uint32_t length = qFromBigEndian<uint32_t>(p.body.constData());
    return p.body.mid(4, qsizetype(length));
}

FakeSftpServer::Script scriptedFolders(ScriptedFolders &folders)
{
    return [&folders](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        std::map<QByteArray, bool> listed; // ordinary handles, and whether their batch went out
        std::optional<uint32_t> heldId;
        bool heldOnce = false;
        int next = 0;
        int opened = 0;
        const auto sendEndlessBatch = [&](uint32_t id) {
            s.sendRaw(nameBatch(id, next, folders.perBatch));
            next += folders.perBatch;
            ++folders.endlessBatches;
        };
        for (;;) {
            if (heldId) {
                while (!folders.release && !s.inputWaiting(10)) {
                }
                sendEndlessBatch(*heldId);
                heldId.reset();
            }
            if (!s.readPacket(p))
                break;
            switch (p.type) {
            case SftpProtocol::Opendir: {
                const QByteArray handle = folders.nextIsEndless.exchange(false)
                    ? endlessHandle
                    : "folder-" + QByteArray::number(++opened);
                if (handle != endlessHandle)
                    listed[handle] = false;
                SftpPacketWriter w(SftpProtocol::Handle);
                w.u32(p.id).string(handle);
                s.sendRaw(w.finish());
                break;
            }
            case SftpProtocol::Readdir: {
                const QByteArray handle = handleOf(p);
                if (handle != endlessHandle) {
                    if (listed[handle]) {
                        s.status(p.id, SftpProtocol::Eof, "", "");
                    } else {
                        listed[handle] = true;
                        s.sendRaw(nameBatch(p.id, 0, 3));
                    }
                    break;
                }
                if (folders.stopped)
                    ++folders.readdirsAfterStop;
                if (!heldOnce && folders.endlessBatches == folders.holdAt) {
                    heldOnce = true;
                    heldId = p.id;
                    folders.held = true;
                    break;
                }
                sendEndlessBatch(p.id);
                break;
            }
            case SftpProtocol::Close:
                if (handleOf(p) == endlessHandle)
                    folders.endlessClosed = true;
                s.status(p.id, SftpProtocol::Ok, "", "");
                break;
            default:
                s.status(p.id, SftpProtocol::Ok, "", "");
                break;
            }
        }
        folders.clientGone = true;
    };
}

TransferSite scriptedSite()
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("Scripted"), TransferProtocolKind::Sftp,
                        QStringLiteral("scripted.test"), 22, QStringLiteral("me"),
                        TransferSite::AuthMethod::Password, QString(), QStringLiteral("/data/sub"), 15);
}

// Sets `done` when the task has ended, whichever way.
QCoro::Task<void> flagWhenDone(QCoro::Task<void> task, bool &done)
{
    try {
        co_await std::move(task);
    } catch (...) {
    }
    done = true;
}

bool entriesLiveIn(const RemoteBrowser &browser, const QString &directory)
{
    for (const RemoteFile &file : browser.entries()) {
        if (RemotePath::parent(file.path) != directory)
            return false;
    }
    return true;
}

} // namespace

class TestBrowserScripted : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void leavingAnEndlessListingStopsIt_data();
    void leavingAnEndlessListingStopsIt();
    void shutdownStopsAStartingFolderNeverAnswered();

private:
    QTemporaryDir m_settingsDir;
};

void TestBrowserScripted::initTestCase()
{
    QVERIFY(m_settingsDir.isValid());
    // Keep the user's own view options out of reach.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
    QSettings::setPath(QSettings::IniFormat, QSettings::UserScope, m_settingsDir.path());
}

void TestBrowserScripted::leavingAnEndlessListingStopsIt_data()
{
    QTest::addColumn<QString>("action");
    // Whether the server answers the READDIR it holds right after the stop, or only once the
    // client speaks again (never, for a disconnect).
    QTest::addColumn<bool>("answered");

    QTest::newRow("navigate elsewhere") << QStringLiteral("navigate") << true;
    QTest::newRow("navigate elsewhere, server silent") << QStringLiteral("navigate") << false;
    QTest::newRow("go up") << QStringLiteral("up") << true;
    QTest::newRow("refresh again") << QStringLiteral("refresh") << true;
    QTest::newRow("disconnect") << QStringLiteral("disconnect") << true;
    QTest::newRow("disconnect, server silent") << QStringLiteral("disconnect") << false;
}

void TestBrowserScripted::leavingAnEndlessListingStopsIt()
{
    QFETCH(QString, action);
    QFETCH(bool, answered);

    ScriptedFolders folders;
    FakeSftpServer server(scriptedFolders(folders));
    // Should the test fail half way, the server thread must still end for the test to end.
    const auto unblock = qScopeGuard([&] {
        folders.release = true;
        server.closeConnection();
    });
    auto client = std::make_unique<SftpClient>(server.takeTransport());
    // Nothing in the test waits this long: a wait nobody stops would show as a failure.
    client->setReplyTimeout(60s);
    // Far more than is held when the listing is left, so only a stop ends it early.
    client->setListingLimits({50 * folders.perBatch, qint64(1) << 30});
    client->init();
    SftpClient *const sftp = client.get();
    const TransferSite site = scriptedSite();
    auto session = std::make_shared<SFTPSession>(site);
    session->adoptSftpClient(std::move(client));
    RemoteBrowser browser(site, [session](const TransferSite &) { return session; });

    TestTasks::wait(browser.connect(QStringLiteral("pw")));
    QVERIFY(browser.isConnected());
    QCOMPARE(browser.currentPath(), QStringLiteral("/data/sub"));
    QCOMPARE(browser.entries().size(), 3);
    const auto log = LogCapture::install();

    folders.nextIsEndless = true;
    bool endlessDone = false;
    auto endless = flagWhenDone(action == QLatin1String("refresh") ? browser.refresh()
                                                                  : browser.navigate(QStringLiteral("/far")),
                                endlessDone);
    QTRY_VERIFY(folders.held);
    // Everything before the held batch is in memory.
    QVERIFY(sftp->listingBytesHeld() > 0);
    QVERIFY(browser.isLoading());

    QCoro::Task<void> leave;
    if (action == QLatin1String("navigate"))
        leave = browser.navigate(QStringLiteral("/near"));
    else if (action == QLatin1String("up"))
        leave = browser.goUp();
    else if (action == QLatin1String("refresh"))
        leave = browser.refresh();
    else
        leave = browser.disconnect();
    folders.stopped = true;
    if (answered)
        folders.release = true;
    bool leaveDone = false;
    auto leaving = flagWhenDone(std::move(leave), leaveDone);
    // A bound that only a hang exceeds.
    QTRY_VERIFY_WITH_TIMEOUT(leaveDone && endlessDone, 10000);

    // The batch loop asked for nothing more once stopped.
    QCOMPARE(folders.readdirsAfterStop.load(), 0);
    QVERIFY2(folders.endlessBatches <= folders.holdAt + 1, qPrintable(QString::number(folders.endlessBatches)));
    if (action == QLatin1String("disconnect")) {
        // The client went with the connection, and whatever it held with it.
        QTRY_VERIFY(folders.clientGone);
        QCOMPARE(browser.state(), RemoteBrowser::State::disconnected());
        QCOMPARE(browser.currentPath(), QStringLiteral("/"));
        QVERIFY(browser.entries().isEmpty());
    } else {
        // The handle was let go with the next request, and what was read with it.
        QVERIFY(folders.endlessClosed);
        QCOMPARE(sftp->listingBytesHeld(), qint64(0));
        const QString shown = action == QLatin1String("navigate") ? QStringLiteral("/near")
            : action == QLatin1String("up")                        ? QStringLiteral("/data")
                                                                   : QStringLiteral("/data/sub");
        QCOMPARE(browser.currentPath(), shown);
        QCOMPARE(browser.entries().size(), 3);
        QVERIFY(entriesLiveIn(browser, shown));
        QCOMPARE(browser.history(), action == QLatin1String("refresh") ? QStringList()
                                                                     : QStringList {QStringLiteral("/data/sub")});
        QVERIFY(browser.isConnected());
    }
    // A listing the user left is neither an error nor shown.
    QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    QVERIFY(!browser.isLoading());
    QVERIFY2(!log->any(QStringLiteral("failed")), qPrintable(log->lines().join(u'\n')));
}

// A server that never tells the login folder: the browser being retired (quit, Disconnect,
// deleting the site) stops that request at once instead of waiting out the reply time-out.
void TestBrowserScripted::shutdownStopsAStartingFolderNeverAnswered()
{
    std::atomic<bool> asked {false};
    FakeSftpServer server([&asked](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        // Reads on, answering nothing, until the client goes.
        while (s.readPacket(p)) {
            if (p.type == SftpProtocol::Realpath)
                asked = true;
        }
    });
    const auto unblock = qScopeGuard([&server] { server.closeConnection(); });
    auto client = std::make_unique<SftpClient>(server.takeTransport());
    // Nothing in the test waits this long: a wait nobody stops would show as a failure.
    client->setReplyTimeout(60s);
    client->init();
    TransferSite site = scriptedSite();
    site.remotePath.clear();
    auto session = std::make_shared<SFTPSession>(site);
    session->adoptSftpClient(std::move(client));
    RemoteBrowser browser(site, [session](const TransferSite &) { return session; });
    const auto log = LogCapture::install();

    bool connectDone = false;
    auto connecting = flagWhenDone(browser.connect(QStringLiteral("pw")), connectDone);
    QTRY_VERIFY(asked);
    QCOMPARE(browser.state(), RemoteBrowser::State::connecting());
    bool shutDown = false;
    auto closing = flagWhenDone(browser.shutdown(), shutDown);
    // A bound that only a hang exceeds.
    QTRY_VERIFY_WITH_TIMEOUT(shutDown && connectDone, 10000);

    QCOMPARE(browser.state(), RemoteBrowser::State::disconnected());
    QVERIFY(!browser.session());
    QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    QVERIFY(!TestTasks::wait(session->isConnected()));
    QVERIFY2(!log->any(QStringLiteral("failed")), qPrintable(log->lines().join(u'\n')));
}

QTEST_GUILESS_MAIN(TestBrowserScripted)
#include "tst_browser_scripted.moc"
