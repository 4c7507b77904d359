#pragma once

#include <QObject>
#include <QStringList>

#include <functional>
#include <memory>
#include <optional>

class QLocalServer;

// One running Ferrolink per user. The first launch takes the single-instance lock and listens
// on a local socket beside it (see SingleInstanceGuard); a later launch hands its document arguments
// over that socket to the running one and ends, or, without documents, tells the user that the
// application already runs and ends. Both happen before the later launch logs, shows a window
// or starts Nearcast.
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

    // Runs the single-instance guard, then listens or hands over. Call once on the main thread
    // after the application identity is set and before anything is logged.
    static Claim claim(const QStringList &documents, const Alert &alert = showAlert);

    // The document arguments of a command line (program name and options dropped), as
    // absolute local paths; relative ones are taken from workingDirectory.
    static QStringList documentsIn(const QStringList &arguments, const QString &workingDirectory);

    // "<folder>/<application id>.socket", beside the lock the guard took or found; empty
    // before claim() and when no folder could hold the lock.
    static QString socketPath();
    static QString alertTitle();
    // The alert's text when the running copy did not take the documents: it names them.
    static QString notHandedOverMessage(const QStringList &documents);
    static void showAlert(const QString &title, const QString &message);

    ~InstanceHandoff() override;

    // The documents this launch was started with, and later ones as they are handed over.
    QStringList initialDocuments() const { return m_initialDocuments; }
    bool isListening() const;

signals:
    // Emitted on a later turn of the event loop than the one that answered the later launch.
    void documentsHandedOver(const QStringList &paths);

private:
    explicit InstanceHandoff(const QStringList &documents);
    bool listen(const QString &path);
    static bool handOver(const QString &path, const QStringList &documents);
    static QString applicationName();
    static QString quotedNames(const QStringList &documents);

    QStringList m_initialDocuments;
    QLocalServer *m_server = nullptr;
};
