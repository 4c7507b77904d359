#pragma once

#include "Ferrolink/Shell/OpenedDocument.h"

#include <QList>
#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class LocalListener;
class QLocalSocket;

// One running Ferrolink per site file. The first launch takes the single-instance lock beside
// the site file (SingleInstanceGuard), listens on a local socket in a private folder of the
// user's and writes that socket's path into the lock file; a later launch that names the same
// site file, whatever its other folders, finds the socket there, hands its documents over and
// ends, or, without documents, tells the user that the application already runs and ends. Both
// happen before the later launch logs, shows a window or starts Nearcast.
//
// A document travels as its bytes, read by the later launch before it hands them over, at most
// mostBytesAtOnce of them in one exchange: a launch given more hands them over in several, one
// after the other, reading each share as its turn comes. The running copy takes a share only
// when it answered within the later launch's wait and the later launch then confirmed: a launch
// that gave up and told the user to import the documents by hand never has them imported behind
// the user's back. The wait grows with the bytes to send, so that a large share is not taken for
// a running copy that does not answer.
//
// The running copy listens for as long as it runs, whatever its clients do (LocalListener):
// it serves a few connections at once, and closes one that stops sending its request, or does
// not confirm the answer, by the time the later launch would have given up.
class InstanceHandoff : public QObject {
    Q_OBJECT
public:
    // Shows the "already running" warning and returns when the user has confirmed it.
    using Alert = std::function<void(const QString &title, const QString &message)>;

    struct Claim {
        // Set for the launch that goes on; it listens for later launches.
        std::unique_ptr<InstanceHandoff> handoff;
        // For a launch that ends: its exit status.
        int exitCode = 0;
    };

    static inline const QString alertMessage = QStringLiteral("Only one instance of this app is allowed.");
    // How long a later launch waits for the running copy to listen, and for each step of the
    // exchange to make progress; and the slowest pace it allows the whole exchange: at least
    // exchangeMsecs(bytes of documents).
    static constexpr int handOverMsecs = 5000;
    static constexpr qint64 handOverBytesPerSecond = 4 * 1024 * 1024;
    static int exchangeMsecs(qint64 bytes);
    // The running copy's side: how long a connection may go without sending anything of its
    // request, and then take to confirm the answer, before it is closed (the later launch has
    // stopped waiting by then; the whole request has exchangeMsecs); how many connections it
    // serves at once (later ones wait in the socket's queue); and how many bytes of documents
    // all of them may hold together.
    static constexpr int requestMsecs = handOverMsecs;
    static constexpr int confirmMsecs = handOverMsecs;
    static constexpr int connectionsAtOnce = 32;
    static constexpr qint64 heldBytes = 256 * 1024 * 1024;
    // Bytes of documents in one exchange: sixteen documents of the largest size.
    static constexpr qint64 mostBytesAtOnce = heldBytes;

    // How an exchange ended.
    enum class Outcome {
        taken,
        // No answer within the wait, or the connection ended.
        noAnswer,
        // The running copy's room was taken by other launches.
        busy,
    };

    // Runs the single-instance guard, then reads the documents and listens, or hands them over.
    // Call once on the main thread after the application identity is set and before anything is
    // logged.
    static Claim claim(const QStringList &documents, const Alert &alert = showAlert);

    // The document arguments of a command line (program name and options dropped), as
    // absolute local paths; relative ones are taken from workingDirectory.
    static QStringList documentsIn(const QStringList &arguments, const QString &workingDirectory);

    // The socket this launch listens on, or the one where it found the running copy; empty
    // before claim() and when there is none.
    static QString socketPath();
    static QString alertTitle();
    // The alert's text when the running copy did not take the documents: it names them.
    static QString notHandedOverMessage(const QStringList &documents);
    static QString busyMessage(const QStringList &documents);
    static void showAlert(const QString &title, const QString &message);

    // Hands the documents to the copy listening at path in one exchange, waiting for it to listen
    // at most msecs. True once that copy has answered in time and been told to take them; false
    // otherwise, and then it never imports them.
    static bool handOver(const QString &path, const QList<OpenedDocument> &documents, int msecs = handOverMsecs);

    ~InstanceHandoff() override;

    // The documents this launch was started with, read at its start.
    QList<OpenedDocument> initialDocuments() const { return m_initialDocuments; }
    bool isListening() const;

signals:
    // Emitted on a later turn of the event loop than the one that answered the later launch.
    void documentsHandedOver(const QList<OpenedDocument> &documents);

private:
    explicit InstanceHandoff(const QList<OpenedDocument> &documents);
    bool listen();
    void serve(QLocalSocket *socket);
    // The documents the running copy did not take, from the first of them on, and why.
    struct NotTaken {
        QStringList paths;
        Outcome outcome = Outcome::taken;
    };
    static NotTaken handOverToRunningCopy(const QStringList &paths);
    static QString applicationName();
    static QString quotedNames(const QStringList &documents);

    QList<OpenedDocument> m_initialDocuments;
    LocalListener *m_listener = nullptr;
    // Bytes of documents the connections being served have announced.
    qint64 m_heldBytes = 0;
};
