#include "Ferrolink/Shell/InstanceHandoff.h"

#include "Ferrolink/Shell/FerrolinkApp.h"
#include "Ferrolink/Shell/LocalListener.h"
#include "Ferrolink/Shell/SitesFile.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoLog/Log.h"
#include "OrvoUIKit/ApplicationId.h"
#include "OrvoUIKit/KitText.h"
#include "OrvoUIKit/SingleInstanceGuard.h"
#include "Platform/Files/PrivateFolder.h"

#include <QCoreApplication>
#include <QCryptographicHash>
#include <QDeadlineTimer>
#include <QDir>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLocalSocket>
#include <QMessageBox>
#include <QRegularExpression>
#include <QThread>
#include <QTimer>
#include <QUrl>

#include <cstdio>
#include <numeric>
#include <utility>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

// The exchange on the socket: the later launch sends one line of JSON that lists the documents,
// {"documents":[{"path":…,"size":n} or {"path":…,"failure":"unreadable","reason":…} or
// {"path":…,"failure":"notADocument"} or {"path":…,"failure":"tooLarge"}, …]}, then the bytes
// of each document with a size, in that order. The running copy answers "ok\n" once it has them
// all; the later launch, having had that answer within its wait, sends "commit\n", and only then
// does the running copy take them.
namespace {

// The list of a hand-off, and what may follow it; anything larger is not ours.
constexpr qsizetype largestHeader = 1 << 20;
constexpr qsizetype mostDocuments = 1024;
constexpr qint64 largestBody = 16 * SitesFile::maximumSize;
const QByteArray okReply = QByteArrayLiteral("ok\n");
const QByteArray commitLine = QByteArrayLiteral("commit\n");

// The socket this launch listens on or found.
QString usedSocket;

void printLine(FILE *stream, const QString &line)
{
    std::fputs(qPrintable(line + QLatin1Char('\n')), stream);
    std::fflush(stream);
}

int remaining(const QDeadlineTimer &deadline)
{
    return int(qMax<qint64>(deadline.remainingTime(), 1));
}

QByteArray failureName(OpenedDocument::Failure failure)
{
    switch (failure) {
    case OpenedDocument::Failure::Unreadable: return QByteArrayLiteral("unreadable");
    case OpenedDocument::Failure::NotADocument: return QByteArrayLiteral("notADocument");
    case OpenedDocument::Failure::TooLarge: return QByteArrayLiteral("tooLarge");
    case OpenedDocument::Failure::None: break;
    }
    return {};
}

QByteArray request(const QList<OpenedDocument> &documents)
{
    QJsonArray list;
    QByteArray body;
    for (const OpenedDocument &document : documents) {
        QJsonObject entry{{QStringLiteral("path"), document.path}};
        if (document.failure == OpenedDocument::Failure::None) {
            entry.insert(QStringLiteral("size"), document.data.size());
            body += document.data;
        } else {
            entry.insert(QStringLiteral("failure"), QString::fromLatin1(failureName(document.failure)));
            if (!document.reason.isEmpty())
                entry.insert(QStringLiteral("reason"), document.reason);
        }
        list.append(entry);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("documents"), list}}).toJson(QJsonDocument::Compact) + '\n'
        + body;
}

// The documents a request's first line lists, their bytes still to come (sizes: how many for
// each); nullopt when the line is not such a list.
std::optional<QList<OpenedDocument>> parseHeader(const QByteArray &line, QList<qint64> &sizes)
{
    QJsonParseError error;
    const QJsonDocument json = QJsonDocument::fromJson(line, &error);
    if (error.error != QJsonParseError::NoError || !json.isObject())
        return std::nullopt;
    const QJsonValue list = json.object().value(QStringLiteral("documents"));
    if (!list.isArray() || list.toArray().isEmpty() || list.toArray().size() > mostDocuments)
        return std::nullopt;
    QList<OpenedDocument> documents;
    sizes.clear();
    qint64 bodySize = 0;
    for (const QJsonValue &value : list.toArray()) {
        const QJsonObject entry = value.toObject();
        const QJsonValue path = entry.value(QStringLiteral("path"));
        if (!path.isString())
            return std::nullopt;
        OpenedDocument document{path.toString()};
        const QJsonValue size = entry.value(QStringLiteral("size"));
        const QString failure = entry.value(QStringLiteral("failure")).toString();
        if (size.isDouble() && failure.isEmpty()) {
            const double bytes = size.toDouble();
            if (bytes < 0 || bytes > double(SitesFile::maximumSize) || bytes != double(qint64(bytes)))
                return std::nullopt;
            bodySize += qint64(bytes);
            if (bodySize > largestBody)
                return std::nullopt;
        } else if (size.isUndefined() && failure == QLatin1String(failureName(OpenedDocument::Failure::Unreadable))) {
            document.failure = OpenedDocument::Failure::Unreadable;
            document.reason = entry.value(QStringLiteral("reason")).toString();
        } else if (size.isUndefined()
                   && failure == QLatin1String(failureName(OpenedDocument::Failure::NotADocument))) {
            document.failure = OpenedDocument::Failure::NotADocument;
        } else if (size.isUndefined() && failure == QLatin1String(failureName(OpenedDocument::Failure::TooLarge))) {
            document.failure = OpenedDocument::Failure::TooLarge;
        } else {
            return std::nullopt;
        }
        sizes.append(document.failure == OpenedDocument::Failure::None ? qint64(size.toDouble()) : 0);
        documents.append(document);
    }
    return documents;
}

// The socket at path is one this user made, in a folder only this user can enter: the path
// comes from a file that the running copy wrote, and is checked before anything is sent there.
bool isOwnSocket(const QString &path)
{
    if (!QDir::isAbsolutePath(path))
        return false;
    const QByteArray name = QFile::encodeName(path);
    if (name.size() >= qsizetype(sizeof(sockaddr_un::sun_path)))
        return false;
    struct stat info {};
    if (::lstat(name.constData(), &info) != 0 || !S_ISSOCK(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return PrivateFolder::isPrivate(QFileInfo(path).path());
}

// Sends the request on a connected socket. True once the running copy has answered before the
// deadline and the confirmation has left.
bool exchange(QLocalSocket &socket, const QByteArray &message, const QDeadlineTimer &deadline)
{
    socket.write(message);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(remaining(deadline)))
            return false;
    }
    QByteArray reply;
    while (!reply.contains('\n')) {
        if (!socket.waitForReadyRead(remaining(deadline)))
            return false;
        reply += socket.readAll();
    }
    if (reply != okReply)
        return false;
    // Answered in time: the documents are the running copy's from here on.
    socket.write(commitLine);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(1000))
            return false;
    }
    return true;
}

// The socket's name: one per lock, so that copies with other site files, sharing a runtime
// folder, never take each other's place.
QString socketName(const QString &lockFile)
{
    QString canonical = QFileInfo(lockFile).canonicalFilePath();
    if (canonical.isEmpty())
        canonical = lockFile;
    const QByteArray digest = QCryptographicHash::hash(QFile::encodeName(canonical), QCryptographicHash::Sha256);
    return ApplicationId::current() + QLatin1Char('-') + QString::fromLatin1(digest.toHex().left(16))
        + QStringLiteral(".socket");
}

} // namespace

InstanceHandoff::InstanceHandoff(const QList<OpenedDocument> &documents) : m_initialDocuments(documents) {}

InstanceHandoff::~InstanceHandoff()
{
    // Its connections end while this object, which their handlers use, is still whole.
    delete m_listener;
}

QString InstanceHandoff::socketPath()
{
    return usedSocket;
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
    QMessageBox alert(QMessageBox::Warning, QGuiApplication::applicationDisplayName(), QString(), QMessageBox::Ok);
    alert.setObjectName(QStringLiteral("singleInstanceAlert"));
    // The message names documents and folders: shown as they stand, never read as markup.
    KitText::setMessageTexts(&alert, title, message);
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

InstanceHandoff::Claim InstanceHandoff::claim(const QStringList &paths, const Alert &alert)
{
    // Read now: the program that opened a document may remove it once this launch has ended.
    QList<OpenedDocument> documents;
    for (const QString &path : paths)
        documents.append(OpenedDocument::read(path));
    usedSocket.clear();
    const auto cannotStart = [&paths, &alert](QString message) {
        if (!paths.isEmpty())
            message += QLatin1Char(' ')
                + QCoreApplication::translate("InstanceHandoff", "%1 could not be opened.").arg(quotedNames(paths));
        if (alert)
            alert(QCoreApplication::translate("InstanceHandoff", "%1 cannot start").arg(applicationName()), message);
        return Claim{nullptr, 1};
    };

    // The site list, and the lock beside it, only in a folder of the user's own: in one that
    // others control, they could replace the sites or hold the lock.
    const SiteStore::Location location = SiteStore::defaultLocation(FerrolinkApp::siteDirectoryName);
    if (!location.problem.isEmpty()) {
        printLine(stderr, QStringLiteral("Ferrolink: ") + location.problem);
        return cannotStart(location.problem);
    }

    // The lock goes beside the site file that it protects. The guard writes its lines to standard
    // output (another copy runs, no lock can be taken, the lock went elsewhere). Its own alert
    // stays off: a launch with documents hands them over instead.
    SingleInstanceGuard::enforce(alertTitle(), alertMessage, true, std::nullopt,
                                 [](const QString &line) { printLine(stdout, line); }, location.folder,
                                 SingleInstanceGuard::machineFolder());

    if (SingleInstanceGuard::holdsLock()) {
        std::unique_ptr<InstanceHandoff> handoff(new InstanceHandoff(documents));
        if (!handoff->listen())
            printLine(stderr, QStringLiteral("Ferrolink: later launches cannot hand documents over: %1")
                                  .arg(handoff->m_listener ? handoff->m_listener->errorString()
                                                           : QStringLiteral("no private folder can hold the socket")));
        return {std::move(handoff), 0};
    }

    // This launch ends here and never runs the event loop, so the quit the guard queued for it
    // must not reach the alert's own loop.
    QCoreApplication::removePostedEvents(QCoreApplication::instance(), QEvent::MetaCall);
    if (SingleInstanceGuard::lockFile().isEmpty()) {
        // No lock could be taken: running anyway could let a second copy overwrite the sites this
        // one saves.
        return cannotStart(QCoreApplication::translate("InstanceHandoff", "No folder of yours can hold the lock "
                                                                          "that keeps a second copy from running."));
    }
    if (documents.isEmpty()) {
        if (alert)
            alert(alertTitle(), alertMessage);
        return {nullptr, 0};
    }
    if (handOverToRunningCopy(documents))
        return {nullptr, 0};
    printLine(stderr, QStringLiteral("Ferrolink: the running instance did not take %1").arg(paths.join(u' ')));
    if (alert)
        alert(alertTitle(), notHandedOverMessage(paths));
    return {nullptr, 1};
}

bool InstanceHandoff::isListening() const
{
    return m_listener && m_listener->isListening();
}

bool InstanceHandoff::listen()
{
    const QString name = socketName(SingleInstanceGuard::lockFile());
    const QString folder = SingleInstanceGuard::socketFolder(name);
    if (folder.isEmpty())
        return false;
    const QString path = folder + QLatin1Char('/') + name;
    // The name is this lock's, and we hold the lock: a socket left there belongs to a copy that
    // has ended. The listener keeps listening there for the rest of this process.
    m_listener = new LocalListener(this);
    m_listener->setMaxConnections(connectionsAtOnce);
    connect(m_listener, &LocalListener::newConnection, this, &InstanceHandoff::serve);
    if (!m_listener->listen(path))
        return false;
    usedSocket = path;
    // Later launches find the socket through the lock, whatever their own folders are.
    SingleInstanceGuard::setNote(path);
    return true;
}

void InstanceHandoff::serve(QLocalSocket *socket)
{
    struct Exchange {
        QByteArray buffer;
        std::optional<QList<OpenedDocument>> documents;
        QList<qint64> sizes;
        qint64 bodySize = 0;
        // This exchange's share of m_heldBytes.
        qint64 held = 0;
        bool answered = false;
        bool done = false;
    };
    auto state = std::make_shared<Exchange>();
    // Ends the exchange without taking its documents; says so when it had listed some.
    const auto drop = [this, socket, state](bool tell) {
        if (state->done)
            return;
        state->done = true;
        m_heldBytes -= std::exchange(state->held, 0);
        if (tell && state->documents) {
            QStringList paths;
            for (const OpenedDocument &document : *state->documents)
                paths.append(document.path);
            // The later launch stopped waiting before this copy answered, or never confirmed the
            // answer, and told its user to import the documents by hand.
            Log::shared().info(QStringLiteral("app"),
                               QStringLiteral("Not importing %1: the later launch stopped waiting for an answer")
                                   .arg(quotedNames(paths)));
        }
        socket->abort();
        socket->deleteLater();
    };
    const auto refuse = [drop] { drop(false); };
    // Started once the answer has left.
    auto *confirmTimer = new QTimer(socket);
    confirmTimer->setSingleShot(true);
    confirmTimer->setInterval(confirmMsecs);
    const auto read = [this, socket, state, refuse, confirmTimer] {
        if (state->done)
            return;
        state->buffer += socket->readAll();
        if (!state->documents) {
            const qsizetype end = state->buffer.indexOf('\n');
            if (end < 0) {
                if (state->buffer.size() > largestHeader)
                    refuse();
                return;
            }
            state->documents = parseHeader(state->buffer.left(end), state->sizes);
            if (!state->documents)
                return refuse();
            state->bodySize = std::accumulate(state->sizes.cbegin(), state->sizes.cend(), qint64(0));
            // Room for the bytes announced, among what all connections hold at once.
            if (m_heldBytes + state->bodySize > heldBytes)
                return refuse();
            state->held = state->bodySize;
            m_heldBytes += state->held;
            state->buffer.remove(0, end + 1);
        }
        if (!state->answered) {
            if (state->buffer.size() < state->bodySize)
                return;
            if (state->buffer.size() > state->bodySize)
                return refuse();
            qsizetype at = 0;
            for (qsizetype i = 0; i < state->documents->size(); ++i) {
                (*state->documents)[i].data = state->buffer.mid(at, qsizetype(state->sizes.at(i)));
                at += qsizetype(state->sizes.at(i));
            }
            state->buffer.clear();
            state->answered = true;
            // The answer leaves now, before any work on the documents: the later launch waits
            // for it only so long, and an import may take longer.
            socket->write(okReply);
            socket->flush();
            confirmTimer->start();
            return;
        }
        if (state->buffer.size() < commitLine.size())
            return;
        if (state->buffer != commitLine)
            return refuse();
        state->done = true;
        m_heldBytes -= std::exchange(state->held, 0);
        socket->disconnectFromServer();
        const QList<OpenedDocument> documents = *state->documents;
        QMetaObject::invokeMethod(this, [this, documents] { emit documentsHandedOver(documents); }, Qt::QueuedConnection);
    };
    connect(socket, &QLocalSocket::readyRead, socket, read);
    connect(socket, &QLocalSocket::disconnected, socket, [socket, read, drop] {
        read();
        drop(true);
        socket->deleteLater();
    });
    // A connection that keeps its request, or its confirmation, to itself holds one of the few
    // places and its documents' memory: closed once the later launch has stopped waiting.
    QTimer::singleShot(requestMsecs, socket, [state, read, drop] {
        if (state->answered)
            return;
        // What has arrived counts, even when its turn came after the timer's.
        read();
        if (!state->answered)
            drop(true);
    });
    connect(confirmTimer, &QTimer::timeout, socket, [read, drop] {
        read();
        drop(true);
    });
}

bool InstanceHandoff::handOverToRunningCopy(const QList<OpenedDocument> &documents)
{
    const QByteArray message = request(documents);
    // The running copy takes its lock a moment before it listens and writes where.
    const QDeadlineTimer deadline(handOverMsecs);
    for (;;) {
        const QString path = SingleInstanceGuard::note();
        if (isOwnSocket(path)) {
            QLocalSocket socket;
            socket.connectToServer(path);
            if (socket.waitForConnected(remaining(deadline))) {
                usedSocket = path;
                return exchange(socket, message, deadline);
            }
        }
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}

bool InstanceHandoff::handOver(const QString &path, const QList<OpenedDocument> &documents, int msecs)
{
    if (path.isEmpty())
        return false;
    const QDeadlineTimer deadline(msecs);
    for (;;) {
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(remaining(deadline)))
            return exchange(socket, request(documents), deadline);
        if (deadline.hasExpired())
            return false;
        QThread::msleep(50);
    }
}
