#include "FerrolinkKit/Backends/Ssh/SshConnection.h"

#include "FerrolinkKit/Backends/Sftp/PollWaiter.h"
#include "FerrolinkKit/Backends/Sftp/SftpTransportError.h"
#include "FerrolinkKit/Backends/Ssh/SshChannelTransport.h"
#include "FerrolinkKit/Backends/Ssh/SshConnectError.h"
#include "FerrolinkKit/Backends/Ssh/SshHostKeyPolicy.h"

#include <libssh/libssh.h>

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using Step = SshConnectError::Step;
using Reason = SshConnectError::Reason;

namespace {

struct Address {
    sockaddr_storage storage{};
    socklen_t length = 0;
    int family = AF_UNSPEC;
};

// Runs a waiting call and turns the waiter's time-out or cancel into an error of the step.
template <typename F>
void waitIn(Step step, F &&fn)
{
    try {
        fn();
    } catch (const SftpTransportError &e) {
        const Reason reason = e.kind() == SftpTransportError::Kind::TimedOut ? Reason::TimedOut
                            : e.kind() == SftpTransportError::Kind::Cancelled ? Reason::Cancelled
                                                                               : Reason::Failed;
        throw SshConnectError(step, reason, e.message());
    }
}

std::vector<Address> toAddresses(addrinfo *list)
{
    std::vector<Address> out;
    for (addrinfo *ai = list; ai; ai = ai->ai_next) {
        if (ai->ai_addrlen > sizeof(sockaddr_storage))
            continue;
        Address a;
        std::memcpy(&a.storage, ai->ai_addr, ai->ai_addrlen);
        a.length = ai->ai_addrlen;
        a.family = ai->ai_family;
        out.push_back(a);
    }
    return out;
}

// getaddrinfo cannot be given a deadline, so a slow lookup runs on a thread of its own that
// we stop waiting for when the deadline passes; it finishes and cleans up by itself.
struct Lookup {
    std::mutex mutex;
    bool done = false;
    int error = 0;
    std::vector<Address> addresses;
    int eventFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    ~Lookup() { ::close(eventFd); }
};

std::vector<Address> resolve(const QString &host, int port, SftpDeadline deadline,
                             const std::stop_token &stop, PollWaiter &waiter)
{
    const std::string name = host.toStdString();
    const std::string service = std::to_string(port);
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
    addrinfo *list = nullptr;
    if (::getaddrinfo(name.c_str(), service.c_str(), &hints, &list) == 0) {
        auto out = toAddresses(list);
        ::freeaddrinfo(list);
        return out;
    }

    auto lookup = std::make_shared<Lookup>();
    if (lookup->eventFd < 0)
        throw SshConnectError(Step::Resolve, Reason::Failed, QString::fromLocal8Bit(std::strerror(errno)));
    std::thread([lookup, name, service] {
        addrinfo hints{};
        hints.ai_family = AF_UNSPEC;
        hints.ai_socktype = SOCK_STREAM;
        hints.ai_flags = AI_NUMERICSERV;
        addrinfo *list = nullptr;
        const int rc = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &list);
        {
            std::lock_guard lock(lookup->mutex);
            lookup->error = rc;
            if (rc == 0) {
                lookup->addresses = toAddresses(list);
                ::freeaddrinfo(list);
            }
            lookup->done = true;
        }
        const uint64_t one = 1;
        [[maybe_unused]] auto written = ::write(lookup->eventFd, &one, sizeof one);
    }).detach();

    for (;;) {
        {
            std::lock_guard lock(lookup->mutex);
            if (lookup->done) {
                if (lookup->error != 0)
                    throw SshConnectError(Step::Resolve, Reason::Failed,
                                          QStringLiteral("couldn't resolve %1: %2")
                                              .arg(host, QString::fromLocal8Bit(::gai_strerror(lookup->error))));
                if (lookup->addresses.empty())
                    throw SshConnectError(Step::Resolve, Reason::Failed,
                                          QStringLiteral("couldn't resolve %1: no address").arg(host));
                return lookup->addresses;
            }
        }
        pollfd p{lookup->eventFd, POLLIN, 0};
        waitIn(Step::Resolve, [&] { waiter.wait(&p, 1, deadline, stop); });
    }
}

int connectTcp(const std::vector<Address> &addresses, SftpDeadline deadline, const std::stop_token &stop,
               PollWaiter &waiter)
{
    int lastError = ECONNREFUSED;
    for (const Address &a : addresses) {
        const int fd = ::socket(a.family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
        if (fd < 0) {
            lastError = errno;
            continue;
        }
        // libssh sets TCP_NODELAY only on sockets it opens itself; with Nagle on, every small
        // request waits for the delayed ACK of the previous one.
        const int on = 1;
        ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
        int rc = ::connect(fd, reinterpret_cast<const sockaddr *>(&a.storage), a.length);
        if (rc == 0)
            return fd;
        if (errno != EINPROGRESS) {
            lastError = errno;
            ::close(fd);
            continue;
        }
        pollfd p{fd, POLLOUT, 0};
        try {
            waitIn(Step::TcpConnect, [&] { waiter.wait(&p, 1, deadline, stop); });
        } catch (...) {
            ::close(fd);
            throw;
        }
        int error = 0;
        socklen_t length = sizeof error;
        ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length);
        if (error == 0)
            return fd;
        lastError = error;
        ::close(fd);
    }
    throw SshConnectError(Step::TcpConnect, Reason::Failed, QString::fromLocal8Bit(std::strerror(lastError)));
}

// The address the socket reached, in numeric form; empty if the system cannot say.
QByteArray numericPeer(int fd)
{
    sockaddr_storage peer{};
    socklen_t length = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &length) != 0)
        return {};
    char text[NI_MAXHOST];
    if (::getnameinfo(reinterpret_cast<sockaddr *>(&peer), length, text, sizeof text, nullptr, 0, NI_NUMERICHOST) != 0)
        return {};
    return QByteArray(text);
}

QString sessionError(ssh_session session, const char *fallback)
{
    const QString text = QString::fromUtf8(ssh_get_error(session));
    return text.isEmpty() ? QString::fromLatin1(fallback) : text;
}

void waitForSession(ssh_session session, Step step, SftpDeadline deadline, const std::stop_token &stop,
                    PollWaiter &waiter)
{
    pollfd p{ssh_get_fd(session), POLLIN, 0};
    if (ssh_get_poll_flags(session) & SSH_WRITE_PENDING)
        p.events |= POLLOUT;
    waitIn(step, [&] { waiter.wait(&p, 1, deadline, stop); });
}

struct SessionFree {
    void operator()(ssh_session session) const
    {
        ssh_disconnect(session);
        ssh_free(session);
    }
};

} // namespace

SshConnection::SshConnection(ssh_session_struct *session) : m_session(session) {}

SshConnection::~SshConnection()
{
    close();
}

void SshConnection::close()
{
    // Once libssh has closed a broken connection's socket, its number may already belong to a
    // newer connection: closing it again would cut that one.
    const bool closedByLibssh = m_session && m_fdHandedOver && ssh_get_fd(m_session) != m_fd;
    if (m_session)
        SessionFree()(m_session);
    m_session = nullptr;
    if (m_fd >= 0 && !closedByLibssh)
        ::close(m_fd);
    m_fd = -1;
}

std::unique_ptr<SshConnection> SshConnection::connect(const QString &host, int port,
                                                      const SshAuthenticationMethod &authentication,
                                                      const SshAlgorithms &algorithms,
                                                      SshHostKeyPolicy &hostKeys, SftpDeadline deadline,
                                                      std::stop_token stop)
{
    PollWaiter waiter;
    // The policy reads files, which may be large, and may wait for another program's lock on
    // them: that time is the machine's, not the network's, and is not counted against the
    // connection's time limit. The files are read before anything goes out.
    auto outsideTheLimit = [&deadline](auto &&work) {
        const auto began = std::chrono::steady_clock::now();
        struct Shift {
            SftpDeadline &deadline;
            std::chrono::steady_clock::time_point began;
            ~Shift() { deadline += std::chrono::steady_clock::now() - began; }
        } shift{deadline, began};
        return work();
    };
    const QStringList knownKeyTypes = outsideTheLimit([&] { return hostKeys.knownKeyTypes(); });
    const std::vector<Address> addresses = resolve(host, port, deadline, stop, waiter);
    int fd = connectTcp(addresses, deadline, stop, waiter);

    ssh_session raw = ssh_new();
    if (!raw) {
        ::close(fd);
        throw SshConnectError(Step::Handshake, Reason::Failed, QStringLiteral("libssh could not make a session"));
    }
    // libssh never closes a socket it was handed; the connection closes it after the session.
    std::unique_ptr<SshConnection> connection(new SshConnection(raw));
    connection->m_fd = fd;
    struct SessionView {
        ssh_session s;
        ssh_session get() const { return s; }
    } session{raw};
    const int off = 0;
    const int on = 1;
    const long timeoutSeconds = 30; // only libssh's own blocking paths; we never block
    // libssh checks the syntax of a host name and refuses some that resolve well enough
    // ("build_box" from /etc/hosts). With the socket handed over, the name only labels the
    // session, so it gets the address we reached.
    QByteArray hostBytes = numericPeer(fd);
    if (hostBytes.isEmpty())
        hostBytes = host.toUtf8();
    const QByteArray user = authentication.username.toUtf8();
    // A server known with a key of one type is asked for that type first, as libssh would ask
    // from its own known-hosts files: one that also has a key of another type then shows the
    // known one.
    SshAlgorithms proposal = algorithms;
    proposal.preferredHostKeys = SshAlgorithms::hostKeyAlgorithmsOf(knownKeyTypes);
    bool ok = ssh_options_set(session.get(), SSH_OPTIONS_PROCESS_CONFIG, &off) == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_HOST, hostBytes.constData()) == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_PORT, &port) == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_USER, user.constData()) == SSH_OK
           // The policy checks the host key; libssh's own files and checks stay out of it.
           && ssh_options_set(session.get(), SSH_OPTIONS_KNOWNHOSTS, "/dev/null") == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_GLOBAL_KNOWNHOSTS, "/dev/null") == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_STRICTHOSTKEYCHECK, &off) == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_NODELAY, &on) == SSH_OK
           && ssh_options_set(session.get(), SSH_OPTIONS_TIMEOUT, &timeoutSeconds) == SSH_OK
           && proposal.apply(session.get());
    if (!ok)
        throw SshConnectError(Step::Handshake, Reason::Failed, sessionError(session.get(), "libssh refused an option"));
    connection->m_fdHandedOver = ssh_options_set(session.get(), SSH_OPTIONS_FD, &fd) == SSH_OK;
    ssh_set_blocking(session.get(), 0);

    for (;;) {
        const int rc = ssh_connect(session.get());
        if (rc == SSH_OK)
            break;
        if (rc == SSH_ERROR)
            throw SshConnectError(Step::Handshake, Reason::Failed, sessionError(session.get(), "SSH handshake failed"));
        waitForSession(session.get(), Step::Handshake, deadline, stop, waiter);
    }

    ssh_key serverKey = nullptr;
    if (ssh_get_server_publickey(connection->m_session, &serverKey) != SSH_OK || !serverKey)
        throw SshConnectError(Step::Handshake, Reason::Failed, sessionError(connection->m_session, "the server showed no host key"));
    struct KeyFree {
        ssh_key key;
        ~KeyFree() { ssh_key_free(key); }
    } keyFree{serverKey};
    unsigned char *hash = nullptr;
    size_t hashLength = 0;
    if (ssh_get_publickey_hash(serverKey, SSH_PUBLICKEY_HASH_SHA256, &hash, &hashLength) == SSH_OK) {
        char *text = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, hashLength);
        if (text) {
            connection->m_fingerprint = QString::fromLatin1(text);
            ssh_string_free_char(text);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    connection->m_hostKeyType = QString::fromLatin1(ssh_key_type_to_char(ssh_key_type(serverKey)));
    // Nothing of the login has gone out yet: a refused key ends the connection here.
    outsideTheLimit([&] { hostKeys.check(serverKey); });

    ssh_session s = connection->m_session;
    for (;;) {
        int rc = SSH_AUTH_ERROR;
        if (authentication.kind == SshAuthenticationMethod::Kind::Password) {
            const QByteArray password = authentication.password.toUtf8();
            rc = ssh_userauth_password(s, nullptr, password.constData());
        } else {
            rc = ssh_userauth_publickey(s, nullptr, authentication.key.get());
        }
        if (rc == SSH_AUTH_SUCCESS)
            break;
        if (rc == SSH_AUTH_AGAIN) {
            waitForSession(s, Step::Authenticate, deadline, stop, waiter);
            continue;
        }
        if (rc == SSH_AUTH_ERROR)
            throw SshConnectError(Step::Authenticate, Reason::Failed, sessionError(s, "SSH authentication failed"));
        const bool password = authentication.kind == SshAuthenticationMethod::Kind::Password;
        throw SshConnectError(Step::Authenticate, Reason::Failed,
                              password ? QStringLiteral("the server refused the password for %1").arg(authentication.username)
                                       : QStringLiteral("the server refused the key for %1").arg(authentication.username));
    }
    return connection;
}

std::unique_ptr<SftpTransport> SshConnection::openSftpChannel(SftpDeadline deadline, std::stop_token stop)
{
    if (!m_session)
        throw SshConnectError(Step::OpenChannel, Reason::Failed, QStringLiteral("not connected"));
    PollWaiter waiter;
    ssh_channel channel = ssh_channel_new(m_session);
    if (!channel)
        throw SshConnectError(Step::OpenChannel, Reason::Failed, sessionError(m_session, "couldn't make a channel"));
    auto transport = std::make_unique<SshChannelTransport>(m_session, channel);
    for (;;) {
        const int rc = ssh_channel_open_session(channel);
        if (rc == SSH_OK)
            break;
        if (rc == SSH_ERROR)
            throw SshConnectError(Step::OpenChannel, Reason::Failed, sessionError(m_session, "couldn't open a channel"));
        waitForSession(m_session, Step::OpenChannel, deadline, stop, waiter);
    }
    for (;;) {
        const int rc = ssh_channel_request_subsystem(channel, "sftp");
        if (rc == SSH_OK)
            break;
        if (rc == SSH_ERROR)
            throw SshConnectError(Step::OpenChannel, Reason::Failed,
                                  sessionError(m_session, "the server refused the sftp subsystem"));
        waitForSession(m_session, Step::OpenChannel, deadline, stop, waiter);
    }
    return transport;
}

QString SshConnection::negotiatedKeyExchange() const
{
    const char *name = m_session ? ssh_get_kex_algo(m_session) : nullptr;
    return name ? QString::fromLatin1(name) : QString();
}

QString SshConnection::negotiatedCipher() const
{
    const char *name = m_session ? ssh_get_cipher_out(m_session) : nullptr;
    return name ? QString::fromLatin1(name) : QString();
}

QString SshConnection::negotiatedMac() const
{
    const char *name = m_session ? ssh_get_hmac_out(m_session) : nullptr;
    return name ? QString::fromLatin1(name) : QString();
}
