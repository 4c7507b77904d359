#pragma once

#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/TransferQueue.h"

#include <QDateTime>
#include <QList>
#include <QSet>
#include <QString>
#include <QUrl>

#include <optional>

// Which files of an upload into a folder would replace something there, and so are asked about
// before they go: a name that the folder's listing shows (hidden ones too; exact, case-sensitive
// names), a name that the site's queue has uploaded into the folder since that listing was read,
// or one that it is still to upload there. The listing is read again only once the queue is
// idle, so during a batch it does not know the names the batch has put there. Plain value.
class OverwriteCheck {
public:
    struct Split {
        QList<QUrl> fresh;
        QList<QUrl> conflicts;
    };

    // folder: the remote folder the files go to, as the queue is given it. listing: its entries as last read,
    // by a listing asked for at listedAt (none: no time known, so every finished upload into the
    // folder counts). items: the site's queue.
    OverwriteCheck(QString folder, const QList<RemoteFile> &listing, std::optional<QDateTime> listedAt,
                   const QList<TransferQueue::Item> &items);

    // The name is listed in the folder, or the queue has put or will put a file of that name there.
    bool isTaken(const QString &name) const { return m_taken.contains(name); }
    // The files in order, each by its file name (a folder's trailing slash does not count); a name
    // that an earlier file of the same list takes counts as taken too.
    Split split(const QList<QUrl> &urls) const;

    // The file name an upload of the local file goes by.
    static QString fileName(const QUrl &url);

private:
    QString m_folder;
    QSet<QString> m_taken;
};
