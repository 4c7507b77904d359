#pragma once

#include <QByteArray>
#include <QString>

#include <exception>
#include <optional>

// A sites document that could not be read or written for a reason of the file system: the
// file's name and the system's reason, for the user; the path as well, for the log.
class SitesFileError : public std::exception {
public:
    enum class Operation {
        Read,
        Write,
        TemporaryExport,
    };

    SitesFileError(Operation operation, QString path, QString reason);
    // A document larger than a sites file may be (SitesFile::maximumSize): refused unread.
    static SitesFileError tooLarge(QString path);

    Operation operation() const { return m_operation; }
    bool isTooLarge() const { return m_tooLarge; }
    QString path() const { return m_path; }
    QString reason() const { return m_reason; }

    QString description() const;
    std::optional<QString> recoverySuggestion() const;
    // "<operation> <path>: <reason>", in UTF-8.
    const char *what() const noexcept override { return m_what.constData(); }

private:
    Operation m_operation;
    QString m_path;
    QString m_reason;
    QByteArray m_what;
    bool m_tooLarge = false;
};
