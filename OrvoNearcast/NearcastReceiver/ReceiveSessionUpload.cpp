/*
 * Takes in one uploaded file and holds the wait for the user's decision that pairing shares. An
 * upload passes its header checks, the size, type and space limits and, for a peer that is not
 * paired, the decision, before its body is read and written. The application is then told on the
 * main thread, and the sender gets its receipt last. Once the file is saved, neither a vanished
 * receiver nor a failing callback turns the upload into an error.
 */
#include "OrvoNearcast/NearcastReceiver/ReceiveSession.h"

#include "OrvoNearcast/FilenameSanitizer.h"
#include "OrvoNearcast/HTTPMessage.h"
#include "OrvoNearcast/HTTPResponse.h"
#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastError.h"
#include "OrvoNearcast/NearcastLog.h"
#include "OrvoNearcast/NearcastProtocol.h"
#include "OrvoNearcast/NearcastReceiver/IncomingTransfer.h"
#include "OrvoNearcast/NearcastReceiver/NearcastReceiver.h"
#include "OrvoNearcast/NearcastReceiver/ReceivedFile.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"

#include <QRegularExpression>

namespace {

// An optional sign and digits, nothing else, within 64 bits.
std::optional<qint64> strictInteger(const std::optional<QString> &text)
{
    // \z, unlike $, does not let a trailing newline through, and the form also stops surrounding
    // spaces, which toLongLong would ignore. "+7" gives 7; "7a" and " 7" give nothing.
    static const QRegularExpression form(QStringLiteral(R"(\A[+-]?[0-9]+\z)"));
    if (!text || !form.match(*text).hasMatch())
        return std::nullopt;
    bool ok = false;
    const qint64 value = text->toLongLong(&ok);
    // Digits alone do not prove the range: 9223372036854775808 matches the form but is one past
    // the largest qint64.
    if (!ok)
        return std::nullopt;
    return value;
}

} // namespace

// Runs the decision as a coroutine on the main thread and blocks this session's thread until it
// answers or m_limits.decision has passed. True or false is the answer itself; an empty result
// means that none came, through a time-out or because the receiver went away. A decision that
// throws becomes an internal failure, so callers need not handle the application's exceptions.
std::optional<bool> ReceiveSession::decide(
    std::function<QCoro::Task<bool>(NearcastReceiver &, std::stop_token)> decision)
{
    // Stopped on the main thread, where the application's prompt lives, once we stop waiting.
    auto giveUp = std::make_shared<std::stop_source>();
    // The job holds its own reference to the stop source, because it may run after decide() has
    // returned.
    const auto stopAsking = [this, giveUp] {
        m_receiver.post([giveUp](NearcastReceiver &) { giveUp->request_stop(); });
    };
    try {
        return Nearcast::withTimeout(m_limits.decision, [&](Nearcast::Deadline deadline) {
            // The decision and its token are captured by value: after a time-out this frame is
            // gone while the coroutine may still be running.
            return m_receiver.callAsync<bool>(
                [decision, token = giveUp->get_token()](NearcastReceiver &receiver) {
                    return decision(receiver, token);
                },
                deadline);
        });
    } catch (const Nearcast::TimeoutError &) {
        // callAsync only stops waiting at the deadline; the stop request is what lets the decision
        // know that its answer is no longer wanted.
        stopAsking();
        return std::nullopt;
    } catch (const ReceiverLink::Gone &) {
        return std::nullopt;
    } catch (const std::exception &error) {
        // The application's own code failed: no answer from the user, so not a time-out.
        const QString what = QString::fromLocal8Bit(error.what());
        NearcastLog::error(NearcastLog::Category::receive,
                           [&] { return QStringLiteral("the decision callback failed: ") + what; });
        throw NearcastError::internalFailure(QStringLiteral("The recipient could not decide on this request."));
    } catch (...) {
        NearcastLog::error(NearcastLog::Category::receive,
                           [] { return QStringLiteral("the decision callback failed with an unknown error"); });
        throw NearcastError::internalFailure(QStringLiteral("The recipient could not decide on this request."));
    }
}

void ReceiveSession::handleUpload(const HTTPRequestHead &head, const QByteArray &buffered, const NearcastConfig &config,
                                  const std::optional<PairedPeer> &peer)
{
    namespace Header = NearcastProtocol::Header;
    if (m_receiver.isGone())
        throw NearcastError::notAccepting();
    if (head.isChunked())
        throw NearcastError::badRequest(QStringLiteral("Chunked transfer encoding is not supported; send Content-Length."));
    const std::optional<qint64> contentLength = head.contentLength();
    // Zero is allowed, so an empty file can be sent; a pairing body needs at least one byte.
    if (!contentLength || *contentLength < 0)
        throw NearcastError::badRequest(QStringLiteral("Missing or invalid Content-Length."));
    const qint64 byteCount = *contentLength;
    const std::optional<QString> filenameHeader = head.header(Header::filename);
    if (!filenameHeader)
        throw NearcastError::badRequest(QStringLiteral("Missing X-Nearcast-Filename."));
    const std::optional<QString> senderID = head.header(Header::senderID);
    if (!senderID || senderID->isEmpty())
        throw NearcastError::badRequest(QStringLiteral("Missing X-Nearcast-Sender-Id."));
    QString filename;
    try {
        filename = FilenameSanitizer::sanitizePercentEncoded(*filenameHeader);
    } catch (const FilenameSanitizer::Failure &) {
        throw NearcastError::badRequest(QStringLiteral("Unusable filename."));
    }

    const std::optional<QString> contentType = head.header(Header::contentType);
    const std::optional<QString> senderNameHeader = head.header(Header::senderName);
    const std::optional<QString> senderName =
        senderNameHeader ? HTTPMessage::percentDecoded(*senderNameHeader) : std::nullopt;
    const std::optional<QString> batchID = head.header(Header::batch);
    // A malformed index or count is treated as absent and does not refuse the upload.
    const std::optional<qint64> batchIndex = strictInteger(head.header(Header::batchIndex));
    const std::optional<qint64> batchCount = strictInteger(head.header(Header::batchCount));
    std::optional<QString> checksum = head.header(Header::sha256);
    // A digest sent as "AB12" goes on to receiveBody as "ab12", so the sender's choice of case is
    // gone before it is used.
    if (checksum)
        checksum = checksum->toLower();

    // A file of exactly the maximum size passes, and an unset maximum means no limit here.
    if (config.maxFileSize && *config.maxFileSize < byteCount)
        throw NearcastError::tooLarge(config.maxFileSize);
    if (!config.accepts.accepts(contentType, filename))
        throw NearcastError::unsupportedType(contentType);

    // Stays false when the receiver is gone, so the one test below covers that case as well as a
    // receiver that is stopped or not accepting. Both flags are read on the main thread, where the
    // receiver lives.
    bool accepting = false;
    try {
        accepting = m_receiver.call<bool>(
            [](NearcastReceiver &receiver) { return receiver.isRunning() && receiver.isAccepting; });
    } catch (const ReceiverLink::Gone &) {
    }
    if (!accepting)
        throw NearcastError::notAccepting();

    // Comes before the decision, so the user is not asked about a file already refused for lack of
    // space.
    NearcastReceiver::checkFreeSpace(byteCount, config.destinationDirectory);

    const IncomingTransfer transfer{batchID, *senderID, senderName, filename, contentType, byteCount, batchIndex, batchCount};
    // A paired peer skips the decision altogether, whatever the accept mode.
    if (!peer) {
        // A peer waiting for the user's answer keeps its place; an answer given without asking
        // is part of the checks.
        if (config.acceptMode == PeerAcceptMode::prompt)
            m_progress->enter(ConnectionProgress::Stage::working);
        const std::optional<bool> accepted = decide([transfer](NearcastReceiver &receiver, std::stop_token giveUp) {
            return receiver.decideBatch(transfer, std::move(giveUp));
        });
        // Empty also when the receiver went away during the wait, so the sender is told of a
        // time-out in that case too.
        if (!accepted)
            throw NearcastError::acceptTimeout();
        if (!*accepted)
            throw NearcastError::declined();
    }

    const WrittenFile written = receiveBody(byteCount, buffered, checksum, config.destinationDirectory, filename);
    const ReceivedFile received{written.url, filename,  written.savedAs, byteCount,  contentType,
                                *senderID,   senderName, batchID,        batchIndex, batchCount};
    try {
        // call() keeps the result in an optional and so needs a value type; the bool carries no
        // meaning. Waiting for the job means that the application has been told before the sender
        // sees its receipt.
        m_receiver.call<bool>([received](NearcastReceiver &receiver) {
            NearcastLog::info(NearcastLog::Category::receive, [&] {
                return QStringLiteral("received %1 (%2 bytes) from %3")
                    .arg(received.savedAs)
                    .arg(received.byteCount)
                    .arg(received.senderName.value_or(received.senderID));
            });
            if (receiver.onFileReceived) {
                // Caught inside the job because call() would rethrow it on this thread, and the
                // sender would then get an error for a file that was saved.
                try {
                    receiver.onFileReceived(received);
                } catch (...) {
                    // The file is saved whatever the application made of it.
                }
            }
            return true;
        });
    } catch (const ReceiverLink::Gone &) {
        // Saved all the same; the sender still gets its receipt.
    }
    // Carries the name the file was saved under, which can differ from the one the sender asked
    // for.
    sendReply(HTTPResponse::json(UploadReceipt{true, written.savedAs, byteCount}));
}
