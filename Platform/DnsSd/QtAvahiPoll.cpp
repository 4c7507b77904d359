#include "Platform/DnsSd/QtAvahiPoll.h"

#include <avahi-common/timeval.h>

#include <QAbstractEventDispatcher>
#include <QSocketNotifier>
#include <QTimer>

#include <memory>

// avahi declares these as opaque; the adapter gives them their body.
struct AvahiWatch {
    int fd = -1;
    AvahiWatchEvent wanted = static_cast<AvahiWatchEvent>(0);
    AvahiWatchEvent happened = static_cast<AvahiWatchEvent>(0);
    AvahiWatchCallback callback = nullptr;
    void *userdata = nullptr;
    std::unique_ptr<QSocketNotifier> read;
    std::unique_ptr<QSocketNotifier> write;
    bool dispatching = false;
    bool freed = false;
};

struct AvahiTimeout {
    AvahiTimeoutCallback callback = nullptr;
    void *userdata = nullptr;
    std::unique_ptr<QTimer> timer;
    bool dispatching = false;
    bool freed = false;
};

namespace Platform::DnsSd {

namespace {

// A notifier or timer must not be deleted while it is emitting; hand it to the event loop.
template <typename T>
void retire(std::unique_ptr<T> &object)
{
    if (!object)
        return;
    object->disconnect();
    T *raw = object.release();
    raw->deleteLater();
}

void dispatchWatch(AvahiWatch *w, AvahiWatchEvent event)
{
    w->dispatching = true;
    w->happened = event;
    w->callback(w, w->fd, event, w->userdata);
    w->happened = static_cast<AvahiWatchEvent>(0);
    w->dispatching = false;
    if (w->freed) {
        retire(w->read);
        retire(w->write);
        delete w;
    }
}

void applyWatchEvents(AvahiWatch *w, AvahiWatchEvent events)
{
    w->wanted = events;
    // Errors and hang-ups wake a read notifier too, so IN covers ERR and HUP.
    const bool wantRead = events & (AVAHI_WATCH_IN | AVAHI_WATCH_ERR | AVAHI_WATCH_HUP);
    const bool wantWrite = events & AVAHI_WATCH_OUT;
    if (wantRead && !w->read) {
        w->read = std::make_unique<QSocketNotifier>(w->fd, QSocketNotifier::Read);
        QObject::connect(w->read.get(), &QSocketNotifier::activated, w->read.get(),
                         [w] { dispatchWatch(w, AVAHI_WATCH_IN); });
    }
    if (wantWrite && !w->write) {
        w->write = std::make_unique<QSocketNotifier>(w->fd, QSocketNotifier::Write);
        QObject::connect(w->write.get(), &QSocketNotifier::activated, w->write.get(),
                         [w] { dispatchWatch(w, AVAHI_WATCH_OUT); });
    }
    if (w->read)
        w->read->setEnabled(wantRead);
    if (w->write)
        w->write->setEnabled(wantWrite);
}

AvahiWatch *watchNew(const AvahiPoll *, int fd, AvahiWatchEvent event, AvahiWatchCallback callback,
                     void *userdata)
{
    auto *w = new AvahiWatch;
    w->fd = fd;
    w->callback = callback;
    w->userdata = userdata;
    applyWatchEvents(w, event);
    return w;
}

void watchUpdate(AvahiWatch *w, AvahiWatchEvent event)
{
    applyWatchEvents(w, event);
}

AvahiWatchEvent watchGetEvents(AvahiWatch *w)
{
    return w->happened;
}

void watchFree(AvahiWatch *w)
{
    if (w->read)
        w->read->setEnabled(false);
    if (w->write)
        w->write->setEnabled(false);
    if (w->dispatching) {
        w->freed = true; // deleted when its callback returns
        return;
    }
    w->read.reset();
    w->write.reset();
    delete w;
}

void armTimeout(AvahiTimeout *t, const struct timeval *tv)
{
    if (!tv) {
        t->timer->stop();
        return;
    }
    // avahi_age is "now minus tv" in microseconds; round the wait up to whole milliseconds.
    const AvahiUsec wait = -avahi_age(tv);
    const int ms = wait <= 0 ? 0 : static_cast<int>(std::min<AvahiUsec>((wait + 999) / 1000, 24 * 3600 * 1000));
    // The client freed after the application object has gone still closes its D-Bus
    // connection, which asks for a timer that no loop could run any more.
    if (!QAbstractEventDispatcher::instance(t->timer->thread()))
        return;
    t->timer->start(ms);
}

AvahiTimeout *timeoutNew(const AvahiPoll *, const struct timeval *tv, AvahiTimeoutCallback callback,
                         void *userdata)
{
    auto *t = new AvahiTimeout;
    t->callback = callback;
    t->userdata = userdata;
    t->timer = std::make_unique<QTimer>();
    t->timer->setSingleShot(true);
    t->timer->setTimerType(Qt::PreciseTimer);
    QObject::connect(t->timer.get(), &QTimer::timeout, t->timer.get(), [t] {
        t->dispatching = true;
        t->callback(t, t->userdata);
        t->dispatching = false;
        if (t->freed) {
            retire(t->timer);
            delete t;
        }
    });
    armTimeout(t, tv);
    return t;
}

void timeoutUpdate(AvahiTimeout *t, const struct timeval *tv)
{
    armTimeout(t, tv);
}

void timeoutFree(AvahiTimeout *t)
{
    t->timer->stop();
    if (t->dispatching) {
        t->freed = true;
        return;
    }
    t->timer.reset();
    delete t;
}

} // namespace

QtAvahiPoll::QtAvahiPoll()
{
    m_poll.userdata = this;
    m_poll.watch_new = watchNew;
    m_poll.watch_update = watchUpdate;
    m_poll.watch_get_events = watchGetEvents;
    m_poll.watch_free = watchFree;
    m_poll.timeout_new = timeoutNew;
    m_poll.timeout_update = timeoutUpdate;
    m_poll.timeout_free = timeoutFree;
}

} // namespace Platform::DnsSd
