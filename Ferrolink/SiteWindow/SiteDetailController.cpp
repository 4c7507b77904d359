/*
 * Runs the connection and file actions behind a site's pane on a browser and queue lent by the
 * session registry, and writes what the pane must ask or report into the shared SiteDetailState.
 * Connect goes through a background read of the stored secret, then connectStep, then
 * startConnect, which first swaps in the registry's current pair. State changes of the browser
 * come back through adopt's connections, redraw the page and settle a typed secret waiting to be
 * stored. Slow keyring and known-hosts work ends in a watcher on the main thread, where counters
 * tell a late answer from a current one. Questions take two steps: one method records what is
 * asked, and a later one acts on it or drops it.
 */
#include "Ferrolink/SiteWindow/SiteDetailController.h"

#include "Ferrolink/SiteWindow/OverwriteCheck.h"
#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "Ferrolink/SiteWindow/UploadFollowUp.h"
#include "FerrolinkKit/Backends/Ssh/SshKnownHosts.h"
#include "FerrolinkKit/KnownHostsFiles.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferQueue.h"

#include <QFutureWatcher>
#include <QPointer>

#include <utility>

SiteDetailController::SiteDetailController(const TransferSite &site, SessionRegistry &sessions,
                                           SiteDetailState &state, QObject *parent)
    : QObject(parent), m_site(site), m_sessions(sessions), m_state(state)
{
    // No pair is held yet, so adopt counts this as a change and emits, but nobody outside can have
    // connected to the signals of an object still being built. Views have to read the first pair
    // through browser() and queue().
    adopt(m_sessions.session(m_site));
}

SiteDetailController::~SiteDetailController()
{
    // QObject would cut these connections itself, but only after the members of this class are
    // gone. Releasing the pair could then still reach a slot that uses them.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
}

// Makes the given pair the one the pane works on. The session must carry a browser, as its signal
// is connected at once. Adopting the pair already held is harmless: the connections are renewed
// and nothing is emitted, so callers need not check first.
void SiteDetailController::adopt(const SessionRegistry::Session &session)
{
    // Has to be worked out before the members below are overwritten.
    const bool changed = session.browser != m_browser || session.queue != m_queue;
    // Cut even when the browser stays the same; otherwise its next state change would run the
    // three slots twice, and a replaced browser would go on driving this pane.
    for (const QMetaObject::Connection &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_session = session;
    m_browser = session.browser;
    m_queue = session.queue;
    // Qt runs the slots of a signal in the order they were connected, so the page is announced
    // before a notice is raised or a secret is stored.
    m_connections << connect(m_browser.get(), &RemoteBrowser::stateChanged, this,
                             &SiteDetailController::pageChanged);
    m_connections << connect(m_browser.get(), &RemoteBrowser::stateChanged, this,
                             &SiteDetailController::takeIdentityNotice);
    m_connections << connect(m_browser.get(), &RemoteBrowser::stateChanged, this,
                             &SiteDetailController::settlePendingSave);
    // Emitted last, so that a listener asking for browser(), queue() or page() already gets the
    // new pair.
    if (changed) {
        emit sessionChanged();
        emit pageChanged();
    }
}

void SiteDetailController::setSite(const TransferSite &site)
{
    // Both comparisons need the old record, so they come before it is replaced. They differ in
    // reach: retargeted looks at the connection identity alone, changed at the whole record.
    const bool retargeted = !SessionRegistry::sameIdentity(site.connectionIdentity(), m_site.connectionIdentity());
    const bool changed = site != m_site;
    m_site = site;
    // The registry hands the changed record to the pair; one it no longer holds is replaced at
    // the next Connect, from this record.
    if (retargeted || (changed && m_sessions.isCurrent(m_site.id, m_session)))
        adopt(m_sessions.session(m_site));
    // A retargeted site may already have announced its page through adopt, so pageChanged can come
    // twice for one call. Listeners have to bear being told again.
    if (changed) {
        emit siteChanged();
        emit pageChanged();
    }
}

void SiteDetailController::ensureLiveSession()
{
    // Asking the registry with the current record is enough: adopt keeps quiet if the same pair
    // comes back.
    adopt(m_sessions.session(m_site));
}

// ---- pure rules -----------------------------------------------------------------------------

SiteDetailController::Page SiteDetailController::page(const RemoteBrowser::State &state)
{
    switch (state.kind()) {
    case RemoteBrowser::State::Kind::Connecting:
        return Page::Connecting;
    case RemoteBrowser::State::Kind::Connected:
        return Page::Connected;
    // Both leave the switch for the connection panel, where errorHint and the offers of a password
    // or a new key tell a failure from a plain disconnect.
    case RemoteBrowser::State::Kind::Disconnected:
    case RemoteBrowser::State::Kind::Failed:
        break;
    }
    return Page::ConnectionPanel;
}

QString SiteDetailController::connectingText(const TransferSite &site)
{
    return QStringLiteral("Connecting to ") + site.host + QChar(0x2026);
}

std::optional<QString> SiteDetailController::errorHint(const QString &message)
{
    // The tests run from top to bottom and the first match wins: "Authentication timed out" gets
    // the hint about hostname and port, not the one about the password. Lower case first, so
    // "NoSuchFile" is found as "nosuchfile".
    const QString lower = message.toLower();
    if (lower.contains(QLatin1String("timed out")))
        return QStringLiteral("Check the hostname and port, and that this machine can reach the server.");
    if (lower.contains(QLatin1String("authentication")))
        return QStringLiteral("Check the username and password, or switch the site to key authentication.");
    if (lower.contains(QLatin1String("no_such_file")) || lower.contains(QLatin1String("nosuchfile")))
        return QStringLiteral("The remote path doesn't exist. Try clearing it so the server picks the default.");
    return std::nullopt;
}

bool SiteDetailController::offersEnterPassword(const RemoteBrowser::State &state)
{
    return state.kind() == RemoteBrowser::State::Kind::Failed
        && state.message().contains(QLatin1String("authentication"), Qt::CaseInsensitive);
}

bool SiteDetailController::canConnect(const TransferSite &site)
{
    return site.transferProtocol != TransferProtocolKind::Ftp;
}

std::optional<QString> SiteDetailController::unsupportedNote(const TransferSite &site)
{
    if (site.transferProtocol != TransferProtocolKind::Ftp)
        return std::nullopt;
    return TransferProtocolKinds::displayName(site.transferProtocol)
        + QStringLiteral(" support isn't built yet.");
}

CredentialStore::Purpose SiteDetailController::secretPurpose(const TransferSite &site)
{
    // Whatever is not a private key site reads the password, so the prompt, the keyring read and
    // the later store agree on one entry.
    return site.authMethod == TransferSite::AuthMethod::PrivateKey ? CredentialStore::Purpose::KeyPassphrase
                                                                   : CredentialStore::Purpose::Password;
}

SiteDetailController::ConnectStep SiteDetailController::connectStep(const TransferSite &site,
                                                                    bool hasStoredSecret, bool refused)
{
    // Must come before the look at the stored secret. A password site with a stored password that
    // was refused gets Prompt, where the next test would send the same password again. A key site
    // in the same position passes on and gets ConnectStored.
    if (refused && site.authMethod == TransferSite::AuthMethod::Password)
        return ConnectStep::Prompt;
    if (hasStoredSecret)
        return ConnectStep::ConnectStored;
    return site.authMethod == TransferSite::AuthMethod::PrivateKey ? ConnectStep::ConnectWithout
                                                                   : ConnectStep::Prompt;
}

QString SiteDetailController::promptHeading(const TransferSite &site)
{
    return site.username + u'@' + site.host;
}

SiteDetailController::Confirmation SiteDetailController::disconnectConfirmation(const TransferSite &site,
                                                                                int activeTransfers)
{
    Confirmation confirmation;
    confirmation.title = QStringLiteral("Disconnect from %1?").arg(site.displayName());
    // With 1 active transfer the message begins "1 transfer still running", with 3 it begins "3
    // transfers still running"; zero or less gives the plain question.
    if (activeTransfers <= 0) {
        confirmation.destructiveButton = QStringLiteral("Disconnect");
        confirmation.message = QStringLiteral("You'll need to reconnect to browse this site again.");
    } else {
        confirmation.destructiveButton = QStringLiteral("Disconnect and Cancel Transfers");
        confirmation.message = QString::number(activeTransfers) + QStringLiteral(" transfer")
            + (activeTransfers == 1 ? QString() : QStringLiteral("s"))
            + QStringLiteral(" still running will be cancelled.");
    }
    return confirmation;
}

SiteDetailController::Confirmation SiteDetailController::overwriteConfirmation(const QList<QUrl> &files,
                                                                               const QString &folder)
{
    Confirmation confirmation;
    // The count decides both the title and the verb: one file gives "1 File" and "already exists",
    // two give "2 Files" and "already exist", with the names joined by commas.
    confirmation.title = QStringLiteral("Overwrite ")
        + (files.size() == 1 ? QStringLiteral("1 File") : QString::number(files.size()) + QStringLiteral(" Files"))
        + u'?';
    QStringList names;
    for (const QUrl &url : files)
        names << OverwriteCheck::fileName(url);
    confirmation.message = names.join(QStringLiteral(", "))
        + (files.size() == 1 ? QStringLiteral(" already exists in ") : QStringLiteral(" already exist in ")) + folder
        + QStringLiteral(" and will be replaced.");
    confirmation.destructiveButton = QStringLiteral("Replace");
    return confirmation;
}

SiteDetailController::Confirmation SiteDetailController::deleteConfirmation(const TransferSite &site,
                                                                            const QString &entryName)
{
    Confirmation confirmation;
    confirmation.title = QStringLiteral("Delete ") + entryName + u'?';
    confirmation.message = QStringLiteral("This permanently removes it from ") + site.host
        + QStringLiteral(". It can't be undone.");
    confirmation.destructiveButton = QStringLiteral("Delete");
    return confirmation;
}

bool SiteDetailController::offersTrustNewKey(const std::optional<TransferError> &connectFailure)
{
    if (!connectFailure)
        return false;
    const TransferError::Kind kind = connectFailure->kind();
    // A revoked key is left out here though isIdentityRefusal counts it, so that refusal gets its
    // explanation without an offer to trust. The presented key must be there because it is the
    // very thing trustConfirmed records.
    return (kind == TransferError::Kind::HostKeyChanged || kind == TransferError::Kind::HostKeyUnverifiable)
        && !connectFailure->presentedHostKey().isEmpty();
}

bool SiteDetailController::isIdentityRefusal(const std::optional<TransferError> &connectFailure)
{
    if (!connectFailure)
        return false;
    const TransferError::Kind kind = connectFailure->kind();
    return kind == TransferError::Kind::HostKeyChanged || kind == TransferError::Kind::HostKeyUnverifiable
        || kind == TransferError::Kind::HostKeyRevoked;
}

SiteDetailController::Confirmation SiteDetailController::identityNotice(const QString &reason)
{
    // The destructive button stays empty: this is something to read, with no action behind it.
    Confirmation notice;
    notice.title = QStringLiteral("Server Identities Can't Be Remembered");
    notice.message = QStringLiteral("Ferrolink couldn't save a server's identity. %1 Until Ferrolink quits, it "
                                    "remembers the keys it met and the keys you chose to trust, and refuses a server "
                                    "whose key changes; after that, only the keys saved before count.")
                         .arg(reason);
    return notice;
}

SiteDetailController::Confirmation SiteDetailController::trustConfirmation(const TransferError &refusal)
{
    // Host and port come from the refusal rather than the site record, and trustConfirmed records
    // the key under the same two values, so the text names what will be written.
    const QString server = refusal.host() + u':' + QString::number(refusal.port());
    const SshHostKey &key = refusal.presentedHostKey();
    Confirmation confirmation;
    confirmation.title = QStringLiteral("Trust the New Key of %1?").arg(server);
    // The three values go in through one arg call, which fills the places in a single pass.
    // Chained calls could take a percent sign and digit inside an earlier value for a place of
    // their own.
    confirmation.message = QStringLiteral("Ferrolink will remember the %1 key %2 for %3 in place of the one it "
                                          "knew, and connect again. Trust it only if you know the server's keys "
                                          "were replaced.")
                               .arg(key.type, key.fingerprint, server);
    confirmation.destructiveButton = QStringLiteral("Trust New Key");
    return confirmation;
}

QString SiteDetailController::transfersSymbol(int activeTransfers)
{
    return activeTransfers > 0 ? QStringLiteral("arrow.up.arrow.down.circle.fill")
                               : QStringLiteral("arrow.up.arrow.down.circle");
}

QString SiteDetailController::transfersHelp(int activeTransfers)
{
    if (activeTransfers <= 0)
        return QStringLiteral("Transfers");
    return QStringLiteral("%1 transfer(s) in progress").arg(activeTransfers);
}

QList<SiteDetailController::SortEntry> SiteDetailController::sortEntries(SortField current, bool ascending)
{
    QList<SortEntry> entries;
    for (SortField field : SortFields::allCases()) {
        QString symbol = SortFields::systemImage(field);
        // The current field trades its own symbol for the direction: sorted by size ascending, the
        // size entry shows "arrow.up" and the others keep theirs.
        if (field == current)
            symbol = ascending ? QStringLiteral("arrow.up") : QStringLiteral("arrow.down");
        entries.append(SortEntry {field, SortFields::displayName(field), symbol, field == current});
    }
    return entries;
}

QString SiteDetailController::dropText(const QString &currentPath)
{
    return QStringLiteral("Drop to upload to ") + RemotePath::lastComponent(currentPath);
}

// ---- state of the live pair -------------------------------------------------------------------

SiteDetailController::Page SiteDetailController::page() const
{
    // During the keyring read the browser has not been told to connect, so its own state would
    // still show the panel. The flag covers that gap.
    return m_readingSecret ? Page::Connecting : page(m_browser->state());
}

bool SiteDetailController::offersEnterPassword() const
{
    return offersEnterPassword(m_browser->state());
}

std::optional<QString> SiteDetailController::errorHint() const
{
    if (m_browser->state().kind() != RemoteBrowser::State::Kind::Failed)
        return std::nullopt;
    // A refused identity says what to weigh before trusting, or why not to, whatever its words.
    if (isIdentityRefusal(m_browser->connectFailure()))
        return m_browser->connectFailure()->recoverySuggestion();
    return errorHint(m_browser->state().message());
}

std::optional<QString> SiteDetailController::trustStatus() const
{
    // The waiting flag means something only while a trust is being recorded, so this test comes
    // first.
    if (!m_trusting)
        return std::nullopt;
    if (m_trustWaits)
        return QStringLiteral("Waiting for another copy of Ferrolink to finish saving server keys\u2026");
    return QStringLiteral("Saving the new key\u2026");
}

bool SiteDetailController::offersTrustNewKey() const
{
    // The state is asked as well as the failure, so that a failure object alone never brings up
    // the offer.
    return m_browser->state().kind() == RemoteBrowser::State::Kind::Failed
        && offersTrustNewKey(m_browser->connectFailure());
}

SiteDetailController::Confirmation SiteDetailController::trustConfirmation() const
{
    // Once the question is open, its text stays with the refusal that was copied for it, even if
    // the browser has moved on. With neither a question nor an offer the texts are empty.
    if (m_pendingTrust)
        return trustConfirmation(*m_pendingTrust);
    if (!offersTrustNewKey())
        return {};
    return trustConfirmation(*m_browser->connectFailure());
}

SiteDetailController::Confirmation SiteDetailController::disconnectConfirmation() const
{
    return disconnectConfirmation(m_site, m_queue->activeCount());
}

SiteDetailController::Confirmation SiteDetailController::overwriteConfirmation() const
{
    return overwriteConfirmation(m_state.overwriteCandidates(), m_browser->currentPath());
}

SiteDetailController::Confirmation SiteDetailController::deleteConfirmation() const
{
    // The name is made readable before it is shortened. With no entry waiting the name is empty,
    // so the text can be asked for at any time.
    const auto &entry = m_state.pendingDelete();
    return deleteConfirmation(m_site, entry ? RemoteName::shortened(RemoteName::readable(entry->name)) : QString());
}

// ---- actions ----------------------------------------------------------------------------------

void SiteDetailController::editSite()
{
    if (m_onEdit)
        m_onEdit();
}

void SiteDetailController::startConnect(std::optional<QString> secret)
{
    // May replace m_browser, so it has to run before the browser is used below.
    ensureLiveSession();
    // The browser ignores a second connect while one runs.
    m_browser->connect(std::move(secret));
}

void SiteDetailController::connectSite()
{
    if (!connectEnabled())
        return;
    // A busy keyring may take its time: the window does not wait for it, nor asks for a password
    // before it has answered.
    m_readingSecret = true;
    // page() already answers Connecting here, through m_readingSecret.
    emit pageChanged();
    auto *watcher = new QFutureWatcher<std::optional<QString>>(this);
    const QUuid siteID = m_site.id;
    const CredentialStore::Purpose purpose = secretPurpose(m_site);
    // Each read takes its own number. If this one is 5 and Cancel raises the counter to 6, the
    // answer to 5 no longer matches and is dropped.
    const quint64 read = ++m_secretReads;
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, siteID, purpose, read] {
        watcher->deleteLater();
        // Cancelled while the keyring answered.
        if (read != m_secretReads)
            return;
        // Cleared only after the number has matched: a stale answer must not end the waiting of a
        // newer read.
        m_readingSecret = false;
        if (m_site.id != siteID || secretPurpose(m_site) != purpose) {
            // The site or its sign-in method changed while the keyring answered: what was read
            // belongs to the old one.
            emit pageChanged();
            // The same site with another sign-in method starts over and reads the secret of its
            // new purpose. If the pane has moved to another site, nothing connects unasked.
            if (m_site.id == siteID)
                connectSite();
            return;
        }
        const std::optional<QString> stored = watcher->result();
        // The refusal is read from the browser held now, before startConnect can swap it or change
        // its state.
        switch (connectStep(m_site, stored.has_value(), secretWasRefused())) {
        case ConnectStep::ConnectStored:
            // What was read, rather than the browser waiting for the keyring once more.
            startConnect(stored);
            break;
        case ConnectStep::ConnectWithout:
            startConnect(std::nullopt);
            break;
        case ConnectStep::Prompt:
            // The reading flag is already down, so the page returns to the panel while the prompt
            // is up.
            m_state.setPromptingForSecret(true);
            break;
        }
        emit pageChanged();
    });
    // Set after the finished signal is connected, so that an answer that is there at once is not
    // missed.
    watcher->setFuture(CredentialStore::secretInBackground(siteID, purpose));
}

void SiteDetailController::cancelConnect()
{
    // In this phase the browser has nothing to cancel. The keyring read itself runs on; raising
    // the counter makes its answer count for nothing.
    if (m_readingSecret) {
        m_readingSecret = false;
        ++m_secretReads;
        emit pageChanged();
        return;
    }
    m_browser->cancelConnect();
}

void SiteDetailController::enterPassword()
{
    // The stored secrets go before the user has typed anything, and cancelling the prompt does not
    // bring them back.
    CredentialStore::deleteAllSecrets(m_site.id);
    m_state.setTypedSecret(QString());
    m_state.setPromptingForSecret(true);
}

void SiteDetailController::cancelPrompt()
{
    m_state.setPromptingForSecret(false);
    m_state.setTypedSecret(QString());
}

void SiteDetailController::connectWithTypedSecret()
{
    // Copied first, because the state's text is wiped before the connect starts. An empty text
    // leaves the prompt open as it is.
    const QString typed = m_state.typedSecret();
    if (!promptCanConnect(typed))
        return;
    m_state.setTypedSecret(QString());
    m_state.setPromptingForSecret(false);
    // startConnect does this too, but the pending save below notes which browser it belongs to,
    // and the Connecting test must look at the browser that will really be used.
    ensureLiveSession();
    // Stored under the secret the site's method reads (a key site's passphrase as such), and only
    // once the server has taken it. A connect already under way ignores this one: nothing to store.
    m_pendingSave.reset();
    if (m_state.savePrompted() && m_browser->state().kind() != RemoteBrowser::State::Kind::Connecting)
        m_pendingSave = PendingSave {typed, secretPurpose(m_site), m_browser.get()};
    // The pending save is in place before this call, so that settlePendingSave finds it however
    // soon the state changes.
    startConnect(typed);
}

void SiteDetailController::settlePendingSave()
{
    // The noted pointer is only compared, never followed, so it does no harm if that browser is
    // gone. A state change of another browser leaves the save alone.
    if (!m_pendingSave || m_pendingSave->browser != m_browser.get())
        return;
    switch (m_browser->state().kind()) {
    case RemoteBrowser::State::Kind::Connecting:
        return;
    case RemoteBrowser::State::Kind::Connected: {
        // Taken out before it is stored, so that a further state change while still connected does
        // not store it again.
        const PendingSave save = *std::exchange(m_pendingSave, std::nullopt);
        storeTypedSecret(save.secret, save.purpose);
        return;
    }
    case RemoteBrowser::State::Kind::Failed:
    case RemoteBrowser::State::Kind::Disconnected:
        // A refused or cancelled sign-in ends here, and the typed text is dropped without reaching
        // the keyring.
        m_pendingSave.reset();
        return;
    }
}

void SiteDetailController::storeTypedSecret(const QString &secret, CredentialStore::Purpose purpose)
{
    // The keyring may take its time (a prompt of the desktop's own); a secret it does not take
    // stays for this session and is told of.
    auto *watcher = new QFutureWatcher<CredentialStore::StoreResult>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, purpose] {
        watcher->deleteLater();
        const CredentialStore::StoreResult result = watcher->result();
        // A superseded result is passed over as quietly as a stored one; only a plain failure
        // raises the alert.
        if (!result.stored && !result.superseded)
            m_state.setSecretAlert(SecretSaveAlert(m_site, purpose, result.failure));
    });
    watcher->setFuture(CredentialStore::storeSecretInBackground(secret, m_site.id, purpose));
}

bool SiteDetailController::secretWasRefused() const
{
    // Goes by the kind of the failure, where offersEnterPassword goes by the words of the message.
    // The two can differ, and connectStep relies on this stricter one.
    const std::optional<TransferError> &failure = m_browser->connectFailure();
    return m_browser->state().kind() == RemoteBrowser::State::Kind::Failed && failure
        && failure->kind() == TransferError::Kind::AuthenticationFailed;
}

void SiteDetailController::disconnectConfirmed()
{
    m_state.setConfirmingDisconnect(false);
    // The pane keeps its shared hold on the old pair, so m_browser and m_queue stay valid to read
    // until the next connect adopts another.
    m_sessions.discard(m_site.id);
}

void SiteDetailController::trustNewKey()
{
    if (!offersTrustNewKey())
        return;
    // A copy, not a reference: the browser may connect or fail anew while the question is open,
    // and trustConfirmed compares the two.
    m_pendingTrust = m_browser->connectFailure();
    m_state.setConfirmingTrust(true);
}

void SiteDetailController::trustConfirmed()
{
    m_state.setConfirmingTrust(false);
    // Emptied whatever happens next, so confirming a second time without a new question does
    // nothing.
    const std::optional<TransferError> pending = std::exchange(m_pendingTrust, std::nullopt);
    // Only the key the confirmation showed, and only while the pane still shows its refusal.
    if (!pending || !offersTrustNewKey())
        return;
    const TransferError &refusal = *m_browser->connectFailure();
    // If the server has shown another key since the question was asked, the user's yes was for the
    // old one and nothing is recorded.
    if (refusal.presentedHostKey() != pending->presentedHostKey() || refusal.host() != pending->host()
        || refusal.port() != pending->port() || m_trusting)
        return;
    // Rewriting the file may take a while (it may be large, or locked by another Ferrolink).
    m_trusting = true;
    m_trustWaits = false;
    const quint64 number = ++m_trustNumber;
    emit pageChanged();
    // Told on the trust's own thread; the pane hears of it on the main thread.
    auto waiting = [self = QPointer<SiteDetailController>(this), number] {
        QMetaObject::invokeMethod(
            self, [self, number] {
                // Runs later, from the event loop, when the trust may be over or a new one begun.
                // A word sent by trust 1 and arriving during trust 2 fails the number test.
                if (!self || !self->m_trusting || self->m_trustNumber != number)
                    return;
                self->m_trustWaits = true;
                emit self->pageChanged();
            },
            Qt::QueuedConnection);
    };
    auto *watcher = new QFutureWatcher<std::optional<QString>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher] {
        watcher->deleteLater();
        // Cleared before anything else: connectSite at the end does nothing while m_trusting is
        // set.
        m_trusting = false;
        m_trustWaits = false;
        std::optional<QString> problem;
        // result() throws again what the background work threw. Its text is then shown like a
        // problem the work reported itself.
        try {
            problem = watcher->result();
        } catch (const std::exception &error) {
            problem = QString::fromUtf8(error.what());
        }
        emit pageChanged();
        if (problem) {
            m_state.setTrustFailure(*problem);
            return;
        }
        // No problem means the key is recorded. This goes the whole way of Connect again, with the
        // stored secret read anew, since none was kept from the refused attempt.
        connectSite();
    });
    watcher->setFuture(SshKnownHosts::trustInBackground(KnownHostsFiles::standard(), refusal.host(), int(refusal.port()),
                                                        refusal.presentedHostKey(),
                                                        SshKnownHosts::waitLimit(m_site.connectionTimeout), waiting));
}

void SiteDetailController::takeIdentityNotice()
{
    // Other states return before the notice is taken, so one that arises during a connect waits
    // until that connect has succeeded or failed.
    const RemoteBrowser::State::Kind kind = m_browser->state().kind();
    if (kind != RemoteBrowser::State::Kind::Connected && kind != RemoteBrowser::State::Kind::Failed)
        return;
    if (const std::optional<QString> reason = SshKnownHosts::takeUnrememberedNotice())
        m_state.setIdentityNotice(*reason);
}

void SiteDetailController::cancelTrust()
{
    // Without the copied refusal a late trustConfirmed finds nothing to record.
    m_pendingTrust.reset();
    m_state.setConfirmingTrust(false);
}

void SiteDetailController::goUp()
{
    m_browser->goUp();
}

void SiteDetailController::refresh()
{
    if (m_browser->isConnected())
        m_browser->refresh();
}

void SiteDetailController::chooseSort(SortField field)
{
    m_browser->applySort(field);
}

bool SiteDetailController::hasListedFolder() const
{
    return m_browser->isConnected() && m_browser->listedAt().has_value();
}

void SiteDetailController::receiveFiles(const QList<QUrl> &urls)
{
    if (!hasListedFolder())
        return;
    // Worked out before anything is queued, so the files uploaded just below cannot count as
    // conflicts of their own batch.
    const OverwriteCheck::Split split =
        OverwriteCheck(m_browser->currentPath(), m_browser->entries(), m_browser->listedAt(), m_queue->items())
            .split(urls);
    // Files without a conflict do not wait for the answer about the others: of three dropped with
    // one name taken, two start now and one is asked about.
    if (!split.fresh.isEmpty())
        uploadFiles(split.fresh);
    if (!split.conflicts.isEmpty())
        m_state.setOverwriteCandidates(split.conflicts);
}

void SiteDetailController::uploadFiles(const QList<QUrl> &urls, ExistingTarget existing)
{
    // Asked again although receiveFiles has checked, because replaceOverwrite arrives here after a
    // question, and the connection may have closed meanwhile.
    if (urls.isEmpty() || !hasListedFolder())
        return;
    for (const QUrl &url : urls)
        m_queue->enqueueUpload(url, m_browser->currentPath(), existing);
    // One follow-up for the whole batch, started once all of its files are in the queue.
    followUp(m_browser->currentPath());
    m_state.setShowingTransfers(true);
}

void SiteDetailController::followUp(QString folder)
{
    // The browser is passed as the shared pointer and the interval as it stands now, so set the
    // interval before uploading.
    UploadFollowUp::start(m_browser, *m_queue, std::move(folder), m_idlePoll);
}

int SiteDetailController::pendingFollowUps() const
{
    return UploadFollowUp::pending(*m_queue);
}

void SiteDetailController::replaceOverwrite()
{
    // The candidates are cleared afterwards even if uploadFiles turned them down, so the question
    // closes in either case.
    const QList<QUrl> files = m_state.overwriteCandidates();
    uploadFiles(files, ExistingTarget::Replace);
    m_state.setOverwriteCandidates({});
}

void SiteDetailController::cancelOverwrite()
{
    m_state.setOverwriteCandidates({});
}

void SiteDetailController::createFolder()
{
    // Read before the field is emptied. The prompt closes even when no folder is listed and
    // nothing is made.
    const QString name = m_state.newFolderName();
    m_state.setNewFolderName(QString());
    m_state.setPromptingForFolder(false);
    if (hasListedFolder())
        m_browser->makeDirectory(name);
}

void SiteDetailController::cancelNewFolder()
{
    m_state.setNewFolderName(QString());
    m_state.setPromptingForFolder(false);
}

void SiteDetailController::confirmRename()
{
    if (const std::optional<RemoteFile> entry = m_state.renaming()) {
        // The prompt shows a name's readable form; left as shown, it still means the name's own
        // bytes, which that form may not spell.
        const QString text = m_state.renameText();
        const QString name = text == RemoteName::readable(entry->name) ? entry->name : text;
        // Renamed onto itself (the server would refuse): nothing to ask, nothing to show.
        if (RemoteName::toBytes(RemoteBrowser::renameTarget(*entry, name)) != RemoteName::toBytes(entry->path))
            m_browser->rename(*entry, name);
    }
    // Closes the prompt in every case, also when the name was unchanged and the browser was not
    // called.
    m_state.setRenaming(std::nullopt);
}

void SiteDetailController::cancelRename()
{
    m_state.setRenaming(std::nullopt);
}

void SiteDetailController::confirmDelete()
{
    // Copied out of the state, so the entry stays whole while the browser acts on it. With nothing
    // pending, a second confirmation deletes nothing.
    if (const std::optional<RemoteFile> entry = m_state.pendingDelete())
        m_browser->deleteEntry(*entry);
    m_state.setPendingDelete(std::nullopt);
}

void SiteDetailController::cancelDelete()
{
    m_state.setPendingDelete(std::nullopt);
}
