#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include "OrvoNearcast/NearcastProtocol.h"

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <stop_token>

// Input and output of one connected TCP socket, used by the worker thread that serves it. Every
// wait runs under poll() with a deadline and wakes early when the connection is cancelled, from
// any thread or through the stop token given at construction.
//
// Failures of the socket throw NearcastError::transportFailure with the system's error text;
// deadlines that pass throw Nearcast::TimeoutError.
class ConnectionIO final {
public:
    using Clock = std::chrono::steady_clock;
    using Milliseconds = std::chrono::milliseconds;

    static constexpr qsizetype maximumChunk = 65536;
    static constexpr Milliseconds defaultReadTimeout = NearcastProtocol::Timeout::read;
    static constexpr Milliseconds defaultSendTimeout{30000};
    static constexpr Milliseconds defaultLingerTime{2000};
    static constexpr qint64 defaultMaxDrainBytes = 16 * 1024 * 1024;

    struct Chunk {
        std::optional<QByteArray> data; // absent when nothing came
        bool isComplete = false;        // the peer has finished sending
    };

    // Takes over the descriptor of a connected (or connecting) socket and closes it when done.
    explicit ConnectionIO(int socket, std::stop_token stop = {});
    ~ConnectionIO();
    ConnectionIO(const ConnectionIO &) = delete;
    ConnectionIO &operator=(const ConnectionIO &) = delete;

    void setReadTimeout(Milliseconds timeout) { m_readTimeout = timeout; }
    Milliseconds readTimeout() const { return m_readTimeout; }
    void setSendTimeout(Milliseconds timeout) { m_sendTimeout = timeout; }
    Milliseconds sendTimeout() const { return m_sendTimeout; }

    // Returns once the socket is connected; a connect still in progress is waited for without a
    // limit, until it completes, fails or the connection is cancelled.
    void waitUntilReady();

    // At least one and at most maximumLength bytes, within the read timeout.
    Chunk receiveChunk(qsizetype maximumLength = maximumChunk);
    // The same before an absolute deadline, so that several reads can share one limit: a peer
    // that trickles a byte at a time cannot stretch a request past it.
    Chunk receiveChunk(qsizetype maximumLength, Clock::time_point deadline);
    // The same into the caller's buffer, so that a body's reads can reuse their buffers: the
    // number of bytes read, at least one, or 0 at the end of the stream.
    qsizetype receiveInto(char *data, qsizetype maximumLength, Clock::time_point deadline);

    // All of the bytes, within the send timeout: a peer that stops reading cannot hold the
    // connection for longer.
    void send(QByteArrayView bytes);

    // How closeGracefully() went: what the peer did while it was given time to take the reply.
    struct Drain {
        enum class End {
            peerClosed, // the peer hung up (or reset the connection)
            full,       // maxDrainBytes came and no more was read; the peer had not hung up
            timeUp,     // lingerTime passed without the peer hanging up or filling the limit
            cut,        // cancelled, or the socket failed on this side
        };
        End end = End::cut;
        qint64 bytes = 0; // read and dropped
    };

    // Ends the connection after a reply: shuts down our sending side, so the peer sees the end
    // of the reply, then reads and drops what the peer still sends (a body we did not want), at
    // most maxDrainBytes of it, and closes when the peer hangs up or lingerTime has passed.
    // Closing with unread input would make the system reset the connection, and a peer still
    // sending its body would then lose the reply. What the peer sent before lingerTime passed
    // counts even when this thread gets to look only later.
    Drain closeGracefully(Milliseconds lingerTime = defaultLingerTime, qint64 maxDrainBytes = defaultMaxDrainBytes);
    // Closes at once.
    void close();

    // Any thread: pending and later operations fail with "Connection cancelled.".
    void cancel();
    bool isCancelled() const { return m_cancelled.load(); }

    int descriptor() const { return m_socket; }

    // Cancels the connection to give its place to another peer; the serving side can tell.
    void evict();
    bool wasEvicted() const { return m_evicted.load(); }

private:
    enum class Wait { ready, timedOut, cancelled };
    Wait waitFor(short events, std::optional<Clock::time_point> deadline);

    struct Canceller {
        ConnectionIO *io;
        void operator()() const noexcept { io->cancel(); }
    };

    int m_socket = -1;
    int m_wakeup = -1;

    std::atomic<bool> m_cancelled{false};
    std::atomic<bool> m_evicted{false};
    std::mutex m_closeLock;
    Milliseconds m_readTimeout = defaultReadTimeout;
    Milliseconds m_sendTimeout = defaultSendTimeout;
    std::optional<std::stop_callback<Canceller>> m_stopCallback;
};
