#pragma once

#include <QByteArray>
#include <QByteArrayView>

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>

// A streaming SHA-256 for file bodies. QCryptographicHash feeds its SHA-256 a byte at a time
// and tops out far below what a local network delivers; this one is the system's libcrypto,
// which uses the processor's SHA instructions where it has them.
class Sha256 {
public:
    Sha256();
    ~Sha256();
    Sha256(const Sha256 &) = delete;
    Sha256 &operator=(const Sha256 &) = delete;

    void addData(QByteArrayView bytes);
    // The 32-byte digest of everything added; the hasher is then spent.
    QByteArray result();

    // Frees what libcrypto keeps for the calling thread. For pooled threads, which outlive
    // their work and may still be winding down when the process ends.
    static void releaseThreadState();

private:
    struct Context;
    std::unique_ptr<Context> m_context;
};

// A SHA-256 worked out on a thread of its own, for a body that arrives piece by piece: the
// caller goes on receiving and writing while the digest follows, where one thread doing all
// three spent about as long hashing as moving the bytes. At most maximumPending pieces wait;
// addData() blocks while they are all taken, so memory stays bounded whatever the body's size.
class ConcurrentSha256 {
public:
    explicit ConcurrentSha256(qsizetype maximumPending = 8);
    // Stops the thread without hashing what still waits.
    ~ConcurrentSha256();
    ConcurrentSha256(const ConcurrentSha256 &) = delete;
    ConcurrentSha256 &operator=(const ConcurrentSha256 &) = delete;

    // Shares the bytes with the hashing thread; they must not be changed in place afterwards
    // (a QByteArray that is written to detaches, which is what it does anyway).
    void addData(const QByteArray &bytes);
    // Waits until every piece is hashed; the 32-byte digest. Called once: the hasher is then spent.
    QByteArray result();

private:
    void run();

    const qsizetype m_maximumPending;
    // Made here, so that a failure to make it is the caller's, not the thread's.
    std::unique_ptr<Sha256> m_hash;
    std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<QByteArray> m_pending;
    bool m_closed = false;
    bool m_abandoned = false;
    QByteArray m_digest;
    std::thread m_thread;
};
