/*
 * Exercises Platform::SerialExecutor and the main-thread helpers, with a new executor in each
 * test. Jobs are lambdas handed over with run() or post(). Their outcome comes back through
 * QFuture, through co_await inside a QCoro task, or through a function posted to the main thread.
 * Anything that must resume or run on the main thread needs its event loop, which QCoro::waitFor
 * and QTRY_VERIFY keep turning.
 */
#include "Platform/Async/MainThread.h"
#include "Platform/Async/SerialExecutor.h"

#include <QCoroFuture>
#include <QCoroTask>
#include <QTest>

#include <atomic>
#include <set>
#include <stdexcept>
#include <thread>

namespace {

// The code member exists only in this type, so a handler that can read it proves the exception was
// not reduced to its base class.
class CustomError : public std::runtime_error {
public:
    explicit CustomError(int code) : std::runtime_error("custom"), code(code) {}
    int code;
};


} // namespace

class TestAsync : public QObject {
    Q_OBJECT
private slots:
    void jobsRunInOrderOnOneThread();
    void exceptionKeepsItsTypeAcrossCoAwait();
    void coroutineResumesOnMainThread();
    void destructionAbandonsQueuedJobs();
    void postToMainThreadFromWorker();
};

void TestAsync::jobsRunInOrderOnOneThread()
{
    Platform::SerialExecutor executor(QStringLiteral("test.order"));
    std::vector<int> seen;
    std::set<std::thread::id> threads;
    QList<QFuture<int>> futures;
    for (int i = 0; i < 200; ++i) {
        // The index is captured by value because the loop moves on before the job runs. The
        // containers have no lock and rely on the jobs running one after another.
        futures << executor.run([&, i] {
            threads.insert(std::this_thread::get_id());
            seen.push_back(i);
            return i * 2;
        });
    }
    // result() blocks until its job has ended, so after this loop the containers can be read here.
    // Job 3, for example, gives 6.
    for (int i = 0; i < futures.size(); ++i)
        QCOMPARE(futures[i].result(), i * 2);
    QCOMPARE(seen.size(), size_t(200));
    for (int i = 0; i < 200; ++i)
        QCOMPARE(seen[size_t(i)], i);
    QCOMPARE(threads.size(), size_t(1));
    // A single thread id would also be seen if the jobs ran inline in the caller; this rules that
    // out.
    QVERIFY(*threads.begin() != std::this_thread::get_id());
}

void TestAsync::exceptionKeepsItsTypeAcrossCoAwait()
{
    Platform::SerialExecutor executor(QStringLiteral("test.throw"));
    // The coroutine reaches its captures through this closure, so the lambda is a named local that
    // outlives the wait.
    auto task = [&]() -> QCoro::Task<int> {
        try {
            co_await executor.run([]() -> int { throw CustomError(42); });
        } catch (const CustomError &e) {
            co_return e.code;
        } catch (...) {
            // -1 means the exception arrived as another type, 0 that none arrived; both differ
            // from 42.
            co_return -1;
        }
        co_return 0;
    };
    QCOMPARE(QCoro::waitFor(task()), 42);

    // The same for a job without a return value, whose future carries nothing but completion or
    // the exception.
    auto voidTask = [&]() -> QCoro::Task<int> {
        try {
            co_await executor.run([] { throw CustomError(7); });
        } catch (const CustomError &e) {
            co_return e.code;
        }
        co_return 0;
    };
    QCOMPARE(QCoro::waitFor(voidTask()), 7);
}

void TestAsync::coroutineResumesOnMainThread()
{
    Platform::SerialExecutor executor(QStringLiteral("test.resume"));
    QThread *const main = QThread::currentThread();
    auto task = [&]() -> QCoro::Task<bool> {
        bool ranElsewhere = co_await executor.run([main] { return QThread::currentThread() != main; });
        // Evaluated after the co_await, so it checks the thread the coroutine resumed on.
        co_return ranElsewhere && QThread::currentThread() == main;
    };
    QVERIFY(QCoro::waitFor(task()));
}

void TestAsync::destructionAbandonsQueuedJobs()
{
    std::atomic<bool> started{false};
    std::atomic<bool> sawStop{false};
    std::atomic<int> ran{0};
    QFuture<void> running;
    QList<QFuture<int>> queued;
    {
        Platform::SerialExecutor executor(QStringLiteral("test.shutdown"));
        // The job gets its own copy of the token, so it need not touch the executor while that is
        // being destroyed.
        const std::stop_token stop = executor.stopToken();
        running = executor.run([&, stop] {
            started = true;
            // Holds the queue until destruction begins.
            while (!stop.stop_requested())
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            sawStop = true;
            ++ran;
        });
        for (int i = 0; i < 5; ++i)
            queued << executor.run([&] { ++ran; return 1; });
        // Without this wait the destructor could come before the first job starts, and ran could
        // stay 0 instead of reaching 1.
        while (!started.load())
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Checked without waiting: the destructor must have let the running job finish.
    QVERIFY(sawStop.load());
    QCOMPARE(ran.load(), 1);
    QVERIFY(running.isFinished());
    for (auto &future : queued) {
        QVERIFY(future.isFinished());
        // The abandoned futures are finished with an exception, so result() throws instead of
        // blocking forever.
        QVERIFY_THROWS_EXCEPTION(Platform::ExecutorShutDown, future.result());
    }
    // Work handed to a dead executor's successor is unaffected.
    Platform::SerialExecutor next(QStringLiteral("test.next"));
    QCOMPARE(next.run([] { return 3; }).result(), 3);
}

void TestAsync::postToMainThreadFromWorker()
{
    Platform::SerialExecutor executor(QStringLiteral("test.post"));
    bool onMain = false;
    bool done = false;
    executor.post([&] {
        Platform::postToMainThread([&] {
            onMain = Platform::isMainThread();
            done = true;
        });
    });
    // Plain bools suffice, since the posted function and this polling both use the main thread.
    QTRY_VERIFY(done);
    QVERIFY(onMain);
}

QTEST_GUILESS_MAIN(TestAsync)
#include "tst_async.moc"
