#pragma once

#include <QString>
#include <QStringList>

// Where the identities of servers are looked up: Ferrolink's own known-hosts file, which it
// writes, and the files OpenSSH reads by default, which it only reads. All in OpenSSH's format.
struct KnownHostsFiles {
    // "<data folder>/Ferrolink/known_hosts", beside the site file (the data folder found as the
    // site store finds it).
    QString ferrolink;
    // "~/.ssh/known_hosts".
    QString user;
    // "~/.ssh/known_hosts2".
    QString user2;
    // "/etc/ssh/ssh_known_hosts" and "/etc/ssh/ssh_known_hosts2".
    QStringList system;

    // The files OpenSSH reads, in its order: the user's two, then the system's.
    QStringList openSsh() const;

    // The files of the user running the program, from $XDG_DATA_HOME (when absolute, else
    // ~/.local/share) and $HOME as they are at the call. The system's files are in /etc/ssh, or
    // in $FERROLINK_SSH_SYSTEM_DIR when that is an absolute path (tests keep their own there).
    static KnownHostsFiles standard();
};
