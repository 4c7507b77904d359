#pragma once

#include "FerrolinkKit/TransferError.h"
#include "FerrolinkKit/TransferProgress.h"

#include <QCoroTask>
#include <QFuture>
#include <QObject>
#include <QPromise>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>

// A barrier that holds one operation of a fake session until the test lets it go: the
// operation reaches the gate before it does anything (no work, no failure, no result) and
// waits there without blocking the event loop. The test then opens it, makes the operation
// fail, or sends progress reports through the waiting transfer. A stop request on the
// transfer's token ends the wait with a cancellation.
class FakeGate : public QObject {
    Q_OBJECT
public:
    FakeGate();
    ~FakeGate() override;

    // An operation is waiting here (or has waited and gone on).
    bool isReached() const { return m_reached; }
    // The gate has been opened, failed or cancelled.
    bool isReleased() const;

    // Runs the event loop until an operation reaches the gate; false after timeoutMs.
    bool waitUntilReached(int timeoutMs = 5000);

    // Lets the operation go on and do its work.
    void open();
    // Ends the waiting operation with this error instead.
    void fail(TransferError error);
    // Hands one report to the waiting transfer's progress handler, on the thread the session
    // uses for progress. Returns false when the operation has no handler (or has not arrived).
    bool sendProgress(TransferProgress progress);

signals:
    void reached();

private:
    friend class FakeTransferSession;

    enum class Outcome { Open, Fail, Cancelled };

    // Called by the session when its operation arrives; throws the gate's error or
    // TransferError::cancelled() after a stop request.
    QCoro::Task<void> pass(std::function<void(TransferProgress)> reporter, std::stop_token stop);
    void release(Outcome outcome, std::optional<TransferError> error);

    mutable std::mutex m_mutex;
    QPromise<void> m_promise;
    QFuture<void> m_future;
    bool m_released = false;
    Outcome m_outcome = Outcome::Open;
    std::optional<TransferError> m_error;
    bool m_reached = false;
    std::function<void(TransferProgress)> m_reporter;
};
