#pragma once

#include <QString>

// Folders for what only their user may read: logs, locks, sockets.
namespace PrivateFolder {

// Creates the folder and every missing one above it with mode 0700, as the XDG rules ask of
// folders an application makes; folders that exist keep their modes. True when the path is a
// folder afterwards; false with errno set otherwise (ENOTDIR where a file stands in the way).
bool make(const QString &path);

// make(), then takes group and other access away from the folder itself when it belongs to
// this user. True when it is then a real folder (not a symbolic link) of this user's that only
// this user can enter or write to.
bool makePrivate(const QString &path);

// A real folder of this user's that nobody else can enter or write to.
bool isPrivate(const QString &path);

} // namespace PrivateFolder
