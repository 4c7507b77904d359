#include "OrvoLog/OSLogSink.h"

#include <sys/uio.h>
#include <systemd/sd-journal.h>

#include <array>

OSLogSink::OSLogSink(const QString &subsystem)
    : OSLogSink(subsystem, &sd_journal_sendv)
{
}

OSLogSink::OSLogSink(const QString &subsystem, Sender sender)
    : m_subsystem(subsystem)
    , m_sender(std::move(sender))
{
}

int OSLogSink::priority(LogLevel level)
{
    // syslog(3) priorities: LOG_ERR, LOG_INFO, LOG_DEBUG.
    switch (level) {
    case LogLevel::Error: return 3;
    case LogLevel::Info: return 6;
    case LogLevel::Debug: return 7;
    }
    return 6;
}

const OSLogSink::Logger &OSLogSink::logger(const QString &category)
{
    std::lock_guard guard(m_lock);
    auto found = m_loggers.find(category);
    if (found == m_loggers.end()) {
        auto made = std::make_unique<const Logger>(Logger{
            QByteArrayLiteral("SYSLOG_IDENTIFIER=") + m_subsystem.toUtf8(),
            QByteArrayLiteral("ORVO_CATEGORY=") + category.toUtf8(),
        });
        found = m_loggers.emplace(category, std::move(made)).first;
    }
    return *found->second;
}

void OSLogSink::write(const LogEntry &entry)
{
    const Logger &log = logger(entry.category);
    // The message travels as a field value, never as a format, so "%" stays as it is; the
    // journal itself switches to its binary-safe form for values that hold line feeds.
    const QByteArray message = QByteArrayLiteral("MESSAGE=") + entry.message.toUtf8();
    const QByteArray priorityField = QByteArrayLiteral("PRIORITY=") + QByteArray::number(priority(entry.level));
    const QByteArray fileField = QByteArrayLiteral("CODE_FILE=") + entry.file.toUtf8();
    const QByteArray lineField = QByteArrayLiteral("CODE_LINE=") + QByteArray::number(entry.line);
    const std::array<const QByteArray *, 6> fields{&message, &priorityField, &log.identifierField,
                                                   &log.categoryField, &fileField, &lineField};
    std::array<struct iovec, 6> vector{};
    for (size_t i = 0; i < fields.size(); ++i) {
        vector[i].iov_base = const_cast<char *>(fields[i]->constData());
        vector[i].iov_len = static_cast<size_t>(fields[i]->size());
    }
    // A missing journal (containers, no systemd) returns an error; logging never fails its caller.
    if (m_sender)
        m_sender(vector.data(), static_cast<int>(vector.size()));
}
