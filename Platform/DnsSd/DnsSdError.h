#pragma once

#include <QString>

namespace Platform::DnsSd {

struct DnsSdError {
    enum class Kind {
        DaemonUnavailable, // the mDNS daemon (or the system bus) cannot be reached
        Timeout,           // a resolution found nothing within its time limit
        Failure,           // anything else the daemon reported
    };
    Kind kind = Kind::Failure;
    int code = 0;    // the daemon's own error code, 0 when there is none
    QString message; // the daemon's description, for people

    friend bool operator==(const DnsSdError &, const DnsSdError &) = default;
};

} // namespace Platform::DnsSd
