/*
 * Signs requests and checks them on the receiving end. Both sides build the same message text and
 * MAC it with SHA-256, so the order of fields and the rounding of the time stamp must stay
 * identical in the signing and checking paths. The checks go from format and clock to MAC, and
 * only then to the replay cache, which is the one piece of state that changes. A refused request
 * ends as an unauthorized error that does not tell which check failed.
 */
#include "OrvoNearcast/PairingAuthenticator.h"

#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/HTTPRequestHead.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/PeerAuthMode.h"
#include "OrvoNearcast/ReplayCache.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
#include <QRegularExpression>
#include <QUrl>

#include <cmath>
#include <limits>

namespace PairingAuthenticator {

namespace {

QString mac(const QString &keyText, const QString &message)
{
    return PairingSecret::base64URLEncoded(
        QMessageAuthenticationCode::hash(message.toUtf8(), keyBytes(keyText), QCryptographicHash::Sha256));
}

double secondsSince1970(const QDateTime &time)
{
    return double(time.toMSecsSinceEpoch()) / 1000.0;
}

// A decimal number with optional sign, fraction and exponent, and nothing else.
std::optional<double> parseTimestamp(const QString &text)
{
    static const QRegularExpression form(
        QStringLiteral(R"(\A[+-]?(?:[0-9]+\.?[0-9]*|\.[0-9]+)(?:[eE][+-]?[0-9]+)?\z)"));
    if (!form.match(text).hasMatch())
        return std::nullopt;
    bool ok = false;
    // The form can be right and the value still too large for a double, as with "1e999"; ok is
    // false then.
    const double value = text.toDouble(&ok);
    if (!ok)
        return std::nullopt;
    return value;
}

// Every stamp that rounds to the same second carries the same MAC, so a copy may be sent again
// with a stamp up to half a second later than the original; the nonce must outlive that one.
double latestStampWithSameMAC(double timestamp)
{
    // A stamp of 1000.2 rounds to 1000, so the result is 1000.5.
    return double(roundedTimestamp(timestamp)) + 0.5;
}

QString authHeaderName()
{
    return NearcastProtocol::Header::auth;
}

// Returns the paired peer, or nothing for any failure; the caller turns that into an error. A
// nonce is recorded only on the way to success.
std::optional<PairedPeer> checkSignedRequest(const HTTPRequestHead &head, const QString &signature,
                                             const PairedPeerStore &pairedPeers, ReplayCache &replayCache,
                                             const QDateTime &now)
{
    // peer ID : time stamp : nonce : MAC; only the first three colons split.
    const qsizetype first = signature.indexOf(u':');
    // Each search runs only if the one before found a colon, so testing the third covers all
    // three.
    const qsizetype second = first < 0 ? -1 : signature.indexOf(u':', first + 1);
    const qsizetype third = second < 0 ? -1 : signature.indexOf(u':', second + 1);
    if (third < 0)
        return std::nullopt;
    // For "p:1000:n:m" the colons are at 1, 6 and 8, which gives peer "p", stamp "1000", nonce "n"
    // and MAC "m". A colon inside the peer ID or nonce would shift these pieces.
    const QString peerID = signature.left(first);
    const QString nonce = signature.mid(second + 1, third - second - 1);
    const QString presentedMAC = signature.sliced(third + 1);

    const std::optional<double> timestamp = parseTimestamp(signature.mid(first + 1, second - first - 1));
    if (!timestamp || !isWithinClockSkew(*timestamp, now))
        return std::nullopt;
    std::optional<PairedPeer> peer = pairedPeers.peer(peerID);
    if (!peer)
        return std::nullopt;
    // Recomputed from the request head as received, with the key stored for the claimed peer.
    const QString expectedMAC =
        requestMAC(peer->deviceKey, head.method, head.path, *timestamp, nonce, peerID, head.contentLength(),
                   head.header(NearcastProtocol::Header::filename));
    if (!constantTimeEquals(presentedMAC, expectedMAC))
        return std::nullopt;
    // Comes after the MAC check so that a request with a wrong MAC does not use up a nonce.
    if (!replayCache.checkAndInsert(nonce, now, latestStampWithSameMAC(*timestamp)))
        return std::nullopt;
    return peer;
}

} // namespace

// Allows the same distance into the past and the future, the limit itself included.
bool isWithinClockSkew(double timestamp, const QDateTime &now)
{
    const double skew = double(NearcastProtocol::Pairing::maxClockSkew.count());
    return std::isfinite(timestamp) && std::fabs(timestamp - secondsSince1970(now)) <= skew;
}

// A peer means a valid signature. Nothing means that the request was let through without a paired
// identity, not that it was refused; refusal is always an exception.
std::optional<PairedPeer> checkRequest(const HTTPRequestHead &head, const PairedPeerStore &pairedPeers,
                                       PairingMode pairingMode, const PeerAuthMode &authMode,
                                       const std::optional<QString> &psk, ReplayCache &replayCache,
                                       const QDateTime &now)
{
    // Pairing requests prove themselves with the enrol secret instead, which checkPairRequest()
    // verifies; nothing is decided about them here.
    if (head.path == NearcastProtocol::Path::pair)
        return std::nullopt;
    const std::optional<QString> header = head.header(authHeaderName());
    const QString hmacPrefix = NearcastProtocol::Pairing::hmacScheme + u' ';
    if (header && header->startsWith(hmacPrefix)) {
        // A failed signature never falls back to the shared key.
        if (auto peer = checkSignedRequest(head, header->sliced(hmacPrefix.size()), pairedPeers, replayCache, now))
            return peer;
        throw NearcastError::unauthorized();
    }
    // Reached only without an hmac signature, so in this mode neither the shared key nor open
    // access counts.
    if (pairingMode == PairingMode::onlyPaired)
        throw NearcastError::unauthorized();
    if (authMode.kind() == PeerAuthMode::Kind::none)
        return std::nullopt;
    // Undoes the percent-encoding that sharedKeyHeaderValue() applies. A missing or undecodable
    // header is compared as an empty text.
    const QString presented = header ? HTTPMessage::percentDecoded(*header).value_or(QString()) : QString();
    const QString expected = psk.value_or(QString(NearcastProtocol::defaultPSK));
    if (!constantTimeEquals(presented, expected))
        throw NearcastError::unauthorized();
    return std::nullopt;
}

// Returns normally only if the scheme, clock, MAC and nonce all pass, in that order. The nonce is
// used up by success, so checking the same request twice fails the second time.
void checkPairRequest(const HTTPRequestHead &head, const PairRequest &request, const QString &enrolSecret,
                      ReplayCache &replayCache, const QDateTime &now)
{
    const std::optional<QString> header = head.header(authHeaderName());
    const QString enrolPrefix = NearcastProtocol::Pairing::enrolScheme + u' ';
    if (!header || !header->startsWith(enrolPrefix))
        throw NearcastError::unauthorized();
    if (!isWithinClockSkew(request.ts, now))
        throw NearcastError::unauthorized();
    if (!constantTimeEquals(header->sliced(enrolPrefix.size()),
                            pairingMAC(enrolSecret, request.peerId, request.nonce, request.ts)))
        throw NearcastError::unauthorized();
    if (!replayCache.checkAndInsert(request.nonce, now, latestStampWithSameMAC(request.ts)))
        throw NearcastError::unauthorized();
}

// Rounds to whole seconds, halves away from zero, and clamps at the ends because llround() has no
// defined result outside its range.
qint64 roundedTimestamp(double timestamp)
{
    // 2^63 is exact as a double while the largest qint64 is not, hence the comparison with >=
    // instead of >.
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (std::isnan(timestamp))
        return 0;
    if (timestamp >= limit)
        return std::numeric_limits<qint64>::max();
    if (timestamp <= -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(std::llround(timestamp));
}

// Text that happens to be valid base64url is used in decoded form, any other as its UTF-8 bytes.
// Both sides must apply this same rule, or their MACs differ.
QByteArray keyBytes(const QString &keyText)
{
    if (auto decoded = PairingSecret::base64URLDecoded(keyText))
        return *decoded;
    return keyText.toUtf8();
}

QString requestMAC(const QString &deviceKey, const QString &method, const QString &path, double timestamp,
                   const QString &nonce, const QString &peerID, std::optional<qint64> contentLength,
                   const std::optional<QString> &filename)
{
    // Method "post", path "/x", time 1000.4, nonce "n", peer "p", length 12 and file name "a" give
    // "POST/x1000np12a". An absent length or name adds nothing.
    const QString message = method.toUpper() + path + QString::number(roundedTimestamp(timestamp)) + nonce
        + peerID + (contentLength ? QString::number(*contentLength) : QString()) + filename.value_or(QString());
    return mac(deviceKey, message);
}

// For peer "p", nonce "n" and time 1000.4 the message is "pairpn1000"; here the time comes last,
// unlike in requestMAC().
QString pairingMAC(const QString &enrolSecret, const QString &peerID, const QString &nonce, double timestamp)
{
    return mac(enrolSecret,
               QStringLiteral("pair") + peerID + nonce + QString::number(roundedTimestamp(timestamp)));
}

// The length and file name must be the ones the request is then sent with, since the receiver
// recomputes the MAC from its head.
QString signRequest(const QString &deviceKey, const QString &peerID, const QString &method,
                    const QString &path, std::optional<qint64> contentLength,
                    const std::optional<QString> &filename, const QDateTime &now)
{
    const double timestamp = secondsSince1970(now);
    const QString nonce = PairingSecret::randomToken();
    const QString signature = requestMAC(deviceKey, method, path, timestamp, nonce, peerID, contentLength, filename);
    // The stamp is sent already rounded. At 1000.6 both the MAC and the header use 1001, and the
    // receiver rounds 1001 to itself.
    return QStringLiteral("hmac ") + peerID + u':' + QString::number(roundedTimestamp(timestamp)) + u':' + nonce
        + u':' + signature;
}

// The request has to go out with the same peer ID, nonce and time, because the receiver takes them
// from its body.
QString pairingAuthorization(const QString &enrolSecret, const PairRequest &request)
{
    return QStringLiteral("enrol ") + pairingMAC(enrolSecret, request.peerId, request.nonce, request.ts);
}

// Hashing first gives both sides 32 bytes whatever their length. The loop then gathers all
// differences without an early exit, so its duration does not show where the texts part.
bool constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray da = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    unsigned char folded = 0;
    for (int i = 0; i < 32; ++i)
        folded |= static_cast<unsigned char>(da[i] ^ db[i]);
    return folded == 0;
}

// Percent-encoded output is pure ASCII, so reading it as Latin-1 loses nothing, even for keys with
// other characters.
QString sharedKeyHeaderValue(const QString &key)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

} // namespace PairingAuthenticator
