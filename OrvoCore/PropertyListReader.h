#pragma once

#include <QByteArray>
#include <QString>
#include <QVariant>

#include <optional>

// Reads XML property lists into QVariants that keep each value's kind: QString, qint64, double,
// bool, QDateTime (UTC), QByteArray (data), QVariantList (array) and QVariantMap (dict).
// Binary property lists are not read.
class PropertyListReader {
public:
    // Metadata lists are small; anything larger is refused rather than read into memory.
    static constexpr qint64 maximumFileSize = 16 * 1024 * 1024;
    // Deeper nesting is refused, so a hostile file cannot exhaust the stack.
    static constexpr int maximumDepth = 128;

    static std::optional<QVariant> readFile(const QString &path);
    static std::optional<QVariant> read(const QByteArray &xml);
};
