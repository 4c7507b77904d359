#pragma once

#include "Ferrolink/Shell/PeerSendRequest.h"
#include "OrvoNearcast/NearcastConfig.h"

#include <QDialog>
#include <QPointer>

class PeerBrowser;
class PeerPickerView;
class PeerSendModel;
class QPushButton;

namespace Platform::DnsSd {
class Backend;
}

// The sheet that sends a prepared sites document to a nearby device: the peer picker under a
// "Done" button. However it ends, the document's own folder is removed, but only once a send
// that is still running has ended: that send goes on after the sheet has closed. Show it with
// open() (window-modal on its parent); finished() tells the window it closed.
class PeerSendSheet : public QDialog {
    Q_OBJECT
public:
    // backend: where peers are found and resolved; null for the system's.
    PeerSendSheet(const PeerSendRequest &request, const NearcastConfig &config, QWidget *parent = nullptr,
                  Platform::DnsSd::Backend *backend = nullptr);
    ~PeerSendSheet() override;

    // "Send Site", or "Send <n> Sites".
    static QString title(int siteCount);

    const PeerSendRequest &request() const { return m_request; }
    PeerBrowser &browser() const { return *m_browser; }
    PeerPickerView &picker() const { return *m_picker; }
    // Outlives the sheet while it sends; null once it is gone.
    PeerSendModel *model() const;

    // The single way out: removes the folder (after the running send, if any) and closes.
    void finish();

    // Escape and the window's close button finish too.
    void reject() override;

private:
    PeerSendRequest m_request;
    PeerBrowser *m_browser = nullptr;
    QPointer<PeerSendModel> m_model;
    PeerPickerView *m_picker = nullptr;
    QPushButton *m_done = nullptr;
    bool m_finished = false;
};
