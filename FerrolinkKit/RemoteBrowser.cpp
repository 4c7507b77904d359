/*
 * Holds what a remote file browser shows and drives it through one TransferSession. connect()
 * makes the session, asks for its starting directory and hands over to navigate(), which fetches a
 * listing and publishes path and entries; changes on the server run through perform(), which lists
 * the folder again afterwards. Coroutines that use members after a co_await hold a QPointer and
 * leave at once if the browser was destroyed meanwhile. Stop sources end connects and listings,
 * and since a newer action may have overtaken a suspended one, results are checked before they are
 * published.
 */
#include "FerrolinkKit/RemoteBrowser.h"

#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoLog/Log.h"

#include <QCoroFuture>
#include <QCoroSignal>
#include <QPointer>
#include <QSettings>

#include <utility>

namespace {

const QString category = QStringLiteral("transmit");

// QSettings cannot be copied; returning the temporary directly builds it in the caller's variable.
QSettings preferences()
{
    return QSettings(QStringLiteral("halvane"), QStringLiteral("Ferrolink"));
}

// The last path component of a local file location; a trailing slash does not count.
QString lastComponent(const QUrl &url)
{
    return url.adjusted(QUrl::StripTrailingSlash).fileName();
}

// An upload of the browser's: it never replaces what is there (nothing asks the user first).
QCoro::Task<void> uploadBeside(std::shared_ptr<TransferSession> session, QUrl localURL, QString target,
                               TransferSession::ProgressHandler progress)
{
    // The by-value parameters live in this coroutine's frame, so the session stays alive until the
    // upload ends.
    co_await session->upload(std::move(localURL), std::move(target), ExistingTarget::Keep, std::move(progress),
                             std::stop_token());
}

} // namespace

RemoteBrowser::RemoteBrowser(TransferSite site, TransferSessionMaker makeSession, QObject *parent)
    : QObject(parent), m_site(std::move(site)), m_makeSession(std::move(makeSession))
{
    loadPreferences();
}

// Does not wait for suspended coroutines: when they resume, they find their QPointer null and
// return without touching members.
RemoteBrowser::~RemoteBrowser()
{
    // Nobody can see their outcome any more.
    m_connectStop.request_stop();
    m_listingStop.request_stop();
}

void RemoteBrowser::setSite(TransferSite site)
{
    // The old site with the new name equals the new site exactly when nothing but the name
    // changed, so a mere renaming keeps a failure on display.
    TransferSite renamed = m_site;
    renamed.name = site.name;
    const bool connectingChanged = renamed != site;
    m_site = std::move(site);
    if (!connectingChanged || m_state.kind() != State::Kind::Failed)
        return;
    const QString message = m_state.message();
    m_connectFailure.reset();
    // The last error may come from a later operation by now; it is cleared only while it still
    // shows the connect's own message.
    if (m_lastError == message)
        setLastError(std::nullopt);
    setState(State::disconnected());
}

// ---- published fields ---------------------------------------------------------------------

void RemoteBrowser::setState(State state)
{
    if (m_state == state)
        return;
    m_state = std::move(state);
    emit stateChanged();
}

void RemoteBrowser::setCurrentPath(QString path)
{
    if (m_currentPath == path)
        return;
    m_currentPath = std::move(path);
    emit currentPathChanged();
}

void RemoteBrowser::setEntries(QList<RemoteFile> entries)
{
    if (m_entries == entries)
        return;
    replaceEntries(std::move(entries));
    emit entriesChanged();
    emit visibleEntriesChanged();
}

// Emits nothing, so that navigate() can change the path as well before any signal goes out;
// callers emit the signals. The cached visible list was built from the old entries and has to go
// with them.
void RemoteBrowser::replaceEntries(QList<RemoteFile> entries)
{
    m_entries = std::move(entries);
    m_ordering = RemoteFileOrdering(m_entries);
    m_visible.reset();
}

void RemoteBrowser::setIsLoading(bool loading)
{
    if (m_isLoading == loading)
        return;
    m_isLoading = loading;
    emit isLoadingChanged();
}

void RemoteBrowser::setLastError(std::optional<QString> error)
{
    if (m_lastError == error)
        return;
    m_lastError = std::move(error);
    emit lastErrorChanged();
}

void RemoteBrowser::setSession(std::shared_ptr<TransferSession> session)
{
    // Observers are told of every write, even of the same session.
    m_session = std::move(session);
    emit sessionChanged();
}

void RemoteBrowser::setHistory(QStringList history)
{
    if (m_history == history)
        return;
    m_history = std::move(history);
    emit historyChanged();
}

// The cache is dropped before the signal, so a slot that asks for visibleEntries() gets the new
// order.
void RemoteBrowser::viewOptionsChanged()
{
    m_visible.reset();
    emit visibleEntriesChanged();
}

void RemoteBrowser::setShowHidden(bool showHidden)
{
    if (m_showHidden != showHidden) {
        m_showHidden = showHidden;
        emit showHiddenChanged();
        viewOptionsChanged();
    }
    // Runs even when the value did not change: savePreferences() writes all four options, so
    // picking a default stores it as well.
    savePreferences();
}

void RemoteBrowser::setSortField(SortField field)
{
    if (m_sortField != field) {
        m_sortField = field;
        emit sortFieldChanged();
        viewOptionsChanged();
    }
    savePreferences();
}

void RemoteBrowser::setSortAscending(bool ascending)
{
    if (m_sortAscending != ascending) {
        m_sortAscending = ascending;
        emit sortAscendingChanged();
        viewOptionsChanged();
    }
    savePreferences();
}

void RemoteBrowser::setFoldersFirst(bool foldersFirst)
{
    if (m_foldersFirst != foldersFirst) {
        m_foldersFirst = foldersFirst;
        emit foldersFirstChanged();
        viewOptionsChanged();
    }
    savePreferences();
}

// ---- ordering and preferences -------------------------------------------------------------

QList<RemoteFile> RemoteBrowser::visibleEntries() const
{
    // Built on first use and kept until the entries or a view option change, so repeated calls do
    // not sort again.
    if (!m_visible) {
        RemoteFileOrdering::Options options;
        options.field = m_sortField;
        options.ascending = m_sortAscending;
        options.foldersFirst = m_foldersFirst;
        options.showHidden = m_showHidden;
        m_visible = m_ordering.ordered(options);
    }
    return *m_visible;
}

// Takes its options from the arguments and leaves the browser's own out of it; hidden entries are
// included.
QList<RemoteFile> RemoteBrowser::sorted(const QList<RemoteFile> &entries, SortField field,
                                        bool ascending, bool foldersFirst)
{
    RemoteFileOrdering ordering(entries);
    RemoteFileOrdering::Options options;
    options.field = field;
    options.ascending = ascending;
    options.foldersFirst = foldersFirst;
    options.showHidden = true;
    return ordering.ordered(options);
}

// Choosing the current field again flips the direction; a different field starts ascending.
void RemoteBrowser::applySort(SortField field)
{
    if (field == m_sortField) {
        setSortAscending(!m_sortAscending);
        savePreferences();
        return;
    }
    setSortField(field);
    setSortAscending(true);
}

void RemoteBrowser::refreshPreferences()
{
    loadPreferences();
}

void RemoteBrowser::loadPreferences()
{
    // The setters below call savePreferences(). Without this flag the first of them would write
    // the current values of the other options over the stored ones before those are read.
    m_isLoadingPreferences = true;
    const QSettings settings = preferences();
    if (settings.contains(sortFieldKey())) {
        // A stored text that names no known field leaves the current one in place.
        if (const auto field = SortFields::fromRawValue(settings.value(sortFieldKey()).toString()))
            setSortField(*field);
    }
    if (settings.contains(sortAscendingKey()))
        setSortAscending(settings.value(sortAscendingKey()).toBool());
    if (settings.contains(foldersFirstKey()))
        setFoldersFirst(settings.value(foldersFirstKey()).toBool());
    // Without a stored value this one falls back to false, whereas the three above keep what the
    // browser has now.
    setShowHidden(settings.value(showHiddenKey(), false).toBool());
    m_isLoadingPreferences = false;
}

void RemoteBrowser::savePreferences()
{
    if (m_isLoadingPreferences)
        return;
    QSettings settings = preferences();
    settings.setValue(sortFieldKey(), SortFields::rawValue(m_sortField));
    settings.setValue(sortAscendingKey(), m_sortAscending);
    settings.setValue(foldersFirstKey(), m_foldersFirst);
    settings.setValue(showHiddenKey(), m_showHidden);
}

// ---- connection and navigation ------------------------------------------------------------

QString RemoteBrowser::errorText(std::exception_ptr error)
{
    QString detail;
    try {
        // error must not be null, as rethrowing a null pointer is undefined; the callers here pass
        // only a failure they have tested.
        std::rethrow_exception(error);
    } catch (const TransferError &transferError) {
        return transferError.description();
    } catch (const std::exception &other) {
        detail = QString::fromUtf8(other.what());
    } catch (...) {
    }
    // An exception saying "disk full" gives "The operation couldn't be completed. (disk full)";
    // one that is no std::exception, or has an empty text, gives the sentence alone.
    const QString generic = QStringLiteral("The operation couldn't be completed.");
    return detail.isEmpty() ? generic : QStringLiteral("%1 (%2)").arg(generic, detail);
}

QCoro::Task<void> RemoteBrowser::connect(std::optional<QString> secret)
{
    // A second call during a connect does nothing and leaves the first one running.
    if (m_state.kind() == State::Kind::Connecting)
        co_return;
    const QPointer<RemoteBrowser> alive(this);
    // The copy shares its stop state with the member as it is now. cancelConnect() and shutdown()
    // put a fresh source in the member and stop the old state, which this copy goes on seeing.
    const std::stop_source stop = m_connectStop;
    ++m_connectsUnderWay;
    // Every way out of the connect while the browser is still there.
    const auto ended = [this] {
        --m_connectsUnderWay;
        emit connectEnded();
    };
    m_connectFailure.reset();
    setState(State::connecting());
    setLastError(std::nullopt);

    if (!secret) {
        const auto purpose = m_site.authMethod == TransferSite::AuthMethod::PrivateKey
            ? CredentialStore::Purpose::KeyPassphrase
            : CredentialStore::Purpose::Password;
        // Read off the main thread: a busy keyring neither holds up the window nor is given up
        // on before it answers. Made outside the co_await (g++ 12 would destroy it twice).
        QFuture<std::optional<QString>> stored = CredentialStore::secretInBackground(m_site.id, purpose);
        secret = co_await stored;
        if (!alive)
            co_return;
    }

    // The exception is kept and dealt with after the try block, because destruction and
    // cancellation have to be checked first.
    std::exception_ptr failure;
    QString startingDirectory;
    std::shared_ptr<TransferSession> stored;
    try {
        std::shared_ptr<TransferSession> session = m_makeSession ? m_makeSession(m_site) : nullptr;
        if (!session)
            throw TransferError::sessionFailed(QStringLiteral("no session for this site"));
        co_await session->connect(secret, stop.get_token());
        if (!alive)
            co_return;
        // Replaces any session of an earlier connect without disconnecting it.
        setSession(session);
        // Set only after the session has connected and been published, so the cancel path below
        // closes just a connection that this call opened.
        stored = session;
        startingDirectory = co_await session->startingDirectory(stop.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    // Checked before failure, since a stopped request may well end in an exception and a cancel
    // would then be reported as an error.
    if (stop.stop_requested()) {
        // Cancelled, or stopped by shutdown(): no failure to report, nothing to list, and the
        // connection it opened is closed again.
        if (stored && m_session == stored) {
            // Taken out before the wait, so no new operation starts on a session that is closing.
            // The state is still Connecting during the wait, which holds off another connect().
            setSession(nullptr);
            co_await stored->disconnect();
            if (!alive)
                co_return;
        }
        setState(State::disconnected());
        ended();
        co_return;
    }

    if (failure) {
        const QString text = errorText(failure);
        Log::shared().error(category, QStringLiteral("Connect to %1 failed: %2").arg(m_site.host, text));
        try {
            // Thrown again only to recover the type: m_connectFailure holds TransferErrors alone
            // and stays empty for other exceptions, whose text is still shown.
            std::rethrow_exception(failure);
        } catch (const TransferError &error) {
            m_connectFailure = error;
        } catch (...) {
        }
        setState(State::failed(text));
        setLastError(text);
        setSession(nullptr);
        ended();
        co_return;
    }

    Log::shared().info(category, QStringLiteral("Connected to %1; starting directory resolved to %2")
                                     .arg(m_site.host, startingDirectory));
    setState(State::connected());
    // The connect counts as over before the first listing starts, so shutdown() need not wait for
    // that listing; its disconnect() stops it instead.
    ended();
    // Not recorded, so goBack() cannot lead to the folder shown before the connection.
    co_await navigate(startingDirectory, false);
}

void RemoteBrowser::cancelConnect()
{
    // Connects started from now on are not this cancel's to stop.
    if (m_connectsUnderWay > 0)
        std::exchange(m_connectStop, std::stop_source()).request_stop();
}

QCoro::Task<void> RemoteBrowser::shutdown()
{
    const QPointer<RemoteBrowser> alive(this);
    // Connects started from now on are not this shut-down's to stop.
    std::exchange(m_connectStop, std::stop_source()).request_stop();
    // More than one connect can be under way: disconnect() resets the state while an earlier
    // connect is still suspended, which lets a new one begin. Each emits connectEnded once, so the
    // count is tested again after every wake-up.
    while (m_connectsUnderWay > 0) {
        co_await qCoro(this, &RemoteBrowser::connectEnded);
        if (!alive)
            co_return;
    }
    co_await disconnect();
}

QCoro::Task<void> RemoteBrowser::disconnect()
{
    // The listing under way belongs to the connection being closed; stopped, it does not hold
    // up the session's disconnect.
    m_listingStop.request_stop();
    const QPointer<RemoteBrowser> alive(this);
    // The local pointer keeps the session alive through the wait even if m_session is replaced
    // meanwhile.
    if (const std::shared_ptr<TransferSession> session = m_session) {
        try {
            co_await session->disconnect();
        } catch (...) {
            // Cannot fail by contract; a session that does anyway is closed as far as we care.
        }
        if (!alive)
            co_return;
    }
    // Tells a navigate() still suspended that the connection it listed from is gone; it compares
    // this count with the one it noted at its start.
    ++m_disconnects;
    setSession(nullptr);
    if (std::exchange(m_listedAt, std::nullopt))
        emit listedAtChanged();
    setEntries({});
    setHistory({});
    setCurrentPath(RemotePath::root());
    m_connectFailure.reset();
    // Comes last, so whoever reacts to the disconnected state finds path, entries and history
    // already reset.
    setState(State::disconnected());
}

QCoro::Task<void> RemoteBrowser::navigate(QString path, bool recordHistory)
{
    if (!m_session) {
        setLastError(TransferError::notConnected().description());
        co_return;
    }
    const QPointer<RemoteBrowser> alive(this);
    const QString target = RemotePath::normalise(path);
    // Needed besides the stop source: a listing begun while disconnect() waits for the session has
    // a fresh source that nobody stopped, and only the changed count gives it away.
    const quint64 disconnects = m_disconnects;
    const std::shared_ptr<TransferSession> session = m_session;
    // The user has left the folder still loading: that listing ends at its next reply.
    m_listingStop.request_stop();
    m_listingStop = std::stop_source();
    // A copy with the same stop state; a later navigate() replaces the member but still stops this
    // listing through the shared state.
    const std::stop_source listing = m_listingStop;
    setIsLoading(true);
    // Taken before the request, so the published time is never later than the listing: a change on
    // the server after it may be missing from the entries.
    const QDateTime asked = QDateTime::currentDateTimeUtc();

    QList<RemoteFile> listed;
    std::exception_ptr failure;
    try {
        listed = co_await session->list(target, listing.get_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    // Two cases meet here. A newer navigate() has put its own source in the member, so the two
    // compare unequal and the flag is left alone; disconnect() stops without replacing, so they
    // are equal and the flag is cleared here.
    if (listing.stop_requested()) {
        // Left for another folder or a disconnect, whether or not it got to the end: neither
        // its entries nor its failure are shown. The loading flag is the newer listing's.
        if (listing == m_listingStop)
            setIsLoading(false);
        co_return;
    }

    if (disconnects != m_disconnects) {
        // The browser was disconnected meanwhile: this listing belongs to a closed connection
        // and must not reappear under the reset browser.
        setIsLoading(false);
        co_return;
    }

    // Path, entries and history stay as they were, so the user keeps the folder that was last
    // listed.
    if (failure) {
        const QString text = errorText(failure);
        Log::shared().error(category, QStringLiteral("List %1 failed: %2").arg(RemoteName::readable(target), text));
        setLastError(text);
        setIsLoading(false);
        co_return;
    }

    const bool pathDiffers = target != m_currentPath;
    // The folder being left is recorded, and only once the new one has been listed; refreshing the
    // same folder adds nothing.
    if (recordHistory && pathDiffers) {
        m_history.append(m_currentPath);
        emit historyChanged();
    }
    // Path and listing change together: an observer of either never sees the listing of one
    // folder under the path of another.
    const bool listingDiffers = m_entries != listed;
    m_currentPath = target;
    m_listedAt = asked;
    // An unchanged listing keeps the ordering and cached view, so a refresh that finds nothing new
    // does not make views rebuild; listedAtChanged still goes out.
    if (listingDiffers)
        replaceEntries(std::move(listed));
    if (pathDiffers)
        emit currentPathChanged();
    if (listingDiffers) {
        emit entriesChanged();
        emit visibleEntriesChanged();
    }
    emit listedAtChanged();
    setLastError(std::nullopt);
    setIsLoading(false);
}

QCoro::Task<void> RemoteBrowser::open(RemoteFile entry)
{
    // A symlink is tried as a folder, whatever it leads to; other kinds are ignored here.
    if (entry.kind == RemoteFile::Kind::Directory || entry.kind == RemoteFile::Kind::Symlink)
        co_await navigate(entry.path, true);
}

QCoro::Task<void> RemoteBrowser::goUp()
{
    if (m_currentPath == RemotePath::root())
        co_return;
    co_await navigate(RemotePath::parent(m_currentPath), true);
}

QCoro::Task<void> RemoteBrowser::goBack()
{
    // The removal is published even when there was nothing to remove.
    const std::optional<QString> previous =
        m_history.isEmpty() ? std::nullopt : std::optional<QString>(m_history.takeLast());
    emit historyChanged();
    // Not recorded: otherwise the folder just left would go on the history and the next goBack()
    // would return to it.
    if (previous)
        co_await navigate(*previous, false);
}

QCoro::Task<void> RemoteBrowser::refresh()
{
    if (m_state.kind() != State::Kind::Connected)
        co_return;
    co_await navigate(m_currentPath, false);
}

// ---- file operations ----------------------------------------------------------------------

QCoro::Task<void> RemoteBrowser::perform(Operation operation)
{
    // Shared course of the operations that change the server: run one request, then either show
    // its error or list the folder again.
    if (!m_session) {
        setLastError(TransferError::notConnected().description());
        co_return;
    }
    const QPointer<RemoteBrowser> alive(this);
    // Held locally, so a disconnect() during the wait cannot destroy the session under the running
    // request.
    const std::shared_ptr<TransferSession> session = m_session;
    setIsLoading(true);

    std::exception_ptr failure;
    try {
        QCoro::Task<void> request = operation(session);
        co_await request;
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    if (failure) {
        setLastError(errorText(failure));
        setIsLoading(false);
        co_return;
    }
    setLastError(std::nullopt);
    setIsLoading(false);
    // Lists the folder shown at this moment, which may differ from the one where the operation
    // began. After a disconnect it does nothing, as refresh() requires the connected state.
    co_await refresh();
}

// The operations are plain functions that start the session's request and hand back its
// task: the session copies the arguments into its own frame, so nothing here has to outlive
// the call.
QCoro::Task<void> RemoteBrowser::makeDirectory(QString name)
{
    Operation operation = [path = RemotePath::join(m_currentPath, name)](
                              const std::shared_ptr<TransferSession> &session) {
        return session->makeDirectory(path);
    };
    co_await perform(std::move(operation));
}

QCoro::Task<void> RemoteBrowser::deleteEntry(RemoteFile entry)
{
    // Only a real folder is removed as a directory; a symlink is passed as a non-directory even
    // when it leads to a folder.
    Operation operation = [path = entry.path, isDirectory = entry.kind == RemoteFile::Kind::Directory](
                              const std::shared_ptr<TransferSession> &session) {
        return session->remove(path, isDirectory);
    };
    co_await perform(std::move(operation));
}

QCoro::Task<void> RemoteBrowser::rename(RemoteFile entry, QString newName)
{
    Operation operation = [from = entry.path, to = renameTarget(entry, newName)](
                              const std::shared_ptr<TransferSession> &session) {
        return session->rename(from, to);
    };
    co_await perform(std::move(operation));
}

QString RemoteBrowser::renameTarget(const RemoteFile &entry, const QString &newName)
{
    // The folder comes from the entry's own path, not from the current one, so the entry stays
    // where it is even if the browser has moved on.
    return RemotePath::join(RemotePath::parent(entry.path), newName);
}

QCoro::Task<void> RemoteBrowser::upload(QUrl localURL, TransferSession::ProgressHandler progress)
{
    // The target is fixed from the folder shown at the call, under the local name.
    Operation operation = [localURL, target = RemotePath::join(m_currentPath, lastComponent(localURL)),
                           progress](const std::shared_ptr<TransferSession> &session) {
        return uploadBeside(session, localURL, target, progress);
    };
    co_await perform(std::move(operation));
}

// Kept apart from perform() because nothing changes on the server and no new listing is needed.
// Without a session it returns silently and sets no error.
QCoro::Task<void> RemoteBrowser::download(RemoteFile entry, QUrl to,
                                          TransferSession::ProgressHandler progress)
{
    if (!m_session)
        co_return;
    const QPointer<RemoteBrowser> alive(this);
    const std::shared_ptr<TransferSession> session = m_session;
    setIsLoading(true);

    std::exception_ptr failure;
    try {
        // A default stop_token belongs to no source, so stopping connects or listings does not
        // reach this transfer.
        co_await session->download(entry.path, to, std::move(progress), std::stop_token());
    } catch (...) {
        failure = std::current_exception();
    }
    if (!alive)
        co_return;

    setLastError(failure ? std::optional<QString>(errorText(failure)) : std::nullopt);
    setIsLoading(false);
}
