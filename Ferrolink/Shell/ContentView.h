#pragma once

#include <QPointer>
#include <QWidget>

#include <memory>

class AppNotifications;
class ContentUnavailableView;
class FilePicker;
class NearcastService;
class PeerSendSheet;
class QFrame;
class QLabel;
class QMessageBox;
class QSplitter;
class QStackedWidget;
class SessionRegistry;
class SiteDetailView;
class SiteEditorView;
class SiteHub;
class SiteStore;
class SitesSidebar;

namespace Platform::DnsSd {
class Backend;
}

// The main window's content: the sites sidebar and the selected site's pane side by side, the
// build banner under them, and every sheet, dialog and alert of the site hub, window-modal on
// the main window. What is shown is decided by the SiteHub; this widget shows it, answers the
// application's requests (new site, import, export, open a site, open a document) and imports
// the sites documents that arrive over Nearcast. Main thread only.
class ContentView : public QWidget {
    Q_OBJECT
public:
    ContentView(SiteStore &store, SessionRegistry &sessions, NearcastService &nearcast,
                AppNotifications &notifications, QWidget *parent = nullptr);
    ~ContentView() override;

    SiteHub &hub() const { return *m_hub; }
    SitesSidebar *sidebar() const { return m_sidebar; }
    QSplitter *splitter() const { return m_splitter; }
    QLabel *footer() const { return m_footer; }
    // The selected site's pane; null while the placeholder shows.
    SiteDetailView *detailView() const;
    ContentUnavailableView *detailPlaceholder() const { return m_placeholder; }

    // What is open right now; null when nothing is.
    SiteEditorView *editor() const;
    QMessageBox *conflictDialog() const;
    QMessageBox *deleteDialog() const;
    QMessageBox *alert() const;
    PeerSendSheet *sendSheet() const;

    // The open and save dialogs (the system's file dialogs by default).
    void setFilePicker(std::shared_ptr<FilePicker> picker);
    // Where the send sheet and the editor's nearby-servers sheet look for peers and servers
    // (the system's avahi when null). Must outlive this view.
    void setDnsSdBackend(Platform::DnsSd::Backend *backend) { m_backend = backend; }

protected:
    void changeEvent(QEvent *event) override;

private:
    void applyStyle();
    void updateDetail();
    void updateTitle();
    void showEditor();
    void showExportPanel();
    void showImportPanel();
    void showConflictDialog();
    void showDeleteDialog();
    void showSendSheet();
    void showNextAlert();
    void receivedFile(const QUrl &url);

    SiteStore &m_store;
    SessionRegistry &m_sessions;
    NearcastService &m_nearcast;
    std::unique_ptr<SiteHub> m_hub;
    std::shared_ptr<FilePicker> m_picker;
    Platform::DnsSd::Backend *m_backend = nullptr;

    QSplitter *m_splitter = nullptr;
    SitesSidebar *m_sidebar = nullptr;
    QStackedWidget *m_detailStack = nullptr;
    ContentUnavailableView *m_placeholder = nullptr;
    QPointer<SiteDetailView> m_detail;
    QLabel *m_footer = nullptr;
    QFrame *m_divider = nullptr;

    QPointer<SiteEditorView> m_editor;
    QPointer<QMessageBox> m_conflictDialog;
    QPointer<QMessageBox> m_deleteDialog;
    QPointer<QMessageBox> m_alert;
    QPointer<PeerSendSheet> m_sendSheet;
};
