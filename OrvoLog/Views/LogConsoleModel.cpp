/*
 * Serves a list of log entries to a view as flat rows; setEntries() replaces the list as a whole,
 * and data() works out text and colour only when the view asks.
 */
#include "OrvoLog/Views/LogConsoleModel.h"

#include <QBrush>
#include <QColor>
#include <QFontDatabase>
#include <QGuiApplication>
#include <QPalette>

LogConsoleModel::LogConsoleModel(QObject *parent)
    : QAbstractListModel(parent)
    , m_font(QFontDatabase::systemFont(QFontDatabase::FixedFont))
{
    m_font.setPointSize(11);
}

void LogConsoleModel::setEntries(QList<LogEntry> entries)
{
    // A full reset: the view drops its selection and persistent indexes, so no row number is
    // carried over to the new list.
    beginResetModel();
    m_entries = std::move(entries);
    endResetModel();
}

int LogConsoleModel::rowCount(const QModelIndex &parent) const
{
    // Only the invisible root has rows; an entry has no children.
    return parent.isValid() ? 0 : static_cast<int>(m_entries.size());
}

QVariant LogConsoleModel::data(const QModelIndex &index, int role) const
{
    if (!checkIndex(index, CheckIndexOption::IndexIsValid | CheckIndexOption::ParentIsInvalid))
        return {};
    const LogEntry &entry = m_entries.at(index.row());
    switch (role) {
    case Qt::DisplayRole:
    case Qt::ToolTipRole:
        return entry.formatted();
    case Qt::FontRole:
        return m_font;
    case Qt::ForegroundRole:
        switch (entry.level) {
        case LogLevel::Error: return QBrush(QColor(Qt::red));
        // An empty value leaves the view's own text colour in place.
        case LogLevel::Info: return {};
        case LogLevel::Debug: return QGuiApplication::palette().brush(QPalette::PlaceholderText);
        }
        return {};
    case LevelRole:
        return LogLevels::rawValue(entry.level);
    default:
        return {};
    }
}
