#include "OrvoUIKit/SingleInstanceGuard.h"

#include "OrvoUIKit/ApplicationId.h"
#include "Platform/Files/PrivateFolder.h"

#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMessageBox>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstanceGuard {

namespace {

// The descriptor that holds the lock for the rest of the process's life.
int heldLock = -1;
// Where the last enforce() found or took the lock; empty when it found no usable folder.
QString usedFolder;

const QString noLockMessage =
    QStringLiteral("No folder of yours can hold the lock that keeps a second copy from running.");

// The longest path a local socket address holds (without its final NUL).
constexpr qsizetype socketPathRoom = sizeof(sockaddr_un::sun_path) - 1;

QString stateOrCacheFolder(const char *variable, const QString &fallback)
{
    // XDG rules: an unset, empty or relative value means the default below the home folder.
    const QString value = qEnvironmentVariable(variable);
    return QDir::isAbsolutePath(value) ? value : QDir::homePath() + QLatin1Char('/') + fallback;
}

enum class Kind { runtime, own, temporary };

struct Candidate {
    QString folder;
    Kind kind;
};

// Folders that may hold the lock, best first. The runtime folder is used only as it is: the
// session's, the user's own, closed to others. The others are made private when they are ours.
QList<Candidate> candidateFolders(const QString &applicationId)
{
    QList<Candidate> folders;
    const QString runtime = qEnvironmentVariable("XDG_RUNTIME_DIR");
    if (QDir::isAbsolutePath(runtime))
        folders.append({QDir::cleanPath(runtime), Kind::runtime});
    folders.append({QDir::cleanPath(stateOrCacheFolder("XDG_STATE_HOME", QStringLiteral(".local/state"))
                                    + QLatin1Char('/') + applicationId),
                    Kind::own});
    folders.append({QDir::cleanPath(stateOrCacheFolder("XDG_CACHE_HOME", QStringLiteral(".cache"))
                                    + QLatin1Char('/') + applicationId),
                    Kind::own});
    // Qt gives an empty path for a temporary folder that does not exist.
    const QString temporary = QDir::tempPath();
    if (QDir::isAbsolutePath(temporary))
        folders.append({QDir::cleanPath(temporary + QLatin1Char('/') + applicationId + QLatin1Char('-')
                                        + QString::number(::geteuid())),
                        Kind::temporary});
    return folders;
}

bool usable(const Candidate &candidate, const QString &applicationId)
{
    // A socket beside the lock must fit a local socket address, or later launches cannot
    // reach the running one.
    if (QFile::encodeName(socketPath(candidate.folder, applicationId)).size() > socketPathRoom)
        return false;
    switch (candidate.kind) {
    case Kind::runtime: return PrivateFolder::isPrivate(candidate.folder);
    case Kind::own: return PrivateFolder::makePrivate(candidate.folder);
    case Kind::temporary:
        // Only the last level: the temporary folder itself is not ours to make. One that
        // another user made there first is refused by makePrivate().
        ::mkdir(QFile::encodeName(candidate.folder).constData(), 0700);
        return QFileInfo(candidate.folder).isDir() && PrivateFolder::makePrivate(candidate.folder);
    }
    return false;
}

QString triedFolders(const QString &applicationId)
{
    QStringList folders;
    for (const Candidate &candidate : candidateFolders(applicationId))
        folders.append(candidate.folder);
    return folders.join(QStringLiteral(", "));
}

// Opens the lock file in the first folder that can hold it; -1 when none can.
int openLock(const QString &applicationId, QString &folderUsed)
{
    for (const Candidate &candidate : candidateFolders(applicationId)) {
        if (!usable(candidate, applicationId))
            continue;
        const QString &folder = candidate.folder;
        const QByteArray path = QFile::encodeName(folder + QLatin1Char('/') + applicationId + QStringLiteral(".lock"));
        // Close-on-exec: a program this one starts must not keep the lock after it quits.
        const int fd = ::open(path.constData(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            continue;
        folderUsed = folder;
        return fd;
    }
    return -1;
}

const QString prefix = QStringLiteral("[SingleInstanceGuard]");

// Processes holding a flock on the file open at fd, as /proc/locks names them.
QList<qint64> lockHolders(int fd)
{
    struct stat info {};
    if (::fstat(fd, &info) != 0)
        return {};
    const QString device = QStringLiteral("%1:%2:%3")
                               .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(static_cast<qulonglong>(info.st_ino));
    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly))
        return {};
    QList<qint64> pids;
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; waiters carry "->" and are skipped.
    for (const QByteArray &raw : locks.readAll().split('\n')) {
        const QList<QByteArray> fields = raw.simplified().split(' ');
        if (fields.size() < 6 || fields.at(1) != "FLOCK")
            continue;
        if (QString::fromLatin1(fields.at(5)) != device)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        if (ok && pid > 0 && !pids.contains(pid))
            pids.append(pid);
    }
    return pids;
}

// The pid the holder wrote into the lock file: the fallback when /proc/locks hides it (another
// pid namespace).
std::optional<qint64> recordedPid(int fd)
{
    char buffer[32] = {};
    const ssize_t got = ::pread(fd, buffer, sizeof buffer - 1, 0);
    if (got <= 0)
        return std::nullopt;
    bool ok = false;
    const qint64 pid = QByteArray(buffer, got).trimmed().toLongLong(&ok);
    return ok && pid > 0 ? std::optional<qint64>(pid) : std::nullopt;
}

// Start of the process from /proc: boot time plus the start tick count.
std::optional<QDateTime> launchDate(qint64 pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    QFile system(QStringLiteral("/proc/stat"));
    if (!stat.open(QIODevice::ReadOnly) || !system.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray line = stat.readAll();
    // The command name in parentheses may hold blanks; the fields after it start at "state".
    const qsizetype close = line.lastIndexOf(')');
    if (close < 0)
        return std::nullopt;
    const QList<QByteArray> fields = line.mid(close + 1).simplified().split(' ');
    // starttime is field 22 of the whole line, the 20th after the name.
    if (fields.size() < 20)
        return std::nullopt;
    bool ok = false;
    const qulonglong ticks = fields.at(19).toULongLong(&ok);
    if (!ok)
        return std::nullopt;
    qint64 boot = -1;
    for (const QByteArray &entry : system.readAll().split('\n')) {
        if (entry.startsWith("btime "))
            boot = entry.mid(6).trimmed().toLongLong(&ok);
    }
    const long perSecond = ::sysconf(_SC_CLK_TCK);
    if (boot < 0 || perSecond <= 0)
        return std::nullopt;
    const qint64 msecs = boot * 1000 + static_cast<qint64>(ticks * 1000 / static_cast<qulonglong>(perSecond));
    return QDateTime::fromMSecsSinceEpoch(msecs, Qt::UTC);
}

QString describe(const std::optional<qint64> &pid)
{
    QString date = QStringLiteral("?");
    QString executable = QStringLiteral("?");
    if (pid) {
        if (const auto started = launchDate(*pid))
            date = started->toString(QStringLiteral("yyyy-MM-ddTHH:mm:ss.zzzZ"));
        const QString target = QFile::symLinkTarget(QStringLiteral("/proc/%1/exe").arg(*pid));
        if (!target.isEmpty())
            executable = target;
    }
    // /proc tells nothing of another process's windows; it took the lock only once its
    // launching had finished.
    return QStringLiteral("%1   pid=%2 launchDate=%3 activationPolicy=unknown isHidden=? isFinishedLaunching=true "
                          "isActive=? ownsMenuBar=? bundleURL=%4")
        .arg(prefix, pid ? QString::number(*pid) : QStringLiteral("?"), date, executable);
}

} // namespace

QString socketPath(const QString &folder, const QString &applicationId)
{
    return folder + QLatin1Char('/') + applicationId + QStringLiteral(".socket");
}

QString lockFolder()
{
    return usedFolder;
}

bool holdsLock()
{
    return heldLock >= 0;
}

void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log)
{
    if (skipArgument && QCoreApplication::arguments().contains(*skipArgument))
        return;
    if (heldLock >= 0)
        return;
    const QString id = ApplicationId::current();
    // Without an id there is nothing to compare with, and such a process is never stopped.
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return;

    const auto say = [&log](const QString &line) {
        if (log)
            log(line);
    };
    QString name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    // Every launch that does not run ends the same way.
    const auto terminate = [&say, silent, &name](const QString &heading, const QString &text) {
        say(QStringLiteral("%1 terminating self").arg(prefix));
        if (!silent) {
            QMessageBox alert(QMessageBox::Warning, name, heading, QMessageBox::Ok);
            alert.setInformativeText(text);
            alert.exec();
        }
        // Queued, so that a call made before the event loop runs still ends the launch.
        QMetaObject::invokeMethod(QCoreApplication::instance(), &QCoreApplication::quit, Qt::QueuedConnection);
    };

    usedFolder.clear();
    const int fd = openLock(id, usedFolder);
    if (fd < 0) {
        // Without a lock nothing keeps a second copy from overwriting what this one saves.
        say(QStringLiteral("%1 no folder can hold the single-instance lock; tried %2")
                .arg(prefix, triedFolders(id)));
        terminate(QStringLiteral("%1 cannot start").arg(name), noLockMessage);
        return;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
        heldLock = fd;
        const QByteArray pid = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
        if (::ftruncate(fd, 0) == 0 && ::pwrite(fd, pid.constData(), static_cast<size_t>(pid.size()), 0) < 0) {
            // The pid is only a hint for later launches; the lock itself is what counts.
        }
        return;
    }
    if (const int error = errno; error != EWOULDBLOCK) {
        // A folder whose files cannot be locked (some network file systems): no lock at all.
        ::close(fd);
        usedFolder.clear();
        say(QStringLiteral("%1 the single-instance lock cannot be taken: %2").arg(prefix, qt_error_string(error)));
        terminate(QStringLiteral("%1 cannot start").arg(name), noLockMessage);
        return;
    }

    const qint64 ownPid = QCoreApplication::applicationPid();
    QList<std::optional<qint64>> others;
    for (const qint64 pid : lockHolders(fd)) {
        if (pid != ownPid)
            others.append(pid);
    }
    if (others.isEmpty()) {
        const auto recorded = recordedPid(fd);
        others.append(recorded && *recorded != ownPid ? recorded : std::nullopt);
    }
    ::close(fd);

    say(QStringLiteral("%1 duplicate launch detected \u2014 our pid=%2; found %3 other instance(s):")
             .arg(prefix)
             .arg(ownPid)
             .arg(others.size()));
    for (const auto &pid : others)
        say(describe(pid));
    terminate(title ? *title : QStringLiteral("%1 is already running").arg(name), message);
}

} // namespace SingleInstanceGuard
