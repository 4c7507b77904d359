#pragma once

#include <QString>
#include <QUuid>

// Something the main window tells the user outside of any site action: where the sites are kept
// when that place will not last, or where the log file is when no file manager could show it.
// Its message names paths, which the user can select and copy.
struct AppNotice {
    QUuid id;
    QString title;
    QString message;

    // The sites are kept in folder (in the temporary folder) because no data folder could be
    // made; reason says why not.
    static AppNotice temporarySiteFolder(const QString &folder, const QString &reason);
    // "Reveal Log in File Manager" found no file manager.
    static AppNotice logNotShown(const QString &logFile);
};
