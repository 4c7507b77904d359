#pragma once

// Every shell test runs with a home and XDG folders of its own, set before the application
// object exists: the site file, preferences, log folder, receive folder and runtime folder of
// the real user are never touched.

#include "OrvoLog/LogSink.h"
#include "OrvoLog/LogEntry.h"

#include <QDir>
#include <QFile>
#include <QStringList>
#include <QTemporaryDir>

#include <mutex>

namespace ShellTestEnv {

inline QTemporaryDir &root()
{
    static QTemporaryDir dir;
    return dir;
}

inline QString path(const QString &name)
{
    return root().filePath(name);
}

// Call first thing in main().
inline void install()
{
    const struct {
        const char *variable;
        const char *folder;
    } folders[] = {{"HOME", "home"},
                   {"XDG_DATA_HOME", "data"},
                   {"XDG_CONFIG_HOME", "config"},
                   {"XDG_STATE_HOME", "state"},
                   {"XDG_CACHE_HOME", "cache"},
                   {"XDG_RUNTIME_DIR", "runtime"}};
    for (const auto &entry : folders) {
        const QString folder = path(QString::fromLatin1(entry.folder));
        QDir().mkpath(folder);
        qputenv(entry.variable, QFile::encodeName(folder));
    }
    QFile::setPermissions(path(QStringLiteral("runtime")), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Keeps the formatted lines logged to it, from any thread.
class CapturingSink : public LogSink {
public:
    void write(const LogEntry &entry) override
    {
        std::lock_guard lock(m_lock);
        m_lines.append(QStringLiteral("[%1] [%2] %3")
                           .arg(QChar(entry.level == LogLevel::Error ? u'E' : entry.level == LogLevel::Info ? u'I' : u'D'))
                           .arg(entry.category, entry.message));
    }
    QStringList lines() const
    {
        std::lock_guard lock(m_lock);
        return m_lines;
    }
    int count(const QString &part) const
    {
        int n = 0;
        for (const QString &line : lines())
            n += line.contains(part) ? 1 : 0;
        return n;
    }
    void clear()
    {
        std::lock_guard lock(m_lock);
        m_lines.clear();
    }

private:
    mutable std::mutex m_lock;
    QStringList m_lines;
};

} // namespace ShellTestEnv

// A Qt Test main for widgets that installs the environment first.
#define SHELL_TEST_MAIN(TestObject)                                                                                    \
    int main(int argc, char *argv[])                                                                                   \
    {                                                                                                                  \
        ShellTestEnv::install();                                                                                       \
        QApplication app(argc, argv);                                                                                  \
        TestObject test;                                                                                               \
        return QTest::qExec(&test, argc, argv);                                                                        \
    }
