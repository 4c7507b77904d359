#pragma once

#include <QString>

#include <functional>
#include <optional>

// Keeps a second copy of the application from staying up. The running copy holds an exclusive
// flock on "<runtime dir>/<application id>.lock" for as long as it lives; a later launch that
// cannot take the lock describes the holder from /proc, tells the user and quits itself.
namespace SingleInstanceGuard {

// Call once on the main thread when launching has finished. Returns at once when
// skipArgument is one of the process's arguments, when this process holds the lock (taking it
// if free), or when the lock file cannot be used; otherwise logs, shows a modal warning unless
// silent, and queues QCoreApplication::quit().
void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log);

// "<runtime dir>/<id>.lock" (XDG_RUNTIME_DIR, or Qt's private fallback when it is unset);
// empty when Qt finds no runtime folder it can use.
QString lockFilePath(const QString &applicationId);

} // namespace SingleInstanceGuard
