#pragma once

#include <QString>

#include <optional>

// The running application as a login item: an XDG autostart entry
// "$XDG_CONFIG_HOME/autostart/<application id>.desktop". Keeps no state; every call looks at
// the entry afresh. Main thread.
namespace LoginItem {

// Raw values as the panel shows them; other values may arrive and are named "unknown (<n>)".
enum class Status : int {
    // No entry.
    NotRegistered = 0,
    // An entry that starts an existing program.
    Enabled = 1,
    // An entry switched off by the user (Hidden=true or X-GNOME-Autostart-enabled=false).
    RequiresApproval = 2,
    // An entry whose program is gone (a moved or deleted build).
    NotFound = 3,
};

Status status();
bool isEnabled();

// Writes the entry for this executable; throws LoginItemError. An entry the user switched off
// is left as it is and the call fails: only the user turns it back on.
void registerItem();
// Removes the entry; nothing to remove is no failure. Throws LoginItemError.
void unregisterItem();

// There is no Login Items page on a Linux desktop: shows the entry (or the autostart folder,
// created when missing) in the file manager.
void openSystemSettings();

QString entryPath();
// Where this executable runs from.
QString bundlePath();
// Installed locations: a plain prefix test for "/usr/" or "/opt/", without normalising.
bool isInApplicationsFolder();
bool isInApplicationsFolder(const QString &path);

QString statusName(Status status);
std::optional<QString> statusDescription(Status status);

// The Exec line for a program path, quoted and escaped as desktop entries want, and the
// program read back from such a line (none when the line is malformed).
QString execLine(const QString &program);
std::optional<QString> programOfExecLine(const QString &exec);

} // namespace LoginItem
