#include "OrvoUIKit/SingleInstanceGuard.h"

#include "OrvoUIKit/ApplicationId.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Files/XdgFolder.h"

#include <QApplication>
#include <QCryptographicHash>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QHash>
#include <QMessageBox>
#include <QPointer>
#include <QTimer>

#include <utility>

#include <cerrno>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

namespace SingleInstanceGuard {

namespace {

// A lock this process holds until it ends, and the note its file carries.
struct HeldLock {
    int fd = -1;
    QString note;
    // This process made the file (it was not there before): removed when the process ends.
    bool made = false;
};
// By lock file.
QHash<QString, HeldLock> heldLocks;
// The lock file the last enforce() took or found held; empty when it found none.
QString usedLockFile;
// Every lock the last enforce() took, its lock file first.
QStringList takenLocks;
// Makes removed lock files again while the application runs.
QPointer<QTimer> lockCheck;

const QString noLockMessage =
    QStringLiteral("No folder of yours can hold the lock that keeps a second copy from running.");

// The longest path a local socket address holds (without its final NUL).
constexpr qsizetype socketPathRoom = sizeof(sockaddr_un::sun_path) - 1;

enum class Kind { runtime, own, temporary };

struct Candidate {
    QString folder;
    Kind kind;
};

// Folders that may hold a socket, best first. The runtime folder is used only as it is: the
// session's, the user's own, closed to others. The others are made private when they are ours.
QList<Candidate> candidateFolders(const QString &applicationId)
{
    QList<Candidate> folders;
    const QString runtime = XdgFolder::absolute("XDG_RUNTIME_DIR");
    if (!runtime.isEmpty())
        folders.append({runtime, Kind::runtime});
    folders.append({XdgFolder::base("XDG_STATE_HOME", QStringLiteral(".local/state")) + QLatin1Char('/') + applicationId,
                    Kind::own});
    folders.append({XdgFolder::base("XDG_CACHE_HOME", QStringLiteral(".cache")) + QLatin1Char('/') + applicationId,
                    Kind::own});
    // Qt gives an empty path for a temporary folder that does not exist.
    const QString temporary = QDir::tempPath();
    if (QDir::isAbsolutePath(temporary))
        folders.append({QDir::cleanPath(temporary + QLatin1Char('/') + applicationId + QLatin1Char('-')
                                        + QString::number(::geteuid())),
                        Kind::temporary});
    return folders;
}

// Only the last level: the folder above is not ours to make. One that another user made there
// first is refused by makePrivate().
bool makeLastLevelPrivate(const QString &folder)
{
    ::mkdir(QFile::encodeName(folder).constData(), 0700);
    return QFileInfo(folder).isDir() && PrivateFolder::makePrivate(folder);
}

bool usable(const Candidate &candidate, const QString &socketName)
{
    // A socket there must fit a local socket address, or later launches cannot reach it.
    if (QFile::encodeName(candidate.folder + QLatin1Char('/') + socketName).size() > socketPathRoom)
        return false;
    switch (candidate.kind) {
    case Kind::runtime: return PrivateFolder::isPrivate(candidate.folder);
    case Kind::own: return PrivateFolder::makePrivate(candidate.folder);
    case Kind::temporary: return makeLastLevelPrivate(candidate.folder);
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

// Close-on-exec: a program this one starts must not keep the lock after it quits.
constexpr int lockFileFlags = O_RDWR | O_CLOEXEC | O_NOFOLLOW;

// Opens the lock file at path, making it when it is not there; made tells which.
int openLockFile(const QString &path, bool &made)
{
    const QByteArray name = QFile::encodeName(path);
    // A holder that ends removes its file: between the two opens it may go, and be made anew.
    for (int attempt = 0; attempt < 8; ++attempt) {
        int fd = ::open(name.constData(), lockFileFlags | O_CREAT | O_EXCL, 0600);
        if (fd >= 0) {
            made = true;
            return fd;
        }
        if (errno != EEXIST)
            return -1;
        fd = ::open(name.constData(), lockFileFlags);
        if (fd >= 0) {
            made = false;
            return fd;
        }
        if (errno != ENOENT)
            return -1;
    }
    errno = EAGAIN;
    return -1;
}

// The file open at fd is still the one at path: not removed, nothing else put in its place.
bool isAtPath(int fd, const QString &path)
{
    struct stat opened {};
    struct stat named {};
    return ::fstat(fd, &opened) == 0 && ::lstat(QFile::encodeName(path).constData(), &named) == 0
        && opened.st_dev == named.st_dev && opened.st_ino == named.st_ino;
}

// The lock file's name in the fallback folder: the same for every launch that names lockFolder,
// by whichever path it reaches it (links, bind mounts): the folder's device and inode. A folder
// that is not there yet is named by the nearest one above it that is, and the rest of its path.
QString fallbackLockName(const QString &applicationId, const QString &lockFolder)
{
    QString existing = QDir::cleanPath(QDir(lockFolder).absolutePath());
    QStringList missing;
    struct stat info {};
    while (::stat(QFile::encodeName(existing).constData(), &info) != 0) {
        const QFileInfo level(existing);
        if (level.isRoot())
            break;
        missing.prepend(level.fileName());
        existing = level.path();
    }
    QString name = QStringLiteral("%1-%2-%3")
                       .arg(applicationId)
                       .arg(static_cast<qulonglong>(info.st_dev), 0, 16)
                       .arg(static_cast<qulonglong>(info.st_ino), 0, 16);
    if (!missing.isEmpty()) {
        const QByteArray rest = QFile::encodeName(missing.join(QLatin1Char('/')));
        name += QLatin1Char('-')
            + QString::fromLatin1(QCryptographicHash::hash(rest, QCryptographicHash::Sha256).toHex().left(16));
    }
    return name + QStringLiteral(".lock");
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
    // The first line; a note may follow.
    const qint64 pid = QByteArray(buffer, got).split('\n').first().trimmed().toLongLong(&ok);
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


enum class Take { taken, heldElsewhere, cannotOpen, cannotLock };

// What a held lock file says to later launches: this process's id, then the note once there is
// one. A reader sees the pid alone, or the note whole once its line feed is there.
bool writeRecord(const HeldLock &lock)
{
    QByteArray content = QByteArray::number(QCoreApplication::applicationPid()) + '\n';
    if (!lock.note.isEmpty())
        content += QFile::encodeName(lock.note) + '\n';
    if (::pwrite(lock.fd, content.constData(), static_cast<size_t>(content.size()), 0) != content.size())
        return false;
    return ::ftruncate(lock.fd, content.size()) == 0;
}

// A lock file of this process that has gone (removed by hand, or by a cleaner of old files) is
// made again and held: a later launch would otherwise make a new one and run beside this copy.
// Whatever someone else put in its place, even while it is being made, is theirs: only a file
// made here is taken.
void renewRemovedLocks()
{
    for (auto it = heldLocks.begin(); it != heldLocks.end(); ++it) {
        if (isAtPath(it->fd, it.key()))
            continue;
        const int fd = ::open(QFile::encodeName(it.key()).constData(), lockFileFlags | O_CREAT | O_EXCL, 0600);
        // Something is there that is not this process's, or its folder has gone as well.
        if (fd < 0)
            continue;
        if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
            ::close(fd);
            continue;
        }
        ::close(it->fd);
        it->fd = fd;
        it->made = true;
        writeRecord(*it);
    }
}

// Lets go of a lock; its file goes too when this process made it and it is still the one held.
// Removed while still locked, so that a launch that opened it meanwhile finds, once it holds it,
// that it is no longer at its path, and makes a new one.
void letGo(const QString &path, const HeldLock &lock)
{
    if (lock.made && isAtPath(lock.fd, path))
        ::unlink(QFile::encodeName(path).constData());
    ::close(lock.fd);
}

// Lets go of every lock; a file this process made, and which is still the one it holds, goes
// too. Anything else at a lock's path (put there by another program once ours was removed, or a
// file an earlier launch left) stays as it is.
void releaseLocks()
{
    if (lockCheck)
        delete lockCheck.data();
    for (auto it = heldLocks.cbegin(); it != heldLocks.cend(); ++it)
        letGo(it.key(), *it);
    heldLocks.clear();
    takenLocks.clear();
    usedLockFile.clear();
}

void keepLocks()
{
    if (lockCheck || !QCoreApplication::instance())
        return;
    lockCheck = new QTimer(QCoreApplication::instance());
    lockCheck->setInterval(lockCheckMsecs);
    QObject::connect(lockCheck, &QTimer::timeout, lockCheck, &renewRemovedLocks);
    lockCheck->start();
    // When the application object goes: after the application's last work on what the lock
    // guards, before the process ends.
    static bool releaseAtEnd = false;
    if (!std::exchange(releaseAtEnd, true))
        qAddPostRoutine(&releaseLocks);
}

void release(const QString &path)
{
    if (heldLocks.contains(path))
        letGo(path, heldLocks.take(path));
}

// Takes the lock at path. heldElsewhere leaves the open file in fd, for describing the holder;
// the failures leave the reason in error.
Take take(const QString &path, int &fd, int &error)
{
    fd = -1;
    if (heldLocks.contains(path))
        return Take::taken;
    for (int attempt = 0; attempt < 8; ++attempt) {
        bool made = false;
        const int opened = openLockFile(path, made);
        if (opened < 0) {
            error = errno;
            return Take::cannotOpen;
        }
        if (::flock(opened, LOCK_EX | LOCK_NB) != 0) {
            error = errno;
            if (error == EWOULDBLOCK) {
                fd = opened;
                return Take::heldElsewhere;
            }
            ::close(opened);
            return Take::cannotLock;
        }
        // Its holder removed it as it ended, after this launch had opened it: the lock that counts
        // is the one at the path, made anew.
        if (!isAtPath(opened, path)) {
            ::close(opened);
            continue;
        }
        // Only a hint for later launches; the lock itself is what counts.
        writeRecord(*heldLocks.insert(path, {opened, QString(), made}));
        return Take::taken;
    }
    error = EAGAIN;
    return Take::cannotOpen;
}

using Say = std::function<void(const QString &)>;

// Where the lock goes and what it met there.
struct Attempt {
    QString path;
    Take result = Take::cannotOpen;
    int fd = -1;
    // Set when no lock could be taken or tested: the line that says why.
    QString failure;
    // A second lock taken with it.
    QString alsoTaken;
};

Attempt lockInDefaultFolder(const QString &id)
{
    Attempt attempt;
    int error = 0;
    for (const Candidate &candidate : candidateFolders(id)) {
        if (!usable(candidate, id + QStringLiteral(".socket")))
            continue;
        attempt.path = candidate.folder + QLatin1Char('/') + id + QStringLiteral(".lock");
        attempt.result = take(attempt.path, attempt.fd, error);
        if (attempt.result == Take::taken || attempt.result == Take::heldElsewhere)
            return attempt;
        // A file that could be opened but not locked (some network file systems): no lock at all.
        if (attempt.result == Take::cannotLock) {
            attempt.failure = QStringLiteral("%1 the single-instance lock cannot be taken: %2")
                                  .arg(prefix, qt_error_string(error));
            return attempt;
        }
    }
    attempt.failure =
        QStringLiteral("%1 no folder can hold the single-instance lock; tried %2").arg(prefix, triedFolders(id));
    return attempt;
}

Attempt lockInFolder(const QString &id, const QString &lockFolder, const QString &fallbackFolder, const Say &say)
{
    Attempt attempt;
    int error = 0;
    const QString folder = QDir::cleanPath(lockFolder);
    attempt.path = folder + QLatin1Char('/') + id + QStringLiteral(".lock");
    PrivateFolder::make(folder);
    attempt.result = take(attempt.path, attempt.fd, error);
    if (attempt.result == Take::heldElsewhere)
        return attempt;
    if (attempt.result == Take::taken && fallbackFolder.isEmpty())
        return attempt;

    // The lock that launches take where the folder cannot be locked: a launch that reaches the
    // folder by a path where it cannot (a read-only mount of it) meets this copy there, so every
    // launch takes it, also one that holds the folder's own.
    Attempt fallback;
    fallback.path = QDir::cleanPath(fallbackFolder) + QLatin1Char('/') + fallbackLockName(id, folder);
    if (attempt.result == Take::taken) {
        int fallbackError = 0;
        const bool privateFolder = makeLastLevelPrivate(QDir::cleanPath(fallbackFolder));
        if (privateFolder)
            fallback.result = take(fallback.path, fallback.fd, fallbackError);
        if (privateFolder && fallback.result == Take::taken) {
            attempt.alsoTaken = fallback.path;
            return attempt;
        }
        if (privateFolder && fallback.result == Take::heldElsewhere) {
            // Another copy runs: this launch ends, and lets go of the folder's lock at once.
            release(attempt.path);
            return fallback;
        }
        // The lock beside the data still keeps out every launch that can take it there.
        say(QStringLiteral("%1 %2 cannot be taken as well (%3); a launch that cannot lock %4 will not find this one")
                .arg(prefix, fallback.path,
                     privateFolder ? qt_error_string(fallbackError) : QStringLiteral("not a private folder"),
                     attempt.path));
        return attempt;
    }

    const QString reason = qt_error_string(error);
    if (fallbackFolder.isEmpty()) {
        attempt.failure = QStringLiteral("%1 %2 cannot be locked (%3), and there is no other folder for the lock")
                              .arg(prefix, attempt.path, reason);
        return attempt;
    }
    say(QStringLiteral("%1 %2 cannot be locked (%3); the lock is taken in %4 instead")
            .arg(prefix, attempt.path, reason, fallback.path));
    if (!makeLastLevelPrivate(QDir::cleanPath(fallbackFolder))) {
        fallback.result = Take::cannotOpen;
        fallback.failure = QStringLiteral("%1 the single-instance lock cannot be taken: %2 is not a private folder")
                               .arg(prefix, QDir::cleanPath(fallbackFolder));
        return fallback;
    }
    fallback.result = take(fallback.path, fallback.fd, error);
    if (fallback.result == Take::cannotOpen || fallback.result == Take::cannotLock)
        fallback.failure = QStringLiteral("%1 the single-instance lock cannot be taken: %2 (%3)")
                               .arg(prefix, fallback.path, qt_error_string(error));
    return fallback;
}

void run(const std::optional<QString> &title, const QString &message, bool silent,
         const std::optional<QString> &skipArgument, const Say &log,
         const std::function<Attempt(const QString &id, const Say &say)> &lock)
{
    if (skipArgument && QCoreApplication::arguments().contains(*skipArgument))
        return;
    const QString id = ApplicationId::current();
    // Without an id there is nothing to compare with, and such a process is never stopped.
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return;

    const Say say = [&log](const QString &line) {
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

    usedLockFile.clear();
    takenLocks.clear();
    const Attempt attempt = lock(id, say);
    if (attempt.result == Take::taken) {
        usedLockFile = attempt.path;
        takenLocks = {attempt.path};
        if (!attempt.alsoTaken.isEmpty())
            takenLocks.append(attempt.alsoTaken);
        keepLocks();
        return;
    }
    if (attempt.result != Take::heldElsewhere) {
        // Without a lock nothing keeps a second copy from overwriting what this one saves.
        say(attempt.failure);
        terminate(QStringLiteral("%1 cannot start").arg(name), noLockMessage);
        return;
    }

    usedLockFile = attempt.path;
    const qint64 ownPid = QCoreApplication::applicationPid();
    QList<std::optional<qint64>> others;
    for (const qint64 pid : lockHolders(attempt.fd)) {
        if (pid != ownPid)
            others.append(pid);
    }
    if (others.isEmpty()) {
        const auto recorded = recordedPid(attempt.fd);
        others.append(recorded && *recorded != ownPid ? recorded : std::nullopt);
    }
    ::close(attempt.fd);

    say(QStringLiteral("%1 duplicate launch detected \u2014 our pid=%2; found %3 other instance(s):")
             .arg(prefix)
             .arg(ownPid)
             .arg(others.size()));
    for (const auto &pid : others)
        say(describe(pid));
    terminate(title ? *title : QStringLiteral("%1 is already running").arg(name), message);
}

} // namespace

QString lockFile()
{
    return usedLockFile;
}

QString lockFolder()
{
    return usedLockFile.isEmpty() ? QString() : QFileInfo(usedLockFile).path();
}

bool holdsLock()
{
    return !usedLockFile.isEmpty() && heldLocks.contains(usedLockFile);
}

bool setNote(const QString &note)
{
    if (!holdsLock() || note.contains(QLatin1Char('\n')))
        return false;
    // In every lock of this copy: a later launch reads it in the one it found held.
    bool written = true;
    for (const QString &path : std::as_const(takenLocks)) {
        const auto held = heldLocks.find(path);
        if (held == heldLocks.end()) {
            written = false;
            continue;
        }
        held->note = note;
        written = writeRecord(*held) && written;
    }
    return written;
}

QString note()
{
    if (usedLockFile.isEmpty())
        return {};
    const int fd = ::open(QFile::encodeName(usedLockFile).constData(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return {};
    char buffer[8192];
    const ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
    ::close(fd);
    if (got <= 0)
        return {};
    const QByteArray content(buffer, got);
    // "<pid>\n<note>\n" and nothing else.
    if (!content.endsWith('\n') || content.count('\n') != 2)
        return {};
    return QFile::decodeName(content.mid(content.indexOf('\n') + 1).chopped(1));
}

QString socketFolder(const QString &socketName)
{
    const QString id = ApplicationId::current();
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return {};
    for (const Candidate &candidate : candidateFolders(id)) {
        if (usable(candidate, socketName))
            return candidate.folder;
    }
    return {};
}

QString machineFolder()
{
    const QString id = ApplicationId::current();
    if (id.isEmpty() || id.contains(QLatin1Char('/')))
        return {};
    const QString uid = QString::number(::geteuid());
    const QString run = QStringLiteral("/run/user/") + uid;
    if (PrivateFolder::isPrivate(run))
        return run;
    return QStringLiteral("/tmp/%1-%2").arg(id, uid);
}

void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log)
{
    run(title, message, silent, skipArgument, log, [](const QString &id, const Say &) { return lockInDefaultFolder(id); });
}

void enforce(const std::optional<QString> &title, const QString &message, bool silent,
             const std::optional<QString> &skipArgument, const std::function<void(const QString &)> &log,
             const QString &lockFolder, const QString &fallbackFolder)
{
    run(title, message, silent, skipArgument, log, [&](const QString &id, const Say &say) {
        return lockInFolder(id, lockFolder, fallbackFolder, say);
    });
}

} // namespace SingleInstanceGuard
