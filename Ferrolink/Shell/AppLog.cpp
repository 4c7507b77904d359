/*
 * Picks the folder of the rotating log file and installs the log sinks of the process. The first
 * choice comes from the XDG state folder and the home that the user database records; a folder
 * below Qt's home path takes over when that one cannot be made. logFilePath goes through
 * logDirectory too, so asking for the path can create folders.
 */
#include "Ferrolink/Shell/AppLog.h"

#include "OrvoLog/ConsoleLogSink.h"
#include "OrvoLog/Log.h"
#include "OrvoLog/OSLogSink.h"
#include "OrvoLog/RotatingFileLogSink.h"
#include "Platform/Files/PrivateFolder.h"
#include "Platform/Files/XdgFolder.h"

#include <QDir>
#include <QFile>
#include <QUrl>

#include <pwd.h>
#include <unistd.h>

#include <vector>

namespace AppLog {

namespace {

// The home folder the system records for this user, whatever $HOME says.
QString recordedHome()
{
    // sysconf gives -1 when the system states no limit; the buffer then has 16384 bytes.
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(static_cast<size_t>(size > 0 ? size : 16384));
    struct passwd entry {};
    struct passwd *found = nullptr;
    // A user without an entry still gives the result 0, with found left null, so both are tested
    // before pw_dir is read. An empty home counts as none.
    if (::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found) == 0 && found && found->pw_dir
        && *found->pw_dir)
        return QFile::decodeName(found->pw_dir);
    return QDir::homePath();
}

QString primaryDirectory()
{
    return XdgFolder::base("XDG_STATE_HOME", QStringLiteral(".local/state"), recordedHome())
        + QStringLiteral("/Orvo/Logs");
}

} // namespace

QString logDirectory()
{
    // The folder is ours alone: one left readable to others by an earlier version is closed.
    const QString primary = primaryDirectory();
    if (PrivateFolder::make(primary)) {
        PrivateFolder::makePrivate(primary);
        return primary;
    }
    const QString fallback = QDir::cleanPath(QDir::homePath() + QStringLiteral("/.local/state/Orvo/Logs"));
    PrivateFolder::makePrivate(fallback);
    return fallback;
}

QString logFilePath()
{
    return logDirectory() + QLatin1Char('/') + RotatingFileLogSink::defaultBaseName() + QStringLiteral(".log");
}

void configure()
{
    Log &log = Log::shared();
    log.setSinks({
        std::make_shared<ConsoleLogSink>(),
        std::make_shared<OSLogSink>(subsystem),
        std::make_shared<RotatingFileLogSink>(QUrl::fromLocalFile(logDirectory()), std::nullopt, maxFileSize,
                                              maxFiles),
    });
    // Sinks and level are set before the first line, so that the start line reaches all three
    // sinks.
    log.setMinimumLevel(LogLevel::Debug);
    log.info(QStringLiteral("app"), QStringLiteral("Ferrolink starting \u2014 log file at ") + logFilePath());
}

} // namespace AppLog
