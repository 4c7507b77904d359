#pragma once

#include <QString>

#include <exception>

// Why registering or unregistering the login item failed.
class LoginItemError : public std::exception {
public:
    enum class Case {
        // The autostart entry could not be written.
        WriteFailed,
        // The autostart entry could not be removed.
        RemoveFailed,
        // The user switched the entry off; only the user may switch it on again.
        SwitchedOffByUser,
    };

    LoginItemError(Case errorCase, QString path, QString reason = {});

    Case errorCase() const { return m_case; }
    const QString &path() const { return m_path; }
    const QString &reason() const { return m_reason; }

    // The user-facing sentence.
    QString description() const;
    QString recoverySuggestion() const;
    // Every detail, for the log: "LoginItemError.writeFailed(path: …, reason: …)".
    QString debugDescription() const;

    const char *what() const noexcept override;

private:
    Case m_case;
    QString m_path;
    QString m_reason;
    QByteArray m_what;
};
