#pragma once

#include <QString>

#include <functional>
#include <optional>

// Keeps a second copy of the application from staying up. The running copy holds an exclusive
// flock on "<folder>/<application id>.lock" for as long as it lives; a later launch that
// cannot take the lock describes the holder from /proc, tells the user and quits itself. The
// folder is $XDG_RUNTIME_DIR when it is the user's own and closed to others, else a private
// folder "<application id>" in the user's state folder, then cache folder, then
// "<temp>/<application id>-<uid>": the first one that works and in which a local socket
// "<application id>.socket" fits its address. A launch that finds no such folder quits too:
// the application never runs without its lock.
namespace SingleInstanceGuard {

// Call once on the main thread when launching has finished. Returns at once when
// skipArgument is one of the process's arguments or when this process holds the lock (taking
// it if free); otherwise logs, shows a modal warning unless silent, and queues
// QCoreApplication::quit().
void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log);

// Where the last enforce() took the lock or found it held; empty before, and when no folder
// could hold it.
QString lockFolder();
bool holdsLock();

// The local socket of the application beside its lock in folder.
QString socketPath(const QString &folder, const QString &applicationId);

} // namespace SingleInstanceGuard
