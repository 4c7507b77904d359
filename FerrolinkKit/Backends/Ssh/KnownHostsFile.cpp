/*
 * Reads the lines of a known-hosts file that concern one server, tells how a key compares with
 * them, and writes new content for the file. read() and readBytes() feed pieces to Reader, which
 * splits them into lines and fills the object's entries, damage counts and replaceable byte
 * ranges; the lookups and replacing() then work from those without touching the disk. write()
 * takes no lock itself, so a change based on what was read needs a WriteLock held from the read
 * through the write, or lines another program added in between are lost.
 */
#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"

#include "FerrolinkKit/Backends/Ssh/KnownHostsLine.h"
#include "Platform/Files/PrivateFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QtEndian>

#include <libssh/libssh.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <thread>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString shown(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

// The key type a known-hosts line's key data names in its first field; SSH_KEYTYPE_UNKNOWN when
// the data does not begin with a readable type name. RSA keys may name their signature
// algorithms there, as OpenSSH reads them.
ssh_keytypes_e typeInKeyData(QByteArrayView base64)
{
    // Only the beginning is decoded: a length of four bytes and a name of at most 64.
    constexpr qsizetype longestName = 64;
    // Base64 turns three bytes into four digits, so the count is rounded up to whole groups: for 4
    // bytes, (4 + 2) / 3 * 4 = 8 digits, which decode to as many as 6 bytes. The result may thus
    // be longer than asked for.
    auto decoded = [&base64](qsizetype bytes) {
        const qsizetype digits = std::min(base64.size(), (bytes + 2) / 3 * 4);
        return QByteArray::fromBase64(base64.first(digits).toByteArray());
    };
    const QByteArray head = decoded(4);
    if (head.size() < 4)
        return SSH_KEYTYPE_UNKNOWN;
    const quint32 length = qFromBigEndian<quint32>(head.constData());
    if (length == 0 || length > quint32(longestName))
        return SSH_KEYTYPE_UNKNOWN;
    // For "ssh-ed25519" the length is 11, so 15 bytes are decoded and the 11 after the length are
    // taken. Data that ends inside the name gives a shorter result, which the size check below
    // refuses.
    const QByteArray name = decoded(4 + qsizetype(length)).mid(4, qsizetype(length));
    // The lookup below takes a C string, which a NUL would end early: a longer name could then
    // pass for the type it begins with.
    if (name.size() != qsizetype(length) || name.contains('\0'))
        return SSH_KEYTYPE_UNKNOWN;
    if (name == "rsa-sha2-256" || name == "rsa-sha2-512")
        return SSH_KEYTYPE_RSA;
    return ssh_key_type_from_name(name.constData());
}

// write() may take fewer bytes than it was given, so the loop goes on from what is done. An
// interrupted call is repeated, and a result of 0 counts as failure, which keeps the loop from
// spinning.
bool writeAll(int fd, const QByteArray &data)
{
    qsizetype done = 0;
    while (done < data.size()) {
        const ssize_t n = ::write(fd, data.constData() + done, size_t(data.size() - done));
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += n;
    }
    return true;
}

} // namespace

QString KnownHostsFile::serverName(const QString &host, int port)
{
    return KnownHostsNames::of(host, port).name;
}

// Whether the name can stand in the host field of a line and mean just this one host. Characters
// that separate, negate, match by pattern or begin a hashed name, comment or marker are refused,
// so "a,b" and "*.example.org" fail.
bool KnownHostsFile::isWritableName(const QString &serverName)
{
    QByteArray host = serverName.toUtf8();
    // "[host]:port": the brackets and the port are the form's own.
    if (host.startsWith('[')) {
        // In "[a]:22" the bracket is found at 2, which leaves "22" as the port and "a" as the host
        // to check below.
        const qsizetype close = host.lastIndexOf("]:");
        if (close < 0)
            return false;
        const QByteArray port = host.mid(close + 2);
        if (port.isEmpty() || port.size() > 5
            || std::any_of(port.begin(), port.end(), [](char c) { return c < '0' || c > '9'; }))
            return false;
        host = host.mid(1, close - 1);
    }
    if (host.isEmpty())
        return false;
    for (const char c : std::as_const(host)) {
        // Where char is signed, the bytes of a non-ASCII letter would be negative and fall under
        // the first test; as unsigned values they pass.
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::strchr(",*?!|#@[]\\", c) != nullptr)
            return false;
    }
    return true;
}

// Reads the lines of a file as they come, in pieces of any size: a line is handed on once its
// line break has come, with at most longestLine of its bytes.
class KnownHostsFile::Reader {
public:
    Reader(KnownHostsFile &file, const KnownHostsNames &server, Scope scope, bool keepContent)
        : m_file(file), m_server(server), m_scope(scope), m_keep(keepContent)
    {
    }

    // Offsets are counted in the whole file, and a line's end includes its break. With the pieces
    // "ab\ncd" and "e\n", the first hands on "ab" with end 3 and keeps "cd"; the second starts at
    // offset 5 and hands on "cde" with end 5 + 1 + 1 = 7.
    void feed(QByteArrayView piece)
    {
        if (m_keep)
            m_file.m_content.append(piece);
        qsizetype from = 0;
        for (;;) {
            const void *found = std::memchr(piece.data() + from, '\n', size_t(piece.size() - from));
            if (!found) {
                keep(piece.sliced(from));
                break;
            }
            const qsizetype stop = static_cast<const char *>(found) - piece.data();
            const qsizetype end = m_offset + stop + 1;
            if (m_partial.isEmpty() && !m_cut) {
                // The whole line is in this piece: read it where it lies.
                const QByteArrayView line = piece.sliced(from, stop - from);
                const bool cut = line.size() > longestLine;
                take(cut ? line.first(longestLine) : line, cut, end);
            } else {
                keep(piece.sliced(from, stop - from));
                take(m_partial, m_cut, end);
                m_partial.clear();
                m_cut = false;
            }
            from = stop + 1;
        }
        m_offset += piece.size();
    }

    // The last line, when the file does not end with a line break.
    void finish()
    {
        // After a final line break both are equal, as they are in an empty file, and no extra
        // empty line is counted.
        if (m_lineBegin < m_offset)
            take(m_partial, m_cut, m_offset);
        m_partial.clear();
        m_cut = false;
    }

private:
    void keep(QByteArrayView part)
    {
        // Room falls to 0 once the limit is reached, so a line of any length takes no more memory
        // than that. A line of exactly longestLine bytes isn't marked as cut, because only a part
        // that doesn't fit sets the flag.
        const qsizetype room = longestLine - m_partial.size();
        if (part.size() > room) {
            m_partial.append(part.first(room));
            m_cut = true;
        } else {
            m_partial.append(part);
        }
    }

    void take(QByteArrayView text, bool cut, qsizetype end)
    {
        // Start and number move on before any return below, so that lines passed over still count
        // in the line numbers of messages and in the ranges.
        const qsizetype begin = std::exchange(m_lineBegin, end);
        ++m_lineNumber;
        if (m_scope == Scope::Revocations) {
            // Only marked lines can revoke, and those whose marker is out of sight: the others
            // are passed over without a look at their hosts.
            qsizetype first = 0;
            while (first < text.size() && KnownHostsLine::isBlank(text[first]))
                ++first;
            // Nothing but blanks in sight settles the matter only for a whole line; in a cut one a
            // marker may follow them, so it is read on.
            if (first == text.size() ? !cut : text[first] != '@')
                return;
        }
        const KnownHostsLine line = KnownHostsLine::read(text, m_server, cut);
        using Marker = KnownHostsLine::Marker;
        using Names = KnownHostsLine::Names;
        if (line.names == Names::NotThisServer)
            return;
        if (line.marker == Marker::CertAuthority) {
            ++m_file.m_certificateAuthorities;
            return;
        }
        const bool revocation = line.mayRevoke();
        if (m_scope == Scope::Revocations && !revocation)
            return;
        // Noted before the key is looked at, so replacing() also drops unreadable and repeated
        // lines of this server. Lines with a marker, and those not solely for this server, stay in
        // the file.
        if (m_keep && line.names == Names::ThisServer && line.marker == Marker::None && line.solelyThisServer)
            m_file.m_replaceable.emplace_back(begin, end);
        // Cut off before its key ended: what it pins, or revokes, is out of sight.
        if (line.names == Names::Undecided || (cut && !line.keyWhole))
            return damaged(QStringLiteral("is too long to read"), line.marker);
        if (line.marker == Marker::Unknown)
            return damaged(QStringLiteral("starts with a marker that isn't @revoked or @cert-authority"), line.marker);
        // The type and key go to libssh as C strings, which a NUL would cut short.
        if (line.hasNul)
            return damaged(QStringLiteral("holds a NUL byte"), line.marker);
        if (line.keyType.isEmpty() || line.key.isEmpty())
            return damaged(QStringLiteral("has no key"), line.marker);

        const bool revoked = line.marker == Marker::Revoked;
        const QByteArray type = line.keyType.toByteArray();
        const QByteArray base64 = line.key.toByteArray();
        // The marker is part of the text, so a key that is both pinned and revoked gives two
        // entries. Repeats are dropped before the limit is tested and so never count as damage.
        QByteArray seen = (revoked ? "@revoked " : "") + type + ' ' + base64;
        if (m_file.m_seen.contains(seen))
            return;
        if (m_file.m_entries.size() >= size_t(mostKeys))
            return damaged(QStringLiteral("is one of more than %1 lines with different keys for it").arg(mostKeys),
                           line.marker);
        const ssh_keytypes_e keyType = ssh_key_type_from_name(type.constData());
        ssh_key key = nullptr;
        if (keyType == SSH_KEYTYPE_UNKNOWN || ssh_pki_import_pubkey_base64(base64.constData(), keyType, &key) != SSH_OK
            || !key) {
            return damaged(QStringLiteral("has a key that can't be read"), line.marker);
        }
        // libssh reads the data as the line's type, whatever type the data names.
        if (!keyDataIsOfType(line.keyType, line.key)) {
            // No entry owns the key yet, so it has to be freed here.
            ssh_key_free(key);
            return damaged(QStringLiteral("has key data of another type"), line.marker);
        }
        m_file.m_seen.insert(std::move(seen));
        m_file.m_entries.push_back(Entry{std::shared_ptr<ssh_key_struct>(key, &ssh_key_free), revoked, m_lineNumber});
        if (!revoked)
            ++m_file.m_pins;
    }

    // A line that may revoke a key of the server counts in every scope; one that may pin a key
    // only where pins are looked at. A line whose marker is out of sight may do either.
    void damaged(QString reason, KnownHostsLine::Marker marker)
    {
        using Marker = KnownHostsLine::Marker;
        // A line whose marker is unread counts here and, outside Scope::Revocations, once more
        // below as a possible pin. A revoked one counts here only, so it can't turn a match()
        // result into Damaged.
        if (marker == Marker::Revoked || marker == Marker::Unread) {
            ++m_file.m_damagedRevocations;
            if (!m_file.m_firstRevocationDamage)
                m_file.m_firstRevocationDamage = Damage{m_lineNumber, reason};
        }
        if (m_scope == Scope::Revocations || marker == Marker::Revoked)
            return;
        ++m_file.m_damaged;
        if (!m_file.m_firstDamage)
            m_file.m_firstDamage = Damage{m_lineNumber, std::move(reason)};
    }

    KnownHostsFile &m_file;
    const KnownHostsNames &m_server;
    const Scope m_scope;
    const bool m_keep;
    QByteArray m_partial; // the kept beginning of a line that goes on in a later piece
    bool m_cut = false;   // and bytes of it were dropped
    qsizetype m_offset = 0;    // of the next piece in the file
    qsizetype m_lineBegin = 0; // of the line being read
    qint64 m_lineNumber = 0;
};

KnownHostsFile KnownHostsFile::read(const QString &path, const KnownHostsNames &server, Kind kind, Scope scope,
                                    bool keepContent)
{
    KnownHostsFile file;
    file.m_path = path;
    // Failures return a fresh object, so entries from a file that broke off halfway never reach
    // the caller.
    auto unusable = [&path](QString problem) {
        KnownHostsFile out;
        out.m_path = path;
        out.m_status = Status::Unusable;
        out.m_problem = std::move(problem);
        return out;
    };
    if (path.isEmpty())
        return unusable(QStringLiteral("There is no data folder to keep the known-hosts file in."));

    // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer, and O_NOCTTY keeps a
    // terminal from becoming the controlling one; both are then turned away by the check for a
    // regular file.
    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (kind == Kind::Ferrolink)
        flags |= O_NOFOLLOW;
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        const int error = errno;
        // A file that isn't there is no failure: the object goes back without entries and without
        // a problem text.
        if (error == ENOENT || error == ENOTDIR)
            return file;
        if (error == ELOOP && kind == Kind::Ferrolink)
            return unusable(QStringLiteral("%1 is a symbolic link, which isn't followed.").arg(shown(path)));
        return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(error)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    // Asked of the descriptor, not the path, so the answer is about the very file that is read
    // below.
    if (::fstat(fd, &st) != 0)
        return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(errno)));
    if (!S_ISREG(st.st_mode))
        return unusable(QStringLiteral("%1 isn't a regular file.").arg(shown(path)));
    const bool bounded = kind == Kind::Ferrolink;
    const QString tooLarge = QStringLiteral("%1 is larger than %2 MiB.").arg(shown(path)).arg(largestFile >> 20);
    if (bounded && st.st_size > largestFile)
        return unusable(tooLarge);

    if (keepContent)
        file.m_content.reserve(qsizetype(st.st_size));
    Reader reader(file, server, scope, keepContent);
    constexpr size_t pieceSize = 128 * 1024;
    const std::unique_ptr<char[]> buffer(new char[pieceSize]);
    qint64 total = 0;
    for (;;) {
        const ssize_t n = ::read(fd, buffer.get(), pieceSize);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(errno)));
        if (n == 0)
            break;
        total += n;
        // Tested again while reading, since the file may have grown after fstat().
        if (bounded && total > largestFile)
            return unusable(tooLarge);
        reader.feed(QByteArrayView(buffer.get(), n));
    }
    reader.finish();
    file.m_status = Status::Read;
    return file;
}

KnownHostsFile KnownHostsFile::readBytes(QByteArrayView bytes, const QString &path, const KnownHostsNames &server,
                                         qsizetype piece, bool keepContent)
{
    KnownHostsFile file;
    file.m_path = path;
    file.m_status = Status::Read;
    Reader reader(file, server, Scope::Everything, keepContent);
    // A piece of 0 or less would never move the loop on.
    piece = std::max<qsizetype>(piece, 1);
    for (qsizetype at = 0; at < bytes.size(); at += piece)
        reader.feed(bytes.sliced(at, std::min(piece, bytes.size() - at)));
    reader.finish();
    return file;
}

// An exact match wins even when other lines are damaged. If the file pins one Ed25519 key, another
// Ed25519 key gives Changed and an ECDSA key gives OtherTypes, and known is filled in these two
// cases only. Revoked entries are passed over here, so a caller has to ask revocation() as well.
KnownHostsFile::Match KnownHostsFile::match(ssh_key_struct *key, SshHostKey *known) const
{
    if (!namesServer())
        return Match::NotListed;
    const ssh_keytypes_e type = ssh_key_type(key);
    const Entry *first = nullptr;
    const Entry *sameType = nullptr;
    for (const Entry &entry : m_entries) {
        if (entry.revoked)
            continue;
        if (!first)
            first = &entry;
        if (ssh_key_type(entry.key.get()) != type)
            continue;
        if (ssh_key_cmp(entry.key.get(), key, SSH_KEY_CMP_PUBLIC) == 0)
            return Match::Matching;
        if (!sameType)
            sameType = &entry;
    }
    // A line that cannot be read may hold this very key: nothing can be said against it.
    if (m_damaged > 0)
        return Match::Damaged;
    // With no entry of the key's type this reads first, so namesServer() must not be true for a
    // file that has neither an unrevoked entry nor a damaged line.
    if (known)
        *known = describe((sameType ? sameType : first)->key.get());
    return sameType ? Match::Changed : Match::OtherTypes;
}

// The pointer leads into m_entries and holds only while this object lives and its entries stay
// unchanged.
const KnownHostsFile::Entry *KnownHostsFile::revocation(ssh_key_struct *key) const
{
    for (const Entry &entry : m_entries) {
        if (entry.revoked && ssh_key_type(entry.key.get()) == ssh_key_type(key)
            && ssh_key_cmp(entry.key.get(), key, SSH_KEY_CMP_PUBLIC) == 0)
            return &entry;
    }
    return nullptr;
}

QStringList KnownHostsFile::keyTypes() const
{
    QStringList types;
    for (const Entry &entry : m_entries) {
        if (entry.revoked)
            continue;
        const QString type = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(entry.key.get())));
        // Each type is listed once, in the order in which the file first pins it.
        if (!types.contains(type))
            types << type;
    }
    return types;
}

QString KnownHostsFile::damageText() const
{
    if (!m_firstDamage)
        return {};
    // Path and reason go in with one call, which fills both places in a single pass; a "%3" within
    // the path is thus left as it is.
    return QStringLiteral("line %1 of %2 names it but %3").arg(m_firstDamage->line).arg(shown(m_path), m_firstDamage->reason);
}

QString KnownHostsFile::revocationDamageText() const
{
    if (!m_firstRevocationDamage)
        return {};
    return QStringLiteral("line %1 of %2 may revoke its key but %3")
        .arg(m_firstRevocationDamage->line)
        .arg(shown(m_path), m_firstRevocationDamage->reason);
}

// Copies the stretches between the replaceable ranges and appends the line: with 30 bytes and the
// range 10 to 20, bytes 0 to 9 and 20 to 29 stay. The ranges are in file order and don't overlap,
// as Reader adds them line by line. Without keepContent at reading there is nothing to copy and
// the result is the new line alone, which must not be written over an existing file.
QByteArray KnownHostsFile::replacing(const QByteArray &line) const
{
    QByteArray out;
    out.reserve(m_content.size() + line.size() + 1);
    qsizetype from = 0;
    for (const auto &[begin, end] : m_replaceable) {
        out.append(m_content.constData() + from, begin - from);
        from = end;
    }
    out.append(m_content.constData() + from, m_content.size() - from);
    // A last line without a break would otherwise run into the new one.
    if (!out.isEmpty() && !out.endsWith('\n'))
        out.append('\n');
    out.append(line);
    return out;
}

// Either m_fd holds the locked file afterwards or m_problem says why not. The lock is advisory: it
// keeps out only programs that lock the same file.
KnownHostsFile::WriteLock::WriteLock(const QString &path, std::chrono::milliseconds limit,
                                     const std::function<void()> &waiting)
{
    if (path.isEmpty()) {
        m_problem = QStringLiteral("There is no data folder to keep the known-hosts file in.");
        return;
    }
    const QString folder = QFileInfo(path).absolutePath();
    if (!PrivateFolder::make(folder)) {
        m_problem = QStringLiteral("The folder %1 couldn't be made.").arg(folder);
        return;
    }
    const QString lock = lockPath(path);
    const int fd = ::open(QFile::encodeName(lock).constData(),
                          O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (fd < 0) {
        m_problem = QStringLiteral("%1 couldn't be opened: %2.").arg(shown(lock), systemError(errno));
        return;
    }
    struct stat st {};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        m_problem = QStringLiteral("%1 isn't a regular file.").arg(shown(lock));
        return;
    }
    // Another program may hold it for as long as it likes, or take it again and again: the wait
    // ends at the limit whatever it does.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    // The pauses go 1, 2, 4, 8, 16, 32 and then 50 ms, so a short hold is noticed soon and a long
    // one costs little work.
    std::chrono::milliseconds pause(1);
    bool told = false;
    for (;;) {
        if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
            m_fd = fd;
            return;
        }
        const int error = errno;
        if (error == EINTR)
            continue;
        const auto now = std::chrono::steady_clock::now();
        // Called once at most, after the first failed try, and on this thread.
        if (error == EWOULDBLOCK && !std::exchange(told, true) && waiting)
            waiting();
        if (error != EWOULDBLOCK || now >= deadline) {
            ::close(fd);
            m_problem = error == EWOULDBLOCK
                ? QStringLiteral("%1 stayed locked by another program for %2 s.")
                      .arg(shown(path))
                      .arg(double(limit.count()) / 1000.0)
                : QStringLiteral("%1 couldn't be locked: %2.").arg(shown(lock), systemError(error));
            return;
        }
        // Cut to the time left, so that one more try comes at about the deadline instead of well
        // after it.
        std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(pause, deadline - now));
        pause = std::min(pause * 2, std::chrono::milliseconds(50));
    }
}

KnownHostsFile::WriteLock::~WriteLock()
{
    // Closing the only descriptor of the open file releases its lock.
    if (m_fd >= 0)
        ::close(m_fd);
}

// A separate file is locked because write() renames a new file over the path: a lock on the old
// one would not hold back a program that opens the new one. For the same reason the lock file
// isn't deleted on release, or two programs could each hold a different file of that name.
QString KnownHostsFile::WriteLock::lockPath(const QString &path)
{
    return path + QStringLiteral(".lock");
}

// The content goes to a temporary file that is renamed over the path, so a reader finds the old
// content or the new, never a part. Returns nothing on success and otherwise the problem as text.
std::optional<QString> KnownHostsFile::write(const QString &path, const QByteArray &content)
{
    if (path.isEmpty())
        return QStringLiteral("There is no data folder to keep the known-hosts file in.");
    const QString folder = QFileInfo(path).absolutePath();
    if (!PrivateFolder::make(folder))
        return QStringLiteral("The folder %1 couldn't be made.").arg(folder);
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
    // lstat() looks at a link itself, where stat() would report on the file behind it and the
    // rename would then put a plain file in the link's place.
    if (::lstat(native.constData(), &st) == 0) {
        if (S_ISLNK(st.st_mode))
            return QStringLiteral("%1 is a symbolic link, which isn't followed.").arg(shown(path));
        if (!S_ISREG(st.st_mode))
            return QStringLiteral("%1 isn't a regular file.").arg(shown(path));
    }
    if (content.size() > largestFile)
        return QStringLiteral("%1 would grow larger than %2 MiB.").arg(shown(path)).arg(largestFile >> 20);

    // mkostemp makes the file with mode 0600.
    QByteArray temporary = QFile::encodeName(folder + QStringLiteral("/.known_hosts.XXXXXX"));
    const int fd = ::mkostemp(temporary.data(), O_CLOEXEC);
    if (fd < 0)
        return QStringLiteral("%1 couldn't be written: %2.").arg(shown(path), systemError(errno));
    // Synced before the rename, or a crash could leave the name on a file whose content never
    // reached the disk.
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
    // Saved at once, since close() may change errno; an error of close() itself counts only when
    // nothing failed before it.
    int error = errno;
    if (::close(fd) != 0 && ok) {
        ok = false;
        error = errno;
    }
    if (ok && ::rename(temporary.constData(), native.constData()) != 0) {
        ok = false;
        error = errno;
    }
    if (!ok) {
        ::unlink(temporary.constData());
        return QStringLiteral("%1 couldn't be written: %2.").arg(shown(path), systemError(error));
    }
    // The rename itself reaches the disk with the folder.
    const int folderFd = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    // A failure from here on isn't reported, as the new file is already in place.
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return std::nullopt;
}

bool KnownHostsFile::keyDataIsOfType(QByteArrayView type, QByteArrayView base64)
{
    const ssh_keytypes_e named = ssh_key_type_from_name(type.toByteArray().constData());
    // Unreadable key data also gives the unknown type, so without the first test an unknown type
    // name would match it.
    return named != SSH_KEYTYPE_UNKNOWN && typeInKeyData(base64) == named;
}

// A null key gives an empty result, and a step that fails leaves its own field empty. The strings
// and the hash are allocated by libssh and go back through its own free functions once copied.
SshHostKey KnownHostsFile::describe(ssh_key_struct *key)
{
    SshHostKey out;
    if (!key)
        return out;
    out.type = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(key)));
    char *base64 = nullptr;
    if (ssh_pki_export_pubkey_base64(key, &base64) == SSH_OK && base64) {
        out.base64 = QByteArray(base64);
        ssh_string_free_char(base64);
    }
    unsigned char *hash = nullptr;
    size_t hashLength = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == SSH_OK) {
        if (char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength)) {
            out.fingerprint = QString::fromLatin1(text);
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    return out;
}

// The break at the end makes the result fit for replacing(), which adds none after it. The name is
// taken as it is, so isWritableName() has to be asked first.
QByteArray KnownHostsFile::line(const QString &serverName, const SshHostKey &key)
{
    return serverName.toUtf8() + ' ' + key.type.toLatin1() + ' ' + key.base64 + '\n';
}
