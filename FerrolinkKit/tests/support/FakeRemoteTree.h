#pragma once

#include "FerrolinkKit/RemoteFile.h"

#include <QByteArray>
#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>

#include <optional>

// An in-memory remote file system for fake sessions. Several sessions may share one tree, as
// a browser and a queue share one server. Paths are normalised on the way in; the root "/"
// always exists. Main thread only.
class FakeRemoteTree {
public:
    struct Node {
        RemoteFile::Kind kind = RemoteFile::Kind::File;
        QByteArray contents;                 // files only
        std::optional<qint64> listedSize;    // what a listing reports instead of the byte count
        std::optional<QDateTime> modified;
        std::optional<quint32> permissions;  // nullopt: listed without a mode word
        QString target;                      // symbolic links: normalised target path
    };

    FakeRemoteTree();

    // Each creates the missing parent directories and replaces an existing entry.
    void addDirectory(const QString &path, std::optional<QDateTime> modified = std::nullopt);
    void addFile(const QString &path, QByteArray contents = {},
                 std::optional<QDateTime> modified = std::nullopt);
    void addSymlink(const QString &path, const QString &target);
    void addNode(const QString &path, Node node);

    bool exists(const QString &path) const;
    bool isDirectory(const QString &path) const;
    std::optional<Node> node(const QString &path) const;
    // The bytes of a file; empty for anything else.
    QByteArray contents(const QString &path) const;
    // Normalised paths of every entry, the root included, in path order.
    QStringList paths() const;

    // Direct children of a directory, as a listing gives them: directories first, then by name.
    QList<RemoteFile> children(const QString &directory) const;
    // The entry as a listing shows it at the given path.
    RemoteFile entry(const QString &path) const;

    // The follow-through of symbolic links for listing: the directory a path lists, or nullopt.
    std::optional<QString> resolveDirectory(const QString &path) const;

    // Without any check; removing a directory removes what is below it.
    void removeEntry(const QString &path);
    // Moves an entry and everything below it.
    void moveEntry(const QString &from, const QString &to);

    static constexpr quint32 directoryMode = 040755;
    static constexpr quint32 fileMode = 0100644;
    static constexpr quint32 symlinkMode = 0120777;

private:
    void ensureParents(const QString &normalisedPath);

    QMap<QString, Node> m_nodes;
};
