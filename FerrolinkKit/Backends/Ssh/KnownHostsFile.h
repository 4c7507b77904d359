#pragma once

#include "FerrolinkKit/SshHostKey.h"

#include <QByteArray>
#include <QString>

#include <memory>
#include <optional>
#include <vector>

struct ssh_key_struct;

// One known-hosts file in OpenSSH's format, read for one server: the keys of the lines that name
// it, plain or hashed ("|1|…"), as "host" or "[host]:port". libssh matches each line
// (ssh_known_hosts_parse_line), so patterns and hashes mean what they mean to it. A line that
// names the server but cannot be read (no key, a damaged key, a key of an unknown type) is
// skipped and counted, as OpenSSH skips it; so are over-long lines and lines holding a NUL.
//
// Reading never blocks on what is not a regular file (a FIFO, a device) and never takes more than
// largestFile bytes: such a file, one that cannot be opened or read, and, when symbolic links are
// refused, a link, are Unusable, with the reason in problem().
class KnownHostsFile {
public:
    static constexpr qint64 largestFile = 8 * 1024 * 1024;
    static constexpr qsizetype longestLine = 16 * 1024;

    enum class Status { Missing, Read, Unusable };
    enum class Links { Follow, Refuse };
    enum class Match {
        NotListed,  // no line names the server
        Matching,   // a line names it with this very key
        Changed,    // lines name it with another key of this key's type
        OtherTypes, // lines name it, only with keys of other types
    };

    struct Entry {
        std::shared_ptr<ssh_key_struct> key;
        // Whether the line's host field names this server and nothing else (one plain name or
        // one hash): the lines that trusting a new key replaces.
        bool solelyThisServer = false;
        qsizetype begin = 0; // the line's bytes in content(), its line break included
        qsizetype end = 0;
    };

    // server: what the lines are matched against, from serverName() below.
    static KnownHostsFile read(const QString &path, const QString &server, Links links);

    // "host" on port 22, "[host]:port" otherwise, the host lower-cased as OpenSSH looks it up.
    static QString serverName(const QString &host, int port);
    // Whether a name can stand in a line as it is: no blank, no control character, none of the
    // characters that make a pattern, a list, a hash, a marker or a comment.
    static bool isWritableName(const QString &serverName);

    Status status() const { return m_status; }
    QString problem() const { return m_problem; }
    const QString &path() const { return m_path; }
    const QByteArray &content() const { return m_content; }
    const std::vector<Entry> &entries() const { return m_entries; }
    int skippedLines() const { return m_skipped; }

    // How the lines for the server stand to the key; *known gets the first key they name of the
    // key's type, else their first key, when they do not match.
    Match match(ssh_key_struct *key, SshHostKey *known) const;
    // The key types the lines name for the server, in their order, each once.
    QStringList keyTypes() const;

    // The file's text with the server's own lines taken out (entries solelyThisServer) and the
    // line given added at the end.
    QByteArray replacing(const QByteArray &line) const;

    // Replaces the file at path with content: a new file of mode 0600 in the same folder (made
    // when missing), renamed over the old one, which is never followed if it is a link. The
    // reason when it fails; nothing changed then.
    static std::optional<QString> write(const QString &path, const QByteArray &content);

    // Type, base64 and SHA-256 fingerprint of a libssh key.
    static SshHostKey describe(ssh_key_struct *key);
    // "<name> <type> <base64>\n".
    static QByteArray line(const QString &serverName, const SshHostKey &key);

private:
    QString m_path;
    Status m_status = Status::Missing;
    QString m_problem;
    QByteArray m_content;
    std::vector<Entry> m_entries;
    int m_skipped = 0;
};
