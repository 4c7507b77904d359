/*
 * Builds the column that lists the sites and turns what the user does there into signals. A
 * SitesListModel made from the store feeds the list view, and its insert, remove and reset signals
 * lead to updateState, which chooses between list and placeholder and refills the settings menu.
 * Clicks, keys, accessibility actions and menu entries end in the list's selection model or in a
 * signal to the window. The flag m_settingSelection is shared by the removal handlers and
 * setSelectedSiteID, and keeps selection changes made by the code from being reported as the
 * user's.
 */
#include "Ferrolink/Shell/SitesSidebar.h"

#include "Ferrolink/Shell/ContentUnavailableView.h"
#include "OrvoUIKit/SymbolIcon.h"
#include "Ferrolink/Shell/SiteRowDelegate.h"
#include "Ferrolink/Shell/SitesListModel.h"
#include "FerrolinkKit/SiteStore.h"
#include "OrvoUIKit/KitAccessibility.h"
#include "OrvoUIKit/KitPalette.h"

#include <QAccessible>
#include <QAction>
#include <QContextMenuEvent>
#include <QEvent>
#include <QHBoxLayout>
#include <QKeyEvent>
#include <QLabel>
#include <QListView>
#include <QMenu>
#include <QPushButton>
#include <QResizeEvent>
#include <QStackedWidget>
#include <QToolButton>
#include <QVBoxLayout>

namespace {

// Appends without clearing, so a menu that is filled again must be emptied first, as updateState
// does. Only the icon shows that an item is destructive: it turns red, while an item without a
// symbol looks like its neighbours.
void fillMenu(QMenu *menu, const QList<SiteMenus::Item> &items, const QColor &color,
              const std::function<void(SiteMenus::Action)> &run)
{
    for (const SiteMenus::Item &item : items) {
        if (item.separatorBefore)
            menu->addSeparator();
        QAction *action = menu->addAction(item.title);
        action->setObjectName(item.objectName);
        action->setEnabled(item.enabled);
        if (!item.symbol.isEmpty())
            action->setIcon(SymbolIcon::icon(item.symbol, item.destructive ? KitPalette::red() : color));
        // The item is a reference into a list that may be gone when the entry is chosen, so the
        // handler keeps copies of its action and of run. With the menu as context, the connection
        // ends when the menu does.
        QObject::connect(action, &QAction::triggered, menu, [run, a = item.action] { run(a); });
    }
}

// The list of sites. Its rows are as tall as their names need at the list's width; the view keeps
// the rows where it last laid them out, so a new width lays them out again at once, before any
// row is drawn at the new width over its neighbour.
class SitesListView final : public QListView {
public:
    using QListView::QListView;

protected:
    void resizeEvent(QResizeEvent *event) override
    {
        QListView::resizeEvent(event);
        // A change of height alone leaves the row heights valid: 220 to 260 px wide lays out
        // again, 400 to 500 px tall does not. A state other than NoState means the view is busy,
        // possibly with the layout started below, so a nested resize stops here instead of
        // recursing.
        if (event->size().width() == event->oldSize().width() || state() != NoState || !model())
            return;
        // As the view's own delayed layout does: scroll bars that come or go on the way resize it.
        setState(ExpandingState);
        doItemsLayout();
        // Without this reset the check above would turn away every later change of width.
        setState(NoState);
    }
};

} // namespace

// The store is kept by reference and must outlive the sidebar. The widgets, the model and the menu
// belong to their Qt parents, so the raw pointers need no deletion. applyStyle and updateState
// touch nearly all of them and therefore run last.
SitesSidebar::SitesSidebar(SiteStore &store, QWidget *parent) : QWidget(parent), m_store(store)
{
    setObjectName(QStringLiteral("sitesSidebar"));
    setAccessibleName(QStringLiteral("Sidebar"));
    setMinimumWidth(220);

    auto *layout = new QVBoxLayout(this);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(0);

    // The toolbar row: the column's title, then its two controls.
    auto *bar = new QWidget(this);
    bar->setObjectName(QStringLiteral("sidebarToolbar"));
    auto *barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(10, 6, 6, 6);
    barLayout->setSpacing(2);
    m_title = new QLabel(QStringLiteral("Ferrolink"), bar);
    m_title->setObjectName(QStringLiteral("sidebarTitle"));
    m_title->setAccessibleName(QStringLiteral("Ferrolink"));
    barLayout->addWidget(m_title, 1);

    m_addSite = new QToolButton(bar);
    m_addSite->setObjectName(QStringLiteral("addSiteButton"));
    m_addSite->setText(QStringLiteral("Add Site"));
    m_addSite->setAccessibleName(QStringLiteral("Add Site"));
    m_addSite->setToolTip(QStringLiteral("Add a new site"));
    m_addSite->setAutoRaise(true);
    connect(m_addSite, &QToolButton::clicked, this, &SitesSidebar::addSiteRequested);
    barLayout->addWidget(m_addSite);

    m_siteSettings = new QToolButton(bar);
    m_siteSettings->setObjectName(QStringLiteral("siteSettingsButton"));
    m_siteSettings->setText(QStringLiteral("Site Settings"));
    m_siteSettings->setAccessibleName(QStringLiteral("Site Settings"));
    m_siteSettings->setToolTip(QStringLiteral("Share or import site settings"));
    m_siteSettings->setAutoRaise(true);
    // The button has no click action of its own; a press opens the menu at once.
    m_siteSettings->setPopupMode(QToolButton::InstantPopup);
    m_settingsMenu = new QMenu(m_siteSettings);
    m_settingsMenu->setObjectName(QStringLiteral("siteSettingsMenu"));
    m_settingsMenu->setAccessibleName(QStringLiteral("Site Settings"));
    m_siteSettings->setMenu(m_settingsMenu);
    KitAccessibility::setMenuButton(m_siteSettings);
    KitAccessibility::closeOnTrigger(m_settingsMenu);
    barLayout->addWidget(m_siteSettings);
    layout->addWidget(bar);

    m_section = new QLabel(QStringLiteral("Sites"), this);
    m_section->setObjectName(QStringLiteral("sitesSectionHeader"));
    m_section->setAccessibleName(QStringLiteral("Sites"));
    m_section->setContentsMargins(12, 6, 12, 2);
    layout->addWidget(m_section);

    m_stack = new QStackedWidget(this);
    m_model = new SitesListModel(store, this);
    m_list = new SitesListView(m_stack);
    m_list->setObjectName(QStringLiteral("sitesList"));
    m_list->setAccessibleName(QStringLiteral("Sites"));
    // A list view moves the selection to a neighbour when the selected row goes; here the
    // selection goes with it (the window then shows its placeholder). Connected before the view
    // is, so that the guard is up before the view moves anything.
    connect(m_model, &QAbstractItemModel::rowsAboutToBeRemoved, this, [this] {
        // Read now, while the row still exists and is still selected. The flag then stays up until
        // rowsRemoved, so a removal emits no selectionChanged.
        m_selectionBeforeRemoval = selectedSiteID();
        m_settingSelection = true;
    });
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, [this] {
        // Only a selection whose own site has gone is cleared. With A, B and C listed and B
        // selected, removing B leaves nothing selected, while removing A leaves B selected in its
        // new row 0.
        if (m_selectionBeforeRemoval && m_model->row(*m_selectionBeforeRemoval) < 0) {
            m_list->selectionModel()->clearSelection();
            // Clearing the selection does not touch the current index, which the view may have
            // moved to a neighbour. Return and the menu keys act on the current row, so it is
            // unset too.
            m_list->selectionModel()->setCurrentIndex({}, QItemSelectionModel::NoUpdate);
        }
        m_selectionBeforeRemoval.reset();
        m_settingSelection = false;
    });
    // setModel gives the view a new selection model, so the connection to selectionModel() further
    // down has to come after this call.
    m_list->setModel(m_model);
    m_list->setItemDelegate(new SiteRowDelegate(m_list));
    m_list->setSelectionMode(QAbstractItemView::SingleSelection);
    m_list->setSelectionBehavior(QAbstractItemView::SelectRows);
    m_list->setEditTriggers(QAbstractItemView::NoEditTriggers);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    m_list->setResizeMode(QListView::Adjust);
    // With uniform sizes the view would take one row's height for all of them, but a long name can
    // make its row taller than the next.
    m_list->setUniformItemSizes(false);
    m_list->setFrameShape(QFrame::NoFrame);
    m_list->setContextMenuPolicy(Qt::CustomContextMenu);
    // The filter sees the list's key presses before the list does, which lets eventFilter replace
    // the view's own handling of them.
    m_list->installEventFilter(this);
    // A row's "Press" does what a click does; its "ShowMenu" opens its menu, as the context-menu key.
    KitAccessibility::RowActions rowActions;
    rowActions.names = [](const QModelIndex &) {
        return QStringList{QAccessibleActionInterface::pressAction(), QAccessibleActionInterface::showMenuAction()};
    };
    rowActions.run = [this](const QModelIndex &index, const QString &name) {
        if (name == QAccessibleActionInterface::showMenuAction())
            showRowMenuFor(index);
        else
            selectRow(index);
    };
    KitAccessibility::setRowActions(m_list, std::move(rowActions));
    connect(m_list, &QListView::customContextMenuRequested, this, &SitesSidebar::showRowMenu);
    // selectRow leaves the flag down, so a Press action or the Return key is reported just like a
    // click.
    connect(m_list->selectionModel(), &QItemSelectionModel::selectionChanged, this, [this] {
        if (!m_settingSelection)
            emit selectionChanged(selectedSiteID());
    });
    m_stack->addWidget(m_list);

    m_empty = new ContentUnavailableView(QStringLiteral("No Sites"), QStringLiteral("externaldrive.badge.wifi"),
                                         QStringLiteral("Add an SFTP site to get started."), m_stack);
    m_empty->setObjectName(QStringLiteral("noSitesView"));
    QPushButton *emptyAdd = m_empty->setAction(QStringLiteral("Add Site"), QStringLiteral("emptyAddSiteButton"));
    connect(emptyAdd, &QPushButton::clicked, this, &SitesSidebar::addSiteRequested);
    m_stack->addWidget(m_empty);
    layout->addWidget(m_stack, 1);

    // Refilled each time it opens, so that its icons take the current text colour; changeEvent
    // restyles the toolbar but leaves this menu alone.
    connect(m_settingsMenu, &QMenu::aboutToShow, this, &SitesSidebar::updateState);
    connect(m_model, &QAbstractItemModel::rowsInserted, this, &SitesSidebar::updateState);
    connect(m_model, &QAbstractItemModel::rowsRemoved, this, &SitesSidebar::updateState);
    connect(m_model, &QAbstractItemModel::modelReset, this, &SitesSidebar::updateState);
    applyStyle();
    updateState();
}

bool SitesSidebar::showsEmptyState() const
{
    return m_stack->currentWidget() == m_empty;
}

std::optional<QUuid> SitesSidebar::selectedSiteID() const
{
    const QModelIndexList rows = m_list->selectionModel()->selectedRows();
    if (rows.isEmpty())
        return std::nullopt;
    // Single selection allows one row at most, so the first is the whole selection.
    return rows.first().data(SitesListModel::SiteIDRole).toUuid();
}

void SitesSidebar::setSelectedSiteID(const std::optional<QUuid> &id)
{
    if (id == selectedSiteID())
        return;
    // The selection model signals from within the calls below, so the flag must be up before them
    // and come down only afterwards.
    m_settingSelection = true;
    const QModelIndex index = id ? m_model->indexOf(*id) : QModelIndex();
    if (index.isValid()) {
        m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
        m_list->scrollTo(index);
    } else {
        // Reached with no id and also with one that yields no valid index. The current row stays,
        // so the keyboard still has a row to act on.
        m_list->selectionModel()->clearSelection();
    }
    m_settingSelection = false;
}

void SitesSidebar::selectRow(const QModelIndex &index)
{
    // What a click on the row does.
    if (index.isValid())
        m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::ClearAndSelect);
}

// The handler holds its own copy of the site, so rowAction carries the site as it was when the
// menu was made, even if its row moves or goes meanwhile. The menu lives until its parent or the
// caller deletes it; both callers here have it delete itself on closing.
QMenu *SitesSidebar::makeRowMenu(const TransferSite &site, QWidget *parent)
{
    auto *menu = new QMenu(parent);
    menu->setObjectName(QStringLiteral("siteRowMenu"));
    menu->setAccessibleName(site.displayName());
    KitAccessibility::closeOnTrigger(menu);
    fillMenu(menu, SiteMenus::rowMenu(), palette().color(QPalette::WindowText),
             [this, site](SiteMenus::Action action) { emit rowAction(action, site); });
    return menu;
}

void SitesSidebar::showRowMenu(const QPoint &position)
{
    // A scroll area reports this position in its viewport's coordinates, which indexAt expects and
    // which the mapping to the screen below starts from. A click below the last row gives an
    // invalid index and opens no menu.
    const QModelIndex index = m_list->indexAt(position);
    const auto site = m_model->site(index.row());
    if (!index.isValid() || !site)
        return;
    QMenu *menu = makeRowMenu(*site, this);
    // popup returns at once while the menu is still open, so the menu has to be on the heap and
    // remove itself when closed.
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_list->viewport()->mapToGlobal(position));
}

void SitesSidebar::showRowMenuFor(const QModelIndex &index)
{
    const auto site = index.isValid() ? m_model->site(index.row()) : std::nullopt;
    if (!site)
        return;
    // NoUpdate makes the row current without selecting it, so opening its menu does not switch the
    // window to that site.
    m_list->selectionModel()->setCurrentIndex(index, QItemSelectionModel::NoUpdate);
    // Scrolling comes first because visualRect depends on the scroll position. For a row with left
    // edge 0 and bottom 43, the menu then opens at (24, 43) in the viewport.
    m_list->scrollTo(index);
    const QRect row = m_list->visualRect(index);
    QMenu *menu = makeRowMenu(*site, this);
    menu->setAttribute(Qt::WA_DeleteOnClose);
    menu->popup(m_list->viewport()->mapToGlobal(QPoint(row.left() + 24, row.bottom())));
}

bool SitesSidebar::eventFilter(QObject *watched, QEvent *event)
{
    if (watched == m_list && event->type() == QEvent::KeyPress) {
        const auto *key = static_cast<QKeyEvent *>(event);
        // The first test follows the platform's own bindings for deleting; the second takes the
        // Delete key with any modifier.
        if (key->matches(QKeySequence::Delete) || key->key() == Qt::Key_Delete) {
            QList<int> rows;
            for (const QModelIndex &index : m_list->selectionModel()->selectedRows())
                rows << index.row();
            // Without a selection nothing is emitted, yet the key is still consumed. The numbers
            // are the model's rows at this moment and no longer fit once rows are added or
            // removed.
            if (!rows.isEmpty())
                emit deleteRowsRequested(rows);
            return true;
        }
        // Enter on the keypad carries KeypadModifier, which is masked out here. Ctrl+Return fails
        // the test and goes on to the list.
        if ((key->key() == Qt::Key_Return || key->key() == Qt::Key_Enter)
            && !(key->modifiers() & ~Qt::KeypadModifier)) {
            // The current row need not be selected, for instance after its menu was opened by key;
            // an invalid index is ignored by selectRow.
            selectRow(m_list->currentIndex());
            return true;
        }
        // The context-menu key and Shift+F10 open the focused row's menu, as on a file row.
        if (key->key() == Qt::Key_Menu || (key->key() == Qt::Key_F10 && key->modifiers() == Qt::ShiftModifier)) {
            showRowMenuFor(focusedRow());
            return true;
        }
    }
    // The keyboard's own request for a context menu, where the platform sends one.
    if (watched == m_list && event->type() == QEvent::ContextMenu
        && static_cast<QContextMenuEvent *>(event)->reason() == QContextMenuEvent::Keyboard) {
        // A right click has a different reason, so it passes on to the list and comes back through
        // showRowMenu.
        showRowMenuFor(focusedRow());
        return true;
    }
    return QWidget::eventFilter(watched, event);
}

QModelIndex SitesSidebar::focusedRow() const
{
    if (m_list->currentIndex().isValid())
        return m_list->currentIndex();
    const QModelIndexList selected = m_list->selectionModel()->selectedRows();
    // A list without rows leaves no valid index to return; showRowMenuFor checks for that.
    return selected.isEmpty() ? m_model->index(0) : selected.first();
}

void SitesSidebar::changeEvent(QEvent *event)
{
    QWidget::changeEvent(event);
    // applyStyle sets fonts and colours on child widgets only, so it does not set off another
    // change event for the sidebar itself.
    if (event->type() == QEvent::PaletteChange || event->type() == QEvent::FontChange)
        applyStyle();
}

void SitesSidebar::updateState()
{
    // Emptiness comes from the store and not from the model, so the store must already hold the
    // new list when the model signals.
    const bool empty = m_store.sites().isEmpty();
    m_stack->setCurrentWidget(empty ? static_cast<QWidget *>(m_empty) : m_list);
    // Clearing deletes the old actions along with their connections; without it each update would
    // add the entries once more.
    m_settingsMenu->clear();
    fillMenu(m_settingsMenu, SiteMenus::siteSettingsMenu(!empty), palette().color(QPalette::WindowText),
             [this](SiteMenus::Action action) { emit settingsAction(action); });
}

void SitesSidebar::applyStyle()
{
    const QColor text = palette().color(QPalette::WindowText);
    // Starts from the sidebar's own font, so the title follows a change of font and only adds the
    // weight.
    QFont titleFont = font();
    titleFont.setBold(true);
    m_title->setFont(titleFont);
    m_section->setFont(KitPalette::caption(this, true));
    KitPalette::setTextColor(m_section, KitPalette::secondary(this));
    // The icons are made for one given colour, so a new palette needs new icons.
    m_addSite->setIcon(SymbolIcon::icon(QStringLiteral("plus"), text));
    m_siteSettings->setIcon(SymbolIcon::icon(QStringLiteral("ellipsis.circle"), text));
    m_addSite->setToolButtonStyle(Qt::ToolButtonIconOnly);
    m_siteSettings->setToolButtonStyle(Qt::ToolButtonIconOnly);
}
