/*
 * Decides the grouping, texts, colours and controls of the transfers list from queue items.
 * Nothing is stored between calls: the functions work from their arguments, and the file check is
 * passed in, so row can be tried without a disk. row is where the parts meet, joining statusText
 * with the tint and trailing control that suit the item's state.
 */
#include "Ferrolink/SiteWindow/TransfersPresentation.h"

#include <QFileInfo>

namespace TransfersPresentation {

// Walks the list backwards, so later items come first. With an upload at position 1 of three
// items, downloads get 2, 0 and uploads get 1.
QList<Section> sections(const QList<Item> &items)
{
    Section downloads{Direction::Download, {}};
    Section uploads{Direction::Upload, {}};
    for (qsizetype i = items.size() - 1; i >= 0; --i)
        (items.at(i).direction == Direction::Download ? downloads : uploads).items.append(i);
    QList<Section> out;
    if (!downloads.items.isEmpty())
        out.append(downloads);
    if (!uploads.items.isEmpty())
        out.append(uploads);
    return out;
}

QString sectionTitle(Direction direction)
{
    return direction == Direction::Download ? QStringLiteral("Downloads") : QStringLiteral("Uploads");
}

QString sectionSymbol(Direction direction)
{
    return Item::systemImage(direction);
}

QString countText(const QList<Item> &sectionItems)
{
    qsizetype active = 0;
    for (const Item &item : sectionItems)
        active += item.isActive() ? 1 : 0;
    if (active == 0)
        return QString::number(sectionItems.size());
    return QStringLiteral("%1 active").arg(active);
}

QString statusText(const Item &item, const QDateTime &now)
{
    if (item.state.kind() == Item::State::Kind::Finished && item.startedAt && item.finishedAt) {
        const qint64 ms = item.startedAt->msecsTo(*item.finishedAt);
        // A span of 40 ms gets the fixed text. One of 100 ms or more, and a zero or negative one,
        // keeps the item's own status.
        if (ms > 0 && ms < 100)
            return QStringLiteral("Completed in under 0.1s");
    }
    return item.statusText(now);
}

Row row(const Item &item, const FileExists &fileExists, const QDateTime &now)
{
    using Kind = Item::State::Kind;
    Row out;
    out.symbol = Item::systemImage(item.direction);
    out.name = item.name;
    out.status = statusText(item, now);
    switch (item.state.kind()) {
    case Kind::Queued:
    case Kind::Running:
        out.tint = Tint::Accent;
        out.showsProgress = true;
        out.progress = item.fraction();
        out.trailing = Trailing::Cancel;
        out.trailingHelp = QStringLiteral("Cancel this transfer");
        break;
    case Kind::Finished:
        out.tint = Tint::Green;
        if (item.direction == Direction::Upload) {
            out.trailing = Trailing::Uploaded;
        } else {
            const QString path = item.localURL.toLocalFile();
            // toLocalFile is empty for a URL that isn't a local file, and calling an empty
            // std::function would throw, so both are tested before the check is asked.
            if (!path.isEmpty() && fileExists && fileExists(path)) {
                out.trailing = Trailing::Reveal;
                out.trailingHelp = QStringLiteral("Reveal in File Manager");
            } else {
                out.trailing = Trailing::Missing;
                out.trailingHelp = QStringLiteral("The file is no longer at ") + path;
            }
        }
        break;
    // Cancelled and failed rows keep the default trailing None and an empty help text.
    case Kind::Cancelled:
        out.tint = Tint::Secondary;
        break;
    case Kind::Failed:
        out.tint = Tint::Orange;
        out.statusIsFailure = true;
        break;
    }
    out.toolTip = out.name + u'\n' + out.status;
    // A running item is described as "Cancel this transfer", a finished upload, which has no help
    // text, by its status.
    out.description = out.trailingHelp.isEmpty() ? out.status : out.trailingHelp;
    return out;
}

bool defaultFileExists(const QString &path)
{
    // Follows symbolic links, so a link whose target is gone counts as missing.
    return QFileInfo::exists(path);
}

QString emptyTitle()
{
    return QStringLiteral("No Transfers");
}

QString emptyDescription()
{
    return QStringLiteral("Downloads and uploads will appear here.");
}

} // namespace TransfersPresentation
