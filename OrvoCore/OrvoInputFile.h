#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

// The one way the template library reads a local file whole. Anything but a regular file
// (after following links) is refused before an open could block on it: a pipe without a
// writer would hang the reader for ever, and a device may never end.
class OrvoInputFile {
public:
    enum class Failure {
        NotRegular, // missing, a folder, a pipe, a device, a socket
        CannotOpen,
        TooLarge,
        ReadFailed,
    };

    // Every reader's cap: templates, canvases and packages are a few kilobytes.
    static constexpr qint64 defaultLimit = 32 * 1024 * 1024;

    // The whole file, or why not (failure() and reason()).
    static OrvoInputFile read(const QString &path, qint64 limit = defaultLimit);

    bool ok() const { return m_bytes.has_value(); }
    const QByteArray &bytes() const { return *m_bytes; }
    Failure failure() const { return m_failure; }
    // A sentence for the user: "It isn't a regular file.", the system's error text, …
    QString reason() const { return m_reason; }

private:
    std::optional<QByteArray> m_bytes;
    Failure m_failure = Failure::CannotOpen;
    QString m_reason;
};
