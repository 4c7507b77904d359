/*
 * Serves views from its own copy of the store's sites, taken at construction and brought up to
 * date by follow on each sitesChanged. Having the old list beside the new one is what lets follow
 * work out row changes. It removes, checks the order, inserts and then updates, and each step
 * relies on the one before. Where rows cannot be matched by identifier and order, it resets the
 * model instead.
 */
#include "Ferrolink/Shell/SitesListModel.h"

#include "FerrolinkKit/SiteStore.h"

#include "OrvoUIKit/KitText.h"

#include <QSet>

#include <algorithm>

SitesListModel::SitesListModel(SiteStore &store, QObject *parent)
    : QAbstractListModel(parent), m_store(&store), m_sites(store.sites())
{
    connect(&store, &SiteStore::sitesChanged, this, &SitesListModel::follow);
}

int SitesListModel::rowCount(const QModelIndex &parent) const
{
    return parent.isValid() ? 0 : int(m_sites.size());
}

QVariant SitesListModel::data(const QModelIndex &index, int role) const
{
    // Refuses an index of another model or with a row past the end, so at() below stays in range.
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const TransferSite &site = m_sites.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::AccessibleTextRole:
        return site.displayName();
    case Qt::ToolTipRole:
        return KitText::toolTip(site.summary());
    case SummaryRole:
    case Qt::AccessibleDescriptionRole:
        return site.summary();
    case SiteIDRole:
        return site.id;
    case IsSecureRole:
        return site.transferProtocol == TransferProtocolKind::Sftp;
    default:
        return {};
    }
}

QHash<int, QByteArray> SitesListModel::roleNames() const
{
    QHash<int, QByteArray> names = QAbstractListModel::roleNames();
    names.insert(SiteIDRole, "siteID");
    names.insert(SummaryRole, "summary");
    names.insert(IsSecureRole, "isSecure");
    return names;
}

std::optional<TransferSite> SitesListModel::site(int row) const
{
    if (row < 0 || row >= m_sites.size())
        return std::nullopt;
    return m_sites.at(row);
}

int SitesListModel::row(const QUuid &id) const
{
    // A linear search; should an identifier repeat, the first row wins.
    for (int i = 0; i < m_sites.size(); ++i) {
        if (m_sites.at(i).id == id)
            return i;
    }
    return -1;
}

QModelIndex SitesListModel::indexOf(const QUuid &id) const
{
    const int r = row(id);
    return r < 0 ? QModelIndex() : index(r);
}

void SitesListModel::follow()
{
    // The QPointer is null once the store is destroyed; the rows then stay as they were.
    if (!m_store)
        return;
    const QList<TransferSite> &next = m_store->sites();

    QSet<QUuid> nextIds;
    for (const TransferSite &site : next)
        nextIds.insert(site.id);
    QSet<QUuid> currentIds;
    for (const TransferSite &site : std::as_const(m_sites))
        currentIds.insert(site.id);
    // Identifiers that repeat cannot be followed row by row.
    if (nextIds.size() != next.size() || currentIds.size() != m_sites.size()) {
        beginResetModel();
        m_sites = next;
        endResetModel();
        return;
    }

    // Rows that left, from the end, a run at a time.
    for (int i = int(m_sites.size()) - 1; i >= 0;) {
        if (nextIds.contains(m_sites.at(i).id)) {
            --i;
            continue;
        }
        int first = i;
        while (first > 0 && !nextIds.contains(m_sites.at(first - 1).id))
            --first;
        // With A, B, C, D here and A, D in the store, the walk stops at C, reaches back to B and
        // removes rows 1 to 2 in one notice. Going from the end keeps the numbers of the rows
        // still to be checked valid.
        beginRemoveRows({}, first, i);
        m_sites.remove(first, i - first + 1);
        endRemoveRows();
        i = first - 1;
    }

    // What stayed must keep its order; a reordering is shown as a new list.
    QList<QUuid> stayed;
    for (const TransferSite &site : next) {
        if (currentIds.contains(site.id))
            stayed << site.id;
    }
    // Identifiers are unique by now and the departed rows are gone, so stayed has one entry for
    // each row and at(i) is in range.
    for (int i = 0; i < m_sites.size(); ++i) {
        if (m_sites.at(i).id != stayed.at(i)) {
            beginResetModel();
            m_sites = next;
            endResetModel();
            return;
        }
    }

    // Rows that arrived, a run at a time.
    for (int i = 0; i < next.size();) {
        if (i < m_sites.size() && m_sites.at(i).id == next.at(i).id) {
            ++i;
            continue;
        }
        // The order was checked above, so a mismatch here means that next.at(i) is new. The run
        // ends before the next site that was already listed.
        int last = i;
        while (last + 1 < next.size() && !currentIds.contains(next.at(last + 1).id))
            ++last;
        beginInsertRows({}, i, last);
        // Blank sites make room for the whole run in one move, and the copy fills them before
        // endInsertRows lets views read the rows.
        m_sites.insert(i, last - i + 1, TransferSite());
        std::copy(next.begin() + i, next.begin() + last + 1, m_sites.begin() + i);
        endInsertRows();
        i = last + 1;
    }

    // Rows whose record changed, told a run at a time: an import that replaces thousands of
    // sites is a handful of notices, not thousands.
    for (int i = 0; i < m_sites.size();) {
        // Both lists now hold the same identifiers in the same order, so rows compare one to one;
        // those just inserted are equal already.
        if (m_sites.at(i) == next.at(i)) {
            ++i;
            continue;
        }
        int last = i;
        while (last + 1 < m_sites.size() && m_sites.at(last + 1) != next.at(last + 1))
            ++last;
        for (int j = i; j <= last; ++j)
            m_sites[j] = next.at(j);
        // If rows 2, 3 and 4 differ, this is one notice from 2 to 4, sent after all three are
        // replaced.
        emit dataChanged(index(i), index(last));
        i = last + 1;
    }
}
