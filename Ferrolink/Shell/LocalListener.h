#pragma once

#include <QObject>
#include <QString>

#include <sys/types.h>

class QLocalSocket;
class QSocketNotifier;
class QTimer;

// A local (Unix domain) socket that keeps listening whatever its clients do. QLocalServer
// closes itself, and removes its socket file, when one connection cannot be accepted (no
// descriptor left): here such a connection waits in the socket's queue until a descriptor is
// free. At most maxConnections() accepted connections are held at once; later ones wait in the
// queue too. A socket file that has gone is made again. Main thread only.
class LocalListener : public QObject {
    Q_OBJECT
public:
    static constexpr int defaultMaxConnections = 32;

    explicit LocalListener(QObject *parent = nullptr);
    // Removes the socket file when it is still this listener's.
    ~LocalListener() override;

    // Listens at path, replacing whatever is there (the caller owns that name), with a socket
    // file only this user may connect to, and keeps listening there. False with errorString()
    // when it cannot.
    bool listen(const QString &path);
    bool isListening() const { return m_fd >= 0; }
    QString path() const { return m_path; }
    QString errorString() const { return m_error; }

    void setMaxConnections(int connections);
    int maxConnections() const { return m_maxConnections; }
    // Accepted connections not yet destroyed.
    int heldConnections() const { return m_held; }

    // Makes the socket file again when it has gone. Anything else at the path (a socket that a
    // copy started later put there) belongs to whoever put it there and is left alone. Runs
    // every checkMsecs while listening.
    void checkSocketFile();

    // How often the socket file is checked, and how soon accepting is tried again after the
    // process ran out of descriptors.
    static constexpr int checkMsecs = 2000;
    static constexpr int retryMsecs = 250;
    // Connections accepted in one turn of the event loop, at most.
    static constexpr int acceptsPerTurn = 256;

signals:
    // A connection, a child of the listener; it counts as held until it is destroyed.
    void newConnection(QLocalSocket *socket);

private:
    // What binding may remove at the path first: whatever is there (the caller owns the name),
    // or nothing.
    enum class Replace { whatever, nothing };
    bool bindSocket(Replace replace);
    void closeSocket();
    void acceptConnections();
    void updateNotifier();

    QString m_path;
    QString m_error;
    int m_fd = -1;
    // The socket file this listener made, to tell it from one that took its place.
    dev_t m_device = 0;
    ino_t m_inode = 0;
    QSocketNotifier *m_notifier = nullptr;
    QTimer *m_retry = nullptr;
    QTimer *m_check = nullptr;
    int m_maxConnections = defaultMaxConnections;
    int m_held = 0;
    bool m_outOfDescriptors = false;
};
