/*
 * Gives registered item views and menu buttons accessibility interfaces of their own through a
 * factory installed in Qt. Registration puts the widget in one of two global tables; the factory
 * looks there and builds a flat list for a view or a button interface for a tool button. The list
 * caches its rows, lets model and tree signals mark them out of date, and rebuilds them on the
 * next query. An action requested on a row finds the view's callbacks in the table and runs them
 * later from the event loop. A widget's table entry goes when its destroyed signal arrives.
 */
#include "OrvoUIKit/KitAccessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QHeaderView>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QToolButton>
#include <QTreeView>

namespace {

using KitAccessibility::RowActions;

// The key is used only as an address and is not dereferenced, so an entry can still be removed
// from a destroyed handler.
QHash<const QObject *, RowActions> &rowActions()
{
    static QHash<const QObject *, RowActions> actions;
    return actions;
}

// The factory makes a menu button interface only for addresses in this set.
QSet<const QObject *> &menuButtons()
{
    static QSet<const QObject *> buttons;
    return buttons;
}

// Runs fn from the event loop while the object lives.
void later(QObject *context, std::function<void()> fn)
{
    // The accessibility call that asked for the work returns before fn starts, even when fn opens
    // a menu and blocks until it closes.
    QTimer::singleShot(0, context, std::move(fn));
}

// A tool button presented as a button with a popup. Text and state come from QAccessibleWidget
// first and are then completed from the button, which is read directly, so isValid() must hold
// before they are asked for.
class MenuButtonAccessible final : public QAccessibleWidget {
public:
    explicit MenuButtonAccessible(QToolButton *button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    QToolButton *button() const { return qobject_cast<QToolButton *>(object()); }
    // Not while the button is being destroyed.
    bool isValid() const override { return QAccessibleWidget::isValid() && button(); }

    QString text(QAccessible::Text t) const override
    {
        QString value = QAccessibleWidget::text(t);
        // An accessible name set on the widget wins; otherwise a label "&Share" is announced as
        // "Share". The edit is made on a copy, so the button keeps its mnemonic.
        if (t == QAccessible::Name && value.isEmpty())
            value = button()->text().remove(QLatin1Char('&'));
        if (t == QAccessible::Description && value.isEmpty())
            value = button()->toolTip();
        return value;
    }

    QAccessible::State state() const override
    {
        QAccessible::State s = QAccessibleWidget::state();
        s.hasPopup = true;
        s.pressed = button()->isDown();
        return s;
    }

    QStringList actionNames() const override
    {
        QStringList names;
        // A disabled button offers neither press nor show-menu; the base's own names are appended
        // in both cases.
        if (widget()->isEnabled())
            names << pressAction() << showMenuAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        // Press and show-menu do the same here, as both open the menu; other names are left to the
        // base.
        if (name != pressAction() && name != showMenuAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        QToolButton *target = button();
        later(target, [target] {
            // Checked when the timer fires, because the button may have been disabled, hidden or
            // deprived of its menu since the request.
            if (target->isEnabled() && target->isVisible() && target->menu())
                target->showMenu();
        });
    }
};

class RowsAccessible;

// What the view offers for its rows; none while it is being destroyed.
const RowActions *actionsOf(const QObject *view)
{
    const auto found = rowActions().constFind(view);
    // Points into the hash, so it holds only until the table next changes; look it up again for
    // each use instead of storing it.
    return found == rowActions().cend() ? nullptr : &*found;
}

// A part of an item view that has no widget of its own and no children: it lives in the view's
// window, under the view's own interface, for as long as the view does.
class ViewPartAccessible : public QAccessibleInterface {
public:
    explicit ViewPartAccessible(QAbstractItemView *view) : m_owner(view) {}

    QObject *object() const override { return nullptr; }
    // Also null while the top-level widget has no native window yet.
    QWindow *window() const override { return itemView() ? itemView()->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        // Qt caches interfaces by object, so this is the same pointer that
        // RowsAccessible::indexOfChild() compares with itself.
        return itemView() ? QAccessible::queryAccessibleInterface(itemView()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

protected:
    // No item view any more while it is being destroyed.
    QAbstractItemView *itemView() const { return qobject_cast<QAbstractItemView *>(m_owner.data()); }

private:
    // Kept as a QObject so that the cast in itemView() tests what the object is at that moment: it
    // fails once the item view part is destroyed, and the pointer becomes null after that.
    QPointer<QObject> m_owner;
};

// One row of a view. A row of a tree is one line of it: its own cell, not its children.
class RowAccessible final : public ViewPartAccessible,
                            public QAccessibleActionInterface,
                            public QAccessibleTableCellInterface {
public:
    // The persistent index follows its entry when other rows are inserted or removed above it and
    // turns invalid when the entry itself is removed, which isValid() relies on.
    RowAccessible(QAbstractItemView *view, const QModelIndex &index) : ViewPartAccessible(view), m_index(index) {}

    const QPersistentModelIndex &index() const { return m_index; }

    bool isValid() const override { return view() && m_index.isValid(); }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
            // A model can supply a spoken name that differs from the visible text; without one the
            // visible text is read.
            const QString name = m_index.data(Qt::AccessibleTextRole).toString();
            return name.isEmpty() ? m_index.data(Qt::DisplayRole).toString() : name;
        }
        case QAccessible::Description:
            return m_index.data(Qt::AccessibleDescriptionRole).toString();
        default:
            return {};
        }
    }
    void setText(QAccessible::Text, const QString &) override {}

    QRect rect() const override
    {
        if (!isValid())
            return {};
        QRect r = view()->visualRect(m_index);
        // A row inside a collapsed branch has no place on screen. Returning here gives an empty
        // rectangle at the origin instead of one shifted to the viewport's corner.
        if (!r.isValid())
            return {};
        // visualRect() uses viewport coordinates but accessibility wants screen ones: a row at (0,
        // 40) in a viewport whose corner is at (100, 200) is reported at (100, 240).
        r.translate(view()->viewport()->mapToGlobal(QPoint(0, 0)));
        return r;
    }

    QAccessible::Role role() const override { return QAccessible::ListItem; }

    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!isValid()) {
            s.invalid = true;
            return s;
        }
        QRect shown = view()->viewport()->rect();
        shown.translate(view()->viewport()->mapToGlobal(QPoint(0, 0)));
        // A row scrolled wholly out of the viewport counts as invisible, while a partly shown one
        // does not. The empty rectangle of a row without a place intersects nothing, so it is
        // invisible too.
        if (!view()->isVisible() || !shown.intersects(rect()))
            s.invisible = true;
        if (!view()->isEnabled())
            s.disabled = true;
        s.focusable = true;
        // Both conditions are needed: a view keeps its current row after losing the focus, and
        // that row must then stop reporting it.
        s.focused = view()->hasFocus() && view()->currentIndex() == QModelIndex(m_index);
        if (view()->selectionModel()) {
            s.selectable = true;
            s.selected = isSelected();
        }
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Each base class sits at its own offset in the object, so the cast to the exact interface
        // must happen before the pointer becomes void.
        switch (type) {
        case QAccessible::ActionInterface:
            return static_cast<QAccessibleActionInterface *>(this);
        case QAccessible::TableCellInterface:
            return static_cast<QAccessibleTableCellInterface *>(this);
        default:
            return nullptr;
        }
    }

    // Actions.
    QStringList actionNames() const override
    {
        const RowActions *actions = isValid() ? actionsOf(view()) : nullptr;
        // Without a names callback the row offers nothing, and doAction() then refuses whatever it
        // is given.
        return actions && actions->names ? actions->names(m_index) : QStringList();
    }
    QString localizedActionDescription(const QString &name) const override
    {
        const RowActions *actions = isValid() ? actionsOf(view()) : nullptr;
        if (actions && actions->describe) {
            // The callback may return an empty string for a name it does not describe; Qt's own
            // wording for its standard actions is used then.
            const QString described = actions->describe(m_index, name);
            if (!described.isEmpty())
                return described;
        }
        return QAccessibleActionInterface::localizedActionDescription(name);
    }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    void doAction(const QString &name) override
    {
        // Names are checked against what the row offers at this moment, so an outdated or unknown
        // name does nothing.
        if (!isValid() || !view()->isEnabled() || !actionNames().contains(name))
            return;
        QAbstractItemView *target = view();
        // Captures the view and a persistent index but not this object, since rowAt() may delete
        // the row's interface before the timer fires. Callbacks and index are checked again then,
        // so a row removed in between runs nothing.
        later(target, [target, index = m_index, name] {
            const RowActions *actions = actionsOf(target);
            if (actions && actions->run && index.isValid())
                actions->run(index, name);
        });
    }

    // A cell of the view's one column.
    bool isSelected() const override
    {
        if (!isValid() || !view()->selectionModel())
            return false;
        // A view without selection counts its current row as the chosen one.
        if (view()->selectionMode() == QAbstractItemView::NoSelection)
            return view()->currentIndex() == QModelIndex(m_index);
        return view()->selectionModel()->isSelected(m_index);
    }
    QList<QAccessibleInterface *> columnHeaderCells() const override { return {}; }
    QList<QAccessibleInterface *> rowHeaderCells() const override { return {}; }
    int columnIndex() const override { return 0; }
    // Defined below RowsAccessible, whose rowOf() it needs.
    int rowIndex() const override;
    int columnExtent() const override { return 1; }
    int rowExtent() const override { return 1; }
    QAccessibleInterface *table() const override { return parent(); }

private:
    QAbstractItemView *view() const { return itemView(); }

    QPersistentModelIndex m_index;
};

// A tree view's column header, hidden or not: Qt counts it as its first child when it announces
// which row has the focus, so it keeps that place here.
class HeaderAccessible final : public ViewPartAccessible {
public:
    explicit HeaderAccessible(QTreeView *view) : ViewPartAccessible(view) {}

    bool isValid() const override { return view() != nullptr; }
    QString text(QAccessible::Text t) const override
    {
        if (t != QAccessible::Name || !view() || !view()->model())
            return {};
        const QAbstractItemModel *model = view()->model();
        const QString name = model->headerData(0, Qt::Horizontal, Qt::AccessibleTextRole).toString();
        return name.isEmpty() ? model->headerData(0, Qt::Horizontal).toString() : name;
    }
    void setText(QAccessible::Text, const QString &) override {}
    QRect rect() const override
    {
        if (!view() || view()->header()->isHidden())
            return {};
        QRect r = view()->header()->rect();
        r.translate(view()->header()->mapToGlobal(QPoint(0, 0)));
        return r;
    }
    QAccessible::Role role() const override { return QAccessible::ColumnHeader; }
    // Never focused: the focus is on the view or one of its rows.
    QAccessible::State state() const override
    {
        QAccessible::State s;
        if (!view()) {
            s.invalid = true;
            return s;
        }
        // A hidden header is reported as invisible and not dropped from the children, so row
        // positions keep their offset of one either way.
        s.invisible = view()->header()->isHidden() || !view()->isVisible();
        return s;
    }

private:
    QTreeView *view() const { return qobject_cast<QTreeView *>(itemView()); }
};

// A view as a flat list of its rows, in the order shown; a tree view's header comes first.
class RowsAccessible final : public QAccessibleWidget, public QAccessibleTableInterface {
public:
    explicit RowsAccessible(QAbstractItemView *view) : QAccessibleWidget(view, QAccessible::List)
    {
        // Expanding and collapsing change which rows are listed without any signal from the model,
        // so the tree has to be listened to as well.
        if (auto *tree = qobject_cast<QTreeView *>(view)) {
            m_connections << QObject::connect(tree, &QTreeView::expanded, tree, [this] { m_dirty = true; })
                          << QObject::connect(tree, &QTreeView::collapsed, tree, [this] { m_dirty = true; });
        }
    }

    ~RowsAccessible() override
    {
        // The lambdas capture this, but their context is the view. Without disconnecting, they
        // would write to a dead object when the interface is deleted before the view.
        for (const QMetaObject::Connection &connection : std::as_const(m_connections))
            QObject::disconnect(connection);
        for (const QMetaObject::Connection &connection : std::as_const(m_modelConnections))
            QObject::disconnect(connection);
        // Rows and header are registered with Qt, so they must be deleted through its cache, by
        // id.
        forgetRows();
        if (m_header)
            QAccessible::deleteAccessibleInterface(m_header);
    }

    QAbstractItemView *view() const { return qobject_cast<QAbstractItemView *>(object()); }
    QTreeView *tree() const { return qobject_cast<QTreeView *>(object()); }
    // Not while the view is being destroyed.
    bool isValid() const override { return QAccessibleWidget::isValid() && view(); }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        // Only the table is added; requests for other interfaces, such as actions, go to the base.
        if (type == QAccessible::TableInterface)
            return static_cast<QAccessibleTableInterface *>(this);
        return QAccessibleWidget::interface_cast(type);
    }

    // Children: the header of a tree, then the rows.
    int childCount() const override { return isValid() ? headerCount() + rowCount() : 0; }

    QAccessibleInterface *child(int position) const override
    {
        if (!isValid() || position < 0)
            return nullptr;
        // In a tree, child 0 is the header and child 3 is row 2; in other views child 3 is row 3.
        if (position < headerCount()) {
            // Made on first request. Registering hands the object to Qt's cache, and only the id
            // is kept here.
            if (!m_header)
                m_header = QAccessible::registerAccessibleInterface(new HeaderAccessible(tree()));
            return QAccessible::accessibleInterface(m_header);
        }
        return rowAt(position - headerCount());
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || child->parent() != this)
            return -1;
        if (child->role() == QAccessible::ColumnHeader)
            return headerCount() ? 0 : -1;
        if (child->role() != QAccessible::ListItem)
            return -1;
        // Parent and role together stand in for a type check: a ListItem whose parent is this list
        // is taken to be a RowAccessible from rowAt().
        const int row = rowOf(static_cast<const RowAccessible *>(child)->index());
        return row < 0 ? -1 : headerCount() + row;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        if (!isValid())
            return nullptr;
        // The point is in screen coordinates. Empty space below the last row gives an invalid
        // index, which rowOf() turns into -1 and this method into null.
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        const int row = rowOf(index);
        return row < 0 ? nullptr : rowAt(row);
    }

    QAccessibleInterface *focusChild() const override
    {
        if (!isValid() || !view()->hasFocus())
            return nullptr;
        // A focused view with no current row has no focused child.
        const int row = rowOf(view()->currentIndex());
        return row < 0 ? nullptr : rowAt(row);
    }

    // The position of the row among the rows; -1 when it is not shown.
    int rowOf(const QModelIndex &index) const
    {
        if (!index.isValid())
            return -1;
        ensureRows();
        // The index may lie in any column, but the map holds only column 0, so its sibling there
        // is looked up. An entry inside a collapsed branch is not in the map and gives -1.
        return m_positions.value(index.siblingAtColumn(0), -1);
    }

    // The table of one column.
    QAccessibleInterface *caption() const override { return nullptr; }
    QAccessibleInterface *summary() const override { return nullptr; }
    QAccessibleInterface *cellAt(int row, int column) const override
    {
        return column == 0 && isValid() ? rowAt(row) : nullptr;
    }
    // With a single column, selected cells and selected rows are the same thing.
    int selectedCellCount() const override { return int(selectedRows().size()); }
    QList<QAccessibleInterface *> selectedCells() const override
    {
        QList<QAccessibleInterface *> cells;
        for (const int row : selectedRows()) {
            if (QAccessibleInterface *cell = rowAt(row))
                cells << cell;
        }
        return cells;
    }
    QString columnDescription(int column) const override
    {
        if (column != 0 || !isValid() || !view()->model())
            return {};
        return view()->model()->headerData(0, Qt::Horizontal).toString();
    }
    QString rowDescription(int) const override { return {}; }
    int selectedColumnCount() const override { return 0; }
    int selectedRowCount() const override { return int(selectedRows().size()); }
    int columnCount() const override { return isValid() && rowCount() > 0 ? 1 : 0; }
    int rowCount() const override
    {
        if (!isValid())
            return 0;
        ensureRows();
        return int(m_rows.size());
    }
    QList<int> selectedColumns() const override { return {}; }
    QList<int> selectedRows() const override
    {
        QList<int> rows;
        // Tests every listed row, so the cost grows with the length of the list and not with the
        // size of the selection.
        for (int row = 0; row < rowCount(); ++row) {
            if (isRowSelected(row))
                rows << row;
        }
        return rows;
    }
    bool isColumnSelected(int) const override { return false; }
    bool isRowSelected(int row) const override
    {
        const QModelIndex index = indexAt(row);
        if (!index.isValid() || !view()->selectionModel())
            return false;
        // The same rule as in RowAccessible::isSelected(). Change both together, or a row and its
        // list will give different answers.
        if (view()->selectionMode() == QAbstractItemView::NoSelection)
            return view()->currentIndex() == index;
        return view()->selectionModel()->isSelected(index);
    }
    bool selectRow(int row) override
    {
        const QModelIndex index = indexAt(row);
        if (!index.isValid() || !view()->isEnabled() || !(index.flags() & Qt::ItemIsEnabled)
            || !view()->selectionModel())
            return false;
        // What a click does to the selection; a view without one takes the row as its current.
        const bool selects = view()->selectionMode() != QAbstractItemView::NoSelection
            && (index.flags() & Qt::ItemIsSelectable);
        // In a view that has selection, a row that cannot be selected is refused before the
        // current row moves.
        if (view()->selectionMode() != QAbstractItemView::NoSelection && !selects)
            return false;
        // ClearAndSelect replaces the earlier selection and Rows widens it to all columns of the
        // model; NoUpdate moves the current row and leaves the selection alone.
        view()->selectionModel()->setCurrentIndex(
            index, selects ? QItemSelectionModel::ClearAndSelect | QItemSelectionModel::Rows
                           : QItemSelectionModel::NoUpdate);
        view()->scrollTo(index);
        return true;
    }
    bool selectColumn(int) override { return false; }
    bool unselectRow(int row) override
    {
        const QModelIndex index = indexAt(row);
        // In a view without selection the chosen row is merely the current one, so there is
        // nothing to take back and the answer is false.
        if (!index.isValid() || !view()->selectionModel()
            || view()->selectionMode() == QAbstractItemView::NoSelection || !isRowSelected(row))
            return false;
        view()->selectionModel()->select(index, QItemSelectionModel::Deselect | QItemSelectionModel::Rows);
        return true;
    }
    bool unselectColumn(int) override { return false; }
    // Only marks the rows; the work waits for the next query.
    void modelChange(QAccessibleTableModelChangeEvent *) override { m_dirty = true; }

private:
    int headerCount() const { return tree() ? 1 : 0; }

    QModelIndex indexAt(int row) const
    {
        // rowCount() also refreshes m_rows, so the bound and the read below refer to the same
        // list. Comparing with m_rows.size() directly would skip that refresh.
        if (!isValid() || row < 0 || row >= rowCount())
            return {};
        return m_rows.at(row);
    }

    // The interface of a row, kept by position; one whose entry moved or went is made anew.
    QAccessibleInterface *rowAt(int row) const
    {
        const QModelIndex index = indexAt(row);
        if (!index.isValid())
            return nullptr;
        // Positions shift: after an insertion at row 0, the interface cached for 0 belongs to the
        // entry now at 1. Comparing indexes finds this and replaces the interface, while a
        // position whose entry stayed keeps its object and id across rebuilds.
        if (const auto found = m_cells.constFind(row); found != m_cells.cend()) {
            auto *cached = static_cast<RowAccessible *>(QAccessible::accessibleInterface(*found));
            if (cached && cached->index() == index)
                return cached;
            QAccessible::deleteAccessibleInterface(*found);
            m_cells.remove(row);
        }
        auto *cell = new RowAccessible(view(), index);
        // Only the id is stored, because looking up the id of a deleted interface gives null where
        // a raw pointer would dangle.
        m_cells.insert(row, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }

    // The rows in the order shown, worked out again after the model or the tree changed.
    void ensureRows() const
    {
        QAbstractItemModel *model = view()->model();
        // A view given another model is noticed here, by comparing pointers on each query. The old
        // model's connections are cut first so that it no longer marks these rows.
        if (model != m_model) {
            for (const QMetaObject::Connection &connection : std::as_const(m_modelConnections))
                QObject::disconnect(connection);
            m_modelConnections.clear();
            m_model = model;
            m_dirty = true;
            if (model) {
                const auto dirty = [this] { m_dirty = true; };
                // This class is no QObject, so the view serves as context and the connections end
                // with the view or the model, whichever goes first.
                QObject *context = view();
                m_modelConnections << QObject::connect(model, &QAbstractItemModel::rowsInserted, context, dirty)
                                   << QObject::connect(model, &QAbstractItemModel::rowsRemoved, context, dirty)
                                   << QObject::connect(model, &QAbstractItemModel::rowsMoved, context, dirty)
                                   << QObject::connect(model, &QAbstractItemModel::modelReset, context, dirty)
                                   << QObject::connect(model, &QAbstractItemModel::layoutChanged, context, dirty);
            }
        }
        // The root is compared as well because setRootIndex() changes the listed rows without any
        // model signal.
        if (!m_dirty && m_root == QPersistentModelIndex(view()->rootIndex()))
            return;
        // Cleared before the walk, so that a change signalled while the model is being read marks
        // the rows again.
        m_dirty = false;
        m_root = view()->rootIndex();
        // m_cells is left alone on purpose: rowAt() checks each cached interface when it is next
        // asked for.
        m_rows.clear();
        m_positions.clear();
        if (!model)
            return;
        // Walks depth first, so children follow their parent as on screen: an expanded A with A1
        // and A2, then B, get positions 0, 1, 2 and 3. A std::function is used because the lambda
        // calls itself.
        const std::function<void(const QModelIndex &)> add = [&](const QModelIndex &parent) {
            const int count = model->rowCount(parent);
            for (int row = 0; row < count; ++row) {
                const QModelIndex index = model->index(row, 0, parent);
                // Uses the size before the append, which makes the stored position equal to the
                // entry's place in m_rows.
                m_positions.insert(index, int(m_rows.size()));
                m_rows << QPersistentModelIndex(index);
                // Only expanded branches are entered. A view that is no tree lists just the level
                // directly below its root.
                if (tree() && tree()->isExpanded(index) && model->hasChildren(index))
                    add(index);
            }
        };
        add(m_root);
    }

    void forgetRows() const
    {
        for (const QAccessible::Id id : std::as_const(m_cells))
            QAccessible::deleteAccessibleInterface(id);
        m_cells.clear();
    }

    QList<QMetaObject::Connection> m_connections;
    // Replaced whenever the view's model changes. These members are mutable because const queries
    // refresh the cache on demand.
    mutable QList<QMetaObject::Connection> m_modelConnections;
    // Guarded so that a deleted model reads as null and cannot be mistaken for a new one at the
    // same address.
    mutable QPointer<QAbstractItemModel> m_model;
    mutable bool m_dirty = true;
    mutable QPersistentModelIndex m_root;
    mutable QList<QPersistentModelIndex> m_rows;
    // Plain indexes are good only until the model's structure changes; the connected signals set
    // m_dirty, and ensureRows() refills the map before the next lookup.
    mutable QHash<QModelIndex, int> m_positions;
    // Holds only the rows that were asked for, by position.
    mutable QHash<int, QAccessible::Id> m_cells;
    // 0 until the header is first requested.
    mutable QAccessible::Id m_header = 0;
};

int RowAccessible::rowIndex() const
{
    QAccessibleInterface *list = parent();
    // The view may have no interface or one of another class; the row then has no position and
    // gives -1.
    auto *rows = list ? dynamic_cast<RowsAccessible *>(list) : nullptr;
    return rows ? rows->rowOf(m_index) : -1;
}

QAccessibleInterface *factory(const QString &, QObject *object)
{
    // Cast with care: a widget being destroyed is asked for too, when it is no view any more.
    if (rowActions().contains(object)) {
        if (auto *view = qobject_cast<QAbstractItemView *>(object))
            return new RowsAccessible(view);
    }
    if (menuButtons().contains(object)) {
        if (auto *button = qobject_cast<QToolButton *>(object))
            return new MenuButtonAccessible(button);
    }
    // Null passes the request on to other factories and finally to Qt's own widget interfaces.
    return nullptr;
}

// An interface made before the widget was registered gives way to ours.
void replaceInterface(QObject *object)
{
    // This query may itself call the factory, and by now the widget is in its table, so the result
    // can already be ours; the casts leave such an interface in place. Callers must therefore
    // register the widget first.
    QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(object);
    if (existing && !dynamic_cast<RowsAccessible *>(existing) && !dynamic_cast<MenuButtonAccessible *>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

} // namespace

namespace KitAccessibility {

void install()
{
    // Both registration functions come through here, so the factory is in place before the first
    // widget needs it, without a separate call by the application.
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(&factory);
}

void setRowActions(QAbstractItemView *view, RowActions actions)
{
    install();
    // Read before insert(), which would make it true in every case. A later call only swaps the
    // callbacks; the destroyed handler and the interface are already in place.
    const bool known = rowActions().contains(view);
    rowActions().insert(view, std::move(actions));
    if (known)
        return;
    // Kept as a plain object: by the time it is destroyed it is no item view any more.
    const QObject *key = view;
    // Without the removal, a new object allocated at the same address would inherit the dead
    // view's actions.
    QObject::connect(view, &QObject::destroyed, [key] { rowActions().remove(key); });
    replaceInterface(view);
}

void setRowAction(QAbstractItemView *view, std::function<void(const QModelIndex &)> activate)
{
    RowActions actions;
    // Press is the one action offered, and doAction() has checked the name before run is called,
    // so run can ignore it.
    actions.names = [](const QModelIndex &) { return QStringList{QAccessibleActionInterface::pressAction()}; };
    actions.run = [activate = std::move(activate)](const QModelIndex &index, const QString &) { activate(index); };
    setRowActions(view, std::move(actions));
}

void setMenuButton(QToolButton *button)
{
    install();
    // A button carries no data to update, so registering it again changes nothing.
    if (menuButtons().contains(button))
        return;
    menuButtons().insert(button);
    const QObject *key = button;
    QObject::connect(button, &QObject::destroyed, [key] { menuButtons().remove(key); });
    replaceInterface(button);
}

void closeOnTrigger(QMenu *menu)
{
    // An action triggered from code, as through QAction::trigger(), leaves an open menu on screen.
    // A choice by mouse or key has normally hidden the menu by now, hence the visibility check.
    QObject::connect(menu, &QMenu::triggered, menu, [menu] {
        if (menu->isVisible())
            menu->close();
    });
}

} // namespace KitAccessibility
