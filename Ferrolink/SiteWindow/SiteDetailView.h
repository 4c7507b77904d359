#pragma once

#include "Ferrolink/SiteWindow/SessionRegistry.h"
#include "FerrolinkKit/TransferSite.h"

#include <QList>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <memory>

class QStackedWidget;
class QToolBar;
class RemoteBrowser;
class SiteDetailController;
class SiteDetailState;
class TransferQueue;

// The pane of one site in the main window: the connection panel (with the failure banner, its
// hint and the password prompt) while not connected, a progress page while connecting, and the
// remote listing with its toolbar while connected; plus the dialogs and sheets its pieces ask
// for through the shared view state. Every decision lives in SiteDetailController; this widget
// only shows it. Main thread only.
class SiteDetailView : public QWidget {
    Q_OBJECT
public:
    // Opens the upload picker without blocking; calls done once when it closes, with the chosen
    // local files, or with none when the user cancelled.
    using FilePicker = std::function<void(QWidget *parent, std::function<void(QList<QUrl>)> done)>;

    // Takes browser and queue from sessions.session(site). onEdit opens the site editor.
    SiteDetailView(const TransferSite &site, SessionRegistry &sessions, std::function<void()> onEdit,
                   QWidget *parent = nullptr);
    ~SiteDetailView() override;

    // The site's record changed (after an edit): shows it, and when its endpoint changed takes
    // the registry's new pair. The view state stays.
    void showSite(const TransferSite &site);

    const TransferSite &site() const;
    SiteDetailState &state() const;
    SiteDetailController &controller() const;
    std::shared_ptr<RemoteBrowser> browser() const;
    std::shared_ptr<TransferQueue> queue() const;

    // Replaces the upload picker (a QFileDialog for files by default).
    void setFilePicker(FilePicker picker);

    // Uploads what is new and asks about names that exist in the folder shown.
    void receiveFiles(const QList<QUrl> &urls);
    // Queues uploads of these files into the folder shown and opens the transfers sheet.
    void uploadFiles(const QList<QUrl> &urls);

protected:
    void changeEvent(QEvent *event) override;

private:
    class Private;
    std::unique_ptr<Private> d;
};
