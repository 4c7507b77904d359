#pragma once

#include "OrvoLog/LogEntry.h"

#include <QAbstractListModel>
#include <QFont>
#include <QList>

// The rows of the log console: one entry per row, shown as its formatted line in a small
// monospaced font, red for errors and in the secondary colour for debug lines.
class LogConsoleModel : public QAbstractListModel {
    Q_OBJECT

public:
    explicit LogConsoleModel(QObject *parent = nullptr);

    void setEntries(QList<LogEntry> entries);
    const QList<LogEntry> &entries() const { return m_entries; }

    int rowCount(const QModelIndex &parent = QModelIndex()) const override;
    QVariant data(const QModelIndex &index, int role = Qt::DisplayRole) const override;

    // The level of the row's entry, as its raw value.
    static constexpr int LevelRole = Qt::UserRole + 1;

private:
    QList<LogEntry> m_entries;
    QFont m_font;
};
