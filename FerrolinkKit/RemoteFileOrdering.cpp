#include "FerrolinkKit/RemoteFileOrdering.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <numeric>

RemoteFileOrdering::RemoteFileOrdering(QList<RemoteFile> entries)
    : m_entries(std::move(entries)), m_collator(fileNameCollator())
{
}

QCollator RemoteFileOrdering::fileNameCollator()
{
    QLocale locale;
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    return collator;
}

QString RemoteFileOrdering::sortExtension(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return QString();
    return name.mid(dot + 1).toLower();
}

void RemoteFileOrdering::ensureNameKeys()
{
    if (m_nameKeys.size() == size_t(m_entries.size()))
        return;
    m_nameKeys.clear();
    m_nameKeys.reserve(size_t(m_entries.size()));
    for (const RemoteFile &entry : m_entries)
        m_nameKeys.push_back(m_collator.sortKey(entry.name));
}

void RemoteFileOrdering::ensureExtensionRanks()
{
    if (m_extensionRanks.size() == size_t(m_entries.size()))
        return;
    // Few distinct extensions in a large listing: rank those instead of keying every entry.
    QHash<QString, int> slotOf;
    QStringList distinct;
    std::vector<int> slotOfEntry;
    slotOfEntry.reserve(size_t(m_entries.size()));
    for (const RemoteFile &entry : m_entries) {
        const QString extension = sortExtension(entry.name);
        auto it = slotOf.constFind(extension);
        if (it == slotOf.constEnd()) {
            it = slotOf.insert(extension, int(distinct.size()));
            distinct.append(extension);
        }
        slotOfEntry.push_back(*it);
    }
    std::vector<int> order(size_t(distinct.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return m_collator.compare(distinct.at(a), distinct.at(b)) < 0;
    });
    std::vector<int> rankOfSlot(order.size());
    int rank = 0;
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && m_collator.compare(distinct.at(order[i - 1]), distinct.at(order[i])) != 0)
            ++rank;
        rankOfSlot[size_t(order[i])] = rank;
    }
    m_extensionRanks.clear();
    m_extensionRanks.reserve(slotOfEntry.size());
    for (int slot : slotOfEntry)
        m_extensionRanks.push_back(rankOfSlot[size_t(slot)]);
}

QList<RemoteFile> RemoteFileOrdering::ordered(const Options &options)
{
    std::vector<int> picked;
    picked.reserve(size_t(m_entries.size()));
    for (qsizetype i = 0; i < m_entries.size(); ++i) {
        if (options.showHidden || !m_entries.at(i).name.startsWith(u'.'))
            picked.push_back(int(i));
    }
    if (picked.size() > 1) {
        ensureNameKeys();
        if (options.field == SortField::Kind)
            ensureExtensionRanks();
        const auto nameOrder = [this](int a, int b) {
            return m_nameKeys[size_t(a)].compare(m_nameKeys[size_t(b)]);
        };
        const auto before = [&](int a, int b) {
            const RemoteFile &x = m_entries.at(a);
            const RemoteFile &y = m_entries.at(b);
            if (options.foldersFirst && x.isDirectory() != y.isDirectory())
                return x.isDirectory();
            bool k = false;
            switch (options.field) {
            case SortField::Name: {
                const int c = nameOrder(a, b);
                if (c == 0)
                    return false;
                k = c < 0;
                break;
            }
            case SortField::Size:
                if (x.size == y.size)
                    return nameOrder(a, b) < 0;
                k = x.size < y.size;
                break;
            case SortField::Modified:
                if ((!x.modified && !y.modified) || (x.modified && y.modified && *x.modified == *y.modified))
                    return nameOrder(a, b) < 0;
                if (!x.modified)
                    return false;
                if (!y.modified)
                    return true;
                k = *x.modified < *y.modified;
                break;
            case SortField::Kind: {
                const int ra = m_extensionRanks[size_t(a)];
                const int rb = m_extensionRanks[size_t(b)];
                if (ra == rb)
                    return nameOrder(a, b) < 0;
                k = ra < rb;
                break;
            }
            }
            return options.ascending ? k : !k;
        };
        std::stable_sort(picked.begin(), picked.end(), before);
    }
    QList<RemoteFile> result;
    result.reserve(qsizetype(picked.size()));
    for (int index : picked)
        result.append(m_entries.at(index));
    return result;
}
