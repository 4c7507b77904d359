#pragma once

#include <QDateTime>
#include <QList>
#include <QMap>
#include <QString>
#include <QUrl>

#include <optional>

// What is known about one photo or media file, in the shape the photo detail view shows it.
struct UnifiedPhotoInfo {
    struct Dimensions {
        qint64 width = 0;
        qint64 height = 0;
    };

    // Labels may repeat; a list keeps its order.
    struct Row {
        QString label;
        QString value;
        bool operator==(const Row &) const = default;
    };
    using Rows = QList<Row>;

    // The three row lists of a metadata file, in the order extra, composite, colour.
    struct MetadataRows {
        Rows extraRows;
        Rows compositeRows;
        Rows colorRows;
    };

    QString title;
    std::optional<QString> subtitle;
    std::optional<Dimensions> dimensions;
    std::optional<qint64> fileSize;
    std::optional<QString> fileType;
    std::optional<QDateTime> capturedDate;
    std::optional<QDateTime> modifiedDate;
    std::optional<double> duration;
    bool isRaw = false;
    Rows extraRows;
    Rows compositeRows;
    Rows colorRows;

    UnifiedPhotoInfo() = default;
    UnifiedPhotoInfo(QString title, std::optional<QString> subtitle, std::optional<Dimensions> dimensions,
                     std::optional<qint64> fileSize, std::optional<QString> fileType,
                     std::optional<QDateTime> capturedDate, std::optional<QDateTime> modifiedDate,
                     std::optional<double> duration, bool isRaw, Rows extraRows, Rows compositeRows,
                     Rows colorRows);

    // Never fails: what cannot be read gives empty lists. (Named apart from the fields they fill.)
    static MetadataRows rowsFromMetadataFile(const QUrl &url);
    static Rows compositeRowsFrom(const QMap<QString, QString> &from);
    static Rows colorRowsFrom(const QMap<QString, QString> &from);
};
