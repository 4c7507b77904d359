/*
 * Runs picture decodes in separate worker processes and kills a worker that takes too much
 * processor time, memory or wall time. run borrows a worker from take, lets runOn send it the job
 * and answer its messages, and hands it to giveBack, which keeps it for another job or ends it.
 * m_mutex guards the worker lists, limits and statistics, and m_changed wakes callers waiting in
 * take for a place. Starting, reaping and talking to workers happen without the lock, because
 * start and end take it themselves. A job that fails comes back as an empty result.
 */
#include "OrvoCore/ImageDecodeWorkers.h"

#include "OrvoCore/ImageDecodeBudget.h"

#include <QFile>
#include <QFileInfo>
#include <QThread>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

extern char **environ;

#ifndef ORVO_IMAGE_WORKER_BUILT
#define ORVO_IMAGE_WORKER_BUILT ""
#endif
#ifndef ORVO_IMAGE_WORKER_INSTALLED
#define ORVO_IMAGE_WORKER_INSTALLED "../libexec/ferrolink/orvo-image-worker"
#endif

using namespace ImageDecodeWire;
using Clock = std::chrono::steady_clock;

namespace {

// How long runOn waits for a message before it measures the worker, and so roughly how far a
// worker can overrun before it is noticed.
constexpr std::chrono::milliseconds watchInterval{25};
// What a worker may hold beyond its allowance before it is killed from outside (its own
// limit refuses the allocation first; this catches one that lifted it).
constexpr qint64 residentSlack = 16LL * 1024 * 1024;

// A descriptor that stays tied to this one process and becomes readable when it ends, which take
// and end wait on. With -1 they fall back to the socket or to sleeping.
int pidfdOpen(pid_t pid)
{
#ifdef SYS_pidfd_open
    return int(::syscall(SYS_pidfd_open, pid, 0));
#else
    Q_UNUSED(pid);
    return -1;
#endif
}

// Through the process's own descriptor, so that a process id reused after someone else reaped
// ours is never signalled.
void killProcess(pid_t pid, int pidfd)
{
#ifdef SYS_pidfd_send_signal
    if (pidfd >= 0 && ::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0) == 0)
        return;
    if (pidfd >= 0)
        return; // gone already
#endif
    Q_UNUSED(pidfd);
    // Reached without a descriptor. The check matters because kill reads 0 as the whole process
    // group and -1 as every process it may signal.
    if (pid > 0)
        ::kill(pid, SIGKILL);
}

// The file's first bytes into the buffer, NUL-terminated; 0 when it cannot be read. Read every
// few milliseconds for each job, so nothing is allocated.
size_t readProcFile(const char *path, char *buffer, size_t size)
{
    const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return 0;
    size_t total = 0;
    // One byte is kept for the terminator, so a buffer of 1024 takes at most 1023 bytes and a
    // longer file is cut. The size must be at least 1.
    while (total + 1 < size) {
        const ssize_t n = ::read(fd, buffer + total, size - 1 - total);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        total += size_t(n);
    }
    ::close(fd);
    buffer[total] = '\0';
    return total;
}

// Processor milliseconds of all the process's threads; -1 when it is gone.
qint64 processorMs(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/stat", int(pid));
    char stat[1024];
    if (!readProcFile(path, stat, sizeof stat))
        return -1;
    // The fields after the command name, which may hold spaces and parentheses.
    const char *at = std::strrchr(stat, ')');
    if (!at || !at[1])
        return -1;
    // Steps over the parenthesis and the space to the state letter, which is field 0 of the loop.
    at += 2;
    long long ticks = 0;
    // Fields 11 and 12 counted from the state letter are user and system time. On the letter
    // itself strtoll finds no digits and leaves end in place, so the step moves past it; the space
    // left over is skipped by the next call.
    for (int field = 0; field < 13 && *at; ++field) {
        char *end = nullptr;
        const long long value = std::strtoll(at, &end, 10);
        if (field == 11 || field == 12)
            ticks += value;
        at = *end ? end + 1 : end;
    }
    static const long perSecond = ::sysconf(_SC_CLK_TCK);
    // Multiplied before dividing to keep fractions of a second: 250 ticks at 100 per second give
    // 2500 ms.
    return ticks * 1000 / perSecond;
}

// Resident anonymous memory; -1 when the process is gone.
qint64 anonymousBytes(pid_t pid)
{
    char path[64];
    std::snprintf(path, sizeof path, "/proc/%d/status", int(pid));
    char status[4096];
    if (!readProcFile(path, status, sizeof status))
        return -1;
    const char *at = std::strstr(status, "RssAnon:");
    // The figure is in kB: "RssAnon: 2048 kB" gives 2097152. Pages mapped from files are not in
    // it. A missing line also gives -1.
    return at ? std::strtoll(at + 8, nullptr, 10) * 1024 : -1;
}

// Reads exactly length bytes unless the deadline passes or the socket ends.
bool readBy(int fd, char *data, qint64 length, Clock::time_point deadline)
{
    while (length > 0) {
        // The deadline is one point in time for the whole read, so a sender that trickles single
        // bytes does not extend it. A length of 0 succeeds even after it has passed.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
        if (left <= 0)
            return false;
        pollfd p{fd, POLLIN, 0};
        // Waits at most a second at a time, which keeps the cast to int in range; the loop then
        // looks at the deadline again.
        const int ready = ::poll(&p, 1, int(std::min<qint64>(left, 1000)));
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        const ssize_t n = ::read(fd, data, size_t(std::min<qint64>(length, 1 << 20)));
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        data += n;
        length -= n;
    }
    return true;
}

void showMessage(quint32 type, const QByteArray &text)
{
    // The level is a number the worker sent, so unknown ones count as warnings. The text is passed
    // as an argument, so a percent sign in it is not read as a format.
    const QMessageLogger logger;
    switch (type) {
    case QtDebugMsg:
        logger.debug("%s", text.constData());
        break;
    case QtInfoMsg:
        logger.info("%s", text.constData());
        break;
    default:
        // A worker's fatal message ended the worker, not the program.
        logger.warning("%s", text.constData());
        break;
    }
}

bool executable(const QString &path)
{
    const QFileInfo info(path);
    // isFile is needed beside isExecutable, which is also true of a directory that can be entered.
    return !path.isEmpty() && info.isFile() && info.isExecutable();
}

} // namespace

// One process and the program's end of its socket. A pid of -1 marks a worker that end has dealt
// with; pidfd may be -1 on a running one.
struct ImageDecodeWorkers::Worker {
    pid_t pid = -1;
    int pidfd = -1;
    int fd = -1;
    Clock::time_point idleSince;
};

ImageDecodeWorkers &ImageDecodeWorkers::shared()
{
    // Never destroyed: decodes may still be asked for while the program ends.
    static ImageDecodeWorkers *const workers = new ImageDecodeWorkers;
    return *workers;
}

ImageDecodeWorkers::ImageDecodeWorkers()
{
    // Half the processor's threads, within 2 to 4: 2 threads give 2 workers, 6 give 3, 16 give 4.
    m_limits.maximumWorkers = std::clamp(QThread::idealThreadCount() / 2, 2, 4);
}

ImageDecodeWorkers::~ImageDecodeWorkers()
{
    stop();
}

QString ImageDecodeWorkers::program()
{
    const QByteArray chosen = qgetenv("ORVO_IMAGE_WORKER");
    // A program chosen by the environment is final: if it cannot be run the answer is empty, and
    // the other places are not tried.
    if (!chosen.isEmpty())
        return executable(QFile::decodeName(chosen)) ? QFile::decodeName(chosen) : QString();
    // Resolves to the real file of the running program, so the relative path below also holds when
    // it was started through a symbolic link.
    const QString self = QFileInfo(QStringLiteral("/proc/self/exe")).canonicalFilePath();
    if (!self.isEmpty()) {
        const QString installed = QFileInfo(self).absolutePath() + QLatin1Char('/') + QStringLiteral(ORVO_IMAGE_WORKER_INSTALLED);
        if (executable(installed))
            return QFileInfo(installed).absoluteFilePath();
    }
    const QString built = QStringLiteral(ORVO_IMAGE_WORKER_BUILT);
    return executable(built) ? built : QString();
}

ImageDecodeWorkers::Limits ImageDecodeWorkers::limits() const
{
    const std::lock_guard lock(m_mutex);
    return m_limits;
}

void ImageDecodeWorkers::setLimits(const Limits &limits)
{
    {
        const std::lock_guard lock(m_mutex);
        m_limits = limits;
        // With no worker allowed, take would wait without end.
        m_limits.maximumWorkers = std::max(1, limits.maximumWorkers);
    }
    // A higher maximum may let a caller waiting in take start a worker. A lower one ends none:
    // take still hands out idle workers.
    m_changed.notify_all();
}

ImageDecodeWorkers::Statistics ImageDecodeWorkers::statistics() const
{
    const std::lock_guard lock(m_mutex);
    return m_statistics;
}

QList<pid_t> ImageDecodeWorkers::processes() const
{
    const std::lock_guard lock(m_mutex);
    QList<pid_t> pids;
    // Workers being started or ended are in neither list and are left out.
    for (const auto &worker : m_idle + m_busy)
        pids.append(worker->pid);
    return pids;
}

// Starts a worker and waits until it reports ready; empty when any step fails. Call it without
// m_mutex, since limits and end lock it. The new worker is in no list yet, so stop cannot see it
// and take has to check for that.
std::shared_ptr<ImageDecodeWorkers::Worker> ImageDecodeWorkers::start()
{
    const QString path = program();
    if (path.isEmpty())
        return {};
    int ends[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    int childEnd = ends[1];
    if (childEnd == 3) {
        // Put in place by a dup2 onto itself, it would keep its close-on-exec flag.
        childEnd = ::fcntl(ends[1], F_DUPFD_CLOEXEC, 10);
        ::close(ends[1]);
        if (childEnd < 0) {
            ::close(ends[0]);
            return {};
        }
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The worker finds its socket at descriptor 3, and the copy made by dup2 stays open across
    // exec. Actions run in the order added, so this must come before the one that closes
    // everything from 4 up, childEnd's own number included.
    posix_spawn_file_actions_adddup2(&actions, childEnd, 3);
    // Nothing else of the program's reaches the worker.
    posix_spawn_file_actions_addclosefrom_np(&actions, 4);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    // Blocked and ignored signals are inherited across exec, so the worker is given an empty mask
    // and default handling for each signal.
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attributes, &none);
    sigset_t all;
    sigfillset(&all);
    posix_spawnattr_setsigdefault(&attributes, &all);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    QByteArray file = QFile::encodeName(path);
    const Limits limits = this->limits();
    QByteArray idle = QByteArray::number(qint64(limits.idle.count()));
    char platformOption[] = "-platform";
    char platform[] = "offscreen";
    char idleOption[] = "--idle-ms";
    char *argv[] = {file.data(), platformOption, platform, idleOption, idle.data(), nullptr};
    pid_t pid = -1;
    const int spawned = ::posix_spawn(&pid, file.constData(), &actions, &attributes, argv, environ);
    // Both can go once posix_spawn has returned. The program's copy of childEnd is closed as well:
    // while it stayed open, the worker's death would not show as the end of the stream.
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(childEnd);
    if (spawned != 0) {
        ::close(ends[0]);
        return {};
    }
    auto worker = std::make_shared<Worker>();
    worker->pid = pid;
    worker->pidfd = pidfdOpen(pid);
    worker->fd = ends[0];
    Header ready;
    // The first message must be Ready with an empty body, within the wall limit. Anything else
    // means the worker cannot be talked to, and it is ended.
    if (!readBy(worker->fd, reinterpret_cast<char *>(&ready), sizeof ready, Clock::now() + limits.wall)
        || ready.type != quint32(Type::Ready) || ready.length != 0) {
        end(*worker);
        return {};
    }
    return worker;
}

// Kills and reaps a worker and closes its descriptors. Call it without m_mutex and after the
// worker has left the lists; a second call finds pid at -1 and does nothing.
void ImageDecodeWorkers::end(Worker &worker)
{
    {
        const std::lock_guard lock(m_mutex);
        if (worker.pid <= 0)
            return;
        killProcess(worker.pid, worker.pidfd);
    }
    // A killed process ends at once unless the kernel holds it (a file system that does not
    // answer): then it is left to end on its own, never waited for.
    bool reaped = false;
    // Up to 100 waits of 20 ms, about two seconds in all. ECHILD means the process was reaped
    // elsewhere, which counts as done.
    for (int attempt = 0; attempt < 100 && !reaped; ++attempt) {
        const pid_t done = ::waitpid(worker.pid, nullptr, WNOHANG);
        reaped = done == worker.pid || (done < 0 && errno == ECHILD);
        if (!reaped) {
            // The descriptor becomes readable when the process ends, so the wait stops at once
            // instead of lasting its full 20 ms.
            pollfd p{worker.pidfd, POLLIN, 0};
            if (worker.pidfd >= 0)
                ::poll(&p, 1, 20);
            else
                ::usleep(20000);
        }
    }
    // Closed under the lock because stop reads these fields under it and must not signal through a
    // closed descriptor. They are reset even if the process was not reaped.
    const std::lock_guard lock(m_mutex);
    if (worker.pidfd >= 0)
        ::close(worker.pidfd);
    if (worker.fd >= 0)
        ::close(worker.fd);
    worker.pidfd = -1;
    worker.fd = -1;
    worker.pid = -1;
}

// Hands out a worker and counts it as busy, waiting while the maximum is in use. Empty after stop,
// or when a new worker could not be started.
std::shared_ptr<ImageDecodeWorkers::Worker> ImageDecodeWorkers::take()
{
    std::unique_lock lock(m_mutex);
    for (;;) {
        if (m_stopped)
            return {};
        // Idle workers that ended by themselves are let go (reaped without the lock held, and
        // then everything looked at again).
        QList<std::shared_ptr<Worker>> gone;
        // Runs backwards, so that takeAt does not shift entries still to be looked at.
        for (qsizetype i = m_idle.size() - 1; i >= 0; --i) {
            const Worker &worker = *m_idle.at(i);
            // An idle worker has nothing to say, so without a process descriptor a readable socket
            // also means it should go.
            pollfd p{worker.pidfd >= 0 ? worker.pidfd : worker.fd, POLLIN, 0};
            if (::poll(&p, 1, 0) > 0)
                gone.append(m_idle.takeAt(i));
        }
        if (!gone.isEmpty()) {
            lock.unlock();
            for (const auto &worker : std::as_const(gone))
                end(*worker);
            lock.lock();
            continue;
        }
        if (!m_idle.isEmpty()) {
            auto worker = m_idle.takeLast(); // the most recently used, so that the others expire
            m_busy.append(worker);
            return worker;
        }
        // m_starting holds places for workers being started outside the lock. With a maximum of 4,
        // three busy and one starting leave the next caller waiting.
        if (m_busy.size() + m_starting < m_limits.maximumWorkers) {
            ++m_starting;
            lock.unlock();
            auto worker = start();
            lock.lock();
            --m_starting;
            if (worker) {
                ++m_statistics.workersStarted;
                // stop may have run during the start, when it could not see this worker, so it is
                // ended here.
                if (m_stopped) {
                    lock.unlock();
                    end(*worker);
                    return {};
                }
                m_busy.append(worker);
                return worker;
            }
            // The failed start gave up its place, and perhaps no busy worker is left to wake the
            // others; each of them then tries for itself.
            m_changed.notify_all();
            return {};
        }
        // Releases the lock while waiting. The loop examines everything afresh, so a wakeup
        // without cause does no harm.
        m_changed.wait(lock);
    }
}

void ImageDecodeWorkers::giveBack(const std::shared_ptr<Worker> &worker, bool reusable)
{
    {
        std::unique_lock lock(m_mutex);
        m_busy.removeOne(worker);
        // A worker whose job failed is not kept: unread parts of its last message could be taken
        // for the answer to the next job.
        if (reusable && !m_stopped) {
            worker->idleSince = Clock::now();
            m_idle.append(worker);
            lock.unlock();
            m_changed.notify_all();
            return;
        }
    }
    // Outside the lock, which end takes itself. Waiting callers are told after the old process has
    // been dealt with.
    end(*worker);
    m_changed.notify_all();
}

void ImageDecodeWorkers::stop()
{
    QList<std::shared_ptr<Worker>> idle;
    {
        const std::lock_guard lock(m_mutex);
        m_stopped = true;
        // Taken out under the lock so that take cannot hand them out, and ended below without it.
        // Busy workers are killed but not closed here, because another thread is still reading
        // their sockets.
        idle.swap(m_idle);
        // Their callers see the socket end and let them go.
        for (const auto &worker : std::as_const(m_busy))
            killProcess(worker->pid, worker->pidfd);
    }
    m_changed.notify_all();
    for (const auto &worker : std::as_const(idle))
        end(*worker);
}

// Runs one job and blocks until it is over. The job is counted once even when a second worker is
// tried.
ImageDecodeResult ImageDecodeWorkers::run(const ImageDecodeJob &job)
{
    {
        const std::lock_guard lock(m_mutex);
        ++m_statistics.jobs;
    }
    // A worker that ended while idle, just before it was given the job, is replaced once.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const std::shared_ptr<Worker> worker = take();
        if (!worker)
            return {};
        Outcome outcome = Outcome::Failed;
        ImageDecodeResult result = runOn(*worker, job, &outcome);
        giveBack(worker, outcome == Outcome::Done);
        // NotStarted is the one outcome tried again. A job that brought down its worker after it
        // started is not given to another, and a second NotStarted gives an empty result.
        if (outcome != Outcome::NotStarted)
            return result;
    }
    return {};
}

// Holds one job's conversation: Job goes out, then Started, Charge and Log are handled until
// Result. The outcome begins as Failed, so each plain return below makes giveBack end the worker.
ImageDecodeResult ImageDecodeWorkers::runOn(Worker &worker, const ImageDecodeJob &job, Outcome *outcome)
{
    *outcome = Outcome::Failed;
    const Limits limits = this->limits();
    const qint64 maximumCost = job.maximumCost();
    // A thumbnail has about a second; a picture or a drawing read whole (a drawing is, to tell
    // its size) has longer.
    const std::chrono::milliseconds allowance =
        job.kind == ImageDecodeJob::Kind::Readable || (job.kind == ImageDecodeJob::Kind::Thumbnail && job.maxPixelSize)
        ? limits.thumbnailProcessor
        : limits.fullProcessor;
    // A picture sent in memory is held by the worker as well, so its bytes count from the start; a
    // job given by path adds none.
    const qint64 opening = limits.openingBytes + job.bytes.size();
    ImageDecodeBudget &budget = ImageDecodeBudget::shared();
    // Held until the job ends, whatever happens to it.
    ImageDecodeBudget::Grant grant = budget.acquire(opening);
    // Nothing has been sent yet, so the worker is still fit for use: Done keeps it although the
    // result is empty.
    if (!grant) {
        *outcome = Outcome::Done;
        return {};
    }
    // A failed write suggests that the worker ended while idle, so run may try another.
    if (!writeMessage(worker.fd, Type::Job, jobBody(job, quint64(allowance.count()), quint64(opening)))) {
        *outcome = Outcome::NotStarted;
        return {};
    }
    // A reused worker carries processor time and memory from earlier jobs, so use is measured from
    // values noted at Started: 900 ms then and 1400 ms now count as 500. Until that message only
    // the wall deadline applies.
    bool started = false;
    qint64 processorAtStart = 0;
    qint64 residentAtStart = 0;
    qint64 allowedBytes = opening;
    Clock::time_point deadline = Clock::now() + limits.wall;
    // The member pointer selects the statistic to raise. The lock is taken just for the count.
    const auto killFor = [&](qint64 Statistics::*counter) {
        killProcess(worker.pid, worker.pidfd);
        const std::lock_guard lock(m_mutex);
        ++(m_statistics.*counter);
    };
    for (;;) {
        pollfd p{worker.fd, POLLIN, 0};
        const int ready = ::poll(&p, 1, int(watchInterval.count()));
        if (ready < 0 && errno != EINTR)
            return {};
        if (ready <= 0) {
            if (started) {
                const qint64 used = processorMs(worker.pid);
                // A negative figure means the process could not be read, probably because it is
                // gone; the end of its socket will then show in the next poll.
                if (used >= 0 && used - processorAtStart > allowance.count()) {
                    killFor(&Statistics::killedForTime);
                    return {};
                }
                const qint64 resident = anonymousBytes(worker.pid);
                // With 20 MiB for opening, a granted charge of 48 MiB and the slack of 16 MiB, the
                // worker is killed once it has grown by more than 84 MiB.
                if (resident >= 0 && resident - residentAtStart > allowedBytes + residentSlack) {
                    killFor(&Statistics::killedForMemory);
                    return {};
                }
            }
            if (Clock::now() > deadline) {
                killFor(&Statistics::killedForTime);
                return {};
            }
            continue;
        }
        Header header;
        if (!readBy(worker.fd, reinterpret_cast<char *>(&header), sizeof header, deadline)) {
            // Before Started the job has not been taken, so another worker may have it. Afterwards
            // the loss counts as ended, unless stop killed the worker.
            if (!started) {
                *outcome = Outcome::NotStarted;
            } else {
                const std::lock_guard lock(m_mutex);
                if (!m_stopped)
                    ++m_statistics.ended;
            }
            return {};
        }
        const Type type = Type(header.type);
        if (type == Type::Result) {
            // Its head, then the pixels, read straight into the picture the head describes.
            quint64 headLength = 0;
            // The length is checked first because 8 is subtracted from it at the end, and a
            // smaller unsigned value would wrap around.
            if (header.length < 8 || !readBy(worker.fd, reinterpret_cast<char *>(&headLength), 8, deadline)
                || headLength > 32 * 1024 * 1024 || headLength > header.length - 8)
                return {};
            QByteArray head(qsizetype(headLength), Qt::Uninitialized);
            if (!readBy(worker.fd, head.data(), head.size(), deadline))
                return {};
            quint64 pixelBytes = 0;
            std::optional<ImageDecodeResult> result = readResultHead(head, maximumCost, &pixelBytes);
            // The parts must add up exactly: a head of 100 and 4000 bytes of pixels need a length
            // of 4108. Bytes left over would be read as a header by the next job on this worker.
            if (!result || header.length != 8 + headLength + pixelBytes)
                return {};
            // One read fills the whole image, which works because readResultHead has matched the
            // line length. The image is not shared, so bits() makes no copy.
            if (result->image && !readBy(worker.fd, reinterpret_cast<char *>(result->image->bits()), qint64(pixelBytes), deadline))
                return {};
            *outcome = Outcome::Done;
            return std::move(*result);
        }
        // Bounds what is allocated for a message before its body has arrived.
        if (header.length > 64 * 1024 * 1024)
            return {};
        QByteArray body(qsizetype(header.length), Qt::Uninitialized);
        if (!readBy(worker.fd, body.data(), body.size(), deadline))
            return {};
        Reader r(body);
        switch (type) {
        case Type::Started:
            started = true;
            // A reading of -1 becomes 0, so that it does not add to the use measured later.
            processorAtStart = std::max<qint64>(0, processorMs(worker.pid));
            residentAtStart = std::max<qint64>(0, anonymousBytes(worker.pid));
            deadline = Clock::now() + limits.wall;
            break;
        case Type::Charge: {
            // A value beyond the signed range turns negative here and is refused below.
            const qint64 cost = qint64(r.u64());
            bool allowed = false;
            if (r.ok() && cost >= 0 && cost <= maximumCost) {
                // What was held is given back first: a decode that waited for more while
                // holding some could keep the others waiting.
                grant = {};
                // A charge replaces the one before and is not added to it: after 30 MiB and then
                // 50 MiB the job holds opening plus 50. Acquiring may wait while other jobs hold
                // the budget.
                grant = budget.acquire(opening + cost);
                allowed = bool(grant);
                if (allowed)
                    allowedBytes = opening + cost;
            }
            Writer w;
            // A refusal is sent too, because the worker waits for an answer either way.
            w.u8(allowed ? 1 : 0);
            if (!writeMessage(worker.fd, Type::Grant, w.data()))
                return {};
            // The wait for the budget is not the worker's.
            deadline = Clock::now() + limits.wall;
            break;
        }
        case Type::Log: {
            const quint32 level = r.u32();
            // A text over 4096 bytes fails the reader and is dropped, and the job goes on.
            const QByteArray text = r.bytes(4096);
            if (r.ok())
                showMessage(level, text);
            break;
        }
        // A type that is unknown, or has no place at this point, means the two sides are out of
        // step. The outcome is still Failed, so the worker is ended.
        default:
            return {};
        }
    }
}
