/*
 * Keeps two tables of sessions in step: live pairs keyed by site id, and pairs that are closing. A
 * pair leaves the live table through session() or discard(), which hand it to scheduleShutDown();
 * that lists it as closing at once and starts the shutDown() coroutine on a later turn. When the
 * coroutine ends, the pair's transfers go to the live queue of the site, or wait in m_ended until
 * session() makes the next pair. shutDownAll() runs an event loop over the same path, so it
 * depends on shutDownFinished being emitted after the closing entry is gone.
 */
#include "Ferrolink/SiteWindow/SessionRegistry.h"

#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoLog/Log.h"

#include <QCoroSignal>
#include <QEventLoop>
#include <QPointer>
#include <QTimer>

#include <algorithm>

SessionRegistry::SessionRegistry(TransferSessionMaker makeSession, QObject *parent)
    : QObject(parent), m_makeSession(std::move(makeSession))
{
}

SessionRegistry::~SessionRegistry() = default;

SessionRegistry::Session SessionRegistry::session(const TransferSite &site)
{
    const QString identity = site.connectionIdentity();
    if (auto it = m_sessions.constFind(site.id); it != m_sessions.constEnd()) {
        if (sameIdentity(it->identity, identity)) {
            // A saved change of the same account reaches the next connect of both, not just a
            // restart.
            follow(site);
            return *it;
        }
        Log::shared().info(QStringLiteral("app"),
                           QStringLiteral("Site %1 was retargeted; replacing its session.")
                               .arg(site.id.toString(QUuid::WithoutBraces).toUpper()));
        // The pair is copied into the closing list before the insert below overwrites its entry.
        // The shut-down itself runs later, so it finds the fresh pair live and gives it the ended
        // transfers.
        scheduleShutDown(site.id, *it, retargetedText(), true);
    }
    Session fresh;
    fresh.browser = std::make_shared<RemoteBrowser>(site, m_makeSession);
    fresh.queue = std::make_shared<TransferQueue>(site, m_makeSession);
    fresh.identity = identity;
    // take() empties the waiting list as it hands it over, so the same transfers cannot be
    // restored into a second pair.
    if (const QList<TransferQueue::Item> ended = m_ended.take(site.id); !ended.isEmpty())
        fresh.queue->restoreEnded(ended);
    m_sessions.insert(site.id, fresh);
    return fresh;
}

void SessionRegistry::follow(const TransferSite &site)
{
    const auto it = m_sessions.constFind(site.id);
    if (it == m_sessions.constEnd() || !sameIdentity(it->identity, site.connectionIdentity()))
        return;
    // An equal record is not set again, so asking for the same site repeatedly leaves the pair
    // untouched.
    if (it->browser->site() != site)
        it->browser->setSite(site);
    if (it->queue->site() != site)
        it->queue->setSite(site);
}

void SessionRegistry::discard(const QUuid &siteID, Reason reason)
{
    // A deleted site has no list left to show; nor has anything after quitting.
    const bool keepEnded = reason == Reason::Disconnected;
    // Done before the lookup, because ended transfers can be waiting for a site that has no live
    // pair.
    if (!keepEnded)
        m_ended.remove(siteID);
    auto it = m_sessions.find(siteID);
    if (it == m_sessions.end())
        return;
    // Copied out first, since erase() invalidates the iterator.
    Session removed = *it;
    m_sessions.erase(it);
    scheduleShutDown(siteID, std::move(removed), reasonText(reason), keepEnded);
}

QList<TransferQueue::Item> SessionRegistry::activeTransfers(const QUuid &siteID) const
{
    QList<TransferQueue::Item> active;
    if (const auto it = m_sessions.constFind(siteID); it != m_sessions.constEnd()) {
        for (const TransferQueue::Item &item : it->queue->items()) {
            if (item.isActive())
                active.append(item);
        }
    }
    return active;
}

bool SessionRegistry::wouldReplace(const TransferSite &site) const
{
    const auto it = m_sessions.constFind(site.id);
    // A site without a live pair gives false: there is nothing to replace.
    return it != m_sessions.constEnd() && !sameIdentity(it->identity, site.connectionIdentity());
}

QString SessionRegistry::reasonText(Reason reason)
{
    switch (reason) {
    case Reason::Disconnected:
        return QStringLiteral("the site was disconnected");
    case Reason::Deleted:
        return QStringLiteral("the site was deleted");
    case Reason::Quitting:
        return QStringLiteral("Ferrolink quit");
    }
    return {};
}

QString SessionRegistry::retargetedText()
{
    return QStringLiteral("the site's server or user name was changed");
}

bool SessionRegistry::sameIdentity(const QString &a, const QString &b)
{
    return TransferSite::sameConnectionIdentity(a, b);
}

bool SessionRegistry::isCurrent(const QUuid &siteID, const Session &session) const
{
    auto it = m_sessions.constFind(siteID);
    // Compares the objects, not the identity text, so a pair that was replaced is not current even
    // if its site later returns to the same server.
    return it != m_sessions.constEnd() && it->browser == session.browser && it->queue == session.queue;
}

bool SessionRegistry::shutDownAll(std::chrono::milliseconds limit)
{
    // A copy of the keys, because discard() erases from m_sessions during the loop.
    const QList<QUuid> live = m_sessions.keys();
    for (const QUuid &siteID : live)
        discard(siteID, Reason::Quitting);
    // Kept here: a queue whose shut-down has finished may still be recording its last item.
    QList<std::shared_ptr<TransferQueue>> queues;
    for (const Session &session : std::as_const(m_closing))
        queues << session.queue;
    // A queue's shut-down stops its transfer or connection attempt without waiting for it; a
    // browser's waits for its connects, so closing sessions cover those.
    const auto settled = [this, &queues] {
        return m_closing.isEmpty()
            && std::none_of(queues.cbegin(), queues.cend(), [](const std::shared_ptr<TransferQueue> &queue) {
                   return queue->hasCurrentTransfer() || queue->isConnecting();
               });
    };
    // With everything settled already, no signal would come to end the loop below and it would run
    // until the limit.
    if (settled())
        return true;

    QEventLoop loop;
    const auto check = [&loop, &settled] {
        if (settled())
            loop.quit();
    };
    // The loop is the context object of these connections, so they end with it and the lambda's
    // references to locals are not used after this function returns.
    connect(this, &SessionRegistry::shutDownFinished, &loop, check);
    for (const std::shared_ptr<TransferQueue> &queue : std::as_const(queues))
        connect(queue.get(), &TransferQueue::itemsChanged, &loop, check);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    // Asked again rather than assumed, since the loop also ends when the limit passes.
    return settled();
}

void SessionRegistry::scheduleShutDown(const QUuid &siteID, Session session, QString reason, bool keepEnded)
{
    // Listed before the queued call runs, so pendingShutdowns() and shutDownAll() count the pair
    // from this moment.
    m_closing.append(session);
    // Starts after the caller's work on this turn; the task keeps the pair alive until done.
    QMetaObject::invokeMethod(
        this,
        [this, siteID, session = std::move(session), reason = std::move(reason), keepEnded] {
            // The coroutine starts running here, and dropping the returned task does not cancel
            // it.
            shutDown(siteID, session, reason, keepEnded);
        },
        Qt::QueuedConnection);
}

// Parameters are taken by value because they must outlive the suspensions; the session's shared
// pointers keep browser and queue alive in the coroutine's frame.
QCoro::Task<void> SessionRegistry::shutDown(QUuid siteID, Session session, QString reason, bool keepEnded)
{
    // The registry can be destroyed while the coroutine is suspended, so members are touched only
    // after this pointer has been checked.
    const QPointer<SessionRegistry> alive(this);
    co_await session.queue->shutdown(reason);
    co_await session.browser->shutdown();
    // The transfer or connection attempt it stopped ends after it, with its outcome recorded.
    while (alive && !session.queue->hasSettled())
        co_await qCoro(session.queue.get(), &TransferQueue::itemsChanged);
    if (!alive)
        co_return;
    if (keepEnded) {
        // Read only once the queue has settled, so the list holds the final outcomes.
        const QList<TransferQueue::Item> ended = session.queue->items();
        if (const auto live = m_sessions.constFind(siteID); live != m_sessions.constEnd())
            live->queue->restoreEnded(ended);
        else
            m_ended[siteID].append(ended);
    }
    // Matched by queue, not by site, as one site can have several pairs closing at the same time.
    m_closing.removeIf([&session](const Session &closing) { return closing.queue == session.queue; });
    emit shutDownFinished(siteID);
}
