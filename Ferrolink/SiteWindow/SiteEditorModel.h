#pragma once

#include "FerrolinkKit/DiscoveredServer.h"
#include "FerrolinkKit/TransferSite.h"

#include <QObject>
#include <QString>

#include <optional>

// The rules of the site editor, without widgets: the working copy of the site, the secret field's
// text against what the keyring held, and what Save hands over. Main thread only. Keyring reads
// happen at creation and on a change of method; the one keyring write the editor makes itself is
// the deletion of the site's secrets when Save finds the field cleared.
class SiteEditorModel : public QObject {
    Q_OBJECT
public:
    // What Save hands to the save callback: the edited site, and the secret to store under the
    // purpose of the site's method (none: leave the keyring alone).
    struct SaveRequest {
        TransferSite site;
        std::optional<QString> newSecret;
    };

    // A site whose host and user name are both empty (as stored) is new.
    // isNew overrides that rule when the caller knows better.
    explicit SiteEditorModel(const TransferSite &site, std::optional<bool> isNew = std::nullopt,
                             QObject *parent = nullptr);

    const TransferSite &draft() const { return m_draft; }
    bool isNew() const { return m_isNew; }
    // "user@host" as the site was when the editor opened, exactly as stored.
    const QString &originalIdentity() const { return m_originalIdentity; }

    // "New Site" for a new site, else the draft's display name.
    QString title() const;
    // A valid site, and one that can sign in: an SFTP key site names its key file.
    bool canSave() const { return m_draft.isValid() && !keyFileNote(); }
    // Why Save waits, shown beside the key field: an SFTP site signing in with a key, whose key
    // path is blank. Such a site could only fail to connect.
    std::optional<QString> keyFileNote() const;

    // Why Save waits, shown beside the port field: the text typed there is no port.
    std::optional<QString> portNote() const;

    void setName(const QString &name);
    void setTransferProtocol(TransferProtocolKind kind);
    void setHost(const QString &host);
    // The port as typed: digits only (no grouping, no sign) within 0…65535 become the port; any
    // other text leaves a port of 0, so Save stays off until it is fixed.
    void setPortText(const QString &text);
    QString portText() const { return m_portText; }
    void setUsername(const QString &username);
    void setAuthMethod(TransferSite::AuthMethod method);
    void setPrivateKeyPath(const QString &path);
    void setRemotePath(const QString &path);

    // The secret field (password or passphrase, by method).
    const QString &secret() const { return m_secret; }
    void setSecret(const QString &secret);
    const QString &loadedSecret() const { return m_loadedSecret; }
    bool hasStoredSecret() const { return m_hasStoredSecret; }

    // Not new, and user@host differs from what it was (exactly, case and spaces count).
    bool identityChanged() const;
    // The footer of the Authentication section, while a stored secret fills the field.
    std::optional<QString> storedSecretNote() const;
    // The warning that the stored secret belongs to the old server or user.
    std::optional<QString> identityWarning() const;

    // What the form shows for the draft's protocol and method.
    bool showsDiscoveryButton() const;
    bool showsMethodPicker() const;
    // "FTP isn't implemented yet — this build speaks SFTP only." for a protocol other than SFTP.
    std::optional<QString> protocolNote() const;
    // Private-key views (key path, passphrase, key note) rather than the password field; follows
    // the method whatever the protocol.
    bool showsKeyViews() const { return m_draft.authMethod == TransferSite::AuthMethod::PrivateKey; }
    QString secretTitle() const;
    QString secretPrompt() const;

    // Fills host, port and, when the nickname is blank, the nickname from a nearby server.
    void applyDiscoveredServer(const DiscoveredServer &server);

    // The Save decision: a cleared field deletes both stored secrets of the site first; a changed
    // field is handed over; an unchanged one is not.
    SaveRequest save();

signals:
    // Any field of the draft, the secret or the stored-secret state changed.
    void changed();
    // The model changed the secret field itself (a reload or the identity rule), not the user.
    void secretReplaced(const QString &secret);
    // The model changed the port itself (the protocol rule, a nearby server).
    void portTextReplaced(const QString &text);
    // A nearby server changed host or nickname.
    void hostReplaced(const QString &host);
    void nameReplaced(const QString &name);

private:
    void loadStoredSecret(TransferSite::AuthMethod method);
    void identityInputChanged(bool wasChanged);
    void adjustPort(TransferProtocolKind newKind);
    void replacePort(qint64 port);

    TransferSite m_draft;
    bool m_isNew = false;
    QString m_originalIdentity;
    QString m_portText;
    QString m_secret;
    QString m_loadedSecret;
    bool m_hasStoredSecret = false;
    // The field was emptied because the server or user changed, and not edited since.
    bool m_emptiedForIdentity = false;
};
