#pragma once

#include <QByteArray>
#include <QString>
#include <QUrl>

#include <exception>

// Where downloads land: the user's Downloads folder, under the remote file's name or the first
// free variant of it ("report 2.pdf", "report 3.pdf" … up to 1000, then a UUID). Callable from
// any thread.
//
// A name chosen by uniqueURL() stays reserved for the whole process until release(), so two
// downloads of one remote name queued before either has written its file get two different
// destinations. The transfer queue releases a download's destination when its item ends.
namespace DownloadLocation {

// The Downloads folder could not be found or created.
class FolderError : public std::exception {
public:
    explicit FolderError(QString description);
    const QString &description() const { return m_description; }
    const char *what() const noexcept override { return m_what.constData(); }

private:
    QString m_description;
    QByteArray m_what;
};

// The user's Downloads folder, created when missing. Throws FolderError.
QUrl defaultFolder();

// A location in folder for name whose path neither exists nor is reserved, reserved from now
// on. The name is first reduced to one safe path component (see safeFileName). Never fails.
QUrl uniqueURL(const QString &name, const QUrl &folder);

// uniqueURL() of name in defaultFolder(). Throws FolderError.
QUrl destination(const QString &name);

// A new, empty staging file for a download into destination, opened for writing: the first of
// "<destination>.part", "<destination>-2.part" … "<destination>-1000.part", then one with a
// UUID, that neither exists nor is reserved. Made with O_EXCL, so nothing already there (a
// user's own "notes.txt.part", another download's finished file) is ever removed, truncated or
// written through. fd is -1 when none could be made; error then holds errno and path the name
// that was tried last.
struct Staging {
    QString path;
    int fd = -1;
    int error = 0;
};
Staging createStagingFile(const QString &destination);

// Where a finished download went: path, with error 0; or, when it could not be moved, error
// holds errno and path the name that was tried last.
struct Placement {
    QString path;
    int error = 0;
};
// Moves a finished staging file to destination without ever replacing what is there: a file,
// folder or link (one that leads nowhere included) that appeared after destination was chosen
// stays as it is, and the download takes the first free name by uniqueURL()'s rule instead,
// counted from name (the remote file's) when destination is name or one of its numbered
// variants, else from destination's own name; names that other downloads hold are skipped.
// Atomic where the file system renames without replacing; elsewhere by a hard link, or, where
// there are none, by renaming over an empty file made for it with O_EXCL.
Placement place(const QString &staging, const QString &destination, const QString &name);

// Frees a location that uniqueURL() reserved; unknown locations are ignored.
void release(const QUrl &location);
bool isReserved(const QUrl &location);

// A server's file name as one component of a local path: control characters (NUL and line
// breaks included) and "/" become "_", bytes that are not UTF-8 their readable form (see
// RemoteName::readable), "", "." and ".." become "download", and a name of more than 170
// bytes keeps its extension and loses the end of its base to "…".
QString safeFileName(const QString &name);

// The names a copy goes by when its own is taken, downloads and uploads alike: n = 1 the name
// itself; 2 to lastNumberedName "<base> <n>.<extension>" ("report 2.pdf"); beyond, one with a
// fresh UUID in place of the number.
constexpr int lastNumberedName = 1000;
QString numberedName(const QString &name, int n);

struct NameParts {
    QString base;
    QString extension; // without the dot; empty when the name has none
};
// The text after the last "." is the extension, unless that dot is the name's first or last
// character: ".hidden" and "name." have no extension and are their own base.
NameParts splitName(const QString &name);

} // namespace DownloadLocation
