/*
 * Takes remote paths apart and builds them purely as strings. parent(), lastComponent() and
 * breadcrumb() normalise first, so they can count on a leading slash and handle the root as one
 * special case; join() uses its arguments as given.
 */
#include "FerrolinkKit/RemotePath.h"

#include "FerrolinkKit/Whitespace.h"

namespace RemotePath {

QString normalise(const QString &path)
{
    const QStringList pieces = Whitespace::trimmed(path).split(u'/', Qt::SkipEmptyParts);
    if (pieces.isEmpty())
        return root();
    return u'/' + pieces.join(u'/');
}

QString join(const QString &directory, const QString &name)
{
    QString d = directory;
    // The root becomes empty here, so joining "/" and "b" gives "/b", not "//b".
    if (d.endsWith(u'/'))
        d.chop(1);
    const QString n = name.startsWith(u'/') ? name.mid(1) : name;
    if (d.isEmpty())
        return u'/' + n;
    return d + u'/' + n;
}

QString parent(const QString &path)
{
    const QString normalised = normalise(path);
    if (normalised == root())
        return root();
    const QString before = normalised.left(normalised.lastIndexOf(u'/'));
    // For "/a" the last slash is at 0, which leaves nothing before it.
    return before.isEmpty() ? root() : before;
}

QString lastComponent(const QString &path)
{
    const QString normalised = normalise(path);
    if (normalised == root())
        return root();
    return normalised.mid(normalised.lastIndexOf(u'/') + 1);
}

QList<Crumb> breadcrumb(const QString &path)
{
    QList<Crumb> crumbs {Crumb {root(), root()}};
    const QString normalised = normalise(path);
    if (normalised == root())
        return crumbs;
    QString running;
    for (const QString &component : normalised.split(u'/', Qt::SkipEmptyParts)) {
        // "/a/b" adds ("a", "/a"), then ("b", "/a/b").
        running += u'/' + component;
        crumbs.append(Crumb {component, running});
    }
    return crumbs;
}

} // namespace RemotePath
