#pragma once

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTest>
#include <QThread>

#include <algorithm>
#include <chrono>

#include <cerrno>
#include <cstring>
#include <signal.h>
#include <sys/types.h>

namespace TestSupport {

// The keyring daemon of scripts/with-keyring.sh (FERRO_KEYRING_PID) held with SIGSTOP until
// resume() or the end of the scope: a Secret Service too busy to answer, whose requests wait on
// the bus until it goes on. The bus itself keeps answering.
class PausedKeyring {
public:
    PausedKeyring()
    {
        bool ok = false;
        const pid_t pid = pid_t(qEnvironmentVariableIntValue("FERRO_KEYRING_PID", &ok));
        if (!ok || pid <= 0) {
            m_failure = QStringLiteral("FERRO_KEYRING_PID is not set: run under scripts/with-keyring.sh");
            return;
        }
        if (::kill(pid, SIGSTOP) != 0) {
            m_failure = QStringLiteral("cannot stop the keyring daemon %1: %2").arg(pid).arg(QString::fromUtf8(std::strerror(errno)));
            return;
        }
        m_pid = pid;
        // The signal only asks: the thread that takes it stops the others when it next runs. On
        // a busy machine that can be late, and meanwhile the daemon's D-Bus thread still reads a
        // request (which then waits unseen in the daemon, not in its socket).
        QDeadlineTimer deadline(std::chrono::seconds(60));
        while (!allThreadsStopped()) {
            if (deadline.hasExpired()) {
                m_failure = QStringLiteral("the keyring daemon %1 did not stop within 60 s: %2").arg(pid).arg(threadStates());
                resume();
                return;
            }
            QThread::msleep(5);
        }
    }
    ~PausedKeyring() { resume(); }
    PausedKeyring(const PausedKeyring &) = delete;
    PausedKeyring &operator=(const PausedKeyring &) = delete;

    bool isPaused() const { return m_pid > 0; }
    // Why the daemon could not be stopped; empty while it is.
    QString failure() const { return m_failure; }

    // A request waits for the daemon: bytes it has not read are in one of its sockets (as ss
    // shows them), so whoever asked is waiting for its answer now.
    bool isAsked() const { return m_pid > 0 && asked(daemonSockets()); }

    // Waits until isAsked(), for at most limit of wall time: a poll that runs ss on a busy
    // machine takes long enough that counting polls (as QTRY does) would wait many times the
    // limit. The event loop runs meanwhile.
    bool waitUntilAsked(std::chrono::milliseconds limit) const
    {
        QDeadlineTimer deadline(limit);
        for (;;) {
            if (isAsked())
                return true;
            if (deadline.hasExpired())
                return false;
            QTest::qWait(50);
        }
    }

    // For a failure's message: whether the daemon is stopped, and its sockets as ss shows them.
    QString whatTheDaemonHolds() const
    {
        if (m_pid <= 0)
            return QStringLiteral("no daemon is held");
        const QString states = threadStates();
        return QStringLiteral("daemon %1, its threads in states %2; its sockets:\n%3")
            .arg(m_pid)
            .arg(states.isEmpty() ? QStringLiteral("(gone)") : states)
            .arg(daemonSockets().join(u'\n'));
    }

    void resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
        m_pid = 0;
    }

private:
    // The state letter of each of the daemon's threads ("T" once stopped), one per thread.
    QString threadStates() const
    {
        QString states;
        const QDir tasks(QStringLiteral("/proc/%1/task").arg(m_pid));
        for (const QString &task : tasks.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
            QFile stat(tasks.filePath(task) + QStringLiteral("/stat"));
            const QByteArray line = stat.open(QIODevice::ReadOnly) ? stat.readAll() : QByteArray();
            const qsizetype close = line.lastIndexOf(')');
            states += close >= 0 && close + 2 < line.size() ? QChar::fromLatin1(line.at(close + 2)) : QChar(u'?');
        }
        return states;
    }
    bool allThreadsStopped() const
    {
        const QString states = threadStates();
        return !states.isEmpty() && std::all_of(states.cbegin(), states.cend(), [](QChar state) { return state == u'T'; });
    }

    // The daemon's lines of `ss -xpH`.
    QStringList daemonSockets() const
    {
        QProcess ss;
        ss.start(QStringLiteral("ss"), {QStringLiteral("-xpH")});
        if (!ss.waitForFinished(60000))
            return {QStringLiteral("(ss did not end)")};
        const QString owner = QStringLiteral("pid=%1,").arg(m_pid);
        QStringList mine;
        for (const QString &line : QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n')) {
            if (line.contains(owner))
                mine.append(line.simplified());
        }
        return mine;
    }
    // Some line with a receive queue that is not empty.
    static bool asked(const QStringList &lines)
    {
        return std::any_of(lines.cbegin(), lines.cend(), [](const QString &line) {
            const QStringList fields = line.split(u' ', Qt::SkipEmptyParts);
            return fields.size() > 2 && fields[2].toLongLong() > 0;
        });
    }

    pid_t m_pid = 0;
    QString m_failure;
};

} // namespace TestSupport
