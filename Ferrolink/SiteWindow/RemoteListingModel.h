#pragma once

#include "FerrolinkKit/RemoteFile.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QList>
#include <QPointer>

#include <memory>
#include <optional>

class RemoteBrowser;
class SiteDetailState;

// The rows of the remote listing: one per visible entry of the browser, in its order, one
// column. Follows the browser by edits rather than resets: changed entries give dataChanged, a
// new order a layout change, added and removed entries row insertions and removals; the
// flashing row gives dataChanged for that row alone.
class RemoteListingModel : public QAbstractItemModel {
    Q_OBJECT
public:
    enum Role {
        EntryRole = Qt::UserRole + 1, // RemoteFile
        PathRole,                     // QString, the entry's identity
        KindRole,                     // int, RemoteFile::Kind
        SizeTextRole,
        ModifiedTextRole,
        PermissionsTextRole,          // QString, empty without permissions
        SymbolRole,                   // symbol name of the icon
        FlashingRole,                 // bool
    };

    explicit RemoteListingModel(SiteDetailState &state, QObject *parent = nullptr);
    ~RemoteListingModel() override;

    // Follows this browser from now on; none empties the listing.
    void setBrowser(std::shared_ptr<RemoteBrowser> browser);

    const QList<RemoteFile> &entries() const { return m_rows; }
    std::optional<RemoteFile> entryAt(int row) const;
    // Row of the entry with that path, or -1.
    int rowOf(const QString &path) const;

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;
    QHash<int, QByteArray> roleNames() const override;

    // Brings the rows to this list with the fewest signals it can; public for tests and
    // benchmarks that feed rows without a browser.
    void apply(const QList<RemoteFile> &entries);

private:
    void follow();
    void flashChanged();
    void rebuildIndex();
    void emitChanged(int row);

    SiteDetailState &m_state;
    std::shared_ptr<RemoteBrowser> m_browser;
    QList<QMetaObject::Connection> m_connections;
    QList<RemoteFile> m_rows;
    QHash<QString, int> m_rowByPath;
    std::optional<QString> m_flashing;
};
