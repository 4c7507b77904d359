#pragma once

#include <QtGlobal>

#include <functional>
#include <optional>

// Read and write access to an index the caller stores; absent when nothing is shown.
struct PresentedIndexBinding {
    std::function<std::optional<qint64>()> get;
    std::function<void(std::optional<qint64>)> set;
};
