#include "OrvoNearcast/PairingAuthenticator.h"

#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairingSecret.h"

#include <QCryptographicHash>
#include <QMessageAuthenticationCode>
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

} // namespace

qint64 roundedTimestamp(double timestamp)
{
    constexpr double limit = 9223372036854775808.0; // 2^63
    if (std::isnan(timestamp))
        return 0;
    if (timestamp >= limit)
        return std::numeric_limits<qint64>::max();
    if (timestamp <= -limit)
        return std::numeric_limits<qint64>::min();
    return qint64(std::llround(timestamp));
}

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
    const QString message = method.toUpper() + path + QString::number(roundedTimestamp(timestamp)) + nonce
        + peerID + (contentLength ? QString::number(*contentLength) : QString()) + filename.value_or(QString());
    return mac(deviceKey, message);
}

QString pairingMAC(const QString &enrolSecret, const QString &peerID, const QString &nonce, double timestamp)
{
    return mac(enrolSecret,
               QStringLiteral("pair") + peerID + nonce + QString::number(roundedTimestamp(timestamp)));
}

QString signRequest(const QString &deviceKey, const QString &peerID, const QString &method,
                    const QString &path, std::optional<qint64> contentLength,
                    const std::optional<QString> &filename, const QDateTime &now)
{
    const double timestamp = secondsSince1970(now);
    const QString nonce = PairingSecret::randomToken();
    const QString signature = requestMAC(deviceKey, method, path, timestamp, nonce, peerID, contentLength, filename);
    return QStringLiteral("hmac ") + peerID + u':' + QString::number(roundedTimestamp(timestamp)) + u':' + nonce
        + u':' + signature;
}

QString pairingAuthorization(const QString &enrolSecret, const PairRequest &request)
{
    return QStringLiteral("enrol ") + pairingMAC(enrolSecret, request.peerId, request.nonce, request.ts);
}

bool constantTimeEquals(const QString &a, const QString &b)
{
    const QByteArray da = QCryptographicHash::hash(a.toUtf8(), QCryptographicHash::Sha256);
    const QByteArray db = QCryptographicHash::hash(b.toUtf8(), QCryptographicHash::Sha256);
    unsigned char folded = 0;
    for (int i = 0; i < 32; ++i)
        folded |= static_cast<unsigned char>(da[i] ^ db[i]);
    return folded == 0;
}

QString sharedKeyHeaderValue(const QString &key)
{
    return QString::fromLatin1(QUrl::toPercentEncoding(key));
}

} // namespace PairingAuthenticator
