#pragma once

#include <QString>
#include <QtGlobal>

// The application's logging set-up: where the log files live, the three sinks, the level, and
// the line that opens every launch in the log.
namespace AppLog {

inline const QString subsystem = QStringLiteral("com.halvane.Ferrolink");
inline constexpr qint64 maxFileSize = 5'000'000;
inline constexpr qint64 maxFiles = 5;

// $XDG_STATE_HOME/Orvo/Logs, with the home folder from the password database when
// XDG_STATE_HOME is unset; when that cannot be made, ~/.local/state/Orvo/Logs below $HOME.
// Created when missing; worked out afresh on every call.
QString logDirectory();
// The current log file: the folder with "<default base name>.log".
QString logFilePath();

// Console, journal and rotating file sinks at level debug, then the start line
// "Ferrolink starting — log file at <path>". Once, at start-up.
void configure();

} // namespace AppLog
