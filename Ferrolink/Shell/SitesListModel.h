#pragma once

#include "FerrolinkKit/TransferSite.h"

#include <QAbstractListModel>
#include <QList>
#include <QPointer>
#include <QUuid>

#include <optional>

class SiteStore;

// The store's sites as a list, one row per site in the store's order: the display name, the
// one-line summary and the protocol's icon. Follows every change of the store with the fewest
// row changes it can (removals, insertions, changed rows), so that a selection survives them.
class SitesListModel : public QAbstractListModel {
    Q_OBJECT
public:
    enum Role {
        SiteIDRole = Qt::UserRole + 1,
        SummaryRole,
        IsSecureRole, // SFTP: the lock in the accent colour; otherwise the network in grey
    };

    explicit SitesListModel(SiteStore &store, QObject *parent = nullptr);

    int rowCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QHash<int, QByteArray> roleNames() const override;

    std::optional<TransferSite> site(int row) const;
    // -1 when the list does not hold it.
    int row(const QUuid &id) const;
    QModelIndex indexOf(const QUuid &id) const;

private:
    void follow();

    QPointer<SiteStore> m_store;
    QList<TransferSite> m_sites;
};
