#pragma once

#include <QFuture>
#include <QPromise>
#include <QString>

#include <condition_variable>
#include <deque>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <type_traits>

namespace Platform {

// Thrown into the future of a job that never ran because its executor was destroyed first.
class ExecutorShutDown : public std::exception {
public:
    const char *what() const noexcept override { return "the serial executor was shut down"; }
};

// One thread and a FIFO of jobs: the home of an actor's state. Jobs run one at a time in the
// order they were queued. Long jobs take a std::stop_token from their owner (who keeps the
// std::stop_source) and check it where they can stop cleanly.
//
// Destruction requests stop on stopToken(), lets the running job finish, completes every job
// still queued with ExecutorShutDown without running it, and joins the thread. It must not
// happen on the executor's own thread.
class SerialExecutor {
public:
    explicit SerialExecutor(QString name);
    ~SerialExecutor();

    SerialExecutor(const SerialExecutor &) = delete;
    SerialExecutor &operator=(const SerialExecutor &) = delete;

    // Queues fn; the future carries its result, or the exception it threw with its own type.
    template <typename F>
    auto run(F &&fn) -> QFuture<std::invoke_result_t<std::decay_t<F>>>
    {
        using R = std::invoke_result_t<std::decay_t<F>>;
        auto promise = std::make_shared<QPromise<R>>();
        QFuture<R> future = promise->future();
        promise->start();
        Job job;
        job.run = [promise, fn = std::forward<F>(fn)]() mutable {
            try {
                if constexpr (std::is_void_v<R>) {
                    std::invoke(fn);
                } else {
                    promise->addResult(std::invoke(fn));
                }
            } catch (...) {
                promise->setException(std::current_exception());
            }
            promise->finish();
        };
        job.abandon = [promise] {
            promise->setException(std::make_exception_ptr(ExecutorShutDown()));
            promise->finish();
        };
        enqueue(std::move(job));
        return future;
    }

    // Queues fn without a future; an exception it throws is swallowed.
    void post(std::function<void()> fn);

    // Blocks until every job queued before this call has run. Not from the executor's thread.
    void waitForIdle();

    bool isCurrentThread() const;

    // Stop is requested when destruction begins, so a long job can end early.
    std::stop_token stopToken() const { return m_stop.get_token(); }
    const QString &name() const { return m_name; }

private:
    struct Job {
        std::function<void()> run;
        std::function<void()> abandon;
    };

    void enqueue(Job job);
    void loop();

    const QString m_name;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::deque<Job> m_jobs;
    bool m_stopping = false;
    std::stop_source m_stop;
    std::thread m_thread;
};

} // namespace Platform
