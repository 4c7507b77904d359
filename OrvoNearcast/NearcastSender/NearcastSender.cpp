/*
 * Sends files to a peer, asks for its info and pairs with it, as coroutines over HttpExchange. The
 * public paths resolve the peer's address, choose the credentials, build a request and await
 * perform, which runs the blocking exchange on a thread of its own and turns its outcome into a
 * reply body or a NearcastError. Sending several files fetches the peer's info once and then
 * uploads one file after another. The threads are counted in a shared Workers object, and the
 * destructor stops them and waits until none is left.
 */
#include "OrvoNearcast/NearcastSender/NearcastSender.h"

#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastSender/ServiceResolver.h"
#include "OrvoNearcast/PairRequest.h"
#include "OrvoNearcast/PairResponse.h"
#include "OrvoNearcast/PairedPeerStore.h"
#include "OrvoNearcast/PairingAuthenticator.h"
#include "OrvoNearcast/PairingSecret.h"
#include "OrvoNearcast/Sha256.h"

#include <QCoroFuture>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QPromise>
#include <QThreadPool>
#include <QUuid>

#include <curl/curl.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

namespace {

QString unavailable()
{
    return QStringLiteral("The peer became unavailable during the transfer.");
}

QByteArray percentEncoded(const QString &text)
{
    // Leaves exactly A–Z, a–z, 0–9 and "-._~"; everything else goes byte by byte over UTF-8.
    return QUrl::toPercentEncoding(text);
}

void logTransport(const QString &description)
{
    NearcastLog::error(NearcastLog::Category::send, [&] { return QStringLiteral("transport: ") + description; });
}

// Hashing a large file would stall the window; the digest is worked out on a pool thread.
QFuture<std::optional<QString>> hashInBackground(const QUrl &file)
{
    // Shared, so that the job can own the promise after this function has returned.
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();
    QThreadPool::globalInstance()->start([promise, file] {
        try {
            promise->addResult(NearcastSender::sha256Hex(file));
        } catch (...) {
            // Carried over to whoever awaits the future; an exception that left the job would end
            // the process.
            promise->setException(std::current_exception());
        }
        Sha256::releaseThreadState();
        promise->finish();
    });
    return future;
}

QString cantRead(const QString &name)
{
    return QStringLiteral("Can't read %1. If it came from a file picker, the app may have lost permission to open it.")
        .arg(name);
}

QByteArray headerName(QLatin1StringView name)
{
    return QByteArray(name.data(), name.size());
}

// Progress of one upload, from its worker to the main thread: at most one delivery is queued at
// a time and it carries the latest count, so a fast upload does not flood the event loop.
struct ProgressRelay {
    std::atomic<qint64> latest{-1};
    std::atomic<bool> queued{false};
    // Starts at -1 so that a first count of 0 is still reported.
    qint64 delivered = -1; // main thread only
};

} // namespace

// The sender's request threads: counted, so that the sender can stop them and wait for them
// when it goes away.
struct NearcastSender::Workers {
    std::mutex mutex;
    std::condition_variable done;
    // Guarded by mutex. Each thread holds a shared pointer to this struct, so the lock stays valid
    // even while the last one is leaving finished() and the sender is already gone.
    int running = 0;
    std::stop_source stop;
};

NearcastSender::NearcastSender(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent), m_config(config), m_backend(backend), m_workers(std::make_shared<Workers>())
{
}

NearcastSender::~NearcastSender()
{
    // A stopped exchange closes its socket at once, so this wait is short.
    m_workers->stop.request_stop();
    // The stop request has to come before the wait, or a stalled exchange could hold the
    // destructor until its own time limit.
    std::unique_lock lock(m_workers->mutex);
    m_workers->done.wait(lock, [this] { return m_workers->running == 0; });
}

std::optional<PairedPeer> NearcastSender::pairedPeer(const DiscoveredPeer &peer) const
{
    // A stored pairing is used only when the peer supports pairing now; otherwise the request
    // falls back to this side's own auth mode.
    if (!peer.supportsPairing() || !m_config.pairedPeers)
        return std::nullopt;
    return m_config.pairedPeers->peer(peer.id());
}

QUrl NearcastSender::peerURL(const ResolvedAddress &address, const QString &path)
{
    const std::optional<QUrl> url = address.url(path);
    if (!url)
        throw NearcastError::transportFailure(QStringLiteral("Could not build a URL for the peer."));
    return *url;
}

// Sets what the requests have in common. Uploads and pairing lengthen replyTimeout afterwards.
HttpExchange::Request NearcastSender::makeRequest(const QUrl &url) const
{
    HttpExchange::Request request;
    request.url = url.toEncoded();
    request.idleTimeout = m_requestTimeout;
    request.overallTimeout = m_overallTimeout;
    request.replyTimeout = m_replyTimeout;
    request.replyLimit = replyLimit;
    return request;
}

// A pairing goes before the configured mode. The signature covers method, path, length, file name
// and time, so the caller must pass the same values that it sends. An info request has neither
// length nor file name and passes nothing for them.
std::optional<QByteArray> NearcastSender::authorization(const QString &method, const QString &path,
                                                        std::optional<qint64> contentLength,
                                                        const std::optional<QString> &filename,
                                                        const std::optional<PairedPeer> &paired) const
{
    if (paired) {
        return PairingAuthenticator::signRequest(paired->deviceKey, m_config.peerID, method.toUpper(), path,
                                                 contentLength, filename, QDateTime::currentDateTimeUtc())
            .toUtf8();
    }
    // Our own mode decides, not the peer's: with "none" we send no key at all.
    if (m_config.authMode == PeerAuthMode::none())
        return std::nullopt;
    return PairingAuthenticator::sharedKeyHeaderValue(m_config.psk.value_or(QString(NearcastProtocol::defaultPSK)))
        .toUtf8();
}

QCoro::Task<QByteArray> NearcastSender::perform(HttpExchange::Request request, std::stop_token stop, QString bodyName)
{
    auto promise = std::make_shared<QPromise<HttpExchange::Outcome>>();
    promise->start();
    QFuture<HttpExchange::Outcome> future = promise->future();
    // Counted before it starts, so that the sender waits for it; uncounted when it cannot start.
    const auto finished = [workers = m_workers] {
        // Changed under the lock, so the destructor cannot test the count, miss this notification
        // and then sleep on.
        std::lock_guard lock(workers->mutex);
        if (--workers->running == 0)
            workers->done.notify_all();
    };
    {
        std::lock_guard lock(m_workers->mutex);
        ++m_workers->running;
    }
    try {
        // Detached, so the counter is the only way to wait for it. It captures the shared workers
        // and not the sender itself.
        std::thread([workers = m_workers, finished, promise, request = std::move(request), stop]() mutable {
            HttpExchange::Outcome outcome;
            {
                // Ended by the caller's stop or by the sender going away, whichever comes first.
                std::stop_source either;
                // Both sources feed one token, since perform takes just one. The callbacks are
                // declared after either and so are gone before it is destroyed.
                std::stop_callback byCaller(stop, [&either] { either.request_stop(); });
                std::stop_callback bySender(workers->stop.get_token(), [&either] { either.request_stop(); });
                outcome = HttpExchange::perform(request, either.get_token());
            }
            // Frees the progress closure and all it captured before the awaiting coroutine can
            // resume.
            request = {};
            promise->addResult(std::move(outcome));
            promise->finish();
            // The thread's hold on the promise must go before finished(), because after that the
            // sender's destructor may return.
            promise.reset();
            finished();
        }).detach();
    } catch (const std::system_error &) {
        // The thread did not start and will not uncount itself; without this the destructor would
        // wait forever.
        finished();
        throw;
    }

    const HttpExchange::Outcome outcome = co_await future;
    using End = HttpExchange::Outcome::End;
    // These three ends are handled before the status, which may already be set: a reply that is
    // too large can have begun with a 200.
    switch (outcome.end) {
    case End::cancelled:
        logTransport(QStringLiteral("Operation canceled"));
        throw NearcastError::transportFailure(QStringLiteral("Operation canceled"));
    case End::replyTooLarge:
        logTransport(QStringLiteral("reply larger than %1 bytes, or its head larger than %2")
                         .arg(replyLimit)
                         .arg(HttpExchange::defaultHeadLimit));
        throw NearcastError::malformedResponse(QStringLiteral("The peer's reply was too large."));
    case End::bodyUnreadable:
        logTransport(cantRead(bodyName));
        throw NearcastError::transportFailure(cantRead(bodyName));
    case End::complete:
    case End::timedOut:
    case End::transportError:
        break;
    }
    // An interim head ("100 Continue") only says that an answer is coming, and a status beyond
    // HTTP's is none: either alone is no answer, and its phrase no message for the user.
    if (outcome.status != 0 && (outcome.status < 200 || outcome.status > 599)) {
        logTransport(QStringLiteral("no final reply; the last status was %1").arg(outcome.status));
        throw NearcastError::malformedResponse(QStringLiteral("No HTTP response."));
    }
    // A refusal counts even when the connection broke after it, as a peer closes early on one.
    if (outcome.status != 0 && outcome.status != 200)
        throw NearcastError::fromHTTPStatus(int(outcome.status), outcome.body);
    // What is left is a 200 or no status at all, so a broken transfer with a 200 falls through to
    // the transport errors below.
    if (outcome.end == End::complete) {
        if (outcome.status == 200)
            co_return outcome.body;
        throw NearcastError::malformedResponse(QStringLiteral("No HTTP response."));
    }
    logTransport(outcome.description);
    if (outcome.end == End::timedOut)
        throw NearcastError::transportFailure(unavailable());
    // A connection that was lost or could not be made gets one common message, an answer that is
    // not HTTP counts as malformed, and the rest pass on libcurl's description.
    switch (CURLcode(outcome.curlCode)) {
    case CURLE_COULDNT_CONNECT:
    case CURLE_GOT_NOTHING:
    case CURLE_RECV_ERROR:
    case CURLE_SEND_ERROR:
    case CURLE_PARTIAL_FILE: // a 200 whose body broke off is no answer
        throw NearcastError::transportFailure(unavailable());
    case CURLE_WEIRD_SERVER_REPLY:
    case CURLE_UNSUPPORTED_PROTOCOL:
        throw NearcastError::malformedResponse(QStringLiteral("No HTTP response."));
    default:
        throw NearcastError::transportFailure(outcome.description);
    }
}

QCoro::Task<PeerInfo> NearcastSender::fetchInfo(ResolvedAddress address, std::optional<PairedPeer> paired,
                                                std::stop_token stop)
{
    HttpExchange::Request request = makeRequest(peerURL(address, QString(NearcastProtocol::Path::info)));
    // The path signed here must be the one in the URL, so both come from the same constant.
    if (const auto auth = authorization(QStringLiteral("GET"), QString(NearcastProtocol::Path::info), std::nullopt,
                                        std::nullopt, paired))
        request.headers.append({headerName(NearcastProtocol::Header::auth), *auth});
    auto waiting = perform(std::move(request), stop);
    const QByteArray body = co_await waiting;
    std::optional<PeerInfo> info = PeerInfo::fromJson(body);
    if (!info)
        throw NearcastError::malformedResponse(QStringLiteral("Could not read the peer's /info response."));
    co_return *info;
}

QCoro::Task<PeerInfo> NearcastSender::fetchInfo(DiscoveredPeer peer, std::stop_token stop)
{
    // Comes first, so that no address lookup or request is spent on a peer this build cannot talk
    // to.
    peer.ensureCompatible();
    auto resolving = ServiceResolver::resolve(peer.endpoint(), m_resolveTimeout, stop, m_backend);
    const ResolvedAddress address = co_await resolving;
    auto asking = fetchInfo(address, pairedPeer(peer), stop);
    co_return co_await asking;
}

// Files go out strictly in turn, and the first failure ends the batch. If the third of five is
// refused, two have been delivered, the last two are not tried, and the caller gets the exception
// without the earlier receipts.
QCoro::Task<QList<UploadReceipt>> NearcastSender::send(QList<QUrl> files, DiscoveredPeer peer, ProgressHandler progress,
                                                       std::stop_token stop)
{
    peer.ensureCompatible();
    // Tested after the compatibility check, so an empty list still throws for an incompatible peer
    // but costs no network traffic.
    if (files.isEmpty())
        co_return QList<UploadReceipt>();
    auto resolving = ServiceResolver::resolve(peer.endpoint(), m_resolveTimeout, stop, m_backend);
    const ResolvedAddress address = co_await resolving;
    const std::optional<PairedPeer> paired = pairedPeer(peer);
    auto asking = fetchInfo(address, paired, stop);
    // The accept rules come from this fresh answer and not from the advertisement in peer.
    const PeerInfo info = co_await asking;
    // One id for the whole call; together with index and count it ties the separate uploads to
    // each other.
    const QString batch = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QList<UploadReceipt> receipts;
    const int count = int(files.size());
    for (int i = 0; i < count; ++i) {
        // Catches a stop that arrives between two files, before the next one is checked and
        // hashed.
        if (stop.stop_requested())
            throw NearcastError::transportFailure(QStringLiteral("Operation canceled"));
        // Positions count from 1, so three files go out as 1, 2 and 3 of 3.
        auto uploading = upload(files.at(i), i + 1, count, batch, address, AcceptPolicy::fromRuleStrings(info.accepts),
                                paired, progress, stop);
        receipts.append(co_await uploading);
    }
    co_return receipts;
}

QCoro::Task<UploadReceipt> NearcastSender::send(QUrl file, DiscoveredPeer peer, ProgressHandler progress,
                                                std::stop_token stop)
{
    auto sending = send(QList<QUrl>{file}, peer, progress, stop);
    const QList<UploadReceipt> receipts = co_await sending;
    // The list version returns one receipt per file or throws, so the list is not empty here.
    co_return receipts.first();
}

// The cheap local checks run first, so an unreadable or unaccepted file fails before it is hashed
// or any of it is sent. The parameters are taken by value because the coroutine outlives the call
// that started it.
QCoro::Task<UploadReceipt> NearcastSender::upload(QUrl file, int index, int count, QString batch,
                                                  ResolvedAddress address, AcceptPolicy policy,
                                                  std::optional<PairedPeer> paired, ProgressHandler progress,
                                                  std::stop_token stop)
{
    // Empty for a URL that is not a local file, which the test below then refuses.
    const QString path = file.toLocalFile();
    const QString name = file.fileName();
    const QFileInfo fileInfo(path);
    // A folder is as unsendable as an unreadable file: only its size would go out.
    if (path.isEmpty() || !fileInfo.isFile() || !fileInfo.isReadable())
        throw NearcastError::transportFailure(cantRead(name));
    // Read once and used for the signature, the body length and the progress total, so the three
    // agree. If the file shrinks afterwards, the exchange ends as unreadable; if it grows, only
    // this many bytes are sent.
    const qint64 size = std::max<qint64>(fileInfo.size(), 0);
    const QString mime = mimeType(file);
    if (!policy.accepts(mime, name))
        throw NearcastError::unsupportedType(mime);
    const QUrl url = peerURL(address, QString(NearcastProtocol::Path::upload));

    std::optional<QString> digest;
    if (includeChecksum) {
        auto hashing = hashInBackground(file);
        digest = co_await hashing;
    }

    namespace Header = NearcastProtocol::Header;
    // "a b.txt" becomes "a%20b.txt". The result is plain ASCII, so the header cannot be broken by
    // a line break in a name, and the Latin-1 conversion for the signature loses nothing.
    const QByteArray encodedName = percentEncoded(name);
    HttpExchange::Request request = makeRequest(url);
    request.post = true;
    // The signature covers the file name exactly as the header carries it.
    if (const auto auth = authorization(QStringLiteral("POST"), QString(NearcastProtocol::Path::upload), size,
                                        QString::fromLatin1(encodedName), paired))
        request.headers.append({headerName(Header::auth), *auth});
    request.headers.append({headerName(Header::contentType), mime.toUtf8()});
    request.headers.append({headerName(Header::filename), encodedName});
    request.headers.append({headerName(Header::senderID), m_config.peerID.toUtf8()});
    request.headers.append({headerName(Header::senderName), percentEncoded(m_config.deviceName)});
    request.headers.append({headerName(Header::batch), batch.toLatin1()});
    request.headers.append({headerName(Header::batchIndex), QByteArray::number(index)});
    request.headers.append({headerName(Header::batchCount), QByteArray::number(count)});
    // Absent when checksums are off, or when the file could not be opened for hashing.
    if (digest)
        request.headers.append({headerName(Header::sha256), digest->toLatin1()});
    request.bodyFile = path;
    request.bodyFileSize = size;
    // Uploads and pairing get this extra time for the reply; info requests have m_replyTimeout
    // alone.
    request.replyTimeout = m_replyTimeout + m_decisionAllowance;
    if (progress) {
        // Shared between the worker's closure and the queued deliveries, which can still be
        // waiting after the upload has ended.
        auto relay = std::make_shared<ProgressRelay>();
        auto report = [progress, index, count, name, size](qint64 sent) {
            progress(SendProgress{index, count, name, sent, size});
        };
        // Runs on the worker; the sender outlives its workers, so it is a safe target.
        request.progress = [this, relay, report](qint64 sent) {
            // The count is stored before the flag is tested, so a delivery that is already queued
            // picks it up. If 100, 200 and 300 arrive before the main thread gets to run, it
            // reports 300 once.
            relay->latest.store(sent);
            if (relay->queued.exchange(true))
                return;
            QMetaObject::invokeMethod(
                this,
                [relay, report] {
                    // Cleared before the count is read. The other way round, a count stored
                    // between the two steps would find the flag still set, queue nothing and be
                    // lost if it was the last.
                    relay->queued.store(false);
                    const qint64 latest = relay->latest.load();
                    // Only growth goes out.
                    if (latest <= relay->delivered)
                        return;
                    relay->delivered = latest;
                    report(latest);
                },
                Qt::QueuedConnection);
        };
    }
    auto waiting = perform(std::move(request), stop, name);
    const QByteArray answer = co_await waiting;
    std::optional<UploadReceipt> receipt = UploadReceipt::fromJson(answer);
    if (!receipt)
        throw NearcastError::malformedResponse(QStringLiteral("Could not read the peer's upload receipt."));
    co_return *receipt;
}

QCoro::Task<PairedPeer> NearcastSender::pair(PairingPayload payload, DiscoveredPeer peer, std::stop_token stop)
{
    auto resolving = ServiceResolver::resolve(peer.endpoint(), m_resolveTimeout, stop, m_backend);
    const ResolvedAddress address = co_await resolving;
    auto pairing = pair(payload, address, stop);
    co_return co_await pairing;
}

QCoro::Task<PairedPeer> NearcastSender::pair(PairingPayload payload, ResolvedAddress address, std::stop_token stop)
{
    // Checked before the store is asked, so an unknown payload version fails even for a peer that
    // is already paired.
    if (payload.v != 1)
        throw NearcastError::unsupportedAuthMode(QStringLiteral("pairing v%1").arg(payload.v));
    // A peer already in the store is returned as it is: no request goes out and its key stays the
    // same.
    if (m_config.pairedPeers) {
        if (std::optional<PairedPeer> known = m_config.pairedPeers->peer(payload.id))
            co_return *known;
    }
    PairRequest pairRequest;
    pairRequest.peerId = m_config.peerID;
    pairRequest.name = m_config.deviceName;
    pairRequest.app = m_config.appName;
    pairRequest.platform = QStringLiteral("macos");
    pairRequest.nonce = PairingSecret::randomToken();
    // Seconds with a fraction: 1500 ms becomes 1.5.
    pairRequest.ts = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

    HttpExchange::Request request = makeRequest(peerURL(address, QString(NearcastProtocol::Path::pair)));
    request.post = true;
    request.headers.append({headerName(NearcastProtocol::Header::contentType), "application/json"});
    // Worked out from the finished pairRequest, which is also what the body is made from. A field
    // changed between the two steps would leave the authorization at odds with the body.
    request.headers.append({headerName(NearcastProtocol::Header::auth),
                            PairingAuthenticator::pairingAuthorization(payload.enrol, pairRequest).toUtf8()});
    request.body = QJsonDocument(pairRequest.toJson()).toJson(QJsonDocument::Compact);
    // Extended as for uploads.
    request.replyTimeout = m_replyTimeout + m_decisionAllowance;
    auto waiting = perform(std::move(request), stop);
    const QByteArray body = co_await waiting;
    const std::optional<PairResponse> response = PairResponse::fromJson(body);
    if (!response)
        throw NearcastError::malformedResponse(QStringLiteral("Could not read the pairing response."));
    // The app name comes from the payload and the other values from the peer's response. pairedAt
    // is in seconds, so 1.5 becomes 1500 ms, and anything below a millisecond is cut off.
    PairedPeer paired{response->id, response->deviceKey, response->name, payload.app,
                      QDateTime::fromMSecsSinceEpoch(qint64(response->pairedAt * 1000.0), Qt::UTC)};
    // Stored before returning, so later requests can find the key through pairedPeer. Without a
    // store, keeping the result is up to the caller.
    if (m_config.pairedPeers)
        m_config.pairedPeers->upsert(paired);
    co_return paired;
}

// Goes by the file name alone and does not read the content. A name without an extension gets the
// fallback without a lookup, and of several candidate types the first is taken.
QString NearcastSender::mimeType(const QUrl &file)
{
    static const QString fallback = QStringLiteral("application/octet-stream");
    const QString name = file.fileName();
    if (!AcceptPolicy::lowercasedExtension(name))
        return fallback;
    const QList<QMimeType> types = QMimeDatabase().mimeTypesForFileName(name);
    if (types.isEmpty() || types.first().name().isEmpty())
        return fallback;
    return types.first().name();
}

// The two failures differ: a file that cannot be opened gives nothing, and the upload goes on
// without a checksum, while one that fails during reading throws and ends it.
std::optional<QString> NearcastSender::sha256Hex(const QUrl &file)
{
    QFile handle(file.toLocalFile());
    if (!handle.open(QIODevice::ReadOnly))
        return std::nullopt;
    std::optional<QString> digest = sha256Hex(handle);
    if (!digest)
        throw NearcastError::transportFailure(cantRead(file.fileName()));
    return digest;
}

// Reads from the device's current position to its end, in pieces of 1 MiB, so memory use does not
// grow with the file. With full pieces, 2.5 MiB take three reads with data and a fourth that
// returns 0.
std::optional<QString> NearcastSender::sha256Hex(QIODevice &device)
{
    Sha256 hash;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = device.read(chunk.data(), chunk.size());
        // An error must not pass for the end of the data, or the digest of a part would be
        // returned as that of the whole.
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        // Only the bytes just read are hashed; the rest of the buffer is uninitialised or left
        // over from the piece before.
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

// Rethrows the stored exception to find its type, so the pointer must not be null. A NearcastError
// comes back unchanged; other exceptions become transport failures, with their own text where they
// have one. Each case is logged.
NearcastError NearcastSender::mapTransportError(const std::exception_ptr &error)
{
    try {
        std::rethrow_exception(error);
    } catch (const NearcastError &nearcast) {
        logTransport(nearcast.message());
        return nearcast;
    } catch (const std::exception &other) {
        const QString description = QString::fromUtf8(other.what());
        logTransport(description);
        return NearcastError::transportFailure(description);
    } catch (...) {
        const QString description = QStringLiteral("Unknown error");
        logTransport(description);
        return NearcastError::transportFailure(description);
    }
}
