#pragma once

#include <QString>

#include <functional>

class QObject;

// Shows one file or folder selected in the desktop's file manager.
namespace FileManagerReveal {

// Asks org.freedesktop.FileManager1.ShowItems on the session bus without waiting; when there is
// no bus or the call fails, opens the folder that holds the item instead (a folder item is
// opened itself). Nothing is checked on disk first. When that fails too (no program opens
// folders), notShown is called, on this thread. context bounds the pending call's life.
void showItem(const QString &path, QObject *context, const std::function<void()> &notShown = {});

} // namespace FileManagerReveal
