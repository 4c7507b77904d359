/*
 * Runs a Python script as a child process and learns from its first line of output which port it
 * serves on. start() builds the command line, launches the interpreter and reads standard output
 * until a whole line has arrived, so port() is meaningful only after it has returned true. The
 * child's standard input stays open as a lifeline, and the destructor closes it to let the script
 * end. Launch problems are returned as text in m_failure instead of being thrown.
 */
#include "FerrolinkKit/tests/support/AsyncsshSftpServer.h"

#include <QDeadlineTimer>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtGlobal>

#include <algorithm>

namespace {

// Debian's own interpreter, which has python3-asyncssh; another python3 on PATH may not.
const QString python = QStringLiteral("/usr/bin/python3");

QString scriptPath()
{
    const QString source = qEnvironmentVariable("FERRO_SOURCE_DIR");
    return source + QStringLiteral("/FerrolinkKit/tests/support/asyncssh-sftp-server.py");
}

// One key for every server this process starts: the system may give a later server the port of
// an earlier one, whose key the program then knows for that port and would refuse a new one.
QString hostKeyPath()
{
    // Created on the first call and kept until the process exits, so each call returns the same
    // path.
    static const QTemporaryDir folder;
    return folder.filePath(QStringLiteral("host_key"));
}

} // namespace

AsyncsshSftpServer::AsyncsshSftpServer(QString root, QStringList options)
    : m_root(std::move(root)), m_options(std::move(options))
{
}

AsyncsshSftpServer::~AsyncsshSftpServer()
{
    if (!m_process)
        return;
    m_process->closeWriteChannel();
    // The second wait lets QProcess collect the killed child before it is destroyed.
    if (!m_process->waitForFinished(10000)) {
        m_process->kill();
        m_process->waitForFinished(10000);
    }
}

bool AsyncsshSftpServer::start()
{
    if (!QFileInfo(scriptPath()).isFile()) {
        m_failure = QStringLiteral("%1 is missing (FERRO_SOURCE_DIR unset?)").arg(scriptPath());
        return false;
    }
    m_process = std::make_unique<QProcess>();
    m_process->setProcessChannelMode(QProcess::SeparateChannels);
    m_process->start(python, QStringList {scriptPath(), QStringLiteral("--root"), m_root,
                                          QStringLiteral("--password"), password(),
                                          QStringLiteral("--host-key"), hostKeyPath()}
                                 + m_options);
    if (!m_process->waitForStarted(30000)) {
        m_failure = QStringLiteral("%1 did not start: %2").arg(python, m_process->errorString());
        return false;
    }
    // One deadline covers the whole wait, so repeated wake-ups with partial output cannot stretch
    // it.
    const QDeadlineTimer deadline(120000);
    QByteArray line;
    while (!line.endsWith('\n')) {
        if (m_process->state() == QProcess::NotRunning || deadline.hasExpired())
            break;
        // A whole line may already be buffered, and waiting for more data would then block for
        // nothing. When no time remains, std::max still passes 1 ms.
        if (!m_process->canReadLine())
            m_process->waitForReadyRead(int(std::max<qint64>(1, deadline.remainingTime())));
        if (m_process->canReadLine())
            line = m_process->readLine();
    }
    if (!line.startsWith("port ")) {
        m_failure = QStringLiteral("the asyncssh server did not start (is python3-asyncssh installed?): %1")
                        .arg(QString::fromLocal8Bit(m_process->readAllStandardError()));
        return false;
    }
    // For "port 40123\n", mid(5) leaves "40123\n" and trimmed() drops the newline. Text that is
    // not a number gives 0, which makes start() return false.
    m_port = quint16(line.mid(5).trimmed().toUInt());
    return m_port != 0;
}

bool AsyncsshSftpServer::hasEnded() const
{
    // Before start() there is no process, and the answer is false.
    return m_process && m_process->state() == QProcess::NotRunning;
}
