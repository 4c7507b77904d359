#pragma once

#include "FerrolinkKit/RemoteFile.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/SortField.h"

#include <QFont>
#include <QFontMetrics>
#include <QList>
#include <QRect>
#include <QString>

#include <optional>

// What the remote listing shows and what a press on it does, decided without widgets.
namespace RemoteListingPresentation {

// The listing area.
enum class Page {
    Loading,  // first listing of a folder: a centred spinner
    List,
    Empty,    // "Empty Folder"
    Unlisted, // connected, but no folder was read (its listing failed): nothing to show
};

// Of a folder that was listed.
Page page(bool isLoading, bool hasEntries, bool hasVisibleEntries);
// listed: a listing has been shown since the connection opened. Until then the browser's path
// is only where it meant to start, and no folder, empty or not, may be claimed.
Page page(bool listed, bool isLoading, bool hasEntries, bool hasVisibleEntries);
// The bar above the rows: a listing runs while old rows are shown.
bool showsLoadingBar(bool isLoading, Page page);

QString emptyTitle();
// Why the folder looks empty: everything hidden, or nothing listed at all.
QString emptyDescription(bool hasEntries, const QString &currentPath);

struct Crumb {
    QString title;   // "Root" for "/"
    QString path;    // loaded on click
    bool isCurrent;  // the last crumb, drawn in the primary style
    bool hasChevron; // every crumb but the first has a chevron before it

    friend bool operator==(const Crumb &, const Crumb &) = default;
};
QList<Crumb> crumbs(const QList<RemotePath::Crumb> &breadcrumb);

struct HeaderColumn {
    QString title;
    SortField field;
    int width;                        // 0: the remaining width; else the narrowest
    bool isCurrent;                   // semibold, primary style
    std::optional<QString> markSymbol; // "chevron.up" / "chevron.down" on the current one

    friend bool operator==(const HeaderColumn &, const HeaderColumn &) = default;
};
// Name, Size and Date Modified; no column sorts by kind.
QList<HeaderColumn> header(SortField sortField, bool sortAscending);

// The size and date columns at their narrowest.
inline constexpr int sizeColumnMinimum = 90;
inline constexpr int dateColumnMinimum = 150;
// The font at scale times its size, in points or pixels as it is given.
QFont scaledFont(const QFont &font, qreal scale);
// The font of the rows' size and date texts, from the list's font.
QFont captionFont(const QFont &listFont);
// The columns' widths for that font: their narrowest, or wider when the font needs more to show
// any size, or any date with its time in the user's locale, whole.
int sizeColumnWidth(const QFontMetrics &caption);
int dateColumnWidth(const QFontMetrics &caption);
// Row insets: outside them the row's content ignores presses.
inline constexpr int rowInsetHorizontal = 14;
inline constexpr int rowInsetVertical = 4;

// The part of a row's rectangle its content covers.
QRect contentRect(const QRect &rowRect);

enum class Press {
    Nothing,
    ActionMenu,  // the file row's own menu, on any button
    ContextMenu, // the menu every row carries, on a secondary press
    Open,        // a folder or link row opens (on the click's release)
};
// What a press does. Modifier keys and click counts play no part.
Press press(RemoteFile::Kind kind, bool inContent, bool secondaryButton);

// What a row is, for assistive technology: "Folder", "File", "Link" or "Other".
QString kindDescription(RemoteFile::Kind kind);

} // namespace RemoteListingPresentation
