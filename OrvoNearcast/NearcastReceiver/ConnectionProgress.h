#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>

// How far one admitted connection has got with its request: its session tells, admission reads
// (from another thread) to judge who gives way when all places are taken. Progress is what
// counts, not silence: a peer that sends a byte now and then is as stuck as one that sends
// nothing, and an honest upload may pause.
class ConnectionProgress {
public:
    using Clock = std::chrono::steady_clock;

    enum class Stage {
        head,     // the request head is still coming
        checking, // the head is whole and this side looks it over, before it asks its user or reads a body
        working,  // this side asks its user, writes, answers
        body,     // the request's body is coming
        closing,  // answered; what the peer still sends is drained briefly
    };

    struct Snapshot {
        Stage stage = Stage::head;
        std::chrono::milliseconds inStage{0};
        qint64 bodyBytes = 0; // of this body so far
        bool abandoned = false; // see abandon()
        bool bodyAbandoned = false; // abandoned while its body was coming
        bool succeeded = false; // see succeed()
        bool finished = false;  // see finish()
        bool lingered = false;  // see linger()
    };

    // In its head from now on.
    ConnectionProgress();

    void enter(Stage stage);
    // After each read of a body.
    void bodyReceived(qint64 bytes) { m_bodyBytes.fetch_add(bytes, std::memory_order_relaxed); }
    // The request ended while its head or its body was still coming: the peer hung up, stalled
    // or was cut off before it was whole. Told before the stage moves on to the closing.
    void abandon();
    // The request was served: its answer is a success.
    void succeed() { m_succeeded.store(true, std::memory_order_relaxed); }
    // After its answer the peer kept the connection for all the time it was given to take it,
    // without hanging up and without going on with the body it had declared at a useful pace.
    void linger() { m_lingered.store(true, std::memory_order_relaxed); }
    // The session is over and its connection closed: it holds no place any more. Its stage, and
    // the time it spent in it, stay as they were at this moment.
    void finish();

    Snapshot at(Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex m_mutex;
    Stage m_stage = Stage::head;
    Clock::time_point m_since;
    std::atomic<qint64> m_bodyBytes{0};
    std::atomic<bool> m_abandoned{false};
    bool m_bodyAbandoned = false;
    std::atomic<bool> m_succeeded{false};
    std::atomic<bool> m_lingered{false};
    std::optional<Clock::time_point> m_finished;
};
