#pragma once

#include <QCoreApplication>
#include <QMetaObject>
#include <QObject>
#include <QPointer>
#include <QThread>

#include <utility>

namespace Platform {

// Runs fn later on the thread of context (a main-thread model, usually), from any thread.
// Dropped when context is destroyed first.
template <typename F>
void postTo(QObject *context, F &&fn)
{
    QMetaObject::invokeMethod(context, std::forward<F>(fn), Qt::QueuedConnection);
}

// Runs fn later on the main thread, from any thread.
template <typename F>
void postToMainThread(F &&fn)
{
    postTo(QCoreApplication::instance(), std::forward<F>(fn));
}

inline bool isMainThread()
{
    auto *app = QCoreApplication::instance();
    return app && QThread::currentThread() == app->thread();
}

} // namespace Platform
