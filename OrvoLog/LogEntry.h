#pragma once

#include "OrvoLog/LogLevel.h"

#include <QDateTime>
#include <QString>
#include <QStringView>

#include <optional>

// One log record; a plain value.
struct LogEntry {
    QDateTime timestamp;
    LogLevel level = LogLevel::Info;
    QString category;
    QString message;
    QString file;
    qint64 line = 0;

    // "<yyyy-MM-dd HH:mm:ss.SSS> [<tag>] [<category>] <message>" in local time, fixed
    // (POSIX) locale, no line feed at the end and nothing escaped.
    QString formatted() const;

    // formatted(), with line breaks and other control characters of the category and the
    // message escaped, so that one entry is one line of text: what the console and the log
    // files get. Readers of those lines cannot be fooled into seeing lines nobody logged.
    QString singleLine() const;

    // "\\" for a backslash, so that the two characters "\n" of a message read otherwise than
    // an escaped line break; "\n", "\r" and "\t" for those; "\xHH" for the other C0 controls
    // and DEL; "\uHHHH" for C1 controls and the Unicode line and paragraph separators.
    // Anything else is kept. (Files written before backslashes were escaped hold them single.)
    static QString escapeControls(const QString &text);

    // The level a line written by formatted() or singleLine() states in its level field: the
    // time, " [", the level letter, "] [". None for any other line (a continuation line of an
    // older file, text without a time). Markers elsewhere in the line, in the category or the
    // message, never count.
    static std::optional<LogLevel> levelOfLine(QStringView line);

    static QString formatTimestamp(const QDateTime &timestamp);
};
