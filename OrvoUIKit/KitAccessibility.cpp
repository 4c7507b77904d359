#include "OrvoUIKit/KitAccessibility.h"

#include <QAbstractItemView>
#include <QAccessible>
#include <QAccessibleWidget>
#include <QHash>
#include <QMenu>
#include <QPersistentModelIndex>
#include <QPointer>
#include <QSet>
#include <QTimer>
#include <QToolButton>

namespace {

using Activate = std::function<void(const QModelIndex &)>;

QHash<const QObject *, Activate> &rowActions()
{
    static QHash<const QObject *, Activate> actions;
    return actions;
}

QSet<const QObject *> &menuButtons()
{
    static QSet<const QObject *> buttons;
    return buttons;
}

// Runs fn from the event loop while the object lives.
void later(QObject *context, std::function<void()> fn)
{
    QTimer::singleShot(0, context, std::move(fn));
}

class MenuButtonAccessible final : public QAccessibleWidget {
public:
    explicit MenuButtonAccessible(QToolButton *button) : QAccessibleWidget(button, QAccessible::ButtonMenu) {}

    QToolButton *button() const { return static_cast<QToolButton *>(widget()); }

    QString text(QAccessible::Text t) const override
    {
        QString value = QAccessibleWidget::text(t);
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
        if (widget()->isEnabled())
            names << pressAction() << showMenuAction();
        return names + QAccessibleWidget::actionNames();
    }

    void doAction(const QString &name) override
    {
        if (name != pressAction() && name != showMenuAction()) {
            QAccessibleWidget::doAction(name);
            return;
        }
        QToolButton *target = button();
        later(target, [target] {
            if (target->isEnabled() && target->isVisible() && target->menu())
                target->showMenu();
        });
    }
};

class RowAccessible final : public QAccessibleInterface, public QAccessibleActionInterface {
public:
    RowAccessible(QAbstractItemView *view, const QModelIndex &index) : m_view(view), m_index(index) {}

    const QPersistentModelIndex &index() const { return m_index; }

    bool isValid() const override { return m_view && m_index.isValid(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return m_view ? m_view->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return m_view ? QAccessible::queryAccessibleInterface(m_view.data()) : nullptr;
    }
    QAccessibleInterface *child(int) const override { return nullptr; }
    int childCount() const override { return 0; }
    int indexOfChild(const QAccessibleInterface *) const override { return -1; }
    QAccessibleInterface *childAt(int, int) const override { return nullptr; }

    QString text(QAccessible::Text t) const override
    {
        if (!isValid())
            return {};
        switch (t) {
        case QAccessible::Name: {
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
        QRect r = m_view->visualRect(m_index);
        if (!r.isValid())
            return {};
        r.translate(m_view->viewport()->mapToGlobal(QPoint(0, 0)));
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
        QRect shown = m_view->viewport()->rect();
        shown.translate(m_view->viewport()->mapToGlobal(QPoint(0, 0)));
        if (!m_view->isVisible() || !shown.intersects(rect()))
            s.invisible = true;
        if (!m_view->isEnabled())
            s.disabled = true;
        s.focusable = true;
        s.focused = m_view->hasFocus() && m_view->currentIndex() == QModelIndex(m_index);
        if (m_view->selectionMode() != QAbstractItemView::NoSelection && m_view->selectionModel()) {
            s.selectable = true;
            s.selected = m_view->selectionModel()->isSelected(m_index);
        }
        return s;
    }

    void *interface_cast(QAccessible::InterfaceType type) override
    {
        return type == QAccessible::ActionInterface ? static_cast<QAccessibleActionInterface *>(this) : nullptr;
    }

    QStringList actionNames() const override { return isValid() ? QStringList{pressAction()} : QStringList(); }
    QStringList keyBindingsForAction(const QString &) const override { return {}; }
    void doAction(const QString &name) override
    {
        if (name != pressAction() || !isValid() || !m_view->isEnabled())
            return;
        QAbstractItemView *view = m_view;
        later(view, [view, index = m_index] {
            const Activate activate = rowActions().value(view);
            if (activate && index.isValid())
                activate(index);
        });
    }

private:
    QPointer<QAbstractItemView> m_view;
    QPersistentModelIndex m_index;
};

// A flat list whose children are its rows.
class RowsAccessible final : public QAccessibleWidget {
public:
    explicit RowsAccessible(QAbstractItemView *view) : QAccessibleWidget(view, QAccessible::List) {}

    ~RowsAccessible() override
    {
        for (const QAccessible::Id id : std::as_const(m_rows))
            QAccessible::deleteAccessibleInterface(id);
    }

    QAbstractItemView *view() const { return static_cast<QAbstractItemView *>(widget()); }

    int childCount() const override
    {
        const QAbstractItemModel *model = view()->model();
        return model ? model->rowCount(view()->rootIndex()) : 0;
    }

    QAccessibleInterface *child(int row) const override
    {
        if (row < 0 || row >= childCount())
            return nullptr;
        const QModelIndex index = view()->model()->index(row, 0, view()->rootIndex());
        // Rows are kept by position; one whose entry moved or went is made anew.
        if (const auto found = m_rows.constFind(row); found != m_rows.cend()) {
            auto *cached = static_cast<RowAccessible *>(QAccessible::accessibleInterface(*found));
            if (cached && cached->index() == index)
                return cached;
            QAccessible::deleteAccessibleInterface(*found);
            m_rows.remove(row);
        }
        auto *cell = new RowAccessible(view(), index);
        m_rows.insert(row, QAccessible::registerAccessibleInterface(cell));
        return cell;
    }

    int indexOfChild(const QAccessibleInterface *child) const override
    {
        if (!child || child->role() != QAccessible::ListItem || child->parent() != this)
            return -1;
        const QPersistentModelIndex &index = static_cast<const RowAccessible *>(child)->index();
        return index.isValid() ? index.row() : -1;
    }

    QAccessibleInterface *childAt(int x, int y) const override
    {
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }

private:
    mutable QHash<int, QAccessible::Id> m_rows;
};

QAccessibleInterface *factory(const QString &, QObject *object)
{
    if (rowActions().contains(object))
        return new RowsAccessible(static_cast<QAbstractItemView *>(object));
    if (menuButtons().contains(object))
        return new MenuButtonAccessible(static_cast<QToolButton *>(object));
    return nullptr;
}

// An interface made before the widget was registered gives way to ours.
void replaceInterface(QObject *object)
{
    QAccessibleInterface *existing = QAccessible::queryAccessibleInterface(object);
    if (existing && !dynamic_cast<RowsAccessible *>(existing) && !dynamic_cast<MenuButtonAccessible *>(existing))
        QAccessible::deleteAccessibleInterface(QAccessible::uniqueId(existing));
}

} // namespace

namespace KitAccessibility {

void install()
{
    static bool installed = false;
    if (installed)
        return;
    installed = true;
    QAccessible::installFactory(&factory);
}

void setRowAction(QAbstractItemView *view, std::function<void(const QModelIndex &)> activate)
{
    install();
    const bool known = rowActions().contains(view);
    rowActions().insert(view, std::move(activate));
    if (known)
        return;
    QObject::connect(view, &QObject::destroyed, [view] { rowActions().remove(view); });
    replaceInterface(view);
}

void setMenuButton(QToolButton *button)
{
    install();
    if (menuButtons().contains(button))
        return;
    menuButtons().insert(button);
    QObject::connect(button, &QObject::destroyed, [button] { menuButtons().remove(button); });
    replaceInterface(button);
}

void closeOnTrigger(QMenu *menu)
{
    QObject::connect(menu, &QMenu::triggered, menu, [menu] {
        if (menu->isVisible())
            menu->close();
    });
}

} // namespace KitAccessibility
