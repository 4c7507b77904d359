#include "Ferrolink/SiteWindow/OverwriteCheck.h"

#include "FerrolinkKit/RemotePath.h"

OverwriteCheck::OverwriteCheck(QString folder, const QList<RemoteFile> &listing, std::optional<QDateTime> listedAt,
                               const QList<TransferQueue::Item> &items)
    : m_folder(std::move(folder))
{
    for (const RemoteFile &entry : listing)
        m_taken.insert(entry.name);
    for (const TransferQueue::Item &item : items) {
        // Into this folder: the queue names the target after the file inside the folder it was given.
        if (item.direction != TransferQueue::Item::Direction::Upload
            || item.remotePath != RemotePath::join(m_folder, item.name))
            continue;
        // Still to come, or finished while (or after) the listing was read: the listing may not
        // hold it. A failed or cancelled upload never put its file in place.
        const bool finishedSinceListing = item.state.kind() == TransferQueue::Item::State::Kind::Finished
            && (!listedAt || !item.finishedAt || *item.finishedAt >= *listedAt);
        if (item.isActive() || finishedSinceListing)
            m_taken.insert(item.name);
    }
}

OverwriteCheck::Split OverwriteCheck::split(const QList<QUrl> &urls) const
{
    QSet<QString> taken = m_taken;
    Split split;
    for (const QUrl &url : urls) {
        const QString name = fileName(url);
        if (taken.contains(name)) {
            split.conflicts.append(url);
        } else {
            split.fresh.append(url);
            taken.insert(name);
        }
    }
    return split;
}

QString OverwriteCheck::fileName(const QUrl &url)
{
    return url.adjusted(QUrl::StripTrailingSlash).fileName();
}
