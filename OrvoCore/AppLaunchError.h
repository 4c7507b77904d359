#pragma once

#include <QString>

#include <exception>

// A companion application could not be launched because it is not installed.
class AppLaunchError : public std::exception {
public:
    enum class Kind { NotInstalled };

    static AppLaunchError notInstalled(const QString &bundleIdentifier);

    Kind kind() const { return m_kind; }
    QString bundleIdentifier() const { return m_bundleIdentifier; }
    // "<last piece> is not installed (no application found for "<identifier>")"
    QString description() const;
    const char *what() const noexcept override { return m_what.constData(); }

private:
    AppLaunchError(Kind kind, QString bundleIdentifier);

    Kind m_kind;
    QString m_bundleIdentifier;
    QByteArray m_what;
};
