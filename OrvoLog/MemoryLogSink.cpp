#include "OrvoLog/MemoryLogSink.h"

#include "Platform/Async/MainThread.h"

#include <QFile>
#include <QLocale>
#include <QStringDecoder>
#include <QThread>

#include <algorithm>

MemoryLogSink::MemoryLogSink(qint64 capacity, QObject *parent)
    : QObject(parent)
    , m_capacity(capacity)
{
}

std::shared_ptr<MemoryLogSink> MemoryLogSink::create(qint64 capacity)
{
    return std::shared_ptr<MemoryLogSink>(new MemoryLogSink(capacity), [](MemoryLogSink *sink) {
        if (QThread::currentThread() == sink->thread())
            delete sink;
        else
            sink->deleteLater();
    });
}

void MemoryLogSink::write(const LogEntry &entry)
{
    // The delivery holds the sink when shared pointers own it, so entries written just before
    // it leaves the logger's list still arrive; otherwise Qt drops it with the sink.
    if (auto self = weak_from_this().lock()) {
        Platform::postTo(this, [self = std::move(self), entry] { self->append(entry); });
    } else {
        Platform::postTo(this, [this, entry] { append(entry); });
    }
}

void MemoryLogSink::setCapacity(qint64 capacity)
{
    if (capacity == m_capacity)
        return;
    m_capacity = capacity;
    emit capacityChanged();
}

qsizetype MemoryLogSink::trim()
{
    // A negative capacity keeps nothing, like zero.
    const qint64 keep = std::max<qint64>(m_capacity, 0);
    const qsizetype surplus = m_entries.size() > keep ? m_entries.size() - keep : 0;
    if (surplus > 0)
        m_entries.remove(0, surplus);
    return surplus;
}

void MemoryLogSink::append(const LogEntry &entry)
{
    const bool wasEmpty = m_entries.isEmpty();
    m_entries.append(entry);
    const qsizetype removed = trim();
    // Only an empty list at capacity 0 stays as it was.
    if (!(wasEmpty && removed == 1))
        emit entriesChanged();
}

void MemoryLogSink::clear()
{
    if (m_entries.isEmpty())
        return;
    m_entries.clear();
    emit entriesChanged();
}

void MemoryLogSink::preload(const QUrl &contentsOf, qint64 maxLines)
{
    QFile file(contentsOf.toLocalFile());
    if (!file.open(QIODevice::ReadOnly))
        return;
    const QByteArray bytes = file.readAll();
    if (file.error() != QFileDevice::NoError)
        return;
    QStringDecoder decoder(QStringDecoder::Utf8, QStringDecoder::Flag::Stateless);
    const QString text = decoder.decode(bytes);
    if (decoder.hasError())
        return;

    const QStringList pieces = text.split(QLatin1Char('\n'), Qt::KeepEmptyParts);
    const qsizetype take = std::clamp<qint64>(maxLines, 0, pieces.size());
    QList<LogEntry> loaded;
    loaded.reserve(take);
    for (qsizetype i = pieces.size() - take; i < pieces.size(); ++i) {
        if (auto entry = parseLine(pieces.at(i)))
            loaded.append(std::move(*entry));
    }
    const qsizetype loadedCount = loaded.size();
    m_entries = loaded + m_entries;
    // Loaded entries stand in front, so they are the first to go: when exactly they are
    // trimmed away again, the list is as it was and nobody is told.
    if (trim() != loadedCount)
        emit entriesChanged();
}

std::optional<LogEntry> MemoryLogSink::parseLine(const QString &line)
{
    if (line.isEmpty())
        return std::nullopt;

    const auto fallback = [&line] {
        LogEntry entry;
        entry.timestamp = QDateTime::fromSecsSinceEpoch(0, Qt::UTC);
        entry.level = LogLevel::Info;
        entry.message = line;
        return entry;
    };

    // A scan from the start with nothing skipped: each step takes the text up to its marker,
    // or to the end of the line when the marker is missing.
    const QStringView view(line);
    qsizetype pos = 0;
    const auto upTo = [&](QLatin1String marker) {
        qsizetype end = view.indexOf(marker, pos);
        if (end < 0)
            end = view.size();
        const QStringView taken = view.sliced(pos, end - pos);
        pos = end;
        return taken;
    };
    const auto skip = [&](QLatin1String marker) {
        if (view.sliced(pos).startsWith(marker))
            pos += marker.size();
    };

    const QStringView timeText = upTo(QLatin1String(" ["));
    if (timeText.isEmpty())
        return fallback();
    // The same fixed locale and pattern as LogEntry::formatted(), read in local time.
    static const QLocale posix = QLocale::c();
    const QDateTime timestamp = posix.toDateTime(timeText.toString(), QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
    if (!timestamp.isValid())
        return fallback();

    skip(QLatin1String(" ["));
    const QStringView levelText = upTo(QLatin1String("]"));
    skip(QLatin1String("] ["));
    const QStringView category = upTo(QLatin1String("]"));
    skip(QLatin1String("] "));
    const QStringView message = view.sliced(pos);

    LogEntry entry;
    entry.timestamp = timestamp.toUTC();
    if (levelText == QLatin1String("E"))
        entry.level = LogLevel::Error;
    else if (levelText == QLatin1String("D"))
        entry.level = LogLevel::Debug;
    else
        entry.level = LogLevel::Info;
    entry.category = category.toString();
    entry.message = message.toString();
    return entry;
}

QString MemoryLogSink::text(const QList<LogEntry> &entries)
{
    QStringList lines;
    lines.reserve(entries.size());
    for (const LogEntry &entry : entries)
        lines.append(entry.formatted());
    return lines.join(QLatin1Char('\n'));
}
