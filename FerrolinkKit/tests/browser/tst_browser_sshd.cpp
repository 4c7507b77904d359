/*
 * Runs a RemoteBrowser against a live SSH server and checks what it shows, what it logs and what
 * really lands on disk. One fixture and one work folder, made before the first test, serve the
 * whole run, while the log sink is replaced around every test function and data row. The tests
 * drive the browser's coroutines to their end with QCoro::waitFor, so each step sees the finished
 * result of the one before. Tests that need stored secrets put them in the keyring under the id of
 * a freshly made site and take them out again after connecting.
 */
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemotePath.h"
#include "OrvoLog/Log.h"
#include "Platform/Secrets/LibsecretStore.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QCoroTask>
#include <QDir>
#include <QFileInfo>
#include <QSettings>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>

namespace {

// Keeps log messages in memory so that a test can look for an exact line. The mutex lets messages
// be written from another thread while the test reads them.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_mutex);
        m_messages << entry.message;
    }
    QStringList messages() const
    {
        // The list is copied while the lock is held, so the caller can search its copy while
        // logging goes on.
        std::lock_guard lock(m_mutex);
        return m_messages;
    }

private:
    mutable std::mutex m_mutex;
    QStringList m_messages;
};

// Keeps the order of the entries, so a comparison with a list of names also checks the sorting.
QStringList namesOf(const QList<RemoteFile> &entries)
{
    QStringList names;
    for (const RemoteFile &file : entries)
        names << file.name;
    return names;
}

// Returns a copy of the first match, which stays usable after the browser has replaced its
// listing. Callers that dereference the result at once rely on the entry being there.
std::optional<RemoteFile> find(const QList<RemoteFile> &entries, const QString &name)
{
    for (const RemoteFile &file : entries) {
        if (file.name == name)
            return file;
    }
    return std::nullopt;
}

} // namespace

// The browser over a real SFTP session to the sshd fixture, with the real Secret Service of the
// keyring wrapper for stored secrets.
class TestBrowserSshd : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();
    void cleanup();

    void connectAndDisconnect();
    void connectWithStoredSecret_data();
    void connectWithStoredSecret();
    void browseCreateRenameDelete();
    void wrongPasswordFails_data();
    void wrongPasswordFails();

private:
    // Every call makes a new random id, and stored secrets are keyed by that id, so a test must
    // keep one site object for both the keyring and the browser. With an empty remotePath the
    // browser starts in the login folder.
    TransferSite site(const QString &remotePath = {}) const;
    TransferSite keySite() const;
    bool requireKeyring() const;

    TestSupport::SshdFixture m_sshd;
    // Used both as a remote path and as a local one: the server runs on the same file system, so
    // tests can check its effects with QFileInfo and QDir.
    QString m_work;
    QTemporaryDir m_settingsDir;
    std::shared_ptr<CapturingSink> m_log;
};

void TestBrowserSshd::initTestCase()
{
    m_sshd = TestSupport::SshdFixture::load();
    m_work = m_sshd.makeRemoteDir(QStringLiteral("browser"));
    QVERIFY(m_settingsDir.isValid());
    // QSettings objects created from here on use the temporary folder, so toggling hidden files in
    // a test leaves the user's own settings alone. Objects that already exist would keep their old
    // path.
    QSettings::setPath(QSettings::NativeFormat, QSettings::UserScope, m_settingsDir.path());
}

void TestBrowserSshd::init()
{
    // Qt Test calls this before each data row too, so a message found by a test cannot come from
    // an earlier connection.
    m_log = std::make_shared<CapturingSink>();
    Log::shared().setSinks({m_log});
}

void TestBrowserSshd::cleanup()
{
    Log::shared().setSinks({});
}

TransferSite TestBrowserSshd::site(const QString &remotePath) const
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("fixture"), TransferProtocolKind::Sftp,
                        m_sshd.host, m_sshd.port, m_sshd.user, TransferSite::AuthMethod::Password,
                        QString(), remotePath, 15);
}

TransferSite TestBrowserSshd::keySite() const
{
    return TransferSite(QUuid::createUuid(), QStringLiteral("fixture key"), TransferProtocolKind::Sftp,
                        m_sshd.host, m_sshd.port, m_sshd.user, TransferSite::AuthMethod::PrivateKey,
                        m_sshd.keyEd25519Encrypted, QString(), 15);
}

// False when the test must end: no keyring (a failure under CI, else a skip).
bool TestBrowserSshd::requireKeyring() const
{
    if (Platform::LibsecretStore::sessionBusConfigured())
        return true;
    TestSupport::prerequisiteMissing(QStringLiteral("no D-Bus session bus: run under scripts/with-keyring.sh"),
                                     __FILE__, __LINE__);
    // A skip or failure recorded inside a helper does not leave the calling test function, so
    // callers have to return on false themselves.
    return false;
}

void TestBrowserSshd::connectAndDisconnect()
{
    // An absolute start path is listed as it is.
    RemoteBrowser browser(site(m_work));
    QSignalSpy states(&browser, &RemoteBrowser::stateChanged);
    QCoro::waitFor(browser.connect(m_sshd.password));
    QVERIFY2(browser.isConnected(), qPrintable(browser.state().message()));
    // One change to connecting and one to connected.
    QCOMPARE(states.count(), 2);
    QVERIFY(browser.session());
    QVERIFY(m_log->messages().contains(QStringLiteral("Connected to %1; starting directory resolved to %2")
                                           .arg(m_sshd.host, RemotePath::normalise(m_work))));
    QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    QCOMPARE(browser.currentPath(), RemotePath::normalise(m_work));
    // Held past the disconnect, so that the session itself can be asked whether it closed, and not
    // just whether the browser let go of it.
    const auto session = browser.session();

    QCoro::waitFor(browser.disconnect());
    QCOMPARE(browser.state(), RemoteBrowser::State::disconnected());
    QVERIFY(!browser.session());
    QVERIFY(!QCoro::waitFor(session->isConnected()));
}

void TestBrowserSshd::connectWithStoredSecret_data()
{
    QTest::addColumn<bool>("privateKey");
    QTest::newRow("password site, stored password") << false;
    QTest::newRow("key site, stored key passphrase") << true;
}

void TestBrowserSshd::connectWithStoredSecret()
{
    QFETCH(bool, privateKey);
    if (!requireKeyring())
        return;
    const TransferSite s = privateKey ? keySite() : site();
    // The other purpose holds a wrong secret: only the one for the site's method may be used.
    const auto used = privateKey ? CredentialStore::Purpose::KeyPassphrase : CredentialStore::Purpose::Password;
    const auto other = privateKey ? CredentialStore::Purpose::Password : CredentialStore::Purpose::KeyPassphrase;
    QVERIFY(CredentialStore::setSecret(privateKey ? m_sshd.keyPassphrase : m_sshd.password, s.id, used));
    QVERIFY(CredentialStore::setSecret(QStringLiteral("wrong"), s.id, other));

    RemoteBrowser browser(s);
    // No argument means nothing was typed, which sends the browser to the keyring. Passing a
    // string, even an empty one, would not.
    QCoro::waitFor(browser.connect());

    QVERIFY2(browser.isConnected(), qPrintable(browser.state().message()));
    QCOMPARE(browser.currentPath(), RemotePath::normalise(m_sshd.home));
    QVERIFY(namesOf(browser.entries()).contains(QStringLiteral("hello.txt")));
    QVERIFY(!browser.lastError());
    QCoro::waitFor(browser.disconnect());
    CredentialStore::setSecret(std::nullopt, s.id, used);
    CredentialStore::setSecret(std::nullopt, s.id, other);
}

void TestBrowserSshd::browseCreateRenameDelete()
{
    RemoteBrowser browser(site());
    const QString home = RemotePath::normalise(m_sshd.home);
    const QString work = RemotePath::normalise(m_work);
    const QString workName = RemotePath::lastComponent(work);

    // Connect: the home folder is listed.
    QCoro::waitFor(browser.connect(m_sshd.password));
    QVERIFY2(browser.isConnected(), qPrintable(browser.lastError().value_or(QString())));
    QCOMPARE(browser.currentPath(), home);
    QVERIFY(namesOf(browser.entries()).contains(QStringLiteral("hello.txt")));
    QVERIFY(!browser.lastError());
    QVERIFY(m_log->messages().contains(
        QStringLiteral("Connected to %1; starting directory resolved to %2").arg(m_sshd.host, home)));

    // Open the work folder.
    const auto workEntry = find(browser.entries(), workName);
    // Must come before the entry is dereferenced below.
    QVERIFY(workEntry);
    QCOMPARE(workEntry->kind, RemoteFile::Kind::Directory);
    QCoro::waitFor(browser.open(*workEntry));
    QCOMPARE(browser.currentPath(), work);
    QVERIFY(browser.entries().isEmpty());
    QCOMPARE(browser.history(), QStringList {home});

    // Create folders, a hidden one among them.
    for (const QString &name : {QStringLiteral("a10"), QStringLiteral("a2"), QStringLiteral(".hidden")}) {
        QCoro::waitFor(browser.makeDirectory(name));
        QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    }
    QVERIFY(QFileInfo(m_work + QStringLiteral("/a10")).isDir());
    // Digits are compared as numbers, so a2 precedes a10 although a10 was created first and would
    // come first in plain text order.
    QCOMPARE(namesOf(browser.visibleEntries()), (QStringList {"a2", "a10"}));
    browser.setShowHidden(true);
    QCOMPARE(namesOf(browser.visibleEntries()), (QStringList {".hidden", "a2", "a10"}));
    browser.setShowHidden(false);

    // A second folder of the same name is refused by the server; the listing stays.
    const auto before = browser.entries();
    // The copy taken above shows that a refused request leaves the listing as it was, order
    // included.
    QCoro::waitFor(browser.makeDirectory(QStringLiteral("a2")));
    QVERIFY(browser.lastError());
    QCOMPARE(browser.entries(), before);

    // Into a folder, up, and back.
    QCoro::waitFor(browser.open(*find(browser.entries(), QStringLiteral("a2"))));
    QCOMPARE(browser.currentPath(), work + QStringLiteral("/a2"));
    QCoro::waitFor(browser.goUp());
    QCOMPARE(browser.currentPath(), work);
    QCoro::waitFor(browser.goBack());
    QCOMPARE(browser.currentPath(), work + QStringLiteral("/a2"));
    QCoro::waitFor(browser.goBack());
    QCOMPARE(browser.currentPath(), work);
    // Going up adds to the history just as opening does, while going back removes from it: home,
    // work after opening a2; home, work, a2 after going up; then two steps back leave home alone.
    QCOMPARE(browser.history(), QStringList {home});

    // Rename and delete.
    QCoro::waitFor(browser.rename(*find(browser.entries(), QStringLiteral("a10")), QStringLiteral("renamed")));
    // Also shows that the error from the refused folder above has been cleared by now.
    QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    QVERIFY(find(browser.entries(), QStringLiteral("renamed")));
    QVERIFY(!find(browser.entries(), QStringLiteral("a10")));
    // Each entry is looked up afresh because the listing changes with every deletion. The hidden
    // folder is found although hidden files are switched off, since entries() holds them and
    // visibleEntries() leaves them out.
    for (const QString &name : {QStringLiteral("renamed"), QStringLiteral("a2"), QStringLiteral(".hidden")}) {
        QCoro::waitFor(browser.deleteEntry(*find(browser.entries(), name)));
        QVERIFY2(!browser.lastError(), qPrintable(browser.lastError().value_or(QString())));
    }
    QVERIFY(browser.entries().isEmpty());
    // QDir passes over hidden entries unless asked, so without the Hidden filter a leftover
    // .hidden would go unnoticed.
    QVERIFY(QDir(m_work).isEmpty(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot));

    // Disconnect.
    QCoro::waitFor(browser.disconnect());
    QCOMPARE(browser.state(), RemoteBrowser::State::disconnected());
    QCOMPARE(browser.currentPath(), QStringLiteral("/"));
    QVERIFY(browser.entries().isEmpty());
    QVERIFY(!browser.session());
    // Refreshing without a session must end quietly, with no error set.
    QCoro::waitFor(browser.refresh());
    QVERIFY(!browser.lastError());
}

void TestBrowserSshd::wrongPasswordFails_data()
{
    QTest::addColumn<QString>("typed");
    QTest::addColumn<QString>("detail"); // empty: whatever the server's refusal says
    QTest::newRow("wrong password") << "not the password" << "";
    // Typed, even empty, wins over the right password in the keyring.
    QTest::newRow("empty password, right one stored") << "" << "no password supplied";
}

void TestBrowserSshd::wrongPasswordFails()
{
    QFETCH(QString, typed);
    QFETCH(QString, detail);
    const TransferSite s = site();
    // The empty row stores the right password first, so a browser that fell back to the keyring
    // would connect and fail the test.
    const bool storeRight = typed.isEmpty();
    if (storeRight) {
        if (!requireKeyring())
            return;
        QVERIFY(CredentialStore::setSecret(m_sshd.password, s.id, CredentialStore::Purpose::Password));
    }

    RemoteBrowser browser(s);
    QCoro::waitFor(browser.connect(typed));
    // Removed before the checks, because a failing check returns from the function and would leave
    // the secret behind.
    if (storeRight)
        CredentialStore::setSecret(std::nullopt, s.id, CredentialStore::Purpose::Password);

    QCOMPARE(browser.state().kind(), RemoteBrowser::State::Kind::Failed);
    const QString text = browser.state().message();
    const QString prefix = QStringLiteral("Authentication failed \u2014 ");
    // Some reason must follow the dash. For the empty row the whole text is "Authentication failed
    // — no password supplied"; the other row leaves the wording to the server.
    QVERIFY2(text.startsWith(prefix) && text.size() > prefix.size(), qPrintable(text));
    if (!detail.isEmpty())
        QCOMPARE(text, prefix + detail);
    // The same text has to reach the state, the last error and the log line.
    QCOMPARE(browser.lastError(), std::optional<QString>(text));
    QVERIFY(!browser.session());
    QCOMPARE(browser.currentPath(), QStringLiteral("/"));
    QVERIFY(browser.entries().isEmpty());
    QVERIFY(m_log->messages().contains(QStringLiteral("Connect to %1 failed: %2").arg(m_sshd.host, text)));
}

// Supplies the QCoreApplication whose event loop the waits need, without requiring a display.
QTEST_GUILESS_MAIN(TestBrowserSshd)
#include "tst_browser_sshd.moc"
