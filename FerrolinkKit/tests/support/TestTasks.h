#pragma once

#include "FerrolinkKit/TransferError.h"

#include <QCoroTask>
#include <QEventLoop>

#include <exception>
#include <optional>
#include <type_traits>
#include <utility>

// QCoro 0.8's waitFor() swallows an exception thrown by the task and then never returns. Tests
// wait with this instead: it runs a nested event loop until the task ends and rethrows what
// the task threw.
namespace TestTasks {

template <typename T>
T wait(QCoro::Task<T> task)
{
    QEventLoop loop;
    bool done = false;
    std::exception_ptr failure;
    std::conditional_t<std::is_void_v<T>, bool, std::optional<T>> result {};
    auto runner = [&]() -> QCoro::Task<void> {
        try {
            if constexpr (std::is_void_v<T>)
                co_await task;
            else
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
    if constexpr (!std::is_void_v<T>)
        return std::move(*result);
}

// Runs a task to its end; the TransferError it failed with, or nothing when it succeeded.
// Any other exception goes on to the test.
template <typename T>
std::optional<TransferError> transferFailure(QCoro::Task<T> task)
{
    try {
        wait(std::move(task));
    } catch (const TransferError &error) {
        return error;
    }
    return std::nullopt;
}

} // namespace TestTasks
