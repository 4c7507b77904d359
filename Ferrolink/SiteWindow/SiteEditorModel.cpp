/*
 * Holds a working copy of a site's settings and decides what an edit does to the other fields. A
 * setter writes the draft, runs the rule the edit triggers and then emits changed, on which a form
 * can reread the getters. Where a rule rewrites a field by itself, a replaced signal carries the
 * new text, sent only after the model's own state is set, so that a form echoing the text back
 * brings an equal value. The secret is kept twice, as loaded and as it stands in the field, and
 * save compares the two.
 */
#include "Ferrolink/SiteWindow/SiteEditorModel.h"

#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/Whitespace.h"

namespace {

// Passphrase and password are kept under separate purposes, so a lookup has to name the method it
// is for.
CredentialStore::Purpose purposeFor(TransferSite::AuthMethod method)
{
    return method == TransferSite::AuthMethod::PrivateKey ? CredentialStore::Purpose::KeyPassphrase
                                                          : CredentialStore::Purpose::Password;
}

QString identityOf(const TransferSite &site)
{
    return site.username + u'@' + site.host;
}

} // namespace

SiteEditorModel::SiteEditorModel(const TransferSite &site, std::optional<bool> isNew, QObject *parent)
    : QObject(parent)
    , m_draft(site)
    , m_isNew(isNew.value_or(site.host.isEmpty() && site.username.isEmpty()))
    , m_originalIdentity(identityOf(site))
    , m_portText(QString::number(site.port))
{
    // Read without loadStoredSecret: the draft still equals the site, so the identity cannot have
    // changed yet. A missing entry and an empty one both end as an empty string, which counts as
    // nothing stored.
    const std::optional<QString> stored = CredentialStore::secret(site.id, purposeFor(site.authMethod));
    m_secret = stored.value_or(QString());
    m_loadedSecret = m_secret;
    m_hasStoredSecret = !m_loadedSecret.isEmpty();
}

QString SiteEditorModel::title() const
{
    return m_isNew ? QStringLiteral("New Site") : m_draft.displayName();
}

std::optional<QString> SiteEditorModel::keyFileNote() const
{
    if (m_draft.transferProtocol != TransferProtocolKind::Sftp || !showsKeyViews()
        || !Whitespace::trimmed(m_draft.privateKeyPath).isEmpty())
        return std::nullopt;
    return QStringLiteral("Choose the private key file to sign in with (such as ~/.ssh/id_ed25519) to save this "
                          "site.");
}

std::optional<QString> SiteEditorModel::portNote() const
{
    if (m_draft.port >= 1 && m_draft.port <= 65535)
        return std::nullopt;
    return QStringLiteral("Enter a port number from 1 to 65535.");
}

void SiteEditorModel::setName(const QString &name)
{
    if (name == m_draft.name)
        return;
    m_draft.name = name;
    emit changed();
}

void SiteEditorModel::setTransferProtocol(TransferProtocolKind kind)
{
    if (kind == m_draft.transferProtocol)
        return;
    m_draft.transferProtocol = kind;
    // Runs after the draft has its new protocol, because a port change is signalled from inside
    // this call and listeners may already read the draft.
    adjustPort(kind);
    emit changed();
}

void SiteEditorModel::adjustPort(TransferProtocolKind newKind)
{
    for (const TransferProtocolKind other : TransferProtocolKinds::allCases()) {
        if (other == newKind)
            continue;
        if (m_draft.port == TransferProtocolKinds::defaultPort(other))
            replacePort(TransferProtocolKinds::defaultPort(newKind));
        return;
    }
}

void SiteEditorModel::replacePort(qint64 port)
{
    m_draft.port = port;
    const QString text = QString::number(port);
    // Compares texts, not numbers: with "022" typed and 22 to be set, the field is rewritten as
    // "22" though the port stays the same.
    if (text != m_portText) {
        m_portText = text;
        emit portTextReplaced(text);
    }
}

void SiteEditorModel::setHost(const QString &host)
{
    if (host == m_draft.host)
        return;
    // Taken before the draft changes: identityInputChanged needs the state on both sides of the
    // edit.
    const bool was = identityChanged();
    m_draft.host = host;
    identityInputChanged(was);
    emit changed();
}

void SiteEditorModel::setPortText(const QString &text)
{
    m_portText = text;
    // Digits only: a sign, a group separator or spaces make it no port at all.
    bool ok = !text.isEmpty() && text.size() <= 6;
    for (const QChar c : text)
        ok = ok && c >= u'0' && c <= u'9';
    // Six characters at most keep the conversion far from overflow. "000022" gives 22; "70000"
    // passes the digit test but is over 65535 and ends as 0.
    const qint64 value = ok ? text.toLongLong() : 0;
    const qint64 port = value <= 65535 ? value : 0;
    m_draft.port = port;
    emit changed();
}

void SiteEditorModel::setUsername(const QString &username)
{
    if (username == m_draft.username)
        return;
    const bool was = identityChanged();
    m_draft.username = username;
    identityInputChanged(was);
    emit changed();
}

void SiteEditorModel::setAuthMethod(TransferSite::AuthMethod method)
{
    if (method == m_draft.authMethod)
        return;
    m_draft.authMethod = method;
    // Text typed for the previous method is dropped here, since the field now stands for a
    // different stored secret.
    loadStoredSecret(method);
    emit changed();
}

void SiteEditorModel::setPrivateKeyPath(const QString &path)
{
    if (path == m_draft.privateKeyPath)
        return;
    m_draft.privateKeyPath = path;
    emit changed();
}

void SiteEditorModel::setRemotePath(const QString &path)
{
    if (path == m_draft.remotePath)
        return;
    m_draft.remotePath = path;
    emit changed();
}

void SiteEditorModel::setSecret(const QString &secret)
{
    if (secret == m_secret)
        return;
    m_secret = secret;
    // Once the user has edited the field, a return to the old server must not overwrite it. A
    // form's echo of a text the model set stops at the comparison above and leaves the flag
    // standing.
    m_emptiedForIdentity = false;
    emit changed();
}

void SiteEditorModel::loadStoredSecret(TransferSite::AuthMethod method)
{
    const std::optional<QString> stored = CredentialStore::secret(m_draft.id, purposeFor(method));
    m_loadedSecret = stored.value_or(QString());
    m_hasStoredSecret = !m_loadedSecret.isEmpty();
    // The stored secret belongs to the server the site had: after a change of server or user it
    // is not offered for the new one, as when the change came first.
    m_emptiedForIdentity = identityChanged() && m_hasStoredSecret;
    m_secret = m_emptiedForIdentity ? QString() : m_loadedSecret;
    emit secretReplaced(m_secret);
}

void SiteEditorModel::identityInputChanged(bool wasChanged)
{
    // Acts only when an edit crosses between old and new identity. With u@a stored, changing the
    // host to b empties an untouched field, typing on to bc does nothing more, and going back to a
    // refills it if the flag still stands. A secret the user typed differs from the loaded one and
    // survives the crossing.
    const bool now = identityChanged();
    if (now == wasChanged)
        return;
    if (now) {
        // The field still shows the old server's secret: the user must give the new one's.
        if (m_secret == m_loadedSecret && !m_secret.isEmpty()) {
            m_secret.clear();
            m_emptiedForIdentity = true;
            emit secretReplaced(m_secret);
        }
    } else if (m_emptiedForIdentity) {
        // Back at the server the secret belongs to, with the field as the rule left it: show the
        // stored secret again, as the stored-secret note says.
        m_secret = m_loadedSecret;
        m_emptiedForIdentity = false;
        emit secretReplaced(m_secret);
    }
}

bool SiteEditorModel::identityChanged() const
{
    // A new site has no earlier server that its secret could belong to, so it never counts as
    // changed.
    return !m_isNew && identityOf(m_draft) != m_originalIdentity;
}

std::optional<QString> SiteEditorModel::storedSecretNote() const
{
    if (!m_hasStoredSecret || identityChanged())
        return std::nullopt;
    return QStringLiteral("The saved ") + (showsKeyViews() ? QStringLiteral("passphrase") : QStringLiteral("password"))
        + QStringLiteral(" is filled in. Leave it alone to keep it, type over it to replace it, or clear the field "
                         "to remove it.");
}

std::optional<QString> SiteEditorModel::identityWarning() const
{
    if (!identityChanged() || !m_hasStoredSecret)
        return std::nullopt;
    return QStringLiteral("You changed the server or user name. The saved password belongs to ") + m_originalIdentity
        + QStringLiteral(" — enter the password for this one.");
}

bool SiteEditorModel::showsDiscoveryButton() const
{
    return m_draft.transferProtocol == TransferProtocolKind::Sftp;
}

bool SiteEditorModel::showsMethodPicker() const
{
    return m_draft.transferProtocol == TransferProtocolKind::Sftp;
}

std::optional<QString> SiteEditorModel::protocolNote() const
{
    if (m_draft.transferProtocol == TransferProtocolKind::Sftp)
        return std::nullopt;
    return TransferProtocolKinds::toString(m_draft.transferProtocol)
        + QStringLiteral(" isn't implemented yet — this build speaks SFTP only.");
}

QString SiteEditorModel::secretTitle() const
{
    return showsKeyViews() ? QStringLiteral("Passphrase") : QStringLiteral("Password");
}

QString SiteEditorModel::secretPrompt() const
{
    return showsKeyViews() ? QStringLiteral("Leave blank if none") : QStringLiteral("Password");
}

void SiteEditorModel::applyDiscoveredServer(const DiscoveredServer &server)
{
    const bool was = identityChanged();
    const QString host = server.suggestedHost();
    if (host != m_draft.host) {
        m_draft.host = host;
        emit hostReplaced(host);
    }
    replacePort(server.suggestedPort());
    const QString name = Whitespace::trimmed(m_draft.name);
    if (name.isEmpty() && m_draft.name != server.id) {
        m_draft.name = server.id;
        emit nameReplaced(server.id);
    }
    // Waits until the new host is in the draft, so that picking a nearby server follows the same
    // secret rule as typing its host.
    identityInputChanged(was);
    emit changed();
}

SiteEditorModel::SaveRequest SiteEditorModel::save()
{
    // With "old" loaded, an empty field deletes, "new" is handed over, and "old" does neither. A
    // field emptied by identityInputChanged and left empty counts as cleared too. Where nothing
    // was loaded, an empty field is unchanged and the keyring is left alone.
    if (m_secret != m_loadedSecret && m_secret.isEmpty()) {
        CredentialStore::deleteAllSecrets(m_draft.id);
        return {m_draft, std::nullopt};
    }
    if (m_secret != m_loadedSecret)
        return {m_draft, m_secret};
    return {m_draft, std::nullopt};
}
