#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <span>

struct KnownHostsNames;

// What Ferrolink reads of one known-hosts line itself, the way OpenSSH reads it: blanks and
// comments, the marker ("@revoked", "@cert-authority"), and whether the host field names a server:
// a comma list of patterns with "*" and "?" (no case), "!" negating a pattern (a line with a
// negated match never names the server), "[host]:port", or a single hashed name
// "|1|<salt>|<HMAC-SHA1 of the name>". A revocation is matched against the names a revocation
// may name, every other line against a pin's (KnownHostsNames). The key's type and base64 are
// only located; libssh reads them. Fields are separated by spaces and tabs, and by a NUL byte
// (OpenSSH ends a host field there).
//
// Any bytes are safe: nothing here allocates, recurses, or takes more than time in proportion to
// the line's length times the name's.
struct KnownHostsLine {
    enum class Marker {
        None,
        Revoked,
        CertAuthority,
        Unknown,
        Unread, // the line was cut before its first field ended: it may be any of them
    };
    enum class Names {
        NotThisServer, // a blank line, a comment, a line for other servers, or no host field
        ThisServer,
        Undecided,     // the host field, or what comes before it, runs past what was kept of the line
    };

    // line: one line without its line break; a CR at its end is left out here. cut: the line
    // went on past these bytes (only its beginning was kept).
    static KnownHostsLine read(QByteArrayView line, const KnownHostsNames &names, bool cut);
    // Whether a host field names the server under one of these names (already lower-cased, as
    // KnownHostsNames gives them).
    static bool hostsName(QByteArrayView hosts, std::span<const QByteArray> names);
    static bool hostsName(QByteArrayView hosts, const QByteArray &name) { return hostsName(hosts, {&name, 1}); }
    // Space, tab and NUL separate fields: OpenSSH ends a host field at a NUL, so a line damaged
    // there still names what it names for OpenSSH.
    static bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\0'; }
    // Whether a name matches a pattern with "*" and "?", ASCII letters in any case.
    static bool matchesPattern(QByteArrayView name, QByteArrayView pattern);

    Names names = Names::NotThisServer;
    Marker marker = Marker::None;
    // The line is, or may be, a revocation.
    bool mayRevoke() const { return marker == Marker::Revoked || marker == Marker::Unread; }
    // The host field is one plain name or one hash: the line is the server's alone.
    bool solelyThisServer = false;
    QByteArrayView keyType; // empty when the line has none
    QByteArrayView key;     // the base64 field; empty when the line has none
    // Both key fields ended within the bytes given (the line was not cut inside them).
    bool keyWhole = false;
    bool hasNul = false;
};
