/*
 * Suspends a coroutine on a QFuture until the matching promise is finished. pass() parks the
 * operation on m_future, while open(), fail() and a stop request all go through release(), where
 * m_released under m_mutex lets only the first one set the outcome. pass() then reads that outcome
 * and returns or throws.
 */
#include "FerrolinkKit/tests/support/FakeGate.h"

#include <QCoroFuture>
#include <QDeadlineTimer>
#include <QEventLoop>
#include <QTimer>

FakeGate::FakeGate()
{
    m_future = m_promise.future();
    m_promise.start();
}

FakeGate::~FakeGate()
{
    std::lock_guard lock(m_mutex);
    if (!m_released) {
        m_released = true;
        m_promise.finish();
    }
}

bool FakeGate::isReleased() const
{
    std::lock_guard lock(m_mutex);
    return m_released;
}

bool FakeGate::waitUntilReached(int timeoutMs)
{
    // The signal is not repeated for an operation that arrived earlier, so without this test the
    // loop would run until the timeout.
    if (m_reached)
        return true;
    QEventLoop loop;
    QTimer timer;
    timer.setSingleShot(true);
    QObject::connect(&timer, &QTimer::timeout, &loop, &QEventLoop::quit);
    QObject::connect(this, &FakeGate::reached, &loop, &QEventLoop::quit);
    timer.start(timeoutMs);
    loop.exec();
    return m_reached;
}

void FakeGate::open()
{
    release(Outcome::Open, std::nullopt);
}

void FakeGate::fail(TransferError error)
{
    release(Outcome::Fail, std::move(error));
}

bool FakeGate::sendProgress(TransferProgress progress)
{
    if (!m_reporter)
        return false;
    m_reporter(std::move(progress));
    return true;
}

void FakeGate::release(Outcome outcome, std::optional<TransferError> error)
{
    std::lock_guard lock(m_mutex);
    // A late open() after a cancellation must not overwrite the outcome or finish the promise
    // twice.
    if (m_released)
        return;
    m_released = true;
    m_outcome = outcome;
    m_error = std::move(error);
    m_promise.finish();
}

QCoro::Task<void> FakeGate::pass(std::function<void(TransferProgress)> reporter,
                                 std::stop_token stop)
{
    // Set before the signal, so that a slot connected to reached() can already call
    // sendProgress().
    m_reporter = std::move(reporter);
    m_reached = true;
    emit reached();
    {
        // May run on whichever thread asks for the stop.
        std::stop_callback onStop(stop, [this] { release(Outcome::Cancelled, std::nullopt); });
        // If the stop was requested earlier, the callback has already run in its constructor and
        // the future is finished before this wait.
        co_await m_future;
    }
    m_reporter = nullptr;
    Outcome outcome;
    std::optional<TransferError> error;
    {
        std::lock_guard lock(m_mutex);
        outcome = m_outcome;
        error = m_error;
    }
    if (outcome == Outcome::Cancelled)
        throw TransferError::cancelled();
    if (outcome == Outcome::Fail && error)
        throw *error;
}
