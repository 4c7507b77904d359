#pragma once

#include "OrvoNearcast/PairedPeer.h"
#include "OrvoNearcast/PairingMode.h"

#include <QDateTime>
#include <QString>

#include <optional>

struct HTTPRequestHead;
struct PairRequest;
class PairedPeerStore;
class PeerAuthMode;
class ReplayCache;

// Builds and checks the "X-Nearcast-Auth" header: the percent-encoded shared key,
// "hmac <peer ID>:<seconds>:<nonce>:<MAC>" between paired devices, and "enrol <MAC>" on "/pair".
// MACs are HMAC-SHA-256 written as base64url without padding.
namespace PairingAuthenticator {

// The signed-request header value for the current time and a fresh nonce. `filename` is the
// "X-Nearcast-Filename" header value exactly as sent (percent-encoded), which is also what the
// receiving side signs. Throws NearcastError::internalFailure when no nonce can be drawn.
QString signRequest(const QString &deviceKey, const QString &peerID, const QString &method,
                    const QString &path, std::optional<qint64> contentLength,
                    const std::optional<QString> &filename, const QDateTime &now);

// `timestamp` in seconds since 1970; the message carries it rounded half away from zero.
QString requestMAC(const QString &deviceKey, const QString &method, const QString &path, double timestamp,
                   const QString &nonce, const QString &peerID, std::optional<qint64> contentLength,
                   const std::optional<QString> &filename);

QString pairingMAC(const QString &enrolSecret, const QString &peerID, const QString &nonce, double timestamp);

// "enrol " followed by the pairing MAC of the request's peer ID, nonce and time stamp.
QString pairingAuthorization(const QString &enrolSecret, const PairRequest &request);

// Equality that takes the same work whatever the texts: both are hashed with SHA-256 and all
// 32 digest bytes are compared.
bool constantTimeEquals(const QString &a, const QString &b);

// The shared key as the header carries it: every byte outside A–Z, a–z, 0–9 and "-._~" as
// "%" with two upper-case hexadecimal digits.
QString sharedKeyHeaderValue(const QString &key);

// The integer seconds that a MAC message carries; non-finite or out-of-range values (never
// passed by the checks, which refuse them first) are pinned to 0 or the 64-bit limits.
qint64 roundedTimestamp(double timestamp);

// The receiving side's check of a request to any path but "/pair" (which passes here: its
// "enrol" header is checked with checkPairRequest once the body is read). A signed request must
// come from a paired peer, carry a finite time stamp within the allowed clock skew and a nonce
// not seen before; otherwise the shared key is compared, unless pairing is required or the
// endpoint asks for no authentication. Returns the signing peer, or nothing when the request
// was accepted without a signature. Throws NearcastError::unauthorized.
std::optional<PairedPeer> checkRequest(const HTTPRequestHead &head, const PairedPeerStore &pairedPeers,
                                       PairingMode pairingMode, const PeerAuthMode &authMode,
                                       const std::optional<QString> &psk, ReplayCache &replayCache,
                                       const QDateTime &now);

// The "enrol" check of a "/pair" request whose body has been read.
// Throws NearcastError::unauthorized.
void checkPairRequest(const HTTPRequestHead &head, const PairRequest &request, const QString &enrolSecret,
                      ReplayCache &replayCache, const QDateTime &now);

// True for a finite time stamp (seconds since 1970) at most the allowed clock skew away from now.
bool isWithinClockSkew(double timestamp, const QDateTime &now);

// Key bytes from a key text: its base64url (or base64) decoding, else its UTF-8 bytes.
QByteArray keyBytes(const QString &keyText);

} // namespace PairingAuthenticator
