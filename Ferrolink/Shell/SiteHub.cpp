/*
 * Carries out what the user does with the stored sites: selecting, editing, deleting, exporting,
 * importing and sending. A request that waits for an answer sits in an optional member with a
 * change signal, until the matching complete, resolve, cancel or dismiss call clears it. Imports
 * pass through one queue: runQueuedImports() works on its head while nothing on screen waits, and
 * the calls that clear an import's question, summary or alert run it again. Big documents are read
 * on a serial executor, whose result returns to the queue's head. A failed save does not stop an
 * action; it raises an alert.
 */
#include "Ferrolink/Shell/SiteHub.h"

#include "Ferrolink/Shell/SitesFile.h"
#include "Ferrolink/Shell/SitesFileError.h"
#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/SiteDocument.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoLog/Log.h"
#include "Platform/Async/SerialExecutor.h"

#include <QFile>
#include <QFileInfo>
#include <QFutureWatcher>

#include <algorithm>

namespace {

const QString category = QStringLiteral("app");

// The localized description of the errors the hub meets.
QString describe(const std::exception &error)
{
    // The casts need the error's real type, so callers must catch by reference: a sliced copy
    // would fall through to what().
    if (const auto *file = dynamic_cast<const SitesFileError *>(&error))
        return file->description();
    if (const auto *document = dynamic_cast<const SiteDocument::DocumentError *>(&error))
        return document->description();
    return QString::fromUtf8(error.what());
}

// There is no default case, so a compiler can warn when a new action lacks its text.
QString actionName(SiteStoreAlert::Action action)
{
    switch (action) {
    case SiteStoreAlert::Action::Save:
        return QStringLiteral("saving a site");
    case SiteStoreAlert::Action::Duplicate:
        return QStringLiteral("duplicating a site");
    case SiteStoreAlert::Action::Delete:
        return QStringLiteral("deleting sites");
    case SiteStoreAlert::Action::Import:
        return QStringLiteral("importing sites");
    }
    return {};
}

SiteStore::ImportResult sum(const SiteStore::ImportResult &a, const SiteStore::ImportResult &b)
{
    SiteStore::ImportResult total;
    total.added = a.added + b.added;
    total.updated = a.updated + b.updated;
    total.duplicated = a.duplicated + b.duplicated;
    total.skipped = a.skipped + b.skipped;
    total.needingCredentials = a.needingCredentials + b.needingCredentials;
    // One failed write is enough to mark the merged result as not saved.
    total.saved = a.saved && b.saved;
    return total;
}

} // namespace

SiteHub::SiteHub(SiteStore &store, SessionRegistry &sessions, QObject *parent)
    : QObject(parent), m_store(store), m_sessions(sessions)
{
    // A site changed while another is shown (an import's replacement) reaches its open pair now,
    // not when it is next selected: its queued transfers connect with the stored record.
    connect(&m_store, &SiteStore::sitesChanged, this, [this] {
        // The handler is not told which site changed, so it walks them all, and it follows only
        // those that have a session already.
        for (const TransferSite &site : m_store.sites())
            if (m_sessions.contains(site.id))
                m_sessions.follow(site);
    });
}

// findChildren() returns a list of its own, so deleting while walking it is fine. The watchers of
// keyring writes started by saveEditedSite() are children too and go the same way.
SiteHub::~SiteHub()
{
    // No read that ends from here on reaches the hub.
    for (QFutureWatcherBase *watcher : findChildren<QFutureWatcherBase *>())
        delete watcher;
    // The executor goes after the watchers, so a read that ends while it is torn down has nobody
    // left to tell.
    m_reader.reset();
}

// Each call makes a new id, so two sites begun from the template never share one.
TransferSite SiteHub::newSiteTemplate()
{
    return TransferSite(QUuid::createUuid(), QString(), TransferProtocolKind::Sftp, QString(), 22, QString(),
                        TransferSite::AuthMethod::Password, QString(), QString(), 15);
}

// Looked up in the store on each call: the result is the current record, or none when the store no
// longer holds the selected id.
std::optional<TransferSite> SiteHub::selectedSite() const
{
    return m_selectedSiteID ? m_store.site(*m_selectedSiteID) : std::nullopt;
}

// Selecting the same id again does nothing, not even a refresh. Otherwise the id is stored first,
// because selectedSite() reads it, and the browser is told to refresh before listeners hear of the
// change.
void SiteHub::setSelectedSiteID(const std::optional<QUuid> &id)
{
    if (id == m_selectedSiteID)
        return;
    m_selectedSiteID = id;
    if (const auto site = selectedSite())
        m_sessions.session(*site).browser->refreshPreferences();
    emit selectedSiteIDChanged();
}

// Like the setters below, this emits on every call without comparing. The methods here that clear
// a value check first that there is one, so clearing nothing stays silent.
void SiteHub::setEditingSite(std::optional<TransferSite> site)
{
    m_editingSite = std::move(site);
    emit editingSiteChanged();
}

void SiteHub::setPendingImport(std::optional<PendingImport> pending)
{
    m_pendingImport = std::move(pending);
    emit pendingImportChanged();
}

void SiteHub::setPendingDelete(std::optional<DeleteRequest> request)
{
    m_pendingDelete = std::move(request);
    emit pendingDeleteChanged();
}

void SiteHub::setImportSummary(std::optional<SiteImportSummary> summary)
{
    m_importSummary = std::move(summary);
    emit importSummaryChanged();
}

void SiteHub::setSharingError(std::optional<SiteSharingError> error)
{
    // Any new alert tells of something else than failed imports unless they say so after.
    m_failedImports.clear();
    m_firstImportFailure.clear();
    m_sharingError = std::move(error);
    emit sharingErrorChanged();
}

void SiteHub::setStoreAlert(std::optional<SiteStoreAlert> alert)
{
    m_storeAlert = std::move(alert);
    emit storeAlertChanged();
}

// Call it after the failed store call and before another save, since the reason is read from the
// store's last error.
void SiteHub::reportStoreFailure(SiteStoreAlert::Action action)
{
    const QString reason = m_store.lastSaveError();
    Log::shared().error(category, QStringLiteral("The site file %1 was not written after %2: %3; the change is kept "
                                                 "in memory until a later save succeeds.")
                                      .arg(m_store.storeURL(), actionName(action), reason));
    setStoreAlert(SiteStoreAlert(action, m_store.storeURL(), reason));
}

void SiteHub::beginNewSite()
{
    setEditingSite(newSiteTemplate());
}

void SiteHub::editSite(const TransferSite &site)
{
    setEditingSite(site);
}

void SiteHub::cancelEditing()
{
    if (m_editingSite)
        setEditingSite(std::nullopt);
}

// Without a secret the keyring is left alone; a secret that is present but empty is still handed
// to it.
void SiteHub::saveEditedSite(const TransferSite &site, const std::optional<QString> &secret)
{
    const bool saved = m_store.upsert(site);
    if (secret) {
        const auto purpose = site.authMethod == TransferSite::AuthMethod::PrivateKey
            ? CredentialStore::Purpose::KeyPassphrase
            : CredentialStore::Purpose::Password;
        // The site is saved whatever the keyring does; what it does not take is told, not lost.
        auto *watcher = new QFutureWatcher<CredentialStore::StoreResult>(this);
        // The site and the purpose are captured by value, because the keyring may answer long
        // after the editor has closed. A superseded result raises no alert even though it was not
        // stored.
        connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, site, purpose] {
            // Deleted later, not now: this runs inside the watcher's own signal, and its result is
            // read on the next line.
            watcher->deleteLater();
            const CredentialStore::StoreResult result = watcher->result();
            if (!result.stored && !result.superseded) {
                m_secretAlert = SecretSaveAlert(site, purpose, result.failure);
                emit secretAlertChanged();
            }
        });
        // Set only after connecting, so that a future that finishes at once is not missed.
        watcher->setFuture(CredentialStore::storeSecretInBackground(*secret, site.id, purpose));
    }
    // Comes after upsert(), so that selectedSite() finds the record just saved.
    setSelectedSiteID(site.id);
    if (m_editingSite)
        setEditingSite(std::nullopt);
    // Reported last, with the site already selected and the editor closed; the edit is not taken
    // back.
    if (!saved)
        reportStoreFailure(SiteStoreAlert::Action::Save);
}

// No value means the save needs no question: the edit would not replace the site's session, or
// nothing is being transferred for it.
std::optional<SiteDetailController::Confirmation> SiteHub::saveConfirmation(const TransferSite &edited) const
{
    if (!m_sessions.wouldReplace(edited))
        return std::nullopt;
    const QList<TransferQueue::Item> active = m_sessions.activeTransfers(edited.id);
    if (active.isEmpty())
        return std::nullopt;
    constexpr qsizetype named = 3;
    QStringList names;
    for (qsizetype i = 0; i < std::min(named, active.size()); ++i)
        names << active.at(i).name;
    QString list = names.join(QStringLiteral(", "));
    // With five active transfers a, b, c, d and e the list reads "a, b, c and 2 more".
    if (active.size() > named)
        list += QStringLiteral(" and %1 more").arg(active.size() - named);
    const QString account = edited.username + u'@' + edited.host + u':' + QString::number(edited.port);
    SiteDetailController::Confirmation confirmation;
    confirmation.title = QStringLiteral("Save Changes to \u201C%1\u201D?").arg(edited.displayName());
    confirmation.message = active.size() == 1
        ? QStringLiteral("%1 will connect to %2 from now on, and the transfer still running will be cancelled: %3.")
              .arg(edited.displayName(), account, list)
        : QStringLiteral("%1 will connect to %2 from now on, and the %3 transfers still running will be cancelled: %4.")
              .arg(edited.displayName(), account)
              .arg(active.size())
              .arg(list);
    confirmation.destructiveButton = QStringLiteral("Save and Cancel Transfers");
    return confirmation;
}

void SiteHub::duplicateSite(const TransferSite &site)
{
    TransferSite copy = site;
    // Secrets are stored under a site's id and none is copied here, so the copy starts without
    // one.
    copy.id = QUuid::createUuid();
    copy.name = site.displayName() + QStringLiteral(" copy");
    if (!m_store.add(copy))
        reportStoreFailure(SiteStoreAlert::Action::Duplicate);
}

void SiteHub::requestDelete(const QList<TransferSite> &sites)
{
    if (sites.isEmpty())
        return;
    // The transfers are counted now, when the question is asked; the number is not updated while
    // it is on screen.
    int active = 0;
    for (const TransferSite &site : sites)
        active += int(m_sessions.activeTransfers(site.id).size());
    setPendingDelete(DeleteRequest(sites, active));
}

void SiteHub::requestDeleteAt(const QList<int> &rows)
{
    // Repeated rows would list a site twice, and rows outside the list are dropped: with three
    // sites, rows 2, 0, 2 and 7 give the sites at 0 and 2.
    QList<int> sorted = rows;
    std::sort(sorted.begin(), sorted.end());
    sorted.erase(std::unique(sorted.begin(), sorted.end()), sorted.end());
    QList<TransferSite> sites;
    for (int row : std::as_const(sorted)) {
        if (row >= 0 && row < m_store.sites().size())
            sites << m_store.sites().at(row);
    }
    requestDelete(sites);
}

void SiteHub::deleteSites()
{
    if (!m_pendingDelete)
        return;
    // A copy, so that the list being walked stays whole even if a handler of a signal raised in
    // the loop changes the pending request.
    const DeleteRequest request = *m_pendingDelete;
    bool saved = true;
    bool selectedGone = false;
    for (const TransferSite &site : request.sites) {
        // The session goes before the record, so none is left for a site the store has dropped.
        m_sessions.discard(site.id, SessionRegistry::Reason::Deleted);
        // remove() stands left of && so that it runs for each site; the other way round, the first
        // failed save would leave the remaining sites undeleted.
        saved = m_store.remove(site) && saved;
        selectedGone = selectedGone || site.id == m_selectedSiteID;
    }
    // Cleared once after the loop, so listeners see a single change however many sites went.
    if (selectedGone)
        setSelectedSiteID(std::nullopt);
    setPendingDelete(std::nullopt);
    // One alert for the whole request; the store keeps the reason of its last failure.
    if (!saved)
        reportStoreFailure(SiteStoreAlert::Action::Delete);
}

void SiteHub::cancelDelete()
{
    if (m_pendingDelete)
        setPendingDelete(std::nullopt);
}

void SiteHub::openSite(const QUuid &id)
{
    if (id.isNull())
        return;
    // The site may have been saved after this list was read. A list with changes that have not
    // reached the file yet is not read again: that would lose them.
    if (!m_store.site(id) && m_store.lastSaveError().isEmpty())
        m_store.load();
    // An id that is still unknown after the reload leaves the selection as it was.
    if (!m_store.site(id))
        return;
    setSelectedSiteID(id);
}

void SiteHub::exportSites(const QList<TransferSite> &sites)
{
    if (sites.isEmpty())
        return;
    ExportRequest request{QUuid::createUuid(), sites, SiteDocument::suggestedFilename(sites)};
    try {
        // Only to learn whether the sites can be written; the save writes them again.
        SiteDocument::encode(sites);
    } catch (const std::exception &error) {
        Log::shared().error(category, QStringLiteral("Preparing site export failed: ") + describe(error));
        setSharingError(SiteSharingError(error));
        return;
    }
    // Reached only when the trial encoding worked, so sites that cannot be written never become a
    // pending export.
    m_pendingExport = std::move(request);
    emit pendingExportChanged();
}

void SiteHub::completeExport(const std::optional<QString> &path)
{
    if (!m_pendingExport)
        return;
    // The request is taken out before the signal and the write, so a second call, even from a
    // handler of that signal, returns at once. A missing path ends the export without writing.
    const ExportRequest request = *std::exchange(m_pendingExport, std::nullopt);
    emit pendingExportChanged();
    if (!path)
        return;
    try {
        SitesFile{request.sites}.write(*path);
    } catch (const std::exception &error) {
        setSharingError(SiteSharingError(error));
    }
}

void SiteHub::beginImport()
{
    // The flag covers the time between beginImport() and completeImportPanel(), not the import
    // itself.
    if (m_isImporting)
        return;
    m_isImporting = true;
    emit importingChanged();
}

void SiteHub::completeImportPanel(const std::optional<QString> &path)
{
    // The flag is dropped before the import starts, and a path is imported even if the flag was
    // not set.
    if (m_isImporting) {
        m_isImporting = false;
        emit importingChanged();
    }
    if (path)
        importSites(*path);
}

QList<QString> SiteHub::queuedImports() const
{
    QList<QString> paths;
    for (const QueuedImport &entry : m_importQueue)
        paths << entry.path;
    return paths;
}

// The alert about a secret and the notice are not among them, so those hold up no import.
bool SiteHub::importIsWaiting() const
{
    // An import's questions and answers are shown one document at a time.
    return m_pendingImport || m_importSummary || m_sharingError || m_storeAlert;
}

void SiteHub::enqueue(const QString &path, bool received, std::optional<OpenedDocument> document, quint64 batch)
{
    QueuedImport entry;
    entry.path = path;
    entry.received = received;
    // Batch 0 stands for no batch: such an entry is never merged into a summary on screen.
    entry.batch = batch;
    entry.document = std::move(document);
    // The number lets a finished background read recognise its entry, which a reference could not
    // do once the queue has changed.
    entry.serial = ++m_importSerial;
    m_importQueue.enqueue(std::move(entry));
}

void SiteHub::importSites(const QString &path)
{
    enqueue(path, false);
    runQueuedImports();
}

void SiteHub::importDocuments(const QList<OpenedDocument> &documents)
{
    if (documents.isEmpty())
        return;
    // One number for the whole call ties its documents together, so their results can add up in
    // one summary.
    const quint64 batch = ++m_batchSerial;
    for (const OpenedDocument &document : documents)
        enqueue(document.path, false, document, batch);
    runQueuedImports();
}

void SiteHub::importDocument(const OpenedDocument &document)
{
    importDocuments({document});
}

void SiteHub::importReceivedSites(const QString &path, const QString &receiveFolder)
{
    // At most one received document waits unread: a new arrival replaces it. One that has been
    // read, or is being read, keeps its place.
    for (auto it = m_importQueue.begin(); it != m_importQueue.end(); ++it) {
        if (it->received && !it->sites && !it->reading) {
            Log::shared().info(category, QStringLiteral("Not importing the received %1: %2 arrived after it")
                                             .arg(QFileInfo(it->path).fileName(), QFileInfo(path).fileName()));
            removeReplacedReceivedFile(it->path, receiveFolder);
            // The file is removed first because its path lives in the entry. The loop must end
            // right here, as erase() invalidates the iterator.
            m_importQueue.erase(it);
            break;
        }
    }
    enqueue(path, true);
    runQueuedImports();
}

void SiteHub::removeReplacedReceivedFile(const QString &path, const QString &receiveFolder)
{
    // Only what the receiver saved: a plain file right in its folder, never a link or a file
    // elsewhere that a caller named.
    const QFileInfo file(path);
    const QFileInfo folder(receiveFolder);
    // Canonical paths resolve links, so the same folder reached by two routes still matches, while
    // a file in a subfolder does not. An empty folder name removes nothing.
    if (receiveFolder.isEmpty() || file.isSymLink() || !file.isFile() || !folder.isDir()
        || file.canonicalPath() != folder.canonicalFilePath())
        return;
    if (QFile::remove(file.filePath()))
        Log::shared().info(category, QStringLiteral("Removed the received %1, which was never imported").arg(file.fileName()));
    else
        Log::shared().error(category, QStringLiteral("Could not remove the received %1, which was never imported")
                                          .arg(file.fileName()));
}

void SiteHub::runQueuedImports()
{
    // An import that ends at once (a failure, a summary) stops the loop itself; the guard keeps
    // a signal handler that answers from inside it from starting the next one out of order.
    if (m_runningImports)
        return;
    m_runningImports = true;
    while (!m_importQueue.isEmpty()) {
        QueuedImport &next = m_importQueue.head();
        // The read's own watcher calls this method again when it ends; until then the later
        // entries wait, which keeps the documents in order.
        if (next.reading)
            break;
        const bool waiting = importIsWaiting();
        if (!waiting || joinsShownSummary(next)) {
            if (!next.sites && startBackgroundRead(next))
                break;
            // Only when nothing is on screen may the import ask about conflicts. False means the
            // head went back into the queue, and going on would take the same entry again without
            // end.
            if (!runImport(!waiting))
                break;
            continue;
        }
        // While the alert of failed imports is up, the next documents are read: one that fails
        // too joins that alert instead of waiting to show one of its own.
        if (m_pendingImport || m_importSummary || m_storeAlert || m_failedImports.isEmpty())
            break;
        // Reading ahead stops at the first document that can be read: it stays at the head with
        // its sites until the alert is dismissed.
        if (next.sites || startBackgroundRead(next))
            break;
        // A failure has been reported by now, so the entry is dropped and the next one is tried.
        // After a success the next round stops at the check above.
        if (!readQueued(next))
            m_importQueue.dequeue();
    }
    m_runningImports = false;
}

// True means the entry is now being read and the caller must stop; false leaves the reading to the
// caller, in place.
bool SiteHub::startBackgroundRead(QueuedImport &entry)
{
    // Anything but a big regular file, or big bytes handed over, is read here at once:
    // SitesFile::read refuses it without reading much of it.
    const bool handedOver = entry.document && entry.document->failure == OpenedDocument::Failure::None;
    const QFileInfo file(entry.path);
    if (handedOver ? entry.document->data.size() <= backgroundReadSize
                   : entry.document || !file.isFile() || file.size() <= backgroundReadSize)
        return false;
    // Made for the first big document, then kept for later ones.
    if (!m_reader)
        m_reader = std::make_unique<Platform::SerialExecutor>(QStringLiteral("SiteHub.read"));
    // While this is set, the import loop stops at the entry and importReceivedSites() does not
    // replace it.
    entry.reading = true;
    auto *watcher = new QFutureWatcher<QList<TransferSite>>(this);
    connect(watcher, &QFutureWatcherBase::finished, this, [this, watcher, serial = entry.serial] {
        watcher->deleteLater();
        // The head of the queue still: nothing takes an entry that is being read.
        if (m_importQueue.isEmpty() || m_importQueue.head().serial != serial)
            return;
        QueuedImport &head = m_importQueue.head();
        head.reading = false;
        // The bytes are no longer needed once the read has ended, whether it gave sites or an
        // error.
        head.document.reset();
        try {
            // A read that failed throws its error here, so the call must stay inside the try.
            head.sites = watcher->result();
        } catch (const std::exception &error) {
            // Copied because dequeue() destroys the entry that owns the path, and the entry has to
            // be gone before the alert's signal can reach other code.
            const QString path = head.path;
            m_importQueue.dequeue();
            reportImportFailure(path, error);
        }
        // The queue goes on after success and failure alike.
        runQueuedImports();
    });
    // The job takes its own copy of the document or path, so the other thread touches nothing of
    // the hub.
    if (handedOver)
        watcher->setFuture(m_reader->run([document = *entry.document] { return document.sites(); }));
    else
        watcher->setFuture(m_reader->run([path = entry.path] { return SitesFile::read(path).sites; }));
    return true;
}

// Leaves the queue alone: after a failure the import loop drops the entry itself, while
// runImport() has taken it off beforehand.
bool SiteHub::readQueued(QueuedImport &entry)
{
    try {
        entry.sites = entry.document ? entry.document->sites() : SitesFile::read(entry.path).sites;
        entry.document.reset();
        return true;
    } catch (const std::exception &error) {
        reportImportFailure(entry.path, error);
        return false;
    }
}

void SiteHub::reportImportFailure(const QString &path, const std::exception &error)
{
    const QString name = QFileInfo(path).fileName();
    Log::shared().error(category, QStringLiteral("Importing sites from %1 failed: %2")
                                      .arg(name, SiteSharingError::plainText(error)));
    // An empty list of failed imports means that an alert already up, if any, is not about
    // imports, so this failure gets one of its own.
    if (!m_sharingError || m_failedImports.isEmpty()) {
        const SiteSharingError shown(error);
        setSharingError(shown);
        // Filled in after setSharingError(), which empties both members.
        m_failedImports = {name};
        m_firstImportFailure = shown.message;
        return;
    }
    // The alert already up tells of this one too.
    QStringList failed = m_failedImports << name;
    // Kept aside because setSharingError() below clears the member; the list and this text are put
    // back afterwards.
    const QString first = m_firstImportFailure;
    constexpr qsizetype named = 5;
    QStringList quoted;
    // With seven failures, five names are quoted and "and 2 more" follows. Only the first
    // failure's reason is told.
    for (qsizetype i = 0; i < std::min(named, failed.size()); ++i)
        quoted << QStringLiteral("\u201C%1\u201D").arg(failed[i]);
    QString list = quoted.join(QStringLiteral(", "));
    if (failed.size() > named)
        list += QStringLiteral(" and %1 more").arg(failed.size() - named);
    // The same record, so that the alert on screen is updated rather than shown again.
    SiteSharingError merged = *m_sharingError;
    merged.message = QStringLiteral("%1 sites documents couldn\u2019t be imported: %2.\n\nThe first: %3")
                         .arg(failed.size())
                         .arg(list, first);
    setSharingError(merged);
    m_failedImports = failed;
    m_firstImportFailure = first;
}

// Lets the rest of a batch run while its own summary is on screen, as long as no conflict question
// or store alert is open.
bool SiteHub::joinsShownSummary(const QueuedImport &entry) const
{
    // Failures of the batch may be up beside it: they join one alert of their own.
    return entry.batch != 0 && m_importSummary && entry.batch == m_summaryBatch && !m_pendingImport
        && !m_storeAlert && (!m_sharingError || !m_failedImports.isEmpty());
}

// A document that fails also returns true: the loop may go on, and its own check stops it if an
// alert is now up.
bool SiteHub::runImport(bool mayAsk)
{
    QueuedImport entry = m_importQueue.dequeue();
    if (!entry.sites && !readQueued(entry))
        return true;
    const QList<TransferSite> &incoming = *entry.sites;
    // Planned against the store as it is now. An entry put back keeps its sites but not its plan,
    // so sites saved in the meantime count as conflicts on the next try.
    SiteStore::ImportPlan plan = m_store.planImport(incoming);
    if (!plan.conflicts.isEmpty()) {
        if (!mayAsk) {
            // Its question waits until what is on screen has been answered.
            m_importQueue.prepend(std::move(entry));
            return false;
        }
        // Set before the signal goes out, so that a handler answering at once resolves with the
        // right batch.
        m_pendingImportBatch = entry.batch;
        setPendingImport(PendingImport(std::move(plan)));
        return true;
    }
    // There are no conflicts at this point, so the resolution has nothing to act on.
    applyImport(plan, SiteStore::ConflictResolution::Skip,
                incoming.isEmpty() ? std::nullopt : std::optional<QUuid>(incoming.first().id), entry.batch);
    return true;
}

void SiteHub::applyImport(const SiteStore::ImportPlan &plan, SiteStore::ConflictResolution resolution,
                          const std::optional<QUuid> &preferred, quint64 batch)
{
    const SiteStore::ImportResult result = m_store.applyImport(plan, resolution);
    // The summary still follows after a failed save, so both can be up, and imports outside the
    // batch wait until both are dismissed.
    if (!result.saved)
        reportStoreFailure(SiteStoreAlert::Action::Import);
    if (batch != 0 && m_importSummary && batch == m_summaryBatch) {
        // The same record, so that the summary on screen is updated rather than shown again. The
        // selection stays where the batch's first import put it.
        m_summaryResult = sum(m_summaryResult, result);
        SiteImportSummary merged(m_summaryResult);
        merged.id = m_importSummary->id;
        setImportSummary(merged);
        return;
    }
    // Opens a new summary, which later documents of the same batch add to.
    m_summaryBatch = batch;
    m_summaryResult = result;
    setImportSummary(SiteImportSummary(result));
    // If the preferred site is not in the store, the last one is selected, or none when the store
    // is empty.
    if (preferred && m_store.site(*preferred))
        setSelectedSiteID(*preferred);
    else
        setSelectedSiteID(m_store.sites().isEmpty() ? std::nullopt : std::optional<QUuid>(m_store.sites().last().id));
}

void SiteHub::resolveImport(SiteStore::ConflictResolution resolution)
{
    if (!m_pendingImport)
        return;
    const PendingImport pending = *m_pendingImport;
    applyImport(pending.plan, resolution, pending.siteToSelect(), m_pendingImportBatch);
    // Cleared only after the result is in place: until then a run started by a signal handler
    // still finds a question open and does not take the next document.
    setPendingImport(std::nullopt);
    runQueuedImports();
}

void SiteHub::cancelImport()
{
    if (!m_pendingImport)
        return;
    // Drops this document alone, with no summary; those queued behind it go on.
    setPendingImport(std::nullopt);
    runQueuedImports();
}

void SiteHub::sendSitesToPeer(const QList<TransferSite> &sites)
{
    if (sites.isEmpty())
        return;
    const QUuid id = QUuid::createUuid();
    QString path;
    try {
        path = SitesFile::writeTemporaryExport(sites);
    } catch (const std::exception &error) {
        Log::shared().error(category, QStringLiteral("Preparing a Nearcast send failed: ") + describe(error));
        setSharingError(SiteSharingError(error));
        return;
    }
    // The document is already on disk here, so a failed write leaves no pending send behind.
    m_pendingPeerSend = PeerSendRequest{id, QUrl::fromLocalFile(path), int(sites.size())};
    emit pendingPeerSendChanged();
}

void SiteHub::finishPeerSend()
{
    if (!m_pendingPeerSend)
        return;
    // Forgets the request but deletes no file: PeerSendSheet removes the folder, after a send that
    // is still running.
    m_pendingPeerSend.reset();
    emit pendingPeerSendChanged();
}

void SiteHub::dismissImportSummary()
{
    if (!m_importSummary)
        return;
    // The order counts, here and in the other dismissals that resume imports: with the summary
    // still set, the run would stop at once.
    setImportSummary(std::nullopt);
    runQueuedImports();
}

void SiteHub::dismissSharingError()
{
    if (!m_sharingError)
        return;
    setSharingError(std::nullopt);
    runQueuedImports();
}

void SiteHub::dismissSecretAlert()
{
    if (!m_secretAlert)
        return;
    // No import waits for this alert, so the queue is not run.
    m_secretAlert.reset();
    emit secretAlertChanged();
}

void SiteHub::showNotice(const AppNotice &notice)
{
    // A notice already showing is replaced, not queued.
    m_notice = notice;
    emit noticeChanged();
}

void SiteHub::dismissNotice()
{
    if (!m_notice)
        return;
    m_notice.reset();
    emit noticeChanged();
}

void SiteHub::dismissStoreAlert()
{
    if (!m_storeAlert)
        return;
    // Dismissing does not try the save again; it only lets waiting imports go on.
    setStoreAlert(std::nullopt);
    runQueuedImports();
}
