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

    QToolButton *button() const { return qobject_cast<QToolButton *>(object()); }
    // Not while the button is being destroyed.
    bool isValid() const override { return QAccessibleWidget::isValid() && button(); }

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
    RowAccessible(QAbstractItemView *view, const QModelIndex &index) : m_owner(view), m_index(index) {}

    const QPersistentModelIndex &index() const { return m_index; }

    bool isValid() const override { return view() && m_index.isValid(); }
    QObject *object() const override { return nullptr; }
    QWindow *window() const override { return view() ? view()->window()->windowHandle() : nullptr; }
    QAccessibleInterface *parent() const override
    {
        return view() ? QAccessible::queryAccessibleInterface(view()) : nullptr;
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
        QRect r = view()->visualRect(m_index);
        if (!r.isValid())
            return {};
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
        if (!view()->isVisible() || !shown.intersects(rect()))
            s.invisible = true;
        if (!view()->isEnabled())
            s.disabled = true;
        s.focusable = true;
        s.focused = view()->hasFocus() && view()->currentIndex() == QModelIndex(m_index);
        if (view()->selectionMode() != QAbstractItemView::NoSelection && view()->selectionModel()) {
            s.selectable = true;
            s.selected = view()->selectionModel()->isSelected(m_index);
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
        if (name != pressAction() || !isValid() || !view()->isEnabled())
            return;
        QAbstractItemView *target = view();
        later(target, [target, index = m_index] {
            const Activate activate = rowActions().value(target);
            if (activate && index.isValid())
                activate(index);
        });
    }

private:
    // No item view any more while it is being destroyed.
    QAbstractItemView *view() const { return qobject_cast<QAbstractItemView *>(m_owner.data()); }

    QPointer<QObject> m_owner;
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

    QAbstractItemView *view() const { return qobject_cast<QAbstractItemView *>(object()); }
    // Not while the view is being destroyed.
    bool isValid() const override { return QAccessibleWidget::isValid() && view(); }

    int childCount() const override
    {
        if (!isValid())
            return 0;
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
        if (!isValid())
            return nullptr;
        const QModelIndex index = view()->indexAt(view()->viewport()->mapFromGlobal(QPoint(x, y)));
        return index.isValid() ? child(index.row()) : nullptr;
    }

    QAccessibleInterface *focusChild() const override
    {
        if (!isValid())
            return nullptr;
        const QModelIndex current = view()->currentIndex();
        return view()->hasFocus() && current.isValid() ? child(current.row()) : nullptr;
    }

private:
    mutable QHash<int, QAccessible::Id> m_rows;
};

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
    // Kept as a plain object: by the time it is destroyed it is no item view any more.
    const QObject *key = view;
    QObject::connect(view, &QObject::destroyed, [key] { rowActions().remove(key); });
    replaceInterface(view);
}

void setMenuButton(QToolButton *button)
{
    install();
    if (menuButtons().contains(button))
        return;
    menuButtons().insert(button);
    const QObject *key = button;
    QObject::connect(button, &QObject::destroyed, [key] { menuButtons().remove(key); });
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
