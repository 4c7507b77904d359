/*
 * Supplies the advertised names as fixed values and meets real cipher work with
 * ETMAdvertiserMisuse. The constructor throws too, so no object is ever completed.
 */
#include "FerrolinkKit/ETMMacAdvertiser.h"

#include "FerrolinkKit/ETMAdvertiserMisuse.h"

QString ETMMacAdvertiser::cipherName()
{
    return QStringLiteral("etm-mac-advertiser@halvane-ferro.invalid");
}

QStringList ETMMacAdvertiser::macNames()
{
    return {QStringLiteral("hmac-sha2-256-etm@openssh.com"), QStringLiteral("hmac-sha2-512-etm@openssh.com"),
            QStringLiteral("umac-128-etm@openssh.com"), QStringLiteral("umac-64-etm@openssh.com")};
}

QList<int> ETMMacAdvertiser::keySizes(const QString &)
{
    throw ETMAdvertiserMisuse();
}

ETMMacAdvertiser::ETMMacAdvertiser(QByteArray initialKeys, const QString &)
{
    // fill() detaches from a buffer the caller still shares, so the zeros go into this object's
    // own copy and the caller's bytes stay as they are.
    initialKeys.fill('\0');
    initialKeys.clear();
    throw ETMAdvertiserMisuse();
}

void ETMMacAdvertiser::updateKeys(const QByteArray &)
{
    throw ETMAdvertiserMisuse();
}

QByteArray ETMMacAdvertiser::decryptFirstBlock(const QByteArray &)
{
    throw ETMAdvertiserMisuse();
}

QByteArray ETMMacAdvertiser::decryptAndVerify(const QByteArray &, uint32_t)
{
    throw ETMAdvertiserMisuse();
}

QByteArray ETMMacAdvertiser::encrypt(const QByteArray &, uint32_t)
{
    throw ETMAdvertiserMisuse();
}
