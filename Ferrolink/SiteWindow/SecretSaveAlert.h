#pragma once

#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/TransferSite.h"

#include <QString>
#include <QUuid>

// A password or key passphrase the user asked to save that the keyring did not take: shown where
// it was saved (over the main window after the site editor, over the site's pane after the
// password prompt). The secret is kept for this session, and the alert says so.
struct SecretSaveAlert {
    QUuid id;
    QString title;
    QString message;

    // failure: why the keyring did not take it (CredentialStore::StoreResult::failure).
    SecretSaveAlert(const TransferSite &site, CredentialStore::Purpose purpose, const QString &failure);
};
