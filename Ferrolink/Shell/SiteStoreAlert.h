#pragma once

#include <QString>
#include <QUuid>

// A change to the sites that did not reach the site file. The change stays in this window's
// list, and the next save that succeeds writes it; the alert says so, names the file and the
// system's reason.
struct SiteStoreAlert {
    // What the user did; each has a title of its own.
    enum class Action {
        Save,
        Duplicate,
        Delete,
        Import,
    };

    QUuid id;
    Action action;
    QString title;
    QString message;

    SiteStoreAlert(Action action, const QString &filePath, const QString &reason);
};
