#pragma once

#include <QtGlobal>

#include <atomic>
#include <chrono>
#include <mutex>

// How far one admitted connection has got with its request: its session tells, admission reads
// (from another thread) to judge who gives way when all places are taken. Progress is what
// counts, not silence: a peer that sends a byte now and then is as stuck as one that sends
// nothing, and an honest upload may pause.
class ConnectionProgress {
public:
    using Clock = std::chrono::steady_clock;

    enum class Stage {
        head,    // the request head is still coming
        working, // the head is whole: this side checks it, asks its user, writes, answers
        body,    // the request's body is coming
        closing, // answered; what the peer still sends is drained briefly
    };

    struct Snapshot {
        Stage stage = Stage::head;
        std::chrono::milliseconds inStage{0};
        qint64 bodyBytes = 0; // of this body so far
    };

    // In its head from now on.
    ConnectionProgress();

    void enter(Stage stage);
    // After each read of a body.
    void bodyReceived(qint64 bytes) { m_bodyBytes.fetch_add(bytes, std::memory_order_relaxed); }

    Snapshot at(Clock::time_point now = Clock::now()) const;

private:
    mutable std::mutex m_mutex;
    Stage m_stage = Stage::head;
    Clock::time_point m_since;
    std::atomic<qint64> m_bodyBytes{0};
};
