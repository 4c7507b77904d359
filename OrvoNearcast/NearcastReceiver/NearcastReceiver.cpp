#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"
#include "OrvoNearcast/NearcastReceiver/ReceiverLink.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/ReplayCache.h"

#include "Platform/Async/MainThread.h"

#include <QFile>
#include <QHostAddress>
#include <QPointer>

#include <dirent.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <system_error>
#include <vector>

namespace {

constexpr qint64 freeSpaceMargin = 32 * 1024 * 1024;
constexpr qint64 batchReuseMSecs = qint64(NearcastProtocol::Timeout::batchDecision.count()) * 1000;

std::shared_ptr<RefusalLog> makeRefusalLog(const RefusalLog::Limits &limits,
                                           std::function<RefusalLog::Clock::time_point()> now)
{
    return std::make_shared<RefusalLog>(
        [](const QString &line) { NearcastLog::error(NearcastLog::Category::receive, [&] { return line; }); }, limits,
        std::move(now));
}

// Why a connection gave way, for the log.
QString progressText(const ConnectionProgress::Snapshot &progress)
{
    using Stage = ConnectionProgress::Stage;
    switch (progress.stage) {
    case Stage::head:
        return QStringLiteral("still in its request head after %1 ms").arg(progress.inStage.count());
    case Stage::body:
        return QStringLiteral("its body at %1 bytes a second after %2 ms")
            .arg(progress.bodyBytes * 1000 / std::max<qint64>(1, progress.inStage.count()))
            .arg(progress.inStage.count());
    case Stage::checking:
        return QStringLiteral("its request waiting %1 ms for its checks").arg(progress.inStage.count());
    case Stage::closing:
        return QStringLiteral("answered %1 ms ago").arg(progress.inStage.count());
    case Stage::working:
        return QStringLiteral("at work on its request for %1 ms").arg(progress.inStage.count());
    }
    return {};
}

} // namespace

NearcastReceiver::NearcastReceiver(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent)
    , m_config(config)
    , m_replay(std::make_shared<ReplayCache>())
    , m_refusals(makeRefusalLog(RefusalLog::Limits(), {}))
    , m_enrolSecret(PairingSecret::randomToken())
    , m_clock([] { return QDateTime::currentDateTimeUtc(); })
{
    // What was left out of the log is told within a minute or so, also when the peer has gone
    // quiet.
    m_refusalSummaries.setInterval(std::chrono::seconds(60));
    connect(&m_refusalSummaries, &QTimer::timeout, this, [this] { m_refusals->flush(); });
    m_refusalSummaries.start();
    m_advertiser = new PeerAdvertiser(m_config, backend, this);
    m_advertiser->onIncomingConnection = [self = QPointer<NearcastReceiver>(this)](std::unique_ptr<ConnectionIO> connection) {
        if (self)
            self->accept(std::move(connection));
    };
}

NearcastReceiver::~NearcastReceiver()
{
    // No new connections; then end the ones being served and wait for their threads. Their
    // waits for this thread end through the stop token.
    m_advertiser->onIncomingConnection = nullptr;
    m_shuttingDown = true;
    m_stop.request_stop();
    for (auto &[id, session] : m_sessions)
        session.connection->cancel();
    for (auto &[id, session] : m_sessions) {
        if (session.thread.joinable())
            session.thread.join();
    }
    m_sessions.clear();
    m_refusals->flush();
}

void NearcastReceiver::start()
{
    if (m_isRunning)
        return;
    std::error_code error;
    const std::filesystem::path folder(QFile::encodeName(m_config.destinationDirectory).toStdString());
    std::filesystem::create_directories(folder, error);
    if (error)
        throw std::filesystem::filesystem_error("Could not create the receive folder", folder, error);
    removeStaleStagingFiles(m_config.destinationDirectory);
    m_advertiser->start();
    setRunning(true);
    setLastError(std::nullopt);
}

void NearcastReceiver::stop()
{
    m_advertiser->stop();
    setRunning(false);
    m_batchDecisions.clear();
}

void NearcastReceiver::update(const NearcastConfig &config)
{
    m_config = config;
    m_advertiser->update(config);
}

void NearcastReceiver::accept(std::unique_ptr<ConnectionIO> connection)
{
    Q_ASSERT(Platform::isMainThread());
    if (!connection || m_shuttingDown)
        return;
    // Refused connections are closed unanswered as they go out of scope.
    const Peer peer = Peer::from(peerAddress(connection->descriptor()));
    const QString from = peer.address.isEmpty() ? QStringLiteral("an unknown address") : peer.address;
    const QString logHost = peer.host.isEmpty() ? from : peer.host;

    // A session whose connection is closed holds no place, though word of its end may still be
    // queued behind connections waiting here.
    std::vector<quint64> over;
    for (const auto &[id, session] : m_sessions) {
        if (session.progress->at().finished)
            over.push_back(id);
    }
    for (const quint64 id : over)
        sessionEnded(id);

    const auto now = ConnectionProgress::Clock::now();
    const Peer newcomer = remembered(peer, now);
    const QList<Place> places = this->places();
    const int ending = int(m_sessions.size() - std::size_t(places.size())); // evicted, still ending
    const Admission decision = admission(newcomer, places, m_timeLimits, ending);
    switch (decision.kind) {
    case Admission::Kind::hostFull:
        logRefusal(logHost, [&] {
            return QStringLiteral("refused a connection from %1: it already holds %2 of the %3 places")
                .arg(from)
                .arg(decision.held)
                .arg(NearcastProtocol::maxConcurrentConnections);
        });
        return;
    case Admission::Kind::allTaken:
        logRefusal(logHost, [&] {
            return QStringLiteral("refused a connection from %1: all %2 places are taken")
                .arg(from)
                .arg(NearcastProtocol::maxConcurrentConnections);
        });
        return;
    case Admission::Kind::evict: {
        Session &victim = m_sessions.at(decision.victim);
        const auto held = std::find_if(places.cbegin(), places.cend(), [&](const Place &place) { return place.id == decision.victim; });
        const ConnectionProgress::Snapshot progress = held->progress;
        const auto networkHolds = std::count_if(places.cbegin(), places.cend(), [&](const Place &place) {
            return place.peer.network == victim.peer.network;
        });
        logRefusal(logHost, [&] {
            QString why = progressText(progress);
            switch (decision.reason) {
            case Admission::Reason::givesWay:
                if (!givesWay(progress, m_timeLimits, held->peer.withoutGrace)) {
                    why += QStringLiteral(", its network's bodies having ended unfinished again and again lately");
                } else if (!givesWay(progress, m_timeLimits)) {
                    why += QStringLiteral(", its network having left a request unfinished lately");
                }
                break;
            case Admission::Reason::ownAnswered:
            case Admission::Reason::overdue:
                break;
            case Admission::Reason::priority:
                why += QStringLiteral(", for a host served just now");
                break;
            case Admission::Reason::share:
                why += QStringLiteral(", its network holding %1 of the %2 places")
                           .arg(networkHolds)
                           .arg(NearcastProtocol::maxConcurrentConnections);
                break;
            }
            return QStringLiteral("closed the connection from %1, %2, to make room for %3")
                .arg(victim.peer.address.isEmpty() ? QStringLiteral("an unknown address") : victim.peer.address, why,
                     from);
        });
        // A host made to give way for what it or its network did takes no one's place for a
        // while: it cannot push out another in turn, so evictions do not run on from host to
        // host. One that only made room for a host served just now, for a network's share or
        // for its own next request, or whose answered connection this side was late to close,
        // did nothing wrong.
        victim.forfeited = decision.reason == Admission::Reason::givesWay;
        if (victim.forfeited && victim.peer.host != peer.host)
            m_gaveWay.mark(victim.peer.host, now + m_timeLimits.withoutGraceFor, now);
        victim.evicted = true;
        victim.connection->evict();
        setActiveConnections(m_activeConnections - 1);
        break;
    }
    case Admission::Kind::admit:
        break;
    }
    // Its priority was for this connection.
    m_served.forget(peer.host);

    std::shared_ptr<ConnectionIO> shared(std::move(connection));
    auto progress = std::make_shared<ConnectionProgress>();
    const quint64 id = ++m_nextSessionID;
    ReceiverLink link(this, m_stop.get_token(), m_replay, m_refusals);
    Session &session = m_sessions[id];
    session.connection = shared;
    session.progress = progress;
    session.peer = peer;
    session.limits = m_timeLimits;
    try {
        session.thread = std::thread([this, id, shared, progress, link, limits = m_timeLimits, from, logHost] {
            ReceiveSession(shared, link, limits, from, logHost, progress).run();
            progress->finish();
            // Dropped with the receiver if it is being destroyed, which joins this thread itself.
            Platform::postTo(this, [this, id] { sessionEnded(id); });
        });
    } catch (const std::system_error &) {
        m_sessions.erase(id); // no thread to serve it: closed unanswered
        return;
    }
    setActiveConnections(m_activeConnections + 1);
}

bool NearcastReceiver::bodyBehind(const ConnectionProgress::Snapshot &progress, const ReceiverTimeLimits &limits,
                                  std::chrono::milliseconds grace)
{
    // Coming at the least useful rate from now on, it could no longer arrive whole within its
    // grace plus a second for every usefulBodyRate bytes it declared.
    const qint64 judged = progress.inStage.count() - grace.count();
    return judged > 0 && progress.bodyBytes * 1000 < limits.usefulBodyRate * judged;
}

bool NearcastReceiver::givesWay(const ConnectionProgress::Snapshot &progress, const ReceiverTimeLimits &limits,
                                bool withoutGrace, bool bodiesWithoutGrace)
{
    using Stage = ConnectionProgress::Stage;
    switch (progress.stage) {
    case Stage::head:
    case Stage::closing:
        return withoutGrace || progress.inStage >= limits.evictableAfter;
    case Stage::checking:
        // Its wait is this side's: only a network without grace loses it.
        return withoutGrace;
    case Stage::body:
        // A network that keeps leaving its bodies unfinished only holds places while nobody
        // waits, however fast its bodies come: a body on course ended early counts for nothing.
        return bodiesWithoutGrace
            || bodyBehind(progress, limits, withoutGrace ? std::chrono::milliseconds::zero() : limits.bodyGrace);
    case Stage::working:
        return false;
    }
    return false;
}

NearcastReceiver::Admission NearcastReceiver::admission(const Peer &newcomer, const QList<Place> &places,
                                                        const ReceiverTimeLimits &limits, int ending)
{
    Admission decision = choose(newcomer, places, limits);
    const int endingAllowed = NearcastProtocol::maxConcurrentConnections * (newcomer.withoutGrace ? 1 : 2);
    if (decision.kind == Admission::Kind::evict && ending >= endingAllowed)
        decision.kind = decision.held >= maxConnectionsPerAddress ? Admission::Kind::hostFull : Admission::Kind::allTaken;
    return decision;
}

NearcastReceiver::Admission NearcastReceiver::choose(const Peer &newcomer, const QList<Place> &places,
                                                     const ReceiverTimeLimits &limits)
{
    using Stage = ConnectionProgress::Stage;
    QHash<QString, int> byNetwork;
    for (const Place &place : places)
        ++byNetwork[place.peer.network];
    // Whether a is further from done than b: lingering answers first, then heads, then requests
    // being checked, then bodies behind; within those a place of the network that holds most,
    // then the one longest at it (a body: the slowest).
    const auto rank = [](Stage stage) {
        switch (stage) {
        case Stage::closing:
            return 0;
        case Stage::head:
            return 1;
        case Stage::checking:
            return 2;
        case Stage::body:
        case Stage::working:
            break;
        }
        return 3;
    };
    const auto further = [&](const Place &a, const Place &b) {
        if (rank(a.progress.stage) != rank(b.progress.stage))
            return rank(a.progress.stage) < rank(b.progress.stage);
        const int heldA = byNetwork.value(a.peer.network);
        const int heldB = byNetwork.value(b.peer.network);
        if (heldA != heldB)
            return heldA > heldB;
        if (a.progress.stage == Stage::body) {
            // The lower rate, compared without dividing.
            return a.progress.bodyBytes * std::max<qint64>(1, b.progress.inStage.count())
                < b.progress.bodyBytes * std::max<qint64>(1, a.progress.inStage.count());
        }
        return a.progress.inStage > b.progress.inStage;
    };
    const auto furthestFromDone = [&](const auto &passes) -> const Place * {
        const Place *found = nullptr;
        for (const Place &place : places) {
            if (passes(place) && (!found || further(place, *found)))
                found = &place;
        }
        return found;
    };
    const auto evicting = [](Admission decision, const Place *victim, Admission::Reason reason) {
        if (victim) {
            decision.kind = Admission::Kind::evict;
            decision.victim = victim->id;
            decision.reason = reason;
        }
        return decision;
    };
    const auto givingWay = [&](const Place &place) {
        return givesWay(place.progress, limits, place.peer.withoutGrace, place.peer.bodiesWithoutGrace);
    };
    using Reason = Admission::Reason;
    // An answered connection is this side's to close once its drain is over, within drainTime:
    // one still open when it gives way waits on this side (a busy machine), unless its peer
    // was found to linger or its network has no grace.
    const auto givingWayFor = [&](const Place &place) {
        const bool thisSideLate = place.progress.stage == Stage::closing && !place.progress.lingered
            && !place.peer.withoutGrace;
        return thisSideLate ? Reason::overdue : Reason::givesWay;
    };
    // What gives way to a newcomer with a claim of its own, however young: a place that has not
    // got past its request head, its checks or its answer, or whose body is behind without any
    // grace. On a busy machine a request may wait long for its checks; the peer has done nothing
    // for its place yet.
    const auto yielding = [&](const Place &place) {
        return place.progress.stage == Stage::head || place.progress.stage == Stage::checking
            || place.progress.stage == Stage::closing
            || (place.progress.stage == Stage::body && bodyBehind(place.progress, limits, std::chrono::milliseconds::zero()));
    };
    // A host's next request takes the place of its own answered one, which only lingers for the
    // peer's goodbye (a sender asks "/info" and then uploads). Never of its own unfinished
    // head: a host could keep its heads young that way.
    const auto ownAnswered = [&](const Place &place) {
        return !newcomer.host.isEmpty() && place.peer.host == newcomer.host && place.progress.stage == Stage::closing;
    };

    Admission decision;
    decision.held = std::count_if(places.cbegin(), places.cend(), [&](const Place &place) { return place.peer.host == newcomer.host; });
    if (decision.held >= maxConnectionsPerAddress) {
        decision.kind = Admission::Kind::hostFull;
        if (const Place *answered = furthestFromDone(ownAnswered))
            return evicting(decision, answered, Reason::ownAnswered);
        const bool addressHolds = newcomer.address.isEmpty()
            || std::any_of(places.cbegin(), places.cend(), [&](const Place &place) { return place.peer.address == newcomer.address; });
        if (addressHolds || newcomer.gaveWay)
            return decision;
        // A new address of a network (link-local peers all share one) takes a place of it that
        // gives way, as a host without a place does when all are taken.
        return evicting(decision, furthestFromDone([&](const Place &place) { return place.peer.host == newcomer.host && givingWay(place); }),
                        Reason::givesWay);
    }
    if (places.size() < NearcastProtocol::maxConcurrentConnections) {
        decision.kind = Admission::Kind::admit;
        return decision;
    }
    // Only a host without a place may push another's out, or two hosts could take turns at it;
    // nor one that gave way lately, or evictions would run on from host to host.
    decision.kind = Admission::Kind::allTaken;
    if (decision.held > 0)
        return evicting(decision, furthestFromDone(ownAnswered), Reason::ownAnswered);
    if (newcomer.gaveWay)
        return decision;
    if (const Place *victim = furthestFromDone(givingWay))
        return evicting(decision, victim, givingWayFor(*victim));
    // A host served just now comes back for the next step of its exchange: it is as sure of a
    // place as its first request was.
    if (newcomer.justServed) {
        if (const Place *victim = furthestFromDone(yielding))
            return evicting(decision, victim, Reason::priority);
    }
    // Nothing gives way by itself: a network that holds more than its share (the places spread
    // over the networks that hold some and the newcomer's) gives up a place, one that yields
    // first, else its youngest body, however well it comes: a body's pace tells nothing of
    // whether it will ever end, and the youngest has cost its sender least. Only one that holds
    // at least two more than the newcomer's network, so that networks holding alike take no
    // turns; never a place at work.
    const int networks = int(byNetwork.size()) + (byNetwork.contains(newcomer.network) ? 0 : 1);
    const double share = double(NearcastProtocol::maxConcurrentConnections) / networks;
    const int newcomerHolds = byNetwork.value(newcomer.network);
    const auto beyondShare = [&](const Place &place) {
        const int holds = byNetwork.value(place.peer.network);
        return place.peer.network != newcomer.network && holds > share && holds > newcomerHolds + 1
            && place.progress.stage != Stage::working;
    };
    if (const Place *victim = furthestFromDone([&](const Place &place) { return beyondShare(place) && yielding(place); }))
        return evicting(decision, victim, Reason::share);
    const Place *youngest = nullptr;
    for (const Place &place : places) {
        if (!beyondShare(place) || place.progress.stage != Stage::body)
            continue;
        const auto heldBy = [&](const Place &one) { return byNetwork.value(one.peer.network); };
        if (!youngest || heldBy(place) > heldBy(*youngest)
            || (heldBy(place) == heldBy(*youngest) && place.progress.inStage < youngest->progress.inStage))
            youngest = &place;
    }
    return evicting(decision, youngest, Reason::share);
}

void NearcastReceiver::logRefusal(const QString &host, const std::function<QString()> &line) const
{
    if (NearcastLog::hasHandler())
        m_refusals->write(host, line);
}

void NearcastReceiver::setRefusalLogLimits(const RefusalLog::Limits &limits,
                                           std::function<RefusalLog::Clock::time_point()> now)
{
    m_refusals->flush();
    m_refusals = makeRefusalLog(limits, std::move(now));
}

QString NearcastReceiver::hostKey(const QString &address)
{
    return hostKey(QHostAddress(address));
}

QString NearcastReceiver::hostKey(const QHostAddress &given)
{
    if (given.isNull())
        return {};
    bool isIPv4 = false;
    const quint32 ipv4 = given.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(ipv4).toString();
    if (given.isLoopback())
        return QStringLiteral("::1");
    Q_IPV6ADDR bytes = given.toIPv6Address();
    for (int i = 8; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/64");
}

QString NearcastReceiver::networkKey(const QString &address)
{
    return networkKey(QHostAddress(address));
}

QString NearcastReceiver::networkKey(const QHostAddress &given)
{
    if (given.isNull())
        return {};
    if (given.isLoopback())
        return QStringLiteral("loopback");
    bool isIPv4 = false;
    const quint32 ipv4 = given.toIPv4Address(&isIPv4);
    if (isIPv4)
        return QHostAddress(ipv4).toString();
    Q_IPV6ADDR bytes = given.toIPv6Address();
    for (int i = 7; i < 16; ++i)
        bytes[i] = 0;
    return QHostAddress(bytes).toString() + QStringLiteral("/56");
}

NearcastReceiver::Peer NearcastReceiver::remembered(Peer peer, ConnectionProgress::Clock::time_point now) const
{
    peer.withoutGrace = m_withoutGrace.holds(peer.network, now);
    peer.bodiesWithoutGrace = m_unfinishedBodies.count(peer.network, now) > unfinishedBodiesForgiven;
    peer.gaveWay = m_gaveWay.holds(peer.host, now);
    peer.justServed = m_served.holds(peer.host, now);
    return peer;
}

QList<NearcastReceiver::Place> NearcastReceiver::places() const
{
    const auto now = ConnectionProgress::Clock::now();
    QList<Place> held;
    for (const auto &[id, session] : m_sessions) {
        if (!session.evicted)
            held.append(Place{id, remembered(session.peer, now), session.progress->at(now)});
    }
    return held;
}

NearcastReceiver::Peer NearcastReceiver::Peer::from(const QString &address)
{
    if (address.isEmpty())
        return {};
    return Peer{address, hostKey(address), networkKey(address)};
}

QString NearcastReceiver::peerAddress(int socket)
{
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (::getpeername(socket, reinterpret_cast<sockaddr *>(&storage), &length) != 0)
        return {};
    QHostAddress address(reinterpret_cast<const sockaddr *>(&storage));
    bool isIPv4 = false;
    const quint32 ipv4 = address.toIPv4Address(&isIPv4); // also for "::ffff:a.b.c.d"
    if (isIPv4)
        address = QHostAddress(ipv4);
    address.setScopeId(QString()); // one device, whichever link it came over
    return address.isNull() ? QString() : address.toString();
}

void NearcastReceiver::sessionEnded(quint64 id)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return;
    Session &session = it->second;
    if (session.thread.joinable())
        session.thread.join(); // its last steps were to say it has finished and to queue this call
    using Stage = ConnectionProgress::Stage;
    const auto now = ConnectionProgress::Clock::now();
    const ConnectionProgress::Snapshot end = session.progress->at(now);
    const auto until = now + session.limits.withoutGraceFor;
    if (session.evicted && !session.forfeited) {
        // It made room for another through nothing it did.
    } else if (end.abandoned || end.stage == Stage::head || end.stage == Stage::body || end.lingered) {
        // Hung up, stalled or cut off before its request was whole, or kept its answer lingering
        // (as its session found; how long this side took to close says nothing of the peer): the
        // network's connections lose their grace for a while; bodies left so again and again,
        // their grace too.
        m_withoutGrace.mark(session.peer.network, until, now);
        if (end.bodyAbandoned)
            m_unfinishedBodies.mark(session.peer.network, until, now);
    } else if (end.stage == Stage::closing && end.succeeded && !session.evicted) {
        m_served.mark(session.peer.host, now + session.limits.servedPriorityFor, now);
    }
    const bool counted = !session.evicted; // an evicted one gave up its place already
    m_sessions.erase(it);
    if (counted)
        setActiveConnections(m_activeConnections - 1);
}

QCoro::Task<bool> NearcastReceiver::decideBatch(IncomingTransfer transfer, std::stop_token giveUp)
{
    if (m_config.acceptMode != PeerAcceptMode::prompt)
        co_return true;
    if (transfer.batchID) {
        const auto it = m_batchDecisions.constFind(*transfer.batchID);
        if (it != m_batchDecisions.cend()) {
            if (it->at.msecsTo(now()) < batchReuseMSecs)
                co_return it->accepted;
            m_batchDecisions.erase(it);
        }
    }
    if (!onTransferProposed)
        co_return false;
    const QPointer<NearcastReceiver> self(this);
    const auto ask = onTransferProposed; // the callback may be replaced while it runs
    std::stop_source asked;
    const std::stop_callback askerGone(giveUp, [&asked] { asked.request_stop(); });
    const std::stop_callback receiverGone(m_stop.get_token(), [&asked] { asked.request_stop(); });
    const bool answer = co_await ask(transfer, asked.get_token());
    if (!self)
        co_return answer;
    if (transfer.batchID) {
        const QDateTime at = now();
        m_batchDecisions.insert(*transfer.batchID, BatchDecision{answer, at});
        const QDateTime oldest = at.addMSecs(-batchReuseMSecs);
        for (auto it = m_batchDecisions.begin(); it != m_batchDecisions.end();) {
            if (it.key() != *transfer.batchID && it->at <= oldest)
                it = m_batchDecisions.erase(it);
            else
                ++it;
        }
    }
    co_return answer;
}

QCoro::Task<bool> NearcastReceiver::decidePairing(PairRequest request, std::stop_token giveUp)
{
    if (m_config.enrolsWithoutPrompting)
        co_return true;
    if (!onPairingProposed)
        co_return false;
    const auto ask = onPairingProposed;
    std::stop_source asked;
    const std::stop_callback askerGone(giveUp, [&asked] { asked.request_stop(); });
    const std::stop_callback receiverGone(m_stop.get_token(), [&asked] { asked.request_stop(); });
    co_return co_await ask(request, asked.get_token());
}

void NearcastReceiver::reportFailure(const NearcastError &error, const QString &host)
{
    const auto line = [&] {
        return QStringLiteral("%1 (%2): %3").arg(error.code()).arg(error.httpStatus()).arg(error.message());
    };
    if (host.isEmpty())
        NearcastLog::error(NearcastLog::Category::receive, line);
    else
        logRefusal(host, line);
    setLastError(error.message());
    if (onTransferFailed)
        onTransferFailed(error);
}

PairingPayload NearcastReceiver::pairingPayload(bool includePort) const
{
    std::optional<quint16> port;
    if (includePort)
        port = m_advertiser->port();
    return PairingPayload(m_config.peerID, m_enrolSecret, m_config.deviceName, m_config.appName, std::nullopt, port);
}

void NearcastReceiver::rotateEnrolSecret()
{
    m_enrolSecret = PairingSecret::randomToken();
    emit enrolSecretChanged();
}

QList<PairedPeer> NearcastReceiver::pairedPeers() const
{
    return m_config.pairedPeers ? m_config.pairedPeers->all() : QList<PairedPeer>();
}

void NearcastReceiver::forgetPeer(const QString &id)
{
    if (m_config.pairedPeers)
        m_config.pairedPeers->remove(id);
}

int NearcastReceiver::removeStaleStagingFiles(const QString &folder, std::chrono::seconds olderThan)
{
    const QByteArray staging = QFile::encodeName(folder) + "/.incoming";
    const int dirFD = ::open(staging.constData(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (dirFD < 0)
        return 0;
    DIR *dir = ::fdopendir(dirFD);
    if (!dir) {
        ::close(dirFD);
        return 0;
    }
    const qint64 cutoff = QDateTime::currentSecsSinceEpoch() - olderThan.count();
    int removed = 0;
    while (const dirent *entry = ::readdir(dir)) {
        struct stat info {};
        // The entry itself, never what a link points at; only plain files are ours.
        if (::fstatat(dirFD, entry->d_name, &info, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(info.st_mode))
            continue;
        if (info.st_mtim.tv_sec >= cutoff)
            continue;
        if (::unlinkat(dirFD, entry->d_name, 0) == 0)
            ++removed;
    }
    ::closedir(dir);
    if (removed > 0) {
        NearcastLog::info(NearcastLog::Category::receive, [&] {
            return QStringLiteral("removed %1 staging files left by an earlier receive").arg(removed);
        });
    }
    return removed;
}

std::optional<qint64> NearcastReceiver::availableCapacity(const QString &folder)
{
    struct statvfs info {};
    if (::statvfs(QFile::encodeName(folder).constData(), &info) != 0)
        return std::nullopt;
    const unsigned long long available = static_cast<unsigned long long>(info.f_bavail) * info.f_frsize;
    if (info.f_frsize != 0 && available / info.f_frsize != info.f_bavail)
        return std::numeric_limits<qint64>::max(); // beyond counting
    return qint64(qMin<unsigned long long>(available, std::numeric_limits<qint64>::max()));
}

void NearcastReceiver::checkFreeSpace(qint64 byteCount, std::optional<qint64> availableBytes)
{
    if (!availableBytes)
        return;
    // A count so large that the margin cannot be added fits on no volume.
    if (byteCount > std::numeric_limits<qint64>::max() - freeSpaceMargin)
        throw NearcastError::insufficientStorage();
    if (byteCount + freeSpaceMargin >= *availableBytes)
        throw NearcastError::insufficientStorage();
}

void NearcastReceiver::checkFreeSpace(qint64 byteCount, const QString &folder)
{
    checkFreeSpace(byteCount, availableCapacity(folder));
}

void NearcastReceiver::setClock(Clock clock)
{
    m_clock = clock ? std::move(clock) : Clock([] { return QDateTime::currentDateTimeUtc(); });
}

void NearcastReceiver::setRunning(bool running)
{
    if (running == m_isRunning)
        return;
    m_isRunning = running;
    emit isRunningChanged();
}

void NearcastReceiver::setLastError(const std::optional<QString> &error)
{
    if (error == m_lastError)
        return;
    m_lastError = error;
    emit lastErrorChanged();
}

void NearcastReceiver::setActiveConnections(qint64 count)
{
    if (count == m_activeConnections)
        return;
    m_activeConnections = count;
    emit activeConnectionsChanged();
}
