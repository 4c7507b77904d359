#include "Ferrolink/SiteWindow/SessionRegistry.h"

#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoLog/Log.h"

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
        scheduleShutDown(site.id, *it);
    }
    Session fresh;
    fresh.browser = std::make_shared<RemoteBrowser>(site, m_makeSession);
    fresh.queue = std::make_shared<TransferQueue>(site, m_makeSession);
    fresh.identity = identity;
    m_sessions.insert(site.id, fresh);
    return fresh;
}

void SessionRegistry::follow(const TransferSite &site)
{
    const auto it = m_sessions.constFind(site.id);
    if (it == m_sessions.constEnd() || !sameIdentity(it->identity, site.connectionIdentity()))
        return;
    if (it->browser->site() != site)
        it->browser->setSite(site);
    if (it->queue->site() != site)
        it->queue->setSite(site);
}

void SessionRegistry::discard(const QUuid &siteID)
{
    auto it = m_sessions.find(siteID);
    if (it == m_sessions.end())
        return;
    Session removed = *it;
    m_sessions.erase(it);
    scheduleShutDown(siteID, std::move(removed));
}

bool SessionRegistry::sameIdentity(const QString &a, const QString &b)
{
    return TransferSite::sameConnectionIdentity(a, b);
}

bool SessionRegistry::isCurrent(const QUuid &siteID, const Session &session) const
{
    auto it = m_sessions.constFind(siteID);
    return it != m_sessions.constEnd() && it->browser == session.browser && it->queue == session.queue;
}

bool SessionRegistry::shutDownAll(std::chrono::milliseconds limit)
{
    const QList<QUuid> live = m_sessions.keys();
    for (const QUuid &siteID : live)
        discard(siteID);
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
    if (settled())
        return true;

    QEventLoop loop;
    const auto check = [&loop, &settled] {
        if (settled())
            loop.quit();
    };
    connect(this, &SessionRegistry::shutDownFinished, &loop, check);
    for (const std::shared_ptr<TransferQueue> &queue : std::as_const(queues))
        connect(queue.get(), &TransferQueue::itemsChanged, &loop, check);
    QTimer::singleShot(limit, &loop, &QEventLoop::quit);
    loop.exec(QEventLoop::ExcludeUserInputEvents);
    return settled();
}

void SessionRegistry::scheduleShutDown(const QUuid &siteID, Session session)
{
    m_closing.append(session);
    // Starts after the caller's work on this turn; the task keeps the pair alive until done.
    QMetaObject::invokeMethod(
        this, [this, siteID, session = std::move(session)] { shutDown(siteID, session); },
        Qt::QueuedConnection);
}

QCoro::Task<void> SessionRegistry::shutDown(QUuid siteID, Session session)
{
    const QPointer<SessionRegistry> alive(this);
    co_await session.queue->shutdown();
    co_await session.browser->shutdown();
    if (!alive)
        co_return;
    m_closing.removeIf([&session](const Session &closing) { return closing.queue == session.queue; });
    emit shutDownFinished(siteID);
}
