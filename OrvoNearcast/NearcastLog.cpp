#include "OrvoNearcast/NearcastLog.h"

#include <atomic>

namespace NearcastLog {

namespace {

// The flag keeps the common case (no handler) to one relaxed load; the pointer is swapped
// atomically so a report on another thread holds its own reference while a handler changes.
std::atomic<bool> installed{false};

std::atomic<std::shared_ptr<const Handler>> &slot()
{
    static std::atomic<std::shared_ptr<const Handler>> instance;
    return instance;
}

} // namespace

void setHandler(Handler handler)
{
    if (handler) {
        slot().store(std::make_shared<const Handler>(std::move(handler)));
        installed.store(true, std::memory_order_release);
    } else {
        installed.store(false, std::memory_order_release);
        slot().store(nullptr);
    }
}

Handler handler()
{
    const std::shared_ptr<const Handler> current = slot().load();
    return current ? *current : Handler();
}

bool hasHandler() noexcept
{
    return installed.load(std::memory_order_acquire);
}

namespace detail {

std::shared_ptr<const Handler> currentHandler()
{
    return slot().load();
}

void deliver(const Handler &handler, NearcastLogLevel level, QAnyStringView category, const QString &message) noexcept
{
    // Reporting never fails the reporter.
    try {
        handler(level, category.toString(), message);
    } catch (...) {
    }
}

} // namespace detail

} // namespace NearcastLog
