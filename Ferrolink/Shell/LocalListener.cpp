#include "Ferrolink/Shell/LocalListener.h"

#include <QFile>
#include <QLocalSocket>
#include <QSocketNotifier>
#include <QTimer>

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

QString systemReason(int error)
{
    return QString::fromLocal8Bit(std::strerror(error));
}

} // namespace

LocalListener::LocalListener(QObject *parent) : QObject(parent), m_retry(new QTimer(this)), m_check(new QTimer(this))
{
    m_retry->setSingleShot(true);
    m_retry->setInterval(retryMsecs);
    connect(m_retry, &QTimer::timeout, this, [this] {
        m_outOfDescriptors = false;
        updateNotifier();
    });
    m_check->setInterval(checkMsecs);
    connect(m_check, &QTimer::timeout, this, &LocalListener::checkSocketFile);
}

LocalListener::~LocalListener()
{
    const QByteArray name = QFile::encodeName(m_path);
    struct stat info {};
    if (m_fd >= 0 && ::lstat(name.constData(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode)
        ::unlink(name.constData());
    closeSocket();
}

bool LocalListener::listen(const QString &path)
{
    closeSocket();
    m_path = path;
    if (!bindSocket(Replace::whatever))
        return false;
    // From here on it keeps listening there.
    m_check->start();
    return true;
}

void LocalListener::setMaxConnections(int connections)
{
    m_maxConnections = qMax(1, connections);
    updateNotifier();
}

bool LocalListener::bindSocket(Replace replace)
{
    const QByteArray name = QFile::encodeName(m_path);
    sockaddr_un address {};
    address.sun_family = AF_UNIX;
    if (name.isEmpty() || name.size() >= qsizetype(sizeof address.sun_path)) {
        m_error = QStringLiteral("The socket path does not fit a local socket address.");
        return false;
    }
    std::memcpy(address.sun_path, name.constData(), size_t(name.size()));

    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        m_error = systemReason(errno);
        return false;
    }
    const auto fail = [this, fd] {
        m_error = systemReason(errno);
        ::close(fd);
        return false;
    };
    // When the name is the caller's, what is there is a socket of a copy that has ended, or
    // ours. Otherwise bind() itself refuses a path where anything stands, even something put
    // there a moment ago: that is whoever put it there's.
    if (replace == Replace::whatever && ::unlink(name.constData()) != 0 && errno != ENOENT)
        return fail();
    if (::bind(fd, reinterpret_cast<const sockaddr *>(&address), sizeof address) != 0)
        return fail();
    struct stat info {};
    // Connecting needs write access to the file: this user's only.
    if (::chmod(name.constData(), S_IRUSR | S_IWUSR) != 0 || ::lstat(name.constData(), &info) != 0
        || ::listen(fd, SOMAXCONN) != 0) {
        const int error = errno;
        ::unlink(name.constData());
        errno = error;
        return fail();
    }
    m_fd = fd;
    m_device = info.st_dev;
    m_inode = info.st_ino;
    m_error.clear();
    m_notifier = new QSocketNotifier(qintptr(fd), QSocketNotifier::Read, this);
    connect(m_notifier, &QSocketNotifier::activated, this, &LocalListener::acceptConnections);
    updateNotifier();
    return true;
}

void LocalListener::closeSocket()
{
    delete m_notifier;
    m_notifier = nullptr;
    if (m_fd >= 0)
        ::close(m_fd);
    m_fd = -1;
}

void LocalListener::acceptConnections()
{
    // A turn of the event loop takes only so many: a queue of thousands does not hold up the
    // window. What is left makes the notifier fire again on the next turn.
    for (int taken = 0; taken < acceptsPerTurn; ++taken) {
        if (m_fd < 0 || m_held >= m_maxConnections || m_outOfDescriptors)
            break;
        const int fd = ::accept4(m_fd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            switch (errno) {
            case EINTR:
            case ECONNABORTED:
            case EPROTO:
                continue;
            case EAGAIN:
#if EWOULDBLOCK != EAGAIN
            case EWOULDBLOCK:
#endif
                return;
            case EMFILE:
            case ENFILE:
            case ENOBUFS:
            case ENOMEM:
                // The connection stays queued; it is taken once a descriptor is free again.
                m_outOfDescriptors = true;
                m_retry->start();
                updateNotifier();
                return;
            default: {
                // The listening socket itself has failed: make it anew, in place of its file when
                // that is still there.
                m_error = systemReason(errno);
                struct stat info {};
                const QByteArray name = QFile::encodeName(m_path);
                if (::lstat(name.constData(), &info) == 0 && info.st_dev == m_device && info.st_ino == m_inode)
                    ::unlink(name.constData());
                closeSocket();
                bindSocket(Replace::nothing);
                return;
            }
            }
        }
        // Gone before its turn came, without a word: nothing to serve, nothing to make for it.
        char byte = 0;
        if (::recv(fd, &byte, 1, MSG_PEEK | MSG_DONTWAIT) == 0) {
            ::close(fd);
            continue;
        }
        auto *socket = new QLocalSocket(this);
        if (!socket->setSocketDescriptor(fd, QLocalSocket::ConnectedState, QIODevice::ReadWrite)) {
            ::close(fd);
            delete socket;
            continue;
        }
        ++m_held;
        connect(socket, &QObject::destroyed, this, [this] {
            --m_held;
            // A descriptor has just been given back.
            m_outOfDescriptors = false;
            updateNotifier();
        });
        emit newConnection(socket);
    }
    updateNotifier();
}

void LocalListener::checkSocketFile()
{
    struct stat info {};
    const bool there = ::lstat(QFile::encodeName(m_path).constData(), &info) == 0;
    // Something else in its place belongs to whoever put it there (a copy started after this
    // one's folder was removed): left alone.
    if (there || errno != ENOENT)
        return;
    // Removed: later launches could no longer reach this one.
    closeSocket();
    bindSocket(Replace::nothing);
}

void LocalListener::updateNotifier()
{
    if (m_notifier)
        m_notifier->setEnabled(m_held < m_maxConnections && !m_outOfDescriptors);
}
