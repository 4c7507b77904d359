// The server identity check against the real OpenSSH servers of the sshd fixture: keys recorded
// on first use, looked up in Ferrolink's own known-hosts file and in the files OpenSSH reads (the
// user's two and the system's two), a changed key refused before anything of the login is sent,
// and the user's trust in a new key. The process has a home of its own (SshdFixture::load), with
// the system's known-hosts folder in it, so every file is the test's.

#include "../sftpconnect/LogCapture.h"

#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/SFTPSession.h"
#include "FerrolinkKit/tests/support/KnownHostsText.h"
#include "FerrolinkKit/tests/support/TestTasks.h"
#include "TestSupport/SshdFixture.h"
#include "TestSupport/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRandomGenerator>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTest>
#include <QtEndian>

#include <libssh/libssh.h>

#include <poll.h>
#include <sys/fanotify.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fcntl.h>
#include <thread>

using TestSupport::SshdFixture;

namespace {

// The first three end in a connection, the last three in a refusal. They are unscoped so that they
// go into the tables' int columns as they are.
enum Outcome {
    Connects,    // and Ferrolink's file is as it was
    Records,     // and the key is added to Ferrolink's file
    NotRecorded, // and the log says why the key could not be recorded
    Changed,     // refused: hostKeyChanged
    Unverifiable, // refused: hostKeyUnverifiable
    Revoked      // refused: hostKeyRevoked
};

// What place() puts at a path. Link makes a link to a file beside it, Huge pads the content past
// Ferrolink's size bound, and FolderIsFile puts a plain file where the parent folder belongs, so
// that the path can't be made at all.
enum FileKind { None, Regular, Link, Directory, Fifo, Huge, FolderIsFile };

// Stands in a table for a file that is a folder.
const QByteArray folderInstead = "<a folder>";

// "<type> <base64>" of a .pub file.
QByteArray publicKeyText(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    // The comment at the end of the line is dropped, as known-hosts lines are compared without it.
    // A file with fewer than two fields gives an empty text, which initTestCase() rejects for the
    // main server's keys.
    const QList<QByteArray> fields = file.readAll().trimmed().split(' ');
    return fields.size() >= 2 ? fields[0] + ' ' + fields[1] : QByteArray();
}

// Goes through libssh and describe() to get the type, key data and fingerprint in the form that
// errors carry, so that the tests can compare whole keys. Text that can't be read gives an empty
// SshHostKey.
SshHostKey hostKey(const QByteArray &text)
{
    const QList<QByteArray> fields = text.split(' ');
    ssh_key key = nullptr;
    // The number of fields is checked first, as fields[1] is read in the same condition.
    if (fields.size() < 2
        || ssh_pki_import_pubkey_base64(fields[1].constData(), ssh_key_type_from_name(fields[0].constData()), &key) != SSH_OK)
        return {};
    const SshHostKey described = KnownHostsFile::describe(key);
    ssh_key_free(key);
    return described;
}

// "<type> <base64>" whose key data names another type than the line does, the key itself unchanged.
QByteArray relabeled(const QByteArray &keyText, const QByteArray &dataType)
{
    const QList<QByteArray> fields = keyText.split(' ');
    const QByteArray data = QByteArray::fromBase64(fields.value(1));
    if (data.size() < 4)
        return {};
    // Key data starts with the length of its type name in four bytes, highest first, and then the
    // name. For "ssh-ed25519" that is 11, so the part from byte 15 on is kept and gets a new
    // length and name in front.
    const quint32 length = qFromBigEndian<quint32>(data.constData());
    QByteArray out(4, Qt::Uninitialized);
    qToBigEndian<quint32>(quint32(dataType.size()), out.data());
    out += dataType + data.mid(4 + qsizetype(length));
    // The line's own type field stays as it was; the mismatch between the two is the point.
    return fields[0] + ' ' + out.toBase64();
}

// Another program's hold on the lock of Ferrolink's file; -1 when it can't be taken.
int takeForeignLock(const QString &knownHosts)
{
    if (!QDir().mkpath(QFileInfo(knownHosts).path()))
        return -1;
    // The lock is a file of its own beside the known-hosts file, so it can be held while that file
    // is read, written or replaced.
    const int fd = ::open(QFile::encodeName(KnownHostsFile::WriteLock::lockPath(knownHosts)).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    // flock() belongs to the opening of the file, not to the process. A lock taken here therefore
    // keeps out the code under test, which opens the lock file for itself, just as another
    // program's would.
    if (fd >= 0 && ::flock(fd, LOCK_EX) == 0)
        return fd;
    if (fd >= 0)
        ::close(fd);
    return -1;
}

// Waits until the inotify watcher tells of an open of a file of that name (at most 60 s).
bool awaitOpen(int watcher, const QByteArray &name)
{
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    alignas(inotify_event) char buffer[4096];
    while (std::chrono::steady_clock::now() < giveUp) {
        // Waits one second at a time, so that the deadline is looked at even when nothing happens.
        pollfd p{watcher, POLLIN, 0};
        if (::poll(&p, 1, 1000) <= 0)
            continue;
        const ssize_t n = ::read(watcher, buffer, sizeof buffer);
        // One read can return several events, each a header followed by its own number of name
        // bytes. When the read fails, n is negative and the loop doesn't start.
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // An event about the watched folder itself has no name. A name is padded with NULs,
            // and the conversion stops at the first.
            if (event->len > 0 && QByteArray(event->name) == name)
                return true;
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    return false;
}

// The generator supplies the salt of the hash, so the same name gives another text each time.
// Tests that compare a line later keep the text they made.
QByteArray hashedName(const QString &name)
{
    return KnownHostsText::hashedName(name.toUtf8(), *QRandomGenerator::global());
}

bool writeFile(const QString &path, const QByteArray &data)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(data) == data.size();
}

// An unreadable or missing file gives the same empty result as an empty one; snapshot() is for the
// tests that must tell them apart.
QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// What a path is, and holds: enough to tell that nothing touched it.
QByteArray snapshot(const QString &path)
{
    // lstat() looks at the link itself and not at its target, so a link that was replaced by a
    // plain file shows up as a change.
    struct stat st {};
    const QByteArray native = QFile::encodeName(path);
    if (::lstat(native.constData(), &st) != 0)
        return "absent";
    // Holds the target's content too, so that a write that went through the link is noticed.
    if (S_ISLNK(st.st_mode))
        return "link to " + QFile::encodeName(QFileInfo(path).symLinkTarget()) + ": " + readFile(path);
    if (S_ISDIR(st.st_mode))
        return "folder";
    // Told by its type alone, as opening a FIFO for reading would wait for a writer.
    if (S_ISFIFO(st.st_mode))
        return "fifo";
    // The mode is part of the text in octal, as in "file 600: ...", which lets one comparison
    // check the rights and the content together.
    return "file " + QByteArray::number(st.st_mode & 07777, 8) + ": " + readFile(path);
}

bool place(const QString &path, int kind, const QByteArray &content)
{
    const QString folder = QFileInfo(path).path();
    // Tables that have only a content column ask for a folder with this text, and the kind is
    // changed to suit.
    if (kind == Regular && content == folderInstead)
        kind = Directory;
    switch (kind) {
    case None:
        return true;
    // Has to be dealt with before the folder is made below, since here a plain file takes the
    // folder's place.
    case FolderIsFile:
        return QDir().mkpath(QFileInfo(folder).path()) && writeFile(folder, "not a folder\n");
    default:
        break;
    }
    if (!QDir().mkpath(folder))
        return false;
    switch (kind) {
    case Regular:
        return writeFile(path, content);
    case Link:
        return writeFile(path + QStringLiteral(".target"), content)
            && QFile::link(path + QStringLiteral(".target"), path);
    case Directory:
        return QDir().mkpath(path);
    case Fifo:
        return ::mkfifo(QFile::encodeName(path).constData(), 0600) == 0;
    case Huge:
        // The content comes first and the padding after it, so a reader that stopped at the bound
        // would still have seen the server's line.
        return writeFile(path, content + QByteArray(KnownHostsFile::largestFile, '#') + '\n');
    }
    return false;
}

} // namespace

// Each test places known-hosts files under the process's own home, connects with an SFTPSession or
// calls SshKnownHosts::trust(), and then compares the verdict, the log and the files. Most of what
// they share is in the fixture and the five paths in m_files. Tests that must show that no login
// was sent use the rekey server, since its log can be read back connection by connection. init()
// clears the files and the keys remembered in memory, so that no test depends on the one before
// it.
class TestHostKeys : public QObject {
    Q_OBJECT
private slots:
    void initTestCase();
    void init();

    void knownHosts_data();
    void knownHosts();
    void simultaneousFirstConnectionsRecordOneLine();
    void changedKeyIsRefusedBeforeLogin_data();
    void changedKeyIsRefusedBeforeLogin();
    void trustReplacesOnlyTheServersOwnLines();
    void trustNeverWritesThroughABadFile();
    void revokedKeyIsNeverSentALogin_data();
    void revokedKeyIsNeverSentALogin();
    void certificateAuthoritiesAreToldOfOnce();
    void changeWithinARunIsRefusedWhenNothingCanBeRecorded_data();
    void changeWithinARunIsRefusedWhenNothingCanBeRecorded();
    void eachFileIsReadOncePerConnect_data();
    void eachFileIsReadOncePerConnect();
    void writersInSeveralProcessesKeepEveryLine();
    void trustRefusesARevokedKey();
    void trustReplacesTheServersDamagedLinesButNoMarkers();
    void revocationsAndPinsUnderEveryName_data();
    void revocationsAndPinsUnderEveryName();
    void filesOfTheUserAndTheSystemCountAsOne_data();
    void filesOfTheUserAndTheSystemCountAsOne();
    void lockHeldPastTheSiteLimit_data();
    void lockHeldPastTheSiteLimit();
    void linesWrittenWhileTheLockIsAwaitedCount_data();
    void linesWrittenWhileTheLockIsAwaitedCount();
    void slowReadingOfTheFilesIsNotCountedAsTheNetworks();
    void trustReplacesTheLinesOfEveryFormOfTheAddress();

private:
    TransferSite site(const QString &host, quint16 port, TransferSite::AuthMethod method = TransferSite::AuthMethod::Password) const
    {
        TransferSite s;
        s.host = host;
        s.port = port;
        s.username = m_fx.user;
        s.authMethod = method;
        if (method == TransferSite::AuthMethod::PrivateKey)
            s.privateKeyPath = m_fx.keyEd25519;
        // Seconds, and generous: tests about the time limit set a short one of their own.
        s.connectionTimeout = 15;
        return s;
    }
    QString secret(const TransferSite &s) const
    {
        return s.authMethod == TransferSite::AuthMethod::Password ? m_fx.password : QString();
    }
    // One known-hosts line with its line break. Markers such as "@revoked " are put in front by
    // the tests.
    QByteArray entry(const QString &name, const QByteArray &keyText) const { return name.toUtf8() + ' ' + keyText + '\n'; }
    // The part of the rekey server's log that belongs to the next connection from `from` on:
    // from its "Connection from" line to the line that ends it.
    QStringList connectionLog(qint64 from) const;
    // The login requests the rekey server saw in a connection's part of its log.
    static int loginRequests(const QStringList &connection);
    // Connects to the rekey server under the host given, with the files as the test placed them,
    // and checks the verdict: a connection with a login, or a refusal of that kind before any
    // login request whose description names `where`. No file changes, but for the line a new
    // server gets (Records: `where` is the name it is recorded under). Unless trustable, Trust
    // New Key refuses the key too.
    // ownAfter: what Ferrolink's file holds after a refusal, when another program changes it.
    // timeout: the site's time limit.
    void expectVerdict(const QString &host, const QByteArray &own, int outcome, const QString &where, bool trustable,
                       const std::optional<QByteArray> &ownAfter = std::nullopt, qint64 timeout = 15);

    SshdFixture m_fx;
    KnownHostsFiles m_files;
    QByteArray m_ed25519;      // the main server's keys
    QByteArray m_rsa;
    QByteArray m_otherEd25519; // keys no server has
    QByteArray m_otherRsa;
    QByteArray m_otherEcdsa;
};

void TestHostKeys::initTestCase()
{
    // Loaded before the paths are worked out, because it gives the process the home they lie in.
    m_fx = SshdFixture::load();
    m_files = KnownHostsFiles::standard();
    // The user's two files and the system's two. Later tests read system.value(0) and value(1) and
    // count on both being there.
    QCOMPARE(m_files.openSsh().size(), 4);
    const QStringList all = m_files.openSsh() << m_files.ferrolink;
    // init() deletes the folders of these files with all that is in them, so a path outside the
    // test's home has to stop the run here.
    for (const QString &file : all)
        QVERIFY2(file.startsWith(QDir::homePath() + u'/'), "the known-hosts files must be the test's own");
    m_ed25519 = publicKeyText(m_fx.hostKeyEd25519);
    m_rsa = publicKeyText(m_fx.hostKeyRsa);
    // Made anew in each run, so they can't equal a key that one of the servers has.
    m_otherEd25519 = KnownHostsText::freshKey(SSH_KEYTYPE_ED25519);
    m_otherRsa = KnownHostsText::freshKey(SSH_KEYTYPE_RSA, 2048);
    m_otherEcdsa = KnownHostsText::freshKey(SSH_KEYTYPE_ECDSA_P256, 256);
    // An empty key would turn table rows into damaged lines and change what they test.
    QVERIFY(!m_ed25519.isEmpty() && !m_rsa.isEmpty());
    QVERIFY(!m_otherEd25519.isEmpty() && !m_otherRsa.isEmpty() && !m_otherEcdsa.isEmpty());
}

void TestHostKeys::init()
{
    // Every file, and whatever stood in its place, goes before every test.
    for (const QString &folder : {QFileInfo(m_files.ferrolink).path(), QFileInfo(m_files.user).path(),
                                  QFileInfo(m_files.system.value(0)).path()}) {
        // Removes the plain file that FolderIsFile leaves in the folder's place. For a real folder
        // this does nothing, and the next line clears it.
        QFile::remove(folder);
        QDir(folder).removeRecursively();
    }
    // And what this run remembers, as after a restart.
    SshKnownHosts::forgetRememberedKeys();
}

QStringList TestHostKeys::connectionLog(qint64 from) const
{
    // Nothing else connects to the rekey server meanwhile (renewRekeyHostKey's own probe has
    // been logged by the time it returns): every line from the first connection on to the one
    // that ends it is that connection's.
    static const QRegularExpression opened(QStringLiteral("^Connection from (?:127\\.0\\.0\\.1|::1) port (\\d+) on "));
    QStringList ours;
    // The server writes its log on its own time, so the part after the offset is read again until
    // the end of the connection is in it, for at most 20 s.
    const bool ended = QTest::qWaitFor([&] {
        QFile log(m_fx.rekeyLog());
        if (!log.open(QIODevice::ReadOnly) || !log.seek(from))
            return false;
        // Each try starts over, or the lines of the try before would be in the list twice.
        ours.clear();
        QRegularExpression port;
        for (const QString &line : QString::fromUtf8(log.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts)) {
            if (ours.isEmpty()) {
                const QRegularExpressionMatch match = opened.match(line);
                if (match.hasMatch()) {
                    ours << line;
                    // The client's port tells this connection's last line from others. The word
                    // boundaries keep port 4022 from matching 40221.
                    port.setPattern(QStringLiteral("\\bport %1\\b").arg(match.captured(1)));
                }
                continue;
            }
            ours << line;
            // A line that names the port isn't enough, as login lines name it too; it also has to
            // say that the connection ended.
            if (line.contains(port)
                && (line.contains(QLatin1String("Connection closed")) || line.contains(QLatin1String("Disconnected from"))
                    || line.contains(QLatin1String("Connection reset"))))
                return true;
        }
        return false;
    }, 20000);
    // A single line that says what went wrong. It has no "Connection from", so the checks for a
    // complete connection fail and print it.
    if (!ended)
        return {QStringLiteral("(no connection ended in %1)").arg(m_fx.rekeyLog())};
    return ours;
}

int TestHostKeys::loginRequests(const QStringList &connection)
{
    static const QRegularExpression login(
        QStringLiteral("\\b(Accepted|Failed|Postponed|Invalid user|authenticating user|userauth)\\b"));
    // Counts lines, so one that has two of the words counts once. The callers only ask whether the
    // number is 0.
    return int(std::count_if(connection.begin(), connection.end(),
                             [](const QString &line) { return line.contains(login); }));
}

// Each row places Ferrolink's file and the user's, and says how a connect must end. Ferrolink's
// file is asked first and decides when it has a readable line for the server; the user's file is
// asked otherwise. Revocations stand outside that order: one in either file refuses the key.
void TestHostKeys::knownHosts_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<int>("ownKind");
    QTest::addColumn<QByteArray>("own");
    QTest::addColumn<int>("userKind");
    QTest::addColumn<QByteArray>("user");
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QByteArray>("presented"); // the key the server shows
    QTest::addColumn<QByteArray>("known");     // the key a refusal names as known
    QTest::addColumn<QString>("where");        // what a refusal's description must name, if anything

    const QString ip = m_fx.host;
    // The form known-hosts files use for a port other than 22. A bare address in a line means port
    // 22.
    const QString name = QStringLiteral("[%1]:%2").arg(ip).arg(m_fx.port);
    const QByteArray self = m_ed25519;
    const QByteArray other = m_otherEd25519;
    // Leaves the last columns to defaults: the server shows its Ed25519 key and is reached by its
    // address, and no text is looked for in a refusal.
    auto row = [&](const char *label, int ownKind, const QByteArray &own, int userKind, const QByteArray &user,
                   int outcome, const QByteArray &known = {}, const QByteArray &presented = {}, const QString &host = {}) {
        QTest::newRow(label) << (host.isEmpty() ? ip : host) << ownKind << own << userKind << user << outcome
                             << (presented.isEmpty() ? self : presented) << known << QString();
    };
    // A refusal that must name a line of a file.
    auto refusedAt = [&](const char *label, int ownKind, const QByteArray &own, int userKind, const QByteArray &user,
                         int outcome, const QString &where) {
        QTest::newRow(label) << ip << ownKind << own << userKind << user << outcome << self << QByteArray() << where;
    };
    const QString ownAt = QStringLiteral("line %1 of ") + m_files.ferrolink;
    const QString userAt = QStringLiteral("line %1 of ") + m_files.user;
    const QString ownLine = QStringLiteral("Line %1 of ") + m_files.ferrolink;
    const QString userLine = QStringLiteral("Line %1 of ") + m_files.user;
    const QByteArray otherKey = other.split(' ')[1];

    row("a new server", None, {}, None, {}, Records);
    row("Ferrolink's file: this key", Regular, entry(name, self), None, {}, Connects);
    row("Ferrolink's file: this key, hashed", Regular, entry(hashedName(name), self), None, {}, Connects);
    row("Ferrolink's file: another key", Regular, "# mine\n" + entry(name, other), None, {}, Changed, other);
    // The user's file would vouch for the key, but it isn't asked once Ferrolink's has an answer.
    // The next row is the same the other way round.
    row("Ferrolink's file first: another key there, this key in the user's", Regular, entry(name, other),
        Regular, entry(name, self), Changed, other);
    row("Ferrolink's file first: this key there, another key in the user's", Regular, entry(name, self),
        Regular, entry(name, other), Connects);
    // The length of 12 is given because the junk has NULs in it, at which a plain literal would
    // end. The server's line after it uses tabs and a CRLF and must still be read.
    row("Ferrolink's file: junk, NULs, CRLF and tabs around another key", Regular,
        QByteArray("\x01\x02 junk\n\0\0\0 ", 12) + "\n" + name.toUtf8() + "\tssh-ed25519\t" + other.split(' ')[1] + "\r\n",
        None, {}, Changed, other);
    row("the user's file: this key", None, {}, Regular, entry(name, self), Connects);
    row("the user's file: this key, hashed", None, {}, Regular, entry(hashedName(name), self), Connects);
    row("the user's file: another key", None, {}, Regular, entry(QStringLiteral("example.org"), self) + entry(name, other),
        Changed, other);
    row("the user's file: another key, hashed", None, {}, Regular, entry(hashedName(name), other), Changed, other);
    row("the user's file: another key under a pattern", None, {}, Regular,
        entry(QStringLiteral("[%1]:*").arg(ip), other), Changed, other);
    // The bare address stands for port 22 and this server listens on another, so it counts as new
    // and is recorded.
    row("the user's file: another key for port 22", None, {}, Regular, entry(ip, other), Records);
    // Takes port 1, or 2 if the server itself is on 1, so that the line can't name the server by
    // chance.
    row("the user's file: another key for another port", None, {}, Regular,
        entry(QStringLiteral("[%1]:%2").arg(ip).arg(m_fx.port == 1 ? 2 : 1), other), Records);
    // The server has no key of the known type to show. That is a changed key and not a new server,
    // or showing another type would be enough to get past a known key.
    row("the user's file: only a key of another type", None, {}, Regular, entry(name, m_otherEcdsa), Changed,
        m_otherEcdsa);
    // Asked for first, the known type is the one the server shows.
    row("the user's file: only the server's RSA key", None, {}, Regular, entry(name, m_rsa), Connects, {}, m_rsa);
    // The known type is asked for here too, so it is the server's RSA key that is shown and
    // compared with the other one.
    row("the user's file: only another RSA key", None, {}, Regular, entry(name, m_otherRsa), Changed, m_otherRsa,
        m_rsa);
    // The three broken lines lack a key, have one that can't be decoded, and name RSA for Ed25519
    // data. They would leave the server unverifiable, but the last line is readable and vouches
    // for the key.
    row("the user's file: broken lines, then this key", None, {}, Regular,
        "garbage\n" + name.toUtf8() + " ssh-ed25519\n" + name.toUtf8() + " ssh-ed25519 AAAAbroken\n"
            + name.toUtf8() + " ssh-rsa " + self.split(' ')[1] + "\n" + entry(name, self),
        Connects);
    // It may pin another key, as far as anyone can tell.
    refusedAt("the user's file: only a broken line for the server", None, {}, Regular,
              name.toUtf8() + " ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAbroken\n", Unverifiable,
              userLine.arg(1) + QStringLiteral(" names it but has a key that can't be read."));
    // Names are matched without regard to case. The messages still spell the host as the site
    // does.
    row("a host in capitals matches its lower-case line", None, {}, Regular,
        entry(QStringLiteral("[localhost]:%1").arg(m_fx.port), other), Changed, other, {},
        QStringLiteral("LocalHost"));

    // Revoked keys: refused whatever else matches, in either file; a revocation names hosts as any line does.
    refusedAt("Ferrolink's file: this key revoked", Regular, "@revoked " + entry(name, self), None, {}, Revoked,
              ownAt.arg(1));
    refusedAt("the user's file revokes this key for every host; Ferrolink's file has it", Regular, entry(name, self),
              Regular, entry(QStringLiteral("example.org"), other) + "@revoked " + entry(QStringLiteral("*"), self),
              Revoked, userAt.arg(2));
    // Blanks before the marker and a tab after it are allowed, and a hashed name works in a
    // revocation as in other lines.
    refusedAt("the user's file revokes this key, hashed, and also lists it", None, {}, Regular,
              entry(name, self) + "  @revoked\t" + entry(hashedName(name), self), Revoked, userAt.arg(2));
    // A revocation needs both the host and the key to match. Here the key differs and in the next
    // row the host does, so both leave the server new.
    row("a revocation of another key", None, {}, Regular, "@revoked " + entry(QStringLiteral("*"), other), Records);
    row("a revocation for another server", None, {}, Regular, "@revoked " + entry(QStringLiteral("example.org"), self),
        Records);
    // OpenSSH also looks a revocation up under the host without the port.
    refusedAt("a revocation that excepts the server only with its port", None, {}, Regular,
              "@revoked " + entry(QStringLiteral("*,!") + name, self), Revoked, userAt.arg(1));
    // The revocation is looked up as "[address]:port" and as the bare address. Only with both left
    // out does it not apply; the row before leaves out one and is refused.
    row("a revocation that excepts the server with and without its port", None, {}, Regular,
        "@revoked " + entry(QStringLiteral("*,!%1,!%2").arg(name, ip), self), Records);
    // Host certificates are not checked: a certificate authority neither vouches nor refuses.
    row("a certificate authority for every host", None, {}, Regular,
        "@cert-authority " + entry(QStringLiteral("*"), other), Records);
    // Markers are told apart by case. An unknown one may mean anything, so the line is neither a
    // revocation nor a pin, and the server can't be verified.
    refusedAt("a marker OpenSSH doesn't know", None, {}, Regular, "@REVOKED " + entry(name, other), Unverifiable,
              userLine.arg(1) + QStringLiteral(" names it but starts with a marker"));

    // Lines that name the server but cannot be read fail closed, unless another line vouches.
    refusedAt("the user's file: another key with a NUL after it", None, {}, Regular,
              name.toUtf8() + " ssh-ed25519 " + otherKey + QByteArray("\0 comment\n", 10), Unverifiable,
              userLine.arg(1) + QStringLiteral(" names it but holds a NUL byte."));
    refusedAt("the user's file: another key ending in a form feed", None, {}, Regular,
              entry(QStringLiteral("example.org"), other) + name.toUtf8() + " ssh-ed25519 " + otherKey + "\f\n",
              Unverifiable, userLine.arg(2) + QStringLiteral(" names it but has a key that can't be read."));
    // The key runs on past the bound, so what was read of it isn't the whole key.
    refusedAt("Ferrolink's file: a key cut off by the line bound", Regular,
              name.toUtf8() + " ssh-rsa " + QByteArray(KnownHostsFile::longestLine, 'A') + "\n", None, {},
              Unverifiable, ownLine.arg(1) + QStringLiteral(" names it but is too long to read."));
    // The list starts with the server's name, so the line is known to concern it even though the
    // key after the list is out of reach.
    refusedAt("the user's file: a host list that runs past the line bound", None, {}, Regular,
              name.toUtf8() + ',' + QByteArray(KnownHostsFile::longestLine, 'x') + " ssh-ed25519 " + otherKey + "\n",
              Unverifiable, userLine.arg(1) + QStringLiteral(" names it but is too long to read."));
    refusedAt("Ferrolink's file: a line for the server without its key", Regular,
              entry(QStringLiteral("example.org"), other) + name.toUtf8() + " ssh-ed25519\n", None, {}, Unverifiable,
              ownLine.arg(2) + QStringLiteral(" names it but has no key."));
    // The bound matters up to the end of the key. A long comment behind it leaves the line
    // readable, and so it still says that the key changed.
    row("the user's file: another key on a line longer than the line bound (a long comment)", None, {}, Regular,
        entry(name, other).chopped(1) + ' ' + QByteArray(2 * KnownHostsFile::longestLine, 'c') + "\n", Changed, other);
    // A damaged line raises doubt only as long as nothing vouches for the key; the second line
    // does.
    row("Ferrolink's file: a damaged line for the server, and this key", Regular,
        name.toUtf8() + " ssh-ed25519 AAAAbroken\n" + entry(name, self), None, {}, Connects);
    // Damage matters on lines that name this server. These two name others, so the server is
    // simply new.
    row("the user's file: a damaged line for another server", None, {}, Regular,
        "example.org ssh-ed25519 AAAAbroken\n" + QByteArray("example.net ssh-ed25519 ") + otherKey
            + QByteArray("\0\n", 2),
        Records);

    // A negated pattern that matches leaves the line out, as OpenSSH reads it.
    row("the user's file: another key for every host but this one", None, {}, Regular,
        entry(QStringLiteral("*,!") + name, other), Records);
    // The order in the list makes no difference: one negated pattern that matches takes the host
    // out, wherever it stands.
    row("the user's file: another key for every host but this one, the negation first", None, {}, Regular,
        entry(QStringLiteral("!") + name + QStringLiteral(",[%1]:*").arg(ip), other), Records);
    row("Ferrolink's file: another key for every host but this one", Regular,
        entry(QStringLiteral("*,!") + name, other), None, {}, Records);
    // The negated pattern doesn't match this server, so the second one applies and pins another
    // key.
    row("the user's file: another key for every host but another", None, {}, Regular,
        entry(QStringLiteral("!*.example.org,[%1]:*").arg(ip), other), Changed, other);
    // A negated pattern can take a host out but not bring one in, so a list of nothing else names
    // nobody.
    row("the user's file: another key for a negated pattern alone", None, {}, Regular,
        entry(QStringLiteral("!example.org"), other), Records);

    // Files that cannot be used.
    row("Ferrolink's file is a link", Link, entry(name, self), None, {}, Unverifiable);
    // The content behind the link is not used: it has another key, which would be a changed key if
    // it were read. The user's file then decides alone.
    row("Ferrolink's file is a link; the user's has this key", Link, entry(name, other), Regular, entry(name, self),
        Connects);
    // The other way round: the link's target would vouch for the key, and that must not count
    // either.
    row("Ferrolink's file is a link; the user's has another key", Link, entry(name, self), Regular,
        entry(name, other), Changed, other);
    row("Ferrolink's file is a folder", Directory, {}, None, {}, Unverifiable);
    row("Ferrolink's file is a FIFO", Fifo, {}, None, {}, Unverifiable);
    // The server's line is at the very start, yet the file is turned down as a whole and not read
    // up to the bound.
    row("Ferrolink's file is too large", Huge, entry(name, self), None, {}, Unverifiable);
    // Unlike a folder or a link in the file's place, this means there is no file to doubt. The
    // server is new, the connect goes on, and just the recording fails.
    row("Ferrolink's folder is a file", FolderIsFile, {}, None, {}, NotRecorded);
    // For the user's file links are followed, as people do keep it elsewhere and link to it.
    row("the user's file is a link", None, {}, Link, entry(name, other), Changed, other);
    row("the user's file is a folder", None, {}, Directory, {}, Unverifiable);
    row("the user's file is a FIFO", None, {}, Fifo, {}, Unverifiable);
    // The user's file may be large: it is read line by line.
    row("the user's file is larger than Ferrolink's may be", None, {}, Huge, entry(name, self), Connects);
    // A comment as long as Ferrolink's bound stands before the server's line, which must still be
    // found.
    row("the user's file is larger than Ferrolink's may be, another key at its end", None, {}, Regular,
        QByteArray(KnownHostsFile::largestFile, '#') + "\n" + entry(QStringLiteral("example.org"), self)
            + entry(name, other),
        Changed, other);
    // A file that can't be used matters only when nothing else answers for the server.
    row("Ferrolink's file has this key; the user's is a FIFO", Regular, entry(name, self), Fifo, {}, Connects);
}

void TestHostKeys::knownHosts()
{
    QFETCH(QString, host);
    QFETCH(int, ownKind);
    QFETCH(QByteArray, own);
    QFETCH(int, userKind);
    QFETCH(QByteArray, user);
    QFETCH(int, outcome);
    QFETCH(QByteArray, presented);
    QFETCH(QByteArray, known);
    QFETCH(QString, where);
    QVERIFY(place(m_files.ferrolink, ownKind, own));
    QVERIFY(place(m_files.user, userKind, user));
    const QString ownFolder = QFileInfo(m_files.ferrolink).path();
    // Taken before the connect; what comes after is compared with these in content, type and
    // rights.
    const QByteArray ownBefore = snapshot(m_files.ferrolink);
    const QByteArray userBefore = snapshot(m_files.user);
    // Compared with the key in the refusal and in the log. Were it empty, both checks would say
    // little, so it is checked at once.
    const SshHostKey shown = hostKey(presented);
    QVERIFY(!shown.isEmpty());
    const QString server = QStringLiteral("%1:%2").arg(host).arg(m_fx.port);

    auto log = LogCapture::install();
    auto session = std::make_shared<SFTPSession>(site(host, m_fx.port));
    std::optional<TransferError> refusal;
    try {
        awaitTask(session->connect(m_fx.password));
    } catch (const TransferError &error) {
        refusal = error;
    }
    const QString lines = log->lines().join(QLatin1Char('\n'));
    // This line is expected for each outcome, with or without an ending such as " (new)". The
    // checks below add the ending they look for.
    const QString keyLine = QStringLiteral("I transmit SSH host key of %1: %2 %3").arg(server, shown.type, shown.fingerprint);

    if (outcome == Changed || outcome == Unverifiable || outcome == Revoked) {
        QVERIFY2(refusal, qPrintable(QStringLiteral("connected; the log:\n") + lines));
        QVERIFY(!awaitTask(session->isConnected()));
        QCOMPARE(refusal->presentedHostKey(), shown);
        // The line break right behind the fingerprint rules out " (new", so a refused key was not
        // taken for that of a new server.
        QVERIFY2(lines.contains(keyLine + u'\n'), qPrintable(lines));
        QVERIFY2(!lines.contains(QLatin1String("SFTP subsystem open")), qPrintable(lines));
    }
    if (outcome == Changed) {
        QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyChanged));
        const SshHostKey expected = hostKey(known);
        QCOMPARE(refusal->knownHostKey(), expected);
        QCOMPARE(refusal->description(),
                 QStringLiteral("The identity of %1 has changed \u2014 it now shows the %2 key %3, where the %4 key %5 "
                                "was known. This can mean someone is intercepting the connection. No password or key "
                                "was sent.")
                     .arg(server, shown.type, shown.fingerprint, expected.type, expected.fingerprint));
    } else if (outcome == Unverifiable) {
        // The start and the end are the same for each reason. The reason between them is checked
        // through the where column, if the row has one.
        QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyUnverifiable));
        QVERIFY2(refusal->description().startsWith(QStringLiteral("Couldn't check the identity of %1 \u2014 ").arg(server)),
                 qPrintable(refusal->description()));
        QVERIFY2(refusal->description().endsWith(QLatin1String(" No password or key was sent.")),
                 qPrintable(refusal->description()));
    } else if (outcome == Revoked) {
        QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyRevoked));
        QCOMPARE(refusal->description(),
                 QStringLiteral("%1 shows a revoked key \u2014 the %2 key %3 is marked @revoked on %4. Whoever holds a "
                                "revoked key may not be the server. No password or key was sent.")
                     .arg(server, shown.type, shown.fingerprint, where));
        QVERIFY(refusal->recoverySuggestion());
    } else {
        // Connects, Records and NotRecorded all come here: a key that couldn't be written doesn't
        // stop the connection.
        QVERIFY2(!refusal, qPrintable(refusal ? refusal->description() : QString()));
        QVERIFY(awaitTask(session->isConnected()));
        awaitTask(session->disconnect());
    }

    if (!where.isEmpty())
        QVERIFY2(refusal && refusal->description().contains(where), qPrintable(refusal ? refusal->description() : lines));
    if (outcome == Records) {
        // What was in the file stays as it was, byte for byte, and the new line goes to its end.
        // The file must be for the user alone, mode 600.
        const QByteArray line = KnownHostsFile::line(KnownHostsFile::serverName(host, m_fx.port), shown);
        QCOMPARE(snapshot(m_files.ferrolink), QByteArray("file 600: ") + own + line);
        QVERIFY2(lines.contains(keyLine + QStringLiteral(" (new; recorded in %1)\n").arg(m_files.ferrolink)), qPrintable(lines));
    } else {
        QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
    }
    if (outcome == Connects)
        QVERIFY2(lines.contains(keyLine + u'\n'), qPrintable(lines));
    // The error has to follow the key's own line at once, as the two are read together.
    if (outcome == NotRecorded) {
        QVERIFY2(lines.contains(keyLine + QStringLiteral(" (new)\nE transmit Couldn't record the host key of %1: ").arg(server)),
                 qPrintable(lines));
    }
    // The user's file is only ever read, and no half-written file is left behind.
    QCOMPARE(snapshot(m_files.user), userBefore);
    // In the FolderIsFile row there is no folder to list. Elsewhere a name of this form would be a
    // temporary file that was left behind.
    if (QFileInfo(ownFolder).isDir())
        QCOMPARE(QDir(ownFolder).entryList({QStringLiteral(".known_hosts.*")}, QDir::Files | QDir::Hidden), QStringList());
}

// Four sessions go to three servers, two of them to the same one, so three lines are expected.
void TestHostKeys::simultaneousFirstConnectionsRecordOneLine()
{
    // The browser and the queue of a site may meet a new server at the same moment, and other
    // sites other servers: each key is recorded once, and none is lost.
    const QList<std::pair<quint16, QByteArray>> servers = {
        {m_fx.port, m_ed25519}, {m_fx.port, m_ed25519}, {m_fx.legacyPort, m_rsa},
        {m_fx.rekeyPort, publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub"))}};
    std::vector<std::shared_ptr<SFTPSession>> sessions;
    QByteArrayList expected;
    for (const auto &[port, key] : servers) {
        sessions.push_back(std::make_shared<SFTPSession>(site(m_fx.host, port)));
        const QByteArray line = KnownHostsFile::line(KnownHostsFile::serverName(m_fx.host, port), hostKey(key));
        // The server that is met twice adds its line once.
        if (!expected.contains(line))
            expected << line;
    }
    // Calling connect() already starts it, so all four are under way before the first is waited
    // for. The lambda has a name because its captures must live until the coroutine is done.
    auto all = [&]() -> QCoro::Task<void> {
        std::vector<QCoro::Task<void>> connects;
        for (const auto &session : sessions)
            connects.push_back(session->connect(m_fx.password));
        for (auto &connect : connects)
            co_await std::move(connect);
    };
    awaitTask(all());
    for (const auto &session : sessions)
        QVERIFY(awaitTask(session->isConnected()));
    QByteArrayList lines = readFile(m_files.ferrolink).split('\n');
    // The file ends in a line break, so the last piece after splitting is empty. Anything else
    // there would be a line cut short.
    QCOMPARE(lines.takeLast(), QByteArray());
    for (QByteArray &line : lines)
        line += '\n';
    // Which connect records first is left to chance, so the lines are compared as a set, with
    // duplicates still showing.
    std::sort(lines.begin(), lines.end());
    std::sort(expected.begin(), expected.end());
    QCOMPARE(lines, expected);
}

void TestHostKeys::changedKeyIsRefusedBeforeLogin_data()
{
    QTest::addColumn<int>("method");
    QTest::newRow("password") << int(TransferSite::AuthMethod::Password);
    QTest::newRow("private key") << int(TransferSite::AuthMethod::PrivateKey);
}

// Goes through a key's whole life: recorded at first sight, refused after the server got a new
// one, replaced by trust(), and then accepted. It runs for both login methods, as neither a
// password nor a signature may go out before the key is checked.
void TestHostKeys::changedKeyIsRefusedBeforeLogin()
{
    QFETCH(int, method);
    const TransferSite s = site(m_fx.host, m_fx.rekeyPort, TransferSite::AuthMethod(method));
    const QString server = QStringLiteral("%1:%2").arg(m_fx.host).arg(m_fx.rekeyPort);
    const QString name = KnownHostsFile::serverName(m_fx.host, m_fx.rekeyPort);
    const QString accepted = method == int(TransferSite::AuthMethod::Password) ? QStringLiteral("Accepted password for ")
                                                                               : QStringLiteral("Accepted publickey for ");

    // First sight: recorded.
    {
        auto session = std::make_shared<SFTPSession>(s);
        awaitTask(session->connect(secret(s)));
        awaitTask(session->disconnect());
    }
    const QByteArray recorded = readFile(m_files.ferrolink);
    // One line, so the offsets used on it below hold.
    QVERIFY2(recorded.startsWith(name.toUtf8() + " ssh-ed25519 ") && recorded.count('\n') == 1, recorded.constData());

    QString error;
    // The server has a new key from here on, and the recorded line is out of date.
    const QByteArray renewed = m_fx.renewRekeyHostKey(&error).toLatin1();
    FERRO_REQUIRE(!renewed.isEmpty(), error);
    const SshHostKey fresh = hostKey(renewed);

    // The same server with a new key: refused, and its log shows a connection without a login.
    qint64 logSize = QFileInfo(m_fx.rekeyLog()).size();
    std::optional<TransferError> refusal;
    {
        auto session = std::make_shared<SFTPSession>(s);
        try {
            awaitTask(session->connect(secret(s)));
        } catch (const TransferError &e) {
            refusal = e;
        }
        QVERIFY2(refusal, "connected to a server whose host key changed");
        QVERIFY(!awaitTask(session->isConnected()));
    }
    QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyChanged));
    QCOMPARE(refusal->presentedHostKey(), fresh);
    // Cuts the name and the blank behind it off the recorded line, which leaves the type and the
    // key.
    QCOMPARE(refusal->knownHostKey(), hostKey(recorded.mid(name.size() + 1).trimmed()));
    QVERIFY(refusal->description().startsWith(QStringLiteral("The identity of %1 has changed").arg(server)));
    QVERIFY(refusal->description().contains(fresh.fingerprint));
    QVERIFY(refusal->description().contains(refusal->knownHostKey().fingerprint));
    QVERIFY(refusal->description().contains(QLatin1String("someone is intercepting the connection")));
    QStringList connection = connectionLog(logSize);
    const QString joined = connection.join(QLatin1Char('\n'));
    QVERIFY2(connection.size() >= 2 && connection.first().contains(QLatin1String("Connection from")), qPrintable(joined));
    // The words sshd uses for login attempts, good or bad. None of them may be in this
    // connection's part of the log.
    for (const char *login : {"Accepted", "Failed", "Postponed", "authenticating user", "Invalid user", "userauth"})
        QVERIFY2(!joined.contains(QLatin1String(login)), qPrintable(joined));
    // The user name goes out with the first login request, so it must be missing as well.
    QVERIFY2(!joined.contains(m_fx.user), qPrintable(joined));
    // A refusal doesn't touch the file: the old key stays known until the user decides.
    QCOMPARE(readFile(m_files.ferrolink), recorded);

    // Trusted: the new key replaces the old one, and the same site logs in; the same log shows
    // that login, so the check above could see one.
    const std::optional<QString> problem = SshKnownHosts::trust(m_files, s.host, int(s.port), refusal->presentedHostKey());
    QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
    // The old line is gone and not kept beside the new one.
    QCOMPARE(readFile(m_files.ferrolink), KnownHostsFile::line(name, fresh));
    // Measured again, or the refused connection would be found first in the log.
    logSize = QFileInfo(m_fx.rekeyLog()).size();
    {
        auto session = std::make_shared<SFTPSession>(s);
        awaitTask(session->connect(secret(s)));
        QVERIFY(awaitTask(session->isConnected()));
        awaitTask(session->disconnect());
    }
    connection = connectionLog(logSize);
    QVERIFY2(connection.join(QLatin1Char('\n')).contains(accepted + m_fx.user), qPrintable(connection.join(QLatin1Char('\n'))));
}

// Lines that name this server alone are replaced, plain or hashed and whatever their key type.
// Comments, lines that name another host too, and patterns are kept in their order.
void TestHostKeys::trustReplacesOnlyTheServersOwnLines()
{
    const QString name = QStringLiteral("[%1]:%2").arg(m_fx.host).arg(m_fx.port);
    const QByteArray kept = "# notes of mine\n" + entry(QStringLiteral("example.org"), m_otherEd25519)
        + entry(QStringLiteral("example.org,") + name, m_otherEd25519)   // names another host too
        + entry(QStringLiteral("[%1]:*").arg(m_fx.host), m_otherRsa);    // a pattern
    // The first 16 bytes of kept are its comment line with the line break. The server's own lines
    // go before it, behind it and at the very end, so removal is tested at the start, in the
    // middle and on a last line that isn't closed.
    const QByteArray own = entry(name, m_otherEd25519) + kept.left(16) + entry(hashedName(name), m_otherEcdsa)
        + kept.mid(16) + entry(name, m_otherRsa).chopped(1); // the last line without its line break
    // The rights are widened right after this, to show below that the file is back at 600 once it
    // was rewritten.
    QVERIFY(place(m_files.ferrolink, Regular, own));
    ::chmod(QFile::encodeName(m_files.ferrolink).constData(), 0644);

    const SshHostKey key = hostKey(m_ed25519);
    auto log = LogCapture::install();
    const std::optional<QString> problem = SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, key);
    QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
    // The kept lines come first and unchanged, then the new line. Its place at the end doesn't
    // depend on where the old lines were.
    QCOMPARE(snapshot(m_files.ferrolink), QByteArray("file 600: ") + kept + KnownHostsFile::line(name, key));
    QCOMPARE(log->lines(), QStringList{QStringLiteral("I transmit Trusted the new host key of %1:%2: %3 %4 (in %5)")
                                           .arg(m_fx.host)
                                           .arg(m_fx.port)
                                           .arg(key.type, key.fingerprint, m_files.ferrolink)});

    // Trusted, the server's key now matches, although the pattern line names another.
    auto session = std::make_shared<SFTPSession>(site(m_fx.host, m_fx.port));
    // The pattern line with the other RSA key is still there. A line that matches the shown key
    // outweighs one that names another.
    awaitTask(session->connect(m_fx.password));
    QVERIFY(awaitTask(session->isConnected()));
}

void TestHostKeys::trustNeverWritesThroughABadFile()
{
    const SshHostKey key = hostKey(m_ed25519);
    const QString name = QStringLiteral("[%1]:%2").arg(m_fx.host).arg(m_fx.port);
    // The kinds of file that Ferrolink's own may not be. Writing through the link or replacing the
    // folder would change something the user put there.
    for (int kind : {Link, Directory, Fifo, Huge}) {
        // Clears what the kind before has left, as place() expects a free path.
        init();
        QVERIFY(place(m_files.ferrolink, kind, entry(name, m_otherEd25519)));
        const QByteArray before = snapshot(m_files.ferrolink);
        const std::optional<QString> problem = SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, key);
        // The message has to name the file, since it is the user who must put it right.
        QVERIFY2(problem && problem->contains(m_files.ferrolink), qPrintable(problem.value_or(QStringLiteral("trusted"))));
        QCOMPARE(snapshot(m_files.ferrolink), before);
    }
    init();
    // A key that is not one, and a name that would make a pattern of the line.
    SshHostKey broken = key;
    // Takes the last eight characters, so the data ends before the key does.
    broken.base64.chop(8);
    QVERIFY(SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, broken));
    // Nor one whose data names another type: the line written would be damaged.
    SshHostKey saysRsa = key;
    saysRsa.base64 = relabeled(m_ed25519, "ssh-rsa").split(' ')[1];
    QVERIFY(SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, saysRsa));
    // Written as it is, this name would stand for a whole domain.
    QVERIFY(SshKnownHosts::trust(m_files, QStringLiteral("*.example.org"), m_fx.port, key));
    // The blank would end the host list early, and the second name would be read as the key type.
    QVERIFY(SshKnownHosts::trust(m_files, QStringLiteral("a.example.org b.example.org"), m_fx.port, key));
    // None of the four attempts may so much as create the file.
    QCOMPARE(snapshot(m_files.ferrolink), QByteArray("absent"));
}

void TestHostKeys::revokedKeyIsNeverSentALogin_data()
{
    QTest::addColumn<int>("method");
    QTest::addColumn<bool>("inUsersFile");
    QTest::newRow("password, revoked in the user's file") << int(TransferSite::AuthMethod::Password) << true;
    QTest::newRow("private key, revoked in Ferrolink's file") << int(TransferSite::AuthMethod::PrivateKey) << false;
}

void TestHostKeys::revokedKeyIsNeverSentALogin()
{
    QFETCH(int, method);
    QFETCH(bool, inUsersFile);
    const TransferSite s = site(m_fx.host, m_fx.rekeyPort, TransferSite::AuthMethod(method));
    const QString name = KnownHostsFile::serverName(m_fx.host, m_fx.rekeyPort);
    const QByteArray key = publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub"));
    // Known, and then revoked: the revocation wins over the line that knows it.
    const QByteArray revocation = "@revoked " + entry(name, key);
    // In the private key row the pin and the revocation share one file, with the pin first. Order
    // doesn't help it: the revocation still wins.
    QVERIFY(place(m_files.ferrolink, Regular, entry(name, key) + (inUsersFile ? QByteArray() : revocation)));
    if (inUsersFile)
        QVERIFY(place(m_files.user, Regular, revocation));
    const QByteArray ownBefore = snapshot(m_files.ferrolink);

    const qint64 logSize = QFileInfo(m_fx.rekeyLog()).size();
    auto session = std::make_shared<SFTPSession>(s);
    std::optional<TransferError> refusal;
    try {
        awaitTask(session->connect(secret(s)));
    } catch (const TransferError &e) {
        refusal = e;
    }
    QVERIFY2(refusal, "connected to a server whose host key is revoked");
    QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyRevoked));
    QCOMPARE(refusal->presentedHostKey(), hostKey(key));
    QVERIFY(!awaitTask(session->isConnected()));
    const QStringList connection = connectionLog(logSize);
    const QString joined = connection.join(QLatin1Char('\n'));
    QVERIFY2(connection.size() >= 2 && connection.first().contains(QLatin1String("Connection from")), qPrintable(joined));
    for (const char *login : {"Accepted", "Failed", "Postponed", "authenticating user", "Invalid user", "userauth"})
        QVERIFY2(!joined.contains(QLatin1String(login)), qPrintable(joined));
    QVERIFY2(!joined.contains(m_fx.user), qPrintable(joined));
    // Nothing is recorded as trusted, and nothing remembered lets it through later.
    QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
    // A second connect in the same run would succeed if the first had put the key in memory as
    // known.
    QVERIFY(TestTasks::transferFailure(std::make_shared<SFTPSession>(s)->connect(secret(s))));
}

// The authority's key isn't the server's, and still both connects go through: such lines play no
// part in the check. The user is told so at the first connect and not again at the second.
void TestHostKeys::certificateAuthoritiesAreToldOfOnce()
{
    QVERIFY(place(m_files.user, Regular, "@cert-authority " + entry(QStringLiteral("*"), m_otherEd25519)));
    auto log = LogCapture::install();
    for (int i = 0; i < 2; ++i) {
        auto session = std::make_shared<SFTPSession>(site(m_fx.host, m_fx.port));
        awaitTask(session->connect(m_fx.password));
        awaitTask(session->disconnect());
    }
    const QString told = QStringLiteral("I transmit %1 has @cert-authority lines; they are not used, as host "
                                        "certificates aren't checked")
                             .arg(m_files.user);
    // Counts lines that equal the text in full, over both connects.
    QVERIFY2(log->lines().count(told) == 1, qPrintable(log->lines().join(QLatin1Char('\n'))));
}

// Two ways for recording to fail: the folder can't be made, or the file has no room left. The
// reason column is the text that must turn up in the log and in the notice.
void TestHostKeys::changeWithinARunIsRefusedWhenNothingCanBeRecorded_data()
{
    QTest::addColumn<int>("ownKind");
    QTest::addColumn<QByteArray>("own");
    QTest::addColumn<QString>("reason");
    QTest::newRow("the data folder can't be made") << int(FolderIsFile) << QByteArray()
                                                   << QStringLiteral("The folder %1 couldn't be made.")
                                                          .arg(QFileInfo(m_files.ferrolink).path());
    // Just under its bound: the server's line would take it over.
    QByteArray full;
    // Lines of 1001 bytes go in as long as they fit into the bound less 40 bytes, and the last
    // line fills the rest exactly. With 8 MiB that makes 8380 lines and one of 187 signs and a
    // line break. An Ed25519 line is longer than 40 bytes, as its key alone has 68 characters.
    while (full.size() + 1001 <= KnownHostsFile::largestFile - 40)
        full += QByteArray(1000, '#') + '\n';
    full += QByteArray(KnownHostsFile::largestFile - 40 - full.size() - 1, '#') + '\n';
    QTest::newRow("the file would outgrow its bound") << int(Regular) << full
                                                      << QStringLiteral("%1 would grow larger than 8 MiB.")
                                                             .arg(m_files.ferrolink);
}

// A key that can't be written is kept in memory for the run. The test shows that this memory does
// the file's work: a changed key is refused, trust() replaces what is remembered, and the user
// hears of the trouble once.
void TestHostKeys::changeWithinARunIsRefusedWhenNothingCanBeRecorded()
{
    QFETCH(int, ownKind);
    QFETCH(QByteArray, own);
    QFETCH(QString, reason);
    QVERIFY(place(m_files.ferrolink, ownKind, own));
    const QByteArray ownBefore = snapshot(m_files.ferrolink);
    const TransferSite s = site(m_fx.host, m_fx.rekeyPort);
    const SshHostKey first = hostKey(publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub")));

    // First sight: it goes on, though nothing can be written.
    {
        auto log = LogCapture::install();
        auto session = std::make_shared<SFTPSession>(s);
        awaitTask(session->connect(m_fx.password));
        awaitTask(session->disconnect());
        // The connect went through, so the log is where the failure shows at this point.
        QVERIFY2(log->any(QStringLiteral("Couldn't record the host key of %1:%2: %3").arg(s.host).arg(s.port).arg(reason)),
                 qPrintable(log->lines().join(QLatin1Char('\n'))));
    }
    // The file, or whatever stands in its place, must be as before, with no part of a line in it.
    QCOMPARE(snapshot(m_files.ferrolink), ownBefore);

    // Another key within the same run is refused before the login all the same.
    QString error;
    const QByteArray renewed = m_fx.renewRekeyHostKey(&error).toLatin1();
    FERRO_REQUIRE(!renewed.isEmpty(), error);
    const SshHostKey fresh = hostKey(renewed);
    const qint64 logSize = QFileInfo(m_fx.rekeyLog()).size();
    const std::optional<TransferError> refusal =
        TestTasks::transferFailure(std::make_shared<SFTPSession>(s)->connect(m_fx.password));
    QVERIFY2(refusal, "connected to a server whose host key changed within the run");
    QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyChanged));
    QCOMPARE(refusal->presentedHostKey(), fresh);
    // The known key comes from memory, as no file holds it.
    QCOMPARE(refusal->knownHostKey(), first);
    const QString joined = connectionLog(logSize).join(QLatin1Char('\n'));
    // As in the test with a file, neither a login nor the user name may be in the server's log.
    QVERIFY2(!joined.contains(QLatin1String("Accepted")) && !joined.contains(QLatin1String("Failed"))
                 && !joined.contains(m_fx.user),
             qPrintable(joined));

    // The user is told once why identities can't be kept between runs.
    const std::optional<QString> notice = SshKnownHosts::takeUnrememberedNotice();
    // The notice has the server and the same reason as the log line, here worded for the user.
    QCOMPARE(notice.value_or(QStringLiteral("(no notice)")),
             QStringLiteral("The key of %1:%2, a server met for the first time, couldn't be saved: %3")
                 .arg(s.host)
                 .arg(s.port)
                 .arg(reason));
    // Taking the notice clears it, so the user isn't told again at each connect.
    QCOMPARE(SshKnownHosts::takeUnrememberedNotice(), std::nullopt);

    // Trusted, the new key holds for the rest of the run, though it can't be written either.
    QCOMPARE(SshKnownHosts::trust(m_files, s.host, int(s.port), fresh), std::nullopt);
    // The server still shows the renewed key, so it is the remembered trust that lets this connect
    // through.
    auto session = std::make_shared<SFTPSession>(s);
    awaitTask(session->connect(m_fx.password));
    QVERIFY(awaitTask(session->isConnected()));
    QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
    // trust() failed to write too, but the user was already told in this run, so there is no
    // second notice.
    QCOMPARE(SshKnownHosts::takeUnrememberedNotice(), std::nullopt);

    // In a run that has told nothing yet, a trusted key that can't be written is told of as such.
    SshKnownHosts::forgetRememberedKeys();
    // Returns no problem although nothing was written: for the rest of the run the trust holds.
    QCOMPARE(SshKnownHosts::trust(m_files, s.host, int(s.port), fresh), std::nullopt);
    QCOMPARE(SshKnownHosts::takeUnrememberedNotice().value_or(QStringLiteral("(no notice)")),
             QStringLiteral("The new key of %1:%2 that you chose to trust couldn't be saved: %3")
                 .arg(s.host)
                 .arg(s.port)
                 .arg(reason));
}

// The number of openings must not grow with the number of lines or depend on which file answers.
void TestHostKeys::eachFileIsReadOncePerConnect_data()
{
    QTest::addColumn<QByteArray>("own");
    QTest::addColumn<QByteArray>("user");
    const QString name = QStringLiteral("[%1]:%2").arg(m_fx.host).arg(m_fx.port);
    const QByteArray elsewhere = entry(QStringLiteral("example.org"), m_otherEd25519);
    QByteArray many;
    // Hashed lines can't be compared as text: the name has to be hashed with the salt of each
    // line. A thousand of them make a second pass worth avoiding.
    for (int i = 0; i < 1000; ++i)
        many += entry(hashedName(QStringLiteral("host-%1.example.net").arg(i)), m_otherEd25519);
    QTest::newRow("Ferrolink's file names the server") << entry(name, m_ed25519) << elsewhere;
    QTest::newRow("the user's file names the server") << elsewhere << entry(name, m_ed25519);
    QTest::newRow("the user's file names the server among many hashed lines") << elsewhere
                                                                               << many + entry(hashedName(name), m_ed25519);
}

void TestHostKeys::eachFileIsReadOncePerConnect()
{
    QFETCH(QByteArray, own);
    QFETCH(QByteArray, user);
    QVERIFY(place(m_files.ferrolink, Regular, own));
    QVERIFY(place(m_files.user, Regular, user));
    // The kernel tells of every open of a file in the watched folders, in order, as it happens.
    const int watcher = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    QVERIFY(watcher >= 0);
    const auto closeWatcher = qScopeGuard([watcher] { ::close(watcher); });
    // Watches the folder and not the file, so an opening is seen by name even if the file were
    // replaced meanwhile. The files were placed before, so the test's own openings don't count.
    const int ownWatch = ::inotify_add_watch(watcher, QFile::encodeName(QFileInfo(m_files.ferrolink).path()).constData(), IN_OPEN);
    const int userWatch = ::inotify_add_watch(watcher, QFile::encodeName(QFileInfo(m_files.user).path()).constData(), IN_OPEN);
    QVERIFY(ownWatch >= 0 && userWatch >= 0);

    auto session = std::make_shared<SFTPSession>(site(m_fx.host, m_fx.port));
    awaitTask(session->connect(m_fx.password));
    QVERIFY(awaitTask(session->isConnected()));
    awaitTask(session->disconnect());

    int ownOpens = 0;
    int userOpens = 0;
    alignas(inotify_event) char buffer[65536];
    // The connect is over and its events are waiting. The watcher doesn't block, so the read fails
    // once they are used up, and that ends the loop.
    for (;;) {
        const ssize_t n = ::read(watcher, buffer, sizeof buffer);
        if (n <= 0)
            break;
        for (ssize_t at = 0; at < n;) {
            const auto *event = reinterpret_cast<const inotify_event *>(buffer + at);
            // Both files have the same name in different folders, so the watch number tells whose
            // opening it was.
            if (event->len > 0 && QByteArray(event->name) == QFileInfo(m_files.ferrolink).fileName().toUtf8()) {
                ownOpens += event->wd == ownWatch;
                userOpens += event->wd == userWatch;
            }
            at += ssize_t(sizeof(inotify_event) + event->len);
        }
    }
    // One opening has to serve everything: the choice of key types to ask for, the search for the
    // key and the check for revocations.
    QCOMPARE(ownOpens, 1);
    QCOMPARE(userOpens, 1);
}

// Eight processes record 25 servers each in one file, so 200 lines must be there in the end. A
// writer that read the file, added its line and wrote it back without the lock would drop what
// others added in between.
void TestHostKeys::writersInSeveralProcessesKeepEveryLine()
{
    // Ferrolink may run twice (a second instance, a helper): each records the servers it meets,
    // and none may lose the lines of another.
    constexpr int processes = 8;
    constexpr int each = 25;
    std::vector<std::unique_ptr<QProcess>> writers;
    for (int p = 0; p < processes; ++p) {
        auto writer = std::make_unique<QProcess>();
        // The writers' output goes through, while their errors are kept for the message below.
        writer->setProcessChannelMode(QProcess::ForwardedOutputChannel);
        // The prefix keeps the names of the writers apart: the fourth records "w3-0.example" to
        // "w3-24.example".
        writer->start(QStringLiteral(KNOWNHOSTS_WRITER), {QString::number(each), QStringLiteral("w%1-").arg(p)});
        QVERIFY2(writer->waitForStarted(30000), qPrintable(writer->errorString()));
        writers.push_back(std::move(writer));
    }
    // All at once, once every one has made its keys (a write waits for the event loop unless
    // flushed).
    for (const auto &writer : writers)
        writer->write("go\n");
    // Waiting sends the line off at once. Each writer has been blocked on its input since its keys
    // were made, or will read the line as soon as they are.
    for (const auto &writer : writers)
        QVERIFY(writer->waitForBytesWritten(30000));
    for (const auto &writer : writers) {
        // The time is long because the writers queue for the lock, 200 times in all.
        QVERIFY2(writer->waitForFinished(120000), "a writer did not finish within 120 s");
        QVERIFY2(writer->exitStatus() == QProcess::NormalExit && writer->exitCode() == 0,
                 qPrintable(QString::fromLocal8Bit(writer->readAllStandardError())));
    }
    QStringList names;
    // The writers use port 22, so the name stands in the line without brackets or port and ends at
    // the first blank.
    for (const QByteArray &line : readFile(m_files.ferrolink).split('\n')) {
        if (!line.isEmpty())
            names << QString::fromUtf8(line.left(line.indexOf(' ')));
    }
    QStringList expected;
    for (int p = 0; p < processes; ++p) {
        for (int i = 0; i < each; ++i)
            expected << QStringLiteral("w%1-%2.example").arg(p).arg(i);
    }
    names.sort();
    expected.sort();
    // Compared first, as a wrong number says more about lost lines than the first name that
    // differs.
    QCOMPARE(names.size(), expected.size());
    QCOMPARE(names, expected);
}

// The user's choice doesn't override a revocation, whichever file it is in.
void TestHostKeys::trustRefusesARevokedKey()
{
    const QString name = QStringLiteral("[%1]:%2").arg(m_fx.host).arg(m_fx.port);
    QVERIFY(place(m_files.ferrolink, Regular, entry(name, m_otherEd25519)));
    QVERIFY(place(m_files.user, Regular, "# revoked\n@revoked " + entry(hashedName(name), m_ed25519)));
    const QByteArray before = snapshot(m_files.ferrolink);
    const std::optional<QString> problem = SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, hostKey(m_ed25519));
    QVERIFY2(problem && problem->contains(QStringLiteral("Line 2 of %1").arg(m_files.user))
                 && problem->contains(QLatin1String("revoked")),
             qPrintable(problem.value_or(QStringLiteral("trusted"))));
    QCOMPARE(snapshot(m_files.ferrolink), before);
    const std::optional<TransferError> refusal =
        TestTasks::transferFailure(std::make_shared<SFTPSession>(site(m_fx.host, m_fx.port))->connect(m_fx.password));
    QVERIFY(refusal);
    // Ferrolink's file pins another key, which by itself would be a changed key. The revocation is
    // the graver finding and is the one told.
    QCOMPARE(int(refusal->kind()), int(TransferError::Kind::HostKeyRevoked));
}

// Damaged lines for the server go with its old keys, or they would keep raising doubt about it.
// Lines with a marker stay, as removing a revocation would bring a revoked key back.
void TestHostKeys::trustReplacesTheServersDamagedLinesButNoMarkers()
{
    const QString name = QStringLiteral("[%1]:%2").arg(m_fx.host).arg(m_fx.port);
    const QByteArray kept = "@revoked " + entry(name, m_otherEd25519) + "@cert-authority " + entry(name, m_otherRsa)
        + entry(QStringLiteral("example.org"), m_otherEd25519);
    // The three damaged lines, one with a key that can't be decoded, one without a key and one
    // with a NUL, stand between the kept ones. What is left must be kept exactly.
    const QByteArray own = name.toUtf8() + " ssh-ed25519 AAAAbroken\n" + kept.left(kept.indexOf('\n') + 1)
        + name.toUtf8() + " ssh-ed25519\n" + kept.mid(kept.indexOf('\n') + 1)
        + name.toUtf8() + " ssh-ed25519 " + m_otherEd25519.split(' ')[1] + QByteArray("\0\n", 2);
    QVERIFY(place(m_files.ferrolink, Regular, own));
    const SshHostKey key = hostKey(m_ed25519);
    const std::optional<QString> problem = SshKnownHosts::trust(m_files, m_fx.host, m_fx.port, key);
    QVERIFY2(!problem, qPrintable(problem.value_or(QString())));
    // The revocation names another key, so it stays and still doesn't stand in the way of the new
    // line.
    QCOMPARE(snapshot(m_files.ferrolink), QByteArray("file 600: ") + kept + KnownHostsFile::line(name, key));
    auto session = std::make_shared<SFTPSession>(site(m_fx.host, m_fx.port));
    awaitTask(session->connect(m_fx.password));
    QVERIFY(awaitTask(session->isConnected()));
}

// The rows cover the names a line can have for one server, and damage that hides what a line says.
// In doubt the result is a refusal: a line that may revoke the key counts against it even if a
// readable line pins it.
void TestHostKeys::revocationsAndPinsUnderEveryName_data()
{
    QTest::addColumn<QString>("host");
    QTest::addColumn<QByteArray>("own");     // Ferrolink's file, absent when empty
    QTest::addColumn<QByteArray>("user");    // the user's file, absent when empty
    QTest::addColumn<bool>("remembered");    // the key trusted earlier in this run, nothing written
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("where");      // what a refusal names, or the name a new line gets
    QTest::addColumn<bool>("trustable");     // whether Trust New Key may take the server's key

    // The rekey server: its log tells the login requests of each connection.
    const QByteArray key = publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub"));
    const QByteArray other = m_otherEd25519;
    const QByteArray otherRsa = m_otherRsa;
    const QString ip = m_fx.host;
    const QString name = KnownHostsFile::serverName(ip, m_fx.rekeyPort);
    const QString v6 = QStringLiteral("[::1]:%1").arg(m_fx.rekeyPort);
    const QString longV6 = QStringLiteral("0:0:0:0:0:0:0:1");
    // Long enough that what follows the blanks is past the part of a line that is read.
    const QByteArray blanks(KnownHostsFile::longestLine + 100, ' ');
    QByteArray fleet;
    // Grows by whole names until it is over the line bound. It ends in a comma, so the server's
    // name can be added and lies beyond the bound.
    for (int i = 0; fleet.size() <= KnownHostsFile::longestLine; ++i)
        fleet += QStringLiteral("host-%1.example.net,").arg(i).toUtf8();
    const QString userAt = QStringLiteral("Line %1 of ") + m_files.user;
    // The two spellings have the same use as in the table above: "Line" starts a sentence about a
    // line that can't be read, "line" stands in one about a revocation.
    const QString ownAt = QStringLiteral("Line %1 of ") + m_files.ferrolink;
    const QString userOn = QStringLiteral("line %1 of ") + m_files.user;
    const QString ownOn = QStringLiteral("line %1 of ") + m_files.ferrolink;

    // With trustable true, the test doesn't try trust() at all. Only the rows with false check
    // that it refuses.
    auto row = [&](const char *label, const QString &host, const QByteArray &own, const QByteArray &user,
                   bool remembered, int outcome, const QString &where = {}, bool trustable = true) {
        QTest::newRow(label) << host << own << user << remembered << outcome << where << trustable;
    };
    // A readable line for the very key the server shows, which would let it in on its own.
    const QByteArray pin = entry(name, key);

    // A revocation that can't be read, of a key a pin vouches for: it may revoke that very key.
    const QList<std::pair<const char *, QByteArray>> damaged = {
        {"a NUL after the key", "@revoked " + name.toUtf8() + ' ' + key + QByteArray("\0 comment\n", 10)},
        {"a form feed after the key", "@revoked " + name.toUtf8() + ' ' + key + "\f\n"},
        {"a host list over the line bound", "@revoked " + fleet + name.toUtf8() + ' ' + key + '\n'},
        {"blanks over the line bound after the marker", "@revoked" + blanks + name.toUtf8() + ' ' + key + '\n'},
    };
    // Each kind of damage is tried with the pin in Ferrolink's file, in the user's file before the
    // revocation, in memory, and with both lines in Ferrolink's file. The line number is 2 where
    // the pin comes first.
    for (const auto &[what, revocation] : damaged) {
        const QByteArray label = QByteArray("the user's file revokes it with ") + what;
        row(label + ", pinned in Ferrolink's file", ip, pin, revocation, false, Unverifiable, userAt.arg(1), false);
        row(label + ", pinned there too", ip, {}, pin + revocation, false, Unverifiable, userAt.arg(2), false);
        row(label + ", pinned in this run", ip, {}, revocation, true, Unverifiable, userAt.arg(1), false);
        row(QByteArray("Ferrolink's file revokes it with ") + what + ", pinned there too", ip, pin + revocation, {}, false,
            Unverifiable, ownAt.arg(2), false);
    }
    // Blanks over the line bound hide what follows them: a pin of another key, or a revocation.
    row("Ferrolink's file: another key behind blanks over the line bound", ip, blanks + entry(name, other), {}, false,
        Unverifiable, ownAt.arg(1));
    // Nothing shows whom the hidden line names, so it can't be passed over as another server's. No
    // marker was seen, so trust() isn't ruled out.
    row("the user's file: another key behind blanks over the line bound", ip, {}, blanks + entry(name, other), false,
        Unverifiable, userAt.arg(1));
    // What is hidden is a revocation, and the pin in Ferrolink's file must not settle the matter.
    row("the user's file: this key revoked behind blanks over the line bound, pinned in Ferrolink's", ip, pin,
        blanks + "@revoked " + pin, false, Unverifiable, userAt.arg(1), false);

    // A revocation names the server without its port too, as OpenSSH looks it up.
    row("the user's file revokes it for the host without the port", ip, {}, "@revoked " + entry(ip, key), false,
        Revoked, userOn.arg(1), false);
    // The hashed name is that of the bare address, so it is found only if that form is hashed and
    // compared as well.
    row("the user's file revokes it for the host without the port, hashed, pinned in Ferrolink's", ip, pin,
        "@revoked " + entry(hashedName(ip), key), false, Revoked, userOn.arg(1), false);
    row("Ferrolink's file revokes it for the host without the port, beside its pin", ip,
        pin + "@revoked " + entry(ip, key), {}, false, Revoked, ownOn.arg(2), false);
    // A key held in memory is no stronger than one in a file: the revocation wins over it too.
    row("the user's file revokes it for the host without the port, pinned in this run", ip, {},
        "@revoked " + entry(ip, key), true, Revoked, userOn.arg(1), false);
    // A pin does not: OpenSSH takes the server for a new one.
    row("the user's file pins another key for the host without the port", ip, {}, entry(ip, other), false, Records, name);

    // An address in any of its forms is the one address.
    row("the user's file revokes it for [::1], the site says 0:0:0:0:0:0:0:1", longV6, {},
        "@revoked " + entry(v6, key), false, Revoked, userOn.arg(1), false);
    // Both steps at once: the address is brought to its short form, and the port is left off.
    row("the user's file revokes it for ::1 without the port, the site says 0:0:0:0:0:0:0:1", longV6, {},
        "@revoked " + entry(QStringLiteral("::1"), key), false, Revoked, userOn.arg(1), false);
    row("Ferrolink's file pins another key for [::1], the site says 0:0:0:0:0:0:0:1", longV6, entry(v6, other), {},
        false, Changed, {});
    // A hash can't be normalized, so it is the site's address that has to be brought to the form
    // that was hashed.
    row("the user's file pins another key for [::1], hashed, the site says 0::1", QStringLiteral("0::1"), {},
        entry(hashedName(v6), other), false, Changed, {});
    row("Ferrolink's file pins it for [::1], the site says 0:0:0:0:0:0:0:1", longV6, entry(v6, key), {}, false,
        Connects);
    // The long form in the line is the site's own spelling, and it is looked up beside the short
    // one. A known key must not be forgotten because of how it was once written.
    row("a line recorded under the site's own way of writing the address still counts", longV6,
        entry(QStringLiteral("[%1]:%2").arg(longV6).arg(m_fx.rekeyPort), other), {}, false, Changed, {});
    // New lines get the short form, the one in which OpenSSH would look the server up.
    row("a new server at 0:0:0:0:0:0:0:1 is recorded as [::1]", longV6, {}, {}, false, Records, v6);
    row("the user's file pins another key for 127.0.0.1, the site says 127.1", QStringLiteral("127.1"), {},
        entry(name, other), false, Changed, {});

    // A damaged line may hold the very key the server shows: a readable line of another key
    // beside it decides nothing.
    row("Ferrolink's file: a damaged line, then another key", ip,
        name.toUtf8() + " ssh-ed25519 AAAAbroken\n" + entry(name, other), {}, false, Unverifiable, ownAt.arg(1));
    // The second line has the server's key with a form feed behind it. Calling this a changed key
    // would be wrong, as the damaged line may be the one that is right.
    row("Ferrolink's file: another key, then a damaged line", ip,
        entry(name, otherRsa) + name.toUtf8() + " ssh-ed25519 " + key.split(' ')[1] + "\f\n", {}, false, Unverifiable,
        ownAt.arg(2));
    row("the user's file: a damaged line, then another key, hashed", ip, {},
        hashedName(name) + " ssh-ed25519 " + key.split(' ')[1] + QByteArray("\0\n", 2) + entry(hashedName(name), other),
        false, Unverifiable, userAt.arg(1));

    // This very key, its data saying it is of another type than the line names: OpenSSH drops
    // such a line, so it vouches for nothing, and it may have been meant as another key.
    const QByteArray saysRsa = relabeled(key, "ssh-rsa");
    const QString otherType = QStringLiteral(" names it but has key data of another type.");
    row("the user's file: this key with data of another type, beside another key", ip, {},
        entry(name, saysRsa) + entry(name, other), false, Unverifiable, userAt.arg(1) + otherType);
    row("Ferrolink's file: this key with data of another type", ip, entry(name, saysRsa), {}, false, Unverifiable,
        ownAt.arg(1) + otherType);
    // The readable line vouches for the key, and the damaged one has no marker, so it doesn't
    // weigh against it.
    row("the user's file: this key with data of another type, hashed, after this key", ip, {},
        pin + entry(hashedName(name), relabeled(key, "ssh-ed448")), false, Connects);
    // With the marker the same damage does weigh: the line may revoke the key, and the pin doesn't
    // help.
    row("the user's file revokes it with data of another type, pinned in Ferrolink's file", ip, pin,
        "@revoked " + entry(name, relabeled(key, "ssh-ed25519-cert-v01@openssh.com")), false, Unverifiable,
        QStringLiteral("Line 1 of %1 may revoke its key but has key data of another type.").arg(m_files.user), false);
}

void TestHostKeys::revocationsAndPinsUnderEveryName()
{
    QFETCH(QString, host);
    QFETCH(QByteArray, own);
    QFETCH(QByteArray, user);
    QFETCH(bool, remembered);
    QFETCH(int, outcome);
    QFETCH(QString, where);
    QFETCH(bool, trustable);
    // Hosts with a colon are IPv6 addresses, and they need the server to listen there.
    if (host.contains(u':') && !m_fx.rekeyOnIpv6)
        QSKIP("the rekey server doesn't listen on ::1 (this machine had no IPv6 loopback address)");
    const SshHostKey key = hostKey(publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub")));
    if (remembered) {
        // Trusted while nothing can be written: the key holds in memory only.
        QVERIFY(place(m_files.ferrolink, FolderIsFile, {}));
        // trust() reports no problem, as the key holds for the run. The notice taken next shows
        // that it really wasn't written.
        QCOMPARE(SshKnownHosts::trust(m_files, host, m_fx.rekeyPort, key), std::nullopt);
        // Taken here so that it doesn't stay behind for later.
        QVERIFY(SshKnownHosts::takeUnrememberedNotice());
    } else if (!own.isEmpty()) {
        QVERIFY(place(m_files.ferrolink, Regular, own));
    }
    if (!user.isEmpty())
        QVERIFY(place(m_files.user, Regular, user));
    expectVerdict(host, own, outcome, where, trustable);
}

void TestHostKeys::expectVerdict(const QString &host, const QByteArray &own, int outcome, const QString &where,
                                 bool trustable, const std::optional<QByteArray> &ownAfter, qint64 timeout)
{
    TransferSite s = site(host, m_fx.rekeyPort);
    s.connectionTimeout = timeout;
    // Read at each call, as other tests renew the server's key.
    const SshHostKey key = hostKey(publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub")));
    const QByteArray ownBefore = snapshot(m_files.ferrolink);
    QByteArrayList othersBefore;
    // The four files OpenSSH reads. Whatever the verdict, none of them may change.
    for (const QString &file : m_files.openSsh())
        othersBefore << snapshot(file);
    auto othersUnchanged = [&] {
        for (qsizetype i = 0; i < othersBefore.size(); ++i) {
            if (snapshot(m_files.openSsh()[i]) != othersBefore[i])
                return false;
        }
        return true;
    };

    const qint64 logSize = QFileInfo(m_fx.rekeyLog()).size();
    auto session = std::make_shared<SFTPSession>(s);
    std::optional<TransferError> refusal;
    try {
        awaitTask(session->connect(m_fx.password));
    } catch (const TransferError &error) {
        refusal = error;
    }
    // The server's log has the whole connection once it ended.
    const bool connected = awaitTask(session->isConnected());
    // Ends the connection if there was one, since connectionLog() waits for the line about its
    // end. Whether it was connected has been asked before.
    awaitTask(session->disconnect());
    const QStringList connection = connectionLog(logSize);
    const QString joined = connection.join(QLatin1Char('\n'));
    const int logins = loginRequests(connection);

    if (outcome == Connects || outcome == Records) {
        QVERIFY2(!refusal, qPrintable(refusal ? refusal->description() : QString()));
        QVERIFY(connected);
        // Shows that loginRequests() does see a login when there is one, which gives the check for
        // none its worth.
        QVERIFY2(logins > 0, qPrintable(joined));
        // For this outcome where is not part of a message but the name that the new line must
        // carry.
        if (outcome == Records)
            QCOMPARE(snapshot(m_files.ferrolink), QByteArray("file 600: ") + own + KnownHostsFile::line(where, key));
        else
            QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
        QVERIFY(othersUnchanged());
        return;
    }
    QVERIFY2(refusal, qPrintable(QStringLiteral("connected with %1 login request(s):\n%2").arg(logins).arg(joined)));
    QVERIFY(!connected);
    // The point of the whole check: the refusal came before anything of the login went out.
    QVERIFY2(logins == 0, qPrintable(joined));
    // No login lines would also be true of an empty log, so the connection itself has to be in it.
    QVERIFY2(connection.size() >= 2 && connection.first().contains(QLatin1String("Connection from")), qPrintable(joined));
    const TransferError::Kind kind = outcome == Revoked ? TransferError::Kind::HostKeyRevoked
                                   : outcome == Changed ? TransferError::Kind::HostKeyChanged
                                                        : TransferError::Kind::HostKeyUnverifiable;
    QVERIFY2(refusal->kind() == kind, qPrintable(refusal->description()));
    QCOMPARE(refusal->presentedHostKey(), key);
    // An empty where is contained in any text, so rows without one check just the kind.
    QVERIFY2(refusal->description().contains(where), qPrintable(refusal->description()));
    // With ownAfter another program wrote the file meanwhile, and its content has to be there and
    // nothing else. Its rights are that program's affair, so they aren't compared.
    if (ownAfter)
        QCOMPARE(readFile(m_files.ferrolink), *ownAfter);
    else
        QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
    QVERIFY(othersUnchanged());

    // Trust New Key may not take a key that a revocation names, or may name.
    if (!trustable) {
        // Refused even though the user asks for it, and the file stays as it was.
        const std::optional<QString> problem = SshKnownHosts::trust(m_files, host, m_fx.rekeyPort, key);
        QVERIFY2(problem, "trusted a key a revocation names, or may name");
        QCOMPARE(snapshot(m_files.ferrolink), ownBefore);
        // The refused trust must not have left the key in memory, where the next connect would
        // find it.
        QVERIFY(TestTasks::transferFailure(std::make_shared<SFTPSession>(s)->connect(m_fx.password)));
    }
}

void TestHostKeys::filesOfTheUserAndTheSystemCountAsOne_data()
{
    QTest::addColumn<QByteArray>("own");     // Ferrolink's file, absent when empty
    QTest::addColumn<QByteArray>("user");    // ~/.ssh/known_hosts
    QTest::addColumn<QByteArray>("user2");   // ~/.ssh/known_hosts2
    QTest::addColumn<QByteArray>("system");  // ssh_known_hosts of the system
    QTest::addColumn<QByteArray>("system2"); // ssh_known_hosts2 of the system
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("where");
    QTest::addColumn<bool>("trustable");

    const QByteArray key = publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub"));
    const QString name = KnownHostsFile::serverName(m_fx.host, m_fx.rekeyPort);
    const QByteArray pin = entry(name, key);
    const QByteArray other = entry(name, m_otherEd25519);
    const QString user2 = m_files.user2;
    const QString system = m_files.system.value(0);
    const QString system2 = m_files.system.value(1);
    // The order of the columns is the order of the files: Ferrolink's, the user's two, the
    // system's two.
    auto row = [](const char *label, const QByteArray &own, const QByteArray &user, const QByteArray &user2,
                  const QByteArray &system, const QByteArray &system2, int outcome, const QString &where = {},
                  bool trustable = true) {
        QTest::newRow(label) << own << user << user2 << system << system2 << outcome << where << trustable;
    };

    // OpenSSH reads the four as one: a revocation in any of them wins, a pin of another key in
    // any of them is a changed key unless one of them pins this one.
    row("the system's file revokes it, pinned in Ferrolink's file", pin, {}, {}, "@revoked " + pin, {}, Revoked,
        QStringLiteral("line 1 of ") + system, false);
    row("the system's second file revokes it, hashed, pinned in the user's file", {}, pin, {}, {},
        "# fleet\n@revoked " + entry(hashedName(name), key), Revoked, QStringLiteral("line 2 of ") + system2, false);
    row("the user's second file revokes it for every host, pinned in the system's file", {}, {},
        "@revoked " + entry(QStringLiteral("*"), key), pin, {}, Revoked, QStringLiteral("line 1 of ") + user2, false);
    row("the system's file pins another key", {}, {}, {}, other, {}, Changed);
    row("the system's second file pins another key, hashed", {}, {}, {}, {}, entry(hashedName(name), m_otherEd25519),
        Changed);
    row("the user's second file pins another key", {}, {}, other, {}, {}, Changed);
    // The expected outcome is Connects and not Records: a server known to the system isn't written
    // to Ferrolink's file again.
    row("the system's file pins it: nothing is recorded", {}, {}, {}, pin, {}, Connects);
    // A match in any of the four files outweighs another key in an earlier one, as they are read
    // as one.
    row("the user's file pins another key, the system's second file this one", {}, other, {}, {}, pin, Connects);
    // Ferrolink's file is asked before those four, so the other key in the system's file isn't
    // reached.
    row("Ferrolink's file pins it, the system's file another key", pin, {}, {}, other, {}, Connects);
    // The revocation is for a key the server doesn't have and pins nothing, so the server is new.
    row("the system's file revokes another key", {}, {}, {}, "@revoked " + other, {}, Records, name);
    // The same damage rules as for the user's file.
    row("the system's file: a revocation that can't be read, pinned in Ferrolink's file", pin, {}, {},
        "@revoked " + name.toUtf8() + ' ' + key + QByteArray("\0\n", 2), {}, Unverifiable,
        QStringLiteral("Line 1 of ") + system, false);
    row("the user's second file: only a damaged line for the server", {}, {},
        name.toUtf8() + " ssh-ed25519 AAAAbroken\n", {}, {}, Unverifiable, QStringLiteral("Line 1 of ") + user2);
    // place() makes a folder of this text. With no line for the server anywhere, the file that
    // can't be read may be the one that had it.
    row("the system's file is a folder, nothing else names the server", {}, {}, {}, folderInstead, {}, Unverifiable,
        system + QStringLiteral(" isn't a regular file."));
    row("the system's file is a folder, the user's file pins it", {}, pin, {}, folderInstead, {}, Connects);
}

void TestHostKeys::filesOfTheUserAndTheSystemCountAsOne()
{
    QFETCH(QByteArray, own);
    QFETCH(QByteArray, user);
    QFETCH(QByteArray, user2);
    QFETCH(QByteArray, system);
    QFETCH(QByteArray, system2);
    QFETCH(int, outcome);
    QFETCH(QString, where);
    QFETCH(bool, trustable);
    const std::pair<QString, QByteArray> files[] = {{m_files.ferrolink, own}, {m_files.user, user},
                                                    {m_files.user2, user2}, {m_files.system.value(0), system},
                                                    {m_files.system.value(1), system2}};
    for (const auto &[path, content] : files) {
        // A file without content is left out altogether, so most rows also show that missing files
        // are no obstacle.
        if (!content.isEmpty())
            QVERIFY(place(path, Regular, content));
    }
    expectVerdict(m_fx.host, own, outcome, where, trustable);
}

void TestHostKeys::lockHeldPastTheSiteLimit_data()
{
    QTest::addColumn<bool>("writing");
    QTest::newRow("the holder changes nothing") << false;
    // A file that keeps changing must not make the wait start over, so the limit has to hold in
    // this case too.
    QTest::newRow("the holder keeps changing the file") << true;
}

void TestHostKeys::lockHeldPastTheSiteLimit()
{
    // Another program holds the lock of Ferrolink's file for longer than the site's time limit
    // while a connect records a new server: the connect waits for it that long and no longer,
    // goes on (the wait was not the network's), keeps the key for this run, and says why it
    // wasn't saved. So does a trust.
    QFETCH(bool, writing);
    TransferSite s = site(m_fx.host, m_fx.port);
    // Short, so that the wait ends long before the holder lets go after a minute.
    s.connectionTimeout = 3;
    const QString server = QStringLiteral("%1:%2").arg(s.host).arg(s.port);
    const QString path = m_files.ferrolink;
    int lock = takeForeignLock(path);
    QVERIFY(lock >= 0);
    std::atomic<bool> done = false;
    std::atomic<bool> released = false;
    std::thread holder([&] {
        // Holds on until the test has seen what it waits for, or a minute has passed.
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        QFile file(path);
        // Opened for appending: each line goes to the end, and the file changes about every 50 ms.
        const bool changing = writing && file.open(QIODevice::Append);
        while (!done && std::chrono::steady_clock::now() < giveUp) {
            if (changing) {
                file.write("# busy\n");
                file.flush();
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        // Set before the lock is let go. If the connect got on only because the lock came free,
        // the check below sees true here.
        released = true;
        ::close(std::exchange(lock, -1));
    });
    // Runs however the test is left, by a failed check as well. A thread that is still going when
    // its object is destroyed would end the program.
    const auto join = qScopeGuard([&] {
        done = true;
        holder.join();
    });

    auto log = LogCapture::install();
    auto session = std::make_shared<SFTPSession>(s);
    std::optional<TransferError> failure;
    try {
        awaitTask(session->connect(m_fx.password));
    } catch (const TransferError &error) {
        failure = error;
    }
    // The order matters: the holder is still holding on, so the connect must have given up by
    // itself.
    QVERIFY2(!released, "the connect waited until the other program let go of the file");
    QVERIFY2(!failure, qPrintable(failure ? failure->description() : QString()));
    QVERIFY(awaitTask(session->isConnected()));
    awaitTask(session->disconnect());
    // Names the limit the site has, 3 s, and not how long the lock was really held.
    const QString why = QStringLiteral("%1 stayed locked by another program for 3 s.").arg(path);
    QVERIFY2(log->any(QStringLiteral("Couldn't record the host key of %1: %2 It is remembered until Ferrolink quits.")
                          .arg(server, why)),
             qPrintable(log->lines().join(QLatin1Char('\n'))));
    QCOMPARE(SshKnownHosts::takeUnrememberedNotice().value_or(QStringLiteral("(no notice)")),
             QStringLiteral("The key of %1, a server met for the first time, couldn't be saved: %2").arg(server, why));
    // The connect gave up on the lock, so it must not have written without it.
    QVERIFY(!readFile(path).contains(KnownHostsFile::serverName(s.host, s.port).toUtf8()));

    // Trust New Key in the same straits: bounded by the limit it is given.
    SshKnownHosts::forgetRememberedKeys();
    int waits = 0;
    // The limit of 2 s is given to the call and differs from the site's 3 s, so the notice shows
    // which one was used. The callback tells the caller that a wait has begun.
    const std::optional<QString> problem =
        SshKnownHosts::trust(m_files, s.host, s.port, hostKey(m_ed25519), std::chrono::seconds(2), [&waits] { ++waits; });
    QVERIFY2(!released, "the trust waited until the other program let go of the file");
    QCOMPARE(problem, std::nullopt);
    // Once for the whole wait, not once for each try at the lock.
    QCOMPARE(waits, 1);
    QCOMPARE(SshKnownHosts::takeUnrememberedNotice().value_or(QStringLiteral("(no notice)")),
             QStringLiteral("The new key of %1 that you chose to trust couldn't be saved: %2 stayed locked by another "
                            "program for 2 s.")
                 .arg(server, path));
    QVERIFY(!readFile(path).contains(KnownHostsFile::serverName(s.host, s.port).toUtf8()));
}

void TestHostKeys::linesWrittenWhileTheLockIsAwaitedCount_data()
{
    QTest::addColumn<QByteArray>("line");
    // Decides whether the holder lets go after writing or holds on until the connect is over.
    QTest::addColumn<bool>("keeps"); // the lock, past the site's time limit
    QTest::addColumn<int>("outcome");
    QTest::addColumn<QString>("where");
    const QByteArray key = publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub"));
    const QString name = KnownHostsFile::serverName(m_fx.host, m_fx.rekeyPort);
    const QByteArray revocation = "@revoked " + entry(name, key);
    QTest::newRow("a revocation that can't be read")
        << QByteArray("@revoked " + name.toUtf8() + ' ' + key + QByteArray("\0 comment\n", 10)) << false
        << int(Unverifiable) << QStringLiteral("Line 1 of %1 may revoke its key but holds a NUL byte.").arg(m_files.ferrolink);
    QTest::newRow("a revocation") << revocation << false << int(Revoked) << QStringLiteral("line 1 of ") + m_files.ferrolink;
    // Read in time, this line makes the server a known one with another key. Had the connect
    // relied on its first reading, it would have taken the server for new.
    QTest::newRow("a pin of another key") << entry(name, m_otherEd25519) << false << int(Changed) << QString();
    // Given up on, the lock still lets the file be read.
    QTest::newRow("a revocation, the lock kept past the site's time limit")
        << revocation << true << int(Revoked) << QStringLiteral("line 1 of ") + m_files.ferrolink;
}

void TestHostKeys::linesWrittenWhileTheLockIsAwaitedCount()
{
    // A connect meets a new server while another program holds the file's lock; what that
    // program writes before it lets go decides, as if it had been there from the start.
    QFETCH(QByteArray, line);
    QFETCH(bool, keeps);
    QFETCH(int, outcome);
    QFETCH(QString, where);
    const QString path = m_files.ferrolink;
    int lock = takeForeignLock(path);
    QVERIFY(lock >= 0);
    // The watch starts after the test took the lock itself, so the first opening of the lock file
    // it sees is the connect's. The folder exists because taking the lock made it.
    const int watcher = ::inotify_init1(IN_CLOEXEC);
    QVERIFY(watcher >= 0);
    const auto closeWatcher = qScopeGuard([watcher] { ::close(watcher); });
    QVERIFY(::inotify_add_watch(watcher, QFile::encodeName(QFileInfo(path).path()).constData(), IN_OPEN) >= 0);
    std::atomic<bool> written = false;
    std::atomic<bool> done = false;
    // The connect has read the files and found nothing when it opens the lock, so a line written
    // now can be seen only by reading again. The lock is let go after the writing, not before.
    std::thread holder([&] {
        // Once the connect opened the lock to wait for it.
        if (awaitOpen(watcher, QFileInfo(KnownHostsFile::WriteLock::lockPath(path)).fileName().toUtf8()))
            written = writeFile(path, line);
        const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        // In the rows that don't keep the lock, the loop doesn't run and the lock is free at once.
        while (keeps && !done && std::chrono::steady_clock::now() < giveUp)
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        ::close(std::exchange(lock, -1));
    });
    // Declared after the guard of the watcher, so it runs first: the thread is done before its
    // descriptor is closed.
    const auto join = qScopeGuard([&] {
        done = true;
        holder.join();
    });
    // Ferrolink's file is missing at the start and must hold the other program's line at the end.
    // With the lock kept, a limit of 2 s makes the connect give up on it; otherwise 15 s leave
    // room to get it.
    expectVerdict(m_fx.host, QByteArray(), outcome, where, true, line, keeps ? 2 : 15);
    // Shows that the connect did go for the lock. Without that, the line wouldn't have been
    // written and the test would have checked something else.
    QVERIFY(written);
}

void TestHostKeys::slowReadingOfTheFilesIsNotCountedAsTheNetworks()
{
    // The first reading of the files in a connect, before anything goes out, outlasts the site's
    // time limit: the kernel holds the opening of the user's file (as a slow disk would) until
    // that time has passed. The connect still goes on: the time was not the network's.
    TransferSite s = site(m_fx.host, m_fx.port);
    s.connectionTimeout = 2;
    // The file names another server, so it has to be read but decides nothing.
    QVERIFY(place(m_files.user, Regular, entry(QStringLiteral("example.org"), m_otherEd25519)));
    // Needs a kernel with fanotify permission events and the right to use them, which is why a
    // failure is told in those words.
    const int gate = ::fanotify_init(FAN_CLASS_CONTENT | FAN_CLOEXEC, O_RDONLY | O_CLOEXEC);
    FERRO_REQUIRE(gate >= 0, QStringLiteral("fanotify permission events are not available: %1")
                                 .arg(QString::fromLocal8Bit(std::strerror(errno))));
    const auto closeGate = qScopeGuard([gate] { ::close(gate); });
    // From here on an opening of the file waits until the keeper thread answers. The test's own
    // writing of the file therefore has to come before.
    QVERIFY(::fanotify_mark(gate, FAN_MARK_ADD, FAN_OPEN_PERM, AT_FDCWD, QFile::encodeName(m_files.user).constData())
            == 0);
    std::atomic<bool> done = false;
    std::atomic<int> held = 0;
    const auto began = std::chrono::steady_clock::now();
    // Half a second more than the limit, so the limit has surely passed when the file is opened.
    const auto until = began + std::chrono::seconds(s.connectionTimeout) + std::chrono::milliseconds(500);
    std::thread keeper([&] {
        alignas(fanotify_event_metadata) char buffer[4096];
        while (!done) {
            pollfd p{gate, POLLIN, 0};
            // Looks up ten times a second to see whether the test is over.
            if (::poll(&p, 1, 100) <= 0)
                continue;
            ssize_t length = ::read(gate, buffer, sizeof buffer);
            for (auto *event = reinterpret_cast<fanotify_event_metadata *>(buffer); FAN_EVENT_OK(event, length);
                 event = FAN_EVENT_NEXT(event, length)) {
                // An event without a descriptor, such as the one for an overflown queue, has
                // nothing to answer or to close.
                if (event->fd < 0)
                    continue;
                // Just the first opening is held; later ones are let through at once, so the delay
                // is a known one.
                if (held++ == 0) {
                    while (!done && std::chrono::steady_clock::now() < until)
                        std::this_thread::sleep_for(std::chrono::milliseconds(20));
                }
                // Each opening has to be answered, or the process that asked would wait on. The
                // event's descriptor is this thread's to close.
                const fanotify_response allow{event->fd, FAN_ALLOW};
                [[maybe_unused]] const ssize_t answered = ::write(gate, &allow, sizeof allow);
                ::close(event->fd);
            }
        }
    });
    // Runs before the gate is closed, as guards run in reverse order, so the thread doesn't poll a
    // closed descriptor.
    const auto join = qScopeGuard([&] {
        done = true;
        keeper.join();
    });

    auto session = std::make_shared<SFTPSession>(s);
    std::optional<TransferError> failure;
    try {
        awaitTask(session->connect(m_fx.password));
    } catch (const TransferError &error) {
        failure = error;
    }
    QVERIFY2(held >= 1, "the user's file was never opened");
    // Shows that the connect really lasted past its limit. Without the delay, the success below
    // would prove nothing.
    QVERIFY(std::chrono::steady_clock::now() >= until);
    QVERIFY2(!failure, qPrintable(failure ? failure->description() : QString()));
    QVERIFY(awaitTask(session->isConnected()));
}

void TestHostKeys::trustReplacesTheLinesOfEveryFormOfTheAddress()
{
    // Lines recorded under the site's own way of writing an address are the server's too: trust
    // replaces them, and writes the address in its one form.
    const QString longV6 = QStringLiteral("0:0:0:0:0:0:0:1");
    const QString port = QString::number(m_fx.rekeyPort);
    // Neither is the server's own line: the first names another address, the second names the
    // server in its long form but another host with it.
    const QByteArray kept = "# mine\n" + entry(QStringLiteral("[::2]:") + port, m_otherEd25519)
        + entry(QStringLiteral("[%1]:%2,example.org").arg(longV6, port), m_otherEd25519);
    QVERIFY(place(m_files.ferrolink, Regular,
                  entry(QStringLiteral("[%1]:%2").arg(longV6, port), m_otherEd25519) + kept
                      + entry(QStringLiteral("[::1]:") + port, m_otherRsa)));
    const SshHostKey key = hostKey(publicKeyText(m_fx.rekeyHostKey + QStringLiteral(".pub")));
    QCOMPARE(SshKnownHosts::trust(m_files, longV6, m_fx.rekeyPort, key), std::nullopt);
    // The plain lines in the long and the short form are both gone, and one line in the short form
    // takes their place.
    QCOMPARE(snapshot(m_files.ferrolink),
             QByteArray("file 600: ") + kept + KnownHostsFile::line(QStringLiteral("[::1]:") + port, key));
}

QTEST_GUILESS_MAIN(TestHostKeys)
#include "tst_hostkeys.moc"
