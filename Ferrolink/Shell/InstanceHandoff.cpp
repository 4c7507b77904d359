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
// does the running copy take them. A running copy whose room for documents is taken by other
// launches answers "busy\n" at once instead, and reads the rest without keeping it. A launch with
// more documents than one exchange carries hands them over in several exchanges, one after the
// other.
namespace {

// The list of a hand-off, and what may follow it; anything larger is not ours.
constexpr qsizetype largestHeader = 1 << 20;
constexpr qsizetype mostDocuments = 1024;
constexpr qint64 largestBody = InstanceHandoff::mostBytesAtOnce;
// Every document that may be opened at all fits one exchange.
static_assert(largestBody >= SitesFile::maximumSize);
const QByteArray okReply = QByteArrayLiteral("ok\n");
const QByteArray busyReply = QByteArrayLiteral("busy\n");
const QByteArray commitLine = QByteArrayLiteral("commit\n");
// Bytes written to the socket at a time, and read from it.
constexpr qint64 chunkBytes = 1 << 20;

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

// The first line of a request: the list of the documents, their bytes to follow.
QByteArray requestHeader(const QList<OpenedDocument> &documents)
{
    QJsonArray list;
    for (const OpenedDocument &document : documents) {
        QJsonObject entry{{QStringLiteral("path"), document.path}};
        if (document.failure == OpenedDocument::Failure::None) {
            entry.insert(QStringLiteral("size"), document.data.size());
        } else {
            entry.insert(QStringLiteral("failure"), QString::fromLatin1(failureName(document.failure)));
            if (!document.reason.isEmpty())
                entry.insert(QStringLiteral("reason"), document.reason);
        }
        list.append(entry);
    }
    return QJsonDocument(QJsonObject{{QStringLiteral("documents"), list}}).toJson(QJsonDocument::Compact) + '\n';
}

qint64 bodyBytes(const QList<OpenedDocument> &documents)
{
    qint64 bytes = 0;
    for (const OpenedDocument &document : documents)
        bytes += document.data.size();
    return bytes;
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

// Sends the request on a connected socket, waiting at most handOverMsecs for each step to make
// progress and never past deadline. taken once the running copy has answered in time and the
// confirmation has left.
InstanceHandoff::Outcome exchange(QLocalSocket &socket, const QList<OpenedDocument> &documents,
                                  const QDeadlineTimer &deadline)
{
    using Outcome = InstanceHandoff::Outcome;
    const auto step = [&deadline] {
        return int(qBound(qint64(1), deadline.remainingTime(), qint64(InstanceHandoff::handOverMsecs)));
    };
    QByteArray reply;
    // An answer that came early (the running copy is busy) ends the sending.
    const auto answered = [&socket, &reply] {
        reply += socket.readAll();
        return reply.contains('\n');
    };
    const auto drain = [&](qint64 keep) {
        while (socket.bytesToWrite() > keep) {
            if (deadline.hasExpired() || !socket.waitForBytesWritten(step()))
                return false;
        }
        return true;
    };
    socket.write(requestHeader(documents));
    for (const OpenedDocument &document : documents) {
        for (qsizetype at = 0; at < document.data.size(); at += chunkBytes) {
            socket.write(document.data.constData() + at, qMin<qsizetype>(chunkBytes, document.data.size() - at));
            if (!drain(chunkBytes))
                return Outcome::noAnswer;
            if (answered())
                return reply == busyReply ? Outcome::busy : Outcome::noAnswer;
        }
    }
    if (!drain(0))
        return Outcome::noAnswer;
    while (!answered()) {
        if (deadline.hasExpired() || !socket.waitForReadyRead(step()))
            return Outcome::noAnswer;
    }
    if (reply == busyReply)
        return Outcome::busy;
    if (reply != okReply)
        return Outcome::noAnswer;
    // Answered in time: the documents are the running copy's from here on.
    socket.write(commitLine);
    while (socket.bytesToWrite() > 0) {
        if (!socket.waitForBytesWritten(1000))
            return Outcome::noAnswer;
    }
    return Outcome::taken;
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

QString InstanceHandoff::busyMessage(const QStringList &documents)
{
    return QCoreApplication::translate("InstanceHandoff",
                                      "The running copy is taking documents from another launch, so %1 could not be "
                                      "opened. Open it again in a moment, or there with File > Import Sites\u2026.")
        .arg(quotedNames(documents));
}

int InstanceHandoff::exchangeMsecs(qint64 bytes)
{
    return int(handOverMsecs + qMax<qint64>(bytes, 0) * 1000 / handOverBytesPerSecond);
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

    // The documents are read before this launch ends either way: the program that opened one may
    // remove it as soon as the launch has ended.
    if (SingleInstanceGuard::holdsLock()) {
        QList<OpenedDocument> documents;
        for (const QString &path : paths)
            documents.append(OpenedDocument::read(path));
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
    if (paths.isEmpty()) {
        if (alert)
            alert(alertTitle(), alertMessage);
        return {nullptr, 0};
    }
    const NotTaken left = handOverToRunningCopy(paths);
    if (left.paths.isEmpty())
        return {nullptr, 0};
    printLine(stderr, QStringLiteral("Ferrolink: the running instance did not take %1").arg(left.paths.join(u' ')));
    if (alert)
        alert(alertTitle(), left.outcome == Outcome::busy ? busyMessage(left.paths) : notHandedOverMessage(left.paths));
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
    enum class Phase { header, body, discarding, answered, done };
    struct Exchange {
        Phase phase = Phase::header;
        // The list so far, or the confirmation so far.
        QByteArray line;
        std::optional<QList<OpenedDocument>> documents;
        QList<qint64> sizes;
        // The document being received, and the bytes of the request still to come.
        qsizetype current = 0;
        qint64 left = 0;
        // This exchange's share of m_heldBytes.
        qint64 held = 0;
    };
    auto state = std::make_shared<Exchange>();
    // Ends the exchange without taking its documents; says so when it had listed some.
    const auto drop = [this, socket, state](bool tell) {
        if (state->phase == Phase::done)
            return;
        const bool listed = state->phase == Phase::body || state->phase == Phase::answered;
        state->phase = Phase::done;
        m_heldBytes -= std::exchange(state->held, 0);
        if (tell && listed) {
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
    // Bytes of the documents, in order; false when there are more than were announced.
    const auto take = [state](const char *bytes, qsizetype count) {
        qsizetype at = 0;
        for (;;) {
            while (state->current < state->documents->size()
                   && (*state->documents)[state->current].data.size() == state->sizes.at(state->current))
                ++state->current;
            if (at == count)
                return true;
            if (state->current == state->documents->size())
                return false;
            QByteArray &data = (*state->documents)[state->current].data;
            const qint64 size = state->sizes.at(state->current);
            if (data.isEmpty())
                data.reserve(qsizetype(size));
            const qsizetype part = qsizetype(qMin<qint64>(size - data.size(), count - at));
            data.append(bytes + at, part);
            at += part;
            state->left -= part;
        }
    };
    // No progress for this long: the later launch has stopped waiting by then. A request that
    // does make progress has, in all, the time the later launch gives one of its size.
    auto *idle = new QTimer(socket);
    idle->setSingleShot(true);
    idle->setInterval(requestMsecs);
    auto *whole = new QTimer(socket);
    whole->setSingleShot(true);
    const auto answer = [this, socket, state, idle, whole] {
        state->phase = Phase::answered;
        whole->stop();
        // The answer leaves now, before any work on the documents: the later launch waits for it
        // only so long, and an import may take longer.
        socket->write(okReply);
        socket->flush();
        idle->start(confirmMsecs);
    };
    const auto read = [this, socket, state, refuse, take, answer, idle, whole] {
        bool progressed = false;
        while (state->phase != Phase::done && socket->bytesAvailable() > 0) {
            progressed = true;
            switch (state->phase) {
            case Phase::header: {
                state->line += socket->read(largestHeader + 1 - state->line.size());
                const qsizetype end = state->line.indexOf('\n');
                if (end < 0) {
                    if (state->line.size() > largestHeader)
                        return refuse();
                    break;
                }
                state->documents = parseHeader(state->line.left(end), state->sizes);
                if (!state->documents)
                    return refuse();
                const QByteArray early = state->line.mid(end + 1);
                state->line.clear();
                state->left = std::accumulate(state->sizes.cbegin(), state->sizes.cend(), qint64(0));
                whole->start(exchangeMsecs(state->left));
                if (m_heldBytes + state->left > heldBytes) {
                    // Other launches hold the room: this one is told so at once, and what it
                    // sends meanwhile is read and let go.
                    state->phase = Phase::discarding;
                    socket->write(busyReply);
                    socket->flush();
                    state->left -= early.size();
                } else {
                    state->held = state->left;
                    m_heldBytes += state->held;
                    state->phase = Phase::body;
                    if (!take(early.constData(), early.size()))
                        return refuse();
                }
                break;
            }
            case Phase::body: {
                const QByteArray chunk = socket->read(qMin<qint64>(state->left, chunkBytes));
                if (!take(chunk.constData(), chunk.size()))
                    return refuse();
                break;
            }
            case Phase::discarding:
                state->left -= socket->skip(qMax<qint64>(state->left, 1));
                break;
            case Phase::answered:
                state->line += socket->read(commitLine.size() - state->line.size() + 1);
                if (!commitLine.startsWith(state->line))
                    return refuse();
                if (state->line == commitLine) {
                    state->phase = Phase::done;
                    m_heldBytes -= std::exchange(state->held, 0);
                    socket->disconnectFromServer();
                    const QList<OpenedDocument> documents = *state->documents;
                    QMetaObject::invokeMethod(
                        this, [this, documents] { emit documentsHandedOver(documents); }, Qt::QueuedConnection);
                }
                break;
            case Phase::done: break;
            }
            if (state->phase == Phase::discarding && state->left <= 0)
                return refuse();
            if (state->phase == Phase::body && state->left == 0) {
                // Nothing may follow the documents before the answer.
                if (socket->bytesAvailable() > 0)
                    return refuse();
                answer();
                return;
            }
        }
        if (progressed && (state->phase == Phase::header || state->phase == Phase::body
                           || state->phase == Phase::discarding))
            idle->start();
    };
    connect(socket, &QLocalSocket::readyRead, socket, read);
    connect(socket, &QLocalSocket::disconnected, socket, [socket, read, drop] {
        read();
        drop(true);
        socket->deleteLater();
    });
    // A connection that keeps its request, or its confirmation, to itself holds one of the few
    // places and its documents' memory: closed once the later launch has stopped waiting.
    const auto expire = [state, read, drop] {
        const bool confirming = state->phase == Phase::answered;
        // What has arrived counts, even when its turn came after the timer's.
        read();
        // A request that has just been answered waits for its confirmation.
        if (confirming || state->phase != Phase::answered)
            drop(true);
    };
    connect(idle, &QTimer::timeout, socket, expire);
    connect(whole, &QTimer::timeout, socket, expire);
    idle->start();
}

InstanceHandoff::NotTaken InstanceHandoff::handOverToRunningCopy(const QStringList &paths)
{
    // The running copy takes its lock a moment before it listens and writes where.
    const auto send = [](const QList<OpenedDocument> &documents) {
        const QDeadlineTimer found(handOverMsecs);
        for (;;) {
            const QString path = usedSocket.isEmpty() ? SingleInstanceGuard::note() : usedSocket;
            if (isOwnSocket(path)) {
                // Time to listen, then time in proportion to what there is to send.
                const QDeadlineTimer deadline(exchangeMsecs(bodyBytes(documents)));
                QLocalSocket socket;
                socket.connectToServer(path);
                if (socket.waitForConnected(int(qBound(qint64(1), found.remainingTime(), qint64(handOverMsecs))))) {
                    usedSocket = path;
                    return exchange(socket, documents, deadline);
                }
            }
            if (found.hasExpired())
                return Outcome::noAnswer;
            QThread::msleep(50);
        }
    };

    // Read and handed over a share at a time: what this launch holds stays bounded, whatever it
    // was given.
    QList<OpenedDocument> share;
    qint64 shareBytes = 0;
    qsizetype first = 0;
    for (qsizetype i = 0; i <= paths.size(); ++i) {
        OpenedDocument document;
        if (i < paths.size())
            document = OpenedDocument::read(paths.at(i));
        const bool full = i == paths.size() || share.size() == mostDocuments
            || shareBytes + document.data.size() > mostBytesAtOnce;
        if (full && !share.isEmpty()) {
            const Outcome outcome = send(share);
            if (outcome != Outcome::taken)
                return {paths.mid(first), outcome};
            share.clear();
            shareBytes = 0;
            first = i;
        }
        if (i < paths.size()) {
            shareBytes += document.data.size();
            share.append(std::move(document));
        }
    }
    return {};
}

bool InstanceHandoff::handOver(const QString &path, const QList<OpenedDocument> &documents, int msecs)
{
    if (path.isEmpty())
        return false;
    const QDeadlineTimer found(msecs);
    for (;;) {
        const QDeadlineTimer deadline(exchangeMsecs(bodyBytes(documents)));
        QLocalSocket socket;
        socket.connectToServer(path);
        if (socket.waitForConnected(remaining(found)))
            return exchange(socket, documents, deadline) == Outcome::taken;
        if (found.hasExpired())
            return false;
        QThread::msleep(50);
    }
}
