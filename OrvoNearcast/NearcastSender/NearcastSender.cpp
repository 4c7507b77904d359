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
#include <QCoroNetworkReply>
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QFuture>
#include <QJsonDocument>
#include <QMimeDatabase>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QPromise>
#include <QThreadPool>
#include <QTimer>
#include <QUuid>

#include <memory>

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

// A reply that ended without an answer we can use, as the user should read it.
NearcastError replyFailure(QNetworkReply *reply, bool cancelledByUs)
{
    const QString description = reply->errorString();
    logTransport(description);
    switch (reply->error()) {
    case QNetworkReply::RemoteHostClosedError:
    case QNetworkReply::ConnectionRefusedError:
    case QNetworkReply::TimeoutError:
        return NearcastError::transportFailure(unavailable());
    case QNetworkReply::OperationCanceledError:
        // Not aborted by a stop request: the request's own time limit ran out.
        if (!cancelledByUs)
            return NearcastError::transportFailure(unavailable());
        return NearcastError::transportFailure(description);
    default:
        return NearcastError::transportFailure(description);
    }
}

// Hashing a large file would stall the window; the digest is worked out on a pool thread.
QFuture<std::optional<QString>> hashInBackground(const QUrl &file)
{
    auto promise = std::make_shared<QPromise<std::optional<QString>>>();
    promise->start();
    QFuture<std::optional<QString>> future = promise->future();
    QThreadPool::globalInstance()->start([promise, file] {
        try {
            promise->addResult(NearcastSender::sha256Hex(file));
        } catch (...) {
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

} // namespace

NearcastSender::NearcastSender(const NearcastConfig &config, Platform::DnsSd::Backend *backend, QObject *parent)
    : QObject(parent), m_config(config), m_backend(backend), m_network(this)
{
    m_network.setProxy(QNetworkProxy::NoProxy);
    m_network.setAutoDeleteReplies(false);
    m_network.setRedirectPolicy(QNetworkRequest::ManualRedirectPolicy);
}

std::optional<PairedPeer> NearcastSender::pairedPeer(const DiscoveredPeer &peer) const
{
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

QNetworkRequest NearcastSender::makeRequest(const QUrl &url) const
{
    QNetworkRequest request(url);
    request.setTransferTimeout(int(m_requestTimeout.count()));
    request.setAttribute(QNetworkRequest::CacheLoadControlAttribute, QNetworkRequest::AlwaysNetwork);
    request.setAttribute(QNetworkRequest::CacheSaveControlAttribute, false);
    request.setAttribute(QNetworkRequest::CookieLoadControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::CookieSaveControlAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::AuthenticationReuseAttribute, QNetworkRequest::Manual);
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute, QNetworkRequest::ManualRedirectPolicy);
    request.setAttribute(QNetworkRequest::HttpPipeliningAllowedAttribute, false);
    request.setAttribute(QNetworkRequest::Http2AllowedAttribute, false);
    return request;
}

void NearcastSender::authorize(QNetworkRequest &request, const QString &method, const QString &path,
                               std::optional<qint64> contentLength, const std::optional<QString> &filename,
                               const std::optional<PairedPeer> &paired) const
{
    QString value;
    if (paired) {
        value = PairingAuthenticator::signRequest(paired->deviceKey, m_config.peerID, method.toUpper(), path,
                                                  contentLength, filename, QDateTime::currentDateTimeUtc());
    } else {
        // Our own mode decides, not the peer's: with "none" we send no key at all.
        if (m_config.authMode == PeerAuthMode::none())
            return;
        value = PairingAuthenticator::sharedKeyHeaderValue(m_config.psk.value_or(QString(NearcastProtocol::defaultPSK)));
    }
    request.setRawHeader(QByteArray(NearcastProtocol::Header::auth.latin1()), value.toUtf8());
}

QCoro::Task<QByteArray> NearcastSender::finish(QNetworkReply *reply, std::stop_token stop)
{
    std::unique_ptr<QNetworkReply, void (*)(QNetworkReply *)> owner(reply, [](QNetworkReply *r) { r->deleteLater(); });
    auto cancelled = std::make_shared<bool>(false);
    // Aborting from inside the stop request would resume this coroutine there; go through the loop.
    std::stop_callback onStop(stop, [reply, cancelled] {
        *cancelled = true;
        QMetaObject::invokeMethod(reply, &QNetworkReply::abort, Qt::QueuedConnection);
    });
    // The whole request has a limit of its own as well; the idle one is the reply's transfer
    // time-out. Either ends it as aborted, not by us.
    QTimer overall;
    overall.setSingleShot(true);
    QObject::connect(&overall, &QTimer::timeout, reply, &QNetworkReply::abort);
    overall.start(std::chrono::duration_cast<std::chrono::milliseconds>(m_overallTimeout));
    if (!reply->isFinished())
        co_await qCoro(reply).waitForFinished();
    overall.stop();

    const QVariant status = reply->attribute(QNetworkRequest::HttpStatusCodeAttribute);
    const QNetworkReply::NetworkError error = reply->error();
    const bool transportError = error != QNetworkReply::NoError && error < QNetworkReply::ContentAccessDenied;
    if (status.isValid() && !(*cancelled && transportError)) {
        const int code = status.toInt();
        const QByteArray body = reply->readAll();
        if (code != 200)
            throw NearcastError::fromHTTPStatus(code, body);
        // A 200 whose body broke off is no answer.
        if (!transportError)
            co_return body;
    }
    if (error != QNetworkReply::NoError)
        throw replyFailure(reply, *cancelled);
    throw NearcastError::malformedResponse(QStringLiteral("No HTTP response."));
}

QCoro::Task<PeerInfo> NearcastSender::fetchInfo(ResolvedAddress address, std::optional<PairedPeer> paired,
                                                std::stop_token stop)
{
    QNetworkRequest request = makeRequest(peerURL(address, QString(NearcastProtocol::Path::info)));
    authorize(request, QStringLiteral("GET"), QString(NearcastProtocol::Path::info), std::nullopt, std::nullopt, paired);
    auto waiting = finish(m_network.get(request), stop);
    const QByteArray body = co_await waiting;
    std::optional<PeerInfo> info = PeerInfo::fromJson(body);
    if (!info)
        throw NearcastError::malformedResponse(QStringLiteral("Could not read the peer's /info response."));
    co_return *info;
}

QCoro::Task<PeerInfo> NearcastSender::fetchInfo(DiscoveredPeer peer, std::stop_token stop)
{
    peer.ensureCompatible();
    auto resolving = ServiceResolver::resolve(peer.endpoint(), m_resolveTimeout, stop, m_backend);
    const ResolvedAddress address = co_await resolving;
    auto asking = fetchInfo(address, pairedPeer(peer), stop);
    co_return co_await asking;
}

QCoro::Task<QList<UploadReceipt>> NearcastSender::send(QList<QUrl> files, DiscoveredPeer peer, ProgressHandler progress,
                                                       std::stop_token stop)
{
    peer.ensureCompatible();
    if (files.isEmpty())
        co_return QList<UploadReceipt>();
    auto resolving = ServiceResolver::resolve(peer.endpoint(), m_resolveTimeout, stop, m_backend);
    const ResolvedAddress address = co_await resolving;
    const std::optional<PairedPeer> paired = pairedPeer(peer);
    auto asking = fetchInfo(address, paired, stop);
    const PeerInfo info = co_await asking;
    const QString batch = QUuid::createUuid().toString(QUuid::WithoutBraces).toUpper();
    QList<UploadReceipt> receipts;
    const int count = int(files.size());
    for (int i = 0; i < count; ++i) {
        if (stop.stop_requested())
            throw NearcastError::transportFailure(QStringLiteral("Operation canceled"));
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
    co_return receipts.first();
}

QCoro::Task<UploadReceipt> NearcastSender::upload(QUrl file, int index, int count, QString batch,
                                                  ResolvedAddress address, AcceptPolicy policy,
                                                  std::optional<PairedPeer> paired, ProgressHandler progress,
                                                  std::stop_token stop)
{
    const QString path = file.toLocalFile();
    const QString name = file.fileName();
    const QFileInfo fileInfo(path);
    // A folder is as unsendable as an unreadable file: only its size would go out.
    if (path.isEmpty() || !fileInfo.isFile() || !fileInfo.isReadable())
        throw NearcastError::transportFailure(cantRead(name));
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

    auto body = std::make_unique<QFile>(path);
    if (!body->open(QIODevice::ReadOnly))
        throw NearcastError::transportFailure(cantRead(name));

    namespace Header = NearcastProtocol::Header;
    const QByteArray encodedName = percentEncoded(name);
    QNetworkRequest request = makeRequest(url);
    // The signature covers the file name exactly as the header carries it.
    authorize(request, QStringLiteral("POST"), QString(NearcastProtocol::Path::upload), size,
              QString::fromLatin1(encodedName), paired);
    request.setRawHeader(Header::contentType.latin1(), mime.toUtf8());
    request.setRawHeader(Header::filename.latin1(), encodedName);
    request.setRawHeader(Header::senderID.latin1(), m_config.peerID.toUtf8());
    request.setRawHeader(Header::senderName.latin1(), percentEncoded(m_config.deviceName));
    request.setRawHeader(Header::batch.latin1(), batch.toLatin1());
    request.setRawHeader(Header::batchIndex.latin1(), QByteArray::number(index));
    request.setRawHeader(Header::batchCount.latin1(), QByteArray::number(count));
    if (digest)
        request.setRawHeader(Header::sha256.latin1(), digest->toLatin1());
    request.setHeader(QNetworkRequest::ContentLengthHeader, size);

    QNetworkReply *reply = m_network.post(request, body.get());
    body.release()->setParent(reply);
    if (progress) {
        auto last = std::make_shared<qint64>(-1);
        connect(reply, &QNetworkReply::uploadProgress, reply,
                [progress, last, index, count, name, size](qint64 sent, qint64) {
                    // Only forward growth: the end of an upload can be reported as 0 again.
                    if (sent <= *last)
                        return;
                    *last = sent;
                    progress(SendProgress{index, count, name, sent, size});
                });
    }
    auto waiting = finish(reply, stop);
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
    if (payload.v != 1)
        throw NearcastError::unsupportedAuthMode(QStringLiteral("pairing v%1").arg(payload.v));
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
    pairRequest.ts = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;

    QNetworkRequest request = makeRequest(peerURL(address, QString(NearcastProtocol::Path::pair)));
    request.setRawHeader(NearcastProtocol::Header::contentType.latin1(), "application/json");
    request.setRawHeader(NearcastProtocol::Header::auth.latin1(),
                         PairingAuthenticator::pairingAuthorization(payload.enrol, pairRequest).toUtf8());
    const QByteArray json = QJsonDocument(pairRequest.toJson()).toJson(QJsonDocument::Compact);
    auto waiting = finish(m_network.post(request, json), stop);
    const QByteArray body = co_await waiting;
    const std::optional<PairResponse> response = PairResponse::fromJson(body);
    if (!response)
        throw NearcastError::malformedResponse(QStringLiteral("Could not read the pairing response."));
    PairedPeer paired{response->id, response->deviceKey, response->name, payload.app,
                      QDateTime::fromMSecsSinceEpoch(qint64(response->pairedAt * 1000.0), Qt::UTC)};
    if (m_config.pairedPeers)
        m_config.pairedPeers->upsert(paired);
    co_return paired;
}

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

std::optional<QString> NearcastSender::sha256Hex(QIODevice &device)
{
    Sha256 hash;
    QByteArray chunk(1024 * 1024, Qt::Uninitialized);
    for (;;) {
        const qint64 got = device.read(chunk.data(), chunk.size());
        if (got < 0)
            return std::nullopt;
        if (got == 0)
            break;
        hash.addData(QByteArrayView(chunk.constData(), got));
    }
    return QString::fromLatin1(hash.result().toHex());
}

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
