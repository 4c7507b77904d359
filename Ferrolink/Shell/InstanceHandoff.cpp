#include "Ferrolink/Shell/InstanceHandoff.h"

#include "OrvoUIKit/ApplicationId.h"
#include "OrvoUIKit/SingleInstanceGuard.h"

#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QLocalServer>
#include <QLocalSocket>
#include <QMessageBox>
#include <QRegularExpression>
#include <QThread>
#include <QUrl>

#include <cstdio>

namespace {

// A later launch waits this long for the running one to listen and to confirm.
constexpr int handOverMsecs = 5000;
// One hand-off is a short list of paths; anything longer is not ours.
constexpr qsizetype largestMessage = 1 << 20;

void printLine(FILE *stream, const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stream);
    std::fflush(stream);
}

} // namespace

InstanceHandoff::InstanceHandoff(const QStringList &documents) : m_initialDocuments(documents) {}

InstanceHandoff::~InstanceHandoff() = default;

QString InstanceHandoff::socketPath()
{
    const QString folder = SingleInstanceGuard::lockFolder();
    if (folder.isEmpty())
        return {};
    return SingleInstanceGuard::socketPath(folder, ApplicationId::current());
}

QString InstanceHandoff::quotedNames(const QStringList &documents)
{
    QStringList names;
    for (const QString &path : documents)
        names.append(QStringLiteral("\u201C%1\u201D").arg(QFileInfo(path).fileName()));
    return names.join(QStringLiteral(", "));
}

QString InstanceHandoff::notHandedOverMessage(const QStringList &documents)
{
    return QCoreApplication::translate("InstanceHandoff",
                                      "The running copy did not answer, so %1 could not be opened. Open it there "
                                      "with File > Import Sites\u2026 when it answers again.")
        .arg(quotedNames(documents));
}

QString InstanceHandoff::applicationName()
{
    QString name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    return name;
}

QString InstanceHandoff::alertTitle()
{
    return QCoreApplication::translate("InstanceHandoff", "%1 is already running").arg(applicationName());
}

void InstanceHandoff::showAlert(const QString &title, const QString &message)
{
    QMessageBox alert(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), title, QMessageBox::Ok);
    alert.setObjectName(QStringLiteral("singleInstanceAlert"));
    alert.setInformativeText(message);
    alert.exec();
}

QStringList InstanceHandoff::documentsIn(const QStringList &arguments, const QString &workingDirectory)
{
    QStringList documents;
    bool optionsEnded = false;
    for (qsizetype i = 1; i < arguments.size(); ++i) {
        const QString &argument = arguments.at(i);
        if (argument.isEmpty())
            continue;
        if (!optionsEnded && argument == QStringLiteral("--")) {
            optionsEnded = true;
            continue;
        }
        if (!optionsEnded && argument.startsWith(u'-'))
            continue;
        QString path;
        static const QRegularExpression urlForm(QStringLiteral("^[A-Za-z][A-Za-z0-9+.-]*://"));
        if (argument.startsWith(QStringLiteral("file:")) || urlForm.match(argument).hasMatch()) {
            // File managers may pass URLs; only local files are documents.
            const QUrl url(argument);
            if (!url.isLocalFile())
                continue;
            path = url.toLocalFile();
        } else {
            path = QDir(workingDirectory).absoluteFilePath(argument);
        }
        documents.append(QDir::cleanPath(path));
    }
    return documents;
}

InstanceHandoff::Claim InstanceHandoff::claim(const QStringList &documents, const Alert &alert)
{
    bool duplicate = false;
    // The guard writes lines only when this launch is not to run (another instance holds the
    // lock, or none can be taken); they go to standard output. Its own alert stays off: a launch
    // with documents hands them over instead.
    SingleInstanceGuard::enforce(alertTitle(), alertMessage, true, std::nullopt, [&duplicate](const QString &line) {
        duplicate = true;
        printLine(stdout, line);
    });

    if (!SingleInstanceGuard::holdsLock() && SingleInstanceGuard::lockFolder().isEmpty()) {
        // No folder can hold the lock: running anyway could let a second copy overwrite the
        // sites this one saves.
        QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
        QString message = QCoreApplication::translate("InstanceHandoff", "No folder of yours can hold the lock that "
                                                                         "keeps a second copy from running.");
        if (!documents.isEmpty())
            message += QLatin1Char(' ')
                + QCoreApplication::translate("InstanceHandoff", "%1 could not be opened.").arg(quotedNames(documents));
        if (alert)
            alert(QCoreApplication::translate("InstanceHandoff", "%1 cannot start").arg(applicationName()), message);
        return {nullptr, 1};
    }
    if (!duplicate) {
        std::unique_ptr<InstanceHandoff> handoff(new InstanceHandoff(documents));
        const QString path = socketPath();
        if (!path.isEmpty() && !handoff->listen(path))
            printLine(stderr, QStringLiteral("Ferrolink: later launches cannot hand documents over: %1")
                                  .arg(handoff->m_server ? handoff->m_server->errorString() : QString()));
        return {std::move(handoff), 0};
    }

    // This launch ends here and never runs the event loop, so the quit the guard queued for it
    // must not reach the alert's own loop.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    if (documents.isEmpty()) {
        if (alert)
            alert(alertTitle(), alertMessage);
        return {nullptr, 0};
    }
    if (handOver(socketPath(), documents))
        return {nullptr, 0};
    printLine(stderr, QStringLiteral("Ferrolink: the running instance did not take %1").arg(documents.join(u' ')));
    if (alert)
        alert(alertTitle(), notHandedOverMessage(documents));
    return {nullptr, 1};
}

bool InstanceHandoff::isListening() const
{
    return m_server && m_server->isListening();
}

bool InstanceHandoff::listen(const QString &path)
{
    m_server = new QLocalServer(this);
    m_server->setSocketOptions(QLocalServer::UserAccessOption);
    // We hold the lock, so a socket file left there belongs to an instance that has ended.
    QLocalServer::removeServer(path);
    if (!m_server->listen(path))
        return false;
    connect(m_server, &QLocalServer::newConnection, this, [this] {
        while (QLocalSocket *socket = m_server->nextPendingConnection()) {
            connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
            connect(socket, &QLocalSocket::readyRead, socket, [this, socket] {
                if (socket->bytesAvailable() > largestMessage) {
                    socket->abort();
                    return;
                }
                if (!socket->canReadLine())
                    return;
                const QJsonDocument message = QJsonDocument::fromJson(socket->readLine());
                QStringList paths;
                for (const QJsonValue &value : message.array()) {
                    const QString path = value.toString();
                    if (QDir::isAbsolutePath(path))
                        paths.append(QDir::cleanPath(path));
                }
                // The answer leaves now, before any work on the documents: the later launch
                // waits for it only so long, and an import may take longer.
                socket->write("ok\n");
                socket->flush();
                socket->disconnectFromServer();
                if (!paths.isEmpty())
                    QMetaObject::invokeMethod(this, [this, paths] { emit documentsHandedOver(paths); }, Qt::QueuedConnection);
            });
        }
    });
    return true;
}

bool InstanceHandoff::handOver(const QString &path, const QStringList &documents)
{
    if (path.isEmpty())
        return false;
    QLocalSocket socket;
    // The running instance takes the lock a moment before it listens.
    QDeadlineTimer deadline(handOverMsecs);
    for (;;) {
        socket.connectToServer(path);
        if (socket.waitForConnected(int(qMax<qint64>(deadline.remainingTime(), 1))))
            break;
        if (deadline.hasExpired())
            return false;
        socket.abort();
        QThread::msleep(50);
    }
    socket.write(QJsonDocument(QJsonArray::fromStringList(documents)).toJson(QJsonDocument::Compact) + '\n');
    if (!socket.waitForBytesWritten(int(qMax<qint64>(deadline.remainingTime(), 1))))
        return false;
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (!socket.waitForReadyRead(int(qMax<qint64>(deadline.remainingTime(), 1))))
            return false;
        reply += socket.readAll();
    }
    return reply.startsWith("ok");
}
