#pragma once

#include <QProcess>
#include <QRegularExpression>
#include <QString>
#include <QStringList>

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
    }
    ~PausedKeyring() { resume(); }
    PausedKeyring(const PausedKeyring &) = delete;
    PausedKeyring &operator=(const PausedKeyring &) = delete;

    bool isPaused() const { return m_pid > 0; }
    // Why the daemon could not be stopped; empty while it is.
    QString failure() const { return m_failure; }

    // A request waits for the daemon: bytes it has not read are in one of its sockets (as ss
    // shows them), so whoever asked is waiting for its answer now.
    bool isAsked() const
    {
        if (m_pid <= 0)
            return false;
        QProcess ss;
        ss.start(QStringLiteral("ss"), {QStringLiteral("-xpH")});
        if (!ss.waitForFinished(60000))
            return false;
        const QString owner = QStringLiteral("pid=%1,").arg(m_pid);
        const QStringList lines = QString::fromUtf8(ss.readAllStandardOutput()).split(u'\n');
        for (const QString &line : lines) {
            const QStringList fields = line.split(QRegularExpression(QStringLiteral("\\s+")), Qt::SkipEmptyParts);
            if (line.contains(owner) && fields.size() > 2 && fields[2].toLongLong() > 0)
                return true;
        }
        return false;
    }

    void resume()
    {
        if (m_pid > 0)
            ::kill(m_pid, SIGCONT);
        m_pid = 0;
    }

private:
    pid_t m_pid = 0;
    QString m_failure;
};

} // namespace TestSupport
