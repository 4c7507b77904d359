#pragma once

#include <QObject>
#include <QString>

#include <chrono>
#include <memory>

class QTimer;
class RemoteBrowser;
class TransferQueue;

// After uploads: waits until the site's queue has nothing queued or running, then reloads the
// site's browser when it still shows the folder the files went to, so that the listing holds
// the new names and a later drop of one of them asks before replacing it.
//
// It belongs to the site's session (browser and queue), not to the pane that started it: a pane
// left for another site and drawn again finds the reloaded listing. It lives as a child of the
// queue and ends, without reloading, once the queue is shut down or goes away. Main thread only.
class UploadFollowUp : public QObject {
    Q_OBJECT
public:
    // Looks at once, then every interval until the queue is idle.
    static void start(const std::shared_ptr<RemoteBrowser> &browser, TransferQueue &queue, QString folder,
                      std::chrono::milliseconds interval);

    // Follow-ups still waiting for this queue.
    static int pending(const TransferQueue &queue);
    // Follow-ups still waiting in the process, whatever their queue.
    static int live();

    ~UploadFollowUp() override;

private:
    UploadFollowUp(std::weak_ptr<RemoteBrowser> browser, TransferQueue &queue, QString folder,
                   std::chrono::milliseconds interval);

    // True once this follow-up has ended (reloaded or given up).
    static bool settle(const std::weak_ptr<RemoteBrowser> &browser, const TransferQueue &queue,
                       const QString &folder);
    void check();
    void finish();

    std::weak_ptr<RemoteBrowser> m_browser;
    TransferQueue &m_queue;
    QString m_folder;
    QTimer *m_timer = nullptr;
    bool m_waiting = true;
};
