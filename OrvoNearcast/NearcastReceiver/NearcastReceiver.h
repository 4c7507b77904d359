#pragma once

#include "OrvoNearcast/ConnectionIO.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/ConnectionProgress.h"
#include "OrvoNearcast/NearcastReceiver/IncomingTransfer.h"
#include "OrvoNearcast/NearcastReceiver/PeerAdvertiser.h"
#include "OrvoNearcast/NearcastReceiver/PeerMarks.h"
#include "OrvoNearcast/NearcastReceiver/ReceivedFile.h"
#include "OrvoNearcast/NearcastReceiver/RefusalLog.h"
#include "OrvoNearcast/NearcastReceiver/ReceiverTimeLimits.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairedPeer.h"
#include "OrvoNearcast/PairingPayload.h"

#include <QCoroTask>
#include <QDateTime>
#include <QHash>
#include <QList>
#include <QObject>
#include <QString>
#include <QTimer>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>

class QHostAddress;
class ReplayCache;
class ReceiverLink;

namespace Platform::DnsSd {
class Backend;
}

// The receiving end of Nearcast. Advertises this device, admits at most eight connections at a
// time and serves one request on each, on a thread of its own (ReceiveSession); holds what those
// sessions share: the configuration, the replay cache, the enrolment secret, the answers given
// per batch, and the callbacks through which the application hears of transfers.
//
// Lives on the main thread; every member is used there, except that sessions use the replay
// cache from their own threads. Destroying the receiver cancels the connections still being
// served and waits for their threads.
class NearcastReceiver : public QObject {
    Q_OBJECT
public:
    struct BatchDecision {
        bool accepted = false;
        QDateTime at;
        friend bool operator==(const BatchDecision &, const BatchDecision &) = default;
    };
    using Clock = std::function<QDateTime()>;

    // backend: where the service is announced; null for the system's.
    explicit NearcastReceiver(const NearcastConfig &config, Platform::DnsSd::Backend *backend = nullptr,
                              QObject *parent = nullptr);
    ~NearcastReceiver() override;

    bool isRunning() const { return m_isRunning; }
    // The message of the last failure reported.
    std::optional<QString> lastError() const { return m_lastError; }
    // Admitted connections whose session has not ended yet.
    qint64 activeConnections() const { return m_activeConnections; }
    PeerAdvertiser &advertiser() { return *m_advertiser; }
    const NearcastConfig &config() const { return m_config; }
    QHash<QString, BatchDecision> batchDecisions() const { return m_batchDecisions; }
    ReplayCache &replay() const { return *m_replay; }
    // The secret a pairing request must prove it knows.
    QString enrolSecret() const { return m_enrolSecret; }

    // When false, uploads are refused with notAccepting.
    bool isAccepting = true;
    // Asks the user about a proposed file; true accepts it. Without it, prompt mode refuses all.
    // The token stops, on the main thread, when the upload has stopped waiting for the answer
    // (its time limit passed, or the receiver is going away): close the prompt then. What the
    // callback throws refuses the upload as an internal failure (500) and is logged.
    std::function<QCoro::Task<bool>(IncomingTransfer, std::stop_token)> onTransferProposed;
    // Told of each file saved, before its sender gets the receipt.
    std::function<void(const ReceivedFile &)> onFileReceived;
    // Told of each failure reported (every error a request ends with, except unauthorized).
    std::function<void(const NearcastError &)> onTransferFailed;
    // Asks the user whether to pair with a peer; true pairs. The token and exceptions as for
    // onTransferProposed.
    std::function<QCoro::Task<bool>(PairRequest, std::stop_token)> onPairingProposed;
    // Told of each completed pairing.
    std::function<void(const PairedPeer &)> onPeerPaired;

    // Creates the receive folder with its parents, removes staging files that a receive which
    // died (crash, kill, power loss) left in it, and starts the advertiser. Throws
    // std::filesystem::filesystem_error when the folder cannot be made and the advertiser's
    // NearcastError::internalFailure when it cannot listen; the receiver then stays stopped.
    // Does nothing while running.
    void start();
    // Stops the advertiser and forgets the batch answers; sessions already admitted run on.
    void stop();
    // Requests read from now on see the new configuration; a running advertiser announces its
    // new name and TXT record (a new port takes effect at the next start).
    void update(const NearcastConfig &config);

    // One host may hold at most half of the places, so that one device cannot shut every other
    // one out.
    static constexpr int maxConnectionsPerAddress = NearcastProtocol::maxConcurrentConnections / 2;

    // Admission, on the main thread. A host that already holds four places is refused. While
    // places are free the connection is served on a thread of its own. When all eight are taken,
    // a host that holds none takes the place of a connection that makes no progress: one still
    // in its request head after evictableAfter, one still open that long after its answer (held
    // against its peer only when the peer lingered: it is closed within drainTime unless this
    // side is slow), one whose body has
    // fallen behind the least useful rate (so that it could no longer arrive whole within its
    // bound); failing those, for a host whose request was served just now (a sender uploading
    // after its "/info"), one of another host that has not got past its request head, its checks
    // or its answer, or whose body is behind, however young; failing those, a network that holds
    // more than its share of the places gives up one: first one of those, else its youngest body,
    // however well it comes. A connection that waits for its user's answer, or is being written
    // or answered, is never the one. A network that lately left a request unfinished gets no
    // grace (its requests waiting for their checks give way too), and one whose bodies ended
    // unfinished again and again lately gets none for its bodies either; a host made to give way
    // for that, or for its own lack of progress, takes no one else's place for a while: so
    // neither trickling nor opening connections again and again, nor more addresses, keeps others
    // out. A host that lost its place to a host served just now, to a network's share, to its
    // own next request or to this side's slowness is not held to have done wrong. A host's next request also takes the
    // place of its own answered connection. Otherwise the connection is closed at once,
    // unanswered. Refusals and evictions are logged within the refusal log's allowance.
    void accept(std::unique_ptr<ConnectionIO> connection);
    // The remote address of a connected socket as text ("192.0.2.7", "fe80::1"); an IPv4
    // address reached over IPv6 reads as IPv4. Empty when the system cannot tell.
    static QString peerAddress(int socket);
    // The host a remote address counts for: an IPv4 address (also one reached over IPv6) by
    // itself; an IPv6 address by its /64, since a host may take any number of addresses in its
    // network ("2001:db8:1:2::/64"); link-local ones alike, whatever link they came over, so all
    // of them count as one host; "::1" for IPv6 loopback. Each 127.x address counts on its own.
    static QString hostKey(const QHostAddress &address);
    static QString hostKey(const QString &address);
    // The network a remote address counts for when places are shared out. This machine's
    // loopback, IPv4 and IPv6 alike, is one: a dual-stack peer here comes as 127.0.0.1 and as
    // ::1. An IPv6 address counts by its /56, what a provider gives one site: a device may take
    // addresses in several of its /64s. An IPv4 address counts by itself: the devices of a LAN
    // behind one router share its /24 and nothing wider tells them apart.
    static QString networkKey(const QHostAddress &address);
    static QString networkKey(const QString &address);

    // A remote peer as admission counts it, with what admission remembers of it.
    struct Peer {
        QString address; // its own
        QString host;    // hostKey()
        QString network; // networkKey()
        // Its network lately left a request unfinished: its connections have no grace.
        bool withoutGrace = false;
        // Its network's bodies lately ended unfinished again and again: they give way whatever
        // their pace.
        bool bodiesWithoutGrace = false;
        // Its host was lately made to give way to another: it takes no other host's place.
        bool gaveWay = false;
        // Its host's last request was served just now: this connection has priority.
        bool justServed = false;
        static Peer from(const QString &address);
    };
    // One admitted connection as admission weighs it.
    struct Place {
        quint64 id = 0;
        Peer peer;
        ConnectionProgress::Snapshot progress;
    };
    struct Admission {
        enum class Kind { admit, evict, hostFull, allTaken };
        // Why the victim goes: it gives way to anyone, for what it or its network did; it is the
        // newcomer's host's own answered one; the newcomer was served just now; its network
        // holds more than its share; it gives way to anyone, answered long ago and left open
        // by this side's own slowness (its peer did not linger). Only the first holds it
        // against the victim.
        enum class Reason { givesWay, ownAnswered, priority, share, overdue };
        Kind kind = Kind::admit;
        quint64 victim = 0; // for evict
        Reason reason = Reason::givesWay;
        qsizetype held = 0; // places the newcomer's host holds
    };
    // The rule of accept(): what a connection from newcomer gets, given the places held and how
    // many connections already made to give way are still ending. Many devices can share one
    // IPv6 /64 (every link-local peer shares fe80::/64): when that host holds four places, an
    // address of it that holds none takes the place of one of the host's own connections that
    // gives way, as a host without a place does when all eight are taken. Evicted connections
    // end within moments; while eight are still ending no more are cut short, but for a
    // newcomer whose network left nothing unfinished lately, up to sixteen: on a busy machine
    // peers that keep opening connections could otherwise keep eight ending all the time.
    static Admission admission(const Peer &newcomer, const QList<Place> &places, const ReceiverTimeLimits &limits,
                               int ending = 0);
    // Whether a connection this far along gives its place to a newcomer, whoever holds it;
    // withoutGrace: its network lately left a request unfinished; bodiesWithoutGrace: its
    // network's bodies ended unfinished again and again.
    static bool givesWay(const ConnectionProgress::Snapshot &progress, const ReceiverTimeLimits &limits,
                         bool withoutGrace = false, bool bodiesWithoutGrace = false);
    // A network whose bodies ended unfinished more often than this, each within withoutGraceFor
    // of the one before, has no grace for its bodies.
    static constexpr int unfinishedBodiesForgiven = 1;
    // The connections that hold a place, as admission weighs them now, with what it remembers of
    // each peer. On the main thread.
    QList<Place> places() const;
    // Whether a body this far along has fallen behind the least useful rate, after the grace.
    static bool bodyBehind(const ConnectionProgress::Snapshot &progress, const ReceiverTimeLimits &limits,
                           std::chrono::milliseconds grace);

    // What peers make the receiver log (refusals, time-outs, failed requests), bounded per host.
    RefusalLog &refusalLog() const { return *m_refusals; }
    // Replaces the refusal log's allowance (and clock); sessions admitted later use the new one.
    void setRefusalLogLimits(const RefusalLog::Limits &limits, std::function<RefusalLog::Clock::time_point()> now = {});

    // The answer for one proposed file: auto mode accepts; in prompt mode an answer given for
    // the same batch within the last five minutes is reused, otherwise onTransferProposed asks.
    // giveUp: stopped (on the main thread) when the asker no longer waits for the answer.
    QCoro::Task<bool> decideBatch(IncomingTransfer transfer, std::stop_token giveUp = {});
    // Yes at once when the configuration enrols without prompting; else onPairingProposed's
    // answer; no without it.
    QCoro::Task<bool> decidePairing(PairRequest request, std::stop_token giveUp = {});
    // Logs "<code> (<status>): <message>" (within the refusal log's allowance for the peer's
    // host, when one is named), keeps the message as lastError and calls onTransferFailed.
    void reportFailure(const NearcastError &error, const QString &host = {});

    PairingPayload pairingPayload(bool includePort) const;
    void rotateEnrolSecret();
    // Newest pairing first.
    QList<PairedPeer> pairedPeers() const;
    void forgetPeer(const QString &id);

    // Refuses with insufficientStorage unless the folder's volume keeps more than 32 MiB free
    // after byteCount more bytes. Passes when the free space cannot be read.
    static void checkFreeSpace(qint64 byteCount, const QString &folder);
    static void checkFreeSpace(qint64 byteCount, std::optional<qint64> availableBytes);
    // Removes the plain files of "<folder>/.incoming" last changed more than olderThan ago;
    // links are neither followed nor removed. Returns how many went.
    static int removeStaleStagingFiles(const QString &folder, std::chrono::seconds olderThan = std::chrono::hours(1));
    // Bytes an unprivileged user may still write on the folder's volume.
    static std::optional<qint64> availableCapacity(const QString &folder);

    // Limits of the waits of sessions admitted from now on.
    void setTimeLimits(const ReceiverTimeLimits &limits) { m_timeLimits = limits; }
    ReceiverTimeLimits timeLimits() const { return m_timeLimits; }
    // The clock of the batch answers; the system clock unless replaced.
    void setClock(Clock clock);

signals:
    void isRunningChanged();
    void lastErrorChanged();
    void activeConnectionsChanged();
    void enrolSecretChanged();

private:
    friend class ReceiverLink;

    struct Session {
        std::shared_ptr<ConnectionIO> connection;
        std::shared_ptr<ConnectionProgress> progress;
        Peer peer;
        ReceiverTimeLimits limits;
        bool evicted = false; // its place already given to another
        // Evicted for what it or its network did: its end counts as one its peer brought about.
        bool forfeited = false;
        std::thread thread;
    };

    bool isShuttingDown() const { return m_shuttingDown; }
    QDateTime now() const { return m_clock(); }
    void setRunning(bool running);
    void setLastError(const std::optional<QString> &error);
    void setActiveConnections(qint64 count);
    void sessionEnded(quint64 id);
    void logRefusal(const QString &host, const std::function<QString()> &line) const;
    // The peer with what is remembered of its host and network.
    Peer remembered(Peer peer, ConnectionProgress::Clock::time_point now) const;
    static Admission choose(const Peer &newcomer, const QList<Place> &places, const ReceiverTimeLimits &limits);

    bool m_isRunning = false;
    std::optional<QString> m_lastError;
    qint64 m_activeConnections = 0;
    NearcastConfig m_config;
    QHash<QString, BatchDecision> m_batchDecisions;
    std::shared_ptr<ReplayCache> m_replay;
    std::shared_ptr<RefusalLog> m_refusals;
    QTimer m_refusalSummaries;
    QString m_enrolSecret;
    ReceiverTimeLimits m_timeLimits;
    Clock m_clock;
    std::map<quint64, Session> m_sessions;
    PeerMarks m_withoutGrace; // networks
    PeerMarks m_unfinishedBodies; // networks, counted
    PeerMarks m_gaveWay;      // hosts
    PeerMarks m_served;       // hosts
    quint64 m_nextSessionID = 0;
    std::stop_source m_stop;
    bool m_shuttingDown = false;
    PeerAdvertiser *m_advertiser = nullptr; // a child, made last
};
