/*
 * Computes SHA-256 piece by piece with OpenSSL, either in the calling thread or on a worker. In
 * the concurrent form addData() queues pieces, run() hashes them in order, and result() closes the
 * queue and waits for the digest. One mutex guards the queue and its flags, and one condition
 * variable signals both new work and free room. Add all data before calling result(), and call
 * that once, because it joins the thread.
 */
#include "OrvoNearcast/Sha256.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <algorithm>
#include <new>

struct Sha256::Context {
    EVP_MD_CTX *context = EVP_MD_CTX_new();
    ~Context() { EVP_MD_CTX_free(context); }
};

Sha256::Sha256() : m_context(std::make_unique<Context>())
{
    // If this throws, m_context is already built and is destroyed, which frees the OpenSSL
    // context.
    if (!m_context->context || EVP_DigestInit_ex(m_context->context, EVP_sha256(), nullptr) != 1)
        throw std::bad_alloc();
}

Sha256::~Sha256() = default;

void Sha256::addData(QByteArrayView bytes)
{
    if (!bytes.isEmpty())
        EVP_DigestUpdate(m_context->context, bytes.data(), size_t(bytes.size()));
}

QByteArray Sha256::result()
{
    QByteArray digest(EVP_MAX_MD_SIZE, Qt::Uninitialized);
    unsigned int length = 0;
    // Finishing ends the context, so no data can be added afterwards. The buffer has room for
    // OpenSSL's largest digest and is cut to the 32 bytes written.
    EVP_DigestFinal_ex(m_context->context, reinterpret_cast<unsigned char *>(digest.data()), &length);
    digest.truncate(qsizetype(length));
    return digest;
}

void Sha256::releaseThreadState()
{
    OPENSSL_thread_stop();
}

// The limit is at least 1, because with 0 addData() would wait for ever. The thread starts during
// construction, so the members run() uses must be declared before m_thread.
ConcurrentSha256::ConcurrentSha256(qsizetype maximumPending)
    : m_maximumPending(std::max<qsizetype>(1, maximumPending)),
      m_hash(std::make_unique<Sha256>()),
      m_thread([this] { run(); })
{
}

ConcurrentSha256::~ConcurrentSha256()
{
    // After result() the thread is already joined and nothing is left to stop. Otherwise the
    // worker is told to give up, and pieces still queued are not hashed.
    if (!m_thread.joinable())
        return;
    {
        std::lock_guard lock(m_mutex);
        m_abandoned = true;
    }
    m_changed.notify_all();
    m_thread.join();
}

void ConcurrentSha256::addData(const QByteArray &bytes)
{
    if (bytes.isEmpty())
        return;
    std::unique_lock lock(m_mutex);
    // Blocks the producer while the queue is full, which bounds memory when data arrives faster
    // than it is hashed.
    m_changed.wait(lock, [this] { return qsizetype(m_pending.size()) < m_maximumPending; });
    m_pending.push_back(bytes);
    lock.unlock();
    m_changed.notify_all();
}

QByteArray ConcurrentSha256::result()
{
    {
        std::lock_guard lock(m_mutex);
        m_closed = true;
    }
    m_changed.notify_all();
    m_thread.join();
    // Needs no lock: the join guarantees that the worker's write to m_digest is complete and
    // visible.
    return m_digest;
}

void ConcurrentSha256::run()
{
    for (;;) {
        QByteArray piece;
        {
            std::unique_lock lock(m_mutex);
            m_changed.wait(lock, [this] { return m_abandoned || m_closed || !m_pending.empty(); });
            if (m_abandoned)
                break;
            // Empty without being abandoned means closed with everything hashed. Pieces still
            // queued at closing are taken first, so the digest covers them all.
            if (m_pending.empty()) {
                m_digest = m_hash->result();
                break;
            }
            piece = std::move(m_pending.front());
            m_pending.pop_front();
        }
        // Wakes a producer waiting for room. Hashing happens outside the lock, so pieces can be
        // queued meanwhile.
        m_changed.notify_all();
        m_hash->addData(piece);
    }
    // Has to run on the worker itself, since OpenSSL releases the state of the calling thread;
    // both ways out of the loop lead here.
    Sha256::releaseThreadState();
}
