#include "Ferrolink/SiteWindow/SessionRegistry.h"

#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/TransferQueue.h"
#include "OrvoLog/Log.h"

#include <QPointer>

SessionRegistry::SessionRegistry(TransferSessionMaker makeSession, QObject *parent)
    : QObject(parent), m_makeSession(std::move(makeSession))
{
}

SessionRegistry::~SessionRegistry() = default;

SessionRegistry::Session SessionRegistry::session(const TransferSite &site)
{
    const QString identity = site.connectionIdentity();
    if (auto it = m_sessions.constFind(site.id); it != m_sessions.constEnd()) {
        if (sameIdentity(it->identity, identity))
            return *it;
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
    return a == b || a.normalized(QString::NormalizationForm_C) == b.normalized(QString::NormalizationForm_C);
}

bool SessionRegistry::isCurrent(const QUuid &siteID, const Session &session) const
{
    auto it = m_sessions.constFind(siteID);
    return it != m_sessions.constEnd() && it->browser == session.browser && it->queue == session.queue;
}

void SessionRegistry::scheduleShutDown(const QUuid &siteID, Session session)
{
    ++m_pendingShutdowns;
    // Starts after the caller's work on this turn; the task keeps the pair alive until done.
    QMetaObject::invokeMethod(
        this, [this, siteID, session = std::move(session)] { shutDown(siteID, session); },
        Qt::QueuedConnection);
}

QCoro::Task<void> SessionRegistry::shutDown(QUuid siteID, Session session)
{
    const QPointer<SessionRegistry> alive(this);
    co_await session.queue->shutdown();
    co_await session.browser->disconnect();
    if (!alive)
        co_return;
    --m_pendingShutdowns;
    emit shutDownFinished(siteID);
}
