#pragma once

#include <QString>

#include <cstdint>
#include <stdexcept>

// A STATUS reply other than SSH_FX_OK, kept exactly as the server sent it.
class SftpStatusError : public std::runtime_error {
public:
    SftpStatusError(uint32_t code, QString message, QString languageTag);

    uint32_t code() const { return m_code; }
    const QString &message() const { return m_message; }
    const QString &languageTag() const { return m_languageTag; }
    // The status code's standard name ("SSH_FX_NO_SUCH_FILE", "SSH_FX_42").
    QString codeName() const;

private:
    uint32_t m_code;
    QString m_message;
    QString m_languageTag;
};
