/*
 * Manages one autostart file that makes the desktop start this program at login. status() reads
 * the file back and judges it, and registerItem() asks status() before it writes. Writing passes
 * the program path through two layers, execLine() for quoting and escapeValue() for the file
 * format; reading undoes them in reverse, with readEntry() first and programOfExecLine() second. A
 * change to one side has to be matched on the other, or a freshly written entry may no longer be
 * recognised.
 */
#include "OrvoUIKit/LoginItem.h"

#include "OrvoUIKit/ApplicationId.h"
#include "OrvoUIKit/FileManagerReveal.h"
#include "OrvoUIKit/LoginItemError.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHash>
#include <QSaveFile>
#include <QStandardPaths>

namespace LoginItem {

namespace {

// Only builds the path; callers that need the folder to exist create it with mkpath().
QString autostartFolder()
{
    return QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation) + QStringLiteral("/autostart");
}

// The keys of the [Desktop Entry] group, values unescaped; localised keys are left out.
QHash<QString, QString> readEntry(const QString &path, bool *exists)
{
    QHash<QString, QString> keys;
    QFile file(path);
    *exists = file.exists();
    // An entry that exists but cannot be read gives no keys with *exists still true, so status()
    // reports NotFound rather than NotRegistered.
    if (!file.open(QIODevice::ReadOnly))
        return keys;
    bool inEntry = false;
    for (const QByteArray &raw : file.readAll().split('\n')) {
        const QString line = QString::fromUtf8(raw).trimmed();
        if (line.isEmpty() || line.startsWith(QLatin1Char('#')))
            continue;
        if (line.startsWith(QLatin1Char('['))) {
            inEntry = line == QLatin1String("[Desktop Entry]");
            continue;
        }
        // Lines without "=" or with nothing before it are skipped, as are keys outside the
        // [Desktop Entry] group.
        const qsizetype equals = line.indexOf(QLatin1Char('='));
        if (!inEntry || equals <= 0)
            continue;
        const QString key = line.left(equals).trimmed();
        // The first of several equal keys wins. The bracket test drops localised keys such as
        // "Name[de]".
        if (key.contains(QLatin1Char('[')) || keys.contains(key))
            continue;
        QString value;
        const QString escaped = line.mid(equals + 1).trimmed();
        // Each backslash is consumed together with the character after it, so a doubled backslash
        // followed by "n" gives a backslash and an "n", not a newline. A lone backslash at the end
        // is kept.
        for (qsizetype i = 0; i < escaped.size(); ++i) {
            const QChar c = escaped.at(i);
            if (c != QLatin1Char('\\') || i + 1 == escaped.size()) {
                value += c;
                continue;
            }
            const QChar next = escaped.at(++i);
            if (next == QLatin1Char('s'))
                value += QLatin1Char(' ');
            else if (next == QLatin1Char('n'))
                value += QLatin1Char('\n');
            else if (next == QLatin1Char('t'))
                value += QLatin1Char('\t');
            else if (next == QLatin1Char('r'))
                value += QLatin1Char('\r');
            else
                value += next;
        }
        keys.insert(key, value);
    }
    return keys;
}

// A missing key reads as an empty string, which is neither false here nor true in isTrue(). An
// entry without the Hidden and X-GNOME-Autostart-enabled keys therefore counts as switched on.
bool isFalse(const QString &value)
{
    return value.compare(QLatin1String("false"), Qt::CaseInsensitive) == 0;
}

bool isTrue(const QString &value)
{
    return value.compare(QLatin1String("true"), Qt::CaseInsensitive) == 0;
}

// A bare name is looked up in PATH. Anything with a slash must be an absolute path to an
// executable file, so "bin/app" is rejected.
bool programExists(const QString &program)
{
    if (program.isEmpty())
        return false;
    if (!program.contains(QLatin1Char('/')))
        return !QStandardPaths::findExecutable(program).isEmpty();
    const QFileInfo info(program);
    return info.isAbsolute() && info.isFile() && info.isExecutable();
}

// Writes the escapes that readEntry() resolves. Plain spaces stay as they are.
QString escapeValue(const QString &value)
{
    QString escaped;
    for (const QChar c : value) {
        if (c == QLatin1Char('\\'))
            escaped += QLatin1String("\\\\");
        else if (c == QLatin1Char('\n'))
            escaped += QLatin1String("\\n");
        else if (c == QLatin1Char('\t'))
            escaped += QLatin1String("\\t");
        else if (c == QLatin1Char('\r'))
            escaped += QLatin1String("\\r");
        else
            escaped += c;
    }
    return escaped;
}

} // namespace

QString entryPath()
{
    return autostartFolder() + QLatin1Char('/') + ApplicationId::current() + QStringLiteral(".desktop");
}

// Percent signs are doubled because a single one starts a field code in an Exec line; that alone
// does not call for quotes. A space does: /opt/My App/100% becomes "/opt/My App/100%%", quotes
// included.
QString execLine(const QString &program)
{
    static const QString reserved = QStringLiteral(" \t\n\"'\\><~|&;$*?#()`");
    QString argument = program;
    argument.replace(QLatin1Char('%'), QLatin1String("%%"));
    bool quote = false;
    for (const QChar c : argument)
        quote = quote || reserved.contains(c);
    if (quote) {
        QString quoted = QStringLiteral("\"");
        for (const QChar c : argument) {
            if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$') || c == QLatin1Char('\\'))
                quoted += QLatin1Char('\\');
            quoted += c;
        }
        argument = quoted + QLatin1Char('"');
    }
    return argument;
}

// Returns the first argument only: "/opt/My App/x" --hidden gives /opt/My App/x. A missing closing
// quote or an empty program gives no value. Without a leading quote the program ends at the first
// space and backslashes are kept.
std::optional<QString> programOfExecLine(const QString &exec)
{
    QString program;
    const QString line = exec.trimmed();
    if (line.startsWith(QLatin1Char('"'))) {
        qsizetype i = 1;
        for (; i < line.size(); ++i) {
            const QChar c = line.at(i);
            if (c == QLatin1Char('"'))
                break;
            if (c == QLatin1Char('\\') && i + 1 < line.size())
                program += line.at(++i);
            else
                program += c;
        }
        if (i >= line.size())
            return std::nullopt;
    } else {
        program = line.section(QLatin1Char(' '), 0, 0);
    }
    program.replace(QLatin1String("%%"), QLatin1String("%"));
    if (program.isEmpty())
        return std::nullopt;
    return program;
}

// The order of the tests decides: a switched-off entry reports RequiresApproval even when its
// program is gone. TryExec counts only when it is present and not empty.
Status status()
{
    bool exists = false;
    const QHash<QString, QString> entry = readEntry(entryPath(), &exists);
    if (!exists)
        return Status::NotRegistered;
    // The user's own switch wins over everything else: only the user turns it back on.
    if (isTrue(entry.value(QStringLiteral("Hidden"))) || isFalse(entry.value(QStringLiteral("X-GNOME-Autostart-enabled"))))
        return Status::RequiresApproval;
    const auto program = programOfExecLine(entry.value(QStringLiteral("Exec")));
    if (!program || !programExists(*program))
        return Status::NotFound;
    const QString tryExec = entry.value(QStringLiteral("TryExec"));
    if (!tryExec.isEmpty() && !programExists(tryExec))
        return Status::NotFound;
    return Status::Enabled;
}

bool isEnabled()
{
    return status() == Status::Enabled;
}

// An entry that is enabled or whose program is gone is replaced as a whole, so keys added to it by
// others are lost.
void registerItem()
{
    const QString path = entryPath();
    if (status() == Status::RequiresApproval)
        throw LoginItemError(LoginItemError::Case::SwitchedOffByUser, path);
    if (!QDir().mkpath(autostartFolder()))
        throw LoginItemError(LoginItemError::Case::WriteFailed, path, QStringLiteral("cannot create the autostart folder"));
    QString name = QGuiApplication::applicationDisplayName();
    if (name.isEmpty())
        name = QCoreApplication::applicationName();
    // Both values go into one arg() call, because a chained second call would also replace a "%2"
    // inside the name. A "$" in the path is written with two backslashes before it: execLine()
    // adds one and escapeValue() doubles it.
    const QString text = QStringLiteral("[Desktop Entry]\nType=Application\nName=%1\nExec=%2\nX-GNOME-Autostart-enabled=true\n")
                             .arg(escapeValue(name), escapeValue(execLine(bundlePath())));
    // The text goes to a temporary file that replaces the entry only in commit(), so a failure
    // leaves the old entry intact. commit() also reports an earlier write error, so the result of
    // write() is not checked.
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        throw LoginItemError(LoginItemError::Case::WriteFailed, path, file.errorString());
    file.write(text.toUtf8());
    if (!file.commit())
        throw LoginItemError(LoginItemError::Case::WriteFailed, path, file.errorString());
}

// Does not ask status(), so an entry the user switched off is removed as well.
void unregisterItem()
{
    const QString path = entryPath();
    QFile file(path);
    if (!file.exists())
        return;
    if (!file.remove())
        throw LoginItemError(LoginItemError::Case::RemoveFailed, path, file.errorString());
}

void openSystemSettings()
{
    const QString path = entryPath();
    if (QFileInfo::exists(path)) {
        FileManagerReveal::showItem(path, QCoreApplication::instance());
        return;
    }
    QDir().mkpath(autostartFolder());
    FileManagerReveal::showItem(autostartFolder(), QCoreApplication::instance());
}

// Needs an existing QCoreApplication object. This is the path that registerItem() writes into the
// entry.
QString bundlePath()
{
    return QCoreApplication::applicationFilePath();
}

bool isInApplicationsFolder()
{
    return isInApplicationsFolder(bundlePath());
}

// The closing slash is part of the test: "/usr/local/bin/x" passes, "/usrlocal/x" does not.
bool isInApplicationsFolder(const QString &path)
{
    return path.startsWith(QLatin1String("/usr/")) || path.startsWith(QLatin1String("/opt/"));
}

// A number outside the enum falls through the switch: 7 gives "unknown (7)" here and no text in
// statusDescription().
QString statusName(Status status)
{
    switch (status) {
    case Status::NotRegistered:
        return QStringLiteral(".notRegistered");
    case Status::Enabled:
        return QStringLiteral(".enabled");
    case Status::RequiresApproval:
        return QStringLiteral(".requiresApproval");
    case Status::NotFound:
        return QStringLiteral(".notFound");
    }
    return QStringLiteral("unknown (%1)").arg(static_cast<int>(status));
}

std::optional<QString> statusDescription(Status status)
{
    switch (status) {
    case Status::NotRegistered:
        return QStringLiteral("Not registered. This is also where you land after unregister().");
    case Status::Enabled:
        return QStringLiteral("Will launch at login.");
    case Status::RequiresApproval:
        return QStringLiteral("Registered, but switched off by the user in Settings. register() cannot override this "
                              "\u2014 only the user can turn it back on.");
    case Status::NotFound:
        return QStringLiteral("The system can't find the program it was registered for \u2014 usually a build that has "
                              "moved, or been deleted, since registering.");
    }
    return std::nullopt;
}

} // namespace LoginItem
