#pragma once

#include "FerrolinkKit/Backends/Ssh/KnownHostsNames.h"
#include "FerrolinkKit/SshHostKey.h"

#include <QByteArray>
#include <QSet>
#include <QString>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

struct ssh_key_struct;

// One known-hosts file in OpenSSH's format, read for one server: what its lines say about that
// server and nothing else. KnownHostsLine decides which lines name the server (patterns, negation,
// hashes, markers) under its names (KnownHostsNames); libssh reads their keys
// (ssh_pki_import_pubkey_base64). A line that names the server but cannot be read (no key, a
// damaged or unknown key, a NUL byte, a marker OpenSSH does not know, a key or host field cut off
// by the line bound) is counted as damaged: it may pin another key, so it never counts as "not
// listed". A damaged "@revoked" line, and a line cut before its marker could be read, is counted
// apart, in every scope: it may revoke the very key the server shows, whatever a pin says. So is a
// line whose key data names another key type than the line does (OpenSSH drops such a line).
// "@cert-authority" lines are not used (host certificates are not verified) and only counted.
//
// The file is read line by line, keeping at most longestLine bytes of a line and only the lines
// that name the server (at most mostKeys distinct keys). Ferrolink's own file is rewritten whole,
// so it is held to largestFile; the user's file may be any size. Reading never blocks on what is
// not a regular file (a FIFO, a device): such a file, one that cannot be opened or read, and,
// when symbolic links are refused, a link, are Unusable, with the reason in problem(). The files
// OpenSSH reads (the user's and the system's) are all read as the user's.
class KnownHostsFile {
public:
    static constexpr qint64 largestFile = 8 * 1024 * 1024;
    static constexpr qsizetype longestLine = 16 * 1024;
    static constexpr int mostKeys = 1024;

    enum class Status { Missing, Read, Unusable };
    // Ferrolink's own file: never a link, never larger than largestFile. The user's, and every
    // other file OpenSSH reads: a link is followed, any size.
    enum class Kind { Ferrolink, User };
    enum class Scope {
        Everything,
        Revocations, // only "@revoked" lines, and lines cut before their marker: another file
                     // already names the server
    };
    enum class Match {
        NotListed,  // no line names the server
        Matching,   // a line names it with this very key
        Damaged,    // no line with this key, and a line that names it cannot be read
        Changed,    // lines name it with another key of this key's type
        OtherTypes, // lines name it, only with keys of other types
    };

    struct Entry {
        std::shared_ptr<ssh_key_struct> key;
        bool revoked = false;
        qint64 line = 0; // 1-based
    };
    struct Damage {
        qint64 line = 0;
        QString reason; // "has no key", …
    };

    // server: what the lines are matched against. keepContent: keep the file's bytes, to rewrite
    // it (Ferrolink's file only).
    static KnownHostsFile read(const QString &path, const KnownHostsNames &server, Kind kind,
                               Scope scope = Scope::Everything, bool keepContent = false);
    // The same reading of bytes given in pieces of at most `piece` bytes, as if they were a
    // Ferrolink file at `path` (for tests, which check that where a read ends changes nothing).
    static KnownHostsFile readBytes(QByteArrayView bytes, const QString &path, const KnownHostsNames &server,
                                    qsizetype piece, bool keepContent = false);

    // "host" on port 22, "[host]:port" otherwise, the host lower-cased and an address in its
    // numeric form, as OpenSSH looks it up (KnownHostsNames::name).
    static QString serverName(const QString &host, int port);
    // Whether a name can stand in a line as it is: no blank, no control character, none of the
    // characters that make a pattern, a list, a hash, a marker or a comment.
    static bool isWritableName(const QString &serverName);

    Status status() const { return m_status; }
    QString problem() const { return m_problem; }
    const QString &path() const { return m_path; }
    // Only when kept.
    const QByteArray &content() const { return m_content; }
    // The readable lines that name the server, one per distinct key and marker, in file order.
    const std::vector<Entry> &entries() const { return m_entries; }
    int damagedLines() const { return m_damaged; }
    // The first damaged line that names the server.
    const std::optional<Damage> &firstDamage() const { return m_firstDamage; }
    // Damaged lines that are, or may be, revocations that name the server.
    int damagedRevocations() const { return m_damagedRevocations; }
    const std::optional<Damage> &firstRevocationDamage() const { return m_firstRevocationDamage; }
    int certificateAuthorityLines() const { return m_certificateAuthorities; }
    // Whether any line pins a key for the server (revocations aside), readable or not.
    bool namesServer() const { return m_damaged > 0 || m_pins > 0; }

    // How the lines for the server stand to the key; *known gets the first key they name of the
    // key's type, else their first key, when they do not match. Revocations play no part here.
    Match match(ssh_key_struct *key, SshHostKey *known) const;
    // The "@revoked" line that names the server with this key, if any.
    const Entry *revocation(ssh_key_struct *key) const;
    // The key types the lines name for the server (revocations aside), in order, each once.
    QStringList keyTypes() const;
    // "line 12 of /path names it but has no key", of the first damaged line.
    QString damageText() const;
    // "line 12 of /path may revoke its key but holds a NUL byte", of the first damaged revocation.
    QString revocationDamageText() const;

    // The file's text (kept content) with the server's own lines taken out (those that name it
    // alone and carry no marker, readable or not) and the line given added at the end.
    QByteArray replacing(const QByteArray &line) const;

    // Replaces the file at path with content: a new file of mode 0600 in the same folder (made
    // when missing), renamed over the old one, which is never followed if it is a link. The
    // reason when it fails; nothing changed then.
    static std::optional<QString> write(const QString &path, const QByteArray &content);

    // Whether key data (base64) names the key type a line names for it ("ssh-ed25519"), as
    // OpenSSH requires of a line it reads.
    static bool keyDataIsOfType(QByteArrayView type, QByteArrayView base64);

    // Type, base64 and SHA-256 fingerprint of a libssh key.
    static SshHostKey describe(ssh_key_struct *key);
    // "<name> <type> <base64>\n".
    static QByteArray line(const QString &serverName, const SshHostKey &key);

    // The advisory lock (flock) every Ferrolink process holds while it reads its file to rewrite
    // it and rewrites it: "known_hosts.lock" beside the file, made when missing (with the folder).
    // Held for the object's life; taking it waits at most `limit`, whatever the holder does
    // meanwhile, and calls `waiting` once when it has to wait (another program holds it).
    class WriteLock {
    public:
        WriteLock(const QString &path, std::chrono::milliseconds limit, const std::function<void()> &waiting = {});
        ~WriteLock();
        WriteLock(const WriteLock &) = delete;
        WriteLock &operator=(const WriteLock &) = delete;
        bool isHeld() const { return m_fd >= 0; }
        // Why it is not held.
        const QString &problem() const { return m_problem; }
        static QString lockPath(const QString &path);

    private:
        int m_fd = -1;
        QString m_problem;
    };

private:
    class Reader;

    QString m_path;
    Status m_status = Status::Missing;
    QString m_problem;
    QByteArray m_content;
    std::vector<Entry> m_entries;
    QSet<QByteArray> m_seen; // marker, type and base64 of the entries
    int m_pins = 0;          // entries without a marker
    int m_damaged = 0;
    std::optional<Damage> m_firstDamage;
    int m_damagedRevocations = 0;
    std::optional<Damage> m_firstRevocationDamage;
    int m_certificateAuthorities = 0;
    // The byte ranges of the lines trusting a new key replaces; only with kept content.
    std::vector<std::pair<qsizetype, qsizetype>> m_replaceable;
};
