/*
 * Keeps the flags, texts and optional entries that decide what a site pane presents, and announces
 * each change. The setters compare first, store second and emit last, so a handler that reads the
 * getter sees the new value. Signals of the flags carry the value; the others carry nothing and
 * leave the reading to the listener. Equality is the fields' own ==, except for the secret alert,
 * which is compared by identifier.
 */
#include "SiteDetailState.h"

namespace {

// Stores the value and reports whether it changed.
template <typename T>
bool assign(T &field, const T &value)
{
    // An equal value ends here without a signal, so a dialog that clears a field already cleared
    // does not set its handlers off again.
    if (field == value)
        return false;
    field = value;
    return true;
}

} // namespace

SiteDetailState::SiteDetailState(QObject *parent) : QObject(parent) {}

void SiteDetailState::setConfirmingDisconnect(bool value)
{
    if (assign(m_confirmingDisconnect, value))
        emit confirmingDisconnectChanged(value);
}

void SiteDetailState::setShowingTransfers(bool value)
{
    if (assign(m_showingTransfers, value))
        emit showingTransfersChanged(value);
}

void SiteDetailState::setShowingImporter(bool value)
{
    if (assign(m_showingImporter, value))
        emit showingImporterChanged(value);
}

void SiteDetailState::setDropTargeted(bool value)
{
    if (assign(m_isDropTargeted, value))
        emit isDropTargetedChanged(value);
}

void SiteDetailState::setOverwriteCandidates(const QList<QUrl> &value)
{
    if (assign(m_overwriteCandidates, value))
        emit overwriteCandidatesChanged();
}

void SiteDetailState::setPromptingForSecret(bool value)
{
    if (assign(m_promptingForSecret, value))
        emit promptingForSecretChanged(value);
}

void SiteDetailState::setTypedSecret(const QString &value)
{
    if (assign(m_typedSecret, value))
        emit typedSecretChanged();
}

void SiteDetailState::setSavePrompted(bool value)
{
    if (assign(m_savePrompted, value))
        emit savePromptedChanged(value);
}

void SiteDetailState::setNewFolderName(const QString &value)
{
    if (assign(m_newFolderName, value))
        emit newFolderNameChanged();
}

void SiteDetailState::setPromptingForFolder(bool value)
{
    if (assign(m_promptingForFolder, value))
        emit promptingForFolderChanged(value);
}

// Two empty optionals are equal, so clearing twice emits once; two present entries are compared
// with RemoteFile's own ==.
void SiteDetailState::setRenaming(const std::optional<RemoteFile> &value)
{
    if (assign(m_renaming, value))
        emit renamingChanged();
}

void SiteDetailState::setRenameText(const QString &value)
{
    if (assign(m_renameText, value))
        emit renameTextChanged();
}

void SiteDetailState::setPendingDelete(const std::optional<RemoteFile> &value)
{
    if (assign(m_pendingDelete, value))
        emit pendingDeleteChanged();
}

void SiteDetailState::setFlashingID(const std::optional<QString> &value)
{
    if (assign(m_flashingID, value))
        emit flashingIDChanged();
}

void SiteDetailState::setBanner(const std::optional<QString> &value)
{
    if (assign(m_banner, value))
        emit bannerChanged();
}

// Both empty, or both present with the same id: nothing happens, even if the texts differ. Empty
// against present, or two ids: the value is stored and announced. A second alert with the same
// wording but a new id therefore still shows.
void SiteDetailState::setSecretAlert(const std::optional<SecretSaveAlert> &value)
{
    // One alert is told from another by its identifier.
    if (m_secretAlert.has_value() == value.has_value() && (!value || m_secretAlert->id == value->id))
        return;
    // Stored before the signal, because the handler reads the alert back from the getter.
    m_secretAlert = value;
    emit secretAlertChanged();
}

void SiteDetailState::setConfirmingTrust(bool value)
{
    if (assign(m_confirmingTrust, value))
        emit confirmingTrustChanged(value);
}

void SiteDetailState::setTrustFailure(const std::optional<QString> &value)
{
    if (assign(m_trustFailure, value))
        emit trustFailureChanged();
}

void SiteDetailState::setIdentityNotice(const std::optional<QString> &value)
{
    if (assign(m_identityNotice, value))
        emit identityNoticeChanged();
}
