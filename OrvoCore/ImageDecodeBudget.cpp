/*
 * Counts bytes in use under one mutex and admits callers by ticket number. acquire() draws a
 * ticket and sleeps until it is served and its bytes fit; the Grant it returns calls release()
 * when destroyed, which wakes the sleepers to check again.
 */
#include "OrvoCore/ImageDecodeBudget.h"

#include <algorithm>
#include <utility>

ImageDecodeBudget &ImageDecodeBudget::shared()
{
    static ImageDecodeBudget budget(sharedBytes);
    return budget;
}

ImageDecodeBudget::ImageDecodeBudget(qint64 bytes) : m_total(std::max<qint64>(0, bytes)) {}

ImageDecodeBudget::Grant ImageDecodeBudget::acquire(qint64 bytes)
{
    bytes = std::max<qint64>(0, bytes);
    // Refused before a ticket is drawn, as a request that can never fit would block every later
    // ticket.
    if (bytes > m_total)
        return {};
    std::unique_lock lock(m_mutex);
    const quint64 ticket = m_nextTicket++;
    // With 80 of 100 bytes held, a request for 50 waits, and a later one for 10 waits behind it.
    m_changed.wait(lock, [&] { return m_serving == ticket && m_inUse + bytes <= m_total; });
    ++m_serving;
    m_inUse += bytes;
    m_peak = std::max(m_peak, m_inUse);
    lock.unlock();
    // The next in line may fit too.
    m_changed.notify_all();
    return Grant(this, bytes);
}

void ImageDecodeBudget::release(qint64 bytes)
{
    {
        const std::lock_guard lock(m_mutex);
        m_inUse -= bytes;
    }
    // Wakes all, since a single wake-up could reach a thread whose ticket is not next.
    m_changed.notify_all();
}

qint64 ImageDecodeBudget::inUse() const
{
    const std::lock_guard lock(m_mutex);
    return m_inUse;
}

qint64 ImageDecodeBudget::peak() const
{
    const std::lock_guard lock(m_mutex);
    return m_peak;
}

void ImageDecodeBudget::resetPeak()
{
    const std::lock_guard lock(m_mutex);
    m_peak = m_inUse;
}

int ImageDecodeBudget::waiting() const
{
    const std::lock_guard lock(m_mutex);
    return int(m_nextTicket - m_serving);
}

ImageDecodeBudget::Grant::Grant(Grant &&other) noexcept
    : m_budget(std::exchange(other.m_budget, nullptr)), m_bytes(std::exchange(other.m_bytes, 0))
{
}

ImageDecodeBudget::Grant &ImageDecodeBudget::Grant::operator=(Grant &&other) noexcept
{
    if (this != &other) {
        release();
        m_budget = std::exchange(other.m_budget, nullptr);
        m_bytes = std::exchange(other.m_bytes, 0);
    }
    return *this;
}

ImageDecodeBudget::Grant::~Grant()
{
    release();
}

void ImageDecodeBudget::Grant::release()
{
    // Clearing the pointer makes a second call do nothing, so the bytes return once.
    if (m_budget)
        std::exchange(m_budget, nullptr)->release(m_bytes);
}
