#pragma once

#include <QtGlobal>

#include <condition_variable>
#include <mutex>

// The memory that image decodes may hold at once, shared by every thread that decodes. A decode
// asks for what it will cost before it starts and gives it back when it ends; while others hold
// too much it waits its turn (first come, first served, so a large decode is not starved by
// small ones). A cost above the whole budget is refused at once.
class ImageDecodeBudget {
public:
    // All thumbnail decodes of the process together.
    static constexpr qint64 sharedBytes = 512LL * 1024 * 1024;
    static ImageDecodeBudget &shared();

    explicit ImageDecodeBudget(qint64 bytes);
    ImageDecodeBudget(const ImageDecodeBudget &) = delete;
    ImageDecodeBudget &operator=(const ImageDecodeBudget &) = delete;

    // Holds its bytes until it is destroyed.
    class Grant {
    public:
        Grant() = default;
        Grant(Grant &&other) noexcept;
        Grant &operator=(Grant &&other) noexcept;
        ~Grant();
        // False when the cost was above the whole budget.
        explicit operator bool() const { return m_budget != nullptr; }

    private:
        friend class ImageDecodeBudget;
        Grant(ImageDecodeBudget *budget, qint64 bytes) : m_budget(budget), m_bytes(bytes) {}
        void release();
        ImageDecodeBudget *m_budget = nullptr;
        qint64 m_bytes = 0;
    };

    // Waits until the bytes fit beside what others hold.
    Grant acquire(qint64 bytes);

    qint64 total() const { return m_total; }
    qint64 inUse() const;
    // The most held at once since the start or the last resetPeak().
    qint64 peak() const;
    // Starts the peak again from what is held now.
    void resetPeak();
    // How many decodes are waiting for their turn.
    int waiting() const;

private:
    void release(qint64 bytes);

    const qint64 m_total;
    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    qint64 m_inUse = 0;
    qint64 m_peak = 0;
    quint64 m_nextTicket = 0;
    quint64 m_serving = 0;
};
