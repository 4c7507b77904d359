#pragma once

#include <QString>

#include <functional>

// Moving a finished file into a folder without ever replacing what is there.
namespace FileMove {

// Moves source into folder under name, or under the next free candidate of
// FilenameSanitizer (name-2, name-3, ..., then a random suffix) when the name is taken, and
// returns the final path. Each attempt is an atomic no-replace rename, so a file that appears
// between choosing a name and moving is never overwritten; the attempt just moves on. The
// source must be on the folder's file system. Throws std::system_error on any other failure,
// leaving source in place.
// beforeAttempt, when set, is called with each target path just before its rename.
QString moveNoReplace(const QString &source, const QString &folder, const QString &name,
                      const std::function<void(const QString &target)> &beforeAttempt = {});

} // namespace FileMove
