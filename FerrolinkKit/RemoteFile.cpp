/*
 * Turns one entry of a remote listing into what a file list shows, meaning its size, date, mode
 * string and icon name, and gives its kind a text form and the whole value a hash. The display
 * methods are const and read the entry's own fields, so they can be called in any order. The words
 * of toString() feed both kindFromString() and qHash(), so changing one alters what is parsed and
 * how values hash.
 */
#include "FerrolinkKit/RemoteFile.h"

#include "FerrolinkKit/ByteCountFormatter.h"

#include <QLocale>
#include <QSet>

namespace {

const QChar emDash(0x2014);

// The extension as a path reads it: after the last dot, none for "name" or ".name".
QString pathExtension(const QString &name)
{
    // In "a.tar.gz" the last dot is at 5, so the result is "gz". A name ending in its dot gives an
    // empty text as well.
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return QString();
    return name.mid(dot + 1);
}

} // namespace

RemoteFile::RemoteFile(QString name, QString path, Kind kind, qint64 size,
                       std::optional<QDateTime> modified, std::optional<quint32> permissions)
    : name(std::move(name)),
      path(std::move(path)),
      kind(kind),
      size(size),
      modified(std::move(modified)),
      permissions(permissions)
{
}

QString RemoteFile::displaySize() const
{
    if (kind == Kind::Directory)
        return QString(emDash);
    return ByteCountFormatter::fileSize(size);
}

QString RemoteFile::displayModified() const
{
    if (!modified)
        return QString(emDash);
    // QLocale prints the clock fields the value carries, so a UTC time has to be converted first.
    return QLocale().toString(modified->toLocalTime(), QLocale::ShortFormat);
}

std::optional<QString> RemoteFile::permissionString() const
{
    if (!permissions)
        return std::nullopt;
    const quint32 mode = *permissions;
    QString text;
    text.reserve(10);
    // The top four bits of the 16-bit mode hold the file type. A mode without them, or of another
    // type such as a socket, gets '?' in front.
    switch (mode & 0xF000u) {
    case 0x4000u:
        text += u'd';
        break;
    case 0x8000u:
        text += u'-';
        break;
    case 0xA000u:
        text += u'l';
        break;
    default:
        text += u'?';
        break;
    }
    // Owner, group, others: octal 040755 gives 'd' above, then 7, 5, 5 here, so "drwxr-xr-x".
    // Setuid, setgid and sticky bits are not shown.
    for (int shift : {6, 3, 0}) {
        const quint32 t = mode >> shift;
        text += (t & 4u) ? u'r' : u'-';
        text += (t & 2u) ? u'w' : u'-';
        text += (t & 1u) ? u'x' : u'-';
    }
    return text;
}

QString RemoteFile::systemImage() const
{
    if (kind == Kind::Directory)
        return QStringLiteral("folder.fill");
    if (kind == Kind::Symlink)
        return QStringLiteral("arrowshape.turn.up.right");
    // The extension is lowered before the lookups, so entries in these sets must be lower case to
    // match.
    static const QSet<QString> photos {"jpg", "jpeg", "png", "gif", "heic", "tif", "tiff", "webp"};
    static const QSet<QString> films {"mov", "mp4", "m4v", "avi"};
    static const QSet<QString> archives {"zip", "gz", "tar", "dmg"};
    static const QSet<QString> texts {"txt", "md", "log"};
    static const QSet<QString> markup {"xml", "json", "plist"};
    const QString ext = pathExtension(name).toLower();
    if (ext.isEmpty())
        return QStringLiteral("doc");
    if (photos.contains(ext))
        return QStringLiteral("photo");
    if (films.contains(ext))
        return QStringLiteral("film");
    if (archives.contains(ext))
        return QStringLiteral("archivebox");
    if (ext == QStringLiteral("pdf"))
        return QStringLiteral("doc.richtext");
    if (texts.contains(ext))
        return QStringLiteral("doc.text");
    if (markup.contains(ext))
        return QStringLiteral("chevron.left.forwardslash.chevron.right");
    return QStringLiteral("doc");
}

QString RemoteFile::toString(Kind kind)
{
    switch (kind) {
    case Kind::File:
        return QStringLiteral("file");
    case Kind::Directory:
        return QStringLiteral("directory");
    case Kind::Symlink:
        return QStringLiteral("symlink");
    case Kind::Other:
        return QStringLiteral("other");
    }
    return QStringLiteral("other");
}

std::optional<RemoteFile::Kind> RemoteFile::kindFromString(const QString &text)
{
    // Searching through toString() keeps both directions in step; a new kind must be added to this
    // list too, or its text will not be recognised.
    for (Kind kind : {Kind::File, Kind::Directory, Kind::Symlink, Kind::Other}) {
        if (toString(kind) == text)
            return kind;
    }
    return std::nullopt;
}

// Covers the same fields as operator==, as equal values must hash equally.
size_t qHash(const RemoteFile &file, size_t seed)
{
    QtPrivate::QHashCombine combine;
    seed = combine(seed, file.name);
    seed = combine(seed, file.path);
    seed = combine(seed, RemoteFile::toString(file.kind));
    seed = combine(seed, file.size);
    // Hashing the presence first separates a missing value from a stored 0. Milliseconds since the
    // epoch match QDateTime's equality, which compares instants across time zones.
    seed = combine(seed, file.modified.has_value());
    if (file.modified)
        seed = combine(seed, file.modified->toMSecsSinceEpoch());
    seed = combine(seed, file.permissions.has_value());
    if (file.permissions)
        seed = combine(seed, *file.permissions);
    return seed;
}
