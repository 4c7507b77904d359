#pragma once

#include "Ferrolink/Shell/AppNotice.h"
#include "Ferrolink/Shell/DeleteRequest.h"
#include "Ferrolink/Shell/ExportRequest.h"
#include "Ferrolink/Shell/OpenedDocument.h"
#include "Ferrolink/Shell/PeerSendRequest.h"
#include "Ferrolink/Shell/PendingImport.h"
#include "Ferrolink/Shell/SiteImportSummary.h"
#include "Ferrolink/Shell/SiteSharingError.h"
#include "Ferrolink/Shell/SiteStoreAlert.h"
#include "Ferrolink/SiteWindow/SecretSaveAlert.h"
#include "Ferrolink/SiteWindow/SiteDetailController.h"
#include "FerrolinkKit/SiteStore.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QObject>
#include <QQueue>
#include <QString>
#include <QStringList>
#include <QUuid>

#include <memory>
#include <optional>

class SessionRegistry;
namespace Platform {
class SerialExecutor;
}

// What the main window decides without pixels: the selection, the site being edited, and every
// pending presentation (export, import conflicts, delete confirmation, send, alerts), with the
// site actions that change them. Each optional is the data of a presentation and whether it is
// shown; the window shows them and reports the user's answers back. Main thread only.
class SiteHub : public QObject {
    Q_OBJECT
public:
    // A sites document larger than this is read and decoded on a thread of its own, so that the
    // window does not stall on thousands of sites; the imports behind it wait their turn.
    static constexpr qint64 backgroundReadSize = 512 * 1024;

    SiteHub(SiteStore &store, SessionRegistry &sessions, QObject *parent = nullptr);
    ~SiteHub() override;

    // A blank SFTP site on port 22 with a password and 15 s, under a fresh identifier.
    static TransferSite newSiteTemplate();

    SiteStore &store() const { return m_store; }
    SessionRegistry &sessions() const { return m_sessions; }

    const std::optional<QUuid> &selectedSiteID() const { return m_selectedSiteID; }
    // The selected site when the store holds it.
    std::optional<TransferSite> selectedSite() const;
    // A change to a stored site opens (or keeps) its session and makes its browser read the view
    // options again; anything else only changes the selection.
    void setSelectedSiteID(const std::optional<QUuid> &id);

    const std::optional<TransferSite> &editingSite() const { return m_editingSite; }
    bool isImporting() const { return m_isImporting; }
    const std::optional<ExportRequest> &pendingExport() const { return m_pendingExport; }
    const std::optional<PendingImport> &pendingImport() const { return m_pendingImport; }
    const std::optional<DeleteRequest> &pendingDelete() const { return m_pendingDelete; }
    const std::optional<PeerSendRequest> &pendingPeerSend() const { return m_pendingPeerSend; }
    const std::optional<SiteImportSummary> &importSummary() const { return m_importSummary; }
    const std::optional<SiteSharingError> &sharingError() const { return m_sharingError; }
    const std::optional<SiteStoreAlert> &storeAlert() const { return m_storeAlert; }
    // A secret the editor saved that the keyring did not take (it serves this session).
    const std::optional<SecretSaveAlert> &secretAlert() const { return m_secretAlert; }
    // What the application tells the user outside of site actions; a newer one replaces it.
    const std::optional<AppNotice> &notice() const { return m_notice; }
    void showNotice(const AppNotice &notice);
    // Documents waiting for the import before them to be answered, oldest first.
    QList<QString> queuedImports() const;

    // Site actions.
    void beginNewSite();
    void editSite(const TransferSite &site);
    // The editor closed without saving.
    void cancelEditing();
    // Saves the site, stores a new secret under its authentication method's purpose, selects it.
    // The keyring is asked in the background (it may show the desktop's own prompt); the secret
    // serves this session at once, and one the keyring does not take brings up secretAlert.
    void saveEditedSite(const TransferSite &site, const std::optional<QString> &secret);
    // What Save asks first when saving the edited site would end transfers: its server or user
    // changed while its transfers run. None when it can save at once.
    std::optional<SiteDetailController::Confirmation> saveConfirmation(const TransferSite &edited) const;
    // Appends a copy named "<display name> copy" under a new identifier, without secrets.
    void duplicateSite(const TransferSite &site);
    // Asks once for all of them, saying which transfers would stop; nothing with an empty list.
    void requestDelete(const QList<TransferSite> &sites);
    // The sites at these rows of the store's list, in ascending order; rows outside are ignored.
    void requestDeleteAt(const QList<int> &rows);
    // The confirmation's "Delete": ends each site's session, removes it with its secrets.
    void deleteSites();
    void cancelDelete();
    // Selects the site, reading the site file again when the list does not have it. A null
    // identifier, or one found nowhere, changes nothing.
    void openSite(const QUuid &id);

    // Sharing.
    void exportSites(const QList<TransferSite> &sites);
    // The save dialog closed: with a path the document is written there.
    void completeExport(const std::optional<QString> &path);
    void beginImport();
    // The open dialog closed: with a path the document is imported.
    void completeImportPanel(const std::optional<QString> &path);
    // Queues the document; it is read when no earlier import waits for an answer (a big one in
    // the background: see backgroundReadSize).
    void importSites(const QString &path);
    // Queues documents read already (the application was asked to open them together): their
    // bytes are imported when no earlier import waits for an answer, whatever became of their
    // files. One summary tells of all of them: while it is up, the next of them that ask nothing
    // (no conflict) are imported at once and counted in it, and their failures join one alert.
    void importDocuments(const QList<OpenedDocument> &documents);
    // One such document by itself.
    void importDocument(const OpenedDocument &document);
    // A document received from a nearby device. One waits at a time: a newer one takes the place
    // of one not yet read, so that a sender cannot pile up imports; documents the user opened
    // keep their places. The file of a received document that a newer one replaces is removed
    // when it lies in receiveFolder (the folder the receiver saves into): it would never be
    // shown, and a sender could fill the disk with them.
    void importReceivedSites(const QString &path, const QString &receiveFolder = {});
    void resolveImport(SiteStore::ConflictResolution resolution);
    void cancelImport();
    void sendSitesToPeer(const QList<TransferSite> &sites);
    // The send sheet closed.
    void finishPeerSend();

    void dismissImportSummary();
    void dismissSharingError();
    void dismissStoreAlert();
    void dismissSecretAlert();
    void dismissNotice();

signals:
    void selectedSiteIDChanged();
    void editingSiteChanged();
    void importingChanged();
    void pendingExportChanged();
    void pendingImportChanged();
    void pendingDeleteChanged();
    void pendingPeerSendChanged();
    void importSummaryChanged();
    void sharingErrorChanged();
    void storeAlertChanged();
    void secretAlertChanged();
    void noticeChanged();

private:
    // batch: the documents opened together that the import belongs to; 0 for one on its own.
    void applyImport(const SiteStore::ImportPlan &plan, SiteStore::ConflictResolution resolution,
                     const std::optional<QUuid> &preferred, quint64 batch);
    struct QueuedImport {
        QString path;
        bool received = false;
        quint64 batch = 0;
        // Read and decoded ahead while a failure's alert is up; planned when its turn comes.
        std::optional<QList<TransferSite>> sites;
        // Read when it was handed over: decoded from these bytes, never read again from path.
        std::optional<OpenedDocument> document;
        // Being read in the background; the queue waits for it.
        bool reading = false;
        quint64 serial = 0;
    };

    void enqueue(const QString &path, bool received, std::optional<OpenedDocument> document = std::nullopt,
                 quint64 batch = 0);
    // Imports the head of the queue. False when its conflicts need an answer and mayAsk is false:
    // it is left at the head, read.
    bool runImport(bool mayAsk);
    // The entry goes into the summary on screen, of its batch, now.
    bool joinsShownSummary(const QueuedImport &entry) const;
    bool readQueued(QueuedImport &entry);
    // True when the document is read in the background; the queue goes on when it is done.
    bool startBackgroundRead(QueuedImport &entry);
    void reportImportFailure(const QString &path, const std::exception &error);
    void runQueuedImports();
    static void removeReplacedReceivedFile(const QString &path, const QString &receiveFolder);
    bool importIsWaiting() const;
    void reportStoreFailure(SiteStoreAlert::Action action);
    void setEditingSite(std::optional<TransferSite> site);
    void setPendingImport(std::optional<PendingImport> pending);
    void setPendingDelete(std::optional<DeleteRequest> request);
    void setImportSummary(std::optional<SiteImportSummary> summary);
    void setSharingError(std::optional<SiteSharingError> error);
    void setStoreAlert(std::optional<SiteStoreAlert> alert);

    SiteStore &m_store;
    SessionRegistry &m_sessions;
    std::optional<QUuid> m_selectedSiteID;
    std::optional<TransferSite> m_editingSite;
    bool m_isImporting = false;
    std::optional<ExportRequest> m_pendingExport;
    std::optional<PendingImport> m_pendingImport;
    std::optional<DeleteRequest> m_pendingDelete;
    std::optional<PeerSendRequest> m_pendingPeerSend;
    std::optional<SiteImportSummary> m_importSummary;
    std::optional<SiteSharingError> m_sharingError;
    std::optional<SiteStoreAlert> m_storeAlert;
    std::optional<SecretSaveAlert> m_secretAlert;
    std::optional<AppNotice> m_notice;
    QQueue<QueuedImport> m_importQueue;
    quint64 m_importSerial = 0;
    quint64 m_batchSerial = 0;
    // The batch of the conflict dialog's import, and of the summary on screen with what it counts.
    quint64 m_pendingImportBatch = 0;
    quint64 m_summaryBatch = 0;
    SiteStore::ImportResult m_summaryResult;
    bool m_runningImports = false;
    std::unique_ptr<Platform::SerialExecutor> m_reader;
    // The documents whose failures the shown sharing error tells of, and the first one's
    // message; empty when it tells of something else.
    QStringList m_failedImports;
    QString m_firstImportFailure;
};
