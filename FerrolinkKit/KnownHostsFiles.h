#pragma once

#include <QString>

// Where the identities of servers are looked up: Ferrolink's own known-hosts file, which it
// writes, and the user's OpenSSH known hosts, which it only reads. Both in OpenSSH's format.
struct KnownHostsFiles {
    // "<data folder>/Ferrolink/known_hosts", beside the site file (the data folder found as the
    // site store finds it).
    QString ferrolink;
    // "~/.ssh/known_hosts".
    QString user;

    // The files of the user running the program, from $XDG_DATA_HOME (when absolute, else
    // ~/.local/share) and $HOME as they are at the call.
    static KnownHostsFiles standard();
};
