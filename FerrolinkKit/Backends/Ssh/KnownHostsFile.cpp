#include "FerrolinkKit/Backends/Ssh/KnownHostsFile.h"

#include "Platform/Files/PrivateFolder.h"

#include <QFile>
#include <QFileInfo>
#include <QStringList>

#include <libssh/libssh.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace {

QString systemError(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

QString shown(const QString &path)
{
    return QFileInfo(path).absoluteFilePath();
}

// ASCII only, as OpenSSH lower-cases a name byte by byte before it looks it up or hashes it.
QByteArray asciiLower(QByteArray bytes)
{
    for (char &c : bytes) {
        if (c >= 'A' && c <= 'Z')
            c = char(c - 'A' + 'a');
    }
    return bytes;
}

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
    const QString name = QString::fromUtf8(asciiLower(host.toUtf8()));
    return port == 22 ? name : QStringLiteral("[%1]:%2").arg(name).arg(port);
}

bool KnownHostsFile::isWritableName(const QString &serverName)
{
    QByteArray host = serverName.toUtf8();
    // "[host]:port": the brackets and the port are the form's own.
    if (host.startsWith('[')) {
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
        const auto u = static_cast<unsigned char>(c);
        if (u <= 0x20 || u == 0x7f || std::strchr(",*?!|#@[]\\", c) != nullptr)
            return false;
    }
    return true;
}

KnownHostsFile KnownHostsFile::read(const QString &path, const QString &server, Links links)
{
    KnownHostsFile file;
    file.m_path = path;
    auto unusable = [&file](QString problem) {
        file.m_status = Status::Unusable;
        file.m_problem = std::move(problem);
        return file;
    };
    if (path.isEmpty())
        return unusable(QStringLiteral("There is no data folder to keep the known-hosts file in."));

    int flags = O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
    if (links == Links::Refuse)
        flags |= O_NOFOLLOW;
    const int fd = ::open(QFile::encodeName(path).constData(), flags);
    if (fd < 0) {
        const int error = errno;
        if (error == ENOENT || error == ENOTDIR)
            return file;
        if (error == ELOOP && links == Links::Refuse)
            return unusable(QStringLiteral("%1 is a symbolic link, which isn't followed.").arg(shown(path)));
        return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(error)));
    }
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(errno)));
    if (!S_ISREG(st.st_mode))
        return unusable(QStringLiteral("%1 isn't a regular file.").arg(shown(path)));
    const QString tooLarge = QStringLiteral("%1 is larger than %2 MiB.").arg(shown(path)).arg(largestFile >> 20);
    if (st.st_size > largestFile)
        return unusable(tooLarge);

    QByteArray content;
    content.reserve(qsizetype(st.st_size));
    char buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return unusable(QStringLiteral("%1 couldn't be read: %2.").arg(shown(path), systemError(errno)));
        if (n == 0)
            break;
        content.append(buffer, n);
        if (content.size() > largestFile)
            return unusable(tooLarge);
    }

    file.m_status = Status::Read;
    file.m_content = content;
    const QByteArray name = server.toUtf8();
    qsizetype begin = 0;
    while (begin < content.size()) {
        qsizetype newline = content.indexOf('\n', begin);
        const qsizetype end = newline < 0 ? content.size() : newline + 1;
        const qsizetype length = (newline < 0 ? content.size() : newline) - begin;
        const qsizetype lineBegin = begin;
        begin = end;
        if (length > longestLine) {
            ++file.m_skipped;
            continue;
        }
        QByteArray text = content.mid(lineBegin, length);
        if (text.endsWith('\r'))
            text.chop(1);
        if (text.contains('\0')) {
            ++file.m_skipped;
            continue;
        }
        // libssh splits on spaces only; OpenSSH takes tabs as blanks too.
        text.replace('\t', ' ');
        const QByteArray trimmed = text.trimmed();
        if (trimmed.isEmpty() || trimmed.startsWith('#'))
            continue;

        ssh_knownhosts_entry *parsed = nullptr;
        const int rc = ssh_known_hosts_parse_line(name.constData(), text.constData(), &parsed);
        if (rc == SSH_AGAIN)
            continue;
        if (rc != SSH_OK || !parsed || !parsed->publickey) {
            ssh_knownhosts_entry_free(parsed);
            ++file.m_skipped;
            continue;
        }
        Entry entry;
        entry.key = std::shared_ptr<ssh_key_struct>(parsed->publickey, &ssh_key_free);
        parsed->publickey = nullptr;
        ssh_knownhosts_entry_free(parsed);
        const QByteArray hosts = trimmed.left(trimmed.indexOf(' '));
        entry.solelyThisServer = !hosts.contains(',')
            && (hosts.startsWith("|1|") || !(hosts.contains('*') || hosts.contains('?') || hosts.contains('!')));
        entry.begin = lineBegin;
        entry.end = end;
        file.m_entries.push_back(std::move(entry));
    }
    return file;
}

KnownHostsFile::Match KnownHostsFile::match(ssh_key_struct *key, SshHostKey *known) const
{
    if (m_entries.empty())
        return Match::NotListed;
    const ssh_keytypes_e type = ssh_key_type(key);
    const Entry *sameType = nullptr;
    for (const Entry &entry : m_entries) {
        if (ssh_key_type(entry.key.get()) != type)
            continue;
        if (ssh_key_cmp(entry.key.get(), key, SSH_KEY_CMP_PUBLIC) == 0)
            return Match::Matching;
        if (!sameType)
            sameType = &entry;
    }
    if (known)
        *known = describe((sameType ? sameType : &m_entries.front())->key.get());
    return sameType ? Match::Changed : Match::OtherTypes;
}

QStringList KnownHostsFile::keyTypes() const
{
    QStringList types;
    for (const Entry &entry : m_entries) {
        const QString type = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(entry.key.get())));
        if (!types.contains(type))
            types << type;
    }
    return types;
}

QByteArray KnownHostsFile::replacing(const QByteArray &line) const
{
    QByteArray out;
    out.reserve(m_content.size() + line.size() + 1);
    qsizetype from = 0;
    for (const Entry &entry : m_entries) {
        if (!entry.solelyThisServer)
            continue;
        out.append(m_content.constData() + from, entry.begin - from);
        from = entry.end;
    }
    out.append(m_content.constData() + from, m_content.size() - from);
    if (!out.isEmpty() && !out.endsWith('\n'))
        out.append('\n');
    out.append(line);
    return out;
}

std::optional<QString> KnownHostsFile::write(const QString &path, const QByteArray &content)
{
    if (path.isEmpty())
        return QStringLiteral("There is no data folder to keep the known-hosts file in.");
    const QString folder = QFileInfo(path).absolutePath();
    if (!PrivateFolder::make(folder))
        return QStringLiteral("The folder %1 couldn't be made.").arg(folder);
    const QByteArray native = QFile::encodeName(path);
    struct stat st {};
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
    bool ok = writeAll(fd, content) && ::fsync(fd) == 0;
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
    if (folderFd >= 0) {
        ::fsync(folderFd);
        ::close(folderFd);
    }
    return std::nullopt;
}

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

QByteArray KnownHostsFile::line(const QString &serverName, const SshHostKey &key)
{
    return serverName.toUtf8() + ' ' + key.type.toLatin1() + ' ' + key.base64 + '\n';
}
