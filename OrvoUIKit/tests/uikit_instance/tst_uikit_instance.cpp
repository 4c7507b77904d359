/*
 * Acts as both test driver and guarded application: a command line that holds the child flag goes
 * to childMain(), which calls the guard and reports on standard output, and any other runs the
 * test cases. A test starts copies of its own program with start(), lets follow() turn their lines
 * into a Launch, and compares that with exit codes and the lock files on disk. Fresh temporary
 * folders come before each test and the processes it started are ended after it. A launch that
 * runs on ends when its standard input closes, so stop() has to come before a check of exit code 3
 * or of what the holder leaves behind.
 */
#include "OrvoUIKit/SingleInstanceGuard.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QSocketNotifier>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <sched.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

// The child sets this as its desktop file name. The tests then expect it as the stem of the lock
// file and as the name of the guard's own folder below the state and cache folders.
const QString applicationId = QStringLiteral("org.example.GuardTest");
// The argument right after this one is the mode, so start() puts the two first and any extra
// arguments behind them.
const QString childFlag = QStringLiteral("--guard-child");
const QString skipFlag = QStringLiteral("--no-guard");
// Followed by the lock folder and the fallback folder: the child locks beside its data.
const QString folderFlag = QStringLiteral("--lock-folder");
const QString message = QStringLiteral("Only one instance of this app is allowed.");

// One call makes one line, because follow() takes the output apart at newlines and tells the kinds
// apart by their prefix.
void say(const QString &line)
{
    std::fputs(line.toUtf8().constData(), stdout);
    std::fputc('\n', stdout);
    // Standard output is a pipe here and therefore buffered in blocks. Without the flush the
    // parent would wait for a line that still sits in this process.
    std::fflush(stdout);
}

// The same program run as one launch of the guarded application. It prints the guard's lines,
// answers the alert when one comes, and keeps running (holding the lock when it got it) until
// its standard input closes; exit code 0 means the guard ended it, 3 that it ran on. "RUNNING"
// comes on the first turn of the event loop, even when a quit is queued; a launch that goes on
// also answers each line on its input with "PONG", which one that quits never does.
int childMain(int argc, char **argv)
{
    QApplication app(argc, argv);
    // The alert's heading is built from this name when no title is given: "GuardTest is already
    // running".
    QApplication::setApplicationName(QStringLiteral("GuardTest"));
    QGuiApplication::setDesktopFileName(applicationId);
    const QStringList args = QCoreApplication::arguments();
    // value() gives an empty string when nothing follows the flag; that counts as a launch with
    // alerts and without a title of its own.
    const QString mode = args.value(args.indexOf(childFlag) + 1);

    // Started before enforce(), so that an alert opened inside that call, while this function
    // waits for it to return, is still found and answered.
    QTimer answer;
    QObject::connect(&answer, &QTimer::timeout, [] {
        auto *box = qobject_cast<QMessageBox *>(QApplication::activeModalWidget());
        if (!box)
            return;
        QStringList buttons;
        for (QAbstractButton *button : box->buttons())
            buttons.append(button->text());
        // Four fields parted by bars, which duplicateQuits_data() spells out in full, for example
        // "Second copy|Only one instance of this app is allowed.|OK|warning".
        say(QStringLiteral("ALERT:%1|%2|%3|%4")
                .arg(box->text(), box->informativeText(), buttons.join(QLatin1Char(',')))
                .arg(box->icon() == QMessageBox::Warning ? QStringLiteral("warning") : QStringLiteral("other")));
        // Pressing the button closes the box as a user would, so the launch goes on to whatever
        // the guard does after an alert.
        box->button(QMessageBox::Ok)->click();
    });
    answer.start(10);

    // Left unset, the title is the guard's to choose; the "alert-title" mode covers the case of a
    // caller that names one.
    std::optional<QString> title;
    if (mode == QLatin1String("alert-title"))
        title = QStringLiteral("Second copy");
    // "spawn" is silent as well: it differs only in starting a helper once the guard has let the
    // launch go on.
    const bool silent = mode == QLatin1String("silent") || mode == QLatin1String("spawn");
    const auto log = [](const QString &line) { say(QStringLiteral("LOG:") + line); };
    // With the flag, the two arguments behind it name the folders. Without it the shorter call
    // leaves the choice of folder to the guard, which is what the tests of the environment
    // variables need.
    if (const qsizetype at = args.indexOf(folderFlag); at >= 0)
        SingleInstanceGuard::enforce(title, message, silent, skipFlag, log, args.value(at + 1), args.value(at + 2));
    else
        SingleInstanceGuard::enforce(title, message, silent, skipFlag, log);

    // The helper starts after enforce(), while the lock is held. A flock() lock lasts as long as
    // any copy of its descriptor is open, so a descriptor inherited by the helper would keep the
    // lock alive after this process ends.
    if (mode == QLatin1String("spawn")) {
        qint64 pid = 0;
        QProcess::startDetached(QStringLiteral("sleep"), {QStringLiteral("60")}, QString(), &pid);
        say(QStringLiteral("SPAWNED:%1").arg(pid));
    }
    // Zero bytes mean that the parent closed the channel, and the launch ends with 3. Anything
    // else is answered once per read, not once per line, so two pings that arrive together may get
    // a single answer.
    QSocketNotifier input(STDIN_FILENO, QSocketNotifier::Read);
    QObject::connect(&input, &QSocketNotifier::activated, [] {
        char buffer[64];
        if (::read(STDIN_FILENO, buffer, sizeof buffer) <= 0)
            QCoreApplication::exit(3);
        else
            say(QStringLiteral("PONG"));
    });
    // A launch whose quit is already queued can still print this, so the line alone does not prove
    // that it goes on. The parent answers it with a ping and waits for the reply.
    QTimer::singleShot(0, [] { say(QStringLiteral("RUNNING")); });
    return app.exec();
}

// What follow() gathered from one launch, with the prefixes removed and the lines in the order
// they came.
struct Launch {
    QStringList log;
    QStringList alerts;
    // Set by "PONG" alone. A launch that printed "RUNNING" and then quit keeps false.
    bool running = false;
    // Taken while the process lives, since QProcess::processId() gives 0 once it has ended and the
    // log lines of a launch that quit must still be matched.
    qint64 pid = 0;
    // The helper's process id in "spawn" mode, and 0 in the others.
    qint64 spawned = 0;
};

} // namespace

// Drives real processes rather than calling the guard directly, since the lock, the exit code and
// the clean-up of files belong to a whole process.
class InstanceTest : public QObject {
    Q_OBJECT

private slots:
    void init();
    void cleanup();
    void aloneRunsOnQuietly();
    void duplicateQuits_data();
    void duplicateQuits();
    void skipArgumentLetsTheLaunchGoOn();
    void simultaneousLaunchesLeaveOneRunning();
    void lockEndsWithTheHolderNotWithItsChildren();
    void lockInEveryEnvironment_data();
    void lockInEveryEnvironment();
    void noLockNoLaunch();
    void lockBesideTheData_data();
    void lockBesideTheData();
    void fallbackLockOfOneFolderByTwoPaths_data();
    void fallbackLockOfOneFolderByTwoPaths();
    void unusableFallbackFolderKeepsTheLockBesideTheData();
    void lockFilesGoWithTheLaunchThatMadeThem_data();
    void lockFilesGoWithTheLaunchThatMadeThem();
    void renewalTakesOnlyAFileItMakes_data();
    void renewalTakesOnlyAFileItMakes();

private:
    // The returned process belongs to m_processes; callers must not delete it.
    QProcess *start(const QString &mode, const QStringList &extra = {});
    QProcess *start(const QString &mode, const QProcessEnvironment &env, const QStringList &extra = {});
    // A user's folders under m_runtime's sibling: home, state, cache, temp.
    QProcessEnvironment userEnvironment() const;
    // Reads a launch until it answers the ping or exits.
    static Launch follow(QProcess *process);
    // A launch that goes on has finished what it was doing once it answers.
    static bool ping(QProcess *process);
    static void stop(QProcess *process);

    // Used as XDG_RUNTIME_DIR, and kept apart from m_user so that one test can change its mode or
    // owner without touching the other folders.
    std::unique_ptr<QTemporaryDir> m_runtime;
    std::unique_ptr<QTemporaryDir> m_user;
    // Owns the launches of the current test. A failed check returns from the test at once, so
    // ending them is left to cleanup().
    QList<QProcess *> m_processes;
};

// Qt Test calls this before each test function and before each row of its data, so no row sees
// lock files from another.
void InstanceTest::init()
{
    m_runtime = std::make_unique<QTemporaryDir>();
    QVERIFY(m_runtime->isValid());
    m_user = std::make_unique<QTemporaryDir>();
    QVERIFY(m_user->isValid());
    // Only the owner may enter. The row "a runtime folder others may write to" shows that the
    // guard passes over a more open folder, which would move the lock elsewhere in the other
    // tests.
    QFile::setPermissions(m_runtime->path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Runs after a failed check too. The folders stay until the next init() replaces them, so the
// launches end while their lock files are still in place.
void InstanceTest::cleanup()
{
    for (QProcess *process : std::as_const(m_processes))
        stop(process);
    qDeleteAll(m_processes);
    m_processes.clear();
}

// Keeps the environment of the test run except for the runtime folder, which is enough where the
// lock is expected there.
QProcess *InstanceTest::start(const QString &mode, const QStringList &extra)
{
    auto *process = new QProcess;
    m_processes.append(process);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    process->setProcessEnvironment(env);
    // Errors go straight to the test's own output, and the channel that follow() reads carries
    // nothing but the child's standard output.
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    // Starts this same program. A launch with folders gets, for example: --guard-child silent
    // --lock-folder <data> <fallback>.
    process->start(QCoreApplication::applicationFilePath(), QStringList{childFlag, mode} + extra);
    return process;
}

// Takes the environment exactly as given. XDG_RUNTIME_DIR is not filled in here, because some
// callers have removed it on purpose.
QProcess *InstanceTest::start(const QString &mode, const QProcessEnvironment &env, const QStringList &extra)
{
    auto *process = new QProcess;
    m_processes.append(process);
    process->setProcessEnvironment(env);
    process->setProcessChannelMode(QProcess::ForwardedErrorChannel);
    process->start(QCoreApplication::applicationFilePath(), QStringList{childFlag, mode} + extra);
    return process;
}

// Points the folder variables into the test's temporary folders, so that neither the guard's
// choice nor the files it leaves touch the real user's home. The four folders are made here
// because block() and the guard need a parent to exist.
QProcessEnvironment InstanceTest::userEnvironment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    for (const char *name : {"home", "state", "cache", "tmp"})
        QDir().mkpath(m_user->filePath(QLatin1String(name)));
    env.insert(QStringLiteral("HOME"), m_user->filePath(QStringLiteral("home")));
    env.insert(QStringLiteral("XDG_STATE_HOME"), m_user->filePath(QStringLiteral("state")));
    env.insert(QStringLiteral("XDG_CACHE_HOME"), m_user->filePath(QStringLiteral("cache")));
    env.insert(QStringLiteral("TMPDIR"), m_user->filePath(QStringLiteral("tmp")));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), m_runtime->path());
    return env;
}

// Answers "RUNNING" with a ping and returns on the "PONG", with the process still alive, or
// returns when the process has ended and no full line is left. After a return with running set,
// the launch has passed its guard and holds what it is going to hold.
Launch InstanceTest::follow(QProcess *process)
{
    Launch launch;
    launch.pid = process->processId();
    QByteArray pending;
    while (true) {
        // A wait can end with only part of a line or with nothing, so the loop asks again until a
        // full line is there or the process is gone.
        while (!process->canReadLine() && process->state() != QProcess::NotRunning)
            process->waitForReadyRead(30000);
        // The buffer is asked before giving up, so lines printed just before the exit are still
        // collected.
        if (!process->canReadLine()) {
            process->waitForFinished(30000);
            if (!process->canReadLine())
                break;
        }
        // Drops the newline that readLine() keeps: "LOG:abc\n" becomes "LOG:abc", and mid(4) then
        // leaves "abc".
        const QString line = QString::fromUtf8(process->readLine()).chopped(1);
        if (line.startsWith(QLatin1String("LOG:")))
            launch.log.append(line.mid(4));
        else if (line.startsWith(QLatin1String("ALERT:")))
            launch.alerts.append(line.mid(6));
        else if (line.startsWith(QLatin1String("SPAWNED:")))
            launch.spawned = line.mid(8).toLongLong();
        else if (line == QLatin1String("RUNNING"))
            process->write("ping\n");
        else if (line == QLatin1String("PONG")) {
            launch.running = true;
            break;
        }
    }
    return launch;
}

// Lines other than the answer are dropped, so this is for a launch whose log has already been
// judged. It returns false when the process ends without answering.
bool InstanceTest::ping(QProcess *process)
{
    process->write("ping\n");
    while (process->state() == QProcess::Running) {
        while (process->canReadLine()) {
            // The comparison includes the newline, which readLine() leaves in place.
            if (process->readLine() == "PONG\n")
                return true;
        }
        process->waitForReadyRead(30000);
    }
    return false;
}

// Closing the channel makes the child's read() return 0, and the child then leaves its event loop
// with 3. A process that has already ended is left as it is, so cleanup() may call this again
// after a test did.
void InstanceTest::stop(QProcess *process)
{
    if (process->state() == QProcess::NotRunning)
        return;
    process->closeWriteChannel();
    // A launch that does not end by itself is killed, so the exit code 3 that callers check
    // afterwards stands for an orderly end.
    if (!process->waitForFinished(10000))
        process->kill();
    // Returns at once if the process is already gone; after a kill it waits until the end has been
    // noticed.
    process->waitForFinished(10000);
}

// Uses the mode with alerts, so that an alert shown to a lone launch would be recorded and fail
// the test.
void InstanceTest::aloneRunsOnQuietly()
{
    QProcess *only = start(QStringLiteral("alert"));
    const Launch launch = follow(only);
    QVERIFY(launch.running);
    QVERIFY(launch.log.isEmpty());
    QVERIFY(launch.alerts.isEmpty());

    // The holder writes its process id as text into the lock file; trimmed() removes the newline
    // behind it.
    QFile lock(m_runtime->filePath(applicationId + QStringLiteral(".lock")));
    QVERIFY(lock.open(QIODevice::ReadOnly));
    QCOMPARE(lock.readAll().trimmed().toLongLong(), only->processId());

    stop(only);
    // 3 shows that the closed input ended the launch; 0 would mean the guard did.
    QCOMPARE(only->exitCode(), 3);
}

// The expected alerts are full lists: the silent row requires none, and the other two exactly one
// with this text.
void InstanceTest::duplicateQuits_data()
{
    QTest::addColumn<QString>("mode");
    QTest::addColumn<QStringList>("alerts");

    QTest::newRow("silent") << QStringLiteral("silent") << QStringList{};
    QTest::newRow("alert with the application's name")
        << QStringLiteral("alert") << QStringList{QStringLiteral("GuardTest is already running|%1|OK|warning").arg(message)};
    QTest::newRow("alert with a title")
        << QStringLiteral("alert-title") << QStringList{QStringLiteral("Second copy|%1|OK|warning").arg(message)};
}

void InstanceTest::duplicateQuits()
{
    QFETCH(QString, mode);
    QFETCH(QStringList, alerts);

    // Taken before the first launch starts, so it is a lower bound for the start time that the
    // second launch reports.
    const QDateTime before = QDateTime::currentDateTimeUtc();
    QProcess *first = start(QStringLiteral("silent"));
    // The second copy may start only after this returns. Until then the first might not hold the
    // lock yet, and either of them could win.
    QVERIFY(follow(first).running);

    QProcess *second = start(mode);
    const Launch launch = follow(second);
    QVERIFY(!launch.running);
    QCOMPARE(second->state(), QProcess::NotRunning);
    QCOMPARE(second->exitStatus(), QProcess::NormalExit);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(launch.alerts, alerts);

    // A heading, one line for the single other instance, and the closing line.
    QCOMPARE(launch.log.size(), 3);
    QCOMPARE(launch.log.at(0), QStringLiteral("[SingleInstanceGuard] duplicate launch detected \u2014 our pid=%1; found 1 other instance(s):")
                                   .arg(launch.pid));
    // Captures the process id, the start time and the program's path. The remaining fields are
    // matched as fixed text, so a change in the wording of the log shows up here.
    static const QRegularExpression instance(QStringLiteral(
        "^\\[SingleInstanceGuard\\]   pid=(\\d+) launchDate=(\\S+) activationPolicy=unknown isHidden=\\? "
        "isFinishedLaunching=true isActive=\\? ownsMenuBar=\\? bundleURL=(.+)$"));
    const QRegularExpressionMatch match = instance.match(launch.log.at(1));
    QVERIFY2(match.hasMatch(), qPrintable(launch.log.at(1)));
    QCOMPARE(match.captured(1).toLongLong(), first->processId());
    QCOMPARE(match.captured(3), QCoreApplication::applicationFilePath());
    // The trailing Z marks UTC, so the parsed time can be compared with the UTC times taken in
    // this test.
    QVERIFY(match.captured(2).endsWith(QLatin1Char('Z')));
    const QDateTime started = QDateTime::fromString(match.captured(2), Qt::ISODateWithMs);
    QVERIFY2(started.isValid(), qPrintable(match.captured(2)));
    // Boot time in /proc is kept in whole seconds.
    QVERIFY(started >= before.addSecs(-2));
    // The same two seconds are allowed upwards, since a start time worked out from whole seconds
    // can be off in either direction.
    QVERIFY(started <= QDateTime::currentDateTimeUtc().addSecs(2));
    QCOMPARE(launch.log.at(2), QStringLiteral("[SingleInstanceGuard] terminating self"));

    // The first copy is left alone.
    QCOMPARE(first->state(), QProcess::Running);
}

void InstanceTest::skipArgumentLetsTheLaunchGoOn()
{
    QProcess *first = start(QStringLiteral("silent"));
    QVERIFY(follow(first).running);

    // The first copy still holds the lock, so the argument alone lets this one go on, without a
    // log line or an alert.
    QProcess *second = start(QStringLiteral("alert"), {skipFlag});
    const Launch launch = follow(second);
    QVERIFY(launch.running);
    QVERIFY(launch.log.isEmpty());
    QVERIFY(launch.alerts.isEmpty());

    // Only the whole argument counts.
    QProcess *third = start(QStringLiteral("silent"), {skipFlag + QStringLiteral("s")});
    // "--no-guards" begins with the skip argument but is another word, so this launch is checked
    // like any other and quits.
    QVERIFY(!follow(third).running);
}

// Two copies checking at the same moment must not both quit: exactly one holds the lock.
void InstanceTest::simultaneousLaunchesLeaveOneRunning()
{
    // All five are started before the first is read, so that their checks can overlap.
    QList<QProcess *> launches;
    for (int i = 0; i < 5; ++i)
        launches.append(start(QStringLiteral("silent")));
    // The winner's input stays open until cleanup(), so it holds the lock while the others are
    // read, whatever order they come in.
    int running = 0;
    for (QProcess *process : std::as_const(launches)) {
        const Launch launch = follow(process);
        if (launch.running) {
            ++running;
            QVERIFY(launch.log.isEmpty());
        } else {
            // Three lines mean one instance listed: a launch that quits reports the holder and not
            // the others that are starting beside it.
            QCOMPARE(launch.log.size(), 3);
            QCOMPARE(process->state(), QProcess::NotRunning);
            QCOMPARE(process->exitCode(), 0);
        }
    }
    QCOMPARE(running, 1);
}

void InstanceTest::lockEndsWithTheHolderNotWithItsChildren()
{
    QProcess *first = start(QStringLiteral("spawn"));
    const Launch holder = follow(first);
    QVERIFY(holder.running);
    QVERIFY(holder.spawned > 0);
    // Ends the helper even when a later check returns early. The check above must come first,
    // because kill() with process id 0 would signal the test's whole process group.
    const auto endHelper = qScopeGuard([&] { ::kill(static_cast<pid_t>(holder.spawned), SIGKILL); });
    stop(first);
    QCOMPARE(first->exitCode(), 3);
    // Signal 0 sends nothing and only tests that the process exists. Without this the rest would
    // prove nothing, as the helper might have ended along with its parent.
    QCOMPARE(::kill(static_cast<pid_t>(holder.spawned), 0), 0);

    // The program it started still runs, yet the next launch is the only instance.
    QProcess *next = start(QStringLiteral("silent"));
    const Launch launch = follow(next);
    QVERIFY2(launch.running, qPrintable(launch.log.join(QLatin1Char('\n'))));
}

namespace {

// lstat() reports a symbolic link itself, not what it leads to. A path that cannot be read gives
// -1, which fails both uses: it is not 0600, and -1 & 077 is 63, not 0.
int modeOf(const QString &path)
{
    struct stat info {};
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

// A plain file where a folder should be stops even root from making that folder, which taking away
// permissions would not. The parent folder has to exist.
void block(const QString &path)
{
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly));
}

// A missing file reads as empty, so a test can poll this while the file is gone and is being made
// again.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Puts a file with these bytes at path in one step, as a program that writes and renames does.
bool put(const QString &path, const QByteArray &bytes)
{
    // In the same folder, so that the rename stays within one file system, and with an ending that
    // the "*.lock" listings do not match.
    const QString temporary = path + QStringLiteral(".new");
    QFile file(temporary);
    if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size())
        return false;
    // Closing writes out what QFile still buffers; the file must be whole before it appears under
    // its final name.
    file.close();
    // rename() replaces a file that stands at the path in one step, whereas QFile::rename()
    // refuses when the target exists.
    return ::rename(QFile::encodeName(temporary).constData(), QFile::encodeName(path).constData()) == 0;
}

// Some process holds the file's lock.
bool isLocked(const QString &path)
{
    // A descriptor opened afresh has its own claim to the lock, so the attempt below conflicts
    // with a holder in any process. Reading rights are enough for flock().
    const int fd = ::open(QFile::encodeName(path).constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    // Only EWOULDBLOCK means that somebody holds the lock; another error counts as not locked. If
    // the attempt succeeds, closing the descriptor gives the lock back at once.
    const bool locked = ::flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    ::close(fd);
    return locked;
}

// Gives full paths sorted by name within a folder, so that two listings of unchanged folders
// compare equal. A folder that does not exist gives an empty list.
QStringList lockFilesIn(const QString &folder)
{
    QStringList paths;
    for (const QString &name : QDir(folder).entryList({QStringLiteral("*.lock")}, QDir::Files | QDir::Hidden))
        paths.append(folder + QLatin1Char('/') + name);
    return paths;
}

} // namespace

// A setting is one or more words parted by spaces, all applied together. The folder is relative to
// m_user, apart from "<runtime>", which stands for m_runtime. Down the rows the expected place
// moves from the runtime folder to state, cache and temp as the earlier ones are ruled out.
void InstanceTest::lockInEveryEnvironment_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<QString>("folder");
    const QString own = QStringLiteral("state/") + applicationId;
    QTest::newRow("the runtime folder") << QStringLiteral("runtime") << QStringLiteral("<runtime>");
    QTest::newRow("no runtime folder") << QStringLiteral("unset") << own;
    QTest::newRow("a relative runtime folder") << QStringLiteral("relative") << own;
    QTest::newRow("a runtime folder others may write to") << QStringLiteral("open") << own;
    QTest::newRow("a runtime folder of another user") << QStringLiteral("foreign") << own;
    QTest::newRow("a runtime folder too long for a socket") << QStringLiteral("long") << own;
    QTest::newRow("no runtime folder, state folder blocked")
        << QStringLiteral("unset no-state") << QStringLiteral("cache/") + applicationId;
    QTest::newRow("no runtime folder, state and cache blocked")
        << QStringLiteral("unset no-state no-cache")
        << QStringLiteral("tmp/%1-%2").arg(applicationId).arg(::geteuid());
    // Made by an earlier version, readable to all: ours, so closed again.
    QTest::newRow("no runtime folder, own folder open to others") << QStringLiteral("unset open-own") << own;
}

// Two real launches in each setting: one runs, holding the lock in a folder only its user can
// enter, and the other quits.
void InstanceTest::lockInEveryEnvironment()
{
    QFETCH(QString, setting);
    QFETCH(QString, folder);
    QProcessEnvironment env = userEnvironment();
    // "unset no-state", for example, gives two parts: the runtime variable is removed and the
    // state folder is blocked.
    const QStringList parts = setting.split(QLatin1Char(' '));
    if (parts.contains(QLatin1String("unset")))
        env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    if (parts.contains(QLatin1String("relative")))
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), QStringLiteral("runtime"));
    if (parts.contains(QLatin1String("open")))
        QVERIFY(::chmod(QFile::encodeName(m_runtime->path()).constData(), 0777) == 0);
    if (parts.contains(QLatin1String("foreign"))) {
        // Only root may give a folder away, so the row is skipped for other users.
        if (::geteuid() != 0)
            QSKIP("needs root to give a folder to another user");
        QVERIFY(::chown(QFile::encodeName(m_runtime->path()).constData(), 65534, 65534) == 0);
    }
    if (parts.contains(QLatin1String("long"))) {
        QString runtime = m_runtime->path() + QLatin1Char('/');
        // Pads the path to 90 characters: one of 30 gets 60 more, and one of 85 still gets the
        // minimum of 8. The folder alone fits the 108 bytes that Linux allows for a socket's path,
        // but with a slash and the 21 characters of the application id it would reach 112.
        runtime += QString(qMax<qsizetype>(90 - runtime.size(), 8), QLatin1Char('r'));
        QVERIFY(QDir().mkpath(runtime));
        // Made private, so that its length is the only thing that sets it apart from a usable
        // runtime folder.
        QVERIFY(::chmod(QFile::encodeName(runtime).constData(), 0700) == 0);
        env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);
    }
    if (parts.contains(QLatin1String("no-state")))
        block(m_user->filePath(QStringLiteral("state/") + applicationId));
    if (parts.contains(QLatin1String("no-cache")))
        block(m_user->filePath(QStringLiteral("cache/") + applicationId));
    const QString expected = folder == QLatin1String("<runtime>") ? m_runtime->path() : m_user->filePath(folder);
    // The folder is there before the launch, with mode 0755. The check on the folder's mode
    // further down then shows that the guard closes it instead of passing it over.
    if (parts.contains(QLatin1String("open-own"))) {
        QVERIFY(QDir().mkpath(expected));
        QVERIFY(::chmod(QFile::encodeName(expected).constData(), 0755) == 0);
    }

    QProcess *first = start(QStringLiteral("silent"), env);
    QVERIFY(follow(first).running);
    QFile lock(expected + QLatin1Char('/') + applicationId + QStringLiteral(".lock"));
    QVERIFY2(lock.open(QIODevice::ReadOnly), qPrintable(lock.fileName()));
    QCOMPARE(lock.readAll().trimmed().toLongLong(), first->processId());
    QCOMPARE(modeOf(lock.fileName()), 0600);
    // Keeps the bits of group and others: 0700 gives 0, while 0755 would give 055.
    QCOMPARE(modeOf(expected) & 077, 0);

    QProcess *second = start(QStringLiteral("silent"), env);
    const Launch launch = follow(second);
    QVERIFY(!launch.running);
    QCOMPARE(second->exitCode(), 0);
    QCOMPARE(launch.log.size(), 3);
    // The space after the number keeps process id 12 from matching a line about 123.
    QVERIFY(launch.log.at(1).contains(QStringLiteral("pid=%1 ").arg(first->processId())));
}

// Where no folder can hold the lock, no launch runs.
void InstanceTest::noLockNoLaunch()
{
    QProcessEnvironment env = userEnvironment();
    env.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    block(m_user->filePath(QStringLiteral("state/") + applicationId));
    block(m_user->filePath(QStringLiteral("cache/") + applicationId));
    // The last place in the order carries the user's id in its name, as in the row of
    // lockInEveryEnvironment_data() that expects the temp folder.
    block(m_user->filePath(QStringLiteral("tmp/%1-%2").arg(applicationId).arg(::geteuid())));
    for (const QString &mode : {QStringLiteral("silent"), QStringLiteral("alert")}) {
        QProcess *process = start(mode, env);
        const Launch launch = follow(process);
        QVERIFY(!launch.running);
        // A launch refused for want of a lock ends with 0, just as a duplicate does; only the log
        // and the alert tell the two apart.
        QCOMPARE(process->exitCode(), 0);
        // No instance is listed, because no other launch was found: just the reason and the
        // closing line.
        QCOMPARE(launch.log.size(), 2);
        QVERIFY2(launch.log.at(0).startsWith(QStringLiteral("[SingleInstanceGuard] no folder can hold the single-instance lock")),
                 qPrintable(launch.log.at(0)));
        QCOMPARE(launch.log.at(1), QStringLiteral("[SingleInstanceGuard] terminating self"));
        QCOMPARE(launch.alerts, mode == QLatin1String("alert")
                                    ? QStringList{QStringLiteral("GuardTest cannot start|No folder of yours can hold the "
                                                                 "lock that keeps a second copy from running.|OK|warning")}
                                    : QStringList{});
    }
}

// The second column tells whether the launch that runs has to take its lock in the fallback folder
// instead of beside the data.
void InstanceTest::lockBesideTheData_data()
{
    QTest::addColumn<QString>("setting");
    QTest::addColumn<bool>("fallback");
    QTest::newRow("two runtime folders") << QStringLiteral("runtime") << false;
    QTest::newRow("two state folders, no runtime folder") << QStringLiteral("state") << false;
    QTest::newRow("a data folder that cannot hold a file") << QStringLiteral("blocked") << true;
    QTest::newRow("a file system that cannot lock files") << QStringLiteral("no-flock") << true;
}

// Two launches that name the same data folder meet at its lock, whatever else their environments
// say; where that folder cannot be locked, they meet in the fallback folder, and the launch that
// runs says so.
void InstanceTest::lockBesideTheData()
{
    QFETCH(QString, setting);
    QFETCH(bool, fallback);
    QProcessEnvironment first = userEnvironment();
    // A copy, so the rows below can change one launch's environment without the other's.
    QProcessEnvironment later = first;
    const QString fallbackFolder = m_user->filePath(QStringLiteral("machine"));
    QVERIFY(QDir().mkpath(fallbackFolder));
    // Not made here: the guard has to make it, and the check for mode 0700 below is on the folder
    // it made.
    QString data = m_user->filePath(QStringLiteral("data/Guarded"));
    if (setting == QLatin1String("runtime")) {
        const QString other = m_user->filePath(QStringLiteral("runtime2"));
        QVERIFY(QDir().mkpath(other));
        QVERIFY(::chmod(QFile::encodeName(other).constData(), 0700) == 0);
        later.insert(QStringLiteral("XDG_RUNTIME_DIR"), other);
    } else if (setting == QLatin1String("state")) {
        first.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        later.remove(QStringLiteral("XDG_RUNTIME_DIR"));
        later.insert(QStringLiteral("XDG_STATE_HOME"), m_user->filePath(QStringLiteral("state2")));
    } else if (setting == QLatin1String("blocked")) {
        QVERIFY(QDir().mkpath(m_user->filePath(QStringLiteral("data"))));
        block(data);
    } else {
        // The preloaded flock() looks for "/no-flock/" in the path of the open file. Files in this
        // data folder match, while those in the fallback folder lie outside and lock as usual.
        data = m_user->filePath(QStringLiteral("no-flock/data"));
        // flock() refuses every file below a folder named "no-flock", as on some network file
        // systems; the guard's own process otherwise runs unchanged.
        for (QProcessEnvironment *env : {&first, &later}) {
            env->insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(NO_FLOCK_LIBRARY));
            // A program built with AddressSanitizer refuses to start when a preloaded library
            // comes before the sanitizer's runtime. The option is added behind a colon, so options
            // already set stay in force.
            env->insert(QStringLiteral("ASAN_OPTIONS"),
                        env->value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        }
    }
    const QStringList folders{folderFlag, data, fallbackFolder};

    QProcess *running = start(QStringLiteral("silent"), first, folders);
    const Launch holder = follow(running);
    QVERIFY2(holder.running, qPrintable(holder.log.join(QLatin1Char('\n'))));
    const QStringList locks = QDir(fallbackFolder).entryList({QStringLiteral("*.lock")}, QDir::Files);
    if (fallback) {
        QCOMPARE(holder.log.size(), 1);
        QVERIFY2(holder.log.first().contains(QStringLiteral(" cannot be locked (")), qPrintable(holder.log.first()));
        QCOMPARE(locks.size(), 1);
        // The message must name the very file found in the fallback folder, so that a user can
        // tell where the lock went.
        QVERIFY2(holder.log.first().endsWith(QStringLiteral("; the lock is taken in %1/%2 instead")
                                                 .arg(fallbackFolder, locks.first())),
                 qPrintable(holder.log.first()));
        QCOMPARE(modeOf(fallbackFolder + QLatin1Char('/') + locks.first()), 0600);
    } else {
        QVERIFY(holder.log.isEmpty());
        // The launch holds the lock that launches unable to lock the folder take as well, named
        // by the folder's device and inode.
        struct stat folder {};
        // stat() follows links, so one folder gives the same device and inode whichever path leads
        // to it.
        QCOMPARE(::stat(QFile::encodeName(data).constData(), &folder), 0);
        // Both numbers are in hexadecimal: device 2049 and inode 255 give
        // "org.example.GuardTest-801-ff.lock".
        QCOMPARE(locks, QStringList{QStringLiteral("%1-%2-%3.lock")
                                        .arg(applicationId)
                                        .arg(static_cast<qulonglong>(folder.st_dev), 0, 16)
                                        .arg(static_cast<qulonglong>(folder.st_ino), 0, 16)});
        QCOMPARE(modeOf(fallbackFolder + QLatin1Char('/') + locks.first()), 0600);
        QFile lock(data + QLatin1Char('/') + applicationId + QStringLiteral(".lock"));
        QVERIFY(lock.open(QIODevice::ReadOnly));
        QCOMPARE(lock.readAll().trimmed().toLongLong(), running->processId());
        QCOMPARE(modeOf(lock.fileName()), 0600);
        QCOMPARE(modeOf(data), 0700);
    }

    QProcess *second = start(QStringLiteral("silent"), later, folders);
    const Launch launch = follow(second);
    QVERIFY(!launch.running);
    QCOMPARE(second->exitCode(), 0);
    // With the fallback, the notice about the folder comes first, so the usual three lines follow
    // one place later and the instance moves from index 1 to 2.
    QCOMPARE(launch.log.size(), fallback ? 4 : 3);
    QVERIFY(launch.log.at(fallback ? 2 : 1).contains(QStringLiteral("pid=%1 ").arg(running->processId())));

    if (fallback) {
        // No fallback either: no launch runs.
        stop(running);
        // The holder has been stopped before this, so the refusal below comes from the blocked
        // folder and not from a duplicate.
        QVERIFY(QDir(fallbackFolder).removeRecursively());
        block(fallbackFolder);
        QProcess *alone = start(QStringLiteral("silent"), later, folders);
        const Launch refused = follow(alone);
        QVERIFY(!refused.running);
        // No instance is listed here either; the refusal is the second line and the closing one
        // the third.
        QCOMPARE(refused.log.size(), 3);
        QVERIFY2(refused.log.at(1).startsWith(QStringLiteral("[SingleInstanceGuard] the single-instance lock cannot be taken: ")),
                 qPrintable(refused.log.at(1)));
    }
}

void InstanceTest::fallbackLockOfOneFolderByTwoPaths_data()
{
    QTest::addColumn<QString>("secondPath");
    QTest::newRow("a bind mount of the folder") << QStringLiteral("bind");
    QTest::newRow("a symbolic link to the folder") << QStringLiteral("link");
}

// A link planted at the lock's path sends both launches to the fallback folder. They name one
// data folder by two paths, and still meet at one lock there.
void InstanceTest::fallbackLockOfOneFolderByTwoPaths()
{
    QFETCH(QString, secondPath);
    const QString data = m_user->filePath(QStringLiteral("data/Guarded"));
    QVERIFY(QDir().mkpath(data));
    // The link leads to a path that this test does not create, so the lock's name is taken by
    // something that is not a lock file.
    QVERIFY(QFile::link(m_user->filePath(QStringLiteral("elsewhere")), data + QLatin1Char('/') + applicationId
                                                                           + QStringLiteral(".lock")));
    const QString other = m_user->filePath(QStringLiteral("other"));
    bool mounted = false;
    // Set up before the mount, so that each way out of the test undoes it. The launches end only
    // in cleanup(), after this has run, and MNT_DETACH lets the mount go while they may still use
    // it.
    const auto unmount = qScopeGuard([&] {
        if (mounted)
            ::umount2(QFile::encodeName(other).constData(), MNT_DETACH);
    });
    if (secondPath == QLatin1String("bind")) {
        if (::geteuid() != 0)
            QSKIP("needs root for a bind mount");
        // In a mount namespace of this test's own, so that nothing outlives it; the launches
        // it starts from this thread share it.
        QCOMPARE(::unshare(CLONE_NEWNS), 0);
        // Makes the mounts below the root private. On systems where they are shared, the bind
        // mount would otherwise spread back to the namespace this process came from.
        QCOMPARE(::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr), 0);
        QVERIFY(QDir().mkpath(other));
        // The folder now has a second path with the same device and inode and no link in between,
        // so resolving links would not show that the two paths are one folder.
        QCOMPARE(::mount(QFile::encodeName(data).constData(), QFile::encodeName(other).constData(), nullptr, MS_BIND,
                         nullptr),
                 0);
        mounted = true;
    } else {
        QVERIFY(QFile::link(data, other));
    }
    const QString fallbackFolder = m_user->filePath(QStringLiteral("machine"));
    QVERIFY(QDir().mkpath(fallbackFolder));
    const QProcessEnvironment env = userEnvironment();

    QProcess *running = start(QStringLiteral("silent"), env, {folderFlag, data, fallbackFolder});
    const Launch holder = follow(running);
    QVERIFY2(holder.running, qPrintable(holder.log.join(QLatin1Char('\n'))));
    QCOMPARE(holder.log.size(), 1);
    QVERIFY2(holder.log.first().contains(QStringLiteral(" cannot be locked (")), qPrintable(holder.log.first()));

    QProcess *second = start(QStringLiteral("silent"), env, {folderFlag, other, fallbackFolder});
    const Launch launch = follow(second);
    QVERIFY2(!launch.running, qPrintable(launch.log.join(QLatin1Char('\n'))));
    QCOMPARE(second->exitCode(), 0);
    // The notice about the fallback, the heading, the holder and the closing line.
    QCOMPARE(launch.log.size(), 4);
    // Cuts out the last word before " instead", which is the path of the lock: "the lock is taken
    // in /a/b.lock instead" gives "/a/b.lock". The whole lines are not compared, since the
    // launches were given different paths to the data.
    QCOMPARE(launch.log.first().section(QStringLiteral(" instead"), 0, 0).section(QLatin1Char(' '), -1),
             holder.log.first().section(QStringLiteral(" instead"), 0, 0).section(QLatin1Char(' '), -1));
    QVERIFY(launch.log.at(2).contains(QStringLiteral("pid=%1 ").arg(running->processId())));
    QCOMPARE(QDir(fallbackFolder).entryList({QStringLiteral("*.lock")}, QDir::Files).size(), 1);
}

// Where the fallback folder cannot hold the second lock (something else stands there), the launch
// that holds the lock beside the data still runs, says so, and keeps later launches out.
void InstanceTest::unusableFallbackFolderKeepsTheLockBesideTheData()
{
    const QString data = m_user->filePath(QStringLiteral("data/Guarded"));
    const QString fallbackFolder = m_user->filePath(QStringLiteral("machine"));
    // A plain file takes the fallback folder's place, while the data folder can still be locked.
    block(fallbackFolder);
    const QProcessEnvironment env = userEnvironment();
    const QStringList folders{folderFlag, data, fallbackFolder};

    QProcess *running = start(QStringLiteral("silent"), env, folders);
    const Launch holder = follow(running);
    QVERIFY2(holder.running, qPrintable(holder.log.join(QLatin1Char('\n'))));
    QCOMPARE(holder.log.size(), 1);
    // The launch may run, but it has to warn of the gap: a launch that can use only the fallback
    // folder would not meet it.
    QVERIFY2(holder.log.first().contains(QStringLiteral(" cannot be taken as well (not a private folder); a launch "
                                                        "that cannot lock %1/%2.lock will not find this one")
                                             .arg(data, applicationId)),
             qPrintable(holder.log.first()));

    QProcess *second = start(QStringLiteral("silent"), env, folders);
    const Launch launch = follow(second);
    QVERIFY(!launch.running);
    // No notice about the fallback this time: the launch is turned away at the lock beside the
    // data.
    QCOMPARE(launch.log.size(), 3);
    QVERIFY(launch.log.at(1).contains(QStringLiteral("pid=%1 ").arg(running->processId())));
}

void InstanceTest::lockFilesGoWithTheLaunchThatMadeThem_data()
{
    QTest::addColumn<QString>("setting");
    QTest::newRow("in the runtime folder") << QStringLiteral("runtime");
    QTest::newRow("beside the data, and in the fallback folder") << QStringLiteral("data");
    QTest::newRow("beside the data, where an earlier launch left one") << QStringLiteral("left");
}

// The lock files a launch made go when it ends, not before: a launch turned away meanwhile leaves
// them to their holder. One that was there before the launch stays.
void InstanceTest::lockFilesGoWithTheLaunchThatMadeThem()
{
    QFETCH(QString, setting);
    const QProcessEnvironment env = userEnvironment();
    const QString data = m_user->filePath(QStringLiteral("data/Guarded"));
    const QString fallbackFolder = m_user->filePath(QStringLiteral("machine"));
    QVERIFY(QDir().mkpath(fallbackFolder));
    const QString besideTheData = data + QLatin1Char('/') + applicationId + QStringLiteral(".lock");
    // Left empty for the runtime row, in which case the guard picks the folder from the
    // environment.
    QStringList folders;
    if (setting != QLatin1String("runtime"))
        folders = {folderFlag, data, fallbackFolder};
    if (setting == QLatin1String("left")) {
        QVERIFY(QDir().mkpath(data));
        // Stands for the record of an earlier launch. Nobody holds a lock on the file, so the next
        // launch can take it over.
        QVERIFY(put(besideTheData, "4242\n"));
    }
    // Looks in the places that the setting uses, so the same checks serve one lock file and two.
    const auto lockFiles = [&] {
        return setting == QLatin1String("runtime") ? lockFilesIn(m_runtime->path())
                                                   : lockFilesIn(data) + lockFilesIn(fallbackFolder);
    };

    QProcess *first = start(QStringLiteral("silent"), env, folders);
    QVERIFY(follow(first).running);
    const QStringList held = lockFiles();
    QCOMPARE(held.size(), setting == QLatin1String("runtime") ? 1 : 2);
    QProcess *second = start(QStringLiteral("silent"), env, folders);
    QVERIFY(!follow(second).running);
    QCOMPARE(second->exitCode(), 0);
    // The launch that was turned away has ended by now, so a file it removed or added would show
    // here.
    QCOMPARE(lockFiles(), held);
    for (const QString &lock : held) {
        QVERIFY2(isLocked(lock), qPrintable(lock));
        // An exact match, so in the "left" row it also shows that nothing of the old "4242"
        // remains.
        QCOMPARE(contents(lock), QByteArray::number(first->processId()) + '\n');
    }

    stop(first);
    QCOMPARE(first->exitCode(), 3);
    // In the "left" row the file beside the data was there first and stays, while the one in the
    // fallback folder was made by this launch and goes.
    QCOMPARE(lockFiles(), setting == QLatin1String("left") ? QStringList{besideTheData} : QStringList{});
}

void InstanceTest::renewalTakesOnlyAFileItMakes_data()
{
    QTest::addColumn<QString>("change");
    QTest::newRow("removed") << QStringLiteral("removed");
    QTest::newRow("replaced by another program's file") << QStringLiteral("replaced");
    QTest::newRow("another program's file put there while it is made again") << QStringLiteral("raced");
}

// A lock file removed while its launch runs is made again and held; a file another program put
// in its place, even at the moment the launch makes its own, is left as that program made it,
// then and when the launch ends.
void InstanceTest::renewalTakesOnlyAFileItMakes()
{
    QFETCH(QString, change);
    QProcessEnvironment env = userEnvironment();
    const QString data = m_user->filePath(QStringLiteral("data/Guarded"));
    const QString fallbackFolder = m_user->filePath(QStringLiteral("machine"));
    QVERIFY(QDir().mkpath(fallbackFolder));
    const QString lock = data + QLatin1Char('/') + applicationId + QStringLiteral(".lock");
    // The same name that the preloaded open() builds from FERRO_PLANT_AT by adding ".plant".
    const QString marker = lock + QStringLiteral(".plant");
    if (change == QLatin1String("raced")) {
        env.insert(QStringLiteral("LD_PRELOAD"), QStringLiteral(PLANT_FILE_LIBRARY));
        env.insert(QStringLiteral("ASAN_OPTIONS"),
                   env.value(QStringLiteral("ASAN_OPTIONS")) + QStringLiteral(":verify_asan_link_order=0"));
        // The preloaded open() compares paths as text, so this has to be spelled just as the
        // launch opens it. The marker does not exist yet, so the launch's first open finds nothing
        // to move and makes its own file.
        env.insert(QStringLiteral("FERRO_PLANT_AT"), lock);
    }
    QProcess *holder = start(QStringLiteral("silent"), env, {folderFlag, data, fallbackFolder});
    QVERIFY(follow(holder).running);
    const QByteArray record = QByteArray::number(holder->processId()) + '\n';
    QCOMPARE(contents(lock), record);
    const QStringList fallback = lockFilesIn(fallbackFolder);
    QCOMPARE(fallback.size(), 1);

    const QByteArray theirs = QByteArrayLiteral("another program's file\n");
    if (change == QLatin1String("removed")) {
        QVERIFY(QFile::remove(lock));
        // The holder notices the loss in its own time, so the test polls. The record must carry
        // the same process id, which shows that the running launch made the file again.
        QTRY_COMPARE_WITH_TIMEOUT(contents(lock), record, 30000);
        QVERIFY(isLocked(lock));
    } else {
        if (change == QLatin1String("replaced")) {
            // Has to be in place before the other lock goes. The check that brings that one back
            // then runs with the foreign file already there.
            QVERIFY(put(lock, theirs));
            // The other lock, removed as well, shows when a check has run since.
            QVERIFY(QFile::remove(fallback.first()));
            QTRY_COMPARE_WITH_TIMEOUT(contents(fallback.first()), record, 30000);
        } else {
            // Moved into place the moment the launch opens the path to make its file.
            QVERIFY(put(marker, theirs));
            // Removed only once the marker is ready; otherwise the launch could make its file
            // again before there was anything to plant.
            QVERIFY(QFile::remove(lock));
            // The marker vanishes when the preloaded open() moves it, inside the launch's own
            // call. The launch may still be dealing with what it found there.
            QTRY_VERIFY_WITH_TIMEOUT(!QFileInfo::exists(marker), 30000);
        }
        // Waits for the launch to come back to its event loop, so the checks below see the outcome
        // and not a step halfway.
        QVERIFY(ping(holder));
        QCOMPARE(contents(lock), theirs);
        // Leaving the file alone includes not holding a lock on it, which would get in the way of
        // the program that put it there.
        QVERIFY(!isLocked(lock));
    }

    stop(holder);
    QCOMPARE(holder->exitCode(), 3);
    if (change == QLatin1String("removed")) {
        // The file that was made again counts as the launch's own, so it goes at the end like the
        // first one.
        QVERIFY(!QFileInfo::exists(lock));
    } else {
        // Checked again after the end, because the clean-up goes by the same path and must not
        // take the other program's file with it.
        QCOMPARE(contents(lock), theirs);
    }
}

// The child flag is looked for before any application object exists, since childMain() makes its
// own and a process may have only one.
int main(int argc, char **argv)
{
    for (int i = 1; i < argc; ++i) {
        if (QLatin1String(argv[i]) == childFlag)
            return childMain(argc, argv);
    }
    // The driver needs an application object too: start() uses applicationFilePath(), and QProcess
    // and the polling checks rely on Qt's event handling.
    QApplication app(argc, argv);
    InstanceTest test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}

#include "tst_uikit_instance.moc"
