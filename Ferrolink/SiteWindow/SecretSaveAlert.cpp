/*
 * Composes the alert's title and message, with the purpose choosing between passphrase and
 * password in both.
 */
#include "Ferrolink/SiteWindow/SecretSaveAlert.h"

SecretSaveAlert::SecretSaveAlert(const TransferSite &site, CredentialStore::Purpose purpose, const QString &failure)
    : id(QUuid::createUuid())
{
    const bool passphrase = purpose == CredentialStore::Purpose::KeyPassphrase;
    title = passphrase ? QStringLiteral("Passphrase Not Saved in Keyring") : QStringLiteral("Password Not Saved in Keyring");
    // A single arg call fills all three places in one pass, so a "%1" inside the site's name or
    // the failure text stays as it is.
    message = QStringLiteral("The %1 for \u201C%2\u201D couldn\u2019t be saved in the keyring. %3\n\n"
                             "Ferrolink keeps it until you quit and connects with it until then; after that "
                             "you\u2019ll need to enter it again.")
                  .arg(passphrase ? QStringLiteral("passphrase") : QStringLiteral("password"), site.displayName(),
                       failure);
}
