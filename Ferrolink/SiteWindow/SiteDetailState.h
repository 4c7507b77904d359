#pragma once

#include "Ferrolink/SiteWindow/SecretSaveAlert.h"
#include "FerrolinkKit/RemoteFile.h"

#include <QList>
#include <QObject>
#include <QString>
#include <QUrl>

#include <optional>

// The view state of one site pane, shared by the pane and its pieces (listing, menus, toolbar,
// drop intake, dialogs, sheets). A flag or a non-empty value asks the pane to present something;
// the piece that presents it clears it when it closes. Lives on the main thread; every setter
// emits its signal only when the value really changes.
class SiteDetailState : public QObject {
    Q_OBJECT
public:
    explicit SiteDetailState(QObject *parent = nullptr);

    bool confirmingDisconnect() const { return m_confirmingDisconnect; }
    void setConfirmingDisconnect(bool value);

    bool showingTransfers() const { return m_showingTransfers; }
    void setShowingTransfers(bool value);

    bool showingImporter() const { return m_showingImporter; }
    void setShowingImporter(bool value);

    bool isDropTargeted() const { return m_isDropTargeted; }
    void setDropTargeted(bool value);

    // Local files whose names already exist in the remote folder; non-empty asks for the
    // overwrite confirmation.
    const QList<QUrl> &overwriteCandidates() const { return m_overwriteCandidates; }
    void setOverwriteCandidates(const QList<QUrl> &value);

    bool promptingForSecret() const { return m_promptingForSecret; }
    void setPromptingForSecret(bool value);

    const QString &typedSecret() const { return m_typedSecret; }
    void setTypedSecret(const QString &value);

    // The password prompt's "Save in Keyring" toggle; on until the user turns it off.
    bool savePrompted() const { return m_savePrompted; }
    void setSavePrompted(bool value);

    const QString &newFolderName() const { return m_newFolderName; }
    void setNewFolderName(const QString &value);

    bool promptingForFolder() const { return m_promptingForFolder; }
    void setPromptingForFolder(bool value);

    // The entry the rename prompt is for; present shows the prompt.
    const std::optional<RemoteFile> &renaming() const { return m_renaming; }
    void setRenaming(const std::optional<RemoteFile> &value);

    const QString &renameText() const { return m_renameText; }
    void setRenameText(const QString &value);

    // The entry awaiting the delete confirmation; present shows it.
    const std::optional<RemoteFile> &pendingDelete() const { return m_pendingDelete; }
    void setPendingDelete(const std::optional<RemoteFile> &value);

    // The entry (by `RemoteFile::id()`) shown highlighted for a moment.
    const std::optional<QString> &flashingID() const { return m_flashingID; }
    void setFlashingID(const std::optional<QString> &value);

    // The transient text over the listing. Whoever shows a banner owns its hiding timer.
    const std::optional<QString> &banner() const { return m_banner; }
    void setBanner(const std::optional<QString> &value);

    // Asks whether to trust the key of a server whose identity was refused.
    bool confirmingTrust() const { return m_confirmingTrust; }
    void setConfirmingTrust(bool value);

    // Why trusting the new key failed; present shows it.
    const std::optional<QString> &trustFailure() const { return m_trustFailure; }
    void setTrustFailure(const std::optional<QString> &value);

    // Why server identities can't be remembered between runs; present shows the one-time notice.
    const std::optional<QString> &identityNotice() const { return m_identityNotice; }
    void setIdentityNotice(const std::optional<QString> &value);

    // The prompt's "Save in Keyring" that the keyring did not take; present shows the alert.
    const std::optional<SecretSaveAlert> &secretAlert() const { return m_secretAlert; }
    void setSecretAlert(const std::optional<SecretSaveAlert> &value);

signals:
    void confirmingDisconnectChanged(bool value);
    void showingTransfersChanged(bool value);
    void showingImporterChanged(bool value);
    void isDropTargetedChanged(bool value);
    void overwriteCandidatesChanged();
    void promptingForSecretChanged(bool value);
    void typedSecretChanged();
    void savePromptedChanged(bool value);
    void newFolderNameChanged();
    void promptingForFolderChanged(bool value);
    void renamingChanged();
    void renameTextChanged();
    void pendingDeleteChanged();
    void flashingIDChanged();
    void bannerChanged();
    void confirmingTrustChanged(bool value);
    void trustFailureChanged();
    void identityNoticeChanged();
    void secretAlertChanged();

private:
    bool m_confirmingDisconnect = false;
    bool m_showingTransfers = false;
    bool m_showingImporter = false;
    bool m_isDropTargeted = false;
    QList<QUrl> m_overwriteCandidates;
    bool m_promptingForSecret = false;
    QString m_typedSecret;
    bool m_savePrompted = true;
    QString m_newFolderName;
    bool m_promptingForFolder = false;
    std::optional<RemoteFile> m_renaming;
    QString m_renameText;
    std::optional<RemoteFile> m_pendingDelete;
    std::optional<QString> m_flashingID;
    std::optional<QString> m_banner;
    bool m_confirmingTrust = false;
    std::optional<QString> m_trustFailure;
    std::optional<QString> m_identityNotice;
    std::optional<SecretSaveAlert> m_secretAlert;
};
