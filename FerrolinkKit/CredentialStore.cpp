#include "FerrolinkKit/CredentialStore.h"

#include "OrvoLog/Log.h"
#include "Platform/Secrets/SecretStore.h"

#include <QStringDecoder>

namespace CredentialStore {

namespace {

const QString category = QStringLiteral("transmit");

QString idText(const QUuid &id)
{
    return id.toString(QUuid::WithoutBraces).toUpper();
}

Platform::SecretKey keyOf(const QUuid &id, Purpose purpose)
{
    return {service(), account(id, purpose)};
}

} // namespace

QString toString(Purpose purpose)
{
    switch (purpose) {
    case Purpose::Password:
        return QStringLiteral("password");
    case Purpose::KeyPassphrase:
        return QStringLiteral("keyPassphrase");
    }
    return {};
}

std::optional<Purpose> purposeFromString(const QString &text)
{
    for (Purpose purpose : {Purpose::Password, Purpose::KeyPassphrase}) {
        if (text == toString(purpose))
            return purpose;
    }
    return std::nullopt;
}

QString service()
{
    return QStringLiteral("com.halvane.FerrolinkKit");
}

QString account(const QUuid &id, Purpose purpose)
{
    return idText(id) + QLatin1Char('|') + toString(purpose);
}

std::optional<QString> secret(const QUuid &id, Purpose purpose)
{
    const Platform::SecretLookup lookup = Platform::SecretStore::shared()->copy(keyOf(id, purpose));
    if (lookup.status.isNotFound())
        return std::nullopt;
    if (!lookup.status.isSuccess() || !lookup.data) {
        Log::shared().error(category, QStringLiteral("Keyring read failed for %1 (%2): libsecret error %3")
                                          .arg(idText(id), toString(purpose), lookup.status.codeText()));
        return std::nullopt;
    }
    // Bytes that are not UTF-8 are no secret of ours; a byte-order mark stays part of it.
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::ConvertInitialBom);
    QString text = decoder(*lookup.data);
    if (decoder.hasError())
        return std::nullopt;
    return text;
}

bool setSecret(const std::optional<QString> &secret, const QUuid &id, Purpose purpose)
{
    if (!secret || secret->isEmpty())
        return deleteSecret(id, purpose);

    // A text with unpaired surrogates has no UTF-8 form. Qt's encoder would write a
    // replacement for each without reporting an error, so look before encoding.
    if (!secret->isValidUtf16())
        return false;
    const QByteArray data = secret->toUtf8();

    const auto store = Platform::SecretStore::shared();
    const Platform::SecretKey key = keyOf(id, purpose);
    // Update first, so that an existing item keeps whatever else it carries.
    const Platform::SecretStatus updated = store->update(key, data);
    if (updated.isSuccess())
        return true;
    if (!updated.isNotFound()) {
        Log::shared().error(category, QStringLiteral("Keyring update failed for %1: libsecret error %2")
                                          .arg(idText(id), updated.codeText()));
        return false;
    }
    const Platform::SecretStatus added = store->add(key, data);
    if (added.isSuccess())
        return true;
    Log::shared().error(category, QStringLiteral("Keyring add failed for %1: libsecret error %2")
                                      .arg(idText(id), added.codeText()));
    return false;
}

bool deleteSecret(const QUuid &id, Purpose purpose)
{
    const Platform::SecretStatus status = Platform::SecretStore::shared()->remove(keyOf(id, purpose));
    return status.isSuccess() || status.isNotFound();
}

void deleteAllSecrets(const QUuid &id)
{
    const auto store = Platform::SecretStore::shared();
    for (Purpose purpose : {Purpose::Password, Purpose::KeyPassphrase})
        store->remove(keyOf(id, purpose));
}

bool hasSecret(const QUuid &id, Purpose purpose)
{
    return secret(id, purpose).has_value();
}

std::optional<QSet<QString>> storedAccounts()
{
    Platform::SecretAccounts found = Platform::SecretStore::shared()->accounts(service());
    if (!found.status.isSuccess()) {
        Log::shared().error(category, QStringLiteral("Keyring search failed: libsecret error %1")
                                          .arg(found.status.codeText()));
        return std::nullopt;
    }
    return std::move(found.accounts);
}

} // namespace CredentialStore
