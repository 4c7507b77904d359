#pragma once

#include "FerrolinkKit/TransferSession.h"

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>

// A real session with another client's doings played in while a transfer runs: on the first
// progress report of the n-th download or upload (counted from 0 over all the sessions that share
// the counter, so over a queue's reconnections too) it runs a hook on the session's thread with
// the transfer's target, a download's local destination path or an upload's remote path, while
// the bytes still go into the staging file. Everything else goes to the inner session unchanged.
class HookedSession : public TransferSession {
public:
    enum class Direction {
        Download,
        Upload,
    };
    using Hook = std::function<void(const QString &target)>;

    HookedSession(std::shared_ptr<TransferSession> inner, Direction direction, int nth, Hook hook,
                  std::shared_ptr<std::atomic<int>> counter)
        : TransferSession(inner->site()), m_inner(std::move(inner)), m_direction(direction), m_nth(nth),
          m_hook(std::move(hook)), m_counter(std::move(counter))
    {
    }

    QCoro::Task<bool> isConnected() override { co_return co_await m_inner->isConnected(); }
    QCoro::Task<void> connect(std::optional<QString> secret, std::stop_token stop) override
    {
        co_await m_inner->connect(secret, stop);
    }
    QCoro::Task<void> disconnect() override { co_await m_inner->disconnect(); }
    QCoro::Task<QString> defaultDirectory(std::stop_token stop) override
    {
        co_return co_await m_inner->defaultDirectory(stop);
    }
    QCoro::Task<QList<RemoteFile>> list(QString path, std::stop_token stop) override
    {
        co_return co_await m_inner->list(path, stop);
    }
    QCoro::Task<void> makeDirectory(QString path) override { co_await m_inner->makeDirectory(path); }
    QCoro::Task<void> remove(QString path, bool isDirectory) override { co_await m_inner->remove(path, isDirectory); }
    QCoro::Task<void> rename(QString from, QString to) override { co_await m_inner->rename(from, to); }
    QCoro::Task<QString> upload(QUrl localURL, QString remotePath, ExistingTarget existing, ProgressHandler progress,
                                std::stop_token stop) override
    {
        ProgressHandler handler = hooked(Direction::Upload, remotePath, std::move(progress));
        co_return co_await m_inner->upload(localURL, remotePath, existing, std::move(handler), stop);
    }
    QCoro::Task<QUrl> download(QString remotePath, QUrl to, ProgressHandler progress, std::stop_token stop) override
    {
        ProgressHandler handler = hooked(Direction::Download, to.toLocalFile(), std::move(progress));
        co_return co_await m_inner->download(remotePath, to, std::move(handler), stop);
    }

private:
    ProgressHandler hooked(Direction direction, const QString &target, ProgressHandler progress)
    {
        if (direction != m_direction || !m_hook || (*m_counter)++ != m_nth)
            return progress;
        auto once = std::make_shared<std::once_flag>();
        return [progress, once, hook = m_hook, target](TransferProgress report) {
            std::call_once(*once, hook, target);
            if (progress)
                progress(std::move(report));
        };
    }

    std::shared_ptr<TransferSession> m_inner;
    Direction m_direction;
    int m_nth;
    Hook m_hook;
    std::shared_ptr<std::atomic<int>> m_counter;
};
