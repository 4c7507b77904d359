/*
 * Turns an item's stored numbers, timestamps and state into a fraction and English text for
 * display, and supplies its equality and the words for its direction. Nothing here changes an
 * item. An ended item is measured from startedAt to finishedAt, a running one from startedAt to
 * the caller's now, so the running text goes stale unless it is asked for again. statusText()
 * builds on elapsedText(), rateText() and the rate helper, and durations are worded by
 * durationText().
 */
#include "FerrolinkKit/TransferQueue.h"

#include "FerrolinkKit/ByteCountFormatter.h"

#include <algorithm>
#include <charconv>
#include <cmath>

namespace {

// Seconds from a to b, as a double.
double secondsBetween(const QDateTime &a, const QDateTime &b)
{
    return double(a.msecsTo(b)) / 1000.0;
}

// Nothing unless both timestamps are set and the second is later, so callers neither divide by
// zero nor show a negative time after the clock was set back.
std::optional<double> duration(const TransferQueue::Item &item)
{
    if (!item.startedAt || !item.finishedAt)
        return std::nullopt;
    const double seconds = secondsBetween(*item.startedAt, *item.finishedAt);
    if (!(seconds > 0))
        return std::nullopt;
    return seconds;
}

// seconds must be above zero: rateText() gets that from duration(), statusText() from its
// half-second threshold. The fraction of a byte is dropped.
QString rate(qint64 bytes, double seconds)
{
    return ByteCountFormatter::fileSize(qint64(double(bytes) / seconds)) + QStringLiteral("/s");
}

} // namespace

double TransferQueue::Item::fraction() const
{
    if (totalBytes <= 0)
        return 0.0;
    const double value = double(bytesTransferred) / double(totalBytes);
    // More bytes may be counted than the total announced: 120 of 100 gives 1.0, not 1.2.
    return std::clamp(value, 0.0, 1.0);
}

std::optional<QString> TransferQueue::Item::elapsedText() const
{
    if (const auto seconds = duration(*this))
        return TransferQueue::durationText(*seconds);
    return std::nullopt;
}

std::optional<QString> TransferQueue::Item::rateText() const
{
    const auto seconds = duration(*this);
    if (!seconds || totalBytes < 1)
        return std::nullopt;
    // Divides the full size, not the bytes moved, so this is a true average only for a completed
    // item; statusText() asks for it only then.
    return rate(totalBytes, *seconds);
}

QString TransferQueue::Item::statusText(const QDateTime &now) const
{
    switch (state.kind()) {
    case State::Kind::Queued:
        return QStringLiteral("Waiting…");
    case State::Kind::Running: {
        QString text = ByteCountFormatter::fileSize(bytesTransferred);
        if (totalBytes >= 1)
            text += QStringLiteral(" of ") + ByteCountFormatter::fileSize(totalBytes);
        if (startedAt) {
            const double elapsed = secondsBetween(*startedAt, now);
            // Also keeps out a now that lies before startedAt, where elapsed is negative.
            if (elapsed >= 0.5) {
                text += QStringLiteral(" — ") + TransferQueue::durationText(elapsed);
                if (bytesTransferred > 0)
                    text += QStringLiteral(", ") + rate(bytesTransferred, elapsed);
            }
        }
        return text;
    }
    case State::Kind::Finished:
        if (const auto elapsed = elapsedText()) {
            QString text = QStringLiteral("Completed in ") + *elapsed;
            if (const auto perSecond = rateText())
                text += QStringLiteral(" (") + *perSecond + u')';
            return text;
        }
        return QStringLiteral("Completed");
    case State::Kind::Cancelled:
        if (!state.message().isEmpty())
            return QStringLiteral("Cancelled \u2014 ") + state.message();
        return QStringLiteral("Cancelled");
    case State::Kind::Failed:
        return state.message();
    }
    return {};
}

// Compares every field, so a change in the byte count alone makes two copies differ. A field added
// to Item has to be added here too.
bool operator==(const TransferQueue::Item &a, const TransferQueue::Item &b)
{
    return a.id == b.id && a.direction == b.direction && a.name == b.name
        && a.remotePath == b.remotePath && a.localURL == b.localURL && a.state == b.state
        && a.bytesTransferred == b.bytesTransferred && a.totalBytes == b.totalBytes
        && a.startedAt == b.startedAt && a.finishedAt == b.finishedAt && a.existingTarget == b.existingTarget;
}

QString TransferQueue::Item::toString(Direction direction)
{
    return direction == Direction::Upload ? QStringLiteral("upload") : QStringLiteral("download");
}

std::optional<TransferQueue::Item::Direction> TransferQueue::Item::directionFromString(const QString &text)
{
    if (text == QLatin1String("download"))
        return Direction::Download;
    if (text == QLatin1String("upload"))
        return Direction::Upload;
    return std::nullopt;
}

QString TransferQueue::Item::systemImage(Direction direction)
{
    return direction == Direction::Upload ? QStringLiteral("arrow.up.circle")
                                          : QStringLiteral("arrow.down.circle");
}

QString TransferQueue::durationText(double seconds)
{
    // NaN compares false with 60 and would reach the minutes branch, where std::min hands it on
    // and its conversion to qint64 is undefined.
    if (std::isnan(seconds))
        seconds = 0;
    if (seconds < 60) {
        // As printf's "%.1f" rounds, exact halves to even (12.25 gives 12.2); QString::number
        // would round them up. to_chars ignores the locale as well.
        char text[64];
        const auto end = std::to_chars(text, text + sizeof text, seconds, std::chars_format::fixed, 1).ptr;
        return QString::fromLatin1(text, end - text) + u's';
    }
    // Far beyond any real transfer; keeps the conversion defined.
    const qint64 whole = qint64(std::trunc(std::min(seconds, 1e15)));
    // Part seconds are cut off and there is no hour unit: 125.9 gives "2m 5s", 3725 gives "62m
    // 5s".
    return QStringLiteral("%1m %2s").arg(whole / 60).arg(whole % 60);
}
