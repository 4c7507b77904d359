#pragma once

#include "Ferrolink/SiteWindow/TransfersPresentation.h"

#include <QAbstractItemModel>
#include <QHash>
#include <QPointer>
#include <QTimer>
#include <QUuid>

#include <memory>

class TransferQueue;

// The queue's items as a two-level list: sections (downloads, uploads) holding their items,
// newest first. Follows the queue's itemsChanged by comparing with what it showed last, once per
// pass of the event loop however many changes came in it (a drop of a thousand files is one
// comparison, not a thousand): changed items give dataChanged for their row (and the section
// header when its count changes), new items are inserted at the top of their section, and only
// other reshapes (items removed) reset it. Between the change and that pass it keeps showing its
// own consistent copy.
class TransfersListModel : public QAbstractItemModel {
    Q_OBJECT
public:
    using Item = TransferQueue::Item;

    enum Role {
        IsSectionRole = Qt::UserRole + 1, // bool
        CountTextRole,                    // section rows: "3" or "2 active"
    };

    explicit TransfersListModel(std::shared_ptr<TransferQueue> queue, QObject *parent = nullptr);

    // The item of an item row; null for a section row or an invalid index.
    const Item *itemAt(const QModelIndex &index) const;
    // The direction of a section row, or of the section an item row is in.
    std::optional<TransfersPresentation::Direction> directionAt(const QModelIndex &index) const;
    QModelIndex indexOf(const QUuid &id) const;
    TransfersPresentation::Row rowAt(const QModelIndex &index) const;

    void setFileExists(TransfersPresentation::FileExists fileExists) { m_fileExists = std::move(fileExists); }

    // How often the whole list was reset (only when items went away).
    quint64 resetCount() const { return m_resets; }

    // Takes the queue's pending changes now rather than in the next pass of the event loop.
    void sync();

    QModelIndex index(int row, int column, const QModelIndex &parent = {}) const override;
    QModelIndex parent(const QModelIndex &child) const override;
    int rowCount(const QModelIndex &parent = {}) const override;
    int columnCount(const QModelIndex &parent = {}) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;
    QVariant headerData(int section, Qt::Orientation orientation, int role = Qt::DisplayRole) const override;
    Qt::ItemFlags flags(const QModelIndex &index) const override;

signals:
    // The model caught up with the queue.
    void synced();

private:
    struct ShownSection {
        TransfersPresentation::Direction direction;
        QList<QUuid> ids; // newest first
        QString countText;
    };

    QList<ShownSection> layoutOf(const QList<Item> &items) const;

    std::shared_ptr<TransferQueue> m_queue;
    QList<ShownSection> m_sections;
    QHash<QUuid, Item> m_items; // as last shown
    TransfersPresentation::FileExists m_fileExists = &TransfersPresentation::defaultFileExists;
    quint64 m_resets = 0;
    QTimer *m_pending = nullptr;
};
