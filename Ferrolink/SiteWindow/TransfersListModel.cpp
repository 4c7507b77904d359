/*
 * Presents the transfer queue to Qt views as a tree of section rows with item rows under them.
 * Views are served from the model's own copy, m_sections for the order and m_items for the values,
 * so they don't see the queue change under them. The queue's change signal starts a timer whose
 * timeout runs sync, which compares the queue with the copy and announces the differences. An
 * index carries its level in internalId, and index, parent, itemAt and directionAt all depend on
 * that one encoding.
 */
#include "Ferrolink/SiteWindow/TransfersListModel.h"

#include "OrvoUIKit/KitText.h"

#include "FerrolinkKit/TransferQueue.h"

namespace TP = TransfersPresentation;

namespace {
// internalId of a section row; an item row's is its section's position + 1.
constexpr quintptr kSectionId = 0;
} // namespace

TransfersListModel::TransfersListModel(std::shared_ptr<TransferQueue> queue, QObject *parent)
    : QAbstractItemModel(parent)
    , m_queue(std::move(queue))
{
    // The copy is filled here, before a view can attach, so the first rows need no insert signal.
    for (const Item &item : m_queue->items())
        m_items.insert(item.id, item);
    m_sections = layoutOf(m_queue->items());
    m_pending = new QTimer(this);
    m_pending->setSingleShot(true);
    m_pending->setInterval(0);
    connect(m_pending, &QTimer::timeout, this, &TransfersListModel::sync);
    // Starting a single-shot timer that is already pending restarts it, so a burst of signals ends
    // in one timeout. qOverload<> picks the start() that takes no interval.
    connect(m_queue.get(), &TransferQueue::itemsChanged, m_pending, qOverload<>(&QTimer::start));
}

// The positions that TP::sections returns index into this same list, so both must come from one
// state of the queue.
QList<TransfersListModel::ShownSection> TransfersListModel::layoutOf(const QList<Item> &items) const
{
    QList<ShownSection> out;
    for (const TP::Section &section : TP::sections(items)) {
        ShownSection shown{section.direction, {}, {}};
        QList<Item> members;
        for (const qsizetype i : section.items) {
            shown.ids.append(items.at(i).id);
            members.append(items.at(i));
        }
        shown.countText = TP::countText(members);
        out.append(shown);
    }
    return out;
}

// Either inserts rows and then announces changed values, or resets the whole list. Both ways emit
// synced last, when the copy is complete, so a listener may read the model from there.
void TransfersListModel::sync()
{
    // A direct call does the work of the pending pass, so the timer is stopped to avoid a second
    // comparison.
    m_pending->stop();
    const QList<Item> &items = m_queue->items();
    const QList<ShownSection> next = layoutOf(items);

    // New items only, each at the top of its section: insert them; anything else resets.
    bool onlyAdded = next.size() >= m_sections.size();
    // The old ids must be the tail of the new ones. With B, A shown, a new D, C, B, A passes,
    // since its last two match; a lone B is too short, and A, B is in another order, so both lead
    // to a reset.
    for (const ShownSection &old : std::as_const(m_sections)) {
        const auto found = std::find_if(next.begin(), next.end(),
                                        [&](const ShownSection &s) { return s.direction == old.direction; });
        onlyAdded = onlyAdded && found != next.end() && found->ids.size() >= old.ids.size()
            && std::equal(old.ids.begin(), old.ids.end(), found->ids.end() - old.ids.size());
    }
    if (!onlyAdded) {
        // Views drop their indexes and expansion on a reset. The hash is emptied as well, so
        // values of removed items don't stay behind.
        beginResetModel();
        m_items.clear();
        for (const Item &item : items)
            m_items.insert(item.id, item);
        m_sections = next;
        endResetModel();
        ++m_resets;
        emit synced();
        return;
    }

    for (int s = 0; s < next.size(); ++s) {
        const ShownSection &wanted = next.at(s);
        const bool present = s < m_sections.size() && m_sections.at(s).direction == wanted.direction;
        if (!present) {
            beginInsertRows({}, s, s);
            // The section starts without ids, and its rows are announced by the insertion below.
            // It takes its count text now, so the last loop finds no difference for it.
            m_sections.insert(s, ShownSection{wanted.direction, {}, wanted.countText});
            endInsertRows();
        }
        ShownSection &shown = m_sections[s];
        const qsizetype added = wanted.ids.size() - shown.ids.size();
        if (added > 0) {
            const QModelIndex parentIndex = index(s, 0);
            beginInsertRows(parentIndex, 0, int(added - 1));
            // Going from the last new id to the first keeps their order: for D, C above B, C is
            // prepended first and then D.
            for (qsizetype i = added - 1; i >= 0; --i) {
                const QUuid &id = wanted.ids.at(i);
                shown.ids.prepend(id);
            }
            // The values must be stored before endInsertRows, because a view may ask for the new
            // rows as soon as it is told of them, and itemAt gives null for an id without a value.
            for (qsizetype i = 0; i < added; ++i) {
                const QUuid &id = shown.ids.at(i);
                const auto found = std::find_if(items.begin(), items.end(), [&](const Item &it) { return it.id == id; });
                m_items.insert(id, *found);
            }
            endInsertRows();
        }
    }

    // Changed values: the item's row, and its section's header when the count text changes.
    for (const Item &item : items) {
        // Items inserted above already equal their stored value, so they are skipped and only
        // older rows are announced.
        auto shown = m_items.find(item.id);
        if (shown == m_items.end() || *shown == item)
            continue;
        *shown = item;
        const QModelIndex row = indexOf(item.id);
        emit dataChanged(row, row);
    }
    // By now m_sections has the same sections in the same order as next, so one position serves
    // both.
    for (int s = 0; s < m_sections.size(); ++s) {
        const QString count = next.at(s).countText;
        if (count != m_sections.at(s).countText) {
            m_sections[s].countText = count;
            const QModelIndex header = index(s, 0);
            emit dataChanged(header, header);
        }
    }
    emit synced();
}

// The pointer leads into m_items and holds only until the next sync, so it should not be kept. Row
// and section are checked against the current sizes, and an index beyond them gives null.
const TransfersListModel::Item *TransfersListModel::itemAt(const QModelIndex &index) const
{
    if (!index.isValid() || index.internalId() == kSectionId)
        return nullptr;
    const int section = int(index.internalId() - 1);
    if (section >= m_sections.size() || index.row() >= m_sections.at(section).ids.size())
        return nullptr;
    const auto found = m_items.constFind(m_sections.at(section).ids.at(index.row()));
    return found == m_items.constEnd() ? nullptr : &*found;
}

std::optional<TP::Direction> TransfersListModel::directionAt(const QModelIndex &index) const
{
    if (!index.isValid())
        return std::nullopt;
    const int section = index.internalId() == kSectionId ? index.row() : int(index.internalId() - 1);
    if (section < 0 || section >= m_sections.size())
        return std::nullopt;
    return m_sections.at(section).direction;
}

// Searches the ids as shown, so an item the queue has but sync has not taken in yet gives an
// invalid index.
QModelIndex TransfersListModel::indexOf(const QUuid &id) const
{
    for (int s = 0; s < m_sections.size(); ++s) {
        const qsizetype row = m_sections.at(s).ids.indexOf(id);
        if (row >= 0)
            return createIndex(int(row), 0, quintptr(s + 1));
    }
    return {};
}

// Builds the row anew on each call, which for a finished download includes asking m_fileExists. A
// section row or an invalid index gives a default Row, whose trailing control is None, so callers
// can test that without checking the index first.
TP::Row TransfersListModel::rowAt(const QModelIndex &index) const
{
    if (const Item *item = itemAt(index))
        return TP::row(*item, m_fileExists);
    return {};
}

QModelIndex TransfersListModel::index(int row, int column, const QModelIndex &parent) const
{
    if (column != 0 || row < 0)
        return {};
    if (!parent.isValid())
        return row < m_sections.size() ? createIndex(row, 0, kSectionId) : QModelIndex();
    // Only section rows have children; an item row as parent gives no index here and no rows in
    // rowCount.
    if (parent.internalId() != kSectionId || parent.row() >= m_sections.size())
        return {};
    if (row >= m_sections.at(parent.row()).ids.size())
        return {};
    return createIndex(row, 0, quintptr(parent.row() + 1));
}

QModelIndex TransfersListModel::parent(const QModelIndex &child) const
{
    if (!child.isValid() || child.internalId() == kSectionId)
        return {};
    // An item with internalId 2 belongs to the section in row 1.
    return createIndex(int(child.internalId() - 1), 0, kSectionId);
}

int TransfersListModel::rowCount(const QModelIndex &parent) const
{
    if (!parent.isValid())
        return int(m_sections.size());
    if (parent.internalId() != kSectionId || parent.row() >= m_sections.size())
        return 0;
    return int(m_sections.at(parent.row()).ids.size());
}

int TransfersListModel::columnCount(const QModelIndex &) const
{
    return 1;
}

// IsSectionRole is answered on both levels, so a delegate can tell the rows apart without decoding
// the index.
QVariant TransfersListModel::data(const QModelIndex &index, int role) const
{
    if (!index.isValid())
        return {};
    if (index.internalId() == kSectionId) {
        if (index.row() >= m_sections.size())
            return {};
        const ShownSection &section = m_sections.at(index.row());
        switch (role) {
        case Qt::DisplayRole:
            return TP::sectionTitle(section.direction);
        case Qt::AccessibleTextRole:
            // Reads as "Downloads, 2 active", since the count is drawn apart from the title and
            // would otherwise go unspoken.
            return TP::sectionTitle(section.direction) + QStringLiteral(", ") + section.countText;
        case IsSectionRole:
            return true;
        case CountTextRole:
            return section.countText;
        default:
            return {};
        }
    }
    const Item *item = itemAt(index);
    if (!item)
        return {};
    switch (role) {
    case Qt::DisplayRole:
        return item->name;
    case Qt::AccessibleTextRole:
        return item->name + QStringLiteral(", ") + rowAt(index).status;
    case Qt::AccessibleDescriptionRole:
        return rowAt(index).description;
    case Qt::ToolTipRole:
        return KitText::toolTip(rowAt(index).toolTip);
    case IsSectionRole:
        return false;
    default:
        return {};
    }
}

QVariant TransfersListModel::headerData(int section, Qt::Orientation orientation, int role) const
{
    // The list's one column; a hidden header still names it to assistive technology.
    if (section == 0 && orientation == Qt::Horizontal && (role == Qt::DisplayRole || role == Qt::AccessibleTextRole))
        return QStringLiteral("Transfers");
    return {};
}

// Section rows are enabled but can't be selected, so a selection holds items only.
Qt::ItemFlags TransfersListModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    if (index.internalId() == kSectionId)
        return Qt::ItemIsEnabled;
    return Qt::ItemIsEnabled | Qt::ItemIsSelectable | Qt::ItemNeverHasChildren;
}
