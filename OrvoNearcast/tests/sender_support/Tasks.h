#pragma once

#include "OrvoNearcast/NearcastError.h"

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>

// Runs a task to its end in a nested event loop and rethrows what it threw (QCoro's own
// waitFor never returns from a task that throws).
namespace SenderTasks {

template <typename T>
T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::optional<T> result;
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            result.emplace(co_await task);
        } catch (...) {
            failure = std::current_exception();
        }
        done = true;
        loop.quit();
    };
    auto running = runner();
    if (!done)
        loop.exec();
    if (failure)
        std::rethrow_exception(failure);
    return std::move(*result);
}

template <typename T>
std::optional<NearcastError> failure(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
    } catch (const NearcastError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace SenderTasks

namespace QTest {
// What a comparison of a failure shows when it fails.
inline char *toString(const std::optional<NearcastError> &error)
{
    if (!error)
        return qstrdup("no failure");
    return qstrdup(QStringLiteral("%1 (%2): %3").arg(error->code()).arg(error->httpStatus()).arg(error->message()).toUtf8().constData());
}
inline char *toString(const NearcastError &error)
{
    return toString(std::optional<NearcastError>(error));
}
} // namespace QTest
