#pragma once

#include <QString>

class QObject;

// Shows one file or folder selected in the desktop's file manager.
namespace FileManagerReveal {

// Asks org.freedesktop.FileManager1.ShowItems on the session bus without waiting; when there is
// no bus or the call fails, opens the folder that holds the item instead (a folder item is
// opened itself). Nothing is checked on disk first. context bounds the pending call's life.
void showItem(const QString &path, QObject *context);

} // namespace FileManagerReveal
