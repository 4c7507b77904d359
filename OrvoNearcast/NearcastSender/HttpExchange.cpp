/*
 * Runs one HTTP request on the calling thread: perform opens the body file, sets up a libcurl
 * handle and blocks in curl_easy_perform, while the callbacks stream the data and enforce the
 * limits. They share a State that lives on perform's stack. A callback that ends the transfer over
 * a limit or a failed read first sets a flag there, because libcurl's own result code would not
 * tell the cause; perform reads the flags afterwards to choose the outcome. A stop request can
 * come from another thread, so the socket and the stopped flag sit behind a mutex.
 */
#include "OrvoNearcast/NearcastSender/HttpExchange.h"

#include <curl/curl.h>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <memory>
#include <mutex>

namespace {

void initialiseOnce()
{
    // curl_global_init is not thread-safe; every exchange passes here first.
    static const bool ready = [] {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        return true;
    }();
    (void)ready;
}

using Clock = std::chrono::steady_clock;

// What the callbacks of one exchange share with it and with the stop request.
struct State {
    const HttpExchange::Request *request = nullptr;
    HttpExchange::Outcome outcome;
    int file = -1;
    qint64 fileSent = 0;
    bool unreadable = false;
    bool tooLarge = false;
    bool idleExpired = false;
    bool replyExpired = false;
    qint64 headBytes = 0;
    bool headComplete = false;
    // Body bytes the request will send; it stays 0 for a GET. onProgress compares the upload count
    // with it to tell when the request is out.
    curl_off_t uploadTotal = 0;
    std::optional<Clock::time_point> requestSentAt;
    // Starts below any real count, so the first progress call registers as movement and restarts
    // the idle clock.
    curl_off_t lastMoved = -1;
    Clock::time_point lastMovedAt = Clock::now();
    qint64 lastProgress = -1;

    // The connection's socket, so that a stop request can end a wait at once.
    std::mutex socketMutex;
    // The socket opened last, or CURL_SOCKET_BAD when it has been closed. Read and written under
    // socketMutex.
    curl_socket_t socket = CURL_SOCKET_BAD;
    bool stopped = false;

    void stop()
    {
        std::lock_guard lock(socketMutex);
        stopped = true;
        // shutdown wakes a blocked transfer but leaves the descriptor open, so libcurl still
        // closes it through onCloseSocket. Holding the mutex keeps the number from being closed,
        // and reused for something else, between the test and the call.
        if (socket != CURL_SOCKET_BAD)
            ::shutdown(socket, SHUT_RDWR);
    }
    bool isStopped()
    {
        std::lock_guard lock(socketMutex);
        return stopped;
    }
};

bool takeReplyBytes(State &state, size_t count)
{
    // Counted before the test, so replyBytes includes the piece that went over the limit. With a
    // limit of 100, 90 bytes received and 20 arriving, it ends at 110.
    state.outcome.replyBytes += qint64(count);
    if (state.outcome.replyBytes > state.request->replyLimit) {
        state.tooLarge = true;
        return false;
    }
    return true;
}

// libcurl takes a return value other than the number of bytes offered as a failure and ends the
// transfer.
size_t onBody(char *data, size_t size, size_t count, void *user)
{
    auto &state = *static_cast<State *>(user);
    const size_t bytes = size * count;
    if (!takeReplyBytes(state, bytes))
        return 0; // ends the transfer with a write error
    state.outcome.body.append(data, qsizetype(bytes));
    return bytes;
}

size_t onHeader(char *data, size_t size, size_t count, void *user)
{
    auto &state = *static_cast<State *>(user);
    const size_t bytes = size * count;
    // Not reset between replies, so interim heads and the final one share a single headLimit.
    state.headBytes += qint64(bytes);
    if (state.headBytes > state.request->headLimit) {
        state.tooLarge = true;
        return 0;
    }
    if (!takeReplyBytes(state, bytes))
        return 0;
    // libcurl passes header lines without a terminating zero, so the length has to be given. The
    // trim removes the line ending, which makes the blank line that closes a head empty.
    const QByteArray line = QByteArray::fromRawData(data, qsizetype(bytes)).trimmed();
    if (line.isEmpty())
        state.headComplete = true;
    else if (state.headComplete)
        state.headComplete = false; // the head of a reply after an interim one
    static const QByteArray name = "content-length:";
    if (line.size() > name.size() && line.left(name.size()).toLower() == name) {
        bool ok = false;
        const qint64 declared = line.mid(name.size()).trimmed().toLongLong(&ok);
        // Refused as soon as it is declared, before a byte of it is read. A length that is no
        // number is left to libcurl, which refuses it as it reads the reply.
        if (ok && declared > state.request->replyLimit - state.outcome.replyBytes) {
            state.tooLarge = true;
            return 0;
        }
    }
    return bytes;
}

size_t onRead(char *buffer, size_t size, size_t count, void *user)
{
    auto &state = *static_cast<State *>(user);
    // Counts against the size fixed in the request, not the file's present one, so bytes added to
    // the file later are not sent.
    const qint64 remaining = state.request->bodyFileSize - state.fileSent;
    // Returning 0 tells libcurl that the body is complete.
    if (remaining <= 0)
        return 0;
    const size_t wanted = size_t(std::min<qint64>(remaining, qint64(size * count)));
    ssize_t got;
    // A signal can interrupt the read before any data arrives; that is no failure, so it is tried
    // again.
    do {
        got = ::read(state.file, buffer, wanted);
    } while (got < 0 && errno == EINTR);
    if (got <= 0) {
        // A file that fails or ends early must not go out as a shorter one under its old size.
        state.unreadable = true;
        return CURL_READFUNC_ABORT;
    }
    state.fileSent += got;
    return size_t(got);
}

// libcurl calls this regularly during the transfer, also while nothing moves, which is what lets
// the time limits fire. A return value other than 0 aborts the transfer.
int onProgress(void *user, curl_off_t, curl_off_t downloaded, curl_off_t, curl_off_t uploaded)
{
    auto &state = *static_cast<State *>(user);
    if (state.isStopped())
        return 1;
    const Clock::time_point now = Clock::now();
    // Both directions count as movement, so a slow reply keeps the exchange alive as well as a
    // slow upload does.
    const curl_off_t moved = downloaded + uploaded;
    if (moved != state.lastMoved) {
        state.lastMoved = moved;
        state.lastMovedAt = now;
    } else if (now - state.lastMovedAt >= state.request->idleTimeout) {
        state.idleExpired = true;
        return 1;
    }
    // Set once and then kept. For a request without a body the total is 0, so the reply clock
    // starts at the first call.
    if (!state.requestSentAt && uploaded >= state.uploadTotal)
        state.requestSentAt = now;
    if (state.request->replyTimeout && state.requestSentAt && now - *state.requestSentAt >= *state.request->replyTimeout) {
        state.replyExpired = true;
        return 1;
    }
    // Reports growth only, as libcurl calls far more often than the count changes. Since
    // lastProgress starts at -1, a first count of 0 is reported too.
    if (state.request->progress && uploaded > state.lastProgress) {
        state.lastProgress = uploaded;
        state.request->progress(qint64(uploaded));
    }
    return 0;
}

curl_socket_t onOpenSocket(void *user, curlsocktype, struct curl_sockaddr *address)
{
    auto &state = *static_cast<State *>(user);
    std::lock_guard lock(state.socketMutex);
    // A stop that came before any socket existed had nothing to shut down, so the refusal here is
    // what ends the exchange.
    if (state.stopped)
        return CURL_SOCKET_BAD;
    // SOCK_CLOEXEC keeps the connection from leaking into a child process.
    const curl_socket_t socket = ::socket(address->family, address->socktype | SOCK_CLOEXEC, address->protocol);
    state.socket = socket;
    return socket;
}

int onCloseSocket(void *user, curl_socket_t socket)
{
    auto &state = *static_cast<State *>(user);
    std::lock_guard lock(state.socketMutex);
    // Forgotten under the same lock as the close, so stop() cannot shut down a descriptor that is
    // no longer ours.
    if (state.socket == socket)
        state.socket = CURL_SOCKET_BAD;
    return ::close(socket);
}

struct EasyDeleter {
    void operator()(CURL *handle) const { curl_easy_cleanup(handle); }
};
struct ListDeleter {
    void operator()(curl_slist *list) const { curl_slist_free_all(list); }
};

// Raises 0 and negative durations to 1, because libcurl reads 0 as no limit or its own default.
// The upper bound matters where long has 32 bits; seven days, 604800000 ms, still fits.
long milliseconds(std::chrono::milliseconds duration)
{
    return long(std::clamp<qint64>(duration.count(), 1, std::numeric_limits<long>::max()));
}

} // namespace

HttpExchange::Outcome HttpExchange::perform(const Request &request, std::stop_token stop)
{
    initialiseOnce();
    State state;
    state.request = &request;
    if (stop.stop_requested()) {
        state.outcome.end = Outcome::End::cancelled;
        return state.outcome;
    }

    // Declared after state and holding a reference to its file, so it closes the file on each
    // return path while state still exists.
    struct FileCloser {
        int &fd;
        ~FileCloser()
        {
            if (fd >= 0)
                ::close(fd);
        }
    } closer{state.file};
    if (!request.bodyFile.isEmpty()) {
        state.file = ::open(request.bodyFile.toLocal8Bit().constData(), O_RDONLY | O_CLOEXEC);
        if (state.file < 0) {
            state.outcome.end = Outcome::End::bodyUnreadable;
            return state.outcome;
        }
        ::posix_fadvise(state.file, 0, 0, POSIX_FADV_SEQUENTIAL);
    }

    // Declared after state, so it is destroyed first: the cleanup may still close a connection
    // through onCloseSocket, which uses state.
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) {
        state.outcome.description = QStringLiteral("Could not start an HTTP request.");
        return state.outcome;
    }
    CURL *handle = easy.get();
    char errorText[CURL_ERROR_SIZE] = {};

    std::unique_ptr<curl_slist, ListDeleter> headers;
    auto addHeader = [&](const QByteArray &line) {
        curl_slist *grown = curl_slist_append(headers.get(), line.constData());
        // An append returns the head of the same list, so the old pointer must be released before
        // the reset; otherwise the reset would free the list it has just been given.
        if (grown) {
            (void)headers.release();
            headers.reset(grown);
        }
    };
    for (const auto &[name, value] : request.headers)
        addHeader(value.isEmpty() ? name + ";" : name + ": " + value);
    // The peer answers at once; waiting for "100 Continue" would only cost a round trip.
    addHeader("Expect:");
    // With nothing after the colon, libcurl leaves out the Accept header it would add by itself.
    addHeader("Accept:");

    curl_easy_setopt(handle, CURLOPT_URL, request.url.constData());
    curl_easy_setopt(handle, CURLOPT_PROTOCOLS_STR, "http");
    curl_easy_setopt(handle, CURLOPT_HTTP_VERSION, long(CURL_HTTP_VERSION_1_1));
    // Without this libcurl may use signals for its timeouts, which does not suit a process with
    // several threads.
    curl_easy_setopt(handle, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(handle, CURLOPT_PROXY, "");
    // A redirect is handed back as the reply's status instead of leading to another host.
    curl_easy_setopt(handle, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(handle, CURLOPT_FORBID_REUSE, 1L);
    curl_easy_setopt(handle, CURLOPT_FRESH_CONNECT, 1L);
    curl_easy_setopt(handle, CURLOPT_TCP_NODELAY, 1L);
    curl_easy_setopt(handle, CURLOPT_ERRORBUFFER, errorText);
    curl_easy_setopt(handle, CURLOPT_HTTPHEADER, headers.get());
    curl_easy_setopt(handle, CURLOPT_TIMEOUT_MS, milliseconds(request.overallTimeout));
    // The idle check cannot be looser than the whole exchange, so connecting gets the shorter of
    // the two limits.
    curl_easy_setopt(handle, CURLOPT_CONNECTTIMEOUT_MS,
                     milliseconds(std::min(request.idleTimeout, request.overallTimeout)));
    curl_easy_setopt(handle, CURLOPT_WRITEFUNCTION, onBody);
    curl_easy_setopt(handle, CURLOPT_WRITEDATA, &state);
    curl_easy_setopt(handle, CURLOPT_HEADERFUNCTION, onHeader);
    curl_easy_setopt(handle, CURLOPT_HEADERDATA, &state);
    curl_easy_setopt(handle, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(handle, CURLOPT_XFERINFOFUNCTION, onProgress);
    curl_easy_setopt(handle, CURLOPT_XFERINFODATA, &state);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETFUNCTION, onOpenSocket);
    curl_easy_setopt(handle, CURLOPT_OPENSOCKETDATA, &state);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETFUNCTION, onCloseSocket);
    curl_easy_setopt(handle, CURLOPT_CLOSESOCKETDATA, &state);
    if (request.post)
        state.uploadTotal = curl_off_t(state.file >= 0 ? request.bodyFileSize : request.body.size());
    if (request.post) {
        curl_easy_setopt(handle, CURLOPT_POST, 1L);
        if (state.file >= 0) {
            curl_easy_setopt(handle, CURLOPT_READFUNCTION, onRead);
            curl_easy_setopt(handle, CURLOPT_READDATA, &state);
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.bodyFileSize));
            // Larger pieces than the default mean fewer trips through the transfer loop.
            curl_easy_setopt(handle, CURLOPT_UPLOAD_BUFFERSIZE, 512L * 1024L);
        } else {
            // The size must be set before COPYPOSTFIELDS, which copies that many bytes; without it
            // libcurl would stop at the first zero byte.
            curl_easy_setopt(handle, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(request.body.size()));
            curl_easy_setopt(handle, CURLOPT_COPYPOSTFIELDS, request.body.constData());
        }
    } else {
        curl_easy_setopt(handle, CURLOPT_HTTPGET, 1L);
    }

    CURLcode result;
    {
        // If stop was already requested, the callback runs at once in this constructor. The inner
        // scope unregisters it as soon as the transfer is over, before the results are read.
        std::stop_callback onStop(stop, [&state] { state.stop(); });
        result = curl_easy_perform(handle);
    }
    long status = 0;
    curl_easy_getinfo(handle, CURLINFO_RESPONSE_CODE, &status);
    // A transfer can end between two progress calls, so the final count is delivered here if it
    // has not been reported yet.
    if (state.request->progress && result == CURLE_OK) {
        curl_off_t uploaded = 0;
        if (curl_easy_getinfo(handle, CURLINFO_SIZE_UPLOAD_T, &uploaded) == CURLE_OK && uploaded > state.lastProgress)
            state.request->progress(qint64(uploaded));
    }

    Outcome &outcome = state.outcome;
    outcome.status = status;
    outcome.curlCode = int(result);
    // errorText starts zeroed, so a first byte of 0 means libcurl wrote no detail and the general
    // text for the code is used.
    outcome.description = QString::fromUtf8(errorText[0] ? errorText : curl_easy_strerror(result));
    using End = Outcome::End;
    // The order decides. A whole reply counts even if a stop came late, and a stop goes before the
    // other causes because the shut-down socket shows up as some transport error.
    if (result == CURLE_OK)
        outcome.end = End::complete;
    else if (state.isStopped())
        outcome.end = End::cancelled;
    else if (state.tooLarge)
        outcome.end = End::replyTooLarge;
    // libcurl keeps a header line whole in memory up to its own bound and gives up past it with
    // "Out of memory": a line without end.
    else if (result == CURLE_OUT_OF_MEMORY && !state.headComplete)
        outcome.end = End::replyTooLarge;
    else if (state.unreadable)
        outcome.end = End::bodyUnreadable;
    else if (state.idleExpired || state.replyExpired || result == CURLE_OPERATION_TIMEDOUT)
        outcome.end = End::timedOut;
    else
        outcome.end = End::transportError;
    return outcome;
}
