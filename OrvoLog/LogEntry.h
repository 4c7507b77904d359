#pragma once

#include "OrvoLog/LogLevel.h"

#include <QDateTime>
#include <QString>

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

    static QString formatTimestamp(const QDateTime &timestamp);
};
