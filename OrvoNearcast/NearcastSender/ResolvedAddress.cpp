/*
 * Turns an address or host name into text that can stand as the host in an http URL, and builds
 * that URL. Names are tried as address literals first, so both kinds of input end in the same
 * form.
 */
#include "OrvoNearcast/NearcastSender/ResolvedAddress.h"

namespace {

QString cutAtPercent(const QString &text)
{
    const qsizetype percent = text.indexOf(u'%');
    return percent < 0 ? text : text.left(percent);
}

} // namespace

std::optional<QUrl> ResolvedAddress::url(const QString &path) const
{
    const QUrl url(QStringLiteral("http://") + host + u':' + QString::number(port) + path, QUrl::StrictMode);
    if (!url.isValid() || url.host().isEmpty())
        return std::nullopt;
    return url;
}

std::optional<QUrl> ResolvedAddress::baseURL() const
{
    return url(QString());
}

QString ResolvedAddress::hostText(const QHostAddress &address)
{
    bool isMappedV4 = false;
    // An IPv4 address mapped into IPv6 is written as plain IPv4, without brackets.
    const quint32 v4 = address.toIPv4Address(&isMappedV4);
    if (address.protocol() == QAbstractSocket::IPv4Protocol || isMappedV4)
        return cutAtPercent(QHostAddress(v4).toString());
    if (address.protocol() == QAbstractSocket::IPv6Protocol) {
        QString text = address.toString();
        // A bare percent sign would start an escape in a URL, so a zone "%en0" becomes "%25en0".
        text.replace(u'%', QStringLiteral("%25"));
        return u'[' + text + u']';
    }
    return address.toString();
}

QString ResolvedAddress::hostText(const QString &hostName)
{
    QString literal = hostName;
    // QHostAddress does not parse the bracketed form, so the brackets come off for the test.
    if (literal.startsWith(u'[') && literal.endsWith(u']'))
        literal = literal.mid(1, literal.size() - 2);
    const QHostAddress address(literal);
    if (!address.isNull())
        return hostText(address);
    return cutAtPercent(hostName);
}
