#pragma once

#include <QString>

#include <functional>
#include <optional>

// Keeps a second copy of the application from staying up. The running copy holds an exclusive
// flock on "<folder>/<application id>.lock" until its application object goes, and makes the
// file again when it is removed (checked every lockCheckMsecs); a later launch that cannot take
// the lock describes the holder from /proc, tells the user and quits itself. A launch that finds
// no lock it can take or test quits too: the application never runs without its lock.
//
// When the application object goes, every lock file this process made is removed, as long as it
// is still the file the process holds; a lock file that was there before the launch, and
// whatever another program put at a lock's path, stay as they are.
//
// Where the lock lives: an application that keeps data names the folder of that data, so that
// every launch that would write there meets the same lock whatever its environment says. Without
// one, the folder is socketFolder() for "<application id>.socket".
namespace SingleInstanceGuard {

// How often the running copy looks for lock files of its own that have been removed.
constexpr int lockCheckMsecs = 2000;

// Call once on the main thread when launching has finished. Returns at once when
// skipArgument is one of the process's arguments or when this process holds the lock (taking
// it if free); otherwise logs, shows a modal warning unless silent, and queues
// QCoreApplication::quit().
void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log);

// The same with the lock in lockFolder (made 0700 when missing). Where no lock file can be made
// there, or its file system cannot lock files (some network file systems), the lock is taken in
// fallbackFolder instead (its last level made private when it is used), under a name made from
// lockFolder's device and inode, and a line says so: launches that name the same folder, by any
// path (a link, a bind mount), still meet there, as long as they run on the same machine. A
// launch that takes the lock in lockFolder takes that one in fallbackFolder too, so that a
// launch that cannot lock there (one that reaches the folder through a read-only mount) meets
// it; where that second lock cannot be taken, a line says so and the launch goes on.
void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log,
             const QString &lockFolder, const QString &fallbackFolder);

// The lock file that the last enforce() took or found held; empty before, and when none could
// be taken or tested.
QString lockFile();
QString lockFolder();
// Whether this process holds the lock of the last enforce().
bool holdsLock();

// The holder's note for later launches (such as where it listens), kept in each lock file of the
// last enforce() after its process id. False when this process does not hold the lock or the
// note was not written.
bool setNote(const QString &note);
// The note in the lock file of the last enforce(), once the holder has written it whole; empty
// before. Read again on each call.
QString note();

// A folder only this user can enter in which a local socket named socketName fits its address:
// $XDG_RUNTIME_DIR when it is the user's own and closed to others, else a private folder
// "<application id>" in the user's state folder, then cache folder, then
// "<temp>/<application id>-<uid>"; empty when none will do.
QString socketFolder(const QString &socketName);

// A folder of the user's that every launch on this machine finds whatever its environment, for
// enforce()'s fallback: "/run/user/<uid>" when it is the user's own and closed to others, else
// "/tmp/<application id>-<uid>". Nothing is made here.
QString machineFolder();

} // namespace SingleInstanceGuard
