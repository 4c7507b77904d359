#pragma once

#include "OrvoNearcast/NearcastReceiver/ReceiverTimeLimits.h"
#include "OrvoNearcast/TimeoutError.h"

#include <QCoroTask>

#include <condition_variable>
#include <exception>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <utility>

class NearcastReceiver;
class RefusalLog;
class ReplayCache;

// A receive session's way to its receiver, which lives on the main thread: work is queued there
// and the session's thread waits for the answer. Every wait also ends when the receiver goes
// away (its destructor requests stop on the token), so the receiver can wait for its sessions.
class ReceiverLink {
public:
    // The receiver is going away, or there never was one.
    class Gone : public std::exception {
    public:
        const char *what() const noexcept override { return "the receiver has gone away"; }
    };

    // Without a receiver: every call throws Gone.
    ReceiverLink() = default;
    ReceiverLink(NearcastReceiver *receiver, std::stop_token stop, std::shared_ptr<ReplayCache> replay,
                 std::shared_ptr<RefusalLog> refusals = {});

    bool isGone() const;
    // Shared by all sessions and safe from any thread; null without a receiver.
    ReplayCache *replay() const { return m_replay.get(); }
    // Where lines about a peer's failed requests go, bounded per host; safe from any thread;
    // null without a receiver.
    RefusalLog *refusals() const { return m_refusals.get(); }

    // Runs fn(receiver) on the main thread and returns its value; rethrows what fn threw.
    // Throws Gone, or Nearcast::TimeoutError once the deadline has passed.
    template <typename R, typename F>
    R call(F fn, std::optional<Nearcast::Deadline> deadline = std::nullopt) const
    {
        auto settler = std::make_shared<Settler<R>>();
        const std::shared_ptr<Box<R>> box = settler->box;
        // Only the job holds the settler: a job that is dropped abandons the box.
        post([settler = std::move(settler), fn = std::move(fn)](NearcastReceiver &receiver) mutable {
            try {
                settler->box->set(fn(receiver));
            } catch (...) {
                settler->box->fail(std::current_exception());
            }
        });
        return wait(*box, deadline);
    }

    // The same for a coroutine fn(receiver) -> QCoro::Task<R> that runs on the main thread. When
    // the deadline passes first the coroutine runs on to its own end; its result is dropped.
    template <typename R, typename F>
    R callAsync(F fn, Nearcast::Deadline deadline) const
    {
        auto settler = std::make_shared<Settler<R>>();
        const std::shared_ptr<Box<R>> box = settler->box;
        post([settler = std::move(settler), fn = std::move(fn)](NearcastReceiver &receiver) mutable {
            try {
                settle<R>(settler, fn(receiver));
            } catch (...) {
                settler->box->fail(std::current_exception());
            }
        });
        return wait(*box, deadline);
    }

    // Queues the job on the main thread without waiting; dropped when there is no receiver or it
    // is going away.
    void post(std::function<void(NearcastReceiver &)> job) const;

private:
    template <typename R>
    struct Box {
        std::mutex lock;
        std::condition_variable_any changed;
        std::optional<R> value;
        std::exception_ptr error;
        bool abandoned = false;

        bool isSettled() const { return value.has_value() || error || abandoned; }
        void set(R result)
        {
            {
                std::lock_guard guard(lock);
                if (isSettled())
                    return;
                value.emplace(std::move(result));
            }
            changed.notify_all();
        }
        void fail(std::exception_ptr failure)
        {
            {
                std::lock_guard guard(lock);
                if (isSettled())
                    return;
                error = std::move(failure);
            }
            changed.notify_all();
        }
        void abandon()
        {
            {
                std::lock_guard guard(lock);
                if (isSettled())
                    return;
                abandoned = true;
            }
            changed.notify_all();
        }
    };

    // Abandons its box when the last holder lets go unanswered: the queued work was dropped
    // with the receiver, or the receiver was shutting down when it ran.
    template <typename R>
    struct Settler {
        std::shared_ptr<Box<R>> box = std::make_shared<Box<R>>();
        Settler() = default;
        Settler(const Settler &) = delete;
        Settler &operator=(const Settler &) = delete;
        ~Settler() { box->abandon(); }
    };

    template <typename R>
    static QCoro::Task<> settle(std::shared_ptr<Settler<R>> settler, QCoro::Task<R> task)
    {
        try {
            settler->box->set(co_await std::move(task));
        } catch (...) {
            settler->box->fail(std::current_exception());
        }
    }

    template <typename R>
    R wait(Box<R> &box, std::optional<Nearcast::Deadline> deadline) const
    {
        std::unique_lock guard(box.lock);
        const auto settled = [&box] { return box.isSettled(); };
        const bool done = deadline ? box.changed.wait_until(guard, m_stop, *deadline, settled)
                                   : box.changed.wait(guard, m_stop, settled);
        if (!done) {
            if (m_stop.stop_requested())
                throw Gone();
            throw Nearcast::TimeoutError();
        }
        if (box.error)
            std::rethrow_exception(box.error);
        if (box.abandoned)
            throw Gone();
        return std::move(*box.value);
    }

    NearcastReceiver *m_receiver = nullptr;
    std::stop_token m_stop;
    std::shared_ptr<ReplayCache> m_replay;
    std::shared_ptr<RefusalLog> m_refusals;
};
