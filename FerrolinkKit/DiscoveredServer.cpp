/*
 * Converts liveness values to and from text and derives a host name for a server, taking the
 * resolved one when present and otherwise building a ".local" name from the advertised one.
 */
#include "FerrolinkKit/DiscoveredServer.h"

#include <QList>

#include <algorithm>

QString DiscoveredServer::toString(Liveness liveness)
{
    switch (liveness) {
    case Liveness::Unknown: return QStringLiteral("unknown");
    case Liveness::Probing: return QStringLiteral("probing");
    case Liveness::Alive: return QStringLiteral("alive");
    case Liveness::Unreachable: return QStringLiteral("unreachable");
    }
    return {};
}

std::optional<DiscoveredServer::Liveness> DiscoveredServer::livenessFromString(const QString &text)
{
    // Matches through toString(), so a new state must be added to this list as well as to the
    // switch.
    for (const Liveness liveness : {Liveness::Unknown, Liveness::Probing, Liveness::Alive, Liveness::Unreachable}) {
        if (toString(liveness) == text)
            return liveness;
    }
    return std::nullopt;
}

QString DiscoveredServer::suggestedHost() const
{
    return hostname ? *hostname : dnsName(id) + QStringLiteral(".local");
}

// "Lab’s NAS (2)" becomes "Labs-NAS-2": the quote vanishes, the space and bracket together give
// one "-", and the final one is trimmed.
QString DiscoveredServer::dnsName(const QString &id)
{
    static constexpr char16_t quotes[] = {u'\'', u'\u2019', u'`', u'\u2018', u'\u201C', u'\u201D', u'"'};
    QString out;
    bool lastWasOther = false;
    for (const char32_t scalar : id.toUcs4()) {
        // Skipping leaves lastWasOther alone, so a quote inside a run of other characters does not
        // start a second "-".
        if (std::find(std::begin(quotes), std::end(quotes), scalar) != std::end(quotes))
            continue;
        const bool alnum = (scalar >= 'a' && scalar <= 'z') || (scalar >= 'A' && scalar <= 'Z')
            || (scalar >= '0' && scalar <= '9');
        if (alnum) {
            out.append(QChar(static_cast<char16_t>(scalar)));
            lastWasOther = false;
        } else if (!lastWasOther) {
            out.append(QLatin1Char('-'));
            lastWasOther = true;
        }
    }
    qsizetype begin = 0;
    qsizetype end = out.size();
    while (begin < end && out.at(begin) == QLatin1Char('-'))
        ++begin;
    while (end > begin && out.at(end - 1) == QLatin1Char('-'))
        --end;
    return out.mid(begin, end - begin);
}
