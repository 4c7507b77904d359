#pragma once

#include <QDateTime>
#include <QString>

#include <optional>

// The values a stamp layer can show, known only at print time.
struct OrvoStampContext {
    std::optional<QString> filename;
    QDateTime now;
    std::optional<QString> packageName;
    std::optional<QString> templateName;
    std::optional<QString> groupCode;

    OrvoStampContext() = default;
    OrvoStampContext(std::optional<QString> filename, QDateTime now, std::optional<QString> packageName,
                     std::optional<QString> templateName, std::optional<QString> groupCode)
        : filename(std::move(filename)), now(std::move(now)), packageName(std::move(packageName)),
          templateName(std::move(templateName)), groupCode(std::move(groupCode)) {}

    // Shared, made on first use with every optional absent and `now` the moment of that use.
    static const OrvoStampContext &empty();
};
