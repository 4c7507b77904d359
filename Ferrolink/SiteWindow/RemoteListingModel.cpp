/*
 * Presents a browser's visible entries as a flat, one-column Qt model and turns each new list into
 * model edits. A browser signal reaches follow, which hands the full list to apply; that picks the
 * smallest fitting change by comparing paths, and updateDetails then reports rows whose contents
 * differ. m_rows holds what the views see, and m_rowByPath is a lookup derived from it that counts
 * only while m_indexValid is set. The flashing path is kept apart from the rows and touches them
 * only through dataChanged.
 */
#include "Ferrolink/SiteWindow/RemoteListingModel.h"
#include "Ferrolink/SiteWindow/RemoteListingPresentation.h"

#include "Ferrolink/SiteWindow/SiteDetailState.h"
#include "FerrolinkKit/RemoteBrowser.h"
#include "FerrolinkKit/RemoteName.h"

#include "OrvoUIKit/KitText.h"

#include <algorithm>
#include <numeric>

RemoteListingModel::RemoteListingModel(SiteDetailState &state, QObject *parent)
    : QAbstractItemModel(parent), m_state(state), m_flashing(state.flashingID())
{
    connect(&m_state, &SiteDetailState::flashingIDChanged, this, &RemoteListingModel::flashChanged);
}

RemoteListingModel::~RemoteListingModel() = default;

// The old browser's connections go first, so it can no longer drive this model. The closing
// follow() compares the new browser's entries with the rows already shown, so paths common to both
// keep their rows and persistent indexes.
void RemoteListingModel::setBrowser(std::shared_ptr<RemoteBrowser> browser)
{
    for (const auto &connection : std::as_const(m_connections))
        disconnect(connection);
    m_connections.clear();
    m_browser = std::move(browser);
    if (m_browser) {
        m_connections << connect(m_browser.get(), &RemoteBrowser::visibleEntriesChanged, this,
                                 &RemoteListingModel::follow);
    }
    follow();
}

void RemoteListingModel::follow()
{
    apply(m_browser ? m_browser->visibleEntries() : QList<RemoteFile>{});
}

std::optional<RemoteFile> RemoteListingModel::entryAt(int row) const
{
    if (row < 0 || row >= m_rows.size())
        return std::nullopt;
    return m_rows.at(row);
}

int RemoteListingModel::rowOf(const QString &path) const
{
    ensureIndex();
    return m_rowByPath.value(path, -1);
}

// Rebuilds the path lookup on demand, costing one pass over the rows after a change that left it
// invalid. If two rows share a path, the later one wins.
void RemoteListingModel::ensureIndex() const
{
    if (m_indexValid)
        return;
    m_rowByPath.clear();
    m_rowByPath.reserve(m_rows.size());
    for (int i = 0; i < m_rows.size(); ++i)
        m_rowByPath.insert(m_rows.at(i).path, i);
    m_indexValid = true;
}

QModelIndex RemoteListingModel::index(int row, int column, const QModelIndex &parent) const
{
    // Only top-level cells in column 0 exist; anything else gets an invalid index, which callers
    // such as focusedRow-style lookups of row 0 in an empty listing rely on.
    if (parent.isValid() || column != 0 || row < 0 || row >= m_rows.size())
        return {};
    return createIndex(row, column);
}

QModelIndex RemoteListingModel::parent(const QModelIndex &) const
{
    return {};
}

int RemoteListingModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_rows.size());
}

int RemoteListingModel::columnCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : 1;
}

QVariant RemoteListingModel::data(const QModelIndex &index, int role) const
{
    // Rejects invalid indexes, those of another model and rows out of range, so the lookup below
    // stays within m_rows.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const RemoteFile &file = m_rows.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
        return RemoteName::readable(file.name);
    case Qt::ToolTipRole:
        return KitText::toolTip(RemoteName::readable(file.name));
    case Qt::AccessibleTextRole:
        // The three-argument arg() substitutes in one pass, so a file name containing "%2" is not
        // taken for a placeholder.
        return QStringLiteral("%1, %2, %3").arg(RemoteName::readable(file.name), file.displaySize(), file.displayModified());
    case Qt::AccessibleDescriptionRole:
        return RemoteListingPresentation::kindDescription(file.kind);
    case EntryRole:
        return QVariant::fromValue(file);
    case PathRole:
        return file.path;
    case KindRole:
        return int(file.kind);
    case SizeTextRole:
        return file.displaySize();
    case ModifiedTextRole:
        return file.displayModified();
    case PermissionsTextRole:
        return file.permissionString().value_or(QString());
    case SymbolRole:
        return file.systemImage();
    case FlashingRole:
        // With nothing flashing the optional is empty and equals no path, so every row answers
        // false.
        return m_flashing == file.path;
    default:
        return {};
    }
}

Qt::ItemFlags RemoteListingModel::flags(const QModelIndex &index) const
{
    if (!index.isValid())
        return Qt::NoItemFlags;
    // Rows are never selected: a click acts at once.
    return Qt::ItemIsEnabled | Qt::ItemNeverHasChildren;
}

QHash<int, QByteArray> RemoteListingModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractItemModel::roleNames();
    names.insert(EntryRole, "entry");
    names.insert(PathRole, "path");
    names.insert(KindRole, "kind");
    names.insert(SizeTextRole, "sizeText");
    names.insert(ModifiedTextRole, "modifiedText");
    names.insert(PermissionsTextRole, "permissionsText");
    names.insert(SymbolRole, "symbol");
    names.insert(FlashingRole, "flashing");
    return names;
}

// Works by path, in this order: empty lists, unchanged order, duplicates, pure reorder, and last
// the general case of removing, reordering and inserting. For example, A B C D becoming D A E C
// gives keys 1, -1, 3, 0. B is removed, the rest is sorted to D A C, and E is inserted at row 2.
void RemoteListingModel::apply(const QList<RemoteFile> &next)
{
    if (m_rows.isEmpty() || next.isEmpty()) {
        // A first listing or an emptied one: one insertion or removal, the index made on demand.
        if (m_rows.isEmpty() && !next.isEmpty()) {
            // Qt's row ranges include the last row, so three entries are announced as 0 to 2.
            beginInsertRows({}, 0, int(next.size()) - 1);
            m_rows = next;
            m_indexValid = false;
            endInsertRows();
        } else if (!m_rows.isEmpty()) {
            beginRemoveRows({}, 0, int(m_rows.size()) - 1);
            m_rows.clear();
            m_rowByPath.clear();
            m_indexValid = true;
            endRemoveRows();
        }
        return;
    }
    // The same rows in the same order: at most some details changed.
    const bool samePaths = next.size() == m_rows.size()
        && std::equal(next.cbegin(), next.cend(), m_rows.cbegin(),
                      [](const RemoteFile &a, const RemoteFile &b) { return a.path == b.path; });
    if (samePaths) {
        updateDetails(next);
        return;
    }

    QHash<QString, int> nextIndex;
    nextIndex.reserve(next.size());
    for (int i = 0; i < next.size(); ++i)
        nextIndex.insert(next.at(i).path, i);
    // Where each row now lives in next; -1 for rows that went away.
    QList<int> keys(m_rows.size());
    QList<bool> taken(next.size(), false);
    // A repeated path in next overwrites its hash entry, leaving the hash smaller than the list.
    // Repeats among the old rows show up in the loop below, when two rows claim the same key.
    bool duplicates = nextIndex.size() != next.size();
    bool removals = false;
    for (int i = 0; i < m_rows.size() && !duplicates; ++i) {
        const int key = nextIndex.value(m_rows.at(i).path, -1);
        keys[i] = key;
        if (key < 0) {
            removals = true;
        } else {
            duplicates = taken.at(key);
            taken[key] = true;
        }
    }
    // Two entries under one path cannot be told apart by edits.
    if (duplicates) {
        beginResetModel();
        m_rows = next;
        m_rowByPath = std::move(nextIndex);
        // If next itself holds repeated paths the sizes differ, and the lookup is rebuilt when
        // rowOf next needs it.
        m_indexValid = m_rowByPath.size() == m_rows.size();
        endResetModel();
        return;
    }

    // The same entries in a new order (a sort): one layout change. The views fetch every
    // row again afterwards, so changed details need no signal of their own.
    if (!removals && m_rows.size() == next.size()) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        // Read after the signal above, since views may create persistent indexes in answer to it.
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        // Here keys gives the new row directly: nothing was removed or added, so each old row has
        // a place in next.
        for (const QModelIndex &index : from)
            to.append(createIndex(keys.at(index.row()), index.column()));
        m_rows = next;
        m_rowByPath = std::move(nextIndex);
        m_indexValid = true;
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
        return;
    }

    // Entries that went away, in runs from the end so the earlier rows keep their numbers.
    for (int i = int(m_rows.size()) - 1; i >= 0;) {
        if (keys.at(i) >= 0) {
            --i;
            continue;
        }
        const int last = i;
        // Walks back to the start of the run. With keys 0, -1, -1, 1 it stops at row 0, so rows 1
        // to 2 go in one removal.
        while (i >= 0 && keys.at(i) < 0)
            --i;
        const int first = i + 1;
        beginRemoveRows({}, first, last);
        m_rows.remove(first, last - first + 1);
        // Cut in step with m_rows, so keys.at(row) still belongs to that row in the steps that
        // follow.
        keys.remove(first, last - first + 1);
        endRemoveRows();
    }

    // The entries that stay, put into their new order.
    if (!std::is_sorted(keys.cbegin(), keys.cend())) {
        emit layoutAboutToBeChanged({}, QAbstractItemModel::VerticalSortHint);
        QList<int> order(m_rows.size());
        std::iota(order.begin(), order.end(), 0);
        std::sort(order.begin(), order.end(), [&](int a, int b) { return keys.at(a) < keys.at(b); });
        // The inverse of order. Keys 1, 3, 0 give order 2, 0, 1 and newRowOf 1, 2, 0: the row that
        // was third is now first.
        QList<int> newRowOf(m_rows.size());
        QList<RemoteFile> sorted;
        sorted.reserve(m_rows.size());
        for (int newRow = 0; newRow < order.size(); ++newRow) {
            newRowOf[order.at(newRow)] = newRow;
            sorted.append(m_rows.at(order.at(newRow)));
        }
        const QModelIndexList from = persistentIndexList();
        QModelIndexList to;
        to.reserve(from.size());
        for (const QModelIndex &index : from)
            to.append(createIndex(newRowOf.at(index.row()), index.column()));
        m_rows = std::move(sorted);
        changePersistentIndexList(from, to);
        emit layoutChanged({}, QAbstractItemModel::VerticalSortHint);
    }

    // New entries, in runs; the rows kept are now a subsequence of next in its order.
    for (int i = 0; i < next.size();) {
        if (i < m_rows.size() && m_rows.at(i).path == next.at(i).path) {
            ++i;
            continue;
        }
        const int first = i;
        // The path of the next kept row ends the run of new entries; once no kept rows are left,
        // the run goes to the end of next.
        const QString stop = first < m_rows.size() ? m_rows.at(first).path : QString();
        int end = first;
        while (end < next.size() && (stop.isNull() || next.at(end).path != stop))
            ++end;
        beginInsertRows({}, first, end - 1);
        // Blank entries make the room in one move, then the real ones are copied over them before
        // the views are told.
        m_rows.insert(first, end - first, RemoteFile());
        std::copy(next.cbegin() + first, next.cbegin() + end, m_rows.begin() + first);
        // Only the rows up to here are in place: the index is made whole below.
        endInsertRows();
        i = end;
    }
    m_rowByPath = std::move(nextIndex);
    m_indexValid = true;
    // The steps above matched by path only, so kept rows may still hold old details.
    updateDetails(next);
}

// Needs both lists to have the same length and the same paths in the same places. Each run is
// written before its signal, so a view reading back gets the new values. If rows 2, 3 and 5
// differ, the signals cover 2 to 3 and then 5.
void RemoteListingModel::updateDetails(const QList<RemoteFile> &next)
{
    // Entries whose details changed, in runs of neighbouring rows.
    for (int i = 0; i < next.size();) {
        if (m_rows.at(i) == next.at(i)) {
            ++i;
            continue;
        }
        const int first = i;
        while (i < next.size() && m_rows.at(i) != next.at(i)) {
            m_rows[i] = next.at(i);
            ++i;
        }
        emit dataChanged(index(first, 0), index(i - 1, 0));
    }
    // Shares next's storage from now on, so the next comparison is cheap.
    m_rows = next;
}

void RemoteListingModel::flashChanged()
{
    const std::optional<QString> previous = m_flashing;
    // Updated before the signals, so that data() already answers for the new state when the views
    // ask again. Both the row that stopped flashing and the one that started are reported.
    m_flashing = m_state.flashingID();
    if (previous)
        emitChanged(rowOf(*previous));
    if (m_flashing)
        emitChanged(rowOf(*m_flashing));
}

void RemoteListingModel::emitChanged(int row)
{
    // The flashing path may not be among the visible rows; rowOf then gives -1 and there is
    // nothing to repaint.
    if (row < 0)
        return;
    const QModelIndex changed = index(row, 0);
    emit dataChanged(changed, changed, {FlashingRole});
}
