#pragma once

#include "Ferrolink/SiteWindow/MenuBridge.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <memory>

class FileActions;
class QLabel;
class QStackedWidget;
class QAbstractButton;
class QToolButton;
class QHBoxLayout;
class QVariantAnimation;
class RemoteBrowser;
class RemoteListingDelegate;
class RemoteListingList;
class RemoteListingModel;
class SiteDetailState;
class TransferQueue;

// The connected site's remote folder: path bar, error row, banner row, a sorting column header
// and the rows, with their loading and empty pages. Clicks act directly: a folder or link row
// opens, a file row shows its action menu; the secondary button shows a row's menu anywhere.
// Everything it shows comes from the browser; every change goes through the browser, the queue
// or the pane's shared state.
class RemoteListingView : public QWidget {
    Q_OBJECT
public:
    explicit RemoteListingView(SiteDetailState &state, QWidget *parent = nullptr);
    ~RemoteListingView() override;

    // The site's browser and queue; called again when the pane takes a fresh pair.
    void setSession(const TransferSite &site, std::shared_ptr<RemoteBrowser> browser,
                    std::shared_ptr<TransferQueue> queue);

    // A changed record of the same site: the row actions read it (its host picks the public
    // addresses).
    void setSite(const TransferSite &site);

    // The row actions (menus, download, public address, banner), for the pane and for tests.
    FileActions &actions() const { return *m_actions; }
    RemoteListingModel &model() const { return *m_model; }
    // How menus are shown; tests install one that does not block.
    void setMenuRunner(MenuBridge::Runner runner);

    // Puts the keyboard focus on the file list, or, while the folder is still loading, on the
    // listing until its rows are there.
    void focusFiles();

signals:
    // Local files dropped on the listing; the pane decides what becomes of them.
    void filesDropped(QList<QUrl> urls);

protected:
    void dragEnterEvent(QDragEnterEvent *event) override;
    void dragMoveEvent(QDragMoveEvent *event) override;
    void dragLeaveEvent(QDragLeaveEvent *event) override;
    void dropEvent(QDropEvent *event) override;
    void changeEvent(QEvent *event) override;
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void buildPathBar();
    void buildHeader();
    void refreshPathBar();
    void refreshPathBarShown();
    void refreshErrorRow();
    void refreshBannerRow();
    void refreshHeader();
    // The size and date columns of the header and the rows, for the current font.
    void refreshColumnWidths();
    void refreshPage();
    void refreshIcons();
    void connectBrowser();
    void animateFlash();

    SiteDetailState &m_state;
    TransferSite m_site;
    std::shared_ptr<RemoteBrowser> m_browser;
    std::shared_ptr<TransferQueue> m_queue;
    std::unique_ptr<FileActions> m_actions;
    RemoteListingModel *m_model = nullptr;
    MenuBridge m_menus;
    QList<QMetaObject::Connection> m_browserConnections;

    QWidget *m_pathBar = nullptr;
    QWidget *m_pathDivider = nullptr;
    QHBoxLayout *m_crumbs = nullptr;
    QWidget *m_errorRow = nullptr;
    QWidget *m_errorDivider = nullptr;
    QWidget *m_bannerDivider = nullptr;
    QWidget *m_header = nullptr;
    QWidget *m_headerDivider = nullptr;
    QLabel *m_errorIcon = nullptr;
    QLabel *m_errorText = nullptr;
    QWidget *m_bannerRow = nullptr;
    QLabel *m_bannerIcon = nullptr;
    QLabel *m_bannerText = nullptr;
    QList<QAbstractButton *> m_headerButtons;
    QStackedWidget *m_pages = nullptr;
    QWidget *m_loadingPage = nullptr;
    QWidget *m_unlistedPage = nullptr;
    QWidget *m_emptyPage = nullptr;
    QLabel *m_emptyIcon = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyText = nullptr;
    QWidget *m_listPage = nullptr;
    QWidget *m_loadingBar = nullptr;
    RemoteListingList *m_list = nullptr;
    RemoteListingDelegate *m_delegate = nullptr;
    QVariantAnimation *m_flashIn = nullptr;
    QVariantAnimation *m_flashOut = nullptr;
    QVariantAnimation *m_bannerSlide = nullptr;
    std::optional<QString> m_lastFlashing;
    bool m_focusFilesWhenShown = false;
};
