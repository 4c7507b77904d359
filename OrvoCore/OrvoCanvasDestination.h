#pragma once

#include <QList>
#include <QPair>
#include <QString>
#include <QUuid>

#include <optional>

// One place a canvas's prints go to. Optional texts are present (maybe empty) exactly when
// their element occurred in the destination.
struct OrvoCanvasDestination {
    enum class Kind {
        Printer,
        Filepath,
    };

    // "printer", "filepath".
    static QString toString(Kind kind);
    // Exact, case-sensitive match of the stored form.
    static std::optional<Kind> fromString(const QString &text);

    QUuid id;
    Kind kind = Kind::Filepath;
    std::optional<QString> queue;
    std::optional<QString> model;
    std::optional<QString> papersize;
    std::optional<QString> gravity;
    std::optional<qint64> copies;
    std::optional<QString> filepath;
    QList<QPair<QString, QString>> extras;
};
