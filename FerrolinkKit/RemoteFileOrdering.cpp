/*
 * Filters and sorts one listing, doing the costly text work once for any number of option changes.
 * ordered() gathers facts on the entries, collation keys for their names and, for a sort by kind,
 * ranks of their extensions, and keeps them for later calls. These tables run parallel to the
 * entries: position i in each describes entry i. Sorting moves int positions, and the entries are
 * copied out at the end. The tables are filled without a lock, so calls to ordered() on one object
 * must not overlap.
 */
#include "FerrolinkKit/RemoteFileOrdering.h"

#include <QHash>
#include <QLocale>

#include <algorithm>
#include <numeric>
#include <thread>

namespace {

// Below this many names one thread makes the keys faster than starting others.
constexpr qsizetype parallelKeysFrom = 8000;

// Returns a view into the name, so the name must outlive the result and stay unchanged.
QStringView extensionOf(const QString &name)
{
    const qsizetype dot = name.lastIndexOf(u'.');
    if (dot <= 0)
        return {};
    return QStringView(name).mid(dot + 1);
}

} // namespace

RemoteFileOrdering::RemoteFileOrdering(QList<RemoteFile> entries) : m_entries(std::move(entries)) {}

QCollator RemoteFileOrdering::fileNameCollator()
{
    QLocale locale;
    // The C locale has no language's collation rules, so US English stands in for it.
    if (locale.language() == QLocale::C)
        locale = QLocale(QLocale::English, QLocale::UnitedStates);
    QCollator collator(locale);
    // Numeric mode places "file2" before "file10". Ignoring case makes "A" and "a" tie.
    collator.setNumericMode(true);
    collator.setCaseSensitivity(Qt::CaseInsensitive);
    collator.setIgnorePunctuation(false);
    return collator;
}

QString RemoteFileOrdering::sortExtension(const QString &name)
{
    return extensionOf(name).toString().toLower();
}

void RemoteFileOrdering::ensureFacts()
{
    // A table as long as the listing counts as built; an empty listing returns here at once.
    if (m_facts.size() == size_t(m_entries.size()))
        return;
    m_facts.clear();
    m_facts.reserve(size_t(m_entries.size()));
    for (const RemoteFile &entry : m_entries) {
        Facts facts;
        facts.size = entry.size;
        facts.hasDate = entry.modified.has_value();
        if (facts.hasDate)
            facts.modified = entry.modified->toMSecsSinceEpoch();
        facts.isDirectory = entry.isDirectory();
        facts.isHidden = entry.isHidden();
        m_facts.push_back(facts);
    }
}

void RemoteFileOrdering::ensureNameKeys()
{
    if (m_nameKeys.size() == size_t(m_entries.size()))
        return;
    m_nameKeys.clear();
    const qsizetype count = m_entries.size();
    const auto keysOf = [this](qsizetype from, qsizetype to) {
        // One collator per thread: a collator must not be shared between threads.
        const QCollator collator = fileNameCollator();
        std::vector<QCollatorSortKey> keys;
        keys.reserve(size_t(to - from));
        for (qsizetype i = from; i < to; ++i)
            keys.push_back(collator.sortKey(m_entries.at(i).name));
        return keys;
    };
    // hardware_concurrency() may report 0 when it does not know; the clamp turns that into one
    // thread.
    const qsizetype threads =
        count < parallelKeysFrom ? 1 : std::clamp<qsizetype>(std::thread::hardware_concurrency(), 1, 8);
    if (threads == 1) {
        m_nameKeys = keysOf(0, count);
        return;
    }
    std::vector<std::vector<QCollatorSortKey>> parts(static_cast<size_t>(threads));
    std::vector<std::thread> workers;
    // Rounded up so the chunks cover every name: 8001 names on 8 threads give chunks of 1001, and
    // the last thread takes the remaining 994.
    const qsizetype chunk = (count + threads - 1) / threads;
    for (qsizetype t = 1; t < threads; ++t) {
        const qsizetype from = std::min(count, t * chunk);
        const qsizetype to = std::min(count, from + chunk);
        // Each worker writes its own element of parts, which has its full size already, so no lock
        // is needed.
        workers.emplace_back([&parts, &keysOf, t, from, to] { parts[size_t(t)] = keysOf(from, to); });
    }
    // The calling thread makes the first chunk itself. The joins must come before parts is read or
    // goes out of scope.
    parts[0] = keysOf(0, std::min(count, chunk));
    for (std::thread &worker : workers)
        worker.join();
    m_nameKeys.reserve(size_t(count));
    // Joining the parts in chunk order, not in order of completion, keeps key i with entry i.
    for (auto &part : parts)
        std::move(part.begin(), part.end(), std::back_inserter(m_nameKeys));
}

void RemoteFileOrdering::ensureExtensionRanks()
{
    if (m_extensionRanks.size() == size_t(m_entries.size()))
        return;
    // Few distinct extensions in a large listing: rank those instead of keying every entry.
    QHash<QStringView, int> slotOf;
    QStringList distinct;
    std::vector<int> slotOfEntry;
    slotOfEntry.reserve(size_t(m_entries.size()));
    for (const RemoteFile &entry : m_entries) {
        const QStringView extension = extensionOf(entry.name);
        auto it = slotOf.constFind(extension);
        if (it == slotOf.constEnd()) {
            // The map's keys are views into the entries' names and are case-sensitive, so "JPG"
            // and "jpg" take two slots; their lowered texts are made equal here and share a rank
            // below.
            it = slotOf.insert(extension, int(distinct.size()));
            distinct.append(extension.toString().toLower());
        }
        slotOfEntry.push_back(*it);
    }
    const QCollator collator = fileNameCollator();
    std::vector<int> order(size_t(distinct.size()));
    std::iota(order.begin(), order.end(), 0);
    std::sort(order.begin(), order.end(), [&](int a, int b) {
        return collator.compare(distinct.at(a), distinct.at(b)) < 0;
    });
    std::vector<int> rankOfSlot(order.size());
    int rank = 0;
    // The rank rises only where the text differs from its predecessor. For a.txt, b.JPG and c.jpg
    // the slots are 0, 1, 2; sorted, both jpg slots get rank 0 and txt gets 1.
    for (size_t i = 0; i < order.size(); ++i) {
        if (i > 0 && collator.compare(distinct.at(order[i - 1]), distinct.at(order[i])) != 0)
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
    ensureFacts();
    std::vector<int> picked;
    picked.reserve(m_facts.size());
    for (size_t i = 0; i < m_facts.size(); ++i) {
        if (options.showHidden || !m_facts[i].isHidden)
            picked.push_back(int(i));
    }
    if (picked.size() > 1) {
        // Keys are made for hidden entries too, so a later call that shows them can reuse the
        // table.
        ensureNameKeys();
        if (options.field == SortField::Kind)
            ensureExtensionRanks();
        const auto nameOrder = [this](int a, int b) {
            return m_nameKeys[size_t(a)].compare(m_nameKeys[size_t(b)]);
        };
        // Must be a strict weak order for the sort: two entries that tie may not each come before
        // the other. Ties are therefore settled before the direction is applied, since !k would be
        // true both ways.
        const auto before = [&](int a, int b) {
            const Facts &x = m_facts[size_t(a)];
            const Facts &y = m_facts[size_t(b)];
            // Decided ahead of the direction, so folders lead in a descending sort as well.
            if (options.foldersFirst && x.isDirectory != y.isDirectory)
                return x.isDirectory;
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
                // Equal sizes fall back to ascending names in both directions: b of 5, a of 5 and
                // c of 9 sorted descending give c, a, b.
                if (x.size == y.size)
                    return nameOrder(a, b) < 0;
                k = x.size < y.size;
                break;
            case SortField::Modified:
                if (x.hasDate != y.hasDate)
                    return x.hasDate; // undated entries last, in both directions
                if (!x.hasDate || x.modified == y.modified)
                    return nameOrder(a, b) < 0;
                k = x.modified < y.modified;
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
        // Stable, so names that collate as equal, such as "A" and "a", keep the listing's order.
        std::stable_sort(picked.begin(), picked.end(), before);
    }
    QList<RemoteFile> result;
    result.reserve(qsizetype(picked.size()));
    for (int index : picked)
        result.append(m_entries.at(index));
    return result;
}
