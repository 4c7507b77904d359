/*
 * Holds the listing's display and press rules as plain functions of their arguments, with no state
 * and no order of calls between them. They choose the page to show, build the breadcrumb and
 * header descriptions, and decide what a press on a row means. The rest is measurement: the
 * content rectangle that presses are tested against, and column widths found by formatting sample
 * entries and measuring the text.
 */
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"

#include "FerrolinkKit/RemoteName.h"

namespace RemoteListingPresentation {

Page page(bool isLoading, bool hasEntries, bool hasVisibleEntries)
{
    if (isLoading && !hasEntries)
        return Page::Loading;
    // Old rows stay up during a reload. If every entry is hidden, the page is Empty even while
    // loading.
    if (hasVisibleEntries)
        return Page::List;
    return Page::Empty;
}

Page page(bool listed, bool isLoading, bool hasEntries, bool hasVisibleEntries)
{
    // A first listing still under way passes this test and gets its spinner from the
    // three-argument form.
    if (!listed && !isLoading)
        return Page::Unlisted;
    return page(isLoading, hasEntries, hasVisibleEntries);
}

bool showsLoadingBar(bool isLoading, Page page)
{
    return isLoading && page == Page::List;
}

QString emptyTitle()
{
    return QStringLiteral("Empty Folder");
}

// Meant for the Empty page, where having entries implies that all of them are hidden.
QString emptyDescription(bool hasEntries, const QString &currentPath)
{
    if (hasEntries)
        return QStringLiteral("Only hidden items here — turn on Show Hidden Files to see them.");
    return QStringLiteral("Nothing in ") + currentPath + QLatin1Char('.');
}

QList<Crumb> crumbs(const QList<RemotePath::Crumb> &breadcrumb)
{
    QList<Crumb> result;
    for (int i = 0; i < breadcrumb.size(); ++i) {
        const RemotePath::Crumb &crumb = breadcrumb.at(i);
        // Only the title is made readable; the path is passed on as it is, since it is what gets
        // loaded. For "/" and "srv" the titles are "Root" without a chevron and "srv" with one, as
        // the current crumb.
        const QString title = crumb.name == QLatin1String("/") ? QStringLiteral("Root") : RemoteName::readable(crumb.name);
        result.append(Crumb{title, crumb.path, i == breadcrumb.size() - 1, i > 0});
    }
    return result;
}

QList<HeaderColumn> header(SortField sortField, bool sortAscending)
{
    const auto column = [&](const QString &title, SortField field, int width) {
        const bool current = field == sortField;
        std::optional<QString> mark;
        if (current)
            mark = sortAscending ? QStringLiteral("chevron.up") : QStringLiteral("chevron.down");
        return HeaderColumn{title, field, width, current, mark};
    };
    return {column(QStringLiteral("Name"), SortField::Name, 0),
            column(QStringLiteral("Size"), SortField::Size, sizeColumnMinimum),
            column(QStringLiteral("Date Modified"), SortField::Modified, dateColumnMinimum)};
}

QRect contentRect(const QRect &rowRect)
{
    return rowRect.adjusted(rowInsetHorizontal, rowInsetVertical, -rowInsetHorizontal,
                            -rowInsetVertical);
}

// The order of the tests matters: a file's content answers before the button is looked at, so a
// secondary press there gives ActionMenu and not ContextMenu. Kind Other is treated like a file.
Press press(RemoteFile::Kind kind, bool inContent, bool secondaryButton)
{
    const bool opensOnClick = kind == RemoteFile::Kind::Directory || kind == RemoteFile::Kind::Symlink;
    if (inContent && !opensOnClick)
        return Press::ActionMenu;
    if (secondaryButton)
        return Press::ContextMenu;
    if (inContent)
        return Press::Open;
    return Press::Nothing;
}

QString kindDescription(RemoteFile::Kind kind)
{
    switch (kind) {
    case RemoteFile::Kind::Directory:
        return QStringLiteral("Folder");
    case RemoteFile::Kind::Symlink:
        return QStringLiteral("Link");
    case RemoteFile::Kind::File:
        return QStringLiteral("File");
    case RemoteFile::Kind::Other:
        break;
    }
    return QStringLiteral("Other");
}

QFont scaledFont(const QFont &font, qreal scale)
{
    QFont scaled = font;
    // A font set in pixels reports a point size of -1. Only the pixel branch has a floor: 8 px at
    // 0.85 rounds to 7 and is raised to 8, while 10 points become 8.5.
    if (scaled.pointSizeF() > 0)
        scaled.setPointSizeF(scaled.pointSizeF() * scale);
    else
        scaled.setPixelSize(qMax(8, qRound(scaled.pixelSize() * scale)));
    return scaled;
}

QFont captionFont(const QFont &listFont)
{
    return scaledFont(listFont, 0.85);
}

int sizeColumnWidth(const QFontMetrics &caption)
{
    int widest = 0;
    for (const qint64 size : {qint64(999), qint64(999'400), qint64(999'400'000), qint64(999'400'000'000),
                              qint64(999'400'000'000'000)}) {
        // Measured through displaySize, so the sample is formatted by the same code as the rows.
        const RemoteFile sample(QStringLiteral("f"), QStringLiteral("/f"), RemoteFile::Kind::File, size,
                                std::nullopt, std::nullopt);
        widest = qMax(widest, caption.horizontalAdvance(sample.displaySize()));
    }
    // A widest text of 70 px keeps the minimum of 90; one of 100 px gives 102.
    return qMax(sizeColumnMinimum, widest + 2);
}

int dateColumnWidth(const QFontMetrics &caption)
{
    // Every month (some locales name them), a morning and an evening (some add AM or PM).
    int widest = 0;
    for (int month = 1; month <= 12; ++month) {
        for (const QTime time : {QTime(10, 58), QTime(23, 58)}) {
            // Day 28 has two digits and exists in every month.
            const RemoteFile sample(QStringLiteral("f"), QStringLiteral("/f"), RemoteFile::Kind::File, 0,
                                    QDateTime(QDate(2026, month, 28), time).toUTC(), std::nullopt);
            widest = qMax(widest, caption.horizontalAdvance(sample.displayModified()));
        }
    }
    // The rows leave 6 px beside the date.
    return qMax(dateColumnMinimum, widest + 8);
}

} // namespace RemoteListingPresentation
