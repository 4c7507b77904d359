#pragma once

#include "OrvoNearcast/NearcastSender/PeerEndpoint.h"
#include "OrvoNearcast/NearcastSender/ResolvedAddress.h"

#include <QCoroTask>

#include <chrono>
#include <stop_token>

namespace Platform::DnsSd {
class Backend;
}

// Turns a peer's endpoint into an address for a URL. A host-and-port endpoint is answered at
// once; a DNS-SD service is resolved through the daemon within the time limit, and its first
// IPv4 address is taken (else its first address): IPv6 link-local zones are the usual reason a
// request to a peer fails, so IPv4 goes first when the peer has both. Runs on the main thread.
namespace ServiceResolver {

inline constexpr std::chrono::milliseconds defaultTimeout{10000};

// Throws NearcastError::transportFailure: "Timed out locating the peer on the network.",
// "Resolution cancelled." (stop requested), "Resolved the service but it reported no address.",
// or the daemon's own description of a failure. backend: null for the system's. Called on
// the main thread; the stop may be requested from any thread.
QCoro::Task<ResolvedAddress> resolve(PeerEndpoint endpoint, std::chrono::milliseconds timeout = defaultTimeout,
                                     std::stop_token stop = {}, Platform::DnsSd::Backend *backend = nullptr);

} // namespace ServiceResolver
