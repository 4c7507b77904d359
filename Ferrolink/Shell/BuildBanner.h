#pragma once

#include <QString>

#include <optional>

// The one-line description of the running build shown in the main window's footer:
// "<name> v<version> (<build>) [<commit>] <compiler> Qt <version>".
struct BuildBanner {
    std::optional<QString> name;
    std::optional<QString> version;
    std::optional<QString> build;
    QString commit = QStringLiteral("unknown"); // seven hex digits, or "unknown"
    std::optional<QString> compiler;            // "GCC 12.2.0"
    std::optional<QString> qtVersion;

    // The values this program was built with.
    static BuildBanner current();
    // Missing parts read "App", "0.0", "0" and "?"; an unknown commit is left out.
    QString text() const;
};

// The banner of the running program.
QString buildBanner();
