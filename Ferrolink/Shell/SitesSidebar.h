#pragma once

#include "Ferrolink/Shell/SiteMenus.h"
#include "FerrolinkKit/TransferSite.h"

#include <QModelIndex>
#include <QUuid>
#include <QWidget>

#include <optional>

class ContentUnavailableView;
class QLabel;
class QListView;
class QMenu;
class QStackedWidget;
class QToolButton;
class SiteStore;
class SitesListModel;

// The sidebar of the main window: its toolbar row ("Add Site" and the "Site Settings" menu),
// the "Sites" list with one row per saved site, and the "No Sites" placeholder over the list
// while there is none. Reports what the user asks for; the window decides.
class SitesSidebar : public QWidget {
    Q_OBJECT
public:
    explicit SitesSidebar(SiteStore &store, QWidget *parent = nullptr);

    SitesListModel &model() const { return *m_model; }
    QListView *list() const { return m_list; }
    QToolButton *addSiteButton() const { return m_addSite; }
    QToolButton *siteSettingsButton() const { return m_siteSettings; }
    QMenu *siteSettingsMenu() const { return m_settingsMenu; }
    ContentUnavailableView *emptyState() const { return m_empty; }
    bool showsEmptyState() const;

    // The selected site's identifier; none when no row is selected.
    std::optional<QUuid> selectedSiteID() const;
    // Selects that row (none clears the selection) without reporting it back.
    void setSelectedSiteID(const std::optional<QUuid> &id);

    // The context menu of a row, as the window shows it at a right click (tests open it here).
    QMenu *makeRowMenu(const TransferSite &site, QWidget *parent);

signals:
    void addSiteRequested();
    void selectionChanged(const std::optional<QUuid> &id);
    // An entry of the "Site Settings" menu.
    void settingsAction(SiteMenus::Action action);
    // An entry of a row's context menu.
    void rowAction(SiteMenus::Action action, const TransferSite &site);
    // The Delete key on the selected rows.
    void deleteRowsRequested(const QList<int> &rows);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;
    void changeEvent(QEvent *event) override;

private:
    void updateState();
    void applyStyle();
    void showRowMenu(const QPoint &position);
    // The row's menu under the row, as the context-menu key and assistive technology ask.
    void showRowMenuFor(const QModelIndex &index);
    // What a click on the row does: selects its site.
    void selectRow(const QModelIndex &index);
    // The row the keyboard acts on: the current one, else the selected one, else the first.
    QModelIndex focusedRow() const;

    SiteStore &m_store;
    SitesListModel *m_model = nullptr;
    QLabel *m_title = nullptr;
    QLabel *m_section = nullptr;
    QToolButton *m_addSite = nullptr;
    QToolButton *m_siteSettings = nullptr;
    QMenu *m_settingsMenu = nullptr;
    QStackedWidget *m_stack = nullptr;
    QListView *m_list = nullptr;
    ContentUnavailableView *m_empty = nullptr;
    bool m_settingSelection = false;
    std::optional<QUuid> m_selectionBeforeRemoval;
};
