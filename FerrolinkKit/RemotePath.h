#pragma once

#include <QList>
#include <QString>

// Pure rules on remote POSIX paths. A normalised path is absolute, separated by single "/",
// and ends in "/" only when it is the root. "." and ".." are ordinary names here: the server
// resolves them, we never do.
namespace RemotePath {

inline QString root() { return QStringLiteral("/"); }

struct Crumb {
    QString name;
    QString path;
    friend bool operator==(const Crumb &a, const Crumb &b)
    {
        return a.name == b.name && a.path == b.path;
    }
};

// Trimmed (spaces and tabs), empty pieces dropped, rooted: " a//b/ " → "/a/b"; blank → "/".
QString normalise(const QString &path);
// One trailing "/" of directory and one leading "/" of name dropped, joined with "/";
// an empty directory gives "/" + name. Not normalised: "a" + "b" → "a/b".
QString join(const QString &directory, const QString &name);
// Normalised parent; "/" for the root and for top-level entries.
QString parent(const QString &path);
// Last component of the normalised path; "/" for the root.
QString lastComponent(const QString &path);
// ("/", "/") followed by one crumb per component of the normalised path.
QList<Crumb> breadcrumb(const QString &path);

} // namespace RemotePath
