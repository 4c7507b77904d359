#pragma once

#include "OrvoNearcast/NearcastConfig.h"
#include "OrvoNearcast/NearcastReceiver/UploadReceipt.h"
#include "OrvoNearcast/NearcastSender/DiscoveredPeer.h"

#include <QList>
#include <QPointer>
#include <QUrl>
#include <QWidget>

#include <functional>
#include <optional>

class PeerBrowser;
class PeerSendModel;
class QLabel;
class QProgressBar;
class QPushButton;
class QStackedWidget;
class QVBoxLayout;

namespace Platform::DnsSd {
class Backend;
}

// The content of the "Send via Nearcast" sheet: the peers the browser finds, each marked with
// whether it takes the offered file, and once one is clicked the course of the send with
// buttons to cancel, send again or finish. Browses while shown. Never changes the files.
class PeerPickerView : public QWidget {
    Q_OBJECT
public:
    using FinishedHandler = std::function<void(const QList<UploadReceipt> &)>;
    using DismissHandler = std::function<void()>;

    // browser: owned by the caller and must outlive the view. config: for the send model.
    // backend: where the model resolves peers; null for the system's.
    PeerPickerView(PeerBrowser *browser, const NearcastConfig &config, const QList<QUrl> &files,
                   FinishedHandler onFinished = {}, DismissHandler onDismiss = {}, QWidget *parent = nullptr,
                   Platform::DnsSd::Backend *backend = nullptr);
    // The same around a send model the caller owns and keeps beyond the view, so that a send
    // still running when the view goes away can be followed to its end.
    PeerPickerView(PeerBrowser *browser, PeerSendModel *model, const QList<QUrl> &files,
                   FinishedHandler onFinished = {}, DismissHandler onDismiss = {}, QWidget *parent = nullptr);
    ~PeerPickerView() override;

    PeerSendModel &model() const { return *m_model; }
    QList<UploadReceipt> lastReceipts() const;

    // What a row shows under the peer's name for this offer; nothing for no note.
    static std::optional<QString> rowNote(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                                          const std::optional<QString> &filename);
    static bool isSelectable(const DiscoveredPeer &peer, const std::optional<QString> &mimeType,
                             const std::optional<QString> &filename);
    static QString platformSymbol(const std::optional<PeerPlatform> &platform);

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    void build();
    void buildHeader(QVBoxLayout *layout);
    QWidget *buildPeerPane();
    QWidget *buildProgressPane();
    void refresh();
    void rebuildRows();
    void refreshProgress();
    void done();
    std::optional<QString> offeredMimeType() const;
    std::optional<QString> offeredFilename() const;

    QPointer<PeerBrowser> m_browser;
    PeerSendModel *m_model;
    QList<QUrl> m_files;
    FinishedHandler m_onFinished;
    DismissHandler m_onDismiss;

    QProgressBar *m_scanning = nullptr;
    QStackedWidget *m_panes = nullptr;
    QStackedWidget *m_content = nullptr;
    QLabel *m_emptySymbol = nullptr;
    QLabel *m_emptyTitle = nullptr;
    QLabel *m_emptyMessage = nullptr;
    QWidget *m_rows = nullptr;
    QVBoxLayout *m_rowsLayout = nullptr;
    QLabel *m_statusSymbol = nullptr;
    QLabel *m_status = nullptr;
    QProgressBar *m_progress = nullptr;
    QLabel *m_savedAs = nullptr;
    QPushButton *m_cancelSend = nullptr;
    QPushButton *m_sendAnother = nullptr;
    QPushButton *m_done = nullptr;
};
