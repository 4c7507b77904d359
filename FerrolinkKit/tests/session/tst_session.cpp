/*
 * Runs sessions against a fake with a file tree of its own, to test how a starting directory is
 * worked out and how a connection test chains its steps. The same tests also pin down how the FTP
 * session refuses requests and how the fake and its factory behave. A test first sets up the tree,
 * gates or injected failures, then drives the coroutine to its end with TestTasks::wait or
 * transferFailure. After that it reads the fake's record of calls to see which operations ran and
 * with what arguments. The tests share no state.
 */
#include "FerrolinkKit/FTPSession.h"
#include "FerrolinkKit/tests/support/FakeSessionFactory.h"
#include "FerrolinkKit/tests/support/FakeTransferSession.h"
#include "FerrolinkKit/tests/support/TestTasks.h"

#include <QCoroTask>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

#include <atomic>
#include <mutex>
#include <thread>

using Op = FakeTransferSession::Operation;

namespace {

// Fills in host and username, the two fields named in the refusal that fakeFactory() checks, and
// leaves port and protocol at their defaults. Tests that need an FTP or invalid site change their
// own copy.
TransferSite validSite(const QString &remotePath = QString())
{
    TransferSite site;
    site.host = QStringLiteral("127.0.0.1");
    site.username = QStringLiteral("tester");
    site.remotePath = remotePath;
    return site;
}

using TestTasks::transferFailure;

// Sets the connected state directly instead of calling connect(), so a test can go straight to the
// operation it is about. On a fake that isn't connected, list() and startingDirectory() fail with
// NotConnected.
std::shared_ptr<FakeTransferSession> connectedFake(const TransferSite &site = validSite())
{
    auto fake = FakeTransferSession::create(site);
    fake->setConnected(true);
    return fake;
}

// Keeps just the kinds, in the order recorded, so one comparison shows both what ran and that
// nothing else did. Paths and secrets are left out; read them through calls(op).
QList<Op> operations(const FakeTransferSession &fake)
{
    QList<Op> result;
    for (const auto &call : fake.calls())
        result << call.operation;
    return result;
}

} // namespace

// Qt Test runs the private slots as tests and feeds the rows of a slot ending in _data to the slot
// of the same name. There are no members, so a test can also be run alone.
class TestSession : public QObject {
    Q_OBJECT
private slots:
    void startingDirectory_data();
    void startingDirectory();
    void startingDirectoryFailsWithTheDefaultDirectory();
    void testConnectionRunsConnectStartListInOrder();

    void ftpPlaceholderRefusesEverything();

    void fakeKeepsOverlappingOperationsInTheOrderTheTestChooses();
    void fakeTransferCancelledAtItsGateLeavesNoFile();
    void fakeReportsProgressFromAnotherThread();
    void fakeSurvivesItsHolderLettingGo();
    void fakeAnswersLikeAServer();
    void fakeFactory();
};

void TestSession::startingDirectory_data()
{
    QTest::addColumn<QString>("remotePath");
    // What the fake reports as its default directory.
    QTest::addColumn<QString>("home");
    QTest::addColumn<QString>("expected");
    QTest::addColumn<bool>("asksServer");

    // Blanks around the path are trimmed first, which leaves /srv//www/. That is absolute, so
    // doubled slashes collapse, the last one goes, and home plays no part.
    QTest::newRow("absolute, doubled and trailing slashes")
        << " /srv//www/ " << "/home/u" << "/srv/www" << false;
    // The no-break space is trimmed like an ordinary blank.
    QTest::newRow("absolute with tab and unicode space") << "\t/a\u00A0" << "/home/u" << "/a" << false;
    QTest::newRow("relative keeps its trailing slash") << "sites/" << "/home/u" << "/home/u/sites/" << true;
    // Home already ends in a slash, so none is added: the result is /sites and not //sites.
    QTest::newRow("relative under root") << "sites" << "/" << "/sites" << true;
    QTest::newRow("relative is not normalised") << "a//b" << "/home/u/" << "/home/u/a//b" << true;
    // Home comes back untouched here, its trailing slash included.
    QTest::newRow("empty: home as reported") << "" << "/home/u/" << "/home/u/" << true;
    QTest::newRow("blank: home as reported") << " \t " << "/home/u" << "/home/u" << true;
    // A line break isn't among the blanks that are trimmed, so the path counts as neither empty
    // nor absolute and is joined to home as it stands.
    QTest::newRow("line break is a relative path") << "\n" << "/home/u" << "/home/u/\n" << true;
}

void TestSession::startingDirectory()
{
    QFETCH(QString, remotePath);
    QFETCH(QString, home);
    QFETCH(QString, expected);
    QFETCH(bool, asksServer);

    auto fake = connectedFake(validSite(remotePath));
    fake->setDefaultDirectory(home);
    if (!asksServer) // an absolute path starts there even when the server would refuse
        fake->failAlways(Op::DefaultDirectory, TransferError::notConnected());
    QCOMPARE(TestTasks::wait(fake->startingDirectory()), expected);
    // A relative or blank path costs exactly one question to the server, an absolute one none.
    QCOMPARE(fake->count(Op::DefaultDirectory), asksServer ? 1 : 0);
    // The directory is only worked out, not looked at, so a path that doesn't exist is still
    // returned.
    QCOMPARE(fake->count(Op::List), 0);
}

void TestSession::startingDirectoryFailsWithTheDefaultDirectory()
{
    // Both an empty and a relative path need the default directory, so its failure has to reach
    // the caller in both cases. A new fake per path keeps the injected failures apart.
    for (const QString &path : {QString(), QStringLiteral("relative")}) {
        auto fake = connectedFake(validSite(path));
        fake->failNext(Op::DefaultDirectory, TransferError::remote("SSH_FX_FAILURE", ".", "no"));
        const auto error = transferFailure(fake->startingDirectory());
        // The failure comes back as an optional. QVERIFY leaves the test when it is empty, so the
        // next line doesn't dereference nothing.
        QVERIFY(error);
        QCOMPARE(error->kind(), TransferError::Kind::Remote);
    }
    // Not connected: the session's own notConnected comes through.
    auto fake = FakeTransferSession::create(validSite());
    const auto error = transferFailure(fake->startingDirectory());
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::NotConnected);
}

void TestSession::testConnectionRunsConnectStartListInOrder()
{
    // Created unconnected, because testConnection() does the connecting itself.
    auto fake = FakeTransferSession::create(validSite(QStringLiteral("www")));
    fake->tree()->addFile(QStringLiteral("/home/u/www/index.html"), "<html/>");
    fake->tree()->addDirectory(QStringLiteral("/home/u/www/img"));
    fake->setDefaultDirectory(QStringLiteral("/home/u"));

    const QList<RemoteFile> listing = TestTasks::wait(fake->testConnection(QStringLiteral("pw")));
    QCOMPARE(listing.size(), 2);
    QCOMPARE(listing.at(0).path, QStringLiteral("/home/u/www/img"));
    QCOMPARE(listing.at(1).name, QStringLiteral("index.html"));
    QCOMPARE(operations(*fake), (QList<Op> {Op::Connect, Op::DefaultDirectory, Op::List}));
    QCOMPARE(fake->calls(Op::Connect).first().secret, QStringLiteral("pw"));
    // The relative www was joined to the default directory /home/u before the listing was asked
    // for.
    QCOMPARE(fake->calls(Op::List).first().path, QStringLiteral("/home/u/www"));

    // The first failure ends it.
    auto refused = FakeTransferSession::create(validSite());
    refused->failNext(Op::Connect, TransferError::authenticationFailed("denied"));
    const auto error = transferFailure(refused->testConnection(std::nullopt));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::AuthenticationFailed);
    // Neither the default directory nor a listing is asked for after a refused connect.
    QCOMPARE(operations(*refused), QList<Op> {Op::Connect});
    // No secret stays no secret: nullopt isn't turned into an empty string on the way.
    QCOMPARE(refused->calls(Op::Connect).first().secret, std::nullopt);

    // An absolute path skips the default directory, and nothing was added to the tree at /gone, so
    // the failure comes from the listing.
    auto missing = FakeTransferSession::create(validSite(QStringLiteral("/gone")));
    const auto listError = transferFailure(missing->testConnection(QString()));
    QVERIFY(listError);
    QCOMPARE(listError->description(), QStringLiteral("SSH_FX_NO_SUCH_FILE \u2014 /gone (No such file)"));
}

void TestSession::ftpPlaceholderRefusesEverything()
{
    TransferSite ftpSite = validSite();
    ftpSite.transferProtocol = TransferProtocolKind::Ftp;
    ftpSite.port = 21;
    // The placeholder answers FTP whatever the site says.
    for (const TransferSite &site : {ftpSite, validSite()}) {
        auto session = std::make_shared<FTPSession>(site);
        QCOMPARE(session->site(), site);
        QCOMPARE(TestTasks::wait(session->isConnected()), false);
        TestTasks::wait(session->disconnect());

        // Atomic because a progress handler may be called on another thread.
        std::atomic<int> reports = 0;
        const TransferSession::ProgressHandler count = [&](TransferProgress) { ++reports; };
        // The file doesn't exist, yet the upload below must fail with ProtocolNotImplemented. The
        // refusal therefore has to come before any look at the local file.
        const QUrl local = QUrl::fromLocalFile(QStringLiteral("/nonexistent/ferro-ftp"));
        // The calls are awaited one after another in the order written. The last two are built
        // from other operations, so they show that the refusal passes through them unchanged.
        const QList<std::optional<TransferError>> errors {
            transferFailure(session->connect(QStringLiteral("pw"))),
            transferFailure(session->connect(std::nullopt)),
            transferFailure(session->defaultDirectory()),
            transferFailure(session->list(QStringLiteral("/"), {})),
            transferFailure(session->download(QStringLiteral("/a"), local, count, {})),
            transferFailure(session->upload(local, QStringLiteral("/a"), ExistingTarget::Keep, count, {})),
            transferFailure(session->makeDirectory(QStringLiteral("/d"))),
            transferFailure(session->remove(QStringLiteral("/d"), true)),
            transferFailure(session->rename(QStringLiteral("/a"), QStringLiteral("/b"))),
            transferFailure(session->startingDirectory()),
            transferFailure(session->testConnection(QStringLiteral("pw"))),
        };
        for (const auto &error : errors) {
            QVERIFY(error);
            QCOMPARE(error->kind(), TransferError::Kind::ProtocolNotImplemented);
            QCOMPARE(error->protocolKind(), TransferProtocolKind::Ftp);
            QCOMPARE(error->description(),
                     QStringLiteral("FTP isn't supported yet \u2014 this build speaks SFTP only."));
            QCOMPARE(error->recoverySuggestion(), QStringLiteral("Use SFTP on port 22 for now."));
        }
        // A refused transfer reports no progress, and the refused download leaves nothing on disk.
        QCOMPARE(reports.load(), 0);
        QVERIFY(!QFile::exists(local.toLocalFile()));
    }
}

void TestSession::fakeKeepsOverlappingOperationsInTheOrderTheTestChooses()
{
    auto fake = connectedFake();
    fake->tree()->addDirectory(QStringLiteral("/one"));
    fake->tree()->addDirectory(QStringLiteral("/two"));
    // Gates are handed out in the order they are asked for: the next list() stops at first, the
    // one after it at second.
    auto first = fake->holdNext(Op::List);
    auto second = fake->holdNext(Op::List);

    QStringList finished;
    // The coroutine reaches its captures through the lambda object, so run must outlive both
    // tasks. The path is taken by value because the temporary passed in is gone by the time the
    // coroutine resumes.
    auto run = [&](QString path) -> QCoro::Task<void> {
        co_await fake->list(path, {});
        finished << path;
    };
    // A QCoro task starts running when it is called, so both listings are already waiting at their
    // gates when the next lines check them.
    auto a = run(QStringLiteral("/one"));
    auto b = run(QStringLiteral("/two"));
    QVERIFY(first->isReached());
    QVERIFY(second->isReached());
    QCOMPARE(fake->running(), 2);

    // Opened in the reverse of the call order: /two has to finish while /one is still held.
    second->open();
    TestTasks::wait(std::move(b));
    QCOMPARE(finished, QStringList {"/two"});
    first->fail(TransferError::remote("SSH_FX_CONNECTION_LOST", "/one", ""));
    const auto error = transferFailure(std::move(a));
    QVERIFY(error);
    QCOMPARE(error->code(), QStringLiteral("SSH_FX_CONNECTION_LOST"));
    // The failure leaves run() at its co_await, so /one isn't appended.
    QCOMPARE(finished, QStringList {"/two"});
    QCOMPARE(fake->running(), 0);
}

void TestSession::fakeTransferCancelledAtItsGateLeavesNoFile()
{
    QTemporaryDir dir;
    auto fake = connectedFake();
    fake->tree()->addFile(QStringLiteral("/f.bin"), QByteArray(100000, 'x'));
    auto gate = fake->holdNext(Op::Download);
    const QUrl target = QUrl::fromLocalFile(dir.filePath(QStringLiteral("f.bin")));

    std::stop_source stop;
    auto task = fake->download(QStringLiteral("/f.bin"), target, {}, stop.get_token());
    // The stop must arrive while the download is held at its gate; an earlier one would test the
    // second case below instead.
    QVERIFY(gate->waitUntilReached());
    // The stop request may come from any thread.
    std::thread([&] { stop.request_stop(); }).join();
    // The gate is not opened, so only the stop request can end this wait.
    const auto error = transferFailure(std::move(task));
    QVERIFY(error);
    QCOMPARE(error->kind(), TransferError::Kind::Cancelled);
    QVERIFY(!QFile::exists(target.toLocalFile()));

    // A stop requested before the call ends it at once, too.
    const auto early = transferFailure(fake->upload(target, QStringLiteral("/u"), ExistingTarget::Keep, {}, stop.get_token()));
    // The local file doesn't exist, but the result is Cancelled and not LocalFileNotFound: the
    // stop is looked at before the file.
    QVERIFY(early);
    QCOMPARE(early->kind(), TransferError::Kind::Cancelled);
}

void TestSession::fakeReportsProgressFromAnotherThread()
{
    QTemporaryDir dir;
    auto fake = connectedFake();
    fake->tree()->addFile(QStringLiteral("/d/big.bin"), QByteArray(70000, 'b'));
    // 70000 bytes in chunks of 32000 give reports at 32000, 64000 and 70000.
    fake->setProgressChunkSize(32000);

    std::mutex mutex;
    QList<TransferProgress> seen;
    // Goes false with the first report made on the main thread and stays false.
    bool offMainThread = true;
    const auto mainThread = std::this_thread::get_id();
    const TransferSession::ProgressHandler handler = [&](TransferProgress progress) {
        std::lock_guard lock(mutex);
        seen << progress;
        offMainThread = offMainThread && std::this_thread::get_id() != mainThread;
    };

    auto gate = fake->holdNext(Op::Download);
    const QUrl target = QUrl::fromLocalFile(dir.filePath(QStringLiteral("big.bin")));
    // The doubled slash still finds /d/big.bin, and the reports carry just the last part of the
    // path as the name.
    auto task = fake->download(QStringLiteral("/d//big.bin"), target, handler, {});
    // Sent while the download is held, so it must come before the reports of the transfer itself.
    QVERIFY(gate->sendProgress(TransferProgress {QStringLiteral("by hand"), 1, 2}));
    gate->open();
    TestTasks::wait(std::move(task));

    // From here the results are read without the lock, which relies on the finished task sending
    // no more reports.
    QVERIFY(offMainThread);
    QCOMPARE(seen, (QList<TransferProgress> {{"by hand", 1, 2},
                                              {"big.bin", 32000, 70000},
                                              {"big.bin", 64000, 70000},
                                              {"big.bin", 70000, 70000}}));
    QFile file(target.toLocalFile());
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray(70000, 'b'));

    // Uploading it back lands in the tree, with its own reports.
    seen.clear();
    // Reports now come on the calling thread, which would turn offMainThread false. It has been
    // checked already and isn't looked at again.
    fake->setProgressThread(FakeTransferSession::ProgressThread::Caller);
    TestTasks::wait(fake->upload(target, QStringLiteral("/d/copy.bin"), ExistingTarget::Keep, handler, {}));
    QCOMPARE(fake->tree()->contents(QStringLiteral("/d/copy.bin")), QByteArray(70000, 'b'));
    QCOMPARE(seen.size(), 3);
    QCOMPARE(seen.last(), (TransferProgress {"copy.bin", 70000, 70000}));
}

void TestSession::fakeSurvivesItsHolderLettingGo()
{
    auto fake = connectedFake();
    auto gate = fake->holdNext(Op::Connect);
    std::weak_ptr<FakeTransferSession> watch = fake;
    std::shared_ptr<TransferSession> holder = fake;
    fake.reset();
    auto task = holder->connect(QStringLiteral("pw"));
    // The test now holds no strong reference, so the session lives only through the connect that
    // is still running.
    holder.reset(); // dropped without a disconnect while the connect waits
    QVERIFY(!watch.expired());
    gate->open();
    TestTasks::wait(std::move(task));
    // With the task finished, its reference is gone too; a session still alive here would mean
    // that something had kept it.
    QVERIFY(watch.expired());
}

void TestSession::fakeAnswersLikeAServer()
{
    QTemporaryDir dir;
    auto fake = FakeTransferSession::create(validSite());
    const auto notConnected = transferFailure(fake->list(QStringLiteral("/"), {}));
    QVERIFY(notConnected);
    QCOMPARE(notConnected->kind(), TransferError::Kind::NotConnected);

    TestTasks::wait(fake->connect(QStringLiteral("pw")));
    QVERIFY(TestTasks::wait(fake->isConnected()));
    // The relative path with its trailing slash ends up as /new in the tree.
    TestTasks::wait(fake->makeDirectory(QStringLiteral("new/")));
    QVERIFY(fake->tree()->isDirectory(QStringLiteral("/new")));
    const auto exists = transferFailure(fake->makeDirectory(QStringLiteral("new/")));
    QVERIFY(exists);
    QCOMPARE(exists->path(), QStringLiteral("new/")); // the caller's path, like the real session

    fake->tree()->addFile(QStringLiteral("/new/a.txt"), "a");
    fake->tree()->addSymlink(QStringLiteral("/link"), QStringLiteral("/new"));
    // Entries carry the path they were reached by, so the file shows up under /link and not under
    // its real folder /new.
    const QList<RemoteFile> viaLink = TestTasks::wait(fake->list(QStringLiteral("link"), {}));
    QCOMPARE(viaLink.size(), 1);
    QCOMPARE(viaLink.first().path, QStringLiteral("/link/a.txt"));

    // Here the error names /new without the slash that was passed in, unlike makeDirectory()
    // above.
    const auto notEmpty = transferFailure(fake->remove(QStringLiteral("/new/"), true));
    QVERIFY(notEmpty);
    QCOMPARE(notEmpty->description(), QStringLiteral("SSH_FX_FAILURE \u2014 /new (Directory not empty)"));
    // Moving the only file out empties /new, so the same removal now succeeds.
    TestTasks::wait(fake->rename(QStringLiteral("/new/a.txt"), QStringLiteral("/b.txt")));
    QCOMPARE(fake->tree()->contents(QStringLiteral("/b.txt")), QByteArray("a"));
    TestTasks::wait(fake->remove(QStringLiteral("/new"), true));
    QVERIFY(!fake->tree()->exists(QStringLiteral("/new")));

    const QUrl missing = QUrl::fromLocalFile(dir.filePath(QStringLiteral("missing.txt")));
    const auto noLocal = transferFailure(fake->upload(missing, QStringLiteral("/m.txt"), ExistingTarget::Keep, {}, {}));
    QVERIFY(noLocal);
    QCOMPARE(noLocal->kind(), TransferError::Kind::LocalFileNotFound);
    const auto noRemote = transferFailure(fake->download(QStringLiteral("/nope"), missing, {}, {}));
    QVERIFY(noRemote);
    QCOMPARE(noRemote->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));

    // Injected failures: once, then always; disconnect never fails.
    fake->failNext(Op::Rename, TransferError::underlying("boom"));
    // The injected failure changes nothing in the tree, so /b.txt is still there for the same
    // rename on the next line.
    QVERIFY(transferFailure(fake->rename(QStringLiteral("/b.txt"), QStringLiteral("/c.txt"))));
    TestTasks::wait(fake->rename(QStringLiteral("/b.txt"), QStringLiteral("/c.txt")));
    fake->failAlways(Op::Disconnect, TransferError::underlying("ignored"));
    TestTasks::wait(fake->disconnect());
    QVERIFY(!fake->connected());
}

void TestSession::fakeFactory()
{
    FakeSessionFactory factory;
    factory.tree()->addFile(QStringLiteral("/shared.txt"), "s");
    // Applies to the next fake that gets made. The invalid site and the FTP site below produce
    // none, so it waits for browserSession.
    factory.configureNext([](FakeTransferSession &session) {
        session.failNext(Op::Connect, TransferError::authenticationFailed("x"));
    });
    TransferSessionMaker make = factory.maker();

    TransferSite invalid = validSite();
    // Host and username are set; a port above 65535 is enough to make the site invalid.
    invalid.port = 70000;
    try {
        make(invalid);
        QFAIL("an invalid site got a session");
    } catch (const TransferError &error) {
        QCOMPARE(error.description(),
                 QStringLiteral("This site isn't configured yet: host and username are required."));
    }

    TransferSite ftp = validSite();
    ftp.transferProtocol = TransferProtocolKind::Ftp;
    // An FTP site gets the real FTPSession and not a fake, so it doesn't appear in sessions().
    QVERIFY(std::dynamic_pointer_cast<FTPSession>(make(ftp)));

    auto browserSession = make(validSite());
    auto queueSession = make(validSite());
    QCOMPARE(factory.sessions().size(), 2);
    // Requests are counted and not results: the invalid site, the FTP site and the two fakes make
    // four.
    QCOMPARE(factory.makeCount(), 4);
    QVERIFY(transferFailure(browserSession->connect(QStringLiteral("pw")))); // configured to refuse
    TestTasks::wait(queueSession->connect(QStringLiteral("pw")));
    QCOMPARE(factory.lastSession()->tree()->contents(QStringLiteral("/shared.txt")), QByteArray("s"));
    // Both fakes work on the factory's one tree, so a file put there is visible through either
    // session.
    QCOMPARE(factory.sessions().first()->tree(), factory.lastSession()->tree());

    // Here the maker itself throws, whereas configureNext() gives out a session that fails later.
    factory.failNextMake(TransferError::invalidSite("later"));
    QVERIFY_THROWS_EXCEPTION(TransferError, make(validSite()));
}

QTEST_GUILESS_MAIN(TestSession)
#include "tst_session.moc"
