/*
 * Helpers for tests that drive the listing widget without a blocking menu and without touching the
 * user's own folders. A test gives the recorder's runner to the view, sends mouse events to the
 * list's viewport at points taken from rowPoint(), and then reads back the menus that were shown
 * or the files that landed. The runner holds a pointer to its recorder, so the recorder has to
 * live as long as menus can open.
 */
#pragma once

#include "Ferrolink/SiteWindow/MenuBridge.h"
#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"
#include "Ferrolink/SiteWindow/RemoteListingView.h"

#include <QAction>
#include <QDir>
#include <QFile>
#include <QListView>
#include <QMenu>
#include <QStringList>
#include <QTest>

#include <memory>

// Stands in for the blocking menu loop: records every menu shown and chooses the entry named
// in `choose` (once), or nothing.
struct MenuRecorder {
    struct Shown {
        QStringList titles; // separators as ""
        QPoint position;
    };
    QList<Shown> shown;
    QString choose;

    MenuBridge::Runner runner()
    {
        return [this](QMenu &menu, const QPoint &position) {
            Shown record{{}, position};
            QAction *chosen = nullptr;
            for (QAction *action : menu.actions()) {
                record.titles << (action->isSeparator() ? QString() : action->text());
                // The first match wins. Separators are left out, so an empty choose does not pick
                // one by its empty title.
                if (!action->isSeparator() && action->text() == choose && !chosen)
                    chosen = action;
            }
            shown << record;
            if (chosen) {
                // Cleared before the trigger, so a menu opened by the action does not choose
                // again; a test can also read an empty choose as "found".
                choose.clear();
                chosen->trigger();
            }
        };
    }
    QStringList lastTitles() const { return shown.isEmpty() ? QStringList() : shown.last().titles; }
};

namespace ListingFixture {

inline QListView *list(RemoteListingView &view)
{
    return view.findChild<QListView *>(QStringLiteral("remoteFileList"));
}

// Centre of a row's content, or of its left inset margin.
inline QPoint rowPoint(RemoteListingView &view, const QString &name, bool inMargin = false)
{
    QListView *rows = list(view);
    for (int row = 0; row < view.model().rowCount(); ++row) {
        const QModelIndex index = view.model().index(row, 0);
        if (index.data(Qt::DisplayRole).toString() != name)
            continue;
        // In viewport coordinates, hence clicks go to the viewport and not to the list.
        const QRect rect = rows->visualRect(index);
        if (inMargin)
            return QPoint(rect.left() + RemoteListingPresentation::rowInsetHorizontal / 2, rect.center().y());
        return RemoteListingPresentation::contentRect(rect).center();
    }
    // No row shows that name; callers can test for a negative x.
    return QPoint(-1, -1);
}

inline QByteArray fileContents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Points the user's Downloads folder (XDG user dirs) at folder; call before the application.
inline void redirectDownloads(const QString &home, const QString &folder)
{
    QDir().mkpath(home + QStringLiteral("/.config"));
    QFile dirs(home + QStringLiteral("/.config/user-dirs.dirs"));
    if (dirs.open(QIODevice::WriteOnly | QIODevice::Truncate))
        dirs.write("XDG_DOWNLOAD_DIR=\"" + folder.toUtf8() + "\"\n");
    qputenv("HOME", home.toUtf8());
    qputenv("XDG_CONFIG_HOME", (home + QStringLiteral("/.config")).toUtf8());
}

} // namespace ListingFixture
