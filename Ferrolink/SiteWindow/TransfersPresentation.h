#pragma once

#include "FerrolinkKit/TransferQueue.h"

#include <QDateTime>
#include <QList>
#include <QString>

#include <functional>

// What the transfers sheet shows, decided without widgets.
namespace TransfersPresentation {

using Item = TransferQueue::Item;
using Direction = TransferQueue::Item::Direction;

// One section of the list: downloads, or uploads, their items newest first (as positions in the
// queue's items).
struct Section {
    Direction direction = Direction::Download;
    QList<qsizetype> items;

    friend bool operator==(const Section &, const Section &) = default;
};

// Downloads first, then uploads; a section only when it has items.
QList<Section> sections(const QList<Item> &items);

QString sectionTitle(Direction direction);  // "Downloads", "Uploads"
QString sectionSymbol(Direction direction); // "arrow.down.circle", "arrow.up.circle"
// "3" when none of them is active, else "2 active".
QString countText(const QList<Item> &sectionItems);

enum class Tint { Accent, Green, Secondary, Orange };

enum class Trailing {
    None,     // cancelled or failed
    Cancel,   // active: "Cancel this transfer"
    Uploaded, // finished upload: a green check mark
    Reveal,   // finished download still on disk: "Reveal"
    Missing,  // finished download no longer on disk: a question mark
};

struct Row {
    QString symbol; // the direction's
    Tint tint = Tint::Accent;
    QString name;
    bool showsProgress = false; // active items only
    double progress = 0;        // 0…1; 0 without a size
    QString status;
    bool statusIsFailure = false; // orange
    Trailing trailing = Trailing::None;
    QString trailingHelp; // the control's help text
    // The whole name and status line, which the row may shorten: its tooltip.
    QString toolTip;
    // For assistive technology: the control's help text, else the whole status line.
    QString description;
};

// The status line as the sheet shows it: the queue's own, except for a transfer too quick to time
// (under a tenth of a second, which would read "0.0s"): no duration, and no rate made from it.
QString statusText(const Item &item, const QDateTime &now = QDateTime::currentDateTimeUtc());

// fileExists is asked for finished downloads only, each time a row is made.
using FileExists = std::function<bool(const QString &path)>;
Row row(const Item &item, const FileExists &fileExists, const QDateTime &now = QDateTime::currentDateTimeUtc());
bool defaultFileExists(const QString &path);

// Titles of the empty state.
QString emptyTitle();       // "No Transfers"
QString emptyDescription(); // "Downloads and uploads will appear here."

} // namespace TransfersPresentation
