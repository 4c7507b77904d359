#pragma once

#include "FerrolinkKit/TransferQueue.h"
#include "FerrolinkKit/TransferSessionFactory.h"
#include "FerrolinkKit/TransferSite.h"

#include <QCoroTask>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QUuid>

#include <chrono>
#include <memory>

class RemoteBrowser;

// One browser and one transfer queue per saved site, kept for as long as the site's connection
// identity (protocol, user, host, port) stays the same, so a site's pane can be rebuilt or left
// and reopened without losing its connection, listing or transfers. Main thread only.
//
// Every other change of the record (method, key path, remote path, time-out, name) is handed to
// the pair as it is asked for: their next connect reads it, while a connection already open
// stays as it was made.
//
// A session that is replaced or discarded is shut down in the background on a later turn of the
// event loop: its queue first (queued transfers end cancelled, nothing starts afterwards, a
// transfer or connection attempt under way is stopped, its connection closes), then its browser
// (a connect under way is stopped and waited for, its connection closes). The transfers it ends
// are cancelled with the reason (logged), and once all have ended, the site's list of transfers
// keeps them: its live pair, or the next one made, lists them ahead of its own. Only a deleted
// site's are let go.
class SessionRegistry : public QObject {
    Q_OBJECT
public:
    // Why a session is let go: what the transfers it ends say.
    enum class Reason {
        Disconnected,
        Deleted,
        Quitting,
    };

    struct Session {
        std::shared_ptr<RemoteBrowser> browser;
        std::shared_ptr<TransferQueue> queue;
        QString identity;
    };

    // makeSession makes the transfer sessions of every browser and queue; tests hand in a fake.
    explicit SessionRegistry(TransferSessionMaker makeSession = &TransferSessionFactory::makeSession,
                             QObject *parent = nullptr);
    ~SessionRegistry() override;

    // The site's pair: the existing one while its identity matches the record's, now holding
    // this record, else a fresh, disconnected pair that replaces it.
    Session session(const TransferSite &site);
    // Hands a stored record to the site's live pair when its identity is unchanged, as session()
    // does, without making a pair; a retargeted site's pair waits for its next session() call.
    void follow(const TransferSite &site);
    // Forgets the site's pair and shuts it down; nothing happens when there is none.
    void discard(const QUuid &siteID, Reason reason = Reason::Disconnected);
    // The queued and running transfers of the site's live pair, in their order.
    QList<TransferQueue::Item> activeTransfers(const QUuid &siteID) const;
    // session(site) would replace the site's live pair (its connection identity changed).
    bool wouldReplace(const TransferSite &site) const;
    // What a transfer ended for the reason says ("the site was deleted").
    static QString reasonText(Reason reason);
    // What a transfer ended by a change of the site's server says.
    static QString retargetedText();

    // TransferSite::sameConnectionIdentity: canonically equivalent texts are one identity.
    static bool sameIdentity(const QString &a, const QString &b);

    // The site has a live pair (inspection; the pane asks before reconnecting).
    bool contains(const QUuid &siteID) const { return m_sessions.contains(siteID); }
    // True when this pair is the site's live one.
    bool isCurrent(const QUuid &siteID, const Session &session) const;
    // Replaced or discarded sessions whose shut-down has not finished yet.
    int pendingShutdowns() const { return int(m_closing.size()); }

    // For quitting: shuts every live session down as discard does, then runs the event loop
    // (without user input) until every shut-down, earlier ones included, has finished and no
    // transfer or connection attempt of those sessions is still ending, or until the limit
    // passes. A transfer stopped this way ends as a cancel does: its partial files are removed.
    // True when all ended in time.
    bool shutDownAll(std::chrono::milliseconds limit);

signals:
    // A replaced or discarded session of the site has finished shutting down.
    void shutDownFinished(const QUuid &siteID);

private:
    // keepEnded: the ended transfers go to the site's next list.
    void scheduleShutDown(const QUuid &siteID, Session session, QString reason, bool keepEnded);
    QCoro::Task<void> shutDown(QUuid siteID, Session session, QString reason, bool keepEnded);

    TransferSessionMaker m_makeSession;
    QHash<QUuid, Session> m_sessions;
    // Sessions handed to a shut-down that has not finished.
    QList<Session> m_closing;
    // Ended transfers of shut-down sessions that wait for the site's next pair.
    QHash<QUuid, QList<TransferQueue::Item>> m_ended;
};
