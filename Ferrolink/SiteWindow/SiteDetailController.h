#pragma once

#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/ExistingTarget.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SortField.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

class SiteDetailState;
class TransferQueue;

// Everything the site pane decides without pixels: which page shows, the panel's texts, hints
// and enabled states, the password prompt, the confirmations and their texts, the toolbar's
// states, and the actions behind every button (connect, disconnect, the file dialogs, drop and
// upload intake). The widgets only show what it says and call its actions. Main thread only.
//
// It holds the site's browser and queue as the registry handed them out. When the registry no
// longer holds that pair (after Disconnect, or when the site was retargeted), the next Connect
// takes the registry's current pair instead: a shut-down queue cancels everything added to it,
// and a browser outside the registry would never be closed.
class SiteDetailController : public QObject {
    Q_OBJECT
public:
    enum class Page {
        ConnectionPanel, // disconnected or failed
        Connecting,
        Connected,
    };

    // What Connect does for a site, given whether a secret of its purpose is stored.
    enum class ConnectStep {
        ConnectStored,   // the stored secret connects
        Prompt,          // a password site without one: ask
        ConnectWithout,  // a key site without a passphrase: the key alone
    };

    struct Confirmation {
        QString title;
        QString message;
        QString destructiveButton;
    };

    struct SortEntry {
        SortField field;
        QString title;
        QString symbol;
        bool isCurrent = false; // shown checked: the menu's one choice of key
    };

    SiteDetailController(const TransferSite &site, SessionRegistry &sessions, SiteDetailState &state,
                         QObject *parent = nullptr);
    ~SiteDetailController() override;

    const TransferSite &site() const { return m_site; }
    SiteDetailState &state() const { return m_state; }
    SessionRegistry &sessions() const { return m_sessions; }
    const std::shared_ptr<RemoteBrowser> &browser() const { return m_browser; }
    const std::shared_ptr<TransferQueue> &queue() const { return m_queue; }

    // A changed record of the same site, for the pair's next connect; a changed endpoint takes
    // the registry's new pair.
    void setSite(const TransferSite &site);

    // ---- pure rules ----------------------------------------------------------------------------
    static Page page(const RemoteBrowser::State &state);
    // "Connecting to <host>…" with the host as stored.
    static QString connectingText(const TransferSite &site);
    // The hint under a failure message, by the words it contains; nothing for the others.
    static std::optional<QString> errorHint(const QString &message);
    // "Enter Password…" shows only for a failure that mentions authentication.
    static bool offersEnterPassword(const RemoteBrowser::State &state);
    static bool canConnect(const TransferSite &site);
    // "FTP support isn't built yet." for an FTP site.
    static std::optional<QString> unsupportedNote(const TransferSite &site);
    // The secret the site's authentication method reads.
    static CredentialStore::Purpose secretPurpose(const TransferSite &site);
    // refused: the server turned the last password down; a password site then asks again
    // rather than sending the stored one once more.
    static ConnectStep connectStep(const TransferSite &site, bool hasStoredSecret, bool refused = false);
    // "user@host" as stored: the prompt's heading.
    static QString promptHeading(const TransferSite &site);
    static bool promptCanConnect(const QString &typedSecret) { return !typedSecret.isEmpty(); }
    static Confirmation disconnectConfirmation(const TransferSite &site, int activeTransfers);
    static Confirmation overwriteConfirmation(const QList<QUrl> &files, const QString &folder);
    static Confirmation deleteConfirmation(const TransferSite &site, const QString &entryName);
    // "Trust New Key…" shows beside a connect refused for the server's identity (a changed key,
    // or one that could not be checked), when the refusal names the key the server showed; never
    // beside a revoked key.
    static bool offersTrustNewKey(const std::optional<TransferError> &connectFailure);
    // Names the server and the key's fingerprint; its button is "Trust New Key".
    static Confirmation trustConfirmation(const TransferError &refusal);
    // A connect refused for the server's identity: changed, not checkable, or revoked.
    static bool isIdentityRefusal(const std::optional<TransferError> &connectFailure);
    // The one-time notice that server identities can't be remembered between runs, and why.
    static Confirmation identityNotice(const QString &reason);
    // The filled symbol while anything is queued or running.
    static QString transfersSymbol(int activeTransfers);
    static QString transfersHelp(int activeTransfers);
    // "Name", "Size", "Date Modified", "Kind" with the direction arrow on the current field.
    static QList<SortEntry> sortEntries(SortField current, bool ascending);
    // "Drop to upload to <last component>".
    static QString dropText(const QString &currentPath);

    // ---- state of the live pair ----------------------------------------------------------------
    Page page() const;
    bool offersEnterPassword() const;
    std::optional<QString> errorHint() const;
    Confirmation disconnectConfirmation() const;
    Confirmation overwriteConfirmation() const;
    Confirmation deleteConfirmation() const;
    bool offersTrustNewKey() const;
    Confirmation trustConfirmation() const;
    // A trusted key is being recorded (off the main thread); Trust New Key and Connect wait for it.
    bool isTrusting() const { return m_trusting; }
    // What the pane says while it records a trusted key: that it saves it, or that it waits for
    // another copy of Ferrolink that holds the file.
    std::optional<QString> trustStatus() const;
    // Connect is offered: the site can connect, no trusted key is being recorded and no stored
    // secret is being read.
    bool connectEnabled() const { return canConnect(m_site) && !m_trusting && !m_readingSecret; }

    // ---- actions -------------------------------------------------------------------------------
    void editSite();
    void setOnEdit(std::function<void()> onEdit) { m_onEdit = std::move(onEdit); }
    // The panel's Connect; nothing while a trusted key is being recorded. The stored secret is
    // read off the main thread; meanwhile the pane shows the connect under way, and a second
    // Connect does nothing.
    void connectSite();
    bool isReadingSecret() const { return m_readingSecret; }
    // The connecting page's Cancel (and Escape): stops the connect under way, or forgets the
    // stored secret being read for one; the panel shows again without a failure.
    void cancelConnect();
    // Forgets both stored secrets, then asks.
    void enterPassword();
    void cancelPrompt();
    // Connects with the typed text and, when asked to, stores it under the site's purpose once
    // it has signed in: a text the server refuses is never kept.
    void connectWithTypedSecret();
    // The destructive button of the disconnect confirmation.
    void disconnectConfirmed();
    // The panel's "Trust New Key…": asks first.
    void trustNewKey();
    // Records the key the refused server showed in Ferrolink's known-hosts file, in place of
    // the one known for it, on a thread of its own, then connects as Connect does; a failure to
    // record is shown instead.
    void trustConfirmed();
    void cancelTrust();

    void goUp();
    void refresh();
    void chooseSort(SortField field);

    // A folder has been listed since the connection opened: until then the browser's path is
    // only where it meant to start, and uploads and new folders have nowhere to go.
    bool hasListedFolder() const;

    // Neither these nor createFolder do anything before a folder has been listed.
    void receiveFiles(const QList<QUrl> &urls);
    // What holds a file's name in the folder stays unless existing says to replace it.
    void uploadFiles(const QList<QUrl> &urls, ExistingTarget existing = ExistingTarget::Keep);
    // Uploads the files asked about, replacing what holds their names.
    void replaceOverwrite();
    void cancelOverwrite();

    void createFolder();
    void cancelNewFolder();
    void confirmRename();
    void cancelRename();
    void confirmDelete();
    void cancelDelete();

    // The wait between checks for an idle queue after uploads (0.4 s).
    std::chrono::milliseconds idlePollInterval() const { return m_idlePoll; }
    void setIdlePollInterval(std::chrono::milliseconds interval) { m_idlePoll = interval; }
    // Follow-ups after uploads still waiting for the queue of this pane's session (they belong
    // to the session, so those started by an earlier pane count too).
    int pendingFollowUps() const;

signals:
    // The pane now shows another browser and queue (taken from the registry).
    void sessionChanged();
    // The site record changed.
    void siteChanged();
    // The page, the failure or anything else of the connection panel changed.
    void pageChanged();

private:
    void adopt(const SessionRegistry::Session &session);
    // Takes the registry's pair when the one held is no longer the site's live one; either way
    // the pair connects with the pane's record.
    void ensureLiveSession();
    void startConnect(std::optional<QString> secret);
    void followUp(QString folder);
    // Shows the notice that server identities can't be remembered, if no pane has shown it yet.
    void takeIdentityNotice();
    // The browser's state changed: a typed secret waiting to be stored is stored once it signed
    // in, and dropped when its connect ends any other way.
    void settlePendingSave();
    // The last connect failed because the server refused the secret.
    bool secretWasRefused() const;
    void storeTypedSecret(const QString &secret, CredentialStore::Purpose purpose);

    TransferSite m_site;
    SessionRegistry &m_sessions;
    SiteDetailState &m_state;
    std::function<void()> m_onEdit;
    SessionRegistry::Session m_session;
    std::shared_ptr<RemoteBrowser> m_browser;
    std::shared_ptr<TransferQueue> m_queue;
    std::chrono::milliseconds m_idlePoll {400};
    // The refusal whose key the trust confirmation shows.
    std::optional<TransferError> m_pendingTrust;
    bool m_trusting = false;
    // Another copy of Ferrolink holds the file the trusted key goes to.
    bool m_trustWaits = false;
    // The trust being recorded, so that a late word from an earlier one changes nothing.
    quint64 m_trustNumber = 0;
    bool m_readingSecret = false;
    // Counts the reads of a stored secret for Connect: a cancelled one's answer is not used.
    quint64 m_secretReads = 0;
    // A typed secret to store once the connect it started has signed in.
    struct PendingSave {
        QString secret;
        CredentialStore::Purpose purpose;
        const RemoteBrowser *browser;
    };
    std::optional<PendingSave> m_pendingSave;
    QList<QMetaObject::Connection> m_connections;
};
