#pragma once

#include "OrvoLog/LogSink.h"

#include <QByteArray>
#include <QString>

#include <functional>
#include <map>
#include <memory>
#include <mutex>

struct iovec;

// Forwards each entry's message to the systemd journal under the application's identifier,
// with the log category in a field of its own. Without a reachable journal, lines are lost
// silently.
class OSLogSink final : public LogSink {
public:
    // The journal's per-category handle: the identifier and category fields, built once.
    struct Logger {
        QByteArray identifierField; // "SYSLOG_IDENTIFIER=<subsystem>"
        QByteArray categoryField;   // "ORVO_CATEGORY=<category>"
    };

    // Hands one record of "NAME=value" fields to the journal; sd_journal_sendv by default.
    using Sender = std::function<int(const struct iovec *fields, int count)>;

    explicit OSLogSink(const QString &subsystem);
    OSLogSink(const QString &subsystem, Sender sender);

    void write(const LogEntry &entry) override;

    // The cached logger of a category, made once on first use even when several threads meet
    // the category together. The reference stays valid for the life of the sink.
    const Logger &logger(const QString &category);

    static int priority(LogLevel level);

    const QString &subsystem() const { return m_subsystem; }

private:
    const QString m_subsystem;
    const Sender m_sender;
    std::mutex m_lock;
    std::map<QString, std::unique_ptr<const Logger>> m_loggers;
};
