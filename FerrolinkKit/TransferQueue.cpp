#include "FerrolinkKit/TransferQueue.h"

#include "FerrolinkKit/CredentialStore.h"
#include "FerrolinkKit/DownloadLocation.h"
#include "FerrolinkKit/RemoteName.h"
#include "FerrolinkKit/RemotePath.h"
#include "FerrolinkKit/TransferError.h"
#include "OrvoLog/Log.h"
#include "Platform/Async/MainThread.h"

#include <QCoroFuture>
#include <QDir>
#include <QFileInfo>
#include <QPointer>
#include <QTimer>

#include <algorithm>
#include <mutex>
#include <utility>

namespace {

const QString category = QStringLiteral("transmit");

QDateTime now()
{
    return QDateTime::currentDateTimeUtc();
}

// The text a failure is shown with: a TransferError's own description, else a generic one.
QString errorText(const std::exception_ptr &error)
{
    QString detail;
    try {
        std::rethrow_exception(error);
    } catch (const TransferError &transferError) {
        return transferError.description();
    } catch (const std::exception &other) {
        detail = QString::fromUtf8(other.what());
    } catch (...) {
    }
    const QString generic = QStringLiteral("The operation couldn't be completed.");
    return detail.isEmpty() ? generic : QStringLiteral("%1 (%2)").arg(generic, detail);
}

bool isCancellation(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransferError &transferError) {
        return transferError.kind() == TransferError::Kind::Cancelled;
    } catch (...) {
        return false;
    }
}

// A failure that says the connection is gone, not that the server refused the request or a
// local file was at fault.
bool isConnectionFailure(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransferError &transferError) {
        switch (transferError.kind()) {
        case TransferError::Kind::NotConnected:
        case TransferError::Kind::ConnectionFailed:
        case TransferError::Kind::SessionFailed:
        case TransferError::Kind::Underlying:
            return true;
        case TransferError::Kind::Remote:
            return transferError.code() == QLatin1String("SSH_FX_NO_CONNECTION")
                || transferError.code() == QLatin1String("SSH_FX_CONNECTION_LOST");
        default:
            return false;
        }
    } catch (...) {
        return false;
    }
}

// The server's identity was refused: every connection to it would be refused the same way.
bool isIdentityRefusal(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const TransferError &transferError) {
        return transferError.kind() == TransferError::Kind::HostKeyChanged
            || transferError.kind() == TransferError::Kind::HostKeyUnverifiable
            || transferError.kind() == TransferError::Kind::HostKeyRevoked;
    } catch (...) {
        return false;
    }
}

// Where an item's file went once done: a download's local file, an upload's remote path.
struct Placed {
    QUrl localURL;
    QString remotePath;
};

QCoro::Task<Placed> perform(TransferQueue::Item item, std::shared_ptr<TransferSession> session,
                            TransferSession::ProgressHandler progress, std::stop_token stop)
{
    if (item.direction == TransferQueue::Item::Direction::Upload) {
        const QString remotePath = co_await session->upload(item.localURL, item.remotePath, item.existingTarget,
                                                            std::move(progress), std::move(stop));
        co_return Placed {item.localURL, remotePath};
    }
    const QUrl localURL = co_await session->download(item.remotePath, item.localURL, std::move(progress), std::move(stop));
    co_return Placed {localURL, item.remotePath};
}

} // namespace

// Carries the progress reports of one transfer from the session's thread to the item. A report
// only replaces the one waiting; a main-thread delivery is posted only when none is waiting,
// and it is held back until progressInterval() has passed since the last applied update.
// close() applies what still waits and ends delivery, so nothing stale arrives after the
// item's outcome.
class TransferQueue::ProgressRelay : public std::enable_shared_from_this<ProgressRelay> {
public:
    ProgressRelay(TransferQueue *queue, QUuid id) : m_queue(queue), m_id(id) {}

    // Any thread.
    void report(TransferProgress progress)
    {
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            m_hadReports = true;
            m_pending = std::move(progress);
            if (m_posted)
                return;
            m_posted = true;
        }
        Platform::postToMainThread([self = shared_from_this()] { self->deliver(); });
    }

    // A report has arrived.
    bool hadReports()
    {
        std::lock_guard lock(m_mutex);
        return m_hadReports;
    }

    // Main thread.
    void close()
    {
        std::optional<TransferProgress> last;
        {
            std::lock_guard lock(m_mutex);
            m_closed = true;
            last = std::exchange(m_pending, std::nullopt);
        }
        if (last && m_queue)
            m_queue->applyProgress(*last, m_id);
    }

private:
    using Clock = std::chrono::steady_clock;

    void deliver()
    {
        TransferQueue *queue = m_queue;
        if (!queue)
            return;
        if (m_lastApplied) {
            const auto since = Clock::now() - *m_lastApplied;
            const auto interval = queue->progressInterval();
            if (since < interval) {
                const auto wait = std::chrono::ceil<std::chrono::milliseconds>(interval - since);
                QTimer::singleShot(wait, Qt::PreciseTimer, queue,
                                   [self = shared_from_this()] { self->apply(); });
                return;
            }
        }
        apply();
    }

    void apply()
    {
        std::optional<TransferProgress> progress;
        {
            std::lock_guard lock(m_mutex);
            if (m_closed)
                return;
            progress = std::exchange(m_pending, std::nullopt);
            m_posted = false;
        }
        if (!progress || !m_queue)
            return;
        m_lastApplied = Clock::now();
        m_queue->applyProgress(*progress, m_id);
    }

    // Read on the main thread only.
    const QPointer<TransferQueue> m_queue;
    const QUuid m_id;
    std::optional<Clock::time_point> m_lastApplied;

    std::mutex m_mutex;
    std::optional<TransferProgress> m_pending;
    bool m_posted = false;
    bool m_closed = false;
    bool m_hadReports = false;
};

TransferQueue::TransferQueue(TransferSite site, TransferSessionMaker makeSession, QObject *parent)
    : QObject(parent), m_site(std::move(site)), m_makeSession(std::move(makeSession))
{
}

TransferQueue::~TransferQueue()
{
    // Nobody can see the outcome any more: stop the transfer instead of letting it run on.
    if (m_currentStop)
        m_currentStop->request_stop();
    for (const Item &item : std::as_const(m_items)) {
        if (item.isActive())
            releaseDestination(item);
    }
}

void TransferQueue::append(Item item)
{
    m_items.append(std::move(item));
    emit itemsChanged();
    if (m_shutDown) {
        // Nothing starts after a shut-down; what is added then ends at once.
        cancel(m_items.constLast());
        return;
    }
    startPumpIfNeeded();
}

void TransferQueue::enqueueDownload(const RemoteFile &file, const QUrl &to)
{
    Item item;
    item.id = QUuid::createUuid();
    item.direction = Item::Direction::Download;
    item.name = RemoteName::readable(file.name);
    item.remotePath = file.path;
    item.localURL = to;
    item.totalBytes = file.size;
    append(std::move(item));
}

void TransferQueue::enqueueUpload(const QUrl &localURL, const QString &remoteDirectory, ExistingTarget existing)
{
    const QFileInfo info(QDir::cleanPath(localURL.toLocalFile()));
    Item item;
    item.id = QUuid::createUuid();
    item.direction = Item::Direction::Upload;
    item.name = info.fileName();
    item.remotePath = RemotePath::join(remoteDirectory, item.name);
    item.localURL = localURL;
    item.totalBytes = info.isFile() ? info.size() : 0;
    item.existingTarget = existing;
    append(std::move(item));
}

void TransferQueue::cancel(const Item &item)
{
    const qsizetype index = indexOf(item.id);
    if (index < 0)
        return;
    Item &found = m_items[index];
    switch (found.state.kind()) {
    case Item::State::Kind::Running:
        // Settled by the pump when the connection attempt or the transfer ends.
        if (m_currentStop && m_currentItemID == found.id)
            m_currentStop->request_stop();
        return;
    case Item::State::Kind::Queued:
        cancelQueued(found);
        return;
    default:
        return;
    }
}

void TransferQueue::cancelAll()
{
    // By index: a handler of the change may add items.
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items[i].state.kind() == Item::State::Kind::Queued)
            cancelQueued(m_items[i]);
    }
    if (m_currentStop)
        m_currentStop->request_stop();
}

void TransferQueue::cancelQueued(Item &item)
{
    item.state = Item::State::cancelled(m_shutDownReason);
    releaseDestination(item);
    // Copied: the item may move once observers have heard of the change.
    const QString name = item.name;
    emit itemsChanged();
    if (!m_shutDownReason.isEmpty())
        Log::shared().info(category, QStringLiteral("Transfer cancelled: %1 \u2014 %2").arg(name, m_shutDownReason));
}

void TransferQueue::restoreEnded(const QList<Item> &items)
{
    QList<Item> taken;
    for (const Item &item : items) {
        if (item.isActive() || indexOf(item.id) >= 0)
            continue;
        taken.append(item);
    }
    if (taken.isEmpty())
        return;
    m_items = taken + m_items;
    emit itemsChanged();
}

void TransferQueue::clearFinished()
{
    m_items.removeIf([](const Item &item) { return item.state.isTerminal(); });
    emit itemsChanged();
}

QCoro::Task<void> TransferQueue::shutdown(QString reason)
{
    const QPointer<TransferQueue> alive(this);
    if (!m_shutDown)
        m_shutDownReason = std::move(reason);
    m_shutDown = true;
    cancelAll();
    if (const std::shared_ptr<TransferSession> session = m_session) {
        try {
            co_await session->disconnect();
        } catch (...) {
            // Cannot fail by contract; a session that does anyway is closed as far as we care.
        }
        if (!alive)
            co_return;
        if (m_session == session)
            setSession(nullptr);
    }
}

int TransferQueue::activeCount() const
{
    return int(std::count_if(m_items.cbegin(), m_items.cend(),
                             [](const Item &item) { return item.isActive(); }));
}

bool TransferQueue::hasFinished() const
{
    return std::any_of(m_items.cbegin(), m_items.cend(),
                       [](const Item &item) { return item.state.isTerminal(); });
}

double TransferQueue::overallFraction() const
{
    qint64 total = 0;
    qint64 done = 0;
    for (const Item &item : m_items) {
        if (!item.isActive())
            continue;
        total += item.totalBytes;
        done += item.bytesTransferred;
    }
    if (total < 1)
        return 0.0;
    return std::min(double(done) / double(total), 1.0);
}

void TransferQueue::startPumpIfNeeded()
{
    if (m_pumping || m_shutDown)
        return;
    setPumping(true);
    // The loop starts on a later turn of the event loop, never inside the enqueue call.
    QMetaObject::invokeMethod(this, [this] { runPump(); }, Qt::QueuedConnection);
}

std::optional<qsizetype> TransferQueue::nextQueuedIndex() const
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items[i].state.kind() == Item::State::Kind::Queued)
            return i;
    }
    return std::nullopt;
}

qsizetype TransferQueue::indexOf(const QUuid &id) const
{
    for (qsizetype i = 0; i < m_items.size(); ++i) {
        if (m_items[i].id == id)
            return i;
    }
    return -1;
}

QCoro::Task<void> TransferQueue::runPump()
{
    const QPointer<TransferQueue> alive(this);
    while (!m_shutDown) {
        const auto index = nextQueuedIndex();
        if (!index)
            break;
        const Item item = m_items[*index];
        // Cancellable from here on, also by whoever reacts to the change below.
        const auto stop = std::make_shared<std::stop_source>();
        m_currentStop = stop;
        setCurrentItemID(item.id);
        if (const qsizetype i = indexOf(item.id); i >= 0) {
            m_items[i].state = Item::State::running();
            emit itemsChanged();
        }

        std::exception_ptr failure;
        Placed placed;
        // A session kept from an earlier item may have lost its connection while idle (it only
        // knows once it tries): then the item gets one more attempt on a fresh connection.
        for (bool retried = false;;) {
            failure = nullptr;
            bool opened = false;
            std::shared_ptr<TransferSession> session;
            m_connecting = true;
            try {
                session = co_await connectedSession(&opened, stop->get_token());
            } catch (...) {
                failure = std::current_exception();
            }
            if (!alive)
                co_return;
            m_connecting = false;
            if (stop->stop_requested() || m_shutDown) {
                // Cancelled while the connection was being obtained: nothing starts.
                failure = std::make_exception_ptr(TransferError::cancelled());
                break;
            }
            if (failure)
                break;

            if (const qsizetype i = indexOf(item.id); i >= 0) {
                m_items[i].startedAt = now();
                emit itemsChanged();
            }
            const auto relay = std::make_shared<ProgressRelay>(this, item.id);
            auto progress = [relay](TransferProgress report) { relay->report(std::move(report)); };
            m_hasCurrentTransfer = true;
            try {
                placed = co_await perform(item, session, std::move(progress), stop->get_token());
            } catch (...) {
                failure = std::current_exception();
            }
            if (!alive)
                co_return;
            m_hasCurrentTransfer = false;
            relay->close();

            if (!failure || !isConnectionFailure(failure))
                break;
            // The session still counts itself connected; let the next attempt open a new one.
            // Released without a disconnect, like any session that is replaced.
            if (m_session == session)
                setSession(nullptr);
            if (opened || retried || relay->hadReports() || stop->stop_requested() || m_shutDown)
                break;
            retried = true;
        }

        if (const qsizetype i = indexOf(item.id); !failure && i >= 0) {
            // Something took the destination meanwhile: the file is under the next free name.
            Item &done = m_items[i];
            if (!placed.localURL.isEmpty() && placed.localURL != done.localURL) {
                releaseDestination(done);
                done.localURL = placed.localURL;
            }
            if (!placed.remotePath.isEmpty() && placed.remotePath != done.remotePath) {
                done.remotePath = placed.remotePath;
                done.name = RemotePath::lastComponent(placed.remotePath);
            }
        }
        record(item.id, item.name, failure);
        m_currentStop.reset();
        setCurrentItemID(std::nullopt);
        // No item goes to a server whose identity was refused: those waiting fail with the same
        // error rather than each opening a connection to it. Items added later try again.
        if (failure && isIdentityRefusal(failure) && !m_shutDown) {
            while (const auto waiting = nextQueuedIndex()) {
                const Item next = m_items[*waiting];
                record(next.id, next.name, failure);
            }
        }
    }
    setPumping(false);
}

void TransferQueue::record(const QUuid &id, const QString &name, std::exception_ptr failure)
{
    const qsizetype index = indexOf(id);
    if (!failure) {
        QString timing = QStringLiteral("?");
        if (index >= 0) {
            Item &item = m_items[index];
            item.state = Item::State::finished();
            item.bytesTransferred = item.totalBytes;
            item.finishedAt = now();
            releaseDestination(item);
            emit itemsChanged();
            // Emitting may have changed the list: look the item up again.
            if (const qsizetype again = indexOf(id); again >= 0) {
                const Item &finished = m_items[again];
                if (const auto elapsed = finished.elapsedText())
                    timing = *elapsed + QStringLiteral(", ") + finished.rateText().value_or(QStringLiteral("?"));
            }
        }
        Log::shared().info(category, QStringLiteral("Transfer finished: %1 (%2)").arg(name, timing));
        return;
    }

    const bool cancelled = isCancellation(failure);
    // A transfer the shut-down stopped is cancelled for its reason; the user's cancel has none.
    const QString reason = cancelled && m_shutDown ? m_shutDownReason : QString();
    const QString message = cancelled ? QString() : errorText(failure);
    if (index >= 0) {
        Item &item = m_items[index];
        item.state = cancelled ? Item::State::cancelled(reason) : Item::State::failed(message);
        item.finishedAt = now();
        releaseDestination(item);
        emit itemsChanged();
    }
    if (cancelled && !reason.isEmpty())
        Log::shared().info(category, QStringLiteral("Transfer cancelled: %1 \u2014 %2").arg(name, reason));
    else if (!cancelled)
        Log::shared().error(category, QStringLiteral("Transfer failed: %1 — %2").arg(name, message));
}

QCoro::Task<std::shared_ptr<TransferSession>> TransferQueue::connectedSession(bool *opened, std::stop_token stop)
{
    const QPointer<TransferQueue> alive(this);
    *opened = false;
    if (const std::shared_ptr<TransferSession> current = m_session) {
        const bool connected = co_await current->isConnected();
        if (!alive)
            co_return std::shared_ptr<TransferSession>();
        if (connected)
            co_return current;
    }

    const auto purpose = m_site.authMethod == TransferSite::AuthMethod::PrivateKey
        ? CredentialStore::Purpose::KeyPassphrase
        : CredentialStore::Purpose::Password;
    // Off the main thread, as the browser reads it. Made outside the co_await (g++ 12 would
    // destroy it twice).
    QFuture<std::optional<QString>> stored = CredentialStore::secretInBackground(m_site.id, purpose);
    const std::optional<QString> secret = co_await stored;
    if (!alive || m_shutDown)
        co_return std::shared_ptr<TransferSession>();
    const std::shared_ptr<TransferSession> fresh = m_makeSession(m_site);
    // A cancel or a shut-down stops the attempt rather than waiting for it.
    co_await fresh->connect(secret, stop);
    if (!alive || m_shutDown) {
        // Opened after the queue was shut down or dropped: close it rather than leave it open.
        co_await fresh->disconnect();
        co_return std::shared_ptr<TransferSession>();
    }
    setSession(fresh);
    *opened = true;
    Log::shared().info(category, QStringLiteral("Transfer connection open to %1").arg(m_site.host));
    co_return fresh;
}

void TransferQueue::applyProgress(const TransferProgress &progress, const QUuid &id)
{
    const qsizetype index = indexOf(id);
    if (index < 0)
        return;
    ++m_progressUpdates;
    Item &item = m_items[index];
    const qint64 total = progress.totalBytes > 0 ? progress.totalBytes : item.totalBytes;
    if (item.bytesTransferred == progress.bytesTransferred && item.totalBytes == total)
        return;
    item.bytesTransferred = progress.bytesTransferred;
    item.totalBytes = total;
    emit itemsChanged();
}

void TransferQueue::releaseDestination(const Item &item)
{
    if (item.direction == Item::Direction::Download)
        DownloadLocation::release(item.localURL);
}

void TransferQueue::setSession(std::shared_ptr<TransferSession> session)
{
    if (m_session == session)
        return;
    m_session = std::move(session);
    emit sessionChanged();
}

void TransferQueue::setCurrentItemID(std::optional<QUuid> id)
{
    if (m_currentItemID == id)
        return;
    m_currentItemID = id;
    emit currentItemIDChanged();
}

void TransferQueue::setPumping(bool pumping)
{
    if (m_pumping == pumping)
        return;
    m_pumping = pumping;
    emit isPumpingChanged();
}
