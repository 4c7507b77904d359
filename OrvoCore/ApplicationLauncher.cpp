/*
 * Finds out whether an application is running and starts it from its desktop entry if not. An
 * application counts as running while some process holds a lock on its file in the runtime
 * directory, which is looked up in /proc/locks by device and inode. Otherwise the entry is
 * located, parsed and its Exec value split into program and arguments without a shell, and the
 * program is started detached. No state is kept between calls, so each one reads the file system
 * afresh.
 */
#include "OrvoCore/ApplicationLauncher.h"

#include "OrvoCore/AppLaunchError.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QStandardPaths>

#include <stdexcept>

#include <sys/stat.h>
#include <sys/sysmacros.h>

namespace ApplicationLauncher {
namespace {

struct DesktopEntry {
    QString exec;
    QString tryExec;
    QString workingDirectory;
    QString type;
    bool hidden = false;
};

// Key values of the [Desktop Entry] group, with the entry format's own escapes undone.
std::optional<DesktopEntry> readDesktopEntry(const QString &path)
{
    QFile file(path);
    // Files over 1 MiB are refused, which bounds the work done on an odd entry.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text) || file.size() > 1024 * 1024)
        return std::nullopt;
    DesktopEntry entry;
    bool inMainGroup = false;
    while (!file.atEnd()) {
        const QString line = QString::fromUtf8(file.readLine()).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            // Any other group heading switches this off again, so an Exec in an action group can't
            // replace the main one.
            inMainGroup = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        if (!inMainGroup)
            continue;
        const qsizetype eq = line.indexOf(QLatin1Char('='));
        if (eq <= 0)
            continue;
        const QString key = line.left(eq).trimmed();
        QString raw = line.mid(eq + 1).trimmed();
        QString value;
        // Trimming came first, so a space written as "\s" at either end survives. Unknown escapes
        // and a lone final backslash are kept as they are. If a key is repeated, its last value
        // wins.
        for (qsizetype i = 0; i < raw.size(); ++i) {
            const QChar c = raw.at(i);
            if (c == QLatin1Char('\\') && i + 1 < raw.size()) {
                const QChar n = raw.at(++i);
                if (n == QLatin1Char('s')) value += QLatin1Char(' ');
                else if (n == QLatin1Char('n')) value += QLatin1Char('\n');
                else if (n == QLatin1Char('t')) value += QLatin1Char('\t');
                else if (n == QLatin1Char('r')) value += QLatin1Char('\r');
                else if (n == QLatin1Char('\\')) value += QLatin1Char('\\');
                else { value += QLatin1Char('\\'); value += n; }
            } else {
                value += c;
            }
        }
        if (key == QLatin1String("Exec")) entry.exec = value;
        else if (key == QLatin1String("TryExec")) entry.tryExec = value;
        else if (key == QLatin1String("Path")) entry.workingDirectory = value;
        else if (key == QLatin1String("Type")) entry.type = value;
        else if (key == QLatin1String("Hidden")) entry.hidden = value == QLatin1String("true");
    }
    return entry;
}

// Splits an Exec value into program and arguments without any shell; field codes are dropped
// ("%%" is a percent sign), since we pass our own arguments.
std::optional<QStringList> splitExec(const QString &exec)
{
    QStringList words;
    QString word;
    bool inWord = false;
    bool quoted = false;
    for (qsizetype i = 0; i < exec.size(); ++i) {
        const QChar c = exec.at(i);
        if (quoted) {
            if (c == QLatin1Char('"')) {
                quoted = false;
            } else if (c == QLatin1Char('\\') && i + 1 < exec.size()) {
                // This is the second round of unescaping: four backslashes inside quotes in the
                // file reach this function as two and end up as one.
                word += exec.at(++i);
            } else {
                word += c;
            }
        } else if (c == QLatin1Char('"')) {
            quoted = true;
            // An opening quote starts a word even if nothing follows, so "" yields an empty
            // argument instead of vanishing.
            inWord = true;
        } else if (c == QLatin1Char(' ') || c == QLatin1Char('\t')) {
            if (inWord)
                words.append(word);
            word.clear();
            inWord = false;
        } else {
            word += c;
            inWord = true;
        }
    }
    if (quoted)
        return std::nullopt;
    if (inWord)
        words.append(word);

    QStringList result;
    static const QRegularExpression fieldCode(QStringLiteral("%[a-zA-Z]"));
    for (QString w : std::as_const(words)) {
        // A word that is just a field code is dropped whole, so that it leaves no empty argument;
        // inside a longer word only the code goes. "viewer --file=%f %U" gives "viewer" and
        // "--file=".
        if (fieldCode.match(w).hasMatch() && w.size() == 2)
            continue;
        w.remove(fieldCode);
        w.replace(QStringLiteral("%%"), QStringLiteral("%"));
        result.append(w);
    }
    // Callers can rely on a first element that isn't empty.
    if (result.isEmpty() || result.first().isEmpty())
        return std::nullopt;
    return result;
}

QString lockFilePath(const QString &bundleIdentifier)
{
    const QString runtime = QStandardPaths::writableLocation(QStandardPaths::RuntimeLocation);
    if (runtime.isEmpty())
        return {};
    return QDir(runtime).filePath(bundleIdentifier + QStringLiteral(".lock"));
}

} // namespace

// The identifier becomes part of file names, so slashes and empty pieces are refused:
// "org.demo-app" passes, while "", "a..b" and "../a" fail.
bool isValidIdentifier(const QString &bundleIdentifier)
{
    static const QRegularExpression pattern(QStringLiteral("^[A-Za-z0-9_-]+(\\.[A-Za-z0-9_-]+)*$"));
    return bundleIdentifier.size() <= 255 && pattern.match(bundleIdentifier).hasMatch();
}

// The lock decides, not the file: a lock file left behind by a process that has ended has no entry
// in /proc/locks and gives nullopt. Failing to find out also gives nullopt.
std::optional<RunningApplication> runningApplication(const QString &bundleIdentifier)
{
    if (!isValidIdentifier(bundleIdentifier))
        return std::nullopt;
    const QString lockPath = lockFilePath(bundleIdentifier);
    if (lockPath.isEmpty())
        return std::nullopt;
    struct stat info {};
    if (::stat(QFile::encodeName(lockPath).constData(), &info) != 0)
        return std::nullopt;
    // Written as the kernel prints it, with major and minor in hex of at least two digits and the
    // inode in decimal: 8, 1 and 1234 give "08:01:1234".
    const QString device = QStringLiteral("%1:%2:%3")
                               .arg(major(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(minor(info.st_dev), 2, 16, QLatin1Char('0'))
                               .arg(qulonglong(info.st_ino));

    QFile locks(QStringLiteral("/proc/locks"));
    if (!locks.open(QIODevice::ReadOnly | QIODevice::Text))
        return std::nullopt;
    // "1: FLOCK  ADVISORY  WRITE 4711 08:01:1234 0 EOF"; lines with "->" are waiters.
    const QList<QByteArray> lines = locks.readAll().split('\n');
    for (const QByteArray &line : lines) {
        const QList<QByteArray> fields = line.simplified().split(' ');
        // The size check also drops the empty piece after the last newline. In a waiter's line the
        // arrow shifts the later fields by one, and its process doesn't hold the lock anyway.
        if (fields.size() < 6 || fields.at(1) == "->")
            continue;
        if (QString::fromLatin1(fields.at(5)).compare(device, Qt::CaseInsensitive) != 0)
            continue;
        bool ok = false;
        const qint64 pid = fields.at(4).toLongLong(&ok);
        // Some locks are listed without a usable process id, such as -1 for open file description
        // locks.
        if (!ok || pid <= 0)
            continue;
        return RunningApplication{bundleIdentifier, pid};
    }
    return std::nullopt;
}

QString desktopEntryPath(const QString &bundleIdentifier)
{
    if (!isValidIdentifier(bundleIdentifier))
        return {};
    return QStandardPaths::locate(QStandardPaths::ApplicationsLocation,
                                  bundleIdentifier + QStringLiteral(".desktop"));
}

// The flag in the result is true when the application was already running; the arguments are then
// not passed on. Parameters are taken by value so that they live in the coroutine frame, and
// errors reach the caller when it awaits the task.
QCoro::Task<std::pair<RunningApplication, bool>> launchApplication(QString bundleIdentifier, bool activates,
                                                                    QStringList arguments)
{
    Q_UNUSED(activates);
    if (auto running = runningApplication(bundleIdentifier))
        co_return std::pair{*running, true};

    const QString entryPath = desktopEntryPath(bundleIdentifier);
    const auto entry = entryPath.isEmpty() ? std::nullopt : readDesktopEntry(entryPath);
    if (!entry || entry->hidden || entry->type != QLatin1String("Application"))
        throw AppLaunchError::notInstalled(bundleIdentifier);
    // TryExec may be a name to find on PATH or a path to an executable; passing either test is
    // enough.
    if (!entry->tryExec.isEmpty() && QStandardPaths::findExecutable(entry->tryExec).isEmpty()
        && !QFileInfo(entry->tryExec).isExecutable())
        throw AppLaunchError::notInstalled(bundleIdentifier);
    auto command = splitExec(entry->exec);
    if (!command)
        throw AppLaunchError::notInstalled(bundleIdentifier);

    QString program = command->takeFirst();
    // Only a bare or relative program is looked up here. A missing absolute one shows up when the
    // start fails, as a runtime_error instead of notInstalled.
    if (!QFileInfo(program).isAbsolute())
        program = QStandardPaths::findExecutable(program);
    if (program.isEmpty())
        throw AppLaunchError::notInstalled(bundleIdentifier);

    QProcess process;
    process.setProgram(program);
    // The program was taken off the list above, so what remains are the entry's own arguments,
    // followed by the caller's.
    process.setArguments(*command + arguments);
    if (!entry->workingDirectory.isEmpty())
        process.setWorkingDirectory(entry->workingDirectory);
    qint64 pid = 0;
    // Detached, so the application outlives this local QProcess.
    if (!process.startDetached(&pid)) {
        throw std::runtime_error(QStringLiteral("Could not start %1: %2")
                                     .arg(program, process.errorString())
                                     .toStdString());
    }
    co_return std::pair{RunningApplication{bundleIdentifier, pid}, false};
}

} // namespace ApplicationLauncher
