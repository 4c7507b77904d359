#pragma once

#include <QDateTime>
#include <QHashFunctions>
#include <QMetaType>
#include <QString>

#include <optional>

// One entry of a remote listing, as a session returns it. A plain value.
struct RemoteFile {
    enum class Kind {
        File,
        Directory,
        Symlink,
        Other,
    };

    QString name;                        // as the server listed it, no path
    QString path;                        // full remote path; the entry's identity
    Kind kind = Kind::File;
    qint64 size = 0;
    std::optional<QDateTime> modified;
    std::optional<quint32> permissions;  // the whole POSIX mode word, type bits included

    RemoteFile() = default;
    RemoteFile(QString name, QString path, Kind kind, qint64 size,
               std::optional<QDateTime> modified, std::optional<quint32> permissions);

    const QString &id() const { return path; }
    bool isDirectory() const { return kind == Kind::Directory; }
    bool isHidden() const { return name.startsWith(u'.'); }

    // An em dash for a directory, else the size as a file manager shows it.
    QString displaySize() const;
    // An em dash without a date, else short date and short time in the user's locale and zone.
    QString displayModified() const;
    // "drwxr-xr-x" from the mode word alone; nothing without permissions.
    std::optional<QString> permissionString() const;
    // Symbol name of the entry's icon, by kind and then by extension.
    QString systemImage() const;

    friend bool operator==(const RemoteFile &a, const RemoteFile &b)
    {
        return a.name == b.name && a.path == b.path && a.kind == b.kind && a.size == b.size
            && a.modified == b.modified && a.permissions == b.permissions;
    }
    friend bool operator!=(const RemoteFile &a, const RemoteFile &b) { return !(a == b); }

    // "file", "directory", "symlink", "other".
    static QString toString(Kind kind);
    // Exact, case-sensitive.
    static std::optional<Kind> kindFromString(const QString &text);
};

size_t qHash(const RemoteFile &file, size_t seed = 0);

Q_DECLARE_METATYPE(RemoteFile)
