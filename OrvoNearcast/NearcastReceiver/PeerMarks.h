#pragma once

#include <QHash>
#include <QString>

#include <chrono>

// Hosts or networks remembered for a while, each until a time of its own: those that lately left
// a request unfinished, gave way, or were answered; with how often they were marked while the
// mark held. At most capacity keys are kept; past it the one due to be forgotten first goes, so
// that a flood of addresses costs bounded memory. Used on one thread.
class PeerMarks {
public:
    using Clock = std::chrono::steady_clock;

    explicit PeerMarks(qsizetype capacity = 4096) : m_capacity(capacity) {}

    // Remembers the key until then (or later, if it was already), and counts the mark: one more
    // while the key is held, one again after it was forgotten. An empty key is no one.
    void mark(const QString &key, Clock::time_point until, Clock::time_point now = Clock::now());
    bool holds(const QString &key, Clock::time_point now = Clock::now()) const { return count(key, now) > 0; }
    // The marks counted since the key was last forgotten; 0 when it is not held.
    int count(const QString &key, Clock::time_point now = Clock::now()) const;
    void forget(const QString &key) { m_marks.remove(key); }
    qsizetype size() const { return m_marks.size(); }

private:
    struct Mark {
        Clock::time_point until;
        int count = 0;
    };
    QHash<QString, Mark> m_marks;
    qsizetype m_capacity;
};
