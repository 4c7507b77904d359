#pragma once

#include <QString>

// The XDG base folders, read the one way for the whole program: a variable that is unset, empty
// or relative is ignored, as the XDG rules ask, and its default below the home folder is used. A
// relative value would otherwise name another folder from every working folder.
namespace XdgFolder {

// The variable's value when it is an absolute path (cleaned); else empty.
QString absolute(const char *variable);

// The variable's value when it is an absolute path (cleaned); else home followed by belowHome.
QString base(const char *variable, const QString &belowHome, const QString &home);
// The same with the home folder from $HOME.
QString base(const char *variable, const QString &belowHome);

// $XDG_DATA_HOME, or ~/.local/share.
QString dataHome();

} // namespace XdgFolder
