#pragma once

#include "OrvoNearcast/NearcastLogLevel.h"

#include <QAnyStringView>
#include <QLatin1StringView>
#include <QString>

#include <functional>
#include <memory>
#include <utility>

// The module's only way to report diagnostics: one optional process-wide handler that the
// embedding application may install. Without one, a report costs one atomic read and its
// message is never built. The handler may be set, replaced or removed from any thread while
// reports run; a handler must itself accept calls from any thread, also concurrently.
namespace NearcastLog {

using Handler = std::function<void(NearcastLogLevel level, const QString &category, const QString &message)>;

namespace Category {
inline constexpr QLatin1StringView discovery{"nearcast.discovery"};
inline constexpr QLatin1StringView advertise{"nearcast.advertise"};
inline constexpr QLatin1StringView receive{"nearcast.receive"};
inline constexpr QLatin1StringView send{"nearcast.send"};
inline constexpr QLatin1StringView pairing{"nearcast.pairing"};
} // namespace Category

// An empty function removes the handler.
void setHandler(Handler handler);
// The installed handler, or an empty function.
Handler handler();
bool hasHandler() noexcept;

namespace detail {
std::shared_ptr<const Handler> currentHandler();
void deliver(const Handler &handler, NearcastLogLevel level, QAnyStringView category, const QString &message) noexcept;
} // namespace detail

// message: a callable returning the text; called at most once, and only for an installed handler.
template <typename MessageFn>
void log(NearcastLogLevel level, QAnyStringView category, MessageFn &&message)
{
    if (!hasHandler())
        return;
    const std::shared_ptr<const Handler> current = detail::currentHandler();
    if (!current)
        return;
    detail::deliver(*current, level, category, QString(std::forward<MessageFn>(message)()));
}

template <typename MessageFn>
void debug(QAnyStringView category, MessageFn &&message)
{
    log(NearcastLogLevel::debug, category, std::forward<MessageFn>(message));
}

template <typename MessageFn>
void info(QAnyStringView category, MessageFn &&message)
{
    log(NearcastLogLevel::info, category, std::forward<MessageFn>(message));
}

template <typename MessageFn>
void error(QAnyStringView category, MessageFn &&message)
{
    log(NearcastLogLevel::error, category, std::forward<MessageFn>(message));
}

} // namespace NearcastLog
