// The directory operations of the SFTP session: against the real sshd, and against a scripted
// server for the replies a real one never gives.

#include "../sftpclient/SftpTestPeers.h"
#include "../sftpconnect/LogCapture.h"
#include "../support/TestTasks.h"

#include "FerrolinkKit/Backends/Sftp/SftpClient.h"
#include "FerrolinkKit/Backends/Sftp/SftpDirectoryOperations.h"
#include "FerrolinkKit/Backends/Sftp/SftpProtocol.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "TestSupport/SshdFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QTest>
#include <QTimeZone>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using TestSupport::SshdFixture;
using Kind = TransferError::Kind;

namespace {

// Logs in with the fixture's unencrypted Ed25519 key, which is why connect gets no secret. The
// connect task is waited for here, so callers can use the session at once.
std::shared_ptr<TransferSession> connectedSession(const SshdFixture &fx)
{
    TransferSite s;
    s.host = fx.host;
    s.port = fx.port;
    s.username = fx.user;
    s.authMethod = TransferSite::AuthMethod::PrivateKey;
    s.privateKeyPath = fx.keyEd25519;
    s.connectionTimeout = 15;
    auto session = TransferSessionFactory::makeSession(s);
    TestTasks::wait(session->connect(std::nullopt));
    return session;
}

// Returns void because QVERIFY and QCOMPARE leave the enclosing function with a bare return when
// they fail. The file is closed as f goes out of scope, so its bytes are on disk for the server
// before the helper returns.
void writeFile(const QString &path, const QByteArray &bytes)
{
    QFile f(path);
    QVERIFY(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(f.write(bytes), bytes.size());
}

// Files made by the test belong to the user running the test, while the server acts as the
// fixture's user. lchown changes a symbolic link itself instead of its target, so it can be used
// on the link in the listing test too. Giving a file to another user needs a privileged process.
void chownToUser(const QString &path, const SshdFixture &fx)
{
    QCOMPARE(::lchown(QFile::encodeName(path).constData(), uid_t(fx.uid), gid_t(fx.gid)), 0);
}

// Attributes for a scripted NAME entry.
SftpAttributes attrs(std::optional<uint32_t> mode, std::optional<uint64_t> size = std::nullopt,
                     std::optional<uint32_t> mtime = std::nullopt)
{
    // An argument left out stays an empty optional, so that attribute is absent from the packet,
    // which is not the same as being sent as zero.
    SftpAttributes a;
    a.permissions = mode;
    a.size = size;
    // SFTP version 3 has one flag for both times, so access and modification time are set together
    // or not at all.
    if (mtime) {
        a.accessTime = *mtime;
        a.modificationTime = *mtime;
    }
    return a;
}

// Builds a NAME packet: request id, entry count, then for each entry the file name, a long name
// and the attributes. The long name is just "-", so a listing can take nothing useful from it and
// has to rely on the attributes.
QByteArray nameReply(uint32_t id, const QList<QPair<QByteArray, SftpAttributes>> &entries)
{
    SftpPacketWriter w(SftpProtocol::Name);
    // The id must be that of the request being answered, as the client pairs replies with requests
    // by it. The count must match the number of entries written below, or the packet can't be
    // parsed.
    w.u32(id).u32(uint32_t(entries.size()));
    for (const auto &e : entries)
        w.string(e.first).string(QByteArray("-")).attributes(e.second);
    return w.finish();
}

// The handle is opaque to the client, which only hands it back in its READDIR and CLOSE requests;
// a single letter will do.
QByteArray handleReply(uint32_t id, const QByteArray &handle)
{
    SftpPacketWriter w(SftpProtocol::Handle);
    w.u32(id).string(handle);
    return w.finish();
}

} // namespace

// Qt Test runs the private slots in the order they are declared, after initTestCase, and a slot
// ending in _data supplies the rows for the slot of the same name without it. The tests against
// the scripted server don't touch the fixture.
class TestSftpDirs : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();

    // against the real sshd
    void everyOperationNeedsAConnection();
    void defaultDirectoryIsTheLoginDirectory();
    void listingOrderKindsAndAttributes();
    void listingFailuresAndBlankPath();
    void makeRenameRemoveAndTheirFailures();
    void namesThatAreNotUtf8KeepTheirBytes();

    // against the scripted server
    void listingStatusReplies_data();
    void listingStatusReplies();
    void listingEntryAttributes();
    void defaultDirectoryFallsBackToRoot();

private:
    // Filled once by initTestCase and shared by the tests against sshd. Each of those that changes
    // files asks it for a folder of its own name, so they don't see each other's entries.
    SshdFixture m_fx;
};

void TestSftpDirs::initTestCase()
{
    m_fx = SshdFixture::load();
}

// The session is made but never connected. Each of the seven operations has to report that itself,
// instead of connecting on its own or failing in some other way.
void TestSftpDirs::everyOperationNeedsAConnection()
{
    TransferSite s;
    s.host = m_fx.host;
    s.port = m_fx.port;
    s.username = m_fx.user;
    auto session = TransferSessionFactory::makeSession(s);
    QTemporaryDir local;
    // This file never exists, and it serves both as the target of the download and as the source
    // of the upload. The upload must therefore fail for want of a connection before it complains
    // about a missing local file.
    const QString destination = local.filePath(QStringLiteral("never.txt"));
    const QUrl destinationUrl = QUrl::fromLocalFile(destination);

    const QList<std::optional<TransferError>> failures{
        TestTasks::transferFailure(session->defaultDirectory()),
        TestTasks::transferFailure(session->list(QStringLiteral("/"), {})),
        TestTasks::transferFailure(session->makeDirectory(QStringLiteral("/x"))),
        TestTasks::transferFailure(session->remove(QStringLiteral("/x"), false)),
        TestTasks::transferFailure(session->rename(QStringLiteral("/x"), QStringLiteral("/y"))),
        TestTasks::transferFailure(session->download(QStringLiteral("/x"), destinationUrl, {}, {})),
        TestTasks::transferFailure(session->upload(QUrl::fromLocalFile(destination), QStringLiteral("/x"), ExistingTarget::Keep, {}, {})),
    };
    for (const auto &failure : failures) {
        // An empty optional means the operation did not fail, and it must be ruled out before the
        // kind is read through it.
        QVERIFY(failure.has_value());
        QCOMPARE(failure->kind(), Kind::NotConnected);
    }
    // Nothing was created locally, not even the temporary file.
    QVERIFY(QDir(local.path()).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden).isEmpty());
}

void TestSftpDirs::defaultDirectoryIsTheLoginDirectory()
{
    auto session = connectedSession(m_fx);
    // The server resolves symbolic links in the path it returns, so the expected home is made
    // canonical as well; otherwise a home reached through a link would not match.
    QCOMPARE(TestTasks::wait(session->defaultDirectory()), QFileInfo(m_fx.home).canonicalFilePath());
}

void TestSftpDirs::listingOrderKindsAndAttributes()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftpdirs-listing"));
    QVERIFY(!dir.isEmpty());
    // Three bytes, which the size check at the end relies on.
    writeFile(dir + QStringLiteral("/b"), "bee");
    writeFile(dir + QStringLiteral("/a10"), "");
    writeFile(dir + QStringLiteral("/a2"), "");
    writeFile(dir + QStringLiteral("/.profile"), "x");
    QVERIFY(QDir(dir).mkdir(QStringLiteral("z")));
    // The target is the plain file beside it. The link must still be listed as a link, not as what
    // it points to.
    QVERIFY(QFile::link(QStringLiteral("b"), dir + QStringLiteral("/link")));
    // A FIFO is neither file, folder nor link. The umask is applied to the mode, so 0644 arrives
    // whole only if the umask clears none of its bits, as with the usual 022.
    QCOMPARE(::mkfifo(QFile::encodeName(dir + QStringLiteral("/pipe")).constData(), 0644), 0);
    {
        // The first entry is the access time, left as it is; the second sets the modification time
        // to a fixed second that can be compared exactly.
        const timespec times[2] = {{0, UTIME_OMIT}, {1600000000, 0}};
        QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(dir + QStringLiteral("/b")).constData(), times, 0), 0);
    }
    // Done once everything exists, so that nothing is missed. Hidden brings in .profile and System
    // the FIFO, which QDir otherwise leaves out. Changing the owner doesn't alter the modification
    // time set above.
    for (const QString &name : QDir(dir).entryList(QDir::NoDotAndDotDot | QDir::AllEntries | QDir::Hidden | QDir::System))
        chownToUser(dir + QLatin1Char('/') + name, m_fx);

    auto session = connectedSession(m_fx);
    // A trailing slash and a doubled one make no difference to the paths given back.
    const QList<RemoteFile> files = TestTasks::wait(session->list(dir + QStringLiteral("//"), {}));
    QStringList names;
    for (const RemoteFile &f : files)
        names << f.name;
    // Folders come first, so z leads. The rest follow by name with digits compared as numbers: a2
    // precedes a10, where a plain text comparison would reverse them. Links and the FIFO are
    // sorted in among the files.
    QCOMPARE(names, (QStringList{QStringLiteral("z"), QStringLiteral(".profile"), QStringLiteral("a2"),
                                 QStringLiteral("a10"), QStringLiteral("b"), QStringLiteral("link"),
                                 QStringLiteral("pipe")}));
    for (const RemoteFile &f : files)
        QCOMPARE(f.path, dir + QLatin1Char('/') + f.name);

    // An unknown name gives a default RemoteFile, but the comparison of names above has already
    // shown that the ones asked for are present.
    auto find = [&](const QString &name) {
        for (const RemoteFile &f : files) {
            if (f.name == name)
                return f;
        }
        return RemoteFile();
    };
    QCOMPARE(find(QStringLiteral("z")).kind, RemoteFile::Kind::Directory);
    QCOMPARE(find(QStringLiteral("link")).kind, RemoteFile::Kind::Symlink);
    QCOMPARE(find(QStringLiteral("pipe")).kind, RemoteFile::Kind::Other);
    QCOMPARE(*find(QStringLiteral("pipe")).permissions & 07777u, 0644u);
    // The permissions keep the whole mode as the server sent it. The low twelve bits hold the
    // rights, and the four above them the file type, here S_IFIFO (0x1000).
    QCOMPARE(*find(QStringLiteral("pipe")).permissions & 0xF000u, 0x1000u);
    const RemoteFile b = find(QStringLiteral("b"));
    QCOMPARE(b.kind, RemoteFile::Kind::File);
    QCOMPARE(b.size, 3);
    QCOMPARE(*b.modified, QDateTime::fromSecsSinceEpoch(1600000000, QTimeZone::utc()));
}

void TestSftpDirs::listingFailuresAndBlankPath()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftpdirs-failures"));
    auto session = connectedSession(m_fx);

    auto failure = TestTasks::transferFailure(session->list(dir + QStringLiteral("/missing/"), {}));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    // The trailing slash is gone: a failed listing names the normalised path, not the caller's
    // spelling.
    QCOMPARE(failure->path(), dir + QStringLiteral("/missing"));
    QVERIFY(!failure->detail().isEmpty());

    // A folder the test user may not read.
    const QString locked = dir + QStringLiteral("/locked");
    QVERIFY(QDir().mkdir(locked));
    // The folder is not handed over to the test user, so rights for the owner alone shut that user
    // out.
    QFile::setPermissions(locked, QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    failure = TestTasks::transferFailure(session->list(locked, {}));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));
    QCOMPARE(failure->path(), locked);

    // Blank lists the root; the session is still usable after the failures above.
    for (const QString &blank : {QString(), QStringLiteral("  \t")}) {
        const QList<RemoteFile> root = TestTasks::wait(session->list(blank, {}));
        QVERIFY(!root.isEmpty());
        // A folder named etc is the sign that the real root was listed and not, say, the login
        // directory.
        bool sawEtc = false;
        for (const RemoteFile &f : root) {
            // Servers send these two entries along with the others; the listing has to drop them.
            QVERIFY(f.name != QLatin1String(".") && f.name != QLatin1String(".."));
            // Joining a name to the root must give "/etc", not "//etc".
            QCOMPARE(f.path, QStringLiteral("/") + f.name);
            sawEtc = sawEtc || (f.name == QLatin1String("etc") && f.isDirectory());
        }
        QVERIFY(sawEtc);
    }
}

// The steps build on each other: the folder made first is filled and removed at the end, and so is
// the file that the rename leaves behind. One session serves them all, so the last check also
// shows that the refusals did not end it.
void TestSftpDirs::makeRenameRemoveAndTheirFailures()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftpdirs-changes"));
    auto session = connectedSession(m_fx);

    // Made with the server's defaults; a second time is refused and names the caller's path.
    TestTasks::wait(session->makeDirectory(dir + QStringLiteral("/new/")));
    QVERIFY(QFileInfo(dir + QStringLiteral("/new")).isDir());
    auto failure = TestTasks::transferFailure(session->makeDirectory(dir + QStringLiteral("//new/")));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    // SFTP version 3 has no status for something that exists already, so the server falls back on
    // its general failure.
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_FAILURE"));
    // The doubled and trailing slashes are kept here, unlike in the failures of list and remove,
    // which carry the normalised path.
    QCOMPARE(failure->path(), dir + QStringLiteral("//new/"));

    // A folder owned by root: the test user can't make anything in it.
    const QString rootOwned = dir + QStringLiteral("/rootowned");
    QVERIFY(QDir().mkdir(rootOwned));
    failure = TestTasks::transferFailure(session->makeDirectory(rootOwned + QStringLiteral("/sub")));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_PERMISSION_DENIED"));

    // Rename: normalised on the wire, the caller's source in a failure.
    writeFile(dir + QStringLiteral("/a"), "aaa");
    chownToUser(dir + QStringLiteral("/a"), m_fx);
    TestTasks::wait(session->rename(dir + QStringLiteral("/a"), dir + QStringLiteral("//b/")));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/a")));
    // The size shows that the three bytes went along with the name, and that "//b/" was taken as
    // "/b".
    QCOMPARE(QFileInfo(dir + QStringLiteral("/b")).size(), 3);
    // The source has just been moved away, so the same path now fails.
    failure = TestTasks::transferFailure(session->rename(dir + QStringLiteral("/a/"), dir + QStringLiteral("/c")));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    QCOMPARE(failure->path(), dir + QStringLiteral("/a/"));

    // Remove: a folder that isn't empty is refused, never emptied; the path is normalised.
    writeFile(dir + QStringLiteral("/new/inside"), "i");
    chownToUser(dir + QStringLiteral("/new/inside"), m_fx);
    // The second argument is true for a folder and false for anything else.
    failure = TestTasks::transferFailure(session->remove(dir + QStringLiteral("/new/"), true));
    QVERIFY(failure);
    QCOMPARE(failure->kind(), Kind::Remote);
    QCOMPARE(failure->path(), dir + QStringLiteral("/new"));
    QVERIFY(QFileInfo::exists(dir + QStringLiteral("/new/inside")));
    failure = TestTasks::transferFailure(session->remove(dir + QStringLiteral("/x/"), false));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    QCOMPARE(failure->path(), dir + QStringLiteral("/x"));

    // The content goes first, because the folder can only be removed once it is empty.
    TestTasks::wait(session->remove(dir + QStringLiteral("/new/inside"), false));
    TestTasks::wait(session->remove(dir + QStringLiteral("/new"), true));
    TestTasks::wait(session->remove(dir + QStringLiteral("/b"), false));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/new")));
    QVERIFY(!QFileInfo::exists(dir + QStringLiteral("/b")));
    QVERIFY(TestTasks::wait(session->isConnected()));
}

// Names travel through the API as QString, yet bytes such as E9 alone are not valid UTF-8.
// RemoteName has to carry them in a form that turns back into the same bytes, or the server would
// be asked for a file that doesn't exist. Each operation is tried on such paths.
void TestSftpDirs::namesThatAreNotUtf8KeepTheirBytes()
{
    const QString dir = m_fx.makeRemoteDir(QStringLiteral("sftpdirs-bytes"));
    // From here on the names are bytes and go straight to the system calls, so no conversion from
    // QString can change them.
    const QByteArray base = QFile::encodeName(dir);
    // Latin-1 names, as an older server holds them: "déjà" and "café.txt".
    const QByteArray folder = base + "/d\xE9j\xE0";
    // A hex escape in C++ takes in every hex digit that follows, so it matters that a full stop
    // comes after E9 here.
    const QByteArray file = folder + "/caf\xE9.txt";
    QCOMPARE(::mkdir(folder.constData(), 0755), 0);
    QCOMPARE(::lchown(folder.constData(), uid_t(m_fx.uid), gid_t(m_fx.gid)), 0);
    // O_EXCL makes sure the file is new. It stays with the user running the test: others may read
    // it by its mode, and removing it takes rights on the folder, which has been handed over.
    const int fd = ::open(file.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
    QVERIFY(fd >= 0);
    QCOMPARE(::write(fd, "latin", 5), ssize_t(5));
    ::close(fd);
    auto session = connectedSession(m_fx);

    const QList<RemoteFile> top = TestTasks::wait(session->list(dir, {}));
    QCOMPARE(top.size(), 1);
    QVERIFY(top[0].isDirectory());
    // The readable form is for display; the raw bytes, checked next, are what the server needs.
    QCOMPARE(RemoteName::readable(top[0].name), QStringLiteral("déjà"));
    QCOMPARE(RemoteName::toBytes(top[0].path), folder);
    // The path from the first listing is passed on untouched, as a caller walking down the folders
    // would do.
    const QList<RemoteFile> inner = TestTasks::wait(session->list(top[0].path, {}));
    QCOMPARE(inner.size(), 1);
    QCOMPARE(RemoteName::toBytes(inner[0].path), file);
    QCOMPARE(inner[0].size, qint64(5));

    QTemporaryDir local;
    const QString destination = local.filePath(QStringLiteral("copy.txt"));
    TestTasks::wait(session->download(inner[0].path, QUrl::fromLocalFile(destination), {}, {}));
    QFile copy(destination);
    QVERIFY(copy.open(QIODevice::ReadOnly));
    QCOMPARE(copy.readAll(), QByteArray("latin"));

    const QString upload = local.filePath(QStringLiteral("up.txt"));
    writeFile(upload, "up");
    TestTasks::wait(session->upload(QUrl::fromLocalFile(upload), RemotePath::join(top[0].path, QStringLiteral("up.txt")), ExistingTarget::Keep, {}, {}));
    struct stat st {};
    QCOMPARE(::lstat((folder + "/up.txt").constData(), &st), 0);

    // Renamed to another name of the same kind, then made, removed and refused by those bytes.
    const QString renamed = RemotePath::join(top[0].path, RemoteName::fromBytes("th\xE9.txt"));
    TestTasks::wait(session->rename(inner[0].path, renamed));
    QCOMPARE(::lstat((folder + "/th\xE9.txt").constData(), &st), 0);
    // The old name must be gone, so the lookup is expected to fail.
    QCOMPARE(::lstat(file.constData(), &st), -1);
    const QString sub = RemotePath::join(top[0].path, RemoteName::fromBytes("s\xFC\xDF"));
    TestTasks::wait(session->makeDirectory(sub));
    QCOMPARE(::lstat((folder + "/s\xFC\xDF").constData(), &st), 0);
    // Reads what the lstat just above filled in, so the two must stay together.
    QVERIFY(S_ISDIR(st.st_mode));
    TestTasks::wait(session->remove(sub, true));
    TestTasks::wait(session->remove(renamed, false));
    TestTasks::wait(session->remove(RemotePath::join(top[0].path, QStringLiteral("up.txt")), false));
    QCOMPARE(::lstat((folder + "/th\xE9.txt").constData(), &st), -1);
    QVERIFY(TestTasks::wait(session->list(top[0].path, {})).isEmpty());

    // A failure keeps the path as given and names it readably.
    auto failure = TestTasks::transferFailure(session->remove(inner[0].path, false));
    QVERIFY(failure);
    QCOMPARE(failure->code(), QStringLiteral("SSH_FX_NO_SUCH_FILE"));
    // The exact path lets a caller try again with the same name, while the description is meant
    // for people and shows the accents.
    QCOMPARE(failure->path(), inner[0].path);
    QVERIFY2(failure->description().contains(QStringLiteral("/déjà/café.txt")), qPrintable(failure->description()));
    TestTasks::wait(session->remove(top[0].path, true));
    QCOMPARE(::lstat(folder.constData(), &st), -1);
}

void TestSftpDirs::listingStatusReplies_data()
{
    QTest::addColumn<uint>("code");
    QTest::addColumn<QString>("expected"); // empty: an empty listing
    // A server may answer the opening of the folder itself with end-of-file; that counts as an
    // empty folder, not as an error.
    QTest::newRow("eof is an empty folder") << 1u << QString();
    QTest::newRow("no such file") << 2u << QStringLiteral("SSH_FX_NO_SUCH_FILE");
    QTest::newRow("op unsupported") << 8u << QStringLiteral("SSH_FX_OP_UNSUPPORTED");
    // A number without a name in the protocol is shown as "SSH_FX_" followed by the number.
    QTest::newRow("beyond the standard") << 42u << QStringLiteral("SSH_FX_42");
}

void TestSftpDirs::listingStatusReplies()
{
    QFETCH(uint, code);
    QFETCH(QString, expected);
    FakeSftpServer server([code](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        // Requests other than OPENDIR get no answer, so the listing must stop at the refusal
        // without sending anything that needs a reply.
        while (s.readPacket(p)) {
            if (p.type == SftpProtocol::Opendir)
                s.status(p.id, code, "told so", "en");
        }
    });
    SftpClient client(server.takeTransport());
    client.init();
    try {
        // A relative path is taken from the root: "x" is reported as "/x" below.
        const QList<RemoteFile> files = SftpDirectoryOperations::list(client, QStringLiteral("x"));
        // Reaching this point means nothing was thrown, which is right only for the row with no
        // expected code.
        QVERIFY2(expected.isEmpty(), "no error");
        QVERIFY(files.isEmpty());
    } catch (const TransferError &e) {
        QVERIFY2(!expected.isEmpty(), qPrintable(e.description()));
        QCOMPARE(e.kind(), Kind::Remote);
        QCOMPARE(e.code(), expected);
        QCOMPARE(e.path(), QStringLiteral("/x"));
        // The parts are the code, the path and the server's own words, for example
        // "SSH_FX_NO_SUCH_FILE — /x (told so)".
        QCOMPARE(e.description(), expected + QStringLiteral(" \u2014 /x (told so)"));
    }
    client.shutdown();
}

void TestSftpDirs::listingEntryAttributes()
{
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        // Only READDIR requests are counted, because the type is tested before the increment. The
        // first gets the entries and later ones end-of-file, which is how a listing ends.
        int readdirs = 0;
        while (s.readPacket(p)) {
            if (p.type == SftpProtocol::Opendir) {
                s.sendRaw(handleReply(p.id, "h"));
            } else if (p.type == SftpProtocol::Readdir && readdirs++ == 0) {
                // The high octal digits give the type: 04 folder, 02 character device, 012
                // symbolic link, 010 regular file. "plain" has no mode at all, and "modeOnly" has
                // one without type bits.
                s.sendRaw(nameReply(p.id, {
                    {".", attrs(040755)},
                    {"..", attrs(040755)},
                    {"plain", attrs(std::nullopt)},
                    {"modeOnly", attrs(0644)},
                    {"device", attrs(020666, 0)},
                    {"link", attrs(0120777, 7, 1700000000)},
                    {"huge", attrs(0100644, uint64_t(1) << 63)},
                }));
            } else if (p.type == SftpProtocol::Readdir) {
                s.status(p.id, SftpProtocol::Eof, "", "");
            } else if (p.type == SftpProtocol::Close) {
                s.status(p.id, SftpProtocol::Ok, "", "");
            }
        }
    });
    SftpClient client(server.takeTransport());
    client.init();
    const QList<RemoteFile> files = SftpDirectoryOperations::list(client, QStringLiteral("/srv/data/"));
    // Seven entries were sent, and "." and ".." are dropped.
    QCOMPARE(files.size(), 5);
    QHash<QString, RemoteFile> byName;
    for (const RemoteFile &f : files) {
        QCOMPARE(f.path, QStringLiteral("/srv/data/") + f.name);
        byName.insert(f.name, f);
    }
    // With no mode there is nothing to tell the type by, and the entry counts as a file.
    QCOMPARE(byName[QStringLiteral("plain")].kind, RemoteFile::Kind::File);
    QVERIFY(!byName[QStringLiteral("plain")].permissions);
    QCOMPARE(byName[QStringLiteral("plain")].size, 0);
    QVERIFY(!byName[QStringLiteral("plain")].modified);
    // A mode was sent, but its type bits are zero (0644 & 0170000 is 0), so this is Other and not
    // File, unlike an entry with no mode.
    QCOMPARE(byName[QStringLiteral("modeOnly")].kind, RemoteFile::Kind::Other);
    QCOMPARE(*byName[QStringLiteral("modeOnly")].permissions, 0644u);
    QCOMPARE(byName[QStringLiteral("device")].kind, RemoteFile::Kind::Other);
    QCOMPARE(*byName[QStringLiteral("device")].permissions, 020666u);
    QCOMPARE(byName[QStringLiteral("link")].kind, RemoteFile::Kind::Symlink);
    QCOMPARE(*byName[QStringLiteral("link")].permissions, 0120777u);
    QCOMPARE(byName[QStringLiteral("link")].size, 7);
    QCOMPARE(*byName[QStringLiteral("link")].modified, QDateTime::fromSecsSinceEpoch(1700000000, QTimeZone::utc()));
    // 1 << 63 is 9223372036854775808, one more than a qint64 can hold.
    QCOMPARE(byName[QStringLiteral("huge")].size, 0); // beyond the signed range: not shown
    client.shutdown();
}

// The scripted server refuses every request after the handshake. The fallback must hide that from
// the caller and leave a trace only in the log.
void TestSftpDirs::defaultDirectoryFallsBackToRoot()
{
    auto log = LogCapture::install();
    FakeSftpServer server([](FakeSftpServer &s) {
        s.handshake();
        FakeSftpServer::Packet p;
        while (s.readPacket(p))
            s.status(p.id, SftpProtocol::PermissionDenied, "nope", "");
    });
    SftpClient client(server.takeTransport());
    client.init();
    QCOMPARE(SftpDirectoryOperations::defaultDirectory(client), QStringLiteral("/"));
    const QStringList lines = log->lines();
    // One line in total, so the handshake logs nothing and the failure is reported once.
    QCOMPARE(lines.size(), 1);
    QVERIFY2(lines[0].startsWith(QStringLiteral("I transmit SftpClient::realpath(\".\") failed, falling back to /: ")),
             qPrintable(lines[0]));
    client.shutdown();
}

// Builds a main without a GUI application, so no display is needed. The moc output is included
// below because the Q_OBJECT class is defined in this source file.
QTEST_GUILESS_MAIN(TestSftpDirs)
#include "tst_sftpdirs.moc"
