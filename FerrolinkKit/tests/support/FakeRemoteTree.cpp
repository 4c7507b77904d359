/*
 * Keeps a file system as one flat, sorted map from normalised path to node, without parent or
 * child pointers. The hierarchy is read from the keys: children() compares parent paths,
 * removeEntry() and moveEntry() match a path prefix, and ensureParents() fills the gaps above a
 * new entry. The methods apply few checks of their own, so a caller that wants a server's
 * refusals, such as FakeTransferSession, makes them before it changes the tree.
 */
#include "FerrolinkKit/tests/support/FakeRemoteTree.h"

#include "FerrolinkKit/RemotePath.h"

#include <QCollator>

#include <algorithm>

FakeRemoteTree::FakeRemoteTree()
{
    Node root;
    root.kind = RemoteFile::Kind::Directory;
    root.permissions = directoryMode;
    m_nodes.insert(RemotePath::root(), root);
}

void FakeRemoteTree::ensureParents(const QString &normalisedPath)
{
    QString parent = RemotePath::parent(normalisedPath);
    QStringList missing;
    // For "/a/b/c.txt" in an empty tree the walk visits "/a/b" and then "/a", and prepending
    // leaves the list as "/a", "/a/b". It stops at the nearest ancestor that exists, whatever its
    // kind.
    while (parent != RemotePath::root() && !m_nodes.contains(parent)) {
        missing.prepend(parent);
        parent = RemotePath::parent(parent);
    }
    for (const QString &path : missing) {
        Node directory;
        directory.kind = RemoteFile::Kind::Directory;
        directory.permissions = directoryMode;
        m_nodes.insert(path, directory);
    }
}

void FakeRemoteTree::addNode(const QString &path, Node node)
{
    const QString normalised = RemotePath::normalise(path);
    // The constructor's root node is never replaced.
    if (normalised == RemotePath::root())
        return;
    ensureParents(normalised);
    m_nodes.insert(normalised, std::move(node));
}

void FakeRemoteTree::addDirectory(const QString &path, std::optional<QDateTime> modified)
{
    Node node;
    node.kind = RemoteFile::Kind::Directory;
    node.permissions = directoryMode;
    node.modified = std::move(modified);
    addNode(path, std::move(node));
}

void FakeRemoteTree::addFile(const QString &path, QByteArray contents,
                             std::optional<QDateTime> modified)
{
    Node node;
    node.kind = RemoteFile::Kind::File;
    node.permissions = fileMode;
    node.contents = std::move(contents);
    node.modified = std::move(modified);
    addNode(path, std::move(node));
}

void FakeRemoteTree::addSymlink(const QString &path, const QString &target)
{
    Node node;
    node.kind = RemoteFile::Kind::Symlink;
    node.permissions = symlinkMode;
    // The target need not exist; a dangling link shows only when resolveDirectory() follows it.
    node.target = RemotePath::normalise(target);
    addNode(path, std::move(node));
}

bool FakeRemoteTree::exists(const QString &path) const
{
    return m_nodes.contains(RemotePath::normalise(path));
}

bool FakeRemoteTree::isDirectory(const QString &path) const
{
    auto it = m_nodes.constFind(RemotePath::normalise(path));
    return it != m_nodes.constEnd() && it->kind == RemoteFile::Kind::Directory;
}

std::optional<FakeRemoteTree::Node> FakeRemoteTree::node(const QString &path) const
{
    auto it = m_nodes.constFind(RemotePath::normalise(path));
    if (it == m_nodes.constEnd())
        return std::nullopt;
    return *it;
}

QByteArray FakeRemoteTree::contents(const QString &path) const
{
    auto found = node(path);
    // A missing path and an empty file look the same here; node() tells them apart.
    return found && found->kind == RemoteFile::Kind::File ? found->contents : QByteArray();
}

QStringList FakeRemoteTree::paths() const
{
    return m_nodes.keys();
}

RemoteFile FakeRemoteTree::entry(const QString &path) const
{
    const QString normalised = RemotePath::normalise(path);
    // A missing path gives a default Node, so the result looks like an empty file without
    // permissions, not like an error.
    const Node found = m_nodes.value(normalised);
    // listedSize wins when set, so a listing can disagree with the contents. Otherwise a file of 5
    // bytes reports 5, a directory 4096 and a link 0.
    const qint64 size = found.listedSize.value_or(
        found.kind == RemoteFile::Kind::File ? found.contents.size()
                                             : (found.kind == RemoteFile::Kind::Directory ? 4096 : 0));
    return RemoteFile(RemotePath::lastComponent(normalised), normalised, found.kind, size,
                      found.modified, found.permissions);
}

QList<RemoteFile> FakeRemoteTree::children(const QString &directory) const
{
    const QString normalised = RemotePath::normalise(directory);
    QList<RemoteFile> result;
    for (auto it = m_nodes.constBegin(); it != m_nodes.constEnd(); ++it) {
        if (it.key() != RemotePath::root() && RemotePath::parent(it.key()) == normalised)
            result.append(entry(it.key()));
    }
    // Numeric mode compares runs of digits as numbers, so "file2" comes before "file10". Names
    // that compare equal keep the map's path order because the sort is stable.
    QCollator collator;
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    std::stable_sort(result.begin(), result.end(), [&](const RemoteFile &a, const RemoteFile &b) {
        if (a.isDirectory() != b.isDirectory())
            return a.isDirectory();
        return collator.compare(a.name, b.name) < 0;
    });
    return result;
}

std::optional<QString> FakeRemoteTree::resolveDirectory(const QString &path) const
{
    QString current = RemotePath::normalise(path);
    // The limit ends a cycle, such as a link to itself: 16 lookups allow 15 links and then the
    // directory. Only the whole path is looked up, so a link in the middle of a path is not
    // followed.
    for (int hops = 0; hops < 16; ++hops) {
        auto it = m_nodes.constFind(current);
        if (it == m_nodes.constEnd())
            return std::nullopt;
        if (it->kind == RemoteFile::Kind::Directory)
            return current;
        if (it->kind != RemoteFile::Kind::Symlink)
            return std::nullopt;
        current = it->target;
    }
    return std::nullopt;
}

void FakeRemoteTree::removeEntry(const QString &path)
{
    const QString normalised = RemotePath::normalise(path);
    if (normalised == RemotePath::root())
        return;
    // The slash keeps siblings apart: removing "/a" takes "/a/b" but leaves "/ab".
    const QString prefix = normalised + u'/';
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        if (it.key() == normalised || it.key().startsWith(prefix))
            it = m_nodes.erase(it);
        else
            ++it;
    }
}

void FakeRemoteTree::moveEntry(const QString &from, const QString &to)
{
    const QString source = RemotePath::normalise(from);
    const QString target = RemotePath::normalise(to);
    if (source == RemotePath::root() || source == target)
        return;
    const QString prefix = source + u'/';
    // The moved nodes are collected here and inserted after the loop, so the loop never meets a
    // key it has just created.
    QMap<QString, Node> moved;
    for (auto it = m_nodes.begin(); it != m_nodes.end();) {
        if (it.key() == source || it.key().startsWith(prefix)) {
            // Moving "/a" to "/x" keeps the part after the source, so "/a/b" becomes "/x/b"; for
            // "/a" itself that part is empty and the key becomes "/x".
            moved.insert(target + it.key().mid(source.size()), it.value());
            it = m_nodes.erase(it);
        } else {
            ++it;
        }
    }
    // The inserts below overwrite nodes already at the target keys. FakeTransferSession::rename()
    // refuses an existing target before it comes here.
    ensureParents(target);
    for (auto it = moved.constBegin(); it != moved.constEnd(); ++it)
        m_nodes.insert(it.key(), it.value());
}
