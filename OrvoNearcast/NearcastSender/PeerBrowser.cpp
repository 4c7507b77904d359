/*
 * Turns the raw service reports of a DNS-SD browser into a deduplicated, sorted peer list, and
 * corrects that list with what the peers answer to "/info". start() creates the browser, and its
 * signals lead to handleState and handleResults; the latter rebuilds the whole list and then
 * starts probes for peers not yet asked. A probe's answer goes through applyInfo into a map of
 * policies by peer id, which later rebuilds consult. State changes go through the set functions,
 * which emit only when the value differs. The stop source ties probes to one browse, so stop()
 * replaces it.
 */
#include "OrvoNearcast/NearcastSender/PeerBrowser.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastSender/ServiceResolver.h"
#include "Platform/DnsSd/Backend.h"

#include <QCollator>
#include <QMap>
#include <QPointer>

#include <algorithm>

namespace {

// DiscoveredPeer compares by id alone; a list change must also see new names or policies.
bool sameFields(const DiscoveredPeer &a, const DiscoveredPeer &b)
{
    // A field missing from this comparison could change without peersChanged, and m_peers would
    // keep its old value, because setPeers returns early on equal lists.
    return a.id() == b.id() && a.instanceName() == b.instanceName() && a.deviceName() == b.deviceName()
        && a.appName() == b.appName() && a.appVersion() == b.appVersion() && a.platform() == b.platform()
        && a.accepts() == b.accepts() && a.auth() == b.auth() && a.maxFileSize() == b.maxFileSize()
        && a.protocolVersion() == b.protocolVersion() && a.offeredPairModes() == b.offeredPairModes()
        && a.endpoint() == b.endpoint();
}

// Order counts: the same peers in another order are a change. Passing both end iterators makes
// lists of different length unequal instead of reading past the shorter one.
bool sameList(const QList<DiscoveredPeer> &a, const QList<DiscoveredPeer> &b)
{
    return std::equal(a.cbegin(), a.cend(), b.cbegin(), b.cend(), sameFields);
}

QCollator displayCollator()
{
    QCollator collator; // the user's locale
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    return collator;
}

} // namespace

PeerBrowser::PeerBrowser(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent)
    , m_backend(backend)
    , m_selfPeerID(config.peerID)
    , m_probeSender(std::make_shared<NearcastSender>(config, backend))
{
}

// m_probeSender stays null here, which is what makes probeNewPeers return at once.
PeerBrowser::PeerBrowser(const QString &selfPeerID, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent), m_backend(backend), m_selfPeerID(selfPeerID)
{
}

PeerBrowser::~PeerBrowser()
{
    // Running probes may outlive this object, since they share ownership of the sender; the stop
    // request ends them, and their QPointer keeps them from touching a destroyed browser.
    m_probeStop.request_stop();
    if (m_browser) {
        m_browser->disconnect(this);
        m_browser->cancel();
    }
}

void PeerBrowser::start()
{
    if (m_browser)
        return;
    // A failure of the previous browse survives stop(), so it is cleared here.
    setLastError(std::nullopt);
    Platform::DnsSd::Backend &dnssd = m_backend ? *m_backend : Platform::DnsSd::Backend::system();
    m_browser = dnssd.createBrowser(QString(NearcastProtocol::serviceType), Platform::DnsSd::Browser::Records::NamesAndTxt);
    // Reports of a browser that stop() let go of never reach us: it is disconnected then.
    connect(m_browser.get(), &Platform::DnsSd::Browser::stateChanged, this, [this] { handleState(); });
    connect(m_browser.get(), &Platform::DnsSd::Browser::resultsChanged, this,
            [this](const QList<Platform::DnsSd::BrowseResult> &results) { handleResults(results); });
    // Started last, so that both connections and m_browser are in place before the first report.
    m_browser->start();
}

void PeerBrowser::stop()
{
    if (m_browser) {
        m_browser->disconnect(this);
        m_browser->cancel();
        // Deletion is deferred because stop() may be called from a slot that runs inside one of
        // this browser's own signals.
        m_browser.release()->deleteLater();
    }
    m_probeStop.request_stop();
    // A stop source cannot be reset once stopped; without a new one, the next browse's probes
    // would start out cancelled.
    m_probeStop = std::stop_source();
    setScanning(false);
    setPeers({});
    setUndiscoverable(0);
    m_probedIDs.clear();
    m_authoritativeAccepts.clear();
}

void PeerBrowser::handleState()
{
    if (!m_browser)
        return;
    switch (m_browser->state()) {
    case Platform::DnsSd::Browser::State::Failed:
        // The error is set before the scanning flag, so a slot on isScanningChanged already finds
        // it. A failure without details still gives a non-null, empty message.
        setLastError(m_browser->error() ? m_browser->error()->message : QString());
        setScanning(false);
        break;
    case Platform::DnsSd::Browser::State::Ready:
        setScanning(true);
        break;
    case Platform::DnsSd::Browser::State::Cancelled:
        setScanning(false);
        break;
    case Platform::DnsSd::Browser::State::Setup:
        break;
    }
}

// Each call rebuilds the list from the full results. Example: of five services, one has no usable
// TXT record, one is our own and two of the other three share an id; two peers are listed and the
// unusable count is 1.
void PeerBrowser::handleResults(const QList<Platform::DnsSd::BrowseResult> &results)
{
    QList<DiscoveredPeer> list; // first met first, so that equal labels keep a stable order
    QSet<QString> listed;
    int unusable = 0;
    for (const Platform::DnsSd::BrowseResult &result : results) {
        const QMap<QString, QString> txt = result.txt ? result.txt->toMap() : QMap<QString, QString>();
        std::optional<DiscoveredPeer> peer =
            DiscoveredPeer::fromTxt(result.service.name, PeerEndpoint::bonjour(result.service), txt);
        if (!peer) {
            ++unusable;
            continue;
        }
        if (peer->id() == m_selfPeerID)
            continue;
        // The rebuilt peer carries its advertised policy again, so a policy learned from "/info"
        // has to be put back on every report.
        const auto reported = m_authoritativeAccepts.constFind(peer->id());
        if (reported != m_authoritativeAccepts.cend())
            peer->setAccepts(*reported);
        if (listed.contains(peer->id()))
            continue;
        listed.insert(peer->id());
        list.append(*peer);
    }
    sortForDisplay(list);
    setPeers(list);
    setUndiscoverable(unusable);
    if (unusable > 0)
        NearcastLog::error(NearcastLog::Category::discovery, [&] {
            return QStringLiteral("discarded %1 service(s) with no usable TXT record").arg(unusable);
        });
    NearcastLog::debug(NearcastLog::Category::discovery, [&] {
        QStringList labels;
        for (const DiscoveredPeer &peer : m_peers)
            labels.append(peer.displayName());
        return QStringLiteral("%1 peer(s): ").arg(m_peers.size()) + labels.join(QStringLiteral(", "));
    });
    probeNewPeers();
}

void PeerBrowser::probeNewPeers()
{
    if (!m_probeSender)
        return;
    for (const DiscoveredPeer &peer : std::as_const(m_peers)) {
        // Incompatible peers are not marked as probed, so one that later advertises itself as
        // compatible is still asked.
        if (!peer.isCompatible() || m_probedIDs.contains(peer.id()))
            continue;
        // Marked before the probe starts: the coroutine runs at once up to its first suspension,
        // and a failure there must find the id to remove it.
        m_probedIDs.insert(peer.id());
        probeInfo(peer);
    }
}

void PeerBrowser::probeInfo(DiscoveredPeer peer)
{
    // Runs detached: the sender stays until the probe ends, which stop() and the browser's
    // end bring about at once. A probe of an earlier browse changes nothing.
    auto probe = [](QPointer<PeerBrowser> self, std::shared_ptr<NearcastSender> sender, DiscoveredPeer peer,
                    std::stop_token stop) -> QCoro::Task<void> {
        try {
            auto asking = sender->fetchInfo(peer, stop);
            const PeerInfo info = co_await asking;
            // The browser may have been destroyed or stopped during the wait, so both are checked
            // before it is touched.
            if (self && !stop.stop_requested())
                self->applyInfo(info.accepts, peer.id());
        } catch (const std::exception &error) {
            const QString description = QString::fromUtf8(error.what());
            // Forgetting the id lets the next results report ask this peer again; there is no
            // retry timer. After a stop the id is left alone, as the set then belongs to a later
            // browse.
            if (self && !stop.stop_requested())
                self->m_probedIDs.remove(peer.id());
            NearcastLog::debug(NearcastLog::Category::discovery, [&] {
                return QStringLiteral("/info probe for %1 failed: %2").arg(peer.displayName(), description);
            });
        }
    };
    // Everything is passed as a parameter, not captured: parameters are copied into the coroutine
    // frame, while captures would die with the lambda when this function returns.
    probe(QPointer<PeerBrowser>(this), m_probeSender, std::move(peer), m_probeStop.get_token());
}

void PeerBrowser::applyInfo(const QStringList &accepts, const QString &peerID)
{
    const AcceptPolicy policy = AcceptPolicy::fromRuleStrings(accepts);
    // Stored even if the peer has meanwhile left the list, so the policy applies when it reappears
    // during this browse.
    m_authoritativeAccepts.insert(peerID, policy);
    // Changing a copy lets setPeers see the difference and emit. No new sort is needed, because
    // display order depends on labels alone.
    QList<DiscoveredPeer> updated = m_peers;
    for (DiscoveredPeer &peer : updated) {
        if (peer.id() == peerID) {
            peer.setAccepts(policy);
            break;
        }
    }
    setPeers(updated);
}

void PeerBrowser::sortForDisplay(QList<DiscoveredPeer> &peers)
{
    const QCollator collator = displayCollator();
    std::stable_sort(peers.begin(), peers.end(), [&](const DiscoveredPeer &a, const DiscoveredPeer &b) {
        return collator.compare(a.displayName(), b.displayName()) < 0;
    });
}

bool PeerBrowser::takesOffer(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                             const std::optional<QString> &filename)
{
    return peer.isCompatible() && peer.accepts().accepts(mimeType, filename);
}

void PeerBrowser::sortPeers(QList<DiscoveredPeer> &peers, const std::optional<QString> &mimeType,
                            const std::optional<QString> &filename)
{
    const QCollator collator = displayCollator();
    std::stable_sort(peers.begin(), peers.end(), [&](const DiscoveredPeer &a, const DiscoveredPeer &b) {
        const bool aTakes = takesOffer(a, mimeType, filename);
        const bool bTakes = takesOffer(b, mimeType, filename);
        // Example: "alpha" refuses the file while "Beta" and "gamma" take it; the order becomes
        // Beta, gamma, alpha. An incompatible peer counts as refusing.
        if (aTakes != bTakes)
            return aTakes;
        return collator.compare(a.displayName(), b.displayName()) < 0;
    });
}

QList<DiscoveredPeer> PeerBrowser::peers(const std::optional<QString> &mimeType,
                                         const std::optional<QString> &filename) const
{
    QList<DiscoveredPeer> copy = m_peers;
    sortPeers(copy, mimeType, filename);
    return copy;
}

void PeerBrowser::setPeers(const QList<DiscoveredPeer> &peers)
{
    if (sameList(peers, m_peers))
        return;
    // Assigned before the signal, so slots that call peers() read the new list.
    m_peers = peers;
    emit peersChanged();
}

void PeerBrowser::setScanning(bool scanning)
{
    if (scanning == m_isScanning)
        return;
    m_isScanning = scanning;
    emit isScanningChanged(scanning);
}

void PeerBrowser::setLastError(const std::optional<QString> &error)
{
    if (error == m_lastError)
        return;
    m_lastError = error;
    emit lastErrorChanged();
}

void PeerBrowser::setUndiscoverable(int count)
{
    if (count == m_undiscoverableServiceCount)
        return;
    m_undiscoverableServiceCount = count;
    emit undiscoverableServiceCountChanged(count);
}
